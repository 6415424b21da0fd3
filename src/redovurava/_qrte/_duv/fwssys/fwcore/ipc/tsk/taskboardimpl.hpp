// Task manager: _TaskBoardImpl, the engine's single task manager (task table, creation, start,
// stop and join of tasks, the current task, the coordinated stop), and _TaskEntry, one row of
// its table. The class is split over two source units of the module: the main unit
// (taskboardimpl.cpp) and the user-task operations (taskboardimpl/utaskops.cpp), which use the
// machinery declared here.
//
// Locks: `ma` (API mutex) before `md` (data mutex), both re-entrant _Mutex objects taken through
// their public Take and Give (the GIL is released while a take blocks). Every function here runs
// with the GIL held. The failed flag and the class-level lists are changed only with the GIL held
// and without a Python call between reading and writing them, which makes each change one step
// for every other thread.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/iftboardimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"
#include "rv/turn.hpp"

namespace rv::taskboardimpl {

/// _TaskBoardImpl's C++ part. The first root part (through _TaskManager) starts the object;
/// the one inside the lifecycle client is never read as a root. Every field is None while the
/// manager is not set up and again after its clean-up; `tt` being None is the invalid state.
struct RV_EXPORT TaskBoardImpl : taskboard::TaskManager,
                                 lcdelegateclient::LcDelegateClient,
                                 iftboardimpl::ITMgrImpl,
                                 ifxtaskapi::ITTMgr {
    py::object m = py::none();   ///< __m: the lifecycle monitor
    py::object s = py::none();   ///< __s: the start/stop semaphore (created taken)
    py::object bF = py::none();  ///< __bF: failed flag (None, False, True; never True -> False)
    py::object md = py::none();  ///< __md: data mutex, guards the three maps
    py::object ma = py::none();  ///< __ma: API mutex
    py::object tn = py::none();  ///< __tn: name -> _TaskEntry (dict)
    py::object tt = py::none();  ///< __tt: task id -> _TaskEntry (dict)
    py::object tu = py::none();  ///< __tu: thread uid -> _TaskEntry (dict)
    // What keeps the table's per-task work independent of its size (lists, None like the maps):
    py::object sc = py::none();  ///< (task, task id) of engine tasks cleaned up while in the table
    py::object nx = py::none();  ///< entries of tasks that are no engine task: validity asked by name
    py::object xw = py::none();  ///< entries of application tasks whose connection is asked on every pre-check
    py::object xc = py::none();  ///< engine connection -> entry of the engine task that drives it (dict)
    py::object dc = py::none();  ///< connections of `xc` noted as disconnected since the last pre-check
    bool xall = false;           ///< a note was lost: the next pre-check asks every connection of `xc`
    py::object sk = py::none();  ///< the `tu` key of the last row the calling thread's task slot found
    // The starts of application tasks and the coordinated stop (see admit_start):
    py::object st = py::none();  ///< task's address -> task, for each application task whose start is under way (dict)
    bool sx = false;             ///< the coordinated stop has begun: application tasks' starts are refused
    // The asynchronous start under way (see api_hold): the turn of the thread that makes it and
    // the task it starts. It runs the task's start and waits for its handshake with the API mutex
    // given back; the manager's other operations wait for its end. Changed with the GIL held.
    Turn start_turn{lockorder::Rank::task_board_start};
    py::object gate_task = py::none();
    /// This manager's set-up, numbered over the process (0 while it is not set up): the threads'
    /// records of their own rows name it (see OwnRowScope).
    uint64_t gen = 0;
    /// A row that a look-up by a plain integer found in the id map (the receivers of the latest
    /// sends): the count of the managers' map writes at the look-up, the id, and the row's task
    /// field (the row is held by the id map while the count stands; null: no row remembered).
    struct IdRow {
        uint64_t writes = 0;
        long long id = 0;
        const py::object* task = nullptr;
    };
    static constexpr size_t kIdRows = 8;  ///< remembered rows, one place per id (its low bits)
    IdRow id_rows[kIdRows];

    // The interfaces' operations for C++ callers: each calls the operation of the same Python
    // name on the object (None when no object holds this part).
    using O = py::object;
    O IsCurTask(O) override;
    O CreateTask(O, O, O, O, O, O, O, O, O, O, O) override;
    O CreateThread(O, O, O, O, O, O, O, O, O, O) override;
    O GetCurTaskEmblem() override;
    O GetTask(O, O) override;
    O GetTaskID(O) override;
    O GetTaskEmblem(O, O) override;
    O GetTaskError(O) override;
    O StartTask(O, O) override;
    O StopTask(O, O, O, O) override;
    O JoinTask(O, O, O) override;
    O SelfCheckTask(O) override;
    O StartUTask(O, O) override;
    O StopUTask(O, O, O, O) override;
    O JoinUTask(O, O, O) override;
    O HMDivCH() override;
    O GetCurTask(O) override;
    O GetXTasks(O, O, O, O) override;
    O GetProxyInfoReplacementData() override;
    O GetTaskErrorByTID(O) override;
    O SetLcMonitorImpl(O) override;
    O InjectLcDelegate(O) override;
    O StopAllTasks(O, O) override;
    O HMDivCB(O) override;
    O AddTaskEntry(O, O) override;
    O DetachTask(O, O) override;
};

using Class = py::class_<TaskBoardImpl, taskboard::TaskManager, lcdelegateclient::LcDelegateClient,
                         iftboardimpl::ITMgrImpl, ifxtaskapi::ITTMgr>;

/// The C++ part of a task manager object.
RV_EXPORT TaskBoardImpl& part(py::handle self);

/// __isInvalid, __isInvalidOrFailed, __isApiNotAvailable.
RV_EXPORT bool is_invalid(const TaskBoardImpl& t);
RV_EXPORT bool is_invalid_or_failed(const TaskBoardImpl& t);
RV_EXPORT bool is_api_not_available(py::handle self);

/// A scoped hold of one of the manager's mutexes (moved on where a start hands its hold of
/// the API mutex over).
using MutexHold = lockresb::ResourceHold;

/// The API mutex taken for an operation of the manager. While an asynchronous start of another
/// thread is under way (it runs the task's start and its handshake with the mutex given back), the
/// mutex is given back and the calling thread waits for that start's end holding no lock of the
/// manager: asynchronous starts are made one at a time and the operations that take the API mutex
/// wait for them, as they would for the mutex. The thread making the start and the started task's
/// own host thread pass (what they do is part of the start; a start among them uses a handshake
/// of its own). The threads that a start's end finds waiting pass before any thread that did not
/// wait: a thread that finds no start under way while some of them have not passed yet waits for
/// them (the starting thread, back at once with its next start, takes no turn before them).
RV_EXPORT MutexHold api_hold(TaskBoardImpl& t);

// --- task table ------------------------------------------------------------------------------

/// __GetTableEntry: the entry of a task id (or of a service peer), else of a host thread.
RV_EXPORT py::object get_table_entry(py::handle self, py::handle task_id, py::handle hthrd, bool warn = true);
/// __GetCurTableEntry.
RV_EXPORT py::object get_cur_table_entry(py::handle self, bool warn = false);
/// Sets how the purge of disconnected application tasks reads an application-task connection
/// in C++: `probe(conn)` answers 1 (connected), 0 (not connected) or -1 (not an engine
/// connection: ask it by name). Set at load by the connection's module.
RV_EXPORT void set_ut_conn_probe(int (*probe)(py::handle conn));
/// Notes that the engine connection `conn` is no longer connected (its mirror or its state is
/// gone), so that the next request pre-check looks at the row of the task it served. Called by
/// the connection with the GIL held, whatever it holds itself: takes no lock.
RV_EXPORT void note_ut_disconnected(py::handle conn);
/// __AddToTable, __RemoveFromTable.
RV_EXPORT bool add_to_table(py::handle self, py::handle task);
RV_EXPORT bool remove_from_table(py::handle self, py::handle task);

// --- exceptions of requests --------------------------------------------------------------------

/// Whether a caught error is a framework exception (ITaskException or _QvxXcpRootBase).
RV_EXPORT bool is_fw_exception(py::error_already_set& e);
/// Whether a caught error is an ordinary exception (an Exception that is no framework
/// exception): such errors are wrapped; interrupts and exit requests pass unchanged.
RV_EXPORT bool is_foreign_exception(py::error_already_set& e);
/// A foreign exception wrapped as _QvxBaseException with its formatted traceback.
RV_EXPORT py::object wrap_exception(py::error_already_set& e);
/// __CheckForReraiseQvxException (true for every exception).
RV_EXPORT bool check_for_reraise(py::handle self, py::handle xcp, bool force_reraise = true);
/// __HandleQvxBaseXcp.
RV_EXPORT void handle_qvx_base_xcp(py::handle self, py::handle xcp, bool caused_by_tmgr, py::handle cur_task);
/// __BookmarkCurTask: the marked task, or None.
RV_EXPORT py::object bookmark_cur_task(py::handle self, py::handle bookmark, py::handle cur_task);

// --- clean-up --------------------------------------------------------------------------------

/// __CleanUpTaskInstance, __HMPCU. With `later`, the clean-ups of the task, its unit and its
/// connection are appended there (in that order) instead of made: a caller that holds the data
/// mutex makes them once it has given it back (a task's clean-up runs its own code).
RV_EXPORT bool clean_up_task_instance(py::handle self, py::handle task, bool ignore_cease_mode = false,
                                      py::list* later = nullptr);
RV_EXPORT void hmpcu(py::handle self);

// --- pre-checks, creation, start ---------------------------------------------------------------

/// __PrecheckExecutableRequest (None for an absent argument).
RV_EXPORT bool precheck_executable_request(py::handle self, py::handle tsk_id, py::handle aprofile,
                                           py::handle encl_thrd);
/// __GetTaskOpPreCheck: a new pre-check (owned by the caller) or `pcheck` brought up to date.
RV_EXPORT py::object get_task_op_pre_check(py::handle task, py::handle op_id, py::handle pcheck);
/// `tm.StartUTask(conn)`: the engine's own manager (while it keeps the facade's StartUTask and
/// its own _StartUTask) starts the user task in C++, a task already created through its own
/// _StartTask while it keeps that too; any other object is asked by name. GIL held.
RV_EXPORT py::object start_user_task(py::handle tm, py::handle conn);
/// `cls._GetLcDelegate()` (the task manager's lifecycle delegate, None without a manager) for a
/// class that keeps _TaskBoardImpl's own static, without the call; a null object for any other
/// (ask it by name).
RV_EXPORT py::object class_lc_delegate(py::handle cls);
/// Admits the start of `task` (true), or refuses it (false) once the coordinated stop has begun.
/// Only an application task's start is counted: from its admission to the end of its start it
/// stands in the manager's list of starts under way, which the coordinated stop waits for (and
/// then stops what they started) instead of cleaning up a task whose start is not done. A task
/// admitted already is admitted again. Takes no lock: the list and the flag change with the GIL
/// held, each in one step.
RV_EXPORT bool admit_start(py::handle self, py::handle task);
/// Ends the start of `task` admitted by admit_start (nothing for a start not counted).
RV_EXPORT void end_start(py::handle self, py::handle task);
/// __StartTaskInst: `ma` is the caller's hold of the API mutex (taken through api_hold), given
/// back exactly once here, before the task is asked: an asynchronous start is claimed as the one
/// under way instead until it is over (see api_hold).
/// The start is admitted (admit_start) first and ended on every way out; a refused admission
/// answers false (the task is cleaned up when `cleanup_on_failure`). `caller` is the calling
/// thread's host thread where the caller has it already (a null handle: it is asked).
RV_EXPORT bool start_task_inst(py::handle self, MutexHold ma, py::handle task, py::handle pcheck,
                               bool cleanup_on_failure, py::handle caller = py::handle());
/// __CreateStartProfiledTask: the new task or None.
RV_EXPORT py::object create_start_profiled_task(py::handle self, py::handle profile, py::handle start,
                                                py::handle pcheck);
/// __CreateStartThread: the new thread or None.
RV_EXPORT py::object create_start_thread(py::handle self, py::handle profile, py::handle ut_conn, py::handle task_name,
                                         py::handle encl_thrd, py::handle start, py::handle target, py::handle args,
                                         py::handle kwargs, py::handle attrs, py::handle pcheck);
/// __EncloseCurThread.
RV_EXPORT py::object enclose_cur_thread(py::handle self, bool auto_enclosed, bool skip_check);
/// The calling thread's record of its own row while a task's body runs on it: set to the row that
/// stands under the thread's key in the published manager's table as the body begins (when no
/// other thread holds the manager's data mutex; else the first look-up sets it), cleared as the
/// body ends. A thread enclosed into the manager is recorded as its row is added. A record stands
/// only while its row is still the one under the thread's key in that same set-up of the manager
/// (every removal of a row, its replacement under the key and the manager's clean-up end it), and
/// holds no reference to any Python object. GIL held.
class RV_EXPORT OwnRowScope {
public:
    OwnRowScope();
    ~OwnRowScope();
    OwnRowScope(const OwnRowScope&) = delete;
    OwnRowScope& operator=(const OwnRowScope&) = delete;
};

/// GetCurTaskEmblem() and GetTaskEmblem(taskID, warn) of the task manager `tm`, answered in C++
/// when `tm` is exactly the engine's manager and neither its class nor the instance replaces the
/// facade's or the implementation's operation; else `handled` is false and the caller asks by name.
RV_EXPORT py::object exact_cur_task_emblem(py::handle tm, bool& handled);
RV_EXPORT py::object exact_task_emblem(py::handle tm, py::handle taskID, bool warn, bool& handled);
/// Whether exact_task_emblem answers `tm` in C++.
RV_EXPORT bool keeps_task_emblem(py::handle tm);
/// Whether `tm` answers the badge look-ups (GetCurTaskEmblem, GetTaskEmblem), the task look-ups
/// (GetTask, _GetCurTask) and their implementations in C++: then a task's badge found through
/// the task look-ups is the badge the badge look-ups answer for it.
RV_EXPORT bool keeps_badge_lookups(py::handle tm);
/// `GetTask(taskID, warn)` of the task manager `tm` on the same terms.
RV_EXPORT py::object exact_task(py::handle tm, py::handle taskID, bool warn, bool& handled);
/// exact_task(tm, taskID, false, handled) with, for a task found that is an exact engine task,
/// its badge and connection as taskboard::exact_task_links reads them (`linked` true); for any
/// other task `linked` is false (read them as taskboard::task_badge / task_conn do). `id`, when
/// given, is the value of `taskID`, an exact integer, as the caller read it. `badge_lookups`, when
/// given, receives what keeps_badge_lookups(tm) answers at this call, from the same question of
/// the manager's members: a caller that hands it on with the look-up's answer spares a later
/// question of it where no Python code can have run in between. Where the look-up may run Python
/// code or give the GIL up (it waits for the manager's data mutex, which another thread holds; an
/// id that is no exact integer) it takes a road of the host-ran count: a caller carries what it
/// read before over the look-up with an rv::hostran::Since started before it.
RV_EXPORT py::object exact_task_linked(py::handle tm, py::handle taskID, bool& handled, py::object& badge,
                                       py::object& conn, bool& linked, const long long* id = nullptr,
                                       bool* badge_lookups = nullptr);
/// `GetTaskError(taskID)` of the engine's manager in C++ (`handled` true) while `tm` is exactly
/// the engine's manager keeping its own operations; `handled` false for anything else.
/// `available_read`: the caller has just found `tm` available through tm_available's own answer,
/// which is then not asked again.
RV_EXPORT py::object exact_task_error(py::handle tm, py::handle taskID, bool& handled, bool available_read = false);
/// __GetCurTaskEmblem: (emblem, task), or (None, None).
RV_EXPORT std::pair<py::object, py::object> get_cur_task_emblem(py::handle self, bool auto_encl);

// --- stop and join -----------------------------------------------------------------------------

/// __StopTaskByID: the task id, or None.
RV_EXPORT py::object stop_task_by_id(py::handle self, py::handle task_id, bool cancel = false, bool remove = true,
                                     py::handle pcheck = py::none(), py::handle cur_task = py::none(),
                                     bool lock_api = true);
/// _JoinTask (after its availability test).
RV_EXPORT bool join_task(py::handle self, py::handle task_id, py::handle timeout, py::handle pcheck,
                         py::handle cur_task);

/// The framework task and thread classes the manager creates (_CoreTask, _CoreThread).
RV_EXPORT py::handle core_task_class();
RV_EXPORT py::handle core_thread_class();

/// The user-task operations' bind function (the utaskops unit), called by the module's init
/// after the class is bound.
void bind_utaskops(py::module_& m, Class& cls);

}  // namespace rv::taskboardimpl
