// Error codes of the framework.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coreerrorcodes {

void bind(py::module_& m);

}  // namespace rv::coreerrorcodes
