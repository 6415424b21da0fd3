"""The framework thread: construction of every kind, the thread body and the start
handshake, stop, join and their races with real threads, the lifecycle hooks, the error
callbacks, sending and clean-up. The lifecycle proxy and the XTask connection are Python
stand-ins."""
import inspect
import threading
from types import SimpleNamespace as NS

import pytest

import apimsgkit
import helpers
from lcproxykit import OperableProxy
from helpers import code
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IUTAgent, _IUTaskConn
from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable
from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore, _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import corethread
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethreadprf import _CoreThreadProfile
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import (_EFwApiBookmarkID, _ETaskRightFlag,  # noqa: F401 (the import loads its module)
                                                                 _ETaskSelfCheckResultID, _ETaskType, _ETaskXPhaseID,
                                                                 _EUTaskApiFuncTag)
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID, _ELcOperationModeID, _ILcDelegate  # noqa: F401 (the import loads its module)
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb import _ELcCeaseTLBState as CS
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd, _EExecutionCmdID
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsFwProfile
from redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler import _EPcFaultHandlerCBID
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl

T = corethread._CoreThread
S = _TaskCondition._EState
X = _EExecutionCmdID
M = _ELcOperationModeID
RIGHTS = _CoreThreadProfile._ATTR_KEY_TASK_RIGHTS
WAIT = 10  # seconds: every wait of these tests is bounded


class Proxy(OperableProxy):
    """The operable proxy, with its mode, its shutdown answer and its failures set by the test."""

    def __init__(self):
        super().__init__()
        self.failures, self.mode, self.shutdown = [], M.eLcNormal, False

    def _PxyIsLcDelegateModeShutdown(self):
        return self.shutdown

    def _PxyGetLcDelegateOperationMode(self):
        return self.mode

    def _PxyIsMainXTaskStarted(self):
        return any(s for _, s in self.states)

    def _PxyIsMainXTaskStopped(self):
        return any(not s for _, s in self.states)

    def _PxyIsMainXTaskFailed(self):
        return False

    def _PxyHasLcAnyFailureState(self):
        return bool(self.failures)

    def _PxyHasLcCompAnyFailureState(self, *a):
        return bool(self.failures)

    def _PxyGetLcCompFrcView(self, *a):
        return None

    def _PxyNotifyLcFailure(self, *a, **k):
        self.failures.append(a)

    def _PxySetLcOperationalState(self, cid, started, task):
        self.states.append((cid, started))


def target(fn=lambda *a, **k: None):
    return _CoreCallable.CreateInstance(fn)


def proxied(t):
    t._PcSetLcDelegate(Proxy())
    return t


@pytest.fixture
def made():
    """Threads made by a test are cleaned up after it (a running one first ends)."""
    out = []

    def make(**kw):
        t = T(**kw) if "bCoreMain_" in kw else T._CreateThread(**kw)
        t = t if t is not None and t.taskEmblem is not None else None
        if t is not None:
            out.append(t)
        return t

    yield make
    for ev in RELEASE:
        ev.set()
    RELEASE.clear()
    for t in out:
        h = t.dHThrd
        if h is not None and h is not threading.current_thread() and h.ident is not None:
            h.join(WAIT)
        t.CleanUp()


# --- XTask connection stand-ins ---------------------------------------------------------


class XTaskInst:
    def __init__(self, log, run=lambda: X.eStopOrNOK, setup=True, teardown=True):  # noqa
        self.log = log
        self._run = run
        if setup:
            self.SetUpXTask = lambda *a, **k: log.append("setup") or X.eContinueOrOK
        if teardown:
            self.TearDownXTask = lambda: log.append("teardown") or X.eContinueOrOK

    def RunXTask(self, *a, **k):
        self.log.append("run")
        return self._run()


class Agent(_IUTAgent):
    def __init__(self, inst, main=False, rc=False, sync=False):
        super().__init__()
        self.inst = inst
        self.cfg = NS(isSetupPhaseEnabled=True, isTeardownPhaseEnabled=True, isMainTask=main, isRcTask=rc,
                      _bookedTaskID=500001, isSyncTask=sync, isExternalQueueEnabled=False,
                      isInternalQueueEnabled=False)

    taskConfig = property(lambda self: self.cfg)
    _xtInst = property(lambda self: self.inst)
    isAttachedToFW = property(lambda self: True)
    _xUnit = property(lambda self: "xunit")


class Conn(_IUTaskConn):
    def __init__(self, agent, card=True):
        super().__init__()
        self.agent, self.card, self.events = agent, (_TaskXSheet() if card else None), []

    _utAgent = property(lambda self: self.agent)
    _xCard = property(lambda self: self.card)
    _taskConfig = property(lambda self: self.agent.cfg)

    def _UpdateUTD(self, atask_):
        self.events.append("update")
        return True

    def _PcSetLcDelegate(self, d, *a):
        self.events.append("delegate")

    def _DisconnectUTask(self):
        self.events.append("disconnect")

    def CleanUp(self):
        self.events.append("cleanup")


def xtask_profile(conn, **kw):
    return dict(utaskConn_=conn, tpAttrs_={RIGHTS: _ETaskRightFlag.eAppTask | _ETaskRightFlag.eXTaskTask}, **kw)


# --- construction ---------------------------------------------------------------------------


RELEASE = []


def other_thread():
    """A running thread that ends when the returned event is set (or the test ends)."""
    ev = threading.Event()
    RELEASE.append(ev)
    th = threading.Thread(target=ev.wait, args=(WAIT,), daemon=True)
    th.start()
    return th, ev


CORE = {RIGHTS: _ETaskRightFlag.eCoreTask}
KINDS = {
    # kind: (arguments, id range, badge predicate of the type, name prefix, card, condition)
    "target": (lambda: dict(thrdTgtCIF_=target()), (501001, 600000), "isCCoreThread", "FwThread_", True,
               S.eInitialized),
    "target-not-main": (lambda: dict(thrdTgtCIF_=target(), bCoreMain_=True), (501001, 600000), "isCCoreThread",
                        "FwThread_", True, S.eInitialized),
    "framework-main": (lambda: dict(enclHThrd_=other_thread()[0], bASEnclHThrd_=False, tpAttrs_=CORE,
                                    bCoreMain_=True), (1002, 101000), "isCoreMainThread", "FwThread_", True,
                       S.eInitialized),
    "enclosed": (lambda: dict(enclHThrd_=other_thread()[0], bASEnclHThrd_=False), (501001, 600000), "isCoreThread",
                 "FwThread_", True, S.eInitialized),
    "enclosed-core": (lambda: dict(enclHThrd_=other_thread()[0], bASEnclHThrd_=False, tpAttrs_=CORE),
                      (1002, 101000), "isCoreThread", "FwThread_", True, S.eInitialized),
    "startup": (lambda: dict(enclHThrd_=threading.main_thread(), bASEnclHThrd_=False), (1001, 1001), "isCoreThread",
                "FwThread_", True, S.eInitialized),
    "auto-enclosed": (lambda: dict(enclHThrd_=other_thread()[0], bAEnclHThrd_=True, bASEnclHThrd_=False),
                      (101001, 500000), "isCoreThread", "FwThread_", False, S.eRunning),
    "xtask": (lambda: xtask_profile(Conn(Agent(XTaskInst([])))), (500001, 500001), "isXTaskThread", "XTask_", True,
              S.eInitialized),
    "main-xtask": (lambda: xtask_profile(Conn(Agent(XTaskInst([]), main=True))), (500001, 500001),
                   "isMainXTaskThread", "XTask_", True, S.eInitialized),
    "rc-xtask": (lambda: xtask_profile(Conn(Agent(XTaskInst([]), rc=True))), (500001, 500001), "isRcTask",
                 "RCTask_", True, S.eInitialized),
}


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="needs the main thread")
@pytest.mark.parametrize("kind", KINDS)
def test_kinds_of_framework_thread(kind, made, reports):
    args, (lo, hi), type_pred, prefix, has_card, cond = KINDS[kind]
    t = made(**args())
    assert t is not None and t.isValid, reports.take()
    e = t.taskEmblem
    assert lo <= e.dtaskUID <= hi and getattr(e, type_pred)
    assert t.dtaskName == prefix + str(e.dtaskUID)
    assert t.daprofile.isFrozen and t._CoreThread__dthreadProfile is t.daprofile
    assert (t.xCard is not None) == has_card
    assert t.dtaskConditionID == cond
    assert (t._dxUnit == "xunit") == kind.endswith("xtask") and t._hpKA is False
    if kind == "auto-enclosed":
        assert t.taskXPhase == _ETaskXPhaseID.eDummyRunningAutoEnclThread and t.isAutoEnclosed
        assert t._GetLcCompID() == _ELcCompID.eUThrd
    assert [r for r in reports.take() if r.code] == []


def test_xtask_parts_and_the_connection(made):
    conn = Conn(Agent(XTaskInst([], setup=False)))
    t = made(**xtask_profile(conn))
    table = t._CoreThread__xtors
    assert conn.events == ["update"] and t.xCard is not conn.card and t.xCard.isValid
    proxied(t)
    assert conn.events == ["update", "delegate"]
    assert table._GetApiExecutor(_EUTaskApiFuncTag.eXFTSetUpXTask) is None
    assert table._GetApiExecutor(_EUTaskApiFuncTag.eXFTTearDownXTask) is not None
    t.CleanUp()
    assert conn.events[2:] == ["disconnect", "cleanup"] and not t.isValid
    assert table._GetApiExecutor(_EUTaskApiFuncTag.eXFTRunXTask) is None


@pytest.mark.parametrize("args, err", [
    (lambda: dict(tpAttrs_={RIGHTS: 0xFFFF}), "VFE_00230"),
    (lambda: dict(enclHThrd_=threading.Thread(target=lambda: None)), "VFE_00231"),
    (lambda: dict(enclHThrd_=other_thread()[0], bASEnclHThrd_=True), "VFE_00212"),
    (lambda: xtask_profile(Conn(Agent(XTaskInst([])), card=False)), "VFE_00211"),
])
def test_refused_constructions(args, err, made, reports):
    assert made(**args()) is None
    assert code(err) in reports.codes()


def test_a_used_up_id_range_is_refused():
    out = helpers.run_snippet("""
        import threading
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskRightFlag, _TaskKit
        from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsFwProfile

        ev = threading.Event()
        th = threading.Thread(target=ev.wait)
        th.start()
        attrs = {_AbsFwProfile._ATTR_KEY_TASK_RIGHTS: _ETaskRightFlag._CoreTaskRightDefaultMask()}
        make = lambda: _CoreThread._CreateThread(enclHThrd_=th, bASEnclHThrd_=False, tpAttrs_=dict(attrs))
        first = make()
        while _TaskKit.GetNextTaskID(False)[0] != _TaskKit.GetInvalidTaskID():
            pass
        print(first.dtaskUID, make())
        ev.set()
    """)
    assert out.split()[-2:] == ["1002", "None"]


def test_a_refused_card_releases_what_was_built(reports):
    t = T(thrdTgtCIF_=target(), txCard_="no card")
    assert not t.isValid and t.taskEmblem is None and t._daprofile is None
    assert reports.codes() == [code("VFE_00210")]


def test_given_profile_stays_the_callers(reports):
    p = _CoreThreadProfile(thrdTgtCIF_=target())
    t = T._CreateThread(fwthrdPrf_=p, thrdTgtCIF_=p.threadTarget)
    assert t is not None and t.daprofile is p
    t.CleanUp()
    assert p.isValid and p.threadTarget is not None


# --- start, thread body, stop, join ---------------------------------------------------------


def started(t):
    sem = _BinarySemaphore()  # made taken: the new thread gives it
    assert t.StartTask(semStart_=sem) is True
    assert sem.TakeWait(_Timeout.CreateTimeoutSec(WAIT))
    return sem


def test_thread_target_runs_with_its_arguments_and_ends_done(made):
    got, ev = [], threading.Event()
    t = proxied(made(thrdTgtCIF_=target(lambda *a, **k: got.append((a, k)) or ev.wait(WAIT) or 42),
                     args_=[1, 2], kwargs_={"k": 3}))
    started(t)
    assert t.isRunning and t.taskXPhase == _ETaskXPhaseID.eRunningNonDrivingXTaskASyncThread
    assert t.taskEmblem.threadNID == t.dHThrd.native_id
    ev.set()
    assert t.JoinTask(timeout_=_Timeout.CreateTimeoutSec(WAIT)) is True
    assert not t.dHThrd.is_alive() and t.dtaskConditionID == S.eDone
    assert got == [((1, 2), {"k": 3})]


def test_a_raising_target_ends_failed_and_reaches_the_thread_hook(made, monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda a: seen.append(a.exc_type))
    t = proxied(made(thrdTgtCIF_=target(lambda: 1 / 0)))
    started(t)
    t.dHThrd.join(WAIT)
    assert t.dtaskConditionID == S.eFailed and seen == [ZeroDivisionError]


@pytest.mark.parametrize("patch", [False, True], ids=["subclass", "patch"])
@pytest.mark.parametrize("member", ["_CheckSetTaskCondition", "_SetGetTaskCondition"])
def test_a_replaced_state_change_step_is_asked_by_name(member, patch, made, monkeypatch):
    """A thread changes its state in C++; a subclass or a patch of the class that replaces the
    change or the record's update in it is asked by name for each change, with the same sequence."""
    seen = []
    exact = proxied(made(thrdTgtCIF_=target()))
    started(exact)
    assert exact.JoinTask(timeout_=_Timeout.CreateTimeoutSec(WAIT)) is True
    assert exact.dtaskConditionID == S.eDone
    t = proxied(helpers.replacing_step(T, member, seen, monkeypatch, patch)(thrdTgtCIF_=target()))
    started(t)
    assert t.JoinTask(timeout_=_Timeout.CreateTimeoutSec(WAIT)) is True
    try:
        assert t.dtaskConditionID == S.eDone
        assert seen == [S.ePendingRun, S.eRunning, S.eDone]
    finally:
        t.CleanUp()


def test_a_replaced_state_change_runs_after_the_starts_locks(made):
    """A thread whose class replaces its state change has it run once the start's locks are given
    back: a start asked from it is answered as a start of a pending thread (its semaphore given),
    and the thread runs once."""
    again = []

    class Sub(T):
        def _CheckSetTaskCondition(self, newState_, bSetOnly_=False):
            if newState_ == S.ePendingRun and not again:
                sem = _BinarySemaphore()
                again.append(self.StartTask(semStart_=sem))
                again.append(sem.TakeWait(_Timeout.CreateTimeoutSec(WAIT)))
            return super()._CheckSetTaskCondition(newState_, bSetOnly_)

    runs = []
    t = proxied(Sub(thrdTgtCIF_=target(lambda: runs.append(1))))
    try:
        started(t)
        assert t.JoinTask(timeout_=_Timeout.CreateTimeoutSec(WAIT)) is True
        assert again == [True, True] and runs == [1] and t.dtaskConditionID == S.eDone
    finally:
        t.CleanUp()


class HandedPreCheck:
    """A pre-check handed in by the caller: updated and asked by name, with a fixed answer."""

    def __init__(self, answer):
        self.answer, self.updates = answer, []

    def Update(self, taskOpID_=None, bReportErr_=True):
        self.updates.append(taskOpID_.name)

    isNotApplicable = property(lambda s: s.answer == "na")
    isIgnorable = property(lambda s: s.answer == "ignore")


@pytest.mark.parametrize("answer", ["na", "ignore", "go"])
def test_a_handed_in_pre_check_decides_start_and_join(answer, made, reports):
    """Without a pre-check the thread decides as a new one would; one handed in is updated for
    the operation and its answer holds."""
    t = proxied(made(thrdTgtCIF_=target()))
    pc, sem = HandedPreCheck(answer), _BinarySemaphore()
    assert t.StartTask(semStart_=sem, tskOpPCheck_=pc) is (answer != "na")
    assert pc.updates == ["eStart"]
    assert sem.TakeWait(_Timeout.CreateTimeoutSec(WAIT) if answer != "na" else _Timeout.CreateTimeoutMS(10)) is \
        (answer != "na")
    if answer != "go":
        assert t.dtaskConditionID == S.eInitialized and not t.dHThrd.is_alive()
    for join_answer, joined in (("na", False), ("ignore", True)) if answer != "go" else (("go", True),):
        join_pc = HandedPreCheck(join_answer)
        assert t.JoinTask(timeout_=_Timeout.CreateTimeoutSec(WAIT), tskOpPCheck_=join_pc) is joined
        assert join_pc.updates == ["eJoin"]
    assert t.dtaskConditionID == (S.eDone if answer == "go" else S.eInitialized)
    assert reports.codes() == []


@pytest.mark.parametrize("sem, err", [(None, "VFE_00214"), (_Mutex, "VFE_00214")])
def test_start_refuses_a_missing_or_wrong_semaphore(sem, err, made, reports):
    t = proxied(made(thrdTgtCIF_=target()))
    assert t.StartTask(semStart_=sem() if sem else None) is False
    assert reports.codes() == [code(err)] and t.dtaskConditionID == S.eInitialized


def test_start_without_a_lifecycle_proxy_is_refused_silently(made, reports):
    t = made(thrdTgtCIF_=target())
    assert t.StartTask(semStart_=_BinarySemaphore()) is False and reports.codes() == []


def test_a_failed_host_thread_start_settles_the_start(made, reports):
    t = proxied(made(thrdTgtCIF_=target()))
    t.dHThrd.start = lambda: (_ for _ in ()).throw(RuntimeError("can't start new thread"))
    sem = _BinarySemaphore()
    assert t.StartTask(semStart_=sem) is False
    assert t._CoreThread__startStopSem is None and t.dtaskConditionID == S.eFailed
    assert reports.codes() != []


def unstarted_host(t):
    """Lets the start go through without running the body: the test runs it itself."""
    t.dHThrd.start = lambda: None
    sem = _BinarySemaphore()
    assert t.StartTask(semStart_=sem) is True and t._CoreThread__startStopSem is sem
    host = t.dHThrd
    return sem, lambda: host._target(*host._args)


def test_body_refused_after_a_clean_up_still_frees_its_starter(made, reports):
    t = proxied(made(thrdTgtCIF_=target()))
    sem, body = unstarted_host(t)
    t.CleanUp()
    body()
    assert sem.TakeWait(_Timeout.CreateTimeoutSec(WAIT)) and reports.codes() == [code("VFE_00222")]


def test_body_without_a_start_semaphore_is_refused(made, reports):
    t = proxied(made(thrdTgtCIF_=target()))
    sem, body = unstarted_host(t)
    body()
    assert sem.TakeWait(_Timeout.CreateTimeoutSec(WAIT)) and t.dtaskConditionID == S.eDone
    body()
    assert reports.codes() == [code("VFE_00224")] and t.dtaskConditionID == S.eDone


def test_stop_and_cancel_record_a_request(made):
    ev = threading.Event()
    t = proxied(made(thrdTgtCIF_=target(lambda: ev.wait(WAIT))))
    assert t.StopTask() is True and t.dtaskConditionID == S.eInitialized  # not started: ignorable
    started(t)
    assert t.StopTask(bCancel_=True) is True
    assert t.dtaskConditionID == S.ePendingCancelRequest and t.isCanceling
    ev.set()
    assert t.JoinTask() is True and t.dtaskConditionID == S.eCanceled


RACE_KINDS = {
    "target": lambda: dict(thrdTgtCIF_=target()),
    "xtask": lambda: xtask_profile(Conn(Agent(XTaskInst([])))),
}


@pytest.mark.parametrize("kind", RACE_KINDS)
def test_race_start_handshake_stop_and_join_against_thread_end(kind, reports):
    """Start, a stop from another thread during the start, and a join racing the end of
    work that ends at once: never a hang; a join that answers true finds the body ended."""
    for _ in range(150):
        t = proxied(T._CreateThread(**RACE_KINDS[kind]()))
        sem = _BinarySemaphore()
        stopper = threading.Thread(target=t.StopTask)
        assert t.StartTask(semStart_=sem) is True
        stopper.start()
        assert sem.TakeWait(_Timeout.CreateTimeoutSec(WAIT))
        stopper.join(WAIT)
        assert t.JoinTask(timeout_=_Timeout.CreateTimeoutSec(WAIT)) is True
        assert not t.dHThrd.is_alive() and t.isTerminated
        t.CleanUp()
    # a stop that met the pending handshake is refused with its report; nothing else is reported
    assert set(reports.codes()) <= {code("VFE_00218")}


def test_untimed_join_under_a_monitor_pause_past_the_native_range(made):
    """The join waits in slices of the monitor's pause: one past the host's longest wait is no limit."""
    ev = threading.Event()
    t = proxied(made(thrdTgtCIF_=target(lambda: ev.wait(WAIT))))
    started(t)
    assert _TaskXSheet._ClsDepInjection(_EDepInjCmd.eInject, 2**70) is True
    try:
        threading.Timer(0.05, ev.set).start()
        assert t.JoinTask() is True and t.dtaskConditionID == S.eDone
    finally:
        _TaskXSheet._ClsDepInjection(_EDepInjCmd.eDeInject)


@pytest.mark.parametrize("timeout", [lambda: _Timeout.CreateTimeoutMS(20), lambda: _Timeout.CreateTimeoutUS(100)])
def test_join_with_a_timeout_answers_false_without_a_report(timeout, made, reports):
    """A finite timeout ends the join, also one under a millisecond (it counts as one); a
    timed-out join is no error."""
    ev = threading.Event()
    t = proxied(made(thrdTgtCIF_=target(lambda: ev.wait(WAIT))))
    started(t)
    reports.take()
    assert t.JoinTask(timeout_=timeout()) is False
    assert reports.codes() == []
    ev.set()
    assert t.JoinTask() is True


def test_join_refuses_a_timeout_of_another_type(made, reports):
    t = proxied(made(thrdTgtCIF_=target()))
    assert t.JoinTask(timeout_=0.5) is False and reports.codes() == [code("FE_00083")]


def test_join_of_an_enclosed_thread_is_polled_until_its_timeout(made, reports):
    th, _ = other_thread()
    t = proxied(made(enclHThrd_=th, bASEnclHThrd_=False))
    assert t.StartTask(semStart_=_BinarySemaphore()) is False  # an enclosing thread takes no semaphore
    assert reports.codes() == [code("VFE_00213")]
    assert t.JoinTask(timeout_=_Timeout.CreateTimeoutMS(30)) is True  # not started: ignorable


def test_inline_start_of_the_enclosing_thread(made):
    """A plain enclosed thread started inline by its own thread is running at once."""
    out = {}

    def body():
        t = proxied(T._CreateThread(enclHThrd_=threading.current_thread(), bASEnclHThrd_=False))
        out["start"] = t.StartTask()
        out["cond"], out["phase"] = t.dtaskConditionID, t.taskXPhase
        out["t"] = t

    th = threading.Thread(target=body)
    th.start()
    th.join(WAIT)
    assert out["start"] is True and out["cond"] == S.eRunning
    assert out["phase"] == _ETaskXPhaseID.eRunningNonDrivingXTaskSyncThread
    out["t"].CleanUp()


# --- XTask on its own thread and inline --------------------------------------------------------


def test_xtask_runs_setup_run_teardown_on_its_host_thread(made):
    log = []
    t = proxied(made(**xtask_profile(Conn(Agent(XTaskInst(log))))))
    started(t)
    assert t.JoinTask(timeout_=_Timeout.CreateTimeoutSec(WAIT)) is True
    assert log == ["setup", "run", "teardown"] and t.dtaskConditionID == S.eDone


class CountedTable(T):
    """A framework thread whose class replaces its executor table's member (and counts the reads)."""

    reads = 0

    @property
    def _CoreThread__xtors(self):
        type(self).reads += 1
        return T._CoreThread__xtors.__get__(self)


# Members that read the same before and after the executor table is made
TABLE_MEMBERS = ["taskEmblem", "daprofile", "xCard", "dtaskName", "dtaskConditionID", "isValid", "_CoreThread__ag",
                 "_dxUnit", "_hpKA", "_CoreThread__utr", "_utConn"]


@pytest.mark.parametrize("cls", [T, CountedTable])
@pytest.mark.parametrize("read_first", [False, True])
def test_the_executor_table_is_made_at_its_first_read(cls, read_first):
    log = []
    conn = Conn(Agent(XTaskInst(log, setup=False)))
    t = cls(**xtask_profile(conn))
    assert type(t) is cls and t.isValid
    try:
        before = {m: getattr(t, m) for m in TABLE_MEMBERS}
        CountedTable.reads = 0
        if read_first:
            table = t._CoreThread__xtors
            assert table is t._CoreThread__xtors
            assert table._GetApiExecutor(_EUTaskApiFuncTag.eXFTSetUpXTask) is None
            assert table._GetApiExecutor(_EUTaskApiFuncTag.eXFTRunXTask) is not None
        assert {m: getattr(t, m) for m in TABLE_MEMBERS} == before
        started(proxied(t))
        assert t.JoinTask(timeout_=_Timeout.CreateTimeoutSec(WAIT)) is True
        assert log == ["run", "teardown"] and t.dtaskConditionID == S.eDone
        # the run reads the replaced member by its name
        assert (CountedTable.reads > (2 if read_first else 0)) == (cls is CountedTable)
        table = t._CoreThread__xtors
        assert table is t._CoreThread__xtors and table._GetApiExecutor(_EUTaskApiFuncTag.eXFTRunXTask) is not None
    finally:
        t.CleanUp()
    assert t._CoreThread__xtors is None and conn.events[-2:] == ["disconnect", "cleanup"]


class ShutdownBlock:
    """A dynamic load block stand-in, its coordinated shutdown running; `on_wait` runs at the
    joining thread's second look at it (the first one is the join's test before its pre-check)."""

    _isCsdsEnabled = False

    def __init__(self, dummy=False, joiner=None, on_wait=None):
        self._isDummyTLB, self.joiner, self.on_wait, self.looks = dummy, joiner, on_wait, 0

    @property
    def _isCsdsRunning(self):
        if self.on_wait is not None and threading.get_ident() == self.joiner:
            self.looks += 1
            if self.looks == 2:
                self.on_wait()
        return True

    def _UpdateDynTLB(self, **kw):
        pass


@pytest.mark.parametrize("caller_block, waits", [
    (ShutdownBlock(), False),  # the calling task takes part in the shutdown: its join gives way
    (ShutdownBlock(dummy=True), True),  # a dummy block takes no part: the join waits for the end
    (None, True),  # nor does an application thread without a block
])
def test_join_of_an_xtask_while_the_coordinated_shutdown_runs(caller_block, waits, made, reports):
    release, out = threading.Event(), []
    t = proxied(made(**xtask_profile(Conn(Agent(XTaskInst([], run=lambda: release.wait(WAIT) and X.eStopOrNOK))))))
    started(t)
    block = t._lcDynTLB = ShutdownBlock(on_wait=release.set)

    def join():
        block.joiner = threading.get_ident()
        out.append(t.JoinTask(curTask_=NS(_lcDynTLB=caller_block)))

    joiner = threading.Thread(target=join)
    joiner.start()
    joiner.join(WAIT)
    release.set()
    assert out == [waits] and reports.codes() == []
    assert block.looks >= 2 if waits else block.looks == 1  # giving way, the join leaves before its pre-check


def test_xtask_inline_gives_the_start_semaphore_at_its_end():
    log = []
    out = {}

    def body():
        conn = Conn(Agent(XTaskInst(log), sync=True))
        t = proxied(T._CreateThread(**xtask_profile(conn, enclHThrd_=threading.current_thread(),
                                                    bASEnclHThrd_=False)))
        out["r"] = t.StartTask()
        out["cond"] = t.dtaskConditionID
        t.CleanUp()

    th = threading.Thread(target=body)
    th.start()
    th.join(WAIT)
    assert out["r"] is True and log == ["setup", "run", "teardown"] and out["cond"] == S.eDone


# --- lifecycle hooks, error callbacks, sending ----------------------------------------------


@pytest.mark.parametrize("mode, aborting, answer", [
    (M.eLcNormal, False, X.eContinueOrOK),
    (M.eIdle, False, X.eContinueOrOK),
    (M.eLcCeaseMode, False, X.eStopOrNOK),
    (M.eLcShutdown, False, X.eStopOrNOK),
    (M.eLcPreShutdown, False, X.eStopOrNOK),
    (2**70, False, X.eContinueOrOK),
])
def test_mode_change_answers(mode, aborting, answer, made):
    t = proxied(made(thrdTgtCIF_=target()))
    assert t._HMPKME(mode) == answer and not t._isInLcCeaseMode


def test_invalid_thread_answers():
    t = T(thrdTgtCIF_=target())
    t.CleanUp()
    assert t._GetLcCompID() == _ELcCompID.eMiscComp
    assert t._PcSelfCheck() == _ETaskSelfCheckResultID.eScrStop
    assert t._HMPKME(M.eLcShutdown) == X.eAbortOrFailed and t._OnTENotification(object()) is False
    assert t.StartTask() is False and t.StopTask() is False and t.JoinTask() is False
    t.CleanUp()


@pytest.mark.parametrize("cb", [_EPcFaultHandlerCBID.eProcessCoreMainLcFailure,
                                _EPcFaultHandlerCBID.eProcessObservedForeignFatalErrors])
def test_error_callback_for_core_main_and_foreign_errors(cb, made):
    t = proxied(made(thrdTgtCIF_=target()))
    assert t._ProcErrorHandlerCallback(cb, curFE_="untouched") == X.eContinueOrOK


class Entry:
    """A fatal entry with its own lock, pending until its impact is lowered."""

    def __init__(self, raise_on_clone=False):
        self.lock, self.impact, self.raise_on_clone, self.gives = _Mutex(), 9999, raise_on_clone, 0
        self.hasNoErrorImpact = False

    def _LockInstance(self):
        self.lock.Take()
        return self

    def Give(self):
        self.gives += 1
        self.lock.Give()

    isPendingResolution = property(lambda self: self.impact >= 3832)

    def Clone(self):
        if self.raise_on_clone:
            raise RuntimeError("clone")
        return "clone"

    def _UpdateErrorImpact(self, imp):
        self.impact = int(imp)

    def IsMyTaskError(self, task_id):
        return False


@pytest.mark.parametrize("case, answer, impact, err", [
    ("pending", X.eAbortOrFailed, 3830, None),
    ("no impact", X.eContinueOrOK, 9999, None),
    ("no permission", X.eAbortOrFailed, 9999, "VUE_00024"),
    ("clone raises", RuntimeError, 9999, None),
])
def test_lc_failure_callback(case, answer, impact, err, reports):
    card = _TaskXSheet(bFRPermission_=case != "no permission")
    t = proxied(T(thrdTgtCIF_=target(), txCard_=card))
    e = Entry(raise_on_clone=case == "clone raises")
    e.hasNoErrorImpact = case == "no impact"
    cb = _EPcFaultHandlerCBID.eAbortTaskDueToLcFailure
    if answer is RuntimeError:
        with pytest.raises(RuntimeError):
            t._ProcErrorHandlerCallback(cb, curFE_=e)
    else:
        assert t._ProcErrorHandlerCallback(cb, curFE_=e) == answer
    # the entry's own lock is given back on every way out (taken only when the report may go on)
    assert e.impact == impact and e.gives == (1 if case in ("pending", "clone raises") else 0)
    assert reports.codes() == ([code(err)] if err else [])
    t.CleanUp()


def test_error_callback_id_past_the_native_range_is_another_id(made):
    t = proxied(made(thrdTgtCIF_=target()))
    assert t._ProcErrorHandlerCallback(2**70) == t._ProcErrorHandlerCallback(9999)


def test_lc_failure_callback_without_an_entry_answers_abort(made):
    t = proxied(made(thrdTgtCIF_=target()))
    assert t._ProcErrorHandlerCallback(_EPcFaultHandlerCBID.eAbortTaskDueToLcFailure) == X.eAbortOrFailed


def test_send_without_a_dispatcher_is_refused_silently(made, reports):
    t = proxied(made(thrdTgtCIF_=target()))
    assert t._SendMessage(None) is False and reports.codes() == []
    assert getattr(T, "_CoreThread__FwDispRbl") is None


def test_log_prefixes_follow_the_run_number(made):
    t = made(thrdTgtCIF_=target())
    p = t._CoreThread__logPrefix
    assert p.endswith("[" + t.dtaskName + "]") and t._logPrefixCtr.startswith(p)
    before = t._logPrefixCtr
    t._IncEuRNumber()
    assert t._logPrefixCtr != before and t._CoreThread__logPrefix == p


def test_clean_up_twice_and_the_start_semaphore_is_left_alone(made):
    t = made(thrdTgtCIF_=target())
    t.CleanUp()
    t.CleanUp()
    assert t._isInvalid and t.daprofile is None and t._CoreThread__startStopSem is None


def test_join_of_an_inline_xtask_from_another_thread_ends_with_it():
    entered, release, out = threading.Event(), threading.Event(), {}

    def run():
        entered.set()
        release.wait(WAIT)
        return X.eStopOrNOK

    def host():
        conn = Conn(Agent(XTaskInst([], run=run), sync=True))
        out["t"] = t = proxied(T._CreateThread(**xtask_profile(conn, enclHThrd_=threading.current_thread(),
                                                               bASEnclHThrd_=False)))
        out["start"] = t.StartTask()

    th = threading.Thread(target=host)
    th.start()
    assert entered.wait(WAIT)
    joiner = threading.Thread(target=lambda: out.setdefault("join", out["t"].JoinTask()))
    joiner.start()
    release.set()
    joiner.join(WAIT)
    th.join(WAIT)
    assert out["join"] is True and out["start"] is True and out["t"].isDone
    out["t"].CleanUp()


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="needs the main thread")
def test_enclosing_the_main_thread_starts_it_inline(made):
    t = made(enclHThrd_=threading.main_thread(), bASEnclHThrd_=True)
    assert t.dtaskUID == 1001 and t.isRunning and t.isEnclosingStartupThread
    assert t.taskXPhase == _ETaskXPhaseID.eRunningNonDrivingXTaskSyncThread


def test_self_check_answers(made):
    ev = threading.Event()
    t = proxied(made(thrdTgtCIF_=target(lambda: ev.wait(WAIT))))
    assert t._PcSelfCheck() == _ETaskSelfCheckResultID.eScrNA  # not started: the stored result
    started(t)
    assert t._PcSelfCheck() == _ETaskSelfCheckResultID.eScrOK and t._PcIsMonitoringLcModeChange()
    ev.set()
    assert t.JoinTask() is True
    assert t._PcSelfCheck() == _ETaskSelfCheckResultID.eScrStop and not t._PcIsMonitoringLcModeChange()


class Kind:
    def __init__(self, **flags):
        self.__dict__.update(flags)


def message(valid=True, intra=True, channel="inter", internal=False):
    ch = Kind(isChInterTask=channel == "inter", isChIntraTask=channel == "intra")
    return Kind(isValid=valid, header=Kind(typeID=Kind(isTIntraProcess=intra), channelID=ch, isInternalMsg=internal))


class Dispatcher:
    def __init__(self):
        self.sent = []

    def _DispatchMessage(self, msg):
        self.sent.append(msg)
        return True


@pytest.mark.parametrize("msg, result, err", [
    (dict(), True, None),
    (dict(channel="intra"), True, None),
    (dict(valid=False), False, None),
    (dict(intra=False), False, "VFE_00949"),
    (dict(channel="other"), False, "VFE_00949"),
    (dict(channel="intra", internal=True), False, "VFE_00950"),
])
def test_send_through_the_dispatcher(msg, result, err, made, reports, monkeypatch):
    disp = Dispatcher()
    monkeypatch.setattr(T, "_CoreThread__FwDispRbl", disp)
    ev = threading.Event()
    t = proxied(made(thrdTgtCIF_=target(lambda: ev.wait(WAIT))))
    assert t._SendMessage(message(**msg)) is False  # not started
    started(t)
    assert t._SendMessage(message(**msg)) is result
    assert len(disp.sent) == int(result) and reports.codes() == ([code(err)] if err else [])
    ev.set()


@pytest.mark.parametrize("cls", [_XMsgCoreImpl, apimsgkit.Sub], ids=["engine message", "Python subclass"])
@pytest.mark.parametrize("kind, result, err", [
    ("external", True, None),
    ("internal", False, "VFE_00950"),
    ("cleaned up", False, None),
])
def test_send_of_api_messages(cls, kind, result, err, made, reports, monkeypatch):
    """An API message is admitted or refused alike whether the thread reads it in C++ (the engine's
    class) or by name (a subclass)."""
    disp = Dispatcher()
    monkeypatch.setattr(T, "_CoreThread__FwDispRbl", disp)
    ev = threading.Event()
    t = proxied(made(thrdTgtCIF_=target(lambda: ev.wait(WAIT))))
    started(t)
    internal = kind == "internal"
    m = apimsgkit.message(monkeypatch, cls, internal)
    assert m.isValid and m.isInternalMsg is internal
    if kind == "cleaned up":
        m.CleanUp()
    reports.take()
    assert t._SendMessage(m) is result
    assert disp.sent == ([m] if result else []) and reports.codes() == ([code(err)] if err else [])
    ev.set()


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="needs the main thread")
def test_keyboard_interrupt_during_a_join_is_booked(made, reports):
    import _thread

    joining, ev = threading.Event(), threading.Event()

    def work():
        joining.wait(WAIT)
        _thread.interrupt_main()
        ev.wait(WAIT)

    t = proxied(made(thrdTgtCIF_=target(work)))
    started(t)
    joining.set()
    assert t.JoinTask() is False
    assert reports.codes()[-1] == code("VUE_00023")
    ev.set()
    assert t.JoinTask() is True


class CeaseBlock:
    """A cease load block: its state and the updates it was given."""

    def __init__(self, ending):
        self.state = CS.eEndingCease if ending else CS.eRFTPrepareCeasing
        self.updates = []

    ceaseState = property(lambda self: self.state)

    def UpdateCeaseState(self, bEnding_):
        self.updates.append(bEnding_)
        if bEnding_:
            self.state = CS.eEndingCease


class DynBlock:
    """A dynamic load block of a real monitor (not the dummy) that makes cease blocks."""

    _isDummyTLB = False

    def __init__(self):
        self.made = []

    def _CreateCeaseTLB(self, md_, bEnding_):
        self.made.append(bEnding_)
        return CeaseBlock(bEnding_)

    def _UpdateDynTLB(self, **kw):
        pass


@pytest.mark.parametrize("modes, failures, answers, made, updates, last", [
    ([M.eLcNormal, M.eIdle], False, [X.eContinueOrOK] * 2, [], [], None),
    ([M.eLcCeaseMode], False, [X.eStopOrNOK], [False], [], CS.eRFTPrepareCeasing),
    ([M.eLcCeaseMode, M.eLcShutdown], False, [X.eStopOrNOK] * 2, [False], [True], CS.eEndingCease),
    ([M.eLcCeaseMode, M.eLcNormal], False, [X.eStopOrNOK, X.eContinueOrOK], [False], [], CS.eRFTPrepareCeasing),
    ([M.eLcShutdown], False, [X.eStopOrNOK], [True], [], CS.eEndingCease),
    ([M.eLcPreShutdown], False, [X.eStopOrNOK], [False], [], CS.eRFTPrepareCeasing),
    ([M.eLcPreShutdown], True, [X.eAbortOrFailed], [True], [], CS.eEndingCease),
])
def test_mode_changes_of_a_cease_capable_thread(modes, failures, answers, made, updates, last):
    t = proxied(T._CreateThread(**xtask_profile(Conn(Agent(XTaskInst([]))))))
    if failures:
        t._PcGetLcDelegate().failures.append("own")
    dyn = DynBlock()
    t._lcDynTLB = dyn
    assert t._CoreThread__isCeaseCapable
    assert [t._HMPKME(m) for m in modes] == answers
    block = t.lcCeaseTLB
    assert dyn.made == made and (block.updates if block else []) == updates
    assert t._CoreThread__lcCeaseState == (last if last is not None else CS.eNone)
    assert t._isInLcCeaseMode == (last is not None)
    t.CleanUp()
    assert t._CoreThread__lcCeaseState == CS.eNone


# --- freeing, the self-check wait of a coordinated shutdown, booking of error entries ------------


@pytest.mark.parametrize("kind", RACE_KINDS)
@pytest.mark.parametrize("road", ["never started", "start, join", "start, stop, join"])
def test_a_cleaned_up_thread_is_freed(kind, road):
    """Thread object, host thread, body, profile and task parts refer to each other until the
    clean-up; after it the last reference frees them all (also without the cycle collector)."""
    import gc
    import weakref

    def run():
        t = proxied(T._CreateThread(**RACE_KINDS[kind]()))
        parts = [t, t.dHThrd, t.daprofile, t.taskEmblem, t.taskError, t._tskState, t._CoreThread__md]
        refs = [weakref.ref(p) for p in parts]
        if road != "never started":
            started(t)
            if "stop" in road:
                t.StopTask()
            assert t.JoinTask(timeout_=_Timeout.CreateTimeoutSec(WAIT)) is True
        t.CleanUp()
        return refs

    gc.disable()
    try:
        refs = run()
        assert [r() for r in refs if r() is not None] == []
    finally:
        gc.enable()
    gc.collect()


class RunState:
    """A lifecycle run-state register whose coordinated shutdown has begun; `asked` is set
    when a self check asks it, and `on_ask` runs then (on the asking thread)."""

    def __init__(self, on_ask=lambda: None):
        self.asked, self.on_ask = threading.Event(), on_ask

    def _HMLZAC(self):
        return True

    def _HMLZAG(self):
        self.asked.set()
        self.on_ask()
        return True


@pytest.fixture
def run_state():
    from redovurava._qrte._duv.fwssys.assys import ssyscommons as sc
    saved = sc._HMDivCF()
    yield sc._SSysCommons._HMDivCG
    sc._SSysCommons._HMDivCG(saved)


def test_self_check_during_a_coordinated_shutdown_waits_while_the_thread_runs(made, run_state):
    import time

    ev = threading.Event()
    t = proxied(made(thrdTgtCIF_=target(lambda: ev.wait(WAIT))))
    started(t)
    reg = RunState()
    run_state(reg)
    t0 = time.monotonic()
    assert t._PcSelfCheck() == _ETaskSelfCheckResultID.eScrOK
    assert reg.asked.is_set() and time.monotonic() - t0 >= 0.1  # eleven sleeps of 10 ms each
    ev.set()


def test_self_check_wait_ends_when_the_thread_stops_running(made, run_state):
    ev = threading.Event()
    t = proxied(made(thrdTgtCIF_=target(lambda: ev.wait(WAIT))))
    started(t)
    reg = RunState()
    run_state(reg)

    def end_target():
        reg.asked.wait(WAIT)
        ev.set()
        t.dHThrd.join(WAIT)

    th = threading.Thread(target=end_target)
    th.start()
    assert t._PcSelfCheck() == _ETaskSelfCheckResultID.eScrStop  # done, not in its teardown
    th.join(WAIT)
    assert reg.asked.is_set() and t.isDone


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="needs the main thread")
def test_self_check_wait_ends_at_a_keyboard_interrupt(made, run_state):
    """Ctrl-C during the wait ends it and is dropped. The register's query makes the interrupt
    and answers true in C code only (a list of the one call's result), so that no Python code
    of the test meets the interrupt before the wait does."""
    import _thread
    import functools
    import signal

    ev = threading.Event()
    t = proxied(made(thrdTgtCIF_=target(lambda: ev.wait(WAIT))))
    started(t)
    reg = NS(_HMLZAC=lambda: True, _HMLZAG=functools.partial(list, map(_thread.interrupt_main, [signal.SIGINT])))
    run_state(reg)
    assert t._PcSelfCheck() == _ETaskSelfCheckResultID.eScrOK
    assert list(reg._HMLZAG.args[0]) == []  # asked once, and the interrupt was made
    ev.set()


def error_entry(task_id, fatal=False):
    from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact, _ELogType
    from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _ErrJournal, _FatalLog

    e = _FatalLog(_ELogType.FTL, errCode_=-10420, taskID_=task_id, shortMsg_="boom") if fatal else \
        _ErrJournal(_ELogType.ERR, errCode_=-10421, taskID_=task_id, shortMsg_="oops")
    e._SetErrorImpact(_EErrorImpact.eByUserError)
    return e


@pytest.mark.parametrize("whose, fatal, booked", [
    ("own", False, "own"),
    ("own", True, "own"),
    ("foreign", False, None),
    ("foreign", True, None),  # the thread has no foreign-error-listener right
])
def test_error_entries_reported_for_an_xtask_thread_are_booked(whose, fatal, booked, made):
    """The task error hands an entry of the thread to _OnTENotification, which books it in the
    thread's error handler as its own current error; a foreign entry is refused."""
    t = proxied(made(**xtask_profile(Conn(Agent(XTaskInst([]))))))
    e = error_entry(t.dtaskUID if whose == "own" else t.dtaskUID + 1, fatal)
    assert t._OnTENotification(e) is (booked is not None)
    assert t._curOwnError is (e if booked == "own" else None)
    if whose == "own":  # the same booking through the task error's notification
        t2 = proxied(made(**xtask_profile(Conn(Agent(XTaskInst([]))))))
        e2 = error_entry(t2.dtaskUID, fatal)
        assert t2.taskError._OnErrorNotification(e2) is True and t2._curOwnError is e2


def test_error_entries_are_not_booked_by_an_aborting_or_ceasing_thread(made):
    t = proxied(made(**xtask_profile(Conn(Agent(XTaskInst([]))))))
    t._lcDynTLB = DynBlock()
    assert t._HMPKME(M.eLcCeaseMode) == X.eStopOrNOK and t._isInLcCeaseMode
    assert t._OnTENotification(error_entry(t.dtaskUID)) is False and t._curOwnError is None


def test_a_subclass_and_its_profile_are_asked_by_name(reports):
    """The exact thread sets its members and runs its profile's own setters in C++; a subclass's
    member setters and a profile subclass's handler are called by name, with the same result."""
    base = _AbsFwProfile._AbsFwProfile__GetProfileHandlersList("_CoreThreadProfile")
    seen = []

    def set_target(prof, tgt, *rest):
        seen.append("target")
        return _CoreThreadProfile.SetThreadTarget(prof, tgt, *rest)

    H = _AbsFwProfile._ProfileAttributeHandler
    key = _CoreThreadProfile._ATTR_KEY_THREAD_TARGET
    table = [H(h.attrName, set_target, h.optAttrsNames) if h.attrName == key else h for h in base]

    class Prf(_CoreThreadProfile):
        def _GetProfileHandlersList(self):
            return table

    badge = T.__mro__[1].__dict__["_tskBadge"]

    class Thr(T):
        _tskBadge = property(badge.fget, lambda self, v: (seen.append("badge"), badge.fset(self, v)))

    for prf_cls, cls, by_name in ((_CoreThreadProfile, T, []), (Prf, Thr, ["target", "badge"])):
        seen.clear()
        p = prf_cls(thrdTgtCIF_=target())
        t = cls(fwthrdPrf_=p, thrdTgtCIF_=p.threadTarget)
        assert t.isValid and t.taskEmblem.isCCoreThread and t.daprofile is p and seen == by_name
        t.CleanUp()
        p.CleanUp()
    assert [r for r in reports.take() if r.code] == []


@pytest.mark.parametrize("member, where", [
    ("_SetUpPcEH", "subclass"), ("_SetUpPcEH", "patch"),
    ("_isForeignErrorListener", "subclass"), ("_isForeignErrorListener", "patch"),
    ("Freeze", "subclass"), ("Freeze", "patch"),
])
def test_construction_steps_run_in_cpp_and_replaced_ones_by_name(member, where, monkeypatch, reports):
    """The construction sets up the thread's error handler, asks its listener query and freezes
    its profile in C++ while the classes keep their own; a replacement (on a subclass or the
    class; the profile's instances have no dictionary) is called by name, with the same result."""
    seen = []
    owner = _CoreThreadProfile if member == "Freeze" else T
    own = inspect.getattr_static(owner, member)
    if isinstance(own, property):
        def replaced_get(self):
            seen.append(member)
            return own.fget(self)
        replaced = property(replaced_get)
    else:
        def replaced(self, *args):
            seen.append((member,) + args)
            return own(self, *args)

    def thread(prf_cls, cls):
        p = prf_cls(thrdTgtCIF_=target())
        return p, cls(fwthrdPrf_=p, thrdTgtCIF_=p.threadTarget)

    p, t = thread(_CoreThreadProfile, T)  # the engine's own: nothing by name
    assert seen == [] and t.isValid and p.isFrozen and t._isForeignErrorListener is False
    t.CleanUp()
    p.CleanUp()

    prf_cls, cls = _CoreThreadProfile, T
    if where == "subclass":
        ns = {member: replaced}
        if owner is _CoreThreadProfile:  # a profile subclass names the handlers of its base
            handlers = _AbsFwProfile._AbsFwProfile__GetProfileHandlersList("_CoreThreadProfile")
            ns["_GetProfileHandlersList"] = lambda self: handlers
        sub = type("Sub", (owner,), ns)
        prf_cls, cls = (sub, T) if owner is _CoreThreadProfile else (_CoreThreadProfile, sub)
    elif where == "patch":
        monkeypatch.setattr(owner, member, replaced)
    p, t = thread(prf_cls, cls)
    try:
        assert t.isValid and p.isFrozen and p.dtaskName == t.dtaskName
        if member == "Freeze":
            assert seen == [("Freeze", t.dtaskUID, t.dtaskName)]
        elif member == "_SetUpPcEH":
            assert seen == [("_SetUpPcEH", t._tdMtx)]
        else:
            assert seen[:1] == [member]
            seen.clear()
            assert t._isForeignErrorListener is False and seen == [member]
    finally:
        t.CleanUp()
        p.CleanUp()
    assert [r for r in reports.take() if r.code] == []


@pytest.mark.parametrize("where", ["own", "subclass", "patched after construction"])
def test_the_error_callback_is_made_at_the_first_notification(where, monkeypatch, reports):
    """A thread that keeps the class's own _OnTENotification has its task error make the
    callback at the first error notification: the record's members read the same before and
    after, and a handler patched on the class meanwhile is the one called, by name; a
    subclass's handler is wrapped at the construction and called by name."""
    seen = []
    own = T._OnTENotification

    def noted(self, errLog_):
        seen.append(errLog_)
        return own(self, errLog_)

    cls = type("Sub", (T,), {"_OnTENotification": noted}) if where == "subclass" else T
    t = proxied(cls(**xtask_profile(Conn(Agent(XTaskInst([]))))))
    try:
        te = t.taskError
        names = ("taskEmblem", "dtaskUID", "dtaskName", "_apiMutex", "isFatalError")
        before = {n: getattr(te, n) for n in names}
        if where.startswith("patched"):
            monkeypatch.setattr(T, "_OnTENotification", noted)
        e = error_entry(t.dtaskUID)
        assert te._OnErrorNotification(e) is True and t._curOwnError is e
        assert seen == ([] if where == "own" else [e])
        assert {n: getattr(te, n) for n in names} == before and t.taskError is te
    finally:
        t.CleanUp()
    assert te.taskEmblem is None
    assert [r for r in reports.take() if r.code] == []


def test_a_thread_cleaned_up_before_any_error_leaves_no_callback(made):
    """The callback that was never made is not made by the clean-up; the record answers as a
    cleaned-up one."""
    t = proxied(made(**xtask_profile(Conn(Agent(XTaskInst([]))))))
    te = t.taskError
    t.CleanUp()
    assert te.taskEmblem is None and te._OnErrorNotification(error_entry(1)) is False


PRF_KINDS = {
    "target": (lambda: dict(thrdTgtCIF_=target()), lambda p: dict(thrdTgtCIF_=p.threadTarget)),
    "enclosed": (lambda: dict(enclHThrd_=other_thread()[0], bASEnclHThrd_=False), lambda p: {}),
    "xtask": (lambda: xtask_profile(Conn(Agent(XTaskInst([])))), lambda p: {}),
}
PRF_READS = [(kind, q) for kind in PRF_KINDS for q in (
    "isValid", "isFrozen", "taskRightsMask", "isEnclosingPyThread", "utConn", "isEnclosingStartupThread")] + [
    ("target", "args"), ("target", "kwargs"), ("enclosed", "args"), ("enclosed", "kwargs"),
    ("enclosed", "enclosedPyThread"), ("enclosed", "isAutoStartEnclHThrdEnabled")]


@pytest.mark.parametrize("kind, query", PRF_READS)
def test_profile_queries_in_cpp_and_a_replaced_one_by_name(kind, query, reports):
    """The construction reads its profile's queries in C++ while the profile keeps its class's
    own; a profile subclass that replaces one is asked it by name, and the thread reads the same."""
    seen = []
    own = inspect.getattr_static(_CoreThreadProfile, query)
    handlers = _AbsFwProfile._AbsFwProfile__GetProfileHandlersList("_CoreThreadProfile")
    Prf = type("Prf", (_CoreThreadProfile,), {
        query: property(lambda self: seen.append(query) or own.__get__(self)),
        "_GetProfileHandlersList": lambda self: handlers})
    prf_args, thread_args = PRF_KINDS[kind]

    def read(prf_cls):
        p = prf_cls(**prf_args())
        seen.clear()  # what the profile's own construction read
        t = T(fwthrdPrf_=p, **thread_args(p))
        asked.extend(seen)
        try:
            e = t.taskEmblem
            return (t.isValid, t.daprofile is p, p.isFrozen, t.dtaskName.rstrip("0123456789"), e.isCCoreThread,
                    e.isXTaskThread, e.isEnclosingPyThread, t.xCard is not None, t.dtaskConditionID)
        finally:
            t.CleanUp()
            p.CleanUp()

    asked = []
    exact = read(_CoreThreadProfile)
    replaced = read(Prf)
    assert exact[0] and replaced == exact and query in asked
    assert [r for r in reports.take() if r.code] == []
