// Task utilities: what other source units need of _TaskKit (task ids, thread identities,
// host-thread start, join and sleep), of the auto-enclosed threads bag and of the task
// vocabulary.
#pragma once

#include <climits>

#include "rv/ec.hpp"
#include "rv/toolkit.hpp"

namespace rv::taskkit {

/// The member names of `_ERblExecStepID` in declaration order (its values count up from
/// kRblExecStepFirst).
inline constexpr const char* kRblExecStepNames[] = {"eSetUpExecutable",
                                                    "eTeardownExecutable",
                                                    "eRunExecutable",
                                                    "eCustomManagedExternalQueue",
                                                    "eAutoManagedExternalQueue",
                                                    "eAutoManagedExternalQueue_By_RunExecutable",
                                                    "eCustomManagedInternalQueue_By_RunExecutable",
                                                    "eCustomManagedInternalQueue_By_AutoManagedExternalQueue",
                                                    "eAutoManagedInternalQueue_By_RunExecutable",
                                                    "eAutoManagedInternalQueue_By_AutoManagedExternalQueue"};
inline constexpr long long kRblExecStepFirst = 3821;

/// _TaskKit.GetInvalidTaskID: the id of no task, the smallest integer of the task ids.
constexpr long long kInvalidTaskID = LLONG_MIN;

/// The task-id scheme (_TaskIDDefines): each base is the last value before its range.
constexpr long long kStartupThreadID = 1001;
constexpr long long kTaskIDRangeSize = 100000;
constexpr long long kCoreTaskIDBase = kStartupThreadID;
constexpr long long kAEnclTaskIDBase = kTaskIDRangeSize * 1 + (kStartupThreadID - 1);
constexpr long long kUTaskIDBase = kTaskIDRangeSize * 5 + (kStartupThreadID - 1);
constexpr long long kPUIDBase = 2000;
/// The last id of the bounded ranges: past them the next range would begin.
constexpr long long kLastCoreTaskID = kAEnclTaskIDBase - 1;
constexpr long long kLastAEnclTaskID = kUTaskIDBase;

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

/// `rbl_type.isXTaskRunnable` (an _ERblType value): answered in C++ while the value's class keeps
/// the engine's own query, else asked by name. GIL held.
RV_EXPORT bool is_xtask_runnable(py::handle rbl_type);
/// The same answered in C++ only (1 or 0); -1 where it would be asked by name.
RV_EXPORT int own_is_xtask_runnable(py::handle rbl_type);

/// An allocated task id or process number with its index (0: no index) and the generation of
/// its counter (how many times the counter was dropped before the id was handed out).
struct TaskUID {
    long long id;
    long long index;
    long long generation = 0;
};

/// _TaskKit.GetNextTaskID: the flags are tested in the order startup thread, auto-enclosed,
/// framework, application. Past the end of the framework or the auto-enclosed range the
/// answer is kInvalidTaskID (reported), never an id of the next range. GIL held.
RV_EXPORT TaskUID next_task_id(bool app_task, bool encl_startup_thread = false, bool auto_encl_thread = false);
/// The generation of the application tasks' counter: it grows by one at each de-injection, after
/// which ids start again at the range's beginning, so an id booked in an earlier generation may
/// be handed out again in the current one. GIL held.
RV_EXPORT long long app_task_id_generation();
/// _TaskKit.IsValidAppTaskID: an integer in the application tasks' range.
RV_EXPORT bool is_valid_app_task_id(py::handle id);
/// The rule of is_valid_app_task_id for an integer already read (`overflow` as
/// PyLong_AsLongLongAndOverflow gives it): above the application tasks' base.
inline bool is_app_task_id_value(long long value, int overflow) {
    return overflow > 0 || (overflow == 0 && value > kUTaskIDBase);
}
/// _TaskKit.GetNextProcessID.
RV_EXPORT TaskUID next_process_id();

/// The alias of the application task that the framework task or thread `task` runs (its agent's
/// or public task's aliasName, read by name), or None for any other task. GIL held.
RV_EXPORT py::object app_task_alias(py::handle task);
/// Whether `alias` is one the engine made for a task configured without one: a task kind's name
/// prefix followed by the task's index (XTask_3). GIL held.
RV_EXPORT bool is_made_up_alias(py::handle alias);

namespace detail {
/// The calling thread's operating-system id once asked for, else 0 (reset in a forked child).
RV_EXPORT extern thread_local long long t_runtime_id;
RV_EXPORT long long fetch_runtime_id();
/// The calling thread's uid once asked for, else 0 (reset in a forked child).
RV_EXPORT extern thread_local long long t_thread_uid;
RV_EXPORT long long fetch_thread_uid();
}  // namespace detail

namespace detail {
/// The core task whose host thread is the calling thread, while its body runs (else null).
RV_EXPORT extern thread_local PyObject* t_cur_task;
/// Makes a forked child forget the kept ids and the slot (registered once per process).
RV_EXPORT void forget_at_fork();
}  // namespace detail

/// The calling thread's own task while the engine runs its body (a borrowed reference: the
/// body holds the task), else null: threads the engine did not start, and a task's thread
/// before and after its body, find their task through the task manager.
inline PyObject* cur_task_slot() { return detail::t_cur_task; }

/// Sets the calling thread's task slot to `task` for its lifetime and restores the previous
/// content at its end (a body run on a thread that already has a task, the main task's).
class CurTaskScope {
public:
    explicit CurTaskScope(py::handle task) : prev_(detail::t_cur_task) {
        detail::forget_at_fork();
        detail::t_cur_task = task.ptr();
    }
    ~CurTaskScope() { detail::t_cur_task = prev_; }
    CurTaskScope(const CurTaskScope&) = delete;
    CurTaskScope& operator=(const CurTaskScope&) = delete;

private:
    PyObject* prev_;
};

/// _TaskKit.GetCurPyThreadRuntimeID: the operating system's id of the calling thread (the
/// host's own thread identifier where native ids are not supported). Kept per thread after
/// the first call, so it costs neither a system call nor the GIL.
inline long long cur_thread_runtime_id() {
    long long id = detail::t_runtime_id;
    return id ? id : detail::fetch_runtime_id();
}

/// _TaskKit.GetCurPyThreadUID: the uid (object identity) of the calling thread's host thread
/// object. Kept per thread after the first call, which needs the GIL (fetch_thread_uid checks it).
inline long long cur_thread_uid() {
    long long uid = detail::t_thread_uid;
    return uid ? uid : detail::fetch_thread_uid();
}

/// _TaskKit.IsNativeThreadIdSupported: decided once per process (through _SystemInfo, so
/// tests can answer otherwise in a fresh interpreter) and kept. GIL held.
RV_EXPORT bool native_thread_ids_supported();

/// _TaskKit.GetCurPyThread: the calling thread's host thread object, read from threading's table of
/// its threads without running Python code (a thread threading does not know yet gets its dummy
/// object from threading.current_thread()). GIL held.
RV_EXPORT py::object cur_thread();

/// `thread.is_alive()` of a host thread object: true at once for the calling thread's own object,
/// else the host's own is_alive() (which also records a thread it finds ended). GIL held.
RV_EXPORT bool thread_alive(py::handle thread);

/// _TaskKit.SleepMS: sleeps `ms` milliseconds (at least 1) to an absolute monotonic
/// deadline with the GIL released; on the main thread a raising signal handler ends it with
/// py::error_already_set. GIL held on entry and return. `file` and `line` name the call site
/// (the compiler fills them in) for the pause record (rv::record_pauses).
RV_EXPORT void sleep_ms(long long ms, const char* file = __builtin_FILE(), int line = __builtin_LINE());

/// _TaskKit.JoinPyThread: the host thread's own join (timeout in seconds, None: no end).
RV_EXPORT void join_thread(py::handle thread, py::handle timeout_sec);
/// `_TaskKit._StartHThread(hthrd)` of a host thread the engine made and has not started: starts
/// it (no pre-run delay); in C++ while the class keeps its own member, by name otherwise. False
/// for no thread; a thread started before is refused in C++ by the host's own start (RuntimeError,
/// the answer of a thread that did not start), by `_StartHThread` with false.
RV_EXPORT bool start_hthread(py::handle hthrd);

/// _TaskKit.IsCurPyThread, IsMainPyThread and IsStartupThread of host thread object `h`: whether
/// it is the calling thread's, the main thread's, the startup thread's. GIL held.
RV_EXPORT bool is_cur_host_thread(py::handle h);
RV_EXPORT bool is_main_host_thread(py::handle h);
RV_EXPORT bool is_startup_host_thread(py::handle h);

/// _AutoEnclosedThreadsBag._IsProcessingCurPyThread() for the calling thread: no Python
/// call; GIL held.
RV_EXPORT bool is_processing_cur_thread();

/// The API mask of an _ARblApiGuide that keeps the class's own apiMask (what it answers); a null
/// object for anything else (ask it by name).
RV_EXPORT py::object rbl_guide_api_mask(py::handle guide);
/// The API mask's value of an _ARblApiGuide that keeps the class's own `_isProviding...`
/// predicates (which its bits answer): -1 without a mask, -2 for anything else (ask it by name).
RV_EXPORT long long rbl_guide_bits(py::handle guide);
/// _SetGetReturnedExecCmd(xcmd, bApplyConvertBefore) of an _ARblApiGuide that keeps the class's
/// own member, in C++; a null object for anything else (ask it by name).
RV_EXPORT py::object rbl_guide_set_get_returned(py::handle guide, py::handle xcmd, bool convert);
/// _SetGetReturnedExecCmd(xcmd, bApplyConvertBefore) of an _UTaskApiGuide that keeps the class's
/// own member, in C++; a null object for anything else (ask it by name).
RV_EXPORT py::object utask_guide_set_get_returned(py::handle guide, py::handle xcmd, bool convert);
/// Whether an _UTaskApiGuide keeping the class's own predicate provides the callback of the _EUTaskApiFuncTag value
/// `tag` (what isProvidingSetUpXTask, 2, and isProvidingTearDownXTask, 4, answer): 1 or 0; -1 for anything else (ask it
/// by name).
RV_EXPORT int utask_guide_provides(py::handle guide, long long tag);
/// `_IsProvidingApiFunction(tag)` of an _UTaskApiGuide that keeps the class's own member (its mask
/// tested for the tag): 1 or 0; -1 for anything else (ask it by name).
RV_EXPORT int utask_guide_provides_api(py::handle guide, py::handle tag);
/// A new guide made as `_UTaskApiGuide(fwthrd_, xtXM_)` makes it (the same checks and reports),
/// without the call machinery.
RV_EXPORT py::object make_utask_guide(py::handle fwthrd, py::handle xtXM);
/// A new guide made as `_ARblApiGuide(rbl_, rblXM_)` makes it (the same checks and reports),
/// without the call machinery.
RV_EXPORT py::object make_rbl_guide(py::handle rbl, py::handle rblXM);

/// The rights statics of `_ETaskRightFlag` that the task profiles' checks ask, each in C++ while
/// the class keeps its own member, by name otherwise:
/// `_AppTaskRightDefaultMask()`: the default rights of a task.
RV_EXPORT py::object app_task_right_default_mask();
/// `_AddXTaskTaskRight(mask)`: the mask with the XTask right (None, with a report, for a bad mask).
RV_EXPORT py::object add_xtask_right(py::handle mask);
/// `_IsValidTaskRightMask(mask)`, `_IsValidCoreTaskRightMask(mask)`, `_IsValidAppTaskRightMask(mask)`.
RV_EXPORT bool is_valid_rights(py::handle mask);
RV_EXPORT bool is_valid_core_rights(py::handle mask);
RV_EXPORT bool is_valid_app_rights(py::handle mask);
/// The rights a task or thread profile stores, into `mask`: none becomes the default rights (with
/// the XTask right where the profile drives an application task, `xtask`); a given mask must be
/// valid and, with `xtask`, core or application rights that hold the XTask right (else reported
/// with `refused`).
RV_EXPORT bool check_profile_rights(py::object& mask, bool xtask, ec::Code refused);

}  // namespace rv::taskkit
