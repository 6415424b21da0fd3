"""Start options: the option table, the shared parser, cleaning and parsing the list, the queries."""
import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from redovurava._qrte._duv.fwssys.fwcore.config.svcoptionsimpl import (_EFwStartOptionID as O, _FwStartOptionSpec,
                                                                       _SvcOptionsImpl as S)
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogLevel as L
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID as T

TEXT = _CoreTDbEngine.GetText
PASS = 4711


@pytest.fixture(scope="module")
def policy():
    p = _CoreStartupPolicy(PASS)
    assert p.isValid
    yield p
    p.CleanUpByOwnerRequest(PASS)


def make(policy, opts):
    return S(PASS, policy, opts)


def answers(o):
    return (o._isValid, o._userLogLevel, o._fwLogLevel, o._isLogTimestampDisabled, o._isLogHighlightingDisabled,
            o._isLogCallstackDisabled, o._isSuppressStartPreambleEnabled)


DEFAULT = (True, TEXT(T.eMisc_LogLevel_Info), TEXT(T.eMisc_LogLevel_Error), False, False, False, True)


class MyList(list):
    pass


@pytest.mark.parametrize("opts, expected", [
    (None, DEFAULT),
    ([], DEFAULT),
    (MyList(), DEFAULT),
    (["# comment", 5, None], DEFAULT),
    ([" --disable_log_timestamp ", "\t--disable_log_highlighting"], (True, "info", "error", True, True, False, True)),
    (["--fw_log_level", "warning", "--disable_log_callstack"], (True, "info", "warning", False, False, True, False)),
    (["--fw_log_level", "warning", "--suppress_start_preamble"], (True, "info", "warning", False, False, False, True)),
    (["--log_level", "debug", "--log_level", "trace", "#", "--bad"], (True, "trace", "error", False, False, False, True)),
    (["--fw_log_level", "fatal", "--log_level", "kpi"], (True, "kpi", "fatal", False, False, False, True)),
], ids=repr)
def test_good_options(policy, reports, opts, expected):
    o = make(policy, opts)
    assert answers(o) == expected and reports.take() == []
    kept = []
    for e in opts or []:
        if e.strip().startswith("#"):
            break
        kept.append(e.strip())
    assert o._fwStartOptionsList == kept
    assert o._fwStartOptionsList is not opts and o._isReleaseModeEnabled and not o._isUserSuppressFwWarningsEnabled
    assert o._ToString() == o.ToString() == ""
    o.CleanUpByOwnerRequest(PASS)


USAGE = None


@pytest.mark.parametrize("opts, expected", [
    (["--nope"], [("UE_00190", None), ("UE_00191", "usage")]),
    (["--help"], [("UE_00190", None), ("UE_00191", "usage")]),
    (["--fw_log_level", "loud"], [("UE_00191", "usage")]),
    (["--fw_log_level"], [("UE_00191", "usage")]),
    (("--fw_log_level", "error"), [("UE_00188", "tuple")]),
    (["--disable_log_timestamp", 5], [("UE_00189", "5")]),
    (["--disable_log_timestamp", "  "], [("UE_00189", "'  '")]),
    (["", "# comment"], [("UE_00189", "''")]),
], ids=repr)
def test_bad_options(policy, reports, capfd, opts, expected):
    capfd.readouterr()
    o = make(policy, opts)
    got = reports.take()
    assert [(r.log_type, r.code) for r in got] == [("XERR", helpers.code(c)) for c, _ in expected]
    usage = S._GetUsage()
    for r, (_, part) in zip(got, expected):
        if part == "usage":
            assert r.text.endswith(usage)
        elif part is not None:
            assert part in r.text and "usage" not in r.text
    if isinstance(opts, list) and expected[0][0] == "UE_00189":
        assert got[0].text == TEXT(T.eLogMsg_SvcOptionsImpl_TID_098).format(opts)
    assert capfd.readouterr().err == ""  # the parser itself writes nothing
    assert not o._isValid and o._fwStartOptionsList is None and o._myPPass is None
    parser = S._SvcOptionsImpl__PARSER
    assert parser.isErrorFree and parser.errorMessage is None
    good = make(policy, ["--log_level", "warning"])
    assert good._isValid and good._userLogLevel == "warning" and reports.take() == []


def test_unknown_option_reports_the_error_the_hook_recorded(policy, reports):
    make(policy, ["--nope", "x"])
    first, second = reports.take()
    assert first.text == TEXT(T.eLogMsg_SvcOptionsImpl_TID_092).format(
        "redovurava: error: unrecognized arguments: --nope x\n")
    assert second.text == TEXT(T.eLogMsg_SvcOptionsImpl_TID_096).format(
        "--nope x", "redovurava: error: unrecognized arguments: --nope x\n", S._GetUsage())


def test_option_table(policy):
    make(policy, []).CleanUpByOwnerRequest(PASS)
    get_table = S._SvcOptionsImpl__GetOptionsSpecTable
    table = get_table(policy)
    assert list(table) == list(range(6)) == list(S._SvcOptionsImpl__ALL_OPT_NAME_TABLE)
    assert get_table() is table and get_table(object()) is table and S._GetUnsupportedOptionsNameList() is None
    names = [TEXT(getattr(T, "eSvcOptionsImpl_ArgSpec_Name_" + o.name[1:])) for o in O]
    assert [s.optionName for s in table.values()] == names
    for o in (O.eDisableLogTimestamp, O.eDisableLogHighlighting, O.eDisableLogCallstack, O.eSuppressStartPreamble):
        spec = S._SvcOptionsImpl__GetOptionSpec(o)
        assert spec.optionDefault is False and spec.optionChoices is None and spec.isSupported is True
    user = S._SvcOptionsImpl__GetOptionSpec(O.eUserLogLevel)
    assert user.optionDefault == "info" and user.optionChoices == TEXT(T.eSvcOptionsImpl_ArgSpec_Choices_UserLogLevel).split()
    assert S._SvcOptionsImpl__GetOptionSpec(O.eFwLogLevel).optionDefault == "error"
    usage = S._GetUsage()
    assert usage.startswith("usage: redovurava") and all(n in usage for n in names)


def test_spec_record():
    s = _FwStartOptionSpec("--x", None, "help")
    assert (s.optionName, s.optionDefault, s.optionHelp, s.isSupported, s.optionChoices) == ("--x", None, "help", True, None)
    s.isSupported, s.optionChoices = 0, ("a",)
    assert (s.isSupported, s.optionChoices) == (0, ("a",))


@pytest.mark.parametrize("fw, enabled, silent", [
    ("warning", [L.eFatal, L.eError, L.eWarning], False),
    ("error", [L.eFatal, L.eError], True),
    ("trace", list(L), False),
])
def test_framework_level(policy, fw, enabled, silent):
    o = make(policy, ["--fw_log_level", fw])
    assert [lv for lv in L if o._IsFwLogLevelEnabled(lv)] == enabled and o._IsSilentFwLogLevel() is silent
    assert o._IsFwLogLevelEnabled(2) is False and o._IsFwLogLevelEnabled(None) is False
    assert o._isSuppressStartPreambleEnabled is silent


def test_clean_up(policy):
    o = make(policy, ["--disable_log_timestamp"])
    kept = o._fwStartOptionsList
    o.CleanUpByOwnerRequest(PASS + 1)
    assert o._isValid and kept == ["--disable_log_timestamp"]
    o.CleanUpByOwnerRequest(PASS)
    assert kept == [] and answers(o) == (False, None, None, False, False, False, False) and o._ToString() is None
    assert not o._IsSilentFwLogLevel() and not o._IsFwLogLevelEnabled(L.eFatal) and o._isReleaseModeEnabled
    o.CleanUpByOwnerRequest(PASS)
    assert o._SvcOptionsImpl__isInvalid


def test_first_construction_needs_a_valid_policy():
    out = helpers.run_snippet("""
        from rvtest import report_tap
        from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
        from redovurava._qrte._duv.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl as S, _EFwStartOptionID as O
        from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure
        log = report_tap.start()
        bad = _CoreStartupPolicy(1)
        bad.CleanUpByOwnerRequest(1)
        print(S._SvcOptionsImpl__GetOptionSpec(O.eUserLogLevel), S(1, bad, [])._isValid, S(1, object(), [])._isValid)
        print(S._SvcOptionsImpl__PARSER, S._SvcOptionsImpl__ALL_OPT_SPEC_TABLE, S._GetUsage())
        print([(r[0], r[1].name, r[3]) for r in log])
        print(S(1, _CoreStartupPolicy(2), [])._isValid, S._GetUsage() is not None)
        """, pythonpath=helpers.PKG_ROOT + ":" + helpers.TEST_PKG_ROOT)
    lines = out.splitlines()
    assert lines[-4:-2] == ["None False False", "None None None"]
    assert lines[-2] == str([("FTL", "FE_LCSF_009", True)] * 3)
    assert lines[-1] == "True True"


# The shared parser's formatters take the width the host's help formatter gives itself, read once
# when the parser is built: its usage and help read as the host's own formatter lays them out, under
# each source of the width (COLUMNS, the terminal of the standard output, neither), and building it
# imports no file utilities for the reading.
@pytest.mark.parametrize("columns, tty_columns", [
    (None, None), ("47", None), ("0", None), ("wide", None), (None, 57), ("120", 57), (" 33 ", 57),
], ids=repr)
def test_parser_width_is_the_host_formatters(columns, tty_columns):
    out = helpers.run_snippet(f"""
        import os, sys
        columns, tty_columns = {columns!r}, {tty_columns!r}
        os.environ.pop("COLUMNS", None)
        if columns is not None:
            os.environ["COLUMNS"] = columns
        result_fd = os.dup(1)
        if tty_columns is not None:  # the standard output a terminal of that many columns
            import fcntl, struct, termios
            leader, follower = os.openpty()
            fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, tty_columns, 0, 0))
            os.dup2(follower, 1)
        from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
        from redovurava._qrte._duv.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl as S
        before = "shutil" in sys.modules
        assert S(1, _CoreStartupPolicy(2), [])._isValid
        imported = "shutil" in sys.modules and not before
        import argparse
        parser = S._SvcOptionsImpl__PARSER
        usage, help = S._GetUsage(), parser.format_help()
        parser.formatter_class = argparse.HelpFormatter  # the host's own, reading the width itself
        os.write(result_fd, repr((imported, usage == parser.format_usage(), help == parser.format_help())).encode())
        """, pythonpath=helpers.PKG_ROOT)
    assert out == repr((False, True, True))
