"""Logging front ends: the vanilla console line of each kind of report, and the report the
tests' report log receives for it (exactly one per request, whichever front end took it)."""
import pytest
from helpers import code

from redovurava._qrte._duv.fwssys.fwcore.logging import logfront as lf, rlogfront as rlf, vlogfront as vlf

XCP = ValueError("bad value")
FE420, UE34 = code("FE_00420"), code("UE_00034")


def oec(fatal, value):
    kind = "fatal" if fatal else "user"
    return f"[RDV][{'FTL' if fatal else 'ERR'}] Internal {kind} error, error code: {value}"


# (call, console line, report as (log type, code, text, fatal flag, exception, traceback))
CASES = {
    "oec_fatal": (lambda m: m._LogOEC(True, FE420), oec(True, FE420), ("FTL", FE420, None, True, None, None)),
    "oec_user": (lambda m: m._LogOEC(False, FE420), oec(False, FE420), ("ERR", FE420, None, False, None, None)),
    "error": (lambda m: m._LogErrorEC(UE34, "no such callback"), f"[RDV][ERR] [{UE34}] no such callback",
              ("ERR", UE34, "no such callback", None, None, None)),
    "fatal_no_text": (lambda m: m._LogFatalEC(FE420), f"[RDV][FTL] [{FE420}]", ("FTL", FE420, None, None, None, None)),
    "bad_use": (lambda m: m._LogBadUseEC(FE420, "t"), f"[RDV][FTL_BU] [{FE420}] t",
                ("FTL_BU", FE420, "t", None, None, None)),
    "impl_error": (lambda m: m._LogImplErrorEC(FE420, "t"), f"[RDV][FTL_IE] [{FE420}] t",
                   ("FTL_IE", FE420, "t", None, None, None)),
    "sys_exception": (lambda m: m._LogSysExceptionEC(FE420, "open failed:", XCP, "Traceback ..."),
                      f"[RDV][FTL_SOX] [{FE420}] open failed:\nsysOpXcp: bad value\ntraceback: Traceback ...",
                      ("FTL_SOX", FE420, "open failed:", None, XCP, "Traceback ...")),
    "sys_exception_code": (lambda m: m._LogSysExceptionEC(FE420, "open failed:"), f"[RDV][FTL_SOX] [{FE420}] open failed:",
                           ("FTL_SOX", FE420, "open failed:", None, None, None)),
    "warning": (lambda m: m._LogWarning("careful"), "[RDV][WNG] careful", ("WNG", None, "careful", None, None, None)),
    "info": (lambda m: m._LogInfo("note"), "[RDV][INF] note", ("INF", None, "note", None, None, None)),
    "exception": (lambda m: m._PrintException(XCP), "Exception ValueError: bad value",
                  ("FTL", None, None, None, XCP, None)),
}
FRONT_ENDS = {
    "logfront": (lf, ["oec_fatal", "oec_user", "error", "fatal_no_text", "bad_use", "impl_error", "sys_exception",
                      "warning", "exception"]),
    "vlogfront": (vlf, ["oec_fatal", "oec_user", "error", "fatal_no_text", "bad_use", "impl_error",
                        "sys_exception_code", "warning", "info", "exception"]),
    "rlogfront": (rlf, ["oec_fatal", "oec_user"]),
}


@pytest.mark.parametrize(
    "module, case", [pytest.param(m, c, id=f"{name}-{c}") for name, (m, cs) in FRONT_ENDS.items() for c in cs]
)
def test_console_line_and_report(module, case, capsys, reports):
    call, line, report = CASES[case]
    assert call(module) is None
    assert capsys.readouterr().out == line + "\n"
    assert [tuple(r) for r in reports.take()] == [report]


def test_error_code_given_as_member_is_reported_by_its_signed_value(reports):
    from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    lf._LogBadUseEC(_EFwErrorCode.FE_00420, None)
    rlf._LogOEC(True, _EFwErrorCode.FE_00420)
    assert reports.codes() == [FE420, FE420]
