"""Task profile and task configuration: flags, task kind and alias, phases and queues, run-phase
timing, freeze, clone, assignment and text form, and the configuration's forwarding."""
import enum
import math
import threading

import pytest

import helpers
from helpers import code
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _ITaskConfig
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _FwIntFlag
from redovurava._qrte._duv.fwssys.fwmt.api import xtaskconfimpl as M
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

P, C = M._XTaskCfgBase, M._XTaskConfImpl
F = P._ETaskPrfFlag
TEXT = _CoreTDbEngine.GetText
UE185 = code("UE_00185")


def bm(p):
    return p._XTaskCfgBase__bm


def values(p):
    """The settings of a profile as a tuple (for before/after comparisons)."""
    return (p._isValid, p._isFrozen, p._isMainTask, p._isPrivilegedTask, p._isSyncTask, p._aliasName,
            p._isRunPhaseEnabled, p._isSetupPhaseEnabled, p._isTeardownPhaseEnabled, p._isExternalQueueEnabled,
            p._isExternalQueueBlocking, p._runPhaseFrequencyMS, p._runPhaseMaxProcessingTimeMS,
            p._XTaskCfgBase__isDefaultRunFreq)


def cleaned(p):
    return (p._isValid, bm(p), p._aliasName, p._XTaskCfgBase__f, p._XTaskCfgBase__mpt) == (False, None, None, None,
                                                                                           None)


def test_classes_and_flag_enumeration():
    assert (P.__module__, C.__module__) == (M.__name__, M.__name__)
    assert (F.__module__, F.__qualname__) == (M.__name__, "_XTaskCfgBase._ETaskPrfFlag")
    assert issubclass(F, enum.IntFlag) and not issubclass(F, _FwIntFlag) and C.__bases__ == (_ITaskConfig,)
    assert [(n, m.value) for n, m in F.__members__.items()] == [
        ("bfNone", 0), ("bfFrozen", 1), ("bfDFreq", 2), ("bfMainXT", 4), ("bfSyncTask", 8), ("bfRunPhase", 16),
        ("bfIntqueue", 32), ("bfExtQueue", 64), ("bfSetupPhase", 128), ("bfPrivileged", 256),
        ("bfTeardownPhase", 512), ("bfBlockingExtQueue", 1024)]
    assert [F.bfIntqueue.compactName, F.bfBlockingExtQueue.compactName, F.bfNone.compactName] == [
        "Intqueue", "BlockingExtQueue", "None"]
    with pytest.raises(AttributeError):
        P().__dict__


def test_flag_operations_go_through_the_bit_mask(reports):
    s = F.bfDFreq | F.bfRunPhase
    assert F.AddTaskPrfFlag(s, F.bfFrozen) == 19 and type(F.AddTaskPrfFlag(s, F.bfFrozen)) is F
    assert F.RemoveTaskPrfFlag(s, F.bfDFreq) is F.bfRunPhase
    assert [m.name for m in F if F.IsTaskPrfFlagSet(s, m)] == ["bfDFreq", "bfRunPhase"]
    assert reports.take() == []
    other = enum.IntFlag("Other", "a b")
    assert F.AddTaskPrfFlag(s, other.a) is None and F.IsTaskPrfFlagSet(s, other.a) is False
    assert reports.codes() == [code("FE_00425"), code("FE_00424")]


def test_new_profile_and_defaults(reports):
    p = P()
    assert values(p) == (True, False, False, False, False, None, True, False, False, False, False, 100, 50, True)
    assert bm(p) == 18 and p._isInternalQueueEnabled is False and p._isSingleCycleRunPhase is False
    assert p._CheckFreezeState() is True and reports.take() == []
    assert (P._GetDefaultRunPhaseFreqMS(), P._GetDefaultRunPhaseMaxProcTimeMS()) == (100, 50)
    assert (P._XTaskCfgBase__DEFAULT_CYCLIC_RPTS_MS, P._XTaskCfgBase__DEFAULT_CYCLIC_MPTS_MS) == (100, 50)


CHANGES = [
    ("_isPrivilegedTask", True), ("_isSyncTask", True), ("_aliasName", "x"), ("_isRunPhaseEnabled", False),
    ("_isSetupPhaseEnabled", True), ("_isTeardownPhaseEnabled", True), ("_isExternalQueueEnabled", True),
    ("_isExternalQueueBlocking", True), ("_runPhaseFrequencyMS", "bad"), ("_runPhaseMaxProcessingTimeMS", -4),
]


def test_frozen_profile_refuses_every_change(reports):
    p = P()
    p._Freeze()
    before = values(p)
    for name, value in CHANGES:
        setattr(p, name, value)
    p._SetMainXTask(True)
    assert p._AssignProfile(C()) is None and p._CheckFreezeState() is False
    assert values(p) == before and reports.codes() == [UE185] * (len(CHANGES) + 3)


def test_clean_up(reports):
    p = P()
    p._Freeze()
    p._CleanUp()
    assert cleaned(p) and p._isFrozen is False and p._XTaskCfgBase__isDefaultRunFreq is False
    assert (p._runPhaseFrequencyMS, p._runPhaseMaxProcessingTimeMS, p._isSingleCycleRunPhase) == (-1, None, False)
    for name, value in CHANGES:
        setattr(p, name, value)
    p._CleanUp()
    assert cleaned(p) and p._CheckFreezeState() is False and reports.take() == []


# -------------------------------------------------------------------------------------------
# Task kind and alias.

@pytest.mark.parametrize("value, expected", [(1, True), ("x", True), (True, True), (0, False), ("", False),
                                             (None, False)])
def test_flag_setters_take_truth_values(value, expected):
    p = P()
    for name in ("_isPrivilegedTask", "_isSetupPhaseEnabled", "_isTeardownPhaseEnabled"):
        setattr(p, name, value)
        assert getattr(p, name) is expected
    p._SetMainXTask(value)
    assert p._isMainTask is expected


def test_main_and_privileged_change_only_their_bit():
    p = P()
    for set_on, flag in ((lambda v: p._SetMainXTask(v), F.bfMainXT),
                         (lambda v: setattr(p, "_isPrivilegedTask", v), F.bfPrivileged)):
        set_on(True)
        assert bm(p) == 18 | flag
        set_on(False)
        assert bm(p) == 18


def test_synchronous_task_and_default_frequency():
    p = P()
    p._isSyncTask = True
    assert (p._isSyncTask, p._runPhaseFrequencyMS, p._isSingleCycleRunPhase, p._isRunPhaseEnabled) == (True, 0, True,
                                                                                                       True)
    assert not F.IsTaskPrfFlagSet(bm(p), F.bfDFreq)
    p._isSyncTask = False
    assert (p._isSyncTask, p._runPhaseFrequencyMS, p._XTaskCfgBase__isDefaultRunFreq) == (False, 0, False)
    q = P()
    q._runPhaseFrequencyMS = 250
    q._isSyncTask = True
    assert q._runPhaseFrequencyMS == 250


def test_synchronous_task_and_blocking_queue_exclude_each_other(reports):
    p = P()
    p._isExternalQueueBlocking = True
    p._isSyncTask = False
    assert p._isValid and p._isExternalQueueBlocking and reports.take() == []
    p._isSyncTask = True
    assert cleaned(p) and (p._isMainTask, p._isPrivilegedTask, p._isSyncTask) == (False, False, False)
    p._isSyncTask = True
    p._runPhaseFrequencyMS = 100
    assert reports.codes() == [code("UE_00179")]
    q = P()
    q._isSyncTask = True
    q._isExternalQueueBlocking = True
    assert cleaned(q) and reports.codes() == [code("UE_00179")]


class Text(str):
    pass


@pytest.mark.parametrize("alias", ["Worker1", "rx-path_2", "None", Text("sub")])
def test_alias_names_accepted(alias, reports):
    p = P()
    p._aliasName = "first"
    p._aliasName = alias
    assert p._aliasName == alias and type(p._aliasName) is str and reports.take() == []


@pytest.mark.parametrize("alias", ["", "two words", "tab\there", "line\nfeed", "no\u00a0break", 7, None])
def test_alias_names_refused(alias, reports):
    p = P()
    p._aliasName = alias
    (r,) = reports.take()
    assert r.code == code("UE_00267") and r.text == TEXT(_ECoreTextID.eLogMsg_XTaskCfgBase_TID_013).format(alias)
    assert cleaned(p)


# -------------------------------------------------------------------------------------------
# Phases and queues.

@pytest.mark.parametrize("freq, after", [(100, 100), (0, 100), (250, 250)])
def test_blocking_queue_replaces_the_run_phase(freq, after):
    p = P()
    p._runPhaseFrequencyMS = freq
    p._isExternalQueueBlocking = True
    assert (p._isExternalQueueBlocking, p._isExternalQueueEnabled, p._isRunPhaseEnabled) == (True, True, False)
    assert p._runPhaseFrequencyMS == after
    p._isRunPhaseEnabled = True
    assert (p._isRunPhaseEnabled, p._isExternalQueueBlocking) == (True, True)


def test_queue_switches_off():
    p = P()
    p._isRunPhaseEnabled = False
    p._isExternalQueueBlocking = False
    assert p._isRunPhaseEnabled is True
    p._isExternalQueueBlocking = True
    p._isExternalQueueEnabled = False
    assert (p._isExternalQueueEnabled, p._isExternalQueueBlocking, p._isRunPhaseEnabled) == (False, False, True)
    p._isRunPhaseEnabled = False
    p._isExternalQueueEnabled = True
    p._isExternalQueueEnabled = False
    assert (p._isExternalQueueEnabled, p._isRunPhaseEnabled) == (False, False)
    with pytest.raises(AttributeError):
        p._isInternalQueueEnabled = True
    assert p._isInternalQueueEnabled is False


# -------------------------------------------------------------------------------------------
# Run-phase timing.

# A float counts seconds, in whole milliseconds rounded up (a positive one never becomes 0); a
# product within the float's own error of a whole number is that number (1.001 * 1000 is
# 1000.9999999999999, 0.007 * 1000 is 7.000000000000001).
@pytest.mark.parametrize("value, stored", [
    (0, 0), (100, 100), (0.25, 250), (1.001, 1001), (0.007, 7), (0.0009, 1), (0.0004, 1), (0.0015, 2), (1e-300, 1),
    (0.0, 0), (-0.0, 0), (2 ** 40, 2 ** 40), (250.0, 250000),
])
def test_frequency_accepted(value, stored, reports):
    p = P()
    p._runPhaseFrequencyMS = value
    assert p._runPhaseFrequencyMS == stored and type(p._runPhaseFrequencyMS) is int
    assert p._isSingleCycleRunPhase is (stored == 0) and p._XTaskCfgBase__isDefaultRunFreq is False
    assert p._runPhaseMaxProcessingTimeMS == 50 and reports.take() == []


@pytest.mark.parametrize("prop, value, err, tid, shown", [
    ("_runPhaseFrequencyMS", -1, "UE_00182", "007", -1),
    ("_runPhaseFrequencyMS", -0.5, "UE_00182", "007", -500),
    ("_runPhaseFrequencyMS", -0.0004, "UE_00182", "007", -1),  # a negative float stays negative
    ("_runPhaseFrequencyMS", "100", "UE_00181", "006", "str"),
    ("_runPhaseFrequencyMS", None, "UE_00181", "006", "NoneType"),
    ("_runPhaseMaxProcessingTimeMS", 0, "UE_00184", "005", 0),
    ("_runPhaseMaxProcessingTimeMS", 0.0, "UE_00184", "005", 0),
    ("_runPhaseMaxProcessingTimeMS", [1], "UE_00183", "004", "list"),
    # True and False are no times
    ("_runPhaseFrequencyMS", True, "UE_00181", "006", "bool"),
    ("_runPhaseFrequencyMS", False, "UE_00181", "006", "bool"),
    ("_runPhaseMaxProcessingTimeMS", True, "UE_00183", "004", "bool"),
    ("_runPhaseMaxProcessingTimeMS", False, "UE_00183", "004", "bool"),
    # longer than the longest wait: no task could keep it
    ("_runPhaseFrequencyMS", 10 ** 30, "UE_00182", "015", (10 ** 30, int(threading.TIMEOUT_MAX * 1000))),
    ("_runPhaseFrequencyMS", 1e300, "UE_00182", "015", (int(1e303), int(threading.TIMEOUT_MAX * 1000))),
])
def test_timing_refused(prop, value, err, tid, shown, reports):
    p = P()
    setattr(p, prop, value)
    (r,) = reports.take()
    shown = shown if isinstance(shown, tuple) else (shown,)
    assert (r.code, r.text) == (code(err), TEXT(_ECoreTextID[f"eLogMsg_XTaskCfgBase_TID_{tid}"]).format(*shown))
    assert cleaned(p) and p._runPhaseFrequencyMS == -1
    p._runPhaseFrequencyMS = 100
    assert p._runPhaseFrequencyMS == -1 and reports.take() == []


@pytest.mark.parametrize("value, error", [(math.nan, ValueError), (math.inf, OverflowError),
                                          (-math.inf, OverflowError)])
def test_non_finite_time_raises_and_changes_nothing(value, error, reports):
    p = P()
    before = values(p)
    for prop in ("_runPhaseFrequencyMS", "_runPhaseMaxProcessingTimeMS"):
        with pytest.raises(error):
            setattr(p, prop, value)
    assert values(p) == before and reports.take() == []


def test_timing_edges():
    p = P()
    p._runPhaseMaxProcessingTimeMS = 1
    assert p._runPhaseMaxProcessingTimeMS == 1
    p._runPhaseMaxProcessingTimeMS = 0.0001  # rounded up: a positive float is never refused as 0
    assert p._runPhaseMaxProcessingTimeMS == 1 and p._isValid
    p._runPhaseMaxProcessingTimeMS = 500
    assert (p._runPhaseMaxProcessingTimeMS, p._runPhaseFrequencyMS) == (500, 100)
    p._isExternalQueueBlocking = True
    p._runPhaseFrequencyMS = 0
    assert (p._runPhaseFrequencyMS, p._XTaskCfgBase__isDefaultRunFreq) == (100, True)


# -------------------------------------------------------------------------------------------
# Freeze, clone, assignment, text form.

def shaped(run, ext, blk):
    p = P()
    if blk:
        p._isExternalQueueBlocking = True
    p._isExternalQueueEnabled = ext
    if blk and not ext:  # a blocking flag without the queue: disabling the queue removed it
        p._isExternalQueueBlocking = True
    p._isRunPhaseEnabled = run
    return p


@pytest.mark.parametrize("run, ext, blk, warns", [
    (True, False, False, False), (True, True, False, False), (True, True, True, True), (False, True, True, False),
    (False, True, False, True), (False, False, False, True),
])
def test_freeze_check(run, ext, blk, warns, reports):
    p = shaped(run, ext, blk)
    assert (p._isRunPhaseEnabled, p._isExternalQueueEnabled, p._isExternalQueueBlocking) == (run, ext, blk)
    p._Freeze()
    p._Freeze()
    expected = [TEXT(_ECoreTextID.eLogMsg_XTaskCfgBase_TID_010).format(run, ext, blk)] if warns else []
    assert [r.text for r in reports.take()] == expected and p._isFrozen
    q = shaped(run, ext, blk)
    q._Freeze(bCheckMM_=False)
    assert q._isFrozen and reports.take() == []


def test_freeze_does_nothing_on_a_cleaned_up_profile(reports):
    p = P()
    p._isRunPhaseEnabled = False
    p._CleanUp()
    p._Freeze()
    assert cleaned(p) and reports.take() == []


def test_clone(reports):
    p = shaped(False, True, False)
    p._SetMainXTask(True)
    p._aliasName = "src"
    p._runPhaseMaxProcessingTimeMS = 7
    p._Freeze()
    reports.take()
    c = p._Clone()
    assert type(c) is P and c is not p and c._isFrozen and not c._isMainTask and reports.take() == []
    assert (c._aliasName, c._runPhaseMaxProcessingTimeMS, c._isExternalQueueEnabled) == ("src", 7, True)
    assert P()._Clone()._XTaskCfgBase__isDefaultRunFreq is True and P()._Clone()._aliasName is None
    x = P()
    x._runPhaseFrequencyMS = 100
    assert x._Clone()._XTaskCfgBase__isDefaultRunFreq is False
    x._CleanUp()
    assert values(x._Clone()) == values(P())


@pytest.mark.parametrize("run, ext, blk, run_after", [
    (False, False, False, True), (True, True, True, False), (True, False, False, True), (False, True, True, False),
])
def test_copies_end_the_run_phase_opposite_to_the_blocking_flag(run, ext, blk, run_after):
    b = shaped(run, ext, blk)
    assigned = P()
    assert assigned._AssignProfile(Shape(b)) is assigned
    for copy in (b._Clone(), assigned):
        assert (copy._isRunPhaseEnabled, copy._isExternalQueueBlocking) == (run_after, blk)


class Shape(_ITaskConfig):
    """A Python task configuration that answers with the settings of profile `p`."""

    def __init__(self, p, **over):
        super().__init__()
        self.p, self.over = p, over

    def _get(name):
        return property(lambda s: s.over.get(name, getattr(s.p, "_" + name)))

    isValid, isFrozen, isSyncTask, isPrivilegedTask = _get("isValid"), _get("isFrozen"), _get("isSyncTask"), _get(
        "isPrivilegedTask")
    isRunPhaseEnabled, isSetupPhaseEnabled = _get("isRunPhaseEnabled"), _get("isSetupPhaseEnabled")
    isTeardownPhaseEnabled, isExternalQueueEnabled = _get("isTeardownPhaseEnabled"), _get("isExternalQueueEnabled")
    isExternalQueueBlocking, aliasName = _get("isExternalQueueBlocking"), _get("aliasName")
    runPhaseFrequencyMS, runPhaseMaxProcessingTimeMS = _get("runPhaseFrequencyMS"), _get(
        "runPhaseMaxProcessingTimeMS")


def test_assignment_from_a_python_configuration_clears_the_default_frequency_flag():
    src = shaped(False, True, True)
    p = P()
    p._isExternalQueueBlocking = True
    assert p._AssignProfile(Shape(src, runPhaseFrequencyMS=0)) is p
    assert (p._runPhaseFrequencyMS, p._XTaskCfgBase__isDefaultRunFreq) == (100, False)


def test_assignment(reports):
    src = C()
    src.isPrivilegedTask = True
    src.isSetupPhaseEnabled = True
    src.aliasName = "src"
    src.runPhaseMaxProcessingTimeMS = 9
    src._SetMainXTask(True)
    p = P()
    assert p._AssignProfile(src) is p and not p._isMainTask
    assert (p._isPrivilegedTask, p._isSetupPhaseEnabled, p._aliasName, p._runPhaseMaxProcessingTimeMS) == (
        True, True, "src", 9)
    assert p._XTaskCfgBase__isDefaultRunFreq is False and reports.take() == []


def test_assignment_keeps_the_alias_of_a_source_without_one():
    p = P()
    p._aliasName = "mine"
    assert p._AssignProfile(C()) is p and p._aliasName == "mine"
    fresh = P()
    fresh._AssignProfile(C())
    assert fresh._aliasName is None


def test_assignment_refused(reports):
    p = P()
    before = values(p)
    invalid = C()
    invalid._CleanUp()
    for rhs in (P(), object(), None, invalid):
        assert p._AssignProfile(rhs) is None
    assert values(p) == before and reports.take() == []
    frozen = C()
    frozen._Freeze()
    assert p._AssignProfile(frozen) is p and p._isFrozen and reports.take() == []
    assert p._AssignProfile(C()) is None and reports.codes() == [UE185]


def test_assignment_of_a_refused_setting_still_returns_the_profile(reports):
    class Odd(C):
        aliasName = property(lambda s: "two words")
    p = P()
    assert p._AssignProfile(Odd()) is p and cleaned(p) and reports.codes() == [code("UE_00267")]
    p._AssignProfile(C())
    assert cleaned(p) and reports.take() == []


def lines(text):
    head, *rest = text.split("\n\t")
    return head, [line.rsplit(" : ", 1) for line in rest]


def test_text_form():
    p = P()
    p._aliasName = "me"
    p._runPhaseFrequencyMS = 0
    head, rows = lines(str(p))
    assert head == TEXT(_ECoreTextID.eXTaskCfgBase_ToString_01) and len(rows) == 13
    labels = [TEXT(_ECoreTextID[f"eXTaskCfgBase_ToString_{n:02}"]) for n in (2, 3, 11, 5, 14, 6, 7, 4, 8, 9, 10, 12,
                                                                             13)]
    assert [r[0].rstrip() for r in rows] == labels
    assert [r[1] for r in rows] == ["me", "False", "False", "False", "True", "False", "False", "False", "False",
                                    "False", "False", "0", "50"]
    before = p._ToString()
    p._Freeze()
    assert p._ToString() == before
    p._CleanUp()
    assert [r[1] for r in lines(p._ToString())[1]] == ["None", "False", "False", "False", "False", "False", "False",
                                                       "True", "False", "False", "False", "-1", "None"]


def test_messaging_disabled():
    out = helpers.run_snippet("""
        import quarvex
        from rvtest import report_tap
        from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig
        from redovurava._qrte._duv.fwssys.fwmt.api.xtaskconfimpl import _XTaskCfgBase as P, _XTaskConfImpl as C
        log = report_tap.start()
        _CoreRteConfig._ConfigureRtePolicy(quarvex.ERtePolicyID.eDisableSubSystemMessaging)
        a, b = P(), P()
        a._isExternalQueueEnabled = False
        b._isExternalQueueBlocking = True
        src = C()
        src._XTaskConfImpl__b._isRunPhaseEnabled = False
        c = P()
        c._AssignProfile(src)
        print(a._isValid, b._isValid, len(log), c._isValid, c._isExternalQueueEnabled, c._isRunPhaseEnabled,
              P()._Clone()._isValid, str(P()).count("\\n"))
        """, pythonpath=helpers.PKG_ROOT + ":" + helpers.TEST_PKG_ROOT)
    assert out.splitlines()[-1].split() == ["False", "False", "1", "True", "False", "False", "True", "10"]


# -------------------------------------------------------------------------------------------
# The configuration.

def test_new_configuration_reads():
    c = C()
    assert (c.isValid, c.isFrozen, c.isMainTask, c.isPrivilegedTask, c.isSyncTask) == (True, False, False, False,
                                                                                       False)
    assert (c.isRunPhaseEnabled, c.isSetupPhaseEnabled, c.isTeardownPhaseEnabled) == (True, False, False)
    assert (c.isInternalQueueEnabled, c.isExternalQueueEnabled, c.isExternalQueueBlocking) == (False, False, False)
    assert (c.isCyclicRunPhase, c.isSingleCycleRunPhase, c.aliasName) == (True, False, None)
    assert (c.runPhaseFrequencyMS, c.runPhaseMaxProcessingTimeMS) == (C.GetDefaultRunPhaseFrequencyMS(),
                                                                      C.GetDefaultRunPhaseMaxProcessingTimeMS())
    assert (C.GetDefaultRunPhaseFrequencyMS(), C.GetDefaultRunPhaseMaxProcessingTimeMS()) == (100, 50)


@pytest.mark.parametrize("value, expected", [(1, True), ("x", True), (True, True), (0, False), ("", False),
                                             (None, False)])
def test_configuration_flag_writes_hand_over_truth_values(value, expected):
    names = ("isPrivilegedTask", "isSyncTask", "isSetupPhaseEnabled", "isTeardownPhaseEnabled",
             "isExternalQueueEnabled")
    c = C()
    for name in names:
        setattr(c, name, value)
    assert [getattr(c, n) for n in names] == [expected] * len(names) and c.isValid
    c = C()
    c.isExternalQueueBlocking = value
    assert c.isExternalQueueBlocking is expected and c.isCyclicRunPhase is not c.isSingleCycleRunPhase


@pytest.mark.parametrize("name, value", [("aliasName", "a b"), ("runPhaseFrequencyMS", -2),
                                         ("runPhaseMaxProcessingTimeMS", 0), ("runPhaseFrequencyMS", "x")])
def test_configuration_writes_unchanged_values(name, value, reports):
    c = C()
    assert setattr(c, name, value) is None
    assert not c.isValid and len(reports.take()) == 1 and c._XTaskConfImpl__b is not None


def test_frozen_configuration(reports):
    c = C()
    c._Freeze()
    assert c.isFrozen and c._CheckFreezeState() is False
    c.isSyncTask = True
    c.aliasName = "x"
    c._SetMainXTask(True)
    assert c._AssignProfile(C()) is None and (c.isSyncTask, c.aliasName, c.isMainTask) == (False, None, False)
    assert reports.codes() == [UE185] * 5
    clone = c.CloneProfile()
    assert type(clone) is P and clone._isFrozen and C().CloneProfile()._isFrozen is False


def test_configuration_assignment_and_clean_up():
    c = C()
    other = C()
    other.aliasName = "o"
    assert c._AssignProfile(other) is c._XTaskConfImpl__b and c.aliasName == "o"
    assert c._AssignProfile(P()) is None
    profile = c._XTaskConfImpl__b
    c._CleanUp()
    c._CleanUp()
    assert not c.isValid and c._XTaskConfImpl__b is profile and c.runPhaseFrequencyMS == -1
    assert c.ToString() == str(c) and type(c.CloneProfile()) is P and c.isCyclicRunPhase is True


def test_configuration_without_a_profile(reports):
    c = C.__new__(C)
    assert [c.isValid, c.isFrozen, c.isMainTask, c.isPrivilegedTask, c.isSyncTask, c.isRunPhaseEnabled,
            c.isSetupPhaseEnabled, c.isTeardownPhaseEnabled, c.isInternalQueueEnabled, c.isExternalQueueEnabled,
            c.isExternalQueueBlocking, c.isCyclicRunPhase, c.isSingleCycleRunPhase, c._CheckFreezeState()] == [
        False] * 14
    assert [c.aliasName, c.ToString(), c.CloneProfile(), c._AssignProfile(C())] == [None] * 4
    assert (c.runPhaseFrequencyMS, c.runPhaseMaxProcessingTimeMS, str(c)) == (0, 0, "None")
    c.isSyncTask = True
    c.aliasName = "a b"
    c.runPhaseFrequencyMS = -1
    c._Freeze()
    c._SetMainXTask(True)
    c._CleanUp()
    assert c.isSyncTask is False and reports.take() == []


def test_string_conversion_uses_the_subclass_to_string():
    class Mine(C):
        def ToString(self):
            return "mine:" + C.ToString(self)[:4]
    assert str(Mine()) == "mine:" + TEXT(_ECoreTextID.eXTaskCfgBase_ToString_01)[:4]


def front_config():
    from redovurava._qrte._rfwg.gwimplae import _XTaskConfig
    return _XTaskConfig()


class SubConfig(C):
    pass


def sub_front_config():
    from redovurava._qrte._rfwg.gwimplae import _XTaskConfig
    return type("SubFront", (_XTaskConfig,), {})()


def engine_side(cfg):
    """The engine configuration of `cfg` (itself, or the one a public configuration fronts)."""
    return cfg if isinstance(cfg, C) else cfg._XTaskConfig__impl


def ext_config():
    from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt
    return _XTaskConfExt()


def sub_ext_config():
    from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt
    return type("SubExt", (_XTaskConfExt,), {})()


SOURCES = {"engine configuration": C, "public configuration": front_config, "task's configuration": ext_config,
           "subclass": SubConfig, "public subclass": sub_front_config, "task's subclass": sub_ext_config}


@pytest.mark.parametrize("make", SOURCES.values(), ids=SOURCES.keys())
@pytest.mark.parametrize("settings", [
    {},
    {"isSyncTask": True, "isPrivilegedTask": True, "aliasName": "Sync_", "runPhaseFrequencyMS": 0},
    {"isExternalQueueEnabled": True, "isExternalQueueBlocking": True, "isSetupPhaseEnabled": True,
     "isTeardownPhaseEnabled": True, "runPhaseMaxProcessingTimeMS": 7},
    {"runPhaseFrequencyMS": 100, "freeze": True},
    {"runPhaseFrequencyMS": 250, "aliasName": "w1", "freeze": True},
])
def test_assignment_reads_every_kind_of_source_alike(make, settings, reports):
    # The engine's own configurations are read in C++, subclasses by name: the copies agree.
    def source():
        src = make()
        for name, value in settings.items():
            if name != "freeze":
                setattr(src, name, value)
        if settings.get("freeze"):
            engine_side(src)._Freeze()
        return src

    expected = P()
    assert expected._AssignProfile(Shape(engine_side(source())._XTaskConfImpl__b)) is expected
    p = P()
    assert p._AssignProfile(source()) is p and values(p) == values(expected)
    reports.take()


def test_assignment_from_a_subclass_reads_its_own_members(reports):
    from redovurava._qrte._rfwg.gwimplae import _XTaskConfig

    class Renamed(_XTaskConfig):
        aliasName = property(lambda s: "renamed")
        runPhaseFrequencyMS = property(lambda s: 30)

    p = P()
    assert p._AssignProfile(Renamed()) is p and (p._aliasName, p._runPhaseFrequencyMS) == ("renamed", 30)
    invalid = Renamed()
    invalid._XTaskConfig__impl._CleanUp()
    assert P()._AssignProfile(invalid) is None and reports.take() == []


@pytest.mark.parametrize("make, by_name", [(C, False), (front_config, False), (ext_config, False), (SubConfig, True),
                                           (sub_front_config, True), (sub_ext_config, True)])
def test_assignment_reads_the_engine_configurations_without_names(make, by_name):
    from rvtest import toolkit_probe as tp
    src, p = make(), P()
    tp.count_names(True)
    try:
        p._AssignProfile(src)
        used = tp.names_used()
    finally:
        tp.count_names(False)
    assert (used > 0) == by_name
