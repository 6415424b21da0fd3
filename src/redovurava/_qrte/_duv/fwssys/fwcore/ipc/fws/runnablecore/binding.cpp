// Runnable core: the binding of _AbsRunnable (its type set-up, the execution unit's hooks, the
// callback predicates, the error handler, lifecycle client and dispatch agent members, the run
// and its steps, the fields and accessors, the operations).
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

/// _AbsRunnable's type set-up: the root check of object_class does not apply (the class
/// reaches the root twice; the first root part is at the start of the object).
void rbl_type_setup(PyHeapTypeObject* heap_type) {
    bt2::finalizing_type_setup(heap_type);
    pyinternals::neutral_state_setup<AbsRunnable, AbsRunnable>(heap_type);
}

}  // namespace

namespace {

/// The execution unit's hooks: its state queries, values and operations.
void bind_unit_hooks(RunnableClass& cls) {
    const py::object N = py::none();
    fast(cls).def_property_readonly("_isAttachedToFW",
                                    [](const AbsRunnable& r) { return !r.t.is_none() && !r.tp.is_none(); });
    for (const char* q :
         {"isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled", "isFailed", "isStopping", "isCanceling",
          "isAborting", "isTerminated", "isTerminating", "isAlive", "isPendingStopRequest", "isPendingCancelRequest"}) {
        py::object name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(q));
        fast(cls).def_property_readonly((std::string("_") + q).c_str(),
                                        [name](const AbsRunnable& r) { return task_is(r, name); });
    }
    fast(cls)
        .def_property_readonly("_taskUID", [](const AbsRunnable& r) { return task_id(r); })
        .def_property_readonly("_taskName", &runnable_name)
        .def_property_readonly(
            "_taskConfig",
            [](const AbsRunnable& r) { return r.utc.is_none() ? py::none() : get(r.utc, NM("_taskConfig")); })
        .def("_Start", [](py::handle self, py::args, py::kwargs) { return start(self); })
        .def("_Stop", &stop, py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true)
        .def("_Join", &join, py::arg("timeout_") = N)
        .def("_SelfCheck",
             [](const AbsRunnable& r) {
                 if (r.t.is_none()) return false;
                 if (r.ft.is_none()) return true;
                 return !is(r.ft.attr("_SelfCheckTask")(), NM("_isScrNOK"));
             })
        .def("_ToString", &to_string, py::arg("bCompact_") = true);
}

/// The callback predicates (what the runnable's API guide provides).
void bind_callback_predicates(RunnableClass& cls) {
    for (const auto& [p, bit] : kGuidePredicates) {
        py::object name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p));
        const int b = bit;
        fast(cls).def_property_readonly(p, [name, b](const AbsRunnable& r) { return guide_provides(r, name, b); });
    }
    static const char* const kComposed[][2] = {
        {"_isProvidingCustomManagedInternalQueue", "_isProvidingProcessInternalQueue"},
        {"_isProvidingAutoManagedInternalQueue", "_isProvidingProcessInternalMsg"},
        {"_isProvidingCustomManagedExternalQueue", "_isProvidingProcessExternalQueue"},
        {"_isProvidingAutoManagedExternalQueue", "_isProvidingProcessExternalMsg"}};
    for (auto& p : kComposed) {
        py::object name = py::str(p[1]);
        fast(cls).def_property_readonly(p[0], [name](py::handle self) { return provides(self, name); });
    }
    fast(cls)
        .def_property_readonly("_isProvidingInternalQueue",
                               [](py::handle self) {
                                   return provides(self, NM("_isProvidingProcessInternalQueue")) ||
                                          provides(self, NM("_isProvidingProcessInternalMsg"));
                               })
        .def_property_readonly("_isProvidingExternalQueue", [](py::handle self) {
            return provides(self, NM("_isProvidingProcessExternalQueue")) ||
                   provides(self, NM("_isProvidingProcessExternalMsg"));
        });
}

/// The members of the error handler, the lifecycle client and the dispatch agent, the public
/// task values and the base timer callback.
void bind_handler_and_agent(RunnableClass& cls) {
    const py::object N = py::none();
    // Error handler and lifecycle client.
    cls.def("_ProcErrorHandlerCallback", &proc_error_cb, py::arg("cbID_"), py::arg("curFE_") = N,
            py::arg("lstFFE_") = N)
        .def("_PcIsMonitoringLcModeChange", &monitoring)
        .def("_PcClientName", &runnable_name)
        .def("_PcSelfCheck", &pc_self_check)
        .def("_PcSetLcDelegate", &pc_set_delegate, py::arg("lcPxy_"), py::arg("bForceUnset_") = false)
        .def("_HMPKME", &on_lc_mode_change, py::arg("nm_"));

    // Dispatch agent.
    fast(cls)
        .def_property_readonly("_isOperating", &operating)
        .def_property_readonly("_isFwAgent",
                               [](const AbsRunnable& r) { return !r.t.is_none() && is(r.t, NM("isFwRunnable")); })
        .def_property_readonly("_isXTaskAgent",
                               [](const AbsRunnable& r) { return !r.t.is_none() && is(r.t, NM("isXTaskRunnable")); })
        .def_property_readonly("_agentTaskID", [](const AbsRunnable& r) { return task_id(r); })
        .def_property_readonly("_agentName", &runnable_name)
        .def("_PushMessage", &push_message, py::arg("msg_"), py::arg("msgDump_"), py::arg("pldDump_") = N,
             py::arg("bCustomPL_") = N, py::arg("customDesCB_") = N, py::arg("callback_") = N);

    // Public task values and the base timer callback.
    fast(cls)
        .def_property_readonly("xrNumber", [](const AbsRunnable& r) { return xr_number(r); })
        .def_property_readonly("taskEmblem", [](const AbsRunnable& r) { return task_emblem(r); })
        .def_property_readonly("taskError", [](const AbsRunnable& r) { return task_get(r, NM("taskError")); })
        .def(
            "_HandleXcp", [](py::handle self, py::handle xcp_, bool b) { return handle_xcp(self, xcp_, b); },
            py::arg("xcp_"), py::arg("bCaughtByApiXtor_") = true)
        .def(
            "OnTimeoutExpired", [](py::handle, py::handle, py::args, py::kwargs) { return cmd(kStop); },
            py::arg("timer_"));
}

/// The fields under their private names, read-only (the run loop and the tests read them), and
/// the accessors.
void bind_fields_and_accessors(RunnableClass& cls) {
    static const std::pair<const char*, py::object AbsRunnable::*> kFields[] = {
        {"__a", &AbsRunnable::a},   {"__s", &AbsRunnable::s},     {"__xq", &AbsRunnable::xq},
        {"__iq", &AbsRunnable::iq}, {"__md", &AbsRunnable::md},   {"__ag", &AbsRunnable::ag},
        {"__t", &AbsRunnable::t},   {"__utc", &AbsRunnable::utc}, {"__rn", &AbsRunnable::rn},
        {"__tp", &AbsRunnable::tp}, {"__xp", &AbsRunnable::xp},   {"__xtors", &AbsRunnable::xtors},
        {"__xc", &AbsRunnable::xc}, {"__cbr", &AbsRunnable::cbr}, {"__ft", &AbsRunnable::ft}};
    for (auto& f : kFields) {
        auto field = f.second;
        fast(cls).def_property_readonly(mangle("_AbsRunnable", f.first).c_str(),
                                        [field](const AbsRunnable& r) { return r.*field; });
    }

    // Accessors.
    fast(cls)
        .def_property_readonly("_hpKA",
                               [](const AbsRunnable& r) {
                                   if (r.ag.is_none()) return false;
                                   py::object x = get(r.ag, NM("_xcmdReturn"));
                                   return !x.is_none() && is(x, NM("isAbort"));
                               })
        .def_property_readonly("_rblType", [](const AbsRunnable& r) { return r.t; })
        .def_property_readonly("_dTask", [](const AbsRunnable& r) { return r.ft; })
        .def_property_readonly("_dtaskName", [](const AbsRunnable& r) { return dtask_name(r); })
        .def_property_readonly("_logPrefixCtr",
                               [](py::handle self) {
                                   return log_prefix(self) +
                                          text(tid::eMisc_LogPrefix_ExecCounter).attr("format")(xr_number(R(self)));
                               })
        .def_property_readonly("_runnableName", &runnable_name)
        .def_property_readonly("_xcard", [](const AbsRunnable& r) { return r.xc; })
        .def_property_readonly("_utConn", [](const AbsRunnable& r) { return r.utc; })
        .def_property_readonly(
            "_utAgent", [](const AbsRunnable& r) { return r.utc.is_none() ? py::none() : get(r.utc, NM("_utAgent")); })
        .def_property_readonly("_iqueue", [](const AbsRunnable& r) { return r.iq; })
        .def_property_readonly("_xqueue", [](const AbsRunnable& r) { return r.xq; })
        .def_property_readonly("_xrNumber", [](const AbsRunnable& r) { return xr_number(r); })
        .def_property_readonly("_lcDynamicTLB", [](const AbsRunnable& r) { return task_get(r, NM("lcDynamicTLB")); })
        .def_property_readonly("_lcCeaseTLB", [](const AbsRunnable& r) { return task_get(r, NM("lcCeaseTLB")); })
        .def_property_readonly(mangle("_AbsRunnable", "__taskID").c_str(),
                               [](const AbsRunnable& r) { return task_id(r); })
        .def_property_readonly(mangle("_AbsRunnable", "__dtaskProfile").c_str(),
                               [](const AbsRunnable& r) { return dtask_profile(r); })
        .def_property_readonly(mangle("_AbsRunnable", "__lcCeaseState").c_str(),
                               [](const AbsRunnable& r) { return cease_state(r); })
        .def_property_readonly(mangle("_AbsRunnable", "__logPrefix").c_str(), &log_prefix)
        .def(mangle("_AbsRunnable", "__UpdateRunnableName").c_str(), &update_name);
}

/// The operations: clean-up, the task's phase and context, the binding, the state change, the
/// cease load block, the failure notification and the error intake.
void bind_operations(RunnableClass& cls) {
    const py::object N = py::none();
    def_noargs<&rbl_clean_up>(cls, "_CleanUp");
    cls.def("_IncEuRNumber", &inc_eu_r_number)
        .def(
            "_GetTaskXPhase",
            [](const AbsRunnable& r) { return r.ft.is_none() ? member(g_xphase, "eNA") : get(r.ft, NM("taskXPhase")); })
        .def("_GetTaskApiContext",
             [](const AbsRunnable& r) {
                 return r.ft.is_none() ? member(g_ctx, "eDontCare") : get(r.ft, NM("taskApiContext"));
             })
        .def("_GetDataMutex", [](const AbsRunnable& r) { return r.md; })
        .def(
            "_RblSetTaskXPhase",
            [](const AbsRunnable& r, py::handle xphaseID_) { internal::set_task_xphase(r, xphaseID_); },
            py::arg("xphaseID_"))
        .def(
            "_RblSetTaskAContext",
            [](const AbsRunnable& r, py::handle eACtxID_) {
                if (!r.ft.is_none()) r.ft.attr("_SetTaskApiContext")(eACtxID_);
            },
            py::arg("eACtxID_"))
        .def("_RblSetTask", &set_task, py::arg("coretask_"))
        .def("_RblSetTaskProfile", &set_task_profile, py::arg("fwtPrf_"))
        .def(
            "_RblSetStopSyncSem", [](AbsRunnable& r, py::object semStop_) { r.s = std::move(semStop_); },
            py::arg("semStop_"))
        .def("_SetTaskCondition", &set_task_condition, py::arg("newState_"))
        .def("_CreateCeaseTLB", &create_cease_tlb, py::arg("bEnding_") = false)
        .def("_UpdateCeaseTLB", &update_cease_tlb, py::arg("bEnding_"))
        .def("_CheckNotifyLcFailure", [](const AbsRunnable& r) { return internal::driven_task_check_notify(r); })
        .def(
            "_OnTENotification",
            [](py::handle self, py::handle errLog_) -> py::object {
                AbsRunnable& r = R(self);
                if (r.t.is_none() || in_cease_mode(r)) return py::bool_(false);
                py::object f = self.attr("_GetProcessingFeasibility")(py::arg("errLog_") = errLog_);
                if (!is(f, NM("isFeasible"))) return py::bool_(false);
                return self.attr("_AddError")(errLog_);
            },
            py::arg("errLog_"))
        .def("_GetProcessingFeasibility", &processing_feasibility, py::arg("errLog_") = N);
}
}  // namespace

void internal::bind_runnable(py::module_& m) {
    using ifdispenvoy::IDispAgent;
    using pcfaulthandler::PcFaultHandler;
    static_assert(std::is_base_of_v<bt2::AbsSlotsObject, IDispAgent>);
    RunnableClass cls(m, "_AbsRunnable", py::metaclass(bt2::object_meta()), py::custom_type_setup(&rbl_type_setup));
    {
        AbsRunnable probe;
        if (static_cast<void*>(static_cast<IDispAgent*>(&probe)) != static_cast<void*>(&probe))
            throw std::logic_error("_AbsRunnable's first root part must start the object");
    }
    g_rbl.set(cls);
    bind_plan(cls);
    bind_table(cls);
    bind_item(cls);
    const py::object N = py::none();
    cls.attr(mangle("_AbsRunnable", "__FwDispRbl").c_str()) = N;
    cls.def_static("_GetMCApiMNL", [] { return py::none(); });
    cls.attr("GetMCApiMNL") = host("builtins", "classmethod")(py::cpp_function(
        [](py::handle cls_) { return cls_.attr("_GetMCApiMNL")(); }, py::name("GetMCApiMNL"), py::arg("cls_")));
    def_init(cls, &construct, py::arg("rblType_") = N, py::arg("utaskConn_") = N, py::arg("rblXM_") = N,
             py::arg("runLogAlert_") = N, py::arg("txCard_") = N, py::arg("doSkipSetup_") = false);
    cls.def(
        "__eq__", [](py::handle self, py::handle other_) { return !other_.is_none() && self.is(other_); },
        py::arg("other_"));
    cls.attr("__hash__") = host("builtins", "object").attr("__hash__");
    bind_unit_hooks(cls);
    bind_callback_predicates(cls);
    bind_handler_and_agent(cls);
    bind_run(cls);
    bind_fields_and_accessors(cls);
    bind_operations(cls);
}
}  // namespace rv::runnablecore
