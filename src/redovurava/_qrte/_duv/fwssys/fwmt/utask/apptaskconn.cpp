// User-task connection: the module redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn.
//
// _AppTaskConn (bases _LcDelegateClient, then _IUTaskConn) links one application task (seen
// through its mirror _UTaskMirror) to the framework task or thread that runs it. The framework
// side binds itself and reports each new task state through `_UpdateUTD`; the application side
// starts, stops, cancels and joins the task, asks its state and current error, sets and clears
// its error, and sends messages through the connection, which hands each request to the task
// manager or to the framework task's message operator and gives their answers back unchanged.
// The connection never raises for a request it cannot serve: it refuses with a neutral result.
//
// The record of the bound framework task is the private nested class `__UTConnData`: filled once
// from the task's badge, profile, host thread and send operator, then it keeps the last task
// state and the application task's execution state mapped from it.
//
// Locks. `__ma` (operation mutex) guards the claim of the connection's operation under way
// (OpClaim: a start, a stop, a join's decision), which runs with `__ma` given back, so that the
// requests handed to the task manager are made one at a time; `__md` (data mutex, also the
// record's mutex) guards the record and the mirror reference. Order: `__ma` before `__md`, a
// framework task's state mutex before `__md`. Neither is held while code the application can
// supply runs: what may be asked by name (the framework thread's members, its badge and profile,
// a state record's id, the lifecycle proxy, the task manager) is asked before `__md` is taken,
// checked under it to stand (asked again where it does not), and a replaced mirror's update is
// called after it is given back; no task-manager or message-operator call runs under `__md`.
// Every hold is scoped on the mutex object taken, so it is given back on every way out; a join
// claims the operation for its pre-check only, never across the task manager's wait (a stop from
// another thread or from the task itself would otherwise wait for the join forever). Mirror
// and record references are read once into locals: a concurrent disconnection or clean-up
// yields the disconnected answer, never a failure.
//
// The injection key of `__prfc` is `id()` of the class `_AppTaskConn`, derived anew on every
// call (never stored), as the IPC deputy derives it.
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskconn.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskconn/internal.hpp"

#include <optional>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskerror.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethreadprf.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskxsheet.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwctrl/coreapiconnap.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgheadimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/ifcoremessage.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskdefs.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/gc.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/turn.hpp"

namespace rv::apptaskconn {
namespace {

namespace bt2 = basetypes2;
namespace tc = taskcondition;
using O = py::object;
using H = py::handle;
using Hold = lockresb::ResourceHold;

using namespace detail;

Kept g_conn_cls, g_mirror, g_confext, g_precheck, g_actid, g_scr, g_hmcte, g_terr_impl, g_xlfb;
/// The execution states the message operations compare with (members are singletons).
Kept g_ut_running, g_ut_stopping, g_ut_aborting;

/// The connection's members that the engine answers in C++. For the exact class only: each
/// C++ path also reads the connection's other internals (the mirror and the record under
/// `__md`, the lifecycle delegate) directly.
enum Member {
    kSend,
    kTaskConfig,
    kUtAgent,
    kIncRunNumber,
    kCurrentError,
    kConnected,
    kDelegateShutdown,
    kBoardAvailable,
    kTaskBoard,
    kStartUTask,
    kUpdateUTD,
    kDisconnect,
    kSetLcDelegate,
};
rv::NativeMembers g_members("_AppTaskConn",
                            {"_SendXMsg", "_taskConfig", "_utAgent", "_IncEuRNumber", "_currentError", "_isUTConnected",
                             "_PcIsLcDelegateModeShutdown", "_PcIsTaskBoardAvailable", "_PcGetTaskBoard", "_StartUTask",
                             "_UpdateUTD", "_DisconnectUTask", "_PcSetLcDelegate"},
                            rv::NativeMembers::Classes::exact);
constexpr uint64_t bit(Member m) { return rv::NativeMembers::bit(m); }

O text(tid::Id id) { return coretdbengine::get_text(id); }
template <class... A>
O fmt(tid::Id id, A&&... a) {
    return text(id).attr("format")(std::forward<A>(a)...);
}
O scr(const char* name) { return g_scr.get().attr(name); }

// ---------------------------------------------------------------------------------------
// The connection.

/// _AppTaskConn's C++ part: the seven fields, all None before construction and after clean-up
/// (`has_xrn` false is a run number of None). Every member runs with the GIL held.
struct AppTaskConn : lcdelegateclient::LcDelegateClient, ifxtaskapi::IUTaskConn {
    O ma = py::none(), md = py::none(), utm = py::none(), xc = py::none(), xd = py::none(), xp = py::none();
    bool has_xrn = false;
    long long xrn = 0;
    /// The operation under way (a start, a stop, a join's decision; see OpClaim).
    Turn op_turn{lockorder::Rank::app_conn_op};

    /// The connection and the task's mirror refer to each other: visible to the collector.
    int traverse(visitproc visit, void* arg) {
        rv::assert_gil_held();
        for (O* f : {&ma, &md, &utm, &xc, &xd, &xp, &pxy, &mode}) Py_VISIT(f->ptr());
        return 0;
    }
    void clear() {
        rv::assert_gil_held();
        for (O* f : {&utm, &xc, &xd, &xp}) {
            O old = std::move(*f);
            *f = py::none();
        }
    }
};

void conn_type_setup(PyHeapTypeObject* heap_type) {
    bt2::object_type_setup<AppTaskConn>(heap_type);
    gc::type_setup<AppTaskConn>(heap_type);
}

AppTaskConn& part(H self) {
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_conn_cls.ptr()))
        if (AppTaskConn* p = pyinternals::own_class_part<AppTaskConn>(self.ptr())) return *p;
    if (AppTaskConn* p = pyinternals::part_or_null<AppTaskConn>(self.ptr())) return *p;
    return self.cast<AppTaskConn&>();
}

const std::string& prfc_name() {
    static const std::string n = mangle("_AppTaskConn", "__prfc");
    return n;
}

// --- guards ---

bool is_invalid(const AppTaskConn& c) { return c.md.is_none(); }
bool core_task_disconnected(const AppTaskConn& c) { return c.xd.is_none(); }

/// The mirror read under `__md` (None for an invalid or disconnected connection).
O mirror(const AppTaskConn& c) {
    O md = c.md;
    if (md.is_none()) return py::none();
    Hold hold(md);
    return c.utm;
}
bool ut_connected(const AppTaskConn& c) { return !mirror(c).is_none(); }
bool ut_disconnected(const AppTaskConn& c) {
    O md = c.md;
    if (md.is_none()) return false;
    Hold hold(md);
    return c.utm.is_none();
}
bool fw_unavailable() { return !coreapiconnap::is_core_api_connected(); }

bool lc_delegate_unavailable(H self, AppTaskConn& c) {
    if (!c.is_set()) {
        static const Kept prfc_attr = Kept::interned(prfc_name().c_str());
        O prfc = g_conn_cls.get().attr(prfc_attr.get());
        if (!prfc.is_none()) {
            O d = taskboardimpl::class_lc_delegate(prfc);  // the task manager's own query in C++
            if (!d) d = call_by_name(prfc, NM("_GetLcDelegate"));
            // the engine's proxy answers in C++, any other by name
            if (!d.is_none() && lcdelegateclient::proxy_mode_normal(d)) {
                // the client's own injection in C++ while the connection keeps it, by name otherwise
                if (g_members.keeps(self, bit(kSetLcDelegate)))
                    c.set_delegate(d, false);
                else
                    lcdelegateclient::pc_set_lc_delegate(self, d, false);
            }
        }
    }
    if (g_members.keeps(self, bit(kDelegateShutdown))) return c.is_delegate_mode_shutdown();
    return truth(call_by_name(self, NM("_PcIsLcDelegateModeShutdown")));
}

bool pc_ask(H self, H name) { return truth(self.attr(name)()); }
/// _PcIsLcDelegateModeNormal of the lifecycle client: the delegate's answer, false without one.
bool mode_normal(const AppTaskConn& c) {
    O p = c.pxy;
    return !p.is_none() && lcdelegateclient::proxy_mode_normal(p);  // the engine's proxy in C++
}
/// mode_normal's answer: `normal`; `own`, the engine's own proxy answered through its C++ part (no
/// Python code ran).
struct Mode {
    bool normal = false;
    bool own = false;
};
/// mode_normal with how it was answered. `known`, when given: a send's record whose proxy part
/// (`pxy_part` of `pxy`, the engine's proxy keeping its own mode query, read with no Python code run
/// since) is taken while that proxy is the connection's.
Mode mode_of(const AppTaskConn& c, const runnablecore::SendRecord* known = nullptr) {
    if (c.pxy.is_none()) return {};
    // (the engine's proxy reads its mode bit: no Python code runs, the proxy stays the connection's)
    lcdecls::ILcDelegate* d = known && known->pxy_part && known->pxy.ptr() == c.pxy.ptr()
                                  ? known->pxy_part
                                  : lcdecls::exact_delegate(c.pxy, lcdecls::proxy_member(lcdecls::kProxyModeNormal));
    if (d) return {d->ModeNormalFlag(), true};
    O p = c.pxy;  // (held while it is asked by name)
    return {lcdelegateclient::proxy_mode_normal(p), false};
}
bool board_available(H self) {
    if (AppTaskConn* c = g_members.native<AppTaskConn>(self, bit(kBoardAvailable))) return c->is_task_board_available();
    return pc_ask(self, NM("_PcIsTaskBoardAvailable"));
}
O task_board(H self) {
    if (AppTaskConn* c = g_members.native<AppTaskConn>(self, bit(kTaskBoard))) return c->task_board();
    return call_by_name(self, NM("_PcGetTaskBoard"));
}

/// __PreCheckTaskOperation: a new pre-check of `op` (the caller cleans it up). Only with a record;
/// none when the task's state record is gone (cleaned up meanwhile by a shutdown on another
/// thread), which the callers take as nothing to do, not as a pre-check of bad arguments.
O pre_check(AppTaskConn& c, const char* op) {
    O xd = c.xd;
    O cond = xd.is_none() ? O(py::none()) : by_name(xd, NM("_dtaskCondition"));
    if (cond.is_none()) return py::none();
    O thrd = xd.is_none() ? O(py::none()) : by_name(xd, NM("dtaskPyThread"));
    O xp = c.xp;
    py::bool_ sync(!xp.is_none() && is(xp, NM("isSyncTask")));
    return g_precheck.get()(g_actid.get().attr(op), cond, thrd, sync, py::arg("bReportErr_") = true);
}

/// Cleans a pre-check up on every way out.
struct PreCheck {
    O pc;
    explicit PreCheck(O p) : pc(std::move(p)) {}
    ~PreCheck() {
        if (pc.is_none()) return;
        py::error_scope keep;  // an exception on its way out stays set
        run_reporting_unraisable("pre-check clean-up", [&] { call_by_name(pc, NM("CleanUp")); });
    }
    /// The task's state record was gone: no pre-check was made.
    bool gone() const { return pc.is_none(); }
    bool is(H name) const { return !gone() && rv::is(pc, name); }
};

// --- labels and string form ---

O utask_uid(const AppTaskConn& c) {
    if (is_invalid(c)) return py::none();
    O m = mirror(c);
    if (!m.is_none()) return by_name(m, NM("mrUTaskUID"));
    O xd = c.xd;
    return xd.is_none() ? O(py::none()) : by_name(xd, NM("dtaskUID"));
}

O utask_name(const AppTaskConn& c) {
    if (is_invalid(c)) return py::str("");
    O m = mirror(c);
    if (!m.is_none()) return by_name(m, NM("mrUTaskName"));
    O xd = c.xd;
    return xd.is_none() ? O(py::str("")) : by_name(xd, NM("dtaskName"));
}

O log_prefix(const AppTaskConn& c) {
    O res = text(tid::eAppTaskConn_LogPrefix);
    O name = utask_name(c);
    if (!name.is_none() && py::len(name) >= 1) res = res + py::str("[") + py::str(name) + py::str("] ");
    return res;
}

O label(const AppTaskConn& c) {
    if (is_invalid(c)) return py::str("");
    O res = py::str("");
    O xp = c.xp;
    if (ut_connected(c) && !xp.is_none() && is(xp, NM("isMainTask")))
        res = fmt(tid::eMisc_Shared_FmtStr_007, text(tid::eMisc_Main));
    return res + fmt(tid::eMisc_Shared_FmtStr_001, text(tid::eMisc_Task), utask_name(c));
}
O capitalized(H s) { return s.attr("capitalize")(); }

O mirror_attr(const AppTaskConn& c, H name) {
    if (is_invalid(c)) return py::none();
    O m = mirror(c);
    return m.is_none() ? O(py::none()) : m.attr(name);
}

O to_string(H self) {
    AppTaskConn& c = part(self);
    if (is_invalid(c)) return py::type::handle_of(self).attr("__name__");
    O res = log_prefix(c);
    O agent = mirror_attr(c, NM("mrUTAgent"));
    if (!agent.is_none()) res = res + fmt(tid::eMisc_Shared_FmtStr_008, agent);
    return res;
}

// --- construction, clean-up, injection ---

void construct(H self, O utm_, O xtCfg_) {
    AppTaskConn& c = part(self);
    c.ma = c.md = c.utm = c.xc = c.xd = c.xp = py::none();
    c.has_xrn = false;
    // One root initialisation: the lifecycle client's (the interface's does nothing).
    bt2::init_root(self);
    c.mode = py::none();
    c.pxy = py::none();
    if (!isinst(utm_, g_mirror.get())) {
        bt2::clean_up(self);
        return oec(ec::VFE_00014);
    }
    if (!isinst(xtCfg_, g_confext.get()) || !is(xtCfg_, NM("isValid"))) {
        bt2::clean_up(self);
        return oec(ec::VFE_00017);
    }
    O card = taskxsheet::make_for_config(xtCfg_);  // the engine card in C++ while its class keeps __init__
    if (!is(card, NM("isValid"))) return bt2::clean_up(self);
    call_by_name(xtCfg_, NM("_Freeze"));
    c.ma = lockres::new_mutex(lockorder::Rank::app_conn_api);
    c.md = lockres::new_mutex(lockorder::Rank::app_conn_data);
    c.xc = std::move(card);
    c.xp = std::move(xtCfg_);
    c.utm = std::move(utm_);
}

struct MirrorCalls;
void disconnect_ut_mirror(H self, AppTaskConn& c, H final_state, MirrorCalls* later = nullptr);

void disconnect_utask(H self, bool detach);

void clean_up(H self) {
    AppTaskConn& c = part(self);
    if (is_invalid(c)) return;
    if (g_members.keeps(self, bit(kDisconnect)))
        disconnect_utask(self, false);
    else
        call_by_name(self, NM("_DisconnectUTask"));
    c.clean_up();
    // the parts' clean-up protocol in C++ while each keeps a root's own CleanUp, else by name
    O xd = c.xd, md = c.md, ma = c.ma, xc = c.xc;
    if (!xd.is_none()) bt2::call_clean_up(xd);
    bt2::call_clean_up(md);
    bt2::call_clean_up(ma);
    if (!xc.is_none()) bt2::call_clean_up(xc);
    c.ma = c.md = c.xd = c.xp = c.xc = c.utm = py::none();
    c.has_xrn = false;
    taskboardimpl::note_ut_disconnected(self);
}

bool set_prfc(H ak_, H prfc_) {
    py::handle cls = g_conn_cls.get();
    O key = py::reinterpret_steal<O>(PyLong_FromVoidPtr(cls.ptr()));
    if (!PyLong_Check(ak_.ptr()) || !compare(ak_, key, Py_EQ)) {
        oec(ec::VFE_00035);
        return false;
    }
    if (prfc_.is_none())
        cls.attr(prfc_name().c_str()) = py::none();
    else if (cls.attr(prfc_name().c_str()).is_none())
        cls.attr(prfc_name().c_str()) = prfc_;
    return true;
}

// --- updates from the framework task ---

/// The calls of a replaced mirror's members that a hold of `__md` decided on: made once the hold
/// is given back, in the order decided (an exact mirror is updated in C++ under the hold).
struct MirrorCalls {
    struct Call {
        O mirror;
        const char* name;
        py::tuple args;
    };
    std::vector<Call> calls;
    void add(O m, const char* name, py::tuple args) { calls.push_back({std::move(m), name, std::move(args)}); }
    /// Makes the calls; the caller holds no lock of the connection.
    void run() {
        std::vector<Call> todo = std::move(calls);
        calls.clear();
        for (Call& k : todo) k.mirror.attr(k.name)(*k.args);
    }
};

/// Hands the mirror its final state `final_state` and lets go of it. An exact mirror is updated in
/// C++; a replaced one's update is put into `later` (made by the caller once `__md` is given back)
/// or, without `later`, called now.
void disconnect_ut_mirror(H self, AppTaskConn& c, H final_state, MirrorCalls* later) {
    if (is_invalid(c)) return;
    O m = c.utm;
    if (m.is_none() || !isinst(final_state, g_xstate.get())) return;
    if (!apptaskdefs::exact_update_task_condition(m, final_state, true)) {
        if (later)
            later->add(m, "_MrUpdateTaskCondition", py::make_tuple(final_state, true));
        else
            call_by_name(m, NM("_MrUpdateTaskCondition"), final_state, true);
    }
    c.utm = py::none();
    taskboardimpl::note_ut_disconnected(self);
}

/// What the record update reads of its framework thread `task`: in C++ at the time of the call for
/// an exact engine thread that keeps its class's own members; by name for any other when made or
/// refreshed (its validity and state) and by read_data (what fills the record), so that no
/// replaced member is asked under `__md`.
struct ThreadReads {
    H task;
    corethread::ConnReads r;
    bool own = false;
    explicit ThreadReads(H t) : task(t) { refresh(); }
    void refresh() {
        own = corethread::conn_reads(task, r);
        if (own) return;
        r.valid = is(task, NM("isValid"));
        r.emblem = r.profile = r.host_thread = r.send_operator = O();
        if (r.valid) r.state = by_name(task, NM("_tskState"));
    }
    /// The members that fill the record, asked by name where they are not read in C++.
    void read_data() {
        if (own || r.emblem) return;
        r.emblem = by_name(task, NM("taskEmblem"));
        r.profile = by_name(task, NM("daprofile"));
        r.host_thread = by_name(task, NM("dHThrd"));
        r.send_operator = by_name(task, NM("sendOperator"));
    }
    bool valid() const { return r.valid; }
    O emblem() const { return r.emblem; }
    O profile() const { return r.profile; }
    O host_thread() const { return r.host_thread; }
    O send_operator() const { return r.send_operator; }
    O state() const { return r.state; }
};

/// What update_utd asks with no lock of the connection held: the thread's reads, the record's
/// data (where the record holds none yet) with the emblem's task id and name, the state's tests.
struct UpdateReads {
    RecData data;
    bool with_data = false;
    O uid, name;
    StateTests state;
};

/// Whether the connection's record (none yet, or one without its task's data) is still to be
/// filled: read with the GIL held, no Python code run.
bool record_unfilled(const AppTaskConn& c) {
    O xd = c.xd;
    if (xd.is_none()) return true;
    return Py_TYPE(xd.ptr()) != reinterpret_cast<PyTypeObject*>(g_rec_cls.ptr()) || rec(xd).tid.is_none();
}

void read_for_update(const AppTaskConn& c, ThreadReads& task, UpdateReads& u) {
    u.with_data = record_unfilled(c);
    if (u.with_data) {
        task.read_data();
        O em = task.emblem();
        u.data = rec_data_of(em, task.profile(), task.host_thread(), task.send_operator());
        if (u.data.ok) {
            u.uid = by_name(em, NM("dtaskUID"));
            u.name = by_name(em, NM("dtaskName"));
        }
    }
    u.state = state_tests(task.state());
}

/// Whether the reads `u` made before the hold of `__md` still stand under it: an exact engine
/// thread's, read again in C++, asked the same state record; the record's fill was read when it
/// is still to be made.
bool reads_stand(const AppTaskConn& c, ThreadReads& task, const UpdateReads& u, bool quiet) {
    if (task.own) {
        task.refresh();
        if (!task.own) return false;
        return task.state().ptr() == u.state.st.ptr() && (u.with_data || !record_unfilled(c));
    }
    // a thread asked by name: its answers stand while nothing ran since they were asked
    return quiet && (u.with_data || !record_unfilled(c));
}

bool update_utd(H self, O atask_) {
    AppTaskConn& c = part(self);
    if (is_invalid(c) || fw_unavailable()) return false;
    ThreadReads task(atask_);
    if (!task.valid()) {
        oec(ec::VFE_00945);
        return false;
    }
    // The thread's, badge's, profile's and state's answers are asked before `__md` (any of them may
    // be asked by name); under it they are checked to stand (asked again where they do not), the
    // record written in C++, an exact mirror updated in C++; a replaced mirror's update is called
    // after the hold, a warning reported after it.
    UpdateReads u;
    MirrorCalls later;
    bool warn_failed = false;
    O failed_label;
    bool answer = false;
    {
        O md = c.md;
        std::optional<Hold> hold;
        for (int round = 0;; ++round) {
            read_for_update(c, task, u);
            // a failure's warning names the task as the connection labels it before the disconnect
            if (u.state.has_sid && u.state.failed) failed_label = capitalized(label(c));
            const hostran::Since quiet("apptaskconn:record-update", true);
            hold.emplace(md);
            if (round >= 3 || reads_stand(c, task, u, quiet.valid())) break;
            hold.reset();
            task.refresh();
            if (!task.valid()) {
                oec(ec::VFE_00945);
                return false;
            }
        }
        if (is_invalid(c)) return false;
        if (c.xd.is_none()) c.xd = make_rec(md);
        O xd = c.xd;
        // The connection's own record is read and updated in C++; any other object by name.
        const bool own_rec = Py_TYPE(xd.ptr()) == reinterpret_cast<PyTypeObject*>(g_rec_cls.ptr());
        auto rec_uid = [&] { return own_rec ? rec(xd).tid : O(by_name(xd, NM("dtaskUID"))); };
        auto rec_xstate = [&] { return own_rec ? rec(xd).xst : O(by_name(xd, NM("utaskXState"))); };
        if (rec_uid().is_none()) {
            if (own_rec) {
                if (u.with_data && u.data.ok && !rec(xd).invalid()) rec_write_data(rec(xd), u.data);
            } else {
                call_by_name(xd, NM("_SetData"), task.emblem(), task.profile(), task.host_thread(),
                             task.send_operator());
            }
            if (rec_uid().is_none()) {
                O gone = std::move(c.xd);
                c.xd = py::none();
                hold.reset();
                call_by_name(gone, NM("CleanUp"));
                return false;
            }
            c.has_xrn = true;
            c.xrn = -1;
            if (ut_connected(c) && !apptaskdefs::exact_update_task_id(c.utm, u.uid, u.name))
                later.add(c.utm, "_MrUpdateTaskID", py::make_tuple(u.uid, u.name));
        }
        O prev = rec_xstate();
        const bool was_failed = !prev.is_none() && (is(prev, NM("isUtFailed")) || is(prev, NM("isUtAborting")));
        const StateTests& t = u.state;
        bool updated;
        if (own_rec) {
            ConnData& r = rec(xd);
            updated = !r.invalid() && !r.tid.is_none() && isinst(t.st, tc::condition_type());
            if (updated) {
                r.st = t.st;
                r.set_xstate(t.xstate);
            } else if (!r.invalid()) {
                oec(r.tid.is_none() ? ec::VFE_00012 : ec::VFE_00013);
            }
        } else {
            updated = truth(call_by_name(xd, NM("_UpdateXState"), t.st));
        }
        if (!updated) {
            oec(ec::VFE_00033);
            return false;
        }
        O m = c.utm;
        if (m.is_none()) {
            if (!t.has_sid || (!t.terminated && !t.terminating)) oec(ec::VFE_00034);
            answer = false;
        } else {
            O next = rec_xstate();
            const bool failed = t.has_sid && t.failed;
            bool ended = failed || (t.has_sid && t.terminated);
            if (failed && !was_failed) {
                next = xstate(NM("eUTFailed"));
                ended = true;
                warn_failed = true;
            }
            if (ended)
                disconnect_ut_mirror(self, c, next, &later);
            else if (!apptaskdefs::exact_update_task_condition(m, next, false))
                later.add(m, "_MrUpdateTaskCondition", py::make_tuple(next));
            answer = true;
        }
    }
    if (warn_failed)
        logfront::log_warning(
            fmt(tid::eLogMsg_AppTaskConn_TID_024, failed_label ? failed_label : capitalized(label(c))));
    later.run();
    return answer;
}

O self_check(H self) {
    AppTaskConn& c = part(self);
    if (is_invalid(c)) return scr("eScrStop");
    O m = c.utm;
    if (m.is_none()) return scr("eScrStop");
    O last = by_name(m, NM("_mrSelfCheckResult"));
    if (is(last, NM("_isScrNOK"))) return last;
    O own = scr(c.is_set() ? "eScrOK" : "eScrStop");
    auto store = [&](O r) {
        set_by_name(m, NM("_mrSelfCheckResult"), r);
        return r;
    };
    if (is(own, NM("_isScrNOK"))) return store(own);
    if (ut_disconnected(c) || fw_unavailable() || pc_ask(self, NM("_PcIsTaskBoardFailed")))
        return store(scr("eScrStop"));
    O tb = task_board(self);
    O uid = utask_uid(c);
    if (tb.is_none() || !truth(call_by_name(tb, NM("IsCurTask"), uid))) return by_name(m, NM("_mrSelfCheckResult"));
    return store(call_by_name(tb, NM("SelfCheckTask"), uid));
}

bool state_query(H self, H pred);

/// A state record's execution state asked before a hold of `__md`: `st` the record the
/// connection's record held, `xstate` its mapping (none for the engine's own record, mapped in C++
/// under the hold).
struct PreMapped {
    O st, xstate;
};
PreMapped pre_mapped(const AppTaskConn& c) {
    PreMapped p;
    O xd = c.xd;
    if (xd.is_none() || Py_TYPE(xd.ptr()) != reinterpret_cast<PyTypeObject*>(g_rec_cls.ptr())) return p;
    p.st = rec(xd).st;
    if (!p.st.is_none() && !exact_condition(p.st)) p.xstate = xstate_of_record(p.st);
    return p;
}

/// The record's state of a task whose state is final by now (the framework task's own state,
/// read from the record's task state): the task's host thread reports that state after it is
/// set, and a disconnect from another thread in between (the clean-up of the ended task) hands
/// the mirror the final state, not the one before it. Under `__md`: the engine's own state record
/// is mapped in C++, another one as `pre` mapped it before the hold (a record changed since is
/// left as the record holds it).
O recorded_state(H xd, const PreMapped& pre) {
    ConnData& r = rec(xd);
    if (r.invalid()) return py::none();
    if (!r.st.is_none() && (r.xst.is_none() || !is(r.xst, NM("isUtTerminated")))) {
        O now;
        if (tc::TaskCondition* cr = exact_condition(r.st))
            now = xstate_of_state(cr->st.load());
        else if (pre.xstate && r.st.ptr() == pre.st.ptr())
            now = pre.xstate;
        if (now && is(now, NM("isUtTerminated"))) r.set_xstate(std::move(now));
    }
    return r.xst;
}

void disconnect_utask(H self, bool detach) {
    AppTaskConn& c = part(self);
    if (c.md.is_none() || mirror(c).is_none()) return;
    // The lifecycle proxy's mode, the task manager's availability and the stop's pre-check (any of
    // them may ask a replaced member) are asked before `__md`, the task manager's stop without it,
    // a replaced state record's mapping before the last hold and a replaced mirror's update after it.
    const bool normal = !core_task_disconnected(c) && mode_normal(c);
    bool stop = false;
    if (normal && detach && board_available(self) && state_query(self, NM("isUtRunning"))) {
        PreCheck pc(pre_check(c, "eStop"));
        stop = !(pc.gone() || pc.is(NM("isNotApplicable")) || pc.is(NM("isIgnorable")));
    }
    if (stop) {
        // The task manager's stop takes the task's state mutex, which the framework side
        // holds while it takes `__md`.
        O tb = task_board(self);
        if (!tb.is_none())
            call_by_name(tb, NM("StopUTask"), self, py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = false);
    }
    MirrorCalls later;
    {
        const PreMapped pre = pre_mapped(c);
        O md = c.md;
        if (md.is_none()) return;
        Hold hold(md);
        O m = c.utm;
        if (m.is_none()) return;
        O xd = c.xd;
        O final_state;
        if (!normal || (core_task_disconnected(c) && !stop))
            final_state = by_name(m, NM("_mrUTaskXState"));
        else if (xd.is_none())
            final_state = stop ? O(by_name(m, NM("_mrUTaskXState"))) : O(py::none());
        else
            final_state = recorded_state(xd, pre);
        if (!final_state.is_none()) disconnect_ut_mirror(self, c, final_state, &later);
    }
    later.run();
}

// --- state queries and current error ---

bool state_query(H self, H pred) {
    AppTaskConn& c = part(self);
    if (core_task_disconnected(c)) return false;
    O md = c.md;
    if (md.is_none()) return false;
    Hold hold(md);
    O xd = c.xd;
    if (xd.is_none()) return false;
    O st = rec(xd).xst;
    return !st.is_none() && is(st, pred);
}

O xstate_to_string(H self) {
    AppTaskConn& c = part(self);
    O md = c.md;
    if (md.is_none()) return py::none();
    Hold hold(md);
    O xd = c.xd;
    if (xd.is_none()) return py::none();
    O st = rec(xd).xst;
    if (st.is_none()) return py::none();
    return call_by_name(st, NM("_ToString"), py::bool_(c.utm.is_none()));
}

/// The mirror as `mirror` reads it; `__md` is taken only while another thread holds it (the
/// mirror is written under `__md` with the GIL held, so a free mutex means no change under way).
/// A take of `__md` that waits gives the GIL up: a road of rv/hostran.hpp.
O mirror_now(const AppTaskConn& c) {
    O md = c.md;
    if (md.is_none()) return py::none();
    if (lockresb::mutex_uncontended(md)) return c.utm;
    Hold hold(md);
    return c.utm;
}

/// available_board's answer: the task manager (None), and whether its availability was the
/// engine's manager's own answer, read in C++ just now (`own_available`).
struct AvailableBoard {
    O tb;
    bool own_available = false;
};
/// The task manager of the connection's lifecycle delegate when it is available (None
/// otherwise), as board_available and task_board answer; its availability is the manager's own
/// for the engine's connection with the engine's proxy, whose availability query reads its
/// manager's `isTMgrAvailable`.
AvailableBoard available_board(H self, AppTaskConn& c) {
    if (g_members.keeps(self, bit(kBoardAvailable) | bit(kTaskBoard))) {
        O p = c.pxy;
        if (!p.is_none() && lcdecls::exact_delegate(p)) {
            O tb = c.task_board();
            if (tb.is_none()) return {py::none()};
            const taskboard::Availability a = taskboard::tm_availability(tb);
            if (!a.available) return {py::none()};
            // a manager asked by name may have let the delegate change: asked again, as before
            return a.own ? AvailableBoard{tb, true} : AvailableBoard{task_board(self)};
        }
    }
    if (!board_available(self)) return {py::none()};
    return {task_board(self)};
}

O current_error(H self) {
    AppTaskConn& c = part(self);
    // A cleaned-up connection has no task to ask for (the task manager would answer for the
    // calling thread's task): none.
    if (is_invalid(c) || mirror_now(c).is_none() || fw_unavailable() || lc_delegate_unavailable(self, c))
        return py::none();
    AvailableBoard board = available_board(self, c);
    O tb = std::move(board.tb);
    bool available_read = board.own_available;
    if (tb.is_none()) return py::none();
    O uid;
    if (is_invalid(c)) {
        uid = py::none();
    } else {
        const hostran::Since quiet("apptaskconn:board-availability", true);
        O m = mirror_now(c);
        // a wait for `__md` lets other threads run: the manager's availability is asked again
        if (!quiet.valid()) available_read = false;
        O xd = c.xd;
        uid = !m.is_none() ? apptaskdefs::mirror_uid(m) : xd.is_none() ? O(py::none()) : O(by_name(xd, NM("dtaskUID")));
    }
    bool handled = false;
    O terr = taskboardimpl::exact_task_error(tb, uid, handled, available_read);
    if (!handled) terr = call_by_name(tb, NM("GetTaskError"), uid);
    if (terr.is_none()) {
        oec(ec::VFE_00036);
        return py::none();
    }
    O em = coretaskerror::task_emblem(terr);
    if (em.is_none()) return py::none();
    const int driving = taskemblem::exact_driving(em, false);
    if (driving == 0 || (driving < 0 && !is(em, NM("isDrivingXTask")))) return py::none();
    O entry;
    if (!coretaskerror::exact_current_entry(terr, entry)) entry = by_name(terr, NM("_currentErrorEntry"));
    if (entry.is_none()) return py::none();
    const bool fatal = is(entry, NM("isFatalError")) || is(entry, NM("hasNoImpactByFrcLinkage"));
    O code = is(entry, NM("isAnonymousError")) ? O(py::none()) : by_name(entry, NM("errorCode"));
    O impl =
        g_terr_impl.get()(by_name(entry, NM("uniqueID")), py::bool_(fatal), by_name(entry, NM("shortMessage")), code);
    return g_hmcte.get()(impl);
}

// --- start and stop ---

/// The claim of the connection's operation (start, stop, a join's decision): made under `__ma`,
/// which is given back at once, so that the operation itself (the task manager's start or stop, the
/// pre-check, the lifecycle proxy and the task manager asked, any of them by name) runs with no lock
/// of the connection held. The operations of one connection are made one at a time: another
/// thread's claim waits for the end of the one under way holding no lock; an operation made
/// within it on the same thread passes. Ended on every way out, its waiters woken.
class OpClaim {
public:
    explicit OpClaim(AppTaskConn& c) : claim_(c.op_turn) {
        if (c.ma.is_none()) return;  // a cleaned-up connection: its operations refuse
        claim_.claim_clear_of_turn([&c] { return Hold(c.ma); });
    }
    OpClaim(const OpClaim&) = delete;
    OpClaim& operator=(const OpClaim&) = delete;
    /// Ends the claim (before the scope's end: the operation's part that runs in this thread).
    void release() { claim_.end(); }

private:
    TurnClaim claim_;
};

bool start_utask(H self, py::args args, py::kwargs kwargs) {
    AppTaskConn& c = part(self);
    if (is_invalid(c) || ut_disconnected(c)) return false;
    auto lbl = [&c] { return label(c); };  // made only for a refusal's report
    if (fw_unavailable()) {
        logfront::xlog_warning(fmt(tid::eLogMsg_AppTaskConn_TID_001, lbl()));
        return false;
    }
    if (state_query(self, NM("isUtStarted"))) {
        logfront::log_warning(fmt(tid::eLogMsg_AppTaskConn_TID_004, capitalized(lbl())));
        return false;
    }
    if (lc_delegate_unavailable(self, c)) return false;
    if (!mode_normal(c)) {
        logfront::log_warning(fmt(tid::eLogMsg_AppTaskConn_TID_003, lbl()));
        return false;
    }
    if (!board_available(self)) {
        logfront::xlog_warning(fmt(tid::eLogMsg_AppTaskConn_TID_001, lbl()));
        return false;
    }
    O xc = c.xc;
    if (!taskxsheet::exact_set_start_args(xc, args, kwargs)) call_by_name(xc, NM("_SetStartArgs"), *args, **kwargs);
    O xp = c.xp;
    const bool sync = !xp.is_none() && is(xp, NM("isSyncTask"));
    // A synchronous task runs in this thread during the call: it claims nothing.
    std::optional<OpClaim> claim;
    if (!sync) claim.emplace(c);
    O tb = task_board(self);
    return !tb.is_none() && truth(taskboardimpl::start_user_task(tb, self));
}

/// The refusals shared by stop and join (connection, framework, record, delegate, task
/// manager); false when the request is refused.
bool op_guards(H self, AppTaskConn& c, tid::Id no_fw, tid::Id no_task, ec::Code no_task_code, tid::Id not_normal) {
    if (is_invalid(c) || ut_disconnected(c)) return false;
    auto lbl = [&c] { return label(c); };  // made only for a refusal's report
    if (fw_unavailable()) {
        logfront::xlog_warning(fmt(no_fw, lbl()));
        return false;
    }
    if (core_task_disconnected(c)) {
        logfront::log_error_ec(coreerrorcodes::code(no_task_code), fmt(no_task, lbl()));
        return false;
    }
    if (lc_delegate_unavailable(self, c)) return false;
    if (!mode_normal(c)) {
        logfront::log_warning(fmt(not_normal, lbl()));
        return false;
    }
    if (!board_available(self)) {
        logfront::xlog_warning(fmt(no_fw, lbl()));
        return false;
    }
    return true;
}

/// Whether a stop or cancel that records nothing leaves the task ending as asked: a stop while
/// the task stops, is canceled or fails anyway, a cancel while it is being canceled. A task
/// that has ended, or that does not end by itself, is not. `st` is the task's state record.
bool ends_as_asked(H st, bool cancel) {
    if (st.is_none()) return true;
    bool ended, terminating, canceling;
    if (tc::TaskCondition* cr = exact_condition(st)) {
        const int v = cr->st.load();
        ended = tc::is_terminated_state(v) || tc::is_failed_state(v);
        terminating = tc::is_terminating(v);
        canceling = tc::is_canceling(v);
    } else {
        O get_id = getattr_or_none(st, NM("_GetStateID"));
        O sid = get_id.is_none() ? O(py::none()) : get_id();
        if (sid.is_none()) return true;
        ended = is(sid, NM("isTerminated")) || is(sid, NM("isFailed"));
        terminating = is(sid, NM("isTerminating"));
        canceling = is(sid, NM("isCanceling"));
    }
    return !ended && (cancel ? canceling : terminating);
}

bool stop_utask(H self, H bCancel_, H bCleanupDriver_) {
    AppTaskConn& c = part(self);
    if (!op_guards(self, c, tid::eLogMsg_AppTaskConn_TID_016, tid::eLogMsg_AppTaskConn_TID_019, ec::UE_00013,
                   tid::eLogMsg_AppTaskConn_TID_018))
        return false;
    const bool cancel = truth(bCancel_);
    OpClaim claim(c);
    PreCheck pc(pre_check(c, cancel ? "eCancel" : "eStop"));
    if (pc.gone()) return false;  // its state record let go of meanwhile: nothing left to stop
    if (pc.is(NM("isNotApplicable")) || pc.is(NM("isIgnorable"))) {
        claim.release();
        if (!pc.is(NM("isIgnorable"))) return false;
        // Nothing to record: true only when the task ends the way the call asks.
        O xd = c.xd;
        if (ends_as_asked(xd.is_none() ? O(py::none()) : O(by_name(xd, NM("_dtaskCondition"))), cancel)) return true;
        logfront::log_error_ec(coreerrorcodes::code(ec::UE_00013), fmt(tid::eLogMsg_AppTaskConn_TID_024, label(c)));
        return false;
    }
    // A synchronous stop runs the task's stop in this thread: the claim ends before.
    if (pc.is(NM("isSynchronous"))) claim.release();
    O tb = task_board(self);
    return !tb.is_none() && truth(call_by_name(tb, NM("StopUTask"), self, py::arg("bCancel_") = py::bool_(cancel),
                                               py::arg("bCleanupDriver_") = bCleanupDriver_));
}

// --- join ---

/// A timeout made by the join from a number, released (CleanUp) on every way out.
struct MadeTimeout {
    O t = py::none();
    ~MadeTimeout() {
        if (t.is_none()) return;
        py::error_scope keep;
        run_reporting_unraisable("join timeout clean-up", [&] { call_by_name(t, NM("CleanUp")); });
    }
};

/// Whether `timeout_` (not None) is no time limit for a join of the task `lbl` names; reported.
bool join_limit_refused(H timeout_, H lbl) {
    const bool is_int = gdeadline::is_int_time(timeout_);
    const bool is_float = PyFloat_Check(timeout_.ptr());
    if (!is_int && !is_float) {
        if (isinst(timeout_, gdeadline::timeout_class())) return false;
        logfront::log_error_ec(
            coreerrorcodes::code(ec::UE_00015),
            fmt(tid::eLogMsg_AppTaskConn_TID_002, py::type::handle_of(timeout_).attr("__name__"), lbl));
        return true;
    }
    if ((is_int && compare(timeout_, py::int_(0), Py_LT)) || (is_float && PyFloat_AS_DOUBLE(timeout_.ptr()) < 0.0)) {
        logfront::log_error_ec(coreerrorcodes::code(ec::UE_00016),
                               fmt(tid::eLogMsg_AppTaskConn_TID_012, py::str(timeout_), lbl));
        return true;
    }
    if (is_float && !std::isfinite(PyFloat_AS_DOUBLE(timeout_.ptr()))) {
        logfront::log_error_ec(coreerrorcodes::code(ec::UE_00030),
                               fmt(tid::eLogMsg_Timeout_TID_014, fmt(tid::eMisc_Call_JoinOf, lbl), py::repr(timeout_)));
        return true;
    }
    return false;
}

/// The time limit a join of the task `lbl` names waits for: None for none given, a timeout as
/// given, a number as the new timeout it stands for (kept in `made`: 0 no limit, a real number of
/// seconds also below one second). A value that is no time limit is reported, naming the join and
/// the task, and sets `refused` (the answer is then None).
O join_limit(H timeout_, H lbl, MadeTimeout& made, bool& refused) {
    refused = false;
    if (timeout_.is_none()) return py::none();
    if (join_limit_refused(timeout_, lbl)) {
        refused = true;
        return py::none();
    }
    if (!PyLong_Check(timeout_.ptr()) && !PyFloat_Check(timeout_.ptr())) return py::reinterpret_borrow<O>(timeout_);
    made.t = gdeadline::user_timeout(timeout_, refused, fmt(tid::eMisc_Call_JoinOf, lbl));
    return made.t;
}

/// Whether the end of a joined task is still to be recorded here: the framework task's state
/// is final when the task manager's join answers, and the task's host thread then records it
/// (the record's state, then the mirror's disconnect, under `__md`).
bool end_unrecorded(AppTaskConn& c) {
    if (is_invalid(c)) return false;
    O md = c.md;
    if (md.is_none()) return false;
    O host;
    {
        Hold hold(md);
        if (c.utm.is_none() || c.xd.is_none()) return false;
        ConnData& r = rec(c.xd);
        if (!r.xst.is_none() && is(r.xst, NM("isUtTerminated"))) return false;
        host = r.dht;
    }
    return !host.is_none() && !host.is(taskkit::cur_thread()) && truth(call_by_name(host, NM("is_alive")));
}

bool join_utask(H self, O timeout_) {
    AppTaskConn& c = part(self);
    if (!op_guards(self, c, tid::eLogMsg_AppTaskConn_TID_021, tid::eLogMsg_AppTaskConn_TID_007, ec::UE_00014,
                   tid::eLogMsg_AppTaskConn_TID_022))
        return false;
    if (pc_ask(self, NM("_PcIsLcMonShutdownEnabled"))) {
        logfront::log_warning(fmt(tid::eLogMsg_AppTaskConn_TID_023, label(c)));
        return false;
    }
    MadeTimeout made;
    bool refused = false;
    O eff = join_limit(timeout_, label(c), made, refused);
    if (refused) return false;
    const Deadline end = eff.is_none() || is(eff, NM("isInfiniteTimeout"))
                             ? Deadline::never()
                             : Deadline::in(py::cast<double>(by_name(eff, NM("toNSec"))) / 1e9);
    O tb;
    bool joined = false;
    {
        // The claim serialises the join's decision with start and stop; the wait itself runs
        // without it, so a stop (from another thread or the task itself) never waits for a join.
        OpClaim claim(c);
        PreCheck pc(pre_check(c, "eJoin"));
        if (pc.gone()) return true;  // its state record let go of meanwhile: the task has ended
        if (pc.is(NM("isNotApplicable"))) return false;
        joined = pc.is(NM("isIgnorable"));
        if (!joined) tb = task_board(self);
    }
    if (!joined && (tb.is_none() || !truth(call_by_name(tb, NM("JoinUTask"), self, py::arg("timeout_") = eff))))
        return false;
    // The join answers once the task's end is recorded (within its timeout, while the host
    // thread runs), so that the queries of the connection and of the application task show it.
    tc::join_wait(end, 0.001, [&] { return end_unrecorded(c) ? 0 : 1; });
    return true;
}

// --- task error operations ---

bool error_op_guards(H self, AppTaskConn& c) {
    return !(ut_disconnected(c) || fw_unavailable() || lc_delegate_unavailable(self, c) || !mode_normal(c) ||
             !board_available(self));
}

bool clear_current_error(H self) {
    AppTaskConn& c = part(self);
    if (!error_op_guards(self, c)) return false;
    O tb = task_board(self);
    if (tb.is_none()) return false;
    if (!truth(call_by_name(tb, NM("IsCurTask"), utask_uid(c)))) {
        logfront::log_warning(fmt(tid::eLogMsg_AppTaskConn_TID_029, utask_uid(c)));
        return false;
    }
    O terr = call_by_name(tb, NM("GetTaskError"), utask_uid(c));
    if (terr.is_none()) {
        logfront::log_warning(fmt(tid::eLogMsg_AppTaskConn_TID_029, utask_uid(c)));
        return false;
    }
    O em = by_name(terr, NM("taskEmblem"));
    if (em.is_none() || !is(em, NM("isDrivingXTask"))) return false;
    if (by_name(terr, NM("currentErrorUniqueID")).is_none()) return true;
    bool res = truth(call_by_name(terr, NM("ClearError")));
    if (res) res = is(terr, NM("isErrorFree"));
    if (!res) oec(ec::VFE_00023);
    return res;
}

void set_task_error(H self, H bFatal_, H errMsg_, H errCode_) {
    AppTaskConn& c = part(self);
    if (!error_op_guards(self, c)) return;
    O tb = task_board(self);
    if (tb.is_none()) return;
    const bool fatal = truth(bFatal_);
    if (!truth(call_by_name(tb, NM("IsCurTask"), utask_uid(c)))) {
        logfront::log_warning(
            fmt(fatal ? tid::eLogMsg_AppTaskConn_TID_033 : tid::eLogMsg_AppTaskConn_TID_032, utask_uid(c)));
        return;
    }
    H lfb = g_xlfb.get();
    if (errCode_.is_none())
        lfb.attr(fatal ? "_XSetFatalError" : "_XSetError")(errMsg_);
    else
        lfb.attr(fatal ? "_XSetFatalErrorEC" : "_XSetErrorEC")(errMsg_, errCode_);
}

// --- message operations ---

/// `xmsg.isInternalMsg`: read in C++ for an exact API message over an exact header whose class
/// keeps the message interface's own query; by name for anything else. `built`: the send's build
/// reading of the message, standing (nothing ran since), or null; where the message keeps its
/// class's own isValid too (valid exactly while its header is), found valid and not internal,
/// `read` gets that reading with the header's answers for the send that follows.
bool is_internal_msg(H xmsg, const xmsgcoreimpl::BuiltReading* built = nullptr, corethread::SendReading* read = nullptr,
                     coremessagehdr::Query* read_query = nullptr) {
    coremessage::Parts mp;
    coremessagehdr::Query hq;
    bool keeps_valid = false;
    if (ifcoremessage::keeps_is_internal(xmsg) && xmsgcoreimpl::received_parts(xmsg, mp, keeps_valid)) {
        if (keeps_valid && !mp.header.is_none() && xmsgheadimpl::exact_query(mp.header, hq)) {
            if (!hq.valid) return false;
            if (!hq.internal && built && read && read_query && built->msg == xmsg.ptr()) {
                *read_query = hq;
                read->at.start();
                read->msg = xmsg;
                read->parts = &built->parts;
                read->query = read_query;
            }
            return hq.internal;
        }
        if (!xmsgcoreimpl::is_valid(xmsg)) return false;
        if (!mp.header.is_none() && xmsgheadimpl::exact_query(mp.header, hq)) return hq.internal;
    }
    return is(xmsg, NM("isInternalMsg"));
}

/// What a send reads of the connection under `__md`: whether the mirror is disconnected, and
/// of the record (`xd` None: the framework task is disconnected) its execution state, its kind
/// and its send operator (None for an invalid record).
struct SendState {
    bool ut_gone = false;
    bool has_record = false;  ///< a record was read (the framework task connected)
    O xst = py::none(), op = py::none();
    bool msg_task = false;
};

/// Fills `s` from the record `xd`, under `__md`. (Inlined into the send: one call less per send.)
[[gnu::always_inline]] inline void read_record(H xd, SendState& s) {
    ConnData& r = rec(xd);
    s.has_record = true;
    s.xst = r.xst;
    s.msg_task = r.bM.ptr() == Py_True;
    s.op = r.invalid() ? O(py::none()) : r.sndOp;
}

/// _SendXMsg of the connection whose part is `c`; `rec`: the send's record (see send_xmsg_of), or
/// null. (Inlined into its two callers: one call less per send.)
[[gnu::always_inline]] inline O send_xmsg(AppTaskConn& c, H xmsg_, const runnablecore::SendRecord* rec = nullptr) {
    // (its framework task as the hand-over found it running in C++)
    const runnablecore::SendRecord* known = rec && rec->running ? rec : nullptr;
    // The mirror and the record are read under one hold of __md: a disconnection or a record
    // update by another thread is seen whole, before or after. A free __md is not taken (both are
    // written under it with the GIL held, and their reads here run no Python code: a free mutex
    // means no change under way). The lifecycle mode is asked after the hold (its proxy takes
    // locks of its own); where it was asked by name, Python code may have changed the connection
    // since, and the record is read again under a new hold.
    SendState s;
    const H md = c.md;  // (borrowed from the connection until a hold is taken: no Python code runs before)
    const bool held_read = !md.is_none();
    bool waited = false;  // __md taken, so this thread may have let others run
    if (held_read) {
        std::optional<Hold> hold;
        if (!lockresb::mutex_uncontended(md)) {
            hold.emplace(py::reinterpret_borrow<O>(md));
            waited = true;
        }
        s.ut_gone = c.utm.is_none();
        if (!s.ut_gone && !c.xd.is_none()) read_record(c.xd, s);
    }
    if (s.ut_gone) return py::bool_(false);
    // (the caller's proxy part stands while this thread let no other run)
    const Mode mode = mode_of(c, waited ? nullptr : rec);
    if (!mode.normal) return py::bool_(false);
    const bool fresh = held_read && mode.own;
    if (fresh ? !s.has_record : core_task_disconnected(c)) {
        logfront::log_error_ec(coreerrorcodes::code(ec::UE_00178), fmt(tid::eLogMsg_AppTaskConn_TID_030, label(c)));
        return py::bool_(false);
    }
    if (!fresh) {
        O md2 = c.md;
        Hold hold(md2);
        O xd = c.xd;
        if (xd.is_none()) {
            hold.give();
            oec(ec::VFE_00024);
            return py::bool_(false);
        }
        read_record(xd, s);
    }
    if (s.xst.is_none() || s.xst.ptr() == g_ut_aborting.get().ptr()) return py::bool_(false);
    // Nothing ran since the caller found the framework task: the record read without a hold, the
    // lifecycle mode by the engine's own proxy, no message query by name.
    const bool standing = known && fresh && !waited;
    corethread::SendReading read;  // a framework thread's reading of the message (msg null: none)
    coremessagehdr::Query read_query;
    if (!s.msg_task) {
        if (is_internal_msg(xmsg_, standing ? known->built : nullptr, &read, &read_query)) {
            oec(ec::VFE_00942);
            return py::bool_(false);
        }
        if (ssyscommons::is_sender_external_queue_support_mandatory()) {
            oec(ec::VFE_00943);
            return py::bool_(false);
        }
    }
    O op = std::move(s.op);
    if (op.is_none()) return py::bool_(false);
    // A runnable or a framework thread that keeps the engine's own send is served in C++;
    // anything else by name.
    // The framework task as the caller found it stands while nothing ran since. A task with queues
    // sends through its runnable, one without through its framework thread: that kind is asked first.
    const bool thread_first = !s.msg_task;
    if (thread_first && corethread::keeps_own_send(op))
        return py::bool_(corethread::send_message_kept(op, xmsg_, read.msg ? &read : nullptr));
    const runnablecore::SendRecord* sender = s.msg_task && standing ? known : nullptr;
    if (runnablecore::AbsRunnable* r = runnablecore::own_send_checks(op))
        return py::bool_(runnablecore::send_message_checked(op, *r, xmsg_, sender));
    if (runnablecore::keeps_own_send(op)) return py::bool_(runnablecore::send_message_kept(op, xmsg_, sender));
    if (!thread_first && corethread::keeps_own_send(op)) return py::bool_(corethread::send_message_kept(op, xmsg_));
    return call_by_name(op, NM("_SendMessage"), xmsg_);
}

PyObject* send_xmsg_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* msg = fastcall_arg("_SendXMsg", "xmsg_", args, nargs, kwnames);
    if (!msg) return nullptr;
    return c_entry([&] { return send_xmsg(part(self), msg).release().ptr(); });
}

O trigger_queue_processing(H self, H bExtQueue_) {
    AppTaskConn& c = part(self);
    if (ut_disconnected(c) || !mode_normal(c)) return py::bool_(false);
    if (core_task_disconnected(c)) {
        logfront::xlog_warning(fmt(tid::eLogMsg_AppTaskConn_TID_031, label(c)));
        return py::int_(-1);
    }
    O op;
    {
        O md = c.md;
        Hold hold(md);
        O xd = c.xd;
        if (xd.is_none()) {
            hold.give();
            oec(ec::VFE_00024);
            return py::int_(-1);
        }
        ConnData& r = rec(xd);
        if (r.bM.ptr() != Py_True) {
            hold.give();
            oec(ec::VFE_00027);
            return py::int_(-1);
        }
        O st = r.xst;
        if (st.ptr() != g_ut_running.get().ptr() && st.ptr() != g_ut_stopping.get().ptr()) return py::int_(-1);
        op = r.invalid() ? O(py::none()) : r.sndOp;
    }
    if (op.is_none()) return py::int_(-1);
    return call_by_name(op, NM("_TriggerQueueProc"), bExtQueue_);
}

// --- binding ---

PyObject* inc_eu_rnumber(PyObject* self, PyObject*) {
    return c_entry([&]() -> PyObject* {
        AppTaskConn& c = part(self);
        if (c.has_xrn) ++c.xrn;
        Py_RETURN_NONE;
    });
}

void bind_connection(py::module_& m) {
    using Class = py::class_<AppTaskConn, lcdelegateclient::LcDelegateClient, ifxtaskapi::IUTaskConn>;
    Class cls(m, "_AppTaskConn", py::metaclass(bt2::object_meta()), py::custom_type_setup(&conn_type_setup));
    cls.attr(prfc_name().c_str()) = py::none();
    g_conn_cls.set(cls);
    bind_record(cls);
    def_init(cls, &construct, py::arg("utm_"), py::arg("xtCfg_"));
    cls.def("_PcSelfCheck", &self_check);
    // The connection's links and state, read by name on every start and step: host-function
    // getters (rv::def_getter), without the binding layer's argument dispatch.
    def_getter(cls, "_isUTConnected", [](H self) {
        AppTaskConn& c = part(self);
        return py::bool_(!is_invalid(c) && ut_connected(c));
    });
    def_getter(cls, "_taskUID", [](H self) -> O { return mirror_attr(part(self), NM("mrUTaskUID")); });
    def_getter(cls, "_taskConfig", [](H self) -> O { return part(self).xp; });
    def_getter(cls, "_xCard", [](H self) -> O { return part(self).xc; });
    def_getter(cls, "_utAgent", [](H self) -> O { return mirror_attr(part(self), NM("mrUTAgent")); });
    static PyMethodDef inc_def = {"_IncEuRNumber", &inc_eu_rnumber, METH_NOARGS, nullptr};
    cls.attr("_IncEuRNumber") =
        py::reinterpret_steal<O>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &inc_def));
    static PyMethodDef send_def = {"_SendXMsg",
                                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&send_xmsg_entry)),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};
    cls.attr("_SendXMsg") =
        py::reinterpret_steal<O>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &send_def));
    cls.def("_UpdateUTD", &update_utd, py::arg("atask_"))
        .def(
            "_DisconnectUTask", [](H self, H d) { disconnect_utask(self, truth(d)); },
            py::arg("bDetachApiRequest_") = false);
    static const std::pair<const char*, const char*> kQueries[] = {
        {"_isStarted", "isUtStarted"},   {"_isPendingRun", "isUtPendingRun"}, {"_isRunning", "isUtRunning"},
        {"_isDone", "isUtDone"},         {"_isCanceled", "isUtCanceled"},     {"_isFailed", "isUtFailed"},
        {"_isStopping", "isUtStopping"}, {"_isCanceling", "isUtCanceling"},   {"_isAborting", "isUtAborting"}};
    for (const auto& q : kQueries) {
        std::string pred = q.second;
        cls.def_property_readonly(q.first, [pred](H self) { return state_query(self, py::str(pred)); });
    }
    cls.def_property_readonly("_currentError", &current_error)
        .def_property_readonly("_xrNumber",
                               [](H self) {
                                   AppTaskConn& c = part(self);
                                   return c.has_xrn ? c.xrn : -1LL;
                               })
        .def_property_readonly("_utXStateToString", &xstate_to_string)
        .def("_StartUTask", &start_utask)
        .def("_StopUTask", &stop_utask, py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true)
        .def("_JoinUTask", &join_utask, py::arg("timeout_") = py::none())
        .def("_ClearCurrentError", &clear_current_error)
        .def("_SetTaskError", &set_task_error, py::arg("bFatal_"), py::arg("errMsg_"), py::arg("errCode_") = py::none())
        .def("_TriggerQueueProcessing", &trigger_queue_processing, py::arg("bExtQueue_"))
        .def("_ToString", &to_string)
        .def_static(
            "_ClsDepInjection", [](H, H ak_, H prfc_) { return set_prfc(ak_, prfc_); }, py::arg("dinjCmd_"),
            py::arg("ak_"), py::arg("prfc_"))
        .def_static("_SetPRFC", &set_prfc, py::arg("ak_"), py::arg("prfc_"));
    // The private members, under the names Python code of the class body would use.
    auto priv = [](const char* n) { return mangle("_AppTaskConn", n); };
    cls.def_property_readonly(priv("__isInvalid").c_str(), [](H self) { return is_invalid(part(self)); })
        .def_property_readonly(priv("__isUtConnected").c_str(), [](H self) { return ut_connected(part(self)); })
        .def_property_readonly(priv("__isUtDisconnected").c_str(), [](H self) { return ut_disconnected(part(self)); })
        .def_property_readonly(priv("__isFwUnavailable").c_str(), [](H) { return fw_unavailable(); })
        .def_property_readonly(priv("__isLcDelegateUnavailable").c_str(),
                               [](H self) { return lc_delegate_unavailable(self, part(self)); })
        .def_property_readonly(priv("__isCoreTaskDisconnected").c_str(),
                               [](H self) { return core_task_disconnected(part(self)); })
        .def_property_readonly(priv("__utaskName").c_str(), [](H self) { return utask_name(part(self)); })
        .def_property_readonly(priv("__utaskUID").c_str(), [](H self) { return utask_uid(part(self)); })
        .def_property_readonly(priv("__logPrefix").c_str(), [](H self) { return log_prefix(part(self)); })
        .def(priv("__GetFormattedUTLabel").c_str(), [](H self) { return label(part(self)); })
        .def(
            priv("__DisconnectUTMirror").c_str(), [](H self, H st) { disconnect_ut_mirror(self, part(self), st); },
            py::arg("xtDetachState_"))
        .def(
            priv("__PreCheckTaskOperation").c_str(),
            [](H self, H taskOpID_) {
                AppTaskConn& c = part(self);
                O xd = c.xd;
                O xp = c.xp;
                return g_precheck.get()(taskOpID_, by_name(xd, NM("_dtaskCondition")), by_name(xd, NM("dtaskPyThread")),
                                        py::bool_(!xp.is_none() && is(xp, NM("isSyncTask"))),
                                        py::arg("bReportErr_") = true);
            },
            py::arg("taskOpID_"));
}

}  // namespace

py::object start_task(py::handle conn, py::args args, py::kwargs kwargs) {
    rv::assert_gil_held();
    if (g_members.keeps(conn, bit(kStartUTask)))
        return py::bool_(start_utask(conn, std::move(args), std::move(kwargs)));
    return call_by_name(conn, NM("_StartUTask"), *args, **kwargs);
}

bool join_timeout_refused(py::handle timeout_, py::handle label) {
    rv::assert_gil_held();
    return !timeout_.is_none() && join_limit_refused(timeout_, label);
}

namespace {
/// The part of `conn` that the send's record `rec` carries (the sender's look-up found `conn` keeping
/// its class's own `_SendXMsg` and nothing ran since), else null (ask the connection).
AppTaskConn* carried_send_part(H conn, const runnablecore::SendRecord* rec) {
    if (!rec || !rec->conn.valid()) return nullptr;
    const runnablecore::SendRecord::SenderConn& found = rec->conn.get();
    return found.conn == conn.ptr() ? static_cast<AppTaskConn*>(found.part) : nullptr;
}
}  // namespace

O send_xmsg_of(H conn, H xmsg, const runnablecore::SendRecord* rec) {
    AppTaskConn* c = carried_send_part(conn, rec);
    if (c || (c = g_members.native<AppTaskConn>(conn, bit(kSend)))) return send_xmsg(*c, xmsg, rec);
    return call_by_name(conn, NM("_SendXMsg"), xmsg);
}

bool task_config_of(py::handle conn, py::object& cfg) {
    AppTaskConn* c = g_members.native<AppTaskConn>(conn, bit(kTaskConfig));
    if (!c) return false;
    cfg = c->xp;
    return true;
}

bool exact_agent(py::handle conn, py::object& agent) {
    rv::assert_gil_held();
    const AppTaskConn* c = g_members.native<AppTaskConn>(conn, bit(kUtAgent));
    if (!c) return false;
    O m = is_invalid(*c) ? O(py::none()) : mirror(*c);
    agent = m.is_none() ? O(py::none()) : apptaskdefs::mirror_agent(m);  // an exact mirror read in C++
    return true;
}

py::object data_mutex(py::handle conn) {
    AppTaskConn* c = g_members.native<AppTaskConn>(conn, 0);
    return c ? c->md : O(py::none());
}

py::object task_state_record(py::handle conn) {
    rv::assert_gil_held();
    AppTaskConn* p = g_members.native<AppTaskConn>(conn, 0);
    if (!p) return py::none();
    AppTaskConn& c = *p;
    O md = c.md;
    if (md.is_none()) return py::none();
    Hold hold(md);
    O xd = c.xd;
    return xd.is_none() ? O(py::none()) : rec(xd).st;
}

bool on_task_thread(py::handle conn) {
    rv::assert_gil_held();
    if (!g_conn_cls || !py::isinstance(conn, g_conn_cls.get())) return false;
    AppTaskConn& c = part(conn);
    O md = c.md;
    if (md.is_none()) return false;
    O host;
    {
        Hold hold(md);
        if (c.xd.is_none()) return false;
        host = rec(c.xd).dht;
    }
    return !host.is_none() && host.is(taskkit::cur_thread());
}

namespace {
/// The view of an exact connection before anything of it is read.
[[gnu::always_inline]] inline UTView exact_view() {
    UTView v;
    v.exact = true;
    return v;
}

/// The view of the exact connection `c` whose data mutex `__md` the caller holds. The record and
/// its state are read borrowed: nothing here runs Python code, so they stay as the connection holds them.
[[gnu::always_inline]] inline UTView view_held(const AppTaskConn& c) {
    UTView v = exact_view();
    v.connected = !c.utm.is_none();
    const py::handle xd = c.xd;
    if (xd.is_none()) return v;
    const ConnData& r = rec(xd);
    if (r.xst.is_none()) return v;
    v.has_state = true;
    v.state = r.xsv;
    return v;
}
}  // namespace

UTView ut_view(py::handle conn) {
    rv::assert_gil_held();
    AppTaskConn* p = g_members.native<AppTaskConn>(conn, bit(kConnected));
    if (!p) return UTView{};
    O md = p->md;
    if (md.is_none()) return exact_view();
    Hold hold(md);
    return view_held(*p);
}

bool exact_agent_view(py::handle conn, py::object& agent, py::object& mirror, UTView& view, bool mirror_links) {
    rv::assert_gil_held();
    // (with the mirror's links, one question for the configuration too: a connection that replaces
    // `_taskConfig` is read by its caller as exact_agent reads it)
    const uint64_t need =
        mirror_links ? bit(kUtAgent) | bit(kConnected) | bit(kTaskConfig) : bit(kUtAgent) | bit(kConnected);
    // (one question with the connection's send, which a send's hand-over takes from its record)
    AppTaskConn* sends = g_members.native<AppTaskConn>(conn, need | bit(kSend));
    const AppTaskConn* c = sends ? sends : g_members.native<AppTaskConn>(conn, need);
    if (!c) return false;
    // (borrowed from the connection until a hold is taken: no Python code runs before)
    const H md = c->md;
    if (md.is_none()) {
        agent = mirror = py::none();
        view = exact_view();
        view.send_part = sends;
        return true;
    }
    // The mirror and the record are written under the data mutex with the GIL held: it is taken
    // only while another thread holds it (a free mutex means no change under way).
    // (the send's answer is carried only where no other thread ran since the question)
    if (lockresb::mutex_uncontended(md)) {
        mirror = c->utm;
        view = view_held(*c);
        view.send_part = sends;
    } else {
        Hold hold(py::reinterpret_borrow<O>(md));  // (a wait gives the GIL up: a road)
        mirror = c->utm;
        view = view_held(*c);
    }
    if (mirror.is_none()) {
        agent = py::none();
        return true;
    }
    // the agent as exact_agent reads it, with the mirror's connection and uid where read in C++
    if (!mirror_links) {
        agent = apptaskdefs::mirror_agent(mirror);
        return true;
    }
    apptaskdefs::MirrorLinks links;
    if (apptaskdefs::mirror_agent_links(mirror, agent, links)) {
        view.mirror_uid = links.uid;
        view.linked = links.conn == conn.ptr();
        // (written only at the construction and the clean-up: with no Python code run since the
        // hold, as the hold read it)
        if (mirror_links) view.config = c->xp.ptr();
    }
    return true;
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi");
    // the task manager's purge of disconnected application tasks reads a connection in C++
    taskboardimpl::set_ut_conn_probe([](py::handle conn) {
        const UTView v = ut_view(conn);
        return v.exact ? (v.connected ? 1 : 0) : -1;
    });
    // every run cycle counts the connection's run number: in C++ for this class itself while it
    // keeps its own _IncEuRNumber
    ifxtaskapi::set_conn_run_count([](py::handle conn) {
        AppTaskConn* c = g_members.native<AppTaskConn>(conn, bit(kIncRunNumber));
        if (!c) return false;
        if (c->has_xrn) ++c->xrn;
        return true;
    });
    g_mutex.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres").attr("_Mutex"));
    py::module_ defs = py::module_::import("redovurava._qrte._duv.fwssys.fwmt.utask.apptaskdefs");
    g_mirror.set(defs.attr("_UTaskMirror"));
    g_xstate.set(defs.attr("_EUTaskXState"));
    g_ut_running.set(g_xstate.get().attr("eUTRunning"));
    g_ut_stopping.set(g_xstate.get().attr("eUTStopping"));
    g_ut_aborting.set(g_xstate.get().attr("eUTAborting"));
    g_confext.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmt.xtaskconfext").attr("_XTaskConfExt"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet");  // the card (make_for_config)
    g_emblem.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem").attr("_TaskEmblem"));
    py::module_ kit = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_pythread.set(kit.attr("_PyThread"));
    g_scr.set(kit.attr("_ETaskSelfCheckResultID"));
    g_fwprofile.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_AbsFwProfile"));
    py::module_ act = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.ataskact");
    g_precheck.set(act.attr("_ATaskActPreCheck"));
    g_actid.set(act.attr("_EATaskActID"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.gdeadline");
    py::module_::import("redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    g_hmcte.set(py::module_::import("redovurava._qrte._rfwg.gwimpl").attr("_HMCTE"));
    g_terr_impl.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwmt.api.xtaskfaultimpl").attr("_XTaskErrorImpl"));
    g_xlfb.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmt.api.xlogfrontbase"));
    bind_connection(m);
    g_members.bind(g_conn_cls.get());
    // the connection's clean-up, run in C++ by the clean-up protocol for the class's own
    // _CleanUp, by name for a replacement
    def_noargs<&clean_up>(g_conn_cls.get(), "_CleanUp");
    bt2::register_clean_up(g_conn_cls.get(), &clean_up);
    // an engine thread updates the record of a connection that keeps the class's own
    // _UpdateUTD in C++ (its construction and each state change)
    // and its disconnect at the thread's clean-up, and passes its lifecycle delegate on, in C++
    corethread::ConnHooks hooks;
    hooks.update = [](py::handle conn, py::handle task) {
        if (!g_members.keeps(conn, bit(kUpdateUTD))) return -1;
        return update_utd(conn, py::reinterpret_borrow<O>(task)) ? 1 : 0;
    };
    hooks.disconnect = [](py::handle conn) {
        if (!g_members.keeps(conn, bit(kDisconnect))) return -1;
        disconnect_utask(conn, false);
        return 1;
    };
    hooks.set_lc_delegate = [](py::handle conn, py::handle delegate) {
        if (!g_members.keeps(conn, bit(kSetLcDelegate))) return -1;
        part(conn).set_delegate(delegate, false);
        return 1;
    };
    corethread::set_conn_hooks(hooks);
    // The log manager's current-error query reads an exact connection's current error in C++
    // (while the class keeps its own property).
    taskboard::set_exact_conn_error([](py::handle conn, py::object& err) {
        if (!g_members.native<AppTaskConn>(conn, bit(kCurrentError))) return false;
        err = current_error(conn);
        return true;
    });
}

}  // namespace rv::apptaskconn
