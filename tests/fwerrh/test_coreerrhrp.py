"""Error report processing: entry creation, the die exception, and the processing of a new
entry (impact, telling the tasks, hand-back of the log manager's pending state, the answer)."""
import threading
from types import SimpleNamespace as NS

import pytest

import helpers
import quarvex
from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.logging.logchiefdata import _LogChiefData
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import (_EErrorImpact as I, _ELogFrontOperationOption as O,
                                                                  _ELogType as T)
from redovurava._qrte._duv.fwssys.fwerrh.coreerrhrp import _CoreErrhRP, _DieException
from redovurava._qrte._duv.fwssys.fwerrh.logs import logfault as L
from redovurava._qrte._duv.fwssys.fwerrh.logs import qvxexception as qx
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _ErrJournal, _FatalLog
from redovurava._qrte._rfwg import gwimpl
from redovurava._qrte._rfwg.gwimplac import _XTskXcp

TARGET = "_CoreErrhRP__dieXcpTgt"


@pytest.mark.parametrize("lt, grp, kind, api", [
    (T.ERR_NSY, T.FTL, _ErrJournal, False),
    (T.XERR, T.ERR, _ErrJournal, True),
    (T.FTL, T.FTL, L._LogFaultFatal, False),
    (T.XFTL, T.FTL, L._LogFaultFatal, True),
    (T.FTL_SOE, T.FTL, L._LogFaultSystemOpERR, False),
    (T.XFTL_SOX, T.FTL, L._LogFaultSystemOpXCP, True),
])
def test_create_err_journal(lt, grp, kind, api):
    x = ValueError("v")
    e = _CoreErrhRP._CreateErrJournal("t", 5, grp, lt, shortMsg_="m", errCode_=-10420, sysOpXcp_=x, xcpTraceback_="tb")
    assert e.logType is lt and (e.dtaskName, e.dtaskUID, e.shortMessage, e.errorCode) == ("t", 5, "m", -10420)
    if kind is _ErrJournal:
        assert type(e) is _ErrJournal
        return
    assert type(e) is _FatalLog and type(e._logFaultEnclosedBy) is kind
    sox = e._causedBySystemException
    assert (sox is not None and sox._enclosedXcp is x) if lt is T.XFTL_SOX else sox is None


def test_create_refusals(reports):
    assert _CoreErrhRP._CreateErrJournal("t", 5, T.WNG, T.WNG_URGENT) is None and reports.codes() == []
    assert _CoreErrhRP._CreateErrJournal("t", 5, T.ERR, T.FTL) is None and reports.codes() == [code("VFE_00453")]
    assert _CoreErrhRP._CreateErrJournal("t", 5, T.FTL, T.FTL_NERR) is None


def log_fault(**kw):
    return L._LogFaultFatal(taskID_=5, shortMsg_="boom", errCode_=-10420, **kw)


def test_die_exception():
    lx = log_fault()
    d = _DieException(lx)
    assert d._isDieXcp and not d._isLogXcp and d._enclosedLogXcp is lx
    assert (d.uniqueID, d.dtaskUID, d.shortMessage, d.errorCode) == (lx.uniqueID, 5, "boom", -10420)
    assert d.ToString() == "_DieException[{}]\n\n{}".format(lx.uniqueID, lx.ToString()) == str(d)
    d.CleanUp()
    assert (d.shortMessage, d.uniqueID, d.dtaskUID, d.ToString()) == (None,) * 4
    assert lx._enclosedFatalEntry is None
    d.CleanUp()


@pytest.mark.parametrize("arg", [None, qx._QvxBaseException(ValueError("v")), 3])
def test_bad_die_exception(arg):
    qx._QvxException._DepInjection(None, False)
    try:
        with pytest.raises(SystemExit, match="Bad enclosed exception objetc {}.".format(type(arg).__name__)):
            _DieException(arg)
    finally:
        qx._QvxException._DepInjection(None, True)
    d = _DieException(arg)  # release mode: invalid
    assert d._DieException__isInvalid and (d.uniqueID, d.ToString(), d.errorCode) == (None, None, None)


def test_set_up_and_target():
    rp = _CoreErrhRP()
    a, b = _LogChiefData(startupCfg_=helpers.startup_config()), _LogChiefData(startupCfg_=helpers.startup_config())
    assert rp._RPSetUp(a) is True and rp._RPSetUp(b) is True
    assert getattr(_CoreErrhRP, TARGET) is _CoreErrhRP._EDieExceptionTarget.eCoreMain
    rp.CleanUp()
    assert getattr(_CoreErrhRP, TARGET) is _CoreErrhRP._EDieExceptionTarget.eCoreMain
    assert [(m.name, int(m)) for m in _CoreErrhRP._EDieExceptionTarget] == [("eCoreMain", 0), ("eRESERVED", 1)]
    for d in (a, b):
        d.CleanUp()


class Agent:
    def __init__(self):
        self.lines = []

    def _PutLR(self, lrec_, color_=None, logType_=None):
        self.lines.append(lrec_)


class Record:
    """A task's error record: tells in which order it was told and answers as asked."""

    def __init__(self, told, name, answer=True):
        self.told, self.name, self.answer = told, name, answer

    def _OnErrorNotification(self, errLog_):
        self.told.append((self.name, errLog_.errorImpact, errLog_._isShared))
        a = self.answer
        return a(errLog_) if callable(a) else a


def info(told, name, uid, answer=True, auto=False, rights=True, mtx=None):
    emblem = NS(isAutoEnclosed=auto, hasDieXcpTargetTaskRight=rights, hasDieExceptionDelegateTargetTaskRight=rights,
                hasErrorObserverTaskRight=rights)
    return NS(taskEmblem=emblem, taskError=Record(told, name, answer), dtaskUID=uid, _errorImpactSyncMutex=mtx)


class ProxyInfo:
    def __init__(self, cur, main):
        self.curTaskInfo, self.coreMainInfo, self.cleanups = cur, main, 0

    def CleanUp(self):
        self.cleanups += 1


@pytest.fixture
def world():
    rp, d, agent = _CoreErrhRP(), _LogChiefData(startupCfg_=helpers.startup_config()), Agent()
    d._LogChiefData__rda = agent
    rp._RPSetUp(d)
    w = NS(rp=rp, data=d, agent=agent, told=[], mtx=_Mutex())

    def process(entry, cur=None, main=None, xt=False, **kw):
        w.pinfo = ProxyInfo(cur or info(w.told, "cur", 5), main)
        d.SetPendingTaskID(5)  # as the log manager hands an entry over: its API lock given back
        return rp._RPProcessErrJournal(entry, w.pinfo, xt, **kw)

    def main(answer=True, rights=True):
        return info(w.told, "main", 1, answer=answer, rights=rights, mtx=w.mtx)

    w.process, w.main = process, main
    yield w
    assert d._LogChiefData__nl == 0 and d.pendingTaskID is None and d.subSeqXcp is None and w.pinfo.cleanups == 1
    d.CleanUp()
    rp.CleanUp()


def error_entry():
    return _CoreErrhRP._CreateErrJournal("t", 5, T.ERR, T.ERR, shortMsg_="oops", errCode_=-10421)


def fatal_entry(lt=T.FTL):
    return _CoreErrhRP._CreateErrJournal("t", 5, T.FTL, lt, shortMsg_="boom", errCode_=-10420)


def test_error_entry_told_to_both_and_printed(world, reports):
    e = error_entry()
    assert world.process(e, main=world.main()) is None
    assert world.told == [("main", I.eByUserError, True), ("cur", I.eByUserError, True)]
    assert e._LockInstance() is world.mtx  # shared with the framework main task's mutex
    world.mtx.Give()
    assert world.agent.lines == [e._logLine] and reports.codes() == []


def test_main_task_refuses(world):
    e = error_entry()
    assert world.process(e, main=world.main(answer=False)) is None
    assert world.told == [("main", I.eByUserError, True)] and world.agent.lines == []
    assert e.errorImpact is I.eNIByProcessingFailure


def test_error_of_the_main_task_itself(world):
    e = error_entry()
    assert world.process(e) is None
    assert world.told == [("cur", I.eByUserError, False)] and not e._isShared and world.agent.lines == [e._logLine]


def test_fatal_entry_of_a_framework_task(world):
    e = fatal_entry()
    x = world.process(e, main=world.main())
    assert type(x) is _DieException and x._enclosedLogXcp is e._logFaultEnclosedBy and x.uniqueID == e.uniqueID
    assert world.told == [("main", I.eByFatalError, True), ("cur", I.eByFatalError, True)]
    assert world.agent.lines == []


def test_fatal_entry_through_the_task_api(world):
    e = fatal_entry(T.XFTL)
    x = world.process(e, main=world.main(), xt=True)
    lx = e._logFaultEnclosedBy
    assert isinstance(x, quarvex.ITaskException) and type(x) is _XTskXcp and x.isDieException() and qx._IsXTXcp(x)
    assert (x.uniqueID, x.message, x.errorCode, x.callstack) == (lx.uniqueID, lx.message, lx.errorCode, lx.callstack)
    assert type(gwimpl._HMCTX(qx._XTaskXcpImpl(uid_=1))) is _XTskXcp


def test_fatal_entry_with_a_subsequent_log_exception(world):
    prev = L._LogFaultBadUse(shortMsg_="prev")
    world.data.subSeqXcp = prev
    e = fatal_entry()
    x = world.process(e, main=world.main())
    assert type(x) is _DieException and type(x._enclosedLogXcp) is L._LogFaultNestedError
    assert x._enclosedLogXcp._nestedLogXcp is prev


@pytest.mark.parametrize("kw", [{"logfrontOpOption_": O.eSetErrorOnly}, {"bUnhandledQvxBaseXcp_": True}])
def test_booked_only(world, kw):
    prev = L._LogFaultBadUse(shortMsg_="prev")
    world.data.subSeqXcp = prev
    e = fatal_entry()
    assert world.process(e, main=world.main(), **kw) is None
    assert len(world.told) == 2 and world.agent.lines == [] and prev._enclosedFatalEntry is None  # cleaned up


def test_fatal_entry_of_an_auto_enclosed_thread(world, reports):
    prev = L._LogFaultBadUse(shortMsg_="prev")
    world.data.subSeqXcp = prev
    e = fatal_entry()
    assert world.process(e, cur=info(world.told, "cur", 5, auto=True), main=world.main()) is None
    assert reports.codes() == [code("VFE_00979")] and world.told == [] and e.errorImpact is None
    # the refusal released what the log manager holds for the request (checked by the fixture)


@pytest.mark.parametrize("main, reported", [(False, ["VFE_00455", "VFE_00457"]), (True, ["VFE_00456", "VFE_00458"])])
def test_fatal_entry_without_the_rights(world, reports, main, reported):
    e = fatal_entry()
    cur = info(world.told, "cur", 5, rights=False)
    assert world.process(e, cur=cur, main=world.main(rights=False) if main else None) is None
    assert reports.codes() == [code(c) for c in reported] and world.told == [] and e.errorImpact is None


def test_error_entry_without_the_observer_right(world, reports):
    assert world.process(error_entry(), main=world.main(rights=False)) is None
    assert reports.codes() == [code("VFE_00458")] and world.told == []


def test_target_other_than_the_main_task(world, reports):
    setattr(_CoreErrhRP, TARGET, _CoreErrhRP._EDieExceptionTarget.eRESERVED)
    try:
        assert world.process(error_entry(), main=world.main()) is None
    finally:
        setattr(_CoreErrhRP, TARGET, _CoreErrhRP._EDieExceptionTarget.eCoreMain)
    assert reports.codes() == [code("VFE_00454")] and world.told == []


@pytest.mark.parametrize("raised", [ValueError("v"), L._LogFaultBadUse(shortMsg_="x"), KeyError("k")])
def test_record_that_raises(world, raised):
    def boom(e):
        raise raised

    e = error_entry()
    assert world.process(e, main=world.main(answer=boom)) is None  # nothing leaves the processing
    assert e.errorImpact is I.eNIByProcessingFailure and world.agent.lines == []
    if isinstance(raised, L._LogFault):
        assert raised._enclosedFatalEntry is None  # the caught framework exception is cleaned up


def test_impact_taken_away_by_a_told_task(world):
    prev = L._LogFaultBadUse(shortMsg_="prev")
    world.data.subSeqXcp = prev

    def lower(e):
        e._UpdateErrorImpact(I.eNIByOwnerCondition)
        return True

    e = fatal_entry()
    assert world.process(e, main=world.main(answer=lower)) is None
    assert len(world.told) == 1 and world.agent.lines == [] and prev._enclosedFatalEntry is not None  # dropped as is


def test_shared_entry_reported_at_runtime(world):
    """An entry made shared by the processing is read by another thread under the main
    task's mutex: while this thread holds that mutex, the reader waits."""
    e = error_entry()
    world.process(e, main=world.main())
    m = e._LockInstance()
    seen, started = [], threading.Event()

    def read():
        started.set()
        seen.append(e.errorImpact)

    t = threading.Thread(target=read)
    t.start()
    started.wait(10)
    while m._resLock._waiters < 1 and t.is_alive():
        pass
    assert seen == []
    m.Give()
    t.join(10)
    assert seen == [I.eByUserError]
