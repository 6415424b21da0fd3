"""Timeouts: construction, factories, comparisons, conversions, texts, expiry, cycles, reconfiguration."""
import threading
import time
from decimal import Decimal
from fractions import Fraction

import pytest

from redovurava._qrte._duv.fwssys.fwcore.base import gdeadline as gd
from redovurava._qrte._duv.fwssys.fwerrh.logs import qvxexception as qx

T, R = gd._Timeout, gd._ETimeoutResolution
MAX_TICKS = getattr(T, "_Timeout__TIMEOUT_MAX_TICKS")
CREATE = getattr(T, "_Timeout__CreateTimeout")


def logged(reports):
    """(log type, error value) of each report with an error code since the last call."""
    return [(r.log_type, -r.code) for r in reports.take() if r.code is not None]


def FE(n):
    return 10000 + n


def UE(n):
    return 20000 + n


def fields(t):
    return (t.timeSpan, t.resolution, t.cycleTimes, t.consumedCycleTimes, t.clockTicksNS)


def test_resolution_members():
    assert [(m.name, m.value) for m in R] == [("eTicksPerMSec", 0), ("eTicksPerUSec", 1), ("eTicksPerNSec", 2),
                                              ("eTicksPerSec", 3)]
    assert R.eTicksPerMSec != 0 and str(R.eTicksPerMSec) == "_ETimeoutResolution.eTicksPerMSec"
    assert MAX_TICKS == threading.TIMEOUT_MAX * 1e9 and isinstance(MAX_TICKS, float)


def test_default_construction_reads_the_monotonic_clock(reports):
    before = time.monotonic_ns()
    t = T(100)
    after = time.monotonic_ns()
    assert fields(t)[:4] == (100, R.eTicksPerMSec, 1, 0) and t.toNSec == 100000000
    assert before <= t.clockTicksNS <= after
    assert T(1, clockTicksNSec_=0).clockTicksNS == 0
    assert logged(reports) == []


@pytest.mark.parametrize("span, res, ticks", [
    (100, None, 100000000),
    ("0x10", R.eTicksPerUSec, 16000),
    (" 0X1f \n", R.eTicksPerNSec, 31),
    ("12", R.eTicksPerNSec, 12),
    (1.5, None, 1500000),
    (2.5, R.eTicksPerUSec, 2500),
    (1.9, R.eTicksPerNSec, 1),
    (True, None, 1000000),
    (9223372036, R.eTicksPerSec, 9223372036000000000),
    (2**53 - 1, R.eTicksPerNSec, 2**53 - 1),
    (2**53 + 2, R.eTicksPerNSec, 2**53 + 2),  # beyond the shortcut (toNSec reads through a double)
])
def test_span_conversion(span, res, ticks, reports):
    t = T(span, timeoutRes_=res)
    assert t.toNSec == ticks and t.timeSpan == span and type(t.timeSpan) is type(span)
    assert logged(reports) == []


@pytest.mark.parametrize("args, kwargs, expected", [
    (("1.5",), {}, [FE(87)]),
    (("-5",), {}, [FE(111), FE(88)]),
    ((0,), {}, [FE(111), FE(88)]),
    ((-3,), {}, [FE(111), FE(88)]),
    ((0.5,), {"timeoutRes_": R.eTicksPerSec}, [FE(111), FE(88)]),
    (([1],), {}, [FE(86)]),
    ((float("nan"),), {}, [FE(86)]),
    ((float("inf"),), {}, [FE(86)]),
    ((10 ** 10,), {"timeoutRes_": R.eTicksPerSec}, [FE(113)]),
    ((1e300,), {"timeoutRes_": R.eTicksPerSec}, [FE(113)]),
    ((1.7e308,), {}, [FE(113)]),
    ((1,), {"cycleTimes_": -1}, [FE(111)]),
    ((0,), {"cycleTimes_": -1}, [FE(111)]),
    ((1,), {"cycleTimes_": 2.0}, [FE(103)]),
    ((1,), {"cycleTimes_": None}, [FE(103), FE(110)]),
    ((1,), {"cycleTimes_": "3"}, [FE(103)]),
    ((1,), {"cycleTimes_": Decimal(-1)}, [FE(103), FE(111)]),
    ((1,), {"clockTicksNSec_": Fraction(-1, 2)}, [FE(103), FE(111)]),
    ((1,), {"timeoutRes_": 3}, [FE(103)]),
    ((1,), {"clockTicksNSec_": -1}, [FE(111)]),
    ((1,), {"clockTicksNSec_": 5.0}, [FE(103)]),
    ((1,), {"timeoutRes_": 3, "cycleTimes_": 1.5}, [FE(103), FE(103)]),
])
def test_refused_construction(args, kwargs, expected, reports):
    t = T(*args, **kwargs)
    assert logged(reports) == [("FTL_BU", c) for c in expected]
    assert fields(t) == (None,) * 5 and t._bCleanedUp is True and t.toString is None
    assert t._ToString() == "_Timeout: (resolution, timeSpan)=(None, None)"
    with pytest.raises(TypeError):
        t.toMSec
    assert not t.isFiniteTimeout and not t.isInfiniteTimeout


def test_evaluated_parameters(reports):
    evaluate = getattr(T, "_Timeout__EvaluateParams")
    assert evaluate(100, 1, None, 5000) == (100000000, 100, R.eTicksPerMSec, 1, 5000)
    assert evaluate(7, 0, R.eTicksPerUSec, True) == (7000, 7, R.eTicksPerUSec, 0, True)
    assert evaluate(0, 1, None, 5000) == (None,) * 5
    assert logged(reports) == [("FTL_BU", FE(111)), ("FTL_BU", FE(88))]


def test_max_ticks_bound_is_inclusive_and_exact(reports):
    limit = int(MAX_TICKS)
    assert T(limit, timeoutRes_=R.eTicksPerNSec).toNSec == limit
    assert T(limit + 1, timeoutRes_=R.eTicksPerNSec).timeSpan is None
    assert logged(reports) == [("FTL_BU", FE(113))]


def test_state_queries_and_cleanup():
    assert (T(5).isCyclic, T(5, 0).isCyclic, T(5, 0).isInfiniteCyclic, T(5, 3).isInfiniteCyclic) == (
        False, True, True, False)
    t = T(5, 3)
    t.CleanUp()
    assert fields(t) == (None,) * 5


def test_factories(reports):
    assert fields(T.CreateTimeout(5, clockTicksNSec_=7)) == (5, R.eTicksPerMSec, 1, 0, 7)
    assert T.CreateTimeout(5, R.eTicksPerSec).toSec == 5.0
    for unit, res in [("MS", R.eTicksPerMSec), ("US", R.eTicksPerUSec), ("NS", R.eTicksPerNSec),
                      ("Sec", R.eTicksPerSec)]:
        assert getattr(T, "CreateTimeout" + unit)(3).resolution is res
        c = getattr(T, "CreateCyclicTimeout" + unit)(3)
        assert (c.resolution, c.cycleTimes) == (res, 0)
    assert T.CreateCyclicTimeoutMS(100, 3).cycleTimes == 3
    assert T.CreateCyclicTimeout(100, 4, R.eTicksPerUSec).toNSec == 100000
    assert T.GetBaseResolution() is R.eTicksPerNSec
    assert logged(reports) == []
    assert T.CreateCyclicTimeoutMS(100, 1) is None
    assert CREATE(10, 2, None, None) is None
    assert CREATE(10, True, None, None, True) is None
    assert logged(reports) == [("ERR", UE(32)), ("ERR", UE(33)), ("ERR", UE(32))]
    assert T.CreateTimeoutMS(0) is None and T.CreateTimeoutMS("zz") is None
    assert [c for _, c in logged(reports)] == [FE(111), FE(88), FE(87)]


def odd_span(xcp):
    """A span whose comparison during construction raises `xcp`."""
    class Odd(int):
        def __ge__(self, other):
            raise xcp

        __lt__ = __ge__

    return Odd(5)


def test_factory_prints_exceptions_of_construction(reports):
    assert T.CreateTimeoutMS(odd_span(ZeroDivisionError("odd comparison"))) is None
    (r,) = reports.take()
    assert (r.log_type, r.code) == ("FTL", None)
    assert str(r.xcp).startswith(f"[{r.xcp.uniqueID}]ZeroDivisionError: odd comparison\n\tTraceback") and "__ge__" in str(r.xcp)
    assert T.CreateTimeoutMS(odd_span(qx._QvxXcpRootBase("framework"))) is None
    assert [(r.log_type, r.code, str(r.xcp)) for r in reports.take()] == [("FTL", None, "framework")]
    with pytest.raises(KeyboardInterrupt):
        T.CreateTimeoutMS(odd_span(KeyboardInterrupt()))


def test_infinite_timeout(reports):
    a, b = T.CreateInfiniteTimeout(), T.CreateInfiniteTimeout()
    assert a is not b and a == b == 0
    assert (a.resolution, a.timeSpan, a.cycleTimes, a.isInfiniteTimeout, a.isFiniteTimeout) == (
        R.eTicksPerNSec, 0, 1, True, False)
    assert (a.toMSec, a.toUSec, a.toNSec, a.toSec) == (0, 0, 0, 0.0)
    assert a < T.CreateTimeoutNS(1)
    assert logged(reports) == []


@pytest.mark.parametrize("span, kind", [
    (0, "inf"), (0.0, "inf"), (-0.0, "inf"), (False, "inf"),
    (1500, (1500, R.eTicksPerMSec)), (1.5, (1.5, R.eTicksPerSec)), (True, (True, R.eTicksPerMSec)),
    (10 ** 400, None), (1e300, None),
])
def test_timespan_to_timeout(span, kind, reports):
    t = T.TimespanToTimeout(span)
    if kind == "inf":
        assert t.isInfiniteTimeout and t.resolution is R.eTicksPerNSec
    elif kind is None:
        assert t is None and logged(reports) == [("FTL_BU", FE(113))]
    else:
        assert (t.timeSpan, t.resolution, t.cycleTimes) == (*kind, 1)


@pytest.mark.parametrize("span, code", [(-1, 31), (-0.001, 31), ("100", 30), (None, 30), ([1], 30)])
def test_timespan_to_timeout_refusals(span, code, reports):
    assert T.TimespanToTimeout(span) is None
    assert logged(reports) == [("ERR", UE(code))]


def test_timespan_to_timeout_of_timeouts(reports):
    src = T.CreateCyclicTimeoutUS(2500, 3, clockTicksNSec_=5)
    t = T.TimespanToTimeout(src)
    assert t is not src and (t.timeSpan, t.resolution, t.cycleTimes) == (2, R.eTicksPerMSec, 1)
    assert t.clockTicksNS != 5 and src.cycleTimes == 3
    assert T.TimespanToTimeout(T.CreateInfiniteTimeout()).isInfiniteTimeout
    assert logged(reports) == []
    assert T.TimespanToTimeout(T.CreateTimeoutUS(999)) is None
    assert [c for _, c in logged(reports)] == [FE(111), FE(88)]
    gone = T(5)
    gone.CleanUp()
    assert T.TimespanToTimeout(gone) is None
    assert logged(reports) == [("ERR", UE(29))]


def test_comparisons(reports):
    s, ms, us = T.CreateTimeoutSec(1), T.CreateTimeoutMS(1000), T.CreateTimeoutUS(1000000)
    for a in (s, ms, us):
        for b in (s, ms, us):
            assert (a == b, a != b, a < b, a <= b, a > b, a >= b) == (True, False, False, True, False, True)
    t = T.CreateTimeoutMS(100)
    assert t != 100 and t > 100 and t == 100000000 and t == 100000000.0
    assert T.CreateCyclicTimeoutMS(50, 3) == T.CreateTimeoutMS(50)
    assert T.CreateTimeoutNS(1) == True  # noqa: E712
    for other in (None, "x", [1]):
        assert (t == other, t != other, t < other, t <= other, t > other, t >= other) == (
            False, True, False, False, False, False)
    with pytest.raises(TypeError):
        hash(t)
    assert logged(reports) == []


def test_conversions():
    assert T.CreateTimeoutUS(999).toMSec == 0 and T.CreateTimeoutNS(999).toUSec == 0
    assert T.CreateTimeoutNS(1999999).toMSec == 1
    assert T.CreateTimeoutMS(3).toSec == 0.003 and T.CreateTimeoutMS(2000).toSec == 2.0
    assert T.CreateTimeoutNS(2 ** 53 + 1).toNSec == 2 ** 53
    t = T.CreateCyclicTimeoutMS(5, 3)
    t.IncrementConsumedCycleTimes()
    assert t.remainingCycleTimes == 2 and T.CreateTimeoutMS(5).remainingCycleTimes == 1
    inf = T.CreateCyclicTimeoutMS(5)
    inf.IncrementConsumedCycleTimes()
    assert inf.remainingCycleTimes == 0


def test_texts(reports):
    t = T.CreateTimeoutMS(100)
    assert str(t) == t._ToString() == "_Timeout: (resolution, timeSpan)=(_ETimeoutResolution.eTicksPerMSec, 100 ms)"
    assert t._ToString(R.eTicksPerSec) == "_Timeout: (resolution, timeSpan)=(_ETimeoutResolution.eTicksPerSec, 0.1 s)"
    assert (t.toString, t.toStringMS, t.toStringUS, t.toStringNS, t.toStringSec) == (
        "100 ms", "100 ms", "100000 us", "100000000 ns", "0.1 s")
    assert T.CreateTimeoutUS(50).toStringSec == "5e-05 s"
    assert T.CreateCyclicTimeoutMS(5)._ToString(bVerbose_=True).endswith("cycleTimes)=(_ETimeoutResolution.eTicksPerMSec, 5 ms, 0)")
    c = T.CreateCyclicTimeoutMS(5, 3)
    c.IncrementConsumedCycleTimes()
    assert c._ToString(bVerbose_=True).endswith("=(_ETimeoutResolution.eTicksPerMSec, 5 ms, 3, 2)")
    assert T.CreateTimeoutMS(5)._ToString(bVerbose_=True).endswith(", 5 ms, 1, 1)")
    assert T.CreateInfiniteTimeout().toString == "0 ns"
    assert logged(reports) == []
    assert t._ToString(0) == "_Timeout: (resolution, timeSpan)=(0, None)"
    assert logged(reports) == [("FTL_IE", FE(2))]


def test_type_tests(reports):
    inf, fin = T.CreateInfiniteTimeout(), T.CreateTimeoutMS(1)
    for test in (T.IsTimeout, T.IsFiniteTimeout, T.IsInfiniteTimeout):
        assert test(42) is False
        assert test(42, False) is False
    assert [(r.code, r.text) for r in reports.take()] == [(-10083, "_Timeout: invalid timeout of type int.")] * 3
    assert (T.IsTimeout(fin), T.IsFiniteTimeout(fin), T.IsInfiniteTimeout(fin)) == (True, True, False)
    assert (T.IsFiniteTimeout(inf), T.IsInfiniteTimeout(inf)) == (False, True)
    fin.CleanUp()
    assert (T.IsFiniteTimeout(fin), T.IsInfiniteTimeout(fin)) == (False, False)


@pytest.mark.parametrize("clock, expired", [(5000, True), (4999, True), (5001, False), (5099, False), (5100, True)])
def test_expiry(clock, expired):
    t = T.CreateTimeoutNS(100, clockTicksNSec_=5000)
    assert t.IsExpired(clock) is expired and t.IsNotExpired(clock) is not expired
    assert T.CreateInfiniteTimeout().IsExpired(clock)


@pytest.mark.parametrize("clock", [None, -1, -(10**30), 7.5, "5050"])
def test_expiry_reads_clock_for_unusable_readings(clock):
    assert T.CreateTimeoutNS(100, clockTicksNSec_=5000).IsExpired(clock) is True
    assert T.CreateTimeoutSec(100).IsExpired(clock) is False


@pytest.mark.parametrize(
    "span, clock, expired",
    [
        (100, True, True),  # a bool is a reading (1), before the reference clock
        (100, 10**30, True),
        (2**60, 5000 + 2**60 - 1, False),  # a span beyond a double's exact integers
        (2**60, 5000 + 2**60, True),
        (2**62, 5000 + 2**62 - 1, False),
    ],
)
def test_expiry_at_the_edges_of_machine_integers(span, clock, expired):
    t = T.CreateTimeoutNS(span, clockTicksNSec_=5000)
    assert t.IsExpired(clockTicksNSec_=clock) is expired and t.IsNotExpired(clock) is not expired


def test_update_clock(reports):
    t = T.CreateTimeoutNS(1000, clockTicksNSec_=5000)
    assert t.UpdateClock(5400, True) == 5400 and (t.timeSpan, t.toNSec) == (600, 600)
    back = T.CreateTimeoutNS(1000, clockTicksNSec_=5000)
    assert back.UpdateClock(4000, True) == 4000 and back.toNSec == 2000
    # A used-up span stays finite and expired instead of turning infinite.
    assert t.UpdateClock(7000, True) == 7000
    assert t.isFiniteTimeout and not t.isInfiniteTimeout and t.IsExpired(7000) and t.toNSec == 1
    inf = T.CreateInfiniteTimeout()
    inf.UpdateClock(inf.clockTicksNS - 50, True)
    assert inf.isInfiniteTimeout
    ms = T.CreateTimeoutMS(1000, clockTicksNSec_=5000)
    assert logged(reports) == []
    assert ms.UpdateClock(5400, True) == 0 and (ms.timeSpan, ms.clockTicksNS) == (1000, 5000)
    assert logged(reports) == [("FTL", 6040)]
    assert ms.UpdateClock(5400) == 5400 and (ms.timeSpan, ms.clockTicksNS) == (1000, 5400)
    text = T.CreateTimeout("0x10", R.eTicksPerNSec, clockTicksNSec_=0)
    text.UpdateClock(6, True)
    assert (text.timeSpan, text.toNSec) == (10, 10)


@pytest.mark.parametrize("cycles, increments, consumed", [(1, 2, 1), (3, 5, 3), (0, 5, 5)])
def test_cycle_counting(cycles, increments, consumed):
    t = T(5, cycles)
    for _ in range(increments):
        t.IncrementConsumedCycleTimes()
    assert t.consumedCycleTimes == consumed


@pytest.mark.parametrize("cycles, value, stored", [(3, -2, 0), (3, 7, 3), (0, 7, 7), (3, None, 0)])
def test_reset_cycles(cycles, value, stored):
    t = T(5, cycles)
    t.IncrementConsumedCycleTimes()
    t.ResetConsumedCycleTimes() if value is None else t.ResetConsumedCycleTimes(value)
    assert t.consumedCycleTimes == stored


def test_reconfigure(reports):
    inf = T.CreateInfiniteTimeout()
    assert inf.Reconfigure(5) is False and inf.isInfiniteTimeout
    assert logged(reports) == [("FTL_BU", FE(85))]
    t = T.CreateCyclicTimeoutMS(100, 3, clockTicksNSec_=10)
    t.IncrementConsumedCycleTimes()
    before = fields(t)
    assert t.Reconfigure(0) is False and fields(t) == before
    assert t.Reconfigure(250, clockTicksNSec_=-1) is False and fields(t) == before
    reports.take()
    assert t.Reconfigure(250) is True
    assert fields(t)[:4] == (250, R.eTicksPerMSec, 3, 0) and t.clockTicksNS > 10
    assert t.Reconfigure(2, 1, R.eTicksPerSec, 99) and fields(t) == (2, R.eTicksPerSec, 1, 0, 99)


def test_set_time_span(reports):
    t = T.CreateCyclicTimeoutUS(100, 3)
    t.IncrementConsumedCycleTimes()
    assert t.SetTimeSpan(500) is None
    assert fields(t)[:4] == (500, R.eTicksPerUSec, 3, 0)
    inf = T.CreateInfiniteTimeout()
    inf.SetTimeSpan(500)
    assert inf.isInfiniteTimeout and logged(reports) == [("FTL_BU", FE(84))]


def test_clone(reports):
    c3 = T.CreateCyclicTimeoutMS(40, 3, clockTicksNSec_=1)
    c3.IncrementConsumedCycleTimes()
    c3.IncrementConsumedCycleTimes()
    copy = c3.Clone(77)
    assert fields(copy) == (40, R.eTicksPerMSec, 3, 0, 77) and c3.consumedCycleTimes == 2
    one = T.CreateTimeoutSec(2).Clone()
    assert not one.isCyclic and one.toSec == 2.0
    assert T.CreateInfiniteTimeout().Clone().isInfiniteTimeout
    gone = T(5)
    gone.CleanUp()
    assert gone.Clone() is None
    assert logged(reports) == []
