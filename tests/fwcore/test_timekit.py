"""Time utilities: clock ticks and time stamps, time alert, time parts, time delta, stop watch, KPI log book."""
import datetime
import os
import re
import sys
import time

import pytest

from helpers import PKG_ROOT, TEST_PKG_ROOT, run_snippet
from redovurava._qrte._duv.fwssys.fwcore.base import timekit as tk
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _FwEnum, _FwIntEnum
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

K, Alert, Parts, Delta, Watch, Book = tk._TimeKit, tk._TimeAlert, tk._TimeParts, tk._TimeDelta, tk._StopWatch, tk._KpiLogBook
TD = datetime.timedelta
SEC = K.TICKS_PER_SECOND


def text(name):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, name))


def code(name):
    return EC[name].toSInt


class FakeClock:
    """Stands in for the clock entries of _TimeKit; `now` is in nanoseconds."""

    def __init__(self, now=0):
        self.now = now

    def ns(self):
        return self.now

    def us(self):
        return self.now // 1000


@pytest.fixture
def clock(monkeypatch):
    c = FakeClock(10**12)
    monkeypatch.setattr(K, "GetCurTicksNS", staticmethod(c.ns))
    monkeypatch.setattr(K, "GetCurTicksUS", staticmethod(c.us))
    return c


# --- _TimeKit ----------------------------------------------------------------------------


def test_constants_in_order():
    names = [n for n in vars(K) if n.isupper()]
    assert [(n, getattr(K, n)) for n in names] == [
        ("SEC_PER_HOUR", 3600), ("SEC_PER_DAY", 86400), ("USEC_PER_SEC", 1000000), ("USEC_PER_MSEC", 1000),
        ("MSEC_PER_SEC", 1000), ("TICKS_PER_SECOND", 10**9), ("TICKS_PER_MSECOND", 10**6),
        ("TICKS_PER_USECOND", 1000), ("TICKS_PER_NSECOND", 1)]


@pytest.mark.parametrize(
    "op, span, result",
    [
        ("GetTicksMS", -1, 0), ("GetTicksMS", 0, 0), ("GetTicksMS", 1.5, 1500000), ("GetTicksMS", 2, 2000000),
        ("GetTicksUS", 2.9999, 2999), ("GetTicksUS", True, 1000),
        ("GetTicksNS", 7.9, 7), ("GetTicksNS", -0.1, 0), ("GetTicksNS", 10**30, 10**30),
        ("GetTicksSEC", -0.5, 0.0), ("GetTicksSEC", 0, 0), ("GetTicksSEC", 1.5, 1500000000),
    ],
)
def test_span_to_ticks(op, span, result):
    got = getattr(K, op)(span)
    assert got == result and type(got) is type(result)


@pytest.mark.parametrize("op, kw", [("GetTicksMS", "timespanMS_"), ("GetTicksSEC", "timespanSec_")])
def test_span_to_ticks_by_keyword_and_bad_spans(op, kw):
    assert getattr(K, op)(**{kw: 1}) > 0
    with pytest.raises(TypeError):
        getattr(K, op)("1")
    with pytest.raises(ValueError):
        getattr(K, op)(float("nan"))


def test_current_ticks_are_monotonic_clock_readings():
    before = time.monotonic_ns()
    ns = K.GetCurTicksNS()
    after = time.monotonic_ns()
    assert before <= ns <= after
    assert before // 10**6 <= K.GetCurTicksMS() <= time.monotonic_ns() // 10**6
    assert before // 1000 <= K.GetCurTicksUS() <= time.monotonic_ns() // 1000
    sec = K.GetCurTicksSEC()
    assert isinstance(sec, float) and before / 1e9 <= sec <= time.monotonic_ns() / 1e9


def time_of_day(stamp):
    hh, mm, ss, ms = map(int, re.fullmatch(r"(\d\d):(\d\d):(\d\d)\.(\d\d\d)", stamp).groups())
    return datetime.timedelta(hours=hh, minutes=mm, seconds=ss, milliseconds=ms)


@pytest.mark.parametrize("call", [lambda: K.GetTimestamp(), lambda: K.GetTimestamp(False),
                                  lambda: K.GetTimestamp(bMS_=False)])
def test_timestamp_is_the_local_time_of_day(call):
    before = datetime.datetime.now()
    stamp = call()
    after = datetime.datetime.now()
    assert len(stamp) == 12
    got = time_of_day(stamp)
    if before.date() == after.date():
        lo = before - datetime.datetime.combine(before.date(), datetime.time())
        hi = after - datetime.datetime.combine(after.date(), datetime.time())
        assert lo - TD(milliseconds=1) <= got <= hi


def test_timestamps_follow_the_clock_across_seconds():
    # The "hh:mm:ss" part is cached per thread: sample until the wall clock enters its next
    # second (under a second), each stamp between two readings of the wall clock.
    def sample():
        before = datetime.datetime.now()
        stamp = K.GetTimestamp()
        return before, stamp, datetime.datetime.now()

    samples = [sample()]
    deadline = time.monotonic() + 5
    while samples[-1][1][:8] == samples[0][1][:8]:
        assert time.monotonic() < deadline, "the cached seconds part did not move on"
        time.sleep(0.002)
        samples.append(sample())
    for before, stamp, after in samples:
        assert stamp[:8] in (before.strftime("%H:%M:%S"), after.strftime("%H:%M:%S"))
    days = [time_of_day(s) for _, s, _ in samples]
    assert all(b >= a for a, b in zip(days, days[1:])) or days[-1] < days[0]  # midnight


def test_timestamp_without_datetime_module_is_the_stored_text(monkeypatch):
    monkeypatch.delitem(sys.modules, "datetime")
    assert K.GetTimestamp() == text("eTimeKit_GetTimeStamp_FmrStr_01") == "--:--:--.---"


def test_timestamp_refuses_extra_arguments():
    with pytest.raises(TypeError):
        K.GetTimestamp(True, True)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        K.GetTimestamp(x=1)


def test_hash_differs_per_call_and_refuses_keywords():
    hashes = {K.GetHash("a", 1) for _ in range(100)}
    assert len(hashes) == 100 and all(isinstance(h, int) and h != -1 for h in hashes)
    assert isinstance(K.GetHash(), int)
    with pytest.raises(TypeError, match=r"GetHash\(\) got an unexpected keyword argument 'key'"):
        K.GetHash(1, key=2)


@pytest.mark.parametrize(
    "args, texts", [((), ()), (("a",), ("a",)), (("a", -2), ("a", "-2")), ((0.1, None, "x"), ("0.1", "None", "x"))]
)
def test_hash_chains_its_arguments_then_the_clock_entries(clock, monkeypatch, args, texts):
    monkeypatch.setattr(K, "GetCurTicksSEC", staticmethod(lambda: 2.5))
    running = "0"
    for t in texts:
        running = str(hash(running + t))
    assert K.GetHash(*args) == hash(running + str(clock.now) + "2.5")


# --- _TimeAlert --------------------------------------------------------------------------


def check_at(alert, clock, seconds):
    clock.now = 10**12 + int(seconds * SEC)
    return alert._CheckAlert()


def test_alert_fires_once_per_span_from_the_first_check(clock):
    a = Alert(3 * SEC)
    assert check_at(a, clock, 0) is False  # arms
    assert [check_at(a, clock, t) for t in (1, 2.999999999, 3, 3.000000001)] == [False, False, True, False]
    assert check_at(a, clock, 5.9) is False and check_at(a, clock, 6) is True


def test_alert_rearms_at_the_true_check_without_catch_up(clock):
    a = Alert(alertTimespanNS_=3 * SEC)
    check_at(a, clock, 0)
    assert check_at(a, clock, 3.4) is True
    assert check_at(a, clock, 6.0) is False and check_at(a, clock, 6.39) is False and check_at(a, clock, 6.4) is True
    assert check_at(a, clock, 6.4 + 30) is True  # ten spans without checks: one answer
    assert check_at(a, clock, 6.4 + 30.1) is False


def test_alert_first_check_arms_not_construction(clock):
    a = Alert(SEC)
    clock.now += 10 * SEC
    assert a._CheckAlert() is False
    assert a._CheckAlert() is False


@pytest.mark.parametrize("span, codes, at", [(0, ["FE_00111"], 0), (1.5e9, ["FE_00103"], 1.5), (-5, ["FE_00111"], 0)])
def test_alert_with_a_bad_span_is_reported_and_still_works(clock, reports, span, codes, at):
    a = Alert(span)
    assert reports.codes() == [code(c) for c in codes]
    assert check_at(a, clock, 0) is False
    if at:
        assert check_at(a, clock, at - 0.001) is False
    assert check_at(a, clock, at) is True
    assert check_at(a, clock, at) is (span <= 0)


def test_alert_on_the_real_clock():
    a = Alert(1)
    assert a._CheckAlert() is False
    deadline = time.monotonic() + 5
    while not a._CheckAlert():
        assert time.monotonic() < deadline


def test_alert_takes_exactly_one_argument():
    with pytest.raises(TypeError):
        Alert()
    with pytest.raises(TypeError):
        Alert(1, 2)


# --- _TimeParts --------------------------------------------------------------------------


def parts(p):
    return (p.tpDD, p.tpHH, p.tpMM, p.tpSS, p.tpMS)


def test_parts_of_now():
    before = datetime.datetime.now()
    p = Parts()
    after = datetime.datetime.now()
    assert p.isValid and p.isDateTime and not p.isTimeDelta
    assert p.tpDD == 0
    got = TD(hours=p.tpHH, minutes=p.tpMM, seconds=p.tpSS, milliseconds=p.tpMS)
    if before.date() == after.date():
        midnight = datetime.datetime.combine(before.date(), datetime.time())
        assert before - midnight - TD(milliseconds=1) <= got <= after - midnight


@pytest.mark.parametrize(
    "dt, expected, txt",
    [
        (datetime.datetime(2024, 1, 2, 13, 4, 5, 999), (0, 13, 4, 5, 0), "13:04:05.000"),
        (datetime.datetime(2024, 1, 2, 0, 0, 7, 250999), (0, 0, 0, 7, 250), "00:00:07.250"),  # never trimmed
    ],
)
def test_parts_of_a_date_time(dt, expected, txt):
    p = Parts(dateTime_=dt)
    assert parts(p) == expected and p.isDateTime and str(p) == p.ToString() == p._ToString() == txt


@pytest.mark.parametrize(
    "delta, expected, has_parts, txt",
    [
        (TD(days=1, hours=2, minutes=3, seconds=4, milliseconds=5, microseconds=999), (1, 2, 3, 4, 5), True,
         "1d 02:03:04.005"),
        (TD(seconds=-1), (-1, 23, 59, 59, 0), True, "23:59:59.000"),
        (TD(days=-1), (-1, 0, 0, 0, 0), False, "0.000"),
        (TD(0), (0, 0, 0, 0, 0), False, "0.000"),
        (TD(microseconds=999), (0, 0, 0, 0, 0), False, "0.000"),
        (TD(seconds=7, milliseconds=250), (0, 0, 0, 7, 250), True, "7.250"),
        (TD(minutes=12, seconds=7, milliseconds=250), (0, 0, 12, 7, 250), True, "12:07.250"),
        (TD(hours=1, minutes=2, seconds=3, milliseconds=4), (0, 1, 2, 3, 4), True, "1:02:03.004"),
        (TD(milliseconds=250), (0, 0, 0, 0, 250), True, "0.250"),
        (TD(hours=10), (0, 10, 0, 0, 0), True, "10:00:00.000"),
    ],
)
def test_parts_of_a_time_delta(delta, expected, has_parts, txt):
    p = Parts(delta)
    assert p.isValid and p.isTimeDelta and not p.isDateTime
    assert parts(p) == expected and p.hasParts is has_parts
    assert p._ToString() == str(p) == txt


def test_delta_wins_over_a_date_time_of_any_kind():
    p = Parts(timeDelta_=TD(seconds=5), dateTime_="not looked at")
    assert p.isTimeDelta and p.tpSS == 5


@pytest.mark.parametrize(
    "kwargs, vfe",
    [
        ({"dateTime_": datetime.date(2024, 1, 1)}, "VFE_00041"),
        ({"dateTime_": "13:00"}, "VFE_00041"),
        ({"timeDelta_": Delta(seconds_=1)}, "VFE_00042"),
        ({"timeDelta_": 5}, "VFE_00042"),
    ],
)
def test_parts_refuse_bad_arguments(kwargs, vfe, reports):
    reports.take()
    p = Parts(**kwargs)
    assert reports.codes() == [code(vfe)]
    assert_invalid_parts(p)
    assert p._bCleanedUp is True


def assert_invalid_parts(p):
    assert (p.isValid, p.isDateTime, p.isTimeDelta, p.hasParts) == (False, False, False, False)
    assert parts(p) == (None,) * 5
    assert p._ToString() is None and str(p) == ""
    assert p._Compare() is None


@pytest.mark.parametrize(
    "delta, kwargs, result",
    [
        (TD(0), {}, 0),
        (TD(milliseconds=1), {}, -1),
        (TD(milliseconds=50), {"ms_": 100}, 1),
        (TD(milliseconds=100), {"ms_": 100}, 0),
        (TD(seconds=1), {"ms_": 100}, -1),
        (TD(0), {"dd_": -5}, 0),
        (TD(0), {"hh_": 2.0}, 0),
        (TD(hours=1), {"hh_": True}, 0),
        (TD(seconds=-1), {}, 1),
        (TD(days=1), {"hh_": 99}, -1),  # days decide first; no range test of the given values
        (TD(hours=23), {"hh_": 99}, 1),
        (TD(0), {"ms_": 10**40}, 1),
        (TD(0), {"ms_": "5"}, 0),
    ],
)
def test_parts_compare(delta, kwargs, result):
    p = Parts(delta)
    assert p._Compare(**kwargs) == result
    assert p._TimeParts__Compare(**kwargs) == result


def test_parts_compare_by_position():
    assert Parts(TD(hours=1))._Compare(0, 1, 0, 0, 0) == 0


def test_parts_clean_up(reports):
    p = Parts(TD(seconds=3))
    p.CleanUp()
    assert_invalid_parts(p)
    p.CleanUp()
    assert_invalid_parts(p)
    assert reports.codes() == []


# --- _TimeDelta --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, us, ms, sec",
    [
        ({}, 0, 0, 0.0),
        ({"microseconds_": 1500}, 1500, 1, 0.0015),
        ({"microseconds_": -1}, -1, -1, -1e-06),
        ({"microseconds_": -999}, -999, -1, -0.000999),
        ({"microseconds_": 999}, 999, 0, 0.000999),
        ({"hours_": True}, 3600 * 10**6, 3600 * 1000, 3600.0),
        ({"microseconds_": 0.5}, 0, 0, 0.0),
        ({"microseconds_": 1.5}, 2, 0, 2e-06),
        ({"microseconds_": 2.5}, 2, 0, 2e-06),
        ({"weeks_": 1, "days_": -1, "minutes_": 1.5}, 6 * 86400 * 10**6 + 90 * 10**6, 6 * 86400000 + 90000,
         6 * 86400.0 + 90),
    ],
)
def test_delta_totals(kwargs, us, ms, sec):
    d = Delta(**kwargs)
    assert d.isValid
    assert (d.totalUS, d.totalMS, d.totalSEC) == (us, ms, sec)
    assert d._TimeDelta__totalMicroSec == us
    assert d.timeParts.isTimeDelta and d.pyTimeDelta == TD(microseconds=us)
    assert str(d) == d._ToString() == d.timeParts._ToString()


def test_delta_totals_beyond_64_bits():
    d = Delta(TD.max)
    us = (TD.max.days * 86400 + TD.max.seconds) * 10**6 + TD.max.microseconds
    assert us > 2**63
    assert (d.totalUS, d.totalMS, d.totalSEC) == (us, us // 1000, us / 10**6)
    low = Delta(TD.min)
    assert low.totalUS == TD.min.days * 86400 * 10**6 and low.totalMS == low.totalUS // 1000


def test_delta_keeps_a_given_delta_or_adds_non_zero_offsets():
    base = TD(seconds=5)
    assert Delta(base).pyTimeDelta is base
    assert Delta(base, 0, 0.0, False).pyTimeDelta is base
    assert Delta(base, seconds_=1).pyTimeDelta == TD(seconds=6)
    assert Delta(base, microseconds_=1e-9).pyTimeDelta == base  # non-zero flag, rounds away


@pytest.mark.parametrize(
    "kwargs, vfe",
    [
        ({"days_": None}, "VFE_00043"),
        ({"seconds_": "1"}, "VFE_00043"),
        ({"weeks_": [1]}, "VFE_00043"),
        ({"seconds_": "1", "timeDelta_": 5}, "VFE_00043"),  # offsets first: one report
        ({"timeDelta_": 5}, "VFE_00044"),
        ({"timeDelta_": Delta(seconds_=1)}, "VFE_00044"),
    ],
)
def test_delta_refuses_bad_arguments(kwargs, vfe, reports):
    reports.take()
    d = Delta(**kwargs)
    assert reports.codes() == [code(vfe)]
    assert not d.isValid and d._bCleanedUp is True
    assert (d.totalUS, d.totalMS, d.totalSEC, d.timeParts, d.pyTimeDelta, d._ToString()) == (None,) * 6
    assert (d + Delta(), d - Delta(), -d, abs(d)) == (None,) * 4
    assert reports.codes() == []


class SubDelta(Delta):
    """A Python subclass: constructed through the bound __init__."""


@pytest.mark.parametrize(
    "cls, first", [(Delta, "timeDelta_"), (SubDelta, "timeDelta_"), (tk._StopWatch, "usTimeTicksStart_")]
)
def test_construction_refuses_unknown_repeated_or_extra_arguments(cls, first):
    for args, kwargs in [((), {"x": 1}), ((None,) * 9, {}), ((None,), {first: None})]:
        with pytest.raises(TypeError):
            cls(*args, **kwargs)


def test_construction_by_keyword_in_any_order():
    assert SubDelta(weeks_=1, timeDelta_=TD(1)).totalUS == 8 * 86400 * 10**6
    w = tk._StopWatch(usTimeTicksStop_=30, usTimeTicksStart_=10)
    assert w.timeDelta.totalUS == 20


def test_delta_out_of_range_raises_the_host_error():
    with pytest.raises(OverflowError):
        Delta(days_=10**10)
    with pytest.raises(OverflowError):
        Delta(TD.max) + TD(days=1)


MAX_US = (TD.max.days * 86400 + TD.max.seconds) * 10**6 + TD.max.microseconds


@pytest.mark.parametrize(
    "args",
    [
        (1, -1, 1, -1, 1, -1, 1),
        (0, 0, -1),
        (0, 0, 2**63 - 1),
        (0, 0, -(2**63)),
        (0, 0, 10**30),  # beyond 64 bits: the host's constructor
        (True, True, True, True, True, True, True),
        (0, 0, MAX_US),
        (0, 0, -MAX_US - 86400 * 10**6 + 1),  # the smallest span the host holds
        (-999999999, -1, 1.5, 0.5, -0.25, 2.5, 1e-3),  # floats: the host's rounding
        (10**9, 0, 0, 0, 0, 0, -10**9 // 7 - 1),
    ],
)
def test_delta_offsets_give_the_hosts_delta(args):
    names = ["days", "seconds", "microseconds", "milliseconds", "minutes", "hours", "weeks"]
    try:
        expected = TD(*args)
    except OverflowError:
        with pytest.raises(OverflowError):
            Delta(None, *args)
        return
    got = Delta(None, *args).pyTimeDelta
    assert got == expected and Delta(**{n + "_": v for n, v in zip(names, args)}).pyTimeDelta == expected


@pytest.mark.parametrize("us", [MAX_US + 1, -MAX_US - 86400 * 10**6])
def test_delta_just_beyond_the_hosts_range_raises_its_error(us):
    with pytest.raises(OverflowError):
        Delta(microseconds_=us)


def test_delta_arithmetic_makes_new_objects(reports):
    a, b = Delta(seconds_=5), Delta(milliseconds_=250)
    s, d = a + b, a - b
    assert (s.totalMS, d.totalMS) == (5250, 4750)
    assert (a.totalMS, b.totalMS) == (5000, 250)
    assert s is not a and d is not a
    assert (a + TD(milliseconds=250)).totalUS == (a + Delta(TD(milliseconds=250))).totalUS
    assert (-a).totalSEC == -5.0 and abs(Delta(seconds_=-5)).totalSEC == 5.0 and abs(a).totalSEC == 5.0
    assert a._TimeDelta__CheckArithOperation(b) is True
    assert reports.codes() == []


@pytest.mark.parametrize("other", [5, None, "x"])
def test_delta_arithmetic_refuses_bad_operands(other, reports):
    a = Delta(seconds_=1)
    assert a + other is None and a - other is None
    assert reports.codes() == [code("VFE_00045")] * 2
    assert a.totalSEC == 1.0


def test_delta_arithmetic_with_invalid_operands(reports):
    a, bad = Delta(seconds_=1), Delta(seconds_=1)
    bad.CleanUp()
    assert a + bad is None
    assert reports.codes() == [code("VFE_00045")]
    assert bad + a is None and -bad is None and abs(bad) is None
    assert bad._TimeDelta__CheckArithOperation(a) is False
    assert reports.codes() == []


def test_delta_clean_up_cleans_its_parts(reports):
    d = Delta(seconds_=2)
    tp = d.timeParts
    assert d.timeParts is tp and str(d) == tp._ToString()  # one owned object
    d.CleanUp()
    assert not d.isValid and d.timeParts is None
    assert not tp.isValid and tp._bCleanedUp is True
    unread = Delta(seconds_=3)
    unread.CleanUp()
    assert unread.timeParts is None and unread._ToString() is None
    del d, tp, unread
    assert reports.codes() == []


# --- _StopWatch --------------------------------------------------------------------------


def test_a_clock_replaced_on_the_class_between_two_watches_is_read_until_undone(monkeypatch):
    """The engine reads _TimeKit's own clock in C++ while the class keeps it; a clock replaced on
    the class is called by name from the next read on; a subclass's clock is not _TimeKit's."""
    class Sub(K):
        GetCurTicksUS = staticmethod(lambda: 5)

    before = time.monotonic_ns() // 1000
    assert Watch().startTimeTicksUS >= before
    with monkeypatch.context() as mp:
        mp.setattr(K, "GetCurTicksUS", staticmethod(lambda: 7))
        assert Watch().startTimeTicksUS == 7
    assert Watch().startTimeTicksUS >= before and Sub.GetCurTicksUS() == 5


def test_watch_started_now(clock):
    w = Watch()
    assert w.isValid and w.startTimeTicksUS == clock.us()
    assert w.stopTimeTicksUS is None and w.timeDelta is None
    assert w._ToString() == text("eStopWatch_ToString_01").format(clock.us())
    clock.now += 1500 * 1000
    assert w.Stop().totalUS == 1500 and w.stopTimeTicksUS == clock.us()


@pytest.mark.parametrize("start, stop, us", [(1000, 3500, 2500), (2000, 2000, 0), (-10, 10**15, 10**15 + 10),
                                             (False, True, 1)])
def test_watch_built_stopped(start, stop, us):
    w = Watch(start, usTimeTicksStop_=stop)
    assert w.stopTimeTicksUS == stop and w.timeDelta.isValid and w.timeDelta.totalUS == us
    assert w._ToString() == (text("eStopWatch_ToString_01").format(start)
                             + text("eStopWatch_ToString_02").format(stop, str(w.timeDelta)))


@pytest.mark.parametrize(
    "args, vfe", [((5000, 4000), "VFE_00051"), ((1.5, None), "VFE_00047"), ((1.5, "x"), "VFE_00046"),
                  ((None, 2.0), "VFE_00046")]
)
def test_watch_refused_at_construction(args, vfe, reports):
    w = Watch(*args)
    assert reports.codes() == [code(vfe)]
    assert not w.isValid and w._StopWatch__isInvalid and w._ToString() is None
    assert w.Restart(1) is False and w.Stop(1) is None and w.StopRelative(1) is None
    assert reports.codes() == []


def test_watch_laps():
    w = Watch(0)
    assert w.StopRelative(100).totalUS == 100
    assert w.StopRelative(250).totalUS == 150
    assert w.Stop(300).totalUS == 300
    assert w.StopRelative(400).totalUS == 100
    assert w._StopWatch__Stop(500, True).totalUS == 100


def test_watch_failed_stops_change_nothing(reports):
    w = Watch(1000, 2000)
    td = w.timeDelta
    assert w.Stop(999) is None and w.StopRelative(1999) is None and w.Stop("3000") is None
    assert reports.codes() == [code("VFE_00051"), code("VFE_00051"), code("VFE_00050")]
    assert w.stopTimeTicksUS == 2000 and w.timeDelta is td and td.isValid


@pytest.mark.parametrize("then", [lambda w: w.Stop(3000), lambda w: w.Restart(0), lambda w: w.CleanUp()])
def test_watch_owns_its_delta(then):
    w = Watch(1000, 2000)
    td = w.timeDelta
    then(w)
    assert not td.isValid


def test_watch_restart():
    w = Watch(0, 100)
    assert w.Restart(usTimeTicksStart_=50) is True
    assert (w.startTimeTicksUS, w.stopTimeTicksUS, w.timeDelta) == (50, None, None)
    assert w.Restart(10, 40) is True
    assert w.timeDelta.totalUS == 30


def test_watch_restart_with_stop_before_start(reports):
    w = Watch(0)
    assert w.Restart(20, 10) is False
    assert reports.codes() == [code("VFE_00051")]
    assert w.isValid and (w.startTimeTicksUS, w.stopTimeTicksUS, w.timeDelta) == (20, None, None)


@pytest.mark.parametrize("args, vfe", [((0, "x"), "VFE_00048"), ((0.5, None), "VFE_00049"),
                                       ((0.5, "x"), "VFE_00048")])
def test_watch_restart_with_bad_ticks_invalidates(args, vfe, reports):
    w = Watch(0, 10)
    td = w.timeDelta
    assert w.Restart(*args) is False
    assert reports.codes() == [code(vfe)]
    assert not w.isValid and not td.isValid


def test_watch_after_clean_up(reports):
    w = Watch(0, 10)
    w.CleanUp()
    assert (w.startTimeTicksUS, w.stopTimeTicksUS, w.timeDelta) == (None, None, None)
    assert w.Stop() is None and w.StopRelative() is None and w.Restart() is False
    w.CleanUp()
    assert reports.codes() == []


# --- _KpiLogBook -------------------------------------------------------------------------


class KPI(_FwEnum):
    eA = 1
    eB = 2
    eC = 3
    eD = 4


class Other(_FwEnum):
    eA = 1


class IntKPI(_FwIntEnum):
    eA = 1


def test_book_with_its_start_kpi():
    b = Book(KPI.eA, 1000)
    assert b.isValid and not b._KpiLogBook__isInvalid and b.startKPI is KPI.eA
    assert b.IsAddedKPI(KPI.eA) and not b.IsAddedKPI(Other.eA) and not b.IsAddedKPI(1)
    assert b.GetKpiTimeDelta(KPI.eA).totalUS == 0
    assert b._ToString() == ""


def test_book_spans_between_kpis():
    b = Book(KPI.eA, 1000)
    assert b.AddKPI(KPI.eB, 3500) == 3500
    for td in (b.GetKpiTimeDelta(KPI.eB), b.GetKpiTimeDelta(KPI.eA, KPI.eB),
               b.GetKpiTimeDelta(rhsKPI_=KPI.eB, lhsKPI_=KPI.eA)):
        assert td.totalUS == 2500 and td.totalMS == 2


def test_book_adding_again(reports):
    b = Book(KPI.eA, 1000)
    b.AddKPI(KPI.eB, 2000)
    assert b.AddKPI(KPI.eB, "not examined") == 2000
    assert reports.codes() == []
    assert b.AddKPI(KPI.eB, 500, bForceOverwrite_=True) == 500
    assert b.GetKpiTimeDelta(KPI.eB).totalUS == 500


def test_book_adds_at_the_current_tick(clock):
    b = Book(KPI.eA)
    assert b.GetKpiTimeDelta(KPI.eA).totalUS == 0
    clock.now += 4 * 10**6
    assert b.AddKPI(KPI.eB) == clock.us()
    assert b.GetKpiTimeDelta(KPI.eB).totalMS == 4


@pytest.mark.parametrize("args, vfe", [((1, 5), "VFE_00052"), (("eB", 5), "VFE_00052"), ((IntKPI.eA, 5), "VFE_00052"),
                                       ((KPI.eB, 2.5), "VFE_00053"), ((KPI.eB, "5"), "VFE_00053")])
def test_book_refuses_bad_entries(args, vfe, reports):
    b = Book(KPI.eA, 0)
    assert b.AddKPI(*args) is None
    assert reports.codes() == [code(vfe)]
    assert list_of(b) == [KPI.eA]


def list_of(b):
    return [k for k in KPI if b.IsAddedKPI(k)]


@pytest.mark.parametrize("args, vfe", [((KPI.eC,), "VFE_00054"), ((KPI.eA, KPI.eC), "VFE_00055"),
                                       ((KPI.eC, KPI.eD), "VFE_00054"), ((1,), "VFE_00054"),
                                       ((KPI.eA, "eB"), "VFE_00055")])
def test_book_refuses_unknown_kpis_in_spans(args, vfe, reports):
    b = Book(KPI.eA, 0)
    b.AddKPI(KPI.eB, 10)
    assert b.GetKpiTimeDelta(*args) is None
    assert reports.codes() == [code(vfe)]


@pytest.mark.parametrize("args, vfe", [((1,), "VFE_00052"), ((KPI.eA, "0"), "VFE_00053")])
def test_book_refused_at_construction(args, vfe, reports):
    b = Book(*args)
    assert reports.codes() == [code(vfe)]
    assert not b.isValid and b.startKPI is None and not b.IsAddedKPI(KPI.eA)
    assert b.AddKPI(KPI.eA, 1) is None and b.GetKpiTimeDelta(KPI.eA) is None
    assert b._ToString() == "" and str(b) == ""
    assert reports.codes() == []


def test_book_printed_form():
    b = Book(KPI.eA, 1000)
    b.AddKPI(KPI.eB, 4500)
    b.AddKPI(KPI.eC, 4500)
    b.AddKPI(KPI.eD, 2000)
    line = text("eKpiLogBook_ToString_01") + "ms"
    expected = "\t" + "\n\t".join([line.format("A", "D", 1), line.format("D", "B", 2), line.format("B", "C", 0)])
    assert b._ToString() == str(b) == expected


@pytest.mark.parametrize("span_us, ms", [(999, 0), (1999, 1), (2000, 2)])
def test_book_prints_whole_milliseconds(span_us, ms):
    b = Book(KPI.eA, 0)
    b.AddKPI(KPI.eB, span_us)
    assert b._ToString() == "\t" + text("eKpiLogBook_ToString_01").format("A", "B", ms) + "ms"


def test_book_kpi_before_the_start():
    b = Book(KPI.eA, 1000)
    b.AddKPI(KPI.eB, 0)
    assert b._ToString().startswith("\t" + text("eKpiLogBook_ToString_01").format("B", "A", 1))
    assert b.GetKpiTimeDelta(KPI.eB).totalUS == 1000


def test_book_clean_up(reports):
    b = Book(KPI.eA, 0)
    b.CleanUp()
    assert not b.isValid and b.startKPI is None and b._ToString() == ""
    b.CleanUp()
    assert reports.codes() == []


def test_startup_book_in_a_fresh_process():
    out = run_snippet("""
        from rvtest import report_tap
        got = report_tap.start()
        from redovurava._qrte._duv.fwssys.fwcore.base.timekit import _KpiLogBook as Book
        from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _FwEnum
        class K(_FwEnum):
            eStart = 1
            eOther = 2
        assert Book._GetStartupKPI() is None
        assert Book._CreateStartupKPI(5) is None
        assert [(t, f) for t, _, _, f, *_ in got] == [("FTL", True)], got  # the refused start id
        del got[:]
        assert Book._GetStartupKPI() is None
        b = Book._CreateStartupKPI(K.eStart)
        assert b.isValid and b.startKPI is K.eStart and Book._GetStartupKPI() is b
        assert Book._CreateStartupKPI(eStartKPI_=K.eOther) is b and not b.IsAddedKPI(K.eOther)
        b.CleanUp()
        assert Book._GetStartupKPI() is b and Book._CreateStartupKPI(K.eStart) is b and not b.isValid
        assert got == [], got
        print("ok")
    """, pythonpath=os.pathsep.join((PKG_ROOT, TEST_PKG_ROOT)))
    assert out.strip().splitlines()[-1] == "ok"


def test_module_classes():
    for cls in (K, Alert, Parts, Delta, Watch, Book):
        assert cls.__module__ == "redovurava._qrte._duv.fwssys.fwcore.base.timekit"
    from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsSlotsObject
    assert all(issubclass(c, _AbsSlotsObject) for c in (Parts, Delta, Watch, Book))
    assert not issubclass(Alert, _AbsSlotsObject)


def test_watch_stop_beyond_the_host_range_raises_and_keeps_the_watch():
    w = Watch(0, 10)
    td = w.timeDelta
    with pytest.raises(OverflowError):
        w.Stop(10**20)
    assert w.stopTimeTicksUS == 10 and w.timeDelta is td and td.isValid
