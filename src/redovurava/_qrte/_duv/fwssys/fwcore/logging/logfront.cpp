// Logging interface. No log manager exists yet in this build, so every request takes the
// vanilla path; the module's functions keep the names and parameters that callers use.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"

namespace rv::logfront {

namespace {
/// Every error and fatal request: reported to the tap first, then routed.
void log_ec(const char* log_type, py::handle c, py::handle m) {
    vlogfront::tap(log_type, c, m);
    vlogfront::log_ec(log_type, c, m);
}
}  // namespace

void log_error_ec(py::handle c, py::handle m) { log_ec("ERR", c, m); }
void log_fatal_ec(py::handle c, py::handle m) { log_ec("FTL", c, m); }
void log_bad_use_ec(py::handle c, py::handle m) { log_ec("FTL_BU", c, m); }
void log_impl_error_ec(py::handle c, py::handle m) { log_ec("FTL_IE", c, m); }

void log_sys_exception_ec(py::handle c, py::handle m, py::handle xcp, py::handle tb) {
    vlogfront::tap("FTL_SOX", c, m, -1, xcp, tb);
    vlogfront::log_sys_exception(c, m, xcp, tb);
}

void log_warning(py::handle m) {
    vlogfront::tap("WNG", {}, m);
    vlogfront::vprint("WNG", m);
}
void log_oec(bool fatal, py::handle c) { vlogfront::log_oec(fatal, c); }
py::object formatted_traceback() { return vlogfront::formatted_traceback(); }

py::object traceback_of(py::error_already_set& e) {
    if (e.trace() && PyException_SetTraceback(e.value().ptr(), e.trace().ptr()) < 0) throw py::error_already_set();
    struct Handling {
        PyObject* prev = PyErr_GetHandledException();
        ~Handling() {
            PyErr_SetHandledException(prev);
            Py_XDECREF(prev);
        }
    } handling;
    PyErr_SetHandledException(e.value().ptr());
    return formatted_traceback();
}

void print_exception(py::handle xcp) {
    vlogfront::tap("FTL", {}, {}, -1, xcp);
    vlogfront::vprint("FTL", py::str(xcp));
}

namespace {

void bind_logging_interface(py::module_& m) {
    using Fn = void (*)(py::handle, py::handle);
    struct Entry {
        const char* name;
        Fn fn;
    };
    for (Entry e : {Entry{"_LogErrorEC", &log_error_ec}, Entry{"_LogFatalEC", &log_fatal_ec},
                    Entry{"_LogBadUseEC", &log_bad_use_ec}, Entry{"_LogImplErrorEC", &log_impl_error_ec}}) {
        Fn fn = e.fn;
        m.def(
            e.name, [fn](py::object errCode_, py::object msg_) { fn(errCode_, msg_); }, py::arg("errCode_"),
            py::arg("msg_") = py::none());
    }
    m.def(
        "_LogSysExceptionEC",
        [](py::object errCode_, py::object msg_, py::object sysOpXcp_, py::object xcpTraceback_) {
            log_sys_exception_ec(errCode_, msg_, sysOpXcp_, xcpTraceback_);
        },
        py::arg("errCode_"), py::arg("msg_"), py::arg("sysOpXcp_"), py::arg("xcpTraceback_"));
    m.def(
        "_LogWarning", [](py::object msg_) { log_warning(msg_); }, py::arg("msg_"));
    m.def(
        "_LogOEC", [](bool bFatal_, py::object errCode_) { log_oec(bFatal_, errCode_); }, py::arg("bFatal_"),
        py::arg("errCode_"));
    m.def("_GetFormattedTraceback", &formatted_traceback);
    m.def(
        "_PrintException", [](py::object anyXcp_) { print_exception(anyXcp_); }, py::arg("anyXcp_"));
}

}  // namespace

RV_MODULE(m) { bind_logging_interface(m); }

}  // namespace rv::logfront
