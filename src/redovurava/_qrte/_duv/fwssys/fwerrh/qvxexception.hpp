// Framework exceptions: the root of every framework exception and the wrapper of a caught
// host exception. Valid once the qvxexception module has been imported.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::qvxexception {

/// _QvxXcpRootBase: components recognise and catch framework exceptions by this class.
RV_EXPORT py::handle root_base();

/// _QvxBaseException: a caught host exception `xcp` wrapped with its formatted traceback.
RV_EXPORT py::object wrap(py::handle xcp, py::handle traceback);

}  // namespace rv::qvxexception
