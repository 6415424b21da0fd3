// Reporting interface for argument errors detected by framework classes: a report is an
// internal-error line of the vanilla logging.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"

namespace rv::rlogfront {

void log_oec(bool fatal, py::handle err_code) { vlogfront::log_oec(fatal, err_code); }

void log_warning(py::handle msg) {
    vlogfront::tap("WNG", {}, msg);
    vlogfront::vprint("WNG", msg);
}

namespace {

void bind_logging_interface(py::module_& m) {
    m.def(
        "_LogOEC", [](bool bFatal_, py::object errCode_) { rv::rlogfront::log_oec(bFatal_, errCode_); },
        py::arg("bFatal_"), py::arg("errCode_"));
}

}  // namespace

RV_MODULE(m) { bind_logging_interface(m); }

}  // namespace rv::rlogfront
