// Framework thread, XTask execution: the private operations of _CoreThread that run the
// phases of the driven XTask, and _XTaskApiExecutor, which calls one XTask callback.
// Today's scope is the least the thread needs: the clean-up after a failed construction and
// the processing feasibility in full; a small executor, an execution of setup, run and
// teardown through the executor table with the final condition, a small evaluation of a
// callback's result and the clearing of the current user error.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::corethread {
namespace {

namespace bt2 = basetypes2;
using O = py::object;
using H = py::handle;

#define NM(s)                                     \
    ([]() -> py::handle {                         \
        static const Kept k_ = Kept::interned(s); \
        return k_.get();                          \
    }())

Kept g_executor, g_tag, g_feas, g_exec_cmd, g_impact, g_xphase;
O taskkit_xphase(const char* name) { return g_xphase.get().attr(name); }

O get(H o, H name) { return getattr_or_none(o, name); }
bool is(H o, H name) { return truth(getattr_or_none(o, name)); }
O cmd(int c) { return basetypes::exec_cmd(c); }
enum Cmd : int { kAbort = -1, kStop = 1, kContinue = 2 };
O feas(const char* name) { return g_feas.get().attr(name); }
void set_condition(H self, taskcondition::State s) { self.attr(NM("_CheckSetTaskCondition"))(taskcondition::state(s)); }

// ---------------------------------------------------------------------------------------
// _XTaskApiExecutor (small): the guide, the tag and the thread's exception handler.

struct Executor : bt2::AbsSlotsObject {
    O ag = py::none(), fid = py::none(), xh = py::none();
    bool td = false;
};

/// The execution command that a callback's answer stands for: an execution command as it
/// is, a truth value as continue or stop; anything else stops.
O as_command(H r) {
    if (py::isinstance(r, g_exec_cmd.get())) return py::reinterpret_borrow<O>(r);
    if (PyBool_Check(r.ptr())) return cmd(r.ptr() == Py_True ? kContinue : kStop);
    return cmd(kStop);
}

O execute(H self, H /*abortState_*/) {
    Executor& x = self.cast<Executor&>();
    if (x.ag.is_none() || x.fid.is_none()) return cmd(kAbort);
    O ag = x.ag;
    const long long tag = int_value(x.fid);
    O cb;
    bool with_args = false;
    if (tag == 2) {
        cb = get(ag, NM("setUpXTask"));
        with_args = true;
    } else if (tag == 1) {
        cb = get(ag, NM("runXTask"));
        with_args = !is(ag, NM("isProvidingSetUpXTask"));
    } else if (tag == 4) {
        if (x.td) return cmd(kStop);
        x.td = true;
        cb = get(ag, NM("tearDownXTask"));
    }
    if (cb.is_none()) return cmd(kStop);
    py::tuple args;
    py::dict kwargs;
    if (with_args) {
        O card = get(get(ag, NM("_coreThread")), NM("_xcard"));
        if (!card.is_none()) {
            O a = get(card, NM("args")), k = get(card, NM("kwargs"));
            if (!a.is_none()) args = py::tuple(a);
            if (!k.is_none()) kwargs = py::dict(k);
        }
    }
    O result;
    try {
        result = as_command(cb(*args, **kwargs));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        O xcp = e.value();
        e.restore();
        PyErr_Clear();
        result = x.xh.is_none() ? cmd(kAbort) : as_command(x.xh(xcp));
    }
    ag.attr(NM("_SetGetReturnedExecCmd"))(result);
    return result;
}

void bind_executor(py::module_& m) {
    auto cls = bt2::object_class<Executor, bt2::AbsSlotsObject>(m, "_XTaskApiExecutor");
    def_init(
        cls,
        [](H self, O apiGuide_, O fid_, O xcpHdlr_) {
            bt2::init_root(self);
            Executor& x = self.cast<Executor&>();
            x.ag = std::move(apiGuide_), x.fid = std::move(fid_), x.xh = std::move(xcpHdlr_), x.td = false;
        },
        py::arg("apiGuide_"), py::arg("fid_"), py::arg("xcpHdlr_"));
    cls.def("_Execute", &execute, py::arg("abortState_") = py::none());
    cls.def("_CleanUp", [](Executor& x) {
        x.ag = x.fid = x.xh = py::none();
        x.td = false;
    });
    g_executor.set(cls);
}

// ---------------------------------------------------------------------------------------
// The execution of the driven XTask (small)

/// __ClearCurUserError: true when the task may go on.
bool clear_cur_user_error(H self) {
    O te = get(self, NM("taskError"));
    if (te.is_none() || is(te, NM("isErrorFree"))) return true;
    if (is(te, NM("isUserError"))) {
        te.attr(NM("ClearError"))();
        return true;
    }
    set_condition(self, taskcondition::kProcessingAborted);
    return false;
}

/// __EvalXR: runs `xtor` (an executor, or none) and evaluates what it answers.
O eval_xr(H self, H xtor) {
    if (xtor.is_none()) return cmd(kContinue);
    O c = xtor.attr(NM("_Execute"))();
    O pe = self.attr(NM("_ProcErrors"))();
    if (!pe.is_none() && is(pe, NM("isAbort"))) c = cmd(kAbort);
    if (is(c, NM("isContinue"))) {
        O lc = lcdelegateclient::hmpkmu(self);
        if (!is(lc, NM("isContinue"))) c = lc;
    }
    if (is(c, NM("isContinue")) || int_value(c) == kStop) {
        if (is(self, NM("isPendingCancelRequest"))) {
            set_condition(self, taskcondition::kProcessingCanceled);
            c = cmd(kStop);
        } else if (is(self, NM("isPendingStopRequest"))) {
            set_condition(self, taskcondition::kProcessingStopped);
            c = cmd(kStop);
        }
    }
    if (is(c, NM("isAbort")) && !is(self, NM("isTerminated"))) set_condition(self, taskcondition::kProcessingAborted);
    return c;
}

}  // namespace

void execute_xtask(H self) {
    // a start semaphore still in __s (the inline road) is given on every way out
    struct GiveAtEnd {
        H self;
        ~GiveAtEnd() {
            try {
                give_pending_start_sem(self);
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable(__func__);
            }
        }
    } give_at_end{self};

    O last = cmd(kContinue);
    O setup = api_executor(self, g_tag.get().attr("eXFTSetUpXTask"));
    if (!setup.is_none()) {
        self.attr(NM("_SetTaskXPhase"))(taskkit_xphase("eXTaskSetup"));
        last = eval_xr(self, setup);
    }
    if (is(last, NM("isContinue"))) {
        O run = api_executor(self, g_tag.get().attr("eXFTRunXTask"));
        O card = get(self, NM("_xcard"));
        O freq = card.is_none() ? py::none() : get(card, NM("runPhaseFreqMS"));
        const long long ms = freq.is_none() ? 0 : py::cast<long long>(freq);
        self.attr(NM("_SetTaskXPhase"))(taskkit_xphase("eXTaskRun"));
        while (!run.is_none()) {
            if (!clear_cur_user_error(self)) {
                last = cmd(kAbort);
                break;
            }
            last = eval_xr(self, run);
            if (!is(last, NM("isContinue")) || ms <= 0) break;
            taskcondition::wait_state(Deadline::in(static_cast<double>(ms) / 1000.0), [&] {
                return is(self, NM("isPendingStopRequest")) || is(self, NM("isPendingCancelRequest")) ||
                       is(self, NM("isAborting"));
            });
        }
    }
    O teardown = api_executor(self, g_tag.get().attr("eXFTTearDownXTask"));
    if (!teardown.is_none()) {
        clear_cur_user_error(self);
        self.attr(NM("_SetTaskXPhase"))(taskkit_xphase("eXTaskTeardown"));
        O td = eval_xr(self, teardown);
        if (is(td, NM("isAbort"))) last = td;
    }
    if (part(self).invalid() || is(self, NM("isTerminated"))) return;
    if (is(last, NM("isAbort")) || is(self, NM("isAborting")))
        set_condition(self, taskcondition::kFailed);
    else if (is(self, NM("isCanceling")))
        set_condition(self, taskcondition::kCanceled);
    else
        set_condition(self, taskcondition::kDone);
}

O processing_feasibility(H self, H errLog_) {
    if (part(self).invalid()) return feas("eUnfeasible");
    O res = feas("eFeasible");
    O view = py::none();
    if (truth(self.attr(NM("_PcIsLcDelegateModeShutdown"))()))
        res = feas("eLcDelegateUnavailable");
    else if (!truth(self.attr(NM("_PcIsLcCoreOperable"))()))
        res = feas("eLcCoreInoperable");
    else if (is(self, NM("isAborting")))
        res = feas("eAborting");
    else if (is_in_lc_cease_mode(self))
        res = feas("eInCeaseMode");
    if (is(res, NM("isFeasible")) && truth(self.attr(NM("_PcHasLcAnyFailureState"))())) {
        view = self.attr(NM("_PcGetLcCompFrcView"))(lc_comp_id(self), py::arg("atask_") = self);
        if (!view.is_none()) res = feas("eOwnLcCompFailureSet");
    }
    if (is(res, NM("isFeasible")) && !errLog_.is_none() && is(errLog_, NM("hasNoErrorImpact")))
        res = feas("eUnfeasible");
    if (!is(res, NM("isFeasible")) && !errLog_.is_none()) {
        O te = get(self, NM("taskError"));
        O cur = te.is_none() ? py::none() : get(te, NM("_currentErrorEntry"));
        if (!cur.is_none() && cur.is(errLog_))
            errLog_.attr(NM("_UpdateErrorImpact"))(g_impact.get().attr("eNIByOwnerCondition"));
    }
    if (!view.is_none()) view.attr(NM("CleanUp"))();
    return res;
}

void clean_up_on_ctor_failure(H self, const CtorParts& p) {
    for (H o : {p.tskError, p.terrCIF, p.tskBadge, p.utr, p.fwthrdPrf, p.ma, p.md})
        if (o && !o.is_none()) o.attr(NM("CleanUp"))();
    CoreThread& t = part(self);
    t.s = t.bA = t.ma = t.md = t.tp = t.utr = py::none();
    acoretask::abs_core_task_type().attr("_CleanUp")(self);
    bt2::clean_up(self);
}

py::handle xtask_api_executor_type() { return g_executor.get(); }

void bind_xtask(py::module_& m, H cls) {
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_tag.set(tk.attr("_EUTaskApiFuncTag"));
    g_feas.set(tk.attr("_EProcessingFeasibilityID"));
    g_xphase.set(tk.attr("_ETaskXPhaseID"));
    g_exec_cmd.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes").attr("_EExecutionCmdID"));
    g_impact.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls").attr("_EErrorImpact"));
    bind_executor(m);
    auto priv = [](const char* n) { return mangle("_CoreThread", n); };
    auto setm = [&](const char* name, py::cpp_function f) { cls.attr(priv(name).c_str()) = f; };
    setm("__ExecuteXTask", py::cpp_function([](H self) { execute_xtask(self); }, py::is_method(cls)));
    setm("__GetProcessingFeasibility",
         py::cpp_function([](H self, H errLog_) { return processing_feasibility(self, errLog_); }, py::is_method(cls),
                          py::arg("errLog_") = py::none()));
    setm("__EvalXR",
         py::cpp_function([](H self, H xtor_) { return eval_xr(self, xtor_); }, py::is_method(cls), py::arg("xtor_")));
    setm("__ClearCurUserError",
         py::cpp_function([](H self) { return clear_cur_user_error(self); }, py::is_method(cls)));
    setm("__CleanUpOnCtorFailure",
         py::cpp_function(
             [](H self, H tskError_, H terrCIF_, H tskBadge_, H utr_, H fwthrdPrf_, H ma_, H md_) {
                 clean_up_on_ctor_failure(self, {tskError_, terrCIF_, tskBadge_, utr_, fwthrdPrf_, ma_, md_});
             },
             py::is_method(cls), py::kw_only(), py::arg("tskError_") = py::none(), py::arg("terrCIF_") = py::none(),
             py::arg("tskBadge_") = py::none(), py::arg("utr_") = py::none(), py::arg("fwthrdPrf_") = py::none(),
             py::arg("ma_") = py::none(), py::arg("md_") = py::none()));
}

}  // namespace rv::corethread
