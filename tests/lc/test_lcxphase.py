"""Execution states, the execution-state history, the setup-failure and public failure
records, the lifecycle failure record and the lifecycle result summary."""
import threading

import pytest

import helpers
from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import (
    _ELcKpiID,
    _ELcXPhase as X,
    _LcFailure as F,
    _LcFailureIFImpl,
    _LcSetupFailure,
    _LcXPhaseDriver,
    _LcXPhaseHistory,
)
from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode, _ELRType
from redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy import _LogRDEnvoy
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _CommonDefines as CD, _EDepInjCmd
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID


def txt(name, *args):
    return _CoreTDbEngine.GetText(_ECoreTextID[name]).format(*args)


class View:
    """A failure-cause view as the lifecycle state hands it in."""

    def __init__(self, msg="view failed", ec=-77):
        self.errorMessage, self.errorCode = msg, ec

    def __str__(self):
        return "view"


@pytest.fixture
def hist():
    """A fresh history published to the failure record, no record, no stored state."""
    F._ClearInstance()
    F._SetCurrentLcPhase(None, None)
    h = _LcXPhaseHistory(11)
    F._SetLcXPhaseHistory(h)
    yield h
    F._ClearInstance()
    F._SetCurrentLcPhase(None, None)


@pytest.fixture
def drv():
    return _LcXPhaseDriver(5)


# ---------------------------------------------------------------------------------------
# _ELcXPhase, _ELcKpiID


def test_kpi_ids():
    assert len(_ELcKpiID) == 22
    assert [k.value for k in _ELcKpiID] == list(range(2411, 2433))
    assert _ELcKpiID.eAutoStopEnabledEnd.value == 2432


def test_xphase_values():
    assert X.eShutdownPassed == 1 << 18 and X.eJoinPassed == 1 << 20 and X.eLcRuntimeFailure == 1 << 29
    assert sum(m.value for m in X if 0 < m.value < 256) == 255


@pytest.mark.parametrize(
    "value, exclusive, expected",
    [
        (X.eIdle, {"IsIdle": (True, True)}, {"isFailureFree": True, "hasPassedSetupPhase": False}),
        (X.eRuntimePhase, {"IsIdle": (False, False), "IsRuntimePhase": (True, True)},
         {"isTransitionalMxtStartPhase": False}),
        (X.eMxtAutoStartPhase | X.eSetupPassed, {"IsMxtAutoStartPhase": (True, False)},
         {"isTransitionalMxtStartPhase": False, "hasPassedSetupPhase": True}),
        (X.eMxtPostStartPhase, {}, {"isTransitionalMxtStartPhase": True}),
        (X.eLcSetupFailure, {"IsLcSetupFailure": (True, True)},
         {"isFailureState": True, "isFailureFree": False, "hasLcSetupFailure": True, "hasLcRuntimeFailure": False}),
        (X.eLcSetupFailure | X.eRuntimePhase, {"IsLcSetupFailure": (True, False)},
         {"isFailureState": False, "isFailureFree": False}),
        (X.eLcSetupFailure | X.eLcRuntimeFailure, {}, {"isFailureState": False, "isFailureFree": False}),
        (X.eJoinPassed | X.eStopPassed, {"IsJoinPassed": (True, False), "IsShutdownPassed": (False, False)},
         {"hasPassedJoinPhase": True, "hasPassedStopPhase": True, "hasPassedShutdownPhase": False}),
    ],
)
def test_xphase_tests(value, exclusive, expected):
    for name, (loose, strict) in exclusive.items():
        assert getattr(value, name)() is loose and getattr(value, name)(bExclusively_=True) is strict, name
    for name, answer in expected.items():
        assert getattr(value, name) is answer, name


def test_xphase_static_operations():
    mask = X.ePreConfigPhase | X.eConfigPhase
    assert X.IsLcExecutionStateSet(mask, X.eConfigPhase | X.eRuntimePhase)
    assert not X.IsLcExecutionStateSet(mask, X.eIdle) and not X.IsLcExecutionStateSet(X.eIdle, X.eIdle)
    assert X.AddLcExecutionState(mask, X.eIdle) == mask and X.RemoveLcExecutionState(mask, X.eIdle) == mask
    assert X.AddLcExecutionState(mask, X.eConfigPhase) == mask
    assert X.RemoveLcExecutionState(mask, X.eRuntimePhase) == mask
    assert X.AddLcExecutionState(mask, X.eRuntimePhase) == 35 and isinstance(X.AddLcExecutionState(mask, X.eRuntimePhase), X)
    assert X.RemoveLcExecutionState(mask, X.eConfigPhase) == X.ePreConfigPhase and mask == 3


# ---------------------------------------------------------------------------------------
# _LcXPhaseHistory


def test_history_new_and_cleaned_up(reports):
    h = _LcXPhaseHistory(3)
    props = ["hasReachedRuntimePhase", "hasPassedConfigPhase", "hasPassedBoostPhase", "hasPassedCustomSetupPhase",
             "hasPassedSetupPhase", "hasPassedMxtStartPhase", "hasPassedTeardownPhase", "hasLcSetupFailure",
             "hasLcRuntimeFailure"]
    assert h.isValid and h.isFailureFree and h.IsLcExecutionStateSet(X.ePreConfigPhase)
    assert not any(getattr(h, p) for p in props) and str(h) == ""
    h.CleanUpByOwnerRequest(4)  # wrong pass
    assert h.isValid
    h.CleanUpByOwnerRequest(3)
    assert not h.isValid and h.isFailureFree and not any(getattr(h, p) for p in props)
    h._AddExecutionState(X.eConfigPhase)  # ignored without a report, even without a driver
    h._RemoveExecutionState(X.ePreConfigPhase)
    assert not h.IsLcExecutionStateSet(X.ePreConfigPhase) and not h._HasPassedTransitionalExecutionState(X.eConfigPhase)
    h.CleanUpByOwnerRequest(3)
    assert reports.codes() == []


def test_history_driver_rule(reports, drv):
    h = _LcXPhaseHistory(1)
    h._AddExecutionState(X.eConfigPhase)
    h._AddExecutionState(X.eConfigPhase, object())
    assert not h.IsLcExecutionStateSet(X.eConfigPhase)
    assert reports.codes() == [code("VFE_00325")] * 2
    h._AddExecutionState(X.eConfigPhase, drv)
    h._AddExecutionState(X.eConfigPhase, drv)
    h._AddExecutionState(X.eLcSetupFailure)
    assert h.IsLcExecutionStateSet(X.eConfigPhase) and not h.isFailureFree and h.hasLcSetupFailure
    h._AddExecutionState(X.eLcSetupFailure | X.eLcRuntimeFailure)
    assert not h.hasLcRuntimeFailure and reports.codes() == [code("VFE_00325")]
    h._RemoveExecutionState(X.eRuntimePhase)  # not set, but the driver is tested first
    h._RemoveExecutionState(X.eRuntimePhase, drv)
    h._RemoveExecutionState(X.eLcSetupFailure)
    assert h.isFailureFree and reports.codes() == [code("VFE_00326")]
    h._AddExecutionState("eConfigPhase", None)
    assert reports.codes() == []


def test_history_transitional(reports, drv):
    h = _LcXPhaseHistory(1)
    for s in (X.eConfigPhase, X.eSemiBoostPhase):
        h._AddExecutionState(s, drv)
    assert h.hasPassedConfigPhase and not h.hasPassedBoostPhase
    h._AddExecutionState(X.eCustomSetupPhase, drv)
    assert h.hasPassedBoostPhase and not h.hasPassedCustomSetupPhase
    h._AddExecutionState(X.eSetupPassed, drv)
    assert h.hasPassedCustomSetupPhase and h._HasPassedTransitionalExecutionState(X.eMxtAutoStartPhase) is False
    assert not h._HasPassedTransitionalExecutionState(X.eRuntimePhase)
    h._AddExecutionState(X.eRuntimePhase, drv)
    assert h._HasPassedTransitionalExecutionState(X.eRuntimePhase)
    assert reports.codes() == []
    assert not h._HasPassedTransitionalExecutionState(X.ePreConfigPhase)
    assert not h._HasPassedTransitionalExecutionState(X.eJoinPhase)
    assert reports.codes() == [code("VFE_00327")] * 2
    assert not h.hasPassedTeardownPhase
    for s in (X.eStopPassed, X.eShutdownPassed, X.eJoinPassed):
        h._AddExecutionState(s, drv)
    assert h.hasPassedTeardownPhase


# ---------------------------------------------------------------------------------------
# _LcSetupFailure, _LcFailureIFImpl


@pytest.mark.parametrize(
    "ec, msg, stored_ec, stored_msg, codes",
    [
        (EC.FE_LCSF_098, "bad config", EC.FE_LCSF_098.toSInt, "bad config", []),
        (-12, "  spaced  ", -12, "  spaced  ", []),
        (0, "m", EC.FE_LCSF_999, "m", ["FE_LCSF_999"]),
        (5, None, EC.FE_LCSF_999, "-", ["FE_LCSF_999"]),
        (-(2**63), "m", EC.FE_LCSF_999, "m", ["FE_LCSF_999"]),
        (-3, " \t ", -3, "-", ["VFE_00329"]),
        (-3, 42, -3, "42", ["VFE_00328"]),
        ("x", "", EC.FE_LCSF_999, "-", ["FE_LCSF_999", "VFE_00329"]),
    ],
)
def test_setup_failure_normalises(reports, ec, msg, stored_ec, stored_msg, codes):
    sf = _LcSetupFailure(ec, msg)
    assert sf.isValid and sf.errorCode == stored_ec and sf.errorMessage == stored_msg
    assert type(sf.errorCode) is type(stored_ec)
    assert reports.codes() == [code(c) for c in codes]


def test_setup_failure_text_and_clear():
    sf = _LcSetupFailure(-9, "lost")
    expected = txt("eMisc_Shared_FmtStr_003", "LcSetupFailure", -9) + txt("eMisc_Shared_FmtStr_016", "lost")
    assert sf.ToString() == expected == str(sf)
    sf._ClearLcFailure()
    assert not sf.isValid and sf.errorCode is None and sf.errorMessage is None and sf.ToString() is None
    sf._Update(-4)
    assert sf.isValid and sf.errorMessage == CD._CHAR_SIGN_DASH


def test_public_failure_record():
    import quarvex

    r = _LcFailureIFImpl("text", None, -5)
    assert isinstance(r, quarvex.ILcFailure)
    assert str(r) == "text" and r.errorMessage is None and r.errorCode == -5


# ---------------------------------------------------------------------------------------
# _LcFailure


def test_setup_failure_recorded(hist, reports):
    assert F.IsLcErrorFree() and not F.IsLcNotErrorFree() and F.AsStr() == ""
    F.CheckSetLcSetupFailure(EC.FE_LCSF_098)
    assert not F.IsLcErrorFree() and F.IsLcNotErrorFree() and hist.hasLcSetupFailure
    f = F._GetLcFailure()
    assert (str(f), f.errorMessage, f.errorCode) == ("None", txt("eLogMsg_LcFailure_TID_001"), EC.FE_LCSF_098.toSInt)
    F.CheckSetLcSetupFailure(-2, "second")
    assert F._GetLcFailure().errorCode == EC.FE_LCSF_098.toSInt
    F.CheckSetLcSetupFailure(-2, _ECoreTextID.eMisc_Main, bForce_=True)
    f = F._GetLcFailure()
    assert (f.errorCode, f.errorMessage) == (-2, str(_ECoreTextID.eMisc_Main))
    assert reports.codes() == [code("VFE_00328")]  # a forced update keeps the unresolved message
    F._ClearInstance()
    assert F._LcFailure__GetInstance() is None and not F.IsLcErrorFree()  # the history keeps the flag


class _SubHistory(_LcXPhaseHistory):
    pass


def _published(cls, *states):
    h = cls(12)
    for s in states:
        h._AddExecutionState(s)
    F._SetLcXPhaseHistory(h)
    return h


# steps on the published history (or a newly published one), and whether the failure record then
# answers error-free
HISTORY_STEPS = [
    ([], True),
    ([lambda h: h._AddExecutionState(X.eLcRuntimeFailure)], False),
    ([lambda h: h._AddExecutionState(X.eLcSetupFailure), lambda h: h._RemoveExecutionState(X.eLcSetupFailure)], True),
    ([lambda h: h._AddExecutionState(X.eLcSetupFailure), lambda h: h._CleanUpByOwnerRequest()], True),
    ([lambda h: h._AddExecutionState(X.eLcSetupFailure), lambda h: _published(_LcXPhaseHistory)], True),
    ([lambda h: _published(_LcXPhaseHistory, X.eLcSetupFailure)], False),
    ([lambda h: _published(_SubHistory, X.eLcRuntimeFailure)], False),
    ([lambda h: _published(_SubHistory, X.eLcRuntimeFailure)._CleanUpByOwnerRequest()], True),
    ([lambda h: F.CheckSetLcSetupFailure(-5), lambda h: h._RemoveExecutionState(X.eLcSetupFailure)], True),
]


@pytest.mark.parametrize("steps, free", HISTORY_STEPS)
def test_error_free_follows_the_published_history(hist, reports, steps, free):
    """The error-free query answers from the history published last, after each change of its
    failure states, its clean-up or its replacement (a subclass's history too)."""
    for step in steps:
        step(hist)
    h = F._GetLcXPhaseHistory()
    assert (F.IsLcErrorFree(), F.IsLcNotErrorFree()) == (free, not free)
    assert h.isFailureFree == free


def test_setup_failure_text_id_message(hist):
    F.CheckSetLcSetupFailure(-3, _ECoreTextID.eMisc_Main)
    assert F._GetLcFailure().errorMessage == txt("eMisc_Main")
    assert F.AsStr() == _LcSetupFailure(-3, txt("eMisc_Main")).ToString()


@pytest.mark.parametrize("force", [False, True])
def test_setup_failure_after_setup_passed(hist, reports, drv, force):
    hist._AddExecutionState(X.eSetupPassed, drv)
    F.CheckSetLcSetupFailure(-8, "late", bForce_=force)
    assert reports.codes() == ([] if force else [code("VFE_00338")] * 2)
    assert hist.hasLcSetupFailure and F._GetLcFailure().errorMessage == "late"


@pytest.mark.parametrize("ec, failure", [(-8, "-8: late"), (None, "late")])
def test_setup_failure_while_runtime_failure(hist, reports, ec, failure):
    F._SetCurrentLcPhase("state", View(), 2)
    F.CheckSetLcSetupFailure(ec, "late")
    rs = reports.take()
    assert [r.code for r in rs] == [code("VFE_00337")] * 2
    assert rs[0].text == txt("eLogMsg_LcFailure_TID_003", failure)
    assert F._GetLcFailure().errorCode == -77 and F.AsStr() == "state"


def test_runtime_failure(hist, reports):
    F._SetCurrentLcPhase("s1", None, 3)
    assert F._LcFailure__GetInstance() is None and F._GetCurrentLcPhase() == "s1"
    F._SetCurrentLcPhase("s2", View(), 2)
    f = F._GetLcFailure()
    assert (str(f), f.errorMessage, f.errorCode) == ("s2", "view failed", -77) and hist.hasLcRuntimeFailure
    rec = F._LcFailure__GetInstance()
    F._SetCurrentLcPhase("s3", View(), 5)
    assert F._LcFailure__GetInstance() is rec
    F._SetCurrentLcPhase("s4", View(), 0)
    assert F._LcFailure__GetInstance() is None and not rec.isValid and str(rec) == ""
    assert not F.IsLcErrorFree() and reports.codes() == []


def test_runtime_failure_bad_count(hist, reports):
    F._SetCurrentLcPhase("s", View(), 0)
    assert reports.codes() == [code("VFE_00335")] * 2 + [code("VFE_00978")] * 2
    assert hist.hasLcRuntimeFailure and F._LcFailure__GetInstance() is None


def test_runtime_failure_on_setup_failure(hist, reports):
    F.CheckSetLcSetupFailure(-6, "setup")
    F._SetCurrentLcPhase("now", View(), 1)
    assert reports.codes() == [code("VFE_00977")] * 2
    f = F._GetLcFailure()
    assert (str(f), f.errorMessage, f.errorCode) == ("now", "setup", -6)


def test_runtime_record_without_view(hist):
    F._SetCurrentLcPhase("s", View(), 1)
    F._SetCurrentLcPhase("t", None)  # the stored view becomes absent, the record stays
    f = F._GetLcFailure()
    assert (str(f), f.errorMessage, f.errorCode) == ("t", None, None)


def test_second_record_refused(hist, reports):
    F.CheckSetLcSetupFailure(-6)
    F(3)
    assert reports.codes() == [code("VFE_00332")] * 2
    F(_LcSetupFailure(-1))
    bad = _LcSetupFailure(-1)
    bad._ClearLcFailure()
    F._ClearInstance()
    F(bad)
    assert reports.codes() == [code("VFE_00332")] * 2 + [code("VFE_00334")] * 2


def test_history_injection_ignores_other_values(hist):
    F._SetLcXPhaseHistory(None)
    F._SetLcXPhaseHistory(object())
    assert F._GetLcXPhaseHistory() is hist


def test_without_history():
    out = helpers.run_snippet(
        f"""
        import sys; sys.path.insert(0, {helpers.TEST_PKG_ROOT!r})
        from rvtest import report_tap
        from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure as F
        from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
        reps = report_tap.start()
        a = (F.IsLcErrorFree(), F.IsLcNotErrorFree(), F.IsConfigPhasePassed(), F.IsSetupPhasePassed())
        F._SetCurrentLcPhase("s", object(), 2)
        b = F._LcFailure__GetInstance() is None
        codes = [r[1].name for r in reps]; del reps[:]
        F.CheckSetLcSetupFailure(-4)
        c = (F.IsLcErrorFree(), F.IsLcNotErrorFree(), F.IsConfigPhasePassed(), F.IsSetupPhasePassed(), len(reps))
        print(a, b, codes, c)
        """
    )
    assert out.strip().splitlines()[-1] == ("(True, False, False, False) True ['VFE_00333', 'VFE_00333', 'VFE_00978', 'VFE_00978'] "
                                            "(False, False, False, False, 0)")


@pytest.mark.parametrize("first", ["setup", "runtime"])
def test_concurrent_failures_leave_one_record(hist, reports, first):
    """Setup and runtime failures from two threads at once: exactly one record, no false
    internal errors."""
    for _ in range(200):
        F._ClearInstance()
        go = threading.Barrier(2)

        def setup():
            go.wait()
            F.CheckSetLcSetupFailure(-11, "setup")

        def runtime():
            go.wait()
            F._SetCurrentLcPhase("s", View(), 1)

        ts = [threading.Thread(target=setup), threading.Thread(target=runtime)]
        if first == "runtime":
            ts.reverse()
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        rec = F._LcFailure__GetInstance()
        assert rec is not None and rec.isValid
        # The loser reports only what its own rules say (a runtime failure on a setup
        # record, or a setup failure on a runtime record), never a lost construction.
        codes = set(reports.codes())
        assert codes <= {code("VFE_00977"), code("VFE_00337")}, codes
    F._ClearInstance()


# ---------------------------------------------------------------------------------------
# _PrintLcResult


@pytest.fixture
def lines(monkeypatch, log_config):
    rec = []
    monkeypatch.setattr(_LogRDEnvoy, "_PutLR", lambda self, lrec_, color_=None, logType_=None: rec.append(
        (lrec_, color_, logType_)))
    yield rec
    F._DepInjection(_EDepInjCmd.eInject, False)


def summary(result, details):
    body = txt("eLogMsg_LcFailure_TID_016", txt(result)) + details
    return txt("eLogMsg_LcFailure_TID_017", CD._DASH_LINE_LONG, body, CD._DASH_LINE_SHORT, CD._DASH_LINE_LONG)


def test_result_success_with_state(hist, lines):
    F._SetCurrentLcPhase("first\nsecond", None)
    F._PrintLcResult(bForcePrint_=True)
    details = f"\n{CD._DASH_LINE_SHORT} \tfirst\n{CD._DASH_LINE_SHORT} second"
    assert lines == [(summary("eMisc_LcResultSuccess", details), _EColorCode.GREEN, _ELRType.LR_FREE)]
    lines.clear()
    F._PrintLcResult()  # printed once already
    assert lines == []


def test_result_failure_with_record(hist, lines):
    F.CheckSetLcSetupFailure(-5, "boom")
    F._PrintLcResult(True)
    details = f"\n{CD._DASH_LINE_SHORT} \t{F.AsStr()}"
    assert lines == [(summary("eMisc_LcResultFailed", details), _EColorCode.RED, _ELRType.LR_FTL)]


def test_result_silent_success(hist, lines):
    F._DepInjection(_EDepInjCmd.eInject, True)
    F._PrintLcResult()
    assert lines == []
    F._PrintLcResult(True)
    assert len(lines) == 1 and lines[0][1] == _EColorCode.GREEN


def test_result_mismatch_reported(hist, lines, reports, drv):
    hist._AddExecutionState(X.eLcSetupFailure)  # errors, but no record
    F._PrintLcResult(True)
    rs = reports.take()
    assert [r.code for r in rs] == [code("VFE_00976")] * 2
    assert rs[0].text == txt("eLogMsg_LcFailure_TID_015", True, False)
    assert lines[-1][1] == _EColorCode.GREEN


def test_result_once_per_process():
    out = helpers.run_snippet(
        """
        from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure as F
        from redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy import _LogRDEnvoy
        from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _FwTextDB
        got = []
        _LogRDEnvoy._PutLR = lambda self, lrec_, color_=None, logType_=None: got.append((lrec_, color_.name, logType_.name))
        F.CheckSetLcSetupFailure(-5, "early")
        _FwTextDB._DestroyDB()                     # no text table any more
        F._PrintLcResult()
        F._PrintLcResult()
        print(_CoreTDbEngine.GetCreateStatus().isTDBCreated, got == [(F.AsStr(), "RED", "LR_FTL")], len(got))
        """
    )
    assert out.split()[-3:] == ["False", "True", "1"]
