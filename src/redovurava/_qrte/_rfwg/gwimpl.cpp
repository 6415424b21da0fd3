// API gateway: the module redovurava._qrte._rfwg.gwimpl (its public-object factories: the
// public message of a received message, the public task exception of an engine task
// exception and the public task error of an engine task-error record).
#include "rv/toolkit.hpp"

namespace rv::gwimpl {
namespace {

/// The public message and task-exception classes, kept at load.
Kept g_xmessage, g_xtask_xcp;
Kept g_xtask_error;

/// _HMCTX: the public task exception over the engine task exception `txcp`.
py::object hmctx(py::handle txcp) { return g_xtask_xcp.get()(txcp); }

void bind_factories(py::module_& m) {
    m.def(
        "_HMCM", [](py::handle msg_) { return g_xmessage.get()(msg_); }, py::arg("msg_"),
        "A new public message over the engine message `msg_` (a received message for its callback).");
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
}

}  // namespace rv::gwimpl
