// Lifecycle run-state register interface: the module
// redovurava._qrte._duv.fwssys.assys.ifs.iflcreqsvc.
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/iflcreqsvc.hpp"

#include <vector>

#include "rv/pyinternals.hpp"

namespace rv::iflcreqsvc {

namespace {
Kept g_type;

struct ExactPart {
    PyTypeObject* type;
    HCSLZ* (*up)(void*);
};
std::vector<ExactPart>& exact_parts() {
    static std::vector<ExactPart> v;
    return v;
}
}  // namespace

HCSLZ::~HCSLZ() = default;
bool HCSLZ::HMLZAA() { return false; }
bool HCSLZ::HMLZAB() { return false; }
bool HCSLZ::HMLZAC() { return false; }
bool HCSLZ::HMLZAD() { return false; }
bool HCSLZ::HMLZAE() { return false; }
bool HCSLZ::HMLZAF() { return false; }
bool HCSLZ::HMLZAG() { return false; }
bool HCSLZ::HMLZAH() { return false; }
bool HCSLZ::HMLZAJ() { return false; }
py::object HCSLZ::HMLZAK() { return py::none(); }

py::handle register_type() { return loaded(g_type, "iflcreqsvc"); }

void register_exact_part(py::handle cls, HCSLZ* (*up)(void*)) {
    cls.inc_ref();  // kept with its entry for the process's life
    exact_parts().push_back({reinterpret_cast<PyTypeObject*>(cls.ptr()), up});
}

HCSLZ* part_of(py::handle obj) {
    if (!g_type) return nullptr;
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (t == reinterpret_cast<PyTypeObject*>(g_type.ptr())) return pyinternals::part_or_null<HCSLZ>(obj.ptr());
    for (const ExactPart& e : exact_parts())
        if (e.type == t) {
            if (void* v = pyinternals::simple_value(obj.ptr())) return e.up(v);
            break;
        }
    if (!PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(g_type.ptr()))) return nullptr;
    if (HCSLZ* p = pyinternals::part_or_null<HCSLZ>(obj.ptr())) return p;
    // A subclass of a C++ subclass: the generic cast finds the part (a Python override is
    // reached through the trampoline).
    try {
        return &obj.cast<HCSLZ&>();
    } catch (const py::cast_error&) {
        return nullptr;
    }
}

namespace {

using PyHCSLZ = iflcreqsvc::PyRegister<HCSLZ>;

void bind_register(py::module_& m) {
    py::class_<HCSLZ, PyHCSLZ> cls(m, "_HCSLZ", neutral_state<HCSLZ, PyHCSLZ>());
    def_init(cls, [](py::handle) {});
    cls.def("_HMLZAA", &HCSLZ::HMLZAA)
        .def("_HMLZAB", &HCSLZ::HMLZAB)
        .def("_HMLZAC", &HCSLZ::HMLZAC)
        .def("_HMLZAD", &HCSLZ::HMLZAD)
        .def("_HMLZAE", &HCSLZ::HMLZAE)
        .def("_HMLZAF", &HCSLZ::HMLZAF)
        .def("_HMLZAG", &HCSLZ::HMLZAG)
        .def("_HMLZAH", &HCSLZ::HMLZAH)
        .def("_HMLZAJ", &HCSLZ::HMLZAJ)
        .def("_HMLZAK", &HCSLZ::HMLZAK);
    g_type.set(cls);
}

}  // namespace

RV_MODULE(m) { bind_register(m); }

}  // namespace rv::iflcreqsvc
