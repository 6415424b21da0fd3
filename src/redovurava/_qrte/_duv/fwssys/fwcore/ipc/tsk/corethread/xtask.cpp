// Framework thread: the XTask execution. The private operations of _CoreThread that run an
// application task's phases on the thread that runs it (thread body, run phase, ceasing,
// teardown, the evaluation of execution results, the processing-feasibility test and the
// clean-up after a failed construction) and _XTaskApiExecutor, the executor of one callback.
//
// Everything here runs on the thread that runs the task (its host thread, or the starting
// thread of a synchronous task) and takes no lock of its own. The thread's queries and
// operations, its private fields and its load blocks are reached by name on the object, so
// that the current state is read at each step (other threads change it at any time).
#include <optional>
#include <string_view>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskerror.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskxsheet.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchtlb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/pcfaulthandler.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::corethread {
namespace {

namespace bt2 = basetypes2;
using O = py::object;
using H = py::handle;
using taskcondition::State;

/// An interned attribute name, made once per spelling.
enum Cmd : int { kAbort = -1, kCancel = 0, kStop = 1, kContinue = 2 };

// Classes and members of other modules, kept when the module binds this unit.
Kept g_executor, g_tag, g_guide, g_ctx, g_xphase, g_feas, g_impact_ni, g_xcmd_cls, g_public_xcmd, g_itask_xcp,
    g_is_xt_xcp, g_basekit;

O get(H o, H name) { return getattr_or_none(o, name); }
O cmd(int c) { return basetypes::exec_cmd(c); }
O state_of(State s) { return py::reinterpret_borrow<O>(taskcondition::state(s)); }
void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }
bool isinst(H o, H cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
O member(const Kept& enm, const char* name) { return enm.get().attr(name); }

/// Members read on every run cycle (kept at load).
Kept g_xph_fw, g_tag_run;

// While a thread keeps the members a step stands in for (see Member), the thread's own steps
// (run number, phase, lifecycle-mode check, error evaluation, state change) and fields are
// called and read in C++; a subclass or a replaced member is asked by name.
bool keeps(H self, uint64_t members) { return g_members.keeps(self, members); }
/// The thread's C++ part while it keeps `members`; null otherwise.
CoreThread* own_part(H self, uint64_t members) { return g_members.native<CoreThread>(self, members); }
void set_xphase(H ht, H phase) {
    if (keeps(ht, bit(acoretask::kSetXPhaseMember)))
        acoretask::set_task_xphase(ht, phase);
    else
        ht.attr(NM("_SetTaskXPhase"))(phase);
}

/// `af(*card.args, **card.kwargs)` with the start arguments of the host thread's card: an
/// exact thread's card is read from its part, an exact card's arguments in C++ and handed over
/// as they are (no arguments: a call without any); anything else is asked by name.
O call_with_start_args(H ht, H af) {
    O card;
    if (CoreThread* t = own_part(ht, bit(kXCard)))
        card = t->xc;
    else
        card = ht.attr(NM("_xcard"));
    O args, kwargs;
    if (taskxsheet::read_start_args(card, args, kwargs) && PyTuple_CheckExact(args.ptr()) &&
        PyDict_CheckExact(kwargs.ptr())) {
        return call_app(af, args, kwargs);
    }
    args = card.attr(NM("args"));
    kwargs = card.attr(NM("kwargs"));
    return call_app(af, py::tuple(args), py::dict(kwargs));
}

/// Whether `x` is the execution command `c` (a member of _EExecutionCmdID).
bool is_cmd(H x, int c) { return x.is(basetypes::exec_cmd(c)); }
/// An answer as an execution command: a member stays, anything else is converted.
O as_cmd(O x) {
    if (isinst(x, g_xcmd_cls)) return x;
    return basetypes::class_convert_exec_cmd(x);
}

/// The thread's private fields and queries, by their private names (a subclass may replace
/// them as any other member).
O api_guide(H self) {
    if (CoreThread* t = own_part(self, bit(kApiGuide))) return t->ag;
    return get(self, NM("_CoreThread__ag"));
}
O executor_of(H self, const char* tag) {
    if (own_part(self, bit(kExecutors))) {
        if (executor_table(self).is_none()) return py::none();
        return api_executor(self, std::string_view(tag) == "eXFTRunXTask" ? py::reinterpret_borrow<O>(g_tag_run.get())
                                                                          : member(g_tag, tag));
    }
    O table = get(self, NM("_CoreThread__xtors"));
    if (table.is_none()) return py::none();
    O t = std::string_view(tag) == "eXFTRunXTask" ? py::reinterpret_borrow<O>(g_tag_run.get()) : member(g_tag, tag);
    return table.attr(NM("_GetApiExecutor"))(t);
}
bool in_cease_mode(H self) {
    if (keeps(self, bit(kPrivInCeaseMode))) return is_in_lc_cease_mode(self);
    return is(self, NM("_CoreThread__isInLcCeaseMode"));
}
bool cease_capable(H self) {
    if (keeps(self, bit(kCeaseCapable))) return is_cease_capable(self);
    return is(self, NM("_CoreThread__isCeaseCapable"));
}
long long cease_state(H self) {
    O st = get(self, NM("_CoreThread__lcCeaseState"));
    return st.is_none() ? static_cast<long long>(lcwatchtlb::kNone) : int_value(st);
}

/// The thread's state queries: an exact engine thread's record read in C++ (what the
/// properties answer), any other object asked by name.
using Pred = bool (*)(int);
bool state_q(H self, Pred pred, H name) {
    const int r = acoretask::exact_state(self, pred);
    return r >= 0 ? r != 0 : is(self, name);
}
bool pending_stop(int s) { return s == taskcondition::kPendingStopRequest; }
bool pending_cancel(int s) { return s == taskcondition::kPendingCancelRequest; }
bool invalid(H self) {
    if (CoreThread* t = own_part(self, bit(acoretask::kInvalidMember))) return t->invalid();
    return is(self, NM("_isInvalid"));
}
bool running(H self) { return state_q(self, &taskcondition::is_running, NM("isRunning")); }
bool aborting(H self) { return state_q(self, &taskcondition::is_aborting, NM("isAborting")); }
bool canceling(H self) { return state_q(self, &taskcondition::is_canceling, NM("isCanceling")); }
bool stop_requested(H self) { return state_q(self, &pending_stop, NM("isPendingStopRequest")); }
bool cancel_requested(H self) { return state_q(self, &pending_cancel, NM("isPendingCancelRequest")); }
bool failed(H self) { return state_q(self, &taskcondition::is_failed_state, NM("isFailed")); }
/// isTerminating and isTerminated: read in C++ while the thread keeps the member, by name otherwise.
bool own_state_q(H self, uint64_t member, Pred pred, H name) {
    if (keeps(self, member)) {
        const int r = acoretask::exact_state(self, pred);
        if (r >= 0) return r != 0;
    }
    return is(self, name);
}
bool terminating(H self) {
    return own_state_q(self, bit(kTerminating), &taskcondition::is_terminating, NM("isTerminating"));
}
bool terminated(H self) {
    return own_state_q(self, bit(kTerminated), &taskcondition::is_terminated_state, NM("isTerminated"));
}
/// The thread's last self-check result and whether it is not OK (a member of the result
/// enumeration by its value, anything else by name; none is OK).
Kept g_scr_cls;
O self_check_result(H self) {
    if (CoreThread* t = own_part(self, bit(acoretask::kSelfCheckResultMember))) return t->sr;
    return get(self, NM("_selfCheckResult"));
}
bool scr_not_ok(H scr) {
    if (scr.is_none()) return false;
    if (Py_TYPE(scr.ptr()) == reinterpret_cast<PyTypeObject*>(g_scr_cls.ptr())) return int_value(scr) > 1;
    return is(scr, NM("_isScrNOK"));
}
/// The guide's _SetGetReturnedExecCmd(xcmd, convert): an exact guide in C++, any other by name.
O set_get_returned(H ag, H xcmd, bool convert) {
    O r = taskkit::utask_guide_set_get_returned(ag, xcmd, convert);
    if (r) return r;
    return ag.attr(NM("_SetGetReturnedExecCmd"))(xcmd, py::bool_(convert));
}
/// _PcIsMonitoringLcModeChange of a thread that keeps its own: running or stopping, read in
/// C++; anything else asked by name.
bool monitoring(H self) {
    if (keeps(self, bit(kMonitoring))) {
        const int r = acoretask::exact_state(
            self, [](int s) { return taskcondition::is_running(s) || taskcondition::is_stopping(s); });
        if (r >= 0) return r != 0;
    }
    return lcdelegateclient::pc_is_monitoring_lc_mode_change(self);
}
/// The thread's state change: in C++ while it keeps the members involved, by name otherwise.
void set_condition(H self, State s) { acoretask::check_set_condition(self, s); }
/// The thread's `_CheckNotifyLcFailure()` (whether a failure was notified): in C++ while the thread
/// keeps the task members, by name otherwise.
bool notify_lc_failure(H self) {
    if (acoretask::AbsCoreTask* t = acoretask::exact_part(self)) return truth(t->CheckNotifyLcFailure());
    return truth(self.attr(NM("_CheckNotifyLcFailure"))());
}
/// The API contexts a run sets (members of _ETaskApiContextID, kept at load).
Kept g_ctx_setup, g_ctx_run, g_ctx_teardown, g_ctx_dont_care;
/// `_SetTaskApiContext(ctx)`: in C++ while the thread keeps the member, by name otherwise.
void set_context(H self, const Kept& ctx) {
    if (!acoretask::exact_set_api_context(self, ctx.get())) self.attr(NM("_SetTaskApiContext"))(ctx.get());
}

/// A caught exception as the thread's exception handling takes it: framework exceptions
/// and engine task exceptions as they are, every other one wrapped in _QvxBaseException
/// with its formatted traceback.
/// The guide's isProvidingSetUpXTask: an exact guide in C++, any other by name.
bool provides_setup(H ag) {
    const int r = taskkit::utask_guide_provides(ag, 2);
    return r >= 0 ? r != 0 : is(ag, NM("isProvidingSetUpXTask"));
}
/// The guide's isProvidingTearDownXTask: the same.
bool guide_provides_teardown(H ag) {
    const int r = taskkit::utask_guide_provides(ag, 4);
    return r >= 0 ? r != 0 : is(ag, NM("isProvidingTearDownXTask"));
}

O handled_form(py::error_already_set& e) {
    O x = e.value();
    const bool task_xcp = isinst(x, g_itask_xcp);
    if (task_xcp ? truth(g_is_xt_xcp.get()(x)) : isinst(x, qvxexception::root_base())) return x;
    return qvxexception::wrap(x, logfront::traceback_of(e));
}

// ---------------------------------------------------------------------------------------
// _XTaskApiExecutor

struct Executor : bt2::AbsSlotsObject {
    O ag = py::none(), bTD = py::none(), af = py::none(), fid = py::none(), ht = py::none(), xph = py::none(),
      xh = py::none();
    bool invalid() const { return ag.is_none() || fid.is_none(); }
    void clear() { af = ag = ht = xh = bTD = fid = xph = py::none(); }
};

/// _XTaskApiExecutor's step that the evaluation of an XTask's result runs in C++, and its
/// constructor, which the executor table's making runs in C++. Both run the executor's other
/// internals directly: the exact class only.
NativeMembers g_executor_members("_XTaskApiExecutor", {"_Execute", "__init__"}, NativeMembers::Classes::exact);
constexpr uint64_t kExecute = NativeMembers::bit(0), kExecutorInit = NativeMembers::bit(1);
/// The executor's C++ part: an instance of the class itself without the generic cast.
Executor& X(H self) { return pyinternals::part_of_class<Executor>(self, g_executor); }

/// Binds the callback of the tag from the guide (none after a report when there is none).
O bind_callback(Executor& x) {
    if (x.invalid()) return py::none();
    const char* accessor = nullptr;
    switch (int_value(x.fid)) {
        case 1:
            accessor = "runXTask";
            break;
        case 2:
            accessor = "setUpXTask";
            break;
        case 4:
            accessor = "tearDownXTask";
            break;
        default:
            report(ec::VFE_00243);
            return py::none();
    }
    O cb = get(x.ag, py::str(accessor));
    if (cb.is_none()) {
        report(ec::VFE_00244);
        return py::none();
    }
    x.af = cb;
    return cb;
}

void executor_init(H self, H apiGuide_, H fid_, H xcpHdlr_) {
    bt2::init_root(self);
    Executor& x = X(self);
    x.af = py::none(), x.ag = py::reinterpret_borrow<O>(apiGuide_), x.ht = py::none();
    x.xh = py::reinterpret_borrow<O>(xcpHdlr_), x.bTD = py::bool_(false), x.fid = py::reinterpret_borrow<O>(fid_);
    x.xph = py::none();
    auto refuse = [&](bool with_report, ec::Code code) {
        if (with_report) report(code);
        self.attr("CleanUp")();
    };
    if (!isinst(fid_, g_tag)) return refuse(true, ec::VFE_00236);
    if (xcpHdlr_.is_none()) return refuse(true, ec::VFE_00237);
    if (!isinst(apiGuide_, g_guide)) return refuse(true, ec::VFE_00238);
    O host_thread = get(apiGuide_, NM("_coreThread"));
    if (!is_core_thread(host_thread)) return refuse(true, ec::VFE_00239);
    if (!is(fid_, NM("isXTaskExecutionAPI"))) return refuse(true, ec::VFE_00240);
    if (bind_callback(x).is_none()) return refuse(false, ec::VFE_00244);
    O phase = py::reinterpret_borrow<O>(fid_).attr("MapToTaskExecutionPhaseID")();
    if (is(phase, NM("_isNA"))) return refuse(true, ec::VFE_00241);
    x.ht = host_thread;
    x.xph = phase;
}

/// Abort processing: the task becomes failed by its returned command, and the thread
/// reports its lifecycle failure where one is due.
void proc_xr_abort(Executor& x) {
    O ht = x.ht;
    ht.attr("_CheckSetTaskCondition")(state_of(taskcondition::kFailedByXCmdReturn));
    notify_lc_failure(ht);
}

/// Whether a callback's answer is of a kind that names a command (none, a boolean, or a
/// member of either command enumeration); a boolean is tested before anything integral.
bool command_kind(H res) {
    if (res.is_none() || PyBool_Check(res.ptr())) return true;
    return isinst(res, g_xcmd_cls) || isinst(res, g_public_xcmd);
}

O execute(H self, H /*abortState_*/) {
    Executor& x = X(self);
    if (x.invalid()) return cmd(kAbort);
    if (x.af.is_none()) {
        report(ec::VFE_00242);
        return cmd(kAbort);
    }
    O ht = x.ht, ag = x.ag;
    O res;
    try {
        as_host_error([&] {
            set_xphase(ht, x.xph);
            const long long tag = int_value(x.fid);
            if (tag == 4) {
                if (truth(x.bTD)) {
                    res = cmd(kStop);
                } else {
                    x.bTD = py::bool_(true);
                    res = call_app(x.af);
                }
            } else if (tag == 1 && provides_setup(ag)) {
                res = call_app(x.af);
            } else {
                O af = x.af;  // held: the callback may clean the executor up
                res = call_with_start_args(ht, af);
            }
            if (!command_kind(res)) {
                O ctx = ht.attr("_GetTaskApiContext")().attr("compactName");
                O name = g_basekit.get().attr("_DeCapialize")(ctx);
                O msg = coretdbengine::get_text(tid::eMisc_Shared_BAD_XCMD_RETURN_TYPE)
                            .attr("format")(py::type::handle_of(res).attr("__name__"), name);
                logfront::log_error_ec(coreerrorcodes::code(ec::UE_00258), msg);
                res = cmd(kStop);
            }
            set_xphase(ht, g_xph_fw.get());
            const bool scr_nok = scr_not_ok(self_check_result(ht));
            if (scr_nok) res = g_xcmd_cls.get().attr("MapExecState2ExecCmdID")(ht);
            res = set_get_returned(ag, res, true);
            if (!scr_nok && is_cmd(as_cmd(res), kAbort)) proc_xr_abort(x);
        });
    } catch (py::error_already_set& e) {
        O handled = handled_form(e);
        res = self.attr("_XTaskApiExecutor__HandleXcp")(handled);
    }
    return basetypes::class_convert_exec_cmd(res);
}

O executor_text(H self) {
    Executor& x = X(self);
    if (x.invalid()) return py::none();
    return coretdbengine::get_text(tid::eMisc_Shared_FmtStr_002)
        .attr("format")(py::type::handle_of(self).attr("__name__"), get(x.ht, NM("dtaskName")),
                        get(x.fid, NM("functionName")));
}

/// _XTaskApiExecutor._CleanUp: the executor's links dropped.
void executor_clean_up(H self) { X(self).clear(); }

void bind_executor(py::module_& m) {
    auto cls = bt2::object_class<Executor, bt2::AbsSlotsObject>(m, "_XTaskApiExecutor");
    def_init(cls, &executor_init, py::arg("apiGuide_"), py::arg("fid_"), py::arg("xcpHdlr_"));
    cls.def("_Execute", &execute, py::arg("abortState_") = py::none());
    cls.def("_ToString", &executor_text);
    // run in C++ by the clean-up protocol for the class's own _CleanUp, by name for a replacement
    def_noargs<&executor_clean_up>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &executor_clean_up);
    cls.def_property_readonly(mangle("_XTaskApiExecutor", "__isInvalid").c_str(),
                              [](const Executor& x) { return x.invalid(); });
    cls.def(
        mangle("_XTaskApiExecutor", "__HandleXcp").c_str(), [](Executor& x, O xcp_) { return x.xh(xcp_); },
        py::arg("xcp_"));
    cls.def(mangle("_XTaskApiExecutor", "__procXRAbort").c_str(), [](Executor& x) { proc_xr_abort(x); });
    static const std::pair<const char*, O Executor::*> kFields[] = {
        {"__ag", &Executor::ag}, {"__bTD", &Executor::bTD}, {"__af", &Executor::af}, {"__fid", &Executor::fid},
        {"__ht", &Executor::ht}, {"__xph", &Executor::xph}, {"__xh", &Executor::xh}};
    for (auto& f : kFields) {
        auto field = f.second;
        cls.def_property_readonly(mangle("_XTaskApiExecutor", f.first).c_str(),
                                  [field](const Executor& x) { return x.*field; });
    }
    g_executor.set(cls);
    g_executor_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// Evaluation of execution results, user errors, teardown

/// __EvalXR.
O eval_xr(H self, H executor_, H xres_, H bCheckBefore_, H abortState_, bool bSkipErrProc_) {
    O abort_state =
        abortState_.is_none() ? state_of(taskcondition::kProcessingAborted) : py::reinterpret_borrow<O>(abortState_);
    O ag = api_guide(self);
    auto record = [&](H value) {
        if (!ag.is_none()) set_get_returned(ag, value, false);  // (xcmd_, bApplyConvertBefore_)
    };
    const bool own_executor = !executor_.is_none() && g_executor_members.keeps(executor_, kExecute);
    if (!executor_.is_none() && !own_executor && !isinst(executor_, g_executor)) {
        record(py::none());
        report(ec::VFE_00227);
        return cmd(kAbort);
    }
    if (!xres_.is_none() && !PyBool_Check(xres_.ptr()) && !isinst(xres_, g_xcmd_cls)) {
        record(py::none());
        report(ec::VFE_00228);
        return cmd(kAbort);
    }
    const bool check = !bCheckBefore_.is_none();
    const bool before = check && truth(bCheckBefore_), after = check && !before;
    record(xres_);
    auto mode_check = [&] {
        if (keeps(self, bit(kModeCheck))) return as_cmd(lcdelegateclient::hmpkmu_with(self, &monitoring));
        return as_cmd(self.attr(NM("_HMPKMU"))());
    };
    O res = cmd(kContinue);
    if (before) res = mode_check();
    if (is_cmd(res, kContinue)) {
        if (executor_.is_none()) {
            res = basetypes::class_convert_exec_cmd(xres_);
        } else {
            // the engine's executor runs its step in C++; another is asked by name
            res =
                as_cmd(own_executor ? execute(executor_, abort_state) : O(executor_.attr(NM("_Execute"))(abort_state)));
        }
        // A stop while a cancel request was accepted ends the task canceled, as asked.
        if (is_cmd(res, kStop) && canceling(self)) res = cmd(kCancel);
        if (is_cmd(res, kContinue) && after) res = mode_check();
    }
    bool scr_nok = scr_not_ok(self_check_result(self));
    const bool cease_mode =
        keeps(self, bit(kInCeaseMode)) ? corethread::is_in_lc_cease_mode(self) : is(self, NM("_isInLcCeaseMode"));
    if (is_cmd(res, kContinue) && !aborting(self) && !cease_mode && !bSkipErrProc_) {
        if (keeps(self, bit(kProcErrors)))
            res = as_cmd(pcfaulthandler::proc_errors(self, false));
        else
            res = as_cmd(self.attr(NM("_ProcErrors"))());
        scr_nok = scr_nok && is_cmd(res, kContinue);
    }
    if (scr_nok || is_cmd(res, kContinue)) return res;
    if (is_cmd(res, kAbort)) {
        if (!aborting(self)) {
            if (Py_TYPE(abort_state.ptr()) == Py_TYPE(state_of(taskcondition::kProcessingAborted).ptr()))
                set_condition(self, static_cast<State>(int_value(abort_state)));  // a member of the states
            else
                self.attr(NM("_CheckSetTaskCondition"))(abort_state);
        }
        return res;
    }
    if (running(self) || stop_requested(self) || cancel_requested(self))
        set_condition(self,
                      is_cmd(res, kCancel) ? taskcondition::kProcessingCanceled : taskcondition::kProcessingStopped);
    return res;
}

/// __ClearCurUserError.
bool clear_cur_user_error(H self) {
    O te;
    if (CoreThread* t = own_part(self, bit(acoretask::kErrorMember)))
        te = t->te;
    else
        te = get(self, NM("taskError"));
    if (te.is_none()) return true;
    const int free = coretaskerror::exact_error_free(te);
    if (free > 0 || (free < 0 && is(te, NM("isErrorFree")))) return true;
    if (is(te, NM("isUserError"))) {
        te.attr("ClearError")();
        return true;
    }
    if (!aborting(self) && !failed(self)) {
        if (!coretaskerror::is_app_fatal_error(te)) report(ec::VFE_00988);
        set_condition(self, taskcondition::kProcessingAborted);
        notify_lc_failure(self);
    }
    return false;
}

bool provides_teardown(H self) {
    O ag = api_guide(self);
    return !ag.is_none() && guide_provides_teardown(ag);
}

/// __ExecuteTeardownXTask.
O execute_teardown(H self) {
    if (!provides_teardown(self)) return cmd(kContinue);
    clear_cur_user_error(self);
    O x = executor_of(self, "eXFTTearDownXTask");
    return eval_xr(self, x, py::none(), py::bool_(false), state_of(taskcondition::kTeardownAborted), false);
}

// ---------------------------------------------------------------------------------------
// Run phase

/// The pause after a run cycle: the full frequency, ended early by a stop, cancel or abort
/// request. The engine's own thread class waits on its state record alone (woken by its own
/// changes, not by every task's); another class at every change of a task state.
void run_pause(H self, long long ms) {
    if (ms <= 0) return;
    const Deadline until = Deadline::in(static_cast<double>(ms) / 1000.0);
    auto stop = [&] { return invalid(self) || stop_requested(self) || cancel_requested(self) || aborting(self); };
    taskcondition::TaskCondition* rec = nullptr;
    if (CoreThread* t = own_part(self, bit(acoretask::kInvalidMember) | bit(kPendingStop) | bit(kPendingCancel) |
                                           bit(acoretask::kAbortingMember)))
        rec = taskcondition::change_record(t->tst);
    if (rec)
        taskcondition::wait_state_on(rec, until, stop);
    else
        taskcondition::wait_state(until, stop);
}

/// The thread's exception handling of an exception caught by a phase; answers its command.
O handle_caught(H self, py::error_already_set& e) {
    O x = handled_form(e);
    return self.attr("_HandleXcp")(x, py::arg("bCaughtByApiXtor_") = false);
}

/// __HelperB: the run phase.
O run_phase(H self) {
    O conn = get(self, NM("_utConn"));
    O res = cmd(kContinue);
    O card = get(self, NM("xCard"));
    O freq_obj = card.is_none() ? O(py::int_(0)) : card.attr("runPhaseFreqMS");
    const long long freq = freq_obj.is_none() ? 0 : freq_obj.cast<long long>();
    while (is_cmd(res, kContinue)) {
        bool thread_gone = false, early = false;
        std::optional<py::error_already_set> escaped;
        try {
            as_host_error([&] {
                if (invalid(self)) {
                    thread_gone = true;
                    return;
                }
                if (CoreThread* t = own_part(self, bit(kIncRunNumber))) {
                    // what the base's _IncEuRNumber does (the thread is valid here)
                    t->AbsCoreTask::IncValidRunNumber();
                } else
                    self.attr(NM("_IncEuRNumber"))();
                if (!conn.is_none()) ifxtaskapi::inc_conn_run_number(conn);
                if (!clear_cur_user_error(self)) {
                    early = true;
                    return;
                }
                O pre = aborting(self) ? O(py::none()) : O(py::bool_(running(self)));
                res = eval_xr(self, py::none(), pre, py::none(), py::none(), true);
                if (!is_cmd(res, kContinue)) return;
                O x = executor_of(self, "eXFTRunXTask");
                res = eval_xr(self, x, py::none(), py::bool_(true), state_of(taskcondition::kProcessingAborted), false);
                if (!is_cmd(res, kContinue)) return;
                if (!running(self)) {
                    O post = aborting(self) ? O(py::none()) : O(py::bool_(false));
                    res = eval_xr(self, py::none(), post, py::none(), py::none(), false);
                }
            });
        } catch (py::error_already_set& e) {
            try {
                as_host_error([&] { res = as_cmd(handle_caught(self, e)); });
            } catch (py::error_already_set& e2) {
                escaped.emplace(std::move(e2));
            }
        }
        // Closing step of the cycle.
        if (is_cmd(res, kContinue)) {
            if (freq == 0) {
                res = cmd(kStop);
                if (running(self)) set_condition(self, taskcondition::kProcessingStopped);
            } else {
                run_pause(self, freq);
                if (early || thread_gone) {
                    if (escaped) throw std::move(*escaped);
                    return thread_gone ? cmd(kAbort) : res;
                }
            }
        }
        if (escaped) throw std::move(*escaped);
        if (thread_gone) return cmd(kAbort);
        if (early) break;
    }
    return res;
}

// ---------------------------------------------------------------------------------------
// Ceasing

O cease_tlb(H self) { return get(self, NM("_lcCeaseTLB")); }
void update_cease(H tlb, bool ending) { tlb.attr("UpdateCeaseState")(py::bool_(ending)); }
void hop(H tlb, bool ending) { tlb.attr("HopToNextCeaseState")(py::arg("bEnding_") = py::bool_(ending)); }
long long cease_cycle_ms(H self) {
    O card = get(self, NM("xCard"));
    O ms = card.is_none() ? O(py::none()) : get(card, NM("cyclicCeaseTimespanMS"));
    return ms.is_none() ? 20 : ms.cast<long long>();
}
/// One cease wait cycle: the alive counter counts the cycle, then the thread sleeps.
void cease_cycle(H tlb, long long ms) {
    tlb.attr("IncrementCeaseAliveCounter")();
    // timed pause: the cease mode's cadence (the guard watches the alive counter move once per cycle)
    taskkit::sleep_ms(ms);
}

/// __HelperC: enter the cease mode.
void enter_cease_mode(H self) {
    if (invalid(self)) return;
    O dyn = dyn_block(self);
    bool csds = !dyn.is_none() && is(dyn, NM("_isCsdsEnabled"));
    if (notify_lc_failure(self)) csds = true;
    if (!in_cease_mode(self) && cease_capable(self) && csds)
        self.attr("_CreateCeaseTLB")(py::arg("bEnding_") = py::bool_(aborting(self)));
}

/// __HelperD: prepare ceasing.
void prepare_ceasing(H self) {
    if (!in_cease_mode(self)) return;
    O tlb = cease_tlb(self);
    if (tlb.is_none()) return;
    if (cease_state(self) != lcwatchtlb::kRFTPrepareCeasing) {
        report(ec::VFE_00233);
        update_cease(tlb, true);
        return;
    }
    if (is(tlb, NM("_isCsdsEnabled"))) {
        for (;;) {
            tlb = cease_tlb(self);
            if (tlb.is_none()) return;
            cease_cycle(tlb, 20);
            tlb = cease_tlb(self);
            if (tlb.is_none()) return;
            if (!is(tlb, NM("_isCsdsRunning"))) {
                update_cease(tlb, true);
                break;
            }
            if (is(tlb, NM("_isCeasingGateOpened"))) break;
        }
    }
    hop(tlb, aborting(self));
}

/// __HelperE: enter ceasing, with the teardown at the pre-shutdown gate.
void enter_ceasing(H self) {
    if (!in_cease_mode(self)) return;
    O tlb = cease_tlb(self);
    if (tlb.is_none()) return;
    if (cease_state(self) != lcwatchtlb::kEnterCeasing) {
        report(ec::VFE_00234);
        update_cease(tlb, true);
        return;
    }
    hop(tlb, aborting(self));
    bool teardown_done = false;
    const long long ms = cease_cycle_ms(self);
    while (!(tlb = cease_tlb(self)).is_none() && is(tlb, NM("_isCeasing"))) {
        cease_cycle(tlb, ms);
        if (invalid(self)) break;
        tlb = cease_tlb(self);
        if (tlb.is_none()) break;
        if (!is(tlb, NM("_isCeasing"))) {
            update_cease(tlb, true);
            break;
        }
        if (!teardown_done && is(tlb, NM("_isPreShutdownGateOpened"))) {
            if (!truth(self.attr("_PcHasLcAnyFailureState")()) && !aborting(self)) execute_teardown(self);
            tlb = cease_tlb(self);
            if (tlb.is_none()) break;
            hop(tlb, aborting(self));
            teardown_done = true;
            continue;
        }
        if (is(tlb, NM("_isShutdownGateOpened"))) break;
    }
    tlb = cease_tlb(self);
    if (tlb.is_none()) return;
    hop(tlb, aborting(self));
}

/// __HelperF: ending cease.
void ending_cease(H self) {
    if (!in_cease_mode(self)) return;
    O tlb = cease_tlb(self);
    if (tlb.is_none()) return;
    if (!is(tlb, NM("_isEndingCease"))) {
        report(ec::VFE_00235);
        if (is(tlb, NM("_isDeceased"))) return;
        update_cease(tlb, true);
    }
    const long long ms = cease_cycle_ms(self);
    while (!(tlb = cease_tlb(self)).is_none() && is(tlb, NM("_isCsdsRunning")) &&
           !is(tlb, NM("_isCsdsShutdownGateOpened"))) {
        cease_cycle(tlb, ms);
        if (invalid(self)) break;
        tlb = cease_tlb(self);
        if (tlb.is_none() || is(tlb, NM("_hpDivAA"))) break;
    }
    tlb = cease_tlb(self);
    if (tlb.is_none()) return;
    hop(tlb, true);
}

/// __HelperG: the cease sequence.
void cease_sequence(H self) {
    if (invalid(self) || !in_cease_mode(self)) return;
    if (cease_state(self) == lcwatchtlb::kRFTPrepareCeasing) prepare_ceasing(self);
    if (cease_state(self) == lcwatchtlb::kEnterCeasing) enter_ceasing(self);
    if (cease_state(self) == lcwatchtlb::kEndingCease) ending_cease(self);
    if (cease_state(self) != lcwatchtlb::kDeceased) report(ec::VFE_00232);
}

// ---------------------------------------------------------------------------------------
// Thread body

/// __HelperA: the setup step.
O setup_step(H self) {
    O ag = api_guide(self);
    if (ag.is_none() || !provides_setup(ag)) return cmd(kContinue);
    O x = executor_of(self, "eXFTSetUpXTask");
    return eval_xr(self, x, py::none(), py::bool_(false), state_of(taskcondition::kSetupAborted), false);
}

/// The body's phases: the set-up, the run phase while the task runs, and the teardown unless
/// the task aborts, ceases or a coordinated shutdown has taken over.
void phases(H self) {
    set_context(self, g_ctx_setup);
    setup_step(self);
    set_context(self, g_ctx_dont_care);
    if (!running(self)) return;
    set_context(self, g_ctx_run);
    run_phase(self);
    set_context(self, g_ctx_dont_care);
    if (aborting(self) || in_cease_mode(self)) return;
    if (cease_capable(self)) {
        O dyn = dyn_block(self);
        if (!dyn.is_none() && is(dyn, NM("_isCsdsEnabled"))) return;
    }
    if (!provides_teardown(self)) return;
    set_context(self, g_ctx_teardown);
    execute_teardown(self);
    set_context(self, g_ctx_dont_care);
}

/// The body's closing steps, after the phases: an abort when the task is not terminating yet,
/// the start semaphore given back, the detach of a driving XTask from the task manager, the
/// cease mode and its sequence, then the final state (done, failed or canceled).
void closing_steps(H self) {
    if (invalid(self)) {
        report(ec::VFE_00225);
        return;
    }
    if (!terminating(self)) set_condition(self, taskcondition::kProcessingAborted);
    give_pending_start_sem(self);
    if (terminated(self) && provides_teardown(self)) {
        O emblem = get(self, NM("taskEmblem"));
        if (!emblem.is_none() && is(emblem, NM("isDrivingXTask"))) {
            // Without a lifecycle proxy the client has no task manager to give: nothing
            // to detach from then.
            O tmgr = self.attr("_PcGetTTaskBoard")();
            if (truth(tmgr)) tmgr.attr("_DetachTask")(self);
        }
    }
    enter_cease_mode(self);
    cease_sequence(self);
    if (invalid(self)) {
        report(ec::VFE_00226);
        return;
    }
    State final_state = taskcondition::kDone;
    if (aborting(self))
        final_state = taskcondition::kFailed;
    else if (canceling(self))
        final_state = taskcondition::kCanceled;
    set_condition(self, final_state);
}

O clean_up_on_ctor_failure_py(H self, O tskError_, O terrCIF_, O tskBadge_, O utr_, O fwthrdPrf_, O ma_, O md_) {
    CtorParts parts{tskError_, terrCIF_, tskBadge_, utr_, fwthrdPrf_, ma_, md_};
    clean_up_on_ctor_failure(self, parts);
    return py::none();
}

void bind_thread_ops(H cls) {
    const O N = py::none();
    // The fields the XTask execution reads, under their private names (read-only).
    for (auto [name, field] : {std::pair{"__ag", &CoreThread::ag}, {"__xtors", &CoreThread::xtors}}) {
        if (PyObject_HasAttrString(cls.ptr(), mangle("_CoreThread", name).c_str())) continue;
        cls.attr(mangle("_CoreThread", name).c_str()) = host("builtins", "property")(
            py::cpp_function([field = field](H self) { return part(self).*field; }, py::arg("self")));
    }
    auto def = [&](const char* name, py::cpp_function f) { cls.attr(mangle("_CoreThread", name).c_str()) = f; };
    def("__ExecuteXTask", py::cpp_function([](H self) { execute_xtask(self); }, py::is_method(cls),
                                           py::name(mangle("_CoreThread", "__ExecuteXTask").c_str())));
    def("__EvalXR", py::cpp_function(
                        [](H self, H executor_, H xres_, H bCheckBefore_, H abortState_, H bSkipErrProc_) {
                            return eval_xr(self, executor_, xres_, bCheckBefore_, abortState_, truth(bSkipErrProc_));
                        },
                        py::is_method(cls), py::name(mangle("_CoreThread", "__EvalXR").c_str()),
                        py::arg("executor_") = N, py::arg("xres_") = N, py::arg("bCheckBefore_") = N,
                        py::arg("abortState_") = N, py::arg("bSkipErrProc_") = false));
    def("__ExecuteTeardownXTask", py::cpp_function([](H self) { return execute_teardown(self); }, py::is_method(cls),
                                                   py::name(mangle("_CoreThread", "__ExecuteTeardownXTask").c_str())));
    def("__ClearCurUserError", py::cpp_function([](H self) { return clear_cur_user_error(self); }, py::is_method(cls),
                                                py::name(mangle("_CoreThread", "__ClearCurUserError").c_str())));
    def("__GetProcessingFeasibility",
        py::cpp_function([](H self, H errLog_) { return processing_feasibility(self, errLog_); }, py::is_method(cls),
                         py::name(mangle("_CoreThread", "__GetProcessingFeasibility").c_str()),
                         py::arg("errLog_") = N));
    def("__CleanUpOnCtorFailure",
        py::cpp_function(&clean_up_on_ctor_failure_py, py::is_method(cls),
                         py::name(mangle("_CoreThread", "__CleanUpOnCtorFailure").c_str()), py::arg("tskError_") = N,
                         py::arg("terrCIF_") = N, py::arg("tskBadge_") = N, py::arg("utr_") = N,
                         py::arg("fwthrdPrf_") = N, py::arg("ma_") = N, py::arg("md_") = N));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The unit's interface

void execute_xtask(py::handle self) {
    std::optional<py::error_already_set> pending;
    try {
        as_host_error([&] { phases(self); });
    } catch (py::error_already_set& e) {
        try {
            as_host_error([&] { handle_caught(self, e); });
        } catch (py::error_already_set& e2) {
            pending.emplace(std::move(e2));
        }
    }
    // An exception raised by a closing step leaves at once (a pending one is dropped).
    closing_steps(self);
    if (pending) throw std::move(*pending);
}

py::object processing_feasibility(py::handle self, py::handle errLog_) {
    const char* answer = nullptr;  // none: feasible so far
    if (invalid(self))
        answer = "eUnfeasible";
    else if (truth(self.attr("_PcIsLcDelegateModeShutdown")()))
        answer = "eLcDelegateUnavailable";
    else if (!truth(self.attr("_PcIsLcCoreOperable")()))
        answer = "eLcCoreInoperable";
    else if (aborting(self))
        answer = "eAborting";
    else if (in_cease_mode(self))
        answer = "eInCeaseMode";
    O view = py::none();
    if (!answer && truth(self.attr("_PcHasLcAnyFailureState")())) {
        view = self.attr("_PcGetLcCompFrcView")(self.attr("_GetLcCompID")(), py::arg("atask_") = self);
        if (!view.is_none()) answer = "eOwnLcCompFailureSet";
    }
    if (!answer && !errLog_.is_none() && is(errLog_, NM("hasNoErrorImpact"))) answer = "eUnfeasible";
    if (answer && !errLog_.is_none() && truth(errLog_.attr("IsMyTaskError")(get(self, NM("dtaskUID")))))
        errLog_.attr("_UpdateErrorImpact")(g_impact_ni.get());
    if (!view.is_none()) view.attr("CleanUp")();
    return member(g_feas, answer ? answer : "eFeasible");
}

void clean_up_on_ctor_failure(py::handle self, const CtorParts& parts) {
    for (H piece : {parts.tskError, parts.terrCIF, parts.tskBadge, parts.utr, parts.fwthrdPrf, parts.ma, parts.md})
        if (piece && !piece.is_none()) piece.attr("CleanUp")();
    CoreThread& t = corethread::part(self);
    t.s = py::none(), t.bA = py::none(), t.ma = py::none(), t.md = py::none(), t.tp = py::none(), t.utr = py::none();
    acoretask::abs_clean_up(self);
    self.attr("CleanUp")();
}

py::handle xtask_api_executor_type() { return loaded(g_executor, "corethread"); }

py::object new_xtask_api_executor(py::handle apiGuide, py::handle fid, py::handle xcpHdlr) {
    if (!g_executor_members.type_keeps(g_executor.get(), kExecutorInit))
        return g_executor.get()(apiGuide, fid, xcpHdlr);
    O x = pyinternals::allocate(g_executor);
    executor_init(x, apiGuide, fid, xcpHdlr);
    return x;
}

/// The error evaluation's reads of an exact engine thread that owns it, answered from its parts
/// as its properties answer them (see pcfaulthandler::OwnerQueries); any other owner: -1 or a
/// null object (asked by name).
int owner_aborting(H self) {
    if (!keeps(self, bit(acoretask::kAbortingMember))) return -1;
    return aborting(self) ? 1 : 0;
}
O owner_mapped(H self) {
    using namespace acoretask;
    if (!keeps(self, bit(kInvalidMember) | bit(kInCeaseModeMember) | bit(kCeaseBlockMember) | bit(kRunningMember) |
                         bit(kAbortingMember) | bit(kFailed) | bit(kCanceling)))
        return O();
    if (invalid(self)) return cmd(kAbort);
    if (is_in_lc_cease_mode(self)) {
        O tlb = acoretask::part(self).ctlb;
        return cmd(!tlb.is_none() && is(tlb, NM("_isEndingCease")) ? kAbort : kStop);
    }
    if (running(self)) return cmd(kContinue);
    if (aborting(self) || failed(self)) return cmd(kAbort);
    return cmd(canceling(self) ? kCancel : kStop);
}
O owner_emblem(H self) {
    if (CoreThread* t = own_part(self, bit(acoretask::kEmblemMember))) return t->tb;
    return O();
}
O owner_error(H self) {
    if (CoreThread* t = own_part(self, bit(acoretask::kErrorMember))) return t->te;
    return O();
}

void bind_xtask(py::module_& m, py::handle cls) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    pcfaulthandler::set_owner_queries({&owner_aborting, &owner_mapped, &owner_emblem, &owner_emblem, &owner_error});
    g_tag.set(tk.attr("_EUTaskApiFuncTag"));
    g_guide.set(tk.attr("_UTaskApiGuide"));
    g_ctx.set(tk.attr("_ETaskApiContextID"));
    g_ctx_setup.set(g_ctx.get().attr("eSetup"));
    g_ctx_run.set(g_ctx.get().attr("eRun"));
    g_ctx_teardown.set(g_ctx.get().attr("eTeardown"));
    g_ctx_dont_care.set(g_ctx.get().attr("eDontCare"));
    g_xphase.set(tk.attr("_ETaskXPhaseID"));
    g_xph_fw.set(g_xphase.get().attr("eFwHandling"));
    g_tag_run.set(g_tag.get().attr("eXFTRunXTask"));
    g_feas.set(tk.attr("_EProcessingFeasibilityID"));
    g_impact_ni.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls")
                        .attr("_EErrorImpact")
                        .attr("eNIByOwnerCondition"));
    g_xcmd_cls.set(py::type::of(basetypes::exec_cmd(kContinue)));
    g_scr_cls.set(tk.attr("_ETaskSelfCheckResultID"));
    py::module_ qvx = py::module_::import("quarvex");
    g_public_xcmd.set(qvx.attr("EExecutionCmdID"));
    g_itask_xcp.set(qvx.attr("ITaskException"));
    g_is_xt_xcp.set(py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception").attr("_IsXTXcp"));
    g_basekit.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.basekit").attr("_BaseKit"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb");
    bind_executor(m);
    bind_thread_ops(cls);
}

}  // namespace rv::corethread
