// API connector interface: the module redovurava._qrte._duv.fwssys.assys.ifs.ifcoreapiconn.
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifcoreapiconn.hpp"

#include "rv/native.hpp"

namespace rv::ifcoreapiconn {

namespace {
Kept g_type;
py::object none() { return py::none(); }
}  // namespace

py::object ICoreApiConn::IsLcErrorFree() { return none(); }
py::object ICoreApiConn::IsXTaskRunning(py::object) { return none(); }
py::object ICoreApiConn::GetLcFailure() { return none(); }
py::object ICoreApiConn::GetXTask(py::object) { return none(); }
py::object ICoreApiConn::GetCurXTask(py::object) { return none(); }
py::object ICoreApiConn::GetCurRcTask() { return none(); }
py::object ICoreApiConn::StopFW() { return none(); }
py::object ICoreApiConn::JoinFW() { return none(); }
py::object ICoreApiConn::JoinTasks(py::object, py::object) { return none(); }
py::object ICoreApiConn::JoinProcesses(py::object, py::object) { return none(); }
py::object ICoreApiConn::TerminateProcesses(py::object) { return none(); }
py::object ICoreApiConn::CleanUpByOwnerRequest() { return none(); }

py::handle api_conn_type() { return loaded(g_type, "ifcoreapiconn"); }

namespace {

struct PyICoreApiConn : ICoreApiConn {
    py::object IsLcErrorFree() override { RV_OVERRIDE(ICoreApiConn, "_IsLcErrorFree", IsLcErrorFree, ); }
    py::object IsXTaskRunning(py::object u) override {
        RV_OVERRIDE(ICoreApiConn, "_IsXTaskRunning", IsXTaskRunning, u);
    }
    py::object GetLcFailure() override { RV_OVERRIDE(ICoreApiConn, "_GetLcFailure", GetLcFailure, ); }
    py::object GetXTask(py::object u) override { RV_OVERRIDE(ICoreApiConn, "_GetXTask", GetXTask, u); }
    py::object GetCurXTask(py::object r) override { RV_OVERRIDE(ICoreApiConn, "_GetCurXTask", GetCurXTask, r); }
    py::object GetCurRcTask() override { RV_OVERRIDE(ICoreApiConn, "_GetCurRcTask", GetCurRcTask, ); }
    py::object StopFW() override { RV_OVERRIDE(ICoreApiConn, "_StopFW", StopFW, ); }
    py::object JoinFW() override { RV_OVERRIDE(ICoreApiConn, "_JoinFW", JoinFW, ); }
    py::object JoinTasks(py::object t, py::object to) override {
        RV_OVERRIDE(ICoreApiConn, "_JoinTasks", JoinTasks, t, to);
    }
    py::object JoinProcesses(py::object p, py::object to) override {
        RV_OVERRIDE(ICoreApiConn, "_JoinProcesses", JoinProcesses, p, to);
    }
    py::object TerminateProcesses(py::object p) override {
        RV_OVERRIDE(ICoreApiConn, "_TerminateProcesses", TerminateProcesses, p);
    }
    py::object CleanUpByOwnerRequest() override {
        RV_OVERRIDE(ICoreApiConn, "_CleanUpByOwnerRequest", CleanUpByOwnerRequest, );
    }
};

void bind_api_conn(py::module_& m) {
    using basetypes2::ProtAbsSlotsObject;
    auto cls = basetypes2::object_iface<ICoreApiConn, PyICoreApiConn, ProtAbsSlotsObject>(m, "_ICoreApiConn");
    // Cooperative: hands the pass on to the next constructor of the object's bases.
    def_init(
        cls, [](py::handle self, py::object ppass_) { basetypes2::init_next(self, g_type, py::make_tuple(ppass_)); },
        py::arg("ppass_"));
    const py::object N = py::none();
    cls.def("_IsLcErrorFree", &ICoreApiConn::IsLcErrorFree);
    cls.def("_IsXTaskRunning", &ICoreApiConn::IsXTaskRunning, py::arg("xtUID_"));
    cls.def("_GetLcFailure", &ICoreApiConn::GetLcFailure);
    cls.def("_GetXTask", &ICoreApiConn::GetXTask, py::arg("xtUID_") = 0);
    cls.def("_GetCurXTask", &ICoreApiConn::GetCurXTask, py::arg("bRcTask_") = false);
    cls.def("_GetCurRcTask", &ICoreApiConn::GetCurRcTask);
    cls.def("_StopFW", &ICoreApiConn::StopFW);
    cls.def("_JoinFW", &ICoreApiConn::JoinFW);
    cls.def("_JoinTasks", &ICoreApiConn::JoinTasks, py::arg("tasks_") = N, py::arg("timeout_") = N);
    cls.def("_JoinProcesses", &ICoreApiConn::JoinProcesses, py::arg("procs_") = N, py::arg("timeout_") = N);
    cls.def("_TerminateProcesses", &ICoreApiConn::TerminateProcesses, py::arg("procs_") = N);
    cls.def("_CleanUpByOwnerRequest", &ICoreApiConn::CleanUpByOwnerRequest);
    g_type.set(cls);
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    bind_api_conn(m);
}

}  // namespace rv::ifcoreapiconn
