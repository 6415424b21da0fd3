// Object model: the bit-mask helpers.
#include <algorithm>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"

namespace rv::basetypes2::internal {
namespace {

// Tests, adds, removes and lists bits in masks that are flag enumeration members or plain
// integers, and offers this to Python as static methods of `_EBitMask`. Arguments are type-checked
// first, a single flag is turned into a one-item list, and the flags are then applied one after
// another. Small values take a C++ route, and the rest go through Python's own operators. The
// binding step at the end fills the shared state the helpers read, so it has to run before they
// are called.
PyObject* g_bitmask_zero = nullptr;  // _EBitMask.eNone.value

py::handle int_flag() {
    static const py::handle kIntFlag = host("enum", "IntFlag");  // kept by host() for the process's life
    return kIntFlag;
}

/// The flags argument as a list: anything but a list is one flag.
py::list flags_list(py::handle flags) {
    // A list is passed on as the same object, not a copy. A tuple or other sequence is not
    // unpacked: it counts as one flag and then has to pass the caller's type check.
    if (py::isinstance(flags, reinterpret_cast<PyObject*>(&PyList_Type)))
        return py::reinterpret_borrow<py::list>(flags);
    py::list one;
    one.append(flags);
    return one;
}

/// Whether a flag enumeration keeps the host's own `__or__` (as IntFlag defines it): this unit's
/// table of a host class, asked of the class (an operator is looked up on the class alone).
enum FlagMember { kOr };
// `kOr` gives the position of `__or__` in this list, so the enum and the names must be kept in the
// same order.
NativeMembers g_flag_members("bitmask:IntFlag", {"__or__"});

// Compares the exact classes by identity, so members of two different flag enumerations do not
// match even though both are integer flags.
bool same_type(py::handle a, py::handle b) { return Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()); }

py::object bit_and(py::handle a, py::handle b) {
    PyObject* r = PyNumber_And(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// Whether `a` and `b` are members of one integer flag enumeration whose `__or__` is the
/// host's own (as IntFlag defines it), each value a long long of its own: then `a | b` is
/// `cls(va | vb)`, and `va` and `vb` hold the values.
bool plain_flag_pair(py::handle a, py::handle b, long long& va, long long& vb) {
    PyTypeObject* tp = Py_TYPE(a.ptr());
    // Both operands must have the very same class, since the result is built as a member of that
    // one class.
    if (Py_TYPE(b.ptr()) != tp || !PyLong_Check(a.ptr())) return false;
    if (!g_flag_members.type_keeps(tp, NativeMembers::bit(kOr))) return false;
    int oa = 0, ob = 0;
    va = PyLong_AsLongLongAndOverflow(a.ptr(), &oa);
    vb = PyLong_AsLongLongAndOverflow(b.ptr(), &ob);
    // -1 is a legal value as well as the error return, so only a pending Python exception tells
    // them apart.
    if ((va == -1 || vb == -1) && PyErr_Occurred()) throw py::error_already_set();
    // Values that overflow a long long, or are negative, are left to the Python operator. Two
    // non-negative values cannot produce a negative or overflowing OR.
    return !oa && !ob && va >= 0 && vb >= 0;
}

// Computes `mask & ~flag`. With plain integers, 13 with flag 4 gives 13 & -5 = 9. Clearing a bit
// that is not set changes nothing.
py::object bit_clear(py::handle mask, py::handle flag) {
    PyObject* inv = PyNumber_Invert(flag.ptr());
    if (!inv) throw py::error_already_set();
    return bit_and(mask, py::reinterpret_steal<py::object>(inv));
}

py::object bit_or(py::handle a, py::handle b) {
    long long va = 0, vb = 0;
    // For members valued 5 and 2 of one enumeration this asks for the member valued 7 directly.
    // Mixed types, or a class with its own `__or__`, take the general operator below.
    if (plain_flag_pair(a, b, va, vb)) return enum_member(py::type::handle_of(a), va | vb);
    PyObject* r = PyNumber_Or(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// Whether `(mask & flag).value` is not zero. Members of an integer flag enumeration are
/// integers whose value is that integer: their bits are tested in C++ (the enumeration's own
/// operator makes a member of the result); anything else goes through the operator.
bool bits_shared(py::handle mask, py::handle flag) {
    if (PyLong_Check(mask.ptr()) && PyLong_Check(flag.ptr())) {
        int om = 0, of = 0;
        const long long m = PyLong_AsLongLongAndOverflow(mask.ptr(), &om);
        const long long f = PyLong_AsLongLongAndOverflow(flag.ptr(), &of);
        if ((m == -1 || f == -1) && PyErr_Occurred()) throw py::error_already_set();
        // When either value overflows, its converted number is meaningless, so the test falls
        // through to the operator.
        if (!om && !of) return (m & f) != 0;
    }
    // The result is expected to carry `value`, which holds for flag members; plain integers beyond
    // 64 bits must not be sent here.
    return compare(bit_and(mask, flag).attr("value"), g_bitmask_zero, Py_NE);
}

// With `any_` false every flag must share a bit with the mask; with it true one is enough. For
// mask 6 and flags [2, 8], the first mode gives false at 8 and the second gives true at 2. A zero
// flag shares no bit and so counts as not set.
bool is_enum_flag_set(py::handle mask, py::handle flags, py::handle check_type, py::handle any_) {
    if (!checked_instance(mask, int_flag())) return false;
    const bool check = truth(check_type), any = truth(any_);
    for (py::handle flag : flags_list(flags)) {
        // The class match is tested before the flag check, so with `check_type` on, a value of
        // another class is reported as a mismatch.
        if (check && !same_type(mask, flag)) {
            rreport(ec::FE_00424);
            return false;
        }
        if (!checked_instance(flag, int_flag())) return false;
        const bool set = bits_shared(mask, flag);
        // Both modes stop at the first flag that decides the answer, so later list entries are not
        // even type-checked.
        if (any && set) return true;
        if (!any && !set) return false;
    }
    // Reached when no flag decided the matter. An empty list therefore gives true in the all mode
    // and false in the any mode.
    return !any;
}

/// Adds (or removes) the flags to (from) an enumeration mask; None when a flag is refused.
py::object update_enum_mask(py::handle mask, py::handle flags, py::handle check_type, bool add) {
    if (!checked_instance(mask, int_flag())) return py::none();
    const bool check = truth(check_type);
    // Changes gather in `result` and the caller's mask object stays as it was, so a refusal
    // halfway through the list leaves no partial update behind.
    py::object result = py::reinterpret_borrow<py::object>(mask);
    for (py::handle flag : flags_list(flags)) {
        if (!checked_instance(flag, int_flag())) return py::none();
        // Each flag is compared with the original mask, not with `result`, whose class may depend
        // on the operators applied so far.
        if (check && !same_type(mask, flag)) {
            rreport(add ? ec::FE_00425 : ec::FE_00426);
            return py::none();
        }
        result = add ? bit_or(result, flag) : bit_clear(result, flag);
    }
    return result;
}

// The integer counterpart, with no class match between mask and flags. Mask 12 with flags [1, 4]
// becomes 13 when adding and 8 when removing; an empty list returns the mask itself.
py::object update_int_mask(py::handle mask, py::handle flags, bool add) {
    if (!checked_instance(mask, int_type())) return py::none();
    py::object result = py::reinterpret_borrow<py::object>(mask);
    for (py::handle flag : flags_list(flags)) {
        if (!checked_instance(flag, int_type())) return py::none();
        result = add ? bit_or(result, flag) : bit_clear(result, flag);
    }
    return result;
}

// Splits a mask into its single bits, lowest first: 10 has bit length 4, so 1, 2, 4 and 8 are
// tried and [2, 8] is returned. Zero gives an empty list, while a refused mask gives None.
py::object integer_bit_flags(py::handle mask) {
    py::list kinds;
    kinds.append(int_type());
    kinds.append(int_flag());
    if (!checked_instance(mask, int_type(), kinds)) return py::none();
    // A flag member is replaced by its plain value, so that the tests below run on integers and
    // not through the enumeration's operators.
    py::object value =
        py::isinstance(mask, int_flag()) ? py::object(mask.attr("value")) : py::reinterpret_borrow<py::object>(mask);
    py::list bits;
    if (!truth(value)) return bits;
    const long long n = value.attr("bit_length")().cast<long long>();
    py::int_ one(1);
    for (long long i = 0; i < n; ++i) {
        // The shift is made on Python integers, so masks wider than 64 bits work too.
        PyObject* b = PyNumber_Lshift(one.ptr(), py::int_(i).ptr());
        if (!b) throw py::error_already_set();
        py::object bit = py::reinterpret_steal<py::object>(b);
        if (truth(bit_and(bit, value))) bits.append(bit);
    }
    return bits;
}

}  // namespace

void bind_bit_mask(py::module_& m) {
    // Must come before any OR of flag members, because `plain_flag_pair` asks this table whether a
    // class still has the host's `__or__`.
    g_flag_members.bind(int_flag());
    py::object cls = ClassBuilder(m, "_EBitMask", int_flag())
                         .member("eNone", 0)
                         .unique()
                         .def_static("IsEnumBitFlagSet", &is_enum_flag_set, py::arg("eBitMask_"), py::arg("eBitFlags_"),
                                     py::arg("bCheckTypeMatch_") = true, py::arg("bAny_") = false)
                         .def_static(
                             "IsAnyEnumBitFlagSet",
                             [](py::handle eBitMask_, py::handle eBitFlags_, py::handle bCheckTypeMatch_) {
                                 return is_enum_flag_set(eBitMask_, eBitFlags_, bCheckTypeMatch_, py::bool_(true));
                             },
                             py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true)
                         .def_static(
                             "IsIntegerBitFlagSet",
                             [](py::handle iBitMask_, py::handle iBitFlags_) {
                                 if (!checked_instance(iBitMask_, int_type())) return false;
                                 for (py::handle flag : flags_list(iBitFlags_)) {
                                     if (!checked_instance(flag, int_type())) return false;
                                     // The AND of plain integers has no `value` attribute, so it
                                     // is compared with zero directly. Mask 6 with flags [2, 1]
                                     // fails at 1, since 6 & 1 is 0.
                                     if (compare(bit_and(iBitMask_, flag), g_bitmask_zero, Py_EQ)) return false;
                                 }
                                 return true;
                             },
                             py::arg("iBitMask_"), py::arg("iBitFlags_"))
                         .def_static("GetIntegerBitFlagsList", &integer_bit_flags, py::arg("iBitMask_"))
                         .def_static(
                             "AddEnumBitFlag",
                             [](py::handle eBitMask_, py::handle eBitFlags_, py::handle bCheckTypeMatch_) {
                                 return update_enum_mask(eBitMask_, eBitFlags_, bCheckTypeMatch_, true);
                             },
                             py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true)
                         .def_static(
                             "AddIntegerBitFlag",
                             [](py::handle iBitMask_, py::handle iBitFlags_) {
                                 return update_int_mask(iBitMask_, iBitFlags_, true);
                             },
                             py::arg("iBitMask_"), py::arg("iBitFlags_"))
                         .def_static(
                             "RemoveEnumBitFlag",
                             [](py::handle eBitMask_, py::handle eBitFlags_, py::handle bCheckTypeMatch_) {
                                 return update_enum_mask(eBitMask_, eBitFlags_, bCheckTypeMatch_, false);
                             },
                             py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true)
                         .def_static(
                             "RemoveIntegerBitFlag",
                             [](py::handle iBitMask_, py::handle iBitFlags_) {
                                 return update_int_mask(iBitMask_, iBitFlags_, false);
                             },
                             py::arg("iBitMask_"), py::arg("iBitFlags_"))
                         .finish();
    // Can only be read once the class is finished. The global is a bare pointer that owns no
    // reference by itself, which is why the object goes through `keep`.
    g_bitmask_zero = keep(cls.attr("eNone").attr("value"));
}

}  // namespace rv::basetypes2::internal
