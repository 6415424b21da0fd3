"""Framework task: creation, start handshake, stop, join, enclosed threads and clean-up, with
runnables whose run callback the tests steer, and races run in loops."""
import _thread
import gc
import threading
import weakref

import pytest

import helpers
from rvtest import sync_probe
from lcproxykit import OperableProxy
from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import coretask as ct
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID, _ELcOperationModeID as M  # noqa: F401 (the import loads its module)
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsFwProfile
from rvtest import ipc_probe

S = _TaskCondition._EState
CoreTask = ct._CoreTask
WAIT = 30  # seconds: the bound of every wait in this file (a hang fails)


class Rbl(rc._AbsRunnable):
    """A runnable whose run callback waits for `go` (when given) and then stops."""

    def __init__(self, go=None, **kw):
        super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=0), **kw)
        self.go, self.running = go, threading.Event()

    def _RunExecutable(self):
        self.running.set()
        if self.go is not None:
            assert self.go.wait(WAIT)
        return X.eStopOrNOK


def new_task(rbl=None, pxy=True, **kw):
    r = rbl or Rbl()
    t = CoreTask._CreateTask(rbl_=r, **kw)
    assert t is not None
    if pxy:
        t._PcSetLcDelegate(OperableProxy())
    return t


@pytest.fixture
def tasks():
    """Makes tasks and ends them afterwards: a test that leaves one running fails after it
    is released and joined, never hangs."""
    made = []

    def make(*a, **kw):
        t = new_task(*a, **kw)
        made.append(t)
        return t

    yield make
    for t in made:
        r = t._dxUnit
        if r is not None and r.go is not None:
            r.go.set()
        th = t.dHThrd
        if th is not None and th is not threading.current_thread() and th.is_alive():
            th.join(WAIT)
            assert not th.is_alive()
        t.CleanUp()


def start(t):
    sem = _BinarySemaphore()
    assert t.StartTask(sem)
    assert sem.TakeWait(_Timeout.CreateTimeoutSec(WAIT))
    return sem


def test_class_and_creation():
    assert CoreTask.__module__ == ct.__name__ and CoreTask.__bases__ == (_AbsCoreTask,)
    t = new_task()
    assert t.isValid and t.dtaskConditionID is S.eInitialized and not t.isAlive and t.threadNID is None
    assert t.dtaskName.endswith(str(t.dtaskUID)) and not t.dtaskName[-len(str(t.dtaskUID)) - 1].isdigit()
    assert t.sendOperator is t._dxUnit and t._dxUnit._dTask is t and t._daprofile.isFrozen
    assert t._GetLcCompID() is _ELcCompID.eMiscComp and t.GetLcCompID() is _ELcCompID.eMiscComp
    assert t._xrNumber == -1 and t._IncEuRNumber() == 0 and t._logPrefixCtr.endswith("[#0]")
    t.CleanUp()


@pytest.mark.parametrize("kw,code", [
    (dict(fwtPrf_="profile"), "VUE_00013"),  # a profile object that is not valid
    (dict(tpAttrs_={_CoreTaskProfile._ATTR_KEY_ENCLOSED_PYTHREAD: None}), "VUE_00014"),
    ({}, "VFE_00208"),  # no runnable: the built profile is not valid
])
def test_creation_refusals(kw, code, reports):
    class NotValid:
        isValid = False

    if kw.get("fwtPrf_") == "profile":
        kw = dict(fwtPrf_=NotValid())
    assert CoreTask._CreateTask(**kw) is None
    assert helpers.code(code) in reports.codes()


def test_start_take_join_runs_once(tasks):
    t = tasks()
    pxy = t._PcGetLcDelegate()
    start(t)
    assert t.JoinTask() is True
    assert t.dtaskConditionID is S.eDone and not t.dHThrd.is_alive() and t.threadNID is not None
    assert t.xrNumber >= 0 and pxy.states == []


@pytest.mark.parametrize("case", ["no semaphore", "another semaphore", "not operable", "twice"])
def test_start_refusals(case, tasks, reports):
    t = tasks(pxy=case != "not operable")
    sem = _BinarySemaphore()
    if case == "twice":
        start(t)
        assert t.StartTask(sem) is False and reports.codes()[-1] == helpers.code("VUE_00012")
        return
    arg = {"no semaphore": None, "another semaphore": threading.Semaphore()}.get(case, sem)
    assert t.StartTask(arg) is False
    assert reports.codes() == ([] if case == "not operable" else [helpers.code("VFE_00197")])
    assert t.dtaskConditionID is S.eInitialized and not t.dHThrd.is_alive()


class HandedPreCheck:
    """A pre-check handed in by the caller: updated and asked by name, with a fixed answer."""

    def __init__(self, answer):
        self.answer, self.updates = answer, []

    def Update(self, taskOpID_=None, bReportErr_=True):
        self.updates.append((taskOpID_.name, bReportErr_))

    isNotApplicable = property(lambda s: s.answer == "na")
    isIgnorable = property(lambda s: s.answer == "ignore")


@pytest.mark.parametrize("answer", ["na", "ignore", "go"])
def test_a_handed_in_pre_check_decides_start_and_join(answer, tasks, reports):
    """Without a pre-check the task decides as a new one would (the refusals above); one handed
    in is updated for the operation and its answer holds."""
    t = tasks()
    pc, sem = HandedPreCheck(answer), _BinarySemaphore()
    assert t.StartTask(sem, pc) is (answer != "na")
    assert pc.updates == [("eStart", True)]
    if answer == "go":
        assert sem.TakeWait(_Timeout.CreateTimeoutSec(WAIT))
    else:
        assert t.dtaskConditionID is S.eInitialized and not t.dHThrd.is_alive()
        assert sem.TakeWait(_Timeout.CreateTimeoutMS(10)) is (answer == "ignore")  # given when ignored
    for join_answer, joined in (("na", False), ("ignore", True)) if answer != "go" else (("go", True),):
        join_pc = HandedPreCheck(join_answer)
        assert t.JoinTask(None, join_pc) is joined
        assert join_pc.updates == [("eJoin", True)]
    assert t.dtaskConditionID is (S.eDone if answer == "go" else S.eInitialized)
    assert reports.codes() == []


class CallingPreCheck(HandedPreCheck):
    """A handed-in pre-check whose update waits for another thread's call on the same task."""

    def __init__(self, answer, task):
        super().__init__(answer)
        self.task, self.other_ended = task, threading.Event()

    def Update(self, taskOpID_=None, bReportErr_=True):
        super().Update(taskOpID_, bReportErr_)
        other = threading.Thread(target=lambda: (self.task.JoinTask(), self.other_ended.set()), daemon=True)
        other.start()
        assert self.other_ended.wait(WAIT), "the task's API mutex was held while its pre-check was asked"


@pytest.mark.parametrize("call", [
    lambda t, pc: t.StartTask(_BinarySemaphore(), pc),
    lambda t, pc: t.StopTask(tskOpPCheck_=pc),
    lambda t, pc: t.JoinTask(None, pc),
], ids=["start", "stop", "join"])
def test_a_handed_in_pre_check_is_asked_without_the_tasks_locks(call, tasks, reports):
    """A pre-check handed in may make public calls on the task it decides for: it is asked before
    the task's API mutex is taken, and its answer holds."""
    t = tasks()
    pc = CallingPreCheck("na", t)
    assert call(t, pc) is False
    assert pc.other_ended.is_set() and t.dtaskConditionID is S.eInitialized
    assert reports.codes() == []


@pytest.mark.parametrize("patch", [False, True], ids=["subclass", "patch"])
@pytest.mark.parametrize("member", ["_CheckSetTaskCondition", "_SetGetTaskCondition"])
def test_a_replaced_state_change_step_is_asked_by_name(member, patch, monkeypatch):
    """An engine task changes its state in C++; a subclass or a patch of the class that replaces
    the change or the record's update in it is asked by name for every change, by the task and by
    its runnable."""
    seen = []
    t = helpers.replacing_step(CoreTask, member, seen, monkeypatch, patch)(rbl_=Rbl())
    try:
        t._PcSetLcDelegate(OperableProxy())
        start(t)
        assert t.JoinTask() is True
        assert seen == [S.ePendingRun, S.eRunning, S.eProcessingStopped, S.eDone]
        assert t.dtaskConditionID is S.eDone
    finally:
        r = t._dxUnit
        t.CleanUp()
        r.CleanUp()


def test_a_replaced_state_change_runs_after_the_starts_locks():
    """A task whose class replaces its state change has it run once the start's locks are given
    back: a start asked from it is answered as a start of a pending task (its semaphore given), and
    the task runs once."""
    again = []

    class Sub(CoreTask):
        def _CheckSetTaskCondition(self, newState_, bSetOnly_=False):
            if newState_ == S.ePendingRun and not again:
                sem = _BinarySemaphore()
                again.append(self.StartTask(sem))
                again.append(sem.TakeWait(_Timeout.CreateTimeoutSec(WAIT)))
            return super()._CheckSetTaskCondition(newState_, bSetOnly_)

    t = Sub(rbl_=Rbl())
    try:
        t._PcSetLcDelegate(OperableProxy())
        start(t)
        assert t.JoinTask() is True
        assert again == [True, True] and t.dtaskConditionID is S.eDone
    finally:
        r = t._dxUnit
        t.CleanUp()
        r.CleanUp()


@pytest.mark.parametrize("cancel,final", [(False, S.eDone), (True, S.eCanceled)])
def test_stop_or_cancel_a_running_task(cancel, final, tasks):
    go = threading.Event()
    t = tasks(Rbl(go))
    assert t.StopTask(bCancel_=cancel) is True and t.dtaskConditionID is S.eInitialized  # ignorable
    start(t)
    assert t._dxUnit.running.wait(WAIT)
    assert t.StopTask(bCancel_=cancel) is True
    assert t.dtaskConditionID is (S.ePendingCancelRequest if cancel else S.ePendingStopRequest)
    go.set()
    assert t.JoinTask() is True and t.dtaskConditionID is final


def test_the_runnable_reads_its_exact_tasks_state_as_the_task_answers(tasks):
    # The runnable reads an exact framework task's state in C++ (a fake task by name, see
    # tests/fws): its answers follow the task's own queries through the task's life.
    go = threading.Event()
    t = tasks(Rbl(go))
    r = t._dxUnit
    seen = lambda: (r._isOperating, r.isRunning, r.isAborting)  # noqa: E731
    assert seen() == (not (t.isTerminated or t.isTerminating), t.isRunning, t.isAborting) == (True, False, False)
    start(t)
    assert r.running.wait(WAIT)
    assert seen() == (True, True, False) and t.isRunning
    assert t.StopTask() is True
    assert t.isStopping and r.isStopping and r._isOperating is not t.isTerminating
    go.set()
    assert t.JoinTask() is True and t.isTerminated
    assert seen() == (False, False, False)


def test_the_runnable_advances_its_exact_tasks_run_number_as_the_task_does(tasks):
    # The runnable advances an exact framework task's run number in C++ (a fake task is asked
    # by name, see tests/fws): the task's own count and its next answer follow.
    t = tasks()
    r = t._dxUnit
    assert t.xrNumber == -1
    for _ in range(3):
        r._IncEuRNumber()
    assert t.xrNumber == 2 and t._IncEuRNumber() == 3 and t._logPrefixCtr.endswith("[#3]")


class OwnOperatingRbl(Rbl):
    """A runnable subclass with an `_isOperating` of its own (asked by name)."""

    def __init__(self, go=None):
        super().__init__(go)
        self.operating = True

    _isOperating = property(lambda self: self.operating)


def any_sender_filter():
    """A valid dispatch filter of inter-task messages from and to anyone."""
    from redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve import _DispatchFilter
    from redovurava._qrte._duv.fwssys.fwmsg.msg import messagedecls as D

    P = D._EMessagePeer
    f = _DispatchFilter(D._EMessageType.eTIntraProcess, D._EMessageChannel.eChInterTask,
                        D._EMessageCluster.eCDontCare, D._EMessageLabel.eLDontCare, P.ePDontCare,
                        P.ePDontCare, False)
    assert f.isValid
    return f


@pytest.mark.parametrize("rbl_cls", [Rbl, OwnOperatingRbl])
def test_a_dispatch_registry_drops_the_runnable_once_its_task_ended(rbl_cls, tasks):
    # A registry walks its targets again only after a state change since a walk that found all
    # valid (an exact task's runnable), or at every drop (a runnable asked by name): in both ways
    # the ended task's registration goes at the next drop, the running one's stays.
    from redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog import _DispatchRegistry

    flt = any_sender_filter
    gos = [threading.Event(), threading.Event()]
    ts = [tasks(rbl_cls(go)) for go in gos]
    reg = _DispatchRegistry(True)
    for t in ts:
        assert reg._InsertDispatchFilter(flt(), t._dxUnit)
        start(t)
        assert t._dxUnit.running.wait(WAIT)
    for _ in range(2):
        reg._DropInvalidTargets()
        assert reg._regSize == 2
    gos[0].set()
    assert ts[0].JoinTask() is True and ts[0].isTerminated
    if rbl_cls is OwnOperatingRbl:
        ts[0]._dxUnit.operating = False  # what the subclass answers is its own
    reg._DropInvalidTargets()
    assert reg._regSize == 1
    if rbl_cls is OwnOperatingRbl:
        ts[1]._dxUnit.operating = False  # no state change at all: still dropped
        reg._DropInvalidTargets()
        assert reg._regSize == 0
    reg.CleanUp()


def test_a_dispatch_registry_asks_the_registrations_made_after_a_walk_that_found_all_valid(tasks):
    # The walk that follows one that found every target valid, with no state change between,
    # asks the registrations made since: one that no longer operates goes, the others stay.
    from redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog import _DispatchRegistry

    gos = [threading.Event(), threading.Event()]
    plain, own = tasks(Rbl(gos[0])), tasks(OwnOperatingRbl(gos[1]))
    reg = _DispatchRegistry(True)
    try:
        for t in (plain, own):
            start(t)
            assert t._dxUnit.running.wait(WAIT)
        assert reg._InsertDispatchFilter(any_sender_filter(), plain._dxUnit)
        reg._DropInvalidTargets()
        assert reg._InsertDispatchFilter(any_sender_filter(), own._dxUnit)
        own._dxUnit.operating = False
        reg._DropInvalidTargets()
        assert reg._regSize == 1
    finally:
        reg.CleanUp()
        for go, t in zip(gos, (plain, own)):
            go.set()
            assert t.JoinTask() is True


def test_stop_during_the_start_handshake_is_refused(tasks, reports):
    t = tasks()
    md = t._tdMtx
    # The test holds the task's data mutex across its start (the host thread's body waits for it
    # before it takes the semaphore), which the engine's own paths never do: the lock order's check
    # is suspended on this thread meanwhile.
    with sync_probe.lock_order_unchecked():
        md.Take()
        sem = _BinarySemaphore()
        try:
            assert t.StartTask(sem)
            assert t.StopTask() is False and reports.codes() == [helpers.code("VFE_00201")]
            assert t.dtaskConditionID is S.ePendingRun
        finally:
            md.Give()
    assert sem.TakeWait(_Timeout.CreateTimeoutSec(WAIT)) and t.JoinTask() is True


def test_start_stop_race_never_hangs(tasks, reports):
    for _ in range(200):
        t = tasks()
        sem = _BinarySemaphore()
        assert t.StartTask(sem)
        stopped = t.StopTask()
        assert sem.TakeWait(_Timeout.CreateTimeoutSec(WAIT))
        assert t.JoinTask(_Timeout.CreateTimeoutSec(WAIT)) is True and t.isTerminated
        assert stopped or reports.codes()[-1] == helpers.code("VFE_00201")
        t.CleanUp()


def test_join_returns_after_the_held_semaphores_are_given_back_then_clean_up_at_once(tasks, tm, guard):
    sem = _BinarySemaphore(take_=False)

    class Holder(Rbl):
        def _RunExecutable(self):
            tm.enter(self._dTask.dtaskUID)
            assert sem.TakeNowait()  # booked for the task, never given by it
            return X.eStopOrNOK

    for _ in range(200):
        t = tasks(Holder())
        start(t)
        assert t.JoinTask() is True and sem.TakeNowait()  # the body gave it back before the join returned
        sem.Give()
        assert t.JoinTask() is True  # ignorable now, the run is over
        t.CleanUp()
        assert not t.isValid and t._dxUnit is None


def test_join_timeouts(tasks, reports):
    go = threading.Event()
    t = tasks(Rbl(go))
    start(t)
    assert t._dxUnit.running.wait(WAIT)
    # A finite timeout under one millisecond bounds the join to one millisecond.
    assert t.JoinTask(_Timeout.CreateTimeoutUS(100)) is False
    assert reports.codes() == []  # a timed-out join is no error
    assert t.JoinTask("1 ms") is False and reports.codes() == [helpers.code("FE_00083")]
    # A task that ends within the last slice (timeout shorter than one slice) is joined.
    t.StopTask()
    go.set()
    assert t.JoinTask(_Timeout.CreateTimeoutMS(WAIT * 1000)) is True and reports.codes() == []


def test_join_ends_at_a_coordinated_shutdown(tasks, reports):
    class Dyn:
        _isDummyTLB, _isCsdsRunning = False, False

        def _UpdateDynTLB(self, **kw):
            pass

    for _ in range(100):
        go = threading.Event()
        t = tasks(Rbl(go))
        start(t)
        dyn = t._lcDynTLB = Dyn()
        waiting = threading.Event()
        res = []
        joiner = threading.Thread(target=lambda: (waiting.set(), res.append(t.JoinTask())))
        joiner.start()
        assert waiting.wait(WAIT)
        dyn._isCsdsRunning = True  # before or during the join's wait: false either way
        ipc_probe.signal_task_state()
        joiner.join(WAIT)
        assert res == [False] and reports.codes() == []
        assert t.JoinTask() is False  # no pre-check while the shutdown runs
        go.set()


@pytest.mark.parametrize("where", ["class", "instance"])
def test_host_thread_runs_a_replaced_run_by_name(where, tasks):
    """The host thread runs _AbsRunnable's own _Run in C++; one replaced on the class or the
    instance is called by name, with the start semaphore."""
    seen = []

    def run(self, semStart_=None):
        seen.append(semStart_ is not None)
        return rc._AbsRunnable._Run(self, semStart_)

    if where == "class":
        r = type("Replaced", (Rbl,), {"_Run": run})()
    else:
        r = Rbl()
        r._Run = run.__get__(r)
    t = tasks(r)
    start(t)
    assert t.JoinTask() is True and seen == [True] and t.dtaskConditionID is S.eDone


def test_exception_out_of_the_run_settles_the_task(tasks, monkeypatch):
    class Failing(Rbl):
        def _Run(self, semStart_=None):
            semStart_.Give()
            raise RuntimeError("run broke")

    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda a: seen.append(a.exc_type))
    t = tasks(Failing())
    start(t)
    assert t.JoinTask() is True and t.dtaskConditionID is S.eFailed and seen == [RuntimeError]


@pytest.mark.parametrize("failure", [False, RuntimeError])
def test_failed_thread_start(failure, tasks, reports, monkeypatch):
    def refuse(hthrd_, bNPRD_=True):
        if failure:
            raise failure("can't start new thread")
        return False

    monkeypatch.setattr(_TaskKit, "_StartHThread", staticmethod(refuse))
    t = tasks()
    sem = _BinarySemaphore()
    assert t.StartTask(sem) is False and not sem.TakeNowait()
    assert reports.codes() == [helpers.code("VFE_00215")] and t.dtaskConditionID is S.eFailed
    assert t.StopTask() is True and t.JoinTask() is True


def test_clean_up_while_the_body_runs(tasks, reports):
    go = threading.Event()
    r = Rbl(go)
    t = tasks(r)
    start(t)
    assert r.running.wait(WAIT)
    th = t.dHThrd
    t.CleanUp()
    assert not t.isValid and t.dtaskConditionID is None and t.JoinTask() is False
    go.set()
    th.join(WAIT)
    assert not th.is_alive() and helpers.code("VFE_00205") in reports.codes()


@pytest.mark.parametrize("run", [False, True])
def test_a_cleaned_up_task_is_freed(run):
    r = Rbl()
    t = new_task(r)
    if run:
        start(t)
        assert t.JoinTask() is True
    ref = weakref.ref(t)
    t.CleanUp()
    del t
    gc.collect()
    assert ref() is None and r._dTask is None
    r.CleanUp()


def test_enclosed_thread_runs_synchronously(reports):
    out = {}

    def body():
        t = new_task()
        prof = _CoreTaskProfile(rbl_=Rbl(),
                                enclHThrd_=threading.current_thread())
        t.CleanUp()
        e = CoreTask(fwtPrf_=prof)
        e._PcSetLcDelegate(OperableProxy())
        out["sem"] = e.StartTask(_BinarySemaphore())
        out["res"] = e.StartTask()
        out["task"] = e

    th = threading.Thread(target=body)
    th.start()
    th.join(WAIT)
    e = out["task"]
    assert out["sem"] is False and out["res"] is True and e.dtaskConditionID is S.eDone
    assert reports.codes() == [helpers.code("VFE_00196")] and e.isEnclosingPyThread
    assert e.JoinTask() is True  # the run is over
    e.CleanUp()


def test_join_of_an_enclosed_task_wakes_on_its_state():
    go = threading.Event()
    box, ready = {}, threading.Event()

    def body():
        prof = _CoreTaskProfile(rbl_=Rbl(go),
                                enclHThrd_=threading.current_thread())
        e = box["task"] = CoreTask(fwtPrf_=prof)
        e._PcSetLcDelegate(OperableProxy())
        ready.set()
        e.StartTask()

    th = threading.Thread(target=body)
    th.start()
    assert ready.wait(WAIT) and box["task"]._dxUnit.running.wait(WAIT)
    e = box["task"]
    assert e.JoinTask(_Timeout.CreateTimeoutMS(20)) is False
    go.set()
    assert e.JoinTask(_Timeout.CreateTimeoutSec(WAIT)) is True and e.dtaskConditionID is S.eDone
    th.join(WAIT)
    e.CleanUp()


def test_keyboard_interrupt_during_a_join_is_booked(tasks, reports):
    go = threading.Event()
    t = tasks(Rbl(go))
    start(t)
    armed, stop = threading.Event(), threading.Event()

    def interrupter():
        while not stop.is_set():
            if armed.wait(0.05):
                armed.clear()
                _thread.interrupt_main()

    th = threading.Thread(target=interrupter)
    th.start()
    try:
        for _ in range(100):
            armed.set()
            try:
                res = t.JoinTask(_Timeout.CreateTimeoutSec(WAIT))
                break
            except KeyboardInterrupt:
                continue  # it came before the join began waiting: again
    finally:
        stop.set()
        th.join(WAIT)
    assert res is False and reports.codes()[-1] == helpers.code("VUE_00018")
    assert t.dHThrd.is_alive()  # the interrupted join left the host's record of the thread intact


def test_self_check_answers_the_runnables(tasks):
    t = tasks()
    assert t._PcSelfCheck() is t._dxUnit._PcSelfCheck()
    start(t)
    assert t.JoinTask()
    assert t._PcSelfCheck() is t._dxUnit._PcSelfCheck()


def test_accessors_after_clean_up():
    t = new_task()
    r = t._dxUnit
    t.CleanUp()
    assert (t._tdMtx, t._dxUnit, t._hpKA, t._xcard, t._daprofile, t.sendOperator, t._xrNumber) == (None,) * 7
    assert t._isAutoStartEnclHThrdEnabled is False and t._IncEuRNumber() == -1
    assert t._CreateCeaseTLB() is None and t._GetLcCompID() is _ELcCompID.eMiscComp
    t.CleanUp()
    r.CleanUp()


def test_a_used_up_id_range_is_refused():
    out = helpers.run_snippet("""
        from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskRightFlag, _TaskKit
        from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsFwProfile

        class _AbsRunnable(_AbsRunnable):
            def _RunExecutable(self):
                return False

        attrs = {_AbsFwProfile._ATTR_KEY_TASK_RIGHTS: _ETaskRightFlag._CoreTaskRightDefaultMask()}
        first = _CoreTask._CreateTask(rbl_=_AbsRunnable(), tpAttrs_=dict(attrs))
        while _TaskKit.GetNextTaskID(False)[0] != _TaskKit.GetInvalidTaskID():
            pass
        print(first.dtaskUID, _CoreTask._CreateTask(rbl_=_AbsRunnable(), tpAttrs_=dict(attrs)))
    """)
    assert out.split()[-2:] == ["1002", "None"]


def test_core_main_task_and_generated_names():
    r = Rbl()
    t = CoreTask(rbl_=r, bCoreMain_=True)
    plain = new_task()
    assert t.isCoreMain and not plain.isCoreMain
    prefix = t.dtaskName[:-len(str(t.dtaskUID))]
    assert prefix and prefix == plain.dtaskName[:-len(str(plain.dtaskUID))]  # both framework tasks
    before = t._logPrefixCtr
    t._IncEuRNumber()
    after = t._logPrefixCtr
    name_part = t._CoreTask__logPrefix
    assert before != after and before.startswith(name_part) and after.startswith(name_part)
    for x in (t, plain):
        x.CleanUp()
    r.CleanUp()


def test_lifecycle_delegate_reaches_the_runnable():
    t = new_task(pxy=False)
    t._PropagateLcDelegate(OperableProxy())  # the task has no delegate: nothing is passed on
    assert t._dxUnit._PcGetLcDelegate() is None
    p = OperableProxy()
    t._PcSetLcDelegate(p)
    assert t._PcGetLcDelegate() is p and t._dxUnit._PcGetLcDelegate() is p
    t._PcSetLcDelegate(None)  # nothing and no force: the binding stays
    assert t._PcGetLcDelegate() is p
    t.CleanUp()


class Driving:
    """The task's badge, answering that the task drives an application task."""

    isDrivingXTask = True

    def __init__(self, badge):
        self._b = badge

    def __getattr__(self, name):
        return getattr(self._b, name)


def test_the_calling_tasks_bookmark_shows_start_stop_and_join(tasks):
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _EFwApiBookmarkID as BM

    go, seen = threading.Event(), []
    cur = tasks()
    t = tasks(Rbl(go))
    t._tskBadge = Driving(t._tskBadge)
    start(t)
    assert cur.fwApiBookmarkID is BM.eNA and t._dxUnit.running.wait(WAIT)
    assert t.StopTask(curTask_=cur) and cur.fwApiBookmarkID is BM.eNA
    joining = threading.Event()

    def watch():
        joining.wait(WAIT)
        while cur.fwApiBookmarkID is BM.eNA:  # the run cannot end before `go`: the join must come
            pass
        seen.append(cur.fwApiBookmarkID)
        go.set()

    th = threading.Thread(target=watch)
    th.start()
    joining.set()
    assert t.JoinTask(curTask_=cur) is True
    th.join(WAIT)
    assert seen == [BM.eXTaskApiBeginActionJoin] and cur.fwApiBookmarkID is BM.eNA


def test_a_profile_subclass_is_asked_by_name():
    """An exact profile's setters and queries run in C++; a subclass's replacements (a handler
    of its table, a query) are called by name, in the profile's construction and in the task's."""
    base = _AbsFwProfile._AbsFwProfile__GetProfileHandlersList("_CoreTaskProfile")
    called = []

    def set_runnable(prof, rbl_, *rest):
        called.append(rbl_)
        return _CoreTaskProfile.SetRunnable(prof, rbl_, *rest)

    H = _AbsFwProfile._ProfileAttributeHandler
    key = _CoreTaskProfile._ATTR_KEY_RUNNABLE
    table = [H(h.attrName, set_runnable, h.optAttrsNames) if h.attrName == key else h for h in base]

    class Prf(_CoreTaskProfile):
        isInternalQueueEnabled = property(lambda self: True)

        def Freeze(self, tskID_=0, tskName_=None):
            called.append(("freeze", tskID_, tskName_))
            return _CoreTaskProfile.Freeze(self, tskID_, tskName_)

        def _GetProfileHandlersList(self):
            return table

    for cls, by_name in ((_CoreTaskProfile, False), (Prf, True)):
        called.clear()
        r = Rbl()
        p = cls(rbl_=r)
        assert p.isValid and called == ([r] if by_name else [])
        t = CoreTask._CreateTask(fwtPrf_=p)
        assert t._daprofile is p and t.taskEmblem.isSupportingInternalQueue is by_name and p.isFrozen
        assert called[1:] == ([("freeze", t.dtaskUID, t.dtaskName)] if by_name else [])
        t.CleanUp()
        r.CleanUp()
        p.CleanUp()


def test_a_task_subclass_sets_up_its_error_handler_by_name():
    """The exact task sets up its error handler in C++; a subclass's replacement is called by name."""
    seen = []

    class Sub(CoreTask):
        def _SetUpPcEH(self, ma_):
            seen.append(ma_)
            return super()._SetUpPcEH(ma_)

    for cls in (CoreTask, Sub):
        seen.clear()
        r = Rbl()
        t = cls(rbl_=r)
        assert t.isValid and t._isForeignErrorListener is False and r._dTask is t
        assert seen == ([t._tdMtx] if cls is Sub else [])
        t.CleanUp()
        r.CleanUp()


def test_a_runnable_subclass_sets_up_its_error_handler_by_name(reports):
    """A runnable that keeps the error handler's own set-up and listener query has them run in
    C++ when its task binds; a subclass's replacements are called by name (a listener answer of
    None refuses the task)."""
    seen = []

    class SetUp(Rbl):
        def _SetUpPcEH(self, ma_):
            seen.append(ma_)
            return super()._SetUpPcEH(ma_)

    class NoListener(Rbl):
        _isForeignErrorListener = property(lambda self: seen.append("asked"))

    for cls, calls in ((Rbl, []), (SetUp, [1]), (NoListener, ["asked"])):
        seen.clear()
        reports.take()
        r = cls()
        t = CoreTask._CreateTask(rbl_=r)
        if cls is NoListener:
            assert t is None and r._dTask is None and helpers.code("VFE_00105") in reports.codes()
        else:
            assert r._dTask is t and r._isForeignErrorListener is False and reports.codes() == []
            t.CleanUp()
        assert [1 if x is r._GetDataMutex() else x for x in seen] == calls
        r.CleanUp()


def test_binding_calls_a_runnable_subclass_by_name():
    """The task and its profile bind a runnable that keeps _AbsRunnable's own binding in C++; a
    subclass's _RblSetTaskProfile and _RblSetTask are called by name (bind, then unbind at the
    task's clean-up)."""
    calls = []

    class Sub(Rbl):
        def _RblSetTaskProfile(self, fwtPrf_):
            calls.append(("profile", fwtPrf_))
            return super()._RblSetTaskProfile(fwtPrf_)

        def _RblSetTask(self, coretask_):
            calls.append(("task", coretask_))
            return super()._RblSetTask(coretask_)

    for cls in (Rbl, Sub):
        calls.clear()
        r = cls()
        t = CoreTask._CreateTask(rbl_=r)
        assert r._dTask is t and r._AbsRunnable__tp is t._daprofile
        t.CleanUp()
        assert r._dTask is None
        assert calls == ([] if cls is Rbl else [("profile", calls[0][1]), ("task", t), ("task", None)])
        r.CleanUp()


def test_the_error_handler_set_up_reads_an_exact_task_in_cpp_others_by_name(reports):
    """Binding a task sets up the runnable's error handler, which reads the task's emblem and
    error record: from an exact task in C++ where the runnable's class keeps its own
    properties; a runnable subclass's replacement and a task subclass's members are asked by
    name (a missing error record refuses the set-up with its report)."""
    seen = []

    class Asked(Rbl):
        taskEmblem = property(lambda self: seen.append("rbl emblem") or rc._AbsRunnable.taskEmblem.__get__(self))
        taskError = property(lambda self: seen.append("rbl error"))

    class Task(CoreTask):
        taskError = property(lambda self: seen.append("task error") or CoreTask.taskError.__get__(self))

    for rcls, tcls, asked, codes in ((Rbl, CoreTask, [], []),
                                     (Asked, CoreTask, ["rbl emblem", "rbl error"], ["VFE_00500", "VFE_00105"]),
                                     (Rbl, Task, ["task error"], [])):
        seen.clear()
        reports.take()
        r = rcls()
        t = tcls(rbl_=r)
        assert all(a in seen for a in asked) and (asked or seen == [])
        assert reports.codes() == [helpers.code(c) for c in codes] and t.isValid is (not codes)
        t.CleanUp()
        r.CleanUp()
