"""Abstract framework task: members, queries, state and phase bookkeeping, load blocks, self
check and clean-up, on a Python task class that supplies what the concrete classes do."""
import threading
import types

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import (_EFwApiBookmarkID as BM, _ETaskApiContextID as CTX,
                                                                 _ETaskSelfCheckResultID as SCR, _ETaskXPhaseID as XPH)
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcwatchtlb
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as XC

S = _TaskCondition._EState


def emblem(**kw):
    base = dict(isCoreMain=False, isEnclosingPyThread=False, isEnclosingStartupThread=False, isAutoEnclosed=False,
                isCCoreThread=False, isCoreThread=False, dtaskUID=1001, dtaskName="T1", threadUID=7, threadNID=8,
                isDrivingXTask=False, hasForeignErrorListnerTaskRight=False)
    base.update(kw)
    ns = types.SimpleNamespace(**base)
    ns.ToString = lambda bCompact_=True, bExcludeUID_=True: "badge"
    return ns


class Task(_AbsCoreTask):
    """A valid task while it holds its data mutex, as the concrete classes are."""

    def __init__(self, badge=None):
        super().__init__()
        self.md = _Mutex()
        self._tstMtx = _Mutex()
        self._tskState = _TaskCondition(self, self._tstMtx)
        self._tskBadge = badge or emblem()
        self.checked = 0

    _isInvalid = property(lambda s: getattr(s, "md", None) is None)
    _tdMtx = property(lambda s: getattr(s, "md", None))
    _xcard = property(lambda s: "card")

    def _PcSelfCheck(self):
        self.checked += 1
        return SCR.eScrOK

    def _CleanUp(self):
        _AbsCoreTask._CleanUp(self)
        self.md = None


class DynTLB:
    """A dynamic load block that records what reaches it."""

    created = []

    def __init__(self, dummy=False):
        self._isDummyTLB, self.updates, self.cease = dummy, [], []

    @classmethod
    def _CreateTLB(cls, tskInst_, tskBadg_, xcard_, bUTask_):
        cls.created.append((tskInst_, tskBadg_, xcard_, bUTask_))
        return cls()

    @staticmethod
    def _GetDummyTLB():
        return DUMMY

    def _UpdateDynTLB(self, euRNumber_=None, xphaseID_=None, tskState_=None, bCleanedUp_=None):
        self.updates.append((euRNumber_, xphaseID_, tskState_, bCleanedUp_))

    def _CreateCeaseTLB(self, md_, bEnding_):
        self.cease.append((md_, bEnding_))
        return types.SimpleNamespace(ceaseState=lcwatchtlb._ELcCeaseTLBState.eEnterCeasing)


DUMMY = DynTLB(dummy=True)


@pytest.fixture
def tlb(monkeypatch):
    DynTLB.created = []
    monkeypatch.setattr(lcwatchtlb, "_LcDynamicTLB", DynTLB, raising=False)
    return DynTLB


FALSE_WHEN_INVALID = ("isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled", "isFailed", "isTerminating",
                      "isTerminated", "isStopping", "isCanceling", "isPendingStopRequest", "isPendingCancelRequest",
                      "isAborting", "isValid", "isCoreMain", "isCurrentTask", "isErrorFree", "isEnclosingPyThread",
                      "isEnclosingStartupThread", "isAutoStartEnclHThrdEnabled", "isAutoEnclosed", "isCCoreThread",
                      "isErrorHandlingAvailable", "_isCoreThread", "isAlive", "isInLcCeaseMode")
NONE_WHEN_INVALID = ("dtaskUID", "dtaskName", "threadUID", "threadNID", "daprofile", "dtaskConditionID",
                     "sendOperator", "taskEmblem", "dHThrd", "taskError", "lcDynamicTLB", "lcCeaseTLB", "_tstMtx",
                     "_utConn")


@pytest.mark.parametrize("make", [_AbsCoreTask, lambda: Task().__class__.__new__(Task), "cleaned"])
def test_invalid_task_answers(make):
    if make == "cleaned":
        t = Task()
        t.CleanUp()
    else:
        t = make()
    assert [q for q in FALSE_WHEN_INVALID if getattr(t, q) is not False] == []
    assert [q for q in NONE_WHEN_INVALID if getattr(t, q) is not None] == []
    assert (t.taskXPhase, t.taskApiContext, t.ceaseTLBState) == (XPH.eNA, CTX.eDontCare,
                                                                 lcwatchtlb._ELcCeaseTLBState.eNone)
    assert t.SelfCheckTask() is False and t._SelfCheckTask() is SCR.eScrStop
    assert t._IncEuRNumber() == -1 and t._CheckSetTaskCondition(S.eRunning) is None
    assert t._SetGetTaskCondition(S.eRunning) is S.eInitialized and t._HandleXcp(ValueError()) is XC.eAbortOrFailed
    assert (t.StartTask(), t.StopTask(), t.JoinTask()) == (False, False, False)
    assert str(t) == type(t).__name__


def test_members_of_a_new_task():
    t = Task()
    assert (t._selfCheckResult, t.fwApiBookmarkID, t.xrNumber, t.taskXPhase, t.taskApiContext) == (
        SCR.eScrNA, BM.eNA, -1, XPH.eNA, CTX.eDontCare)
    assert t.isValid and t.sendOperator is t and t.dtaskUID == 1001 and t.dtaskConditionID is S.eInitialized
    assert t.isErrorHandlingAvailable and not Task(emblem(isCCoreThread=True)).isErrorHandlingAvailable
    assert all(part in str(t) for part in ("Task", "badge", "False", "eInitialized"))


def test_api_context_remembers_one_step():
    t = Task()
    for ctx, seen in [(CTX.eSetup, CTX.eSetup), (CTX.eRun, CTX.eRun), (CTX.eDontCare, CTX.eRun),
                      (CTX.eDontCare, CTX.eDontCare)]:
        t._SetTaskApiContext(ctx)
        assert t._GetTaskApiContext() is seen


def test_run_number_and_phase_reach_the_load_block(tlb):
    t = Task()
    t._CheckSetTaskCondition(S.eRunning)
    dyn = t.CreateLcTLB()
    assert tlb.created == [(t, t.taskEmblem, "card", False)] and dyn.updates == [(-1, XPH.eNA, S.eRunning, None)]
    assert [t._IncEuRNumber() for _ in range(3)] == [0, 1, 2] and t.xrNumber == 2
    t._SetTaskXPhase(XPH.eFwHandling)
    t._CheckSetTaskCondition(S.eDone)
    assert dyn.updates[1:] == [(0, None, None, None), (1, None, None, None), (2, None, None, None),
                               (None, XPH.eFwHandling, None, None), (None, None, S.eDone, None)]
    assert t.taskXPhase is XPH.eFwHandling and t.CreateLcTLB() is dyn


class Freed:
    """A static load-block part that records when its last holder lets it go."""

    def __init__(self, badge, freed):
        self.taskEmblem, self.freed = badge, freed

    def __del__(self):
        self.freed.append(True)


class Dropper:
    """Drops the task's load block when asked (and records whether the block was let go right
    then): as a clean-up mark that is no bool, for its truth; as a monitor of another class, for
    `_isCsdsEnabled`."""

    isValid, _isDummyMonitor = True, False

    def __init__(self, freed):
        self.task, self.freed, self.freed_when_asked = None, freed, None

    def drop(self):
        self.task._lcDynTLB = None
        self.freed_when_asked = list(self.freed)
        return False

    __bool__ = drop
    _isCsdsEnabled = property(drop)


@pytest.mark.parametrize("step", ["run number", "phase"])
@pytest.mark.parametrize("asked", ["clean-up mark", "monitor"])
def test_an_update_that_drops_the_task_s_load_block_ends_on_that_block(asked, step):
    """The engine's own block, updated by the task's step while the task alone holds it: a clean-up
    mark asked for its truth or a monitor asked by name may drop the block meanwhile: the block is
    held until the update is done with it, and let go then."""
    freed = []
    dropper = Dropper(freed)
    plain = types.SimpleNamespace(isValid=True, _isDummyMonitor=False, _isCsdsEnabled=False)
    monitor = dropper if asked == "monitor" else plain
    lcwatchtlb._LcDynamicTLB._SetLcMonitorImpl(monitor)
    try:
        t = dropper.task = Task()
        t._CheckSetTaskCondition(S.eRunning)
        dyn = lcwatchtlb._LcDynamicTLB(Freed(t.taskEmblem, freed))
        if asked == "clean-up mark":
            dyn._UpdateDynTLB(bCleanedUp_=dropper)
        t._lcDynTLB = dyn
        del dyn
        if step == "run number":
            assert t._IncEuRNumber() == 0 and t.xrNumber == 0
        else:
            t._SetTaskXPhase(XPH.eFwHandling)
            assert t.taskXPhase is XPH.eFwHandling
        assert dropper.freed_when_asked == [] and t._lcDynTLB is None and freed == [True]
    finally:
        lcwatchtlb._LcDynamicTLB._SetLcMonitorImpl(None)


@pytest.fixture
def engine_block():
    """A running task with the engine's own dynamic load block, a monitor registered."""
    monitor = types.SimpleNamespace(isValid=True, _isDummyMonitor=False, _isCsdsEnabled=False)
    lcwatchtlb._LcDynamicTLB._SetLcMonitorImpl(monitor)
    try:
        t = Task()
        t._CheckSetTaskCondition(S.eRunning)
        t._lcDynTLB = lcwatchtlb._LcDynamicTLB(types.SimpleNamespace(taskEmblem=t.taskEmblem))
        yield t
    finally:
        lcwatchtlb._LcDynamicTLB._SetLcMonitorImpl(None)


def test_run_number_steps_reach_the_engine_block_and_every_reader(engine_block):
    """The task counts its run number from the value last set (a write of `_xrNum` included); the
    block and every read of the task see each count, and a value given the block by name stands
    until the next step."""
    t, dyn = engine_block, engine_block._lcDynTLB
    before = dyn.updateTime
    assert [t._IncEuRNumber() for _ in range(3)] == [0, 1, 2]
    assert (t._xrNum, t._xrNumber, t.xrNumber, dyn.xrNumber) == (2, 2, 2, 2) and dyn.updateTime >= before
    t._xrNum = 41
    assert (t.xrNumber, dyn.xrNumber) == (41, 2)
    assert t._IncEuRNumber() == 42 and (t._xrNum, dyn.xrNumber) == (42, 42)
    dyn._UpdateDynTLB(euRNumber_="seven")
    assert dyn.xrNumber == "seven" and t._IncEuRNumber() == 43 and dyn.xrNumber == 43
    t._SetTaskXPhase(XPH.eFwHandling)
    assert (dyn.taskXPhase, dyn.xrNumber) == (XPH.eFwHandling, 43)
    t._xrNum = "x"
    with pytest.raises(TypeError):
        t._IncEuRNumber()
    assert (t._xrNum, dyn.xrNumber) == ("x", 43)  # a refused step changes nothing
    t.CleanUp()
    assert t._xrNum is None and dyn.isCleanedUp and dyn.xrNumber == 43


class Recorded(lcwatchtlb._LcDynamicTLB):
    """The engine's block with `_UpdateDynTLB` replaced by a subclass: asked by name."""

    def _UpdateDynTLB(self, euRNumber_=None, xphaseID_=None, tskState_=None, bCleanedUp_=None):
        self.updates.append((euRNumber_, xphaseID_, tskState_, bCleanedUp_))
        lcwatchtlb._LcDynamicTLB._UpdateDynTLB(self, euRNumber_, xphaseID_, tskState_, bCleanedUp_)


@pytest.mark.parametrize("where", ["subclass", "class"])
def test_a_replaced_block_update_is_asked_by_name_between_two_steps(engine_block, where, monkeypatch):
    t = engine_block
    assert t._IncEuRNumber() == 0
    calls = []
    if where == "subclass":
        dyn = Recorded(types.SimpleNamespace(taskEmblem=t.taskEmblem))
        dyn.updates = calls
        t._lcDynTLB = dyn
    else:
        dyn = t._lcDynTLB
        own = lcwatchtlb._LcDynamicTLB._UpdateDynTLB
        monkeypatch.setattr(lcwatchtlb._LcDynamicTLB, "_UpdateDynTLB",
                            lambda self, **kw: (calls.append(tuple(kw.values())), own(self, **kw)))
    assert t._IncEuRNumber() == 1
    t._SetTaskXPhase(XPH.eFwHandling)
    assert calls == [(1, None, None, None), (None, XPH.eFwHandling, None, None)]
    assert (dyn.xrNumber, dyn.taskXPhase) == (1, XPH.eFwHandling)
    monkeypatch.undo()  # the class's own again: in C++, nothing more asked by name
    calls.clear()
    if where == "class":
        assert t._IncEuRNumber() == 2 and calls == [] and dyn.xrNumber == 2


def test_the_block_s_readers_see_each_count_in_order(engine_block):
    """Another thread reading the block while the task counts sees ints, never one lower than the
    one it read before."""
    t, dyn = engine_block, engine_block._lcDynTLB
    t._IncEuRNumber()
    stop, started, seen = threading.Event(), threading.Event(), []

    def read():
        started.set()
        while not stop.is_set():
            seen.append(dyn.xrNumber)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        assert started.wait(10.0)
        for _ in range(20000):
            t._IncEuRNumber()
    finally:
        stop.set()
        reader.join(10.0)
    assert not reader.is_alive() and seen and all(type(v) is int for v in seen)
    assert seen == sorted(seen) and seen[-1] <= dyn.xrNumber == 20000


def test_phase_and_run_number_of_an_invalid_task_stay(tlb):
    # A subclass's own `_isInvalid` is asked by name: an invalid task keeps its phase and
    # run number and its load block hears nothing.
    t = Task()
    t._CheckSetTaskCondition(S.eRunning)
    dyn = t.CreateLcTLB()
    seen = list(dyn.updates)
    t.md = None
    t._SetTaskXPhase(XPH.eFwHandling)
    assert t._IncEuRNumber() == -1 and dyn.updates == seen
    t.md = _Mutex()
    assert t.taskXPhase is XPH.eNA and t.xrNumber == -1


def test_state_changes_and_refusal(reports):
    t = Task()
    assert t._CheckSetTaskCondition(S.ePendingRun) is S.ePendingRun
    assert t._CheckSetTaskCondition(S.ePendingRun) is S.ePendingRun and reports.codes() == []
    assert t._CheckSetTaskCondition(S.eInitialized) is S.ePendingRun
    assert reports.codes() == [helpers.code("VFE_00202")]
    assert t.isStarted and t.isPendingRun and not t.isRunning


class KeepsStateID(_TaskCondition):
    """A record subclass that keeps the engine's state query (read from its part)."""


class OwnStateID(_TaskCondition):
    def _GetStateID(self):
        return S.eRunning


def with_instance_state_id(rec):
    rec._GetStateID = lambda: S.eRunning
    return rec


QUERIES = ("isStarted", "isPendingRun", "isRunning", "isTerminating", "isTerminated")


@pytest.mark.parametrize("cls, adapt, running", [
    (_TaskCondition, None, False),
    (KeepsStateID, None, False),
    (OwnStateID, None, True),
    (KeepsStateID, with_instance_state_id, True),
], ids=["engine", "subclass keeps", "own state id", "instance state id"])
def test_state_queries_follow_the_records_state_id(cls, adapt, running):
    """A pending task's state queries, on the task and on its record, answer as the record's
    `_GetStateID` does: the part's state while the record keeps the engine's own, the
    replacement's where a subclass or the instance replaces it (as the operation pre-check)."""
    t = Task()
    rec = cls(t, t._tstMtx)
    rec._SetGetStateID(S.ePendingRun)
    t._tskState = adapt(rec) if adapt else rec
    shown = S.eRunning if running else S.ePendingRun
    expected = {q: getattr(shown, q) for q in QUERIES}
    assert {q: getattr(t._tskState, q) for q in QUERIES} == expected
    assert {q: getattr(t, q) for q in QUERIES} == expected


class LogsStateChange(_TaskCondition):
    """A record subclass whose state change records what it is asked, then runs the engine's."""

    def _SetGetStateID(self, newSt_):
        self.asked.append(newSt_)
        return _TaskCondition._SetGetStateID(self, newSt_)


def patched_state_change(rec):
    base = rec._SetGetStateID
    rec._SetGetStateID = lambda newSt_: (rec.asked.append(newSt_), base(newSt_))[1]
    return rec


@pytest.mark.parametrize("cls, adapt, by_name", [
    (_TaskCondition, None, False),
    (KeepsStateID, None, False),
    (LogsStateChange, None, True),
    (KeepsStateID, patched_state_change, True),
], ids=["engine", "subclass keeps", "subclass replaces", "instance replaces"])
def test_state_change_goes_through_the_records_change(cls, adapt, by_name):
    """The task's state change sets its record's state: directly while the record keeps the
    engine's `_SetGetStateID`, through the replacement where a subclass or the instance replaces
    it; the answer and the state are the same either way."""
    t = Task()
    rec = cls(t, t._tstMtx)
    if by_name:
        rec.asked = []
    t._tskState = adapt(rec) if adapt else rec
    assert t._CheckSetTaskCondition(S.ePendingRun) is S.ePendingRun
    assert t._SetGetTaskCondition(S.eRunning) is S.eRunning and rec._GetStateID() is S.eRunning
    assert getattr(rec, "asked", None) == ([S.ePendingRun, S.eRunning] if by_name else None)


def test_load_blocks_of_excluded_and_unmonitored_tasks(tlb, monkeypatch):
    auto = Task(emblem(isAutoEnclosed=True))
    assert auto.CreateLcTLB() is DUMMY and auto.CreateLcCeaseTLB(1, False) is None
    auto._IncEuRNumber()
    assert DUMMY.updates == [] and tlb.created == []
    t = Task()
    assert t.CreateLcTLB() is None and t.CreateLcCeaseTLB(1, False) is None  # not running yet
    t._CheckSetTaskCondition(S.eRunning)
    monkeypatch.delattr(lcwatchtlb, "_LcDynamicTLB")
    assert t.CreateLcTLB() is None and t._IncEuRNumber() == 0


def test_cease_block_created_once(tlb):
    t = Task()
    t._CheckSetTaskCondition(S.eRunning)
    dyn = t.CreateLcTLB()
    c = t.CreateLcCeaseTLB("md", True)
    assert t.CreateLcCeaseTLB("md2", False) is c and dyn.cease == [("md", True)]
    assert t.ceaseTLBState is lcwatchtlb._ELcCeaseTLBState.eEnterCeasing and t.isInLcCeaseMode


class Delegate:
    pass


def test_self_check_unbound_and_foreign_thread():
    t = Task()
    assert t.SelfCheckTask() is SCR.eScrStop and t._selfCheckResult is SCR.eScrStop
    t.p = Delegate()
    assert t.SelfCheckTask() is SCR.eScrStop and t.checked == 0  # a not-OK result is kept


def test_handle_xcp_while_aborting_leaves_the_state():
    t = Task()
    for st in (S.eRunning, S.eProcessingAborted):
        t._CheckSetTaskCondition(st)
    assert t._HandleXcp(ValueError()) is XC.eAbortOrFailed and t.dtaskConditionID is S.eProcessingAborted
    assert t.taskXPhase is XPH.eFwHandling


def test_clean_up(tlb):
    t = Task()
    t._CheckSetTaskCondition(S.eRunning)
    dyn = t.CreateLcTLB()
    t._SetFwApiBookmark(BM.eXTaskApiBeginActionJoin)
    t._selfCheckResult = SCR.eScrAbort
    rec, mtx = t._tskState, t._tstMtx
    t.CleanUp()
    assert dyn.updates[-1] == (None, None, None, True) and not rec.isValid
    assert (t._xrNum, t._fwapiBM, t._tskXPhase, t._tskApiCtx, t._tskState, t._dHThrd) == (None,) * 6
    assert t._selfCheckResult is SCR.eScrAbort
    n = len(dyn.updates)
    _AbsCoreTask._CleanUp(t)
    assert len(dyn.updates) == n and mtx is not None
