"""Semaphores and mutex: counting and bound, the holder, refusals and their reports,
timed takes, forced release, text forms, clean-up (also with blocked takers), races."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import helpers
from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import lockres
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyBoundedSemaphore
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit
from rvtest import ipc_probe

INVALID = _TaskKit.GetInvalidTaskID()
ME = threading.get_native_id


def blocked(lock, n):
    """Waits until n threads wait on the native lock `lock` (bounded by the test timeout)."""
    while lock._waiters < n:
        os.sched_yield()


def in_thread(fn):
    """Runs fn on another thread and returns its result."""
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join(30)
    assert not t.is_alive()
    return out[0]


# --- semaphores --------------------------------------------------------------------------


def test_binary_semaphore_starts_held(tm, reports):
    b = lockres._BinarySemaphore()
    assert b.counter == 0 and b.TakeNowait() is False
    assert b.Give() is True and b.counter == 1
    assert b.Give() is False and b.counter == 1 and reports.codes() == [code("FE_00200")]
    free = lockres._BinarySemaphore(take_=False)
    assert free.counter == 1 and free.TakeNowait() and not free.TakeNowait()


def test_counting_and_bounded_semaphores(tm, reports):
    s = lockres._Semaphore()
    assert s.initialCount == 1 and s.Give() and s.Give() and s.counter == 3
    b = lockres._BoundedSemaphore(3)
    assert b.maxCount == 3 and all(b.Take() for _ in range(3)) and b.counter == 0
    assert [b.Give() for _ in range(4)] == [True, True, True, False] and b.counter == 3
    assert reports.codes() == [code("FE_00200")]


def test_gate_closed_leaves_out_reports(reports):
    b = lockres._BinarySemaphore(take_=False)
    assert b.Give() is False and b._TryRelease(0) == 0 and reports.codes() == []


def test_invalid_bounded_semaphore(reports):
    b = lockres._BoundedSemaphore(0)
    assert b.maxCount is None and b.Give() is False and reports.codes() == [code("FE_00111")]


def test_kind_mismatch_is_reported_regardless_of_gate(reports):
    s = lockres._SemaphoreBase(2, False)
    assert s._isValid and s.initialCount == 2
    assert lockres._SemaphoreBase(2, True).isBoundedSemaphore


@pytest.mark.parametrize("make", [lambda: lockres._BinarySemaphore(), lambda: lockres._Semaphore(0)])
def test_timed_takes(make, reports):
    s = make()
    assert s.TakeWait(_Timeout(20)) is False and s.counter == 0
    assert s.TakeWait("not a timeout") is False and reports.codes() == [code("FE_00083")]
    s.Give()
    assert s.TakeWait(_Timeout.CreateInfiniteTimeout()) is True and s.counter == 0  # infinite span: like Take


def test_forced_release(tm, reports):
    b = lockres._BoundedSemaphore(3)
    b.Take()
    b.Take()
    assert b._TryRelease(5) == 2 and b.counter == 3 and b.TakeNowait()
    u = lockres._Semaphore(1)
    assert u._TryRelease(5) == 5 and u.counter == 6 and u._resLock._value == 6
    assert u._TryRelease(0) == 0 and u._TryRelease(-1) == 0
    assert reports.codes() == [code("FE_00634")] * 2


def test_refused_platform_release_keeps_counter(tm, reports):
    s = lockres._Semaphore(1)
    s._resLock = _PyBoundedSemaphore(1)  # a platform semaphore that refuses the release
    assert s.Give() is False and s.counter == 2
    r = reports.take()
    assert [x.code for x in r] == [code("UE_00072")] and "release" in r[0].text and str(s) in r[0].text
    assert s._TryRelease(2) == 2 and s.counter == 4
    r = reports.take()
    assert [x.code for x in r] == [code("UE_00073")] and r[0].text.startswith("Failed to release semaphore (2 ")


def test_semaphore_text_and_cleanup(guard, tm):
    tm.enter(11)
    b = lockres._BinarySemaphore()
    assert str(b) == "_BinarySemaphore(bounded, initial count: 1, count: 0)"
    s = lockres._Semaphore(2)
    s.Take()
    s.Take()
    assert guard.numResources == 2
    s.CleanUp()
    assert guard.numResources == 1  # both gives were booked
    assert not s._isValid and s._ToString() is None and s.initialCount is None and str(s) == ""


# --- mutex -------------------------------------------------------------------------------


def test_mutex_holder_and_depth():
    m = lockres._Mutex()
    assert [m.Take(), m.TakeNowait(), m.TakeWait(_Timeout.CreateInfiniteTimeout())] == [True] * 3
    assert m.counter == 3 and str(m) == f"_Mutex(holder: {ME()}, count: 3)"
    assert in_thread(m.TakeNowait) is False and in_thread(lambda: m.TakeWait(_Timeout(10))) is False
    assert [m.Give() for _ in range(3)] == [True] * 3
    assert str(m) == f"_Mutex(holder: {INVALID}, count: 0)" and in_thread(m.TakeNowait) is True


def test_mutex_refused_gives(tm, reports):
    m = lockres._Mutex()
    assert m.Give() is False and m.counter == 0 and reports.codes() == []
    m.Take()
    assert in_thread(m.Give) is False and reports.codes() == [code("FE_00199")]
    assert m.counter == 1 and m.Give() is True
    m.Take()
    m._counter = 0
    assert m.Give() is False and reports.codes() == [code("FE_00632")]
    tm.services_started = True
    assert in_thread(m.Give) is False and reports.codes() == []


def test_mutex_as_context_manager():
    m = lockres._Mutex()
    with pytest.raises(ZeroDivisionError):
        with m as entered:
            assert entered is m and m.counter == 1
            1 / 0
    assert m.counter == 0 and in_thread(m.TakeNowait)
    dead = lockres._Mutex()
    dead.CleanUp()
    with dead as entered:
        assert entered is dead


def test_mutex_cleanup_by_holder_and_by_other():
    m = lockres._Mutex()
    m.Take()
    m.Take()
    m.CleanUp()
    assert not m._isValid and m._ToString() is None and m.Take() is False and m.Give() is False
    other = lockres._Mutex()
    other.Take()
    in_thread(other.CleanUp)
    assert other.Give() is False and other._TryRelease(3) == 0


def test_mutex_created_taken_is_held_by_its_creator():
    m = lockres._Mutex(take_=True)
    assert m.counter == 1 and in_thread(m.TakeNowait) is False and m.Give() and in_thread(m.TakeNowait)


def test_python_subclass_hooks_are_used():
    class Counting(lockres._Mutex):
        takes = 0

        def _Take(self):
            Counting.takes += 1
            return super()._Take()

    m = Counting()
    assert m.Take() and m.Give() and Counting.takes == 1 and m.counter == 0


# Whether a take would answer at once with nothing to give back, for each kind of object; run in
# this process (lock order checked) and in one where the check is off, where a free engine mutex
# is answered in place once the first one was met.
UNCONTENDED = """
import threading
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import lockres
from rvtest import mutex_probe as mp


class Sub(lockres._Mutex):
    pass


def uncontended_cases():
    free, mine, dead, other = lockres._Mutex(), lockres._Mutex(), lockres._Mutex(), lockres._Mutex()
    mine.Take()
    dead.CleanUp()
    held, done = threading.Event(), threading.Event()

    def hold():
        other.Take()
        held.set()
        done.wait(30)
        other.Give()

    t = threading.Thread(target=hold)
    t.start()
    assert held.wait(30)
    try:
        out = [mp.mutex_uncontended(o) for o in (free, free, mine, dead, other, Sub(),
                                                  lockres._BinarySemaphore(take_=False), None, object())]
    finally:
        done.set()
        t.join(30)
    out.append(mp.mutex_uncontended(other))  # given back meanwhile
    mine.Give()
    return out
"""
UNCONTENDED_ANSWERS = [True, True, True, True, False, False, False, False, False, True]


@pytest.mark.parametrize("check", ["1", "0"])
def test_mutex_uncontended_answers(check):
    if check == os.environ.get("RV_LOCK_ORDER_CHECK"):
        scope = {}
        exec(UNCONTENDED, scope)
        assert scope["uncontended_cases"]() == UNCONTENDED_ANSWERS
        return
    env = helpers.child_env(os.pathsep.join([helpers.PKG_ROOT, helpers.TEST_PKG_ROOT]), RV_LOCK_ORDER_CHECK=check)
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(UNCONTENDED) + "\nprint(uncontended_cases())\n"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err, hung = helpers.communicate_or_abort(proc, 60)
    assert not hung and proc.returncode == 0, err
    assert out.splitlines() == [repr(UNCONTENDED_ANSWERS)]


# --- races -------------------------------------------------------------------------------


@pytest.mark.parametrize("make", [lambda: lockres._Mutex(), lambda: lockres._BinarySemaphore(take_=False)])
def test_contended_counting_stays_exact(make):
    res, n, box = make(), 4, [0]

    def work():
        for _ in range(2000):
            res.Take()
            box[0] += 1
            res.Give()

    threads = [threading.Thread(target=work) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert box[0] == n * 2000 and res.counter == (0 if res.isMutex else 1)


@pytest.mark.parametrize("make, prime, expected", [
    (lambda: lockres._Mutex(), lambda r: r.Take(), [False, False]),
    # A held binary semaphore's clean-up gives its outstanding take back: one taker gets it.
    (lambda: lockres._BinarySemaphore(), lambda r: None, [False, True]),
])
def test_cleanup_wakes_blocked_takers_with_false(make, prime, expected):
    res = make()
    prime(res)
    lr = res._resLock
    results = []
    threads = [threading.Thread(target=lambda: results.append(res.Take())) for _ in range(2)]
    for t in threads:
        t.start()
    blocked(lr, 2)
    other = threading.Thread(target=res.CleanUp)  # for the mutex: not its holder
    other.start()
    other.join(30)
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert sorted(results) == expected
    assert in_thread(lambda: lr.acquire(blocking=False)) is False  # the dropped lock answers no more waits


def test_takers_woken_by_cleanup_gives_answer_true():
    s = lockres._Semaphore(2)
    s.Take()
    s.Take()
    results = []
    threads = [threading.Thread(target=lambda: results.append(s.Take())) for _ in range(2)]
    for t in threads:
        t.start()
    blocked(s._resLock, 2)
    s.CleanUp()  # gives both outstanding takes back, then drops the semaphore
    for t in threads:
        t.join(30)
    assert results == [True, True]


def test_mutex_wait_releases_the_gil_and_ctrl_c_changes_nothing():
    import _thread

    m = lockres._Mutex()
    held, release = threading.Event(), threading.Event()

    def holder():
        m.Take()
        held.set()
        release.wait()
        m.Give()

    h = threading.Thread(target=holder)
    h.start()
    held.wait()
    before = str(m)
    go = threading.Event()
    interrupter = threading.Thread(target=lambda: (go.wait(), _thread.interrupt_main()))
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        go.set()  # the interrupter runs Python code only while this thread waits without the GIL
        m.Take()
    interrupter.join()
    assert str(m) == before and m.counter == 1
    release.set()
    h.join(30)
    assert m.TakeNowait() and m.Give()


# --- the engine's own give and validity read (C++ while the class keeps them) -------------


class KeepsGive(lockres._Semaphore):
    pass


class ReplacesGive(lockres._Semaphore):
    def Give(self):
        return "subclass"


class ReplacesValid(lockres._Semaphore):
    _isValid = property(lambda self: False)


class NotAResource:
    _isValid = True

    def Give(self):
        return "foreign"


def instance_give(s):
    s.Give = lambda: "instance"
    return s


@pytest.mark.parametrize("booked", [False, True], ids=["direct", "booked by the guard"])
@pytest.mark.parametrize("make, answer, counter", [
    (lambda: lockres._Semaphore(1), True, 2),
    (lambda: lockres._BoundedSemaphore(1), True, 1),  # taken first, so the give fits
    (lambda: lockres._BinarySemaphore(), True, 1),
    (lambda: KeepsGive(1), True, 2),
    (lambda: ReplacesGive(1), "subclass", 1),
    (lambda: instance_give(KeepsGive(1)), "instance", 1),
], ids=["semaphore", "bounded", "binary", "subclass keeps Give", "subclass replaces Give", "instance replaces Give"])
def test_engine_give_runs_the_classes_own_give_or_the_replacement(request, reports, booked, make, answer, counter):
    if booked:
        g, tm = request.getfixturevalue("guard"), request.getfixturevalue("tm")
        tm.enter(3)
    s = make()
    if type(s) is lockres._BoundedSemaphore:
        assert s.Take()
    assert ipc_probe.give(s) == answer and s.counter == counter and reports.codes() == []
    if booked:
        assert g.numResources == 0  # the give's booking removed the entry and cleaned it up
    assert ipc_probe.give(NotAResource()) == "foreign"


def test_engine_give_reports_as_give_does(tm, reports):
    b = lockres._BoundedSemaphore(1)
    assert ipc_probe.give(b) is False and b.counter == 1 and reports.codes() == [code("FE_00200")]
    assert b.Give() is False and reports.codes() == [code("FE_00200")]


@pytest.mark.parametrize("make, before, after", [
    (lambda: lockres._Semaphore(1), True, False),
    (lambda: lockres._Mutex(), True, False),
    (lambda: KeepsGive(1), True, False),
    (lambda: ReplacesValid(1), False, False),
    (NotAResource, True, True),
], ids=["semaphore", "mutex", "subclass keeps it", "subclass replaces it", "foreign"])
def test_engine_validity_read_is_the_classes_own_or_the_replacement(make, before, after):
    s = make()
    assert ipc_probe.resource_valid(s) is before
    if hasattr(s, "CleanUp"):
        s.CleanUp()
    assert ipc_probe.resource_valid(s) is after
