"""Lifecycle proxy client: injection of the proxy, forwarding of the lifecycle queries and
reports, execution commands under the lifecycle mode, and the task-state updates and
lifecycle failures of a task (tasks, error entries and connections are fakes)."""
import gc
import os
import threading
import time
import weakref

import pytest

import helpers
from rvtest import ipc_probe
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import lockres
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskSelfCheckResultID, _ETaskXPhaseID
from redovurava._qrte._duv.fwssys.fwcore.lc import lcdelegateclient as mod
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID, _ELcOperationModeID, _ILcDelegate
from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsSlotsObject
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
from redovurava._qrte._duv.fwssys.fwerrh.logs import qvxexception as qx
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

Client = mod._LcDelegateClient
M, C, X, S = _ELcOperationModeID, _ELcCompID, _EExecutionCmdID, _TaskCondition._EState


class Answer:
    """A proxy's answer, told apart by identity."""

    def __init__(self, name):
        self.name = name


class Falsy(Answer):
    def __bool__(self):
        return False


PXY_OPS = [
    "_PxyIsLcOperable", "_PxyIsLcCoreOperable", "_PxyIsLcDelegateModeNormal", "_PxyIsLcDelegateModeShutdown",
    "_PxyIsLcMonShutdownEnabled", "_PxyIsMainXTaskStarted", "_PxyIsMainXTaskStopped", "_PxyIsMainXTaskFailed",
    "_PxyIsTaskBoardAvailable", "_PxyIsTaskBoardFailed", "_PxyHasLcAnyFailureState", "_PxyHasLcCompAnyFailureState",
    "_PxyGetCurProxyInfo", "_PxyGetTaskBoard", "_PxyGetTTaskBoard", "_PxyGetLcFaultView", "_PxyGetLcCompFrcView",
    "_PxyNotifyLcFailure", "_PxySetLcOperationalState", "_PxyGetLcDelegateOperationMode",
]


class Proxy(_ILcDelegate):
    """Recording proxy: each operation records (name, arguments) and answers `answers[name]`."""

    def __init__(self, mode=M.eLcNormal, shutdown=False):
        super().__init__(1)
        self.calls = []
        self.answers = {n: Answer(n) for n in PXY_OPS}
        self.answers["_PxyIsLcDelegateModeShutdown"] = Falsy("shutdown") if not shutdown else True
        self.answers["_PxyGetLcDelegateOperationMode"] = mode
        for n in ("_PxyHasLcCompAnyFailureState", "_PxyIsMainXTaskStopped"):
            self.answers[n] = Falsy(n)

    def set(self, mode=None, shutdown=None):
        if mode is not None:
            self.answers["_PxyGetLcDelegateOperationMode"] = mode
        if shutdown is not None:
            self.answers["_PxyIsLcDelegateModeShutdown"] = shutdown


def _recorder(name):
    def op(self, *args):
        self.calls.append((name, args))
        return self.answers[name]

    op.__name__ = name
    return op


for _n in PXY_OPS:
    setattr(Proxy, _n, _recorder(_n))


def injected(client=None, **kw):
    c = client if client is not None else Client()
    p = Proxy(**kw)
    c._PcSetLcDelegate(p)
    p.calls.clear()
    return c, p


# --- client core -----------------------------------------------------------------------------

def test_class_and_member_order():
    assert Client.__module__ == mod.__name__ and Client.__bases__ == (_AbsSlotsObject,)
    order = ["_CleanUp", "_PcIsMonitoringLcModeChange", "_PcClientName", "_PcSelfCheck", "_PcSetLcDelegate",
             "_HMPKME", "_PcIsLcOperable", "_PcIsLcCoreOperable", "_PcIsLcDelegateModeNormal",
             "_PcIsLcDelegateModeShutdown", "_PcIsLcMonShutdownEnabled", "_PcIsMainXTaskStarted",
             "_PcIsMainXTaskStopped", "_PcIsMainXTaskFailed", "_PcIsTaskBoardAvailable", "_PcIsTaskBoardFailed",
             "_PcHasLcAnyFailureState", "_PcHasLcCompAnyFailureState", "_PcGetCurProxyInfo", "_PcGetTaskBoard",
             "_PcGetTTaskBoard", "_PcGetLcFaultView", "_PcGetLcCompFrcView", "_PcNotifyLcFailure",
             "_PcSetLcOperationalState", "_HMPKUSTZ", "_HMPKUSLF", "_HMPKBA", "_PcIsLcDelegateSet",
             "_PcGetLcDelegate", "_HMPKMU", "_LcDelegateClient__isProxySet"]
    names = [n for n in vars(Client) if n in order]
    assert names == order
    for n in ("_HMPKUSTZ", "_HMPKUSLF", "_HMPKBA"):
        assert isinstance(vars(Client)[n], staticmethod)


def test_new_client(reports):
    class Derived(Client):
        pass

    for c, name in ((Client(), "_LcDelegateClient"), (Derived(), "Derived")):
        assert c._PcIsLcDelegateSet() is False and c._PcGetLcDelegate() is None
        assert c._LcDelegateClient__isProxySet is False and c._LcDelegateClient__m is None
        assert c._PcIsMonitoringLcModeChange() is False and c._PcClientName() == name
    assert reports.take() == []


def test_injection_stores_proxy_and_its_mode(reports):
    c, p = Client(), Proxy(mode=M.eLcNormal)
    c._PcSetLcDelegate(p)
    assert c._PcIsLcDelegateSet() and c._PcGetLcDelegate() is p and c._LcDelegateClient__m is M.eLcNormal
    # the shutdown query, then the mode: the only calls an injection makes
    assert p.calls == [("_PxyIsLcDelegateModeShutdown", ()), ("_PxyGetLcDelegateOperationMode", ())]
    assert reports.take() == []


def _client_with_proxy(**kw):
    c = Client()
    c._PcSetLcDelegate(Proxy(**kw))
    return c


# (what is offered, bForceUnset_, set before, expected: "kept" first proxy / "new" / "taken" from the client /
#  None (no proxy), report)
@pytest.mark.parametrize("offer, force, preset, expect, code", [
    (lambda: Proxy(), False, True, "kept", None),                    # second proxy ignored
    ("same", False, True, "kept", None),                             # the same proxy again
    (lambda: Proxy(), True, True, "kept", None),                     # a proxy with force while set
    (lambda: None, False, True, "kept", None),                       # none without force
    (lambda: None, True, True, None, None),                          # unset
    (lambda: None, True, False, None, None),                         # unset without proxy
    (lambda: _client_with_proxy(), False, False, "taken", None),     # a client holding a proxy
    (lambda: Client(), False, False, None, "VFE_00381"),             # a client without proxy
    (lambda: object(), False, False, None, "VFE_00381"),             # any other object
    (lambda: _AbsSlotsObject(), False, False, None, "VFE_00381"),    # another framework object
    (lambda: Proxy(shutdown=True), False, False, None, "VFE_00382"),  # proxy in shutdown
])
def test_injection_rules(reports, offer, force, preset, expect, code):
    c = Client()
    first = Proxy()
    if preset:
        c._PcSetLcDelegate(first)
    reports.take()
    obj = first if offer == "same" else offer()
    c._PcSetLcDelegate(obj, force)
    want = {"kept": first, "taken": getattr(obj, "_PcGetLcDelegate", lambda: None)(), None: None}[expect]
    assert c._PcGetLcDelegate() is want and c._PcIsLcDelegateSet() == (want is not None)
    if want is None:
        assert c._LcDelegateClient__m is None
    assert reports.codes() == ([helpers.code(code)] if code else [])


def test_shutdown_proxy_through_client_reports_00382(reports):
    holder, p = injected()
    p.set(shutdown=True)
    c = Client()
    c._PcSetLcDelegate(holder)
    assert c._PcGetLcDelegate() is None and reports.codes() == [helpers.code("VFE_00382")]


def test_invalid_proxy_is_injected_with_its_mode(reports):
    c = Client()
    c._PcSetLcDelegate(Proxy(mode=M.eIdle))
    assert c._PcIsLcDelegateSet() and c._LcDelegateClient__m is M.eIdle and reports.take() == []
    bare = _ILcDelegate(1)  # the interface's own stubs answer None
    d = Client()
    d._PcSetLcDelegate(bare)
    assert d._PcGetLcDelegate() is bare


def test_injected_client_is_asked_by_name():
    class Holder(Client):
        def _PcIsLcDelegateSet(self):
            return True

        def _PcGetLcDelegate(self):
            return p

    p = Proxy()
    c = Client()
    c._PcSetLcDelegate(Holder())
    assert c._PcGetLcDelegate() is p


def test_clean_up_leaves_proxy_usable():
    c, p = injected()
    other, _ = injected()
    other._PcSetLcDelegate(None, True)
    other._PcSetLcDelegate(p)
    p.calls.clear()
    c.CleanUp()
    assert c._PcGetLcDelegate() is None and c._LcDelegateClient__m is None and p.calls == []
    assert other._PcIsLcOperable() is p.answers["_PxyIsLcOperable"]
    c._PcSetLcDelegate(Proxy())  # a cleaned-up client accepts a new injection
    assert c._PcIsLcDelegateSet()


def test_subclass_clean_up_calls_base():
    class Sub(Client):
        def _CleanUp(self):
            self.cleaned = True
            Client._CleanUp(self)

    s, _ = injected(Sub())
    s.CleanUp()
    assert s.cleaned and not s._PcIsLcDelegateSet()


# --- forwarding ------------------------------------------------------------------------------

T = object()  # a task
FWD = [  # (client operation, arguments, proxy operation, arguments it receives, neutral result)
    ("_PcIsLcOperable", (), "_PxyIsLcOperable", (), False),
    ("_PcIsLcCoreOperable", (), "_PxyIsLcCoreOperable", (), False),
    ("_PcIsLcDelegateModeNormal", (), "_PxyIsLcDelegateModeNormal", (), False),
    ("_PcIsLcDelegateModeShutdown", (), "_PxyIsLcDelegateModeShutdown", (), False),
    ("_PcIsLcMonShutdownEnabled", (), "_PxyIsLcMonShutdownEnabled", (), False),
    ("_PcIsMainXTaskStarted", (), "_PxyIsMainXTaskStarted", (), False),
    ("_PcIsMainXTaskStopped", (), "_PxyIsMainXTaskStopped", (), False),
    ("_PcIsMainXTaskFailed", (), "_PxyIsMainXTaskFailed", (), False),
    ("_PcIsTaskBoardAvailable", (), "_PxyIsTaskBoardAvailable", (), False),
    ("_PcIsTaskBoardFailed", (), "_PxyIsTaskBoardFailed", (), False),
    ("_PcHasLcAnyFailureState", (), "_PxyHasLcAnyFailureState", (), False),
    ("_PcHasLcCompAnyFailureState", (C.eXTask, T), "_PxyHasLcCompAnyFailureState", (C.eXTask, T), False),
    ("_PcHasLcCompAnyFailureState", (C.eXTask,), "_PxyHasLcCompAnyFailureState", (C.eXTask, None), False),
    ("_PcGetCurProxyInfo", (), "_PxyGetCurProxyInfo", (), None),
    ("_PcGetTaskBoard", (), "_PxyGetTaskBoard", (), None),
    ("_PcGetTTaskBoard", (), "_PxyGetTTaskBoard", (), None),
    ("_PcGetLcFaultView", (), "_PxyGetLcFaultView", (), None),
    ("_PcGetLcCompFrcView", (C.eTMgr, T), "_PxyGetLcCompFrcView", (C.eTMgr, T), None),
    ("_PcGetLcCompFrcView", (C.eTMgr,), "_PxyGetLcCompFrcView", (C.eTMgr, None), None),
    ("_PcNotifyLcFailure", (C.eFwThrd, "frc", T), "_PxyNotifyLcFailure", (C.eFwThrd, "frc", T), None),
    ("_PcNotifyLcFailure", (C.eFwThrd, "frc"), "_PxyNotifyLcFailure", (C.eFwThrd, "frc", None), None),
    ("_PcSetLcOperationalState", (C.eXTask, False, T), "_PxySetLcOperationalState", (C.eXTask, False, T), False),
]


@pytest.mark.parametrize("op, args, pxy_op, pxy_args, neutral", FWD, ids=[f"{f[0]}/{len(f[1])}" for f in FWD])
def test_forwarding(reports, op, args, pxy_op, pxy_args, neutral):
    c = Client()
    assert getattr(c, op)(*args) is neutral
    c, p = injected(c)
    res = getattr(c, op)(*args)
    assert p.calls == [(pxy_op, pxy_args)]
    assert res is (None if op == "_PcNotifyLcFailure" else p.answers[pxy_op])
    c._PcSetLcDelegate(None, True)  # the first call after an unset answers the neutral result
    assert getattr(c, op)(*args) is neutral and len(p.calls) == 1
    q = Proxy()
    c._PcSetLcDelegate(q)
    q.calls.clear()
    getattr(c, op)(*args)
    assert q.calls == [(pxy_op, pxy_args)]
    assert reports.take() == []


def test_forwarded_false_and_none_answers_pass_back():
    c, p = injected()
    p.answers["_PxySetLcOperationalState"] = False
    p.answers["_PxyGetLcFaultView"] = None
    assert c._PcSetLcOperationalState(C.eXTask, True, T) is False and c._PcGetLcFaultView() is None


def test_set_operational_state_takes_three_arguments():
    with pytest.raises(TypeError):
        Client()._PcSetLcOperationalState(C.eXTask, True)


def test_self_check():
    c = Client()
    assert c._PcSelfCheck() is _ETaskSelfCheckResultID.eScrStop
    c, p = injected(c)
    assert c._PcSelfCheck() is _ETaskSelfCheckResultID.eScrOK and p.calls == []


def test_unset_while_proxy_answers():
    """A call keeps the proxy it read: the proxy may drop the client's (last) reference while it answers."""
    c = Client()
    p = Proxy()
    c._PcSetLcDelegate(p)
    answer = p.answers["_PxyIsLcOperable"]

    def op(self):
        c._PcSetLcDelegate(None, True)
        gc.collect()
        return self.answers["_PxyIsLcOperable"]

    p._PxyIsLcOperable = op.__get__(p)
    ref = weakref.ref(p)
    del p
    assert c._PcIsLcOperable() is answer and not c._PcIsLcDelegateSet()
    gc.collect()
    assert ref() is None


def test_concurrent_unset_never_fails_a_call():
    c, p = injected()
    stop, errors = threading.Event(), []

    def flip():
        while not stop.is_set():
            c._PcSetLcDelegate(None, True)
            c._PcSetLcDelegate(p)

    th = threading.Thread(target=flip)
    th.start()
    try:
        for _ in range(20000):
            r = c._PcGetLcCompFrcView(C.eXTask)
            if r is not None and r is not p.answers["_PxyGetLcCompFrcView"]:
                errors.append(r)
    finally:
        stop.set()
        th.join()
    assert errors == []


# --- execution commands under the lifecycle mode ---------------------------------------------

class Monitoring(Client):
    def __init__(self, answer=None, monitors=True):
        super().__init__()
        self.seen, self.answer, self.monitors = [], answer, monitors

    def _PcIsMonitoringLcModeChange(self):
        return self.monitors

    def _HMPKME(self, nm_):
        self.seen.append((nm_, self._LcDelegateClient__m))
        return self.answer if self.answer is not None else Client._HMPKME(self, nm_)


# (proxy set, monitoring, proxy in shutdown, proxy's mode, stored mode, command, mode afterwards);
# monitoring "declines" is an override of _PcIsMonitoringLcModeChange that answers false
@pytest.mark.parametrize("pset, mon, sd, pm, stored, cmd, after", [
    (False, True, False, M.eLcNormal, None, X.eContinueOrOK, None),
    (True, False, True, M.eLcNormal, M.eLcNormal, X.eContinueOrOK, M.eLcNormal),
    (True, "declines", True, M.eLcNormal, M.eLcNormal, X.eContinueOrOK, M.eLcNormal),
    (True, "declines", False, M.eLcPreShutdown, M.eLcNormal, X.eContinueOrOK, M.eLcNormal),
    (True, True, True, M.eLcNormal, M.eLcShutdown, X.eContinueOrOK, M.eLcShutdown),
    (True, True, True, M.eLcNormal, M.eLcNormal, X.eStopOrNOK, M.eLcShutdown),
    (True, True, False, M.eLcNormal, M.eLcNormal, X.eContinueOrOK, M.eLcNormal),
    (True, True, False, M.eLcPreShutdown, M.eLcNormal, X.eStopOrNOK, M.eLcPreShutdown),
])
def test_mode_change_decisions(pset, mon, sd, pm, stored, cmd, after):
    c = Monitoring(monitors=mon is True) if mon else Client()
    if pset:
        c, p = injected(c, mode=stored)
        p.set(mode=pm, shutdown=sd)
    assert c._HMPKMU() is cmd and c._LcDelegateClient__m is after
    if pset and mon is not True:
        assert p.calls == []  # a client that does not monitor never asks the proxy
        assert mon is False or c.seen == []
    if pset and mon is True:
        asked = [n for n, _ in p.calls]
        assert asked == (["_PxyIsLcDelegateModeShutdown"] if sd else
                         ["_PxyIsLcDelegateModeShutdown", "_PxyGetLcDelegateOperationMode"])
        assert c.seen == ([(after, after)] if cmd is X.eStopOrNOK else [])  # stored before _HMPKME


class Plain(Client):
    """A client subclass that keeps the class's own answers."""


@pytest.mark.parametrize("replace", [None, "subclass", "instance"])
def test_mode_change_asks_a_replaced_monitoring_answer(replace):
    """A client that keeps the class's _PcIsMonitoringLcModeChange (false) never asks the proxy; a
    subclass's method or an instance attribute of that name is asked, and it answers true."""
    c = Monitoring() if replace == "subclass" else Plain()
    if replace == "instance":
        c._PcIsMonitoringLcModeChange = lambda: True
    c, p = injected(c, mode=M.eLcNormal)
    p.set(mode=M.eLcPreShutdown, shutdown=False)
    if replace is None:
        assert c._HMPKMU() is X.eContinueOrOK and p.calls == []
    else:
        assert c._HMPKMU() is X.eStopOrNOK and c._LcDelegateClient__m is M.eLcPreShutdown
        assert [n for n, _ in p.calls] == ["_PxyIsLcDelegateModeShutdown", "_PxyGetLcDelegateOperationMode"]


def test_each_change_reaches_hmpkme_once():
    c, p = injected(Monitoring(answer=X.eAbortOrFailed), mode=M.eLcNormal)
    assert c._HMPKMU() is X.eContinueOrOK
    p.set(shutdown=True)
    assert c._HMPKMU() is X.eAbortOrFailed and c._HMPKMU() is X.eContinueOrOK
    assert c.seen == [(M.eLcShutdown, M.eLcShutdown)]


class Bare(_ILcDelegate):
    """A proxy subclass that replaces none of the interface's operations."""

    def __init__(self):
        super().__init__(1)


@pytest.mark.parametrize("make", [lambda: _ILcDelegate(1), Bare], ids=["interface", "subclass"])
def test_mode_check_with_the_interfaces_own_answers_and_an_instance_replacement(make):
    """A proxy that keeps the interface's own mode queries answers them from its C++ part (None,
    no change of mode); a replacement that the instance holds is asked by name."""
    c = Monitoring()
    p = make()
    c._PcSetLcDelegate(p)
    assert c._PcIsLcDelegateSet() and c._HMPKMU() is X.eContinueOrOK and c.seen == []
    if make is Bare:
        p._PxyGetLcDelegateOperationMode = lambda: M.eLcPreShutdown
        assert c._HMPKMU() is X.eStopOrNOK and c.seen == [(M.eLcPreShutdown, M.eLcPreShutdown)]
        p._PxyIsLcDelegateModeShutdown = lambda: True
        assert c._HMPKMU() is X.eStopOrNOK and c._LcDelegateClient__m is M.eLcShutdown


# --- task-state updates and lifecycle failures of a task -------------------------------------

class FakeMutex:
    """Take/Give recorder; `on_take` runs when the mutex is taken."""

    def __init__(self, log, on_take=None):
        self.log, self.on_take, self.held = log, on_take, 0

    def Take(self):
        self.held += 1
        self.log.append("take")
        if self.on_take:
            self.on_take()
        return True

    def Give(self):
        self.held -= 1
        self.log.append("give")
        return True


class Conn:
    def __init__(self, log):
        self.log = log

    def _UpdateUTD(self, task_):
        self.log.append(("utd", task_))


class Emblem:
    def __init__(self, core_thread=False, driving=False):
        self.isCoreThread, self.isDrivingXTask = core_thread, driving


class Task(Client):
    """A framework task as the lifecycle client sees it: its state, mutex, connection and
    error record are plain attributes; its guarded operations call the client's decisions."""

    def __init__(self, state=S.eRunning, conn=False, cid=C.eXTask, core_thread=False, driving=False, refuse=None):
        super().__init__()
        self.log = []
        self.state, self.refuse, self.cid, self.invalid = state, refuse, cid, False
        self._tstMtx = FakeMutex(self.log)
        self._utConn = Conn(self.log) if conn else None
        self._isCoreThread = core_thread
        self.taskEmblem = Emblem(core_thread, driving)
        self.taskError = None
        self._hpKA = False
        self._logPrefixCtr = "[Task_501001][#3]"
        self.proc_unhandled, self.proc_errors = False, X.eContinueOrOK

    @property
    def dtaskConditionID(self):
        return None if self.invalid else self.state

    @property
    def _isInvalid(self):
        return self.invalid

    @property
    def _dTask(self):
        return self

    def _GetLcCompID(self):
        return self.cid

    def _SetGetTaskCondition(self, newState_):
        self.log.append(("set", newState_))
        if self.refuse is None:
            self.state = newState_
        return self.state

    def _CheckSetTaskCondition(self, newState_, bSetOnly_=False):
        self.log.append(("request", newState_, bSetOnly_))
        return Client._HMPKUSTZ(self, newState_, bSetOnly_=bSetOnly_)

    def _CheckNotifyLcFailure(self):
        self.log.append("notify")
        return Client._HMPKUSLF(self)

    isAborting = property(lambda self: self.state == S.eProcessingAborted)
    isCanceling = property(lambda self: self.state in (S.ePendingCancelRequest, S.eProcessingCanceled))
    isRunning = property(lambda self: self.state == S.eRunning)
    isFailed = property(lambda self: self.state.isFailed)

    def _GetTaskApiContext(self):
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskApiContextID
        return list(_ETaskApiContextID)[-1]

    def _SetTaskXPhase(self, xp_):
        self.log.append(("xphase", xp_))

    def _ProcUnhandledXcp(self, xcp_):
        self.log.append(("unhandled", xcp_))
        return self.proc_unhandled

    def _ProcErrors(self):
        self.log.append("errors")
        return self.proc_errors


def test_task_states():
    assert [m.name for m in S if m.isTerminated] == ["eDone", "eCanceled", "eFailed", "eFailedByXCmdReturn"]
    assert [m.name for m in S if m.isFailed] == ["eFailed", "eFailedByXCmdReturn"]
    assert S.__qualname__ == "_TaskCondition._EState" and S.eDone.compactName == "Done"


def test_same_state_is_not_written():
    t = Task(state=S.eRunning, conn=True)
    assert Client._HMPKUSTZ(t, S.eRunning) is S.eRunning
    assert t.log == ["take", "give"]


def test_invalid_task_takes_no_mutex():
    t = Task()
    t.invalid = True
    assert Client._HMPKUSTZ(t, S.eDone) is None and t.log == []


# (connected, main task, state requested, bSetOnly_, proxy reports main stopped, expected log): a
# failure asked for is notified before the state mutex is taken; the state is compared under it, and
# the task's record set (its own code), the connection updated and the main XTask's stop set once it
# is given back.
ST = [
    (False, False, S.eFailedByXCmdReturn, False, False, ["take", "give", ("set", S.eFailedByXCmdReturn)]),
    (True, False, S.eFailedByXCmdReturn, False, False, ["notify", "take", "give", ("set", S.eFailedByXCmdReturn), "utd"]),
    (True, False, S.eFailedByXCmdReturn, True, False, ["take", "give", ("set", S.eFailedByXCmdReturn), "utd"]),
    (True, True, S.eDone, False, False, ["take", "give", ("set", S.eDone), "utd", "stop"]),
    (True, True, S.eDone, False, True, ["take", "give", ("set", S.eDone), "utd"]),
    (True, True, S.eDone, True, False, ["take", "give", ("set", S.eDone), "utd"]),
    (True, True, S.eFailed, False, False, ["take", "give", ("set", S.eFailed), "utd"]),
    (True, False, S.eDone, False, False, ["take", "give", ("set", S.eDone), "utd"]),
    (False, True, S.eDone, False, False, ["take", "give", ("set", S.eDone)]),
    (True, True, S.eProcessingStopped, False, False, ["take", "give", ("set", S.eProcessingStopped), "utd"]),
]


@pytest.mark.parametrize("conn, main, state, set_only, stopped, expect", ST)
def test_state_requests(reports, conn, main, state, set_only, stopped, expect):
    t, p = injected(Task(conn=conn, cid=C.eMainXTask if main else C.eXTask))
    p.answers["_PxyIsMainXTaskStopped"] = stopped
    p.answers["_PxyHasLcCompAnyFailureState"] = True  # the failure notification stops there
    assert Client._HMPKUSTZ(t, state, set_only) is state and t.state is state
    log = [e if not (isinstance(e, tuple) and e[0] == "utd") else "utd" for e in t.log]
    stops = [a for n, a in p.calls if n == "_PxySetLcOperationalState"]
    if stops:
        assert stops == [(C.eMainXTask, False, t)]
        log.append("stop")
    assert log == expect
    assert reports.take() == []


@pytest.mark.parametrize("core_thread", [False, True])
def test_failure_report_that_fails_the_task_is_no_refused_write(reports, core_thread):
    # The report of a failed callback return may mark the task failed itself (the coordinated stop
    # does so for the task that reports): that failure stands; nothing is written or reported.
    t = Task(conn=True, core_thread=core_thread)

    def notify():
        t.log.append("notify")
        t.state = S.eFailed

    t._CheckNotifyLcFailure = notify
    assert Client._HMPKUSTZ(t, S.eFailedByXCmdReturn) is S.eFailed
    assert t.log == ["notify", "take", "give"] and reports.take() == []


@pytest.mark.parametrize("core_thread, code", [(False, "VFE_00202"), (True, "VFE_00220")])
def test_refused_write(reports, core_thread, code):
    t = Task(conn=True, cid=C.eMainXTask, core_thread=core_thread, refuse=True)
    assert Client._HMPKUSTZ(t, S.eDone) is S.eRunning
    assert t.log == ["take", "give", ("set", S.eDone)] and reports.codes() == [helpers.code(code)]


@pytest.mark.parametrize("changed_to, new_state, written", [
    (S.eDone, S.eDone, False),        # already done by the other thread: not written twice
    (S.eProcessingStopped, S.eRunning, True),  # moved away from the requested state: not lost
])
def test_state_is_compared_under_the_mutex(changed_to, new_state, written):
    t = Task(state=S.eRunning)

    def other_thread_wins():
        t.state = changed_to

    t._tstMtx.on_take = other_thread_wins
    assert Client._HMPKUSTZ(t, new_state) is new_state
    assert (("set", new_state) in t.log) == written and t.log[:2] == ["take", "give"] and t._tstMtx.held == 0


def test_mutex_given_back_on_error():
    t = Task(conn=True)

    def boom(task_):
        raise ValueError("utd failed")

    t._utConn._UpdateUTD = boom
    with pytest.raises(ValueError):
        Client._HMPKUSTZ(t, S.eDone)
    assert t._tstMtx.held == 0 and t.log[:2] == ["take", "give"]


def test_real_mutex_given_back_before_the_connection_update():
    # The connection's update may run application code (its mirror, a replaced member): it runs
    # once the state mutex is given back.
    t = Task(conn=True)
    m = lockres._Mutex()
    t._tstMtx = m
    holders = []
    t._utConn._UpdateUTD = lambda task_: holders.append((m.counter, t.state))
    assert Client._HMPKUSTZ(t, S.eDone) is S.eDone
    assert holders == [(0, S.eDone)] and m.counter == 0


def test_real_mutex_blocks_until_given(reports):
    t = Task()
    m = lockres._Mutex()
    t._tstMtx = m
    assert m.Take()
    done = threading.Event()
    th = threading.Thread(target=lambda: (Client._HMPKUSTZ(t, S.eDone), done.set()))
    th.start()
    try:
        while m._resLock._waiters < 1:  # blocked in the take, with the GIL released
            os.sched_yield()
        assert t.state is S.eRunning and not done.is_set()
    finally:
        m.Give()
    assert done.wait(10)
    th.join()
    assert t.state is S.eDone


class SlowSet(Task):
    """A task whose record's set, at its first call, signals `entered` and waits for `release`
    (the test's bound) before it sets; `mutex_free` notes whether the state mutex, a real one, was
    free meanwhile."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self._tstMtx = lockres._Mutex()
        self.entered, self.release, self.mutex_free = threading.Event(), threading.Event(), []

    def _SetGetTaskCondition(self, newState_):
        if not self.entered.is_set():
            self.entered.set()
            self.mutex_free.append(self._tstMtx.counter == 0)
            assert self.release.wait(10)
        return super()._SetGetTaskCondition(newState_)


def in_thread(call):
    """Runs `call` on a new thread: the thread and the list its answer goes to."""
    answer = []
    th = threading.Thread(target=lambda: answer.append(call()))
    th.start()
    return th, answer


def wait_change_waiters(task, n):
    """Waits until `n` threads wait for the end of `task`'s state change under way (never a sleep;
    within 10 s)."""
    deadline = time.monotonic() + 10.0
    while ipc_probe.state_change_mark(task)[1] < n:
        assert time.monotonic() < deadline, "no change waits for the one under way"
        os.sched_yield()


@pytest.mark.parametrize("second, sets", [
    (S.eProcessingStopped, [S.eProcessingStopped]),  # what the first set: not written twice
    (S.eDone, [S.eProcessingStopped, S.eDone]),      # another state: written after the first
])
def test_a_change_waits_for_the_set_under_way_on_another_thread(second, sets):
    # The record's set (the task's own code) runs with the state mutex given back; a change asked on
    # another thread meanwhile waits for its end with no lock held, then compares with what it set.
    t = SlowSet()
    first_th, first = in_thread(lambda: Client._HMPKUSTZ(t, S.eProcessingStopped))
    threads = [first_th]
    try:
        assert t.entered.wait(10)
        second_th, answer = in_thread(lambda: Client._HMPKUSTZ(t, second))
        threads.append(second_th)
        wait_change_waiters(t, 1)
        assert t.log == [] and t._tstMtx.counter == 0
    finally:
        t.release.set()
        for th in threads:
            th.join(10)
    assert first == [S.eProcessingStopped] and answer == [second] and t.mutex_free == [True]
    assert [a for _, a in t.log] == sets and t.state is second
    assert ipc_probe.state_change_mark(t) == (False, 0)


@pytest.mark.parametrize("within", ["raises", "changes again"])
def test_the_change_under_way_ends_on_every_way_out(within):
    # A set that raises ends its change (a change on another thread then goes on); one that changes
    # the task's state again on its own thread goes on as a take of the re-entrant mutex would.
    t = Task(state=S.eRunning)
    own = Task._SetGetTaskCondition

    def set_get(newState_):
        if newState_ is S.eProcessingStopped:
            if within == "raises":
                raise ValueError("set failed")
            assert Client._HMPKUSTZ(t, S.eDone) is S.eDone
        return own(t, newState_)

    t._SetGetTaskCondition = set_get
    if within == "raises":
        with pytest.raises(ValueError):
            Client._HMPKUSTZ(t, S.eProcessingStopped)
        th, answer = in_thread(lambda: Client._HMPKUSTZ(t, S.eDone))
        th.join(10)
        assert answer == [S.eDone]
    else:
        Client._HMPKUSTZ(t, S.eProcessingStopped)
        assert [e[1] for e in t.log if e[0] == "set"] == [S.eDone, S.eProcessingStopped]
    assert ipc_probe.state_change_mark(t) == (False, 0) and t._tstMtx.held == 0


class Entry:
    def __init__(self, log, fatal=True, pending=True, invalid=False, clone=True, own_lock=True):
        self.log, self.isFatalError, self.isPendingResolution, self.isInvalid = log, fatal, pending, invalid
        self.mtx = FakeMutex(log) if own_lock else None
        self.copy = Answer("copy") if clone else None
        self.impact = None

    def _LockInstance(self):
        if self.mtx:
            self.mtx.Take()
        return self.mtx

    def Clone(self):
        self.log.append("clone")
        return self.copy

    def _UpdateErrorImpact(self, ei_):
        self.impact = ei_


class TaskError:
    def __init__(self, entry):
        self._currentErrorEntry = entry


@pytest.fixture
def chief():
    """A log manager that hands out the entry it is given."""

    class Chief(_AbsLogChief):
        def __init__(self):
            super().__init__()
            self.calls, self.result = [], None

        def _AddLog(self, logType_, **kw):
            self.calls.append((logType_, kw))
            return self.result

    c = Chief()
    _AbsLogChief._sgltn = c
    yield c
    _AbsLogChief._sgltn = None


def test_failure_with_pending_entry(reports):
    t, p = injected(Task(cid=C.eFwThrd))
    e = Entry(t.log)
    t.taskError = TaskError(e)
    held_at_notify = []
    notify = Proxy._PxyNotifyLcFailure

    def record(self, *args):
        held_at_notify.append(e.mtx.held)
        return notify(self, *args)

    p._PxyNotifyLcFailure = record.__get__(p)
    assert Client._HMPKUSLF(t) is True
    assert [c for c in p.calls if c[0] == "_PxyNotifyLcFailure"] == [("_PxyNotifyLcFailure", (C.eFwThrd, e.copy, t))]
    assert held_at_notify == [0] and e.impact is _EErrorImpact.eNIByFrcLinkage
    assert t.log == ["take", "clone", "give"] and reports.take() == []


def test_failure_reported_once_per_component():
    t, p = injected(Task())
    p.answers["_PxyHasLcCompAnyFailureState"] = True
    e = Entry(t.log)
    t.taskError = TaskError(e)
    assert Client._HMPKUSLF(t) is False
    assert p.calls == [("_PxyHasLcCompAnyFailureState", (C.eXTask, t))] and t.log == [] and e.impact is None


@pytest.mark.parametrize("kind", ["resolved", "invalid", "not fatal", "none"])
def test_unusable_entry_without_abort_or_failure(kind):
    t, p = injected(Task(state=S.eRunning))
    e = Entry(t.log, fatal=kind != "not fatal", pending=kind != "resolved", invalid=kind == "invalid")
    t.taskError = None if kind == "none" else TaskError(e)
    assert Client._HMPKUSLF(t) is False
    assert t.log == ([] if kind in ("not fatal", "none") else ["take", "give"])
    # without a fatal entry there is nothing to notify: the proxy is not asked
    asked = [] if kind in ("not fatal", "none") else ["_PxyHasLcCompAnyFailureState"]
    assert e.impact is None and [n for n, _ in p.calls] == asked


# (drives an application task, framework thread, error code, log type of the request, word)
@pytest.mark.parametrize("driving, core_thread, code, ltype, word", [
    (True, True, "FE_00023", "XFTL", "eMisc_Task"),
    (True, False, "FE_00923", "XFTL", "eMisc_Task"),
    (False, True, "FE_00022", "FTL", "eMisc_Thread"),
    (False, False, "FE_00924", "FTL", "eMisc_TNPrefix_Runnable"),
])
def test_failure_creates_fatal_entry(reports, chief, driving, core_thread, code, ltype, word):
    t, p = injected(Task(state=S.eProcessingAborted, core_thread=core_thread, driving=driving))
    chief.result = e = Entry(t.log)
    assert Client._HMPKUSLF(t) is True
    text = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_Shared_TID_001).format(
        t._logPrefixCtr, _CoreTDbEngine.GetText(getattr(_ECoreTextID, word)))
    r = reports.take()[0]
    assert (r.log_type, r.code, r.text) == (ltype, helpers.code(code), text)
    assert chief.calls[0][1]["errCode_"] is _EFwErrorCode[code]
    assert t.log == ["take", "clone", "give"] and e.impact is _EErrorImpact.eNIByFrcLinkage
    assert ("_PxyNotifyLcFailure", (C.eXTask, e.copy, t)) in p.calls


def test_failure_after_abort_command_names_the_callback(reports, chief):
    t, _ = injected(Task(state=S.eFailed))
    t._hpKA = True
    chief.result = Entry(t.log)
    assert Client._HMPKUSLF(t) is True
    ctx = t._GetTaskApiContext().compactName
    text = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_Shared_TID_002).format(
        t._logPrefixCtr, ctx[:1].lower() + ctx[1:])
    assert reports.take()[0].text == text


def test_entry_not_created(reports, chief):
    t, p = injected(Task(state=S.eFailed))
    chief.result = None
    assert Client._HMPKUSLF(t) is False
    assert [r.code for r in reports.take()] == [helpers.code("FE_00924")]  # the request only
    assert "_PxyNotifyLcFailure" not in [n for n, _ in p.calls]


@pytest.mark.parametrize("core_thread, code", [(False, "VFE_00115"), (True, "VFE_00221")])
def test_entry_not_copied(reports, core_thread, code):
    t, p = injected(Task(core_thread=core_thread))
    e = Entry(t.log, clone=False)
    t.taskError = TaskError(e)
    assert Client._HMPKUSLF(t) is False
    assert reports.codes() == [helpers.code(code)] and t.log == ["take", "clone", "give"] and e.impact is None


def test_entry_lock_given_back_on_error():
    t, _ = injected(Task())
    e = Entry(t.log)

    def boom():
        raise RuntimeError("clone failed")

    e.Clone = boom
    t.taskError = TaskError(e)
    with pytest.raises(RuntimeError):
        Client._HMPKUSLF(t)
    assert t.log == ["take", "give"]


def test_failure_without_proxy_still_lowers_impact():
    t = Task()
    e = Entry(t.log, own_lock=False)
    t.taskError = TaskError(e)
    assert Client._HMPKUSLF(t) is True and e.impact is _EErrorImpact.eNIByFrcLinkage


def test_failed_callback_return_notifies_before_write():
    t, p = injected(Task(conn=True))
    e = Entry(t.log)
    t.taskError = TaskError(e)
    assert Client._HMPKUSTZ(t, S.eFailedByXCmdReturn) is S.eFailedByXCmdReturn
    assert [x if isinstance(x, str) else x[0] for x in t.log] == [
        "notify", "take", "clone", "give", "take", "give", "set", "utd"]
    assert ("_PxyNotifyLcFailure", (C.eXTask, e.copy, t)) in p.calls


def test_failed_callback_return_without_an_entry_is_notified_before_write(reports, chief):
    # A callback that answered abort or None leaves the task no error entry: the change that fails
    # the task by it notifies the failure the engine makes for it before the state is written (the
    # task is neither aborting nor failed yet), so the task's end is recorded after its failure.
    t, p = injected(Task(conn=True))
    t._hpKA = True
    chief.result = e = Entry(t.log)
    at_notify = []
    notify = Proxy._PxyNotifyLcFailure

    def record(self, *args):
        at_notify.append(list(t.log))
        return notify(self, *args)

    p._PxyNotifyLcFailure = record.__get__(p)
    assert Client._HMPKUSTZ(t, S.eFailedByXCmdReturn) is S.eFailedByXCmdReturn
    assert at_notify == [["notify", "take", "clone", "give"]] and e.impact is _EErrorImpact.eNIByFrcLinkage
    assert [c for c in p.calls if c[0] == "_PxyNotifyLcFailure"] == [("_PxyNotifyLcFailure", (C.eXTask, e.copy, t))]
    assert [x if isinstance(x, str) else x[0] for x in t.log][-4:] == ["take", "give", "set", "utd"]
    assert [r.code for r in reports.take()] == [helpers.code("FE_00924")]
    # outside such a change (a set-only one asks for no failure), a task neither aborting nor
    # failed has nothing to notify
    t2, p2 = injected(Task(conn=True))
    assert Client._HMPKUSTZ(t2, S.eFailedByXCmdReturn, bSetOnly_=True) is S.eFailedByXCmdReturn
    assert Client._HMPKUSLF(Task(conn=True)) is False
    assert "notify" not in t2.log and "_PxyNotifyLcFailure" not in [n for n, _ in p2.calls] and reports.take() == []


def test_invalid_task():
    t = Task()
    t.invalid = True
    assert Client._HMPKUSLF(t) is False and Client._HMPKBA(t, None) is X.eAbortOrFailed and t.log == []


BASE_XCP = qx._QvxBaseException(ValueError("x"))
XT_XCP = qx._XTaskXcpBase("t")


def requests(t):
    return [(e[1], e[2]) for e in t.log if isinstance(e, tuple) and e[0] == "request"]


# (state, exception, caught by the API executor, _ProcUnhandledXcp, _ProcErrors, requests, command)
@pytest.mark.parametrize("state, xcp, caught, unh, errs, reqs, cmd", [
    (S.eRunning, BASE_XCP, True, True, None, [(S.eProcessingAborted, False)], X.eAbortOrFailed),
    (S.eRunning, BASE_XCP, True, False, None, [], X.eContinueOrOK),
    (S.eProcessingAborted, BASE_XCP, True, None, None, [], X.eAbortOrFailed),  # not asked while aborting
    (S.eRunning, None, False, None, X.eContinueOrOK, [], X.eContinueOrOK),
    (S.eRunning, None, False, None, X.eAbortOrFailed, [(S.eProcessingAborted, False)], X.eAbortOrFailed),
    (S.eRunning, None, False, None, X.eCancelOrNOK, [(S.eProcessingCanceled, False)], X.eCancelOrNOK),
    (S.eRunning, None, False, None, X.eStopOrNOK, [(S.eProcessingStopped, False)], X.eStopOrNOK),
    (S.ePendingCancelRequest, None, False, None, X.eStopOrNOK, [(S.eProcessingCanceled, False)], X.eCancelOrNOK),
    (S.eRunning, XT_XCP, True, None, None, [(S.eFailed, True)], X.eStopOrNOK),
    (S.eFailed, XT_XCP, True, None, None, [], X.eStopOrNOK),
    (S.eRunning, XT_XCP, False, None, X.eContinueOrOK, [], X.eContinueOrOK),
    (S.eRunning, ValueError("plain"), True, None, None, [], X.eContinueOrOK),
    (S.ePendingStopRequest, None, True, None, None, [], X.eStopOrNOK),
])
def test_evaluation_after_callback(state, xcp, caught, unh, errs, reqs, cmd):
    t = Task(state=state)
    t.proc_unhandled, t.proc_errors = unh, errs
    assert Client._HMPKBA(t, xcp, bCaughtByApiXtor_=caught) is cmd
    assert requests(t) == reqs
    assert (("unhandled", xcp) in t.log) == (unh is not None)
    assert ("errors" in t.log) == (errs is not None)
    assert ("xphase", _ETaskXPhaseID.eFwHandling) in t.log
    # A task failed by an application task's exception reports its failure to the lifecycle,
    # before it is marked failed.
    assert ("notify" in t.log) == (reqs == [(S.eFailed, True)])
    if "notify" in t.log:
        assert t.log.index("notify") < t.log.index(("request", S.eFailed, True))


def test_evaluation_defaults_to_caught_by_api_executor():
    t = Task()
    assert Client._HMPKBA(t, None) is X.eContinueOrOK and "errors" not in t.log


def test_hooks_from_cpp_dispatch_on_the_most_derived_class():
    from redovurava._qrte._duv.fwssys.fwerrh.coreerrhrp import _CoreErrhRP
    from rvtest import lc_probe

    class Named(Monitoring):
        def _PcClientName(self):
            return "named"

        def _PcSelfCheck(self):
            return _ETaskSelfCheckResultID.eScrAbort

        def _PcSetLcDelegate(self, lcPxy_, bForceUnset_=False):
            self.offered = lcPxy_
            Client._PcSetLcDelegate(self, lcPxy_, bForceUnset_)

    n, rp, p = Named(answer=X.eCancelOrNOK), _CoreErrhRP(), Proxy(mode=M.eLcNormal)
    assert (lc_probe.pc_client_name(n), lc_probe.pc_client_name(rp)) == ("named", "_CoreErrhRP")
    assert lc_probe.pc_self_check(n) is _ETaskSelfCheckResultID.eScrAbort
    assert lc_probe.pc_self_check(rp) is _ETaskSelfCheckResultID.eScrStop
    assert (lc_probe.pc_is_monitoring(n), lc_probe.pc_is_monitoring(rp)) == (True, False)
    lc_probe.pc_set_lc_delegate(n, p)
    assert n.offered is p and n._PcGetLcDelegate() is p
    p.set(mode=M.eLcPreShutdown)
    assert lc_probe.hmpkmu(n) is X.eCancelOrNOK and n.seen == [(M.eLcPreShutdown, M.eLcPreShutdown)]
