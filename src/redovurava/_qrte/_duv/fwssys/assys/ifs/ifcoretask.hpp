// Framework task interface: _ICoreTask, the contract of a framework task as the rest of
// the engine sees it. Its operations are virtuals whose interface bodies answer neutral
// values; an engine class implements it by deriving from ICoreTask (beside its other engine
// bases) and overriding them, a Python subclass overrides by name (PyICoreTaskT reaches the
// override from C++). Read-only properties are plain attributes of the Python classes: read
// them by name.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::ifcoretask {

struct RV_EXPORT ICoreTask {
    virtual ~ICoreTask();
    virtual py::object GetTaskXPhase();
    virtual py::object GetTaskApiContext();
    virtual py::object GetLcCompID();
    virtual py::object ToString();
    virtual py::object IncEuRNumber();
    virtual py::object PropagateLcDelegate(py::object lcDelegate_);
    virtual py::object SelfCheckTask();
    virtual py::object SetGetTaskCondition(py::object newSt_);
    virtual py::object CheckSetTaskCondition(py::object newState_, py::object bSetOnly_);
    virtual py::object CheckNotifyLcFailure();
    virtual py::object HandleXcp(py::object xcp_, py::object bCaughtByApiXtor_);
    virtual py::object StartTask(py::object semStart_, py::object tskOpPCheck_, py::object curTask_);
    virtual py::object StopTask(py::object bCancel_, py::object semStop_, py::object tskOpPCheck_, py::object curTask_);
    virtual py::object JoinTask(py::object timeout_, py::object tskOpPCheck_, py::object curTask_);
};

#define RV_ICT_OVR(pyname, fn, ...) PYBIND11_OVERRIDE_NAME(py::object, B, pyname, fn, __VA_ARGS__)

/// The trampoline of ICoreTask or of an engine class B derived from it.
template <class B = ICoreTask>
struct PyICoreTaskT : B {
    using B::B;
    py::object GetTaskXPhase() override { RV_ICT_OVR("_GetTaskXPhase", GetTaskXPhase, ); }
    py::object GetTaskApiContext() override { RV_ICT_OVR("_GetTaskApiContext", GetTaskApiContext, ); }
    py::object GetLcCompID() override { RV_ICT_OVR("_GetLcCompID", GetLcCompID, ); }
    py::object ToString() override { RV_ICT_OVR("_ToString", ToString, ); }
    py::object IncEuRNumber() override { RV_ICT_OVR("_IncEuRNumber", IncEuRNumber, ); }
    py::object PropagateLcDelegate(py::object d) override {
        RV_ICT_OVR("_PropagateLcDelegate", PropagateLcDelegate, d);
    }
    py::object SelfCheckTask() override { RV_ICT_OVR("_SelfCheckTask", SelfCheckTask, ); }
    py::object SetGetTaskCondition(py::object s) override {
        RV_ICT_OVR("_SetGetTaskCondition", SetGetTaskCondition, s);
    }
    py::object CheckSetTaskCondition(py::object s, py::object so) override {
        RV_ICT_OVR("_CheckSetTaskCondition", CheckSetTaskCondition, s, so);
    }
    py::object CheckNotifyLcFailure() override { RV_ICT_OVR("_CheckNotifyLcFailure", CheckNotifyLcFailure, ); }
    py::object HandleXcp(py::object x, py::object c) override { RV_ICT_OVR("_HandleXcp", HandleXcp, x, c); }
    py::object StartTask(py::object s, py::object p, py::object c) override {
        RV_ICT_OVR("_StartTask", StartTask, s, p, c);
    }
    py::object StopTask(py::object b, py::object s, py::object p, py::object c) override {
        RV_ICT_OVR("_StopTask", StopTask, b, s, p, c);
    }
    py::object JoinTask(py::object t, py::object p, py::object c) override {
        RV_ICT_OVR("_JoinTask", JoinTask, t, p, c);
    }
};

#undef RV_ICT_OVR

/// Binds the operations of ICoreTask on a class bound for ICoreTask or a subclass (their
/// names, parameters and defaults are the contract).
template <class Cls>
void def_operations(Cls& cls) {
    const py::object N = py::none(), F = py::bool_(false), T = py::bool_(true);
    cls.def("_GetTaskXPhase", &ICoreTask::GetTaskXPhase);
    cls.def("_GetTaskApiContext", &ICoreTask::GetTaskApiContext);
    cls.def("_GetLcCompID", &ICoreTask::GetLcCompID);
    cls.def("_ToString", &ICoreTask::ToString);
    cls.def("_IncEuRNumber", &ICoreTask::IncEuRNumber);
    cls.def("_PropagateLcDelegate", &ICoreTask::PropagateLcDelegate, py::arg("lcDelegate_") = N);
    cls.def("_SelfCheckTask", &ICoreTask::SelfCheckTask);
    cls.def("_SetGetTaskCondition", &ICoreTask::SetGetTaskCondition, py::arg("newSt_"));
    cls.def("_CheckSetTaskCondition", &ICoreTask::CheckSetTaskCondition, py::arg("newState_"),
            py::arg("bSetOnly_") = F);
    cls.def("_CheckNotifyLcFailure", &ICoreTask::CheckNotifyLcFailure);
    cls.def("_HandleXcp", &ICoreTask::HandleXcp, py::arg("xcp_"), py::arg("bCaughtByApiXtor_") = T);
    cls.def("_StartTask", &ICoreTask::StartTask, py::arg("semStart_") = N, py::arg("tskOpPCheck_") = N,
            py::arg("curTask_") = N);
    cls.def("_StopTask", &ICoreTask::StopTask, py::arg("bCancel_") = F, py::arg("semStop_") = N,
            py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
    cls.def("_JoinTask", &ICoreTask::JoinTask, py::arg("timeout_") = N, py::arg("tskOpPCheck_") = N,
            py::arg("curTask_") = N);
}

/// The class _ICoreTask (valid once ifcoretask is imported).
RV_EXPORT py::handle core_task_type();

}  // namespace rv::ifcoretask
