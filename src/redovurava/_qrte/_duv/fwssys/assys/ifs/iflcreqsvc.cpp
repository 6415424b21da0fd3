// Lifecycle run-state register interface: the module
// redovurava._qrte._duv.fwssys.assys.ifs.iflcreqsvc.
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/iflcreqsvc.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::iflcreqsvc {

namespace {
Kept g_type;

// The queries, the members a C++ caller asks through the part (bit i: member i).
#define RV_HCSLZ_QUERIES \
    { "_HMLZAA", "_HMLZAB", "_HMLZAC", "_HMLZAD", "_HMLZAE", "_HMLZAF", "_HMLZAG", "_HMLZAH", "_HMLZAJ", "_HMLZAK" }

/// The interface's instances answer their queries in C++ while they keep the class's own. A
/// subclass is reached through the generic cast (its overrides through the trampoline).
NativeMembers g_members("_HCSLZ", RV_HCSLZ_QUERIES, NativeMembers::Classes::exact);

/// A C++ subclass registered with register_exact_part: its class, the up-cast of its part and
/// the member table of its exact instances (they answer in C++ while they keep the class's own
/// queries).
struct ExactPart {
    PyTypeObject* type;
    HCSLZ* (*up)(void*);
    NativeMembers* members;
};
/// The registered classes (a few, filled at load with the GIL held), in the order of
/// registration; the first is asked before anything else (the register a running framework holds
/// is an exact instance of it).
std::vector<ExactPart> g_classes;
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
    rv::assert_gil_held();
    cls.inc_ref();  // kept with its entry for the process's life
    // The table's name is the class's (held, like the table, for the process's life).
    const std::string name = py::str(cls.attr("__name__"));
    auto* members = new NativeMembers(strdup(name.c_str()), RV_HCSLZ_QUERIES, NativeMembers::Classes::exact);
    members->bind(cls);
    g_classes.push_back({reinterpret_cast<PyTypeObject*>(cls.ptr()), up, members});
    if (g_classes.size() == 1) detail::g_first_exact = {g_classes.front().type, members, members->all(), up};
}

namespace {
/// The part of an exact instance of the interface or of a registered class while it keeps the
/// class's own queries (else null: the queries are asked by name); `exact` false for any other
/// object.
HCSLZ* exact_part(py::handle obj, bool& exact) {
    exact = true;
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (g_type && t == reinterpret_cast<PyTypeObject*>(g_type.ptr()))
        return g_members.native<HCSLZ>(obj, g_members.all());
    for (const ExactPart& e : g_classes)
        if (e.type == t) {
            void* v = e.members->native<void>(obj, e.members->all());
            return v ? e.up(v) : nullptr;
        }
    exact = false;
    return nullptr;
}

/// part_of for anything but an exact instance of the first registered class.
[[gnu::noinline]] HCSLZ* part_of_other(py::handle obj) {
    if (!g_type) return nullptr;
    bool exact = false;
    HCSLZ* p = exact_part(obj, exact);
    if (exact) return p;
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
}  // namespace

namespace {
/// Whether `obj` is an exact instance of the first registered class (the register a running
/// framework holds), its part then in `part` (null where it does not keep the class's own queries).
[[gnu::always_inline]] inline bool first_class_part(py::handle obj, HCSLZ*& part) {
    if (g_classes.empty() || Py_TYPE(obj.ptr()) != g_classes.front().type) return false;
    const ExactPart& e = g_classes.front();
    void* v = e.members->native<void>(obj, e.members->all());
    part = v ? e.up(v) : nullptr;
    return true;
}
}  // namespace

HCSLZ* part_of(py::handle obj) {
    rv::assert_gil_held();
    HCSLZ* p = nullptr;
    return first_class_part(obj, p) ? p : part_of_other(obj);
}

namespace detail {
FirstExactClass g_first_exact;

HCSLZ* exact_part_of_other(py::handle obj) {
    bool exact = false;
    return exact_part(obj, exact);
}
}  // namespace detail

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
    g_members.bind(cls);
    g_type.set(cls);
}

}  // namespace

RV_MODULE(m) { bind_register(m); }

}  // namespace rv::iflcreqsvc
