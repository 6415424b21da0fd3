"""API connector: a withdrawal that asks for a settling span pauses that long with the API lock
held; a publication, a span of 0 or less and no span never pause."""
import threading
import time

import pytest

import lockkit

from redovurava._qrte._duv.fwssys.fwctrl.coreapiconn import _CoreApiConnector
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
from rvtest import taskkit_probe as tkp


class NotedLock:
    """A re-entrant lock that notes, on the monotonic clock, when it was last given back."""

    def __init__(self):
        self._l, self.released_ns = threading.RLock(), None

    def acquire(self):
        return self._l.acquire()

    def release(self):
        self.released_ns = time.monotonic_ns()
        self._l.release()


def connector_pauses(span):
    """Publishes and withdraws a connector with the span; answers the connector's pauses and the lock."""
    c, lock = _CoreApiConnector(5), NotedLock()
    c._FwCNSetFwApiLock(lock)
    tkp.record_pauses(True)
    try:
        c._FwCNPublishCoreApiConnector(False, 40)  # a publication never pauses
        assert AP._CoreApiConnectorAP__theFwCN is c
        c._FwCNPublishCoreApiConnector(True, span)
        assert AP._CoreApiConnectorAP__theFwCN is None and c._FwCNIsFwApiAvailable() is False
        pauses = [p for p in tkp.take_pauses() if p[0].endswith("coreapiconn.cpp")]
    finally:
        tkp.record_pauses(False)
        AP._APSetCoreApiConnector(None, None)
    return pauses, lock


def test_withdrawal_pauses_for_the_span_holding_the_api_lock():
    pauses, lock = connector_pauses(30)
    assert [p[2] for p in pauses] == [30]
    _, _, _, t0, t1, _ = pauses[0]
    assert t1 - t0 >= 30_000_000 and lock.released_ns >= t1  # the lock was given back after the pause


@pytest.mark.parametrize("span", [None, 0, -5])
def test_withdrawal_without_a_positive_span_does_not_pause(span):
    pauses, _ = connector_pauses(span)
    assert pauses == []


def test_availability_waits_for_the_api_lock_held_elsewhere():
    """The connector's availability is read without its engine API lock while the lock is free (or
    held by the caller); while another thread holds it the query waits until it is given back and
    reads what the holder left (here: the connector withdrawn)."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock

    c, lock = _CoreApiConnector(5), _PyRLock()
    c._FwCNSetFwApiLock(lock)
    try:
        c._FwCNPublishCoreApiConnector(False, None)
        assert c._FwCNIsFwApiAvailable() is True
        lock.acquire()  # held by the caller: read as it is
        try:
            assert c._FwCNIsFwApiAvailable() is True
        finally:
            lock.release()
        withdraw = lambda: c._FwCNPublishCoreApiConnector(True, None)  # noqa: E731
        assert lockkit.answer_while_held_elsewhere(lock, withdraw, c._FwCNIsFwApiAvailable) is False
    finally:
        AP._APSetCoreApiConnector(None, None)
