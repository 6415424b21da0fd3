// Public message wrappers: what other units use of the module gwimplad in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::gwimplad {

/// A new _XPayload over (a shallow copy of) the dictionary `cont` (valid once gwimplad is imported).
RV_EXPORT py::object make_xpayload(py::handle cont);

}  // namespace rv::gwimplad
