"""Framework main service: construction, run progress, message hooks, clean-up; the run
cycle, ceasing with the coordinated gates and the shutdown actions; the feasibility check,
the error-handler callbacks and the processing of foreign fatal errors (with the data mutex
guarding the stored list against the lifecycle thread)."""
import os
import threading
from types import SimpleNamespace as NS

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, runnablecore as rc, svcmain as M, svcmainbase
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID as Comp
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl import _LcMonitorImpl
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure, _LcXPhaseHistory
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd, _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _FatalLog
from redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler import _EPcFaultHandlerCBID as CB

S, ID, P = AS._AbsFwService, tk._EFwsID, tk._ERunProgressID
F = tk._EProcessingFeasibilityID
Flag = _LcMonitorImpl._ELcMonStateFlag


class Mon(_LcMonitorImpl):
    """A monitor with short gate waits that records its gate and stop calls."""

    def __init__(self, log=None, reg=None):
        super().__init__(1, reg or Register(), _LcXPhaseHistory(1))
        self.log = [] if log is None else log

    @staticmethod
    def _GetPerShutdownRequestWaitTimespanMS():
        return 40

    def _OpenCoordinatedGate(self, bfLcMonState_):
        self.log.append(Flag(bfLcMonState_).compactName)
        super()._OpenCoordinatedGate(bfLcMonState_)

    def _StopCoordinatedShutdown(self, bDueToUnexpectedError_=False):
        self.log.append("stop")
        super()._StopCoordinatedShutdown(bDueToUnexpectedError_)


class Main(M._SvcMain):
    """The main service with the lifecycle client's and the runnable's answers set by the test."""

    def __init__(self, mon):
        self.st = dict(operable=True, normal=True, running=True, aborting=False, cease=False, feasible=True,
                       failure=False, view=None, start=True, errors=X.eContinueOrOK, tlb=None)
        self.calls, self.task = [], NS(name="main task")
        super().__init__(mon)

    isRunning = property(lambda s: s.st["running"])
    isAborting = property(lambda s: s.st["aborting"])
    _isInLcCeaseMode = property(lambda s: s.st["cease"])
    _lcCeaseTLB = property(lambda s: s.st["tlb"])
    _dTask = property(lambda s: s.task)

    def _PcIsLcOperable(self):
        return self.st["operable"]

    def _PcIsLcDelegateModeNormal(self):
        normal = self.st["normal"]
        return normal() if callable(normal) else normal

    def _PcHasLcAnyFailureState(self):
        return self.st["failure"]

    def _PcGetLcFaultView(self):
        return self.st["view"]

    def _PcNotifyLcFailure(self, failedCompID_, frcError_, atask_=None):
        self.calls.append(("notify", failedCompID_, frcError_, atask_))

    def _GetProcessingFeasibility(self, errLog_=None):
        return F.eFeasible if self.st["feasible"] else F.eUnfeasible

    def _StartFWCs(self):
        self.calls.append("start")
        return self.st["start"]

    def _ProcErrors(self, bCheckForFEOnly_=False):
        self.calls.append(("errors", bCheckForFEOnly_))
        return self.st["errors"]

    def _ExecuteTeardown(self):
        self.calls.append("teardown")

    def _UpdateCeaseTLB(self, bEnding_):
        self.calls.append(("cease tlb", bEnding_))

    def notified(self):
        return [c[1:] for c in self.calls if c[0] == "notify"]


class OwnQueries(Main):
    """Main with _AbsRunnable's own state queries, which the service then reads in C++ (no
    driving task here: neither running nor aborting nor ceasing)."""

    isRunning, isAborting, _isInLcCeaseMode, _lcCeaseTLB = (
        next(vars(c)[n] for c in rc._AbsRunnable.__mro__ if n in vars(c))
        for n in ("isRunning", "isAborting", "_isInLcCeaseMode", "_lcCeaseTLB"))


class Register:
    """The run-state register: whether the coordinated shutdown runs or has stopped."""
    begun = True

    def _HMLZAG(self):
        return self.begun

    def _HMLZBC(self, **kw):
        pass


def monitor(cls=None):
    return (cls or _LcMonitorImpl)(1, Register(), _LcXPhaseHistory(1))


@pytest.fixture
def world(request):
    """The service (Main unless the test names its class and that of its monitor) and its monitor."""
    mon_cls, svc_cls = getattr(request, "param", (Mon, Main))
    prev = SS._HMDivCF()
    reg = Register()
    SS._SSysCommons._HMDivCG(reg)
    _TaskXSheet._ClsDepInjection(Cmd.eInject, 50)
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[ID.eSvcMain])
    _TaskManager._theTMgrImpl = NS(GetCurTaskEmblem=lambda: None)
    mon = Mon(reg=reg) if mon_cls is Mon else mon_cls(1, reg, _LcXPhaseHistory(1))
    mon._ActivateCsdsByMR(50)
    svc = svc_cls(mon)
    assert not svc._isInvalid
    yield NS(svc=svc, mon=mon, reg=reg)
    if not svc._isInvalid:
        svc.CleanUp()
    S._ClsDepInjection(Cmd.eDeInject)
    _TaskManager._theTMgrImpl = None
    _TaskXSheet._ClsDepInjection(Cmd.eDeInject)
    SS._SSysCommons._HMDivCG(prev)
    _LcFailure._ClearInstance()


def fatal(impact=I.eByFatalError, task=None, cls=_FatalLog):
    e = cls(T.FTL, errCode_=-10420, shortMsg_="foreign")
    e._SetErrorImpact(impact)
    e._SetTaskInstance(task, bAdaptTaskInfo_=True)
    return e


class Task:
    def __init__(self, comp, valid=True, uid=501001):
        self.comp, self.isValid, self.dtaskName, self.dtaskUID = comp, valid, "t", uid

    def GetLcCompID(self):
        return self.comp


# ---------------------------------------------------------------------------------------
# Construction, accessors, clean-up


class Dummy(_LcMonitorImpl):
    _isDummyMonitor = property(lambda s: True)


def cleaned_monitor():
    m = monitor()
    m._CleanUpByOwnerRequest()
    return m


@pytest.mark.parametrize("monitor, ids, codes", [
    (lambda: object(), [ID.eSvcMain], ["VFE_00066"]),
    (cleaned_monitor, [ID.eSvcMain], ["VFE_00066"]),
    (lambda: monitor(Dummy), [ID.eSvcMain], ["VFE_00066"]),
    (lambda: monitor(), [ID.eSvcDisp], ["VFE_00067", "VFE_00069"]),
])
def test_refused_construction(world, reports, monitor, ids, codes):
    S._ClsDepInjection(Cmd.eDeInject)
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=ids)
    svc = Main(monitor())
    assert reports.codes() == [code(c) for c in codes]
    assert svc._isInvalid and svc._lcMonitorImpl is None and svc._GetStoredFFEsList() is None
    assert svc._SvcMain__s is None
    svc.CleanUp()
    assert reports.codes() == []


def test_failed_creation_of_the_services_leaves_an_invalid_service(world, reports):
    """The base cleans the service up while the derived part is still being built (no stored
    list yet): the clean-up still releases the base, so the failure is not taken for success."""
    class NoDispatcher:
        @staticmethod
        def _GetInstance(bCreate_=False):
            return None

    S._ClsDepInjection(Cmd.eDeInject)
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[ID.eSvcMain, ID.eSvcDisp])
    prev = svcmainbase._SetDispatcherClass(NoDispatcher)
    try:
        svc = Main(monitor())
    finally:
        svcmainbase._SetDispatcherClass(prev)
    assert svc._isInvalid and svc._lcMonitorImpl is None and S._GetFwsInstance(ID.eSvcMain) is None
    assert reports.codes() == [code("VFE_00069"), code("VFE_00069")]


def test_fresh_service_and_clean_up(world):
    svc, mon = world.svc, world.mon
    lst = svc._GetStoredFFEsList()
    assert svc._lcMonitorImpl is mon and lst == [] and svc._GetStoredFFEsList() is lst
    s = svc._SvcMain__s
    assert (s.numTasks, s.unchangedCounter, s.lifeSignAlarmReport) == (0, 0, None)
    assert svc.ToString() == S._ToString(svc)
    entries = [fatal(), fatal(I.eNIByFrcLinkage)]
    lst.extend(entries)
    svc.CleanUp()
    assert all(e.isInvalid for e in entries) and lst == []
    assert (svc._lcMonitorImpl, svc._GetStoredFFEsList(), svc._SvcMain__s, svc._md) == (None,) * 4
    assert S._GetFwsInstance(ID.eSvcMain) is None and mon.isValid  # the monitor is not the service's


# ---------------------------------------------------------------------------------------
# Run progress and message hooks


@pytest.mark.parametrize("state, step, result, codes, started", [
    (dict(operable=False), P.eReadyToRun, None, [], False),
    # after the run phase, a failed lifecycle ends the run without failing the main task
    (dict(operable=False), P.eExecuteTeardownDone, False, [], False),
    (dict(operable=False), P.eRunDone, False, [], False),
    (dict(operable=False), int(P.eRunDone), None, [], False),
    ({}, int(P.eReadyToRun), None, ["VFE_00072"], False),
    ({}, P.eExecuteSetupDone, True, [], False),
    ({}, P.eReadyToRun, True, [], True),
    (dict(start=False), P.eReadyToRun, None, [], True),
])
def test_run_progress(world, reports, state, step, result, codes, started):
    svc, mon = world.svc, world.mon
    mon._ActivateCsdsByMR(None)  # idle: ready-to-run marks the shutdown as driven by the main runnable
    svc.st.update(state)
    assert svc._OnRunProgressNotification(step) is result
    assert reports.codes() == [code(c) for c in codes]
    assert ("start" in svc.calls) is started and mon._isCsdsByMR is started


def test_run_progress_waits_for_normal_mode(world):
    svc, mon = world.svc, world.mon
    asked = []

    def normal():  # the mode turns normal on the third question
        asked.append(1)
        return len(asked) >= 3

    svc.st["normal"] = normal
    assert svc._OnRunProgressNotification(P.eReadyToRun) is True and len(asked) == 3

    asked.clear()

    def enabled_meanwhile():  # the coordinated shutdown is enabled while the service waits
        asked.append(1)
        mon._EnableCoordinatedShutdown()
        return False

    svc.st["normal"] = enabled_meanwhile
    svc.calls.clear()
    assert svc._OnRunProgressNotification(P.eReadyToRun) is False and len(asked) == 1 and svc.calls == []


@pytest.mark.parametrize("hook, err", [("_ProcessInternalMsg", "VFE_00070"), ("_ProcessExternalMsg", "VFE_00071")])
@pytest.mark.parametrize("running", [True, False])
def test_message_hooks(world, reports, hook, err, running):
    svc = world.svc
    svc.st["running"] = running
    assert getattr(svc, hook)("msg") is running
    assert getattr(svc, hook)("msg", callback_=print) is None and reports.codes() == [code(err)]


# ---------------------------------------------------------------------------------------
# Run cycle, ceasing, shutdown actions


@pytest.mark.parametrize("state, result", [
    ({}, True),
    (dict(feasible=False), True),  # the foreign fatal errors answer the mapped command: Continue
    (dict(feasible=False, running=False), False),  # ... Stop
    (dict(feasible=False, running=False, aborting=True), None),  # ... Abort
    (dict(running=False), False),
])
def test_run_cycle(world, reports, state, result):
    svc, mon = world.svc, world.mon
    mon._ActivateCsdsByMR(None)
    svc.st.update(state)
    assert svc._RunExecutable() is result
    assert mon._isCsdsByMR and mon._lcMonRunPhaseFreqMS == svc._xcard.runPhaseFreqMS and reports.codes() == []


# The service's own state queries and an exact monitor's flags are read in C++; the test's
# replacements (Main's queries, a monitor subclass) are asked by name.
BY_NAME, IN_CPP, OWN_QUERIES = (Mon, Main), (_LcMonitorImpl, OwnQueries), (Mon, OwnQueries)


@pytest.mark.parametrize("world, state, result", [
    (BY_NAME, {}, True),
    (IN_CPP, {}, False),  # no driving task: the service does not run, the mapped command is Stop
    (OWN_QUERIES, {}, False),
    (BY_NAME, dict(feasible=False, running=False, aborting=True), None),
    (IN_CPP, dict(feasible=False, running=False, aborting=True), False),  # its own isAborting: not aborting
], indirect=["world"])
def test_run_cycle_reads_the_service_and_the_monitor(world, reports, state, result):
    svc, mon = world.svc, world.mon
    mon._ActivateCsdsByMR(None)
    svc.st.update(state)
    assert svc._RunExecutable() is result and reports.codes() == []
    mon._EnableCoordinatedShutdown()
    assert svc._RunExecutable() is False


@pytest.mark.parametrize("world", [BY_NAME, IN_CPP], indirect=True)
def test_feasibility_check_continues_while_the_main_runnable_manages_the_shutdown(world):
    assert world.mon._isCsdsByMR
    assert world.svc._SvcMain__CheckProcessingFeasiblity() is X.eContinueOrOK
    world.mon._ActivateCsdsByMR(None)
    assert world.svc._SvcMain__CheckProcessingFeasiblity() is X.eStopOrNOK


def test_run_cycle_relay_and_enabled_shutdown(world):
    svc, mon = world.svc, world.mon
    relay = svc._fwSSM
    relay._HMDrsBB(False)  # the framework switches the relay on
    assert svc._RunExecutable() is True and svc._RunExecutable() is True and relay.hpDrsAC is False
    mon._EnableCoordinatedShutdown()
    assert svc._RunExecutable() is False


def test_life_sign_alarm_warning(world, reports):
    class Alarming(Mon):
        reports = [None, "task 7 silent", "task 8 silent"]

        def _Update(self, tlbSum_=None):
            tlbSum_.lifeSignAlarmReport = self.reports.pop(0)

    world.svc.CleanUp()
    mon = Alarming()
    mon._ActivateCsdsByMR(50)
    svc = Main(mon)
    for _ in range(3):
        assert svc._RunExecutable() is True
    assert [r.text for r in reports.take() if "silent" in str(r.text)] == [
        "Life-sign alarm of the lifecycle monitor: task 7 silent", "Life-sign alarm of the lifecycle monitor: task 8 silent"]
    svc.CleanUp()


class CeaseTLB:
    def __init__(self, log):
        self.log = log

    def UpdateCeaseState(self, bEnding_):
        self.log.append(("ending", bEnding_))


def test_prepare_ceasing_runs_the_gates_when_managed_by_the_main_runnable(world):
    svc, mon = world.svc, world.mon
    log = mon.log
    svc.calls = log
    svc.st.update(cease=True, tlb=CeaseTLB(log))

    orig = mon._OpenCoordinatedGate

    def open_gate(flag):
        orig(flag)
        if flag == Flag.ebfPreShutdownGate:
            mon._HMDivCD(R.eRShutdown)  # the guard's shutdown request meanwhile

    mon._OpenCoordinatedGate = open_gate
    mon._EnableCoordinatedShutdown()
    svc._PrepareCeasing()
    assert log == ["CeasingGate", "PreShutdownGate", "ShutdownGate", "stop", "teardown", ("ending", True)]
    assert mon._isCsdsShutdownGateOpened and not mon._isCsdsRunning


def test_prepare_ceasing_pre_shutdown_gate_stops_the_shutdown(world, reports):
    svc, mon = world.svc, world.mon
    svc.calls, svc.st["cease"] = mon.log, True
    mon._HMDivCD(R.eRShutdown)  # the shutdown phase began before the pre-shutdown gate
    mon._EnableCoordinatedShutdown()
    svc._PrepareCeasing()
    # the gate stops the shutdown (unexpected), the service stops it once more (no effect)
    assert mon.log == ["CeasingGate", "stop", "stop", "teardown"] and reports.codes() == [code("VFE_00421")]


@pytest.mark.parametrize("cease, enable, managed, log", [
    (False, True, None, []),
    (True, False, None, ["teardown"]),
    (True, True, False, ["teardown"]),
])
def test_prepare_ceasing_without_gates(world, cease, enable, managed, log):
    svc, mon = world.svc, world.mon
    svc.calls, svc.st["cease"] = mon.log, cease
    if enable:
        mon._EnableCoordinatedShutdown(managed)
    svc._PrepareCeasing()
    assert mon.log == log and svc._RunCeaseIteration() is None


@pytest.mark.parametrize("action, failed, state, errors, result, codes, processed, cease_tlb", [
    (R.eRShutdown, None, {}, X.eContinueOrOK, True, [], False, None),
    (R.eRShutdown, None, dict(aborting=True), X.eContinueOrOK, False, [], False, None),
    (R.eRPreShutdown, None, {}, X.eContinueOrOK, True, [], True, None),
    (R.eRLcFailure, None, {}, X.eContinueOrOK, True, ["VFE_00990"], True, None),
    (R.eRLcFailure, Comp.eCoreMain, {}, X.eContinueOrOK, True, [], False, None),
    (R.eRPreShutdown, None, {}, X.eAbortOrFailed, False, [], True, None),
    (R.eRShutdown, None, dict(cease=True), X.eContinueOrOK, True, [], False, False),
    (R.eRShutdown, None, dict(cease=True, running=False, aborting=True), X.eContinueOrOK, False, [], False, False),
])
def test_shutdown_actions(world, reports, action, failed, state, errors, result, codes, processed, cease_tlb):
    svc = world.svc
    svc.st.update(state, errors=errors)
    assert svc._OnProcShutdownAction(action, failedCompID_=failed) is result
    assert reports.codes() == [code(c) for c in codes]
    assert (("errors", True) in svc.calls) is processed
    assert [c[1] for c in svc.calls if c[0] == "cease tlb"] == ([] if cease_tlb is None else [cease_tlb])


def test_shutdown_action_of_an_invalid_service(world):
    world.svc.CleanUp()
    assert world.svc._OnProcShutdownAction(R.eRShutdown) is False


# ---------------------------------------------------------------------------------------
# Feasibility, error-handler callbacks, foreign fatal errors


@pytest.mark.parametrize("cb, fe, state, result, codes, notified", [
    # the check reports the inconsistency (no log manager: no entry), then the callback the error
    (None, True, {}, X.eContinueOrOK, ["FE_00026"], [(Comp.eCoreMain, None, "task"), (Comp.eCoreMain, "fe", "task")]),
    (CB.eAbortTaskDueToLcFailure, True, {}, X.eContinueOrOK, ["FE_00027"],
     [(Comp.eCoreMain, None, "task"), (Comp.eCoreMain, "fe", "task")]),
    (9999, False, {}, X.eContinueOrOK, ["FE_00027"], [(Comp.eCoreMain, None, "task")] * 2),
    (CB.eProcessCoreMainLcFailure, True, {}, X.eContinueOrOK, [], [(Comp.eCoreMain, "fe", "task")]),
    (CB.eAbortTaskDueToUnexpectedCall, False, {}, X.eContinueOrOK, [], [(Comp.eCoreMain, None, "task")]),
    (CB.eProcessObservedForeignFatalErrors, False, {}, X.eContinueOrOK, [], []),
    (CB.eProcessCoreMainLcFailure, True, dict(feasible=False, running=False), X.eStopOrNOK, [], []),
    (CB.eProcessCoreMainLcFailure, True, dict(failure=True), X.eStopOrNOK, [], []),
    (CB.eProcessCoreMainLcFailure, True, dict(by_mr=False), X.eStopOrNOK, [], []),
    (CB.eProcessCoreMainLcFailure, True, dict(by_mr=False, cease=True), X.eAbortOrFailed, [], []),
])
def test_error_handler_callbacks(world, reports, cb, fe, state, result, codes, notified):
    svc, mon = world.svc, world.mon
    if not state.pop("by_mr", True):
        mon._ActivateCsdsByMR(None)
    view = NS(cleaned=False)
    view.CleanUp = lambda: setattr(view, "cleaned", True)
    svc.st.update(state, view=view)
    entry = fatal() if fe else None
    assert svc._ProcFwcErrorHandlerCallback(cb, curFE_=entry) is result
    assert reports.codes() == [code(c) for c in codes]
    names = {None: None, id(entry): "fe", id(svc.task): "task"}
    assert [(c, names[id(e)] if e is not None else None, names[id(t)]) for c, e, t in svc.notified()] == notified
    assert view.cleaned is state.get("failure", False)


def test_callbacks_of_an_invalid_service(world, reports):
    svc = world.svc
    svc.CleanUp()
    assert svc._ProcFwcErrorHandlerCallback(CB.eProcessCoreMainLcFailure, curFE_=fatal()) is X.eAbortOrFailed
    assert reports.codes() == [] and svc.notified() == []
    assert svc._SvcMain__ProcFFErrors(bIgnoreFeasibility_=True) is X.eAbortOrFailed
    assert reports.codes() == [code("FE_00028")]


class Recorded(_FatalLog):
    """A fatal entry whose clones the test can see."""
    clones = []

    def Clone(self):
        c = super().Clone()
        Recorded.clones.append(c)
        return c


@pytest.mark.parametrize("begun", [True, False])
def test_foreign_fatal_errors(world, reports, begun):
    svc = world.svc
    world.reg.begun = begun
    Recorded.clones = []
    t1 = Task(Comp.eCoreMain)
    pending = [fatal(task=t1, cls=Recorded), fatal(task=Task(Comp.eCoreMain, valid=False), cls=Recorded),
               fatal(cls=Recorded)]
    resolved, linked = fatal(I.eNoImpact), fatal(I.eNIByFrcLinkage)
    lst = svc._GetStoredFFEsList()
    delivered = pending + [resolved, linked]
    cb = CB.eProcessObservedForeignFatalErrors
    assert svc._ProcFwcErrorHandlerCallback(cb, lstFFE_=delivered) is X.eContinueOrOK
    assert lst == delivered and svc.notified() == []
    assert svc._ProcFwcErrorHandlerCallback(cb, lstFFE_=[fatal()]) is X.eContinueOrOK
    assert reports.codes() == [code("FE_00029")] and lst == delivered
    svc.calls.clear()
    assert svc._RunExecutable() is True
    assert svc._GetStoredFFEsList() is lst and lst == []
    assert resolved.isInvalid and linked.isValid and all(e.isValid for e in pending)
    assert len(Recorded.clones) == 3 and all(c.isInvalid for c in Recorded.clones)  # released in both cases
    if begun:
        comps = [(c, t) for c, _, t in svc.notified()]
        assert comps == [(Comp.eCoreMain, t1), (Comp.eMiscComp, svc.task), (Comp.eMiscComp, svc.task)]
    else:
        assert svc.notified() == []


def test_a_candidates_clone_may_wait_for_another_thread_that_stores_foreign_errors(world):
    """The candidates are asked (their mutex, pending state and clone) after the stored list was
    emptied and the data mutex given back: an entry class's Clone may wait for another thread
    whose callback stores foreign fatal errors (it takes that mutex)."""
    svc, cb = world.svc, CB.eProcessObservedForeignFatalErrors
    world.reg.begun = False
    stored, ended, threads = [], [], []

    class Waiting(_FatalLog):
        def Clone(self):
            if not threads:
                done = threading.Event()
                threads.append(threading.Thread(
                    target=lambda: stored.append(svc._ProcFwcErrorHandlerCallback(cb, lstFFE_=[fatal()])) or done.set()))
                threads[0].start()
                ended.append(done.wait(10.0))
            return super().Clone()

    assert svc._ProcFwcErrorHandlerCallback(cb, lstFFE_=[fatal(cls=Waiting)]) is X.eContinueOrOK
    assert svc._RunExecutable() is True
    threads[0].join(10.0)
    assert ended == [True] and stored == [X.eContinueOrOK] and len(svc._GetStoredFFEsList()) == 1


def test_stored_list_work_waits_for_the_data_mutex(world, reports):
    """The error handler walks and empties the stored list on the main task's thread while
    holding the service's data mutex; a shutdown action on the lifecycle thread processes the
    same list only once it can take that mutex."""
    svc = world.svc
    lst = svc._GetStoredFFEsList()
    lst.extend([fatal(), fatal()])
    md = svc._md
    md.Take()  # the error handler's walk
    done = []
    lc = threading.Thread(target=lambda: done.append(svc._OnProcShutdownAction(R.eRPreShutdown)))
    lc.start()
    while md._resLock._waiters < 1:
        os.sched_yield()
    lst.clear()  # the walk empties the store meanwhile
    md.Give()
    lc.join(10)
    assert done == [True] and lst == [] and svc.notified() == [] and reports.codes() == []


class Listening(Main):
    """The main service with its task's emblem: a foreign-error listener, the framework main task."""
    taskEmblem = NS(dtaskUID=1, hasForeignErrorListnerTaskRight=True, isCoreMain=True)
    xrNumber, taskError = 0, object()

    def _ProcErrorHandlerCallback(self, cbID_, curFE_=None, lstFFE_=None):
        # what the runnable does once its task has bound the main runnable's API guide
        return self._ProcFwcErrorHandlerCallback(cbID_, curFE_=curFE_, lstFFE_=lstFFE_)

    _ProcErrors = M._SvcMain._ProcErrors  # the error handler's own evaluation

    def _PcIsLcDelegateSet(self):  # the evaluation runs only with a lifecycle delegate
        return True


def test_error_handler_hands_foreign_fatal_errors_to_the_service(world, reports):
    """The task's error handler (a base of the service) books foreign fatal errors, compares
    them with the service's store under its data mutex and calls the service back; the next
    run cycle reports them; an unchanged pending list is not handed over again."""
    world.svc.CleanUp()
    svc = Listening(world.mon)
    svc._SetUpPcEH(svc._md)
    e1, e2 = fatal(task=Task(Comp.eCoreMain)), fatal(task=Task(Comp.eCoreMain, uid=501002))  # one bin per task
    for e in (e1, e2):
        e._Adapt(uniqueID_=id(e))
        assert svc._AddError(e)
    assert svc._ProcErrors() is X.eContinueOrOK
    assert svc._GetStoredFFEsList() == [e1, e2] and svc.notified() == []
    assert svc._ProcErrors() is X.eContinueOrOK  # the same pending errors: nothing new
    assert svc._RunExecutable() is True
    assert [c for c, _, _ in svc.notified()] == [Comp.eCoreMain, Comp.eCoreMain] and svc._GetStoredFFEsList() == []
    assert reports.codes() == []
    svc.CleanUp()
