"""Runnable execution: the thread body, the run phase, the step evaluation, the executors'
calls and results, exception handling, run progress, teardown and the cease mode, driven by
fake framework tasks."""
import threading
from types import SimpleNamespace as NS

import pytest

import quarvex
from helpers import code
from lcproxykit import OperableProxy
from redovurava._qrte._duv.fwssys.assys.ifs.iflcreqsvc import _HCSLZ
from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ILcDelegate
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcwatchtlb as W
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwerrh.logs import qvxexception as qx
from redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue import _CoreQueue
from rvtest import ipc_probe

R = rc._AbsRunnable
ES = _TaskCondition._EState
P = tk._ERunProgressID
CS = W._ELcCeaseTLBState
CTX = tk._ETaskApiContextID

STOPPING = {ES.ePendingStopRequest, ES.eProcessingStopped}
CANCELING = {ES.ePendingCancelRequest, ES.eProcessingCanceled}
ABORTING = {ES.eProcessingAborted, ES.eFailedByXCmdReturn} | {getattr(ES, n) for n in (
    "ePreRunAborted", "eSetupAborted", "eRunProgressAborted", "eTeardownAborted") if hasattr(ES, n)}
TERMINATED = {ES.eDone, ES.eCanceled, ES.eFailed}


class TaskError:
    def __init__(self, fatal=False, user=None, entry=None):
        self.isFatalError, self.isNoImpactFatalErrorByFrcLinkage = fatal, False
        self.current = user  # None: error free; True: a user error; False: a framework error
        self.cleared = 0
        self._currentErrorEntry = entry

    @property
    def isErrorFree(self):
        return self.current is None

    @property
    def isUserError(self):
        return self.current is True

    def ClearError(self):
        self.cleared += 1
        self.current = None


class Task:
    """A framework task as the runnable drives it: its state moves by _CheckSetTaskCondition."""

    def __init__(self, state=ES.eRunning, error=None, dyn=None):
        self.state, self.states = state, []
        self.taskEmblem = NS(dtaskUID=7, dtaskName="T7", hasForeignErrorListnerTaskRight=False)
        self.taskError = TaskError() if error is None else error
        self.xrNumber, self.taskXPhase, self.taskApiContext = 0, None, CTX.eDontCare
        self._selfCheckResult = tk._ETaskSelfCheckResultID.eScrOK
        self._tstMtx = _Mutex()
        self.lcDynamicTLB, self.lcCeaseTLB = dyn, None
        self.handled, self.contexts = [], []
        self.dtaskConditionID = None

    isRunning = property(lambda s: s.state is ES.eRunning)
    isStopping = property(lambda s: s.state in STOPPING)
    isCanceling = property(lambda s: s.state in CANCELING)
    isAborting = property(lambda s: s.state in ABORTING)
    isTerminating = property(lambda s: s.state in STOPPING | CANCELING | ABORTING)
    isTerminated = property(lambda s: s.state in TERMINATED)
    isFailed = property(lambda s: s.state is ES.eFailed)
    isPendingStopRequest = property(lambda s: s.state is ES.ePendingStopRequest)
    isPendingCancelRequest = property(lambda s: s.state is ES.ePendingCancelRequest)

    @property
    def ceaseTLBState(self):
        return CS.eNone if self.lcCeaseTLB is None else self.lcCeaseTLB.ceaseState

    def CreateLcCeaseTLB(self, md_, bEnding_):
        if self.lcCeaseTLB is None and self.lcDynamicTLB is not None:
            self.lcCeaseTLB = W._LcCeaseTLB(NS(taskEmblem=self.taskEmblem), md_, bEnding_)
        return self.lcCeaseTLB

    def _CheckSetTaskCondition(self, newState_):
        self.states.append(newState_)
        self.state = newState_
        ipc_probe.signal_task_state()

    def _HandleXcp(self, xcp_, bCaughtByApiXtor_):
        self.handled.append((xcp_, bCaughtByApiXtor_))
        self._CheckSetTaskCondition(ES.eProcessingAborted)
        return X.eAbortOrFailed

    def _SetTaskXPhase(self, x):
        self.taskXPhase = x

    def _SetTaskApiContext(self, c):
        self.taskApiContext = c
        self.contexts.append(c)

    def _IncEuRNumber(self):
        self.xrNumber += 1

    def _CheckNotifyLcFailure(self):
        return False


CB = {"run": "_RunExecutable", "setup": "_SetUpExecutable", "teardown": "_TearDownExecutable",
      "xq": "_ProcessExternalQueue", "progress": "_OnRunProgressNotification", "ceaseit": "_RunCeaseIteration",
      "prep": "_PrepareCeasing", "fwcerr": "_ProcFwcErrorHandlerCallback", "xmsg": "_ProcessExternalMsg"}


def runnable(answers, card=None, proxy=None, **kw):
    """A runnable whose callbacks answer from `answers` (a value, or a callable given the
    runnable) and record their calls in `rbl.calls`; `proxy` is its lifecycle delegate (a bare
    one by default)."""
    def cb(name):
        def f(self, *a, **k):
            self.calls.append((name, a))
            v = answers[name]
            return v(self) if callable(v) else v
        return f

    cls = type("Rbl", (R,), {CB[n]: cb(n) for n in answers})
    r = cls(txCard_=card or _TaskXSheet(runPhaseFreqMS_=0), **kw)
    r.calls = []
    r._PcSetLcDelegate(proxy or _ILcDelegate(1))  # the error evaluation needs a lifecycle delegate
    return r


def attach(r, task):
    r._RblSetTaskProfile(NS(isValid=True, dtaskName="P", internalQueue=None,
                            externalQueue=_CoreQueue() if r._isProvidingExternalQueue else None,
                            args=(), kwargs={}))
    task._daprofile = r._AbsRunnable__tp
    r._RblSetTask(task)
    assert r._dTask is task
    return task


def progress_of(r):
    return [a[0] for n, a in r.calls if n == "progress"]


@pytest.fixture
def no_monitor():
    yield
    W._LcDynamicTLB._SetLcMonitorImpl(None)
    W._LcCeaseTLB._SetLcMonitorImpl(None)


# --- the thread body ------------------------------------------------------------------------------------------

C = X.eContinueOrOK
RUN_ON = {"xq": C}  # a custom-managed external queue: one callback, the task keeps running


@pytest.mark.parametrize("answers, error, expect", [
    ({"setup": C, "teardown": C, **RUN_ON}, None,
     [P.eReadyToRun, P.eExecuteSetupDone, P.eExecuteRunDone, P.eExecuteTeardownDone, P.eRunDone]),
    ({"teardown": C, **RUN_ON}, None, [P.eReadyToRun, P.eExecuteRunDone, P.eExecuteTeardownDone, P.eRunDone]),
    ({"setup": C, **RUN_ON}, TaskError(fatal=True), []),
    ({"setup": X.eStopOrNOK, "teardown": C, **RUN_ON}, None, [P.eReadyToRun, P.eRunDone]),
    ({"setup": C, "teardown": C, "xq": X.eAbortOrFailed}, None, [P.eReadyToRun, P.eExecuteSetupDone]),
    ({"setup": C, "teardown": C, "xq": X.eStopOrNOK}, None,
     [P.eReadyToRun, P.eExecuteSetupDone, P.eExecuteTeardownDone, P.eRunDone]),
    ({"setup": C, **RUN_ON}, None, [P.eReadyToRun, P.eExecuteSetupDone, P.eExecuteRunDone, P.eRunDone]),
])
def test_progress_by_course(reports, answers, error, expect):
    r = runnable({**answers, "progress": C})
    t = attach(r, Task())
    t.taskError = error or t.taskError  # a fatal error found at the pre-run
    r._Run()
    assert progress_of(r) == expect
    assert ("teardown", ()) in r.calls if P.eExecuteTeardownDone in expect else ("teardown", ()) not in r.calls
    assert t.taskApiContext is CTX.eDontCare or error is not None
    r.CleanUp()


@pytest.mark.parametrize("final_state, forced", [
    (ES.eRunning, ES.eProcessingStopped), (ES.eProcessingStopped, None), (ES.eDone, None)])
def test_final_part_forces_a_final_state(reports, final_state, forced):
    def end(r):
        r._dTask.state = final_state
        return X.eContinueOrOK

    r = runnable({"xq": end})
    t = attach(r, Task())
    reports.take()
    r._Run()
    assert (code("VFE_00565") in reports.codes()) is (forced is not None)
    assert t.states[-1:] == ([forced] if forced else [])
    r.CleanUp()


class Sem:
    def __init__(self):
        self.given = 0

    def Give(self):
        self.given += 1


def _raise(exc):
    def f(*_):
        raise exc
    return f


class RaisingError:
    isNoImpactFatalErrorByFrcLinkage = False

    @property
    def isFatalError(self):
        raise RuntimeError("pre-run fails")


@pytest.mark.parametrize("way_out", ["normal", "pre-run raises", "cleaned up", "handling raises"])
def test_start_and_stop_semaphores_given_exactly_once(reports, way_out):
    answers = {"xq": C}
    if way_out == "cleaned up":
        answers = {"xq": lambda r: r.CleanUp() or X.eContinueOrOK}
    elif way_out == "handling raises":
        answers = {"xq": _raise(ValueError("run"))}
    r = runnable(answers)
    t = attach(r, Task())
    if way_out == "pre-run raises":
        t.taskError = RaisingError()
    if way_out == "handling raises":
        t._HandleXcp = _raise(KeyError("handler"))
    start, stop = Sem(), Sem()
    r._RblSetStopSyncSem(Sem())
    r._RblSetStopSyncSem(stop)  # the last one stored is the one given
    if way_out == "handling raises":
        with pytest.raises(KeyError):
            r._Run(start)
    else:
        r._Run(semStart_=start)
    assert start.given == 1
    assert stop.given == (0 if way_out == "cleaned up" else 1)
    assert (code("VFE_00114") in reports.codes()) is (way_out == "cleaned up")
    if way_out == "pre-run raises":
        assert isinstance(t.handled[0][0], qx._QvxBaseException) and t.handled[0][1] is False
        assert t.states[-1] is ES.eProcessingAborted
    r.CleanUp()


def test_pre_run_without_task_and_with_a_user_error(reports):
    r = runnable(RUN_ON)
    r._Run()
    assert code("VFE_00122") in reports.codes() and r.calls == []
    r.CleanUp()
    r = runnable(RUN_ON)
    t = attach(r, Task(error=TaskError(user=True)))
    r._Run()
    assert t.taskError.cleared == 1 and ("xq", ()) in r.calls
    r.CleanUp()


def test_execute_teardown_directly(reports):
    r = runnable({"teardown": X.eStopOrNOK, **RUN_ON})
    t = attach(r, Task())
    assert r._ExecuteTeardown() is X.eStopOrNOK and t.states == [ES.eProcessingStopped]
    assert r._ExecuteTeardown() is X.eStopOrNOK and r.calls.count(("teardown", ())) == 1
    r.CleanUp()
    assert r._ExecuteTeardown() is X.eStopOrNOK


@pytest.mark.parametrize("owner, member", [("plan", "_RunnableExecutionPlan__IsIncludingExecStep"),
                                           ("table", "_GetApiExecutor"), ("executor", "_Execute")])
def test_teardown_asks_a_replaced_plan_table_or_executor_member_by_name(monkeypatch, owner, member):
    """The teardown step reads the plan, the executor table and the executor in C++ while their
    classes keep their own members; a member replaced on the class is asked by name, with the same
    outcome."""
    cls = {"plan": R._RunnableExecutionPlan, "table": R._RunnableExecutorTable,
           "executor": rc._RunnableApiExecutor}[owner]
    own, asked = cls.__dict__[member], []

    def hook(self, *args):
        asked.append(member)
        return own(self, *args)
    monkeypatch.setattr(cls, member, hook)
    r = runnable({"teardown": X.eStopOrNOK, **RUN_ON})
    t = attach(r, Task())
    assert r._ExecuteTeardown() is X.eStopOrNOK and t.states == [ES.eProcessingStopped]
    assert asked and r.calls.count(("teardown", ())) == 1
    r.CleanUp()


# --- the run phase ----------------------------------------------------------------------------------------------

def test_single_cycle_run_stops_the_task():
    r = runnable({"run": C})
    t = attach(r, Task())
    assert r._AbsRunnable__ExecuteRunPhase() is X.eStopOrNOK
    assert t.xrNumber == 1 and t.states == [ES.eProcessingStopped] and r.calls == [("run", ())]
    r.CleanUp()


@pytest.mark.parametrize("answer, handled, expect", [
    (X.eAbortOrFailed, 0, X.eAbortOrFailed),
    (_raise(ValueError("x")), 1, X.eAbortOrFailed),
    (lambda r: r._dTask._CheckSetTaskCondition(ES.ePendingCancelRequest) or C, 0, X.eCancelOrNOK),
])
def test_cycle_results(answer, handled, expect):
    r = runnable({"run": answer}, card=_TaskXSheet(runPhaseFreqMS_=60000))
    t = attach(r, Task())
    assert r._AbsRunnable__ExecuteRunPhase() is expect
    assert len(t.handled) == handled and t.xrNumber == 1
    if handled:
        assert isinstance(t.handled[0][0], qx._QvxBaseException)
    r.CleanUp()


def test_cyclic_pause_ends_early_on_a_stop_request():
    cycled = threading.Event()

    def run(r):
        cycled.set()
        return C

    r = runnable({"run": run}, card=_TaskXSheet(runPhaseFreqMS_=3_600_000))
    t = attach(r, Task())
    out = []
    th = threading.Thread(target=lambda: out.append(r._AbsRunnable__ExecuteRunPhase()))
    th.start()
    assert cycled.wait(10)
    t._CheckSetTaskCondition(ES.ePendingStopRequest)
    th.join(30)
    assert not th.is_alive() and out == [X.eStopOrNOK] and t.xrNumber == 2
    r.CleanUp()


# A fatal error that the application reported through the task API aborts the task the same way,
# but it is the application's failure, not an internal error of the framework.
@pytest.mark.parametrize("entry, internal", [(None, True), (NS(isFatalError=True, isFwApiLog=True), False)])
def test_pending_framework_error_leaves_the_loop(reports, entry, internal):
    r = runnable({"run": C}, card=_TaskXSheet(runPhaseFreqMS_=0))
    t = attach(r, Task(error=TaskError(user=False, entry=entry)))
    reports.take()
    assert r._AbsRunnable__ExecuteRunPhase() is X.eStopOrNOK
    assert (code("VFE_00987") in reports.codes()) is internal
    assert t.states[0] is ES.eProcessingAborted and r.calls == []
    r.CleanUp()


# --- the executor ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("ret, expect, bad_type, failed", [
    (X.eContinueOrOK, X.eContinueOrOK, False, False),
    (quarvex.EExecutionCmdID.eCancelOrNOK, X.eCancelOrNOK, False, False),
    (True, X.eContinueOrOK, False, False),
    (False, X.eStopOrNOK, False, False),
    (None, X.eAbortOrFailed, False, True),
    (2, X.eStopOrNOK, True, False),
    ("stop", X.eStopOrNOK, True, False),
    (X.eAbortOrFailed, X.eAbortOrFailed, False, True),
])
def test_executor_result_table(reports, ret, expect, bad_type, failed):
    r = runnable({"run": ret})
    t = attach(r, Task())
    x = r._AbsRunnable__xtors._GetApiExecutor(tk._ERblApiFuncTag.eRFTRunExecutable)
    reports.take()
    assert x._Execute() is expect
    assert (code("UE_00259") in reports.codes()) is bad_type
    assert (ES.eFailedByXCmdReturn in t.states) is failed
    assert r._hpKA is (expect is X.eAbortOrFailed) and t.taskXPhase is tk._ETaskXPhaseID.eFwHandling
    r.CleanUp()


@pytest.mark.parametrize("scr, expect", [
    (tk._ETaskSelfCheckResultID.eScrNA, X.eStopOrNOK),
    (tk._ETaskSelfCheckResultID.eScrOK, X.eStopOrNOK),
    (tk._ETaskSelfCheckResultID.eScrStop, X.eContinueOrOK),  # not OK: the running task's state mapping
    (tk._ETaskSelfCheckResultID.eScrAbort, X.eContinueOrOK),
])
def test_executor_self_check_after_the_callback(scr, expect):
    r = runnable({"run": X.eStopOrNOK})
    t = attach(r, Task())
    t._selfCheckResult = scr
    x = r._AbsRunnable__xtors._GetApiExecutor(tk._ERblApiFuncTag.eRFTRunExecutable)
    assert x._Execute() is expect
    r.CleanUp()


class AppXcp(quarvex.ITaskException):
    pass


@pytest.mark.parametrize("exc, wrapped", [
    (ValueError("v"), True), (SystemExit(3), True), (KeyboardInterrupt(), True), (AppXcp("a"), True),
    (qx._QvxException("fw"), False),
])
def test_executor_hands_every_exception_to_the_handler(exc, wrapped):
    r = runnable({"run": _raise(exc)})
    t = attach(r, Task())
    x = r._AbsRunnable__xtors._GetApiExecutor(tk._ERblApiFuncTag.eRFTRunExecutable)
    assert x._Execute() is X.eAbortOrFailed
    (got, by_xtor), = t.handled
    assert by_xtor is True and (got is not exc) is wrapped
    assert isinstance(got, qx._QvxBaseException) if wrapped else got is exc
    assert r._hpKA is False  # nothing recorded in the guide
    r.CleanUp()


def test_executor_parameters_and_teardown_once(reports):
    r = runnable({"run": C, "teardown": C, "progress": C}, card=_TaskXSheet())
    attach(r, Task())
    tags = tk._ERblApiFuncTag
    xp = r._AbsRunnable__xtors._GetApiExecutor(tags.eRFTOnRunProgressNotification)
    reports.take()
    assert xp._Execute() is X.eAbortOrFailed and reports.codes()[0] == code("VFE_00145")
    xp._SetExecutorParams(P.eRunDone)
    assert xp._Execute() is X.eContinueOrOK and ("progress", (P.eRunDone,)) in r.calls
    xt = r._AbsRunnable__xtors._GetApiExecutor(tags.eRFTTearDownExecutable)
    assert xt._Execute() is X.eContinueOrOK and xt._Execute() is X.eStopOrNOK
    assert r.calls.count(("teardown", ())) == 1
    assert "_RunnableApiExecutor" in xt._ToString() and "_TearDownExecutable" in xt._ToString()
    xt.CleanUp()
    assert xt._Execute() is None and xt._ToString() is None


class RecordingGuide(tk._ARblApiGuide):
    """A guide of a subclass: the executor asks it by name."""

    def _SetGetReturnedExecCmd(self, xcmd_, bApplyConvertBefore_=True):
        self.recorded.append(xcmd_)
        return super()._SetGetReturnedExecCmd(xcmd_, bApplyConvertBefore_)


class KeepingGuide(tk._ARblApiGuide):
    """A guide of a subclass that keeps the class's own members (read in C++)."""


@pytest.mark.parametrize("guide_cls, on_instance", [
    (tk._ARblApiGuide, False), (KeepingGuide, False), (RecordingGuide, False), (KeepingGuide, True)])
def test_executor_records_the_returned_command_in_its_guide(guide_cls, on_instance):
    """The executor records through the guide's own member (in C++) while the guide keeps it; a
    replacement on a subclass or on the instance is called."""
    r = runnable({"run": X.eStopOrNOK})
    attach(r, Task())
    g = guide_cls(r, None)
    recorded = []
    if guide_cls is RecordingGuide:
        g.recorded = recorded
    elif on_instance:
        own = g._SetGetReturnedExecCmd

        def record(xcmd_, bApplyConvertBefore_=True):
            recorded.append(xcmd_)
            return own(xcmd_, bApplyConvertBefore_)
        g._SetGetReturnedExecCmd = record
    elif guide_cls is KeepingGuide:
        g.unrelated = 1  # another instance attribute leaves the guide read in C++
    x = rc._RunnableApiExecutor(False, g, tk._ERblApiFuncTag.eRFTRunExecutable, r._HandleXcp)
    assert x._Execute() is X.eStopOrNOK and g._xcmdReturn is X.eStopOrNOK
    replaced = guide_cls is RecordingGuide or on_instance
    assert recorded == ([X.eStopOrNOK] if replaced else [])
    x.CleanUp()
    g.CleanUp()


# --- step evaluation -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("xres, state, expect, new", [
    (True, ES.eRunning, X.eContinueOrOK, None),
    (False, ES.eRunning, X.eStopOrNOK, ES.eProcessingStopped),
    (False, ES.ePendingCancelRequest, X.eCancelOrNOK, ES.eProcessingCanceled),
    (X.eStopOrNOK, ES.ePendingStopRequest, X.eStopOrNOK, ES.eProcessingStopped),
    (X.eStopOrNOK, ES.eDone, X.eStopOrNOK, None),
    (None, ES.eRunning, X.eAbortOrFailed, "abort"),
    (None, ES.eProcessingAborted, X.eAbortOrFailed, None),
])
def test_evaluation_state_table(xres, state, expect, new):
    r = runnable({"run": C})
    t = attach(r, Task(state=state))
    assert r._AbsRunnable__EvalXR(xres_=xres, abortState_=ES.eFailedByXCmdReturn) is expect
    assert t.states == ([] if new is None else [ES.eFailedByXCmdReturn if new == "abort" else new])
    r.CleanUp()


@pytest.mark.parametrize("given, want", [
    ({}, ES.eProcessingAborted),
    ({"abortState_": None}, ES.eProcessingAborted),
    ({"abortState_": ES.eFailedByXCmdReturn}, ES.eFailedByXCmdReturn),
])
def test_an_abort_sets_the_steps_abort_state_or_the_default(given, want):
    r = runnable({"run": C})
    t = attach(r, Task(state=ES.eRunning))
    assert r._AbsRunnable__EvalXR(xres_=X.eAbortOrFailed, **given) is X.eAbortOrFailed
    assert t.states == [want]
    r.CleanUp()


def test_evaluation_refuses_wrong_types(reports):
    r = runnable({"run": C})
    t = attach(r, Task())
    assert r._AbsRunnable__EvalXR(executor_=object()) is X.eAbortOrFailed
    assert r._AbsRunnable__EvalXR(xres_=1) is X.eAbortOrFailed
    assert reports.codes()[-2:] == [code("VFE_00972"), code("VFE_00973")] and t.states == []
    r.CleanUp()


def test_handle_xcp_without_task_answers_from_own_state():
    r = runnable({"run": C})
    assert r._HandleXcp(ValueError()) is X.eStopOrNOK  # not running, not aborting
    r.CleanUp()
    assert r._HandleXcp(ValueError()) is X.eAbortOrFailed  # invalid


def test_run_progress_in_cease_mode_skips_the_callback(no_monitor):
    W._LcCeaseTLB._SetLcMonitorImpl(NS(isValid=True, _isDummyMonitor=False))
    r = runnable({"run": C, "progress": C})
    t = attach(r, Task(dyn=object()))
    r._CreateCeaseTLB(False)
    assert r._AbsRunnable__NotifyRunProgress(P.eReadyToRun) is X.eStopOrNOK and r.calls == []
    t.state = ES.eProcessingAborted
    assert r._AbsRunnable__NotifyRunProgress(P.eReadyToRun) is X.eAbortOrFailed
    r.CleanUp()


# --- cease mode -------------------------------------------------------------------------------------------------

class Monitor:
    isValid, _isDummyMonitor, _isCsdsEnabled, _isCsdsShutdownGateOpened = True, False, True, False
    _hpDivAC = NS(isShutdown=False)

    def __init__(self, running):
        self._isCsdsRunning = running


@pytest.mark.parametrize("csds_running", [True, False])
def test_cease_walk(reports, no_monitor, csds_running):
    mon = Monitor(csds_running)
    W._LcCeaseTLB._SetLcMonitorImpl(mon)
    torn_down = threading.Event()
    r = runnable({"run": X.eStopOrNOK, "teardown": lambda r: torn_down.set() or C, "ceaseit": None},
                 card=_TaskXSheet(runPhaseFreqMS_=0, cceaseFreqMS_=3_600_000))
    t = attach(r, Task(dyn=NS(_isCsdsEnabled=True, _lcMonitor=mon)))
    th = threading.Thread(target=r._Run)
    if csds_running:
        blk = t.CreateLcCeaseTLB(r._GetDataMutex(), False)
        blk._OpenCeasingGate()
        blk._OpenPreShutdownGate()
    th.start()
    if csds_running:
        assert torn_down.wait(30)
        blk._OpenShutdownGate()
    th.join(30)
    assert not th.is_alive()
    blk = t.lcCeaseTLB
    assert blk.ceaseState is CS.eDeceased and code("VFE_00131") not in reports.codes()
    # one poll while preparing, one cycle for the teardown, one for the shutdown gate
    assert blk.ceaseAliveCounter == (3 if csds_running else 1)
    assert (r.calls.count(("teardown", ())), r.calls.count(("ceaseit", ()))) == ((1, 2) if csds_running else (0, 0))
    assert progress_of(r) == []
    r.CleanUp()
    assert r._GetDataMutex() is None and blk.ceaseState is CS.eDeceased  # the block keeps the data mutex


def test_no_cease_mode_without_coordinated_shutdown(reports):
    r = runnable({"run": X.eStopOrNOK})
    t = attach(r, Task(dyn=NS(_isCsdsEnabled=False, _lcMonitor=None)))
    r._Run()
    assert t.lcCeaseTLB is None and code("VFE_00131") not in reports.codes()
    r.CleanUp()


@pytest.mark.parametrize("ceasing", [False, True])
def test_clean_up_keeps_the_shared_data_mutex_in_cease_mode(no_monitor, ceasing):
    W._LcCeaseTLB._SetLcMonitorImpl(NS(isValid=True, _isDummyMonitor=False))
    r = runnable({"run": C})
    t = attach(r, Task(dyn=object()))
    md = r._GetDataMutex()
    if ceasing:
        r._CreateCeaseTLB(True)
    r.CleanUp()
    assert r._GetDataMutex() is None and r._dTask is None and r._isInvalid
    assert md._isValid is ceasing
    if ceasing:  # the block still guards its state with it
        t.lcCeaseTLB.HopToNextCeaseState()
        assert t.lcCeaseTLB.ceaseState is CS.eDeceased


MAIN = {"run": C, "ceaseit": None, "prep": None, "fwcerr": C}


@pytest.mark.parametrize("main, by_mr, block, expect, prepared, counted, vfe", [
    (True, False, False, CS.eNone, 0, None, True),  # the main runnable without a block: no step runs
    (False, False, False, CS.eRFTPrepareCeasing, 1, 0, True),  # its own preparation leaves the state
    (True, False, True, CS.eDeceased, 0, 1, False),  # not driven by the main runnable: the default wait
    (True, True, True, CS.eRFTPrepareCeasing, 1, 0, True),
])
def test_cease_preparation(reports, no_monitor, main, by_mr, block, expect, prepared, counted, vfe):
    mon = Monitor(False)
    mon._isCsdsManagedByMR = by_mr
    W._LcCeaseTLB._SetLcMonitorImpl(mon)
    kw = {"rblType_": tk._ERblType.eCoreMainRbl} if main else {}
    r = runnable(MAIN if main else {"run": C, "prep": None}, **kw)
    t = attach(r, Task(dyn=NS(_isCsdsEnabled=not main, _lcMonitor=None)))
    if block:
        r._CreateCeaseTLB(False)._OpenCeasingGate()
    reports.take()
    r._AbsRunnable__ExecuteLcCeaseMode()
    assert t.ceaseTLBState is expect and r.calls.count(("prep", ())) == prepared
    assert (t.lcCeaseTLB.ceaseAliveCounter if t.lcCeaseTLB else None) == counted
    assert (code("VFE_00131") in reports.codes()) is vfe
    r.CleanUp()


class ComingShutdown(Monitor):
    """A monitor whose coming coordinated shutdown is marked as driven by the main runnable but
    not enabled yet; `asked` is set once a reader found it not enabled."""
    _isCsdsByMR = True

    def __init__(self):
        super().__init__(True)
        self.enabled, self._isCsdsManagedByMR, self.asked = False, False, threading.Event()

    @property
    def _isCsdsEnabled(self):
        if not self.enabled:
            self.asked.set()
        return self.enabled

    @staticmethod
    def _GetPerShutdownPhaseWaitTimespanMS():
        return 60_000


class FailedLifecycle(OperableProxy):
    def _PxyIsLcOperable(self):
        return False

    def _PxyHasLcAnyFailureState(self):
        return True


@pytest.mark.parametrize("failed", [True, False])
def test_main_cease_mode_before_its_shutdown_is_enabled_waits_to_drive_it(reports, no_monitor, failed):
    """The main runnable's cease mode begins (its run ended by a failed lifecycle) before the
    coordinated shutdown that it is to drive is enabled: it waits for the enabling, then
    prepares the ceasing itself (driving the gates) instead of waiting for gates that nobody
    opens. Stopped without a failure, it does not wait (no shutdown may come)."""
    mon = ComingShutdown()
    W._LcCeaseTLB._SetLcMonitorImpl(mon)
    r = runnable(MAIN, proxy=FailedLifecycle() if failed else OperableProxy(), rblType_=tk._ERblType.eCoreMainRbl)
    t = attach(r, Task(dyn=NS(_isCsdsEnabled=False, _lcMonitor=None)))
    r._CreateCeaseTLB(False)
    if not failed:
        mon._isCsdsRunning = False  # the default wait then ends at its first poll
        r._AbsRunnable__ExecuteLcCeaseMode()
        assert r.calls.count(("prep", ())) == 0 and t.lcCeaseTLB.ceaseState is CS.eDeceased
        r.CleanUp()
        return
    th = threading.Thread(target=r._AbsRunnable__ExecuteLcCeaseMode)
    th.start()
    assert mon.asked.wait(30)
    mon._isCsdsManagedByMR = mon.enabled = True  # the lifecycle enables it, driven by the main runnable
    th.join(30)
    assert not th.is_alive()
    assert r.calls.count(("prep", ())) == 1 and t.lcCeaseTLB.ceaseAliveCounter >= 1
    r.CleanUp()


class Dispatcher:
    """The dispatcher's runnable as the default filter's registration asks it."""
    isRunning = True

    def __init__(self, ok):
        self.ok, self.calls, self.filters = ok, [], []

    def _RegisterAgentDispatchFilter(self, *a, **k):
        self.calls.append("register")
        f = a[0]
        props = sorted(n for n in dir(type(f)) if isinstance(getattr(type(f), n, None), property))
        self.filters.append((type(f), [(n, getattr(f, n)) for n in props], hash(f), f.ToString()))
        return self.ok

    def _DeregisterAgentDispatchFilter(self, *a, **k):
        self.calls.append("deregister")
        return True


@pytest.fixture
def dispatcher():
    keep = getattr(R, "_AbsRunnable__FwDispRbl")
    yield lambda ok: setattr(R, "_AbsRunnable__FwDispRbl", Dispatcher(ok)) or getattr(R, "_AbsRunnable__FwDispRbl")
    setattr(R, "_AbsRunnable__FwDispRbl", keep)


class ShutdownRegister(_HCSLZ):
    """The lifecycle's run-state register as the share hands it out: a shutdown has begun or not."""

    def __init__(self, begun):
        super().__init__()
        self.begun = begun

    def _HMLZAC(self):
        return self.begun


@pytest.fixture
def run_state():
    """Puts a register into the share that says whether a shutdown has begun."""
    before = SS._HMDivCF()
    yield lambda begun: SS._SSysCommons._HMDivCG(ShutdownRegister(begun))
    SS._SSysCommons._HMDivCG(before)


@pytest.mark.parametrize("ok, shutdown, fatal", [
    (True, False, False),
    (False, False, True),
    (False, True, False),  # the dispatcher turns registrations away once the shutdown has begun
])
def test_default_filter_registered_at_pre_run_and_withdrawn(reports, dispatcher, run_state, ok, shutdown, fatal):
    d = dispatcher(ok)
    run_state(shutdown)
    r = runnable({"run": X.eStopOrNOK, "xmsg": C})
    t = Task()
    t.taskEmblem.dtaskUID = 5001  # an application task id: a valid receiver
    attach(r, t)
    start = Sem()
    reports.take()
    r._Run(start)
    assert start.given == 1 and (code("FE_00037") in reports.codes()) is fatal
    # a refused registration stops the task at its pre-run; the stop withdraws the filter
    assert d.calls == ["register", "deregister"] and t.states[0] is ES.eProcessingStopped
    assert r.calls == ([("run", ())] if ok else [])
    r.CleanUp()


@pytest.mark.parametrize("replaced", ["__init__", "_CreateDefaultDispatchFilter"])
def test_default_filter_made_in_cpp_is_the_one_made_by_name(reports, dispatcher, run_state, monkeypatch, replaced):
    """The run makes its task's default filter in C++ while the filter's class keeps its maker and
    its __init__; a replaced one is called by name, and the dispatcher gets the same filter."""
    from redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve import _DispatchFilter as F

    def registered():
        d = dispatcher(True)
        run_state(False)
        r = runnable({"run": X.eStopOrNOK, "xmsg": C})
        t = Task()
        t.taskEmblem.dtaskUID = 5001
        attach(r, t)
        r._Run(Sem())
        r.CleanUp()
        assert d.calls == ["register", "deregister"]
        return d.filters

    engine, calls = registered(), []
    own = getattr(F, replaced)

    def by_name(*a, **kw):
        calls.append(replaced)
        return own(*a, **kw)

    monkeypatch.setattr(F, replaced, by_name if replaced == "__init__" else staticmethod(by_name))
    assert registered() == engine and engine[0][0] is F
    # made for the registration and again for the withdrawal
    assert calls == [replaced, replaced] and reports.codes() == []


# --- binding -----------------------------------------------------------------------------------------------------

def profile(**kw):
    return NS(**{"isValid": True, "dtaskName": "P", "internalQueue": None, "externalQueue": None, "args": (1, 2),
                 "kwargs": {"a": 3}, **kw})


def _task_for(prf, **attrs):
    t = Task()
    t._daprofile = prf
    t.__dict__.update(attrs)
    return t


BIND_CASES = {  # steps on a fresh run-only runnable -> the code reported last, whether a task ends bound
    "task without profile": (lambda r, p: r._RblSetTask(_task_for(p)), "VFE_00102", False),
    "task of another profile": (lambda r, p: (r._RblSetTaskProfile(p), r._RblSetTask(_task_for(profile()))),
                                "VFE_00103", False),
    "task without error object": (lambda r, p: (r._RblSetTaskProfile(p), r._RblSetTask(_task_for(p, taskError=None))),
                                  "VFE_00104", False),
    "task with a fatal error": (lambda r, p: (r._RblSetTaskProfile(p),
                                              r._RblSetTask(_task_for(p, taskError=TaskError(fatal=True)))),
                                "VFE_00104", False),
    "second task": (lambda r, p: (r._RblSetTaskProfile(p), r._RblSetTask(_task_for(p)), r._RblSetTask(_task_for(p))),
                    "VFE_00101", True),
    "invalid profile": (lambda r, p: r._RblSetTaskProfile(profile(isValid=False)), "VFE_00106", False),
    "second profile": (lambda r, p: (r._RblSetTaskProfile(p), r._RblSetTaskProfile(profile())), "VFE_00107", False),
    "profile while a task is bound": (lambda r, p: (r._RblSetTaskProfile(p), r._RblSetTask(_task_for(p)),
                                                    r._RblSetTaskProfile(None), r._RblSetTaskProfile(p)),
                                      "VFE_00108", True),
    "queue the callbacks do not serve": (lambda r, p: r._RblSetTaskProfile(profile(externalQueue=_CoreQueue())),
                                         "VFE_00109", False),
}


@pytest.mark.parametrize("case", BIND_CASES)
def test_binding_refusals(reports, case):
    steps, expect, bound = BIND_CASES[case]
    r = runnable({"run": C})
    p = profile()
    reports.take()
    steps(r, p)
    assert reports.codes()[-1] == code(expect) and (r._dTask is not None) is bound
    r.CleanUp()


def test_binding_takes_queues_registry_name_and_start_args():
    r = runnable({"run": C, "xmsg": C})
    p = profile(externalQueue=_CoreQueue())
    r._RblSetTaskProfile(p)
    assert r._xqueue is p.externalQueue and r._AbsRunnable__cbr is not None and r._isAttachedToFW
    t = _task_for(p)
    r._RblSetTask(t)
    assert r._dTask is t and r._runnableName.endswith("T7") and r._xcard.args == (1, 2) and r._xcard.kwargs == {"a": 3}
    r._RblSetTaskProfile(None)
    assert r._xqueue is None and r._AbsRunnable__cbr is not None and r._dTask is t
    r.CleanUp()


class Agent(rc._IUTAgent):
    isAttachedToFW = True


class Conn(rc._IUTaskConn):
    _utAgent = property(lambda self: self.agent)

    def __init__(self):
        super().__init__()
        self.agent = Agent()

    def _IncEuRNumber(self):
        pass

    def _DisconnectUTask(self, bDetachApiRequest_=False):
        pass


@pytest.mark.parametrize("xtask, teardown, detached", [(True, True, True), (True, False, False),
                                                       (False, True, False)])
def test_finished_xtask_task_is_detached(xtask, teardown, detached):
    answers = {"xq": lambda r: r._dTask._CheckSetTaskCondition(ES.eDone) or C}
    if teardown:
        answers["teardown"] = C
    kw = {"rblType_": tk._ERblType.eXTaskRbl, "utaskConn_": Conn()} if xtask else {}
    r = runnable(answers, **kw)
    board = NS(detached=[])
    board._DetachTask = board.detached.append
    type(r)._PcGetTTaskBoard = lambda self: board
    t = attach(r, Task())
    r._Run()
    assert board.detached == ([t] if detached else [])
    r.CleanUp()


def test_clean_up_during_the_pause_ends_the_run(reports):
    cycled = threading.Event()
    r = runnable({"run": lambda r: cycled.set() or C}, card=_TaskXSheet(runPhaseFreqMS_=3_600_000))
    attach(r, Task())
    start, errors = Sem(), []

    def body():
        try:
            r._Run(start)
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    th = threading.Thread(target=body)
    th.start()
    assert cycled.wait(10)
    r.CleanUp()
    th.join(30)
    assert not th.is_alive() and errors == [] and start.given == 1
    assert code("VFE_00114") in reports.codes()
