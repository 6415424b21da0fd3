"""Application-task runnable: built from a task connection alone, an XTask runnable whose
callbacks hand on to the application task's own; a refused construction has no type."""
import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.assys.ifs import ifxtaskapi as ifx
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl import _AppTaskRbl

RT = tk._ERblType


class Config(ifx._ITaskConfig):
    isInternalQueueEnabled = property(lambda self: self.iq)
    isExternalQueueEnabled = property(lambda self: self.xq)
    isRunPhaseEnabled = isSetupPhaseEnabled = isTeardownPhaseEnabled = property(lambda self: True)
    isMainTask = property(lambda self: self.main)

    def __init__(self, iq=True, xq=False, main=False):
        super().__init__()
        self.iq, self.xq, self.main = iq, xq, main


class Agent(ifx._IUTAgent):
    isAttachedToFW = property(lambda self: self.attached)
    _xtInst = property(lambda self: self.xt)

    def __init__(self, xt, attached=True):
        super().__init__()
        self.xt, self.attached = xt, attached


class Conn(ifx._IUTaskConn):
    _utAgent = property(lambda self: self.agent)
    _taskConfig = property(lambda self: self.cfg)
    _isUTConnected = property(lambda self: True)
    _xCard = property(lambda self: self.card)

    def __init__(self, xt, attached=True, card=None, **cfg):
        super().__init__()
        self.agent, self.cfg, self.calls, self.card = Agent(xt, attached), Config(**cfg), [], card

    def _DisconnectUTask(self, bDetachApiRequest_=False):
        self.calls.append("disconnect")

    def CleanUp(self):
        self.calls.append("cleanup")


def xtask(*names):
    """An application task providing the callbacks named, each recording its call."""
    class XT:
        calls = []
    for n in names:
        setattr(XT, n, lambda self, *a, _n=n, **k: self.calls.append((_n, a, k)) or _n)
    return XT()


GUIDE = {"RunXTask": "_isProvidingRunExecutable", "SetUpXTask": "_isProvidingSetUpRunnable",
         "TearDownXTask": "_isProvidingTearDownRunnable", "ProcessInternalMessage": "_isProvidingProcessInternalMsg",
         "ProcessExternalMessage": "_isProvidingProcessExternalMsg"}


@pytest.mark.parametrize("names", [("RunXTask",), ("RunXTask", "SetUpXTask", "TearDownXTask"),
                                   ("ProcessExternalMessage",), ("RunXTask", "ProcessInternalMessage")])
def test_runnable_provides_what_the_task_provides(reports, names):
    c = Conn(xtask(*names), xq="ProcessExternalMessage" in names)
    r = _AppTaskRbl(c)
    assert reports.codes() == []
    assert r._rblType is RT.eXTaskRbl and r._rblType.isXTaskRunnable and r._utConn is c
    guide = r._AbsRunnable__ag
    assert {n: getattr(guide, q) for n, q in GUIDE.items()} == {n: n in names for n in GUIDE}
    r.CleanUp()
    assert c.calls == ["disconnect", "cleanup"] and r._xtInst is None and r._rblType is None


def test_the_task_card_is_the_runnables():
    card = _TaskXSheet(runPhaseFreqMS_=7)
    r = _AppTaskRbl(Conn(xtask("RunXTask"), card=card))
    assert r._xcard.runPhaseFreqMS == 7 and r._xcard is not card
    r.CleanUp()


class SubRbl(_AppTaskRbl):
    """A Python subclass: its C++ part is found through the binding layer."""


@pytest.mark.parametrize("cls", [_AppTaskRbl, SubRbl])
def test_callbacks_hand_on_to_the_task(cls):
    xt = xtask("RunXTask", "SetUpXTask", "ProcessInternalMessage", "ProcessExternalMessage")
    r = cls(Conn(xt, xq=True))
    assert r._xtInst is xt
    assert r._SetUpExecutable(1, k=2) == "SetUpXTask" and r._RunExecutable() == "RunXTask"
    # A message callback gets the message alone, also when the core hands a callback on with it.
    assert r._ProcessInternalMsg("m") == "ProcessInternalMessage"
    assert r._ProcessExternalMsg("x", print) == "ProcessExternalMessage"
    assert r._ProcessExternalMsg(msg_="y", callback_=None) == "ProcessExternalMessage"
    assert r._TearDownExecutable() is None  # not provided: nothing is called
    for args, kwargs in [((), {}), (("a", None, 3), {}), (("a",), {"msg_": "b"}), (("a",), {"other": 1})]:
        with pytest.raises(TypeError):
            r._ProcessExternalMsg(*args, **kwargs)
    assert xt.calls == [("SetUpXTask", (1,), {"k": 2}), ("RunXTask", (), {}), ("ProcessInternalMessage", ("m",), {}),
                        ("ProcessExternalMessage", ("x",), {}), ("ProcessExternalMessage", ("y",), {})]
    r.CleanUp()


class Shadowing:
    """A task whose message callback is found by the attribute look-up the class defines."""
    calls = []

    def ProcessExternalMessage(self, msg):
        self.calls.append(("class", msg))
        return "class"

    def __getattribute__(self, name):
        if name == "ProcessExternalMessage":
            return lambda msg: object.__getattribute__(self, "calls").append(("hook", msg)) or "hook"
        return object.__getattribute__(self, name)


class Plain:
    calls = []

    def ProcessExternalMessage(self, msg):
        self.calls.append(("class", msg))
        return "class"


def on_instance():
    xt = Plain()
    xt.ProcessExternalMessage = lambda msg: xt.calls.append(("instance", msg)) or "instance"
    return xt


def static_callback():
    class Static(Plain):
        pass
    xt = Static()
    Static.ProcessExternalMessage = staticmethod(lambda msg: xt.calls.append(("static", msg)) or "static")
    return xt


def replaced_on_the_class():
    class Later(Plain):
        pass
    xt = Later()
    Later.ProcessExternalMessage = lambda self, msg: self.calls.append(("later", msg)) or "later"
    return xt


@pytest.mark.parametrize("make, answer", [
    (Plain, "class"),  # the class's own function, called directly
    (on_instance, "instance"),  # an instance attribute shadows the class's function
    (static_callback, "static"),  # not a plain function: by name
    (replaced_on_the_class, "later"),  # the function the class holds at the call
    (Shadowing, "hook"),  # an attribute look-up of the class's own
])
def test_message_callback_is_the_one_the_task_answers(make, answer):
    xt = make()
    xt.calls = []
    r = _AppTaskRbl(Conn(xt, xq=True))
    assert r._ProcessExternalMsg("m") == answer and r._ProcessExternalMsg("n") == answer
    assert xt.calls == [(answer, "m"), (answer, "n")]
    r.CleanUp()


def test_message_callback_follows_changes_between_messages():
    """The callback is the one the task answers at each message: an instance attribute set (by the
    callback itself or between two messages) shadows the class's function from the next message on,
    its deletion uncovers it, a replacement on the class answers next, for a second task as well."""
    class Task(Plain):
        pass

    def shadow_self(msg):
        xt.calls.append(("own", msg))
        return "own"

    def class_then_shadow(self, msg):
        self.calls.append(("class", msg))
        self.ProcessExternalMessage = shadow_self  # set during the call: the next message sees it
        return "class"

    Task.ProcessExternalMessage = class_then_shadow
    xt, other = Task(), Task()
    xt.calls, other.calls = [], []
    r, r2 = _AppTaskRbl(Conn(xt, xq=True)), _AppTaskRbl(Conn(other, xq=True))
    assert [r._ProcessExternalMsg(m) for m in "ab"] == ["class", "own"]
    del xt.ProcessExternalMessage
    Task.ProcessExternalMessage = lambda self, msg: self.calls.append(("later", msg)) or "later"
    assert [r._ProcessExternalMsg("c"), r2._ProcessExternalMsg("d"), r._ProcessExternalMsg("e")] == ["later"] * 3
    xt.ProcessExternalMessage = lambda msg: xt.calls.append(("set", msg)) or "set"
    assert [r._ProcessExternalMsg("f"), r2._ProcessExternalMsg("g")] == ["set", "later"]
    del xt.ProcessExternalMessage
    xt.unrelated = 1
    assert r._ProcessExternalMsg("h") == "later"
    assert xt.calls == [("class", "a"), ("own", "b"), ("later", "c"), ("later", "e"), ("set", "f"), ("later", "h")]
    assert other.calls == [("later", "d"), ("later", "g")]
    r.CleanUp()
    r2.CleanUp()


@pytest.mark.parametrize("conn, expect", [
    (lambda: "conn", "VFE_00095"),
    (lambda: None, "VFE_00095"),
    (lambda: Conn(xtask("RunXTask"), attached=False), "VFE_00096"),
    (lambda: Conn(xtask("SetUpXTask")), "VFE_00130"),
    (lambda: Conn(None), "VFE_00130"),
    (lambda: Conn(xtask("RunXTask"), card="card"), "VFE_00093"),
])
def test_refused_construction_has_no_type(reports, conn, expect):
    r = _AppTaskRbl(conn())
    assert reports.codes() == [code(expect)]
    assert r._rblType is None and r._isInvalid and r._xtInst is None


def test_module_path():
    assert _AppTaskRbl.__module__ == "redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl"


def test_error_hooks_of_an_unbound_runnable():
    """The framework thread's answers: an observing or main-failure callback only tells whether the
    task goes on; a notification of a runnable without a type (cleaned up) books nothing."""
    from redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler import _EPcFaultHandlerCBID as CB
    from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
    r = _AppTaskRbl(Conn(xtask("RunXTask")))
    for cb in (CB.eProcessCoreMainLcFailure, CB.eProcessObservedForeignFatalErrors):
        assert r._ProcErrorHandlerCallback(cb, None, lstFFE_=["ignored"]) == X.eContinueOrOK
    r.CleanUp()
    assert r._OnTENotification("entry") is False


def test_main_task_runnable_type():
    r = _AppTaskRbl(Conn(xtask("RunXTask"), main=True))
    assert r._rblType is RT.eMainXTaskRbl and r._rblType.isMainXTaskRunnable
    r.CleanUp()
