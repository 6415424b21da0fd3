// API gateway: the module redovurava._qrte._rfwg.gwimpl (its public-object factory for
// received messages).
#include "rv/toolkit.hpp"

namespace rv::gwimpl {
namespace {

/// The public message class, kept at load.
Kept g_xmessage;

void bind_factories(py::module_& m) {
    m.def(
        "_HMCM", [](py::handle msg_) { return g_xmessage.get()(msg_); }, py::arg("msg_"),
        "A new public message over the engine message `msg_` (a received message for its callback).");
}

}  // namespace

RV_MODULE(m) {
    g_xmessage.set(py::module_::import("redovurava._qrte._rfwg.gwimplad").attr("_XMessage"));
    bind_factories(m);
}

}  // namespace rv::gwimpl
