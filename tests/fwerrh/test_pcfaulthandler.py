"""Process error handler (today's scope): set-up, booking, evaluation after a callback, clean-up."""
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
