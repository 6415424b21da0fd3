"""Subsystem configurations: base checks and owner clean-up, IPC settings, header formats,
logging configuration, the configuration supervisor and its registration."""
import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.config import ssysconfset as S
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogLevel as LL
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _ESubSysID as SID

PASS = 31
E = helpers.code


def make_config(release=True, options=()):
    from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy

    sc = helpers.startup_config(fw=LL.eError, user=LL.eInfo, release=release, options=options)
    return _CoreStartupPolicy(helpers.STARTUP_PASS), sc


class Invalid:
    isValid = False
    _isValid = False


@pytest.fixture
def no_supervisor():
    """No configuration supervisor is registered before or after the test."""
    attr = "_SSConfigSupervisor__sgltn"
    assert getattr(S._SSConfigSupervisor, attr) is None
    yield
    leftover = getattr(S._SSConfigSupervisor, attr)
    if leftover is not None:
        leftover.CleanUpByOwnerRequest(leftover._myPPass)
    setattr(S._SSConfigSupervisor, attr, None)


# --- base ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("bad", ["sid", "policy", "config", "missing"])
def test_base_refuses_bad_arguments(reports, bad):
    pol, sc = make_config()
    args = {"sid": (12345, pol, sc), "policy": (SID.eIPC, Invalid(), sc), "config": (SID.eIPC, pol, Invalid()),
            "missing": (SID.eIPC, None, sc)}[bad]
    c = S._FwSSysConfigBase(PASS, *args)
    assert reports.codes() == [E("VFE_00056")]
    assert (c.isValid, c.subsystemID, c.coreStartupPolicy, c.coreStartupConfig, c._ToString()) == (
        False, None, None, None, None)
    assert c.ToString() == "" and c._myPPass is None


def test_base_valid_text_and_owner_cleanup(reports):
    pol, sc = make_config()
    c = S._FwSSysConfigBase(PASS, SID.eCore, pol, sc)
    assert c.isValid and c.subsystemID is SID.eCore and c.coreStartupPolicy is pol and c.coreStartupConfig is sc
    assert c._ToString() == "_FwSSysConfigBase"
    c.CleanUpByOwnerRequest(PASS + 1)
    assert c.isValid
    c.CleanUpByOwnerRequest(PASS)
    assert not c.isValid and c.coreStartupConfig is None
    assert pol.isValid and sc._isValid
    c.CleanUpByOwnerRequest(PASS)
    assert reports.codes() == []


def test_failed_base_runs_derived_cleanup(reports):
    class Tracked(S._SSConfigIPC):
        seen = []

        def _CleanUpByOwnerRequest(self):
            Tracked.seen.append(self.lcMonCyclicRunPauseTimespanMS)
            super()._CleanUpByOwnerRequest()

    pol, _ = make_config()
    c = Tracked(PASS, pol, Invalid())
    assert Tracked.seen == [50]  # the derived fields existed when the base cleaned up
    assert c.lcMonCyclicRunPauseTimespanMS is None and c.isLockResourceGuardEnabled is None
    assert reports.codes() == [E("VFE_00056")]


# --- IPC ----------------------------------------------------------------------------------------

def test_ipc_settings_and_cleanup(reports):
    pol, sc = make_config(options=("--fw_log_level", "error"))
    c = S._SSConfigIPC(PASS, pol, sc)
    assert c.subsystemID is SID.eIPC
    assert (c.isLockResourceGuardEnabled, c.lcMonCyclicRunPauseTimespanMS, c.lcWardenRunCycleLoopTimespanMS,
            c.coreApiConnectorOnDisconnectTimespanMS) == (True, 50, 20, 100)
    assert c.isSilentFwLogLevel == sc._isSilentFwLogLevel
    assert c.ToString() == ""
    c.CleanUpByOwnerRequest(PASS - 1)
    assert c.lcWardenRunCycleLoopTimespanMS == 20
    c.CleanUpByOwnerRequest(PASS)
    assert (c.isLockResourceGuardEnabled, c.lcMonCyclicRunPauseTimespanMS, c.subsystemID) == (None, None, None)
    assert c.ToString() == "" and reports.codes() == []


def test_entity_enumerations():
    ipc = S._SSConfigIPC._EIpcConfigEntityID
    assert [m.value for m in ipc] == list(range(100, 115))
    assert ipc.eExecutionProfile__LcMonitorRunCycle == 105 and ipc.eApiXtorHelper__SetUp == 114
    for v in (99, 115):
        with pytest.raises(ValueError):
            ipc(v)
    log = S._SSConfigLogging._ELoggingConfigEntityID
    assert [m.value for m in log] == list(range(200, 209))
    assert log.__qualname__ == "_SSConfigLogging._ELoggingConfigEntityID"


# --- header formats -----------------------------------------------------------------------------

FLAGS = ("isUniqueIDEnabled", "isTimestampEnabled", "isTaskNameEnabled", "isTaskIDEnabled", "isFuncNameEnabled",
         "isFileNameEnabled", "isLineNoEnabled", "isCallstackEnabled", "isRaisedByInfoEnabled",
         "isExecUnitNumEnabled", "isErrorImpactEnabled", "isTaskExecutionPhaseEnabled")


def flags(h):
    return tuple(getattr(h, f) for f in FLAGS)


T, F = True, False


@pytest.mark.parametrize("fw, rel, expected", [
    (T, T, (F, T, T, F, F, F, F, T, T, F, F, F)),
    (T, F, (T, T, T, F, T, T, T, T, T, T, T, T)),
    (F, F, (T, T, T, F, F, F, F, T, T, F, F, F)),
    (F, T, (F, T, T, F, F, F, F, T, T, F, F, F)),
])
def test_header_format_construction(fw, rel, expected):
    h = S._LogHeaderFormat.CreateLogHeaderFormat(PASS, fw, rel)
    assert flags(h) == expected and h._isValid and h.ToString() == ""


@pytest.mark.parametrize("kw, changed", [
    ({"callstack_": False}, {"isCallstackEnabled": F, "isRaisedByInfoEnabled": F}),
    ({"callstack_": False, "rbyinfo_": True}, {"isCallstackEnabled": F, "isRaisedByInfoEnabled": T}),
    ({"timestamp_": False}, {"isTimestampEnabled": F}),
    ({}, {}),
])
def test_header_format_update(kw, changed):
    h = S._LogHeaderFormat(PASS, True, False)
    before = dict(zip(FLAGS, flags(h)))
    h._Update(**kw)
    assert dict(zip(FLAGS, flags(h))) == {**before, **changed}


def test_header_format_cleanup():
    h = S._LogHeaderFormat(PASS, False, True)
    h.CleanUpByOwnerRequest(PASS + 1)
    assert h._isValid
    h.CleanUpByOwnerRequest(PASS)
    assert flags(h) == (None,) * 12 and not h._isValid and h._ToString() is None


# --- logging ------------------------------------------------------------------------------------

@pytest.mark.parametrize("release, options, fw_expected, user_expected", [
    (True, (), (F, T, T, F, F, F, F, T, T, F, F, F), (F, T, T, F, F, F, F, T, T, F, F, F)),
    (False, ("--disable_log_callstack",), (T, T, T, F, T, T, T, F, F, T, T, T), (T, T, T, F, F, F, F, F, F, F, F, F)),
    (True, ("--disable_log_timestamp",), (F, F, T, F, F, F, F, T, T, F, F, F), (F, F, T, F, F, F, F, T, T, F, F, F)),
])
def test_logging_header_formats(release, options, fw_expected, user_expected):
    pol, sc = make_config(release=release, options=options)
    c = S._SSConfigLogging(PASS, pol, sc)
    assert flags(c.fwLogHeaderFormat) == fw_expected and flags(c.userLogHeaderFormat) == user_expected
    assert c.fwLogHeaderFormat._myPPass == PASS
    assert c.isQvxExceptionReleaseModeEnabled == release
    assert (c.fwLogLevel, c.userLogLevel) == (LL.eError, LL.eInfo)
    assert c.isLogHighlightingEnabled == sc._isLogHighlightingEnabled
    assert c._ToString() == "_SSConfigLogging"


def test_logging_cleanup_user_format_first(reports, monkeypatch):
    pol, sc = make_config()
    c = S._SSConfigLogging(PASS, pol, sc)
    fw, user = c.fwLogHeaderFormat, c.userLogHeaderFormat
    cleaned, real = [], S._LogHeaderFormat._CleanUpByOwnerRequest
    monkeypatch.setattr(S._LogHeaderFormat, "_CleanUpByOwnerRequest",
                        lambda self: (cleaned.append("fw" if self is fw else "user"), real(self))[1])
    c.CleanUpByOwnerRequest(PASS)
    assert cleaned == ["user", "fw"]
    assert not fw._isValid and not user._isValid
    assert (c.fwLogHeaderFormat, c.userLogHeaderFormat, c._ToString(), c.subsystemID) == (None, None, None, None)
    invalid = S._SSConfigLogging(PASS, pol, Invalid())
    assert invalid.fwLogHeaderFormat is None and invalid.subsystemID is None
    assert reports.codes() == [E("VFE_00056")]


# --- supervisor ---------------------------------------------------------------------------------

def test_supervisor_success_and_cleanup(reports, no_supervisor):
    pol, sc = make_config()
    s = S._SSConfigSupervisor(PASS, pol, sc)
    assert s.numSubsystems == 2 and s._SSConfigSupervisor__sgltn is s
    lg, ipc = s.subsystemConfigLogging, s.subsystemConfigIPC
    assert isinstance(lg, S._SSConfigLogging) and lg.subsystemID is SID.eLogging and lg._myPPass == PASS
    assert isinstance(ipc, S._SSConfigIPC) and ipc.subsystemID is SID.eIPC and ipc._myPPass == PASS
    assert s.subsystemConfigSupervisor is s
    assert s.ToString() == "_SSConfigSupervisor:  #SSConfig=2"
    for sid in (SID.eCore, SID.eErrH, SID.eTmr, SID.eMsg, SID.eMP):
        assert s.GetSubSystemConfig(sid) is None
    assert reports.codes() == []
    assert s.GetSubSystemConfig(101) is None
    assert reports.codes() == [E("VFE_00936")]
    s.CleanUpByOwnerRequest(PASS + 1)
    assert s.numSubsystems == 2
    s.CleanUpByOwnerRequest(PASS)
    assert not lg.isValid and not ipc.isValid and lg.fwLogHeaderFormat is None
    assert s.numSubsystems == 0 and s.GetSubSystemConfig(SID.eIPC) is None and s.subsystemConfigSupervisor is None
    assert S._SSConfigSupervisor._SSConfigSupervisor__sgltn is None
    assert pol.isValid and sc._isValid
    again = S._SSConfigSupervisor(PASS, pol, sc)
    assert again.numSubsystems == 2
    again.CleanUpByOwnerRequest(PASS)


def test_second_supervisor_refused(reports, no_supervisor):
    pol, sc = make_config()
    first = S._SSConfigSupervisor(PASS, pol, sc)
    second = S._SSConfigSupervisor(PASS + 1, pol, sc)
    assert reports.codes() == [E("VFE_00934")]
    assert second.numSubsystems == 0 and second.subsystemConfigSupervisor is None and second.ToString() == ""
    assert S._SSConfigSupervisor._SSConfigSupervisor__sgltn is first and first.numSubsystems == 2
    first.CleanUpByOwnerRequest(PASS)


def test_supervisor_with_invalid_startup_config(reports, no_supervisor):
    pol, _ = make_config()
    s = S._SSConfigSupervisor(PASS, pol, Invalid())
    assert reports.codes() == [E("VFE_00056")]
    assert s.numSubsystems == 0 and s.ToString() == "" and S._SSConfigSupervisor._SSConfigSupervisor__sgltn is None


def test_supervisor_with_failing_logging_config(reports, no_supervisor):
    class Flaky:
        """A startup configuration that the supervisor accepts and its logging configuration refuses."""
        seen = 0

        @property
        def _isValid(self):
            Flaky.seen += 1
            return Flaky.seen == 1

    pol, _ = make_config()
    s = S._SSConfigSupervisor(PASS, pol, Flaky())
    assert reports.codes() == [E("VFE_00056"), E("VFE_00935")]
    assert Flaky.seen == 2  # no IPC configuration was tried
    assert s.numSubsystems == 0 and s.subsystemID is None
    assert S._SSConfigSupervisor._SSConfigSupervisor__sgltn is None
