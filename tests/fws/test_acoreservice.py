"""Framework service base: the service table (definition, registration, counts, refusals), the
state relay (idle, enabled, expired, released) and _AbsFwService (construction and its
refusals, registration, text form, clean-up, dependency injection and the class-wide switch
of the relays)."""
import threading

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as M
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd

S = M._AbsFwService
TBL, ENTRY, RELAY = S._CFwsTable, S._CFwsEntry, S._HCDRS
ID, RT = tk._EFwsID, tk._ERblType


@pytest.fixture(autouse=True)
def table():
    TBL._CleanUpTable()
    yield
    TBL._CleanUpTable()


class Svc(S):
    """A service with the callbacks every service runnable type asks for."""

    def _RunExecutable(self):
        return True

    def _RunCeaseIteration(self):
        return True

    def _PrepareCeasing(self):
        return True

    def _ProcFwcErrorHandlerCallback(self, *args):
        return True


def test_names():
    assert S.__module__ == M.__name__
    assert [c.__qualname__ for c in (TBL, ENTRY, RELAY)] == [
        "_AbsFwService._CFwsTable", "_AbsFwService._CFwsEntry", "_AbsFwService._HCDRS"]


def test_undefined_table(reports):
    assert not TBL._IsDefinedFws(ID.eSvcMain) and not TBL._IsActiveFws(ID.eSvcMain)
    assert TBL._GetFwsInstance(ID.eSvcMain) is None and TBL._GetSize() == 0 == TBL._GetSize(False)
    assert TBL._HMDivCC() == [] and S.GetDefinedFwsNum() == 0
    TBL._SetFwsInst(ID.eSvcMain, None)
    assert reports.codes() == []


def test_definition(reports):
    TBL._InitTable([ID.eSvcDisp, ID.eSvcMain, 5, ID.eSvcLogRD])
    assert reports.codes() == [code("VFE_00153")]
    assert [TBL._IsDefinedFws(i) for i in ID] == [True, False, True, False, False]
    TBL._InitTable()
    assert TBL._GetSize(False) == 2 and TBL._GetSize() == 0
    TBL._CleanUpTable()
    TBL._InitTable([])
    assert TBL._GetSize(False) == 0 and not TBL._IsDefinedFws(ID.eSvcMain)
    TBL._CleanUpTable()
    TBL._InitTable()
    assert S.GetDefinedFwsNum() == 5
    assert not TBL._IsDefinedFws(3750) and reports.codes() == [code("VFE_00155")]
    TBL._CleanUpTable()
    TBL._InitTable([ID.eSvcMain])
    assert not getattr(TBL, "_CFwsTable__IsValidRequest")(ID.eSvcDisp, False)
    assert reports.codes() == [code("VFE_00156")]


def test_service_registration_and_clean_up(reports):
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[ID.eSvcMain, ID.eSvcDisp])
    card = _TaskXSheet()
    main = Svc(RT.eCoreMainRbl, txCard_=card)
    assert main._fwSID is ID.eSvcMain and S._GetFwsInstance(ID.eSvcMain) is main and S.IsActiveFws(ID.eSvcMain)
    assert TBL._GetSize() == 1 and card.isValid
    assert S._ClsDepInjection(Cmd.eDontCare, ID.eSvcMain, [ID.eSvcLogRD]) is main and S.GetDefinedFwsNum() == 2
    second = Svc(RT.eCoreMainRbl)
    assert reports.codes() == [code("VFE_00152"), code("VFE_00160")]
    assert second._rblType is None and second._fwSID is None and S._GetFwsInstance(ID.eSvcMain) is main
    second.CleanUp()
    assert S._GetFwsInstance(ID.eSvcMain) is main
    undefined = Svc(RT.eFwLogRDRbl)
    assert reports.codes() == [code("VFE_00160")] and undefined._rblType is None
    text = main.ToString()
    assert main._ToString(annex_="+") == text + "+"
    relay = main._fwSSM
    main.CleanUp()
    assert main._fwSID is None and S._GetFwsInstance(ID.eSvcMain) is None and not relay.hpDrsAA and relay.hpDrsAB
    again = Svc(RT.eCoreMainRbl)
    assert S._GetFwsInstance(ID.eSvcMain) is again
    again.CleanUp()
    main.CleanUp()


@pytest.mark.parametrize("rbl_type", [None, 7, RT.eFwRbl])
def test_refused_types(reports, rbl_type):
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=list(ID))
    svc = Svc(rbl_type)
    assert reports.codes() == [code("VFE_00158")] and svc._rblType is None and TBL._GetSize() == 0


def test_relay_states():
    r = RELAY(_Mutex())
    assert (r.hpDrsAA, r.hpDrsAB, r.hpDrsAC) == (False, False, False)
    r._HMDrsBB(True)
    assert not r.hpDrsAA
    r._HMDrsBB(False)
    r._HMDrsBB(False)
    assert (r.hpDrsAA, r.hpDrsAB, r.hpDrsAC) == (True, False, True)
    r._HMDrsBA()
    assert not r.hpDrsAC and r.hpDrsAA
    r._HMDrsBB(True)
    r._HMDrsBA()
    r._HMDrsBB(False)
    assert (r.hpDrsAA, r.hpDrsAB, r.hpDrsAC) == (True, True, False)
    idle = RELAY(_Mutex())
    idle._HMDrsBA()
    assert idle.hpDrsAC
    for _ in range(2):
        r._CleanUp()
        r._HMDrsBB(False)
        assert (r.hpDrsAA, r.hpDrsAB, r.hpDrsAC) == (False, True, False)


def test_relay_reads_and_its_mutex():
    """A read waits for a mutex held by another thread and sees what that thread set under
    it; the holding thread itself reads at once; a subclass's take is asked by name."""
    m = _Mutex()
    r = RELAY(m)
    held, go, got = threading.Event(), threading.Event(), []

    def holder():
        m.Take()
        held.set()
        go.wait(10)
        r._HMDrsBB(False)
        m.Give()

    t = threading.Thread(target=holder)
    t.start()
    assert held.wait(10)
    reader = threading.Thread(target=lambda: got.append(r.hpDrsAA))
    reader.start()
    while m._resLock._waiters < 1 and reader.is_alive():
        threading.Event().wait(0.001)
    go.set()
    t.join(10)
    reader.join(10)
    assert got == [True]
    m.Take()
    try:
        assert (r.hpDrsAA, r.hpDrsAB, r.hpDrsAC) == (True, False, True)
    finally:
        m.Give()

    class Counting(_Mutex):
        takes = 0

        def _Take(self):
            Counting.takes += 1
            return super()._Take()

    c = RELAY(Counting())
    assert (c.hpDrsAA, c.hpDrsAB, c.hpDrsAC) == (False, False, False) and Counting.takes == 3
    m._CleanUp()  # a mutex no longer valid: the counter is read as it is
    assert r.hpDrsAA and not r.hpDrsAB


def test_class_wide_switch():
    S._HMDrsBB(False)  # no table: nothing
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[ID.eSvcMain, ID.eSvcProcMgr, ID.eSvcLogRD])
    a, b = Svc(RT.eCoreMainRbl), Svc(RT.eFwLogRDRbl)
    S._HMDrsBB(False)
    late = Svc(RT.eFwProcMgrRbl)
    S._HMDrsBB(True)
    assert a._fwSSM.hpDrsAB and b._fwSSM.hpDrsAB and not late._fwSSM.hpDrsAA
    assert TBL._HMDivCC() == [a, late, b]
    late.CleanUp()
    assert TBL._HMDivCC() == [a, b]
    S._ClsDepInjection(Cmd.eDeInject, lstFwcIDs_=[ID.eSvcMain])
    assert S.GetDefinedFwsNum() == 0 and a._fwSID is ID.eSvcMain
    a.CleanUp()
    b.CleanUp()


def test_mandatory_callbacks():
    assert S._GetMCApiMNL() == [] and S.GetMCApiMNL() == []
