"""The failure-cause view of the lifecycle."""
import pytest

from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID as C
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T
from redovurava._qrte._duv.fwssys.fwerrh.lcfaultview import _LcFaultView
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _FatalLog
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

ANON = -(2**63)


def text(name, *args):
    return _CoreTDbEngine.GetText(_ECoreTextID[name]).format(*args)


def fatal(code=-10420, task=(5, "T5"), impact=I.eByFatalError):
    uid, name = task
    fe = _FatalLog(T.FTL, errCode_=code, taskID_=uid, taskName_=name, shortMsg_="boom")
    if impact is not None:
        fe._SetErrorImpact(impact)
    return fe


def view(fe, rtt=None, ffe=False):
    return _LcFaultView(cid_=C.eTMgr, ferr_=fe, bFFE_=ffe, bRTT_=rtt, thrdName_="host", thrdID_=99)


class Task:
    dtaskUID, dtaskName = 12, "Task_12"


@pytest.mark.parametrize("rtt, expect", [(None, (True, False, False)), (True, (False, True, False)),
                                         (False, (False, False, True))])
def test_reporter_kind(rtt, expect):
    v = view(fatal(), rtt=rtt)
    assert (v.isReportedByPyThread, v.isReportedByCoreTask, v.isReportedByCoreThread) == expect


def test_view_holds_its_own_copy():
    fe = fatal()
    v = view(fe, ffe=True)
    c = v._feClone
    assert v.isValid and c is not fe and c is v._feClone and c.uniqueID == fe.uniqueID
    assert (v.dtaskUID, v.dtaskName, v.errorMessage, v.errorCode, v.errorImpact) == (5, "T5", "boom", -10420,
                                                                                     I.eByFatalError)
    assert (v.lcCompID, v.hostThreadID, v.hostThreadName, v._isFFE) == (C.eTMgr, 99, "host", True)
    v._UpdateTaskInfo(True)  # no task: the copy keeps its task
    assert v.isReportedByCoreTask and (v.dtaskUID, v.dtaskName) == (5, "T5")
    v._UpdateTaskInfo(False, atsk_=Task())
    assert v.isReportedByCoreThread and (v.dtaskUID, v.dtaskName) == (12, "Task_12") and fe.dtaskUID == 5
    v.CleanUp()
    assert c.isInvalid and fe.isValid and v._isInvalid and (v.lcCompID, v.hostThreadID, v._feClone) == (None,) * 3
    assert (v._isFFE, v.isReportedByCoreTask, v.isReportedByCoreThread, v.isReportedByPyThread) == (
        False, False, False, True)
    v.CleanUp()


def test_text_forms():
    fe = fatal()
    v = view(fe)
    head = text("eLcFaultView_ToString_01", 5, C.eTMgr.compactName, -10420, text("eMisc_Shared_FmtStr_011", "T5", 5))
    assert v.asCompactString == head + text("eMisc_Shared_FmtStr_016", "boom")
    assert v.asVerboseString == head + text("eMisc_Shared_FmtStr_012", v._feClone.ToString())
    assert v.ToString() == v.asVerboseString == str(v) == v._LcFaultView__ToString()
    assert v._LcFaultView__ToString(False) == v.asCompactString


@pytest.mark.parametrize("code", [None, ANON])
def test_no_code_and_no_task(code):
    fe = fatal(code=code, task=(None, None))  # the entry names the thread that made it
    v = view(fe)
    assert v.errorCode is None and v.dtaskUID is None
    assert v.asCompactString == text("eLcFaultView_ToString_01", None, C.eTMgr.compactName, "-", text(
        "eMisc_Shared_FmtStr_011", fe.dtaskName, 99)) + text("eMisc_Shared_FmtStr_016", "boom")


def test_invalid_view():
    gone = fatal()
    gone._ForceCleanUp()
    v = view(gone, rtt=True, ffe=True)
    assert not v.isValid and v._isInvalid and v._feClone is None
    assert (v.dtaskUID, v.dtaskName, v.errorMessage, v.errorCode, v.errorImpact) == (None,) * 5
    assert (v.asCompactString, v.asVerboseString, v.ToString(), str(v)) == (None, None, None, "")
    v._UpdateTaskInfo(False, Task())
    v.CleanUp()
    assert (v.lcCompID, v.hostThreadID, v.hostThreadName, v._isFFE, v.isReportedByCoreTask) == (
        C.eTMgr, 99, "host", True, True)
    with pytest.raises(TypeError):
        _LcFaultView(C.eTMgr, None, None, None, None, None)  # keyword-only
