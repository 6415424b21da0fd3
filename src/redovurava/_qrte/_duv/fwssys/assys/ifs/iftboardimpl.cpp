// Task-manager implementation interface: the module
// redovurava._qrte._duv.fwssys.assys.ifs.iftboardimpl.
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/iftboardimpl.hpp"

#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::iftboardimpl {

namespace {
Kept g_type;
using O = py::object;
O none() { return py::none(); }
}  // namespace

ITMgrImpl::~ITMgrImpl() = default;
O ITMgrImpl::IsCurTask(O) { return none(); }
O ITMgrImpl::CreateTask(O, O, O, O, O, O, O, O, O, O, O) { return none(); }
O ITMgrImpl::CreateThread(O, O, O, O, O, O, O, O, O, O) { return none(); }
O ITMgrImpl::GetCurTaskEmblem() { return none(); }
O ITMgrImpl::GetTask(O, O) { return none(); }
O ITMgrImpl::GetTaskID(O) { return none(); }
O ITMgrImpl::GetTaskEmblem(O, O) { return none(); }
O ITMgrImpl::GetTaskError(O) { return none(); }
O ITMgrImpl::StartTask(O, O) { return none(); }
O ITMgrImpl::StopTask(O, O, O, O) { return none(); }
O ITMgrImpl::JoinTask(O, O, O) { return none(); }
O ITMgrImpl::SelfCheckTask(O) { return none(); }
O ITMgrImpl::StartUTask(O, O) { return none(); }
O ITMgrImpl::StopUTask(O, O, O, O) { return none(); }
O ITMgrImpl::JoinUTask(O, O, O) { return none(); }

py::handle tmgr_impl_type() { return loaded(g_type, "iftboardimpl"); }

namespace {

struct PyITMgrImpl : ITMgrImpl {
    O IsCurTask(O a) override { RV_OVERRIDE(ITMgrImpl, "_IsCurTask", IsCurTask, a); }
    O CreateTask(O a, O b, O c, O d, O e, O f, O g, O h, O i, O j, O k) override {
        RV_OVERRIDE(ITMgrImpl, "_CreateTask", CreateTask, a, b, c, d, e, f, g, h, i, j, k);
    }
    O CreateThread(O a, O b, O c, O d, O e, O f, O g, O h, O i, O j) override {
        RV_OVERRIDE(ITMgrImpl, "_CreateThread", CreateThread, a, b, c, d, e, f, g, h, i, j);
    }
    O GetCurTaskEmblem() override { RV_OVERRIDE(ITMgrImpl, "_GetCurTaskEmblem", GetCurTaskEmblem, ); }
    O GetTask(O a, O b) override { RV_OVERRIDE(ITMgrImpl, "_GetTask", GetTask, a, b); }
    O GetTaskID(O a) override { RV_OVERRIDE(ITMgrImpl, "_GetTaskID", GetTaskID, a); }
    O GetTaskEmblem(O a, O b) override { RV_OVERRIDE(ITMgrImpl, "_GetTaskEmblem", GetTaskEmblem, a, b); }
    O GetTaskError(O a) override { RV_OVERRIDE(ITMgrImpl, "_GetTaskError", GetTaskError, a); }
    O StartTask(O a, O b) override { RV_OVERRIDE(ITMgrImpl, "_StartTask", StartTask, a, b); }
    O StopTask(O a, O b, O c, O d) override { RV_OVERRIDE(ITMgrImpl, "_StopTask", StopTask, a, b, c, d); }
    O JoinTask(O a, O b, O c) override { RV_OVERRIDE(ITMgrImpl, "_JoinTask", JoinTask, a, b, c); }
    O SelfCheckTask(O a) override { RV_OVERRIDE(ITMgrImpl, "_SelfCheckTask", SelfCheckTask, a); }
    O StartUTask(O a, O b) override { RV_OVERRIDE(ITMgrImpl, "_StartUTask", StartUTask, a, b); }
    O StopUTask(O a, O b, O c, O d) override { RV_OVERRIDE(ITMgrImpl, "_StopUTask", StopUTask, a, b, c, d); }
    O JoinUTask(O a, O b, O c) override { RV_OVERRIDE(ITMgrImpl, "_JoinUTask", JoinUTask, a, b, c); }
};

void bind_tmgr_impl(py::module_& m) {
    py::class_<ITMgrImpl, PyITMgrImpl> cls(m, "_ITMgrImpl", neutral_state<ITMgrImpl, PyITMgrImpl>());
    def_init(cls, [](py::handle) {});
    const O N = py::none(), T = py::bool_(true), F = py::bool_(false);
    cls.def_property_readonly("_isTMgrAvailable", [](py::handle) { return py::none(); });
    cls.def("_IsCurTask", &ITMgrImpl::IsCurTask, py::arg("taskID_"));
    cls.def("_CreateTask", &ITMgrImpl::CreateTask, py::arg("fwtPrf_") = N, py::arg("rbl_") = N,
            py::arg("taskName_") = N, py::arg("enclHThrd_") = N, py::arg("rmask_") = N, py::arg("delayedStartMS_") = N,
            py::arg("args_") = N, py::arg("kwargs_") = N, py::arg("tpAttrs_") = N, py::arg("bStart_") = F,
            py::arg("tskOpPCheck_") = N);
    cls.def("_CreateThread", &ITMgrImpl::CreateThread, py::arg("fwthrdPrf_") = N, py::arg("utConn_") = N,
            py::arg("taskName_") = N, py::arg("enclHThrd_") = N, py::arg("bStart_") = N, py::arg("thrdTgtCIF_") = N,
            py::arg("args_") = N, py::arg("kwargs_") = N, py::arg("tpAttrs_") = N, py::arg("tskOpPCheck_") = N);
    cls.def("_GetCurTaskEmblem", &ITMgrImpl::GetCurTaskEmblem);
    cls.def("_GetTask", &ITMgrImpl::GetTask, py::arg("taskID_"), py::arg("bDoWarn_") = T);
    cls.def("_GetTaskID", &ITMgrImpl::GetTaskID, py::arg("taskName_"));
    cls.def("_GetTaskEmblem", &ITMgrImpl::GetTaskEmblem, py::arg("taskID_"), py::arg("bDoWarn_") = T);
    cls.def("_GetTaskError", &ITMgrImpl::GetTaskError, py::arg("taskID_") = N);
    cls.def("_StartTask", &ITMgrImpl::StartTask, py::arg("taskID_"), py::arg("tskOpPCheck_") = N);
    cls.def("_StopTask", &ITMgrImpl::StopTask, py::arg("taskID_"), py::arg("bCancel_") = F, py::arg("bRemoveTask_") = T,
            py::arg("tskOpPCheck_") = N);
    cls.def("_JoinTask", &ITMgrImpl::JoinTask, py::arg("taskID_"), py::arg("timeout_") = N,
            py::arg("tskOpPCheck_") = N);
    cls.def("_SelfCheckTask", &ITMgrImpl::SelfCheckTask, py::arg("taskID_"));
    cls.def("_StartUTask", &ITMgrImpl::StartUTask, py::arg("utConn_"), py::arg("tskOpPCheck_") = N);
    cls.def("_StopUTask", &ITMgrImpl::StopUTask, py::arg("utConn_"), py::arg("bCancel_") = F,
            py::arg("bCleanupDriver_") = T, py::arg("tskOpPCheck_") = N);
    cls.def("_JoinUTask", &ITMgrImpl::JoinUTask, py::arg("utConn_"), py::arg("timeout_") = N,
            py::arg("tskOpPCheck_") = N);
    g_type.set(cls);
}

}  // namespace

RV_MODULE(m) { bind_tmgr_impl(m); }

}  // namespace rv::iftboardimpl
