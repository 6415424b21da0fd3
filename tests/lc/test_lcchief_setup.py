"""Lifecycle manager, its private machinery: the setup sequence by target scope and its failure rows
(with the boost, the core components and the step to full IPC), the scope step, the processing of
shutdown requests with its once-only services' shutdown run, and the join of tasks and processes.
The guard, the dependency manager, the monitor, the proxy, the task manager and the units are
doubles; the setup runs on the test thread."""
import enum
import math
import threading
from types import SimpleNamespace as NS

import pytest

import quarvex
from helpers import code
from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS
from redovurava._qrte._duv.fwssys.fwcore.base.timekit import _KpiLogBook
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice import _AbsFwService
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard as TB
from redovurava._qrte._duv.fwssys.fwcore.lc import lcchief as L
from redovurava._qrte._duv.fwssys.fwcore.lc import lcdelegate as LDG
from redovurava._qrte._duv.fwssys.fwcore.lc import lcdepbroker as LDB
from redovurava._qrte._duv.fwssys.fwcore.lc import lcwarden as LW
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID as CID, _ELcScope as SC, _ILcWarden, _LcConfig
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcwatchimpl as LWI
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc import _HCLZ
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import (_ELcKpiID as K, _ELcXPhase as X, _LcFailure,
                                                             _LcXPhaseHistory)
from redovurava._qrte._duv.fwssys.fwcore.logging import vlogfront as VL
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as EX
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as E

M = L._LcManager
PASS = 4343


def f(obj, name):
    return getattr(obj, "_LcManager__" + name)


def recorded():
    rec = _LcFailure._GetLcFailure()
    return None if rec is None else rec.errorCode


def states():
    xh = _LcFailure._GetLcXPhaseHistory()
    return [x for x in X if xh.IsLcExecutionStateSet(x)]


class Phase:
    """The lifecycle state as the guard double keeps it: the components reported started."""

    def __init__(self):
        self.started, self.isTaskManagerFailed, self.hasLcAnyFailureState = set(), False, False
        self.isLcStopped = self.isLcFailed = False

    isLcStarted = property(lambda self: CID.eLcChief in self.started)
    isTaskManagerStarted = property(lambda self: CID.eTMgr in self.started)
    isCoreMainStarted = property(lambda self: CID.eCoreMain in self.started)

    def ToString(self, bCompact_=False):
        return "phase"


class Guard:
    def __init__(self, ppass_, lcChiefTIF_):
        self.phase, self.calls, self.refuse, self.isLcCoreOperable = Phase(), [], set(), True
        self._LcWarden__h = None

    def _GGetLcPhase(self, bBypassApiLock_=False):
        return self.phase

    def _GSetLcOperationalState(self, lcCID_, bStartStopFlag_, atask_=None):
        self.calls.append(("op", lcCID_, bStartStopFlag_))
        if lcCID_ in self.refuse:
            return False
        (self.phase.started.add if bStartStopFlag_ else self.phase.started.discard)(lcCID_)
        return True

    def _GUpdateRunCycleLoopTimespanMS(self, rclTSMS_):
        self.calls.append(("cycle", rclTSMS_))

    def _GSetLcMonitorImpl(self, lcwatchimpl_):
        self.calls.append(("monitor", lcwatchimpl_))

    def CleanUpByOwnerRequest(self, ppass_):
        pass


class Policy:
    _myPPass, isValid, _isReleaseModeEnabled = PASS, True, True

    def CleanUpByOwnerRequest(self, ppass_):
        pass


class World:
    """What the doubles answer, set by each case before the setup runs."""

    def __init__(self):
        self.fail, self.record_on_fail, self.dm_scope = set(), None, SC.ePreIPC
        self.mon_valid, self.tm, self.proxy_tm, self.start_ok, self.finalize_ok = True, True, True, True, True
        self.events, self.dm, self.guard = [], None, None
        self.tmgr = NS(_SetLcMonitorImpl=lambda m: self.events.append(("tm-monitor", m)))


@pytest.fixture
def world(monkeypatch, log_config):
    w = World()

    class DM:
        def __init__(self, ppass_, suPolicy_, lcWarden_, startOptions_):
            self.lcScope, self.asked, self.cleaned = w.dm_scope, [], []
            self.subsystemConfigSupervisor = NS(subsystemConfigIPC=NS(lcWardenRunCycleLoopTimespanMS=20))
            self.fwConfig = NS(coreStartupConfig="startup-config")
            w.dm = self

        def UpdateLcScope(self, tgtScope_, bForceReinject_=False, bFinalize_=False):
            self.asked.append((tgtScope_, bForceReinject_, bFinalize_))
            if (tgtScope_, bFinalize_) in w.fail:
                if w.record_on_fail is not None:
                    _LcFailure.CheckSetLcSetupFailure(w.record_on_fail)
                return EX.eStopOrNOK
            self.lcScope = tgtScope_
            return EX.eContinueOrOK

        def CleanUpByOwnerRequest(self, ppass_):
            self.cleaned.append(ppass_)

    class Mon:
        def __init__(self, ppass_, rst_, xhist_):
            self.isValid, self._isDummyMonitor, self.args = w.mon_valid, False, (ppass_, rst_, xhist_)

        def CleanUpByOwnerRequest(self, ppass_):
            w.events.append("monitor-cleaned")

    class Pxy:
        def __init__(self, ppass_, lcScope_, lcWarden_, lcMon_, startupCfg_, mainXT_):
            self.args = (ppass_, lcScope_, lcWarden_, lcMon_, startupCfg_, mainXT_)

        def _PxyGetTaskBoard(self):
            return w.tmgr if w.proxy_tm else None

        def _PxyStartCoreMain(self):
            w.events.append("start-coremain")
            return w.start_ok

        def _PxyFinalizeSetup(self):
            w.events.append("custom-setup")
            return w.finalize_ok

        def CleanUpByOwnerRequest(self, ppass_):
            w.events.append("proxy-cleaned")

    class G(Guard):
        def __init__(self, ppass_, lcChiefTIF_):
            super().__init__(ppass_, lcChiefTIF_)
            w.guard = self

    _LcFailure._ClearInstance()
    _LcFailure._SetLcXPhaseHistory(_LcXPhaseHistory(PASS))
    monkeypatch.setattr(_LcFailure, "_SetCurrentLcPhase", staticmethod(lambda *a: None))
    monkeypatch.setattr(_LcFailure, "_PrintLcResult", staticmethod(lambda *a: None))
    _KpiLogBook._CreateStartupKPI(K.eFwStartRequest)
    register = _HCLZ()
    monkeypatch.setattr(_HCLZ, "_HMLZBA", staticmethod(lambda: register))
    monkeypatch.setattr(SS._SSysCommons, "_HMDivCG", staticmethod(lambda rs: None))
    monkeypatch.setattr(VL._VLoggingImpl, "_HMDivCG", staticmethod(lambda rs: None))
    monkeypatch.setattr(LW, "_LcWarden", G)
    monkeypatch.setattr(LDB, "_LcDepManager", DM)
    monkeypatch.setattr(LWI, "_LcMonitorImpl", Mon)
    monkeypatch.setattr(LDG, "_LcDelegate", Pxy)
    monkeypatch.setattr(TB, "_TaskBoard", lambda: w.tmgr if w.tm else None)
    monkeypatch.setattr(TB, "_TTaskBoard", lambda: w.tmgr if w.tm else None)
    monkeypatch.setattr(_LcConfig, "_LcConfig__eTargetScope", SC.eFullIPC)
    setattr(M, "_LcManager__sgltn", None)
    _ILcWarden._sgltn = None
    w.mp = monkeypatch
    yield w
    s = getattr(M, "_LcManager__sgltn")
    if s is not None:
        s.CleanUpByOwnerRequest(s._myPPass)
    setattr(M, "_LcManager__sgltn", None)
    _ILcWarden._sgltn = None
    _LcFailure._ClearInstance()


def run_setup(world, target=SC.eFullIPC, before=None):
    lcm = M(PASS, Policy(), [])
    world.mp.setattr(_LcConfig, "_LcConfig__eTargetScope", target)
    if before is not None:
        before(lcm)
    return lcm, lcm._HMBS(PASS, [], None)


# ---------------------------------------------------------------------------------------
# The setup sequence by target scope


@pytest.mark.parametrize("target,boost,asked,handed", [
    (SC.ePreIPC, [], [], False),
    (SC.eSemiIPC, [X.eSemiBoostPhase], [(SC.eSemiIPC, False, False)], False),
    (SC.eFullIPC, [X.eSemiBoostPhase, X.eFullBoostPhase],
     [(SC.eSemiIPC, False, False), (SC.eFullIPC, False, False), (SC.eFullIPC, False, True)], True),
])
def test_setup_by_target_scope(world, reports, target, boost, asked, handed):
    _KpiLogBook._GetStartupKPI().AddKPI(K.eTextDBCreate)
    lcm, res = run_setup(world, target)
    assert res is True and recorded() is None
    assert set(states()) == {X.ePreConfigPhase, X.eConfigPhase, X.eCustomSetupPhase, X.eSetupPassed,
                             X.eRuntimePhase, *boost}
    assert world.dm.asked == asked and f(lcm, "dm") is world.dm and f(lcm, "ts") == target
    assert f(lcm, "curLcScope") == target and ("cycle", 20) in world.guard.calls
    book = _KpiLogBook._GetStartupKPI()
    kpis = [K.eLcConfigEnd, K.eLcBoostStart, K.eLcBoostEnd, K.eLcCustomSetupStart, K.eLcCustomSetupEnd]
    assert [book.IsAddedKPI(k) for k in kpis] == [target != SC.ePreIPC] * 5
    kpi_lines = [r for r in reports.take() if r.log_type == "KPI"]
    if target == SC.ePreIPC:
        assert f(lcm, "mi") is None and f(lcm, "pi") is None and kpi_lines == [] and world.events == []
        return
    mon, pxy = f(lcm, "mi"), f(lcm, "pi")
    assert mon.args == (lcm._myPPass, f(lcm, "rs"), f(lcm, "xh"))
    assert pxy.args[1:] == (SC.eSemiIPC if target == SC.eSemiIPC else SC.eFullIPC, world.guard, mon,
                            "startup-config", None)
    assert names(world.events) == ["start-coremain"] + (["tm-monitor"] if handed else []) + ["custom-setup"]
    monitor_calls = [c for c in world.guard.calls if c[0] == "monitor"]
    assert monitor_calls == ([("monitor", mon)] if handed else [])
    assert [c for c in world.guard.calls if c[0] == "op"] == [("op", CID.eLcChief, True), ("op", CID.eTMgr, True),
                                                              ("op", CID.eCoreMain, True)]
    # the two timing lines are printed in release mode as well; the KPI book itself is not
    assert len(kpi_lines) == 2


def names(events):
    return [e if isinstance(e, str) else e[0] for e in events]


@pytest.mark.parametrize("case,first,reported,target", [
    ("failed-before", "FE_LCSF_001", [], SC.eFullIPC),
    ("history", "FE_LCSF_060", [], SC.eFullIPC),
    ("chief-refused", "FE_LCSF_102", [], SC.eFullIPC),
    ("dm-no-scope", "FE_LCSF_102", [], SC.eFullIPC),
    ("target-idle", "FE_LCSF_052", ["VFE_00367"], SC.eFullIPC),
    ("semi-step", "FE_LCSF_063", ["VFE_00369"], SC.eFullIPC),
    ("semi-step-own-record", "FE_LCSF_036", ["VFE_00369"], SC.eFullIPC),
    ("no-task-manager", "FE_LCSF_063", ["VFE_00376", "VFE_00369"], SC.eFullIPC),
    ("full-step", "FE_LCSF_063", [], SC.eFullIPC),
    ("monitor-invalid", "FE_LCSF_070", [], SC.eFullIPC),
    ("proxy-without-tm", "FE_LCSF_071", [], SC.eFullIPC),
    ("coremain-refused", "FE_LCSF_001", [], SC.eFullIPC),
    ("semi-coremain-refused", "FE_LCSF_001", [], SC.eSemiIPC),
    ("start-coremain", "FE_LCSF_051", [], SC.eFullIPC),
    ("not-operable", "FE_LCSF_061", [], SC.eFullIPC),
    ("custom-setup", "FE_LCSF_062", [], SC.eFullIPC),
    ("finalize-scope", "FE_LCSF_063", [], SC.eFullIPC),
])
def test_setup_failures(world, reports, case, first, reported, target):
    def before(lcm):
        if case == "failed-before":
            _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
        elif case == "history":
            _LcFailure._GetLcXPhaseHistory()._RemoveExecutionState(X.ePreConfigPhase, lcm)
        elif case == "chief-refused":
            world.guard.refuse.add(CID.eLcChief)
        elif case == "dm-no-scope":
            world.dm_scope = None
        elif case == "target-idle":
            world.mp.setattr(_LcConfig, "_LcConfig__eTargetScope", SC.eIdle)
        elif case.startswith("semi-step"):
            world.fail.add((SC.eSemiIPC, False))
            if case == "semi-step-own-record":
                world.record_on_fail = E.FE_LCSF_036
        elif case == "no-task-manager":
            world.tm = False
        elif case == "full-step":
            world.fail.add((SC.eFullIPC, False))
        elif case == "monitor-invalid":
            world.mon_valid = False
        elif case == "proxy-without-tm":
            world.proxy_tm = False
        elif case.endswith("coremain-refused"):
            world.guard.refuse.add(CID.eCoreMain)
        elif case == "start-coremain":
            world.start_ok = False
        elif case == "not-operable":
            world.guard.isLcCoreOperable = False
        elif case == "custom-setup":
            world.finalize_ok = False
        elif case == "finalize-scope":
            world.fail.add((SC.eFullIPC, True))

    lcm, res = run_setup(world, target, before)
    assert res is False and recorded() == code(first)
    got = reports.codes()
    assert got.count(code(first)) <= 1
    for c in reported:
        assert code(c) in got
    # the first failure stays the one on record: no later setup failure of the sequence is added
    for later in ("FE_LCSF_051", "FE_LCSF_061", "FE_LCSF_062", "FE_LCSF_109"):
        if later != first:
            assert code(later) not in got
    if case in ("chief-refused", "dm-no-scope"):
        assert world.dm.cleaned == [PASS] and f(lcm, "dm") is None and f(lcm, "ts") is None
    if case in ("proxy-without-tm", "coremain-refused", "semi-coremain-refused"):
        assert f(lcm, "mi") is None and f(lcm, "pi") is None
        assert names(world.events)[-2:] == ["proxy-cleaned", "monitor-cleaned"]
        if case == "proxy-without-tm":
            assert ("op", CID.eTMgr, False) in world.guard.calls
        else:
            assert "CoreMain" in _LcFailure._GetLcFailure().errorMessage
    if case == "target-idle":
        assert world.dm.asked == []
    if case in ("failed-before", "history"):
        assert world.dm is None and X.eConfigPhase not in states()


def test_timing_line_that_cannot_be_formed_is_skipped(world, reports):
    """A book without the text database's KPI: its timing line is skipped, nothing reported."""
    book = _KpiLogBook(K.eFwStartRequest)
    book.AddKPI(K.eLcConfigStart)
    lcm, res = run_setup(world, before=lambda lcm: setattr(lcm, "_LcManager__kpi", book))
    got = reports.take()
    assert res is True and [r.log_type for r in got] == ["KPI"] and "Custom setup" in str(got[0].text)


def test_setup_report_of_a_first_fatal_error(world, reports):
    VL._LogOEC(True, E.VFE_00001)
    lcm, res = run_setup(world)
    assert res is True and code("VFE_00375") in reports.codes()


def test_kpi_book_printed_outside_release_mode(world, reports):
    _KpiLogBook._GetStartupKPI().AddKPI(K.eTextDBCreate)
    Policy._isReleaseModeEnabled = False
    try:
        lcm, res = run_setup(world)
    finally:
        Policy._isReleaseModeEnabled = True
    assert res is True and len([r for r in reports.take() if r.log_type == "KPI"]) == 3


# ---------------------------------------------------------------------------------------
# The scope step


@pytest.fixture
def scoped(world):
    lcm = M(PASS, Policy(), [])
    world.mp.setattr(_LcConfig, "_LcConfig__eTargetScope", SC.eFullIPC)
    dm = LDB._LcDepManager(PASS, None, None, None)
    setattr(lcm, "_LcManager__dm", dm)
    f(lcm, "xh")._AddExecutionState(X.eConfigPhase, lcm)
    return lcm


@pytest.mark.parametrize("src,dst,flags,asked,ops", [
    (SC.eFullIPC, SC.eFullIPC, {}, [], []),
    (SC.eFullIPC, SC.eFullIPC, dict(bForceReinject_=True, bFinalize_=True), [(SC.eFullIPC, True, False)], []),
    (SC.eFullIPC, SC.eFullIPC, dict(bFinalize_=True), [(SC.eFullIPC, False, True)], []),
    (SC.ePreIPC, SC.eFullIPC, {}, [(SC.eSemiIPC, False, False)], [("op", CID.eTMgr, True)]),
    (SC.eSemiIPC, SC.eFullIPC, dict(bFinalize_=True), [(SC.eFullIPC, False, False)], []),
    (SC.eFullIPC, SC.eIdle, {}, [(SC.eSemiIPC, False, False)], []),
    (SC.eSemiIPC, SC.eIdle, {}, [(SC.ePreIPC, False, False)], [("op", CID.eTMgr, False)]),
    (SC.ePreIPC, SC.eIdle, {}, [(SC.eIdle, False, False)], []),
])
def test_scope_step(world, scoped, src, dst, flags, asked, ops):
    world.dm.lcScope = src
    assert scoped._LcManager__UpdateScope(src, dst, **flags) is True
    assert world.dm.asked == asked and [c for c in world.guard.calls if c[0] == "op"] == ops
    assert recorded() is None


@pytest.mark.parametrize("case,result,first,reported", [
    ("tm-failed", True, None, []),
    ("no-task-manager", False, "FE_LCSF_063", ["VFE_00376"]),
    ("op-refused", False, "FE_LCSF_063", ["VFE_00377"]),
    ("dm-own-record", False, "FE_LCSF_036", []),
    ("dm-quiet", False, "FE_LCSF_063", []),
    ("failed-before-config", True, "FE_LCSF_001", []),
    ("after-setup", False, None, []),
])
def test_scope_step_failures(world, scoped, reports, case, result, first, reported):
    src, dst = SC.ePreIPC, SC.eSemiIPC
    if case == "tm-failed":
        src, dst = SC.eSemiIPC, SC.ePreIPC
        world.guard.phase.isTaskManagerFailed = True
    elif case == "no-task-manager":
        world.tm = False
    elif case == "op-refused":
        world.guard.refuse.add(CID.eTMgr)
    elif case in ("dm-own-record", "dm-quiet", "after-setup"):
        world.fail.add((SC.eSemiIPC, False))
        world.record_on_fail = E.FE_LCSF_036 if case == "dm-own-record" else None
        if case == "after-setup":
            for x in (X.eSemiBoostPhase, X.eCustomSetupPhase, X.eSetupPassed):
                f(scoped, "xh")._AddExecutionState(x, scoped)
    elif case == "failed-before-config":
        f(scoped, "xh")._RemoveExecutionState(X.eConfigPhase, scoped)
        _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
    world.dm.lcScope = src
    assert scoped._LcManager__UpdateScope(src, dst) is result
    assert recorded() == (None if first is None else code(first))
    got = reports.codes()
    for c in reported:
        assert code(c) in got
    if case == "tm-failed":
        assert world.guard.calls == [] and world.dm.asked == [(SC.ePreIPC, False, False)]
    if case == "failed-before-config":
        assert world.dm.asked == []


# ---------------------------------------------------------------------------------------
# Shutdown requests


class SDProxy:
    def __init__(self, accept=True):
        self.accept, self.calls = accept, []

    def _PxyCheckSDRequest(self, sdRequest_):
        self.calls.append(("check", sdRequest_))
        return self.accept

    def _PxyOnProcSDRequest(self, sdRequest_, **kw):
        self.calls.append(("proc", sdRequest_))

    def _PxyCheckSetCurSDPhase(self, sdRequest_, failedCompID_=None):
        self.calls.append(("phase", sdRequest_, failedCompID_))

    def CleanUpByOwnerRequest(self, ppass_):
        pass


class SDMonitor:
    def __init__(self, rs):
        self.rs, self.enabled = rs, 0

    def _EnableCoordinatedShutdown(self):
        self.enabled += 1
        self.rs._HMLZBC(bCsdsEnabled_=True)

    def CleanUpByOwnerRequest(self, ppass_):
        pass


@pytest.fixture
def sd(world):
    """A running manager with a proxy, a monitor and a task manager whose coordinated stop is
    recorded (and can be held open)."""
    lcm = M(PASS, Policy(), [])
    rs = f(lcm, "rs")
    proxy, mon = SDProxy(), SDMonitor(rs)
    setattr(lcm, "_LcManager__pi", proxy)
    setattr(lcm, "_LcManager__mi", mon)
    run = NS(lcm=lcm, rs=rs, proxy=proxy, mon=mon, stops=[], relays=[], hold=None, entered=threading.Event())

    def coordinated_stop(frcTask_=None):
        run.stops.append(frcTask_)
        run.entered.set()
        if run.hold is not None:
            assert run.hold.wait(30)

    world.tmgr._HMDivCB = coordinated_stop
    world.mp.setattr(_AbsFwService, "_HMDrsBB", staticmethod(lambda bExpired_: run.relays.append(bExpired_)))
    world.mp.setattr(SS, "_IsLogRDActiveServiceRequired", lambda: False)
    yield run
    setattr(lcm, "_LcManager__pi", None)
    setattr(lcm, "_LcManager__mi", None)


@pytest.mark.parametrize("started,req,accept,tm,runs,proc,enable", [
    (True, None, True, True, False, False, False),
    (True, R.eRLcFailure, True, True, False, False, False),
    (True, R.eRPreShutdown, True, True, False, False, False),
    (True, R.eRShutdown, False, True, False, False, False),
    (True, R.eRShutdown, True, True, False, True, True),
    (True, R.eRShutdown, True, False, False, True, True),
    (False, R.eRPreShutdown, False, True, False, False, False),
    (False, None, True, True, True, True, True),
    (False, R.eRLcFailure, True, True, True, False, True),
    (False, R.eRShutdown, True, False, False, True, True),
])
def test_shutdown_request_decisions(world, sd, reports, started, req, accept, tm, runs, proc, enable):
    if started:
        sd.rs._HMLZBD(bFailure_=False, bFwssmEnabled_=True)
    sd.proxy.accept, world.tm = accept, tm
    args = () if req is None else (req,)
    sd.lcm._LcManager__HMDivDA(*args, failedCompID_=CID.eCoreMain, atask_="task")
    eff = R.eRPreShutdown if req is None else req
    dropped = started and (req is None or not req.isShutdown)
    assert [c for c in sd.proxy.calls if c[0] == "check"] == ([] if dropped else [("check", eff)])
    assert (sd.stops, sd.relays) == ((["task"], [False, True]) if runs else ([], []))
    assert (("proc", eff) in sd.proxy.calls) is proc
    assert sd.mon.enabled == (1 if enable else 0)
    assert (("phase", eff, CID.eCoreMain) in sd.proxy.calls) is (enable or proc)
    got = reports.take()
    assert (code("VFE_00992") in [r.code for r in got]) is (not tm and accept and not dropped)
    assert len([r for r in got if r.log_type in ("KPI", "WNG_URGENT")]) == (1 if runs else 0)


def test_shutdown_run_after_a_failure_warns_with_the_failure_view(world, sd, reports):
    _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
    reports.take()
    sd.lcm._LcManager__HMDivDA(R.eRLcFailure, failedCompID_=CID.eTMgr, atask_=None)
    urgent = [r for r in reports.take() if r.log_type == "WNG_URGENT"]
    assert len(urgent) == 1 and sd.stops == [None] and sd.rs._HMLZAD() is True


def test_second_request_during_the_shutdown_run(world, sd):
    """A shutdown request that comes while the services' shutdown run is still stopping the tasks
    reaches the proxy and the monitor but starts no second run."""
    sd.hold = threading.Event()
    t = threading.Thread(target=sd.lcm._LcManager__HMDivDA)
    t.start()
    try:
        assert sd.entered.wait(30)
        sd.lcm._LcManager__HMDivDA(R.eRShutdown)
    finally:
        sd.hold.set()
        t.join(30)
    assert sd.stops == [None] and sd.relays == [False, True] and sd.mon.enabled == 1


@pytest.mark.parametrize("second", ["failure", "join"])
def test_racing_callers_run_the_services_shutdown_once(world, sd, second):
    """Two lifecycle failures reported at once through the guard's callback, or one racing the
    join's request: whoever passes the gate, the services are notified and the tasks stopped once."""
    sd.hold = threading.Event()
    barrier, gate = threading.Barrier(2), threading.Barrier(2)

    class Register:
        """The run-state register, holding the two callers together at their first two reads (the
        gate and the run's own test), so that both find the services' shutdown run not started."""

        def __init__(self, real):
            self.real, self.gate_reads = real, 0

        def _HMLZAD(self):
            answer = self.real._HMLZAD()
            self.gate_reads += 1
            if self.gate_reads <= 4:
                gate.wait(30)
            return answer

        def __getattr__(self, name):
            return getattr(self.real, name)

    setattr(sd.lcm, "_LcManager__rs", Register(sd.rs))
    sd.proxy._PxyIsLcDelegateModeShutdown = lambda: False
    for x in (X.eConfigPhase, X.eSemiBoostPhase, X.eFullBoostPhase, X.eCustomSetupPhase, X.eSetupPassed):
        f(sd.lcm, "xh")._AddExecutionState(x, sd.lcm)

    def caller(task):
        barrier.wait(30)
        if task is None:
            sd.lcm._LcManager__HMDivDA()
        else:
            sd.lcm._TIFOnLcFailure(CID.eTMgr, None, task, False)

    first = threading.Thread(target=caller, args=("a",))
    other = threading.Thread(target=caller, args=("b" if second == "failure" else None,))
    first.start()
    other.start()
    try:
        assert sd.entered.wait(30)
    finally:
        sd.hold.set()
        first.join(30)
        other.join(30)
    assert len(sd.stops) == 1 and sd.relays == [False, True] and sd.mon.enabled == 1


# ---------------------------------------------------------------------------------------
# Joining tasks and processes


class XT:
    """An application task that ends after `polls` looks at its state (None: never)."""

    def __init__(self, uid, polls=1):
        self.taskUID, self.polls, self.isDetachedFromFW, self.looked = uid, polls, False, 0

    @property
    def isTerminated(self):
        self.looked += 1
        if self.polls is None:
            return False
        self.polls -= 1
        return self.polls < 0


class Agent:
    def __init__(self, polls=1):
        self.polls, self._isAttachedToFW = polls, True

    @property
    def _isTerminated(self):
        self.polls -= 1
        return self.polls < 0


class Board:
    def __init__(self, tasks=(), refused=None):
        self.tasks, self.refused, self.asked = list(tasks), refused, []

    def _GetXTasks(self, bRunningOnly_=True, bJoinableOnly_=True, bUID_=True, lstUIDs_=None):
        self.asked.append((bRunningOnly_, bJoinableOnly_, bUID_, None if lstUIDs_ is None else list(lstUIDs_)))
        found = [t for t in self.tasks if lstUIDs_ is None or t.taskUID in lstUIDs_]
        return found, self.refused


class Prio(enum.IntEnum):
    seven = 7


@pytest.fixture
def joining(world):
    lcm = M(PASS, Policy(), [])
    setattr(lcm, "_LcManager__pi", SDProxy())
    setattr(lcm, "_LcManager__mi", SDMonitor(f(lcm, "rs")))
    setattr(lcm, "_LcManager__ts", SC.eFullIPC)
    j = NS(lcm=lcm, board=Board(), cur=None, main=None)
    world.mp.setattr(TB, "_TTaskBoard", lambda: j.board)
    world.mp.setattr(M, "_GetCurXTask", lambda self, bRcTask_=False: (j.cur, None))
    world.mp.setattr(SS._SSysCommons, "_GetMainXTask", staticmethod(lambda: j.main))
    yield j
    setattr(lcm, "_LcManager__pi", None)
    setattr(lcm, "_LcManager__mi", None)


MAIN = quarvex.EXmsgPredefinedID.MainTask


@pytest.mark.parametrize("case,units,result,asked,reported", [
    ("all", None, (2, None), [None], []),
    ("selected", [5, 6], (1, None), [[5, 6]], []),
    # nothing left to wait for: ids that name no joinable task are not counted as joined
    ("all-ended", [8, 9], (0, None), [[8, 9]], []),
    ("enum-member", [Prio.seven], (1, None), [[7]], []),
    ("main-task", [MAIN], (1, None), [[9]], []),
    ("main-task-gone", [MAIN], (2, None), [None], []),
    ("zero", [5, 0], (0, None), [], ["UE_00242"]),
    ("negative", [-1], (0, None), [], ["UE_00242"]),
    ("text", ["5"], (0, None), [], ["UE_00242"]),
    ("float", [1.0], (0, None), [], ["UE_00242"]),
    ("not-iterable", 5, (0, None), [], ["UE_00242"]),
    ("main-task-as-process", None, (0, None), [], ["UE_00242"]),
    ("own-only", [3], (0, None), [], ["UE_00244"]),
    ("own-and-others", [3, 5], (1, None), [[5]], ["WNG"]),
    ("refused", [5], (0, [4]), [[5]], ["UE_00245"]),
    ("refused-only-own", None, (2, None), [None], []),
    ("no-task-manager", None, (0, None), [], ["VFE_00959"]),
    ("timeout-ms", None, (1, [6]), [None], []),
    ("timeout-ms-250", None, (1, [6]), [None], []),
    ("timeout-s-0.25", None, (1, [6]), [None], []),  # seconds, also below one
    ("timeout-s-0.0001", None, (1, [6]), [None], []),  # rounded up to one millisecond, not no limit
    ("bad-timeout", None, (0, None), [], ["UE"]),
    ("bad-timeout-nan", None, (0, None), [], ["UE_00030"]),
    ("bad-timeout-inf", None, (0, None), [], ["UE_00030"]),
    ("not-full-ipc", None, (0, None), [], []),
])
def test_join_tasks(world, joining, reports, case, units, result, asked, reported):
    j = joining
    j.board.tasks = [XT(5, 0), XT(6, 1)]
    timeout = None
    if case == "selected":  # 6 has ended before: the task manager no longer lists it
        j.board.tasks = [XT(5, 0)]
    elif case == "all-ended":
        j.board.tasks = []
    elif case == "enum-member":
        j.board.tasks = [XT(7, 0)]
    elif case == "main-task":
        j.main, j.board.tasks = NS(taskUID=9), [XT(9, 0), XT(5, 0)]
    elif case in ("own-only", "own-and-others", "refused-only-own"):
        j.cur = NS(taskUID=3)
        j.board.refused = [3] if case == "refused-only-own" else None
    elif case == "refused":
        j.board.refused = [4]
    elif case == "no-task-manager":
        j.board = None
    elif case.startswith("timeout"):
        j.board.tasks = [XT(5, 0), XT(6, None)]
        timeout = {"timeout-ms": 50, "timeout-ms-250": 250, "timeout-s-0.25": 0.25, "timeout-s-0.0001": 0.0001}[case]
    elif case.startswith("bad-timeout"):
        timeout = {"bad-timeout": -1, "bad-timeout-nan": math.nan, "bad-timeout-inf": math.inf}[case]
    elif case == "not-full-ipc":
        setattr(j.lcm, "_LcManager__ts", SC.eSemiIPC)
    board = j.board
    if case == "main-task-as-process":  # for processes the member's value (0) is a process id
        world.mp.setattr(SS, "_WarnOnDisabledSubsysMP", lambda annexID_=None: False)
        assert j.lcm._JoinProcesses([MAIN]) == result
        assert [x.code for x in reports.take()] == [code("UE_00242")]
        return
    res = j.lcm._JoinTasks(units, timeout)
    assert res == result
    assert [a[3] for a in board.asked] == asked if board is not None else True
    if board is not None and board.asked:
        assert board.asked[0][:3] == (False, True, False)
    got = reports.take()
    for r in reported:
        if r == "WNG":
            assert [x.log_type for x in got] == ["WNG"]
        elif r == "UE":  # the time span's own report
            assert len(got) == 1 and got[0].code is not None
        else:
            assert [x.code for x in got] == [code(r)]
    if not reported:
        assert got == []
    if case.startswith("timeout"):
        # the limit counts 100-ms steps: 50 ms ends after the first, 250 ms after the third
        assert j.board.tasks[1].looked == (1 if case in ("timeout-ms", "timeout-s-0.0001") else 3)


def test_join_tasks_ends_with_a_stop_request(world, joining):
    j = joining
    j.board.tasks = [XT(5, None)]
    polls = []

    class Stopping(XT):
        @property
        def isTerminated(self):
            polls.append(1)
            if len(polls) == 2:
                j.lcm._StopFW()
            return False

    j.board.tasks = [Stopping(5, None)]
    assert j.lcm._JoinTasks() == (0, [5]) and len(polls) == 2


def test_join_tasks_reports_a_refusal_without_selection_by_the_refused_uids(world, joining, reports):
    joining.board.refused = [4, 12]
    assert joining.lcm._JoinTasks() == (0, [4, 12])
    texts = [str(r.text) for r in reports.take() if r.code == code("UE_00245")]
    assert len(texts) == 1 and "4" in texts[0] and "12" in texts[0]


@pytest.mark.parametrize("case,result,reported", [
    ("ending", (2, None), []),
    ("pending", (1, "agent"), []),
    ("empty", (0, None), []),  # the id names no joinable process: not counted as joined
    ("no-service", (0, None), ["VFE_00960"]),
    ("not-running", (0, None), ["VFE_00960"]),
    ("disabled", (0, None), []),
])
def test_join_processes(world, joining, reports, case, result, reported):
    agents = [Agent(0), Agent(None if case == "pending" else 1)]
    if case == "pending":
        agents[1] = NS(_isAttachedToFW=True, _isTerminated=False)
    asked = []
    svc = NS(isRunning=case != "not-running",
             _GetJoinableList=lambda lstPIDs_=None: asked.append(lstPIDs_) or ([] if case == "empty" else agents))
    world.mp.setattr(_AbsFwService, "_GetFwsInstance", staticmethod(lambda fwsID_: None if case == "no-service" else svc))
    world.mp.setattr(SS, "_WarnOnDisabledSubsysMP", lambda annexID_=None: case == "disabled")
    res = joining.lcm._JoinProcesses([12] if case == "empty" else None, 120 if case == "pending" else None)
    if result[1] == "agent":
        assert res == (1, [agents[1]])
    else:
        assert res == result
    assert [c for c in reports.codes()] == [code(r) for r in reported]
    if case == "empty":
        assert asked == [[12]]


def test_ctrl_c_while_joining_tasks(world, joining):
    """Ctrl-C during the wait: the interrupt is booked and the join answers with nothing joined
    and every task still pending."""
    import signal

    booked = []
    world.mp.setattr(SS, "_BookKBI", lambda msg: booked.append(msg))
    joining.board.tasks = [XT(5, None), XT(6, None)]
    main_id = threading.get_ident()
    timer = threading.Timer(0.03, lambda: signal.pthread_kill(main_id, signal.SIGINT))
    timer.start()
    try:
        assert joining.lcm._JoinTasks() == (0, [5, 6])
    finally:
        timer.join(30)
    assert len(booked) == 1
