// Runnable core: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore.
//
// Members of _AbsRunnable that subclasses may replace (the callbacks, _isSelfManaging*Queue,
// _GetMCApiMNL, the lifecycle hooks) are looked up by name on the object; the rest is read
// from the C++ part directly. The driving task and the other collaborators are reached
// through their attributes, by name.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskerror.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskprf.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskxsheet.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corequeue.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/sync.hpp"

namespace rv::runnablecore {
namespace internal {

namespace bt2 = basetypes2;
using bt2::AbsSlotsObject;

// Classes of other modules, kept at load (their modules are imported first).
Kept g_rbl_type, g_tag, g_step, g_guide, g_xsheet, g_mutex, g_time_alert, g_timeout, g_utconn, g_utagent, g_scr, g_ctx,
    g_xphase, g_feas, g_cease, g_state, g_ixpayload, g_ixunit, g_pc_type, g_lc_type, g_da_type, g_ni_owner, g_xcmd,
    g_pub_xcmd, g_itask_xcp, g_is_xt_xcp, g_progress, g_taskkit, g_registry, g_corecallable;
// This module's classes.
Kept g_plan, g_table, g_item, g_rbl, g_executor, g_xunit;
Kept g_cease_none;  // _ELcCeaseTLBState.eNone
/// The members of the step and tag enumerations in their order, kept at load: a construction
/// walks them without the host's enumeration iterator (members never change).
Kept g_steps_all, g_tags_all;

Kept g_cmds[4];

py::object get(py::handle o, py::handle name) { return getattr_or_none(o, name); }
void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }
void ureport(ec::Code code) { vlogfront::log_oec(false, coreerrorcodes::code(code)); }
bool isinst(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
namespace {
/// kept_member's look-up past its recent entries: the member kept for the process's life
/// (out of line: the look-up by name stays off the frames of the steps that find it recent).
[[gnu::noinline]] PyObject* found_member(py::handle enm, const char* name, bool or_none) {
    static std::map<std::pair<PyObject*, std::string>, Kept> found;
    auto key = std::make_pair(enm.ptr(), std::string(name));
    auto it = found.find(key);
    if (it == found.end()) {
        py::object v = or_none ? getattr_or_none(enm, py::str(name)) : py::object(enm.attr(name));
        it = found.find(key);  // another thread may have kept it meanwhile
        if (it == found.end())
            it = found.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple()).first;
        it->second.keep(std::move(v));
    }
    return it->second.ptr();
}
}  // namespace

/// Attribute `name` of a kept enumeration (none when it has no such member), looked up once
/// per enumeration and spelling: members never change. Every access with the GIL held.
py::handle kept_member(py::handle enm, const char* name, bool or_none) {
    rv::assert_gil_held();
    // Most callers pass a name of static storage, asked on every step: found again by the
    // address first (its text compared, so a buffer that held another name never matches).
    struct Recent {
        PyObject* enm;
        const char* at;
        std::string text;
        PyObject* member;  // kept in `found` for the process's life
    };
    constexpr size_t kRecent = 64;
    static std::vector<Recent> recent = [] {
        std::vector<Recent> v;
        v.reserve(kRecent);  // never grows beyond: its entries stay where they are
        return v;
    }();
    // The entry found last for a hash of the enumeration and the name's address, tried first.
    static std::array<int, kRecent> slot = [] {
        std::array<int, kRecent> a;
        a.fill(-1);
        return a;
    }();
    auto matches = [&](const Recent& r) { return r.enm == enm.ptr() && r.at == name && r.text == name; };
    const size_t h =
        ((reinterpret_cast<uintptr_t>(name) >> 3) ^ (reinterpret_cast<uintptr_t>(enm.ptr()) >> 4)) % kRecent;
    if (slot[h] >= 0 && matches(recent[static_cast<size_t>(slot[h])]))
        return recent[static_cast<size_t>(slot[h])].member;
    for (size_t i = 0; i < recent.size(); ++i)
        if (matches(recent[i])) {
            slot[h] = static_cast<int>(i);
            return recent[i].member;
        }
    PyObject* member = found_member(enm, name, or_none);
    if (recent.size() < kRecent) recent.push_back(Recent{enm.ptr(), name, name, member});
    return member;
}
py::object member(const Kept& enm, const char* name) {
    return py::reinterpret_borrow<py::object>(kept_member(enm.get(), name, false));
}
py::object class_name(py::handle self) { return py::type::handle_of(self).attr("__name__"); }
py::object text(tid::Id id) { return coretdbengine::get_text(id); }

namespace {
/// A class bound from C++ below _AbsRunnable (a framework service, the application task's
/// runnable) met by R(), with the offset of the AbsRunnable part in its C++ part (constant:
/// no base is virtual). A few; each class is kept with its entry for the process's life.
struct BoundSub {
    PyTypeObject* type;
    std::ptrdiff_t offset;
};
std::vector<BoundSub> g_bound_subs;  // GIL held
constexpr size_t kMaxBoundSubs = 32;
/// The classes (this class itself or bound subclasses, all kept) whose instances R() found
/// latest, with their offsets, the latest first: one runnable's steps ask for the same part again
/// and again, and a send asks in turn for the sender's, the dispatcher's and the receiver's. A
/// class found again by the slow road comes first, the others move down (the last one out).
constexpr size_t kRecentSubs = 4;
std::array<BoundSub, kRecentSubs> g_recent_subs{};
void remember_sub(const BoundSub& b) {
    for (const BoundSub& r : g_recent_subs)
        if (r.type == b.type) return;
    for (size_t i = kRecentSubs - 1; i > 0; --i) g_recent_subs[i] = g_recent_subs[i - 1];
    g_recent_subs[0] = b;
}

AbsRunnable& runnable_part(PyObject* o);
}  // namespace

/// The runnable's C++ part. Instances of this class, of its Python subclasses and of the
/// classes bound from C++ below it are found without the binding layer's look-up of the C++
/// type by name (every step asks for it); other objects take the generic cast. A class found
/// among the recent ones moves to the first place: one runnable's steps ask for its part several
/// times in a row, and the next asks find it first.
AbsRunnable& R(py::handle self) {
    PyObject* o = self.ptr();
    PyTypeObject* tp = Py_TYPE(o);
    if (tp == g_recent_subs[0].type)
        if (void* v = pyinternals::simple_value(o))
            return *reinterpret_cast<AbsRunnable*>(static_cast<char*>(v) + g_recent_subs[0].offset);
    for (size_t i = 1; i < kRecentSubs; ++i)
        if (tp == g_recent_subs[i].type) {
            void* v = pyinternals::simple_value(o);
            if (!v) break;
            std::swap(g_recent_subs[0], g_recent_subs[i]);
            return *reinterpret_cast<AbsRunnable*>(static_cast<char*>(v) + g_recent_subs[0].offset);
        }
    return runnable_part(o);
}

namespace {
[[gnu::noinline]] AbsRunnable& runnable_part(PyObject* o) {
    py::handle self(o);
    PyTypeObject* tp = Py_TYPE(o);
    auto* cls = reinterpret_cast<PyTypeObject*>(g_rbl.get().ptr());
    if (cls && tp == cls)
        if (void* v = pyinternals::simple_value(o)) {
            remember_sub({cls, 0});
            return *static_cast<AbsRunnable*>(v);
        }
    for (const BoundSub& b : g_bound_subs)
        if (b.type == tp) {
            if (void* v = pyinternals::simple_value(o)) {
                remember_sub(b);
                return *reinterpret_cast<AbsRunnable*>(static_cast<char*>(v) + b.offset);
            }
            break;
        }
    if (cls && PyObject_TypeCheck(o, cls)) {
        if (tp != cls)
            if (AbsRunnable* p = g_rbl_members.native<AbsRunnable>(o, 0)) return *p;  // an application's runnable
        if (AbsRunnable* p = pyinternals::part_or_null<AbsRunnable>(o)) return *p;
        // A C++ subclass (a framework service): its part through the registered up-casts,
        // and the class kept with the offset found when it is itself bound from C++.
        if (AbsRunnable* p = pyinternals::base_part_or_null<AbsRunnable>(o)) {
            void* v = pyinternals::simple_value(o);
            if (v && pyinternals::registered_part(tp) && g_bound_subs.size() < kMaxBoundSubs) {
                Py_INCREF(reinterpret_cast<PyObject*>(tp));
                g_bound_subs.push_back({tp, reinterpret_cast<char*>(p) - static_cast<char*>(v)});
            }
            return *p;
        }
    }
    return self.cast<AbsRunnable&>();
}
}  // namespace

// ---------------------------------------------------------------------------------------
// _AbsRunnable: accessors and names

/// The predicate of the task's state query `name` (an interned name), or null.
bool (*state_pred(py::handle name))(int) {
    using Pred = bool (*)(int);
    struct Query {
        PyObject* name;  // interned, kept for the process's life
        Pred pred;
    };
    static const std::vector<Query> kQueries = [] {
        const std::pair<const char*, Pred> table[] = {
            {"isStarted", &pred_isStarted},
            {"isPendingRun", [](int s) { return s == taskcondition::kPendingRun; }},
            {"isRunning", &pred_isRunning},
            {"isDone", [](int s) { return s == taskcondition::kDone; }},
            {"isCanceled", [](int s) { return s == taskcondition::kCanceled; }},
            {"isFailed", &pred_isFailed},
            {"isTerminating", &pred_isTerminating},
            {"isTerminated", &pred_isTerminated},
            {"isStopping", &pred_isStopping},
            {"isCanceling", &pred_isCanceling},
            {"isPendingStopRequest", &pred_isPendingStopRequest},
            {"isPendingCancelRequest", &pred_isPendingCancelRequest},
            {"isAborting", &pred_isAborting},
        };
        std::vector<Query> v;
        for (const auto& [n, f] : table) v.push_back({Kept::interned(n).get().ptr(), f});
        return v;
    }();
    for (const Query& q : kQueries)
        if (q.name == name.ptr()) return q.pred;
    return nullptr;
}

/// A boolean query of the driving task (a state query of an exact engine task in C++);
/// false without one.
bool task_is(const AbsRunnable& r, py::handle name) {
    if (r.ft.is_none()) return false;
    if (bool (*pred)(int) = state_pred(name)) {
        const int a = acoretask::exact_state(r.ft, pred);
        if (a >= 0) return a != 0;
    }
    return is(r.ft, name);
}
bool task_state(const AbsRunnable& r, bool (*pred)(int), py::handle (*name)()) {
    if (r.ft.is_none()) return false;
    int a = acoretask::exact_state(r.ft, pred);
    // isRunning is one of the reads that a class registered for reads keeps (the framework main
    // task's): read in C++ too while it does.
    if (a < 0 && pred == &pred_isRunning) a = acoretask::read_state(r.ft, pred);
    return a >= 0 ? a != 0 : is(r.ft, name());
}
const void* task_record(const AbsRunnable& r) {
    if (r.ft.is_none()) return nullptr;
    // An exact engine task, or the framework main task (read_part): the record its state changes
    // are signalled on.
    bool invalid = false;
    acoretask::AbsCoreTask* t = acoretask::exact_part(r.ft);
    if (!t) t = acoretask::read_part(r.ft, invalid);
    return t ? taskcondition::change_record(t->tst) : nullptr;
}

/// A value of the driving task; none without one.
py::object task_get(const AbsRunnable& r, py::handle name) { return r.ft.is_none() ? py::none() : get(r.ft, name); }

bool guide_provides(const AbsRunnable& r, py::handle name, int bit) {
    if (r.ag.is_none()) return false;
    if (Py_TYPE(r.ag.ptr()) == reinterpret_cast<PyTypeObject*>(g_guide.ptr())) {
        py::object mask = taskkit::rbl_guide_api_mask(r.ag);
        if (!mask) mask = get(r.ag, NM("apiMask"));
        if (mask.is_none()) return false;
        if (Py_TYPE(mask.ptr()) == reinterpret_cast<PyTypeObject*>(g_tag.ptr())) return (int_value(mask) >> bit) & 1;
    }
    return is(r.ag, name);
}
void inc_eu_r_number(const AbsRunnable& r) {
    if (r.ft.is_none()) return;
    bool invalid = false;
    if (acoretask::AbsCoreTask* t = acoretask::exact_part(r.ft, invalid)) return advance_run_number(r, *t, invalid);
    call_by_name(r.ft, NM("_IncEuRNumber"));
    if (!r.utc.is_none()) ifxtaskapi::inc_conn_run_number(r.utc);
}
void advance_run_number(const AbsRunnable& r, acoretask::AbsCoreTask& t, bool invalid) {
    // what the exact task's _IncEuRNumber runs (nothing for an invalid task)
    if (!invalid) t.IncValidRunNumber();
    if (!r.utc.is_none()) ifxtaskapi::inc_conn_run_number(r.utc);
}
py::object task_error(const AbsRunnable& r) {
    if (r.ft.is_none()) return py::none();
    if (acoretask::AbsCoreTask* t = acoretask::exact_part(r.ft)) return t->te;  // its taskError
    return get(r.ft, NM("taskError"));
}
/// isErrorFree of a task's error record: read in C++ for the engine's own records.
bool error_free(py::handle te) {
    const int f = coretaskerror::exact_error_free(te);
    return f >= 0 ? f != 0 : is(te, NM("isErrorFree"));
}
py::object self_check_result(const AbsRunnable& r) {
    if (r.ft.is_none()) return py::none();
    if (acoretask::AbsCoreTask* t = acoretask::exact_part(r.ft)) return t->sr;  // its _selfCheckResult
    return get(r.ft, NM("_selfCheckResult"));
}

py::object task_emblem(const AbsRunnable& r) {
    if (r.ft.is_none()) return py::none();
    if (acoretask::AbsCoreTask* t = acoretask::exact_part(r.ft)) return t->tb;
    return get(r.ft, NM("taskEmblem"));
}
py::object task_id(const AbsRunnable& r) {
    py::object e = task_emblem(r);
    if (e.is_none()) return py::none();
    if (taskemblem::exact_valid(e) >= 0) return taskemblem::task_uid(e);  // an exact badge in C++
    return get(e, NM("dtaskUID"));
}
py::object dtask_name(const AbsRunnable& r) {
    py::object e = task_emblem(r);
    return e.is_none() ? py::none() : get(e, NM("dtaskName"));
}
py::object dtask_profile(const AbsRunnable& r) {
    if (!r.tp.is_none() || r.ft.is_none()) return r.tp;
    return get(r.ft, NM("_dtaskProfile"));
}
/// The driving task's ceaseTLBState (in C++ for an exact engine task); none without a task.
py::object task_cease_state(const AbsRunnable& r) {
    if (r.ft.is_none()) return py::none();
    if (py::object s = acoretask::exact_cease_state(r.ft)) return s;
    return get(r.ft, NM("ceaseTLBState"));
}
py::object cease_state(const AbsRunnable& r) {
    py::object s = task_cease_state(r);
    return s.is_none() ? member(g_cease, "eNone") : s;
}
bool in_cease_mode(const AbsRunnable& r) {
    if (r.ft.is_none()) return false;
    py::object s = task_cease_state(r);
    if (s.ptr() == g_cease_none.ptr()) return false;  // the member whose _isNone holds
    return !s.is_none() && !is(s, NM("_isNone"));
}
py::object xr_number(const AbsRunnable& r) {
    return r.ft.is_none() ? py::object(py::int_(0)) : get(r.ft, NM("xrNumber"));
}

py::object update_name(py::handle self) {
    AbsRunnable& r = R(self);
    py::object name = dtask_name(r);
    if (name.is_none()) {
        py::object prf = dtask_profile(r);
        if (!prf.is_none() && is(prf, NM("isValid"))) name = get(prf, NM("dtaskName"));
    }
    r.rn = name.is_none() ? class_name(self) : text(tid::eMisc_TNPrefix_Runnable) + name;
    return r.rn;
}
py::object runnable_name(py::handle self) {
    AbsRunnable& r = R(self);
    if (r.t.is_none()) return class_name(self);
    if (r.rn.is_none()) update_name(self);
    return r.rn;
}
py::object log_prefix(py::handle self) {
    return text(tid::eMisc_LogPrefix_Runnable) + text(tid::eMisc_Shared_FmtStr_010).attr("format")(runnable_name(self));
}

}  // namespace internal

using namespace internal;

namespace internal {

// ---------------------------------------------------------------------------------------
// Commands, exceptions and the small task forwards the run uses

/// `ConvertFrom`: a member of the command enumeration converts to itself (no call for it); while
/// the class keeps its own ConvertFrom, its C++ body converts anything else; a replacement is
/// called by name.
py::object convert_cmd(py::handle v) {
    if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(g_xcmd.get().ptr()))
        return py::reinterpret_borrow<py::object>(v);
    return basetypes::class_convert_exec_cmd(v);
}
py::object map_state_cmd(py::handle self) { return map_state(self); }
bool cmd_is_other(py::handle c, Cmd v) { return !c.is_none() && isinst(c, g_xcmd) && int_value(c) == v; }
py::object progress(const char* name) { return member(g_progress, name); }
py::object state_member(taskcondition::State s) { return py::reinterpret_borrow<py::object>(taskcondition::state(s)); }
/// The abort state of a step by its name; eProcessingAborted where the task-state
/// enumeration has no member of that name.
py::object abort_state(const char* name) {
    py::object st = py::reinterpret_borrow<py::object>(kept_member(g_state.get(), name, true));
    return st.is_none() ? state_member(taskcondition::kProcessingAborted) : st;
}

namespace {
/// A task that is not an exact engine task: its own _SetTaskXPhase, by name.
[[gnu::noinline]] void set_task_xphase_by_name(py::handle ft, py::handle phase) {
    call_by_name(py::reinterpret_borrow<py::object>(ft), NM("_SetTaskXPhase"), phase);
}
}  // namespace

void set_task_xphase(const AbsRunnable& r, py::handle phase) {
    if (r.ft.is_none()) return;
    // An exact task's _SetTaskXPhase in C++; any other task by name.
    if (!acoretask::exact_set_task_xphase(r.ft, phase)) set_task_xphase_by_name(r.ft, phase);
}
void set_xphase(py::handle self, const char* phase) { set_xphase(self, member(g_xphase, phase)); }
py::object set_task_xphase_then_self_check(const AbsRunnable& r, py::handle phase) {
    if (r.ft.is_none()) return py::none();
    // An exact task's part found once for both; the task is held while the phase set may ask a
    // replaced dynamic block.
    py::object ft = r.ft;
    acoretask::AbsCoreTask* t = nullptr;
    if (acoretask::exact_set_task_xphase(ft, phase, &t)) return t->sr;  // its _selfCheckResult
    set_task_xphase_by_name(ft, phase);
    return self_check_result(r);
}
// The runnable's phase set, next to the task's it runs (the fast road is one call deep).
void set_xphase(py::handle self, py::handle phase) {
    if (AbsRunnable* r = runnable_keeping(self, hook_bit(kRblSetTaskXPhase))) return set_task_xphase(*r, phase);
    py::reinterpret_borrow<py::object>(self).attr(hook_name(kRblSetTaskXPhase))(phase);
}
py::object set_xphase_then_self_check(py::handle self, py::handle phase) {
    if (AbsRunnable* r = runnable_keeping(self, hook_bit(kRblSetTaskXPhase)))
        return set_task_xphase_then_self_check(*r, phase);
    py::reinterpret_borrow<py::object>(self).attr(hook_name(kRblSetTaskXPhase))(phase);
    return self_check_result(R(self));
}
void set_context(const AbsRunnable& r, py::handle ctx) {
    if (r.ft.is_none() || acoretask::exact_set_api_context(r.ft, ctx)) return;
    call_by_name(r.ft, NM("_SetTaskApiContext"), ctx);
}
void set_context(const AbsRunnable& r, const char* ctx) { set_context(r, member(g_ctx, ctx)); }
py::object get_context(const AbsRunnable& r) {
    if (r.ft.is_none()) return member(g_ctx, "eDontCare");
    if (acoretask::AbsCoreTask* t = acoretask::exact_part(r.ft)) return t->GetTaskApiContext();
    return get(r.ft, NM("taskApiContext"));
}

bool plan_has(const AbsRunnable& r, const char* step) {
    return !r.xp.is_none() && plan_has(r, kept_member(g_step.get(), step, false));
}

bool running(const AbsRunnable& r) { return RV_TASK_IS(r, isRunning); }
bool aborting(const AbsRunnable& r) { return RV_TASK_IS(r, isAborting); }

bool outside_cease(const acoretask::AbsCoreTask& t) {
    return t.ctlb.is_none() || acoretask::cease_state_of(t).ptr() == g_cease_none.ptr();
}

TaskView::TaskView(const AbsRunnable& r) : ft(r.ft) {
    if (!ft.is_none()) p = acoretask::exact_part(ft, invalid);
}

[[gnu::always_inline]] inline int TaskView::read_word(int& word) const {
    if (rec && p && !invalid && p->tst.ptr() == rec_held.ptr()) {
        word = rec->st.load();
        return 1;
    }
    taskcondition::TaskCondition* found = nullptr;
    const int k = acoretask::read_state_word(p, invalid, word, found);
    if (found) {
        rec_held = p->tst;
        rec = found;
    }
    return k;
}

int TaskView::read_state(bool (*pred)(int)) const {
    int word = 0;
    const int k = read_word(word);
    return k > 0 ? (pred(word) ? 1 : 0) : k;
}

int TaskView::read_kept_state(bool (*pred)(int)) {
    state_kind = read_word(state_word);
    return state_kind > 0 ? (pred(state_word) ? 1 : 0) : state_kind;
}

int TaskView::kept_state(bool (*pred)(int)) const {
    if (state_kind == -2) return read_state(pred);
    return state_kind > 0 ? (pred(state_word) ? 1 : 0) : state_kind;
}

/// aborting(r) || in_cease_mode(r), `v` the view of r's task: an exact engine task that is not
/// aborting and outside any cease mode answered from its part (the reading kept in the view for
/// the error evaluation that follows; none where the answer was asked otherwise).
bool aborting_or_ceasing(const AbsRunnable& r, TaskView& v) {
    if (v.ft.is_none()) return false;
    if (acoretask::AbsCoreTask* p = v.p) {
        const int a = v.read_kept_state(&pred_isAborting);
        if (a > 0) return true;
        if (a == 0 && outside_cease(*p)) return false;
    }
    v.state_kind = -2;
    return aborting(r) || in_cease_mode(r);
}

/// A caught exception made ready for the runnable's handling: a framework exception and a
/// task exception of the framework's own pass as they are, every other one (a system exit
/// and an interrupt included) is wrapped with its formatted traceback.
py::object for_handling(py::error_already_set& e) {
    py::object x = e.value();
    const bool task_xcp = isinst(x, g_itask_xcp);
    if (task_xcp || isinst(x, qvxexception::root_base())) {
        if (!task_xcp || truth(g_is_xt_xcp.get()(x))) return x;
    }
    return qvxexception::wrap(x, logfront::traceback_of(e));
}

}  // namespace internal

// ---------------------------------------------------------------------------------------
// Exception handling and step evaluation

py::object internal::handle_xcp(py::handle self, py::handle xcp_, bool caught_by_api_xtor) {
    const AbsRunnable& r = R(self);
    if (r.ft.is_none()) return map_state_cmd(self);
    return call_by_name(r.ft, NM("_HandleXcp"), xcp_, py::bool_(caught_by_api_xtor));
}

namespace internal {

py::object exec_cmd(Cmd c) { return cmd(c); }
bool is_cmd(py::handle xcmd, Cmd c) { return cmd_is(xcmd, c); }

py::object api_executor(py::handle self, int tag) {
    const AbsRunnable& r = R(self);
    if (r.xtors.is_none()) return py::none();
    // The tag's member, made once per value (members of the kept enumeration never change); the
    // single-bit tags (every callback's) are found by their bit.
    static Kept by_bit[32];
    static std::map<int, Kept> tags;
    const bool one_bit = tag > 0 && (tag & (tag - 1)) == 0;
    Kept* kept = nullptr;
    if (one_bit) {
        kept = &by_bit[__builtin_ctz(static_cast<unsigned>(tag))];
    } else {
        auto it = tags.find(tag);
        if (it == tags.end())
            it = tags.emplace(std::piecewise_construct, std::forward_as_tuple(tag), std::forward_as_tuple()).first;
        kept = &it->second;
    }
    if (!*kept) kept->keep(g_tag.get()(tag));  // may switch threads: another may keep the member first
    return table_executor(r.xtors, kept->get());
}

/// _HMPKMU of the runnable: the client's own in C++ where its class keeps it (with the runnable's
/// monitoring query where it keeps that too), a replacement by name.
py::object mode_check(py::handle self) {
    if (AbsRunnable* r = runnable_keeping(self, hook_bit(kPcIsMonitoring) | hook_bit(kHMPKMU)))
        return lcdelegateclient::hmpkmu_with(self, *r, &monitoring);
    if (runnable_keeping(self, hook_bit(kHMPKMU))) return lcdelegateclient::hmpkmu(self);
    return py::reinterpret_borrow<py::object>(self).attr(hook_name(kHMPKMU))();
}

namespace {
/// The mode check after a callback: as mode_check, with the driving task read once into `view`
/// for it and for the error evaluation after it, and the runnable asked once for the members of
/// both (`owner`: its part where it keeps the evaluation's too). The view and `owner` are dropped
/// where the check took a road of the host-ran count (what they answer may have changed).
py::object mode_check_after(py::handle self, std::optional<TaskView>& view, AbsRunnable*& owner,
                            lcdelegateclient::FailureQueries& failure) {
    constexpr uint64_t kCheckHooks = hook_bit(kPcIsMonitoring) | hook_bit(kHMPKMU);
    AbsRunnable* r = runnable_keeping(self, kCheckHooks | kErrorOwnerHooks);
    owner = r;
    if (!r) r = runnable_keeping(self, kCheckHooks);
    if (!r) return mode_check(self);
    view.emplace(*r);
    const int a = monitoring_read(*view);
    if (a < 0) {
        view.reset();
        owner = nullptr;
        return lcdelegateclient::hmpkmu_with(self, *r, &monitoring);
    }
    const hostran::Since quiet("runnablecore:mode-check", true);
    // The proxy's failure queries are asked with the check's where the evaluation's owner questions
    // are answered too.
    py::object c = lcdelegateclient::hmpkmu_given(self, *r, a != 0, owner ? &failure : nullptr);
    if (!quiet.valid()) {
        view.reset();
        owner = nullptr;
    }
    return c;
}
}  // namespace

py::object eval_xr(py::handle self, py::handle executor, py::handle xres, ModeCheck check, py::handle abort_state,
                   bool skip_err_proc, Executor* own) {
    auto refuse = [&](ec::Code code) {
        const AbsRunnable& r = R(self);
        if (!r.ag.is_none() && !taskkit::rbl_guide_set_get_returned(r.ag, py::none(), false))
            call_by_name(r.ag, NM("_SetGetReturnedExecCmd"), py::none(), py::bool_(false));
        report(code);
        return cmd(kAbort);
    };
    if (!own && !executor.is_none() && Py_TYPE(executor.ptr()) != reinterpret_cast<PyTypeObject*>(g_executor.ptr()) &&
        !isinst(executor, g_executor))
        return refuse(ec::VFE_00972);
    if (!xres.is_none() && !PyBool_Check(xres.ptr()) && !isinst(xres, g_xcmd)) return refuse(ec::VFE_00973);
    py::object c;                              // the command so far (none before the step: go on)
    std::optional<TaskView> view;              // the driving task as the mode check after the callback read it
    AbsRunnable* owner = nullptr;              // the runnable's part where that check found it keeps kErrorOwnerHooks
    lcdelegateclient::FailureQueries failure;  // the proxy's failure queries as that check found them
    if (check == ModeCheck::kBefore) {
        c = mode_check(self);
        own = nullptr;  // the check may have run Python code: the executor is asked again
    }
    if (!c || cmd_is(c, kContinue)) {
        if (executor.is_none()) {
            c = convert_cmd(xres);
            if (cmd_is(c, kStop) && RV_TASK_IS(R(self), isCanceling)) c = cmd(kCancel);
        } else {
            c = converted_cmd(own ? execute_own(*own) : execute(executor));
        }
        if (cmd_is(c, kContinue) && check == ModeCheck::kAfter) c = mode_check_after(self, view, owner, failure);
    }
    const AbsRunnable* part = nullptr;  // the runnable's part, found once where it is needed
    if (cmd_is(c, kContinue) && !skip_err_proc) {
        // The abort and cease test and the error evaluation read the task from one look-up, and
        // the runnable's members from one question (the mode check's, where no Python code ran
        // since).
        part = owner ? owner : &R(self);
        if (!view || !view->ft.is(part->ft)) view.emplace(*part);
        // The test answered from the view keeps its reading; one asked otherwise may have run
        // Python code, and the runnable is asked again.
        if (!aborting_or_ceasing(*part, *view))
            c = converted_cmd(proc_errors(self, *view, view->state_kind != -2 ? owner : nullptr, &failure));
    }
    if (cmd_is(c, kContinue)) return c;
    const AbsRunnable& r = part ? *part : R(self);
    py::object new_state = py::none();
    if (cmd_is(c, kAbort)) {
        // The step's abort state (the caller holds it for the call), eProcessingAborted without one.
        if (!aborting(r))
            new_state = abort_state.is_none() ? state_member(taskcondition::kProcessingAborted)
                                              : py::reinterpret_borrow<py::object>(abort_state);
    } else if (running(r) || RV_TASK_IS(r, isPendingStopRequest) || RV_TASK_IS(r, isPendingCancelRequest)) {
        if (cmd_is(c, kCancel))
            new_state = state_member(taskcondition::kProcessingCanceled);
        else if (cmd_is(c, kStop))
            new_state = state_member(taskcondition::kProcessingStopped);
    }
    if (!new_state.is_none()) set_task_condition_of(self, new_state);
    return c;
}

bool clear_cur_user_error(py::handle self) {
    const AbsRunnable& r = R(self);
    py::object te = task_error(r);
    if (te.is_none() || error_free(te)) return true;
    if (is(te, NM("isUserError"))) {
        call_by_name(te, NM("ClearError"));
        return true;
    }
    if (!aborting(r) && !RV_TASK_IS(r, isFailed)) {
        if (!coretaskerror::is_app_fatal_error(te)) report(ec::VFE_00987);
        set_task_condition_of(self, state_member(taskcondition::kProcessingAborted));
    }
    return false;
}

}  // namespace internal

namespace {

using internal::ModeCheck;

py::object eval_xr_py(py::handle self, py::handle executor_, py::handle xres_, py::handle bCheckBefore_,
                      py::handle abortState_, py::handle bSkipErrProc_) {
    ModeCheck check = bCheckBefore_.is_none() ? ModeCheck::kNone
                      : truth(bCheckBefore_)  ? ModeCheck::kBefore
                                              : ModeCheck::kAfter;
    return internal::eval_xr(self, executor_, xres_, check, abortState_, truth(bSkipErrProc_));
}

// ---------------------------------------------------------------------------------------
// Run progress, teardown, setup, pre-run

py::object notify_run_progress(py::handle self, py::handle id) {
    const AbsRunnable& r = R(self);
    if (in_cease_mode(r)) return cmd(aborting(r) ? kAbort : kStop);
    if (!provides(self, NM("_isProvidingOnRunProgressNotification"))) return cmd(kContinue);
    py::object x = internal::api_executor(self, 1 << 8);
    if (!x.is_none()) call_by_name(x, NM("_SetExecutorParams"), id);
    return internal::eval_xr(self, x, py::none(), ModeCheck::kNone, abort_state("eRunProgressAborted"),
                             is(id, NM("isPostRunPhase")));
}

}  // namespace

py::object internal::execute_teardown_step(py::handle self) {
    if (!plan_has(R(self), "eTeardownExecutable")) return cmd(kContinue);
    internal::clear_cur_user_error(self);
    py::object x = internal::api_executor(self, 1 << 2);
    return internal::eval_xr(self, x, py::none(), ModeCheck::kAfter, abort_state("eTeardownAborted"));
}

namespace {

py::object execute_setup_step(py::handle self) {
    if (!plan_has(R(self), "eSetUpExecutable")) return cmd(kContinue);
    py::object x = internal::api_executor(self, 1 << 1);
    return internal::eval_xr(self, x, py::none(), ModeCheck::kAfter, abort_state("eSetupAborted"));
}

bool is_task_error_free(const AbsRunnable& r) {
    py::object te = task_error(r);
    return te.is_none() || error_free(te);
}

py::object fw_disp_rbl() { return get(g_rbl.get(), NM("_AbsRunnable__FwDispRbl")); }

/// The default filter of the runnable's task; none when it cannot be made.
py::object default_filter(const AbsRunnable& r) { return internal::create_default_dispatch_filter(task_id(r)); }

/// Registers the default filter of the runnable's task with the dispatcher; false refuses the
/// run (its pre-run then stops it). A refusal is a fatal error, except once the framework's
/// shutdown has begun (its services' stage or the coordinated shutdown): the dispatcher then
/// turns every registration away, and a task whose run begins only then has done nothing wrong.
bool register_default_filter(py::handle self) {
    const AbsRunnable& r = R(self);
    if (ssyscommons::is_subsys_msg_disabled() || is(r.t, NM("isFwDispatcherRunnable")) ||
        !provides(self, NM("_isProvidingExternalQueue")))
        return false;
    py::object disp = fw_disp_rbl();
    if (disp.is_none() || !internal::ask(disp, internal::kPubRunning)) return false;
    py::object f = default_filter(r);
    if (f.is_none()) return false;
    const bool ok = internal::forward_dispatch_filter_request(self, f, py::none(), true);
    if (!ok && !ssyscommons::shutdown_initiated())
        logfront::log_fatal_ec(coreerrorcodes::code(ec::FE_00037),
                               py::str("{} Failed to register default dispatch filter.").format(log_prefix(self)));
    return ok;
}

}  // namespace

/// Withdraws the default filter that the run registered (the outcome is not used).
void internal::withdraw_default_filter(py::handle self) {
    const AbsRunnable& r = R(self);
    if (ssyscommons::is_subsys_msg_disabled() || is(r.t, NM("isFwDispatcherRunnable")) ||
        !provides(self, NM("_isProvidingExternalQueue")))
        return;
    py::object disp = fw_disp_rbl();
    if (disp.is_none() || !internal::ask(disp, internal::kPubRunning)) return;
    py::object f = default_filter(r);
    if (f.is_none()) return;
    internal::forward_dispatch_filter_request(self, f, py::none(), false);
}

namespace {

/// Gives the start semaphore once; `given` records it for the other ways out of the body.
void give_start(py::handle sem, bool& given) {
    if (given || sem.is_none()) return;
    given = true;
    lockres::give(sem);
}

py::object execute_pre_run(py::handle self, py::handle semStart_, bool& start_given) {
    bool verdict = true;
    {
        const AbsRunnable& r = R(self);
        py::object te = task_get(r, NM("taskError"));
        if (r.ft.is_none()) {
            report(ec::VFE_00122);
            verdict = false;
        } else if (te.is_none() || is(te, NM("isFatalError")) || is(te, NM("isNoImpactFatalErrorByFrcLinkage"))) {
            report(ec::VFE_00124);
            verdict = false;
        } else {
            const bool skip = ssyscommons::is_subsys_msg_disabled() || fw_disp_rbl().is_none() ||
                              is(r.t, NM("isFwRunnable")) || !provides(self, NM("_isProvidingExternalQueue")) ||
                              is(r.t, NM("isFwDispatcherRunnable"));
            if (!skip) verdict = register_default_filter(self);
            if (verdict && !is_task_error_free(R(self))) call_by_name(te, NM("ClearError"));
        }
    }
    py::object c =
        internal::eval_xr(self, py::none(), py::bool_(verdict), ModeCheck::kBefore, abort_state("ePreRunAborted"));
    if (!semStart_.is_none()) {
        give_start(semStart_, start_given);
        call_by_name(g_taskkit.get(), NM("_HMVPR"));
    }
    return c;
}

// ---------------------------------------------------------------------------------------
// Run phase

py::object execute_custom_managed_ext_queue(py::handle self) {
    const AbsRunnable& r0 = R(self);
    py::object saved = get_context(r0);
    set_context(r0, "eProcExtQueue");
    py::object x = internal::api_executor(self, 1 << 6);
    set_xphase(self, "eRblProcExtQueue");
    py::object c = internal::eval_xr(self, x, py::none(), ModeCheck::kAfter);
    set_xphase(self, "eFwHandling");
    set_context(R(self), saved);
    return c;
}

/// Whether a stop, cancel or abort has been requested (or the run can no longer go on): the
/// cyclic pause ends early then.
bool stop_requested(const AbsRunnable& r) {
    return r.t.is_none() || !running(r) || aborting(r) || RV_TASK_IS(r, isPendingStopRequest) ||
           RV_TASK_IS(r, isPendingCancelRequest) || RV_TASK_IS(r, isStopping) || RV_TASK_IS(r, isCanceling);
}

/// The cycle pause: `ms` milliseconds on the monotonic clock, ended early by a stop, cancel
/// or abort request (the task signals each state change; an exact engine task on its record
/// alone, so that the pause wakes at its own task's changes, not at every task's), or by a
/// kick (kick_cycle). A framework runnable's pause also ends when the coordinated shutdown is
/// enabled meanwhile (the monitor signals it, unkeyed): its next step enters the shutdown
/// (the main runnable drives it, the others enter their cease mode) at once, not a cycle
/// later. GIL released while waiting.
void cycle_pause(py::handle self, long long ms) {
    const Deadline until = Deadline::in(static_cast<double>(ms) / 1000.0);
    const bool awaits_shutdown =
        !R(self).t.is_none() && is(R(self).t, NM("isFwRunnable")) && !internal::csds_enabled(R(self));
    auto stop = [&] {
        AbsRunnable& r = R(self);
        return stop_requested(r) || r.cycle_kick.exchange(false) || (awaits_shutdown && internal::csds_enabled(r));
    };
    if (const void* rec = task_record(R(self)))
        taskcondition::wait_state_on(rec, until, stop);
    else
        taskcondition::wait_state(until, stop);
}

py::object execute_run_phase(py::handle self) {
    const AbsRunnable& r0 = R(self);
    if (plan_has(r0, "eCustomManagedExternalQueue")) return execute_custom_managed_ext_queue(self);
    if (plan_has(r0, "eAutoManagedExternalQueue")) return internal::execute_auto_managed_ext_queue(self, false);

    const bool ext_per_cycle = plan_has(r0, "eAutoManagedExternalQueue_By_RunExecutable");
    const bool auto_int = plan_has(r0, "eAutoManagedInternalQueue_By_RunExecutable");
    const bool custom_int = plan_has(r0, "eCustomManagedInternalQueue_By_RunExecutable");
    const bool run_exe = plan_has(r0, "eRunExecutable");
    (void)run_exe;
    py::object cur = cmd(kContinue);
    const long long freq = int_value(get(r0.xc, NM("runPhaseFreqMS")));
    py::object aborted = state_member(taskcondition::kProcessingAborted);

    while (cmd_is(cur, kContinue)) {
        bool leave = false, invalid = false;
        std::optional<py::error_already_set> escaped;
        guarded(
            [&] {
                if (R(self).t.is_none()) {
                    invalid = true;
                    return;
                }
                inc_run_number(self);
                if (!internal::clear_cur_user_error(self)) {
                    leave = true;
                    return;
                }
                {
                    const AbsRunnable& r = R(self);
                    py::object v = aborting(r) ? py::object(py::none()) : py::object(py::bool_(running(r)));
                    cur = internal::eval_xr(self, py::none(), v, ModeCheck::kNone, py::none(), true);
                }
                if (!cmd_is(cur, kContinue)) return;
                if (!R(self).cbr.is_none()) call_by_name(R(self).cbr, NM("_DropInvalidTargets"));
                if (custom_int) {
                    cur = internal::execute_custom_managed_int_queue(self);
                    if (!cmd_is(cur, kContinue)) return;
                }
                if (auto_int) {
                    cur = internal::execute_auto_managed_int_queue(self);
                    if (!cmd_is(cur, kContinue)) return;
                }
                if (ext_per_cycle) {
                    cur = internal::execute_auto_managed_ext_queue(self, true);
                    if (!cmd_is(cur, kContinue)) return;
                }
                cur = internal::eval_xr(self, internal::api_executor(self, 1 << 0), py::none(), ModeCheck::kBefore,
                                        aborted);
                const AbsRunnable& r = R(self);
                if (cmd_is(cur, kContinue) && !running(r)) {
                    py::object v = aborting(r) ? py::object(py::none()) : py::object(py::bool_(false));
                    cur = internal::eval_xr(self, py::none(), v, ModeCheck::kNone);
                }
            },
            [&](py::error_already_set& e) {
                try {
                    cur = handle_xcp(self, for_handling(e), false);
                } catch (py::error_already_set& inner) {
                    escaped.emplace(std::move(inner));
                }
            });
        // Closing step.
        if (cmd_is(cur, kContinue)) {
            if (freq == 0) {
                cur = cmd(kStop);
                if (running(R(self)))
                    call_by_name(self, NM("_SetTaskCondition"), state_member(taskcondition::kProcessingStopped));
            } else {
                cycle_pause(self, freq);
            }
        }
        if (escaped) throw std::move(*escaped);
        if (invalid) return cmd(kAbort);
        if (leave) break;
    }
    return cur;
}

// ---------------------------------------------------------------------------------------
// Thread body

void main_sequence(py::handle self, py::handle semStart_, bool& start_given, bool with_setup) {
    set_xphase(self, "eFwHandling");
    execute_pre_run(self, semStart_, start_given);
    if (!running(R(self))) return;
    auto run_done = [&] {
        if (!aborting(R(self))) notify_run_progress(self, progress("eRunDone"));
    };
    if (with_setup) {
        notify_run_progress(self, progress("eReadyToRun"));
        if (running(R(self))) {
            set_context(R(self), "eSetup");
            execute_setup_step(self);
            set_context(R(self), "eDontCare");
        }
    }
    if (!running(R(self))) return run_done();
    notify_run_progress(self, progress(with_setup ? "eExecuteSetupDone" : "eReadyToRun"));
    if (!running(R(self))) return run_done();
    set_context(R(self), "eRun");
    execute_run_phase(self);
    set_context(R(self), "eDontCare");
    if (aborting(R(self))) return;
    if (running(R(self))) notify_run_progress(self, progress("eExecuteRunDone"));
    const AbsRunnable& r = R(self);
    if (!(in_cease_mode(r) || csds_enabled(r) || !plan_has(r, "eTeardownExecutable"))) {
        set_context(r, "eTeardown");
        execute_teardown_step(self);
        set_context(R(self), "eDontCare");
        notify_run_progress(self, progress("eExecuteTeardownDone"));
    }
    run_done();
}

void final_part(py::handle self, bool xcp_flag) {
    AbsRunnable& r = R(self);
    if (r.t.is_none()) {
        report(ec::VFE_00114);
        return;
    }
    py::object st = py::none();
    if (RV_TASK_IS(r, isTerminating))
        st = py::none();
    else if (xcp_flag)
        st = state_member(taskcondition::kProcessingAborted);
    else if (!RV_TASK_IS(r, isTerminated))
        st = state_member(taskcondition::kProcessingStopped);
    if (!st.is_none()) {
        report(ec::VFE_00565);
        call_by_name(self, NM("_SetTaskCondition"), st);
    }
    // The runnable takes no more pushes now: what its queue still holds will not be processed.
    // Reported before the run's semaphore is given, so a join finds the report made.
    give_up_left_messages(self, R(self).xq, agent_task_id(self));
    py::object task = R(self).ft;
    if (!task.is_none()) {  // without a driving task there is neither its state mutex nor a task to detach
        py::object sem;
        {
            lockresb::ResourceHold hold(get(task, NM("_tstMtx")));
            AbsRunnable& rr = R(self);
            sem = rr.s;
            rr.s = py::none();
        }
        if (!sem.is_none()) call_by_name(sem, NM("Give"));
        const AbsRunnable& r2 = R(self);
        if (task_is(r2, NM("isTerminated")) && !r2.t.is_none() && is(r2.t, NM("isXTaskRunnable")) &&
            plan_has(r2, "eTeardownExecutable")) {
            py::object board = call_by_name(self, NM("_PcGetTTaskBoard"));
            if (!board.is_none()) call_by_name(board, NM("_DetachTask"), task);
        }
    }
    prepare_cease_mode(self);
    execute_cease_mode(self);
}

void run_body(py::handle self, py::handle semStart_, bool& start_given) {
    const bool with_setup = plan_has(R(self), "eSetUpExecutable");
    bool xcp_flag = false;
    std::optional<py::error_already_set> escaped;
    guarded([&] { main_sequence(self, semStart_, start_given, with_setup); },
            [&](py::error_already_set& e) {
                xcp_flag = true;
                try {
                    handle_xcp(self, for_handling(e), false);
                } catch (py::error_already_set& inner) {
                    escaped.emplace(std::move(inner));
                }
            });
    give_start(semStart_, start_given);  // a pre-run that ended by an exception gave nothing yet
    final_part(self, xcp_flag);
    if (escaped) throw std::move(*escaped);
}

/// _Run: the thread body. Once handed in, `semStart_` is the body's: it is given exactly
/// once on every way out (by the pre-run, else before the final part, else on the way out
/// of an exception), since its starter waits for it without a time limit.
void run(py::handle self, py::handle semStart_) {
    bool given = false;
    try {
        run_body(self, semStart_, given);
    } catch (...) {
        if (!given && !semStart_.is_none()) {
            given = true;
            try {
                call_by_name(semStart_, NM("Give"));
            } catch (py::error_already_set&) {
                // the exception already on its way out is the one the caller gets
            }
        }
        throw;
    }
}

py::handle self_of(const AbsRunnable* r) { return pyinternals::instance_of(r); }

}  // namespace

namespace internal {

bool run_kept(py::handle rbl, py::handle sem) {
    if (!g_rbl_members.keeps(rbl, hook_bit(kRun))) return false;
    run(rbl, sem);
    return true;
}

void kick_cycle(py::handle rbl) {
    if (rbl.is_none() || !PyObject_TypeCheck(rbl.ptr(), reinterpret_cast<PyTypeObject*>(g_rbl.get().ptr()))) return;
    AbsRunnable& r = R(rbl);
    r.cycle_kick.store(true);
    // The kick is no state change: a pause keyed on the task's record is woken alone (no other
    // wait reads the flag, and no walk that counts state changes need look again).
    if (const void* rec = task_record(r))
        wake_keyed_waits(rec);
    else
        taskcondition::signal_state_change();
}

}  // namespace internal

py::object AbsRunnable::PushMessage(py::object msg_, py::object msgDump_, py::object pldDump_, py::object bCustomPL_,
                                    py::object customDesCB_, py::object callback_) {
    py::handle self = self_of(this);
    if (!self) return py::none();
    return self.attr("_PushMessage")(msg_, msgDump_, pldDump_, py::arg("bCustomPL_") = bCustomPL_,
                                     py::arg("customDesCB_") = customDesCB_, py::arg("callback_") = callback_);
}

/// The run and its steps, and the state queries.
void internal::bind_run(RunnableClass& cls) {
    const py::object N = py::none();
    auto priv = [](const char* n) { return mangle("_AbsRunnable", n); };
    cls.def("_Run", &run, py::arg("semStart_") = N)
        .def("_ExecuteTeardown",
             [](py::handle self) { return R(self).t.is_none() ? cmd(kStop) : execute_teardown_step(self); })
        .def(priv("__EvalXR").c_str(), &eval_xr_py, py::arg("executor_") = N, py::arg("xres_") = N,
             py::arg("bCheckBefore_") = N, py::arg("abortState_") = N, py::arg("bSkipErrProc_") = false)
        .def(priv("__ClearCurUserError").c_str(), &internal::clear_cur_user_error)
        .def(priv("__NotifyRunProgress").c_str(), &notify_run_progress, py::arg("eRunProgressID_"))
        .def(priv("__ExecuteTeardown").c_str(), &execute_teardown_step)
        .def(priv("__ExecuteSetUp").c_str(), &execute_setup_step)
        .def(priv("__ExecuteRunPhase").c_str(), &execute_run_phase)
        .def(priv("__ExecuteCustomManagedExtQueue").c_str(), &execute_custom_managed_ext_queue)
        .def(priv("__IsTaskErrorFree").c_str(), [](py::handle self) { return is_task_error_free(R(self)); })
        .def(priv("__RegisterDefaultDispatchFilter").c_str(), &register_default_filter)
        .def(priv("__PrepareLcCeaseMode").c_str(), &prepare_cease_mode)
        .def(priv("__ExecuteLcCeaseMode").c_str(), &execute_cease_mode);

    // State queries.
    fast(cls)
        .def_property_readonly("_isInvalid", [](const AbsRunnable& r) { return r.t.is_none(); })
        .def_property_readonly("_isStartable", &startable)
        .def_property_readonly("_isInLcCeaseMode", &in_cease_mode)
        .def_property_readonly("_isSelfManagingInternalQueue", [](py::handle) { return false; })
        .def_property_readonly("_isSelfManagingExternalQueue", [](py::handle) { return false; });
}

py::handle runnable_type() { return loaded(g_rbl, "runnablecore"); }

static void keep_neighbours() {
    py::module_ ifx = py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi");
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_rbl_type.set(tk.attr("_ERblType"));
    g_tag.set(tk.attr("_ERblApiFuncTag"));
    g_step.set(tk.attr("_ERblExecStepID"));
    g_tags_all.set(py::tuple(py::reinterpret_borrow<py::object>(g_tag.get())));
    g_steps_all.set(py::tuple(py::reinterpret_borrow<py::object>(g_step.get())));
    g_guide.set(tk.attr("_ARblApiGuide"));
    g_scr.set(tk.attr("_ETaskSelfCheckResultID"));
    g_ctx.set(tk.attr("_ETaskApiContextID"));
    g_xphase.set(tk.attr("_ETaskXPhaseID"));
    g_feas.set(tk.attr("_EProcessingFeasibilityID"));
    g_xsheet.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet").attr("_TaskXSheet"));
    g_mutex.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres").attr("_Mutex"));
    g_time_alert.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.timekit").attr("_TimeAlert"));
    g_timeout.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.gdeadline").attr("_Timeout"));
    g_cease.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb").attr("_ELcCeaseTLBState"));
    g_cease_none.set(g_cease.get().attr("eNone"));
    g_state.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition")
                    .attr("_TaskCondition")
                    .attr("_EState"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    g_ixpayload.set(py::module_::import("quarvex").attr("IXPayload"));
    g_ni_owner.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls")
                       .attr("_EErrorImpact")
                       .attr("eNIByOwnerCondition"));
    g_utconn.set(ifx.attr("_IUTaskConn"));
    g_utagent.set(ifx.attr("_IUTAgent"));
    g_ixunit.set(ifx.attr("_IXUnit"));
    g_pc_type.set(py::reinterpret_borrow<py::object>(pcfaulthandler::handler_type()));
    g_lc_type.set(py::reinterpret_borrow<py::object>(lcdelegateclient::client_type()));
    g_da_type.set(py::reinterpret_borrow<py::object>(ifdispenvoy::disp_agent_type()));
    g_xcmd.set(py::reinterpret_borrow<py::object>(py::type::handle_of(basetypes::exec_cmd(kContinue))));
    for (int c = kAbort; c <= kContinue; ++c) g_cmds[c + 1].set(basetypes::exec_cmd(c));
    py::module_ qvx = py::module_::import("quarvex");
    g_pub_xcmd.set(qvx.attr("EExecutionCmdID"));
    g_itask_xcp.set(qvx.attr("ITaskException"));
    g_is_xt_xcp.set(py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception").attr("_IsXTXcp"));
    g_progress.set(tk.attr("_ERunProgressID"));
    g_taskkit.set(tk.attr("_TaskKit"));
    g_corecallable.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.corecallable").attr("_CoreCallable"));
    g_registry.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog").attr("_DispatchRegistry"));
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifdispenvoy");
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi");
    keep_neighbours();
    bind_xunit(m);
    bind_runnable(m);
    internal::bind_queues(m, runnable_type());
    internal::keep_own_hooks();
    internal::register_runnable_binding();
    bind_executor(m);
    bind_lazy_exports(m);
}

}  // namespace rv::runnablecore
