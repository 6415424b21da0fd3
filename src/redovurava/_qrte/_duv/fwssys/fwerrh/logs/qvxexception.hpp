// Framework exceptions: type codes, the exception roots, the framework exception, the
// wrapper of a caught host exception and the task exceptions. Valid once the
// qvxexception module has been imported (it is loaded with the engine).
#pragma once

#include "rv/toolkit.hpp"

namespace rv::qvxexception {

/// Values of _EQvxXcpType.
enum XcpType {
    kVSystemExit = 10,
    kDie = 11,
    kLogFault = 12,
    kInternalError = 13,
    kXTask = 40,
    kXTaskDie = 41,
    kBase = 100,
    kBaseVSystemExit = 112,
};

/// The member of _EQvxXcpType of value `value`.
RV_EXPORT py::handle xcp_type(int value);

/// _QvxXcpRootBase: components recognise and catch framework exceptions by this class.
RV_EXPORT py::handle root_base();
/// _QvxException: the base of the framework's own exceptions.
RV_EXPORT py::handle qvx_exception();
/// _QvxBaseException: the wrapper of a caught host exception.
RV_EXPORT py::handle base_exception();

/// _QvxBaseException: a caught host exception `xcp` wrapped with its formatted traceback.
RV_EXPORT py::object wrap(py::handle xcp, py::handle traceback);

/// _QvxException._RaiseSystemExit: raises the host's SystemExit with `msg` outside release
/// mode (py::error_already_set); returns in release mode.
RV_EXPORT void raise_system_exit(py::handle msg);

/// The attribute `name` of `obj`, or None when `obj` has none (a slot never set included).
RV_EXPORT py::object field(py::handle obj, const char* name);

}  // namespace rv::qvxexception
