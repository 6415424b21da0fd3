// Functions with named parameters bound as plain host functions (METH_FASTCALL |
// METH_KEYWORDS): for entry points called per log line or message, where the binding
// layer's argument dispatch (keyword handling especially) costs more than the body.
#pragma once

#include <array>
#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rv/toolkit.hpp"

namespace rv::fastargs {

/// One parameter: its name and its default (null: required; Py_None, Py_False, ...).
struct Param {
    const char* name;
    PyObject* dflt = nullptr;
};

/// Spreads the call's arguments over `params` into `out` (borrowed references; defaults
/// for those not given). False with the host's TypeError, named after `func`, for too many
/// arguments, an unknown or repeated keyword or a missing required parameter.
inline bool parse(const char* func, const std::vector<Param>& params, const std::vector<PyObject*>& interned,
                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(params.size());
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", func, n, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < n && interned[i] != key) ++i;  // keywords are interned names as a rule
        if (i == n)
            for (i = 0; i < n && PyUnicode_Compare(interned[i], key) != 0; ++i) {
            }
        if (i == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
            return false;
        }
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func, params[i].name);
            return false;
        }
        out[i] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (out[i]) continue;
        if (!params[i].dflt) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", func, params[i].name);
            return false;
        }
        out[i] = params[i].dflt;
    }
    return true;
}

/// A function's parameters with their names interned once.
struct Signature {
    std::string name;
    std::vector<Param> params;
    std::vector<PyObject*> interned;  // kept for the process's life
    std::string doc;                  // the text signature that inspect reads

    Signature(const char* func, std::initializer_list<Param> ps) : name(func), params(ps) {
        doc = name + "(";
        for (const Param& p : params) {
            PyObject* s = PyUnicode_InternFromString(p.name);
            if (!s) throw py::error_already_set();
            interned.push_back(s);
            if (doc.back() != '(') doc += ", ";
            doc += p.name;
            if (p.dflt) doc += p.dflt == Py_None ? "=None" : p.dflt == Py_True ? "=True" : "=False";
        }
        doc += ")\n--\n\n";
    }
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
        return fastargs::parse(name.c_str(), params, interned, args, nargs, kwnames, out);
    }
    /// The same for arguments as a tuple and a dict (or null): a type's init slot.
    bool parse_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const {
        PyObject* stack[16];
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args), nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
        if (nargs + nkw > 16) return parse(&PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);  // reports too many
        for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
        py::tuple kwnames(nkw);
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.ptr(), k, py::handle(key).inc_ref().ptr());
            stack[nargs + k++] = value;
        }
        return parse(stack, nargs, nkw ? kwnames.ptr() : nullptr, out);
    }
};

/// The body of a module-level function: the parsed arguments in parameter order; returns a
/// new reference (or throws).
using Body = py::object (*)(PyObject* const* a);

namespace detail {
struct Entry {
    Signature sig;
    Body body;
    PyMethodDef def;
};
inline std::deque<Entry>& entries() {
    static auto* e = new std::deque<Entry>();  // lives as long as the functions
    return *e;
}
inline PyObject* invoke(const Entry& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[16];
    if (!e.sig.parse(args, nargs, kwnames, a)) return nullptr;
    return c_entry([&] { return e.body(a).release().ptr(); });
}
/// One C entry point per function (the function's `self` stays its module or class, so
/// that it pickles by reference): entry point I serves the I-th function defined.
constexpr std::size_t kSlots = 128;
template <std::size_t I>
PyObject* slot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return invoke(entries()[I], args, nargs, kwnames);
}
using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <std::size_t... I>
constexpr std::array<Fast, sizeof...(I)> make_slots(std::index_sequence<I...>) {
    return {&slot<I>...};
}
inline const std::array<Fast, kSlots>& slots() {
    static constexpr std::array<Fast, kSlots> s = make_slots(std::make_index_sequence<kSlots>());
    return s;
}
}  // namespace detail

/// Defines the function `name` on `scope` (a module, or a class, where it acts as a static
/// method), at most 16 parameters; `module` names the module it belongs to.
inline void def(py::handle scope, py::handle module, const char* name, std::initializer_list<Param> params, Body body) {
    const std::size_t index = detail::entries().size();
    if (index >= detail::kSlots) throw std::length_error("rv::fastargs: more functions than entry points");
    auto& e = detail::entries().emplace_back(detail::Entry{Signature(name, params), body, {}});
    e.def = {e.sig.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detail::slots()[index])),
             METH_FASTCALL | METH_KEYWORDS, e.sig.doc.c_str()};
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&e.def, scope.ptr(), module.ptr()));
    if (!fn) throw py::error_already_set();
    scope.attr(name) = fn;
}

/// Defines the module-level function `name` of `m`.
inline void def(py::module_& m, const char* name, std::initializer_list<Param> params, Body body) {
    def(m, m.attr("__name__"), name, params, body);
}

}  // namespace rv::fastargs
