// Framework API operations: what other units ask of _CoreApiBase from C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coreapibase {

/// The class _CoreApiBase and the `FwApiIsFwAvailable` entry it was bound with (valid once
/// coreapibase is imported): a caller that finds both in place may ask fw_available instead.
RV_EXPORT py::handle api_base_class();
RV_EXPORT py::handle own_is_fw_available();
/// What `FwApiIsFwAvailable()` answers (a replaced access-point query's answer unchanged). GIL held.
RV_EXPORT py::object fw_available();

}  // namespace rv::coreapibase
