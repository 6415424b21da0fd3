// Base utilities: the static checks and helpers of _BaseKit.
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"

#include <climits>
#include <cstdio>
#include <string>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/timekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::basekit {
namespace {

/// The text of `text_id` formatted with `args` (None when the database has no text).
template <class... Args>
py::object message(tid::Id text_id, Args&&... args) {
    py::object text = coretdbengine::get_text(text_id);
    if (text.is_none() || sizeof...(Args) == 0) return text;
    return text.attr("format")(std::forward<Args>(args)...);
}

template <class... Args>
void report_bad_use(ec::Code code, tid::Id text_id, Args&&... args) {
    logfront::log_bad_use_ec(coreerrorcodes::code(code), message(text_id, std::forward<Args>(args)...));
}

template <class... Args>
void report_fatal(ec::Code code, tid::Id text_id, Args&&... args) {
    logfront::log_fatal_ec(coreerrorcodes::code(code), message(text_id, std::forward<Args>(args)...));
}

/// The name of a class, or the string form of a value that has no name.
py::object name_or_text(py::handle cls) {
    py::object name = getattr_or_none(cls, py::str("__name__"));
    return name.is_none() ? py::str(cls) : name;
}

/// The bracketed list of the names of the items of `classes` (a list).
py::object class_list_text(py::handle classes) {
    py::object sep = coretdbengine::get_text(tid::eMisc_Shared_FmtStr_015);
    if (sep.is_none()) sep = py::str("");
    py::list names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(classes.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(classes.ptr(), i));
        names.append(name_or_text(item));
    }
    py::object joined = sep.attr("join")(names).attr("strip")();
    return py::str("[") + joined + py::str("]");
}

bool any_operand_none(std::initializer_list<py::handle> operands) {
    for (py::handle o : operands)
        if (o.is_none()) return true;
    return false;
}

bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::handle os_path(const char* fn) { return host("os.path", fn); }

/// The default log-file name for the current local time of day (no date), e.g.
/// quarvex_log__14_05_09_123.txt.
py::object default_log_file_name() {
    const timekit::TimeOfDay t = timekit::local_time_of_day();
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "quarvex_log__%02d_%02d_%02d_%03d.txt", t.hh, t.mm, t.ss, t.ms);
    return py::str(buf, static_cast<size_t>(n));
}

}  // namespace

py::object type_name(py::handle obj) { return py::reinterpret_steal<py::object>(PyType_GetName(Py_TYPE(obj.ptr()))); }

bool is_instance(py::handle obj, py::handle cls, bool throwx) {
    if (PyType_Check(cls.ptr())) {  // one class that matches: nothing to report, no list needed
        int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    const bool is_list = PyList_Check(cls.ptr());
    py::list classes;
    if (is_list) {
        classes = py::reinterpret_borrow<py::list>(cls);
        if (PyList_GET_SIZE(cls.ptr()) == 0) report_bad_use(ec::FE_00101, tid::eLogMsg_Util_TID_001);
    } else {
        classes.append(cls);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(classes.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(classes.ptr(), i));
        const bool is_class = PyType_Check(item.ptr());
        if (!is_class) report_bad_use(ec::FE_00102, tid::eLogMsg_Util_TID_002, py::str(item));
        int r = PyObject_IsInstance(obj.ptr(), item.ptr());
        if (r < 0) {
            // An item that is no class and unusable for the test (reported above) matches nothing.
            if (is_class || !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            r = 0;
        }
        if (r) return true;
    }
    if (!throwx) return false;
    py::object class_text = is_list ? class_list_text(cls) : name_or_text(cls);
    report_bad_use(ec::FE_00103, tid::eLogMsg_Util_TID_003, type_name(obj), class_text);
    return false;
}

py::object get_attribute(py::handle obj, py::handle name, bool throwx) {
    if (obj.is_none() || !PyUnicode_Check(name.ptr())) {
        if (throwx) report_bad_use(ec::FE_00104, tid::eLogMsg_Util_TID_004, obj, name);
        return py::none();
    }
    py::object value = getattr_or_none(obj, name);
    if (value.is_none()) {
        if (throwx) report_bad_use(ec::FE_00105, tid::eLogMsg_Util_TID_005, type_name(obj), name);
        return py::none();
    }
    return value;
}

long long get_num_attributes(py::handle obj, py::handle names, bool throwx) {
    if (obj.is_none() || !PyList_Check(names.ptr())) {
        if (throwx) report_bad_use(ec::FE_00106, tid::eLogMsg_Util_TID_006, type_name(obj), type_name(names));
        return -1;
    }
    long long count = 0;
    // By index: reading an attribute may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        py::object name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names.ptr(), i));
        if (!PyUnicode_Check(name.ptr())) continue;
        if (!getattr_or_none(obj, name).is_none()) ++count;
    }
    return count;
}

bool check_range(py::handle value, py::handle min, py::handle max, bool throwx) {
    if (any_operand_none({value, min, max})) {
        if (throwx) report_bad_use(ec::FE_00108, tid::eLogMsg_Util_TID_008, py::str(value), py::str(min), py::str(max));
        return false;
    }
    const bool below = less(value, min);
    const bool above = greater(value, max);
    if (below || above) {
        if (throwx) report_bad_use(ec::FE_00109, tid::eLogMsg_Util_TID_009, py::str(value), py::str(min), py::str(max));
        return false;
    }
    return true;
}

bool check_min_range(py::handle value, py::handle min, bool throwx) {
    if (any_operand_none({value, min})) {
        if (throwx) report_bad_use(ec::FE_00110, tid::eLogMsg_Util_TID_010, py::str(value), py::str(min));
        return false;
    }
    if (less(value, min)) {
        if (throwx) report_bad_use(ec::FE_00111, tid::eLogMsg_Util_TID_011, py::str(value), py::str(min));
        return false;
    }
    return true;
}

bool check_max_range(py::handle value, py::handle max, bool throwx) {
    if (any_operand_none({value, max})) {
        if (throwx) report_bad_use(ec::FE_00112, tid::eLogMsg_Util_TID_012, py::str(value), py::str(max));
        return false;
    }
    if (greater(value, max)) {
        if (throwx) report_bad_use(ec::FE_00113, tid::eLogMsg_Util_TID_013, py::str(value), py::str(max));
        return false;
    }
    return true;
}

long long get_index(py::handle list, py::handle item) {
    if (!PyList_Check(list.ptr())) return -1;
    try {
        return list.attr("index")(item).cast<long long>();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return -1;
        throw;
    }
}

bool mk_dir(py::handle path, bool ignore_exists, bool throwx) {
    if (!is_instance(path, py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), throwx)) return false;
    if (truth(os_path("isdir")(path))) {
        if (ignore_exists) return true;
        if (throwx) report_bad_use(ec::FE_00078, tid::eLogMsg_FSUtil_TID_001, path);
        return false;
    }
    try {
        // exist_ok: a directory that another thread creates meanwhile still counts as made.
        host("os", "makedirs")(path, py::arg("exist_ok") = ignore_exists);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass
        if (throwx) {
            py::object xcp = e.value();
            py::object msg = message(tid::eLogMsg_FSUtil_TID_002, path, py::str(xcp));
            logfront::log_sys_exception_ec(coreerrorcodes::code(ec::FE_00011), msg, xcp, logfront::traceback_of(e));
        }
        return false;
    }
}

py::object get_log_file_path(py::handle file_path) {
    py::object path;
    if (file_path.is_none()) {
        path = host("os", "getcwd")();
    } else {
        if (!PyUnicode_Check(file_path.ptr()))
            throw py::type_error("the log-file path must be a string, not " + type_name(file_path).cast<std::string>());
        path = os_path("normpath")(file_path);
        if (!truth(os_path("isabs")(path))) path = os_path("join")(host("os", "getcwd")(), path);
    }
    if (!truth(os_path("isdir")(path))) return path;
    return os_path("normpath")(os_path("join")(path, default_log_file_name()));
}

bool is_non_empty_string(py::handle obj, bool strip_before, bool throwx) {
    if (!PyUnicode_Check(obj.ptr())) {
        if (throwx) report_fatal(ec::FE_00032, tid::eLogMsg_StrUtil_TID_001, type_name(obj));
        return false;
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(obj.ptr());
    bool non_empty = n > 0;
    if (non_empty && strip_before) {
        // What str.strip() leaves is non-empty when any character is not white space.
        non_empty = false;
        for (Py_ssize_t i = 0; i < n && !non_empty; ++i)
            non_empty = !Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(obj.ptr(), i));
    }
    if (non_empty) return true;
    if (throwx) report_fatal(ec::FE_00034, tid::eLogMsg_StrUtil_TID_003);
    return false;
}

bool is_identifier(py::handle str, bool throwx) {
    if (PyUnicode_Check(str.ptr())) {
        int r = PyUnicode_IsIdentifier(str.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    if (throwx) report_bad_use(ec::FE_00089, tid::eLogMsg_StrUtil_TID_004, str);
    return false;
}

bool to_bool(py::handle str, bool throwx) {
    py::object value = basetypes::common_defines().attr("_StrToBool")(str);
    if (value.is_none()) {
        if (throwx) report_bad_use(ec::FE_00090, tid::eLogMsg_StrUtil_TID_006, str);
        return false;
    }
    return truth(value);
}

py::object de_capitalize(py::handle str, bool throwx) {
    if (!is_instance(str, py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), throwx)) return py::none();
    py::object s = py::reinterpret_borrow<py::object>(str);
    if (PyUnicode_GET_LENGTH(str.ptr()) == 0) return s;
    py::object first = s[py::int_(0)];
    if (truth(first.attr("islower")())) return s;
    py::object lowered = first.attr("lower")();
    if (PyUnicode_GET_LENGTH(str.ptr()) == 1) return lowered;
    return lowered + s[py::slice(py::int_(1), py::none(), py::none())];
}

py::object replace_substring(py::handle str, py::handle old_sub, py::handle new_sub, py::handle count) {
    const bool usable = PyUnicode_Check(str.ptr()) && PyUnicode_Check(old_sub.ptr()) &&
                        (new_sub.is_none() || PyUnicode_Check(new_sub.ptr())) && PyLong_Check(count.ptr()) &&
                        PyUnicode_GET_LENGTH(str.ptr()) > 0 && PyUnicode_GET_LENGTH(old_sub.ptr()) > 0;
    if (!usable) {
        report_bad_use(ec::FE_00091, tid::eLogMsg_StrUtil_TID_005, py::str(str), py::str(old_sub), py::str(new_sub),
                       py::str(count));
        return py::none();
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && n < 1)) return py::reinterpret_borrow<py::object>(str);
    // Counts beyond any string's length replace every occurrence.
    const long long clamped = (overflow > 0 || n > PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX : n;
    py::object replacement = new_sub.is_none() ? py::str("") : py::reinterpret_borrow<py::object>(new_sub);
    return str.attr("replace")(old_sub, replacement, py::int_(clamped));
}

long long get_max_len(py::handle sequence) {
    py::object items;
    if (PyDict_Check(sequence.ptr()))
        items = py::reinterpret_steal<py::object>(PyDict_Keys(sequence.ptr()));  // a snapshot of the keys
    else if (PyList_Check(sequence.ptr()))
        items = py::reinterpret_borrow<py::object>(sequence);
    else
        return 0;
    if (!items) throw py::error_already_set();
    long long best = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
        Py_ssize_t len = PyObject_Length(item.ptr());
        if (len < 0) throw py::error_already_set();
        if (len > best) best = len;
    }
    return best;
}

namespace {

void bind_base_kit(py::module_& m) {
    auto flag = [](py::handle o) {
        int r = PyObject_IsTrue(o.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    rv::ClassBuilder(m, "_BaseKit", rv::host("builtins", "object"))
        .slots({})
        .def_static(
            "_TypeName", [](py::handle obj_) { return type_name(obj_); }, py::arg("obj_"))
        .def_static(
            "_IsInstance",
            [flag](py::handle obj_, py::handle class_, py::handle bThrowx_) {
                return is_instance(obj_, class_, flag(bThrowx_));
            },
            py::arg("obj_"), py::arg("class_"), py::arg("bThrowx_") = true)
        .def_static(
            "_GetAttribute",
            [flag](py::handle obj_, py::handle attrname_, py::handle bThrowx_) {
                return get_attribute(obj_, attrname_, flag(bThrowx_));
            },
            py::arg("obj_"), py::arg("attrname_"), py::arg("bThrowx_") = true)
        .def_static(
            "_GetNumAttributes",
            [flag](py::handle obj_, py::handle attrNames_, py::handle bThrowx_) {
                return get_num_attributes(obj_, attrNames_, flag(bThrowx_));
            },
            py::arg("obj_"), py::arg("attrNames_"), py::arg("bThrowx_") = true)
        .def_static(
            "_CheckRange",
            [flag](py::handle value_, py::handle minrange_, py::handle maxrange_, py::handle bThrowx_) {
                return check_range(value_, minrange_, maxrange_, flag(bThrowx_));
            },
            py::arg("value_"), py::arg("minrange_"), py::arg("maxrange_"), py::arg("bThrowx_") = true)
        .def_static(
            "_CheckMinRange",
            [flag](py::handle value_, py::handle minrange_, py::handle bThrowx_) {
                return check_min_range(value_, minrange_, flag(bThrowx_));
            },
            py::arg("value_"), py::arg("minrange_"), py::arg("bThrowx_") = true)
        .def_static(
            "_CheckMaxRange",
            [flag](py::handle value_, py::handle maxrange_, py::handle bThrowx_) {
                return check_max_range(value_, maxrange_, flag(bThrowx_));
            },
            py::arg("value_"), py::arg("maxrange_"), py::arg("bThrowx_") = true)
        .def_static(
            "_MkDir",
            [flag](py::handle dirPath_, py::handle ignoreExists_, py::handle bThrowx_) {
                return mk_dir(dirPath_, flag(ignoreExists_), flag(bThrowx_));
            },
            py::arg("dirPath_"), py::arg("ignoreExists_") = true, py::arg("bThrowx_") = true)
        .def_static(
            "_GetLogFilePath", [](py::handle filePath_) { return get_log_file_path(filePath_); },
            py::arg("filePath_") = py::none())
        .def_static(
            "_GetIndex", [](py::handle alist_, py::handle item_) { return get_index(alist_, item_); },
            py::arg("alist_"), py::arg("item_"))
        .def_static(
            "_GetMaxLen", [](py::handle sequence_) { return get_max_len(sequence_); }, py::arg("sequence_"))
        .def_static(
            "_IsNonEmptyString",
            [flag](py::handle obj_, py::handle bStripBefore_, py::handle bThrowx_) {
                return is_non_empty_string(obj_, flag(bStripBefore_), flag(bThrowx_));
            },
            py::arg("obj_"), py::arg("bStripBefore_") = true, py::arg("bThrowx_") = false)
        .def_static(
            "_IsIdentifier",
            [flag](py::handle str_, py::handle bThrowx_) { return is_identifier(str_, flag(bThrowx_)); },
            py::arg("str_"), py::arg("bThrowx_") = false)
        .def_static(
            "_ToBool", [flag](py::handle str_, py::handle bThrowx_) { return to_bool(str_, flag(bThrowx_)); },
            py::arg("str_"), py::arg("bThrowx_") = false)
        .def_static(
            "_DeCapialize",
            [flag](py::handle str_, py::handle bThrowx_) { return de_capitalize(str_, flag(bThrowx_)); },
            py::arg("str_"), py::arg("bThrowx_") = false)
        .def_static(
            "_ReplaceSubstring",
            [](py::handle astr_, py::handle substrOld_, py::handle substrNew_, py::handle count_) {
                return replace_substring(astr_, substrOld_, substrNew_, count_);
            },
            py::arg("astr_"), py::arg("substrOld_"), py::arg("substrNew_"), py::arg("count_") = 1)
        .finish();
}

}  // namespace

RV_MODULE(m) { bind_base_kit(m); }

}  // namespace rv::basekit
