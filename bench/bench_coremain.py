"""Framework main task against the host's threads: _CoreMain constructed, started, finalized
(its services started: dispatcher and process manager), stopped and joined with its services,
against three threading.Thread objects, each started with an Event handshake and joined.

Two waits are pauses by design, printed as shares: the custom-setup finalisation polls once per
run period of the main service, and the main task's join waits for the main runnable's cease
steps at the end of its run (its prepare-ceasing poll pauses 20 ms). The last row leaves both
out: construction, start handshakes and the joins of the services."""
import threading
import time

from benchkit import figure
from enginekit import OperableProxy
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, coremain as M, svcdisp, svcprocmgr
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as TBI
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _EFwsID as ID
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl import _LcMonitorImpl
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure, _LcXPhaseHistory
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd

ROUNDS, N = 3, 10
PAUSE_MS = 5  # the main service's run period: the finalisation's poll cadence
PPASS = 5


class Proxy(OperableProxy):
    def _PxyIsLcDelegateModeNormal(self):
        return True

    def _PxyIsLcMonShutdownEnabled(self):
        return False

    def _PxyGetTaskBoard(self):
        return _TaskManager._theTMgrImpl

    _PxyGetTTaskBoard = _PxyGetTaskBoard


class Register:
    def _HMLZBC(self, **kw):
        pass


def one_run(poll, join):
    """One framework main task from construction to the join of it and its services; answers
    the seconds taken and adds the finalisation's own to `poll`, the main task's stop and join
    to `join`."""
    mon = _LcMonitorImpl(PPASS, Register(), _LcXPhaseHistory(1))
    board = _TaskManager._theTMgrImpl
    t0 = time.perf_counter()
    main = M._CoreMain(mon)
    board._AddTaskEntry(main, bRemoveAutoEnclTE_=True)
    sem = _BinarySemaphore(take_=True)
    assert main._StartCoreMain(sem)
    sem.CleanUp()
    p0 = time.perf_counter()
    assert main._FinalizeCustomSetup()
    poll.append(time.perf_counter() - p0)
    svcs = [svcdisp._SvcDispatcher._GetInstance(), svcprocmgr._SvcProcMgr._GetInstance()]
    j0 = time.perf_counter()
    main._StopCoreMain()
    main.JoinTask()
    join.append(time.perf_counter() - j0)
    for s in svcs:
        s._dTask.StopTask()
        s._dTask.JoinTask()
    took = time.perf_counter() - t0
    board._StopAllTasks(bCleanupStoppedTasks_=True, lstSkipTaskIDs_=[main.dtaskUID])
    main.CleanUp()
    for s in svcs:
        s.CleanUp()
    mon.CleanUpByOwnerRequest(PPASS)
    return took


def set_up():
    _LcFailure._ClearInstance()
    _LcFailure._SetLcXPhaseHistory(_LcXPhaseHistory(1))
    _TaskXSheet._ClsDepInjection(Cmd.eInject, PAUSE_MS)
    AS._AbsFwService._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[ID.eSvcMain, ID.eSvcDisp, ID.eSvcProcMgr])
    TBI._TaskBoardImpl._DepInjection(Cmd.eInject)
    _TaskManager._theTMgrImpl._PcSetLcDelegate(Proxy())


def tear_down(keep):
    TBI._TaskBoardImpl._DepInjection(Cmd.eDeInject)
    AS._AbsFwService._ClsDepInjection(Cmd.eDeInject)
    _TaskXSheet._ClsDepInjection(Cmd.eDeInject)
    setattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl", keep[0])
    rc._AbsRunnable._ARBackLogItem._FwDispInst = keep[1]


_polls = {}


def ours():
    keep = (getattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl"), rc._AbsRunnable._ARBackLogItem._FwDispInst)
    set_up()
    try:
        best = None
        for _ in range(ROUNDS):
            poll, join = [], []
            took = sum(one_run(poll, join) for _ in range(N)) / N
            if best is None or took < best:
                best = took
                _polls["poll"], _polls["join"] = sum(poll) / N, sum(join) / N
    finally:
        tear_down(keep)
    return best


def python():
    """Three threads, each started with an Event handshake (its start signal) and joined."""

    def run(ev):
        ev.set()

    best = None
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for _ in range(N):
            threads = []
            for _ in range(3):
                ev = threading.Event()
                th = threading.Thread(target=run, args=(ev,))
                th.start()
                ev.wait()
                threads.append(th)
            for th in threads:
                th.join()
        took = (time.perf_counter() - t0) / N
        best = took if best is None else min(best, took)
    _polls["python"] = best
    return best


def total():
    t = ours()
    _polls["total"] = t
    print(f"  _CoreMain run of {t * 1e3:.2f} ms at a {PAUSE_MS} ms run period: custom-setup poll "
          f"{_polls['poll'] * 1e3:.2f} ms ({_polls['poll'] / t:.0%}), main task's stop and join (its cease "
          f"steps) {_polls['join'] * 1e3:.2f} ms ({_polls['join'] / t:.0%})")
    return t


figure("_CoreMain construct+start+finalize+stop+join (2 services) vs 3 Threads with Event handshake", total,
       python)
figure("  the same without the custom-setup poll", lambda: _polls["total"] - _polls["poll"], python)
figure("  the same without the poll and the main task's cease steps",
       lambda: _polls["total"] - _polls["poll"] - _polls["join"], python)
