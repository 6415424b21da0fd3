// Runnable core: the runnable's lifecycle hooks (the monitoring query, the error handler's
// callback, the self-check, the lifecycle delegate and the operation-mode change) and the
// update of the driving task's cease load block.
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "rv/sync.hpp"

namespace rv::runnablecore::internal {

// Passes the ending flag on to a cease block the task already holds. Without a block nothing
// happens; making one is left to create_cease_tlb, and on_lc_mode_change picks between the two.
void update_cease_tlb(py::handle self, py::handle bEnding_) {
    py::object blk = task_get(R(self), NM("lcCeaseTLB"));
    if (!blk.is_none()) blk.attr("UpdateCeaseState")(bEnding_);
}

namespace {
bool monitored_state(int s) { return taskcondition::is_running(s) || taskcondition::is_stopping(s); }
}  // namespace

// Answers 0 when there is no task and -1 when the view holds no part to read. A caller must take
// -1 as "not known here", not as "not monitored".
int monitoring_read(const TaskView& v) {
    if (v.ft.is_none()) return 0;
    return v.p ? v.read_state(&monitored_state) : -1;
}

bool monitoring(py::handle self) {
    AbsRunnable& r = R(self);
    if (r.ft.is_none()) return false;
    // An exact engine task's state (false while invalid) in C++.
    const int a = acoretask::exact_state(r.ft, &monitored_state);
    // A negative answer means the task's state could not be read in C++, so its condition object
    // is asked by attribute name instead.
    if (a >= 0) return a != 0;
    py::object st = get(r.ft, NM("dtaskConditionID"));
    if (st.is_none()) return false;
    py::object run = get(st, NM("isRunning")), stopping = get(st, NM("isStopping"));
    if (run.is_none() && stopping.is_none()) {  // a state without the two predicates
        const long long v = int_value(st);
        return v == taskcondition::kRunning || v == taskcondition::kPendingStopRequest ||
               v == taskcondition::kPendingCancelRequest;
    }
    return truth(run) || truth(stopping);
}

py::object proc_error_cb(py::handle self, py::handle cbID_, py::handle curFE_, py::handle lstFFE_) {
    AbsRunnable& r = R(self);
    // A callback the runnable provides replaces all of the default handling below, and its answer
    // is returned unchanged.
    if (provides(self, NM("_isProvidingProcFwcErrorHandlerCallback"))) {
        return r.ag.attr("procFwcErrorHandlerCallback")(py::arg("cbID_") = cbID_, py::arg("curFE_") = curFE_,
                                                        py::arg("lstFFE_") = lstFFE_);
    }
    const bool aborting = RV_TASK_IS(r, isAborting);
    const long long id = PyLong_Check(cbID_.ptr()) ? saturated_int(cbID_) : 0;
    // For these two IDs the logged error is never evaluated: the task's own aborting state alone
    // decides.
    if (id == pcfaulthandler::kProcessCoreMainLcFailure || id == pcfaulthandler::kProcessObservedForeignFatalErrors)
        return cmd(aborting ? kAbort : kContinue);
    py::object f = self.attr("_GetProcessingFeasibility")(py::arg("errLog_") = curFE_);
    if (is(f, NM("isFeasible"))) {
        // The permission only selects who hears of the failure, the lifecycle or the user report;
        // the command is kAbort either way.
        if (is(r.xc, NM("isLcFailureReportPermissionEnabled")))
            self.attr("_PcNotifyLcFailure")(r.t.attr("toLcCompID"), curFE_, py::arg("atask_") = r.ft);
        else
            ureport(ec::VUE_00009);
        return cmd(kAbort);
    }
    // An unfeasible error does not end the run by itself. An answer that is neither feasible nor
    // unfeasible falls through to kAbort.
    if (is(f, NM("isUnfeasible"))) return cmd(aborting ? kAbort : kContinue);
    return cmd(kAbort);
}

py::object pc_self_check(py::handle self) {
    AbsRunnable& r = R(self);
    if (r.t.is_none()) return member(g_scr, "eScrStop");
    py::object stored = get(r.ft, NM("_selfCheckResult"));
    // A stored NOK result is final and is never evaluated again. A task not yet started also gets
    // the stored value, which may be None.
    if ((!stored.is_none() && is(stored, NM("_isScrNOK"))) || !RV_TASK_IS(r, isStarted)) return stored;
    if (in_cease_mode(r)) return member(g_scr, "eScrStop");
    if (RV_TASK_IS(r, isRunning) && ssyscommons::coordinated_shutdown_begun()) {
        // Up to 11 steps of 10 ms, ended early once the task stops running.
        try {
            taskcondition::wait_state(Deadline::in(0.110), [&] { return !RV_TASK_IS(r, isRunning); });
        } catch (py::error_already_set& e) {
            // Only SystemExit leaves the wait; any other Python error is dropped and the check
            // goes on with the state read below.
            if (e.matches(PyExc_SystemExit)) throw;
        }
    }
    // The state is read again because the wait may have seen the task stop. One still running
    // after the 110 ms counts as eScrOK.
    if (RV_TASK_IS(r, isRunning)) return member(g_scr, "eScrOK");
    if (RV_TASK_IS(r, isAborting) || RV_TASK_IS(r, isFailed)) return member(g_scr, "eScrAbort");
    if (is(self.attr("_GetTaskApiContext")(), NM("isTeardown"))) return member(g_scr, "eScrOK");
    return member(g_scr, "eScrStop");
}

void pc_set_delegate(py::handle self, py::handle lcPxy_, py::handle bForceUnset_) {
    AbsRunnable& r = R(self);
    // The first delegate stays: a later call returns here, even with bForceUnset_ true.
    if (static_cast<lcdelegateclient::LcDelegateClient&>(r).is_set()) return;
    static_cast<lcdelegateclient::LcDelegateClient&>(r).set_delegate(lcPxy_, truth(bForceUnset_));
    // Asked again because set_delegate may have left the delegate unset; r.utc is told only once
    // it is in place.
    if (static_cast<lcdelegateclient::LcDelegateClient&>(r).is_set() && !r.utc.is_none())
        r.utc.attr("_PcSetLcDelegate")(self, bForceUnset_);
}

py::object on_lc_mode_change(py::handle self, py::handle nm_) {
    AbsRunnable& r = R(self);
    const long long mode = PyLong_Check(nm_.ptr()) ? saturated_int(nm_) : 0;
    const bool cease = mode == lcdecls::kLcCeaseMode, pre = mode == lcdecls::kLcPreShutdown,
               shut = mode == lcdecls::kLcShutdown;
    if (!(cease || pre || shut)) return cmd(kContinue);
    if (r.t.is_none()) return cmd(kAbort);
    // From here the command can only rise from kStop to kAbort, and only in pre-shutdown.
    int c = RV_TASK_IS(r, isAborting) ? kAbort : kStop;
    if (pre && c == kStop) {
        bool own_failure = false;
        py::object f = self.attr("_GetProcessingFeasibility")();
        if (!is(f, NM("isFeasible"))) {
            // An unfeasible state that neither cease mode nor an own component failure explains
            // aborts at once. In cease mode own_failure stays false, so the failure queries below
            // decide.
            if (!is(f, NM("isInCeaseMode")) && !is(f, NM("isOwnLcCompFailureSet")))
                c = kAbort;
            else
                own_failure = !is(f, NM("isInCeaseMode"));
        }
        if (c == kStop && (own_failure || (truth(self.attr("_PcHasLcAnyFailureState")()) &&
                                           truth(self.attr("_PcHasLcCompAnyFailureState")(r.t.attr("toLcCompID"),
                                                                                          py::arg("atask_") = r.ft)))))
            c = kAbort;
    }
    const bool ending = shut ? true : c == kAbort;
    // A shutdown on a task that is not aborting returns kStop, yet a new block is created with
    // ending true, while an existing block is updated with false, the task's aborting state.
    if (!in_cease_mode(r))
        create_cease_tlb(self, py::bool_(ending));
    else
        update_cease_tlb(self, py::bool_(shut ? RV_TASK_IS(r, isAborting) : ending));
    return cmd(c);
}

}  // namespace rv::runnablecore::internal
