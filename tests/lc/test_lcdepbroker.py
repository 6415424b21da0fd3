"""Framework configuration and dependency manager: directory checks, construction failures, the
start preamble, scope switching; one full scope walk with the real deputies in a fresh process."""
import os

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from redovurava._qrte._duv.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl
from redovurava._qrte._duv.fwssys.fwcore.lc import lcdecls, lcdepbroker as B
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcScope as L
from redovurava._qrte._duv.fwssys.fwcore.logging import vlogfront
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X, _SystemInfo
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID as T

PASS = 1234
E = helpers.code


def policy_at(root, release=True):
    class Rooted(_CoreStartupPolicy):
        _quarvexRootDir = str(root)
        _isReleaseModeEnabled = release

    return Rooted(PASS)


def options(pol, opts=()):
    return _SvcOptionsImpl(PASS, pol, list(opts))


# --- framework configuration --------------------------------------------------------------------

def test_built_tree_has_both_directories(reports):
    pol = _CoreStartupPolicy(PASS)
    opts = options(pol)
    c = B._FwConfig(PASS, pol, opts)
    assert c.isValid and c.fwStartOptions is opts and c.coreStartupConfig._isValid
    assert c.fwCoreDirPath == os.path.join(pol._quarvexRootDir, "_qrte")
    assert os.path.isdir(os.path.join(c.fwCoreDirPath, "_duv", "fwssys", "fwcore", "config"))
    assert c.ToString() == "" and reports.codes() == []
    suc = c.coreStartupConfig
    c.CleanUpByOwnerRequest(PASS + 1)
    assert c.isValid
    c.CleanUpByOwnerRequest(PASS)
    assert (c.isValid, c.fwCoreDirPath, c.fwStartOptions, c.coreStartupConfig, c._ToString()) == (
        False, None, None, None, None)
    assert not opts._isValid and not suc._isValid and pol.isValid


@pytest.mark.parametrize("make, codes", [
    (lambda r: None, ["FE_00903", "FE_00902"]),
    (lambda r: os.makedirs(r / "_qrte"), ["FE_00904", "FE_00902"]),
    (lambda r: os.makedirs(r / "_qrte" / "_duv" / "fwssys" / "fwcore" / "config"), []),
])
def test_directory_checks(reports, tmp_path, make, codes):
    make(tmp_path)
    pol = policy_at(tmp_path)
    opts = options(pol)
    c = B._FwConfig(PASS, pol, opts)
    assert reports.codes() == [E(x) for x in codes]
    assert c.isValid == (not codes)
    if codes:
        assert (c.fwCoreDirPath, c.coreStartupConfig, c._ToString()) == (None, None, None)
        assert opts._isValid  # the options stay with the caller
    else:
        assert c.fwCoreDirPath == str(tmp_path / "_qrte")


def test_invalid_options_are_left_to_the_caller(reports):
    pol = _CoreStartupPolicy(PASS)
    opts = options(pol, ["--fw_log_level", "nonsense"])
    reports.take()
    c = B._FwConfig(PASS, pol, opts)
    assert not c.isValid and reports.codes() == []
    assert c.fwStartOptions is None and c.coreStartupConfig is None


# --- dependency manager -------------------------------------------------------------------------

class Phase:
    def __init__(self, stopped=False, any_failure=False, failed=False):
        self.isLcStopped, self.hasLcAnyFailureState, self.isLcFailed = stopped, any_failure, failed

    def __str__(self):
        return "phase"


class Warden(lcdecls._ILcWarden):
    phase = Phase()

    def _GGetLcPhase(self, bBypassApiLock_=False):
        assert bBypassApiLock_ is True
        return Warden.phase


class Failures:
    """Stands in for _LcFailure: records what is recorded."""

    def __init__(self):
        self.recorded, self.config_passed, self.setup_passed = [], True, False

    def IsLcErrorFree(self):
        return not self.recorded

    def IsLcNotErrorFree(self):
        return bool(self.recorded)

    def IsConfigPhasePassed(self):
        return self.config_passed

    def IsSetupPhasePassed(self):
        return self.setup_passed

    def CheckSetLcSetupFailure(self, errCode_, errMsg_=None):
        self.recorded.append((errCode_.toSInt, errMsg_))


class DeputySupervisor:
    """Stands in for the supervisor deputy: records the steps, answers `answer` (or raises it)."""
    answer = True
    made = []

    def __init__(self, ppass_, ssysCfgSupv_):
        self.deputyID, self.steps, self.pass_ = 103, [], ppass_
        DeputySupervisor.made.append(self)

    def SwitchLcScope(self, tgtScope_, srcScope_, bForceReinject_=False, bFinalize_=False):
        self.steps.append((tgtScope_, srcScope_, bForceReinject_, bFinalize_))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    def CleanUpByOwnerRequest(self, ppass_):
        self.cleaned = ppass_


@pytest.fixture
def env(monkeypatch):
    """A guard double, a failure recorder, a deputy-supervisor double and a recorded preamble."""
    saved = lcdecls._ILcWarden._sgltn
    warden = Warden(PASS)
    lcdecls._ILcWarden._sgltn = saved
    Warden.phase = Phase()
    fails = Failures()
    monkeypatch.setattr(B, "_LcFailure", fails)
    monkeypatch.setattr(B, "_SSDeputySupervisor", DeputySupervisor)
    DeputySupervisor.answer, DeputySupervisor.made = True, []
    lines = []
    monkeypatch.setattr(vlogfront, "_PutLR", lambda lrec_, *a, **kw: lines.append(lrec_))
    assert B._LcDepManager._LcDepManager__sgltn is None
    yield warden, fails, lines
    left = B._LcDepManager._LcDepManager__sgltn
    if left is not None:
        left.CleanUpByOwnerRequest(PASS)


def test_construction_success(reports, env):
    warden, fails, lines = env
    m = B._LcDepManager(PASS, _CoreStartupPolicy(PASS), warden, ["--suppress_start_preamble"])
    assert m.lcScope is L.ePreIPC and m._LcDepManager__isInvalid is False
    assert B._LcDepManager._LcDepManager__sgltn is m
    assert m.fwConfig.isValid and m.subsystemConfigSupervisor.numSubsystems == 2
    dsup = DeputySupervisor.made[0]
    assert dsup.steps == [(L.ePreIPC, L.eIdle, False, False)]
    assert dsup.pass_ == m.fwConfig._myPPass == m.subsystemConfigSupervisor._myPPass != PASS
    assert m.ToString() == _CoreTDbEngine.GetText(T.eLcDepManager_ToString_01).format("_LcDepManager", "PreIPC", "phase")
    assert lines == [] and fails.recorded == [] and reports.codes() == []
    sc, cfg = m.subsystemConfigSupervisor, m.fwConfig
    m.CleanUpByOwnerRequest(PASS)
    assert dsup.cleaned == dsup.pass_ and not sc.isValid and not cfg.isValid
    assert (m.lcScope, m.fwConfig, m.subsystemConfigSupervisor, m.ToString()) == (None, None, None, "")
    assert m._LcDepManager__isInvalid and B._LcDepManager._LcDepManager__sgltn is None
    assert m.UpdateLcScope(L.eSemiIPC) is X.eStopOrNOK and fails.recorded == []


def test_preamble_and_runtime_line(env, monkeypatch):
    warden, fails, lines = env
    monkeypatch.setattr(_SystemInfo, "_IsGilDisabled", staticmethod(lambda: True))
    m = B._LcDepManager(PASS, _CoreStartupPolicy(PASS), warden, ["--fw_log_level", "warning"])
    assert m.lcScope is L.ePreIPC and len(lines) == 2
    text = _CoreTDbEngine.GetText
    ver = text(T.eCoreApiBase_StartPreamble_Python_Version).format(
        _SystemInfo._GetPythonVer() + " " + text(T.eCoreApiBase_StartPreamble_FT_Python))
    assert ver in lines[0]
    from redovurava._qrte._duv.fwssys.assys import ssyscommons
    assert lines[1] == text(T.eMisc_Shared_FmtStr_006).format(ssyscommons._GetRteConfig())
    m.CleanUpByOwnerRequest(PASS)


def test_rejected_options_print_preamble(reports, env):
    warden, fails, lines = env
    m = B._LcDepManager(PASS, _CoreStartupPolicy(PASS), warden, ["--suppress_start_preamble", "--bogus"])
    assert len(lines) == 2 and fails.recorded == [] and m.lcScope is None
    assert E("UE_00191") in reports.codes() or reports.codes()  # the options report the problem themselves
    assert not {E("FE_LCSF_037"), E("FE_LCSF_038")} & set(reports.codes())


class NotAPolicy:
    isValid = True


class InvalidPolicy(_CoreStartupPolicy):
    isValid = False


@pytest.mark.parametrize("case, codes, preamble", [
    ("second", ["FE_LCSF_025"], 0),
    ("policy", ["FE_LCSF_026"], 0),
    ("warden", ["FE_LCSF_027"], 0),
    ("invalid_policy", ["FE_LCSF_037"], 2),
    ("probe", ["FE_LCSF_038"], 2),
    ("config", ["FE_LCSF_089"], 0),
    ("supervisor", ["FE_LCSF_028"], 0),
    ("deputy", ["FE_LCSF_029"], 0),
    ("release_policy", ["FE_LCSF_030"], 0),
    ("release_log", ["FE_LCSF_031"], 0),
    ("step", ["FE_LCSF_090"], 0),
])
def test_construction_failures(reports, env, monkeypatch, tmp_path, case, codes, preamble):
    warden, fails, lines = env
    pol = _CoreStartupPolicy(PASS)
    args = [PASS, pol, warden, ["--suppress_start_preamble"]]
    first = None
    if case == "second":
        first = B._LcDepManager(*args)
    elif case == "policy":
        args[1] = NotAPolicy()
    elif case == "warden":
        args[2] = object()
    elif case == "invalid_policy":
        args[1] = InvalidPolicy(PASS)
    elif case == "probe":
        class Refused:
            _isValid = False

            def __init__(self, *a, **kw):
                pass

            def CleanUpByOwnerRequest(self, ppass_):
                pass

        monkeypatch.setattr(B, "_SvcOptionsImpl", Refused)
    elif case == "config":
        args[1] = policy_at(tmp_path)
    elif case == "supervisor":
        monkeypatch.setattr(B, "_SSConfigSupervisor", lambda *a: type("S", (), {"subsystemID": None,
                                                                                "CleanUpByOwnerRequest": lambda s, p: 0})())
    elif case == "deputy":
        monkeypatch.setattr(DeputySupervisor, "deputyID", None, raising=False)
        monkeypatch.setattr(DeputySupervisor, "__init__", lambda self, p, s: None)
    elif case.startswith("release"):
        log_rel = case == "release_log"
        args[1] = policy_at(pol._quarvexRootDir, release=not log_rel)
        monkeypatch.setattr(B, "_LogConfig", lambda: type("C", (), {"isReleaseModeEnabled": log_rel})())
    elif case == "step":
        DeputySupervisor.answer = False
    reports.take()
    m = B._LcDepManager(*args)
    assert [c for c, _ in fails.recorded] == [E(x) for x in codes]
    assert m.lcScope is None and m._LcDepManager__isInvalid
    assert B._LcDepManager._LcDepManager__sgltn is first
    assert len(lines) == preamble
    if case == "config":
        assert fails.recorded[0][1] == _CoreTDbEngine.GetText(T.eLogMsg_LcDepManager_TID_002)
    if case.startswith("release"):
        assert DeputySupervisor.made[-1].steps == [(L.ePreIPC, L.eIdle, False, False)]  # not walked back
    if first is not None:
        first.CleanUpByOwnerRequest(PASS)


@pytest.mark.parametrize("xcp", [KeyError("k"), KeyboardInterrupt(), SystemExit(3)])
def test_construction_exception_becomes_setup_failure(reports, env, monkeypatch, xcp):
    warden, fails, lines = env

    def boom(*a):
        raise xcp

    monkeypatch.setattr(B, "_SSConfigSupervisor", boom)
    reports.take()
    m = B._LcDepManager(PASS, _CoreStartupPolicy(PASS), warden, ["--suppress_start_preamble"])
    assert [c for c, _ in fails.recorded] == [E("FE_LCSF_088")]
    assert type(xcp).__name__ in fails.recorded[0][1]
    assert reports.codes()[-1] == E("VFE_00323")
    assert m._LcDepManager__isInvalid and m.fwConfig is None


# --- scope switching ----------------------------------------------------------------------------

@pytest.fixture
def manager(env):
    warden, fails, lines = env
    m = B._LcDepManager(PASS, _CoreStartupPolicy(PASS), warden, ["--suppress_start_preamble"])
    assert m.lcScope is L.ePreIPC
    dsup = DeputySupervisor.made[-1]
    dsup.steps.clear()
    yield m, dsup, fails
    m.CleanUpByOwnerRequest(PASS)


@pytest.mark.parametrize("tgt, kw, phase, state, result, code, asked", [
    (L.ePreIPC, {}, Phase(stopped=True, failed=True), "ok", X.eContinueOrOK, None, False),
    (1, {}, Phase(), "ok", X.eContinueOrOK, None, False),
    (1, {"bFinalize_": True}, Phase(), "ok", X.eStopOrNOK, "FE_LCSF_032", False),
    (None, {}, Phase(), "ok", X.eStopOrNOK, "FE_LCSF_032", False),
    (L.eSemiIPC, {}, Phase(stopped=True), "ok", X.eStopOrNOK, "FE_LCSF_033", False),
    (L.ePreIPC, {"bForceReinject_": True}, Phase(stopped=True), "ok", X.eStopOrNOK, "FE_LCSF_033", False),
    (L.eFullIPC, {}, Phase(), "ok", X.eStopOrNOK, "FE_LCSF_034", False),
    (L.eSemiIPC, {}, Phase(), "early_failure", X.eContinueOrOK, None, False),
    (L.eSemiIPC, {}, Phase(any_failure=True), "ok", X.eStopOrNOK, "FE_LCSF_036", False),
    (L.eIdle, {}, Phase(any_failure=True), "ok", X.eContinueOrOK, None, True),
    (L.ePreIPC, {"bFinalize_": True}, Phase(any_failure=True), "ok", X.eContinueOrOK, None, True),
    (L.eIdle, {}, Phase(any_failure=True, failed=True), "ok", X.eStopOrNOK, "FE_LCSF_035", False),
    (L.eSemiIPC, {}, Phase(), "setup_passed_refusal", X.eStopOrNOK, None, False),
    (L.eSemiIPC, {}, None, "ok", X.eStopOrNOK, None, False),
])
def test_update_scope_checks(reports, manager, tgt, kw, phase, state, result, code, asked):
    m, dsup, fails = manager
    Warden.phase = phase
    if state == "early_failure":
        fails.recorded.append((0, None))
        fails.config_passed = False
    if state == "setup_passed_refusal":
        fails.setup_passed = True
        Warden.phase = Phase(any_failure=True)
    before = list(fails.recorded)
    reports.take()
    assert m.UpdateLcScope(tgt, **kw) is result
    new = fails.recorded[len(before):]
    assert new == ([(E(code), None)] if code else [])
    assert bool(dsup.steps) == asked
    assert reports.codes() == []
    expected_scope = tgt if asked and result is X.eContinueOrOK else L.ePreIPC
    assert m.lcScope == expected_scope


@pytest.mark.parametrize("setup_passed", [False, True])
def test_update_scope_step_refused(reports, manager, setup_passed):
    m, dsup, fails = manager
    fails.setup_passed = setup_passed
    DeputySupervisor.answer = False
    reports.take()
    assert m.UpdateLcScope(L.eSemiIPC) is X.eStopOrNOK and m.lcScope is L.ePreIPC
    msg = _CoreTDbEngine.GetText(T.eLogMsg_LcDepManager_TID_003).format("PreIPC", "SemiIPC")
    assert fails.recorded == ([] if setup_passed else [(E("FE_LCSF_090"), msg)])
    assert reports.codes() == [E("FE_LCSF_090")]


@pytest.mark.parametrize("xcp, wrapped", [(AttributeError("gone"), True), ("qvx", False)])
def test_update_scope_step_raises(reports, manager, xcp, wrapped):
    from redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception import _QvxBaseException
    m, dsup, fails = manager
    if xcp == "qvx":
        xcp = _QvxBaseException(ValueError("inner"), tb_="tb", taskID_=None)
    DeputySupervisor.answer = xcp
    reports.take()
    assert m.UpdateLcScope(L.eSemiIPC) is X.eStopOrNOK and m.lcScope is L.ePreIPC
    (code, msg), = fails.recorded
    assert code == E("FE_LCSF_091") and reports.codes() == [E("FE_LCSF_091")]
    assert ("gone" in msg) if wrapped else (str(xcp) in msg)


def test_update_scope_walk_and_flags(manager):
    m, dsup, fails = manager
    for tgt in (L.eSemiIPC, L.eFullIPC):
        assert m.UpdateLcScope(tgt) is X.eContinueOrOK
    assert m.UpdateLcScope(L.eFullIPC, bForceReinject_=True, bFinalize_=True) is X.eContinueOrOK
    assert dsup.steps == [(L.eSemiIPC, L.ePreIPC, False, False), (L.eFullIPC, L.eSemiIPC, False, False),
                          (L.eFullIPC, L.eFullIPC, True, True)]
    assert m.lcScope is L.eFullIPC and fails.recorded == []


def test_cleanup_of_another_instance_leaves_slot(env):
    warden, fails, lines = env
    first = B._LcDepManager(PASS, _CoreStartupPolicy(PASS), warden, ["--suppress_start_preamble"])
    other = B._LcDepManager.__new__(B._LcDepManager)
    B._LcDepManager.__init__(other, PASS + 1, NotAPolicy(), warden, [])
    assert B._LcDepManager._LcDepManager__sgltn is first
    first.CleanUpByOwnerRequest(PASS)


# --- the full walk with the real deputies ---------------------------------------------------------

FULL_WALK = r'''
import sys
from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from redovurava._qrte._duv.fwssys.fwcore.lc import lcdecls, lcdepbroker as B
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcScope as L
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice import _AbsFwService
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl import _TaskBoardImpl
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _EFwsID
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _LockResourceBase
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _LogConfig
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxstchief import _PxsTokenGuide
from redovurava._qrte._duv.fwssys.fwmp.xprocesslink import _XProcessLink
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn
from redovurava._qrte._rfwg import gwimpl

from redovurava._qrte._duv.fwssys.fwcore.lc.lcwarden import _LcWarden
from redovurava._qrte._duv.fwssys.assys.ifs.tiflcchief import _TILcManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcprocmgr import _SvcProcMgr

class Mgr(_TILcManager):
    """The lifecycle manager as the guard sees it (its callbacks are not reached here)."""
    def __init__(self):
        super().__init__(7)

guard = _LcWarden(7, Mgr())
m = B._LcDepManager(7, _CoreStartupPolicy(7), guard, ["--suppress_start_preamble"])
dsup = B._SSDeputySupervisor._SSDeputySupervisor__sgltn
def check(step):
    tm = _TaskManager._theTMgrImpl
    pause = _TaskXSheet._GetLcMonitorCyclicRunPauseTimespanMS()
    prfc = _AppTaskConn._AppTaskConn__prfc
    pmi = _XProcessLink._XProcessLink__pmi
    xtor = gwimpl._HCAAFH._HCAAFH__ApiXtor
    table = _AbsFwService.GetDefinedFwsNum()
    print(step, m.lcScope.compactName, tm is not None, pause, prfc is _TaskBoardImpl, type(pmi).__name__, xtor is gwimpl._HMAIF,
          table, _LogConfig().isReleaseModeEnabled, _CoreApiConnectorAP._CoreApiConnectorAP__theFwCN,
          _LockResourceBase._IsLockResGuardEnabled(), dsup._deputyState.compactName)

check("pre")
assert m.UpdateLcScope(L.eSemiIPC).isOK
check("semi")
assert m.UpdateLcScope(L.eFullIPC).isOK
check("full")
pm = _SvcProcMgr._GetInstance(True)
assert _AbsFwService._GetFwsInstance(_EFwsID.eSvcProcMgr) is pm
assert m.UpdateLcScope(L.eFullIPC, bFinalize_=True).isOK
assert _XProcessLink._XProcessLink__pmi is pm and _PxsTokenGuide._mstr is not None
check("final")
for tgt in (L.eSemiIPC, L.ePreIPC, L.eIdle):
    assert m.UpdateLcScope(tgt).isOK, tgt
    check("down-" + tgt.compactName)
assert _XProcessLink._XProcessLink__pmi == id(pm)
m.CleanUpByOwnerRequest(7)
guard.CleanUpByOwnerRequest(7)
print("end", B._LcDepManager._LcDepManager__sgltn, B._SSDeputySupervisor._SSDeputySupervisor__sgltn,
      B._SSConfigSupervisor._SSConfigSupervisor__sgltn)
# A second run in this process: the token guide is set up once per process and the process-link
# slot keeps the former service's identity, so its finalize step fails (kept as it stands).
guard = _LcWarden(7, Mgr())
m = B._LcDepManager(7, _CoreStartupPolicy(7), guard, ["--suppress_start_preamble"])
ups = [m.UpdateLcScope(t).isOK for t in (L.eSemiIPC, L.eFullIPC)]
print("second", m.lcScope.compactName, ups, m.UpdateLcScope(L.eFullIPC, bFinalize_=True).isOK)
'''


def test_full_scope_walk_in_fresh_process():
    out = helpers.run_snippet(FULL_WALK, timeout=120)
    lines = [line for line in out.splitlines() if line.split(" ")[0] in (
        "pre", "semi", "full", "final", "down-SemiIPC", "down-PreIPC", "down-Idle", "end", "second")]
    # step, scope, task manager, monitor pause, task-manager provider, process-manager slot, executor,
    # service entries, release mode, published connector, guard switch, supervisor deputy state
    assert lines == [
        "pre PreIPC False None False NoneType False 0 True None True Injected",
        "semi SemiIPC True 50 True NoneType False 3 True None True Injected",
        "full FullIPC True 50 True NoneType False 3 True None True Injected",
        "final FullIPC True 50 True _SvcProcMgr True 3 True None True Injected",
        "down-SemiIPC SemiIPC True 50 True int True 0 True None True DeInjected",
        "down-PreIPC PreIPC False None False int True 0 True None True DeInjected",
        "down-Idle Idle False None False int True 0 True None True DeInjected",
        "end None None None",
        "second FullIPC [True, True] False",
    ], out
