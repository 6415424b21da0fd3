// The order of the engine's locks, and its checked mode.
//
// Every engine lock that can be held while another one is taken has a rank; a thread that holds a
// ranked lock takes only locks of a higher rank (or a lock it already holds, again). The ranks
// below are that order, outermost first; docs/lock-order.md says why each stands where it does.
// A lock without a rank (Rank::none) is not checked.
//
// Checked mode (the environment variable RV_LOCK_ORDER_CHECK set to anything but "" or "0", read
// once per process): each thread records the ranked locks it holds, and a take against the order
// is reported once per pair of ranks and process on stderr, with the Python stack of the taking
// thread, and appended to the file named by RV_LOCK_ORDER_LOG when that is set. With the value
// "abort" the process aborts after the report. A report names the value of RV_LOCK_ORDER_CONTEXT
// when that is set (a label of what the process is doing, such as the test that runs; a child
// process started meanwhile inherits it). Outside checked mode a ranked take costs one load.
//
// Application code under an engine lock (checked mode, and RV_APPCODE_CHECK set to anything but ""
// or "0"): Python code that is not the engine's own, entered while the thread holds a ranked
// lock, is reported once per held rank and code and process, like a take against the order. It
// is seen where the toolkit calls application code (call_app) and by a hook at the start of every
// Python function (hostapi's code-start hook): the engine's own Python files and the host modules
// the engine calls on purpose (kAllowedHostModules in lockorder.cpp) are not reported, the code
// that they run in turn is, and so is a __del__ that a collection runs under the lock. Such a
// report goes into RV_LOCK_ORDER_LOG alone when that is set (on stderr otherwise).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "rv/toolkit.hpp"

namespace rv::lockorder {

/// The ranks, outermost first (a holder of one takes only higher ones).
enum class Rank : std::uint8_t {
    none = 0,
    fw_api,           // the framework's API lock (the lifecycle manager's, published to the access point)
    lc_data,          // the lifecycle manager's data lock
    msg_api,          // the message API manager's lock
    log_chief,        // the log manager's API lock
    lc_proxy,         // a lifecycle proxy's API lock
    task_board,       // the task manager's API mutex (the task board's lock)
    task_board_data,  // the task manager's data mutex
    task_api,         // a task's (or a framework thread's) API mutex
    task_data,        // a task's (or a framework thread's) data mutex
    task_start,       // a task's start mutex (the start semaphore's slot)
    runnable_data,    // a runnable's data mutex
    count_
};

/// The rank's name in reports ("task_board"...).
RV_EXPORT const char* name(Rank r);

namespace detail {
RV_EXPORT bool read_enabled();
RV_EXPORT void taking(const void* lock, Rank r);
RV_EXPORT void taken(const void* lock, Rank r);
RV_EXPORT void given(const void* lock);
RV_EXPORT void forgotten(const void* lock);
RV_EXPORT void gil_back();
RV_EXPORT void calling_app(PyObject* f);
/// Sets the code-start hook for the calling thread (checked mode), which then counts every Python
/// function entered on it into rv/hostran.hpp's hook-side count.
RV_EXPORT void hook_code_starts();
/// Reports, once per `site` and `what` and process, a carried answer's fault (rv/hostran.hpp).
RV_EXPORT void report_carried(const char* what, const char* site);
}  // namespace detail

/// Whether this process runs in checked mode.
inline bool enabled() {
    static const bool on = detail::read_enabled();
    return on;
}

/// Before a take of `lock` that the calling thread does not hold yet: reports the take when the
/// thread holds a lock of the same or a higher rank.
inline void taking(const void* lock, Rank r) {
    if (r != Rank::none && enabled()) detail::taking(lock, r);
}
/// After the calling thread took `lock` (its first level).
inline void taken(const void* lock, Rank r) {
    if (r != Rank::none && enabled()) detail::taken(lock, r);
}
/// After the calling thread gave `lock` back (its last level).
inline void given(const void* lock, Rank r) {
    if (r != Rank::none && enabled()) detail::given(lock);
}

/// `lock` is gone for good while a thread may still hold it (its resource was cleaned up and its
/// waiters let go, or it was destroyed): a hold of it recorded before now no longer counts, since
/// the holder's later give can no longer reach it.
inline void forgotten(const void* lock, Rank r) {
    if (r != Rank::none && enabled()) detail::forgotten(lock);
}

/// After the calling thread took the GIL back from a wait (NoGil): in checked mode, the code-start
/// hook of a thread whose first ranked take came without the GIL is set now.
inline void gil_taken_back() {
    if (enabled()) detail::gil_back();
}

/// Before the toolkit calls `f`, a callable that runs Python code first (application code): a
/// report when the calling thread holds a ranked lock. GIL held.
inline void calling_app(py::handle f) {
    if (enabled()) detail::calling_app(f.ptr());
}

/// Whether application code entered under a ranked lock is reported (checked mode with
/// RV_APPCODE_CHECK on).
RV_EXPORT bool appcode_checked();

/// Suspends (true) or resumes the check of the calling thread's takes and code (tests that stage a race by
/// holding an engine lock where the engine's own paths never do).
RV_EXPORT void suspend_on_this_thread(bool suspended);

/// The ranks the calling thread holds now, outermost first, as their names joined by ", " (tests).
RV_EXPORT std::string held_names();
/// The number of takes against the order reported in this process so far (tests).
RV_EXPORT int reports_made();

}  // namespace rv::lockorder
