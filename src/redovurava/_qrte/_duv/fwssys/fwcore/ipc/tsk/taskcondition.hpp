// Task state record _TaskCondition: the execution state of one framework task (an
// _EState value), its predicates and its accepted changes; every accepted change wakes the
// waits on task states (wait_state).
#pragma once

#include <atomic>
#include <functional>

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/sync.hpp"
#include "rv/toolkit.hpp"

namespace rv::taskcondition {

/// Values of _TaskCondition._EState.
enum State : int {
    // The states up to eFailed are consecutive from eInitialized, one for each execution state
    // of an application task from eUTInitialized to eUTFailed (which takes the same values).
    kInitialized = 0,
    kPendingRun = 1,
    kRunning = 2,
    kDone = 3,
    kCanceled = 4,
    kFailed = 5,
    // The stop and cancel states: the pending requests first, then the processing ones.
    kPendingStopRequest = 6,
    kPendingCancelRequest = 7,
    // Every state that ends processing is at or above eProcessingCanceled (the runnable's
    // task-state change refuses lower ones), so the canceled state has the lower value.
    kProcessingCanceled = 8,
    kProcessingStopped = 9,
    // Above eProcessingStopped only abort states.
    kProcessingAborted = 10,
    kFailedByXCmdReturn = 11,
    // The aborts of an application task's setup and teardown phases.
    kSetupAborted = 12,
    kTeardownAborted = 13,
    // The aborts of a runnable's pre-run and of a run-phase progress check.
    kPreRunAborted = 14,
    kRunProgressAborted = 15,
};

/// _TaskCondition's C++ part. The state is one atomic value: queries read it from any thread
/// without a lock; changes are made with the owner's state mutex held (the record takes it
/// again, it is re-entrant). The owning task is kept as a weak reference (the task holds the
/// record). `mtx` is the owner's `_Mutex` (not owned; dropped by the clean-up).
struct RV_EXPORT TaskCondition : basetypes2::AbsSlotsObject {
    std::atomic<int> st{kInitialized};
    py::object task = py::none();  ///< a weak reference to the owning task
    py::object mtx = py::none();
    bool valid = false;
    /// What the task's own thread waits on besides this record's signal (the queue of a runnable
    /// waiting for its first entry), handed to the change hook at each accepted change and at
    /// clean-up; None while nothing waits. Read and written with the GIL held.
    py::object observer = py::none();
};

namespace detail {
/// The calling thread's count of accepted state changes (of any record).
RV_EXPORT extern thread_local unsigned long long t_changes_here;
}  // namespace detail
/// The count of accepted state changes of any task made on the calling thread: a stretch of it in
/// which the count stayed put changed no task's state (a stop requested by code it ran among them).
inline unsigned long long changes_made_here() { return detail::t_changes_here; }

/// Sets the function that wakes a record's observer (set once at load by the module whose
/// waits set observers; a record without an observer never calls it). Called with the GIL held.
RV_EXPORT void set_change_hook(void (*hook)(py::handle observer));

/// The predicates of a state value (the thirteen record queries). Inline: every send and step
/// asks them of a state word.
inline bool is_started(int s) { return s != kInitialized; }
inline bool is_running(int s) { return s == kRunning; }
inline bool is_stopping(int s) {
    return s == kPendingStopRequest || s == kPendingCancelRequest || s == kProcessingStopped ||
           s == kProcessingCanceled;
}
inline bool is_canceling(int s) { return s == kPendingCancelRequest || s == kProcessingCanceled; }
// A failed task is aborting too: the run's final state of an aborting task is eFailed, so
// a task failed during its run keeps that state at the end.
inline bool is_aborting(int s) {
    return s == kProcessingAborted || s == kFailedByXCmdReturn || s == kFailed || s == kSetupAborted ||
           s == kTeardownAborted || s == kPreRunAborted || s == kRunProgressAborted;
}
inline bool is_terminating(int s) { return is_stopping(s) || is_aborting(s); }
inline bool is_terminated_state(int s) { return s == kDone || s == kCanceled || s == kFailed; }
inline bool is_failed_state(int s) { return s == kFailed || s == kFailedByXCmdReturn; }
/// Whether the record accepts the change from `from` to `to`.
RV_EXPORT bool accepts(int from, int to);

/// The class _TaskCondition (valid once taskcondition is imported).
RV_EXPORT py::handle condition_type();

/// A new _TaskCondition of `task` with its state mutex `mtx`, made as `_TaskCondition(task,
/// mtx)` makes it, without the call machinery.
RV_EXPORT py::object make_condition(py::handle task, py::handle mtx);

/// The record part of `obj` while it answers `isValid` and `_GetStateID` with the engine's own
/// (its C++ fields then stand in for them, for every state query); null otherwise (ask it by
/// name). as_condition answers the same.
RV_EXPORT TaskCondition* own_state_record(py::handle obj);
RV_EXPORT TaskCondition* as_condition(py::handle obj);
/// `obj._SetGetStateID(newSt_)`: the engine's own change while the record's class keeps it, by
/// name otherwise.
RV_EXPORT py::object set_get_state(py::handle obj, py::handle newSt_);
/// The record part of `obj` when it is a _TaskCondition (subclasses included, whatever they
/// replace), else null: the key of the waits on its changes and the holder of its observer,
/// never a stand-in for its state queries.
RV_EXPORT TaskCondition* change_record(py::handle obj);

/// The member of _TaskCondition._EState of `value` (valid once taskcondition is imported).
RV_EXPORT py::handle state(State value);

/// What `isRunning` and `isTerminated` of `obj` answer when it is a member of _EState (1 or 0),
/// read in C++; -1 for anything else (ask it by name).
RV_EXPORT int member_is_running(py::handle obj);
RV_EXPORT int member_is_terminated(py::handle obj);

/// The toolkit's state wait (rv/sync.hpp): the framework task signals each change of its state.
using rv::signal_state_change;
using rv::wait_state;
using rv::wait_state_on;

/// The join's wait of a framework task or thread: asks `step()` (GIL held) until it answers
/// non-zero, which the wait answers, or until `deadline` passes (0). Woken by each change of a
/// state; `step()` is asked at least every `slice_s` seconds as well, for what signals no
/// change (a host thread's end, a state kept by a Python stand-in).
RV_EXPORT int join_wait(const Deadline& deadline, double slice_s, const std::function<int()>& step);

}  // namespace rv::taskcondition
