"""Main-service base: construction and its refusals, creation of the log reader, the dispatcher
and the process manager with the undo of a failed creation, the start of the created services
in id order and the custom-setup queries."""
import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, runnablecore as rc, svcdisp, svclogrd, svcprocmgr
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import svcmainbase as M
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd

S, B, ID = AS._AbsFwService, M._SvcMainBase, tk._EFwsID


class Main(B):
    """A main service with the callbacks its runnable type asks for."""

    def _RunExecutable(self):
        return True

    def _RunCeaseIteration(self):
        pass

    def _PrepareCeasing(self):
        pass

    def _ProcFwcErrorHandlerCallback(self, *args, **kw):
        return None

    def _OnRunProgressNotification(self, eRunProgressID_):
        return True


class NoProgress(Main):
    _OnRunProgressNotification = None


class Board:
    def GetCurTaskEmblem(self):
        return None


@pytest.fixture(autouse=True)
def engine():
    keep = (getattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl"), rc._AbsRunnable._ARBackLogItem._FwDispInst)
    _TaskManager._theTMgrImpl = Board()
    _TaskXSheet._ClsDepInjection(Cmd.eInject, 50)  # the monitor's run pause, which the main card takes
    yield
    _TaskXSheet._ClsDepInjection(Cmd.eDeInject)
    for cls in (svcdisp._SvcDispatcher, svcprocmgr._SvcProcMgr):
        d = cls._GetInstance()
        if d is not None:
            d.CleanUp()
    S._ClsDepInjection(Cmd.eDeInject)
    _TaskManager._theTMgrImpl = None
    setattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl", keep[0])
    rc._AbsRunnable._ARBackLogItem._FwDispInst = keep[1]


def define(*ids):
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=list(ids))


def queries(b):
    return b._isAwaitingCustomSetup, b._isCustomSetupDone, b._isCustomSetupFailed


def test_names_and_callback_names():
    assert B.__module__ == M.__name__
    assert B._GetMCApiMNL()[-4:] == ["_PrepareCeasing", "_RunCeaseIteration", "_ProcFwcErrorHandlerCallback",
                                     "_OnRunProgressNotification"]


@pytest.mark.parametrize("ids, cls, codes", [
    ([], Main, ["VFE_00067"]),
    ([ID.eSvcDisp], Main, ["VFE_00067"]),
    ([ID.eSvcMain], NoProgress, ["VFE_00068"]),
])
def test_refused_construction(reports, ids, cls, codes):
    define(*ids)
    b = cls()
    assert b._isInvalid and b._md is None and S._GetFwsInstance(ID.eSvcMain) is None
    assert reports.codes() == [code(c) for c in codes]
    assert queries(b) == (False, True, False)


def test_main_service_alone(reports):
    define(ID.eSvcMain)
    b = Main()
    assert not b._isInvalid and b._rblType is tk._ERblType.eCoreMainRbl and S._GetFwsInstance(ID.eSvcMain) is b
    assert b._md is b._GetDataMutex() and b._SvcMainBase__dc is None
    assert queries(b) == (True, False, False)
    assert b._StartFWCs() and queries(b) == (False, True, False)
    b.CleanUp()
    assert b._md is None and queries(b) == (False, True, False) and reports.codes() == []


SERVICES = {ID.eSvcDisp: svcdisp._SvcDispatcher, ID.eSvcProcMgr: svcprocmgr._SvcProcMgr}


class Started:
    """Start, isRunning and Stop of the created services, as the test sets them per id; the
    calls are recorded in order."""

    def __init__(self, monkeypatch, start=None, running=None):
        self.calls = []
        for sid, cls in SERVICES.items():
            st = (start or {}).get(sid, True)
            run = (running or {}).get(sid, True)
            monkeypatch.setattr(cls, "Start", self.rec("start", sid, st), raising=False)
            monkeypatch.setattr(cls, "isRunning", property(lambda s, run=run: run), raising=False)
            monkeypatch.setattr(cls, "Stop", self.rec("stop", sid, None), raising=False)

    def rec(self, what, sid, answer):
        def f(svc, *a, **k):
            self.calls.append((what, sid))
            return answer() if callable(answer) else answer
        return f


def boom():
    raise RuntimeError("start")


@pytest.mark.parametrize("ids, created", [
    ([ID.eSvcMain, ID.eSvcDisp], [ID.eSvcDisp]),
    ([ID.eSvcMain, ID.eSvcProcMgr], [ID.eSvcProcMgr]),
    ([ID.eSvcProcMgr, ID.eSvcMain, ID.eSvcDisp], [ID.eSvcDisp, ID.eSvcProcMgr]),
    ([ID.eSvcMain, ID.eSvcDisp, ID.eSvcProcMgr, ID.eFwsTmrMgr], [ID.eSvcDisp, ID.eSvcProcMgr]),
])
def test_services_created(reports, ids, created):
    """Each defined service is created and kept under its id; the timer manager is never made."""
    define(*ids)
    b = Main()
    dc = b._SvcMainBase__dc
    assert list(sorted(dc)) == [int(i) for i in created] and reports.codes() == []
    for i in created:
        assert dc[int(i)] is SERVICES[i]._GetInstance() is S._GetFwsInstance(i)
    assert queries(b) == (True, False, False)
    b.CleanUp()
    assert all(SERVICES[i]._GetInstance()._rblType is not None for i in created)  # only references dropped


# start answers and running answers per id -> outcome, reports, recorded calls
BOTH = [ID.eSvcDisp, ID.eSvcProcMgr]


@pytest.mark.parametrize("start, running, ok, codes, calls", [
    ({}, {}, True, [], [("start", BOTH[0]), ("start", BOTH[1])]),
    ({ID.eSvcProcMgr: False}, {ID.eSvcProcMgr: False}, False, ["VFE_00075"],
     [("start", BOTH[0]), ("start", BOTH[1]), ("stop", BOTH[0])]),
    ({ID.eSvcDisp: boom}, {ID.eSvcDisp: False, ID.eSvcProcMgr: False}, False, ["VFE_00075"],
     [("start", BOTH[0])]),
    ({ID.eSvcProcMgr: boom}, {ID.eSvcProcMgr: False}, False, ["VFE_00076"],
     [("start", BOTH[0]), ("start", BOTH[1]), ("stop", BOTH[0])]),
    ({}, {ID.eSvcDisp: False}, False, ["VFE_00076"], [("start", BOTH[0]), ("stop", BOTH[1])]),
])
def test_services_started_in_id_order(reports, monkeypatch, start, running, ok, codes, calls):
    define(ID.eSvcProcMgr, ID.eSvcDisp, ID.eSvcMain)
    b = Main()
    st = Started(monkeypatch, start, running)
    assert b._StartFWCs() is ok and st.calls == calls
    assert reports.codes() == [code(c) for c in codes]
    assert queries(b) == (False, ok, not ok)  # done: every created service runs
    b.CleanUp()


class NoService:
    @staticmethod
    def _GetInstance(bCreate_=False):
        return None


@pytest.mark.parametrize("seam, ids, undone", [
    (M._SetLogReaderClass, [ID.eSvcMain, ID.eSvcLogRD, ID.eSvcDisp], []),
    (M._SetDispatcherClass, [ID.eSvcMain, ID.eSvcLogRD, ID.eSvcDisp], [svclogrd._SvcLogRD]),
    (M._SetDispatcherClass, [ID.eSvcMain, ID.eSvcDisp, ID.eSvcProcMgr], []),
    (M._SetProcMgrClass, [ID.eSvcMain, ID.eSvcDisp, ID.eSvcProcMgr], [svcdisp._SvcDispatcher]),
])
def test_failed_creation_is_undone(reports, seam, ids, undone):
    """A service that is not created fails the construction; the ones created before it are
    cleaned up, newest first, and the main service is invalid."""
    prev = seam(NoService) if seam else None
    try:
        define(*ids)
        b = Main()
    finally:
        if seam:
            seam(prev)
    assert b._isInvalid and b._md is None and S._GetFwsInstance(ID.eSvcMain) is None
    assert reports.codes() == [code("VFE_00069")]
    for cls in (svclogrd._SvcLogRD, svcdisp._SvcDispatcher, svcprocmgr._SvcProcMgr):
        assert cls._GetInstance() is None  # undone (or never made)
    for sid in (ID.eSvcLogRD, ID.eSvcDisp, ID.eSvcProcMgr):
        assert S._GetFwsInstance(sid) is None


def test_add_fws_refusals(reports):
    define(ID.eSvcMain, ID.eSvcDisp)
    b = Main()
    add = b._SvcMainBase__AddFws
    assert not add(3752, b) and not add(ID.eSvcDisp, object()) and not add(ID.eSvcDisp, b)
    assert reports.codes() == [code("VFE_00077"), code("VFE_00077"), code("VFE_00078")]
