// Vanilla logging: lines printed straight to the console, without the log manager.
// (Today's scope: the line printer and the reports that other modules need; the
// vanilla logging state, its fatal-error record and VSystemExit come with its own work.)
#pragma once

#include "rv/toolkit.hpp"

namespace rv::vlogfront {

/// Prints one vanilla line of log type `log_type` ("ERR", "FTL", "WNG", ...). Call with the GIL.
RV_EXPORT void vprint(const char* log_type, py::handle msg);

/// _LogOEC: an internal error identified by its code alone, printed as an auto-generated
/// fatal (FTL) or error (ERR) line with the code's signed value. Returns None.
RV_EXPORT py::object log_oec(bool fatal, py::handle err_code);

/// A line of `log_type` for an error code and a message (the vanilla path of the
/// logging interface's error and fatal functions).
RV_EXPORT void log_ec(const char* log_type, py::handle err_code, py::handle msg);

/// The vanilla line of a caught exception of a system operation: the message, the
/// exception and its formatted traceback under the error code.
RV_EXPORT void log_sys_exception(py::handle err_code, py::handle msg, py::handle xcp, py::handle traceback);

/// The formatted traceback of the exception being handled.
RV_EXPORT py::object formatted_traceback();

}  // namespace rv::vlogfront
