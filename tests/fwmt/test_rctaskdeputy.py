"""The agents of callback-driven (rc) tasks: their classes, their construction from callbacks into
a configuration whose phases and queues follow the callbacks, refusals by report, the profile
view, the phases in both parameter forms, the queries and operations with their neutral answers,
and messaging (also with messaging disabled, in a fresh interpreter). Tasks here are built but
not run; tests/fwmt/test_rctaskdeputy_run.py runs them on the engine."""
import os
import threading

import pytest

import quarvex
from helpers import PKG_ROOT, TEST_PKG_ROOT, code, run_snippet
from redovurava._qrte._duv.fwssys.assys.ssyscommons import _SSysCommons
from redovurava._qrte._duv.fwssys.fwmt import rctaskdeputy as R
from redovurava._qrte._duv.fwssys.fwmt.utask.apptask import _AppTask
from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt
from redovurava._qrte._rfwg.gwimplae import _XMainTask, _XTask

X = quarvex.EExecutionCmdID
PHASES = ("SetUpXTask", "RunXTask", "TearDownXTask", "ProcessExternalMessage")
FIELDS = ("cbc", "rctm", "rctp", "cbRun", "cbPXM", "rcInst")


class RC(quarvex.IRCTask):
    """An application's rc task object (no messaging)."""


class RCComm(quarvex.IRCCommTask):
    """An application's rc message task object; its task id is given."""

    def __init__(self, uid=None):
        super().__init__()
        self.uid = uid

    taskUID = property(lambda s: s.uid)


class Calls:
    """Callbacks that record how they were called and answer `answer`."""

    def __init__(self, answer=X.CONTINUE):
        self.got, self.answer = [], answer

    def cb(self, name, npos=0):
        """A callback taking `npos` positional parameters first (the scenario counts them)."""

        def f0(*args, **kwargs):
            self.got.append((name, args, kwargs))
            return self.answer

        def f1(a, *args, **kwargs):
            return f0(a, *args, **kwargs)

        def f2(a, b, *args, **kwargs):
            return f0(a, b, *args, **kwargs)

        f = (f0, f1, f2)[npos]
        f.__name__ = f.__qualname__ = name
        return f


@pytest.fixture(autouse=True)
def main_task_slot():
    """A main task constructed here takes the process's main-task slot: give it back."""
    saved = _AppTask._AppTask__sgltnID
    yield
    _AppTask._AppTask__sgltnID = saved
    _SSysCommons._SetMainXTask(None)


def fields(agent):
    return {f: vars(agent).get(f"_RCTAgentBase__{f}") for f in FIELDS}


def agent(cls=R._RCTAgent, inst=None, **kw):
    calls = Calls()
    kw.setdefault("cbRun_", calls.cb("run"))
    a = cls(cls is R._RCMTAgent, RC() if inst is None else inst, **kw)
    return a, calls


# --- classes -----------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, public", [(R._RCTAgent, _XTask), (R._RCMTAgent, _XMainTask)])
def test_the_public_task_class_comes_first_and_the_phases_are_the_agents_own(cls, public):
    assert cls.__bases__ == (public, R._RCTAgentBase) and cls.__mro__[1] is public
    assert R._RCTAgentBase.__bases__ == (object,)
    a, _ = agent(cls, cbSetup_=S, cbTeardown_=T)
    for name in PHASES[:3]:
        for method in (getattr(cls, name), getattr(a, name)):
            assert method.__qualname__ == f"{cls.__name__}.{name}"
            assert not _AppTask._AppTask__IsDefaultCallback(method)
    assert _AppTask._AppTask__IsDefaultCallback(public.RunXTask)


def test_the_base_constructor_empties_the_fields_only():
    a, _ = agent()
    task_agent = a._XTask__a
    assert all(v is not None for k, v in fields(a).items() if k != "cbPXM")
    R._RCTAgentBase.__init__(a)
    assert set(fields(a).values()) == {None} and a._XTask__a is task_agent


def test_a_hidden_phase_is_not_provided_to_the_user_task_and_only_this_agent_lacks_it():
    a, _ = agent()  # run callback only: setup, teardown and external messages are off
    full, _ = agent(cbSetup_=S, cbTeardown_=T)
    assert {n: vars(a).get(n, "kept") for n in PHASES} == {
        "SetUpXTask": None, "RunXTask": "kept", "TearDownXTask": None, "ProcessExternalMessage": None}
    assert a.SetUpXTask is None and full.SetUpXTask is not None and R._RCTAgent.SetUpXTask is not None
    # The user task accepted the agent: its callback check saw the hidden phases as not provided.
    assert a.isAttachedToFW and full.isAttachedToFW


# --- construction ------------------------------------------------------------------------------

def phased():
    class Phased:
        def SetUpPhase(self, *args, **kwargs):
            return X.CONTINUE

        def RunPhase(self, *args, **kwargs):
            return X.CONTINUE

    return Phased()


def F(*args, **kwargs):
    """A run callback."""
    return X.CONTINUE


def S(*args, **kwargs):
    """A setup callback."""
    return X.CONTINUE


def T():
    """A teardown callback."""
    return X.STOP


def M(xmsg_):
    """An external-message callback."""
    return X.CONTINUE


# Arguments, then the configuration's answers: setup, teardown, run phase, external queue,
# blocking; then the task methods hidden from the agent.
SETTINGS = {
    "run only": (dict(cbRun_=F), (False, False, True, False, False), {"SetUpXTask", "TearDownXTask",
                                                                      "ProcessExternalMessage"}),
    "all phases": (dict(cbRun_=F, cbSetup_=S, cbTeardown_=T), (True, True, True, False, False),
                   {"ProcessExternalMessage"}),
    "message task with run": (dict(cbRun_=F, cbProcExtMsg_=M, bMsgTask_=True), (False, False, True, True, False),
                              {"SetUpXTask", "TearDownXTask"}),
    "blocking queue": (dict(cbProcExtMsg_=M, cbTeardown_=T, bMsgTask_=True, bBlockingExtQ_=True),
                       (False, True, False, True, True), {"SetUpXTask", "RunXTask"}),
    "phased instance": (dict(cbPhXFInst_=phased()), (True, False, True, False, False),
                        {"TearDownXTask", "ProcessExternalMessage"}),
}


@pytest.mark.parametrize("cls", [R._RCTAgent, R._RCMTAgent])
@pytest.mark.parametrize("row", SETTINGS)
def test_the_configuration_follows_the_callbacks(cls, row, reports):
    kw, flags, hidden = SETTINGS[row]
    inst = RCComm() if kw.get("bMsgTask_") else RC()
    a = cls(True, inst, **kw)
    # The user task's callback check found no hidden method (a run method beside a blocking
    # queue would be warned about).
    assert reports.take() == []
    f = fields(a)
    cfg = f["rctm"].mrUTaskProfile
    assert type(cfg) is _XTaskConfExt and cfg.isRcTask and cfg._rcTaskInst is inst and cfg._utaskMirror is f["rctm"]
    assert a.taskConfig is cfg and f["rctm"]._mrIsRcTaskMirror is True and f["rcInst"] is inst
    assert (cfg.isSetupPhaseEnabled, cfg.isTeardownPhaseEnabled, cfg.isRunPhaseEnabled, cfg.isExternalQueueEnabled,
            cfg.isExternalQueueBlocking) == flags
    assert {n for n in PHASES if vars(a).get(n, "kept") is None} == hidden
    assert cfg.isMainTask is (cls is R._RCMTAgent) and not cfg.isPrivilegedTask and not cfg.isSyncTask
    assert f["cbRun"] is f["cbc"].runCallback and f["cbPXM"] is f["cbc"].procExtMsgCallback
    assert a._RcPhasedXFInstance() is kw.get("cbPhXFInst_") and a.isAttachedToFW


def test_alias_synchronous_flag_and_run_frequency_reach_the_configuration():
    a, _ = agent(aliasn_="rcWorker", bSTask_=1, runFreq_=7)
    cfg = a.taskConfig
    assert (cfg.aliasName, cfg.isSyncTask, cfg.runPhaseFrequencyMS) == ("rcWorker", True, 7)
    assert fields(a)["rctm"].mrAliasName == "rcWorker" and a._RcTaskAliasName() == "rcWorker"


def test_only_the_task_object_and_the_first_argument_are_required_and_the_first_is_ignored():
    a = R._RCTAgent(True, RC(), None, F)
    assert not a.taskConfig.isMainTask and a.taskConfig.runPhaseFrequencyMS == 0
    with pytest.raises(TypeError):
        R._RCTAgent(True)
    with pytest.raises(TypeError):
        R._RCTAgent(*([None] * 15))


NO_CB = dict(cbRun_=None)
REFUSALS = {
    "sync with blocking queue": (RCComm, dict(cbProcExtMsg_=M, bMsgTask_=True, bSTask_=True, bBlockingExtQ_=True),
                                 ["UE_00232"]),
    "message task of a plain rc task": (RC, dict(cbProcExtMsg_=M, bMsgTask_=True), ["UE_00232"]),
    "no rc task object": (type(None), dict(), ["UE_00232"]),
    "not an rc task object": (object, dict(), ["UE_00232"]),
    "negative run frequency": (RC, dict(runFreq_=-1), ["UE_00182"]),
    "run frequency not an integer": (RC, dict(runFreq_="x"), ["UE_00181"]),
    "bad alias name": (RC, dict(aliasn_="bad alias!"), ["UE_00267"]),
    "unusable callback": (RC, dict(cbRun_=42), ["UE_00220"]),
    "no callback": (RC, NO_CB, None),
}


@pytest.mark.parametrize("cls", [R._RCTAgent, R._RCMTAgent])
@pytest.mark.parametrize("row", REFUSALS)
def test_bad_input_is_reported_and_leaves_an_invalid_agent(cls, row, reports):
    make, kw, codes = REFUSALS[row]
    kw = dict(dict(cbRun_=F), **kw)
    a = cls(False, make(), **kw)
    got = reports.codes()
    if codes is None:
        assert got  # the scenario's own report
    else:
        assert got == [code(codes[cls is R._RCMTAgent and len(codes) > 1])]
    assert a._RCTAgentBase__isInvalid and str(a) == "" and a._ToString() == ""
    assert set(fields(a).values()) == {None} and "_XTask__a" not in vars(a)
    assert a.RunXTask() is X.STOP and a._RcIsDetachedFromFW() is True


@pytest.mark.parametrize("cls", [R._RCTAgent, R._RCMTAgent])
@pytest.mark.parametrize("given, kw, shown", [
    (None, {}, "Invalid rc task None: rctInst_ must be an instance of IRCTask."),
    (quarvex.IRCTask, {}, "Invalid rc task <class 'quarvex.IRCTask'>: rctInst_ must be an instance of IRCTask."),
    ("rc", dict(cbProcExtMsg_=M, bMsgTask_=True),
     "Invalid rc task 'rc': a message task (bMsgTask_) needs an rctInst_ that is an instance of IRCCommTask."),
])
def test_a_wrong_rc_task_object_is_the_applications_error_in_words(cls, given, kw, shown, reports):
    cls(False, given, **dict(dict(cbRun_=F), **kw))
    [r] = reports.take()
    assert (r.log_type, r.code, r.text) == ("XERR", code("UE_00232"), shown)


def test_evaluate_refuses_a_synchronous_blocking_task_before_building_anything(reports):
    assert R._RCTAgentBase._EvaluateCtor(None, RC(), cbRun_=F, bSTask_=True, bBlockingExtQ_=True,
                                         rctClassName_="Mine") == (None, None, None)
    [r] = reports.take()
    assert r.code == code("UE_00232") and r.text.startswith("Invalid rc task Mine: A synchronous task")


# --- profile -----------------------------------------------------------------------------------

QUERIES = ["isMainTask", "isPrivilegedTask", "isSyncTask", "aliasName", "isRunPhaseEnabled", "isSetupPhaseEnabled",
           "isTeardownPhaseEnabled", "isInternalQueueEnabled", "isExternalQueueEnabled", "isExternalQueueBlocking",
           "isCyclicRunPhase", "isSingleCycleRunPhase", "runPhaseFrequencyMS", "runPhaseMaxProcessingTimeMS"]


def test_the_profile_shows_the_configuration_as_it_stands():
    cfg = _XTaskConfExt()
    p = R._RCTaskProfile(cfg)
    assert isinstance(p, quarvex.ITaskProfile) and str(p) == str(cfg)
    assert {q: getattr(quarvex.ITaskProfile(), q) for q in QUERIES} == dict.fromkeys(QUERIES)
    cfg.aliasName, cfg.runPhaseFrequencyMS, cfg.isTeardownPhaseEnabled = "shown", 9, True
    assert {q: getattr(p, q) for q in QUERIES} == {q: getattr(cfg, q) for q in QUERIES}
    assert p.aliasName == "shown" and p.isCyclicRunPhase
    cfg._CleanUp()
    assert {q: getattr(p, q) for q in QUERIES} == {q: getattr(cfg, q) for q in QUERIES}
    assert p.aliasName is None and not p.isMainTask
    with pytest.raises(AttributeError):
        p.isMainTask = True


def test_an_agents_profile_is_one_view_that_agrees_with_its_queries():
    a, _ = agent(R._RCMTAgent, runFreq_=4)
    p = a._RcTaskProfile()
    assert p is a._RcTaskProfile() and type(p) is R._RCTaskProfile
    assert (p.isMainTask, p.isSyncTask, p.isExternalQueueBlocking, p.runPhaseFrequencyMS) == (
        a._RcIsMainTask(), a._RcIsSyncTask(), a._RcIsXQueueBlocking(), a._RcRunPhaseFrequencyMS()) == (True, False,
                                                                                                       False, 4)


# --- phases ------------------------------------------------------------------------------------

@pytest.mark.parametrize("generic", [False, True])
def test_phases_call_their_callbacks_in_the_parameter_form_of_the_task(generic):
    calls = Calls(answer="as returned")
    inst = RCComm()
    a = R._RCTAgent(False, inst, None, calls.cb("run", generic), calls.cb("setup", generic),
                    calls.cb("teardown", generic), calls.cb("ext", 1 + generic), bMsgTask_=True, bGenericParam_=generic)
    head = (inst,) if generic else ()
    assert a.SetUpXTask(1, 2, k=3) == a.RunXTask(1, 2, k=3) == a.TearDownXTask() == "as returned"
    assert a.ProcessExternalMessage("m") == a.ProcessExternalMessage(xmsg_="m") == a._RcProcExtMsg(xmsg_="m")
    assert calls.got[:3] == [("setup", head + (1, 2), {"k": 3}), ("run", head + (1, 2), {"k": 3}),
                             ("teardown", head, {})]
    assert calls.got[3:] == [("ext", head + ("m",), {})] * 3
    assert a._RcRunTask() == "as returned" and calls.got[-1] == ("run", head, {})


def test_a_callbacks_exception_reaches_the_caller():
    def boom(*a):
        raise ValueError("from the callback")

    a = R._RCTAgent(False, RC(), None, boom)
    with pytest.raises(ValueError, match="from the callback"):
        a.RunXTask()


class Detached(R._RCTAgent):
    """A subclass: its phases ask the detach test by name."""
    detached = False

    def _RcIsDetachedFromFW(self):
        return self.detached


def detached_on_the_instance(*args):
    """An agent of the engine's class whose own detach test replaces the class's."""
    a = R._RCTAgent(*args)
    a.detached = False
    a._RcIsDetachedFromFW = lambda: a.detached
    return a


@pytest.mark.parametrize("make", [Detached, detached_on_the_instance], ids=["subclass", "instance"])
def test_a_detached_agent_calls_no_callback(make):
    calls = Calls()
    a = make(False, RC(), None, calls.cb("run"), calls.cb("setup"))
    assert a.RunXTask() is X.CONTINUE and calls.got
    del calls.got[:]
    a.detached = True
    assert a.SetUpXTask() is a.RunXTask() is a._RcRunTask() is X.STOP and calls.got == []


def test_a_scenario_of_another_class_is_asked_by_name():
    calls = Calls()

    class StandIn:
        """A scenario double: generic form, a setup record that is a plain function."""
        isGeneric = True
        setupCallback = staticmethod(calls.cb("setup", 1))
        teardownCallback = None

    inst = RC()
    a = R._RCTAgent(False, inst, None, F)
    a._RCTAgentBase__cbc = StandIn()
    assert a._RcSetUpTask(5) is X.CONTINUE and calls.got == [("setup", (inst, 5), {})]
    assert a._RcTearDownTask() is X.STOP and len(calls.got) == 1


def test_a_phase_racing_the_clean_up_stops_instead_of_failing():
    calls = Calls()

    class CleansUp(Detached):
        def _RcIsDetachedFromFW(self):
            self._CleanUp()
            return False

    a = CleansUp(False, RC(), None, calls.cb("run"))
    assert a.RunXTask() is X.STOP and calls.got == []


# --- queries and operations --------------------------------------------------------------------

# Method, arguments, neutral answer.
NEUTRAL = [("_RcIsAttachedToFW", (), False), ("_RcIsDetachedFromFW", (), True), ("_RcIsMainTask", (), False),
           ("_RcIsSyncTask", (), False), ("_RcIsMsgTask", (), False), ("_RcIsXQueueBlocking", (), False),
           ("_RcIsStarted", (), False), ("_RcIsPendingRun", (), False), ("_RcIsRunning", (), False),
           ("_RcIsDone", (), False), ("_RcIsCanceled", (), False), ("_RcIsFailed", (), False),
           ("_RcIsTerminated", (), False), ("_RcIsTerminating", (), False), ("_RcIsStopping", (), False),
           ("_RcIsCanceling", (), False), ("_RcIsErrorFree", (), False), ("_RcIsFatalErrorFree", (), False),
           ("_RcIsFirstRunPhaseIteration", (), False), ("_RcCurrentRunPhaseIterationNo", (), -1),
           ("_RcRunPhaseFrequencyMS", (), -1), ("_RcPhasedXFInstance", (), None), ("_RcTaskUID", (), None),
           ("_RcTaskName", (), None), ("_RcTaskAliasName", (), None), ("_RcTaskCompUID", (), None),
           ("_RcTaskProfile", (), None), ("_RcCurrentError", (), None), ("_RcClearCurrentError", (), False),
           ("_RcSetError", ("e",), None), ("_RcSetErrorEC", ("e", 5), None), ("_RcSetFatalError", ("e",), None),
           ("_RcSetFatalErrorEC", ("e", 5), None), ("_RcStop", (), False), ("_RcCancel", (), False),
           ("_RcJoin", (1.0,), False), ("_RcDetachFromFW", (), None), ("_RcGetTaskData", (), None),
           ("_RcSetTaskData", ("d",), None), ("_RcSelfCheck", (), False), ("_RcSelfCheckSleep", (0.01,), False),
           ("_RcStart", (), False), ("_RcSetUpTask", (), X.STOP), ("_RcRunTask", (), X.STOP),
           ("_RcTearDownTask", (), X.STOP), ("_RcProcExtMsg", ("m",), X.STOP), ("_RcSendMsg", (7,), 0),
           ("_RcBroadcastMsg", (7,), 0), ("_RcTriggerExtQProc", (), 0)]


def test_every_rc_method_is_listed():
    assert {n for n in vars(R._RCTAgentBase) if n.startswith("_Rc")} == {n for n, _, _ in NEUTRAL}


@pytest.mark.parametrize("how", ["refused", "cleaned up"])
def test_an_invalid_agent_answers_neutrally_and_forwards_nothing(how, reports):
    class Recording(R._RCTAgent):
        def __getattribute__(self, name):
            if name in ("Stop", "SetError", "Join", "Start", "DetachFromFW", "SetTaskOwnedData"):
                raise AssertionError(f"{name} forwarded")
            return super().__getattribute__(name)

    if how == "refused":
        a = Recording(False, None)
    else:
        a = Recording(False, RCComm(), None, F, S, T, M, bMsgTask_=True)
        cbc = fields(a)["cbc"]
        a._CleanUp()
        a._CleanUp()
        assert not cbc.isValid and set(fields(a).values()) - {None} == {fields(a)["cbRun"], fields(a)["cbPXM"]}
    reports.take()
    assert [(n, getattr(a, n)(*args)) for n, args, _ in NEUTRAL] == [(n, v) for n, _, v in NEUTRAL]
    assert str(a) == "" and reports.take() == []


def test_a_valid_agent_answers_from_its_public_task_and_configuration():
    a, _ = agent(aliasn_="rcAnswers")
    checks = {"_RcIsAttachedToFW": a.isAttachedToFW, "_RcIsDetachedFromFW": a.isDetachedFromFW,
              "_RcIsStarted": a.isStarted, "_RcIsErrorFree": a.isErrorFree, "_RcTaskAliasName": a.aliasName,
              "_RcTaskCompUID": a.taskCompoundUID, "_RcCurrentRunPhaseIterationNo": a.currentRunPhaseIterationNo,
              "_RcTaskName": a.taskName, "_RcCurrentError": a.currentError, "_RcIsSyncTask": a.taskConfig.isSyncTask}
    assert {n: getattr(a, n)() for n in checks} == checks
    assert a._RcIsAttachedToFW() is True and a._RcTaskCompUID() is not None and str(a) == a.ToString() != ""


def _note(name):
    def f(self, *args, **kwargs):
        self.seen.append((name, args, kwargs))
        return name

    return f


class Forwarding(R._RCTAgent):
    """Records the public task operations that the rc operations call."""

    def __init__(self, *args, **kwargs):
        self.seen = []
        super().__init__(*args, **kwargs)

    Join, GetTaskOwnedData, SetTaskOwnedData, SelfCheckSleep = map(_note, ("Join", "GetTaskOwnedData",
                                                                           "SetTaskOwnedData", "SelfCheckSleep"))
    SetErrorEC, SetFatalError, Stop, Start = map(_note, ("SetErrorEC", "SetFatalError", "Stop", "Start"))


@pytest.mark.parametrize("call, seen, answer", [
    (("_RcJoin",), ("Join", (None,), {}), "Join"),
    (("_RcJoin", 2.5), ("Join", (2.5,), {}), "Join"),
    (("_RcGetTaskData",), ("GetTaskOwnedData", (), {"bDeserialize_": True}), "GetTaskOwnedData"),
    (("_RcGetTaskData", False), ("GetTaskOwnedData", (), {"bDeserialize_": False}), "GetTaskOwnedData"),
    (("_RcSetTaskData", "d"), ("SetTaskOwnedData", ("d",), {"bSerialize_": False}), None),
    (("_RcSetTaskData", "d", True), ("SetTaskOwnedData", ("d",), {"bSerialize_": True}), None),
    (("_RcSelfCheckSleep",), ("SelfCheckSleep", (None,), {}), "SelfCheckSleep"),
    (("_RcSetErrorEC", "m", 5), ("SetErrorEC", ("m", 5), {}), None),
    (("_RcSetFatalError", "m"), ("SetFatalError", ("m",), {}), None),
    (("_RcStop",), ("Stop", (), {}), "Stop"),
    (("_RcStart", 1), ("Start", (1,), {}), "Start"),
])
def test_operations_hand_their_arguments_on(call, seen, answer):
    a = Forwarding(False, RC(), None, F)
    assert getattr(a, call[0])(*call[1:]) == answer and a.seen == [seen]


def _state(name):
    def get(self):
        self.read.append(name)
        return self.states.get(name, False)

    return property(get)


class States(R._RCTAgent):
    """Answers the task states from `states` and notes which it read."""

    def __init__(self, *args, **kwargs):
        self.states, self.read = {}, []
        super().__init__(*args, **kwargs)

    isAborting, isFailed, isTerminated, isTerminating = map(_state, ("isAborting", "isFailed", "isTerminated",
                                                                     "isTerminating"))


@pytest.mark.parametrize("states, method, answer, read", [
    ({"isAborting": True}, "_RcIsFailed", True, ["isAborting"]),
    ({"isFailed": True}, "_RcIsFailed", True, ["isAborting", "isFailed"]),
    ({"isAborting": True}, "_RcIsTerminated", True, ["isTerminated", "isAborting"]),
    ({"isTerminated": True}, "_RcIsTerminated", True, ["isTerminated"]),
    ({"isTerminating": True, "isAborting": True}, "_RcIsTerminating", False, ["isTerminating", "isAborting"]),
    ({"isTerminating": True}, "_RcIsTerminating", True, ["isTerminating", "isAborting"]),
    ({"isAborting": True}, "_RcIsTerminating", False, ["isTerminating"]),
])
def test_an_aborting_task_counts_as_failed_and_terminated_not_terminating(states, method, answer, read):
    a = States(False, RC(), None, F)
    a.states.update(states)
    del a.read[:]
    assert getattr(a, method)() is answer and a.read == read


def test_a_message_task_is_told_by_its_rc_task_object(monkeypatch):
    msg = R._RCTAgent(False, RCComm(), None, F, None, None, M, bMsgTask_=True)
    plain, _ = agent()
    assert msg._RcIsMsgTask() is True and plain._RcIsMsgTask() is False
    monkeypatch.setattr(R, "IRCCommTask", RC)  # looked up in the module's names on each call
    assert plain._RcIsMsgTask() is True


def test_queries_racing_the_clean_up_never_fail():
    errors, stop = [], threading.Event()
    names = [n for n, args, _ in NEUTRAL if not args and n not in ("_RcStart", "_RcStop", "_RcCancel",
                                                                   "_RcDetachFromFW", "_RcTriggerExtQProc")]

    def hammer(a):
        while not stop.is_set():
            for n in names:
                try:
                    getattr(a, n)()
                except Exception as e:  # noqa: BLE001 (the finding)
                    errors.append((n, repr(e)))

    for _ in range(20):
        a = R._RCTAgent(False, RCComm(), None, F, S, T, M, bMsgTask_=True)
        th = threading.Thread(target=hammer, args=(a,))
        th.start()
        a._CleanUp()
        stop.set()
        th.join(10)
        stop.clear()
    assert errors == []


# --- messaging ---------------------------------------------------------------------------------

def test_messaging_disabled_in_a_fresh_interpreter():
    out = run_snippet("""
        import quarvex
        from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig
        _CoreRteConfig._ConfigureRtePolicy(quarvex.ERtePolicyID.eDisableSubSystemMessaging)
        from rvtest import report_tap
        from redovurava._qrte._duv.fwssys.fwmt import rctaskdeputy as R
        X = quarvex.EExecutionCmdID
        class RC(quarvex.IRCTask): pass
        got = report_tap.start()
        seen = []
        ext = lambda m: seen.append(m)
        # A message task is refused by the subsystem share's report alone, whatever its object.
        refused = R._RCTAgent(False, object(), None, None, None, None, ext, bMsgTask_=True)
        print(">", refused._RCTAgentBase__isInvalid, [getattr(c, "name", c) for _, c, *_ in got])
        # A blocking external queue without the message flag: a valid task with the external
        # queue left off and the run phase on, but no run callback: its run phase stops.
        a = R._RCTAgent(False, RC(), None, None, None, None, ext, bBlockingExtQ_=True)
        cfg = a.taskConfig
        print(">", a._RCTAgentBase__isInvalid, cfg.isExternalQueueEnabled, cfg.isRunPhaseEnabled,
              vars(a).get("RunXTask", "kept"), vars(a).get("ProcessExternalMessage", "kept"))
        print(">", a.RunXTask() is X.STOP, a._RcRunTask(1) is X.STOP, seen)
        print(">", a._RcSendMsg(1), a._RcBroadcastMsg(1), a._RcTriggerExtQProc(), refused._RcTriggerExtQProc())
        """, pythonpath=os.pathsep.join((PKG_ROOT, TEST_PKG_ROOT)))
    lines = [line[2:] for line in out.splitlines() if line.startswith("> ")]
    assert lines[0] == "True ['UE_00241']"
    assert lines[1:] == ["False False True kept None", "True True []", "0 0 -1 -1"]


SND, RCV = 600001, 600002


@pytest.fixture
def sending():
    """The message API armed as its tests arm it: a connector, a task manager answering emblems,
    a run-state register, and a hand-over that records each message's receiver and label."""
    from types import SimpleNamespace

    from redovurava._qrte._duv.fwssys.assys import ssyscommons as S
    from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IXTask
    from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc import _HCLZ
    from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
    from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl import xmsgchiefimpl as K
    from redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog import _MsgClusterMap as CM

    class Task(_IXTask):
        """A public task object as the message API reads it."""
        isAttachedToFW = isRunning = True
        isDetachedFromFW = isStopping = isCanceling = False
        currentError = None
        taskConfig = SimpleNamespace(isExternalQueueEnabled=True, isInternalQueueEnabled=False)
        taskUID = property(lambda s: s.uid)

        def __init__(self, uid):
            super().__init__()
            self.uid = uid

    emblem = lambda uid: SimpleNamespace(isValid=True, dtaskUID=uid, isSupportingInternalQueue=True,  # noqa: E731
                                         isSupportingExternalQueue=True)
    tasks = {SND: Task(SND), RCV: Task(RCV)}
    board = SimpleNamespace(GetCurTaskEmblem=lambda: emblem(SND),
                            GetTaskEmblem=lambda taskID_, bDoWarn_=True: emblem(int(taskID_)))
    conn = SimpleNamespace(_IsLcErrorFree=lambda: True, _GetCurXTask=lambda bRcTask_=False: tasks[SND],
                           _GetXTask=lambda xtUID_=0: tasks.get(xtUID_))
    sent = []

    class HandOver:
        @staticmethod
        def _SendXMsg(tx_, xmsg_):
            h = xmsg_.header
            sent.append((int(h.receiverID), int(h.labelID), xmsg_.payload is not None))
            return True

    before_rs = S._HMDivCF()
    S._SSysCommons._HMDivCG(_HCLZ())
    _TaskManager._theTMgrImpl = board
    AP._APSetCoreApiConnector(conn, _PyRLock())
    previous = K._SetAppTaskClass(HandOver)
    CM._DepInjection(_EDepInjCmd.eDeInject)
    yield SimpleNamespace(sent=sent, chief=K._XMsgChiefImpl)
    CM._DepInjection(_EDepInjCmd.eDeInject)
    K._SetAppTaskClass(previous)
    AP._APSetCoreApiConnector(None, None)
    _TaskManager._theTMgrImpl = None
    S._SSysCommons._HMDivCG(before_rs)


def test_sends_and_broadcasts_go_to_the_message_api(sending):
    from redovurava._qrte._rfwg.gwimpl import _HMCP

    lbl = int(quarvex.EXmsgPredefinedID.MinUserDefinedID) + 10
    a = R._RCTAgent(False, RCComm(SND), None, F, None, None, M, bMsgTask_=True)
    assert a._RcSendMsg(RCComm(RCV), lbl, msgPayload_=_HMCP(cont_={"n": 1})) > 0
    assert a._RcSendMsg(rxTask_=RCV, msgLabelID_=lbl) > 0
    assert sending.sent == [(RCV, lbl, True), (RCV, lbl, False)]
    # Defaults and answers are the message API's own.
    for rc_call, api_call in ((lambda: a._RcSendMsg(RCV), lambda: sending.chief._SendXMsg(RCV)),
                              (lambda: a._RcBroadcastMsg(lbl), lambda: sending.chief._BroadcastXMsg(lbl)),
                              (lambda: a._RcSendMsg(RCComm(None), lbl), lambda: sending.chief._SendXMsg(None, lbl))):
        assert (rc_call() > 0) is (api_call() > 0)
    with pytest.raises(TypeError):
        a._RcSendMsg()
