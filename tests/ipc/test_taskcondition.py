"""Task state record: accepted and refused changes, the predicates, the change signal."""
import threading
import time

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from rvtest import ipc_probe

S = _TaskCondition._EState


class Owner:
    pass


def record(*path):
    r = _TaskCondition(Owner(), _Mutex())
    for st in path:
        assert r._SetGetStateID(st) is st
    return r


@pytest.mark.parametrize("path", [
    (S.ePendingRun, S.eRunning, S.ePendingStopRequest, S.eProcessingStopped, S.eDone),
    (S.ePendingRun, S.eRunning, S.ePendingCancelRequest, S.eProcessingCanceled, S.eCanceled),
    (S.ePendingRun, S.eRunning, S.ePendingStopRequest, S.ePendingCancelRequest, S.eCanceled),
    (S.eRunning, S.eDone),                                        # an enclosed thread
    (S.ePendingRun, S.eRunning, S.eProcessingAborted, S.eFailed),
    (S.ePendingRun, S.eRunning, S.eFailedByXCmdReturn, S.eFailed),
    (S.ePendingRun, S.eRunning, S.eFailed, S.eFailed),            # failed during the run
    (S.ePendingRun, S.eFailed),                                   # its thread never started
    (S.ePendingRun, S.eRunning, S.eSetupAborted, S.eFailed),
    (S.ePendingRun, S.eRunning, S.ePendingStopRequest, S.eTeardownAborted, S.eFailed),
])
def test_accepted_sequences(path):
    assert record(*path)._GetStateID() is path[-1]


@pytest.mark.parametrize("path,refused", [
    ((), S.ePendingStopRequest),
    ((S.ePendingRun, S.eRunning), S.ePendingRun),
    ((S.ePendingRun, S.eRunning), S.eInitialized),
    ((S.ePendingRun, S.eRunning, S.eDone), S.eFailed),
    ((S.ePendingRun, S.eRunning, S.eProcessingAborted), S.eDone),
    ((S.ePendingRun, S.eRunning, S.ePendingCancelRequest), S.eDone),
])
def test_refused_change_keeps_the_state(path, refused):
    r = record(*path)
    before = r._GetStateID()
    assert r._SetGetStateID(refused) is before and r._SetGetStateID("eDone") is before


PREDICATES = ("isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled", "isFailed", "isTerminating",
              "isTerminated", "isStopping", "isCanceling", "isPendingStopRequest", "isPendingCancelRequest",
              "isAborting")
TRUE = {
    S.eInitialized: set(),
    S.ePendingRun: {"isStarted", "isPendingRun"},
    S.eRunning: {"isStarted", "isRunning"},
    S.ePendingStopRequest: {"isStarted", "isPendingStopRequest", "isStopping", "isTerminating"},
    S.ePendingCancelRequest: {"isStarted", "isPendingCancelRequest", "isStopping", "isCanceling", "isTerminating"},
    S.eProcessingStopped: {"isStarted", "isStopping", "isTerminating"},
    S.eProcessingCanceled: {"isStarted", "isStopping", "isCanceling", "isTerminating"},
    S.eProcessingAborted: {"isStarted", "isAborting", "isTerminating"},
    S.eFailedByXCmdReturn: {"isStarted", "isAborting", "isTerminating", "isFailed"},
    S.eDone: {"isStarted", "isDone", "isTerminated"},
    S.eCanceled: {"isStarted", "isCanceled", "isTerminated"},
    S.eFailed: {"isStarted", "isFailed", "isTerminated", "isAborting", "isTerminating"},
}
for _abort in (S.eSetupAborted, S.eTeardownAborted, S.ePreRunAborted, S.eRunProgressAborted):
    TRUE[_abort] = TRUE[S.eProcessingAborted]


@pytest.mark.parametrize("state", list(S))
def test_predicates(state):
    r = record()
    for step in (S.ePendingRun, S.eRunning, state)[:{S.eInitialized: 0, S.ePendingRun: 1}.get(state, 3)]:
        r._SetGetStateID(step)
    assert r._GetStateID() is state and str(r) == state.name
    assert {p for p in PREDICATES if getattr(r, p)} == TRUE[state]


def test_clean_up_invalidates():
    r = record(S.ePendingRun)
    assert r.isValid
    r.CleanUp()
    assert not r.isValid and r._SetGetStateID(S.eRunning) is S.ePendingRun


def test_every_change_wakes_a_waiter():
    r = record(S.ePendingRun)
    woke = []
    waiter = threading.Thread(target=lambda: woke.append(ipc_probe.wait_task_state(r, int(S.eRunning), 30.0)))
    waiter.start()
    r._SetGetStateID(S.eRunning)
    waiter.join(30)
    assert woke == [True]
    assert ipc_probe.wait_task_state(r, int(S.eDone), 0.01) is False


def test_keyed_waits_wake_at_their_own_key_and_at_unkeyed_signals():
    """A wait keyed on one object (a task's pause on its own record) asks its predicate again at
    a signal of its key or an unkeyed one, not at other keys' signals; an unkeyed wait at every
    signal. A wait that is never woken asks twice: first and when its deadline has passed."""
    def asked_during_signals(wait_key, *signal_keys):
        calls = []
        th = threading.Thread(target=lambda: ipc_probe.wait_keyed(wait_key, 0.3, lambda: calls.append(1) and False))
        th.start()
        while th.is_alive():
            for key in signal_keys:
                ipc_probe.signal_keyed(key)
            th.join(0.001)
        return len(calls)
    assert asked_during_signals(1, 2) == 2
    assert asked_during_signals(1, *range(2, 2000)) == 2  # however the keys are kept, none wakes another key's wait
    assert asked_during_signals(1, 1) > 2 and asked_during_signals(1, 0) > 2 and asked_during_signals(0, 2) > 2
    r = record(S.ePendingRun)
    woke = []
    waiter = threading.Thread(target=lambda: woke.append(ipc_probe.wait_task_state_on(r, int(S.eRunning), 30.0)))
    waiter.start()
    r._SetGetStateID(S.eRunning)  # a record signals its changes keyed on itself
    waiter.join(30)
    assert woke == [True]


@pytest.mark.parametrize("wait_key, wake_key, woken", [(1, 1, True), (1, 2, False), (0, 1, False)],
                         ids=["own-key", "other-key", "unkeyed-wait"])
def test_keyed_wake_reaches_the_waits_of_its_key_alone_and_counts_no_change(wait_key, wake_key, woken):
    """A wake of one key's waits (a runnable's cycle kick, no change of a state) makes only the
    waits keyed on it ask their predicate again: neither another key's wait nor an unkeyed one
    (a wait that is never woken asks twice: first and when its deadline has passed), and the
    state generation that walks compare stays as it was."""
    calls, started = [], threading.Event()

    def holds():
        calls.append(1)
        started.set()
        return False

    th = threading.Thread(target=lambda: ipc_probe.wait_keyed(wait_key, 0.3, holds))
    th.start()
    assert started.wait(10)
    gen = ipc_probe.state_generation()
    while th.is_alive():
        ipc_probe.wake_keyed_waits(wake_key)
        th.join(0.001)
    assert (len(calls) > 2) is woken
    assert ipc_probe.state_generation() == gen


@pytest.mark.parametrize("key", [0, 1], ids=["unkeyed", "keyed"])
def test_state_wait_hand_over_loses_no_wake_up(key):
    """Two threads take turns through one state: each waits for its turn, takes it and signals.
    A signal that comes while the other is just about to sleep must still wake it: a lost wake-up
    leaves a wait asleep for its whole span (which then finds its turn and answers True late), so
    the whole exchange must end well within one span."""
    rounds, span, turn, answers = 3000, 30.0, [0], [[], []]

    def player(me):
        for _ in range(rounds):
            answers[me].append(ipc_probe.wait_keyed(key, span, lambda: turn[0] % 2 == me))
            turn[0] += 1
            ipc_probe.signal_keyed(key)

    threads = [threading.Thread(target=player, args=(me,)) for me in (0, 1)]
    t0 = time.monotonic()
    for th in threads:
        th.start()
    for th in threads:
        th.join(2 * span)
    took = time.monotonic() - t0
    assert not any(th.is_alive() for th in threads)
    assert turn[0] == 2 * rounds and answers == [[True] * rounds] * 2
    assert took < span / 2


def test_state_values_keep_their_order():
    # The application task's execution states take the values up to eFailed one to one.
    head = [S.eInitialized, S.ePendingRun, S.eRunning, S.eDone, S.eCanceled, S.eFailed]
    assert [int(m) for m in head] == list(range(int(S.eInitialized), int(S.eInitialized) + 6))
    assert [m.name for m in S][:6] == [m.name for m in head]
    assert S.eFailed < S.ePendingStopRequest < S.ePendingCancelRequest < S.eProcessingStopped
    assert S.eProcessingCanceled < S.eProcessingStopped
    aborts = [S.eProcessingAborted, S.eFailedByXCmdReturn, S.eSetupAborted, S.eTeardownAborted,
              S.ePreRunAborted, S.eRunProgressAborted]
    assert all(a > S.eProcessingStopped for a in aborts)
    # Every state a runnable sets is at or above eProcessingCanceled; none that it may not set is.
    ends = {S.eProcessingCanceled, S.eProcessingStopped, *aborts}
    assert {m for m in S if m >= S.eProcessingCanceled} == ends
    assert len({int(m) for m in S}) == len(list(S))


FORKED_SIGNALS = r"""
import os, signal, threading
from rvtest import ipc_probe

def waiter(key):
    # a thread blocked on the state signal; it looks again at each signal
    looked, done = threading.Semaphore(0), []
    def holds():
        looked.release()
        return bool(done)
    th = threading.Thread(target=ipc_probe.wait_keyed, args=(key, 30.0, holds))
    th.start()
    assert looked.acquire(timeout=10)
    return th, looked, done

def release(th, done, key):
    done.append(1)
    ipc_probe.signal_keyed(key)
    th.join(10)

th, _, done = waiter({key})
pid = os.fork()
if pid == 0:
    signal.alarm(10)  # ends a child stuck in a signal
    ipc_probe.signal_keyed({key})
    th2, looked2, done2 = waiter({key})
    for _ in range(3):
        ipc_probe.signal_keyed({key})
        assert looked2.acquire(timeout=5)
    release(th2, done2, {key})
    os._exit(7)
_, status = os.waitpid(pid, 0)
release(th, done, {key})
print(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("key", [0, 1])
def test_forked_child_signals_while_the_parent_waited(key):
    """A child forked while a thread of the parent waited on the state signal (it is not in the
    child) signals and waits on it freely: the parent's waiter does not hold up the child's
    signals."""
    path = helpers.TEST_PKG_ROOT + ":" + helpers.PKG_ROOT
    assert helpers.run_snippet(FORKED_SIGNALS.format(key=key), pythonpath=path, timeout=60).split() == ["7"]
