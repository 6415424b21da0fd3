// Lifecycle proxy client _LcDelegateClient. (Today's scope: injection of the proxy and the
// queries and notifications that the log manager and the error report processing use.)
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"

namespace rv::lcdelegateclient {
namespace {

Kept g_type;

/// The proxy's C++ part (its Python overrides answer through it).
lcdecls::ILcDelegate& proxy(const py::object& pxy) { return pxy.cast<lcdecls::ILcDelegate&>(); }

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

void bind_client(py::module_& m) {
    auto cls = basetypes2::object_class<LcDelegateClient, basetypes2::AbsSlotsObject>(m, "_LcDelegateClient");
    def_init(cls, [](py::handle self) { basetypes2::init_root(self); });
    cls.def(
           "_PcSetLcDelegate",
           [](LcDelegateClient& c, py::handle pxy_, py::handle bForceUnset_) {
               c.set_delegate(pxy_, truth(bForceUnset_));
           },
           py::arg("pxy_"), py::arg("bForceUnset_") = false)
        .def("_PcIsLcDelegateSet", &LcDelegateClient::is_set)
        .def("_PcGetTTaskBoard", &LcDelegateClient::ttask_board)
        .def("_PcGetCurProxyInfo", &LcDelegateClient::cur_proxy_info)
        .def("_PcHasLcAnyFailureState", &LcDelegateClient::has_any_failure)
        .def(
            "_PcHasLcCompAnyFailureState",
            [](LcDelegateClient& c, py::handle lcCID_, py::handle atask_) {
                return c.has_comp_failure(lcCID_, atask_);
            },
            py::arg("lcCID_"), py::arg("atask_") = py::none())
        .def(
            "_PcNotifyLcFailure",
            [](LcDelegateClient& c, py::handle eFailedCID_, py::handle frcError_, py::handle atask_) {
                c.notify_failure(eFailedCID_, frcError_, atask_);
            },
            py::arg("eFailedCID_"), py::arg("frcError_"), py::arg("atask_") = py::none())
        .def("_CleanUp", &LcDelegateClient::clean_up);
    g_type.set(cls);
}

}  // namespace

void LcDelegateClient::set_delegate(py::handle pxy_, bool force_unset) {
    if (pxy_.is_none()) {
        if (force_unset) pxy = mode = py::none();
        return;
    }
    if (!lcdecls::is_delegate(pxy_)) return report(ec::VFE_00381);
    if (is_set() && !pxy.is(pxy_)) return report(ec::VFE_00382);
    pxy = py::reinterpret_borrow<py::object>(pxy_);
    mode = proxy(pxy).PxyGetLcDelegateOperationMode();
}

py::object LcDelegateClient::ttask_board() {
    if (!is_set()) return py::none();
    py::object p = pxy;  // the proxy may be unset while it answers
    return proxy(p).PxyGetTTaskBoard();
}

py::object LcDelegateClient::cur_proxy_info() {
    if (!is_set()) return py::none();
    py::object p = pxy;
    return proxy(p).PxyGetCurProxyInfo();
}

bool LcDelegateClient::has_any_failure() {
    if (!is_set()) return false;
    py::object p = pxy;
    return truth(proxy(p).PxyHasLcAnyFailureState());
}

bool LcDelegateClient::has_comp_failure(py::handle comp_id, py::handle atask) {
    if (!is_set()) return false;
    py::object p = pxy;
    return truth(proxy(p).PxyHasLcCompAnyFailureState(py::reinterpret_borrow<py::object>(comp_id),
                                                      py::reinterpret_borrow<py::object>(atask)));
}

void LcDelegateClient::notify_failure(py::handle comp_id, py::handle frc_error, py::handle atask) {
    if (!is_set()) return;
    py::object p = pxy;
    proxy(p).PxyNotifyLcFailure(py::reinterpret_borrow<py::object>(comp_id),
                                py::reinterpret_borrow<py::object>(frc_error),
                                py::reinterpret_borrow<py::object>(atask));
}

void LcDelegateClient::clean_up() { pxy = mode = py::none(); }

py::handle client_type() { return loaded(g_type, "lcdelegateclient"); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    bind_client(m);
}

}  // namespace rv::lcdelegateclient
