// Text ids: one member per text of the engine, valued by declaration order from 0.
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"

#include <vector>

namespace rv::coretextid {
namespace {
PyObject* g_type = nullptr;
std::vector<PyObject*>* g_members = nullptr;  // by value; kept for the process
}  // namespace

py::handle type() { return g_type; }
Py_ssize_t count() { return g_members ? static_cast<Py_ssize_t>(g_members->size()) : 0; }
py::handle by_value(Py_ssize_t value) { return (*g_members)[static_cast<size_t>(value)]; }
py::handle member(tid::Id id) {
    if (!g_members) py::module_::import("redovurava._qrte._duv.fwtdb.coretextid");
    return (*g_members)[id];
}

Py_ssize_t value_of(py::handle id) {
    if (!g_type || Py_TYPE(id.ptr()) != reinterpret_cast<PyTypeObject*>(g_type)) return -1;
    // Members of an enumeration with members cannot be subclassed: the exact type decides.
    PyObject* v = PyObject_GetAttrString(id.ptr(), "_value_");
    if (!v) throw py::error_already_set();
    Py_ssize_t value = PyLong_AsSsize_t(v);
    Py_DECREF(v);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

namespace {

void bind_text_ids(py::module_& m) {
    ClassBuilder b(m, "_ECoreTextID", host("enum", "Enum"));
    const size_t n = tid::kCount;
    for (size_t i = 0; i < n; ++i) b.member(tid::kNames[i], static_cast<long long>(i));
    b.def_property_readonly("compactName", &compact_name).unique();
    py::object cls = b.finish();
    auto* members = new std::vector<PyObject*>();
    members->reserve(n);
    for (size_t i = 0; i < n; ++i) members->push_back(cls(i).release().ptr());
    coretextid::g_members = members;
    coretextid::g_type = cls.release().ptr();
}

}  // namespace

RV_MODULE(m) { bind_text_ids(m); }

}  // namespace rv::coretextid
