"""Public task classes' properties as the interface's property objects, the default callbacks'
signatures, sends through an agent that is not the engine's, the public task configuration over
the engine's (its own properties, invalid and frozen states, profiles, factories), and the
public payload's container operations."""
import inspect

import pytest

import helpers

import quarvex
from helpers import code
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _ITaskConfig, _IXTask
from redovurava._qrte._duv.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt
from redovurava._qrte._rfwg.gwimplad import _XPayload
from redovurava._qrte._rfwg.gwimplae import _XMainTask, _XTask, _XTaskConfig

PROPS = ["isAttachedToFW", "isDetachedFromFW", "isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled",
         "isFailed", "isTerminated", "isTerminating", "isStopping", "isCanceling", "isAborting", "isSyncTask",
         "isFirstRunPhaseIteration", "taskUID", "taskName", "aliasName", "taskCompoundUID",
         "currentRunPhaseIterationNo", "isErrorFree", "isFatalErrorFree", "currentError", "isMainTask", "taskConfig"]
NEUTRAL = dict.fromkeys(PROPS, False) | dict.fromkeys(
    ["taskUID", "taskName", "aliasName", "taskCompoundUID", "currentError", "taskConfig"], None) | {
    "isDetachedFromFW": True, "currentRunPhaseIterationNo": -1}


@pytest.mark.parametrize("name", PROPS)
def test_task_properties_are_the_interfaces_with_own_getter(name):
    own, iface = getattr(_XTask, name), getattr(_IXTask, name)
    assert isinstance(iface, property) and iface.fget is not own.fget and own.fset is None
    if name not in ("isAborting", "isMainTask", "taskConfig"):  # the ones _IXTask declares itself
        assert getattr(quarvex.ITask(), name) is None
    t = _XTask.__new__(_XTask)
    assert getattr(t, name) == NEUTRAL[name]
    with pytest.raises(AttributeError, match="no setter"):
        setattr(t, name, 1)


def test_application_subclasses_take_attributes():
    t = type("App", (_XMainTask,), {})
    obj = t.__new__(t)
    obj.mine = 1
    assert obj.mine == 1 and _XMainTask.__slots__ == ()


@pytest.mark.parametrize("name, params", [
    ("SetUpXTask", "*args_, **kwargs_"), ("RunXTask", "*args_, **kwargs_"), ("TearDownXTask", ""),
    ("ProcessExternalMessage", "xmsg_")])
def test_default_callbacks_show_their_signatures(name, params):
    assert str(inspect.signature(getattr(_XTask, name))) == "(" + ", ".join(["self"] + [params] * bool(params)) + ")"
    assert str(inspect.signature(getattr(_XTask.__new__(_XTask), name))) == "(" + params + ")"


class Agent:
    """An agent that is not the engine's: the task asks it by name."""

    def __init__(self):
        self.calls = []

    def SendMessage(self, *a, **k):
        self.calls.append(("send", a, k))
        return 11

    def BroadcastMessage(self, *a, **k):
        self.calls.append(("bcast", a, k))
        return 12


def test_task_links_through_another_agent_go_by_name():
    t = _XTask.__new__(_XTask)
    t._XTask__a = a = Agent()
    a.taskUID, a.taskConfig = 501042, "cfg"
    assert (t.taskUID, t.taskConfig) == (501042, "cfg")


def test_each_task_link_read_sees_the_agent_the_object_holds_now():
    t, u = _XTask.__new__(_XTask), _XTask.__new__(_XTask)
    t._XTask__a, u._XTask__a = a, b = Agent(), Agent()
    a.taskUID, b.taskUID = 501042, 501043
    seen = [t.taskUID, t.taskUID, u.taskUID, t.taskUID]
    t._XTask__a = c = Agent()
    c.taskUID = 501044
    seen.append(t.taskUID)
    del t._XTask__a
    seen.append(t.taskUID)
    t.__dict__.update(_XTask__a=b)
    seen.append(t.taskUID)
    t.__dict__.clear()
    seen += [t.taskUID, u.taskUID]
    assert seen == [501042, 501042, 501043, 501042, 501044, None, 501043, None, 501043]


def test_sends_through_another_agent_go_by_name():
    t, dc = _XTask.__new__(_XTask), quarvex.EXmsgPredefinedID.DontCare
    t._XTask__a = a = Agent()
    assert t.SendMessage(5) == 11 and t.SendMessage(rxTask_=6, msgPayload_="p", msgLabelID_=3) == 11
    assert t.BroadcastMessage(4) == 12 and t.BroadcastMessage(4, 9, "q") == 12
    assert a.calls == [("send", (5,), {"msgLabelID_": dc, "msgClusterID_": dc, "msgPayload_": None}),
                       ("send", (6,), {"msgLabelID_": 3, "msgClusterID_": dc, "msgPayload_": "p"}),
                       ("bcast", (4,), {"msgClusterID_": dc, "msgPayload_": None}),
                       ("bcast", (4,), {"msgClusterID_": 9, "msgPayload_": "q"})]


@pytest.mark.parametrize("call", [lambda t: t.SendMessage(), lambda t: t.SendMessage(1, 2, 3, 4, 5),
                                  lambda t: t.SendMessage(1, rxTask_=2), lambda t: t.SendMessage(1, lbl=2),
                                  lambda t: t.BroadcastMessage(), lambda t: _XTask.SendMessage(object(), 1)])
def test_send_argument_errors_are_the_interpreters(call):
    with pytest.raises(TypeError):
        call(_XTask.__new__(_XTask))


# --- public task configuration ---------------------------------------------------------------

READ_ONLY = ["isValid", "isFrozen", "isMainTask", "isRunPhaseEnabled", "isInternalQueueEnabled", "isCyclicRunPhase",
             "isSingleCycleRunPhase"]
FLAGS = ["isPrivilegedTask", "isSyncTask", "isSetupPhaseEnabled", "isTeardownPhaseEnabled", "isExternalQueueEnabled",
         "isExternalQueueBlocking"]
VALUES = ["aliasName", "runPhaseFrequencyMS", "runPhaseMaxProcessingTimeMS"]
NEW_CONFIG = dict.fromkeys(READ_ONLY + FLAGS, False) | {
    "isValid": True, "isRunPhaseEnabled": True, "isCyclicRunPhase": True, "aliasName": None,
    "runPhaseFrequencyMS": 100, "runPhaseMaxProcessingTimeMS": 50}


def settings(cfg):
    return {k: getattr(cfg, k) for k in NEW_CONFIG}


def test_configuration_properties_are_its_own_over_the_engine_configuration():
    cfg = _XTaskConfig()
    impl = cfg._XTaskConfig__impl
    assert type(impl) is _XTaskConfImpl and settings(cfg) == NEW_CONFIG == settings(impl)
    for name in READ_ONLY + FLAGS + VALUES:
        own = vars(_XTaskConfig)[name]
        assert isinstance(own, property) and own is not getattr(_ITaskConfig, name)
        assert (own.fset is None) is (name in READ_ONLY)
    with pytest.raises(AttributeError):
        cfg.isValid = False
    for value, stored in [(1, True), ("", False), ([0], True)]:
        cfg.isSetupPhaseEnabled = value
        assert impl.isSetupPhaseEnabled is stored
    cfg.aliasName, cfg.runPhaseFrequencyMS, cfg.runPhaseMaxProcessingTimeMS = "Worker", 0.25, 30
    assert (impl.aliasName, impl.runPhaseFrequencyMS, impl.runPhaseMaxProcessingTimeMS) == ("Worker", 250, 30)
    assert str(cfg) == str(impl) == cfg.ToString()
    assert (_XTaskConfig.GetDefaultRunPhaseFrequencyMS(), _XTaskConfig.GetDefaultRunPhaseMaxProcessingTimeMS()) == (
        100, 50)
    with pytest.raises(TypeError):
        _XTaskConfig(None)


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


def test_a_failing_truth_value_reaches_the_caller():
    cfg = _XTaskConfig()
    with pytest.raises(ZeroDivisionError):
        cfg.isSyncTask = Untruthful()
    assert cfg.isSyncTask is False


def test_invalid_configuration_answers_as_the_engine_configuration(reports):
    cfg = _XTaskConfig()
    cfg.isSyncTask = True
    cfg.runPhaseFrequencyMS = -5
    assert reports.codes() != []
    assert settings(cfg) == dict.fromkeys(READ_ONLY + FLAGS, False) | {
        "isCyclicRunPhase": True, "aliasName": None, "runPhaseFrequencyMS": -1, "runPhaseMaxProcessingTimeMS": None}
    cfg.isSyncTask = True
    assert cfg.isSyncTask is False and reports.codes() == []


def test_frozen_configuration_keeps_its_settings_and_reports_each_write(reports):
    src = _XTaskConfExt()
    src.aliasName = "Frozen"
    src._Freeze()
    cfg = _XTaskConfig()
    assert cfg._AssignProfile(src) is not None and cfg.isFrozen and cfg.aliasName == "Frozen"
    before = settings(cfg)
    reports.take()
    cfg.isSyncTask, cfg.runPhaseFrequencyMS = True, 7
    assert settings(cfg) == before and reports.codes() == [code("UE_00185")] * 2


def test_clone_and_assign_profile():
    cfg = _XTaskConfig()
    cfg.aliasName, cfg.isSyncTask, cfg.runPhaseFrequencyMS = "Copy", True, 40
    clone = cfg.CloneProfile()
    assert type(clone) is _XTaskConfig and settings(clone) == settings(cfg) and not clone.isFrozen
    cfg.runPhaseFrequencyMS = 60
    assert clone.runPhaseFrequencyMS == 40
    clone.aliasName = "Other"
    assert cfg.aliasName == "Copy"
    other = _XTaskConfig()
    assert other._AssignProfile(cfg) is not None
    assert settings(other) == settings(cfg)
    other.runPhaseFrequencyMS = 80
    assert cfg.runPhaseFrequencyMS == 60
    before = settings(other)
    assert other._AssignProfile("no configuration") is None and settings(other) == before


@pytest.mark.parametrize("make, expect", [
    (lambda: _XTaskConfig._CreateSyncTaskProfile(), dict(isSyncTask=True, runPhaseFrequencyMS=0,
                                                         isSingleCycleRunPhase=True, isCyclicRunPhase=False)),
    (lambda: _XTaskConfig._CreateSyncTaskProfile(runFreqMS_=200), dict(isSyncTask=True, runPhaseFrequencyMS=200,
                                                                       isCyclicRunPhase=True)),
    (lambda: _XTaskConfig._CreateAsyncTaskProfile(), dict(isSyncTask=False, runPhaseFrequencyMS=100)),
    (lambda: _XTaskConfig._CreateAsyncTaskProfile(runFreqMS_=0), dict(isSingleCycleRunPhase=True)),
    (lambda: _XTaskConfig._CreateAsyncTaskProfile("Job", 1, 20), dict(aliasName="Job", isPrivilegedTask=True,
                                                                      runPhaseFrequencyMS=20)),
    (lambda: _XTaskConfig._CreateSyncTaskProfile(runFreqMS_=-1), None),
    (lambda: _XTaskConfig._CreateAsyncTaskProfile(alias_="a b"), None),
    (lambda: _XTaskConfig._CreateSyncTaskProfile(bPrivileged_="yes"), None),
])
def test_configuration_factories(make, expect):
    cfg = make()
    if expect is None:
        assert cfg is None
        return
    assert type(cfg) is _XTaskConfig and cfg.isValid
    assert {k: getattr(cfg, k) for k in expect} == expect


def test_factories_take_three_arguments():
    with pytest.raises(TypeError):
        _XTaskConfig._CreateSyncTaskProfile(None, False, 0, 1)
    with pytest.raises(TypeError):
        _XTaskConfig._CreateAsyncTaskProfile(freq=1)


# --- public payload -----------------------------------------------------------------------

def test_payload_container_is_the_payload_itself():
    src = {"a": 1}
    p = _XPayload(src)
    c = p.payloadContainer
    assert c == src and c is not src
    c["b"] = 2
    assert p.numParameters == 2 and p.GetParameter("b") == 2
    assert p.SetParameter("a", 10) is True and p.GetParameter("a") == 10
    assert p.SetParameter(paramKey_="c", paramValue_=None) is True and p.IsIncludingParameter("c")
    upd = {"a": 11, "d": 4}
    assert p.UpdatePayloadContainer(upd) is True and upd == {"a": 11, "d": 4}
    assert (p.GetParameter("a"), p.GetParameter("d")) == (11, 4)
    assert p.UpdatePayloadContainer({}) is False and p.UpdatePayloadContainer([("x", 1)], bShallowCopy_=False) is False
    assert p.DetachContainer() is c and not p.isValidPayload


@pytest.mark.parametrize("make", [lambda: _XPayload([1, 2]), lambda: _XPayload({"a": 1}).__class__.__new__(_XPayload),
                                  lambda: (lambda p: (p.DetachContainer(), p)[1])(_XPayload({"a": 1}))])
def test_invalid_payload_answers_neutral(make):
    p = make()
    assert (p.isValidPayload, p.payloadContainer, p.numParameters) == (False, None, 0)
    assert p.SetParameter("a", 1) is False and p.UpdatePayloadContainer({"a": 1}) is False


def test_no_engine_payload_while_messaging_is_disabled():
    # The switch is read once per process: a fresh interpreter.
    out = helpers.run_snippet("""
        import quarvex
        from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig
        from redovurava._qrte._rfwg.gwimplad import _XPayload
        _CoreRteConfig._ConfigureRtePolicy(quarvex.ERtePolicyID.eDisableSubSystemMessaging)
        p = _XPayload({"a": 1})
        print(p.isValidPayload, p.payloadContainer, p.GetParameter("a"), p.SetParameter("a", 2))
        """)
    assert out.split() == ["False", "None", "None", "False"]
