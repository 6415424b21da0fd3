// Child-process interfaces: the module redovurava._qrte._duv.fwssys.assys.ifs.ifxprocapi.
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxprocapi.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/pyinternals.hpp"

namespace rv::ifxprocapi {

namespace {
Kept g_envoy, g_conn, g_mgr;
using O = py::object;
O none() { return py::none(); }
}  // namespace

IXProcEnvoy::~IXProcEnvoy() = default;
O IXProcEnvoy::OnPTerminated(O, O, O) { return none(); }
O IXProcEnvoy::DetachFromFW() { return none(); }
IXProcConn::~IXProcConn() = default;
O IXProcConn::ConfirmPUID() { return none(); }
O IXProcConn::CleanUp() { return none(); }
ISvcProcMgr::~ISvcProcMgr() = default;
O ISvcProcMgr::AddProcess(O, O) { return none(); }
O ISvcProcMgr::GetXProcesses(O) { return none(); }

py::handle envoy_type() { return loaded(g_envoy, "ifxprocapi"); }
py::handle conn_type() { return loaded(g_conn, "ifxprocapi"); }
py::handle proc_mgr_type() { return loaded(g_mgr, "ifxprocapi"); }

namespace {

struct PyIXProcEnvoy : IXProcEnvoy {
    O OnPTerminated(O t, O x, O s) override {
        PYBIND11_OVERRIDE_NAME(O, IXProcEnvoy, "_OnPTerminated", OnPTerminated, t, x, s);
    }
    O DetachFromFW() override { PYBIND11_OVERRIDE_NAME(O, IXProcEnvoy, "_DetachFromFW", DetachFromFW, ); }
};
struct PyIXProcConn : IXProcConn {
    O ConfirmPUID() override { PYBIND11_OVERRIDE_NAME(O, IXProcConn, "_ConfirmPUID", ConfirmPUID, ); }
    O CleanUp() override { PYBIND11_OVERRIDE_NAME(O, IXProcConn, "_CleanUp", CleanUp, ); }
};
struct PyISvcProcMgr : ISvcProcMgr {
    O AddProcess(O c, O u) override { PYBIND11_OVERRIDE_NAME(O, ISvcProcMgr, "_AddProcess", AddProcess, c, u); }
    O GetXProcesses(O l) override { PYBIND11_OVERRIDE_NAME(O, ISvcProcMgr, "_GetXProcesses", GetXProcesses, l); }
};

template <class C>
void none_properties(C& cls, std::initializer_list<const char*> names) {
    for (const char* n : names) cls.def_property_readonly(n, [](py::handle) { return py::none(); });
}

void bind_envoy(py::module_& m) {
    py::class_<IXProcEnvoy, PyIXProcEnvoy> cls(m, "_IXProcEnvoy", neutral_state<IXProcEnvoy, PyIXProcEnvoy>());
    def_init(cls, [](py::handle) {});
    none_properties(
        cls, {"_isAttachedToFW", "_isStarted", "_isTerminated", "_xprocessPID", "_xprocessName", "_xprocessAliasName"});
    cls.def("_OnPTerminated", &IXProcEnvoy::OnPTerminated, py::arg("tst_"), py::arg("xc_"), py::arg("sd_"));
    cls.def("_DetachFromFW", &IXProcEnvoy::DetachFromFW);
    g_envoy.set(cls);
}

void bind_conn(py::module_& m) {
    py::class_<IXProcConn, PyIXProcConn> cls(m, "_IXProcConn", neutral_state<IXProcConn, PyIXProcConn>());
    // Cooperative: hands on to the constructor that follows in the object's bases.
    def_init(cls, [](py::handle self) { basetypes2::init_next(self, g_conn); });
    none_properties(cls, {"_xprocessAgent"});
    cls.def("_ConfirmPUID", &IXProcConn::ConfirmPUID);
    cls.def("_CleanUp", &IXProcConn::CleanUp);
    g_conn.set(cls);
}

void bind_proc_mgr(py::module_& m) {
    py::class_<ISvcProcMgr, PyISvcProcMgr> cls(m, "_ISvcProcMgr", neutral_state<ISvcProcMgr, PyISvcProcMgr>());
    def_init(cls, [](py::handle) {});
    cls.def("_AddProcess", &ISvcProcMgr::AddProcess, py::arg("xprocConn_"), py::arg("puid_"));
    cls.def("_GetXProcesses", &ISvcProcMgr::GetXProcesses, py::arg("lstPIDs_") = py::none());
    g_mgr.set(cls);
}

}  // namespace

RV_MODULE(m) {
    bind_envoy(m);
    bind_conn(m);
    bind_proc_mgr(m);
}

}  // namespace rv::ifxprocapi
