// Task state record: today the task-state enumeration _TaskCondition._EState (the state
// values a framework task moves through and their predicates isTerminated and isFailed).
#pragma once

#include "rv/toolkit.hpp"

namespace rv::taskcondition {

/// Values of _TaskCondition._EState.
enum State : int {
    kInitialized = 0,
    kPendingRun = 1,
    kRunning = 2,
    kPendingStopRequest = 3,
    kPendingCancelRequest = 4,
    kProcessingStopped = 5,
    kProcessingCanceled = 6,
    kProcessingAborted = 7,
    kFailedByXCmdReturn = 8,
    kDone = 9,
    kCanceled = 10,
    kFailed = 11,
};

/// The member of _TaskCondition._EState of `value` (valid once taskcondition is imported).
RV_EXPORT py::handle state(State value);

}  // namespace rv::taskcondition
