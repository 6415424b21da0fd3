// Error codes: the framework's error-code enumeration, generated from the runs of code
// numbers of each family and the families' value rules.
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"

#include <cstdio>

namespace rv::coreerrorcodes {
namespace {

constexpr long long kFatalOffset = 0x8000;

struct Run {
    int from, to;  // inclusive
};

struct Family {
    const char* prefix;
    int digits;
    std::initializer_list<Run> runs;
    long long (*value)(int n);
};

long long lcsf_value(int n) { return kFatalOffset + 4000 + n; }
long long vue_value(int n) { return 8000 + n; }
long long fe_value(int n) { return kFatalOffset + 10000 + n; }
long long ue_value(int n) { return 20000 + n; }
// VFE_ numbers from 932 on continue the values right after VFE_00567; 964 takes no value.
long long vfe_value(int n) {
    if (n <= 567) return kFatalOffset + 6000 + n;
    if (n <= 963) return kFatalOffset + 5636 + n;
    return kFatalOffset + 5635 + n;
}

const Family kFamilies[] = {
    {"FE_LCSF_",
     3,
     {{1, 14},
      {25, 47},
      {49, 54},
      {56, 63},
      {65, 76},
      {79, 79},
      {81, 99},
      {102, 104},
      {107, 107},
      {109, 110},
      {999, 999}},
     &lcsf_value},
    {"VFE_",
     5,
     {{1, 10},    {12, 14},   {17, 17},   {23, 24},   {27, 27},   {33, 36},   {40, 58},   {60, 64},   {66, 72},
      {75, 81},   {91, 93},   {95, 96},   {98, 99},   {101, 112}, {114, 122}, {124, 124}, {127, 140}, {142, 153},
      {155, 178}, {184, 194}, {196, 197}, {201, 214}, {218, 245}, {247, 262}, {265, 267}, {271, 289}, {291, 312},
      {314, 329}, {332, 335}, {337, 339}, {343, 343}, {347, 359}, {361, 362}, {364, 377}, {381, 382}, {385, 387},
      {389, 409}, {413, 413}, {418, 440}, {442, 459}, {461, 462}, {466, 466}, {468, 502}, {507, 517}, {522, 530},
      {532, 536}, {542, 559}, {561, 567}, {932, 940}, {942, 943}, {945, 960}, {962, 963}, {965, 973}, {976, 979},
      {984, 988}, {990, 990}, {992, 995}},
     &vfe_value},
    {"VUE_", 5, {{2, 5}, {7, 9}, {12, 14}, {17, 24}, {27, 28}, {30, 32}, {34, 40}}, &vue_value},
    {"FE_",
     5,
     {{1, 2},     {6, 11},    {16, 16},   {18, 32},   {34, 34},   {37, 37},   {45, 48},   {50, 50},   {70, 78},
      {83, 91},   {101, 106}, {108, 113}, {199, 200}, {289, 316}, {324, 325}, {328, 358}, {375, 376}, {416, 426},
      {434, 438}, {454, 455}, {462, 462}, {562, 562}, {570, 571}, {632, 634}, {689, 689}, {708, 709}, {715, 716},
      {820, 821}, {826, 829}, {887, 887}, {901, 904}, {921, 926}, {931, 932}},
     &fe_value},
    {"UE_",
     5,
     {{1, 9},     {13, 16},   {29, 34},   {56, 61},   {67, 67},   {71, 73},   {92, 92},   {95, 96},   {98, 98},
      {103, 103}, {111, 113}, {115, 116}, {118, 120}, {123, 139}, {148, 152}, {155, 158}, {160, 168}, {170, 179},
      {181, 193}, {195, 203}, {205, 217}, {219, 223}, {225, 242}, {244, 268}, {273, 275}},
     &ue_value},
};

/// The value without the fatal offset.
long long net_value(long long v) { return v > kFatalOffset ? v - kFatalOffset : v; }

PyObject* g_type = nullptr;

}  // namespace

py::object code(const char* name) {
    if (!g_type) py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes");
    return py::handle(g_type).attr(name);
}

bool is_code(py::handle obj) {
    if (!g_type) py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes");
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(g_type);
}

void bind(py::module_& m) {
    ClassBuilder b(m, "_EFwErrorCode", host("enum", "IntEnum"));
    char name[32];
    for (const Family& f : kFamilies) {
        for (const Run& r : f.runs) {
            for (int n = r.from; n <= r.to; ++n) {
                std::snprintf(name, sizeof name, "%s%0*d", f.prefix, f.digits, n);
                b.member(name, f.value(n));
            }
        }
    }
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
    g_type = cls.release().ptr();
}

}  // namespace rv::coreerrorcodes

RV_MODULE(m) { rv::coreerrorcodes::bind(m); }
