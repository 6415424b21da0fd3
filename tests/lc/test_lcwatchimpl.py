"""Lifecycle monitor: the coordinated-shutdown state (activation by the main runnable, enable,
gates, stop with its records), the monitor cycle without task load blocks, and the cycle
summary _TlbSummary."""
import pytest

from redovurava._qrte._duv.fwssys.assys import ssyscommons as S
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcwatchimpl as M
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _ELcXPhase as X, _LcFailure as F, _LcXPhaseHistory

Mon, Sum = M._LcMonitorImpl, M._TlbSummary
Flag = Mon._ELcMonStateFlag


class Register:
    """A run-state register that records its updates."""

    def __init__(self):
        self.updates = []

    def _HMLZBC(self, **kw):
        self.updates.append(kw)


@pytest.fixture
def world():
    prev = S._HMDivCF()
    reg, hist = Register(), _LcXPhaseHistory(1)
    S._SSysCommons._HMDivCG(reg)
    F._SetLcXPhaseHistory(hist)
    yield reg, hist
    S._SSysCommons._HMDivCG(prev)
    F._ClearInstance()


def test_names():
    assert Mon.__module__ == Sum.__module__ == M.__name__
    assert Flag.__qualname__ == "_LcMonitorImpl._ELcMonStateFlag"
    assert [f.compactName for f in (Flag.ebfIdle, Flag.ebfShutdownGate)] == ["Idle", "ShutdownGate"]


def test_fresh_and_cleaned_up_monitor():
    m = Mon(1)
    assert m.isValid and m._isCsdsIdle and not m._isDummyMonitor
    assert not (m._isCsdsEnabled or m._isCsdsByMR or m._isCsdsRunning or m._isCsdsManagedByMR)
    m._ActivateCsdsByMR(20)
    assert m._isCsdsByMR and not m._isCsdsIdle and m._lcMonRunPhaseFreqMS == 20
    m._ActivateCsdsByMR(None)
    assert not m._isCsdsByMR and m._isCsdsIdle
    m._CleanUpByOwnerRequest()
    m._ActivateCsdsByMR(20)
    m._EnableCoordinatedShutdown()
    assert not (m.isValid or m._isCsdsIdle or m._isCsdsByMR or m._isCsdsEnabled) and m._hpDivAC is None


@pytest.mark.parametrize("activated, managed, by_mr_after, managed_after", [
    (True, None, True, True),
    (True, True, True, True),
    (True, False, False, False),
    (False, None, False, False),
    (False, True, False, False),
    (False, False, False, False),
])
def test_enable(world, activated, managed, by_mr_after, managed_after):
    reg, hist = world
    m = Mon(1)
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


def test_enable_keeps_a_recorded_phase(world):
    m = Mon(1)
    m._HMDivCD(R.eRShutdown)
    m._EnableCoordinatedShutdown()
    assert m._hpDivAC is R.eRShutdown and world[0].updates[0]["sdPhase_"] is R.eRShutdown


@pytest.mark.parametrize("unexpected", [False, True])
def test_stop(world, unexpected):
    reg, hist = world
    m = Mon(1)
    m._StopCoordinatedShutdown()  # before any enable: nothing
    assert reg.updates == []
    m._EnableCoordinatedShutdown()
    m._StopCoordinatedShutdown(unexpected)
    m._StopCoordinatedShutdown()
    assert m._isCsdsEnabled and not m._isCsdsRunning
    assert reg.updates[1:] == [dict(bCsdsStopped_=True)]
    assert hist.IsLcExecutionStateSet(X.eShutdownPassed) is not unexpected


def test_gates():
    m = Mon(1)
    assert not (m._isCsdsPreShutdownGateOpened or m._isCsdsShutdownGateOpened)
    for gate in (Flag.ebfCeasingGate, Flag.ebfPreShutdownGate, Flag.ebfPreShutdownGate):
        m._OpenCoordinatedGate(gate)
    assert m._isCsdsPreShutdownGateOpened and not m._isCsdsShutdownGateOpened and not m._isCsdsIdle
    m._OpenCoordinatedGate(Flag.ebfShutdownGate)
    assert m._isCsdsShutdownGateOpened
    assert (Mon._GetPerSingleStepWaitTimespanMS(), Mon._GetPerShutdownRequestWaitTimespanMS()) == (20, 1000)


def test_update_fills_the_summary_until_enabled(world):
    m, s = Mon(1), Sum()
    s.numTasks, s.lifeSignAlarmReport = 4, "alarm"
    m._Update(s)
    assert (s.numTasks, s.unchangedCounter, s.lifeSignAlarmReport) == (0, 0, None)
    m._Update(s)
    m._Update()
    assert s.unchangedCounter == 1
    m._EnableCoordinatedShutdown()
    s.lifeSignAlarmReport = "kept"
    m._Update(s)
    assert (s.unchangedCounter, s.lifeSignAlarmReport) == (1, "kept")


def test_summary():
    s = Sum()
    assert (s.numTasks, s.numXTasks, s.numRunningTasks, s.numRunningXTasks, s.unchangedCounter) == (0,) * 5
    assert s.lifeSignAlarmReport is None and s.numCoreTasks == 0 == s.numRunningCoreTasks
    other = Sum()
    other.lifeSignAlarmReport = "x"
    assert s == other and not s != other  # counter and report take no part
    assert s != "summary" and not s == None
    for _ in range(3):
        s._Update(other)
    assert s.unchangedCounter == 3
    other.numTasks, other.numXTasks, other.numRunningTasks, other.numRunningXTasks = 5, 2, 4, 1
    s.lifeSignAlarmReport = "mine"
    s._Update(other)
    assert (s.numTasks, s.numXTasks, s.numRunningTasks, s.numRunningXTasks, s.unchangedCounter) == (5, 2, 4, 1, 0)
    assert (s.numCoreTasks, s.numRunningCoreTasks, s.lifeSignAlarmReport) == (3, 3, "mine")
