"""Framework main task: construction with its failure table, the registration, start, stop,
custom-setup finalisation, shutdown relay and clean-up; and one framework main task run with a
lifecycle monitor, a proxy double, the real dispatcher and process manager and a task manager,
from construction to the join, leaving no thread behind."""
import threading
import time

from types import SimpleNamespace as NS

import pytest

import tmgrkit as K
from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, coremain as M, runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import svcdisp, svcmain, svcprocmgr
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import coretask as ct, taskboardimpl as TBI, taskkit as tk  # noqa: F401 (the import loads its module)
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager  # noqa: F401 (the import loads its module)
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl import _LcMonitorImpl
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure as F, _LcXPhaseHistory
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd

CM, S, ID = M._CoreMain, AS._AbsFwService, tk._EFwsID
PPASS = 41
PAUSE_MS = 20  # the main service's run period in these tests
WAIT = 30  # seconds: the bound of every wait here (a hang fails)


def recorded():
    f = F._GetLcFailure()
    return None if f is None else int(f.errorCode)


@pytest.fixture(autouse=True)
def engine(log_config):
    """A fresh failure record, the main service's run period, a service table with the main
    service alone (tests define more), a monitor; afterwards nothing registered."""
    keep = (getattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl"), rc._AbsRunnable._ARBackLogItem._FwDispInst)
    F._ClearInstance()
    F._SetLcXPhaseHistory(_LcXPhaseHistory(1))
    _TaskXSheet._ClsDepInjection(Cmd.eInject, PAUSE_MS)
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[ID.eSvcMain])
    w = NS(mon=_LcMonitorImpl(PPASS, NS(_HMLZBC=lambda **kw: None), _LcXPhaseHistory(1)))
    yield w
    main = getattr(CM, "_CoreMain__sgltn")
    if main is not None:
        main.CleanUp()
    for cls in (svcdisp._SvcDispatcher, svcprocmgr._SvcProcMgr):
        s = cls._GetInstance()
        if s is not None:
            s.CleanUp()
    w.mon.CleanUpByOwnerRequest(PPASS)
    S._ClsDepInjection(Cmd.eDeInject)
    _TaskXSheet._ClsDepInjection(Cmd.eDeInject)
    setattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl", keep[0])
    rc._AbsRunnable._ARBackLogItem._FwDispInst = keep[1]
    F._ClearInstance()


def define(*ids):
    S._ClsDepInjection(Cmd.eDeInject)
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=list(ids))


class Service(svcmain._SvcMain):
    """A main service whose awaited flag, done answer, shutdown action and clean-ups the test
    sees and sets (None: the real answer)."""

    cfg = {}  # "awaiting": a callable, "done": a truth value
    actions, cleaned = [], []

    _isAwaitingCustomSetup = property(lambda s: svcmain._SvcMain._isAwaitingCustomSetup.__get__(s)
                                      if "awaiting" not in s.cfg else s.cfg["awaiting"]())
    _isCustomSetupDone = property(lambda s: svcmain._SvcMain._isCustomSetupDone.__get__(s)
                                  if "done" not in s.cfg else s.cfg["done"])

    def _OnProcShutdownAction(self, sdAction_, failedCompID_=None, frcError_=None, atask_=None):
        Service.actions.append((sdAction_, failedCompID_, frcError_, atask_))
        return "answer"

    def _CleanUp(self):
        Service.cleaned.append("service")
        super()._CleanUp()


@pytest.fixture
def service_class():
    Service.cfg = {}
    Service.actions, Service.cleaned = [], []
    prev = M._SetMainServiceClass(Service)
    yield Service
    M._SetMainServiceClass(prev)


def test_classes():
    assert CM.__module__ == M.__name__ and M._ICoreMain.__module__ == M.__name__
    assert CM.__bases__ == (ct._CoreTask, M._ICoreMain)
    i = M._ICoreMain()
    assert (i._StartCoreMain(None), i._StopCoreMain(), i._FinalizeCustomSetup(), i._ProcShutdownAction(R.eRShutdown)) \
        == (None, None, None, None)


def test_construction_registers_the_main_task(engine, reports):
    main = CM(engine.mon)
    assert getattr(CM, "_CoreMain__sgltn") is main and reports.codes() == [] and recorded() is None
    e, prf, svc = main.taskEmblem, main._CoreMain__mp, main._CoreMain__mr
    assert e.isCoreMain and e.isCoreTask and not e.isEnclosingPyThread
    assert prf.isValid and int(prf.taskRightsMask) == 0x801C and prf.isExternalQueueOnSizeBlocking is False
    assert type(svc) is svcmain._SvcMain and svc._lcMonitorImpl is engine.mon and main._dxUnit is svc
    assert main._daprofile is prf and svc._dTask is main


@pytest.mark.parametrize("replace, valid", [
    (None, True),  # the framework task's own _isInvalid: read in C++
    ("class", False),  # a replacement on the class is asked by name
    ("subclass", False),
])
def test_main_task_validity_read_in_cpp_or_by_name(engine, monkeypatch, replace, valid):
    cls = CM
    if replace == "subclass":
        cls = type("Sub", (CM,), {"_isInvalid": property(lambda s: True)})
    main = cls(engine.mon)
    if replace == "class":
        monkeypatch.setattr(CM, "_isInvalid", property(lambda s: True))
    assert main.isValid is valid and main.isErrorFree is (valid and main.taskError.isErrorFree)
    assert main.isRunning is False and main.taskEmblem.isCoreMain


class Invalid(svcmain._SvcMain):
    """A main service that keeps its monitor but answers no runnable type: its task profile is
    refused. Its clean-up requests are counted."""

    cleaned = 0
    _rblType = property(lambda s: None if s._lcMonitorImpl is not None else svcmain._SvcMain._rblType.__get__(s))

    def _CleanUp(self):
        Invalid.cleaned += 1


class NoTaskNotification(svcmain._SvcMain):
    """A main service without the callback the task's error record needs: no task emblem."""

    _OnTENotification = None


class RefusesTask(svcmain._SvcMain):
    """A main service that does not take its task: the task part fails after its emblem."""

    def _RblSetTask(self, tsk_):
        pass


@pytest.mark.parametrize("case, lc_code, codes", [
    ("registered", "FE_LCSF_010", ["VFE_00079"]),
    ("no monitor", "FE_LCSF_011", ["VFE_00080"]),
    ("invalid monitor", "FE_LCSF_012", ["VFE_00066", "FE_LCSF_012"]),
    ("invalid profile", "FE_LCSF_013", ["FE_00291", "FE_LCSF_013"]),
    ("no emblem", "FE_LCSF_014", ["FE_00072", "FE_LCSF_014"]),
    ("task refused", "FE_LCSF_014", ["FE_LCSF_014"]),
])
def test_refused_construction(engine, reports, case, lc_code, codes):
    Invalid.cleaned = 0
    first = CM(engine.mon) if case == "registered" else None
    mon, cls = engine.mon, None
    if case == "no monitor":
        mon = object()
    elif case == "invalid monitor":
        mon = _LcMonitorImpl(PPASS + 1, NS(_HMLZBC=lambda **kw: None), _LcXPhaseHistory(1))
        mon.CleanUpByOwnerRequest(PPASS + 1)
    cls = {"invalid profile": Invalid, "no emblem": NoTaskNotification, "task refused": RefusesTask}.get(case)
    prev = M._SetMainServiceClass(cls) if cls else None
    try:
        reports.take()
        main = CM(mon)
    finally:
        if cls:
            M._SetMainServiceClass(prev)
    assert reports.codes() == [code(c) for c in codes] and recorded() == code(lc_code)
    assert getattr(CM, "_CoreMain__sgltn") is first  # the registered one, untouched
    assert main._CoreMain__mp is None and main._CoreMain__mr is None
    assert main._bCleanedUp is (lc_code in ("FE_LCSF_010", "FE_LCSF_011", "FE_LCSF_014"))
    assert Invalid.cleaned == (case == "invalid profile")
    if first is not None:
        assert first.isValid and first._CoreMain__mr._lcMonitorImpl is engine.mon
    elif case != "invalid profile":  # nothing kept: the main service is gone
        assert S._GetFwsInstance(ID.eSvcMain) is None
        main.CleanUp()  # the clean-up of an unregistered object releases nothing


class Driven(CM):
    """A main task whose framework-task answers the test sets: the start's and stop's answers,
    whether it runs and whether the lifecycle mode is normal; calls are recorded."""

    def __init__(self, lcMon_):
        super().__init__(lcMon_)
        self.calls = []
        self.start = self.stop = self.normal = self.runs = True

    def StartTask(self, semStart_=None, tskOpPCheck_=None, curTask_=None):
        self.calls.append(("start", semStart_))
        if self.start and semStart_ is not None:
            threading.Timer(0.01, semStart_.Give).start()  # the new thread's start signal
        return self.start

    def StopTask(self, bCancel_=False, semStop_=None, tskOpPCheck_=None, curTask_=None):
        self.calls.append(("stop", semStop_))
        return self.stop

    isRunning = property(lambda s: s.runs() if callable(s.runs) else s.runs)

    def _PcIsLcDelegateModeNormal(self):
        return self.normal


@pytest.mark.parametrize("start, runs, sem, ok, codes", [
    (True, True, True, True, []),
    (True, True, False, True, []),
    (True, False, True, False, ["VUE_00003"]),
    (False, True, True, False, ["VUE_00002"]),  # no wait for a semaphore nobody gives
])
def test_start(engine, reports, start, runs, sem, ok, codes):
    main = Driven(engine.mon)
    main.start, main.runs = start, runs
    s = _BinarySemaphore(take_=True) if sem else None
    assert main._StartCoreMain(s) is ok and main.calls == [("start", s)]
    assert reports.codes() == [code(c) for c in codes]
    if s is not None:
        assert s.TakeNowait() is False  # taken by the start, or never given
        s.CleanUp()


@pytest.mark.parametrize("answer, codes", [(True, []), (False, ["VUE_00004"])])
def test_stop(engine, reports, answer, codes):
    main = Driven(engine.mon)
    main.stop = answer
    s = _BinarySemaphore(take_=True)
    assert main._StopCoreMain(semStop_=s) is answer and main._StopCoreMain() is answer
    assert main.calls == [("stop", s), ("stop", None)]
    assert reports.codes() == [code(c) for c in codes] * 2
    s.CleanUp()


def test_finalize_refused_outside_normal_mode(engine, reports, service_class):
    main = Driven(engine.mon)
    main.normal = False
    Service.cfg["awaiting"] = lambda: pytest.fail("no poll outside the normal mode")
    assert main._FinalizeCustomSetup() is False and reports.codes() == [code("VFE_00081")]


@pytest.mark.parametrize("done, codes", [(True, []), (False, ["VUE_00005"])])
def test_finalize_without_awaiting(engine, reports, service_class, done, codes):
    main = Driven(engine.mon)
    Service.cfg.update(awaiting=lambda: False, done=done)
    t0 = time.monotonic()
    assert main._FinalizeCustomSetup() is done and reports.codes() == [code(c) for c in codes]
    assert time.monotonic() - t0 < PAUSE_MS / 1000  # no pause


def test_finalize_polls_until_the_services_were_started(engine, reports, service_class):
    main = Driven(engine.mon)
    polls = []

    def awaiting():
        polls.append(time.monotonic())
        return len(polls) < 3

    Service.cfg.update(awaiting=awaiting, done=True)
    assert main._FinalizeCustomSetup() is True and len(polls) == 3 and reports.codes() == []
    assert all(b - a >= PAUSE_MS / 1000 * 0.9 for a, b in zip(polls, polls[1:]))  # one poll per run period


def test_finalize_ends_when_the_main_task_ended(engine, reports, service_class):
    """A main task that ended before it started the services never clears the awaited flag:
    the poll ends within two run periods with false."""
    main = Driven(engine.mon)
    ended = threading.Event()
    main.runs = lambda: not ended.is_set()
    Service.cfg["awaiting"] = lambda: True
    threading.Timer(0.05, ended.set).start()
    t0 = time.monotonic()
    assert main._FinalizeCustomSetup() is False
    assert time.monotonic() - t0 < 0.05 + 2 * PAUSE_MS / 1000 + 0.5  # slack for a loaded machine
    assert reports.codes() == [code("VUE_00005")]
    t0 = time.monotonic()
    assert main._FinalizeCustomSetup() is False and time.monotonic() - t0 < 2 * PAUSE_MS / 1000 + 0.5


def test_shutdown_relay_and_clean_up(engine, reports, service_class):
    main = CM(engine.mon)
    svc, prf = main._CoreMain__mr, main._CoreMain__mp
    assert main._ProcShutdownAction(R.eRPreShutdown, failedCompID_=3, frcError_="e", atask_=main) == "answer"
    assert main._ProcShutdownAction(R.eRShutdown) == "answer"
    assert Service.actions == [(R.eRPreShutdown, 3, "e", main), (R.eRShutdown, None, None, None)]
    main.CleanUp()
    assert getattr(CM, "_CoreMain__sgltn") is None and main._CoreMain__mr is None and main._CoreMain__mp is None
    assert svc._rblType is None and not prf.isValid and main._isInvalid and Service.cleaned == ["service"]
    assert main._ProcShutdownAction(R.eRShutdown) is False and len(Service.actions) == 2
    main.CleanUp()
    assert Service.cleaned == ["service"] and reports.codes() == []
    assert CM(engine.mon).isValid  # a new construction registers again


# ---------------------------------------------------------------------------------------------
# One run: construction, start (dispatcher, then process manager), finalisation, stop, join


@pytest.fixture
def board(engine):
    tb = K.make_manager(real_threads=True)
    yield tb
    K.drop_manager()


def test_main_task_runs_the_framework_services(engine, board, reports, monkeypatch):
    define(ID.eSvcMain, ID.eSvcDisp, ID.eSvcProcMgr)
    before = set(threading.enumerate())
    started = []
    for cls in (svcdisp._SvcDispatcher, svcprocmgr._SvcProcMgr):
        real = cls.Start
        monkeypatch.setattr(cls, "Start", lambda s, *a, real=real, **k: started.append(type(s)) or real(s, *a, **k),
                            raising=False)
    main = CM(engine.mon)
    assert main.isValid and board._AddTaskEntry(main, bRemoveAutoEnclTE_=True) == main.dtaskUID
    disp, pmgr = svcdisp._SvcDispatcher._GetInstance(), svcprocmgr._SvcProcMgr._GetInstance()
    assert main._CoreMain__mr._SvcMainBase__dc == {int(ID.eSvcDisp): disp, int(ID.eSvcProcMgr): pmgr}
    sem = _BinarySemaphore(take_=True)
    try:
        assert main._StartCoreMain(sem) is True and main.isRunning
    finally:
        sem.CleanUp()
    assert main._FinalizeCustomSetup() is True
    assert started == [svcdisp._SvcDispatcher, svcprocmgr._SvcProcMgr] and disp.isRunning and pmgr.isRunning
    threads = {main.dHThrd, disp._dTask.dHThrd, pmgr._dTask.dHThrd}
    assert len(threads) == 3 and all(t.is_alive() for t in threads)
    assert main._StopCoreMain() is True and main.JoinTask() is True
    for svc in (disp, pmgr):
        task = svc._dTask
        assert task.StopTask() is True and task.JoinTask() is True
    board._StopAllTasks(bCleanupStoppedTasks_=True, lstSkipTaskIDs_=[main.dtaskUID])
    main.CleanUp()
    for th in threads:
        th.join(WAIT)
    assert not any(t.is_alive() for t in threads) and set(threading.enumerate()) <= before
    assert getattr(CM, "_CoreMain__sgltn") is None
    assert [r for r in reports.codes() if r < 0] == []


class NoServices(svcmain._SvcMain):
    """A main service whose run ends at its ready-to-run step, before it starts the services."""

    def _OnRunProgressNotification(self, eRunProgressID_):
        return None if eRunProgressID_.isReadyToRun else True


def test_finalize_after_the_main_task_ended_before_the_services(engine, board, reports):
    define(ID.eSvcMain, ID.eSvcDisp, ID.eSvcProcMgr)
    prev = M._SetMainServiceClass(NoServices)
    try:
        main = CM(engine.mon)
    finally:
        M._SetMainServiceClass(prev)
    assert board._AddTaskEntry(main, bRemoveAutoEnclTE_=True) == main.dtaskUID
    sem = _BinarySemaphore(take_=True)
    try:
        main._StartCoreMain(sem)
    finally:
        sem.CleanUp()
    assert main.JoinTask() is True and not main.isRunning
    assert main._CoreMain__mr._isAwaitingCustomSetup  # the services were never started
    reports.take()
    t0 = time.monotonic()
    assert main._FinalizeCustomSetup() is False
    assert time.monotonic() - t0 < 2 * PAUSE_MS / 1000 + 0.5  # slack for a loaded machine
    assert reports.codes() == [code("VUE_00005")]
    assert not svcdisp._SvcDispatcher._GetInstance().isRunning
    main.dHThrd.join(WAIT)
    assert not main.dHThrd.is_alive()


@pytest.mark.parametrize("when", ["before", "while waiting"])
def test_finalize_wakes_when_the_main_service_clears_the_awaited_flag(engine, reports, when):
    """The engine's own main service signals the flag's change: the wait ends then, not after
    its run period (here 20 s; a missed wake-up would take that long)."""
    _TaskXSheet._ClsDepInjection(Cmd.eDeInject)
    _TaskXSheet._ClsDepInjection(Cmd.eInject, 20000)
    main = Driven(engine.mon)
    svc = main._CoreMain__mr
    assert svc._isAwaitingCustomSetup is True
    clearer = threading.Thread(target=svc._StartFWCs)
    if when == "before":
        clearer.start()
        clearer.join(WAIT)
    t0 = time.monotonic()
    if when != "before":
        clearer.start()
    assert main._FinalizeCustomSetup() is True
    assert time.monotonic() - t0 < 10 and reports.codes() == []
    clearer.join(WAIT)
