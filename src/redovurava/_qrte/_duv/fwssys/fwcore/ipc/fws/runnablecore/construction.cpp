// Runnable core: the callback predicates and the execution plan's steps, the construction of a
// runnable, its task binding and task operations (start, stop, join, the text form), the
// processing feasibility, the task state and cease load block it sets, and its clean-up.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskerror.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskprf.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskxsheet.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corequeue.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/sync.hpp"

namespace rv::runnablecore {

namespace bt2 = basetypes2;
using namespace internal;

namespace {

// ---------------------------------------------------------------------------------------
// Callback predicates

}  // namespace

bool internal::provides(py::handle self, py::handle name) { return truth(get(self, name)); }

namespace internal {

/// The guide's callback predicates with the _ERblApiFuncTag bit each tests.
const std::pair<const char*, int> kGuidePredicates[] = {{"_isProvidingRunExecutable", 0},
                                                        {"_isProvidingSetUpRunnable", 1},
                                                        {"_isProvidingTearDownRunnable", 2},
                                                        {"_isProvidingOnTimeoutExpired", 7},
                                                        {"_isProvidingOnRunProgressNotification", 8},
                                                        {"_isProvidingProcFwcErrorHandlerCallback", 11},
                                                        {"_isProvidingRunCeaseIteration", 10},
                                                        {"_isProvidingPrepareCeasing", 9},
                                                        {"_isProvidingProcessInternalQueue", 5},
                                                        {"_isProvidingProcessInternalMsg", 3},
                                                        {"_isProvidingProcessExternalQueue", 6},
                                                        {"_isProvidingProcessExternalMsg", 4}};

}  // namespace internal

namespace {

/// The step map of the execution plan from the runnable's own predicates.
py::dict build_steps(py::handle self) {
    py::dict d;
    for (py::handle step : py::reinterpret_borrow<py::tuple>(g_steps_all.get())) d[step] = false;
    auto on = [&](const char* step) { d[member(g_step, step)] = true; };
    const bool run = provides(self, NM("_isProvidingRunExecutable"));
    if (provides(self, NM("_isProvidingSetUpRunnable"))) on("eSetUpExecutable");
    if (provides(self, NM("_isProvidingTearDownRunnable"))) on("eTeardownExecutable");
    if (provides(self, NM("_isProvidingCustomManagedExternalQueue"))) {
        on("eCustomManagedExternalQueue");
    } else {
        on("eRunExecutable");
        if (provides(self, NM("_isProvidingAutoManagedExternalQueue")))
            on(run ? "eAutoManagedExternalQueue_By_RunExecutable" : "eAutoManagedExternalQueue");
    }
    if (provides(self, NM("_isProvidingCustomManagedInternalQueue")))
        on(run ? "eCustomManagedInternalQueue_By_RunExecutable"
               : "eCustomManagedInternalQueue_By_AutoManagedExternalQueue");
    else if (provides(self, NM("_isProvidingAutoManagedInternalQueue")))
        on(run ? "eAutoManagedInternalQueue_By_RunExecutable"
               : "eAutoManagedInternalQueue_By_AutoManagedExternalQueue");
    return d;
}

// ---------------------------------------------------------------------------------------
// Construction

/// The first tag that is not a callback of the runnable's execution (isRunnableExecutionAPI).
constexpr long long kPrepareCeasingTag = 1LL << 9;

void refusal_clean_up(py::handle self) {
    AbsRunnable& r = R(self);
    if (!r.xtors.is_none()) {
        r.xtors.attr("CleanUp")();
        r.xtors = py::none();
    }
    if (!r.xp.is_none()) {
        r.xp.attr("CleanUp")();
        r.xp = py::none();
    }
    if (!r.ag.is_none() && !get(r.ag, NM("apiMask")).is_none()) {
        r.ag.attr("CleanUp")();
        r.ag = py::none();
    }
    static_cast<pcfaulthandler::PcFaultHandler&>(r).clean_up();
    bt2::clean_up(self);
}

}  // namespace

namespace internal {

void construct(py::handle self, py::object rblType_, py::object utaskConn_, py::object rblXM_, py::handle runLogAlert_,
               py::handle txCard_, py::handle doSkipSetup_) {
    {
        AbsRunnable& r = R(self);
        r.a = r.s = r.xq = r.iq = r.md = r.ag = r.t = r.utc = r.rn = r.tp = r.xp = r.xtors = r.xc = r.cbr = r.ft =
            py::none();
    }
    g_xunit.get().attr("__init__")(self);
    pcfaulthandler::init_handler(self, &static_cast<pcfaulthandler::PcFaultHandler&>(R(self)));
    g_da_type.get().attr("__init__")(self);
    if (truth(doSkipSetup_)) return;
    AbsRunnable& r = R(self);
    auto refuse = [&](ec::Code code) {
        report(code);
        refusal_clean_up(self);
    };
    if (rblType_.is_none())
        rblType_ = member(g_rbl_type, "eUserRbl");
    else if (!isinst(rblType_, g_rbl_type))
        return refuse(ec::VFE_00091);
    if (!runLogAlert_.is_none() && !isinst(runLogAlert_, g_time_alert)) return refuse(ec::VFE_00092);
    py::object card;
    if (!txCard_.is_none()) {
        if (!isinst(txCard_, g_xsheet) || !is(txCard_, NM("isValid"))) return refuse(ec::VFE_00093);
        card = taskxsheet::exact_clone(txCard_);  // an exact card in C++, any other by name
        if (!card) card = txCard_.attr(NM("_Clone"))();
    } else {
        card = g_xsheet.get()();
    }
    const bool xtask = is(rblType_, NM("isXTaskRunnable"));
    if (xtask || !utaskConn_.is_none()) {
        if (!xtask || !isinst(utaskConn_, g_utconn)) return refuse(ec::VFE_00095);
        py::object agent = get(utaskConn_, NM("_utAgent"));
        if (!isinst(agent, g_utagent) || !is(agent, NM("isAttachedToFW"))) return refuse(ec::VFE_00096);
    }
    if (ssyscommons::is_subsys_msg_disabled()) {
        if (rblXM_.is_none()) rblXM_ = g_tag.get().attr("DefaultApiMask")();
        for (const char* t : {"eRFTProcessExternalMsg", "eRFTProcessInternalMsg", "eRFTProcessExternalQueue",
                              "eRFTProcessInternalQueue"})
            rblXM_ = g_tag.get().attr("AddApiFuncTag")(rblXM_, member(g_tag, t));
    }
    if (!rblXM_.is_none() && !isinst(rblXM_, g_tag)) return refuse(ec::VFE_00098);
    r.ag = taskkit::make_rbl_guide(self, rblXM_);
    if (get(r.ag, NM("apiMask")).is_none()) return refusal_clean_up(self);
    // An exact guide's predicates are the bits of its mask.
    const long long guide_bits = taskkit::rbl_guide_bits(r.ag);
    auto g = [&](const char* n) {
        if (guide_bits >= 0)
            for (const auto& [name, bit] : kGuidePredicates)
                if (std::strcmp(name, n) == 0) return ((guide_bits >> bit) & 1) != 0;
        return truth(r.ag.attr(n));
    };
    if (is(rblType_, NM("isCoreMainRunnable")) &&
        !(g("_isProvidingRunCeaseIteration") && g("_isProvidingPrepareCeasing") &&
          g("_isProvidingProcFwcErrorHandlerCallback")))
        return refuse(ec::VFE_00099);
    if (g("_isProvidingProcessInternalMsg") && g("_isProvidingProcessInternalQueue")) return refuse(ec::VFE_00127);
    if (g("_isProvidingProcessExternalMsg") && g("_isProvidingProcessExternalQueue")) return refuse(ec::VFE_00128);
    if (g("_isProvidingRunExecutable") && g("_isProvidingProcessExternalQueue")) return refuse(ec::VFE_00129);
    if (!(g("_isProvidingRunExecutable") || g("_isProvidingProcessExternalQueue") ||
          g("_isProvidingProcessExternalMsg")))
        return refuse(ec::VFE_00130);
    r.xp = make_plan(build_steps(self));
    if (r.xp.is_none()) return refusal_clean_up(self);
    py::dict xtors;
    py::object handler = get(self, NM("_HandleXcp"));
    for (py::handle tag : py::reinterpret_borrow<py::tuple>(g_tags_all.get())) {
        if (guide_bits >= 0) {
            // isRunnableExecutionAPI and the guide's test, on the tag's value.
            const long long v = int_value(tag);
            if (v == 0 || v >= kPrepareCeasingTag || (guide_bits & v) == 0) continue;
        } else {
            if (!is(tag, NM("isRunnableExecutionAPI"))) continue;
            if (!truth(r.ag.attr("_IsProvidingApiFunction")(tag))) continue;
        }
        xtors[tag] = make_executor(py::bool_(xtask), r.ag, tag, handler);
    }
    r.xtors = make_table(xtors);
    if (r.xtors.is_none()) return refusal_clean_up(self);
    r.t = rblType_;
    r.md = lockres::new_mutex(lockorder::Rank::runnable_data);
    r.xc = card;
    r.utc = utaskConn_;
    if (is(rblType_, NM("isFwDispatcherRunnable"))) {
        g_rbl.get().attr(mangle("_AbsRunnable", "__FwDispRbl").c_str()) = self;
        g_item.get().attr("_FwDispInst") = self;
    }
}

// ---------------------------------------------------------------------------------------
// Task binding and task operations

bool startable(const AbsRunnable& r) {
    if (r.ft.is_none()) return !r.tp.is_none();
    return is(r.ft, NM("isValid")) && !is(r.ft, NM("isStarted"));
}

py::object start(py::handle self) {
    AbsRunnable& r = R(self);
    if (!startable(r)) {
        ureport(ec::VUE_00007);
        return py::none();
    }
    if (r.ft.is_none() && r.tp.is_none()) {
        report(ec::VFE_00121);
        return py::none();
    }
    py::handle tm = taskboard::ttaskboard();
    if (!tm) return py::bool_(false);  // no task manager: nothing can start
    py::handle board = tm;
    if (r.ft.is_none())
        return py::bool_(!board.attr("CreateTask")(py::arg("fwtPrf_") = r.tp, py::arg("bStart_") = true).is_none());
    return board.attr("StartTask")(get(r.ft, NM("dtaskUID")));
}

void stop(py::handle self, py::handle bCancel_, py::handle bCleanupDriver_) {
    AbsRunnable& r = R(self);
    if (r.ft.is_none()) return;
    py::handle tm = taskboard::ttaskboard();
    if (!tm) return;
    tm.attr("StopTask")(get(r.ft, NM("dtaskUID")), py::arg("bCancel_") = bCancel_,
                        py::arg("bRemoveTask_") = bCleanupDriver_);
}

void join(py::handle self, py::handle timeout_) {
    AbsRunnable& r = R(self);
    if (r.ft.is_none()) return;
    if (is(r.ft, NM("isEnclosingStartupThread"))) return ureport(ec::VUE_00008);
    py::object to = py::none();
    if (!timeout_.is_none()) to = g_timeout.get().attr("CreateTimeout")(timeout_);
    py::handle tm = taskboard::ttaskboard();
    if (!tm) return;
    tm.attr("JoinTask")(get(r.ft, NM("dtaskUID")), py::arg("timeout_") = to);
}

py::object to_string(py::handle self, py::handle bCompact_) {
    AbsRunnable& r = R(self);
    if (r.t.is_none()) return class_name(self);
    py::object txt;
    py::object e = task_emblem(r);
    if (!e.is_none())
        txt = e.attr("ToString")(py::arg("bCompact_") = bCompact_);
    else if (!r.tp.is_none())
        txt = get(r.tp, NM("dtaskName"));
    else
        return class_name(self);
    if (txt.is_none()) return class_name(self);
    return text(tid::eMisc_TNPrefix_Runnable) + txt;
}

// ---------------------------------------------------------------------------------------
// Feasibility, task state, cease load blocks

py::object processing_feasibility(py::handle self, py::handle errLog_) {
    AbsRunnable& r = R(self);
    const char* res = "eFeasible";
    if (r.t.is_none())
        res = "eUnfeasible";
    else if (truth(self.attr(NM("_PcIsLcDelegateModeShutdown"))()))
        res = "eLcDelegateUnavailable";
    else if (!truth(self.attr(NM("_PcIsLcCoreOperable"))()))
        res = "eLcCoreInoperable";
    else if (RV_TASK_IS(r, isAborting))
        res = "eAborting";
    else if (in_cease_mode(r) && (!is(r.t, NM("isCoreMainRunnable")) || !is(cease_state(r), NM("_isCeasing"))))
        res = "eInCeaseMode";
    py::object view = py::none();
    if (std::string(res) == "eFeasible" && truth(self.attr(NM("_PcHasLcAnyFailureState"))())) {
        view = self.attr(NM("_PcGetLcCompFrcView"))(r.t.attr(NM("toLcCompID")), py::arg("atask_") = r.ft);
        if (!view.is_none()) res = "eOwnLcCompFailureSet";
    }
    if (std::string(res) == "eFeasible" && !errLog_.is_none() && is(errLog_, NM("hasNoErrorImpact")))
        res = "eUnfeasible";
    if (std::string(res) != "eFeasible" && !errLog_.is_none() && truth(errLog_.attr("IsMyTaskError")(task_id(r)))) {
        errLog_.attr("_UpdateErrorImpact")(g_ni_owner.get());
    }
    if (!view.is_none()) view.attr("CleanUp")();
    return member(g_feas, res);
}

}  // namespace internal

py::object internal::set_task_condition(py::handle self, py::handle newState_) {
    AbsRunnable& r = R(self);
    if (!basekit::is_instance(newState_, g_state, true)) return py::none();
    if (r.ft.is_none() || task_emblem(r).is_none()) return py::none();
    if (int_value(newState_) < int_value(member(g_state, "eProcessingCanceled"))) {
        report(ec::VFE_00110);
        return py::none();
    }
    if (!RV_TASK_IS(r, isStopping) && !RV_TASK_IS(r, isAborting) && !is(r.t, NM("isFwDispatcherRunnable")))
        withdraw_default_filter(self);
    return R(self).ft.attr("_CheckSetTaskCondition")(newState_);
}

namespace {}  // namespace

py::object internal::create_cease_tlb(py::handle self, py::handle bEnding_) {
    AbsRunnable& r = R(self);
    if (r.ft.is_none()) return py::none();
    return r.ft.attr("CreateLcCeaseTLB")(py::arg("md_") = r.md, py::arg("bEnding_") = bEnding_);
}

namespace internal {

// ---------------------------------------------------------------------------------------
// Clean-up

void rbl_clean_up(py::handle self) {
    if (R(self).t.is_none()) return;
    // The mutex and the cease flag are read before anything is released: in the cease mode
    // the task's cease load block shares the mutex, so it outlives the runnable's link.
    py::object md = R(self).md;
    const bool ceasing = in_cease_mode(R(self));
    // The key of the run's pause, read before the link goes: the bound task's record, else
    // that of the last exact task bound (a run that paused under it waits on that key).
    const void* rec = task_record(R(self));
    if (!rec) rec = R(self).lrec;
    // A run waiting for its first external entry is woken to look again once the links are gone.
    py::object xq = R(self).xq;
    // The error handler shares the data mutex; its clean-up drops the link, outside the mutex.
    static_cast<pcfaulthandler::PcFaultHandler&>(R(self)).clean_up();
    // The links are taken and cleared under the mutex as one update; the parts they led to are
    // cleaned up once it is given back, as their members (a connection's or part's replacement
    // among them) may run application code.
    std::array<py::object, 5> parts;
    py::object utc;
    {
        lockresb::ResourceHold hold(md);
        AbsRunnable& r = R(self);
        parts = {std::move(r.cbr), std::move(r.xc), std::move(r.xtors), std::move(r.xp), std::move(r.ag)};
        utc = std::move(r.utc);
        r.a = r.s = r.t = r.ag = r.iq = r.md = r.rn = r.ft = r.tp = r.xc = r.xp = r.xq = r.cbr = r.utc = r.xtors =
            py::none();
    }
    for (const py::object& o : parts)
        if (o && !o.is_none()) o.attr(NM("CleanUp"))();
    if (utc && !utc.is_none()) {
        utc.attr(NM("_DisconnectUTask"))();
        utc.attr(NM("CleanUp"))();
    }
    if (!md.is_none() && !ceasing) md.attr(NM("CleanUp"))();
    // A run pausing on another thread looks again and ends. Without any exact task bound, its
    // pauses waited unkeyed, which every signal wakes.
    taskcondition::signal_state_change(rec);
    if (!xq.is_none()) corequeue::kick(xq);
}

}  // namespace internal
}  // namespace rv::runnablecore
