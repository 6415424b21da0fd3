// Task-manager facade: _TaskManager, the public face of the task manager, and the module
// functions through which every component finds the task-manager singleton.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/toolkit.hpp"

namespace rv {
class NativeMembers;
}  // namespace rv

namespace rv::acoretask {
struct AbsCoreTask;
}  // namespace rv::acoretask

namespace rv::taskboard {

/// _TaskManager: no state of its own; the task-manager implementation lists it as its
/// first base (bound in another module: import taskboard first in that module's init).
struct RV_EXPORT TaskManager : basetypes2::AbsSlotsObject {};

/// The class _TaskManager (valid once taskboard is loaded).
RV_EXPORT py::handle task_manager_type();

/// _TaskBoard / _TTaskBoard: the value of `_TaskManager._theTMgrImpl`, or a null handle
/// while it is None or taskboard is not loaded (then no manager can be published). Read
/// afresh at each call; call with the GIL held; the handle is borrowed (valid while the
/// manager stays published).
RV_EXPORT py::handle ttaskboard();

/// Publishes `task_manager` in `_TaskManager._theTMgrImpl` (None or a null handle
/// withdraws it). The task manager's creation and clean-up call this; the tests publish
/// a fake through it. taskboard must be loaded.
RV_EXPORT void set_ttaskboard(py::handle task_manager);

/// `_GetCurTask(bAutoEncl_)` of the task manager `tm`: the calling thread's framework task or
/// None. The engine's own manager (while it keeps the class's own member) answers in C++; any
/// other object (a replaced member, a test double) is asked by name. GIL held.
RV_EXPORT py::object cur_task(py::handle tm, bool auto_encl);
/// cur_task of the published task manager; None while none is published.
RV_EXPORT py::object published_cur_task(bool auto_encl);
/// What cur_task(tm, true) answers, with what a look-up of the task's application task reads of
/// it next: the task's badge and connection, and the badge's `isDrivingXTask` and `isRcTask`.
/// All None or false when the thread has no task.
struct CurTaskLinks {
    py::object task = py::none(), badge = py::none(), conn = py::none();
    bool driving = false, rc_task = false;
    /// recorded_cur_task: the C++ part of `task` as acoretask::exact_part answered it (null: none
    /// read), and whether the manager keeps its badge look-ups too (taskboardimpl::keeps_badge_lookups),
    /// answered by the same question of its members as its `_GetCurTask`. Both stand while no Python
    /// code has run since (a class or an instance changed then).
    acoretask::AbsCoreTask* part = nullptr;
    bool badge_lookups = false;
    CurTaskLinks() = default;
    /// Links whose objects are left unset (null) for recorded_cur_task to fill: where it answers
    /// false they stay unset, and the caller sets each before it reads it.
    struct Unfilled {};
    explicit CurTaskLinks(Unfilled) : task(), badge(), conn() {}
};
/// Fills `links` and answers true while the engine's own manager `tm` (keeping the class's own
/// `_GetCurTask`) answers from the calling thread's record of its own row in the table: the row
/// is still the one under the thread's key, no other thread holds the manager's data mutex, and
/// the row's task and badge are exact engine objects (a badge enclosing a host thread unasked
/// excepted). False for anything else: ask cur_task and read the task's links. GIL held.
RV_EXPORT bool recorded_cur_task(py::handle tm, CurTaskLinks& links);
/// Set once by the task manager's module at load, with set_native_manager.
RV_EXPORT void set_recorded_cur_task(bool (*recorded)(py::handle tm, CurTaskLinks& links));
/// Set once by the task manager's module at load: the member table of its class, the members
/// of it that `_GetCurTask` and the availability (`isTMgrAvailable`, `_isTMgrAvailable`) stand
/// for, and the C++ answers for an object that keeps them.
RV_EXPORT void set_native_manager(NativeMembers& members, uint64_t cur_task_members,
                                  py::object (*cur_task)(py::handle tm, bool auto_encl), uint64_t available_members,
                                  bool (*available)(py::handle tm));

/// `taskEmblem` / `_utConn` of a framework task: an exact engine task's read in C++ (once the
/// tasks' base module has set its reader), any other task's by name. GIL held.
RV_EXPORT py::object task_badge(py::handle task);
RV_EXPORT py::object task_conn(py::handle task);
/// Both of an exact engine task in one read: true with `badge` and `conn` filled; false for any
/// other task (ask task_badge / task_conn). GIL held.
RV_EXPORT bool exact_task_links(py::handle task, py::object& badge, py::object& conn);
/// Set once by the tasks' base module at load: fills `badge` and `conn` of an exact engine task
/// and answers true, answers false for anything else.
RV_EXPORT void set_exact_task_links(bool (*links)(py::handle task, py::object* badge, py::object* conn));
/// `isValid` of a framework task: in C++ while its class keeps the tasks' base's own (once the
/// tasks' base module has set its reader), by name otherwise. GIL held.
RV_EXPORT bool task_valid(py::handle task);
/// Set once by the tasks' base module at load: 1 or 0 for a task whose class keeps the base's
/// own `isValid`, -1 for anything else.
RV_EXPORT void set_task_valid(int (*valid)(py::handle task));

/// What the current-task queries read of a framework task: its `taskEmblem`, `taskError`,
/// `_utConn`, `dHThrd` and, for an exact engine task, its cease block (`lcCeaseTLB`).
struct TaskView {
    bool exact = true;  ///< read in C++ from an exact engine task
    py::object badge = py::none(), error = py::none(), conn = py::none(), thread = py::none(), cease_block = py::none();
};
/// The view of any framework task: an exact engine task's in C++; of any other, its badge and
/// error record by name (read its connection and host thread by name when needed).
RV_EXPORT TaskView task_view(py::handle task);
/// `isInLcCeaseMode` of the task whose view is `v`: false for an exact engine task without a
/// cease block, else the task's own answer by name.
RV_EXPORT bool in_cease_mode(py::handle task, const TaskView& v);
/// Set once by the tasks' base module at load.
RV_EXPORT void set_exact_task_view(bool (*view)(py::handle task, TaskView& v));

/// `isTMgrAvailable` of the task manager `tm`: the engine's own manager (while it keeps the
/// facade's and its own property) answered in C++, anything else by name. GIL held.
RV_EXPORT bool tm_available(py::handle tm);
/// tm_available's answer with how it was answered: `own`, the engine's own manager answered in C++.
struct Availability {
    bool available = false;
    bool own = false;
};
RV_EXPORT Availability tm_availability(py::handle tm);

/// `_currentError` of an application-task connection: the engine's own connection answered in
/// C++ (once its module has set the reader), any other by name. GIL held.
RV_EXPORT py::object conn_current_error(py::handle conn);
/// Set once by the connection's module at load: fills `err` for an exact engine connection and
/// answers true, answers false for anything else.
RV_EXPORT void set_exact_conn_error(bool (*reader)(py::handle conn, py::object& err));

}  // namespace rv::taskboard
