// Lifecycle manager: the stop of a run (_StopFW), the shutdown requests and their processing
// (__HMDivDA), the guard's callbacks, the finalization (the join of the tasks left behind) and the
// stop and join entries.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcchief/internal.hpp"

namespace rv::lcchief::internal {

// ---- stop ------------------------------------------------------------------------------------

void add_state(H self, const char* phase) { get(self, kXh).attr("_AddExecutionState")(xphase(phase), self); }

bool is_full_ipc(H self) {
    rv::assert_gil_held();
    O ts = get(self, kTs);
    return !ts.is_none() && yes(ts, "isFullIPC");
}

O stop_fw(H self, bool internal) {
    rv::assert_gil_held();
    if (hp_div_bc(self)) return py::bool_(error_free());
    const bool full = is_full_ipc(self);
    {
        Hold ld(get(self, kLd));
        O sdh = get(self, kSdh);
        if (internal) {
            if (!sdh.is_none() && yes(sdh, "_isStopRequestSubmitted")) {
                if (yes(sdh, "_isInternalStopRequestSubmitted")) {
                    report_fatal(ec::VFE_00563);
                    return py::bool_(false);
                }
                sdh.attr("_SetStopRequest")(py::arg("bInternal_") = true);
            } else if (!sdh.is_none()) {
                sdh.attr("_SetStopRequest")(py::arg("bInternal_") = true);
            }
        } else if (full) {
            if (sdh.is_none() || yes(sdh, "_isStopRequestSubmitted")) return py::bool_(true);
            sdh.attr("_SetStopRequest")();
            if (!truth(get(self, kRs).attr("_HMLZAC")())) vlog_kpi(text(tid::eLogMsg_LcManager_TID_012));
            add_state(self, "eStopPhase");
            get_logrd_service(true);
            return py::bool_(true);
        }
    }
    ga(loaded(g_vlog, kModule), "_LogNewline")();
    taskkit::sleep_ms(5);  // timed pause: lets the output of the stop's callers settle
    add_state(self, "eStopPhase");
    return py::bool_(true);
}

// ---- shutdown requests -------------------------------------------------------------------------

/// The services' shutdown run, at most once per run: the register's test-and-set lets exactly one
/// caller through (a failure callback on another thread or a joining thread may race it).
void services_shutdown_run(H self, H atask) {
    O tm = ga(loaded(g_tboard, kModule), "_TTaskBoard")();
    if (tm.is_none()) {
        report_fatal(ec::VFE_00992);
        return;
    }
    O rs = get(self, kRs);
    if (rs.is_none() || truth(rs.attr("_HMLZAD")())) return;
    const bool failed = lcxphase::is_lc_not_error_free();
    if (!truth(rs.attr("_HMLZBD")(py::arg("bFailure_") = failed, py::arg("bFwssmEnabled_") = true))) return;
    O fws = py::reinterpret_borrow<O>(loaded(g_fws, kModule));
    fws.attr("_HMDrsBB")(py::arg("bExpired_") = false);
    get_logrd_service(true);
    if (failed) {
        O lcf = lc_failure();
        O view = lcf.attr("_GetCurrentLcFRC")();
        O txt = view.is_none() ? lcf.attr("_GetCurrentLcPhase")() : ga(view, "asCompactString");
        O s = txt.is_none() ? O(py::str("")) : O(py::str(txt).attr("lstrip")());
        vlog_urgent(text(tid::eLogMsg_LcManager_TID_058).attr("format")(s));
    } else {
        vlog_kpi(text(tid::eLogMsg_LcManager_TID_056));
    }
    tm.attr("_HMDivCB")(py::arg("frcTask_") = atask);
    fws.attr("_HMDrsBB")(py::arg("bExpired_") = true);
}

/// Hands an accepted request to the proxy and the monitor.
void hand_over_request(H self, H req, H failed_cid) {
    O pi = get(self, kPi);
    if (!yes(req, "isFailureHandling")) pi.attr("_PxyOnProcSDRequest")(req);
    if (!truth(get(self, kRs).attr("_HMLZAG")())) get(self, kMi).attr("_EnableCoordinatedShutdown")();
    pi.attr("_PxyCheckSetCurSDPhase")(req, py::arg("failedCompID_") = failed_cid);
}

/// A shutdown request, a lifecycle failure or (without a request) the stop of the framework,
/// carried into the coordinated shutdown on the calling thread.
void hm_div_da(H self, H sdRequest_, H failedCompID_, H atask_) {
    rv::assert_gil_held();
    // Nothing to carry the request to (a setup that ended before the core components existed).
    if (get(self, kPi).is_none() || get(self, kMi).is_none()) return;
    const bool fwssm = truth(get(self, kRs).attr("_HMLZAD")());
    if (fwssm && (sdRequest_.is_none() || !yes(sdRequest_, "isShutdown"))) return;
    O req = sdRequest_.is_none() ? sd_request("eRPreShutdown") : py::reinterpret_borrow<O>(sdRequest_);
    if (!truth(get(self, kPi).attr("_PxyCheckSDRequest")(req))) return;
    services_shutdown_run(self, atask_);
    hand_over_request(self, req, failedCompID_);
}

// ---- callbacks from the guard -----------------------------------------------------------------

void on_lc_failure(H self, H cid, H frc, H atask, H reply) {
    rv::assert_gil_held();
    O xh = get(self, kXh);
    if (xh.is_none()) return;
    if (ga(loaded(g_tboard, kModule), "_TaskBoard")().is_none()) return;
    if (!yes(xh, "hasPassedCustomSetupPhase")) return;
    O pi = get(self, kPi);
    if (pi.is_none() || truth(pi.attr("_PxyIsLcDelegateModeShutdown")())) return;
    O req = sd_request("eRLcFailure");
    pi.attr("_PxyOnProcSDRequest")(req, py::arg("failedCompID_") = cid, py::arg("frcError_") = frc,
                                   py::arg("atask_") = atask, py::arg("bPrvRequestReply_") = reply);
    py::kwargs kw;
    kw["failedCompID_"] = cid;
    kw["atask_"] = atask;
    call_priv(self, "__HMDivDA", py::make_tuple(req), kw);
}

O on_sd_request(H self, H req) {
    rv::assert_gil_held();
    if (hp_div_bd() || get(self, kPi).is_none()) return py::bool_(false);
    if (yes(req, "isFailureHandling")) {
        report_fatal(ec::VFE_00362);
        return py::bool_(false);
    }
    O mi = get(self, kMi);
    O cur = mi.is_none() ? O(py::none()) : ga(mi, "_hpDivAC");
    if (yes(req, "isPreShutdown") && cur.is_none()) stop_fw(self, true);
    call_priv(self, "__HMDivDA", py::make_tuple(req));
    return py::bool_(true);
}

// ---- finalization ------------------------------------------------------------------------------

bool is_main_py_thread(H th) { return !th.is_none() && th.is(host("threading", "main_thread")()); }

/// The runnable that a framework task hands back for its release: the task manager releases a
/// framework task together with the runnable it drives, so a task that was still ending when the
/// task manager released the others (a service winding down its children) lets go of its
/// runnable here; else the service stays registered and the next run cannot create it. None
/// for a task that runs an application task (its runnable stays with the application's object).
O released_unit(H task) {
    O emblem = ga(task, "taskEmblem");
    if (emblem.is_none() || !yes(emblem, "isCoreTask") || yes(emblem, "isDrivingXTask")) return py::none();
    return ga(task, "dxUnit");
}

/// Whether the host thread of joined task `t` has ended by `until`: a task's state may be final
/// while its own thread still runs its closing steps (the cease sequence of a task that reported a
/// failure), which use the task's parts and the run's monitor, so the task is cleaned up, and the
/// run ends, only after them. An enclosed thread, and the calling one, count as ended.
bool own_thread_ended_within(H t, const Deadline& until) {
    if (!yes(t, "isValid") || yes(t, "isEnclosingPyThread")) return true;
    O host = ga(t, "dHThrd");
    if (host.is_none() || host.is(taskkit::cur_thread())) return true;
    if (taskkit::thread_alive(host)) taskkit::join_thread(host, py::float_(seconds_left(until)));
    return !taskkit::thread_alive(host);
}

void join_left_tasks(H self, H uid) {
    O pi = get(self, kPi);
    O lst = pi.attr("_PxyJoinCoreMain")(py::arg("mainXtUID_") = uid);
    if (lst.is_none() || py::len(lst) == 0) return;
    const Deadline until = Deadline::in(kLeftTasksJoinS);
    O main_task = py::none();
    for (H t : lst) {
        if (!yes(t, "isValid")) continue;
        if (yes(t, "isEnclosingPyThread") && is_main_py_thread(ga(t, "dHThrd"))) {
            main_task = py::reinterpret_borrow<O>(t);
            continue;
        }
        // Joined within the bound; a task that does not end is left behind, not cleaned up.
        const bool joined = gdeadline::join_task_within(t, static_cast<long long>(seconds_left(until) * 1000) + 1);
        if ((!joined && yes(t, "isValid") && !yes(t, "isTerminated")) || !own_thread_ended_within(t, until)) {
            leave_behind(ga(t, "dHThrd"), left_task_text(t));
            continue;
        }
        O unit = released_unit(t);
        t.attr("CleanUp")();
        if (!unit.is_none()) unit.attr("CleanUp")();
    }
    if (PyList_Check(lst.ptr())) lst.attr("clear")();
    if (main_task.is_none() || !yes(main_task, "isValid") || !yes(main_task, "isStarted")) return;
    O warn = text(tid::eLogMsg_LcManager_TID_044).attr("format")(prefix(), ga(main_task, "dtaskName"));
    const long long period = 2 * 1000;
    long long counted = 0;
    try {
        while (yes(main_task, "isValid") && !yes(main_task, "isTerminated")) {
            if (until.passed()) {
                leave_behind(ga(main_task, "dHThrd"), left_task_text(main_task));
                return;
            }
            if (counted >= period && counted % period == 0) vlog_urgent(warn);
            // The main thread's task cannot be joined: it is awaited in 20-ms steps (the warning
            // counts them), each ended early once the task has ended (it signals each change). The
            // loop asks the task at the step's start and end, so the wait asks it only when woken
            // between: the loop's ask and the wait's start hold the GIL throughout, and so do the
            // task's changes, so a change made since signals after the wait began to count.
            const Deadline step = Deadline::in(0.020);
            bool first = true;
            wait_state(step, [&] {
                if (first || step.passed()) return first = false;
                return !yes(main_task, "isValid") || yes(main_task, "isTerminated");
            });
            counted += 20;
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            O rep = text(tid::eMisc_Shared_KeyboardInterrupt)
                        .attr("format")(prefix(), text(tid::eLogMsg_LcManager_TID_067).attr("format")(uid));
            ga(loaded(g_ss, kModule), "_BookKBI")(rep);
        } else {
            report_fatal(ec::VFE_00967);
        }
    }
    main_task.attr("CleanUp")();
}

O finalize_stop(H self, H) {
    rv::assert_gil_held();
    if (hp_div_bd()) return py::bool_(false);
    O mxt = get(self, kM);
    if (mxt.is_none()) mxt = get_main_xtask();
    O uid = mxt.is_none() ? O(py::none()) : ga(mxt, "taskUID");
    if (!get(self, kPi).is_none()) join_left_tasks(self, uid);
    O cur = cur_lc_scope(self);
    O scope_cls = ga(loaded(g_lcdecls, kModule), "_ELcScope");
    if (!yes(cur, "isIdle") &&
        ga(cur, "lcTransitionalOrder").cast<long long>() >= py::int_(scope("eSemiIPC")).cast<long long>()) {
        const long long idle = py::int_(scope("eIdle")).cast<long long>();
        for (long long v = py::int_(cur).cast<long long>() - 1; v >= idle; --v) {
            py::kwargs kw;
            kw["srcScope_"] = cur_lc_scope(self);
            kw["dstScope_"] = scope_cls(v);
            call_priv(self, "__UpdateScope", py::args(), kw);
        }
    }
    O gi = get(self, kGi);
    if (!gi.is_none() && yes(gi, "_isGRunning")) {
        if (get(self, kS).is_none())
            report_fatal(ec::VFE_00364);
        else
            gi.attr("_GStop")(py::none());
    }
    add_state(self, "eStopPassed");
    clean_up_pending(self);
    return py::bool_(true);
}

// ---- entries -----------------------------------------------------------------------------------

O published_board();
O task_by_id(H tm, H xtUID_);

/// Asks the running synchronous main task to stop, as the shutdown asks the other tasks, when
/// the application's stop request comes from another thread: that task runs on the thread that
/// would join the framework, so the join, which carries the stop out, cannot come before the task
/// has ended. A request from the main task's own thread leaves its end to the task. Called
/// without a lock of the manager (a task's stop takes the task manager's and the task's locks).
void stop_sync_main_task(H self) {
    O sdh = get(self, kSdh);
    if (sdh.is_none() || !yes(sdh, "_isStopRequestSubmitted")) return;
    O mxt = get(self, kM);
    if (mxt.is_none()) mxt = get_main_xtask();
    if (mxt.is_none() || !yes(mxt, "isSyncTask") || !yes(mxt, "isRunning")) return;
    O tm = published_board();
    if (tm.is_none()) return;
    O task = task_by_id(tm, ga(mxt, "taskUID"));
    if (task.is_none() || ga(task, "dHThrd").is(host("threading", "current_thread")())) return;
    tm.attr("StopTask")(ga(task, "dtaskUID"), py::arg("bCancel_") = false, py::arg("bRemoveTask_") = false);
}

/// Whether the registered manager has the application's stop request recorded (not an internal
/// one of a failure): read without the stop/join lock, a flag read under the GIL.
bool app_stop_recorded() {
    rv::assert_gil_held();
    bool recorded = false;
    run_reporting_unraisable(__func__, [&] {
        O self = singleton();
        if (self.is_none()) return;
        O sdh = get(self, kSdh);
        recorded =
            !sdh.is_none() && yes(sdh, "_isStopRequestSubmitted") && !yes(sdh, "_isInternalStopRequestSubmitted");
    });
    return recorded;
}

O api_stop(H self) {
    rv::assert_gil_held();
    bool stopped = false;
    {
        Hold la(get(self, kLa));
        if (!(is_full_ipc(self) && truth(get(self, kRs).attr("_HMLZAC")()))) {
            stop_fw(self, false);
            stopped = is_full_ipc(self);
        }
    }
    if (stopped) stop_sync_main_task(self);
    return py::bool_(true);
}

O api_join(H self) {
    rv::assert_gil_held();
    if (!is_full_ipc(self)) return py::bool_(true);
    O res = join_fw(self, false);
    if (!truth(res)) return res;
    O mxt = get(self, kM);
    if (mxt.is_none()) mxt = get_main_xtask();
    if (!mxt.is_none()) mxt.attr("DetachFromFW")();
    return res;
}

}  // namespace rv::lcchief::internal
