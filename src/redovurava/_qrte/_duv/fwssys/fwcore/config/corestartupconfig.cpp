// Startup configuration: the module redovurava._qrte._duv.fwssys.fwcore.config.corestartupconfig.
//
// _CoreStartupConfig joins the startup policy and the parsed start options of a framework
// start and answers the logging and lifecycle components: release mode, the silent framework
// log level, the display switches (named as enabled, where the options name them as
// disabled) and the two log levels as _ELogLevel members (decoded here from the options'
// words). It keeps no copies: every query asks the policy or the options anew, by name. It
// refers to both without owning them, and takes no lock: it is made during the setup and only
// read afterwards.
#include "redovurava/_qrte/_duv/fwssys/fwcore/config/corestartupconfig.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::corestartupconfig {
namespace {

using basetypes2::ProtAbsSlotsObject;

Kept g_type, g_prot_init, g_log_level;

struct Names {
    Kept policy_valid = Kept::interned("isValid"), options_valid = Kept::interned("_isValid"),
         rel_mode = Kept::interned("_isReleaseModeEnabled"), silent = Kept::interned("_IsSilentFwLogLevel"),
         no_timestamp = Kept::interned("_isLogTimestampDisabled"),
         no_highlighting = Kept::interned("_isLogHighlightingDisabled"),
         no_callstack = Kept::interned("_isLogCallstackDisabled"),
         suppress = Kept::interned("_isUserSuppressFwWarningsEnabled"), user_level = Kept::interned("_userLogLevel"),
         fw_level = Kept::interned("_fwLogLevel"), decode = Kept::interned("Decode"),
         owner_request = Kept::interned("CleanUpByOwnerRequest");
};
const Names& names() {
    static const Names n;
    return n;
}

/// Its state: the policy and the options; both None when invalid.
struct CoreStartupConfig : ProtAbsSlotsObject {
    py::object sup = py::none(), sopt = py::none();
};

bool is_invalid(const CoreStartupConfig& c) { return c.sup.is_none(); }

void init_config(py::handle self, py::object ppass_, py::object coreStartupPolicy_, py::object fwSOpt_) {
    auto& c = self.cast<CoreStartupConfig&>();
    c.sup = py::none();
    c.sopt = py::none();
    g_prot_init.get()(self, ppass_);
    if (!truth(coreStartupPolicy_.attr(names().policy_valid.get())) ||
        !truth(fwSOpt_.attr(names().options_valid.get()))) {
        self.attr(names().owner_request.get())(ppass_);
        return;
    }
    c.sup = coreStartupPolicy_;
    c.sopt = fwSOpt_;
}

/// A switch of the options, negated where `negate`; false when invalid.
template <bool Negate>
bool option_switch(const CoreStartupConfig& c, const Kept& name) {
    if (is_invalid(c)) return false;
    return truth(c.sopt.attr(name.get())) != Negate;
}

py::object level(const CoreStartupConfig& c, const Kept& name) {
    if (is_invalid(c)) return py::none();
    return g_log_level.get().attr(names().decode.get())(c.sopt.attr(name.get()));
}

void bind_startup_config(py::module_& m) {
    auto cls = basetypes2::object_class<CoreStartupConfig, ProtAbsSlotsObject>(m, "_CoreStartupConfig");
    def_init(cls, &init_config, py::arg("ppass_"), py::arg("coreStartupPolicy_"), py::arg("fwSOpt_"));
    cls.def_property_readonly("_isValid", [](const CoreStartupConfig& c) { return !is_invalid(c); })
        .def_property_readonly(
            "_isReleaseModeEnabled",
            [](const CoreStartupConfig& c) { return !is_invalid(c) && truth(c.sup.attr(names().rel_mode.get())); })
        .def_property_readonly("_isSilentFwLogLevel",
                               [](const CoreStartupConfig& c) -> py::object {
                                   if (is_invalid(c)) return py::bool_(false);
                                   return c.sopt.attr(names().silent.get())();
                               })
        .def_property_readonly("_isLogTimestampEnabled",
                               [](const CoreStartupConfig& c) { return option_switch<true>(c, names().no_timestamp); })
        .def_property_readonly(
            "_isLogHighlightingEnabled",
            [](const CoreStartupConfig& c) { return option_switch<true>(c, names().no_highlighting); })
        .def_property_readonly("_isLogCallstackEnabled",
                               [](const CoreStartupConfig& c) { return option_switch<true>(c, names().no_callstack); })
        .def_property_readonly("_isUserSuppressFwWarningsEnabled",
                               [](const CoreStartupConfig& c) -> py::object {
                                   if (is_invalid(c)) return py::bool_(false);
                                   return c.sopt.attr(names().suppress.get());
                               })
        .def_property_readonly("_userLogLevel", [](const CoreStartupConfig& c) { return level(c, names().user_level); })
        .def_property_readonly("_fwLogLevel", [](const CoreStartupConfig& c) { return level(c, names().fw_level); })
        .def_property_readonly(mangle("_CoreStartupConfig", "__isInvalid").c_str(),
                               [](const CoreStartupConfig& c) { return is_invalid(c); })
        .def("_ToString",
             [](const CoreStartupConfig& c) -> py::object {
                 if (is_invalid(c)) return py::none();
                 return basetypes::common_defines().attr("_STR_EMPTY");
             })
        .def("_CleanUpByOwnerRequest", [](CoreStartupConfig& c) {
            if (is_invalid(c)) return;
            c.sup = py::none();
            c.sopt = py::none();
        });
    g_type.set(cls);
}

}  // namespace

py::handle config_type() { return loaded(g_type, "corestartupconfig"); }

RV_MODULE(m) {
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    g_prot_init.set(bt2.attr("_ProtAbsSlotsObject").attr("__init__"));
    g_log_level.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls").attr("_ELogLevel"));
    bind_startup_config(m);
}

}  // namespace rv::corestartupconfig
