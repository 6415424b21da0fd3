"""Task-API logging bindings: argument order and options on their way to the logging interface."""
import pytest

from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogFrontOperationOption as O, _ELogType as T
from redovurava._qrte._duv.fwssys.fwmt.api import xlogfrontbase as X

XCP = OSError("disk")


class Chief(_AbsLogChief):
    def __init__(self):
        super().__init__()
        self.calls, self.error = [], None

    def _AddLog(self, logType_, **kw):
        self.calls.append((logType_, kw))

    def _GetCurrentXTaskError(self):
        return self.error

    def _ClearCurrentXTaskError(self):
        return "cleared"


@pytest.fixture
def chief():
    c = Chief()
    _AbsLogChief._sgltn = c
    yield c
    _AbsLogChief._sgltn = None


STRICT = {"logfrontOpOption_": O.eStrictEcMatch}
SET = {"logfrontOpOption_": O.eSetErrorOnly}

ROWS = [
    ("_XLogTrace", ("m",), T.XTRC, {"msg_": "m"}),
    ("_XLogDebug", ("m",), T.XDBG, {"msg_": "m"}),
    ("_XLogInfo", ("m",), T.XINF, {"msg_": "m"}),
    ("_XLogWarning", ("m",), T.XWNG, {"msg_": "m"}),
    ("_XLogError", ("m",), T.XERR, {"msg_": "m", "errCode_": None, **STRICT}),
    ("_XLogErrorEC", ("m",), T.XERR, {"msg_": "m", "errCode_": None, **STRICT}),
    ("_XLogErrorEC", ("m", 5), T.XERR, {"msg_": "m", "errCode_": 5, **STRICT}),
    ("_XLogFatal", ("m",), T.XFTL, {"msg_": "m", "errCode_": None, **STRICT}),
    ("_XLogFatalEC", ("m", 6), T.XFTL, {"msg_": "m", "errCode_": 6, **STRICT}),
    ("_XSetError", ("m",), T.XERR, {"msg_": "m", "errCode_": None, **SET}),
    ("_XSetErrorEC", ("m", 7), T.XERR, {"msg_": "m", "errCode_": 7, **SET}),
    ("_XSetFatalError", ("m",), T.XFTL, {"msg_": "m", "errCode_": None, **SET}),
    ("_XSetFatalErrorEC", ("m", 8), T.XFTL, {"msg_": "m", "errCode_": 8, **SET}),
]


@pytest.mark.parametrize("name, args, ltype, values", ROWS, ids=lambda v: str(v))
def test_bindings_reach_the_manager(name, args, ltype, values, chief):
    assert getattr(X, name)(*args) is None
    assert chief.calls == [(ltype, values)]


def test_fault_reports_take_the_handled_traceback(chief):
    try:
        raise XCP
    except OSError:
        X._XLogFault("m", XCP)
        X._XLogFaultEC(msg_="m", xcp_=XCP, errCode_=4)
    (t1, kw1), (t2, kw2) = chief.calls
    assert t1 is t2 is T.XFTL_SOX
    assert (kw1["errCode_"], kw2["errCode_"], kw1["sysOpXcp_"], kw1["logfrontOpOption_"]) == (None, 4, XCP,
                                                                                              O.eStrictEcMatch)
    assert "OSError: disk" in kw1["xcpTraceback_"]


class Err:
    def __init__(self, fatal):
        self.isFatalError = fatal


def test_error_queries(chief):
    assert (X._XIsErrorFree(), X._XIsFatalErrorFree(), X._XGetCurrentError()) == (True, True, None)
    chief.error = Err(False)
    assert (X._XIsErrorFree(), X._XIsFatalErrorFree(), X._XGetCurrentError()) == (False, True, chief.error)
    chief.error = Err(1)
    assert X._XIsFatalErrorFree() is False
    assert X._XClearCurrentError() == "cleared"


def test_without_manager(capsys):
    assert (X._XIsErrorFree(), X._XIsFatalErrorFree(), X._XGetCurrentError(), X._XClearCurrentError()) == (
        True, True, None, False)
    assert X._XSetErrorEC("m", 1) is None and capsys.readouterr().out == ""
    X._XLogInfo("hello")
    assert "hello" in capsys.readouterr().out


@pytest.mark.parametrize("call", [lambda: X._XSetErrorEC("m"), lambda: X._XLogFaultEC("m", XCP),
                                  lambda: X._XLogInfo("m", bAC_=True), lambda: X._XLogTrace()])
def test_wrong_arguments_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_fatal_binding_passes_the_managers_exception(chief):
    boom = RuntimeError("fatal")
    chief._AddLog = lambda logType_, **kw: boom
    with pytest.raises(RuntimeError) as info:
        X._XLogFatal("m")
    assert info.value is boom
