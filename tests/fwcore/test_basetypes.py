"""Base types: enumeration bases, override, constants, commands, subsystem ids, host facts, versions."""
import enum
import pickle
import sys
import types
from collections import namedtuple

import pytest

from redovurava._qrte._duv.fwssys.fwcore.types import basetypes as bt

VI = namedtuple("VI", "major minor micro releaselevel serial")


# --- enumeration bases -------------------------------------------------------------------

def test_bases_derive_from_host_kinds_and_declare_no_members():
    assert issubclass(bt._FwEnum, enum.Enum) and not issubclass(bt._FwEnum, int)
    assert issubclass(bt._FwIntEnum, enum.IntEnum)
    assert issubclass(bt._FwIntFlag, enum.IntFlag)
    assert issubclass(bt._ERtePolicyBase, bt._FwIntFlag)
    for base in (bt._FwEnum, bt._FwIntEnum, bt._FwIntFlag, bt._ERtePolicyBase):
        assert len(base.__members__) == 0
    for name in ("Enum", "IntEnum", "IntFlag", "auto", "unique"):
        assert getattr(bt, name) is getattr(enum, name)


def test_get_enums_num_counts_the_base_not_the_caller():
    class E(bt._FwIntEnum):
        eA = 1
        eB = 2

    assert bt._FwEnum.GetEnumsNum() == 0 and bt._FwIntEnum.GetEnumsNum() == 0
    assert E.GetEnumsNum() == 0 and E.eA.GetEnumsNum() == 0
    assert not hasattr(bt._FwIntFlag, "GetEnumsNum") and not hasattr(bt._ERtePolicyBase, "GetEnumsNum")


def test_compact_name_drops_exactly_one_character():
    class E(bt._FwEnum):
        eCore = 1
        x = 2

    class P(bt._ERtePolicyBase):
        bfDisableSubSysXMsg = 1
        bfB = 2

    assert E.eCore.compactName == "Core" and E.x.compactName == ""
    assert P.bfDisableSubSysXMsg.compactName == "fDisableSubSysXMsg"
    combined = P.bfDisableSubSysXMsg | P.bfB
    assert combined.compactName == combined.name[1:]
    with pytest.raises(TypeError):
        P(0).compactName


@pytest.mark.parametrize("value,left,right", [(0, -1, -1), (0x80, 7, 7), (10, 3, 1), (1, 0, 0), (1 << 70, 70, 70), ((1 << 70) | 4, 70, 2)])
def test_bit_positions(value, left, right):
    class F(bt._FwIntFlag):
        bfA = 1

    v = F(value)
    assert (v.leftMostBitPosition, v.rightMostBitPosition) == (left, right)
    assert bt._FwIntFlag._FwIntFlag__GetBitPosition(v, True) == right


def test_rte_policy_base_can_be_subclassed_and_is_unique_itself():
    class P(bt._ERtePolicyBase):
        bfA = 1

    assert P.bfA.compactName == "fA"
    with pytest.raises(TypeError):
        class Q(P):  # an enumeration with members cannot be extended
            bfB = 2


# --- override -------------------------------------------------------------------------

def _fallback_override():
    override, gil = bt._SelectHostHooks(types.SimpleNamespace(), types.SimpleNamespace())
    return override, gil


def test_fallback_chosen_on_this_interpreter_when_host_lacks_gil_query():
    if hasattr(sys, "_is_gil_enabled"):
        pytest.skip("host offers the interpreter-lock query")
    assert bt.override.__name__ == "override"
    assert bt._PyIsGilEnabled() is True and bt._SystemInfo._IsGilDisabled() is False


def test_fallback_wrapper_names_and_binding():
    override, _ = _fallback_override()

    class A:
        @override
        def _ToString(self, *args, **kwargs):
            return self, args, kwargs

        @override
        def Start(self, x, y=0):
            if x is None:
                raise LookupError("no x")
            return x + y

    a = A()
    assert A._ToString.__name__ == "_FwDecoFunc" and A._ToString.__qualname__ == "override.<locals>._FwDecoFunc"
    assert A.Start.__name__ == "FwDecoFunc" and A.Start.__qualname__ == "override.<locals>.FwDecoFunc"
    assert a._ToString(1, 2, k=3) == (a, (1, 2), {"k": 3})
    assert a.Start(1, y=2) == 3 and A.Start(a, 4) == 4
    with pytest.raises(LookupError):
        a.Start(None)
    assert override(method_=len)("ab") == 2


def test_fallback_override_failures():
    override, _ = _fallback_override()
    with pytest.raises(AttributeError):
        override(3)  # no __name__
    w = override(types.SimpleNamespace(__name__="thing"))  # not callable: fails only when called
    with pytest.raises(TypeError):
        w()
    with pytest.raises(TypeError):
        override()
    with pytest.raises(TypeError):
        override(len, len)


def test_host_marker_and_gil_query_chosen_when_both_offered():
    calls = []
    marker = lambda f: f  # noqa: E731
    fake_sys = types.SimpleNamespace(_is_gil_enabled=lambda: calls.append(1) or False)
    override, gil = bt._SelectHostHooks(fake_sys, types.SimpleNamespace(override=marker))
    assert override is marker and gil() is False and calls == [1]
    # Either one missing: the fallback for both.
    override, gil = bt._SelectHostHooks(fake_sys, types.SimpleNamespace())
    assert override is not marker and gil() is True
    override, gil = bt._SelectHostHooks(types.SimpleNamespace(), types.SimpleNamespace(override=marker))
    assert override is not marker and gil() is True


def test_gil_disabled_follows_module_query(monkeypatch):
    monkeypatch.setattr(bt, "_PyIsGilEnabled", lambda: 0)
    assert bt._SystemInfo._IsGilDisabled() is True
    monkeypatch.setattr(bt, "_PyIsGilEnabled", lambda: [1])
    assert bt._SystemInfo._IsGilDisabled() is False


# --- common definitions and limits ----------------------------------------------------

class S(str):
    pass


@pytest.mark.parametrize(
    "value,two_way,one_way",
    [("true", True, True), ("false", False, False), (S("true"), True, True), ("True", None, False),
     (" true", None, False), ("yes", None, False), ("", None, False), (1, None, False), (None, None, False)],
)
def test_str_to_bool(value, two_way, one_way):
    assert bt._CommonDefines._StrToBool(value) is two_way
    assert bt._CommonDefines._StrToBool(value, bOneWayMatch_=True) is one_way
    assert bt._CommonDefines._StrToBool(value, True) is one_way


class _NoTruth:
    def __bool__(self):
        raise RuntimeError("flag judged")


@pytest.mark.parametrize("value,expected", [("true", True), (S("false"), False)])
def test_str_to_bool_judges_the_flag_only_for_other_words(value, expected):
    assert bt._CommonDefines._StrToBool(value, _NoTruth()) is expected
    for other in ("yes", 1):
        with pytest.raises(RuntimeError):
            bt._CommonDefines._StrToBool(other, _NoTruth())


def test_common_defines_and_limits():
    cd = bt._CommonDefines
    assert cd._DASH_LINE_LONG == "-" * 80 and cd._DASH_LINE_SHORT == "-" * 5
    chars = {k: v for k, v in vars(cd).items() if k.startswith("_CHAR_SIGN_")}
    assert len(chars) == 26 and all(isinstance(v, str) and len(v) == 1 for v in chars.values())
    assert (cd._CHAR_SIGN_LF, cd._CHAR_SIGN_TAB, cd._CHAR_SIGN_ESCAP, cd._CHAR_SIGN_SPACE) == ("\n", "\t", "\\", " ")
    assert (cd._STR_NONE, cd._STR_EMPTY, cd._STR_TIME_UNIT_MS, cd._STR_ENCODING_UTF8) == ("None", "", "ms", "utf-8")
    assert cd._CommonDefines__VALID_BOOLEAN_TRUE_AS_STR == ["true"]
    assert bt._Limits.MAX_INT == sys.maxsize == bt._PY_MAX_SIZE
    assert bt._Limits.MIN_INT == -bt._Limits.MAX_INT - 1
    with pytest.raises(TypeError):
        cd._StrToBool()


def test_pp_version():
    E = bt._EPPVersion
    assert issubclass(E, enum.Enum) and not issubclass(E, int) and not hasattr(E.eVersion0, "compactName")
    assert E(5) is E.eVersion5 and E.eVersion3 != 3 and E.eVersion3.value == 3
    assert [m.value for m in E] == list(range(6))
    with pytest.raises(ValueError):
        E(6)
    assert E(pickle.HIGHEST_PROTOCOL).value == pickle.HIGHEST_PROTOCOL


# --- dependency injection and subsystem ids -------------------------------------------

def test_dep_inj_cmd_predicates():
    E = bt._EDepInjCmd
    preds = ["isInject", "isReInject", "isDeInject", "isFinalize"]
    assert [m.value for m in E] == [0, 1, 2, 3, 4]
    assert not any(getattr(E.eDontCare, p) for p in preds)
    for member, pred in zip(list(E)[1:], preds):
        assert [getattr(member, p) for p in preds].count(True) == 1 and getattr(member, pred)
    with pytest.raises(ValueError):
        E(5)


def test_subsys_ids():
    E = bt._ESubSysID
    table = {  # tl, core, public
        "eCore": (True, False, False), "eLogging": (False, True, False), "eIPC": (False, True, False),
        "eSupervisor": (False, True, False), "eErrH": (True, False, False), "eTmr": (True, False, True),
        "eMsg": (True, False, True), "eMP": (True, False, True),
    }
    assert [m.name for m in E] == list(table)
    assert [m.compactName for m in E] == ["Core", "Logging", "IPC", "Supervisor", "ErrH", "Tmr", "Msg", "MP"]
    assert [m.value for m in E] == [100, 101, 102, 103, 200, 300, 400, 500]
    for m in E:
        assert (m._isTLSubsystem, m._isCoreMember, m._isPublicSubsystem) == table[m.name], m
    singles = {"_isLogging": E.eLogging, "_isIPC": E.eIPC, "_isSupervisor": E.eSupervisor, "_isTmr": E.eTmr,
               "_isMsg": E.eMsg, "_isMP": E.eMP}
    for prop, owner in singles.items():
        assert [m for m in E if getattr(m, prop)] == [owner]
    assert E._GetCoreMembersCount() == 3 == sum(m._isCoreMember for m in E)
    for bad in (0, 104):
        with pytest.raises(ValueError):
            E(bad)
    assert issubclass(E, bt._FwIntEnum) and issubclass(bt._EDepInjCmd, bt._FwIntEnum)


# --- execution command ids ------------------------------------------------------------

X = bt._EExecutionCmdID


def test_exec_cmd_members_and_predicates():
    assert issubclass(X, enum.IntEnum) and not issubclass(X, bt._FwIntEnum)
    assert [(m.name, m.value) for m in X] == [("eAbortOrFailed", -1), ("eCancelOrNOK", 0), ("eStopOrNOK", 1), ("eContinueOrOK", 2)]
    assert X.eStopOrNOK == 1 and X.eAbortOrFailed < X.eCancelOrNOK < X.eStopOrNOK < X.eContinueOrOK
    expected = {  # isOK isNOK isContinue isCancel isStop isAbort
        X.eAbortOrFailed: (False, False, False, False, False, True),
        X.eCancelOrNOK: (False, True, False, True, False, False),
        X.eStopOrNOK: (False, True, False, False, True, False),
        X.eContinueOrOK: (True, False, True, False, False, False),
    }
    for m, row in expected.items():
        assert (m.isOK, m.isNOK, m.isContinue, m.isCancel, m.isStop, m.isAbort) == row
    assert X.eCancelOrNOK.compactName == "CancelOrNOK"
    assert (X.OK(), X.NOK(), X.Continue(), X.Stop(), X.Cancel(), X.Abort()) == (
        X.eContinueOrOK, X.eStopOrNOK, X.eContinueOrOK, X.eStopOrNOK, X.eCancelOrNOK, X.eAbortOrFailed)
    with pytest.raises(TypeError):
        X.OK(1)


class Other(enum.IntEnum):
    eM2 = -2
    eM1 = -1
    e0 = 0
    e1 = 1
    e2 = 2
    e3 = 3


class PlainTwo(enum.Enum):
    eTwo = 2


class FlagTwo(enum.IntFlag):
    eTwo = 2


class MemberlessBase(enum.IntEnum):
    pass


class FromMemberless(MemberlessBase):
    eOne = 1


class ClaimsIntEnum:
    """Not an IntEnum by its class, one by the `__class__` it answers (its `value` asked by name)."""

    __class__ = Other
    value = 2

    def __repr__(self):
        return "ClaimsIntEnum()"


@pytest.mark.parametrize(
    "value,expected",
    [(True, X.eContinueOrOK), (False, X.eStopOrNOK), (None, X.eAbortOrFailed), (2, X.eAbortOrFailed),
     (0, X.eAbortOrFailed), ("eContinueOrOK", X.eAbortOrFailed), (Other.e2, X.eContinueOrOK),
     (Other.e1, X.eStopOrNOK), (Other.e0, X.eCancelOrNOK), (Other.eM1, X.eAbortOrFailed),
     (Other.e3, X.eAbortOrFailed), (Other.eM2, X.eAbortOrFailed), (PlainTwo.eTwo, X.eAbortOrFailed),
     (FlagTwo.eTwo, X.eAbortOrFailed), (FromMemberless.eOne, X.eStopOrNOK), (ClaimsIntEnum(), X.eContinueOrOK)],
)
def test_convert_from(value, expected):
    assert X.ConvertFrom(value) is expected


def test_convert_from_public_ids_and_own_members():
    import quarvex

    assert X.ConvertFrom(X.eStopOrNOK) is X.eStopOrNOK
    for m in quarvex.EExecutionCmdID:
        assert X.ConvertFrom(xcmd_=m) is X(m.value)


def test_convert_from_public_ids_again_after_their_class_changes(monkeypatch):
    # The public enumeration's members are converted as before while its class is untouched,
    # after an unrelated change of the class, and with its `value` replaced (asked by name).
    import quarvex

    P = quarvex.EExecutionCmdID
    plain = [(m, X(m.value)) for m in P]
    for change, expected in [(None, plain), (("marker", 1), plain),
                             (("value", property(lambda s: 1)), [(m, X.eStopOrNOK) for m in P])]:
        if change:
            monkeypatch.setattr(P, *change, raising=False)
        for _ in range(2):
            assert [X.ConvertFrom(m) for m, _ in expected] == [e for _, e in expected]
    monkeypatch.undo()
    assert [X.ConvertFrom(m) for m, _ in plain] == [e for _, e in plain]


def test_convert_from_public_member_whose_own_value_changes():
    # A member converted before answers its own `_value_` as it is at each conversion.
    import quarvex

    m = quarvex.EExecutionCmdID(2)
    own = m.__dict__["_value_"]
    try:
        assert [X.ConvertFrom(m) for _ in range(2)] == [X.eContinueOrOK] * 2
        for value, expect in [(1, X.eStopOrNOK), (10**20, X.eAbortOrFailed), (0, X.eCancelOrNOK), (-1, X.eAbortOrFailed),
                              (10**20 + 2 - 10**20, X.eContinueOrOK), (7, X.eAbortOrFailed)]:
            m._value_ = value
            assert [X.ConvertFrom(m) for _ in range(2)] == [expect] * 2, value
    finally:
        m._value_ = own
    assert X.ConvertFrom(m) is X.eContinueOrOK


def test_convert_from_asks_the_public_class_by_name_once_it_replaces_value():
    # A public member converted before (its class recorded) is asked by name once the public
    # class replaces `value`, and read from itself again once the replacement is gone.
    import quarvex

    E = quarvex.EExecutionCmdID
    m = E(2)
    assert X.ConvertFrom(m) is X.eContinueOrOK
    E.value = property(lambda self: 1)
    try:
        assert [X.ConvertFrom(m) for _ in range(2)] == [X.eStopOrNOK] * 2
    finally:
        del E.value
    assert [X.ConvertFrom(m) for _ in range(2)] == [X.eContinueOrOK] * 2


def test_convert_from_asks_a_replaced_value_by_name():
    # A member's value is read from the member itself only while its class keeps the
    # enumerations' own `value`.
    class Renamed(enum.IntEnum):
        eTwo = 2

        @property
        def value(self):
            return 1

    assert X.ConvertFrom(Renamed.eTwo) is X.eStopOrNOK


class Unit:
    """An execution unit that records which state properties were read."""

    def __init__(self, tlb=None, **state):
        self.state = {"_isInvalid": False, "_isInLcCeaseMode": False, "isRunning": False, "isAborting": False,
                      "isFailed": False, "isCanceling": False, **state}
        self.tlb, self.read = tlb, []

    def __getattr__(self, name):
        if name in ("state", "tlb", "read"):
            raise AttributeError(name)
        if name == "_lcCeaseTLB":
            self.read.append(name)
            return self.tlb
        self.read.append(name)
        return self.state[name]


@pytest.mark.parametrize(
    "state,tlb,expected",
    [({"_isInvalid": True, "isRunning": True}, None, X.eAbortOrFailed),
     ({"_isInLcCeaseMode": True, "isRunning": True}, None, X.eStopOrNOK),
     ({"_isInLcCeaseMode": True}, types.SimpleNamespace(_isEndingCease=False), X.eStopOrNOK),
     ({"_isInLcCeaseMode": True}, types.SimpleNamespace(_isEndingCease=True), X.eAbortOrFailed),
     ({"isRunning": True, "isFailed": True}, None, X.eContinueOrOK),
     ({"isAborting": True}, None, X.eAbortOrFailed),
     ({"isFailed": True, "isCanceling": True}, None, X.eAbortOrFailed),
     ({"isCanceling": True}, None, X.eCancelOrNOK),
     ({}, None, X.eStopOrNOK)],
)
def test_map_exec_state(state, tlb, expected):
    assert X.MapExecState2ExecCmdID(Unit(tlb, **state)) is expected


def test_map_exec_state_reads_in_order_and_only_what_it_needs():
    assert X.MapExecState2ExecCmdID(None) is X.eAbortOrFailed
    u = Unit(isCanceling=True)
    X.MapExecState2ExecCmdID(xinst_=u)
    assert u.read == ["_isInvalid", "_isInLcCeaseMode", "isRunning", "isAborting", "isFailed", "isCanceling"]
    u = Unit(isRunning=True)
    X.MapExecState2ExecCmdID(u)
    assert u.read == ["_isInvalid", "_isInLcCeaseMode", "isRunning"]
    with pytest.raises(AttributeError):
        X.MapExecState2ExecCmdID(object())


# --- host and interpreter facts --------------------------------------------------------

SI = bt._SystemInfo


@pytest.mark.parametrize(
    "vi,supported,ft,official",
    [(VI(3, 11, 9, "final", 0), True, False, False), (VI(3, 10, 4, "final", 0), False, False, False),
     (VI(3, 14, 0, "candidate", 1), True, True, False), (VI(3, 14, 0, "final", 0), True, True, True),
     (VI(3, 14, 2, "final", 0), True, True, True), (VI(3, 15, 0, "beta", 1), True, True, False),
     (VI(4, 0, 0, "final", 0), False, False, False)],
)
def test_version_support(monkeypatch, vi, supported, ft, official):
    monkeypatch.setattr(sys, "version_info", vi)
    assert (SI._IsPyVersionSupported(), SI._IsPyVersionSupportedFTPython(), SI._IsPyVersionSupportedOfficialFTPython()) == (
        supported, ft, official)


@pytest.mark.parametrize(
    "args,vi,expected",
    [((3,), VI(3, 2, 0, "final", 0), True), ((3, 12, True), VI(3, 12, 1, "final", 0), True),
     ((3, 12, True), VI(3, 13, 0, "final", 0), False), ((3, 11), VI(4, 0, 0, "final", 0), False),
     (("3",), VI(3, 11, 0, "final", 0), False), ((3.0,), VI(3, 11, 0, "final", 0), False),
     ((3, "11"), VI(3, 11, 0, "final", 0), False), ((2, None, True), VI(3, 11, 0, "final", 0), False),
     ((2**70,), VI(3, 11, 0, "final", 0), False), ((-2**70,), VI(3, 11, 0, "final", 0), True),
     ((3, 2**70), VI(3, 11, 0, "final", 0), False), ((3, -2**70), VI(3, 11, 0, "final", 0), True),
     ((3, -2**70, True), VI(3, 11, 0, "final", 0), False)],
)
def test_version_compatible(monkeypatch, args, vi, expected):
    monkeypatch.setattr(sys, "version_info", vi)
    assert SI._IsPythonVersionCompatible(*args) is expected


@pytest.mark.parametrize(
    "system,linux,mac,windows",
    [("Linux", True, False, False), ("LINUX", True, False, False), ("Linuxish", False, False, False),
     ("Darwin", False, True, False), ("Windows", False, False, True), ("", False, False, False)],
)
def test_platform_match(monkeypatch, system, linux, mac, windows):
    import platform

    monkeypatch.setattr(platform, "system", lambda: system)
    assert (SI._IsPlatformLinux(), SI._IsPlatformMacOS(), SI._IsPlatformWindows()) == (linux, mac, windows)
    assert SI._GetPlatform() == system
    assert SI._SystemInfo__IsPlatform("L.nux") is linux  # the name is a pattern


def test_host_facts(monkeypatch):
    import platform

    assert SI._IsLittleEndian() is (sys.byteorder == "little") and SI._IsBigEndian() is (sys.byteorder == "big")
    assert SI._GetPythonVer() == platform.python_version()
    assert SI._GetPythonVerInfo() == (platform.python_version(), sys.version_info.major, sys.version_info.minor)
    assert SI._GetCpuCoresCount() >= 1

    def no_count():
        raise NotImplementedError

    monkeypatch.setattr(bt, "_PyCpuCount", no_count)
    assert SI._GetCpuCoresCount() == 0
    monkeypatch.setattr(bt, "_PyCpuCount", lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        SI._GetCpuCoresCount()
    with pytest.raises(AttributeError):
        SI().x = 1  # empty fixed attribute set


# --- version information ---------------------------------------------------------------

V = bt._FwVersion


@pytest.fixture
def fe_version():
    saved = V._FwVersion__VER_RAW_INFO_FE
    yield
    V._FwVersion__VER_RAW_INFO_FE = saved


def test_rte_version():
    assert V._GetRteVersionInfo() == "v1.0" == V._GetRteVersionInfo(bShort_=True)
    assert V._GetRteVersionInfo(bSkipPrefix_=True) == "1.0"
    assert V._GetRteVersionRawInfo() == (1, 0, 0)


@pytest.mark.parametrize(
    "raw,short,skip,expected",
    [((1, 2, 3, "b", 4), False, False, "v1.2.3b4"), ((1, 2, 3, "b", 4), True, False, "v1.2b4"),
     ((1, 2, None, None, 4), False, False, "v1.2"), ((1, 2, 3), False, True, "1.2.3"), (None, True, True, "-"),
     ([0, 0, None, "rc"], False, False, "v0.0rc")],
)
def test_version_text(raw, short, skip, expected):
    assert V._GetVersionInfo(raw, bShort_=short, bSkipPrefix_=skip) == expected


def test_version_text_too_short():
    with pytest.raises(IndexError):
        V._GetVersionInfo((1,))
    with pytest.raises(IndexError):
        V._GetVersionInfo((1, 2))
    assert V._GetVersionInfo((1, 2), bShort_=True) == "v1.2"


def test_fe_version(fe_version):
    V._FwVersion__VER_RAW_INFO_FE = None
    assert V._GetFeVersionInfo() == "-" == V._GetFeVersionInfo(bShort_=True, bSkipPrefix_=True)
    for raw, long_text, short_text in [((2, 1, 0), "v2.1", "v2.1"), ((2, 1, 5), "v2.1.5", "v2.1"),
                                       ((2, 1, 5, 7), "v2.1.5", "v2.1"), ([0, 3], "v0.3", "v0.3")]:
        V._SetFeVersionRawInfo(raw)
        assert len(V._FwVersion__VER_RAW_INFO_FE) == 3
        assert (V._GetFeVersionInfo(), V._GetFeVersionInfo(bShort_=True)) == (long_text, short_text)
    before = V._FwVersion__VER_RAW_INFO_FE
    with pytest.raises(TypeError):
        V._SetFeVersionRawInfo(5)
    assert V._FwVersion__VER_RAW_INFO_FE == before
