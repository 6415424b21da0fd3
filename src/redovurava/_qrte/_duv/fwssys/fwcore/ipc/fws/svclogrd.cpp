// Log-reader service: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svclogrd.
// Today's part: _SvcLogRD as the main-service base and the lifecycle manager ask for it. The log-reader service itself
// (the framework service that hands log output to the file and TCP sinks) is not built yet:
// _GetInstance answers None, also when asked to create the service, so a framework run whose
// service table defines the log reader fails to create its framework services.
#include "rv/pyinternals.hpp"
#include "rv/toolkit.hpp"

namespace rv::svclogrd {
namespace {

/// Post-mortem mode: records are flushed directly from then on.
struct SvcLogRD {
    bool pm = false;
};

void bind_log_reader(py::module_& m) {
    py::class_<SvcLogRD> cls(m, "_SvcLogRD", neutral_state<SvcLogRD>());
    cls.attr("__doc__") = "The log-reader service (not built yet: no instance is ever created).";
    def_init(cls, [](py::handle) {});
    cls.def_static(
        "_GetInstance", [](py::handle) { return py::none(); }, py::arg("bCreate_") = false);
    // Switches the service to post-mortem mode (the lifecycle manager does so at the stop).
    cls.def("_EnablePM", [](SvcLogRD& s) { s.pm = true; });
    cls.def_property_readonly("_isPMEnabled", [](const SvcLogRD& s) { return s.pm; });
}

}  // namespace

RV_MODULE(m) { bind_log_reader(m); }

}  // namespace rv::svclogrd
