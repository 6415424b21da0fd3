// Lifecycle monitor: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl.
// Today's part: _LcMonitorImpl's coordinated-shutdown state as the lifecycle proxy reads
// and moves it (enabled, driven by the main runnable, the current shutdown phase), under
// the monitor's state mutex. Python subclasses override by name.
#include <mutex>

#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegatedefines.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"
#include "rv/sync.hpp"

namespace rv::lcwatchimpl {
namespace {

struct LcMonitorImpl : lcxphase::LcXPhaseDriver {
    std::recursive_mutex l;
    bool enabled = false, by_mr = false, cleaned = false;
    py::object phase = py::none();
};

using Hold = LockGuard<std::recursive_mutex>;

void bind_monitor(py::module_& m) {
    auto cls = basetypes2::object_class<LcMonitorImpl, lcxphase::LcXPhaseDriver>(m, "_LcMonitorImpl");
    def_init(
        cls, [](py::handle self, py::object ppass_) { lcxphase::xphase_driver_type().attr("__init__")(self, ppass_); },
        py::arg("ppass_"));
    cls.def_property_readonly("_isCsdsEnabled",
                              [](LcMonitorImpl& w) {
                                  Hold g(w.l);
                                  return w.enabled;
                              })
        .def_property_readonly("_isCsdsByMR",
                               [](LcMonitorImpl& w) {
                                   Hold g(w.l);
                                   return w.by_mr;
                               })
        .def_property_readonly("_hpDivAC",
                               [](LcMonitorImpl& w) {
                                   Hold g(w.l);
                                   return w.phase;
                               })
        .def(
            "_HMDivCD",
            [](LcMonitorImpl& w, py::object sdPhase_) {
                Hold g(w.l);
                if (!w.cleaned) w.phase = sdPhase_;
            },
            py::arg("sdPhase_"))
        .def("_EnableCoordinatedShutdown",
             [](LcMonitorImpl& w) {
                 Hold g(w.l);
                 if (w.cleaned) return;
                 w.enabled = true;
                 w.phase = lcdelegatedefines::sd_request(lcdelegatedefines::kRPreShutdown);
             })
        .def("_CleanUpByOwnerRequest", [](LcMonitorImpl& w) {
            Hold g(w.l);
            w.cleaned = true;
            w.phase = py::none();
        });
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines");
    bind_monitor(m);
}

}  // namespace rv::lcwatchimpl
