"""API access point: publication and withdrawal of the connector under its access lock, the
connection query, and the reset by the IPC deputy."""
import threading

from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP


def members():
    return AP._CoreApiConnectorAP__theCAL, AP._CoreApiConnectorAP__theFwCN


def test_publication_and_withdrawal():
    conn, lock, other = object(), _Mutex(), _Mutex()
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


def test_query_waits_for_the_access_lock():
    """The connector is read under the access lock: a holder of the lock (the publishing thread)
    keeps the query waiting until it has given the lock back."""
    lock = _Mutex()
    AP._APSetCoreApiConnector(object(), lock)
    try:
        lock.Take()
        got, started = [], threading.Event()
        th = threading.Thread(target=lambda: (started.set(), got.append(AP._APIsCoreApiConnected())))
        th.start()
        started.wait(10)
        while lock._resLock._waiters < 1:
            pass
        assert got == []
        lock.Give()
        th.join(10)
        assert got == [True]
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
    AP._APSetCoreApiConnector(conn, _Mutex())
    try:
        assert (AP._APStopFW(), AP._APJoinFW()) == ("answer", "answer")
        assert conn.calls == ["stop", "join"] and conn.side == [True, True]
    finally:
        AP._APSetCoreApiConnector(None, None)
    assert AP._APJoinFW() is False and conn.calls == ["stop", "join"]
