// Public runtime configuration: what other units use of the module gwimplab in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::gwimplab {

/// Marks the view `view` (an _RteConfig; anything else is left alone) as the answer to a policy
/// request that the frozen configuration ignored: its isValid answers false.
RV_EXPORT void mark_ignored_request(py::handle view);

}  // namespace rv::gwimplab
