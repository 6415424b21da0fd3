// Reporting interface for argument errors detected by framework classes: a report is an
// internal-error line of the vanilla logging.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"

namespace rv::rlogfront {

void log_oec(bool fatal, py::handle err_code) { vlogfront::log_oec(fatal, err_code); }

void log_error_ec(py::handle err_code, py::handle msg) {
    vlogfront::tap("ERR", err_code, msg);
    vlogfront::log_ec(logdecls::kErr, err_code, msg);
}

void log_warning(py::handle msg) {
    vlogfront::tap("WNG", {}, msg);
    vlogfront::vprint(logdecls::kWng, msg);
}

namespace {

void bind_logging_interface(py::module_& m) {
    m.def(
        "_LogOEC", [](bool bFatal_, py::object errCode_) { rv::rlogfront::log_oec(bFatal_, errCode_); },
        py::arg("bFatal_"), py::arg("errCode_"));
    m.def(
        "_LogErrorEC", [](py::object errCode_, py::object msg_) { rv::rlogfront::log_error_ec(errCode_, msg_); },
        py::arg("errCode_"), py::arg("msg_") = py::none());
}

}  // namespace

RV_MODULE(m) { bind_logging_interface(m); }

}  // namespace rv::rlogfront
