// Help texts of the public surface: a member's docstring and the signature that `help` and
// `inspect.signature` show, given after the member is bound.
//
// A built-in function or method (pybind11's functions, the host methods of a PyMethodDef)
// carries both in its method definition's text: "name(params)\n--\n\ntext", which the host
// reads as the function's `__text_signature__` and `__doc__`. A property gets the text as its
// `__doc__`; a class its `__doc__` and, in the type's C-level doc, the signature of its
// constructor (the host reads no signature from a class's `__init__` that is built in).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "rv/hostapi.hpp"

namespace rv::docs {

namespace py = pybind11;

/// A copy of `text` from the C heap for a method definition's doc: pybind11 frees the doc of
/// its own functions with free() when it destroys them; the doc it replaces is left as it is.
inline const char* keep(const std::string& text) {
    char* raw = static_cast<char*>(std::malloc(text.size() + 1));
    if (!raw) throw std::bad_alloc();
    std::memcpy(raw, text.c_str(), text.size() + 1);
    return raw;
}

/// The built-in function behind a class member (a plain function, an instance or static
/// method wrapper) or null.
inline PyMethodDef* method_def(py::handle member) {
    PyObject* m = member.ptr();
    if (PyInstanceMethod_Check(m)) m = PyInstanceMethod_GET_FUNCTION(m);
    if (Py_IS_TYPE(m, &PyStaticMethod_Type) || Py_IS_TYPE(m, &PyClassMethod_Type)) {
        PyObject* f = PyObject_GetAttrString(m, "__func__");
        if (!f) throw py::error_already_set();
        Py_DECREF(f);  // the wrapper keeps it
        m = f;
    }
    if (PyCFunction_Check(m)) return hostapi::builtin_function_def(m);
    if (Py_IS_TYPE(m, &PyMethodDescr_Type)) return hostapi::method_descr_def(m);
    return nullptr;
}

/// Documents the built-in function `fn`: `params` is its parameter list as in a def line,
/// "(self, value_=None)" (empty: no signature shown), `text` what it does and answers.
inline void function(py::handle fn, const char* params, const char* text) {
    PyMethodDef* def = method_def(fn);
    if (!def) throw py::type_error("not a built-in function");
    std::string doc = *params ? std::string(def->ml_name) + params + "\n--\n\n" + text : std::string(text);
    def->ml_doc = keep(doc);
}

/// Documents the member `name` of class `cls` as its own dictionary holds it: a property gets
/// `text` as its docstring, a built-in function (or method) the signature `params` and `text`.
inline void member(py::handle cls, const char* name, const char* params, const char* text) {
    py::dict ns = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
    py::object m = ns.contains(name) ? py::object(ns[name]) : py::object();
    if (!m) throw py::attribute_error(std::string("no member to document: ") + name);
    if (PyObject_TypeCheck(m.ptr(), &PyProperty_Type)) {
        m.attr("__doc__") = py::str(text);
        return;
    }
    function(m, params, text);
}

/// Gives each property of `cls`'s own dictionary that has no text the text of the property of
/// the same name in its bases (the interface it implements), where that one has a text.
inline void take_over(py::handle cls) {
    py::dict ns = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
    py::tuple mro = cls.attr("__mro__");
    for (auto [key, value] : ns) {
        if (!PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) continue;
        py::object own = value.attr("__doc__");
        if (!own.is_none() && py::len(own) && own.cast<std::string>().find("(self") == std::string::npos) continue;
        for (size_t i = 1; i < mro.size(); ++i) {
            py::dict bns = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(mro[i].ptr())->tp_dict);
            if (!bns.contains(key)) continue;
            py::object base = bns[key];
            if (!PyObject_TypeCheck(base.ptr(), &PyProperty_Type)) break;
            py::object text = base.attr("__doc__");
            if (!text.is_none() && py::len(text)) value.attr("__doc__") = text;
            break;
        }
    }
}

/// A class's docstring and the signature of its constructor (`params` without `self`, as in a
/// def line: "(taskConfig_=None)"; empty: none). The signature goes into the type's own C-level
/// doc, where the host finds a class's text signature; a subclass with an `__init__` of its own
/// shows that one.
inline void cls(py::handle c, const char* params, const char* text) {
    c.attr("__doc__") = py::str(text);
    if (!*params) return;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(c.ptr());
    std::string name = py::str(c.attr("__name__"));
    std::string doc = name + params + "\n--\n\n" + text;
    char* raw = hostapi::new_type_doc(doc.data(), doc.size());  // a heap type frees it with itself
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) hostapi::free_type_doc(t->tp_doc);
    t->tp_doc = raw;
}

/// Shows a class of the engine under its public name: `help` and the class's text name it
/// `module.name` (it resolves there, so pickling by reference finds it).
inline void present_as(py::handle c, const char* module, const char* name) {
    c.attr("__module__") = py::str(module);
    c.attr("__name__") = py::str(name);
    c.attr("__qualname__") = py::str(name);
}

}  // namespace rv::docs
