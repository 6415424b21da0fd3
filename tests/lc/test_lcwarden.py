"""Lifecycle guard: construction and its refusals, the monitor data, the lifecycle-state
operations and queries, and the guard thread: the start hand-over (setup succeeds, fails or
raises: the start semaphore is given once), the alive check and its alarm, the shutdown
sequence, and the gate wait that ends when the main task has died. A Python _TILcManager and
a setup-runner double play the lifecycle manager; a monitor subclass drives the alive counter."""
import threading
from types import SimpleNamespace as NS

import pytest

from helpers import code
from rvtest import sync_probe
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PySemaphore
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from redovurava._qrte._duv.fwssys.fwcore.lc import lcphase as P
from redovurava._qrte._duv.fwssys.fwcore.lc import lcwarden as M
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID as C, _ILcWarden
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl import _LcMonitorImpl
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure, _LcXPhaseHistory
from redovurava._qrte._duv.fwssys.assys.ifs.tiflcchief import _TILcManager
from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as E
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _ErrJournal, _FatalLog

W = M._LcWarden
S = W._ELcWardenState
D = W._LcMonData
PASS = 4711
OFFSET = "_LcWarden__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE"


def fatal(task=None, impact=I.eByFatalError):
    fe = _FatalLog(T.FTL, errCode_=-10420, shortMsg_="boom")
    if impact is not None:
        fe._SetErrorImpact(impact)
    if task is not None:
        fe._SetTaskInstance(task)
    return fe


class Task(_AbsCoreTask):
    def __init__(self, thread=None):
        super().__init__()
        self._thread = thread or threading.current_thread()

    _isInvalid = property(lambda self: False)
    dHThrd = property(lambda self: self._thread)
    dtaskUID = property(lambda self: 501001)
    dtaskName = property(lambda self: "T")


class Runner:
    """The setup runner: the lifecycle manager's pass, start options and main task; its result."""

    def __init__(self):
        self._p, self._a, self._m, self._bS = PASS, ["--opts"], None, False
        self.cleaned = False

    isLcChiefSetupRunnerSucceeded = property(lambda self: self._bS)

    def CleanUp(self):
        self.cleaned = True


class Mgr(_TILcManager):
    """The lifecycle manager as the guard sees it. Its setup answers `setup` (True, False,
    "record": a setup failure recorded by the setup itself, or an exception to raise), hands
    the monitor over and sets a 1 ms guard cycle; its finalize stops the guard."""

    def __init__(self, setup=True, monitor=None, cycle=1):
        super().__init__(PASS)
        self.setup, self.monitor, self.guard, self.cycle = setup, monitor, None, cycle
        self.calls = []
        self.hold = None  # an Event the setup waits for
        self.in_setup = threading.Event()

    def _HMBS(self, ppass_, startOptions_, mainXT_=None):
        self.calls.append(("setup", ppass_, startOptions_, mainXT_))
        self.in_setup.set()
        if self.hold is not None:
            assert self.hold.wait(30)
        if self.monitor is not None:
            self.guard._GSetLcMonitorImpl(self.monitor)
        self.guard._GUpdateRunCycleLoopTimespanMS(self.cycle)
        self.guard._GSetLcOperationalState(C.eLcChief, True)
        if isinstance(self.setup, BaseException):
            raise self.setup
        if self.setup == "record":
            _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
            return False
        return self.setup

    def _TIFOnLcFailure(self, failedCompID_, frcError_, atask_, bPrvRequestReply_):
        self.calls.append(("failure", failedCompID_, frcError_, atask_, bPrvRequestReply_))

    def _TIFOnLcShutdownRequest(self, sdRequest_):
        self.calls.append(("request", sdRequest_))
        if sdRequest_ == R.eRShutdown and self.monitor is not None:
            self.monitor._HMDivCD(R.eRShutdown)

    def _TIFFinalizeStopFW(self, bCleanUpLcChief_):
        self.calls.append(("finalize", bCleanUpLcChief_))
        self.guard._GStop(None)


class Mon(_LcMonitorImpl):
    """A monitor whose main runnable drives the coordinated shutdown. `step(n)` gives the alive
    counter of the n-th alive query (1-based); `on_query(n)` runs before it answers."""

    def __init__(self, step=lambda n: 0, tlb=None, by_mr=True):
        super().__init__(1, NS(_HMLZBC=lambda **kw: None), _LcXPhaseHistory(1))
        self.step, self.queries = step, 0
        self.tlb = tlb if tlb is not None else NS(isRunning=False, elapsedTimeSinceLastUpdate=321,
                                                  _taskInstance=None, lcCeaseTLB=None)
        self.on_query = lambda n: None
        self.enabled_at = None
        if by_mr:
            self._ActivateCsdsByMR(50)

    _mainTLB = property(lambda self: self.tlb)

    def _GetAliveCounter(self):
        self.queries += 1
        self.on_query(self.queries)
        return (self._isCsdsEnabled, self._hpDivAC, self.step(self.queries))

    def _EnableCoordinatedShutdown(self, bManagedByMR_=None):
        if self.enabled_at is None:
            self.enabled_at = self.queries
        super()._EnableCoordinatedShutdown(bManagedByMR_)

    @staticmethod
    def _GetPerShutdownRequestWaitTimespanMS():
        return 40


class Chief:
    """A log manager that makes every entry it is asked for (fatal impact set)."""

    def __init__(self):
        self.entries = []

    def _AddLog(self, logType_, **kw):
        fe = _FatalLog(logType_, errCode_=kw.get("errCode_"), shortMsg_=kw.get("msg_"))
        fe._SetErrorImpact(I.eByFatalError)
        self.entries.append(fe)
        return fe


@pytest.fixture
def lc(monkeypatch, log_config):
    """A fresh lifecycle failure record and history, no guard registered, the alive offset
    unset; the same again afterwards."""
    _LcFailure._ClearInstance()
    _LcFailure._SetLcXPhaseHistory(_LcXPhaseHistory(1))
    monkeypatch.setattr(_LcFailure, "_SetCurrentLcPhase", staticmethod(lambda *a: None))
    monkeypatch.setattr(W, OFFSET, None)
    _ILcWarden._sgltn = None
    yield
    # A guard a failed test left running ends its cycle once released.
    w = _ILcWarden._sgltn
    if isinstance(w, W):
        h = w._LcWarden__h
        w.CleanUpByOwnerRequest(PASS)
        if h is not None:
            h.join(10)
    _ILcWarden._sgltn = None
    _AbsLogChief._sgltn = None
    _LcFailure._ClearInstance()


@pytest.fixture
def chief(lc):
    c = Chief()
    _AbsLogChief._sgltn = c
    yield c
    _AbsLogChief._sgltn = None


def make(mgr=None):
    mgr = mgr or Mgr()
    w = W(PASS, mgr)
    mgr.guard = w
    return w, mgr


def recorded():
    """The signed code of the recorded lifecycle failure, or None."""
    rec = _LcFailure._GetLcFailure()
    return None if rec is None else rec.errorCode


def start(w, runner=None, hold=None):
    """Starts the guard as the lifecycle manager does; answers once the setup has ended. With
    `hold` (the Event the setup waits for), the setup is let go after _GStart has answered."""
    sem = _PySemaphore(1)
    sem.acquire()
    ok = w._GStart(sem, runner or Runner())
    if hold is not None:
        hold.set()
    assert sem.acquire(timeout=30), "the start semaphore was not given"
    assert not sem.acquire(blocking=False), "the start semaphore was given twice"
    return ok


def finish(w):
    """Waits for the guard thread to end (bounded) and releases the guard."""
    w._GStop(None)
    h = w._LcWarden__h
    if h is not None:
        h.join(30)
        assert not h.is_alive()
    w.CleanUpByOwnerRequest(PASS)


# ---------------------------------------------------------------------------------------
# Construction, settings, states, monitor data


def test_new_guard(lc):
    w, mgr = make()
    assert W.__module__ == M.__name__ and S.__qualname__ == "_LcWarden._ELcWardenState"
    assert D.__qualname__ == "_LcWarden._LcMonData" and D.__module__ == M.__name__
    assert [(m.name, m.value) for m in S] == [("eFailed", -1), ("eInitialized", 0), ("ePendingRun", 1),
                                              ("eRunning", 2), ("ePendingStop", 3), ("eDone", 4)]
    assert _ILcWarden._sgltn is w and w._myPPass == PASS and w._LcWarden__mst == S.eInitialized
    assert not w._LcWarden__isInvalid and not w._LcWarden__isGStarted and not w._isGRunning
    assert w._LcWarden__f == 20 and w._LcWarden__mi is mgr and isinstance(w._LcWarden__st, P._LcPhase)
    assert [w._LcWarden__h, w._LcWarden__s, w._LcWarden__m, w._LcWarden__msr] == [None] * 4
    md = w._LcWarden__md
    assert isinstance(md, D) and md.isAliveAlarmOn is False
    assert [W._LcWarden__DEFAULT_RUN_CYCLE_LOOP_TIMESPAN_MS, W._LcWarden__LC_MON_ALIVE_ALARM_COUNTER_THRESHOLD,
            W._LcWarden__bSET_LC_FAILURE_UPON_LC_MON_ALIVE_ALARM,
            W._LcWarden__bIGNORE_MRBL_STATE_UPON_LC_MON_ALIVE_ALARM] == [20, 20, True, False]
    assert w.ToString() == "LcWarden(state: Initialized)" and str(w) == w.ToString()
    w.CleanUp()  # refused: owner-protected
    assert not w._LcWarden__isInvalid
    w.CleanUpByOwnerRequest(PASS + 1)
    assert not w._LcWarden__isInvalid
    w.CleanUpByOwnerRequest(PASS)
    assert w._LcWarden__isInvalid and _ILcWarden._sgltn is None and w._ToString() is None
    assert w._LcWarden__st is None and w._LcWarden__md is None and md.isAliveAlarmOn is False


@pytest.mark.parametrize("case, codes, slot_emptied", [
    ("second", ["FE_LCSF_039", "FE_LCSF_039"], False),
    ("creator", ["FE_LCSF_040", "FE_LCSF_040"], True),
    ("failed-before", [], True),
    ("not-idle", ["FE_LCSF_041", "FE_LCSF_041"], True),
])
def test_refused_construction(lc, reports, monkeypatch, case, codes, slot_emptied):
    first = None
    if case == "second":
        first, _ = make()
    elif case == "failed-before":
        _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
    elif case == "not-idle":
        monkeypatch.setattr(P._LcPhase, "_isLcIdle", property(lambda s: False))
    reports.take()
    w = W(PASS, object() if case == "creator" else Mgr())
    got = [r.code for r in reports.take() if r.fatal is not None]
    assert got == [code(c) for c in codes[:1]]
    assert w._LcWarden__isInvalid and w._LcWarden__st is None and not _LcFailure.IsLcErrorFree()
    assert _ILcWarden._sgltn is first
    # A refused guard answers the neutral values and ignores everything.
    assert w._GSetLcOperationalState(C.eLcChief, True) is False and w._GGetLcPhase() is None
    assert w.isLcStopped is False and w.lcFaultView is None and w._isGRunning is False
    w.CleanUpByOwnerRequest(PASS)
    if first is not None:
        assert _ILcWarden._sgltn is first and not first._LcWarden__isInvalid
        first.CleanUpByOwnerRequest(PASS)


def test_slot_is_free_after_a_refused_creator(lc):
    W(PASS, object())
    _LcFailure._ClearInstance()
    _LcFailure._SetLcXPhaseHistory(_LcXPhaseHistory(1))
    w, _ = make()
    assert not w._LcWarden__isInvalid and _ILcWarden._sgltn is w
    w.CleanUpByOwnerRequest(PASS)


@pytest.mark.parametrize("steps, alarm", [
    ([], False),
    ([("aliveAlarmCounter", 20)], False),
    ([("aliveAlarmCounter", 21)], True),
    ([("aliveAlarmCounter", 21), ("aliveAlarmCounter", 0)], False),
    ([("aliveAlarmCounter", -3)], False),
    ([("aliveAlarmCounter", 99), ("CleanUp", None)], False),
    ([("CleanUp", None), ("aliveAlarmCounter", 99)], False),  # no threshold any more
])
def test_mon_data_alarm(steps, alarm):
    d = D(20)
    for name, value in steps:
        if name == "CleanUp":
            d.CleanUp()
        else:
            setattr(d, name, value)
    assert d.isAliveAlarmOn is alarm


def test_mon_data_update_and_fields():
    d = D(20)
    assert [d.aliveAlarmCounter, d.aliveCounter, d.isShutdownEnabled, d._hpDivAB, d._ToString()] == [None] * 5
    d.aliveAlarmCounter = 7
    d._Update(False, R.eRPreShutdown, 5)
    assert (d.isShutdownEnabled, d._hpDivAB, d.aliveCounter, d.aliveAlarmCounter) == (False, R.eRPreShutdown, 5, 7)
    d._Update(False, None, 9)
    assert (d._hpDivAB, d.aliveCounter, d.aliveAlarmCounter) == (None, 9, 7)
    d.isShutdownEnabled, d.aliveCounter = "any", -1
    assert (d.isShutdownEnabled, d.aliveCounter) == ("any", -1)
    d.CleanUp()
    assert [d.aliveAlarmCounter, d.aliveCounter, d.isShutdownEnabled, d._hpDivAB] == [None] * 4


# ---------------------------------------------------------------------------------------
# Lifecycle-state operations and queries


@pytest.mark.parametrize("op, args, err", [
    ("_GSetLcOperationalState", (-7311, True), "VFE_00348"),
    ("_GSetLcOperationalState", (C.eLcChief, 1), "VFE_00349"),
    ("_GSetLcOperationalState", (C.eLcChief, None), "VFE_00349"),
    ("_GSetLcOperationalState", (C.eLcChief, True, "task"), "VFE_00350"),
    ("_GSetLcFailure", ("eCoreMain", "E"), "VFE_00351"),
    ("_GSetLcFailure", (C.eCoreMain, _ErrJournal(T.ERR, errCode_=-10420, shortMsg_="x")), "VFE_00352"),
    ("_GSetLcFailure", (C.eCoreMain, "F", object()), "VFE_00353"),
])
def test_refused_arguments(lc, reports, op, args, err):
    w, mgr = make()
    if args[1:2] == ("F",):
        args = (args[0], fatal()) + args[2:]
    reports.take()
    assert getattr(w, op)(*args) is False
    assert [(r.code, r.fatal) for r in reports.take()] == [(code(err), True)]
    assert w.hasLcAnyFailureState is False and w.isLcStarted is False and mgr.calls == []
    w.CleanUpByOwnerRequest(PASS)


def test_reports_and_failure_replies(lc, reports, monkeypatch):
    w, mgr = make()
    task = Task()
    assert w._GSetLcOperationalState(C.eLcChief, True) is True and w.isLcStarted
    for comp in (C.eTMgr, C.eCoreMain):
        assert w._GSetLcOperationalState(comp, True)
    assert w.isLcOperable and w.isLcCoreOperable and not w.hasLcAnyFailureState
    # Skip the reply: the state changes, the manager is not told.
    e0 = fatal()
    assert w._GSetLcFailure(C.eFwDspr, e0, bSkipReply_=True) is True and mgr.calls == []
    assert w.isLcCoreOperable and not w.isLcOperable and w.hasLcAnyFailureState and w.isFwCompFailed
    # No task given: the manager gets the entry's task; internal calls ask no reply. (The
    # state is told to take both, whatever its rules say of them.)
    taken = []
    with monkeypatch.context() as mp:
        mp.setattr(P._LcPhase, "_SetLcPhase", lambda s, *a: taken.append(a) or True)
        e1, e2 = fatal(task=task), fatal()
        assert w._GSetLcFailure(C.eTMgr, e1, bInternalCall_=True) is True
        assert w._GSetLcFailure(C.eMiscComp, e2, atask_=task) is True
    assert taken == [(C.eTMgr, None, e1, None), (C.eMiscComp, None, e2, task)]
    assert mgr.calls == [("failure", C.eTMgr, e1, task, False), ("failure", C.eMiscComp, e2, task, True)]
    # A failure the state refuses (an entry without fatal impact): VUE_00031, no reply.
    reports.take()
    assert w._GSetLcFailure(C.eCoreMain, fatal(impact=None)) is False
    assert code("VUE_00031") in [r.code for r in reports.take() if r.fatal is False] and len(mgr.calls) == 2
    # Views: two distinct copies; one released, the other intact.
    v1, v2 = w.lcFaultView, w.lcFaultView
    assert v1 is not v2 and v1.lcCompID == v2.lcCompID == C.eFwDspr and v1.errorCode == v2.errorCode
    v1.CleanUp()
    assert v2.isValid and v2.lcCompID == C.eFwDspr
    assert w.HasLcCompFRC(C.eFwDspr) is True and w.GetLcCompFrcView(C.eFwDspr) is not None
    assert w.HasLcCompFRC(C.eTMgr) is False and w.GetLcCompFrcView(C.eTMgr) is None
    assert w._GGetLcPhase() is w._LcWarden__st and w._GGetLcPhase(bBypassApiLock_=True) is w._LcWarden__st
    w.CleanUpByOwnerRequest(PASS)
    assert w.isLcFailed is False and w.HasLcCompFRC(C.eFwDspr) is False and w.GetLcCompFrcView(C.eFwDspr) is None
    assert w._GSetLcFailure(C.eCoreMain, fatal()) is False and w._GGetLcPhase() is None


def test_failure_reply_reaches_a_callback_bound_in_cpp(lc):
    """The lifecycle manager binds its failure callback as a C++ function of its own class: the
    guard's reply still reaches it (the interface's C++ dispatch would take it for no override)."""
    from rvtest import lc_probe

    got = []

    class CppMgr(Mgr):
        _TIFOnLcFailure = lc_probe.failure_recorder(got)

    w, _ = make(CppMgr())
    task = Task()
    for comp in (C.eLcChief, C.eTMgr, C.eCoreMain):
        assert w._GSetLcOperationalState(comp, True) is True
    e = fatal()
    assert w._GSetLcFailure(C.eFwDspr, e, atask_=task) is True
    assert got == [(C.eFwDspr, e, task, True)]
    w.CleanUpByOwnerRequest(PASS)


def test_query_while_holding_the_guard_lock_and_fresh_answers(lc):
    w, _ = make()
    names = ["isLcOperable", "isLcCoreOperable", "isLcStarted", "isTaskManagerStarted", "isCoreMainStarted",
             "isMainXTaskStarted", "isLcStopped", "isTaskManagerStopped", "isCoreMainStopped", "isMainXTaskStopped",
             "isLcFailed", "isTaskManagerFailed", "isFwCompFailed", "isCoreMainFailed", "isXTaskFailed",
             "isMainXTaskFailed", "isMiscCompFailed", "hasLcAnyFailureState"]
    # The test holds the guard lock from Python, where the engine's own paths never run code: the
    # lock order's check is suspended on this thread meanwhile.
    with sync_probe.lock_order_unchecked(), w._LcWarden__l:
        assert [getattr(w, n) for n in names] == [False] * 18
        assert w.lcFaultView is None and w.HasLcCompFRC(C.eLcChief) is False
    w.CleanUpByOwnerRequest(PASS)


def test_failures_from_many_threads_leave_one_consistent_state(lc):
    w, mgr = make()
    for comp in (C.eLcChief, C.eTMgr, C.eCoreMain):
        w._GSetLcOperationalState(comp, True)
    n = 12
    bar = threading.Barrier(n)
    results = []

    def fail(i):
        bar.wait()
        results.append(w._GSetLcFailure(C.eXTask if i % 2 else C.eFwDspr, fatal()))

    threads = [threading.Thread(target=fail, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == n and all(type(r) is bool for r in results)
    assert len(mgr.calls) == results.count(True) >= 1
    assert w.hasLcAnyFailureState and w.isLcCoreOperable and not w.isLcOperable
    assert w.isXTaskFailed or w.isFwCompFailed
    w.CleanUpByOwnerRequest(PASS)


@pytest.mark.parametrize("value, cycle", [(25, 25), (0, 20), (-5, 20), (20.5, 20), (True, 20), ("25", 20)])
def test_guard_cycle_setting(lc, reports, value, cycle):
    w, _ = make()
    reports.take()
    w._GUpdateRunCycleLoopTimespanMS(value)
    assert w._LcWarden__f == cycle
    assert reports.codes() == ([] if cycle == 25 else [code("VFE_00347")])
    w.CleanUpByOwnerRequest(PASS)


def test_monitor_handover(lc):
    w, _ = make()
    mon = Mon()
    for bad in (None, object(), NS(isValid=True, _isDummyMonitor=False)):
        w._GSetLcMonitorImpl(bad)
    assert w._LcWarden__m is None
    w._GSetLcMonitorImpl(mon)
    gone = Mon()
    gone.CleanUpByOwnerRequest(1)
    w._GSetLcMonitorImpl(gone)
    assert w._LcWarden__m is mon
    w.CleanUpByOwnerRequest(PASS)


# ---------------------------------------------------------------------------------------
# Guard thread: start, setup, stop, join, states


@pytest.mark.parametrize("case, err, rec", [
    ("thread", "VFE_00354", "FE_LCSF_042"),
    ("semaphore", "VFE_00355", "FE_LCSF_043"),
    ("runner", "VFE_00356", "FE_LCSF_044"),
])
def test_start_refusals(lc, reports, case, err, rec):
    w, mgr = make()
    if case == "thread":
        start(w)
    reports.take()
    before = w._LcWarden__mst
    sem = threading.Lock() if case == "semaphore" else _PySemaphore(1)
    assert w._GStart(sem, None if case == "runner" else Runner()) is False
    assert [r.code for r in reports.take()] == [code(err)] and recorded() == code(rec)
    assert w._LcWarden__mst == before and (case == "thread") == (w._LcWarden__h is not None)
    finish(w)


@pytest.mark.parametrize("setup, state, recorded_code", [
    (True, S.eRunning, None),
    (False, S.eFailed, "FE_LCSF_046"),
    ("record", S.eFailed, "FE_LCSF_001"),
    (RuntimeError("setup raised"), S.eFailed, "FE_LCSF_046"),
])
def test_setup_outcomes_give_the_start_semaphore_once(lc, reports, monkeypatch, setup, state, recorded_code):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", lambda a: hooked.append(a.exc_value))
    w, mgr = make(Mgr(setup=setup))
    mgr.hold = threading.Event()
    runner = Runner()
    assert start(w, runner, mgr.hold) is True  # error-free right after the thread start
    assert w._LcWarden__mst == state and w._isGRunning == (state == S.eRunning)
    assert mgr.calls[0] == ("setup", PASS, ["--opts"], None) and w._LcWarden__s is None
    assert runner._bS == (setup if isinstance(setup, bool) else (False if setup == "record" else False))
    codes = reports.codes()
    assert (code("VUE_00032") in codes) == (state == S.eFailed)
    assert recorded() == (code(recorded_code) if recorded_code else None)
    if state == S.eRunning:
        sem = _PySemaphore(1)
        sem.acquire()
        w._GStop(sem)
        assert sem.acquire(timeout=30) and not sem.acquire(blocking=False)
        w._LcWarden__h.join(30)
        assert w._LcWarden__mst == S.eDone and w._LcWarden__isGStopped
    else:
        w._LcWarden__h.join(30)
        assert w._LcWarden__isGFailed and not w._LcWarden__isGStarted
    if isinstance(setup, BaseException):
        assert hooked == [setup]
    w._GJoin()  # returns at once: done or failed
    finish(w)
    assert runner.cleaned


def test_start_after_a_recorded_failure_answers_false_and_still_runs_the_setup(lc, reports):
    w, mgr = make()
    _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
    mgr.hold = threading.Event()
    sem = _PySemaphore(1)
    sem.acquire()
    assert w._GStart(sem, Runner()) is False
    assert mgr.in_setup.wait(30)
    reports.take()
    mgr.hold.set()
    assert sem.acquire(timeout=30) and w._LcWarden__mst == S.eFailed
    assert code("VUE_00032") in reports.codes() and recorded() == code("FE_LCSF_001")
    finish(w)


def test_stop_while_the_setup_runs_changes_nothing(lc):
    w, mgr = make()
    mgr.hold = threading.Event()
    sem = _PySemaphore(1)
    sem.acquire()
    assert w._GStart(sem, Runner())
    assert mgr.in_setup.wait(30)
    assert w._isGRunning and w._LcWarden__s is sem
    w._GStop(_PySemaphore(0))
    assert w._LcWarden__mst == S.eRunning and w._LcWarden__s is sem
    mgr.hold.set()
    assert sem.acquire(timeout=30)
    w._GStop(None)
    assert w._LcWarden__mst in (S.ePendingStop, S.eDone)
    w._GStop(None)  # a second stop changes nothing
    w._GJoin()
    assert w._LcWarden__mst == S.eDone and w.ToString() == "LcWarden(state: Done)"
    finish(w)


def test_state_queries_table(lc):
    w, _ = make()
    w._GStop(None)  # no thread: nothing
    w._GJoin()  # never started: returns at once
    assert (w._LcWarden__isGStarted, w._LcWarden__isGStopped, w._LcWarden__isGFailed, w._isGRunning) == \
        (False, False, False, False)
    assert w._LcWarden__mst == S.eInitialized
    start(w)
    assert (w._LcWarden__isGStarted, w._LcWarden__isGStopped, w._LcWarden__isGFailed, w._isGRunning) == \
        (True, False, False, True)
    assert w.ToString() == "LcWarden(state: Running)"
    w._GStop(None)
    w._GJoin()  # waits for the thread body to return
    assert not w._LcWarden__h.is_alive()
    assert (w._LcWarden__isGStarted, w._LcWarden__isGStopped, w._LcWarden__isGFailed, w._isGRunning) == \
        (True, True, False, False)
    finish(w)
    assert (w._LcWarden__isGStarted, w._LcWarden__isGStopped, w._LcWarden__isGFailed, w._isGRunning) == \
        (False, False, False, False)
    assert w._ToString() is None
    w._GJoin()
    w.CleanUpByOwnerRequest(PASS)  # a second clean-up does nothing


# ---------------------------------------------------------------------------------------
# Guard cycle: alive check, alarm, shutdown sequence, gate waits


def run_guard(mon, mgr=None, stop_at=None):
    """Starts a guard over `mon`; `stop_at` stops it from the alive query of that number."""
    mgr = mgr or Mgr(monitor=mon)
    mgr.monitor = mon
    w, _ = make(mgr)
    if stop_at is not None:
        prev = mon.on_query

        def on_query(n):
            prev(n)
            if n == stop_at:
                w._GStop(None)

        mon.on_query = on_query
    start(w)
    return w, mgr


@pytest.mark.parametrize("step, offset, enabled_at", [
    (lambda n: 0, 2, 22),  # the 21st pass without progress after the first record
    (lambda n: 2 * n, 2, 22),  # an advance of exactly the offset is no progress
    (lambda n: 3 * n, 2, None),  # more than the offset resets the count every pass
    (lambda n: 0 if n < 10 else 100, 2, 31),  # progress at the 10th, then 21 passes without
])
def test_alive_alarm_pass(chief, step, offset, enabled_at):
    W._LcWarden__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE = offset
    mon = Mon(step=step)
    w, mgr = run_guard(mon, stop_at=60)
    w._LcWarden__h.join(30)
    assert mon.enabled_at == enabled_at
    if enabled_at:
        assert not mon._isCsdsManagedByMR and mon._isCsdsShutdownGateOpened
        (entry,) = chief.entries
        assert entry.errorCode in (E.FE_00376, code("FE_00376")) and "321" in entry.shortMessage
    finish(w)


def test_alarm_while_the_main_runnable_runs_is_no_error_until_it_stops(chief):
    W._LcWarden__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE = 1
    mon = Mon()
    mon.tlb.isRunning = True
    mon.on_query = lambda n: setattr(mon.tlb, "isRunning", n < 40)
    w, mgr = run_guard(mon, stop_at=80)
    w._LcWarden__h.join(30)
    assert mon.enabled_at == 40 and len(chief.entries) == 1
    finish(w)


class FreqMon(Mon):
    freq = None
    _lcMonRunPhaseFreqMS = property(lambda self: self.freq)


@pytest.mark.parametrize("freq, offset", [(None, 1), (10, 1), (20, 1), (50, 2), (60, 3)])
def test_offset_with_a_20ms_guard_cycle(chief, freq, offset):
    mon = FreqMon()
    mon.freq = freq
    w, _ = run_guard(mon, Mgr(cycle=20), stop_at=3)
    w._LcWarden__h.join(30)
    assert W._LcWarden__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE == offset
    finish(w)


def test_offset_is_computed_once(chief):
    mon = FreqMon()
    mon.freq = 50
    w, _ = run_guard(mon, stop_at=3)
    w._LcWarden__h.join(30)
    assert W._LcWarden__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE == 50  # a 50 ms monitor cycle over a 1 ms guard cycle
    finish(w)
    mon = FreqMon()
    mon.freq = 60
    w, _ = run_guard(mon, Mgr(cycle=20), stop_at=3)
    w._LcWarden__h.join(30)
    assert W._LcWarden__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE == 50
    finish(w)


class BadMon(Mon):
    def _GetAliveCounter(self):
        super()._GetAliveCounter()
        return (1, None, 5)  # a number for the enabled flag


def test_malformed_alive_triple(chief, reports):
    mon = BadMon()
    w, _ = run_guard(mon, stop_at=3)
    w._LcWarden__h.join(30)
    assert reports.codes().count(code("VFE_00357")) >= 2 and w._LcWarden__md.aliveCounter is None
    finish(w)


def test_shutdown_sequence_driven_by_the_guard(chief, capsys, log_config):
    log_config(rel=True, level="eInfo")
    W._LcWarden__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE = 1
    mon = Mon()
    w, mgr = run_guard(mon)
    w._GJoin()
    (entry,) = chief.entries
    assert mgr.calls[1:] == [("failure", C.eCoreMain, entry, None, False), ("request", R.eRShutdown),
                             ("finalize", False)]
    assert mon._isCsdsShutdownGateOpened and mon._isCsdsPreShutdownGateOpened and not mon._isCsdsRunning
    assert w.isCoreMainFailed and w.isLcStopped and w._LcWarden__mst == S.eDone
    assert "Coordinated shutdown done." in capsys.readouterr().out
    finish(w)


@pytest.mark.parametrize("running", [True, False])
def test_shutdown_sequence_with_the_main_runnable_driving(chief, running):
    mon = Mon(by_mr=True)
    # The main runnable has opened its gates already (or the shutdown no longer runs).
    mon._OpenCoordinatedGate(_LcMonitorImpl._ELcMonStateFlag.ebfPreShutdownGate)
    mon._OpenCoordinatedGate(_LcMonitorImpl._ELcMonStateFlag.ebfShutdownGate)
    mon._EnableCoordinatedShutdown(True)
    if not running:
        mon._StopCoordinatedShutdown()
    w, mgr = run_guard(mon)
    w._GJoin()
    assert mgr.calls[1:] == [("request", R.eRShutdown), ("finalize", False)]
    assert not (mon._isCsdsRunning or mon._isCsdsIdle)
    assert w._LcWarden__mst == S.eDone and chief.entries == []
    finish(w)


def test_gate_wait_ends_when_the_main_task_dies_not_while_it_lives(chief):
    alive = threading.Event()
    main = threading.Thread(target=alive.wait, args=(60,))
    main.start()
    task = NS(isTerminated=False, dHThrd=main)
    mon = Mon(by_mr=True, tlb=NS(isRunning=True, elapsedTimeSinceLastUpdate=7, _taskInstance=task,
                                 lcCeaseTLB=None))
    mon._EnableCoordinatedShutdown(True)
    seen_alive = threading.Event()
    mon.on_query = lambda n: n == 40 and seen_alive.set()
    w, mgr = run_guard(mon)
    try:
        assert seen_alive.wait(30)  # 40 counts without progress: the alarm is on, the task lives
        assert w._isGRunning and [c[0] for c in mgr.calls[1:]] == [] and chief.entries == []
    finally:
        alive.set()
        main.join()
    w._GJoin()
    (entry,) = chief.entries
    assert mgr.calls[1:] == [("failure", C.eCoreMain, entry, None, False), ("request", R.eRShutdown),
                             ("finalize", False)]
    assert w._LcWarden__mst == S.eDone and not mon._isCsdsRunning
    finish(w)


@pytest.mark.parametrize("how", ["enabled before the start", "enabled while it waits", "stopped while it waits"])
def test_run_cycle_wakes_on_the_enabling_and_on_a_stop(chief, how):
    """A 60 s run cycle: the enabling of the coordinated shutdown (the monitor signals it) and a
    stop from another thread end the cycle's wait; a missed wake-up would take the whole cycle."""
    mon = Mon(by_mr=False)
    if how == "enabled before the start":
        mon._EnableCoordinatedShutdown(False)
    w, mgr = run_guard(mon, Mgr(monitor=mon, cycle=60000))
    if how == "enabled while it waits":
        mon._EnableCoordinatedShutdown(False)
    elif how == "stopped while it waits":
        w._GStop(None)
    h = w._LcWarden__h
    h.join(20)
    assert not h.is_alive() and w._LcWarden__mst == S.eDone
    ran_sequence = how != "stopped while it waits"
    assert (("finalize", False) in mgr.calls) is ran_sequence and mon._isCsdsShutdownGateOpened is ran_sequence
    finish(w)


def test_alive_alarm_from_the_engines_own_monitor(chief, monkeypatch):
    """The engine's own monitor answers the alive triple and its main task's block in C++: a main
    task whose counter stays and which no longer runs is noticed as with a monitor subclass."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskType
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet

    W._LcWarden__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE = 1
    for wait in ("SHUTDOWN_PHASE", "SHUTDOWN_PHASE_FWC", "SHUTDOWN_REQUEST"):  # the gates' waits, short
        monkeypatch.setattr(_LcMonitorImpl, f"_LcMonitorImpl__PER_{wait}_WAIT_TIMESPAN_MS", 40)
    mon = _LcMonitorImpl(PASS, NS(_HMLZBC=lambda **kw: None), _LcXPhaseHistory(1))
    try:
        mon._ActivateCsdsByMR(50)
        badge = _TaskEmblem(taskName_="main", taskID_=1, threadUID_=1, taskType_=_ETaskType.eCoreMainTask)
        block = mon._CreateTLB(NS(isValid=True), badge, _TaskXSheet(runPhaseFreqMS_=50), False)
        block.lcDynamicTLB._UpdateDynTLB(euRNumber_=7, tskState_=NS(isRunning=False, isTerminated=False))
        assert mon._mainTLB is block and mon._GetAliveCounter() == (False, None, 7)
        w, mgr = run_guard(mon)
        w._LcWarden__h.join(60)  # the alarm's shutdown sequence ends with the finalize's stop
        (entry,) = chief.entries
        assert entry.errorCode in (E.FE_00376, code("FE_00376"))
        assert mgr.calls[1] == ("failure", C.eCoreMain, entry, None, False) and ("finalize", False) in mgr.calls
        assert not mon._isCsdsManagedByMR and not mon._isCsdsRunning
        finish(w)
    finally:
        mon.CleanUpByOwnerRequest(PASS)
