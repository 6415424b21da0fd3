"""XTask execution of the framework thread: the callback executor, the evaluation of execution
results, user errors, teardown, processing feasibility, the run phase, ceasing, the thread body
and the clean-up after a failed construction. The thread is a Python subclass of _CoreThread
whose task state, lifecycle client and load blocks are plain Python stand-ins."""
import threading
from types import SimpleNamespace as NS

import pytest

import quarvex
from helpers import code
from redovurava._qrte._duv.fwssys.assys.ifs import ifxtaskapi as ifx
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import corethread as ct
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb import _ELcCeaseTLBState as CS
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwerrh.logs import qvxexception as qx

ES, T, C, PH = _TaskCondition._EState, tk._EUTaskApiFuncTag, tk._ETaskApiContextID, tk._ETaskXPhaseID
SCR, F = tk._ETaskSelfCheckResultID, tk._EProcessingFeasibilityID
PX = quarvex.EExecutionCmdID
CONT, STOP, CANCEL, ABORT = X.eContinueOrOK, X.eStopOrNOK, X.eCancelOrNOK, X.eAbortOrFailed

ABORTING = {ES.eProcessingAborted, ES.eFailedByXCmdReturn, ES.eFailed, ES.eSetupAborted, ES.eTeardownAborted}
CANCELING = {ES.ePendingCancelRequest, ES.eProcessingCanceled, ES.eCanceled}
TERMINATING = ABORTING | {ES.eProcessingStopped, ES.eProcessingCanceled}
TERMINATED = {ES.eDone, ES.eCanceled, ES.eFailed}


class Agent(ifx._IUTAgent):
    _xtInst = property(lambda self: self.xt)

    def __init__(self, xt):
        super().__init__()
        self.xt = xt


class Conn(ifx._IUTaskConn):
    _utAgent = property(lambda self: self.agent)

    def __init__(self, xt):
        super().__init__()
        self.agent, self.runs = Agent(xt), 0

    def _IncEuRNumber(self):
        self.runs += 1


class Thread(ct._CoreThread):
    """A framework thread whose state and collaborators are Python stand-ins; every call the
    XTask execution makes on it is recorded in `log`."""

    def __init__(self, **kw):  # the C++ part keeps its neutral state
        self.state, self.invalid, self.log, self.scr = ES.eRunning, False, [], SCR.eScrOK
        self.ctx, self.xphase, self.card = C.eDontCare, PH.eNA, NS(args=(), kwargs={}, runPhaseFreqMS=0,
                                                                   cyclicCeaseTimespanMS=1)
        self.hmpkmu, self.procerr, self.answer = CONT, CONT, CONT
        self.conn = self.guide = self.table = self.terr = self.tlb = self.emblem = self.tmgr = None
        self.dyn, self.capable, self.notify = NS(_isCsdsEnabled=False), False, False
        self.lc = dict(shutdown=False, operable=True, failure=False, view=None)
        self.__dict__.update(kw)

    _isInvalid = property(lambda s: s.invalid)
    isRunning = property(lambda s: s.state is ES.eRunning)
    isAborting = property(lambda s: s.state in ABORTING)
    isCanceling = property(lambda s: s.state in CANCELING)
    isFailed = property(lambda s: s.state in {ES.eFailed, ES.eFailedByXCmdReturn})
    isTerminating = property(lambda s: s.state in TERMINATING)
    isTerminated = property(lambda s: s.state in TERMINATED)
    isPendingStopRequest = property(lambda s: s.state is ES.ePendingStopRequest)
    isPendingCancelRequest = property(lambda s: s.state is ES.ePendingCancelRequest)
    _selfCheckResult = property(lambda s: s.scr)
    _xcard = xCard = property(lambda s: s.card)
    _utConn = property(lambda s: s.conn)
    taskError = property(lambda s: s.terr)
    taskEmblem = property(lambda s: s.emblem)
    lcDynamicTLB = property(lambda s: s.dyn)
    _lcCeaseTLB = property(lambda s: s.tlb)
    dtaskUID = property(lambda s: 7)
    dtaskName = property(lambda s: "xt7")
    _CoreThread__ag = property(lambda s: s.guide)
    _CoreThread__xtors = property(lambda s: s.table)
    _CoreThread__isCeaseCapable = property(lambda s: s.capable)
    _CoreThread__lcCeaseState = property(lambda s: CS.eNone if s.tlb is None or s.invalid else s.tlb.state)
    _CoreThread__isInLcCeaseMode = _isInLcCeaseMode = property(
        lambda s: s._CoreThread__lcCeaseState is not CS.eNone)

    def _CheckSetTaskCondition(self, newState_, bSetOnly_=False):
        if self.state in TERMINATED:  # a final state takes no change
            return
        self.log.append(("cond", newState_))
        self.state = newState_

    def CleanUp(self):
        self.log.append("CleanUp")

    def _CheckNotifyLcFailure(self):
        self.log.append("notify")
        return self.notify

    def _HandleXcp(self, xcp_, bCaughtByApiXtor_=True):
        self.log.append(("xcp", type(xcp_).__name__, bCaughtByApiXtor_))
        self.xcp = xcp_
        return self.answer

    def _SetTaskApiContext(self, ctx_):
        self.ctx = ctx_
        self.log.append(("ctx", ctx_))

    def _GetTaskApiContext(self):
        return self.ctx

    def _SetTaskXPhase(self, xphaseID_):
        self.xphase = xphaseID_

    def _HMPKMU(self):
        self.log.append("hmpkmu")
        return self.hmpkmu

    def _ProcErrors(self):
        self.log.append("procerr")
        return self.procerr

    def _IncEuRNumber(self):
        self.log.append("inc")

    def _CreateCeaseTLB(self, bEnding_=False):
        self.log.append(("tlb", bEnding_))
        self.tlb = CeaseTLB(CS.eEndingCease if bEnding_ else CS.eRFTPrepareCeasing, running=False)

    def _PcGetTTaskBoard(self):
        return self.tmgr

    def _PcHasLcAnyFailureState(self):
        return self.lc["failure"]

    def _PcIsLcDelegateModeShutdown(self):
        return self.lc["shutdown"]

    def _PcIsLcCoreOperable(self):
        return self.lc["operable"]

    def _PcGetLcCompFrcView(self, compID_, atask_=None):
        self.log.append(("view", compID_, atask_ is self))
        return self.lc["view"]

    def _GetLcCompID(self):
        return "comp"


class Table:
    def __init__(self, xtors):
        self.xtors = xtors

    def _GetApiExecutor(self, fid_):
        return self.xtors.get(fid_)


def xthread(run=lambda *a, **k: True, setup=None, teardown=None, guide_cls=tk._UTaskApiGuide, **kw):
    """A thread driving an XTask with the callbacks given (as the guide finds them by name)."""
    xt = NS(RunXTask=run)
    if setup:
        xt.SetUpXTask = setup
    if teardown:
        xt.TearDownXTask = teardown
    t = Thread(conn=Conn(xt), **kw)
    t.guide = guide_cls(t, None)
    t.table = Table({tag: ct._XTaskApiExecutor(t.guide, tag, t._HandleXcp) for tag in T
                     if tag is not T.eNone and t.guide._IsProvidingApiFunction(tag)})
    return t


def conds(t):
    return [e[1] for e in t.log if isinstance(e, tuple) and e[0] == "cond"]


# --- _XTaskApiExecutor -------------------------------------------------------------------------------------------

class NotAThread:
    _utConn = Conn(NS(RunXTask=lambda: True))


@pytest.mark.parametrize("build, expect", [
    (lambda t: (t.guide, 1, t._HandleXcp), "VFE_00236"),
    (lambda t: (t.guide, T.eXFTRunXTask, None), "VFE_00237"),
    (lambda t: ("guide", T.eXFTRunXTask, t._HandleXcp), "VFE_00238"),
    (lambda t: (tk._UTaskApiGuide(NotAThread(), None), T.eXFTRunXTask, t._HandleXcp), "VFE_00239"),
    (lambda t: (t.guide, T.eNone, t._HandleXcp), "VFE_00240"),
    (lambda t: (t.guide, T.eXFTRunXTask | T.eXFTSetUpXTask, t._HandleXcp), "VFE_00243"),
    (lambda t: (t.guide, T.eXFTTearDownXTask, t._HandleXcp), "VFE_00244"),
])
def test_executor_refusals_leave_an_invalid_executor(reports, build, expect):
    t = xthread()
    reports.take()
    x = ct._XTaskApiExecutor(*build(t))
    assert reports.codes() == [code(expect)]
    assert x._XTaskApiExecutor__isInvalid and x._bCleanedUp and x._ToString() is None and x.ToString() == ""
    assert x._Execute(ES.eProcessingAborted) is ABORT and reports.codes() == [] and t.log == []


RESULTS = [  # callback answer, report, command, abort processing
    (X.eStopOrNOK, None, STOP, False),
    (X.eAbortOrFailed, None, ABORT, True),
    (PX.eContinueOrOK, None, CONT, False),
    (PX.eAbortOrFailed, None, ABORT, True),
    (True, None, CONT, False),
    (False, None, STOP, False),
    (None, None, ABORT, True),
    (2, "UE_00258", STOP, False),
    ("go", "UE_00258", STOP, False),
]


@pytest.mark.parametrize("answer, report, command, aborted", RESULTS)
def test_executor_result_table(reports, answer, report, command, aborted):
    t = xthread(run=lambda: answer)
    t.ctx = C.eRun
    x = t.table.xtors[T.eXFTRunXTask]
    assert x._Execute(ES.eProcessingAborted) is command
    assert reports.codes() == ([code(report)] if report else [])
    assert t.guide._xcmdReturn is command and t.xphase is PH.eFwHandling
    assert conds(t) == ([ES.eFailedByXCmdReturn] if aborted else []) and ("notify" in t.log) is aborted


def test_bad_answer_names_its_type_and_the_context(reports):
    t = xthread(run=lambda: 2.5)
    t.ctx = C.eRun
    t.table.xtors[T.eXFTRunXTask]._Execute(None)
    (r,) = reports.take()
    assert "float" in r.text and "run" in r.text


@pytest.mark.parametrize("scr", [SCR.eScrStop, SCR.eScrAbort])
def test_self_check_overrides_the_answer_without_abort_processing(scr):
    t = xthread(run=lambda: None, scr=scr)
    got = t.table.xtors[T.eXFTRunXTask]._Execute(None)
    assert got is X.MapExecState2ExecCmdID(t) and conds(t) == [] and "notify" not in t.log


def test_arguments_of_setup_and_run():
    calls = []
    card = NS(args=(1, 2), kwargs={"k": 3}, runPhaseFreqMS=0, cyclicCeaseTimespanMS=1)
    with_setup = xthread(run=lambda *a, **k: calls.append(("run", a, k)) or True,
                         setup=lambda *a, **k: calls.append(("setup", a, k)) or True, card=card)
    with_setup.table.xtors[T.eXFTSetUpXTask]._Execute(None)
    with_setup.table.xtors[T.eXFTRunXTask]._Execute(None)
    alone = xthread(run=lambda *a, **k: calls.append(("alone", a, k)) or True, card=card)
    alone.table.xtors[T.eXFTRunXTask]._Execute(None)
    assert calls == [("setup", (1, 2), {"k": 3}), ("run", (), {}), ("alone", (1, 2), {"k": 3})]


def test_teardown_is_called_once():
    calls = []
    t = xthread(teardown=lambda: calls.append(1) or True)
    x = t.table.xtors[T.eXFTTearDownXTask]
    assert [x._Execute(None), x._Execute(None)] == [CONT, STOP] and calls == [1]
    assert t.guide._xcmdReturn is STOP and x._XTaskApiExecutor__bTD is True


class FwXcp(qx._QvxException):
    pass


@pytest.mark.parametrize("xcp, seen", [
    (ValueError("v"), "_QvxBaseException"),
    (quarvex.ITaskException("t"), "_QvxBaseException"),
    (FwXcp("f"), "FwXcp"),
])
def test_executor_hands_exceptions_to_the_thread(xcp, seen):
    def run():
        raise xcp
    t = xthread(run=run, answer=STOP)
    before = t.guide._xcmdReturn
    assert t.table.xtors[T.eXFTRunXTask]._Execute(None) is STOP
    assert t.log == [("xcp", seen, True)] and t.guide._xcmdReturn is before and t.xphase is PH.eXTaskRun
    if seen == "_QvxBaseException":
        assert t.xcp.__class__ is qx._QvxBaseException


def test_executor_text_and_clean_up():
    t = xthread()
    x = t.table.xtors[T.eXFTRunXTask]
    assert x.ToString() == "_XTaskApiExecutor[xt7:RunXTask]"
    x.CleanUp()
    assert x._ToString() is None and x._XTaskApiExecutor__isInvalid and x._XTaskApiExecutor__bTD is None


# --- __EvalXR --------------------------------------------------------------------------------------------------

def eval_xr(t, **kw):
    return t._CoreThread__EvalXR(**kw)


EVAL = [  # state, xres_, bCheckBefore_, hmpkmu, procerr, skip, scr -> answer, conditions, asked
    (ES.eRunning, True, None, CONT, CONT, False, SCR.eScrOK, CONT, [], ["procerr"]),
    (ES.eRunning, True, None, CONT, STOP, False, SCR.eScrOK, STOP, [ES.eProcessingStopped], ["procerr"]),
    (ES.eRunning, True, None, CONT, STOP, True, SCR.eScrOK, CONT, [], []),
    (ES.eRunning, False, None, CONT, CONT, False, SCR.eScrOK, STOP, [ES.eProcessingStopped], []),
    (ES.eProcessingCanceled, False, None, CONT, CONT, False, SCR.eScrOK, CANCEL, [], []),
    (ES.ePendingCancelRequest, False, None, CONT, CONT, False, SCR.eScrOK, CANCEL, [ES.eProcessingCanceled], []),
    (ES.ePendingStopRequest, False, None, CONT, CONT, False, SCR.eScrOK, STOP, [ES.eProcessingStopped], []),
    (ES.eRunning, None, None, CONT, CONT, False, SCR.eScrOK, ABORT, [ES.eProcessingAborted], []),
    (ES.eProcessingAborted, None, None, CONT, CONT, False, SCR.eScrOK, ABORT, [], []),
    (ES.eRunning, True, True, STOP, CONT, False, SCR.eScrOK, STOP, [ES.eProcessingStopped], ["hmpkmu"]),
    (ES.eRunning, True, False, STOP, CONT, False, SCR.eScrOK, STOP, [ES.eProcessingStopped],
     ["hmpkmu"]),
    (ES.eRunning, None, True, CONT, CONT, False, SCR.eScrStop, ABORT, [], ["hmpkmu"]),
    (ES.eRunning, True, None, CONT, CONT, False, SCR.eScrStop, CONT, [], ["procerr"]),
    (ES.eRunning, True, None, CONT, STOP, False, SCR.eScrStop, STOP, [ES.eProcessingStopped], ["procerr"]),
]


@pytest.mark.parametrize("state, xres, before, hmpkmu, procerr, skip, scr, answer, set_, asked", EVAL)
def test_eval_xr_without_executor(state, xres, before, hmpkmu, procerr, skip, scr, answer, set_, asked):
    t = xthread(state=state, hmpkmu=hmpkmu, procerr=procerr, scr=scr)
    assert eval_xr(t, xres_=xres, bCheckBefore_=before, bSkipErrProc_=skip) is answer
    assert conds(t) == set_ and [e for e in t.log if e in ("hmpkmu", "procerr")] == asked
    assert t.guide._xcmdReturn is xres


@pytest.mark.parametrize("kw, expect", [(dict(executor_="x"), "VFE_00227"), (dict(xres_=1), "VFE_00228"),
                                        (dict(xres_=PX.eStopOrNOK), "VFE_00228")])
def test_eval_xr_refuses_wrong_arguments(reports, kw, expect):
    t = xthread()
    t.guide._SetGetReturnedExecCmd(CONT)
    assert eval_xr(t, **kw) is ABORT and reports.codes() == [code(expect)]
    assert conds(t) == [] and t.guide._xcmdReturn is None


@pytest.mark.parametrize("before, callback, hmpkmu, answer, order", [
    (True, STOP, CONT, STOP, ["hmpkmu", "cb"]),
    (True, CONT, STOP, STOP, ["hmpkmu"]),
    (False, STOP, CONT, STOP, ["cb"]),
    (False, CONT, STOP, STOP, ["cb", "hmpkmu"]),
    (None, CONT, STOP, CONT, ["cb", "procerr"]),
])
def test_eval_xr_mode_check_placement(before, callback, hmpkmu, answer, order):
    t = xthread(run=lambda: t.log.append("cb") or callback, hmpkmu=hmpkmu)
    got = eval_xr(t, executor_=t.table.xtors[T.eXFTRunXTask], bCheckBefore_=before)
    assert got is answer and [e for e in t.log if e in ("hmpkmu", "cb", "procerr")] == order


@pytest.mark.parametrize("abort_state, expect", [(None, ES.eProcessingAborted), (ES.eSetupAborted, ES.eSetupAborted)])
def test_eval_xr_abort_condition(abort_state, expect):
    # an executor's abort answer (its own abort processing is the executor's and is not
    # repeated here) gives a task that is not aborting the evaluation's abort condition
    t = xthread(run=lambda: X.eAbortOrFailed)
    t._CheckSetTaskCondition = lambda s, bSetOnly_=False: t.log.append(("cond", s))
    got = eval_xr(t, executor_=t.table.xtors[T.eXFTRunXTask], bCheckBefore_=False, abortState_=abort_state)
    assert got is ABORT and conds(t) == [ES.eFailedByXCmdReturn, expect]


# --- user errors, teardown -------------------------------------------------------------------------------------

class TaskError:
    def __init__(self, free=False, user=True, entry=None):
        self.isErrorFree, self.isUserError, self.cleared = free, user, 0
        self._currentErrorEntry = entry

    def ClearError(self):
        self.cleared += 1


@pytest.mark.parametrize("terr, state, answer, cleared, report, set_", [
    (None, ES.eRunning, True, 0, [], []),
    (TaskError(free=True), ES.eRunning, True, 0, [], []),
    (TaskError(), ES.eRunning, True, 1, [], []),
    (TaskError(user=False), ES.eRunning, False, 0, ["VFE_00988"], [ES.eProcessingAborted]),
    # the application's own fatal error (reported through the task API) aborts without an internal error
    (TaskError(user=False, entry=NS(isFatalError=True, isFwApiLog=True)), ES.eRunning, False, 0, [],
     [ES.eProcessingAborted]),
    (TaskError(user=False), ES.eProcessingAborted, False, 0, [], []),
    (TaskError(user=False), ES.eFailed, False, 0, [], []),
])
def test_clear_cur_user_error(reports, terr, state, answer, cleared, report, set_):
    t = xthread(terr=terr, state=state)
    assert t._CoreThread__ClearCurUserError() is answer
    assert reports.codes() == [code(c) for c in report] and conds(t) == set_
    assert (terr.cleared if terr else 0) == cleared and ("notify" in t.log) is bool(set_)


def test_teardown_step():
    calls = []
    t = xthread(teardown=lambda: calls.append(1) or None, terr=TaskError(user=False))
    assert t._CoreThread__ExecuteTeardownXTask() is ABORT
    # the framework error does not stop the teardown; its abort condition is the teardown's
    assert calls == [1] and conds(t) == [ES.eProcessingAborted, ES.eFailedByXCmdReturn]
    none = xthread(terr=TaskError())
    assert none._CoreThread__ExecuteTeardownXTask() is CONT and none.terr.cleared == 0 and none.log == []


# --- __GetProcessingFeasibility ----------------------------------------------------------------------------------

class Entry:
    def __init__(self, no_impact=False, mine=True):
        self.hasNoErrorImpact, self.mine, self.impact = no_impact, mine, None

    def IsMyTaskError(self, tid_):
        return self.mine and tid_ == 7

    def _UpdateErrorImpact(self, impact_):
        self.impact = impact_


class View:
    cleaned = False

    def CleanUp(self):
        self.cleaned = True


FEAS = [  # thread set-up, entry, answer, impact moved
    (dict(invalid=True, lc=dict(shutdown=True, operable=True, failure=False, view=None)), Entry(), F.eUnfeasible,
     True),
    (dict(lc=dict(shutdown=True, operable=True, failure=False, view=None)), None, F.eLcDelegateUnavailable, False),
    (dict(lc=dict(shutdown=False, operable=False, failure=False, view=None)), Entry(), F.eLcCoreInoperable, True),
    (dict(state=ES.eProcessingAborted), Entry(mine=False), F.eAborting, False),
    (dict(tlb=NS(state=CS.eEnterCeasing)), Entry(), F.eInCeaseMode, True),
    (dict(lc=dict(shutdown=False, operable=True, failure=True, view=View())), Entry(), F.eOwnLcCompFailureSet, True),
    (dict(lc=dict(shutdown=False, operable=True, failure=True, view=None)), Entry(), F.eFeasible, False),
    (dict(), Entry(no_impact=True), F.eUnfeasible, True),
    (dict(), Entry(no_impact=True, mine=False), F.eUnfeasible, False),
    (dict(), None, F.eFeasible, False),
]


@pytest.mark.parametrize("setup, entry, answer, moved", FEAS)
def test_processing_feasibility(setup, entry, answer, moved):
    t = xthread(**setup)
    assert t._CoreThread__GetProcessingFeasibility(errLog_=entry) is answer
    if entry is not None:
        assert entry.impact is (_EErrorImpact.eNIByOwnerCondition if moved else None)
    view = t.lc["view"]
    assert view is None or view.cleaned
    if t.lc["failure"] and not setup.get("invalid"):
        assert ("view", "comp", True) in t.log


# --- run phase ---------------------------------------------------------------------------------------------------

def body(t):
    t._CoreThread__ExecuteXTask()
    return t


def test_single_cycle_run():
    calls = []
    t = body(xthread(run=lambda: calls.append(1) or True))
    assert calls == [1] and t.conn.runs == 1
    assert conds(t) == [ES.eProcessingStopped, ES.eDone]


def test_cyclic_run_until_the_callback_stops():
    answers = iter([True, True, X.eStopOrNOK])
    t = body(xthread(run=lambda: next(answers), card=NS(args=(), kwargs={}, runPhaseFreqMS=1,
                                                        cyclicCeaseTimespanMS=1)))
    assert t.conn.runs == 3 and conds(t) == [ES.eProcessingStopped, ES.eDone]
    assert t.log.count("inc") == 3


def test_negative_frequency_cycles_without_a_pause():
    answers = iter([True] * 5 + [False])
    t = body(xthread(run=lambda: next(answers), card=NS(args=(), kwargs={}, runPhaseFreqMS=-1,
                                                        cyclicCeaseTimespanMS=1)))
    assert t.conn.runs == 6


def test_user_error_ends_a_cyclic_run_after_the_pause():
    t = xthread(terr=TaskError(user=False), card=NS(args=(), kwargs={}, runPhaseFreqMS=1, cyclicCeaseTimespanMS=1))
    body(t)
    assert t.conn.runs == 1 and conds(t)[0] is ES.eProcessingAborted


def test_raising_run_continues_when_the_handling_says_so():
    n = []

    def run():
        n.append(1)
        if len(n) < 3:
            raise KeyError("k")
        return False
    t = body(xthread(run=run, card=NS(args=(), kwargs={}, runPhaseFreqMS=1, cyclicCeaseTimespanMS=1)))
    assert len(n) == 3 and [e for e in t.log if e[0] == "xcp"] == [("xcp", "_QvxBaseException", True)] * 2


def test_stop_request_ends_the_pause_early():
    """A cyclic task with a long pause ends as soon as another thread requests its stop."""
    from rvtest import ipc_probe
    entered = threading.Event()

    def run():
        entered.set()
        return True
    t = xthread(run=run, card=NS(args=(), kwargs={}, runPhaseFreqMS=60_000, cyclicCeaseTimespanMS=1))

    def stopper():
        entered.wait()
        t.state = ES.ePendingStopRequest
        ipc_probe.signal_task_state()
    th = threading.Thread(target=stopper)
    th.start()
    body(t)
    th.join()
    # the next cycle's pre-check sees the request and stops the task
    assert t.conn.runs == 2 and conds(t) == [ES.eProcessingStopped, ES.eDone]


# --- thread body -------------------------------------------------------------------------------------------------

def contexts(t):
    return [e[1] for e in t.log if isinstance(e, tuple) and e[0] == "ctx"]


@pytest.mark.parametrize("setup, teardown, expect_ctx, final", [
    (None, None, [C.eSetup, C.eDontCare, C.eRun, C.eDontCare], [ES.eProcessingStopped, ES.eDone]),
    (lambda: True, lambda: True, [C.eSetup, C.eDontCare, C.eRun, C.eDontCare, C.eTeardown, C.eDontCare],
     [ES.eProcessingStopped, ES.eDone]),
    (lambda: None, lambda: True, [C.eSetup, C.eDontCare], [ES.eFailedByXCmdReturn, ES.eFailed]),
    (lambda: False, lambda: True, [C.eSetup, C.eDontCare], [ES.eProcessingStopped, ES.eDone]),
])
def test_body_phases(setup, teardown, expect_ctx, final):
    t = body(xthread(setup=setup, teardown=teardown))
    assert contexts(t) == expect_ctx and conds(t) == final


@pytest.mark.parametrize("setup", [dict(state_after_run=ES.eProcessingAborted), dict(capable=True, csds=True),
                                   dict(tlb_after_run=True)])
def test_body_skips_teardown(setup):
    calls = []
    t = xthread(teardown=lambda: calls.append(1) or True)

    def run():
        if "state_after_run" in setup:
            t.state = setup["state_after_run"]
        if setup.get("tlb_after_run"):
            t.tlb = CeaseTLB(CS.eEndingCease, running=False)
        return True
    t.conn.agent.xt.RunXTask = run
    t.guide = tk._UTaskApiGuide(t, None)
    t.table.xtors[T.eXFTRunXTask] = ct._XTaskApiExecutor(t.guide, T.eXFTRunXTask, t._HandleXcp)
    t.table.xtors[T.eXFTTearDownXTask] = ct._XTaskApiExecutor(t.guide, T.eXFTTearDownXTask, t._HandleXcp)
    if setup.get("capable"):
        t.capable, t.dyn = True, NS(_isCsdsEnabled=True)
    body(t)
    assert calls == [] and C.eTeardown not in contexts(t)


@pytest.mark.parametrize("xcp, seen", [(KeyError("k"), "_QvxBaseException"),
                                       (quarvex.ITaskException("t"), "_QvxBaseException"),
                                       (FwXcp("f"), "FwXcp")])
def test_body_hands_a_failed_phase_to_the_thread(xcp, seen):
    t = xthread()
    t.guide = RaisingGuide(xcp)  # the setup step fails
    body(t)
    assert ("xcp", seen, False) in t.log and contexts(t) == [C.eSetup]
    assert conds(t) == [ES.eProcessingAborted, ES.eFailed]


class KeepingGuide(tk._UTaskApiGuide):
    """A guide of a subclass keeping the class's own members (read in C++)."""


class NoSetUpGuide(tk._UTaskApiGuide):
    """A guide of a subclass whose predicate denies the setup it has found."""
    isProvidingSetUpXTask = property(lambda self: False)


class NoTearDownGuide(tk._UTaskApiGuide):
    """A guide of a subclass whose predicate denies the teardown it has found."""
    isProvidingTearDownXTask = property(lambda self: False)


@pytest.mark.parametrize("guide_cls, ran", [(tk._UTaskApiGuide, ["setup", "teardown"]),
                                            (KeepingGuide, ["setup", "teardown"]),
                                            (NoSetUpGuide, ["teardown"]), (NoTearDownGuide, ["setup"])])
def test_body_runs_the_phases_the_guides_predicates_answer(guide_cls, ran):
    """The body asks the guide's own predicates in C++ while the guide keeps them; a subclass's
    replacement is asked by name."""
    calls = []
    t = xthread(setup=lambda: calls.append("setup") or True, teardown=lambda: calls.append("teardown") or True,
                guide_cls=guide_cls)
    body(t)
    assert calls == ran


class RaisingGuide:
    def __init__(self, xcp):
        self.xcp = xcp
        self.isProvidingTearDownXTask = False

    @property
    def isProvidingSetUpXTask(self):
        raise self.xcp


def test_body_closing_steps_run_and_the_handlers_exception_propagates():
    t = xthread()
    t.guide = RaisingGuide(KeyError("k"))

    def bad_handler(xcp_, bCaughtByApiXtor_=True):
        raise RuntimeError("handler")
    t._HandleXcp = bad_handler
    with pytest.raises(RuntimeError, match="handler"):
        body(t)
    assert conds(t) == [ES.eProcessingAborted, ES.eFailed]


def test_closing_step_exception_replaces_the_pending_one():
    t = xthread()
    t.guide = RaisingGuide(KeyError("k"))
    t._HandleXcp = lambda xcp_, bCaughtByApiXtor_=True: (_ for _ in ()).throw(RuntimeError("handler"))
    t._CheckNotifyLcFailure = lambda: (_ for _ in ()).throw(ValueError("closing"))
    with pytest.raises(ValueError, match="closing"):
        body(t)


@pytest.mark.parametrize("tmgr", [None, False])
def test_detach_without_a_task_manager_is_skipped(tmgr):
    t = xthread(teardown=lambda: True, emblem=NS(isDrivingXTask=True), tmgr=tmgr, state=ES.eDone)
    body(t)  # a task already ended: no phase runs; the closing steps ask for the task manager
    assert conds(t) == []


def test_detach_through_the_task_manager():
    detached = []

    class TMgr:
        def _DetachTask(self, taskInst_, cleanup_=True):
            detached.append(taskInst_)
            taskInst_.invalid = True
    t = body(xthread(teardown=lambda: True, emblem=NS(isDrivingXTask=True), tmgr=TMgr(), state=ES.eDone))
    assert detached == [t] and conds(t) == []


def test_invalid_thread_before_closing(reports):
    t = xthread()
    t.conn.agent.xt.RunXTask = lambda: setattr(t, "invalid", True) or True
    t.guide = tk._UTaskApiGuide(t, None)
    t.table.xtors[T.eXFTRunXTask] = ct._XTaskApiExecutor(t.guide, T.eXFTRunXTask, t._HandleXcp)
    body(t)
    assert code("VFE_00225") in reports.codes() and ES.eDone not in conds(t)


# --- ceasing -----------------------------------------------------------------------------------------------------

class CeaseTLB:
    """A cease load block as the coordinated shutdown drives it: `gates` maps the poll count at
    which a gate opens; `running` says whether the coordinated shutdown runs."""
    ORDER = [CS.eRFTPrepareCeasing, CS.eEnterCeasing, CS.ePreShutdownPhase, CS.eShutdownPhase, CS.eDeceased]

    def __init__(self, state, running=True, enabled=True, gates=None, stop_at=None):
        self.state, self.running, self.enabled, self.alive, self.polls = state, running, enabled, 0, 0
        self.gates, self.stop_at, self.hops = gates or {}, stop_at, []

    def _open(self, gate):
        return gate in self.gates and self.alive >= self.gates[gate]

    def IncrementCeaseAliveCounter(self):
        self.alive += 1
        if self.stop_at is not None and self.alive >= self.stop_at:
            self.running = False

    _isCsdsEnabled = property(lambda s: s.enabled)
    _isCsdsRunning = property(lambda s: s.running)
    _isCsdsShutdownGateOpened = property(lambda s: s._open("csds"))
    _isCeasingGateOpened = property(lambda s: s._open("ceasing"))
    _isPreShutdownGateOpened = property(lambda s: s._open("pre"))
    _isShutdownGateOpened = property(lambda s: s._open("shutdown"))
    _isCeasing = property(lambda s: s.state in (CS.ePreShutdownPhase, CS.eShutdownPhase) and s.running)
    _isEndingCease = property(lambda s: s.state is CS.eEndingCease)
    _isDeceased = property(lambda s: s.state is CS.eDeceased)
    _hpDivAA = property(lambda s: not s.running)

    def UpdateCeaseState(self, bEnding_):
        if bEnding_:
            self.state = CS.eEndingCease

    def HopToNextCeaseState(self, bEnding_=False):
        self.hops.append(self.state)
        if self.state is CS.eDeceased:
            return
        self.UpdateCeaseState(bEnding_)
        self.state = CS.eDeceased if self.state is CS.eEndingCease else self.ORDER[self.ORDER.index(self.state) + 1]


CEASE = [  # start state, block set-up, aborting, teardown expected, path of hops, report
    (CS.eRFTPrepareCeasing, dict(gates=dict(ceasing=2, pre=3, shutdown=4)), False, True,
     [CS.eRFTPrepareCeasing, CS.eEnterCeasing, CS.ePreShutdownPhase, CS.eShutdownPhase], None),
    (CS.eRFTPrepareCeasing, dict(enabled=False, gates=dict(pre=1, shutdown=2)), False, True,
     [CS.eRFTPrepareCeasing, CS.eEnterCeasing, CS.ePreShutdownPhase, CS.eShutdownPhase], None),
    (CS.eRFTPrepareCeasing, dict(stop_at=2), False, False, [CS.eEndingCease], None),
    (CS.eEndingCease, dict(running=False), True, False, [CS.eEndingCease], None),
    (CS.eEndingCease, dict(gates=dict(csds=3)), True, False, [CS.eEndingCease], None),
    (CS.eRFTPrepareCeasing, dict(gates=dict(ceasing=1), stop_at=3), False, False,
     [CS.eRFTPrepareCeasing, CS.eEnterCeasing, CS.eEndingCease], None),
    (CS.eRFTPrepareCeasing, dict(gates=dict(ceasing=1, shutdown=2)), False, False,
     [CS.eRFTPrepareCeasing, CS.eEnterCeasing, CS.ePreShutdownPhase], "VFE_00232"),
    (CS.eEnterCeasing, dict(running=False), False, False, [CS.eEnterCeasing, CS.ePreShutdownPhase], "VFE_00232"),
]


@pytest.mark.parametrize("start, block, aborting, teardown, hops, report", CEASE)
def test_cease_walk(reports, start, block, aborting, teardown, hops, report):
    calls = []
    t = xthread(teardown=lambda: calls.append(1) or True, tlb=CeaseTLB(start, **block),
                state=ES.eProcessingAborted if aborting else ES.eProcessingStopped)
    tlb = t.tlb
    body(t)
    assert tlb.hops == hops and calls == ([1] if teardown else [])
    assert reports.codes() == ([code(report)] if report else [])
    assert (tlb.state is CS.eDeceased) is (report is None)


def test_prepare_ceasing_counts_one_alive_tick_per_cycle():
    t = xthread(tlb=CeaseTLB(CS.eRFTPrepareCeasing, gates=dict(ceasing=5, pre=6, shutdown=6)),
                state=ES.eProcessingStopped)
    tlb = t.tlb
    body(t)
    assert tlb.hops[:2] == [CS.eRFTPrepareCeasing, CS.eEnterCeasing] and tlb.alive == 7


@pytest.mark.parametrize("capable, csds, notify, aborting, created", [
    (False, True, True, False, None),
    (True, False, False, False, None),
    (True, True, False, False, False),
    (True, False, True, False, False),
    (True, True, False, True, True),
])
def test_entering_the_cease_mode(capable, csds, notify, aborting, created):
    t = xthread(capable=capable, dyn=NS(_isCsdsEnabled=csds), notify=notify,
                state=ES.eProcessingAborted if aborting else ES.eDone)
    body(t)
    made = [e[1] for e in t.log if isinstance(e, tuple) and e[0] == "tlb"]
    assert made == ([] if created is None else [created]) and t.log.count("notify") >= 1


def test_no_teardown_in_the_cease_walk_while_the_lifecycle_failed():
    calls = []
    t = xthread(teardown=lambda: calls.append(1) or True, state=ES.eProcessingStopped,
                tlb=CeaseTLB(CS.eEnterCeasing, gates=dict(pre=1, shutdown=2)))
    t.lc["failure"] = True
    body(t)
    assert calls == [] and t.tlb.state is CS.eDeceased


# --- clean-up after a failed construction ------------------------------------------------------------------------

class Part:
    def __init__(self, name, order):
        self.name, self.order = name, order

    def CleanUp(self):
        self.order.append(self.name)


@pytest.mark.parametrize("given", [(), ("md_",), ("tskError_", "utr_", "md_"),
                                   ("tskError_", "terrCIF_", "tskBadge_", "utr_", "fwthrdPrf_", "ma_", "md_")])
def test_clean_up_on_ctor_failure(given):
    order = []
    t = Thread()
    kw = {n: Part(n, order) for n in given}
    kw.update({n: None for n in ("terrCIF_",) if n not in kw})
    t._CoreThread__CleanUpOnCtorFailure(**kw)
    assert order == list(given) and t.log == ["CleanUp"]
