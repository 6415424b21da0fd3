// Text ids: one member per text of the engine, valued by declaration order from 0.
// This unit is the text-id table: it defines every rv::tid constant, which the other units
// only declare (each in its own generated rv/tid.hpp).
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"

#include "tid_table.inc"

#include <cstdint>

namespace rv::coretextid {
namespace {
Kept g_type;
Kept g_members[tid::kCount];  // by value

/// The value of each member by the member's address: an open-addressing table twice the
/// size of the enumeration, filled at load and only read afterwards.
constexpr size_t kSlots = 2048;
static_assert(kSlots >= 2 * tid::kCount && (kSlots & (kSlots - 1)) == 0, "slot table too small");
struct Slot {
    PyObject* member;
    Py_ssize_t value;
};
Slot g_slots[kSlots];

size_t slot_of(PyObject* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 53; }
}  // namespace

py::handle type() { return g_type; }
Py_ssize_t count() { return g_type ? static_cast<Py_ssize_t>(tid::kCount) : 0; }
py::handle by_value(Py_ssize_t value) { return g_members[value]; }
py::handle member(tid::Id id) {
    loaded(g_type, "redovurava._qrte._duv.fwtdb.coretextid");
    return g_members[id];
}

Py_ssize_t value_of(py::handle id) {
    // Members of an enumeration with members cannot be subclassed, and the enumeration
    // makes no instances besides its members: the address decides.
    for (size_t i = slot_of(id.ptr());; i = (i + 1) & (kSlots - 1)) {
        if (g_slots[i].member == id.ptr()) return g_slots[i].value;
        if (!g_slots[i].member) return -1;
    }
}

namespace {

void bind_text_ids(py::module_& m) {
    ClassBuilder b(m, "_ECoreTextID", host("enum", "Enum"));
    const size_t n = tid::kCount;
    for (size_t i = 0; i < n; ++i) b.bulk_member(tid::kNames[i], static_cast<long long>(i));
    b.def_property_readonly("compactName", &compact_name).unique();
    py::object cls = b.finish();
    py::dict by_value = cls.attr("_value2member_map_");  // the member of each value, as cls(i) finds it
    for (size_t i = 0; i < n; ++i) {
        coretextid::g_members[i].set(py::reinterpret_borrow<py::object>(by_value[py::int_(i)]));
        PyObject* p = coretextid::g_members[i].ptr();
        size_t k = coretextid::slot_of(p);
        while (coretextid::g_slots[k].member) k = (k + 1) & (coretextid::kSlots - 1);
        coretextid::g_slots[k] = {p, static_cast<Py_ssize_t>(i)};
    }
    coretextid::g_type.set(std::move(cls));
}

}  // namespace

RV_MODULE(m) { bind_text_ids(m); }

}  // namespace rv::coretextid
