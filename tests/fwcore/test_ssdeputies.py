"""The logging, IPC and supervisor deputies: the entities each command reaches, the arguments
handed to the target classes, the failures, and the supervisor deputy's scope walk. The target
classes are replaced by recorders here; the real walk is in tests/lc/test_lcdepbroker.py."""
import pytest

import helpers
from redovurava._qrte._duv.fwssys.assys import ssyscommons
from redovurava._qrte._duv.fwssys.fwcore import ssdoverseer as OV
from redovurava._qrte._duv.fwssys.fwcore.config import ssysconfset as S
from redovurava._qrte._duv.fwssys.fwcore.ipc import ssdcomm
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcScope as L
from redovurava._qrte._duv.fwssys.fwcore.logging import ssdlogdeputy
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as C, _ESubSysID as SID

PASS = 55
E = helpers.code
IPC = S._SSConfigIPC._EIpcConfigEntityID


@pytest.fixture
def supervisor():
    from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
    sc = helpers.startup_config()
    s = S._SSConfigSupervisor(PASS, _CoreStartupPolicy(helpers.STARTUP_PASS), sc)
    assert s.numSubsystems == 2
    yield s
    s.CleanUpByOwnerRequest(PASS)


def recorder(monkeypatch, calls, cls, name, answer=True):
    def fake(*a, **kw):
        calls.append((name, a, kw))
        return answer(name, a, kw) if callable(answer) else answer
    monkeypatch.setattr(cls, "_DepInjection", staticmethod(fake))


# --- logging deputy -----------------------------------------------------------------------------

LOG_TARGETS = {
    "LogConfig": ("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls", "_LogConfig"),
    "QvxException": ("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception", "_QvxException"),
    "LogItem": ("redovurava._qrte._duv.fwssys.fwcore.logging.logitem", "_LogItem"),
    "LogChief": ("redovurava._qrte._duv.fwssys.fwcore.logging.logchief", "_LogChief"),
    "VLoggingImpl": ("redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront", "_VLoggingImpl"),
    "LogUniqueID": ("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls", "_LogUniqueID"),
}


@pytest.fixture
def log_calls(monkeypatch):
    import importlib
    calls = []
    for name, (mod, cls) in LOG_TARGETS.items():
        recorder(monkeypatch, calls, getattr(importlib.import_module(mod), cls), name, None)
    return calls


HF_ARGS = ("includeUniqueID_", "includeTimestamp_", "includeTaskName_", "includeTaskID_", "includeFuncName_",
           "includeFileName_", "includeLineNo_", "includeCallstack_", "includeRaisedByInfo_", "includeEuNum_",
           "includeErrImp_", "includeExecPhase_")


@pytest.mark.parametrize("cmd", [C.eInject, C.eReInject])
def test_logging_deputy_full_pass(reports, log_calls, supervisor, cmd):
    cfg = supervisor.subsystemConfigLogging
    dep = ssdlogdeputy._SSDeputyLogging(PASS)
    assert dep.deputyID is SID.eLogging and dep.highestScope is L.ePreIPC
    assert dep._ProcDeputyCmd(L.eIdle, cmd, cfg) is True
    assert [n for n, _, _ in log_calls] == ["LogConfig", "QvxException", "LogItem", "LogItem", "LogItem", "LogChief",
                                            "VLoggingImpl", "LogUniqueID", "LogConfig"]
    assert all(a == (cmd,) for _, a, _ in log_calls)
    kws = [kw for _, _, kw in log_calls]
    assert kws[0] == {} and kws[1] == {"bRelMode_": True} and kws[2] == {"bHLMode_": cfg.isLogHighlightingEnabled}
    fw, user = cfg.fwLogHeaderFormat, cfg.userLogHeaderFormat
    for kw, fmt, is_user in ((kws[3], fw, False), (kws[4], user, True)):
        assert kw["bHLMode_"] is None and kw["bUserFmt_"] is is_user
        assert [kw[a] for a in HF_ARGS] == [getattr(fmt, f) for f in HF_FLAGS]
    assert kws[5] == {} and kws[6] == {"bSM_": cfg.coreStartupConfig._isSilentFwLogLevel} and kws[7] == {}
    assert kws[8] == {"bRelMode_": True, "eLogLevel_": cfg.fwLogLevel, "eUserLogLevel_": cfg.userLogLevel,
                      "bVSEMode_": False}
    assert reports.codes() == []


HF_FLAGS = ("isUniqueIDEnabled", "isTimestampEnabled", "isTaskNameEnabled", "isTaskIDEnabled", "isFuncNameEnabled",
            "isFileNameEnabled", "isLineNoEnabled", "isCallstackEnabled", "isRaisedByInfoEnabled",
            "isExecUnitNumEnabled", "isErrorImpactEnabled", "isTaskExecutionPhaseEnabled")


def test_logging_deputy_release_mode_off(log_calls):
    from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy

    class DevPolicy(_CoreStartupPolicy):
        _isReleaseModeEnabled = False

    cfg = S._SSConfigLogging(PASS, DevPolicy(PASS), helpers.startup_config(release=False))
    assert ssdlogdeputy._SSDeputyLogging(PASS)._ProcDeputyCmd(L.eIdle, C.eInject, cfg)
    assert log_calls[-1][2]["bRelMode_"] is False and log_calls[-1][2]["bVSEMode_"] is True
    assert log_calls[1][2] == {"bRelMode_": False}


@pytest.mark.parametrize("cmd, cfg_kind, result, names, codes", [
    (C.eFinalize, "logging", True, [], []),
    (C.eDeInject, "logging", True, ["LogChief"], []),
    (C.eFinalize, "ipc", False, [], ["VFE_00469"]),
    (C.eInject, None, False, [], ["VFE_00469"]),
    (7, "ipc", False, [], ["VFE_00468"]),
])
def test_logging_deputy_commands(reports, log_calls, supervisor, cmd, cfg_kind, result, names, codes):
    cfg = {"logging": supervisor.subsystemConfigLogging, "ipc": supervisor.subsystemConfigIPC, None: None}[cfg_kind]
    assert ssdlogdeputy._SSDeputyLogging(PASS)._ProcDeputyCmd(L.eFullIPC, cmd, cfg) is result
    assert [n for n, _, _ in log_calls] == names
    assert reports.codes() == [E(c) for c in codes]


def test_logging_deputy_resets_unique_ids(supervisor):
    from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _LogUniqueID
    for _ in range(3):
        _LogUniqueID._GetNextUniqueID()
    assert ssdlogdeputy._SSDeputyLogging(PASS)._ProcDeputyCmd(L.eIdle, C.eReInject, supervisor.subsystemConfigLogging)
    assert _LogUniqueID._GetNextUniqueID() in (0, 1)


# --- IPC deputy ---------------------------------------------------------------------------------

IPC_TARGETS = {
    "AbsFwService": ("fwcore.ipc.fws.acoreservice", "_AbsFwService"),
    "MsgClusterMap": ("fwmsg.disp.dispcatalog", "_MsgClusterMap"),
    "LockResourceBase": ("fwcore.ipc.ipcp.lockresb", "_LockResourceBase"),
    "LockResGuard": ("fwcore.ipc.ipcp.lockresg", "_LockResGuard"),
    "TaskKit": ("fwcore.ipc.tsk.taskkit", "_TaskKit"),
    "TaskXSheet": ("fwcore.ipc.tsk.taskxsheet", "_TaskXSheet"),
    "Bag": ("fwcore.ipc.tsk.taskkit", "_AutoEnclosedThreadsBag"),
    "StartupThread": ("fwcore.ipc.tsk.taskkit", "_StartupThread"),
    "TaskBoardImpl": ("fwcore.ipc.tsk.taskboardimpl", "_TaskBoardImpl"),
    "AppTaskConn": ("fwmt.utask.apptaskconn", "_AppTaskConn"),
    "TokenMgr": ("fwmp.pxs.pxstchief", "_FwPxsTokenMgr"),
    "XProcessLink": ("fwmp.xprocesslink", "_XProcessLink"),
    "ApiAP": ("fwctrl.coreapiconnap", "_CoreApiConnectorAP"),
    "SSysCommons": ("assys.ssyscommons", "_SSysCommons"),
    "LcFailure": ("fwcore.lc.lcxphase", "_LcFailure"),
    "HCAAFH": ("../_rfwg.gwimpl", "_HCAAFH"),
}


def ipc_class(name):
    import importlib
    mod, cls = IPC_TARGETS[name]
    path = "redovurava._qrte._rfwg.gwimpl" if mod.startswith("../") else "redovurava._qrte._duv.fwssys." + mod
    return getattr(importlib.import_module(path), cls)


class Share:
    """The subsystem-share queries, answered from a dict and counted."""

    def __init__(self, monkeypatch, **answers):
        self.answers = {"_IsSubsysMPDisabled": False, "_IsSubsysMsgDisabled": False, "_IsSubsysTmrDisabled": False,
                        "_IsSubsysMPXcpTrackingDisabled": False, "_IsLogRDActiveServiceRequired": False, **answers}
        self.asked = []
        for q in self.answers:
            monkeypatch.setattr(ssyscommons, q, (lambda q: lambda: (self.asked.append(q), self.answers[q])[1])(q))


@pytest.fixture
def ipc(monkeypatch):
    """Recorders in place of the sixteen target classes (answer: a dict name -> value or callable)."""
    calls, answers = [], {}
    for name in IPC_TARGETS:
        recorder(monkeypatch, calls, ipc_class(name), name,
                 (lambda n: lambda name, a, kw: answers.get(n, True)(name, a, kw) if callable(answers.get(n))
                  else answers.get(n, True))(name))
    return calls, answers


def entities(calls):
    """The entity of each recorded call (one call can belong to one entity only)."""
    by_target = {"MsgClusterMap": "CleanMap", "LockResourceBase": "Guard", "LockResGuard": "Guard", "TaskKit": "IDs",
                 "TaskXSheet": "Monitor", "Bag": "Bag", "StartupThread": "Startup", "TaskBoardImpl": "TaskMgr",
                 "AppTaskConn": "TaskConn", "TokenMgr": "PMI", "XProcessLink": "PMI", "ApiAP": "ApiLock",
                 "SSysCommons": "ShareLock", "LcFailure": "Silent", "HCAAFH": "Xtor"}
    out = []
    for name, a, kw in calls:
        if name == "AbsFwService":  # a fetch of the process manager, a definition, or a clean-up
            e = "PMI" if a[1] is not None else ("Define" if a[2] is not None else "Clean")
        else:
            e = by_target[name]
        if not out or out[-1] != e:
            out.append(e)
    return out


SEMI = ["Define", "Guard", "IDs", "Monitor", "Bag", "Startup", "TaskMgr", "TaskConn", "Xtor"]


@pytest.mark.parametrize("cmd, tgt, mp_off, expected", [
    (C.eInject, L.eIdle, False, []),
    (C.eInject, L.ePreIPC, False, ["ApiLock", "ShareLock", "Silent"]),
    (C.eInject, L.eSemiIPC, False, ["Clean", "Define", "Guard", "IDs", "Monitor", "Bag", "Startup", "TaskMgr",
                                    "TaskConn"]),
    (C.eInject, L.eFullIPC, False, []),
    (C.eDeInject, L.eIdle, False, []),
    (C.eDeInject, L.ePreIPC, False, ["Guard", "IDs", "Monitor", "Bag", "Startup", "TaskMgr", "TaskConn",
                                     "ShareLock"]),
    (C.eDeInject, L.eSemiIPC, False, ["Clean", "CleanMap", "PMI"]),
    (C.eDeInject, L.eSemiIPC, True, ["Clean", "CleanMap"]),
    (C.eDeInject, L.eFullIPC, False, []),
    (C.eFinalize, L.eIdle, False, ["Xtor"]),
    (C.eFinalize, L.eSemiIPC, False, ["TaskConn", "Xtor"]),
    (C.eFinalize, L.eFullIPC, False, ["PMI", "Xtor"]),
    (C.eFinalize, L.eFullIPC, True, ["Xtor"]),
    (C.eReInject, L.eSemiIPC, False, []),
    (C.eDontCare, L.eIdle, True, ["Guard", "IDs", "Monitor", "Bag", "Startup", "TaskMgr", "TaskConn"]),
])
def test_ipc_deputy_work(monkeypatch, reports, ipc, supervisor, cmd, tgt, mp_off, expected):
    calls, _ = ipc
    share = Share(monkeypatch, _IsSubsysMPDisabled=mp_off)
    dep = ssdcomm._SSDeputyIPC(PASS)
    assert dep._ProcDeputyCmd(tgt, cmd, supervisor.subsystemConfigIPC) is True
    # eInject to eSemiIPC clears the service table (constant eDeInject) before it defines it.
    assert entities(calls) == expected
    assert reports.codes() == []
    if cmd is C.eReInject:
        assert share.asked == []


def test_ipc_deputy_semi_injection_arguments(monkeypatch, ipc, supervisor):
    calls, _ = ipc
    Share(monkeypatch, _IsLogRDActiveServiceRequired=True)
    cfg = supervisor.subsystemConfigIPC
    assert ssdcomm._SSDeputyIPC(PASS)._ProcDeputyCmd(L.eSemiIPC, C.eInject, cfg)
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _EFwsID as F
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl import _TaskBoardImpl
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn
    got = {n: (a, kw) for n, a, kw in calls if n != "AbsFwService"}
    svc = [(a, kw) for n, a, kw in calls if n == "AbsFwService"]
    assert svc == [((C.eDeInject, None, None), {}),
                   ((C.eInject, None, [F.eSvcMain, F.eSvcLogRD, F.eSvcDisp, F.eSvcProcMgr, F.eFwsTmrMgr]), {})]
    assert got["LockResourceBase"] == ((C.eInject, True), {}) and got["LockResGuard"] == ((C.eInject,), {})
    assert got["TaskXSheet"] == ((C.eInject, 50), {})
    assert got["StartupThread"] == ((C.eInject,), {"bFreezeUpdate_": True})
    assert got["AppTaskConn"] == ((C.eInject, id(_AppTaskConn), _TaskBoardImpl), {})


def test_ipc_deputy_service_list_all_disabled(monkeypatch, ipc, supervisor):
    calls, _ = ipc
    share = Share(monkeypatch, _IsSubsysMPDisabled=True, _IsSubsysMsgDisabled=True, _IsSubsysTmrDisabled=True)
    assert ssdcomm._SSDeputyIPC(PASS)._ProcDeputyCmd(L.eSemiIPC, C.eInject, supervisor.subsystemConfigIPC)
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _EFwsID as F
    assert [a[2] for n, a, _ in calls if n == "AbsFwService"][-1] == [F.eSvcMain]
    # The scope filter asks about multiprocessing for each full-IPC entity it sees (100, 101 before
    # the definition, 110 after it); the definition asks its four queries once each, in order.
    assert share.asked == ["_IsSubsysMPDisabled"] * 2 + [
        "_IsLogRDActiveServiceRequired", "_IsSubsysMsgDisabled", "_IsSubsysMPDisabled", "_IsSubsysTmrDisabled",
        "_IsSubsysMPDisabled"]


def test_ipc_deputy_guard_switch_off(monkeypatch, ipc, supervisor):
    calls, answers = ipc
    Share(monkeypatch)
    answers["LockResGuard"] = False

    class NoGuard(S._SSConfigIPC):
        isLockResourceGuardEnabled = False

    cfg = NoGuard(PASS, supervisor.coreStartupPolicy, supervisor.coreStartupConfig)
    assert ssdcomm._SSDeputyIPC(PASS)._ProcDeputyCmd(L.eSemiIPC, C.eInject, cfg) is True
    assert ("LockResourceBase", (C.eInject, False), {}) in calls
    assert "LockResGuard" not in [n for n, _, _ in calls]


def test_ipc_deputy_pmi_arguments(monkeypatch, ipc, supervisor):
    calls, answers = ipc
    Share(monkeypatch, _IsSubsysMPXcpTrackingDisabled=True)
    from redovurava._qrte._duv.fwssys.fwmp.xprocesslink import _XProcessLink
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _EFwsID as F
    pm = object()
    answers["AbsFwService"] = lambda n, a, kw: pm
    assert ssdcomm._SSDeputyIPC(PASS)._ProcDeputyCmd(L.eFullIPC, C.eFinalize, supervisor.subsystemConfigIPC)
    assert calls[:3] == [("AbsFwService", (C.eDontCare, F.eSvcProcMgr, None), {}),
                         ("TokenMgr", (C.eFinalize,), {"bXcpTrackingDisabled_": True}),
                         ("XProcessLink", (C.eFinalize, id(_XProcessLink)), {"pmi_": pm})]


@pytest.mark.parametrize("cmd, tgt, failing, calls_after, code_at", [
    (C.eDeInject, L.eSemiIPC, "XProcessLink", [], "VFE_00954"),
    (C.eDeInject, L.eSemiIPC, "TokenMgr", [], "VFE_00954"),
    (C.eInject, L.eSemiIPC, "LockResGuard", [], "VFE_00954"),
    (C.eInject, L.eSemiIPC, "TaskBoardImpl", [], "VFE_00954"),
    (C.eFinalize, L.eSemiIPC, "AppTaskConn", [], "VFE_00954"),
])
def test_ipc_deputy_failures(monkeypatch, reports, ipc, supervisor, cmd, tgt, failing, calls_after, code_at):
    calls, answers = ipc
    Share(monkeypatch)
    answers[failing] = False
    assert ssdcomm._SSDeputyIPC(PASS)._ProcDeputyCmd(tgt, cmd, supervisor.subsystemConfigIPC) is False
    names = [n for n, _, _ in calls]
    assert names[-1] == failing  # nothing after the failed entity
    if failing == "TokenMgr":
        assert "XProcessLink" not in names
    assert reports.codes() == [E(code_at)]


@pytest.mark.parametrize("cmd, cfg_kind, code", [
    (5, "ipc", "VFE_00057"),
    ("x", None, "VFE_00057"),
    (C.eReInject, "logging", "VFE_00058"),
    (C.eInject, None, "VFE_00058"),
])
def test_ipc_deputy_bad_arguments(reports, ipc, supervisor, cmd, cfg_kind, code):
    cfg = {"ipc": supervisor.subsystemConfigIPC, "logging": supervisor.subsystemConfigLogging, None: None}[cfg_kind]
    assert ssdcomm._SSDeputyIPC(PASS)._ProcDeputyCmd(L.eSemiIPC, cmd, cfg) is False
    assert ipc[0] == [] and reports.codes() == [E(code)]


def test_ipc_deputy_lists_made_once():
    first = ssdcomm._SSDeputyIPC(PASS)
    lists = [getattr(ssdcomm._SSDeputyIPC, "_SSDeputyIPC__lst" + w) for w in ("Pre", "Semi", "Full")]
    assert [len(x) for x in lists] == [3, 9, 4]
    first.CleanUpByOwnerRequest(PASS)
    ssdcomm._SSDeputyIPC(PASS)
    assert [getattr(ssdcomm._SSDeputyIPC, "_SSDeputyIPC__lst" + w) for w in ("Pre", "Semi", "Full")][0] is lists[0]
    covered = set(lists[0]) | set(lists[1]) | set(lists[2])
    assert covered == set(IPC)


# --- supervisor deputy --------------------------------------------------------------------------

class Probe:
    """Replaces a deputy's scope update: records its calls and answers `answer`."""

    def __init__(self):
        self.calls, self.answer = [], {}

    def install(self, monkeypatch):
        probe = self

        def proc(dep, tgt, src, cfg, bForceReinject_=False, bFinalize_=False):
            probe.calls.append((dep.deputyID, tgt, src, cfg.subsystemID, bForceReinject_, bFinalize_))
            if dep.deputyID in probe.answer:
                return probe.answer[dep.deputyID]
            return True

        for cls in (ssdlogdeputy._SSDeputyLogging, ssdcomm._SSDeputyIPC, OV._SSDeputySupervisor):
            monkeypatch.setattr(cls, "ProcLcScopeUpdateRequest", proc)


@pytest.fixture
def no_deputy():
    attr = "_SSDeputySupervisor__sgltn"
    assert getattr(OV._SSDeputySupervisor, attr) is None
    yield
    left = getattr(OV._SSDeputySupervisor, attr)
    if left is not None:
        left.CleanUpByOwnerRequest(left._myPPass)


def test_supervisor_deputy_construction_and_cleanup(reports, supervisor, no_deputy):
    d = OV._SSDeputySupervisor(PASS, supervisor)
    assert d.deputyID is SID.eSupervisor and d.highestScope is L.eFullIPC and d.numSubsystems == 2
    assert OV._SSDeputySupervisor._SSDeputySupervisor__sgltn is d and d.ToString() == ""
    second = OV._SSDeputySupervisor(PASS, supervisor)
    third = OV._SSDeputySupervisor(PASS, supervisor)
    assert reports.codes() == [E("VFE_00001")] * 2
    assert second.deputyID is None and third.numSubsystems == 0
    d.CleanUpByOwnerRequest(PASS)
    assert d.numSubsystems == 0 and d.deputyID is None and d.ToString() == ""
    assert d.SwitchLcScope(L.ePreIPC, L.eIdle) is False and reports.codes() == []
    again = OV._SSDeputySupervisor(PASS, supervisor)
    assert again.numSubsystems == 2
    again.CleanUpByOwnerRequest(PASS)


def test_supervisor_deputy_refuses_other_config(reports, monkeypatch, supervisor, no_deputy):
    made = []
    monkeypatch.setattr(OV, "_SSDeputyLogging", lambda p: made.append(p))
    d = OV._SSDeputySupervisor(PASS, supervisor.subsystemConfigIPC)
    assert reports.codes() == [E("VFE_00002")] and d.deputyID is None and made == []


def test_supervisor_deputy_logging_deputy_refused(reports, monkeypatch, supervisor, no_deputy):
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcScope
    made = []

    class Bad(ssdlogdeputy._SSDeputyLogging):
        def __init__(self, ppass_):
            from redovurava._qrte._duv.fwssys.fwcore.lc.lcsubsysdeputy import _LcSubsysDeputy
            _LcSubsysDeputy.__init__(self, ppass_, SID.eLogging, _ELcScope.eIdle)

    monkeypatch.setattr(OV, "_SSDeputyLogging", Bad)
    monkeypatch.setattr(OV, "_SSDeputyIPC", lambda p: made.append(p))
    d = OV._SSDeputySupervisor(PASS, supervisor)
    assert reports.codes() == [E("VFE_00406"), E("VFE_00006")]
    assert made == [] and d.deputyID is None and OV._SSDeputySupervisor._SSDeputySupervisor__sgltn is None


@pytest.mark.parametrize("tgt, src, force, fin, order", [
    (L.ePreIPC, L.eIdle, False, False, [SID.eLogging, SID.eIPC, SID.eSupervisor]),
    (L.eSemiIPC, L.ePreIPC, False, False, [SID.eIPC, SID.eSupervisor]),
    (L.eFullIPC, L.eSemiIPC, False, False, [SID.eIPC, SID.eSupervisor]),
    (L.ePreIPC, L.ePreIPC, True, False, [SID.eLogging, SID.eIPC, SID.eSupervisor]),
    (L.eSemiIPC, L.eFullIPC, False, False, [SID.eIPC, SID.eSupervisor]),
    (L.ePreIPC, L.eSemiIPC, False, False, [SID.eIPC, SID.eSupervisor]),
    (L.eIdle, L.ePreIPC, False, True, [SID.eLogging, SID.eSupervisor]),
    (L.eSemiIPC, L.eIdle, False, False, [SID.eIPC, SID.eSupervisor]),
    (L.eIdle, L.eFullIPC, False, False, [SID.eIPC, SID.eSupervisor]),
])
def test_supervisor_deputy_step_order(monkeypatch, supervisor, no_deputy, tgt, src, force, fin, order):
    probe = Probe()
    probe.install(monkeypatch)
    d = OV._SSDeputySupervisor(PASS, supervisor)
    assert d.SwitchLcScope(tgt, src, bForceReinject_=force, bFinalize_=fin) is True
    assert probe.calls == [(s, tgt, src, s, force, fin) for s in order]
    d.CleanUpByOwnerRequest(PASS)


def test_supervisor_deputy_step_fails(reports, monkeypatch, supervisor, no_deputy):
    probe = Probe()
    probe.install(monkeypatch)
    probe.answer[SID.eIPC] = False
    d = OV._SSDeputySupervisor(PASS, supervisor)
    assert d.SwitchLcScope(L.eFullIPC, L.eSemiIPC) is False
    assert [c[0] for c in probe.calls] == [SID.eIPC]
    assert reports.codes() == [E("VFE_00005")]
    d.CleanUpByOwnerRequest(PASS)


def test_supervisor_deputy_failed_deputy_and_missing_config(reports, monkeypatch, supervisor, no_deputy):
    d = OV._SSDeputySupervisor(PASS, supervisor)
    monkeypatch.setattr(ssdcomm._SSDeputyIPC, "_ProcDeputyCmd", lambda *a: False)
    monkeypatch.setattr(ssdlogdeputy._SSDeputyLogging, "_ProcDeputyCmd", lambda *a: True)
    assert d.SwitchLcScope(L.ePreIPC, L.eIdle) is False
    assert reports.codes() == [E("VFE_00005")]
    # The failed IPC deputy ends every later step that lists it, before it is called.
    assert d.SwitchLcScope(L.eSemiIPC, L.ePreIPC) is False
    assert reports.codes() == [E("VFE_00003")]
    assert d._deputyState.isIdle  # its own entry was never processed
    # A configuration that the supervisor does not have ends the walk too.
    monkeypatch.setattr(S._SSConfigSupervisor, "GetSubSystemConfig", lambda self, sid: None)
    assert d.SwitchLcScope(L.eIdle, L.ePreIPC) is False
    assert reports.codes() == [E("VFE_00004")]
    d.CleanUpByOwnerRequest(PASS)
