// Startup configuration _CoreStartupConfig: the framework and user log levels and the
// release mode that the start options and the startup policy give. (Today's scope: the
// values the logging set-up compares; parsing of the start options comes with its own work.)
#include "redovurava/_qrte/_duv/fwssys/fwcore/config/corestartupconfig.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::corestartupconfig {
namespace {

namespace ld = logdecls;
using basetypes2::AbsSlotsObject;

Kept g_type;

/// Its state: the three values, None once cleaned up (or before __init__).
struct CoreStartupConfig : AbsSlotsObject {
    py::object fw_level = py::none(), user_level = py::none(), rel_mode = py::none();
    bool valid = false;
};

/// A level given or, for None, the shared logging configuration's current one.
py::object level_or_current(py::handle given, int current) {
    if (!given.is_none()) return py::reinterpret_borrow<py::object>(given);
    py::handle m = ld::log_level(current);
    return m ? py::reinterpret_borrow<py::object>(m) : py::object(py::none());
}

void bind_startup_config(py::module_& m) {
    auto cls = basetypes2::object_class<CoreStartupConfig, AbsSlotsObject>(m, "_CoreStartupConfig");
    def_init(
        cls,
        [](py::handle self, py::handle eFwLogLevel_, py::handle eUserLogLevel_, py::handle bRelMode_) {
            basetypes2::init_root(self);
            auto& c = self.cast<CoreStartupConfig&>();
            const ld::Config cur = ld::config();
            c.fw_level = level_or_current(eFwLogLevel_, cur.fw_level);
            c.user_level = level_or_current(eUserLogLevel_, cur.user_level);
            c.rel_mode = bRelMode_.is_none() ? ld::release_mode_value() : py::bool_(truth(bRelMode_));
            c.valid = true;
        },
        py::arg("eFwLogLevel_") = py::none(), py::arg("eUserLogLevel_") = py::none(),
        py::arg("bRelMode_") = py::none());
    cls.def_property_readonly("_isValid", [](const CoreStartupConfig& c) { return c.valid; })
        .def_property_readonly("_fwLogLevel", [](const CoreStartupConfig& c) { return c.fw_level; })
        .def_property_readonly("_userLogLevel", [](const CoreStartupConfig& c) { return c.user_level; })
        .def_property_readonly("_isReleaseModeEnabled", [](const CoreStartupConfig& c) { return c.rel_mode; })
        .def("_CleanUp", [](CoreStartupConfig& c) {
            c.valid = false;
            c.fw_level = c.user_level = c.rel_mode = py::none();
        });
    g_type.set(cls);
}

}  // namespace

py::handle config_type() { return loaded(g_type, "corestartupconfig"); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    bind_startup_config(m);
}

}  // namespace rv::corestartupconfig
