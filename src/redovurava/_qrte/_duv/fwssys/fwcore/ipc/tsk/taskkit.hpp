// Task utilities: what other source units need of _TaskKit (the calling thread's runtime
// id and the invalid task id) and of the task execution phases.
#pragma once

#include <climits>

#include "rv/toolkit.hpp"

namespace rv::taskkit {

/// _TaskKit.GetInvalidTaskID: the id of no task, the smallest integer of the task ids.
constexpr long long kInvalidTaskID = LLONG_MIN;

/// Values of _ETaskXPhaseID (the runnable phases are the block kRblSetup..kRblMisc).
enum XPhase {
    kXPhaseNA = 0,
    kXPhaseFwHandling = 21,
    kXPhaseRblSetup = 31,
    kXPhaseRblMisc = 38,
    kXPhaseXTaskSetup = 41
};

/// The _ETaskXPhaseID member eNA (valid once taskkit is imported).
RV_EXPORT py::handle xphase_na();

namespace detail {
/// The calling thread's operating-system id once asked for, else 0 (reset in a forked child).
extern thread_local long long t_runtime_id;
RV_EXPORT long long fetch_runtime_id();
}  // namespace detail

/// _TaskKit.GetCurPyThreadRuntimeID: the operating system's id of the calling thread. Kept
/// per thread after the first call, so it costs neither a system call nor the GIL.
inline long long cur_thread_runtime_id() {
    long long id = detail::t_runtime_id;
    return id ? id : detail::fetch_runtime_id();
}

}  // namespace rv::taskkit
