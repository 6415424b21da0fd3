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
