"""Sync resources against the threading library: the engine's mutex and semaphores (their
public Take/Give) and the native lock types, uncontended and with 2 and 4 threads taking
and giving the same object (one call there is a whole run: every thread takes and gives
ROUND times, thread start and join included on both sides)."""
import threading

from benchkit import row
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import lockres, lockresb

ROUND = 2000


def contended(nthreads, work):
    """One run: `nthreads` threads each calling `work` ROUND times."""

    def loop():
        for _ in range(ROUND):
            work()

    threads = [threading.Thread(target=loop) for _ in range(nthreads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def take_give(res):
    def work():
        res.Take()
        res.Give()
    return work


def with_block(lock):
    def work():
        with lock:
            pass
    return work


def acquire_release(lock):
    def work():
        lock.acquire()
        lock.release()
    return work


def give_take(res):
    def work():
        res.Give()
        res.Take()
    return work


def release_acquire(sem):
    def work():
        sem.release()
        sem.acquire()
    return work


m, R, L = lockres._Mutex(), threading.RLock(), threading.Lock()
row("_Mutex Take+Give vs RLock acquire+release", "m.Take(); m.Give()", "r.acquire(); r.release()", m=m, r=R)
row("_Mutex Take+Give vs Lock acquire+release", "m.Take(); m.Give()", "l.acquire(); l.release()", m=m, l=L)
row("_Mutex with vs RLock with", "with m: pass", "with r: pass", m=m, r=R)
row("_PyRLock acquire+release vs RLock", "p.acquire(); p.release()", "r.acquire(); r.release()",
    p=lockresb._PyRLock(), r=R)
row("_PySemaphore release+acquire vs Semaphore", "p.release(); p.acquire()", "s.release(); s.acquire()",
    p=lockresb._PySemaphore(0), s=threading.Semaphore(0))
row("_BinarySemaphore Take+Give vs BoundedSemaphore(1)", "b.Take(); b.Give()", "s.acquire(); s.release()",
    b=lockres._BinarySemaphore(take_=False), s=threading.BoundedSemaphore(1))
row("_Semaphore Give+Take vs Semaphore", "b.Give(); b.Take()", "s.release(); s.acquire()",
    b=lockres._Semaphore(0), s=threading.Semaphore(0))

for n in (2, 4):
    row(f"_Mutex Take+Give, {n} threads x {ROUND}", "run(n, a)", "run(n, b)", run=contended, n=n,
        a=take_give(m), b=acquire_release(R))
    row(f"_Mutex with, {n} threads x {ROUND}", "run(n, a)", "run(n, b)", run=contended, n=n,
        a=with_block(m), b=with_block(R))
    row(f"_PyRLock acquire+release, {n} threads x {ROUND}", "run(n, a)", "run(n, b)", run=contended, n=n,
        a=acquire_release(lockresb._PyRLock()), b=acquire_release(R))
    row(f"_Semaphore Give+Take, {n} threads x {ROUND}", "run(n, a)", "run(n, b)", run=contended, n=n,
        a=give_take(lockres._Semaphore(0)), b=release_acquire(threading.Semaphore(0)))
