// Time utilities: _TimeKit, _TimeAlert, _TimeParts, _TimeDelta, _StopWatch, _KpiLogBook.
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/timekit.hpp"

// clang-format off
#include <Python.h>
#include <datetime.h>
// clang-format on

#include <climits>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/fastargs.hpp"
#include "rv/native.hpp"

namespace rv::timekit {
namespace {

namespace tdb = coretdbengine;
using basetypes2::AbsSlotsObject;

// Supplies clocks, periodic alerts, time spans, stop watches and logs of named time points to both
// Python and C++. Readings come from _TimeKit's clock members, which may be replaced from Python,
// so the C++ code asks whether the class still keeps its own before it reads a clock directly.
// Stop watches and KPI books store microsecond ticks and turn differences into _TimeDelta objects,
// which in turn make their _TimeParts on demand. Bad input is mostly reported by code and answered
// with None, false or an object that has been cleaned up and is invalid. The class pointers are
// shared globals set during module binding, so the binders have to run before the rest.
constexpr long long kSecPerHour = 3600;
constexpr long long kSecPerDay = 24 * kSecPerHour;
constexpr long long kUsecPerSec = 1000000;
constexpr long long kUsecPerMsec = 1000;
constexpr long long kMsecPerSec = 1000;
// One tick is one nanosecond; the factors below convert other units into ticks.
constexpr long long kTicksPerSecond = 1000000000;
constexpr long long kTicksPerMsecond = 1000000;
constexpr long long kTicksPerUsecond = 1000;
constexpr long long kTicksPerNsecond = 1;

// Python types of this module.
PyObject* g_timekit = nullptr;
// Interned once in bind_time_kit, so that a look-up by name does not build a string each time.
PyObject* g_name_ns = nullptr;
PyObject* g_name_us = nullptr;
PyObject* g_name_sec = nullptr;
PyObject* g_name_datetime = nullptr;
// Raw class pointers, null until the binder of the class has run. They serve to create instances
// from C++ and to recognise the exact class in part_of.
PyObject* g_time_parts = nullptr;
PyObject* g_time_delta = nullptr;
PyObject* g_stop_watch = nullptr;
PyObject* g_kpi_book = nullptr;
PyObject* g_startup_kpi = nullptr;  // _KpiLogBook.__SUP_KPI: the startup book, or None

// Callers carry on after this and give back None, false or a cleaned-up object.
void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

/// An integer in the host's sense (booleans included).
bool is_int(py::handle o) { return PyLong_Check(o.ptr()); }

// A double holds integers exactly up to 2^53, which is about 104 days in nanoseconds; larger
// readings lose their lowest digits.
double ticks_sec() { return static_cast<double>(ticks_ns()) / kTicksPerSecond; }

/// _TimeKit's clocks that C++ reads itself while the class keeps its own (static members: a
/// class question, of the class itself), and _StopWatch's StopRelative, which the lifecycle
/// monitor's pass measures in C++ for a watch of the class itself that keeps it.
enum TimeKitMember { kTicksNS, kTicksUS, kTicksSEC };
// The names stand in the order of TimeKitMember, because the enum value is what selects the
// member's bit.
NativeMembers g_timekit_members("_TimeKit", {"GetCurTicksNS", "GetCurTicksUS", "GetCurTicksSEC"},
                                NativeMembers::Classes::exact);
enum StopWatchMember { kStopRelative };
NativeMembers g_watch_members("_StopWatch", {"StopRelative"}, NativeMembers::Classes::exact);

// False before the class is bound, since g_timekit is still null then.
bool timekit_keeps(TimeKitMember m) {
    return g_timekit && g_timekit_members.type_keeps(reinterpret_cast<PyTypeObject*>(g_timekit), NativeMembers::bit(m));
}

/// Current ticks through _TimeKit's member `m` (named `name`): the clock itself while the class
/// keeps its own, else the replacement, called by name.
template <class Clock>
py::object class_ticks(TimeKitMember m, PyObject* name, Clock (*clock)()) {
    if (timekit_keeps(m)) return py::cast(clock());
    return py::handle(g_timekit).attr(name)();
}

// The alert, the stop watch, the KPI book and the hash read time through these three, so a clock
// replaced on _TimeKit takes effect in all of them.
py::object cur_ticks_ns() { return class_ticks(kTicksNS, g_name_ns, &ticks_ns); }
py::object cur_ticks_us() { return class_ticks(kTicksUS, g_name_us, &ticks_us); }
py::object cur_ticks_sec() { return class_ticks(kTicksSEC, g_name_sec, &ticks_sec); }

/// A span in ticks: 0 for a negative span, else the product truncated to an integer.
py::object span_ticks(py::handle span, long long per_unit, bool seconds) {
    // This object is both the bound to compare with and the result for a negative span, so that
    // result is a float for seconds and an integer for the other units.
    py::object zero = seconds ? py::object(py::float_(0.0)) : py::object(py::int_(0));
    int neg = PyObject_RichCompareBool(span.ptr(), zero.ptr(), Py_LT);
    if (neg < 0) throw py::error_already_set();
    if (neg) return zero;
    // Multiplied before it is truncated, so fractions of the unit survive: 1.5 milliseconds give
    // 1500000 ticks, and 0.1234 microseconds give 123.4 and then 123.
    py::object product = py::reinterpret_steal<py::object>(PyNumber_Multiply(span.ptr(), py::int_(per_unit).ptr()));
    if (!product) throw py::error_already_set();
    PyObject* r = PyNumber_Long(product.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Chains the arguments: the text of the running hash and the text of the next argument are hashed
// together, so their order matters. The two clock readings mixed in at the end make the result
// depend on the moment of the call, so equal arguments are not meant to give equal results.
py::object get_hash(py::args args, py::kwargs kwargs) {
    // Keywords are accepted by the binding just so that this message can name the function and the
    // first offending keyword.
    if (kwargs.size() > 0) {
        py::handle key = *kwargs.begin()->first;
        throw py::type_error("GetHash() got an unexpected keyword argument '" + py::str(key).cast<std::string>() + "'");
    }
    auto hash_text = [](py::handle text) {
        Py_hash_t h = PyObject_Hash(text.ptr());
        // The host reserves -1 for failure; a successful hash never has that value.
        if (h == -1) throw py::error_already_set();
        return py::int_(static_cast<long long>(h));
    };
    py::object running = py::int_(0);
    for (py::handle arg : args) running = hash_text(py::str(running) + py::str(arg));
    py::object ns = cur_ticks_ns();
    py::object sec = cur_ticks_sec();
    return hash_text(py::str(running) + py::str(ns) + py::str(sec));
}

// ---------------------------------------------------------------------------------------
// _TimeAlert.

/// Answers true at most once per span; the first check arms it.
struct TimeAlert {
    // Empty until the first check, which sets it and answers false.
    std::optional<long long> ticks;  // ticks of the last arming
    py::object span = py::none();    // as given
    // The span as a machine integer when it fits one; while empty, check() compares through the
    // host.
    std::optional<long long> span_ll;

    bool check() {
        long long now = cur_ticks_ns().cast<long long>();
        if (!ticks) {
            ticks = now;
            return false;
        }
        long long elapsed = now - *ticks;
        bool due;
        if (span_ll) {
            // With a span of 1000 armed at 5000, a check at 5900 is false and one at 6200 is true.
            due = elapsed >= *span_ll;
        } else {
            int r = PyObject_RichCompareBool(py::int_(elapsed).ptr(), span.ptr(), Py_GE);
            if (r < 0) throw py::error_already_set();
            due = r != 0;
        }
        // The next span starts at the moment of this check, not at the moment the span ran out:
        // after the answer at 6200 the next one is due from 7200, and missed spans are not made up
        // for.
        if (due) ticks = now;
        return due;
    }
};

// Validates the span, then prepares the quick comparison where the host's own would give the same
// answer.
TimeAlert make_alert(py::object span) {
    basekit::is_instance(span, py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
    basekit::check_min_range(span, py::int_(1));
    TimeAlert a;
    a.span = span;
    // A subclass of int may define its own comparison, so it stays with the host's.
    if (PyLong_CheckExact(span.ptr()) || PyBool_Check(span.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(span.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A span beyond 64 bits leaves span_ll empty and is compared as a host integer.
        if (!overflow) a.span_ll = v;
    }
    return a;
}

// ---------------------------------------------------------------------------------------
// _TimeParts.

/// Days, hours, minutes, seconds and milliseconds of a time of day or of a time delta.
struct TimeParts : AbsSlotsObject {
    bool valid = false;
    bool is_td = false;
    long long dd = 0, hh = 0, mm = 0, ss = 0, ms = 0;

    py::object part(long long v) const { return valid ? py::object(py::int_(v)) : py::object(py::none()); }
    bool has_parts() const { return valid && (ms > 0 || ss > 0 || mm > 0 || hh > 0 || dd > 0); }
    py::object compare(py::handle dd_, py::handle hh_, py::handle mm_, py::handle ss_, py::handle ms_) const;
    py::object to_string() const;
    void clear() {
        valid = is_td = false;
        dd = hh = mm = ss = ms = 0;
    }
};

/// A compared value: a non-negative integer as it is (huge ones saturate), anything else 0.
long long normalised(py::handle v) {
    if (!is_int(v)) return 0;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // -1 is also a legal value, so the error state has to be asked for separately.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The largest value keeps a huge argument above the part it is compared with.
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0 || x < 0) return 0;
    return x;
}

// The sign is seen from the arguments: 1 means they are later or longer than this object. The
// first differing part decides, from days down to milliseconds. For an own value of 1:30:00.000,
// hh_=2 gives 1, while hh_=1 gives -1, because the missing minutes count as 0 against 30.
py::object TimeParts::compare(py::handle dd_, py::handle hh_, py::handle mm_, py::handle ss_, py::handle ms_) const {
    if (!valid) return py::none();
    const long long given[5] = {normalised(dd_), normalised(hh_), normalised(mm_), normalised(ss_), normalised(ms_)};
    const long long own[5] = {dd, hh, mm, ss, ms};
    for (int i = 0; i < 5; ++i) {
        if (given[i] > own[i]) return py::int_(1);
        if (given[i] < own[i]) return py::int_(-1);
    }
    return py::int_(0);
}

py::object TimeParts::to_string() const {
    if (!valid) return py::none();
    // Two templates are used: one with the days and one without, for times of day and spans that
    // have no positive day count.
    if (dd > 0) {
        py::object fmt = tdb::get_text(tid::eTimeParts_ToString_01);
        if (fmt.is_none()) return fmt;
        return fmt.attr("format")(dd, hh, mm, ss, ms);
    }
    py::object fmt = tdb::get_text(tid::eTimeParts_ToString_02);
    if (fmt.is_none()) return fmt;
    py::object text = fmt.attr("format")(hh, mm, ss, ms);
    // A time of day keeps its full form; the shortening below is for spans.
    if (!is_td) return text;
    std::string s = text.cast<std::string>();
    // Skips leading groups that are zero, then one leading zero of the first group left. A text
    // "00:03:07.010" becomes "3:07.010", and "00:00:05.120" becomes "5.120".
    size_t from = 0;
    while (s.compare(from, 3, "00:") == 0) from += 3;
    // The tests on the next character keep a single zero before a dot or colon, so "00:00:00.005"
    // ends as "0.005" and not as ".005".
    if (s.size() - from >= 2 && s[from] == '0' && s[from + 1] != '.' && s[from + 1] != ':') ++from;
    return py::str(s.substr(from));
}

// Takes its parts from one of three sources: the time delta if given, else the date and time, else
// the present local time. When both arguments are given, date_time is not looked at. `valid` is
// set as the very last step, so a refused argument leaves the object invalid.
void init_time_parts(py::handle self, py::handle time_delta, py::handle date_time) {
    TimeParts& p = self.cast<TimeParts&>();
    if (time_delta.is_none()) {
        long long hh, mm, ss, ms;
        if (date_time.is_none()) {
            TimeOfDay t = local_time_of_day();
            hh = t.hh, mm = t.mm, ss = t.ss, ms = t.ms;
        } else if (!PyDateTime_Check(date_time.ptr())) {
            report(ec::VFE_00041);
            basetypes2::clean_up(self);
            return;
        } else {
            PyObject* d = date_time.ptr();
            hh = PyDateTime_DATE_GET_HOUR(d), mm = PyDateTime_DATE_GET_MINUTE(d);
            // Cut to whole milliseconds, not rounded: 999999 microseconds give 999.
            ss = PyDateTime_DATE_GET_SECOND(d), ms = PyDateTime_DATE_GET_MICROSECOND(d) / 1000;
        }
        p.dd = 0, p.hh = hh, p.mm = mm, p.ss = ss, p.ms = ms;
        p.is_td = false;
    } else {
        if (!PyDelta_Check(time_delta.ptr())) {
            report(ec::VFE_00042);
            basetypes2::clean_up(self);
            return;
        }
        PyObject* d = time_delta.ptr();
        // The host keeps a delta's seconds between 0 and 86399, so the hours stay below 24. For
        // 5025 seconds: 45 remain, 83 minutes are left, and these make 1 hour and 23 minutes.
        const long long s = PyDateTime_DELTA_GET_SECONDS(d);
        const long long secs = s % 60, m = (s - secs) / 60;
        // The sign of a host delta sits in its days alone: minus one second is stored as -1 day
        // and 86399 seconds, which gives dd -1, hh 23, mm 59 and ss 59.
        p.dd = PyDateTime_DELTA_GET_DAYS(d);
        p.hh = m / 60, p.mm = m % 60, p.ss = secs, p.ms = PyDateTime_DELTA_GET_MICROSECONDS(d) / 1000;
        p.is_td = true;
    }
    p.valid = true;
}

// ---------------------------------------------------------------------------------------
// _TimeDelta.

/// A span of time: a host time delta and its time parts (owned). The time parts are made at
/// their first use: they depend on nothing but the (immutable) delta and nothing observes them
/// before, so this equals making them at construction and saves most deltas (a stop watch's
/// laps, KPI spans) a second framework object.
struct TimeDelta : AbsSlotsObject {
    // Doubles as the validity mark: None means never set or cleaned up.
    py::object td = py::none();
    py::object tp = py::none();  ///< None while not made yet, and while invalid

    bool valid() const { return !td.is_none(); }
    py::object total_us() const;
    /// The owned time parts (made now if not yet); None when invalid.
    py::object parts();
};

/// The C++ part of `self`: read directly for an instance of the exact class `exact`, cast for
/// Python subclasses.
template <class T>
T& part_of(py::handle self, PyObject* exact) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == exact) return *pyinternals::simple_part<T>(self.ptr());
    return self.cast<T&>();
}

TimeDelta& delta_of(py::handle self) { return part_of<TimeDelta>(self, g_time_delta); }

bool is_time_delta_obj(py::handle o) {
    return PyObject_TypeCheck(o.ptr(), reinterpret_cast<PyTypeObject*>(g_time_delta));
}

// Goes through the Python class, so the result is a plain _TimeDelta even when the operands belong
// to a subclass.
py::object make_time_delta(py::handle host_delta) { return py::handle(g_time_delta)(host_delta); }

py::object TimeDelta::total_us() const {
    if (!valid()) return py::none();
    PyObject* d = td.ptr();
    // The sum is done in 128 bits because a host delta may hold up to 999999999 days, about 8.6 *
    // 10^19 microseconds, which is more than 64 bits can take. Negative spans come out right: -1
    // day and 86399 seconds give -1000000.
    const __int128 us =
        (static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(d)) * kSecPerDay + PyDateTime_DELTA_GET_SECONDS(d)) *
            kUsecPerSec +
        PyDateTime_DELTA_GET_MICROSECONDS(d);
    if (us >= LLONG_MIN && us <= LLONG_MAX) return py::int_(static_cast<long long>(us));
    // Beyond 64 bits (spans of more than about 290000 years): the host's integers.
    py::int_ days(PyDateTime_DELTA_GET_DAYS(d));
    // The same sum as above, carried out on Python integers.
    return (days * py::int_(kSecPerDay) + py::int_(PyDateTime_DELTA_GET_SECONDS(d))) * py::int_(kUsecPerSec) +
           py::int_(PyDateTime_DELTA_GET_MICROSECONDS(d));
}

// Rounds towards minus infinity as Python's // does: 1500 by 1000 gives 1, and -1500 gives -2.
py::object floor_div(py::handle a, long long b) {
    PyObject* r = PyNumber_FloorDivide(a.ptr(), py::int_(b).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Gives a float for integer operands: 1500000 microseconds by 1000000 make 1.5 seconds.
py::object true_div(py::handle a, long long b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), py::int_(b).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// The host time delta of the offsets (days, seconds, microseconds, milliseconds, minutes,
/// hours, weeks; integers or floats, checked by the caller). Integers of machine size are
/// summed here; anything else goes to the host's constructor (its float rounding, its range
/// errors).
py::object host_delta(std::initializer_list<py::handle> offsets) {
    // Microseconds per unit, in the order of the offsets, which is also the order of the host
    // constructor's parameters. A changed order here would give wrong spans without an error.
    static constexpr long long kUsecPer[7] = {
        kSecPerDay * kUsecPerSec,    kUsecPerSec, 1, kUsecPerMsec, 60 * kUsecPerSec, kSecPerHour * kUsecPerSec,
        7 * kSecPerDay * kUsecPerSec};
    __int128 us = 0;  // at most 7 * 2^63 * 2^40: no overflow
    bool exact = true;
    int i = 0;
    for (py::handle o : offsets) {
        int overflow = 0;
        // Something other than an integer clears `exact` and yields 0, so the error test below is
        // not misled and the loop ends.
        long long v = PyLong_Check(o.ptr()) ? PyLong_AsLongLongAndOverflow(o.ptr(), &overflow) : (exact = false, 0);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) exact = false;
        if (!exact) break;
        us += static_cast<__int128>(v) * kUsecPer[i++];
    }
    if (exact) {
        constexpr long long kUsecPerDay = kSecPerDay * kUsecPerSec;
        // C++ division cuts towards zero, which the next line corrects. For -1 microsecond, days
        // is 0 and rest is -1; after the correction days is -1 and rest is 86399999999.
        __int128 days = us / kUsecPerDay, rest = us % kUsecPerDay;
        if (rest < 0) rest += kUsecPerDay, --days;  // floor: seconds and microseconds never negative
        // The host's limits for the days of a time delta. A sum outside them falls through to the
        // host's constructor, which raises its own OverflowError.
        if (days >= -999999999 && days <= 999999999) {
            PyObject* d = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / kUsecPerSec),
                                          static_cast<int>(rest % kUsecPerSec));
            if (!d) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(d);
        }
    }
    // By position: the host's parameters are in the same order.
    py::tuple args(offsets.size());
    i = 0;
    for (py::handle o : offsets) args[i++] = o;
    PyObject* d = PyObject_Call(host("datetime", "timedelta").ptr(), args.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

/// A new _TimeDelta of a span in microseconds (an integer).
py::object time_delta_of_us(py::handle us) {
    py::int_ zero(0);
    // The third offset is the microseconds; a huge or unusual integer is handled inside
    // host_delta.
    py::object td = host_delta({zero, zero, us, zero, zero, zero, zero});
    return make_time_delta(td);
}

// Checks the offsets and the delta before it computes anything. The result is the delta, the sum
// of the offsets, or both added together. An object with a refused argument is cleaned up and
// stays invalid.
void init_time_delta(py::handle self, py::handle time_delta, py::handle days, py::handle seconds,
                     py::handle microseconds, py::handle milliseconds, py::handle minutes, py::handle hours,
                     py::handle weeks) {
    TimeDelta& t = delta_of(self);
    bool non_zero = false;
    for (py::handle offset : {days, seconds, microseconds, milliseconds, minutes, hours, weeks}) {
        const bool is_float = PyFloat_Check(offset.ptr());
        if (!is_int(offset) && !is_float) {
            report(ec::VFE_00043);
            basetypes2::clean_up(self);
            return;
        }
        // Once one offset is known to be non-zero, the rest are checked for their type alone.
        if (!non_zero) non_zero = is_float ? PyFloat_AS_DOUBLE(offset.ptr()) != 0.0 : truth(offset);
    }
    if (!time_delta.is_none() && !PyDelta_Check(time_delta.ptr())) {
        report(ec::VFE_00044);
        basetypes2::clean_up(self);
        return;
    }
    py::object td;
    // With no delta the offsets are the value, even if they are all zero. With a delta and zero
    // offsets the given object itself is kept, which is fine because host deltas are immutable.
    if (time_delta.is_none() || non_zero) {
        py::object offsets = host_delta({days, seconds, microseconds, milliseconds, minutes, hours, weeks});
        td = time_delta.is_none() ? offsets : py::reinterpret_borrow<py::object>(time_delta) + offsets;
    } else {
        td = py::reinterpret_borrow<py::object>(time_delta);
    }
    // Set last, so an overflow raised by the host above does not leave a half-made value.
    t.td = td;
}

// An invalid delta gives None, and later calls give the same object as the first.
py::object TimeDelta::parts() {
    if (!valid() || !tp.is_none()) return tp;
    py::object made = py::handle(g_time_parts)(td);
    // The creation may run Python code (a collection): another thread may have made the parts,
    // or cleaned this delta up, meanwhile.
    if (!tp.is_none() || !valid()) {
        basetypes2::clean_up(made);
        return tp;
    }
    tp = made;
    return tp;
}

// An invalid left side gives false without a report; an unusable right side is reported. The unary
// operators pass ignore_other, as they have no right side to judge.
bool check_arith(py::handle self, py::handle other, bool ignore_other) {
    if (!delta_of(self).valid()) return false;
    if (ignore_other) return true;
    if (is_time_delta_obj(other)) {
        if (delta_of(other).valid()) return true;
    } else if (PyDelta_Check(other.ptr())) {
        return true;
    }
    report(ec::VFE_00045);
    return false;
}

// The right side may be a _TimeDelta or a host time delta. The operands are left as they are; a
// refused operation gives None instead of raising.
py::object arith(py::handle self, py::handle other, bool add) {
    if (!check_arith(self, other, false)) return py::none();
    py::object lhs = delta_of(self).td;
    py::object rhs = is_time_delta_obj(other) ? delta_of(other).td : py::reinterpret_borrow<py::object>(other);
    return make_time_delta(add ? lhs + rhs : lhs - rhs);
}

// The time parts belong to this object and are cleaned up with it, so a caller still holding them
// finds them invalid afterwards. The host delta is merely let go.
void clean_up_time_delta(TimeDelta& t) {
    if (!t.tp.is_none()) basetypes2::clean_up(t.tp);
    t.tp = py::none();
    t.td = py::none();
}

void delta_clean_up_hook(py::handle self) { clean_up_time_delta(delta_of(self)); }

// ---------------------------------------------------------------------------------------
// _StopWatch.

/// Measures from a start tick to stop ticks (microseconds); owns the delta of its last stop.
/// A lap taken in C++ (stop_relative_ms) keeps its span in `lap_us` and makes the delta object
/// only when someone asks for it (delta()).
struct StopWatch : AbsSlotsObject {
    // The start tick in microseconds; None marks the watch as invalid.
    py::object st = py::none();
    // The tick of the last successful stop, None until there is one. The next relative stop
    // measures from here.
    py::object sp = py::none();
    py::object td = py::none();
    // -1 means nothing is pending. A real span cannot be negative, since stop_relative_ms turns
    // down a tick before its reference.
    long long lap_us = -1;  ///< the span of the last stop while its delta is not made yet

    bool valid() const { return !st.is_none(); }
    py::object stop(py::handle stop_tick, bool relative);
    py::object delta();
    // Also cleans up the delta object, which may have been handed out through timeDelta or a stop:
    // a delta fetched earlier becomes invalid at the next stop, restart or clean-up of the watch.
    void drop_delta() {
        lap_us = -1;
        if (!td.is_none()) basetypes2::clean_up(td);
        td = py::none();
    }
};

bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object subtract(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// `tick` when it is an integer, the current ticks in microseconds when it is None, and
/// a null object when it is neither (the caller reports that).
py::object tick_or_now(py::handle tick) {
    if (tick.is_none()) return cur_ticks_us();
    if (!is_int(tick)) return py::object();
    return py::reinterpret_borrow<py::object>(tick);
}

// Measures up to the given tick, or up to now for None. A refused tick is reported and gives None,
// with the watch unchanged.
py::object StopWatch::stop(py::handle stop_tick, bool relative) {
    if (!valid()) return py::none();
    py::object tick = tick_or_now(stop_tick);
    if (!tick) {
        report(ec::VFE_00050);
        return py::none();
    }
    // A plain stop measures from the start, a relative one from the previous stop if there is one.
    // With start 1000, Stop(1500) gives 500, StopRelative(1800) gives 300, and Stop(2000) gives
    // 1000.
    py::object ref = relative && !sp.is_none() ? sp : st;
    // Equal ticks are allowed and give a span of zero.
    if (less(tick, ref)) {
        report(ec::VFE_00051);
        return py::none();
    }
    // The new delta first: a span the host cannot hold leaves the watch as it was.
    py::object delta = time_delta_of_us(subtract(tick, ref));
    // Has to come before `td` is assigned, or it would clean up the new delta.
    drop_delta();
    sp = tick;
    td = delta;
    return td;
}

// Turns a pending lap into its delta object, once; later calls return that object. lap_us is
// cleared after the creation, so the lap is not lost if the creation throws.
py::object StopWatch::delta() {
    if (lap_us >= 0) {
        td = time_delta_of_us(py::int_(lap_us));
        lap_us = -1;
    }
    return td;
}

void init_stop_watch(py::handle self, py::handle start, py::handle stop) {
    StopWatch& w = part_of<StopWatch>(self, g_stop_watch);
    // Checked before the start is taken, so a wrong stop type does not cost a clock reading.
    if (!stop.is_none() && !is_int(stop)) {
        basetypes2::clean_up(self);
        report(ec::VFE_00046);
        return;
    }
    py::object tick = tick_or_now(start);
    if (!tick) {
        basetypes2::clean_up(self);
        report(ec::VFE_00047);
        return;
    }
    // Makes the watch valid, which stop() below requires.
    w.st = tick;
    // A stop tick before the start makes the construction fail as a whole: the watch is cleaned up
    // again.
    if (!stop.is_none() && w.stop(stop, false).is_none()) basetypes2::clean_up(self);
}

// Gives the watch a new start and, if asked, a first stop. An invalid watch is not revived: the
// answer is false. An argument that is neither an integer nor None cleans the watch up.
bool restart(py::handle self, py::handle start, py::handle stop) {
    StopWatch& w = part_of<StopWatch>(self, g_stop_watch);
    if (!w.valid()) return false;
    if (!stop.is_none() && !is_int(stop)) {
        basetypes2::clean_up(self);
        report(ec::VFE_00048);
        return false;
    }
    py::object tick = tick_or_now(start);
    if (!tick) {
        basetypes2::clean_up(self);
        report(ec::VFE_00049);
        return false;
    }
    // The old lap goes first, so the old stop tick and span cannot mix with the new start.
    w.drop_delta();
    w.sp = py::none();
    w.st = tick;
    if (stop.is_none()) return true;
    w.stop(stop, false);
    // False when stop() refused the tick. The watch then keeps running from its new start, whereas
    // the constructor would have cleaned it up.
    return !w.td.is_none();
}

py::object stop_watch_text(StopWatch& w) {
    if (!w.valid()) return py::none();
    py::object first = tdb::get_text(tid::eStopWatch_ToString_01);
    if (first.is_none()) return first;
    py::object text = first.attr("format")(w.st);
    if (!w.sp.is_none()) {
        py::object second = tdb::get_text(tid::eStopWatch_ToString_02);
        // delta() rather than `td`, so that a lap taken by stop_relative_ms gets its object before
        // it is printed.
        if (!second.is_none()) text = text + second.attr("format")(w.sp, w.delta());
    }
    return text;
}

// ---------------------------------------------------------------------------------------
// _KpiLogBook.

/// Named points in time (KPI id to tick in microseconds), in the order first entered.
struct KpiLogBook : AbsSlotsObject {
    // None marks the book as invalid. A Python dict keeps the order of insertion, which
    // kpi_book_text relies on for equal ticks.
    py::object lb = py::none();   // dict: KPI id -> tick
    py::object sid = py::none();  // the start KPI id

    bool valid() const { return !lb.is_none(); }
    py::object add(py::handle kpi, py::handle tick, bool overwrite);
    bool holds(py::handle kpi) const;
};

// A KPI id is a member of an enum class derived from the framework's own enum type; plain integers
// and strings are refused by the callers.
bool is_kpi(py::handle o) {
    int r = PyObject_IsInstance(o.ptr(), basetypes::fw_enum().ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool KpiLogBook::holds(py::handle kpi) const {
    int r = PyDict_Contains(lb.ptr(), kpi.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Returns the tick that the book holds afterwards, or None when the id or the tick is refused.
py::object KpiLogBook::add(py::handle kpi, py::handle tick, bool overwrite) {
    if (!valid()) return py::none();
    if (!is_kpi(kpi)) {
        report(ec::VFE_00052);
        return py::none();
    }
    // The first entry wins unless overwriting is asked for: adding 200 to an id that holds 100
    // returns 100. This also skips the tick's type check.
    if (holds(kpi) && !overwrite) return lb[kpi];
    py::object t = tick_or_now(tick);
    if (!t) {
        report(ec::VFE_00053);
        return py::none();
    }
    // Overwriting changes the tick but leaves the id at its old place in the dict.
    lb[kpi] = t;
    return t;
}

void init_kpi_book(py::handle self, py::handle start_kpi, py::handle start_tick) {
    KpiLogBook& b = self.cast<KpiLogBook&>();
    // add() refuses a book without a dict, so the dict comes before the first entry.
    b.lb = py::dict();
    if (b.add(start_kpi, start_tick, false).is_none())
        basetypes2::clean_up(self);
    else
        b.sid = py::reinterpret_borrow<py::object>(start_kpi);
}

// Gives the distance between two recorded points; without lhs it is measured from the start KPI.
py::object kpi_time_delta(KpiLogBook& b, py::handle rhs, py::handle lhs) {
    if (!b.valid()) return py::none();
    if (!is_kpi(rhs) || !b.holds(rhs)) {
        report(ec::VFE_00054);
        return py::none();
    }
    py::object left = lhs.is_none() ? b.sid : py::reinterpret_borrow<py::object>(lhs);
    // The start KPI was entered at construction, so only an id given by the caller needs the test.
    if (!lhs.is_none() && (!is_kpi(lhs) || !b.holds(lhs))) {
        report(ec::VFE_00055);
        return py::none();
    }
    py::object rt = b.lb[rhs], lt = b.lb[left];
    // The smaller tick is taken from the larger one, so the span does not depend on the argument
    // order: 200 and 500 give 300 either way.
    py::object span = less(rt, lt) ? subtract(lt, rt) : subtract(rt, lt);
    return time_delta_of_us(span);
}

// Lists the points by time, one line for each pair of neighbours, so a book with three entries
// gives two lines. An invalid book gives an empty text rather than None.
py::object kpi_book_text(KpiLogBook& b) {
    if (!b.valid()) return py::str("");
    py::object fmt = tdb::get_text(tid::eKpiLogBook_ToString_01);
    if (fmt.is_none()) fmt = py::str("");
    // The unit and the line break are part of the template from here on; with no template text the
    // lines consist of these alone.
    fmt = fmt + py::str("ms\n\t");
    // Python's sort is stable: KPIs with equal ticks keep the book's order.
    py::object entries =
        host("builtins", "sorted")(b.lb.attr("items")(), py::arg("key") = host("operator", "itemgetter")(1));
    py::object text = py::str("\t");
    py::object prev_kpi, prev_tick;
    for (py::handle entry : entries) {
        py::object kpi = entry[py::int_(0)], tick = entry[py::int_(1)];
        // The first entry has no predecessor; the object is still null then.
        if (prev_kpi) {
            // Whole milliseconds, rounded down: 2750 microseconds give 2. The sorting keeps the
            // span from being negative.
            py::object span_ms = floor_div(subtract(tick, prev_tick), kUsecPerMsec);
            text = text + fmt.attr("format")(prev_kpi.attr("compactName"), kpi.attr("compactName"), span_ms);
        }
        prev_kpi = kpi;
        prev_tick = tick;
    }
    // Takes off the line break and tab after the last line; for a book with a single entry it
    // leaves an empty text.
    return text.attr("rstrip")();
}

// ---------------------------------------------------------------------------------------
// Binding helpers.

py::object get_timestamp_impl();

/// GetTimestamp as a plain host function (it is on every log line: no binding-layer
/// dispatch). Takes the ignored flag `bMS_` by position or keyword.
PyObject* timestamp_entry(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Positional and keyword arguments are counted together, so passing the flag both ways is
    // refused as well.
    if (nargs + nkw > 1) {
        PyErr_Format(PyExc_TypeError, "GetTimestamp() takes at most 1 argument (%zd given)", nargs + nkw);
        return nullptr;
    }
    if (nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "bMS_") != 0) {
        PyErr_Format(PyExc_TypeError, "GetTimestamp() got an unexpected keyword argument '%U'",
                     PyTuple_GET_ITEM(kwnames, 0));
        return nullptr;
    }
    // The interpreter calls this function directly, so C++ exceptions have to end here and become
    // Python errors with a null result.
    try {
        return get_timestamp_impl().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The flags tell the interpreter the true signature of timestamp_entry, so they must change along
// with it; the double cast just fits the pointer into the field. The table has static storage
// because the function object keeps a pointer to it.
PyMethodDef g_timestamp_def = {
    "GetTimestamp", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&timestamp_entry)),
    METH_FASTCALL | METH_KEYWORDS, "GetTimestamp(bMS_=True)\n--\n\nThe current local time of day as hh:mm:ss.mmm."};

/// The first step of the `__init__` of an object-model class: the root's.
py::handle init_root(py::handle self) {
    // Returns self so that the call can stand as the first argument of an init function, which
    // puts the root's set-up before the body.
    basetypes2::init_root(self);
    return self;
}

}  // namespace

TimeOfDay local_time_of_day() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    // Writes into the caller's struct, so threads do not share a result buffer as they would with
    // localtime.
    localtime_r(&ts.tv_sec, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

// Writes exactly 12 characters, "hh:mm:ss.mmm", and no terminating zero; the buffer has to hold at
// least that many.
void format_timestamp(char* out) {
    // The "hh:mm:ss" part changes once a second: each thread keeps the one of its last call.
    struct Second {
        // No ordinary clock reading has this value, so the first call of a thread fills `hms`.
        time_t sec = -1;
        char hms[8];
    };
    static thread_local Second last;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != last.sec) {
        tm local;
        localtime_r(&ts.tv_sec, &local);
        const int f[3] = {local.tm_hour, local.tm_min, local.tm_sec};
        for (int i = 0; i < 3; ++i) {
            // Each field takes three places: digits at 0, 3 and 6, their second digits one
            // further, and colons at 2 and 5.
            last.hms[3 * i] = static_cast<char>('0' + f[i] / 10);
            last.hms[3 * i + 1] = static_cast<char>('0' + f[i] % 10);
            if (i < 2) last.hms[3 * i + 2] = ':';
        }
        last.sec = ts.tv_sec;
    }
    std::memcpy(out, last.hms, 8);
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    out[8] = '.';
    out[9] = static_cast<char>('0' + ms / 100);
    // Digits are taken one by one to keep leading zeros: 45 gives 0, 4 and 5.
    out[10] = static_cast<char>('0' + ms / 10 % 10);
    out[11] = static_cast<char>('0' + ms % 10);
}

py::object get_timestamp() { return get_timestamp_impl(); }

namespace {
py::object get_timestamp_impl() {
    PyObject* modules = PyImport_GetModuleDict();
    // A borrowed entry of sys.modules. Binding this module imports datetime, so the text below is
    // for the case that the entry is gone later on.
    PyObject* dt = PyDict_GetItemWithError(modules, g_name_datetime);
    if (!dt) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return tdb::get_text(tid::eTimeKit_GetTimeStamp_FmrStr_01);
    }
    // 127 as the highest character gives a compact ASCII string with one byte per character, which
    // can be filled in place because nobody else holds it yet.
    PyObject* text = PyUnicode_New(12, 127);
    if (!text) throw py::error_already_set();
    format_timestamp(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text)));
    return py::reinterpret_steal<py::object>(text);
}

void bind_time_kit(py::module_& m) {
    // Sets the pointer that the PyDelta and PyDateTime macros go through; using one of them before
    // this has run would read a null pointer.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    g_name_ns = PyUnicode_InternFromString("GetCurTicksNS");
    g_name_us = PyUnicode_InternFromString("GetCurTicksUS");
    g_name_sec = PyUnicode_InternFromString("GetCurTicksSEC");
    g_name_datetime = PyUnicode_InternFromString("datetime");

    // Builds one converter per unit; the factor and the seconds flag are stored in the function
    // itself.
    auto span_op = [](const char* name, const char* arg, long long per_unit, bool seconds) {
        return py::cpp_function([per_unit, seconds](py::handle span) { return span_ticks(span, per_unit, seconds); },
                                py::name(name), py::arg(arg));
    };
    py::handle staticmethod = host("builtins", "staticmethod");
    py::object timekit =
        ClassBuilder(m, "_TimeKit", host("builtins", "object"))
            .attr("SEC_PER_HOUR", py::int_(kSecPerHour))
            .attr("SEC_PER_DAY", py::int_(kSecPerDay))
            .attr("USEC_PER_SEC", py::int_(kUsecPerSec))
            .attr("USEC_PER_MSEC", py::int_(kUsecPerMsec))
            .attr("MSEC_PER_SEC", py::int_(kMsecPerSec))
            .attr("TICKS_PER_SECOND", py::int_(kTicksPerSecond))
            .attr("TICKS_PER_MSECOND", py::int_(kTicksPerMsecond))
            .attr("TICKS_PER_USECOND", py::int_(kTicksPerUsecond))
            .attr("TICKS_PER_NSECOND", py::int_(kTicksPerNsecond))
            .def_static("GetCurTicksMS", []() { return ticks_ns() / kTicksPerMsecond; })
            .def_static("GetCurTicksUS", []() { return ticks_ns() / kTicksPerUsecond; })
            .def_static("GetCurTicksNS", []() { return ticks_ns() / kTicksPerNsecond; })
            .def_static("GetCurTicksSEC", &ticks_sec)
            .attr("GetTicksMS", staticmethod(span_op("GetTicksMS", "timespanMS_", kTicksPerMsecond, false)))
            .attr("GetTicksUS", staticmethod(span_op("GetTicksUS", "timespanUS_", kTicksPerUsecond, false)))
            .attr("GetTicksNS", staticmethod(span_op("GetTicksNS", "timespanNS_", kTicksPerNsecond, false)))
            .attr("GetTicksSEC", staticmethod(span_op("GetTicksSEC", "timespanSec_", kTicksPerSecond, true)))
            .attr("GetTimestamp", staticmethod(py::reinterpret_steal<py::object>(
                                      PyCFunction_NewEx(&g_timestamp_def, nullptr, m.attr("__name__").ptr()))))
            .def_static("GetHash", &get_hash)
            .finish();
    g_timekit_members.bind(timekit);
    g_timekit = timekit.ptr();
    // Gives up the reference without dropping it, so the class lives as long as the raw pointer in
    // g_timekit is used.
    timekit.release();
}

void bind_time_alert(py::module_& m) {
    py::class_<TimeAlert> alert(m, "_TimeAlert", neutral_state<TimeAlert>());
    // The alert is built aside and assigned whole, so a second __init__ call starts unarmed again.
    def_init(
        alert, [](TimeAlert& a, py::object span) { a = make_alert(span); }, py::arg("alertTimespanNS_"));
    alert.def("_CheckAlert", &TimeAlert::check);
}

/// The init slot of an exact class: its arguments parsed without the binding layer's
/// dispatch, then `Init` (the body of the bound __init__, which stays for explicit calls and
/// Python subclasses). Set after __init__ is bound (binding it resets the slot).
template <const fastargs::Signature& (*Sig)(), void (*Init)(py::handle, PyObject**)>
int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Room for the parsed arguments; a signature used with this template must not have more than
    // 16 parameters. The widest here has 8.
    PyObject* a[16];
    if (!Sig().parse_tuple(args, kwargs, a)) return -1;
    // The body runs as a function that returns an object, while an init slot reports 0 or -1, so
    // the None is dropped and translated.
    PyObject* r = c_entry([&] {
        Init(self, a);
        Py_RETURN_NONE;
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

template <class Cls>
void set_init_slot(Cls& cls, initproc slot) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_init = slot;
    // Required after changing a slot by hand, as the interpreter caches look-ups by type version.
    PyType_Modified(type);
}

PyObject* int_zero() {
    // One object kept for the life of the process; the default lists below refer to it.
    static PyObject* zero = PyLong_FromLong(0);
    return zero;
}

// Names, order and defaults have to mirror the __init__ bound in bind_time_delta, and delta_init
// reads the parsed values by the same positions. The static is built at the first call, when the
// interpreter is running.
const fastargs::Signature& delta_signature() {
    static const fastargs::Signature sig("_TimeDelta", {{"timeDelta_", Py_None},
                                                        {"days_", int_zero()},
                                                        {"seconds_", int_zero()},
                                                        {"microseconds_", int_zero()},
                                                        {"milliseconds_", int_zero()},
                                                        {"minutes_", int_zero()},
                                                        {"hours_", int_zero()},
                                                        {"weeks_", int_zero()}});
    return sig;
}
void delta_init(py::handle self, PyObject** a) {
    init_time_delta(init_root(self), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

const fastargs::Signature& watch_signature() {
    static const fastargs::Signature sig("_StopWatch", {{"usTimeTicksStart_", Py_None}, {"usTimeTicksStop_", Py_None}});
    return sig;
}
void watch_init(py::handle self, PyObject** a) { init_stop_watch(init_root(self), a[0], a[1]); }

template <bool Relative>
PyObject* stop_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Null means the arguments were refused and a Python error is set; a stop tick left out
    // arrives as None, which stands for now.
    PyObject* stop =
        fastcall_arg(Relative ? "StopRelative" : "Stop", "usTimeTicksStop_", args, nargs, kwnames, Py_None);
    if (!stop) return nullptr;
    return c_entry([&] { return part_of<StopWatch>(self, g_stop_watch).stop(stop, Relative).release().ptr(); });
}

// The first line of the doc string is in the form the host parses into a text signature, which is
// what inspect then reads.
PyMethodDef g_stop_def = {"Stop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&stop_entry<false>)),
                          METH_FASTCALL | METH_KEYWORDS, "Stop($self, /, usTimeTicksStop_=None)\n--\n\n"};
PyMethodDef g_stop_relative_def = {
    "StopRelative", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&stop_entry<true>)),
    METH_FASTCALL | METH_KEYWORDS, "StopRelative($self, /, usTimeTicksStop_=None)\n--\n\n"};

void bind_time_parts(py::module_& m) {
    auto parts = basetypes2::object_class<TimeParts, AbsSlotsObject>(m, "_TimeParts");
    def_init(
        parts, [](py::handle self, py::object td, py::object dt) { init_time_parts(init_root(self), td, dt); },
        py::arg("timeDelta_") = py::none(), py::arg("dateTime_") = py::none());
    parts.def_property_readonly("isValid", [](const TimeParts& p) { return p.valid; })
        .def_property_readonly("isDateTime", [](const TimeParts& p) { return p.valid && !p.is_td; })
        .def_property_readonly("isTimeDelta", [](const TimeParts& p) { return p.valid && p.is_td; })
        .def_property_readonly("hasParts", &TimeParts::has_parts)
        .def_property_readonly("tpDD", [](const TimeParts& p) { return p.part(p.dd); })
        .def_property_readonly("tpHH", [](const TimeParts& p) { return p.part(p.hh); })
        .def_property_readonly("tpMM", [](const TimeParts& p) { return p.part(p.mm); })
        .def_property_readonly("tpSS", [](const TimeParts& p) { return p.part(p.ss); })
        .def_property_readonly("tpMS", [](const TimeParts& p) { return p.part(p.ms); });
    // Both names lead to the same comparison.
    for (std::string name : {std::string("_Compare"), mangle("_TimeParts", "__Compare")}) {
        parts.def(name.c_str(), &TimeParts::compare, py::arg("dd_") = py::none(), py::arg("hh_") = py::none(),
                  py::arg("mm_") = py::none(), py::arg("ss_") = py::none(), py::arg("ms_") = py::none());
    }
    parts.def("_ToString", &TimeParts::to_string).def("_CleanUp", &TimeParts::clear);
    g_time_parts = parts.ptr();
}

void bind_time_delta(py::module_& m) {
    auto delta = basetypes2::object_class<TimeDelta, AbsSlotsObject>(m, "_TimeDelta");
    def_init(
        delta,
        [](py::handle self, py::object td, py::object d, py::object s, py::object us, py::object ms, py::object mi,
           py::object h, py::object w) { init_time_delta(init_root(self), td, d, s, us, ms, mi, h, w); },
        py::arg("timeDelta_") = py::none(), py::arg("days_") = 0, py::arg("seconds_") = 0, py::arg("microseconds_") = 0,
        py::arg("milliseconds_") = 0, py::arg("minutes_") = 0, py::arg("hours_") = 0, py::arg("weeks_") = 0);
    // The argument rules exist twice, here and in the bound __init__ above, and should be changed
    // together.
    set_init_slot(delta, &init_slot<&delta_signature, &delta_init>);  // made per stop and per span
    delta.def_property_readonly("isValid", &TimeDelta::valid)
        .def_property_readonly("totalUS", &TimeDelta::total_us)
        .def_property_readonly(
            "totalMS",
            [](const TimeDelta& t) { return t.valid() ? floor_div(t.total_us(), kUsecPerMsec) : py::none(); })
        .def_property_readonly(
            "totalSEC", [](const TimeDelta& t) { return t.valid() ? true_div(t.total_us(), kUsecPerSec) : py::none(); })
        .def_property_readonly("timeParts", [](TimeDelta& t) { return t.parts(); })
        .def_property_readonly("pyTimeDelta", [](const TimeDelta& t) { return t.td; })
        .def_property_readonly(mangle("_TimeDelta", "__totalMicroSec").c_str(), &TimeDelta::total_us)
        .def(
            "__add__", [](py::handle self, py::handle other_) { return arith(self, other_, true); }, py::arg("other_"))
        .def(
            "__sub__", [](py::handle self, py::handle other_) { return arith(self, other_, false); }, py::arg("other_"))
        .def("__neg__",
             [](py::handle self) {
                 if (!check_arith(self, py::none(), true)) return py::object(py::none());
                 return make_time_delta(-delta_of(self).td);
             })
        .def("__abs__",
             [](py::handle self) {
                 if (!check_arith(self, py::none(), true)) return py::object(py::none());
                 py::object r = py::reinterpret_steal<py::object>(PyNumber_Absolute(delta_of(self).td.ptr()));
                 if (!r) throw py::error_already_set();
                 return make_time_delta(r);
             })
        .def("_ToString",
             [](TimeDelta& t) { return t.valid() ? t.parts().cast<TimeParts&>().to_string() : py::none(); })
        .def(
            mangle("_TimeDelta", "__CheckArithOperation").c_str(),
            [](py::handle self, py::handle other_, py::handle bIgnoreOther_) {
                return check_arith(self, other_, truth(bIgnoreOther_));
            },
            py::arg("other_"), py::arg("bIgnoreOther_") = false);
    def_noargs<&delta_clean_up_hook>(delta, "_CleanUp");  // run by every CleanUp (a stop watch's laps)
    g_time_delta = delta.ptr();
}

void bind_stop_watch(py::module_& m) {
    auto watch = basetypes2::object_class<StopWatch, AbsSlotsObject>(m, "_StopWatch");
    g_stop_watch = watch.ptr();
    def_init(
        watch,
        [](py::handle self, py::object start, py::object stop) { init_stop_watch(init_root(self), start, stop); },
        py::arg("usTimeTicksStart_") = py::none(), py::arg("usTimeTicksStop_") = py::none());
    set_init_slot(watch, &init_slot<&watch_signature, &watch_init>);
    // Stopped per lap: called by the host directly.
    for (PyMethodDef* def : {&g_stop_def, &g_stop_relative_def}) set_host_method(watch, *def);
    g_watch_members.bind(watch);
    watch.def_property_readonly("isValid", &StopWatch::valid)
        .def_property_readonly(mangle("_StopWatch", "__isInvalid").c_str(),
                               [](const StopWatch& w) { return !w.valid(); })
        .def_property_readonly("startTimeTicksUS", [](const StopWatch& w) { return w.st; })
        .def_property_readonly("stopTimeTicksUS", [](const StopWatch& w) { return w.sp; })
        .def_property_readonly("timeDelta", [](StopWatch& w) { return w.delta(); })
        .def(
            "Restart", [](py::handle self, py::handle start, py::handle stop) { return restart(self, start, stop); },
            py::arg("usTimeTicksStart_") = py::none(), py::arg("usTimeTicksStop_") = py::none())
        .def("_ToString", &stop_watch_text)
        .def("_CleanUp",
             [](StopWatch& w) {
                 // Cleaning up twice does nothing the second time.
                 if (!w.valid()) return;
                 w.drop_delta();
                 w.sp = py::none();
                 w.st = py::none();
             })
        .def(
            mangle("_StopWatch", "__Stop").c_str(),
            [](StopWatch& w, py::handle stop, py::handle relative) { return w.stop(stop, truth(relative)); },
            py::arg("usTimeTicksStop_"), py::arg("bRelative_"));
}

void bind_kpi_log_book(py::module_& m) {
    auto book = basetypes2::object_class<KpiLogBook, AbsSlotsObject>(m, "_KpiLogBook");
    def_init(
        book, [](py::handle self, py::object kpi, py::object tick) { init_kpi_book(init_root(self), kpi, tick); },
        py::arg("eStartKPI_"), py::arg("usTimeTicksStart_") = py::none());
    // The global owns a reference to None, so the release in _CreateStartupKPI is balanced.
    g_startup_kpi = Py_None;
    Py_INCREF(g_startup_kpi);
    book.def_property_readonly("isValid", &KpiLogBook::valid)
        .def_property_readonly(mangle("_KpiLogBook", "__isInvalid").c_str(),
                               [](const KpiLogBook& b) { return !b.valid(); })
        .def_property_readonly("startKPI", [](const KpiLogBook& b) { return b.sid; })
        .def(
            "IsAddedKPI", [](const KpiLogBook& b, py::handle kpi) { return b.valid() && is_kpi(kpi) && b.holds(kpi); },
            py::arg("eKPI_"))
        .def(
            "AddKPI",
            [](KpiLogBook& b, py::handle kpi, py::handle tick, py::handle force) {
                return b.add(kpi, tick, truth(force));
            },
            py::arg("eKPI_"), py::arg("usTimeTicksKPI_") = py::none(), py::arg("bForceOverwrite_") = false)
        .def("GetKpiTimeDelta", &kpi_time_delta, py::arg("rhsKPI_"), py::arg("lhsKPI_") = py::none())
        .def_static("_GetStartupKPI", []() { return py::reinterpret_borrow<py::object>(g_startup_kpi); })
        .def_static(
            "_CreateStartupKPI",
            [](py::handle eStartKPI_) -> py::object {
                // There is one startup book: once it exists, later calls return it and ignore
                // their argument.
                if (g_startup_kpi != Py_None) return py::reinterpret_borrow<py::object>(g_startup_kpi);
                py::object created = py::handle(g_kpi_book)(eStartKPI_);
                // An invalid book is not stored, so a later call with a proper id can still create
                // it.
                if (!created.cast<KpiLogBook&>().valid()) return py::none();
                Py_DECREF(g_startup_kpi);
                // The extra reference belongs to the global; the caller gets its own.
                g_startup_kpi = created.inc_ref().ptr();
                return created;
            },
            py::arg("eStartKPI_"))
        .def("_ToString", &kpi_book_text)
        .def("_CleanUp", [](KpiLogBook& b) {
            if (!b.valid()) return;
            b.lb.attr("clear")();
            b.lb = py::none();
            b.sid = py::none();
        });
    g_kpi_book = book.ptr();
}

}  // namespace

RV_MODULE(m) {
    // The base class of the object types has to be registered with the binding layer before
    // classes can derive from it.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    // Goes first because it loads the datetime interface and _TimeKit, which the other classes
    // use.
    bind_time_kit(m);
    bind_time_alert(m);
    bind_time_parts(m);
    bind_time_delta(m);
    bind_stop_watch(m);
    bind_kpi_log_book(m);
}

// A relative stop up to now that creates no delta object. 1 means done, with the lap in `ms`; 0
// means the watch is invalid; -1 means the caller has to call StopRelative itself. In the last two
// cases `ms` and the watch are untouched.
int stop_relative_ms(py::handle watch, long long& ms) {
    // A StopRelative put in place of the class's own (on the class or the watch) is called by name.
    if (!g_watch_members.keeps(watch, NativeMembers::bit(kStopRelative))) return -1;
    StopWatch& w = part_of<StopWatch>(watch, g_stop_watch);
    if (!w.valid()) return 0;
    // May come from a replaced clock, hence the type test below.
    py::object tick = cur_ticks_us();
    // Borrowed from the watch, so it is read before `sp` is overwritten.
    py::handle ref = !w.sp.is_none() ? w.sp : w.st;
    if (!PyLong_CheckExact(tick.ptr()) || !PyLong_CheckExact(ref.ptr())) return -1;
    int over_t = 0, over_r = 0;
    const long long t = PyLong_AsLongLongAndOverflow(tick.ptr(), &over_t);
    const long long r = PyLong_AsLongLongAndOverflow(ref.ptr(), &over_r);
    // Turned down before anything is changed, so that the full stop starts from the same state.
    if (over_t || over_r || t < r) return -1;  // what the full stop reports or refuses
    // Resets lap_us to -1, so it has to come before the new lap is stored.
    w.drop_delta();
    w.sp = std::move(tick);
    w.lap_us = t - r;
    // Cut to whole milliseconds: from 1000000 to 1002750 the lap is 2750 microseconds and ms is 2.
    // The exact span stays in lap_us for delta().
    ms = w.lap_us / kUsecPerMsec;
    return 1;
}

bool keeps_own_stop_relative(py::handle watch) {
    return g_watch_members.keeps(watch, NativeMembers::bit(kStopRelative));
}

// True says that the class's own stop was run, not that it succeeded: an invalid watch or a tick
// before the last stop still gives true. False means nothing was done and the caller has to go by
// name.
bool stop_relative_in_place(py::handle watch, long long tick_us) {
    if (!keeps_own_stop_relative(watch)) return false;
    part_of<StopWatch>(watch, g_stop_watch).stop(py::int_(tick_us), true);
    return true;
}

// The question for the class as a whole, without a watch at hand; false while the class is not
// bound yet.
bool stop_watch_class_keeps_own() {
    return g_stop_watch &&
           g_watch_members.type_keeps(reinterpret_cast<PyTypeObject*>(g_stop_watch), NativeMembers::bit(kStopRelative));
}

// False leaves `us` unset and means that a replacement clock has to be called through _TimeKit.
bool own_ticks_us(long long& us) {
    if (!timekit_keeps(kTicksUS)) return false;
    us = ticks_us();
    return true;
}

// Appends four addresses: the first and last byte of the watch's C++ part, then its start and stop
// tick objects. A watch of a subclass adds nothing. No references are taken, so the tick addresses
// hold just as long as the watch keeps those ticks; either may be that of None.
void stop_watch_addresses(py::handle watch, std::vector<const void*>& out) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(watch.ptr())) != g_stop_watch) return;
    StopWatch& w = part_of<StopWatch>(watch, g_stop_watch);
    out.push_back(&w);
    out.push_back(reinterpret_cast<const char*>(&w) + sizeof(w) - 1);
    out.push_back(w.st.ptr());
    out.push_back(w.sp.ptr());
}

}  // namespace rv::timekit
