// Child-process connection: the module redovurava._qrte._duv.fwssys.fwmp.xprocesslink.
//
// _XProcessLink (bases _LcDelegateClient, _IXProcConn) is the engine's connection to one child
// process. Built so far: the class and its class-wide process-manager slot `__pmi`, set and
// de-injected by the IPC deputy through `_DepInjection` (the object root's, which forwards to
// `_ClsDepInjection`). The slot is None until a service is injected, the service itself while
// injected, and the identity number (`id`) of the former service after a de-injection, so that
// the class stays unavailable for the rest of the process. The connection itself is not built
// yet.
//
// Access key: `id()` of the class object, derived anew on every call by this class and by the
// IPC deputy alike (never stored). The slot is written only by the thread that changes the
// lifecycle scope.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"

namespace rv::xprocesslink {
namespace {

Kept g_cls, g_svc_iface;

/// Whether `ak_` is the access pass of `cls`: an integer equal to `id(cls)`.
bool is_pass(py::handle ak_, py::handle cls) {
    return PyLong_Check(ak_.ptr()) &&
           compare(ak_, py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(cls.ptr())), Py_EQ);
}

const std::string& pmi_name() {
    static const std::string n = mangle("_XProcessLink", "__pmi");
    return n;
}

void report(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

bool dep_injection(py::handle dinjCmd_, py::handle ak_, py::handle pmi_) {
    py::handle cls = g_cls.get();
    if (is_pass(ak_, cls)) {
        py::object cur = cls.attr(pmi_name().c_str());
        if (truth(dinjCmd_.attr(NM("isDeInject")))) {
            if (py::isinstance(cur, g_svc_iface.get())) {
                cls.attr(pmi_name().c_str()) = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(cur.ptr()));
                return true;
            }
        } else if (cur.is_none() && !pmi_.is_none()) {
            cls.attr(pmi_name().c_str()) = pmi_;
            return true;
        }
    } else {
        report(ec::VFE_00953);
    }
    report(ec::VFE_00955);
    return false;
}

void bind_link(py::module_& m) {
    py::object lcdc =
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient").attr("_LcDelegateClient");
    py::module_ ifx = py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxprocapi");
    g_svc_iface.set(ifx.attr("_ISvcProcMgr"));
    py::object cls = ClassBuilder(m, "_XProcessLink", py::make_tuple(lcdc, ifx.attr("_IXProcConn")))
                         .slots({})
                         .attr(pmi_name().c_str(), py::none())
                         .def_static("_ClsDepInjection", &dep_injection, py::arg("dinjCmd_"), py::arg("ak_"),
                                     py::arg("pmi_") = py::none())
                         .finish();
    g_cls.set(cls);
}

}  // namespace

RV_MODULE(m) { bind_link(m); }

}  // namespace rv::xprocesslink
