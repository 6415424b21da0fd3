// Framework exceptions: the root class and the wrapper of a caught host exception.
#include "redovurava/_qrte/_duv/fwssys/fwerrh/qvxexception.hpp"

#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::qvxexception {
namespace {

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwerrh.qvxexception";

Kept g_root;
Kept g_base_xcp;

// The constructor stores under these mangled names and base_exception_text reads them back, so
// both must use the same constants.
const std::string kXcp = mangle("_QvxBaseException", "__xcp");
const std::string kTb = mangle("_QvxBaseException", "__tb");

void ensure_loaded() { loaded(g_root, kModule); }

void init_base_exception(py::object self, py::object baseXcp_, py::object tb_) {
    // Only the wrapped exception goes to the host constructor, so `args` holds that one item and
    // the traceback lives in its own attribute.
    host("builtins", "Exception").attr("__init__")(self, baseXcp_);
    self.attr(kXcp.c_str()) = baseXcp_;
    self.attr(kTb.c_str()) = tb_;
}

/// The wrapped exception's type name and message, followed by the traceback on its own lines.
py::object base_exception_text(py::handle self) {
    py::object xcp = self.attr(kXcp.c_str());
    py::object tb = self.attr(kTb.c_str());
    // The tail brings its own line break, so without a traceback the text gets no trailing blank
    // line: None gives "", while "T" gives "\nT".
    py::object tail = tb.is_none() ? py::str("") : py::str("\n") + py::str(tb);
    return coretdbengine::get_text(tid::eQvxException_QvxBaseException_ToString_01)
        .attr("format")(py::type::handle_of(xcp).attr("__name__"), py::str(xcp), tail);
}

}  // namespace

py::handle root_base() {
    ensure_loaded();
    return g_root;
}

py::object wrap(py::handle xcp, py::handle traceback) {
    // The check goes by g_root, but bind_exceptions fills g_base_xcp in the same run, so one load
    // serves both.
    ensure_loaded();
    return g_base_xcp.get()(xcp, py::arg("tb_") = traceback);
}

namespace {
void bind_exceptions(py::module_& m) {
    py::object root = ClassBuilder(m, "_QvxXcpRootBase", host("builtins", "Exception")).finish();
    g_root.set(root);
    // Deriving from the root, finished just before, lets a handler for the root class also catch
    // wrapped host exceptions.
    py::object base = ClassBuilder(m, "_QvxBaseException", root)
                          .def_init(&init_base_exception, py::arg("baseXcp_"), py::arg("tb_") = py::none())
                          .def("__str__", &base_exception_text)
                          .finish();
    g_base_xcp.set(base);
}

}  // namespace

RV_MODULE(m) { bind_exceptions(m); }

}  // namespace rv::qvxexception
