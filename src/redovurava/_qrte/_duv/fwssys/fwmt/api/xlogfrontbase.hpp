// Task-API logging bindings: what the gateway answers without calling them by name.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::xlogfrontbase {

/// Whether `binding` is this module and still holds its own `_XIsErrorFree` (its function table's
/// answer; false before the module is loaded).
RV_EXPORT bool keeps_is_error_free(py::handle binding);
/// What `_XIsErrorFree()` answers: whether the calling task holds no current error.
RV_EXPORT bool is_error_free();

}  // namespace rv::xlogfrontbase
