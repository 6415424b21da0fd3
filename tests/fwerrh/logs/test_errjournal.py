"""Error log entries: what the log exceptions and the error handling rely on."""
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
