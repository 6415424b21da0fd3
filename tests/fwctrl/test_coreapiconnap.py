"""API access point: publication and withdrawal of the connector under its access lock (a
re-entrant lock: the engine's own, or any object with acquire and release), the connection
query, and the reset by the IPC deputy."""
import os
import threading

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP


def members():
    return AP._CoreApiConnectorAP__theCAL, AP._CoreApiConnectorAP__theFwCN


def test_publication_and_withdrawal():
    conn, lock, other = object(), _PyRLock(), _PyRLock()
    assert AP._APIsCoreApiConnected() is False and members() == (None, None)
    AP._APSetCoreApiConnector(conn, None)  # no lock given and none set: nothing is published
    assert members() == (None, None)
    AP._APSetCoreApiConnector(conn, lock)
    assert AP._APIsCoreApiConnected() is True and members() == (lock, conn)
    AP._APSetCoreApiConnector(conn, other)  # a lock that is set stays
    assert members() == (lock, conn)
    AP._APSetCoreApiConnector(None, None)
    assert AP._APIsCoreApiConnected() is False and members() == (None, None)
    AP._APSetCoreApiConnector(conn, lock)
    AP._DepInjection(0)
    assert AP._APIsCoreApiConnected() is False and members() == (None, None)


class WatchedLock:
    """A re-entrant lock that notes when a thread has to wait for it."""

    def __init__(self):
        self._l, self.waiting = threading.RLock(), threading.Event()

    def acquire(self):
        if not self._l.acquire(blocking=False):
            self.waiting.set()
            self._l.acquire()
        return True

    def release(self):
        self._l.release()


@pytest.mark.parametrize("kind", ["engine", "other"])
def test_publication_by_the_holder_of_the_lock(kind):
    """The publishing connector holds its API lock when it publishes: the access point takes it
    again on the same thread (re-entrant) and gives it back once."""
    lock = _PyRLock() if kind == "engine" else WatchedLock()
    conn = object()
    lock.acquire()
    try:
        AP._APSetCoreApiConnector(conn, lock)
        assert members() == (lock, conn)
    finally:
        lock.release()
    got = []
    th = threading.Thread(target=lambda: got.append(AP._APIsCoreApiConnected()))
    th.start()
    th.join(10)
    assert got == [True]  # the lock is free again
    AP._APSetCoreApiConnector(None, None)


@pytest.mark.parametrize("kind", ["engine", "other"])
def test_query_never_waits_for_the_access_lock(kind):
    """The connection query reads the connector member as it stands: a holder of the access lock
    (the publishing thread) does not keep it waiting, and no lock is taken for it."""
    lock = _PyRLock() if kind == "engine" else WatchedLock()
    AP._APSetCoreApiConnector(object(), lock)
    try:
        lock.acquire()
        got = []
        th = threading.Thread(target=lambda: got.append(AP._APIsCoreApiConnected()))
        th.start()
        th.join(10)
        assert not th.is_alive() and got == [True]
        if kind == "engine":
            assert lock._waiters == 0
        else:
            assert not lock.waiting.is_set()
        lock.release()
    finally:
        AP._APSetCoreApiConnector(None, None)


@pytest.mark.parametrize("holder", ["nobody", "this thread", "another thread"])
def test_forwarded_query_reads_the_connector_as_under_the_access_lock(holder):
    """A forwarded query reads the connector without waiting while the engine access lock is free
    or held by the calling thread; held by another thread, the read waits until it is given back."""
    lock, seen, released = _PyRLock(), [], threading.Event()

    class Found:
        def _GetXTask(self, uid):
            seen.append(released.is_set())
            return uid

    AP._APSetCoreApiConnector(Found(), lock)
    try:
        if holder != "another thread":
            if holder == "this thread":
                lock.acquire()
            assert AP._APGetXTask(5) == 5 and seen == [False] and lock._waiters == 0
            if holder == "this thread":
                lock.release()
            return
        held, go, got = threading.Event(), threading.Event(), []

        def hold():
            with lock:
                held.set()
                go.wait(10)
                released.set()
        holding = threading.Thread(target=hold)
        holding.start()
        assert held.wait(10)
        asking = threading.Thread(target=lambda: got.append(AP._APGetXTask(5)))
        asking.start()
        while lock._waiters < 1 and asking.is_alive():  # the read waits for the lock
            os.sched_yield()
        go.set()
        holding.join(10)
        asking.join(10)
        assert got == [5] and seen == [True]
    finally:
        AP._APSetCoreApiConnector(None, None)


class Conn:
    """A published connector double: its stop and join answer `answer`; while one runs, another
    thread asks the access point (which must not wait for the forwarded call)."""

    def __init__(self, answer):
        self.answer, self.calls, self.side = answer, [], []

    def _call(self, name):
        th = threading.Thread(target=lambda: self.side.append(AP._APIsCoreApiConnected()))
        th.start()
        th.join(10)
        self.calls.append(name)
        return self.answer

    def FwCNStopQvxFW(self):
        return self._call("stop")

    def FwCNJoinQvxFW(self):
        return self._call("join")


def test_stop_and_join_are_forwarded_to_the_published_connector():
    conn = Conn("answer")
    assert (AP._APStopFW(), AP._APJoinFW()) == (False, False)  # disconnected: no connector called
    AP._APSetCoreApiConnector(conn, _PyRLock())
    try:
        assert (AP._APStopFW(), AP._APJoinFW()) == ("answer", "answer")
        assert conn.calls == ["stop", "join"] and conn.side == [True, True]
    finally:
        AP._APSetCoreApiConnector(None, None)
    assert AP._APJoinFW() is False and conn.calls == ["stop", "join"]


class Recorder:
    """A published connector double that records each FwCN call and answers a value naming it."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, op):
        if op.startswith("__"):
            raise AttributeError(op)

        def call(*a, **k):
            self.calls.append((op, a, k))
            return (1, ["left"]) if "Join" in op else op

        return call


# access-point operation, arguments, connector operation called, arguments it gets, answer while
# disconnected
FORWARDS = [
    ("_APIsXTaskRunning", (5,), "_FwCNIsXTaskRunning", ((5,), {}), False),
    ("_APGetCurRcTask", (), "FwCNGetCurRcTask", ((), {}), None),
    ("_APGetXTask", (7,), "_GetXTask", ((7,), {}), None),
    ("_APJoinTasks", (), "FwCNJoinTasks", ((None,), {"timeout_": None}), (0, None)),
    ("_APJoinProcesses", (["p"], 2), "FwCNJoinProcesses", ((["p"],), {"timeout_": 2}), (0, None)),
    ("_APTerminateProcesses", (), "FwCNTerminateProcesses", ((None,), {}), 0),
    ("_APGetLcFailure", (), "_FwCNGetLcFailure", ((), {}), "record"),
]


@pytest.mark.parametrize("op, args, fwcn, passed, neutral", FORWARDS, ids=[r[0] for r in FORWARDS])
def test_forwarding_and_neutral_answers(op, args, fwcn, passed, neutral):
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure

    if neutral == "record":
        neutral = _LcFailure._GetLcFailure()
    assert getattr(AP, op)(*args) == neutral
    conn = Recorder()
    AP._APSetCoreApiConnector(conn, _PyRLock())
    try:
        res = getattr(AP, op)(*args)
    finally:
        AP._APSetCoreApiConnector(None, None)
    assert conn.calls == [(fwcn, *passed)]
    if "Join" in op:
        assert res == (1, ["left"]) and type(res) is tuple
    else:
        assert res == fwcn


def test_task_id_zero_is_the_calling_threads_task():
    assert AP._APGetXTask() is None
    conn = Recorder()
    AP._APSetCoreApiConnector(conn, _PyRLock())
    try:
        assert AP._APGetXTask(0) == "_GetCurXTask"
    finally:
        AP._APSetCoreApiConnector(None, None)
    assert AP._CoreApiConnectorAP__IsFwApiDisconnected() is True


FORKED = r"""
import os, signal, threading
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP

class Conn:
    def __getattr__(self, name):
        raise AssertionError("the child called the parent's connector: " + name)

lock, held, release = _PyRLock(), threading.Event(), threading.Event()
AP._APSetCoreApiConnector(Conn(), lock)
def holder():  # a thread of the parent in the middle of a request when the child is forked
    with lock:
        held.set()
        release.wait(30)
th = threading.Thread(target=holder)
th.start()
assert held.wait(10)
pid = os.fork()
if pid == 0:
    signal.alarm(10)  # ends a child that waits for the lock
    got = [AP._APIsCoreApiConnected(), AP._APStopFW(), AP._APJoinFW(), AP._APGetCurXTask(), AP._APJoinTasks()]
    assert got == [False, False, False, None, (0, None)], got
    mine, my_lock = object(), _PyRLock()
    AP._APSetCoreApiConnector(mine, my_lock)  # a publication of the child's own takes over
    assert AP._APIsCoreApiConnected() is True
    assert (AP._CoreApiConnectorAP__theCAL, AP._CoreApiConnectorAP__theFwCN) == (my_lock, mine)
    os._exit(7)
_, status = os.waitpid(pid, 0)
release.set()
th.join(10)
assert AP._APIsCoreApiConnected() is True
print(os.waitstatus_to_exitcode(status))
"""


def test_forked_child_finds_nothing_published():
    """A child forked while a connector was published (its lock held by another thread of the
    parent, which the child does not have) answers as disconnected without waiting for that lock
    or calling that connector; a connector it publishes itself is its own."""
    assert helpers.run_snippet(FORKED, timeout=60).split() == ["7"]
