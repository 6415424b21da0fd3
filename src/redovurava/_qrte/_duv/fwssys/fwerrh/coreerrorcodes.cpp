// Error codes: the framework's error-code enumeration, built from the generated table of
// names and values (coreerrorcodes.txt, one source for the enumeration and the C++ constants).
// This unit is the error-code table: it defines every rv::ec constant, which the other units
// only declare (each in its own generated rv/ec.hpp).
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"

#include <cstdio>

#include "ec_table.inc"

namespace rv::coreerrorcodes {
namespace {

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes";
constexpr long long kFatalOffset = 0x8000;

/// The value without the fatal offset.
long long net_value(long long v) { return v > kFatalOffset ? v - kFatalOffset : v; }

Kept g_type;
Kept g_members[ec::kCount];  // by position

}  // namespace

py::handle code(ec::Code c) {
    loaded(g_type, kModule);
    return g_members[c];
}

bool is_code(py::handle obj) {
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(loaded(g_type, kModule).ptr());
}

namespace {
void bind_error_codes(py::module_& m) {
    ClassBuilder b(m, "_EFwErrorCode", host("enum", "IntEnum"));
    for (unsigned i = 0; i < ec::kCount; ++i) b.bulk_member(ec::kNames[i], ec::kValues[i]);
    b.def_property_readonly("toStr",
                            [](py::handle s) {
                                char buf[32];
                                std::snprintf(buf, sizeof buf, "0x%04llX", int_value(s));
                                return py::str(buf);
                            })
        .def_property_readonly("toInt", [](py::handle s) { return net_value(int_value(s)); })
        .def_property_readonly("toSInt", [](py::handle s) { return -net_value(int_value(s)); })
        .def_property_readonly(mangle("_EFwErrorCode", "__netValue").c_str(),
                               [](py::handle s) { return net_value(int_value(s)); })
        .unique();
    py::object cls = b.finish();
    // A plain class attribute, not a member: set once the members exist.
    cls.attr(mangle("_EFwErrorCode", "__FE_OFFSET").c_str()) = kFatalOffset;
    for (unsigned i = 0; i < ec::kCount; ++i) g_members[i].set(cls.attr(ec::kNames[i]));
    g_type.set(std::move(cls));
}

}  // namespace

RV_MODULE(m) { bind_error_codes(m); }

}  // namespace rv::coreerrorcodes
