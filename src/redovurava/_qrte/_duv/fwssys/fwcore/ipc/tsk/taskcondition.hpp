// Task state record: today the task-state enumeration _TaskCondition._EState (the state
// values a framework task moves through and their predicates isTerminated and isFailed).
#pragma once

#include <functional>

#include "rv/sync.hpp"
#include "rv/toolkit.hpp"

namespace rv::taskcondition {

/// Values of _TaskCondition._EState.
enum State : int {
    kInitialized = 0,
    kPendingRun = 1,
    kRunning = 2,
    kPendingStopRequest = 3,
    kPendingCancelRequest = 4,
    // Every state that ends processing is at or above eProcessingCanceled (the runnable's
    // task-state change refuses lower ones), so the canceled state has the lower value.
    kProcessingStopped = 6,
    kProcessingCanceled = 5,
    kProcessingAborted = 7,
    kFailedByXCmdReturn = 8,
    kDone = 9,
    kCanceled = 10,
    kFailed = 11,
    // The aborts of an application task's setup and teardown phases.
    kSetupAborted = 12,
    kTeardownAborted = 13,
};

/// The member of _TaskCondition._EState of `value` (valid once taskcondition is imported).
RV_EXPORT py::handle state(State value);

/// Wakes every wait_state: called at each change of a task's state (from any thread, with or
/// without the GIL).
RV_EXPORT void signal_state_change();

/// Waits until `holds()` answers true (true) or `deadline` passes (false), re-asking `holds()`
/// after each signal_state_change. Call with the GIL held: `holds()` runs with it; the GIL is
/// released while blocked; on the main thread a raising signal handler ends the wait with
/// py::error_already_set.
RV_EXPORT bool wait_state(const Deadline& deadline, const std::function<bool()>& holds);

}  // namespace rv::taskcondition
