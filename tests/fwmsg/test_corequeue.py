"""Framework queue: construction and its refusals, the flag helpers, push and pop by option
and order, the shutdown gate, the polling pop (wakes at once on a push, on clean-up and, unless a kick
ends it, when the gate closes), clean-up of the entries, and producers racing one polling consumer."""
import collections
import threading
import time

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.assys import ssyscommons as S
from redovurava._qrte._duv.fwssys.assys.ifs.iflcreqsvc import _HCSLZ
from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsSlotsObject
from redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue import _CoreQueue as Q
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from rvtest import ipc_probe

O, St = Q.EQOption, Q.EQState


class Gate(_HCSLZ):
    closed = False

    def _HMLZAC(self):
        return self.closed


@pytest.fixture
def gate():
    before = S._HMDivCF()
    g = Gate()
    S._SSysCommons._HMDivCG(g)
    yield g
    S._SSysCommons._HMDivCG(before)


def wait_for_waiter(q, n=1):
    """Until `n` polling pops of `q` are inside their wait (the test's timeout ends a hang)."""
    while ipc_probe.queue_waiters(q) < n:
        time.sleep(0)


@pytest.mark.parametrize("args, capacity, option", [
    ((), 0, O.eNone),
    ((O.eNone, 0), 0, O.eNone),
    ((O.eNone, 5), 5, O.eNone),
    ((O.eBlockOnQueueSize,), 2, O.eBlockOnQueueSize),
    ((O.eExceptionOnQueueSize, 7, False), 7, O.eExceptionOnQueueSize),
    ((O.eBlockOnQueueSize | O.eExceptionOnQueueSize, 3), 3, O.eBlockOnQueueSize),
    ((O.eNone, 2**70), 2**70, O.eNone),  # past the native range: in effect unbounded
    ((O.eBlockOnQueueSize, 2**64), 2**64, O.eBlockOnQueueSize),
])
def test_construction(args, capacity, option):
    q = Q(*args)
    assert q.capacity == capacity and q.qsize == 0 and q.isEmpty and not q.isFull
    assert q.isFIFO is (args[2:] != (False,))
    assert q.hasInfiniteSize is (capacity == 0) and q.hasFiniteSize is (capacity != 0)
    assert q.isBlockingOnQueueSize is (option is O.eBlockOnQueueSize)
    assert q.isRaisingExceptionOnQueueSize is (option is O.eExceptionOnQueueSize)
    if capacity == 0 or capacity > 3:
        assert all(q.PushNowait(i) for i in range(3)) and not q.isFull and q.qsize == 3


@pytest.mark.parametrize("args, expect", [
    ((None, 1), "FE_00454"),
    ((O.eBlockOnQueueSize, 1), "FE_00454"),
    ((O.eBlockOnQueueSize, 0), "FE_00455"),
    ((O.eExceptionOnQueueSize, 0), "FE_00455"),
    ((None, -1), None),
    ((None, -2**70), None),
    ((None, 2.5), None),
    ((None, "3"), None),
    ((St.eFull,), None),
])
def test_refused_construction(reports, args, expect):
    q = Q(*args)
    if expect:
        assert reports.codes() == [code(expect)]
    assert q._bCleanedUp and q.capacity is None and q.isFIFO is None
    assert not q.hasFiniteSize and not q.hasInfiniteSize and q.PushNowait(1) is False
    q.CleanUp()


@pytest.mark.parametrize("factory", [Q.CreateInstanceBlockingOnSize, Q.CreateInstanceExceptionOnSize])
def test_factories(factory):
    assert factory().capacity == 2 and factory(0) is None and factory(1) is None
    assert Q.CreateInstance().hasInfiniteSize and Q.CreateInstance(1) is None
    assert (Q.GetFiniteQueueMinSize(), Q.GetFiniteQueueDefaultSize()) == (2, 200)


def test_flag_helpers():
    assert O.IsQOptionFlagSet(None, O.eBlockOnQueueSize) is False
    assert O.IsQOptionFlagSet(O.eBlockOnQueueSize, O.eBlockOnQueueSize)
    assert O.AddQOptionFlag(O.eNone, O.eExceptionOnQueueSize) == O.eExceptionOnQueueSize
    assert O.RemoveQOptionFlag(O.eBlockOnQueueSize | O.eExceptionOnQueueSize, O.eBlockOnQueueSize) == 1
    assert St.IsBlockingState(St.eIdle) and not St.IsBlockingState(St.eDtor)
    assert not St.IsBlockingState(St.eEmpty) and not St.IsBlockingState(None)
    assert St.IsBlockingDtorState(St.eDtor | St.eFull) and not St.IsBlockingFullState(None)
    assert St.IsBlockingEmptyState(St.eEmpty) and St.AddQState(St.eIdle, St.eFull) == St.eFull
    assert St.RemoveQState(St.eFull | St.eDtor, St.eFull) == St.eDtor and St.IsQStateSet(St.eDtor, St.eDtor)


@pytest.mark.parametrize("push", ["Push", "PushNowait"])
@pytest.mark.parametrize("pop", ["Pop", "PopNowait"])
@pytest.mark.parametrize("factory", [Q.CreateInstance, Q.CreateInstanceBlockingOnSize])
def test_full_and_empty_refuse_at_once(factory, push, pop):
    q = factory(2)
    assert [getattr(q, push)(i) for i in range(3)] == [True, True, False] and q.isFull
    assert [getattr(q, pop)() for _ in range(3)] == [0, 1, None]


def test_raising_queue_keeps_its_entries():
    q = Q.CreateInstanceExceptionOnSize(2)
    full = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_CoreQueue_TID_003).format("")
    empty = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_CoreQueue_TID_004).format("")
    with pytest.raises(ValueError, match=empty):
        q.PopNowait()
    q.Push("a")
    q.Push("b")
    for _ in range(2):
        with pytest.raises(ValueError, match=full):
            q.PushNowait("c")
    assert q.qsize == 2 and q.Pop() == "a" and q.PushNowait("c") and q.ToString() == ""


@pytest.mark.parametrize("fifo, expect", [(True, [1, 2, 3]), (False, [3, 2, 1])])
def test_order(fifo, expect):
    q = Q.CreateInstance(bFIFO_=fifo)
    for i in (1, 2, 3):
        q.PushNowait(i)
    assert [q.PopNowait() for _ in range(3)] == expect
    assert q.PushNowait(None) and q.qsize == 1 and q.PopNowait() is None and q.isEmpty


@pytest.mark.parametrize("fifo", [True, False])
def test_order_through_growth_wrap_and_shrink(fifo):
    # bursts that grow the store past its first size, drain it to a few entries (the front
    # moves round the store) and refill it, against a plain deque's answers
    q, model, n = Q.CreateInstance(bFIFO_=fifo), collections.deque(), 0
    for burst, keep in [(3, 1), (9, 2), (40, 3), (7, 0), (100, 5), (1, 1)]:
        for _ in range(burst):
            n += 1
            assert q.PushNowait(n)
            model.append(n)
        while len(model) > keep:
            assert q.PopNowait() == (model.popleft() if fifo else model.pop())
        assert q.qsize == len(model)
    left = [q.PopNowait() for _ in range(len(model))]
    assert left == (list(model) if fifo else list(reversed(model))) and q.isEmpty


def test_waiting_push_and_pop_need_a_finite_timeout(reports):
    q = Q.CreateInstance()
    q.PushNowait(1)
    assert q.PushWait(2, _Timeout.CreateInfiniteTimeout()) is False
    assert q.PopWait(_Timeout.CreateInfiniteTimeout()) is None and q.qsize == 1 and reports.codes() == []
    assert q.PushWait(2, 5) is False and reports.codes() == [code("FE_00083")]
    t = _Timeout.CreateTimeoutMS(100)
    assert q.PushWait(2, t) and q.PopWait(t) == 1 and q.PopWait(timeout_=t) == 2


def test_closed_gate_refuses_and_keeps_entries(gate):
    q = Q.CreateInstance()
    q.PushNowait("kept")
    gate.closed = True
    assert q.PushNowait(1) is False and q.Push(1) is False and q.PopNowait() is None and q.Pop() is None
    gate.closed = False
    assert q.qsize == 1 and q.PopNowait() == "kept"


def test_polling_pop(reports):
    q = Q.CreateInstanceBlockingOnSize(10)
    q.PushNowait("ready")
    assert q.PopBlockingQueue() == "ready"
    for span in (2**70, 2**1100):  # an entry is there: no sleep, whatever the span
        q.PushNowait(span)
        assert q.PopBlockingQueue(span) == span
    for span in (None, 0, -5, 1, -2**70):
        assert q.PopBlockingQueue(span) is None
    plain = Q.CreateInstance()
    plain.PushNowait(1)
    assert plain.PopBlockingQueue(10000) is None and plain.qsize == 1 and reports.codes() == [code("VFE_00529")]


def test_polling_pop_returns_on_push_long_before_its_span():
    q = Q.CreateInstanceBlockingOnSize(4)
    got = []
    th = threading.Thread(target=lambda: got.append(q.PopBlockingQueue(600000)))
    th.start()
    wait_for_waiter(q)
    q.PushNowait("x")
    th.join()
    assert got == ["x"] and ipc_probe.queue_waiters(q) == 0


def test_clean_up_and_closing_gate_wake_a_sleeping_pop(gate):
    for wake in ("clean-up", "gate"):
        q = Q.CreateInstanceBlockingOnSize(4)
        got = []
        th = threading.Thread(target=lambda: got.append(q.PopBlockingQueue(600000)))
        th.start()
        wait_for_waiter(q)
        ipc_probe.wake_queue_waiters()  # the gate is still open: the waiter goes on sleeping
        if wake == "clean-up":
            q.CleanUp()
        else:
            gate.closed = True
            ipc_probe.wake_queue_waiters()
        th.join()
        assert got == [None]
        gate.closed = False


@pytest.mark.parametrize("wake, expect", [
    ("push", "x"),
    ("kick", None),
    ("kick before the wait", None),  # a kick after the count was read still ends the wait
    ("clean-up", None),
])
def test_wait_without_span_ends_at_a_push_a_kick_or_the_clean_up(gate, wake, expect):
    q = Q.CreateInstanceBlockingOnSize(4)
    since = ipc_probe.queue_kicks(q)
    if wake == "kick before the wait":
        ipc_probe.kick_queue(q)
    got = []
    th = threading.Thread(target=lambda: got.append(ipc_probe.pop_until_kicked(q, since)), daemon=True)
    th.start()
    if wake != "kick before the wait":
        wait_for_waiter(q)
        ipc_probe.wake_queue_waiters()  # the gate is still open: the waiter goes on sleeping
        if wake == "push":
            q.PushNowait("x")
        elif wake == "kick":
            ipc_probe.kick_queue(q)
        else:
            q.CleanUp()
    th.join(30)
    assert not th.is_alive() and got == [expect]


@pytest.mark.parametrize("wait", ["without span", "within a span"])
@pytest.mark.parametrize("then", ["kick", "clean-up"])
def test_closing_gate_leaves_a_wait_that_a_kick_ends_asleep(gate, wait, then):
    """The gate's closing ends the plain polling pops at once; a wait that a kick ends sleeps on
    without waking (its consumer would only ask its state and wait again): the next kick or the
    clean-up ends it."""
    plain, kicked = Q.CreateInstanceBlockingOnSize(4), Q.CreateInstanceBlockingOnSize(4)
    since, done, got = ipc_probe.queue_kicks(kicked), threading.Event(), []
    pop = (lambda: ipc_probe.pop_until_kicked(kicked, since)) if wait == "without span" else (
        lambda: ipc_probe.pop_kicked_within(kicked, 600000, since))
    plain_got = []
    ths = [threading.Thread(target=lambda: plain_got.append(plain.PopBlockingQueue(600000)), daemon=True),
           threading.Thread(target=lambda: (got.append(pop()), done.set()), daemon=True)]
    for th in ths:
        th.start()
    wait_for_waiter(plain)
    wait_for_waiter(kicked)
    wakes = ipc_probe.queue_pop_wakes()
    gate.closed = True
    ipc_probe.wake_queue_waiters()
    ths[0].join(30)
    assert plain_got == [None] and ipc_probe.queue_pop_wakes() == wakes + 1
    assert not done.wait(0.2) and ipc_probe.queue_waiters(kicked) == 1
    if then == "kick":
        ipc_probe.kick_queue(kicked)
    else:
        kicked.CleanUp()
    assert done.wait(30) and got == [None]
    assert ipc_probe.queue_pop_wakes() == wakes + 2


def closed_queue(gate, closed_by):
    """A blocking queue with an entry, then closed by the shutdown gate or by its clean-up."""
    q = Q.CreateInstanceBlockingOnSize(4)
    q.PushNowait(1)
    if closed_by == "gate":
        gate.closed = True
    else:
        q.CleanUp()
    return q


@pytest.mark.parametrize("closed_by", ["gate", "clean-up"])
def test_wait_without_span_on_a_closed_queue_waits_for_the_kick(gate, closed_by):
    """Nothing can come any more: the wait neither returns at once (its caller would spin) nor
    stays past the kick that announces a change."""
    q = closed_queue(gate, closed_by)
    since, done, got = ipc_probe.queue_kicks(q), threading.Event(), []
    th = threading.Thread(target=lambda: (got.append(ipc_probe.pop_until_kicked(q, since)), done.set()), daemon=True)
    th.start()
    assert not done.wait(0.2)
    ipc_probe.kick_queue(q)
    assert done.wait(30) and got == [None]
    th.join()


@pytest.mark.parametrize("closed_by", ["gate", "clean-up"])
def test_polling_pop_on_a_closed_queue_sleeps_its_span(gate, closed_by):
    q = closed_queue(gate, closed_by)
    start = time.monotonic()
    assert q.PopBlockingQueue(30) is None
    assert time.monotonic() - start >= 0.025


def test_clean_up_cleans_framework_entries():
    q = Q.CreateInstance()
    objs = [_AbsSlotsObject(), _AbsSlotsObject()]
    plain = [1]
    for e in (objs[0], plain, objs[1]):
        q.PushNowait(e)
    q.CleanUp()
    assert all(o._bCleanedUp for o in objs) and plain == [1]
    assert q.capacity is None and not q.hasFiniteSize and not q.hasInfiniteSize and q.qsize == 0
    assert q.PushNowait(2) is False and q.PopNowait() is None
    q.CleanUp()


def test_producers_and_one_polling_consumer():
    producers, per = 4, 3000
    q = Q.CreateInstanceBlockingOnSize(200)
    seen = {p: [] for p in range(producers)}
    start = threading.Event()

    def produce(p):
        start.wait()
        for i in range(per):
            while not q.PushNowait((p, i)):  # full: the consumer is behind
                time.sleep(0)

    def consume():
        for _ in range(producers * per):
            e = None
            while e is None:
                e = q.PopBlockingQueue(600000)
            seen[e[0]].append(e[1])

    threads = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    threads.append(threading.Thread(target=consume))
    for th in threads:
        th.start()
    start.set()
    for th in threads:
        th.join()
    assert all(seen[p] == list(range(per)) for p in range(producers)) and q.isEmpty


class KeepsAll(Q):
    pass


class ReplacesBlocking(Q):
    isBlockingOnQueueSize = property(lambda self: False)


@pytest.mark.parametrize("make, answer", [
    (Q.CreateInstanceBlockingOnSize, 1),
    (Q.CreateInstanceExceptionOnSize, 0),
    (Q.CreateInstance, 0),
    (lambda: KeepsAll(O.eBlockOnQueueSize, 2), -1),
    (lambda: ReplacesBlocking(O.eBlockOnQueueSize, 2), -1),
], ids=["blocking", "raising", "unbounded", "subclass keeps it", "subclass replaces it"])
def test_engine_read_of_blocking_on_size_is_the_exact_classes_own(make, answer):
    q = make()
    assert ipc_probe.queue_blocking(q) == answer
    if answer >= 0:
        assert q.isBlockingOnQueueSize is bool(answer)
        q.CleanUp()
        assert ipc_probe.queue_blocking(q) == 0 and q.isBlockingOnQueueSize is False


@pytest.mark.parametrize("fifo", [True, False])
def test_batched_pops_give_what_single_pops_give(fifo):
    # bursts taken several at a time (the store shrinks once per batch), against a plain deque; a
    # list that the caller holds elsewhere, or that holds entries, keeps them and gets the batch after
    q, model, n = Q.CreateInstance(bFIFO_=fifo), collections.deque(), 0
    for burst, take, keep in [(3, 2, 1), (40, 7, 3), (100, 1000, 0), (70, 64, 6), (1, 1, 6)]:
        for _ in range(burst):
            n += 1
            assert q.PushNowait(n)
            model.append(n)
        while len(model) > keep:
            want = [model.popleft() if fifo else model.pop() for _ in range(min(take, len(model) - keep))]
            got, out = ipc_probe.pop_nowait_into(q, len(want), [])
            assert (got, out) == (len(want), want)
        assert q.qsize == len(model)
    held = ["x"]
    got, out = ipc_probe.pop_nowait_into(q, 2, held)
    first = [model.popleft() if fifo else model.pop() for _ in range(2)]
    assert got == 2 and out is held and held == ["x"] + first
    rest = list(model) if fifo else list(reversed(model))
    kept = []
    alias = kept  # a second holder: the caller's own list is filled
    assert ipc_probe.pop_nowait_into(q, 100, kept) == (len(rest), rest) and alias == rest and q.isEmpty


@pytest.mark.parametrize("fifo", [True, False])
def test_batched_pops_end_at_a_none_entry_and_at_an_empty_raising_queue(fifo):
    q = Q.CreateInstance(bFIFO_=fifo)
    for e in ([1, None, 2] if fifo else [2, None, 1]):
        q.PushNowait(e)
    # the None entry is taken and ends the batch, as a pop that finds none
    assert ipc_probe.pop_nowait_into(q, 3, []) == (1, [1]) and q.qsize == 1
    assert ipc_probe.pop_nowait_into(q, 3, []) == (1, [2]) and q.isEmpty
    r = Q.CreateInstanceExceptionOnSize(3)
    r.PushNowait("a")
    empty = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_CoreQueue_TID_004).format("")
    with pytest.raises(ValueError, match=empty):
        ipc_probe.pop_nowait_into(r, 2, [])
    assert r.isEmpty
    r.PushNowait("b")
    assert ipc_probe.pop_nowait_into(r, 1, []) == (1, ["b"])
