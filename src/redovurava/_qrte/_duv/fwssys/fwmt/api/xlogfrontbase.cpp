// Task-API logging bindings: the engine-side end of the application's logging and error
// API. Each function reorders the API's arguments (message first, error code last) into
// the logging interface's order and calls it; the interface picks the road.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"

namespace rv::xlogfrontbase {
namespace {

namespace lf = logfront;
using P = py::handle;

bool is_fatal_error_free() {
    py::object err = lf::get_current_xtask_error();
    if (err.is_none()) return true;
    static const Kept kIsFatalError = Kept::interned("isFatalError");
    return !truth(err.attr(kIsFatalError.get()));
}

void bind_logging_functions(py::module_& m) {
    m.attr("logfront") = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logfront");
    m.def(
        "_XLogTrace", [](P msg_) { lf::xlog_trace(msg_); }, py::arg("msg_"));
    m.def(
        "_XLogDebug", [](P msg_) { lf::xlog_debug(msg_); }, py::arg("msg_"));
    m.def(
        "_XLogInfo", [](P msg_) { lf::xlog_info(msg_, true); }, py::arg("msg_"));
    m.def(
        "_XLogWarning", [](P msg_) { lf::xlog_warning(msg_, true); }, py::arg("msg_"));
    m.def(
        "_XLogError", [](P msg_) { lf::xlog_error_ec(py::none(), msg_, true); }, py::arg("msg_"));
    m.def(
        "_XLogErrorEC", [](P msg_, P errCode_) { lf::xlog_error_ec(errCode_, msg_, true); }, py::arg("msg_"),
        py::arg("errCode_") = py::none());
    m.def(
        "_XLogFatal", [](P msg_) { lf::xlog_fatal_ec(py::none(), msg_, true); }, py::arg("msg_"));
    m.def(
        "_XLogFatalEC", [](P msg_, P errCode_) { lf::xlog_fatal_ec(errCode_, msg_, true); }, py::arg("msg_"),
        py::arg("errCode_") = py::none());
    m.def(
        "_XLogFault", [](P msg_, P xcp_) { lf::xlog_sys_exception_ec(py::none(), msg_, xcp_, true); }, py::arg("msg_"),
        py::arg("xcp_"));
    m.def(
        "_XLogFaultEC", [](P msg_, P xcp_, P errCode_) { lf::xlog_sys_exception_ec(errCode_, msg_, xcp_, true); },
        py::arg("msg_"), py::arg("xcp_"), py::arg("errCode_"));
}

void bind_error_functions(py::module_& m) {
    m.def("_XIsErrorFree", [] { return lf::get_current_xtask_error().is_none(); });
    m.def("_XIsFatalErrorFree", &is_fatal_error_free);
    m.def("_XGetCurrentError", [] { return lf::get_current_xtask_error(); });
    m.def("_XClearCurrentError", [] { return lf::clear_current_xtask_error(); });
    m.def(
        "_XSetError", [](P msg_) { lf::set_xerror_ec(py::none(), msg_); }, py::arg("msg_"));
    m.def(
        "_XSetErrorEC", [](P msg_, P errCode_) { lf::set_xerror_ec(errCode_, msg_); }, py::arg("msg_"),
        py::arg("errCode_"));
    m.def(
        "_XSetFatalError", [](P msg_) { lf::set_xfatal_error_ec(py::none(), msg_); }, py::arg("msg_"));
    m.def(
        "_XSetFatalErrorEC", [](P msg_, P errCode_) { lf::set_xfatal_error_ec(errCode_, msg_); }, py::arg("msg_"),
        py::arg("errCode_"));
}

}  // namespace

RV_MODULE(m) {
    bind_logging_functions(m);
    bind_error_functions(m);
}

}  // namespace rv::xlogfrontbase
