// User task: the module redovurava._qrte._duv.fwssys.fwmt.utask.apptask.
//
// _AppTask (base _IAppTask) is the engine object behind one application task. Its agent
// creates it; the constructor refuses the task while the framework's run shuts down or has
// failed (after a run has ended, joined, a task is made for the next run as before the first
// start),
// validates the configuration and the task object's phase callbacks, books the task's id,
// obtains the task's mirror and connects the task through a new _AppTaskConn. Everything else
// answers from the mirror and, while the task is connected, from the connection; an object
// whose construction failed answers neutrally for its whole life.
//
// The main task. `__sgltnID` (a class attribute) holds `id()` of the public task object of the
// first main task constructed in the process and is never reset. Two threads constructing main
// tasks at once must not both pass: the main-task check reserves the slot by one
// compare-and-set (the reservation is held until the construction ends), the identity is
// stored when the construction succeeds, and a construction that fails after the check gives
// the reservation back, so a later main task is accepted then.
//
// The callbacks count as the framework's defaults when the first component of their qualified
// name is one of the two class names of `__lstBCN`, read from the text database at load.
//
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptask.hpp"

#include <atomic>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwctrl/coreapiconnap.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgchiefimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/api/xtaskconfimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskconn.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskdefs.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"
#include "rv/gc.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::apptask {

int AppTask::traverse(visitproc visit, void* arg) {
    Py_VISIT(utm.ptr());
    Py_VISIT(xf.ptr());
    return 0;
}

void AppTask::clear() {
    py::object u = std::move(utm), x = std::move(xf);
    utm = py::none();
    xf = py::none();
}

namespace {

using O = py::object;
using H = py::handle;

Kept g_cls, g_agent_if, g_cfg_if, g_ext, g_mirror, g_conn, g_ssc, g_compound, g_taskkit, g_xmsg_core;
Kept g_dash, g_dot, g_underscore;  ///< _CommonDefines' dash, dot and underscore
PyTypeObject* g_type = nullptr;
/// The members that the engine's other units read in C++ through `exact_part` (the state
/// queries, the identity and the configuration), then _Start, which the agent's start runs in
/// C++ (`start_task`): for the exact class only, as those readers also run the task's other
/// internals (its connection's state record) directly.
rv::NativeMembers g_members("_AppTask",
                            {"_isAttachedToFW", "_isStarted", "_isPendingRun", "_isRunning", "_isDone", "_isCanceled",
                             "_isFailed", "_isStopping", "_isCanceling", "_isAborting", "_isTerminated",
                             "_isTerminating", "_isSyncTask", "_taskUID", "_taskConfig", "_Start"},
                            rv::NativeMembers::Classes::exact);
/// _Start, the last member.
constexpr uint64_t kStart = rv::NativeMembers::bit(15);

long long g_first_state = 0;  ///< the value of _EUTaskXState.eUTInitialized

/// A main-task construction is between its main-task check and its end.
std::atomic<bool> g_main_pending{false};

O text(tid::Id id) { return coretdbengine::get_text(id); }
template <class... A>
O fmt(tid::Id id, A&&... a) {
    return text(id).attr("format")(std::forward<A>(a)...);
}
H ecode(ec::Code c) { return coreerrorcodes::code(c); }
bool isinst(H o, H cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
O type_name(H o) { return py::type::handle_of(o).attr("__name__"); }

AppTask& part(H self) {
    if (Py_TYPE(self.ptr()) == g_type)
        if (auto* p = pyinternals::simple_part<AppTask>(self.ptr())) return *p;
    return self.cast<AppTask&>();
}

const std::string& sgltn_name() {
    static const std::string n = mangle("_AppTask", "__sgltnID");
    return n;
}
const std::string& lstbcn_name() {
    static const std::string n = mangle("_AppTask", "__lstBCN");
    return n;
}

// ---------------------------------------------------------------------------------------
// Private queries (the guards of every operation).

bool is_invalid(const AppTask& t) { return t.utm.is_none(); }

/// The connection of the mirror `m` as it stands.
ConnState conn_now(O m) {
    ConnState n;
    n.mirror = std::move(m);
    n.conn = apptaskdefs::mirror_conn(n.mirror);
    if (n.conn.is_none()) return n;
    n.view = apptaskconn::ut_view(n.conn);
    n.connected = n.view.exact ? n.view.connected : is(n.conn, NM("_isUTConnected"));
    return n;
}

bool is_connected(const AppTask& t) {
    O m = t.utm;
    return !m.is_none() && conn_now(std::move(m)).connected;
}

/// __utConn: the mirror's connection while it reports itself connected, else None.
O ut_conn(const AppTask& t) {
    O m = t.utm;
    if (m.is_none()) return py::none();
    ConnState n = conn_now(std::move(m));
    return n.connected ? n.conn : O(py::none());
}

O mirror_attr(const AppTask& t, H name) {
    O m = t.utm;
    return m.is_none() ? O(py::none()) : m.attr(name);
}

// ---------------------------------------------------------------------------------------
// State and identity queries.

/// The predicate `q` of a recorded execution state (its value), as the connection answers it.
bool state_of(long long value, Query q) {
    const long long step = value - g_first_state;
    switch (q) {
        case Query::kStarted:
            return step > 0;
        case Query::kPendingRun:
            return step == 1;
        case Query::kRunning:
            return step == 2;
        case Query::kDone:
            return step == 3;
        case Query::kCanceled:
            return step == 4;
        case Query::kFailed:
            return step == 5;
        case Query::kStopping:
            return step == 6;
        case Query::kCanceling:
            return step == 7;
        case Query::kAborting:
            return step == 8;
        default:
            return false;
    }
}

/// A state predicate of the connection `n` while connected (the connection's) or not (the
/// mirror's, where it has one).
bool state_pred(const ConnState& n, Query q) {
    if (n.mirror.is_none()) return false;
    const O& m = n.mirror;
    if (n.connected) {
        if (n.view.exact) return n.view.has_state && state_of(n.view.state, q);
        const O& c = n.conn;
        switch (q) {
            case Query::kStarted:
                return is(c, NM("_isStarted"));
            case Query::kPendingRun:
                return is(c, NM("_isPendingRun"));
            case Query::kRunning:
                return is(c, NM("_isRunning"));
            case Query::kDone:
                return is(c, NM("_isDone"));
            case Query::kCanceled:
                return is(c, NM("_isCanceled"));
            case Query::kFailed:
                return is(c, NM("_isFailed"));
            case Query::kStopping:
                return is(c, NM("_isStopping"));
            case Query::kCanceling:
                return is(c, NM("_isCanceling"));
            case Query::kAborting:
                return is(c, NM("_isAborting"));
            default:
                return false;
        }
    }
    switch (q) {
        case Query::kStarted:
            return is(m, NM("mrIsStarted"));
        case Query::kDone:
            return is(m, NM("mrIsDone"));
        case Query::kCanceled:
            return is(m, NM("mrIsCanceled"));
        case Query::kFailed:
            return is(m, NM("mrIsFailed"));
        case Query::kStopping:
            return is(m, NM("mrIsStopping"));
        case Query::kCanceling:
            return is(m, NM("mrIsCanceling"));
        case Query::kAborting:
            return is(m, NM("mrIsAborting"));
        default:
            return false;  // pending run and running: only while connected
    }
}

/// (The connection or the mirror asked by name takes a road of rv/hostran.hpp.)
O config_of(const ConnState& n) {
    if (n.mirror.is_none()) return py::none();
    O cfg;
    if (n.connected && apptaskconn::task_config_of(n.conn, cfg)) return cfg;
    return n.connected ? by_name(n.conn, NM("_taskConfig")) : by_name(n.mirror, NM("mrUTaskProfile"));
}

/// Whether the profile of the mirror `m` (None: no mirror) is a synchronous task's.
bool sync_task(O m) {
    O p = m.is_none() ? O(py::none()) : O(by_name(m, NM("mrUTaskProfile")));
    return !p.is_none() && is(p, NM("isSyncTask"));
}

long long run_phase_iteration(const AppTask& t) {
    O c = ut_conn(t);
    return c.is_none() ? -1 : saturated_int(by_name(c, NM("_xrNumber")));
}

}  // namespace

ConnState conn_state(const AppTask& t) {
    rv::assert_gil_held();
    O m = t.utm;
    return m.is_none() ? ConnState{} : conn_now(std::move(m));
}

namespace {
/// Whether `seen` is a reading of the engine's own connection that held the mirror of the user task `t`.
bool seen_holds_mirror(const AppTask& t, const ConnState& seen) {
    // (read borrowed: once found to be the mirror of `seen`, `seen` holds it)
    const py::handle m = t.utm;
    return !m.is_none() && seen.view.exact && m.is(seen.mirror);
}
}  // namespace

bool confirm_seen(const AppTask& t, ConnState& seen) {
    rv::assert_gil_held();
    return seen_holds_mirror(t, seen) && apptaskdefs::mirror_conn_is(seen.mirror, seen.conn, seen.uid);
}

bool confirm_seen_unchanged(const AppTask& t, ConnState& seen) {
    rv::assert_gil_held();
    if (!seen_holds_mirror(t, seen)) return false;
    if (!seen.view.mirror_uid) return apptaskdefs::mirror_conn_is(seen.mirror, seen.conn, seen.uid);
    if (!seen.view.linked) return false;
    seen.uid = py::reinterpret_borrow<O>(seen.view.mirror_uid);
    return true;
}

bool query(const ConnState& n, Query q) {
    switch (q) {
        case Query::kAttached:
            return n.connected;
        case Query::kTerminated:
            return state_pred(n, Query::kDone) || state_pred(n, Query::kFailed) || state_pred(n, Query::kCanceled);
        case Query::kTerminating:
            return state_pred(n, Query::kStopping) || state_pred(n, Query::kCanceling) ||
                   state_pred(n, Query::kAborting);
        case Query::kSyncTask:
            return sync_task(n.mirror);
        default:
            return state_pred(n, q);
    }
}

bool query(AppTask& t, Query q) {
    if (q == Query::kSyncTask) return sync_task(t.utm);  // the mirror's profile: no connection read
    return query(conn_state(t), q);
}

namespace {

// ---------------------------------------------------------------------------------------
// Operations.

/// The answer of a join that the connection refused: the task's end can clean the connection
/// up (the framework task's clean-up disconnects the task first) while the call is under way,
/// from another thread. The task then counts as disconnected, whose join answers true, as it
/// does when the task is already disconnected when it begins.
O answered(const AppTask& t, O res) {
    if (!truth(res) && !is_connected(t)) return py::bool_(true);
    return res;
}

/// Before a first start: the booking of the task's id renewed when it was made before an earlier
/// run ended (ids start again with every run, so it may be another task's), and the mirror's
/// compound id with it.
void renew_task_id(AppTask& t, H c) {
    if (query(t, Query::kStarted)) return;
    O cfg = c.attr(NM("_taskConfig"));
    if (cfg.is_none()) return;
    O booked = cfg.attr(NM("_bookedTaskID"));
    cfg.attr(NM("_BookTaskID"))();
    O now = cfg.attr(NM("_bookedTaskID"));
    O m = t.utm;
    if (now.is(booked) || m.is_none()) return;
    m.attr(NM("_mrTaskCompUID")) = g_compound.get()(now, cfg.attr(NM("_bookedTaskIndex")));
}

O start(H self, py::args args, py::kwargs kwargs) {
    AppTask& t = part(self);
    O c = ut_conn(t);
    if (c.is_none()) return t.made_in_shutdown ? refuse_start_made_in_shutdown() : O(py::bool_(false));
    renew_task_id(t, c);
    return apptaskconn::start_task(c, std::move(args), std::move(kwargs));
}

/// The refusal of a stop or cancel of a task that is no longer connected (it has ended or was
/// detached): reported, false.
O stop_refused(const AppTask& t) {
    O name = fmt(tid::eMisc_Shared_FmtStr_001, text(tid::eMisc_Task), mirror_attr(t, NM("mrUTaskName")));
    logfront::log_error_ec(ecode(ec::UE_00013), fmt(tid::eLogMsg_AppTaskConn_TID_024, name));
    return py::bool_(false);
}

O stop(H self, H bCancel_, H bCleanupDriver_) {
    AppTask& t = part(self);
    if (is_invalid(t)) return py::bool_(true);
    if (!is_connected(t)) return stop_refused(t);
    O c = ut_conn(t);
    // dropped by the task's end since the test above: disconnected
    if (c.is_none()) return stop_refused(t);
    py::dict kw;
    kw[NM("bCancel_")] = bCancel_;
    kw[NM("bCleanupDriver_")] = bCleanupDriver_;
    // A refusal because the task ended meanwhile is the connection's, reported there.
    return call_by_name(c, NM("_StopUTask"), **kw);
}

/// Whether the calling thread runs the framework task connected through `c` (looked up without
/// enclosing the calling thread).
bool on_own_thread(H c) {
    O cur = taskboard::published_cur_task(false);
    return !cur.is_none() && taskboard::task_conn(cur).is(c);
}

/// Whether `timeout_` is no time limit for a join of the task (a bool among them): refused
/// (reported) whatever the task's state, also where the join would answer at once.
bool join_timeout_refused(const AppTask& t, H timeout_) {
    if (timeout_.is_none()) return false;
    O name = fmt(tid::eMisc_Shared_FmtStr_001, text(tid::eMisc_Task), mirror_attr(t, NM("mrUTaskName")));
    return apptaskconn::join_timeout_refused(timeout_, name);
}

O join(H self, H timeout_) {
    AppTask& t = part(self);
    if (join_timeout_refused(t, timeout_)) return py::bool_(false);
    if (!is_connected(t)) return py::bool_(true);
    O c = ut_conn(t);
    if (c.is_none()) return answered(t, py::bool_(false));  // dropped by the task's end meanwhile
    // A task cannot wait for its own end: refused as the framework's join of tasks refuses it.
    if (on_own_thread(c)) {
        logfront::log_error_ec(ecode(ec::UE_00244),
                               fmt(tid::eLogMsg_LcManager_TID_064, mirror_attr(t, NM("mrUTaskUID"))));
        return py::bool_(false);
    }
    py::dict kw;
    kw[NM("timeout_")] = timeout_;
    return answered(t, call_by_name(c, NM("_JoinUTask"), **kw));
}

bool self_check(H self) {
    AppTask& t = part(self);
    O m = t.utm;
    if (m.is_none()) return false;
    const bool nok = is(by_name(m, NM("_mrSelfCheckResult")), NM("_isScrNOK"));
    if (!query(t, Query::kAttached) || !query(t, Query::kStarted)) return !nok;
    if (nok) return false;
    O c = ut_conn(t);
    // The connection was dropped after the attachment test: answer from the recorded result.
    if (c.is_none()) return !is(by_name(m, NM("_mrSelfCheckResult")), NM("_isScrNOK"));
    set_by_name(m, NM("_mrSelfCheckResult"), call_by_name(c, NM("_PcSelfCheck")));
    return !is(by_name(m, NM("_mrSelfCheckResult")), NM("_isScrNOK"));
}

O to_string(H self, H bCompact_) {
    AppTask& t = part(self);
    if (!query(t, Query::kAttached)) {
        O word = text(tid::eMisc_Detached);
        O m = t.utm;
        if (m.is_none()) return fmt(tid::eMisc_Shared_FmtStr_013, type_name(self), word);
        return fmt(tid::eMisc_Shared_FmtStr_014, by_name(m, NM("mrUTaskName")), word,
                   by_name(m, NM("_mrUTaskXStateAsStr")));
    }
    O res = mirror_attr(t, NM("mrUTaskName"));
    O uid = mirror_attr(t, NM("mrUTaskUID"));
    O st = mirror_attr(t, NM("_mrUTaskXStateAsStr"));
    if (!uid.is_none() || !st.is_none()) {
        O mid = uid.is_none() ? py::reinterpret_borrow<O>(g_dash.get()) : O(py::str(uid));
        if (!st.is_none()) mid = mid + fmt(tid::eMisc_Shared_FmtStr_018, st);
        res = py::str(res) + fmt(tid::eMisc_Shared_FmtStr_010, mid);
    }
    if (!truth(bCompact_)) {
        O cfg = task_config(t);
        res = py::str(res) +
              fmt(tid::eMisc_Shared_FmtStr_031, cfg.is_none() ? O(py::none()) : call_by_name(cfg, NM("ToString")));
    }
    return res;
}

// ---------------------------------------------------------------------------------------
// Errors, task-owned data and detaching.

O current_error(const AppTask& t) {
    if (is_invalid(t)) return py::none();
    O c = ut_conn(t);
    return c.is_none() ? O(py::none()) : O(by_name(c, NM("_currentError")));
}

bool is_error_free(const AppTask& t) { return !is_invalid(t) && current_error(t).is_none(); }

bool is_fatal_error_free(const AppTask& t) {
    if (is_invalid(t)) return false;
    O e = current_error(t);
    return e.is_none() || !is(e, NM("isFatalError"));
}

/// The calling thread's application task object, or None.
O cur_xtask() { return coreapiconnap::get_cur_xtask(); }

/// Who calls an error operation of task `t` (connection `c`). The task itself where the
/// calling thread's current task object carries this task's uid. Where the framework names no
/// current task, the calling thread is the task's own only when the connection records it as the
/// task's host thread (the framework no longer answers the query once its shutdown has begun):
/// `kUnnamed`; any other thread (the main thread, an application thread that is no task, another
/// task) is not the task itself. `uid`: this task's uid, for the report.
enum class Caller { kSelf, kUnnamed, kOther };
Caller caller_of(const AppTask& t, H c, O& uid) {
    O cur = cur_xtask();
    uid = mirror_attr(t, NM("mrUTaskUID"));
    if (cur.is_none()) return apptaskconn::on_task_thread(c) ? Caller::kUnnamed : Caller::kOther;
    return compare(uid, by_name(cur, NM("taskUID")), Py_NE) ? Caller::kOther : Caller::kSelf;
}

O clear_current_error(H self) {
    AppTask& t = part(self);
    if (is_invalid(t)) return py::bool_(false);
    if (!query(t, Query::kAttached)) return py::bool_(true);
    O c = ut_conn(t);
    if (c.is_none()) return py::bool_(false);
    O uid;
    switch (caller_of(t, c, uid)) {
        case Caller::kUnnamed:
            return py::bool_(true);
        case Caller::kOther:
            logfront::log_error_ec(ecode(ec::UE_00004), fmt(tid::eLogMsg_AppTask_TID_014, uid));
            return py::bool_(false);
        case Caller::kSelf:
            break;
    }
    return call_by_name(c, NM("_ClearCurrentError"));
}

void set_task_error(H self, H bFatal_, H errMsg_, H errCode_) {
    AppTask& t = part(self);
    if (is_invalid(t) || !query(t, Query::kAttached)) return;
    O c = ut_conn(t);
    if (c.is_none()) return;
    O uid;
    switch (caller_of(t, c, uid)) {
        case Caller::kUnnamed:
            return;
        case Caller::kOther:
            logfront::log_error_ec(
                ecode(ec::UE_00005),
                fmt(truth(bFatal_) ? tid::eLogMsg_AppTask_TID_026 : tid::eLogMsg_AppTask_TID_025, uid));
            return;
        case Caller::kSelf:
            break;
    }
    call_by_name(c, NM("_SetTaskError"), bFatal_, errMsg_, errCode_);
}

O get_task_owned_data(H self, H bDeser_) {
    O m = part(self).utm;
    if (m.is_none()) return py::none();
    return call_by_name(m, NM("_MrGetUData"), bDeser_);
}

void set_task_owned_data(H self, H tskData_, H bSer_) {
    O m = part(self).utm;
    if (!m.is_none()) call_by_name(m, NM("_MrSetUData"), tskData_, bSer_);
}

void detach_from_fw(H self) {
    AppTask& t = part(self);
    if (is_invalid(t)) return;
    O cfg = task_config(t);
    if (!cfg.is_none() && is(cfg, NM("isMainTask"))) g_ssc.get().attr("_SetMainXTask")(py::none());
    O c = ut_conn(t);
    if (!c.is_none()) call_by_name(c, NM("_DisconnectUTask"), py::bool_(true));
}

// ---------------------------------------------------------------------------------------
// Queue-processing trigger and message sending.

O trigger_queue_processing(H self, H bExtQueue_) {
    if (ssyscommons::warn_on_disabled_subsys_msg(false, coretextid::member(tid::eMisc_Shared_Disabled_Subsys_Msg)))
        return py::int_(-1);
    AppTask& t = part(self);
    if (is_invalid(t) || !query(t, Query::kAttached)) return py::int_(-1);
    O c = ut_conn(t);
    if (c.is_none()) return py::int_(-1);
    const bool ext = truth(bExtQueue_);
    O word = text(ext ? tid::eMisc_QueueType_External : tid::eMisc_QueueType_Internal);
    O uid = mirror_attr(t, NM("mrUTaskUID"));
    if (ext) {
        if (!is(task_config(t), NM("isExternalQueueEnabled"))) {
            logfront::log_error_ec(ecode(ec::UE_00007), fmt(tid::eLogMsg_AppTask_TID_005, word, uid, word));
            return py::int_(-1);
        }
        if (is(task_config(t), NM("isExternalQueueBlocking"))) {
            logfront::log_error_ec(ecode(ec::UE_00008), fmt(tid::eLogMsg_AppTask_TID_023, word, uid, word));
            return py::int_(-1);
        }
    } else if (!is(task_config(t), NM("isInternalQueueEnabled"))) {
        logfront::log_error_ec(ecode(ec::UE_00006), fmt(tid::eLogMsg_AppTask_TID_005, word, uid, word));
        return py::int_(-1);
    }
    O cur = cur_xtask();
    if (cur.is_none()) return py::int_(-1);
    O cuid = by_name(cur, NM("taskUID"));
    if (compare(uid, cuid, Py_NE)) {
        logfront::log_error_ec(ecode(ec::UE_00009), fmt(tid::eLogMsg_AppTask_TID_024, word, uid, cuid));
        return py::int_(-1);
    }
    return call_by_name(c, NM("_TriggerQueueProcessing"), py::bool_(ext));
}

/// Whether a framework task that is not running is stopping inside its teardown phase, where
/// it may still send (its message operator takes the message then).
bool stopping_in_teardown(H task) {
    const int stopping = acoretask::exact_state(task, &taskcondition::is_stopping);
    if (stopping == 0 || (stopping < 0 && !is(task, NM("isStopping")))) return false;
    return is(by_name(task, NM("taskApiContext")), NM("isTeardown"));
}

/// What the engine's own task manager's GetTask(uid) answers for the sending task that the message
/// manager's send found (`f`): the framework task the send found it through while the published
/// manager is still the one asked and keeps its own look-ups, none while its API is not available.
/// The send's own reads of the published manager, of its API and of its look-ups stand for the reads here.
/// False where the task is to be looked up (another manager, a replaced look-up). `task` is borrowed
/// from `f` (held by the send while its hand-over runs).
bool found_task(const runnablecore::SendRecord& f, H& task) {
    if (f.tm.is_none()) return false;
    if (!f.board_own) {
        py::handle published = taskboard::ttaskboard();
        if (!published || published.ptr() != f.tm.ptr()) return false;
    }
    // (the send's answer, where its look-up had one with no Python code run since)
    if (!f.badge_lookups && !taskboardimpl::keeps_badge_lookups(f.tm)) return false;
    task = f.available || !taskboardimpl::is_api_not_available(f.tm) ? H(f.task) : H(Py_None);
    return true;
}

/// _SendXMsg; `built`: as the message manager's hand-over tells (the message is valid); `found`:
/// the send's record of the sender (the task object read attached in C++ and its framework task),
/// taken in place of the look-up by the task's id and handed on to the connection's send with the
/// framework task found running here.
O hand_over(H tx_, H xmsg_, bool built, runnablecore::SendRecord* found) {
    if (tx_.is_none()) return py::bool_(false);
    if (!built && !xmsgcoreimpl::is_valid(xmsg_)) return py::bool_(false);
    H task;
    O looked_up;  // (the task the look-up by id answers, held here)
    const bool found_in_cpp = found && found_task(*found, task);
    if (!found_in_cpp) {
        // The public task class's own properties are read in C++; anything else by name.
        bool detached = false;
        O uid;
        if (!xmsgchiefimpl::exact_detached_uid(tx_, detached, uid)) {
            if (is(tx_, NM("isDetachedFromFW"))) return py::none();
            uid = by_name(tx_, NM("taskUID"));
        } else if (detached) {
            return py::none();
        }
        // The engine's own task manager answers in C++; any other is asked by name.
        py::handle published = taskboard::ttaskboard();  // what _TaskBoard() answers, read in C++
        O tm = published ? py::reinterpret_borrow<O>(published) : O(py::none());
        bool handled = false;
        looked_up = taskboardimpl::exact_task(tm, uid, true, handled);
        if (!handled) looked_up = call_by_name(tm, NM("GetTask"), uid);
        task = looked_up;
    }
    if (task.is_none()) return py::none();
    // An exact engine task's state and connection in C++ (one look-up of its part: the one the
    // send's look-up read of the task found, while nothing ran since, with its validity read again).
    bool invalid = false;
    acoretask::AbsCoreTask* p = found_in_cpp && found->task_part && task.ptr() == found->task.ptr()
                                    ? acoretask::exact_part_again(task, found->task_part, invalid)
                                    : acoretask::exact_part(task, invalid);
    int state = 0;  // (its state word, where its record's own queries gave one)
    const int read = acoretask::read_state_word(p, invalid, state);
    const int running = read == 1 ? (taskcondition::is_running(state) ? 1 : 0) : read;
    // The record handed on: the send's where it found the sender, else one of this hand-over's own.
    runnablecore::SendRecord own;
    runnablecore::SendRecord& rec = found_in_cpp ? *found : own;
    rec.word.set(state);
    if ((running == 0 || (running < 0 && !is(task, NM("isRunning")))) && !stopping_in_teardown(task)) return py::none();
    // (read again where the checks above may have run code)
    O c = running == 1 ? O(p->uc) : taskboard::task_conn(task);
    if (c.is_none()) return py::none();
    // The task's part and state word as read above, while nothing ran since (found running in C++);
    // what the send's build read of the message and the lifecycle proxy's part its start read the
    // mode through only then.
    const bool known = running == 1;
    rec.sender = task;
    rec.running = known ? p : nullptr;
    if (!known) rec.built = nullptr, rec.pxy_part = nullptr;
    O res = apptaskconn::send_xmsg_of(c, xmsg_, known ? &rec : nullptr);
    if (res.ptr() == Py_True) return res;
    if (!coreapiconnap::is_lc_error_free() || ssyscommons::shutdown_initiated()) return py::none();
    return res;
}

O send_xmsg(H tx_, H xmsg_) { return hand_over(tx_, xmsg_, false, nullptr); }

// ---------------------------------------------------------------------------------------
// Construction: the phase callbacks.

/// __IsDefaultCallback: the first component of the callback's qualified name is one of the
/// class names of __lstBCN. A callback without a qualified name raises.
bool is_default_callback(H callback_) {
    if (callback_.is_none()) return false;
    static const Kept kNames = Kept::interned(lstbcn_name().c_str());
    O qual = by_name(callback_, NM("__qualname__"));
    H dot = g_dot.get();
    O head;
    if (PyUnicode_CheckExact(qual.ptr()) && PyUnicode_CheckExact(dot.ptr()) && PyUnicode_GET_LENGTH(dot.ptr()) > 0) {
        // The part before the first dot, as split(dot)[0] answers it.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(qual.ptr());
        const Py_ssize_t at = PyUnicode_Find(qual.ptr(), dot.ptr(), 0, n, 1);
        if (at == -2) throw py::error_already_set();
        head = at < 0 ? qual : py::reinterpret_steal<O>(PyUnicode_Substring(qual.ptr(), 0, at));
        if (!head) throw py::error_already_set();
    } else {
        head = qual.attr("split")(dot)[py::int_(0)];
    }
    O names = g_cls.get().attr(kNames.get());
    return PySequence_Contains(names.ptr(), head.ptr()) == 1;
}

using xtaskconfimpl::ConfigFlag;

/// A truth member of a task configuration: read in C++ while its class keeps the engine's own,
/// by name otherwise.
bool cfg_is(H cfg, ConfigFlag flag, H name) {
    const int r = xtaskconfimpl::exact_flag(cfg, flag);
    return r >= 0 ? r != 0 : is(cfg, name);
}

struct Build {
    H self;
    O name_;  ///< the task's class name, read at its first use (the reports and a missing alias name)
    explicit Build(H s) : self(s) {}
    O cls_name() {
        if (!name_) name_ = type_name(self);
        return name_;
    }

    O xf() { return part(self).xf; }

    /// The callback of `name_id` on the task object, None when it has none. The checks read only
    /// whether there is one and its qualified name: a plain function of the task's class that the
    /// task does not shadow stands for the bound method the look-up would make.
    std::pair<O, O> find(tid::Id name_id) {
        O name = text(name_id);
        O x = xf();
        if (x.is_none()) return {name, py::none()};
        if (PyObject* fn = hostapi::unshadowed_class_function(x.ptr(), name.ptr()))
            return {name, py::reinterpret_borrow<O>(fn)};
        return {name, getattr_or_none(x, name)};
    }
    bool overriding(H cb) { return !cb.is_none() && !is_default_callback(cb); }

    /// The shared form of the setup, teardown and message checks.
    bool check(H cfg, tid::Id name_id, ConfigFlag flag, H flag_name, ec::Code missing, tid::Id note) {
        auto [name, cb] = find(name_id);
        if (cfg_is(cfg, flag, flag_name)) {
            if (cb.is_none()) {
                logfront::xlog_error_ec(ecode(missing), fmt(tid::eLogMsg_AppTask_TID_011, cls_name(), name));
                return false;
            }
            return true;
        }
        if (overriding(cb)) logfront::xlog_debug(fmt(note, cls_name(), name));
        if (name_id == tid::eEUTaskApiID_ProcessExternalMessage &&
            cfg_is(cfg, ConfigFlag::kBlockingExternalQueue, NM("isExternalQueueBlocking"))) {
            logfront::xlog_error_ec(ecode(ec::UE_00171), fmt(tid::eLogMsg_AppTask_TID_013, cls_name()));
            return false;
        }
        return true;
    }

    bool check_internal_message_callback(H cfg) {
        return check(cfg, tid::eEUTaskApiID_ProcessInternalMessage, ConfigFlag::kInternalQueue,
                     NM("isInternalQueueEnabled"), ec::UE_00170, tid::eLogMsg_AppTask_TID_010);
    }
    bool check_external_message_callback(H cfg) {
        return check(cfg, tid::eEUTaskApiID_ProcessExternalMessage, ConfigFlag::kExternalQueue,
                     NM("isExternalQueueEnabled"), ec::UE_00172, tid::eLogMsg_AppTask_TID_012);
    }
    bool check_run_phase_callback(H cfg) {
        auto [name, cb] = find(tid::eEUTaskApiID_RunXTask);
        bool in_use;
        if (cfg_is(cfg, ConfigFlag::kExternalQueue, NM("isExternalQueueEnabled")) &&
            cfg_is(cfg, ConfigFlag::kBlockingExternalQueue, NM("isExternalQueueBlocking"))) {
            if (overriding(cb)) logfront::xlog_warning(fmt(tid::eLogMsg_AppTask_TID_022, cls_name(), name));
            in_use = false;
        } else {
            if (cb.is_none() || is_default_callback(cb)) {
                logfront::xlog_error_ec(ecode(ec::UE_00173), fmt(tid::eLogMsg_AppTask_TID_011, cls_name(), name));
                return false;
            }
            in_use = true;
        }
        if (in_use != cfg_is(cfg, ConfigFlag::kRunPhase, NM("isRunPhaseEnabled"))) {
            logfront::xlog_fatal_ec(ecode(ec::FE_00922), fmt(tid::eLogMsg_AppTask_TID_015, cls_name(), name));
            return false;
        }
        return true;
    }
    bool check_setup_callback(H cfg) {
        return check(cfg, tid::eEUTaskApiID_SetUpXTask, ConfigFlag::kSetupPhase, NM("isSetupPhaseEnabled"),
                     ec::UE_00174, tid::eLogMsg_AppTask_TID_016);
    }
    bool check_teardown_callback(H cfg) {
        return check(cfg, tid::eEUTaskApiID_TearDownXTask, ConfigFlag::kTeardownPhase, NM("isTeardownPhaseEnabled"),
                     ec::UE_00175, tid::eLogMsg_AppTask_TID_017);
    }

    // --- identity and configuration ---

    bool complete_alias_name(H cfg) {
        if (!cfg_is(cfg, ConfigFlag::kValid, NM("isValid"))) return false;
        O alias = by_name(cfg, NM("aliasName"));
        O idx = py::str(by_name(cfg, NM("_bookedTaskIndex")));
        if (alias.is_none()) {
            const bool queue = cfg_is(cfg, ConfigFlag::kExternalQueue, NM("isExternalQueueEnabled")) ||
                               cfg_is(cfg, ConfigFlag::kInternalQueue, NM("isInternalQueueEnabled"));
            const bool rc = is(cfg, NM("isRcTask"));
            const tid::Id prefix = queue ? (rc ? tid::eMisc_TNPrefix_CRCTask : tid::eMisc_TNPrefix_CXTask)
                                         : (rc ? tid::eMisc_TNPrefix_RCTask : tid::eMisc_TNPrefix_XTask);
            set_by_name(cfg, NM("aliasName"), py::str(text(prefix)) + idx);
        } else if (PyUnicode_Check(alias.ptr()) && truth(alias.attr("endswith")(g_underscore.get()))) {
            set_by_name(cfg, NM("aliasName"), alias + idx);
        }
        return cfg_is(cfg, ConfigFlag::kValid, NM("isValid"));
    }

    bool reserve_main_task(H cfg, bool& reserved) {
        if (!cfg_is(cfg, ConfigFlag::kMainTask, NM("isMainTask"))) return true;
        auto refuse = [&] {
            logfront::xlog_error_ec(ecode(ec::UE_00167), text(tid::eLogMsg_AppTask_TID_006));
            return false;
        };
        if (main_task_set()) return refuse();
        bool expected = false;
        if (!g_main_pending.compare_exchange_strong(expected, true)) return refuse();
        reserved = true;
        // A main task that succeeded between the check and the reservation is seen here.
        if (main_task_set()) return refuse();
        return true;
    }

    bool check_alias_name(H cfg) {
        O alias = by_name(cfg, NM("aliasName"));
        if (alias.is_none()) {
            set_by_name(cfg, NM("aliasName"), cls_name());
            return true;
        }
        if (!PyUnicode_Check(alias.ptr())) {
            logfront::xlog_error_ec(ecode(ec::UE_00168), fmt(tid::eLogMsg_AppTask_TID_007, type_name(alias)));
            return false;
        }
        O stripped = alias.attr("strip")();
        if (py::len(stripped) == 0) {
            set_by_name(cfg, NM("aliasName"), basekit::de_capitalize(cls_name()));
            logfront::xlog_warning(fmt(tid::eLogMsg_AppTask_TID_008, stripped));
            return true;
        }
        if (!truth(g_taskkit.get().attr("IsValidAliasName")(stripped))) {
            logfront::xlog_error_ec(ecode(ec::UE_00268), fmt(tid::eLogMsg_AppTask_TID_029, stripped));
            return false;
        }
        return true;
    }

    bool check_run_phase_frequency(H cfg) {
        O v = by_name(cfg, NM("runPhaseFrequencyMS"));
        if (compare(v, py::int_(0), Py_LT)) {
            logfront::xlog_error_ec(ecode(ec::UE_00176), fmt(tid::eLogMsg_AppTask_TID_018, v, cls_name()));
            return false;
        }
        return true;
    }

    bool check_run_phase_max_time(H cfg) {
        O v = by_name(cfg, NM("runPhaseMaxProcessingTimeMS"));
        if (compare(v, py::int_(0), Py_LE)) {
            logfront::xlog_error_ec(ecode(ec::UE_00177), fmt(tid::eLogMsg_AppTask_TID_021, v, cls_name()));
            return false;
        }
        return true;
    }

    static bool main_task_set() { return PyLong_Check(g_cls.get().attr(sgltn_name().c_str()).ptr()); }

    /// __HelperM: the extension and the given configuration, or (None, None).
    std::pair<O, O> validate(H xtcfg_, bool& reserved) {
        auto none = std::pair<O, O>{py::none(), py::none()};
        if (!isinst(xtcfg_, g_cfg_if.get()) || !is(xtcfg_, NM("isValid"))) {
            logfront::xlog_error_ec(ecode(ec::UE_00165), fmt(tid::eLogMsg_AppTask_TID_003, type_name(xtcfg_)));
            return none;
        }
        const bool given = isinst(xtcfg_, g_ext.get());
        O ext = py::reinterpret_borrow<O>(xtcfg_);
        if (!given) {
            ext = g_ext.get()(xtcfg_);  // by position: the class's init slot takes it without a dictionary
        }
        bool passed = false;
        if (!cfg_is(ext, ConfigFlag::kValid, NM("isValid"))) {
            logfront::xlog_error_ec(ecode(ec::UE_00166), fmt(tid::eLogMsg_AppTask_TID_004, py::str(ext)));
        } else {
            call_by_name(ext, NM("_BookTaskID"));
            passed = complete_alias_name(ext) && reserve_main_task(ext, reserved) && check_alias_name(ext) &&
                     check_internal_message_callback(ext) && check_external_message_callback(ext) &&
                     check_run_phase_callback(ext) && check_setup_callback(ext) && check_teardown_callback(ext) &&
                     check_run_phase_frequency(ext) && check_run_phase_max_time(ext);
        }
        if (passed) return {ext, py::reinterpret_borrow<O>(xtcfg_)};
        if (!given) call_by_name(ext, NM("_CleanUp"));
        return none;
    }
};

/// Gives the main-task reservation back unless the construction stored the main task.
struct MainReservation {
    bool held = false;
    ~MainReservation() {
        if (held) g_main_pending.store(false);
    }
};

/// Whether a run of the framework is in place: its API connector is published. The run-state
/// register and the lifecycle's failure record of a run that has ended (joined: its connector
/// withdrawn) keep answering its shutdown and its failure until the next start; a task made after
/// that end belongs to no run, and is connected as one made before the first start is, for the
/// next run to start.
bool run_in_place() { return coreapiconnap::is_core_api_connected(); }
/// Whether the run in place is shutting down (or has shut down).
bool run_shutting_down() { return ssyscommons::shutdown_initiated() && run_in_place(); }

/// __HelperN: the construction body.
void construct_body(H self, H uta_, H xtCfg_) {
    AppTask& t = part(self);
    if (!isinst(uta_, g_agent_if.get())) {
        vlogfront::log_oec(true, ecode(ec::VFE_00970));
        return;
    }
    if (run_shutting_down()) {
        t.made_in_shutdown = true;
        return;
    }
    const bool error_free = !run_in_place() || coreapiconnap::is_lc_error_free();
    if (run_shutting_down()) {
        logfront::xlog_error_ec(ecode(ec::UE_00164), text(tid::eLogMsg_AppTask_TID_028));
        return;
    }
    if (!error_free) {
        logfront::xlog_error_ec(ecode(ec::UE_00163), text(tid::eLogMsg_AppTask_TID_027));
        return;
    }
    t.xf = by_name(uta_, NM("_xtInst"));
    Build b(self);
    MainReservation main;
    auto [ext, cfg] = b.validate(xtCfg_, main.held);
    if (ext.is_none()) {
        part(self).xf = py::none();
        return;
    }
    O m = by_name(ext, NM("_utaskMirror"));
    if (m.is_none()) m = g_mirror.get()(uta_, cfg, py::str(by_name(ext, NM("aliasName"))));
    part(self).utm = m;
    set_by_name(m, NM("_mrTaskCompUID"),
                g_compound.get()(by_name(ext, NM("_bookedTaskID")), by_name(ext, NM("_bookedTaskIndex"))));
    O alias = by_name(m, NM("mrAliasName"));
    if (alias.is_none() || (PyUnicode_Check(alias.ptr()) && truth(alias.attr("endswith")(g_underscore.get()))))
        set_by_name(m, NM("mrAliasName"), py::str(by_name(ext, NM("aliasName"))));
    O conn = g_conn.get()(m, ext);
    if (!is(conn, NM("_isUTConnected"))) {
        AppTask& t2 = part(self);
        t2.xf = py::none();
        t2.utm = py::none();
        logfront::xlog_fatal_ec(ecode(ec::FE_00921), fmt(tid::eLogMsg_AppTask_TID_002, type_name(self)));
        return;
    }
    O prf = by_name(m, NM("mrUTaskProfile"));
    if (!isinst(prf, g_ext.get()) && !is(prf, NM("isFrozen"))) call_by_name(prf, NM("_AssignProfile"), ext);
    if (cfg_is(ext, ConfigFlag::kMainTask, NM("isMainTask"))) {
        O xti = by_name(uta_, NM("_xtInst"));
        g_cls.get().attr(sgltn_name().c_str()) = py::int_(reinterpret_cast<std::uintptr_t>(xti.ptr()));
        g_ssc.get().attr("_SetMainXTask")(xti);
    }
    call_by_name(m, NM("_MrUpdateConn"), conn, uta_, py::bool_(is(xtCfg_, NM("isSyncTask"))));
}

void construct(H self, O uta_, O xtCfg_) {
    AppTask& t = part(self);
    t.xf = py::none();
    t.utm = py::none();
    construct_body(self, uta_, xtCfg_);
}

// ---------------------------------------------------------------------------------------
// Binding.

void type_setup(PyHeapTypeObject* heap_type) {
    pyinternals::neutral_state_setup<AppTask>(heap_type);
    gc::type_setup<AppTask>(heap_type);
}

template <Query Q>
PyObject* query_entry(PyObject*, PyObject* self) {
    return c_entry([&] { return py::bool_(query(part(self), Q)).release().ptr(); });
}

template <Query Q>
void def_query(py::handle cls, const char* name) {
    static PyMethodDef def = {name, &query_entry<Q>, METH_O, nullptr};
    O fget = py::reinterpret_steal<O>(PyCFunction_NewEx(&def, nullptr, nullptr));
    if (!fget) throw py::error_already_set();
    cls.attr(name) = host("builtins", "property")(fget);
}

void bind_app_task(py::module_& m) {
    const O N = py::none();
    py::class_<AppTask, ifxtaskapi::IAppTask> cls(m, "_AppTask", py::custom_type_setup(&type_setup));
    g_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    g_cls.set(cls);
    cls.attr("__doc__") = "The engine object behind one application task.";
    cls.attr(sgltn_name().c_str()) = N;
    py::list bcn;
    bcn.append(text(tid::eLogMsg_AppTask_TID_030));
    bcn.append(text(tid::eLogMsg_AppTask_TID_031));
    cls.attr(lstbcn_name().c_str()) = bcn;
    def_init(cls, &construct, py::arg("uta_"), py::arg("xtCfg_"));
    cls.def("__str__", [](H self) { return to_string(self, py::bool_(true)); });
    def_query<Query::kAttached>(cls, "_isAttachedToFW");
    def_query<Query::kStarted>(cls, "_isStarted");
    def_query<Query::kPendingRun>(cls, "_isPendingRun");
    def_query<Query::kRunning>(cls, "_isRunning");
    def_query<Query::kDone>(cls, "_isDone");
    def_query<Query::kCanceled>(cls, "_isCanceled");
    def_query<Query::kFailed>(cls, "_isFailed");
    def_query<Query::kStopping>(cls, "_isStopping");
    def_query<Query::kCanceling>(cls, "_isCanceling");
    def_query<Query::kAborting>(cls, "_isAborting");
    def_query<Query::kTerminated>(cls, "_isTerminated");
    def_query<Query::kTerminating>(cls, "_isTerminating");
    cls.def_property_readonly("_taskUID", [](H self) { return mirror_attr(part(self), NM("mrUTaskUID")); })
        .def_property_readonly("_taskName", [](H self) { return mirror_attr(part(self), NM("mrUTaskName")); })
        .def_property_readonly("_taskConfig", [](H self) { return task_config(part(self)); })
        .def("_Start", &start)
        .def("_Stop", &stop, py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true)
        .def("_Join", &join, py::arg("timeout_") = N)
        .def("_SelfCheck", &self_check)
        .def("_ToString", &to_string, py::arg("bCompact_") = true);
    def_query<Query::kSyncTask>(cls, "_isSyncTask");
    cls.def_property_readonly("_isErrorFree", [](H self) { return is_error_free(part(self)); })
        .def_property_readonly("_isFatalErrorFree", [](H self) { return is_fatal_error_free(part(self)); })
        .def_property_readonly("_taskAliasName", [](H self) { return mirror_attr(part(self), NM("mrAliasName")); })
        .def_property_readonly("_currentError", [](H self) { return current_error(part(self)); })
        .def_property_readonly("_curRunPhaseIterationNo", [](H self) { return run_phase_iteration(part(self)); })
        .def_property_readonly("_taskCompUID", [](H self) { return mirror_attr(part(self), NM("_mrTaskCompUID")); })
        .def("_DetachFromFW", &detach_from_fw)
        .def("_GetTaskOwnedData", &get_task_owned_data, py::arg("bDeser_") = true)
        .def("_SetTaskOwnedData", &set_task_owned_data, py::arg("tskData_"), py::arg("bSer_") = false)
        .def("_ClearCurrentError", &clear_current_error)
        .def("_SetTaskError", &set_task_error, py::arg("bFatal_"), py::arg("errMsg_"), py::arg("errCode_") = N)
        .def("_TriggerQueueProcessing", &trigger_queue_processing, py::arg("bExtQueue_"))
        .def_static("_SendXMsg", &send_xmsg, py::arg("tx_"), py::arg("xmsg_"));
    auto priv = [](const char* n) { return mangle("_AppTask", n); };
    cls.def_property_readonly(priv("__isValid").c_str(), [](H self) { return !is_invalid(part(self)); })
        .def_property_readonly(priv("__isInvalid").c_str(), [](H self) { return is_invalid(part(self)); })
        .def_property_readonly(priv("__isConnected").c_str(), [](H self) { return is_connected(part(self)); })
        .def_property_readonly(priv("__utConn").c_str(), [](H self) { return ut_conn(part(self)); })
        .def_static(priv("__IsDefaultCallback").c_str(), &is_default_callback, py::arg("callback_"));
}

}  // namespace

py::handle app_task_type() { return loaded(g_cls, "apptask"); }

AppTask* exact_part(py::handle obj) { return g_members.native<AppTask>(obj, g_members.all() & ~kStart); }

bool made_in_shutdown(py::handle ut) {
    if (!PyObject_TypeCheck(ut.ptr(), g_type)) return false;
    return part(ut).made_in_shutdown;
}

py::object refuse_start_made_in_shutdown() {
    // Attached to no run: its construction met a run's shutdown and said nothing.
    logfront::xlog_error_ec(ecode(ec::UE_00164), text(tid::eLogMsg_AppTask_TID_032));
    return py::bool_(false);
}

py::object start_task(py::handle ut, py::args args, py::kwargs kwargs) {
    rv::assert_gil_held();
    if (g_members.keeps(ut, kStart)) return start(ut, std::move(args), std::move(kwargs));
    return call_by_name(ut, NM("_Start"), *args, **kwargs);
}

RV_MODULE(m) {
    py::module_ ifx = py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi");
    g_agent_if.set(ifx.attr("_IUTAgent"));
    g_cfg_if.set(ifx.attr("_ITaskConfig"));
    g_ext.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmt.xtaskconfext").attr("_XTaskConfExt"));
    py::module_ defs = py::module_::import("redovurava._qrte._duv.fwssys.fwmt.utask.apptaskdefs");
    g_mirror.set(defs.attr("_UTaskMirror"));
    g_first_state = int_value(defs.attr("_EUTaskXState").attr("eUTInitialized"));
    g_conn.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn").attr("_AppTaskConn"));
    g_ssc.set(py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons").attr("_SSysCommons"));
    g_taskkit.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit").attr("_TaskKit"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard");  // its manager read in C++
    g_compound.set(py::module_::import("quarvex").attr("CompoundTUID"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap");
    g_xmsg_core.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl").attr("_XMsgCoreImpl"));
    py::handle cd = basetypes::common_defines();
    g_dash.set(cd.attr("_CHAR_SIGN_DASH"));
    g_dot.set(cd.attr("_CHAR_SIGN_DOT"));
    g_underscore.set(cd.attr("_CHAR_SIGN_UNDERSCORE"));
    bind_app_task(m);
    g_members.bind(m.attr("_AppTask"));
    // The message API hands its messages over through this class's own _SendXMsg, in C++.
    xmsgchiefimpl::register_hand_over(m.attr("_AppTask"), &hand_over);
}

py::object task_uid(const AppTask& t) {
    O m = t.utm;
    return m.is_none() ? O(py::none()) : apptaskdefs::mirror_uid(m);  // an exact mirror read in C++
}
py::object task_config(const AppTask& t) { return config_of(conn_state(t)); }
py::object task_config(const ConnState& s) { return config_of(s); }
py::object task_state_record(const AppTask& t) {
    rv::assert_gil_held();
    O c = ut_conn(t);
    return c.is_none() ? O(py::none()) : apptaskconn::task_state_record(c);
}

}  // namespace rv::apptask
