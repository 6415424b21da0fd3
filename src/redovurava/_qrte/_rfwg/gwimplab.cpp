// Public runtime configuration: the module redovurava._qrte._rfwg.gwimplab. _RteConfig is a
// read-only view (an IRteConfig of the public interface package) over the engine's single
// runtime configuration _CoreRteConfig: the constructor obtains that object without freezing
// it (creating it with its defaults when none exists yet) and keeps it for the view's whole
// life; every query reads the configuration's property at the time of the call. A view made
// with __new__ holds none and answers false. A view answering a policy request that the frozen
// configuration ignored (mark_ignored_request) answers isValid false: the request was not taken,
// although the configuration in force is valid.
#include "redovurava/_qrte/_rfwg/gwimplab.hpp"
#include "rv/docs.hpp"
#include "rv/sync.hpp"
#include "rv/toolkit.hpp"

namespace rv::gwimplab {
namespace {

Kept g_core;
Kept g_view;  // _RteConfig
const Kept& ignored_slot() {
    static const Kept kR = Kept::interned("_RteConfig__r");
    return kR;
}

const std::pair<const char*, const char*> kQueries[] = {
    {"isValid", "_isValid"},
    {"isAutoStopEnabled", "_isAutoStopEnabled"},
    {"isForcedAutoStopEnabled", "_isForcedAutoStopEnabled"},
    {"isTerminalModeEnabled", "_isTerminalModeEnabled"},
    {"isSubSystemMessagingDisabled", "_isSubSystemMessagingDisabled"},
    {"isSubSystemMultiProcessingDisabled", "_isSubSystemMultiProcessingDisabled"},
    {"isExceptionTrackingOfChildProcessesDisabled", "_isExceptionTrackingOfChildProcessesDisabled"},
    {"isLogRDConsoleSinkDisabled", "_isLogRDConsoleSinkDisabled"},
    {"isLogRDFileSinkEnabled", "_isLogRDFileSinkEnabled"},
    {"isLogRDTcpSinkEnabled", "_isLogRDTcpSinkEnabled"},
};

void bind_rte_config(py::module_& m) {
    static const Kept kI = Kept::interned("_RteConfig__i");
    py::object iface = py::module_::import("quarvex._qvxapi").attr("IRteConfig");
    ClassBuilder b(m, "_RteConfig", iface);
    b.slots({"__i", "__r"});
    b.attr("__doc__", py::str("A read-only view of the runtime policies in force."));
    auto pub = public_members(b);
    pub.def_init([iface](py::handle self) {
        iface.attr("__init__")(self);
        py::setattr(self, kI.get(), g_core.get().attr("_GetInstance")(py::arg("bFreeze_") = false));
        py::setattr(self, ignored_slot().get(), py::bool_(false));
    });
    pub.def("__str__", [](py::handle self) -> py::object { return py::str(getattr_or_none(self, kI.get())); });
    // Each query is the interface's own property with this class's getter.
    for (const auto& [name, core] : kQueries) {
        std::string c = core;
        const bool validity = std::string(name) == "isValid";
        py::cpp_function get = pub.function(
            [c, validity](py::handle self) -> py::object {
                py::object i = getattr_or_none(self, kI.get());
                if (i.is_none()) return py::bool_(false);
                if (validity && truth(getattr_or_none(self, ignored_slot().get()))) return py::bool_(false);
                return i.attr(c.c_str());
            },
            py::name(name));
        b.attr(name, iface.attr(name).attr("getter")(get));
    }
    py::object cls = b.finish();
    g_view.set(cls);
    docs::present_as(cls, "quarvex", "RteConfig");
    docs::cls(cls, "()",
              "The runtime policies in force, read-only: what RtePolicyConfigure() set (or the defaults). "
              "RtePolicyGetConfig() answers one; made directly it reads the same configuration.");
    docs::member(cls, "__init__", "(self)", "A view of the runtime configuration in force.");
    docs::take_over(cls);
}

}  // namespace

void mark_ignored_request(py::handle view) {
    if (!g_view) return;
    const int r = PyObject_IsInstance(view.ptr(), g_view.get().ptr());
    if (r < 0) throw py::error_already_set();
    if (r) py::setattr(view, ignored_slot().get(), py::bool_(true));
}

RV_MODULE(m) {
    g_core.set(py::module_::import("redovurava._qrte._rfwa.corerteconfig").attr("_CoreRteConfig"));
    bind_rte_config(m);
}

}  // namespace rv::gwimplab
