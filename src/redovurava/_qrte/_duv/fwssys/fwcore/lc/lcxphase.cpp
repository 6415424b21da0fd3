// Lifecycle execution state: the start-up KPI ids _ELcKpiID.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"

namespace rv::lcxphase {
namespace {

constexpr int kFirst = 2411, kCount = 22;
Kept g_kpi_ids[kCount];

void bind_kpi_ids(py::module_& m) {
    static const char* const names[kCount] = {"eFwStartRequest",
                                              "eTextDBFirstFetch",
                                              "eTextDBCreate",
                                              "eLcConfigStart",
                                              "eLcLogFrontOperationalStart",
                                              "eLcLogFrontOperationalEnd",
                                              "eLcConfigEnd",
                                              "eLcBoostStart",
                                              "eLcBoostEnd",
                                              "eLcCustomSetupStart",
                                              "eLcCustomSetupEnd",
                                              "eMxtStartStart",
                                              "eMxtStartEnd",
                                              "eMxtStopped",
                                              "eLcShutdownStart",
                                              "eLcShutdownEnd",
                                              "eLogfrontCreate",
                                              "eLogfrontDestroy",
                                              "eTerminalModeStart",
                                              "eTerminalModeEnd",
                                              "eAutoStopEnabledStart",
                                              "eAutoStopEnabledEnd"};
    ClassBuilder b(m, "_ELcKpiID", basetypes::fw_enum());
    for (int i = 0; i < kCount; ++i) b.member(names[i], kFirst + i);
    py::object cls = b.unique().finish();
    for (int i = 0; i < kCount; ++i) g_kpi_ids[i].set(cls(kFirst + i));
}

}  // namespace

py::handle kpi_id(int value) { return loaded(g_kpi_ids[value - kFirst], "lcxphase"); }

namespace {

Kept g_driver_type;

void bind_xphase_driver(py::module_& m) {
    using basetypes2::ProtAbsSlotsObject;
    py::object prot =
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_ProtAbsSlotsObject");
    auto cls = basetypes2::object_class<LcXPhaseDriver, ProtAbsSlotsObject>(m, "_LcXPhaseDriver");
    def_init(
        cls, [prot](py::handle self, py::object ppass_) { prot.attr("__init__")(self, ppass_); }, py::arg("ppass_"));
    g_driver_type.set(cls);
}

}  // namespace

py::handle xphase_driver_type() { return loaded(g_driver_type, "lcxphase"); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    bind_kpi_ids(m);
    bind_xphase_driver(m);
}

}  // namespace rv::lcxphase
