"""Lifecycle monitor: its state flags and cycle summary, the garbage list of ended tasks, the
coordinated-shutdown state (activation by the main runnable, enable, gates, stop, alive counter),
registration of task load blocks, the monitor cycle, the cease lists of the ceasing gate and the
owner clean-up."""
import gc as host_gc
import threading
import time
import weakref
from types import SimpleNamespace as NS

import pytest
from rvtest import sync_probe

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.base.timekit import _StopWatch, _TimeKit
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskType as TT
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcwatchimpl as M, lcwatchtlb as W
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _ELcXPhase as X, _LcXPhaseHistory

Mon, Sum, GC, Item = M._LcMonitorImpl, M._TlbSummary, M._LcMonGC, M._LcMonGCItem
Flag = Mon._ELcMonStateFlag
CS = W._ELcCeaseTLBState
PASS = 77


class Register:
    """A run-state register that records its updates."""

    def __init__(self):
        self.updates = []

    def _HMLZBC(self, **kw):
        self.updates.append(kw)


def make(cls=Mon):
    reg, hist = Register(), _LcXPhaseHistory(1)
    return cls(PASS, reg, hist), reg, hist


@pytest.fixture
def world():
    """A monitor with a recording run-state register and a fresh history; cleaned up after."""
    m, reg, hist = make()
    yield NS(m=m, reg=reg, hist=hist)
    m.CleanUpByOwnerRequest(PASS)


# --- state flags and summary -----------------------------------------------------------------------------

def test_names():
    assert Mon.__module__ == Sum.__module__ == GC.__module__ == Item.__module__ == M.__name__
    assert Flag.__qualname__ == "_LcMonitorImpl._ELcMonStateFlag"
    assert [int(f) for f in Flag.__members__.values()] == [0, 1, 2, 4, 8, 16, 32]
    assert [f.compactName for f in (Flag.ebfIdle, Flag.ebfShutdownGate, Flag.ebfCoordSDRunning)] == \
        ["Idle", "ShutdownGate", "CoordSDRunning"]


QUERIES = ["_IsCsdsIdle", "_IsCsdsByMR", "_IsCsdsEnabled", "_IsCsdsRunning", "_IsCsdsGatePreShutdown",
           "_IsCsdsGateShutdown"]


@pytest.mark.parametrize("word, expect", [
    (Flag.ebfIdle, [True, False, False, False, False, False]),
    (Flag.ebfCoordSDMode | Flag.ebfCoordSDRunning, [False, False, True, True, False, False]),
    (Flag.ebfCeasingGate, [False] * 6),
    (Flag.ebfCoordSDByMR | Flag.ebfPreShutdownGate | Flag.ebfShutdownGate, [False, True, False, False, True, True]),
])
def test_flag_queries(word, expect):
    assert [getattr(Flag, q)(word) for q in QUERIES] == expect


def test_flag_helpers(reports):
    F = Flag
    assert F.IsLcMonBitFlagSet(F.ebfCoordSDMode, F.ebfCoordSDByMR | F.ebfCoordSDMode)
    assert not F.IsLcMonBitFlagSet(F.ebfIdle, F.ebfIdle) and not F.IsLcMonBitFlagSet(F(63), F.ebfIdle)
    w = F.ebfCoordSDMode | F.ebfCeasingGate
    assert F.AddLcMonBitFlag(w, F.ebfIdle) == w and F.AddLcMonBitFlag(w, F.ebfCeasingGate) == w
    assert F.RemoveLcMonBitFlag(F.ebfIdle, F.ebfShutdownGate) == F.ebfIdle and F.RemoveLcMonBitFlag(w, F.ebfShutdownGate) == w
    assert F.RemoveLcMonBitFlag(F(63), F.ebfCoordSDMode | F.ebfCeasingGate) == 63 - 2 - 8
    assert isinstance(F.AddLcMonBitFlag(w, F.ebfShutdownGate), F) and reports.codes() == []
    other = W._ELcCeaseGateFlag.ebfCeasingGate
    assert (F.IsLcMonBitFlagSet(w, other), F.AddLcMonBitFlag(w, other), F.RemoveLcMonBitFlag(w, other)) == \
        (False, None, None)
    assert reports.codes() == [code("FE_00424"), code("FE_00425"), code("FE_00426")]


def test_summary():
    s = Sum()
    assert (s.numTasks, s.numXTasks, s.numRunningTasks, s.numRunningXTasks, s.unchangedCounter) == (0,) * 5
    assert s.lifeSignAlarmReport is None and s.numCoreTasks == 0 == s.numRunningCoreTasks
    other = Sum()
    other.lifeSignAlarmReport = "x"
    assert s == other and not s != other  # counter and report take no part
    assert s != "summary" and not s == None  # noqa: E711 (its __eq__ with None)
    for _ in range(3):
        s._Update(other)
    assert s.unchangedCounter == 3
    other.numTasks, other.numXTasks, other.numRunningTasks, other.numRunningXTasks = 5, 2, 4, 1
    s.lifeSignAlarmReport = "mine"
    s._Update(other)
    assert (s.numTasks, s.numXTasks, s.numRunningTasks, s.numRunningXTasks, s.unchangedCounter) == (5, 2, 4, 1, 0)
    assert (s.numCoreTasks, s.numRunningCoreTasks, s.lifeSignAlarmReport) == (3, 3, "mine")


# --- garbage list ----------------------------------------------------------------------------------------

class Obj:
    def __init__(self, name):
        self.name, self.cleaned = name, 0

    def CleanUp(self):
        self.cleaned += 1


def ages(g):
    return {e.item.name: e.itemAge for e in g._LcMonGC__ai}


@pytest.mark.parametrize("handovers, expect_ages, expect_cleaned", [
    (["AB"], {"A": 0, "B": 0}, ""),
    (["A"] * 11, {"A": 10}, ""),
    (["A"] * 12, {}, "A"),
    (["A"] + ["C"] * 11, {"C": 10}, "A"),  # aged by hand-overs of other objects all the same
    (["A", "A", "B"], {"A": 2, "B": 0}, ""),  # handed over again: no second entry, no reset
    (["AB"] + ["C"] * 11, {"C": 10}, "AB"),  # two age out in one hand-over, in list order
])
def test_garbage_list_ageing(handovers, expect_ages, expect_cleaned):
    objs = {n: Obj(n) for n in "ABC"}
    order = []
    for o in objs.values():
        o.CleanUp = (lambda o: lambda: (order.append(o.name), setattr(o, "cleaned", o.cleaned + 1)))(o)
    g = GC()
    for names in handovers:
        g.CleanUpItems([objs[n] for n in names])
    assert ages(g) == expect_ages and "".join(order) == expect_cleaned
    assert all(o.cleaned == (o.name in expect_cleaned) for o in objs.values())


def test_garbage_list_mixed_ages_and_clean_up():
    g = GC()
    x, y, z = Obj("X"), Obj("Y"), Obj("Z")
    g.CleanUpItems([x])
    for _ in range(7):
        g.CleanUpItems([x])
    g.CleanUpItems([y])
    for _ in range(2):
        g.CleanUpItems([y])
    assert ages(g) == {"X": 10, "Y": 2}
    g.CleanUpItems([z])
    assert ages(g) == {"Y": 3, "Z": 0} and x.cleaned == 1
    assert g._AddItem(y, [id(y)]) is None and len(g._LcMonGC__ai) == 2
    e = g._AddItem(Obj("w"), [])
    assert e.itemAge == 0 and e == Item(e.item) and not e == Item(y) and e.itemID == id(e.item)
    g.CleanUp()
    g.CleanUp()
    g.CleanUpItems([x, y])
    assert g._LcMonGC__ai is None and y.cleaned == 0 and GC._LcMonGC__MAX_ITEM_AGE == 10


# --- construction, queries, coordinated-shutdown state ---------------------------------------------------

def test_fresh_monitor_and_owner_clean_up(reports):
    m, reg, hist = make()
    assert m.isValid and not m._isDummyMonitor and m._isCsdsIdle and str(m) == ""
    assert not (m._isCsdsEnabled or m._isCsdsByMR or m._isCsdsRunning or m._isCsdsManagedByMR or
                m._isCsdsPreShutdownGateOpened or m._isCsdsShutdownGateOpened)
    assert (m._hpDivAC, m._mainTLB, m._lcMonRunPhaseFreqMS, m._GetCurrentTLB()) == (None,) * 4
    assert m._GetAliveCounter() == (None, None, None) and not m._isCurThreadAttachedToFW
    assert Mon._LcMonitorImpl__theLcMon is m and W._LcDynamicTLB._LcDynamicTLB__sgltn is m
    assert W._LcCeaseTLB._LcCeaseTLB__sgltn is m and W._LcDynamicTLB._GetDummyTLB()._isDummyTLB
    assert m._LcMonitorImpl__rs is reg and m._LcMonitorImpl__xh is hist and m._LcMonitorImpl__m is Flag.ebfIdle
    ma, md = m._LcMonitorImpl__ma, m._LcMonitorImpl__md
    m.CleanUpByOwnerRequest(PASS + 1)  # a wrong pass is ignored
    assert m.isValid
    m.CleanUpByOwnerRequest(PASS)
    assert not m.isValid and m._LcMonitorImpl__isInvalid and not ma.Take() and not md.Take()
    assert Mon._LcMonitorImpl__theLcMon is None and W._LcDynamicTLB._LcDynamicTLB__sgltn is None
    assert W._LcCeaseTLB._LcCeaseTLB__sgltn is None and W._LcDynamicTLB._GetDummyTLB() is None
    m._HMDivCD(R.eRShutdown)
    m._EnableCoordinatedShutdown()
    assert not (m._isCsdsIdle or m._isCsdsEnabled) and m._hpDivAC is None and m._mainTLB is None
    assert reg.updates == [] and str(m) == "" and m._GetCurrentTLB() is None
    assert m._GetCeaseTLBLists(CS.eRFTPrepareCeasing) == (None, None) and reports.codes() == []
    m._CleanUpByOwnerRequest()  # once only


def test_clean_up_of_a_monitor_that_is_not_the_registered_one():
    old, _, _ = make()
    t = old._CreateTLB(Task(), emblem(5), _TaskXSheet(runPhaseFreqMS_=20), False)
    new, _, _ = make()
    dummy = W._LcDynamicTLB._GetDummyTLB()
    old.CleanUpByOwnerRequest(PASS)
    assert not old.isValid and not t.isValid and old._LcMonitorImpl__tt is None
    assert Mon._LcMonitorImpl__theLcMon is new and W._LcCeaseTLB._LcCeaseTLB__sgltn is new
    assert W._LcDynamicTLB._GetDummyTLB() is dummy
    new.CleanUpByOwnerRequest(PASS)


@pytest.mark.parametrize("arg, by_mr, freq", [(50, True, 50), (True, True, True), (0, True, 0), (None, False, 40),
                                              (50.0, False, 40), ("50", False, 40)])
def test_activate_by_main_runnable(world, arg, by_mr, freq):
    m = world.m
    m._ActivateCsdsByMR(40)
    m._ActivateCsdsByMR(arg)
    assert (m._isCsdsByMR, m._lcMonRunPhaseFreqMS, m._isCsdsIdle) == (by_mr, freq, not by_mr)
    m._LcMonitorImpl__DeactivateCsdsByMR()
    assert not m._isCsdsByMR and m._lcMonRunPhaseFreqMS == freq


def test_shutdown_phase_is_forwarded_on_change(world):
    m, reg = world.m, world.reg
    m._HMDivCD(R.eRPreShutdown)
    m._HMDivCD(R.eRPreShutdown)
    assert m._hpDivAC is R.eRPreShutdown and reg.updates == [dict(sdPhase_=R.eRPreShutdown, bSDByMR=False)]
    m._HMDivCD(R.eRShutdown)
    assert reg.updates[1:] == [dict(sdPhase_=R.eRShutdown, bSDByMR=False)]


@pytest.mark.parametrize("activated, managed, by_mr_after, managed_after", [
    (True, None, True, True),
    (True, True, True, True),
    (True, False, False, False),
    (False, None, False, False),
    (False, True, False, False),
    (False, False, False, False),
])
def test_enable(world, activated, managed, by_mr_after, managed_after):
    m, reg, hist = world.m, world.reg, world.hist
    if activated:
        m._ActivateCsdsByMR(50)
    m._EnableCoordinatedShutdown(managed)
    assert (m._isCsdsByMR, m._isCsdsManagedByMR) == (by_mr_after, managed_after)
    assert m._isCsdsEnabled and m._isCsdsRunning and m._hpDivAC is R.eRPreShutdown
    assert reg.updates == [dict(bFwssmExpired_=True, bCsdsEnabled_=True, sdPhase_=R.eRPreShutdown,
                                bSDByMR=managed_after)]
    assert hist.IsLcExecutionStateSet(X.eShutdownPhase)
    m._EnableCoordinatedShutdown(True)  # once for the monitor's life
    assert len(reg.updates) == 1 and m._isCsdsManagedByMR == managed_after
    m._HMDivCD(R.eRPreShutdown)  # the phase the enable recorded: nothing forwarded
    assert len(reg.updates) == 1
    got = []
    t = threading.Thread(target=lambda: got.append(m._LcMonitorImpl__ma.Take()))
    t.start()
    t.join(10)
    assert got == [True]  # the enable gave its state mutex back


def test_enable_keeps_a_recorded_phase(world):
    m = world.m
    m._HMDivCD(R.eRShutdown)
    m._EnableCoordinatedShutdown()
    assert m._hpDivAC is R.eRShutdown and world.reg.updates[1]["sdPhase_"] is R.eRShutdown


@pytest.mark.parametrize("unexpected", [False, True])
def test_stop(world, unexpected):
    m, reg, hist = world.m, world.reg, world.hist
    m._StopCoordinatedShutdown()  # before any enable: nothing
    assert reg.updates == []
    m._EnableCoordinatedShutdown()
    m._StopCoordinatedShutdown(unexpected)
    m._StopCoordinatedShutdown()
    assert m._isCsdsEnabled and not m._isCsdsRunning
    assert reg.updates[1:] == [dict(bCsdsStopped_=True)]
    assert hist.IsLcExecutionStateSet(X.eShutdownPassed) is not unexpected


def test_gates_and_wait_constants(world):
    m = world.m
    for gate in (Flag.ebfCeasingGate, Flag.ebfPreShutdownGate, Flag.ebfPreShutdownGate):
        m._OpenCoordinatedGate(gate)
    assert m._isCsdsPreShutdownGateOpened and not m._isCsdsShutdownGateOpened and not m._isCsdsIdle
    assert m._LcMonitorImpl__m == Flag.ebfCeasingGate | Flag.ebfPreShutdownGate
    m._OpenCoordinatedGate(Flag.ebfShutdownGate)
    assert m._isCsdsShutdownGateOpened
    assert [getattr(Mon, f"_GetPer{n}WaitTimespanMS")() for n in
            ("SingleStep", "OpenGate", "ShutdownRequest", "ShutdownPhase", "ShutdownPhaseFwc", "ShutdownPhaseTotal")] \
        == [20, 200, 1000, 10000, 1000, 11000]


# --- registration -----------------------------------------------------------------------------------------

class Task:
    """A framework task as the monitor sees it."""

    def __init__(self, valid=True):
        self.isValid, self.cleaned = valid, 0

    def CleanUp(self):
        self.cleaned += 1
        self.isValid = False


def emblem(tid, main=False, thread=None):
    return _TaskEmblem(taskName_=f"t{tid}", taskID_=tid, threadUID_=thread or 1,
                       taskType_=TT.eCoreMainTask if main else TT.eCoreTask)


def card(freq=20):
    return _TaskXSheet(runPhaseFreqMS_=freq)


RUNNING = NS(isRunning=True, isTerminated=False)
STOPPED = NS(isRunning=False, isTerminated=False)
DONE = NS(isRunning=False, isTerminated=True)


def test_registration(world, reports):
    m = world.m
    t1, t2 = Task(), Task()
    b1 = m._CreateTLB(t1, emblem(5), card(), False)
    assert b1.isValid and b1._taskInstance is t1 and m._mainTLB is None
    assert m._CreateTLB(Task(), emblem(5), card(), True) is b1  # first registration holds
    main = m._CreateTLB(t2, emblem(6, main=True), card(), False)
    assert m._mainTLB is main and list(m._LcMonitorImpl__tt) == [5, 6]
    dyn = W._LcDynamicTLB._CreateTLB(Task(), emblem(7), card(), True)  # through the block class
    assert dyn is m._LcMonitorImpl__tt[7].lcDynamicTLB and dyn.lcStaticTLB.isXTaskTLB
    md = _Mutex()
    c = m._CreateCeaseTLB(5, md, False)
    assert b1.lcCeaseTLB is c and c.ceaseState is CS.eRFTPrepareCeasing
    c2 = dyn._CreateCeaseTLB(_Mutex(), True)  # through the dynamic block
    assert m._LcMonitorImpl__tt[7].lcCeaseTLB is c2 and c2._isEndingCease
    c3 = m._CreateCeaseTLB(5, md, True)
    assert b1.lcCeaseTLB is c3 and c.isValid  # replaced, not cleaned up
    assert reports.codes() == []


@pytest.mark.parametrize("where", ["subclass", "class"])
def test_block_class_asks_a_replaced_create_by_name(where, monkeypatch, reports):
    """The dynamic block class hands _CreateTLB to the registered monitor: in C++ for the monitor
    class's own, by name for a subclass's or a patched class's."""
    seen, own = [], Mon._CreateTLB

    def create(self, tskInst_, tskBadg_, xcard_, bUTask_):
        seen.append(tskBadg_.dtaskUID)
        return own(self, tskInst_, tskBadg_, xcard_, bUTask_)

    if where == "subclass":
        cls = type("Sub", (Mon,), {"_CreateTLB": create})
    else:
        cls = Mon
        monkeypatch.setattr(Mon, "_CreateTLB", create)
    m, _, _ = make(cls)
    try:
        dyn = W._LcDynamicTLB._CreateTLB(Task(), emblem(8), card(), False)
        assert seen == [8] and dyn is m._LcMonitorImpl__tt[8].lcDynamicTLB
    finally:
        m.CleanUpByOwnerRequest(PASS)
    assert reports.codes() == []


def block_reading(b, task):
    """What Python code reads of a fresh task load block and its parts (the copies by value)."""
    st, dyn, alarm = b.lcStaticTLB, b.lcDynamicTLB, b._LcTLB__as
    return (type(b), b.isValid, b.isCleanedUp, b.isRunning, b.isTerminated, b.isTerminatedAfterStart,
            b._taskInstance is task, b.aliveCounter, b.lcCeaseTLB, type(st), st.isValid, st.isXTaskTLB,
            st.taskEmblem.dtaskUID, st.taskEmblem.dtaskName, type(st.xCard), st.xCard.runPhaseFreqMS,
            type(dyn), dyn.isValid, dyn.lcStaticTLB is st, dyn.taskCondition, dyn.xrNumber, dyn.taskXPhase,
            dyn.updateTime is not None, type(alarm), alarm._lsAlarmCounter, alarm._lsAlarmToggleCounter,
            alarm._isLSAlarmON, type(b.stopWatch), b.stopWatch.isValid)


@pytest.mark.parametrize("replaced", [None, W._LcTLB, W._LcStaticTLB, W._LcDynamicTLB, W._TlbAlarmStatus])
def test_registration_constructs_the_block_as_its_classes_do(world, monkeypatch, reports, replaced):
    """The registration constructs the load block and its parts in C++ while their classes keep
    their own __init__; a class whose __init__ is replaced is called, and the block reads the
    same either way."""
    calls = []
    if replaced is not None:
        own = replaced.__init__

        def init(self, *args, **kwargs):
            calls.append(type(self))
            own(self, *args, **kwargs)

        monkeypatch.setattr(replaced, "__init__", init)
    task = Task()
    b = world.m._CreateTLB(task, emblem(5), card(30), True)
    assert calls == ([] if replaced is None else [replaced])
    assert block_reading(b, task) == (
        W._LcTLB, True, False, False, True, False, True, None, None, W._LcStaticTLB, True, True, 5, "t5",
        _TaskXSheet, 30, W._LcDynamicTLB, True, True, None, None, None, True, W._TlbAlarmStatus, 0, 0, False,
        _StopWatch, True)
    assert world.m._LcMonitorImpl__tt[5] is b and reports.codes() == []


class EngineTask(_AbsCoreTask):
    """An engine task that keeps the base's `isValid` (which reads its `_isInvalid`)."""

    def __init__(self, valid=True):
        super().__init__()
        self.valid = valid

    _isInvalid = property(lambda s: not s.valid)


# The parts whose validity the registration reads: the engine class, the member, how to make one.
PARTS = {
    "task": (_AbsCoreTask, "isValid", lambda cls: cls()),
    "badge": (_TaskEmblem, "dtaskUID", lambda cls: cls(taskName_="t5", taskID_=5, threadUID_=1, taskType_=TT.eCoreTask)),
    "sheet": (_TaskXSheet, "isValid", lambda cls: cls(runPhaseFreqMS_=30)),
}


@pytest.mark.parametrize("where", [None, "class", "subclass"])
@pytest.mark.parametrize("part", list(PARTS))
@pytest.mark.parametrize("refuse", [False, True])
def test_registration_reads_its_parts_in_cxx_or_by_name(world, monkeypatch, reports, part, where, refuse):
    """The registration reads the task's `isValid`, the badge's `dtaskUID` and the card's `isValid`
    in C++ while their classes keep the engine's own; a member replaced on the engine class or in
    a subclass is asked by name (each is a property: an instance attribute cannot replace it), and
    the block comes out the same, or none where the replaced member refuses."""
    engine, name, make_part = PARTS[part]
    seen = []
    if where is not None:
        own = engine.__dict__[name]

        def read(self):
            seen.append(type(self))
            return (None if name == "dtaskUID" else False) if refuse else own.__get__(self, type(self))

        if where == "class":
            monkeypatch.setattr(engine, name, property(read))
            cls = EngineTask if part == "task" else engine
        else:
            cls = type("Sub", (EngineTask if part == "task" else engine,), {name: property(read)})
    else:
        cls = EngineTask if part == "task" else engine
    made = make_part(cls)
    task = made if part == "task" else EngineTask()
    args = {"task": task, "badge": emblem(5), "sheet": card(30)}
    args[part] = made
    b = world.m._CreateTLB(args["task"], args["badge"], args["sheet"], True)
    assert bool(seen) == (where is not None)
    if refuse and where is not None:
        assert b is None and world.m._LcMonitorImpl__tt == {}
        return
    got = list(block_reading(b, task))
    assert got[14] in (_TaskXSheet, cls)  # the card's copy: of its own class
    got[14] = _TaskXSheet
    assert got == [
        W._LcTLB, True, False, False, True, False, True, None, None, W._LcStaticTLB, True, True, 5, "t5",
        _TaskXSheet, 30, W._LcDynamicTLB, True, True, None, None, None, True, W._TlbAlarmStatus, 0, 0, False,
        _StopWatch, True]
    assert world.m._LcMonitorImpl__tt[5] is b and reports.codes() == []


@pytest.mark.parametrize("main, patched, is_main", [(True, False, True), (False, False, False), (False, True, True)])
def test_registration_reads_the_badge_copys_core_main_in_cxx_or_by_name(world, monkeypatch, reports, main, patched,
                                                                        is_main):
    """The static block keeps its badge copy's isCoreMain, which names the main task's block: read
    in C++ for the badge class's own, by name where it is replaced on the class."""
    if patched:
        monkeypatch.setattr(_TaskEmblem, "isCoreMain", property(lambda s: True))
    b = world.m._CreateTLB(EngineTask(), emblem(5, main=main), card(), False)
    assert b.isValid and (world.m._mainTLB is b) == is_main and reports.codes() == []


@pytest.mark.parametrize("args", [
    (None, emblem(5), card(), False),
    (Task(valid=False), emblem(5), card(), False),
    (Task(), None, card(), False),
    (Task(), emblem(None), card(), False),
    (Task(), emblem(5), None, False),
    (Task(), emblem(5), NS(isValid=False), False),
])
def test_registration_refuses_silently(world, reports, args):
    reports.take()
    assert world.m._CreateTLB(*args) is None and world.m._LcMonitorImpl__tt == {} and reports.codes() == []


@pytest.mark.parametrize("tid, md", [("5", _Mutex()), (5.0, _Mutex()), (5, object()), (9, _Mutex()), (5, None)])
def test_cease_request_refuses_silently(world, reports, tid, md):
    world.m._CreateTLB(Task(), emblem(5), card(), False)
    assert world.m._CreateCeaseTLB(tid, md, False) is None and reports.codes() == []


class HashedId(int):
    """A task id whose hash and equality note whether the asking thread held an engine lock."""
    held = []

    def __hash__(self):
        from rvtest import sync_probe
        HashedId.held.append(sync_probe.holds_engine_lock())
        return int.__hash__(self)

    def __eq__(self, other):
        from rvtest import sync_probe
        HashedId.held.append(sync_probe.holds_engine_lock())
        return int.__eq__(self, other)


def test_a_task_id_of_an_int_subclass_is_read_as_its_int_before_the_data_mutex(world, reports):
    """The registration and the cease request key the table by the id's exact int: no hash or
    equality of the id's class runs under the monitor's data mutex (nor at all)."""
    m = world.m
    HashedId.held = []
    b = m._CreateTLB(Task(), emblem(5), card(), False)
    c = m._CreateCeaseTLB(HashedId(5), _Mutex(), False)
    assert b.lcCeaseTLB is c and c.ceaseState is CS.eRFTPrepareCeasing
    assert not any(HashedId.held) and list(m._LcMonitorImpl__tt) == [5]
    assert all(type(k) is int for k in m._LcMonitorImpl__tt) and reports.codes() == []


@pytest.mark.parametrize("cls, member", [(W._LcTLB, "_SetCeaseTLB"), (W._LcCeaseTLB, "__init__")])
def test_cease_request_asks_replaced_members_holding_no_lock_of_the_monitor(world, monkeypatch, cls, member):
    """The cease block is made and handed to the task's block once the data mutex is given back."""
    m, free = world.m, []
    md = m._LcMonitorImpl__md
    own = getattr(cls, member)

    def replaced(self, *args):
        free.append(on_thread(lambda: (md.Take(), md.Give())[0]))
        return own(self, *args)

    b = m._CreateTLB(Task(), emblem(5), card(), False)
    monkeypatch.setattr(cls, member, replaced)
    c = m._CreateCeaseTLB(5, _Mutex(), False)
    assert free == [True] and b.lcCeaseTLB is c and c.ceaseState is CS.eRFTPrepareCeasing


def test_blocks_that_come_out_invalid_are_reported(world, reports):
    m = world.m
    bad = NS(dtaskUID=5, _Clone=lambda: None)
    assert m._CreateTLB(Task(), bad, card(), False) is None and m._LcMonitorImpl__tt == {}
    assert reports.codes() == [code("VFE_00420"), code("VFE_00418")]
    b = m._CreateTLB(Task(), emblem(5), card(), False)
    b.lcDynamicTLB._UpdateDynTLB(tskState_=DONE)
    W._LcCeaseTLB._SetLcMonitorImpl(None)
    try:
        assert m._CreateCeaseTLB(5, _Mutex(), False) is None and b.lcCeaseTLB is None
    finally:
        W._LcCeaseTLB._SetLcMonitorImpl(m)
    assert reports.codes() == [code("VFE_00419")]
    b.CleanUp()
    assert m._CreateCeaseTLB(5, _Mutex(), False) is None and reports.codes() == []


def test_fatal_report_in_system_exit_mode_gives_the_data_mutex_back(world, log_config):
    from redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront import _VSystemExit
    log_config(vse=True)
    bad = NS(dtaskUID=5, _Clone=lambda: None)
    with pytest.raises(_VSystemExit):
        world.m._CreateTLB(Task(), bad, card(), False)
    got = []
    t = threading.Thread(target=lambda: got.append(world.m._LcMonitorImpl__md.Take()))
    t.start()
    t.join(10)
    assert got == [True]


@pytest.mark.parametrize("meanwhile", ["registered", "cleaned up"])
def test_registration_asks_its_parts_with_the_data_mutex_given_back(meanwhile, reports):
    """A badge whose copy is made by name is asked holding no lock of the monitor: the same task's
    registration (or the monitor's clean-up) on another thread goes ahead meanwhile; the block it
    filed holds (none once cleaned up), and the block made from the waiting badge is cleaned up."""
    m, _, _ = make()
    inside, go, copies = threading.Event(), threading.Event(), []

    class SlowBadge(_TaskEmblem):
        def _Clone(self):
            inside.set()
            assert go.wait(10)
            copies.append(super()._Clone())
            return copies[-1]

    slow = SlowBadge(taskName_="t5", taskID_=5, threadUID_=1, taskType_=TT.eCoreTask)
    got = []
    th = threading.Thread(target=lambda: got.append(m._CreateTLB(Task(), slow, card(), False)))
    try:
        th.start()
        assert inside.wait(10)
        if meanwhile == "registered":
            filed = on_thread(lambda: m._CreateTLB(Task(), emblem(5), card(), False))
        else:
            on_thread(lambda: m.CleanUpByOwnerRequest(PASS))
            filed = None
        go.set()
        th.join(10)
        assert not th.is_alive() and got == [filed] and len(copies) == 1 and not copies[0].isValid
        assert m._LcMonitorImpl__tt == ({5: filed} if filed else None) and reports.codes() == []
    finally:
        go.set()
        m.CleanUpByOwnerRequest(PASS)


# --- current thread ---------------------------------------------------------------------------------------

def me():
    return id(threading.current_thread())


@pytest.mark.parametrize("setup, attached", [
    ("none", False),
    ("cease", True),
    ("cease-ending", True),
    ("cease-deceased", False),
    ("cease-prepare-3", True),
    ("dyn-running", True),
    ("dyn-terminated", False),
    ("other-thread", False),
])
def test_current_thread_attached(world, setup, attached):
    m = world.m
    if setup != "none":
        thread = 12345 if setup == "other-thread" else me()
        b = m._CreateTLB(Task(), emblem(5, thread=thread), card(), False)
        b.lcDynamicTLB._UpdateDynTLB(tskState_=DONE if setup == "dyn-terminated" else RUNNING)
        if setup.startswith("cease"):
            c = m._CreateCeaseTLB(5, _Mutex(), setup == "cease-ending")
            hops = {"cease-deceased": 4, "cease-prepare-3": 3}.get(setup, 0)
            for _ in range(hops):
                c.HopToNextCeaseState()
    assert m._isCurThreadAttachedToFW is attached
    assert (m._GetCurrentTLB() is not None) is (setup not in ("none", "other-thread"))


def test_current_tlb_first_registered_wins_and_cleaned_static_is_skipped(world):
    m = world.m
    a = m._CreateTLB(Task(), emblem(5, thread=me()), card(), False)
    b = m._CreateTLB(Task(), emblem(6, thread=me()), card(), False)
    assert m._GetCurrentTLB() is a
    a.lcStaticTLB.CleanUp()
    assert m._GetCurrentTLB() is b


# --- alive counter ----------------------------------------------------------------------------------------

def test_alive_counter(world):
    m = world.m
    assert m._GetAliveCounter() == (None, None, None)
    main = m._CreateTLB(Task(), emblem(6, main=True), card(), False)
    main.lcDynamicTLB._UpdateDynTLB(euRNumber_=41)
    assert m._GetAliveCounter() == (False, None, 41)
    m._EnableCoordinatedShutdown()
    assert m._GetAliveCounter() == (True, R.eRPreShutdown, 41)  # no cease block yet
    c = m._CreateCeaseTLB(6, _Mutex(), False)
    c.IncrementCeaseAliveCounter()
    m._HMDivCD(R.eRShutdown)
    m._StopCoordinatedShutdown()
    assert m._GetAliveCounter() == (True, R.eRShutdown, 1)
    c.CleanUp()
    assert m._GetAliveCounter() == (True, R.eRShutdown, None)


@pytest.mark.parametrize("cls, member, coordinated", [(W._LcTLB, "aliveCounter", False),
                                                      (W._LcCeaseTLB, "ceaseAliveCounter", True)])
def test_alive_counter_asks_the_main_blocks_counter_holding_no_lock_of_the_monitor(world, monkeypatch, cls, member,
                                                                                   coordinated):
    """The main task's block is read under the data mutex, its counter (a cease block's is read under
    its task's data mutex, a replaced one is the application's) once the mutex is given back."""
    m = world.m
    md = m._LcMonitorImpl__md
    m._CreateTLB(Task(), emblem(6, main=True), card(), False)
    if coordinated:
        m._EnableCoordinatedShutdown()
        m._CreateCeaseTLB(6, _Mutex(), False)
    free = []
    monkeypatch.setattr(cls, member, property(lambda s: free.append(on_thread(lambda: (md.Take(), md.Give())[0])) or 7))
    assert m._GetAliveCounter()[2] == 7 and free == [True]


# --- monitor cycle ----------------------------------------------------------------------------------------

def register(m, tid, *, xtask=False, state=RUNNING, main=False, freq=20, task=None):
    b = m._CreateTLB(task or Task(), emblem(tid, main=main), card(freq), xtask)
    if state is not None:
        b.lcDynamicTLB._UpdateDynTLB(tskState_=state)
    return b


def counts(s):
    return s.numTasks, s.numXTasks, s.numRunningTasks, s.numRunningXTasks


@pytest.mark.parametrize("replaced", [None, W._LcTLB, W._LcStaticTLB, W._LcDynamicTLB, W._TlbAlarmStatus])
def test_cycle_cleans_up_a_removed_block_and_its_parts(world, monkeypatch, replaced):
    """The cycle drops the block of a cleaned-up task and cleans it up with its parts: each part's
    own clean-up in C++ while its class keeps it, a replaced one called by name."""
    calls = []
    if replaced is not None:
        own = replaced._CleanUp

        def clean_up(self):
            calls.append(type(self))
            own(self)

        monkeypatch.setattr(replaced, "_CleanUp", clean_up)
    b = register(world.m, 2)
    st, dyn, alarm, watch = b.lcStaticTLB, b.lcDynamicTLB, b._LcTLB__as, b.stopWatch
    badge, sheet = st.taskEmblem, st.xCard
    dyn._UpdateDynTLB(bCleanedUp_=True)
    world.m._Update(M._TlbSummary())
    assert world.m._LcMonitorImpl__tt == {} and calls == ([] if replaced is None else [replaced])
    assert not any(o.isValid for o in (b, st, dyn, watch, badge, sheet)) and alarm._lsAlarmCounter is None


@pytest.mark.parametrize("patched", [False, True])
def test_load_block_asks_a_state_query_replaced_on_the_monitor_class(world, monkeypatch, patched):
    """A dynamic block's report reads the engine's monitor's state word in C++; with a state query
    replaced on the monitor's class it asks the monitor by name (here: coordinated shutdown entered,
    so the report is frozen)."""
    b = register(world.m, 2)
    if patched:
        monkeypatch.setattr(Mon, "_isCsdsEnabled", property(lambda self: True))
    b.lcDynamicTLB._UpdateDynTLB(euRNumber_=9)
    assert (b.aliveCounter == 9) is not patched


class ByNameSum(Sum):
    """A summary of its own: the cycle hands it a fresh summary through its _Update."""

    def __init__(self):
        super().__init__()
        self.handed = []

    def _Update(self, rhs_):
        self.handed.append((type(rhs_), counts(rhs_)))
        return super()._Update(rhs_)


@pytest.mark.parametrize("summary", [Sum, ByNameSum, "patched"], ids=["engine summary", "subclass", "patched class"])
def test_cycle_counts_updates_and_drops(world, monkeypatch, summary):
    m = world.m
    handed, patched = [], summary == "patched"
    if patched:  # the engine's class with its _Update replaced: asked by name too
        own = Sum._Update
        monkeypatch.setattr(Sum, "_Update", lambda self, rhs_: handed.append((type(rhs_), counts(rhs_))) or own(self, rhs_))
        summary = Sum
    register(m, 1, main=True)
    register(m, 2)  # running framework task
    register(m, 3, xtask=True)  # running xtask
    register(m, 4, xtask=True, state=STOPPED)
    register(m, 5, state=None)  # no state reported yet: counted, not running
    done = register(m, 6, state=DONE)  # terminated after start: not counted, stays
    gone = register(m, 7)
    gone.lcDynamicTLB._UpdateDynTLB(bCleanedUp_=True)
    invalid = register(m, 8)
    invalid.CleanUp()
    s = summary()
    s.lifeSignAlarmReport = "old"
    m._Update(s)
    assert counts(s) == (4, 2, 2, 1) and s.unchangedCounter == 0 and s.lifeSignAlarmReport is None
    assert list(m._LcMonitorImpl__tt) == [1, 2, 3, 4, 5, 6] and not gone.isValid and done.isValid
    m._Update(s)
    assert s.unchangedCounter == 1
    if summary is ByNameSum:
        assert s.handed == [(Sum, (4, 2, 2, 1))] * 2
    assert handed == ([(Sum, (4, 2, 2, 1))] * 2 if patched else [])
    m._Update()  # without a summary the blocks are still updated
    assert m._LcMonitorImpl__tt[2].stopWatch.stopTimeTicksUS is not None
    assert m._LcMonitorImpl__tt[1].stopWatch.stopTimeTicksUS is None  # the main task is never updated
    assert m._LcMonitorImpl__tt[6].stopWatch.stopTimeTicksUS is None


def test_empty_cycle_and_cycle_after_enable(world):
    m = world.m
    s = Sum()
    s.numTasks, s.lifeSignAlarmReport = 4, "alarm"
    m._Update(s)
    assert (s.numTasks, s.unchangedCounter, s.lifeSignAlarmReport) == (0, 0, None)
    b = register(m, 2)
    b.lcDynamicTLB._UpdateDynTLB(bCleanedUp_=True)
    m._EnableCoordinatedShutdown()
    s.lifeSignAlarmReport = "kept"
    m._Update(s)
    assert (s.numTasks, s.unchangedCounter, s.lifeSignAlarmReport) == (0, 0, "kept") and b.isValid


def test_cycle_hands_ended_xtasks_to_the_garbage_list(world):
    m = world.m
    xt, fw, bad = Task(), Task(), Task()
    register(m, 2, xtask=True, state=DONE, task=xt)
    register(m, 3, state=DONE, task=fw)
    register(m, 4, xtask=True, state=DONE, task=bad)
    bad.isValid = False
    for _ in range(11):
        m._Update()
    assert [e.item for e in m._LcMonitorImpl__gc._LcMonGC__ai] == [xt] and xt.cleaned == 0
    m._Update(Sum())
    assert xt.cleaned == 1 and fw.cleaned == 0 and bad.cleaned == 0


def test_cycle_carries_the_life_sign_report(world, monkeypatch):
    class Block(W._LcTLB):
        def _UpdateTLB(self, bCeaseMode_, lsaReportStr_=None):
            return lsaReportStr_ + "late;"

    m = world.m
    monkeypatch.setattr(W, "_LcTLB", Block)
    b = Block(Task(), emblem(2), card(), False)
    b.lcDynamicTLB._UpdateDynTLB(tskState_=RUNNING)
    m._LcMonitorImpl__tt[2] = b
    s = Sum()
    m._Update(s)
    assert s.lifeSignAlarmReport == "late;" and s.numTasks == 1


def test_cleaned_up_tasks_and_blocks_are_collectable(world):
    m = world.m

    class T(Task):
        pass

    host_gc.disable()
    try:
        t = T()
        b = register(m, 2, xtask=True, state=DONE, task=t)
        refs = [weakref.ref(t), weakref.ref(b)]
        del b
        for _ in range(12):
            m._Update()
        assert t.cleaned == 1
        m._LcMonitorImpl__tt[2].lcDynamicTLB._UpdateDynTLB(bCleanedUp_=True)  # frozen: the task is ended
        del t
        m._Update()
        assert 2 not in m._LcMonitorImpl__tt and [r() for r in refs] == [None, None]
    finally:
        host_gc.enable()


# --- passes that look only at what is due ---------------------------------------------------------------
# A pass leaves alone the blocks whose answers cannot have changed since the last one (no state
# reported, out of life-sign alarm, their span not reached); "walked" hands the table to Python code
# first, which makes every pass walk it all. Both ways give the same counts, drops, hand-overs and
# alarm states.

ES = _TaskCondition._EState
WAYS = ["tracked", "walked"]


def engine_task(m, tid, *, xtask=False, state=ES.eRunning, freq=60000, task=None):
    """A block whose task reports the engine's own states, with a run-phase frequency of `freq` ms."""
    b = m._CreateTLB(task or Task(), emblem(tid), _TaskXSheet(runPhaseFreqMS_=freq, runPhaseMPTMS_=1), xtask)
    if state is not None:
        b.lcDynamicTLB._UpdateDynTLB(tskState_=state)
    return b


def way_in(m, way):
    if way == "walked":
        assert m._LcMonitorImpl__tt == {}


def alarm(b):
    a = b._LcTLB__as
    return a._lsAlarmCounter, a._lsAlarmToggleCounter, a._isLSAlarmON


@pytest.mark.parametrize("way", WAYS)
def test_pass_sees_each_reported_change_among_many_tasks(world, way):
    m = world.m
    way_in(m, way)
    tasks = {tid: Task() for tid in range(2, 302)}
    dyn = {tid: engine_task(m, tid, xtask=tid % 2 == 0, task=t).lcDynamicTLB for tid, t in tasks.items()}
    s = Sum()
    steps = [
        # (reports made before the pass, counts after it, ids left in the table)
        ([], (300, 150, 300, 150), 300),
        ([], (300, 150, 300, 150), 300),  # nothing reported: the same counts, one more unchanged pass
        ([(t, {"tskState_": ES.ePendingRun}) for t in (2, 3, 4)], (300, 150, 297, 148), 300),
        ([(t, {"euRNumber_": 7}) for t in range(2, 302)], (300, 150, 297, 148), 300),  # no state change
        ([(t, {"tskState_": ES.eDone}) for t in (10, 11, 12)], (297, 148, 294, 146), 300),
        ([(t, {"bCleanedUp_": True}) for t in (20, 21)], (295, 147, 292, 145), 298),
        ([(2, {"tskState_": ES.eRunning})], (295, 147, 293, 146), 298),
    ]
    unchanged = []
    for reports, expect, left in steps:
        for tid, kw in reports:
            dyn[tid]._UpdateDynTLB(**kw)
        m._Update(s)
        assert counts(s) == expect and s.lifeSignAlarmReport is None
        unchanged.append(s.unchangedCounter)
    assert unchanged == [0, 1, 0, 1, 0, 0, 0]
    table = m._LcMonitorImpl__tt
    assert len(table) == 298 and 20 not in table and 21 not in table and list(table) == sorted(table)
    # The ended xtasks (10 and 12) were handed to the garbage list in each pass since they ended.
    handed = [e.item for e in m._LcMonitorImpl__gc._LcMonGC__ai]
    assert handed == [tasks[10], tasks[12]]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("case", ["within span", "overrun", "overrun then within", "ended before its deadline",
                                  "cleaned up before its deadline", "one of many due"])
def test_life_sign_deadlines(world, way, case):
    m = world.m
    way_in(m, way)
    quiet = [engine_task(m, tid) for tid in range(2, 102)]  # a span of more than a minute: never due
    b = engine_task(m, 200, freq=50)
    span = _TaskXSheet(runPhaseFreqMS_=50, runPhaseMPTMS_=1)._revisedPerLcMonCycleTotalProcTimespanMS
    assert 50 < span < 200  # a pass right after another stays within it
    s = Sum()
    for _ in range(3):
        m._Update(s)
    if case == "ended before its deadline":
        b.lcDynamicTLB._UpdateDynTLB(tskState_=ES.eDone)
    if case == "cleaned up before its deadline":
        b.lcDynamicTLB._UpdateDynTLB(bCleanedUp_=True)
    if case != "within span":
        # timed pause: the time since the last pass must exceed the block's span
        time.sleep(span / 1000 + 0.1)
    m._Update(s)
    if case == "overrun then within":
        m._Update(s)
    assert s.lifeSignAlarmReport is None
    assert all(alarm(q) == (0, 5 if case == "overrun then within" else 4, False) for q in quiet)
    expect = {
        "within span": ((0, 4, False), 101),
        "overrun": ((1, 4, True), 101),
        "overrun then within": ((0, 0, False), 101),
        "ended before its deadline": ((0, 3, False), 100),
        "cleaned up before its deadline": (None, 100),
        "one of many due": ((1, 4, True), 101),
    }[case]
    if expect[0] is None:
        assert not b.isValid and 200 not in m._LcMonitorImpl__tt
    else:
        assert alarm(b) == expect[0]
    assert s.numTasks == expect[1]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("replaced", ["class", "state"])
def test_pass_asks_by_name_what_python_code_replaced(world, monkeypatch, way, replaced):
    """A member replaced on a load block class after the blocks were left alone, or a state that is
    not one of the engine's own, is asked by name in each pass."""
    m = world.m
    way_in(m, way)
    blocks = [engine_task(m, tid) for tid in range(2, 12)]
    s = Sum()
    m._Update(s)
    m._Update(s)
    assert counts(s) == (10, 0, 10, 0)
    if replaced == "class":
        monkeypatch.setattr(W._LcDynamicTLB, "isRunning", property(lambda self: False))
    else:
        state = NS(isRunning=True, isTerminated=False)
        blocks[0].lcDynamicTLB._UpdateDynTLB(tskState_=state)
        m._Update(s)
        state.isRunning = False
    m._Update(s)
    assert counts(s) == ((10, 0, 0, 0) if replaced == "class" else (10, 0, 9, 0))


@pytest.mark.parametrize("way", WAYS)
def test_quiet_blocks_read_as_measured_in_each_pass(world, way):
    """A block left alone since its first measurement catches up when its watch is asked for: its
    watch stops at the tick of the last pass (one tick for all of them), where a walk measures each
    block in turn."""
    m = world.m
    way_in(m, way)
    blocks = [engine_task(m, tid) for tid in range(2, 302)]
    for _ in range(3):
        m._Update()
    before = _TimeKit.GetCurTicksUS()
    m._Update()
    ticks = [b.stopWatch.stopTimeTicksUS for b in blocks]
    assert min(ticks) >= before
    assert (len(set(ticks)) == 1) is (way == "tracked")
    assert all(alarm(b) == (0, 4, False) for b in blocks)


# How blocks left alone come to catch up once the stop watch's StopRelative is replaced: in the next
# pass (the replaced class makes every block due, each then measured by name), when Python code is
# handed the table, at the monitor's clean-up, when a block's watch is read.
# (road, how many catch up, laps measured after, the alarm of a block that caught up; None: cleaned up)
CATCH_UPS = {
    "next pass": (lambda m, blocks: m._Update(), 3, 3, (0, 4, False)),
    "table handed out": (lambda m, blocks: m._LcMonitorImpl__tt, 3, 0, (0, 3, False)),
    "clean-up": (lambda m, blocks: m.CleanUpByOwnerRequest(PASS), 3, 0, None),
    "watch read": (lambda m, blocks: blocks[0].stopWatch, 1, 0, (0, 3, False)),
}


@pytest.mark.parametrize("road, caught_up, laps, after", CATCH_UPS.values(), ids=CATCH_UPS.keys())
def test_a_replaced_stop_relative_catches_up_holding_no_engine_lock(world, monkeypatch, road, caught_up, laps, after):
    """The replacement stops each watch at the last pass's tick with no engine lock held (it may make
    public calls); a block that one of its calls cleans up is stopped no more, and the blocks read as
    measured in every pass, as with the engine's own watch."""
    m = world.m
    blocks = [engine_task(m, tid) for tid in range(2, 6)]
    m._Update()
    m._Update()
    before = _TimeKit.GetCurTicksUS()
    m._Update()
    stops, own = [], _StopWatch.StopRelative

    def stop_relative(self, usTimeTicksStop_=None):
        stops.append((usTimeTicksStop_, self.isValid, sync_probe.holds_engine_lock()))
        if len(stops) == 1:
            blocks[-1].CleanUp()
        return own(self, usTimeTicksStop_)

    monkeypatch.setattr(_StopWatch, "StopRelative", stop_relative)
    road(m, blocks)
    ticks = [t for t, _, _ in stops if t is not None]
    assert len(ticks) == caught_up and len(set(ticks)) == 1 and before <= ticks[0] <= _TimeKit.GetCurTicksUS()
    assert len(stops) == caught_up + laps and all(valid and not held for _, valid, held in stops)
    if after is None:
        assert not any(b.isValid for b in blocks)
    else:
        assert [alarm(b) for b in blocks[:caught_up]] == [after] * caught_up


def test_a_replaced_stop_relative_that_raises_leaves_the_other_catch_ups_made(world, monkeypatch):
    """The error of one catch-up reaches the cycle's caller once every other watch is stopped; the
    blocks are measured by name in the next pass."""
    m = world.m
    blocks = [engine_task(m, tid) for tid in range(2, 5)]
    m._Update()
    m._Update()
    stops, own = [], _StopWatch.StopRelative

    def stop_relative(self, usTimeTicksStop_=None):
        stops.append(usTimeTicksStop_)
        if len(stops) == 1:
            raise KeyError("stop")
        return own(self, usTimeTicksStop_)

    monkeypatch.setattr(_StopWatch, "StopRelative", stop_relative)
    s = Sum()
    with pytest.raises(KeyError, match="stop"):
        m._Update(s)
    assert len(stops) == 3 and None not in stops
    m._Update(s)
    assert stops[3:] == [None] * 3 and counts(s) == (3, 0, 3, 0)
    assert [alarm(b) for b in blocks] == [(0, 3, False)] * 3


# --- blocks asked by name: with the data mutex given back -------------------------------------------------

class AskedState:
    """A task state of the application's: its isRunning (read once per counting pass) runs `hook`
    on each read until the hook answers False."""

    isTerminated = False

    def __init__(self, hook=None):
        self.hook, self.reads = hook, 0

    @property
    def isRunning(self):
        self.reads += 1
        if self.hook is not None and self.hook(self) is False:
            self.hook = None
        return True


def on_thread(f):
    """Runs f on a thread of its own and answers what it returned (a hang fails the join)."""
    got = []
    th = threading.Thread(target=lambda: got.append(f()))
    th.start()
    th.join(10)
    assert not th.is_alive() and len(got) == 1
    return got[0]


@pytest.mark.parametrize("way", WAYS)
def test_cycle_asks_a_block_by_name_with_the_data_mutex_given_back(world, way):
    """While a member of the application's runs within the cycle, another thread registers a task
    (it takes the data mutex); the block it registered is counted from the next pass on."""
    m = world.m
    way_in(m, way)
    register(m, 2, state=AskedState(lambda s: on_thread(lambda: register(m, 9, state=None)) and False))
    s = Sum()
    m._Update(s)
    assert counts(s) == (1, 0, 1, 0)
    for _ in range(2):
        m._Update(s)
        assert counts(s) == (2, 0, 1, 0)


def test_cycle_leaves_an_entry_that_changed_while_its_block_was_asked(world):
    """A block answers that it is cleaned up after Python code filed another block under its key:
    the cycle keeps the block that stands there now and cleans up neither."""
    m = world.m
    old = register(m, 2)
    new = []

    class Mark:
        def __bool__(self):
            tt = m._LcMonitorImpl__tt
            if not new:
                del tt[2]
                new.append(register(m, 2))
            return True

    old.lcDynamicTLB._UpdateDynTLB(bCleanedUp_=Mark())
    m._Update(Sum())
    assert m._LcMonitorImpl__tt == {2: new[0]} and new[0].isValid and old.isValid


def test_cycle_asked_within_a_cycle_leaves_it_to_the_cycle_under_way(world):
    """A member asked by name that runs a cycle on its thread: that cycle does nothing (the one under
    way covers the blocks), and the member is asked once per pass."""
    m = world.m
    inner = Sum()
    state = AskedState(lambda s: m._Update(inner))
    register(m, 2, state=state)
    register(m, 3)
    s = Sum()
    for n in range(1, 4):
        m._Update(s)
        assert counts(s) == (2, 0, 2, 0) and state.reads == n
    assert counts(inner) == (0, 0, 0, 0) and inner.unchangedCounter == 0


def test_cycles_of_two_threads_take_turns_over_blocks_asked_by_name(world):
    """Two threads' cycles never ask the blocks at once: the second waits, holding no lock, for the
    one whose blocks are asked by name."""
    m = world.m
    inside, overlaps = [], []

    def hook(_):
        inside.append(threading.get_ident())
        if len(set(inside)) > 1:
            overlaps.append(tuple(inside))
        time.sleep(0)  # lets the other thread run
        inside.pop()

    for tid in range(2, 7):
        register(m, tid, state=AskedState(hook))
    sums, errors = [Sum(), Sum()], []

    def cycles(s):
        try:
            for _ in range(40):
                m._Update(s)
        except BaseException as e:  # noqa: BLE001  (reported by the test)
            errors.append(e)

    threads = [threading.Thread(target=cycles, args=(s,)) for s in sums]
    for th in threads:
        th.start()
    for th in threads:
        th.join(20)
    assert not any(th.is_alive() for th in threads) and errors == [] and overlaps == []
    assert [counts(s) for s in sums] == [(5, 0, 5, 0)] * 2


def test_cycle_raises_what_a_block_asked_by_name_raised_once_it_has_filed_the_rest(world):
    """A member that raises ends the asking: the error reaches the cycle's caller after the blocks
    found cleaned up have left the table, and the next pass asks the blocks not asked yet."""
    m = world.m
    fail = [True]

    def hook(_):
        if fail.pop() if fail else False:
            raise KeyError("asked")

    first, second = AskedState(hook), AskedState()
    register(m, 2, state=first)
    register(m, 3, state=second)
    gone = register(m, 4)
    gone.lcDynamicTLB._UpdateDynTLB(bCleanedUp_=True)
    s = Sum()
    with pytest.raises(KeyError, match="asked"):
        m._Update(s)
    assert not gone.isValid and (first.reads, second.reads) == (1, 0)
    m._Update(s)
    assert counts(s) == (2, 0, 2, 0) and (first.reads, second.reads) == (2, 1)
    assert list(m._LcMonitorImpl__tt) == [2, 3]


# --- cease lists ------------------------------------------------------------------------------------------

class QuickMon(Mon):
    """The ceasing gate's wait in 1 ms steps, at most 30 of them."""

    @staticmethod
    def _GetPerSingleStepWaitTimespanMS():
        return 1

    @staticmethod
    def _GetPerShutdownPhaseTotalWaitTimespanMS():
        return 30


@pytest.fixture
def quick(log_config):
    log_config(rel=True)
    m, reg, hist = make(QuickMon)
    yield m
    m.CleanUpByOwnerRequest(PASS)


def cease(m, tid, hops=0, ending=False):
    m._EnableCoordinatedShutdown()  # tasks cease once it is entered (their reports stop there)
    c = m._CreateCeaseTLB(tid, _Mutex(), ending)
    for _ in range(hops):
        c.HopToNextCeaseState()
    return c


def test_cease_lists_empty_and_none_in_state(quick):
    assert quick._GetCeaseTLBLists(CS.eRFTPrepareCeasing) == (None, None)  # not running
    quick._EnableCoordinatedShutdown()
    assert quick._GetCeaseTLBLists(CS.eRFTPrepareCeasing) == (None, None)
    register(quick, 2)
    cease(quick, 2, hops=1)
    assert quick._GetCeaseTLBLists(CS.eRFTPrepareCeasing) == (None, None)


def test_cease_lists_collect_sorted_by_kind(quick):
    m = quick
    for tid, xt in [(2, False), (3, True), (4, False), (5, True), (6, False)]:
        register(m, tid, xtask=xt)
    register(m, 1, main=True)
    cs = {tid: cease(m, tid) for tid in (1, 2, 3, 4, 5)}
    cease(m, 6, ending=True)  # ending cease: ignored
    fw, xt = m._GetCeaseTLBLists(CS.eRFTPrepareCeasing)
    assert fw == [cs[1], cs[4], cs[2]] and xt == [cs[5], cs[3]]  # newest block first
    fw, xt = m._GetCeaseTLBLists(CS.eRFTPrepareCeasing, False)
    assert fw == [cs[2], cs[4], cs[1]] and xt == [cs[3], cs[5]]


@pytest.mark.parametrize("member", ["isTerminated", "stopWatch"])
def test_cease_lists_ask_a_replaced_block_member_holding_no_lock_of_the_monitor(quick, monkeypatch, member):
    """The wait's look at the tasks waited for and the sort of the lists read the blocks under the
    data mutex and ask their members once it is given back."""
    m, free = quick, []
    md = m._LcMonitorImpl__md
    own = W._LcTLB.__dict__[member]

    def read(self):
        free.append(on_thread(lambda: (md.Take(), md.Give())[0]))
        return own.__get__(self, type(self))

    register(m, 2)
    if member == "stopWatch":
        register(m, 3)
        cs = [cease(m, 2), cease(m, 3)]
    else:
        m._EnableCoordinatedShutdown()
    monkeypatch.setattr(W._LcTLB, member, property(read))
    fw, _ = m._GetCeaseTLBLists(CS.eRFTPrepareCeasing)
    assert free and all(free)
    assert fw == ([cs[1], cs[0]] if member == "stopWatch" else None)


def test_cease_lists_time_out_on_a_task_that_never_ceases(quick, capsys):
    m = quick
    register(m, 2)
    register(m, 3)  # never gets a cease block
    c2 = cease(m, 2)
    assert not m._isCsdsManagedByMR
    fw, xt = m._GetCeaseTLBLists(CS.eRFTPrepareCeasing)
    assert fw == [c2] and xt is None
    out = capsys.readouterr().out
    assert "Gave up waiting for 1 task(s) to cease." in out


def test_cease_lists_poll_counts_main_alive_counter_when_main_runnable_manages(log_config, monkeypatch):
    log_config(rel=False)
    m, reg, hist = make(QuickMon)
    try:
        m._ActivateCsdsByMR(50)
        register(m, 1, main=True)
        register(m, 2)
        late = register(m, 3)
        main_cease = cease(m, 1)
        steps = []
        real_update = W._LcCeaseTLB.IncrementCeaseAliveCounter

        def counting(self):
            steps.append(1)
            if len(steps) == 5:  # task 3 asks for its cease block while the gate waits
                m._CreateCeaseTLB(3, _Mutex(), False)
            if len(steps) == 8:
                m._LcMonitorImpl__tt[3].lcCeaseTLB.HopToNextCeaseState()
            return real_update(self)

        monkeypatch.setattr(W._LcCeaseTLB, "IncrementCeaseAliveCounter", counting)
        fw, xt = m._GetCeaseTLBLists(CS.eRFTPrepareCeasing)
        # task 2 never got a cease block: the full wait, counted once per step; task 3 was
        # collected in the pass after it asked, and its later step is not noticed
        assert len(steps) == 30 and main_cease.ceaseAliveCounter == 30
        assert fw == [late.lcCeaseTLB, main_cease] and xt is None
        assert late.lcCeaseTLB.ceaseState is CS.eEnterCeasing
    finally:
        m.CleanUpByOwnerRequest(PASS)


def test_cease_lists_put_a_block_that_comes_at_the_timeout_on_the_ending_path(quick):
    m = quick
    register(m, 2)
    b3 = register(m, 3)
    scans = []

    class Attacher(W._LcTLB):
        """Comes after task 3 in the table: in the last scan it has task 3 ask for its cease block."""

        @property
        def isTerminated(self):
            scans.append(1)
            if len(scans) == 31:
                m._CreateCeaseTLB(3, _Mutex(), False)
            return W._LcTLB.isTerminated.__get__(self)

    a = Attacher(Task(), emblem(4), card(), False)
    a.lcDynamicTLB._UpdateDynTLB(tskState_=RUNNING)
    m._LcMonitorImpl__tt[4] = a
    cease(m, 2)
    c4 = cease(m, 4)
    fw, xt = m._GetCeaseTLBLists(CS.eRFTPrepareCeasing, False)
    assert len(scans) == 31 and fw == [m._LcMonitorImpl__tt[2].lcCeaseTLB, c4] and xt is None
    assert b3.lcCeaseTLB.ceaseState is CS.eEndingCease


def test_cease_lists_give_nothing_once_the_shutdown_stops_running(log_config, monkeypatch):
    m, reg, hist = make(QuickMon)
    try:
        m._ActivateCsdsByMR(50)
        register(m, 1, main=True)
        register(m, 2)  # keeps the gate waiting
        cease(m, 1)
        steps = []

        def counting(self):
            steps.append(1)
            if len(steps) == 3:
                m._StopCoordinatedShutdown()

        monkeypatch.setattr(W._LcCeaseTLB, "IncrementCeaseAliveCounter", counting)
        assert m._GetCeaseTLBLists(CS.eRFTPrepareCeasing) == (None, None) and len(steps) == 3
    finally:
        m.CleanUpByOwnerRequest(PASS)


# --- races ------------------------------------------------------------------------------------------------

class DataTask(Task):
    """A task with a data mutex of its own: its clean-up and its data operations take it; it
    never waits for the monitor while it holds it."""

    def __init__(self):
        super().__init__()
        self.md = _Mutex()

    def CleanUp(self):
        if self.md.Take():
            self.md.Give()
        super().CleanUp()


@pytest.mark.parametrize("rnd", range(15))
def test_registrations_ceasing_and_cycle_race(log_config, rnd):
    """Tasks register, report, end and ask for cease blocks while the cycle hands their objects to
    the garbage list (which cleans them up, taking their data mutex) and the ceasing gate scans."""
    log_config(rel=False)
    m, reg, hist = make(QuickMon)
    stop, enabled = threading.Event(), threading.Event()
    errors = []

    def guarded(f):
        def run():
            try:
                f()
            except BaseException as e:  # noqa: BLE001  (reported by the test)
                errors.append(e)
        return run

    def task_thread(base):
        for k in range(40):
            tid = base + k
            t = DataTask()
            b = m._CreateTLB(t, emblem(tid), card(), True)
            if b is None:
                continue
            b.lcDynamicTLB._UpdateDynTLB(euRNumber_=1, tskState_=RUNNING)
            t.md.Take()
            b.lcDynamicTLB._UpdateDynTLB(euRNumber_=2)  # no monitor lock on this path
            t.md.Give()
            c = m._CreateCeaseTLB(tid, t.md, k % 3 == 0)
            if c is not None:
                c.HopToNextCeaseState()
                c.IncrementCeaseAliveCounter()
            b.lcDynamicTLB._UpdateDynTLB(tskState_=DONE)
            t.md.Take()  # the ended task's last data operation, while the cycle may clean it up
            t.md.Give()
            if k == 20 and base == 1000:
                m._EnableCoordinatedShutdown()
                enabled.set()

    def cycle():
        while not stop.is_set():
            m._Update(Sum())

    def gate():
        enabled.wait(10)
        while not stop.is_set():
            m._GetCeaseTLBLists(CS.eEnterCeasing)

    threads = [threading.Thread(target=guarded(lambda b=b: task_thread(b))) for b in (1000, 2000, 3000)]
    helpers = [threading.Thread(target=guarded(cycle)), threading.Thread(target=guarded(gate))]
    for th in helpers + threads:
        th.start()
    for th in threads:
        th.join(20)
    stop.set()
    enabled.set()
    for th in helpers:
        th.join(20)
    try:
        assert not any(th.is_alive() for th in threads + helpers) and errors == []
    finally:
        m.CleanUpByOwnerRequest(PASS)
