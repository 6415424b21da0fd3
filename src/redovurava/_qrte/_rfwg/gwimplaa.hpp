// The gateway's binding provider, as gwimpl reaches it from C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::gwimplaa {

/// _GImpDpy (the class itself; valid once gwimplaa is imported).
RV_EXPORT py::handle provider();
/// _GImpDpy._Do / _DoP: bind the first / second group unless their sentinel is set; a load
/// failure throws and leaves the group unbound.
RV_EXPORT void bind_first();
RV_EXPORT void bind_second();
/// The class attribute `name` (an interned name) of _GImpDpy, borrowed; None while unbound.
RV_EXPORT PyObject* binding(PyObject* name);

}  // namespace rv::gwimplaa
