// Lifecycle manager: the creation of a run (_CreateLcChief, the start handshake with the guard, the
// main task's creation, the return record and the hand-over of the log) and the startup policy.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcchief/internal.hpp"

namespace rv::lcchief::internal {

// ---- creation ----------------------------------------------------------------------------------

/// Starts the guard; answers the started flag. `thread_started` tells whether the guard's thread
/// runs the setup (the creator then waits for it), `kbi` whether Ctrl-C ended the wait.
bool guard_start(H self, H runner, bool& kbi) {
    O sem = pylocks::new_semaphore(1);
    put(self, kS, sem);
    pylocks::Semaphore* s = pylocks::as_semaphore(sem);
    pylocks::sem_acquire(*s, Deadline(), true);
    O gi = get(self, kGi);
    const bool started = truth(gi.attr("_GStart")(sem, runner));
    // The thread handle is set only when _GStart started the thread; a double without one
    // counts as started when it answered true.
    O h = getattr_or_none(gi, py::str(mangle("_LcWarden", "__h")));
    const bool thread_started = started || !h.is_none();
    if (!thread_started) {
        if (error_free()) set_failure(ec::FE_LCSF_002, tid_member(tid::eLogMsg_LcManager_TID_022));
        return false;
    }
    while (true) {
        try {
            pylocks::sem_acquire(*s, Deadline(), true);
            break;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            // Booked now; the wait goes on until the setup has ended, then the run is stopped.
            kbi = true;
            book_kbi(tid::eLogMsg_LcManager_TID_068);
        }
    }
    if (!started) return false;
    if (yes(gi, "_isGRunning")) return true;
    if (error_free()) set_failure(ec::FE_LCSF_065);
    return false;
}

void withdraw_passed(H self, H xh) {
    if (yes(xh, "hasReachedRuntimePhase")) xh.attr("_RemoveExecutionState")(xphase("eRuntimePhase"), self);
    if (yes(xh, "hasPassedMxtStartPhase")) xh.attr("_RemoveExecutionState")(xphase("eMxtStartPassed"), self);
    if (yes(xh, "hasPassedSetupPhase")) xh.attr("_RemoveExecutionState")(xphase("eSetupPassed"), self);
}

bool publish(H self) {
    O xh = get(self, kXh);
    if (!yes(xh, "hasPassedSetupPhase") || !yes(xh, "hasReachedRuntimePhase")) return false;
    // The creation publishes with the main-xtask check skipped.
    self.attr("_FwCNPublishCoreApiConnector")();
    return true;
}

O return_record(H self, bool passed) {
    O mxt = get(self, kM);
    O xh = get(self, kXh);
    if (passed) {
        bool ok = yes(xh, "isFailureFree") && yes(xh, "hasPassedSetupPhase") && yes(xh, "hasReachedRuntimePhase");
        if (ok && mxt.is_none()) ok = !yes(xh, "hasPassedMxtStartPhase");
        if (ok) return g_rec_cls.get()(mxt, py::none());
        withdraw_passed(self, xh);
        if (!error_free()) return py::none();
        O msg = text(tid::eLogMsg_LcManager_TID_041).attr("format")(xh);
        lc_failure().attr("CheckSetLcSetupFailure")(code(ec::FE_LCSF_107), msg);
        if (yes(xh, "isFailureFree")) set_failure(ec::FE_LCSF_004, msg);
        return py::none();
    }
    if (!yes(xh, "isFailureFree")) return py::none();
    bool quiet = yes(xh, "hasPassedSetupPhase") && yes(xh, "hasReachedRuntimePhase");
    if (quiet) quiet = mxt.is_none() ? !yes(xh, "hasPassedMxtStartPhase") : false;
    if (quiet) return py::none();
    withdraw_passed(self, xh);
    set_failure(ec::FE_LCSF_003, text(tid::eLogMsg_LcManager_TID_040).attr("format")(xh));
    return py::none();
}

void hand_over_log(H self, bool passed) {
    O dm = get(self, kDm);
    bool hl = false;
    if (!dm.is_none()) hl = yes(ga(ga(dm, "fwConfig"), "coreStartupConfig"), "_isLogHighlightingEnabled");
    O svc = passed ? get_logrd_service(false) : O(py::none());
    O cs = ga(loaded(g_ss, kModule), "_IsLogRDConsoleSinkEnabled")();
    ga(loaded(g_envoy, kModule), "_GetInstance")().attr("_ADeactivate")(cs, py::bool_(hl), svc);
}

/// The main sequence of the creation; none on failure.
O create_main(H startupPolicy_, H startOptions_, bool& kbi, bool& handed, O& mgr) {
    if (hm_div_dd()) return py::none();
    O kpi = startup_kpi();
    if (!py::isinstance(startupPolicy_, loaded(g_policy, kModule)) || !yes(startupPolicy_, "isValid")) {
        report_fatal(ec::VFE_00365);
        return py::none();
    }
    if (!py::isinstance(kpi, kpi_book_cls()) || !yes(kpi, "isValid")) {
        report_fatal(ec::VFE_00366);
        return py::none();
    }
    O pp = startupPolicy_.attr("_myPPass");
    O lcf = lc_failure();
    left_behind().attr("clear")();
    lcf.attr("_ClearInstance")();
    O old = lcf.attr("_GetLcXPhaseHistory")();
    if (!old.is_none()) old.attr("CleanUpByOwnerRequest")(old.attr("_myPPass"));
    O hist = ga(loaded(g_lcx, kModule), "_LcXPhaseHistory")(pp);
    if (!truth(hist.attr("IsLcExecutionStateSet")(xphase("ePreConfigPhase")))) {
        set_failure(ec::FE_LCSF_104, tid_member(tid::eLogMsg_LcManager_TID_038));
        hist.attr("CleanUpByOwnerRequest")(pp);
        return py::none();
    }
    lcf.attr("_SetLcXPhaseHistory")(hist);
    O lcm = cls()(pp, startupPolicy_, startOptions_, py::arg("mainXT_") = py::none());
    if (!yes(hist, "isFailureFree")) {
        lcm.attr("CleanUpByOwnerRequest")(pp);
        return py::none();
    }
    mgr = lcm;
    O runner = g_runner_cls.get()(pp, startOptions_, py::arg("mainXT_") = py::none());
    const bool started = guard_start(lcm, runner, kbi);
    bool passed = started && truth(lcf.attr("IsSetupPhasePassed")()) &&
                  truth(runner.attr("isLcChiefSetupRunnerSucceeded")) && yes(hist, "isFailureFree") &&
                  yes(hist, "hasPassedSetupPhase") && yes(hist, "hasReachedRuntimePhase");
    if (kbi) passed = false;
    hand_over_log(lcm, passed);
    handed = true;
    bool stop_join = passed ? !publish(lcm) : started;
    O res = return_record(lcm, passed);
    if (res.is_none() || stop_join || kbi) {
        stop_fw(lcm, true);
        O sdh = get(lcm, kSdh);
        if (sdh.is_none() || !yes(sdh, "_isJoinRequestSubmitted")) join_fw(lcm, true);
    }
    if (kbi) return py::none();
    return res;
}

O create_lc_chief(H startupPolicy_, H startOptions_) {
    rv::assert_gil_held();
    if (hm_div_dd()) return py::none();
    O res = py::none();
    bool kbi = false, handed = false;
    O mgr = py::none();
    if (!yes(ga(loaded(g_ss, kModule), "_GetRteConfig")(), "_isFrozen")) {
        set_failure(ec::FE_LCSF_110, tid_member(tid::eLogMsg_LcManager_TID_027));
    } else {
        res = create_main(startupPolicy_, startOptions_, kbi, handed, mgr);
    }
    // A failed start whose manager is still registered: its guard's thread is waited for and the
    // manager cleaned up by its owner, so that a later start can proceed.
    if (!mgr.is_none() && singleton().is(mgr) && (res.is_none() || kbi)) {
        O gi = get(mgr, kGi);
        bool left = false;
        if (!gi.is_none()) {
            O h = getattr_or_none(gi, py::str(mangle("_LcWarden", "__h")));
            if (!h.is_none()) {
                taskkit::join_thread(h, py::float_(kGuardJoinS));
                left = truth(h.attr("is_alive")());
                if (left) leave_behind(h, text(tid::eLogMsg_LcManager_TID_082).attr("format")(ga(h, "name")));
            }
        }
        // A guard's thread left behind still reaches the manager: it is not cleaned up.
        if (!left) mgr.attr("CleanUpByOwnerRequest")(mgr.attr("_myPPass"));
    }
    // A start that failed before the guard's start: the log-reader agent writes what it
    // collected since the start request itself, so that nothing stays held back.
    if (!handed)
        ga(loaded(g_envoy, kModule), "_GetInstance")().attr("_ADeactivate")(
            ga(loaded(g_ss, kModule), "_IsLogRDConsoleSinkEnabled")(), py::bool_(false), py::none());
    if (res.is_none()) {
        lc_failure().attr("_PrintLcResult")();
        logrdenvoy::end_of_run();  // a viewer of the failed start sees the end of its stream
    }
    O reg = ga(loaded(g_hclz, kModule), "_HMLZBA")();
    reg.attr("_HMLZBC")(py::arg("bFailure_") = res.is_none());
    if (kbi) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    return res;
}

// ---- startup policy ----------------------------------------------------------------------------

Kept g_tdb;  // _CoreTDbEngine

constexpr const char* kStartupFailureHex =
    "456e636f756e746572656420736576657265206572726f72207768696c6520707265706172696e6720666f7220737461727475702e";

O create_policy_steps(H ppass_) {
    O msg = host("builtins", "bytes").attr("fromhex")(kStartupFailureHex).attr("decode")("utf-8");
    O tdb = py::reinterpret_borrow<O>(loaded(g_tdb, kModule));
    O st = tdb.attr("GetCreateStatus")();
    const bool idle = yes(st, "isTDBIdle");
    if (!idle && !yes(st, "isTDBCreated")) {
        set_failure(ec::FE_LCSF_096, msg);
        return py::none();
    }
    O book_cls = kpi_book_cls();
    O kpi = book_cls.attr("_CreateStartupKPI")(kpi_id("eFwStartRequest"));
    if (kpi.is_none() || !yes(kpi, "isValid")) {
        if (!kpi.is_none()) kpi.attr("CleanUp")();
        set_failure(ec::FE_LCSF_097, msg);
        return py::none();
    }
    O res = py::reinterpret_borrow<O>(loaded(g_policy, kModule))(ppass_);
    if (!yes(res, "isValid")) {
        res.attr("CleanUpByOwnerRequest")(ppass_);
        set_failure(ec::FE_LCSF_098, msg);
        return py::none();
    }
    if (idle) {
        tdb.attr("_CreateDB")(ga(res, "_isReleaseModeEnabled"));
        if (!yes(tdb.attr("GetCreateStatus")(), "isTDBCreated")) {
            res.attr("CleanUpByOwnerRequest")(ppass_);
            set_failure(ec::FE_LCSF_099, msg);
            return py::none();
        }
    }
    py::tuple ts = tdb.attr("_GetDBTimestamps")();
    kpi.attr("AddKPI")(kpi_id("eTextDBFirstFetch"), py::arg("usTimeTicksKPI_") = ts[0]);
    kpi.attr("AddKPI")(kpi_id("eTextDBCreate"), py::arg("usTimeTicksKPI_") = ts[1]);
    return res;
}

O create_startup_policy(H ppass_) {
    rv::assert_gil_held();
    // A new run: its end (or its failed start) prints its own lifecycle result.
    lcxphase::rearm_lc_result();
    O res = create_policy_steps(ppass_);
    if (res.is_none())
        lc_failure().attr("_PrintLcResult")();
    else
        ga(loaded(g_envoy, kModule), "_GetInstance")().attr("_AActivate")();
    return res;
}

}  // namespace rv::lcchief::internal
