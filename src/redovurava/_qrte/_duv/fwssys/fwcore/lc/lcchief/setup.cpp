// Lifecycle manager: the setup of a run (the private operations __SetUp and __UpdateScope).
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcchief/internal.hpp"

namespace rv::lcchief::internal {

// ---- setup -------------------------------------------------------------------------------------

O comp_id(const char* n) { return ga(ga(loaded(g_lcdecls, kModule), "_ELcCompID"), n); }
O target_scope() { return ga(ga(loaded(g_lcdecls, kModule), "_LcConfig"), "GetTargetScope")(); }
long long scope_value(H s) { return int_value(s); }
bool op_state(H self, const char* cid, bool started) {
    return truth(set_lc_op_state(self, comp_id(cid), py::bool_(started), py::none()));
}
bool phase_is(H self, const char* query) { return yes(lc_phase(self), query); }
bool scope_eq(H a, H b) { return compare(a, b, Py_EQ); }
/// The class `name` of the neighbour module `mod`, looked up at each use (tests replace it).
O neighbour(const Kept& mod, const char* name) { return ga(loaded(mod, kModule), name); }

/// One scope step (or a same-scope update) through the dependency manager, with the task
/// manager's operational state reported around the semi-IPC boundary.
bool update_scope(H self, H src, H dst, bool force, bool finalize) {
    rv::assert_gil_held();
    if (lcxphase::is_lc_not_error_free() && !truth(lc_failure().attr("IsConfigPhasePassed")())) return true;
    O dm = get(self, kDm);
    auto asked_ok = [](H answer) { return !answer.is_none() && yes(answer, "isOK"); };
    bool ok = false;
    if (scope_eq(src, dst)) {
        if (!force && !finalize) return true;
        if (!dm.is_none()) {
            if (force)
                ok = asked_ok(dm.attr("UpdateLcScope")(dst, py::arg("bForceReinject_") = true));
            else
                ok = asked_ok(dm.attr("UpdateLcScope")(dst, py::arg("bFinalize_") = true));
        }
    } else {
        const bool down =
            ga(dst, "lcTransitionalOrder").cast<long long>() < ga(src, "lcTransitionalOrder").cast<long long>();
        const long long next = scope_value(src) + (down ? -1 : 1);
        const long long semi = scope_value(scope("eSemiIPC"));
        if (down && scope_value(src) == semi && !phase_is(self, "isTaskManagerFailed")) op_state(self, "eTMgr", false);
        if (!dm.is_none()) ok = asked_ok(dm.attr("UpdateLcScope")(ga(loaded(g_lcdecls, kModule), "_ELcScope")(next)));
        if (ok && !down && next == semi) {
            ok = !ga(loaded(g_tboard, kModule), "_TaskBoard")().is_none();
            if (!ok) {
                report_fatal(ec::VFE_00376);
            } else if (!op_state(self, "eTMgr", true)) {
                ok = false;
                report_fatal(ec::VFE_00377);
            }
        }
    }
    if (!ok && error_free() && !truth(lc_failure().attr("IsSetupPhasePassed")())) set_failure(ec::FE_LCSF_063);
    return ok;
}

/// The setup of one framework run, on the guard's thread: from the pre-config phase through
/// the boost to the runtime phase. It takes neither of the manager's locks and catches nothing.
struct SetUp {
    O self, ppass, options, main_xt;

    O xh() const { return get(self, kXh); }
    O cur() const { return cur_lc_scope(self); }
    O ts() const { return get(self, kTs); }
    void state(const char* x) const { add_state(self, x); }
    void kpi(const char* id) const {
        O book = get(self, kKpi);
        if (!book.is_none()) book.attr("AddKPI")(kpi_id(id));
    }
    bool state_set(const char* x) const {
        O h = xh();
        return !h.is_none() && truth(h.attr("IsLcExecutionStateSet")(xphase(x)));
    }
    bool ts_is(const char* q) const {
        O t = ts();
        return !t.is_none() && yes(t, q);
    }
    O scope_failure_text(tid::Id id) const {
        O t = ts();
        return text(id).attr("format")(t.is_none() ? O(py::none()) : compact_name(t), compact_name(cur()));
    }

    /// The KPI log book as one KPI line (not in release mode unless forced).
    void print_kpi_book(bool force) const {
        O book = get(self, kKpi);
        if (book.is_none() || !yes(book, "isValid")) return;
        O sup = get(self, kSup);
        if (sup.is_none() || !yes(sup, "isValid")) return;
        if (yes(sup, "_isReleaseModeEnabled") && !force) return;
        O s = book.attr("ToString")();
        if (s.is_none() || !truth(s)) return;
        vlog_kpi(text(tid::eLogMsg_LcManager_TID_014).attr("format")(s));
    }

    /// A KPI line with the time between two start-up KPIs; a delta that cannot be formed
    /// prints nothing.
    void print_delta(tid::Id id, const char* kpi_, const char* since) const {
        O book = get(self, kKpi);
        if (book.is_none() || !yes(book, "isValid")) return;
        auto added = [&book](const char* k) { return truth(book.attr("IsAddedKPI")(kpi_id(k))); };
        if (!added(kpi_) || (since && !added(since))) return;
        O delta = since ? book.attr("GetKpiTimeDelta")(kpi_id(kpi_), kpi_id(since))
                        : book.attr("GetKpiTimeDelta")(kpi_id(kpi_));
        if (delta.is_none()) return;
        O parts = ga(delta, "timeParts");
        if (!parts.is_none()) vlog_kpi(text(id).attr("format")(parts));
        delta.attr("CleanUp")();
    }

    /// The monitor and the proxy (which provides the task manager); CoreMain reported started.
    /// What fails is released again with the manager's own pass.
    void create_core() const {
        O pp = self.attr("_myPPass");
        O mon = neighbour(g_watch, "_LcMonitorImpl")(pp, get(self, kRs), xh());
        if (!yes(mon, "isValid") || yes(mon, "_isDummyMonitor")) {
            mon.attr("CleanUpByOwnerRequest")(pp);
            set_failure(ec::FE_LCSF_070, tid_member(tid::eLogMsg_LcManager_TID_019));
            return;
        }
        put(self, kMi, mon);
        O cfg = ga(ga(get(self, kDm), "fwConfig"), "coreStartupConfig");
        O pi = neighbour(g_delegate, "_LcDelegate")(pp, cur(), get(self, kGi), mon, cfg, py::none());
        if (pi.attr("_PxyGetTaskBoard")().is_none()) {
            pi.attr("CleanUpByOwnerRequest")(pp);
            pi = py::none();
            if (phase_is(self, "isTaskManagerStarted")) op_state(self, "eTMgr", false);
            if (error_free()) set_failure(ec::FE_LCSF_071, tid_member(tid::eLogMsg_LcManager_TID_020));
        } else if (!op_state(self, "eCoreMain", true)) {
            pi.attr("CleanUpByOwnerRequest")(pp);
            pi = py::none();
            if (error_free())
                set_failure(ec::FE_LCSF_001,
                            text(tid::eLogMsg_LcManager_TID_021).attr("format")(compact_name(comp_id("eCoreMain"))));
        }
        if (pi.is_none()) {
            mon.attr("CleanUpByOwnerRequest")(pp);
            put(self, kMi, py::none());
        } else {
            put(self, kPi, pi);
        }
    }

    bool core_started() const {
        return error_free() && !get(self, kPi).is_none() && phase_is(self, "isLcStarted") &&
               phase_is(self, "isTaskManagerStarted") && phase_is(self, "isCoreMainStarted");
    }

    /// The semi boost phase: one step from pre-IPC to semi-IPC; the core components when the
    /// configured target is semi-IPC.
    bool step_to_semi() const {
        O target = target_scope();
        const long long semi = scope_value(scope("eSemiIPC"));
        if (ga(target, "lcTransitionalOrder").cast<long long>() < semi || !yes(cur(), "isPreIPC") ||
            !phase_is(self, "isLcStarted") || phase_is(self, "hasLcAnyFailureState")) {
            report_fatal(ec::VFE_00367);
            set_failure(ec::FE_LCSF_052);
            return false;
        }
        if (ga(ts(), "lcTransitionalOrder").cast<long long>() < semi) put(self, kTs, scope("eSemiIPC"));
        bool ok = update_scope(self, cur(), ts(), false, false);
        ok = ok && yes(cur(), "isSemiIPC") && phase_is(self, "isLcStarted") && phase_is(self, "isTaskManagerStarted");
        if (!ok) {
            set_failure(ec::FE_LCSF_053);
            report_fatal(ec::VFE_00369);
            return false;
        }
        if (yes(target, "isSemiIPC")) {
            create_core();
            ok = core_started();
            if (!ok && error_free()) {
                set_failure(ec::FE_LCSF_054);
                report_fatal(ec::VFE_00370);
            }
        }
        return ok;
    }

    /// The full boost phase: one step from semi-IPC to full IPC, then the core components.
    bool step_to_full() const {
        O target = target_scope();
        if (lcxphase::is_lc_not_error_free() || !yes(target, "isFullIPC") || !yes(cur(), "isSemiIPC") ||
            !phase_is(self, "isLcStarted") || !phase_is(self, "isTaskManagerStarted") ||
            phase_is(self, "hasLcAnyFailureState")) {
            if (error_free()) {
                set_failure(ec::FE_LCSF_056);
                report_fatal(ec::VFE_00371);
            }
            return false;
        }
        if (!scope_eq(ts(), target)) put(self, kTs, target);
        bool ok = update_scope(self, cur(), ts(), false, false);
        ok = ok && error_free() && yes(cur(), "isFullIPC") && phase_is(self, "isLcStarted") &&
             phase_is(self, "isTaskManagerStarted");
        if (!ok) {
            if (error_free()) {
                set_failure(ec::FE_LCSF_057);
                report_fatal(ec::VFE_00372);
            }
            return false;
        }
        create_core();
        ok = core_started();
        if (!ok) {
            if (error_free()) set_failure(ec::FE_LCSF_058);
            if (!get(self, kPi).is_none()) report_fatal(ec::VFE_00373);
        }
        return ok;
    }

    /// The boost: up to the target scope, CoreMain started, the monitor handed to the guard
    /// and the task manager (full IPC only).
    bool boost() const {
        kpi("eLcConfigEnd");
        kpi("eLcBoostStart");
        state("eSemiBoostPhase");
        bool ok = step_to_semi();
        ok = ok && error_free() && state_set("eSemiBoostPhase");
        if (ok && ts_is("isFullIPC")) {
            state("eFullBoostPhase");
            ok = step_to_full();
            ok = ok && error_free() && state_set("eFullBoostPhase");
        }
        if (ok) {
            ok = scope_eq(cur(), ts());
            if (!ok) {
                set_failure(ec::FE_LCSF_050, scope_failure_text(tid::eLogMsg_LcManager_TID_007));
            } else {
                ok = truth(get(self, kPi).attr("_PxyStartCoreMain")());
                ok = ok && error_free();
            }
        }
        if (!ok) {
            if (error_free()) set_failure(ec::FE_LCSF_051, scope_failure_text(tid::eLogMsg_LcManager_TID_008));
            return false;
        }
        if (ts_is("isFullIPC")) {
            O mi = get(self, kMi);
            get(self, kGi).attr("_GSetLcMonitorImpl")(mi);
            O tm = ga(loaded(g_tboard, kModule), "_TTaskBoard")();
            if (!tm.is_none()) tm.attr("_SetLcMonitorImpl")(mi);
        }
        return true;
    }

    /// The sequence.
    bool run() const {
        if (lcxphase::is_lc_not_error_free()) {
            set_failure(ec::FE_LCSF_059);
            return false;
        }
        if (!state_set("ePreConfigPhase")) {
            set_failure(ec::FE_LCSF_060);
            return false;
        }
        state("eConfigPhase");
        O target = target_scope();
        O gi = get(self, kGi);
        O dm = neighbour(g_depbroker, "_LcDepManager")(ppass, get(self, kSup), gi, options);
        bool res = error_free();
        if (res) {
            O sc = ga(dm, "lcScope");
            res = !sc.is_none() && yes(sc, "isPreIPC") && op_state(self, "eLcChief", true);
        }
        if (!res) {
            if (error_free())
                set_failure(ec::FE_LCSF_102,
                            text(tid::eLogMsg_LcManager_TID_013).attr("format")(text(tid::eMisc_Async)));
            dm.attr("CleanUpByOwnerRequest")(ppass);
            return false;
        }
        gi.attr("_GUpdateRunCycleLoopTimespanMS")(
            ga(ga(ga(dm, "subsystemConfigSupervisor"), "subsystemConfigIPC"), "lcWardenRunCycleLoopTimespanMS"));
        put(self, kM, main_xt);
        put(self, kDm, dm);
        put(self, kTs, ga(loaded(g_lcdecls, kModule), "_ELcScope")(scope_value(target)));
        if (ts_is("isPreIPC")) {
            state("eCustomSetupPhase");
            state("eSetupPassed");
            state("eRuntimePhase");
            return true;
        }
        res = boost();
        res = res && error_free() && !get(self, kDm).is_none() && !get(self, kGi).is_none() &&
              yes(get(self, kGi), "isLcCoreOperable");
        if (res) {
            kpi("eLcBoostEnd");
            kpi("eLcCustomSetupStart");
            state("eCustomSetupPhase");
            const bool custom = truth(get(self, kPi).attr("_PxyFinalizeSetup")()) && error_free();
            res = custom;
            if (res && ts_is("isFullIPC")) res = update_scope(self, cur(), ts(), false, true);
            if (!custom && error_free()) set_failure(ec::FE_LCSF_062);
        } else if (error_free()) {
            set_failure(ec::FE_LCSF_061);
        }
        if (!res && error_free()) set_failure(ec::FE_LCSF_109, tid_member(tid::eLogMsg_LcManager_TID_017));
        if (res) {
            kpi("eLcCustomSetupEnd");
            state("eSetupPassed");
            state("eRuntimePhase");
            O sup = get(self, kSup);
            if (sup.is_none() || !yes(sup, "_isReleaseModeEnabled")) print_kpi_book(false);
            print_delta(tid::eLogMsg_LcManager_TID_004, "eTextDBCreate", nullptr);
            print_delta(tid::eLogMsg_LcManager_TID_018, "eLcCustomSetupEnd", "eLcConfigStart");
        }
        const bool fatal_logged = !ga(loaded(g_vlog, kModule), "_GetFirstFatalError")().is_none();
        if (res && fatal_logged) report_fatal(ec::VFE_00375);
        if (!res && fatal_logged && error_free()) report_fatal(ec::VFE_00374);
        return res;
    }
};

O set_up(H self, H ppass_, H startOptions_, H mainXT_) {
    rv::assert_gil_held();
    SetUp s{py::reinterpret_borrow<O>(self), py::reinterpret_borrow<O>(ppass_),
            py::reinterpret_borrow<O>(startOptions_), py::reinterpret_borrow<O>(mainXT_)};
    return py::bool_(s.run());
}

}  // namespace rv::lcchief::internal
