"""Shutdown coordinator: its fields and the three gates (the wait for the shutdown phase, the
refusal of a shutdown phase that came too early, the gate flags in the monitor, the main task's
cease alive counter while the main runnable drives the gates), the ceasing gate's task lists
and the per-task walks with their timeouts."""
import threading
import time
from types import SimpleNamespace as NS

import pytest

from rvtest import ipc_probe
from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcstopc as M
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl import _LcMonitorImpl
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb import _ELcCeaseGateFlag as G, _ELcCeaseTLBState as S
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


# ---------------------------------------------------------------------------------------
# Ceasing gate and the per-task walks


class Cease:
    """A cease load block: records each gate opened (name, timeout in ms)."""

    def __init__(self, log, name, core_main=False, on_open=None):
        self.log, self.name, self.on_open = log, name, on_open
        self.lcStaticTLB = NS(taskEmblem=NS(isCoreMain=core_main))

    def _open(self, gate, timeout_):
        self.log.append((self.name, gate, timeout_.toMSec))
        if self.on_open:
            self.on_open()

    def _OpenCeasingGate(self, timeout_=None):
        self._open("ceasing", timeout_)

    def _OpenPreShutdownGate(self, timeout_=None):
        self._open("pre", timeout_)

    def _OpenShutdownGate(self, timeout_=None):
        self._open("shutdown", timeout_)


class ListMon(Mon):
    """A monitor that hands out the given cease lists (framework tasks, xtasks)."""

    def __init__(self, fw=None, xt=None, **kw):
        super().__init__(**kw)
        self.lists, self.asked = (fw, xt), []

    def _GetCeaseTLBLists(self, cstate_, bRSorted_):
        self.asked.append((cstate_, bRSorted_))
        return self.lists

    @staticmethod
    def _GetPerShutdownPhaseWaitTimespanMS():
        return 10000

    @staticmethod
    def _GetPerShutdownPhaseFwcWaitTimespanMS():
        return 1000

    @staticmethod
    def _GetPerOpenGateWaitTimespanMS():
        return 200


@pytest.mark.parametrize("by_mr", [False, True])
def test_ceasing_gate_walks_xtasks_then_framework_tasks(by_mr):
    log = []
    fw = [Cease(log, "fw2"), Cease(log, "main", core_main=True), Cease(log, "fw1")]
    xt = [Cease(log, "xt2"), Cease(log, "xt1")]
    mon = ListMon(fw, xt, by_mr=by_mr)
    mon._EnableCoordinatedShutdown(by_mr)
    c = C(mon)
    c._ExecuteCoordinatedCeasingGate()
    assert mon.asked == [(S.eRFTPrepareCeasing, True)]
    assert c._LcStopCoordinator__act is fw and c._LcStopCoordinator__axt is xt
    names = [n for n, _, _ in log]
    assert names == (["xt2", "xt1", "fw2", "fw1"] if by_mr else ["xt2", "xt1", "fw2", "main", "fw1"])
    assert {g for _, g, _ in log} == {"ceasing"} and mon._isCsdsIdle is False
    assert mon.alive == (4 if by_mr else 0)  # one bump per task walked, only on the main task's thread
    # The later gates walk the same lists.
    log.clear()
    c._ExecuteCoordinatedPreShutdownGate()
    assert [(n, g) for n, g, _ in log][:2] == [("xt2", "pre"), ("xt1", "pre")]
    assert mon._isCsdsPreShutdownGateOpened


@pytest.mark.parametrize("n, xt_ms, fw_ms", [
    (1, 10000, 200), (2, 5000, 200), (5, 2000, 200), (9, 1111, 200), (10, 1000, 1000), (11, 909, 909),
    (40, 250, 250), (100, 100, 100), (500, 20, 20), (501, 20, 20),
])
def test_per_task_timeout_by_task_count(n, xt_ms, fw_ms):
    for framework, expected in ((False, xt_ms), (True, fw_ms)):
        log = []
        mon = ListMon()
        stop = mon._StopCoordinatedShutdown  # the shutdown ends after the first task: the walk stops there
        tasks = [Cease(log, i, on_open=stop) for i in range(n)]
        mon.lists = (tasks, None) if framework else (None, tasks)
        mon._EnableCoordinatedShutdown()
        C(mon)._ExecuteCoordinatedCeasingGate()
        assert log == [(0, "ceasing", expected)]
        assert mon._isCsdsIdle is False and not mon._isCsdsRunning


def test_walks_without_lists_or_with_only_the_main_task():
    mon = ListMon(fw=None, xt=None, by_mr=True)
    mon._EnableCoordinatedShutdown(True)
    c = C(mon)
    c._ExecuteCoordinatedCeasingGate()
    assert mon.alive == 0
    log = []
    mon.lists = ([Cease(log, "main", core_main=True)], None)
    c = C(mon)
    c._ExecuteCoordinatedCeasingGate()
    assert log == [] and mon.alive == 0


@pytest.mark.parametrize("flag, gate", [(G.ebfNone, "shutdown"), (G.ebfShutdownGate, "shutdown"),
                                        (G.ebfPreShutdownGate, "pre"), (G.ebfCeasingGate, "ceasing")])
def test_walk_flag_names_the_gate(flag, gate):
    log = []
    mon = ListMon([Cease(log, "fw")], [Cease(log, "xt")])
    mon._EnableCoordinatedShutdown()
    c = C(mon)
    c._ExecuteCoordinatedCeasingGate()
    log.clear()
    c._LcStopCoordinator__CoordinateCeasingGateXT(flag)
    c._LcStopCoordinator__CoordinateCeasingGateFW(flag)
    assert [(n, g) for n, g, _ in log] == [("xt", gate), ("fw", gate)]


def test_gates_of_a_coordinator_without_ceasing_gate_walk_nothing():
    log = []
    mon = ListMon([Cease(log, "fw")], [Cease(log, "xt")])
    mon._EnableCoordinatedShutdown()
    c = C(mon)
    c._ExecuteCoordinatedPreShutdownGate()
    mon._HMDivCD(R.eRShutdown)
    c._ExecuteCoordinatedShutdownGate()
    assert log == [] and mon._isCsdsShutdownGateOpened and c._LcStopCoordinator__logPrefix == ""


class Passing(Cease):
    """A cease load block whose task passes each gate opened: at once (inside the opening), from
    another thread (which signals the change as the engine's block does), or by its block turning
    invalid; "never" keeps its state."""

    def __init__(self, log, name, how):
        super().__init__(log, name, on_open=self._react)
        self.how, self.ceaseState, self.isValid, self.threads = how, S.eRFTPrepareCeasing, True, []

    def _move(self):
        self.ceaseState = S(int(self.ceaseState) + 1)
        ipc_probe.signal_task_state()

    def _react(self):
        if self.how == "at once":
            self._move()
        elif self.how == "from another thread":
            t = threading.Thread(target=self._move)
            t.start()
            self.threads.append(t)
        elif self.how == "invalid":
            self.isValid = False
            ipc_probe.signal_task_state()


class SlowStepMon(ListMon):
    """One single step of 20 s: a walk that waits it out for a task would take that long."""

    @staticmethod
    def _GetPerSingleStepWaitTimespanMS():
        return 20000


@pytest.mark.parametrize("how", ["at once", "from another thread", "invalid"])
def test_walk_moves_on_once_the_task_passed_its_gate(how):
    log = []
    fw, xt = [Passing(log, "fw", how)], [Passing(log, "xt2", how), Passing(log, "xt1", how)]
    mon = SlowStepMon(fw, xt)
    mon._EnableCoordinatedShutdown()
    t0 = time.monotonic()
    C(mon)._ExecuteCoordinatedCeasingGate()
    assert time.monotonic() - t0 < 10
    assert [n for n, _, _ in log] == ["xt2", "xt1", "fw"]
    for c in fw + xt:
        for t in c.threads:
            t.join(30)
        assert (not c.isValid) if how == "invalid" else c.ceaseState == S.eEnterCeasing


def test_walk_ends_its_step_when_the_shutdown_stops():
    log = []
    mon = SlowStepMon([Passing(log, "fw", "never")], None)
    mon._EnableCoordinatedShutdown()
    stopper = threading.Thread(target=mon._StopCoordinatedShutdown)
    mon.lists[0][0].on_open = stopper.start  # the shutdown stops while the walk waits for the task
    t0 = time.monotonic()
    C(mon)._ExecuteCoordinatedCeasingGate()
    stopper.join(30)
    assert time.monotonic() - t0 < 10 and log == [("fw", "ceasing", 20000)] and not mon._isCsdsRunning
