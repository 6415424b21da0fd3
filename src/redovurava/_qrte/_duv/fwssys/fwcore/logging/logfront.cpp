// Logging interface: routing of log requests to the log manager or the vanilla logging,
// fatal requests, exception reports, create-only requests and the task-error functions.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/alogchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/fastargs.hpp"

namespace rv::logfront {
namespace {

namespace ld = logdecls;
using alogchief::AddLogArgs;

/// The member by which a framework base exception is recognised (a text of the database;
/// fetched at use: the module is loaded with the engine, before any text is fetched).
py::object qvx_member() {
    py::object member = coretdbengine::get_text(tid::ePreDefinedMethod_IsQvxBaseException);
    // Falls back to a fixed attribute name when the database has no text, so the lookup has a name
    // to work with either way.
    return member.is_none() ? py::object(py::str("isQvxBaseXcp")) : member;
}

/// The log manager of this call: asked once, kept for the call.
py::object manager() { return alogchief::instance(); }

/// A log type (logdecls is loaded whenever a log manager exists: its module imports it).
py::handle T(int v) { return ld::log_type(v); }
// Gives the option member for a native value, and a null handle for a value that has none.
py::handle opt(int v) { return ld::option(v); }

// Turns the native type value into its member; a negative value selects the task-API type.
py::object add(py::handle mgr, int type, AddLogArgs a) { return alogchief::add_log(mgr, T(type), a); }

// A None result means there is nothing to raise and returns normally.
void raise_result(py::handle result) { ld::raise_exception(result); }

/// A request with message and error code: printed by the vanilla logging while no log
/// manager exists (null result), otherwise the log manager's result.
py::object request(int type, const char* vtype, py::handle c, py::handle m, py::handle option) {
    // Called before the manager is looked up, so it sees the request on both routes.
    vlogfront::tap(vtype, c, m);
    py::object mgr = manager();
    if (mgr.is_none()) {
        // The last argument says whether a real option came along; a null handle and None both
        // count as no option.
        vlogfront::log_ec(type, c, m, option && !py::handle(option).is_none());
        // Null, not None, so that fatal can tell that no log manager took the request.
        return py::object();
    }
    AddLogArgs a;
    a.msg = m, a.err_code = c;
    // A null option leaves the member of AddLogArgs at its initial value, while None is passed on
    // as given.
    if (option) a.option = option;
    return add(mgr, type, a);
}

/// A fatal request: the log manager's result is raised in the caller.
void fatal(int type, const char* vtype, py::handle c, py::handle m, py::handle option = py::handle()) {
    py::object result = request(type, vtype, c, m, option);
    // On the vanilla route the result is null and nothing is raised here. Otherwise an exception
    // from the log manager is raised, and None lets the caller carry on.
    if (result) raise_result(result);
}

/// A request of a non-fatal kind with message and error code.
void error(int type, const char* vtype, py::handle c, py::handle m, py::handle option = py::handle()) {
    // The result is dropped on purpose of the kind: a non-fatal request does not raise what the
    // log manager returns.
    request(type, vtype, c, m, option);
}

/// A message-only request.
void message(int type, const char* vtype, py::handle m) {
    vlogfront::tap(vtype, {}, m);
    py::object mgr = manager();
    // Without a log manager the line is printed directly under the same type value.
    if (mgr.is_none()) return vlogfront::vprint(type, m);
    AddLogArgs a;
    a.msg = m;
    add(mgr, type, a);
}

// Answers None when strict matching is off, which request treats like a missing option on the
// vanilla route.
py::handle strict(bool ecsm) { return ecsm ? opt(ld::kStrictEcMatch) : py::handle(Py_None); }

/// The vanilla message of a system exception: the message, the exception and the traceback.
py::object compose(py::handle msg, py::handle xcp, py::handle tb) {
    // Without an exception the message stands alone, and a given traceback is left out too.
    if (xcp.is_none()) return py::reinterpret_borrow<py::object>(msg);
    // Only the fixed text goes through format, so braces inside msg stay as they are. "read
    // failed" with an exception reading "boom" gives "read failed", then "sysOpXcp: boom" on the
    // next line.
    py::object res = msg.is_none() ? py::object(py::str("sysOpXcp: {}").format(py::str(xcp)))
                                   : py::object(msg + py::str("\nsysOpXcp: {}").format(py::str(xcp)));
    if (!tb.is_none()) res = res + py::str("\ntraceback: {}").format(py::str(tb));
    return res;
}

/// `xcp` itself when its text can be formed, otherwise a text naming its class and what its
/// string form raised.
py::object shown_exception(py::handle xcp) {
    // None and exact strings need no trial, since their text can be formed without running foreign
    // code.
    if (xcp.is_none() || PyUnicode_CheckExact(xcp.ptr())) return py::reinterpret_borrow<py::object>(xcp);
    bool formed = false;
    py::object t = exception_text(xcp, &formed);
    // On success the exception itself is returned and compose forms its text again; the trial only
    // proves that this works.
    return formed ? py::reinterpret_borrow<py::object>(xcp) : t;
}

// Used on the log manager route. The vanilla route passes the original message to compose, which
// handles None itself.
py::handle default_msg(py::handle msg) {
    static const Kept kText = Kept::interned("Caught system exception");
    return msg.is_none() ? kText.get() : msg;
}

}  // namespace

// Never lets a failing string form escape as an error: the text then names the class and the
// failure. `formed` tells the caller which of the two it got and may be null.
py::object exception_text(py::handle xcp, bool* formed) {
    if (formed) *formed = true;
    PyObject* s = PyObject_Str(xcp.ptr());
    if (s) return py::reinterpret_steal<py::object>(s);
    // Takes the pending exception out of the interpreter, so that the host calls below start
    // without one.
    py::error_already_set e;
    if (formed) *formed = false;
    py::object cause = py::str(py::type::handle_of(e.value()).attr("__name__"));
    // The string form of that second exception may fail as well. Its error is then cleared, and
    // the class name alone is the cause.
    PyObject* es = PyObject_Str(e.value().ptr());
    if (es)
        cause = cause + py::str(": ") + py::reinterpret_steal<py::object>(es);
    else
        PyErr_Clear();
    // For a class Foo whose string form raises ValueError("bad") this gives "Foo (its text cannot
    // be formed, ValueError: bad)".
    return py::str("{} (its text cannot be formed, {})").format(py::type::handle_of(xcp).attr("__name__"), cause);
}

py::object formed_message(py::handle msg) {
    // An exact string is passed on without a copy. A subclass of str goes through exception_text,
    // since it may define its own string form.
    if (msg.is_none() || PyUnicode_CheckExact(msg.ptr())) return py::reinterpret_borrow<py::object>(msg);
    return exception_text(msg);
}

void log_newline() {
    static const Kept kLF = Kept::interned("\n");
    // A newline is an ordinary FREE request whose message is a single line feed.
    vlogfront::tap("FREE", {}, kLF.get());
    py::object mgr = manager();
    if (mgr.is_none()) return vlogfront::log_newline();
    AddLogArgs a;
    a.msg = kLF.get();
    add(mgr, ld::kFree, a);
}

void log_free(py::handle msg) {
    vlogfront::tap("FREE", {}, msg);
    py::object mgr = manager();
    if (mgr.is_none()) return vlogfront::log_free(msg, true);
    AddLogArgs a;
    a.msg = msg;
    add(mgr, ld::kFree, a);
}

// The negated value selects the task-API member: -10 is XTRC.
void xlog_trace(py::handle msg) { message(-ld::kTrc, "XTRC", msg); }
void xlog_debug(py::handle msg) { message(-ld::kDbg, "XDBG", msg); }
void log_info(py::handle msg) { message(ld::kInf, "INF", msg); }
void log_warning(py::handle msg) { message(ld::kWng, "WNG", msg); }

namespace {
/// An info or warning line of the task API: the task-API type unless the caller is a
/// framework one and the framework level is silent.
void xlog_line(py::handle msg, bool ac, int type, const char* api_tag, const char* fw_tag,
               void (*vanilla)(py::handle, bool)) {
    // With ac false and a silent framework level the line goes out as the framework type, for
    // example INF (30); in the other cases it is XINF (-30).
    const bool api = ac || !vlogfront::is_silent_fw_log_level();
    vlogfront::tap(api ? api_tag : fw_tag, {}, msg);
    py::object mgr = manager();
    // The vanilla function receives the plain ac flag and not the choice made above.
    if (mgr.is_none()) return vanilla(msg, ac);
    AddLogArgs a;
    a.msg = msg;
    // Uses the same choice as the tag, so the tapped tag and the logged type agree.
    add(mgr, api ? -type : type, a);
}
}  // namespace

void xlog_info(py::handle msg, bool ac) { xlog_line(msg, ac, ld::kInf, "XINF", "INF", &vlogfront::xlog_info); }

void xlog_warning(py::handle msg, bool ac) { xlog_line(msg, ac, ld::kWng, "XWNG", "WNG", &vlogfront::xlog_warning); }

void log_kpi(py::handle msg) {
    vlogfront::tap("KPI", {}, msg);
    vlogfront::vprint(ld::kKpi, msg, py::none(), true);
}
void log_urgent_warning(py::handle msg) {
    vlogfront::tap("WNG_URGENT", {}, msg);
    vlogfront::vprint(ld::kWngUrgent, msg, py::none(), true);
}

void log_error_ec(py::handle c, py::handle m) { error(ld::kErr, "ERR", c, m); }
// With ecsm set the request carries kStrictEcMatch; on the vanilla route this becomes the flag
// passed to log_ec.
void xlog_error_ec(py::handle c, py::handle m, bool ecsm) { error(-ld::kErr, "XERR", c, m, strict(ecsm)); }
void log_not_supported_ec(py::handle c, py::handle m) { error(ld::kErrNsy, "ERR_NSY", c, m); }
void xlog_not_supported_ec(py::handle c, py::handle m) { error(-ld::kErrNsy, "XERR_NSY", c, m); }

void log_oec(bool fatal, py::handle c) { vlogfront::log_oec(fatal, c); }

void print_exception(py::handle xcp) {
    vlogfront::tap("FTL", {}, {}, -1, xcp);
    py::object mgr = manager();
    if (mgr.is_none()) return vlogfront::print_exception(xcp, false);
    AddLogArgs a;
    // The exception travels as the message, and the option marks the request as one for printing
    // an exception only.
    a.msg = xcp, a.option = opt(ld::kPrintXcpOnly);
    // Although the type is FTL, the result is dropped, so reporting an exception does not raise
    // another one here.
    add(mgr, ld::kFtl, a);
}

// While a log manager exists its own answer counts; the vanilla logging is asked only without one.
py::object is_release_mode_enabled() {
    py::object mgr = manager();
    if (mgr.is_none()) return vlogfront::is_release_mode_enabled();
    static const Kept kRelease = Kept::interned("_isReleaseModeEnabled");
    return mgr.attr(kRelease.get());
}

void print_summary() {
    py::object mgr = manager();
    static const Kept kSummary = Kept::interned("_PrintSummary");
    // Without a log manager there is nothing to sum up, and the call does nothing.
    if (!mgr.is_none()) mgr.attr(kSummary.get())();
}

// Like the other requests that go through fatal, this one can end by raising the log manager's
// result in the caller.
void log_fatal_ec(py::handle c, py::handle m) { fatal(ld::kFtl, "FTL", c, m); }
void log_bad_use_ec(py::handle c, py::handle m) { fatal(ld::kFtlBu, "FTL_BU", c, m); }
void log_impl_error_ec(py::handle c, py::handle m) { fatal(ld::kFtlIe, "FTL_IE", c, m); }
void log_not_implemented_ec(py::handle c, py::handle m) { fatal(ld::kFtlNiy, "FTL_NIY", c, m); }
void log_sys_error_ec(py::handle c, py::handle m) { fatal(ld::kFtlSoe, "FTL_SOE", c, m); }
void xlog_fatal_ec(py::handle c, py::handle m, bool ecsm) { fatal(-ld::kFtl, "XFTL", c, m, strict(ecsm)); }

void log_sys_exception_ec(py::handle c, py::handle m, py::handle xcp, py::handle tb) {
    vlogfront::tap("FTL_SOX", c, m, -1, xcp, tb);
    py::object mgr = manager();
    // Composed from the original message, so a missing one gives a text that starts with
    // "sysOpXcp:" and not the default sentence.
    if (mgr.is_none()) return vlogfront::log_ec(ld::kFtlSox, c, compose(m, xcp, tb));
    AddLogArgs a;
    a.msg = default_msg(m), a.err_code = c, a.sys_op_xcp = xcp, a.xcp_traceback = tb;
    // Unlike the requests that go through fatal, the result is not raised, so control returns to
    // the code that caught the exception.
    add(mgr, ld::kFtlSox, a);
}

void xlog_sys_exception_ec(py::handle c, py::handle m, py::handle xcp_in, bool ecsm) {
    // A given exception goes with its own traceback, wherever the call is made (outside any except
    // block, or while another exception is handled); without one, the handled exception's.
    py::object tb = PyExceptionInstance_Check(xcp_in.ptr()) ? traceback_of(xcp_in) : formatted_traceback();
    // Both routes and the tap use the same traceback text, formed once above before other calls
    // can change the handled exception.
    vlogfront::tap("XFTL_SOX", c, m, -1, xcp_in, tb);
    py::object mgr = manager();
    // The application's fault is printed as its fatal line, message, exception and traceback; an
    // exception whose text cannot be formed is shown by a text naming its class. The log manager
    // forms the text as it wraps the exception, before it takes a lock.
    if (mgr.is_none()) return vlogfront::vprint(-ld::kFtlSox, compose(m, shown_exception(xcp_in), tb), c, false, ecsm);
    // Holds a reference of its own for the rest of the call, because the argument is only a
    // borrowed handle.
    py::object xcp = py::reinterpret_borrow<py::object>(xcp_in);
    if (xcp.is_none()) {
        // No exception to report: the message becomes a fatal entry of the task, without raising.
        AddLogArgs a;
        // sys_op_xcp and xcp_traceback are left unset, as there is no exception to attach.
        a.msg = default_msg(m), a.err_code = c, a.option = strict(ecsm);
        add(mgr, -ld::kFtl, a);
        return;
    }
    AddLogArgs a;
    a.msg = default_msg(m), a.err_code = c, a.sys_op_xcp = xcp, a.xcp_traceback = tb, a.option = strict(ecsm);
    // With an exception the entry is XFTL_SOX (-75); without one, the branch above uses XFTL
    // (-70).
    add(mgr, -ld::kFtlSox, a);
}

void log_unhandled_qvx_base_xcp_ec(py::handle c, py::handle xcp) {
    static const Kept kIsQvx = Kept::interned("isQvxBaseXcp");
    vlogfront::tap("FTL_SOX", c, {}, -1, xcp);
    py::object mgr = manager();
    // Asked before the base test, so without a log manager the exception is printed whatever its
    // class is.
    if (mgr.is_none()) return vlogfront::print_exception(xcp, true);
    // The member named by the database is looked up first. An exception without it stops the test
    // there, so `isQvxBaseXcp` is not read from classes that may lack it.
    bool is_base = !getattr_or_none(xcp, qvx_member()).is_none() && truth(xcp.attr(kIsQvx.get()));
    // Another kind of exception does not reach the log manager: it is printed by the vanilla
    // logging, followed by a fatal line with the code VFE_00436.
    if (!is_base) {
        vlogfront::print_exception(xcp, true);
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00436));
        return;
    }
    AddLogArgs a;
    // The exception goes into its own member, and the message and system exception members are
    // given as None explicitly.
    a.msg = Py_None, a.err_code = c, a.sys_op_xcp = Py_None, a.xcp_traceback = Py_None, a.unh_qvx_base_xcp = xcp;
    add(mgr, ld::kFtlSox, a);
}

// Returns the log manager's result to the caller instead of raising it, so the caller decides what
// happens with it.
py::object create_log_fatal_ec(bool fw, py::handle c, py::handle m, bool due_to_abort) {
    vlogfront::tap(fw ? "FTL" : "XFTL", c, m);
    py::object mgr = manager();
    if (mgr.is_none()) {
        vlogfront::log_ec(ld::kFtlIe, c, m);
        // No log manager means no created entry, so callers must be ready for None after the line
        // is printed.
        return py::none();
    }
    AddLogArgs a;
    // The option keeps the two origins apart: kCreateLogOnlyByAbortCmd (6906) for an abort,
    // kCreateLogOnly (6905) otherwise.
    a.msg = m, a.err_code = c, a.option = opt(due_to_abort ? ld::kCreateLogOnlyByAbortCmd : ld::kCreateLogOnly);
    return add(mgr, fw ? ld::kFtl : -ld::kFtl, a);
}

py::object create_log_impl_error_ec(py::handle c, py::handle m) {
    vlogfront::tap("FTL_IE", c, m);
    py::object mgr = manager();
    if (mgr.is_none()) {
        vlogfront::log_ec(ld::kFtlIe, c, m);
        return py::none();
    }
    AddLogArgs a;
    a.msg = m, a.err_code = c, a.option = opt(ld::kCreateLogOnly);
    return add(mgr, ld::kFtlIe, a);
}

py::object get_current_xtask_error() {
    py::object mgr = manager();
    // Without a log manager the answer is None, the same as for the entry lookup below.
    return mgr.is_none() ? py::none() : alogchief::get_current_xtask_error(mgr);
}

py::object get_current_xtask_error_entry(py::handle uid) {
    py::object mgr = manager();
    return mgr.is_none() ? py::none() : alogchief::get_current_xtask_error_entry(mgr, uid);
}

py::object clear_current_xtask_error() {
    py::object mgr = manager();
    // False when there is no log manager, since nothing was cleared. The cast gives both branches
    // of the conditional the same type.
    return mgr.is_none() ? py::object(py::bool_(false)) : alogchief::clear_current_xtask_error(mgr);
}

void set_xerror_ec(py::handle c, py::handle m) {
    vlogfront::tap("XERR", c, m);
    py::object mgr = manager();
    // Nothing is printed here: the request only sets an error, and there is no log manager to hold
    // it.
    if (mgr.is_none()) return;
    AddLogArgs a;
    a.msg = m, a.err_code = c, a.option = opt(ld::kSetErrorOnly);
    add(mgr, -ld::kErr, a);
}

void set_xfatal_error_ec(py::handle c, py::handle m) {
    vlogfront::tap("XFTL", c, m);
    py::object mgr = manager();
    if (mgr.is_none()) return;
    AddLogArgs a;
    a.msg = m, a.err_code = c, a.option = opt(ld::kSetErrorOnly);
    // Same path as set_xerror_ec but with XFTL (-70). The result is dropped, so setting a fatal
    // error does not raise it here.
    add(mgr, -ld::kFtl, a);
}

py::object formatted_traceback() { return ld::formatted_traceback(); }

py::object traceback_of(py::handle xcp) {
    struct Handling {
        // Returns a new reference to the exception handled so far, or null when there is none.
        PyObject* prev = PyErr_GetHandledException();
        ~Handling() {
            // Runs also when the formatting throws, so the caller's handled exception is put back.
            // The call does not take over the reference, which is why it is dropped afterwards.
            PyErr_SetHandledException(prev);
            Py_XDECREF(prev);
        }
    } handling;
    // format_exc reads the handled exception, so xcp takes that place for the length of the call.
    // The guard above must have saved the previous one first.
    PyErr_SetHandledException(xcp.ptr());
    return formatted_traceback();
}

py::object traceback_of(py::error_already_set& e) {
    // The report is formed from the traceback stored on the exception object, so the one held by
    // the C++ wrapper is attached first. Without one, whatever the object already carries is used.
    if (e.trace() && PyException_SetTraceback(e.value().ptr(), e.trace().ptr()) < 0) throw py::error_already_set();
    return traceback_of(e.value());
}

namespace {

/// The names the module binds at load: the modules and classes its functions use.
void bind_module_names(py::module_& m) {
    py::module_ vlog = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront");
    // Importing logdecls here also creates the type and option members that T() and opt() look up.
    py::module_ decls = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls");
    py::module_ alc = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.alogchief");
    py::module_ bt = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_ ec = py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes");
    py::module_ tdbm = py::module_::import("redovurava._qrte._duv.fwtdb.coretdbengine");
    m.attr("vlogfront") = vlog;
    for (const char* n : {"_ELogType", "_LogUtil", "_ELogFrontOperationOption"}) m.attr(n) = decls.attr(n);
    m.attr("_AbsLogChief") = alc.attr("_AbsLogChief");
    m.attr("_CommonDefines") = bt.attr("_CommonDefines");
    m.attr("_EFwErrorCode") = ec.attr("_EFwErrorCode");
    m.attr("_ECoreTextID") = tdbm.attr("_ECoreTextID");
    m.attr("_CoreTDbEngine") = tdbm.attr("_CoreTDbEngine");
}

/// The module's functions: called per log line, so bound as plain host functions.
void bind_logging_interface(py::module_& m) {
    using fastargs::def;
    using A = PyObject* const*;
    using H = py::handle;
    // Defaults for optional arguments: an omitted message arrives as None and an omitted flag as
    // False.
    PyObject* const N = Py_None;
    PyObject* const F = Py_False;

    // Requests routed to the log manager or the vanilla logging.
    def(m, "_LogNewline", {}, [](A) { return log_newline(), py::object(py::none()); });
    // The comma expression makes the call and then yields None, as the native function returns
    // nothing. The other entries without a result do the same.
    def(m, "_LogFree", {{"msg_"}}, [](A a) { return log_free(H(a[0])), py::object(py::none()); });
    def(m, "_XLogTrace", {{"msg_"}}, [](A a) { return xlog_trace(H(a[0])), py::object(py::none()); });
    def(m, "_XLogDebug", {{"msg_"}}, [](A a) { return xlog_debug(H(a[0])), py::object(py::none()); });
    def(m, "_LogInfo", {{"msg_"}}, [](A a) { return log_info(H(a[0])), py::object(py::none()); });
    def(m, "_XLogInfo", {{"msg_"}, {"bAC_", F}},
        [](A a) { return xlog_info(H(a[0]), truth(a[1])), py::object(py::none()); });
    def(m, "_LogWarning", {{"msg_"}}, [](A a) { return log_warning(H(a[0])), py::object(py::none()); });
    def(m, "_XLogWarning", {{"msg_"}, {"bAC_", F}},
        [](A a) { return xlog_warning(H(a[0]), truth(a[1])), py::object(py::none()); });
    struct Row {
        const char* name;
        fastargs::Body body;
    };
// Builds a row for a function that takes an error code and a message. The lambda captures nothing,
// so it can be stored as a plain body in the table.
#define RV_EC_ROW(name, fn)                                                    \
    Row {                                                                      \
        name, [](A a) { return fn(H(a[0]), H(a[1])), py::object(py::none()); } \
    }
    // The rows share one signature, in which the message may be omitted. Functions with a further
    // flag are bound separately below.
    for (Row r :
         {RV_EC_ROW("_LogErrorEC", log_error_ec), RV_EC_ROW("_LogNotSupportedEC", log_not_supported_ec),
          RV_EC_ROW("_XLogNotSupportedEC", xlog_not_supported_ec), RV_EC_ROW("_LogFatalEC", log_fatal_ec),
          RV_EC_ROW("_LogBadUseEC", log_bad_use_ec), RV_EC_ROW("_LogImplErrorEC", log_impl_error_ec),
          RV_EC_ROW("_LogNotImplementedEC", log_not_implemented_ec), RV_EC_ROW("_LogSysErrorEC", log_sys_error_ec),
          RV_EC_ROW("_SetXErrorEC", set_xerror_ec), RV_EC_ROW("_SetXFatalErrorEC", set_xfatal_error_ec)})
        def(m, r.name, {{"errCode_"}, {"msg_", N}}, r.body);
#undef RV_EC_ROW
    def(m, "_XLogErrorEC", {{"errCode_"}, {"msg_", N}, {"bECSM_", F}},
        [](A a) { return xlog_error_ec(H(a[0]), H(a[1]), truth(a[2])), py::object(py::none()); });
    def(m, "_XLogFatalEC", {{"errCode_"}, {"msg_", N}, {"bECSM_", F}},
        [](A a) { return xlog_fatal_ec(H(a[0]), H(a[1]), truth(a[2])), py::object(py::none()); });
    def(m, "_PrintException", {{"anyXcp_"}}, [](A a) { return print_exception(H(a[0])), py::object(py::none()); });

    // Requests that never reach the log manager.
    def(m, "_LogOEC", {{"bFatal_"}, {"errCode_"}},
        [](A a) { return log_oec(truth(a[0]), H(a[1])), py::object(py::none()); });
    def(m, "_LogKPI", {{"msg_"}}, [](A a) { return log_kpi(H(a[0])), py::object(py::none()); });
    def(m, "_LogUrgentWarning", {{"msg_"}}, [](A a) { return log_urgent_warning(H(a[0])), py::object(py::none()); });

    // Queries and summary.
    def(m, "_IsReleaseModeEnabled", {}, [](A) { return is_release_mode_enabled(); });
    def(m, "_GetFormattedTraceback", {}, [](A) { return formatted_traceback(); });
    def(m, "_PrintSummary", {}, [](A) { return print_summary(), py::object(py::none()); });

    // Exception reports, create-only requests and task errors.
    def(m, "_LogSysExceptionEC", {{"errCode_"}, {"msg_"}, {"sysOpXcp_"}, {"xcpTraceback_"}},
        [](A a) { return log_sys_exception_ec(H(a[0]), H(a[1]), H(a[2]), H(a[3])), py::object(py::none()); });
    // Takes no traceback argument, unlike _LogSysExceptionEC: the function gets the traceback from
    // the exception or from the one being handled.
    def(m, "_XLogSysExceptionEC", {{"errCode_"}, {"msg_"}, {"sysOpXcp_"}, {"bECSM_", F}},
        [](A a) { return xlog_sys_exception_ec(H(a[0]), H(a[1]), H(a[2]), truth(a[3])), py::object(py::none()); });
    def(m, "_LogUnhandledQvxBaseXcpEC", {{"errCode_"}, {"qvxBaseXcp_"}},
        [](A a) { return log_unhandled_qvx_base_xcp_ec(H(a[0]), H(a[1])), py::object(py::none()); });
    // Hands the created result back to the host caller, so it has no trailing None.
    def(m, "_CreateLogFatalEC", {{"bFW_"}, {"errCode_"}, {"msg_", N}, {"bDueToXCmdAbort_", F}},
        [](A a) { return create_log_fatal_ec(truth(a[0]), H(a[1]), H(a[2]), truth(a[3])); });
    def(m, "_CreateLogImplErrorEC", {{"errCode_"}, {"msg_", N}},
        [](A a) { return create_log_impl_error_ec(H(a[0]), H(a[1])); });
    def(m, "_GetCurrentXTaskError", {}, [](A) { return get_current_xtask_error(); });
    def(m, "_GetCurrentXTaskErrorEntry", {{"xuErrUniqueID_"}},
        [](A a) { return get_current_xtask_error_entry(H(a[0])); });
    def(m, "_ClearCurrentXTaskError", {}, [](A) { return clear_current_xtask_error(); });
}

}  // namespace

RV_MODULE(m) {
    // The imports come first, so a module that fails to load stops this one before any function is
    // bound.
    bind_module_names(m);
    bind_logging_interface(m);
}

}  // namespace rv::logfront
