// Child-process exception: the module redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault.
//
// _PxsException derives from the host's Exception; its four fields live in the instance
// dictionary under their private names (_PxsException__msg, __rsn, __rsnt, __code) and its
// argument list is the class name alone, so the host's own pickling rebuilds it: the class
// is called with its name, then the stored fields replace what that construction filled.
// The constructor sizes message and reason so that the image fits a byte budget: the
// class-wide one (_PxsException__MAX_XPS, set by _DepInjection) or one given per object.
// Nothing here takes a lock: exceptions are built in children, also forked ones.
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsfault.hpp"

#include <climits>
#include <utility>

#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::pxsfault {
namespace {

using O = py::object;
constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault";

/// Room held back in the budget for the rest of the image, and the most a message that
/// travels with a causing exception may take.
constexpr long long kReserve = 256;
constexpr long long kMsgWithCause = 512;
/// Characters dropped per cutting step.
constexpr Py_ssize_t kCutStep = 32;

Kept g_xcp, g_ps, g_ts;
Kept g_dumps, g_loads;
Kept kMsg, kRsn, kRsnt, kCode, kMaxXps;

O field(py::handle self, const Kept& key) { return getattr_or_none(self, key.get()); }
void set_field(py::handle self, const Kept& key, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

long long image_size(py::handle obj) { return static_cast<long long>(py::len(dumps(obj))); }

/// Cuts text `str_` until its image is at most `max_size` bytes: each step keeps the first
/// L - 32 characters (a negative end counts from the back, as a slice does) and adds "...".
/// A text that cannot be serialised is replaced by the type name, a blank and a fixed note.
/// Returns (text, image size), or (None, 0) once the text cannot get shorter.
std::pair<O, long long> cut_text(O txt, long long max_size, py::handle type_name) {
    static const Kept kDots = Kept::interned("...");
    for (;;) {
        long long n;
        try {
            n = image_size(txt);
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            txt =
                py::str(type_name) + py::str(" ") + py::str(coretdbengine::get_text(tid::eLogMsg_PxsException_TID_016));
            n = image_size(txt);
        }
        if (n <= max_size) return {txt, n};
        if (!PyUnicode_Check(txt.ptr())) return {py::none(), 0};
        Py_ssize_t len = PyUnicode_GetLength(txt.ptr());
        O head = py::reinterpret_steal<O>(PySequence_GetSlice(txt.ptr(), 0, len - kCutStep));
        if (!head) throw py::error_already_set();
        O next = head + py::reinterpret_borrow<O>(kDots.get());
        if (py::len(next) >= static_cast<size_t>(len)) return {py::none(), 0};
        txt = std::move(next);
    }
}

/// One conversion (str or repr) of `obj`, or a null object when it raised an Exception or
/// answered no str.
O try_text(py::handle obj, PyObject* (*conv)(PyObject*)) {
    O r = py::reinterpret_steal<O>(conv(obj.ptr()));
    if (!r) {
        py::error_already_set e;
        if (!is_exception(e)) throw;
        return O();
    }
    return PyUnicode_Check(r.ptr()) ? r : O();
}

/// The text form of a causing exception; the fallback of cut_text when it has none.
O text_of(py::handle xcp, py::handle type_name) {
    if (O r = try_text(xcp, &PyObject_Str)) return r;
    return py::str(type_name) + py::str(" ") + py::str(coretdbengine::get_text(tid::eLogMsg_PxsException_TID_016));
}

/// Fills the four fields within the budget; each early return leaves the rest None.
void fill_fields(py::handle self, py::handle msg, py::handle code, py::handle xcp, py::handle max_xps) {
    O budget = max_xps.is_none() ? getattr_or_none(g_xcp.get(), kMaxXps.get()) : py::reinterpret_borrow<O>(max_xps);
    if (!PyLong_Check(budget.ptr())) return;
    int overflow = 0;
    long long b = PyLong_AsLongLongAndOverflow(budget.ptr(), &overflow);
    if (b == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0) return;
    if (overflow > 0) b = LLONG_MAX / 2;  // any budget that large leaves room for everything
    if (b <= 0) return;
    const bool cause = PyExceptionInstance_Check(xcp.ptr());
    b -= kReserve;
    const long long m = cause ? kMsgWithCause : b;
    if (!(b > 0 && m <= b)) return;
    if (PyLong_Check(code.ptr())) set_field(self, kCode, code);
    O text;
    if (PyUnicode_Check(msg.ptr())) {
        O stripped = msg.attr("strip")();
        if (py::len(stripped) > 0) text = std::move(stripped);
    }
    if (!text) text = coretdbengine::get_text(tid::eLogMsg_PxsException_TID_001);
    auto [cut_msg, msg_size] = cut_text(std::move(text), m, py::none());
    set_field(self, kMsg, cut_msg);
    const long long r = b - msg_size;
    if (!(cause && r > 0)) return;
    py::handle xcp_type = reinterpret_cast<PyObject*>(Py_TYPE(xcp.ptr()));
    set_field(self, kRsn, xcp);
    set_field(self, kRsnt, xcp_type);
    // A cause travels as its text when its image is too large, when it cannot be serialised,
    // or when its image does not rebuild (a class whose __init__ needs other arguments than
    // the exception's args): the reader unpickles the whole report at once, and one cause
    // that fails there would lose the report with it.
    bool as_text;
    try {
        O image = dumps(xcp);
        as_text = static_cast<long long>(py::len(image)) > r;
        if (!as_text) loads(image);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        as_text = true;
    }
    if (as_text) {
        O type_name = xcp_type.attr("__name__");
        set_field(self, kRsn, cut_text(text_of(xcp, type_name), r, type_name).first);
    }
}

void init_exception(py::handle self, py::handle msg, py::handle code, py::handle xcp, py::handle max_xps) {
    for (const Kept* k : {&kMsg, &kRsn, &kRsnt, &kCode}) set_field(self, *k, py::none());
    fill_fields(self, msg, code, xcp, max_xps);
    host("builtins", "Exception").attr("__init__")(self, py::type::handle_of(self).attr("__name__"));
}

O exception_str(py::handle self) {
    O code = field(self, kCode);
    O name = py::type::handle_of(self).attr("__name__");
    O short_name = py::reinterpret_steal<O>(PySequence_GetSlice(name.ptr(), 1, PY_SSIZE_T_MAX));
    if (!short_name) throw py::error_already_set();
    O res = coretdbengine::get_text(tid::eLogMsg_PxsException_TID_002)
                .attr("format")(short_name, code.is_none() ? O(py::str("-")) : code, field(self, kMsg));
    O rsnt = field(self, kRsnt);
    if (!rsnt.is_none())
        res = res + coretdbengine::get_text(tid::eLogMsg_PxsException_TID_003)
                        .attr("format")(rsnt.attr("__name__"), text_form(field(self, kRsn)));
    return res;
}

O serialize(py::handle self) {
    try {
        return dumps(self);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return py::none();
    }
}

void bind_exceptions(py::module_& m) {
    py::handle property = host("builtins", "property");
    const py::arg_v no_msg = py::arg("msg_") = py::none(), no_code = py::arg("code_") = py::none(),
                    no_xcp = py::arg("xcp_") = py::none(), no_max = py::arg("maxXPS_") = py::none();

    ClassBuilder b(m, "_PxsException", host("builtins", "Exception"));
    b.attr("__doc__", py::str("The failure of a child process or of the data exchange with it.\n\n"
                              "Its image travels from a child to its parent through the child's token. Such bytes\n"
                              "come only from this process's own children, never from outside: restoring them\n"
                              "runs whatever code they name."));
    b.attr(kMaxXps.get().cast<std::string>().c_str(), py::none());
    b.def_property_readonly("message", [](py::handle self) { return field(self, kMsg); })
        .def_property_readonly("reason", [](py::handle self) { return field(self, kRsn); })
        .def_property_readonly("reasonType", [](py::handle self) { return field(self, kRsnt); })
        .def_property_readonly("isCausedByException", [](py::handle self) { return !field(self, kRsnt).is_none(); });
    b.attr("code", property(py::cpp_function([](py::handle self) { return field(self, kCode); }, py::name("code")),
                            py::cpp_function([](py::handle self, py::handle v) { set_field(self, kCode, v); },
                                             py::name("code"))));
    b.def_static(
        "_DepInjection", [](py::handle v) { g_xcp.get().attr(kMaxXps.get()) = v; }, py::arg("maxXPS_"));
    b.def_static(
        "_PxsException__HelperA",
        [](O str_, py::handle size, py::handle type_name) {
            auto [txt, n] = cut_text(std::move(str_), size.cast<long long>(), type_name);
            return py::make_tuple(txt, n);
        },
        py::arg("str_"), py::arg("maxDumpSize_"), py::arg("xcpType_") = py::none());
    b.def("__str__", &exception_str);
    b.def("_Serialize", &serialize);
    b.def_init(&init_exception, no_msg, no_code, no_xcp, no_max);
    g_xcp.set(b.finish());

    ClassBuilder ps(m, "_PxsPSException", g_xcp.get());
    ps.attr("__doc__", py::str("A failure on the process side: the parent and the exchange code that serves it."));
    ps.def_init([](py::handle self, py::handle msg, py::handle code,
                   py::handle xcp) { init_exception(self, msg, code, xcp, py::none()); },
                no_msg, no_code, no_xcp);
    g_ps.set(ps.finish());

    ClassBuilder ts(m, "_PxsTSException", g_xcp.get());
    ts.attr("__doc__", py::str("A failure on the target side: the child process that runs the target."));
    ts.def_init(&init_exception, no_msg, no_code, no_xcp, no_max);
    g_ts.set(ts.finish());
}

}  // namespace

py::str text_form(py::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return py::reinterpret_borrow<py::str>(obj);
    for (auto conv : {&PyObject_Str, &PyObject_Repr})
        if (O r = try_text(obj, conv)) return py::reinterpret_steal<py::str>(r.release());
    // the name kept by the type object itself: no code of the object's class runs
    O name = py::reinterpret_steal<O>(PyType_GetName(Py_TYPE(obj.ptr())));
    if (!name) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name.release());
}

py::handle pxs_exception() { return loaded(g_xcp, kModule); }
py::handle ps_exception() { return loaded(g_ps, kModule); }
py::handle ts_exception() { return loaded(g_ts, kModule); }

O make(py::handle cls, py::handle msg, int code, py::handle xcp, py::handle max_xps) {
    py::dict kw;
    kw["msg_"] = msg;
    kw["code_"] = code;
    if (xcp) kw["xcp_"] = xcp;
    if (max_xps) kw["maxXPS_"] = max_xps;
    return cls(**kw);
}

void raise_with(py::handle cls, py::handle msg, int code) {
    O inst = make(cls, msg, code);
    PyErr_SetObject(cls.ptr(), inst.ptr());
    throw py::error_already_set();
}

O dumps(py::handle obj) { return loaded(g_dumps, kModule)(obj); }

O loads(py::handle data) { return loaded(g_loads, kModule)(data); }

RV_MODULE(m) {
    m.doc() = "The exception of a child process and of the data exchange with it.";
    g_dumps.set(py::reinterpret_borrow<O>(host(hostapi::pickle_functions, "dumps")));
    g_loads.set(py::reinterpret_borrow<O>(host(hostapi::pickle_functions, "loads")));
    kMsg.set(py::str(mangle("_PxsException", "__msg")));
    kRsn.set(py::str(mangle("_PxsException", "__rsn")));
    kRsnt.set(py::str(mangle("_PxsException", "__rsnt")));
    kCode.set(py::str(mangle("_PxsException", "__code")));
    kMaxXps.set(py::str(mangle("_PxsException", "__MAX_XPS")));
    bind_exceptions(m);
}

}  // namespace rv::pxsfault
