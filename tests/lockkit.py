"""A query asked while another thread holds the lock it reads under. Test files import it as
`lockkit`."""
import os
import threading
import time

from rvtest import sync_probe


def answer_while_held_elsewhere(lock, change, query):
    """Runs `query` while another thread holds `lock` (a `_PyRLock`): the holder waits until the
    query waits for the lock (5 s at most), runs `change` and gives the lock back. Answers what the
    query answered, after checking that it did wait. The holder holds the engine's lock from Python,
    where the engine's own paths never do: the lock order's check is suspended on its thread."""
    held, waited = threading.Event(), []

    def holder():
        with sync_probe.lock_order_unchecked():
            lock.acquire()
            held.set()
            end = time.monotonic() + 5
            while lock._waiters < 1 and time.monotonic() < end:
                os.sched_yield()
            waited.append(lock._waiters >= 1)
            change()  # the holder takes the lock once more
            lock.release()

    h = threading.Thread(target=holder)
    h.start()
    assert held.wait(10)
    answer = query()
    h.join(10)
    assert not h.is_alive() and waited == [True]
    return answer
