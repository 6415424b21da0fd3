// Logging interface: the functions through which every component reports. Requests go
// to the log manager while one exists, otherwise to the vanilla logging.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::logfront {

RV_EXPORT void log_error_ec(py::handle err_code, py::handle msg);
RV_EXPORT void log_fatal_ec(py::handle err_code, py::handle msg);
RV_EXPORT void log_bad_use_ec(py::handle err_code, py::handle msg);
RV_EXPORT void log_impl_error_ec(py::handle err_code, py::handle msg);
/// A caught exception of a system operation, with its formatted traceback. Never raises
/// the log manager's result in the caller.
RV_EXPORT void log_sys_exception_ec(py::handle err_code, py::handle msg, py::handle xcp, py::handle traceback);
RV_EXPORT void log_warning(py::handle msg);
RV_EXPORT void log_oec(bool fatal, py::handle err_code);
RV_EXPORT py::object formatted_traceback();
/// The formatted traceback of a caught exception `e`, formatted while it is the exception
/// being handled (C++ catch blocks do not make it so by themselves).
RV_EXPORT py::object traceback_of(py::error_already_set& e);
/// _PrintException: prints an exception object as a fatal entry (the exception alone).
RV_EXPORT void print_exception(py::handle xcp);

}  // namespace rv::logfront
