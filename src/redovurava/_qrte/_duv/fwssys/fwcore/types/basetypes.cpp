// Base types: enumeration bases, the override marker, shared constants and limits,
// dependency-injection commands, subsystem ids, execution command ids, host facts and
// version information.
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"

#include <pybind11/stl.h>

#include <cctype>
#include <cstring>
#include <string>

#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::basetypes {
namespace {

// ---------------------------------------------------------------------------------------
// override: the host's marker when the host offers it, else a wrapper of our own.

/// The wrapper that the fallback `override` puts in place of a method. It behaves as a
/// plain function: callable with any arguments, and bound like a method on attribute
/// access through an instance.
struct DecoFunc {
    py::object method = py::none();
    bool underscore = false;
};

py::object make_deco(py::object method) {
    py::object name = method.attr("__name__");  // AttributeError passes to the caller
    bool underscore = false;
    if (PyUnicode_Check(name.ptr())) {
        underscore = PyUnicode_GetLength(name.ptr()) > 0 && PyUnicode_ReadChar(name.ptr(), 0) == '_';
    }
    return py::cast(DecoFunc{std::move(method), underscore});
}

/// Picks the override marker and the interpreter-lock query from what `sysmod` and
/// `typingmod` offer. Both host hooks must be there for the host's marker to be used.
py::tuple select_host_hooks(py::handle sysmod, py::handle typingmod) {
    py::object gil, ovr;
    try {
        gil = sysmod.attr("_is_gil_enabled");
        ovr = typingmod.attr("override");
    } catch (py::error_already_set&) {
        gil = py::object();
        ovr = py::object();
    }
    py::object override_fn, gil_fn;
    if (gil && ovr) {
        override_fn = ovr;
        gil_fn = py::cpp_function([gil]() { return gil(); }, py::name("_PyIsGilEnabled"));
    } else {
        override_fn = py::cpp_function(&make_deco, py::name("override"), py::arg("method_"));
        gil_fn = py::cpp_function([]() { return true; }, py::name("_PyIsGilEnabled"));
    }
    return py::make_tuple(override_fn, gil_fn);
}

// ---------------------------------------------------------------------------------------
// Enumeration bases.

Kept g_fw_enum;
Kept g_fw_int_enum;
Kept g_fw_int_flag;
Kept g_exec_cmd[4];  // members of _EExecutionCmdID by value + 1
Kept g_common_defines;
Kept g_system_info;

/// Position of the lowest (or highest) set bit of a flag value, -1 for no bit.
long long bit_position(py::handle flag, bool rightmost) {
    py::object value = flag.attr("value");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && v >= 0) {
        if (v == 0) return -1;
        if (rightmost) return __builtin_ctzll(static_cast<unsigned long long>(v));
        return 63 - __builtin_clzll(static_cast<unsigned long long>(v));
    }
    // Large or negative values: the host's integer semantics, bit by bit.
    long long bits = value.attr("bit_length")().cast<long long>();
    long long result = -1;
    py::int_ one(1);
    for (long long p = 0; p < bits; ++p) {
        py::object bit = value & (one << py::int_(p));
        if (PyObject_IsTrue(bit.ptr())) {
            result = p;
            if (rightmost) break;
        }
    }
    return result;
}

// The enumerations' own `value`, as integer enumerations answer it: a member whose class keeps
// it answers its `_value_`.
enum EnumMember { kEnumValue };
NativeMembers g_enum_members("basetypes:IntEnum", {"value"});

void bind_enum_bases(py::module_& m) {
    py::handle enum_mod = host_module("enum");
    g_enum_members.bind(enum_mod.attr("IntEnum"));

    auto fw_enum = ClassBuilder(m, "_FwEnum", enum_mod.attr("Enum"))
                       .def_static("GetEnumsNum", []() { return py::len(g_fw_enum.get().attr("__members__")); })
                       .def_property_readonly("compactName", &compact_name)
                       .finish();
    g_fw_enum.set(fw_enum);

    auto fw_int_enum = ClassBuilder(m, "_FwIntEnum", enum_mod.attr("IntEnum"))
                           .def_static("GetEnumsNum", []() { return py::len(g_fw_int_enum.get().attr("__members__")); })
                           .def_property_readonly("compactName", &compact_name)
                           .finish();
    g_fw_int_enum.set(fw_int_enum);

    py::object fw_int_flag =
        ClassBuilder(m, "_FwIntFlag", enum_mod.attr("IntFlag"))
            .def_property_readonly("compactName", &compact_name)
            .def_property_readonly("leftMostBitPosition", [](py::handle self) { return bit_position(self, false); })
            .def_property_readonly("rightMostBitPosition", [](py::handle self) { return bit_position(self, true); })
            .def_static(
                mangle("_FwIntFlag", "__GetBitPosition").c_str(),
                [](py::handle intFlag_, py::handle bRightMostBitPos_) {
                    return bit_position(intFlag_, truth(bRightMostBitPos_));
                },
                py::arg("intFlag_"), py::arg("bRightMostBitPos_"))
            .finish();

    g_fw_int_flag.set(fw_int_flag);
    ClassBuilder(m, "_ERtePolicyBase", fw_int_flag).unique().finish();
}

// ---------------------------------------------------------------------------------------
// Execution command ids.

enum ExecCmd { kAbort = -1, kCancel = 0, kStop = 1, kContinue = 2 };

bool is_cmd(py::handle self, int value) { return int_value(self) == value; }

/// The latest read of a member's `_value_`: a callback answers the same member message after
/// message, and while the member's dictionary stays in its state its `_value_` is the same.
DictEntryReads<1> g_value_read;

/// The command for an integer `_value_` or `value` of a member (abort where it is none).
int cmd_of_value(py::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        PyErr_Clear();
    else if (overflow == 0 && v >= kAbort && v <= kContinue)
        return static_cast<int>(v);
    return kAbort;
}

py::object convert_from(py::handle xcmd) {
    // What every step converts, answered before the enumeration test: a member of the command
    // enumeration itself, a boolean and None (neither is an IntEnum).
    if (PyObject* c0 = g_exec_cmd[0].ptr(); c0 && Py_TYPE(xcmd.ptr()) == Py_TYPE(c0))
        return py::reinterpret_borrow<py::object>(xcmd);
    if (PyBool_Check(xcmd.ptr())) return exec_cmd(xcmd.ptr() == Py_True ? kContinue : kStop);
    if (xcmd.is_none()) return exec_cmd(kAbort);
    static const py::handle int_enum = host("enum", "IntEnum");  // kept for the process's life
    // A member whose class keeps the enumerations' own `value` is a member of IntEnum or of a
    // subclass (the table answers no other class): what an application's callback answers, a
    // member of the public command enumeration, is known an IntEnum without the subtype test.
    // Any other object takes the class test, then the generic one.
    PyTypeObject* tp = Py_TYPE(xcmd.ptr());
    const bool keeps_value = g_enum_members.keeps(xcmd, NativeMembers::bit(kEnumValue));
    int r = 1;
    if (!keeps_value && !PyType_IsSubtype(tp, reinterpret_cast<PyTypeObject*>(int_enum.ptr()))) {
        r = PyObject_IsInstance(xcmd.ptr(), int_enum.ptr());
        if (r < 0) throw py::error_already_set();
    }
    if (r) {
        PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(g_exec_cmd[0].ptr()));
        if (PyObject_TypeCheck(xcmd.ptr(), reinterpret_cast<PyTypeObject*>(cls)))
            return py::reinterpret_borrow<py::object>(xcmd);
        // A member whose class keeps the enumerations' own `value` answers its `_value_`: read
        // from the member itself (a class that replaces `value` is asked by name).
        // (The latest such read answers again while the member's dictionary keeps its state.)
        py::object value;
        if (keeps_value)
            if (PyObject* d = hostapi::instance_dict(xcmd.ptr()))
                if (PyObject* v = g_value_read.find(d, NM("_value_").ptr())) {
                    if (PyLong_CheckExact(v)) return exec_cmd(cmd_of_value(v));  // (converts running no code)
                    value = py::reinterpret_borrow<py::object>(v);
                }
        if (!value) value = xcmd.attr("value");
        return exec_cmd(cmd_of_value(value));
    }
    if (PyBool_Check(xcmd.ptr())) return exec_cmd(xcmd.ptr() == Py_True ? kContinue : kStop);
    return exec_cmd(kAbort);
}

py::object map_exec_state(py::handle xinst) {
    if (xinst.is_none()) return exec_cmd(kAbort);
    if (truth(xinst.attr(NM("_isInvalid")))) return exec_cmd(kAbort);
    if (truth(xinst.attr(NM("_isInLcCeaseMode")))) {
        py::object tlb = xinst.attr("_lcCeaseTLB");
        if (!tlb.is_none() && truth(tlb.attr(NM("_isEndingCease")))) return exec_cmd(kAbort);
        return exec_cmd(kStop);
    }
    if (truth(xinst.attr(NM("isRunning")))) return exec_cmd(kContinue);
    if (truth(xinst.attr(NM("isAborting")))) return exec_cmd(kAbort);
    if (truth(xinst.attr(NM("isFailed")))) return exec_cmd(kAbort);
    if (truth(xinst.attr(NM("isCanceling")))) return exec_cmd(kCancel);
    return exec_cmd(kStop);
}

// _EExecutionCmdID: the conversion the engine runs in C++ while the class keeps its own (an
// enumeration with members has no subclasses: the class itself, unless patched).
enum ExecCmdMember { kConvertFrom };
NativeMembers g_exec_cmd_members("_EExecutionCmdID", {"ConvertFrom"}, NativeMembers::Classes::exact);

void bind_exec_cmd(py::module_& m) {
    py::object cls =
        ClassBuilder(m, "_EExecutionCmdID", host("enum", "IntEnum"))
            .member("eAbortOrFailed", kAbort)
            .member("eCancelOrNOK", kCancel)
            .member("eStopOrNOK", kStop)
            .member("eContinueOrOK", kContinue)
            .def_property_readonly("compactName", &compact_name)
            .def_is("isOK", kContinue)
            .def_property_readonly("isNOK", [](py::handle s) { return is_cmd(s, kStop) || is_cmd(s, kCancel); })
            .def_is("isContinue", kContinue)
            .def_is("isCancel", kCancel)
            .def_is("isStop", kStop)
            .def_is("isAbort", kAbort)
            .def_static("OK", []() { return exec_cmd(kContinue); })
            .def_static("NOK", []() { return exec_cmd(kStop); })
            .def_static("Continue", []() { return exec_cmd(kContinue); })
            .def_static("Stop", []() { return exec_cmd(kStop); })
            .def_static("Cancel", []() { return exec_cmd(kCancel); })
            .def_static("Abort", []() { return exec_cmd(kAbort); })
            .def_static("ConvertFrom", &convert_from, py::arg("xcmd_"))
            .def_static("MapExecState2ExecCmdID", &map_exec_state, py::arg("xinst_"))
            .unique()
            .finish();
    for (int v = kAbort; v <= kContinue; ++v) g_exec_cmd[v + 1].set(cls(v));
    g_exec_cmd_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// Dependency-injection commands and subsystem ids.

enum SubSys { kCore = 100, kLogging, kIPC, kSupervisor, kErrH = 200, kTmr = 300, kMsg = 400, kMP = 500 };

void bind_subsys(py::module_& m) {
    ClassBuilder(m, "_EDepInjCmd", g_fw_int_enum.get())
        .member("eDontCare", 0)
        .member("eInject", 1)
        .member("eReInject", 2)
        .member("eDeInject", 3)
        .member("eFinalize", 4)
        .def_is("isInject", 1)
        .def_is("isReInject", 2)
        .def_is("isDeInject", 3)
        .def_is("isFinalize", 4)
        .unique()
        .finish();

    ClassBuilder(m, "_ESubSysID", g_fw_int_enum.get())
        .member("eCore", kCore)
        .member("eLogging", kLogging)
        .member("eIPC", kIPC)
        .member("eSupervisor", kSupervisor)
        .member("eErrH", kErrH)
        .member("eTmr", kTmr)
        .member("eMsg", kMsg)
        .member("eMP", kMP)
        .def_is("_isSupervisor", kSupervisor)
        .def_is("_isIPC", kIPC)
        .def_is("_isLogging", kLogging)
        .def_is("_isTmr", kTmr)
        .def_is("_isMsg", kMsg)
        .def_is("_isMP", kMP)
        .def_property_readonly("_isCoreMember",
                               [](py::handle s) {
                                   long long v = int_value(s);
                                   return kCore < v && v < kErrH;
                               })
        .def_property_readonly("_isPublicSubsystem",
                               [](py::handle s) {
                                   long long v = int_value(s);
                                   return v == kMsg || v == kMP || v == kTmr;
                               })
        .def_property_readonly("_isTLSubsystem",
                               [](py::handle s) {
                                   long long v = int_value(s);
                                   return v == kCore || v == kErrH || v == kTmr || v == kMsg || v == kMP;
                               })
        .def_static("_GetCoreMembersCount", []() { return kSupervisor - kCore; })
        .unique()
        .finish();
}

// ---------------------------------------------------------------------------------------
// Common definitions and limits.

struct CommonDefines {};
struct Limits {};
struct SystemInfo {};
struct FwVersion {};

void bind_limits(py::module_& m) {
    py::object maxsize = py::reinterpret_borrow<py::object>(host("sys", "maxsize"));
    m.attr("_PY_MAX_SIZE") = maxsize;
    py::class_<Limits> cls(m, "_Limits");
    cls.def(py::init<>());
    cls.attr("MAX_INT") = maxsize;
    cls.attr("MIN_INT") = -maxsize - py::int_(1);
}

void bind_common_defines(py::module_& m) {
    py::class_<CommonDefines> cls(m, "_CommonDefines");
    g_common_defines.set(cls);
    cls.def(py::init<>());
    const int long_line = 80, short_line = 5;
    cls.attr(mangle("_CommonDefines", "__SIZE__DASH_LINE_LONG").c_str()) = long_line;
    cls.attr(mangle("_CommonDefines", "__SIZE__DASH_LINE_SHORT").c_str()) = short_line;
    py::list true_words, false_words;
    true_words.append("true");
    false_words.append("false");
    cls.attr(mangle("_CommonDefines", "__VALID_BOOLEAN_TRUE_AS_STR").c_str()) = true_words;
    cls.attr(mangle("_CommonDefines", "__VALID_BOOLEAN_FALSE_AS_STR").c_str()) = false_words;
    static const std::pair<const char*, const char*> kChars[] = {
        {"_CHAR_SIGN_LF", "\n"},
        {"_CHAR_SIGN_CR", "\r"},
        {"_CHAR_SIGN_BAR", "|"},
        {"_CHAR_SIGN_DOT", "."},
        {"_CHAR_SIGN_TAB", "\t"},
        {"_CHAR_SIGN_DASH", "-"},
        {"_CHAR_SIGN_HASH", "#"},
        {"_CHAR_SIGN_COLON", ":"},
        {"_CHAR_SIGN_COMMA", ","},
        {"_CHAR_SIGN_SLASH", "/"},
        {"_CHAR_SIGN_SPACE", " "},
        {"_CHAR_SIGN_ESCAP", "\\"},
        {"_CHAR_SIGN_UNDERSCORE", "_"},
        {"_CHAR_SIGN_APOSTROPHE", "'"},
        {"_CHAR_SIGN_LEFT_BRACE", "{"},
        {"_CHAR_SIGN_RIGHT_BRACE", "}"},
        {"_CHAR_SIGN_LESS_THAN", "<"},
        {"_CHAR_SIGN_LARGER_THAN", ">"},
        {"_CHAR_SIGN_LEFT_PARANTHESIS", "("},
        {"_CHAR_SIGN_RIGHT_PARANTHESIS", ")"},
        {"_CHAR_SIGN_LEFT_SQUARED_BRACKET", "["},
        {"_CHAR_SIGN_RIGHT_SQUARED_BRACKET", "]"},
        {"_CHAR_SIGN_FILE_MODE_READ", "r"},
        {"_CHAR_SIGN_FILE_MODE_WRITE", "w"},
        {"_CHAR_SIGN_FILE_MODE_APPEND", "a"},
        {"_CHAR_SIGN_FILE_MODE_BINARY", "b"},
        {"_STR_NONE", "None"},
        {"_STR_EMPTY", ""},
        {"_STR_TIME_UNIT_MS", "ms"},
        {"_STR_ENCODING_UTF8", "utf-8"},
    };
    for (const auto& [name, value] : kChars) cls.attr(name) = py::str(value);
    cls.attr("_DASH_LINE_LONG") = py::str(std::string(long_line, '-'));
    cls.attr("_DASH_LINE_SHORT") = py::str(std::string(short_line, '-'));

    cls.def_static(
        "_StrToBool",
        [true_words, false_words](py::handle str_, py::handle bOneWayMatch_) -> py::object {
            // The flag is judged only once the text is known to be no boolean word.
            auto no_word = [&]() {
                return truth(bOneWayMatch_) ? py::object(py::bool_(false)) : py::object(py::none());
            };
            if (PyUnicode_Check(str_.ptr())) {
                int t = PySequence_Contains(true_words.ptr(), str_.ptr());
                if (t < 0) throw py::error_already_set();
                if (t) return py::bool_(true);
                int f = PySequence_Contains(false_words.ptr(), str_.ptr());
                if (f < 0) throw py::error_already_set();
                if (f) return py::bool_(false);
            }
            return no_word();
        },
        py::arg("str_"), py::arg("bOneWayMatch_") = false);
}

void bind_pp_version(py::module_& m) {
    ClassBuilder b(m, "_EPPVersion", host("enum", "Enum"));
    for (int v = 0; v <= 5; ++v) b.member(("eVersion" + std::to_string(v)).c_str(), v);
    b.unique().finish();
}

// ---------------------------------------------------------------------------------------
// Host and interpreter facts. Each query asks the host again (nothing is cached), so the
// answers follow what the host reports at the time of the call.

struct VersionInfo {
    long long major, minor, micro;
    std::string releaselevel;
};

VersionInfo version_info() {
    py::object vi = host_module("sys").attr("version_info");
    return {vi.attr("major").cast<long long>(), vi.attr("minor").cast<long long>(), vi.attr("micro").cast<long long>(),
            py::str(vi.attr("releaselevel")).cast<std::string>()};
}

bool version_compatible(py::handle major_, py::handle minor_, py::handle exact_) {
    if (!PyLong_Check(major_.ptr())) return false;
    if (!minor_.is_none() && !PyLong_Check(minor_.ptr())) return false;
    // Compared as host integers: a wanted number of any size gives an answer, not an error.
    py::object vi = host_module("sys").attr("version_info");
    const int op = truth(exact_) ? Py_EQ : Py_GE;
    bool result = compare(vi.attr("major"), major_, op);
    if (result && !minor_.is_none()) result = compare(vi.attr("minor"), minor_, op);
    return result;
}

bool version_at_least(long long major, long long minor) {
    return version_compatible(py::int_(major), py::int_(minor), py::bool_(false));
}

/// The system name platform.system() reports, read once at load from os.uname() (a C call, no
/// import); unset on a host without os.uname or with a name that platform rewrites (an empty or
/// "unknown" one, Microsoft, Windows, OpenVMS): there platform itself is asked at each query.
/// Read at load because the queries are made under engine locks (a line's colour), where the
/// host's platform and pattern code would run.
Kept g_system_name;

void read_system_name() {
    py::object uname = getattr_or_none(host_module("os"), py::str("uname"));
    if (uname.is_none()) return;
    py::object name = uname().attr("sysname");
    if (!PyUnicode_Check(name.ptr())) return;
    const std::string s = name.cast<std::string>();
    if (!s.empty() && s != "unknown" && s != "Microsoft" && s != "Windows" && s != "OpenVMS")
        g_system_name.set(std::move(name));
}

/// Whether platform is loaded and its `system` is not its own function (replaced by the
/// application, or a test): then that is asked. No import, and no Python code run.
bool platform_system_replaced() {
    py::object mod = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("platform").ptr()));
    if (!mod) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object fn = getattr_or_none(mod, py::str("system"));
    return !PyFunction_Check(fn.ptr()) || PyFunction_GET_GLOBALS(fn.ptr()) != PyModule_GetDict(mod.ptr());
}

/// platform.system().
py::object get_platform() {
    if (g_system_name && !platform_system_replaced()) return py::reinterpret_borrow<py::object>(g_system_name.get());
    return host_module("platform").attr("system")();
}

/// Whether the system name matches the pattern `name` whole, ignoring case.
bool is_platform(py::handle name) {
    std::string pattern = "^" + py::str(name).cast<std::string>() + "$";
    py::handle re = host_module("re");
    py::object rx = re.attr("compile")(pattern, re.attr("IGNORECASE"));
    return !rx.attr("match")(get_platform()).is_none();
}

/// Whether the system name is `name` (letters only, so the pattern is the name itself), ignoring
/// case: compared in C++, without the host's pattern code.
bool is_platform_named(const char* name) {
    py::object sys = get_platform();
    if (!PyUnicode_Check(sys.ptr())) return is_platform(py::str(name));
    const std::string s = sys.cast<std::string>();
    const std::size_t n = std::strlen(name);
    if (s.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

void bind_system_info(py::module_& m) {
    // the host's cpu_count: multiprocessing is imported at its first look-up
    lazy_names(m, {lazy_host_name("_PyCpuCount", "multiprocessing", "cpu_count")});
    py::object mod = py::reinterpret_borrow<py::object>(m);

    py::class_<SystemInfo> cls(m, "_SystemInfo");
    cls.def(py::init<>());
    g_system_info.set(py::reinterpret_borrow<py::object>(cls));
    auto byteorder_is = [](const char* order) {
        return py::str(host_module("sys").attr("byteorder")).cast<std::string>() == order;
    };
    cls.def_static("_IsBigEndian", [byteorder_is]() { return byteorder_is("big"); });
    cls.def_static("_IsLittleEndian", [byteorder_is]() { return byteorder_is("little"); });
    read_system_name();
    cls.def_static("_IsPlatformLinux", []() { return is_platform_named("Linux"); });
    cls.def_static("_IsPlatformMacOS", []() { return is_platform_named("Darwin"); });
    cls.def_static("_IsPlatformWindows", []() { return is_platform_named("Windows"); });
    cls.def_static(mangle("_SystemInfo", "__IsPlatform").c_str(), &is_platform, py::arg("platformName_"));
    cls.def_static("_IsGilDisabled", [mod]() { return !truth(mod.attr("_PyIsGilEnabled")()); });
    cls.def_static("_IsPyVersionSupported", []() { return version_at_least(3, 11); });
    cls.def_static("_IsPyVersionSupportedFTPython", []() { return version_at_least(3, 14); });
    cls.def_static("_IsPyVersionSupportedOfficialFTPython", []() {
        VersionInfo vi = version_info();
        if (!version_at_least(3, 14)) return false;
        if (vi.minor < 14) return false;
        if (vi.micro != 0) return true;
        return vi.releaselevel == "final";
    });
    cls.def_static("_IsPythonVersionCompatible", &version_compatible, py::arg("verMajor_"),
                   py::arg("verMinor_") = py::none(), py::arg("bExactMatch_") = false);
    cls.def_static("_GetPythonVer", []() { return host_module("platform").attr("python_version")(); });
    cls.def_static("_GetPythonVerInfo", []() {
        py::object vi = host_module("sys").attr("version_info");
        return py::make_tuple(host_module("platform").attr("python_version")(), vi.attr("major"), vi.attr("minor"));
    });
    cls.def_static("_GetPlatform", &get_platform);
    cls.def_static("_GetCpuCoresCount", [mod]() -> py::object {
        try {
            return mod.attr("_PyCpuCount")();
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_NotImplementedError)) return py::int_(0);
            throw;
        }
    });
}

// ---------------------------------------------------------------------------------------
// Version information.

py::object version_text(py::handle raw, bool short_form, bool skip_prefix) {
    if (raw.is_none()) return py::str("-");
    auto item = [&](Py_ssize_t i) {
        PyObject* o = PySequence_GetItem(raw.ptr(), i);
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    };
    std::string text = py::str(item(0)).cast<std::string>() + "." + py::str(item(1)).cast<std::string>();
    if (!skip_prefix) text = "v" + text;
    if (!short_form) {
        py::object patch = item(2);
        if (!patch.is_none()) text += "." + py::str(patch).cast<std::string>();
    }
    Py_ssize_t n = py::len(raw);
    if (n > 3) {
        py::object stage = item(3);
        if (!stage.is_none()) {
            text += py::str(stage).cast<std::string>();
            if (n > 4) {
                py::object seq = item(4);
                if (!seq.is_none()) text += py::str(seq).cast<std::string>();
            }
        }
    }
    return py::str(text);
}

void bind_fw_version(py::module_& m) {
    py::class_<FwVersion> cls(m, "_FwVersion");
    cls.def(py::init<>());
    const std::string fe_key = mangle("_FwVersion", "__VER_RAW_INFO_FE");
    const std::string rte_key = mangle("_FwVersion", "__VER_RAW_INFO_RTE");
    cls.attr(fe_key.c_str()) = py::none();
    cls.attr(rte_key.c_str()) = py::make_tuple(1, 0, py::none());
    py::object type = cls;
    auto flag = [](py::handle o) { return truth(o); };

    cls.def_static(
        mangle("_FwVersion", "__GetVInfo").c_str(),
        [flag](py::handle rawInfo_, py::handle bShort_, py::handle bSkipPrefix_) {
            return version_text(rawInfo_, flag(bShort_), flag(bSkipPrefix_));
        },
        py::arg("rawInfo_"), py::arg("bShort_") = false, py::arg("bSkipPrefix_") = false);
    cls.def_static(
        "_GetVersionInfo",
        [flag](py::handle rawInfo_, py::handle bShort_, py::handle bSkipPrefix_) {
            return version_text(rawInfo_, flag(bShort_), flag(bSkipPrefix_));
        },
        py::arg("rawInfo_"), py::arg("bShort_") = false, py::arg("bSkipPrefix_") = false);
    cls.def_static(
        "_GetFeVersionInfo",
        [type, fe_key, flag](py::handle bShort_, py::handle bSkipPrefix_) {
            return version_text(type.attr(fe_key.c_str()), flag(bShort_), flag(bSkipPrefix_));
        },
        py::arg("bShort_") = false, py::arg("bSkipPrefix_") = false);
    cls.def_static(
        "_GetRteVersionInfo",
        [type, rte_key, flag](py::handle bShort_, py::handle bSkipPrefix_) {
            return version_text(type.attr(rte_key.c_str()), flag(bShort_), flag(bSkipPrefix_));
        },
        py::arg("bShort_") = false, py::arg("bSkipPrefix_") = false);
    cls.def_static("_GetRteVersionRawInfo", [type, rte_key]() {
        py::list out;
        for (py::handle e : type.attr(rte_key.c_str()))
            out.append(e.is_none() ? py::int_(0) : py::reinterpret_borrow<py::object>(e));
        return py::tuple(out);
    });
    cls.def_static(
        "_SetFeVersionRawInfo",
        [type, fe_key](py::handle feVersion_) {
            // Build the whole triple first, so a bad argument leaves the stored one as it was.
            py::object items[3] = {py::none(), py::none(), py::none()};
            Py_ssize_t n = PyObject_Length(feVersion_.ptr());
            if (n < 0) throw py::error_already_set();
            for (Py_ssize_t p = 0; p < std::min<Py_ssize_t>(3, n); ++p) {
                PyObject* o = PySequence_GetItem(feVersion_.ptr(), p);
                if (!o) throw py::error_already_set();
                items[p] = py::reinterpret_steal<py::object>(o);
                if (p == 2) {
                    int eq = PyObject_RichCompareBool(o, py::int_(0).ptr(), Py_EQ);
                    if (eq < 0) throw py::error_already_set();
                    if (eq) items[p] = py::none();
                }
            }
            type.attr(fe_key.c_str()) = py::make_tuple(items[0], items[1], items[2]);
        },
        py::arg("feVersion_"));
}

}  // namespace

py::handle fw_enum() { return g_fw_enum; }
py::handle fw_int_enum() { return g_fw_int_enum; }
py::handle fw_int_flag() { return g_fw_int_flag; }
py::handle common_defines() { return loaded(g_common_defines, "redovurava._qrte._duv.fwssys.fwcore.types.basetypes"); }
py::handle system_info() { return loaded(g_system_info, "redovurava._qrte._duv.fwssys.fwcore.types.basetypes"); }
py::object exec_cmd(int value) { return py::reinterpret_borrow<py::object>(g_exec_cmd[value + 1].get()); }
py::object convert_exec_cmd(py::handle xcmd) { return convert_from(xcmd); }
bool exec_cmd_keeps_convert() {
    py::handle cls = g_exec_cmd_members.cls();
    return cls &&
           g_exec_cmd_members.type_keeps(reinterpret_cast<PyTypeObject*>(cls.ptr()), NativeMembers::bit(kConvertFrom));
}
py::object class_convert_exec_cmd(py::handle xcmd) {
    if (exec_cmd_keeps_convert()) return convert_from(xcmd);
    return g_exec_cmd_members.cls().attr(NM("ConvertFrom"))(xcmd);
}

namespace {
void bind_host_names(py::module_& m) {
    py::handle enum_mod = host_module("enum");
    for (const char* name : {"Enum", "IntEnum", "IntFlag", "auto", "unique"}) m.attr(name) = enum_mod.attr(name);

    // Decided once, at load, before any class of the module exists.
    // the host's own hooks come as a pair: without sys._is_gil_enabled (before 3.13) typing
    // offers no override either, and typing is not imported to find that out
    py::handle sysmod = host_module("sys");
    py::tuple hooks = select_host_hooks(sysmod, hasattr(sysmod, "_is_gil_enabled") ? host_module("typing") : sysmod);
    m.attr("override") = hooks[0];
    m.attr("_PyIsGilEnabled") = hooks[1];
    m.def("_SelectHostHooks", &select_host_hooks, py::arg("sysModule_"), py::arg("typingModule_"),
          "Picks (override, _PyIsGilEnabled) from what the given sys and typing modules offer.");
}

void bind_deco_func(py::module_& m) {
    py::class_<DecoFunc> deco(m, "_FwDecoFunc", neutral_state<DecoFunc>());
    // Fetched at load: a wrapped method may be bound in a finaliser while the interpreter
    // exits, when no module can be imported any more.
    host("types", "MethodType");
    deco.def("__call__", [](DecoFunc& d, py::args args, py::kwargs kwargs) { return d.method(*args, **kwargs); });
    deco.def(
        "__get__",
        [](py::object self, py::object obj, py::object) -> py::object {
            if (obj.is_none()) return self;
            return host("types", "MethodType")(self, obj);
        },
        py::arg("obj"), py::arg("type") = py::none());
    // A function's __name__ and __qualname__ belong to the instance; on a type these names
    // are the type's own, so the descriptors go straight into the type's dictionary.
    auto put_descriptor = [&deco](const char* name, py::cpp_function getter) {
        py::object prop = host("builtins", "property")(getter);
        PyObject* dict = reinterpret_cast<PyTypeObject*>(deco.ptr())->tp_dict;
        if (PyDict_SetItemString(dict, name, prop.ptr()) < 0) throw py::error_already_set();
        PyType_Modified(reinterpret_cast<PyTypeObject*>(deco.ptr()));
    };
    put_descriptor("__name__",
                   py::cpp_function([](DecoFunc& d) { return d.underscore ? "_FwDecoFunc" : "FwDecoFunc"; }));
    put_descriptor("__qualname__", py::cpp_function([](DecoFunc& d) {
                       return d.underscore ? "override.<locals>._FwDecoFunc" : "override.<locals>.FwDecoFunc";
                   }));
}
}  // namespace

RV_MODULE(m) {
    bind_host_names(m);
    bind_deco_func(m);
    bind_limits(m);
    bind_enum_bases(m);
    bind_exec_cmd(m);
    bind_subsys(m);
    bind_common_defines(m);
    bind_pp_version(m);
    bind_system_info(m);
    bind_fw_version(m);
}

}  // namespace rv::basetypes
