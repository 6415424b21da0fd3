// Framework timer: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tmr.coretimer.
// The least timer that task profiles refer to: a timer that names its profile and can be
// stopped, and the timer profile (a profile of kind eTimer without attributes of its own).
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::coretimer {
namespace {

Kept g_base;

/// _CoreTimerProfile: a timer's profile; no attribute handlers, so it stays eNone.
struct CoreTimerProfile : basetypes2::AbsFwProfile {};

/// _CoreTimer: its profile and whether it was stopped.
struct CoreTimer : basetypes2::AbsSlotsObject {
    py::object profile = py::none();
    bool stopped = false;
};

void bind_timer_profile(py::module_& m) {
    auto cls = basetypes2::object_class<CoreTimerProfile, basetypes2::AbsFwProfile>(m, "_CoreTimerProfile");
    def_init(cls, [](py::handle self) {
        basetypes2::init_root(self);
        g_base.get().attr("__init__")(self, g_base.get().attr("_EProfileType").attr("eTimer"), py::none());
    });
    cls.def(
        "_Validate", [](py::handle, py::handle) {}, py::arg("dictAttrs_"));
}

void bind_timer(py::module_& m) {
    auto cls = basetypes2::object_class<CoreTimer, basetypes2::AbsSlotsObject>(m, "_CoreTimer");
    def_init(
        cls,
        [](py::handle self, py::object timerProfile_) {
            basetypes2::init_root(self);
            self.cast<CoreTimer&>().profile = std::move(timerProfile_);
        },
        py::arg("timerProfile_") = py::none());
    cls.def_property_readonly("timerProfile", [](const CoreTimer& t) { return t.profile; });
    cls.def_property_readonly("isStopped", [](const CoreTimer& t) { return t.stopped; });
    cls.def("Stop", [](CoreTimer& t) {
        if (t.stopped) return false;
        t.stopped = true;
        return true;
    });
    cls.def("_CleanUp", [](CoreTimer& t) {
        t.stopped = true;
        t.profile = py::none();
    });
}

}  // namespace

RV_MODULE(m) {
    g_base.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_AbsFwProfile"));
    bind_timer_profile(m);
    bind_timer(m);
}

}  // namespace rv::coretimer
