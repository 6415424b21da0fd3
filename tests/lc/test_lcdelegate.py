"""The lifecycle proxy: construction, queries, reports and failure notification, CoreMain's
start, finalization and join, the operation mode and the shutdown requests."""
import threading

from types import SimpleNamespace as NS

import pytest

import helpers
import lockkit

from helpers import code
from rvtest import sync_probe
import redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegate as D
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _ITTMgr
from redovurava._qrte._duv.fwssys.assys.ifs.tiflcchief import _TILcManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.coremain import _CoreMain
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID, _ELcOperationModeID as OM, _ELcScope, _ILcDelegate, _ILcWarden
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient import _LcDelegateClient
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcOpModeBitFlag as B, _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl import _LcMonitorImpl
from redovurava._qrte._duv.fwssys.fwcore.lc.lcwarden import _LcWarden
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure as F, _LcXPhaseHistory
from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logchief import _LogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact, _ELogType
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _FatalLog
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

P = "_LcDelegate"


def priv(pxy, name):
    return getattr(pxy, f"{P}__{name}")


class Emblem:
    def __init__(self, **kw):
        self.isCoreMain = self.isCoreTask = True
        self.isEnclosingPyThread = False
        self.hasDieXcpTargetTaskRight = self.hasErrorObserverTaskRight = True
        self.hasDieExceptionDelegateTargetTaskRight = True
        self.__dict__.update(kw)


class TaskError:
    def __init__(self, fatal=False, entry=None):
        self.isFatalError, self._currentErrorEntry = fatal, entry


class Entry:
    def __init__(self, task):
        self._taskInstance = task


class Thread:
    def is_alive(self):
        return True


class Main(_CoreMain):
    """CoreMain as the tests drive it (class attributes set per test through `cfg`): only its
    framework-task base is initialised (the real construction builds the main service)."""

    cfg = {}

    def __init__(self, lcMon_):
        _AbsCoreTask.__init__(self)
        self.calls = []
        self.cleaned = False
        self.running = False
        Main.last = self

    emblem = property(lambda s: s.cfg.get("emblem", Emblem()))
    taskEmblem = emblem
    taskError = property(lambda s: s.cfg.get("error", TaskError()))
    isRunning = property(lambda s: s.running)
    isEnclosingPyThread = property(lambda s: False)
    isEnclosingStartupThread = property(lambda s: False)
    isInLcCeaseMode = property(lambda s: False)
    dtaskUID = property(lambda s: 900)
    dtaskName = property(lambda s: "CoreMain")
    threadUID = property(lambda s: 1)
    dHThrd = property(lambda s: Thread())

    def _StartCoreMain(self, semStart_=None):
        self.calls.append(("start", semStart_ is not None))
        self.running = self.cfg.get("runs", True)
        return self.cfg.get("start", True)

    def _StopCoreMain(self, semStop_=None):
        self.calls.append(("stop", semStop_ is not None))
        self.running = False
        return True

    def _FinalizeCustomSetup(self):
        return self.cfg.get("finalize", True)

    def _ProcShutdownAction(self, sdAction_, failedCompID_=None, frcError_=None, atask_=None):
        self.calls.append(("sd", sdAction_, failedCompID_))
        return True

    def JoinTask(self, timeout_=None, tskOpPCheck_=None, curTask_=None):
        self.calls.append(("join",))

    def _CleanUp(self):
        self.cleaned = True


class Board(_ITTMgr):
    def __init__(self):
        super().__init__()
        self.pxy, self.inject_ok, self.add_ok, self.errors, self.skip = None, True, True, {}, None

    def _InjectLcDelegate(self, lcDelegate_, bForceUnset_=False):
        self.pxy = lcDelegate_
        return self.inject_ok

    def _AddTaskEntry(self, taskInst_, bRemoveAutoEnclTE_=False):
        return self.add_ok and bRemoveAutoEnclTE_

    def _GetTaskErrorByTID(self, taskID_):
        return self.errors.get(taskID_)

    def _StopAllTasks(self, bCleanupStoppedTasks_, lstSkipTaskIDs_):
        self.skip = (bCleanupStoppedTasks_, list(lstSkipTaskIDs_))
        return ["left"]


class Phase:
    isMainXTaskStarted = isCoreMainStarted = True
    isCoreMainFailed = False


class Guard(_ILcWarden):
    def __init__(self):
        super().__init__(2)
        self.accept, self.calls, self.on_failure, self.phase = True, [], None, Phase()
        self.flags = dict(isLcOperable=True, isLcCoreOperable=True, isMainXTaskFailed=False)

    isLcOperable = property(lambda s: s.flags["isLcOperable"])
    isLcCoreOperable = property(lambda s: s.flags["isLcCoreOperable"])
    isMainXTaskFailed = property(lambda s: s.flags["isMainXTaskFailed"])

    def _GGetLcPhase(self, bBypassApiLock_=False):
        return self.phase

    def _GSetLcOperationalState(self, lcCID_, bStartStopFlag_, atask_=None):
        self.calls.append(("state", lcCID_, bStartStopFlag_, atask_))
        return "guard-answer"

    def _GSetLcFailure(self, failedCompID_, frcError_, atask_=None, bSkipReply_=False, bInternalCall_=False):
        self.calls.append(("failure", failedCompID_, atask_, bSkipReply_))
        if self.accept and not bSkipReply_ and self.on_failure:
            self.on_failure(failedCompID_, frcError_, atask_)
        return self.accept


class Monitor(_LcMonitorImpl):
    by_mr = True
    _isCsdsByMR = property(lambda s: s.by_mr)


@pytest.fixture
def world(log_config):
    """A task manager, guard, monitor, startup configuration and log manager stand-ins, with
    a fresh lifecycle failure record; everything is dropped afterwards."""
    prev_main = D._SetCoreMainClass(Main)
    Main.cfg = {}
    F._ClearInstance()
    F._SetLcXPhaseHistory(_LcXPhaseHistory(1))
    board = Board()
    _TaskManager._theTMgrImpl = board
    _AbsLogChief._sgltn = object()

    class W:
        pass

    w = W()
    w.board, w.guard, w.cfg = board, Guard(), helpers.startup_config()
    w.mon = Monitor(3, NS(_HMLZBC=lambda **kw: None), _LcXPhaseHistory(1))
    w.make = lambda **kw: kw.get("cls", D._LcDelegate)(
        kw.get("ppass_", 7), kw.get("lcScope_", _ELcScope.eSemiIPC), kw.get("lcWarden_", w.guard),
        kw.get("lcMon_", w.mon), kw.get("startupCfg_", w.cfg), None)
    yield w
    pxy = _ILcDelegate._sgltn
    if pxy is not None:
        pxy.CleanUpByOwnerRequest(pxy._myPPass)
    _ILcDelegate._sgltn = None
    _ILcWarden._sgltn = None
    _TaskManager._theTMgrImpl = None
    _AbsLogChief._sgltn = None
    D._SetCoreMainClass(prev_main)
    F._ClearInstance()


def recorded():
    f = F._GetLcFailure()
    return None if f is None else f.errorCode


def api_lock_free(pxy):
    """Whether another thread can take the proxy's API lock (within a timeout). The thread holds
    the lock from Python, where the engine's own paths never do: the lock order's check is
    suspended on it."""
    done = threading.Event()

    def take():
        with sync_probe.lock_order_unchecked():
            priv(pxy, "LockAPI")(True)
            priv(pxy, "LockAPI")(False)
        done.set()

    threading.Thread(target=take, daemon=True).start()
    return done.wait(5)


# ---------------------------------------------------------------------------------------
# Construction and clean-up


def test_construction(world, reports):
    pxy = world.make()
    assert not priv(pxy, "isInvalid") and _ILcDelegate._sgltn is pxy and world.board.pxy is pxy
    assert pxy._PxyGetTaskBoard() is world.board and pxy._PxyGetLcDelegateOperationMode() == OM.eIdle
    assert priv(pxy, "mm") == B.ebfIdle and reports.codes() == [] and F.IsLcErrorFree()
    assert str(pxy) == "" or "CoreMain" in str(pxy)
    main = Main.last
    pxy.CleanUpByOwnerRequest(7)
    assert priv(pxy, "isInvalid") and _ILcDelegate._sgltn is None and world.board.pxy is None and main.cleaned
    assert priv(pxy, "mm") is None and str(pxy) == ""
    pxy.CleanUpByOwnerRequest(7)  # ignored
    assert _ILcDelegate._sgltn is None


@pytest.mark.parametrize(
    "case, recorded_code, codes, main_cleaned",
    [
        ("singleton", "FE_LCSF_103", [], None),
        ("scope", "FE_LCSF_066", [], None),
        ("warden", "FE_LCSF_067", [], None),
        ("monitor", "FE_LCSF_068", [], None),
        ("config", "FE_LCSF_069", [], None),
        ("no board", "FE_LCSF_072", ["VFE_00386"], None),
        ("no emblem", "FE_LCSF_082", ["VUE_00037"], True),
        ("not core main", "FE_LCSF_082", ["VFE_00396"], False),
        ("encloses", "FE_LCSF_083", ["VFE_00397"], False),
        ("rights", "FE_LCSF_084", ["VFE_00398"], False),
        ("entry refused", "FE_LCSF_085", ["VFE_00399"], False),
        ("proxy refused", "FE_LCSF_074", [], True),
        ("no log manager", "FE_LCSF_075", ["VUE_00034"], True),
    ],
)
def test_construction_failures(world, reports, monkeypatch, case, recorded_code, codes, main_cleaned):
    kw = {}
    other = object()
    if case == "singleton":
        _ILcDelegate._sgltn = other
    elif case == "scope":
        kw["lcScope_"] = 2
    elif case == "warden":
        kw["lcWarden_"] = object()
    elif case == "monitor":
        kw["lcMon_"] = object()
    elif case == "config":
        world.cfg.CleanUpByOwnerRequest(helpers.STARTUP_PASS)
    elif case == "no board":
        _TaskManager._theTMgrImpl = None
    elif case == "no emblem":
        Main.cfg["emblem"] = None
    elif case == "not core main":
        Main.cfg["emblem"] = Emblem(isCoreMain=False)
    elif case == "encloses":
        Main.cfg["emblem"] = Emblem(isEnclosingPyThread=True)
    elif case == "rights":
        Main.cfg["emblem"] = Emblem(hasErrorObserverTaskRight=False)
    elif case == "entry refused":
        world.board.add_ok = False
    elif case == "proxy refused":
        world.board.inject_ok = False
    elif case == "no log manager":
        _AbsLogChief._sgltn = None
        monkeypatch.setattr(_LogChief, "_GetInstance", staticmethod(lambda lcpxy_, startupCfg_: None))
    Main.last = None
    pxy = world.make(**kw)
    assert priv(pxy, "isInvalid") and recorded() == EC[recorded_code].toSInt
    rep = [c for c in reports.codes() if c != EC[recorded_code].toSInt]
    assert sorted(set(rep)) == sorted(code(c) for c in codes)
    assert _ILcDelegate._sgltn is (other if case == "singleton" else None)
    if case == "singleton":
        _ILcDelegate._sgltn = None
    if main_cleaned is not None:
        assert Main.last.cleaned is main_cleaned
    if case == "proxy refused":
        assert world.board.pxy is None


def test_construction_after_failure(world, reports):
    F.CheckSetLcSetupFailure(-3, "earlier")
    Main.last = None
    pxy = world.make()
    assert priv(pxy, "isInvalid") and recorded() == -3
    assert reports.codes() == [code("VUE_00037")] and Main.last.cleaned


# ---------------------------------------------------------------------------------------
# Operation mode: decoding, update, shutdown requests


@pytest.mark.parametrize(
    "mask, decoded, report",
    [
        (0, (False, False, False), None),
        (1, (True, False, False), None),
        (2, (False, True, False), None),
        (4, (False, False, True), None),
        (3, (None, None, None), "VFE_00402"),
        (5, (None, None, None), "VFE_00402"),
        (7, (None, None, None), "VFE_00402"),
        (6, (None, None, None), "VFE_00404"),
        (8, (None, None, None), "VFE_00403"),
        (9, (True, False, False), None),
    ],
)
def test_decode(world, reports, mask, decoded, report):
    pxy = world.make()
    setattr(pxy, f"{P}__mm", mask)
    for _ in range(2):
        assert priv(pxy, "DecodeCurOpBM")() == decoded
        assert reports.codes() == ([code(report)] * 1 if report else [])
    assert int(priv(pxy, "mm")) == mask


class _Watcher(_LcDelegateClient):
    """A client that monitors the lifecycle's mode and records each change it is told of."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def _PcIsMonitoringLcModeChange(self):
        return True

    def _HMPKME(self, nm_):
        self.seen.append(nm_)
        return _LcDelegateClient._HMPKME(self, nm_)


@pytest.mark.parametrize("member", ["_PxyIsLcDelegateModeShutdown", "_PxyGetLcDelegateOperationMode"])
@pytest.mark.parametrize("way", ["class", "subclass"])
@pytest.mark.parametrize("when", ["before the first check", "between two checks"])
def test_clients_mode_check_calls_a_replaced_mode_query(world, monkeypatch, member, way, when):
    """A client's mode check asks the engine's proxy in C++; with the proxy's mode query replaced on
    its class or on a subclass the proxy is made of, before the first check or between two, each
    check from then on calls the replacement and answers the same; a mode written from Python is
    seen by the next check."""
    calls = []
    own = getattr(D._LcDelegate, member)

    def wrapper(self):
        calls.append(member)
        return own(self)

    cls = type("Sub", (D._LcDelegate,), {}) if way == "subclass" else D._LcDelegate
    if when.startswith("before"):
        monkeypatch.setattr(cls, member, wrapper)
    pxy = world.make(cls=cls)
    upd = priv(pxy, "UpdateLcOpBM")
    upd(B.ebfLcNormal)
    c = _Watcher()
    c._PcSetLcDelegate(pxy)
    assert c._PcIsLcDelegateSet()
    assert c._HMPKMU() is X.eContinueOrOK
    if when.startswith("between"):
        assert calls == []
        monkeypatch.setattr(cls, member, wrapper)
    before = len(calls)
    assert c._HMPKMU() is X.eContinueOrOK and len(calls) == before + 1 and c.seen == []
    upd(B.ebfLcPreShutdown)
    assert c._HMPKMU() is X.eStopOrNOK and len(calls) == before + 2 and c.seen == [OM.eLcPreShutdown]
    upd(B.ebfLcShutdown)
    assert c._HMPKMU() is X.eStopOrNOK and c.seen == [OM.eLcPreShutdown, OM.eLcShutdown]
    if member == "_PxyIsLcDelegateModeShutdown":
        assert len(calls) == before + 3


@pytest.mark.parametrize("query, normal, shutdown", [
    ("_PxyIsLcDelegateModeNormal", True, False),
    ("_PxyIsLcDelegateModeShutdown", False, True),
    ("_PxyGetTaskBoard", "board", None),
    ("_PxyGetLcDelegateOperationMode", OM.eLcNormal, OM.eLcShutdown),
])
def test_mode_queries_wait_for_the_mode_lock_held_elsewhere(world, query, normal, shutdown):
    """The mode queries read the mode mask without its lock while the lock is free; while another
    thread holds it they wait until it is given back, and read what the holder left (here: the
    shutdown mode set before the lock was given back)."""
    from rvtest import mutex_probe as mp

    pxy = world.make()
    upd = priv(pxy, "UpdateLcOpBM")
    upd(B.ebfLcNormal)
    ask = lambda: "board" if (r := getattr(pxy, query)()) is world.board else r
    assert ask() == normal
    held, asked, answered, early = threading.Event(), threading.Event(), threading.Event(), []

    def holder():
        assert mp.take_mode_lock(pxy)
        held.set()
        try:
            asked.wait(10)
            early.append(answered.wait(0.5))  # a query that did not wait would answer meanwhile
            upd(B.ebfLcShutdown)  # the holder takes the lock once more
        finally:
            mp.give_mode_lock(pxy)

    h = threading.Thread(target=holder)
    h.start()
    assert held.wait(10)
    asked.set()
    answer = ask()
    answered.set()
    h.join(10)
    assert not h.is_alive() and early == [False] and answer == shutdown


def test_decode_after_clean_up(world, reports):
    pxy = world.make()
    pxy.CleanUpByOwnerRequest(7)
    assert priv(pxy, "DecodeCurOpBM")() == (None, None, None) and reports.codes() == []


def test_update_op_mode(world):
    pxy = world.make()
    upd = priv(pxy, "UpdateLcOpBM")
    upd(B.ebfIdle)
    assert priv(pxy, "mm") == 0 and priv(pxy, "mid") == OM.eIdle
    upd(B.ebfLcNormal)
    upd(B.ebfLcShutdown)
    assert priv(pxy, "mm") == 4 and priv(pxy, "mid") == OM.eLcShutdown
    upd(B.ebfLcShutdown)
    assert priv(pxy, "mm") == 4 and priv(pxy, "curOpMode2Str") == ""


def test_core_main_started_after_pre_shutdown_is_inconsistent(world, reports):
    pxy = world.make()
    priv(pxy, "UpdateLcOpBM")(B.ebfLcPreShutdown)
    priv(pxy, "UpdateLcOpBM")(B.ebfLcNormal)
    assert priv(pxy, "mm") == 3
    assert pxy._PxyOnProcSDRequest(R.eRPreShutdown) is False
    assert reports.codes() == [code("VFE_00402")] and api_lock_free(pxy)


def reply(world, pxy, req, failed, prv):
    """The answer of a shutdown request; with `prv`, sent as the reply to a failure
    notification on the notifying thread (which hands its hold on the API lock over)."""
    if not prv:
        return pxy._PxyOnProcSDRequest(req, failedCompID_=failed)
    answers = []
    world.guard.on_failure = lambda c, e, t: answers.append(
        pxy._PxyOnProcSDRequest(req, failedCompID_=failed, bPrvRequestReply_=True))
    pxy._PxyNotifyLcFailure(_ELcCompID.eCoreMain, "entry")
    world.guard.on_failure = None
    return answers[0]


MODES = {"idle": [], "normal": [B.ebfLcNormal], "pre": [B.ebfLcPreShutdown], "shutdown": [B.ebfLcShutdown]}


@pytest.mark.parametrize("prv", [False, True])
@pytest.mark.parametrize(
    "mode, req, verdict",
    [
        ("idle", R.eRLcFailure, "bad"), ("idle", R.eRPreShutdown, "on"), ("idle", R.eRShutdown, "bad"),
        ("normal", R.eRLcFailure, "on"), ("normal", R.eRPreShutdown, "on"), ("normal", R.eRShutdown, "bad"),
        ("pre", R.eRLcFailure, "ignored"), ("pre", R.eRPreShutdown, "on"), ("pre", R.eRShutdown, "on"),
        ("shutdown", R.eRLcFailure, "ignored"), ("shutdown", R.eRPreShutdown, "on"),
        ("shutdown", R.eRShutdown, "ignored"),
    ],
)
def test_shutdown_request_verdicts(world, reports, mode, req, verdict, prv):
    pxy = world.make()
    for bit in MODES[mode]:
        priv(pxy, "UpdateLcOpBM")(bit)
    mask = priv(pxy, "mm")
    main = Main.last
    answer = reply(world, pxy, req, _ELcCompID.eCoreMain, prv)
    assert answer is (verdict == "on")
    assert bool(main.calls) is (verdict == "on")
    assert reports.codes() == ([code("VFE_00392")] if verdict == "bad" else [])
    assert priv(pxy, "mm") == mask and api_lock_free(pxy)


def test_shutdown_request_not_by_main_runnable(world):
    pxy = world.make()
    world.mon.by_mr = False
    assert pxy._PxyOnProcSDRequest(R.eRPreShutdown) is False and Main.last.calls == []


@pytest.mark.parametrize("prv", [False, True])
def test_failure_request_without_component(world, reports, prv):
    pxy = world.make()
    assert reply(world, pxy, R.eRLcFailure, None, prv) is False
    assert reports.codes() == [code("VFE_00391")] and api_lock_free(pxy)


def test_shutdown_phase(world, reports):
    pxy = world.make()
    assert pxy._PxyCheckSDRequest(R.eRLcFailure) is True  # no phase yet
    world.mon._EnableCoordinatedShutdown()  # sets eRPreShutdown itself
    assert pxy._PxyCheckSDRequest(R.eRPreShutdown) is False
    pxy._PxyCheckSetCurSDPhase(R.eRPreShutdown)
    assert world.mon._hpDivAC is R.eRPreShutdown and priv(pxy, "mm") == B.ebfLcPreShutdown
    pxy._PxyCheckSetCurSDPhase(R.eRShutdown)
    assert world.mon._hpDivAC is R.eRShutdown and priv(pxy, "mid") == OM.eLcShutdown
    assert reports.codes() == []
    assert pxy._PxyCheckSDRequest(R.eRPreShutdown) is False
    assert reports.codes() == [code("VFE_00995")] and api_lock_free(pxy)


# ---------------------------------------------------------------------------------------
# Queries


def test_queries_by_state(world):
    pxy = world.make()
    assert pxy._PxyIsLcOperable() and pxy._PxyIsLcCoreOperable() and not pxy._PxyIsLcDelegateModeNormal()
    priv(pxy, "UpdateLcOpBM")(B.ebfLcNormal)
    world.mon._EnableCoordinatedShutdown()
    assert pxy._PxyGetLcDelegateOperationMode() == OM.eLcCeaseMode and pxy._PxyIsLcMonShutdownEnabled()
    priv(pxy, "UpdateLcOpBM")(B.ebfLcShutdown)
    assert pxy._PxyIsLcDelegateModeShutdown() and not pxy._PxyIsLcOperable() and pxy._PxyIsLcCoreOperable()
    assert pxy._PxyGetTaskBoard() is None and not pxy._PxyIsTaskBoardAvailable()
    assert pxy._PxyGetCurProxyInfo() is None and str(pxy) == ""
    assert pxy._PxyGetLcDelegateOperationMode() == OM.eLcShutdown
    pxy.CleanUpByOwnerRequest(7)
    for q in ("_PxyIsLcDelegateModeShutdown", "_PxyIsLcCoreOperable", "_PxyIsMainXTaskFailed",
              "_PxyHasLcAnyFailureState", "_PxyIsLcMonShutdownEnabled"):
        assert getattr(pxy, q)() is False, q
    assert pxy._PxyGetLcDelegateOperationMode() == OM.eIdle
    assert pxy._PxyGetLcFaultView() is None and pxy._PxyGetLcCompFrcView(_ELcCompID.eCoreMain) is None


class FailingGuard(Guard):
    failing = False
    hasLcAnyFailureState = property(lambda s: s.failing)


def _force_unset(client):
    client._PcSetLcDelegate(None, True)


@pytest.mark.parametrize("mode_bit, failing, between, own_monitor, ran_code, expect", [
    (B.ebfLcNormal, False, None, True, False, (False, False)),
    (B.ebfLcNormal, True, None, True, False, (True, False)),
    (B.ebfLcShutdown, False, None, True, False, (False, True)),
    (B.ebfLcShutdown, True, None, True, False, (True, True)),
    (B.ebfLcShutdown, True, _force_unset, True, False, (False, False)),  # the proxy unset meanwhile: not carried
    # a monitor whose state query is replaced is asked by name for the normal mode's answer
    (B.ebfLcNormal, True, None, False, True, (True, False)),
    (B.ebfLcShutdown, True, None, False, False, (True, True)),  # (the shutdown asks no monitor)
])
def test_mode_check_carries_the_failure_queries_of_the_engine_proxy(world, mode_bit, failing, between, own_monitor,
                                                                    ran_code, expect):
    """The mode check after a callback asks the engine's proxy for the failure queries too; the
    failure and shutdown answers that follow match the proxy's own, for the proxy still set. The
    check says it may have run Python code where the proxy's mode asked the monitor by name."""
    from rvtest import lc_probe

    world.guard = FailingGuard()
    world.guard.failing = failing
    mon = _LcMonitorImpl(3, NS(_HMLZBC=lambda **kw: None), _LcXPhaseHistory(1)) if own_monitor else world.mon
    pxy = world.make(lcMon_=mon)
    client = _LcDelegateClient()
    client._PcSetLcDelegate(pxy)
    priv(pxy, "UpdateLcOpBM")(mode_bit)
    lc_probe.mode_check_then_failure(client, True, None)  # records the mode: the check below finds it unchanged
    cmd, ran, carried, any_failure, shutdown = lc_probe.mode_check_then_failure(client, True, between)
    assert (cmd, ran, carried) == (X.eContinueOrOK, ran_code, True)
    assert (any_failure, shutdown) == expect
    if between is None:
        assert expect == (pxy._PxyHasLcAnyFailureState(), pxy._PxyIsLcDelegateModeShutdown())


class _Chief(_TILcManager):
    def __init__(self):
        super().__init__(7)


class _ClaimsFailure(_LcWarden):
    hasLcAnyFailureState = property(lambda self: True)


@pytest.mark.parametrize("guard_cls,before", [(_LcWarden, False), (_ClaimsFailure, True)])
def test_any_failure_query_follows_the_guards_state(world, guard_cls, before):
    # The engine's guard and state answer in C++; a guard class that replaces the query is asked.
    _ILcWarden._sgltn = None  # the stand-in's place
    guard = guard_cls(7, _Chief())
    pxy = world.make(lcWarden_=guard)
    assert guard._GSetLcOperationalState(_ELcCompID.eLcChief, True) is True
    assert pxy._PxyHasLcAnyFailureState() is before
    fe = _FatalLog(_ELogType.FTL, errCode_=-10420, shortMsg_="boom")
    fe._SetErrorImpact(_EErrorImpact.eByFatalError)
    assert guard._GSetLcFailure(_ELcCompID.eFwDspr, fe, bSkipReply_=True) is True
    assert pxy._PxyHasLcAnyFailureState() is True and guard.hasLcAnyFailureState
    pxy.CleanUpByOwnerRequest(7)
    guard.CleanUpByOwnerRequest(7)
    assert pxy._PxyHasLcAnyFailureState() is False


@pytest.mark.parametrize("holder_lock, change", [
    ("state", "state"),  # a change of the state itself, under its lock
    ("guard", "guard"),  # a change of the guard's, under the guard lock (the state's taken within)
    ("guard", "state"),
])
def test_any_failure_query_waits_for_a_lock_held_elsewhere(world, holder_lock, change):
    """The failure query reads the guard and its lifecycle state without their locks while they are
    free; while another thread holds one (a change under way) the query waits until it is given back
    and reads what the holder left: here a failure set before the lock was given back."""
    _ILcWarden._sgltn = None  # the stand-in's place
    guard = _LcWarden(7, _Chief())
    pxy = world.make(lcWarden_=guard)
    assert guard._GSetLcOperationalState(_ELcCompID.eLcChief, True) is True
    assert pxy._PxyHasLcAnyFailureState() is False
    state = guard._GGetLcPhase(True)
    lock = state._LcPhase__l if holder_lock == "state" else guard._LcWarden__l
    fe = _FatalLog(_ELogType.FTL, errCode_=-10420, shortMsg_="boom")
    fe._SetErrorImpact(_EErrorImpact.eByFatalError)
    held, asked, answered, early, set_ok = threading.Event(), threading.Event(), threading.Event(), [], []

    def holder():
        assert lock.acquire()
        held.set()
        try:
            asked.wait(10)
            early.append(answered.wait(0.5))  # a query that did not wait would answer meanwhile
            if change == "state":  # the holder takes the lock once more
                set_ok.append(state._SetLcPhase(_ELcCompID.eFwDspr, None, fe, None))
            else:
                set_ok.append(guard._GSetLcFailure(_ELcCompID.eFwDspr, fe, bSkipReply_=True))
        finally:
            lock.release()

    h = threading.Thread(target=holder)
    h.start()
    assert held.wait(10)
    asked.set()
    answer = pxy._PxyHasLcAnyFailureState()
    answered.set()
    h.join(10)
    assert not h.is_alive() and early == [False] and set_ok == [True] and answer is True
    pxy.CleanUpByOwnerRequest(7)
    guard.CleanUpByOwnerRequest(7)


@pytest.mark.parametrize("query, invalid_answer", [
    (lambda pxy, g: pxy._PxyHasLcAnyFailureState(), False),
    (lambda pxy, g: g.hasLcAnyFailureState, False),
    (lambda pxy, g: g.HasLcCompFRC(_ELcCompID.eLcChief), False),
    (lambda pxy, g: g._GSetLcOperationalState(_ELcCompID.eTMgr, True), False),
    (lambda pxy, g: g._GSetLcFailure(_ELcCompID.eFwDspr, _FatalLog(_ELogType.FTL, errCode_=-10420), bSkipReply_=True),
     False),
])
def test_guard_cleaned_up_while_a_call_waits_for_its_lock(world, query, invalid_answer):
    """A call that finds the guard valid and then waits for the guard lock, while the holder cleans
    the guard up, answers as for an invalid guard once it has the lock."""
    _ILcWarden._sgltn = None  # the stand-in's place
    guard = _LcWarden(7, _Chief())
    pxy = world.make(lcWarden_=guard)
    assert guard._GSetLcOperationalState(_ELcCompID.eLcChief, True) is True
    answer = lockkit.answer_while_held_elsewhere(
        guard._LcWarden__l, lambda: guard.CleanUpByOwnerRequest(7), lambda: query(pxy, guard))
    assert answer is invalid_answer and guard._GGetLcPhase(True) is None
    pxy.CleanUpByOwnerRequest(7)


# ---------------------------------------------------------------------------------------
# Reports and failure notification


def test_operational_state(world, reports):
    pxy = world.make()
    main = Main.last
    assert pxy._PxySetLcOperationalState(_ELcCompID.eCoreMain, True, main) == "guard-answer"
    assert pxy._PxySetLcOperationalState(3, True, main) is False
    assert pxy._PxySetLcOperationalState(_ELcCompID.eCoreMain, True, None) is False
    assert reports.codes() == [code("VFE_00387"), code("VFE_00389")]
    world.guard.flags["isLcCoreOperable"] = False
    assert pxy._PxySetLcOperationalState(3, True, main) is False and reports.codes() == []


@pytest.mark.parametrize("outcome", ["refused", "accepted with reply", "accepted without reply", "csds"])
def test_failure_notification_frees_api_lock(world, outcome):
    pxy = world.make()
    priv(pxy, "UpdateLcOpBM")(B.ebfLcNormal)
    g = world.guard
    replies = []
    if outcome == "refused":
        g.accept = False
    elif outcome == "accepted with reply":
        g.on_failure = lambda c, e, t: replies.append(
            pxy._PxyOnProcSDRequest(R.eRLcFailure, failedCompID_=c, frcError_=e, atask_=t, bPrvRequestReply_=True))
    elif outcome == "csds":
        world.mon._EnableCoordinatedShutdown()
    assert pxy._PxyNotifyLcFailure(_ELcCompID.eCoreMain, "entry") is None
    assert g.calls[-1][3] is (outcome == "csds")
    assert replies == ([True] if outcome == "accepted with reply" else [])
    assert api_lock_free(pxy)


def test_a_failure_step_runs_with_no_lock_held_and_keeps_another_threads_step_out(world, monkeypatch):
    """The step that carries a failure (the guard asked, its reply, the main task's shutdown action)
    runs with no engine lock held; a shutdown-request check that another thread makes meanwhile
    waits for the step's end."""
    pxy = world.make()
    priv(pxy, "UpdateLcOpBM")(B.ebfLcNormal)
    in_action, go, started, checked = (threading.Event() for _ in range(4))
    held, order, answers = [], [], []

    def action(sdAction_, failedCompID_=None, frcError_=None, atask_=None):
        held.append(sync_probe.holds_engine_lock())
        in_action.set()
        assert go.wait(10)
        order.append("action ends")
        return True

    Main.last._ProcShutdownAction = action
    world.guard.on_failure = lambda c, e, t: held.append(sync_probe.holds_engine_lock()) or pxy._PxyOnProcSDRequest(
        R.eRLcFailure, failedCompID_=c, frcError_=e, atask_=t, bPrvRequestReply_=True)
    monkeypatch.setattr(Monitor, "_hpDivAC", property(lambda s: order.append("check")), raising=False)

    def check():
        started.set()
        answers.append(pxy._PxyCheckSDRequest(R.eRPreShutdown))
        checked.set()

    notifier = threading.Thread(target=pxy._PxyNotifyLcFailure, args=(_ELcCompID.eCoreMain, "entry"))
    notifier.start()
    assert in_action.wait(10)
    checker = threading.Thread(target=check)
    checker.start()
    assert started.wait(10)
    assert not checked.wait(0.3)  # timed pause: the check waits for the step under way
    go.set()
    notifier.join(10)
    assert checked.wait(10)
    checker.join(10)
    assert order == ["action ends", "check"] and answers == [True] and held == [False, False]
    assert api_lock_free(pxy)


def test_failure_notification_misuse(world, reports):
    pxy = world.make()
    pxy._PxyNotifyLcFailure(5, "entry")
    assert reports.codes() == [code("VFE_00390")] and world.guard.calls == []
    pxy.CleanUpByOwnerRequest(7)
    pxy._PxyNotifyLcFailure(_ELcCompID.eCoreMain, "entry")
    assert world.guard.calls == [] and reports.codes() == []


def test_hold_released_after_clean_up(world):
    pxy = world.make()
    # The test holds the API lock from Python over the clean-up (which takes no lock itself),
    # where the engine's own paths never do: the lock order's check is suspended meanwhile.
    with sync_probe.lock_order_unchecked():
        priv(pxy, "LockAPI")(True)
        pxy.CleanUpByOwnerRequest(7)
        priv(pxy, "LockAPI")(False)  # on the lock taken, which the proxy no longer holds
        priv(pxy, "LockAPI")(False)  # nothing held: nothing released
    assert priv(pxy, "isInvalid")


# ---------------------------------------------------------------------------------------
# CoreMain start, finalization, join


def test_start_core_main(world, reports):
    pxy = world.make()
    assert pxy._PxyStartCoreMain() is True and Main.last.calls == [("start", True)]
    assert priv(pxy, "mid") == OM.eLcNormal and pxy._PxyIsLcDelegateModeNormal()


@pytest.mark.parametrize("case, rec, codes", [("failed", "FE_LCSF_076", []), ("shutdown", "FE_LCSF_079", []),
                                              ("not running", "FE_LCSF_081", ["VUE_00036"])])
def test_start_core_main_refused(world, reports, case, rec, codes):
    pxy = world.make()
    if case == "failed":
        F.CheckSetLcSetupFailure(EC.FE_LCSF_076)
    elif case == "shutdown":
        priv(pxy, "UpdateLcOpBM")(B.ebfLcShutdown)
    else:
        Main.cfg["runs"] = False
    assert pxy._PxyStartCoreMain() is False and recorded() == EC[rec].toSInt
    assert [c for c in reports.codes() if c != EC[rec].toSInt] == [code(c) for c in codes]
    assert not pxy._PxyIsLcDelegateModeNormal()


class Chief(_AbsLogChief):
    """A log manager that hands back one entry per request."""

    def _AddLog(self, logType_, **kw):
        return "fatal-entry"


@pytest.mark.parametrize("failed_before", [False, True])
def test_finalize_setup(world, reports, failed_before):
    pxy = world.make()
    assert pxy._PxyFinalizeSetup() is True
    _AbsLogChief._sgltn = Chief()
    Main.cfg["finalize"] = False
    if failed_before:
        F.CheckSetLcSetupFailure(-4, "earlier")
    assert pxy._PxyFinalizeSetup() is False
    # The implementation-error entry is reported as it is created.
    assert reports.codes() == [code("VUE_00035")] + ([] if failed_before else [code("FE_00375")])
    if failed_before:
        assert world.guard.calls == [] and recorded() == -4
    else:
        assert world.guard.calls == [("failure", _ELcCompID.eCoreMain, Main.last, True)]
        assert recorded() == EC.FE_LCSF_005.toSInt
        assert F._GetLcFailure().errorMessage == _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_LcDelegate_TID_001)


def test_join(world):
    pxy = world.make()
    pxy._PxyStartCoreMain()
    main = Main.last
    xt = object()
    world.board.errors[55] = TaskError(True, Entry(xt))
    assert pxy._PxyJoinCoreMain(55) == ["left"]
    assert world.board.pxy is None and world.board.skip == (True, [900, 55])
    assert main.calls[1:] == [("stop", True), ("join",)]
    calls = world.guard.calls
    assert calls[0] == ("failure", _ELcCompID.eMainXTask, xt, True)  # the entry's own task
    assert calls[1] == ("state", _ELcCompID.eCoreMain, False, None)


def test_join_without_lifecycle_state(world):
    pxy = world.make()
    world.guard.phase = None
    assert pxy._PxyJoinCoreMain() == ["left"] and world.guard.calls == []
    pxy.CleanUpByOwnerRequest(7)
    assert pxy._PxyJoinCoreMain() == []


class Task(_AbsCoreTask):
    """A framework task on another thread than CoreMain's."""

    def __init__(self):
        super().__init__()
        self.cease = []

    taskEmblem = property(lambda s: Emblem())
    taskError = property(lambda s: TaskError())
    threadUID = property(lambda s: 2)
    dHThrd = property(lambda s: Thread())
    isInLcCeaseMode = property(lambda s: False)
    isAborting = property(lambda s: True)

    def _CreateCeaseTLB(self, bEnding_=False):
        self.cease.append(bEnding_)


def test_current_proxy_info(world, reports):
    pxy = world.make()
    task = Task()
    world.board._GetCurTask = lambda bAutoEncl_=False: task if bAutoEncl_ else None
    assert pxy._PxyGetCurProxyInfo() is None  # CoreMain does not run yet
    pxy._PxyStartCoreMain()
    info = pxy._PxyGetCurProxyInfo()
    assert info.curTaskInfo._taskInst is task and info.coreMainInfo._taskInst is Main.last and task.cease == []
    world.mon._EnableCoordinatedShutdown()
    pxy._PxyGetCurProxyInfo()
    assert task.cease == [True]
    world.board._GetCurTask = lambda bAutoEncl_=False: None
    assert pxy._PxyGetCurProxyInfo() is None and reports.codes() == [code("VFE_00401")]
