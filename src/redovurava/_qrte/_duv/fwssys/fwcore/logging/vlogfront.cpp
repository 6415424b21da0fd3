// Vanilla logging: the module redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront. Its
// state, the console line, the first fatal error, _VSystemExit, the internal error reports and
// the vanilla logging functions.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logrdenvoy.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::vlogfront {

namespace tdb = rv::coretdbengine;
namespace ld = rv::logdecls;

// Null as long as no tap is installed; set_report_tap is the one writer in this file.
std::atomic<ReportTap> g_report_tap{nullptr};

// The release store lets a reader that loads the pointer with acquire order also see what the
// caller wrote before installing the tap. A null argument puts the initial state back.
void set_report_tap(ReportTap t) {
    rv::assert_gil_held();
    g_report_tap.store(t, std::memory_order_release);
}

namespace {

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront";

// Each handle is set at the end of the bind function for its class. Code that may run before that
// has to test the handle first, as is_silent_fw_log_level does.
Kept g_impl_type, g_fatal_type, g_vse_type;
// _VLoggingImpl.__bFWLLSM, a class attribute that Python code reads and assigns (a test's
// monkeypatch and its undo included); read on every framework log line.
ClassAttribute g_silent_attr("_VLoggingImpl__bFWLLSM", ClassAttribute::Scope::own);

// Python mangles private names only while compiling a class body, so attributes set from C++ need
// the mangled spelling written out: `__sgltn` of _VLoggingImpl becomes `_VLoggingImpl__sgltn`.
const std::string kSgltn = mangle("_VLoggingImpl", "__sgltn");
const std::string kRteSt = mangle("_VLoggingImpl", "__rteSt");
const std::string kVseC = mangle("_VSystemExit", "__c");
const std::string kVseU = mangle("_VSystemExit", "__u");

py::object none() { return py::none(); }
py::object text(tid::Id id) { return tdb::get_text(id); }
py::object fmt(tid::Id id, py::handle a) { return text(id).attr("format")(a); }
py::object fmt(tid::Id id, py::handle a, py::handle b) { return text(id).attr("format")(a, b); }

bool release_mode() { return truth(is_release_mode_enabled()); }

/// The C++ state of _VLoggingImpl: the four fields, none in the neutral state.
struct VLoggingImpl {
    // bV is the object's own VSystemExit switch and, while None, leaves the decision to the
    // logging configuration. f is the first fatal error, c the lines per log type group and n
    // their total. A None in c marks an object that was cleaned up or never initialised.
    py::object bV = py::none(), f = py::none(), c = py::none(), n = py::none();
};

/// The C++ state of _VFatalError.
struct VFatalError {
    // Unique id, message and error code of one fatal line. The id stays None for a user-side line,
    // and such an object has no ToString form.
    py::object u = py::none(), m = py::none(), c = py::none();
};

py::handle impl_type() { return loaded(g_impl_type, kModule); }

/// _VLoggingImpl._GetInstance: the singleton (it lives in the class), created on request.
py::object instance(bool create = true) {
    static const Kept kName = Kept::interned(kSgltn.c_str());  // asked per log request
    // Nothing is stored here after the creating call, because the constructor itself registers the
    // new object under kSgltn. With `create` false the result may be None, which must not be
    // passed to state().
    py::object s = getattr_or_none(impl_type(), kName);
    if (s.is_none() && create) s = impl_type()();
    return s;
}

// The reference points into the Python object, so the caller has to keep `inst` alive for as long
// as it uses the reference.
VLoggingImpl& state(py::handle inst) { return inst.cast<VLoggingImpl&>(); }

// An own setting wins over the configuration: with bV False the answer is false even if vse_mode
// is 1, and with bV None only a vse_mode of 1 gives true.
bool vse_enabled(const VLoggingImpl& v) { return v.bV.is_none() ? ld::config().vse_mode == 1 : truth(v.bV); }

// The sign of a type chooses the side: a negative type is measured against the user log level, a
// positive one against the framework level. Urgent warnings of both signs pass whatever the levels
// are.
bool is_log_level_enabled(int type) {
    const int a = type < 0 ? -type : type;
    if (a == ld::kWngUrgent) return true;
    ld::Config cfg = ld::config();
    return ld::enabled_group(type, type < 0 ? cfg.user_level : cfg.fw_level) >= 0;
}

/// Counts one line of `group` in the counter. Read and written as the dictionary it is (a
/// collections.Counter, whose missing key would run its Python __missing__): counts are made
/// under engine locks.
void update_counter(VLoggingImpl& v, int group) {
    v.n = py::int_(int_value(v.n) + 1);
    // Both signs of a group share one key, matching the constructor, which seeds the counter by
    // `_absValue`.
    py::int_ key(group < 0 ? -group : group);
    if (!PyDict_Check(v.c.ptr())) {
        v.c[key] = py::int_(int_value(v.c[key]) + 1);
        return;
    }
    // A null result without a pending error means that the key is missing, which happens after
    // _ClearLogHistory has emptied the dictionary; the count then starts again at 1. The borrowed
    // value is read before PyDict_SetItem replaces it, since it may be freed by that.
    PyObject* now = PyDict_GetItemWithError(v.c.ptr(), key.ptr());  // borrowed or null
    if (!now && PyErr_Occurred()) throw py::error_already_set();
    py::int_ next(now ? int_value(now) + 1 : 1);
    if (PyDict_SetItem(v.c.ptr(), key.ptr(), next.ptr()) < 0) throw py::error_already_set();
}

/// An empty collections.Counter, made by the dictionary's own allocation (a Counter's __init__
/// without arguments adds nothing): the log front is made at its first line, under engine locks.
py::object new_counter() {
    py::handle cls = host("collections", "Counter");
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // The shortcut holds only for a dict subclass that inherits dict's own tp_new. Anything else,
    // such as a replaced Counter, is called in the ordinary way.
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(tp, &PyDict_Type) || tp->tp_new != PyDict_Type.tp_new)
        return py::reinterpret_borrow<py::object>(cls)();
    py::tuple no_args;
    PyObject* c = tp->tp_new(tp, no_args.ptr(), nullptr);
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(c);
}

void set_first_fatal_error(VLoggingImpl& v, py::handle uid, py::handle msg, py::handle code) {
    // The first error wins: later calls change nothing until the history is cleared. vprint makes
    // the same test beforehand, but _SetFirstFatalError relies on this one.
    if (v.f.is_none()) v.f = loaded(g_fatal_type, kModule)(uid, msg, py::arg("errCode_") = code);
}

// Writes the switch in two places: bV, which decides for this singleton, and the logging
// configuration, which vse_enabled consults while bV is None.
void set_vse_status(VLoggingImpl& v, py::handle enabled) {
    v.bV = py::bool_(truth(enabled));
    ld::config_type()(py::arg("bVSEMode_") = v.bV);
}

// Returns the number of lines counted so far, or None for an object already cleaned up. The fatal
// error object is emptied as well as dropped, so a caller still holding it from first_fatal_error
// sees its fields turn to None. The VSystemExit switch bV is left as it is.
py::object clear_history(VLoggingImpl& v) {
    py::object total = v.n;
    if (v.c.is_none()) return total;
    if (!v.f.is_none()) v.f.attr("CleanUp")();
    v.c.attr("clear")();
    v.f = none();
    v.n = py::int_(0);
    return total;
}

/// _VLOG_PFX, fetched on first use.
py::object prefix() {
    // The text is cached in the class attribute, so it outlives the singleton. A None there counts
    // as not yet fetched.
    static const Kept kPfx = Kept::interned("_VLOG_PFX");
    py::object p = getattr_or_none(impl_type(), kPfx.get());
    if (p.is_none()) {
        p = text(tid::eMisc_VLogFront_VanillaLogPrefix);
        impl_type().attr(kPfx.get()) = p;
    }
    return p;
}

// The common last step of the line-printing functions in this file; printable() runs here so that
// no caller has to think of surrogates.
void put(py::handle line, int color = logline::kNone) {
    logrdenvoy::put_lr(printable(line), logline::color(color), logline::lr_type(logline::kLrFree));
}

/// _GetColor for a log type value; NONE on Windows (`_SystemInfo._IsPlatformWindows`,
/// looked up on the class).
int color_of(int type) {
    static const Kept kIsWindows = Kept::interned("_IsPlatformWindows");
    if (truth(basetypes::system_info().attr(kIsWindows.get())())) return logline::kNone;
    // The tests depend on the numeric order of the types, with KPI below the warnings and the
    // warnings below kErr. Once errors and KPI are handled, a value above kKpi can only be a
    // warning, and what remains below it gets no colour.
    const int a = type < 0 ? -type : type;
    if (a >= ld::kErr) return logline::kRed;
    if (a == ld::kKpi) return logline::kBlue;
    if (a > ld::kKpi) return a == ld::kWngUrgent ? logline::kRed : logline::kYellow;
    return logline::kNone;
}

/// The error-code rules of a line: the anonymous code never, an invalid one is warned about
/// and dropped; a code of the wrong side is warned about and kept. Returns the code to show.
py::object check_code(py::handle code, bool api, bool ecsm) {
    if (code.is_none()) return none();
    // A code enumeration member is reduced to its signed integer; other values are taken as they
    // are and judged below.
    py::object c =
        coreerrorcodes::is_code(code) ? py::object(code.attr("toSInt")) : py::reinterpret_borrow<py::object>(code);
    int sign = 0;
    bool anonymous = false;
    if (PyLong_Check(c.ptr())) {
        // For an integer beyond 64 bits the call returns -1 and sets overflow to the number's
        // sign, without an exception. A code of 2**70 therefore gives overflow 1 and sign 1. Since
        // -1 is also a valid value, PyErr_Occurred decides whether the call failed.
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(c.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        sign = overflow ? overflow : v < 0 ? -1 : v > 0 ? 1 : 0;
        anonymous = !overflow && v == LLONG_MIN;
    }
    // Has to come before the sign rules: LLONG_MIN is negative and would otherwise be shown as an
    // ordinary framework code.
    if (anonymous) return none();
    // Sign 0 covers the integer 0 and also any object that is not an integer, because sign is left
    // at its initial value for those. The warning carries no code of its own, so the nested vprint
    // does not come back to this branch.
    if (sign == 0) {
        vprint(ld::kWng, fmt(tid::eMisc_Shared_Logging_001, py::str(c)));
        return none();
    }
    // User-side codes are expected to be positive and framework codes negative. Code 5 on a
    // framework line is warned about and still shown; code -5 on a user line is warned about only
    // if `ecsm` is set.
    if (api) {
        if (sign <= 0 && ecsm) vprint(ld::kWng, fmt(tid::eMisc_Shared_Logging_002, c));
    } else if (sign >= 0) {
        vprint(ld::kWng, fmt(tid::eMisc_Shared_Logging_003, c));
    }
    return c;
}

/// A vanilla fatal line's VSystemExit: raised while the status of `inst` is on.
void raise_vsystem_exit(py::handle inst, py::handle uid, py::handle msg, py::handle code) {
    // With the status off this returns normally, so callers need to be correct for both outcomes.
    if (!vse_enabled(state(inst))) return;
    py::object x = loaded(g_vse_type, kModule)(uid, msg, py::arg("errCode_") = code);
    ld::raise_exception(x);
}

/// The header and tag of a plain line of the code-only functions (outside release mode).
void put_code_only(bool fatal, py::handle code, py::handle msg) {
    // Writes straight through put(): unlike vprint it tests no log level, counts nothing, takes no
    // unique id, records no first fatal error and raises no VSystemExit. Sub-types are not told
    // apart; the tag is that of kFtl or kErr.
    const int type = fatal ? ld::kFtl : ld::kErr;
    py::object tag = ld::log_type(type).attr("compactName");
    if (!code.is_none()) {
        py::object c =
            coreerrorcodes::is_code(code) ? py::object(code.attr("toSInt")) : py::reinterpret_borrow<py::object>(code);
        tag = fmt(tid::eMisc_Shared_FmtStr_011, tag, c);
    }
    py::object header = fmt(tid::eVLogFront_VPrint_FmtStr_03, ld::format_stamp(ld::now_stamp()), tag);
    py::object m = msg.is_none() ? py::str("-") : py::str(msg);
    // If the header text is empty the message stands alone, without a leading blank.
    put(py::len(header) ? py::object(header + py::str(" ") + m) : m, color_of(type));
}

}  // namespace

py::object printable(py::handle text) {
    rv::assert_gil_held();
    PyObject* s = text.ptr();
    // Strings of the one-byte kind hold nothing above U+00FF, so they cannot contain surrogates
    // and need no scan. Objects that are not strings pass through unchanged.
    if (!PyUnicode_Check(s) || PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND)
        return py::reinterpret_borrow<py::object>(text);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t i = 0;
    while (i < n && !Py_UNICODE_IS_SURROGATE(PyUnicode_READ(kind, data, i))) ++i;
    if (i == n) return py::reinterpret_borrow<py::object>(text);
    // Surrogates are the only code points that UTF-8 refuses, so backslashreplace alters nothing
    // else and the strict decoding below finds valid input.
    PyObject* bytes = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
    if (!bytes) throw py::error_already_set();
    PyObject* out = PyUnicode_FromEncodedObject(bytes, "utf-8", "strict");
    // Released before the null test, so that the bytes are freed on the failing path too.
    Py_DECREF(bytes);
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// ---------------------------------------------------------------------------------------
// The console line

void vprint(int type, py::handle msg, py::handle code, bool force, bool ecsm) {
    // A line passes the release mode filter, then the log level, then the code check; after that
    // it gets its tag, header and, on the framework side, a unique id. It is counted and printed
    // before a fatal line is recorded and may raise.
    rv::assert_gil_held();
    // For a free line the `code` argument is not an error code but the switch for the prefix.
    if (type == ld::kFree) return log_free(msg, truth(code));
    const bool rel = release_mode();
    // The result is not used; the call fills the _VLOG_PFX class attribute, even for a line that
    // is dropped further down.
    prefix();
    const bool untyped = type == kUntyped;
    const bool api = !untyped && type < 0;
    const bool urgent = !untyped && (type == ld::kWngUrgent || type == -ld::kWngUrgent);
    // In release mode user-side lines go on, while framework and untyped lines need `force` or the
    // urgent warning type.
    if (rel && !(api || force || urgent)) return;
    // Untyped lines leave here: they have no level, header, unique id or count.
    if (untyped) return put(py::str(msg));
    if (!is_log_level_enabled(type)) return;
    // The group carries no sign, which is why the tag of a user line looks it up negated and why
    // the kFtl test at the end covers both sides.
    const int group = ld::group_of(type);
    py::object m = msg.is_none() ? py::object(py::str("-")) : py::str(msg);
    // May itself print a warning, which then appears before this line and takes the smaller unique
    // id.
    py::object c = check_code(code, api, ecsm);
    py::object tag =
        api ? py::object(ld::log_type(-group).attr("name")) : py::object(ld::log_type(group).attr("compactName"));
    if (!c.is_none()) tag = fmt(tid::eMisc_Shared_FmtStr_011, tag, c);
    py::object stamp = ld::format_stamp(ld::now_stamp());
    py::object header;
    if (api || force)
        header = fmt(tid::eVLogFront_VPrint_FmtStr_03, stamp, tag);
    else {
        header = fmt(tid::eVLogFront_VPrint_FmtStr_01, stamp, tag);
        if (type != group) header = header + fmt(tid::eMisc_Shared_FmtStr_010, ld::log_type(type).attr("name"));
    }
    py::object line = py::len(header) ? py::object(header + py::str(" ") + m) : m;
    py::object uid = none();
    // Only framework lines use up a unique id. A user-side line keeps None, also in the fatal
    // error object made from it.
    if (!api) {
        uid = py::int_(ld::next_unique_id());
        const int a = type < 0 ? -type : type;
        const bool kpi_or_warning = a == ld::kKpi || (a > ld::kKpi && a < ld::kErr);
        // In release mode the unique id is put into the text, except for a forced KPI or warning.
        // A forced error gets it, and so does an urgent warning that was let through without
        // `force`; a forced KPI line stays as it is.
        if (rel && !(force && kpi_or_warning))
            line = text(tid::eVLogFront_VPrint_FmtStr_04).attr("format")(py::str(""), uid, line);
    }
    // Held to the end of the function, since the references from state() point into this object.
    py::object inst = instance();
    update_counter(state(inst), group);
    put(line, color_of(type));
    if (group == ld::kFtl) {
        VLoggingImpl& v = state(inst);
        // Recording comes before raising, because the exception leaves the function. Fatal lines
        // of the user side are recorded but do not raise here.
        if (v.f.is_none()) set_first_fatal_error(v, uid, line, c);
        if (!api) raise_vsystem_exit(inst, uid, line, c);
    }
}

// ---------------------------------------------------------------------------------------
// Internal error reports, exception printing, access to the state

namespace {

/// _LogOEC's line, without the report (`tap`): the code-only functions report their own request.
void oec_print(bool fatal, py::handle err_code) {
    py::object t =
        text(fatal ? tid::eMisc_VLogFront_AutoGeneratedFatalError : tid::eMisc_VLogFront_AutoGeneratedUserError);
    if (t.is_none()) return;
    py::object value =
        coreerrorcodes::is_code(err_code) ? err_code.attr("toSInt") : py::reinterpret_borrow<py::object>(err_code);
    py::object line = t.attr("format")(value);
    // The object set through _HMDivCG can silence these reports: the line is dropped while its
    // `_HMLZAJ` call returns a true value. With None there, the line is printed.
    py::object rs = getattr_or_none(impl_type(), py::str(kRteSt));
    static const Kept kStopped = Kept::interned("_HMLZAJ");
    if (!rs.is_none() && truth(rs.attr(kStopped.get())())) return;
    // Forced, so that the line gets through release mode. The code is already part of the text, so
    // none is passed and check_code has nothing to judge. As a kFtl line, a fatal report can
    // become the first fatal error and raise VSystemExit.
    vprint(fatal ? ld::kFtl : ld::kErr, line, none(), true);
}

}  // namespace

py::object log_oec(bool fatal, py::handle err_code) {
    rv::assert_gil_held();
    // Comes first, because oec_print may drop the line or leave with an exception.
    tap(fatal ? "FTL" : "ERR", err_code, {}, fatal ? 1 : 0);
    oec_print(fatal, err_code);
    return none();
}

void log_ec(int type, py::handle code, py::handle msg, bool ecsm) {
    rv::assert_gil_held();
    if (type < 0) return vprint(type, msg, code, false, ecsm);
    const bool fatal = type >= ld::kFtl;
    if (release_mode())
        oec_print(fatal, code);
    else
        put_code_only(fatal, code, msg);
}

py::object formatted_traceback() {
    rv::assert_gil_held();
    return ld::formatted_traceback();
}

py::object is_release_mode_enabled() {
    rv::assert_gil_held();
    return ld::release_mode_value();
}

bool is_silent_fw_log_level() {
    rv::assert_gil_held();
    // The question may come before the class is bound; the answer is then false.
    if (!g_impl_type) return false;
    PyObject* v = g_silent_attr.read(g_impl_type.ptr());
    // The identity tests settle the usual values without a truth call. Python code may assign any
    // object to the attribute, and such a value goes through truth() below.
    if (v == Py_True) return true;
    if (!v || v == Py_False || v == Py_None) return false;
    return truth(py::handle(v));
}

void print_exception(py::handle xcp, bool force) {
    rv::assert_gil_held();
    if (xcp.is_none()) return;
    py::object f = text(tid::eVLogFront_PrintException_FmtStr_01);
    if (f.is_none()) return;
    py::object s = PyUnicode_Check(xcp.ptr()) ? py::reinterpret_borrow<py::object>(xcp) : py::str(xcp);
    // Printed as an untyped line, so it is not counted and does not become the first fatal error.
    // In release mode it appears only with `force`.
    vprint(kUntyped, f.attr("format")(py::type::handle_of(xcp).attr("__name__"), s), none(), force);
}

void log_newline() {
    rv::assert_gil_held();
    if (release_mode()) return;
    put(py::str(""));
}

// None gives an empty text. Release mode removes only the prefix; the line itself is still
// printed.
void log_free(py::handle msg, bool pfx) {
    rv::assert_gil_held();
    py::object t = msg.is_none() ? py::object(py::str("")) : py::reinterpret_borrow<py::object>(msg);
    if (pfx && !release_mode()) t = prefix() + py::str(t);
    put(t);
}

void xlog_info(py::handle msg, bool ac) {
    rv::assert_gil_held();
    // With `ac` set or the silent level off, the line counts as a user-side one and is measured
    // against the user level. Otherwise it is a framework line, which release mode drops.
    vprint(ac || !is_silent_fw_log_level() ? -ld::kInf : ld::kInf, msg);
}

void xlog_warning(py::handle msg, bool ac) {
    rv::assert_gil_held();
    vprint(ac || !is_silent_fw_log_level() ? -ld::kWng : ld::kWng, msg);
}

py::object first_fatal_error() {
    rv::assert_gil_held();
    return state(instance()).f;
}
bool is_vsystem_exit_enabled() {
    rv::assert_gil_held();
    return vse_enabled(state(instance()));
}
void set_vsystem_exit_status(bool enabled) {
    rv::assert_gil_held();
    py::object inst = instance();
    // Written only on a change: if the configuration already gives the wanted status, bV stays
    // None and goes on following the configuration.
    if (enabled != vse_enabled(state(inst))) set_vse_status(state(inst), py::bool_(enabled));
}
void clear_log_history() {
    rv::assert_gil_held();
    clear_history(state(instance()));
}

namespace {

/// The log type value of a `logType_` argument (None: an untyped line).
int type_arg(py::handle lt) {
    if (lt.is_none()) return kUntyped;
    int v;
    if (!ld::log_type_value(lt, v)) throw py::type_error("logType_ must be an _ELogType member or None");
    return v;
}

// ---------------------------------------------------------------------------------------
// Binding

void bind_put_lr(py::module_& m) {
    m.def(
        "_PutLR",
        [](py::handle lrec_, py::handle color_, py::handle logType_) { logrdenvoy::put_lr(lrec_, color_, logType_); },
        py::arg("lrec_"), py::arg("color_") = logline::color(logline::kNone),
        py::arg("logType_") = logline::lr_type(logline::kLrFree));
}

void bind_fatal_error(py::module_& m) {
    py::class_<VFatalError> cls(m, "_VFatalError", neutral_state<VFatalError>());
    def_init(
        cls,
        [](VFatalError& f, py::handle uniqueID_, py::handle errMsg_, py::handle errCode_) {
            // The code and the id are kept as given, whereas the message is turned into a string
            // at once.
            f.c = py::reinterpret_borrow<py::object>(errCode_);
            f.m = py::str(errMsg_);
            f.u = py::reinterpret_borrow<py::object>(uniqueID_);
        },
        py::arg("uniqueID_"), py::arg("errMsg_"), py::arg("errCode_") = none());
    auto to_string = [](py::handle self) -> py::object {
        const VFatalError& f = self.cast<const VFatalError&>();
        // The id decides whether there is a text form, so the result is None after CleanUp as well
        // as for a user-side line.
        if (f.u.is_none()) return none();
        py::object s = fmt(tid::eMisc_Shared_FmtStr_003, py::type::handle_of(self).attr("__name__"), f.u);
        if (!f.c.is_none()) s = s + fmt(tid::eMisc_Shared_FmtStr_010, f.c);
        return s + fmt(tid::eMisc_Shared_FmtStr_016, f.m);
    };
    cls.def_property_readonly("uniqueID", [](const VFatalError& f) { return f.u; })
        .def_property_readonly("errorMessage", [](const VFatalError& f) { return f.m; })
        .def_property_readonly("errorCode", [](const VFatalError& f) { return f.c; })
        .def("ToString", to_string)
        // str(): the text form, or the message where there is none (a line without unique id).
        .def("__str__",
             [to_string](py::handle self) -> py::object {
                 py::object s = to_string(self);
                 if (!s.is_none()) return s;
                 const VFatalError& f = self.cast<const VFatalError&>();
                 return f.m.is_none() ? py::str("") : py::str(f.m);
             })
        .def("CleanUp", [](VFatalError& f) {
            f.c = none();
            f.m = none();
            f.u = none();
        });
    g_fatal_type.set(py::reinterpret_borrow<py::object>(cls));
}

void bind_vsystem_exit(py::module_& m) {
    namespace qx = rv::qvxexception;
    ClassBuilder b(m, "_VSystemExit", qx::qvx_exception());
    // The slot names are written as in a class body; the code below reaches the two fields under
    // their mangled forms kVseC and kVseU.
    b.slots({"__c", "__u"});
    b.def_init(
        [](py::handle self, py::handle uniqueID_, py::handle xcpMsg_, py::handle errCode_) {
            // Both fields are set before the base `__init__` runs, so that anything it calls on
            // this object finds them.
            self.attr(kVseC.c_str()) = errCode_;
            self.attr(kVseU.c_str()) = uniqueID_;
            qx::qvx_exception().attr("__init__")(self, qx::xcp_type(qx::kVSystemExit), py::arg("xcpMsg_") = xcpMsg_);
        },
        py::arg("uniqueID_"), py::arg("xcpMsg_"), py::arg("errCode_") = none());
    b.def_static(
        "RaiseException",
        [](py::handle uniqueID_, py::handle xcpMsg_, py::handle errCode_) {
            // Subject to the VSystemExit status like a fatal line: with the status off, the call
            // returns without raising.
            raise_vsystem_exit(instance(), uniqueID_, xcpMsg_, errCode_);
        },
        py::arg("uniqueID_"), py::arg("xcpMsg_"), py::arg("errCode_") = none());
    b.def_property_readonly("errorCode", [](py::handle self) { return qx::field(self, kVseC.c_str()); });
    b.def_property_readonly("_uniqueID", [](py::handle self) { return qx::field(self, kVseU.c_str()); });
    b.def("_ToString", [](py::handle self) -> py::object {
        py::object t = self.attr("xcpType");
        if (t.is_none()) return none();
        return py::str("[{}][{}] {}").format(t.attr("compactName"), self.attr("uniqueID"), self.attr("shortMessage"));
    });
    b.def("_Clone", [](py::handle self) -> py::object {
        if (py::object(self.attr("xcpType")).is_none()) return none();
        py::object c =
            loaded(g_vse_type, kModule)(self.attr("uniqueID"), self.attr("message"), qx::field(self, kVseC.c_str()));
        // A clone without an exception type is cleaned up and reported as None, so a caller never
        // receives a half-made copy.
        if (py::object(c.attr("xcpType")).is_none()) {
            c.attr("CleanUp")();
            return none();
        }
        return c;
    });
    b.def("CleanUp", [](py::handle self) {
        // The unique id serves as the mark of a live object, which makes a second CleanUp do
        // nothing.
        if (qx::field(self, kVseU.c_str()).is_none()) return;
        self.attr(kVseC.c_str()) = none();
        self.attr(kVseU.c_str()) = none();
        qx::qvx_exception().attr("CleanUp")(self);
    });
    g_vse_type.set(b.finish());
}

void bind_vlogging_impl(py::module_& m) {
    py::class_<VLoggingImpl> impl(m, "_VLoggingImpl", neutral_state<VLoggingImpl>());
    def_init(impl, [](py::handle self) {
        VLoggingImpl& v = state(self);
        v.c = new_counter();
        v.f = none();
        v.n = py::int_(0);
        v.bV = none();
        // Members that differ only in sign have the same `_absValue` and end up in one entry, each
        // starting at zero.
        for (py::handle member : py::type::handle_of(ld::log_type(0))) v.c[member.attr("_absValue")] = py::int_(0);
        // Registers the object last, so a constructor that fails earlier leaves the previous
        // singleton in place. Creating a second object from Python replaces the singleton.
        impl_type().attr(kSgltn.c_str()) = self;
    });
    // Set through `impl`, as the handle behind impl_type() is filled only at the end of this
    // function.
    impl.attr(kSgltn.c_str()) = none();
    impl.attr("_VLOG_PFX") = none();
    impl.attr(kRteSt.c_str()) = none();
    impl.attr(g_silent_attr.name()) = py::bool_(false);
    impl.def_property_readonly("firstFatalError", [](const VLoggingImpl& v) { return v.f; })
        .def_property_readonly("_counter", [](const VLoggingImpl& v) { return v.c; })
        .def_property_readonly("_isVSystemExistEnabled", [](const VLoggingImpl& v) { return vse_enabled(v); })
        .def(
            "_UpdateCounter",
            [](VLoggingImpl& v, py::handle logTypeGrpID_) {
                if (v.c.is_none()) return;  // cleaned up: it has no counter any more
                update_counter(v, static_cast<int>(int_value(logTypeGrpID_)));
            },
            py::arg("logTypeGrpID_"))
        .def(
            "_SetFirstFatalError",
            [](VLoggingImpl& v, py::handle uniqueID_, py::handle errMsg_, py::handle errCode_) {
                set_first_fatal_error(v, uniqueID_, errMsg_, errCode_);
            },
            py::arg("uniqueID_"), py::arg("errMsg_"), py::arg("errCode_") = none())
        .def(
            "_SetVSystemExitStatus", [](VLoggingImpl& v, py::handle b) { set_vse_status(v, b); },
            py::arg("bVSysExitEnabled_"))
        .def("_ClearLogHistory", [](VLoggingImpl& v) { return clear_history(v); })
        .def("CleanUp", [](VLoggingImpl& v) {
            // A missing counter marks an object already cleaned up, so repeated calls do nothing.
            // The dictionary is emptied in place, and whoever still holds it from `_counter` sees
            // it empty.
            if (v.c.is_none()) return;
            v.c.attr("clear")();
            if (!v.f.is_none()) v.f.attr("CleanUp")();
            v.c = v.f = v.n = v.bV = none();
        });
    impl.def_static(
            "_GetInstance", [](py::handle bCreate_) { return instance(truth(bCreate_)); }, py::arg("bCreate_") = true)
        .def_static(
            "_DepInjection",
            [](py::handle dinjCmd_, py::handle bSM_) {
                // Every command, injecting or not, discards the singleton with its counts, first
                // fatal error and own VSystemExit switch; the next log request creates a new one.
                // The silent switch lives on the class and changes only on an injection, so it
                // outlasts a de-injection.
                py::object s = getattr_or_none(impl_type(), py::str(kSgltn));
                if (!s.is_none()) s.attr("CleanUp")();
                impl_type().attr(kSgltn.c_str()) = none();
                if (truth(dinjCmd_.attr("isInject"))) impl_type().attr(g_silent_attr.name()) = py::bool_(truth(bSM_));
            },
            py::arg("dinjCmd_"), py::arg("bSM_"))
        .def_static(
            "_IsLogLevelEnabled", [](py::handle logType_) { return is_log_level_enabled(type_arg(logType_)); },
            py::arg("logType_"))
        .def_static("_IsReleaseModeEnabled", &is_release_mode_enabled)
        .def_static("_IsSilentFwLogLevel", &is_silent_fw_log_level)
        .def_static(
            "_HMDivCG", [](py::handle rs_) { impl_type().attr(kRteSt.c_str()) = rs_; }, py::arg("rs_"))
        .def_static("_HMDivCE", []() { return getattr_or_none(impl_type(), py::str(kRteSt)); });
    g_impl_type.set(py::reinterpret_borrow<py::object>(impl));
}

/// A logging function of the module: its name, the tag the report tap records and the log type.
struct LogKind {
    const char* name;
    const char* tag;
    // Negative for the user side; in the tables below the tags of those entries begin with X.
    int type;
};

/// The logging functions of the lines without an error code (free, trace to warning).
void bind_plain_logging(py::module_& m) {
    using P = py::handle;
    using Kind = LogKind;
    m.def("_IsReleaseModeEnabled", &is_release_mode_enabled);
    m.def("_LogNewline", [] {
        tap("FREE", {}, {});
        log_newline();
    });
    m.def(
        "_LogFree",
        [](P msg_, P bPFX_) {
            tap("FREE", {}, msg_);
            log_free(msg_, truth(bPFX_));
        },
        py::arg("msg_"), py::arg("bPFX_") = true);
    for (Kind k : {Kind{"_XLogTrace", "XTRC", -ld::kTrc}, Kind{"_XLogDebug", "XDBG", -ld::kDbg},
                   Kind{"_LogInfo", "INF", ld::kInf}}) {
        // The lambda takes its own copy of k, because the Python function outlives the loop; the
        // pointers inside refer to string literals and stay valid.
        m.def(
            k.name,
            [k](P msg_) {
                // Taps before printing, so requests that a filter drops afterwards are recorded
                // too. The C++ functions for plain lines do not tap by themselves, which leaves it
                // to these bindings.
                tap(k.tag, {}, msg_);
                vprint(k.type, msg_);
            },
            py::arg("msg_"));
    }
    m.def(
        "_XLogInfo",
        [](P msg_, P bAC_) {
            const bool ac = truth(bAC_);
            // Repeats the condition of xlog_info so that the recorded tag names the side the line
            // is printed on; the two have to change together.
            tap(ac || !is_silent_fw_log_level() ? "XINF" : "INF", {}, msg_);
            xlog_info(msg_, ac);
        },
        py::arg("msg_"), py::arg("bAC_") = false);
    for (Kind k : {Kind{"_LogKPI", "KPI", ld::kKpi}, Kind{"_LogUrgentWarning", "WNG_URGENT", ld::kWngUrgent},
                   Kind{"_LogWarning", "WNG", ld::kWng}}) {
        m.def(
            k.name,
            [k](P msg_, P bForce_) {
                tap(k.tag, {}, msg_);
                vprint(k.type, msg_, none(), truth(bForce_));
            },
            py::arg("msg_"), py::arg("bForce_") = false);
    }
    m.def(
        "_XLogWarning",
        [](P msg_, P bAC_) {
            const bool ac = truth(bAC_);
            tap(ac || !is_silent_fw_log_level() ? "XWNG" : "WNG", {}, msg_);
            xlog_warning(msg_, ac);
        },
        py::arg("msg_"), py::arg("bAC_") = false);
}

/// The logging functions of the lines with an error code (errors and fatal errors).
void bind_error_logging(py::module_& m) {
    using P = py::handle;
    using Kind = LogKind;
    for (Kind k :
         {Kind{"_LogErrorEC", "ERR", ld::kErr}, Kind{"_LogNotSupportedEC", "ERR_NSY", ld::kErrNsy},
          Kind{"_XLogNotSupportedEC", "XERR_NSY", -ld::kErrNsy}, Kind{"_LogFatalEC", "FTL", ld::kFtl},
          Kind{"_LogBadUseEC", "FTL_BU", ld::kFtlBu}, Kind{"_LogImplErrorEC", "FTL_IE", ld::kFtlIe},
          Kind{"_LogNotImplementedEC", "FTL_NIY", ld::kFtlNiy}, Kind{"_LogSysErrorEC", "FTL_SOE", ld::kFtlSoe}}) {
        m.def(
            k.name,
            [k](P errCode_, P msg_) {
                tap(k.tag, errCode_, msg_);
                log_ec(k.type, errCode_, msg_);
            },
            py::arg("errCode_"), py::arg("msg_") = none());
    }
    // These functions expose `bECSM_`. It matters for the two user-side types; for the framework
    // type _LogSysExceptionEC, log_ec does not use it.
    for (Kind k : {Kind{"_XLogErrorEC", "XERR", -ld::kErr}, Kind{"_XLogFatalEC", "XFTL", -ld::kFtl},
                   Kind{"_LogSysExceptionEC", "FTL_SOX", ld::kFtlSox}}) {
        m.def(
            k.name,
            [k](P errCode_, P msg_, P bECSM_) {
                tap(k.tag, errCode_, msg_);
                log_ec(k.type, errCode_, msg_, truth(bECSM_));
            },
            py::arg("errCode_"), py::arg("msg_") = none(), py::arg("bECSM_") = false);
    }
}

/// The exception report, the log state's queries and switches, and the direct print.
void bind_logging_state(py::module_& m) {
    using P = py::handle;
    m.def(
        "_PrintException",
        [](P anyXcp_, P bForce_) {
            tap("FTL", {}, {}, -1, anyXcp_);
            print_exception(anyXcp_, truth(bForce_));
        },
        py::arg("anyXcp_"), py::arg("bForce_") = false);
    m.def("_GetFormattedTraceback", &formatted_traceback);
    m.def("_GetFirstFatalError", &first_fatal_error);
    m.def("_IsVSystemExitEnabled", &is_vsystem_exit_enabled);
    m.def("_HMDivCE", []() { return getattr_or_none(impl_type(), py::str(kRteSt)); });
    // No tap here, since log_oec makes its own; a second one would record the report twice.
    m.def(
        "_LogOEC", [](P bFatal_, P errCode_) { log_oec(truth(bFatal_), errCode_); }, py::arg("bFatal_"),
        py::arg("errCode_"), "Reports an internal error by its code alone, as an auto-generated line.");
    m.def(
        "_SetVSystemExitStatus",
        [](P b) {
            py::object inst = instance();
            // Compares with Python's `!=` on the argument itself, not on its truth value. With the
            // status on, 1 equals True and nothing is written, while None differs and switches the
            // status off.
            if (compare(py::bool_(vse_enabled(state(inst))), b, Py_NE)) set_vse_status(state(inst), b);
        },
        py::arg("bVSysExitEnabled_"));
    m.def("_ClearLogHistory", [] { clear_log_history(); });
    m.def(
        "_GetColor", [](P logType_) { return logline::color(color_of(type_arg(logType_))); }, py::arg("logType_"));
    m.def(
        "_VPrint",
        [](P logType_, P msg_, P errCode_, P bForce_, P bECSM_) {
            vprint(type_arg(logType_), msg_, errCode_, truth(bForce_), truth(bECSM_));
        },
        py::arg("logType_"), py::arg("msg_"), py::arg("errCode_"), py::arg("bForce_") = false,
        py::arg("bECSM_") = false);
}

}  // namespace

RV_MODULE(m) {
    // Has to be loaded before bind_vsystem_exit, which takes its exception class as the base of
    // _VSystemExit.
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception");
    // The record enumerations give the defaults of _PutLR at load.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.logline");
    bind_put_lr(m);
    bind_fatal_error(m);
    bind_vsystem_exit(m);
    bind_vlogging_impl(m);
    bind_plain_logging(m);
    bind_error_logging(m);
    bind_logging_state(m);
}

}  // namespace rv::vlogfront
