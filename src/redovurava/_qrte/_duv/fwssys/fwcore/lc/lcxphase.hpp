// Lifecycle execution state: what other source units use of the start-up KPI ids.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::lcxphase {

/// Values of _ELcKpiID used by other units.
enum KpiID { kFwStartRequest = 2411, kTextDBFirstFetch = 2412, kLogfrontCreate = 2427, kLogfrontDestroy = 2428 };

/// The _ELcKpiID member of value `value` (valid once lcxphase is imported).
RV_EXPORT py::handle kpi_id(int value);

/// _LcXPhaseDriver: the base of the objects that may add execution states to the
/// execution-state history or remove them (owner-protected, no state of its own).
struct RV_EXPORT LcXPhaseDriver : basetypes2::ProtAbsSlotsObject {};

/// The class _LcXPhaseDriver (valid once lcxphase is imported).
RV_EXPORT py::handle xphase_driver_type();

}  // namespace rv::lcxphase
