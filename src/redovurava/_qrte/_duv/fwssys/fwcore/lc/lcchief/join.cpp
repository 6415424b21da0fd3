// Lifecycle manager: the join of a run (_JoinFW and its wait) and the joins of application tasks and
// child processes (_JoinTasks, _JoinProcesses and the private operation __JoinXUnits).
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcchief/internal.hpp"
#include "rv/turn.hpp"

namespace rv::lcchief::internal {

// ---- join ------------------------------------------------------------------------------------

O time_text(H kpi, const char* start_id, const char* end_id) {
    O dot = py::str(".");
    if (!truth(kpi.attr("IsAddedKPI")(kpi_id(start_id)))) return dot;
    kpi.attr("AddKPI")(kpi_id(end_id));
    O delta = kpi.attr("GetKpiTimeDelta")(kpi_id(end_id), kpi_id(start_id));
    O res = dot;
    if (!delta.is_none()) {
        O parts = ga(delta, "timeParts");
        if (!parts.is_none() && yes(parts, "hasParts") &&
            parts.attr("_Compare")(py::arg("ms_") = 100).cast<long long>() == 1)
            res = text(tid::eLogMsg_LcManager_TID_009).attr("format")(parts);
        delta.attr("CleanUp")();
    }
    return res;
}

O task_text(H tasks) {
    py::list names;
    for (H t : tasks) names.append(py::str(t));
    return py::str(", ").attr("join")(names);
}

void book_kbi(tid::Id detail) {
    rv::assert_gil_held();
    // A further Ctrl-C that lands while this one is booked belongs to the same booking: the
    // booking is made again instead of letting that interrupt leave the join.
    for (int attempt = 0;; ++attempt) {
        try {
            O rep = text(tid::eMisc_Shared_KeyboardInterrupt).attr("format")(prefix(), text(detail));
            ga(loaded(g_ss, kModule), "_BookKBI")(rep);
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt) || attempt >= 2) throw;
        }
    }
}

/// Holds back SIGINT's Python handler on the main thread for a step of the join that an interrupt
/// must not cut in two (the shutdown's enabling; the clean-up and the result): a Ctrl-C that comes
/// then is recorded, and booked as one during the join once the handler is back, instead of
/// leaving the step half done. Elsewhere nothing is held.
class JoinInterruptsHeld {
public:
    JoinInterruptsHeld() {
        hold_sigint_despite_interrupts(held_, [this] {
            book_kbi(tid::eLogMsg_LcManager_TID_066);
            booked_ = true;
        });
    }
    /// Puts the handler back; a Ctrl-C recorded meanwhile is booked. Answers whether a Ctrl-C came
    /// while the hold was made or held.
    bool release() {
        if (held_ && held_->release()) {
            book_kbi(tid::eLogMsg_LcManager_TID_066);
            booked_ = true;
        }
        return booked_;
    }

private:
    std::optional<SigintHeld> held_;
    bool booked_ = false;
};

/// The exception that the application's signal handler raised during the join of a run: the
/// first one is kept and reaches the join's caller once the shutdown has ended (a further one is
/// reported as unraisable); the join goes on meanwhile as after a booked Ctrl-C.
struct HandlerError {
    std::optional<py::error_already_set> first;
    /// Keeps `e` when it is the handler's; false for any other exception. Called in `e`'s handler.
    bool keep(py::error_already_set& e) {
        if (!raised_by_signal_handler(e)) return false;
        if (first)
            report_unraisable("a signal handler during the join of the framework");
        else
            first.emplace(std::move(e));
        return true;
    }
};

/// How the join's wait runs: the run-time configuration's terminal mode, forced auto-stop and the
/// start-up KPI book the wait's times are booked in.
struct JoinWaitMode {
    O cfg, kpi;
    bool terminal, forced;
    /// The annex of the auto-stop texts (empty unless auto-stop is the default).
    O annex() const {
        return yes(cfg, "_isAutoStopEnabledByDefault") ? text(tid::eLogMsg_LcManager_TID_079) : O(py::str(""));
    }
};

/// The running joinable application tasks of the task manager `tm` (None or a list).
O running_xtasks(H tm) {
    return tm.attr("_GetXTasks")(py::arg("bRunningOnly_") = true, py::arg("bJoinableOnly_") = true)
        .attr("__getitem__")(0);
}
long long count_of(H tasks) { return tasks.is_none() ? 0 : static_cast<long long>(py::len(tasks)); }

/// One cycle's report of the `n` running tasks `tasks` (at the first cycle, `first`, the start of
/// the wait is booked): whether the join waits for them.
bool announce_running_tasks(const JoinWaitMode& m, bool first, H tasks, long long n) {
    if (m.terminal) {
        if (first) {
            m.kpi.attr("AddKPI")(kpi_id("eTerminalModeStart"));
            vlog_kpi(n > 0 ? text(tid::eLogMsg_LcManager_TID_055).attr("format")(n, task_text(tasks))
                           : text(tid::eLogMsg_LcManager_TID_054));
        }
        return true;
    }
    if (m.forced) {
        vlog_kpi(n > 0 ? text(tid::eLogMsg_LcManager_TID_050).attr("format")(task_text(tasks))
                       : text(tid::eLogMsg_LcManager_TID_052));
        return false;
    }
    if (first) {
        O ax = m.annex();
        m.kpi.attr("AddKPI")(kpi_id("eAutoStopEnabledStart"));
        vlog_kpi(n > 0 ? text(tid::eLogMsg_LcManager_TID_061).attr("format")(ax, n, task_text(tasks))
                       : text(tid::eLogMsg_LcManager_TID_053).attr("format")(ax));
    }
    return n > 0;
}

/// Whether a stop is requested (`internal`: by the framework itself), read holding __ld.
bool stop_requested(H self, bool* internal = nullptr) {
    Hold ld(get(self, kLd));
    O sdh = get(self, kSdh);
    const bool req = !sdh.is_none() && yes(sdh, "_isStopRequestSubmitted");
    if (internal) *internal = req && yes(sdh, "_isInternalStopRequestSubmitted");
    return req;
}

/// Waits until a stop is requested, the shutdown runs or has run (the run-state register `rs`
/// tells), or the number of running tasks is no longer `n` (the request, the register and the
/// tasks signal each change), 100 ms at the latest.
void wait_for_tasks_change(H self, H rs, long long n) {
    wait_state(Deadline::in(0.1), [&] {
        if (stop_requested(self)) return true;
        if (truth(rs.attr("_HMLZBB")()) || truth(rs.attr("_HMLZAJ")())) return true;
        O now_tm = ga(loaded(g_tboard, kModule), "_TTaskBoard")();
        if (now_tm.is_none()) return true;
        return count_of(running_xtasks(now_tm)) != n;
    });
}

/// The report of the wait's end, unless it was cut short or the stop was the framework's own.
void report_join_wait_end(const JoinWaitMode& m, bool stop_req) {
    O stop_text = stop_req ? text(tid::eLogMsg_LcManager_TID_028) : text(tid::eLogMsg_LcManager_TID_051);
    if (m.forced) {
        if (!stop_req) {
            logfront::log_error_ec(code(ec::UE_00217), text(tid::eLogMsg_LcManager_TID_062));
            vlog_kpi(text(tid::eLogMsg_LcManager_TID_059));
        }
    } else if (!m.terminal) {
        O tt = time_text(m.kpi, "eAutoStopEnabledStart", "eAutoStopEnabledEnd");
        vlog_kpi(text(tid::eLogMsg_LcManager_TID_060).attr("format")(stop_text, m.annex(), tt));
    } else if (stop_req) {
        O tt = time_text(m.kpi, "eTerminalModeStart", "eTerminalModeEnd");
        vlog_kpi(text(tid::eLogMsg_LcManager_TID_057).attr("format")(stop_text, tt));
    } else {
        report_fatal(ec::VFE_00993);
    }
}

/// The wait of the join for the end of the application's work; the exception of the
/// application's signal handler ends it, kept in `handler`. A coordinated shutdown that runs
/// meanwhile is waited for within the guard's bound, counted from when the wait first sees it
/// running (`guard_until` is set then): the join phase joins the guard's thread within what is left
/// of it, so a shutdown that never ends still leaves the join within one bound.
void join_wait(H self, HandlerError& handler, std::optional<Deadline>& guard_until) {
    O cfg = ga(loaded(g_ss, kModule), "_GetRteConfig")();
    const JoinWaitMode mode{cfg, startup_kpi(), yes(cfg, "_isTerminalModeEnabled"),
                            yes(cfg, "_isForcedAutoStopEnabled")};
    O rs = get(self, kRs);
    long long cycles = 0;
    bool sd_seen = false, stop_req = false, internal_stop = false;
    try {
        bool summary = true;
        while (true) {
            if (truth(rs.attr("_HMLZBB")())) {
                sd_seen = true;
                if (!guard_until) guard_until = Deadline::in(kGuardJoinS);
                if (guard_until->passed()) {
                    summary = false;
                    break;
                }
                // The shutdown is asked again once it no longer runs (the register signals each
                // change), 100 ms at the latest.
                wait_state(Deadline::in(0.1), [&] { return !truth(rs.attr("_HMLZBB")()); });
                continue;
            }
            if (!sd_seen) sd_seen = truth(rs.attr("_HMLZAJ")());
            if (sd_seen) {
                summary = false;
                break;
            }
            O tm = ga(loaded(g_tboard, kModule), "_TTaskBoard")();
            if (tm.is_none()) {
                report_fatal(ec::VFE_00564);
                summary = false;
                break;
            }
            O tasks = running_xtasks(tm);
            const long long n = count_of(tasks);
            const bool wait = announce_running_tasks(mode, cycles == 0, tasks, n);
            ++cycles;
            stop_req = stop_requested(self, &internal_stop);
            if (!wait || stop_req) break;
            wait_for_tasks_change(self, rs, n);
        }
        if (summary && !internal_stop) report_join_wait_end(mode, stop_req);
    } catch (py::error_already_set& e) {
        // the handler's exception is kept for the join's caller; it ends the wait as a Ctrl-C does
        if (!handler.keep(e)) {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                book_kbi(tid::eLogMsg_LcManager_TID_068);
            } else {
                vlog_urgent(text(tid::eLogMsg_LcManager_TID_076).attr("format")(py::str(e.value())));
                report_fatal(ec::VFE_00963);
            }
        }
    }
    get_logrd_service(true);
}

bool guard_thread_alive(H self) {
    O gi = get(self, kGi);
    if (gi.is_none()) return false;
    O h = getattr_or_none(gi, py::str(mangle("_LcWarden", "__h")));
    return !h.is_none() && !h.is(taskkit::cur_thread()) && truth(h.attr("is_alive")());
}

bool state_recorded(H self, const char* x) {
    O xh = get(self, kXh);
    return !xh.is_none() && truth(xh.attr("IsLcExecutionStateSet")(xphase(x)));
}

/// The owner clean-up of a manager that waited for its guard's finalization; only the caller
/// that takes it out of the waiting set runs it.
void clean_up_pending(H self) {
    rv::assert_gil_held();
    const int taken = PySet_Discard(g_pending.ptr(), self.ptr());
    if (taken < 0) throw py::error_already_set();
    if (taken == 1) self.attr("CleanUpByOwnerRequest")(self.attr("_myPPass"));
}

/// The join's request recorded (holding __la and __ld): None when the join goes on, `wait` telling
/// whether it waits for the application's work first; else the join's answer (the request is
/// refused, or there is nothing to join).
O record_join_request(H self, bool internal, bool& wait) {
    Hold la(get(self, kLa));
    if (is(get(self, kMi), NM("_isCurThreadAttachedToFW"))) {
        O name = ga(taskkit::cur_thread(), "name");
        logfront::log_error_ec(code(ec::UE_00103), text(tid::eLogMsg_LcManager_TID_010).attr("format")(name));
        return py::bool_(false);
    }
    Hold ld(get(self, kLd));
    O sdh = get(self, kSdh);
    if (sdh.is_none()) return py::bool_(error_free());
    if (yes(sdh, "_isJoinRequestSubmitted")) {
        if (internal)
            report_fatal(ec::VFE_00561);
        else
            logfront::log_error_ec(code(ec::UE_00209), text(tid::eLogMsg_LcManager_TID_037));
        return py::bool_(false);
    }
    sdh.attr("_SetJoinRequest")(py::arg("bInternal_") = internal);
    if (!internal && !truth(get(self, kRs).attr("_HMLZAC")())) vlog_kpi(text(tid::eLogMsg_LcManager_TID_043));
    if (yes(sdh, "_isStopRequestSubmitted")) {
        wait = !internal;
    } else if (internal) {
        report_fatal(ec::VFE_00562);
        stop_fw(self, true);
    } else {
        wait = true;
    }
    return O();
}

/// How the join phase ended: cut short by an exception other than Ctrl-C, and the guard's thread
/// left behind still running once its bound passed.
struct JoinPhaseEnd {
    bool cut_short = false, guard_left = false;
};

/// The join phase: the coordinated shutdown enabled, then the guard's last cycle and its thread
/// awaited within their bounds (the guard's ends at `guard_until`). Ctrl-C there is booked and
/// ends the phase, but the join still waits for the guard's thread (within its bound, further
/// interrupts booked as well), so that the clean-up, the result and the answer follow the
/// shutdown. The exception of the application's signal handler is kept in `handler` and taken as
/// an interrupt. Another exception ends the phase: the guard's thread then finishes the shutdown
/// on its own.
JoinPhaseEnd join_phase(H self, HandlerError& handler, const Deadline& guard_until) {
    JoinPhaseEnd end;
    bool interrupted = false;
    auto on_interrupt = [&](py::error_already_set& e) {
        if (handler.keep(e)) return interrupted = true;
        if (!e.matches(PyExc_KeyboardInterrupt)) return false;
        interrupted = true;
        book_kbi(tid::eLogMsg_LcManager_TID_066);
        return true;
    };
    O gi = get(self, kGi);
    O h = gi.is_none() ? O(py::none()) : getattr_or_none(gi, py::str(mangle("_LcWarden", "__h")));
    auto guard_running = [&] { return !h.is_none() && !h.is(taskkit::cur_thread()) && truth(h.attr("is_alive")()); };
    // The coordinated shutdown is enabled with SIGINT held: an enabling cut in two would leave the
    // shutdown begun (the register's flag set) but never handed to the monitor, and the guard's
    // thread would run on past its bound. A Ctrl-C meanwhile is booked once the enabling is done.
    {
        JoinInterruptsHeld held;
        try {
            if (!truth(get(self, kRs).attr("_HMLZAC")())) call_priv(self, "__HMDivDA");
        } catch (py::error_already_set& e) {
            if (!on_interrupt(e)) throw;  // a KeyboardInterrupt raised by the code itself
        }
        if (held.release()) interrupted = true;
    }
    if (!interrupted) {
        try {
            add_state(self, "eJoinPhase");
            // The guard's last cycle ends before it is joined: its thread's end is awaited for up
            // to kGuardLastCycleS first (nothing to wait for when it has ended already).
            if (guard_running()) taskkit::join_thread(h, py::float_(kGuardLastCycleS));
            if (!gi.is_none()) {
                // The guard's thread is joined within its bound; once it has ended the guard's
                // own join answers at once.
                if (guard_running()) taskkit::join_thread(h, py::float_(seconds_left(guard_until)));
                if (!guard_running()) gi.attr("_GJoin")();
            }
            if (!guard_running()) add_state(self, "eJoinPassed");
        } catch (py::error_already_set& e) {
            if (!on_interrupt(e)) {
                end.cut_short = true;
                vlog_urgent(text(tid::eLogMsg_LcManager_TID_075).attr("format")(py::str(e.value())));
                report_fatal(ec::VFE_00965);
            }
        }
    }
    while (interrupted && guard_running() && !guard_until.passed()) {
        try {
            taskkit::join_thread(h, py::float_(seconds_left(guard_until)));
        } catch (py::error_already_set& e) {
            if (!on_interrupt(e)) throw;
        }
    }
    if (!end.cut_short && guard_running()) {
        end.guard_left = true;
        leave_behind(h, text(tid::eLogMsg_LcManager_TID_082).attr("format")(ga(h, "name")));
    }
    return end;
}

O join_fw(H self, bool internal) {
    rv::assert_gil_held();
    O lcf = lc_failure();
    auto lc_free = [] { return py::bool_(error_free()); };
    if (hp_div_bd() || get(self, kGi).is_none() || !hp_div_be(self)) return lc_free();
    bool wait = false;
    // The join's request is recorded with SIGINT held: a Ctrl-C that cut this in two would leave
    // the request recorded but never carried out (the exit hook's join then refused). A Ctrl-C
    // meanwhile ends the join's wait before it begins (booked), or reaches the caller of a join
    // that was refused here.
    {
        SigintHeld held;  // a KeyboardInterrupt here comes before anything was asked
        O refused = record_join_request(self, internal, wait);
        if (refused) {
            held.release_and_deliver();
            return refused;
        }
        if (held.release()) {
            book_kbi(tid::eLogMsg_LcManager_TID_068);
            wait = false;
        }
    }
    HandlerError handler;
    std::optional<Deadline> guard_until;  // set once the join's wait sees the shutdown run
    if (wait) join_wait(self, handler, guard_until);
    const JoinPhaseEnd end = join_phase(self, handler, guard_until ? *guard_until : Deadline::in(kGuardJoinS));
    JoinInterruptsHeld held;
    O phase = lc_phase(self);
    if (!yes(phase, "isLcStopped") && !yes(phase, "isLcFailed")) op_state(self, "eLcChief", false);
    const bool guard_on = (end.cut_short || end.guard_left) && guard_thread_alive(self);
    if (guard_on) {
        // The guard's thread still carries out the shutdown: the manager and what it owns stay
        // as they are until that thread has finalized the stop; whichever of the two comes
        // last cleans the manager up.
        if (PySet_Add(g_pending.ptr(), self.ptr()) < 0) throw py::error_already_set();
        if (state_recorded(self, "eStopPassed")) clean_up_pending(self);
    } else {
        self.attr("CleanUpByOwnerRequest")(self.attr("_myPPass"));
    }
    lcf.attr("_PrintLcResult")();
    const bool left = py::len(left_behind()) > 0;
    if (left)
        vlog_urgent(text(tid::eLogMsg_LcManager_TID_083).attr("format")(py::str(", ").attr("join")(left_behind())));
    // The run's last lines are out: its log sinks end (a TCP viewer sees the end of its stream),
    // also after a failed run, whose log-reader service had no teardown.
    logrdenvoy::end_of_run();
    held.release();
    if (handler.first) throw std::move(*handler.first);
    // a join cut short by an unexpected error answers only for a shutdown that has ended
    if (guard_on) return py::bool_(false);
    return left ? py::bool_(false) : lc_free();
}

// ---- joining and terminating tasks and processes ----------------------------------------------

O join_units(H self, bool tasks, H units, H timeout) {
    rv::assert_gil_held();
    py::kwargs kw;
    kw["xunits_"] = units;
    kw["timeout_"] = timeout;
    O res = call_priv(self, "__JoinXUnits", py::make_tuple(py::bool_(tasks)), kw);
    return py::make_tuple(res[py::int_(0)], res[py::int_(1)]);
}

O terminate_processes(H self, H procs_) {
    rv::assert_gil_held();
    if (hp_div_bc(self) || !is_full_ipc(self)) return py::int_(0);
    if (truth(ga(loaded(g_ss, kModule),
                 "_WarnOnDisabledSubsysMP")(py::arg("annexID_") = tid_member(tid::eMisc_Shared_Disabled_Subsys_MP))))
        return py::int_(0);
    py::list ids;
    if (!procs_.is_none()) {
        // A procs_ that is no iterable (a single id, say) is the application's mistake, refused as
        // the joins refuse it: nothing is terminated.
        PyObject* it = PyObject_GetIter(procs_.ptr());
        if (!it) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            O shown = ga(py::type::of(procs_), "__name__");
            logfront::log_error_ec(
                code(ec::UE_00256),
                text(tid::eLogMsg_LcManager_TID_063).attr("format")(text(tid::eMisc_Processes), shown));
            return py::int_(-1);
        }
        for (H p : py::reinterpret_steal<O>(it)) ids.append(p);
    }
    for (H p : ids) {
        const bool ok = PyLong_Check(p.ptr()) && !PyBool_Check(p.ptr()) && compare(p, py::int_(0), Py_GT);
        if (!ok) {
            logfront::log_error_ec(code(ec::UE_00256), text(tid::eLogMsg_LcManager_TID_072).attr("format")(py::str(p)));
            return py::int_(-1);
        }
    }
    O svc = py::reinterpret_borrow<O>(loaded(g_fws, kModule))
                .attr("_GetFwsInstance")(ga(loaded(g_fwsid, kModule), "eSvcProcMgr"));
    if (svc.is_none() || !yes(svc, "isRunning")) {
        report_fatal(ec::VFE_00971);
        return py::int_(-1);
    }
    O lst = svc.attr("_GetJoinableList")(py::arg("lstPIDs_") = py::len(ids) ? O(ids) : O(py::none()));
    if (!PyList_Check(lst.ptr()) || py::len(lst) == 0) return py::int_(0);
    long long count = 0;
    py::list pids;
    for (H a : lst) {
        if (truth(a.attr("_Terminate")())) ++count;
        pids.append(py::str(ga(a, "_xprocessPID")));
    }
    if (count == 0) return py::int_(0);
    O sep = text(tid::eMisc_Shared_FmtStr_027);
    logfront::log_info(text(tid::eLogMsg_LcManager_TID_074).attr("format")(py::len(lst), sep.attr("join")(pids)));
    return py::int_(count);
}

// ---- joining tasks and processes ---------------------------------------------------------------

O neutral_pair() { return py::make_tuple(0, py::none()); }
bool is_plain_int(H v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

/// The ids of the units asked for, into `sel`: the items of `xunits` (None: every unit),
/// positive integers or integer enumeration members; for tasks the main task's member stands for
/// the main task. False for a bad item or a `xunits` that is not iterable, reported as the
/// application's mistake.
bool selected_units(bool tasks, H xunits, H kind, py::list& sel) {
    auto bad_item = [&kind](H shown) {
        logfront::log_error_ec(code(ec::UE_00242), text(tid::eLogMsg_LcManager_TID_063).attr("format")(kind, shown));
        return false;
    };
    py::list items;
    if (!xunits.is_none()) {
        PyObject* it = PyObject_GetIter(xunits.ptr());
        if (!it) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return bad_item(ga(py::type::of(xunits), "__name__"));
        }
        py::object iter = py::reinterpret_steal<O>(it);
        for (H item : iter) items.append(item);
    }
    O int_enum = py::reinterpret_borrow<O>(host("enum", "IntEnum"));
    O predef = ga(loaded(g_qvx, kModule), "EXmsgPredefinedID");
    bool main_asked = false;
    for (H item : items) {
        // The main task is named by its member, whatever the member's value (0 in quarvex).
        if (tasks && py::isinstance(item, predef) && compare(item, ga(predef, "MainTask"), Py_EQ)) {
            main_asked = true;
            continue;
        }
        O v = py::isinstance(item, int_enum) ? ga(item, "value") : py::reinterpret_borrow<O>(item);
        if (!is_plain_int(v)) return bad_item(py::str(item));
        // (an id of an int class of its own is read as its value: the task manager's look-ups and
        // the comparisons of the join read the exact int)
        v = int_key(v);
        if (!compare(v, py::int_(0), Py_GT)) return bad_item(py::str(item));
        sel.append(v);
    }
    if (main_asked) {
        O mxt = get_main_xtask();
        if (!mxt.is_none()) sel.append(ga(mxt, "taskUID"));
    }
    return true;
}

/// The joinable child processes of the selection `sel` (empty: every one), into `pending`.
/// False with the join's answer in `answer` when there is nothing to wait for.
bool joinable_processes(const py::list& sel, py::list& pending, O& answer) {
    answer = neutral_pair();
    O svc = py::reinterpret_borrow<O>(loaded(g_fws, kModule))
                .attr("_GetFwsInstance")(ga(loaded(g_fwsid, kModule), "eSvcProcMgr"));
    if (svc.is_none() || !yes(svc, "isRunning")) {
        report_fatal(ec::VFE_00960);
        return false;
    }
    O lst = svc.attr("_GetJoinableList")(py::arg("lstPIDs_") = py::len(sel) ? O(sel) : O(py::none()));
    // Nothing to join: ids that name no joinable process are not counted as joined.
    if (!PyList_Check(lst.ptr()) || py::len(lst) == 0) return false;
    for (H a : lst) pending.append(a);
    return true;
}

/// The joinable application tasks of the selection `sel` (empty: every one) but the caller's own,
/// into `pending`. `through_shutdown` tells whether the caller has no application task of its own:
/// it takes no part in the shutdown, which stops the tasks by itself once it has begun, so such a
/// caller waits on for the tasks' end. False with the join's answer in `answer` when there is
/// nothing to wait for or the selection is refused.
/// Both look-ups (the caller's task, the selection) are the task manager's, which take its mutexes:
/// they run without the API lock, which the lock order places before the task manager's (so no
/// look-up that holds the task manager's mutexes ever waits for it).
bool joinable_tasks(H self, py::list sel, py::list& pending, bool& through_shutdown, O& answer) {
    answer = neutral_pair();
    O cur = self.attr("_GetCurXTask")(py::arg("bRcTask_") = false)[py::int_(0)];
    O uid = cur.is_none() ? O(py::none()) : ga(cur, "taskUID");
    through_shutdown = uid.is_none();
    const bool mine = !uid.is_none() && PySequence_Contains(sel.ptr(), uid.ptr()) == 1;
    if (mine && py::len(sel) <= 1) {
        logfront::log_error_ec(code(ec::UE_00244), text(tid::eLogMsg_LcManager_TID_064).attr("format")(uid));
        return false;
    }
    if (mine) {
        py::list others;
        for (H u : sel)
            if (!compare(u, uid, Py_EQ)) others.append(u);
        sel = others;
        logfront::log_warning(text(tid::eLogMsg_LcManager_TID_065).attr("format")(uid));
    }
    O tm = ga(loaded(g_tboard, kModule), "_TTaskBoard")();
    if (tm.is_none()) {
        report_fatal(ec::VFE_00959);
        return false;
    }
    py::dict kw;
    kw["bRunningOnly_"] = false;
    kw["bJoinableOnly_"] = true;
    kw["bUID_"] = false;
    kw["lstUIDs_"] = py::len(sel) ? O(sel) : O(py::none());
    O pair = tm.attr("_GetXTasks")(**kw);
    O found = pair[py::int_(0)], refused = pair[py::int_(1)];
    const bool only_mine =
        !refused.is_none() && py::len(refused) == 1 && !uid.is_none() && compare(refused[py::int_(0)], uid, Py_EQ);
    if (!refused.is_none() && !only_mine) {
        // Without a selection the report lists the tasks that cannot be joined.
        py::list shown;
        for (H u : (py::len(sel) ? O(sel) : refused)) shown.append(py::str(u));
        O listed = text(tid::eMisc_Shared_FmtStr_027).attr("join")(shown);
        logfront::log_error_ec(code(ec::UE_00245), text(tid::eLogMsg_LcManager_TID_070).attr("format")(listed));
        answer = py::make_tuple(0, refused);
        return false;
    }
    // Nothing to join: ids that name no joinable task are not counted as joined.
    if (found.is_none() || py::len(found) == 0) return false;
    for (H t : found) pending.append(t);
    return true;
}

/// Waits until none of the units `pending` is alive (those still alive are left in it), the time
/// limit `limit_ms` (0: none) is reached, the shutdown begins (unless `through_shutdown`) or a stop
/// is requested. A Ctrl-C ends the wait and is booked; the exception of the application's signal
/// handler ends it and reaches the caller. Holds __ld only to read the stop request.
void wait_for_units(H self, bool tasks, py::list& pending, long long limit_ms, bool through_shutdown, H kind) {
    long long waited = 0;
    auto alive = [tasks](H u) {
        if (tasks) return !yes(u, "isDetachedFromFW") && !yes(u, "isTerminated");
        return yes(u, "_isAttachedToFW") && !yes(u, "_isTerminated");
    };
    auto stop_requested = [&] {
        Hold ld(get(self, kLd));
        O sdh = get(self, kSdh);
        return !sdh.is_none() && yes(sdh, "_isStopRequestSubmitted");
    };
    // the shutdown ends the wait unless the caller waits through it; a stop request ends it
    auto wait_ended = [&] { return hp_div_bc(self) ? !through_shutdown : stop_requested(); };
    try {
        // The units are looked at after each 100-ms step (the steps count towards the limit), and
        // within a step as soon as one of them has ended or a stop is requested (both signal the
        // change). The wait asks nothing at its first look and at the step's end, where the loop
        // looks: a later step starts right after the loop's look, made holding the GIL as the
        // units' changes are, so a change made since signals after the wait began to count (a
        // unit that ended before the first step is seen at its end, as every unit was before).
        Deadline step_end = Deadline::in(0.1);
        while (true) {
            bool first = true;
            wait_state(step_end, [&] {
                if (first || step_end.passed()) return first = false;
                for (H u : pending)
                    if (!alive(u)) return true;
                return wait_ended();
            });
            if (step_end.passed()) {
                waited += 100;
                step_end = Deadline::in(0.1);
            }
            py::list still;
            for (H u : pending)
                if (alive(u)) still.append(u);
            pending = still;
            if (py::len(pending) == 0) break;
            if (limit_ms > 0 && waited >= limit_ms) break;
            if (wait_ended()) break;
        }
    } catch (py::error_already_set& e) {
        if (raised_by_signal_handler(e)) throw;  // the application's own, for the join's caller
        if (e.matches(PyExc_KeyboardInterrupt)) {
            O detail = text(tid::eLogMsg_LcManager_TID_069).attr("format")(kind);
            ga(loaded(g_ss, kModule),
               "_BookKBI")(text(tid::eMisc_Shared_KeyboardInterrupt).attr("format")(prefix(), detail));
        } else {
            report_fatal(ec::VFE_00966);
        }
    }
}

/// The wait for application tasks (`tasks`) or child processes to end: the selection, then a poll
/// every 100 ms until none is alive, the time limit is reached, the shutdown begins (for a caller
/// with an application task of its own) or a stop is requested. Holds no lock while it selects
/// tasks (the task manager's look-ups take its own), __ld only to read the stop request. Answers (joined count, ids of
/// those left or None).
O join_xunits(H self, bool tasks, H xunits, H timeout) {
    rv::assert_gil_held();
    if (hp_div_bc(self) || !is_full_ipc(self)) return neutral_pair();
    if (!tasks && truth(ga(loaded(g_ss, kModule), "_WarnOnDisabledSubsysMP")(
                      py::arg("annexID_") = tid_member(tid::eMisc_Shared_Disabled_Subsys_MP))))
        return neutral_pair();
    O limit_to = py::none();
    if (!timeout.is_none()) {
        // An application's time limit: a bad one is its mistake, reported as a user error.
        bool refused = false;
        limit_to = gdeadline::user_timeout(timeout, refused,
                                           text(tasks ? tid::eMisc_Call_JoinTasks : tid::eMisc_Call_JoinProcesses));
        if (refused) return neutral_pair();
    }
    O kind = text(tasks ? tid::eMisc_Tasks : tid::eMisc_Processes);
    py::list sel;
    if (!selected_units(tasks, xunits, kind, sel)) return neutral_pair();

    py::list pending;
    bool through_shutdown = false;
    O answer;
    if (!(tasks ? joinable_tasks(self, sel, pending, through_shutdown, answer)
                : joinable_processes(sel, pending, answer)))
        return answer;

    const long long total = static_cast<long long>(py::len(pending));
    const long long limit = limit_to.is_none() ? 0 : ga(limit_to, "toMSec").cast<long long>();
    // A child whose evaluation, start or end this thread's own call is making, one call up (the
    // join comes from code that call ran: a signal handler, a finaliser), ends only once that call
    // goes on: it is left unjoined at once instead of waited for.
    py::list own;
    if (!tasks) {
        py::list others;
        for (H u : pending) (OwnTurnMark::marked(u.ptr()) ? own : others).append(u);
        if (py::len(own) > 0) {
            for (H u : own)
                logfront::log_warning(text(tid::eLogMsg_LcManager_TID_084)
                                          .attr("format")(py::str(ga(u, "_xprocessAliasName")) + py::str(":") +
                                                          py::str(ga(u, "_xprocessPID"))));
            pending = others;
        }
    }
    if (py::len(pending) > 0) wait_for_units(self, tasks, pending, limit, through_shutdown, kind);
    for (H u : own) pending.append(u);
    O rest = py::none();
    if (py::len(pending) > 0) {
        if (tasks) {
            py::list uids;
            for (H t : pending) uids.append(ga(t, "taskUID"));
            rest = uids;
        } else {
            rest = pending;
        }
    }
    return py::make_tuple(total - static_cast<long long>(py::len(pending)), rest);
}

}  // namespace rv::lcchief::internal
