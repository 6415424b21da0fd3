// Shared binding toolkit of the engine: module entry points, host-object lookups, and
// the builder of classes whose bases are host or pure-Python classes (enumerations,
// exceptions, host library classes). Every deliverable binds through these helpers.
#pragma once

// pybind11's names of host-object parameters, before pybind11's own functions use them.
#define RV_TOOLKIT_NAMES_ONLY
#include "rv/pyinternals.hpp"
#undef RV_TOOLKIT_NAMES_ONLY

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "rv/hostapi.hpp"

namespace py = pybind11;

/// Marks what the extension-module stubs call in the (hidden-visibility) engine library.
#define RV_EXPORT __attribute__((visibility("default")))

#include "rv/hostran.hpp"

/// Defines the bind function of the deliverable whose main unit this is: `RV_MODULE(m) {...}`.
/// The build names the function after the full dotted module path (RV_BIND_SYMBOL, set
/// per main unit by cmake/RvModule.cmake), so modules of the same last name never clash.
/// Its stub module calls it at init; `m`'s __name__ is already the full dotted path then.
#ifdef RV_BIND_SYMBOL
#define RV_MODULE(m) extern "C" RV_EXPORT void RV_BIND_SYMBOL(py::module_& m)
#else
#define RV_MODULE(m)                                                                                        \
    static_assert(false, "RV_MODULE belongs in the main unit of a deliverable (cmake/Deliverables.cmake)"); \
    [[maybe_unused]] static void rv_misplaced_module(py::module_& m)
#endif

/// Creates extension module `dotted` (its full dotted path) and runs `bind` on it: what
/// every generated stub's init calls. Returns the module, or null with an exception set (a
/// C++ exception from `bind` becomes an ImportError). The first call loads the engine's
/// service modules first (AT_LOAD in cmake/Deliverables.cmake); each module object is made
/// once, also when the set-up imported it during its own import.
extern "C" RV_EXPORT PyObject* rv_create_module(const char* dotted, void (*bind)(py::module_&));

/// The interned host string `s` (a string literal), made on the first pass through the call
/// site and kept for the process's life: `obj.attr(NM("_CleanUp"))`, `rv::is(t, NM("isValid"))`.
/// The one way to name an attribute on a path that runs more than once (an attribute named with
/// a C string makes a new string per call).
/// Each pass adds one to the debug count of names used (`rv::names_used`) while a test
/// (rvtest.toolkit_probe.count_names) has switched counting on.
#define NM(s)                                                     \
    ([]() -> ::pybind11::handle {                                 \
        static const ::rv::Kept rv_nm_ = ::rv::Kept::interned(s); \
        if (::rv::names_counted()) ::rv::count_name(s);           \
        return rv_nm_.get();                                      \
    }())

namespace rv {

/// The debug count of attribute names used through NM (the look-ups by name of the engine's
/// paths): off unless switched on, then counted from every thread. Benchmarks and tests read
/// it per operation through rvtest.toolkit_probe.
RV_EXPORT extern std::atomic<bool> g_count_names;
inline bool names_counted() { return g_count_names.load(std::memory_order_relaxed); }
RV_EXPORT void count_name(const char* name);
/// The count so far; `reset` sets it back to zero (with the count of each name).
RV_EXPORT unsigned long long names_used(bool reset = false);
/// The count of each name so far (name, count).
RV_EXPORT std::vector<std::pair<std::string, unsigned long long>> names_used_by_name();

/// A host object held for the life of the process: set once with the GIL held, never
/// decref'd (so nothing runs after the interpreter is gone at exit), read as a handle.
/// The one way the engine keeps classes, members, names and other host objects in C++
/// globals and statics. Reads need the GIL like any use of the object; a Kept set before
/// any other thread can see it (at module load) is read without further synchronisation.
class Kept {
public:
    constexpr Kept() = default;
    /// Takes over `o`.
    explicit Kept(py::object o) : ptr_(o.release().ptr()) {}
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    /// Takes over `o`; a Kept is set once (setting it again is a fault of the caller).
    void set(py::object o) {
        lockorder::assert_gil_held();
        if (ptr_) throw std::logic_error("rv::Kept set twice");
        ptr_ = o.release().ptr();
    }
    /// Takes over `o` unless a value is kept already (then `o` is dropped) and returns the
    /// kept value: the one way to keep a value made lazily at its first use. Making it calls
    /// the host, which may switch the GIL to another thread doing the same first use, and the
    /// path may run again (a second framework start in one process); both keep the first.
    py::handle keep(py::object o) {
        lockorder::assert_gil_held();
        if (!ptr_) ptr_ = o.release().ptr();
        return ptr_;
    }
    py::handle get() const { return ptr_; }
    operator py::handle() const { return ptr_; }
    PyObject* ptr() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    /// The interned host string `s`, for attribute look-ups on hot paths:
    /// `static const rv::Kept kName = rv::Kept::interned("_CleanUp");`.
    static Kept interned(const char* s) {
        PyObject* o = PyUnicode_InternFromString(s);
        if (!o) throw py::error_already_set();
        return Kept(py::reinterpret_steal<py::object>(o));
    }

private:
    PyObject* ptr_ = nullptr;
};

/// A host object made on its first use and kept for the process's life (a class on a host base
/// that only a later call needs, an object of a host module that a module's init would otherwise
/// import): made once however many threads ask at the same time. The first asker makes it;
/// another thread that asks meanwhile waits until it is made (GIL released) and gets the same
/// object; a making that fails leaves it unmade for the next asker. Call with the GIL held;
/// `make` may run any Python code but must not ask for the same value (a RuntimeError).
class RV_EXPORT Lazy {
public:
    Lazy() = default;
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    template <class F>
    py::handle get(F&& make) {
        if (value_) return value_;
        return make_once(std::function<py::object()>(std::forward<F>(make)));
    }
    /// The value, or a null handle while it is not made.
    py::handle made() const { return value_; }

private:
    py::handle make_once(const std::function<py::object()>& make);
    Kept value_;
    bool making_ = false;
    std::thread::id maker_;
};

/// A name of a module whose value is made on its first look-up; `make` answers it (the same
/// object each time: keep it in a Lazy or a Kept).
struct LazyName {
    const char* name;
    std::function<py::object()> make;
};

/// A LazyName for attribute `attr` of host module `module` (rv::host: imported at the first
/// look-up).
RV_EXPORT LazyName lazy_host_name(const char* name, const char* module, const char* attr);

/// Binds the module `__getattr__` and `__dir__` that give `names` (see LazyName): the first
/// look-up of one makes it and stores it in the module, where later look-ups find it; dir()
/// lists them from the start. For a module whose init would otherwise import a host module
/// that only some of its users need.
RV_EXPORT void lazy_names(py::module_& m, std::vector<LazyName> names);

/// Raises the error of a C++ call path that reached engine module `module`'s state
/// before the module was loaded (a fault of the caller's module; never imports it).
[[noreturn]] RV_EXPORT void not_loaded(const char* module);

/// The state `k` that engine module `module` sets up at load; see not_loaded.
inline py::handle loaded(const Kept& k, const char* module) {
    if (!k) not_loaded(module);
    return k;
}

/// Attribute `attr` of host module `module`, imported once per process and kept for its
/// life. Call with the GIL held. For hot paths: no import machinery after the first call.
RV_EXPORT py::handle host(const char* module, const char* attr);

/// The host module `module` itself, imported once and kept.
RV_EXPORT py::handle host_module(const char* module);

/// Raises `cls(args...)` as a Python exception from C++ (the call never returns).
template <class... Args>
[[noreturn]] void raise(py::handle cls, Args&&... args) {
    py::object inst = cls(std::forward<Args>(args)...);
    PyErr_SetObject(cls.ptr(), inst.ptr());
    throw py::error_already_set();
}

/// Binds `f(self, ...)` as the __init__ of a class bound with py::class_ whose instances
/// hold their C++ state from allocation on (rv::neutral_state, basetypes2::object_class):
/// __init__ fills that state, it never constructs it. Bound under the name `_init`, so that
/// pybind11 does not take it for a constructor of its own (which would skip it silently on
/// an instance that has state). This is the one way an engine class with C++ state binds
/// its __init__.
template <class Cls, class F, class... Extra>
void def_init(Cls& cls, F&& f, const Extra&... extra) {
    cls.attr("__init__") = py::cpp_function(std::forward<F>(f), py::name("_init"), py::is_method(cls), extra...);
}

/// A private class member name as the host would mangle `__name` inside class `cls`.
RV_EXPORT std::string mangle(const char* cls, const char* name);

/// Writes `text` whole to the process's standard error descriptor (not `sys.stderr`, which the
/// application may have replaced, nor any Python code), retrying a write an interrupt cut short;
/// gives up silently where the descriptor takes no more. No GIL needed.
RV_EXPORT void write_to_stderr_fd(const std::string& text);

/// Binds `get(self)` as the read-only property `name` of `cls` (with `set(self, value)` as its
/// setter when given): the getter is a host function (METH_O) that the host calls directly,
/// without the binding layer's argument dispatch. For queries read on every step.
RV_EXPORT void def_getter(py::handle cls, const char* name, std::function<py::object(py::handle)> get,
                          py::object set = py::none());
/// The property object def_getter binds (for a namespace built before its class).
RV_EXPORT py::object host_getter(const char* name, std::function<py::object(py::handle)> get,
                                 py::object set = py::none());

/// A getter's result as an object (host objects as they are, C++ values cast).
template <class T>
py::object as_object(T&& v) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return py::reinterpret_borrow<py::object>(v);
    else if constexpr (std::is_convertible_v<T, py::object>)
        return py::object(std::forward<T>(v));
    else
        return py::cast(std::forward<T>(v));
}

/// Builds a class whose bases are host or pure-Python classes, the way a class statement
/// does: the metaclass prepares the namespace (an enumeration's own namespace for enum
/// bases, so plain values become members in declaration order), the namespace is filled,
/// and the metaclass creates the class with full dotted __module__ and __qualname__.
/// Methods that need the finished class (instance methods, __init__) are attached right
/// after creation. `scope` is a module or an enclosing class; the class is set on it.
///
/// Rules: never bind a callable named __init__ or __setstate__ directly (pybind11 treats
/// those names as constructors); use def_init, which binds under another name.
class RV_EXPORT ClassBuilder {
public:
    ClassBuilder(py::handle scope, const char* name, py::handle bases);

    /// A namespace entry: data, a descriptor, or (for enumerations) a member.
    ClassBuilder& attr(const char* name, py::object value);
    /// An enumeration member, in declaration order. The members are made after the class, by the
    /// steps the enumeration metaclass takes per member, without its per-member work in the class
    /// statement (about 10 us a member at import). The class is the same as a class statement
    /// makes: the same members, names, values, order, aliases, member attributes and class
    /// attributes, so lookups, iteration and pickling answer alike. Where that short way does not
    /// apply (no plain enumeration metaclass, a flag class, a name a base defines, a name given
    /// twice) the members go into the namespace, as in a class statement. The class itself is
    /// made by the host's fast construction of its own enumerations where it gives the same
    /// class (see finish()).
    ClassBuilder& member(const char* name, long long value) {
        bulk_.emplace_back(name, value);
        return *this;
    }
    /// The same as member() (the name of the enumerations of hundreds of members).
    ClassBuilder& bulk_member(const char* name, long long value) { return member(name, value); }
    /// Puts the members into the namespace, as a class statement does (the way member() compares
    /// against).
    ClassBuilder& members_in_namespace() {
        in_namespace_ = true;
        return *this;
    }
    /// Fixed attribute set of the instances.
    ClassBuilder& slots(const std::vector<std::string>& names);
    /// Applies enum.unique to the created enumeration.
    ClassBuilder& unique() {
        unique_ = true;
        return *this;
    }

    /// Read-only property computed by `getter(self)`: a host-function getter when `getter`
    /// takes the handle of `self` (no argument dispatch on each read), else a bound function.
    template <class F>
    ClassBuilder& def_property_readonly(const char* name, F&& getter) {
        if constexpr (std::is_invocable_v<std::decay_t<F>&, py::handle>)
            return attr(name, host_getter(name, [g = std::decay_t<F>(std::forward<F>(getter))](
                                                    py::handle self) mutable { return as_object(g(self)); }));
        else
            return attr(name, host("builtins", "property")(py::cpp_function(std::forward<F>(getter), py::name(name))));
    }
    /// Read-only boolean property of an integer-enumeration member: its value equals `value`.
    ClassBuilder& def_is(const char* name, long long value) {
        return def_property_readonly(name, [value](py::handle self) {
            long long v = PyLong_AsLongLong(self.ptr());
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            return v == value;
        });
    }
    /// Static method (no implicit first argument).
    template <class F, class... Extra>
    ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
        return attr(name,
                    host("builtins", "staticmethod")(py::cpp_function(std::forward<F>(f), py::name(name), extra...)));
    }
    /// Class method: `f(cls, ...)`.
    template <class F, class... Extra>
    ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
        return attr(name,
                    host("builtins", "classmethod")(py::cpp_function(std::forward<F>(f), py::name(name), extra...)));
    }
    /// Instance method `f(self, ...)`, attached after the class exists.
    template <class F, class... Extra>
    ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
        std::string n(name);
        after_.emplace_back([n, f = std::forward<F>(f), extra...](py::object& cls) mutable {
            cls.attr(n.c_str()) = py::cpp_function(std::move(f), py::name(n.c_str()), py::is_method(cls), extra...);
        });
        return *this;
    }
    /// __init__, bound under the name `_init` (see the class rule above).
    template <class F, class... Extra>
    ClassBuilder& def_init(F&& f, const Extra&... extra) {
        after_.emplace_back([f = std::forward<F>(f), extra...](py::object& cls) mutable {
            cls.attr("__init__") = py::cpp_function(std::move(f), py::name("_init"), py::is_method(cls), extra...);
        });
        return *this;
    }

    /// Creates the class, sets it on the scope and returns it. An enumeration on the plain
    /// enumeration metaclass whose members all came through member() (names new to the
    /// namespace and the base, no `_order_`, `_ignore_` or `__new__`, a flag base keeping any
    /// bits) is made by the host's fast construction (hostapi::simple_enum), which gives the
    /// class the class statement gives without the metaclass's per-class steps; any other class
    /// by its metaclass, as a class statement.
    py::object finish();

private:
    py::handle scope_;
    std::string name_;
    std::string qualname_;
    py::object module_name_;
    py::object bases_;
    py::object meta_;
    py::object ns_;
    std::vector<std::function<void(py::object&)>> after_;
    std::vector<std::pair<std::string, long long>> bulk_;
    bool unique_ = false;
    bool in_namespace_ = false;
    bool enum_ns_ = false;  // ns_ is the enumeration namespace of the host's enum metaclass
    bool bulk_fits() const;
    bool simple_fits() const;
    py::object make_simple();
    void flush_members();
    void add_bulk_members(py::object& cls);
};

/// The member name of an enumeration member without its first character. Raises the
/// host's TypeError for a flag value that has no name.
RV_EXPORT py::object compact_name(py::handle member);

/// `cls(value)` of an enumeration: the member (or flag combination) its value map holds, which
/// is what the call answers for that value, without the call; the call itself for a value the
/// map does not hold yet.
RV_EXPORT py::object enum_member(py::handle cls, long long value);

/// The host's truth test of `o` (its errors propagate).
inline bool truth(py::handle o) {
    // The two booleans answered without the call (most truth values asked are one of them).
    if (o.ptr() == Py_True) return true;
    if (o.ptr() == Py_False) return false;
    if (!hostran::plain(o.ptr())) hostran::advance();  // (its class's __bool__ or __len__ may run)
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// The host's rich comparison `a op b` as a boolean (op: Py_EQ, Py_NE, Py_LT, ...).
inline bool compare(py::handle a, py::handle b, int op) {
    if (!hostran::plain(a.ptr()) || !hostran::plain(b.ptr())) hostran::advance();  // (an __eq__... may run)
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// The attribute `name` of `obj`, or None when it is missing (other errors propagate).
/// A missing attribute costs no exception object on the common (generic) look-up path.
inline py::object getattr_or_none(py::handle obj, py::handle name) {
    hostran::note_read_of(obj.ptr());
    PyObject* v = nullptr;
    if (hostapi::lookup_attr(obj.ptr(), name.ptr(), &v) < 0) throw py::error_already_set();
    return v ? py::reinterpret_steal<py::object>(v) : py::none();
}

/// Whether attribute `name` of `obj` is true by the host's truth test; a missing attribute
/// answers false (other errors propagate). The one attribute query of the engine: name the
/// attribute with NM (`rv::is(task, NM("isValid"))`).
inline bool is(py::handle obj, py::handle name) { return truth(getattr_or_none(obj, name)); }

/// Attribute `name` of `obj` read by name (a property or `__getattr__` of the object's class may
/// run Python code: a road of rv/hostran.hpp). Missing raises AttributeError.
inline py::object by_name(py::handle obj, py::handle name) {
    hostran::advance();
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

/// Calls the member `name` of `obj` by name (a road of rv/hostran.hpp). Positional arguments alone
/// (C++ values made host objects) go the one road of call_method; keyword arguments (`py::arg`)
/// and unpackings (`*args`, `**kwargs`) go through the member read by name and called.
template <class... A>
py::object call_by_name(py::handle obj, py::handle name, A&&... args);

/// Calls the member `name` of `obj` with the host's vectorcall arguments as they are: `args[0]`
/// the object, then `nargs - 1` positional ones and one for each name of the tuple `kwnames` (null:
/// none), by the host's own method call. A road of rv/hostran.hpp (the member may be Python code).
/// Missing raises AttributeError.
inline py::object call_method_vector(py::handle name, PyObject* const* args, size_t nargs, py::handle kwnames = {}) {
    hostran::advance();
    PyObject* r = PyObject_VectorcallMethod(name.ptr(), args, nargs, kwnames.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// Calls the member `name` of `obj` (a host string, an NM or a kept name) with positional host
/// arguments, as call_method_vector does: no bound method is made where the class holds a plain
/// function.
template <class... A>
py::object call_method(py::handle obj, py::handle name, A... args) {
    PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
    return call_method_vector(name, argv, 1 + sizeof...(A));
}

template <class... A>
py::object call_by_name(py::handle obj, py::handle name, A&&... args) {
    if constexpr ((pyinternals::positional_arg<A> && ...)) {
        const std::array<py::object, sizeof...(A)> held{pyinternals::host_arg(std::forward<A>(args))...};
        PyObject* argv[1 + sizeof...(A)] = {obj.ptr()};
        for (size_t i = 0; i < sizeof...(A); ++i) argv[1 + i] = held[i].ptr();
        return call_method_vector(name, argv, 1 + sizeof...(A));
    } else {
        return by_name(obj, name)(std::forward<A>(args)...);
    }
}

/// Calls the host callable `f` (a class, a member already read) with the host's vectorcall
/// arguments as they are: `nargs` positional ones (PY_VECTORCALL_ARGUMENTS_OFFSET may be set), then
/// one for each name of the tuple `kwnames` (null: none). A road of rv/hostran.hpp (its code may be
/// Python code). Application code that may block or end the thread goes through call_app
/// (rv/sync.hpp) instead.
inline py::object call_host_vector(py::handle f, PyObject* const* args, size_t nargs, py::handle kwnames = {}) {
    hostran::advance();
    PyObject* r = PyObject_Vectorcall(f.ptr(), args, nargs, kwnames.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// Calls the host callable `f` with positional host arguments, as call_host_vector does.
template <class... A>
py::object call_host(py::handle f, A... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return call_host_vector(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

/// Attribute `name` of `obj` read by name as by_name does (a road of rv/hostran.hpp), or None when
/// it is missing (other errors propagate): where the read is to be made by name whatever the
/// object's class (a class's own attribute, whose descriptor may run Python code).
inline py::object by_name_or_none(py::handle obj, py::handle name) {
    hostran::advance();
    PyObject* v = nullptr;
    if (hostapi::lookup_attr(obj.ptr(), name.ptr(), &v) < 0) throw py::error_already_set();
    return v ? py::reinterpret_steal<py::object>(v) : py::none();
}

/// The host's class test `isinstance(o, cls)` (its errors propagate): anything but `o` of exactly
/// the class `cls` is asked of the class's `__instancecheck__`, which may be Python code (an
/// abstract base's): a road of rv/hostran.hpp.
inline bool instance_of(py::handle o, py::handle cls) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())) == cls.ptr()) return true;
    hostran::advance();
    const int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// Sets attribute `name` of `obj` to `value` by name (a property's setter or the class's
/// `__setattr__` may run Python code, and the value it replaces may be let go of: a road of
/// rv/hostran.hpp).
inline void set_by_name(py::handle obj, py::handle name, py::handle value) {
    hostran::advance();
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

/// The value of `key` in dictionary `d` (borrowed; null when missing, errors propagate). A key
/// that is not an exact int or str may run its class's `__hash__` and `__eq__` (a road of
/// rv/hostran.hpp).
inline PyObject* dict_item(py::handle d, py::handle key) {
    PyObject* k = key.ptr();
    if (!PyLong_CheckExact(k) && !PyUnicode_CheckExact(k)) hostran::advance();
    PyObject* v = PyDict_GetItemWithError(d.ptr(), k);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

/// Lets go of `o` (left empty). Where it held the last reference to an object that is not a plain
/// value, the object's `__del__` (or that of what it holds) may run: a road of rv/hostran.hpp.
inline void release(py::object& o) {
    PyObject* p = o.ptr();
    if (p && Py_REFCNT(p) == 1 && !hostran::plain(p)) hostran::advance();
    o = py::object();
}

/// Runs `f`; a C++ exception other than a host one leaves it as the host's RuntimeError (its
/// text the exception's), so that a guard around the call sees every failure as a host
/// exception. Host exceptions pass unchanged.
template <class F>
void as_host_error(F&& f) {
    try {
        f();
    } catch (py::error_already_set&) {
        throw;
    } catch (const std::exception& x) {
        PyErr_SetString(PyExc_RuntimeError, x.what());
        throw py::error_already_set();
    }
}

/// Parks the calling thread until the process is gone: for a thread that the host ends while
/// the interpreter finalises (it holds no GIL then), which may neither take the GIL back nor
/// unwind through engine frames.
[[noreturn]] inline void park_for_exit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

/// Sets the host's error for the exception being handled (call it only inside a catch block that
/// is not a forced unwind's): a host exception as it is, a pybind11 exception of a host type as that
/// type, any other C++ exception as a RuntimeError carrying its what() text, one of no standard
/// type as a RuntimeError saying so. The one translation of c_entry and report_unraisable. GIL held.
RV_EXPORT void set_host_error_of_handled() noexcept;

/// Reports the exception being handled as unraisable: call it only inside a catch block (with no
/// exception being handled the process ends). The host's hook (sys.unraisablehook) gets it with
/// `where`, the site's words, as its object: a host exception as it is, a pybind11 exception of
/// a host type (py::value_error, ...) as that type, any other C++ exception as a RuntimeError
/// carrying its what() text, one of no standard type as a RuntimeError saying so. The error
/// indicator is left as it was; the hook may run Python code (a road of rv/hostran.hpp). Nothing
/// leaves it; a thread that the host ends meanwhile (at the interpreter's exit) is parked. Called
/// with the GIL held, like every use of the host.
RV_EXPORT void report_unraisable(const char* where) noexcept;

/// Runs `step` where an error cannot be raised to anybody (a destructor, a scope's or a pass's
/// end, an exit hook): whatever it throws, the host's exception or any C++ one, is reported by
/// report_unraisable(where) and goes no further, so a noexcept scope may run it. Answers whether
/// `step` ended without an exception. Called with the GIL held (the report needs it). With
/// report_unraisable, the one way the engine reports an unraisable error (tools/check_layers.py
/// refuses a bare `discard_as_unraisable` outside src/toolkit/).
template <class F>
bool run_reporting_unraisable(const char* where, F&& step) noexcept {
    lockorder::assert_gil_held();
    try {
        step();
        return true;
    } catch (...) {
        report_unraisable(where);
        return false;
    }
}

/// Runs `body` (which returns a new reference) for a function that the host calls directly
/// (a type slot, a PyMethodDef entry, a vectorcall entry): C++ exceptions become the host's,
/// and the result is null with the error set. Hot paths bind such functions to skip the
/// binding layer's argument dispatch.
template <class Body>
PyObject* c_entry(Body&& body) noexcept {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        park_for_exit();  // the host ends this thread (at exit): it may not unwind out of here
    } catch (...) {
        set_host_error_of_handled();
    }
    return nullptr;
}

/// The single parameter `name` of a METH_FASTCALL | METH_KEYWORDS function `func`, given by
/// position or by keyword; `dflt` when it is not given (null: it is required). Null with the
/// host's TypeError for any other arguments.
inline PyObject* fastcall_arg(const char* func, const char* name, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, PyObject* dflt = nullptr) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw == 0 && dflt) return dflt;
    if (nargs + nkw != 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes %s1 argument (%zd given)", func, dflt ? "at most " : "exactly ",
                     nargs + nkw);
        return nullptr;
    }
    if (nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), name) != 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func,
                     PyTuple_GET_ITEM(kwnames, 0));
        return nullptr;
    }
    return args[0];
}

template <auto F>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    return c_entry([&] {
        if constexpr (std::is_void_v<decltype(F(py::handle(self)))>) {
            F(py::handle(self));
            Py_RETURN_NONE;
        } else {
            return py::object(F(py::handle(self))).release().ptr();
        }
    });
}

/// Sets the host method described by `def` (which must outlive the class: a static) as the
/// member `def.ml_name` of class `cls`; answers the method's descriptor.
inline py::object set_host_method(py::handle cls, PyMethodDef& def) {
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def);
    if (!descr) throw py::error_already_set();
    py::object method = py::reinterpret_steal<py::object>(descr);
    cls.attr(def.ml_name) = method;
    return method;
}

/// Binds `F(self)` (a function of a py::handle, no other parameter) as the method `name` of
/// class `cls`, called by the host directly (METH_NOARGS): for hooks and queries on hot paths.
/// One name per function F.
template <auto F>
void def_noargs(py::handle cls, const char* name) {
    static PyMethodDef def = {name, &noargs_entry<F>, METH_NOARGS, nullptr};
    set_host_method(cls, def);
}

/// The hash of an object made of `fields`: the host's hash of the sum (wrapping, 64 bits) of
/// the fields' hashes, as an int. Raises the host's TypeError for an unhashable field.
inline py::int_ hash_sum(std::initializer_list<py::handle> fields) {
    std::uint64_t sum = 0;
    for (py::handle o : fields) {
        Py_hash_t h = PyObject_Hash(o.ptr());
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        sum += static_cast<std::uint64_t>(h);
    }
    py::int_ total(static_cast<long long>(static_cast<std::int64_t>(sum)));
    Py_hash_t h = PyObject_Hash(total.ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return py::int_(static_cast<long long>(h));
}

/// Integer value of an integer-enumeration member (or any int).
inline long long int_value(py::handle member) {
    long long v = PyLong_AsLongLong(member.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

/// An id that engine tables key by its integer value, read as a key: an int of a class of its own
/// (a subclass, an enumeration member) as a new exact int of its value, read from its digits, so
/// that none of the class's code runs (its `__hash__`, `__eq__`, `__index__`); an exact int, a bool
/// and anything that is no int as it is. Read before a lock is taken: a look-up under the lock then
/// hashes and compares the exact int alone.
inline py::object int_key(py::handle id) {
    PyObject* o = id.ptr();
    if (PyLong_CheckExact(o) || !PyLong_Check(o) || PyBool_Check(o)) return py::reinterpret_borrow<py::object>(id);
    PyObject* v = PyNumber_Index(o);  // (an int's own digits copied: no method of its class is called)
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

/// Integer value of an int (or an integer-enumeration member) given by a caller: a value
/// beyond the native range is held at its nearer bound (LLONG_MAX or LLONG_MIN), so that it
/// compares and counts like the host's integer of that size. Raises only for a non-integer.
inline long long saturated_int(py::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

/// Holds back SIGINT's Python handler on the main thread for a stretch that an interrupt must
/// not cut in two: the handler is swapped for one that records the signal, and `release` puts
/// it back and answers whether a signal came meanwhile (the caller raises or books it). Nothing
/// is held on another thread, under the default action or an ignored signal, or inside a stretch
/// already held (the outer holder then answers for the signal). Making one calls the host and
/// may raise, e.g. a KeyboardInterrupt that lands during the swap.
class SigintHeld {
public:
    SigintHeld();
    SigintHeld(const SigintHeld&) = delete;
    SigintHeld& operator=(const SigintHeld&) = delete;
    /// A way out that did not release (a C++ failure): the handler goes back silently.
    ~SigintHeld();
    /// Puts the handler back (a signal still pending then runs the recorder); answers whether a
    /// signal came while it was held. Answers false when nothing was held.
    bool release();
    /// Puts the handler back and, when a signal came while it was held, runs the handler as for a
    /// signal arriving now: what it raises (a KeyboardInterrupt) leaves this call.
    void release_and_deliver();
    /// Puts the handler back on a way out with an exception: a signal that came while it was held
    /// is made pending again, so its handler runs at the caller's next check.
    void release_for_later();

private:
    py::object signal_, handler_;
};

/// Runs `step()` with SIGINT held and answers its result; a signal that came meanwhile is then
/// delivered. When its handler raises (a KeyboardInterrupt), `undo()` runs first (it takes back
/// what the step left), then the exception leaves. When the step raises, a signal that came
/// meanwhile is raised at the caller's next check. Making the hold may raise a KeyboardInterrupt
/// that lands during the swap: the step has then not run.
template <class Step, class Undo>
auto run_sigint_held(Step step, Undo undo) -> decltype(step()) {
    SigintHeld held;
    auto run = [&] {
        try {
            return step();
        } catch (py::error_already_set&) {
            held.release_for_later();
            throw;
        }
    };
    auto deliver = [&] {
        try {
            held.release_and_deliver();
        } catch (py::error_already_set&) {
            undo();
            throw;
        }
    };
    if constexpr (std::is_void_v<decltype(step())>) {
        run();
        deliver();
    } else {
        auto result = run();
        deliver();
        return result;
    }
}

/// Makes `held` for a stretch that must be held even when a KeyboardInterrupt lands during the
/// swap itself: tried again, three times at most, `on_interrupt()` called for each interrupt that
/// cut a try short (other errors leave). `held` stays empty when every try was cut short.
template <class OnInterrupt>
void hold_sigint_despite_interrupts(std::optional<SigintHeld>& held, OnInterrupt on_interrupt) {
    for (int attempt = 0; attempt < 3 && !held; ++attempt) {
        try {
            held.emplace();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            on_interrupt();
        }
    }
}

}  // namespace rv
