// Gateway bindings: the module redovurava._qrte._rfwg.gwimplaa.
//
// _GImpDpy holds, as class attributes, the engine classes, public classes and logging
// modules that the gateway calls, all None when the module is loaded (it loads no other
// module). Two static operations bind them on demand, each group once: _Do the first group
// (what the fast requests, the failure report and the public-object factories need), _DoP the
// second (what the other requests need). A group's sentinel (`_Mlogfront`, `_CCoreApiBase`)
// tells whether it is bound. Everything of a group is loaded before the first attribute is
// assigned, so a load failure leaves the whole group unbound and the next call loads it again.
// No lock: two threads binding at once load the same classes and assign the same values.
#include "redovurava/_qrte/_rfwg/gwimplaa.hpp"

#include <iterator>
#include <vector>

namespace rv::gwimplaa {
namespace {

Kept g_cls;

constexpr const char* kDuv = "redovurava._qrte._duv.fwssys.";

/// One binding: the attribute, the module it comes from and the name taken from that module
/// (null: the module itself).
struct Binding {
    const char* attr;
    const char* module;
    const char* name;
};

// The attributes in declaration order (the class is built with them in this order).
const char* const kAttrs[] = {
    "_Mlogfront",    "_IICoreMessage",  "_CXMessage",          "_CXPayload",  "_CXTaskError",         "_CXMsgChiefImpl",
    "_CPTException", "_CXTaskConfig",   "_CXTaskXcpImpl",      "_CXTskXcp",   "_CPTWrappedException", "_Mxlogfrontbase",
    "_CRCTAgent",    "_CRCMTAgent",     "_CCoreApiBase",       "_CRteConfig", "_CTaskManager",        "_CCoreRteConfig",
    "_CXMPKitImpl",  "_CXProcessAgent", "_CCoreApiConnectorAP"};

// Per group: the loads in their order, then the order of assignment (by attribute).
const std::vector<Binding> kFirstLoads = {
    {"_Mlogfront", "fwcore.logging.logfront", nullptr},
    {"_CXTaskXcpImpl", "fwerrh.logs.qvxexception", "_XTaskXcpImpl"},
    {"_IICoreMessage", "fwmsg.msg.ifcoremessage", "_ICoreMessage"},
    {"_CXMsgChiefImpl", "fwmsg.apiimpl.xmsgchiefimpl", "_XMsgChiefImpl"},
    {"_CXMessage", "@gwimplad", "_XMessage"},
    {"_CXPayload", "@gwimplad", "_XPayload"},
    {"_CXTaskConfig", "@gwimplae", "_XTaskConfig"},
    {"_CXTaskError", "@gwimplac", "_XTaskError"},
    {"_CXTskXcp", "@gwimplac", "_XTskXcp"},
    {"_CPTException", "@gwimplac", "_PTException"},
    {"_CPTWrappedException", "@gwimplac", "_PTWrappedException"},
};
const char* const kFirstAssign[] = {"_Mlogfront",     "_IICoreMessage",  "_CXMessage",          "_CXPayload",
                                    "_CXTaskError",   "_CXMsgChiefImpl", "_CPTException",       "_CXTaskConfig",
                                    "_CXTaskXcpImpl", "_CXTskXcp",       "_CPTWrappedException"};

const std::vector<Binding> kSecondLoads = {
    {nullptr, "fwcore.logging.vlogfront", nullptr},  // loaded only
    {"_CTaskManager", "fwcore.ipc.tsk.taskboard", "_TaskManager"},
    {"_CCoreApiConnectorAP", "fwctrl.coreapiconnap", "_CoreApiConnectorAP"},
    {"_CCoreApiBase", "fwctrl.coreapibase", "_CoreApiBase"},
    {"_Mxlogfrontbase", "fwmt.api.xlogfrontbase", nullptr},
    {"_CRCTAgent", "fwmt.rctaskdeputy", "_RCTAgent"},
    {"_CRCMTAgent", "fwmt.rctaskdeputy", "_RCMTAgent"},
    {"_CXMPKitImpl", "fwmp.api.xmpkitimpl", "_XMPKitImpl"},
    {"_CXProcessAgent", "fwmp.api.xprocenvoy", "_XProcessAgent"},
    {"_CCoreRteConfig", "@@corerteconfig", "_CoreRteConfig"},
    {"_CRteConfig", "@gwimplab", "_RteConfig"},
};
const char* const kSecondAssign[] = {"_Mxlogfrontbase", "_CRCTAgent",          "_CRCMTAgent",     "_CCoreApiBase",
                                     "_CRteConfig",     "_CTaskManager",       "_CCoreRteConfig", "_CXMPKitImpl",
                                     "_CXProcessAgent", "_CCoreApiConnectorAP"};

/// The full module path: "@x" is a gateway module, "@@x" one of the runtime's, else a path
/// under the framework's subsystems.
std::string module_path(const char* m) {
    if (m[0] == '@' && m[1] == '@') return std::string("redovurava._qrte._rfwa.") + (m + 2);
    if (m[0] == '@') return std::string("redovurava._qrte._rfwg.") + (m + 1);
    return std::string(kDuv) + m;
}

/// Loads and binds a group with SIGINT held: a Ctrl-C that landed in the import system's own
/// clean-up between two imports would be dropped by the host; held, it reaches the caller once the
/// group is bound, before the request runs.
void bind_group(const char* sentinel, const std::vector<Binding>& loads, const char* const* order, size_t n) {
    py::handle cls = loaded(g_cls, "gwimplaa");
    if (!cls.attr(sentinel).is_none()) return;
    run_sigint_held(
        [&] {
            py::dict got;
            for (const Binding& b : loads) {
                py::object mod = py::module_::import(module_path(b.module).c_str());
                if (b.attr) got[b.attr] = b.name ? mod.attr(b.name) : mod;
            }
            for (size_t i = 0; i < n; ++i) cls.attr(order[i]) = got[order[i]];
        },
        [] {});
}

}  // namespace

py::handle provider() { return loaded(g_cls, "gwimplaa"); }

void bind_first() { bind_group("_Mlogfront", kFirstLoads, kFirstAssign, std::size(kFirstAssign)); }
void bind_second() { bind_group("_CCoreApiBase", kSecondLoads, kSecondAssign, std::size(kSecondAssign)); }

PyObject* binding(PyObject* name) {
    PyObject* v = hostapi::type_lookup(reinterpret_cast<PyTypeObject*>(provider().ptr()), name);
    return v ? v : Py_None;
}

RV_MODULE(m) {
    ClassBuilder b(m, "_GImpDpy", host("builtins", "object"));
    b.slots({});
    for (const char* a : kAttrs) b.attr(a, py::none());
    b.def_init([](py::handle) {});
    b.def_static(
        "_Do", [] { bind_first(); }, "Binds the first group of gateway classes unless it is bound.");
    b.def_static(
        "_DoP", [] { bind_second(); }, "Binds the second group of gateway classes unless it is bound.");
    g_cls.set(b.finish());
}

}  // namespace rv::gwimplaa
