// Object model: the atomic integer.
#include <algorithm>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::basetypes2::internal {
namespace {

/// An integer, or an alias of another value carrier, behind a re-entrant host lock.
/// Lock rule: an operation holds its own lock while it reads its alias target (alias
/// before target), never while it reads a comparison operand; a comparison reads the
/// operand's value first, so two objects compared in opposite orders cannot deadlock.
struct AtomicInteger {
    py::object lock = py::none();
    bool alias = false;
    py::object v = py::none();
};

/// Holds a host lock for a scope. The lock object is kept, so that a clean-up that drops
/// it meanwhile does not prevent the release.
class LockHold {
public:
    explicit LockHold(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~LockHold() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock_.ptr());
        PyErr_Restore(t, v, tb);
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    py::object lock_;
};

/// The object's lock; after CleanUp the host's AttributeError of a missing lock.
py::object live_lock(const AtomicInteger& a) {
    if (a.lock.is_none()) py::getattr(a.lock, "acquire");
    return a.lock;
}

py::object effective(const AtomicInteger& a) {
    py::object v = a.v;
    return a.alias ? py::object(v.attr("value")) : v;
}

/// The target's name when the object is an alias of a named carrier, else None.
py::object target_name(const AtomicInteger& a) {
    if (!a.alias) return py::none();
    py::object v = a.v;
    if (lookup(v, text(tid::eMisc_Name).ptr()).is_none()) return py::none();
    return v.attr("name");
}

void atomic_init(AtomicInteger& a, py::handle value) {
    if (value.is_none()) {
        a.v = py::int_(0);
    } else if (PyLong_Check(value.ptr())) {
        a.v = py::reinterpret_borrow<py::object>(value);
    } else if (lookup(value, text(tid::eMisc_Value).ptr()).is_none()) {
        rreport(ec::FE_00420);
    } else {
        checked_instance(value.attr("value"), int_type());
        a.alias = true;
        a.v = py::reinterpret_borrow<py::object>(value);
    }
    a.lock = py::reinterpret_borrow<py::object>(host("threading", "RLock"))();
}

/// The operand value of a comparison; `code` is -2 (None) or -3 (no integer) when there is none.
struct Operand {
    int code = 0;
    py::object value;
};

Operand operand_of(py::handle other) {
    if (other.is_none()) {
        rreport(ec::FE_00423);
        return {-2, {}};
    }
    if (lookup(other, text(tid::eMisc_Value).ptr()).is_none()) {
        if (!checked_instance(other, int_type())) return {-3, {}};
        return {0, py::reinterpret_borrow<py::object>(other)};
    }
    return {0, other.attr("value")};
}

int compare_with(const AtomicInteger& a, const Operand& op) {
    if (op.code) return op.code;
    py::object own = effective(a);
    if (compare(own, op.value, Py_LT)) return -1;
    if (compare(own, op.value, Py_GT)) return 1;
    return 0;
}

template <int Op>
bool atomic_compare(py::object self, py::object other) {
    auto& a = live_part<AtomicInteger>(self);
    py::object lock = live_lock(a);
    Operand op = operand_of(other);
    int c;
    {
        LockHold hold(lock);
        c = compare_with(a, op);
    }
    switch (Op) {
        case Py_EQ:
            return c == 0;
        case Py_NE:
            return c != 0;
        case Py_LT:
            return c <= -1;
        case Py_LE:
            return c <= 0;
        case Py_GT:
            return c == 1;
        default:
            return c >= 0;
    }
}

py::object atomic_step(py::object self, ec::Code alias_code, bool up) {
    auto& a = live_part<AtomicInteger>(self);
    if (a.alias) {
        rreport(alias_code);
        return py::none();
    }
    LockHold hold(live_lock(a));
    py::int_ one(1);
    PyObject* r = up ? PyNumber_Add(a.v.ptr(), one.ptr()) : PyNumber_Subtract(a.v.ptr(), one.ptr());
    if (!r) throw py::error_already_set();
    a.v = py::reinterpret_steal<py::object>(r);
    return a.v;
}

/// SetValue. On an alias, a new value that carries no value is reported by the base
/// utilities and not stored (the result is then None): the alias keeps its target. The
/// check runs before the own lock is taken (see the lock rule).
py::object atomic_set(py::object self, py::object value) {
    auto& a = live_part<AtomicInteger>(self);
    py::object lock = live_lock(a);
    if (a.alias && lookup(value, text(tid::eMisc_Value).ptr()).is_none()) {
        basekit().attr("_GetAttribute")(value, text(tid::eMisc_Value));
        return py::none();
    }
    LockHold hold(lock);
    a.v = std::move(value);
    return effective(a);
}

py::object atomic_str(py::object self) {
    auto& a = live_part<AtomicInteger>(self);
    LockHold hold(live_lock(a));
    py::object value = effective(a);
    py::object name = target_name(a);
    if (!name.is_none()) return text(tid::eMisc_Shared_FmtStr_011).attr("format")(name, value);
    return text(tid::eMisc_Shared_FmtStr_006).attr("format")(value);
}

}  // namespace

void bind_atomic_integer(py::module_& m) {
    py::class_<AtomicInteger> cls(m, "_AtomicInteger");
    cls.def(py::init([](py::object value_) {
                AtomicInteger a;
                atomic_init(a, value_);
                return a;
            }),
            py::arg("value_") = 0);
    cls.def_property_readonly("value", [](py::object self) {
        auto& a = live_part<AtomicInteger>(self);
        LockHold hold(live_lock(a));
        return effective(a);
    });
    cls.def_property_readonly("name", [](py::object self) -> py::object {
        auto& a = live_part<AtomicInteger>(self);
        LockHold hold(live_lock(a));
        py::object name = target_name(a);
        return name.is_none() ? py::object(py::str(a.v)) : name;
    });
    cls.def("Increment", [](py::object self) { return atomic_step(self, ec::FE_00421, true); });
    cls.def("Decrement", [](py::object self) { return atomic_step(self, ec::FE_00422, false); });
    cls.def("SetValue", &atomic_set, py::arg("value_"));
    cls.def("CleanUp", [](py::handle self) {
        auto& a = live_part<AtomicInteger>(self);
        a.lock = py::none();
    });
    cls.def("ToString", [](py::object self) { return py::str(self); });
    cls.def("__str__", &atomic_str);
    cls.def("__eq__", &atomic_compare<Py_EQ>, py::arg("other_"));
    cls.def("__ne__", &atomic_compare<Py_NE>, py::arg("other_"));
    cls.def("__lt__", &atomic_compare<Py_LT>, py::arg("other_"));
    cls.def("__le__", &atomic_compare<Py_LE>, py::arg("other_"));
    cls.def("__gt__", &atomic_compare<Py_GT>, py::arg("other_"));
    cls.def("__ge__", &atomic_compare<Py_GE>, py::arg("other_"));
    cls.def_property_readonly("_lock", [](py::handle self) {
        auto& a = live_part<AtomicInteger>(self);
        return a.lock;
    });
    cls.def(
        mangle("_AtomicInteger", "__Compare").c_str(),
        [](py::object self, py::object other_) {
            return compare_with(live_part<AtomicInteger>(self), operand_of(other_));
        },
        py::arg("other_"));
}

}  // namespace rv::basetypes2::internal
