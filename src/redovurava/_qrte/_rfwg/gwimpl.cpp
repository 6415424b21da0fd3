// API gateway: the module redovurava._qrte._rfwg.gwimpl (its public-object factories: the
// public message of a received message, the public task exception of an engine task
// exception, the public task error of an engine task-error record and the public payload
// over a dictionary of parameters; the executor holder
// _HCAAFH with its injection).
//
// _HCAAFH holds the executor of API requests in its class member `__ApiXtor` (None when the
// module is loaded, then the function _HMAIF, never cleared). The request execution behind
// _HMAIF and the gateway's class bindings are not built yet: _HMAIF answers every request with
// a RuntimeError that says so.
#include "redovurava/_qrte/_rfwg/gwimplad.hpp"
#include "rv/toolkit.hpp"

namespace rv::gwimpl {
namespace {

/// The public message and task-exception classes, kept at load.
Kept g_xmessage, g_xtask_xcp;
Kept g_xtask_error;

/// _HMCTX: the public task exception over the engine task exception `txcp`.
py::object hmctx(py::handle txcp) { return g_xtask_xcp.get()(txcp); }

Kept g_holder, g_executor;

const std::string& xtor_name() {
    static const std::string n = mangle("_HCAAFH", "__ApiXtor");
    return n;
}

/// __HMAI2: installs _HMAIF as the executor.
void install_executor() { g_holder.get().attr(xtor_name().c_str()) = g_executor.get(); }

void bind_executor(py::module_& m) {
    m.def(
        "_HMAIF",
        [](py::handle) -> py::object { throw std::runtime_error("the execution of API requests is not built yet"); },
        py::arg("apir_"), "Executes the API request `apir_` in the calling thread.");
    g_executor.set(m.attr("_HMAIF"));
    py::object cls = ClassBuilder(m, "_HCAAFH", host("builtins", "object"))
                         .slots({})
                         .attr(xtor_name().c_str(), py::none())
                         .def_init([](py::handle) {})
                         .def_static("_HMAI",
                                     []() -> py::object {
                                         if (g_holder.get().attr(xtor_name().c_str()).is_none()) install_executor();
                                         return g_holder.get().attr(xtor_name().c_str());
                                     })
                         // Only the finalize command installs the executor.
                         .def_static(
                             "_DepInjection",
                             [](py::handle dinjCmd_) {
                                 if (!truth(dinjCmd_.attr(NM("isFinalize")))) return false;
                                 install_executor();
                                 return true;
                             },
                             py::arg("dinjCmd_"))
                         .def_static(mangle("_HCAAFH", "__HMAI2").c_str(), &install_executor)
                         .finish();
    g_holder.set(cls);
}

void bind_factories(py::module_& m) {
    m.def(
        "_HMCM", [](py::handle msg_) { return g_xmessage.get()(msg_); }, py::arg("msg_"),
        "A new public message over the engine message `msg_` (a received message for its callback).");
    m.def(
        "_HMCP", [](py::handle cont_) { return gwimplad::make_xpayload(cont_); }, py::arg("cont_"),
        "A new public payload (an _XPayload) over a copy of the dictionary of parameters `cont_`.");
    m.def("_HMCTX", &hmctx, py::arg("txcp_"),
          "A new public task exception over the engine task exception `txcp_` (an _XTaskXcpImpl).");
    m.def(
        "_HMCTE", [](py::handle terr_) { return g_xtask_error.get()(terr_); }, py::arg("terr_"),
        "A new public task error over the engine task-error record `terr_` (an _XTaskErrorImpl; not tested).");
}

}  // namespace

RV_MODULE(m) {
    g_xmessage.set(py::module_::import("redovurava._qrte._rfwg.gwimplad").attr("_XMessage"));
    g_xtask_xcp.set(py::module_::import("redovurava._qrte._rfwg.gwimplac").attr("_XTskXcp"));
    g_xtask_error.set(py::module_::import("redovurava._qrte._rfwg.gwimplac").attr("_XTaskError"));
    bind_factories(m);
    bind_executor(m);
}

}  // namespace rv::gwimpl
