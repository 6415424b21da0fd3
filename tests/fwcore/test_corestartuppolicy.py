"""Startup policy and startup configuration."""
import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig
from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from redovurava._qrte._duv.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _LcConfig
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogLevel as L
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine

F = _CoreStartupPolicy._ESUPFlag
PASS = 77


def policy_answers(p):
    return (p.isValid, p._isReleaseModeEnabled, p._isDevModeEnabled, p._lcTargetScope, p._quarvexRootDir,
            p._ToString())


def test_flags():
    assert (F.ebfNone, F.ebfRM) == (0, 1024) and (F.ebfRM.compactName, F.ebfNone.compactName) == ("RM", "None")
    assert F._IsRMSet(F.ebfRM) is True and F._IsRMSet(F.ebfNone) is False
    assert F._AddSUPFlag(F.ebfNone, F.ebfRM) is F.ebfRM and F.__qualname__ == "_CoreStartupPolicy._ESUPFlag"


def test_valid_policy_and_its_clean_up(reports):
    p = _CoreStartupPolicy(PASS)
    root = _CoreTDbEngine._GetQuarvexRootAbsPath()[0]
    assert policy_answers(p) == (True, True, False, _LcConfig.GetTargetScope(), root, "") and p.ToString() == ""
    p.CleanUp()
    p.CleanUpByOwnerRequest(PASS + 1)
    assert p.isValid
    p.CleanUpByOwnerRequest(PASS)
    assert policy_answers(p) == (False, False, False, None, None, None) and p._CoreStartupPolicy__isInvalid
    second = _CoreStartupPolicy(PASS)
    assert policy_answers(second)[:4] == (True, True, False, _LcConfig.GetTargetScope())
    assert _CoreStartupPolicy._CoreStartupPolicy__SUP_BM is F.ebfRM and reports.take() == []


def test_root_directory_not_found(monkeypatch, reports):
    monkeypatch.setattr(_CoreTDbEngine, "_GetQuarvexRootAbsPath", staticmethod(lambda: (None, None)))
    p = _CoreStartupPolicy(PASS)
    assert policy_answers(p) == (False, False, False, None, None, None) and reports.take() == []


def test_first_policy_without_root_records_the_mask_only():
    out = helpers.run_snippet("""
        from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
        from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy as P
        found = _CoreTDbEngine._GetQuarvexRootAbsPath
        _CoreTDbEngine._GetQuarvexRootAbsPath = staticmethod(lambda: (None, None))
        print(P(1).isValid, P._CoreStartupPolicy__SUP_BM.name, P._CoreStartupPolicy__SUP_TS)
        _CoreTDbEngine._GetQuarvexRootAbsPath = found
        print(P(1).isValid, P._CoreStartupPolicy__SUP_TS.name)
        """)
    assert out.split() == ["False", "ebfRM", "None", "True", "eFullIPC"]


# ---------------------------------------------------------------------------------------
# Startup configuration.

class Asked:
    """A policy or options stand-in that records which queries were asked."""

    def __init__(self, **answers):
        self.asked, self.answers = [], answers

    def __getattr__(self, name):
        self.asked.append(name)
        return self.answers[name]


def config_answers(c):
    return (c._isValid, c._isReleaseModeEnabled, c._isSilentFwLogLevel, c._isLogTimestampEnabled,
            c._isLogHighlightingEnabled, c._isLogCallstackEnabled, c._isUserSuppressFwWarningsEnabled,
            c._userLogLevel, c._fwLogLevel, c._ToString())


INVALID = (False, False, False, False, False, False, False, None, None, None)


@pytest.fixture(scope="module")
def policy():
    p = _CoreStartupPolicy(PASS)
    yield p
    p.CleanUpByOwnerRequest(PASS)


def test_invalid_policy_or_options():
    opts = Asked(_isValid=True)
    c = _CoreStartupConfig(PASS, Asked(isValid=False), opts)
    assert config_answers(c) == INVALID and opts.asked == [] and c._myPPass is None
    c.CleanUpByOwnerRequest(PASS)
    c = _CoreStartupConfig(PASS, Asked(isValid=True), Asked(_isValid=False))
    assert config_answers(c) == INVALID


@pytest.mark.parametrize("opts, expected", [
    ([], (True, True, True, True, True, True, False, L.eInfo, L.eError, "")),
    (["--disable_log_timestamp", "--fw_log_level", "warning"],
     (True, True, False, False, True, True, False, L.eInfo, L.eWarning, "")),
    (["--disable_log_highlighting", "--disable_log_callstack", "--log_level", "trace"],
     (True, True, True, True, False, False, False, L.eTrace, L.eError, "")),
])
def test_valid_configuration(policy, opts, expected):
    o = _SvcOptionsImpl(PASS, policy, opts)
    c = _CoreStartupConfig(PASS, policy, o)
    assert config_answers(c) == expected and c.ToString() == ""
    c.CleanUpByOwnerRequest(PASS)
    assert config_answers(c) == INVALID and policy.isValid and o._isValid


def test_levels_are_decoded_from_the_options_words():
    opts = Asked(_isValid=True, _userLogLevel="KPI", _fwLogLevel="loud")
    c = _CoreStartupConfig(PASS, Asked(isValid=True), opts)
    assert (c._userLogLevel, c._fwLogLevel) == (L.eKPI, None)
