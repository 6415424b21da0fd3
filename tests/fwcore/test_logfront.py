"""Logging interface: every function reaches the log manager while one exists and its
vanilla twin otherwise."""
import pytest

from helpers import same_lines

from redovurava._qrte._duv.fwssys.fwcore.logging import logfront as F, vlogfront as V
from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogFrontOperationOption as O, _ELogType as T
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception import _QvxBaseException

C = EC.FE_00002
XCP = ValueError("bad value")


class FakeChief(_AbsLogChief):
    """Records each request as (log type, the values passed by name)."""

    def __init__(self, result=None):
        super().__init__()
        self.calls, self.result = [], result
        self.summaries = 0

    def _AddLog(self, logType_, **kw):
        self.calls.append((logType_, kw))
        return self.result

    def _PrintSummary(self, *args):
        assert args == ()
        self.summaries += 1

    @property
    def _isReleaseModeEnabled(self):
        return "from-manager"

    def _GetCurrentXTaskError(self):
        return "current-error"

    def _GetCurrentXTaskErrorEntry(self, xuErrUniqueID_):
        return ("entry", xuErrUniqueID_)

    def _ClearCurrentXTaskError(self):
        return True


@pytest.fixture
def chief():
    fake = FakeChief()
    _AbsLogChief._sgltn = fake
    yield fake
    _AbsLogChief._sgltn = None


# (function, args, kwargs, log type, values to _AddLog, vanilla twin, its args, its kwargs)
ROUTED = [
    ("_LogNewline", (), {}, T.FREE, {"msg_": "\n"}, "_LogNewline", (), {}),
    ("_LogFree", ("free",), {}, T.FREE, {"msg_": "free"}, "_LogFree", ("free",), {}),
    ("_XLogTrace", ("t",), {}, T.XTRC, {"msg_": "t"}, "_XLogTrace", ("t",), {}),
    ("_XLogDebug", ("d",), {}, T.XDBG, {"msg_": "d"}, "_XLogDebug", ("d",), {}),
    ("_LogInfo", ("i",), {}, T.INF, {"msg_": "i"}, "_LogInfo", ("i",), {}),
    ("_XLogInfo", ("i",), {"bAC_": True}, T.XINF, {"msg_": "i"}, "_XLogInfo", ("i",), {"bAC_": True}),
    ("_XLogInfo", ("i",), {}, T.XINF, {"msg_": "i"}, "_XLogInfo", ("i",), {"bAC_": False}),
    ("_LogWarning", ("w",), {}, T.WNG, {"msg_": "w"}, "_LogWarning", ("w",), {}),
    ("_XLogWarning", ("w", True), {}, T.XWNG, {"msg_": "w"}, "_XLogWarning", ("w",), {"bAC_": True}),
    ("_LogErrorEC", (C,), {}, T.ERR, {"msg_": None, "errCode_": C}, "_LogErrorEC", (C, None), {}),
    ("_XLogErrorEC", (7, "e"), {}, T.XERR, {"msg_": "e", "errCode_": 7, "logfrontOpOption_": None},
     "_XLogErrorEC", (7, "e"), {"bECSM_": False}),
    ("_XLogErrorEC", (7, "e"), {"bECSM_": True}, T.XERR,
     {"msg_": "e", "errCode_": 7, "logfrontOpOption_": O.eStrictEcMatch}, "_XLogErrorEC", (7, "e"),
     {"bECSM_": True}),
    ("_LogNotSupportedEC", (C, "n"), {}, T.ERR_NSY, {"msg_": "n", "errCode_": C}, "_LogNotSupportedEC", (C, "n"),
     {}),
    ("_XLogNotSupportedEC", (8,), {}, T.XERR_NSY, {"msg_": None, "errCode_": 8}, "_XLogNotSupportedEC",
     (8, None), {}),
    ("_PrintException", (XCP,), {}, T.FTL, {"msg_": XCP, "logfrontOpOption_": O.ePrintXcpOnly},
     "_PrintException", (XCP,), {}),
    ("_LogFatalEC", (C, "f"), {}, T.FTL, {"msg_": "f", "errCode_": C}, "_LogFatalEC", (C, "f"), {}),
    ("_LogBadUseEC", (C,), {}, T.FTL_BU, {"msg_": None, "errCode_": C}, "_LogBadUseEC", (C, None), {}),
    ("_LogImplErrorEC", (C, "i"), {}, T.FTL_IE, {"msg_": "i", "errCode_": C}, "_LogImplErrorEC", (C, "i"), {}),
    ("_LogNotImplementedEC", (C, "n"), {}, T.FTL_NIY, {"msg_": "n", "errCode_": C}, "_LogNotImplementedEC",
     (C, "n"), {}),
    ("_LogSysErrorEC", (C, "s"), {}, T.FTL_SOE, {"msg_": "s", "errCode_": C}, "_LogSysErrorEC", (C, "s"), {}),
    ("_XLogFatalEC", (9, "x"), {}, T.XFTL, {"msg_": "x", "errCode_": 9, "logfrontOpOption_": None},
     "_XLogFatalEC", (9, "x"), {"bECSM_": False}),
    ("_XLogFatalEC", (9, "x", True), {}, T.XFTL,
     {"msg_": "x", "errCode_": 9, "logfrontOpOption_": O.eStrictEcMatch}, "_XLogFatalEC", (9, "x"),
     {"bECSM_": True}),
    ("_CreateLogFatalEC", (False, 9), {}, T.XFTL, {"msg_": None, "errCode_": 9, "logfrontOpOption_": O.eCreateLogOnly},
     "_LogImplErrorEC", (9, None), {}),
    ("_CreateLogFatalEC", (True, C, "m", True), {}, T.FTL,
     {"msg_": "m", "errCode_": C, "logfrontOpOption_": O.eCreateLogOnlyByAbortCmd}, "_LogImplErrorEC", (C, "m"), {}),
    ("_CreateLogImplErrorEC", (C, "m"), {}, T.FTL_IE,
     {"msg_": "m", "errCode_": C, "logfrontOpOption_": O.eCreateLogOnly}, "_LogImplErrorEC", (C, "m"), {}),
]


def _id(row):
    return f"{row[0]}{row[1]}{row[2]}"


@pytest.mark.parametrize("row", ROUTED, ids=_id)
def test_without_manager_the_vanilla_twin_prints(row, capsys, reports):
    name, args, kwargs, _, _, twin, targs, tkwargs = row
    assert _AbsLogChief.GetInstance() is None
    capsys.readouterr()
    assert getattr(F, name)(*args, **kwargs) is None
    out = capsys.readouterr().out
    assert len(reports.take()) == 1
    getattr(V, twin)(*targs, **tkwargs)
    assert same_lines(out) == same_lines(capsys.readouterr().out)


@pytest.mark.parametrize("row", ROUTED, ids=_id)
def test_with_manager_one_request(row, chief, capsys, reports):
    name, args, kwargs, ltype, values, *_ = row
    result = getattr(F, name)(*args, **kwargs)
    assert chief.calls == [(ltype, values)]
    assert len(reports.take()) == 1
    assert type(chief.calls[0][0]) is T
    assert result is None and capsys.readouterr().out == ""


@pytest.mark.parametrize("name, args", [("_LogFatalEC", (C,)), ("_LogBadUseEC", (C,)), ("_LogImplErrorEC", (C,)),
                                        ("_LogNotImplementedEC", (C,)), ("_LogSysErrorEC", (C,)),
                                        ("_XLogFatalEC", (3,))])
def test_fatal_requests_raise_the_managers_exception(name, args, chief):
    chief.result = RuntimeError("the fatal entry's exception")
    with pytest.raises(RuntimeError) as info:
        getattr(F, name)(*args)
    assert info.value is chief.result


def test_non_fatal_and_create_only_requests_raise_nothing(chief):
    chief.result = RuntimeError("never raised")
    F._LogErrorEC(C)
    F._LogSysExceptionEC(C, None, XCP, "tb")
    F._PrintException(XCP)
    assert F._CreateLogFatalEC(True, C) is chief.result
    assert F._CreateLogImplErrorEC(C) is chief.result


def test_info_and_warning_types_follow_the_silent_framework_level(chief, reports):
    silent = "_VLoggingImpl__bFWLLSM"
    setattr(V._VLoggingImpl, silent, True)
    try:
        F._XLogInfo("i")
        F._XLogWarning("w")
        F._XLogWarning("w", bAC_=True)
    finally:
        setattr(V._VLoggingImpl, silent, False)
    assert [c[0] for c in chief.calls] == [T.INF, T.WNG, T.XWNG]
    assert [r.log_type for r in reports.take()] == ["INF", "WNG", "XWNG"]


def test_the_log_class_attributes_read_on_each_line_follow_a_monkeypatch_and_its_undo(chief, monkeypatch):
    """The log manager's slot and the silent framework level are class attributes that the next
    line reads as assigned, a patch and its undo included."""
    other = FakeChief()
    monkeypatch.setattr(_AbsLogChief, "_sgltn", other)
    monkeypatch.setattr(V._VLoggingImpl, "_VLoggingImpl__bFWLLSM", True)
    F._XLogInfo("patched")
    assert V._VLoggingImpl._IsSilentFwLogLevel() is True
    monkeypatch.undo()
    F._XLogInfo("undone")
    assert V._VLoggingImpl._IsSilentFwLogLevel() is False
    assert other.calls == [(T.INF, {"msg_": "patched"})] and chief.calls == [(T.XINF, {"msg_": "undone"})]
    del _AbsLogChief._sgltn  # the slot removed: no manager; put back, the next line reaches it
    F._LogInfo("unrouted")
    _AbsLogChief._sgltn = chief
    F._LogInfo("routed")
    assert chief.calls[1:] == [(T.INF, {"msg_": "routed"})]


def test_requests_that_never_reach_the_manager(chief, capsys):
    for name, args, twin, targs, tkwargs in [("_LogKPI", ("k",), "_LogKPI", ("k",), {"bForce_": True}),
                                             ("_LogUrgentWarning", ("u",), "_LogUrgentWarning", ("u",),
                                              {"bForce_": True}),
                                             ("_LogOEC", (True, C), "_LogOEC", (True, C), {})]:
        assert getattr(F, name)(*args) is None
        out = capsys.readouterr().out
        getattr(V, twin)(*targs, **tkwargs)
        assert same_lines(out) == same_lines(capsys.readouterr().out)
        assert out or name != "_LogOEC"  # KPI lines pass only a level that enables them
    assert chief.calls == []


def test_system_exception_reports(chief, capsys):
    F._LogSysExceptionEC(C, None, XCP, "tb")
    F._LogSysExceptionEC(C, "m", XCP, None)
    try:
        raise XCP
    except ValueError:
        tb = F._GetFormattedTraceback()
        F._XLogSysExceptionEC(5, None, XCP, bECSM_=True)
    assert chief.calls == [
        (T.FTL_SOX, {"msg_": "Caught system exception", "errCode_": C, "sysOpXcp_": XCP, "xcpTraceback_": "tb"}),
        (T.FTL_SOX, {"msg_": "m", "errCode_": C, "sysOpXcp_": XCP, "xcpTraceback_": None}),
        (T.XFTL_SOX, {"msg_": "Caught system exception", "errCode_": 5, "sysOpXcp_": XCP, "xcpTraceback_": tb,
                      "logfrontOpOption_": O.eStrictEcMatch}),
    ]


@pytest.mark.parametrize("msg, xcp, tb, composed", [
    (None, XCP, None, "sysOpXcp: bad value"),
    ("m", XCP, "T", "m\nsysOpXcp: bad value\ntraceback: T"),
    ("", XCP, None, "\nsysOpXcp: bad value"),
    (None, None, "T", None),
    ("m", None, "T", "m"),
])
def test_system_exception_message_without_manager(msg, xcp, tb, composed, capsys):
    F._LogSysExceptionEC(C, msg, xcp, tb)
    out = capsys.readouterr().out
    V._LogSysExceptionEC(C, composed)
    assert same_lines(out) == same_lines(capsys.readouterr().out)


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


UNPRINTABLE = "Unprintable (its text cannot be formed, RuntimeError: no text)"


@pytest.mark.parametrize("make, shown", [(lambda: ValueError("bad value"), "bad value"), (lambda: None, None),
                                         (Unprintable, UNPRINTABLE)])
def test_application_fault_prints_as_its_fatal_line_without_manager(make, shown, capsys):
    """The exception goes with its own traceback, here while another one is handled."""
    xcp = make()
    tb = None
    if xcp is not None:
        try:
            raise xcp
        except BaseException:
            tb = F._GetFormattedTraceback()
    try:
        raise KeyError("handled meanwhile")
    except KeyError:
        F._XLogSysExceptionEC(5, "m", xcp, bECSM_=True)
    out = capsys.readouterr().out
    V._XLogFatalEC(5, "m" if xcp is None else f"m\nsysOpXcp: {shown}\ntraceback: {tb}", bECSM_=True)
    assert same_lines(out) == same_lines(capsys.readouterr().out) != ""


def test_application_fault_with_odd_exceptions(chief):
    F._XLogSysExceptionEC(5, "m", None)
    unprintable = Unprintable()
    F._XLogSysExceptionEC(None, None, unprintable, bECSM_=True)
    (t1, kw1), (t2, kw2) = chief.calls
    assert (t1, kw1) == (T.XFTL, {"msg_": "m", "errCode_": 5, "logfrontOpOption_": None})
    # The exception itself goes on: the log manager forms its text (a text naming its class here,
    # _QvxBaseException) as it wraps it, before it takes a lock.
    assert t2 is T.XFTL_SOX and (kw2["msg_"], kw2["logfrontOpOption_"]) == ("Caught system exception", O.eStrictEcMatch)
    assert kw2["sysOpXcp_"] is unprintable
    assert _QvxBaseException(unprintable).message == UNPRINTABLE


class FwBaseXcp(_QvxBaseException):
    """A framework base exception as the exception roots will mark it."""

    isQvxBaseXcp = True


def test_unhandled_framework_exception(chief, capsys):
    qvx = FwBaseXcp(XCP, "tb")
    F._LogUnhandledQvxBaseXcpEC(C, qvx)
    assert chief.calls == [(T.FTL_SOX, {"msg_": None, "errCode_": C, "sysOpXcp_": None, "xcpTraceback_": None,
                                        "unhQvxBaseXcp_": qvx})]
    chief.calls.clear()

    class NotBase:
        isQvxBaseXcp = False

    class NoneMember:
        isQvxBaseXcp = None

    for obj in (XCP, NotBase(), NoneMember()):
        capsys.readouterr()
        F._LogUnhandledQvxBaseXcpEC(C, obj)
        out = capsys.readouterr().out
        V._PrintException(obj, bForce_=True)
        V._LogOEC(True, EC.VFE_00436)
        assert same_lines(out) == same_lines(capsys.readouterr().out)
    assert chief.calls == []


def test_unhandled_framework_exception_without_manager(capsys):
    F._LogUnhandledQvxBaseXcpEC(C, XCP)
    out = capsys.readouterr().out
    V._PrintException(XCP, True)
    assert same_lines(out) == same_lines(capsys.readouterr().out)


def test_task_errors_and_queries(capsys):
    assert F._GetCurrentXTaskError() is None and F._GetCurrentXTaskErrorEntry(3) is None
    assert F._ClearCurrentXTaskError() is False
    assert F._SetXErrorEC(1, "m") is None and F._SetXFatalErrorEC(1) is None
    assert F._PrintSummary() is None
    assert F._IsReleaseModeEnabled() is V._IsReleaseModeEnabled()
    assert capsys.readouterr().out == ""
    fake = FakeChief()
    _AbsLogChief._sgltn = fake
    try:
        assert F._GetCurrentXTaskError() == "current-error"
        assert F._GetCurrentXTaskErrorEntry(xuErrUniqueID_=3) == ("entry", 3)
        assert F._ClearCurrentXTaskError() is True
        F._SetXErrorEC(1, "m")
        F._SetXFatalErrorEC(2)
        assert F._PrintSummary() is None and fake.summaries == 1
        assert F._IsReleaseModeEnabled() == "from-manager"
    finally:
        _AbsLogChief._sgltn = None
    assert fake.calls == [(T.XERR, {"msg_": "m", "errCode_": 1, "logfrontOpOption_": O.eSetErrorOnly}),
                          (T.XFTL, {"msg_": None, "errCode_": 2, "logfrontOpOption_": O.eSetErrorOnly})]


def test_manager_of_another_kind_and_the_abstract_base(capsys):
    class Plain:
        def __init__(self):
            self.calls = []

        def _AddLog(self, *args, **kw):
            self.calls.append((args, kw))

    plain = Plain()
    _AbsLogChief._sgltn = plain
    try:
        F._LogInfo("x")
    finally:
        _AbsLogChief._sgltn = None
    assert plain.calls == [((T.INF,), {"msg_": "x"})]
    base = _AbsLogChief()
    assert _AbsLogChief.GetInstance() is None
    _AbsLogChief._sgltn = base
    try:
        F._LogFatalEC(C)  # the base answers None: nothing is raised
        assert F._GetCurrentXTaskError() is None and F._ClearCurrentXTaskError() is None
        assert _AbsLogChief.GetInstance() is _AbsLogChief.GetInstance() is base
    finally:
        _AbsLogChief._sgltn = None
    assert base._AddLog(T.INF) is None and base.ToString() is None and base.CleanUp() is None


def test_request_keeps_the_manager_it_found():
    """A manager released while a request runs still serves that request."""

    class Releasing(FakeChief):
        def _AddLog(self, logType_, **kw):
            _AbsLogChief._sgltn = None
            return super()._AddLog(logType_, **kw)

    fake = Releasing()
    _AbsLogChief._sgltn = fake
    del fake
    F._LogWarning("w")
    assert _AbsLogChief.GetInstance() is None


@pytest.mark.parametrize("call, message", [
    (lambda: F._LogErrorEC(), "missing required argument 'errCode_'"),
    (lambda: F._LogErrorEC(C, "m", "x"), "takes at most 2 arguments"),
    (lambda: F._LogErrorEC(C, msg="m"), "unexpected keyword argument 'msg'"),
    (lambda: F._LogErrorEC(C, errCode_=C), "multiple values for argument 'errCode_'"),
])
def test_argument_errors_name_the_function(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_signatures_are_inspectable():
    import inspect

    assert str(inspect.signature(F._XLogErrorEC)) == "(errCode_, msg_=None, bECSM_=False)"
    assert str(inspect.signature(F._LogNewline)) == "()"
    F._LogFree(msg_="by name")


def test_functions_pickle_by_reference():
    import pickle

    from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _LogUtil

    for fn in (F._LogInfo, F._XLogErrorEC, _LogUtil.GetEnabledLogTypeGroup):
        assert pickle.loads(pickle.dumps(fn)) is fn
