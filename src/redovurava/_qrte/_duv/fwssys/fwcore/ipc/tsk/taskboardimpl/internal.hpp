// Task manager, shared between the units of the deliverable (not for other modules): what the
// main unit (taskboardimpl.cpp: the task table, clean-up, enclosing, the current task,
// construction) offers the other units, what the starts unit (taskboardimpl/starts.cpp:
// pre-checks, creation, start) offers the stop unit (taskboardimpl/stop.cpp: stop, the
// coordinated stop, join), and the operations unit's entry points. Every function runs with the
// GIL held.
#pragma once

#include <optional>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl.hpp"
#include "rv/ec.hpp"
#include "rv/tid.hpp"

namespace rv::taskboardimpl {
using O = py::object;
using H = py::handle;
}  // namespace rv::taskboardimpl

namespace rv::taskboardimpl::internal {

// ---------------------------------------------------------------------------------------
// Offered by the main unit

// Classes and members kept at load (the main unit's imports).
extern Kept g_cls, g_fw_profile, g_task_profile, g_scr_stop, g_py_thread, g_task_kit, g_precheck_cls, g_op_start,
    g_op_stop, g_op_cancel, g_op_join, g_st_done, g_st_failed;
// The class-level lists (the same objects as the class attributes).
extern Kept g_skipped, g_pending;

O none();
O yes();
O no();
O text(tid::Id id);
void report(bool fatal, ec::Code c);
/// An attribute by its name (each name's interned string made once).
O get(H o, const char* name);
bool is_int(H o);
/// isinstance(o, cls); false for a null class.
bool instance(H o, H cls);
/// A dictionary's `key in dict` and `dict.get(key)` (None when absent).
bool in(H dict, H key);
O item(H dict, H key);
/// The key of a host thread in the thread map (None for None).
O thread_uid(H thread);
bool is_cur_thread(H thread);
/// Whether a task's own host thread (not an enclosed one, not the calling thread) still runs. A
/// task's state may be final while it does: the coordinated stop marks the task that reports a
/// failure failed on that task's own thread, before its closing steps and cease sequence, which
/// go on with the task's parts and the run's monitor. Such a task is not released yet.
bool own_thread_still_runs(H task);
/// A new start semaphore (taken) for a start's handshake of its own.
O new_start_semaphore();
/// obj.CleanUp() unless obj is None.
void clean(H obj);
/// The task's condition set to `state` through its class's _CheckSetTaskCondition (set only).
O set_condition(H task, H state);

// A row of the task table (_TaskEntry): its task, the task's emblem, id and name, and what
// the row notes of it (None or false for None).
O te_task(H e);
O te_emblem(H e);
O te_id(H e);
O te_name(H e);
bool te_auto_enclosed(H e);
bool te_xtask(H e);
bool te_joinable(H e);
O te_ut_agent(H e);

/// Whether `entry` still stands in the id map.
bool in_table(TaskBoardImpl& t, H entry);
/// Removes the keys under which `entry` stands (those that still hold it) from the maps.
void drop_entry(TaskBoardImpl& t, H entry);
/// Whether the row of an application task stands in the table with a valid task whose
/// connection answers that it is not connected.
bool row_disconnected(TaskBoardImpl& t, H entry);

// ---------------------------------------------------------------------------------------
// Offered by the starts unit

/// Whether the start of `task` is under way (listed).
bool start_listed(const TaskBoardImpl& t, H task);

// ---------------------------------------------------------------------------------------
// Offered by the stop unit

/// __StopAllTasks: the stopped tasks' ids.
py::list stop_all_tasks(H self, bool cleanup_stopped, H skip_ids, bool skip_startup);
/// __HMDivDC: the coordinated stop (`frc` the task that forces it, or None).
void hmdivdc(H self, H frc);

// ---------------------------------------------------------------------------------------
// Offered by the main unit

/// What the table notes of a task as its row enters: its three keys, whether it is an engine
/// task whose validity is read in C++, whether it drives an application task, and whether it is
/// to get the manager's lifecycle delegate. Read with none of the manager's mutexes held (a task,
/// an emblem or a proxy of another class is asked by name).
struct RowFacts {
    O id = py::none(), uid = py::none(), name = py::none();
    O entry;  ///< the row, made here where the row class's __init__ is replaced (null: made at the entry)
    bool native = false, xtask = false, hand_delegate = false;
};
RowFacts read_row_facts(H self, H task);
/// Hands the manager's lifecycle delegate to `task` where `f` says so (outside the mutexes: a
/// replaced `_PcSetLcDelegate` is called by name).
void hand_delegate(H self, H task, const RowFacts& f);
/// Drops the rows of tasks that are no engine task and no longer valid: their validity is asked by
/// name with no mutex held (the rows are taken and dropped under the data mutex). Run after an
/// insertion once the caller's mutexes are given back.
void purge_asked_rows(H self);
/// Puts the row of `task` into the table from `f` (taken under the data mutex): add_to_table's
/// step once the facts are read and the delegate handed.
bool add_row(H self, H task, const RowFacts& f);

/// The keys under which a task's row stands, read of the task (by name for any but an engine
/// task) with none of the manager's mutexes held, and __RemoveFromTable's removal with them (its
/// row only while it still stands under the id).
struct RowKeys {
    bool valid = false;
    O id, uid, name;
};
RowKeys row_keys(H task);
bool remove_keyed(H self, H task, const RowKeys& keys);

// (offered by the starts unit)
/// The calling thread's row as a new task that may enclose the thread finds it, read under the API
/// mutex `ma`: for an enclosing task its task is asked with the mutex given back (whether it is
/// auto-enclosed, the keys of its removal), and the row read again under the mutex until it is the
/// one asked.
struct CallerRow {
    O row = none();
    bool refuses = false;  ///< the new task may not replace the row (only an auto-enclosed one is replaced)
    RowKeys keys;          ///< the keys of the row's task, for its removal
};

CallerRow caller_row(H self, std::optional<MutexHold>& ma, H caller, bool encloses);

/// The construction and clean-up of the manager, and _ClsDepInjection.
void construct(H self);
void clean_up_manager(H self);
bool cls_dep_injection(H dinj_cmd);

}  // namespace rv::taskboardimpl::internal

namespace rv::taskboardimpl {

/// The operations unit: binds the operations under their Python names (the module's init calls
/// it after the class is made), and, once every member is bound, the member table of the
/// look-ups other units ask in C++.
void bind_manager(Class& cls);
void bind_native_lookups(Class& cls);

/// Whether the manager keeps its classes' own StartUTask and _StartUTask (the operations unit's
/// member table): its start of a user task may run in C++.
bool keeps_utask_start(H tm);
/// Whether class `cls` answers `_GetLcDelegate` with _TaskBoardImpl's own static.
bool class_keeps_lc_delegate_query(H cls);
/// Whether the manager keeps the class's own private machinery of the user-task operations
/// (__BookmarkCurTask, __PrecheckExecutableRequest, __CreateXTaskProfile,
/// __CheckForReraiseQvxException, __HandleQvxBaseXcp): those operations then call it in C++.
bool keeps_utask_machinery(H tm);
/// `tm._StartTask(taskID_, tskOpPCheck_=..., bSkipPrecheck_=True)` for a task already in the
/// table, pre-checked by the caller: the manager's own in C++ while it keeps it, else by name.
bool start_known_task(H tm, H taskID_, H tskOpPCheck_);

/// get_table_entry's row of a task id that is an exact integer (no message peer), with the
/// manager's part at hand. A read that waits for the data mutex (held by another thread: the GIL
/// was given up meanwhile) takes a road of the host-ran count (rv/hostran.hpp).
O plain_id_entry(TaskBoardImpl& t, H task_id, bool warn);
/// The task of plain_id_entry's row (without the warning; None without a row), the row answered
/// again from the manager's latest look-ups of the same id (by any thread: its remembered rows)
/// while the manager stays in the same set-up and no map of any manager was written since (a row
/// put, removed or replaced, a manager set up or cleaned up). The row's task is read at every
/// call. `id`, when given, is the value of `task_id` as the caller read it.
O remembered_id_task(TaskBoardImpl& t, H task_id, const long long* id = nullptr);
/// is_api_not_available with the manager's part at hand. `mode_kept`: the caller has just found
/// `self` keeping _LcDelegateClient's own _PcIsLcDelegateModeNormal.
bool is_api_not_available(H self, TaskBoardImpl& t, bool mode_kept = false);
/// get_cur_task_emblem with the manager's part already at hand (the main unit).
std::pair<O, O> cur_task_emblem(H self, TaskBoardImpl& t, bool auto_encl);
/// taskboard::recorded_cur_task for a manager that keeps its own `_GetCurTask` (the main unit).
bool recorded_links(TaskBoardImpl& t, taskboard::CurTaskLinks& links);

}  // namespace rv::taskboardimpl
