"""Task-manager test kit: small framework tasks with the attributes the task manager reads
(`FakeTask`), a lifecycle-proxy stand-in in normal mode (`ProxyStandIn`) and `make_manager`,
which injects a task manager whose constructing thread is enclosed by a `FakeTask` (or by the
real framework thread once its module exists, with `real_threads=True`).

Imported by its plain name (`import tmgrkit`): the tests folder is on sys.path."""
import os
import threading

from lcproxykit import OperableProxy
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as TBI
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _EFwApiBookmarkID
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb import _ELcCeaseTLBState
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd

E = _TaskCondition._EState
_TERMINATED = {E.eFailedByXCmdReturn, E.eDone, E.eCanceled, E.eFailed}
_TERMINATING = {E.eProcessingStopped, E.eProcessingCanceled, E.eProcessingAborted}


class StateID:
    """A task state with the predicates the pre-checks and the manager ask."""

    def __init__(self, st):
        self.st = st

    isStarted = property(lambda s: s.st != E.eInitialized)
    isPendingRun = property(lambda s: s.st == E.ePendingRun)
    isRunning = property(lambda s: s.st == E.eRunning)
    isTerminating = property(lambda s: s.st in _TERMINATING)
    isTerminated = property(lambda s: s.st in _TERMINATED)
    isDone = property(lambda s: s.st == E.eDone)
    isFailed = property(lambda s: s.st in (E.eFailed, E.eFailedByXCmdReturn))
    isPendingStopRequest = property(lambda s: s.st == E.ePendingStopRequest)
    isPendingCancelRequest = property(lambda s: s.st == E.ePendingCancelRequest)
    compactName = property(lambda s: s.st.name[1:])


class State(_TaskCondition):
    """The state object a task shares with its pre-checks."""

    def __init__(self, task):
        super().__init__(None, None)
        self.task = task

    isValid = property(lambda s: not s.task.cleaned)

    def _GetStateID(self):
        return StateID(self.task.st)


class Emblem:
    def __init__(self, task):
        self.t = task
        self.isValid = True
        self.isCoreTask = task.core
        self.isXTaskTask = False
        self.fwSID = None
        self.isCoreMain = False

    dtaskUID = property(lambda s: s.t.tid)
    dtaskName = property(lambda s: s.t.name)
    threadUID = property(lambda s: id(s.t.thread))
    threadNID = property(lambda s: getattr(s.t.thread, "native_id", None))
    isDrivingXTask = property(lambda s: s.t.xtask)
    isAutoEnclosed = property(lambda s: s.t.aencl)


class Conn:
    """A user-task connection."""

    def __init__(self, connected=True, agent=None):
        self._isUTConnected = connected
        self._utAgent = agent
        self.cleaned = False

    def CleanUp(self):
        self.cleaned = True


class Unit:
    def __init__(self):
        self.cleaned = False

    def CleanUp(self):
        self.cleaned = True


class FakeTask(_AbsCoreTask):
    """A framework task as the task manager sees it. `st` is its state; `on_start(task, sem)`
    replaces what its start does (by default an asynchronous start gives `sem` at once from
    the calling thread); `stop_ok` is StopTask's answer."""

    def __init__(self, tid, name=None, thread=None, xtask=False, aencl=False, encl=False, core=True, st=None,
                 conn=None, cease_none=True, auto_start=False):
        super().__init__()
        self.tid, self.name = tid, name if name is not None else f"T{tid}"
        self.thread = thread if thread is not None else threading.Thread(target=lambda: None)
        self.xtask, self.aencl, self.encl, self.core = xtask, aencl, encl, core
        self.st = st if st is not None else E.eInitialized
        self.conn = conn
        self.unit = Unit()
        self.cleaned = False
        self.cease_none = cease_none
        self.auto_start = auto_start
        self.emblem = Emblem(self)
        self.state = State(self)
        self.calls = []
        self.on_start = None
        self.stop_ok = True
        self.bookmark = _EFwApiBookmarkID.eNA
        self.error = None
        self.tlb = None

    _isInvalid = property(lambda s: s.cleaned)
    taskEmblem = property(lambda s: None if s.cleaned else s.emblem)
    dtaskUID = property(lambda s: s.tid)
    dtaskName = property(lambda s: s.name)
    threadUID = property(lambda s: id(s.thread))
    threadNID = property(lambda s: getattr(s.thread, "native_id", None))
    dHThrd = property(lambda s: s.thread)
    _dHThrd = dHThrd
    isAutoEnclosed = property(lambda s: s.aencl)
    isEnclosingPyThread = property(lambda s: s.encl)
    isEnclosingStartupThread = property(lambda s: False)
    isAutoStartEnclHThrdEnabled = property(lambda s: s.auto_start)
    isAlive = property(lambda s: s.thread.is_alive())
    _tskState = property(lambda s: s.state)
    _utConn = property(lambda s: s.conn)
    dxUnit = property(lambda s: s.unit)
    taskError = property(lambda s: s.error)
    dtaskConditionID = property(lambda s: StateID(s.st))
    ceaseTLBState = property(lambda s: _ELcCeaseTLBState.eNone if s.cease_none else _ELcCeaseTLBState.eDeceased)
    lcDynamicTLB = property(lambda s: s.tlb)
    isInLcCeaseMode = property(lambda s: False)
    fwApiBookmarkID = property(lambda s: s.bookmark)
    isValid = property(lambda s: not s.cleaned)

    def _q(name):
        return property(lambda s: not s.cleaned and getattr(StateID(s.st), name))

    isStarted, isRunning, isTerminated, isFailed = _q("isStarted"), _q("isRunning"), _q("isTerminated"), _q("isFailed")
    isPendingStopRequest, isPendingCancelRequest = _q("isPendingStopRequest"), _q("isPendingCancelRequest")
    isAborting = property(lambda s: False)
    del _q

    def _CheckSetTaskCondition(self, newState_, bSetOnly_=False):
        self.calls.append(("cond", newState_))
        self.st = newState_
        return StateID(newState_)

    def _SetFwApiBookmark(self, b):
        self.bookmark = b

    def _StartTask(self, semStart_=None, tskOpPCheck_=None, curTask_=None):
        self.calls.append(("start", semStart_ is not None, curTask_))
        if self.on_start is not None:
            return self.on_start(self, semStart_)
        self.st = E.eRunning
        if semStart_ is not None:
            semStart_.Give()
        return True

    def _StopTask(self, bCancel_=False, semStop_=None, tskOpPCheck_=None, curTask_=None):
        self.calls.append(("stop", bCancel_))
        if self.stop_ok:
            self.st = E.ePendingCancelRequest if bCancel_ else E.ePendingStopRequest
        return self.stop_ok

    def _JoinTask(self, timeout_=None, tskOpPCheck_=None, curTask_=None):
        self.calls.append(("join", timeout_))
        return True

    def _ToString(self):
        return f"FakeTask({self.tid})"

    def _SelfCheckTask(self):
        return "self-check"

    def CleanUp(self):
        self.cleaned = True


class FakeThread(FakeTask):
    """The class the manager creates its enclosing threads from (`_CreateThread`)."""

    next_id = 100001
    fail = False

    @classmethod
    def _CreateThread(cls, fwthrdPrf_=None, utaskConn_=None, taskName_=None, enclHThrd_=None, bAEnclHThrd_=None,
                      bASEnclHThrd_=None, thrdTgtCIF_=None, args_=None, kwargs_=None, tpAttrs_=None):
        if cls.fail:
            return None
        tid = cls.next_id
        cls.next_id += 1
        encl = enclHThrd_ is not None
        t = cls(tid, name=taskName_, thread=enclHThrd_, aencl=bool(bAEnclHThrd_), encl=encl, core=False,
                conn=utaskConn_, xtask=utaskConn_ is not None, auto_start=cls.auto_start_default)
        t.on_start = cls.on_start_default
        return t

    auto_start_default = False
    on_start_default = None


class ProxyStandIn(OperableProxy):
    """The operable lifecycle proxy with what the task manager asks of it as well. Failure
    notifications are recorded in `failures`; `board_failed` is its answer whether the task
    manager counts as failed."""

    def __init__(self):
        super().__init__()
        self.failures = []
        self.board_failed = False

    def _PxyIsLcDelegateInfoAvailable(self):
        return True

    def _PxyIsTaskBoardAvailable(self):
        return True

    def _PxyIsTaskBoardFailed(self):
        return self.board_failed

    def _PxyGetTaskBoard(self):
        return _TaskManager._theTMgrImpl

    _PxyGetTTaskBoard = _PxyGetTaskBoard

    def _PxyNotifyLcFailure(self, failedCompID_, frcError_, atask_=None):
        self.failures.append((failedCompID_, frcError_, atask_))


class ApiConnector:
    """The published API connector as the lifecycle manager answers: the lifecycle is free of
    failures; the calling thread's task object is the one the task manager runs on this thread
    (with its callback-driven task, none here)."""

    def _IsLcErrorFree(self):
        return True

    def _GetCurXTask(self, bRcTask_=False):
        tm = _TaskManager._theTMgrImpl
        task = None if tm is None else tm._GetCurTask()
        conn = None if task is None else getattr(task, "_utConn", None)
        agent = None if conn is None else conn._utAgent
        return (None if agent is None else agent._xtInst), None


def wait_blocked(resource, n):
    """Waits until `n` threads block in a take of the sync resource `resource` (a _Mutex or a
    semaphore): the count of waiters of its native lock, never a sleep."""
    lock = resource._resLock
    while lock._waiters < n:
        os.sched_yield()


def wait_start_waiters(tb, n):
    """Waits until `n` threads wait for the end of the manager `tb`'s start under way (a start
    there, a take of its API mutex elsewhere): the manager's count of them, never a sleep."""
    from rvtest import ipc_probe

    while ipc_probe.start_gate(tb)[1] < n:
        os.sched_yield()


_ORIG = TBI._SetTaskClasses(None, None)
TBI._SetTaskClasses(*_ORIG)


def make_manager(proxy=True, real_threads=False):
    """Injects a task manager (asserting success) and answers it; with `proxy` it is available
    through a ProxyStandIn. Without `real_threads` its threads are FakeThread objects. Remove
    it with `drop_manager`."""
    TBI._SetTaskClasses(*(_ORIG if real_threads else (_ORIG[0], FakeThread)))
    assert TBI._TaskBoardImpl._DepInjection(_EDepInjCmd.eInject) is True
    tb = _TaskManager._theTMgrImpl
    if proxy:
        tb._PcSetLcDelegate(ProxyStandIn())
    return tb


def drop_manager():
    """Removes the task manager of `make_manager` and restores the task classes."""
    TBI._TaskBoardImpl._DepInjection(_EDepInjCmd.eDeInject)
    TBI._SetTaskClasses(*_ORIG)
    assert _TaskManager._theTMgrImpl is None
