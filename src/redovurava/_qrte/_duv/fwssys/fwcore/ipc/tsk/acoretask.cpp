// Abstract framework task: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"

#include <deque>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchtlb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/hostapi.hpp"
#include "rv/pyinternals.hpp"

namespace rv::acoretask {

namespace {

Kept g_type, g_tlb_module, g_scr, g_bm, g_ctx, g_xph, g_is_cur;
/// The members a new task starts with (kept at load).
Kept g_scr_na, g_bm_na, g_ctx_dont_care, g_xph_na, g_minus_one;

struct Names {
    Kept invalid = Kept::interned("_isInvalid"), start = Kept::interned("_StartTask"),
         stop = Kept::interned("_StopTask"), join = Kept::interned("_JoinTask"),
         check_set = Kept::interned("_CheckSetTaskCondition"), td_mtx = Kept::interned("_tdMtx"),
         dyn_tlb = Kept::interned("_LcDynamicTLB"), create_tlb = Kept::interned("_CreateTLB"),
         dummy = Kept::interned("_GetDummyTLB"), is_dummy = Kept::interned("_isDummyTLB"),
         update = Kept::interned("_UpdateDynTLB"), create_cease = Kept::interned("_CreateCeaseTLB"),
         cease_state = Kept::interned("ceaseState"), is_none = Kept::interned("_isNone"),
         dont_care = Kept::interned("isDontCare"), to_string = Kept::interned("ToString"),
         scr_nok = Kept::interned("_isScrNOK"), pc_self_check = Kept::interned("_PcSelfCheck"),
         propagate = Kept::interned("_PropagateLcDelegate"), get_comp = Kept::interned("_GetLcCompID"),
         is_alive = Kept::interned("is_alive"), xcard = Kept::interned("_xcard"), dxunit = Kept::interned("_dxUnit"),
         daprofile = Kept::interned("_daprofile"), auto_start = Kept::interned("_isAutoStartEnclHThrdEnabled"),
         xr = Kept::interned("_xrNumber"), alive = Kept::interned("_isAlive"),
         get_xphase = Kept::interned("_GetTaskXPhase"), get_ctx = Kept::interned("_GetTaskApiContext"),
         self_check = Kept::interned("_SelfCheckTask"), error_free = Kept::interned("isErrorFree"),
         get_state = Kept::interned("_GetStateID"), driving = Kept::interned("isDrivingXTask"),
         cc_thread = Kept::interned("isCCoreThread"), auto_encl = Kept::interned("isAutoEnclosed"),
         running = Kept::interned("isRunning"), cond_id = Kept::interned("dtaskConditionID"),
         bcompact = Kept::interned("bCompact_"), bexcl = Kept::interned("bExcludeUID_");
};
const Names& names() {
    static const Names n;
    return n;
}

py::object none() { return py::none(); }
py::object member_of(const Kept& e, const char* name) { return e.get().attr(name); }

bool valid_gate(py::handle self) { return !is_invalid(self); }

/// The base's own `isValid`: a task whose class keeps it is answered in C++ (taskboard::task_valid).
NativeMembers g_valid_members("_AbsCoreTask", {"isValid"});

/// A badge query of a valid task: False / None when invalid or without a badge.
py::object badge_query(py::handle self, py::handle name, bool boolean) {
    if (is_invalid(self)) return boolean ? py::object(py::bool_(false)) : none();
    py::object tb = part(self).tb;
    if (tb.is_none()) return boolean ? py::object(py::bool_(false)) : none();
    return tb.attr(name);
}
/// The badge query's name made once (a name made per read misses the type's attribute cache).
PyObject* interned(const char* name) {
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw py::error_already_set();
    return s;
}

py::object public_form(py::handle self, const Kept& op, py::kwargs kwargs) {
    if (is_invalid(self)) return py::bool_(false);
    return self.attr(op.get())(**kwargs);
}

py::object tlb_class() { return getattr_or_none(g_tlb_module.get(), names().dyn_tlb.get()); }

py::object get_api_ctx(const AbsCoreTask& t) {
    py::object cur = t.tcid;
    if (!cur.is_none() && truth(cur.attr(names().dont_care.get()))) return t.ptcid;
    return cur;
}

py::object self_check_task(py::handle self) {
    AbsCoreTask& t = part(self);
    if (is_invalid(self)) return member_of(g_scr, "eScrStop");
    py::object stored = t.sr;
    if (!stored.is_none() && truth(stored.attr(names().scr_nok.get()))) return stored;
    if (!t.is_set()) {
        t.sr = member_of(g_scr, "eScrStop");
        return t.sr;
    }
    if (!truth(g_is_cur.get()(t.dht))) return t.sr;
    if (!state_is(self, &taskcondition::is_started)) return t.sr;
    py::object r = self.attr(names().pc_self_check.get())();
    t.sr = r;
    return r;
}

/// ceaseTLBState of the task whose part is `t`.
py::object ceasetlb_state_of(const AbsCoreTask& t) {
    py::object c = t.ctlb;
    if (c.is_none()) return lcwatchtlb::cease_state(lcwatchtlb::kNone);
    return c.attr(names().cease_state.get());
}
py::object ceasetlb_state(py::handle self) { return ceasetlb_state_of(part(self)); }

py::object create_cease_tlb(py::handle self, py::handle md_, py::handle bEnding_) {
    AbsCoreTask& t = part(self);
    py::object dyn = t.dtlb, emblem = t.tb;
    const bool excluded = !emblem.is_none() &&
                          (truth(emblem.attr(names().auto_encl.get())) || truth(emblem.attr(names().cc_thread.get())));
    if (!dyn.is_none() && t.ctlb.is_none() && !excluded) {
        py::dict kw;
        kw["md_"] = md_;
        kw["bEnding_"] = bEnding_;
        t.ctlb = dyn.attr(names().create_cease.get())(**kw);
        note_state_change();  // the task's runnable no longer operates: a walk over agents looks again
    }
    return t.ctlb;
}

py::object to_string(py::handle self) {
    py::object cls_name = py::type::handle_of(self).attr("__name__");
    if (is_invalid(self)) return cls_name;
    AbsCoreTask& t = part(self);
    py::object tb = t.tb, tst = t.tst;
    py::dict kw;
    kw[names().bcompact.get()] = false;
    kw[names().bexcl.get()] = false;
    py::object badge = tb.attr(names().to_string.get())(**kw);
    return coretdbengine::get_text(tid::eLogMsg_AbsTask_TID_001)
        .attr("format")(cls_name, badge, self.attr(names().running.get()), py::str(tst));
}

void pc_set_lc_delegate(py::handle self, py::handle lcPxy_, bool bForceUnset_) {
    AbsCoreTask& t = part(self);
    t.set_delegate(lcPxy_, bForceUnset_);
    if (t.is_set()) self.attr(names().propagate.get())();
}

/// A getter of def_getter: its function and its host-function entry, kept with the function
/// object (the property holds it for the class's life).
template <class Cls>
auto fast(Cls& cls) {
    return acoretask::fast_props(cls, &part);
}

/// `counted`: a write counts as a change of what a walk over agents reads (whether the task's
/// runnable operates: its state, its badge, its cease block), so a walk that kept an answer at the
/// previous count looks again.
template <py::object AbsCoreTask::*M, bool counted = false>
void def_member(py::class_<AbsCoreTask, ifcoretask::PyICoreTaskT<AbsCoreTask>, pcfaulthandler::PcFaultHandler,
                           ifcoretask::ICoreTask>& cls,
                const char* name, const char* arg = "vv_") {
    def_getter(
        cls, name, [](py::handle self) { return part(self).*M; }, py::cpp_function([](AbsCoreTask& t, py::object v) {
            t.*M = std::move(v);
            if constexpr (counted) note_state_change();
        }));
    (void)arg;
}

using AbsCls = py::class_<AbsCoreTask, ifcoretask::PyICoreTaskT<AbsCoreTask>, pcfaulthandler::PcFaultHandler,
                          ifcoretask::ICoreTask>;

/// The members' protected properties and the reads of members without a validity gate.
void bind_member_properties(AbsCls& cls) {
    // Protected properties of the members.
    def_member<&AbsCoreTask::tst, true>(cls, "_tskState");
    def_member<&AbsCoreTask::tphid>(cls, "_tskXPhase");
    cls.def_property(
        "_tskApiCtx", [](const AbsCoreTask& t) { return get_api_ctx(t); },
        [](AbsCoreTask& t, py::object v) {
            t.ptcid = t.tcid;
            t.tcid = std::move(v);
        });
    def_member<&AbsCoreTask::tb, true>(cls, "_tskBadge");
    def_member<&AbsCoreTask::te>(cls, "_tskError");
    def_member<&AbsCoreTask::dht>(cls, "_dHThrd");
    def_member<&AbsCoreTask::uc>(cls, "_utConn");
    def_getter(
        cls, "_xrNum", [](py::handle self) { return part(self).run_number(); },
        py::cpp_function([](AbsCoreTask& t, py::object v) { t.set_run_number(std::move(v)); }));
    def_member<&AbsCoreTask::abm>(cls, "_fwapiBM");
    def_member<&AbsCoreTask::dtlb>(cls, "_lcDynTLB");
    def_member<&AbsCoreTask::ctlb, true>(cls, "_lcCeaseTLB");
    def_member<&AbsCoreTask::mst>(cls, "_tstMtx");
    def_member<&AbsCoreTask::sr>(cls, "_selfCheckResult");

    // Member reads without a validity gate.
    fast(cls)
        .def_property_readonly("taskEmblem", [](const AbsCoreTask& t) { return t.tb; })
        .def_property_readonly("dHThrd", [](const AbsCoreTask& t) { return t.dht; })
        .def_property_readonly("dxUnit", [](py::handle self) { return self.attr(names().dxunit.get()); })
        .def_property_readonly("xCard", [](py::handle self) { return self.attr(names().xcard.get()); })
        .def_property_readonly("xrNumber", [](py::handle self) { return self.attr(names().xr.get()); })
        .def_property_readonly("fwApiBookmarkID", [](const AbsCoreTask& t) { return t.abm; })
        .def_property_readonly("lcDynamicTLB", [](const AbsCoreTask& t) { return t.dtlb; })
        .def_property_readonly("lcCeaseTLB", [](const AbsCoreTask& t) { return t.ctlb; })
        .def_property_readonly("taskError", [](const AbsCoreTask& t) { return t.te; })
        .def_property_readonly("_xrNumber", [](const AbsCoreTask& t) { return t.run_number(); });
}

/// The state, badge and other queries gated by the task's validity.
void bind_task_queries(AbsCls& cls) {
    // State queries: the record's predicate, False for an invalid task.
    using Pred = bool (*)(int);
    static const std::pair<const char*, Pred> kStates[] = {
        {"isStarted", &taskcondition::is_started},
        {"isPendingRun", [](int s) { return s == taskcondition::kPendingRun; }},
        {"isRunning", &taskcondition::is_running},
        {"isDone", [](int s) { return s == taskcondition::kDone; }},
        {"isCanceled", [](int s) { return s == taskcondition::kCanceled; }},
        {"isFailed", &taskcondition::is_failed_state},
        {"isTerminating", &taskcondition::is_terminating},
        {"isTerminated", &taskcondition::is_terminated_state},
        {"isStopping", &taskcondition::is_stopping},
        {"isCanceling", &taskcondition::is_canceling},
        {"isPendingStopRequest", [](int s) { return s == taskcondition::kPendingStopRequest; }},
        {"isPendingCancelRequest", [](int s) { return s == taskcondition::kPendingCancelRequest; }},
        {"isAborting", &taskcondition::is_aborting},
    };
    for (const auto& p : kStates) {
        Pred f = p.second;
        const char* name = p.first;
        fast(cls).def_property_readonly(name, [f, name](py::handle self) -> py::object {
            if (is_invalid(self)) return py::bool_(false);
            py::object tst = part(self).tst;
            if (taskcondition::as_condition(tst)) return py::bool_(state_is(self, f));
            return tst.is_none() ? py::object(py::bool_(false)) : tst.attr(name);
        });
    }
    fast(cls).def_property_readonly("dtaskConditionID", [](py::handle self) -> py::object {
        if (is_invalid(self)) return none();
        py::object tst = part(self).tst;
        return tst.is_none() ? none() : tst.attr(names().get_state.get())();
    });

    // Badge queries.
    static const std::pair<const char*, const char*> kBadgeBools[] = {
        {"isCoreMain", "isCoreMain"},
        {"isEnclosingPyThread", "isEnclosingPyThread"},
        {"isEnclosingStartupThread", "isEnclosingStartupThread"},
        {"isAutoEnclosed", "isAutoEnclosed"},
        {"isCCoreThread", "isCCoreThread"},
        {"_isCoreThread", "isCoreThread"}};
    for (const auto& p : kBadgeBools) {
        PyObject* q = interned(p.second);
        fast(cls).def_property_readonly(p.first, [q](py::handle self) { return badge_query(self, q, true); });
    }
    for (const char* n : {"dtaskUID", "dtaskName", "threadUID", "threadNID"}) {
        PyObject* q = interned(n);
        fast(cls).def_property_readonly(n, [q](py::handle self) { return badge_query(self, q, false); });
    }

    // Other gated queries.
    fast(cls)
        .def_property_readonly("isValid", [](py::handle self) { return valid_gate(self); })
        .def_property_readonly("isErrorFree",
                               [](py::handle self) -> py::object {
                                   if (is_invalid(self)) return py::bool_(false);
                                   py::object te = part(self).te;
                                   return te.is_none() ? py::object(py::bool_(false))
                                                       : te.attr(names().error_free.get());
                               })
        .def_property_readonly("isErrorHandlingAvailable",
                               [](py::handle self) -> py::object {
                                   if (is_invalid(self)) return py::bool_(false);
                                   static PyObject* const q = interned("isCCoreThread");
                                   return py::bool_(!truth(badge_query(self, q, true)));
                               })
        .def_property_readonly("isCurrentTask",
                               [](py::handle self) -> py::object {
                                   if (is_invalid(self)) return py::bool_(false);
                                   return g_is_cur.get()(part(self).dht);
                               })
        .def_property_readonly("isAutoStartEnclHThrdEnabled",
                               [](py::handle self) -> py::object {
                                   if (is_invalid(self)) return py::bool_(false);
                                   return self.attr(names().auto_start.get());
                               })
        .def_property_readonly("daprofile",
                               [](py::handle self) -> py::object {
                                   if (is_invalid(self)) return none();
                                   return self.attr(names().daprofile.get());
                               })
        .def_property_readonly("sendOperator",
                               [](py::handle self) -> py::object {
                                   if (is_invalid(self)) return none();
                                   return py::reinterpret_borrow<py::object>(self);
                               })
        .def("SelfCheckTask", [](py::handle self) -> py::object {
            if (is_invalid(self)) return py::bool_(false);
            return self.attr(names().self_check.get())();
        });
}

/// The queries derived from other members, and the load blocks.
void bind_derived_queries(AbsCls& cls) {
    // Derived queries.
    fast(cls)
        .def_property_readonly("isAlive", [](py::handle self) { return self.attr(names().alive.get()); })
        .def_property_readonly("_isAlive",
                               [](const AbsCoreTask& t) -> py::object {
                                   py::object th = t.dht;
                                   if (th.is_none()) return py::bool_(false);
                                   return th.attr(names().is_alive.get())();
                               })
        .def_property_readonly("ceaseTLBState", &ceasetlb_state)
        .def_property_readonly("isInLcCeaseMode",
                               [](py::handle self) { return !truth(ceasetlb_state(self).attr(names().is_none.get())); })
        .def_property_readonly("taskXPhase", [](py::handle self) { return self.attr(names().get_xphase.get())(); })
        .def_property_readonly("taskApiContext", [](py::handle self) { return self.attr(names().get_ctx.get())(); })
        .def_property_readonly(
            "_tstMtx", [](const AbsCoreTask& t) { return t.mst; }, py::return_value_policy::automatic)
        .def_property_readonly("_utConn", [](const AbsCoreTask& t) { return t.uc; });
    // _tstMtx and _utConn keep their setters (the read-only re-binding above replaced them).
    def_member<&AbsCoreTask::mst>(cls, "_tstMtx");
    def_member<&AbsCoreTask::uc>(cls, "_utConn");

    // Load blocks.
    const py::object N = py::none();
    cls.def("CreateLcTLB", [](py::handle self) { return create_lc_tlb(self); })
        .def("CreateLcCeaseTLB", &create_cease_tlb, py::arg("md_"), py::arg("bEnding_"))
        .def("GetLcCompID", [](py::handle self) { return self.attr(names().get_comp.get())(); })
        .def(
            mangle("_AbsCoreTask", "__UpdateDynTLB").c_str(),
            [](py::handle self, py::handle a, py::handle b, py::handle c, py::handle d) {
                update_dyn_tlb(self, a.is_none() ? py::handle() : a, b.is_none() ? py::handle() : b,
                               c.is_none() ? py::handle() : c, d.is_none() ? py::handle() : d);
            },
            py::kw_only(), py::arg("euRNumber_") = N, py::arg("xphaseID_") = N, py::arg("tskState_") = N,
            py::arg("bCleanedUp_") = N);
}

/// The guarded public start, stop and join, and the setters of state, phase, API context and
/// bookmark.
void bind_public_operations(AbsCls& cls) {
    const py::object N = py::none(), F = py::bool_(false);
    // Public operations.
    cls.def(
        "StartTask",
        [](py::handle self, py::object semStart_, py::object tskOpPCheck_, py::object curTask_) {
            py::kwargs kw;
            kw["semStart_"] = semStart_, kw["tskOpPCheck_"] = tskOpPCheck_, kw["curTask_"] = curTask_;
            return public_form(self, names().start, kw);
        },
        py::arg("semStart_") = N, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
    cls.def(
        "StopTask",
        [](py::handle self, py::object bCancel_, py::object semStop_, py::object tskOpPCheck_, py::object curTask_) {
            py::kwargs kw;
            kw["bCancel_"] = bCancel_, kw["semStop_"] = semStop_, kw["tskOpPCheck_"] = tskOpPCheck_,
            kw["curTask_"] = curTask_;
            return public_form(self, names().stop, kw);
        },
        py::arg("bCancel_") = F, py::arg("semStop_") = N, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
    cls.def(
        "JoinTask",
        [](py::handle self, py::object timeout_, py::object tskOpPCheck_, py::object curTask_) {
            py::kwargs kw;
            kw["timeout_"] = timeout_, kw["tskOpPCheck_"] = tskOpPCheck_, kw["curTask_"] = curTask_;
            return public_form(self, names().join, kw);
        },
        py::arg("timeout_") = N, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);

    // State, phase, API context, bookmark and run number.
    cls.def(
           "_SetTaskXPhase", [](py::handle self, py::handle x) { set_task_xphase(self, x); }, py::arg("xphaseID_"))
        .def(
            "_SetTaskApiContext",
            [](py::handle self, py::object c) {
                if (is_invalid(self)) return;
                AbsCoreTask& t = part(self);
                t.ptcid = t.tcid;
                t.tcid = std::move(c);
            },
            py::arg("eApiCtxID_"))
        .def(
            "_SetFwApiBookmark",
            [](py::handle self, py::object b) {
                if (!is_invalid(self)) part(self).abm = std::move(b);
            },
            py::arg("eFwApiBookmarkID_"))
        .def(
            "_PcSetLcDelegate",
            [](py::handle self, py::handle lcPxy_, py::handle bForceUnset_) {
                pc_set_lc_delegate(self, lcPxy_, truth(bForceUnset_));
            },
            py::arg("lcPxy_"), py::arg("bForceUnset_") = F);
}

void bind_abs_core_task(py::module_& m) {
    using ifcoretask::ICoreTask;
    using pcfaulthandler::PcFaultHandler;
    using Alias = ifcoretask::PyICoreTaskT<AbsCoreTask>;
    py::class_<AbsCoreTask, Alias, PcFaultHandler, ICoreTask> cls(
        m, "_AbsCoreTask", py::metaclass(basetypes2::object_meta()),
        py::custom_type_setup(&basetypes2::object_type_setup<AbsCoreTask, Alias>));
    def_init(cls, [](py::handle self) { abs_init(self); });
    cls.def("__str__", [](py::handle self) { return self.attr(names().to_string.get())(); });
    // The interface's operations again on this class: the error-handling bases declare some
    // of the same names (_ToString), and the task's own must win.
    acoretask::def_operations(cls);
    bind_member_properties(cls);
    bind_task_queries(cls);
    bind_derived_queries(cls);
    bind_public_operations(cls);

    def_noargs<&abs_clean_up>(cls, "_CleanUp");
    g_valid_members.bind(cls);
    g_type.set(cls);
}

}  // namespace

namespace {
/// The members of a registered class's table that every reader of its C++ part needs, and the
/// fewer that read_part needs of a class registered for reads only.
constexpr uint64_t kTaskMembers = NativeMembers::bit(kTaskMemberCount) - 1;
constexpr uint64_t kReadMembers = NativeMembers::bit(kRunningMember + 1) - 1;

/// The classes of register_exact_part (a few, filled at load with the GIL held).
struct ExactPart {
    PyTypeObject* type;
    NativeMembers* table;  ///< the class's member table (exact class only)
    AbsCoreTask* (*up)(void*);
    bool (*invalid)(void*) = nullptr;
    /// A class registered for reads only (register_read_part): its validity check.
    bool (*read_invalid)(void*) = nullptr;
    /// The class's _PropagateLcDelegate in C++ (register_exact_propagate), or null.
    bool (*propagate)(py::handle) = nullptr;
};
std::vector<ExactPart> g_exact_parts;
/// The entry found last (the same task class is asked again and again on one task's steps);
/// null again whenever an entry is added.
ExactPart* g_exact_last = nullptr;

[[gnu::noinline]] ExactPart* find_exact_slow(PyTypeObject* t);
/// The entry of the class `t`, or null.
inline ExactPart* find_exact(PyTypeObject* t) {
    if (g_exact_last && g_exact_last->type == t) return g_exact_last;
    return find_exact_slow(t);
}
ExactPart* find_exact_slow(PyTypeObject* t) {
    for (ExactPart& e : g_exact_parts)
        if (e.type == t) {
            g_exact_last = &e;
            return &e;
        }
    return nullptr;
}
ExactPart* entry_of(py::handle cls) {
    for (ExactPart& e : g_exact_parts)
        if (e.type == reinterpret_cast<PyTypeObject*>(cls.ptr())) return &e;
    return nullptr;
}
}  // namespace

void register_exact_part(NativeMembers& table, AbsCoreTask* (*up)(void*)) {
    static const std::vector<std::string> kNames = {RV_TASK_MEMBERS};
    py::handle cls = table.cls();
    if (!cls) throw std::logic_error(std::string("task member table not bound: ") + table.table());
    for (size_t i = 0; i < kNames.size(); ++i)
        if (i >= table.names().size() || table.names()[i] != kNames[i])
            throw std::logic_error(std::string("task member table does not start with the task members: ") +
                                   table.table());
    ExactPart e;
    e.type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    e.table = &table;
    e.up = up;
    g_exact_last = nullptr;  // the entries may move
    g_exact_parts.push_back(e);
}

void register_exact_part(py::handle cls, AbsCoreTask* (*up)(void*)) {
    // The table of a class registered without one lives, like the class, for the process's life.
    static std::deque<std::string> names;
    names.push_back("acoretask:" + py::str(cls.attr("__name__")).cast<std::string>());
    auto* table = new NativeMembers(names.back().c_str(), {RV_TASK_MEMBERS}, NativeMembers::Classes::exact);
    table->bind(cls);
    register_exact_part(*table, up);
}

void register_exact_invalid(py::handle cls, bool (*invalid)(void*)) {
    if (ExactPart* e = entry_of(cls)) e->invalid = invalid;
}

void register_exact_propagate(py::handle cls, bool (*propagate)(py::handle)) {
    if (ExactPart* e = entry_of(cls)) e->propagate = propagate;
}

void register_read_part(py::handle cls, bool (*invalid)(void*)) {
    if (ExactPart* e = entry_of(cls)) e->read_invalid = invalid;
}

namespace {
/// The C++ part of an instance of a registered class that keeps the task members, and its raw
/// value; null for anything else. (Inlined: the hot readers ask it several times a message.)
[[gnu::always_inline]] inline AbsCoreTask* exact(py::handle self, const ExactPart*& entry, void*& value) {
    const ExactPart* e = find_exact(Py_TYPE(self.ptr()));
    if (!e || !e->invalid) return nullptr;
    // The table knows whether the class's instances can have a dictionary to look into.
    value = e->table->native<void>(self, kTaskMembers);
    if (!value) return nullptr;
    entry = e;
    return e->up(value);
}
}  // namespace

int exact_state(py::handle self, bool (*pred)(int)) {
    const ExactPart* e = nullptr;
    void* v = nullptr;
    AbsCoreTask* p = exact(self, e, v);
    if (!p) return -1;
    // As the state properties answer (see bind): false for an invalid task, else the record's
    // predicate; a record of another kind is asked by name.
    if (e->invalid(v)) return 0;
    if (taskcondition::TaskCondition* c = taskcondition::as_condition(p->tst)) return pred(c->st.load()) ? 1 : 0;
    return p->tst.is_none() ? 0 : -1;
}

AbsCoreTask& part(py::handle self) {
    if (const ExactPart* e = find_exact(Py_TYPE(self.ptr())))
        if (void* v = pyinternals::simple_value(self.ptr())) return *e->up(v);
    // a Python subclass of an engine task: its part without the generic cast's look-ups
    if (PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(abs_core_task_type().ptr())))
        if (auto* p = pyinternals::base_part_or_null<AbsCoreTask>(self.ptr())) return *p;
    return self.cast<AbsCoreTask&>();
}

/// `_CheckSetTaskCondition(newState_, bSetOnly_)` as this class runs it for task `self`.
py::object check_own_condition(py::handle self, py::handle new_state, bool set_only);

/// `__UpdateDynTLB` of the task whose part is `t`.
void update_dyn_tlb_of(AbsCoreTask& t, py::handle euRNumber, py::handle xphaseID, py::handle tskState,
                       py::handle bCleanedUp);

namespace {
/// The thread's collecting AfterLocks scope (null where none is open).
thread_local AfterLocks* t_after = nullptr;
}  // namespace

AfterLocks::AfterLocks() : outer_(t_after == nullptr) {
    if (outer_) t_after = this;
}

AfterLocks::~AfterLocks() {
    if (!outer_) return;
    run_reporting_unraisable("a task's state change step after its locks", [&] { run(); });
    t_after = nullptr;
}

void AfterLocks::run() {
    if (!outer_) return;
    // A step may change a state again: its own steps join the list and run in turn. A step that
    // raises is passed: the scope's end runs the rest.
    while (ran_ < steps_.size()) {
        std::function<void()> step = std::move(steps_[ran_++]);
        step();
    }
    steps_.clear();
    ran_ = 0;
}

void AfterLocks::defer(std::function<void()> step) {
    if (t_after) return t_after->steps_.push_back(std::move(step));
    step();
}

namespace {
/// `__UpdateDynTLB` of a block that is not the engine's own dynamic block: nothing for a dummy,
/// its `_UpdateDynTLB` by name for a stand-in, held while it is asked. Under a task's locks it is
/// asked once they are given back (AfterLocks).
void ask_dyn_tlb_by_name(py::handle block, py::handle euRNumber, py::handle xphaseID, py::handle tskState,
                         py::handle bCleanedUp);
[[gnu::noinline]] void update_dyn_tlb_by_name(py::handle block, py::handle euRNumber, py::handle xphaseID,
                                              py::handle tskState, py::handle bCleanedUp) {
    auto arg = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::object(); };
    AfterLocks::defer([dyn = arg(block), a = arg(euRNumber), b = arg(xphaseID), c = arg(tskState),
                       d = arg(bCleanedUp)] { ask_dyn_tlb_by_name(dyn, a, b, c, d); });
}

void ask_dyn_tlb_by_name(py::handle block, py::handle euRNumber, py::handle xphaseID, py::handle tskState,
                         py::handle bCleanedUp) {
    py::object dyn = py::reinterpret_borrow<py::object>(block);
    if (truth(dyn.attr(names().is_dummy.get()))) return;
    auto arg = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::none(); };
    py::dict kw;
    kw["euRNumber_"] = arg(euRNumber);
    kw["xphaseID_"] = arg(xphaseID);
    kw["tskState_"] = arg(tskState);
    kw["bCleanedUp_"] = arg(bCleanedUp);
    dyn.attr(names().update.get())(**kw);
}

/// `__UpdateDynTLB` of the task whose part is `t` with its run number alone, the count it keeps.
[[gnu::always_inline]] inline void update_dyn_tlb_run_of(AbsCoreTask& t) {
    if (t.dtlb.is_none()) return;
    if (lcwatchtlb::update_dyn_tlb_run_number(t.dtlb, t.rn)) return;
    update_dyn_tlb_by_name(t.dtlb, t.run_number(), py::handle(), py::handle(), py::handle());
}
}  // namespace

py::object AbsCoreTask::self() {
    if (owner.obj) return py::reinterpret_borrow<py::object>(owner.obj);
    return py::cast(this);
}

py::object AbsCoreTask::GetTaskXPhase() {
    py::object s = self();
    if (is_invalid(s)) return member_of(g_xph, "eNA");
    lockresb::ResourceHold hold(s.attr(names().td_mtx.get()));
    return tphid;
}

py::object AbsCoreTask::GetTaskApiContext() {
    py::object s = self();
    if (is_invalid(s)) return member_of(g_ctx, "eDontCare");
    lockresb::ResourceHold hold(s.attr(names().td_mtx.get()));
    return get_api_ctx(*this);
}

py::object AbsCoreTask::ToString() { return to_string(self()); }

py::object AbsCoreTask::IncEuRNumber() {
    if (is_invalid(self())) return py::int_(-1);
    const std::optional<long long> n = IncValidRunNumber();
    return py::int_(n ? *n : -1);
}

std::optional<long long> AbsCoreTask::IncValidRunNumber() {
    // Counted in C++ from the value last set (any int object) on; the block gets the count.
    const long long n = (rn_counted ? rn : int_value(xrn)) + 1;
    rn = n;
    if (!rn_counted) {
        rn_counted = true;
        xrn = none();
    }
    update_dyn_tlb_run_of(*this);
    return n;
}

py::object AbsCoreTask::SelfCheckTask() { return self_check_task(self()); }

py::object AbsCoreTask::SetGetTaskCondition(py::object newSt_) {
    py::object s = self();
    if (is_invalid(s)) return py::reinterpret_borrow<py::object>(taskcondition::state(taskcondition::kInitialized));
    py::object rec = tst;
    if (rec.is_none()) return py::reinterpret_borrow<py::object>(taskcondition::state(taskcondition::kInitialized));
    py::object held = taskcondition::set_get_state(rec, newSt_);
    update_dyn_tlb(s, py::handle(), py::handle(), held, py::handle());
    return held;
}

py::object AbsCoreTask::CheckSetTaskCondition(py::object newState_, py::object bSetOnly_) {
    return check_own_condition(self(), newState_, truth(bSetOnly_));
}

py::object AbsCoreTask::CheckNotifyLcFailure() { return py::bool_(lcdelegateclient::notify_lc_failure(self())); }

py::object AbsCoreTask::HandleXcp(py::object xcp_, py::object bCaughtByApiXtor_) {
    return lcdelegateclient::hmpkba(self(), xcp_, truth(bCaughtByApiXtor_));
}

bool is_invalid(py::handle self) {
    // An exact engine task answers what its own `_isInvalid` answers, in C++.
    const ExactPart* e = nullptr;
    void* v = nullptr;
    if (exact(self, e, v)) return e->invalid(v);
    // So does an exact instance of a class registered for reads (the framework main task) while
    // it keeps the framework task's `_isInvalid` (read_part's rule).
    bool invalid = false;
    if (read_part(self, invalid)) return invalid;
    return truth(self.attr(names().invalid.get()));
}

int state_now(py::handle self) {
    py::object tst = part(self).tst;
    if (taskcondition::TaskCondition* r = taskcondition::as_condition(tst)) return r->st.load();
    return -1;
}

bool state_is(py::handle self, bool (*pred)(int)) {
    py::object tst = part(self).tst;
    if (taskcondition::TaskCondition* r = taskcondition::as_condition(tst)) return pred(r->st.load());
    return false;
}

namespace {
int (*g_conn_update)(py::handle conn, py::handle task) = nullptr;

py::object state_member(int s) {
    return py::reinterpret_borrow<py::object>(taskcondition::state(static_cast<taskcondition::State>(s)));
}

py::object change_under_state_mutex(py::handle self, AbsCoreTask& t, const ExactPart& e, void* v,
                                    taskcondition::State s, bool set_only);

/// The lifecycle client's state change (_CheckSetTaskCondition) of an exact engine task (its part
/// `t`, the entry `e` and raw value `v` of its class), with the task's own parts read in C++: the
/// same steps in the same order as the change by name (the failure notification of a failure asked
/// for, then under the state mutex the state compared, the record's change, the connection's
/// update, the main XTask's operational state). A state record of another class goes the lifecycle
/// client's way, by name.
py::object own_condition_change(py::handle self, AbsCoreTask& t, const ExactPart& e, void* v, taskcondition::State s,
                                bool set_only) {
    namespace tc = taskcondition;
    if (e.invalid(v) || t.tst.is_none()) return py::none();
    tc::TaskCondition* before = tc::as_condition(t.tst);
    if (!before) return lcdelegateclient::hmpkustz(self, tc::state(s), set_only);
    // A failure asked for is notified before the state mutex is taken: the notification reads the
    // task's error under its data mutex and may start the coordinated stop (docs/lock-order.md).
    const bool failing = !set_only && s == tc::kFailedByXCmdReturn;
    if (failing && before->st.load() != s && !t.uc.is_none()) {
        lcdelegateclient::FailureAsked asked(self);
        t.AbsCoreTask::CheckNotifyLcFailure();
    }
    AfterLocks after;  // the steps by name, once the state mutex is given back
    py::object held = change_under_state_mutex(self, t, e, v, s, set_only);
    after.run();
    return held;
}

/// own_condition_change's steps under the task's state mutex; the steps that may run Python code
/// are handed to the thread's AfterLocks scope.
py::object change_under_state_mutex(py::handle self, AbsCoreTask& t, const ExactPart& e, void* v,
                                    taskcondition::State s, bool set_only) {
    namespace tc = taskcondition;
    const bool failing = !set_only && s == tc::kFailedByXCmdReturn;
    lockresb::ResourceHold hold(py::object(t.mst));
    // Compared with the state read under the mutex: a change made by another thread between the
    // first read and the take is neither lost nor written twice.
    tc::TaskCondition* r = e.invalid(v) ? nullptr : tc::as_condition(t.tst);
    if (!r) return py::none();  // cleaned up meanwhile
    const int cur = r->st.load();
    if (cur == s) return state_member(cur);
    py::object conn = t.uc;
    const bool has_conn = !conn.is_none();
    // The failure report may have marked the task failed already (the coordinated stop does so for
    // the task that reports): the failure asked for is in place, nothing is refused.
    if (has_conn && failing && tc::is_failed_state(cur)) return state_member(cur);
    py::object held = t.AbsCoreTask::SetGetTaskCondition(state_member(s));
    if (!PyLong_Check(held.ptr()) || int_value(held) != s) {
        // The report asks the task manager's proxy information (its data mutex, ranked before the
        // state mutex): once the task's locks are given back.
        const ec::Code code = is(self, NM("_isCoreThread")) ? ec::VFE_00220 : ec::VFE_00202;
        AfterLocks::defer([code] { vlogfront::log_oec(true, coreerrorcodes::code(code)); });
        return held;
    }
    if (has_conn) {
        // The connection's record update reads the task's state when it runs, and may ask the
        // application's members (the thread's, its mirror's): once the task's locks are given back.
        AfterLocks::defer([conn, task = py::reinterpret_borrow<py::object>(self)] { update_conn_record(conn, task); });
        if (!set_only && (s == tc::kDone || s == tc::kCanceled))  // terminated, not failed
            AfterLocks::defer([&t, task = py::reinterpret_borrow<py::object>(self)] {
                py::object cid = t.GetLcCompID();
                if (is(cid, NM("isMainXtask")) && !t.is_main_xtask_stopped())
                    t.set_operational_state(cid, py::bool_(false), task);
            });
    }
    return held;
}
}  // namespace

py::object check_own_condition(py::handle self, py::handle new_state, bool set_only) {
    // An exact engine task asked for a state of the record's enumeration: in C++; anything else
    // the lifecycle client's way, by name.
    py::handle any_state = taskcondition::state(taskcondition::kInitialized);
    if (Py_TYPE(new_state.ptr()) == Py_TYPE(any_state.ptr())) {
        const ExactPart* e = nullptr;
        void* v = nullptr;
        if (AbsCoreTask* t = exact(self, e, v))
            return own_condition_change(self, *t, *e, v, static_cast<taskcondition::State>(int_value(new_state)),
                                        set_only);
    }
    return lcdelegateclient::hmpkustz(self, new_state, set_only);
}

void set_conn_update(int (*update)(py::handle conn, py::handle task)) { g_conn_update = update; }

bool update_conn_record(py::handle conn, py::handle task) {
    const int done = g_conn_update ? g_conn_update(conn, task) : -1;
    if (done >= 0) return done == 1;
    return truth(conn.attr(NM("_UpdateUTD"))(task));
}

py::object check_set_condition(py::handle self, taskcondition::State st, bool set_only) {
    // An exact engine task keeps the members the change stands in for: in C++; anything else by name.
    const ExactPart* e = nullptr;
    void* v = nullptr;
    if (AbsCoreTask* t = exact(self, e, v)) return own_condition_change(self, *t, *e, v, st, set_only);
    return self.attr(names().check_set.get())(taskcondition::state(st), py::bool_(set_only));
}

bool changes_condition_in_cpp(py::handle self) {
    const ExactPart* e = nullptr;
    void* v = nullptr;
    return exact(self, e, v) != nullptr;
}

bool set_condition_or_after_locks(py::handle self, taskcondition::State st) {
    const ExactPart* e = nullptr;
    void* v = nullptr;
    if (AbsCoreTask* t = exact(self, e, v)) return own_condition_change(self, *t, *e, v, st, false), true;
    AfterLocks::defer([task = py::reinterpret_borrow<py::object>(self), st] { check_set_condition(task, st); });
    return false;
}

void update_dyn_tlb(py::handle self, py::handle euRNumber, py::handle xphaseID, py::handle tskState,
                    py::handle bCleanedUp) {
    update_dyn_tlb_of(part(self), euRNumber, xphaseID, tskState, bCleanedUp);
}

void update_dyn_tlb_of(AbsCoreTask& t, py::handle euRNumber, py::handle xphaseID, py::handle tskState,
                       py::handle bCleanedUp) {
    if (t.dtlb.is_none()) return;
    // The engine's own dynamic block directly (it holds the block where its update may run
    // Python code), any other by name.
    if (lcwatchtlb::update_dyn_tlb(t.dtlb, euRNumber, xphaseID, tskState, bCleanedUp)) return;
    update_dyn_tlb_by_name(t.dtlb, euRNumber, xphaseID, tskState, bCleanedUp);
}

LcTlbAsked ask_lc_tlb(py::handle self) {
    LcTlbAsked a;
    a.emblem = part(self).tb;
    // the badge's queries: a badge that keeps its own is read in C++, any other by name
    taskemblem::BadgeView view;
    const bool own_badge = !a.emblem.is_none() && taskemblem::exact_view(a.emblem, view);
    a.excluded =
        !a.emblem.is_none() && ((own_badge ? view.auto_enclosed : truth(a.emblem.attr(names().auto_encl.get()))) ||
                                truth(a.emblem.attr(names().cc_thread.get())));
    if (a.excluded) return a;
    a.xcard = self.attr(names().xcard.get());
    a.drives = a.emblem.is_none() ? py::object(py::bool_(false))
               : own_badge        ? py::object(py::bool_(view.driving))
                                  : a.emblem.attr(names().driving.get());
    return a;
}

py::object create_lc_tlb(py::handle self, const LcTlbAsked* asked) {
    AbsCoreTask& t = part(self);
    if (!t.dtlb.is_none()) return t.dtlb;
    // What was asked ahead stands while the task keeps the badge it was asked of.
    const LcTlbAsked a = asked && asked->emblem.is(t.tb) ? *asked : ask_lc_tlb(self);
    py::object cls = tlb_class();
    if (a.excluded) {
        if (cls.is_none()) return none();
        t.dtlb = cls.attr(names().dummy.get())();
        return t.dtlb;
    }
    if (!state_is(self, &taskcondition::is_running) || cls.is_none()) return none();
    if (!lcwatchtlb::create_dyn_tlb(cls, self, a.emblem, a.xcard, a.drives, t.dtlb))
        t.dtlb = cls.attr(names().create_tlb.get())(self, a.emblem, a.xcard, a.drives);
    if (!t.dtlb.is_none()) {
        py::object xr = self.attr(names().xr.get());
        py::object ph = t.tphid;
        py::object st = self.attr(names().cond_id.get());
        update_dyn_tlb(self, xr, ph, st, py::handle());
    }
    return t.dtlb;
}

namespace {
[[gnu::always_inline]] inline void set_xphase_of(AbsCoreTask& p, py::handle xphaseID) {
    p.tphid = py::reinterpret_borrow<py::object>(xphaseID);
    if (p.dtlb.is_none() || lcwatchtlb::update_dyn_tlb_phase(p.dtlb, xphaseID)) return;
    update_dyn_tlb_by_name(p.dtlb, py::handle(), xphaseID, py::handle(), py::handle());
}
}  // namespace

void set_task_xphase(py::handle self, py::handle xphaseID) {
    // A registered task that keeps the members: its validity and its part from one look-up.
    if (exact_set_task_xphase(self, xphaseID)) return;
    if (!is_invalid(self)) set_xphase_of(part(self), xphaseID);
}

bool exact_set_task_xphase(py::handle self, py::handle xphaseID, AbsCoreTask** part) {
    const ExactPart* e = nullptr;
    void* v = nullptr;
    AbsCoreTask* t = exact(self, e, v);
    if (!t) return false;
    if (!e->invalid(v)) set_xphase_of(*t, xphaseID);  // an invalid task keeps its phase
    if (part) *part = t;
    return true;
}

namespace {
void (*g_clean_up_observer)(py::handle) = nullptr;
}  // namespace

void set_clean_up_observer(void (*observer)(py::handle task)) { g_clean_up_observer = observer; }

void abs_init(py::handle self) {
    AbsCoreTask& t = part(self);
    t.owner.obj = self.ptr();
    pcfaulthandler::init_handler(self, &t);
    // (_ICoreTask's own __init__ sets nothing.)
    t.tb = t.te = t.uc = t.tst = t.mst = t.dht = t.ctlb = t.dtlb = none();
    t.sr = py::reinterpret_borrow<py::object>(g_scr_na.get());
    t.abm = py::reinterpret_borrow<py::object>(g_bm_na.get());
    t.set_run_number(py::reinterpret_borrow<py::object>(g_minus_one.get()));
    t.tcid = py::reinterpret_borrow<py::object>(g_ctx_dont_care.get());
    t.ptcid = t.tcid;
    t.tphid = py::reinterpret_borrow<py::object>(g_xph_na.get());
}

void abs_clean_up(py::handle self) {
    AbsCoreTask& t = part(self);
    if (g_clean_up_observer && !t.tb.is_none()) g_clean_up_observer(self);
    if (!t.tst.is_none()) {
        update_dyn_tlb(self, py::handle(), py::handle(), py::handle(), py::bool_(true));
        t.PcFaultHandler::clean_up();
    }
    t.set_run_number(none());
    t.uc = t.dht = t.abm = t.dtlb = none();
    t.ptcid = t.tcid;
    t.tcid = none();
    t.tphid = t.ctlb = none();
    for (py::object AbsCoreTask::*m : {&AbsCoreTask::tst, &AbsCoreTask::te, &AbsCoreTask::tb, &AbsCoreTask::mst}) {
        py::object o = t.*m;
        if (!o.is_none()) basetypes2::clean_up(o);
        t.*m = none();
    }
    t.ptcid = none();
}

py::handle abs_core_task_type() { return loaded(g_type, "acoretask"); }

namespace {
/// `_lcDynTLB` of a task: an exact engine task's read in C++, any other's by name.
py::object dyn_block(py::handle task) {
    if (AbsCoreTask* p = exact_part(task)) return p->dtlb;
    return getattr_or_none(task, NM("_lcDynTLB"));
}
}  // namespace

py::object join_shutdown_block(py::handle task, py::handle cur_task, bool* outside) {
    rv::assert_gil_held();
    if (outside) *outside = false;
    py::object own = dyn_block(task);
    py::object emblem = taskboard::task_badge(task);
    if (emblem.is_none() || !truth(emblem.attr(NM("isDrivingXTask")))) return own;
    py::object cur =
        cur_task.is_none() ? taskboard::published_cur_task(false) : py::reinterpret_borrow<py::object>(cur_task);
    if (cur.is(task)) return own;
    py::object dyn = cur.is_none() ? py::object(py::none()) : dyn_block(cur);
    // a dummy block stands for a task that takes no part in the shutdown
    if (dyn.is_none() || truth(dyn.attr(NM("_isDummyTLB")))) {
        if (outside) *outside = true;
        return py::none();
    }
    return dyn;
}

bool shutdown_ends_join(py::handle block) {
    rv::assert_gil_held();
    return !block.is_none() && truth(block.attr(NM("_isCsdsRunning")));
}

bool stop_request_ends_outside_join(bool csds) {
    rv::assert_gil_held();
    return !csds && !ssyscommons::coordinated_shutdown_begun() && ssyscommons::app_stop_requested();
}

bool is_abs_core_task(py::handle obj) {
    // The engine's own task classes derive from it (no class involved answers isinstance itself).
    if (find_exact(Py_TYPE(obj.ptr()))) return true;
    int r = PyObject_IsInstance(obj.ptr(), abs_core_task_type().ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

RV_MODULE(m) {
    taskboard::set_task_valid([](py::handle task) {
        if (!g_valid_members.keeps(task, NativeMembers::bit(0))) return -1;
        return valid_gate(task) ? 1 : 0;
    });
    taskboard::set_exact_task_links([](py::handle task, py::object* badge, py::object* conn) {
        AbsCoreTask* p = exact_part(task);
        if (!p) return false;
        if (badge) *badge = p->tb;
        if (conn) *conn = p->uc;
        return true;
    });
    taskboard::set_exact_task_view([](py::handle task, taskboard::TaskView& v) {
        AbsCoreTask* p = exact_part(task);
        if (!p) return false;
        v.exact = true;
        v.badge = p->tb;
        v.error = p->te;
        v.conn = p->uc;
        v.thread = p->dht;
        v.cease_block = p->ctlb;
        return true;
    });
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifcoretask");
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    g_tlb_module.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb"));
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_scr.set(tk.attr("_ETaskSelfCheckResultID"));
    g_bm.set(tk.attr("_EFwApiBookmarkID"));
    g_ctx.set(tk.attr("_ETaskApiContextID"));
    g_xph.set(tk.attr("_ETaskXPhaseID"));
    g_is_cur.set(tk.attr("_TaskKit").attr("IsCurPyThread"));
    g_scr_na.set(member_of(g_scr, "eScrNA"));
    g_bm_na.set(member_of(g_bm, "eNA"));
    g_ctx_dont_care.set(member_of(g_ctx, "eDontCare"));
    g_xph_na.set(member_of(g_xph, "eNA"));
    g_minus_one.set(py::int_(-1));
    bind_abs_core_task(m);
}

py::object exact_cease_state(py::handle self) {
    const ExactPart* e = nullptr;
    void* v = nullptr;
    AbsCoreTask* t = exact(self, e, v);
    if (!t) return py::object();
    return ceasetlb_state_of(*t);
}

bool exact_set_api_context(py::handle self, py::handle ctx) {
    const ExactPart* e = nullptr;
    void* v = nullptr;
    AbsCoreTask* t = exact(self, e, v);
    if (!t) return false;
    if (e->invalid(v)) return true;  // an invalid task keeps no context
    t->ptcid = t->tcid;
    t->tcid = py::reinterpret_borrow<py::object>(ctx);
    return true;
}

bool exact_set_fw_api_bookmark(py::handle self, py::handle bookmark) {
    const ExactPart* e = nullptr;
    void* v = nullptr;
    AbsCoreTask* t = exact(self, e, v);
    if (!t) return false;
    if (!e->invalid(v)) t->abm = py::reinterpret_borrow<py::object>(bookmark);  // an invalid task keeps none
    return true;
}

bool exact_set_lc_delegate(py::handle self, py::handle lcPxy) {
    const ExactPart* e = nullptr;
    void* v = nullptr;
    AbsCoreTask* t = exact(self, e, v);
    if (!t) return false;
    t->set_delegate(lcPxy, false);
    if (t->is_set() && !(e->propagate && e->propagate(self))) self.attr(names().propagate.get())();
    return true;
}

AbsCoreTask* exact_part(py::handle self) {
    const ExactPart* e = nullptr;
    void* v = nullptr;
    return exact(self, e, v);
}

AbsCoreTask* exact_part(py::handle self, bool& invalid) {
    const ExactPart* e = nullptr;
    void* v = nullptr;
    AbsCoreTask* t = exact(self, e, v);
    invalid = t && e->invalid(v);
    return t;
}

AbsCoreTask* exact_part_again(py::handle self, AbsCoreTask* p, bool& invalid) {
    // (an instance of a registered class answered `p`: its entry is there with its check)
    const ExactPart* e = find_exact(Py_TYPE(self.ptr()));
    if (!e || !e->invalid) return exact_part(self, invalid);
    invalid = e->invalid(pyinternals::simple_value(self.ptr()));
    return p;
}

py::object cease_state_of(const AbsCoreTask& t) { return ceasetlb_state_of(t); }

AbsCoreTask* read_part(py::handle self, bool& invalid) {
    ExactPart* e = find_exact(Py_TYPE(self.ptr()));
    if (!e) return nullptr;
    // a fully registered class answers every read; one registered for reads only, those reads
    bool (*check)(void*) = e->invalid ? e->invalid : e->read_invalid;
    if (!check) return nullptr;
    void* v = e->table->native<void>(self, e->invalid ? kTaskMembers : kReadMembers);
    if (!v) return nullptr;
    invalid = check(v);
    return e->up(v);
}

int read_state(py::handle self, bool (*pred)(int)) {
    bool invalid = false;
    return read_state(read_part(self, invalid), invalid, pred);
}

}  // namespace rv::acoretask
