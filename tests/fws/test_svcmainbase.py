"""Main-service base: construction and its refusals, creation of the dispatcher with the undo
of a failed creation, the start of the created services and the custom-setup queries."""
import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, runnablecore as rc, svcdisp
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
    d = svcdisp._SvcDispatcher._GetInstance()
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


class Started:
    """Start and isRunning of the created dispatcher, as the test sets them."""

    def __init__(self, monkeypatch, start=True, running=True):
        self.stops = 0
        cls = svcdisp._SvcDispatcher
        monkeypatch.setattr(cls, "Start", lambda s, *a, **k: start() if callable(start) else start, raising=False)
        monkeypatch.setattr(cls, "isRunning", property(lambda s: running), raising=False)
        monkeypatch.setattr(cls, "Stop", lambda s, *a, **k: setattr(self, "stops", self.stops + 1), raising=False)


def boom():
    raise RuntimeError("start")


@pytest.mark.parametrize("start, running, ok, codes, stops", [
    (True, True, True, [], 0),
    (False, True, False, ["VFE_00075"], 1),
    (boom, True, False, ["VFE_00075"], 1),
    (True, False, False, ["VFE_00076"], 0),
])
def test_dispatcher_created_and_started(reports, monkeypatch, start, running, ok, codes, stops):
    define(ID.eSvcMain, ID.eSvcDisp, ID.eSvcLogRD)  # the log reader is not part of this build
    b = Main()
    d = svcdisp._SvcDispatcher._GetInstance()
    assert d is not None and b._SvcMainBase__dc == {int(ID.eSvcDisp): d} and queries(b) == (True, False, False)
    st = Started(monkeypatch, start, running)
    assert b._StartFWCs() is ok and st.stops == stops
    assert reports.codes() == [code(c) for c in codes]
    assert queries(b) == (False, running, not running)  # done: every created service runs
    b.CleanUp()
    assert d._rblType is not None  # the base only drops its references


def test_failed_creation_is_undone(reports):
    class NoDispatcher:
        @staticmethod
        def _GetInstance(bCreate_=False):
            return None

    prev = M._SetDispatcherClass(NoDispatcher)
    try:
        define(ID.eSvcMain, ID.eSvcDisp)
        b = Main()
    finally:
        M._SetDispatcherClass(prev)
    assert b._isInvalid and b._md is None and S._GetFwsInstance(ID.eSvcMain) is None
    assert reports.codes() == [code("VFE_00069")]


def test_add_fws_refusals(reports):
    define(ID.eSvcMain, ID.eSvcDisp)
    b = Main()
    add = b._SvcMainBase__AddFws
    assert not add(3752, b) and not add(ID.eSvcDisp, object()) and not add(ID.eSvcDisp, b)
    assert reports.codes() == [code("VFE_00077"), code("VFE_00077"), code("VFE_00078")]
