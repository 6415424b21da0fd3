// Shared between the source units of the object-model module (not for other modules).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/ec.hpp"
#include "rv/tid.hpp"

namespace rv::basetypes2::internal {

/// The C++ part of `self` (it exists from allocation on). Raises the cast error when `self`
/// is no T at all.
template <class T>
T* constructed_part(py::handle self) {
    return &self.cast<T&>();
}

/// The C++ part of `self`.
template <class T>
T& live_part(py::handle self) {
    return self.cast<T&>();
}

/// A report through the vanilla logging front end (fatal marker set).
void report(ec::Code code);
/// A refused argument, reported through rlogfront (fatal marker set).
void rreport(ec::Code code);
/// The attribute `name` of `obj`, or None when it is missing (other errors propagate).
py::object lookup(py::handle obj, PyObject* name);
/// Writes the cleaned-up flag.
void set_flag(py::handle self, bool value);
py::object text(tid::Id id);
/// Keeps a reference for the life of the process.
PyObject* keep(py::object o);
py::handle int_type();
/// _BaseKit._IsInstance with bThrowx_ true: a match is decided here; a mismatch goes to the
/// base utilities, which report it against `reported_as` (default: `cls`).
bool checked_instance(py::handle obj, py::handle cls, py::handle reported_as = py::handle());
/// Whether `e` belongs to the host's Exception family (others pass to the caller).
bool is_exception(py::error_already_set& e);

// One bind per component, each in its own source unit.
void bind_profile(py::module_& m);
/// The profile base's validation-status member of value `v` (0 to 3).
PyObject* g_prof_status(int v);
/// The profile registry's handler list of `class_name` (none when absent), and its store.
py::object profile_handlers_list(py::handle class_name);
bool profile_set_handlers_list(py::handle class_name, py::handle handlers);
void bind_atomic_integer(py::module_& m);
void bind_bit_mask(py::module_& m);
void bind_serdes(py::module_& m);

}  // namespace rv::basetypes2::internal
