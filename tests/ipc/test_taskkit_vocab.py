"""Task utilities: the task vocabulary (one table per enumeration)."""
import enum
import pickle

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _FwIntEnum, _FwIntFlag

R, S = tk._ETaskRightFlag, tk._ETaskResFlag
T, X, C = tk._ETaskType, tk._ETaskXPhaseID, tk._ETaskApiContextID
F, B, SC = tk._EProcessingFeasibilityID, tk._EFwApiBookmarkID, tk._ETaskSelfCheckResultID

MODULE = "redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit"


@pytest.mark.parametrize("cls, members", [
    (T, [("eCCoreThread", 111), ("eCoreThread", 211), ("eCoreMainThread", 212), ("eXTaskThread", 213),
         ("eMainXTaskThread", 214), ("eCoreTask", 311), ("eCoreMainTask", 312), ("eXTaskTask", 313),
         ("eMainXTaskTask", 314)]),
    (X, [("eNA", 0), ("eDummyRunningAutoEnclThread", 11), ("eRunningNonDrivingXTaskSyncThread", 12),
         ("eRunningNonDrivingXTaskASyncThread", 13), ("eFwHandling", 21), ("eRblSetup", 31), ("eRblTeardown", 32),
         ("eRblRun", 33), ("eRblProcIntMsg", 34), ("eRblProcIntQueue", 35), ("eRblProcExtMsg", 36),
         ("eRblProcExtQueue", 37), ("eRblMisc", 38), ("eXTaskSetup", 41), ("eXTaskTeardown", 42), ("eXTaskRun", 43),
         ("eXTaskProcIntMsg", 44), ("eXTaskProcExtMsg", 45)]),
    (C, [("eDontCare", 0), ("eSetup", 41), ("eTeardown", 42), ("eRun", 43), ("eProcIntQueue", 44),
         ("eProcExtQueue", 45)]),
    (F, [("eFeasible", 440), ("eUnfeasible", 441), ("eAborting", 442), ("eInCeaseMode", 443),
         ("eLcCoreInoperable", 444), ("eLcDelegateUnavailable", 445), ("eOwnLcCompFailureSet", 446)]),
    (B, [("eNA", 0), ("eXTaskApiRequestStart", 31), ("eXTaskApiRequestRestart", 32), ("eXTaskApiRequestStop", 33),
         ("eXTaskApiRequestJoin", 34), ("eXTaskApiBeginActionStart", 74), ("eXTaskApiBeginActionRestart", 75),
         ("eXTaskApiBeginActionStop", 76), ("eXTaskApiBeginActionJoin", 77)]),
    (SC, [("eScrNA", 0), ("eScrOK", 1), ("eScrStop", 2), ("eScrAbort", 3)]),
    (R, [("eNone", 0), ("eCoreTask", 0x8000), ("eAppTask", 0x4000), ("eXTaskTask", 1), ("eUTTask", 2),
         ("eErrorObserver", 4), ("eDieXcpTarget", 8), ("eDieXcpDelegateTarget", 16)]),
    (S, [("eNone", 0), ("eTimer", 1)]),
])
def test_members_in_declaration_order(cls, members):
    assert [(m.name, m.value) for m in cls.__members__.values()] == members
    assert (cls.__module__, cls.__qualname__) == (MODULE, cls.__name__)
    flag = cls in (R, S)
    assert issubclass(cls, enum.IntFlag if flag else _FwIntEnum) and not issubclass(cls, _FwIntFlag)
    m = list(cls.__members__.values())[-1]
    assert pickle.loads(pickle.dumps(m)) is m
    if not flag:
        assert m.compactName == m.name[1:]


def test_same_names_differ_between_task_types_and_rights():
    assert (T.eCoreTask, T.eXTaskTask) == (311, 313) and (R.eCoreTask, R.eXTaskTask) == (0x8000, 1)


def test_contexts_take_the_values_of_the_xtask_phases():
    assert [C.eDontCare, C.eSetup, C.eTeardown, C.eRun, C.eProcIntQueue, C.eProcExtQueue] == [
        X.eNA, X.eXTaskSetup, X.eXTaskTeardown, X.eXTaskRun, X.eXTaskProcIntMsg, X.eXTaskProcExtMsg]


TYPE_PREDICATES = ["isCCoreThread", "isCoreThread", "isCoreTask", "isCoreMain", "isCoreMainThread", "isCoreMainTask",
                   "isXTaskThread", "isMainXTaskThread", "isXTaskTask", "isMainXTaskTask"]


@pytest.mark.parametrize("member, true", [
    (T.eCCoreThread, {"isCCoreThread"}),
    (T.eCoreThread, {"isCoreThread"}),
    (T.eCoreMainThread, {"isCoreThread", "isCoreMain", "isCoreMainThread"}),
    (T.eXTaskThread, {"isCoreThread", "isXTaskThread"}),
    (T.eMainXTaskThread, {"isCoreThread", "isXTaskThread", "isMainXTaskThread"}),
    (T.eCoreTask, {"isCoreTask"}),
    (T.eCoreMainTask, {"isCoreTask", "isCoreMain", "isCoreMainTask"}),
    (T.eXTaskTask, {"isCoreTask", "isXTaskTask"}),
    (T.eMainXTaskTask, {"isCoreTask", "isXTaskTask", "isMainXTaskTask"}),
])
def test_task_type_predicates(member, true):
    assert {p for p in TYPE_PREDICATES if getattr(member, p)} == true


@pytest.mark.parametrize("member, na, fw, rbl, xt", [
    (X.eNA, True, False, False, False), (X.eDummyRunningAutoEnclThread, False, False, False, False),
    (X.eRunningNonDrivingXTaskASyncThread, False, False, False, False), (X.eFwHandling, False, True, False, False),
    (X.eRblSetup, False, False, True, False), (X.eRblMisc, False, False, True, False),
    (X.eXTaskSetup, False, False, False, True), (X.eXTaskProcExtMsg, False, False, False, True),
])
def test_xphase_predicates(member, na, fw, rbl, xt):
    assert (member._isNA, member._isFwHandling, member._isRunnableExecution, member._isXTaskExecution) == (
        na, fw, rbl, xt)


@pytest.mark.parametrize("member, true", [
    (C.eDontCare, {"isDontCare"}), (C.eSetup, {"isSetup"}), (C.eTeardown, {"isTeardown"}), (C.eRun, {"isRun"}),
    (C.eProcIntQueue, {"isProcessingQueue"}), (C.eProcExtQueue, {"isProcessingQueue"}),
])
def test_api_context_predicates(member, true):
    preds = ["isDontCare", "isSetup", "isRun", "isTeardown", "isProcessingQueue"]
    assert {p for p in preds if getattr(member, p)} == true


FEASIBILITY_TESTS = ["isFeasible", "isUnfeasible", "isAborting", "isInCeaseMode", "isLcCoreInoperable",
                     "isLcDelegateUnavailable", "isOwnLcCompFailureSet"]


@pytest.mark.parametrize("member, test", list(zip(F, FEASIBILITY_TESTS)))
def test_feasibility_predicates(member, test):
    assert [p for p in FEASIBILITY_TESTS if getattr(member, p)] == [test]


@pytest.mark.parametrize("member, request_, begin", [
    (B.eNA, False, False), (B.eXTaskApiRequestStart, True, False), (B.eXTaskApiRequestJoin, True, False),
    (B.eXTaskApiBeginActionStart, False, True), (B.eXTaskApiBeginActionJoin, False, True),
])
def test_bookmark_predicates(member, request_, begin):
    assert (member._isXTaskApiRequest, member._isXTaskApiBeginAction) == (request_, begin)


# --- rights and resources ---------------------------------------------------------------

RIGHT_QUERIES = ["hasCoreTaskRight", "hasAppTaskRight", "hasXTaskTaskRight", "hasErrorObserverTaskRight",
                 "hasDieXcpTargetTaskRight", "hasDieExceptionDelegateTargetTaskRight",
                 "hasForeignErrorListnerTaskRight"]


@pytest.mark.parametrize("mask, true, valid, core, app", [
    (0, {"hasAppTaskRight"}, True, False, False),
    (0x8000, {"hasCoreTaskRight"}, True, True, False),
    (0x4000, {"hasAppTaskRight"}, True, False, True),
    (0xC000, {"hasCoreTaskRight"}, True, False, False),
    (0x4001, {"hasAppTaskRight", "hasXTaskTaskRight"}, True, False, True),
    (4, {"hasAppTaskRight", "hasErrorObserverTaskRight"}, True, False, False),
    (8, {"hasAppTaskRight", "hasDieXcpTargetTaskRight", "hasForeignErrorListnerTaskRight"}, True, False, False),
    (16, {"hasAppTaskRight", "hasDieExceptionDelegateTargetTaskRight", "hasForeignErrorListnerTaskRight"}, True,
     False, False),
    (24, {"hasAppTaskRight", "hasDieXcpTargetTaskRight", "hasDieExceptionDelegateTargetTaskRight",
          "hasForeignErrorListnerTaskRight"}, True, False, False),
    (0x20, {"hasAppTaskRight"}, False, False, False),
    (0x8020, {"hasCoreTaskRight"}, False, False, False),
    (0x18000, {"hasCoreTaskRight"}, True, True, False),  # bits above the lowest 16 are not examined
])
def test_right_queries_and_validity(reports, mask, true, valid, core, app):
    value = R(mask)
    assert value.value == mask  # undefined bits are kept
    assert {q for q in RIGHT_QUERIES if getattr(value, q)} == true
    assert (R._IsValidTaskRightMask(value), R._IsValidCoreTaskRightMask(value), R._IsValidAppTaskRightMask(value)) == (
        valid, core, app)
    assert reports.codes() == []


def test_validity_of_a_value_that_is_no_rights_mask(reports):
    assert (R._IsValidTaskRightMask(0x8000), R._IsValidCoreTaskRightMask(S.eTimer)) == (False, False)
    assert [r.log_type for r in reports.take()] == ["FTL_BU", "FTL_BU"]


@pytest.mark.parametrize("op, args, result, codes", [
    ("_AddCoreTaskRightFlag", (R.eCoreTask, [R.eDieXcpTarget, R.eErrorObserver, R.eDieXcpDelegateTarget]), 0x801C,
     []),
    ("_AddCoreTaskRightFlag", (R.eAppTask, R.eErrorObserver), 0xC004, []),
    ("_AddAppTaskRightFlag", (R.eCoreTask, R.eXTaskTask), None, ["VFE_00314"]),
    ("_AddAppTaskRightFlag", (R.eNone, R.eXTaskTask), 1, []),
    ("_AddXTaskTaskRight", (R(0x20),), None, ["VFE_00315"]),
    ("_AddXTaskTaskRight", (R.eCoreTask,), 0x8001, []),
    ("_AddUnitTestTaskRight", (R.eAppTask,), 0x4002, []),
    ("_AddUnitTestTaskRight", (R(0x8040),), None, ["VFE_00316"]),
])
def test_right_adds(reports, op, args, result, codes):
    r = getattr(R, op)(*args)
    assert r == result
    if r is not None:
        assert type(r) is R
    assert reports.codes() == [code(c) for c in codes]


def test_default_masks_and_flag_test():
    assert R._CoreTaskRightDefaultMask() is R.eCoreTask and R._AppTaskRightDefaultMask() is R.eAppTask
    assert R._ETaskRightFlag__IsTaskRightFlagSet(R(0x8001), [R.eCoreTask, R.eXTaskTask])
    assert not R._ETaskRightFlag__IsTaskRightFlagSet(R(0x8001), [R.eCoreTask, R.eUTTask])


def test_a_value_that_is_no_rights_value_is_reported_twice(reports):
    assert R._AddXTaskTaskRight(5) is None
    assert [r.log_type for r in reports.take()][0] == "FTL_BU"


def test_resources():
    assert S._GetRessourcesMask() is S.eNone and S._GetRessourcesMask(True) is S.eTimer
    assert S._IsResourceFlagSet(S.eTimer, S.eTimer) and not S._IsResourceFlagSet(S.eTimer, S.eNone)
    assert S._AddResourceFlag(S.eNone, S.eTimer) is S.eTimer


def test_flags_of_the_other_type_are_refused(reports):
    assert S._IsResourceFlagSet(R.eCoreTask, S.eTimer) is False
    assert S._AddResourceFlag(R.eCoreTask, S.eTimer) is None
    assert R._AddAppTaskRightFlag(R.eNone, S.eTimer) is None
    assert reports.codes() == [code("FE_00424"), code("FE_00425"), code("FE_00425")]
