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
// process started meanwhile inherits it). Outside checked mode a ranked take costs a load of the
// mode's flag and the thread's count of engine locks held (a thread-local increment at the first
// take, a decrement and a test at the last give: refuses_under_engine_lock and
// run_after_last_give read it).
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

#include "rv/gilcheck.hpp"  // assert_gil_held
#include "rv/toolkit.hpp"

namespace rv::lockorder {

// The engine's locks, one entry each, outermost first: X(rank, kind, hosts, the lock, made in).
// `ordered`: a holder takes only locks of a later rank; `leaf`: a holder takes no other engine lock
// at all. The application-code check follows the holders of every rank; `hosts` names the host
// modules the engine calls on purpose while that rank is the innermost one held (space-separated;
// a package stands for its whole tree), whose own code is not reported under it. The
// enumeration, the names in reports and the table of docs/lock-order.md are made from this list
// (tools/lock_order_table.py writes the table; tests/toolkit/test_lock_order.py compares them).
// A `turn:` entry is an operation under way (rv/turn.hpp), placed right before its unit's mutex: no
// lock, only a wait for it is checked.
// clang-format off
#define RV_LOCK_RANKS(X) \
    X(fw_api,          ordered, "", "the framework's API lock: the lifecycle manager's `__la`, published to the access point", "lc/lcchief.cpp") \
    X(lc_data,         ordered, "", "the lifecycle manager's data lock `__ld`", "lc/lcchief.cpp") \
    X(msg_api,         ordered, "", "the message API manager's lock `__ma`", "fwmsg/apiimpl/xmsgchiefimpl.cpp") \
    X(log_creation,    ordered, "", "turn: the log manager's first creation under way (its making runs with the creation lock given back)", "logging/logchief.cpp") \
    X(log_instance,    ordered, "", "the log manager's creation lock", "logging/logchief.cpp") \
    X(mp_policy,       ordered, "multiprocessing", "the child processes' launch policy lock", "fwmp/api/mplaunchpolicy.cpp") \
    X(ssys_share,      ordered, "", "the subsystem share's lock", "assys/ssyscommons.cpp") \
    X(app_task,        ordered, "", "an application task's record lock", "fwmt/utask/apptaskdefs.cpp") \
    X(app_conn_op,     ordered, "", "turn: an application task connection's operation under way (a start, a stop, a join's decision, run with the API mutex given back)", "fwmt/utask/apptaskconn.cpp") \
    X(app_conn_api,    ordered, "", "an application task connection's API mutex", "fwmt/utask/apptaskconn.cpp") \
    X(disp_api,        ordered, "", "the dispatcher's API mutex", "ipc/fws/svcdisp.cpp") \
    X(disp_pass,       ordered, "", "turn: the dispatcher's delivery pass under way (a send's delivery, a retry cycle, the run's last give-ups, run with the data mutex given back)", "ipc/fws/svcdisp.cpp") \
    X(disp_data,       ordered, "", "the dispatcher's data mutex", "ipc/fws/svcdisp.cpp") \
    X(procmgr_api,     ordered, "", "the process manager's API mutex", "ipc/fws/svcprocmgr.cpp") \
    X(procmgr_data,    ordered, "", "the process manager's data mutex", "ipc/fws/svcprocmgr.cpp") \
    X(xproc_envoy_step, ordered, "", "turn: a child process envoy's start, termination, detach or clean-up under way (its connection driven with the envoy's lock given back)", "fwmp/api/xprocenvoy.cpp") \
    X(xproc_envoy,     ordered, "multiprocessing", "a child process envoy's lock", "fwmp/api/xprocenvoy.cpp") \
    X(xproc_turn,      ordered, "", "turn: a child process connection's evaluation, termination, start or detach under way (the platform process asked with the mutex given back)", "fwmp/xprocesslink.cpp") \
    X(xproc_conn,      ordered, "multiprocessing", "a child process connection's mutex", "fwmp/xprocesslink.cpp") \
    X(log_chief,       ordered, "", "the log manager's API lock", "logging/logchiefdata.hpp") \
    X(lc_api_step,     ordered, "", "turn: the lifecycle proxy's API step under way (a failure or a shutdown request carried into the coordinated stop)", "lc/lcdelegate.cpp") \
    X(lc_api,          ordered, "", "the lifecycle proxy's API lock (the claim of its step)", "lc/lcdelegate.cpp") \
    X(task_board_start, ordered, "", "turn: the task manager's asynchronous start under way (the manager's other operations wait for its end)", "ipc/tsk/taskboardimpl/starts.cpp") \
    X(task_board,      ordered, "", "the task manager's API mutex (the task board's lock)", "ipc/tsk/taskboardimpl.cpp") \
    X(task_board_data, ordered, "", "the task manager's data mutex", "ipc/tsk/taskboardimpl.cpp") \
    X(child_guard,     ordered, "", "turn: the engine's start or close of a platform process under way (the guard that keeps them apart, the platform's code run holding no lock)", "fwmp/xprocesslink.cpp") \
    X(platform_ask,    ordered, "", "turn: an ask of a platform process about its end under way (aliveness, exit code, close, start; one turn per process, the platform's code run holding no lock)", "fwmp/xprocessphase.cpp") \
    X(fork_guard,      ordered, "", "turn: a process start or a token's talk with the resource tracker under way (the guard that keeps them apart, the platform's code run holding no lock)", "fwmp/pxs/pxstchief.cpp") \
    X(task_api,        ordered, "", "a task's (or framework thread's) API mutex", "ipc/tsk/coretask.cpp, corethread/construction.cpp") \
    X(task_data,       ordered, "", "a task's (or framework thread's) data mutex", "ipc/tsk/coretask.cpp, corethread/construction.cpp") \
    X(task_change,     ordered, "", "turn: a task's state change by name under way (its write runs with the state mutex given back)", "lc/lcdelegateclient.cpp") \
    X(task_start,      ordered, "", "a task's state and start mutex", "ipc/tsk/coretask.cpp, corethread/construction.cpp") \
    X(lc_watch_cycle,  ordered, "", "turn: the lifecycle monitor's cycle under way (its blocks asked by name with the data mutex given back)", "lc/lcmn/lcwatchimpl.cpp") \
    X(lc_watch_data,   ordered, "", "the lifecycle monitor's data mutex (its table of task blocks)", "lc/lcmn/lcwatchimpl.cpp") \
    X(runnable_data,   ordered, "", "a runnable's data mutex", "ipc/fws/runnablecore/construction.cpp") \
    X(lc_warden,       ordered, "", "the lifecycle guard's lock", "lc/lcwarden.cpp") \
    X(lc_phase,        ordered, "", "the lifecycle phase's lock", "lc/lcphase.cpp") \
    X(app_conn_data,   ordered, "", "an application task connection's data mutex", "fwmt/utask/apptaskconn.cpp") \
    X(fault_table,     ordered, "", "a fault handler's own mutex `__md` (its foreign errors' table), inside its owner's data mutex", "fwerrh/pcfaulthandler.cpp") \
    X(disp_registry,   ordered, "", "a dispatch registry's mutex", "fwmsg/disp/dispcatalog.cpp") \
    X(lc_failures,     ordered, "", "the lifecycle failures' class state mutex (the history's and records' locks inside)", "lc/lcxphase.cpp") \
    X(lc_mode,         ordered, "", "the lifecycle proxy's mode lock", "lc/lcdelegate.cpp") \
    X(lc_watch_api,    ordered, "", "the lifecycle monitor's API mutex", "lc/lcmn/lcwatchimpl.cpp") \
    X(lc_request,      ordered, "", "the lifecycle request register's lock", "lc/lcmn/lcreqsvc.cpp") \
    X(lc_history,      ordered, "", "the lifecycle history's lock (its changes are reported under it)", "lc/lcxphase.cpp") \
    X(xproc_phase,     ordered, "multiprocessing", "a child process phase's own mutex", "fwmp/xprocessphase.cpp") \
    X(logrd_creation,  ordered, "", "the log reader envoy's creation lock", "logrd/logrdenvoy.cpp") \
    X(logrd_envoy,     ordered, "", "the log reader's envoy lock", "logrd/logrdenvoy.cpp") \
    X(logrd_step,      ordered, "", "turn: the log reader service's operation under way (its sinks write with the service's lock given back)", "ipc/fws/svclogrd.cpp") \
    X(logrd_service,   ordered, "ipaddress", "the log reader service's lock", "ipc/fws/svclogrd.cpp") \
    X(rte_config,      ordered, "logging ipaddress", "the runtime configuration's lock", "_rfwa/corerteconfig.cpp") \
    X(lc_impact,       ordered, "", "the main task's error-impact mutex (a shared fatal entry's impact; read while log lines are written; given back before a failure is notified)", "lc/lcdelegate.cpp") \
    X(text_db_creation, ordered, "", "turn: the text database's creation under way (its loader runs with the creation mutex given back)", "fwtdb/coretdbengine.cpp") \
    X(text_db,         ordered, "", "the text database's creation mutex", "fwtdb/coretdbengine.cpp") \
    X(res_guard,       ordered, "", "the lock resources' guard's lock", "ipc/ipcp/lockresg.cpp") \
    X(queue_list,      ordered, "", "the list of live queue stores' mutex (a store's mutex inside)", "fwmsg/msg/corequeue.cpp") \
    X(msg_clusters,    leaf,    "", "the message clusters' map mutex", "fwmsg/disp/dispcatalog.cpp") \
    X(lc_failure,      leaf,    "", "a lifecycle failure record's lock", "lc/lcxphase.cpp") \
    X(queue_store,     leaf,    "", "a queue store's mutex", "fwmsg/msg/corequeue.cpp") \
    X(log_settings,    leaf,    "", "the logging settings' mutex", "logging/logdecls.cpp") \
    X(log_uid,         leaf,    "", "the log entries' unique id mutex", "logging/logdecls.cpp") \
    X(task_ids,        leaf,    "", "a task id counter's mutex", "ipc/tsk/taskkit/ids.cpp") \
    X(thread_slot,     leaf,    "", "the task utilities' singleton slot mutex", "ipc/tsk/taskkit/threads.cpp") \
    X(thread_bag,      leaf,    "", "the enclosed threads' bag mutex", "ipc/tsk/taskkit/threads.cpp") \
    X(event,           leaf,    "", "a toolkit event's wait mutex", "toolkit/rv/sync.hpp") \
    X(state_waits,     leaf,    "", "the state waits' mutex (keyed and unkeyed)", "toolkit/sync.cpp") \
    X(exit_gate,       leaf,    "", "the exit gate's mutex", "toolkit/sync.cpp") \
    X(pause_record,    leaf,    "", "the pause record's mutex", "toolkit/sync.cpp") \
    X(lazy_names,      leaf,    "", "the lazily made names' mutex", "toolkit/toolkit.cpp") \
    X(atomic_int,      leaf,    "", "an atomic integer's lock (its alias target read after it is given back)", "types/basetypes2/atomicint.cpp")
// clang-format on

/// The ranks, outermost first (a holder of an ordered one takes only later ones, a holder of a
/// leaf none).
enum class Rank : std::uint8_t {
    none = 0,
#define RV_LOCK_RANK_ENUM(rank, kind, hosts, lock, made_in) rank,
    RV_LOCK_RANKS(RV_LOCK_RANK_ENUM)
#undef RV_LOCK_RANK_ENUM
        count_
};

namespace detail {
constexpr bool ordered = false, leaf = true;
#define RV_LOCK_RANK_LEAF(rank, kind, hosts, lock, made_in) kind,
/// Whether each rank is a leaf, by rank (none first).
inline constexpr bool kLeaf[] = {false, RV_LOCK_RANKS(RV_LOCK_RANK_LEAF)};
#undef RV_LOCK_RANK_LEAF
}  // namespace detail

/// Whether `r` is a leaf: its holder takes no other engine lock.
constexpr bool is_leaf(Rank r) { return detail::kLeaf[static_cast<int>(r)]; }

/// The rank's name in reports ("task_board"...).
RV_EXPORT const char* name(Rank r);

namespace detail {
RV_EXPORT bool read_enabled();
RV_EXPORT void taking(const void* lock, Rank r);
RV_EXPORT void taken(const void* lock, Rank r);
RV_EXPORT void waiting_for_turn(Rank r);
RV_EXPORT void claimed(Rank r);
RV_EXPORT void given(const void* lock);
RV_EXPORT void forgotten(const void* lock);
RV_EXPORT void gil_back();
RV_EXPORT void calling_app(PyObject* f);
RV_EXPORT bool entry_checks_on();
RV_EXPORT void gil_missing(const char* func);
RV_EXPORT void lock_missing(const char* func, const void* lock, Rank r);
RV_EXPORT void not_held(const char* func, Rank r);
/// Sets the code-start hook for the calling thread (checked mode), which then counts every Python
/// function entered on it into rv/hostran.hpp's hook-side count.
RV_EXPORT void hook_code_starts();
/// Reports, once per `site` and `what` and process, a carried answer's fault (rv/hostran.hpp).
RV_EXPORT void report_carried(const char* what, const char* site);
}  // namespace detail

/// Whether the entry checks below run: in the checked mode, and always in the sanitized build. Set
/// when the library loads (false before: a check made earlier is skipped).
RV_EXPORT extern bool g_entry_checks;

/// Whether this process runs in checked mode: read once, when the library loads (false before,
/// so a take made earlier is not checked).
RV_EXPORT extern bool g_checked;
inline bool enabled() { return __builtin_expect(g_checked, false); }

namespace detail {
/// The ranked engine locks the calling thread holds (first levels, in every build), with
/// kRunAfterGive set while a step waits for the thread's last give (run_after_last_give).
RV_EXPORT extern thread_local unsigned t_engine_holds __attribute__((tls_model("initial-exec")));
constexpr unsigned kRunAfterGive = 1u << 31;
/// The thread gave its last ranked lock back while a step waited for it: runs the step.
RV_EXPORT void last_give_with_step();
}  // namespace detail

/// Whether the calling thread holds a ranked engine lock now (a thread-local read).
inline bool holds_engine_lock() { return (detail::t_engine_holds & ~detail::kRunAfterGive) != 0; }

/// Counts a first take of a ranked lock for the calling thread.
inline void count_take() { ++detail::t_engine_holds; }
/// Counts a last give of a ranked lock for the calling thread; a give the count does not know (a
/// lock renewed in a forked child, held there by no thread) leaves it at none. Answers whether the
/// thread now holds none while a step waits for that.
inline bool count_give() {
    unsigned v = detail::t_engine_holds;
    if (__builtin_expect((v & ~detail::kRunAfterGive) == 0, false)) return false;
    detail::t_engine_holds = --v;
    return __builtin_expect(v == detail::kRunAfterGive, false);
}

/// Before a take of `lock` that the calling thread does not hold yet: reports the take when the
/// thread holds a lock of the same or a higher rank.
inline void taking(const void* lock, Rank r) {
    if (r != Rank::none && enabled()) detail::taking(lock, r);
}
/// After the calling thread took `lock` (its first level).
inline void taken(const void* lock, Rank r) {
    if (r == Rank::none) return;
    count_take();
    if (enabled()) detail::taken(lock, r);
}
/// Before the calling thread waits for the end of another thread's claim of a turn of rank `r`
/// (rv/turn.hpp): reported as a take of that rank against the order would be ("waits for the turn").
inline void waiting_for_turn(Rank r) {
    if (r != Rank::none && enabled()) detail::waiting_for_turn(r);
}
/// The calling thread claimed a turn of rank `r`: counted among the ranks taken, not held.
inline void claimed(Rank r) {
    if (r != Rank::none && enabled()) detail::claimed(r);
}
/// After the calling thread gave `lock` back (its last level); its last ranked lock given back,
/// the step that waits for that runs (run_after_last_give).
inline void given(const void* lock, Rank r) {
    if (r == Rank::none) return;
    const bool step = count_give();
    if (enabled()) detail::given(lock);
    if (step) detail::last_give_with_step();
}

/// Runs `step` (GIL held) once the calling thread has given back its last ranked lock: at once
/// when it holds none. One step for the process (the first one set stays); a last give made
/// without the GIL hands the step to the interpreter's pending calls (the main thread runs it).
RV_EXPORT void run_after_last_give(void (*step)());

/// At the entry of a public call that takes engine locks: whether it must refuse because the
/// calling thread holds one (a `__del__` that a collection runs under the engine's lock, say),
/// which would take locks against the order or one it holds. The refusal is reported once per
/// `site` on the process's standard error ("`what`: refused: ..."; `what` names the call and
/// its object, made only when reporting). A thread-local read when it holds none.
RV_EXPORT void report_refused_call(const char* site, const std::string& what);
template <class What>
inline bool refuses_under_engine_lock(const char* site, What&& what) {
    if (__builtin_expect(!holds_engine_lock(), true)) return false;
    report_refused_call(site, what());
    return true;
}

/// `lock` is gone for good while a thread may still hold it (its resource was cleaned up and its
/// waiters let go, or it was destroyed): a hold of it recorded before now no longer counts, since
/// the holder's later give can no longer reach it.
inline void forgotten(const void* lock, Rank r) {
    if (r != Rank::none && enabled()) detail::forgotten(lock);
}
/// forgotten, called by the thread that holds `lock`: its hold leaves the thread's count too.
inline void forgotten_by_holder(const void* lock, Rank r) {
    if (r == Rank::none) return;
    const bool step = count_give();
    forgotten(lock, r);
    if (step) detail::last_give_with_step();
}

/// After the calling thread took the GIL back from a wait (NoGil): in checked mode, the code-start
/// hook of a thread whose first ranked take came without the GIL is set now.
inline void gil_taken_back() {
    if (enabled()) detail::gil_back();
}

/// Before the toolkit calls `f`, a callable that runs Python code first (application code): a
/// report when the calling thread holds a ranked lock. GIL held: its one caller, call_app, checks
/// that at its entry.
inline void calling_app(py::handle f) {
    if (enabled()) detail::calling_app(f.ptr());
}

/// Whether the calling thread holds `lock`, a ranked lock, by the checked mode's record (always
/// false outside the checked mode).
RV_EXPORT bool holds(const void* lock);

/// At the entry of a function that needs `lock` (a lock of rank `r`) held: a report naming `func`
/// and the rank when the calling thread does not hold it, by the checked mode's record (no check
/// outside the checked mode, or for an unranked lock). One predictable branch when not checking.
inline void assert_holds(const void* lock, Rank r, const char* func = __builtin_FUNCTION()) {
    if (__builtin_expect(g_entry_checks, false) && r != Rank::none) detail::lock_missing(func, lock, r);
}

/// Whether application code entered under a ranked lock is reported (checked mode with
/// RV_APPCODE_CHECK on).
RV_EXPORT bool appcode_checked();

/// Suspends (true) or resumes the check of the calling thread's takes and code (tests that stage a race by
/// holding an engine lock where the engine's own paths never do).
RV_EXPORT void suspend_on_this_thread(bool suspended);

/// The ranks the calling thread holds now, outermost first, as their names joined by ", " (tests).
RV_EXPORT std::string held_names();
/// The ranks taken in this process so far (checked mode), in the list's order, as their names
/// joined by ", " (tests).
RV_EXPORT std::string taken_names();
/// The number of takes against the order reported in this process so far (tests).
RV_EXPORT int reports_made();

}  // namespace rv::lockorder
