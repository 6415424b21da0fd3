// Runnable core: the binding of a runnable to its task profile and to its driving task
// (_RblSetTaskProfile, _RblSetTask), and the same binding as the task and its profile ask for it.
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskprf.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskxsheet.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/pcfaulthandler.hpp"

namespace rv::runnablecore::internal {

namespace {
/// The card's _UpdateUniqueName: in C++ for an exact card, by name for any other.
void rename_card(py::object card, py::handle name) {
    if (card.is_none() || taskxsheet::exact_update_unique_name(card, name)) return;
    card.attr(NM("_UpdateUniqueName"))(name);
}
}  // namespace

void set_task_profile(py::handle self, py::object fwtPrf_) {
    AbsRunnable& r = R(self);
    if (fwtPrf_.is_none()) {
        r.iq = r.xq = r.tp = py::none();
        return;
    }
    // an exact task profile answers in C++, anything else by name
    using PQ = coretaskprf::Query;
    const bool exact_prf = coretaskprf::is_exact(fwtPrf_);
    if (!(exact_prf ? truth(coretaskprf::query(fwtPrf_, PQ::kIsValid)) : is(fwtPrf_, NM("isValid"))))
        return report(ec::VFE_00106);
    if (!r.tp.is_none()) return report(ec::VFE_00107);
    if (!r.ft.is_none()) return report(ec::VFE_00108);
    py::object iq = py::none(), xq = py::none();
    if (!ssyscommons::is_subsys_msg_disabled()) {
        iq = exact_prf ? coretaskprf::query(fwtPrf_, PQ::kInternalQueue) : get(fwtPrf_, NM("internalQueue"));
        xq = exact_prf ? coretaskprf::query(fwtPrf_, PQ::kExternalQueue) : get(fwtPrf_, NM("externalQueue"));
    }
    if (iq.is_none() == ask(self, kProvIntQueue) || xq.is_none() == ask(self, kProvExtQueue))
        return report(ec::VFE_00109);
    if (!xq.is_none() && !R(self).t.is_none() && !is(R(self).t, NM("isFwDispatcherRunnable"))) {
        py::object reg = g_registry.get()(py::arg("bTaskRegistry_") = false);
        py::object old = R(self).cbr;
        R(self).cbr = reg;
        if (!old.is_none()) old.attr(NM("CleanUp"))();
    }
    AbsRunnable& r2 = R(self);
    r2.iq = iq;
    r2.xq = xq;
    r2.tp = fwtPrf_;
    if (r2.t.is_none()) return;
    py::object name = update_name(self);
    rename_card(R(self).xc, name);
}

void set_task(py::handle self, py::object coretask_) {
    AbsRunnable& r = R(self);
    if (coretask_.is_none()) {
        r.ft = py::none();
        return;
    }
    if (!r.ft.is_none()) return report(ec::VFE_00101);
    if (r.tp.is_none()) return report(ec::VFE_00102);
    if (!get(coretask_, NM("_daprofile")).is(r.tp)) return report(ec::VFE_00103);
    py::object te = get(coretask_, NM("taskError"));
    if (te.is_none() || is(te, NM("isFatalError")) || is(te, NM("isNoImpactFatalErrorByFrcLinkage")))
        return report(ec::VFE_00104);
    r.ft = coretask_;
    if (const void* rec = task_record(r)) r.lrec = rec;
    // the error handler's own set-up and query in C++ where the class keeps them, else by name
    if (g_rbl_members.keeps(self, hook_bit(kSetUpPcEH)))
        pcfaulthandler::set_up_handler(self, r.md, static_cast<pcfaulthandler::PcFaultHandler&>(r));
    else
        self.attr(hook_name(kSetUpPcEH))(r.md);
    py::object listener;
    if (AbsRunnable* kept = runnable_keeping(self, hook_bit(kIsForeignErrorListener)))
        listener = pcfaulthandler::is_foreign_error_listener(self, static_cast<pcfaulthandler::PcFaultHandler&>(*kept));
    else
        listener = get(self, hook_name(kIsForeignErrorListener));
    if (listener.is_none()) {
        R(self).ft = py::none();
        report(ec::VFE_00105);
    } else if (!R(self).t.is_none()) {
        py::object name = update_name(self);
        rename_card(R(self).xc, name);
    }
    const AbsRunnable& r2 = R(self);
    if (r2.t.is_none() || is(r2.t, NM("isXTaskRunnable")) || r2.xc.is_none()) return;
    py::object a = get(r2.tp, NM("args")), k = get(r2.tp, NM("kwargs"));
    py::tuple args = a.is_none() ? py::tuple() : py::tuple(a);
    py::dict kwargs = k.is_none() ? py::dict() : py::dict(k);
    if (!taskxsheet::exact_set_start_args(r2.xc, args, kwargs)) r2.xc.attr(NM("_SetStartArgs"))(*args, **kwargs);
}

namespace {

// The binding as the task and its profile call it (coretaskprf::RunnableBinding): in C++ where
// the runnable's class keeps _AbsRunnable's own.
bool bind_profile_of(py::handle rbl, py::handle prof) {
    if (!g_rbl_members.keeps(rbl, hook_bit(kRblSetTaskProfile))) return false;
    set_task_profile(rbl, py::reinterpret_borrow<py::object>(prof));
    return true;
}
bool bind_task_of(py::handle rbl, py::handle task) {
    if (!g_rbl_members.keeps(rbl, hook_bit(kRblSetTask))) return false;
    set_task(rbl, py::reinterpret_borrow<py::object>(task));
    return true;
}

}  // namespace

void register_runnable_binding() { coretaskprf::set_runnable_binding({&bind_profile_of, &bind_task_of, &run_kept}); }

}  // namespace rv::runnablecore::internal
