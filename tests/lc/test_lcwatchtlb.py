"""Task load blocks: cease states and gate flags, the static, dynamic and cease parts, the task load
block with its life-sign alarm."""
import pytest

from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb import _ELcCeaseTLBState as CS

PRED = {"_isNone": CS.eNone, "_isPrepareCeasing": CS.eRFTPrepareCeasing, "_isEnterCeasing": CS.eEnterCeasing,
        "_isEndingCease": CS.eEndingCease, "_isDeceased": CS.eDeceased}


def test_values():
    assert [int(s) for s in CS] == [0] + list(range(85490, 85496))


@pytest.mark.parametrize("state", list(CS))
def test_predicates(state):
    for p, s in PRED.items():
        assert getattr(state, p) is (state is s)
    assert state._isCeasing is (state in (CS.ePreShutdownPhase, CS.eShutdownPhase))


# --- load blocks ---------------------------------------------------------------------------------------------

import threading  # noqa: E402
import time  # noqa: E402
from types import SimpleNamespace as NS  # noqa: E402

from rvtest import ipc_probe  # noqa: E402

from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex  # noqa: E402
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcwatchtlb as W  # noqa: E402

DYN, CEASE = W._LcDynamicTLB, W._LcCeaseTLB


class Monitor:
    """A lifecycle monitor as the blocks ask it."""

    def __init__(self, **kw):
        self.isValid, self._isDummyMonitor = True, False
        self._isCsdsEnabled = self._isCsdsRunning = self._isCsdsShutdownGateOpened = False
        self._hpDivAC = NS(isShutdown=False)
        self.made = []
        self.__dict__.update(kw)

    def _CreateTLB(self, t, b, x, u):
        self.made.append((t, b, x, u))
        return NS(lcDynamicTLB=DYN(NS(taskEmblem=b)))

    def _CreateCeaseTLB(self, tid, md, ending):
        return ("cease", tid, md, ending)


@pytest.fixture
def monitor():
    m = Monitor()
    DYN._SetLcMonitorImpl(m)
    CEASE._SetLcMonitorImpl(m)
    W._LcDummyDynamicTLB._CreateDummyTLB()
    yield m
    W._LcDummyDynamicTLB._CleanUpDummyTLB()
    DYN._SetLcMonitorImpl(None)
    CEASE._SetLcMonitorImpl(None)


STATIC = NS(taskEmblem=NS(dtaskName="T1", dtaskUID=5))


def test_without_monitor_every_block_is_invalid():
    d, c = DYN(STATIC), CEASE(STATIC, _Mutex(), False)
    assert DYN._CreateTLB(1, 2, 3, False) is None and DYN._GetDummyTLB() is None
    assert (d.isValid, d.isCleanedUp, d.isTerminated, d.isRunning, d._isCsdsEnabled, d._lcMonitor) == \
        (False, True, True, False, False, None)
    d._UpdateDynTLB(euRNumber_=4)
    assert d.xrNumber is None
    assert (c.isValid, c.ceaseState, c.ceaseAliveCounter, c.IncrementCeaseAliveCounter(), c._hpDivAA) == \
        (False, CS.eNone, None, None, True)
    assert c._isCeasingGateOpened and c._isShutdownGateOpened and not c._isCsdsRunning
    c.HopToNextCeaseState()
    m = Monitor()
    CEASE._SetLcMonitorImpl(m)
    try:  # registering a monitor makes the block valid with its old state
        assert c.ceaseState is CS.eRFTPrepareCeasing and c.ceaseAliveCounter == 0
    finally:
        CEASE._SetLcMonitorImpl(None)


@pytest.mark.parametrize("register", [
    DYN._SetLcMonitorImpl,
    lambda m: setattr(DYN, "_LcDynamicTLB__sgltn", m),  # the class attribute assigned as it is
])
def test_each_update_sees_the_monitor_registered_at_its_time(monitor, register):
    d = DYN(STATIC)
    d._UpdateDynTLB(euRNumber_=1)
    register(Monitor(_isCsdsEnabled=True))  # a replacement in coordinated shutdown
    d._UpdateDynTLB(euRNumber_=2)
    register(None)
    d._UpdateDynTLB(euRNumber_=3)
    assert d.xrNumber == 1 and not d.isValid
    register(monitor)
    d._UpdateDynTLB(euRNumber_=4)
    assert d.xrNumber == 4 and d._lcMonitor is monitor


def test_dynamic_block_reports(monitor):
    d = DYN(STATIC)
    assert d.isValid and not d.isCleanedUp and d.isTerminated
    t0 = d.updateTime
    d._UpdateDynTLB(euRNumber_=1)
    assert (d.xrNumber, d.taskCondition, d.taskXPhase) == (1, None, None) and d.updateTime >= t0
    d._UpdateDynTLB(tskState_=NS(isRunning=True, isTerminated=False), xphaseID_="ph")
    assert d.isRunning and not d.isTerminated and d.taskXPhase == "ph" and d.xrNumber == 1
    monitor._isCsdsEnabled = True  # frozen while coordinated shutdown is entered
    d._UpdateDynTLB(euRNumber_=9)
    assert d.xrNumber == 1 and d._isCsdsEnabled
    monitor._isCsdsEnabled = False
    d._UpdateDynTLB(bCleanedUp_=True)
    d._UpdateDynTLB(euRNumber_=2, bCleanedUp_=False)
    assert d.isCleanedUp and d.isValid and d.xrNumber == 1
    assert d._CreateCeaseTLB(_Mutex(), False) is None
    d.CleanUp()
    assert not d.isValid and d.lcStaticTLB is None


class Truth:
    """A clean-up mark that is no bool: the block asks its truth."""

    def __init__(self, value):
        self.value, self.asked = value, 0

    def __bool__(self):
        self.asked += 1
        return self.value


@pytest.mark.parametrize("mark, frozen", [
    (True, True), (False, False), (1, True), (0, False), ("x", True), ("", False),
    (Truth(True), True), (Truth(False), False),
])
def test_a_clean_up_mark_freezes_the_block_by_its_truth(monitor, mark, frozen):
    d = DYN(STATIC)
    d._UpdateDynTLB(euRNumber_=1, bCleanedUp_=mark)
    d._UpdateDynTLB(euRNumber_=2)
    assert d.xrNumber == (1 if frozen else 2)
    if isinstance(mark, Truth):
        assert mark.asked >= 1


def test_a_clean_up_mark_asked_for_its_truth_meets_the_monitor_registered_after_it(monitor):
    """The mark's truth test may run code that registers another monitor: the update asks that one
    (here in a coordinated shutdown, which freezes the block)."""
    shutting = Monitor(_isCsdsEnabled=True)

    class Swapping:
        def __bool__(self):
            DYN._SetLcMonitorImpl(shutting)
            return False

    d = DYN(STATIC)
    d._UpdateDynTLB(euRNumber_=1, bCleanedUp_=Swapping())
    d._UpdateDynTLB(euRNumber_=2)
    assert d.xrNumber == 1 and d._lcMonitor is shutting


@pytest.mark.parametrize("field, kw", [
    ("xrNumber", "euRNumber_"), ("taskXPhase", "xphaseID_"), ("taskCondition", "tskState_"),
])
def test_an_update_with_the_value_held_keeps_it_and_stamps_again(monitor, field, kw):
    import datetime
    d = DYN(STATIC)
    value = NS(isRunning=True, isTerminated=False) if kw == "tskState_" else object()
    d._UpdateDynTLB(**{kw: value})
    first = d.updateTime
    while datetime.datetime.now() <= first:  # the stamp has microseconds: wait for a later one
        pass
    d._UpdateDynTLB(**{kw: value})
    assert getattr(d, field) is value and d.updateTime > first
    other = NS(isRunning=False, isTerminated=True) if kw == "tskState_" else object()
    d._UpdateDynTLB(**{kw: other})
    assert getattr(d, field) is other


def test_registration_dummy_and_cease_request(monitor):
    dummy = DYN._GetDummyTLB()
    assert dummy._isDummyTLB and not dummy.isValid and not dummy._isCsdsEnabled
    assert dummy._CreateCeaseTLB(_Mutex(), False) is None
    W._LcDummyDynamicTLB._CreateDummyTLB()
    assert DYN._GetDummyTLB() is dummy
    d = DYN._CreateTLB("task", STATIC.taskEmblem, "card", True)
    assert monitor.made == [("task", STATIC.taskEmblem, "card", True)] and d.isValid and not d._isDummyTLB
    md = _Mutex()
    assert d._CreateCeaseTLB(md, True) == ("cease", 5, md, True)
    monitor._isDummyMonitor = True
    assert DYN._CreateTLB(1, 2, 3, False) is dummy and d._CreateCeaseTLB(md, True) is None and d._lcMonitor is None


@pytest.mark.parametrize("ending, ops, expect", [
    (False, ["hop"] * 4, CS.eDeceased),
    (False, ["hop"] * 5, CS.eDeceased),
    (True, [], CS.eEndingCease),
    (True, ["hop"], CS.eDeceased),
    (False, ["hop", "hop!"], CS.eDeceased),
    (False, ["hop", "hop", "hop", "upd!"], CS.eEndingCease),
    (False, ["hop"] * 4 + ["upd!"], CS.eEndingCease),
    (False, ["upd"], CS.eRFTPrepareCeasing),
])
def test_cease_state_walk(monitor, ending, ops, expect):
    c = CEASE(STATIC, _Mutex(), ending)
    for op in ops:
        (c.HopToNextCeaseState if op.startswith("hop") else c.UpdateCeaseState)(op.endswith("!"))
    assert c.ceaseState is expect
    assert c._isEndingCease is (expect is CS.eEndingCease) and c._isDeceased is (expect is CS.eDeceased)


def test_deceased_hop_does_not_stamp_and_counter_counts(monitor):
    c = CEASE(STATIC, _Mutex(), True)
    c.HopToNextCeaseState()
    t = c.updateTime
    c.HopToNextCeaseState()
    assert c.updateTime == t
    assert [c.IncrementCeaseAliveCounter() for _ in range(3)] == [1, 2, 3] and c.ceaseAliveCounter == 3


@pytest.mark.parametrize("state_hops, running, expect", [(1, True, False), (2, True, True), (3, True, True),
                                                         (2, False, False), (4, True, False)])
def test_is_ceasing_follows_state_and_monitor(monitor, state_hops, running, expect):
    c = CEASE(STATIC, _Mutex(), False)
    for _ in range(state_hops):
        c.HopToNextCeaseState()
    monitor._isCsdsRunning = running
    assert c._isCeasing is expect


def test_gates_and_shutdown_phase(monitor):
    c = CEASE(STATIC, _Mutex(), False)
    assert not (c._isCeasingGateOpened or c._isPreShutdownGateOpened or c._isShutdownGateOpened)
    c._OpenPreShutdownGate()
    c._OpenPreShutdownGate()
    assert c._isPreShutdownGateOpened and not c._isCeasingGateOpened and not c._isShutdownGateOpened
    assert c._hpDivAA  # coordinated shutdown not running
    monitor._isCsdsRunning = True
    assert not c._hpDivAA
    monitor._hpDivAC = NS(isShutdown=True)
    assert c._hpDivAA and c._lcMonitor is monitor


def test_gate_take_with_timeout_fails_while_owner_holds(monitor):
    from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
    md = _Mutex()
    c = CEASE(STATIC, md, False)
    held, release, done = threading.Event(), threading.Event(), threading.Event()

    def owner():
        md.Take()
        held.set()
        release.wait(10)
        md.Give()
        done.set()

    t = threading.Thread(target=owner)
    t.start()
    assert held.wait(10)
    c._OpenCeasingGate(timeout_=_Timeout.CreateTimeoutMS(20))
    release.set()
    t.join(10)
    assert done.is_set() and not c._isCeasingGateOpened


def test_cease_block_text_and_clean_up(monitor):
    md = _Mutex()
    c = CEASE(STATIC, md, False)
    assert "T1" in str(c) and "RFTPrepareCeasing" in str(c)
    c.CleanUp()
    c.CleanUp()
    assert not c.isValid and c.lcStaticTLB is None and c.updateTime is None and str(c) == ""
    assert c._isCeasingGateOpened and not c._isCsdsRunning


# --- gate flags ----------------------------------------------------------------------------------------------

GF = W._ELcCeaseGateFlag


def test_gate_flags(reports):
    members = list(GF.__members__.values())
    assert [int(f) for f in members] == [0, 1, 2, 4] and list(W.__dict__).index("_ELcCeaseGateFlag") == \
        list(W.__dict__).index("_ELcCeaseTLBState") + 1
    assert [f.compactName for f in members] == ["None", "CeasingGate", "PreShutdownGate", "ShutdownGate"]
    assert CS.eNone.compactName == "None"
    assert (GF.ebfNone._isNone, GF.ebfCeasingGate._isCeasingGate, GF.ebfPreShutdownGate._isPreShutdownGate) == \
        (True,) * 3 and not GF.ebfShutdownGate._isNone
    tests = (GF._IsCeasingGateSet, GF._IsPreShutdownGateSet, GF._IsShutdownGateSet)
    for mask, expect in [(GF.ebfNone, (False,) * 3), (GF.ebfCeasingGate | GF.ebfPreShutdownGate | GF.ebfShutdownGate,
                                                      (True,) * 3), (GF.ebfPreShutdownGate, (False, True, False))]:
        assert tuple(t(mask) for t in tests) == expect
    mask = GF.ebfPreShutdownGate
    assert GF.AddLcCeaseGateFlag(mask, GF.ebfPreShutdownGate) == mask == GF.AddLcCeaseGateFlag(mask, GF.ebfNone)
    assert GF.AddLcCeaseGateFlag(mask, GF.ebfShutdownGate) == 6 and mask == 2
    assert reports.codes() == []
    assert not GF._IsCeasingGateSet(CS.eNone) and GF.AddLcCeaseGateFlag(GF.ebfNone, CS.eNone) is None
    assert len(reports.codes()) == 2


def test_cease_block_gate_mask(monitor):
    c = CEASE(STATIC, _Mutex(), False)
    assert c._LcCeaseTLB__cgf is GF.ebfNone
    c._OpenPreShutdownGate()
    assert c._LcCeaseTLB__cgf == 2
    c._OpenShutdownGate()
    c._OpenCeasingGate()
    c._OpenCeasingGate()
    assert c._LcCeaseTLB__cgf == 7 and isinstance(c._LcCeaseTLB__cgf, GF)


# --- static part, task load block, life-sign alarm -----------------------------------------------------------

from redovurava._qrte._duv.fwssys.fwcore.base import timekit  # noqa: E402
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem  # noqa: E402
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskType as TT  # noqa: E402
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet  # noqa: E402
from helpers import code  # noqa: E402

STAT, TLB, ALARM = W._LcStaticTLB, W._LcTLB, W._TlbAlarmStatus


def emblem(tid=5, name="T1"):
    return _TaskEmblem(taskName_=name, taskID_=tid, threadUID_=2, taskType_=TT.eCoreTask)


class Card:
    """An execution sheet whose copy answers a fixed revised timespan per monitor cycle."""

    def __init__(self, span=20, valid=True):
        self.span, self.isValid, self.cleaned = span, valid, 0

    def _Clone(self):
        if not self.isValid:
            return None
        return Card(self.span)

    _revisedPerLcMonCycleTotalProcTimespanMS = property(lambda s: s.span)

    def CleanUp(self):
        self.cleaned += 1


def test_static_part(reports):
    b, x = emblem(), _TaskXSheet(runPhaseFreqMS_=20)
    s = STAT(b, x, "as given")
    assert s.isValid and s.isXTaskTLB == "as given" and not s._LcStaticTLB__isInvalid
    assert s.taskEmblem is not b and s.taskEmblem.dtaskUID == 5 and s.xCard is not x and s.xCard.isValid
    assert "T1" in str(s)
    b.CleanUp()
    assert s.taskEmblem.dtaskName == "T1"
    copy = s.xCard
    s.CleanUp()
    s.CleanUp()
    assert not s.isValid and (s.taskEmblem, s.xCard, s.isXTaskTLB, str(s)) == (None, None, None, "")
    assert not copy.isValid and reports.codes() == []


@pytest.mark.parametrize("badge, card", [
    (lambda: emblem(tid=None), lambda: Card()),
    (lambda: emblem(), lambda: Card(valid=False)),
    (lambda: emblem(tid=None), lambda: Card(valid=False)),
])
def test_static_part_refuses_what_it_cannot_copy(reports, monkeypatch, badge, card):
    made = []
    orig = Card._Clone
    monkeypatch.setattr(Card, "_Clone", lambda self: made.append(orig(self)) or made[-1])
    b, c = badge(), card()
    reports.take()
    s = STAT(b, c, False)
    assert not s.isValid and s.taskEmblem is None and str(s) == ""
    assert reports.codes() == [code("VFE_00420")]
    assert all(m is None or m.cleaned == 1 for m in made)


@pytest.fixture
def laps(monkeypatch):
    """The stop watch's laps, in milliseconds, as the test gives them (None: no lap)."""
    given = []

    def stop_relative(self, usTimeTicksStop_=None):
        ms = given.pop(0)
        return None if ms is None else NS(totalMS=ms)

    monkeypatch.setattr(timekit._StopWatch, "StopRelative", stop_relative)
    return given


RUNNING = NS(isRunning=True, isTerminated=False)
DONE = NS(isRunning=False, isTerminated=True)


def test_task_load_block(monitor, reports):
    task = object()
    t = TLB(task, emblem(), Card(), True)
    assert t.isValid and not t.isCleanedUp and not t.isRunning and t.isTerminated and not t.isTerminatedAfterStart
    d = t.lcDynamicTLB
    assert d.lcStaticTLB is t.lcStaticTLB and t.lcStaticTLB.isXTaskTLB is True and t._taskInstance is task
    assert t.aliveCounter is None and t.lcCeaseTLB is None and t.ceaseAliveCounter is None and "T1" in str(t)
    d._UpdateDynTLB(euRNumber_=7, tskState_=RUNNING)
    assert (t.aliveCounter, t.isRunning, t.isTerminated, t.updateTime) == (7, True, False, d.updateTime)
    assert 0 <= t.elapsedTimeSinceLastUpdate < 1000
    c = CEASE(t.lcStaticTLB, _Mutex(), False)
    t._SetCeaseTLB(c)
    c.IncrementCeaseAliveCounter()
    assert t.lcCeaseTLB is c and t.ceaseAliveCounter == 1 and t.updateTime == c.updateTime
    assert t.stopWatch.startTimeTicksUS > 0
    d._UpdateDynTLB(tskState_=DONE)
    assert t.isTerminatedAfterStart
    d._UpdateDynTLB(bCleanedUp_=True)
    assert t.isCleanedUp and t.isValid
    stat, watch = t.lcStaticTLB, t.stopWatch
    t.CleanUp()
    assert not (t.isValid or d.isValid or c.isValid or stat.isValid or watch.isValid)
    assert (t.isCleanedUp, t.isRunning, t.isTerminated, t.isTerminatedAfterStart) == (True, False, True, True)
    assert (t.aliveCounter, t.lcStaticTLB, t.lcDynamicTLB, t.updateTime, t.elapsedTimeSinceLastUpdate,
            t._taskInstance, t.stopWatch, t.lcCeaseTLB, str(t)) == (None,) * 8 + ("",)
    assert t._UpdateTLB(False, "r") is None and reports.codes() == []


def test_refused_task_load_block(monitor, reports):
    b = emblem(tid=None)
    reports.take()
    t = TLB(object(), b, Card(), False)
    assert reports.codes() == [code("VFE_00420")]
    assert (t.isValid, t.isCleanedUp, t.isRunning, t.isTerminated, t.isTerminatedAfterStart) == \
        (False, True, False, True, True)
    assert (t.aliveCounter, t.lcStaticTLB, t.lcDynamicTLB, t.updateTime, t.elapsedTimeSinceLastUpdate,
            t._taskInstance, t.stopWatch, t.lcCeaseTLB) == (None,) * 8
    assert t._UpdateTLB(False, "r") is None
    t.CleanUp()


@pytest.mark.parametrize("laps_ms, span, counters, diffs, changed, toggles", [
    # overruns of 10, 12, 12 ms, then a lap within the allowed span
    ([30, 32, 32, 20], 20, [1, 2, 3, 0], [10, 12, 12, 0], [False, True, False, True], [1, 0, 1, 0]),
    ([22, 23], 20, [0, 1], [0, 3], [False, False], [1, 2]),  # 2 ms over is no alarm, 3 ms is
    ([40, None, 41], 20, [1, 1, 2], [20, 20, 21], [False, False, True], [1, 1, 0]),  # no lap: alarm kept
    ([], 0, [0], [0], [False], [0]),  # no life-sign check: nothing measured
])
def test_life_sign_alarm(monitor, laps, laps_ms, span, counters, diffs, changed, toggles):
    t = TLB(object(), emblem(), Card(span), False)
    t.lcDynamicTLB._UpdateDynTLB(tskState_=RUNNING)
    laps.extend(laps_ms)
    alarm = t._LcTLB__as
    seen = []
    for _ in counters:
        assert t._UpdateTLB(False, "carried") == "carried"
        seen.append((alarm._lsAlarmCounter, alarm._TlbAlarmStatus__d, alarm._isLSAlarmChanged,
                     alarm._lsAlarmToggleCounter))
    assert seen == list(zip(counters, diffs, changed, toggles)) and laps == []
    assert alarm._isLSAlarmOFF is (diffs[-1] == 0) and alarm._isLSAlarmON is (diffs[-1] > 0)


def test_block_reads_the_engines_state_members_as_they_answer(monitor):
    # The engine's own state members are read in C++ (the doubles above by name).
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
    t = TLB(object(), emblem(), Card(), False)
    for state in _TaskCondition._EState:
        t.lcDynamicTLB._UpdateDynTLB(tskState_=state)
        assert (t.isRunning, t.isTerminated, t.isTerminatedAfterStart, t.lcDynamicTLB.isRunning) == \
            (state.isRunning, state.isTerminated, state.isTerminated, state.isRunning), state


@pytest.mark.parametrize("member, value, state, read, expect", [
    ("isRunning", True, DONE, lambda t: t.isRunning, True),
    ("isTerminated", True, RUNNING, lambda t: t.isTerminated, True),
    ("isCleanedUp", True, RUNNING, lambda t: t.isCleanedUp, True),
    ("xrNumber", 42, RUNNING, lambda t: t.aliveCounter, 42),
    ("lcStaticTLB", "replaced", RUNNING, lambda t: t.lcStaticTLB, "replaced"),
    ("taskCondition", None, DONE, lambda t: t.isTerminatedAfterStart, False),
])
def test_block_asks_a_replaced_member_of_its_dynamic_part_by_name(monitor, monkeypatch, member, value, state, read,
                                                                  expect):
    t = TLB(object(), emblem(), Card(), False)
    t.lcDynamicTLB._UpdateDynTLB(euRNumber_=7, tskState_=state)
    monkeypatch.setattr(W._LcDynamicTLB, member, property(lambda self: value))
    assert read(t) == expect
    monkeypatch.undo()
    assert read(t) != expect  # the class's own member again, read from the C++ part


@pytest.mark.parametrize("engine_card", [True, False])
def test_life_sign_alarm_on_the_watchs_own_laps(monitor, monkeypatch, engine_card):
    # The block's own stop watch and (where given) the engine's own card are read in C++: the
    # laps come from the clock as _TimeKit answers it, and the lap's delta is made on request.
    ticks = [1_000_000]
    monkeypatch.setattr(timekit._TimeKit, "GetCurTicksUS", staticmethod(lambda: ticks[-1]))
    card = _TaskXSheet(runPhaseFreqMS_=20) if engine_card else Card(20)
    span = card._revisedPerLcMonCycleTotalProcTimespanMS
    t = TLB(object(), emblem(), card, False)
    t.lcDynamicTLB._UpdateDynTLB(tskState_=RUNNING)
    alarm, watch = t._LcTLB__as, t.stopWatch
    seen = []
    for lap_us, counter in [((span + 10) * 1000 + 999, 1), ((span + 2) * 1000, 0), ((span + 3) * 1000, 1),
                            (0, 0), (span * 1000, 0)]:
        ticks.append(ticks[-1] + lap_us)
        assert t._UpdateTLB(False, "carried") == "carried"
        seen.append((alarm._lsAlarmCounter, alarm._TlbAlarmStatus__d))
        assert watch.stopTimeTicksUS == ticks[-1] and watch.timeDelta.totalMS == lap_us // 1000
    assert seen == [(1, 10), (0, 0), (1, 3), (0, 0), (0, 0)]
    assert watch.timeDelta is watch.timeDelta and str(watch) != ""


@pytest.mark.parametrize("state, cleaned, cease_mode", [(DONE, None, False), (RUNNING, True, False),
                                                        (RUNNING, None, True), (None, None, False)])
def test_update_measures_only_a_running_task(monitor, laps, state, cleaned, cease_mode):
    t = TLB(object(), emblem(), Card(), False)
    t.lcDynamicTLB._UpdateDynTLB(tskState_=state, bCleanedUp_=cleaned)
    laps.append(99)
    assert t._UpdateTLB(cease_mode) is None and t._UpdateTLB(cease_mode, "x") == "x"
    assert laps == [99] and t._LcTLB__as._lsAlarmCounter == 0


def test_first_lap_spans_the_time_since_creation(monitor):
    t = TLB(object(), emblem(), Card(1), False)
    t.lcDynamicTLB._UpdateDynTLB(tskState_=RUNNING)
    start = t.stopWatch.startTimeTicksUS
    t._UpdateTLB(False)
    assert t.stopWatch.stopTimeTicksUS >= start and t.stopWatch.timeDelta is not None


def test_alarm_status():
    a = ALARM()
    assert (a._lsAlarmCounter, a._lsAlarmToggleCounter, a._isLSAlarmON, a._isLSAlarmOFF, a._isLSAlarmChanged) == \
        (0, 0, False, True, False)
    a.CleanUp()
    assert (a._lsAlarmCounter, a._isLSAlarmON, a._isLSAlarmOFF, a._isLSAlarmChanged) == (None, False, False, False)


def test_dynamic_block_stamps_wall_and_monotonic_time(monitor):
    import datetime
    d = DYN(STATIC)
    before = datetime.datetime.now()
    d._UpdateDynTLB(euRNumber_=1)
    after = datetime.datetime.now()
    assert before <= d.updateTime <= after and d.updateTime.tzinfo is None


def test_load_blocks_are_collectable(monitor):
    import gc
    import weakref
    gc.disable()
    try:
        class Task:
            pass

        t = TLB(Task(), emblem(), Card(), False)
        c = CEASE(t.lcStaticTLB, _Mutex(), False)
        t._SetCeaseTLB(c)
        refs = [weakref.ref(o) for o in (t, c, t.lcDynamicTLB, t.lcStaticTLB, t._taskInstance)]
        t.CleanUp()
        del t, c
        assert [r() for r in refs] == [None] * 5
    finally:
        gc.enable()


@pytest.mark.parametrize("change, expect", [("hop", CS.eEnterCeasing), ("end", CS.eEndingCease)])
def test_cease_state_change_wakes_a_state_wait(monitor, change, expect):
    """A thread waiting (20 s at most) for the block's next cease state wakes at the change:
    a gate walk waits so for the task to pass its gate."""
    c = CEASE(STATIC, _Mutex(), False)
    asked, got = threading.Event(), []

    def holds():
        asked.set()  # the wait has read the signal count before this first look
        return c.ceaseState is expect

    waiter = threading.Thread(target=lambda: got.append(ipc_probe.wait_keyed(0, 20.0, holds)))
    waiter.start()
    assert asked.wait(30)
    t0 = time.monotonic()
    c.HopToNextCeaseState() if change == "hop" else c.UpdateCeaseState(True)
    waiter.join(30)
    assert got == [True] and time.monotonic() - t0 < 10
