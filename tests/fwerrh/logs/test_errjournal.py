"""Error log entries: what the log exceptions and the error handling rely on."""
import os
import threading

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T, _LogUniqueID
from redovurava._qrte._duv.fwssys.fwerrh.logs import logfault as L
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _ErrJournal, _FatalLog


def test_error_entry_impact_and_task():
    e = _ErrJournal(T.ERR, errCode_=-10420, taskName_="t", taskID_=5, shortMsg_="m")
    assert (e.errorCode, e.errorImpact, e.hasErrorImpact, e.dtaskName) == (-10420, None, False, "t")
    e._SetErrorImpact(I.eByUserError)
    assert e.hasErrorImpact and not e.hasNoErrorImpact
    e._SetErrorImpact(I.eNIByFrcLinkage)
    e._UpdateErrorImpact(I.eByFatalError)  # a linked entry keeps its no-impact value
    assert e.errorImpact is I.eNIByFrcLinkage

    class Task:
        dtaskName, dtaskUID = "other", 501001

    task = Task()
    e._SetTaskInstance(tskInst_=task)
    assert (e._taskInstance, e.dtaskName, e.dtaskUID) == (task, "other", 501001)


def test_fatal_entry_copies_and_equality():
    fe = _FatalLog(T.FTL_BU, errCode_=-10420, shortMsg_="m")
    assert fe.isValid and not fe.isClone and fe._logFaultEnclosedBy is None
    assert _FatalLog(T.ERR).isInvalid  # no fatal type
    assert not _FatalLog._IsEqual(fe, fe._Clone())  # not booked: equal only to itself
    fe._Adapt(uniqueID_=_LogUniqueID._GetNextUniqueID())
    c = fe._Clone()
    assert c.isClone and c.logType is T.FTL_BU and c.errorCode == -10420 and _FatalLog._IsEqual(fe, c)
    x = L._LogFaultBadUse(initByFE_=fe)
    via = fe._Clone()  # copied through its log exception
    assert via._logFaultEnclosedBy is not x and type(via._logFaultEnclosedBy) is L._LogFaultBadUse
    assert not _FatalLog._IsEqual(fe, c) and not _FatalLog._IsEqual(fe, 3)


def test_shared_entry_is_only_marked_until_forced():
    fe = _FatalLog(T.FTL)
    fe._SetCleanUpPermission(False)
    fe._CleanUp()
    assert fe.isValid and fe._isSharedCleanUpMarked
    fe._ForceCleanUp()
    assert fe.isInvalid and fe._Clone() is None



def shared_entry(impact):
    fe, m = _FatalLog(T.FTL), _Mutex()
    fe._SetErrorImpact(impact, mtxErrImpact_=m)
    return fe, m


@pytest.mark.parametrize("impact, pending, linked", [
    (None, False, False),
    (I.eNoImpact, False, False),
    (I.eNIByFrcLinkage, False, True),
    (I.eNIByFrcLinkageDueAbortCmd, False, True),
    (I.eByUserError, True, False),
    (I.eByFatalError, True, False),
])
@pytest.mark.parametrize("shared", [False, True])
def test_resolution_queries(impact, pending, linked, shared):
    fe = _FatalLog(T.FTL)
    if impact is not None or shared:
        fe._SetErrorImpact(impact, mtxErrImpact_=_Mutex() if shared else None)
    assert (fe.isPendingResolution, fe.hasNoImpactByFrcLinkage, fe._isShared) == (pending, linked, shared)
    fe._ForceCleanUp()
    assert (fe.isPendingResolution, fe.hasNoImpactByFrcLinkage, fe._LockInstance()) == (False, False, None)


def test_shared_entry_lock_and_forced_clean_up(reports):
    fe, m = shared_entry(I.eByFatalError)
    fe._SetErrorImpact(I.eByFatalError, mtxErrImpact_=_Mutex())
    assert reports.codes() == [code("VFE_00426")]
    assert not fe._Clone()._isShared and _FatalLog(T.FTL)._LockInstance() is None
    assert fe._LockInstance() is m
    seen = []
    t = threading.Thread(target=lambda: seen.append(fe.isPendingResolution))
    t.start()
    while m._resLock._waiters < 1:  # the other reader waits for the holder
        os.sched_yield()
    fe._UpdateErrorImpact(I.eByAbortCmd)  # the holder takes it again without blocking
    m.Give()
    t.join(10)
    assert seen == [True]
    fe._ForceCleanUp()
    assert fe.isInvalid and not fe._isShared
    done = []
    t = threading.Thread(target=lambda: done.append(m.Take() and m.Give()))  # given back as often as taken
    t.start()
    t.join(10)
    assert done == [True]
