// Subsystem deputies: the base _LcSubsysDeputy that the logging, IPC and supervisor deputies
// derive from in C++.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::lcsubsysdeputy {

/// _LcSubsysDeputy: deputy id, injection state and highest scope (all None until a successful
/// construction and again after the owner clean-up).
struct RV_EXPORT LcSubsysDeputy : basetypes2::ProtAbsSlotsObject {
    py::object sid = py::none(), st = py::none(), hs = py::none();
};

/// The base construction of a deputy `self` (what the base's __init__ does).
RV_EXPORT void init_deputy(py::handle self, py::handle ppass_, py::handle eSSysID_, py::handle highestScope_);
/// The base's owner clean-up step.
RV_EXPORT void clean_up_deputy(py::handle self);
/// The class _LcSubsysDeputy (valid once lcsubsysdeputy is imported).
RV_EXPORT py::handle deputy_type();

}  // namespace rv::lcsubsysdeputy
