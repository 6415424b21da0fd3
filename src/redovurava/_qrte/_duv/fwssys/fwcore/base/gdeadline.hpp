// Timeouts: spans held in nanosecond ticks of the monotonic clock, with a reference clock
// reading from which expiry is measured and a cycle count. Valid once the gdeadline module
// has been imported.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/toolkit.hpp"

namespace rv::gdeadline {

/// _Timeout. Valid exactly when `rns` is not None, and then every field is set; a failed
/// construction or a clean-up leaves all six None. `rns` 0 is the infinite timeout.
struct RV_EXPORT Timeout : basetypes2::AbsSlotsObject {
    py::object cc = py::none();   ///< cycle times: 1 one-shot, 0 unlimited, n > 1 n cycles
    py::object ns = py::none();   ///< reference clock reading in nanosecond ticks
    py::object ts = py::none();   ///< the span as given (int, float or text) in units of `res`
    py::object res = py::none();  ///< an _ETimeoutResolution member
    py::object ccc = py::none();  ///< consumed cycle times
    py::object rns = py::none();  ///< the span in nanosecond ticks
};

/// _Timeout.TimespanToTimeout: a new timeout for a configured span (a timeout, an integer
/// of milliseconds, a real number of seconds; 0 is infinite), or None (reported).
RV_EXPORT py::object timespan_to_timeout(py::handle span);

/// `timeout.toMSec` of a timeout that keeps its class's own `isInfiniteTimeout` and `toMSec`, read
/// in C++; None for an infinite one unless `infinite_ok`. A null object for any other object (ask
/// it by name). GIL held.
RV_EXPORT py::object own_ms(py::handle timeout, bool infinite_ok);

/// `task.JoinTask(timeout_=<a timeout of `ms` milliseconds>)`, the timeout cleaned up again
/// also when the join raises: answers whether the join answered true.
RV_EXPORT bool join_task_within(py::handle task, long long ms);

/// _Timeout.CreateTimeoutMS / CreateTimeoutSec: a new one-shot timeout, or None (reported).
RV_EXPORT py::object create_timeout_ms(py::handle span_ms, py::handle clock_ticks_ns = py::none());
RV_EXPORT py::object create_timeout_sec(py::handle span_sec, py::handle clock_ticks_ns = py::none());

/// Whether `value` is an integer that counts a time (of milliseconds): an int or an int subclass,
/// but no bool (True and False given where a time is expected are a mistake, not 1 and 0). Every
/// place that takes a time from an application asks this, and refuses what fails it with its own
/// report. No GIL needed.
RV_EXPORT bool is_int_time(py::handle value);

/// A span of `seconds` (a float an application gave) in whole milliseconds, rounded away from 0: a
/// positive span never becomes 0, a negative one stays below 0. A product that lies within the
/// float's own error of a whole number is that number (0.007 s is 7 ms, not 8). A span that is not
/// finite answers as it is (its conversion to an int raises).
RV_EXPORT double seconds_to_whole_ms(double seconds);

/// A time limit that an application gave to a public call (a join): None (no limit: answered
/// as None), an integer of milliseconds, a real number of seconds (a span below one millisecond
/// waits one), 0 (no limit) or a _Timeout. A span longer than the longest wait means no limit.
/// Answers a new timeout, the infinite one for no limit; a value that is no time limit (another
/// type, a bool among them, a real number that is not finite, a number below 0) is a user error
/// reported here, naming the call `call` (a text: "JoinTasks()"), and `refused` is set (the
/// answer is then None).
RV_EXPORT py::object user_timeout(py::handle span, bool& refused, py::handle call);

/// The longest wait the host can make (threading.TIMEOUT_MAX) in whole milliseconds: the bound
/// of every time setting and sleep that an application hands over.
RV_EXPORT long long longest_wait_ms();
/// Whether the integer `ms` (of any size) is longer than longest_wait_ms(). GIL held.
RV_EXPORT bool beyond_longest_wait_ms(py::handle ms);

/// _Timeout.CreateInfiniteTimeout.
RV_EXPORT py::object create_infinite_timeout();

/// The _Timeout class.
RV_EXPORT py::handle timeout_class();

}  // namespace rv::gdeadline
