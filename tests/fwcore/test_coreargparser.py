"""The framework's argument parser: errors recorded instead of ending the process."""
import argparse

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.base.coreargparser import _CoreArgParser, _ParsedNamespace
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _SystemInfo


@pytest.fixture
def parser():
    p = _CoreArgParser(prog_="prog")
    assert p.AddArgument("--level", choices=["a", "b"]) is None
    p.AddArgument("--flag", action="store_true")
    return p


def test_new_parser(parser):
    assert parser.isErrorFree and parser.errorMessage is None and parser.prog == "prog"
    assert isinstance(parser, argparse.ArgumentParser) and not parser.add_help and not parser.allow_abbrev
    assert parser.GetUsage() == parser.format_usage() and parser.GetHelp() == parser.format_help()
    assert "-h" not in parser.GetHelp()


def test_parse_into_new_or_given_record(parser):
    a, b = parser.Parse(["--level", "a"]), parser.Parse([])
    assert isinstance(a, _ParsedNamespace) and a is not b and (a.level, a.flag, b.level) == ("a", False, None)
    rec = _ParsedNamespace()
    assert parser.Parse(["--flag"], rec) is rec and rec.flag is True
    assert parser.Parse(["--level", "c"], namespace_=rec) is rec and not parser.isErrorFree


@pytest.mark.parametrize("args, via_hook", [
    (["--level", "c"], False),  # value outside the choices: the host raises its argument error
    (["--level"], False),  # missing value
    (["--lev", "a"], True),  # no abbreviations: an unknown option, reported through the hook
    (["-h"], True),  # no help option
    (["extra"], True),
])
def test_failures_are_recorded_and_nothing_ends(parser, capfd, args, via_hook):
    if via_hook:
        with pytest.raises(Exception) as info:
            parser.Parse(args)
        assert type(info.value) is Exception and info.value.args == (parser.errorMessage,)
        assert parser.errorMessage.startswith("prog: error: ") and parser.errorMessage.endswith("\n")
    else:
        parser.Parse(args)
        assert not parser.errorMessage.startswith("prog") and "\n" not in parser.errorMessage
    assert not parser.isErrorFree and capfd.readouterr() == ("", "")


def test_errors_count_until_cleared(parser):
    parser.Parse(["--level", "c"])
    with pytest.raises(Exception):
        parser.Parse(["--other"])
    assert not parser.isErrorFree and parser._CoreArgParser__c == 2 and "--other" in parser.errorMessage
    parser.ClearError()
    assert parser.isErrorFree and parser.errorMessage is None


def test_hooks_with_the_switch_off(parser, capfd):
    with pytest.raises(Exception, match="^prog: error: bad\n$"):
        parser.error("bad")
    for message in (None, ""):
        assert parser.exit(1, message) is None
    assert capfd.readouterr() == ("", "")
    assert parser.exit(3, "note\n") is None
    assert capfd.readouterr() == ("", "note\n")


def test_before_the_exit_on_error_setting(monkeypatch):
    monkeypatch.setattr(_SystemInfo, "_IsPythonVersionCompatible", staticmethod(lambda *a, **k: False))
    p = _CoreArgParser(prog_="old")
    p.AddArgument("--level", choices=["a"])
    assert p.exit_on_error  # the host's own default: its argument errors go through the hook
    with pytest.raises(Exception):
        p.Parse(["--level", "z"])
    assert p.errorMessage.startswith("old: error: ")


@pytest.mark.parametrize("call, status, err", [
    ("p.Parse(['--level', 'z'])", 2, "usage: prog [-h] [--level {a,b}]\nprog: error: argument --level: invalid choice"),
    ("p.exit(5, 'bye\\n')", 5, "bye\n"),
    ("p.Parse(['-h'])", 0, "usage: prog"),
])
def test_switch_on_ends_the_process(call, status, err):
    import subprocess
    import sys
    code = ("from redovurava._qrte._duv.fwssys.fwcore.base.coreargparser import _CoreArgParser\n"
            "p = _CoreArgParser(prog_='prog', bAddHelp_=True, bExitOnError_=True)\n"
            "p.AddArgument('--level', choices=['a', 'b'])\n" + call + "\nprint('not ended')\n")
    proc = subprocess.run([sys.executable, "-c", code], env=helpers.child_env(), capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == status and "not ended" not in proc.stdout
    assert (proc.stderr if status else proc.stdout).startswith(err)
