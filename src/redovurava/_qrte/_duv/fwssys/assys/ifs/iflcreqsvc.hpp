// Lifecycle run-state register interface: _HCSLZ, the queries any component may ask about
// how far the framework's shutdown has got. The interface answers the neutral values (every
// predicate false, _HMLZAK None); the register of the coordinated shutdown derives from HCSLZ
// and overrides the virtuals, a Python subclass overrides by name.
#pragma once

#include "rv/native.hpp"
#include "rv/toolkit.hpp"

namespace rv::iflcreqsvc {

struct RV_EXPORT HCSLZ {
    virtual ~HCSLZ();
    virtual bool HMLZAA();        ///< lifecycle normal
    virtual bool HMLZAB();        ///< lifecycle failure recorded
    virtual bool HMLZAC();        ///< a shutdown has been initiated: HMLZAD or else HMLZAG
    virtual bool HMLZAD();        ///< the services' shutdown stage has begun: HMLZAE or else HMLZAF
    virtual bool HMLZAE();        ///< the services' shutdown stage is running
    virtual bool HMLZAF();        ///< the services' shutdown stage has expired
    virtual bool HMLZAG();        ///< the coordinated shutdown has begun: HMLZAH or else HMLZAJ
    virtual bool HMLZAH();        ///< the coordinated shutdown is running
    virtual bool HMLZAJ();        ///< the coordinated shutdown has stopped
    virtual py::object HMLZAK();  ///< the current shutdown phase (_ELcSDRequest) or None
};

/// The trampoline of `Base` (HCSLZ or a C++ register deriving from it): a Python subclass that
/// overrides a query by name is reached from C++ callers.
template <class Base>
struct PyRegister : Base {
#define RV_HCSLZ_OVERRIDE(n) \
    bool n() override { PYBIND11_OVERRIDE_NAME(bool, Base, "_" #n, n, ); }
    RV_HCSLZ_OVERRIDE(HMLZAA)
    RV_HCSLZ_OVERRIDE(HMLZAB)
    RV_HCSLZ_OVERRIDE(HMLZAC)
    RV_HCSLZ_OVERRIDE(HMLZAD)
    RV_HCSLZ_OVERRIDE(HMLZAE)
    RV_HCSLZ_OVERRIDE(HMLZAF)
    RV_HCSLZ_OVERRIDE(HMLZAG)
    RV_HCSLZ_OVERRIDE(HMLZAH)
    RV_HCSLZ_OVERRIDE(HMLZAJ)
#undef RV_HCSLZ_OVERRIDE
    py::object HMLZAK() override { PYBIND11_OVERRIDE_NAME(py::object, Base, "_HMLZAK", HMLZAK, ); }
};

/// The class _HCSLZ (valid once iflcreqsvc is imported).
RV_EXPORT py::handle register_type();
/// The C++ part of `obj` when it is an _HCSLZ (or a subclass), else null (ask it by name). Call
/// with the GIL held; the part lives as long as `obj`. Instances of the interface itself and of
/// classes given to register_exact_part are found without a type look-up, and answer null while
/// their class or the instance replaces one of the queries.
RV_EXPORT HCSLZ* part_of(py::handle obj);
namespace detail {
/// The first class given to register_exact_part (the register a running framework holds, asked
/// at every queue push): its class, its member table with every member of it, and the up-cast of
/// its part. Set once, at load, with the GIL held (type null before).
struct FirstExactClass {
    PyTypeObject* type = nullptr;
    NativeMembers* members = nullptr;
    uint64_t need = 0;
    HCSLZ* (*up)(void*) = nullptr;
};
RV_EXPORT extern FirstExactClass g_first_exact;
/// exact_part_of for anything but an exact instance of the first registered class.
RV_EXPORT HCSLZ* exact_part_of_other(py::handle obj);
}  // namespace detail

/// part_of for an exact instance of the interface or of a class given to register_exact_part
/// alone (its queries then answer in C++, no override reached through a trampoline); null for
/// any other object. (Inline for the first registered class: the queues ask it at every push.)
[[gnu::always_inline]] inline HCSLZ* exact_part_of(py::handle obj) {
    const detail::FirstExactClass& f = detail::g_first_exact;
    if (Py_TYPE(obj.ptr()) != f.type) return detail::exact_part_of_other(obj);
    void* v = f.members->native<void>(obj, f.need);
    return v ? f.up(v) : nullptr;
}
/// Registers the C++ subclass `cls` (its exact instances) with the up-cast of its part: a
/// few, at load, with the GIL held.
RV_EXPORT void register_exact_part(py::handle cls, HCSLZ* (*up)(void*));

}  // namespace rv::iflcreqsvc
