// Runnable core: the members of _AbsRunnable that the engine's own paths ask of a runnable on
// every message and step (its state queries, the dispatch-agent queries, the queue
// predicates, the API context, the run number, the task-state change, the error
// evaluation, the binding to a profile and a task and the error handler's set-up then),
// answered in C++ when the runnable answers them with _AbsRunnable's own.
//
// Application runnables are Python subclasses of _AbsRunnable that provide callbacks and
// replace none of these members: for them the engine reads the C++ part directly. A class
// that replaces a member (a subclass, a test double) is asked that member by name, as
// before; so is an instance that holds a method of that name in its own dictionary. The
// class's member table (rv::NativeMembers) answers which, with the GIL held.
#include <array>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifdispenvoy.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskerror.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/pcfaulthandler.hpp"
#include "rv/hostapi.hpp"
#include "rv/pyinternals.hpp"

namespace rv::runnablecore::internal {

// The hooks in the order of the Hook enumeration (internal.hpp).
NativeMembers g_rbl_members("_AbsRunnable", {"_isInvalid",
                                             "_isInLcCeaseMode",
                                             "_lcCeaseTLB",
                                             "_isStarted",
                                             "_isRunning",
                                             "_isStopping",
                                             "_isAborting",
                                             "_isFailed",
                                             "_isCanceling",
                                             "isRunning",
                                             "isAborting",
                                             "isFailed",
                                             "isCanceling",
                                             "_isOperating",
                                             "_agentTaskID",
                                             "taskEmblem",
                                             "_isProvidingExternalQueue",
                                             "_isProvidingInternalQueue",
                                             "_isProvidingProcessExternalQueue",
                                             "_isProvidingProcessExternalMsg",
                                             "_isProvidingProcessInternalQueue",
                                             "_isProvidingProcessInternalMsg",
                                             "_GetTaskApiContext",
                                             "_RblSetTaskAContext",
                                             "_IncEuRNumber",
                                             "_SetTaskCondition",
                                             "_ProcErrors",
                                             "_PushMessage",
                                             "_PcIsMonitoringLcModeChange",
                                             "_SetUpPcEH",
                                             "_isForeignErrorListener",
                                             "_RblSetTaskProfile",
                                             "_RblSetTask",
                                             "taskError",
                                             "_isXTaskAgent",
                                             "_SendMessage",
                                             "_RblSetTaskXPhase",
                                             "_HMPKMU",
                                             "_Run",
                                             "_CheckNotifyLcFailure",
                                             "_PcIsLcDelegateSet",
                                             "_PcHasLcAnyFailureState",
                                             "_PcIsLcDelegateModeShutdown"});
static_assert(kHookCount <= 63, "a member table holds at most 63 members");

py::handle hook_name(Hook h) { return g_rbl_members.name(h); }

namespace {

/// The API guide's bit of each guide predicate hook.
int guide_bit(Hook h) {
    switch (h) {
        case kProvProcIntMsg:
            return 3;
        case kProvProcExtMsg:
            return 4;
        case kProvProcIntQueue:
            return 5;
        default:
            return 6;  // kProvProcExtQueue
    }
}

bool native(py::handle self, Hook h) {
    const AbsRunnable& r = R(self);
    switch (h) {
        case kIsInvalid:
            return r.t.is_none();
        case kIsInLcCeaseMode:
            return in_cease_mode(r);
        case kIsStarted:
            return RV_TASK_IS(r, isStarted);
        case kIsRunning:
            return RV_TASK_IS(r, isRunning);
        case kIsStopping:
            return RV_TASK_IS(r, isStopping);
        case kIsAborting:
            return RV_TASK_IS(r, isAborting);
        case kIsFailed:
            return RV_TASK_IS(r, isFailed);
        case kIsCanceling:
            return RV_TASK_IS(r, isCanceling);
        case kPubRunning:
            return ask(self, kIsRunning);
        case kPubAborting:
            return ask(self, kIsAborting);
        case kPubFailed:
            return ask(self, kIsFailed);
        case kPubCanceling:
            return ask(self, kIsCanceling);
        case kIsOperating:
            return operating(self);
        case kProvExtQueue:
            return ask(self, kProvProcExtQueue) || ask(self, kProvProcExtMsg);
        case kProvIntQueue:
            return ask(self, kProvProcIntQueue) || ask(self, kProvProcIntMsg);
        case kProvProcExtQueue:
        case kProvProcExtMsg:
        case kProvProcIntQueue:
        case kProvProcIntMsg:
            return guide_provides(r, hook_name(h), guide_bit(h));
        default:
            throw std::logic_error("not a boolean hook of the runnable");
    }
}

// The error evaluation's reads of its owner (see pcfaulthandler::OwnerQueries).
int owner_aborting(py::handle self) {
    if (!g_rbl_members.keeps(self, hook_bit(kIsAborting))) return -1;
    return native(self, kIsAborting) ? 1 : 0;
}
py::object owner_mapped(py::handle self) {
    const AbsRunnable* kept = runnable_keeping(self, kMapHooks);
    return kept ? mapped_state(*kept) : py::object();
}
py::object owner_emblem(py::handle self) {
    if (AbsRunnable* r = runnable_keeping(self, hook_bit(kTaskEmblem))) return task_emblem(*r);
    return py::object();
}
/// taskEmblem and isAborting of a runnable that keeps both, from one look-up of an exact engine
/// task's part (what task_emblem and the state query read); false for any other.
bool owner_emblem_aborting(py::handle self, py::object& emblem, bool& aborting) {
    const AbsRunnable* kept = runnable_keeping(self, hook_bit(kTaskEmblem) | hook_bit(kIsAborting));
    if (!kept) return false;
    const AbsRunnable& r = *kept;
    if (r.ft.is_none()) {
        emblem = py::none();
        aborting = false;
        return true;
    }
    bool invalid = false;
    acoretask::AbsCoreTask* t = acoretask::exact_part(r.ft, invalid);
    if (!t) return false;
    const int a = acoretask::read_state(t, invalid, &pred_isAborting);
    if (a < 0) return false;
    emblem = t->tb;
    aborting = a != 0;
    return true;
}
/// taskEmblem or taskError (h) as the class's own property answers, for an exact engine task
/// or none; a null object for any other task (asked by name, as the property would).
py::object owner_task_member(py::handle self, Hook h) {
    const AbsRunnable* kept = runnable_keeping(self, hook_bit(h));
    if (!kept) return py::object();
    const AbsRunnable& r = *kept;
    if (r.ft.is_none()) return py::none();
    acoretask::AbsCoreTask* t = acoretask::exact_part(r.ft);
    if (!t) return py::object();
    return h == kTaskEmblem ? t->tb : t->te;
}
py::object owner_setup_emblem(py::handle self) { return owner_task_member(self, kTaskEmblem); }
py::object owner_setup_error(py::handle self) { return owner_task_member(self, kTaskError); }

/// The runnable's own `_isOperating`; tracked when it read an exact engine task, whose state,
/// cease block and binding change only with a counted state change.
int agent_operating_query(py::handle agent) {
    const AbsRunnable* kept = runnable_keeping(agent, hook_bit(kIsOperating));
    if (!kept) return -1;
    const int v = operating(agent) ? 1 : 0;
    const AbsRunnable& r = *kept;
    acoretask::AbsCoreTask* t = r.ft.is_none() ? nullptr : acoretask::exact_part(r.ft);
    const bool tracked = !r.t.is_none() && t && taskcondition::change_record(t->tst);
    return tracked ? v | ifdispenvoy::kOperatingTracked : v;
}

/// Whether agents of class `tp` answer `_isOperating` with the runnable's own query.
bool agent_class_keeps_operating(PyTypeObject* tp) { return g_rbl_members.type_keeps(tp, hook_bit(kIsOperating)); }

}  // namespace

bool ask(py::handle self, Hook h) {
    return g_rbl_members.keeps(self, hook_bit(h)) ? native(self, h) : is(self, hook_name(h));
}

bool maps_state_natively(py::handle self) { return runnable_keeping(self, kMapHooks) != nullptr; }

py::object map_state(py::handle self) {
    const AbsRunnable* kept = runnable_keeping(self, kMapHooks);
    if (!kept) return g_xcmd.get().attr(NM("MapExecState2ExecCmdID"))(self);
    return mapped_state(*kept);
}

py::object mapped_state(const AbsRunnable& r) {
    bool invalid = false;
    acoretask::AbsCoreTask* p = r.ft.is_none() ? nullptr : acoretask::exact_part(r.ft, invalid);
    return mapped_state(r, p, invalid);
}

namespace {
/// mapped_state of r with its exact engine task's part `p` (null: none), the task's state queries
/// answered by `read(pred)` (acoretask::read_state's answers).
template <class Read>
[[gnu::always_inline]] inline py::object mapped_state_read(const AbsRunnable& r, acoretask::AbsCoreTask* p,
                                                           Read&& read) {
    // What MapExecState2ExecCmdID answers, read from the C++ part.
    if (r.t.is_none()) return cmd(kAbort);
    // An exact engine task outside any cease mode whose state record is the engine's own: its
    // states read from one look-up of its part.
    if (p) {
        if (outside_cease(*p)) {
            const int running = read(&pred_isRunning);
            if (running > 0) return cmd(kContinue);
            if (running == 0) {
                if (read(&pred_isAborting) > 0 || read(&pred_isFailed) > 0) return cmd(kAbort);
                return cmd(read(&pred_isCanceling) > 0 ? kCancel : kStop);
            }
        }
    }
    if (in_cease_mode(r)) {
        py::object tlb = task_get(r, NM("lcCeaseTLB"));
        return cmd(!tlb.is_none() && is(tlb, NM("_isEndingCease")) ? kAbort : kStop);
    }
    if (RV_TASK_IS(r, isRunning)) return cmd(kContinue);
    if (RV_TASK_IS(r, isAborting) || RV_TASK_IS(r, isFailed)) return cmd(kAbort);
    return cmd(RV_TASK_IS(r, isCanceling) ? kCancel : kStop);
}
}  // namespace

py::object mapped_state(const AbsRunnable& r, acoretask::AbsCoreTask* p, bool invalid) {
    return mapped_state_read(r, p, [&](bool (*pred)(int)) { return acoretask::read_state(p, invalid, pred); });
}

py::object mapped_state(const AbsRunnable& r, const TaskView& v) {
    return mapped_state_read(r, v.p, [&](bool (*pred)(int)) { return v.read_state(pred); });
}

py::object count_clear_map(py::handle self, bool count_runs) {
    // A runnable that keeps the run-number step and the state queries, with an exact engine task
    // whose error record is the engine's own and free of errors (nothing to clear): the task's
    // part found once. The state is read first, the run number advanced after (nothing between
    // reads it): what may call a replaced dynamic block or connection comes last.
    const uint64_t need = kMapHooks | (count_runs ? hook_bit(kIncEuRNumber) : 0);
    if (const AbsRunnable* kept = runnable_keeping(self, need)) {
        py::object ft = kept->ft;  // held while the part is used
        bool invalid = false;
        if (acoretask::AbsCoreTask* p = ft.is_none() ? nullptr : acoretask::exact_part(ft, invalid)) {
            py::handle te = p->te;  // its taskError
            if (te.is_none() || coretaskerror::exact_error_free(te) > 0) {
                py::object c = mapped_state(*kept, p, invalid);
                if (count_runs) advance_run_number(*kept, *p, invalid);
                return c;
            }
        }
    }
    if (count_runs) inc_run_number(self);
    clear_cur_user_error(self);  // its answer is not used here
    return map_state(self);
}

py::object api_context(py::handle self) {
    if (AbsRunnable* r = runnable_keeping(self, hook_bit(kGetTaskApiContext))) return get_context(*r);
    return py::reinterpret_borrow<py::object>(self).attr(hook_name(kGetTaskApiContext))();
}

void set_api_context(py::handle self, py::handle ctx) {
    if (AbsRunnable* r = runnable_keeping(self, hook_bit(kRblSetTaskAContext))) return set_context(*r, ctx);
    py::reinterpret_borrow<py::object>(self).attr(hook_name(kRblSetTaskAContext))(ctx);
}

void inc_run_number(py::handle self) {
    if (AbsRunnable* r = runnable_keeping(self, hook_bit(kIncEuRNumber))) return inc_eu_r_number(*r);
    py::reinterpret_borrow<py::object>(self).attr(hook_name(kIncEuRNumber))();
}

namespace {
/// The driven task's _CheckNotifyLcFailure asked by name (kept out of the callers' frames).
[[gnu::noinline]] py::object task_check_notify_by_name(py::handle task) {
    return py::reinterpret_borrow<py::object>(task).attr(NM("_CheckNotifyLcFailure"))();
}
[[gnu::noinline]] py::object check_notify_by_name(py::handle self) {
    return py::reinterpret_borrow<py::object>(self).attr(hook_name(kCheckNotifyLcFailure))();
}
}  // namespace

py::object driven_task_check_notify(const AbsRunnable& r) {
    if (r.ft.is_none()) return py::bool_(false);
    // An exact engine task keeps the task's own (one of its task members).
    if (acoretask::AbsCoreTask* t = acoretask::exact_part(r.ft)) return t->AbsCoreTask::CheckNotifyLcFailure();
    return task_check_notify_by_name(r.ft);
}

py::object check_notify_lc_failure(py::handle self) {
    const AbsRunnable* r = runnable_keeping(self, hook_bit(kCheckNotifyLcFailure));
    return r ? driven_task_check_notify(*r) : check_notify_by_name(self);
}

void set_task_condition_of(py::handle self, py::handle state) {
    if (g_rbl_members.keeps(self, hook_bit(kSetTaskCondition))) {
        set_task_condition(self, state);
        return;
    }
    py::reinterpret_borrow<py::object>(self).attr(hook_name(kSetTaskCondition))(state);
}

namespace {
/// The runnable and the view of its exact engine task, read once for an error evaluation. The
/// evaluation may wait for the handler's mutex meanwhile: where the runnable no longer drives
/// that task then, it is asked afresh.
struct KnownOwner {
    const AbsRunnable* r;
    const TaskView* v;
    bool current() const { return v->ft.is(r->ft); }
};
bool known_emblem_aborting(const void* ctx, bool settled, py::object& emblem, bool& aborting) {
    const KnownOwner& k = *static_cast<const KnownOwner*>(ctx);
    if (!k.current()) return false;
    // Where the evaluation went straight here, the state the view read on the way still stands.
    const int a = settled ? k.v->kept_state(&pred_isAborting) : k.v->read_state(&pred_isAborting);
    if (a < 0) return false;
    emblem = k.v->p->tb;  // its taskEmblem
    aborting = a != 0;
    return true;
}
py::object known_mapped(const void* ctx) {
    const KnownOwner& k = *static_cast<const KnownOwner*>(ctx);
    return k.current() ? mapped_state(*k.r, *k.v) : mapped_state(*k.r);
}
}  // namespace

py::object proc_errors(py::handle self, const TaskView& v, AbsRunnable* owner,
                       const lcdelegateclient::FailureQueries* failure) {
    if (!owner) failure = nullptr;  // found with another answer for the runnable
    if (AbsRunnable* r = owner ? owner : runnable_keeping(self, kErrorOwnerHooks)) {
        // A runnable that keeps what the evaluation reads of it, with an exact engine task: the
        // task's part (held by the view) serves those reads.
        if (v.p && v.ft.is(r->ft)) {
            const KnownOwner k{r, &v};
            return pcfaulthandler::proc_errors(self, *r, false,
                                               {&known_emblem_aborting, &known_mapped, &k, true, failure});
        }
    }
    if (AbsRunnable* r = runnable_keeping(self, hook_bit(kProcErrors)))
        return pcfaulthandler::proc_errors(self, *r, false);
    return py::reinterpret_borrow<py::object>(self).attr(hook_name(kProcErrors))();
}

void keep_own_hooks() {
    g_rbl_members.bind(g_rbl);
    pcfaulthandler::set_owner_queries({&owner_aborting, &owner_mapped, &owner_emblem, &owner_setup_emblem,
                                       &owner_setup_error, &owner_emblem_aborting});
    ifdispenvoy::set_operating_query(&agent_operating_query);
    ifdispenvoy::set_operating_class_query(&agent_class_keeps_operating);
}

}  // namespace rv::runnablecore::internal

namespace rv::runnablecore {

bool agent_operating(py::handle agent) { return internal::ask(agent, internal::kIsOperating); }

py::object agent_task_id(py::handle agent) {
    using namespace internal;
    if (AbsRunnable* r = runnable_keeping(agent, hook_bit(kAgentTaskID))) return task_id(*r);
    return getattr_or_none(agent, hook_name(kAgentTaskID));
}

py::object own_agent_task_id(py::handle agent) {
    using namespace internal;
    if (AbsRunnable* r = runnable_keeping(agent, hook_bit(kAgentTaskID))) return task_id(*r);
    return py::object();
}

int agent_is_xtask(py::handle agent) {
    using namespace internal;
    const AbsRunnable* kept = runnable_keeping(agent, hook_bit(kIsXTaskAgent));
    if (!kept) return -1;
    const AbsRunnable& r = *kept;
    if (r.t.is_none()) return 0;
    return taskkit::is_xtask_runnable(r.t) ? 1 : 0;
}

bool rbl_in_cease_mode(py::handle rbl) { return internal::ask(rbl, internal::kIsInLcCeaseMode); }

int own_running(py::handle rbl) {
    using namespace internal;
    return g_rbl_members.keeps(rbl, hook_bit(kPubRunning)) ? (native(rbl, kPubRunning) ? 1 : 0) : -1;
}

int own_aborting(py::handle rbl) {
    using namespace internal;
    return g_rbl_members.keeps(rbl, hook_bit(kPubAborting)) ? (native(rbl, kPubAborting) ? 1 : 0) : -1;
}

py::object map_exec_state(py::handle rbl) { return internal::map_state(rbl); }

int exact_running_outside_cease(py::handle rbl) {
    using namespace internal;
    const AbsRunnable* r = runnable_keeping(rbl, hook_bit(kIsInLcCeaseMode));
    return r ? exact_state_outside_cease(*r, &pred_isRunning) : -1;
}

int exact_running_outside_cease_of(const AbsRunnable& r) {
    return internal::exact_state_outside_cease(r, &internal::pred_isRunning);
}

}  // namespace rv::runnablecore
