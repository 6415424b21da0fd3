// Lifecycle monitor: what other units use of _LcMonitorImpl and _TlbSummary. Callers ask
// the monitor's queries and operations by name on the object (Python subclasses override).
#pragma once

#include "rv/toolkit.hpp"

namespace rv::lcwatchimpl {

/// The classes _LcMonitorImpl and _TlbSummary (valid once lcwatchimpl is imported).
RV_EXPORT py::handle monitor_type();
RV_EXPORT py::handle tlb_summary_type();

}  // namespace rv::lcwatchimpl
