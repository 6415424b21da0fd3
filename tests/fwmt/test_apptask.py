"""User task, user-task agent and the public task classes without a running framework:
construction with its refusals (configuration, alias name, timings, phase callbacks against
the configuration's phases and queues), the one-main-task rule under concurrent construction,
the neutral answers of a task that was not attached, and the agent's own check of the sleep time."""
import math
import threading
import types

import pytest

import quarvex
from helpers import code
from redovurava._qrte._duv.fwssys.assys.ssyscommons import _SSysCommons
from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwmt.utask.apptask import _AppTask
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskagent import _AppTaskAgent
from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt
from redovurava._qrte._rfwg.gwimplae import _XMainTask, _XTask, _XTaskConfig

IS_DEFAULT = _AppTask._AppTask__IsDefaultCallback


@pytest.fixture(autouse=True)
def main_task_slot():
    """Each test starts without a main task and leaves none behind."""
    saved = _AppTask._AppTask__sgltnID
    _AppTask._AppTask__sgltnID = None
    yield
    _AppTask._AppTask__sgltnID = saved
    _SSysCommons._SetMainXTask(None)


class Task(_XTask):
    """An application task that overrides the run phase."""

    def RunXTask(self):
        return True


def config(**settings):
    cfg = _XTaskConfig()
    for k, v in settings.items():
        setattr(cfg, k, v)
    assert cfg.isValid
    return cfg


class Ext(_XTaskConfExt):
    """A configuration extension whose answers a test fixes (values no real configuration gives)."""

    def __init__(self, **fixed):
        super().__init__()
        self.fixed = fixed

    def __getattribute__(self, name):
        fixed = object.__getattribute__(self, "__dict__").get("fixed", {})
        return fixed[name] if name in fixed else super().__getattribute__(name)


def test_default_callbacks_have_their_class_in_their_names():
    for name in ("SetUpXTask", "RunXTask", "TearDownXTask", "ProcessExternalMessage"):
        assert getattr(_XTask, name).__qualname__ == "_XTask." + name
        assert getattr(_XMainTask(), name).__qualname__ == "_XTask." + name
        assert IS_DEFAULT(getattr(_XTask(), name)) is True
    assert _AppTask._AppTask__lstBCN == ["_XTask", "_XMainTask"]
    assert IS_DEFAULT(Task().RunXTask) is False and IS_DEFAULT(None) is False
    assert IS_DEFAULT(lambda: 0) is False  # "<lambda>" holds no dot: compared whole
    with pytest.raises(AttributeError):
        IS_DEFAULT(object())


def test_default_callbacks_answer_as_specified(reports):
    x = _XTask()
    assert x.SetUpXTask(1, 2, k=3) == quarvex.EExecutionCmdID(2)
    assert x.RunXTask() == x.TearDownXTask() == x.ProcessExternalMessage("m") == quarvex.EExecutionCmdID(1)
    texts = [r.text for r in reports.take() if r.log_type and "WNG" in r.log_type]
    assert "Default impl of the setup phase, nothig to do, continue with run phase." in texts


def test_attached_task_identity(reports):
    t = Task(config(aliasName="Worker"))
    assert reports.codes() == []
    assert t.isAttachedToFW and not t.isDetachedFromFW and not t.isStarted and not t.isRunning
    assert t.aliasName == "Worker" and t.taskName == "Worker" and t.taskUID is None
    uid, index = t.taskCompoundUID
    assert uid - index == 501000 and t.currentRunPhaseIterationNo == -1 and not t.isFirstRunPhaseIteration
    agent = t._XTask__a
    assert type(agent) is _AppTaskAgent and agent._xtInst is t and agent._xUnit is agent._uTask
    with pytest.raises(AttributeError):
        agent._uTask = None
    assert t.isErrorFree and t.isFatalErrorFree and t.currentError is None and not t.isMainTask
    assert t.taskConfig.isFrozen and t.Start() is False  # no framework to start it
    # The given configuration took the task's settings and is frozen with them.
    assert isinstance(t.taskConfig, _XTaskConfExt)


@pytest.mark.parametrize("queue, prefix", [(False, "XTask_"), (True, "CXTask_")])
def test_alias_name_generated_from_the_booked_index(queue, prefix):
    t = Task(config(isExternalQueueEnabled=queue))
    assert t.isAttachedToFW and t.aliasName == prefix + str(t.taskCompoundUID.index)


def test_unfinished_alias_name_gets_the_index():
    t = Task(config(aliasName="Job_"))
    assert t.aliasName == "Job_" + str(t.taskCompoundUID.index)
    assert Task(config(aliasName="My_Job")).aliasName == "My_Job"


@pytest.mark.parametrize("make, expect", [
    (lambda: Task("not a configuration"), "UE_00165"),
    (lambda: Task(Ext(isValid=False)), "UE_00165"),
    (lambda: Task(Ext(aliasName=7)), "UE_00168"),
    (lambda: Task(Ext(aliasName="a b")), "UE_00268"),
    (lambda: Task(Ext(runPhaseFrequencyMS=-1)), "UE_00176"),
    (lambda: Task(Ext(runPhaseMaxProcessingTimeMS=0)), "UE_00177"),
])
def test_refused_configurations(reports, make, expect):
    t = make()
    assert reports.codes() == [code(expect)]
    assert not t.isAttachedToFW and t.taskUID is None and t._XTask__a._xtInst is None


def test_booked_index_is_used_up_by_a_refused_task():
    first = Task(config()).taskCompoundUID.index
    assert not Task(Ext(runPhaseFrequencyMS=-1)).isAttachedToFW
    assert Task(config()).taskCompoundUID.index == first + 2


def test_zero_frequency_and_one_ms_processing_pass():
    assert Task(Ext(runPhaseFrequencyMS=0, runPhaseMaxProcessingTimeMS=1)).isAttachedToFW


class NoRun(_XTask):
    pass


class Everything(_XTask):
    def RunXTask(self):
        return True

    def SetUpXTask(self, *a, **k):
        return True

    def TearDownXTask(self):
        return True

    def ProcessExternalMessage(self, xmsg_):
        return True

    def ProcessInternalMessage(self, xmsg_):
        return True


class RunOnly:
    """A task object without any other callback member (not an _XTask)."""

    def RunXTask(self):
        return True


class Qual(str):
    pass


class Parts:
    """A qualified name that is no string but splits like one."""

    def split(self, sep):
        return ["_XMainTask", "RunXTask"]


@pytest.mark.parametrize("qualname, default", [
    ("_XTask.RunXTask", True), ("_XMainTask.Inner.RunXTask", True), ("_XTask", True),
    ("Task._XTask", False), ("_XTaskX.RunXTask", False), (".RunXTask", False), ("", False),
    (Qual("_XTask.RunXTask"), True), (Qual("Task.RunXTask"), False), (Parts(), True),
])
def test_default_callback_is_named_by_the_head_of_its_qualified_name(qualname, default):
    assert IS_DEFAULT(types.SimpleNamespace(__qualname__=qualname)) is default


@pytest.mark.parametrize("cls, settings, expect, attached", [
    # run phase: a default or missing run callback is refused
    (NoRun, {}, ["UE_00173"], False),
    (Everything, {}, [], True),
    # a blocking external queue: the run callback is not used
    (Everything, {"isExternalQueueEnabled": True, "isExternalQueueBlocking": True, "isRunPhaseEnabled": False}, [], True),
    (NoRun, {"isExternalQueueEnabled": True, "isExternalQueueBlocking": True, "isRunPhaseEnabled": False}, [], True),
    # the run phase in use against the configuration: fatal
    (Everything, {"isRunPhaseEnabled": False}, ["FE_00922"], False),
    (NoRun, {"isExternalQueueEnabled": True, "isExternalQueueBlocking": True, "isRunPhaseEnabled": True},
     ["FE_00922"], False),
    # a blocking flag without the external queue
    (Everything, {"isExternalQueueEnabled": False, "isExternalQueueBlocking": True}, ["UE_00171"], False),
    # defaults count as provided for setup, teardown and external messages
    (Task, {"isSetupPhaseEnabled": True, "isTeardownPhaseEnabled": True, "isExternalQueueEnabled": True}, [], True),
])
def test_phase_callbacks_against_the_configuration(reports, cls, settings, expect, attached):
    t = cls(Ext(**settings))
    assert reports.codes() == [code(e) for e in expect]
    assert t.isAttachedToFW is attached


def test_notes_on_callbacks_the_configuration_leaves_unused(reports, log_config):
    log_config(user="eDebug")
    assert Everything(Ext()).isAttachedToFW
    notes = [r.text for r in reports.take()]
    assert [n.split(":")[1].split()[2] for n in notes] == [
        "ProcessInternalMessage", "ProcessExternalMessage", "SetUpXTask", "TearDownXTask"]
    assert Everything(Ext(isExternalQueueEnabled=True, isExternalQueueBlocking=True, isRunPhaseEnabled=False)).isAttachedToFW
    assert any("RunXTask is ignored" in r.text for r in reports.take())


@pytest.mark.parametrize("missing, flag, expect", [
    ("SetUpXTask", "isSetupPhaseEnabled", "UE_00174"),
    ("TearDownXTask", "isTeardownPhaseEnabled", "UE_00175"),
    ("ProcessExternalMessage", "isExternalQueueEnabled", "UE_00172"),
    ("ProcessInternalMessage", "isInternalQueueEnabled", "UE_00170"),
])
def test_enabled_phase_needs_its_callback(reports, missing, flag, expect):
    cls = type("T", (Everything,), {missing: None})
    t = cls(Ext(**{flag: True}))
    assert code(expect) in reports.codes() and not t.isAttachedToFW


def _run(self):
    return True


def _default_named_run(self):
    return True


_default_named_run.__qualname__ = "_XTask.RunXTask"


class ShadowedRun(Task):
    """Its instance answers RunXTask with what it sets before the base's construction."""

    def __init__(self, cfg, run):
        self.RunXTask = run
        super().__init__(cfg)


class HiddenRun(Task):
    """Its own attribute access answers None for RunXTask."""

    def __getattribute__(self, name):
        return None if name == "RunXTask" else super().__getattribute__(name)


@pytest.mark.parametrize("make, expect", [
    (lambda: type("T", (Task,), {"RunXTask": _run})(Ext()), []),  # a plain function of the class
    (lambda: type("T", (Task,), {"RunXTask": _default_named_run})(Ext()), ["UE_00173"]),  # named as a default
    (lambda: ShadowedRun(Ext(), None), ["UE_00173"]),  # the instance's None hides the class's function
    (lambda: ShadowedRun(Ext(), lambda: True), []),  # the instance's own callable
    (lambda: HiddenRun(Ext()), ["UE_00173"]),  # the class's attribute access hides its function
])
def test_run_callback_is_the_one_the_task_object_answers(reports, make, expect):
    t = make()
    assert reports.codes() == [code(e) for e in expect]
    assert t.isAttachedToFW is not expect


def test_a_callback_lookup_that_fails_leaves_the_construction():
    class Broken(Task):
        @property
        def SetUpXTask(self):
            raise LookupError("no")

    with pytest.raises(LookupError):
        Broken(Ext(isSetupPhaseEnabled=True))


class Chief(_AbsLogChief):
    """A log manager that hands back a log exception for every fatal entry."""

    def _AddLog(self, logType_, **kw):
        return RuntimeError(kw.get("msg_")) if "FTL" in logType_.name else None


def test_fatal_refusal_raises_the_log_exception_out_of_the_task_constructor():
    _AbsLogChief._sgltn = Chief()
    try:
        with pytest.raises(RuntimeError, match="RunXTask"):
            Everything(Ext(isRunPhaseEnabled=False))
    finally:
        _AbsLogChief._sgltn = None


def test_one_main_task_per_process(reports):
    m = type("Main", (_XMainTask,), {"RunXTask": lambda s: True})()
    assert m.isAttachedToFW and m.isMainTask and m.isSyncTask and _AppTask._AppTask__sgltnID == id(m)
    assert _SSysCommons._GetMainXTask() is m
    assert m.taskConfig.runPhaseFrequencyMS == 0
    second = type("Main2", (_XMainTask,), {"RunXTask": lambda s: True})()
    assert not second.isAttachedToFW and reports.codes() == [code("UE_00167")]
    m.DetachFromFW()
    assert _SSysCommons._GetMainXTask() is None and _AppTask._AppTask__sgltnID == id(m)


def test_main_task_failing_after_its_check_gives_the_slot_back(reports):
    assert not _XMainTask().isAttachedToFW  # the default run callback: refused after the main-task check
    assert reports.codes() == [code("UE_00173")] and _AppTask._AppTask__sgltnID is None
    assert type("Main", (_XMainTask,), {"RunXTask": lambda s: True})().isAttachedToFW


def test_two_main_tasks_constructed_at_once(reports):
    """The first construction holds the main-task slot while it is still running; the second,
    made meanwhile on another thread, is refused. A holder whose construction then fails gives
    the slot back."""
    inside, go = threading.Event(), threading.Event()

    class Slow(_XMainTask):
        fail = False

        @property
        def RunXTask(self):
            inside.set()
            assert go.wait(10)
            if self.fail:
                raise LookupError("late")
            return lambda: True

    Quick = type("Quick", (_XMainTask,), {"RunXTask": lambda s: True})

    for fail in (True, False):
        inside.clear(), go.clear()
        Slow.fail = fail
        out = {}

        def first():
            try:
                out["slow"] = Slow()
            except LookupError:
                out["slow"] = None

        th = threading.Thread(target=first)
        th.start()
        assert inside.wait(10)
        out["quick"] = Quick()
        go.set()
        th.join(10)
        assert not th.is_alive()
        assert not out["quick"].isAttachedToFW and code("UE_00167") in reports.codes()
        if fail:
            assert out["slow"] is None and _AppTask._AppTask__sgltnID is None
        else:
            assert out["slow"].isAttachedToFW and _AppTask._AppTask__sgltnID == id(out["slow"])


@pytest.mark.parametrize("round_", range(5))
def test_main_tasks_racing_from_many_threads(round_):
    Main = type("Main", (_XMainTask,), {"RunXTask": lambda s: True})
    barrier, made = threading.Barrier(8), []

    def make():
        barrier.wait(10)
        made.append(Main())

    threads = [threading.Thread(target=make) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(10)
    assert sum(t.isAttachedToFW for t in made) == 1 and len(made) == 8
    _AppTask._AppTask__sgltnID = None


INVALID = {
    "isAttachedToFW": False, "isDetachedFromFW": True, "isStarted": False, "isPendingRun": False,
    "isRunning": False, "isDone": False, "isCanceled": False, "isFailed": False, "isTerminated": False,
    "isTerminating": False, "isStopping": False, "isCanceling": False, "isAborting": False, "isSyncTask": False,
    "isFirstRunPhaseIteration": False, "taskUID": None, "taskName": None, "aliasName": None,
    "taskCompoundUID": None, "currentRunPhaseIterationNo": -1, "isErrorFree": False, "isFatalErrorFree": False,
    "currentError": None, "isMainTask": False, "taskConfig": None,
}


@pytest.mark.parametrize("make", [lambda: NoRun(), lambda: _XTask.__new__(_XTask)])
def test_task_without_user_task_answers_neutrally(reports, make):
    t = make()
    reports.take()
    assert {k: getattr(t, k) for k in INVALID} == INVALID
    assert (t.Start(1), t.Stop(), t.Cancel(), t.Join(2), t.ClearCurrentError(), t.SelfCheck()) == (False,) * 6
    assert (t.DetachFromFW(), t.GetTaskOwnedData(), t.SetTaskOwnedData(1), t.SetError("m"),
            t.SetFatalErrorEC("m", 3)) == (None,) * 5
    assert (t.SendMessage(1), t.BroadcastMessage(2), t.TriggerExternalQueueProcessing()) == (0, 0, -1)
    assert t.ToString() == "" and t.SelfCheckSleep(-5) is False
    assert reports.codes() == []


def test_agent_without_user_task_and_its_string():
    a = NoRun()._XTask__a
    assert (a._xUnit, a._xtInst, a._uTask, str(a), a._AppTaskAgent__isInvalid) == (None, None, None, "", True)


def test_user_task_refuses_an_agent_that_is_none(reports):
    ut = _AppTask(None, config())
    assert reports.codes() == [code("VFE_00970")] and not ut._isAttachedToFW
    assert (ut._taskUID, ut._taskConfig, ut._curRunPhaseIterationNo, ut._Start(), ut._Stop(), ut._Join(),
            ut._SelfCheck(), ut._isSyncTask, ut._isErrorFree) == (None, None, -1, False, True, True, False, False, False)
    assert str(ut) == "_AppTask detached" and ut._AppTask__utConn is None


@pytest.mark.parametrize("sleep, expect, reported", [
    # a real number counts seconds, slept in whole milliseconds rounded up: also below one
    (0.0004, True, None), (1e-9, True, None), (0.02, True, None), (None, True, None), (3, True, None),
    (0, False, "time 0, a sleep time is a finite number above 0."), (-10, False, "time -10, a sleep"),
    (0.0, False, "time 0.0, a sleep"), (-0.5, False, "time -0.5, a sleep"), (math.inf, False, "time inf, a sleep"),
    (math.nan, False, "time nan, a sleep"), ("x", False, "of type str."),
    # True and False are no sleep times
    (True, False, "of type bool."), (False, False, "of type bool."),
    # longer than the longest wait: refused before any sleep
    (10 ** 13, False, "[ms]"), (2 ** 70, False, "[ms]"), (1e10, False, "[ms]"),
])
def test_self_check_sleep(reports, sleep, expect, reported):
    """A refusal names the call and the task, then what is wrong with the sleep time."""
    t = Task(config())
    assert t.SelfCheckSleep(sleep) is expect
    rs = reports.take()
    if reported:
        assert [r.code for r in rs] == [code("UE_00257")] and reported in rs[0].text, rs[0].text
        assert rs[0].text.startswith(f"SelfCheckSleep() of task:{t.taskName}: invalid sleep time "), rs[0].text
    else:
        assert rs == []


def test_task_owned_data_and_string_forms():
    t = Task(config(aliasName="Data"))
    assert t.GetTaskOwnedData() is None
    assert t.SetTaskOwnedData({"a": 1}, bSerialize_=True) is None
    assert t.GetTaskOwnedData() == {"a": 1} and isinstance(t.GetTaskOwnedData(bDeserialize_=False), bytes)
    ut = t._XTask__a._uTask
    assert str(ut) == ut._ToString() == t.ToString() == str(t._XTask__a)
    assert "Data" in t.ToString() and ut._ToString(False).startswith(t.ToString())
    assert ut._ToString(False) != t.ToString()


@pytest.mark.parametrize("given", ["none", "config", "ext", "bad"])
def test_main_task_configuration(given):
    Main = type("Main", (_XMainTask,), {"RunXTask": lambda s: True})
    cfg = {"none": None, "config": config(runPhaseFrequencyMS=30), "ext": _XTaskConfExt(), "bad": 5}[given]
    m = Main(cfg)
    if given == "bad":
        assert not m.isAttachedToFW
        return
    assert m.isAttachedToFW and m.isMainTask
    assert m.isSyncTask is (given == "none")
    if given == "config":
        assert not cfg.isMainTask and m.taskConfig.runPhaseFrequencyMS == 30
    if given == "ext":
        assert cfg.isMainTask and m.taskConfig is cfg


class CountingExt(_XTaskConfExt):
    """An extended configuration that counts the main-task marks it is asked to set."""

    def __init__(self, valid=True, marked=False):
        super().__init__()
        if marked:
            self._SetMainXTask(True)
        if not valid:
            self.runPhaseFrequencyMS = -1
        self.marks = 0

    def _SetMainXTask(self, bMainXT_):
        self.marks = getattr(self, "marks", 0) + 1
        return super()._SetMainXTask(bMainXT_)


@pytest.mark.parametrize("marked, valid, marks, attached", [
    (False, True, 1, True), (True, True, 0, True), (False, False, 0, False)])
def test_main_task_marks_a_given_extended_configuration_once(reports, marked, valid, marks, attached):
    cfg = CountingExt(valid, marked)
    m = type("Main", (_XMainTask,), {"RunXTask": lambda s: True})(cfg)
    assert cfg.marks == marks and m.isAttachedToFW is attached
    if attached:
        assert m.taskConfig is cfg and m.isMainTask and cfg.isMainTask and not m.isSyncTask


def test_main_task_hands_an_invalid_configuration_on_unchanged(reports):
    cfg = config()
    cfg.runPhaseFrequencyMS = -1
    m = type("Main", (_XMainTask,), {"RunXTask": lambda s: True})(cfg)
    assert not m.isAttachedToFW and not cfg.isValid and not cfg.isMainTask


def test_configuration_factories():
    s = _XTaskConfig._CreateSyncTaskProfile()
    assert s.isValid and s.isSyncTask and s.runPhaseFrequencyMS == 0 and s.isSingleCycleRunPhase
    a = _XTaskConfig._CreateAsyncTaskProfile("Job", True, 200)
    assert a.aliasName == "Job" and a.isPrivilegedTask and a.runPhaseFrequencyMS == 200 and not a.isSyncTask
    assert _XTaskConfig._CreateAsyncTaskProfile("a b") is None and _XTaskConfig._CreateSyncTaskProfile(None, "yes") is None
    assert _XTaskConfig.GetDefaultRunPhaseFrequencyMS() == 100 and str(_XTaskConfig()) == str(_XTaskConfig())


def test_module_paths():
    import redovurava._qrte._rfwg.gwimplae as G
    assert _AppTask.__module__ == "redovurava._qrte._duv.fwssys.fwmt.utask.apptask"
    assert _AppTaskAgent.__module__ == "redovurava._qrte._duv.fwssys.fwmt.utask.apptaskagent"
    assert G._XTaskPhaseDefault.__module__ == "redovurava._qrte._rfwg.gwimplae"
    # The public classes show their public names, where they resolve (help, pickling by reference).
    import quarvex
    for cls, name in ((_XTask, "XTask"), (_XMainTask, "XMainTask"), (_XTaskConfig, "XTaskConfig")):
        assert (cls.__module__, cls.__qualname__) == ("quarvex", name) and getattr(quarvex, name) is cls


def test_messages_go_to_the_message_api_manager_without_the_sender(monkeypatch):
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgchiefimpl import _XMsgChiefImpl
    calls = []
    monkeypatch.setattr(_XMsgChiefImpl, "_SendXMsg", staticmethod(lambda *a, **k: calls.append(("send", a, k)) or 7))
    monkeypatch.setattr(_XMsgChiefImpl, "_BroadcastXMsg", staticmethod(lambda *a, **k: calls.append(("bc", a, k)) or 8))
    t = Task(config())
    dc = quarvex.EXmsgPredefinedID.DontCare
    assert t.SendMessage(5) == 7 and t.BroadcastMessage(3, msgPayload_="p") == 8
    assert calls == [("send", (5,), {"lblID_": dc, "clrID_": dc, "payload_": None}),
                     ("bc", (3,), {"clrID_": dc, "payload_": "p"})]


@pytest.mark.parametrize("running, stopping, teardown, handed_over", [
    (True, False, False, True),
    (False, True, True, True),  # a stopping task may still send from its teardown
    (False, True, False, False),
    (False, False, True, False),
])
def test_hand_over_by_the_senders_framework_task_state(monkeypatch, running, stopping, teardown, handed_over):
    """_SendXMsg hands the message to the sender's connection while its framework task runs, or
    stops inside its teardown; else it answers none. Task manager, task and connection are doubles,
    asked by name."""
    import apimsgkit
    from types import SimpleNamespace as NS
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
    msg = apimsgkit.message(monkeypatch)
    sent = []
    conn = NS(_SendXMsg=lambda m: sent.append(m) or True)
    task = NS(isRunning=running, isStopping=stopping, taskApiContext=NS(isTeardown=teardown), _utConn=conn)
    monkeypatch.setattr(_TaskManager, "_theTMgrImpl", NS(GetTask=lambda uid, *a: task if uid == 1002 else None))
    assert _AppTask._SendXMsg(NS(isDetachedFromFW=False, taskUID=1002), msg) is (True if handed_over else None)
    assert sent == ([msg] if handed_over else [])


class RunPhaseOff(_XTaskConfExt):
    """An extension whose class replaces the engine's isRunPhaseEnabled."""

    isRunPhaseEnabled = property(lambda self: False)


@pytest.mark.parametrize("make, patch, expect", [
    (lambda: _XTaskConfExt(config()), False, []),           # the engine's members: read in C++
    (lambda: RunPhaseOff(config()), False, ["FE_00922"]),   # replaced on a subclass: read by name
    (lambda: _XTaskConfExt(config()), True, ["FE_00922"]),  # replaced on the engine class: read by name
])
def test_configuration_flags_are_read_as_the_configurations_class_answers(reports, monkeypatch, make, patch, expect):
    from redovurava._qrte._duv.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl

    ext = make()
    assert ext.isValid and reports.codes() == []
    if patch:
        monkeypatch.setattr(_XTaskConfImpl, "isRunPhaseEnabled", property(lambda self: False))
    t = Task(ext)
    assert reports.codes() == [code(e) for e in expect]
    assert t.isAttachedToFW is (not expect)
