// Startup configuration: what the log manager reads of _CoreStartupConfig.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::corestartupconfig {

/// The class _CoreStartupConfig (valid once corestartupconfig is imported).
RV_EXPORT py::handle config_type();

}  // namespace rv::corestartupconfig
