// Logging definitions: _ELogLevel, _ELogType, _EErrorImpact, _ELogFrontOperationOption,
// _LogConfig, _LogUtil, _LogUniqueID, _LogErrorCode and the aliases _GetCurThread and
// _PyRLock.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"

#include <datetime.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/fastargs.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::logdecls {
namespace {

namespace tdb = coretdbengine;

// Slot = value + 76, so FTL_NERR (76) sits at 152 and XFTL_SOX (-75) at 1. Values without a
// member, such as 25 or -76, leave their slot empty, which log_type passes on as a null handle.
Kept g_log_types[153];  // by value + 76
// Indexed by the level value itself, eFatal at 0 to eTrace at 6. bind_log_level fills it, and
// defaults() needs it filled.
Kept g_log_levels[7];
Kept g_log_type_type;
Kept g_log_level_type;
Kept g_option_type;
Kept g_config_type;
// The option values are sparse (0, 6704, 6804 and so on), so they cannot index the array. The
// switch in option() and the values array in bind_impact_and_option must keep the same order.
Kept g_options[6];  // in declaration order

// Text ids of the type names, by absolute type value (eInvalidText: none).
tid::Id g_type_text[77] = {};

// ---------------------------------------------------------------------------------------
// Enumeration operations.

int member_value(py::handle self) { return static_cast<int>(int_value(self)); }

// Adds the level value to the id of the first level text, so eInfo (4) reads the fourth id after
// eELogLevel_Fatal. Renumbering the levels or moving those ids apart would show wrong names.
py::object level_compact_name(py::handle self) {
    // The level names are consecutive text ids in the order of the levels.
    py::object text = tdb::get_text(static_cast<tid::Id>(tid::eELogLevel_Fatal + member_value(self)));
    if (!text.is_none()) return text;
    // Reached when the text database has no text for the level; the name is then derived from the
    // member itself.
    return compact_name(self);
}

// Compares the exact type, so a plain integer with the value of a level does not count as one.
bool is_level(py::handle obj) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(g_log_level_type.ptr()); }

// Finds a level by its compact name without regard to case. Something that is not a string, or a
// name no level has, gives None instead of an error.
py::object level_decode(py::handle code) {
    if (!PyUnicode_Check(code.ptr())) return py::none();
    static const Kept kLower = Kept::interned("lower");
    static const Kept kCompactName = Kept::interned("compactName");
    py::object wanted = code.attr(kLower.get())();
    for (const Kept& level : g_log_levels) {
        py::object name = level.get().attr(kCompactName.get());
        // Both sides are lowered before comparing. The answer is the existing member, so callers
        // can compare it by identity.
        if (compare(name.attr(kLower.get())(), wanted, Py_EQ)) return py::reinterpret_borrow<py::object>(level.get());
    }
    return py::none();
}

// Looks the text up by absolute value, so a task-API type shares the text of its framework type:
// XERR (-60) shows the text of ERR (60).
py::object type_compact_name(py::handle self) {
    const int v = member_value(self);
    // Members have absolute values of at most 76, which keeps the index inside the 77 entries.
    tid::Id id = g_type_text[v < 0 ? -v : v];
    if (id != tid::eInvalidText) {
        py::object text = tdb::get_text(id);
        if (!text.is_none()) return text;
    }
    // FREE ends up here because its row carries eInvalidText; so does a type whose text the
    // database does not hold.
    return self.attr("_name_");
}

/// The group member of a log type given by any object (members natively, others through
/// their `_absValue`).
py::object group_member(py::handle type) {
    int v;
    static const Kept kAbsValue = Kept::interned("_absValue");
    // A real member gives its value natively. Another object must offer `_absValue`, and a missing
    // attribute raises here.
    if (!log_type_value(type, v)) v = static_cast<int>(int_value(type.attr(kAbsValue.get())));
    // group_of drops the sign and the variant, so XFTL_SOX (-75) becomes 75 and then 70, the FTL
    // member. The group is therefore a framework type even for a task-API type.
    py::handle g = log_type(group_of(v));
    // Reached for a value below 50 that is no member: 25 is its own group, and its slot is empty.
    if (!g) throw py::value_error("no log-type group for value " + std::to_string(v));
    return py::reinterpret_borrow<py::object>(g);
}

// None stands for no log type and is handed back, where group_member would fail on it.
py::object get_log_type_group(py::handle type) {
    if (type.is_none()) return py::none();
    return group_member(type);
}

// Host form of the rule in enabled_group, with three outcomes: False when there is no log type,
// the group member when the level lets it through, and None when it does not.
py::object get_enabled_group(py::handle type, py::handle level) {
    if (type.is_none()) return py::bool_(false);
    py::object g = group_member(type);
    // Stays -1 when the level is not an integer or does not fit an int. That is below eFatal and
    // not above eWarning, so no group is enabled.
    int lv = -1;
    if (PyLong_Check(level.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(level.ptr(), &overflow);
        // -1 is also a legal value, so only a pending exception tells a failed conversion from a
        // real -1.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Checked before narrowing, since 4294967300 cut to 32 bits would otherwise read as 4, the
        // value of eInfo.
        if (!overflow && v >= INT_MIN && v <= INT_MAX) lv = static_cast<int>(v);
    }
    const int gv = member_value(g);
    // FREE passes from eKPI (3) upwards. Other groups need at least 70 - 10 * level: at eInfo (4)
    // the threshold is 30, so INF, KPI, WNG, ERR and FTL pass while DBG (20) does not. Keep this
    // in step with enabled_group, which native callers use.
    bool on = gv == kFree ? lv > kWarning : (lv >= kFatal && lv <= kTrace && gv >= kFtl - 10 * lv);
    return on ? g : py::none();
}

// ---------------------------------------------------------------------------------------
// Shared logging configuration.

/// One set of the four settings (owned references).
struct Settings {
    // The members are null until the defaults are stored at load. After that the shared set is
    // replaced as a whole and holds one reference to each of its four objects.
    PyObject* rm = nullptr;
    PyObject* vsem = nullptr;
    PyObject* ll = nullptr;
    PyObject* ull = nullptr;
};

// Guards g_shared, so that no snapshot copies a half-written set; held only for pointer
// copies (no host calls; references are released after it is given back).
RankedMutex<std::mutex> g_cfg_mutex{lockorder::Rank::log_settings};
// Must hold the defaults before the first configuration is built, because config_init increments
// its members without a null test.
Settings g_shared;
// Native copies of g_shared, so config() needs neither the mutex nor host objects. The starting
// values match defaults(), so a reader that comes before the module is loaded gets the same
// answers.
std::atomic<int> g_m_rm{1}, g_m_vsem{0}, g_m_ll{kError}, g_m_ull{kInfo};

// Tests identity with the two singletons; 1, another truthy object and null all read as -1.
int flag_mirror(PyObject* o) {
    if (o == Py_True) return 1;
    if (o == Py_False) return 0;
    return -1;
}
// Takes plain integers as well as level members. Null, a non-integer and a value outside 0 to 6
// read as -1.
int level_mirror(PyObject* o) {
    if (!o || !PyLong_Check(o)) return -1;
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) {
        // A number too large for a long leaves an exception pending. It is dropped, since the
        // mirror just reports that there is no usable level and the caller goes on storing.
        PyErr_Clear();
        return -1;
    }
    return v >= kFatal && v <= kTrace ? static_cast<int>(v) : -1;
}

/// A snapshot: the four settings as copied at construction.
struct LogConfig {
    // None in all four is also the state CleanUp leaves, so a snapshot holds valid objects before
    // it is filled and after it is emptied.
    py::object rm = py::none(), vsem = py::none(), ll = py::none(), ull = py::none();
};

/// Writes `s` (new references) into the shared settings; returns the old ones, which the
/// caller releases after the mutex is given back.
Settings store_shared_locked(const Settings& s) {
    // Taken before the overwrite, as the shared set's references move to the caller. The caller
    // must hold g_cfg_mutex.
    Settings old = g_shared;
    g_shared = s;
    // The mirrors are written under the same lock as g_shared; otherwise two writers could leave
    // mirrors of one set beside the objects of the other.
    g_m_rm.store(flag_mirror(s.rm));
    g_m_vsem.store(flag_mirror(s.vsem));
    g_m_ll.store(level_mirror(s.ll));
    g_m_ull.store(level_mirror(s.ull));
    return old;
}

// Accepts null members, because config_init passes an empty set when it replaced nothing. Dropping
// a last reference can run host code, so old sets are released after the mutex is given back.
void release(const Settings& s) {
    Py_XDECREF(s.rm);
    Py_XDECREF(s.vsem);
    Py_XDECREF(s.ll);
    Py_XDECREF(s.ull);
}

// Takes one reference to each object. The caller must hand the set to store_shared_locked or
// release it. The order here is rm, vsem, ll, ull, unlike config_init, which takes vsem last.
Settings new_refs(py::handle rm, py::handle vsem, py::handle ll, py::handle ull) {
    Settings s{rm.inc_ref().ptr(), vsem.inc_ref().ptr(), ll.inc_ref().ptr(), ull.inc_ref().ptr()};
    return s;
}

// Needs bind_log_level to have run, since it reads the members for eError and eInfo from
// g_log_levels.
Settings defaults() {
    return new_refs(py::bool_(true), py::bool_(false), g_log_levels[kError].get(), g_log_levels[kInfo].get());
}

// Fills a snapshot from the shared settings. A setting that is not None is first written to the
// shared set, so it takes effect for everyone; None means keep the current one.
void config_init(LogConfig& c, py::handle rm, py::handle ll, py::handle ull, py::handle vsem) {
    // With no setting given the call is a pure read, and neither g_shared nor the mirrors are
    // touched.
    const bool any = !rm.is_none() || !ll.is_none() || !ull.is_none() || !vsem.is_none();
    Settings copied, old;
    {
        LockGuard<RankedMutex<std::mutex>> lock(g_cfg_mutex);
        copied = g_shared;
        // The references are taken while the lock is held, because a writer may replace and
        // release the shared set as soon as it is free.
        Py_INCREF(copied.rm), Py_INCREF(copied.vsem), Py_INCREF(copied.ll), Py_INCREF(copied.ull);
        if (any) {
            // Merges given and current settings. With only a log level of eDebug given, next holds
            // the current rm, vsem and ull and eDebug as ll.
            Settings next{rm.is_none() ? copied.rm : rm.ptr(), vsem.is_none() ? copied.vsem : vsem.ptr(),
                          ll.is_none() ? copied.ll : ll.ptr(), ull.is_none() ? copied.ull : ull.ptr()};
            // These references belong to g_shared once next is stored.
            Py_INCREF(next.rm), Py_INCREF(next.vsem), Py_INCREF(next.ll), Py_INCREF(next.ull);
            old = store_shared_locked(next);
            release(copied);  // only incremented above: never the last reference
            copied = next;
            // A second set of references, this time for the snapshot. For a kept setting the count
            // goes 1, 2 (copied), 3 (next), 2 (release), 3 (here) and 2 after the old set is
            // released: one for g_shared and one for the snapshot.
            Py_INCREF(copied.rm), Py_INCREF(copied.vsem), Py_INCREF(copied.ll), Py_INCREF(copied.ull);
        }
    }
    // Done after the lock is gone. When nothing was stored, old is still all null and this does
    // nothing.
    release(old);
    // The snapshot takes over the references counted above, so they are not incremented again.
    c.rm = py::reinterpret_steal<py::object>(copied.rm);
    c.vsem = py::reinterpret_steal<py::object>(copied.vsem);
    c.ll = py::reinterpret_steal<py::object>(copied.ll);
    c.ull = py::reinterpret_steal<py::object>(copied.ull);
}

void config_restore_default(LogConfig& c) {
    Settings d = defaults();
    // Borrowing adds a reference for the snapshot, as those held by d pass to the shared set
    // below. The snapshot is filled first because another writer could release d's objects once
    // they are stored.
    c.rm = py::reinterpret_borrow<py::object>(d.rm);
    c.ll = py::reinterpret_borrow<py::object>(d.ll);
    c.ull = py::reinterpret_borrow<py::object>(d.ull);
    c.vsem = py::reinterpret_borrow<py::object>(d.vsem);
    Settings old;
    {
        LockGuard<RankedMutex<std::mutex>> lock(g_cfg_mutex);
        old = store_shared_locked(d);
    }
    // The replaced objects are dropped outside the mutex, as in config_init.
    release(old);
}

// Empties this snapshot and leaves the shared settings as they are.
void config_clean_up(LogConfig& c) { c.rm = c.vsem = c.ll = c.ull = py::none(); }

void config_dep_injection(py::handle rm, py::handle ll, py::handle ull, py::handle vsem) {
    LogConfig tmp;
    // Release mode decides the whole call. When it is None the other three arguments are ignored
    // as well, and the shared settings stay unchanged.
    if (rm.is_none())
        config_init(tmp, py::none(), py::none(), py::none(), py::none());
    else
        config_init(tmp, rm, ll, ull, vsem);
    config_clean_up(tmp);
}

// ---------------------------------------------------------------------------------------
// Unique ids: one lock, created at load and never dropped.

RankedMutex<std::mutex> g_uid_mutex{lockorder::Rank::log_uid};
// The last id given out. next_unique_id increments before it returns, so the first id is 1, and
// counting upwards from 0 keeps ids apart from kInvalidUniqueID (-1).
long long g_next_uid = 0;

// ---------------------------------------------------------------------------------------
// Error codes.

constexpr long long kAnonymous = LLONG_MIN;

/// The sign of an error code (0 for absent or not an integer), and whether it is the
/// anonymous code.
int code_sign(py::handle code, bool* anonymous = nullptr) {
    // Set before the first return, since _IsAnonymousErrorCode passes an uninitialised flag and
    // reads it whatever the code was.
    if (anonymous) *anonymous = false;
    // None and other non-integers count as 0, the same as the invalid error code.
    if (!PyLong_Check(code.ptr())) return 0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // An integer beyond 64 bits reports its overflow direction, -1 or 1, which is its sign. Such a
    // code is still classified, and it is not the anonymous one.
    if (overflow) return overflow;
    // LLONG_MIN fits a long long exactly, so it does not take the overflow path. Its sign is -1,
    // so the anonymous code also passes _IsValidFwErrorCode.
    if (anonymous) *anonymous = v == kAnonymous;
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Time stamps.

py::object stamp_text(int hh, int mm, int ss, int ms) {
    // Twelve characters for HH:MM:SS.mmm. The ASCII limit of 127 gives one byte per character,
    // which lets the digits be written straight into the new string.
    PyObject* text = PyUnicode_New(12, 127);
    if (!text) throw py::error_already_set();
    char* p = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text));
    // Writes two digits with a leading zero and moves p on; the value must lie in 0 to 99.
    auto two = [&p](int v) {
        *p++ = static_cast<char>('0' + v / 10);
        *p++ = static_cast<char>('0' + v % 10);
    };
    // The comma operators run from left to right, so p advances in text order. For 9:05:07 and 42
    // ms the digits after the point are 42/100 = 0, 42/10%10 = 4 and 42%10 = 2, giving
    // 09:05:07.042.
    two(hh), *p++ = ':', two(mm), *p++ = ':', two(ss), *p++ = '.';
    *p++ = static_cast<char>('0' + ms / 100), *p++ = static_cast<char>('0' + ms / 10 % 10);
    *p++ = static_cast<char>('0' + ms % 10);
    return py::reinterpret_steal<py::object>(text);
}

py::object get_log_timestamp(py::handle tstamp) {
    if (tstamp.is_none()) return format_stamp(now_stamp());
    PyObject* d = tstamp.ptr();
    // Only an exact datetime without a time zone is read field by field. A subclass may override
    // isoformat and an aware value shows its offset, so both take the host path below.
    if (PyDateTime_CheckExact(d) && PyDateTime_DATE_GET_TZINFO(d) == Py_None)
        return stamp_text(PyDateTime_DATE_GET_HOUR(d), PyDateTime_DATE_GET_MINUTE(d), PyDateTime_DATE_GET_SECOND(d),
                          PyDateTime_DATE_GET_MICROSECOND(d) / 1000);
    py::object iso = tstamp.attr("isoformat")(py::arg("timespec") = "milliseconds");
    // Keeps what follows the T and so drops the date. The offset of an aware value stays, as in
    // 09:05:07.042+01:00.
    return iso.attr("partition")("T")[py::int_(2)];
}

}  // namespace

// Does what the host's raise statement does for an instance or a class. Callers pass results
// straight in, relying on None to mean that there is nothing to raise.
void raise_exception(py::handle xx) {
    if (xx.is_none()) return;
    if (PyExceptionInstance_Check(xx.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(xx.ptr())), xx.ptr());
    } else if (PyExceptionClass_Check(xx.ptr())) {
        // A class is set without a value; the host creates the instance when the exception is
        // normalised.
        PyErr_SetNone(xx.ptr());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    // Takes over the error set above and carries it through the C++ frames to the binding layer.
    throw py::error_already_set();
}

namespace {

// The classes that only group static operations.
struct LogUtilNS {};
struct LogUniqueIDNS {};
struct LogErrorCodeNS {};

}  // namespace

py::handle config_type() { return g_config_type; }

py::handle log_type(int value) {
    // Keeps value + 76 within 0 to 152.
    if (value < -76 || value > 76) return py::handle();
    return g_log_types[value + 76].get();
}
py::handle log_level(int value) { return value >= 0 && value <= 6 ? g_log_levels[value].get() : py::handle(); }
py::handle option(int value) {
    switch (value) {
        case kDontCare:
            return g_options[0];
        case kPrintXcpOnly:
            return g_options[1];
        case kStrictEcMatch:
            return g_options[2];
        case kSetErrorOnly:
            return g_options[3];
        case kCreateLogOnly:
            return g_options[4];
        case kCreateLogOnlyByAbortCmd:
            return g_options[5];
        default:
            return py::handle();
    }
}

bool log_type_value(py::handle obj, int& value) {
    // The type object is empty until bind_log_type has run, and then the answer is false. On
    // false, value is left untouched.
    if (!g_log_type_type || Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(g_log_type_type.ptr())) return false;
    value = member_value(obj);
    return true;
}

// Reads the mirrors alone, so it takes no lock and touches no host object.
Config config() { return {g_m_rm.load(), g_m_vsem.load(), g_m_ll.load(), g_m_ull.load()}; }

py::object release_mode_value() {
    PyObject* v;
    {
        LockGuard<RankedMutex<std::mutex>> lock(g_cfg_mutex);
        v = g_shared.rm;
        // Counted under the lock, since a writer could release the object between the unlock and
        // the return.
        Py_XINCREF(v);
    }
    if (!v) return py::bool_(true);  // the shared configuration is set up when logdecls loads
    return py::reinterpret_steal<py::object>(v);
}

long long next_unique_id() {
    LockGuard<RankedMutex<std::mutex>> lock(g_uid_mutex);
    return ++g_next_uid;
}

void reset_unique_ids() {
    LockGuard<RankedMutex<std::mutex>> lock(g_uid_mutex);
    // The next id is 1 again, so ids from before a reset can come up a second time.
    g_next_uid = 0;
}

Stamp now_stamp() {
    // Zeroed, hence not valid: an early return gives a stamp that format_stamp shows as the
    // fallback text.
    Stamp s{};
    if (hostapi::is_finalizing()) return s;  // the date-time facility is going away
    clock_gettime(CLOCK_REALTIME, &s.ts);
    s.valid = true;
    return s;
}

py::object format_stamp(const Stamp& s) {
    if (!s.valid) return tdb::get_text(tid::eTimeKit_GetTimeStamp_FmrStr_01);
    tm local;
    localtime_r(&s.ts.tv_sec, &local);
    // Cuts to whole milliseconds without rounding: 42999999 ns give 42, and the result stays
    // within 0 to 999 as stamp_text needs.
    return stamp_text(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(s.ts.tv_nsec / 1000000));
}

py::object formatted_traceback() {
    // format_exc describes the exception being handled at this moment, so the caller must be
    // inside its handler or set it up as logfront's traceback_of does.
    py::object report = host("traceback", "format_exc")();
    py::object lines = report.attr("split")("\n");
    // Indents each line with a tab. The report ends in a newline, so the split yields an empty
    // last piece: "a\nb\n" becomes "\ta\n\tb\n\t".
    return py::str("\t") + py::str("\n\t").attr("join")(lines);
}

py::object cur_thread() { return host("threading", "current_thread")(); }

namespace {

void bind_log_level(py::module_& m) {
    py::handle int_enum = host("enum", "IntEnum");
    py::object level = ClassBuilder(m, "_ELogLevel", int_enum)
                           .member("eFatal", kFatal)
                           .member("eError", kError)
                           .member("eWarning", kWarning)
                           .member("eKPI", kKPI)
                           .member("eInfo", kInfo)
                           .member("eDebug", kDebug)
                           .member("eTrace", kTrace)
                           .def_property_readonly("compactName", &level_compact_name)
                           .def(
                               "IsEnclosing",
                               [](py::handle self, py::handle loglevel_) {
                                   // True when the argument is the same or a more severe level:
                                   // eInfo encloses eError (1 <= 4), but eError does not enclose
                                   // eInfo. Anything but a level member gives False.
                                   return is_level(loglevel_) && member_value(loglevel_) <= member_value(self);
                               },
                               py::arg("loglevel_"))
                           .def_static("Decode", &level_decode, py::arg("code_"))
                           .unique()
                           .finish();
    // Calling the class with a value returns its existing member. This must come before the class
    // object is moved away below.
    for (int v = kFatal; v <= kTrace; ++v) g_log_levels[v].set(level(v));
    g_log_level_type.set(std::move(level));
}

void bind_log_type(py::module_& m) {
    py::handle int_enum = host("enum", "IntEnum");
    struct TypeRow {
        const char* name;
        int value;
        tid::Id text;
    };
    const TypeRow fw[] = {{"FREE", kFree, tid::eInvalidText},
                          {"TRC", kTrc, tid::eELogType_TRC},
                          {"DBG", kDbg, tid::eELogType_DBG},
                          {"INF", kInf, tid::eELogType_INF},
                          {"KPI", kKpi, tid::eELogType_KPI},
                          {"WNG", kWng, tid::eELogType_WNG},
                          {"WNG_URGENT", kWngUrgent, tid::eELogType_WNG},
                          {"ERR", kErr, tid::eELogType_ERR},
                          {"ERR_NSY", kErrNsy, tid::eELogType_ERR_NOT_SYET},
                          {"FTL", kFtl, tid::eELogType_FTL},
                          {"FTL_BU", kFtlBu, tid::eELogType_FTL_BAD_USE},
                          {"FTL_IE", kFtlIe, tid::eELogType_FTL_IMPL_ERR},
                          {"FTL_NIY", kFtlNiy, tid::eELogType_FTL_NOT_IYET},
                          {"FTL_SOE", kFtlSoe, tid::eELogType_FTL_SYS_OP_ERR},
                          {"FTL_SOX", kFtlSox, tid::eELogType_FTL_SYS_OP_XCP},
                          {"FTL_NERR", kFtlNerr, tid::eELogType_FTL_NESTED_ERR}};
    // There are counterparts for part of the framework types only; FREE and FTL_BU, for example,
    // have none. Their text id is not used, as names are looked up by absolute value.
    const TypeRow api[] = {{"XTRC", -kTrc, tid::eInvalidText}, {"XDBG", -kDbg, tid::eInvalidText},
                           {"XINF", -kInf, tid::eInvalidText}, {"XKPI", -kKpi, tid::eInvalidText},
                           {"XWNG", -kWng, tid::eInvalidText}, {"XWNG_URGENT", -kWngUrgent, tid::eInvalidText},
                           {"XERR", -kErr, tid::eInvalidText}, {"XERR_NSY", -kErrNsy, tid::eInvalidText},
                           {"XFTL", -kFtl, tid::eInvalidText}, {"XFTL_SOX", -kFtlSox, tid::eInvalidText}};
    // Fills from the framework rows alone, because a negative value would index in front of the
    // array.
    for (const TypeRow& r : fw) g_type_text[r.value] = r.text;
    auto abs_of = [](py::handle s) {
        int v = member_value(s);
        return v < 0 ? -v : v;
    };
    ClassBuilder types(m, "_ELogType", int_enum);
    for (const TypeRow& r : fw) types.member(r.name, r.value);
    for (const TypeRow& r : api) types.member(r.name, r.value);
    // Apart from isFwApiLogType, the tests ignore the sign. isWarning covers 41 to 59 and so WNG
    // and WNG_URGENT; isError starts at 60 and includes the fatal types; isNonError is its
    // opposite and includes FREE.
    py::object type =
        types.def_property_readonly("compactName", &type_compact_name)
            .def_property_readonly("isFwApiLogType", [](py::handle s) { return member_value(s) < 0; })
            .def_property_readonly("isFree", [](py::handle s) { return member_value(s) == kFree; })
            .def_property_readonly("isKPI", [abs_of](py::handle s) { return abs_of(s) == kKpi; })
            .def_property_readonly("isWarning", [abs_of](py::handle s) { return kKpi < abs_of(s) && abs_of(s) < kErr; })
            .def_property_readonly("isUrgentWarning", [abs_of](py::handle s) { return abs_of(s) == kWngUrgent; })
            .def_property_readonly("isNonError", [abs_of](py::handle s) { return abs_of(s) < kErr; })
            .def_property_readonly("isError", [abs_of](py::handle s) { return abs_of(s) >= kErr; })
            .def_property_readonly("isFatal", [abs_of](py::handle s) { return abs_of(s) >= kFtl; })
            .def_property_readonly("_absValue", abs_of)
            .def_property_readonly(
                "_toLRLogType",
                [](py::handle s) {
                    // Goes through the group, so a variant such as FTL_SOX (75) maps to the record
                    // type of FTL (70).
                    return py::reinterpret_borrow<py::object>(logline::lr_type(group_of(member_value(s))));
                })
            .unique()
            .finish();
    // Runs after finish(), when the members exist, and before the class is moved into
    // g_log_type_type.
    for (const TypeRow& r : fw) g_log_types[r.value + 76].set(type(r.value));
    for (const TypeRow& r : api) g_log_types[r.value + 76].set(type(r.value));
    g_log_type_type.set(std::move(type));
}

void bind_impact_and_option(py::module_& m) {
    py::handle int_enum = host("enum", "IntEnum");
    ClassBuilder(m, "_EErrorImpact", int_enum)
        .member("eNoImpact", 0)
        .member("eNIByProcessingFailure", 3824)
        .member("eNIByLogTypePrecedence", 3825)
        .member("eNIByExistingFatalError", 3826)
        .member("eNIByExistingUserError", 3827)
        .member("eNIByOwnerCondition", 3828)
        .member("eNIBySharedCleanup", 3829)
        .member("eNIByFrcLinkage", 3830)
        .member("eNIByFrcLinkageDueAbortCmd", 3831)
        .member("eByUserError", 3832)
        .member("eByFatalError", 3833)
        .member("eByAbortCmd", 3834)
        .def_property_readonly("compactName", &compact_name)
        .unique()
        .finish();

    py::object option = ClassBuilder(m, "_ELogFrontOperationOption", int_enum)
                            .member("eDontCare", kDontCare)
                            .member("ePrintXcpOnly", kPrintXcpOnly)
                            .member("eStrictEcMatch", kStrictEcMatch)
                            .member("eSetErrorOnly", kSetErrorOnly)
                            .member("eCreateLogOnly", kCreateLogOnly)
                            .member("eCreateLogOnlyByAbortCmd", kCreateLogOnlyByAbortCmd)
                            .unique()
                            .finish();
    const int values[] = {kDontCare,     kPrintXcpOnly,  kStrictEcMatch,
                          kSetErrorOnly, kCreateLogOnly, kCreateLogOnlyByAbortCmd};
    // Slot i must match the case order in option().
    for (int i = 0; i < 6; ++i) g_options[i].set(option(values[i]));
    g_option_type.set(std::move(option));
}

void bind_log_config(py::module_& m) {
    {
        // The defaults are built before the lock is taken, so that it covers nothing but the
        // store.
        Settings d = defaults();
        LockGuard<RankedMutex<std::mutex>> lock(g_cfg_mutex);
        store_shared_locked(d);
    }
    py::class_<LogConfig> cfg(m, "_LogConfig", neutral_state<LogConfig>());
    g_config_type.set(py::reinterpret_borrow<py::object>(cfg));
    // Each argument is optional. Without any, the object is a copy of the current settings; with
    // one, building it also changes that setting for everyone.
    def_init(
        cfg,
        [](LogConfig& c, py::object rm, py::object ll, py::object ull, py::object vsem) {
            config_init(c, rm, ll, ull, vsem);
        },
        py::arg("bRelMode_") = py::none(), py::arg("eLogLevel_") = py::none(), py::arg("eUserLogLevel_") = py::none(),
        py::arg("bVSEMode_") = py::none());
    // Answers come from the snapshot, so a later change of the shared settings does not show in an
    // existing object. Die mode and exception mode are constant.
    cfg.def_property_readonly("isReleaseModeEnabled", [](const LogConfig& c) { return c.rm; })
        .def_property_readonly("isDieModeEnabled", [](py::handle) { return true; })
        .def_property_readonly("isExceptionModeEnabled", [](py::handle) { return true; })
        .def_property_readonly("isVSystemExistEnabled", [](const LogConfig& c) { return c.vsem; })
        .def_property_readonly("logLevel", [](const LogConfig& c) { return c.ll; })
        .def_property_readonly("userLogLevel", [](const LogConfig& c) { return c.ull; })
        .def("ToString", [](py::handle) { return py::str(""); })
        .def("__str__", [](py::handle self) { return self.attr("ToString")(); })
        .def("CleanUp", &config_clean_up)
        .def_static(
            "_DepInjection",
            [](py::handle, py::handle rm, py::handle ll, py::handle ull, py::handle vsem) {
                config_dep_injection(rm, ll, ull, vsem);
            },
            py::arg("dinjCmd_"), py::arg("bRelMode_") = py::none(), py::arg("eLogLevel_") = py::none(),
            py::arg("eUserLogLevel_") = py::none(), py::arg("bVSEMode_") = py::none())
        .def("_RestoreDefault", &config_restore_default)
        .def(
            mangle("_LogConfig", "__Assign").c_str(),
            [](LogConfig& c, const LogConfig& rhs_) {
                // Copies between two snapshots; the shared settings are not involved.
                c.rm = rhs_.rm, c.ll = rhs_.ll, c.ull = rhs_.ull, c.vsem = rhs_.vsem;
            },
            py::arg("rhs_"));
    // Identity, not equal values, makes two configurations the same.
    cfg.attr("__eq__") = host("builtins", "object").attr("__eq__");
    // Set together with `__eq__`, so that objects that compare by identity also hash by identity.
    cfg.attr("__hash__") = host("builtins", "object").attr("__hash__");
}

void bind_static_groups(py::module_& m) {
    py::class_<LogUtilNS> util(m, "_LogUtil");  // never instantiated: a namespace of operations
    // GetLogTimestamp accepts `bUS_` but ignores it; the text has milliseconds either way.
    util.def_static("GetInvalidUniqueID", []() { return kInvalidUniqueID; })
        .def_static(
            "GetLogTimestamp", [](py::handle tstamp_, py::handle) { return get_log_timestamp(tstamp_); },
            py::arg("tstamp_") = py::none(), py::arg("bUS_") = false)
        .def_static("_GetFormattedTraceback", &formatted_traceback)
        .def_static("_RaiseException", &raise_exception, py::arg("xx_"));
    // Asked for every log request: plain host functions.
    using A = PyObject* const*;
    fastargs::def(util, m.attr("__name__"), "GetLogTypeGroup", {{"logType_"}},
                  [](A a) { return get_log_type_group(a[0]); });
    fastargs::def(util, m.attr("__name__"), "GetEnabledLogTypeGroup", {{"logType_"}, {"eCurLL_"}},
                  [](A a) { return get_enabled_group(a[0], a[1]); });

    py::class_<LogUniqueIDNS> uid(m, "_LogUniqueID");
    uid.def_static("_GetNextUniqueID", &next_unique_id)
        .def_static(
            "_DepInjection", [](py::handle) { reset_unique_ids(); }, py::arg("dinjCmd_"));

    py::class_<LogErrorCodeNS> ec(m, "_LogErrorCode");
    // The codes are negative, so each MAX is the bound nearest zero: this range runs from -2999 up
    // to -1001.
    ec.attr("_RESERVED_FW_FATAL_ERR_CODE_MAX") = -1001;
    ec.attr("_RESERVED_FW_FATAL_ERR_CODE_MIN") = -2999;
    ec.attr("_RESERVED_FW_USER_ERR_CODE_MAX") = -3001;
    ec.attr("_RESERVED_FW_USER_ERR_CODE_MIN") = -4999;
    ec.attr("_REGULAR_FW_ERR_CODE_MAX") = -10001;
    // The invalid code is 0, and the tests below work on the sign: negative for the framework,
    // positive for the API.
    ec.def_static("_GetInvalidErrorCode", []() { return 0; })
        .def_static("_GetAnonymousErrorCode", []() { return kAnonymous; })
        .def_static(
            "_IsInvalidErrorCode", [](py::handle c) { return code_sign(c) == 0; }, py::arg("errCode_"))
        .def_static(
            "_IsValidFwErrorCode", [](py::handle c) { return code_sign(c) < 0; }, py::arg("errCode_"))
        .def_static(
            "_IsValidApiErrorCode", [](py::handle c) { return code_sign(c) > 0; }, py::arg("errCode_"))
        .def_static(
            "_IsAnonymousErrorCode",
            [](py::handle c) {
                // Needs no initial value, as code_sign sets it before any return.
                bool anonymous;
                code_sign(c, &anonymous);
                return anonymous;
            },
            py::arg("errCode_"));
}

/// The aliases and the names taken from the log records and the text database.
void bind_module_names(py::module_& m) {
    py::module_ lines = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.logline");
    py::module_ tdbm = py::module_::import("redovurava._qrte._duv.fwtdb.coretdbengine");
    m.attr("_GetCurThread") = host("threading", "current_thread");
    m.attr("_PyRLock") = pylocks::rlock_type();
    m.attr("_ELRType") = lines.attr("_ELRType");
    m.attr("_CoreTDbEngine") = tdbm.attr("_CoreTDbEngine");
    m.attr("_ECoreTextID") = tdbm.attr("_ECoreTextID");
}

}  // namespace

RV_MODULE(m) {
    // Loads the date-time C interface behind the macros in get_log_timestamp. A failure shows as a
    // null pointer with an exception pending, which the next line passes on.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    // The levels come first because the default configuration set up by bind_log_config refers to
    // their members.
    bind_log_level(m);
    bind_log_type(m);
    bind_impact_and_option(m);
    bind_log_config(m);
    bind_static_groups(m);
    bind_module_names(m);
}

}  // namespace rv::logdecls
