// Error codes of the framework.
#pragma once

#include "rv/ec.hpp"
#include "rv/toolkit.hpp"

namespace rv::coreerrorcodes {

/// The member of _EFwErrorCode of error code `c` (`rv::ec::FE_00101`, ...).
RV_EXPORT py::handle code(ec::Code c);

/// Whether `obj` is a member of _EFwErrorCode.
RV_EXPORT bool is_code(py::handle obj);

}  // namespace rv::coreerrorcodes
