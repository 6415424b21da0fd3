// The records that a parent and a child process exchange: the child's exit data and the
// parent-to-child data-exchange record.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::pxsexchange {

/// The _ChildProcExitData class.
RV_EXPORT py::handle exit_data_class();

}  // namespace rv::pxsexchange
