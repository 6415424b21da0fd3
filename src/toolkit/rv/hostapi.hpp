// The interpreter's private C API (functions whose names begin with an underscore: the host
// does not promise them across versions) is called here only; every unit goes through these
// helpers, so a new interpreter version needs a look at this header alone (checked on 3.11).
#pragma once

#include <pybind11/pybind11.h>

// The interpreter versions whose headers every helper below was checked against (their
// private functions, struct members and object layouts). Another version stops the build
// here: read each helper against its headers, then widen the range.
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "rv/hostapi.hpp was checked on CPython 3.11, 3.12 and 3.13 only: check its helpers against this interpreter's headers (private API, struct members, object layouts), then widen the PY_VERSION_HEX range here"
#endif

namespace rv::hostapi {

namespace py = pybind11;

/// Attribute `name` of `o` without an exception object for a missing name: 1 found (`*v` a
/// new reference), 0 missing (`*v` null), -1 error set.
inline int lookup_attr(PyObject* o, PyObject* name, PyObject** v) { return _PyObject_LookupAttr(o, name, v); }

/// Attribute `name` as the type and its bases define it (the method resolution order, no
/// descriptor called, no instance looked at): borrowed, null when no class defines it. No
/// error is set; a pending one may be cleared (a miss of the host's method cache looks the name
/// up in each class's dictionary, which fails while an exception is pending), so callers that
/// may run with one pending (a deallocation) keep it aside or leave the look-up out.
inline PyObject* type_lookup(PyTypeObject* tp, PyObject* name) { return _PyType_Lookup(tp, name); }

/// The type's version tag while it is valid (it changes whenever the type or one of its bases is
/// modified); 0 while it has none (the next type_lookup may give it one).
inline unsigned int type_version(PyTypeObject* tp) {
    return PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) ? tp->tp_version_tag : 0;
}

/// The dictionary's version tag (checked on 3.11): it changes with every change of the
/// dictionary's contents, and no two dictionaries' changes give the same tag.
inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

/// The instance dictionary of `o` (borrowed), null when it has none or none was made yet.
inline PyObject* instance_dict(PyObject* o) {
    PyObject** dp = _PyObject_GetDictPtr(o);
    return dp ? *dp : nullptr;
}

/// The address of the instance dictionary slot of `o`, null when its type has none.
inline PyObject** instance_dict_ptr(PyObject* o) { return _PyObject_GetDictPtr(o); }

/// Whether `o` answers member `name` with `own` (the member its class was bound with): its
/// class and bases still define `own` under that name and `o` has no instance attribute that
/// could replace it. A C++ path that answers for the member may then stand in for it.
inline bool keeps_own_member(py::handle o, PyObject* name, py::handle own) {
    if (!own || type_lookup(Py_TYPE(o.ptr()), name) != own.ptr()) return false;
    PyObject* dict = instance_dict(o.ptr());
    return !dict || PyDict_GET_SIZE(dict) == 0;
}

/// One call site's last answer of type_keeps: for which class, at which version tag. Static
/// per call site; read and written with the GIL held.
struct TypeKeepsMemo {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    bool keeps = false;
};

/// Whether class `tp` (with its bases) resolves `name` to `own`, as type_lookup answers it, worked
/// out again only when the class or its version tag changed since the last answer kept in `memo`
/// (a change to the class or a base drops its tag; a tag is never given twice).
inline bool type_keeps(PyTypeObject* tp, PyObject* name, PyObject* own, TypeKeepsMemo& memo) {
    const unsigned int v = type_version(tp);
    if (v != 0 && memo.type == tp && memo.version == v) return memo.keeps;
    const bool keeps = own && type_lookup(tp, name) == own;
    memo.type = tp;
    memo.version = type_version(tp);  // the look-up may have given the class its tag
    memo.keeps = keeps;
    return keeps;
}

/// keeps_own_member with the class's answer kept in `memo` (type_keeps).
inline bool keeps_own_member(py::handle o, PyObject* name, py::handle own, TypeKeepsMemo& memo) {
    if (!own || !type_keeps(Py_TYPE(o.ptr()), name, own.ptr(), memo)) return false;
    PyObject* dict = instance_dict(o.ptr());
    return !dict || PyDict_GET_SIZE(dict) == 0;
}

/// The lock that a started host thread (`threading.Thread`) holds while it runs and gives
/// back when it ends (its private `_tstate_lock`): None when the thread has none (not started,
/// or its end already seen).
inline py::object thread_state_lock(py::handle thread) {
    static PyObject* const kName = PyUnicode_InternFromString("_tstate_lock");  // process lifetime
    if (!kName) throw py::error_already_set();
    PyObject* v = nullptr;
    if (lookup_attr(thread.ptr(), kName, &v) < 0) throw py::error_already_set();
    return v ? py::reinterpret_steal<py::object>(v) : py::none();
}

namespace detail {
/// The host's lock object (`_thread.lock`) as its module lays it out (checked on 3.11).
struct HostLock {
    // clang-format off
    PyObject_HEAD
    PyThread_type_lock lock_lock;
    // clang-format on
    PyObject* in_weakreflist;
    char locked;
};
inline PyTypeObject* host_lock_type() {
    static PyTypeObject* const kType = [] {
        PyObject* mod = PyImport_ImportModule("_thread");
        if (!mod) throw py::error_already_set();
        PyObject* tp = PyObject_GetAttrString(mod, "LockType");
        Py_DECREF(mod);
        if (!tp) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(tp);  // process lifetime
    }();
    return kType;
}
}  // namespace detail

/// The native lock inside a host lock object (`_thread.lock`, the type of a thread's
/// `_tstate_lock` and of `threading.Lock()`): null for an object of any other type. The object
/// layout is the host's own (checked on 3.11): the head, then the native lock. A wait on it
/// from C++ may then go through the engine's GIL release helpers instead of the host's own
/// acquire, which takes the GIL back by itself.
inline PyThread_type_lock native_lock(py::handle lock) {
    if (Py_TYPE(lock.ptr()) != detail::host_lock_type()) return nullptr;
    return reinterpret_cast<detail::HostLock*>(lock.ptr())->lock_lock;
}

/// What `locked()` of a host lock object (`_thread.lock`) answers, read from the object (1 held,
/// 0 free; the host's own acquire, release and the thread-end release keep that record): -1 for
/// an object of any other type. GIL held.
inline int host_lock_locked(py::handle lock) {
    if (Py_TYPE(lock.ptr()) != detail::host_lock_type()) return -1;
    return reinterpret_cast<detail::HostLock*>(lock.ptr())->locked ? 1 : 0;
}

/// Whether the calling thread is the interpreter's main thread (the one that runs the signal
/// handlers).
inline bool is_main_thread() { return _PyOS_IsMainThread() != 0; }

/// Whether the interpreter is shutting down (modules may be gone already).
inline bool is_finalizing() { return _Py_IsFinalizing() != 0; }

}  // namespace rv::hostapi

// ---------------------------------------------------------------------------------------
// Members of the host's descriptor and built-in function objects (their C layouts, which the
// host does not document).
namespace rv::hostapi {

/// The method definition behind a built-in function object (`PyCFunction_Check(m)` true).
inline PyMethodDef* builtin_function_def(PyObject* m) { return reinterpret_cast<PyCFunctionObject*>(m)->m_ml; }

/// The method definition behind a method descriptor (an object of type `PyMethodDescr_Type`).
inline PyMethodDef* method_descr_def(PyObject* d) { return reinterpret_cast<PyMethodDescrObject*>(d)->d_method; }

/// The member definition behind a member descriptor (an object of type `PyMemberDescr_Type`).
inline const PyMemberDef* member_descr_def(PyObject* d) { return reinterpret_cast<PyMemberDescrObject*>(d)->d_member; }

}  // namespace rv::hostapi
