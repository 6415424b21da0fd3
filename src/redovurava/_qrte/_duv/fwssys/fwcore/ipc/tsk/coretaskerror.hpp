// Task error: what other engine units ask of a task's error record without a Python call.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coretaskerror {

/// isErrorFree of an exact _CoreTaskError or _TaskErrorExtended: 1 error free, 0 not; -1 for
/// anything else (ask it by name). GIL held.
RV_EXPORT int exact_error_free(py::handle te);

}  // namespace rv::coretaskerror
