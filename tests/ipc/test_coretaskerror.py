"""Task error: the current error of a task, its queries, clearing, text and notifications."""
import threading

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskerror import _CoreTaskError, _TaskErrorExtended
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskRightFlag as R, _ETaskType as TT
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _ErrJournal, _FatalLog

TID = 5


def emblem(listener=False):
    mask = R.eCoreTask | (R.eDieXcpTarget if listener else 0)
    return _TaskEmblem(taskName_="tsk", taskID_=TID, threadUID_=2, taskType_=TT.eCoreTask, trMask_=mask)


def entry(impact=I.eByUserError, fatal=False, tid=TID):
    e = _FatalLog(T.FTL, errCode_=-10420, taskID_=tid, shortMsg_="boom") if fatal else \
        _ErrJournal(T.ERR, errCode_=-10421, taskID_=tid, shortMsg_="oops")
    e._SetErrorImpact(impact)
    return e


class Owner:
    """The owning task's callback: records the entries, answers `answer` (or raises it)."""

    def __init__(self, answer=True):
        self.got, self.answer = [], answer

    def _OnTENotification(self, errLog_):
        self.got.append(errLog_)
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def record(cls=_CoreTaskError, listener=False, owner=None):
    cb = None if owner is None else _CoreCallable.CreateInstance(owner, "_OnTENotification")
    return cls(_Mutex(), emblem(listener), cb)


def test_module_names():
    assert _CoreTaskError.__module__ == _TaskErrorExtended.__module__ == \
        "redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskerror"


@pytest.mark.parametrize("make, codes", [
    (lambda: _CoreTaskError("no mutex", "no emblem"), ["FE_00103"]),
    (lambda: _CoreTaskError(_Mutex(), "no emblem"), ["FE_00103"]),
    (lambda: _CoreTaskError(_Mutex(), emblem(listener=True)), ["VFE_00255"]),
    (lambda: _CoreTaskError(_Mutex(), emblem(listener=True), teCBIF_=len), ["VFE_00256"]),
    (lambda: _TaskErrorExtended(_Mutex(), emblem(), teCBIF_=_CoreCallable(None)), ["FE_00072", "VFE_00256"]),
])
def test_refused_construction_leaves_an_empty_record(reports, make, codes):
    te = make()
    assert reports.codes() == [code(c) for c in codes]
    assert (te.isErrorFree, te.isUserError, te.isFatalError, te.isNoImpactFatalErrorByFrcLinkage) == \
        (True, False, False, False)
    assert (te.taskEmblem, te.dtaskUID, te.dtaskName, te._apiMutex) == (None, None, None, None)
    assert te.ClearError() is False and te._ToString() is None and te.ToString() == ""
    assert te._OnErrorNotification(entry()) is False
    te.CleanUp()
    assert reports.codes() == []


def test_accepted_construction(reports):
    m, e = _Mutex(), emblem()
    te = _CoreTaskError(m, e)
    assert (te._apiMutex, te.taskEmblem, te.dtaskUID, te.dtaskName) == (m, e, TID, "tsk") and te.isErrorFree
    assert _CoreTaskError(_Mutex(), emblem(), _CoreCallable.CreateInstance(Owner(), "_OnTENotification")).dtaskUID == TID
    assert reports.codes() == []


# (impact, fatal group) -> (kept, isErrorFree, isUserError, isFatalError, isNoImpactFatalErrorByFrcLinkage)
@pytest.mark.parametrize("impact, fatal, expect", [
    (None, False, (False, True, False, False, False)),
    (I.eNoImpact, True, (False, True, False, False, False)),
    (I.eNIByLogTypePrecedence, True, (False, True, False, False, False)),
    (I.eNIByFrcLinkage, True, (True, False, False, False, True)),
    (I.eNIByFrcLinkageDueAbortCmd, False, (True, False, False, False, False)),
    (I.eByUserError, False, (True, False, True, False, False)),
    (I.eByUserError, True, (True, False, False, True, True)),
    (I.eByFatalError, False, (True, False, True, False, False)),
    (I.eByAbortCmd, True, (True, False, False, True, True)),
])
def test_queries_by_impact_class(impact, fatal, expect):
    te = record(owner=Owner())
    e = entry(I.eByUserError, fatal)
    assert te._OnErrorNotification(e) is True
    if impact is None:
        e._MakeClone(None, None)  # the only way back to no impact
    else:
        e._UpdateErrorImpact(impact)
    got = (te.isErrorFree, te.isUserError, te.isFatalError, te.isNoImpactFatalErrorByFrcLinkage)
    assert (te._currentErrorEntry is e, *got) == expect
    assert e.isValid and e.errorImpact is impact  # dropping never touches the entry


def test_current_error_access_clearing_and_text(reports):
    te = record(owner=Owner())
    assert (te.currentErrorUniqueID, te.currentErrorShortMessage, te.currentErrorCode, te._currentErrorEntry) == \
        (None, None, None, None)
    assert te.ClearError() is True and te.ToString().endswith("None")
    e = entry()
    te._OnErrorNotification(e)
    assert (te.currentErrorShortMessage, te.currentErrorCode, te.currentErrorUniqueID) == ("oops", -10421, e.uniqueID)
    text = te.ToString()
    assert text.endswith(e.ToString()) and "[tsk] " in text
    assert te.ClearError() is True and e.isInvalid and te.isErrorFree
    assert te.ClearError() is True and reports.codes() == []


def test_a_fatal_error_is_never_cleared(reports, log_config):
    te = record(owner=Owner())
    fe = entry(I.eByFatalError, fatal=True)
    te._OnErrorNotification(fe)
    reports.take()
    for _ in range(2):
        assert te.ClearError() is False
        [r] = reports.take()
        assert str(TID) in r.text and str(fe.uniqueID) in r.text
    assert te._currentErrorEntry is fe
    te.CleanUp()  # lets go of the fatal entry without cleaning it up, and warns nothing
    assert fe.isValid and reports.take() == []
    assert (te._currentErrorEntry, te._apiMutex, te.taskEmblem, te.ClearError()) == (None, None, None, False)


def test_clean_up_cleans_up_a_user_error_and_the_callback():
    cb = _CoreCallable.CreateInstance(Owner(), "_OnTENotification")
    te = _CoreTaskError(_Mutex(), emblem(), cb)
    e = entry()
    te._OnErrorNotification(e)
    te.CleanUp()
    assert e.isInvalid and not cb.isValid and te.ToString() == ""
    te.CleanUp()


@pytest.mark.parametrize("current, new, outcome", [
    (None, entry(), "taken"),
    (entry(), entry(), "replaced"),
    (entry(), entry(I.eByFatalError, fatal=True), "replaced"),
    (entry(I.eByFatalError, fatal=True), entry(), "VFE_00260"),
    (entry(I.eByFatalError, fatal=True), entry(I.eByFatalError, fatal=True), "VFE_00260"),
    (entry(I.eNIByFrcLinkage, fatal=True), entry(), "dropped"),
    (None, "not an entry", "VFE_00257"),
    (None, entry(I.eNoImpact), "VFE_00258"),
    (None, entry(tid=99), "VFE_00259"),
])
def test_own_error_notification(reports, current, new, outcome):
    owner = Owner(answer="answer")
    te = record(owner=owner)
    if current is not None:
        cur_impact = current.errorImpact
        current._SetErrorImpact(I.eByUserError)
        te._OnErrorNotification(current)
        current._SetErrorImpact(cur_impact)
        owner.got.clear()
    reports.take()
    res = te._OnErrorNotification(new)
    if outcome.startswith("VFE"):
        assert res is False and reports.codes() == [code(outcome)] and owner.got == []
        assert te._currentErrorEntry is current
        if current is not None:
            assert current.errorImpact is cur_impact
        return
    assert res == "answer" and owner.got == [new] and te._currentErrorEntry is new and reports.codes() == []
    if outcome == "replaced":
        assert current.errorImpact is I.eNIByLogTypePrecedence and current.isValid
    if outcome == "dropped":
        assert current.errorImpact is I.eNIByFrcLinkage


@pytest.mark.parametrize("answer, expect", [(RuntimeError("cb"), False), (None, None), (I.eByAbortCmd, I.eByAbortCmd)])
def test_callback_answer_is_passed_on_and_exceptions_are_caught(answer, expect):
    te = record(owner=Owner(answer))
    e = entry()
    assert te._OnErrorNotification(e) is expect and te._currentErrorEntry is e


def test_without_callback_an_own_error_becomes_current_and_answers_false():
    te = record()
    e = entry()
    assert te._OnErrorNotification(e) is False and te._currentErrorEntry is e


@pytest.mark.parametrize("listener, cur_fatal, expect", [(True, False, "cb"), (True, True, "cb"),
                                                         (False, False, "VFE_00262")])
def test_foreign_errors(reports, listener, cur_fatal, expect):
    owner = Owner(answer="cb")
    te = record(_TaskErrorExtended, listener, owner)
    cur = entry(I.eByFatalError, fatal=True) if cur_fatal else None
    if cur is not None:
        te._OnErrorNotification(cur)
        owner.got.clear()
    foreign = entry(tid=99)
    res = te._OnErrorNotification(foreign)
    assert te._currentErrorEntry is cur and foreign.errorImpact is I.eByUserError
    if expect == "cb":
        assert res == "cb" and owner.got == [foreign]
    else:
        assert res is False and reports.codes()[-1:] == [code(expect)] and owner.got == []


def test_extended_own_errors_and_non_entries(reports):
    te = record(_TaskErrorExtended, True, Owner())
    assert te._OnErrorNotification("not an entry") is False and reports.codes() == []
    fe = entry(I.eByFatalError, fatal=True)
    assert te._OnErrorNotification(fe) is True
    assert te._OnErrorNotification(entry()) is False and reports.codes() == [code("VFE_00260")]
    assert te._currentErrorEntry is fe
    assert te._PreCheckNotification(entry(), bOwnError_=False) is False and reports.codes() == [code("VFE_00261")]


def test_notification_racing_with_clean_up_answers_false():
    """A notification waiting for the owner's mutex while the record is cleaned up."""
    owner = Owner()
    te = record(owner=owner)
    m = te._apiMutex
    m.Take()
    started, res = threading.Event(), []

    def notify():
        started.set()
        res.append(te._OnErrorNotification(entry()))

    t = threading.Thread(target=notify)
    t.start()
    started.wait()
    te.CleanUp()
    m.Give()
    t.join(10)
    assert not t.is_alive() and res == [False] and owner.got == [] and te._currentErrorEntry is None


def test_update_error_impact_rules(reports):
    e = entry(I.eByAbortCmd)
    e._UpdateErrorImpact(I.eNIByFrcLinkage)
    assert e.errorImpact is I.eNIByFrcLinkageDueAbortCmd
    e._UpdateErrorImpact(3)
    bare = _ErrJournal(T.ERR, errCode_=-10420)
    bare._UpdateErrorImpact(I.eByUserError)
    assert reports.codes() == [code("VFE_00427"), code("VFE_00428")] and bare.errorImpact is None
    assert e._LockInstance() is None
