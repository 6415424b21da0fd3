"""Task utilities: service ids, runnable types and the callback vocabularies."""
from helpers import code

import pytest

from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID as Lc
from redovurava._qrte._duv.fwssys.fwcore.types import basetypes as bt
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID as I

F, R = tk._EFwsID, tk._ERblType
XP = tk._ETaskXPhaseID
UT, UID = tk._EUTaskApiFuncTag, tk._EUTaskApiID
RT, RID = tk._ERblApiFuncTag, tk._ERblApiID


def members(cls):
    """All members in declaration order (iterating a flag class skips eNone)."""
    return list(cls.__members__.values())


def test_enumeration_kinds_and_bases():
    assert issubclass(F, bt._FwIntEnum) and issubclass(R, bt._FwIntEnum) and issubclass(UID, bt._FwIntEnum)
    assert issubclass(UT, bt._FwIntFlag) and issubclass(RT, bt._FwIntFlag)
    assert issubclass(RID, bt._FwEnum) and not issubclass(RID, int)
    assert RID(3) is RID.eProcessInternalMsg and not isinstance(RID.eProcessInternalMsg, int)
    assert 3 not in set(RID) and RID.eProcessInternalMsg != 3
    for cls in (tk._ERunProgressID, tk._ERblExecStepID, tk._ETaskSelfCheckResultID):
        assert issubclass(cls, bt._FwIntEnum)


def test_service_ids():
    assert [(m.name, m.value) for m in F] == [("eSvcMain", 3750), ("eSvcLogRD", 3751), ("eSvcDisp", 3752),
                                              ("eSvcProcMgr", 3753), ("eFwsTmrMgr", 3754)]
    queries = {"isSvcMain": F.eSvcMain, "isSvcDisp": F.eSvcDisp, "isFwsPMgr": F.eSvcProcMgr,
               "isSvcLogRD": F.eSvcLogRD, "isFwsTmrMgr": F.eFwsTmrMgr}
    for q, member in queries.items():
        assert [m for m in F if getattr(m, q)] == [member]


def test_runnable_types_declared_apart_from_their_values():
    assert [m.value for m in R] == [2750, 2751, 2752, 2753, 2754, 3750, 3752, 3753, 3751, 3754]
    # equal values, different enumerations
    assert R.eFwLogRDRbl == F.eSvcLogRD == 3751 and R.eFwLogRDRbl is not F.eSvcLogRD
    assert R(3751) is R.eFwLogRDRbl and F(3751) is F.eSvcLogRD


KIND = ["isXTaskRunnable", "isMainXTaskRunnable", "isFwRunnable", "isCoreMainRunnable", "isFwDispatcherRunnable",
        "isFwProcessMgrRunnable", "isFwLogRDRunnable", "isCoreTimerMgrRunnable"]


@pytest.mark.parametrize("rt, true_queries, fwc, lc", [
    (R.eUserRbl, [], None, Lc.eMiscComp),
    (R.eUTRbl, [], None, Lc.eMiscComp),
    (R.eXTaskRbl, ["isXTaskRunnable"], None, Lc.eXTask),
    (R.eMainXTaskRbl, ["isXTaskRunnable", "isMainXTaskRunnable"], None, Lc.eMainXTask),
    (R.eFwRbl, ["isFwRunnable"], None, Lc.eFwSrv),
    (R.eCoreMainRbl, ["isFwRunnable", "isCoreMainRunnable"], F.eSvcMain, Lc.eCoreMain),
    (R.eFwDsprRbl, ["isFwRunnable", "isFwDispatcherRunnable"], F.eSvcDisp, Lc.eFwDspr),
    (R.eFwProcMgrRbl, ["isFwRunnable", "isFwProcessMgrRunnable"], F.eSvcProcMgr, Lc.eProcMgr),
    (R.eFwLogRDRbl, ["isFwRunnable", "isFwLogRDRunnable"], F.eSvcLogRD, Lc.eFwLogRD),
    (R.eFwTmrMgrRbl, ["isFwRunnable", "isCoreTimerMgrRunnable"], F.eFwsTmrMgr, Lc.eTmrMgr),
])
def test_runnable_type_table(rt, true_queries, fwc, lc):
    assert [q for q in KIND if getattr(rt, q)] == true_queries
    assert rt.toFwcID is fwc
    assert rt.toLcCompID is lc


# --- application-task vocabulary --------------------------------------------------------


def test_utask_ids_and_names():
    assert [(m.name, m.value) for m in UID] == [("eRunXTask", 0), ("eSetUpXTask", 1), ("eTearDownXTask", 2),
                                                ("eProcessInternalMessage", 3), ("eProcessExternalMessage", 4)]
    assert [m.functionName for m in UID] == ["RunXTask", "SetUpXTask", "TearDownXTask", "ProcessInternalMessage",
                                             "ProcessExternalMessage"]
    assert UID.eTearDownXTask.functionName == _CoreTDbEngine.GetText(I.eEUTaskApiID_TearDownXTask)
    assert [(m.name, m.value) for m in members(UT)] == [("eNone", 0), ("eXFTRunXTask", 1), ("eXFTSetUpXTask", 2),
                                                        ("eXFTTearDownXTask", 4)]
    assert [m.functionName for m in members(UT)[1:]] == ["RunXTask", "SetUpXTask", "TearDownXTask"]
    assert (UT.eXFTSetUpXTask | UT.eXFTTearDownXTask).functionName == "SetUpXTask"  # the lowest tag
    assert UT.eNone.functionName is None


@pytest.mark.parametrize("tag, phase", [
    (UT.eXFTRunXTask, XP.eXTaskRun), (UT.eXFTSetUpXTask, XP.eXTaskSetup), (UT.eXFTTearDownXTask, XP.eXTaskTeardown),
    (UT.eNone, XP.eNA), (UT.eXFTRunXTask | UT.eXFTSetUpXTask, XP.eNA),
])
def test_utask_tag_phases(tag, phase):
    assert tag.MapToTaskExecutionPhaseID() is phase


def test_utask_mask_operations(reports):
    m = UT.DefaultApiMask()
    assert m is UT.eNone and not m.isXTaskExecutionAPI
    for t in (UT.eXFTTearDownXTask, UT.eXFTRunXTask, UT.eXFTSetUpXTask, UT.eXFTRunXTask):
        m = UT.AddApiFuncTag(m, t)
    assert m == 7 and isinstance(m, UT) and m.isXTaskExecutionAPI
    rt = UT.eXFTRunXTask | UT.eXFTTearDownXTask
    assert (UT.IsEnabledRunXTask(rt), UT.IsEnabledSetUpXTask(rt), UT.IsEnabledTearDownXTask(rt)) == (True, False, True)
    assert UT.IsEnabledApiFunction(rt, UT.eXFTTearDownXTask) and not UT.IsEnabledApiFunction(rt, UT.eXFTSetUpXTask)
    assert reports.codes() == []
    # a tag of another flag type is reported by the bit-mask test
    assert UT.IsEnabledApiFunction(rt, RT.eRFTRunExecutable) is False
    assert reports.codes() == [code("FE_00424")]


def test_self_check_results():
    S = tk._ETaskSelfCheckResultID
    assert [(m.name, m.value) for m in S] == [("eScrNA", 0), ("eScrOK", 1), ("eScrStop", 2), ("eScrAbort", 3)]
    assert [(m._isScrNOK, m._isScrStop, m._isScrAbort) for m in S] == [
        (False, False, False), (False, False, False), (True, True, False), (True, False, True)]


# --- runnable vocabulary ----------------------------------------------------------------

RBL_NAMES = ["_RunExecutable", "_SetUpExecutable", "_TearDownExecutable", "_ProcessInternalMsg", "_ProcessExternalMsg",
             "_ProcessInternalQueue", "_ProcessExternalQueue", "_OnTimeoutExpired", "_OnRunProgressNotification",
             "_PrepareCeasing", "_RunCeaseIteration", "_ProcFwcErrorHandlerCallback"]


def test_runnable_ids_tags_and_names():
    assert [m.value for m in RID] == list(range(12))
    assert [m.functionName for m in RID] == RBL_NAMES
    assert [m.name for m in members(RT)] == ["eNone"] + ["eRFT" + m.name[1:] for m in RID]
    assert [m.value for m in members(RT)] == [0] + [1 << i for i in range(12)]
    assert [m.functionName for m in members(RT)[1:]] == RBL_NAMES
    assert RT.eRFTOnRunProgressNotification.functionName == RID.eOnRunProgressNotification.functionName
    assert (RT.eRFTPrepareCeasing | RT.eRFTRunCeaseIteration).functionName == "_PrepareCeasing"
    statics = [k for k in vars(RT) if k.startswith(("IsEnabled", "DefaultApiMask", "AddApiFuncTag"))]
    assert statics == ["IsEnabledRunExecutable", "IsEnabledSetUpExecutable", "IsEnabledTearDownExecutable",
                       "IsEnabledOnTimeoutExpired", "IsEnabledProcessExternalMsg", "IsEnabledProcessInternalMsg",
                       "IsEnabledProcessExternalQueue", "IsEnabledProcessInternalQueue",
                       "IsEnabledOnRunProgressNotification", "IsEnabledProcFwcErrorHandlerCallback",
                       "IsEnabledPrepareCeasing", "IsEnabledRunCeaseIteration", "IsEnabledApiFunction",
                       "DefaultApiMask", "AddApiFuncTag"]
    for tag in members(RT)[1:]:
        test = getattr(RT, "IsEnabled" + tag.name[4:])
        assert test(tag) and not test(RT.eNone) and not test(RT(0xFFF & ~tag.value))


@pytest.mark.parametrize("tag, rbl, xtask", [
    (RT.eRFTRunExecutable, XP.eRblRun, XP.eXTaskRun),
    (RT.eRFTSetUpExecutable, XP.eRblSetup, XP.eXTaskSetup),
    (RT.eRFTTearDownExecutable, XP.eRblTeardown, XP.eXTaskTeardown),
    (RT.eRFTOnTimeoutExpired, XP.eRblMisc, XP.eRblMisc),
    (RT.eRFTProcessExternalMsg, XP.eRblProcExtMsg, XP.eXTaskProcExtMsg),
    (RT.eRFTProcessInternalMsg, XP.eRblProcIntMsg, XP.eXTaskProcIntMsg),
    (RT.eRFTProcessExternalQueue, XP.eRblProcExtQueue, XP.eRblProcExtQueue),
    (RT.eRFTProcessInternalQueue, XP.eRblProcIntQueue, XP.eRblProcIntQueue),
    (RT.eRFTOnRunProgressNotification, XP.eRblMisc, XP.eRblMisc),
    (RT.eRFTPrepareCeasing, XP.eNA, XP.eNA),
    (RT.eRFTRunCeaseIteration, XP.eNA, XP.eNA),
    (RT.eRFTProcFwcErrorHandlerCallback, XP.eNA, XP.eNA),
    (RT.eNone, XP.eNA, XP.eNA),
    (RT.eRFTRunExecutable | RT.eRFTSetUpExecutable, XP.eNA, XP.eNA),
])
def test_runnable_tag_phases(tag, rbl, xtask):
    assert tag.MapToTaskExecutionPhaseID() is rbl
    assert tag.MapToTaskExecutionPhaseID(bUTask_=True) is xtask


def test_runnable_masks():
    m = RT.DefaultApiMask()
    assert m is RT.eNone
    for t in RT:
        m = RT.AddApiFuncTag(m, t)
    assert m == 0xFFF and RT.AddApiFuncTag(m, RT.eRFTRunExecutable) == 0xFFF
    first_nine = members(RT)[1:10]
    assert all(t.isRunnableExecutionAPI for t in first_nine)
    assert RT(sum(t.value for t in first_nine)).isRunnableExecutionAPI
    for t in (RT.eNone, RT.eRFTPrepareCeasing, RT.eRFTRunCeaseIteration, RT.eRFTProcFwcErrorHandlerCallback,
              RT.eRFTRunExecutable | RT.eRFTRunCeaseIteration):
        assert not t.isRunnableExecutionAPI


def test_run_progress_and_exec_steps():
    P = tk._ERunProgressID
    assert [(m.name, m.value) for m in P] == [("eReadyToRun", 220), ("eExecuteSetupDone", 221),
                                              ("eExecuteRunDone", 222), ("eExecuteTeardownDone", 223), ("eRunDone", 224)]
    assert [(m.isReadyToRun, m.isExecuteSetupDone, m.isPostRunPhase) for m in P] == [
        (True, False, False), (False, True, False), (False, False, False), (False, False, True), (False, False, True)]
    S = tk._ERblExecStepID
    assert [m.value for m in S] == list(range(3821, 3831))
    assert [m.name for m in S][:3] == ["eSetUpExecutable", "eTeardownExecutable", "eRunExecutable"]
    assert S.eAutoManagedInternalQueue_By_AutoManagedExternalQueue == 3830
