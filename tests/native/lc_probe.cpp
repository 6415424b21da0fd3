// Test-only module: the lifecycle definitions and the component interfaces as C++ engine
// code calls them (the virtuals reach Python overrides).
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifcoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegatedefines.hpp"
#include "rv/toolkit.hpp"

PYBIND11_MODULE(lc_probe, m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines");
    using namespace rv;
    m.def("has_frc", [](lcdecls::ILcPhase& p, py::object cid) { return p.HasLcCompFRC(cid, py::none()); });
    m.def("set_failure", [](lcdecls::ILcWarden& w, py::object cid, py::object frc) {
        return w.GSetLcFailure(cid, frc, py::none(), py::bool_(false), py::bool_(false));
    });
    m.def("is_operable", [](lcdecls::ILcDelegate& d) { return d.PxyIsLcOperable(); });
    m.def("notify", [](lcdecls::ILcDelegate& d, py::object cid, py::object frc) {
        return d.PxyNotifyLcFailure(cid, frc, py::none());
    });
    m.def("handle_xcp", [](ifcoretask::ICoreTask& t, py::object x) { return t.HandleXcp(x, py::bool_(true)); });
    m.def("start_task", [](ifcoretask::ICoreTask& t) { return t.StartTask(py::none(), py::none(), py::none()); });
    m.def("target_scope", &lcdecls::target_scope);
    m.def("comp_group", &lcdecls::comp_group);
    m.def("proxy_info",
          [](py::object t, py::object mi, bool ign) { return lcdelegatedefines::make_proxy_info(t, mi, ign); });
}
