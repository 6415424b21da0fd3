// Task load blocks: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchtlb.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"

namespace rv::lcwatchtlb {
namespace {

Kept g_type;

void bind_cease_state(py::module_& m) {
    py::object e = ClassBuilder(m, "_ELcCeaseTLBState", basetypes::fw_int_enum())
                       .member("eNone", kNone)
                       .member("eEndingCease", kEndingCease)
                       .member("eRFTPrepareCeasing", kRFTPrepareCeasing)
                       .member("eEnterCeasing", kEnterCeasing)
                       .member("ePreShutdownPhase", kPreShutdownPhase)
                       .member("eShutdownPhase", kShutdownPhase)
                       .member("eDeceased", kDeceased)
                       .def_is("_isNone", kNone)
                       .def_is("_isPrepareCeasing", kRFTPrepareCeasing)
                       .def_is("_isEnterCeasing", kEnterCeasing)
                       .def_is("_isEndingCease", kEndingCease)
                       .def_is("_isDeceased", kDeceased)
                       // Between entering the cease and deceased: the two shutdown phases.
                       .def_property_readonly("_isCeasing",
                                              [](py::handle self) {
                                                  long long v = int_value(self);
                                                  return v > kEnterCeasing && v < kDeceased;
                                              })
                       .unique()
                       .finish();
    g_type.set(e);
}

}  // namespace

py::object cease_state(CeaseState value) { return loaded(g_type, "lcwatchtlb")(static_cast<int>(value)); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    bind_cease_state(m);
}

}  // namespace rv::lcwatchtlb
