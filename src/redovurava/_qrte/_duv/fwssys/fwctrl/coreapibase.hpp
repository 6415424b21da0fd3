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
/// fw_available answered without a Python call: 1 or 0 while the access point keeps its own
/// `_APIsCoreApiConnected` and its access lock may stay untaken (coreapiconnap::exact_connected);
/// -1 otherwise (ask fw_available).
RV_EXPORT int exact_fw_available();

}  // namespace rv::coreapibase
