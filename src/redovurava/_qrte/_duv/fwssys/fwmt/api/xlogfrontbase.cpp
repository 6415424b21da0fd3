// Task-API logging bindings: the engine-side end of the application's logging and error
// API. Each function reorders the API's arguments (message first, error code last) into
// the logging interface's order and calls it; the interface picks the road.
#include "redovurava/_qrte/_duv/fwssys/fwmt/api/xlogfrontbase.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "rv/fastargs.hpp"
#include "rv/native.hpp"

namespace rv::xlogfrontbase {
namespace {

namespace lf = logfront;
/// The functions the gateway answers in C++ while the module keeps its own.
enum Function { kIsErrorFree };
ModuleFunctions g_functions("xlogfrontbase", {"_XIsErrorFree"});

bool is_fatal_error_free() {
    py::object err = lf::get_current_xtask_error();
    if (err.is_none()) return true;
    static const Kept kIsFatalError = Kept::interned("isFatalError");
    return !truth(err.attr(kIsFatalError.get()));
}

// Called per request of the application: plain host functions.
using A = PyObject* const*;
using fastargs::def;
py::object done() { return py::none(); }
/// The application's message, its text formed before the request takes any lock.
py::object msg(PyObject* m) { return lf::formed_message(m); }

void bind_logging_functions(py::module_& m) {
    m.attr("logfront") = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logfront");
    PyObject* const N = Py_None;
    def(m, "_XLogTrace", {{"msg_"}}, [](A a) { return lf::xlog_trace(msg(a[0])), done(); });
    def(m, "_XLogDebug", {{"msg_"}}, [](A a) { return lf::xlog_debug(msg(a[0])), done(); });
    def(m, "_XLogInfo", {{"msg_"}}, [](A a) { return lf::xlog_info(msg(a[0]), true), done(); });
    def(m, "_XLogWarning", {{"msg_"}}, [](A a) { return lf::xlog_warning(msg(a[0]), true), done(); });
    def(m, "_XLogError", {{"msg_"}}, [](A a) { return lf::xlog_error_ec(Py_None, msg(a[0]), true), done(); });
    def(m, "_XLogErrorEC", {{"msg_"}, {"errCode_", N}},
        [](A a) { return lf::xlog_error_ec(a[1], msg(a[0]), true), done(); });
    def(m, "_XLogFatal", {{"msg_"}}, [](A a) { return lf::xlog_fatal_ec(Py_None, msg(a[0]), true), done(); });
    def(m, "_XLogFatalEC", {{"msg_"}, {"errCode_", N}},
        [](A a) { return lf::xlog_fatal_ec(a[1], msg(a[0]), true), done(); });
    def(m, "_XLogFault", {{"msg_"}, {"xcp_"}},
        [](A a) { return lf::xlog_sys_exception_ec(Py_None, msg(a[0]), a[1], true), done(); });
    def(m, "_XLogFaultEC", {{"msg_"}, {"xcp_"}, {"errCode_"}},
        [](A a) { return lf::xlog_sys_exception_ec(a[2], msg(a[0]), a[1], true), done(); });
}

void bind_error_functions(py::module_& m) {
    def(m, "_XIsErrorFree", {}, [](A) { return py::object(py::bool_(is_error_free())); });
    def(m, "_XIsFatalErrorFree", {}, [](A) { return py::object(py::bool_(is_fatal_error_free())); });
    def(m, "_XGetCurrentError", {}, [](A) { return lf::get_current_xtask_error(); });
    def(m, "_XClearCurrentError", {}, [](A) { return lf::clear_current_xtask_error(); });
    def(m, "_XSetError", {{"msg_"}}, [](A a) { return lf::set_xerror_ec(Py_None, msg(a[0])), done(); });
    def(m, "_XSetErrorEC", {{"msg_"}, {"errCode_"}}, [](A a) { return lf::set_xerror_ec(a[1], msg(a[0])), done(); });
    def(m, "_XSetFatalError", {{"msg_"}}, [](A a) { return lf::set_xfatal_error_ec(Py_None, msg(a[0])), done(); });
    def(m, "_XSetFatalErrorEC", {{"msg_"}, {"errCode_"}},
        [](A a) { return lf::set_xfatal_error_ec(a[1], msg(a[0])), done(); });
}

}  // namespace

bool keeps_is_error_free(py::handle binding) { return g_functions.keeps(binding, ModuleFunctions::bit(kIsErrorFree)); }

bool is_error_free() { return lf::get_current_xtask_error().is_none(); }

RV_MODULE(m) {
    bind_logging_functions(m);
    bind_error_functions(m);
    g_functions.bind(m);
}

}  // namespace rv::xlogfrontbase
