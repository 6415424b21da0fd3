"""Task load blocks (today's scope): the cease states and their predicates."""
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
from types import SimpleNamespace as NS  # noqa: E402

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
