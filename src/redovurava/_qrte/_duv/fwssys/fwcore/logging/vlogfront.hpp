// Vanilla logging: lines printed straight to the log-reader agent, without the log manager:
// while no log manager exists, and always for internal error reports, KPI lines and urgent
// warnings. Its state (_VLoggingImpl: counts, first fatal error, VSystemExit status) relies
// on the GIL: every function here is called with the GIL held and holds no C++ lock while it
// calls into Python. Release mode and log levels are read anew on every call.
#pragma once

#include <atomic>
#include <climits>

#include "rv/hostran.hpp"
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
/// receives it; without an observer it costs one atomic load. It is the reports' road of the
/// host-ran count (rv/hostran.hpp): what the report runs next may be Python code (the log
/// manager, the application's sinks and handlers).
inline void tap(const char* log_type, py::handle err_code, py::handle msg, int fatal = -1, py::handle xcp = {},
                py::handle traceback = {}) {
    hostran::advance();
    if (ReportTap t = g_report_tap.load(std::memory_order_acquire))
        t(Report{log_type, err_code, msg, fatal, xcp, traceback});
}

/// `text` as a log line can carry it: a str with a lone surrogate (which no sink's encoding
/// can write) as a copy with each one escaped (`\\udc80`); any other object as it is. A str
/// without surrogates is answered itself, found without an allocation.
RV_EXPORT py::object printable(py::handle text);

/// The log type of an untyped line for vprint.
constexpr int kUntyped = INT_MIN;

/// _VPrint: one console line of log type value `log_type` (an _ELogType value, or kUntyped)
/// with its filters, header, unique id, count, colour, first fatal error and VSystemExit.
/// Prints only: the callers report (`tap`) what they print. May raise _VSystemExit.
RV_EXPORT void vprint(int log_type, py::handle msg, py::handle err_code = py::none(), bool force = false,
                      bool ecsm = false);

/// _LogOEC: an internal error identified by its code alone, printed as an auto-generated
/// fatal (FTL) or error (ERR) line with the code's signed value. Reports (`tap`) itself:
/// every front end forwards its internal-error reports here. Returns None.
RV_EXPORT py::object log_oec(bool fatal, py::handle err_code);

/// The vanilla function for an error or fatal request of log type value `log_type`: the
/// task-API types (XERR, XERR_NSY, XFTL) print their line through vprint; the framework's
/// own types are code-only: in release mode an internal error report (_LogOEC, the message
/// dropped), otherwise one plain line with level, code and message. Prints only, as `vprint`.
RV_EXPORT void log_ec(int log_type, py::handle err_code, py::handle msg, bool ecsm = false);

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

/// _GetFirstFatalError, _IsVSystemExitEnabled, _SetVSystemExitStatus, _ClearLogHistory.
RV_EXPORT py::object first_fatal_error();
RV_EXPORT bool is_vsystem_exit_enabled();
RV_EXPORT void set_vsystem_exit_status(bool enabled);
RV_EXPORT void clear_log_history();

}  // namespace rv::vlogfront
