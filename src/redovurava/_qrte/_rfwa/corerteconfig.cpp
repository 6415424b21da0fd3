// Runtime configuration: the module redovurava._qrte._rfwa.corerteconfig.
#include "redovurava/_qrte/_rfwa/corerteconfig.hpp"

namespace rv::corerteconfig {

namespace {

Kept g_type, g_policy_id;
/// The singleton: the first instance made (GIL held to read or write).
Kept g_instance;

bool is_policy_id(py::handle o) {
    int r = PyObject_IsInstance(o.ptr(), g_policy_id.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// _ConfigureRtePolicy (policy ids): adds the bit of every ERtePolicyID member of the
/// request to the singleton's mask; a frozen configuration is left untouched.
py::object configure(py::object fwrtePolicy_) {
    py::object res = instance();
    CoreRteConfig& c = part(res);
    if (c.frozen.load()) return res;
    py::list request;
    if (py::isinstance<py::list>(fwrtePolicy_))
        request = fwrtePolicy_;
    else if (!fwrtePolicy_.is_none())
        request.append(fwrtePolicy_);
    unsigned long long bits = 0;
    for (py::handle p : request) {
        if (!is_policy_id(p)) return res;  // a request with a foreign element changes nothing
        bits |= 1ull << int_value(p);
    }
    c.mask.fetch_or(bits);
    return res;
}

void bind_config(py::module_& m) {
    using basetypes2::AbsSlotsObject;
    auto cls = basetypes2::object_class<CoreRteConfig, AbsSlotsObject>(m, "_CoreRteConfig");
    def_init(cls, [](py::handle self) {
        basetypes2::init_root(self);
        CoreRteConfig& c = part(self);
        c.mask.store(0);
        c.valid.store(true);
        if (!g_instance) g_instance.set(py::reinterpret_borrow<py::object>(self));
    });
    cls.def_static("_GetInstance", &instance, py::arg("bFreeze_") = false);
    cls.def_static("_ConfigureRtePolicy", &configure, py::arg("fwrtePolicy_"));
    auto policy = [&](const char* name, Policy p) {
        cls.def_property_readonly(name, [p](CoreRteConfig& c) { return c.is_set(p); });
    };
    policy("_isSubSystemMessagingDisabled", kDisableSubSystemMessaging);
    policy("_isSubSystemMultiProcessingDisabled", kDisableSubSystemMultiProcessing);
    policy("_isExceptionTrackingOfChildProcessesDisabled", kDisableExceptionTrackingOfChildProcesses);
    policy("_isLogRDConsoleSinkDisabled", kDisableLogRDConsoleSink);
    cls.def_property_readonly("_isLogRDActiveServiceRequired", [](CoreRteConfig& c) {
        return c.is_set(kEnableLogRDFileSink) || c.is_set(kEnableLogRDTcpSink);
    });
    cls.def_property_readonly("_isRteCfgFrozen", [](CoreRteConfig& c) { return c.frozen.load(); });
    g_type.set(cls);
}

}  // namespace

py::object instance(bool freeze) {
    if (!g_instance) loaded(g_type, "corerteconfig")();
    py::object cfg = py::reinterpret_borrow<py::object>(g_instance.get());
    if (freeze) part(cfg).frozen.store(true);
    return cfg;
}

CoreRteConfig& part(py::handle cfg) { return cfg.cast<CoreRteConfig&>(); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    g_policy_id.set(py::module_::import("quarvex._qvxapi").attr("ERtePolicyID"));
    bind_config(m);
}

}  // namespace rv::corerteconfig
