"""Shutdown coordinator: its fields and the three gates (the wait for the shutdown phase, the
refusal of a shutdown phase that came too early, the gate flags in the monitor, the main task's
cease alive counter while the main runnable drives the gates)."""
from types import SimpleNamespace as NS

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcstopc as M
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl import _LcMonitorImpl
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcXPhaseHistory

C = M._LcStopCoordinator


class Mon(_LcMonitorImpl):
    """Gates wait at most two steps; the main task's cease load block counts the increments."""

    def __init__(self, by_mr=False, main_tlb=True):
        super().__init__(1, NS(_HMLZBC=lambda **kw: None), _LcXPhaseHistory(1))
        self.alive = 0
        cease = NS(IncrementCeaseAliveCounter=lambda: setattr(self, "alive", self.alive + 1))
        self._main = NS(lcCeaseTLB=cease) if main_tlb else None
        if by_mr:
            self._ActivateCsdsByMR(50)

    _mainTLB = property(lambda s: s._main)

    @staticmethod
    def _GetPerShutdownRequestWaitTimespanMS():
        return 40


def test_fields():
    mon = Mon(by_mr=True)
    mon._EnableCoordinatedShutdown()
    c = C(mon)
    assert C.__module__ == M.__name__
    assert (c._LcStopCoordinator__m, c._LcStopCoordinator__bM) == (mon, True)
    assert c._LcStopCoordinator__act is None and c._LcStopCoordinator__axt is None


def test_ceasing_gate():
    mon = Mon()
    C(mon)._ExecuteCoordinatedCeasingGate()
    assert not mon._isCsdsIdle and not mon._isCsdsPreShutdownGateOpened


@pytest.mark.parametrize("gate, phase, running, by_mr, warned, alive", [
    ("Pre", R.eRPreShutdown, True, True, False, 0),  # the phase is there: no wait
    ("Pre", R.eRLcFailure, True, True, True, 2),  # not the awaited phase: the full wait
    ("Pre", R.eRLcFailure, True, False, True, 0),
    ("Pre", None, False, True, True, 0),  # not running: the loop leaves at once
    ("", R.eRPreShutdown, True, True, True, 2),
    ("", R.eRShutdown, True, False, False, 0),
])
def test_phase_gates(capsys, log_config, gate, phase, running, by_mr, warned, alive):
    log_config(rel=True, level="eInfo", user="eInfo")
    mon = Mon(by_mr=by_mr)
    if running:
        mon._EnableCoordinatedShutdown()
    mon._HMDivCD(phase)
    getattr(C(mon), f"_ExecuteCoordinated{gate}ShutdownGate")()
    expected = "Coordinated pre-shutdown started." if gate else "Coordinated shutdown started."
    assert (expected in capsys.readouterr().out) is warned and mon.alive == alive
    assert (mon._isCsdsPreShutdownGateOpened if gate else mon._isCsdsShutdownGateOpened) is True


def test_pre_shutdown_gate_refuses_an_early_shutdown_phase(reports):
    mon = Mon(by_mr=True)
    mon._HMDivCD(R.eRShutdown)
    mon._EnableCoordinatedShutdown()
    C(mon)._ExecuteCoordinatedPreShutdownGate()
    assert reports.codes() == [code("VFE_00421")]
    assert not mon._isCsdsRunning and mon._isCsdsEnabled and not mon._isCsdsPreShutdownGateOpened


def test_no_main_load_block():
    mon = Mon(by_mr=True, main_tlb=False)
    mon._EnableCoordinatedShutdown(True)
    C(mon)._ExecuteCoordinatedShutdownGate()
    assert mon._isCsdsShutdownGateOpened
