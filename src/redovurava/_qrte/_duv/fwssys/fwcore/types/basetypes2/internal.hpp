// Shared between the source units of the object-model module (not for other modules).
#pragma once

#include <pybind11/detail/common.h>

#include <unordered_map>

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/ec.hpp"
#include "rv/tid.hpp"

namespace rv::basetypes2::internal {

/// Constructs the C++ part of an instance whose root __init__ was skipped.
using Factory = void (*)(py::detail::value_and_holder&);
/// The factory of each bound framework-object class (filled at module load).
std::unordered_map<PyTypeObject*, Factory>& factories();

template <class T>
void construct_absent(py::detail::value_and_holder& vh) {
    if constexpr (std::is_base_of_v<AbsSlotsObject, T>)
        vh.value_ptr() = new T(AbsSlotsObject::Absent{});
    else
        vh.value_ptr() = new T();
    vh.type->init_instance(vh.inst, nullptr);
}

/// The C++ part of `self`, or null while a subclass's __init__ has not constructed it yet.
/// (Casting such an instance would hand out uninitialised storage.) Raises the cast error
/// when `self` is no T at all.
template <class T>
T* constructed_part(py::handle self) {
    if (py::isinstance<T>(self) &&
        !reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder().holder_constructed())
        return nullptr;
    return &self.cast<T&>();
}

/// The C++ part of `self`; the host's AttributeError while it is not constructed yet.
template <class T>
T& live_part(py::handle self) {
    T* p = constructed_part<T>(self);
    if (!p) throw py::attribute_error("the object is not initialised");
    return *p;
}

/// A report through the vanilla logging front end (fatal marker set).
void report(ec::Code code);
/// A refused argument, reported through rlogfront (fatal marker set).
void rreport(ec::Code code);
/// The attribute `name` of `obj`, or None when it is missing (other errors propagate).
py::object lookup(py::handle obj, PyObject* name);
/// Writes the cleaned-up flag.
void set_flag(py::handle self, bool value);
/// The base utilities class, imported at first use: its module loads after this one.
py::handle basekit();
py::object text(tid::Id id);
/// Keeps a reference for the life of the process.
PyObject* keep(py::object o);
py::handle int_type();
bool is_instance(py::handle obj, py::handle cls);
/// _BaseKit._IsInstance with bThrowx_ true: a match is decided here; a mismatch goes to the
/// base utilities, which report it against `reported_as` (default: `cls`).
bool checked_instance(py::handle obj, py::handle cls, py::handle reported_as = py::handle());
/// Whether `e` belongs to the host's Exception family (others pass to the caller).
bool is_exception(py::error_already_set& e);

// One bind per component, each in its own source unit.
void bind_profile(py::module_& m);
void bind_atomic_integer(py::module_& m);
void bind_bit_mask(py::module_& m);
void bind_serdes(py::module_& m);

}  // namespace rv::basetypes2::internal
