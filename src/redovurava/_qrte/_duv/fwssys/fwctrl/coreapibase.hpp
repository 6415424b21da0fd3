// Framework API operations: what other units ask of _CoreApiBase from C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coreapibase {

/// The class _CoreApiBase (valid once coreapibase is imported), and whether `cls` is that class
/// answering `FwApiIsFwAvailable` with its own: a caller that finds it so may ask fw_available
/// instead.
RV_EXPORT py::handle api_base_class();
RV_EXPORT bool own_fw_available_query(py::handle cls);
/// What `FwApiIsFwAvailable()` answers (a replaced access-point query's answer unchanged). GIL held.
RV_EXPORT py::object fw_available();
/// fw_available answered without a Python call: 1 or 0 while the access point keeps its own
/// `_APIsCoreApiConnected` and its access lock may stay untaken (coreapiconnap::connected_by_own_query);
/// -1 otherwise (ask fw_available).
RV_EXPORT int fw_available_untaken();

}  // namespace rv::coreapibase
