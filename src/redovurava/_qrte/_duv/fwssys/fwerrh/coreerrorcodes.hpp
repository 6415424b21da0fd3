// Error codes of the framework.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coreerrorcodes {

void bind(py::module_& m);

/// The member of _EFwErrorCode with the given name (valid once coreerrorcodes is imported).
RV_EXPORT py::object code(const char* name);

/// Whether `obj` is a member of _EFwErrorCode.
RV_EXPORT bool is_code(py::handle obj);

}  // namespace rv::coreerrorcodes
