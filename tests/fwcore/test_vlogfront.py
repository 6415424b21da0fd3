"""Vanilla logging: its state, the console line as the log-reader agent receives it (text,
colour, record type), the first fatal error, _VSystemExit, internal error reports and the
vanilla logging functions."""
import re

import pytest
from helpers import code

from redovurava._qrte._duv.fwssys.fwcore.logging import logdecls as D, vlogfront as V
from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode as Col, _ELRType
from redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy import _LogRDEnvoy
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd, _SystemInfo
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception import _EQvxXcpType, _QvxBaseException, _QvxException
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

T = D._ELogType
FE420 = code("FE_00420")
TIME = r"\d\d:\d\d:\d\d\.\d\d\d"


def txt(name, *args):
    return _CoreTDbEngine.GetText(_ECoreTextID[name]).format(*args)


class Agent:
    """Stands in for the log-reader agent: records what each _PutLR call hands it."""

    def __init__(self):
        self.lines = []

    def take(self):
        lines, self.lines = self.lines, []
        return lines

    def texts(self):
        return [t for t, _, _ in self.take()]


@pytest.fixture
def agent(monkeypatch, log_config):
    rec = Agent()

    def put(self, lrec_, color_=Col.NONE, logType_=_ELRType.LR_FREE):
        rec.lines.append((lrec_, color_, logType_))

    monkeypatch.setattr(_LogRDEnvoy, "_PutLR", put)
    return rec


def shape(line):
    """A line with its time stamp and unique id replaced by marks."""
    line = re.sub(TIME, "<t>", line)
    return re.sub(r"^\[\d+\] ", "[<uid>] ", line)


# (log type, release mode, framework level, user level, forced) -> (line shape or None, colour)
LINES = [
    (T.INF, True, "eTrace", "eInfo", False, None, None),
    (T.INF, True, "eTrace", "eInfo", True, "[<uid>] [<t>][INF] m", Col.NONE),
    (T.INF, False, "eTrace", "eInfo", False, "[<t>][INF] m", Col.NONE),
    (T.INF, False, "eError", "eInfo", True, None, None),  # forcing never passes a disabled level
    (T.KPI, True, "eKPI", "eInfo", True, "[<t>][KPI] m", Col.BLUE),
    (T.KPI, True, "eWarning", "eInfo", True, None, None),
    (T.WNG, True, "eWarning", "eInfo", True, "[<t>][WNG] m", Col.YELLOW),
    (T.WNG, False, "eWarning", "eInfo", False, "[<t>][WNG] m", Col.YELLOW),
    (T.WNG_URGENT, True, "eFatal", "eFatal", False, "[<uid>] [<t>][WNG][WNG_URGENT] m", Col.RED),
    (T.XWNG_URGENT, True, "eFatal", "eFatal", False, "[<t>][XWNG] m", Col.RED),
    (T.ERR_NSY, True, "eError", "eInfo", True, "[<uid>] [<t>][ERR] m", Col.RED),
    (T.ERR_NSY, False, "eError", "eInfo", False, "[<t>][ERR][ERR_NSY] m", Col.RED),
    (T.FTL_BU, False, "eFatal", "eInfo", False, "[<t>][FTL][FTL_BU] m", Col.RED),
    (T.XERR, True, "eFatal", "eError", False, "[<t>][XERR] m", Col.RED),
    (T.XERR_NSY, True, "eFatal", "eError", False, "[<t>][XERR] m", Col.RED),
    (T.XINF, True, "eTrace", "eError", True, None, None),  # the user level decides for task-API types
    (T.XINF, True, "eFatal", "eInfo", False, "[<t>][XINF] m", Col.NONE),
    (T.XTRC, False, "eTrace", "eTrace", False, "[<t>][XTRC] m", Col.NONE),
    (None, True, "eTrace", "eTrace", False, None, None),
    (None, True, "eFatal", "eFatal", True, "m", Col.NONE),
    (None, False, "eFatal", "eFatal", False, "m", Col.NONE),
]


@pytest.mark.parametrize("lt, rel, level, user, force, line, color", LINES)
def test_console_line(lt, rel, level, user, force, line, color, agent, log_config):
    log_config(rel=rel, level=level, user=user)
    V._VPrint(lt, "m", None, bForce_=force)
    got = agent.take()
    if line is None:
        assert got == []
        return
    ((text, col, rtype),) = got
    assert (shape(text), col, rtype) == (line, color, _ELRType.LR_FREE)


def test_unique_ids_counts_and_release_filter(agent, log_config):
    log_config(rel=True, level="eTrace")
    first = D._LogUniqueID._GetNextUniqueID()
    V._LogInfo("dropped")  # filtered: no id, no count
    V._LogKPI("kpi", bForce_=True)  # forced KPI: an id, but not shown
    V._VPrint(T.XERR, "api", None)  # task-API lines draw no id
    V._VPrint(T.FTL, "fatal", None, bForce_=True)
    texts = agent.texts()
    assert texts[2].startswith(f"[{first + 2}] ")
    assert D._LogUniqueID._GetNextUniqueID() == first + 3
    state = V._VLoggingImpl._GetInstance()
    assert (state._counter[40], state._counter[60], state._counter[70], sum(state._counter.values())) == (1, 1, 1, 3)
    assert V._VLoggingImpl._VLOG_PFX == txt("eMisc_VLogFront_VanillaLogPrefix")


@pytest.mark.parametrize("lt, ecsm, given, warning, shown", [
    (T.ERR, False, EC.FE_00420, None, FE420),  # a member is shown by its signed value
    (T.ERR, False, -(2 ** 63), None, None),  # the anonymous code: dropped silently
    (T.ERR, False, "x", "eMisc_Shared_Logging_001", None),  # invalid: warned about and dropped
    (T.ERR, False, 0, "eMisc_Shared_Logging_001", None),
    (T.ERR, False, 5, "eMisc_Shared_Logging_003", 5),  # a task-API code on a framework line
    (T.XERR, False, -5, None, -5),
    (T.XERR, True, -5, "eMisc_Shared_Logging_002", -5),
    (T.XERR, True, 5, None, 5),
])
def test_error_codes(lt, ecsm, given, warning, shown, agent, log_config):
    log_config(rel=False, level="eWarning", user="eWarning")
    V._VPrint(lt, "m", given, bECSM_=ecsm)
    texts = [shape(t) for t in agent.texts()]
    if warning:
        arg = str(given) if warning.endswith("001") else given
        assert texts.pop(0) == f"[<t>][WNG] {txt(warning, arg)}"
    tag = lt.compactName if lt.value > 0 else lt.name
    assert texts == [f"[<t>][{tag if shown is None else txt('eMisc_Shared_FmtStr_011', tag, shown)}] m"]


def test_untyped_free_and_empty_lines(agent, log_config):
    log_config(rel=False)
    V._VPrint(None, None, None)
    V._VPrint(T.FREE, "free", False)  # a free line: the code is the prefix flag
    V._VPrint(T.FREE, "free", True)
    V._LogFree(None)
    V._LogNewline()
    pfx = txt("eMisc_VLogFront_VanillaLogPrefix")
    assert agent.take() == [(t, Col.NONE, _ELRType.LR_FREE) for t in ("None", "free", pfx + "free", pfx, "")]
    log_config(rel=True)
    V._LogFree(None)
    V._LogFree("x", False)
    V._LogNewline()
    assert agent.texts() == ["", "x"]


def test_colour_is_none_on_windows(agent, log_config, monkeypatch):
    monkeypatch.setattr(_SystemInfo, "_IsPlatformWindows", staticmethod(lambda: True))
    assert [V._GetColor(t) for t in (T.FTL, T.KPI, T.WNG, T.XWNG_URGENT)] == [Col.NONE] * 4
    log_config(rel=False, level="eTrace")
    V._VPrint(T.ERR, "m", None)
    assert agent.take()[0][1] is Col.NONE
    monkeypatch.undo()
    assert [V._GetColor(t) for t in (T.FTL, T.XERR, T.KPI, T.WNG, T.XWNG_URGENT, T.INF, T.XTRC)] == [
        Col.RED, Col.RED, Col.BLUE, Col.YELLOW, Col.RED, Col.NONE, Col.NONE]


# ---------------------------------------------------------------------------------------
# State, first fatal error, VSystemExit


def test_state_singleton_counts_and_injection(log_config):
    S = V._VLoggingImpl
    s = S._GetInstance()
    assert s is S._GetInstance() and s.firstFatalError is None
    assert set(s._counter) == {t._absValue for t in T} and sum(s._counter.values()) == 0
    s._UpdateCounter(T.FTL)
    s._UpdateCounter(T.XFTL)
    assert s._counter[70] == 2 and s._ClearLogHistory() == 2 and s._ClearLogHistory() == 0
    s._SetFirstFatalError(None, "first")
    s._SetFirstFatalError(3, "second")
    rec = s.firstFatalError
    assert (rec.uniqueID, rec.errorMessage) == (None, "first") and rec.ToString() is None and str(rec) == "first"
    s._ClearLogHistory()
    assert s.firstFatalError is None and rec.errorMessage is None
    S._DepInjection(Cmd.eInject, True)
    assert S._GetInstance(False) is None and S._IsSilentFwLogLevel() is True
    S._DepInjection(Cmd.eDeInject, False)
    assert S._IsSilentFwLogLevel() is True
    S._DepInjection(Cmd.eInject, False)
    assert S._IsSilentFwLogLevel() is False
    assert s._ClearLogHistory() is None  # cleaned up by the injection
    s.CleanUp()
    assert S._GetInstance() is not s


def test_vsystem_exit_status_outlives_the_instance(log_config):
    assert V._IsVSystemExitEnabled() is False
    V._SetVSystemExitStatus(True)
    V._VLoggingImpl._DepInjection(Cmd.eDontCare, False)
    assert V._VLoggingImpl._GetInstance()._isVSystemExistEnabled is True and V._IsVSystemExitEnabled()


def test_run_state_register():
    S = V._VLoggingImpl
    before = S._HMDivCE()
    try:
        reg = object()
        S._HMDivCG(reg)
        assert S._HMDivCE() is reg and V._HMDivCE() is reg
    finally:
        S._HMDivCG(before)


def test_first_fatal_line_and_vsystem_exit(agent, log_config):
    log_config(rel=False, level="eError", vse=False)
    V._VPrint(T.FTL_BU, "one", EC.FE_00420)
    V._VPrint(T.FTL, "two", None)
    first = V._GetFirstFatalError()
    (line1, _, _), _ = agent.take()
    assert first.errorMessage == line1 and first.errorCode == FE420 and isinstance(first.uniqueID, int)
    assert str(first) == txt("eMisc_Shared_FmtStr_003", "_VFatalError", first.uniqueID) + txt(
        "eMisc_Shared_FmtStr_010", FE420) + txt("eMisc_Shared_FmtStr_016", line1)
    V._SetVSystemExitStatus(True)
    V._VPrint(T.XFTL, "api", None)  # task-API fatal lines never raise
    with pytest.raises(V._VSystemExit) as e:
        V._VPrint(T.FTL_IE, "three", 7)
    (line3, _, _), = agent.take()[1:]
    x = e.value
    assert (x.xcpType, x.errorCode, x.shortMessage) == (_EQvxXcpType.eVSystemExitException, 7, line3)
    assert str(x) == f"[VSystemExitException][{x.uniqueID}] {line3}" and V._GetFirstFatalError() is first


def test_vsystem_exit_exception(log_config):
    X = V._VSystemExit
    assert X.RaiseException(1, "m") is None  # status off: nothing
    V._SetVSystemExitStatus(True)
    with pytest.raises(X) as e:
        X.RaiseException(12, "m", errCode_=5)
    x = e.value
    assert isinstance(x, _QvxException) and (x.uniqueID, x.errorCode, x.message) == (12, 5, "m")
    c = x.Clone()
    assert (type(c), c.uniqueID, c.errorCode, c.message) == (X, 12, 5, "m")
    w = _QvxBaseException(x)
    assert w.xcpType is _EQvxXcpType.eBaseExceptionVSystemExit and w.message == "m"
    w.CleanUp()  # cleans up the enclosed _VSystemExit too
    assert (x.uniqueID, x.xcpType, x.errorCode, x.Clone(), x.ToString(), str(x)) == (None,) * 5 + ("",)
    x.CleanUp()


# ---------------------------------------------------------------------------------------
# Internal error reports, exception printing


class Register:
    """A fake run-state register: its coordinated shutdown stopped or not."""

    def __init__(self, stopped):
        self.stopped = stopped

    def _HMLZAJ(self):
        return self.stopped


@pytest.mark.parametrize("fatal, kind, lt", [(True, "Fatal", "FTL"), ("yes", "Fatal", "FTL"), (None, "User", "ERR"),
                                             (0, "User", "ERR")])
def test_internal_error_report(fatal, kind, lt, agent, log_config):
    log_config(rel=False, level="eError")
    V._LogOEC(fatal, EC.FE_00420)
    V._LogOEC(fatal, 5)
    assert [(shape(t), c) for t, c, _ in agent.take()] == [
        (f"[<t>][{lt}] " + txt(f"eMisc_VLogFront_AutoGenerated{kind}Error", v), Col.RED) for v in (FE420, 5)]


def test_internal_error_reports_silenced_once_shutdown_stopped(agent, log_config, reports):
    S = V._VLoggingImpl
    before = S._HMDivCE()
    log_config(rel=True, vse=True)
    try:
        S._HMDivCG(Register(True))
        V._LogOEC(True, EC.FE_00420)  # nothing printed, recorded or raised
        assert agent.take() == [] and V._GetFirstFatalError() is None
        S._HMDivCG(Register(False))
        with pytest.raises(V._VSystemExit):
            V._LogOEC(True, EC.FE_00420)
        assert len(agent.take()) == 1
    finally:
        S._HMDivCG(before)
    assert len(reports.take()) == 2  # each request reported once, printed or not


def test_print_exception(agent, log_config):
    V._PrintException(None, True)
    V._PrintException(ValueError("v"))  # release mode: only when forced
    V._PrintException("text", True)
    assert agent.texts() == [txt("eVLogFront_PrintException_FmtStr_01", "str", "text")]
    log_config(rel=False)
    V._PrintException(KeyError("k"))
    assert agent.texts() == [txt("eVLogFront_PrintException_FmtStr_01", "KeyError", "'k'")]


# ---------------------------------------------------------------------------------------
# The vanilla logging functions

CODE_ONLY = [("_LogErrorEC", False), ("_LogNotSupportedEC", False), ("_LogFatalEC", True), ("_LogBadUseEC", True),
             ("_LogImplErrorEC", True), ("_LogNotImplementedEC", True), ("_LogSysErrorEC", True),
             ("_LogSysExceptionEC", True)]


@pytest.mark.parametrize("name, fatal", CODE_ONLY)
def test_code_only_functions(name, fatal, agent, log_config):
    kind, lt = ("Fatal", "FTL") if fatal else ("User", "ERR")
    log_config(rel=True, level="eError", vse=fatal)
    func = getattr(V, name)
    if fatal:
        with pytest.raises(V._VSystemExit):
            func(EC.FE_00420, "dropped")
    else:
        func(EC.FE_00420, "dropped")
    assert [shape(t) for t in agent.texts()] == [f"[<uid>] [<t>][{lt}] " + txt(
        f"eMisc_VLogFront_AutoGenerated{kind}Error", FE420)]


@pytest.mark.parametrize("name, fatal", CODE_ONLY)
def test_code_only_functions_outside_release_mode(name, fatal, agent, log_config):
    """One plain line with level, code and message: no first fatal error, no unique id and
    nothing raised, at any level."""
    lt = "FTL" if fatal else "ERR"
    log_config(rel=False, level="eFatal", vse=True)
    uid = D._LogUniqueID._GetNextUniqueID()
    getattr(V, name)(EC.FE_00420, "shown")
    getattr(V, name)(None)
    assert [(shape(t), c) for t, c, _ in agent.take()] == [(f"[<t>][{lt}({FE420})] shown", Col.RED),
                                                           (f"[<t>][{lt}] -", Col.RED)]
    assert D._LogUniqueID._GetNextUniqueID() == uid + 1 and V._GetFirstFatalError() is None


@pytest.mark.parametrize("call, line", [
    (lambda: V._XLogTrace("m"), "[<t>][XTRC] m"),
    (lambda: V._XLogDebug("m"), "[<t>][XDBG] m"),
    (lambda: V._LogInfo("m"), "[<t>][INF] m"),
    (lambda: V._XLogInfo("m"), "[<t>][XINF] m"),
    (lambda: V._LogKPI("m", True), "[<t>][KPI] m"),
    (lambda: V._LogUrgentWarning("m"), "[<t>][WNG][WNG_URGENT] m"),
    (lambda: V._LogUrgentWarning("m", bForce_=True), "[<t>][WNG] m"),
    (lambda: V._LogWarning("m"), "[<t>][WNG] m"),
    (lambda: V._XLogWarning("m", bAC_=True), "[<t>][XWNG] m"),
    (lambda: V._XLogErrorEC(5, "m"), "[<t>][XERR(5)] m"),
    (lambda: V._XLogNotSupportedEC(5), "[<t>][XERR(5)] -"),
    (lambda: V._XLogFatalEC(5, "m", True), "[<t>][XFTL(5)] m"),
])
def test_logging_functions(call, line, agent, log_config):
    log_config(rel=False, level="eTrace", user="eTrace", vse=True)
    assert call() is None
    assert [shape(t) for t in agent.texts()] == [line]


def test_info_and_warning_types_follow_the_silent_level(agent, log_config):
    log_config(rel=True, level="eTrace", user="eTrace")
    V._VLoggingImpl._DepInjection(Cmd.eInject, True)
    try:
        V._XLogInfo("dropped")  # INF in release mode, not forced
        V._XLogWarning("dropped")
        V._XLogInfo("kept", True)
        assert [shape(t) for t in agent.texts()] == ["[<t>][XINF] kept"]
    finally:
        V._VLoggingImpl._DepInjection(Cmd.eInject, False)
    V._XLogWarning("kept")
    assert [shape(t) for t in agent.texts()] == ["[<t>][XWNG] kept"]
