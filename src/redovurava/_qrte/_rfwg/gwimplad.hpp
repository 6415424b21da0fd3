// Public message wrappers: what other units use of the module gwimplad in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::gwimplad {

/// A new _XPayload over (a shallow copy of) the dictionary `cont` (valid once gwimplad is imported).
RV_EXPORT py::object make_xpayload(py::handle cont);

/// For an exact _XPayload: its number of parameters while it is valid, -1 once it holds no
/// container; -2 for any other object (ask it by name).
RV_EXPORT Py_ssize_t exact_count(py::handle p);
/// For an exact _XPayload: whether it asks for marshaling; -1 for any other object.
RV_EXPORT int exact_marshaling(py::handle p);

}  // namespace rv::gwimplad
