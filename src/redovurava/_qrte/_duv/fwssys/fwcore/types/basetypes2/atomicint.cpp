// Object model: the atomic integer.
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/sync.hpp"

namespace rv::basetypes2::internal {
namespace {

/// Holds the lock for a scope (taken with the GIL held, the GIL released only to block).
using Hold = LockGuard<RecursiveLock>;

/// An integer, or an alias of another value carrier, behind a re-entrant native lock.
/// Lock rule: the lock guards the carried object alone and is held for C++ steps only; what
/// runs Python code (the alias target's value and name, comparisons, an int subclass's
/// arithmetic, formatting) runs after it is given back, on what was read under it. So no other
/// lock is taken while it is held, and two objects never hold theirs at once.
/// The lock itself lives as long as the object; CleanUp only makes it unavailable.
struct AtomicInteger {
    RecursiveLock lock{lockorder::Rank::atomic_int};
    bool live = false;  ///< set by __init__; false again after CleanUp: the lock reads as None
    bool alias = false;
    py::object v = py::none();
};

PyTypeObject* g_type = nullptr;
enum Member { kIncrement };
NativeMembers g_members("_AtomicInteger", {"Increment"}, NativeMembers::Classes::exact);
// The attribute names (the texts of eMisc_Value and eMisc_Name), set when the class is bound.
Kept kValue, kName;

/// The C++ part of `self` (an _AtomicInteger or subclass instance).
AtomicInteger& part(PyObject* self) {
    if (Py_TYPE(self) == g_type) return *pyinternals::simple_part<AtomicInteger>(self);
    return live_part<AtomicInteger>(self);
}

/// The object's lock; after CleanUp the host's AttributeError of a missing lock.
RecursiveLock& live_lock(AtomicInteger& a) {
    if (!a.live) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'acquire'");
        throw py::error_already_set();
    }
    return a.lock;
}

py::object get(py::handle obj, const Kept& name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// What an object carries, read under its lock: its value, or the carrier it is an alias of.
struct Carried {
    bool alias = false;
    py::object v;
};

Carried carried(AtomicInteger& a);

/// The value of what `c` carries: the value itself, or the alias target's (read by name).
py::object effective(const Carried& c) { return c.alias ? get(c.v, kValue) : c.v; }

/// The target's name when `c` is an alias of a named carrier, else None.
py::object target_name(const Carried& c) {
    if (!c.alias) return py::none();
    if (lookup(c.v, kName.ptr()).is_none()) return py::none();
    return get(c.v, kName);
}

void atomic_init(AtomicInteger& a, py::handle value) {
    a.live = true;
    a.alias = false;
    a.v = py::none();
    if (value.is_none()) {
        a.v = py::int_(0);
    } else if (PyLong_Check(value.ptr())) {
        a.v = py::reinterpret_borrow<py::object>(value);
    } else if (lookup(value, kValue.ptr()).is_none()) {
        rreport(ec::FE_00420);
    } else {
        checked_instance(get(value, kValue), int_type());
        a.alias = true;
        a.v = py::reinterpret_borrow<py::object>(value);
    }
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
    // The host's integers and booleans carry no `value`: no look-up needed.
    if (PyLong_CheckExact(other.ptr()) || PyBool_Check(other.ptr()))
        return {0, py::reinterpret_borrow<py::object>(other)};
    if (lookup(other, kValue.ptr()).is_none()) {
        if (!checked_instance(other, int_type())) return {-3, {}};
        return {0, py::reinterpret_borrow<py::object>(other)};
    }
    return {0, get(other, kValue)};
}

int compare_with(AtomicInteger& a, const Operand& op) {
    if (op.code) return op.code;
    py::object own = effective(carried(a));
    if (compare(own, op.value, Py_LT)) return -1;
    if (compare(own, op.value, Py_GT)) return 1;
    return 0;
}

bool atomic_compare(PyObject* self, PyObject* other, int op) {
    AtomicInteger& a = part(self);
    live_lock(a);
    Operand operand = operand_of(other);
    const int c = compare_with(a, operand);
    switch (op) {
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

/// The step of a value that is an exact int within 64 bits whose result is too, as a C++ step
/// (the new value, also returned); null, nothing done, for any other value.
PyObject* plain_step(AtomicInteger& a, bool up) {
    if (!PyLong_CheckExact(a.v.ptr())) return nullptr;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(a.v.ptr(), &overflow);
    if (overflow || x == (up ? LLONG_MAX : LLONG_MIN)) return nullptr;
    PyObject* r = PyLong_FromLongLong(up ? x + 1 : x - 1);
    if (!r) throw py::error_already_set();
    a.v = py::reinterpret_steal<py::object>(r);
    return a.v.inc_ref().ptr();
}

PyObject* atomic_step(PyObject* self, ec::Code alias_code, bool up) {
    AtomicInteger& a = part(self);
    if (a.alias) {
        rreport(alias_code);
        Py_RETURN_NONE;
    }
    RecursiveLock& lock = live_lock(a);
    // The value is read and written only with the GIL held, and a plain step runs no Python code
    // and keeps the GIL throughout. So while no thread holds the lock (or this one does), the step
    // is as if made under it: a holder that took it without the GIL reads the value only once it
    // has the GIL back, after the step. A lock another thread holds is waited for below.
    if (lock.level() == 0 || lock.owned())
        if (PyObject* r = plain_step(a, up)) return r;
    static const Kept one(py::int_(1));
    for (;;) {
        py::object before;
        {
            Hold hold(lock);
            if (PyObject* r = plain_step(a, up)) return r;
            before = a.v;
        }
        // Any other value (an int subclass's arithmetic may run Python code) is stepped outside
        // the lock and stored only if nothing was stored meanwhile; else the step is made again.
        PyObject* r = up ? PyNumber_Add(before.ptr(), one.ptr()) : PyNumber_Subtract(before.ptr(), one.ptr());
        if (!r) throw py::error_already_set();
        py::object after = py::reinterpret_steal<py::object>(r);
        Hold hold(lock);
        if (!a.v.is(before)) continue;
        a.v = after;
        return after.release().ptr();
    }
}

/// SetValue. On an alias, a new value that carries no value is reported by the base
/// utilities and not stored (the result is then None): the alias keeps its target. The
/// check runs before the own lock is taken (see the lock rule).
PyObject* atomic_set(PyObject* self, PyObject* value) {
    AtomicInteger& a = part(self);
    RecursiveLock& lock = live_lock(a);
    if (a.alias && lookup(value, kValue.ptr()).is_none()) {
        basekit::get_attribute(value, text(tid::eMisc_Value));
        Py_RETURN_NONE;
    }
    Carried now;
    py::object replaced;  // let go of after the lock is given back (its release may run a __del__)
    {
        Hold hold(lock);
        replaced = std::exchange(a.v, py::reinterpret_borrow<py::object>(value));
        now = Carried{a.alias, a.v};
    }
    return effective(now).release().ptr();
}

Carried carried(AtomicInteger& a) {
    Hold hold(live_lock(a));
    return Carried{a.alias, a.v};
}

PyObject* atomic_value(PyObject* self) { return effective(carried(part(self))).release().ptr(); }

py::object atomic_str(PyObject* self) {
    const Carried c = carried(part(self));
    py::object value = effective(c);
    py::object name = target_name(c);
    if (!name.is_none()) return text(tid::eMisc_Shared_FmtStr_011).attr("format")(name, value);
    return text(tid::eMisc_Shared_FmtStr_006).attr("format")(value);
}

// ---------------------------------------------------------------------------------------
// The lock as Python code sees it (`_lock`): acquire and release of the object's own lock.

struct LockView {
    py::object owner = py::none();  ///< the atomic integer, kept alive while the view exists
    RecursiveLock* lock = nullptr;  ///< null in a view made with __new__: it locks nothing
};

/// After a take through the view (`took`): a first-level hold is the application's own, not the
/// engine's, so it leaves the lock order's record and the thread's count of engine locks held
/// (code the application runs under it is its own, and its public calls are not refused; the
/// object's operations hold the lock for C++ steps only).
bool app_holds(LockView& v, bool took) {
    if (took && v.lock->level() == 1) lockorder::given(v.lock, v.lock->rank());
    return took;
}

/// Before the view gives back the application's first-level hold: the hold is entered into the
/// record and the count again, so that the lock's own give (which leaves both) keeps the
/// thread's other holds as they are.
void app_gives(LockView& v) {
    if (v.lock->level() == 1) lockorder::taken(v.lock, v.lock->rank());
}

bool view_acquire(LockView& v, py::handle blocking, double timeout) {
    if (!v.lock) return false;
    if (!truth(blocking)) {
        if (timeout != -1) throw py::value_error("can't specify a timeout for a non-blocking call");
        return app_holds(v, v.lock->try_lock());
    }
    if (timeout < 0 && timeout != -1) throw py::value_error("timeout value must be a non-negative number");
    return app_holds(v, take_lock_until(*v.lock, timeout == -1 ? Deadline() : Deadline::in(timeout)));
}

void view_release(LockView& v) {
    if (!v.lock || !v.lock->owned()) throw std::runtime_error("cannot release un-acquired lock");
    app_gives(v);
    v.lock->unlock();
}

// ---------------------------------------------------------------------------------------
// Entry points called by the host directly (no binding-layer dispatch on the hot paths).

PyObject* m_increment(PyObject* self, PyObject*) {
    return c_entry([&] { return atomic_step(self, ec::FE_00421, true); });
}
PyObject* m_decrement(PyObject* self, PyObject*) {
    return c_entry([&] { return atomic_step(self, ec::FE_00422, false); });
}
PyObject* m_set_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* value = fastcall_arg("SetValue", "value_", args, nargs, kwnames);
    if (!value) return nullptr;
    return c_entry([&] { return atomic_set(self, value); });
}
PyObject* m_clean_up(PyObject* self, PyObject*) {
    return c_entry([&] {
        part(self).live = false;
        Py_RETURN_NONE;
    });
}
PyObject* m_str(PyObject* self, PyObject*) {
    return c_entry([&] { return atomic_str(self).release().ptr(); });
}
PyObject* m_to_string(PyObject* self, PyObject*) { return PyObject_Str(self); }
PyObject* f_value(PyObject*, PyObject* self) {
    return c_entry([&] { return atomic_value(self); });
}
PyObject* f_name(PyObject*, PyObject* self) {
    return c_entry([&] {
        const Carried c = carried(part(self));
        py::object name = target_name(c);
        return (name.is_none() ? py::object(py::str(c.v)) : name).release().ptr();
    });
}

/// The exact class's init slot: `_AtomicInteger(value_=0)` without the binding layer's
/// dispatch (the bound __init__ stays for explicit calls and Python subclasses).
int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    PyObject* value = nullptr;
    if (nargs + nkw > 1) {
        PyErr_Format(PyExc_TypeError, "_AtomicInteger() takes at most 1 argument (%zd given)", nargs + nkw);
        return -1;
    }
    if (nargs == 1) {
        value = PyTuple_GET_ITEM(args, 0);
    } else if (nkw == 1) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyDict_Next(kwargs, &pos, &key, &value);
        if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, "value_") != 0) {
            PyErr_Format(PyExc_TypeError, "_AtomicInteger() got an unexpected keyword argument '%S'", key);
            return -1;
        }
    }
    PyObject* r = c_entry([&] {
        static const Kept zero(py::int_(0));
        atomic_init(part(self), value ? value : zero.ptr());
        Py_RETURN_NONE;
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    return c_entry([&] { return py::bool_(atomic_compare(self, other, op)).release().ptr(); });
}

template <int Op>
PyObject* m_compare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
    PyObject* other = fastcall_arg(kNames[Op], "other_", args, nargs, kwnames);
    if (!other) return nullptr;
    return richcompare(self, other, Op);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef g_methods[] = {
    {"Increment", &m_increment, METH_NOARGS, nullptr},
    {"Decrement", &m_decrement, METH_NOARGS, nullptr},
    {"SetValue", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_set_value)), kFast, nullptr},
    {"CleanUp", &m_clean_up, METH_NOARGS, nullptr},
    {"ToString", &m_to_string, METH_NOARGS, nullptr},
    {"__str__", &m_str, METH_NOARGS, nullptr},
    {"__eq__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_compare<Py_EQ>)), kFast, nullptr},
    {"__ne__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_compare<Py_NE>)), kFast, nullptr},
    {"__lt__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_compare<Py_LT>)), kFast, nullptr},
    {"__le__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_compare<Py_LE>)), kFast, nullptr},
    {"__gt__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_compare<Py_GT>)), kFast, nullptr},
    {"__ge__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_compare<Py_GE>)), kFast, nullptr},
};
PyMethodDef g_value_def = {"value", &f_value, METH_O, nullptr};
PyMethodDef g_name_def = {"name", &f_name, METH_O, nullptr};

}  // namespace

void bind_atomic_integer(py::module_& m) {
    py::class_<AtomicInteger> cls(m, "_AtomicInteger", neutral_state<AtomicInteger>());
    g_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (auto [kept, id] : {std::pair{&kValue, tid::eMisc_Value}, std::pair{&kName, tid::eMisc_Name}}) {
        PyObject* name = text(id).release().ptr();
        PyUnicode_InternInPlace(&name);
        kept->set(py::reinterpret_steal<py::object>(name));
    }
    def_init(
        cls, [](AtomicInteger& a, py::object value_) { atomic_init(a, value_); }, py::arg("value_") = 0);
    py::object module_name = m.attr("__name__");
    for (PyMethodDef* def : {&g_value_def, &g_name_def}) {
        py::object fget = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
        if (!fget) throw py::error_already_set();
        cls.attr(def->ml_name) = host("builtins", "property")(fget);
    }
    for (PyMethodDef& def : g_methods) set_host_method(cls, def);
    cls.attr("__hash__") = py::none();  // equality without a hash: no dictionary keys
    cls.def_property_readonly("_lock", [](py::object self) -> py::object {
        AtomicInteger& a = part(self.ptr());
        if (!a.live) return py::none();
        return py::cast(LockView{self, &a.lock});
    });
    cls.def(
        mangle("_AtomicInteger", "__Compare").c_str(),
        [](py::object self, py::object other_) { return compare_with(part(self.ptr()), operand_of(other_)); },
        py::arg("other_"));
    // The operators and the construction reach their code without a method look-up. (Set after
    // the methods: binding a comparison method or __init__ resets the slot to the generic one.)
    g_type->tp_richcompare = &richcompare;
    g_type->tp_init = &init_slot;
    PyType_Modified(g_type);
    g_members.bind(cls);

    py::class_<LockView>(cls, "_Lock", neutral_state<LockView>())
        .def("acquire", &view_acquire, py::arg("blocking") = true, py::arg("timeout") = -1.0)
        .def("release", &view_release)
        .def("__enter__", [](LockView& v) { return view_acquire(v, py::bool_(true), -1); })
        .def("__exit__", [](LockView& v, py::args) { view_release(v); });
}

}  // namespace rv::basetypes2::internal

namespace rv::basetypes2 {

bool increment_own(py::handle counter, py::object& value) {
    rv::assert_gil_held();
    using namespace internal;
    if (!g_members.cls() || !g_members.keeps(counter, NativeMembers::bit(kIncrement))) return false;
    value = py::reinterpret_steal<py::object>(atomic_step(counter.ptr(), ec::FE_00421, true));
    return true;
}

}  // namespace rv::basetypes2
