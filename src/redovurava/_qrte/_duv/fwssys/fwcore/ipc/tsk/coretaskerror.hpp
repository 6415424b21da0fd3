// Task error: what other engine units ask of a task's error record without a Python call.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coretaskerror {

/// isErrorFree of a _CoreTaskError or _TaskErrorExtended (the classes themselves) that keeps it: 1 error free, 0 not;
/// -1 for anything else (ask it by name). GIL held.
RV_EXPORT int exact_error_free(py::handle te);

/// A new task error record made as `cls(ma_, taskEmblem_, teCBIF_)` makes it (the same checks
/// and reports), without the call machinery: `_TaskErrorExtended` when `extended`, else
/// `_CoreTaskError`. Valid once coretaskerror is imported.
/// With `cbOwner` (and no `teCBIF`): the callback is made from the owner's `_OnTENotification`, by
/// name, at the first error notification (for an owner that keeps its class's own, a valid one).
RV_EXPORT py::object make(bool extended, py::handle ma, py::handle taskEmblem, py::handle teCBIF,
                          py::handle cbOwner = py::handle());
/// `taskEmblem` of a record: read in C++ for such a record that keeps it, by name for anything else.
RV_EXPORT py::object task_emblem(py::handle te);
/// `_currentErrorEntry` of such a record that keeps it read in C++ under the record's mutex into `entry`
/// (true); false for anything else (ask it by name).
RV_EXPORT bool exact_current_entry(py::handle te, py::object& entry);

/// Whether the current error of record `te` is a fatal error that the application reported
/// through the task API (an entry of a task-API log type), not one of the framework.
RV_EXPORT bool is_app_fatal_error(py::handle te);

/// The mutex of an exact engine task-error record (None for any other object): for tests that
/// hold it from another thread.
RV_EXPORT py::object record_mutex(py::handle te);

}  // namespace rv::coretaskerror
