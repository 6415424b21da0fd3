// Public error wrappers: the module redovurava._qrte._rfwg.gwimplac. _XTskXcp is the public
// task exception of an application task (an ITaskException of the public interface package)
// over the engine's task exception _XTaskXcpImpl; the framework recognises it by its class
// name (the text of eLogMsg_QvxException_TID_010). _XTaskError is the public task error (an
// ITaskError) over the engine's record _XTaskErrorImpl: a copy of the error at the time it was
// read, answering from the record.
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

void bind_task_error(py::module_& m) {
    static const Kept kTe = Kept::interned("_XTaskError__te");
    ClassBuilder b(m, "_XTaskError", py::module_::import("quarvex._qvxapi").attr("ITaskError"));
    b.slots({"__te"});
    b.def_init([](py::handle self, py::handle te_) { py::setattr(self, kTe.get(), te_); }, py::arg("te_"));
    auto from_record = [](const char* property, const char* field) {
        std::string f = field;
        return std::make_pair(property, [f](py::handle self) -> py::object {
            py::object te = getattr_or_none(self, kTe.get());
            if (te.is_none()) return py::none();
            return te.attr(f.c_str());
        });
    };
    for (auto [name, get] : {from_record("isFatalError", "_isFatalError"), from_record("uniqueID", "_uniqueID"),
                             from_record("message", "_message"), from_record("errorCode", "_errorCode")})
        b.def_property_readonly(name, get);
    b.def("__str__", [](py::handle self) -> py::object { return py::str(getattr_or_none(self, kTe.get())); });
    b.finish();
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception");
    py::module_::import("quarvex._qvxapi");
    bind_task_exception(m);
    bind_task_error(m);
}

}  // namespace rv::gwimplac
