"""Error log entries: construction, impact and its mutex, task binding, clones, the fatal
entry's call stack, clean-up permission, sharing, forced clean-up and equality."""
import os
import threading

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T
from redovurava._qrte._duv.fwssys.fwcore.logging.logitem import _LogItem
from redovurava._qrte._duv.fwssys.fwerrh.logs import logfault as L
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _ErrJournal, _FatalLog
from redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception import _QvxBaseException
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

ANON = -9223372036854775808


def text(name):
    return _CoreTDbEngine.GetText(_ECoreTextID[name])


# (log type, code) -> (valid, errorCode, isAnonymousError, _errorCode2String, reports)
@pytest.mark.parametrize("lt, ec, expect, reported", [
    (T.ERR, None, (True, ANON, True, None), []),
    (T.ERR, -20260, (True, -20260, False, "-20260"), []),
    (T.XERR_NSY, 39190, (True, 39190, False, "39190"), []),
    (T.FTL, 5, (True, 5, False, "5"), []),
    (T.ERR, 0, (True, None, False, None), ["VFE_00430"]),
    (T.ERR, "12", (True, None, False, None), ["VFE_00430"]),
    (T.XERR, "12", (True, None, False, None), ["UE_00260"]),
    (T.WNG, 5, (False, None, False, None), ["VFE_00429"]),
    (T.INF, 5, (False, None, False, None), ["VFE_00429"]),
    (None, 5, (False, None, False, None), ["VFE_00429"]),
    (60, 5, (False, None, False, None), ["VFE_00429"]),
])
def test_construction_and_code(reports, lt, ec, expect, reported):
    e = _ErrJournal(lt, errCode_=ec, taskName_="t", taskID_=5, shortMsg_="m")
    assert (e.isValid, e.errorCode, e.isAnonymousError, e._errorCode2String) == expect
    assert reports.codes() == [code(c) for c in reported]
    assert (e.errorImpact, e._isShared, e._isClone, e._taskInstance) == (None, False, False, None)


def test_rejected_code_text_of_a_task_api_entry(reports):
    _ErrJournal(T.XERR, errCode_="12")
    (r,) = reports.take()
    assert r.code == code("UE_00260") and r.text == text("eLogMsg_ErrJournal_TID_001").format("str", "12")


def test_copies_through_cloneby(reports):
    src = _ErrJournal(T.ERR, errCode_=5, shortMsg_="m")
    assert _ErrJournal(T.ERR, errCode_=7, cloneby_=src).errorCode == 5
    nocode = _ErrJournal(T.ERR, errCode_=0)
    reports.take()
    assert _ErrJournal(T.ERR, cloneby_=nocode).errorCode is None  # not the anonymous code
    gone = _ErrJournal(T.ERR, errCode_=5)
    gone.CleanUp()
    assert _ErrJournal(T.ERR, cloneby_=gone).isInvalid and reports.codes() == []
    plain = _ErrJournal(T.ERR, errCode_=9, cloneby_=_LogItem(T.ERR, shortMsg_="x"))
    assert plain.isValid and plain.errorCode == 9 and plain.shortMessage == "x"
    assert reports.codes() == [code("VFE_00422")]
    assert _ErrJournal(T.ERR, errCode_=5, doSkipSetup_=True).isInvalid and reports.codes() == []


def test_impact_set_once_and_its_refusals(reports):
    e, m = _ErrJournal(T.ERR), _Mutex()
    e._SetErrorImpact(3832)
    e._UpdateErrorImpact(I.eByUserError)
    assert e.errorImpact is None and reports.codes() == [code("VFE_00424"), code("VFE_00428")]
    e._SetErrorImpact(I.eByUserError, mtxErrImpact_=m)
    e._SetErrorImpact(I.eByFatalError)
    e._SetErrorImpact(I.eByFatalError, _Mutex())
    e._UpdateErrorImpact(3833)
    assert reports.codes() == [code("VFE_00425"), code("VFE_00425"), code("VFE_00427")]
    assert e.errorImpact is I.eByUserError and e._isShared and e._LockInstance() is m
    m.Give()
    plain = _ErrJournal(T.ERR)
    plain._SetErrorImpact(I.eByUserError)
    assert not plain._isShared and plain._LockInstance() is None


@pytest.mark.parametrize("cur, new, end", [
    (I.eByAbortCmd, I.eNIByFrcLinkage, I.eNIByFrcLinkageDueAbortCmd),
    (I.eByAbortCmd, I.eNIByFrcLinkageDueAbortCmd, I.eNIByFrcLinkageDueAbortCmd),
    (I.eByAbortCmd, I.eNoImpact, I.eNoImpact),
    (I.eByUserError, I.eNIByFrcLinkage, I.eNIByFrcLinkage),
    (I.eNIByFrcLinkage, I.eByUserError, I.eByUserError),
])
@pytest.mark.parametrize("shared", [False, True])
def test_update_rule(cur, new, end, shared):
    e = _FatalLog(T.FTL)
    e._SetErrorImpact(cur, _Mutex() if shared else None)
    e._UpdateErrorImpact(new)
    assert e.errorImpact is end


@pytest.mark.parametrize("impact, expect", [
    (None, (False, True, False, False)),
    (I.eNoImpact, (False, True, False, False)),
    (I.eNIByFrcLinkage, (False, True, False, True)),
    (I.eNIByFrcLinkageDueAbortCmd, (False, True, False, True)),
    (I.eByUserError, (True, False, True, False)),
    (I.eByAbortCmd, (True, False, True, False)),
])
@pytest.mark.parametrize("shared", [False, True])
def test_impact_queries(impact, expect, shared):
    e = _ErrJournal(T.ERR)
    if impact is not None:
        e._SetErrorImpact(impact, _Mutex() if shared else None)
    assert (e.hasErrorImpact, e.hasNoErrorImpact, e.isPendingResolution, e.hasNoImpactByFrcLinkage) == expect
    e.CleanUp()
    assert (e.hasErrorImpact, e.hasNoErrorImpact, e.isPendingResolution, e.hasNoImpactByFrcLinkage) == (
        False, True, False, False)
    assert (e.errorImpact, e._isShared, e._LockInstance()) == (None, False, None)


class Task:
    def __init__(self, valid=True):
        self.isValid, self.dtaskName, self.dtaskUID = valid, "other", 501001


@pytest.mark.parametrize("task, adapt, bound", [
    (Task(), True, ("other", 501001)),
    (Task(), False, ("t", 5)),
    (Task(valid=False), True, ("t", 5)),
    (None, True, ("t", 5)),
])
def test_task_binding(task, adapt, bound):
    e = _ErrJournal(T.ERR, taskName_="t", taskID_=5)
    e._SetTaskInstance(Task())
    e._SetTaskInstance(task, bAdaptTaskInfo_=adapt)
    assert e._taskInstance is task and (e.dtaskName, e.dtaskUID) == bound


def test_clone_of_a_shared_entry():
    task, m = Task(), _Mutex()
    e = _FatalLog(T.FTL_BU, errCode_=-10420, shortMsg_="m")
    e._SetErrorImpact(I.eByFatalError, m)
    e._SetTaskInstance(task)
    for c in (_ErrJournal._Clone(e), e._Clone()):
        assert (c._isShared, c._isClone, c.errorImpact, c._taskInstance, c.errorCode, c.uniqueID) == (
            False, True, I.eByFatalError, task, -10420, e.uniqueID)
        c._UpdateErrorImpact(I.eNoImpact)
        assert e.errorImpact is I.eByFatalError
    assert type(_ErrJournal._Clone(e)) is _ErrJournal and type(e._Clone()) is _FatalLog
    bare = _ErrJournal(T.ERR)._Clone()
    assert bare.errorImpact is None and bare.isClone
    e.CleanUp()
    e._ForceCleanUp()
    assert e._Clone() is None and _ErrJournal._Clone(e) is None


def test_fatal_entry_construction(reports):
    x = _QvxBaseException(ValueError("v"))
    for lt in (T.FTL_SOX, T.XFTL_SOX):
        assert _FatalLog(lt).isInvalid
    assert reports.codes() == [code("VFE_00432")] * 2
    assert _FatalLog(T.FTL_SOX, qvxBaseXcp_=x)._causedBySystemException is x
    assert _FatalLog(T.FTL, qvxBaseXcp_=x)._causedBySystemException is None
    assert _FatalLog("nope", qvxBaseXcp_=None).isInvalid and reports.codes() == [code("VFE_00429")]
    assert _FatalLog(T.FTL, cloneby_=_ErrJournal(T.ERR)).isInvalid
    gone = _FatalLog(T.FTL)
    gone._ForceCleanUp()
    assert _FatalLog(T.FTL, cloneby_=gone).isInvalid and reports.codes() == [code("VFE_00431")] * 2
    src = _FatalLog(T.FTL_SOX, qvxBaseXcp_=x)
    c = src._Clone()
    assert c.callstack == src.callstack and c._causedBySystemException == x
    assert c._causedBySystemException is not x and c._logFaultEnclosedBy is None


def _LogFatalEC(make):  # a frame whose name is a cut-off word
    return make()


def _XLogFatalEC():  # the same, as the innermost frame
    return _FatalLog(T.FTL)


def test_call_stack():
    def inner():
        return _FatalLog(T.FTL)

    note = text("eLogMsg_ErrJournal_TID_006")
    whole = inner().callstack
    assert "in inner" in whole and "in test_call_stack" in whole and whole == whole.rstrip()
    assert not whole.endswith(note)
    line = "cut = _LogFatalEC(inner).callstack"
    cut = _LogFatalEC(inner).callstack  # the hit is this test's own line: everything inside it goes
    assert cut.endswith(note) and "in inner" not in cut and "in _LogFatalEC" not in cut
    assert cut[: -len(note)].splitlines()[-1].strip().startswith(line)
    by_name = globals()["_LogFatal" + "EC"]
    cut = by_name(inner).callstack  # the hit is the frame of that name
    assert cut.endswith(note) and "in _LogFatalEC" in cut and "in inner" not in cut
    innermost = globals()["_XLogFatal" + "EC"]().callstack  # a hit in the innermost entry cuts nothing
    assert "in _XLogFatalEC" in innermost and not innermost.endswith(note)


def run_on_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join(10)
    return out[0]


def test_call_stack_of_a_bare_thread():
    cs = run_on_thread(lambda: _FatalLog(T.FTL).callstack)
    assert "threading.py" in cs and "<lambda>" in cs


@pytest.mark.parametrize("value", [1, "x", None])
def test_permission_and_refused_clean_up(value):
    fe = _FatalLog(T.FTL)
    fe._SetCleanUpPermission(False)
    fe._SetCleanUpPermission(value)  # only booleans count
    for _ in range(2):
        fe.CleanUp()
        assert fe.isValid and fe.callstack is not None and fe._bCleanedUp is False
    fe._ForceCleanUp()
    assert fe.isInvalid and (fe.callstack, fe._logFaultEnclosedBy, fe._causedBySystemException) == (None,) * 3


@pytest.mark.parametrize("forced", [False, True])
def test_release_cleans_the_wrapped_exception_up(reports, forced):
    """The wrapped exception is no framework object: its own CleanUp releases it (it was taken
    for one, and every release reported an internal fatal error and left it as it was). A
    clone's release cleans the clone's copy up, never its source's."""
    x = _QvxBaseException(ValueError("v"))
    src = _FatalLog(T.FTL_SOX, qvxBaseXcp_=x)
    copy = src._Clone()
    copied = copy._causedBySystemException
    for fe in (copy, src):
        fe._ForceCleanUp() if forced else fe.CleanUp()
        assert fe.isInvalid and fe._causedBySystemException is None
        assert (x.uniqueID is None) is (fe is src) and copied.uniqueID is None
    assert reports.codes() == []


def test_shared_entry_marked_then_released():
    fe, m = _FatalLog(T.FTL), _Mutex()
    fe._SetErrorImpact(I.eByFatalError, m)
    fe.CleanUp()
    assert fe.isValid and fe.errorImpact is I.eNIBySharedCleanup
    fe.CleanUp()
    assert fe.isInvalid and not fe._isShared
    assert m.Take() and m.Give()  # the owner's mutex stays usable


def free(m):
    done = []
    t = threading.Thread(target=lambda: done.append(m.Take() and m.Give()))
    t.start()
    t.join(10)
    return done == [True]


@pytest.mark.parametrize("lose_impact", [False, True])
def test_forced_clean_up_of_a_shared_entry(lose_impact):
    fe, m = _FatalLog(T.FTL), _Mutex()
    fe._SetErrorImpact(I.eByFatalError, m)
    if lose_impact:  # shared without impact: a plain clean-up can never release it
        fe._MakeClone(None, None)
        fe.CleanUp()
        assert fe.isValid and fe.errorImpact is None
    fe._ForceCleanUp()
    assert fe.isInvalid and free(m)  # given back exactly once


def test_forced_clean_up_while_others_read_under_the_mutex():
    m = _Mutex()
    entries = [_FatalLog(T.FTL) for _ in range(4)]
    for e in entries:
        e._SetErrorImpact(I.eByFatalError, m)
    go, stop, errors = threading.Event(), threading.Event(), []

    def reader(e):
        go.wait(10)
        try:
            while not stop.is_set():
                held = e._LockInstance()
                e.errorImpact, e.isPendingResolution
                if held is not None:
                    held.Give()
        except BaseException as x:  # pragma: no cover - reported below
            errors.append(x)

    threads = [threading.Thread(target=reader, args=(e,)) for e in entries[1:]] + \
        [threading.Thread(target=reader, args=(entries[0],))]
    for t in threads:
        t.start()
    go.set()
    entries[0]._ForceCleanUp()
    stop.set()
    for t in threads:
        t.join(10)
    assert not errors and entries[0].isInvalid and all(e.isValid for e in entries[1:]) and free(m)


def test_reader_waits_for_the_holder():
    fe, m = _FatalLog(T.FTL), _Mutex()
    fe._SetErrorImpact(I.eByFatalError, m)
    other = _ErrJournal(T.ERR)
    other._SetErrorImpact(I.eByUserError, m)  # one mutex guards many entries
    assert fe._LockInstance() is m
    seen = []
    t = threading.Thread(target=lambda: seen.append(other.errorImpact))
    t.start()
    while m._resLock._waiters < 1:
        os.sched_yield()
    fe._UpdateErrorImpact(I.eByAbortCmd)  # the holder takes it again without blocking
    assert fe.isPendingResolution and seen == []
    m.Give()
    t.join(10)
    assert seen == [I.eByUserError]


def test_pending_and_linkage_queries_do_not_wait_for_the_holder():
    """The pending and linkage queries answer while another thread holds the entry's mutex
    (their askers hold a runnable's data mutex, which the holder may be waiting for)."""
    fe, m = _FatalLog(T.FTL), _Mutex()
    fe._SetErrorImpact(I.eByFatalError, m)
    held, done, seen = threading.Event(), threading.Event(), []

    def holder():
        assert fe._LockInstance() is m
        held.set()
        done.wait(30)
        m.Give()

    t = threading.Thread(target=holder)
    t.start()
    assert held.wait(30)
    asker = threading.Thread(target=lambda: seen.append((fe.isPendingResolution, fe.hasNoImpactByFrcLinkage)))
    asker.start()
    asker.join(30)
    answered = not asker.is_alive()
    done.set()
    t.join(30)
    asker.join(30)
    assert answered and seen == [(True, False)]


def test_equality():
    a = _FatalLog(T.FTL, shortMsg_="a")
    b = _FatalLog(T.FTL, shortMsg_="b")
    assert a._IsEqual(a) and not a._IsEqual(_ErrJournal(T.ERR)) and not a._IsEqual(3)
    assert a._IsEqual(a._Clone())
    L._LogFaultFatal(initByFE_=a)
    assert a._IsEqual(b) and not b._IsEqual(a)  # only the first has a log exception
    x = _QvxBaseException(ValueError("v"))
    s = _FatalLog(T.FTL_SOX, qvxBaseXcp_=x)
    assert not a._IsEqual(s) and not s._IsEqual(a)


def test_clone_through_the_log_exception():
    fe = _FatalLog(T.FTL_BU, errCode_=-10420, shortMsg_="m")
    x = L._LogFaultBadUse(initByFE_=fe)
    via = fe._Clone()
    assert type(via._logFaultEnclosedBy) is L._LogFaultBadUse and via._logFaultEnclosedBy is not x
    direct = fe._Clone(bCalledByLogXcp_=True)
    assert direct._logFaultEnclosedBy is None and direct.isClone
    x._DetachEnclosedFatalEntry()
    fe._SetLogFault(x)  # the log exception no longer encloses it: copied directly
    assert fe._Clone()._logFaultEnclosedBy is None
