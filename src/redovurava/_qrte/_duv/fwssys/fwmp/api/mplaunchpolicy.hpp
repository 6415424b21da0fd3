// Start methods of child processes: the ids _EProcessStartMethodID and the process-wide
// policy _MPLaunchPolicy that watches which start method the platform uses.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::mplaunchpolicy {

/// The _EProcessStartMethodID class (valid once mplaunchpolicy is imported).
RV_EXPORT py::handle sm_id_class();

/// The policy's operations of the same names (_MPLaunchPolicy), each answering as the
/// static method does: ids are _EProcessStartMethodID members or None.
RV_EXPORT py::object system_default_id();
RV_EXPORT py::object defined_names();
RV_EXPORT py::object current_id();
RV_EXPORT bool is_current(py::handle sm_id);
RV_EXPORT bool is_changed(bool journal_on_change = true);
RV_EXPORT py::object map_name(py::handle sm_name);
RV_EXPORT py::object to_string();

}  // namespace rv::mplaunchpolicy
