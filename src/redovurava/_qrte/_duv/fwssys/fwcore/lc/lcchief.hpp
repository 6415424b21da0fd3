// Lifecycle manager: what other units ask of _LcManager from C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::acoretask {
struct AbsCoreTask;
}  // namespace rv::acoretask
namespace rv::lcdecls {
struct ILcDelegate;
}  // namespace rv::lcdecls

namespace rv::lcchief {

/// `_GetCurRcTask()` of the lifecycle manager `mgr` answered in C++ into `rc` (true) while `mgr`
/// is an exact _LcManager whose class keeps its own member; false for anything else (ask it by
/// name). GIL held.
RV_EXPORT bool exact_cur_rc_task(py::handle mgr, py::object& rc);
/// `_GetCurXTask()[0]` (the calling thread's XTask or None) and `_GetXTask(xtUID)` of the
/// lifecycle manager `mgr`, answered in C++ into `xt` (true) on the same terms; false for anything
/// else. GIL held.
RV_EXPORT bool exact_cur_xtask(py::handle mgr, py::object& xt);
RV_EXPORT bool exact_xtask(py::handle mgr, py::handle xtUID, py::object& xt);
/// What those look-ups met on their way to a task object they answer: the task manager asked and
/// the framework task's badge (both None when no task object was found); `published`: the task
/// manager was the engine's own published one, which the look-up found available.
struct FoundTask {
    py::object tm = py::none(), badge = py::none();
    bool published = false;
    bool available = false;  ///< the engine's own manager `tm` answered the task look-up (its API available then)
    /// The look-up read `tm` at the start of its send (exact_send_start), when the task board's
    /// module kept its own _TTaskBoard and _TaskBoard: both answered `tm` then.
    bool board_own = false;
    /// The framework task through which exact_cur_xtask found the calling thread's task object (None
    /// for the other look-ups and when none was found).
    py::object task = py::none();
    /// exact_cur_xtask, where the calling thread's record of its row answered: the C++ part of `task`
    /// (acoretask::exact_part's answer, null: not read), and whether `tm` keeps its badge look-ups
    /// (taskboardimpl::keeps_badge_lookups, asked with its current-task look-up's members; false:
    /// not asked). Each stands while no Python code has run since the look-up.
    acoretask::AbsCoreTask* task_part = nullptr;
    bool badge_lookups = false;
    /// Given by the caller: what the application side's reader takes for the look-up's reads of a
    /// task object (the caller's send, see XTaskReaders), null for none.
    void* send = nullptr;
};
/// exact_cur_xtask and exact_xtask that also fill `found`. `before`, when given, is what a look-up
/// of the same request found just before (the sender's, for its receiver): while it found the
/// engine's own published task manager available and the manager's `_TaskBoard` would answer the
/// same one, that availability and the manager's registration stand for this look-up (checked
/// once per request, at its start where exact_send_start read the manager).
RV_EXPORT bool exact_cur_xtask(py::handle mgr, py::object& xt, FoundTask& found);
RV_EXPORT bool exact_xtask(py::handle mgr, py::handle xtUID, py::object& xt, FoundTask& found,
                           const FoundTask* before = nullptr);
/// `_IsLcErrorFree()` of `mgr` answered in C++ (1 or 0) on the same terms; -1 for anything else.
RV_EXPORT int exact_lc_error_free(py::handle mgr);
/// What `_GetCurXTask` reads under the manager's API lock before its look-up (whether a manager is
/// registered, the published task manager and whether it is available), read by exact_send_start.
struct SendStart {
    bool read = false;  ///< read with the error check (else the look-up reads it itself)
    bool none = false;  ///< no manager registered: no look-up
    bool available = false, own = false;
    bool board_own = false;  ///< `own`, and the task board's module keeps its own _TaskBoard too
    py::object tm = py::none();
    /// `shutdown`: whether a shutdown has been initiated (the share's register's `_HMLZAC`), read
    /// last, in C++, where the manager's register is the engine's own and the one the share holds
    /// (`shutdown_read`; else not read: the sender asks the share).
    bool shutdown_read = false, shutdown = false;
    /// The lifecycle proxy whose mode the availability's read asked of its C++ part (`pxy_part`, the
    /// engine's proxy keeping its own mode query: lcdecls::exact_delegate's answer for it), borrowed
    /// from the manager's field (the caller takes a reference before any Python code can run); the
    /// part stands for that question while no Python code has run since (null: not read in C++).
    PyObject* pxy = nullptr;
    lcdecls::ILcDelegate* pxy_part = nullptr;
    /// The manager found keeping its own `_GetCurXTask` by the question before these reads, where
    /// they ran no Python code, the shutdown among them (null: exact_cur_xtask asks again). The
    /// sender takes `start` to its look-up with nothing run between.
    PyObject* cur_kept = nullptr;
};
/// exact_lc_error_free for a send, which then looks its sender up with exact_cur_xtask(`start`):
/// while the lifecycle is error free and `mgr` keeps both members, the look-up's reads under the
/// API lock are made in the same hold as the error check (`start.read`). GIL held.
RV_EXPORT int exact_send_start(py::handle mgr, SendStart& start);
/// exact_cur_xtask with what exact_send_start read of the same manager for the same send (its
/// lock-free part: the current task's look-up, then its task object, runs now).
RV_EXPORT bool exact_cur_xtask(py::handle mgr, py::object& xt, FoundTask& found, const SendStart& start);

/// What the task look-ups read of the application side, answered in C++ for the engine's own
/// classes. `xtask_of_conn` fills `xt` with a connection's `_utAgent._xtInst` (None when either is
/// None) and answers true for an exact engine connection whose class keeps its own members; false:
/// ask by name. `detached`, when given, receives `isDetachedFromFW` of the task object it answers
/// (not None), read next, as `xtask_detached` reads it (left as it is with `xt` None or false).
/// `xtask_detached` answers `isDetachedFromFW` of an application task object: 1 or 0 where it is
/// read in C++, -1 for anything else (ask by name). A null reader asks by name. `send`: what the
/// look-up's FoundTask carries from its caller (null: none, or no FoundTask given).
struct XTaskReaders {
    bool (*xtask_of_conn)(py::handle conn, py::object& xt, int* detached, void* send) = nullptr;
    int (*xtask_detached)(py::handle xt) = nullptr;
};
/// Set once at load by the module that sees the application side (the message API manager's).
RV_EXPORT void set_xtask_readers(const XTaskReaders& readers);

/// From 3.13, puts the lifecycle's wait for the threads at the interpreter's exit in place of the
/// host's, which would wait for ever for a thread left behind at a shutdown: the lifecycle's waits
/// for the same threads except those left behind. Once per process (later calls do nothing);
/// before 3.13 nothing (a thread left behind is taken out of the host's wait). GIL held.
RV_EXPORT void take_over_exit_wait();

}  // namespace rv::lcchief
