// Framework task: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask.
//
// Locks: the API mutex `ma` outside the state mutex `_tstMtx` (start, stop); the data mutex
// `md` outside `_tstMtx` (host-thread body); `ma` and `md` are never held together. No task
// lock is held while the runnable runs or while a join or the caller waits.
//
// Start handshake: the start stores the caller's start semaphore in `s` (under `ma` and
// `_tstMtx`); the host-thread body takes it out (under `md` and `_tstMtx`) and hands it to the
// runnable's `_Run`, which gives it. The body gives it itself only on the ways out before the
// hand-over; a failed thread start takes it back (nobody waits on it after a false answer).
//
// Objects: the host thread's target holds the task weakly, so a task that never ran is freed
// with its last reference; runnable and task refer to each other until the clean-up.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretask.hpp"

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/corecallable.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresg.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/ataskact.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskerror.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskprf.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchtlb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::coretask {
namespace {

namespace tc = taskcondition;
using acoretask::check_set_condition;
using acoretask::is_invalid;
using acoretask::state_is;
using Hold = lockresb::ResourceHold;
using O = py::object;
using H = py::handle;

/// _ETaskType members of the task kinds (kept at load).
Kept g_tt_core_main, g_tt_core_task, g_tt_main_xtask, g_tt_xtask;
Kept g_type, g_profile_cls, g_mutex, g_binsem, g_pythread, g_taskkit, g_emblem, g_task_error, g_task_error_x,
    g_callable, g_precheck, g_op, g_timeout, g_xsheet, g_abs_profile, g_task_type, g_comp, g_bm, g_xph, g_scr;

/// The task operations the task pre-checks, and their members (kept at load).
enum OpIdx { kOpStart, kOpStop, kOpCancel, kOpJoin };
Kept g_ops[4];
py::handle op_member(OpIdx i) { return g_ops[i].get(); }
/// Members read on every start and join (kept at load).
Kept g_bm_start, g_bm_join, g_xph_fw;

/// The members the class's C++ steps stand in for: the task members every reader of an exact
/// task's part needs, and the error handler's set-up and query of the construction. The C++
/// steps run the class's other internals directly: the exact class only.
enum Member { kSetUpHandler = acoretask::kTaskMemberCount, kForeignListener };
NativeMembers g_members("_CoreTask", {RV_TASK_MEMBERS, "_SetUpPcEH", "_isForeignErrorListener"},
                        NativeMembers::Classes::exact);
constexpr uint64_t bit(int m) { return NativeMembers::bit(m); }

/// The task's C++ part: exact instances without the generic cast (every step asks for it).
CoreTask& C(py::handle self) { return pyinternals::part_of_class<CoreTask>(self, g_type.get()); }
O text(tid::Id id) { return coretdbengine::get_text(id); }
void report(bool fatal, ec::Code code) { vlogfront::log_oec(fatal, coreerrorcodes::code(code)); }
O kw_call(py::handle f, std::initializer_list<std::pair<const char*, O>> args) {
    py::dict kw;
    for (const auto& a : args) kw[a.first] = a.second;
    return f(**kw);
}
O member(const Kept& e, const char* name) { return e.get().attr(name); }

bool is_cur_thread(py::handle th) { return truth(g_taskkit.get().attr("IsCurPyThread")(th)); }

/// The host thread's runtime ids, recorded in the badge where missing (held: `md`).
void record_runtime_ids(py::handle self) {
    CoreTask& c = C(self);
    // The badge and thread are read under the data mutex; the badge, which may be the
    // application's, is asked and updated once it is given back (the ids it gets are the same
    // from every thread that records them).
    O emblem, th;
    {
        Hold hold(c.md);
        emblem = c.tb, th = c.dht;
    }
    if (emblem.is_none() || th.is_none()) return;
    O uid = emblem.attr(NM("threadUID")), nid = emblem.attr(NM("threadNID"));
    const bool supported = taskkit::native_thread_ids_supported();
    if (!(uid.is_none() || (nid.is_none() && supported))) return;
    if (uid.is_none()) uid = py::int_(reinterpret_cast<std::intptr_t>(th.ptr()));
    if (nid.is_none() && supported) nid = th.attr(NM("native_id"));
    emblem.attr(NM("_UpdateRuntimeIDs"))(uid, nid);  // (threadUID_, threadNID_)
}

/// The final state of a run: failed when aborting, canceled when canceling, else done.
void set_final_state(py::handle self) {
    tc::State st = state_is(self, &tc::is_aborting)    ? tc::kFailed
                   : state_is(self, &tc::is_canceling) ? tc::kCanceled
                                                       : tc::kDone;
    check_set_condition(self, st);
}

void release_lock_resources(py::handle uid) {
    py::handle guard = lockresg::instance();
    if (guard && !guard.is_none()) guard.attr(NM("ReleaseAcquiredLockResources"))(uid);
}

/// Takes the start semaphore out of the task (under `_tstMtx`): null when none is stored.
O take_start_sem(py::handle self) {
    CoreTask& c = C(self);
    Hold hold(c.mst);
    O sem = c.s;
    c.s = py::none();
    return sem;
}

void give(py::handle sem) {
    if (!sem.is_none()) sem.attr(NM("Give"))();
}

/// Runs the runnable with `sem` (given by `_Run` on every way out). An exception out of the
/// run still settles the task (failed, semaphores given back), then goes on.
void run_runnable(py::handle self, py::handle rbl, py::handle sem, py::handle uid, bool host_thread) {
    taskkit::CurTaskScope cur_task(self);  // the thread's own task, while the runnable runs
    taskboardimpl::OwnRowScope own_row;    // and the record of its row in the task table
    try {
        coretaskprf::rbl_run(rbl, sem);
    } catch (py::error_already_set&) {
        if (!C(self).tb.is_none()) {
            check_set_condition(self, tc::kFailed);
            if (host_thread) release_lock_resources(uid);
        }
        throw;
    }
}

/// Marks the end of the host-thread body on every way out.
struct BodyDone {
    CoreTask& c;
    ~BodyDone() {
        c.body_done.store(true);
        tc::signal_state_change(&c);
    }
};

/// The host-thread body.
void host_body(py::handle self) {
    CoreTask& c = C(self);
    BodyDone done{c};
    // Read first: a clean-up racing the end of the run must not make the body release nothing.
    O uid = c.tb.is_none() ? O(py::none()) : c.tb.attr(NM("dtaskUID"));
    if (!state_is(self, &tc::is_started)) {
        report(true, ec::VFE_00203);
        return give(take_start_sem(self));
    }
    if (is(self, NM("isEnclosingPyThread"))) {
        report(true, ec::VFE_00204);
        return give(take_start_sem(self));
    }
    O sem = py::none();
    {
        acoretask::AfterLocks after;
        {
            // What the load block is made from is asked (and the badge's and sheet's copies made)
            // before the data mutex: the task, its badge and sheet may be the application's.
            record_runtime_ids(self);
            // A task whose class changes its state by name is changed before the data mutex.
            if (!acoretask::changes_condition_in_cpp(self)) check_set_condition(self, tc::kRunning);
            const acoretask::LcTlbAsked asked = acoretask::ask_lc_tlb(self);
            std::optional<lcwatchtlb::CopiesAhead> copies;
            if (!asked.excluded) copies.emplace(asked.emblem, asked.xcard);
            Hold hold(c.md);
            if (acoretask::changes_condition_in_cpp(self)) check_set_condition(self, tc::kRunning);
            acoretask::create_lc_tlb(self, &asked);
            sem = take_start_sem(self);
        }
        after.run();
    }
    O rbl = c.r;
    if (rbl.is_none() || is_invalid(self)) {  // cleaned up before the hand-over
        report(true, ec::VFE_00205);
        return give(sem);
    }
    run_runnable(self, rbl, sem, uid, true);
    if (c.tb.is_none()) return report(true, ec::VFE_00205);
    set_final_state(self);
    release_lock_resources(uid);
}

/// __SyncStart: runs the task on its enclosed thread, the calling thread.
void sync_start(py::handle self) {
    CoreTask& c = C(self);
    O th = c.dht;
    if (th.is_none() || !truth(th.attr(NM("is_alive"))())) return report(false, ec::VUE_00020);
    if (!is_cur_thread(th)) return report(false, ec::VUE_00021);
    check_set_condition(self, tc::kRunning);
    acoretask::create_lc_tlb(self);
    acoretask::set_task_xphase(self, member(g_xph, "eFwHandling"));
    O rbl = c.r;
    if (rbl.is_none()) return report(true, ec::VFE_00206);
    run_runnable(self, rbl, py::none(), py::none(), false);
    if (c.tb.is_none()) return report(true, ec::VFE_00206);
    set_final_state(self);
}

/// The pre-check's answer for `op` with the task's API mutex taken (in `api`): -1 not applicable,
/// 0 ignorable, 1 go on. A pre-check handed in is updated and asked by name before the mutex is
/// taken (acoretask::ask_then_take); without one the task decides under it as a new pre-check
/// would (ataskact::decide), without building it.
constexpr int kNotHanded = 2;

/// Takes the task's API mutex into `api`: the answer of a pre-check handed in, asked before the
/// take, or kNotHanded without one.
int take_api(py::handle self, py::handle op, py::handle given, std::optional<Hold>& api) {
    CoreTask& c = C(self);
    if (given.is_none()) {
        api.emplace(c.ma);
        return kNotHanded;
    }
    auto [answer, hold] = acoretask::ask_then_take(
        self, [&] { return ataskact::handed_answer(given, op); }, [&] { return Hold(c.ma); });
    api.emplace(std::move(hold));
    return answer;
}

/// What a new pre-check would decide for `op` (under the API mutex).
int decided_anew(py::handle self, py::handle op) {
    const CoreTask& c = C(self);
    const int ct = ataskact::decide(op, c.tst, c.dht, true);
    return ct == -1 ? -1 : ct == 0 ? 0 : 1;
}

int pre_check(py::handle self, py::handle op, py::handle given, std::optional<Hold>& api) {
    const int pc = take_api(self, op, given, api);
    return pc == kNotHanded ? decided_anew(self, op) : pc;
}

/// The bookmark of `curTask_` before an operation, when it is to be moved (else None).
O previous_bookmark(py::handle self, py::handle curTask_) {
    O emblem = C(self).tb;
    if (curTask_.is_none() || emblem.is_none() || !is(emblem, NM("isDrivingXTask"))) return py::none();
    return curTask_.attr(NM("fwApiBookmarkID"));
}

struct Bookmark {
    py::handle cur;
    O prv;
    void set(py::handle v) const {
        if (!prv.is_none() && !acoretask::exact_set_fw_api_bookmark(cur, v)) cur.attr(NM("_SetFwApiBookmark"))(v);
    }
};

/// The log prefix of the task named `label`.
O log_prefix_of(py::handle label) {
    return text(tid::eMisc_LogPrefix_Task) + text(tid::eMisc_Shared_FmtStr_010).attr("format")(label);
}
O log_prefix(py::handle self) { return log_prefix_of(self.attr(NM("dtaskName"))); }

O resource_timer(const CoreTask& c) {
    O tp = c.tp;
    return tp.is_none() ? O(py::none()) : tp.attr(NM("timerResource"));
}

bool csds_running(const CoreTask& c) {
    O dyn = c.dtlb;
    return !dyn.is_none() && is(dyn, NM("_isCsdsRunning"));
}

/// Whether the coordinated shutdown ends the join of `self` now (`block`: the join's
/// acoretask::join_shutdown_block); a caller that waits through it (`outside`) waits on, and
/// before it has begun the application's stop request ends its join.
bool shutdown_ends_join(py::handle self, py::handle block, bool outside) {
    const bool csds = csds_running(C(self));
    if (outside) return acoretask::stop_request_ends_outside_join(csds);
    return csds && acoretask::shutdown_ends_join(block);
}

bool ended(py::handle self);

/// The longest wait for the host thread's own end once its body is over, in seconds.
constexpr double kThreadEndWaitS = 5.0;

/// Books a keyboard interrupt that ended a join of the task named `label` (its log prefix is
/// made only then, from the name read when the join began).
void book_kbi(py::handle label) {
    O prefix = log_prefix_of(label);
    O msg = text(tid::eLogMsg_CoreTask_TID_002).attr("format")(label);
    ssyscommons::book_kbi(text(tid::eMisc_Shared_KeyboardInterrupt).attr("format")(prefix, msg));
}

/// The task is over for a join: invalid, or terminated with its host-thread body returned
/// (the body gives the task's semaphores back after the final state).
bool finished(py::handle self) {
    return is_invalid(self) || (state_is(self, &tc::is_terminated_state) && C(self).body_done.load());
}

/// After a join that answers true: when the task's own host thread still runs its body (its
/// last steps) and is not the caller, wait for the body's end (on the state signal), then for
/// the thread's own end, which follows at once: a joined task's host thread is gone. That last
/// wait is bounded (a thread that lingers after its body never makes the join hang).
void wait_body_end(py::handle self, py::handle label) {
    CoreTask& c = C(self);
    O th = c.dht;
    if (th.is_none() || is(self, NM("isEnclosingPyThread")) || is_cur_thread(th)) return;
    try {
        // keyed on this task (its body's end signals it); a thread that ends without that signal
        // is seen at the next slice
        auto ended = [&] { return c.body_done.load() || !truth(th.attr(NM("is_alive"))()); };
        while (!tc::wait_state_on(&c, Deadline::in(0.5), ended)) {
        }
        if (c.body_done.load())
            taskkit::join_thread(th, py::float_(kThreadEndWaitS));  // a thread never started has no end to wait for
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        book_kbi(label);
    }
}

bool ended(py::handle self) { return is_invalid(self) || state_is(self, &tc::is_terminated_state); }

void wait_enclosed(py::handle self, py::handle sd_block, bool outside, const Deadline& deadline, bool& res, bool& csd) {
    // the 10-ms slice bounds the shutdown test
    const int r = tc::join_wait(deadline, 0.010, [&] {
        return ended(self) ? 1 : shutdown_ends_join(self, sd_block, outside) ? 2 : 0;
    });
    res = r == 1 || (r == 0 && ended(self));
    csd = r == 2;
}

void wait_host_thread(py::handle self, py::handle sd_block, bool outside, py::handle timeout, bool& res, bool& csd) {
    const CoreTask& c = C(self);
    long long total = 0;
    if (!timeout.is_none()) {
        total = int_value(timeout.attr(NM("toMSec")));
        if (total < 1) total = 1;  // a finite timeout under one millisecond is one, not "no limit"
    }
    O pause = g_xsheet.get().attr(NM("_GetLcMonitorCyclicRunPauseTimespanMS"))();
    long long step = pause.is_none() ? 100 : int_value(pause);
    if (step <= 0) step = 100;
    if (total > 0 && total < step) step = total;
    enum { kNoThread = 3, kGone = 4 };
    const Deadline deadline = total > 0 ? Deadline::in(static_cast<double>(total) / 1000.0) : Deadline::never();
    // Until the task is over for the join, woken by each change of a state. The state comes
    // before the timeout: a task that ended in the last slice is joined.
    const int r = tc::join_wait(deadline, static_cast<double>(step) / 1000.0, [&] {
        O th = c.dht;
        if (th.is_none()) return int(kNoThread);
        // never started (a failed thread start settles the task), or gone without its body
        if (!c.body_done.load() && !truth(th.attr(NM("is_alive"))())) return int(kGone);
        if (finished(self)) return 1;
        return shutdown_ends_join(self, sd_block, outside) ? 2 : 0;
    });
    res = r == 1 || (r == kGone && ended(self)) || (r == 0 && finished(self));
    csd = r == 2;
}

bool is_task_exception(py::error_already_set& e) {
    O mods = py::reinterpret_borrow<O>(host("sys", "modules"));
    O api = mods.attr("get")("quarvex._qvxapi");
    O itx = api.is_none() ? O(py::none()) : getattr_or_none(api, py::str("ITaskException"));
    return (!itx.is_none() && e.matches(itx)) || e.matches(qvxexception::root_base());
}

/// Construction failure before the members are stored.
void ctor_failure(py::handle self, py::handle tskError_, py::handle terrCIF_, py::handle tskBadge_, py::handle fwtPrf_,
                  py::handle ma_, py::handle md_) {
    for (py::handle o : {tskError_, terrCIF_, tskBadge_, fwtPrf_, ma_, md_})
        if (!o.is_none()) o.attr(NM("CleanUp"))();
    CoreTask& c = C(self);
    c.r = c.s = c.bA = c.ma = c.md = c.tp = py::none();
    acoretask::abs_clean_up(self);
    basetypes2::clean_up(self);
}

/// A new state record for a task of profile `prof` once the profile is checked; None after a
/// report when it is unfit.
O checked_condition(py::handle self, H prof) {
    using Q = coretaskprf::Query;
    if (!py::isinstance(prof, coretaskprf::profile_class())) {
        report(true, ec::VFE_00207);
    } else if (!truth(coretaskprf::query(prof, Q::kIsValid)) || coretaskprf::query(prof, Q::kRunnable).is_none()) {
        report(true, ec::VFE_00208);
    } else if (truth(coretaskprf::query(prof, Q::kIsEnclosingPyThread)) &&
               !truth(coretaskprf::query(prof, Q::kEnclosedThread).attr(NM("is_alive"))())) {
        report(true, ec::VFE_00209);
    } else {
        return tc::make_condition(self, C(self).mst);
    }
    return py::none();
}

/// The task id: the one booked for the connection's task (`rc`: whether it is a remote-call
/// task), else a new one; None when the id range is used up.
O task_id_of(H prof, H conn, bool& rc) {
    using Q = coretaskprf::Query;
    if (!conn.is_none()) {
        O cfg = conn.attr(NM("_taskConfig"));
        rc = is(cfg, NM("isRcTask"));
        return cfg.attr(NM("_bookedTaskID"));
    }
    const bool app = is(coretaskprf::query(prof, Q::kTaskRights), NM("hasAppTaskRight"));
    long long v = taskkit::next_task_id(app, truth(coretaskprf::query(prof, Q::kIsEnclosingStartupThread))).id;
    if (v != taskkit::kInvalidTaskID) return py::int_(v);
    return py::none();
}

/// The profile's task name, or one made of the task type's prefix and the id.
O task_name_of(H prof, H ttype, bool rc, H id) {
    O name = coretaskprf::query(prof, coretaskprf::Query::kTaskName);
    if (truth(g_abs_profile.get().attr(NM("_IsAutoGeneratedTaskNameEnabled"))()) || name.is_none()) {
        tid::Id prefix = !truth(ttype.attr(NM("isXTaskTask"))) ? tid::eMisc_TNPrefix_DTask
                         : rc                                  ? tid::eMisc_TNPrefix_CRCTask
                                                               : tid::eMisc_TNPrefix_CXTask;
        name = text(prefix) + py::str(id);
    }
    return name;
}

/// The host threads' target: runs the body of the task that its weak reference still names.
py::handle host_target() {
    static Kept target;
    if (!target)
        return target.keep(py::cpp_function([](py::handle task_ref) {
            EngineThread engine_thread;
            O task = task_ref();
            if (!task.is_none()) host_body(task);
        }));
    return target;
}

/// The host thread: the enclosed one (its native id in `nid`), or a new one that runs the body.
O host_thread_of(py::handle self, H prof, H name, bool encl, O& nid) {
    if (encl) {
        O th = coretaskprf::query(prof, coretaskprf::Query::kEnclosedThread);
        if (taskkit::native_thread_ids_supported()) nid = th.attr(NM("native_id"));
        return th;
    }
    // The thread holds the task weakly (its one argument): a task that never ran is freed with
    // its owner's last reference; a running body holds it strongly for the run. One target
    // function serves every task.
    // Thread(group, target, name, args, kwargs) by position (daemon left as its default, None)
    return g_pythread.get()(py::none(), host_target(), name, py::make_tuple(py::weakref(self)), py::dict());
}

void construct(py::handle self, O fwtPrf_, O rbl_, O taskName_, O rmask_, O delayedStartMS_, O enclHThrd_,
               O bASEnclHThrd_, bool bCoreMain_, O args_, O kwargs_, O tpAttrs_) {
    using Q = coretaskprf::Query;
    CoreTask& c = C(self);
    c.r = c.s = c.bA = c.ma = c.md = c.tp = py::none();
    acoretask::abs_init(self);
    c.md = lockres::new_mutex(lockorder::Rank::task_data);
    c.mst = lockres::new_mutex(lockorder::Rank::task_start);
    O N = py::none();

    const bool built = fwtPrf_.is_none();
    O prof = built ? coretaskprf::make(rbl_, taskName_, rmask_, delayedStartMS_, enclHThrd_, bASEnclHThrd_, args_,
                                       kwargs_, tpAttrs_)
                   : fwtPrf_;
    O rec = checked_condition(self, prof);
    if (rec.is_none()) {
        if (built && !prof.is_none() && py::isinstance(prof, coretaskprf::profile_class())) prof.attr(NM("CleanUp"))();
        return ctor_failure(self, N, N, N, N, N, c.md);
    }
    O own_prof = built ? prof : N;

    O rbl = coretaskprf::query(prof, Q::kRunnable);
    O rtype = rbl.attr(NM("_rblType"));
    O ttype, conn = N;
    if (bCoreMain_) {
        ttype = py::reinterpret_borrow<O>(g_tt_core_main.get());
    } else if (!is(rtype, NM("isXTaskRunnable"))) {
        ttype = py::reinterpret_borrow<O>(g_tt_core_task.get());
    } else {
        ttype =
            py::reinterpret_borrow<O>(is(rtype, NM("isMainXTaskRunnable")) ? g_tt_main_xtask.get() : g_tt_xtask.get());
        conn = rbl.attr(NM("_utConn"));
    }
    bool rc = false;
    O id = task_id_of(prof, conn, rc);
    // A used-up id range answers the invalid id (reported where it was drawn): refused.
    if (id.is_none() || (PyLong_Check(id.ptr()) && saturated_int(id) == taskkit::kInvalidTaskID))
        return ctor_failure(self, N, N, N, own_prof, N, c.md);

    O name = task_name_of(prof, ttype, rc, id);
    coretaskprf::freeze(prof, id, name);
    if (!truth(coretaskprf::query(prof, Q::kIsFrozen))) return ctor_failure(self, N, N, N, own_prof, N, c.md);

    const bool encl = truth(coretaskprf::query(prof, Q::kIsEnclosingPyThread));
    O nid = N;
    O th = host_thread_of(self, prof, name, encl, nid);
    const bool bxq =
        truth(coretaskprf::query(prof, Q::kIsExternalQueueEnabled)) || is(rbl, NM("_isSelfManagingExternalQueue"));
    const bool biq =
        truth(coretaskprf::query(prof, Q::kIsInternalQueueEnabled)) || is(rbl, NM("_isSelfManagingInternalQueue"));
    O badge = taskemblem::make(name, id, py::int_(reinterpret_cast<std::intptr_t>(th.ptr())), ttype,
                               coretaskprf::query(prof, Q::kTaskRights), nid, rtype.attr(NM("toFwcID")), encl,
                               truth(coretaskprf::query(prof, Q::kIsEnclosingStartupThread)), false, bxq, biq, rc);
    if (taskemblem::task_uid(badge).is_none()) return ctor_failure(self, N, N, badge, own_prof, N, c.md);
    O cb = corecallable::make(rbl.attr(NM("_OnTENotification")));
    if (!corecallable::is_valid_wrapper(cb)) return ctor_failure(self, N, cb, badge, own_prof, N, c.md);
    O err = coretaskerror::make(is(badge, NM("hasForeignErrorListnerTaskRight")), c.md, badge, cb);
    if (coretaskerror::task_emblem(err).is_none()) return ctor_failure(self, err, cb, badge, own_prof, N, c.md);

    c.dht = th;
    c.uc = conn;
    c.tb = badge;
    c.te = err;
    c.tst = rec;
    c.r = rbl;
    c.ma = lockres::new_mutex(lockorder::Rank::task_api);
    c.tp = prof;
    c.bA = py::bool_(built);

    if (!conn.is_none() && !truth(conn.attr(NM("_UpdateUTD"))(self))) return basetypes2::clean_up(self);
    if (g_members.keeps(self, bit(kSetUpHandler) | bit(kForeignListener))) {
        // the class's own error handler set-up and query, in C++
        pcfaulthandler::set_up_handler(self, c.md, c);
        if (pcfaulthandler::is_foreign_error_listener(self, c).is_none()) return basetypes2::clean_up(self);
    } else {
        self.attr(NM("_SetUpPcEH"))(c.md);
        if (self.attr(NM("_isForeignErrorListener")).is_none()) return basetypes2::clean_up(self);
    }
    coretaskprf::rbl_set_task(rbl, self);
    if (rbl.attr(NM("_dTask")).is_none()) return basetypes2::clean_up(self);
    if (truth(coretaskprf::query(prof, Q::kIsAutoStartEnclHThrdEnabled))) sync_start(self);
}

void clean_up(py::handle self) {
    CoreTask& c = C(self);
    if (c.md.is_none()) return;
    O rbl = c.r;
    if (!rbl.is_none()) coretaskprf::rbl_set_task(rbl, py::none());
    O timer = resource_timer(c);
    if (!timer.is_none()) timer.attr(NM("CleanUp"))();
    O tp = c.tp;
    if (truth(c.bA) && !tp.is_none()) tp.attr(NM("CleanUp"))();
    O uid = self.attr(NM("dtaskUID"));
    const bool encl = is(self, NM("isEnclosingPyThread"));
    acoretask::abs_clean_up(self);
    O ma = c.ma;
    if (!ma.is_none()) {
        ma.attr(NM("CleanUp"))();
        c.ma = py::none();
    }
    O md = c.md;
    md.attr(NM("CleanUp"))();
    c.md = py::none();
    if (encl) release_lock_resources(uid);
    c.r = c.s = c.bA = c.tp = py::none();
}

O create_task(O fwtPrf_, O rbl_, O taskName_, O rmask_, O enclHThrd_, O bASEnclHThrd_, O delayedStartMS_, O args_,
              O kwargs_, O tpAttrs_) {
    if (!fwtPrf_.is_none() && !is(fwtPrf_, NM("isValid"))) {
        report(false, ec::VUE_00013);
        return py::none();
    }
    if (fwtPrf_.is_none() && !tpAttrs_.is_none() &&
        PySequence_Contains(tpAttrs_.ptr(), g_profile_cls.get().attr(NM("_ATTR_KEY_ENCLOSED_PYTHREAD")).ptr()) == 1) {
        report(false, ec::VUE_00014);
        return py::none();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // The module's own class: allocated and initialised directly, without the call machinery.
    O t = pyinternals::allocate(g_type.get());
    construct(t, fwtPrf_, rbl_, taskName_, rmask_, delayedStartMS_, enclHThrd_, bASEnclHThrd_, false, args_, kwargs_,
              tpAttrs_);
    if (t.attr(NM("taskEmblem")).is_none()) {
        t.attr(NM("CleanUp"))();
        return py::none();
    }
    return t;
}

template <class F>
void prop(py::class_<CoreTask, ifcoretask::PyICoreTaskT<CoreTask>, acoretask::AbsCoreTask>& cls, const char* name,
          F f) {
    if constexpr (std::is_invocable_v<F, py::handle>)
        acoretask::def_getter(cls, name, [f](py::handle s) { return acoretask::as_object(f(s)); });
    else
        acoretask::def_getter(
            cls, name, [f](py::handle s) { return acoretask::as_object(f(static_cast<const CoreTask&>(C(s)))); });
}

void bind_core_task(py::module_& m) {
    using Alias = ifcoretask::PyICoreTaskT<CoreTask>;
    auto cls = basetypes2::object_iface<CoreTask, Alias, acoretask::AbsCoreTask>(m, "_CoreTask");
    const O N = py::none(), F = py::bool_(false);
    def_init(
        cls,
        [](py::handle self, O fwtPrf_, O rbl_, O taskName_, O rmask_, O delayedStartMS_, O enclHThrd_, O bASEnclHThrd_,
           bool bCoreMain_, O args_, O kwargs_, O tpAttrs_) {
            construct(self, fwtPrf_, rbl_, taskName_, rmask_, delayedStartMS_, enclHThrd_, bASEnclHThrd_, bCoreMain_,
                      args_, kwargs_, tpAttrs_);
        },
        py::arg("fwtPrf_") = N, py::arg("rbl_") = N, py::arg("taskName_") = N, py::arg("rmask_") = N,
        py::arg("delayedStartMS_") = N, py::arg("enclHThrd_") = N, py::arg("bASEnclHThrd_") = N,
        py::arg("bCoreMain_") = false, py::arg("args_") = N, py::arg("kwargs_") = N, py::arg("tpAttrs_") = N);
    acoretask::def_operations(cls);

    prop(cls, "_isInvalid", [](const CoreTask& c) { return c.md.is_none(); });
    prop(cls, "_tdMtx", [](const CoreTask& c) { return c.md; });
    prop(cls, "_dxUnit", [](const CoreTask& c) { return c.r; });
    prop(cls, "_hpKA", [](const CoreTask& c) {
        O r = c.r;
        return r.is_none() ? r : r.attr(NM("_hpKA"));
    });
    prop(cls, "_xcard", [](const CoreTask& c) {
        O r = c.r;
        return r.is_none() ? r : r.attr(NM("_xcard"));
    });
    prop(cls, "_isAutoStartEnclHThrdEnabled", [](const CoreTask& c) -> O {
        O tp = c.tp;
        return tp.is_none() ? O(py::bool_(false)) : tp.attr(NM("isAutoStartEnclHThrdEnabled"));
    });
    prop(cls, "_daprofile", [](const CoreTask& c) { return c.md.is_none() ? O(py::none()) : c.tp; });
    prop(cls, "_dtaskProfile", [](const CoreTask& c) { return c.tp; });
    prop(cls, "sendOperator", [](const CoreTask& c) -> O {
        O r = c.r;
        if (c.md.is_none() || r.is_none() || is(r, NM("_isInvalid"))) return py::none();
        return r;
    });
    prop(cls, "_xrNumber", [](py::handle self) -> O {
        CoreTask& c = C(self);
        if (c.md.is_none() || c.r.is_none()) return py::none();
        O emblem = c.tb;
        if (!emblem.is_none() && is(emblem, NM("isCoreMain"))) {
            Hold hold(c.md);
            return c.run_number();
        }
        return c.run_number();
    });
    prop(cls, "_logPrefixCtr", [](py::handle self) {
        return log_prefix(self) + text(tid::eMisc_LogPrefix_ExecCounter).attr("format")(self.attr("xrNumber"));
    });
    prop(cls, mangle("_CoreTask", "__logPrefix").c_str(), [](py::handle self) { return log_prefix(self); });
    prop(cls, mangle("_CoreTask", "__resourceTimer").c_str(), [](const CoreTask& c) { return resource_timer(c); });

    cls.def("_PcSelfCheck",
            [](const CoreTask& c) -> O {
                O r = c.r;
                if (r.is_none()) return member(g_scr, "eScrStop");
                return r.attr(NM("_PcSelfCheck"))();
            })
        .def(
            "_CreateCeaseTLB",
            [](py::handle self, O bEnding_) -> O {
                CoreTask& c = C(self);
                O r = c.r;
                if (c.md.is_none() || r.is_none()) return py::none();
                return kw_call(r.attr(NM("_CreateCeaseTLB")), {{"bEnding_", bEnding_}});
            },
            py::arg("bEnding_") = F)
        .def(mangle("_CoreTask", "__SyncStart").c_str(), [](py::handle self) { sync_start(self); })
        .def(
            mangle("_CoreTask", "__CleanUpOnCtorFailure").c_str(),
            [](py::handle self, O a, O b, O c, O d, O e, O f) { ctor_failure(self, a, b, c, d, e, f); },
            py::arg("tskError_") = N, py::arg("terrCIF_") = N, py::arg("tskBadge_") = N, py::arg("fwtPrf_") = N,
            py::arg("ma_") = N, py::arg("md_") = N)
        .def_static("_CreateTask", &create_task, py::arg("fwtPrf_") = N, py::arg("rbl_") = N, py::arg("taskName_") = N,
                    py::arg("rmask_") = N, py::arg("enclHThrd_") = N, py::arg("bASEnclHThrd_") = N,
                    py::arg("delayedStartMS_") = N, py::arg("args_") = N, py::arg("kwargs_") = N,
                    py::arg("tpAttrs_") = N);
    // the clean-up hook as a host function (the clean-up protocol calls it for every task)
    def_noargs<&clean_up>(cls, "_CleanUp");
    g_type.set(cls);
    g_members.bind(cls);
    acoretask::register_exact_part<CoreTask>(g_members);
    acoretask::register_exact_invalid(cls, [](void* p) { return static_cast<CoreTask*>(p)->md.is_none(); });
}

}  // namespace

py::handle core_task_class() { return loaded(g_type, "coretask"); }

// The interface operations (reached through the bindings of _ICoreTask's operations).

std::optional<long long> CoreTask::IncValidRunNumber() {
    // A task cleaned up since its validity was read counts nothing; the main task counts under
    // its data mutex.
    if (md.is_none() || r.is_none()) return std::nullopt;
    O emblem = tb;
    if (!emblem.is_none() && taskemblem::is_core_main(emblem)) {
        Hold hold(md);
        return AbsCoreTask::IncValidRunNumber();
    }
    return AbsCoreTask::IncValidRunNumber();
}

py::object CoreTask::PropagateLcDelegate(py::object lcDelegate_) {
    if (md.is_none()) return py::none();
    // The runnable and proxy are read under the data mutex; the runnable is handed the proxy
    // once it is given back (the hand-over asks the proxy, which may be the application's).
    O rbl, pxy;
    {
        Hold hold(md);
        rbl = r, pxy = this->pxy;
    }
    if (!pxy.is_none() && !rbl.is_none()) rbl.attr(NM("_PcSetLcDelegate"))(lcDelegate_.is_none() ? pxy : lcDelegate_);
    return py::none();
}

py::object CoreTask::GetLcCompID() {
    O rbl = r;
    if (md.is_none() || rbl.is_none() || is(rbl, NM("_isInvalid"))) return member(g_comp, "eMiscComp");
    return rbl.attr(NM("_rblType")).attr(NM("toLcCompID"));
}

py::object CoreTask::StartTask(py::object semStart_, py::object tskOpPCheck_, py::object curTask_) {
    O me = self();
    if (is_invalid(me)) return py::bool_(false);
    if (!truth(me.attr(NM("_PcIsLcOperable"))())) return py::bool_(false);
    const bool encl = is(me, NM("isEnclosingPyThread"));
    O sem_kept = py::none();
    {
        acoretask::AfterLocks after;  // the state change's steps by name, once `ma` is given back
        {
            if (encl && !semStart_.is_none()) return report(true, ec::VFE_00196), py::bool_(false);
            if (!encl && !py::isinstance(semStart_, g_binsem.get()))
                return report(true, ec::VFE_00197), py::bool_(false);
            std::optional<Hold> api;
            const int pc = pre_check(me, op_member(kOpStart), tskOpPCheck_, api);
            if (pc <= 0) {
                if (pc == 0) give(semStart_);
                return py::bool_(pc == 0);
            }
            if (!encl) {
                Hold st(mst);
                // A start whose state change by name runs after the locks holds the semaphore until
                // then: this one is answered as a start of a pending task is.
                if (!s.is_none()) return give(semStart_), py::bool_(true);
                s = semStart_;
                acoretask::set_condition_or_after_locks(me, tc::kPendingRun);
            }
        }
        after.run();
    }
    Bookmark bm{curTask_, previous_bookmark(me, curTask_)};
    const py::handle start_bm = g_bm_start.get();
    if (encl) {
        bm.set(start_bm);
        try {
            sync_start(me);
        } catch (...) {
            bm.set(bm.prv);
            throw;
        }
        bm.set(bm.prv);
        if (is_invalid(me) || r.is_none()) return py::bool_(true);
    } else {
        bm.set(start_bm);
        acoretask::set_task_xphase(me, g_xph_fw.get());
        bool started = false;
        O th = dht;
        try {
            started = truth(g_taskkit.get().attr(NM("_StartHThread"))(th));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) {
                bm.set(bm.prv);
                throw;
            }
        }
        bm.set(bm.prv);
        if (!started) {
            // The thread never ran: nobody gives the semaphore, so the start answers false
            // and the task does not stay pending.
            {
                acoretask::AfterLocks after;
                {
                    Hold api(ma);
                    Hold st(mst);
                    s = py::none();
                    acoretask::set_condition_or_after_locks(me, tc::kFailed);
                }
                after.run();
            }
            report(true, ec::VFE_00215);
            return py::bool_(false);
        }
        record_runtime_ids(me);
    }
    O rbl = r;
    if (!rbl.is_none() && !state_is(me, [](int st) { return st == tc::kDone || st == tc::kCanceled; }) &&
        is(rbl.attr(NM("_rblType")), NM("isMainXTaskRunnable")) && !truth(me.attr(NM("_PcHasLcAnyFailureState"))()))
        me.attr(NM("_PcSetLcOperationalState"))(rbl.attr(NM("_rblType")).attr(NM("toLcCompID")), py::bool_(true), me);
    return py::bool_(true);
}

py::object CoreTask::StopTask(py::object bCancel_, py::object, py::object tskOpPCheck_, py::object curTask_) {
    O me = self();
    if (is_invalid(me)) return py::bool_(false);
    const bool cancel = truth(bCancel_);
    O prv = py::none();
    {
        auto starting = [&] {
            if (is_invalid(me)) return false;
            Hold st(mst);
            return !s.is_none();
        };
        // A start under way refuses the stop before a pre-check handed in is asked, and again
        // under the API mutex (a start may have begun while it was asked).
        const py::handle op = op_member(cancel ? kOpCancel : kOpStop);
        if (!tskOpPCheck_.is_none() && starting()) return report(true, ec::VFE_00201), py::bool_(false);
        std::optional<Hold> api;
        int pc = take_api(me, op, tskOpPCheck_, api);
        if (starting()) return report(true, ec::VFE_00201), py::bool_(false);
        if (pc == kNotHanded) pc = decided_anew(me, op);
        if (pc <= 0) return py::bool_(pc == 0);
        prv = previous_bookmark(me, curTask_);
    }
    Bookmark bm{curTask_, prv};
    {
        Hold data(md);
        bm.set(member(g_bm, "eXTaskApiBeginActionStop"));
    }
    {
        acoretask::AfterLocks after;
        {
            Hold st(mst);
            acoretask::set_condition_or_after_locks(me, cancel ? tc::kPendingCancelRequest : tc::kPendingStopRequest);
        }
        after.run();
    }
    {
        Hold data(md);
        bm.set(prv);
    }
    return py::bool_(true);
}

py::object CoreTask::JoinTask(py::object timeout_, py::object tskOpPCheck_, py::object curTask_) {
    O me = self();
    if (is_invalid(me) || dht.is_none()) return py::bool_(false);
    if (!timeout_.is_none()) {
        if (!truth(g_timeout.get().attr(NM("IsTimeout"))(timeout_, true))) return py::bool_(false);
        if (is(timeout_, NM("isInfiniteTimeout"))) timeout_ = py::none();
    }
    const O label = me.attr(NM("dtaskName"));
    bool outside = false;
    const O sd_block = acoretask::join_shutdown_block(me, curTask_, &outside);
    if (shutdown_ends_join(me, sd_block, outside)) return py::bool_(false);
    const bool encl = is(me, NM("isEnclosingPyThread"));
    int decided = -1;  // -1: wait; 0, 1: the pre-check's answer
    {
        std::optional<Hold> api;
        const int pc = pre_check(me, op_member(kOpJoin), tskOpPCheck_, api);
        if (pc <= 0) decided = pc == 0 ? 1 : 0;
    }
    if (decided >= 0) {
        // An ignorable join of an ended task still waits for the end of its host thread
        // (never holding the API mutex).
        if (decided == 1 && ended(me)) wait_body_end(me, label);
        return py::bool_(decided == 1);
    }
    O timer = resource_timer(*this);
    if (!timer.is_none()) {
        try {
            timer.attr(NM("Stop"))();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            report(false, ec::VUE_00017);
        }
    }
    Bookmark bm{curTask_, previous_bookmark(me, curTask_)};
    bool res = false, csd = false, cut_short = false;
    O caught = py::none();
    try {
        bm.set(g_bm_join.get());
        if (encl) {
            Deadline deadline;
            if (!timeout_.is_none())
                deadline = Deadline::in(static_cast<double>(int_value(timeout_.attr(NM("toNSec")))) / 1e9);
            wait_enclosed(me, sd_block, outside, deadline, res, csd);
        } else {
            wait_host_thread(me, sd_block, outside, timeout_, res, csd);
        }
    } catch (py::error_already_set& e) {
        res = csd = false;
        cut_short = true;
        try {
            if (is_task_exception(e)) {
            } else if (e.matches(PyExc_KeyboardInterrupt)) {
                book_kbi(label);
            } else {
                caught = e.value();
            }
        } catch (...) {
            bm.set(bm.prv);
            throw;
        }
    }
    bm.set(bm.prv);
    if (!caught.is_none()) logfront::log_unhandled_qvx_base_xcp_ec(coreerrorcodes::code(ec::FE_00019), caught);
    // A join that reaches its time limit answers false without a report; one that ends before
    // the task otherwise (its host thread gone, an interrupt, an exception) is reported.
    if (!res && !csd && (timeout_.is_none() || cut_short))
        logfront::log_error_ec(coreerrorcodes::code(timeout_.is_none() ? ec::VUE_00019 : ec::VUE_00018),
                               text(tid::eLogMsg_CoreTask_TID_003).attr("format")(label));
    if (res) wait_body_end(me, label);
    return py::bool_(res);
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask");
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_taskkit.set(tk.attr("_TaskKit"));
    g_pythread.set(tk.attr("_PyThread"));
    g_task_type.set(tk.attr("_ETaskType"));
    g_tt_core_main.set(g_task_type.get().attr("eCoreMainTask"));
    g_tt_core_task.set(g_task_type.get().attr("eCoreTask"));
    g_tt_main_xtask.set(g_task_type.get().attr("eMainXTaskTask"));
    g_tt_xtask.set(g_task_type.get().attr("eXTaskTask"));
    g_bm.set(tk.attr("_EFwApiBookmarkID"));
    g_xph.set(tk.attr("_ETaskXPhaseID"));
    g_bm_start.set(g_bm.get().attr("eXTaskApiBeginActionStart"));
    g_bm_join.set(g_bm.get().attr("eXTaskApiBeginActionJoin"));
    g_xph_fw.set(g_xph.get().attr("eFwHandling"));
    g_scr.set(tk.attr("_ETaskSelfCheckResultID"));
    py::module_ lr = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres");
    g_mutex.set(lr.attr("_Mutex"));
    g_binsem.set(lr.attr("_BinarySemaphore"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresg");
    g_profile_cls.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf").attr("_CoreTaskProfile"));
    g_emblem.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem").attr("_TaskEmblem"));
    py::module_ te = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskerror");
    g_task_error.set(te.attr("_CoreTaskError"));
    g_task_error_x.set(te.attr("_TaskErrorExtended"));
    g_callable.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.corecallable").attr("_CoreCallable"));
    py::module_ act = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.ataskact");
    g_precheck.set(act.attr("_ATaskActPreCheck"));
    g_op.set(act.attr("_EATaskActID"));
    const char* ops[] = {"eStart", "eStop", "eCancel", "eJoin"};
    for (int i = 0; i < 4; ++i) g_ops[i].set(g_op.get().attr(ops[i]));
    g_timeout.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.gdeadline").attr("_Timeout"));
    g_xsheet.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet").attr("_TaskXSheet"));
    g_abs_profile.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_AbsFwProfile"));
    g_comp.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls").attr("_ELcCompID"));
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    bind_core_task(m);
}

}  // namespace rv::coretask
