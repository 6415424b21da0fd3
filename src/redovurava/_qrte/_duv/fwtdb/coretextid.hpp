// Text ids: the enumeration that names every text of the engine.
#pragma once

#include "rv/tid.hpp"
#include "rv/toolkit.hpp"

namespace rv::coretextid {

/// The _ECoreTextID type; valid once the coretextid module is imported.
RV_EXPORT py::handle type();
/// Number of text ids.
RV_EXPORT Py_ssize_t count();
/// The id with `value` (0 <= value < count()).
RV_EXPORT py::handle by_value(Py_ssize_t value);
/// The member of text id `id` (`rv::tid::eMisc_Main`, ...).
RV_EXPORT py::handle member(tid::Id id);
/// The value of `id` if it is a member of _ECoreTextID, else -1.
RV_EXPORT Py_ssize_t value_of(py::handle id);

}  // namespace rv::coretextid
