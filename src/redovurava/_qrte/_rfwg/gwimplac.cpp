// Public error wrappers: the module redovurava._qrte._rfwg.gwimplac. _XTskXcp is the public
// task exception of an application task (an ITaskException of the public interface package)
// over the engine's task exception _XTaskXcpImpl; the framework recognises it by its class
// name (the text of eLogMsg_QvxException_TID_010).
#include "rv/toolkit.hpp"

namespace rv::gwimplac {
namespace {

void bind_task_exception(py::module_& m) {
    py::module_ qx = py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception");
    py::object base = qx.attr("_XTaskXcpBase");
    ClassBuilder b(m, "_XTskXcp", py::make_tuple(py::module_::import("quarvex._qvxapi").attr("ITaskException"), base));
    b.slots({});
    b.def_init([base](py::handle self, py::handle txcp_) { base.attr("__init__")(self, txcp_); }, py::arg("txcp_"));
    b.finish();
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception");
    bind_task_exception(m);
}

}  // namespace rv::gwimplac
