// Time utilities: clock ticks, time stamps and hashes (_TimeKit), the periodic time alert,
// the value types of time parts and time deltas, the stop watch and the KPI log book.
//
// Clocks. Ticks, spans, alerts, stop watches and KPIs use the monotonic clock, so a step
// of the system time moves none of them; the wall clock serves only the local time of
// day (time stamps, log-file names).
#pragma once

#include <time.h>

#include <vector>

#include "rv/toolkit.hpp"

namespace rv::timekit {

/// Current monotonic clock ticks in nanoseconds (the ticks of _TimeKit).
inline long long ticks_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

/// Current monotonic clock ticks in microseconds (the ticks of stop watches and KPIs).
inline long long ticks_us() { return ticks_ns() / 1000; }

/// Local time of day from the wall clock; milliseconds truncated.
struct TimeOfDay {
    int hh, mm, ss, ms;
};
RV_EXPORT TimeOfDay local_time_of_day();

/// Writes the current local time of day as "hh:mm:ss.mmm" (exactly 12 characters, no
/// terminator) into `out`. Allocates nothing; safe from any thread.
RV_EXPORT void format_timestamp(char* out);

/// _TimeKit.GetTimestamp: the time-stamp text, or the stored fallback text while the
/// date-time module is not loaded. Call with the GIL.
RV_EXPORT py::object get_timestamp();

/// `StopRelative()` of an exact _StopWatch followed by the lap's `totalMS`, in C++: 1 with the
/// lap's whole milliseconds in `ms`; 0 for an invalid watch (its StopRelative answers none); -1,
/// with nothing done, for anything else (a subclass, ticks outside 64 bits, a stop before the
/// reference: call it by name). The lap's delta object is made only when it is asked for.
RV_EXPORT int stop_relative_ms(py::handle watch, long long& ms);
/// Whether `watch` answers StopRelative with _StopWatch's own (an exact _StopWatch whose class keeps
/// it): its call then runs engine code only. False for anything else (the call may run Python code).
RV_EXPORT bool keeps_own_stop_relative(py::handle watch);
/// `watch.StopRelative(tick_us)` made in C++ when the watch keeps _StopWatch's own (true); false,
/// with nothing done, for any other watch (its StopRelative is called by name).
RV_EXPORT bool stop_relative_in_place(py::handle watch, long long tick_us);
/// Whether the class _StopWatch keeps its own StopRelative (a replacement on the class shows here).
RV_EXPORT bool stop_watch_class_keeps_own();
/// The stop watches' current tick in microseconds, when _TimeKit's tick entry is its own (true);
/// false, with `us` untouched, while it is replaced (the watches then read the replacement).
RV_EXPORT bool own_ticks_us(long long& us);
/// Appends the addresses that stop_relative_ms reads of an exact _StopWatch (its part and its
/// tick objects) to `out`, for a walk that prefetches them; nothing for any other object.
RV_EXPORT void stop_watch_addresses(py::handle watch, std::vector<const void*>& out);

}  // namespace rv::timekit
