// Runnable core, shared between the units of the deliverable (not for other modules): what
// the main unit (the run: thread body, run phase, evaluation) offers the other units, and the
// entry points of the executor unit (plan, table, executors), the queue unit (the
// external-queue entry, pushes, queue passes, sends, filter requests), the cease-mode unit,
// the export unit (the names the module passes on), the construction unit (construction, task
// operations, feasibility, clean-up) and the binding unit (the class's binding).
//
// Every function runs on the runnable's own thread with the GIL held; `self` is the
// _AbsRunnable (or a subclass) instance.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "rv/ec.hpp"
#include "rv/native.hpp"
#include "rv/tid.hpp"

namespace rv::runnablecore::internal {

// ---------------------------------------------------------------------------------------
// Offered by the main unit (runnablecore.cpp): what every unit of the runnable core shares

// Classes and members of other modules, kept at load (the main unit's imports come first).
extern Kept g_rbl_type, g_tag, g_step, g_guide, g_xsheet, g_mutex, g_time_alert, g_timeout, g_utconn, g_utagent, g_scr,
    g_ctx, g_xphase, g_feas, g_cease, g_state, g_ixpayload, g_ixunit, g_pc_type, g_lc_type, g_da_type, g_ni_owner,
    g_xcmd, g_pub_xcmd, g_itask_xcp, g_is_xt_xcp, g_progress, g_taskkit, g_registry, g_corecallable;
// This module's classes.
extern Kept g_plan, g_table, g_item, g_rbl, g_executor, g_xunit;
extern Kept g_cease_none;  // _ELcCeaseTLBState.eNone
/// Whether an exact engine task's ceaseTLBState answers eNone: without a cease block without
/// asking (the task's own answer then), else the block's state.
bool outside_cease(const acoretask::AbsCoreTask& t);

py::object get(py::handle o, py::handle name);
/// The members of the command enumeration by value + 1, kept at load (members never change).
extern Kept g_cmds[4];
/// The command member of value `c`.
inline py::object cmd(int c) { return py::reinterpret_borrow<py::object>(g_cmds[c + 1].get()); }
void report(ec::Code code);
void ureport(ec::Code code);
bool isinst(py::handle o, py::handle cls);
/// Attribute `name` of a kept enumeration (none when it has no such member and `or_none`),
/// looked up once per enumeration and spelling.
py::handle kept_member(py::handle enm, const char* name, bool or_none);
py::object member(const Kept& enm, const char* name);
py::object class_name(py::handle self);
py::object text(tid::Id id);
/// The runnable's C++ part (instances of this class and its Python subclasses without the
/// binding layer's look-up by type name).
AbsRunnable& R(py::handle self);
/// Ends the cyclic pause of the runnable `rbl` at once (or its next one, when it is in a
/// cycle): nothing for None or any other object.
void kick_cycle(py::handle rbl);

/// The driving task's queries and values (false / none without a task) and the names.
bool task_is(const AbsRunnable& r, py::handle name);
/// A state query of the driving task: an exact engine task answers in C++ (`pred`, as its
/// state property), anything else is asked by name (`name()`); false without a task.
bool task_state(const AbsRunnable& r, bool (*pred)(int), py::handle (*name)());
#define RV_TASK_IS(r, query)                                                                   \
    ::rv::runnablecore::internal::task_state((r), &::rv::runnablecore::internal::pred_##query, \
                                             [] { return NM(#query); })
inline bool pred_isStarted(int s) { return taskcondition::is_started(s); }
inline bool pred_isRunning(int s) { return taskcondition::is_running(s); }
inline bool pred_isFailed(int s) { return taskcondition::is_failed_state(s); }
inline bool pred_isTerminating(int s) { return taskcondition::is_terminating(s); }
inline bool pred_isTerminated(int s) { return taskcondition::is_terminated_state(s); }
inline bool pred_isStopping(int s) { return taskcondition::is_stopping(s); }
inline bool pred_isCanceling(int s) { return taskcondition::is_canceling(s); }
inline bool pred_isAborting(int s) { return taskcondition::is_aborting(s); }
inline bool pred_isPendingStopRequest(int s) { return s == taskcondition::kPendingStopRequest; }
inline bool pred_isPendingCancelRequest(int s) { return s == taskcondition::kPendingCancelRequest; }
py::object task_get(const AbsRunnable& r, py::handle name);
/// The state record of an exact engine driving task (the key of its state waits), else null.
const void* task_record(const AbsRunnable& r);
/// A callback predicate of the runnable (`name`, one of its _isProviding* members), by name.
bool provides(py::handle self, py::handle name);
py::object task_emblem(const AbsRunnable& r);
/// The driving task's taskError and _selfCheckResult (fields of an exact engine task); none
/// without a task.
py::object task_error(const AbsRunnable& r);
py::object self_check_result(const AbsRunnable& r);
py::object task_id(const AbsRunnable& r);
py::object dtask_name(const AbsRunnable& r);
py::object dtask_profile(const AbsRunnable& r);
py::object cease_state(const AbsRunnable& r);
bool in_cease_mode(const AbsRunnable& r);
/// For a driving task that is an exact engine task outside any cease mode (its cease state the
/// engine's none member): whether its state passes `pred` (1 or 0), read from one look-up of its
/// part with no Python code run; -1 for any other task (ask in_cease_mode and the state query).
int exact_state_outside_cease(const AbsRunnable& r, bool (*pred)(int));
py::object xr_number(const AbsRunnable& r);
py::object update_name(py::handle self);
py::object runnable_name(py::handle self);
py::object log_prefix(py::handle self);

/// Commands, states and the small task forwards the run and the executors use.
enum Cmd : int { kAbort = -1, kCancel = 0, kStop = 1, kContinue = 2 };
py::object convert_cmd(py::handle v);
/// convert_cmd of a result the caller hands over: a member of the command enumeration is passed on
/// as it is (no new reference).
inline py::object converted_cmd(py::object v) {
    if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(g_xcmd.ptr())) return v;
    return convert_cmd(v);
}
py::object map_state_cmd(py::handle self);
/// cmd_is for anything that is not a member of the command enumeration itself.
bool cmd_is_other(py::handle c, Cmd v);
/// Whether `c` is the command `v`: a member of the command enumeration is the one member of its
/// value; anything else is converted as the enumeration would.
inline bool cmd_is(py::handle c, Cmd v) {
    if (Py_TYPE(c.ptr()) == reinterpret_cast<PyTypeObject*>(g_xcmd.ptr())) return c.ptr() == g_cmds[v + 1].ptr();
    return cmd_is_other(c, v);
}
py::object progress(const char* name);
py::object state_member(taskcondition::State s);
py::object abort_state(const char* name);
/// What the engine's _RblSetTaskXPhase does for `r`: its driving task's _SetTaskXPhase.
void set_task_xphase(const AbsRunnable& r, py::handle phase);
/// set_task_xphase(r, phase), then what self_check_result(r) answers.
py::object set_task_xphase_then_self_check(const AbsRunnable& r, py::handle phase);
/// The runnable's _RblSetTaskXPhase: set_task_xphase in C++ where its class keeps the member, else
/// by name.
void set_xphase(py::handle self, py::handle phase);
void set_xphase(py::handle self, const char* phase);
/// set_xphase(self, phase), then what self_check_result answers.
py::object set_xphase_then_self_check(py::handle self, py::handle phase);
void set_context(const AbsRunnable& r, py::handle ctx);
void set_context(const AbsRunnable& r, const char* ctx);
py::object get_context(const AbsRunnable& r);
/// Whether the runnable's plan includes the step named `step` (its __IsIncludingExecStep: in
/// C++ where the plan keeps the class's own, else by name); false without a plan.
bool plan_has(const AbsRunnable& r, const char* step);
/// The same for a member of the step enumeration.
bool plan_has(const AbsRunnable& r, py::handle step);
bool running(const AbsRunnable& r);
bool aborting(const AbsRunnable& r);
/// A caught exception made ready for the runnable's handling: a framework exception and a
/// task exception of the framework's own pass as they are, every other one wrapped.
py::object for_handling(py::error_already_set& e);

/// Runs `body`; an exception of any kind (C++ ones made host exceptions first) goes to
/// `on_xcp` as a py::error_already_set.
template <class Body, class OnXcp>
void guarded(Body&& body, OnXcp&& on_xcp) {
    try {
        body();
        return;
    } catch (py::error_already_set& e) {
        on_xcp(e);
        return;
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    py::error_already_set e;
    on_xcp(e);
}

/// Where __EvalXR runs the lifecycle operation-mode check (its `bCheckBefore_`).
enum class ModeCheck { kNone, kBefore, kAfter };

struct Executor;

/// __EvalXR: runs `executor` (none: takes `xres`), with the mode check where asked, the
/// error processing unless skipped, and sets the task state the command implies. A none
/// `abort_state` is eProcessingAborted. Returns the _EExecutionCmdID member. `own`, when given,
/// is the executor's part that own_executor found for it just before (nothing ran since).
py::object eval_xr(py::handle self, py::handle executor, py::handle xres, ModeCheck check,
                   py::handle abort_state = py::none(), bool skip_err_proc = false, Executor* own = nullptr);

/// __ClearCurUserError: true when the next callback may start error-free.
bool clear_cur_user_error(py::handle self);

/// The executor of the callback tag with value `tag` (a bit of _ERblApiFuncTag); none when
/// the runnable has none (or is cleaned up).
py::object api_executor(py::handle self, int tag);

py::object exec_cmd(Cmd c);
bool is_cmd(py::handle xcmd, Cmd c);

/// _CreateCeaseTLB: the driving task's cease load block made with the runnable's data mutex
/// (none without a task).
py::object create_cease_tlb(py::handle self, py::handle bEnding_);
/// __ExecuteTeardown: the teardown callback, once, when the plan includes it.
py::object execute_teardown_step(py::handle self);

/// The guide's callback predicate `name` (bit `bit` of _ERblApiFuncTag): the guide's own
/// class answers from its API mask, any other guide by name.
bool guide_provides(const AbsRunnable& r, py::handle name, int bit);
/// _IncEuRNumber's body: the driving task's run number (and the connection's) counts one up.
void inc_eu_r_number(const AbsRunnable& r);
/// A runnable's driving task, held, with its exact engine part (null for any other task or none)
/// and that part's validity: for reads of one step between which nothing else runs.
struct TaskView {
    py::object ft;
    acoretask::AbsCoreTask* p = nullptr;
    bool invalid = false;
    /// The part's state as aborting_or_ceasing last found it on its way to the error evaluation
    /// (acoretask::read_state_word's answer; -2: none kept).
    int state_kind = -2;
    int state_word = 0;
    explicit TaskView(const AbsRunnable& r);
    /// read_state of the part for `pred`, read afresh (from the record found at the first reading
    /// while the task still holds it).
    int read_state(bool (*pred)(int)) const;
    /// The same; the reading is kept.
    int read_kept_state(bool (*pred)(int));
    /// The same from the kept reading, for a query made while nothing else can have run since
    /// (no wait, no Python code); read afresh where none is kept.
    int kept_state(bool (*pred)(int)) const;

private:
    /// acoretask::read_state_word of the part: the task's state record, once its own queries gave
    /// a reading, is held and read directly while the task holds it (the record's member table is
    /// asked once per view, as the view finds the task's part once).
    int read_word(int& word) const;
    mutable py::object rec_held;
    mutable taskcondition::TaskCondition* rec = nullptr;
};
/// inc_eu_r_number(r) for its exact engine task's part `t` (`invalid` its validity), found by the caller.
void advance_run_number(const AbsRunnable& r, acoretask::AbsCoreTask& t, bool invalid);
/// _SetTaskCondition's body.
py::object set_task_condition(py::handle self, py::handle newState_);

// ---------------------------------------------------------------------------------------
// Offered by the hook unit (runnablecore/ownhooks.cpp): the members of _AbsRunnable that the
// engine's paths ask of a runnable, in C++ where its class keeps _AbsRunnable's own.

enum Hook : int {
    kIsInvalid,
    kIsInLcCeaseMode,
    kLcCeaseTLB,
    kIsStarted,
    kIsRunning,
    kIsStopping,
    kIsAborting,
    kIsFailed,
    kIsCanceling,
    kPubRunning,  // the execution-unit facade's isRunning (it asks _isRunning)
    kPubAborting,
    kPubFailed,
    kPubCanceling,
    kIsOperating,
    kAgentTaskID,
    kTaskEmblem,
    kProvExtQueue,
    kProvIntQueue,
    kProvProcExtQueue,
    kProvProcExtMsg,
    kProvProcIntQueue,
    kProvProcIntMsg,
    kGetTaskApiContext,
    kRblSetTaskAContext,
    kIncEuRNumber,
    kSetTaskCondition,
    kProcErrors,
    kPushMessage,
    kPcIsMonitoring,
    kSetUpPcEH,
    kIsForeignErrorListener,
    kRblSetTaskProfile,
    kRblSetTask,
    kTaskError,
    kIsXTaskAgent,
    kSendMessage,
    kRblSetTaskXPhase,
    kHMPKMU,
    kRun,
    kCheckNotifyLcFailure,
    kPcIsLcDelegateSet,  // the lifecycle client's queries that the error evaluation asks
    kPcHasLcAnyFailureState,
    kPcIsLcDelegateModeShutdown,
    kHookCount
};
/// _AbsRunnable's member table: the hooks above, in their order (bound by keep_own_hooks).
extern NativeMembers g_rbl_members;
constexpr uint64_t hook_bit(Hook h) { return NativeMembers::bit(h); }
/// The runnable's C++ part when `self` answers every hook of `need` with _AbsRunnable's own
/// (the table's rule; a class bound from C++ below _AbsRunnable too); null otherwise: ask by name.
/// (Inline: every send and step asks it.)
inline AbsRunnable* runnable_keeping(py::handle self, uint64_t need) {
    return g_rbl_members.keeps(self, need) ? &R(self) : nullptr;
}
/// The queries the state mapping asks of the runnable.
constexpr uint64_t kMapHooks = hook_bit(kIsInvalid) | hook_bit(kIsInLcCeaseMode) | hook_bit(kLcCeaseTLB) |
                               hook_bit(kIsRunning) | hook_bit(kIsAborting) | hook_bit(kIsFailed) |
                               hook_bit(kIsCanceling) | hook_bit(kPubRunning) | hook_bit(kPubAborting) |
                               hook_bit(kPubFailed) | hook_bit(kPubCanceling);
/// What the error evaluation reads of a runnable that keeps them in C++ (proc_errors): its own
/// queries and the lifecycle client's.
constexpr uint64_t kErrorOwnerHooks = hook_bit(kProcErrors) | hook_bit(kTaskEmblem) | hook_bit(kIsAborting) |
                                      kMapHooks | hook_bit(kPcIsLcDelegateSet) | hook_bit(kPcHasLcAnyFailureState) |
                                      hook_bit(kPcIsLcDelegateModeShutdown);
/// A boolean hook of `self`: in C++ where kept, else asked by name.
bool ask(py::handle self, Hook h);
py::handle hook_name(Hook h);
/// _EExecutionCmdID.MapExecState2ExecCmdID(self), read from the C++ part where every query
/// it asks is kept.
py::object map_state(py::handle self);
/// What map_state answers for a runnable found to keep every query it asks (r its part); `p`
/// the exact engine task's part (`invalid` its validity) where the caller found it, else null.
py::object mapped_state(const AbsRunnable& r);
py::object mapped_state(const AbsRunnable& r, acoretask::AbsCoreTask* p, bool invalid);
/// The same with the task's state read through `v`, the view of r's driving task.
py::object mapped_state(const AbsRunnable& r, const TaskView& v);
/// inc_run_number(self) when `count_runs`, clear_cur_user_error(self), then map_state(self): the
/// state mapping's answer.
py::object count_clear_map(py::handle self, bool count_runs);
/// Whether map_state reads the C++ part (the class keeps every query it asks).
bool maps_state_natively(py::handle self);
/// _GetTaskApiContext, _RblSetTaskAContext, _IncEuRNumber, _SetTaskCondition and _ProcErrors
/// of `self`: the C++ body where kept, else by name.
py::object api_context(py::handle self);
void set_api_context(py::handle self, py::handle ctx);
void inc_run_number(py::handle self);
/// The runnable's _CheckNotifyLcFailure: while its class keeps _AbsRunnable's own, the driven
/// task's (in C++ for an exact engine task, by name for any other); by name otherwise.
py::object check_notify_lc_failure(py::handle self);
/// _AbsRunnable's own _CheckNotifyLcFailure: false without a driven task, else the task's.
py::object driven_task_check_notify(const AbsRunnable& r);
void set_task_condition_of(py::handle self, py::handle state);
/// _ProcErrors, `v` the view of the runnable's task taken just before (nothing ran since);
/// `owner`: the runnable's part where the caller found, since the last Python code ran, that it
/// keeps kErrorOwnerHooks (null: asked here); `failure`: the proxy's failure queries as the mode
/// check found them with `owner` (null: none).
py::object proc_errors(py::handle self, const TaskView& v, AbsRunnable* owner = nullptr,
                       const lcdelegateclient::FailureQueries* failure = nullptr);
/// Keeps _AbsRunnable's own members and registers the answers other modules ask for (called
/// once the class is complete).
void keep_own_hooks();

// ---------------------------------------------------------------------------------------
// Offered by the lifecycle-hook unit (runnablecore/lchooks.cpp)

/// _UpdateCeaseTLB: the driving task's cease load block updated (nothing without one).
void update_cease_tlb(py::handle self, py::handle bEnding_);
/// _PcIsMonitoringLcModeChange: the driving task runs or stops.
bool monitoring(py::handle self);
/// The same read from `v`, the view of the driving task: 1 or 0, -1 where the view cannot
/// answer (a task that is not exactly an engine task, or a state record of another kind).
int monitoring_read(const TaskView& v);
/// _ProcErrorHandlerCallback, _PcSelfCheck and _PcSetLcDelegate.
py::object proc_error_cb(py::handle self, py::handle cbID_, py::handle curFE_, py::handle lstFFE_);
py::object pc_self_check(py::handle self);
void pc_set_delegate(py::handle self, py::handle lcPxy_, py::handle bForceUnset_);
/// _HMPKME: the lifecycle's operation mode `nm_` changed (cease mode, pre-shutdown, shutdown):
/// the driving task's cease load block made or updated, and the command the run follows.
py::object on_lc_mode_change(py::handle self, py::handle nm_);

// ---------------------------------------------------------------------------------------
// Offered by the task-binding unit (runnablecore/taskbinding.cpp)

/// _RblSetTaskProfile and _RblSetTask.
void set_task_profile(py::handle self, py::object fwtPrf_);
void set_task(py::handle self, py::object coretask_);
/// Hands the task and its profile the binding in C++ (called once the class is complete).
void register_runnable_binding();
/// `_Run(sem)` of a runnable whose class keeps _AbsRunnable's own, run in C++ (true); false, with
/// nothing done, for any other object.
bool run_kept(py::handle rbl, py::handle sem);

// ---------------------------------------------------------------------------------------
// Offered by the cease-mode unit (runnablecore/ceasemode.cpp)

/// Whether the task's dynamic load block has the coordinated shutdown enabled.
bool csds_enabled(const AbsRunnable& r);
/// __PrepareLcCeaseMode: enters the cease mode after the run where the lifecycle asks for it.
void prepare_cease_mode(py::handle self);
/// __ExecuteLcCeaseMode: runs the cease phases in turn until the runnable is deceased.
void execute_cease_mode(py::handle self);

// ---------------------------------------------------------------------------------------
// Offered by the executor unit (runnablecore/executors.cpp): the execution plan, the
// executor table, the execution-unit facade and the runnable API executor.

/// _RunnableExecutionPlan's C++ part.
struct Plan : basetypes2::AbsSlotsObject {
    py::object ds = py::none();
};
/// Whether the plan includes the execution step `step` (an _ERblExecStepID member).
bool plan_includes(const Plan& p, py::handle step);
/// _Execute of the executor `xtor` and its _SetExecutorParams(param1_, param2_): the C++
/// bodies for an exact _RunnableApiExecutor, by name for anything else.
py::object execute(py::handle xtor);
void set_executor_params(py::handle xtor, py::handle p1, py::handle p2);
/// The C++ part of `xtor` while it is an exact _RunnableApiExecutor that keeps both _Execute and
/// _SetExecutorParams (a message callback's road: its parameters set, then its run); null for
/// anything else (ask execute and set_executor_params).
Executor* own_executor(py::handle xtor);
/// What _SetExecutorParams(p1, p2) and _Execute() do on the part own_executor found.
void set_own_executor_params(Executor& x, py::handle p1, py::handle p2);
py::object execute_own(Executor& x);
/// The executor table's _GetApiExecutor(tag): a dictionary look-up for a table that keeps the
/// class's own, by name for any other.
py::object table_executor(py::handle table, py::handle tag);
/// A new plan, table and executor made as their classes make them from these arguments (the
/// same checks and reports), without the call machinery: for the runnable's construction.
py::object make_plan(py::object dictSteps);
py::object make_table(py::object dictExecutors);
py::object make_executor(py::handle bUtRbl, py::handle apiGuide, py::handle fid, py::handle xcpHdlr);
void bind_xunit(py::module_& m);
void bind_plan(py::handle scope);
void bind_table(py::handle scope);
void bind_executor(py::module_& m);

// ---------------------------------------------------------------------------------------
// Offered by the export unit (runnablecore/exports.cpp)

/// Binds the module __getattr__ that resolves the names this module passes on.
void bind_lazy_exports(py::module_& m);

// ---------------------------------------------------------------------------------------
// Offered by the queue unit (runnablecore/queues.cpp).
//
// Entries: the external queue holds _ARBackLogItem entries (what _PushMessage queues); the
// internal queue holds the messages themselves (what _SendMessage queues), and a pass hands
// each to procInternalMsg with a None callback.

/// __ExecuteAutoManagedExtQueue: stand-alone (`combined` false: waits, returns only when the
/// run phase is to end) or once per run cycle (`combined` true: what is queued now).
py::object execute_auto_managed_ext_queue(py::handle self, bool combined);
/// __ExecuteCustomManagedIntQueue: one call of procInternalQueue.
py::object execute_custom_managed_int_queue(py::handle self);
/// __ExecuteAutoManagedIntQueue: procInternalMsg once per message queued at its start;
/// `processed` (when given) receives the number of messages handed to the callback.
py::object execute_auto_managed_int_queue(py::handle self, long long* processed = nullptr);

/// _DispatchFilter._CreateDefaultDispatchFilter for the receiver `receiver_id` (none with
/// messaging disabled or when that filter is not valid).
py::object create_default_dispatch_filter(py::handle receiver_id);
/// __ForwardDispatchFilterRequest: false when refused here, else the truth of the answer
/// of the runnable's own registry (internal-message filters) or of the dispatcher's runnable.
bool forward_dispatch_filter_request(py::handle self, py::handle dispsieve, py::handle callback, bool add);

/// _ARBackLogItem, the external-queue entry, bound on `scope` (the runnable class).
void bind_item(py::handle scope);
/// At the end of the run, once the runnable takes no more pushes: the application messages
/// still in its external queue (taken out and cleaned up) and those its passes left
/// unprocessed are given up as lost to the task `atid`, with one report.
void give_up_left_messages(py::handle self, py::handle xq, py::handle atid);
/// _isOperating: the runnable takes pushed messages (a task, not ceasing or terminating).
bool operating(py::handle self);

/// Binds _SendMessage, _TriggerQueueProc and the private queue and filter operations on
/// _AbsRunnable (called by the main unit's bind function after the class is complete).
void bind_queues(py::module_& m, py::handle rbl_cls);

// ---------------------------------------------------------------------------------------
// The construction unit (runnablecore/construction.cpp) and the binding unit
// (runnablecore/binding.cpp)

/// The guide's callback predicates with the _ERblApiFuncTag bit each tests.
extern const std::pair<const char*, int> kGuidePredicates[12];
void construct(py::handle self, py::object rblType_, py::object utaskConn_, py::object rblXM_, py::handle runLogAlert_,
               py::handle txCard_, py::handle doSkipSetup_);
bool startable(const AbsRunnable& r);
py::object start(py::handle self);
void stop(py::handle self, py::handle bCancel_, py::handle bCleanupDriver_);
void join(py::handle self, py::handle timeout_);
py::object to_string(py::handle self, py::handle bCompact_);
py::object processing_feasibility(py::handle self, py::handle errLog_);
void rbl_clean_up(py::handle self);

/// `def_property_readonly` chains made with acoretask::def_getter (host-function getters: the
/// task, the dispatcher and the run ask these by name on every step); the body takes `self`
/// as a handle or the runnable's C++ part, as with the binding layer's own.
template <class Cls>
auto fast(Cls& cls) {
    return acoretask::fast_props(cls, &R);
}

using RunnableClass = py::class_<AbsRunnable, ifdispenvoy::IDispAgent, pcfaulthandler::PcFaultHandler, AbsFwXUnit>;

/// Binds _AbsRunnable (the binding unit); the run and its steps are bound by the main unit.
void bind_runnable(py::module_& m);
void bind_run(RunnableClass& cls);

// Offered by the main unit to these units: the exception handling of a step, the withdrawal of
// the default dispatch filter, and the tuples of every tag and step.
py::object handle_xcp(py::handle self, py::handle xcp_, bool caught_by_api_xtor);
void withdraw_default_filter(py::handle self);
extern Kept g_tags_all, g_steps_all;

}  // namespace rv::runnablecore::internal
