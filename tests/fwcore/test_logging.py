"""Logging front ends: the vanilla console line of each kind of report, and the report the
tests' report log receives for it (exactly one per request, whichever front end took it)."""
import pytest
from helpers import code, same_lines

from redovurava._qrte._duv.fwssys.fwcore.logging import logfront as lf, rlogfront as rlf, vlogfront as vlf

XCP = ValueError("bad value")
FE420, UE34 = code("FE_00420"), code("UE_00034")


def oec(fatal, value, rel):
    kind = "fatal" if fatal else "user"
    line = f"[<time>][{'FTL' if fatal else 'ERR'}] Internal {kind} error, error code: {value}"
    return "[<uid>] " + line if rel else line


# (call, console line in release mode, outside it, report as (log type, code, text, fatal flag,
# exception, traceback)); the framework log level is eWarning.
CASES = {
    "oec_fatal": (lambda m: m._LogOEC(True, FE420), oec(True, FE420, True), oec(True, FE420, False),
                  ("FTL", FE420, None, True, None, None)),
    "oec_user": (lambda m: m._LogOEC(False, FE420), oec(False, FE420, True), oec(False, FE420, False),
                 ("ERR", FE420, None, False, None, None)),
    "error": (lambda m: m._LogErrorEC(UE34, "no such callback"), oec(False, UE34, True),
              f"[<time>][ERR({UE34})] no such callback", ("ERR", UE34, "no such callback", None, None, None)),
    "fatal_no_text": (lambda m: m._LogFatalEC(FE420), oec(True, FE420, True), f"[<time>][FTL({FE420})] -",
                      ("FTL", FE420, None, None, None, None)),
    "bad_use": (lambda m: m._LogBadUseEC(FE420, "t"), oec(True, FE420, True), f"[<time>][FTL({FE420})] t",
                ("FTL_BU", FE420, "t", None, None, None)),
    "impl_error": (lambda m: m._LogImplErrorEC(FE420, "t"), oec(True, FE420, True), f"[<time>][FTL({FE420})] t",
                   ("FTL_IE", FE420, "t", None, None, None)),
    "sys_exception": (lambda m: m._LogSysExceptionEC(FE420, "open failed:", XCP, "Traceback ..."),
                      oec(True, FE420, True),
                      f"[<time>][FTL({FE420})] open failed:\nsysOpXcp: bad value\ntraceback: Traceback ...",
                      ("FTL_SOX", FE420, "open failed:", None, XCP, "Traceback ...")),
    "sys_exception_code": (lambda m: m._LogSysExceptionEC(FE420, "open failed:"), oec(True, FE420, True),
                           f"[<time>][FTL({FE420})] open failed:", ("FTL_SOX", FE420, "open failed:", None, None, None)),
    "warning": (lambda m: m._LogWarning("careful"), None, "[<time>][WNG] careful",
                ("WNG", None, "careful", None, None, None)),
    "x_warning": (lambda m: m._XLogWarning("careful", True), "[<time>][XWNG] careful", "[<time>][XWNG] careful",
                  ("XWNG", None, "careful", None, None, None)),
    "info": (lambda m: m._LogInfo("note"), None, None, ("INF", None, "note", None, None, None)),
    "exception": (lambda m: m._PrintException(XCP), None, "Exception ValueError: bad value",
                  ("FTL", None, None, None, XCP, None)),
}
FRONT_ENDS = {
    "logfront": (lf, ["oec_fatal", "oec_user", "error", "fatal_no_text", "bad_use", "impl_error", "sys_exception",
                      "warning", "x_warning", "exception"]),
    "vlogfront": (vlf, ["oec_fatal", "oec_user", "error", "fatal_no_text", "bad_use", "impl_error",
                        "sys_exception_code", "warning", "x_warning", "info", "exception"]),
    "rlogfront": (rlf, ["oec_fatal", "oec_user", "error"]),
}


@pytest.mark.parametrize("rel", [True, False], ids=["release", "debug"])
@pytest.mark.parametrize(
    "module, case", [pytest.param(m, c, id=f"{name}-{c}") for name, (m, cs) in FRONT_ENDS.items() for c in cs]
)
def test_console_line_and_report(module, case, rel, capsys, reports, log_config):
    log_config(rel=rel, level="eWarning")
    call, line_rel, line_dbg, report = CASES[case]
    line = line_rel if rel else line_dbg
    assert call(module) is None
    assert same_lines(capsys.readouterr().out) == ("" if line is None else line + "\n")
    assert [tuple(r) for r in reports.take()] == [report]


def test_error_code_given_as_member_is_reported_by_its_signed_value(reports):
    from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    lf._LogBadUseEC(_EFwErrorCode.FE_00420, None)
    rlf._LogOEC(True, _EFwErrorCode.FE_00420)
    assert reports.codes() == [FE420, FE420]
