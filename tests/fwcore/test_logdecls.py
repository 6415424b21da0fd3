"""Logging definitions: levels, types, impacts, options, the shared configuration, log
utilities, unique ids and error codes."""
import datetime
import threading

import pytest

from redovurava._qrte._duv.fwssys.fwcore.logging import logdecls as D
from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _ELRType as R
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

T, L, U = D._ELogType, D._ELogLevel, D._LogUtil


def text(name):
    return _CoreTDbEngine.GetText(_ECoreTextID[name])


def test_enumerations_values_and_order():
    assert [(m.name, m.value) for m in L] == [("eFatal", 0), ("eError", 1), ("eWarning", 2), ("eKPI", 3),
                                              ("eInfo", 4), ("eDebug", 5), ("eTrace", 6)]
    fw = [m for m in T if m.value >= 0]
    api = [m for m in T if m.value < 0]
    assert [m.name for m in T] == [m.name for m in fw + api]
    assert [m.value for m in fw] == [0, 10, 20, 30, 40, 50, 51, 60, 61, 70, 71, 72, 73, 74, 75, 76]
    assert {m.name: m.value for m in api} == {"XTRC": -10, "XDBG": -20, "XINF": -30, "XKPI": -40, "XWNG": -50,
                                              "XWNG_URGENT": -51, "XERR": -60, "XERR_NSY": -61, "XFTL": -70,
                                              "XFTL_SOX": -75}
    assert [m.value for m in D._ELogFrontOperationOption] == [0, 6704, 6804, 6904, 6905, 6906]
    imp = D._EErrorImpact
    assert imp.eNoImpact == 0 and imp.eNIByFrcLinkageDueAbortCmd == 3831 and imp.eByAbortCmd == 3834
    assert imp.eByUserError.compactName == "ByUserError"
    assert all(m.__module__ == D.__name__ for m in (T, L, imp, D._ELogFrontOperationOption))


# (type, isFwApi, isFree, isKPI, isWarning, isUrgent, isNonError, isError, isFatal, _absValue, record type)
TYPE_ROWS = [
    (T.FREE, False, True, False, False, False, True, False, False, 0, R.LR_FREE),
    (T.XWNG_URGENT, True, False, False, True, True, True, False, False, 51, R.LR_WNG),
    (T.WNG, False, False, False, True, False, True, False, False, 50, R.LR_WNG),
    (T.KPI, False, False, True, False, False, True, False, False, 40, R.LR_KPI),
    (T.XKPI, True, False, True, False, False, True, False, False, 40, R.LR_KPI),
    (T.ERR_NSY, False, False, False, False, False, False, True, False, 61, R.LR_ERR),
    (T.XERR_NSY, True, False, False, False, False, False, True, False, 61, R.LR_ERR),
    (T.XFTL_SOX, True, False, False, False, False, False, True, True, 75, R.LR_FTL),
    (T.FTL_NERR, False, False, False, False, False, False, True, True, 76, R.LR_FTL),
    (T.XTRC, True, False, False, False, False, True, False, False, 10, R.LR_TRC),
]


@pytest.mark.parametrize("row", TYPE_ROWS, ids=lambda r: r[0].name)
def test_log_type_predicates(row):
    t, *expected = row
    got = [t.isFwApiLogType, t.isFree, t.isKPI, t.isWarning, t.isUrgentWarning, t.isNonError, t.isError,
           t.isFatal, t._absValue, t._toLRLogType]
    assert got == expected
    assert type(t._absValue) is int and type(t._toLRLogType) is R


def test_compact_names():
    assert T.FREE.compactName == "FREE"
    assert T.XWNG_URGENT.compactName == text("eELogType_WNG")
    assert T.XFTL_SOX.compactName == text("eELogType_FTL_SYS_OP_XCP")
    assert T.ERR_NSY.compactName == text("eELogType_ERR_NOT_SYET")
    assert [m.compactName for m in L] == [text(n) for n in ("eELogLevel_Fatal", "eELogLevel_Error",
                                          "eELogLevel_Warning", "eELogLevel_KPI", "eELogLevel_Info",
                                                            "eELogLevel_Debug", "eELogLevel_Trace")]


def test_level_enclosing_and_decode():
    assert L.eInfo.IsEnclosing(L.eWarning) and not L.eWarning.IsEnclosing(L.eInfo)
    assert L.eTrace.IsEnclosing(L.eFatal) and not L.eFatal.IsEnclosing(L.eTrace)
    assert all(m.IsEnclosing(m) for m in L)
    for other in (3, None, T.KPI, "eKPI"):
        assert L.eKPI.IsEnclosing(other) is False
    assert L.Decode(L.eWarning.compactName.swapcase()) is L.eWarning
    assert L.Decode(None) is None and L.Decode(4) is None and L.Decode("no such level") is None


@pytest.mark.parametrize("t, group", [(T.XFTL_SOX, T.FTL), (T.ERR_NSY, T.ERR), (T.XWNG_URGENT, T.WNG),
                                      (T.XKPI, T.KPI), (T.FREE, T.FREE), (T.FTL_BU, T.FTL), (T.XINF, T.INF),
                                      (None, None)])
def test_log_type_group(t, group):
    assert U.GetLogTypeGroup(t) is group


LEVEL_GROUPS = {
    L.eFatal: {"FTL"},
    L.eError: {"ERR", "FTL"},
    L.eWarning: {"WNG", "ERR", "FTL"},
    L.eKPI: {"FREE", "KPI", "WNG", "ERR", "FTL"},
    L.eInfo: {"FREE", "INF", "KPI", "WNG", "ERR", "FTL"},
    L.eDebug: {"FREE", "DBG", "INF", "KPI", "WNG", "ERR", "FTL"},
    L.eTrace: {"FREE", "TRC", "DBG", "INF", "KPI", "WNG", "ERR", "FTL"},
}


@pytest.mark.parametrize("level", list(L), ids=lambda m: m.name)
def test_level_rule_table(level):
    for t in T:
        g = U.GetEnabledLogTypeGroup(t, level)
        if U.GetLogTypeGroup(t).name in LEVEL_GROUPS[level]:
            assert g is U.GetLogTypeGroup(t), (t, level)
        else:
            assert g is None, (t, level)
    assert U.GetEnabledLogTypeGroup(None, level) is False


def test_level_rule_edge_rows():
    assert U.GetEnabledLogTypeGroup(T.FREE, L.eWarning) is None
    assert U.GetEnabledLogTypeGroup(T.FREE, L.eKPI) is T.FREE and T.FREE.value == 0
    assert U.GetEnabledLogTypeGroup(T.FTL_IE, L.eFatal) is T.FTL
    assert U.GetEnabledLogTypeGroup(T.XINF, L.eInfo) is T.INF
    assert U.GetEnabledLogTypeGroup(T.TRC, L.eDebug) is None


@pytest.mark.parametrize("ts, expected", [
    (datetime.datetime(2024, 5, 1, 13, 5, 7, 123456), "13:05:07.123"),
    (datetime.datetime(2024, 5, 1, 0, 0, 0, 999), "00:00:00.000"),
])
def test_timestamp_of_given_time(ts, expected):
    assert U.GetLogTimestamp(ts) == expected
    assert U.GetLogTimestamp(ts, True) == expected
    aware = ts.replace(tzinfo=datetime.timezone.utc)
    assert U.GetLogTimestamp(aware) == aware.isoformat(timespec="milliseconds").partition("T")[2]


def test_timestamp_now_is_local_time():
    before = datetime.datetime.now().replace(microsecond=0)
    got = datetime.datetime.combine(before.date(), datetime.time.fromisoformat(U.GetLogTimestamp()))
    assert before <= got.replace(microsecond=0) <= datetime.datetime.now()


def test_formatted_traceback_and_raise():
    try:
        raise ValueError("boom")
    except ValueError:
        tb = U._GetFormattedTraceback()
    assert tb.startswith("\tTraceback") and tb.endswith("ValueError: boom\n\t")
    assert all(line.startswith("\t") for line in tb.split("\n"))
    assert U._RaiseException(None) is None
    xcp = KeyError("k")
    with pytest.raises(KeyError) as info:
        U._RaiseException(xx_=xcp)
    assert info.value is xcp
    assert U.GetInvalidUniqueID() == -1


def test_unique_ids_reset_and_concurrency():
    D._LogUniqueID._DepInjection(_EDepInjCmd.eDontCare)
    assert [D._LogUniqueID._GetNextUniqueID() for _ in range(2)] == [1, 2]
    D._LogUniqueID._DepInjection(_EDepInjCmd.eInject)
    assert D._LogUniqueID._GetNextUniqueID() == 1
    got, start = [], threading.Barrier(8)

    def draw():
        start.wait()
        got.extend(D._LogUniqueID._GetNextUniqueID() for _ in range(500))

    threads = [threading.Thread(target=draw) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == list(range(2, 4002))


@pytest.mark.parametrize("code, invalid, fw, api, anonymous", [
    (0, True, False, False, False),
    (None, True, False, False, False),
    ("-5", True, False, False, False),
    (-1, False, True, False, False),
    (1, False, False, True, False),
    (-9223372036854775808, False, True, False, True),
    (-9223372036854775807, False, True, False, False),
    (-(2 ** 70), False, True, False, False),
])
def test_error_code_reading(code, invalid, fw, api, anonymous):
    E = D._LogErrorCode
    assert (E._IsInvalidErrorCode(code), E._IsValidFwErrorCode(code), E._IsValidApiErrorCode(code),
            E._IsAnonymousErrorCode(code)) == (invalid, fw, api, anonymous)
    assert E._GetInvalidErrorCode() == 0 and E._GetAnonymousErrorCode() == -9223372036854775808
    assert (E._RESERVED_FW_FATAL_ERR_CODE_MAX, E._RESERVED_FW_FATAL_ERR_CODE_MIN, E._RESERVED_FW_USER_ERR_CODE_MAX,
            E._RESERVED_FW_USER_ERR_CODE_MIN, E._REGULAR_FW_ERR_CODE_MAX) == (-1001, -2999, -3001, -4999, -10001)


@pytest.fixture
def config():
    yield D._LogConfig
    D._LogConfig()._RestoreDefault()


def settings(c):
    return (c.isReleaseModeEnabled, c.isVSystemExistEnabled, c.logLevel, c.userLogLevel)


def test_config_snapshots(config):
    first = config()
    assert settings(first) == (True, False, L.eError, L.eInfo)
    assert first.isDieModeEnabled and first.isExceptionModeEnabled and str(first) == "" and first.ToString() == ""
    config(eLogLevel_=L.eDebug)
    assert settings(config()) == (True, False, L.eDebug, L.eInfo)
    assert first.logLevel is L.eError
    config(bVSEMode_=True)
    assert settings(config()) == (True, True, L.eDebug, L.eInfo)
    first._RestoreDefault()
    assert settings(config()) == (True, False, L.eError, L.eInfo)
    snap = config()
    snap.CleanUp()
    assert settings(snap) == (None, None, None, None) and snap.isDieModeEnabled
    assert settings(config()) == (True, False, L.eError, L.eInfo)
    assert config() != config()


def test_config_injection(config):
    config._DepInjection(_EDepInjCmd.eInject)
    assert settings(config()) == (True, False, L.eError, L.eInfo)
    config._DepInjection(_EDepInjCmd.eInject, None, L.eTrace)
    assert config().logLevel is L.eError
    config._DepInjection(_EDepInjCmd.eInject, False, L.eWarning, L.eDebug, True)
    assert settings(config()) == (False, True, L.eWarning, L.eDebug)


def test_config_snapshot_never_half_written(config):
    """Writers switch all four settings together; every snapshot sees one set or the other."""
    sets = [(True, False, L.eError, L.eInfo), (False, True, L.eTrace, L.eDebug)]
    stop, seen = threading.Event(), set()

    def write():
        i = 0
        while not stop.is_set():
            rm, vse, ll, ull = sets[i % 2]
            config(rm, ll, ull, vse)
            i += 1

    w = threading.Thread(target=write)
    w.start()
    try:
        for _ in range(20000):
            seen.add(settings(config()))
    finally:
        stop.set()
        w.join()
    assert seen <= set(sets)


def test_aliases():
    assert D._GetCurThread() is threading.current_thread()
    lock = D._PyRLock()
    with lock, lock:
        pass
    assert D._ELRType is R
