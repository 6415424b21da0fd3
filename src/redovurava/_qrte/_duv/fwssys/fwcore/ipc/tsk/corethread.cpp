// Framework thread: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread.
//
// _CoreThread with its nested records _UTRefs and _XTaskExecutorTable. The base task
// (_AbsCoreTask), its state record, badge, card, profile and lifecycle client are reached
// through their attributes, by name; the thread's own fields are its C++ part. The XTask
// execution lives in the unit corethread/xtask.cpp, the construction in corethread/construction.cpp.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread.hpp"

#include <array>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/corecallable.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/acoreservice.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresg.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/ataskact.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskerror.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread/construction.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethreadprf.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchtlb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/pcfaulthandler.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgheadimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/messagedecls.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/hostapi.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::corethread {

NativeMembers g_members("_CoreThread",
                        {RV_TASK_MEMBERS,
                         "StartTask",
                         "_StartTask",
                         "_CreateThread",
                         "_SendMessage",
                         "_PcIsMonitoringLcModeChange",
                         "_tskState",
                         "_tskBadge",
                         "_tskError",
                         "_dHThrd",
                         "_xcard",
                         "_CoreThread__ag",
                         "_CoreThread__xtors",
                         "_CoreThread__isInLcCeaseMode",
                         "_isInLcCeaseMode",
                         "_IncEuRNumber",
                         "_HMPKMU",
                         "_ProcErrors",
                         "isCanceling",
                         "isFailed",
                         "isPendingStopRequest",
                         "isPendingCancelRequest",
                         "_PcIsLcDelegateSet",
                         "_PropagateLcDelegate",
                         "isValid",
                         "daprofile",
                         "sendOperator",
                         "isTerminating",
                         "isTerminated",
                         "_CoreThread__isCeaseCapable",
                         "_PcIsLcOperable",
                         "_SetUpPcEH",
                         "_isForeignErrorListener",
                         "_OnTENotification"},
                        NativeMembers::Classes::exact);

/// An interned attribute name, made once per spelling.
// Classes and enumerations of other modules, kept at load (their modules are imported first):
// those the construction unit reads, then the others.
Kept g_profile, g_xsheet, g_tag, g_taskkit, g_pythread, g_ttype, g_fwprofile;
// This module's class.
Kept g_cls;

/// Calls `f` with the positional `args` and the keyword arguments `kw` (name, value): the
/// keywords go straight into a dictionary (no per-value conversion machinery).
O call_kw(H f, std::initializer_list<std::pair<H, H>> kw, const py::tuple& args) {
    py::dict d;
    for (const auto& [k, v] : kw)
        if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    PyObject* r = PyObject_Call(f.ptr(), args.ptr(), d.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

namespace {

namespace bt2 = basetypes2;

Kept g_mutex, g_binsem, g_taskcond, g_emblem, g_callable, g_taskerr, g_taskerrx, g_xphase, g_bm, g_scr, g_actid,
    g_precheck, g_timeout, g_time_alert, g_fwsid, g_impact;
// The module's nested classes and the class-level dispatcher cache's name.
Kept g_utrefs, g_table, g_disp_cache;

/// The task's state predicates, read from its state record without a Python call (false
/// without a record, so false once the thread is cleaned up).
bool state_is(H self, bool (*pred)(int)) {
    CoreThread& t = part(self);  // the base's record, reached through this class's part
    if (t.invalid()) return false;
    taskcondition::TaskCondition* r = taskcondition::as_condition(t.tst);
    return r && pred(r->st.load());
}
bool st_done(int s) { return s == taskcondition::kDone; }
void ureport(ec::Code code) { vlogfront::log_oec(false, coreerrorcodes::code(code)); }
/// Member `name` (an interned name, NM) of the kept enumeration `enm`, found at its first use and
/// kept (members live as long as their class): for the steps of every start.
H kept_member(const Kept& enm, H name) {
    static auto* found = new std::vector<std::array<PyObject*, 3>>();  // process lifetime
    for (const auto& f : *found)
        if (f[0] == enm.ptr() && f[1] == name.ptr()) return f[2];
    O m = member(enm, name);
    found->push_back({enm.ptr(), name.ptr(), m.ptr()});
    return m.release();
}
O cmd(int c) { return basetypes::exec_cmd(c); }
enum Cmd : int { kAbort = -1, kStop = 1, kContinue = 2 };

/// Runs `f` holding the sync resource `mtx` (a _Mutex; none: not taken).
template <class F>
auto holding(O mtx, F&& f) {
    lockresb::ResourceHold h(std::move(mtx));
    return f();
}

bool invalid(H self) { return T(self).invalid(); }

/// The connection's members in C++ (set at load by the connection's module).
ConnHooks g_conn_hooks;

/// `conn._DisconnectUTask()`: in C++ while the connection keeps the engine's own, by name otherwise.
void disconnect_conn(H conn) {
    if (g_conn_hooks.disconnect && g_conn_hooks.disconnect(conn) >= 0) return;
    call_by_name(conn, NM("_DisconnectUTask"));
}

/// `conn._PcSetLcDelegate(delegate)`: in C++ while the connection keeps the engine's own, by name
/// otherwise.
void set_conn_lc_delegate(H conn, H delegate) {
    if (g_conn_hooks.set_lc_delegate && g_conn_hooks.set_lc_delegate(conn, delegate) >= 0) return;
    call_by_name(conn, NM("_PcSetLcDelegate"), delegate);
}

}  // namespace

void set_conn_hooks(const ConnHooks& hooks) {
    g_conn_hooks = hooks;
    acoretask::set_conn_update(hooks.update);  // every engine task's state change updates its connection
}

py::object CoreThread::GetLcCompID() {
    rv::assert_gil_held();
    return lc_comp_id(self());
}

/// The thread's state change: in C++ while it keeps the members involved, by name otherwise.
void set_condition(H self, taskcondition::State s) { acoretask::check_set_condition(self, s); }
void set_phase(H self, H phase) { acoretask::set_task_xphase(self, kept_member(g_xphase, phase)); }

namespace {

// ---------------------------------------------------------------------------------------
// _UTRefs: the user-task agent of the driven XTask (the agent belongs to the connection).

struct UTRefs : bt2::AbsSlotsObject {
    O a = py::none();
};

UTRefs& utrefs_part(H self) { return pyinternals::part_of_class<UTRefs>(self, g_utrefs.get()); }

/// _UTRefs._CleanUp: the agent dropped.
void utrefs_clean_up(H self) { utrefs_part(self).a = py::none(); }

void utrefs_init(H self, H utConn_) {
    bt2::init_root(self);
    utrefs_part(self).a = by_name(utConn_, NM("_utAgent"));
}

}  // namespace

/// A new _UTRefs of the connection `conn`, made as `_UTRefs(utConn_)` makes it, without the call
/// machinery.
O make_utrefs(H conn) {
    O r = pyinternals::allocate(g_utrefs.get());
    utrefs_init(r, conn);
    return r;
}

namespace {

void bind_utrefs(H scope) {
    auto cls = bt2::object_class<UTRefs, bt2::AbsSlotsObject>(scope, "_UTRefs");
    def_init(cls, &utrefs_init, py::arg("utConn_"));
    cls.def_property_readonly("_utAgent", [](const UTRefs& r) { return r.a; });
    cls.def("_ToString", [](H) { return basetypes::common_defines().attr("_STR_EMPTY"); });
    def_noargs<&utrefs_clean_up>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &utrefs_clean_up);
    g_utrefs.set(cls);
}

// ---------------------------------------------------------------------------------------
// _XTaskExecutorTable: the executors of the driven XTask under their callback tags.

struct XTable : bt2::AbsSlotsObject {
    O dx = py::none();
};
/// The table's look-up and its constructor, run in C++ for the class itself (a replacement is
/// called by name).
NativeMembers g_table_members("_XTaskExecutorTable", {"_GetApiExecutor", "__init__"}, NativeMembers::Classes::exact);
constexpr uint64_t kTableLookup = NativeMembers::bit(0), kTableInit = NativeMembers::bit(1);

O table_lookup(const XTable& t, H fid) {
    if (t.dx.is_none() || !isinst(fid, g_tag)) return py::none();
    // an exact member of the tags only: a plain integer of the same value is no tag
    if (!py::type::handle_of(fid).is(g_tag.get())) return py::none();
    PyObject* v = PyDict_GetItemWithError(t.dx.ptr(), fid.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<O>(v);
}

/// _XTaskExecutorTable._CleanUp: each executor cleaned up (the clean-up protocol in C++ while
/// it keeps a root's own CleanUp, else by name), then the executors dropped.
void table_clean_up(H self) {
    XTable& t = pyinternals::simple_part_or_cast<XTable>(self);
    if (t.dx.is_none()) return;
    O d = t.dx;
    // an executor whose clean-up raises ends the table's clean-up there
    for (auto kv : py::reinterpret_borrow<py::dict>(d)) bt2::call_clean_up(kv.second);
    if (PyDict_CheckExact(d.ptr()))
        PyDict_Clear(d.ptr());
    else
        d.attr("clear")();
    t.dx = py::none();
}

void table_init(H self, O dictExecutors_) {
    bt2::init_root(self);
    pyinternals::part_of_class<XTable>(self, g_table.get()).dx = std::move(dictExecutors_);
}

}  // namespace

/// A new table as `_XTaskExecutorTable(dictExecutors_)` makes it: its constructor run in C++
/// while the class keeps its own `__init__`, the class called otherwise.
O new_table(O dictExecutors) {
    if (!g_table_members.type_keeps(g_table.get(), kTableInit)) return g_table.get()(dictExecutors);
    O table = pyinternals::allocate(g_table);
    table_init(table, std::move(dictExecutors));
    return table;
}

namespace {

void bind_table(H scope) {
    auto cls = bt2::object_class<XTable, bt2::AbsSlotsObject>(scope, "_XTaskExecutorTable");
    g_table.set(cls);
    def_init(cls, &table_init, py::arg("dictExecutors_"));
    cls.def("_GetApiExecutor", &table_lookup, py::arg("fid_"));
    def_noargs<&table_clean_up>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &table_clean_up);
    g_table_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// Accessors

O dthread_profile(H self) { return T(self).tp; }

O start_stop_sem(H self) {
    if (invalid(self)) return py::none();
    return holding(O(part(self).mst), [&] { return T(self).s; });
}

bool hpka(H self) {
    O ag = T(self).ag;
    if (ag.is_none()) return false;
    O x = get(ag, NM("_xcmdReturn"));
    return !x.is_none() && is(x, NM("isAbort"));
}

O dx_unit(H self) {
    O utr = T(self).utr;
    if (utr.is_none()) return py::none();
    O agent = by_name(utr, NM("_utAgent"));
    return agent.is_none() ? py::none() : get(agent, NM("_xUnit"));
}

O log_prefix_of(H self, bool counter) {
    O out = text(tid::eMisc_LogPrefix_Thread);
    out = out + text(tid::eMisc_Shared_FmtStr_010).attr("format")(by_name(self, NM("dtaskName")));
    if (counter) out = out + text(tid::eMisc_LogPrefix_ExecCounter).attr("format")(by_name(self, NM("xrNumber")));
    return out;
}

// ---------------------------------------------------------------------------------------
// Cease load block

O cease_state_none() { return lcwatchtlb::cease_state(lcwatchtlb::kNone); }

}  // namespace

O dyn_block(H self) {
    if (acoretask::AbsCoreTask* t = acoretask::exact_part(self)) return t->dtlb;  // what lcDynamicTLB answers
    return get(self, NM("lcDynamicTLB"));
}

bool is_cease_capable(H self) {
    O dyn = dyn_block(self);
    return !dyn.is_none() && !is(dyn, NM("_isDummyTLB"));
}

O lc_cease_state(H self) {
    if (invalid(self)) return cease_state_none();
    O st = acoretask::exact_cease_state(self);  // in C++ while the thread keeps the task members
    if (!st) st = get(self, NM("ceaseTLBState"));
    return st.is_none() ? cease_state_none() : st;
}

bool is_in_lc_cease_mode(H self) {
    O st = lc_cease_state(self);
    O none = cease_state_none();
    if (st.is(none)) return false;
    if (Py_TYPE(st.ptr()) == Py_TYPE(none.ptr())) return int_value(st) != lcwatchtlb::kNone;
    return !is(st, NM("_isNone"));
}

O create_cease_tlb(H self, bool ending) {
    if (invalid(self) || !is_cease_capable(self)) return py::none();
    return call_by_name(self, NM("CreateLcCeaseTLB"), T(self).md, ending);
}

void update_cease_tlb(H self, bool ending) {
    O block = get(self, NM("_lcCeaseTLB"));
    if (block.is_none()) return;
    call_by_name(block, NM("UpdateCeaseState"), ending);
}

O lc_comp_id(H self) {
    using namespace lcdecls;
    if (invalid(self)) return lc_comp_id(kMiscComp);
    O emblem = O(part(self).tb);
    if (!emblem.is_none() && is(emblem, NM("isXTaskThread")))
        return lcdecls::lc_comp_id(is(emblem, NM("isMainXTaskThread")) ? kMainXTask : kXTask);
    if (is(self, NM("isAutoEnclosed"))) return lcdecls::lc_comp_id(kUThrd);
    return lcdecls::lc_comp_id(kFwThrd);
}

O log_prefix(H self) { return log_prefix_of(self, false); }

bool give_pending_start_sem(H self) {
    if (invalid(self)) return false;
    O sem = holding(O(part(self).mst), [&] {
        O s = T(self).s;
        T(self).s = py::none();
        return s;
    });
    if (sem.is_none()) return false;
    lockres::give(sem);
    return true;
}

O api_executor(H self, H fid) {
    O t = executor_table(self);
    if (t.is_none()) return py::none();
    // the table class itself in C++, without the generic cast's type look-up
    if (XTable* x = g_table_members.native<XTable>(t, kTableLookup)) return table_lookup(*x, fid);
    return call_by_name(t, NM("_GetApiExecutor"), fid);
}

O executor_table(H self) {
    CoreThread& t = T(self);
    if (t.xtors_due && !t.invalid() && !t.ag.is_none()) {
        // Python code runs while the table is made: a reader that made it meanwhile, or a
        // clean-up, leaves the slot settled, and this one is given back
        O made = new_executor_table(self);
        if (t.xtors_due) {
            t.xtors = made;
            t.xtors_due = false;
        } else if (!made.is_none()) {
            call_by_name(made, NM("CleanUp"));
        }
    }
    return t.xtors;
}

namespace {

// ---------------------------------------------------------------------------------------
// Thread body (host thread) and the inline start

/// Settles a thread whose body could not run: a start semaphore still in the slot is
/// taken out and given (its starter waits for it without limit), the refusal is reported,
/// and the condition moves to failed unless it is final already.
void refuse_body(H self, ec::Code code) {
    give_pending_start_sem(self);
    report(code);
    if (!invalid(self) && !state_is(self, &taskcondition::is_terminated_state))
        set_condition(self, taskcondition::kFailed);
}

void record_runtime_ids(H self, H host) {
    // The badge is read under the data mutex and asked and updated once it is given back (it may
    // be the application's; the ids it gets are the same from every thread that records them).
    O emblem = holding(T(self).md, [&] { return O(part(self).tb); });
    if (emblem.is_none()) return;
    O uid = get(emblem, NM("threadUID")), nid = get(emblem, NM("threadNID"));
    const bool native = taskkit::native_thread_ids_supported();
    if (uid.is_none() || (nid.is_none() && native)) {
        if (uid.is_none()) uid = py::int_(reinterpret_cast<std::intptr_t>(host.ptr()));
        if (nid.is_none() && native) nid = get(host, NM("native_id"));
        call_kw(by_name(emblem, NM("_UpdateRuntimeIDs")), {{NM("threadUID_"), uid}, {NM("threadNID_"), nid}});
    }
}

void release_held_resources(H task_id) {
    H guard = lockresg::instance();
    if (guard && !guard.is_none() && !task_id.is_none())
        call_by_name(guard, NM("ReleaseAcquiredLockResources"), task_id);
}

/// The end condition of a plain target that has returned (or raised, `raised`).
void settle_plain(H self, bool raised) {
    if (invalid(self) || state_is(self, &taskcondition::is_terminated_state)) return;
    if (raised || state_is(self, &taskcondition::is_aborting))
        set_condition(self, taskcondition::kFailed);
    else if (state_is(self, &taskcondition::is_canceling))
        set_condition(self, taskcondition::kCanceled);
    else
        set_condition(self, taskcondition::kDone);
}

}  // namespace

void thread_body(H self) {
    if (!state_is(self, &taskcondition::is_started)) return refuse_body(self, ec::VFE_00222);
    if (is(self, NM("isEnclosingPyThread"))) return refuse_body(self, ec::VFE_00223);
    O sem = start_stop_sem(self);
    T(self).s = py::none();
    if (sem.is_none()) return refuse_body(self, ec::VFE_00224);
    // the body's last step, however it ends (after the scopes below)
    struct BodyOver {
        acoretask::AbsCoreTask& p;
        ~BodyOver() { p.body_over = true; }
    } body_over{part(self)};

    // read once: a clean-up racing the end of the body cannot make it release nothing
    O task_id = get(self, NM("dtaskUID"));
    O host = O(part(self).dht);
    if (!host.is_none()) record_runtime_ids(self, host);
    set_condition(self, taskcondition::kRunning);
    O emblem = O(part(self).tb);
    const int drives = emblem.is_none() ? 0 : taskemblem::exact_driving(emblem, false);
    const bool driving = drives >= 0 ? drives != 0 : is(emblem, NM("isDrivingXTask"));
    if (driving) acoretask::create_lc_tlb(self);
    lockres::give(sem);
    call_by_name(g_taskkit.get(), NM("_HMVPR"));

    taskkit::CurTaskScope cur_task(self);  // the thread's own task, while the body runs
    taskboardimpl::OwnRowScope own_row;    // and the record of its row in the task table
    try {
        if (driving) {
            set_phase(self, NM("eFwHandling"));
            execute_xtask(self);
        } else {
            O prf = T(self).tp;
            O args = prf.is_none() ? py::tuple() : get(prf, NM("args"));
            O kwargs = prf.is_none() ? py::dict() : get(prf, NM("kwargs"));
            O target = prf.is_none() ? py::none() : get(prf, NM("threadTarget"));
            set_phase(self, NM("eRunningNonDrivingXTaskASyncThread"));
            py::tuple a = args.is_none() ? py::tuple() : py::tuple(args);
            py::dict kw = kwargs.is_none() ? py::dict() : py::dict(kwargs);
            if (!target.is_none()) call_app(target, a, kw);  // its result is dropped
            settle_plain(self, false);
        }
    } catch (py::error_already_set&) {
        // settled here (failed, held resources given back); the exception then goes on to
        // the host's thread hook
        run_reporting_unraisable("_CoreThread__HelperB", [&] {
            settle_plain(self, true);
            release_held_resources(task_id);
        });
        throw;
    }
    release_held_resources(task_id);
}

namespace {}  // namespace

void sync_start(H self) {
    set_condition(self, taskcondition::kRunning);
    O emblem = O(part(self).tb);
    if (!emblem.is_none() && is(emblem, NM("isDrivingXTask"))) {
        acoretask::create_lc_tlb(self);
        set_phase(self, NM("eFwHandling"));
        taskkit::CurTaskScope cur_task(self);  // the thread's own task, while the body runs
        taskboardimpl::OwnRowScope own_row;    // and the record of its row in the task table
        execute_xtask(self);
        return;
    }
    set_phase(self, NM("eRunningNonDrivingXTaskSyncThread"));
}

namespace {

// ---------------------------------------------------------------------------------------
// API bookmark of a calling task: switched for the time of an operation, then restored.

struct Bookmark {
    O task = py::none(), saved = py::none();
    Bookmark(H self, H curTask_) {
        O emblem = O(part(self).tb);
        if (curTask_.is_none() || emblem.is_none()) return;
        const int driving = taskemblem::exact_driving(emblem, false);  // by name for another badge
        if (driving == 0 || (driving < 0 && !is(emblem, NM("isDrivingXTask")))) return;
        task = py::reinterpret_borrow<O>(curTask_);
        saved = get(task, NM("fwApiBookmarkID"));
    }
    bool active() const { return !saved.is_none(); }
    void set(H value) const {
        if (active() && !acoretask::exact_set_fw_api_bookmark(task, value))
            call_by_name(task, NM("_SetFwApiBookmark"), value);
    }
    void set_under(H md, H value) const {
        if (active()) holding(py::reinterpret_borrow<O>(md), [&] { return set(value), 0; });
    }
};

/// The decision on operation `op` for thread `self` with its API mutex taken (into `api`): the
/// caller's pre-check, updated and asked by name before the take (acoretask::ask_then_take), or,
/// without one, decided under the mutex as a new pre-check would decide (ataskact::decide),
/// without building it.
ataskact::OpDecision pre_check(H self, H given, H op, std::optional<lockresb::ResourceHold>& api) {
    H op_id = kept_member(g_actid, op);
    O ma = T(self).ma;
    if (given.is_none()) {
        api.emplace(ma);
        return {O(), ataskact::decide(op_id, O(part(self).tst), O(part(self).dht), true)};
    }
    auto [answer, hold] = acoretask::ask_then_take(
        self, [&] { return ataskact::handed_answer(given, op_id); }, [&] { return lockresb::ResourceHold(ma); });
    api.emplace(std::move(hold));
    return {O(), answer};
}

// ---------------------------------------------------------------------------------------
// Start

/// `_PcIsLcOperable()` of thread `self`: the engine's proxy answers in C++ while the thread keeps
/// the class's own query; anything else is asked by name.
bool lc_operable(H self) {
    if (g_members.keeps(self, bit(kLcOperable))) {
        O p = part(self).pxy;
        if (p.is_none()) return false;
        if (lcdecls::ILcDelegate* d = lcdecls::exact_delegate(p)) return truth(d->PxyIsLcOperable());
    }
    return truth(call_by_name(self, NM("_PcIsLcOperable")));
}

bool start_task(H self, O semStart_, O tskOpPCheck_, O curTask_) {
    CoreThread& t = T(self);
    O host = O(part(self).dht);
    if (host.is_none()) return false;
    if (!lc_operable(self)) return false;
    const bool enclosing = is(self, NM("isEnclosingPyThread"));
    {
        acoretask::AfterLocks after;  // the state change's steps by name, once `ma` is given back
        if (enclosing) {
            if (!semStart_.is_none()) return report(ec::VFE_00213), false;
        } else if (semStart_.is_none() || !isinst(semStart_, g_binsem))
            return report(ec::VFE_00214), false;
        std::optional<lockresb::ResourceHold> api;
        const ataskact::OpDecision pc = pre_check(self, tskOpPCheck_, NM("eStart"), api);
        if (pc.settled()) {
            const bool r = pc.ignorable();
            if (r && !semStart_.is_none()) call_by_name(semStart_, NM("Give"));
            return r;
        }
        if (!enclosing) {
            // A start whose state change by name runs after the locks holds the semaphore until
            // then: this one is answered as a start of a pending thread is.
            const bool pending = holding(O(part(self).mst), [&] {
                if (!O(t.s).is_none()) return true;
                t.s = semStart_;
                acoretask::set_condition_or_after_locks(self, taskcondition::kPendingRun);
                return false;
            });
            if (pending) return call_by_name(semStart_, NM("Give")), true;
        }
    }
    // the component id is that of the main XTask exactly when the badge says so; it is
    // fetched only for the main XTask's reports
    O emblem = O(part(self).tb);
    const bool main_xtask =
        !invalid(self) && !emblem.is_none() && is(emblem, NM("isXTaskThread")) && is(emblem, NM("isMainXTaskThread"));
    O cid = main_xtask ? lc_comp_id(self) : O(py::none());
    Bookmark bm(self, curTask_);
    H begin = kept_member(g_bm, NM("eXTaskApiBeginActionStart"));

    if (enclosing) {
        if (main_xtask && !truth(call_by_name(self, NM("_PcIsMainXTaskStarted"))))
            call_by_name(self, NM("_PcSetLcOperationalState"), cid, true, self);
        bm.set(begin);
        try {
            sync_start(self);
        } catch (...) {
            bm.set(bm.saved);
            throw;
        }
        bm.set(bm.saved);
        if (invalid(self)) return false;
        if (truth(call_by_name(self, NM("_PcIsLcDelegateModeShutdown")))) return false;
        if (!main_xtask) return true;
        if (state_is(self, &taskcondition::is_failed_state) || truth(call_by_name(self, NM("_PcIsMainXTaskFailed"))))
            return true;
        if (!truth(call_by_name(self, NM("_PcIsMainXTaskStopped"))))
            call_by_name(self, NM("_PcSetLcOperationalState"), cid, false, self);
        return true;
    }

    bm.set(begin);
    set_phase(self, NM("eFwHandling"));
    bool started = false;
    try {
        started = taskkit::start_hthread(host);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) {
            bm.set(bm.saved);
            throw;
        }
    }
    bm.set(bm.saved);
    if (!started) {
        // the host thread did not start: nobody will give the semaphore, so the starter must
        // not wait; the task ends failed (its change's steps by name once the mutex is given back)
        acoretask::AfterLocks after;
        holding(O(part(self).mst), [&] {
            t.s = py::none();
            if (!state_is(self, &taskcondition::is_terminated_state))
                acoretask::set_condition_or_after_locks(self, taskcondition::kFailed);
            return 0;
        });
        after.run();
        report(ec::VFE_00215);
        return false;
    }
    record_runtime_ids(self, host);
    if (!main_xtask) return true;
    if (state_is(self, &taskcondition::is_failed_state) || truth(call_by_name(self, NM("_PcIsMainXTaskFailed"))))
        return true;
    if (state_is(self, &st_done)) {
        if (!truth(call_by_name(self, NM("_PcIsMainXTaskStopped"))))
            call_by_name(self, NM("_PcSetLcOperationalState"), cid, false, self);
        return true;
    }
    if (!truth(call_by_name(self, NM("_PcIsMainXTaskStarted"))))
        call_by_name(self, NM("_PcSetLcOperationalState"), cid, true, self);
    return true;
}

// ---------------------------------------------------------------------------------------
// Stop and cancel

bool stop_task(H self, O bCancel_, O /*semStop_*/, O tskOpPCheck_, O curTask_) {
    CoreThread& t = T(self);
    if (O(part(self).dht).is_none()) return false;
    if (!start_stop_sem(self).is_none()) return report(ec::VFE_00218), false;
    const bool cancel = truth(bCancel_);
    acoretask::AfterLocks after;  // the state change's steps by name, once the locks are given back
    std::optional<lockresb::ResourceHold> api;
    const ataskact::OpDecision pc = pre_check(self, tskOpPCheck_, cancel ? NM("eCancel") : NM("eStop"), api);
    if (pc.settled()) return pc.ignorable();
    Bookmark bm(self, curTask_);
    bm.set_under(t.md, member(g_bm, NM("eXTaskApiBeginActionStop")));
    try {
        holding(O(part(self).mst), [&] {
            acoretask::set_condition_or_after_locks(
                self, cancel ? taskcondition::kPendingCancelRequest : taskcondition::kPendingStopRequest);
            return 0;
        });
    } catch (...) {
        bm.set_under(t.md, bm.saved);
        throw;
    }
    bm.set_under(t.md, bm.saved);
    return true;
}

// ---------------------------------------------------------------------------------------
// Join

bool csds_running(H self) {
    O dyn = O(part(self).dtlb);
    return !dyn.is_none() && is(dyn, NM("_isCsdsRunning"));
}

/// Whether the coordinated shutdown ends the join of `self` now (`block`: the join's
/// acoretask::join_shutdown_block); a caller that waits through it (`outside`) waits on, and
/// before it has begun the application's stop request ends its join.
bool shutdown_ends_join(H self, H block, bool outside) {
    const bool csds = csds_running(self);
    if (outside) return acoretask::stop_request_ends_outside_join(csds);
    return csds && acoretask::shutdown_ends_join(block);
}

bool ended(H self) { return invalid(self) || state_is(self, &taskcondition::is_terminated_state); }

/// Whether `thread` is the calling thread's object (its uid is kept per thread).
bool is_cur_thread(H thread) { return taskkit::cur_thread_uid() == reinterpret_cast<std::intptr_t>(thread.ptr()); }

/// How a join takes an exception out of its wait: a framework or task exception ends it
/// quietly, an interrupt is booked, any other exception is noted in `other_xcp` (logged once
/// the join is done); false for one that goes on to the caller (the bookmark restored first).
bool take_join_exception(py::error_already_set& e, H name, const Bookmark& bm, O& other_xcp) {
    O itx = py::none();
    O mods = py::reinterpret_borrow<O>(host("sys", "modules"));
    O api = mods.attr("get")("quarvex._qvxapi");
    if (!api.is_none()) itx = getattr_or_none(api, py::str("ITaskException"));
    if ((!itx.is_none() && e.matches(itx)) || e.matches(qvxexception::root_base())) return true;
    if (e.matches(PyExc_KeyboardInterrupt)) {
        O label = text(tid::eMisc_Shared_FmtStr_001).attr("format")(text(tid::eMisc_Task), py::str(name));
        O prefix = text(tid::eMisc_LogPrefix_Thread) + text(tid::eMisc_Shared_FmtStr_010).attr("format")(name);
        O msg = text(tid::eLogMsg_CoreTask_TID_002).attr("format")(label);
        bm.set(bm.saved);
        ssyscommons::book_kbi(text(tid::eMisc_Shared_KeyboardInterrupt).attr("format")(prefix, msg));
        return true;
    }
    if (e.matches(PyExc_Exception)) {
        other_xcp = e.value();
        return true;
    }
    bm.set(bm.saved);
    return false;
}

bool join_task(H self, O timeout_, O tskOpPCheck_, O curTask_) {
    if (invalid(self) || O(part(self).dht).is_none()) return false;
    bool finite = false;
    if (!timeout_.is_none()) {
        if (!truth(call_by_name(g_timeout.get(), NM("IsTimeout"), timeout_, true))) return false;
        if (is(timeout_, NM("isInfiniteTimeout")))
            timeout_ = py::none();
        else
            finite = true;
    }
    // the name is read here; the texts that show it are made only for an interrupt's report
    O name = by_name(self, NM("dtaskName"));
    bool outside = false;
    const O sd_block = acoretask::join_shutdown_block(self, curTask_, &outside);
    if (shutdown_ends_join(self, sd_block, outside)) return false;
    const bool enclosing = is(self, NM("isEnclosingPyThread"));
    const long long limit_ms =
        finite ? std::max<long long>(1, py::cast<long long>(by_name(timeout_, NM("toMSec")))) : 0;
    bool settled = false, ignorable = false;
    {
        std::optional<lockresb::ResourceHold> api;
        const ataskact::OpDecision pc = pre_check(self, tskOpPCheck_, NM("eJoin"), api);
        settled = pc.settled(), ignorable = settled && pc.ignorable();
    }
    if (settled) {
        // an ignorable join of a task whose own host thread still runs (its condition is
        // final already) waits for that thread's end, so the resources it held are given
        // back when the join answers
        if (ignorable && !enclosing) {
            O host = O(part(self).dht);
            if (!host.is_none() && !is_cur_thread(host) && truth(call_by_name(host, NM("is_alive"))))
                taskkit::join_thread(host,
                                     finite ? O(py::float_(static_cast<double>(limit_ms) / 1000.0)) : O(py::none()));
        }
        return ignorable;
    }

    Bookmark bm(self, curTask_);
    bool result = false, csds = false, cut_short = false;
    O other_xcp = py::none();
    try {
        bm.set(member(g_bm, NM("eXTaskApiBeginActionJoin")));
        if (enclosing) {
            const Deadline end =
                finite ? Deadline::in(py::cast<double>(by_name(timeout_, NM("toNSec"))) / 1e9) : Deadline();
            // woken by each change of a task's state; a 10-ms slice bounds the shutdown test
            const int r = taskcondition::join_wait(end, 0.010, [&] {
                return ended(self) ? 1 : shutdown_ends_join(self, sd_block, outside) ? 2 : 0;
            });
            result = r == 1 || (r == 0 && ended(self));
            csds = r == 2;
        } else {
            O pause = call_by_name(g_xsheet.get(), NM("_GetLcMonitorCyclicRunPauseTimespanMS"));
            long long slice = pause.is_none() ? 100 : py::cast<long long>(pause);
            if (slice < 1) slice = 1;
            if (limit_ms > 0 && limit_ms < slice) slice = limit_ms;
            const py::float_ slice_s(static_cast<double>(slice) / 1000.0);
            const Deadline end =
                limit_ms > 0 ? Deadline::in(static_cast<double>(limit_ms) / 1000.0) : Deadline::never();
            // Until the task has ended, woken by each change of a task's state; the end of the
            // thread wins over the timeout reached in the same slice.
            const int r = taskcondition::join_wait(end, static_cast<double>(slice) / 1000.0, [&] {
                if (O(part(self).dht).is_none()) return 3;
                if (ended(self)) return 1;
                return shutdown_ends_join(self, sd_block, outside) ? 2 : 0;
            });
            result = r == 1 || (r == 0 && ended(self));
            csds = r == 2;
            // a joined task's host thread is waited for too (bounded), so its resources are given back
            O host = O(part(self).dht);
            if (result && !host.is_none() && !is_cur_thread(host)) taskkit::join_thread(host, slice_s);
        }
    } catch (py::error_already_set& e) {
        result = csds = false;
        cut_short = true;
        if (raised_by_signal_handler(e)) {
            // the application's own exception ends its join, as it ends the host's waits: it
            // reaches the caller unreported, the join's bookmark put back
            bm.set(bm.saved);
            throw;
        }
        if (!take_join_exception(e, name, bm, other_xcp)) throw;
    }
    bm.set(bm.saved);
    if (!other_xcp.is_none()) logfront::log_unhandled_qvx_base_xcp_ec(coreerrorcodes::code(ec::FE_00020), other_xcp);
    // A join that reaches its time limit answers false without a report; one that ends before
    // the task otherwise (its host thread gone, an interrupt, an exception) is reported.
    if (!result && !csds && (!finite || cut_short))
        logfront::log_error_ec(coreerrorcodes::code(finite ? ec::VUE_00022 : ec::VUE_00023),
                               text(tid::eLogMsg_CoreTask_TID_003).attr("format")(name));
    return result;
}

// ---------------------------------------------------------------------------------------
// Messages of the driven XTask

/// The dispatcher the framework threads send to: the class's cache (`__FwDispRbl`, a plain class
/// attribute, read through its own chain where that read runs nothing), filled from the service
/// table at the first send; None while there is none. Any read but the cache's as it stands takes
/// a road of the host-ran count (a carried reading of the send is dropped).
O dispatcher_to_send_to(H cls) {
    static ClassAttribute kCache("_CoreThread__FwDispRbl", ClassAttribute::Scope::own);
    if (PyObject* v = kCache.read(cls.ptr()); v && v != Py_None) return py::reinterpret_borrow<O>(v);
    O disp = by_name(cls, g_disp_cache.get());
    if (!disp.is_none()) return disp;
    disp = acoreservice::get_fws_instance(member(g_fwsid, NM("eSvcDisp")));
    if (!disp.is_none()) set_by_name(cls, g_disp_cache.get(), disp);
    return disp;
}

/// Whether the exact thread `self` sends now as a running one, read in C++ from one look-up of its
/// part: valid, outside any cease mode, started, running and not aborting. False where any of
/// this is to be asked one by one.
bool sends_while_running(H self) {
    bool inv = false;
    acoretask::AbsCoreTask* p = acoretask::exact_part(self, inv);
    if (!p || inv) return false;
    if (!p->ctlb.is_none() && acoretask::cease_state_of(*p).ptr() != cease_state_none().ptr()) return false;
    return acoretask::read_state(p, inv, [](int s) {
               return taskcondition::is_started(s) && taskcondition::is_running(s) && !taskcondition::is_aborting(s);
           }) == 1;
}

/// `read`: see send_message_own.
bool send_message(H self, H msg_, const SendReading* read = nullptr) {
    if (ssyscommons::warn_on_disabled_subsys_msg()) return false;
    H cls = g_cls.get();
    if (ssyscommons::is_sender_external_queue_support_mandatory()) return report(ec::VFE_00948), false;
    O disp = dispatcher_to_send_to(cls);
    if (disp.is_none()) return false;
    // An exact API message over an exact header is read in C++ (taken as the relay read it where
    // nothing ran since); any other message by name.
    coremessage::Parts mp;
    coremessagehdr::Query hq;
    const bool given = read && read->at.valid() && read->msg.ptr() == msg_.ptr();
    if (given) mp = *read->parts, hq = *read->query;
    const bool exact = given || (!msg_.is_none() && xmsgcoreimpl::outgoing_parts(msg_, mp) && !mp.header.is_none() &&
                                 xmsgheadimpl::exact_query(mp.header, hq));
    if (msg_.is_none() || !(exact ? hq.valid : is(msg_, NM("isValid")))) return false;
    // (read in C++ with no Python code run: the checks below all pass for such a thread)
    const bool running = exact && sends_while_running(self);
    if (!running && (invalid(self) || is_in_lc_cease_mode(self) || state_is(self, &taskcondition::is_aborting) ||
                     !state_is(self, &taskcondition::is_started)))
        return false;
    O header = exact ? O() : O(by_name(msg_, NM("header")));  // read by name only
    auto or_none = [](H h) { return h ? py::reinterpret_borrow<O>(h) : O(py::none()); };
    O type = exact ? or_none(hq.type) : get(header, NM("typeID"));
    O channel = exact ? or_none(hq.channel) : get(header, NM("channelID"));
    // Members of the exact id enumerations are compared by value (what their queries test).
    auto of_enum = [](H v, messagedecls::IdEnum e) {
        return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(messagedecls::enum_type(e).ptr());
    };
    const bool exact_ids = exact && of_enum(type, messagedecls::kType) && of_enum(channel, messagedecls::kChannel);
    if (!exact_ids) {
        if (type.is_none() || !is(type, NM("isTIntraProcess")) || channel.is_none() ||
            !(is(channel, NM("isChInterTask")) || is(channel, NM("isChIntraTask"))))
            return report(ec::VFE_00949), false;
    } else {
        const long long ch = int_value(channel);
        if (int_value(type) != messagedecls::kTIntraProcess ||
            !(ch == messagedecls::kChInterTask || ch == messagedecls::kChIntraTask))
            return report(ec::VFE_00949), false;
    }
    if (exact ? hq.internal : is(header, NM("isInternalMsg"))) return report(ec::VFE_00950), false;
    // A running thread read in C++ with its ids compared by value: no Python code ran since the
    // message was read, and the dispatcher takes that reading (its own member asked first).
    if (running && exact_ids) return truth(svcdisp::dispatch_read(disp, msg_, mp, hq, false));
    // The API context matters only while the thread is stopping: a thread that keeps its own
    // query reads it only then, in C++; any other asks it by name first, as always.
    const bool own_ctx = g_members.keeps(self, bit(acoretask::kGetApiContextMember));
    O ctx = own_ctx ? O() : O(call_by_name(self, NM("_GetTaskApiContext")));
    if (running || state_is(self, &taskcondition::is_running)) return truth(svcdisp::dispatch(disp, msg_));
    if (!state_is(self, &taskcondition::is_stopping)) return false;
    if (own_ctx) ctx = acoretask::part(self).GetTaskApiContext();
    if (!is(ctx, NM("isTeardown"))) return false;
    return truth(svcdisp::dispatch(disp, msg_));
}

PyObject* send_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* msg = fastcall_arg("_SendMessage", "msg_", args, nargs, kwnames);
    if (!msg) return nullptr;
    return c_entry([&] { return py::bool_(send_message(self, msg)).release().ptr(); });
}

// ---------------------------------------------------------------------------------------
// Lifecycle client, mode changes, error handling

bool is_monitoring(H self) {
    const int r = acoretask::exact_state(
        self, [](int s) { return taskcondition::is_running(s) || taskcondition::is_stopping(s); });
    if (r >= 0) return r != 0;
    O cond = get(self, NM("dtaskConditionID"));
    if (cond.is_none()) return false;
    const int v = static_cast<int>(int_value(cond));
    return taskcondition::is_running(v) || taskcondition::is_stopping(v);
}

O scr(H name) { return member(g_scr, name); }

O pc_self_check(H self) {
    O stored = by_name(self, NM("_selfCheckResult"));
    if (invalid(self)) return scr(NM("eScrStop"));
    if (is(stored, NM("_isScrNOK")) || !state_is(self, &taskcondition::is_started)) return stored;
    if (is_in_lc_cease_mode(self)) return scr(NM("eScrStop"));
    if (state_is(self, &taskcondition::is_running)) {
        if (ssyscommons::coordinated_shutdown_begun()) {
            try {
                // up to 110 ms for the task to leave its running state (woken by the change)
                taskcondition::wait_state(Deadline::in(0.110),
                                          [&] { return !state_is(self, &taskcondition::is_running); });
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_SystemExit)) throw;
            }
        }
    }
    if (state_is(self, &taskcondition::is_running)) return scr(NM("eScrOK"));
    if (state_is(self, &taskcondition::is_aborting) || state_is(self, &taskcondition::is_failed_state))
        return scr(NM("eScrAbort"));
    O ctx = call_by_name(self, NM("_GetTaskApiContext"));
    return is(ctx, NM("isTeardown")) ? scr(NM("eScrOK")) : scr(NM("eScrStop"));
}

void propagate_lc_delegate(H self, O lcDelegate_) {
    if (O(part(self).dht).is_none()) return;
    // A replaced delegate query is asked, and the connection handed the delegate, with no lock
    // held (either may run application code); the connection is read under the data mutex.
    const bool own_query = g_members.keeps(self, bit(kDelegateSet));
    if (!own_query && !truth(call_by_name(self, NM("_PcIsLcDelegateSet")))) return;
    O conn = holding(T(self).md, [&] { return own_query && !part(self).is_set() ? O(py::none()) : O(part(self).uc); });
    if (conn.is_none()) return;
    set_conn_lc_delegate(conn, lcDelegate_.is_none() ? self : H(lcDelegate_));
}

/// Records the cease in the thread's cease load block (created or updated), `ending` when
/// the thread is to end its ceasing at once.
void record_cease(H self, bool ending) {
    if (!is_cease_capable(self)) return;
    if (is_in_lc_cease_mode(self))
        update_cease_tlb(self, ending);
    else
        create_cease_tlb(self, ending);
}

O hmpkme(H self, H nm_) {
    using namespace lcdecls;
    auto mode = [&](int v) { return compare(nm_, lc_op_mode(v), Py_EQ); };
    if (mode(kLcNormal) || mode(kModeIdle)) return cmd(kContinue);
    const bool cease = mode(kLcCeaseMode), pre = !cease && mode(kLcPreShutdown),
               shut = !cease && !pre && mode(kLcShutdown);
    if (!cease && !pre && !shut) return cmd(kContinue);
    if (invalid(self)) return cmd(kAbort);
    int c = state_is(self, &taskcondition::is_aborting) ? kAbort : kStop;
    if (pre && c == kStop) {
        O feas = processing_feasibility(self, py::none());
        if (!is(feas, NM("isFeasible")) && !is(feas, NM("isInCeaseMode")))
            c = kAbort;
        else if (truth(call_by_name(self, NM("_PcHasLcAnyFailureState"))) &&
                 truth(call_by_name(self, NM("_PcHasLcCompAnyFailureState"), lc_comp_id(self), self)))
            c = kAbort;
    }
    record_cease(self, shut || c == kAbort);
    return cmd(c);
}

O proc_error_handler_callback(H self, H cbID_, H curFE_, H /*lstFFE_*/) {
    using namespace pcfaulthandler;
    const long long id = saturated_int(cbID_);
    const bool aborting = state_is(self, &taskcondition::is_aborting);
    if (id == kProcessCoreMainLcFailure || id == kProcessObservedForeignFatalErrors)
        return cmd(aborting ? kAbort : kContinue);
    O feas = processing_feasibility(self, curFE_);
    if (!is(feas, NM("isFeasible"))) {
        if (is(feas, NM("isUnfeasible"))) return cmd(state_is(self, &taskcondition::is_aborting) ? kAbort : kContinue);
        return cmd(kAbort);
    }
    // feasible: the answer is abort in every case
    if (curFE_.is_none()) return cmd(kAbort);
    O card = get(self, NM("xCard"));
    if (!card.is_none() && !is(card, NM("isLcFailureReportPermissionEnabled"))) {
        ureport(ec::VUE_00024);
        return cmd(kAbort);
    }
    // the entry's own lock is held while its pending state is asked and its copy made, and given
    // back on every way out before the failure is reported or notified (which take the lifecycle's
    // and the tasks' locks)
    O lock = call_by_name(curFE_, NM("_LockInstance"));
    O clone = py::none();
    bool pending = false;
    try {
        pending = is(curFE_, NM("isPendingResolution"));
        if (pending) clone = call_by_name(curFE_, NM("Clone"));
    } catch (...) {
        if (!lock.is_none()) call_by_name(lock, NM("Give"));
        throw;
    }
    if (!lock.is_none()) call_by_name(lock, NM("Give"));
    if (!pending) return cmd(kAbort);
    if (clone.is_none()) {
        report(ec::VFE_00219);
        return cmd(kAbort);
    }
    call_kw(by_name(self, NM("_PcNotifyLcFailure")), {{NM("atask_"), self}}, py::make_tuple(lc_comp_id(self), clone));
    call_by_name(curFE_, NM("_UpdateErrorImpact"), member(g_impact, NM("eNIByFrcLinkage")));
    return cmd(kAbort);
}

bool on_te_notification(H self, H errLog_) {
    if (invalid(self) || is_in_lc_cease_mode(self) || state_is(self, &taskcondition::is_aborting)) return false;
    return truth(call_by_name(self, NM("_AddError"), errLog_));
}

// ---------------------------------------------------------------------------------------
// Clean-up

void clean_up(H self) {
    CoreThread& t = T(self);
    if (t.invalid()) return;
    O conn = O(part(self).uc);
    acoretask::abs_clean_up(self);
    // the parts' clean-up protocol in C++ while each keeps a root's own CleanUp, else by name
    if (!conn.is_none()) {
        disconnect_conn(conn);
        bt2::call_clean_up(conn);
    }
    t.xtors_due = false;
    if (!t.xtors.is_none()) {
        O x = t.xtors;
        bt2::call_clean_up(x);
        t.xtors = py::none();
    }
    for (O* f : {&t.ag, &t.xc, &t.utr}) {
        O x = *f;
        if (!x.is_none()) bt2::call_clean_up(x);
    }
    if (truth(t.bA) && !t.tp.is_none()) {
        O prf = t.tp;
        O target = get(prf, NM("threadTarget"));
        if (!target.is_none()) bt2::call_clean_up(target);
        bt2::call_clean_up(prf);
    }
    // a start semaphore still in the slot is given: its starter waits for it, and no body
    // of this thread can give it any more
    O sem = t.s;
    t.s = t.ag = t.bA = t.tp = t.xc = t.utr = py::none();
    if (!sem.is_none()) call_by_name(sem, NM("Give"));
    if (!t.ma.is_none()) {
        O ma = t.ma;
        bt2::call_clean_up(ma);
        t.ma = py::none();
    }
    O md = t.md;
    bt2::call_clean_up(md);
    t.md = py::none();
}

// ---------------------------------------------------------------------------------------
// Binding

void type_setup(PyHeapTypeObject* heap_type) {
    bt2::finalizing_type_setup(heap_type);
    pyinternals::neutral_state_setup<CoreThread, CoreThread>(heap_type);
}

template <class F>
void prop(py::class_<CoreThread, acoretask::AbsCoreTask>& cls, const char* name, F&& f) {
    // a host-function getter: read by name on the start, run and clean-up paths
    acoretask::def_getter(cls, name, [f = std::forward<F>(f)](H self) { return acoretask::as_object(f(self)); });
}
std::string priv(const char* name) { return mangle("_CoreThread", name); }

/// The thread's accessors, its fields read-only and the base's public forms.
void bind_accessors(py::class_<CoreThread, acoretask::AbsCoreTask>& cls) {
    // accessors
    prop(cls, "_isInvalid", [](H self) { return invalid(self); });
    prop(cls, "_hpKA", [](H self) { return hpka(self); });
    prop(cls, "_isAutoStartEnclHThrdEnabled", [](H self) {
        O tp = T(self).tp;
        return !tp.is_none() && is(tp, NM("isAutoStartEnclHThrdEnabled"));
    });
    prop(cls, "_dxUnit", [](H self) { return dx_unit(self); });
    prop(cls, "_daprofile", [](H self) { return invalid(self) ? O(py::none()) : dthread_profile(self); });
    prop(cls, "_xcard", [](H self) { return T(self).xc; });
    prop(cls, "_tdMtx", [](H self) { return T(self).md; });
    prop(cls, "_logPrefixCtr", [](H self) { return log_prefix_of(self, true); });
    prop(cls, priv("__dthreadProfile").c_str(), [](H self) { return dthread_profile(self); });
    prop(cls, priv("__logPrefix").c_str(), [](H self) { return log_prefix_of(self, false); });
    prop(cls, priv("__startStopSem").c_str(), [](H self) { return start_stop_sem(self); });
    // the fields, read-only
    prop(cls, priv("__md").c_str(), [](H self) { return T(self).md; });
    prop(cls, priv("__ma").c_str(), [](H self) { return T(self).ma; });
    prop(cls, priv("__tp").c_str(), [](H self) { return T(self).tp; });
    prop(cls, priv("__s").c_str(), [](H self) { return T(self).s; });
    prop(cls, priv("__xc").c_str(), [](H self) { return T(self).xc; });
    prop(cls, priv("__ag").c_str(), [](H self) { return T(self).ag; });
    prop(cls, priv("__bA").c_str(), [](H self) { return T(self).bA; });
    prop(cls, priv("__utr").c_str(), [](H self) { return T(self).utr; });
    prop(cls, priv("__xtors").c_str(), [](H self) { return executor_table(self); });
    // the base's public forms
    prop(cls, "isValid", [](H self) { return !invalid(self); });
    prop(cls, "daprofile", [](H self) { return invalid(self) ? O(py::none()) : dthread_profile(self); });
    prop(cls, "dxUnit", [](H self) { return dx_unit(self); });
    prop(cls, "xCard", [](H self) { return T(self).xc; });
    prop(cls, "isAutoStartEnclHThrdEnabled", [](H self) {
        O tp = T(self).tp;
        return !invalid(self) && !tp.is_none() && is(tp, NM("isAutoStartEnclHThrdEnabled"));
    });
}

void bind_core_thread(py::module_& m) {
    py::class_<CoreThread, acoretask::AbsCoreTask> cls(m, "_CoreThread", py::metaclass(bt2::object_meta()),
                                                       py::custom_type_setup(&type_setup));
    cls.attr("__doc__") = "The framework task that runs an XTask, a thread target or an enclosed host thread.";
    g_cls.set(cls);
    g_disp_cache.set(py::str(priv("__FwDispRbl")));
    cls.attr(g_disp_cache.get()) = py::none();
    bind_utrefs(cls);
    bind_table(cls);
    const O N = py::none(), F = py::bool_(false);
    def_init(cls, &construct, py::arg("fwthrdPrf_") = N, py::arg("utaskConn_") = N, py::arg("taskName_") = N,
             py::arg("enclHThrd_") = N, py::arg("bAEnclHThrd_") = N, py::arg("bASEnclHThrd_") = N,
             py::arg("thrdTgtCIF_") = N, py::arg("bCoreMain_") = F, py::arg("args_") = N, py::arg("kwargs_") = N,
             py::arg("tpAttrs_") = N, py::arg("txCard_") = N);

    bind_accessors(cls);

    // lifecycle
    cls.def("_PropagateLcDelegate", &propagate_lc_delegate, py::arg("lcDelegate_") = N);
    cls.def("_GetLcCompID", [](H self) { return lc_comp_id(self); });

    // task operations
    cls.def("_StartTask", &start_task, py::arg("semStart_") = N, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
    cls.def("_StopTask", &stop_task, py::arg("bCancel_") = F, py::arg("semStop_") = N, py::arg("tskOpPCheck_") = N,
            py::arg("curTask_") = N);
    cls.def("_JoinTask", &join_task, py::arg("timeout_") = N, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
    cls.def("_ProcErrorHandlerCallback", &proc_error_handler_callback, py::arg("cbID_"), py::arg("curFE_") = N,
            py::arg("lstFFE_") = N);
    cls.def("_PcIsMonitoringLcModeChange", [](H self) { return is_monitoring(self); });
    cls.def("_PcClientName", [](H self) { return get(self, NM("dtaskName")); });
    cls.def("_PcSelfCheck", &pc_self_check);
    cls.def("_HMPKME", &hmpkme, py::arg("nm_"));
    cls.def_static("_CreateThread", &create_thread, py::arg("fwthrdPrf_") = N, py::arg("utaskConn_") = N,
                   py::arg("taskName_") = N, py::arg("enclHThrd_") = N, py::arg("bAEnclHThrd_") = N,
                   py::arg("bASEnclHThrd_") = N, py::arg("thrdTgtCIF_") = N, py::arg("args_") = N,
                   py::arg("kwargs_") = N, py::arg("tpAttrs_") = N);
    prop(cls, "_isInLcCeaseMode", [](H self) { return is_in_lc_cease_mode(self); });
    prop(cls, "isInLcCeaseMode", [](H self) { return is_in_lc_cease_mode(self); });
    def_noargs<&clean_up>(cls, "_CleanUp");
    // the manager's deferred clean-up runs it in C++ while the thread keeps it
    bt2::register_clean_up(cls, &clean_up);
    cls.def("_OnTENotification", &on_te_notification, py::arg("errLog_"));
    cls.def(
        "_CreateCeaseTLB", [](H self, H bEnding_) { return create_cease_tlb(self, truth(bEnding_)); },
        py::arg("bEnding_") = F);
    {  // per message: a host function (no binding-layer dispatch)
        static PyMethodDef send_def = {"_SendMessage",
                                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&send_entry)),
                                       METH_FASTCALL | METH_KEYWORDS, "_SendMessage(msg_)\n--\n\n"};
        PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &send_def);
        if (!descr) throw py::error_already_set();
        cls.attr("_SendMessage") = py::reinterpret_steal<O>(descr);
    }
    prop(cls, priv("__isCeaseCapable").c_str(), [](H self) { return is_cease_capable(self); });
    prop(cls, priv("__isInLcCeaseMode").c_str(), [](H self) { return is_in_lc_cease_mode(self); });
    prop(cls, priv("__lcCeaseState").c_str(), [](H self) { return lc_cease_state(self); });
    cls.def(
        priv("__UpdateCeaseTLB").c_str(), [](H self, H bEnding_) { update_cease_tlb(self, truth(bEnding_)); },
        py::arg("bEnding_"));
    cls.def(priv("__SyncStart").c_str(), [](H self) { sync_start(self); });
    cls.def(
        priv("__HelperA").c_str(), [](H, H uta_) { return xtask_api_mask(uta_); }, py::arg("uta_"));
    bind_xtask(m, cls);
    // The members the C++ steps stand in for, as bound here; the base's queries and steps then
    // reach a thread's C++ part without the generic cast (the state queries run several times
    // per run cycle).
    g_members.bind(cls);
    acoretask::register_exact_part<CoreThread>(g_members);
    acoretask::register_exact_invalid(cls, [](void* p) { return static_cast<CoreThread*>(p)->invalid(); });
    // the base passes a new lifecycle delegate on through the thread's own member in C++
    acoretask::register_exact_propagate(cls, [](H self) {
        if (!g_members.keeps(self, bit(kPropagate))) return false;
        propagate_lc_delegate(self, py::none());
        return true;
    });
}

}  // namespace

O create_thread_direct(H cls, H fwthrdPrf_, H utaskConn_, H taskName_, H enclHThrd_, H bASEnclHThrd_, H thrdTgtCIF_,
                       H args_, H kwargs_, H tpAttrs_) {
    if (!g_members.type_keeps(cls, bit(kCreateThread))) return O();
    auto own = [](H h) { return py::reinterpret_borrow<O>(h); };
    return create_thread(own(fwthrdPrf_), own(utaskConn_), own(taskName_), own(enclHThrd_), py::none(),
                         own(bASEnclHThrd_), own(thrdTgtCIF_), own(args_), own(kwargs_), own(tpAttrs_));
}

int start_task_direct(H self, H semStart_, H tskOpPCheck_, H curTask_) {
    if (!g_members.keeps(self, bit(kStartTask) | bit(kPrivStartTask))) return -1;
    if (acoretask::is_invalid(self)) return 0;  // what the base's StartTask answers
    auto own = [](H h) { return py::reinterpret_borrow<O>(h); };
    return start_task(self, own(semStart_), own(tskOpPCheck_), own(curTask_)) ? 1 : 0;
}

bool conn_reads(H task, ConnReads& out) {
    rv::assert_gil_held();
    CoreThread* t = g_members.native<CoreThread>(
        task, bit(acoretask::kInvalidMember) | bit(kValidQuery) | bit(acoretask::kEmblemMember) | bit(kProfileQuery) |
                  bit(acoretask::kThreadMember) | bit(kSendOperator) | bit(kStateField));
    if (!t) return false;
    out.valid = !t->invalid();
    out.emblem = t->tb;
    out.profile = out.valid ? t->tp : O(py::none());
    out.host_thread = t->dht;
    out.send_operator = out.valid ? py::reinterpret_borrow<O>(task) : O(py::none());
    out.state = t->tst;
    return true;
}

bool keeps_own_send(H thread) { return g_members.keeps(thread, bit(kSendMessage)); }

bool send_message_kept(H thread, H msg, const SendReading* read) { return send_message(thread, msg, read); }

// instances of the class itself (the hot path): no type look-up
CoreThread& part(H self) { return pyinternals::part_of_class<CoreThread>(self, g_cls.get()); }

void forget_service(H svc) {
    if (!g_cls || !g_disp_cache || svc.is_none()) return;
    H cls = g_cls.get();
    if (O(cls.attr(g_disp_cache.get())).is(svc)) cls.attr(g_disp_cache.get()) = py::none();
}

py::handle core_thread_type() { return loaded(g_cls, "corethread"); }

bool is_core_thread(H obj) { return isinst(obj, core_thread_type()); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask");
    auto imp = [](const char* mod) { return py::module_::import(mod); };
    const char* tsk = "redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.";
    auto t = [&](const char* name) { return imp((std::string(tsk) + name).c_str()); };
    py::module_ tk = t("taskkit");
    g_taskkit.set(tk.attr("_TaskKit"));
    g_pythread.set(py::reinterpret_borrow<O>(host("threading", "Thread")));
    for (auto [k, n] : {std::pair{&g_ttype, "_ETaskType"},
                        {&g_xphase, "_ETaskXPhaseID"},
                        {&g_bm, "_EFwApiBookmarkID"},
                        {&g_scr, "_ETaskSelfCheckResultID"},
                        {&g_tag, "_EUTaskApiFuncTag"},
                        {&g_fwsid, "_EFwsID"}})
        k->set(tk.attr(n));
    g_tag_run.set(g_tag.get().attr("eXFTRunXTask"));
    g_tag_setup.set(g_tag.get().attr("eXFTSetUpXTask"));
    g_tag_teardown.set(g_tag.get().attr("eXFTTearDownXTask"));
    py::module_ lockres = imp("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres");
    g_mutex.set(lockres.attr("_Mutex"));
    g_binsem.set(lockres.attr("_BinarySemaphore"));
    g_profile.set(t("corethreadprf").attr("_CoreThreadProfile"));
    g_taskcond.set(t("taskcondition").attr("_TaskCondition"));
    g_emblem.set(t("taskemblem").attr("_TaskEmblem"));
    g_xsheet.set(t("taskxsheet").attr("_TaskXSheet"));
    py::module_ te = t("coretaskerror");
    g_taskerr.set(te.attr("_CoreTaskError"));
    g_taskerrx.set(te.attr("_TaskErrorExtended"));
    py::module_ act = t("ataskact");
    g_actid.set(act.attr("_EATaskActID"));
    g_precheck.set(act.attr("_ATaskActPreCheck"));
    g_callable.set(imp("redovurava._qrte._duv.fwssys.fwcore.base.corecallable").attr("_CoreCallable"));
    g_timeout.set(imp("redovurava._qrte._duv.fwssys.fwcore.base.gdeadline").attr("_Timeout"));
    g_time_alert.set(imp("redovurava._qrte._duv.fwssys.fwcore.base.timekit").attr("_TimeAlert"));
    g_fwprofile.set(imp("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_AbsFwProfile"));
    g_impact.set(imp("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls").attr("_EErrorImpact"));
    imp("redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler");
    imp("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice");
    imp("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresg");
    imp("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb");
    imp("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    imp("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    bind_core_thread(m);
}

}  // namespace rv::corethread
