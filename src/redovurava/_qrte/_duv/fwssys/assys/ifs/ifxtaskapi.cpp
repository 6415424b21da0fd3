// Task-side interfaces (see ifxtaskapi.hpp). Interface bodies answer None; parameter names
// and defaults are the contract. The classes carry no instance dictionary: an object of an
// interface itself accepts no attribute except through its property setters.
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"

#include <atomic>

#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::ifxtaskapi {

namespace {
py::object none() { return py::none(); }
}  // namespace

ITaskConfig::~ITaskConfig() = default;
py::object ITaskConfig::Str() { return none(); }
py::object ITaskConfig::ToString() { return none(); }
py::object ITaskConfig::CloneProfile() { return none(); }
py::object ITaskConfig::AssignProfile(py::object) { return none(); }

IXUnit::~IXUnit() = default;
py::object IXUnit::Start(py::args, py::kwargs) { return none(); }
py::object IXUnit::Stop(py::object, py::object) { return none(); }
py::object IXUnit::Join(py::object) { return none(); }
py::object IXUnit::SelfCheck() { return none(); }
py::object IXUnit::ToString(py::args, py::kwargs) { return none(); }

py::object IAppTask::DetachFromFW() { return none(); }
py::object IAppTask::GetTaskOwnedData(py::object) { return none(); }
py::object IAppTask::SetTaskOwnedData(py::object, py::object) { return none(); }
py::object IAppTask::ClearCurrentError() { return none(); }
py::object IAppTask::SetTaskError(py::object, py::object, py::object) { return none(); }
py::object IAppTask::TriggerQueueProcessing(py::object) { return none(); }

py::object IXTask::SendMessage(py::object, py::object, py::object, py::object) { return none(); }
py::object IXTask::BroadcastMessage(py::object, py::object, py::object) { return none(); }
py::object IXTask::TriggerExternalQueueProcessing() { return none(); }
py::object IXTask::SelfCheckSleep(py::object) { return none(); }

IUTaskConn::~IUTaskConn() = default;
py::object IUTaskConn::Str() { return none(); }
py::object IUTaskConn::IncEuRNumber() { return none(); }

namespace {
std::atomic<bool (*)(py::handle)> g_conn_run_count{nullptr};
}  // namespace

void set_conn_run_count(bool (*count)(py::handle conn)) { g_conn_run_count.store(count); }

void inc_conn_run_number(py::handle conn) {
    rv::assert_gil_held();
    if (bool (*count)(py::handle) = g_conn_run_count.load(std::memory_order_acquire))
        if (count(conn)) return;
    static const Kept kName = Kept::interned("_IncEuRNumber");
    conn.attr(kName.get())();
}
py::object IUTaskConn::UpdateUTD(py::object) { return none(); }
py::object IUTaskConn::PcSetLcDelegate(py::object, py::object) { return none(); }
py::object IUTaskConn::DisconnectUTask(py::object) { return none(); }
py::object IUTaskConn::CleanUp() { return none(); }

ITTMgr::~ITTMgr() = default;
py::object ITTMgr::HMDivCH() { return none(); }
py::object ITTMgr::GetCurTask(py::object) { return none(); }
py::object ITTMgr::GetXTasks(py::object, py::object, py::object, py::object) { return none(); }
py::object ITTMgr::GetProxyInfoReplacementData() { return none(); }
py::object ITTMgr::GetTaskErrorByTID(py::object) { return none(); }
py::object ITTMgr::SetLcMonitorImpl(py::object) { return none(); }
py::object ITTMgr::InjectLcDelegate(py::object) { return none(); }
py::object ITTMgr::StopAllTasks(py::object, py::object) { return none(); }
py::object ITTMgr::HMDivCB(py::object) { return none(); }
py::object ITTMgr::AddTaskEntry(py::object, py::object) { return none(); }
py::object ITTMgr::DetachTask(py::object, py::object) { return none(); }

namespace {

struct PyITaskConfig : ITaskConfig {
    py::object Str() override { RV_OVERRIDE(ITaskConfig, "__str__", Str, ); }
    py::object ToString() override { RV_OVERRIDE(ITaskConfig, "ToString", ToString, ); }
    py::object CloneProfile() override { RV_OVERRIDE(ITaskConfig, "CloneProfile", CloneProfile, ); }
    py::object AssignProfile(py::object rhs) override {
        RV_OVERRIDE(ITaskConfig, "_AssignProfile", AssignProfile, rhs);
    }
};

template <class B = IXUnit>
struct PyIXUnitT : B {
    py::object Start(py::args args, py::kwargs kwargs) override { RV_OVERRIDE_ANY(B, "_Start", Start); }
    py::object Stop(py::object c, py::object d) override { RV_OVERRIDE(B, "_Stop", Stop, c, d); }
    py::object Join(py::object t) override { RV_OVERRIDE(B, "_Join", Join, t); }
    py::object SelfCheck() override { RV_OVERRIDE(B, "_SelfCheck", SelfCheck, ); }
    py::object ToString(py::args args, py::kwargs kwargs) override { RV_OVERRIDE_ANY(B, "_ToString", ToString); }
};

struct PyIAppTask : PyIXUnitT<IAppTask> {
    py::object DetachFromFW() override { RV_OVERRIDE(IAppTask, "_DetachFromFW", DetachFromFW, ); }
    py::object GetTaskOwnedData(py::object d) override {
        RV_OVERRIDE(IAppTask, "_GetTaskOwnedData", GetTaskOwnedData, d);
    }
    py::object SetTaskOwnedData(py::object t, py::object s) override {
        RV_OVERRIDE(IAppTask, "_SetTaskOwnedData", SetTaskOwnedData, t, s);
    }
    py::object ClearCurrentError() override { RV_OVERRIDE(IAppTask, "_ClearCurrentError", ClearCurrentError, ); }
    py::object SetTaskError(py::object f, py::object m, py::object c) override {
        RV_OVERRIDE(IAppTask, "_SetTaskError", SetTaskError, f, m, c);
    }
    py::object TriggerQueueProcessing(py::object e) override {
        RV_OVERRIDE(IAppTask, "_TriggerQueueProcessing", TriggerQueueProcessing, e);
    }
};

template <class B = IXTask>
struct PyIXTaskT : B {
    py::object SendMessage(py::object r, py::object l, py::object c, py::object p) override {
        RV_OVERRIDE(B, "SendMessage", SendMessage, r, l, c, p);
    }
    py::object BroadcastMessage(py::object l, py::object c, py::object p) override {
        RV_OVERRIDE(B, "BroadcastMessage", BroadcastMessage, l, c, p);
    }
    py::object TriggerExternalQueueProcessing() override {
        RV_OVERRIDE(B, "TriggerExternalQueueProcessing", TriggerExternalQueueProcessing, );
    }
    py::object SelfCheckSleep(py::object s) override { RV_OVERRIDE(B, "SelfCheckSleep", SelfCheckSleep, s); }
};

struct PyIUTaskConn : IUTaskConn {
    py::object Str() override { RV_OVERRIDE(IUTaskConn, "__str__", Str, ); }
    py::object IncEuRNumber() override { RV_OVERRIDE(IUTaskConn, "_IncEuRNumber", IncEuRNumber, ); }
    py::object UpdateUTD(py::object a) override { RV_OVERRIDE(IUTaskConn, "_UpdateUTD", UpdateUTD, a); }
    py::object PcSetLcDelegate(py::object p, py::object f) override {
        RV_OVERRIDE(IUTaskConn, "_PcSetLcDelegate", PcSetLcDelegate, p, f);
    }
    py::object DisconnectUTask(py::object d) override {
        RV_OVERRIDE(IUTaskConn, "_DisconnectUTask", DisconnectUTask, d);
    }
    py::object CleanUp() override { RV_OVERRIDE(IUTaskConn, "CleanUp", CleanUp, ); }
};

struct PyITTMgr : ITTMgr {
    py::object HMDivCH() override { RV_OVERRIDE(ITTMgr, "_HMDivCH", HMDivCH, ); }
    py::object GetCurTask(py::object a) override { RV_OVERRIDE(ITTMgr, "_GetCurTask", GetCurTask, a); }
    py::object GetXTasks(py::object r, py::object j, py::object u, py::object l) override {
        RV_OVERRIDE(ITTMgr, "_GetXTasks", GetXTasks, r, j, u, l);
    }
    py::object GetProxyInfoReplacementData() override {
        RV_OVERRIDE(ITTMgr, "_GetProxyInfoReplacementData", GetProxyInfoReplacementData, );
    }
    py::object GetTaskErrorByTID(py::object t) override {
        RV_OVERRIDE(ITTMgr, "_GetTaskErrorByTID", GetTaskErrorByTID, t);
    }
    py::object SetLcMonitorImpl(py::object w) override {
        RV_OVERRIDE(ITTMgr, "_SetLcMonitorImpl", SetLcMonitorImpl, w);
    }
    py::object InjectLcDelegate(py::object d) override {
        RV_OVERRIDE(ITTMgr, "_InjectLcDelegate", InjectLcDelegate, d);
    }
    py::object StopAllTasks(py::object c, py::object l) override {
        RV_OVERRIDE(ITTMgr, "_StopAllTasks", StopAllTasks, c, l);
    }
    py::object HMDivCB(py::object f) override { RV_OVERRIDE(ITTMgr, "_HMDivCB", HMDivCB, f); }
    py::object AddTaskEntry(py::object t, py::object r) override {
        RV_OVERRIDE(ITTMgr, "_AddTaskEntry", AddTaskEntry, t, r);
    }
    py::object DetachTask(py::object t, py::object c) override { RV_OVERRIDE(ITTMgr, "_DetachTask", DetachTask, t, c); }
};

/// Read-only properties answering None.
template <class C>
void stub_properties(C& cls, std::initializer_list<const char*> names) {
    for (const char* n : names) cls.def_property_readonly(n, [](py::handle) { return py::none(); });
}

/// Properties with a setter that takes `vv_` and ignores it; the getter answers None.
template <class C>
void stub_settable_properties(C& cls, std::initializer_list<const char*> names) {
    for (const char* n : names)
        cls.def_property(
            n, [](py::handle) { return py::none(); },
            py::cpp_function([](py::handle, py::handle) {}, py::arg("self"), py::arg("vv_")));
}

void bind_task_config(py::module_& m) {
    py::class_<ITaskConfig, PyITaskConfig> tc(m, "_ITaskConfig", neutral_state<ITaskConfig, PyITaskConfig>());
    def_init(tc, [](py::handle) {});
    tc.def("__str__", &ITaskConfig::Str);
    stub_properties(tc, {"isValid", "isFrozen", "isMainTask"});
    stub_settable_properties(tc, {"isPrivilegedTask", "isSyncTask", "aliasName"});
    stub_properties(tc, {"isRunPhaseEnabled"});
    stub_settable_properties(tc, {"isSetupPhaseEnabled", "isTeardownPhaseEnabled"});
    stub_properties(tc, {"isInternalQueueEnabled"});
    stub_settable_properties(tc, {"isExternalQueueEnabled", "isExternalQueueBlocking"});
    stub_properties(tc, {"isCyclicRunPhase", "isSingleCycleRunPhase"});
    stub_settable_properties(tc, {"runPhaseFrequencyMS", "runPhaseMaxProcessingTimeMS"});
    tc.def("ToString", &ITaskConfig::ToString);
    tc.def("CloneProfile", &ITaskConfig::CloneProfile);
    tc.def("_AssignProfile", &ITaskConfig::AssignProfile, py::arg("rhs_"));
}

void bind_units(py::module_& m) {
    const py::object none = py::none();
    py::class_<IXUnit, PyIXUnitT<>> xu(m, "_IXUnit", neutral_state<IXUnit, PyIXUnitT<>>());
    def_init(xu, [](py::handle) {});
    xu.def("__str__", [](py::object self) { return self.attr("_ToString")(); });
    stub_properties(xu, {"_isAttachedToFW", "_isStarted", "_isPendingRun", "_isRunning", "_isDone", "_isCanceled",
                         "_isFailed", "_isStopping", "_isCanceling", "_isAborting", "_isTerminated", "_isTerminating",
                         "_taskUID", "_taskName", "_taskConfig"});
    xu.def("_Start", &IXUnit::Start);
    xu.def("_Stop", &IXUnit::Stop, py::arg("bCancel_") = false, py::arg("bCleanupDriver_") = true);
    xu.def("_Join", &IXUnit::Join, py::arg("timeout_") = none);
    xu.def("_SelfCheck", &IXUnit::SelfCheck);
    xu.def("_ToString", &IXUnit::ToString);

    py::class_<IAppTask, IXUnit, PyIAppTask> at(m, "_IAppTask", neutral_state<IAppTask, PyIAppTask>());
    def_init(at, [](py::handle) {});
    stub_properties(at, {"_isSyncTask", "_isErrorFree", "_isFatalErrorFree", "_taskAliasName", "_currentError",
                         "_curRunPhaseIterationNo", "_taskCompUID"});
    at.def("_DetachFromFW", &IAppTask::DetachFromFW);
    at.def("_GetTaskOwnedData", &IAppTask::GetTaskOwnedData, py::arg("bDeser_") = true);
    at.def("_SetTaskOwnedData", &IAppTask::SetTaskOwnedData, py::arg("tskData_"), py::arg("bSer_") = false);
    at.def("_ClearCurrentError", &IAppTask::ClearCurrentError);
    at.def("_SetTaskError", &IAppTask::SetTaskError, py::arg("bFatal_"), py::arg("errMsg_"),
           py::arg("errCode_") = none);
    at.def("_TriggerQueueProcessing", &IAppTask::TriggerQueueProcessing, py::arg("bExtQueue_"));
}

void bind_tasks(py::module_& m, py::handle dont_care) {
    const py::object none = py::none();
    py::class_<IXTask, quarvex::ITask, PyIXTaskT<>> xt(m, "_IXTask", neutral_state<IXTask, PyIXTaskT<>>());
    def_init(xt, [](py::handle) {});
    stub_properties(xt, {"isAborting"});
    xt.def("SendMessage", &IXTask::SendMessage, py::arg("rxTask_"), py::arg("msgLabelID_") = dont_care,
           py::arg("msgClusterID_") = dont_care, py::arg("msgPayload_") = none);
    xt.def("BroadcastMessage", &IXTask::BroadcastMessage, py::arg("msgLabelID_"), py::arg("msgClusterID_") = dont_care,
           py::arg("msgPayload_") = none);
    xt.def("TriggerExternalQueueProcessing", &IXTask::TriggerExternalQueueProcessing);
    stub_properties(xt, {"isMainTask", "taskConfig"});
    xt.def("SelfCheckSleep", &IXTask::SelfCheckSleep, py::arg("sleepTime_") = none);

    py::class_<IUTAgent, IXTask, PyIXTaskT<IUTAgent>> ua(m, "_IUTAgent",
                                                         neutral_state<IUTAgent, PyIXTaskT<IUTAgent>>());
    def_init(ua, [](py::handle) {});
    stub_properties(ua, {"_xUnit", "_xtInst"});
    stub_settable_properties(ua, {"_uTask"});
}

void bind_task_conn(py::module_& m) {
    const py::object none = py::none();
    py::class_<IUTaskConn, PyIUTaskConn> uc(m, "_IUTaskConn", neutral_state<IUTaskConn, PyIUTaskConn>());
    def_init(uc, [](py::handle) {});
    uc.def("__str__", &IUTaskConn::Str);
    stub_properties(uc, {"_isUTConnected", "_taskUID", "_taskConfig", "_xCard", "_utAgent"});
    uc.def("_IncEuRNumber", &IUTaskConn::IncEuRNumber);
    uc.def("_UpdateUTD", &IUTaskConn::UpdateUTD, py::arg("atask_"));
    uc.def("_PcSetLcDelegate", &IUTaskConn::PcSetLcDelegate, py::arg("lcPxy_"), py::arg("bForceUnset_") = false);
    uc.def("_DisconnectUTask", &IUTaskConn::DisconnectUTask, py::arg("bDetachApiRequest_") = false);
    uc.def("CleanUp", &IUTaskConn::CleanUp);
}

void bind_task_manager(py::module_& m) {
    const py::object none = py::none();
    py::class_<ITTMgr, PyITTMgr> tm(m, "_ITTMgr", neutral_state<ITTMgr, PyITTMgr>());
    def_init(tm, [](py::handle) {});
    tm.def("_HMDivCH", &ITTMgr::HMDivCH);
    tm.def("_GetCurTask", &ITTMgr::GetCurTask, py::arg("bAutoEncl_") = false);
    tm.def("_GetXTasks", &ITTMgr::GetXTasks, py::arg("bRunningOnly_") = true, py::arg("bJoinableOnly_") = true,
           py::arg("bUID_") = true, py::arg("lstUIDs_") = none);
    tm.def("_GetProxyInfoReplacementData", &ITTMgr::GetProxyInfoReplacementData);
    tm.def("_GetTaskErrorByTID", &ITTMgr::GetTaskErrorByTID, py::arg("taskID_"));
    tm.def("_SetLcMonitorImpl", &ITTMgr::SetLcMonitorImpl, py::arg("lcWatchImpl_"));
    tm.def("_InjectLcDelegate", &ITTMgr::InjectLcDelegate, py::arg("lcDelegate_"));
    tm.def("_StopAllTasks", &ITTMgr::StopAllTasks, py::arg("bCleanupStoppedTasks_") = true,
           py::arg("lstSkipTaskIDs_") = none);
    tm.def("_HMDivCB", &ITTMgr::HMDivCB, py::arg("frcTask_") = none);
    tm.def("_AddTaskEntry", &ITTMgr::AddTaskEntry, py::arg("taskInst_"), py::arg("bRemoveAutoEnclTE_") = true);
    tm.def("_DetachTask", &ITTMgr::DetachTask, py::arg("taskInst_"), py::arg("cleanup_") = true);
}

}  // namespace

RV_MODULE(m) {
    // The two names taken from the public interface package; a missing one fails the load.
    py::module_ qvx = py::module_::import("quarvex");
    qvx.attr("ITask");
    py::object dont_care = qvx.attr("EXmsgPredefinedID").attr("DontCare");
    bind_task_config(m);
    bind_units(m);
    bind_tasks(m, dont_care);
    bind_task_conn(m);
    bind_task_manager(m);
}

}  // namespace rv::ifxtaskapi
