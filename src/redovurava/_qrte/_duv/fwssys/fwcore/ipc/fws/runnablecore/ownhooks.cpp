// Runnable core: the members of _AbsRunnable that the engine's own paths ask of a runnable on
// every message and step (its state queries, the dispatch-agent queries, the queue
// predicates, the API context, the run number, the task-state change, the error
// evaluation, the binding to a profile and a task and the error handler's set-up then),
// answered in C++ when the runnable's class keeps _AbsRunnable's own member.
//
// Application runnables are Python subclasses of _AbsRunnable that provide callbacks and
// replace none of these members: for them the engine reads the C++ part directly. A class
// that replaces a member (a subclass, a test double) is asked that member by name, as
// before; so is an instance that holds a method of that name in its own dictionary. What a
// class keeps is looked up once per class and version of the class (the host gives a class
// a new version tag whenever it or one of its bases changes), every access with the GIL held.
#include <array>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifdispenvoy.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/pcfaulthandler.hpp"
#include "rv/hostapi.hpp"
#include "rv/pyinternals.hpp"

namespace rv::runnablecore::internal {
namespace {

struct HookName {
    const char* name;
    bool method;  // a method (an instance attribute of that name would be found first)
};
constexpr HookName kHookNames[kHookCount] = {
    {"_isInvalid", false},
    {"_isInLcCeaseMode", false},
    {"_lcCeaseTLB", false},
    {"_isStarted", false},
    {"_isRunning", false},
    {"_isStopping", false},
    {"_isAborting", false},
    {"_isFailed", false},
    {"_isCanceling", false},
    {"isRunning", false},
    {"isAborting", false},
    {"isFailed", false},
    {"isCanceling", false},
    {"_isOperating", false},
    {"_agentTaskID", false},
    {"taskEmblem", false},
    {"_isProvidingExternalQueue", false},
    {"_isProvidingInternalQueue", false},
    {"_isProvidingProcessExternalQueue", false},
    {"_isProvidingProcessExternalMsg", false},
    {"_isProvidingProcessInternalQueue", false},
    {"_isProvidingProcessInternalMsg", false},
    {"_GetTaskApiContext", true},
    {"_RblSetTaskAContext", true},
    {"_IncEuRNumber", true},
    {"_SetTaskCondition", true},
    {"_ProcErrors", true},
    {"_PushMessage", true},
    {"_PcIsMonitoringLcModeChange", true},
    {"_SetUpPcEH", true},
    {"_isForeignErrorListener", false},
    {"_RblSetTaskProfile", true},
    {"_RblSetTask", true},
    {"taskError", false},
};

/// The interned names and what _AbsRunnable itself answers for them (kept at load).
std::array<Kept, kHookCount> g_names, g_own;

/// What a class keeps, by class and version tag (a small ring: a process has few runnable
/// classes on its hot paths).
struct Seen {
    PyTypeObject* tp = nullptr;
    unsigned int tag = 0;
    uint64_t mask = 0;
};
std::array<Seen, 16> g_seen;
size_t g_next = 0;
/// The entry found last (the class asked again and again on one runnable's steps).
const Seen* g_last = nullptr;

/// Beside the hooks: the class's instances hold their C++ part in the simple layout with
/// _AbsRunnable as the one bound base (a Python subclass of _AbsRunnable alone).
constexpr uint64_t kSimpleRunnable = uint64_t(1) << 63;
static_assert(kHookCount < 63, "the hook bits and the layout bit overlap");

uint64_t compute_mask(PyTypeObject* tp) {
    if (!g_rbl || !PyType_IsSubtype(tp, reinterpret_cast<PyTypeObject*>(g_rbl.ptr()))) return 0;
    uint64_t m = 0;
    for (int h = 0; h < kHookCount; ++h)
        if (g_own[h] && hostapi::type_lookup(tp, g_names[h].ptr()) == g_own[h].ptr()) m |= uint64_t(1) << h;
    if (pyinternals::holds_only_part_of<AbsRunnable>(tp)) m |= kSimpleRunnable;
    return m;
}

[[gnu::noinline]] uint64_t class_mask_slow(PyTypeObject* tp);
inline uint64_t class_mask(PyTypeObject* tp) {
    if (g_last && g_last->tp == tp) {
        const unsigned int tag = hostapi::type_version(tp);
        if (tag != 0 && g_last->tag == tag) return g_last->mask;
    }
    return class_mask_slow(tp);
}

uint64_t class_mask_slow(PyTypeObject* tp) {
    if (const unsigned int tag = hostapi::type_version(tp)) {
        for (const Seen& s : g_seen)
            if (s.tp == tp && s.tag == tag) {
                g_last = &s;
                return s.mask;
            }
    }
    const uint64_t m = compute_mask(tp);
    // The look-ups above give the class a version tag where it had none.
    if (const unsigned int tag = hostapi::type_version(tp)) {
        g_seen[g_next] = Seen{tp, tag, m};
        g_last = &g_seen[g_next];
        g_next = (g_next + 1) % g_seen.size();
    }
    return m;
}

constexpr uint64_t bit(Hook h) { return uint64_t(1) << h; }
constexpr uint64_t kMapHooks = bit(kIsInvalid) | bit(kIsInLcCeaseMode) | bit(kLcCeaseTLB) | bit(kIsRunning) |
                               bit(kIsAborting) | bit(kIsFailed) | bit(kIsCanceling) | bit(kPubRunning) |
                               bit(kPubAborting) | bit(kPubFailed) | bit(kPubCanceling);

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
            return guide_provides(r, g_names[h], guide_bit(h));
        default:
            throw std::logic_error("not a boolean hook of the runnable");
    }
}

// The error evaluation's reads of its owner (see pcfaulthandler::OwnerQueries).
int owner_aborting(py::handle self) {
    if (!own(self, kIsAborting)) return -1;
    return native(self, kIsAborting) ? 1 : 0;
}
py::object owner_mapped(py::handle self) {
    if ((own_mask(self) & kMapHooks) != kMapHooks) return py::object();
    return map_state(self);
}
py::object owner_emblem(py::handle self) {
    if (!own(self, kTaskEmblem)) return py::object();
    return task_emblem(R(self));
}
/// taskEmblem or taskError (h) as the class's own property answers, for an exact engine task
/// or none; a null object for any other task (asked by name, as the property would).
py::object owner_task_member(py::handle self, Hook h) {
    if (!own(self, h)) return py::object();
    const AbsRunnable& r = R(self);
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
    if (!own(agent, kIsOperating)) return -1;
    const int v = operating(agent) ? 1 : 0;
    const AbsRunnable& r = R(agent);
    acoretask::AbsCoreTask* t = r.ft.is_none() ? nullptr : acoretask::exact_part(r.ft);
    const bool tracked = !r.t.is_none() && t && taskcondition::as_condition(t->tst);
    return tracked ? v | ifdispenvoy::kOperatingTracked : v;
}

}  // namespace

uint64_t own_mask(py::handle self) { return class_mask(Py_TYPE(self.ptr())) & ~kSimpleRunnable; }

AbsRunnable* simple_runnable_part(PyObject* self) {
    if (!(class_mask(Py_TYPE(self)) & kSimpleRunnable)) return nullptr;
    return static_cast<AbsRunnable*>(pyinternals::simple_value(self));
}

bool own(py::handle self, Hook h) { return (own_mask(self) >> h) & 1; }

bool own_method(py::handle self, Hook h) {
    if (!own(self, h)) return false;
    if (Py_TYPE(self.ptr())->tp_dictoffset == 0) return true;
    PyObject* dict = hostapi::instance_dict(self.ptr());
    if (!dict) return true;
    PyObject* v = PyDict_GetItemWithError(dict, g_names[h].ptr());
    if (v) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

bool ask(py::handle self, Hook h) { return own(self, h) ? native(self, h) : is(self, g_names[h]); }

py::handle hook_name(Hook h) { return g_names[h]; }

py::object map_state(py::handle self) {
    if ((own_mask(self) & kMapHooks) != kMapHooks) return g_xcmd.get().attr(NM("MapExecState2ExecCmdID"))(self);
    // What MapExecState2ExecCmdID answers, read from the C++ part.
    const AbsRunnable& r = R(self);
    if (r.t.is_none()) return cmd(kAbort);
    if (in_cease_mode(r)) {
        py::object tlb = task_get(r, NM("lcCeaseTLB"));
        return cmd(!tlb.is_none() && is(tlb, NM("_isEndingCease")) ? kAbort : kStop);
    }
    if (RV_TASK_IS(r, isRunning)) return cmd(kContinue);
    if (RV_TASK_IS(r, isAborting) || RV_TASK_IS(r, isFailed)) return cmd(kAbort);
    return cmd(RV_TASK_IS(r, isCanceling) ? kCancel : kStop);
}

py::object api_context(py::handle self) {
    if (own_method(self, kGetTaskApiContext)) return get_context(R(self));
    return py::reinterpret_borrow<py::object>(self).attr(g_names[kGetTaskApiContext])();
}

void set_api_context(py::handle self, py::handle ctx) {
    if (own_method(self, kRblSetTaskAContext)) return set_context(R(self), ctx);
    py::reinterpret_borrow<py::object>(self).attr(g_names[kRblSetTaskAContext])(ctx);
}

void inc_run_number(py::handle self) {
    if (own_method(self, kIncEuRNumber)) return inc_eu_r_number(R(self));
    py::reinterpret_borrow<py::object>(self).attr(g_names[kIncEuRNumber])();
}

void set_task_condition_of(py::handle self, py::handle state) {
    if (own_method(self, kSetTaskCondition)) {
        set_task_condition(self, state);
        return;
    }
    py::reinterpret_borrow<py::object>(self).attr(g_names[kSetTaskCondition])(state);
}

py::object proc_errors(py::handle self) {
    if (own_method(self, kProcErrors)) return pcfaulthandler::proc_errors(self, R(self), false);
    return py::reinterpret_borrow<py::object>(self).attr(g_names[kProcErrors])();
}

void keep_own_hooks() {
    auto* tp = reinterpret_cast<PyTypeObject*>(g_rbl.ptr());
    for (int h = 0; h < kHookCount; ++h) {
        PyObject* name = PyUnicode_InternFromString(kHookNames[h].name);
        if (!name) throw py::error_already_set();
        g_names[h].set(py::reinterpret_steal<py::object>(name));
        PyObject* d = hostapi::type_lookup(tp, g_names[h].ptr());
        if (d) g_own[h].set(py::reinterpret_borrow<py::object>(d));
    }
    pcfaulthandler::set_owner_queries(
        {&owner_aborting, &owner_mapped, &owner_emblem, &owner_setup_emblem, &owner_setup_error});
    ifdispenvoy::set_operating_query(&agent_operating_query);
}

}  // namespace rv::runnablecore::internal

namespace rv::runnablecore {

bool agent_operating(py::handle agent) { return internal::ask(agent, internal::kIsOperating); }

py::object agent_task_id(py::handle agent) {
    if (internal::own(agent, internal::kAgentTaskID)) return internal::task_id(internal::R(agent));
    return getattr_or_none(agent, internal::hook_name(internal::kAgentTaskID));
}

int agent_is_xtask(py::handle agent) {
    static Kept own;  // _AbsRunnable's own _isXTaskAgent, read at the first call
    static hostapi::TypeKeepsMemo memo;
    auto* tp = reinterpret_cast<PyTypeObject*>(internal::g_rbl.ptr());
    if (!tp || !PyObject_TypeCheck(agent.ptr(), tp)) return -1;
    if (!own) {
        PyObject* d = hostapi::type_lookup(tp, NM("_isXTaskAgent").ptr());
        if (!d) return -1;
        own.set(py::reinterpret_borrow<py::object>(d));
    }
    if (!hostapi::keeps_own_member(agent, NM("_isXTaskAgent").ptr(), own, memo)) return -1;
    const AbsRunnable& r = internal::R(agent);
    if (r.t.is_none()) return 0;
    // The runnable type's isXTaskRunnable: its own answer (the two task kinds) while the enum
    // class keeps it, else asked by name.
    static Kept own_q;
    static long long xtask = 0, main_xtask = 0;
    static hostapi::TypeKeepsMemo q_memo;
    auto* et = reinterpret_cast<PyTypeObject*>(internal::g_rbl_type.ptr());
    if (et && !own_q) {
        if (PyObject* d = hostapi::type_lookup(et, NM("isXTaskRunnable").ptr())) {
            xtask = int_value(internal::g_rbl_type.get().attr("eXTaskRbl"));
            main_xtask = int_value(internal::g_rbl_type.get().attr("eMainXTaskRbl"));
            own_q.set(py::reinterpret_borrow<py::object>(d));
        }
    }
    if (et && Py_TYPE(r.t.ptr()) == et && hostapi::type_keeps(et, NM("isXTaskRunnable").ptr(), own_q.ptr(), q_memo)) {
        const long long v = int_value(r.t);
        return v == xtask || v == main_xtask ? 1 : 0;
    }
    return is(r.t, NM("isXTaskRunnable")) ? 1 : 0;
}

bool rbl_in_cease_mode(py::handle rbl) { return internal::ask(rbl, internal::kIsInLcCeaseMode); }

}  // namespace rv::runnablecore
