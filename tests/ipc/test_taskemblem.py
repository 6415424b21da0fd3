"""Task badge: construction, copies, queries, host-thread ids and text form."""
import os

import pytest

from helpers import PKG_ROOT, TEST_PKG_ROOT, code, run_snippet
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem as E
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _EFwsID as F
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskRightFlag as RF
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskType as T
from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _FwIntFlag

MI = E._EMiscInfo
REQ = dict(taskName_="Task_1", taskID_=1001, threadUID_=4711)

TYPE_QUERIES = ["isCCoreThread", "isCoreThread", "isCoreTask", "isCoreMain", "isCoreMainThread", "isCoreMainTask",
                "isXTaskThread", "isMainXTaskThread", "isXTaskTask", "isMainXTaskTask", "isDrivingXTask"]
INFO_QUERIES = ["isRcTask", "isEnclosingPyThread", "isEnclosingStartupThread", "isAutoEnclosed",
                "isSupportingExternalQueue", "isSupportingInternalQueue"]
RIGHT_QUERIES = ["hasCoreTaskRight", "hasAppTaskRight", "hasXTaskTaskRight", "hasErrorObserverTaskRight",
                 "hasDieXcpTargetTaskRight", "hasDieExceptionDelegateTargetTaskRight",
                 "hasForeignErrorListnerTaskRight"]
IDS = ["fwSID", "dtaskUID", "dtaskName", "threadUID", "threadNID"]


def badge(taskType_=T.eCoreTask, **kw):
    return E(**REQ, taskType_=taskType_, **kw)


def assert_invalid(b):
    assert not b.isValid
    assert not any(getattr(b, q) for q in TYPE_QUERIES + INFO_QUERIES + RIGHT_QUERIES)
    assert all(getattr(b, q) is None for q in IDS)
    assert b._Clone() is None and b._ToString() is None and b.ToString() == ""


def test_misc_info_bit_set():
    assert MI.__qualname__ == "_TaskEmblem._EMiscInfo" and issubclass(MI, _FwIntFlag)
    assert [(m.name, m.value) for m in MI.__members__.values()] == [
        ("ebfNone", 0), ("ebfEnclPyThrd", 1), ("ebfAutoEnclPyThrd", 2), ("ebfEnclStartupThrd", 4), ("ebfRcTask", 8),
        ("ebfExtQueueSupport", 16), ("ebfIntQueueSupport", 32)]
    m = MI.AddInfoBitFlag(MI.DefaultMask(), MI.ebfRcTask)
    assert m == 8 and isinstance(m, MI) and MI.IsRcTask(m) and not MI.IsEnclosingPyThread(m)


def test_required_parameters_only():
    b = badge()
    assert b.isValid and b.dtaskName == "Task_1" and b.dtaskUID == 1001 and b.threadUID == 4711
    assert b.fwSID is None and b.threadNID is None
    assert b.ToString() == "Task_1 (type 311, info 0x0, rights 0x4000)"
    assert b.hasAppTaskRight and not b.hasCoreTaskRight


@pytest.mark.parametrize("kw, mask", [
    (dict(bEnclHThrd_=True, bEnclSThrd_=True, bAEnclHThrd_=True, threadNID_=77), 0x07),
    (dict(taskType_=T.eXTaskThread, bEnclHThrd_=True, threadNID_=77, bXQ_=True), 0x11),  # no queue rule there
    (dict(bXQ_=True, bIQ_=True), 0x30),
    (dict(bRcTask_=True), 0),
    (dict(taskType_=T.eMainXTaskThread, bRcTask_=True), 8),
    (dict(taskType_=T.eXTaskTask, trMask_=RF.eCoreTask), 0),
    (dict(taskType_=T.eCoreMainTask, trMask_=RF.eAppTask, taskID_=-3), 0),
])
def test_misc_info_flag_rules(kw, mask, reports):
    args = dict(REQ, taskType_=T.eCoreTask)
    args.update(kw)
    b = E(**args)
    assert b.isValid and b._ToString(False, True).startswith("Task_1") and reports.codes() == []
    assert [getattr(b, q) for q in INFO_QUERIES] == [bool(mask & bit) for bit in (8, 1, 4, 2, 16, 32)]


@pytest.mark.parametrize("kw, err", [
    (dict(bEnclSThrd_=True), "VFE_00253"),
    (dict(bAEnclHThrd_=True, bXQ_=True), "VFE_00253"),
    (dict(taskType_=T.eXTaskThread, bXQ_=True), "VFE_00254"),
    (dict(taskType_=T.eCoreThread, bIQ_=True), "VFE_00254"),
    (dict(bEnclHThrd_=True), "VFE_00252"),  # native ids exist on this host
    (dict(bEnclHThrd_=True, threadNID_="77"), "FE_00103"),
    (dict(taskID_="1001"), "FE_00103"),
    (dict(taskName_="1task"), "FE_00089"),
    (dict(taskName_=""), "FE_00089"),
    (dict(taskName_=42), "FE_00089"),
    (dict(taskType_=211), "FE_00103"),
    (dict(trMask_=0x4000), "FE_00103"),
    (dict(cloneBy_=object()), "VFE_00250"),
])
def test_refused_construction(kw, err, reports):
    args = dict(REQ, taskType_=T.eCoreTask)
    args.update(kw)
    b = E(**args)
    assert reports.codes() == [code(err)]
    assert_invalid(b)


def test_log_manager_fault_reaches_the_creator(reports):
    class Chief(_AbsLogChief):
        def _AddLog(self, logType_, **kw):
            return RuntimeError("fault")

    _AbsLogChief._sgltn = Chief()
    try:
        b = E.__new__(E)
        with pytest.raises(RuntimeError, match="fault"):
            b.__init__(**REQ, taskType_=T.eCoreTask, trMask_=5)
    finally:
        _AbsLogChief._sgltn = None
    assert all(getattr(b, q) is None for q in IDS) and not b.isValid


@pytest.mark.parametrize("native, kw, bits, err", [
    (False, dict(bEnclHThrd_=True), 1, None),
    (False, dict(bEnclHThrd_=True, threadNID_=9), 1, None),
    (False, dict(bEnclSThrd_=True), None, "VFE_00253"),
    (True, dict(bEnclHThrd_=True), None, "VFE_00252"),
])
def test_native_thread_ids_through_the_system_info_seam(native, kw, bits, err):
    out = run_snippet(f"""
        from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _SystemInfo
        if not {native}:
            _SystemInfo._IsPythonVersionCompatible = staticmethod(lambda *a, **k: False)
        from rvtest import report_tap
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem as E
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskType as T
        seen = report_tap.start()
        b = E(taskName_="t", taskID_=1, threadUID_=2, taskType_=T.eCoreThread, **{kw!r})
        print("RESULT", b.isValid, b.isEnclosingPyThread, [r[1].toSInt for r in seen])
    """, pythonpath=os.pathsep.join([PKG_ROOT, TEST_PKG_ROOT]))
    line = out.splitlines()[-1]
    assert line == f"RESULT {bits is not None} {bool(bits)} {[code(err)] if err else []}"


# --- queries ----------------------------------------------------------------------------


@pytest.mark.parametrize("tt, true_queries", [
    (T.eCCoreThread, ["isCCoreThread"]),
    (T.eCoreThread, ["isCoreThread"]),
    (T.eCoreMainThread, ["isCoreThread", "isCoreMain", "isCoreMainThread"]),
    (T.eXTaskThread, ["isCoreThread", "isXTaskThread", "isDrivingXTask"]),
    (T.eMainXTaskThread, ["isCoreThread", "isXTaskThread", "isMainXTaskThread", "isDrivingXTask"]),
    (T.eCoreTask, ["isCoreTask"]),
    (T.eCoreMainTask, ["isCoreTask", "isCoreMain", "isCoreMainTask"]),
    (T.eXTaskTask, ["isCoreTask", "isXTaskTask", "isDrivingXTask"]),
    (T.eMainXTaskTask, ["isCoreTask", "isXTaskTask", "isMainXTaskTask", "isDrivingXTask"]),
])
def test_type_queries(tt, true_queries):
    assert [q for q in TYPE_QUERIES if getattr(badge(tt), q)] == true_queries


@pytest.mark.parametrize("rights, true_queries", [
    (RF.eXTaskTask, ["hasAppTaskRight", "hasXTaskTaskRight"]),
    (RF.eCoreTask | RF.eAppTask, ["hasCoreTaskRight"]),
    (RF.eDieXcpTarget, ["hasAppTaskRight", "hasDieXcpTargetTaskRight", "hasForeignErrorListnerTaskRight"]),
    (RF.eDieXcpDelegateTarget, ["hasAppTaskRight", "hasDieExceptionDelegateTargetTaskRight",
                                "hasForeignErrorListnerTaskRight"]),
    (RF.eCoreTask | RF.eErrorObserver, ["hasCoreTaskRight", "hasErrorObserverTaskRight"]),
])
def test_right_queries(rights, true_queries):
    assert [q for q in RIGHT_QUERIES if getattr(badge(trMask_=rights), q)] == true_queries


def test_fields_are_rebuilt_in_their_own_enumerations():
    b = badge(T.eCoreMainTask, trMask_=RF.eCoreTask, fwsID_=F.eSvcMain)
    assert b.fwSID is F.eSvcMain and badge(fwsID_=None).fwSID is None
    assert b.isCoreMainTask and b.hasCoreTaskRight


def test_runtime_ids(reports):
    b = badge()
    b._UpdateRuntimeIDs()
    b._UpdateRuntimeIDs(None, None)
    assert (b.threadUID, b.threadNID) == (4711, None)
    b._UpdateRuntimeIDs(threadNID_=12)
    assert (b.threadUID, b.threadNID) == (4711, 12)
    b._UpdateRuntimeIDs(99, "x")
    assert (b.threadUID, b.threadNID) == (99, 12) and reports.codes() == [code("FE_00103")]
    b._UpdateRuntimeIDs("y", 13)  # a bad uid stops the update before the native id
    assert (b.threadUID, b.threadNID) == (99, 12) and reports.codes() == [code("FE_00103")]
    b.CleanUp()
    b._UpdateRuntimeIDs(1, 2)
    assert (b.threadUID, b.threadNID) == (None, None) and reports.codes() == []


def test_text_forms():
    b = badge(bXQ_=True, trMask_=RF.eCoreTask | RF.eErrorObserver)
    compact = "Task_1 (type 311, info 0x10, rights 0x8004)"
    assert b.ToString() == b._ToString() == compact
    assert b._ToString(False) == compact + "[EU:-]"
    assert b._ToString(bCompact_=False, bExcludeUID_=False) == compact + "[EU:-][EU:4711]"
    b._UpdateRuntimeIDs(threadNID_=12)
    assert b._ToString(False, False) == compact + "[EU:12][EU:4711]"
    c = E(taskName_="t", taskID_=1, threadUID_=None, taskType_=T.eCoreTask, bEnclHThrd_=True, threadNID_=5,
          bXQ_=True)
    assert c._ToString(False, False) == "t (type 311, info 0x11, rights 0x4000)[EU:5][EU:None]"


# --- copies and clean-up ----------------------------------------------------------------


@pytest.mark.parametrize("init", ["own", "replaced"])
def test_clone_is_an_independent_equal_record(monkeypatch, init):
    # The clone makes its copy in C++ while the class keeps its own __init__, else through the
    # replaced one, by name: the same record either way.
    calls = []
    if init == "replaced":
        own = E.__init__
        monkeypatch.setattr(E, "__init__", lambda self, *a, **k: calls.append(k.get("cloneBy_")) or own(self, *a, **k))
    b = badge(T.eXTaskTask, trMask_=RF.eXTaskTask | RF.eDieXcpTarget, fwsID_=F.eSvcLogRD, bRcTask_=True, bXQ_=True)
    calls.clear()
    c = b._Clone()
    assert type(c) is E and c is not b and calls == ([b] if init == "replaced" else [])
    for q in ["isValid"] + TYPE_QUERIES + INFO_QUERIES + RIGHT_QUERIES + IDS:
        assert getattr(c, q) == getattr(b, q), q
    assert c._ToString(False, False) == b._ToString(False, False)  # type, info and rights
    b._UpdateRuntimeIDs(1, 2)
    assert (c.threadUID, c.threadNID) == (4711, None)
    b.CleanUp()
    assert c.isValid and not b.isValid


def test_copy_form_ignores_the_other_parameters(reports):
    b = badge(T.eCoreThread)
    c = E(taskName_=None, taskID_="bad", threadUID_=None, taskType_=None, trMask_=3, bEnclSThrd_=True, cloneBy_=b)
    assert c.isValid and c.dtaskName == "Task_1" and c.isCoreThread and reports.codes() == []
    b.CleanUp()
    d = E(taskName_=None, taskID_=None, threadUID_=None, taskType_=None, cloneBy_=b)
    assert reports.codes() == [code("VFE_00251")]
    assert_invalid(d)


def test_clean_up():
    b = badge(fwsID_=F.eSvcMain)
    b.CleanUp()
    assert_invalid(b)
    b._CleanUp()
    assert_invalid(b)
