// Cycle-collector support for bound C++ classes whose C++ part holds Python references
// that can form reference cycles (an object and a record that refer to each other).
#pragma once

#include "rv/pyinternals.hpp"
#include "rv/toolkit.hpp"

namespace rv::gc {

/// The C++ part T of `self`, or null while it is not constructed (or no longer is). Runs
/// inside the collector, which may start while an exception is pending: the binding
/// layer's cast can raise and clear host exceptions on its way (through a second C++
/// base), so the pending one is kept aside meanwhile.
template <class T>
T* part(PyObject* self) {
    if (!pyinternals::first_part_constructed(self)) return nullptr;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    T* p = nullptr;
    try {
        p = py::handle(self).cast<T*>();
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    return p;
}

/// Deallocation of such an instance: runs the finaliser of a direct instance (`__del__`;
/// a Python subclass has run it already), leaves the collector before the C++ part goes,
/// then the binding layer's own deallocation.
inline void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_dealloc == &dealloc && tp->tp_finalize) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    PyObject_GC_UnTrack(self);
    pyinternals::instance_base()->tp_dealloc(self);
}

/// py::custom_type_setup for class T: T provides `int traverse(visitproc, void*)` (visit
/// every held reference) and `void clear()` (drop them).
template <class T>
void type_setup(PyHeapTypeObject* heap_type) {
    auto* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        Py_VISIT(Py_TYPE(self));
        if (T* p = part<T>(self)) return p->traverse(visit, arg);
        return 0;
    };
    type->tp_clear = [](PyObject* self) -> int {
        if (T* p = part<T>(self)) p->clear();
        return 0;
    };
    type->tp_dealloc = &dealloc;
}

}  // namespace rv::gc
