"""The lifecycle state: state bits, transition requests, failure-cause records and their list,
and _LcPhase with its queries, transition rules, views, text form and error report."""
import threading

import pytest

from helpers import code
from rvtest import sync_probe
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from redovurava._qrte._duv.fwssys.fwcore.lc import lcphase as P
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID as C, _ILcPhase
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwerrh.lcfaultview import _LcFaultView
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _ErrJournal, _FatalLog
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

F, R = P._ELcPhaseFlag, P._ELcPhaseTransReq
PASS = 4711


def txt(name, *args):
    t = _CoreTDbEngine.GetText(_ECoreTextID[name])
    return t.format(*args) if args else t


def prefix(name, first=None):
    """The start of a message of text id `name` up to (and with) its first argument."""
    parts = _CoreTDbEngine.GetText(_ECoreTextID[name]).split("{}")
    return parts[0] if first is None else parts[0] + str(first) + parts[1]


class Emblem:
    def __init__(self, core):
        self.isCoreTask = core


class Task(_AbsCoreTask):
    """A framework task on a host thread (the calling thread unless given)."""

    _next = 501001

    def __init__(self, core=True, valid=True, thread=None):
        super().__init__()
        self._valid, self._emblem = valid, Emblem(core)
        self._thread = thread or threading.current_thread()
        self._uid, Task._next = Task._next, Task._next + 1

    _isInvalid = property(lambda self: not self._valid)
    taskEmblem = property(lambda self: self._emblem)
    dtaskUID = property(lambda self: self._uid)
    dtaskName = property(lambda self: f"T{self._uid}")
    dHThrd = property(lambda self: self._thread)


def fatal(impact=I.eByFatalError, code_=-10420, task=None, clone=False):
    fe = _FatalLog(T.FTL, errCode_=code_, shortMsg_="boom")
    if impact is not None:
        fe._SetErrorImpact(impact)
    if task is not None:
        fe._SetTaskInstance(task, bAdaptTaskInfo_=True)
    return fe.Clone() if clone else fe


@pytest.fixture
def published(monkeypatch):
    """The calls of _LcFailure._SetCurrentLcPhase: (text, view, count)."""
    calls = []
    monkeypatch.setattr(_LcFailure, "_SetCurrentLcPhase", staticmethod(lambda *a: calls.append(a)))
    return calls


@pytest.fixture
def state(published):
    s = P._LcPhase(PASS)
    yield s
    s.CleanUpByOwnerRequest(PASS)


@pytest.fixture
def vse(log_config):
    log_config(vse=True)


def mask(s):
    m = s._LcPhase__m
    assert type(m) is F
    return m


# ---------------------------------------------------------------------------------------
# _ELcPhaseFlag


def test_flag_members():
    values = [m.value for m in F.__members__.values()]
    assert values[0] == 0 and values[1:] == [1 << i for i in range(24)] and len(F.__members__) == 25
    assert [F.ebfMiscCompStopped.value, F.ebfLcStopped.value, F.ebfLcFailed.value] == [256, 32768, 65536]
    assert F.LcDefaultMask() is F.ebfIdle and F.__module__ == P.__name__


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: F.IsLcIdle(F.LcDefaultMask()), True),
        (lambda: F.IsLcIdle(0), True),
        (lambda: F.IsLcIdle(F.ebfUThreadStopped), False),
        (lambda: F.IsLcStarted(F.ebfLcStarted | F.ebfLcStopped), True),
        (lambda: F.IsLcStopped(F.ebfLcStarted | F.ebfLcStopped), True),
        (lambda: F.IsLcFailed(F.ebfLcStarted | F.ebfLcStopped), False),
        (lambda: F.IsLcBitFlagSet(F.ebfTMgrStarted, F.ebfLcStarted | F.ebfTMgrStarted | F.ebfCoreMainStarted), True),
        (lambda: F.IsLcBitMaskExclusive(F.ebfIdle), True),
        (lambda: F.IsLcBitMaskExclusive(F.ebfMiscCompFailed), True),
        (lambda: F.IsLcBitMaskExclusive(8), True),
        (lambda: F.IsLcBitMaskExclusive(F.ebfLcStarted | F.ebfTMgrStarted), False),
        (lambda: F.IsLcBitMaskExclusive(1 << 24), False),
        (lambda: F.IsLcBitMaskExclusive(-1), False),
        (lambda: F.IsAnyFailedBitFlagSet(F.ebfLcStopped), False),
        (lambda: F.IsAnyFailedBitFlagSet(65535), False),
        (lambda: F.IsAnyFailedBitFlagSet(F.ebfMiscCompFailed | F.ebfLcStarted), True),
        (lambda: F.IsAnyFailedBitFlagSet(1 << 24), True),
        (lambda: F.IsAnyFailedBitFlagSet(-1), False),
    ],
)
def test_flag_tests(call, expected, reports):
    assert call() is expected and reports.codes() == []


TESTS = ["IsLcStarted", "IsTMgrStarted", "IsCoreMainStarted", "IsMainXTaskStarted", "IsLcStopped", "IsTMgrStopped",
         "IsCoreMainStopped", "IsMainXTaskStopped", "IsLcFailed", "IsTMgrFailed", "IsFwCompFailed",
         "IsCoreMainFailed", "IsUThreadFailed", "IsXTaskFailed", "IsMainXTaskFailed", "IsMiscCompFailed"]


@pytest.mark.parametrize("test", TESTS)
def test_each_component_test_sees_its_own_bit_only(test):
    own = F["ebf" + test[2:].replace("TaskManager", "TMgr")]
    assert [m for m in F if getattr(F, test)(m)] == [own]


def test_mask_operations_keep_the_type():
    m = F.AddLcBitFlag(F.ebfIdle, F.ebfLcStarted)
    assert m == F.ebfLcStarted and type(m) is F and F.AddLcBitFlag(m, F.ebfLcStarted) == m
    assert F.RemoveLcBitFlag(m, F.ebfTMgrStarted) == m and F.RemoveLcBitFlag(m, F.ebfLcStarted) == F.ebfIdle


class Other(P._EFrcRecTaskType.__mro__[1]):  # another flag enumeration on the same base
    eOne = 1


@pytest.mark.parametrize(
    "call, result, expected",
    [
        (lambda: F.IsLcStarted(1), False, "FE_00103"),
        (lambda: F.IsLcBitFlagSet(F.ebfLcStarted, 1), False, "FE_00424"),
        (lambda: F.AddLcBitFlag(F.ebfLcStarted, 1), None, "FE_00103"),
        (lambda: F.RemoveLcBitFlag(F.ebfLcStarted, 1), None, "FE_00103"),
        (lambda: F.AddLcBitFlag(F.ebfLcStarted, Other.eOne), None, "FE_00425"),
        (lambda: F.RemoveLcBitFlag(F.ebfLcStarted, Other.eOne), None, "FE_00426"),
        (lambda: F.IsLcFailed(Other.eOne), False, "FE_00424"),
    ],
)
def test_flag_misuse(call, result, expected, reports):
    assert call() is result and reports.codes() == [code(expected)]


# ---------------------------------------------------------------------------------------
# _ELcPhaseTransReq


def test_transition_requests():
    assert [(m.name, m.value) for m in R][:3] == [("eLcFailed", -7311), ("eLcStarted", 7311), ("eLcStopped", 7310)]
    assert (R.eMiscCompStarted, R.eMiscCompStopped) == (7711, 7710) and len(R) == 15
    for m in R:
        kinds = (m.isStartTransitionRequest, m.isStopTransitionRequest, m.isFailureTransitionRequest)
        kind = next(i for i, k in enumerate(["Started", "Stopped", "Failed"]) if m.name.endswith(k))
        assert kinds.count(True) == 1 and kinds[kind]
        assert m.compactName == txt("eLcPhaseImpl_ELcPhaseTransReq_" + m.name[1:])
    assert R.eLcFailed.compactName == "LcFailed"


@pytest.mark.parametrize(
    "cid, flag, req",
    [
        (C.eCoreMain, True, R.eFwSrvStarted),
        (C.eMainXTask, False, R.eXTaskStopped),
        (C.eFwThrd, None, R.eMiscCompFailed),
        (C.eLcPxy, 0, R.eLcStopped),
        (C.eUThrd, "yes", R.eXTaskStarted),
        (C.eTMgr, None, R.eTMgrFailed),
        (-7311, True, None),
        (None, True, None),
    ],
)
def test_convert_from_component_id(cid, flag, req):
    got = R._ConvertFromLcCompID(cid, bStartStopFailFlag_=flag)
    assert got is req


# ---------------------------------------------------------------------------------------
# _TransReqPreCheckResult


def test_pre_check_result_keeps_its_values():
    vals = list(range(13))
    r = P._TransReqPreCheckResult(*vals[:6], a7_=6, a8_=7, a9_=8, a10_=9, a11_=10, a12_=11, a13_=12)
    names = ["absTask", "fatalError", "lcTrans", "lcCompID", "paramsStr", "paramsCurStateStr", "ebfRequest",
             "ebfCpFailed", "ebfCpStopped", "ebfRequestInv", "bStopSeeded", "bFailSeeded", "bRequestSeeded"]
    assert [getattr(r, n) for n in names] == vals
    with pytest.raises(AttributeError):
        r.lcTrans = 1
    with pytest.raises(TypeError):
        P._TransReqPreCheckResult(*vals[:12])


# ---------------------------------------------------------------------------------------
# _FrcRecord and _FrcRecMgr


def on_thread(fn):
    out = []
    th = threading.Thread(target=lambda: out.append(fn()))
    th.start()
    th.join()
    return out[0]


def test_record_of_a_host_thread():
    rec = P._FrcRecord(C.eFwDspr, fatal(clone=True))
    me = threading.current_thread()
    assert (rec.isReportedByPyThread, rec.isReportedByCoreTask, rec._isFFE) == (True, False, False)
    assert (rec.hostThreadName, rec.hostThreadID) == (me.name, id(me)) and isinstance(rec, _LcFaultView)
    assert rec._IsMatching(C.eFwDspr) and not rec._IsMatching(C.eProcMgr)
    assert not on_thread(lambda: rec._IsMatching(C.eFwDspr))
    assert not rec._IsMatching(C.eFwDspr, Task(valid=False)) and not rec._IsMatching(C.eFwDspr, object())
    assert rec.__hash__() == P._FrcRecord._FrcRecord__GetHash(C.eFwDspr, id(me))


@pytest.mark.parametrize("core", [True, False])
def test_record_of_a_task_and_adoption(core):
    other = threading.Thread(name="other")
    task = Task(core=core, thread=other)
    rec = on_thread(lambda: P._FrcRecord(C.eXTask, fatal(clone=True, task=task), atask_=task))
    assert (rec.isReportedByPyThread, rec.isReportedByCoreTask, rec._isFFE) == (False, core, False)
    assert (rec.hostThreadName, rec.hostThreadID) == ("other", id(other))
    foreign = P._FrcRecord(C.eXTask, fatal(clone=True, task=task), atask_=Task(core=core))
    assert foreign._isFFE and foreign._feClone.dtaskUID == task.dtaskUID
    # a failure of the task that names no task (made once no task was found for it) is the task's
    # own: the record names the task as it was when the record was made
    unnamed = Task(core=core)
    own = P._FrcRecord(C.eXTask, fatal(clone=True), atask_=unnamed)
    unnamed._valid = False
    assert not own._isFFE and (own.dtaskUID, own.dtaskName) == (unnamed.dtaskUID, unnamed.dtaskName)
    assert own.ToString().startswith(f"task {unnamed.dtaskUID} ")
    # a host-thread record found through a task on its thread adopts the task, once
    bare = P._FrcRecord(C.eXTask, fatal(clone=True))
    assert not bare._IsMatching(C.eXTask, task) and bare.isReportedByPyThread
    mine = Task(core=core)
    assert bare._IsMatching(C.eXTask, mine)
    assert (bare.isReportedByPyThread, bare.isReportedByCoreTask) == (False, core)
    assert bare._feClone.dtaskUID == mine.dtaskUID and bare._IsMatching(C.eXTask, Task(core=not core))
    assert bare.isReportedByCoreTask == core
    view = bare._CloneFrcView()
    assert type(view) is _LcFaultView and view._feClone is not bare._feClone
    assert (view.lcCompID, view.hostThreadID, view.isReportedByCoreTask) == (C.eXTask, bare.hostThreadID, core)
    view.CleanUp()
    assert view._isInvalid and bare.isValid


def test_record_list(reports):
    g = P._FrcRecMgr()
    assert (g.size, g.firstFrcRecord, g.FindFrcRecord(C.eTMgr), g.ToString()) == (0, None, None, None)
    assert g.AddFrcRecord(C.eTMgr, fatal()) is False  # not a clone
    assert g.AddFrcRecord(None, fatal(clone=True)) is False
    assert g.AddFrcRecord(C.eTMgr, _ErrJournal(T.ERR)) is False
    assert reports.codes() == [code("VFE_00408"), code("VFE_00413")] * 3
    task = Task()
    assert g.AddFrcRecord(C.eXTask, fatal(clone=True, task=task)) is False
    assert reports.codes() == [code("VFE_00409")] and g.size == 0
    assert g.AddFrcRecord(C.eXTask, fatal(clone=True, task=task), atask_=task)
    assert g.AddFrcRecord(C.eXTask, fatal(clone=True, task=task), atask_=task)
    first, second = g._FrcRecMgr__ar
    assert g.size == 2 and g.firstFrcRecord is first and g.FindFrcRecord(C.eXTask, atask_=task) is second
    assert g.ToString() == (first.ToString() + txt("eLcPhaseImpl_FrcList_ToString_001")
                            + txt("eLcPhaseImpl_FrcList_ToString_002", 1) + second.ToString())
    assert g.FindFrcRecord(None) is None and reports.codes() == [code("VFE_00413")]
    g.CleanUp()
    assert first._isInvalid and second._isInvalid and (g.size, g.ToString()) == (0, None)
    g.CleanUp()
    assert g.AddFrcRecord(C.eTMgr, fatal(clone=True)) and g.size == 1


# ---------------------------------------------------------------------------------------
# _LcPhase: queries


def test_state_object(state):
    assert isinstance(state, _ILcPhase) and state._isLcIdle and state.isLcStartedExclusive
    assert state._LcPhase__m is F.ebfIdle and type(state._LcPhase__rm) is P._FrcRecMgr
    state.CleanUp()  # banned: only the owner's request with its pass cleans up
    state.CleanUpByOwnerRequest(PASS + 1)
    assert not state._LcPhase__isInvalid


QUERIES = ["isLcOperable", "isLcCoreOperable", "isLcStarted", "isTaskManagerStarted", "isCoreMainStarted",
           "isMainXTaskStarted", "isLcStopped", "isTaskManagerStopped", "isCoreMainStopped", "isMainXTaskStopped",
           "isLcFailed", "isTaskManagerFailed", "isFwCompFailed", "isCoreMainFailed", "isUThreadFailed",
           "isXTaskFailed", "isMainXTaskFailed", "isMiscCompFailed", "isLcStartedExclusive", "hasLcAnyFailureState",
           "_isLcIdle"]


# Reports that build a mask, and the queries that answer true for it (all others answer false).
@pytest.mark.parametrize(
    "steps, true_queries",
    [
        ([], {"isLcStartedExclusive", "_isLcIdle"}),
        ([(C.eLcChief, True)], {"isLcStarted", "isLcCoreOperable", "isLcOperable", "isLcStartedExclusive"}),
        # one started bit of the three is enough: the core stays operable after one failure
        ([(C.eTMgr, True)], {"isTaskManagerStarted", "isLcCoreOperable", "isLcOperable", "isLcStartedExclusive"}),
        ([(C.eCoreMain, True)], {"isCoreMainStarted", "isLcCoreOperable", "isLcOperable", "isLcStartedExclusive"}),
        ([(C.eLcChief, True), (C.eTMgr, True)], {"isLcStarted", "isTaskManagerStarted", "isLcCoreOperable",
                                                 "isLcOperable"}),
        ([(C.eLcChief, True), (C.eXTask, None)], {"isLcStarted", "isLcCoreOperable", "isXTaskFailed",
                                                  "hasLcAnyFailureState"}),
        ([(C.eUThrd, None)], {"isUThreadFailed", "hasLcAnyFailureState", "isLcStartedExclusive"}),
        ([(C.eLcChief, False)], {"isLcStopped", "isLcStartedExclusive"}),
        ([(C.eMainXTask, True), (C.eMainXTask, None)], {"isMainXTaskFailed", "hasLcAnyFailureState",
                                                        "isLcStartedExclusive"}),
        ([(C.eTMgr, True), (C.eTMgr, False)], {"isTaskManagerStopped", "isLcStartedExclusive"}),
        ([(C.eFwLogRD, None), (C.eCoreMain, None), (C.eUserRbl, None)],
         {"isFwCompFailed", "isCoreMainFailed", "isMiscCompFailed", "hasLcAnyFailureState"}),
    ],
)
def test_queries(state, steps, true_queries):
    for cid, flag in steps:
        assert state._SetLcPhase(cid, flag, fatal() if flag is None else None)
    assert {q for q in QUERIES if getattr(state, q)} == true_queries


def test_invalid_state_answers_without_lock(published):
    s = P._LcPhase(PASS)
    assert s._SetLcPhase(C.eTMgr, None, fatal())
    rec = s._LcPhase__firstFrcRecord
    view = s.lcFaultView
    s._LcPhase__l.acquire()  # a held lock must not matter: nothing of an invalid state takes it
    s.CleanUpByOwnerRequest(PASS)
    s.CleanUpByOwnerRequest(PASS)
    true_when_invalid = {"isLcStopped", "isCoreMainStopped", "isMainXTaskStopped", "isLcFailed", "isFwCompFailed",
                         "isCoreMainFailed", "hasLcAnyFailureState"}
    assert {q for q in QUERIES if getattr(s, q)} == true_when_invalid
    assert (s._LcPhase__m, s._LcPhase__l, s._LcPhase__rm, s._LcPhase__firstFrcRecord) == (None,) * 4
    assert (s.lcFaultView, s.HasLcCompFRC(C.eTMgr), s.GetLcCompFrcView(C.eTMgr)) == (None, False, None)
    assert s._ToString() is None and s.ToString() == "" and s._SetLcPhase(C.eTMgr, True) is False
    assert rec._isInvalid and view.isValid and view.errorCode == -10420


# ---------------------------------------------------------------------------------------
# _LcPhase: transitions


def run(state, steps):
    """Applies all steps but the last (each must be accepted); returns the last one's call."""
    *first, last = [s if len(s) == 4 else s + (None,) * (4 - len(s)) for s in steps]
    for cid, flag, err, task in first:
        assert state._SetLcPhase(cid, flag, err, task) is True
    cid, flag, err, task = last
    return lambda: state._SetLcPhase(cid, flag, err, task)


O = threading.Thread(name="elsewhere")
TA, TB = Task(), Task(thread=O)
FE = fatal


# (steps, result or refusal (text id, first argument), mask after, number of records)
@pytest.mark.parametrize(
    "steps, outcome, after, nrec",
    [
        ([(C.eTMgr, True)], True, F.ebfTMgrStarted, 0),
        ([(C.eTMgr, True), (C.eTMgr, False)], True, F.ebfTMgrStopped, 0),
        ([(C.eTMgr, True), (C.eTMgr, True)], True, F.ebfTMgrStarted, 0),  # rule 5: dropped
        ([(C.eLcChief, True), (C.eLcChief, False), (C.eTMgr, True)], ("eLogMsg_LcPhaseImpl_TID_004",), F.ebfLcStopped,
         0),
        ([(C.eLcChief, False), (C.eTMgr, None, FE())], ("eLogMsg_LcPhaseImpl_TID_004",), F.ebfLcStopped, 0),
        ([(C.eLcChief, False), (C.eXTask, True)], ("eLogMsg_LcPhaseImpl_TID_004",), F.ebfLcStopped, 0),
        ([(C.eTMgr, True), (C.eTMgr, False), (C.eTMgr, True)], ("eLogMsg_LcPhaseImpl_TID_005",), F.ebfTMgrStopped, 0),
        ([(C.eTMgr, None, FE()), (C.eTMgr, True)], ("eLogMsg_LcPhaseImpl_TID_005",), F.ebfTMgrFailed, 1),
        ([(C.eXTask, None, FE(), TA), (C.eXTask, True)], ("eLogMsg_LcPhaseImpl_TID_005",), F.ebfXTaskFailed, 1),
        ([(C.eTMgr, False), (C.eTMgr, False)], ("eLogMsg_LcPhaseImpl_TID_006",), F.ebfTMgrStopped, 0),
        ([(C.eXTask, True)], True, F.ebfIdle, 0),  # rule 4: group start and stop bits are never set
        ([(C.eFwDspr, False)], True, F.ebfIdle, 0),
        ([(C.eUserRbl, True)], True, F.ebfIdle, 0),
        ([(C.eTMgr, None, FE()), (C.eTMgr, None, FE())], True, F.ebfTMgrFailed, 1),  # rule 5: dropped
        ([(C.eUThrd, None, FE()), (C.eUThrd, None, FE())], True, F.ebfUThreadFailed, 1),
        ([(C.eFwDspr, None, FE()), (C.eFwDspr, None, FE())], False, F.ebfFwCompFailed, 1),  # rule 5: refused
        # a further member of a failed group: recorded, published, accepted
        ([(C.eFwDspr, None, FE()), (C.eProcMgr, None, FE())], True, F.ebfFwCompFailed, 2),
        ([(C.eXTask, None, FE(), TA), (C.eXTask, None, FE(), TB)], True, F.ebfXTaskFailed, 2),
        ([(C.eFwRbl, None, FE()), (C.eFwThrd, None, FE())], True, F.ebfMiscCompFailed, 2),
        ([(C.eTMgr, True), (C.eTMgr, None, FE()), (C.eTMgr, False)], True, F.ebfTMgrFailed | F.ebfTMgrStopped, 1),
        ([(C.eCoreMain, True), (C.eCoreMain, False)], True, F.ebfCoreMainStopped, 0),
        ([(C.eMainXTask, True)], True, F.ebfMainXTaskStarted, 0),
        ([(C.eUThrd, True), (C.eUThrd, False)], True, F.ebfUThreadStopped, 0),  # no group bits: set
        ([(C.eLcDMgr, True)], ("eLogMsg_LcPhaseImpl_TID_009", 1), F.ebfIdle, 0),
        ([(C.eLcPxy, None, FE())], ("eLogMsg_LcPhaseImpl_TID_009", 1), F.ebfIdle, 0),
        ([(-7411, True)], ("eLogMsg_LcPhaseImpl_TID_013",), F.ebfIdle, 0),
        ([(C.eTMgr, 1)], ("eLogMsg_LcPhaseImpl_TID_014", 3), F.ebfIdle, 0),
        ([(C.eTMgr, False, FE())], ("eLogMsg_LcPhaseImpl_TID_014", 3), F.ebfIdle, 0),
        ([(C.eTMgr, None)], ("eLogMsg_LcPhaseImpl_TID_014", 2), F.ebfIdle, 0),
        ([(C.eTMgr, None, _ErrJournal(T.ERR))], ("eLogMsg_LcPhaseImpl_TID_014", 2), F.ebfIdle, 0),
        ([(C.eTMgr, None, FE(impact=I.eNIByFrcLinkage))], ("eLogMsg_LcPhaseImpl_TID_014", 2), F.ebfIdle, 0),
        ([(C.eTMgr, None, FE(), Task(valid=False))], ("eLogMsg_LcPhaseImpl_TID_014", 1), F.ebfIdle, 0),
        ([(C.eTMgr, True, None, object())], ("eLogMsg_LcPhaseImpl_TID_014", 1), F.ebfIdle, 0),
    ],
)
def test_transitions(state, vse, reports, steps, outcome, after, nrec):
    call = run(state, steps)
    if isinstance(outcome, tuple):
        with pytest.raises(SystemExit) as xi:
            call()
        assert xi.value.args[0].startswith(prefix(*outcome))
    else:
        assert call() is outcome
    assert mask(state) == after and state._LcPhase__rm.size == nrec
    assert reports.codes() == []


def test_refusal_without_system_exit(state, reports):
    assert state._SetLcPhase(C.eLcChief, True) and state._SetLcPhase(C.eLcChief, False)
    for args in [(C.eTMgr, None), (C.eTMgr, True)]:  # refused by the pre-check, by rule 1
        assert state._SetLcPhase(*args) is False
        assert mask(state) == F.ebfLcStopped and reports.take()[-1][1:4] == (code("VFE_00413"), None, True)


def test_messages_carry_the_request(state, vse):
    assert state._SetLcPhase(C.eLcChief, True) and state._SetLcPhase(C.eTMgr, True)
    params = txt("eLcPhaseImpl_UpdateLcPhase_PreCheckSetRequest_FmtStr_01", "0x3", C.eTMgr.compactName, "1",
                 "TMgrStarted", "NoneType", "NoneType")
    with pytest.raises(SystemExit) as xi:
        state._SetLcPhase(C.eTMgr, 1)
    assert xi.value.args == (txt("eLogMsg_LcPhaseImpl_TID_014", 3, params),)
    assert state._SetLcPhase(C.eTMgr, False)
    with pytest.raises(SystemExit) as xi:
        state._SetLcPhase(C.eTMgr, False)
    params = txt("eLcPhaseImpl_UpdateLcPhase_PreCheckSetRequest_FmtStr_01", "0x4001", C.eTMgr.compactName, "False",
                 "TMgrStopped", "NoneType", "NoneType")
    state_text = txt("eMisc_Shared_FmtStr_012", state.ToString())
    assert xi.value.args == (txt("eLogMsg_LcPhaseImpl_TID_006", params + state_text),)


def test_rules_on_a_pre_check_result(state):
    """A stop of a failed, not stopped enclosed thread passes all five rules."""
    assert state._SetLcPhase(C.eUThrd, None, fatal())
    r = P._TransReqPreCheckResult(None, None, R.eXTaskStopped, C.eUThrd, "p", "ps", F.ebfUThreadStopped,
                                  F.ebfUThreadFailed, F.ebfUThreadStopped, F.ebfUThreadStarted, True, False, False)
    names = ["LcAlreadyStopped", "StartTransition", "StopTransition", "UnsupportStartStopTransition",
             "ResetSameTransition"]
    assert [getattr(state, "_LcPhase__CheckRuleViolation__" + n)(r) for n in names] == [X.eContinueOrOK] * 5
    assert state._SetLcPhase(C.eUThrd, False) and mask(state) == F.ebfUThreadFailed | F.ebfUThreadStopped


def test_accepted_transitions_are_published(state, published):
    assert state._SetLcPhase(C.eTMgr, True)
    assert published == [(state.ToString(), None, 0)]
    fe = fatal()
    assert state._SetLcPhase(C.eTMgr, None, fe)
    text, view, count = published[-1]
    assert text == state.ToString() and count == 1 and type(view) is _LcFaultView and view.errorCode == -10420
    # the reported entry now counts as represented by its record; the record holds a copy
    rec = state._LcPhase__firstFrcRecord
    assert fe.errorImpact is I.eNIByFrcLinkage and rec._feClone is not fe and rec._feClone.isClone
    assert not state.isTaskManagerStarted and state.isTaskManagerFailed
    clone = fatal(clone=True)
    assert state._SetLcPhase(C.eProcMgr, None, clone)
    assert clone.errorImpact is I.eByFatalError and published[-1][2] == 2 and len(published) == 3


def test_failure_without_a_clone_or_record(state, reports, published):
    class NoClone(_FatalLog):
        def Clone(self):
            return None

    fe = NoClone(T.FTL, errCode_=-10420)
    fe._SetErrorImpact(I.eByFatalError)
    assert state._SetLcPhase(C.eTMgr, None, fe) is False
    assert reports.codes() == [code("VFE_00413")]
    task = Task()
    assert state._SetLcPhase(C.eTMgr, None, fatal(task=task)) is False  # bound to a task, none given
    assert reports.codes() == [code("VFE_00409"), code("VFE_00413")]
    assert mask(state) == F.ebfIdle and state._LcPhase__rm.size == 0 and published == []
    assert state._SetLcPhase(C.eTMgr, None, fatal(task=task), task)


def test_refused_message_of_the_application_step(state, vse):
    class NoClone(_FatalLog):
        def Clone(self):
            return None

    fe = NoClone(T.FTL, errCode_=-10420)
    fe._SetErrorImpact(I.eByFatalError)
    with pytest.raises(SystemExit) as xi:
        state._SetLcPhase(C.eTMgr, None, fe)
    assert xi.value.args[0].startswith(prefix("eLogMsg_LcPhaseImpl_TID_010", "NoClone"))
    assert mask(state) == F.ebfIdle


# ---------------------------------------------------------------------------------------
# Views


def test_views(state):
    a, b = Task(), Task(thread=O)
    assert (state.lcFaultView, state.HasLcCompFRC(C.eTMgr), state.GetLcCompFrcView(C.eTMgr)) == (None, False, None)
    assert state._SetLcPhase(C.eXTask, None, fatal(task=a), a)
    assert state._SetLcPhase(C.eFwDspr, None, fatal(code_=-10421, task=b), b)
    v1, v2 = state.lcFaultView, state.lcFaultView
    assert v1 is not v2 and v1.lcCompID == v2.lcCompID == C.eXTask and v1._feClone is not v2._feClone
    v1.CleanUp()
    assert v2.isValid and state._LcPhase__firstFrcRecord.isValid
    vb = state.GetLcCompFrcView(C.eFwDspr, b)
    assert vb.errorCode == -10421 and state.HasLcCompFRC(C.eFwDspr, atask_=b)
    assert not state.HasLcCompFRC(C.eFwDspr) and state.GetLcCompFrcView(C.eFwDspr) is None  # other thread
    assert not state.HasLcCompFRC(C.eTMgr)


def test_a_task_is_asked_with_no_lock_held(state):
    """A change and the record queries ask a task's replaced members (its validity, emblem, host
    thread) holding no engine lock."""
    held = []

    class Probed(Task):
        dHThrd = property(lambda self: held.append(sync_probe.holds_engine_lock()) or self._thread)

    t = Probed()
    assert state._SetLcPhase(C.eXTask, None, fatal(task=t), t)
    assert state.HasLcCompFRC(C.eXTask, t) and state.GetLcCompFrcView(C.eXTask, t).lcCompID == C.eXTask
    assert held and not any(held)


def test_view_lookup_without_a_task_depends_on_the_thread(state):
    assert state._SetLcPhase(C.eMiscComp, None, fatal())
    assert state.HasLcCompFRC(C.eMiscComp)
    assert on_thread(lambda: (state.HasLcCompFRC(C.eMiscComp), state.GetLcCompFrcView(C.eMiscComp))) == (False, None)


# ---------------------------------------------------------------------------------------
# Text form


SEP = txt("eMisc_Shared_FmtStr_027")


@pytest.mark.parametrize(
    "steps, summary",
    [
        ([], txt("eLcPhaseImpl_ToString_01")),
        ([(C.eLcChief, True), (C.eTMgr, True)], " LcStarted" + SEP + "TMgrStarted"),
        ([(C.eTMgr, True), (C.eTMgr, None)], SEP + "TMgrFailed"),
        ([(C.eCoreMain, None)], SEP + "FwMainFailed".replace("FwMain", "Fw" + txt("eMisc_Shared_Name_Main"))),
        ([(C.eFwDspr, None), (C.eCoreMain, True)], SEP + "FwSrvFailed" + SEP + "FwMainStarted"),
        ([(C.eUThrd, None), (C.eMainXTask, False)], SEP + "UThreadFailed" + SEP + "MainXTaskStopped"),
        ([(C.eXTask, None), (C.eFwThrd, None)], SEP + "XTaskFailed" + SEP + "MiscCompFailed"),
    ],
)
def test_text_summary(state, log_config, steps, summary):
    for cid, flag in steps:
        assert state._SetLcPhase(cid, flag, fatal() if flag is None else None)
    log_config(rel=False)
    m = int(state._LcPhase__m)
    # a compact text is made only while no failure is set
    rest = ""
    if state.hasLcAnyFailureState:
        rest = txt("eLcPhaseImpl_ToString_04", -10420) + "\n\t" + state._LcPhase__rm.ToString()
    assert state._ToString(bCompact_=True) == txt("eLcPhaseImpl_ToString_02", hex(m), summary) + rest
    log_config(rel=True)
    assert state._ToString(True) == txt("eLcPhaseImpl_ToString_03", summary) + rest


def test_text_with_records(state, log_config):
    log_config(rel=False)
    assert str(state) == txt("eLcPhaseImpl_ToString_02", "0x0", txt("eLcPhaseImpl_ToString_01"))
    assert state._SetLcPhase(C.eTMgr, True)
    assert state._ToString(True) == state._ToString(False)  # no record: no list part
    assert state._SetLcPhase(C.eFwDspr, None, fatal(code_=None))
    assert state._SetLcPhase(C.eProcMgr, None, fatal())
    rm = state._LcPhase__rm
    head = txt("eLcPhaseImpl_ToString_02", "0x40002", SEP + "TMgrStarted" + SEP + "FwSrvFailed")
    dash = head + txt("eLcPhaseImpl_ToString_04", "-")
    assert state._ToString(True) == state.ToString() == dash + "\n\t" + rm.ToString()
    assert rm.ToString().count(txt("eLcPhaseImpl_FrcList_ToString_001")) == 1


# ---------------------------------------------------------------------------------------
# Error report


def test_raise_exception(log_config, reports):
    log_config(vse=True)
    with pytest.raises(SystemExit) as xi:
        P._LcPhase._RaiseException("any message")
    assert xi.value.args == ("any message",) and reports.codes() == []
    log_config(vse=False)
    assert P._LcPhase._RaiseException(xcpMsg_="any message") is None
    [r] = reports.take()
    assert (r.code, r.fatal) == (code("VFE_00413"), True) and "any message" not in str(r.text)


# ---------------------------------------------------------------------------------------
# Threads


def test_system_exit_leaves_the_lock_free(state, vse):
    """After a report ends with the system exit on one thread, another thread reports at once."""
    assert state._SetLcPhase(C.eTMgr, False)
    failed, done = threading.Event(), []

    def refused():
        try:
            state._SetLcPhase(C.eTMgr, False)
        except SystemExit:
            failed.set()

    th = threading.Thread(target=refused)
    th.start()
    assert failed.wait(30)
    th.join()
    on_thread(lambda: done.append(state._SetLcPhase(C.eCoreMain, True)))
    assert done == [True] and state._LcPhase__l.acquire(timeout=5)
    state._LcPhase__l.release()


def test_reports_from_many_threads(state, published):
    """Failures and starts from several threads at once: one consistent mask, one record per
    failure, every accepted transition published, no deadlock. (A replaced publication that a later
    change overtook is made again with the state as it is then, so there may be more.)"""
    n = 8
    barrier = threading.Barrier(n * 2)
    results = []
    comps = [C.eFwDspr, C.eProcMgr, C.eFwRbl, C.eUserRbl, C.eUTRbl, C.eFwThrd, C.eFwLogRD, C.eTmrMgr]

    def fail(cid):
        barrier.wait(30)
        results.append(state._SetLcPhase(cid, None, fatal()))
        results.append(state.ToString() != "" and state.HasLcCompFRC(cid))

    def start(cid):
        barrier.wait(30)
        results.append(state._SetLcPhase(cid, True))
        results.append(state.isLcCoreOperable or state.isMainXTaskStarted)

    starters = [C.eLcChief, C.eTMgr, C.eCoreMain, C.eMainXTask] * 2
    threads = [threading.Thread(target=fail, args=(c,)) for c in comps]
    threads += [threading.Thread(target=start, args=(c,)) for c in starters]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads) and all(results) and len(results) == n * 4
    assert mask(state) == (F.ebfFwCompFailed | F.ebfMiscCompFailed | F.ebfLcStarted | F.ebfTMgrStarted
                           | F.ebfCoreMainStarted | F.ebfMainXTaskStarted)
    assert state._LcPhase__rm.size == n and len(published) >= n + 4
    assert sorted(r.lcCompID for r in state._LcPhase__rm._FrcRecMgr__ar) == sorted(comps)


# ---------------------------------------------------------------------------------------
# Error entries as the lifecycle state uses them


def test_fatal_entry_impact_and_subclass():
    fe = fatal()
    assert not fe.hasNoErrorImpact
    fe.CleanUp()
    assert fe.hasNoErrorImpact  # an invalid entry has no impact

    class Mine(_FatalLog):
        pass

    m = Mine(T.FTL, errCode_=-1)
    m._SetErrorImpact(I.eByFatalError)
    c = m.Clone()
    assert type(c) is _FatalLog or isinstance(c, _FatalLog)
    assert c.isClone and not m.hasNoErrorImpact
