// Logging interface: the functions through which every component reports. Each call asks
// once for the log manager: while one exists the request goes to its _AddLog, otherwise
// to the vanilla logging function of the same name. Internal error reports (_LogOEC), KPI
// lines and urgent warnings always go to the vanilla logging.
//
// The fatal functions raise, in the caller, the exception object that the log manager
// hands back (a py::error_already_set in C++); nothing here catches.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::logfront {

RV_EXPORT void log_newline();
RV_EXPORT void log_free(py::handle msg);
RV_EXPORT void xlog_trace(py::handle msg);
RV_EXPORT void xlog_debug(py::handle msg);
RV_EXPORT void log_info(py::handle msg);
RV_EXPORT void xlog_info(py::handle msg, bool ac = false);
RV_EXPORT void log_warning(py::handle msg);
RV_EXPORT void xlog_warning(py::handle msg, bool ac = false);
RV_EXPORT void log_kpi(py::handle msg);
RV_EXPORT void log_urgent_warning(py::handle msg);
RV_EXPORT void log_error_ec(py::handle err_code, py::handle msg);
RV_EXPORT void xlog_error_ec(py::handle err_code, py::handle msg, bool ecsm = false);
RV_EXPORT void log_not_supported_ec(py::handle err_code, py::handle msg);
RV_EXPORT void xlog_not_supported_ec(py::handle err_code, py::handle msg);
RV_EXPORT void log_oec(bool fatal, py::handle err_code);
/// _PrintException: prints a caught exception (the log manager creates no entry for it).
RV_EXPORT void print_exception(py::handle xcp);
RV_EXPORT py::object is_release_mode_enabled();
RV_EXPORT void print_summary();

RV_EXPORT void log_fatal_ec(py::handle err_code, py::handle msg);
RV_EXPORT void log_bad_use_ec(py::handle err_code, py::handle msg);
RV_EXPORT void log_impl_error_ec(py::handle err_code, py::handle msg);
RV_EXPORT void log_not_implemented_ec(py::handle err_code, py::handle msg);
RV_EXPORT void log_sys_error_ec(py::handle err_code, py::handle msg);
RV_EXPORT void xlog_fatal_ec(py::handle err_code, py::handle msg, bool ecsm = false);
/// A caught exception of a system operation, with its formatted traceback. Never raises
/// the log manager's result in the caller.
RV_EXPORT void log_sys_exception_ec(py::handle err_code, py::handle msg, py::handle xcp, py::handle traceback);
/// The application's fault (LogFault): `xcp` with its own traceback (traceback_of), or, when `xcp`
/// is no exception object, with the traceback of the exception being handled.
RV_EXPORT void xlog_sys_exception_ec(py::handle err_code, py::handle msg, py::handle xcp, bool ecsm = false);
RV_EXPORT void log_unhandled_qvx_base_xcp_ec(py::handle err_code, py::handle qvx_base_xcp);
/// The create-only requests: the fatal entry the log manager created, or None.
RV_EXPORT py::object create_log_fatal_ec(bool fw, py::handle err_code, py::handle msg, bool due_to_abort = false);
RV_EXPORT py::object create_log_impl_error_ec(py::handle err_code, py::handle msg);
RV_EXPORT py::object get_current_xtask_error();
RV_EXPORT py::object get_current_xtask_error_entry(py::handle xu_err_unique_id);
RV_EXPORT py::object clear_current_xtask_error();
RV_EXPORT void set_xerror_ec(py::handle err_code, py::handle msg);
RV_EXPORT void set_xfatal_error_ec(py::handle err_code, py::handle msg);

/// The text of exception (or any object) `xcp`, its str(): formed by the caller before it takes
/// any engine lock, since a class of the application's forms it. A str() that raises gives a text
/// naming the class and what the raise said; `formed` (when given) tells which of the two it is.
RV_EXPORT py::object exception_text(py::handle xcp, bool* formed = nullptr);
/// The message of an application's log request as the log manager keeps it: an exact str as it
/// is (or None), any other object (a str subclass included) its text, formed here once
/// (exception_text), before the request takes a lock.
RV_EXPORT py::object formed_message(py::handle msg);

/// _GetFormattedTraceback: the indented traceback of the exception being handled.
RV_EXPORT py::object formatted_traceback();
/// The formatted traceback of a caught exception `e`, formatted while it is the exception
/// being handled (C++ catch blocks do not make it so by themselves).
RV_EXPORT py::object traceback_of(py::error_already_set& e);
/// The formatted traceback of the exception object `xcp` (its own `__traceback__`), formatted
/// while it is the exception being handled; the one handled before is handled again after.
RV_EXPORT py::object traceback_of(py::handle xcp);

}  // namespace rv::logfront
