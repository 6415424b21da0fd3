"""Process error handler (today's scope): set-up, booking, evaluation after a callback, clean-up."""
import os
import threading
from types import SimpleNamespace as NS

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler import _EPcFaultHandlerCBID as CB, _PcFaultHandler


class Owner(_PcFaultHandler):
    def __init__(self, listener=False, core_main=False):
        super().__init__()
        self.taskEmblem = NS(dtaskUID=7, hasForeignErrorListnerTaskRight=listener, isCoreMain=core_main)
        self.xrNumber, self.taskError, self.got = 0, object(), []

    def _ProcErrorHandlerCallback(self, cbID_, curFE_=None, lstFFE_=None):
        self.got.append((cbID_, curFE_, lstFFE_))
        return X.eAbortOrFailed


def entry(uid=7, fatal=True, no_impact=False):
    return NS(dtaskUID=uid, isFatalError=fatal, hasNoErrorImpact=no_impact)


def test_ids():
    assert [int(m) for m in CB] == [3041, 3052, 3061, 3071]


def test_set_up_and_second_set_up(reports):
    o = Owner(listener=True)
    assert o._isForeignErrorListener is None
    o._SetUpPcEH("no mutex")
    assert o._isForeignErrorListener is None and reports.codes() == [code("FE_00103")]
    m = _Mutex()
    o._SetUpPcEH(m)
    assert o._isForeignErrorListener is True
    o._SetUpPcEH(m)
    assert reports.codes() == [code("VFE_00498")]


@pytest.mark.parametrize("listener, core_main, entries, expect_cb", [
    (False, False, [], None),
    (False, False, [entry()], CB.eAbortTaskDueToLcFailure),
    (False, True, [entry()], CB.eProcessCoreMainLcFailure),
    (False, False, [entry(no_impact=True)], None),
    (True, False, [entry(uid=9)], CB.eProcessObservedForeignFatalErrors),
    (False, False, [entry(uid=9)], None),
])
def test_booking_and_evaluation(listener, core_main, entries, expect_cb):
    o = Owner(listener, core_main)
    o._SetUpPcEH(_Mutex())
    for e in entries:
        o._AddError(e)
    res = o._ProcErrors()
    if expect_cb is None:
        assert res is X.eContinueOrOK and o.got == []
    else:
        assert res is X.eAbortOrFailed and [g[0] for g in o.got] == [expect_cb]


def test_unexpected_call_and_base_callback(reports):
    o = Owner()
    assert o._ProcErrors() is X.eAbortOrFailed and o.got[0][0] is CB.eAbortTaskDueToUnexpectedCall
    assert reports.codes() == [code("VFE_00488")]
    assert _PcFaultHandler._ProcErrorHandlerCallback(o, CB.eAbortTaskDueToLcFailure) is X.eAbortOrFailed
    assert reports.codes() == [code("VFE_00487")]


def test_clean_up_keeps_the_owners_mutex():
    o = Owner()
    m = _Mutex()
    o._SetUpPcEH(m)
    o._AddError(entry())
    o.CleanUp()
    assert o._isForeignErrorListener is None and o._curOwnError is None and m._bCleanedUp is False


class Listener(Owner):
    """A foreign-error listener with a store of the foreign fatal errors it was told of, kept
    under its data mutex `_md` (as the framework main service keeps it)."""

    def __init__(self, stored=()):
        super().__init__(listener=True)
        self._md, self.store = _Mutex(), list(stored)
        self._SetUpPcEH(_Mutex())

    def _UpdateSFFEsPS(self):
        self.store[:] = [e for e in self.store if e.isPendingResolution]

    def _GetStoredFFEsList(self):
        return self.store


def fe(uid, pending=True):
    return NS(dtaskUID=9, isFatalError=True, uniqueID=uid, isPendingResolution=pending)


A, B, C = fe(1), fe(2), fe(3)


@pytest.mark.parametrize("booked, stored, told, store_after", [
    ([], [], None, []),                    # nothing pending, nothing stored
    ([], [A], [None], []),                 # stored errors gone: told with no list
    ([A, B], [], [[A, B]], []),            # new errors
    ([A, B], [B, A], None, [B, A]),        # the same errors: nothing new
    ([A, B, C], [A, B], [[A, B, C]], []),  # one more
    ([A], [fe(1, pending=False)], [[A]], []),  # a stored one resolved meanwhile
    ([fe(4, pending=False)], [], None, []),  # a booked one resolved: dropped
])
def test_comparison_with_the_store(booked, stored, told, store_after):
    o = Listener(stored)
    for e in booked:
        o._AddError(e)
    res = o._ProcErrors(bCheckForFEOnly_=True)
    got = [g[2] for g in o.got]
    assert (got or None) == told and o.store == store_after
    assert res is (X.eContinueOrOK if told is None else X.eAbortOrFailed)


def test_store_missing_and_store_walked_under_the_owners_mutex(reports):
    o = Listener([A])
    o._GetStoredFFEsList = lambda: None
    assert o._ProcErrors(True) is X.eAbortOrFailed and reports.codes() == [code("VFE_00490")] and o.got == []

    o = Listener([A])
    started, release = threading.Event(), threading.Event()

    def hold():  # another thread that changes the store under the owner's mutex
        with o._md:
            started.set()
            release.wait(10)
            o.store.append(B)

    t = threading.Thread(target=hold)
    t.start()
    started.wait(10)
    result = []
    walker = threading.Thread(target=lambda: result.append(o._ProcErrors(True)))
    walker.start()
    while o._md._resLock._waiters < 1:  # the evaluation waits for the owner's mutex
        os.sched_yield()
    release.set()
    t.join(10)
    walker.join(10)
    assert [g[2] for g in o.got] == [None] and o.store == []  # it saw the store as changed
