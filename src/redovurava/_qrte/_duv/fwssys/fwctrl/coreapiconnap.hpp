// API access point: what other units ask of _CoreApiConnectorAP from C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coreapiconnap {

/// _CoreApiConnectorAP._APIsCoreApiConnected: an access lock is set and, read under it, a
/// connector is published (valid once coreapiconnap is imported).
RV_EXPORT bool is_core_api_connected();

}  // namespace rv::coreapiconnap
