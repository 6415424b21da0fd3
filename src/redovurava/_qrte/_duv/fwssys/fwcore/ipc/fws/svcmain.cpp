// Framework main service: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcmain.
// _SvcMain, the runnable of the framework main task: it starts the framework services once
// the lifecycle runs normally, runs the main task's cycle (foreign fatal errors, the
// lifecycle-monitor update, life-sign alarms), drives the coordinated shutdown's gates when
// the main runnable manages it, and turns the fatal errors of other tasks (foreign fatal
// errors) and of the main task itself into lifecycle failures.
//
// Threads: the cycle, the cease steps and the error handler's callbacks run on the framework
// main task's thread; the shutdown action runs on the thread that handles the lifecycle's
// shutdown request. The stored foreign fatal errors (`p`) are therefore read and changed only
// while the data mutex `_md` is held (the error handler walks the same list under it too);
// entries are reported and force-cleaned after it is given back.
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcmainbase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/pcfaulthandler.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/sync.hpp"

namespace rv::svcmain {
namespace {

using O = py::object;
namespace bt2 = basetypes2;
namespace pfh = pcfaulthandler;

Kept g_cls, g_progress_id, g_stop_coord;

enum Cmd : int { kAbort = -1, kStop = 1, kContinue = 2 };

/// _SvcMain's C++ part: the stored foreign fatal errors `p` (a list, the same object from
/// construction to clean-up), the monitor-cycle summary `s` and the lifecycle monitor `mi`;
/// all None before construction, after a failed one and after the clean-up.
struct SvcMain : svcmainbase::SvcMainBase {
    O p = py::none(), s = py::none(), mi = py::none();
};

struct Names {
    Kept is_valid, is_dummy, is_invalid, csds_idle, csds_enabled, csds_by_mr, csds_managed, csds_running, activate,
        stop_csds, update, report, xcard, freq, ssm, aa, ba, is_running, is_aborting, cease_mode, cease_tlb,
        update_cease_tlb, update_cease_state, teardown, proc_errors, fe_only, is_shutdown, is_failure_handling,
        is_abort, is_continue, feasibility, err_log, is_feasible, has_failure, fault_view, clean_up, notify, atask,
        d_task, lock_instance, give, pending, frc_linkage, clone, force_clean_up, task_instance, get_comp, ready,
        lc_operable, mode_normal, start_fwcs, tlb_sum, bdue, ceasing_gate, pre_gate, sd_gate, value;
};
const Names& nm() {
    static const Names n{
        Kept::interned("isValid"),
        Kept::interned("_isDummyMonitor"),
        Kept::interned("isInvalid"),
        Kept::interned("_isCsdsIdle"),
        Kept::interned("_isCsdsEnabled"),
        Kept::interned("_isCsdsByMR"),
        Kept::interned("_isCsdsManagedByMR"),
        Kept::interned("_isCsdsRunning"),
        Kept::interned("_ActivateCsdsByMR"),
        Kept::interned("_StopCoordinatedShutdown"),
        Kept::interned("_Update"),
        Kept::interned("lifeSignAlarmReport"),
        Kept::interned("_xcard"),
        Kept::interned("runPhaseFreqMS"),
        Kept::interned("_fwSSM"),
        Kept::interned("hpDrsAA"),
        Kept::interned("_HMDrsBA"),
        Kept::interned("isRunning"),
        Kept::interned("isAborting"),
        Kept::interned("_isInLcCeaseMode"),
        Kept::interned("_lcCeaseTLB"),
        Kept::interned("_UpdateCeaseTLB"),
        Kept::interned("UpdateCeaseState"),
        Kept::interned("_ExecuteTeardown"),
        Kept::interned("_ProcErrors"),
        Kept::interned("bCheckForFEOnly_"),
        Kept::interned("isShutdown"),
        Kept::interned("isFailureHandling"),
        Kept::interned("isAbort"),
        Kept::interned("isContinue"),
        Kept::interned("_GetProcessingFeasibility"),
        Kept::interned("errLog_"),
        Kept::interned("isFeasible"),
        Kept::interned("_PcHasLcAnyFailureState"),
        Kept::interned("_PcGetLcFaultView"),
        Kept::interned("CleanUp"),
        Kept::interned("_PcNotifyLcFailure"),
        Kept::interned("atask_"),
        Kept::interned("_dTask"),
        Kept::interned("_LockInstance"),
        Kept::interned("Give"),
        Kept::interned("isPendingResolution"),
        Kept::interned("hasNoImpactByFrcLinkage"),
        Kept::interned("Clone"),
        Kept::interned("_ForceCleanUp"),
        Kept::interned("_taskInstance"),
        Kept::interned("GetLcCompID"),
        Kept::interned("isReadyToRun"),
        Kept::interned("_PcIsLcOperable"),
        Kept::interned("_PcIsLcDelegateModeNormal"),
        Kept::interned("_StartFWCs"),
        Kept::interned("tlbSum_"),
        Kept::interned("bDueToUnexpectedError_"),
        Kept::interned("_ExecuteCoordinatedCeasingGate"),
        Kept::interned("_ExecuteCoordinatedPreShutdownGate"),
        Kept::interned("_ExecuteCoordinatedShutdownGate"),
        Kept::interned("value"),
    };
    return n;
}

SvcMain& part(py::handle self) { return pyinternals::part_of_class<SvcMain>(self, g_cls.get()); }
void report_oec(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }
O call(py::handle obj, const Kept& name) { return obj.attr(name.get())(); }
bool invalid(py::handle self) {
    static const Kept kRblType = Kept::interned("_rblType");
    return self.attr(kRblType.get()).is_none();
}
O mapped(py::handle self) { return runnablecore::map_exec_state(self); }
O cmd(Cmd c) { return basetypes::exec_cmd(c); }
/// Whether `c` is the command `v`: a member of the command enumeration is the one member of its
/// value; anything else is asked its query `name`.
bool cmd_is(py::handle c, Cmd v, const Kept& name) {
    O m = cmd(v);
    if (Py_TYPE(c.ptr()) == Py_TYPE(m.ptr())) return c.is(m);
    return is(c, name);
}
/// A state query of the service that _AbsRunnable answers: `own` its C++ answer (-1 where the
/// service replaces the member, which is then asked by name).
bool own_or_named(py::handle self, int own, const Kept& name) { return own >= 0 ? own != 0 : is(self, name); }
/// A flag query of the lifecycle monitor: from its C++ part where its class keeps the queries,
/// else by name.
bool mon_flag(py::handle mi, int bits, const Kept& name) {
    const int f = lcwatchimpl::native_flag(mi, bits);
    return f >= 0 ? f != 0 : is(mi, name);
}

// ---------------------------------------------------------------------------------------
// Foreign fatal errors and lifecycle-failure notification

void notify_lc_failure(py::handle self, py::handle comp, py::handle frc_error, py::handle atask) {
    py::dict kw;
    kw[nm().atask.get()] = atask;
    self.attr(nm().notify.get())(comp, frc_error, **kw);
}

/// An inconsistency of the framework main task: an implementation-error entry (not
/// submitted) reported as a failure of eCoreMain; the mapped command.
O main_failure(py::handle self, ec::Code code) {
    O entry = logfront::create_log_impl_error_ec(coreerrorcodes::code(code), py::none());
    notify_lc_failure(self, lcdecls::lc_comp_id(lcdecls::kCoreMain), entry, O(self.attr(nm().d_task.get())));
    return mapped(self);
}

O check_feasibility(py::handle self, py::handle cbID_, py::handle curFE_) {
    if (invalid(self)) return cmd(kAbort);
    const bool fe = !curFE_.is_none(), cb = !cbID_.is_none();
    if (fe && !cb) return main_failure(self, ec::FE_00026);
    if (cb) {
        const bool specific = compare(cbID_, pfh::callback_id(pfh::kProcessCoreMainLcFailure), Py_EQ) ||
                              compare(cbID_, pfh::callback_id(pfh::kProcessObservedForeignFatalErrors), Py_EQ);
        if (!compare(cbID_, pfh::callback_id(pfh::kAbortTaskDueToUnexpectedCall), Py_EQ) && !specific)
            return main_failure(self, ec::FE_00027);
    }
    py::dict kw;
    kw[nm().err_log.get()] = curFE_;
    O f = self.attr(nm().feasibility.get())(**kw);
    if (!is(f, nm().is_feasible)) return mapped(self);
    if (truth(call(self, nm().has_failure))) {
        O view = call(self, nm().fault_view);
        if (!view.is_none() && !(PyBool_Check(view.ptr()) && !truth(view))) call(view, nm().clean_up);
        return cmd(kStop);
    }
    O mi = part(self).mi;
    if (!mi.is_none() && mon_flag(mi, lcwatchimpl::kCoordSDByMR, nm().csds_by_mr)) return cmd(kContinue);
    const bool aborting =
        own_or_named(self, runnablecore::own_aborting(self), nm().is_aborting) || runnablecore::rbl_in_cease_mode(self);
    return cmd(aborting ? kAbort : kStop);
}

bool resolved(py::handle entry) { return is(entry, nm().is_invalid) || !is(entry, nm().pending); }

/// Replaces the contents of `lst` by its entries that are not None (the same list object).
void compact(py::handle lst) {
    py::list keep;
    for (py::handle e : lst)
        if (!e.is_none()) keep.append(e);
    lst.attr("clear")();
    lst.attr("extend")(keep);
}

/// _UpdateSFFEsPS: takes the resolved entries out of the stored list; force-cleans those
/// that carry no failure-cause linkage (after giving `_md` back).
void update_stored(py::handle self) {
    py::list cleanup;
    {
        lockresb::ResourceHold hold(part(self).md);  // none while not set up: nothing taken
        O p = part(self).p;
        if (p.is_none() || py::len(p) == 0) return;
        const py::ssize_t n = py::len(p);
        bool changed = false;
        for (py::ssize_t i = 0; i < n; ++i) {
            O e = p[py::int_(i)];
            if (e.is_none() || !resolved(e)) continue;
            p[py::int_(i)] = py::none();
            if (!is(e, nm().frc_linkage)) cleanup.append(e);
            changed = true;
        }
        if (changed) compact(p);
    }
    for (py::handle e : cleanup) call(e, nm().force_clean_up);
}

/// The candidate selection: every stored entry leaves the list; a valid, pending one is
/// cloned for the report. The entries taken out that carry the failure-cause linkage are
/// force-cleaned. None when there is no clone. The list is emptied under `_md`; the entries
/// are asked (their mutex, pending state and clone, members an entry's class may replace)
/// after `_md` is given back. Entries not yet asked when one raises go back to the list's front.
O select_candidates(py::handle self) {
    py::list taken, candid, cleanup;
    {
        lockresb::ResourceHold hold(part(self).md);  // none while not set up: nothing taken
        O p = part(self).p;
        if (p.is_none()) return py::none();
        for (py::handle e : p)
            if (!e.is_none()) taken.append(e);
        p.attr("clear")();
    }
    const py::ssize_t n = py::len(taken);
    py::ssize_t i = 0;
    try {
        for (; i < n; ++i) {
            O e = taken[py::int_(i)];
            O m = call(e, nm().lock_instance);
            try {
                if (!resolved(e)) {
                    O c = call(e, nm().clone);
                    if (!c.is_none()) candid.append(c);
                }
            } catch (...) {
                if (!m.is_none()) call(m, nm().give);
                throw;
            }
            if (!m.is_none()) call(m, nm().give);
            cleanup.append(e);
        }
    } catch (py::error_already_set&) {
        lockresb::ResourceHold hold(part(self).md);
        O p = part(self).p;
        if (!p.is_none()) p.attr("__setitem__")(py::slice(0, 0, 1), taken[py::slice(i, n, 1)]);
        throw;
    }
    for (py::handle e : cleanup)
        if (is(e, nm().frc_linkage)) call(e, nm().force_clean_up);
    return candid.size() > 0 ? O(candid) : O(py::none());
}

O proc_ffe(py::handle self, py::handle lst, bool on_cb, bool ignore_feasibility) {
    if (!on_cb && !ignore_feasibility) {
        O r = check_feasibility(self, py::none(), py::none());
        if (!cmd_is(r, kContinue, nm().is_continue)) return mapped(self);
    }
    bool stored = false, none = false;
    {
        lockresb::ResourceHold hold(part(self).md);  // none while not set up: nothing taken
        O p = part(self).p;
        none = p.is_none();
        if (!none && on_cb) {
            stored = py::len(p) > 0;
            if (!stored && !lst.is_none()) p.attr("extend")(lst);
        }
    }
    if (none) return main_failure(self, ec::FE_00028);
    if (on_cb) return stored ? main_failure(self, ec::FE_00029) : mapped(self);
    update_stored(self);
    bool empty;
    {
        lockresb::ResourceHold hold(part(self).md);  // none while not set up: nothing taken
        O p = part(self).p;
        empty = p.is_none() || py::len(p) == 0;
    }
    if (empty) return mapped(self);  // the owner's state asked with `_md` given back
    O candid = select_candidates(self);
    if (candid.is_none()) return mapped(self);
    // Foreign fatal errors are reported only once the run-state register says that the
    // coordinated shutdown is running or has stopped.
    if (ssyscommons::coordinated_shutdown_begun()) {
        for (py::handle c : candid) {
            if (!is(c, nm().is_invalid)) {
                O task = getattr_or_none(c, nm().task_instance.get());
                O comp;
                if (task.is_none() || !is(task, nm().is_valid)) {
                    comp = lcdecls::lc_comp_id(lcdecls::kMiscComp);
                    task = O(self.attr(nm().d_task.get()));
                } else {
                    comp = call(task, nm().get_comp);
                }
                notify_lc_failure(self, comp, c, task);
            }
            call(c, nm().force_clean_up);
        }
    } else {
        // Not reported: the clones are released all the same.
        for (py::handle c : candid) call(c, nm().force_clean_up);
    }
    return mapped(self);
}

O proc_fwc_callback(py::handle self, py::handle cbID_, py::handle curFE_, py::handle lstFFE_) {
    O r = check_feasibility(self, cbID_, curFE_);
    if (!is(r, nm().is_continue)) return r;
    if (!compare(cbID_, pfh::callback_id(pfh::kProcessObservedForeignFatalErrors), Py_EQ)) {
        notify_lc_failure(self, lcdecls::lc_comp_id(lcdecls::kCoreMain), curFE_, O(self.attr(nm().d_task.get())));
        return mapped(self);
    }
    return proc_ffe(self, lstFFE_, true, false);
}

// ---------------------------------------------------------------------------------------
// Construction, run progress, message hooks, clean-up

void construct(py::handle self, py::handle lcMon_) {
    SvcMain& s = part(self);
    bt2::init_root(self);
    s.s = s.p = s.mi = py::none();
    if (!py::isinstance(lcMon_, lcwatchimpl::monitor_type()) || !is(lcMon_, nm().is_valid) || is(lcMon_, nm().is_dummy))
        return report_oec(ec::VFE_00066);
    svcmainbase::main_base_type().attr("__init__")(self);
    if (invalid(self)) return report_oec(ec::VFE_00069);
    s.s = lcwatchimpl::tlb_summary_type()();
    s.p = py::list();
    s.mi = py::reinterpret_borrow<O>(lcMon_);
}

O on_run_progress(py::handle self, py::handle id) {
    static const Kept kPostRun = Kept::interned("isPostRunPhase");
    if (!truth(call(self, nm().lc_operable))) {
        // Once the lifecycle has failed, the run's end is answered with "not continued": an
        // abort would fail the main task by its callback's answer, and an aborting main
        // runnable enters an ending cease and no longer drives the coordinated shutdown's
        // gates, which the shutdown then waits for without end.
        const bool post_run = py::isinstance(id, g_progress_id.get()) && is(id, kPostRun);
        return post_run ? O(py::bool_(false)) : O(py::none());
    }
    if (!py::isinstance(id, g_progress_id.get())) {
        report_oec(ec::VFE_00072);
        return py::none();
    }
    O member = g_progress_id.get()(id.attr(nm().value.get()));
    if (!is(member, nm().ready)) return py::bool_(true);
    O mi = part(self).mi;
    if (mi.is_none()) return py::none();
    if (is(mi, nm().csds_idle)) mi.attr(nm().activate.get())(self.attr(nm().xcard.get()).attr(nm().freq.get()));
    // Until the lifecycle is in normal mode or a coordinated shutdown is enabled: woken by the
    // change, and asked again at least every 20 ms (a stand-in proxy signals no change).
    while (!wait_state(Deadline::in(0.020),
                       [&] { return truth(call(self, nm().mode_normal)) || is(mi, nm().csds_enabled); })) {
    }
    if (is(mi, nm().csds_enabled)) return py::bool_(false);
    return truth(call(self, nm().start_fwcs)) ? O(py::bool_(true)) : O(py::none());
}

O msg_hook(py::handle self, py::handle callback_, ec::Code code) {
    if (!callback_.is_none()) {
        report_oec(code);
        return py::none();
    }
    return self.attr(nm().is_running.get());
}

void clean_up(py::handle self) {
    static const Kept kCleanUp = Kept::interned("_CleanUp");
    if (invalid(self)) return;
    SvcMain& s = part(self);
    py::list entries;
    {
        lockresb::ResourceHold hold(part(self).md);  // none while not set up: nothing taken
        O p = std::move(s.p);
        s.p = py::none();
        if (!p.is_none()) {
            entries = py::reinterpret_steal<py::list>(PySequence_List(p.ptr()));  // a copy
            if (!entries) throw py::error_already_set();
            p.attr("clear")();
        }
    }
    for (py::handle e : entries) call(e, nm().force_clean_up);
    svcmainbase::main_base_type().attr(kCleanUp.get())(self);
    O s1 = std::move(s.s), s2 = std::move(s.mi);
    s.s = s.p = s.mi = py::none();
}

// ---------------------------------------------------------------------------------------
// Run cycle, ceasing and shutdown actions

O run_executable(py::handle self) {
    O mi = part(self).mi;
    if (mi.is_none() || mon_flag(mi, lcwatchimpl::kCoordSDMode, nm().csds_enabled)) return py::bool_(false);
    O ssm = O(self.attr(nm().ssm.get()));
    const int engaged = ssm.is_none() ? 0 : acoreservice::relay_engaged(ssm);
    if (engaged > 0 || (engaged < 0 && is(ssm, nm().aa))) {
        call(ssm, nm().ba);
        return py::bool_(true);
    }
    if (is(mi, nm().csds_idle)) mi.attr(nm().activate.get())(self.attr(nm().xcard.get()).attr(nm().freq.get()));
    O c = proc_ffe(self, py::none(), false, false);
    if (!cmd_is(c, kContinue, nm().is_continue))
        return cmd_is(c, kAbort, nm().is_abort) ? O(py::none()) : O(py::bool_(false));
    if (!own_or_named(self, runnablecore::own_running(self), nm().is_running)) return py::bool_(false);
    O sum = part(self).s;
    py::dict kw;
    kw[nm().tlb_sum.get()] = sum;
    mi.attr(nm().update.get())(**kw);
    O rep = sum.is_none() ? O(py::none()) : O(sum.attr(nm().report.get()));
    if (!rep.is_none())
        logfront::log_warning(coretdbengine::get_text(tid::eLogMsg_SvcMain_TID_001).attr("format")(rep));
    const int running = runnablecore::own_running(self);
    return running >= 0 ? O(py::bool_(running != 0)) : O(self.attr(nm().is_running.get()));
}

void prepare_ceasing(py::handle self) {
    O mi = part(self).mi;
    if (mi.is_none() || !is(mi, nm().is_valid)) return;
    if (!is(self, nm().cease_mode)) return;
    const bool enabled = is(mi, nm().csds_enabled), managed = is(mi, nm().csds_managed);
    if (enabled && managed) {
        O coord = g_stop_coord.get()(mi);
        call(coord, nm().ceasing_gate);
        if (is(mi, nm().csds_running)) call(coord, nm().pre_gate);
        if (is(mi, nm().csds_running)) call(coord, nm().sd_gate);
        O now = part(self).mi;
        if (!now.is_none()) call(now, nm().stop_csds);
    }
    call(self, nm().teardown);
    O tlb = O(self.attr(nm().cease_tlb.get()));
    if (!tlb.is_none()) tlb.attr(nm().update_cease_state.get())(true);
}

bool on_proc_shutdown_action(py::handle self, py::handle sdAction_, py::handle failedCompID_) {
    if (invalid(self)) return false;
    const bool shutdown = is(sdAction_, nm().is_shutdown);
    bool aborting = is(self, nm().is_aborting);
    if (!shutdown && failedCompID_.is_none()) {
        if (is(sdAction_, nm().is_failure_handling)) report_oec(ec::VFE_00990);
        py::dict kw;
        kw[nm().fe_only.get()] = true;
        if (is(self.attr(nm().proc_errors.get())(**kw), nm().is_abort)) aborting = true;
        if (is(proc_ffe(self, py::none(), false, true), nm().is_abort)) aborting = true;
    }
    const bool abort = is(mapped(self), nm().is_abort);
    if (is(self, nm().cease_mode)) self.attr(nm().update_cease_tlb.get())(abort);
    return !aborting && !abort;
}

void svc_type_setup(PyHeapTypeObject* heap_type) { acoreservice::service_type_setup<SvcMain>(heap_type); }

void bind_service(py::module_& m) {
    py::class_<SvcMain, svcmainbase::SvcMainBase> cls(m, "_SvcMain", py::metaclass(bt2::object_meta()),
                                                      py::custom_type_setup(&svc_type_setup));
    cls.attr("__doc__") = "The framework main service: the runnable of the framework main task.";
    g_cls.set(cls);
    const O N = py::none();
    cls.attr("_RUN_PROGRESS_NOTIF_RESULT__OK") = py::bool_(true);
    cls.attr("_RUN_PROGRESS_NOTIF_RESULT__NOK") = py::bool_(false);
    cls.attr("_RUN_PROGRESS_NOTIF_RESULT__ABORT") = N;
    def_init(cls, &construct, py::arg("lcMon_"));
    cls.def(
        "_ToString",
        [](py::handle self, py::handle bVerbose_, py::handle annex_) {
            static const Kept kToString = Kept::interned("_ToString");
            return svcmainbase::main_base_type().attr(kToString.get())(self, bVerbose_, annex_);
        },
        py::arg("bVerbose_") = false, py::arg("annex_") = N);
    cls.def("_CleanUp", &clean_up);
    cls.def_property_readonly("_lcMonitorImpl", [](SvcMain& s) { return s.mi; });
    cls.def(
        "_OnProcShutdownAction",
        [](py::handle self, py::handle sdAction_, py::handle failedCompID_, py::handle, py::handle) {
            return on_proc_shutdown_action(self, sdAction_, failedCompID_);
        },
        py::arg("sdAction_"), py::arg("failedCompID_") = N, py::arg("frcError_") = N, py::arg("atask_") = N);
    cls.def(
        "_GetStoredFFEsList", [](SvcMain& s) { return s.p; },
        "The stored foreign fatal errors: the live list (None once cleaned up). Read or change it "
        "only while holding _md.");
    cls.def("_UpdateSFFEsPS", &update_stored);
    cls.def("_RunExecutable", &run_executable);
    cls.def(
        "_ProcessInternalMsg",
        [](py::handle self, py::handle, py::handle callback_) { return msg_hook(self, callback_, ec::VFE_00070); },
        py::arg("msg_"), py::arg("callback_") = N);
    cls.def(
        "_ProcessExternalMsg",
        [](py::handle self, py::handle, py::handle callback_) { return msg_hook(self, callback_, ec::VFE_00071); },
        py::arg("msg_"), py::arg("callback_") = N);
    cls.def("_OnRunProgressNotification", &on_run_progress, py::arg("eRunProgressID_"));
    cls.def("_ProcFwcErrorHandlerCallback", &proc_fwc_callback, py::arg("cbID_"), py::arg("curFE_") = N,
            py::arg("lstFFE_") = N);
    cls.def("_PrepareCeasing", &prepare_ceasing);
    cls.def("_RunCeaseIteration", [](py::handle) {});
    cls.def(mangle("_SvcMain", "__NotifyLcFailure").c_str(), &notify_lc_failure, py::arg("failedCompID_"),
            py::arg("frcError_"), py::arg("atask_"));
    cls.def(mangle("_SvcMain", "__CheckProcessingFeasiblity").c_str(), &check_feasibility, py::arg("cbID_") = N,
            py::arg("curFE_") = N);
    cls.def(
        mangle("_SvcMain", "__ProcFFErrors").c_str(),
        [](py::handle self, py::handle lst, py::handle on_cb, py::handle ignore) {
            return proc_ffe(self, lst, truth(on_cb), truth(ignore));
        },
        py::arg("lstFFErrors_") = N, py::arg("bOnErrHdlrCallback_") = false, py::arg("bIgnoreFeasibility_") = false);
    cls.def_property_readonly(mangle("_SvcMain", "__s").c_str(), [](SvcMain& s) { return s.s; });
    cls.def_property_readonly(mangle("_SvcMain", "__mi").c_str(), [](SvcMain& s) { return s.mi; });
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcmainbase");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl");
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    g_progress_id.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit").attr("_ERunProgressID"));
    g_stop_coord.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcstopc").attr("_LcStopCoordinator"));
    bind_service(m);
}

}  // namespace rv::svcmain
