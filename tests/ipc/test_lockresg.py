"""Sync-resource guard and its entries: bookings per task, peers, force release at the
end of a task, the singleton within the dependency injection, races with clean-ups."""
import threading

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import lockres, lockresg
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _LockResourceBase
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd

G = lockresg._LockResGuard
TE, SE = G._TaskEntry, G._SResEntry


class Task:
    def __init__(self, uid):
        self.dtaskUID = uid


# --- entries -----------------------------------------------------------------------------


def test_task_entries_book_takes_and_gives():
    e = SE(lockres._Semaphore(3))
    a = e.UpdateTask(1, True)
    assert (a.dtaskUID, a.numLocks, e.numTasks) == (1, 1, 1) and e.UpdateTask(1, True) is a and a.numLocks == 2
    assert e.UpdateTask(1, False) is a and a.numLocks == 1
    assert e.UpdateTask(1, False) is None and (a.dtaskUID, a.numLocks, e.numTasks) == (None, None, 0)
    assert e.UpdateTask(1, False) is None and e.numTasks == 0


def test_give_of_another_task_goes_to_the_oldest_booking():
    e = SE(lockres._Semaphore(3))
    a, b = e.UpdateTask("A", True), e.UpdateTask("B", True)
    assert e.tasks == [a, b] and e.UpdateTask("C", False) is None
    assert e.tasks == [b] and a.dtaskUID is None and b.numLocks == 1


def test_duplicate_task_entries_are_reported(reports):
    e = SE(lockres._Semaphore(3))
    first = e.UpdateTask(5, True)
    e.tasks.append(TE(5, True))
    assert e.UpdateTask(5, True) is first and first.numLocks == 2 and reports.codes() == [code("VFE_00174")]


def test_entry_equality_and_cleanup():
    s = lockres._Semaphore(1)
    a, b = SE(s), SE(s)
    assert a == b and a != SE(lockres._Semaphore(1))
    assert TE(4, True) == Task(4) and TE(4, False) != TE(5, False)
    a.UpdateTask(1, True)
    a.CleanUp()
    b.CleanUp()
    assert a == b and (a.sres, a.tasks, a.numTasks, a.UpdateTask(1, True)) == (None, None, 0, None)


@pytest.mark.parametrize("end", ["give", "release", "guard clean-up"])
@pytest.mark.parametrize("replaced", [None, "task entry", "resource entry"])
def test_entry_clean_ups_run_the_classes_own_or_the_replacement(monkeypatch, guard, end, replaced):
    calls = []
    if replaced == "task entry":
        monkeypatch.setattr(TE, "_CleanUp", lambda self: calls.append(("task", self.dtaskUID)))
    elif replaced == "resource entry":
        monkeypatch.setattr(SE, "_CleanUp", lambda self: calls.append(("resource", self.numTasks)))
    s = lockres._Semaphore(2)
    guard.GuardLockResource(s, 7)
    te = guard._LockResGuard__ar[0].tasks[0] if hasattr(guard, "_LockResGuard__ar") else None
    if end == "give":
        guard.DisregardLockResource(s, 7)
    elif end == "release":
        guard.ReleaseAcquiredLockResources(7)
    else:
        guard.CleanUp()
    assert guard.numResources == 0
    expect = {None: [], "task entry": [("task", 7)], "resource entry": [("resource", 0 if end != "guard clean-up" else 1)]}
    assert calls == expect[replaced]
    if te is not None and replaced != "task entry":
        assert te.dtaskUID is None


def test_a_replaced_clean_up_may_wait_for_another_threads_booking(monkeypatch, guard):
    """An entry's replaced clean-up runs with the guard lock given back: a booking it waits for on
    another thread (at most 5 s) is not held up."""
    other, returned = lockres._Semaphore(1), []

    def clean_up(self):
        t = threading.Thread(target=lambda: guard.GuardLockResource(other, 8))
        t.start()
        t.join(5.0)
        returned.append(not t.is_alive())

    monkeypatch.setattr(TE, "_CleanUp", clean_up)
    s = lockres._Semaphore(2)
    guard.GuardLockResource(s, 7)
    guard.DisregardLockResource(s, 7)
    assert returned == [True] and guard.numResources == 1
    guard.DisregardLockResource(other, 8)


# --- guard ---------------------------------------------------------------------------------


def test_injection_creates_and_removes_the_singleton():
    assert G._GetInstance() is None and G._ClsDepInjection(_EDepInjCmd.eDeInject) is True
    assert G._DepInjection(_EDepInjCmd.eInject) is True
    g = G._GetInstance()
    assert g.numResources == 0 and str(g) == ""
    assert G._ClsDepInjection(_EDepInjCmd.eDeInject) is True and G._GetInstance() is None and g.numResources == 0
    g.CleanUp()
    g.GuardLockResource(lockres._Semaphore(1), 1)
    assert g.numResources == 0


def test_second_injection_keeps_the_live_guard_and_its_bookings(guard, reports):
    s = lockres._Semaphore(2)
    guard.GuardLockResource(s, 1)
    assert G._ClsDepInjection(_EDepInjCmd.eReInject) is True
    assert G._GetInstance() is guard and guard.numResources == 1 and reports.codes() == [code("VFE_00175")]
    refused = G()
    assert refused.numResources == 0 and G._GetInstance() is guard and reports.codes() == [code("VFE_00175")]


def test_second_injection_in_system_exit_mode_does_not_fail(guard, reports):
    from redovurava._qrte._duv.fwssys.fwcore.logging import vlogfront

    s = lockres._Semaphore(2)
    guard.GuardLockResource(s, 1)
    vlogfront._SetVSystemExitStatus(True)
    try:
        assert G._ClsDepInjection(_EDepInjCmd.eInject) is True
    finally:
        vlogfront._SetVSystemExitStatus(False)
    assert G._GetInstance() is guard and guard.numResources == 1 and reports.codes() == [code("VFE_00175")]


def test_bookings_of_takes_gives_and_peers(guard):
    s, p, q = lockres._Semaphore(5), lockres._Semaphore(5), lockres._Semaphore(5)
    guard.GuardLockResource(s, 1)
    guard.GuardLockResource(s, 1)
    assert guard.numResources == 1
    guard.DisregardLockResource(q, 1)  # a give without bookings books nothing
    guard.GuardLockResource(None, 1)
    dead = lockres._Semaphore(1)
    dead.CleanUp()
    guard.GuardLockResource(dead, 1)
    assert guard.numResources == 1
    guard.GuardLockResource(p, 1)
    guard.GuardLockResource(s, 1, syncPeer_=p)  # the peer's own entry gets a take as well
    guard.GuardLockResource(s, 1, syncPeer_=q)  # no entry for q: no peer booking
    assert guard.numResources == 2
    guard.ReleaseAcquiredLockResources(1)
    assert guard.numResources == 0
    assert s.counter == 5 + 4 and p.counter == 5 + 2 and q.counter == 5  # unbounded: gives as booked


def test_force_release_gives_back_what_the_task_holds(guard, tm):
    s, r = lockres._BoundedSemaphore(3), lockres._BinarySemaphore(take_=False)
    tm.enter(1)
    s.Take()
    s.Take()
    r.Take()
    tm.enter(2)
    s.Take()
    assert guard.numResources == 2
    guard.ReleaseAcquiredLockResources(1)
    assert s.counter == 2 and r.counter == 1 and guard.numResources == 1
    guard.ReleaseAcquiredLockResources(99)  # no bookings: nothing changes
    assert s.counter == 2 and guard.numResources == 1
    s.Give()
    assert guard.numResources == 0


def test_force_release_skips_resources_no_longer_valid(guard):
    s = lockres._Semaphore(1)
    guard.GuardLockResource(s, 1)
    _LockResourceBase._CleanUp(s)  # the base clean-up: not valid, nothing given back
    guard.ReleaseAcquiredLockResources(1)
    assert guard.numResources == 1


def test_guard_cleanup_drops_bookings_and_gives_nothing():
    G._DepInjection(_EDepInjCmd.eInject)
    g = G._GetInstance()
    s = lockres._Semaphore(1)
    s.Take()
    g.GuardLockResource(s, 1)
    G._DepInjection(_EDepInjCmd.eDeInject)
    assert g.numResources == 0 and s.counter == 0


# --- races -------------------------------------------------------------------------------


def test_force_release_and_semaphore_cleanup_on_two_threads_both_finish(guard, tm):
    """The force release gives back after leaving the guard lock, so it cannot wait for a
    semaphore whose clean-up (holding the semaphore's API lock) waits for the guard lock."""
    for _ in range(200):
        sems = [lockres._Semaphore(2) for _ in range(4)]
        tm.enter(1)
        for s in sems:
            s.Take()
        start = threading.Barrier(2)

        def release():
            start.wait()
            guard.ReleaseAcquiredLockResources(1)

        def clean():
            tm.enter(2)
            start.wait()
            for s in sems:
                s.CleanUp()

        threads = [threading.Thread(target=release), threading.Thread(target=clean)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert not any(t.is_alive() for t in threads)
        assert guard.numResources == 0


def test_bookings_racing_the_guard_cleanup_neither_fail_nor_book(tm):
    for _ in range(50):
        G._DepInjection(_EDepInjCmd.eInject)
        g = G._GetInstance()
        s = lockres._Semaphore(10**6)
        errors, go = [], threading.Barrier(2)

        def book():
            tm.enter(threading.get_native_id())
            go.wait()
            try:
                for _ in range(200):
                    s.Take()
                    s.Give()
            except Exception as e:  # pragma: no cover - the failure the test looks for
                errors.append(e)

        t = threading.Thread(target=book)
        t.start()
        go.wait()
        G._DepInjection(_EDepInjCmd.eDeInject)
        t.join(30)
        assert not errors and g.numResources == 0 and not t.is_alive()
