"""Execution card: construction, copies, timing setters and the derived processing time per
lifecycle-monitor cycle with its class-level run pause."""
import threading
from types import SimpleNamespace as NS

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet as S
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd


@pytest.fixture(autouse=True)
def no_pause():
    S._ClsDepInjection(Cmd.eDeInject)
    yield
    S._ClsDepInjection(Cmd.eDeInject)


def rmp2(card):
    return card._revisedPerLcMonCycleTotalProcTimespanMS - card.runPhaseFreqMS


def timing(card):
    return (card.runPhaseFreqMS, card.runPhaseMaxProcTimeMS, card.cyclicCeaseTimespanMS)


def test_defaults_and_class_constants(reports):
    c = S()
    assert c.isValid and c.uniqueName == "_TaskXSheet" and timing(c) == (200, 200, 20)
    assert c.isLcFailureReportPermissionEnabled is True and rmp2(c) == 220
    assert c.ToString() == "" and reports.codes() == []
    consts = {n[len("_TaskXSheet__"):]: v for n, v in vars(S).items()
              if n.startswith("_TaskXSheet__") and n[len("_TaskXSheet__"):].lstrip("b").isupper()}
    assert consts == {"bDEFAULT_LC_FAILURE_REPORT_PERMISSION": True, "DEFAULT_CEASE_CYCLE_TIMESPAN_MS": 20,
                      "DEFAULT_CYCLIC_RUN_PAUSE_TIMESPAN_MS": 200, "PROC_TIMESPAN_DEVIATION_FACTOR": 10,
                      "PROC_TIMESPAN_DEVIATION_MIN_THRESHOLD": 5, "LC_MONITOR_CYCLIC_MAX_PROC_TIMESPAN_MS": 20,
                      "DEFAULT_LC_MONITOR_CYCLIC_RUN_PAUSE_TIMESPAN_MS": 50}


@pytest.mark.parametrize("kw, expected", [
    (dict(runPhaseFreqMS_=0), (0, 0, 20)),
    (dict(runPhaseFreqMS_=1.25), (1250, 1250, 20)),  # a real number is seconds
    (dict(runPhaseFreqMS_=250), (250, 250, 20)),
    (dict(runPhaseFreqMS_=True), (1, 1, 20)),  # a boolean counts as an integer
    (dict(runPhaseMPTMS_=75, cceaseFreqMS_=2.0), (200, 75, 2000)),
    (dict(xtPrfExt_=NS(runPhaseFrequencyMS=100, runPhaseMaxProcessingTimeMS=50)), (100, 50, 20)),
    (dict(runPhaseFreqMS_=300, xtPrfExt_=NS(runPhaseFrequencyMS=100, runPhaseMaxProcessingTimeMS=50)), (300, 50, 20)),
    (dict(xtPrfExt_=NS(runPhaseFrequencyMS=None, runPhaseMaxProcessingTimeMS=None)), (200, 200, 20)),
])
def test_timing_values(kw, expected, reports):
    c = S(**kw)
    assert c.isValid and timing(c) == expected and reports.codes() == []


def test_timeout_objects_are_taken_as_they_are():
    t = _Timeout.CreateTimeoutMS(250)
    c = S(runPhaseFreqMS_=t, runPhaseMPTMS_=t)
    assert timing(c)[:2] == (250, 250) and t.toMSec == 250  # the given timeout is left alone


CONVERSIONS = [  # (arguments, timing or None for a refused card, codes)
    (dict(runPhaseFreqMS_=250, runPhaseMPTMS_=1.5, cceaseFreqMS_=30), (250, 1500, 30), []),
    (dict(runPhaseFreqMS_=0), (0, 0, 20), []),  # an infinite run-phase frequency is taken
    (dict(runPhaseMPTMS_=0), None, ["VFE_00193"]),  # an infinite maximum processing time is not
    (dict(runPhaseFreqMS_=-5), None, ["UE_00031", "VFE_00192"]),
]


@pytest.mark.parametrize("replaced", [None, "toMSec", "isInfiniteTimeout"])
def test_conversions_read_a_replaced_timeout_member_by_name(reports, monkeypatch, replaced):
    # The card reads the engine's timeout of each conversion in C++; a member replaced on the
    # timeout's class is read by name, with the same cards and reports.
    calls = []
    if replaced is not None:
        own = getattr(_Timeout, replaced)
        monkeypatch.setattr(_Timeout, replaced, property(lambda self: calls.append(replaced) or own.__get__(self)))
    for kw, expected, codes in CONVERSIONS:
        c = S(**kw)
        assert (timing(c) if c.isValid else None) == expected and reports.codes() == [code(x) for x in codes]
    assert (len(calls) > 0) is (replaced is not None)


@pytest.mark.parametrize("kw, codes, name", [
    (dict(runPhaseMPTMS_=0), ["VFE_00193"], "_TaskXSheet"),
    (dict(cceaseFreqMS_=0), ["VFE_00194"], "_TaskXSheet"),
    (dict(runPhaseFreqMS_=-5), ["UE_00031", "VFE_00192"], "_TaskXSheet"),
    (dict(runPhaseMPTMS_=-5.0), ["UE_00031", "VFE_00193"], "_TaskXSheet"),
    # a real number is seconds, and a timeout's span is at least one unit of its resolution
    (dict(runPhaseFreqMS_=0.25), ["FE_00111", "FE_00088", "VFE_00192"], "_TaskXSheet"),
    (dict(runPhaseFreqMS_="100"), ["VFE_00191"], None),
    (dict(cceaseFreqMS_=[1]), ["VFE_00191"], None),
    (dict(xtPrfExt_=NS(runPhaseFrequencyMS="100", runPhaseMaxProcessingTimeMS=None)), ["VFE_00191"], None),
    (dict(bFRPermission_=1), ["VFE_00190"], None),
    (dict(bStrictTiming_="yes"), ["VFE_00190"], None),
    (dict(bLcMonitor_=True), ["VFE_00189"], None),
    (dict(cloneBy_=object()), ["VFE_00187"], None),
])
def test_refused_construction(kw, codes, name, reports):
    c = S(uniqueName_=None, **kw)
    assert reports.codes() == [code(c_) for c_ in codes]
    assert not c.isValid and c.uniqueName == name and c._Clone() is None
    assert c._revisedPerLcMonCycleTotalProcTimespanMS is None


def test_fields_set_before_a_refusal_stay():
    c = S(runPhaseFreqMS_=30, runPhaseMPTMS_=40, cceaseFreqMS_=0)
    assert not c.isValid and timing(c) == (30, 40, None)
    c.CleanUp()  # an invalid card is left as it is
    assert timing(c) == (30, 40, None)


@pytest.mark.parametrize("name, kept", [("", "_TaskXSheet"), (42, "_TaskXSheet"), ("Svc", "Svc")])
def test_unique_name(name, kept):
    c = S(uniqueName_=name)
    assert c.uniqueName == kept
    c._UpdateUniqueName("")
    assert c.uniqueName == kept
    c._UpdateUniqueName("Other")
    assert c.uniqueName == "Other"
    c.CleanUp()
    c._UpdateUniqueName("Again")
    assert c.uniqueName is None


def test_permission_start_args_and_clean_up():
    c = S(bFRPermission_=False)
    assert c.isLcFailureReportPermissionEnabled is False
    c.isLcFailureReportPermissionEnabled = 1
    assert c.isLcFailureReportPermissionEnabled is False
    c.isLcFailureReportPermissionEnabled = True
    assert c.isLcFailureReportPermissionEnabled is True
    assert c.args == () and c.kwargs == {} and c.kwargs is c.kwargs
    kw = {"b": 2}
    c._SetStartArgs(1, "x", **kw)
    assert c.args == (1, "x") and c.kwargs == kw and c.kwargs is not kw
    c.CleanUp()
    assert not c.isValid and (c.uniqueName, c.runPhaseFreqMS, c.isLcFailureReportPermissionEnabled) == (None,) * 3
    c.isLcFailureReportPermissionEnabled = True
    assert c.isLcFailureReportPermissionEnabled is None
    assert c.args == () and c.kwargs == {}  # the accessors still fill empty containers
    c._CleanUp()


def test_copies_share_the_start_arguments(reports):
    src = S(uniqueName_="Src", runPhaseFreqMS_=100, runPhaseMPTMS_=20, bFRPermission_=False)
    src._SetStartArgs(1, k=2)
    c = S(uniqueName_="Ignored", runPhaseFreqMS_=-1, bLcMonitor_=True, cloneBy_=src)
    assert c.isValid and c.uniqueName == "Src" and timing(c) == timing(src) and rmp2(c) == rmp2(src) == 45
    assert c.args is src.args and c.kwargs is src.kwargs
    assert c.isLcFailureReportPermissionEnabled is False and reports.codes() == []
    d = src._Clone()
    assert d.isValid and d is not src and d.kwargs is src.kwargs
    src.CleanUp()
    e = S(cloneBy_=src)
    assert not e.isValid and reports.codes() == [code("VFE_00188")] and src._Clone() is None


# --- derivation -------------------------------------------------------------------------


@pytest.mark.parametrize("pause, mp, rf, expected_rmp2", [
    # the worked example (no pause injected: 50 applies)
    (None, 20, 100, 45), (None, 50, 100, 55), (None, 53, 100, 0), (None, 56, 100, 61), (None, 200, 200, 220),
    # edges of the multiple rule and of the deviation
    (None, 51, 100, 0), (None, 55, 100, 0), (None, 4, 100, 53), (None, 205, 100, 225),
    (30, 33, 100, 0), (30, 35, 100, 0), (30, 36, 100, 41), (30, 40, 100, 45), (30, 20, 100, 25),
])
def test_revised_processing_time(pause, mp, rf, expected_rmp2):
    if pause:
        assert S._ClsDepInjection(Cmd.eInject, pause) is True
    c = S(runPhaseFreqMS_=rf, runPhaseMPTMS_=mp)
    assert rmp2(c) == expected_rmp2
    assert c._revisedPerLcMonCycleTotalProcTimespanMS == expected_rmp2 + rf


def test_zero_max_processing_time():
    c = S(runPhaseFreqMS_=0)
    assert rmp2(c) == 0 and c._revisedPerLcMonCycleTotalProcTimespanMS == 0


def test_cards_derived_before_an_injection_follow_it_at_their_next_check():
    early = S(runPhaseFreqMS_=100, runPhaseMPTMS_=20)
    other = S(runPhaseFreqMS_=100, runPhaseMPTMS_=20)
    early._UpdateUniqueName("x")  # nothing injected yet: still pending
    assert rmp2(early) == 45
    S._ClsDepInjection(Cmd.eInject, 30)
    assert rmp2(early) == 45  # the injection re-derives nothing by itself
    early._UpdateUniqueName("")
    assert rmp2(early) == 25 and early._revisedPerLcMonCycleTotalProcTimespanMS == 125
    copy = S(cloneBy_=other)  # a copy brings its source up to date first
    assert rmp2(other) == rmp2(copy) == 25
    # settled cards are not re-derived when the pause goes or changes
    S._ClsDepInjection(Cmd.eDeInject)
    S._ClsDepInjection(Cmd.eInject, 40)
    early._UpdateUniqueName("y")
    early._TaskXSheet__CheckForReCalculation()
    assert rmp2(early) == 25


def test_injected_default_pause_only_settles():
    c = S(runPhaseFreqMS_=100, runPhaseMPTMS_=20)
    S._ClsDepInjection(Cmd.eInject, 50)
    c._TaskXSheet__CheckForReCalculation()
    assert rmp2(c) == 45
    S._ClsDepInjection(Cmd.eDeInject)
    S._ClsDepInjection(Cmd.eInject, 30)
    c._TaskXSheet__CheckForReCalculation()
    assert rmp2(c) == 45  # settled by the first check


def test_lifecycle_monitor_card():
    assert S._ClsDepInjection(Cmd.eInject, 30)
    c = S(bLcMonitor_=True, xtPrfExt_=NS(runPhaseFrequencyMS=999, runPhaseMaxProcessingTimeMS=999))
    assert c.isValid and timing(c) == (30, 20, 20) and rmp2(c) == 25
    S._ClsDepInjection(Cmd.eDeInject)
    S._ClsDepInjection(Cmd.eInject, 50)
    m = S(bLcMonitor_=True)
    assert rmp2(m) == 45 and m._revisedPerLcMonCycleTotalProcTimespanMS == 95


@pytest.mark.parametrize("cmd, value, result, pause", [
    (Cmd.eInject, 30, True, 30),
    (Cmd.eDontCare, 30, True, 30),
    (Cmd.eReInject, 30, True, 30),
    (Cmd.eFinalize, 30, True, 30),
    (Cmd.eInject, 0, False, None),
    (Cmd.eInject, -4, False, None),
    (Cmd.eInject, 2.5, False, None),
    (Cmd.eInject, None, False, None),
    (Cmd.eDeInject, 30, True, None),
])
def test_class_injection(cmd, value, result, pause):
    assert S._ClsDepInjection(cmd, value) is result
    assert S._GetLcMonitorCyclicRunPauseTimespanMS() == pause
    assert S._TaskXSheet__GetLcMonCyclicRunPauseTimespanMS() == (pause or 50)


def test_refused_second_injection_clears_the_pause():
    assert S._DepInjection(Cmd.eInject, 30) is True
    assert S._DepInjection(Cmd.eInject, 40) is False
    assert S._GetLcMonitorCyclicRunPauseTimespanMS() is None
    assert S._TaskXSheet__GetLcMonCyclicRunPauseTimespanMS() == 50
    assert S._DepInjection(Cmd.eDeInject) is True and S._DepInjection(Cmd.eInject, 40) is True


def test_timing_setters(reports):
    c = S(runPhaseFreqMS_=100, runPhaseMPTMS_=20)
    c.runPhaseMaxProcTimeMS = 60
    assert c.runPhaseMaxProcTimeMS == 60 and rmp2(c) == 45  # no re-derivation
    c.runPhaseFreqMS = 130
    assert c._revisedPerLcMonCycleTotalProcTimespanMS == 175
    c.cyclicCeaseTimespanMS = 1.5
    assert c.cyclicCeaseTimespanMS == 1500
    c.cyclicCeaseTimespanMS = 0
    assert c.cyclicCeaseTimespanMS == 0 and reports.codes() == []
    c.runPhaseFreqMS = -1
    assert c.runPhaseFreqMS == 130 and reports.codes() == [code("UE_00031")]
    c.CleanUp()
    c.runPhaseFreqMS = 5
    assert c.runPhaseFreqMS is None


def test_private_derivation_helpers():
    D = S._TaskXSheet__GetDeviatedTimespan
    assert [D(t) for t in (-3, 0, 1, 49, 50, 51, 205)] == [0, 0, 6, 54, 55, 56, 225]


def test_pause_and_cards_shared_between_threads():
    """Builders, copiers and renamers on several threads while another thread injects and
    removes the pause: every card derives with one of the two pauses (50 or 30)."""
    stop = threading.Event()
    start = threading.Barrier(5)
    bad, errors = [], []

    def worker():
        try:
            start.wait()
            while not stop.is_set():
                c = S(runPhaseFreqMS_=100, runPhaseMPTMS_=20)
                c._UpdateUniqueName("n")
                d = c._Clone()
                for card in (c, d):
                    if card is not None and rmp2(card) not in (45, 25):
                        bad.append(rmp2(card))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    start.wait()
    for _ in range(2000):
        S._ClsDepInjection(Cmd.eInject, 30)
        S._ClsDepInjection(Cmd.eDeInject)
    stop.set()
    for t in threads:
        t.join()
    assert not errors and not bad
