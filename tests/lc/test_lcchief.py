"""Lifecycle manager: its records, construction and refusals, owner clean-up and accessors, the
creation with its start handshake (a setup seam that passes, fails before or after the monitor
exists, or raises; the real guard or a guard double), the stop, the join and its wait, the guard's
callbacks, the finalization of the stop, the queries, lookups and termination of processes, and
Ctrl-C during the start wait and the join's wait."""
import signal
import threading
import time
import types
from types import SimpleNamespace as NS

import pytest

from helpers import code
from lcproxykit import OperableProxy
from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS
from redovurava._qrte._duv.fwssys.fwcore.base.timekit import _KpiLogBook
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard as TB
from redovurava._qrte._duv.fwssys.fwcore.lc import lcchief as L
from redovurava._qrte._duv.fwssys.fwcore.lc import lcwarden as LW
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID as CID, _ELcScope as SC, _ILcWarden, _LcConfig
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc import _HCLZ
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import (_ELcKpiID as K, _ELcXPhase as X, _LcFailure, _LcXPhaseDriver,
                                                             _LcXPhaseHistory)
from redovurava._qrte._duv.fwssys.fwcore.logging import vlogfront as VL
from redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy import _LogRDEnvoy
from redovurava._qrte._duv.fwssys.fwctrl import coreapiconnap as AP
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as E
import quarvex
from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock, _PySemaphore  # noqa: F401 (the import loads its module)

M = L._LcManager
PASS = 4242
SETUP_PHASES = [X.eConfigPhase, X.eSemiBoostPhase, X.eFullBoostPhase, X.eCustomSetupPhase, X.eSetupPassed,
                X.eRuntimePhase]


registered = []


def f(obj, name):
    return getattr(obj, "_LcManager__" + name)


def recorded():
    rec = _LcFailure._GetLcFailure()
    return None if rec is None else rec.errorCode


class Policy:
    """Stands in for the startup policy where only its pass and clean-up matter."""

    def __init__(self, ppass=PASS):
        self._myPPass = ppass
        self.cleaned = []

    def CleanUpByOwnerRequest(self, ppass_):
        self.cleaned.append(ppass_)


class Owned:
    """A component the manager owns: records its owner clean-ups."""

    def __init__(self, **kw):
        self.cleaned = []
        self.__dict__.update(kw)

    def CleanUpByOwnerRequest(self, ppass_):
        self.cleaned.append(ppass_)


class Proxy(Owned):
    def __init__(self, normal=True, shutdown=False, left=(), accept=False):
        super().__init__()
        self.normal, self.shutdown, self.left, self.calls = normal, shutdown, list(left), []
        self.accept = accept

    def _PxyIsLcDelegateModeNormal(self):
        return self.normal

    def _PxyIsLcDelegateModeShutdown(self):
        return self.shutdown

    def _PxyOnProcSDRequest(self, req, **kw):
        self.calls.append(("sd", req, kw))

    def _PxyCheckSDRequest(self, sdRequest_):
        self.calls.append(("check", sdRequest_))
        return self.accept

    def _PxyCheckSetCurSDPhase(self, sdRequest_, failedCompID_=None):
        self.calls.append(("phase", sdRequest_, failedCompID_))

    def _PxyJoinCoreMain(self, mainXtUID_=None):
        self.calls.append(("joincm", mainXtUID_))
        return self.left


class Guard:
    """The guard as the lifecycle manager uses it. Its _GStart runs the setup on a thread of its
    own and gives the semaphore after it; `answer` replaces _GStart's answer."""

    instances = []

    def __init__(self, ppass_, lcChiefTIF_):
        self.mgr, self.pass_, self.running, self.cleaned, self.calls = lcChiefTIF_, ppass_, False, [], []
        self._LcWarden__h = None
        self.answer = None
        self.hasLcAnyFailureState, self.lcFaultView = False, None
        Guard.instances.append(self)

    def _GStart(self, semStartStop_, lcChiefSetupRunner_):
        r = lcChiefSetupRunner_

        def body():
            try:
                r._bS = self.mgr._HMBS(r._p, r._a, r._m)
                self.running = bool(r._bS)
            finally:
                semStartStop_.release()

        self._LcWarden__h = threading.Thread(target=body)
        self._LcWarden__h.start()
        return _LcFailure.IsLcErrorFree() if self.answer is None else self.answer

    _isGRunning = property(lambda self: self.running)

    def _GStop(self, sem):
        self.calls.append("stop")
        self.running = False

    def _GJoin(self):
        self.calls.append("join")
        if self._LcWarden__h is not None:
            self._LcWarden__h.join(30)

    def _GGetLcPhase(self, bBypassApiLock_=False):
        return NS(ToString=lambda bCompact_=False: "phase", isLcStopped=False, isLcFailed=False)

    def _GSetLcOperationalState(self, lcCID_, bStartStopFlag_, atask_=None):
        self.calls.append(("opstate", lcCID_, bStartStopFlag_, atask_))
        return True

    def CleanUpByOwnerRequest(self, ppass_):
        self.cleaned.append(ppass_)
        self.running = False


def setup_seam(mode, monitor=None, proxy=None, hold=None, entered=None):
    """A setup for `_LcManager__SetUp`: 'pass' sets monitor, proxy, dependency manager and target
    scope and passes the setup phases; 'before' records a failure before the monitor exists;
    'after' sets the monitor first; 'raises' raises; 'quiet' fails without recording."""

    def seam(self, ppass_, startOptions_, mainXT_=None):
        if entered is not None:
            entered.set()
        if hold is not None:
            assert hold.wait(30)
        if mode == "raises":
            raise RuntimeError("setup broke")
        if mode in ("pass", "after"):
            setattr(self, "_LcManager__mi", monitor or Owned(_hpDivAC=None))
        if mode == "pass":
            setattr(self, "_LcManager__pi", proxy or Proxy())
            setattr(self, "_LcManager__ts", SC.eFullIPC)
            setattr(self, "_LcManager__dm", Owned(lcScope=SC.eFullIPC, fwConfig=NS(
                coreStartupConfig=NS(_isLogHighlightingEnabled=False))))
            for x in SETUP_PHASES:
                f(self, "xh")._AddExecutionState(x, self)
            return True
        if mode in ("before", "after"):
            _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
        return False

    return seam


def rte(frozen=True, terminal=False, forced=False, by_default=True):
    return NS(_isFrozen=frozen, _isTerminalModeEnabled=terminal, _isForcedAutoStopEnabled=forced,
              _isAutoStopEnabledByDefault=by_default)


@pytest.fixture
def lc(monkeypatch, log_config):
    """A fresh failure record and history (in its pre-configuration phase), a start-up KPI book,
    a frozen runtime configuration double, no manager; everything left cleaned up afterwards."""
    _LcFailure._ClearInstance()
    _LcFailure._SetLcXPhaseHistory(_LcXPhaseHistory(PASS))
    monkeypatch.setattr(_LcFailure, "_SetCurrentLcPhase", staticmethod(lambda *a: None))
    monkeypatch.setattr(_LcFailure, "_PrintLcResult", staticmethod(lambda *a: None))
    monkeypatch.setattr(SS, "_GetRteConfig", lambda: rte())
    monkeypatch.setattr(LW._LcWarden, "_LcWarden__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE", None)
    _KpiLogBook._CreateStartupKPI(K.eFwStartRequest)
    # The process's run-state register and the registrations stay untouched: a register of the
    # test's own stands in, and registrations are recorded in `registered`.
    register = _HCLZ()
    monkeypatch.setattr(_HCLZ, "_HMLZBA", staticmethod(lambda: register))
    registered.clear()
    monkeypatch.setattr(SS._SSysCommons, "_HMDivCG", staticmethod(lambda rs: registered.append(("share", rs))))
    monkeypatch.setattr(VL._VLoggingImpl, "_HMDivCG", staticmethod(lambda rs: registered.append(("vlog", rs))))
    setattr(M, "_LcManager__sgltn", None)
    _ILcWarden._sgltn = None
    Guard.instances = []
    yield monkeypatch
    s = getattr(M, "_LcManager__sgltn")
    if s is not None:
        s.CleanUpByOwnerRequest(s._myPPass)
    setattr(M, "_LcManager__sgltn", None)
    _ILcWarden._sgltn = None
    _LogRDEnvoy._GetInstance()._ADeactivate(False, False, None)
    AP._CoreApiConnectorAP._DepInjection(None)
    _LcFailure._ClearInstance()
    for t in threading.enumerate():
        assert t is threading.current_thread() or not t.name.startswith("LcGuard") or t.join(10) is None


@pytest.fixture
def fake_guard(lc):
    lc.setattr(LW, "_LcWarden", Guard)
    return Guard


def new_manager(options=None):
    return M(PASS, Policy(), options)


def framework_threads():
    return [t for t in threading.enumerate() if t is not threading.current_thread() and not t.daemon]


# ---------------------------------------------------------------------------------------
# Records


def test_stop_join_record():
    s = M._LcSDHelper()
    assert (s._isStopRequestSubmitted, s._isInternalStopRequestSubmitted, s._isJoinRequestSubmitted) == (False,) * 3
    s._SetStopRequest()
    s._SetStopRequest(bInternal_=True)
    assert (s._isStopRequestSubmitted, s._isInternalStopRequestSubmitted, s._isJoinRequestSubmitted) == (True, False, False)
    t = M._LcSDHelper()
    t._SetStopRequest(bInternal_=True)
    t._SetStopRequest()
    t._SetJoinRequest(bInternal_=1)
    assert (t._isStopRequestSubmitted, t._isInternalStopRequestSubmitted, t._isJoinRequestSubmitted) == (True,) * 3
    t.CleanUp()
    t._SetStopRequest()
    assert (t._isStopRequestSubmitted, t._isInternalStopRequestSubmitted, t._isJoinRequestSubmitted) == (False,) * 3
    assert t._LcSDHelper__iSR is None and t._LcSDHelper__isValid is False


def test_setup_runner_and_return_record():
    r = M._LcChiefSetupRunner(7, ["-x"])
    assert (r._p, r._a, r._m, r.isLcChiefSetupRunnerSucceeded) == (7, ["-x"], None, False)
    r._bS = True
    assert r.isLcChiefSetupRunnerSucceeded is True
    r.CleanUp()
    assert (r._p, r._a, r._m, r.isLcChiefSetupRunnerSucceeded) == (None,) * 4
    rec = M._FwApiReturnRecord("mxt", None)
    assert rec.mainXTask == "mxt" and rec.syncSem is None
    for cls, qual in [(M._LcSDHelper, "_LcManager._LcSDHelper"), (M._LcChiefSetupRunner, "_LcManager._LcChiefSetupRunner"),
                      (M._FwApiReturnRecord, "_LcManager._FwApiReturnRecord")]:
        assert cls.__qualname__ == qual and cls.__module__ == L.__name__


# ---------------------------------------------------------------------------------------
# Construction, clean-up, accessors


def test_construction_passes(fake_guard):
    lcm = new_manager([])
    assert getattr(M, "_LcManager__sgltn") is lcm and M._LcManager__HMDivDD() is True
    assert f(lcm, "la") is not f(lcm, "ld") and lcm._CoreApiConnector__l is f(lcm, "la")
    assert isinstance(f(lcm, "gi"), Guard) and f(lcm, "gi").mgr is lcm and f(lcm, "gi").pass_ == PASS
    assert isinstance(f(lcm, "sdh"), M._LcSDHelper) and f(lcm, "xh") is _LcFailure._GetLcXPhaseHistory()
    assert [f(lcm, n) for n in ("s", "m", "dm", "ts", "pi", "mi")] == [None] * 6
    assert _KpiLogBook._GetStartupKPI().IsAddedKPI(K.eLcConfigStart)
    rs = f(lcm, "rs")
    assert isinstance(rs, _HCLZ) and rs._HMLZAA() and not rs._HMLZAB()
    assert registered == [("share", rs), ("vlog", rs)]
    assert lcm.ToString() == "" and str(lcm) == ""
    assert f(lcm, "hpDivBD") is False and f(lcm, "hpDivBE") is False and f(lcm, "hpDivBC") is True
    assert f(lcm, "curLcScope") == SC.eIdle and f(lcm, "lcPhase").ToString() == "phase"
    assert lcm._LcManager__SetLcOpState(1, True) is True and f(lcm, "gi").calls == [("opstate", 1, True, None)]


def test_owner_clean_up(fake_guard):
    lcm = new_manager()
    lcm._FwCNPublishCoreApiConnector()
    proxy, dm, mon = Proxy(), Owned(lcScope=SC.eFullIPC), Owned()
    for n, v in [("pi", proxy), ("dm", dm), ("mi", mon), ("ts", SC.eFullIPC)]:
        setattr(lcm, "_LcManager__" + n, v)
    guard, sup, sdh, rs = f(lcm, "gi"), f(lcm, "sup"), f(lcm, "sdh"), f(lcm, "rs")
    assert str(lcm) == lcm.ToString() and "FullIPC" in str(lcm)
    lcm.CleanUpByOwnerRequest(PASS + 1)
    assert M._LcManager__HMDivDD() is True
    lcm.CleanUpByOwnerRequest(PASS)
    assert M._LcManager__HMDivDD() is False and AP._CoreApiConnectorAP._CoreApiConnectorAP__theFwCN is None
    assert proxy.cleaned == dm.cleaned == mon.cleaned == guard.cleaned == sup.cleaned == [PASS]
    assert sdh._LcSDHelper__isValid is False
    assert all(f(lcm, n) is None for n in ("la", "ld", "gi", "dm", "pi", "mi", "xh", "sdh", "sup", "kpi"))
    assert f(lcm, "rs") is rs and lcm._CoreApiConnector__l is None
    lcm.CleanUpByOwnerRequest(PASS)
    assert proxy.cleaned == [PASS]
    assert f(lcm, "lcPhase") is not f(lcm, "lcPhase")
    assert lcm._LcManager__SetLcOpState(1, True) is False and f(lcm, "hpDivBD") is True


def test_proxy_without_dependency_manager_is_not_cleaned_up(fake_guard):
    lcm = new_manager()
    proxy = Proxy()
    setattr(lcm, "_LcManager__pi", proxy)
    lcm.CleanUpByOwnerRequest(PASS)
    assert proxy.cleaned == []


@pytest.mark.parametrize("case,code_name,fragment", [
    ("history", "FE_LCSF_092", "reConfigPhase"),
    ("options", "FE_LCSF_093", "tuple"),
    ("scope-type", "FE_LCSF_094", "str"),
    ("scope-idle", "FE_LCSF_095", "0"),
])
def test_construction_checks(fake_guard, reports, case, code_name, fragment):
    options = ["-a"]
    if case == "history":
        _LcFailure._GetLcXPhaseHistory()._RemoveExecutionState(X.ePreConfigPhase, _LcXPhaseDriver(PASS))
    elif case == "options":
        options = ("-a",)
    mp = pytest.MonkeyPatch()
    try:
        if case == "scope-type":
            mp.setattr(_LcConfig, "_LcConfig__eTargetScope", "eFullIPC")
        if case == "scope-idle":
            mp.setattr(_LcConfig, "_LcConfig__eTargetScope", SC.eIdle)
        lcm = M(PASS, Policy(), options)
    finally:
        mp.undo()
    assert M._LcManager__HMDivDD() is False and Guard.instances == []
    assert recorded() == code(code_name)
    assert fragment in _LcFailure._GetLcFailure().errorMessage
    assert _LcFailure._GetLcFailure().errorMessage.startswith(M._LcManager__MSG_PREFIX)
    assert code("VFE_00361") in reports.codes()
    rs = f(lcm, "rs")
    assert rs._HMLZAB() is True


def test_check_failure_after_recorded_failure_reports_only(fake_guard, reports):
    _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
    M(PASS, Policy(), "bad")
    assert recorded() == code("FE_LCSF_001") and code("VFE_00361") in reports.codes()


def test_second_manager_refused(fake_guard, reports):
    first = new_manager()
    second = new_manager()
    assert getattr(M, "_LcManager__sgltn") is first
    assert reports.codes()[-1] == code("VFE_00359") and recorded() == code("FE_LCSF_047")
    rs = f(second, "rs")
    assert rs._HMLZAA() is False and rs._HMLZAB() is False and ("share", rs) not in registered
    assert second._myPPass is None and first._myPPass == PASS


def test_guard_creation_failure(lc, reports):
    class Failing(Guard):
        def __init__(self, ppass_, lcChiefTIF_):
            super().__init__(ppass_, lcChiefTIF_)
            _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)

    lc.setattr(LW, "_LcWarden", Failing)
    lcm = new_manager()
    assert Guard.instances[0].cleaned == [PASS] and M._LcManager__HMDivDD() is False
    assert code("VFE_00361") not in reports.codes() and f(lcm, "rs")._HMLZAB() is True


# ---------------------------------------------------------------------------------------
# Creation: the start handshake and its outcomes


def start(lc, mode, guard="real", options=("-opt",), **kw):
    """One start with the setup seam `mode` and a real startup policy; answers the creation's
    result."""
    lc.setattr(M, "_LcManager__SetUp", setup_seam(mode, **kw))
    if guard == "fake":
        lc.setattr(LW, "_LcWarden", Guard)
    return M._CreateLcChief(_CoreStartupPolicy(PASS), list(options))


def wait_for_waiter(lock):
    deadline = time.monotonic() + 30
    while lock._waiters < 1:
        assert time.monotonic() < deadline, "nobody waits on the lock"
        time.sleep(0.001)


def no_thread_left():
    for t in framework_threads():
        t.join(10)
    return framework_threads() == []


def test_start_passes_then_stop_and_join(lc, reports):
    res = start(lc, "pass", guard="fake")
    assert isinstance(res, M._FwApiReturnRecord) and res.mainXTask is None and res.syncSem is None
    lcm = getattr(M, "_LcManager__sgltn")
    assert AP._CoreApiConnectorAP._CoreApiConnectorAP__theFwCN is lcm and lcm._FwCNIsFwApiAvailable()
    assert AP._CoreApiConnectorAP._CoreApiConnectorAP__theCAL is f(lcm, "la")  # the API lock is the access lock
    assert _HCLZ._HMLZBA()._HMLZAA() is True and isinstance(f(lcm, "s"), _PySemaphore)
    assert lcm.FwCNStopQvxFW() is True
    assert f(lcm, "sdh")._isStopRequestSubmitted and f(lcm, "xh").IsLcExecutionStateSet(X.eStopPhase)
    assert lcm.FwCNJoinQvxFW() is True
    assert M._LcManager__HMDivDD() is False and AP._CoreApiConnectorAP._CoreApiConnectorAP__theFwCN is None
    calls = Guard.instances[0].calls
    assert calls[-2:] == ["join", ("opstate", CID.eLcChief, False, None)] and no_thread_left()
    assert lcm.FwCNStopQvxFW() is False and lcm.FwCNJoinTasks() == (0, None)


@pytest.mark.parametrize("mode,guard,first_code", [
    ("before", "real", "FE_LCSF_001"),
    ("after", "real", "FE_LCSF_001"),
    ("raises", "real", "FE_LCSF_046"),
    ("quiet", "real", "FE_LCSF_046"),
    ("before", "fake", "FE_LCSF_001"),
    ("quiet", "fake", "FE_LCSF_065"),
])
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_failed_start_is_stopped_joined_and_cleaned_up(lc, mode, guard, first_code):
    assert start(lc, mode, guard=guard) is None
    assert recorded() == code(first_code)
    assert M._LcManager__HMDivDD() is False and AP._CoreApiConnectorAP._CoreApiConnectorAP__theFwCN is None
    assert _HCLZ._HMLZBA()._HMLZAB() is True and no_thread_left()
    # A later start in the same process proceeds.
    res = start(lc, "pass", guard="fake")
    assert res is not None and recorded() is None
    lcm = getattr(M, "_LcManager__sgltn")
    assert lcm._StopFW() is True and lcm._JoinFW() is True and no_thread_left()


def test_setup_that_records_its_failure_at_once_is_always_waited_for(lc):
    """The guard's start answers False when the setup records its failure at once; the creator
    still waits for the setup to end, and nothing stays registered."""
    ended = []

    def seam(self, ppass_, startOptions_, mainXT_=None):
        _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
        ended.append(threading.current_thread())
        return False

    lc.setattr(M, "_LcManager__SetUp", seam)
    for n in range(200):
        _LcFailure._ClearInstance()
        assert M._CreateLcChief(_CoreStartupPolicy(PASS), []) is None
        assert len(ended) == n + 1 and M._LcManager__HMDivDD() is False
        assert not ended[-1].is_alive()
    assert no_thread_left()


@pytest.mark.parametrize("case", ["not-frozen", "exists", "policy", "kpi"])
def test_creation_refusals(lc, reports, case):
    policy = _CoreStartupPolicy(PASS)
    if case == "not-frozen":
        lc.setattr(SS, "_GetRteConfig", lambda: rte(frozen=False))
    elif case == "exists":
        lc.setattr(LW, "_LcWarden", Guard)
        first = new_manager()
    elif case == "policy":
        policy.CleanUpByOwnerRequest(PASS)
    else:
        lc.setattr(_KpiLogBook, "_GetStartupKPI", staticmethod(lambda: None))
    before = _HCLZ._HMLZBA()._HMLZAB()
    assert M._CreateLcChief(policy, None) is None
    if case == "exists":
        assert getattr(M, "_LcManager__sgltn") is first and recorded() is None
        assert _HCLZ._HMLZBA()._HMLZAB() is before
        return
    expect = {"not-frozen": ("FE_LCSF_110", None), "policy": (None, "VFE_00365"), "kpi": (None, "VFE_00366")}[case]
    if expect[0]:
        assert recorded() == code(expect[0])
    if expect[1]:
        assert code(expect[1]) in reports.codes()
    assert _HCLZ._HMLZBA()._HMLZAB() is True and M._LcManager__HMDivDD() is False


def test_guard_that_does_not_start(lc):
    class NoStart(Guard):
        def _GStart(self, semStartStop_, lcChiefSetupRunner_):
            return False

    lc.setattr(LW, "_LcWarden", NoStart)
    assert M._CreateLcChief(_CoreStartupPolicy(PASS), []) is None
    assert recorded() == code("FE_LCSF_002") and M._LcManager__HMDivDD() is False


def test_ctrl_c_during_the_start_wait(lc):
    """Ctrl-C while the setup runs: booked, the setup is waited for, the run is stopped and
    joined, then the KeyboardInterrupt goes on to the caller; no thread stays behind."""
    entered, hold, booked = threading.Event(), threading.Event(), threading.Event()
    lc.setattr(SS, "_BookKBI", lambda msg: booked.set())
    main_id = threading.get_ident()

    def interrupter():
        assert entered.wait(30)
        # Once the creating thread blocks on the start semaphore.
        sem = getattr(getattr(M, "_LcManager__sgltn"), "_LcManager__s")
        wait_for_waiter(sem)
        signal.pthread_kill(main_id, signal.SIGINT)
        assert booked.wait(30)
        hold.set()

    t = threading.Thread(target=interrupter)
    t.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            start(lc, "pass", guard="fake", hold=hold, entered=entered)
    finally:
        hold.set()
        t.join(30)
    assert booked.is_set() and M._LcManager__HMDivDD() is False and no_thread_left()
    assert _HCLZ._HMLZBA()._HMLZAB() is True


# ---------------------------------------------------------------------------------------
# Stop, join and the join's wait


@pytest.fixture
def running(lc):
    """A manager as after a passed setup (guard double, monitor, proxy, eFullIPC); its request
    processing is recorded in `processed`."""
    lc.setattr(LW, "_LcWarden", Guard)
    lcm = new_manager()
    for n, v in [("mi", Owned(_hpDivAC=None)), ("pi", Proxy()), ("ts", SC.eFullIPC)]:
        setattr(lcm, "_LcManager__" + n, v)
    processed = []
    lc.setattr(M, "_LcManager__HMDivDA", lambda self, *a, **kw: processed.append((a, kw)))
    lcm_processed[0] = processed
    return lcm


lcm_processed = [None]


@pytest.mark.parametrize("scope", [SC.eFullIPC, SC.eSemiIPC])
def test_external_stop(running, reports, scope):
    setattr(running, "_LcManager__ts", scope)
    kpi = []
    for _ in range(2):
        reports.take()
        assert running._StopFW() is True
        kpi.append(sum(r.log_type == "KPI" for r in reports.take()))
    assert kpi == ([1, 0] if scope == SC.eFullIPC else [0, 0])
    assert f(running, "sdh")._isStopRequestSubmitted is (scope == SC.eFullIPC)
    assert f(running, "xh").IsLcExecutionStateSet(X.eStopPhase)


def test_internal_stop_records_itself_once(running, reports):
    stop = running._LcManager__StopFW
    assert stop(bInternalRequest_=True) is True
    sdh = f(running, "sdh")
    assert sdh._isStopRequestSubmitted and sdh._isInternalStopRequestSubmitted
    assert stop(bInternalRequest_=True) is False and reports.codes()[-1] == code("VFE_00563")
    assert running._StopFW() is True and sdh._isInternalStopRequestSubmitted


def test_internal_stop_after_external_keeps_the_external_mark(running):
    assert running._StopFW() is True
    assert running._LcManager__StopFW(bInternalRequest_=True) is True
    assert f(running, "sdh")._isInternalStopRequestSubmitted is False


def test_stop_when_not_available(running):
    setattr(running, "_LcManager__mi", None)
    _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
    assert running._LcManager__StopFW() is False and not f(running, "sdh")._isStopRequestSubmitted
    assert running._StopFW() is True


class StopBoard:
    """A task manager double that knows the framework task of the main task and records stops."""

    def __init__(self, host):
        self.task, self.stops = NS(dtaskUID=501002, dHThrd=host), []

    def GetTask(self, taskID_, bDoWarn_=True):
        return self.task if taskID_ == 501002 else None

    def StopTask(self, taskID_, bCancel_=False, bRemoveTask_=True, tskOpPCheck_=None):
        self.stops.append((taskID_, bCancel_, bRemoveTask_))
        return True


@pytest.mark.parametrize("sync, is_running, own_thread, scope, asked", [
    (True, True, False, SC.eFullIPC, True),    # another thread's request stops the synchronous main task
    (True, True, True, SC.eFullIPC, False),    # the main task's own request leaves its end to it
    (True, False, False, SC.eFullIPC, False),  # a main task that is not running
    (False, True, False, SC.eFullIPC, False),  # an asynchronous main task ends through the join
    (True, True, False, SC.eSemiIPC, False),   # no stop request recorded
])
def test_external_stop_asks_a_synchronous_main_task_to_stop(running, lc, sync, is_running, own_thread, scope,
                                                            asked):
    board = StopBoard(threading.current_thread() if own_thread else threading.Thread())
    lc.setattr(TB, "_TaskBoard", lambda: board)
    setattr(running, "_LcManager__ts", scope)
    setattr(running, "_LcManager__m", NS(isSyncTask=sync, isRunning=is_running, taskUID=501002))
    assert running._StopFW() is True
    assert board.stops == ([(501002, False, False)] if asked else [])


class Tasks:
    """A task manager double whose running, joinable application tasks are `tasks`."""

    def __init__(self, tasks=(), on_query=None):
        self.tasks, self.on_query, self.queries = list(tasks), on_query, 0

    def _GetXTasks(self, bRunningOnly_=False, bJoinableOnly_=False):
        self.queries += 1
        if self.on_query is not None:
            self.on_query(self)
        return (list(self.tasks), None)


@pytest.mark.parametrize("cfg,tasks,stop,kpi_lines,errors", [  # each with the join's own KPI line
    (rte(), (), None, 3, []),                             # auto-stop, nothing running: start and end line
    (rte(forced=True), ("t",), None, 3, ["UE_00217"]),    # forced auto-stop without a stop request
    (rte(forced=True), ("t",), "ext", 2, []),             # forced auto-stop, the application stopped
    (rte(terminal=True), (), "ext", 3, []),               # terminal mode ended by a stop request
    (rte(terminal=True), (), "int", 2, []),               # an internal stop: no summary
    (rte(), ("t",), "later", 4, []),                      # auto-stop ended by a stop request (its own line)
])
def test_join_wait_modes(running, reports, lc, cfg, tasks, stop, kpi_lines, errors):
    lc.setattr(SS, "_GetRteConfig", lambda: cfg)

    def on_query(tm):
        if stop == "later" and tm.queries == 3:
            running._StopFW()

    tm = Tasks(tasks, on_query)
    lc.setattr(TB, "_TTaskBoard", lambda: tm)
    if stop == "ext":
        running._StopFW()
    elif stop == "int":
        running._LcManager__StopFW(bInternalRequest_=True)
    reports.take()
    assert running._LcManager__JoinFW() is True
    got = reports.take()
    assert sum(r.log_type == "KPI" for r in got) == kpi_lines
    assert [r.code for r in got if r.code is not None] == [code(c) for c in errors]
    assert M._LcManager__HMDivDD() is False and lcm_processed[0] == [((), {})]


def test_join_wait_without_task_manager(running, reports, lc):
    lc.setattr(TB, "_TTaskBoard", lambda: None)
    assert running._LcManager__JoinFW() is True
    assert code("VFE_00564") in reports.codes()


def test_join_wait_exception_is_caught(running, reports, lc):
    def broken(**kw):
        raise ValueError("task list broke")

    lc.setattr(TB, "_TTaskBoard", lambda: NS(_GetXTasks=broken))
    assert running._LcManager__JoinFW() is True
    got = reports.take()
    assert code("VFE_00963") in [r.code for r in got]
    assert any("task list broke" in str(r.text) for r in got)


def test_ctrl_c_during_the_join_wait(running, lc):
    booked = threading.Event()
    lc.setattr(SS, "_BookKBI", lambda msg: booked.set())
    main_id = threading.get_ident()
    polled = threading.Event()
    tm = Tasks(("t",), lambda tm: polled.set())
    lc.setattr(TB, "_TTaskBoard", lambda: tm)

    def interrupter():
        assert polled.wait(30)
        signal.pthread_kill(main_id, signal.SIGINT)

    t = threading.Thread(target=interrupter)
    t.start()
    try:
        assert running._LcManager__JoinFW() is True
    finally:
        t.join(30)
    assert booked.is_set() and M._LcManager__HMDivDD() is False and no_thread_left()


def test_second_join_and_framework_thread_refused(running, reports, lc):
    f(running, "sdh")._SetJoinRequest()
    assert running._LcManager__JoinFW() is False and reports.codes() == [code("UE_00209")]
    assert running._LcManager__JoinFW(bInternalRequest_=True) is False and reports.codes() == [code("VFE_00561")]
    f(running, "mi")._isCurThreadAttachedToFW = True
    assert running._LcManager__JoinFW() is False
    got = reports.take()
    assert [r.code for r in got] == [code("UE_00103")] and threading.current_thread().name in str(got[0].text)


def test_join_entry(running, lc):
    """The main xtask is detached after a successful join (the manager is cleaned up by then, so
    it is the one attached to the framework)."""
    detached = []
    lc.setattr(SS._SSysCommons, "_GetMainXTask", staticmethod(lambda: NS(isSyncTask=False, DetachFromFW=lambda: detached.append(1))))
    setattr(running, "_LcManager__ts", SC.eSemiIPC)
    assert running._JoinFW() is True and M._LcManager__HMDivDD() is True
    setattr(running, "_LcManager__ts", SC.eFullIPC)
    lc.setattr(TB, "_TTaskBoard", lambda: None)
    running._StopFW()
    assert running._JoinFW() is True and detached == [1]


# ---------------------------------------------------------------------------------------
# Callbacks from the guard


def test_hmbs_passes_the_setup_on(running, lc):
    got = []
    lc.setattr(M, "_LcManager__SetUp", lambda self, p, o, mainXT_=None: got.append((p, o, mainXT_)) or "res")
    assert running._HMBS(1, ["-a"]) == "res" and got == [(1, ["-a"], None)]


@pytest.mark.parametrize("custom_done,tm,shutdown,acted", [
    (True, True, False, True),
    (False, True, False, False),
    (True, False, False, False),
    (True, True, True, False),
])
def test_failure_callback(running, lc, custom_done, tm, shutdown, acted):
    lc.setattr(TB, "_TaskBoard", lambda: object() if tm else None)
    proxy = f(running, "pi")
    proxy.shutdown = shutdown
    if custom_done:
        for x in SETUP_PHASES:
            f(running, "xh")._AddExecutionState(x, running)
    assert running._TIFOnLcFailure("cid", "err", "task", True) is None
    assert bool(proxy.calls) is acted and bool(lcm_processed[0]) is acted
    if acted:
        assert proxy.calls == [("sd", R.eRLcFailure, dict(failedCompID_="cid", frcError_="err", atask_="task",
                                                          bPrvRequestReply_=True))]
        assert lcm_processed[0] == [((R.eRLcFailure,), dict(failedCompID_="cid", atask_="task"))]


@pytest.mark.parametrize("req,phase,result,stopped,processed", [
    (R.eRPreShutdown, None, True, True, True),
    (R.eRPreShutdown, "ph", True, False, True),
    (R.eRShutdown, None, True, False, True),
    (R.eRLcFailure, None, False, False, False),
])
def test_shutdown_request_callback(running, reports, req, phase, result, stopped, processed):
    f(running, "mi")._hpDivAC = phase
    assert running._TIFOnLcShutdownRequest(req) is result
    assert f(running, "sdh")._isInternalStopRequestSubmitted is stopped
    assert lcm_processed[0] == ([((req,), {})] if processed else [])
    assert (code("VFE_00362") in reports.codes()) is (req == R.eRLcFailure)


def test_shutdown_request_without_proxy_or_manager(running):
    setattr(running, "_LcManager__pi", None)
    assert running._TIFOnLcShutdownRequest(R.eRShutdown) is False and lcm_processed[0] == []


# ---------------------------------------------------------------------------------------
# Finalizing the stop


def ended_thread():
    th = threading.Thread(target=lambda: None)
    th.start()
    th.join()
    return th


class FwTask:
    def __init__(self, name, valid=True, main_thread=False, started=True, end_after=0, core=False, xtask=False):
        self.dtaskName, self.isValid, self.isStarted = name, valid, started
        self.isEnclosingPyThread = main_thread
        self.dHThrd = threading.main_thread() if main_thread else ended_thread()
        self.events, self.polls, self.end_after = [], 0, end_after
        # a framework task drives a runnable, which its release cleans up unless it runs an application task
        self.taskEmblem = NS(isCoreTask=core, isDrivingXTask=xtask)
        self.dxUnit = NS(CleanUp=lambda: self.events.append("unit cleanup")) if core else None

    @property
    def isTerminated(self):
        self.polls += 1
        return self.polls > self.end_after

    def JoinTask(self, timeout_=None):
        self.events.append("join")

    def CleanUp(self):
        self.events.append("cleanup")


@pytest.mark.parametrize("scope,steps", [
    (SC.eFullIPC, [SC.eSemiIPC, SC.ePreIPC, SC.eIdle]),
    (SC.eSemiIPC, [SC.ePreIPC, SC.eIdle]),
    (SC.ePreIPC, []),
])
def test_finalize_stop(running, lc, scope, steps):
    a, bad, main = FwTask("a"), FwTask("bad", valid=False), FwTask("main", main_thread=True, end_after=3)
    svc, xt = FwTask("svc", core=True), FwTask("xt", core=True, xtask=True)
    proxy = f(running, "pi")
    proxy.left = [a, svc, xt, bad, main]
    dm = Owned(lcScope=scope)
    setattr(running, "_LcManager__dm", dm)
    walked = []

    def update(self, srcScope_, dstScope_, bForceReinject_=False, bFinalize_=False):
        walked.append((srcScope_, dstScope_))
        dm.lcScope = dstScope_
        return True

    lc.setattr(M, "_LcManager__UpdateScope", update)
    guard = f(running, "gi")
    guard.running = True
    setattr(running, "_LcManager__s", _PySemaphore(1))
    assert running._TIFFinalizeStopFW(False) is True
    assert proxy.calls == [("joincm", None)] and a.events == ["join", "cleanup"] and bad.events == []
    assert (svc.events, xt.events) == (["join", "cleanup", "unit cleanup"], ["join", "cleanup"])
    assert main.events == ["cleanup"] and main.polls == 4
    assert [d for _, d in walked] == steps and (not walked or walked[0][0] == scope)
    assert guard.calls == ["stop"] and f(running, "xh").IsLcExecutionStateSet(X.eStopPassed)


def test_finalize_stop_cleans_up_a_joined_task_once_its_thread_has_ended(running, lc):
    # The join answers while the task's own thread still runs its last steps: the clean-up waits
    # for that thread.
    go = threading.Event()
    late = FwTask("late")

    def last_steps():
        go.wait(10)
        late.events.append("thread end")

    late.dHThrd = threading.Thread(target=last_steps)
    late.dHThrd.start()
    late.JoinTask = lambda timeout_=None: (late.events.append("join"), go.set())
    f(running, "pi").left = [late]
    setattr(running, "_LcManager__dm", Owned(lcScope=SC.ePreIPC))
    f(running, "gi").running = True
    setattr(running, "_LcManager__s", _PySemaphore(1))
    try:
        assert running._TIFFinalizeStopFW(False) is True
    finally:
        go.set()
        late.dHThrd.join(10)
    assert late.events == ["join", "thread end", "cleanup"]


def test_finalize_stop_without_semaphore_or_manager(running, reports):
    guard = f(running, "gi")
    guard.running = True
    setattr(running, "_LcManager__pi", None)
    assert running._TIFFinalizeStopFW(True) is True
    assert guard.calls == [] and code("VFE_00364") in reports.codes()
    running.CleanUpByOwnerRequest(PASS)
    assert running._TIFFinalizeStopFW(False) is False


def test_finalize_warns_while_the_main_thread_task_runs(running, reports, lc):
    main = FwTask("main", main_thread=True, end_after=110)  # 110 polls of 20 ms: one warning at 2000 ms
    f(running, "pi").left = [main]
    lc.setattr(SS._SSysCommons, "_GetMainXTask", staticmethod(lambda: NS(taskUID=77)))
    assert running._TIFFinalizeStopFW(False) is True
    assert f(running, "pi").calls == [("joincm", 77)]
    warnings = [r for r in reports.take() if r.log_type == "WNG_URGENT"]
    assert len(warnings) == 1 and "main" in str(warnings[0].text) and main.events == ["cleanup"]


# ---------------------------------------------------------------------------------------
# Queries, lookups, joining and terminating


class Conn:
    def __init__(self, xt=None, running_=True, rc=None):
        self._isRunning = running_
        self._utAgent = None if xt is None else NS(_xtInst=xt)
        self._taskConfig = NS(_rcTaskInst=rc)


def fw_task(driving=True, rc_task=False, conn=None):
    return NS(taskEmblem=NS(isDrivingXTask=driving, isRcTask=rc_task), _utConn=conn)


class Board:
    def __init__(self, tasks=None, cur=None):
        self.tasks, self.cur, self.asked = tasks or {}, cur, []

    def GetTask(self, uid, bDoWarn_=True):
        self.asked.append((uid, bDoWarn_))
        return self.tasks.get(uid)

    def _GetCurTask(self, bAutoEncl_=False):
        return self.cur


def test_error_free_and_failure_queries(running, lc):
    guard = f(running, "gi")
    assert running._IsLcErrorFree() is True and running._GetLcFailure() is None
    guard.hasLcAnyFailureState = True
    guard.lcFaultView = NS(__str__=None, errorMessage="bad", errorCode=-7)
    assert running._IsLcErrorFree() is False
    fail = running._GetLcFailure()
    assert isinstance(fail, quarvex.ILcFailure) and fail.errorMessage == "bad" and fail.errorCode == -7
    _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
    assert running._GetLcFailure().errorCode == code("FE_LCSF_001")
    running.CleanUpByOwnerRequest(PASS)
    assert running._IsLcErrorFree() is False and running._GetLcFailure().errorCode == code("FE_LCSF_001")


def test_fields_read_in_place_follow_a_slot_replaced_on_the_class(running, lc):
    """The manager's fields are read in place while its class keeps their slots, also after earlier
    reads; a field replaced on the class is read by name until its slot is back."""
    own = M.__dict__["_LcManager__gi"]
    answers = [running._IsLcErrorFree()]
    lc.setattr(M, "_LcManager__gi", property(lambda self: NS(hasLcAnyFailureState=True)))
    answers.append(running._IsLcErrorFree())
    lc.setattr(M, "_LcManager__gi", own)
    answers.append(running._IsLcErrorFree())
    assert answers == [True, False, True]


class SubclassProxy(OperableProxy):
    """A lifecycle proxy of the interface's class (its mode asked through the interface)."""

    def __init__(self, normal):
        super().__init__()
        self.normal = normal

    def _PxyIsLcDelegateModeNormal(self):
        return self.normal


class PosingProxy(Proxy):
    """A proxy that passes isinstance through `__class__` without being of the interface's class."""

    __class__ = property(lambda self: SubclassProxy)


@pytest.mark.parametrize("make", [Proxy, SubclassProxy, PosingProxy], ids=["by-name", "subclass", "posing"])
def test_cur_xtask_asks_each_kind_of_proxy_its_mode(running, lc, reports, make):
    xt = NS(isDetachedFromFW=False)
    board = Board({}, cur=fw_task(conn=Conn(xt, rc="rc")))
    lc.setattr(TB, "_TTaskBoard", lambda: board)
    answers = []
    for normal in (True, False):
        setattr(running, "_LcManager__pi", make(normal=normal))
        answers.append(running._GetCurXTask())
    assert answers == [(xt, "rc"), (None, None)]
    assert [r.log_type for r in reports.take()] == ["WNG"]


class FailedGuard(LW._LcWarden):
    """A guard of the engine's class whose failure state is its own property."""

    hasLcAnyFailureState = property(lambda self: True)


@pytest.mark.parametrize("cls, free", [(LW._LcWarden, True), (FailedGuard, False)], ids=["engine", "subclass"])
def test_error_free_asks_a_guard_of_the_engine_class(running, cls, free):
    guard = cls(PASS, running)
    setattr(running, "_LcManager__gi", guard)
    try:
        assert running._IsLcErrorFree() is free
    finally:
        guard.CleanUpByOwnerRequest(PASS)


def test_is_xtask_running(running, lc):
    board = Board({5: fw_task(conn=Conn()), 6: fw_task(driving=False, conn=Conn()), 7: fw_task(conn=None)})
    lc.setattr(TB, "_TaskBoard", lambda: board)
    assert [running._IsXTaskRunning(u) for u in (5, 6, 7, 8)] == [True, False, False, False]
    assert board.asked[-1] == (8, False)
    lc.setattr(SS._SSysCommons, "_GetMainXTask", staticmethod(lambda: NS(isRunning=True)))
    assert running._IsXTaskRunning(quarvex.EXmsgPredefinedID.MainTask) is True
    assert running._IsXTaskRunning(0) is False  # a plain number is a task id
    f(running, "pi").normal = False
    assert running._IsXTaskRunning(5) is False
    running.CleanUpByOwnerRequest(PASS)
    assert running._IsXTaskRunning(quarvex.EXmsgPredefinedID.MainTask) is False


def test_task_lookups(running, lc, reports):
    xt, detached = NS(isDetachedFromFW=False), NS(isDetachedFromFW=True)
    board = Board({5: fw_task(conn=Conn(xt)), 6: fw_task(conn=Conn(detached)), 9: fw_task(driving=False)},
                  cur=fw_task(rc_task=True, conn=Conn(xt, rc="rc")))
    lc.setattr(TB, "_TaskBoard", lambda: board)
    lc.setattr(TB, "_TTaskBoard", lambda: board)
    assert running._GetCurXTask() == (xt, "rc") and running._GetCurRcTask() == "rc"
    assert running._GetXTask(0) is xt and running._GetXTask(5) is xt and reports.take() == []
    assert running._GetXTask(6) is None and running._GetXTask(9) is None and running._GetXTask(4) is None
    assert [r.log_type for r in reports.take()] == ["WNG"] * 3
    board.cur = fw_task(rc_task=False, conn=Conn(xt))
    assert running._GetCurXTask(bRcTask_=True) == (None, None) and running._GetCurRcTask() is None
    board.cur = fw_task(rc_task=True, conn=Conn(detached, rc="rc2"))
    assert running._GetCurRcTask() == "rc2" and reports.take() == []
    f(running, "pi").normal = False
    assert running._GetCurXTask() == (None, None) and running._GetXTask(5) is None
    assert [r.log_type for r in reports.take()] == ["WNG"] * 2
    setattr(running, "_LcManager__ts", SC.ePreIPC)
    assert running._GetXTask(0) is None and reports.take() == []


def test_task_lookups_ask_a_taskboard_module_whose_class_answers_its_functions(running, lc, reports):
    """The published manager is read in C++ while the taskboard module keeps its own functions; a
    module class that answers them (a property is found before the module's dictionary) is asked."""
    xt = NS(isDetachedFromFW=False)
    board = Board({5: fw_task(conn=Conn(xt))}, cur=fw_task(rc_task=True, conn=Conn(xt, rc="rc")))

    class BoardModule(types.ModuleType):
        _TaskBoard = property(lambda self: lambda: board)
        _TTaskBoard = property(lambda self: lambda: board)

    lc.setattr(TB, "__class__", BoardModule)
    assert running._GetCurXTask() == (xt, "rc") and running._GetXTask(5) is xt
    assert reports.take() == []


class OtherThreadQuery:
    """A replaced member's body: at its first call it runs `query` on a thread of its own and waits
    for it within a bound (a query that waits for an engine lock held by the calling thread cannot
    end); every call answers `answer`."""

    def __init__(self, query, answer):
        self.query, self.answer, self.ended = query, answer, None

    def __call__(self, *a):
        if self.ended is None:
            self.ended = False
            done = threading.Event()
            threading.Thread(target=lambda: (self.query(), done.set()), daemon=True).start()
            self.ended = done.wait(10.0)
        return self.answer


class ProbedRegister(_HCLZ):
    """A run-state register whose shutdown queries are the application's own."""

    probe = None

    def _HMLZAG(self):
        return self.probe()

    def _HMLZAC(self):
        return self.probe()


@pytest.mark.parametrize("replaced, query", [
    ("guard", "_IsLcErrorFree"),
    ("_TTaskBoard", "_GetCurXTask"),
    ("_TaskBoard", "_GetXTask"),
    ("_TaskBoard", "_IsXTaskRunning"),
    ("proxy", "_GetCurXTask"),
    ("proxy", "_GetXTask"),
    ("proxy", "_IsXTaskRunning"),
    ("register", "_GetCurXTask"),
    ("register", "_GetXTask"),
    ("register", "_IsXTaskRunning"),
])
def test_a_replaced_member_that_makes_a_query_on_another_thread_does_not_wait_for_the_api_lock(
        running, lc, reports, replaced, query):
    """The manager's queries ask a replaced guard property, board function, proxy or register member
    without holding the API lock: the member may make a query itself on another thread and wait
    for it."""
    xt = NS(isDetachedFromFW=False)
    board = Board({5: fw_task(conn=Conn(xt))}, cur=fw_task(conn=Conn(xt, rc="rc")))
    for name in ("_TaskBoard", "_TTaskBoard"):
        lc.setattr(TB, name, lambda: board)
    answer = {"guard": False, "proxy": True, "register": False}.get(replaced, board)
    probe = OtherThreadQuery(running._IsLcErrorFree, answer)
    if replaced == "guard":
        lc.setattr(Guard, "hasLcAnyFailureState", property(lambda self: probe()), raising=False)
    elif replaced == "proxy":
        lc.setattr(Proxy, "_PxyIsLcDelegateModeNormal", lambda self: probe())
    elif replaced == "register":
        lc.setattr(ProbedRegister, "probe", staticmethod(probe))
        setattr(running, "_LcManager__rs", ProbedRegister())
    else:
        lc.setattr(TB, replaced, probe)
    expected = {"_IsLcErrorFree": True, "_GetCurXTask": (xt, "rc"), "_GetXTask": xt, "_IsXTaskRunning": True}
    args = (5,) if query in ("_GetXTask", "_IsXTaskRunning") else ()
    assert getattr(running, query)(*args) == expected[query]
    assert probe.ended is True
    assert reports.take() == []


def test_join_entries_pass_the_units_on(running, lc):
    got = []

    def join(self, bTasks_, xunits_=None, timeout_=None):
        got.append((bTasks_, xunits_, timeout_))
        return [2, ["u"]]

    lc.setattr(M, "_LcManager__JoinXUnits", join)
    assert running._JoinTasks([1], 0.5) == (2, ["u"]) and running._JoinProcesses(procs_=[3]) == (2, ["u"])
    assert got == [(True, [1], 0.5), (False, [3], None)]


class Agent:
    def __init__(self, pid, ok=True):
        self._xprocessPID, self.ok = pid, ok

    def _Terminate(self):
        return self.ok


@pytest.mark.parametrize("procs,svc,expect,codes", [
    ([12, -1], "running", -1, ["UE_00256"]),
    ([0], "running", -1, ["UE_00256"]),
    ([1.0], "running", -1, ["UE_00256"]),
    (["12"], "running", -1, ["UE_00256"]),
    (12, "running", -1, ["UE_00256"]),  # a single id is no list
    ([12], None, -1, ["VFE_00971"]),
    ([12], "stopped", -1, ["VFE_00971"]),
    ([12], "empty", 0, []),
    (None, "running", 2, []),
    ([], "running", 2, []),
])
def test_terminate_processes(running, lc, reports, procs, svc, expect, codes):
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice import _AbsFwService

    asked = []
    agents = [Agent(11), Agent(12, ok=False), Agent(13)]
    service = None if svc is None else NS(isRunning=svc != "stopped",
                                          _GetJoinableList=lambda lstPIDs_=None: asked.append(lstPIDs_) or
                                          ([] if svc == "empty" else agents))
    lc.setattr(SS, "_WarnOnDisabledSubsysMP", lambda annexID_=None: False)
    lc.setattr(_AbsFwService, "_GetFwsInstance", staticmethod(lambda fwsID_: service))
    assert running._TerminateProcesses(procs) == expect
    got = reports.take()
    assert [r.code for r in got if r.code is not None] == [code(c) for c in codes]
    if expect == 2:
        assert asked == [None] and any("11" in str(r.text) and "13" in str(r.text) for r in got)
    if expect == -1 and codes == ["UE_00256"]:
        assert asked == []


def test_terminate_processes_neutral_answers(running, lc):
    lc.setattr(SS, "_WarnOnDisabledSubsysMP", lambda annexID_=None: True)
    assert running._TerminateProcesses([1]) == 0
    setattr(running, "_LcManager__ts", SC.eSemiIPC)
    assert running._TerminateProcesses(object()) == 0


# ---------------------------------------------------------------------------------------
# Startup policy, API connector, log-reader agent


def test_startup_policy(lc, reports, fresh_agent):
    policy = M._CreateStartupPolicy(PASS)
    assert isinstance(policy, _CoreStartupPolicy) and policy.isValid and policy._myPPass == PASS
    book = _KpiLogBook._GetStartupKPI()
    assert book.IsAddedKPI(K.eTextDBFirstFetch) and book.IsAddedKPI(K.eTextDBCreate)
    assert fresh_agent.backlog is not None  # the log-reader agent collects from here on
    from redovurava._qrte._duv.fwssys.fwcore.logrd import logline

    handed = []
    fresh_agent._PutLR("collected line", list(logline._EColorCode)[0])
    fresh_agent._ADeactivate(True, False, NS(_FlushBacklog=lambda bl, hl: handed.extend(r._recToStr for r in bl)))
    assert handed[-1:] == ["collected line"]
    policy.CleanUpByOwnerRequest(PASS)


def test_startup_policy_with_invalid_book(lc, reports):
    lc.setattr(_KpiLogBook, "_CreateStartupKPI", staticmethod(lambda eStartKPI_: None))
    assert M._CreateStartupPolicy(PASS) is None and recorded() == code("FE_LCSF_097")
    assert "preparing for startup" in _LcFailure._GetLcFailure().errorMessage


def test_connector_unavailable_and_published(lc):
    from redovurava._qrte._duv.fwssys.fwctrl.coreapiconn import _CoreApiConnector

    calls = []

    class Conn_(_CoreApiConnector):
        def _StopFW(self):
            calls.append("stop")
            return "stopped"

        def _TerminateProcesses(self, procs_=None):
            calls.append(("term", procs_))
            return 3

    c = Conn_(5)
    assert c.FwCNStopQvxFW() is False and c.FwCNJoinProcesses() == (0, None) and c.FwCNTerminateProcesses() == 0
    lock = threading.RLock()
    c._FwCNSetFwApiLock(lock)
    assert c._FwCNIsFwApiAvailable() is False
    c._FwCNPublishCoreApiConnector()
    assert AP._CoreApiConnectorAP._CoreApiConnectorAP__theFwCN is c and c._FwCNIsFwApiAvailable() is True
    assert c.FwCNStopQvxFW() == "stopped" and c.FwCNTerminateProcesses([1]) == 3
    assert calls == ["stop", ("term", [1])]
    c.CleanUpByOwnerRequest(5)
    assert AP._CoreApiConnectorAP._CoreApiConnectorAP__theFwCN is None and c._CoreApiConnector__l is None
    assert c.FwCNStopQvxFW() is False


def test_log_reader_service_lookup(lc):
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice import _AbsFwService

    switched = []
    svc = NS(_EnablePM=lambda: switched.append(1))
    get = M._LcManager__GetLogRDService
    lc.setattr(SS, "_IsLogRDActiveServiceRequired", lambda: False)
    assert get(bEnablePM_=True) is None and switched == []
    lc.setattr(SS, "_IsLogRDActiveServiceRequired", lambda: True)
    lc.setattr(_AbsFwService, "IsDefinedFws", staticmethod(lambda fwsID_: True))
    lc.setattr(_AbsFwService, "_GetFwsInstance", staticmethod(lambda fwsID_: svc))
    assert get() is svc and switched == []
    assert get(True) is svc and get(bEnablePM_=True) is svc and switched == [1, 1]


def test_availability_asks_the_register_last(running):
    asked = []
    setattr(running, "_LcManager__rs", NS(_HMLZAC=lambda: asked.append(1) or True))
    assert f(running, "hpDivBC") is True and asked == [1]
    setattr(running, "_LcManager__mi", None)
    assert f(running, "hpDivBC") is True and asked == [1]
    assert f(running, "hpDivBE") is False


@pytest.mark.parametrize("internal,stop,shutdown_begun,polls,processed,codes", [  # polls: the wait asks for tasks
    (False, None, False, True, True, []),
    (False, "ext", True, False, False, []),     # the wait ends at once: the shutdown is over
    (True, "int", False, False, True, []),
    (True, None, False, False, True, ["VFE_00562"]),
])
def test_join_table(running, reports, lc, internal, stop, shutdown_begun, polls, processed, codes):
    waited = []
    lc.setattr(TB, "_TTaskBoard", lambda: Tasks((), lambda tm: waited.append(1)))
    if stop == "ext":
        running._StopFW()
    elif stop == "int":
        running._LcManager__StopFW(bInternalRequest_=True)
    if shutdown_begun:  # the coordinated shutdown is over already
        f(running, "rs")._HMLZBC(bCsdsEnabled_=True)
        f(running, "rs")._HMLZBC(bCsdsStopped_=True)
        assert f(running, "rs")._HMLZAC()
    reports.take()
    guard, xh = f(running, "gi"), f(running, "xh")
    assert running._LcManager__JoinFW(bInternalRequest_=internal) is True
    got = reports.take()
    assert [r.code for r in got if r.code is not None] == [code(c) for c in codes]
    join_kpi = [r for r in got if r.log_type == "KPI" and "join" in str(r.text).lower()]
    assert len(join_kpi) == (1 if not internal and not shutdown_begun else 0)
    assert bool(waited) is polls and bool(lcm_processed[0]) is processed
    assert xh.IsLcExecutionStateSet(X.eJoinPhase) and xh.IsLcExecutionStateSet(X.eJoinPassed)
    assert guard.calls[-2:] == ["join", ("opstate", CID.eLcChief, False, None)]
    assert M._LcManager__HMDivDD() is False


def test_join_phase_exception_and_stopped_lifecycle(running, reports, lc):
    """An exception in the guard's join ends the join phase with an urgent warning and VFE_00965;
    a lifecycle that has stopped is not reported stopped again."""
    guard = f(running, "gi")

    def broken():
        raise ValueError("guard join broke")

    guard._GJoin = broken
    guard._GGetLcPhase = lambda bBypassApiLock_=False: NS(isLcStopped=True, isLcFailed=False)
    running._StopFW()
    reports.take()
    assert running._LcManager__JoinFW() is True
    got = reports.take()
    assert code("VFE_00965") in [r.code for r in got]
    assert any(r.log_type == "WNG_URGENT" and "guard join broke" in str(r.text) for r in got)
    assert not _LcFailure._GetLcXPhaseHistory().IsLcExecutionStateSet(X.eJoinPassed)
    assert not [c for c in guard.calls if c[0] == "opstate"]
