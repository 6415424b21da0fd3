// The engine package's reporting interface for framework errors that a class detects in
// its own arguments: callable from any thread, also while the caller holds a lock.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::rlogfront {

/// Reports the error code (`fatal` marks it fatal) and returns.
RV_EXPORT void log_oec(bool fatal, py::handle err_code);

/// Reports a user error: the error code with its message text, and returns.
RV_EXPORT void log_error_ec(py::handle err_code, py::handle msg);

/// Reports a warning message and returns.
RV_EXPORT void log_warning(py::handle msg);

}  // namespace rv::rlogfront
