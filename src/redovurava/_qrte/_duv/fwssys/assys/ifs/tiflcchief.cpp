// Lifecycle-manager callback interface: the module
// redovurava._qrte._duv.fwssys.assys.ifs.tiflcchief.
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/tiflcchief.hpp"

#include "rv/native.hpp"

namespace rv::tiflcchief {

namespace {
Kept g_type;
py::object none() { return py::none(); }
}  // namespace

py::object TILcManager::TIFOnLcFailure(py::object, py::object, py::object, py::object) { return none(); }
py::object TILcManager::TIFOnLcShutdownRequest(py::object) { return none(); }
py::object TILcManager::TIFFinalizeStopFW(py::object) { return none(); }
py::object TILcManager::HMBS(py::object, py::object, py::object) { return none(); }

py::handle lc_manager_type() { return loaded(g_type, "tiflcchief"); }

namespace {

struct PyTILcManager : TILcManager {
    py::object TIFOnLcFailure(py::object c, py::object e, py::object t, py::object r) override {
        RV_OVERRIDE(TILcManager, "_TIFOnLcFailure", TIFOnLcFailure, c, e, t, r);
    }
    py::object TIFOnLcShutdownRequest(py::object r) override {
        RV_OVERRIDE(TILcManager, "_TIFOnLcShutdownRequest", TIFOnLcShutdownRequest, r);
    }
    py::object TIFFinalizeStopFW(py::object c) override {
        RV_OVERRIDE(TILcManager, "_TIFFinalizeStopFW", TIFFinalizeStopFW, c);
    }
    py::object HMBS(py::object p, py::object s, py::object x) override {
        RV_OVERRIDE(TILcManager, "_HMBS", HMBS, p, s, x);
    }
};

void bind_lc_manager(py::module_& m) {
    auto cls = basetypes2::object_iface<TILcManager, PyTILcManager, lcxphase::LcXPhaseDriver>(m, "_TILcManager");
    // Cooperative: hands the pass on to the next constructor of the object's bases.
    def_init(
        cls, [](py::handle self, py::object ppass_) { basetypes2::init_next(self, g_type, py::make_tuple(ppass_)); },
        py::arg("ppass_"));
    cls.def("_TIFOnLcFailure", &TILcManager::TIFOnLcFailure, py::arg("failedCompID_"), py::arg("frcError_"),
            py::arg("atask_"), py::arg("bPrvRequestReply_"));
    cls.def("_TIFOnLcShutdownRequest", &TILcManager::TIFOnLcShutdownRequest, py::arg("sdRequest_"));
    cls.def("_TIFFinalizeStopFW", &TILcManager::TIFFinalizeStopFW, py::arg("bCleanUpLcChief_"));
    cls.def("_HMBS", &TILcManager::HMBS, py::arg("ppass_"), py::arg("startOptions_"), py::arg("mainXT_") = py::none());
    g_type.set(cls);
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase");
    bind_lc_manager(m);
}

}  // namespace rv::tiflcchief
