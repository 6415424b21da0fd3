"""Process state ids and the state holder of one child process: the queries of each state,
reads and changes under the holder's mutex with the aliveness check, refused arguments,
the host process forgotten, and the clean-up of an own or a given mutex."""
import multiprocessing
import threading

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwmp.xprocessphase import _EPState as S
from redovurava._qrte._duv.fwssys.fwmp.xprocessphase import _XProcessPhase


@pytest.mark.parametrize("state, started, running, done, failed, terminated, by_cmd", [
    (S.ePInitialized, False, False, False, False, False, False),
    (S.ePRunning, True, True, False, False, False, False),
    (S.ePDone, True, False, True, False, True, False),
    (S.ePFailed, True, False, False, True, True, False),
    (S.ePTermByCmd, True, False, False, False, True, True),
])
def test_state_queries(state, started, running, done, failed, terminated, by_cmd):
    assert (state.isPStarted, state.isPRunning, state.isPDone, state.isPFailed, state.isPTerminated,
            state.isPTerminatedByCmd) == (started, running, done, failed, terminated, by_cmd)


def test_state_values_and_names():
    assert [int(s) for s in S] == [30, 31, 32, 33, 34] and S(32) is S.ePDone and S.ePRunning == 31
    assert S.ePInitialized.compactName == "PInitialized"
    for bad in (29, 35):
        with pytest.raises(ValueError):
            S(bad)


class Proc(multiprocessing.Process):
    """Reports the aliveness it is told."""

    alive = False

    def is_alive(self):
        return self.alive


def mismatch(p):
    return p._XProcessPhase__bM


def test_holder_without_arguments():
    p = _XProcessPhase()
    assert p.isValid and p.GetPStateID() is S.ePInitialized and mismatch(p) is False
    assert p._XProcessPhase__bA is True and p._XProcessPhase__h is None
    m = p._XProcessPhase__ma
    p.CleanUp()
    assert not p.isValid and not m.Take()  # its own mutex was cleaned up with it


def test_aliveness_mismatch_is_latched_and_cleared():
    h = Proc()
    p = _XProcessPhase(hostProc_=h)
    assert p.GetPStateID() is S.ePInitialized and mismatch(p) is False
    assert p.SetGetPStateID(S.ePRunning) is S.ePRunning and mismatch(p) is True
    h.alive = True
    assert p.GetPStateID() is S.ePRunning and mismatch(p) is False
    assert p.SetGetPStateID(S.ePRunning) is S.ePRunning and mismatch(p) is False  # same state: no write
    p._UnsetHostProcess()
    assert p.GetPStateID() is S.ePRunning and mismatch(p) is True  # no process: not alive
    assert p.SetGetPStateID(S.ePDone) is S.ePDone and mismatch(p) is False
    assert p.SetGetPStateID(S.ePRunning) is S.ePRunning  # no transition rules
    p.CleanUp()


def test_a_process_closed_meanwhile_counts_as_ended():
    """The child's connection closes an ended process on its own thread while the holder may
    still have it: reads and changes answer as for a process that is not alive."""
    h = multiprocessing.Process(target=int)
    p = _XProcessPhase(hostProc_=h)
    h.close()
    assert p.GetPStateID() is S.ePInitialized and mismatch(p) is False
    assert p.SetGetPStateID(S.ePRunning) is S.ePRunning and mismatch(p) is True
    assert p.SetGetPStateID(S.ePDone) is S.ePDone and mismatch(p) is False
    p.CleanUp()


def test_given_mutex_is_left_alone():
    m = _Mutex()
    p = _XProcessPhase(S.ePDone, None, m)
    assert p.GetPStateID() is S.ePDone and p._XProcessPhase__bA is False
    p.CleanUp()
    assert m.Take() and m.Give() is not False
    m.CleanUp()


@pytest.mark.parametrize("kw", [{"xpState_": 31}, {"xpState_": S.ePRunning, "hostProc_": object()},
                                {"mtx_": object()}, {"xpState_": "x", "hostProc_": Proc()}])
def test_refused_arguments_leave_an_invalid_holder(reports, kw):
    p = _XProcessPhase(**kw)
    assert not p.isValid and p._XProcessPhase__h is None and p.GetPStateID() is None
    assert p.SetGetPStateID(S.ePRunning) is None
    assert reports.codes() == [helpers.code("FE_00103")]
    p.CleanUp()


def test_refused_new_state_changes_nothing(reports):
    p = _XProcessPhase(hostProc_=Proc())
    p.SetGetPStateID(S.ePRunning)
    reports.take()
    assert p.SetGetPStateID(31) is None and mismatch(p) is True and p.GetPStateID() is S.ePRunning
    assert reports.codes()[:1] == [helpers.code("FE_00103")]
    p.CleanUp()
    assert p.GetPStateID() is None and p.SetGetPStateID(S.ePDone) is None
    p.CleanUp()


class Asking(multiprocessing.Process):
    """Its first aliveness look runs `step` (then it reports not alive)."""

    step = None

    def is_alive(self):
        step, self.step = self.step, None
        if step:
            step()
        return False


@pytest.mark.parametrize("call, answer", [
    (lambda p: p.GetPStateID(), S.ePDone),
    (lambda p: p.SetGetPStateID(S.ePFailed), S.ePFailed),
])
def test_a_replaced_aliveness_look_may_wait_for_a_change_on_another_thread(call, answer):
    """A subclass's is_alive that waits for another thread's change of the same holder gets it
    made: the look is made before the holder's mutex is taken, and the step reads the state the
    change left."""
    h = Asking()
    p = _XProcessPhase(S.ePRunning, h)
    waited = []

    def change_on_another_thread():
        done = threading.Event()
        threading.Thread(target=lambda: (p.SetGetPStateID(S.ePDone), done.set()), daemon=True).start()
        waited.append(done.wait(5.0))

    h.step = change_on_another_thread
    assert call(p) is answer and waited == [True] and mismatch(p) is False
    assert p.GetPStateID() is answer
    p.CleanUp()
