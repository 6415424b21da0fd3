"""Public task classes' properties as the interface's property objects, the default callbacks'
signatures, sends through an agent that is not the engine's, and the public payload's
container operations."""
import inspect

import pytest

import helpers

import quarvex
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IXTask
from redovurava._qrte._rfwg.gwimplad import _XPayload
from redovurava._qrte._rfwg.gwimplae import _XMainTask, _XTask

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
