// Lifecycle proxy: what other units (and test probes) reach of _LcDelegate from C++.
#pragma once

#include "rv/sync.hpp"
#include "rv/toolkit.hpp"

namespace rv::lcdelegate {

/// The lock under which an exact _LcDelegate writes its operation-mode mask (the mode queries read
/// the mask without it while it is free or held by the calling thread); null for any other object
/// and once the proxy is cleaned up. Read with the GIL held; valid while the proxy holds it.
RV_EXPORT RecursiveLock* mode_lock(py::handle proxy);

}  // namespace rv::lcdelegate
