// The abstract log manager _AbsLogChief and its singleton slot _sgltn.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/alogchief.hpp"

#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::alogchief {
namespace {

// The slot: the class attribute _sgltn, the log manager or None, that Python code reads and
// assigns on the class (a test's monkeypatch and its undo included); read on every log call.
ClassAttribute g_slot("_sgltn", ClassAttribute::Scope::own);
// The log manager last read from the slot (a reference of its own, so that its address stays
// its own) and its C++ part when it is an _AbsLogChief (found once per manager: the binding
// layer's cast to a second C++ base is slow), else null. GIL held to read or write.
PyObject* g_sgltn = Py_None;
AbsLogChief* g_sgltn_part = nullptr;
Kept g_type;  // _AbsLogChief

struct Names {
    Kept add_log, get_err, get_err_entry, clear_err;
    Kept msg, err_code, sys_op_xcp, xcp_traceback, unh, option;
};
const Names& names() {
    static const Names n{Kept::interned("_AddLog"),
                         Kept::interned("_GetCurrentXTaskError"),
                         Kept::interned("_GetCurrentXTaskErrorEntry"),
                         Kept::interned("_ClearCurrentXTaskError"),
                         Kept::interned("msg_"),
                         Kept::interned("errCode_"),
                         Kept::interned("sysOpXcp_"),
                         Kept::interned("xcpTraceback_"),
                         Kept::interned("unhQvxBaseXcp_"),
                         Kept::interned("logfrontOpOption_")};
    return n;
}

py::object call_add_log(py::handle fn, py::handle log_type, const AddLogArgs& a) {
    PyObject* kwnames[6];
    PyObject* values[7] = {nullptr, log_type.ptr()};  // slot 0 free for the vectorcall offset
    Py_ssize_t n = 0;
    const Names& g_n = names();
    auto add = [&](py::handle v, const Kept& name) {
        if (!v) return;
        kwnames[n] = name.ptr();
        values[2 + n] = v.ptr();
        ++n;
    };
    add(a.msg, g_n.msg);
    add(a.err_code, g_n.err_code);
    add(a.sys_op_xcp, g_n.sys_op_xcp);
    add(a.xcp_traceback, g_n.xcp_traceback);
    add(a.unh_qvx_base_xcp, g_n.unh);
    add(a.option, g_n.option);
    py::tuple names(n);
    for (Py_ssize_t i = 0; i < n; ++i) names[i] = py::handle(kwnames[i]);
    PyObject* r =
        PyObject_Vectorcall(fn.ptr(), values + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, n ? names.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// Reaches Python overrides of a Python subclass of _AbsLogChief.
struct PyAbsLogChief : AbsLogChief {
    py::object AddLog(py::handle log_type, const AddLogArgs& a) override {
        if (py::function f = py::get_override(static_cast<const AbsLogChief*>(this), "_AddLog"))
            return call_add_log(f, log_type, a);
        return AbsLogChief::AddLog(log_type, a);
    }
    py::object GetCurrentXTaskError() override {
        PYBIND11_OVERRIDE_NAME(py::object, AbsLogChief, "_GetCurrentXTaskError", GetCurrentXTaskError);
    }
    py::object GetCurrentXTaskErrorEntry(py::handle uid) override {
        PYBIND11_OVERRIDE_NAME(py::object, AbsLogChief, "_GetCurrentXTaskErrorEntry", GetCurrentXTaskErrorEntry, uid);
    }
    py::object ClearCurrentXTaskError() override {
        PYBIND11_OVERRIDE_NAME(py::object, AbsLogChief, "_ClearCurrentXTaskError", ClearCurrentXTaskError);
    }
};

bool is_abs(py::handle mgr);

/// The C++ part of log manager `mgr`, or null when it is no _AbsLogChief.
AbsLogChief* part(py::handle mgr) {
    if (mgr.ptr() == g_sgltn) return g_sgltn_part;
    return is_abs(mgr) ? &mgr.cast<AbsLogChief&>() : nullptr;
}

bool is_abs(py::handle mgr) {
    return g_type && PyObject_TypeCheck(mgr.ptr(), reinterpret_cast<PyTypeObject*>(g_type.ptr()));
}

}  // namespace

py::object AbsLogChief::AddLog(py::handle, const AddLogArgs&) { return py::none(); }
py::object AbsLogChief::GetCurrentXTaskError() { return py::none(); }
py::object AbsLogChief::GetCurrentXTaskErrorEntry(py::handle) { return py::none(); }
py::object AbsLogChief::ClearCurrentXTaskError() { return py::none(); }

namespace {
/// `mgr` as the manager last read, with its C++ part.
void remember(PyObject* mgr) {
    if (mgr == g_sgltn) return;
    py::handle h(mgr);
    AbsLogChief* p = is_abs(h) ? &h.cast<AbsLogChief&>() : nullptr;
    PyObject* old = g_sgltn;
    g_sgltn = Py_NewRef(mgr);
    g_sgltn_part = p;
    Py_XDECREF(old);  // last: its release may run Python code
}
}  // namespace

py::object instance() {
    PyObject* v = g_type ? g_slot.read(g_type.ptr()) : nullptr;
    if (!v) v = Py_None;  // the slot removed: no manager
    remember(v);
    return py::reinterpret_borrow<py::object>(v);
}

void set_instance(py::handle mgr) {
    if (PyObject_SetAttr(g_type.ptr(), g_slot.name(), mgr.ptr()) < 0) throw py::error_already_set();
    remember(mgr.ptr());
}

py::object add_log(py::handle mgr, py::handle log_type, const AddLogArgs& a) {
    if (AbsLogChief* p = part(mgr)) return p->AddLog(log_type, a);
    return call_add_log(mgr.attr(names().add_log.get()), log_type, a);
}

py::object get_current_xtask_error(py::handle mgr) {
    if (AbsLogChief* p = part(mgr)) return p->GetCurrentXTaskError();
    return mgr.attr(names().get_err.get())();
}

py::object get_current_xtask_error_entry(py::handle mgr, py::handle uid) {
    if (AbsLogChief* p = part(mgr)) return p->GetCurrentXTaskErrorEntry(uid);
    return mgr.attr(names().get_err_entry.get())(uid);
}

py::object clear_current_xtask_error(py::handle mgr) {
    if (AbsLogChief* p = part(mgr)) return p->ClearCurrentXTaskError();
    return mgr.attr(names().clear_err.get())();
}

namespace {

void bind_abs_log_chief(py::module_& m) {
    py::class_<AbsLogChief, PyAbsLogChief> cls(m, "_AbsLogChief", neutral_state<AbsLogChief, PyAbsLogChief>());
    def_init(cls, [](py::handle) {});
    cls.def_static("GetInstance", &instance)
        .def("ToString", [](py::handle) { return py::none(); })
        .def("CleanUp", [](py::handle) {})
        .def(
            "_AddLog",
            [](AbsLogChief& self, py::handle logType_, py::handle msg_, py::handle errCode_, py::handle sysOpXcp_,
               py::handle xcpTraceback_, py::handle unhQvxBaseXcp_, py::handle logfrontOpOption_) {
                return self.AddLog(logType_,
                                   {msg_, errCode_, sysOpXcp_, xcpTraceback_, unhQvxBaseXcp_, logfrontOpOption_});
            },
            py::arg("logType_"), py::arg("msg_") = py::none(), py::arg("errCode_") = py::none(),
            py::arg("sysOpXcp_") = py::none(), py::arg("xcpTraceback_") = py::none(),
            py::arg("unhQvxBaseXcp_") = py::none(), py::arg("logfrontOpOption_") = py::none())
        .def("_GetCurrentXTaskError", [](AbsLogChief& self) { return self.GetCurrentXTaskError(); })
        .def(
            "_GetCurrentXTaskErrorEntry",
            [](AbsLogChief& self, py::handle xuErrUniqueID_) { return self.GetCurrentXTaskErrorEntry(xuErrUniqueID_); },
            py::arg("xuErrUniqueID_"))
        .def("_ClearCurrentXTaskError", [](AbsLogChief& self) { return self.ClearCurrentXTaskError(); });
    cls.attr(g_slot.name()) = py::none();
    g_type.set(cls);
}

}  // namespace

RV_MODULE(m) {
    // Its log manager passes log types and options: the definitions are loaded with it.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls");
    bind_abs_log_chief(m);
}

}  // namespace rv::alogchief
