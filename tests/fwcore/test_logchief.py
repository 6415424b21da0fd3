"""Log manager: construction and publication, the request flow with its API lock, the task
error queries, the shutdown summary and the release. Tasks, the lifecycle proxy and the
error entries are doubles."""
import contextlib
import re
import threading
from types import SimpleNamespace as NS

import pytest

import helpers
from rvtest import sync_probe
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ILcDelegate
from redovurava._qrte._duv.fwssys.fwcore.logging import logfront as F
from redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront import _VSystemExit
from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logchief import _LogChief
from redovurava._qrte._duv.fwssys.fwcore.base.timekit import _KpiLogBook
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import (
    _EErrorImpact as I, _ELogFrontOperationOption as O, _ELogLevel as L, _ELogType as T, _LogConfig)
from redovurava._qrte._duv.fwssys.fwcore.logging.logitem import _LogItem
from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode as C
from redovurava._qrte._duv.fwssys.fwerrh.coreerrhrp import _CoreErrhRP, _DieException
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _ErrJournal, _FatalLog
from redovurava._qrte._duv.fwssys.fwerrh.logs.logfault import _LogFaultFatal
from redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception import _QvxBaseException


# ---------------------------------------------------------------------------------------
# Doubles.

class Fault(RuntimeError):
    """A log exception double."""

    def CleanUp(self):
        pass


class Entry(_LogItem):
    """An error or fatal entry as the error report processing creates them."""

    def __init__(self, lt, errCode_=None, **kw):
        super().__init__(lt, taskName_=kw.get("taskName_"), taskID_=kw.get("taskID_"), shortMsg_=kw.get("shortMsg_"))
        self.impact, self.inst, self.code = None, None, errCode_
        self.fault = Fault("fatal entry") if self.isFatalError else None

    errorImpact = property(lambda self: self.impact)
    hasErrorImpact = property(lambda self: self.impact is not None and self.impact >= I.eByUserError)
    hasNoErrorImpact = property(lambda self: not self.hasErrorImpact)
    _logFaultEnclosedBy = property(lambda self: self.fault)

    def _SetErrorImpact(self, impact, mtxErrImpact_=None):
        self.impact = impact

    _UpdateErrorImpact = _SetErrorImpact

    def _SetTaskInstance(self, tskInst_):
        self.inst = tskInst_

    def Clone(self):
        return Entry(self.logType, shortMsg_=self.shortMessage)


class TaskError:
    def __init__(self, current=None):
        self._currentErrorEntry, self.cleared = current, 0

    currentErrorUniqueID = property(lambda self: self._currentErrorEntry.uniqueID)
    isFatalError = property(lambda self: self._currentErrorEntry.isFatalError)

    def ClearError(self):
        self.cleared += 1

    def _OnErrorNotification(self, errLog_):
        return True


class Task:
    def __init__(self, comp_id="comp"):
        self.comp_id = comp_id

    def GetLcCompID(self):
        return self.comp_id


class View:
    def __init__(self, uid=5, auto=False, cease=False, current=None, xtask=True, conn=None):
        self.dtaskUID, self.dtaskName, self.xrNumber, self.taskXPhase = uid, "task%d" % uid, 1, None
        self._taskInst, self.isAutoEnclosed, self.isInLcCeaseMode = Task(), auto, cease
        self.taskError, self.isDrivingXTask, self.utConn = TaskError(current), xtask, conn
        self.taskEmblem = NS(isAutoEnclosed=auto, hasDieXcpTargetTaskRight=True, hasErrorObserverTaskRight=True,
                             hasDieExceptionDelegateTargetTaskRight=True)
        self._errorImpactSyncMutex = None


class ProxyInfo:
    def __init__(self, view, main):
        self.curTaskInfo, self.coreMainInfo, self.cleanups = view, main, 0

    def CleanUp(self):
        self.cleanups += 1


class Proxy(_ILcDelegate):
    def __init__(self):
        super().__init__(1)
        self.view, self.main, self.infos, self.failure, self.notified, self.board = View(), None, [], False, [], None

    def _PxyGetCurProxyInfo(self):
        if self.view is False:
            return None
        p = ProxyInfo(self.view, self.main)
        self.infos.append(p)
        return p

    def _PxyHasLcAnyFailureState(self):
        return self.failure

    def _PxyHasLcCompAnyFailureState(self, lcCID_, atask_=None):
        return False

    def _PxyNotifyLcFailure(self, eFailedCID_, frcError_, atask_=None):
        self.notified.append((eFailedCID_, frcError_, atask_))

    def _PxyGetTTaskBoard(self):
        return self.board


class Agent:
    """Log-reader agent double."""

    def __init__(self):
        self.lines, self.fail_on = [], None

    def _PutLR(self, lrec_, color_=None, logType_=None):
        text = lrec_ if isinstance(lrec_, str) else lrec_._recToStr
        if self.fail_on and self.fail_on in str(text):
            raise ValueError("sink failed")
        self.lines.append((lrec_, color_))


class Setup:
    def __init__(self, proxy, chief, agent):
        self.proxy, self.chief, self.agent = proxy, chief, agent
        self.data = chief._LogChief__d

    def level(self):
        return self.data._LogChiefData__nl


def new_entries(monkeypatch):
    made = []

    def create(taskName_, taskID_, grp, lt, shortMsg_=None, longMsg_=None, errCode_=None, sysOpXcp_=None,
               xcpTraceback_=None, xrn_=None):
        e = Entry(lt, errCode_=errCode_, taskName_=taskName_, taskID_=taskID_, shortMsg_=shortMsg_)
        made.append(e)
        return e

    monkeypatch.setattr(_CoreErrhRP, "_CreateErrJournal", staticmethod(create))
    return made


@pytest.fixture
def lc(monkeypatch, request):
    # The process's start-up KPI book, once made by an earlier test, is never emptied: the unit
    # runs without one (its KPI lines and summary are checked in a fresh process below).
    monkeypatch.setattr(_KpiLogBook, "_GetStartupKPI", staticmethod(lambda: None))
    _LogConfig(eLogLevel_=L.eTrace, eUserLogLevel_=L.eTrace, bRelMode_=getattr(request, "param", None))
    proxy = Proxy()
    chief = _LogChief._GetInstance(proxy, helpers.startup_config(release=_LogConfig().isReleaseModeEnabled))
    assert chief is not None
    agent = Agent()
    chief._LogChief__d._LogChiefData__rda = agent
    s = Setup(proxy, chief, agent)
    s.made = new_entries(monkeypatch)
    yield s
    _LogChief._ClsDepInjection(0)
    _LogConfig()._RestoreDefault()


# ---------------------------------------------------------------------------------------
# Construction, instance, text form.

def test_class_and_singleton(lc, reports):
    assert [k.__name__ for k in _LogChief.__mro__][:5] == [
        "_LogChief", "_CoreErrhRP", "_LcDelegateClient", "_AbsSlotsObject", "_AbsLogChief"]
    assert _LogChief.ToString is not _AbsLogChief.ToString and _LogChief.CleanUp is not _AbsLogChief.CleanUp
    assert _AbsLogChief.GetInstance() is lc.chief and _LogChief._GetInstance(None, None) is lc.chief
    assert lc.chief.ToString() == "_LogChief(framework log level: Trace, user log level: Trace)"
    second = _LogChief(lc.proxy, helpers.startup_config())
    assert not second.isValid and _AbsLogChief.GetInstance() is lc.chief and lc.chief.isValid
    assert reports.codes() == [helpers.code("VFE_00437")]


@pytest.mark.parametrize("case", ["not a proxy", "failed proxy", "not a config", "cleaned config"])
def test_refused_construction(reports, case):
    proxy, cfg = Proxy(), helpers.startup_config()
    if case == "not a proxy":
        proxy = object()
    elif case == "failed proxy":
        proxy.failure = True
    elif case == "not a config":
        cfg = object()
    else:
        cfg.CleanUpByOwnerRequest(helpers.STARTUP_PASS)
    assert _LogChief._GetInstance(proxy, cfg) is None and _AbsLogChief.GetInstance() is None
    assert reports.codes() == [helpers.code("VFE_00438")]


def test_refused_data_and_debug_entry_filtered(reports):
    cfg = helpers.startup_config(fw=L.eTrace if _LogConfig().logLevel != L.eTrace else L.eFatal)
    assert _LogChief._GetInstance(Proxy(), cfg) is None
    assert reports.codes() == [helpers.code("VFE_00462")]
    chief = _LogChief._GetInstance(Proxy(), helpers.startup_config())  # default level: no debug entry
    try:
        assert chief.isValid and chief._LogChief__d.counter[20] == 0
    finally:
        chief.CleanUp()
    assert not chief.isValid and chief.ToString() == "" and not chief._isReleaseModeEnabled
    assert chief._LogChief__logLevel is None and _AbsLogChief.GetInstance() is None


def test_concurrent_get_instance_creates_one_manager(reports):
    n, results = 6, []
    start = threading.Barrier(n)
    proxy, cfg = Proxy(), helpers.startup_config()

    def get():
        start.wait(10)
        results.append(_LogChief._GetInstance(proxy, cfg))

    threads = [threading.Thread(target=get) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    try:
        assert len(results) == n and results[0] is not None and all(r is results[0] for r in results)
        assert reports.codes() == []
    finally:
        _LogChief._ClsDepInjection(0)


def test_creation_entry_is_logged_through_the_manager(lc):
    # The creation entry (debug) went through step B of the manager being built.
    assert lc.data.counter[20] == 1


# ---------------------------------------------------------------------------------------
# Request flow.

def test_rejected_and_filtered_requests(lc, reports):
    assert lc.chief._AddLog(T.ERR, "m", unhQvxBaseXcp_=ValueError()) is None
    assert lc.chief._AddLog(60, "m") is None
    assert reports.codes() == [helpers.code("VFE_00442"), helpers.code("VFE_00443")]
    _LogConfig()._RestoreDefault()
    chief2 = lc.chief  # levels are the manager's: a change of the shared configuration does not filter here
    chief2._AddLog(T.XTRC, "kept")
    assert lc.data.counter[10] == 1


def test_print_exception_only(lc):
    F._PrintException(ValueError("boom"))
    [(line, color)] = lc.agent.lines
    assert color is C.RED and line.endswith("][MainThread] boom") and lc.data.counter[70] == 0


def test_compact_output_counts_and_prints(lc):
    lc.chief._AddLog(T.XINF, "hello")
    F._LogWarning("w")
    assert lc.data.counter[30] == 1 and lc.data.counter[50] == 1
    assert [line._recItem.shortMessage for line, _ in lc.agent.lines] == ["hello", "w"]
    assert lc.proxy.infos == []


@pytest.mark.parametrize("board, name", [(None, "MainThread"), (("tk", True), "tk")])
def test_compact_entry_named_by_the_task_manager(lc, board, name):
    class Board:
        def _GetProxyInfoReplacementData(self):
            return board

    lc.proxy.board = Board() if board else None
    lc.chief._AddLog(T.XINF, "hello")
    [(line, _)] = lc.agent.lines
    assert line._recItem.dtaskName == name


def test_without_proxy_info_the_vanilla_logging_prints(lc, reports):
    lc.proxy.view = False
    lc.data.SetPendingTaskID(5)
    F._LogErrorEC(-10001, "plain")
    assert lc.data.pendingTaskID is None and lc.made == [] and lc.agent.lines == []
    created = F._CreateLogFatalEC(True, -10001, "fatal")
    assert created is lc.made[0] and created.impact is I.eByFatalError and lc.data.firstFatalLog is not None
    assert lc.level() == 0 and reports.codes() == [-10001, -10001]  # the two requests, no internal error


def test_error_entry_handed_back_and_processed(lc):
    lc.chief._AddLog(T.ERR, "e", errCode_=-10001)
    [entry] = lc.made
    assert entry.inst is lc.proxy.view._taskInst and lc.data.counter[60] == 1
    assert lc.agent.lines == [(entry._logLine, C.NONE)]  # the processing printed the user error
    assert lc.level() == 0 and lc.data.pendingTaskID is None and lc.proxy.infos[0].cleanups == 1


@pytest.mark.parametrize("lt", [T.ERR, T.FTL])
def test_request_whose_data_is_released_while_its_entry_is_made(lc, monkeypatch, lt):
    """A shutdown on another thread releases the manager's data while a request makes its entry
    (the factory runs Python): the request books nothing and returns."""
    def create(taskName_, taskID_, grp, lt, shortMsg_=None, **kw):
        lc.data._CleanUp()
        return Entry(lt, taskName_=taskName_, taskID_=taskID_, shortMsg_=shortMsg_)

    monkeypatch.setattr(_CoreErrhRP, "_CreateErrJournal", staticmethod(create))
    assert lc.chief._AddLog(lt, "late", errCode_=-10001) is None
    assert lc.data.counter is None


def test_fatal_entry_without_its_log_exception_raises_nothing(lc, reports):
    F._LogFatalEC(-10001, "f")  # nothing to wrap into a die exception
    assert helpers.code("VFE_00459") in reports.codes()
    [entry] = lc.made
    assert lc.data.firstFatalLog.shortMessage == entry.shortMessage and lc.data.firstFatalLog is not entry
    assert lc.level() == 0


@pytest.mark.parametrize("code, option, warning", [
    (-10001, None, None),
    (0, None, "Invalid error code 0"),
    ("x", None, "Invalid error code x"),
    (5, None, "no valid framework error code"),
    (-(2 ** 63), None, None),
])
def test_error_code_warnings(lc, code, option, warning):
    lc.chief._AddLog(T.ERR, "e", errCode_=code, logfrontOpOption_=option)
    warnings = [line._recItem.shortMessage for line, _ in lc.agent.lines if line._recItem.logType == T.WNG]
    assert len(warnings) == (warning is not None) and (warning is None or warning in warnings[0])
    assert lc.made[0].code == (None if code == -(2 ** 63) else code)


def test_task_api_code_warning_only_when_strict(lc):
    lc.chief._AddLog(T.XERR, "e", errCode_=-10001)
    lc.chief._AddLog(T.XERR, "e", errCode_=-10001, logfrontOpOption_=O.eStrictEcMatch)
    assert lc.data.counter[50] == 1


@pytest.mark.parametrize("current, new, auto, expect", [
    ("fatal", T.FTL, False, ("red", I.eNIByExistingFatalError)),
    ("fatal", T.ERR, False, ("red", None)),
    ("user", T.FTL, False, ("handed back", None)),
    ("user", T.ERR, True, ("handed back", None)),
    ("user", T.ERR, False, ("red", I.eNIByExistingUserError)),
])
def test_precedence_against_the_current_error(lc, monkeypatch, current, new, auto, expect):
    cur = Entry(T.FTL if current == "fatal" else T.ERR, shortMsg_="current")
    lc.proxy.view = View(current=cur, auto=auto)
    handed = []
    monkeypatch.setattr(_CoreErrhRP, "_RPProcessErrJournal",
                        lambda self, e, p, x, **kw: handed.append(e) or p.CleanUp())
    if auto and new.isFatal:
        pytest.skip("fatal entries of auto-enclosed threads skip the processing")
    lc.chief._AddLog(new, "new")
    [entry] = lc.made
    road, impact = expect
    if road == "red":
        assert handed == [] and lc.agent.lines == [(entry._logLine, C.RED)] and entry.impact is impact
        if impact is not None:
            kind = "fatal" if current == "fatal" else "user"
            assert entry.shortMessage.startswith("Suppressed %s error" % ("fatal" if new.isFatal else "user"))
            assert ("current %s error" % kind) in entry.shortMessage and entry.shortMessage.endswith("new")
    else:
        assert handed == [entry]
        if new.isFatal:
            assert cur.impact is I.eNIByLogTypePrecedence
        if auto:
            assert lc.proxy.view.taskError.cleared == 1
    assert lc.level() == 0 and lc.proxy.infos[0].cleanups == 1


def test_requests_while_an_error_report_is_processed(lc, reports):
    d = lc.data
    d.SetPendingTaskID(5)
    lc.chief._AddLog(T.ERR, "e", logfrontOpOption_=O.eSetErrorOnly)
    lc.proxy.view = View(uid=6)
    lc.chief._AddLog(T.ERR, "e")
    assert reports.codes() == [helpers.code("VFE_00449"), helpers.code("VFE_00450")]
    lc.proxy.view = View(uid=5)
    d.subSeqXcp = Fault("pending")
    lc.chief._AddLog(T.ERR, "e")
    assert lc.agent.lines == [(lc.made[-1]._logLine, C.NONE)]
    d.SetPendingTaskID(None)
    lc.chief._AddLog(T.ERR, "e")
    assert reports.codes() == [helpers.code("VFE_00451")]
    assert lc.data.counter[60] == 4 and lc.level() == 0 and all(p.cleanups == 1 for p in lc.proxy.infos)


def test_fatal_entry_during_processing_becomes_the_subsequent_exception(lc, monkeypatch):
    lc.data.SetPendingTaskID(5)
    monkeypatch.setattr(_CoreErrhRP, "_RPProcessErrJournal", lambda *a, **kw: pytest.fail("not processed"))
    # step C hands it back (no current error), the flow finds the pending id
    assert lc.chief._AddLog(T.FTL, "f") is None
    assert lc.data.subSeqXcp is lc.made[0].fault and lc.agent.lines == [] and lc.level() == 0


@pytest.mark.parametrize("auto, cease, fatal, notified, printed", [
    (False, True, True, True, False),
    (False, True, False, False, True),
    (True, False, True, True, False),
])
def test_processing_skipped_for_ceasing_and_auto_enclosed_tasks(lc, monkeypatch, auto, cease, fatal, notified,
                                                                printed):
    lc.proxy.view = View(auto=auto, cease=cease)
    monkeypatch.setattr(_CoreErrhRP, "_RPProcessErrJournal", lambda *a, **kw: pytest.fail("not processed"))
    assert lc.chief._AddLog(T.FTL if fatal else T.ERR, "x") is None
    [entry] = lc.made
    assert bool(lc.proxy.notified) == notified and (lc.agent.lines != []) == printed
    if notified:
        assert lc.proxy.notified == [("comp", entry, lc.proxy.view._taskInst)] and entry.impact is I.eByFatalError
    assert lc.level() == 0 and lc.proxy.infos[0].cleanups == 1


def test_carried_entry_without_task_view_is_printed(lc, monkeypatch):
    lc.proxy.view = None
    monkeypatch.setattr(_CoreErrhRP, "_RPProcessErrJournal", lambda *a, **kw: pytest.fail("not processed"))
    assert lc.chief._AddLog(T.ERR, "x") is None
    assert lc.agent.lines == [(lc.made[0]._logLine, C.NONE)] and lc.level() == 0


class OwnTask:
    """A framework task as an own-reports scope names it."""

    def __init__(self, badge=True, uid=7):
        self.taskEmblem = NS(dtaskUID=uid, dtaskName="FwTask_%d" % uid) if badge else None
        self.taskError, self.xrNumber, self.taskXPhase = None, None, "phase"


def test_own_task_reports_without_task_info_are_the_tasks_entries(lc, monkeypatch, reports):
    from rvtest import logging_probe as P

    monkeypatch.setattr(_CoreErrhRP, "_RPProcessErrJournal", lambda *a, **kw: pytest.fail("not processed"))
    lc.proxy.view = False
    lc.data.SetPendingTaskID(5)
    task = OwnTask()
    P.reporting_as(task, lambda: F._LogErrorEC(-10001, "lost"))
    [entry] = lc.made
    assert (entry.dtaskName, entry.dtaskUID, entry.shortMessage, entry.inst) == ("FwTask_7", 7, "lost", task)
    assert lc.agent.lines == [(entry._logLine, C.NONE)] and lc.data.counter[60] == 1
    assert lc.level() == 0 and lc.data.pendingTaskID is None and reports.codes() == [-10001]
    # The innermost scope names the task; each scope ends with its call.
    P.reporting_as(task, lambda: (P.reporting_as(OwnTask(uid=8), lambda: F._LogErrorEC(-10001, "inner")),
                                  F._LogErrorEC(-10001, "outer")))
    F._LogErrorEC(-10001, "after")
    assert [e.dtaskName for e in lc.made] == ["FwTask_7", "FwTask_8", "FwTask_7"] and len(lc.agent.lines) == 3


def test_own_task_reports_with_task_info_are_printed_without_error_processing(lc, monkeypatch):
    # The proxy still answers for the task, whose error report processing would drop the entry
    # (as it does for a task being ended): the scope's entry is printed all the same.
    from rvtest import logging_probe as P

    monkeypatch.setattr(_CoreErrhRP, "_RPProcessErrJournal", lambda *a, **kw: pytest.fail("not processed"))
    lc.proxy.view = View()
    P.reporting_as(OwnTask(), lambda: F._LogErrorEC(-10001, "lost"))
    [entry] = lc.made
    assert (entry.dtaskName, entry.shortMessage) == ("FwTask_7", "lost")
    assert lc.agent.lines == [(entry._logLine, C.NONE)] and lc.level() == 0 and lc.proxy.infos[0].cleanups == 1


@pytest.mark.parametrize("case", ["fatal", "task API", "no badge", "no own task", "with task info"])
def test_own_task_reports_route_other_requests_as_before(lc, monkeypatch, case):
    from rvtest import logging_probe as P

    processed = []
    monkeypatch.setattr(_CoreErrhRP, "_RPProcessErrJournal", lambda self, e, *a, **kw: processed.append(e))
    lc.proxy.view = View() if case == "with task info" else False
    request = {"fatal": lambda: lc.chief._AddLog(T.FTL, "f"), "task API": lambda: lc.chief._AddLog(T.XERR, "x")}
    task = {"no badge": OwnTask(badge=False), "no own task": None, "with task info": None}.get(case, OwnTask())
    P.reporting_as(task, request.get(case, lambda: F._LogErrorEC(-10001, "e")))
    if case == "with task info":  # outside a scope: the calling task's entry, handed to the error report processing
        assert [e.dtaskName for e in processed] == ["task5"] and lc.agent.lines == []
    else:  # the vanilla line (dropped in release mode), no entry
        assert lc.made == [] and lc.agent.lines == [] and lc.data.counter[60] == lc.data.counter[70] == 0


def vsystem_exit(msg):
    return _VSystemExit(uniqueID_=1, xcpMsg_=msg)


@pytest.mark.parametrize("held", [False, True], ids=["free", "held"])
@pytest.mark.parametrize("where", ["processing", "factory", "warning"])
@pytest.mark.parametrize("xcp", [RuntimeError, vsystem_exit, KeyboardInterrupt], ids=["error", "vsysexit", "kbint"])
def test_a_raise_inside_an_error_request_leaves_the_lock_free(lc, monkeypatch, where, xcp, held):
    def boom(*a, **kw):
        raise xcp("inside")

    if where == "processing":
        monkeypatch.setattr(_CoreErrhRP, "_RPProcessErrJournal", boom)
    elif where == "factory":
        monkeypatch.setattr(_CoreErrhRP, "_CreateErrJournal", staticmethod(boom))
    else:
        def put(lrec_, color_=None, logType_=None):
            raise xcp("sink")
        lc.agent._PutLR = put
    # A level the caller held before the request stays. The test holds it from Python, where the
    # engine's own paths never run code: the lock order's check is suspended meanwhile.
    with sync_probe.lock_order_unchecked() if held else contextlib.nullcontext():
        if held:
            lc.data.LockApi()
        with pytest.raises((RuntimeError, _VSystemExit, KeyboardInterrupt)):
            lc.chief._AddLog(T.ERR, "e", errCode_=5 if where == "warning" else -10001)
        assert lc.level() == int(held) and lc.proxy.infos[0].cleanups >= 1
        if held:
            lc.data.UnlockApi()
    taken = threading.Event()

    def other():
        lc.data.LockApi()
        taken.set()
        lc.data.UnlockApi()

    t = threading.Thread(target=other)
    t.start()
    assert taken.wait(10)
    t.join(10)


def test_real_error_and_fatal_entries(lc, monkeypatch):
    monkeypatch.undo()  # the error report processing's own factory
    lc.chief._AddLog(T.XERR, "e", errCode_=5)
    [(line, _)] = lc.agent.lines
    assert type(line._recItem) is _ErrJournal and line._recItem.dtaskUID == 5
    with pytest.raises(_DieException) as caught:
        F._LogFatalEC(-10001, "f")
    entry = caught.value._enclosedFatalEntry
    assert type(entry) is _FatalLog and entry._logFaultEnclosedBy is caught.value._enclosedLogXcp
    assert type(caught.value._enclosedLogXcp) is _LogFaultFatal and caught.value.uniqueID == entry.uniqueID
    assert lc.data.firstFatalLog.isClone and lc.data.counter[70] == 1 and lc.level() == 0
    lc.proxy.view = False
    created = F._CreateLogFatalEC(False, 5, "x")
    assert type(created) is _FatalLog and created.errorImpact is I.eByFatalError and created.logType is T.XFTL
    assert lc.chief._AddLog(T.FTL, "f", unhQvxBaseXcp_=_QvxBaseException(ValueError("v"), tb_="tb")) is None


def test_error_entry_shared_with_the_main_task_at_runtime(lc, monkeypatch):
    """A real error entry of a task, with the framework main task told as well: the entry takes
    the main task's impact mutex with its first impact, and readers of its impact wait for a
    holder of that mutex; the pending query answers meanwhile (its askers hold a runnable's
    data mutex, which the holder may be waiting for)."""
    monkeypatch.undo()  # the error report processing's own factory
    main = View(uid=1)
    main._errorImpactSyncMutex = mtx = _Mutex()
    lc.proxy.main = main
    lc.chief._AddLog(T.XERR, "e", errCode_=5)
    [(line, _)] = lc.agent.lines
    entry = line._recItem
    assert entry._isShared and entry.errorImpact is I.eByUserError and entry._LockInstance() is mtx
    seen = []
    t = threading.Thread(target=lambda: seen.append(entry.errorImpact))
    t.start()
    while mtx._resLock._waiters < 1 and t.is_alive():
        pass
    assert seen == []
    pending = []
    asker = threading.Thread(target=lambda: pending.append(entry.isPendingResolution))
    asker.start()
    asker.join(10)
    assert pending == [True]
    mtx.Give()
    t.join(10)
    assert seen == [I.eByUserError] and lc.level() == 0


def test_concurrent_logging_counts_exactly(lc):
    n, per = 8, 300
    start = threading.Barrier(n)

    def run(i):
        start.wait(10)
        for _ in range(per):
            F._LogWarning("w")
            lc.chief._AddLog(T.ERR, "e")

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert lc.data.counter[50] == n * per and lc.data.counter[60] == n * per
    assert len(lc.data._LogChiefData__al) == n * per and lc.level() == 0


@pytest.mark.parametrize("road", ["precedence", "pending", "processing"])
def test_code_where_an_error_request_ends_may_wait_for_another_threads_request(lc, monkeypatch, road):
    """An error request that ends gives its API level back before it prints the entry (the agent)
    and cleans up the proxy info (the record): code there may wait for an error request of another
    thread, which needs that lock."""
    ended, threads = [], []

    def elsewhere():
        if threads:
            return
        done = threading.Event()
        threads.append(threading.Thread(target=lambda: lc.chief._AddLog(T.ERR, "other") or done.set()))
        threads[0].start()
        ended.append(done.wait(10.0))

    if road == "precedence":  # suppressed by the task's current error, printed red
        lc.proxy.view = View(current=Entry(T.ERR, shortMsg_="current"))
    elif road == "pending":  # printed while the task's fatal error is pending
        lc.data.SetPendingTaskID(5)
    if road == "processing":  # told to the task, its proxy info cleaned up at the hand-back
        own = ProxyInfo.CleanUp
        monkeypatch.setattr(ProxyInfo, "CleanUp", lambda self: own(self) or elsewhere())
    else:
        put = lc.agent._PutLR
        lc.agent._PutLR = lambda *a, **kw: put(*a, **kw) or elsewhere()
    lc.chief._AddLog(T.ERR, "e")
    threads[0].join(10.0)
    assert ended == [True] and not threads[0].is_alive() and lc.level() == 0
    if road == "pending":
        lc.data.SetPendingTaskID(None)


@pytest.mark.parametrize("road", ["precedence", "pending"])
def test_a_print_that_raises_after_the_lock_is_given_back_still_cleans_up(lc, road):
    if road == "precedence":
        lc.proxy.view = View(current=Entry(T.ERR, shortMsg_="current"))
    else:
        lc.data.SetPendingTaskID(5)

    def put(lrec_, color_=None, logType_=None):
        raise RuntimeError("sink")

    lc.agent._PutLR = put
    try:
        with pytest.raises(RuntimeError):
            lc.chief._AddLog(T.ERR, "e")
    finally:
        lc.data.SetPendingTaskID(None)
    assert lc.level() == 0 and lc.proxy.infos[0].cleanups >= 1


# ---------------------------------------------------------------------------------------
# Task error queries.

class Conn:
    def __init__(self):
        self._currentError = "current"

    def _ClearCurrentError(self):
        return True


@pytest.mark.parametrize("view, err, clear", [
    (View(conn=Conn()), "current", True),
    (View(conn=None), None, False),
    (View(conn=Conn(), xtask=False), None, False),
    (View(conn=Conn(), cease=True), None, False),
    (False, None, False),
])
def test_current_task_error_queries(lc, view, err, clear):
    lc.proxy.view = view
    assert lc.chief._GetCurrentXTaskError() == err and lc.chief._ClearCurrentXTaskError() is clear
    assert all(p.cleanups == 1 for p in lc.proxy.infos)


def test_current_task_error_entry(lc, reports):
    entry = Entry(T.ERR, shortMsg_="cur")
    entry._Adapt(uniqueID_=7)
    lc.proxy.view = View(current=entry, xtask=False)
    assert lc.chief._GetCurrentXTaskErrorEntry(7) is entry
    assert lc.chief._GetCurrentXTaskErrorEntry(8) is None
    assert lc.chief._GetCurrentXTaskErrorEntry("7") is None
    lc.proxy.view = View()
    assert lc.chief._GetCurrentXTaskErrorEntry(True) is None
    assert reports.codes() == [helpers.code("VFE_00446"), helpers.code("VFE_00445")]
    assert len(lc.proxy.infos) == 3 and all(p.cleanups == 1 for p in lc.proxy.infos)


# ---------------------------------------------------------------------------------------
# Summary, history, release.

def test_summary_without_fatal_error(lc):
    F._LogWarning("w")
    F._PrintSummary()
    text, color = lc.agent.lines[-1]
    assert text == "Log summary (fatal errors: 0, errors: 0, warnings: 1, infos: 0)\n" and color is C.NONE


@pytest.mark.parametrize("lc", [True, False], indirect=True, ids=["release", "debug"])
def test_summary_layouts(lc):
    class First:
        isValid = True

        def CleanUp(self):
            pass

        def __str__(self):
            return "line1\nline2"

    lc.data.firstFatalLog = First()
    rel = lc.chief._isReleaseModeEnabled
    lc.chief._PrintSummary(bLcCall_=True)
    text, color = lc.agent.lines[-1]
    stat = "Log summary (fatal errors: 0, errors: 0, warnings: 0, infos: 0)\n"
    assert color is C.RED
    if rel:
        assert text == "\n" + "-" * 80 + "\n" + stat + "-" * 80 + "\n"
    else:
        assert text == (stat + "\n>>>\n>>> First fatal error:\n>>> line1\n>>> line2\n"
                        ">>> (see the log output above for its details)\n>>>\n" + stat)
    First.isValid = False
    lc.chief._PrintSummary()
    assert lc.agent.lines[-1] == (stat, C.NONE) and lc.data.firstFatalLog is None


def test_clear_history_and_release(lc):
    lc.chief._AddLog(T.ERR, "e")
    lc.chief._ClearLogHistory()
    assert lc.data.counter[60] == 0 and lc.data._LogChiefData__al == [] and lc.chief.isValid
    _LogChief._ClsDepInjection(0)
    assert _AbsLogChief.GetInstance() is None and not lc.chief.isValid and lc.data.counter is None
    assert lc.chief._AddLog(T.ERR, "e") is None and lc.chief._GetCurrentXTaskError() is None
    assert lc.chief._ClearCurrentXTaskError() is False and lc.chief._GetCurrentXTaskErrorEntry(1) is None
    _LogChief._ClsDepInjection(0)  # no manager: nothing happens


def test_release_with_kpi_book_prints_kpi_line_and_summary():
    out = helpers.run_snippet("""
from redovurava._qrte._duv.fwssys.fwcore.base.timekit import _KpiLogBook
from redovurava._qrte._duv.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig
from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from redovurava._qrte._duv.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ILcDelegate
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _ELcKpiID as K
from redovurava._qrte._duv.fwssys.fwcore.logging.logchief import _LogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogLevel as L, _LogConfig
_LogConfig(eLogLevel_=L.eInfo)
book = _KpiLogBook._CreateStartupKPI(K.eFwStartRequest)
policy = _CoreStartupPolicy(1)
chief = _LogChief._GetInstance(_ILcDelegate(1), _CoreStartupConfig(1, policy, _SvcOptionsImpl(1, policy, ["--fw_log_level", "info"])))
assert book.IsAddedKPI(K.eLogfrontCreate)
_LogChief._ClsDepInjection(0)
assert book.IsAddedKPI(K.eLogfrontDestroy) and _AbsLogChief.GetInstance() is None
print("released")
""")
    assert re.search(r"Logging shut down after \d[\d:.]*\.", out), out  # the lifetime, filled in
    assert "Log summary (fatal errors: 0" in out and "released" in out
    assert "error code" not in out  # the summary's span needs the first text fetch: no report without it


def test_code_a_request_runs_makes_public_calls_and_waits_for_another_threads_request(lc, monkeypatch, capfd):
    """The application's code that an error request runs (the exception's text, the task's
    notification) runs with no log manager lock held: its public calls do not refuse, and it may
    wait for an error request of another thread, whose own precedence is decided as ever."""
    import quarvex

    views = {threading.get_ident(): View(uid=5)}
    monkeypatch.setattr(Proxy, "view", property(lambda self: views[threading.get_ident()]), raising=False)
    other = {}

    def request_elsewhere():
        # The other thread's task holds a user error: its new error is suppressed by it.
        def run():
            views[threading.get_ident()] = other["view"] = View(uid=6, current=Entry(T.ERR, shortMsg_="current"))
            lc.chief._AddLog(T.ERR, "second")
            other["done"].set()

        other["done"] = threading.Event()
        t = threading.Thread(target=run)
        t.start()
        other["ended"] = other["done"].wait(10.0)
        t.join(10.0)

    class Text(Exception):
        def __str__(self):
            quarvex.IsTaskRunning(1)
            return "first"

    told = []

    def notified(errLog_):
        told.append(errLog_)
        quarvex.IsTaskRunning(1)
        request_elsewhere()
        return True

    views[threading.get_ident()].taskError._OnErrorNotification = notified
    lc.chief._AddLog(T.ERR, "e", errCode_=-10001, sysOpXcp_=Text())
    assert other["ended"] is True and lc.level() == 0
    first, second = (e for e in lc.made)
    assert told == [first] and first.impact is I.eByUserError  # processed: told and printed
    assert second.impact is I.eNIByExistingUserError and "current user error" in second.shortMessage
    assert (second._logLine, C.RED) in lc.agent.lines and (first._logLine, C.NONE) in lc.agent.lines
    assert lc.data.pendingTaskID is None and "refused" not in capfd.readouterr().err
