// Task-API logging bindings: what the gateway answers without calling them by name.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::xlogfrontbase {

/// The module's `_XIsErrorFree` function as it was bound (a null handle before the module is
/// loaded).
RV_EXPORT py::handle own_is_error_free();
/// What `_XIsErrorFree()` answers: whether the calling task holds no current error.
RV_EXPORT bool is_error_free();

}  // namespace rv::xlogfrontbase
