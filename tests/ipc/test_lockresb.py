"""Sync-resource base: kinds, validity, the public operations over the subclass hooks,
the counter and lock accessors, the guard switch and report, the error-report gate, and the
engine's scoped hold of a mutex or of another object with Take and Give."""
import os
import threading

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import lockres, lockresb
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from rvtest import ipc_probe

B = lockresb._LockResourceBase
K = B._ELockResType


class Probe(B):
    """A resource whose subclass operations answer what the test sets and count calls."""

    def __init__(self, kind=K.eSemaphore, count=1, answer=True):
        super().__init__(kind, count)
        self.answer, self.calls = answer, []

    def _Take(self):
        self.calls.append("take")
        return self.answer

    def _TakeWait(self, timeout_):
        self.calls.append(("wait", timeout_))
        return self.answer

    def _TakeNowait(self):
        self.calls.append("nowait")
        return self.answer

    def _Give(self):
        self.calls.append("give")
        return self.answer


def test_kinds():
    assert [(m.name, m.value) for m in K] == [("eMutex", 0), ("eSemaphore", 1), ("eBoundedSemaphore", 2)]


@pytest.mark.parametrize("kind, count, valid, reported", [
    (K.eMutex, 2, False, "FE_00109"),
    (K.eMutex, 1.0, False, "FE_00103"),
    (K.eBoundedSemaphore, 0, False, "FE_00111"),
    (K.eSemaphore, 0, True, None),
    (K.eMutex, 1, True, None),
    (1, 0, False, "FE_00103"),
])
def test_construction_checks(kind, count, valid, reported, reports):
    r = Probe(kind, count)
    assert r._isValid is valid
    assert reports.codes() == ([code(reported)] if reported else [])
    if not valid:
        assert (r.isMutex, r.counter, r.initialCount, r._apiLock, r._resLock) == (False, None, None, None, None)
        assert r.Take() is False and r.TakeWait("no timeout") is False and r.Give() is False and r.calls == []


def test_valid_resource_has_two_distinct_locks_and_its_counter():
    r = Probe(K.eMutex, 0)
    assert isinstance(r._apiLock, lockresb._PyRLock) and isinstance(r._resLock, lockresb._PyRLock)
    assert r._apiLock is not r._resLock and r.counter == 0 and r.initialCount == 0
    s = Probe(K.eBoundedSemaphore, 3)
    assert isinstance(s._resLock, lockresb._PyBoundedSemaphore) and s.counter == 3
    assert isinstance(Probe(K.eSemaphore, 2)._resLock, lockresb._PySemaphore)


@pytest.mark.parametrize("answer, op, result", [
    (True, "Take", True), (False, "Take", False), (0, "TakeNowait", 0),
    (True, "Give", True), (None, "Give", False), (False, "Give", False),
])
def test_public_operations_hand_on_the_subclass_result(answer, op, result):
    r = Probe(answer=answer)
    assert getattr(r, op)() is result or getattr(r, op)() == result


def test_identity_equality_and_binary_kind():
    a, b = Probe(), Probe()
    assert a == a and a != b and not (a == b) and len({a, b}) == 2
    assert lockres._BoundedSemaphore(1).isBinarySemaphore and not lockres._Semaphore(1).isBinarySemaphore
    assert not lockres._Mutex().isBinarySemaphore and not Probe(K.eBoundedSemaphore, 0).isBinarySemaphore


def test_counter_steps_and_accessors():
    r = Probe(K.eSemaphore, 0)
    r._DecCounter()
    assert r._counter == -1
    r._counter = 2**70
    r._IncCounter()
    assert r.counter == 2**70 + 1
    lock = lockresb._PyRLock()
    r._apiLock = lock
    assert r._apiLock is lock and r.counter == 2**70 + 1
    r.CleanUp()
    assert (r._isValid, r._counter, r._apiLock, r._resLock, r.counter, r.initialCount) == (False,) + (None,) * 5
    r._IncCounter()
    r.CleanUp()
    assert r._counter is None and r.Take() is False


def test_base_hooks():
    r = Probe()
    assert r._TryRelease() == 0 and r._TryRelease(5) == 0 and r._ToString() is None and r._initialCount == 0


def test_guard_switch_and_peer_check(tm, guard, reports):
    tm.enter(7)
    s = lockres._Semaphore(5)
    B._DepInjection(_EDepInjCmd.eInject, False)
    assert B._IsLockResGuardEnabled() is False
    assert s.Take() and guard.numResources == 0
    B._DepInjection(_EDepInjCmd.eFinalize, True)
    assert s.Take() and guard.numResources == 1
    assert s.Take(syncPeer_=5) is True and reports.codes() == [code("VFE_00173")]
    assert s.Take(syncPeer_=lockres._Mutex()) is True and reports.codes() == []
    assert lockres._Mutex().Take() and guard.numResources == 1  # a mutex is never booked


def test_nothing_is_booked_without_task_manager_or_task(guard):
    s = lockres._Semaphore(2)
    assert s.Take() and guard.numResources == 0


def test_notify_on_thread_that_is_no_task(tm, guard):
    s = lockres._Semaphore(2)
    assert s.Take() and guard.numResources == 0
    notify = getattr(s, "_LockResourceBase__NotifyLockResGuard")
    tm.enter(3)
    notify()
    assert guard.numResources == 1


def test_error_report_gate(tm):
    assert B._HelperA() is True
    tm.services_started = True
    assert B._HelperA() is False


def test_gate_is_closed_without_task_manager():
    assert B._HelperA() is False


# --- the scoped hold -----------------------------------------------------------------------


class SubMutex(lockres._Mutex):
    """A Python subclass that replaces nothing."""


class CountingMutex(lockres._Mutex):
    """A Python subclass whose replaced take and give count their calls."""

    def __init__(self):
        super().__init__()
        self.takes = self.gives = 0

    def _Take(self):
        self.takes += 1
        return super()._Take()

    def _Give(self):
        self.gives += 1
        return super()._Give()


class Foreign:
    """Not a sync resource: Take and Give over a native re-entrant lock, counted."""

    def __init__(self):
        self.lock, self.depth, self.takes, self.gives, self.dead = lockresb._PyRLock(), 0, 0, 0, False

    def Take(self):
        self.takes += 1
        if self.dead:
            return False
        self.lock.acquire()
        self.depth += 1
        return True

    def Give(self):
        self.gives += 1
        self.depth -= 1
        self.lock.release()
        return True


def kill_foreign(f):
    f.dead = True


# name: (make, the native lock a take waits on, the holder's depth, make it invalid)
HELD = {
    "exact mutex": (lockres._Mutex, lambda r: r._resLock, lambda r: r.counter, lambda r: r.CleanUp()),
    "subclass": (SubMutex, lambda r: r._resLock, lambda r: r.counter, lambda r: r.CleanUp()),
    "replaced take and give": (CountingMutex, lambda r: r._resLock, lambda r: r.counter, lambda r: r.CleanUp()),
    "foreign object": (Foreign, lambda r: r.lock, lambda r: r.depth, kill_foreign),
}
subjects = pytest.mark.parametrize("subject", list(HELD))


def free_elsewhere(lock):
    """Whether another thread could take `lock` now (without waiting)."""
    out = []

    def probe():
        got = lock.acquire(blocking=False)
        if got:
            lock.release()
        out.append(got)

    t = threading.Thread(target=probe)
    t.start()
    t.join(30)
    return out[0]


def gives_match_takes(r):
    return getattr(r, "takes", 0) == getattr(r, "gives", 0)


@subjects
@pytest.mark.parametrize("how", ["scope", "early", "moved"])
def test_scoped_hold_takes_and_gives_back_once(subject, how):
    make, lock, depth, _ = HELD[subject]
    r = make()
    assert ipc_probe.hold(r, lambda held: (held, depth(r), free_elsewhere(lock(r))), how) == (True, 1, False)
    assert depth(r) == 0 and free_elsewhere(lock(r)) and gives_match_takes(r)
    # Re-entrant: a nested hold gives back its own take only, the outer one stays held.
    nested = ipc_probe.hold(r, lambda _: (ipc_probe.hold(r, lambda held: (held, depth(r)), how), depth(r)))
    assert nested == ((True, 2), 1) and depth(r) == 0 and gives_match_takes(r)
    with pytest.raises(ZeroDivisionError):
        ipc_probe.hold(r, lambda _: 1 / 0, how)
    assert depth(r) == 0 and free_elsewhere(lock(r)) and gives_match_takes(r)
    assert getattr(r, "takes", 4) == 4  # replaced members are called by name


@subjects
def test_scoped_hold_of_invalid_resource_takes_and_gives_nothing(subject):
    make, _, depth, kill = HELD[subject]
    r = make()
    kill(r)
    assert ipc_probe.hold(r, lambda held: held) is False and getattr(r, "gives", 0) == 0
    assert ipc_probe.hold(None, lambda held: held) is False


@subjects
def test_contended_scoped_hold_waits_without_the_gil(subject):
    make, lock, depth, _ = HELD[subject]
    r = make()
    held, release, waited, results = threading.Event(), threading.Event(), [], []

    def holder():
        ipc_probe.hold(r, lambda _: (held.set(), waited.append(release.wait(30))))

    def taker():
        results.append(ipc_probe.hold(r, lambda h: (h, depth(r))))

    h = threading.Thread(target=holder)
    h.start()
    assert held.wait(30)
    t = threading.Thread(target=taker)
    t.start()
    while lock(r)._waiters < 1 and t.is_alive():  # this thread runs Python code while the taker waits
        os.sched_yield()
    release.set()
    h.join(30)
    t.join(30)
    assert not h.is_alive() and not t.is_alive()
    assert waited == [True] and results == [(True, 1)] and depth(r) == 0 and gives_match_takes(r)


@pytest.mark.parametrize("subject", ["exact mutex", "subclass", "replaced take and give"])
def test_refused_scoped_give_is_reported_as_by_the_public_give(subject, tm, reports):
    make, lock, _, _ = HELD[subject]
    r = make()

    def tamper(_):
        r._counter = 0

    ipc_probe.hold(r, tamper)
    assert reports.codes() == [code("FE_00632")] and not free_elsewhere(lock(r))


def test_scoped_hold_books_a_semaphore_and_never_a_mutex(tm, guard):
    tm.enter(7)
    assert ipc_probe.hold(lockres._Semaphore(2), lambda held: (held, guard.numResources)) == (True, 1)
    assert guard.numResources == 0
    assert ipc_probe.hold(lockres._Mutex(), lambda held: (held, guard.numResources)) == (True, 0)
