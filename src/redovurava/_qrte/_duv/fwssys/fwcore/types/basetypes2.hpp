// Object model: the roots of all framework objects and their clean-up protocol.
//
// Hooks. The protocol looks its hooks up by name on the Python object: `_CleanUp`,
// `_CleanUpByOwnerRequest`, `_ToString` and the class method `_ClsDepInjection`. A Python
// subclass defines them as ordinary methods. A C++ subclass in another module provides a
// hook by binding a method of that name on its own class (for example
// `.def("_CleanUp", &TimeParts::CleanUpHook)`); the roots provide none of them.
//
// Declaring a C++ subclass. Bind it with `object_class<T, Base>(m, "Name")` (T derives
// from AbsSlotsObject or AbsObject): it uses the roots' metaclass, which lets a Python
// subclass whose __init__ never reaches the root still be created (its cleaned-up flag is
// then absent, as the protocol expects), and runs `__del__` for direct instances too.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::basetypes2 {

/// Root of objects with a fixed attribute set: one field, the cleaned-up flag
/// (null or None: absent; False: live; True: cleaned up).
struct RV_EXPORT AbsSlotsObject {
    AbsSlotsObject() : flag(py::bool_(false)) {}
    struct Absent {};
    explicit AbsSlotsObject(Absent) {}
    virtual ~AbsSlotsObject() = default;
    py::object flag;
};

/// Root of objects with an attribute dictionary; the cleaned-up flag is an ordinary
/// instance attribute.
struct RV_EXPORT AbsObject {
    virtual ~AbsObject() = default;
};

/// Owner-protected roots: the owner pass and the clean-up ban (None when not set).
struct RV_EXPORT ProtAbsSlotsObject : AbsSlotsObject {
    using AbsSlotsObject::AbsSlotsObject;
    py::object pass = py::none();
    py::object ban = py::none();
};
struct RV_EXPORT ProtAbsObject : AbsObject {
    py::object pass = py::none();
    py::object ban = py::none();
};

/// The metaclass of the roots and of every class bound with object_class (imports the
/// object model's module when it is not loaded yet).
RV_EXPORT py::handle object_meta();

/// Type set-up that makes `__del__` run for direct instances (not only Python subclasses).
RV_EXPORT void finalizing_type_setup(PyHeapTypeObject* heap_type);

/// Binds a C++ class whose bases are framework roots (see the file comment).
template <class T, class... Bases, class... Extra>
py::class_<T, Bases...> object_class(py::handle scope, const char* name, const Extra&... extra) {
    return py::class_<T, Bases...>(scope, name, py::metaclass(object_meta()),
                                   py::custom_type_setup(&finalizing_type_setup), extra...);
}

/// _AOCommon.CleanUp: the clean-up protocol for `self` (hook name None: `_CleanUp`).
RV_EXPORT void clean_up(py::handle self, py::handle hook_name = py::none());
/// _AOCommon.Delete: deep deletion of a value (or of a key or range of a container).
RV_EXPORT void delete_value(py::handle value, py::handle pos_from_or_key = py::none(), py::handle pos_to = py::none());
/// Whether `obj` is a framework object (an instance of either root).
RV_EXPORT bool is_framework_object(py::handle obj);

}  // namespace rv::basetypes2
