"""Log entries: record, creation, clean-up, queries, output-format switches, header and text."""
import gc
import threading
import weakref

import pytest
from helpers import code

from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskXPhaseID as X
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T, _LogUtil
from redovurava._qrte._duv.fwssys.fwcore.logging.logitem import _LogItem as L
from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode as C, _LogLine
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID


def fmt(n, *args):
    return _CoreTDbEngine.GetText(_ECoreTextID[f"eMisc_Shared_FmtStr_{n:03d}"]).format(*args)


def text(name, *args):
    return _CoreTDbEngine.GetText(_ECoreTextID[name]).format(*args)


SUFFIXES = ["UniqueID", "Timestamp", "TaskName", "TaskID", "EuNum", "FuncName", "FileName", "LineNo", "Callstack",
            "RaisedByInfo", "ErrorImpact", "TExecPhase"]
ARGS = ["includeUniqueID_", "includeTimestamp_", "includeTaskName_", "includeTaskID_", "includeEuNum_",
        "includeFuncName_", "includeFileName_", "includeLineNo_", "includeCallstack_", "includeRaisedByInfo_",
        "includeErrImp_", "includeExecPhase_"]
FW_DEFAULT = dict.fromkeys(ARGS, True)
USER_DEFAULT = dict(zip(ARGS, [False, True, True, True, False, False, True, True, True, True, False, False]))


def switches(user):
    return {a: getattr(L, f"_LogItem__{'u' if user else ''}fmttagIncl{s}") for a, s in zip(ARGS, SUFFIXES)}


def inject(user, **flags):
    L._ClsDepInjection(_EDepInjCmd.eInject, None, user, **{**switches(user), **flags})


@pytest.fixture(autouse=True)
def default_switches():
    yield
    L._ClsDepInjection(_EDepInjCmd.eInject, True)
    L._ClsDepInjection(_EDepInjCmd.eInject, None, False, **FW_DEFAULT)
    L._ClsDepInjection(_EDepInjCmd.eInject, None, True, **USER_DEFAULT)


class ErrEntry(L):
    """An error entry as the error log entries subsystem makes them: its own error answers."""

    def __init__(self, *args, impact=None, ecode=None, cs=None, by=None, nested=None, **kw):
        super().__init__(*args, **kw)
        self.impact, self.ecode, self.cs, self.by, self.nested = impact, ecode, cs, by, nested

    errorImpact = property(lambda self: self.impact)
    _errorCode2String = property(lambda self: None if self.ecode is None else str(self.ecode))
    callstack = property(lambda self: self.cs)
    _causedBySystemException = property(lambda self: self.by)
    _nestedLogXcp = property(lambda self: self.nested)


# ---------------------------------------------------------------------------------------
# Creation, clone, adaptation and clean-up.

@pytest.mark.parametrize("t, msg, stored", [(T.INF, "  hello  ", "hello"), (T.FREE, "  hello  ", "  hello  "),
                                            (T.WNG, None, ""), (T.ERR, "   ", ""), (T.INF, 42, 42),
                                            # a lone surrogate (no encoding writes it) is kept escaped
                                            (T.XFTL, "a\ud800b\udfff", "a\\ud800b\\udfff"),
                                            (T.FREE, "\udc80", "\\udc80"), (T.INF, "é€😀", "é€😀")])
def test_short_message(t, msg, stored):
    e = L(t, shortMsg_=msg)
    assert e.shortMessage == stored
    if isinstance(stored, str):
        str(e).encode("utf-8")  # the entry's text can be written


def test_task_name_with_a_lone_surrogate_is_kept_escaped():
    assert L(T.INF, taskName_="w\ud800").dtaskName == "w\\ud800"


@pytest.mark.parametrize("t, name, fw_switch, user_switch, expected", [
    (T.INF, "  w1  ", True, True, "w1"),
    (T.INF, None, True, True, "<thread>"),
    (T.INF, "   ", False, True, None),
    (T.XINF, None, False, True, "<thread>"),
    (T.XINF, None, True, False, None),
])
def test_task_name_and_its_fallback(t, name, fw_switch, user_switch, expected):
    inject(False, includeTaskName_=fw_switch)
    inject(True, includeTaskName_=user_switch)
    e = L(t, taskName_=name)
    assert e.dtaskName == (threading.current_thread().name if expected == "<thread>" else expected)


@pytest.mark.parametrize("xtask, given", [(False, "t"), (False, None), (True, "t"), (None, "t")])
def test_xtask_flag_removes_the_task_name(xtask, given):
    e = L(T.INF, taskName_=given, bXTaskTask_=xtask)
    assert (e.dtaskName is None) == (xtask is False)


def test_new_entry_fields_and_record():
    e = L(T.WNG_URGENT, taskID_=7, xrn_=3)
    assert (e.uniqueID, e.xrNumber, e.taskXPhase, e.dtaskUID) == (-1, 3, X.eNA, 7)
    line = e._logLine
    assert type(line) is _LogLine and line._recItem is e and line._recType == T.WNG_URGENT._toLRLogType
    assert L(T.INF, taskID_="7").dtaskUID is None


@pytest.mark.parametrize("t, color", [(T.ERR, C.RED), (T.ERR_NSY, C.RED), (T.FTL, C.RED), (T.FTL_BU, C.RED),
                                      (T.KPI, C.BLUE), (T.WNG, C.YELLOW), (T.WNG_URGENT, C.RED),
                                      (T.XWNG_URGENT, C.RED), (T.FREE, C.NONE), (T.TRC, C.NONE), (T.DBG, C.NONE),
                                      (T.INF, C.NONE)])
def test_record_colour(t, color):
    assert L(t)._logLine._recColor is color


@pytest.mark.parametrize("kwargs, report", [
    ({"logType_": 30}, ("FTL", code("VFE_00434"))),
    ({"logType_": 30, "taskName_": 5}, ("FTL", code("VFE_00434"))),
    ({"logType_": T.INF, "taskName_": 5}, ("FTL", code("VFE_00435"))),
    ({"logType_": T.INF, "cloneby_": "no entry"}, ("FTL", code("VFE_00433"))),
    ({"logType_": "bad", "cloneby_": L(T.INF, doSkipSetup_=True)}, None),
    ({"logType_": "bad", "doSkipSetup_": True, "cloneby_": 3}, None),
])
def test_bad_arguments_leave_an_invalid_entry(kwargs, report, reports):
    e = L(**kwargs)
    assert not e.isValid and e.isInvalid
    got = [(r.log_type, r.code) for r in reports.take()]
    assert got == ([report] if report else [])
    e.CleanUp()
    assert reports.take() == []


def test_clone_shares_the_record_and_values(reports):
    src = L(T.ERR, taskName_="a", taskID_=4, shortMsg_="m", xrn_=2)
    src._Adapt(uniqueID_=9, eTaskExecPhaseID_=X.eRblRun)
    c = L(T.INF, cloneby_=src, shortMsg_="ignored")
    assert c._logLine is src._logLine and c._logLine._recItem is src
    assert [getattr(c, n) for n in ("logType", "shortMessage", "dtaskName", "dtaskUID", "uniqueID", "taskXPhase",
                                    "xrNumber", "timestampMS")] == [
        T.ERR, "m", "a", 4, 9, X.eRblRun, 2, src.timestampMS]
    assert src.Clone() is None
    assert [(r.log_type, r.code, r.fatal) for r in reports.take()] == [("ERR", code("VUE_00038"), False)]


def test_adapt():
    e = L(T.INF, taskName_="a")
    e._Adapt()
    assert (e.logType, e.dtaskName) == (T.INF, "a")
    e._Adapt(taskName_="", logType_=T.ERR, shortMsg_=" x ", taskID_="id")
    assert (e.dtaskName, e.isError, e.shortMessage, e.dtaskUID) == ("", True, " x ", "id")
    assert e._logLine._recColor is C.NONE and e._logLine._recType == T.INF._toLRLogType
    seen = []

    class Perm(L):
        def _SetCleanUpPermission(self, bCleanupPermitted_):
            seen.append(bCleanupPermitted_)

    Perm(T.INF)._Adapt(bCleanupPermitted_=False)
    assert seen == [False]


def test_clean_up_paths():
    for finish in ("CleanUp", "_CleanUpLE", "_ForceCleanUp"):
        e = L(T.INF, shortMsg_="m", taskID_=1)
        e._SetCleanUpPermission(False)
        line = e._logLine
        getattr(e, finish)()
        assert (e.isValid, e.logType, e.shortMessage, e._logLine, e.dtaskUID, e.uniqueID) == (False,) + (None,) * 5
        assert line._recItem is e  # the record is not cleaned up by the entry
        e._CleanUpLE()
        e._ForceCleanUp()
        assert str(e) == ""


def test_record_clean_up_releases_a_non_error_entry():
    info, err = L(T.INF), L(T.ERR)
    info._logLine._CleanUp()
    err._logLine._CleanUp()
    assert not info.isValid and err.isValid


def test_unreferenced_entry_and_record_are_collected():
    gc.collect()
    e = L(T.INF, shortMsg_="bye")
    refs = [weakref.ref(e)]
    line = e._logLine
    del e
    assert refs[0]() is not None  # the record keeps its provider
    refs.append(weakref.ref(line))
    del line
    gc.collect()
    assert [r() for r in refs] == [None, None]
    sub = ErrEntry(T.FTL, shortMsg_="x")
    ref = weakref.ref(sub)
    del sub
    gc.collect()
    assert ref() is None


def test_entries_made_on_many_threads():
    made, start = [], threading.Barrier(4)

    def run():
        start.wait()
        made.extend(L(T.INF, shortMsg_=str(i)) for i in range(300))

    threads = [threading.Thread(target=run, name=f"w{i}") for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(e.dtaskName for e in made) == sorted(f"w{i}" for i in range(4) for _ in range(300))


# ---------------------------------------------------------------------------------------
# Queries.

@pytest.mark.parametrize("t, answers", [
    # isError, isUserError, isFatalError, isKPI, isWarning, isFreeLog, isFwApiLog
    (T.ERR_NSY, (True, True, False, False, False, False, False)),
    (T.XERR, (True, True, False, False, False, False, True)),
    (T.FTL_BU, (True, False, True, False, False, False, False)),
    (T.KPI, (False, False, False, True, False, False, False)),
    (T.WNG_URGENT, (False, False, False, False, True, False, False)),
    (T.FREE, (False, False, False, False, False, True, False)),
    (T.DBG, (False,) * 7),
])
def test_group_predicates(t, answers):
    e = L(t)
    assert (e.isError, e.isUserError, e.isFatalError, e.isKPI, e.isWarning, e.isFreeLog, e.isFwApiLog) == answers
    assert e._logTypeGrpID is _LogUtil.GetLogTypeGroup(t)


def test_plain_entry_fixed_answers_and_cleaned_up_entry():
    e = L(T.INF, shortMsg_="s")
    assert (e.hasErrorImpact, e.hasNoErrorImpact, e.hasNoImpactByFrcLinkage, e.isClone, e.isPendingResolution) == (
        False, True, False, False, False)
    assert [getattr(e, n) for n in ("errorImpact", "errorCode", "callstack", "_errorCode2String",
                                    "_causedBySystemException", "_nestedLogXcp", "_taskInstance", "longMessage",
                                    "fileName", "filePath", "functionName", "lineNo")] == [None] * 12
    e.CleanUp()
    assert (e.isValid, e.isInvalid, e.isFwApiLog, e.isError, e._logTypeGrpID, e.message, e.taskXPhase) == (
        False, True, False, False, None, None, X.eNA)
    assert len(e.timestampMS) == 12


def test_overrides_reach_the_public_queries():
    class D(L):
        _isClone = property(lambda self: True)
        _isPendingResolution = property(lambda self: True)
        _xrNumber = property(lambda self: 99)
        _logTypeGrpID = property(lambda self: T.FTL)

        def IsMyTaskError(self, myTID_):
            return True

    d = D(T.INF)
    assert (d.isClone, d.isPendingResolution, d.xrNumber, d.isFatalError, d.isError) == (True, True, 99, True, True)
    assert d.IsForeignTaskError(1) is False


@pytest.mark.parametrize("t, tid, my, mine", [(T.WNG, 7, 7, False), (T.ERR, 7, 7, True), (T.ERR, 8, 7, False),
                                              (T.ERR, 7, None, False), (T.ERR, None, None, False)])
def test_my_and_foreign_task_error(t, tid, my, mine):
    e = L(t, taskID_=tid)
    assert e.IsMyTaskError(my) is mine and e.IsForeignTaskError(myTID_=my) is (not mine)


def test_message_and_file_name():
    class Src(L):
        longMessage = property(lambda self: "long")
        filePath = property(lambda self: "tools/run.py")

    assert Src(T.INF, shortMsg_="").message == ""
    s = Src(T.INF)
    s._Adapt(shortMsg_="short")
    assert s.message == "short" and s.fileName == "run.py"
    s.CleanUp()
    assert s.message == "long"


# ---------------------------------------------------------------------------------------
# Switches.

def test_switch_defaults_and_injection():
    assert switches(False) == FW_DEFAULT and switches(True) == USER_DEFAULT
    assert L._IsCompactOutputFormatEnabled() is True and L._LogItem__bLHE is True
    L._DepInjection(_EDepInjCmd.eInject, False, True, includeUniqueID_=False)
    assert L._LogItem__bLHE is False and switches(True) == USER_DEFAULT
    L._ClsDepInjection(_EDepInjCmd.eDontCare, None, True)
    assert switches(True) == {**USER_DEFAULT, "includeUniqueID_": True, "includeTaskName_": False,
                              "includeTaskID_": False, "includeFuncName_": True}
    assert switches(False) == FW_DEFAULT
    L._ClsDepInjection(_EDepInjCmd.eInject, None, False, includeCallstack_=None, includeEuNum_=False)
    L._ClsDepInjection(_EDepInjCmd.eInject, None, True, includeCallstack_=None)
    assert L._LogItem__fmttagInclCallstack is True and L._LogItem__ufmttagInclCallstack is False
    assert L._LogItem__fmttagInclEuNum is False and L._IsCompactOutputFormatEnabled() is True


# ---------------------------------------------------------------------------------------
# Header and text.

def err_entry(t=T.ERR, phase=X.eRblRun, **kw):
    e = ErrEntry(t, taskName_="tk", taskID_=5, shortMsg_="msg", xrn_=2, impact=I.eByUserError, ecode=-1234, **kw)
    e._Adapt(uniqueID_=17, eTaskExecPhaseID_=phase)
    return e


def test_full_header_every_part():
    e = err_entry()
    ts = e.timestampMS
    block = fmt(6, "tk") + ":" + fmt(6, 5) + fmt(18, 2) + fmt(19, X.eRblRun.value)
    assert e.header == (fmt(10, 17) + fmt(20, ts) + fmt(21, fmt(11, T.ERR.compactName, "EF8"), "-1234") +
                        fmt(10, block))
    assert str(e) == e.header + fmt(16, "msg") == e._recStr == e._logLine._recToStr
    assert e._LogItem__GetHeader() == e._LogItem__GetHeader(True) == e.header


def test_compact_header_of_info_entry():
    e = L(T.INF, taskName_="tk", taskID_=5, xrn_=2)
    e._Adapt(uniqueID_=17)
    assert e.header == fmt(20, e.timestampMS) + fmt(22, T.INF.compactName) + fmt(10, "tk")
    assert str(e) == e.header + fmt(16, "")  # a request without message stores the empty text

    class NoMessage(L):
        shortMessage = property(lambda self: None)

    n = NoMessage(T.INF, taskName_="tk")
    assert str(n) == n.header + " -"


# (switch changes of the framework set, expected header built from the entry)
LAYOUTS = [
    ("short form", dict(includeTimestamp_=False, includeTaskName_=False, includeTaskID_=False,
                        includeFuncName_=False, includeFileName_=False),
     lambda e: fmt(10, 17) + fmt(10, fmt(11, "ERR", "EF8"))),
    ("bracket without time stamp", dict(includeTimestamp_=False),
     lambda e: fmt(10, 17) + "[" + fmt(21, fmt(11, "ERR", "EF8"), "-1234") + fmt(
         10, fmt(6, "tk") + ":" + fmt(6, 5) + fmt(18, 2) + fmt(19, 33))),
    ("no task block", dict(includeTaskName_=False, includeTaskID_=False, includeUniqueID_=False,
                           includeErrImp_=False),
     lambda e: fmt(20, e.timestampMS) + fmt(21, "ERR", "-1234")),
    ("task id only", dict(includeTaskName_=False, includeEuNum_=False, includeExecPhase_=False),
     lambda e: fmt(10, 17) + fmt(20, e.timestampMS) + fmt(21, fmt(11, "ERR", "EF8"), "-1234") + fmt(10, fmt(6, 5))),
]


@pytest.mark.parametrize("name, flags, expected", LAYOUTS, ids=[r[0] for r in LAYOUTS])
def test_full_header_layouts(name, flags, expected):
    inject(False, **flags)
    e = err_entry()
    assert e.header == expected(e)


def test_missing_values_switch_their_parts_off():
    e = ErrEntry(T.ERR, taskName_="tk", impact=I.eNoImpact)  # no task id, unique id still invalid, no code
    e._Adapt(eTaskExecPhaseID_=X.eFwHandling)
    assert e.header == fmt(20, e.timestampMS) + fmt(22, fmt(11, "ERR", "000")) + fmt(10, fmt(6, "tk") + fmt(18, "-") +
                                                                                     fmt(19, 21))
    inject(False, includeTaskName_=False)
    assert e.header == fmt(20, e.timestampMS) + fmt(22, fmt(11, "ERR", "000"))


def test_error_entry_without_phase_takes_the_user_set():
    inject(False, includeErrImp_=True)
    e = err_entry(phase=None)
    user = fmt(20, e.timestampMS) + fmt(21, fmt(11, "ERR", "EF8"), "-1234") + fmt(10, fmt(6, "tk") + ":" + fmt(6, 5))
    assert e.header == user
    inject(False, includeErrImp_=False)
    assert e.header == fmt(20, e.timestampMS) + fmt(21, "ERR", "-1234") + fmt(10, fmt(6, "tk") + ":" + fmt(6, 5))


def test_task_api_entry_shows_the_task_api_group_name():
    e = ErrEntry(T.XERR_NSY, taskName_="tk", ecode=None)
    assert e.header == fmt(20, e.timestampMS) + fmt(22, "XERR") + fmt(10, fmt(6, "tk"))
    w = L(T.XWNG_URGENT, taskName_="tk")
    assert w.header == fmt(20, w.timestampMS) + fmt(22, "XWNG") + fmt(10, "tk")


def test_task_name_filled_by_the_rendering_thread():
    e = L(T.INF, taskName_=None, bXTaskTask_=False)
    assert e.dtaskName is None
    t = threading.Thread(target=lambda: e.header, name="renderer")
    t.start()
    t.join()
    assert e.dtaskName == "renderer" and e.header.endswith(fmt(10, "renderer"))


def test_compact_switches_and_no_header():
    inject(False, includeTimestamp_=False, includeTaskName_=False)
    e = L(T.INF, taskName_="tk")
    assert e.header == fmt(10, T.INF.compactName)
    inject(False, includeTimestamp_=False, includeTaskName_=True)
    assert e.header == "[" + fmt(22, T.INF.compactName) + fmt(10, "tk")
    free = L(T.FREE, shortMsg_="  free text")
    assert free.header is None and str(free) == fmt(16, "  free text").lstrip()
    empty = L(T.INF, doSkipSetup_=True)
    assert empty.header is None and str(empty) == ""


def test_fatal_entry_text_parts():
    e = err_entry(T.FTL, cs="stack line  \n", by="a\nb\n", nested="n1\n\nn2")
    body = e.header + fmt(16, "msg")
    assert str(e) == (body + text("eLogItem_ToString_01", "stack line") + text("eLogItem_ToString_02", "\ta\n\tb") +
                      text("eLogItem_ToString_03", "\tn1\n\t\n\tn2"))
    inject(False, includeCallstack_=False, includeRaisedByInfo_=False)
    assert str(e) == body + text("eLogItem_ToString_03", "\tn1\n\t\n\tn2")
    x = ErrEntry(T.XFTL, shortMsg_="m", cs="stack")
    inject(True, includeCallstack_=False)
    inject(False, includeCallstack_=True)
    assert "stack" not in str(x)
    inject(True, includeCallstack_=True)
    assert str(x).endswith(text("eLogItem_ToString_01", "stack"))
    plain = err_entry(T.ERR, cs="stack", by="b", nested="n")
    assert str(plain) == plain.header + fmt(16, "msg")


def test_message_part_with_both_messages():
    class Both(L):
        longMessage = property(lambda self: "L")

    e = Both(T.WNG, shortMsg_="S", taskName_="tk")
    assert str(e) == e.header + fmt(17, "S", "L")


@pytest.mark.parametrize("t", [T.INF, T.XINF, T.WNG, T.XWNG, T.DBG, T.XTRC, T.KPI, T.WNG_URGENT, T.FREE, T.ERR])
@pytest.mark.parametrize("kw", [dict(shortMsg_="m"), dict(), dict(shortMsg_=42, taskName_="tk"),
                                dict(shortMsg_="a", longMsg_="b")])
def test_record_text_is_the_entry_text(t, kw):
    # A printed plain entry's record text is built directly: it must equal the entry's text.
    e = L(t, **kw)
    assert e._recStr == e.ToString()


def test_record_text_of_a_patched_class_is_its_own_text(monkeypatch):
    """A plain entry's record text is built directly only while the class keeps its own text."""
    monkeypatch.setattr(L, "_ToString", lambda self: "patched")
    e = L(T.INF, shortMsg_="m")
    assert e._recStr == "patched"
