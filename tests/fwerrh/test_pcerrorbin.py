"""Error bins and the foreign-error bin table."""
import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T, _LogUniqueID
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _ErrJournal, _FatalLog
from redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler import _PcErrorBin, _PcFEBinTable
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

R = _PcErrorBin._EErrBinOpResult


def entry(task=7, fatal=True, impact=I.eByFatalError, xrn=None):
    e = (_FatalLog(T.FTL, errCode_=-10420, taskID_=task, shortMsg_="m", xrn_=xrn) if fatal
         else _ErrJournal(T.ERR, errCode_=-10421, taskID_=task, shortMsg_="m", xrn_=xrn))
    e._Adapt(uniqueID_=_LogUniqueID._GetNextUniqueID())
    if impact is not None:
        e._SetErrorImpact(impact)
    return e


def text(name, *args):
    return _CoreTDbEngine.GetText(_ECoreTextID[name]).format(*args)


def test_results():
    assert [(m.name, int(m)) for m in R] == [
        ("eErrBinOpResultOverwriteError", -4), ("eErrBinOpResultDuplicateInsertion", -3),
        ("eErrBinOpResultInvalidObject", -2), ("eErrBinOpResultImplError", -1), ("eErrBinOpResultSuccess", 0),
        ("eErrBinOpResultEntryAdded", 1)]
    assert [m for m in R if m.isErrBinOpResultSuccess] == [R.eErrBinOpResultSuccess, R.eErrBinOpResultEntryAdded]
    assert all(m.isErrBinOpResultFailed != m.isErrBinOpResultSuccess for m in R)
    assert [m for m in R if m.isErrBinOpResultDuplicateInsertionError] == [R.eErrBinOpResultDuplicateInsertion]


def clone_of(e):
    c = e.Clone()
    return c


@pytest.mark.parametrize("owner, make, bin_tid, ok, reported", [
    (7, lambda: entry(), None, True, []),
    (7, lambda: entry(), 7, True, []),
    (1, lambda: entry(), 7, True, []),                       # foreign, pending
    (1, lambda: entry(), None, True, []),                    # no bin task: the entry's own
    (7, lambda: object(), None, False, ["VFE_00507"]),
    (7, lambda: None, None, False, ["VFE_00507"]),
    (7, lambda: entry().Clone(), None, False, ["VFE_00507"]),
    (7, lambda: entry(impact=None), None, False, ["VFE_00507"]),
    (7, lambda: entry(impact=I.eNIByFrcLinkage), None, False, ["VFE_00507"]),
    ("7", lambda: entry(), None, False, ["VFE_00508"]),
    (7, lambda: entry(task=None), None, False, ["VFE_00508"]),
    (1, lambda: entry(task=1), 7, False, ["VFE_00509"]),     # the owner's entry offered to a foreign bin
])
def test_registrable(reports, owner, make, bin_tid, ok, reported):
    e = make()
    reports.take()
    assert _PcErrorBin._IsRegistrableEE(owner, e, bin_tid) is ok
    assert reports.codes() == [code(c) for c in reported]


def test_own_bin_insertions(reports):
    m, first = _Mutex(), entry(xrn=3)
    b = _PcErrorBin(7, 7, m, first)
    assert (b.ownerTaskID, b.binTaskID, b.isForeignBin, b.currentError) == (7, 7, False, first)
    assert b.firstFatalError is not first and b.firstFatalError.uniqueID == first.uniqueID
    assert b.ToString() == (text("ePcErrorBin_ToString_02", 7)
                            + text("ePcErrorBin_ToString_07", text("ePcErrorBin_ToString_03", first.uniqueID, 3))
                            + text("ePcErrorBin_ToString_07", text("ePcErrorBin_ToString_04", first.uniqueID, 3))
                            + text("ePcErrorBin_ToString_07", text("ePcErrorBin_ToString_05", first.uniqueID, 3)))
    assert b.SetCurrentError(first) is R.eErrBinOpResultDuplicateInsertion
    assert b.SetCurrentError(first, bForce_=True) is R.eErrBinOpResultDuplicateInsertion
    second = entry(fatal=False, impact=I.eByUserError)
    assert b.SetCurrentError(second) is R.eErrBinOpResultOverwriteError and b.currentError is first
    assert b.SetCurrentError(second, bForce_=True) is R.eErrBinOpResultEntryAdded
    assert first.isInvalid and b.currentError is second  # replaced by force: cleaned up
    ffe = b.firstFatalError
    second._UpdateErrorImpact(I.eNoImpact)  # resolved: dropped and cleaned up at the next look
    assert b.currentError is None and second.isInvalid and b.firstFatalError is ffe
    assert b.ToString().endswith(text("ePcErrorBin_ToString_06"))
    assert reports.codes() == []


def test_bin_keeps_linked_and_forgets_invalid_entries():
    e = entry()
    b = _PcErrorBin(1, 7, _Mutex(), e)
    assert b.isForeignBin and b.ToString().startswith(text("ePcErrorBin_ToString_01", 1))
    e._UpdateErrorImpact(I.eNIByFrcLinkage)
    b.ClearCurError()
    assert b.currentError is e
    e._UpdateErrorImpact(I.eNoImpact)
    b.ClearCurError()
    assert b.currentError is None and e.isInvalid  # foreign: forced clean-up of a fatal entry
    f = entry()
    assert b.SetCurrentError(f) is R.eErrBinOpResultEntryAdded
    f._ForceCleanUp()
    assert b.currentError is None  # invalid: only forgotten


def test_refused_bin(reports):
    b = _PcErrorBin(7, 7, _Mutex(), entry(task=9))
    assert reports.codes() == [code("VFE_00509")]
    assert (b.ownerTaskID, b.currentError, b.firstFatalError, b.ToString()) == (None, None, None, "")
    assert b.SetCurrentError(entry()) is R.eErrBinOpResultInvalidObject


def test_bin_clean_up():
    m, e = _Mutex(), entry()
    b = _PcErrorBin(1, 7, m, e)
    ffe = b.firstFatalError
    e._SetCleanUpPermission(False)  # a foreign bin releases its entry by force
    b.CleanUp()
    assert e.isInvalid and ffe.isInvalid and b.ownerTaskID is None and b.binTaskID is None
    b.CleanUp()
    assert m.Take() and m.Give()


def test_table_refusals(reports):
    for args, c in (((None, _Mutex()), "VFE_00511"), ((1, object()), "VFE_00512")):
        t = _PcFEBinTable(*args)
        assert (t.ownerTaskID, t.isEmpty, t.feeBinTableSize, t.GetAllPending(), t.ToString()) == (None, True, 0, None, "")
        assert t.AddForeginErrorEntry(entry()) is R.eErrBinOpResultInvalidObject
        assert reports.codes() == [code(c), code("VFE_00514")]
    t = _PcFEBinTable(1, _Mutex())
    assert t.AddForeginErrorEntry(entry(task=1)) is R.eErrBinOpResultImplError
    assert reports.codes() == [code("VFE_00513"), code("VFE_00514")] and t.feeBinTableSize == 0
    assert t.AddForeginErrorEntry(entry().Clone()) is R.eErrBinOpResultImplError
    assert reports.codes() == [code("VFE_00507"), code("VFE_00514")]


def test_table_bins_in_reporting_order(reports):
    m = _Mutex()
    t = _PcFEBinTable(1, m)
    e7, e3, e5 = entry(7), entry(3), entry(5)
    for e in (e7, e3, e5):
        assert t.AddForeginErrorEntry(e) is R.eErrBinOpResultEntryAdded
    assert t.feeBinTableSize == 3 and t.ToString() == text("eMisc_Shared_FmtStr_030", 1, 3)
    assert t.AddForeginErrorEntry(entry(7)) is R.eErrBinOpResultOverwriteError
    assert reports.codes() == [code("VFE_00514")]
    m.Take()  # the caller may hold the table's mutex
    assert t.GetAllPending() == [e7, e3, e5] and t.GetAllPending() == [e7, e3, e5]
    m.Give()
    e7._UpdateErrorImpact(I.eNoImpact)
    assert t.feeBinTableSize == 3 and not t.isEmpty  # counted until looked at
    again = entry(7)
    assert t.AddForeginErrorEntry(again) is R.eErrBinOpResultEntryAdded and e7.isInvalid
    assert t.GetAllPending() == [e3, e5, again]
    user = entry(8, fatal=False, impact=I.eByUserError)
    assert t.AddForeginErrorEntry(user) is R.eErrBinOpResultEntryAdded
    assert t.GetAllPending() == [e3, e5, again] and t.feeBinTableSize == 4  # skipped, its bin stays
    user._UpdateErrorImpact(I.eNIByFrcLinkage)
    assert t.GetAllPending(bFatalErrorsOnly_=False) == [e3, e5, again, user]
    for e in (e3, e5, again, user):
        e._UpdateErrorImpact(I.eNoImpact)
    assert t.GetAllPending() is None and t.feeBinTableSize == 0 and t.isEmpty
    t.CleanUp()
    t.CleanUp()
    assert t.ownerTaskID is None and m.Take() and m.Give()


def test_table_clean_up_releases_its_bins():
    t = _PcFEBinTable(1, _Mutex())
    e = entry(7)
    t.AddForeginErrorEntry(e)
    t.CleanUp()
    assert e.isInvalid and t.feeBinTableSize == 0 and t.AddForeginErrorEntry(entry(3)) is R.eErrBinOpResultInvalidObject
