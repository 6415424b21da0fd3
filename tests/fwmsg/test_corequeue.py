"""Framework queue (today's scope): construction, factories, non-waiting push and pop, the
polling pop of a queue that blocks on its size, sizes and clean-up."""
import threading

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue import _CoreQueue as Q

O = Q.EQOption


@pytest.mark.parametrize("args, capacity, option", [
    ((), 0, O.eNone),
    ((O.eNone, 5), 5, O.eNone),
    ((O.eBlockOnQueueSize,), 2, O.eBlockOnQueueSize),
    ((O.eBlockOnQueueSize | O.eExceptionOnQueueSize, 3), 3, O.eBlockOnQueueSize),
])
def test_construction(args, capacity, option):
    q = Q(*args)
    assert q.capacity == capacity and q.qsize == 0 and q.isEmpty
    assert q.isBlockingOnQueueSize is (option is O.eBlockOnQueueSize)


@pytest.mark.parametrize("args, expect", [((None, 1), "FE_00454"), ((O.eBlockOnQueueSize, 0), "FE_00455")])
def test_refused_sizes(reports, args, expect):
    q = Q(*args)
    assert code(expect) in reports.codes()
    assert q.capacity is None and q.PushNowait(1) is False and q._bCleanedUp


def test_factories_push_pop_fifo_and_lifo():
    q = Q.CreateInstance(maxSize_=2)
    assert [q.PushNowait(i) for i in range(3)] == [True, True, False] and q.isFull
    assert [q.PopNowait() for _ in range(3)] == [0, 1, None]
    lifo = Q.CreateInstance(bFIFO_=False)
    lifo.PushNowait(1)
    lifo.PushNowait(2)
    assert lifo.PopNowait() == 2 and Q.CreateInstance(1) is None
    assert (Q.GetFiniteQueueMinSize(), Q.GetFiniteQueueDefaultSize()) == (2, 200)


def test_polling_pop(reports):
    q = Q.CreateInstanceBlockingOnSize(4)
    assert q.PopBlockingQueue(1) is None
    pushed = threading.Event()

    def push():
        pushed.wait(5)
        q.PushNowait("x")

    th = threading.Thread(target=push)
    th.start()
    pushed.set()
    assert q.PopBlockingQueue(10000) == "x"
    th.join(5)
    assert Q.CreateInstance().PopBlockingQueue() is None and reports.codes() == [code("VFE_00529")]


def test_clean_up_drops_entries():
    q = Q.CreateInstance()
    q.PushNowait(object())
    q.CleanUp()
    assert q.qsize == 0 and q.PushNowait(1) is False and q.PopNowait() is None and q.capacity is None
