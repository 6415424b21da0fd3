// Lifecycle execution state: what other source units use of the start-up KPI ids.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::lcxphase {

/// Values of _ELcKpiID used by other units.
enum KpiID { kFwStartRequest = 2411, kTextDBFirstFetch = 2412, kLogfrontCreate = 2427, kLogfrontDestroy = 2428 };

/// The _ELcKpiID member of value `value` (valid once lcxphase is imported).
RV_EXPORT py::handle kpi_id(int value);

}  // namespace rv::lcxphase
