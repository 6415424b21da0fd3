"""The platform's lock types under the engine's names: the host's interface and refusals,
one type for every module, waits that release the GIL and answer Ctrl-C on the main thread."""
import _thread
import pickle
import threading
import weakref

import pytest

from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import lockresb, lockresg
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit
from redovurava._qrte._duv.fwssys.fwcore.logging import logdecls

RLock, Sem, BSem = lockresb._PyRLock, lockresb._PySemaphore, lockresb._PyBoundedSemaphore


def test_one_type_for_every_module():
    assert taskkit._PyRLock is lockresg._PyRLock is logdecls._PyRLock is RLock
    assert RLock.__module__ == lockresb.__name__ and issubclass(BSem, Sem)


@pytest.mark.parametrize("make, call, exc", [
    (RLock, lambda l: l.release(), RuntimeError),
    (RLock, lambda l: l.acquire(False, 1), ValueError),
    (RLock, lambda l: l.acquire(timeout=-2), ValueError),
    (RLock, lambda l: l.acquire(timeout=1e300), OverflowError),
    (RLock, lambda l: l.acquire(1, 2, 3), TypeError),
    (RLock, lambda l: l.acquire(nope=1), TypeError),
    (lambda: BSem(1), lambda s: s.release(), ValueError),
    (lambda: BSem(2), lambda s: s.release(2), ValueError),
    (lambda: Sem(1), lambda s: s.release(0), ValueError),
    (lambda: Sem(1), lambda s: s.acquire(False, 1), ValueError),
    (lambda: Sem(-1), None, ValueError),
    (lambda: pickle.dumps(RLock()), None, TypeError),
])
def test_refusals_of_the_host(make, call, exc):
    with pytest.raises(exc):
        obj = make()
        call(obj)


def test_rlock_is_reentrant_and_owned():
    lock = RLock()
    assert lock.acquire() and lock.acquire(blocking=False) and lock.acquire(timeout=0.5)
    assert lock._is_owned() and lock._recursion_count() == 3 and "locked" in repr(lock)
    got = []
    t = threading.Thread(target=lambda: got.append(lock.acquire(blocking=False)))
    t.start()
    t.join()
    assert got == [False]
    for _ in range(3):
        lock.release()
    assert not lock._is_owned() and weakref.ref(lock)() is lock


def test_semaphores_count_and_bound():
    s, b = Sem(), BSem(2)
    s.release(3)
    assert s._value == 4 and [s.acquire(False) for _ in range(5)] == [True] * 4 + [False]
    assert b.acquire() and b.acquire(timeout=0) and not b.acquire(timeout=0.01) and b._value == 0
    b.release(2)
    assert b._value == b._initial_value == 2 and not s.acquire(timeout=-1)
    with b:
        assert b._value == 1


def test_condition_works_on_the_rlock():
    cond, ready = threading.Condition(RLock()), []

    def notifier():
        with cond:
            ready.append(1)
            cond.notify()

    with cond:
        t = threading.Thread(target=notifier)
        t.start()
        assert cond.wait_for(lambda: ready, timeout=10)
    t.join()


@pytest.mark.parametrize("make, take", [(RLock, lambda l: l.acquire()), (lambda: Sem(0), lambda s: s.acquire())])
def test_a_wait_releases_the_gil(make, take):
    lock, blocked_taker_done = make(), threading.Event()
    if isinstance(lock, RLock):
        holder_ready, free = threading.Event(), threading.Event()

        def holder():
            lock.acquire()
            holder_ready.set()
            free.wait()
            lock.release()

        h = threading.Thread(target=holder)
        h.start()
        holder_ready.wait()
    t = threading.Thread(target=lambda: (take(lock), blocked_taker_done.set()))
    t.start()
    # The taker waits; this thread runs Python code meanwhile, so the GIL is free.
    counted = sum(range(100000))
    assert counted and not blocked_taker_done.is_set()
    if isinstance(lock, RLock):
        free.set()
        h.join()
    else:
        lock.release()
    t.join(10)
    assert blocked_taker_done.is_set()


@pytest.mark.parametrize("make", [RLock, lambda: Sem(0)])
def test_ctrl_c_ends_a_wait_on_the_main_thread(make):
    lock = make()
    if isinstance(lock, RLock):
        held, done = threading.Event(), threading.Event()
        h = threading.Thread(target=lambda: (lock.acquire(), held.set(), done.wait(), lock.release()))
        h.start()
        held.wait()
    go = threading.Event()
    interrupter = threading.Thread(target=lambda: (go.wait(), _thread.interrupt_main()))
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        go.set()  # the interrupter gets the GIL once this thread waits in acquire
        lock.acquire()
    interrupter.join()
    if isinstance(lock, RLock):
        assert not lock._is_owned()
        done.set()
        h.join()
    else:
        assert lock._value == 0


def test_subclasses_take_their_own_arguments():
    class Named(RLock):
        def __init__(self, name):
            self.name = name

    class Counting(BSem):
        def __init__(self, n):
            super().__init__(n)

    lock, sem = Named("x"), Counting(2)
    assert lock.name == "x" and lock.acquire() and sem._value == sem._initial_value == 2
    lock.release()
    with pytest.raises(TypeError):
        RLock(1)
