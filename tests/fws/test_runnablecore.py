"""Runnable core: declarations, facade, plan, executors, entries, construction, task operations,
dispatch side, lifecycle hooks and mode changes of _AbsRunnable."""
import importlib
import threading
from types import SimpleNamespace as NS

import pytest

from helpers import code, run_snippet
from redovurava._qrte._duv.fwssys.assys.ifs import ifxtaskapi as ifx
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcOperationModeID as M
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb import _ELcCeaseTLBState as CS
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler import _EPcFaultHandlerCBID as CB
from rvtest import ipc_probe

R = rc._AbsRunnable
T, S, RT = tk._ERblApiFuncTag, tk._ERblExecStepID, tk._ERblType
SCR, F = tk._ETaskSelfCheckResultID, tk._EProcessingFeasibilityID
ES = _TaskCondition._EState
DISP = "_AbsRunnable__FwDispRbl"

STATES = ("isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled", "isFailed", "isStopping", "isCanceling",
          "isAborting", "isTerminated", "isTerminating", "isAlive", "isPendingStopRequest", "isPendingCancelRequest")


class Emblem:
    def __init__(self, uid, name):
        self.dtaskUID, self.dtaskName = uid, name
        self.hasForeignErrorListnerTaskRight = False
        self.isCoreMain = False

    def ToString(self, bCompact_=True):
        return f"{self.dtaskName}#{self.dtaskUID}{'' if bCompact_ else ' (full)'}"


class CeaseBlock:
    def __init__(self, md_, bEnding_):
        self.md, self.state = md_, CS.eEndingCease if bEnding_ else CS.eRFTPrepareCeasing
        self.updates = []

    def UpdateCeaseState(self, bEnding_):
        self.updates.append(bEnding_)
        if bEnding_:
            self.state = CS.eEndingCease


class Task:
    """A driving task: every state query false unless given."""

    def __init__(self, uid=7, name="T7", **states):
        self.isValid = True
        for s in STATES:
            v = states.pop(s, False)
            if not isinstance(getattr(type(self), s, None), property):
                setattr(self, s, v)
        self.taskEmblem = Emblem(uid, name)
        self.taskError = object()
        self.xrNumber = 3
        self.taskApiContext = states.pop("ctx", tk._ETaskApiContextID.eDontCare)
        self.taskXPhase = tk._ETaskXPhaseID.eNA
        self.isEnclosingStartupThread = False
        self.dtaskConditionID = states.pop("cond", None)
        self._selfCheckResult = states.pop("scr", tk._ETaskSelfCheckResultID.eScrOK)
        self.lcCeaseTLB = None
        self.lcDynamicTLB = object()
        self.calls = []
        assert not states, states

    @property
    def dtaskUID(self):
        return self.taskEmblem.dtaskUID

    @property
    def ceaseTLBState(self):
        return CS.eNone if self.lcCeaseTLB is None else self.lcCeaseTLB.state

    def CreateLcCeaseTLB(self, md_, bEnding_):
        if self.lcCeaseTLB is None:
            self.lcCeaseTLB = CeaseBlock(md_, bEnding_)
        return self.lcCeaseTLB

    def _SelfCheckTask(self):
        return self._selfCheckResult

    def _CheckSetTaskCondition(self, newState_):
        self.calls.append(("state", newState_))
        return True

    def _SetTaskXPhase(self, x):
        self.taskXPhase = x

    def _SetTaskApiContext(self, c):
        self.taskApiContext = c

    def _IncEuRNumber(self):
        self.xrNumber += 1

    def _CheckNotifyLcFailure(self):
        return "checked"


class Board:
    """A task manager that records the runnable's requests."""

    def __init__(self, created=11, started=True):
        self.calls, self.created, self.started = [], created, started

    def CreateTask(self, **kw):
        self.calls.append(("create", kw))
        return self.created

    def StartTask(self, taskID_, tskOpPCheck_=None):
        self.calls.append(("start", taskID_))
        return self.started

    def StopTask(self, taskID_, bCancel_=False, bRemoveTask_=True, tskOpPCheck_=None):
        self.calls.append(("stop", taskID_, bCancel_, bRemoveTask_))

    def JoinTask(self, taskID_, timeout_=None, tskOpPCheck_=None):
        self.calls.append(("join", taskID_, timeout_))


@pytest.fixture
def board():
    b = Board()
    ipc_probe.set_ttaskboard(b)
    yield b
    ipc_probe.set_ttaskboard(None)


class Profile:
    def __init__(self, name="P1", valid=True, iq=None, xq=None):
        self.dtaskName, self.isValid, self.internalQueue, self.externalQueue = name, valid, iq, xq


def bind(r, task):
    """Binds `task` the way the framework task does: a valid profile first (the task's own)."""
    if r._AbsRunnable__tp is None:
        r._RblSetTaskProfile(Profile())
    task._daprofile = r._AbsRunnable__tp
    r._RblSetTask(None)  # a task bound before is unbound, as its clean-up does
    r._RblSetTask(task)
    assert r._dTask is task


class RunRbl(rc._AbsRunnable):
    """A runnable with a run executable only."""

    def _RunExecutable(self):
        return True


@pytest.fixture
def rbl():
    r = RunRbl()
    assert r._rblType is tk._ERblType.eUserRbl
    yield r
    r.CleanUp()


CALLBACKS = {"run": "_RunExecutable", "setup": "_SetUpExecutable", "teardown": "_TearDownExecutable",
             "imsg": "_ProcessInternalMsg", "xmsg": "_ProcessExternalMsg", "iq": "_ProcessInternalQueue",
             "xq": "_ProcessExternalQueue", "ceaseit": "_RunCeaseIteration", "prep": "_PrepareCeasing",
             "fwcerr": "_ProcFwcErrorHandlerCallback", "timer": "_OnTimeoutExpired"}


def rbl_class(*cbs, base=R, **members):
    ns = {CALLBACKS[c]: (lambda self, *a, **k: X.eContinueOrOK) for c in cbs}
    ns.update(members)
    return type("Rbl", (base,), ns)


def make(*cbs, **kw):
    return rbl_class(*cbs)(**kw)


@pytest.fixture(autouse=True)
def keep_dispatcher_refs():
    saved = (getattr(R, DISP), R._ARBackLogItem._FwDispInst)
    yield
    setattr(R, DISP, saved[0])
    R._ARBackLogItem._FwDispInst = saved[1]


# --- declarations and object model --------------------------------------------------------------------------

def test_bases_nested_classes_and_class_refs():
    from redovurava._qrte._duv.fwssys.assys.ifs.ifdispenvoy import _IDispAgent
    from redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler import _PcFaultHandler
    assert R.__bases__ == (_IDispAgent, _PcFaultHandler, rc._AbsFwXUnit)
    assert rc._AbsFwXUnit.__bases__ == (ifx._IXUnit,)
    for n in ("_RunnableExecutionPlan", "_RunnableExecutorTable", "_ARBackLogItem"):
        assert getattr(R, n).__qualname__ == "_AbsRunnable." + n
    assert R.GetMCApiMNL() is None
    sub = type("Svc", (R,), {"_GetMCApiMNL": staticmethod(lambda: ["_RunExecutable"])})
    assert sub.GetMCApiMNL() == ["_RunExecutable"]


class XConfig(ifx._ITaskConfig):
    isInternalQueueEnabled = isRunPhaseEnabled = property(lambda self: True)
    isExternalQueueEnabled = isSetupPhaseEnabled = isTeardownPhaseEnabled = isMainTask = property(lambda self: False)


class XAgent(ifx._IUTAgent):
    isAttachedToFW = property(lambda self: True)
    _xtInst = property(lambda self: NS(RunXTask=lambda: None))


class XConn(ifx._IUTaskConn):
    """The connection an application task's runnable is built from."""
    _utAgent = property(lambda self: XAgent())
    _taskConfig = property(lambda self: XConfig())
    _isUTConnected = property(lambda self: True)
    _xCard = property(lambda self: self.card)

    def __init__(self, card):
        super().__init__()
        self.card = card


def runnable_of(kind, card):
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl import _AppTaskRbl
    if kind == "engine class":
        return R(doSkipSetup_=True)  # never valid itself: its card stays unset
    if kind == "Python subclass":
        return RunRbl(txCard_=card)
    cls = _AppTaskRbl if kind == "class bound below it" else type("AppRbl", (_AppTaskRbl,), {})
    return cls(XConn(card))


@pytest.mark.parametrize("kind", ["engine class", "Python subclass", "class bound below it",
                                  "Python subclass of a class bound below it"])
def test_base_members_reach_the_runnables_own_state(kind):
    """The base class's members find the runnable's state for every kind of runnable, each
    time (a class bound below the base is found again without the generic look-up)."""
    r = runnable_of(kind, _TaskXSheet(runPhaseFreqMS_=7))
    xcard, tp = R.__dict__["_xcard"], R.__dict__["_AbsRunnable__tp"]
    p = Profile()
    R._RblSetTaskProfile(r, p)
    for _ in range(2):
        card = xcard.__get__(r)
        assert tp.__get__(r) is p and (card is None if kind == "engine class" else card.runPhaseFreqMS == 7)
    r.CleanUp()
    assert xcard.__get__(r) is None


def test_base_members_reach_each_runnables_own_state_asked_in_turn():
    """Runnables of more classes than are remembered at once (a class bound below the base, Python
    subclasses of it and of the base), asked in turn and in changing orders: each finds its own
    state, the classes found again moving among the remembered ones."""
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl import _AppTaskRbl
    card = _TaskXSheet(runPhaseFreqMS_=7)
    classes = [_AppTaskRbl] + [type("AppRbl%d" % i, (_AppTaskRbl,), {}) for i in range(3)]
    rbls = [cls(XConn(card)) for cls in classes] + [RunRbl(txCard_=card), type("RunRbl2", (RunRbl,), {})(txCard_=card)]
    tp = R.__dict__["_AbsRunnable__tp"]
    profiles = [Profile() for _ in rbls]
    for r, p in zip(rbls, profiles):
        R._RblSetTaskProfile(r, p)
    order = list(range(len(rbls)))
    for turn in range(4):
        for i in order + order[::-2]:
            assert tp.__get__(rbls[i]) is profiles[i]
        order = order[1:] + order[:1]
    for r in rbls:
        r.CleanUp()


def test_base_members_refuse_a_foreign_object():
    for f in (lambda: R.__dict__["_xcard"].__get__(NS()), lambda: R._RblSetTaskProfile(object(), Profile())):
        with pytest.raises((TypeError, RuntimeError)):
            f()


def test_one_root_state_and_one_clean_up():
    calls = []

    class Counted(RunRbl):
        def _CleanUp(self):
            calls.append(self._rblType)
            R._CleanUp(self)

    r = Counted()
    assert r._bCleanedUp is False
    R.__init__(r)  # a second construction pass leaves the root as it is
    assert r._bCleanedUp is False
    r.CleanUp()
    r.CleanUp()
    assert calls == [RT.eUserRbl] and r._bCleanedUp is True and r._rblType is None
    assert r._GetDataMutex() is None and r._isInvalid


def test_equality_is_identity_and_hash_kept(rbl):
    other = RunRbl()
    assert rbl == rbl and rbl != other and not (rbl == None)  # noqa: E711
    assert len({rbl, other, rbl}) == 2
    other.CleanUp()


_D = "redovurava._qrte._duv.fwssys."
LAZY = {  # passed-on name: its module ('' for the module itself)
    "quarvex": ["EExecutionCmdID", "ITaskException", "IXPayload"],
    "fwcore.types.basetypes": ["_CommonDefines", "override", "_EExecutionCmdID"],
    "fwcore.types.basetypes2": ["_AbsFwProfile", "_AbsSlotsObject"],
    "fwerrh.coreerrorcodes": ["_EFwErrorCode"],
    "redovurava._qrte._duv.fwtdb.coretextid": ["_ECoreTextID"],
    "redovurava._qrte._duv.fwtdb.coretdbengine": ["_CoreTDbEngine"],
    "fwcore.base.basekit": ["_BaseKit"], "fwcore.base.timekit": ["_TimeAlert"],
    "fwcore.base.gdeadline": ["_Timeout"], "fwcore.base.corecallable": ["_CoreCallable"],
    "fwcore.base.sigprobe": ["_CallableSignature"], "fwcore.logging.logdecls": ["_EErrorImpact"],
    "fwerrh.logs.qvxexception": ["_IsXTXcp", "_QvxXcpRootBase", "_QvxBaseException"],
    "fwcore.ipc.ipcp.lockres": ["_Mutex", "_BinarySemaphore"],
    "assys.ifs.ifxtaskapi": ["_IUTaskConn", "_IUTAgent", "_IXUnit", "_ITaskConfig"],
    "assys.ifs.ifdispenvoy": ["_IDispAgent"], "fwcore.lc.lcdecls": ["_ELcOperationModeID"],
    "fwcore.lc.lcdelegateclient": ["_LcDelegateClient"],
    "fwcore.ipc.tsk.taskkit": ["_TaskKit", "_ETaskApiContextID", "_ETaskXPhaseID", "_EProcessingFeasibilityID",
                               "_ERblType", "_ETaskSelfCheckResultID", "_ARblApiGuide", "_ERunProgressID",
                               "_ERblApiFuncTag", "_ERblExecStepID"],
    "fwcore.ipc.tsk.taskxsheet": ["_TaskXSheet"], "fwcore.ipc.tsk.acoretask": ["_AbsCoreTask"],
    "fwmsg.msg.ifcoremessage": ["_ICoreMessage"], "fwmsg.disp.dispsieve": ["_DispatchFilter"],
    "fwmsg.disp.dispcatalog": ["_DispatchRegistry"],
    "fwcore.lc.lcmn.lcwatchtlb": ["_LcDynamicTLB", "_LcCeaseTLB", "_ELcCeaseTLBState"],
    "fwerrh.logs.errjournal": ["_ErrJournal", "_FatalLog"],
    "fwerrh.pcfaulthandler": ["_EPcFaultHandlerCBID", "_PcFaultHandler"], "redovurava._qrte._rfwg.gwimpl": ["_HMCM"],
    "fwcore.ipc.tsk.taskcondition": ["_TaskCondition"],
}
MODULES = {"logfront": "fwcore.logging.logfront", "vlogfront": "fwcore.logging.vlogfront",
           "_sscommons": "assys.ssyscommons", "taskboard": "fwcore.ipc.tsk.taskboard"}


def _module(path):
    return importlib.import_module(path if path.startswith(("redovurava", "quarvex")) else _D + path)


def test_lazy_reexports():
    """Each of the 57 names is the object of its own module."""
    assert sum(map(len, LAZY.values())) + len(MODULES) == 57
    for path, names in LAZY.items():
        for n in names:
            assert getattr(rc, n) is getattr(_module(path), n)
    for n, path in MODULES.items():
        assert getattr(rc, n) is _module(path)
    with pytest.raises(AttributeError):
        rc.NoSuchName


def test_load_imports_no_module_of_a_passed_on_name():
    out = run_snippet("""
import sys
import redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore as rc
before = 'redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal' in sys.modules
rc._ErrJournal
print(before, 'redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal' in sys.modules)
""")
    assert out.split() == ["False", "True"]


# --- execution-unit facade -----------------------------------------------------------------------------------

HOOKS = ("_isAttachedToFW", "_isStopping", "_isAborting", "_isTerminating", "_isCanceling")


def _hook(n):
    def read(self):
        self.calls.append(n)
        return self.h.get(n)
    return property(read)


class Unit(rc._AbsFwXUnit):
    locals().update({n: _hook(n) for n in HOOKS})

    def __init__(self, **hooks):
        super().__init__()
        self.calls, self.h = [], hooks

    def _Start(self, *a, **k):
        return ("start", a, k)

    def _Stop(self, bCancel_=False, bCleanupDriver_=True):
        return ("stop", bCancel_, bCleanupDriver_)

    def _Join(self, timeout_=None):
        return ("join", timeout_)

    def _SelfCheck(self):
        return "sc"


def test_facade_commands():
    u = Unit()
    assert u.Start(1, 2, a=3) == ("start", (1, 2), {"a": 3}) and u.Start() == ("start", (), {})
    assert u.Stop() == ("stop", False, True) and u.Cancel() == ("stop", True, True)
    assert u.Join() == ("join", None) and u.Join(5) == ("join", 5) and u.Join(timeout_=2) == ("join", 2)
    assert u.SelfCheck() == "sc"


@pytest.mark.parametrize("stopping, aborting, term, cancel, expect, reads", [
    (False, False, True, True, False, ["_isStopping", "_isAborting"]),
    (True, None, False, False, True, ["_isStopping"]),
    (False, True, False, False, True, ["_isStopping", "_isAborting"]),
])
def test_facade_is_terminating(stopping, aborting, term, cancel, expect, reads):
    u = Unit(_isStopping=stopping, _isAborting=aborting, _isTerminating=term, _isCanceling=cancel)
    assert bool(u.isTerminating) is expect and u.calls == reads


@pytest.mark.parametrize("attached, detached", [(True, False), (False, True), (None, True)])
def test_facade_detached(attached, detached):
    assert Unit(_isAttachedToFW=attached).isDetachedFromFW is detached


def test_runnable_without_task_answers_neutral(rbl):
    assert [getattr(rbl, s) for s in STATES[:11]] == [False] * 11 and rbl.isTerminating is False
    assert (rbl.taskEmblem, rbl.taskError, rbl.taskUID, rbl._dTask) == (None, None, None, None)
    assert rbl.xrNumber == 0 and rbl._isInLcCeaseMode is False and rbl.SelfCheck() is True
    assert rbl._GetTaskXPhase() is tk._ETaskXPhaseID.eNA
    assert rbl._GetTaskApiContext() is tk._ETaskApiContextID.eDontCare
    assert rbl._AbsRunnable__lcCeaseState is CS.eNone and rbl._AbsRunnable__taskID is None
    assert (rbl._lcDynamicTLB, rbl._lcCeaseTLB, rbl._dtaskName) == (None, None, None)
    assert rbl._runnableName == "RunRbl" and rbl._isStartable is False
    assert rbl.OnTimeoutExpired(object(), 1, k=2) is X.eStopOrNOK


# --- callback predicates and execution plan ------------------------------------------------------------------

PLANS = [
    (("run",), {S.eRunExecutable}),
    (("run", "xmsg"), {S.eRunExecutable, S.eAutoManagedExternalQueue_By_RunExecutable}),
    (("xmsg",), {S.eRunExecutable, S.eAutoManagedExternalQueue}),
    (("xq",), {S.eCustomManagedExternalQueue}),
    (("run", "iq"), {S.eRunExecutable, S.eCustomManagedInternalQueue_By_RunExecutable}),
    (("run", "imsg"), {S.eRunExecutable, S.eAutoManagedInternalQueue_By_RunExecutable}),
    (("xmsg", "iq"), {S.eRunExecutable, S.eAutoManagedExternalQueue,
                      S.eCustomManagedInternalQueue_By_AutoManagedExternalQueue}),
    (("xq", "iq"), {S.eCustomManagedExternalQueue, S.eCustomManagedInternalQueue_By_AutoManagedExternalQueue}),
    (("xq", "imsg"), {S.eCustomManagedExternalQueue, S.eAutoManagedInternalQueue_By_AutoManagedExternalQueue}),
    (("run", "xmsg", "imsg", "setup", "teardown"),
     {S.eRunExecutable, S.eAutoManagedExternalQueue_By_RunExecutable, S.eAutoManagedInternalQueue_By_RunExecutable,
      S.eSetUpExecutable, S.eTeardownExecutable}),
]


@pytest.mark.parametrize("cbs, steps", PLANS)
def test_plan_matrix(cbs, steps):
    r = make(*cbs)
    plan = r._AbsRunnable__xp
    assert {s for s in S if getattr(plan, "_isIncluding" + s.name[1:])} == steps
    assert r._isProvidingInternalQueue == ("iq" in cbs or "imsg" in cbs)
    assert r._isProvidingExternalQueue == ("xq" in cbs or "xmsg" in cbs)
    r.CleanUp()
    assert plan._ToString() is None and r._AbsRunnable__xp is None


def test_plan_lookup_text_and_clean_up(log_config):
    P = R._RunnableExecutionPlan
    d = {s: s is S.eTeardownExecutable for s in S}
    p = P(d)
    assert p._isIncludingTeardownExecutable and not p._isIncludingRunExecutable
    look = p._RunnableExecutionPlan__IsIncludingExecStep
    assert look(S.eTeardownExecutable) is True
    assert [look(v) for v in (int(S.eTeardownExecutable), None, T.eRFTRunExecutable)] == [False] * 3
    log_config(rel=False)
    assert p._ToString() == " TeardownExecutable"
    log_config(rel=True)
    assert p._ToString() == ""
    p.CleanUp()
    p.CleanUp()
    assert p._ToString() is None and not any(getattr(p, "_isIncluding" + s.name[1:]) for s in S)
    assert d == {}  # the plan keeps (and empties) the map it was given


def test_predicates_without_guide_are_false():
    r = R(doSkipSetup_=True)
    preds = [n for n in dir(R) if n.startswith("_isProviding")]
    assert len(preds) == 18 and not any(getattr(r, n) for n in preds) and r._isSelfManagingInternalQueue is False


# --- executor table and external-queue entries ---------------------------------------------------------------

def test_executor_table(reports):
    r = make("run", "setup", "prep", "ceaseit", "fwcerr")
    assert reports.codes() == []
    tbl = r._AbsRunnable__xtors
    got = {t for t in T if tbl._GetApiExecutor(t) is not None}
    assert got == {T.eRFTRunExecutable, T.eRFTSetUpExecutable}
    assert all(isinstance(tbl._GetApiExecutor(t), rc._RunnableApiExecutor) for t in got)
    r.CleanUp()
    assert tbl._GetApiExecutor(T.eRFTRunExecutable) is None and r._AbsRunnable__xtors is None


class Exe:
    def __init__(self):
        self.cleaned = 0

    def CleanUp(self):
        self.cleaned += 1


def test_executor_table_lookup_and_clean_up():
    e = Exe()
    d = {T.eRFTRunExecutable: e}
    t = R._RunnableExecutorTable(d)
    assert t._GetApiExecutor(T.eRFTRunExecutable) is e
    assert [t._GetApiExecutor(v) for v in (T.eRFTSetUpExecutable, int(T.eRFTRunExecutable), None)] == [None] * 3
    t.CleanUp()
    t.CleanUp()
    assert e.cleaned == 1 and d == {} and t._GetApiExecutor(T.eRFTRunExecutable) is None


class Guide(tk._ARblApiGuide):
    pass


@pytest.mark.parametrize("fid, handler, guide, expect", [
    (1, "h", "ok", "VFE_00135"),
    (T.eRFTRunExecutable, None, "ok", "VFE_00136"),
    (T.eRFTRunExecutable, "h", "none", "VFE_00137"),
    (T.eRFTPrepareCeasing, "h", "ok", "VFE_00139"),
    (T.eRFTSetUpExecutable, "h", "ok", "VFE_00147"),
    (T.eRFTRunExecutable, "h", "ok", None),
])
def test_api_executor_construction(reports, fid, handler, guide, expect):
    r = make("run")
    g = tk._ARblApiGuide(r, None) if guide == "ok" else None
    reports.take()
    x = rc._RunnableApiExecutor(False, g, fid, handler)
    assert reports.codes() == ([code(expect)] if expect else [])
    assert x._bCleanedUp is bool(expect)
    x.CleanUp()
    g and g.CleanUp()
    r.CleanUp()


class Msg:
    def __init__(self, uid=5, pl=None):
        self.uniqueID, self.isQvxMsg, self.pl, self.cleaned = uid, True, pl, 0

    def AttachPayload(self, payld_):
        return self.pl

    def CleanUp(self):
        self.cleaned += 1


class Disp(R):
    """A dispatcher double: rebuilds messages from their dumps."""

    def _ProcessExternalQueue(self):
        return True

    def _DeserializeMsg(self, bXMsg_, msgUID_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None):
        self.asked = getattr(self, "asked", 0) + 1
        return self.answer if hasattr(self, "answer") else Msg(msgUID_)


def test_backlog_item_rebuilds_once_via_dispatcher():
    I = R._ARBackLogItem
    it = I(True, -9, b"d")
    assert it._message is None and it._sortKey == 9 and it._msgUID == -9 and it._callback is None
    d = Disp(RT.eFwDsprRbl)
    assert getattr(R, DISP) is d and I._FwDispInst is d
    m1 = it._message
    assert it._message is m1 and d.asked == 1 and m1.uniqueID == -9
    assert it._ToString() is None
    it.CleanUp()
    it.CleanUp()
    assert m1.cleaned == 1 and (it._message, it._msgUID, it._callback) == (None, None, None)
    d2 = Disp(RT.eFwDsprRbl)
    assert getattr(R, DISP) is d2 and I._FwDispInst is d2
    d.CleanUp()
    d2.CleanUp()


def test_backlog_item_failed_rebuild_retries():
    d = Disp(RT.eFwDsprRbl)
    d.answer = None
    it = R._ARBackLogItem(False, 3, b"d", callback_="cb")
    assert it._message is None and it._message is None and d.asked == 2 and it._callback == "cb"
    d.CleanUp()


def test_backlog_item_clean_up_detaches_marshaled_payload():
    import quarvex

    class Pl(quarvex.IXPayload):
        isMarshalingRequired = True
        detached = 0

        def DetachContainer(self):
            Pl.detached += 1

    d = Disp(RT.eFwDsprRbl)
    d.answer = Msg(4, Pl())
    it = R._ARBackLogItem(True, 4, b"d", b"p")
    assert it._message is d.answer
    it.CleanUp()
    assert Pl.detached == 1 and d.answer.cleaned == 1
    d.CleanUp()


@pytest.mark.parametrize("replaced", [None, "AttachPayload", "isMarshalingRequired", "DetachContainer"])
def test_backlog_item_clean_up_of_an_api_message(replaced, monkeypatch):
    """An exact API message and application payload are detached in C++; a member replaced on
    their class is called by name. The payload's container is taken out, never emptied."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl as XM
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
    from redovurava._qrte._rfwg.gwimplad import _XPayload as XP

    card = lambda uid: NS(isValid=True, dtaskUID=uid, isSupportingInternalQueue=True, isSupportingExternalQueue=True)
    monkeypatch.setattr(_TaskManager, "_theTMgrImpl", NS(GetCurTaskEmblem=lambda: card(600001),
                                                         GetTaskEmblem=lambda taskID_, bDoWarn_=True: card(taskID_)))
    calls = []
    for cls, name in ((XM, "AttachPayload"), (XP, "DetachContainer")):
        if replaced == name:
            own = getattr(cls, name)
            monkeypatch.setattr(cls, name, lambda self, *a, own=own, name=name: calls.append(name) or own(self, *a))
    if replaced == "isMarshalingRequired":
        monkeypatch.setattr(XP, "isMarshalingRequired", property(lambda self: calls.append("ask") or False))
    pl = XP({"a": 1})
    cont = pl.payloadContainer
    msg = XM(7, _XMsgHeaderImpl(1000, 1000, 600002, 600001), payld_=pl)
    d = Disp(RT.eFwDsprRbl)
    d.answer = msg
    it = R._ARBackLogItem(True, 7, b"d")
    assert it._message is msg
    it.CleanUp()
    assert calls == ([] if replaced is None else ["ask"] if replaced == "isMarshalingRequired" else [replaced])
    assert msg.header is None and msg.payload is None and cont == {"a": 1}
    assert pl.isValidPayload is (replaced == "isMarshalingRequired")
    d.CleanUp()


# --- construction ----------------------------------------------------------------------------------------------

class Agent(ifx._IUTAgent):
    isAttachedToFW = property(lambda self: self.attached)

    def __init__(self, attached):
        super().__init__()
        self.attached = attached


class Conn(ifx._IUTaskConn):
    _utAgent = property(lambda self: self.agent)
    _taskConfig = property(lambda self: "cfg")

    def __init__(self, attached=True):
        super().__init__()
        self.agent = Agent(attached)
        self.calls = []

    def _PcSetLcDelegate(self, lcPxy_, bForceUnset_=False):
        self.calls.append(("pxy", lcPxy_))

    def _DisconnectUTask(self, bDetachApiRequest_=False):
        self.calls.append("disconnect")

    def CleanUp(self):
        self.calls.append("cleanup")

    def _IncEuRNumber(self):
        self.calls.append("inc")


BAD_CARD = _TaskXSheet()
BAD_CARD.CleanUp()

REFUSALS = [
    (("run",), dict(rblType_=5), "VFE_00091"),
    (("run",), dict(runLogAlert_="alert"), "VFE_00092"),
    (("run",), dict(txCard_="card"), "VFE_00093"),
    (("run",), dict(txCard_=BAD_CARD), "VFE_00093"),
    (("run",), dict(rblType_=RT.eXTaskRbl), "VFE_00095"),
    (("run",), dict(rblType_=RT.eMainXTaskRbl), "VFE_00095"),
    (("run",), dict(utaskConn_="conn"), "VFE_00095"),
    (("run",), dict(rblType_=RT.eXTaskRbl, utaskConn_=Conn(False)), "VFE_00096"),
    (("run",), dict(rblXM_=3), "VFE_00098"),
    (("run", "ceaseit", "fwcerr"), dict(rblType_=RT.eCoreMainRbl), "VFE_00099"),
    (("run", "imsg", "iq", "xq"), {}, "VFE_00127"),
    (("xmsg", "xq"), {}, "VFE_00128"),
    (("run", "xq"), {}, "VFE_00129"),
    (("setup",), {}, "VFE_00130"),
    (("run",), dict(rblXM_=T.eRFTRunExecutable), "VFE_00130"),
]


@pytest.mark.parametrize("cbs, kw, expect", REFUSALS)
def test_construction_refusals(reports, cbs, kw, expect):
    r = make(*cbs, **kw)
    assert reports.codes() == [code(expect)]
    assert r._rblType is None and r._isInvalid and r._bCleanedUp is True and r._xcard is None


def test_skip_setup_reports_nothing(reports):
    r = make("setup", rblType_=5, doSkipSetup_=True)
    assert reports.codes() == [] and r._isInvalid and r._bCleanedUp is False


def test_valid_construction_keeps_copies(reports):
    card = _TaskXSheet()
    c = Conn()
    r = make("run", rblType_=RT.eXTaskRbl, utaskConn_=c, txCard_=card)
    assert reports.codes() == []
    assert r._rblType is RT.eXTaskRbl and r._utConn is c and r._utAgent is c.agent and r._taskConfig == "cfg"
    assert r._xcard is not card and r._xcard.isValid
    card.CleanUp()
    assert r._xcard.isValid
    assert r._GetDataMutex() is not None and r._isXTaskAgent and not r._isFwAgent
    r.CleanUp()
    assert c.calls == ["disconnect", "cleanup"] and r._utConn is None


def test_clean_up_asks_the_connection_with_the_data_mutex_given_back():
    """The clean-up calls the connection's _DisconnectUTask and CleanUp (application code where
    they are replaced) once the runnable's data mutex is given back: another thread takes it
    meanwhile. The links are gone by then."""
    seen = []

    def free(m):
        out = []
        t = threading.Thread(target=lambda: out.append(m.TakeNowait() and m.Give()))
        t.start()
        t.join(10)
        return out == [True]

    class Asking(Conn):
        def _DisconnectUTask(self, bDetachApiRequest_=False):
            seen.append(("disconnect", free(md), r._utConn))

        def CleanUp(self):
            seen.append(("cleanup", free(md), r._utConn))

    r = make("run", rblType_=RT.eXTaskRbl, utaskConn_=Asking())
    md = r._GetDataMutex()
    r.CleanUp()
    assert seen == [("disconnect", True, None), ("cleanup", True, None)]


def test_an_exact_card_is_copied_and_set_in_cpp_a_subclass_by_name():
    """The runnable keeps a copy of its timing card and, when its task binds, renames it and
    sets its start arguments: on an exact card directly, on a card subclass by its own
    _Clone, _UpdateUniqueName and _SetStartArgs."""
    calls = []

    class Card(_TaskXSheet):
        def _Clone(self, bPrint_=False):
            calls.append("clone")
            return Card(cloneBy_=self)

        def _UpdateUniqueName(self, uniqueName_):
            calls.append(("name", uniqueName_))
            return _TaskXSheet._UpdateUniqueName(self, uniqueName_)

        def _SetStartArgs(self, *args, **kwargs):
            calls.append(("args", args, kwargs))
            return _TaskXSheet._SetStartArgs(self, *args, **kwargs)

    for cls in (_TaskXSheet, Card):
        card = cls(uniqueName_="c", runPhaseFreqMS_=7, bFRPermission_=False)
        card._SetStartArgs(1, k=2)
        calls.clear()
        r = make("run", txCard_=card)
        x = r._xcard
        assert x is not card and type(x) is cls and calls == ([] if cls is _TaskXSheet else ["clone"])
        assert (x.isValid, x.runPhaseFreqMS, x.isLcFailureReportPermissionEnabled, x.args, x.kwargs) == (
            True, 7, False, (1,), {"k": 2})
        calls.clear()
        bind(r, Task())
        name = r._runnableName
        assert x.uniqueName == name and (x.args, x.kwargs) == ((), {}) and name.endswith("T7")
        if cls is Card:
            names = [c for c in calls if c[0] == "name"]
            assert names and names[-1] == ("name", name) and calls[len(names):] == [("args", (), {})]
        else:
            assert calls == []
        r.CleanUp()
        card.CleanUp()


def test_main_runnable_with_its_three_callbacks():
    r = make("run", "ceaseit", "fwcerr", "prep", rblType_=RT.eCoreMainRbl)
    assert r._rblType is RT.eCoreMainRbl and r._isFwAgent
    r.CleanUp()


# --- task binding and task operations -----------------------------------------------------------------------

@pytest.mark.parametrize("state", STATES)
def test_state_queries_follow_the_task(rbl, state):
    bind(rbl, Task(**{state: True}))
    assert getattr(rbl, "_" + state) is True
    assert [getattr(rbl, "_" + s) for s in STATES if s != state] == [False] * (len(STATES) - 1)


def test_start_stop_join(reports, board, rbl):
    assert rbl._Start() is None and reports.codes() == [code("VUE_00007")]
    prf = Profile()
    rbl._RblSetTaskProfile(prf)
    assert rbl._isAttachedToFW and rbl._isStartable
    assert rbl.Start(1, x=2) is True and board.calls == [("create", {"fwtPrf_": prf, "bStart_": True})]
    board.created = None
    assert rbl._Start() is False
    t = Task()
    bind(rbl, t)
    board.calls.clear()
    assert rbl._Start() is True and board.calls == [("start", 7)]
    t.isStarted = True
    assert rbl._Start() is None and reports.codes() == [code("VUE_00007")]
    board.calls.clear()
    rbl.Stop()
    rbl.Cancel()
    rbl._Stop(bCleanupDriver_=False)
    assert board.calls == [("stop", 7, False, True), ("stop", 7, True, True), ("stop", 7, False, False)]
    board.calls.clear()
    rbl.Join()
    rbl.Join(500)
    rbl.Join(-3)  # spans the timeout refuses (0 included): a join without limit
    rbl.Join(0)
    (j0, j1, j2, j3) = board.calls
    assert j0 == ("join", 7, None) and j1[2] is not None and j2[2] is None and j3[2] is None
    t.isEnclosingStartupThread = True
    board.calls.clear()
    reports.take()
    rbl.Join(1)
    assert board.calls == [] and reports.codes() == [code("VUE_00008")]


def test_without_task_stop_and_join_do_nothing(board, rbl):
    rbl._Stop()
    rbl._Join(1)
    assert board.calls == []


def test_to_string_and_names(rbl):
    assert rbl._ToString() == "RunRbl"
    rbl._RblSetTaskProfile(Profile("P1"))
    assert rbl._ToString() == "Runnable_P1" and rbl._runnableName == "Runnable_P1"
    bind(rbl, Task(7, "T7"))
    assert rbl._ToString() == "Runnable_T7#7" and rbl._ToString(False) == "Runnable_T7#7 (full)"
    assert rbl._runnableName == "Runnable_T7" and rbl._PcClientName() == rbl._agentName == "Runnable_T7"
    assert rbl._logPrefixCtr.endswith("[#3]") and rbl._AbsRunnable__logPrefix.startswith("[Runnable]")
    rbl.CleanUp()
    assert rbl._ToString() == "RunRbl" == rbl._runnableName and not rbl._isAttachedToFW


def test_invalid_profile_gives_class_name():
    r = RunRbl()
    r._RblSetTaskProfile(Profile("P", valid=False))
    assert r._runnableName == "RunRbl"
    r._RblSetTaskProfile(Profile(""))
    assert r._runnableName == "Runnable_"
    r.CleanUp()


def test_self_check_and_run_number(rbl):
    t = Task()
    bind(rbl, t)
    assert rbl.SelfCheck() is True
    t._selfCheckResult = SCR.eScrAbort
    assert rbl.SelfCheck() is False
    c = Conn()
    r = make("run", rblType_=RT.eXTaskRbl, utaskConn_=c)
    bind(r, t)
    r._IncEuRNumber()
    rbl._IncEuRNumber()
    assert t.xrNumber == 5 and c.calls == ["inc"]
    r.CleanUp()


# --- dispatch side -----------------------------------------------------------------------------------------

class Queue:
    def __init__(self, ok=True, size=0, cap=2):
        self.items, self.ok, self.qsize, self.capacity = [], ok, size, cap

    def PushNowait(self, e):
        if self.ok:
            self.items.append(e)
        return self.ok


@pytest.mark.parametrize("task, queue, expect, warned", [
    (dict(), Queue(), X.eAbortOrFailed, False),
    (dict(isRunning=True), Queue(), X.eContinueOrOK, False),
    (dict(isStopping=True), Queue(), X.eAbortOrFailed, False),
    (dict(isStopping=True, ctx=tk._ETaskApiContextID.eTeardown), Queue(), X.eContinueOrOK, False),
    (dict(isRunning=True), Queue(False, 2, 2), X.eStopOrNOK, True),
    (dict(isRunning=True), Queue(False, 1, 2), X.eStopOrNOK, False),
    (dict(isStopping=True, ctx=tk._ETaskApiContextID.eTeardown), Queue(False, 2, 2), X.eStopOrNOK, False),
])
def test_push_message(reports, task, queue, expect, warned):
    r = make("xmsg")
    r._RblSetTaskProfile(Profile(xq=queue))
    bind(r, Task(**task))
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore  # noqa: F401
    m = Msg(42)
    reports.take()
    res = r._PushMessage(m, b"dump")
    assert res is expect
    texts = [x.text for x in reports.take()]
    from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
    full = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_AbsRunnable_TID_002).format(7, 42)
    assert texts == ([full] if warned else [])
    if expect is X.eContinueOrOK:
        (it,) = queue.items
        assert it._msgUID == 42 and it._callback is None
    r.CleanUp()


def test_push_refused_when_invalid_or_ceasing():
    q = Queue()
    r = make("xmsg")
    r._RblSetTaskProfile(Profile(xq=q))
    t = Task(isRunning=True)
    bind(r, t)
    assert r._isOperating
    t.CreateLcCeaseTLB(None, False)
    assert r._PushMessage(Msg(), b"d") is X.eAbortOrFailed and not r._isOperating
    r.CleanUp()
    assert r._PushMessage(Msg(), b"d") is X.eAbortOrFailed and q.items == []
    assert (r._isOperating, r._isFwAgent, r._isXTaskAgent) == (False, False, False)


def test_push_through_the_interface_from_cpp():
    from rvtest import lc_probe
    q = Queue()
    r = make("xmsg")
    r._RblSetTaskProfile(Profile(xq=q))
    bind(r, Task(isRunning=True))
    assert lc_probe.push_message(r, Msg(8), b"d") is X.eContinueOrOK and q.items[0]._msgUID == 8
    r.CleanUp()


# --- lifecycle hooks -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cond, expect", [(None, False), (ES.eRunning, True), (ES.ePendingStopRequest, True),
                                          (ES.eInitialized, False), (ES.eDone, False)])
def test_monitoring_mode_changes(rbl, cond, expect):
    assert rbl._PcIsMonitoringLcModeChange() is False
    bind(rbl, Task(cond=cond))
    assert rbl._PcIsMonitoringLcModeChange() is expect


class Feasible(RunRbl):
    answer = F.eFeasible

    def _GetProcessingFeasibility(self, errLog_=None):
        self.asked = errLog_
        return self.answer


@pytest.mark.parametrize("cbid, aborting, feas, permit, expect, notified, codes", [
    (CB.eProcessCoreMainLcFailure, False, F.eFeasible, True, X.eContinueOrOK, False, []),
    (CB.eProcessCoreMainLcFailure, True, F.eFeasible, True, X.eAbortOrFailed, False, []),
    (CB.eProcessObservedForeignFatalErrors, False, F.eAborting, True, X.eContinueOrOK, False, []),
    (CB.eAbortTaskDueToLcFailure, False, F.eFeasible, True, X.eAbortOrFailed, True, []),
    (CB.eAbortTaskDueToLcFailure, False, F.eFeasible, False, X.eAbortOrFailed, False, ["VUE_00009"]),
    (CB.eAbortTaskDueToUnexpectedCall, False, F.eInCeaseMode, True, X.eAbortOrFailed, False, []),
    (CB.eAbortTaskDueToUnexpectedCall, False, F.eUnfeasible, True, X.eContinueOrOK, False, []),
    (CB.eAbortTaskDueToUnexpectedCall, True, F.eUnfeasible, True, X.eAbortOrFailed, False, []),
    (9999, False, F.eLcCoreInoperable, True, X.eAbortOrFailed, False, []),
    (2**70, False, F.eUnfeasible, True, X.eContinueOrOK, False, []),  # past the native range: another id
])
def test_default_error_handling(reports, cbid, aborting, feas, permit, expect, notified, codes):
    sent = []

    class Rec(Feasible):
        def _PcNotifyLcFailure(self, failedCompID_, frcError_, atask_=None):
            sent.append((failedCompID_, frcError_, atask_))

    r = Rec()
    r.answer = feas
    t = Task(isAborting=aborting)
    bind(r, t)
    if not permit:
        r._xcard.isLcFailureReportPermissionEnabled = False
    fe = object()
    reports.take()
    assert r._ProcErrorHandlerCallback(cbid, curFE_=fe) is expect
    assert reports.codes() == [code(c) for c in codes]
    assert sent == ([(RT.eUserRbl.toLcCompID, fe, t)] if notified else [])
    r.CleanUp()


def test_own_error_callback_answers_unchanged(reports):
    got = []

    def cb(self, cbID_, curFE_=None, lstFFE_=None):
        got.append((cbID_, curFE_, lstFFE_))
        return "mine"

    r = rbl_class("run", _ProcFwcErrorHandlerCallback=cb)()
    for i in CB:
        assert r._ProcErrorHandlerCallback(i, "fe", [1]) == "mine"
    assert [g[0] for g in got] == list(CB) and reports.codes() == []
    r.CleanUp()


@pytest.mark.parametrize("task, stored, ctx, expect", [
    (dict(), SCR.eScrOK, None, SCR.eScrOK),  # not started: the stored result
    (dict(isStarted=True, isRunning=True), SCR.eScrAbort, None, SCR.eScrAbort),
    (dict(isStarted=True, isRunning=True), SCR.eScrOK, None, SCR.eScrOK),
    (dict(isStarted=True, isAborting=True), SCR.eScrOK, None, SCR.eScrAbort),
    (dict(isStarted=True, isFailed=True), SCR.eScrOK, None, SCR.eScrAbort),
    (dict(isStarted=True), SCR.eScrOK, tk._ETaskApiContextID.eTeardown, SCR.eScrOK),
    (dict(isStarted=True), SCR.eScrOK, tk._ETaskApiContextID.eDontCare, SCR.eScrStop),
])
def test_pc_self_check(rbl, task, stored, ctx, expect):
    t = Task(scr=stored, **task)
    if ctx is not None:
        t.taskApiContext = ctx
    bind(rbl, t)
    assert rbl._PcSelfCheck() is expect


def test_pc_self_check_in_cease_mode_and_cleaned_up(rbl):
    t = Task(isStarted=True, isRunning=True)
    bind(rbl, t)
    t.CreateLcCeaseTLB(None, False)
    assert rbl._PcSelfCheck() is SCR.eScrStop
    rbl.CleanUp()
    assert rbl._PcSelfCheck() is SCR.eScrStop


class Register:
    def __init__(self, begun):
        self.begun = begun

    def _HMLZAC(self):
        return self.begun

    def _HMLZAG(self):
        return self.begun


@pytest.fixture
def run_state():
    from redovurava._qrte._duv.fwssys.assys import ssyscommons as sc
    saved = sc._HMDivCF()

    def put(reg):
        sc._SSysCommons._HMDivCG(reg)
    yield put
    sc._SSysCommons._HMDivCG(saved)


def test_self_check_waits_while_shutdown_runs_until_task_stops(rbl, run_state):
    run_state(Register(True))
    t = Task(isStarted=True, isRunning=True)
    bind(rbl, t)
    assert rbl._PcSelfCheck() is SCR.eScrOK  # the task kept running through the whole wait

    waiting = threading.Event()

    class Watched(Task):
        reads = 0

        @property
        def isRunning(self):
            Watched.reads += 1
            if Watched.reads == 2:  # the first read inside the wait
                waiting.set()
            return self.running

    w = Watched(isStarted=True, isAborting=True)
    w.running = True
    bind(rbl, w)

    def stop_task():
        waiting.wait(10)
        w.running = False
        ipc_probe.signal_task_state()

    th = threading.Thread(target=stop_task)
    th.start()
    assert rbl._PcSelfCheck() is SCR.eScrAbort
    th.join(10)
    assert waiting.is_set() and not th.is_alive()
    run_state(Register(False))
    w.running = True
    assert rbl._PcSelfCheck() is SCR.eScrOK


def test_set_lc_delegate_once_and_passed_to_connection():
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ILcDelegate

    class Pxy(_ILcDelegate):
        def __init__(self):
            super().__init__(1)

        def _PxyIsLcDelegateModeShutdown(self):
            return False

        def _PxyGetLcDelegateOperationMode(self):
            return M.eLcNormal

    c = Conn()
    r = make("run", rblType_=RT.eXTaskRbl, utaskConn_=c)
    p = Pxy()
    r._PcSetLcDelegate(p)
    assert r._PcGetLcDelegate() is p and c.calls == [("pxy", r)]
    r._PcSetLcDelegate(None, True)
    r._PcSetLcDelegate(Pxy())
    assert r._PcGetLcDelegate() is p and len(c.calls) == 1
    r.CleanUp()


# --- operation-mode changes ----------------------------------------------------------------------------------

class ModeRbl(RunRbl):
    answer = F.eFeasible
    any_failure = comp_failure = False

    def _GetProcessingFeasibility(self, errLog_=None):
        return self.answer

    def _PcHasLcAnyFailureState(self):
        return self.any_failure

    def _PcHasLcCompAnyFailureState(self, lcCID_, atask_=None):
        return self.comp_failure


HMPKME = [
    (M.eLcNormal, False, {}, X.eContinueOrOK, None),
    (M.eIdle, True, {}, X.eContinueOrOK, None),
    (17, False, {}, X.eContinueOrOK, None),
    (2**70, False, {}, X.eContinueOrOK, None),
    (M.eLcCeaseMode, True, {}, X.eAbortOrFailed, CS.eEndingCease),
    (M.eLcCeaseMode, False, {}, X.eStopOrNOK, CS.eRFTPrepareCeasing),
    (M.eLcPreShutdown, True, {}, X.eAbortOrFailed, CS.eEndingCease),
    (M.eLcPreShutdown, False, {}, X.eStopOrNOK, CS.eRFTPrepareCeasing),
    (M.eLcPreShutdown, False, dict(any_failure=True, comp_failure=True), X.eAbortOrFailed, CS.eEndingCease),
    (M.eLcPreShutdown, False, dict(any_failure=True), X.eStopOrNOK, CS.eRFTPrepareCeasing),
    (M.eLcPreShutdown, False, dict(answer=F.eOwnLcCompFailureSet), X.eAbortOrFailed, CS.eEndingCease),
    (M.eLcPreShutdown, False, dict(answer=F.eInCeaseMode), X.eStopOrNOK, CS.eRFTPrepareCeasing),
    (M.eLcPreShutdown, False, dict(answer=F.eInCeaseMode, any_failure=True, comp_failure=True), X.eAbortOrFailed,
     CS.eEndingCease),
    (M.eLcPreShutdown, False, dict(answer=F.eLcCoreInoperable), X.eAbortOrFailed, CS.eEndingCease),
    (M.eLcShutdown, True, {}, X.eAbortOrFailed, CS.eEndingCease),
    (M.eLcShutdown, False, {}, X.eStopOrNOK, CS.eEndingCease),
]


@pytest.mark.parametrize("mode, aborting, conds, expect, block", HMPKME)
def test_mode_change_decisions(mode, aborting, conds, expect, block):
    r = ModeRbl()
    for k, v in conds.items():
        setattr(r, k, v)
    t = Task(isRunning=True, isAborting=aborting)
    bind(r, t)
    assert r._HMPKME(mode) is expect
    assert (t.lcCeaseTLB and t.lcCeaseTLB.state) == block
    assert r._isInLcCeaseMode is (block is not None)
    if block is not None:
        assert t.lcCeaseTLB.md is r._GetDataMutex()
    r.CleanUp()


@pytest.mark.parametrize("first, then, aborting, update", [
    (M.eLcCeaseMode, M.eLcPreShutdown, False, [False]),
    (M.eLcCeaseMode, M.eLcShutdown, False, [False]),
    (M.eLcCeaseMode, M.eLcShutdown, True, [True]),
])
def test_later_modes_update_the_block(first, then, aborting, update):
    r = ModeRbl()
    t = Task(isRunning=True)
    bind(r, t)
    r._HMPKME(first)
    blk = t.lcCeaseTLB
    t.isAborting = aborting
    r._HMPKME(then)
    assert t.lcCeaseTLB is blk and blk.updates == update
    r.CleanUp()


def test_ceasing_modes_on_cleaned_up_runnable():
    r = ModeRbl()
    t = Task(isRunning=True)
    bind(r, t)
    r.CleanUp()
    assert [r._HMPKME(m) for m in (M.eLcCeaseMode, M.eLcPreShutdown, M.eLcShutdown)] == [X.eAbortOrFailed] * 3


# --- task state, cease blocks, feasibility ---------------------------------------------------------------------

def test_set_task_condition(reports, rbl):
    assert rbl._SetTaskCondition(ES.eProcessingAborted) is None
    assert rbl._SetTaskCondition(int(ES.eProcessingAborted)) is None and reports.codes() == [code("FE_00103")]
    t = Task()
    bind(rbl, t)
    assert rbl._SetTaskCondition(ES.eRunning) is None and reports.codes() == [code("VFE_00110")]
    ends = [ES.eProcessingCanceled, ES.eProcessingStopped, ES.eProcessingAborted, ES.eFailedByXCmdReturn]
    assert [rbl._SetTaskCondition(s) for s in ends] == [True] * 4 and t.calls == [("state", s) for s in ends]
    assert reports.codes() == []


def test_cease_block_create_and_update(rbl):
    assert rbl._CreateCeaseTLB() is None
    rbl._UpdateCeaseTLB(True)
    t = Task()
    bind(rbl, t)
    rbl._UpdateCeaseTLB(True)
    b = rbl._CreateCeaseTLB(bEnding_=False)
    assert b.state is CS.eRFTPrepareCeasing and rbl._CreateCeaseTLB(bEnding_=True) is b
    assert b.state is CS.eRFTPrepareCeasing
    rbl._UpdateCeaseTLB(False)
    rbl._UpdateCeaseTLB(True)
    assert b.updates == [False, True] and b.state is CS.eEndingCease and rbl._lcCeaseTLB is b


class ErrLog:
    def __init__(self, own=True, no_impact=False):
        self.own, self.hasNoErrorImpact, self.impact = own, no_impact, None

    def IsMyTaskError(self, tid):
        return self.own

    def _UpdateErrorImpact(self, i):
        self.impact = i


class LcRbl(RunRbl):
    shutdown, core_ok, any_failure, view = False, True, False, None

    def _PcIsLcDelegateModeShutdown(self):
        return self.shutdown

    def _PcIsLcCoreOperable(self):
        return self.core_ok

    def _PcHasLcAnyFailureState(self):
        return self.any_failure

    def _PcGetLcCompFrcView(self, lcCID_, atask_=None):
        return self.view


class View:
    cleaned = 0

    def CleanUp(self):
        View.cleaned += 1


FEAS = [
    (dict(shutdown=True), {}, F.eLcDelegateUnavailable),
    (dict(core_ok=False), {}, F.eLcCoreInoperable),
    (dict(), dict(isAborting=True), F.eAborting),
    (dict(), dict(cease=CS.eRFTPrepareCeasing), F.eInCeaseMode),
    (dict(rblType_=RT.eCoreMainRbl), dict(cease=CS.ePreShutdownPhase), F.eFeasible),
    (dict(rblType_=RT.eCoreMainRbl), dict(cease=CS.eRFTPrepareCeasing), F.eInCeaseMode),
    (dict(any_failure=True), {}, F.eFeasible),
    (dict(any_failure=True, view=View()), {}, F.eOwnLcCompFailureSet),
    (dict(), {}, F.eFeasible),
]


@pytest.mark.parametrize("rconf, tconf, expect", FEAS)
def test_processing_feasibility(rconf, tconf, expect):
    rconf = dict(rconf)
    rtype = rconf.pop("rblType_", None)
    cls = type("L", (LcRbl,), dict(rconf, **({"_RunCeaseIteration": lambda s: 1, "_PrepareCeasing": lambda s: 1,
                                              "_ProcFwcErrorHandlerCallback": lambda s, **k: 1} if rtype else {})))
    r = cls(rtype)
    tconf = dict(tconf)
    cease = tconf.pop("cease", None)
    t = Task(**tconf)
    if cease is not None:
        t.CreateLcCeaseTLB(None, False).state = cease
    bind(r, t)
    cleaned = View.cleaned
    assert r._GetProcessingFeasibility() is expect
    assert View.cleaned == cleaned + (1 if rconf.get("view") else 0)
    r.CleanUp()
    assert r._GetProcessingFeasibility() is F.eUnfeasible


def test_feasibility_lowers_own_entries_and_notification():
    from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as EI
    r = LcRbl()
    t = Task(isAborting=True)
    bind(r, t)
    own, foreign = ErrLog(True), ErrLog(False)
    assert r._OnTENotification(own) is False and own.impact is EI.eNIByOwnerCondition
    assert r._OnTENotification(foreign) is False and foreign.impact is None
    t.isAborting = False
    assert r._GetProcessingFeasibility(ErrLog(no_impact=True)) is F.eUnfeasible
    assert r._GetProcessingFeasibility() is F.eFeasible
    t.CreateLcCeaseTLB(None, False)
    e = ErrLog(True)
    assert r._OnTENotification(e) is False and e.impact is None
    assert r._CheckNotifyLcFailure() == "checked"
    r.CleanUp()
    assert r._CheckNotifyLcFailure() is False


class OwnFailureCheck(RunRbl):
    def _CheckNotifyLcFailure(self):
        self.asked = getattr(self, "asked", 0) + 1
        return False


def instance_failure_check(r):
    def check():
        r.asked = getattr(r, "asked", 0) + 1
        return False
    r._CheckNotifyLcFailure = check
    return r


@pytest.mark.parametrize("make, asked", [
    (RunRbl, None),
    (OwnFailureCheck, 1),
    (lambda: instance_failure_check(RunRbl()), 1),
], ids=["kept", "subclass replaces", "instance replaces"])
def test_cease_mode_preparation_follows_the_failure_check(make, asked):
    """The cease mode's preparation asks the runnable's _CheckNotifyLcFailure: the runnable's own
    asks the task (here a stand-in answering true, so the cease block is made); a replacement on
    a subclass or on the instance is called by name, and its false answer makes none."""
    r = make()
    t = Task()
    bind(r, t)
    try:
        r._AbsRunnable__PrepareLcCeaseMode()
        assert (t.lcCeaseTLB is not None) is (asked is None)
        assert getattr(r, "asked", None) == asked
    finally:
        r.CleanUp()


def test_accessors_of_task_values(rbl):
    t = Task()
    bind(rbl, t)
    assert rbl.taskEmblem is t.taskEmblem and rbl.taskError is t.taskError and rbl._taskUID == 7
    assert rbl._dtaskName == "T7" and rbl._AbsRunnable__taskID == 7 and rbl._xrNumber == 3
    rbl._RblSetTaskXPhase(tk._ETaskXPhaseID.eFwHandling)
    rbl._RblSetTaskAContext(tk._ETaskApiContextID.eTeardown)
    assert rbl._GetTaskXPhase() is tk._ETaskXPhaseID.eFwHandling
    assert rbl._GetTaskApiContext() is tk._ETaskApiContextID.eTeardown
    assert rbl._hpKA is False and rbl._isSelfManagingExternalQueue is False
    stop = threading.Event()
    rbl._RblSetStopSyncSem(stop)


@pytest.mark.parametrize("extended", [False, True])
def test_task_error_free_asks_the_record_of_either_class(rbl, monkeypatch, extended):
    """The driving task's record answers isErrorFree in C++ for each engine class; a subclass or a
    class whose member is replaced (between two questions) is asked by name."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskerror import _CoreTaskError, _TaskErrorExtended
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
    cls = _TaskErrorExtended if extended else _CoreTaskError

    class Busy(cls):
        isErrorFree = property(lambda self: False)

    def record(c):
        e = _TaskEmblem(taskName_="tsk", taskID_=5, threadUID_=2, taskType_=tk._ETaskType.eCoreTask,
                        trMask_=tk._ETaskRightFlag.eCoreTask)
        return c(_Mutex(), e, None)

    task = Task()
    bind(rbl, task)
    ask = rbl._AbsRunnable__IsTaskErrorFree
    task.taskError = record(cls)
    assert ask() is True
    task.taskError = record(Busy)
    assert ask() is False
    task.taskError = record(cls)
    monkeypatch.setattr(cls, "isErrorFree", property(lambda self: False))
    assert ask() is False
    monkeypatch.undo()
    assert ask() is True
