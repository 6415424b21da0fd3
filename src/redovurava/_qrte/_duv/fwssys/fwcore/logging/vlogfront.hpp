// Vanilla logging: lines printed straight to the console, without the log manager.
// (Today's scope: the line printer and the reports that other modules need; the
// vanilla logging state, its fatal-error record and VSystemExit come with its own work.)
#pragma once

#include <atomic>

#include "rv/toolkit.hpp"

namespace rv::vlogfront {

/// One report as a logging front end received it, before it is routed or printed.
struct Report {
    const char* log_type;  ///< "ERR", "FTL", "FTL_BU", "FTL_IE", "FTL_SOX", "WNG", "INF"
    py::handle err_code;   ///< the error code as given (member or number); empty when the report has none
    py::handle msg;        ///< the message as given; empty when the report has none
    int fatal;             ///< the fatal flag of an internal-error report (0 or 1); -1 for other reports
    py::handle xcp;        ///< the exception a report carries (system exceptions, printed exceptions)
    py::handle traceback;  ///< its formatted traceback, when the report carries one
};

/// Observer of every report, called on the reporting thread with the GIL held. Exists for
/// the tests: they see the reports whichever output path prints them.
using ReportTap = void (*)(const Report&);

/// Installs the observer (nullptr removes it). No engine module calls this.
RV_EXPORT void set_report_tap(ReportTap tap);

extern std::atomic<ReportTap> g_report_tap;

/// Hands a report to the observer. Every report passes here once, at the front end that
/// receives it; without an observer it costs one atomic load.
inline void tap(const char* log_type, py::handle err_code, py::handle msg, int fatal = -1, py::handle xcp = {},
                py::handle traceback = {}) {
    if (ReportTap t = g_report_tap.load(std::memory_order_acquire))
        t(Report{log_type, err_code, msg, fatal, xcp, traceback});
}

/// Prints one vanilla line of log type `log_type` ("ERR", "FTL", "WNG", ...). Call with the GIL.
/// Prints only: the callers report (`tap`) what they print.
RV_EXPORT void vprint(const char* log_type, py::handle msg);

/// _LogOEC: an internal error identified by its code alone, printed as an auto-generated
/// fatal (FTL) or error (ERR) line with the code's signed value. Reports (`tap`) itself:
/// every front end forwards its internal-error reports here. Returns None.
RV_EXPORT py::object log_oec(bool fatal, py::handle err_code);

/// A line of `log_type` for an error code and a message (the vanilla path of the
/// logging interface's error and fatal functions). Prints only, as `vprint`.
RV_EXPORT void log_ec(const char* log_type, py::handle err_code, py::handle msg);

/// The vanilla line of a caught exception of a system operation: the message, the
/// exception and its formatted traceback under the error code. Prints only, as `vprint`.
RV_EXPORT void log_sys_exception(py::handle err_code, py::handle msg, py::handle xcp, py::handle traceback);

/// The formatted traceback of the exception being handled.
RV_EXPORT py::object formatted_traceback();

/// _IsReleaseModeEnabled: the release-mode setting of the shared logging configuration.
RV_EXPORT py::object is_release_mode_enabled();
/// _VLoggingImpl._IsSilentFwLogLevel: true while the framework log level is silent.
RV_EXPORT bool is_silent_fw_log_level();

/// The vanilla functions of the same names, print only (as `vprint`): _PrintException,
/// _LogNewline, _LogFree, _XLogInfo, _XLogWarning.
RV_EXPORT void print_exception(py::handle xcp, bool force);
RV_EXPORT void log_newline();
RV_EXPORT void log_free(py::handle msg, bool prefix);
RV_EXPORT void xlog_info(py::handle msg, bool ac);
RV_EXPORT void xlog_warning(py::handle msg, bool ac);

}  // namespace rv::vlogfront
