// The interpreter's private C API (functions whose names begin with an underscore: the host
// does not promise them across versions) is called here only; every unit goes through these
// helpers, so a new interpreter version needs a look at this header alone (checked on 3.11, 3.12
// and 3.13). Where the versions differ, each helper picks its way by PY_VERSION_HEX.
#pragma once

// A unit that reads the interpreter's own state (the interpreter lock's hand-overs, this header's
// last part) defines RV_HOSTAPI_INTERPRETER_STATE and includes this header first: the host's core
// headers that part needs ask for the host's headers in their core form (Py_BUILD_CORE_MODULE, as
// the host's own extension modules build), set here before the first of them. The names of
// rv/pyinternals.hpp's first part then come before pybind11's functions, as rv/toolkit.hpp has them.
#ifdef RV_HOSTAPI_INTERPRETER_STATE
#ifdef Py_PYTHON_H
#error "a unit that defines RV_HOSTAPI_INTERPRETER_STATE includes rv/hostapi.hpp before any other header"
#endif
#define Py_BUILD_CORE_MODULE 1
#define RV_TOOLKIT_NAMES_ONLY
#include "rv/pyinternals.hpp"
#undef RV_TOOLKIT_NAMES_ONLY
#endif

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "rv/gilcheck.hpp"

// The interpreter versions whose headers every helper below was checked against (their
// private functions, struct members and object layouts). Another version stops the build
// here: read each helper against its headers, then widen the range.
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error \
    "rv/hostapi.hpp was checked on CPython 3.11, 3.12 and 3.13 only: check its helpers against this interpreter's headers (private API, struct members, object layouts), then widen the PY_VERSION_HEX range here"
#endif

namespace rv::hostapi {

namespace py = pybind11;

/// Attribute `name` of `o` without an exception object for a missing name: 1 found (`*v` a
/// new reference), 0 missing (`*v` null), -1 error set.
inline int lookup_attr(PyObject* o, PyObject* name, PyObject** v) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, v);  // public from 3.13
#else
    return _PyObject_LookupAttr(o, name, v);  // the same call before 3.13
#endif
}

/// Whether `o` surely has no attribute `name` by the host's own look-up, told without making an
/// AttributeError: a class whose metaclass looks attributes up as the host's type does (its
/// getattro the host's, or `wraps_type`, one that answers from the host's look-up whatever it
/// does not answer itself), where neither the class's nor the metaclass's method resolution order
/// defines `name`; a module of exactly the host's module type whose dictionary holds neither
/// `name` nor a `__getattr__`, and whose type does not define `name`. False where it cannot tell
/// (the caller then reads the attribute). GIL held, no error pending.
inline bool attr_surely_missing(PyObject* o, PyObject* name, getattrofunc wraps_type) {
    PyTypeObject* meta = Py_TYPE(o);
    if (PyType_Check(o)) {
        if (meta->tp_getattro != PyType_Type.tp_getattro && meta->tp_getattro != wraps_type) return false;
        return !_PyType_Lookup(reinterpret_cast<PyTypeObject*>(o), name) && !_PyType_Lookup(meta, name);
    }
    if (meta != &PyModule_Type || !PyUnicode_CheckExact(name)) return false;
    static PyObject* const module_getattr = PyUnicode_InternFromString("__getattr__");  // kept for good
    PyObject* d = PyModule_GetDict(o);  // borrowed; never null for a module of the host's type
    if (!d || !module_getattr) return false;
    const int has_name = PyDict_Contains(d, name), has_hook = PyDict_Contains(d, module_getattr);
    if (has_name != 0 || has_hook != 0) {
        if (has_name < 0 || has_hook < 0) PyErr_Clear();
        return false;
    }
    return !_PyType_Lookup(&PyModule_Type, name);
}

/// Attribute `name` as the type and its bases define it (the method resolution order, no
/// descriptor called, no instance looked at): borrowed, null when no class defines it. No
/// error is set; a pending one may be cleared (a miss of the host's method cache looks the name
/// up in each class's dictionary, which fails while an exception is pending), so callers that
/// may run with one pending (a deallocation) keep it aside or leave the look-up out.
inline PyObject* type_lookup(PyTypeObject* tp, PyObject* name) { return _PyType_Lookup(tp, name); }

/// The type's version tag while it is valid (it changes whenever the type or one of its bases is
/// modified, and the host never gives a tag twice); 0 while it has none (the next type_lookup, or
/// assign_type_version, may give it one). Before 3.13 a tag is valid while the type carries the
/// valid-tag flag; from 3.13 the host no longer sets that flag, and a tag other than 0 is valid.
inline unsigned int type_version(PyTypeObject* tp) {
#if PY_VERSION_HEX >= 0x030D0000
    return tp->tp_version_tag;
#else
    return PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) ? tp->tp_version_tag : 0;
#endif
}

/// The type's version tag, given one first where it has none (as a type_lookup does); 0 when the
/// host gives it none (it has run out of tags, for all types or, from 3.13, for this one after
/// many changes). From 3.12 the host's own call; on 3.11 a type_lookup of a name no class
/// defines. GIL held.
inline unsigned int assign_type_version(PyTypeObject* tp) {
    lockorder::assert_gil_held();
    if (const unsigned int tag = type_version(tp)) return tag;
#if PY_VERSION_HEX >= 0x030C0000
    PyUnstable_Type_AssignVersionTag(tp);
#else
    static PyObject* const kName = PyUnicode_InternFromString("__rv_version_probe__");  // process lifetime
    if (kName)
        _PyType_Lookup(tp, kName);
    else
        PyErr_Clear();
#endif
    return type_version(tp);
}

/// A heap type's doc (`tp_doc`) in the memory the host frees it with when the type goes away (and
/// frees the one it replaces): the object allocator before 3.13, the general one from 3.13. The
/// text is copied; GIL held.
inline char* new_type_doc(const char* text, size_t size) {
    lockorder::assert_gil_held();
#if PY_VERSION_HEX >= 0x030D0000
    char* raw = static_cast<char*>(PyMem_Malloc(size + 1));
#else
    char* raw = static_cast<char*>(PyObject_Malloc(size + 1));
#endif
    if (!raw) throw std::bad_alloc();
    std::memcpy(raw, text, size);
    raw[size] = '\0';
    return raw;
}

/// Frees a heap type's doc made by the host or by new_type_doc (null: nothing). GIL held.
inline void free_type_doc(const char* doc) {
    lockorder::assert_gil_held();
#if PY_VERSION_HEX >= 0x030D0000
    PyMem_Free(const_cast<char*>(doc));
#else
    PyObject_Free(const_cast<char*>(doc));
#endif
}

/// Whether instances of `tp` can have an instance dictionary (a dictionary slot, or one the host
/// manages beside the object's values).
inline bool may_have_instance_dict(PyTypeObject* tp) {
    return tp->tp_dictoffset != 0 || PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT);
}

/// The instance dictionary of `o` (borrowed), null when it has none or none was made yet (an
/// object whose class gives its instances no dictionary is answered without the host's call).
inline PyObject* instance_dict(PyObject* o) {
    if (!may_have_instance_dict(Py_TYPE(o))) return nullptr;
    PyObject** dp = _PyObject_GetDictPtr(o);
    return dp ? *dp : nullptr;
}

/// The attributes an instance keeps of its own, read as the host keeps them now, without making its
/// dictionary. On 3.11 and 3.12 an instance of a class whose dictionary the host manages (a Python
/// class) keeps its attributes in a values array beside the object, named by its class's shared
/// keys, until something asks for the dictionary (`_PyObject_GetDictPtr`, `vars()`, `__dict__`).
/// From then on they live in that dictionary, and the host's specialised reads and writes of the
/// object's attributes (`self.x` in its methods) no longer apply: each takes the generic road, about
/// twice as slow. The engine asks an instance's own attributes on every message (whether one
/// shadows a member, a field the instance keeps): it reads the values array in place. From 3.13 a
/// dictionary once made holds the values in place and the host's reads stay specialised: the
/// dictionary is asked there, as before 3.11. GIL held; a view stands until Python code runs.
class OwnAttributes {
public:
    explicit OwnAttributes(PyObject* o) {
#if PY_VERSION_HEX < 0x030D0000
        if (PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_MANAGED_DICT) && values_readable()) {
            values_ = values_of(o);
            if (values_) {
                keys_ = shared_keys(Py_TYPE(o));
                if (keys_) return;
                values_ = nullptr;
            }
        }
#endif
        dict_ = instance_dict(o);
    }
    /// The dictionary the attributes are kept in (borrowed; null: in the values array, or none).
    PyObject* dict() const { return dict_; }
    /// Whether the instance keeps no attribute of its own.
    bool empty() const {
#if PY_VERSION_HEX < 0x030D0000
        if (values_) {
            for (Py_ssize_t i = 0; i < keys_->nentries; ++i)
                if (values_[i]) return false;
            return true;
        }
#endif
        return !dict_ || PyDict_GET_SIZE(dict_) == 0;
    }
    /// Where one name was found last among the shared keys of the latest few classes asked (see
    /// find(name, hint)).
    struct Hint {
        static constexpr int kWays = 4;
        const void* keys[kWays] = {};  // compared only
        Py_ssize_t index[kWays] = {};
        int next = 0;
    };
    /// find(name) for a name asked again and again (a field each instance keeps): the values
    /// array's entry is looked at first where `hint` holds a place for the same shared keys and the
    /// entry there is still `name` (a class's shared keys only ever grow: an entry once made keeps
    /// its name); `hint` takes the place where the name is found in the values array.
    PyObject* find(PyObject* name, [[maybe_unused]] Hint& hint) const {
#if PY_VERSION_HEX < 0x030D0000
        if (values_) {
            const Entry* e = entries(keys_);
            int w = 0;
            while (w < Hint::kWays && hint.keys[w] != keys_) ++w;
            if (w < Hint::kWays && hint.index[w] < keys_->nentries && e[hint.index[w]].key == name)
                return values_[hint.index[w]];
            const Py_ssize_t i = value_index(name);
            if (i < 0) return nullptr;
            if (e[i].key == name) {
                if (w == Hint::kWays) w = hint.next, hint.next = (hint.next + 1) % Hint::kWays;
                hint.keys[w] = keys_;
                hint.index[w] = i;
            }
            return values_[i];
        }
#endif
        return find(name);
    }
    /// The attribute `name` (borrowed), null when the instance keeps none of that name. Where the
    /// dictionary's look-up raised: -1 in `*failed` with the exception left set (without `failed`
    /// the exception is cleared); else `*failed` is untouched.
    PyObject* find(PyObject* name, int* failed = nullptr) const {
#if PY_VERSION_HEX < 0x030D0000
        if (values_) {
            const Py_ssize_t i = value_index(name);
            return i < 0 ? nullptr : values_[i];
        }
#endif
        if (!dict_) return nullptr;
        PyObject* v = PyDict_GetItemWithError(dict_, name);
        if (!v && PyErr_Occurred()) {
            if (failed)
                *failed = -1;
            else
                PyErr_Clear();
        }
        return v;
    }

#if PY_VERSION_HEX >= 0x030D0000
    /// From 3.13 the dictionary is asked (see above).
    static bool values_readable() { return false; }
#endif

private:
#if PY_VERSION_HEX < 0x030D0000
    // The host's layout of a dictionary's keys (3.11 and 3.12): the entries follow the index table.
    struct Keys {
        Py_ssize_t refcnt;
        uint8_t log2_size;
        uint8_t log2_index_bytes;
        uint8_t kind;
        uint32_t version;
        Py_ssize_t usable;
        Py_ssize_t nentries;
        char indices[1];
    };
    struct Entry {
        PyObject* key;
        PyObject* value;  // (a split table's values are the instance's)
    };
    static constexpr uint8_t kSplitKeys = 2;
    static const Entry* entries(const Keys* k) {
        return reinterpret_cast<const Entry*>(k->indices + (size_t{1} << k->log2_index_bytes));
    }
    /// The index of the values array's entry that holds an attribute named `name`, -1 where none
    /// does. (The shared keys are interned names: any other name is compared by its text.)
    Py_ssize_t value_index(PyObject* name) const {
        const Entry* e = entries(keys_);
        const bool interned = PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name);
        for (Py_ssize_t i = 0; i < keys_->nentries; ++i) {
            if (!values_[i]) continue;
            if (e[i].key == name) return i;
            if (!interned && PyUnicode_Check(name) && PyUnicode_Compare(e[i].key, name) == 0) return i;
        }
        return -1;
    }
    /// The values array of `o` while it has no dictionary, else null.
    static PyObject** values_of(PyObject* o) {
#if PY_VERSION_HEX < 0x030C0000
        if (reinterpret_cast<PyObject**>(o)[-3]) return nullptr;  // its dictionary, made
        return reinterpret_cast<PyObject**>(reinterpret_cast<void**>(o)[-4]);
#else
        const uintptr_t dv = reinterpret_cast<uintptr_t*>(o)[-3];  // a dictionary, or values tagged 1
        return (dv & 1) ? reinterpret_cast<PyObject**>(dv + 1) : nullptr;
#endif
    }
    static const Keys* shared_keys(PyTypeObject* tp) {
        if (!PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE)) return nullptr;
        const auto* k = reinterpret_cast<const Keys*>(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
        return k && k->kind == kSplitKeys ? k : nullptr;
    }

public:
    /// Whether this interpreter lays out values and keys as read here: checked once, on an instance
    /// of a plain class made for it (its values read, then its dictionary asked); where it does
    /// not, every read asks the dictionary. The engine asks it at its first module's load.
    static bool values_readable() {
        static const bool ok = [] {
            PyObject *type, *value, *tb;  // (an exception set by the caller is kept)
            PyErr_Fetch(&type, &value, &tb);
            PyObject* probe = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                                    "_OwnValuesProbe", PyDict_New());
            if (!probe) {
                PyErr_Clear();
                PyErr_Restore(type, value, tb);
                return false;
            }
            bool good = false;
            PyObject* obj = PyObject_CallNoArgs(probe);
            PyObject* a = PyUnicode_InternFromString("own_a");
            PyObject* b = PyUnicode_InternFromString("own_b");
            PyObject* c = PyUnicode_InternFromString("own_c");
            if (obj && a && b && c && PyObject_SetAttr(obj, a, a) == 0 && PyObject_SetAttr(obj, b, b) == 0) {
                PyObject** values = values_of(obj);
                const Keys* keys = shared_keys(Py_TYPE(obj));
                if (values && keys && keys->nentries == 2) {
                    const Entry* e = entries(keys);
                    good = e[0].key == a && e[1].key == b && values[0] == a && values[1] == b;
                }
                // the same answers from the dictionary, made now
                PyObject* d = instance_dict(obj);
                good = good && d && PyDict_GetItem(d, a) == a && PyDict_GetItem(d, b) == b && !PyDict_GetItem(d, c) &&
                       !values_of(obj);
            }
            Py_XDECREF(obj);
            Py_XDECREF(a);
            Py_XDECREF(b);
            Py_XDECREF(c);
            Py_DECREF(probe);
            if (PyErr_Occurred()) PyErr_Clear();
            PyErr_Restore(type, value, tb);
            return good;
        }();
        return ok;
    }

private:
    PyObject** values_ = nullptr;
    const Keys* keys_ = nullptr;
#endif
    PyObject* dict_ = nullptr;
};

/// The plain function that the class of `o` holds under `name` (borrowed: hold a reference while
/// using it, the class may drop it), when `o` answers `name` with that function bound to itself:
/// generic attribute access (no __getattribute__ or __getattr__ of the class's own), the function
/// found on the class, and no instance attribute of that name. Null otherwise (ask by name).
inline PyObject* unshadowed_class_function(PyObject* o, PyObject* name) {
    if (Py_TYPE(o)->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_Check(name)) return nullptr;
    PyObject* fn = type_lookup(Py_TYPE(o), name);
    if (!fn || !PyFunction_Check(fn)) return nullptr;
    int failed = 0;
    PyObject* shadow = OwnAttributes(o).find(name, &failed);
    if (failed) throw py::error_already_set();
    return shadow ? nullptr : fn;
}

/// The state of the dictionary `d` (a `dict` or an instance of a subclass), from the host's own
/// dictionary version (`ma_version_tag`): the host gives a dictionary a new version at every
/// change of its contents (an entry added, deleted or set to another object, through an item or
/// attribute assignment, `update`, `clear`, `pop`...) and never gives a version twice to any
/// dictionary, so two reads of the same dictionary answer the same state exactly while it did not
/// change in between (an entry set to the object it already holds is no change). From 3.12 the
/// version's low bits say which watchers the dictionary has (from 3.13, above them, a count of
/// changes made while watched) and are left out: only the bits that count changes are compared.
/// The member is marked deprecated from 3.12 and is read here alone. GIL held.
inline uint64_t dict_state(PyObject* d) {
    // The low bits that do not count changes: from 3.13 the watcher bits and the watched-change
    // count, in 3.12 the watcher bits.
#if PY_VERSION_HEX >= 0x030D0000
    constexpr int kNotCounted = 8 + 4;
#elif PY_VERSION_HEX >= 0x030C0000
    constexpr int kNotCounted = 8;
#else
    constexpr int kNotCounted = 0;
#endif
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    const uint64_t version = reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
    return version >> kNotCounted;
}

/// What a read of a dictionary saw: the dictionary and its state (dict_state) when the read was
/// made. A reader that makes the same read again and again (the functions a module holds, a module
/// attribute read on every call, an instance's field) keeps the DictState of its last read beside
/// its result, and answers from that result while `holds(d)`: a pointer compare and a compare of
/// the state, with no look-up. The state is taken before the read, so that a read that ran Python
/// code which changed the dictionary meanwhile (a key's `__eq__`) is remembered with a state that
/// no longer holds:
///
///     const hostapi::DictState before = hostapi::DictState::of(d);
///     <the read of d>
///     kept_ = before;
///     result_ = <what the read found>;
///     ...
///     if (kept_.holds(d)) <answer result_>;  // nothing of d changed since the read began
///
/// The dictionary is compared by address only, never followed (one that went away and another made
/// at its address have different states). It stands for the dictionary object alone: an
/// instance whose attributes the host keeps beside the object (before its dictionary is made, see
/// instance_dict) has no dictionary to take a state of. An empty DictState holds for none. GIL held.
class DictState {
public:
    DictState() = default;
    /// The state `d` is in now.
    static DictState of(PyObject* d) { return DictState(d, dict_state(d)); }
    /// Whether `d` is the dictionary this state was taken of and has not changed since.
    bool holds(PyObject* d) const { return d == dict_ && state_ != 0 && state_ == dict_state(d); }
    /// Whether two states were taken of the same dictionary in the same state.
    bool same_as(const DictState& other) const { return dict_ == other.dict_ && state_ == other.state_; }

private:
    DictState(PyObject* d, uint64_t state) : dict_(d), state_(state) {}
    PyObject* dict_ = nullptr;  // compared only, never followed
    uint64_t state_ = 0;
};

/// The address of the instance dictionary slot of `o`, null when its type has none.
inline PyObject** instance_dict_ptr(PyObject* o) { return _PyObject_GetDictPtr(o); }

/// Takes the started, non-daemon host thread `thread` (a `threading.Thread`) out of what the
/// interpreter's exit waits for, while it still runs: true when done. It becomes a daemon thread
/// (`daemon` answers true). Before 3.13 the exit waits on the lock that each such thread holds
/// while it runs (its `_tstate_lock`), taken out of the set `threading._shutdown_locks` once the
/// main thread has stopped (`_is_stopped`): the lock leaves the set, and once the exit already
/// waits on it, it is given back on the thread's behalf (the thread's own end gives it back only
/// while held, so never twice; all under the GIL). From 3.13 the host's wait (on each such
/// thread's handle, kept inside the host's thread module) takes no thread out; the wait that
/// replace_exit_wait put in its place waits for no daemon thread, so the flag alone does it.
/// `threading_mod` is the loaded `threading` module. GIL held.
inline bool release_from_exit_wait(py::handle threading_mod, py::handle thread) {
    lockorder::assert_gil_held();
#if PY_VERSION_HEX >= 0x030D0000
    (void)threading_mod;
    thread.attr("_daemonic") = py::bool_(true);
    return true;
#else
    static PyObject* const kName = PyUnicode_InternFromString("_tstate_lock");  // process lifetime
    if (!kName) throw py::error_already_set();
    PyObject* v = nullptr;
    if (lookup_attr(thread.ptr(), kName, &v) < 0) throw py::error_already_set();
    if (!v) return true;  // its end already seen
    py::object lock = py::reinterpret_steal<py::object>(v);
    thread.attr("_daemonic") = py::bool_(true);
    py::object guard = threading_mod.attr("_shutdown_locks_lock");
    guard.attr("acquire")();
    try {
        threading_mod.attr("_shutdown_locks").attr("discard")(lock);
    } catch (...) {
        guard.attr("release")();
        throw;
    }
    guard.attr("release")();
    py::object main = threading_mod.attr("main_thread")();
    PyObject* stopped = nullptr;
    if (lookup_attr(main.ptr(), py::str("_is_stopped").ptr(), &stopped) < 0) throw py::error_already_set();
    const bool exit_waits = stopped && PyObject_IsTrue(stopped) == 1;
    Py_XDECREF(stopped);
    if (exit_waits && py::cast<bool>(lock.attr("locked")())) lock.attr("release")();
    return true;
#endif
}

/// From 3.13 the interpreter's exit (`threading._shutdown`, after the hooks of
/// `threading._register_atexit`) waits for the threads in the host's `_thread._shutdown`, which it
/// calls through the module global `threading._thread_shutdown`: it waits on the handle of every
/// thread that was not a daemon thread when it started, and no call takes a thread out of that
/// wait. Puts `wait` (a callable without arguments) in that global's place, so that the exit
/// waits as `wait` does, and answers the host's own wait (a callable without arguments that waits
/// with the GIL released) for `wait` to call. None, nothing replaced: before 3.13 (whose exit wait
/// release_from_exit_wait adjusts), and when the global is no longer the host's own.
/// `threading_mod` is the loaded `threading` module. GIL held.
inline py::object replace_exit_wait(py::handle threading_mod, py::handle wait) {
    lockorder::assert_gil_held();
#if PY_VERSION_HEX >= 0x030D0000
    py::object host_wait = py::module_::import("_thread").attr("_shutdown");
    py::object now = threading_mod.attr("_thread_shutdown");
    if (!now.is(host_wait)) return py::none();
    threading_mod.attr("_thread_shutdown") = wait;
    return host_wait;
#else
    (void)threading_mod, (void)wait;
    return py::none();
#endif
}

/// Whether the host's exit wait (`_thread._shutdown` from 3.13) waits for `thread` (a
/// `threading.Thread` other than the calling one's), by the thread's flag as it is now: it is not
/// a daemon thread and its handle is not done (it is being started, runs, or is ending). Before
/// 3.13: it is not a daemon thread and runs. GIL held.
inline bool exit_waits_for(py::handle thread) {
    lockorder::assert_gil_held();
    if (py::cast<bool>(thread.attr("daemon"))) return false;
#if PY_VERSION_HEX >= 0x030D0000
    return !py::cast<bool>(thread.attr("_handle").attr("is_done")());
#else
    return py::cast<bool>(thread.attr("is_alive")());
#endif
}

/// Whether the `threading.Thread` `thread` runs, read as the host's own `Thread.is_alive` reads
/// it (the caller found that its class keeps that method) from the fields the instance keeps of
/// its own, with no Python code run and nothing allocated: 1 it runs, 0 it does not, -1 where a
/// field is not of the host's own kind (ask `is_alive`). `event` is `threading.Event`. The thread
/// has started once its `_started` event is set; from 3.13 it has ended once its handle is done;
/// before 3.13 once it is marked stopped or its state lock (`_tstate_lock`, held while it runs
/// and given back by the host at its end) is free: `is_alive` would take and give that lock and
/// mark the thread stopped, which is left to its next call (a join makes it too). GIL held.
inline int thread_alive_read(PyObject* thread, PyObject* event) {
    lockorder::assert_gil_held();
    auto interned = [](const char* name) {
        PyObject* n = PyUnicode_InternFromString(name);  // process lifetime
        if (!n) throw py::error_already_set();
        return n;
    };
    static PyObject* const kStarted = interned("_started");
    static PyObject* const kFlag = interned("_flag");
    auto is_bool = [](PyObject* v) { return v == Py_True || v == Py_False; };
    const OwnAttributes own(thread);
    PyObject* started = own.find(kStarted);
    if (!started || Py_TYPE(started) != reinterpret_cast<PyTypeObject*>(event)) return -1;
    PyObject* flag = OwnAttributes(started).find(kFlag);
    if (!flag || !is_bool(flag)) return -1;
#if PY_VERSION_HEX >= 0x030D0000
    static PyObject* const kHandle = interned("_handle");
    static PyObject* const kIsDone = interned("is_done");
    if (flag == Py_False) return 0;
    PyObject* handle = own.find(kHandle);
    if (!handle || std::strcmp(Py_TYPE(handle)->tp_name, "_thread._ThreadHandle") != 0) return -1;
    PyObject* done = PyObject_CallMethodNoArgs(handle, kIsDone);  // a method of the host's C code
    if (!done) throw py::error_already_set();
    const bool ended = done == Py_True;
    Py_DECREF(done);
    return ended ? 0 : 1;
#else
    static PyObject* const kStopped = interned("_is_stopped");
    static PyObject* const kLock = interned("_tstate_lock");
    static PyObject* const kLocked = interned("locked");
    PyObject* stopped = own.find(kStopped);
    if (!stopped || !is_bool(stopped)) return -1;
    if (stopped == Py_True || flag == Py_False) return 0;
    PyObject* lock = own.find(kLock);
    if (!lock || std::strcmp(Py_TYPE(lock)->tp_name, "_thread.lock") != 0) return -1;
    PyObject* held = PyObject_CallMethodNoArgs(lock, kLocked);  // a method of the host's C code
    if (!held) throw py::error_already_set();
    const bool runs = held == Py_True;
    Py_DECREF(held);
    return runs ? 1 : 0;
#endif
}

/// The interpreter's main thread (the one that runs the signal handlers), as `threading` names it:
/// its thread identifier, recorded at the engine's first module initialisation and again in a
/// forked child (whose forking thread becomes its main thread). Defined in the toolkit.
__attribute__((visibility("default"))) void record_main_thread();
__attribute__((visibility("default"))) unsigned long main_thread_ident();

/// Whether the calling thread is the interpreter's main thread. Safe without the GIL.
inline bool is_main_thread() { return PyThread_get_thread_ident() == main_thread_ident(); }

/// Whether the interpreter is shutting down (modules may be gone already). Safe without the GIL.
inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;  // public from 3.13
#else
    return _Py_IsFinalizing() != 0;  // the same call before 3.13
#endif
}

/// The interpreter's switch interval in microseconds (how long a thread waiting for the GIL
/// waits before it asks the holder to give it up; sys.setswitchinterval sets it), 0 when it could
/// not be read. GIL held (from 3.12 it is read through the calling thread's interpreter); runs no
/// Python code and leaves the thread's error indicator as it found it.
inline unsigned long switch_interval_us() {
    lockorder::assert_gil_held();
#if PY_VERSION_HEX >= 0x030D0000
    // Internal and not exported from 3.13: asked of sys.getswitchinterval while it is the host's
    // own built-in (one that an application put in its place is not called).
    PyObject* raised = PyErr_GetRaisedException();
    unsigned long us = 0;
    PyObject* f = PySys_GetObject("getswitchinterval");  // borrowed
    if (f && PyCFunction_Check(f)) {
        PyObject* v = PyObject_CallNoArgs(f);
        const double s = v ? PyFloat_AsDouble(v) : -1.0;
        Py_XDECREF(v);
        if (s > 0.0 && s < 1e6) us = static_cast<unsigned long>(s * 1e6);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return us;
#else
    return _PyEval_GetSwitchInterval();
#endif
}

}  // namespace rv::hostapi

// ---------------------------------------------------------------------------------------
// Members of the host's descriptor and built-in function objects (their C layouts, which the
// host does not document).
namespace rv::hostapi {

/// The method definition behind a built-in function object (`PyCFunction_Check(m)` true).
inline PyMethodDef* builtin_function_def(PyObject* m) { return reinterpret_cast<PyCFunctionObject*>(m)->m_ml; }

/// The method definition behind a method descriptor (an object of type `PyMethodDescr_Type`).
inline PyMethodDef* method_descr_def(PyObject* d) { return reinterpret_cast<PyMethodDescrObject*>(d)->d_method; }

/// The member definition behind a member descriptor (an object of type `PyMemberDescr_Type`).
inline const PyMemberDef* member_descr_def(PyObject* d) { return reinterpret_cast<PyMemberDescrObject*>(d)->d_member; }

}  // namespace rv::hostapi

// ---------------------------------------------------------------------------------------
// The namespace of an enumeration's class statement (the enum module's own Python code, the
// same on 3.11, 3.12 and 3.13 for what is used here).
namespace rv::hostapi {

/// Whether the enumeration namespace `ns` (the enum metaclass's own namespace type) stores
/// `value` under `key` as it is, with no step of its own, so that a plain dictionary store does
/// the same: its item assignment takes a descriptor as an ordinary attribute unless the name is
/// a reserved or renamed one (_sunder_ names, `__order__`) or already a member. Answers true
/// only for the host's own descriptor kinds (property, class, static and instance methods) under
/// a name that does not both begin and end with an underscore and is not in the namespace yet;
/// false sends the value through the namespace's item assignment.
inline bool enum_namespace_stores_as_is(PyObject* ns, PyObject* key, PyObject* value) {
    PyTypeObject* t = Py_TYPE(value);
    if (t != &PyProperty_Type && t != &PyClassMethod_Type && t != &PyStaticMethod_Type && t != &PyInstanceMethod_Type)
        return false;
    Py_ssize_t n = 0;
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
    if (!k) {
        PyErr_Clear();
        return false;
    }
    if (n == 0 || (k[0] == '_' && k[n - 1] == '_')) return false;  // _sunder_, __dunder__, __order__
    const int known = PyDict_Contains(ns, key);                    // a member or an earlier attribute
    if (known < 0) {
        PyErr_Clear();
        return false;
    }
    return known == 0;
}

}  // namespace rv::hostapi

// ---------------------------------------------------------------------------------------
// The enum module's fast construction of an enumeration (`enum._simple_enum`, the way the host
// builds the enumerations of its own standard library), checked on 3.11, 3.12 and 3.13: it makes
// the class from a plain class without the metaclass's per-class checks and namespace steps.
namespace rv::hostapi {

/// The enumeration `enum._simple_enum(base)` makes of a plain class named `name` of the namespace
/// `ns` (a dictionary the call takes over; for a flag base it holds the members in order), made
/// the same as the class statement on `base` makes it: the namespace's `_generate_next_value_` a
/// static method (from 3.12 the metaclass wraps it; 3.11 keeps it as given), its __qualname__
/// `qualname` (the fast way gives the bare name), its __doc__ None where the namespace has none
/// (the fast way gives a default text), and each member name in `names` a class attribute
/// holding the member itself (3.11 and 3.12 give a redirecting enum property instead; 3.13 gives
/// the member). The caller makes sure the class statement would take no step the fast way
/// skips: the plain enumeration metaclass, one base without members, no `_order_`, `_ignore_` or
/// `__new__`, member names new to the namespace and to the base, a flag base keeping any bits.
inline py::object simple_enum(py::handle base, py::handle name, py::dict ns, py::handle qualname,
                              const std::vector<py::str>& names) {
    static PyObject* make = [] {
        py::module_ m = py::module_::import("enum");
        return py::object(m.attr("_simple_enum")).release().ptr();  // kept for the process's life
    }();
    const bool has_doc = PyDict_Contains(ns.ptr(), py::str("__doc__").ptr()) == 1;
#if PY_VERSION_HEX >= 0x030C0000
    py::str gnv_key("_generate_next_value_");
    PyObject* gnv = PyDict_GetItemWithError(ns.ptr(), gnv_key.ptr());  // borrowed
    if (!gnv && PyErr_Occurred()) throw py::error_already_set();
    if (gnv && Py_TYPE(gnv) != &PyStaticMethod_Type) {
        PyObject* wrapped = PyStaticMethod_New(gnv);
        if (!wrapped || PyDict_SetItem(ns.ptr(), gnv_key.ptr(), wrapped) != 0) {
            Py_XDECREF(wrapped);
            throw py::error_already_set();
        }
        Py_DECREF(wrapped);
    }
#endif
    PyObject* plain = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name.ptr(),
                                                   py::tuple().ptr(), ns.ptr(), nullptr);
    if (!plain) throw py::error_already_set();
    py::object plain_cls = py::reinterpret_steal<py::object>(plain);
    PyObject* deco = PyObject_CallOneArg(make, base.ptr());
    if (!deco) throw py::error_already_set();
    py::object decorate = py::reinterpret_steal<py::object>(deco);
    PyObject* made = PyObject_CallOneArg(decorate.ptr(), plain_cls.ptr());
    if (!made) throw py::error_already_set();
    py::object cls = py::reinterpret_steal<py::object>(made);
    PyObject* type = cls.ptr();
    if (PyType_Type.tp_setattro(type, py::str("__qualname__").ptr(), qualname.ptr()) != 0)
        throw py::error_already_set();
    if (!has_doc && PyType_Type.tp_setattro(type, py::str("__doc__").ptr(), Py_None) != 0)
        throw py::error_already_set();
    if (!names.empty()) {
        py::object map = cls.attr("_member_map_");
        for (const py::str& n : names) {
            PyObject* m = PyDict_GetItemWithError(map.ptr(), n.ptr());  // borrowed
            if (!m) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, n.ptr());
                throw py::error_already_set();
            }
            // the type's own attribute set: the metaclass refuses to set a member's name
            if (PyType_Type.tp_setattro(type, n.ptr(), m) != 0) throw py::error_already_set();
        }
    }
    return cls;
}

}  // namespace rv::hostapi

// ---------------------------------------------------------------------------------------
// A class-attribute read of an enumeration (`E.MEMBER`) at a plain class's cost. The 3.11 enum
// metaclass defines __getattr__ (a fallback to the member map that 3.12 dropped: every member is
// a class attribute or a redirecting property of its own). Any __getattr__ on a metaclass puts
// every class-attribute read of its classes through the slot hook that calls __getattribute__
// by name and then the fallback: about six times a plain class's read, in every callback that
// answers with a member. From 3.12 the metaclass's own read is the type's already.
namespace rv::hostapi {

/// The enumeration metaclass whose class-attribute read is the type's own: on 3.11 a subclass of
/// enum.EnumType made once (its name EnumType, its module the engine's package), whose read slot
/// is the type's own read; it answers every name as the enum metaclass does, a name it does not
/// find raising the AttributeError of any class. From 3.12 enum.EnumType itself. Setting
/// __getattr__ or __getattribute__ on it later gives it the host's slot hook again, as for any class.
inline py::handle enum_type_of_plain_reads() {
    static PyObject* made = [] {
        py::module_ m = py::module_::import("enum");
        py::object base = m.attr("EnumType");
#if PY_VERSION_HEX >= 0x030C0000
        return base.release().ptr();  // kept for the process's life
#else
        py::dict ns;
        ns["__module__"] = py::str("redovurava._qrte");
        ns["__qualname__"] = py::str("EnumType");
        ns["__doc__"] = py::str("The enum metaclass, its classes' attribute reads those of any class.");
        PyObject* meta =
            PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), py::str("EnumType").ptr(),
                                         py::make_tuple(base).ptr(), ns.ptr(), nullptr);
        if (!meta) throw py::error_already_set();
        reinterpret_cast<PyTypeObject*>(meta)->tp_getattro = PyType_Type.tp_getattro;
        return meta;  // kept for the process's life
#endif
    }();
    return made;
}

/// Gives enumeration `cls`, a class of the plain enum metaclass, the metaclass of plain reads
/// (its class changed as a `__class__` assignment does: the two have the same layout). A class
/// of any other metaclass is left as it is.
inline void give_enum_plain_reads(py::handle cls) {
#if PY_VERSION_HEX < 0x030C0000
    py::handle plain = enum_type_of_plain_reads();
    static PyObject* enum_type = py::object(py::module_::import("enum").attr("EnumType")).release().ptr();
    if (reinterpret_cast<PyObject*>(Py_TYPE(cls.ptr())) != enum_type) return;
    if (PyObject_SetAttrString(cls.ptr(), "__class__", plain.ptr()) != 0) throw py::error_already_set();
#else
    (void)cls;
#endif
}

}  // namespace rv::hostapi

// ---------------------------------------------------------------------------------------
// The host's pickle module without its import (the module's own Python code imports re, struct
// and more at its load; the same on 3.11, 3.12 and 3.13 for what is used here).
namespace rv::hostapi {

/// pickle.HIGHEST_PROTOCOL, known without importing pickle.
constexpr int pickle_highest_protocol = 5;

/// The module of pickle's dump, dumps, load and loads: pickle takes them from its accelerator
/// module, so they are the same objects, and that module loads without pickle's own imports.
constexpr const char* pickle_functions = "_pickle";

}  // namespace rv::hostapi

// ---------------------------------------------------------------------------------------
// A hook at the start of Python code (the lock order's checked mode, rv/lockorder.hpp): on 3.11 a
// C profile function per thread, from 3.12 a sys.monitoring tool for every thread at once.
namespace rv::hostapi {

/// Whether the hook is set per thread (a profile function), else for every thread at once.
constexpr bool code_starts_hooked_per_thread = PY_VERSION_HEX < 0x030C0000;

/// Before 3.12: sets `f` as the calling thread's profile function unless the thread has one (an
/// application's or a tool's stays): true when `f` is the thread's profile function now. From 3.12
/// it does nothing (false). GIL held.
inline bool profile_thread_unless_profiled(Py_tracefunc f) {
    lockorder::assert_gil_held();
#if PY_VERSION_HEX < 0x030C0000
    PyThreadState* ts = PyThreadState_Get();
    if (ts->c_profilefunc) return ts->c_profilefunc == f;
    PyEval_SetProfile(f, nullptr);  // an audit hook's error is written as unraisable by the host
    return ts->c_profilefunc == f;
#else
    (void)f;
    return false;
#endif
}

/// From 3.12: makes `callback` (a built-in function the host calls with the code object and the
/// instruction offset) the PY_START and PY_RESUME callback of a sys.monitoring tool named `name`,
/// on the first free one of the unnamed tool ids, for every thread of the interpreter. Answers
/// sys.monitoring.DISABLE (kept for good: the callback's answer that stops the event for the code
/// it came from), or null when no tool id was free or before 3.12. GIL held, no error left set.
inline PyObject* monitor_code_starts(PyObject* callback, const char* name) {
    lockorder::assert_gil_held();
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* mon = PySys_GetObject("monitoring");  // borrowed
    if (!mon) return nullptr;
    try {
        py::handle m(mon);
        py::object events = m.attr("events");
        const py::object kinds = events.attr("PY_START") | events.attr("PY_RESUME");
        for (int id : {4, 3}) {
            if (!m.attr("get_tool")(id).is_none()) continue;
            m.attr("use_tool_id")(id, name);
            m.attr("register_callback")(id, events.attr("PY_START"), py::handle(callback));
            m.attr("register_callback")(id, events.attr("PY_RESUME"), py::handle(callback));
            m.attr("set_events")(id, kinds);
            return py::object(m.attr("DISABLE")).release().ptr();
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    return nullptr;
#else
    (void)callback;
    (void)name;
    return nullptr;
#endif
}

/// A slot of every code object's extra data, whose values `free` releases with their code object
/// (-1 when the host has no slot left). GIL held; asked once per use.
inline Py_ssize_t code_extra_slot(freefunc free) {
    lockorder::assert_gil_held();
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Eval_RequestCodeExtraIndex(free);
#else
    return _PyEval_RequestCodeExtraIndex(free);
#endif
}

/// The value of `code`'s extra slot `slot` (null while none is set). GIL held, no error left set.
inline void* code_extra(PyObject* code, Py_ssize_t slot) {
    lockorder::assert_gil_held();
    void* v = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Code_GetExtra(code, slot, &v) < 0) PyErr_Clear();
#else
    if (_PyCode_GetExtra(code, slot, &v) < 0) PyErr_Clear();
#endif
    return v;
}

/// Sets `code`'s extra slot `slot` to `v`: false (no error left set) when the host refused.
inline bool set_code_extra(PyObject* code, Py_ssize_t slot, void* v) {
#if PY_VERSION_HEX >= 0x030C0000
    const int r = PyUnstable_Code_SetExtra(code, slot, v);
#else
    const int r = _PyCode_SetExtra(code, slot, v);
#endif
    if (r < 0) PyErr_Clear();
    return r == 0;
}

}  // namespace rv::hostapi

// ---------------------------------------------------------------------------------------
// The interpreter lock's hand-overs (the checked mode of rv/hostran.hpp): the host counts each
// take of its lock by another thread than the one that held it last (`switch_number` of its lock's
// state, bumped in its take of the lock). Python code, or any host code, that another thread runs
// between two points of a thread that holds the lock at both moves it. Read only in a unit that
// asks for this part (RV_HOSTAPI_INTERPRETER_STATE, above).
#ifdef RV_HOSTAPI_INTERPRETER_STATE
#ifdef Py_GIL_DISABLED
#error "rv/hostapi.hpp reads the interpreter lock's hand-overs: a build without the lock has none to count"
#endif
#if PY_VERSION_HEX < 0x030D0000
// Before 3.13 the core headers' atomics take C11's <stdatomic.h> where the host had it, which C++
// lacks; the compiler's builtins (the same layout: one machine word per atomic) serve instead.
#undef HAVE_STD_ATOMIC
#endif
#if PY_VERSION_HEX >= 0x030C0000
#include "internal/pycore_interp.h"  // PyInterpreterState's ceval.gil (one lock per interpreter)
#else
#include "internal/pycore_runtime.h"  // _PyRuntime.ceval.gil (one lock per process)
#endif

namespace rv::hostapi {

/// How many times the calling thread's interpreter lock has passed to a thread other than its
/// last holder. Only a thread that takes the lock moves it, so it stands while the caller holds the
/// lock: two reads of one thread, each under the lock, differ exactly when another thread took it
/// in between. GIL held.
inline unsigned long lock_hand_overs() {
    lockorder::assert_gil_held();
#if PY_VERSION_HEX >= 0x030C0000
    return PyInterpreterState_Get()->ceval.gil->switch_number;
#else
    return _PyRuntime.ceval.gil.switch_number;
#endif
}

}  // namespace rv::hostapi
#endif  // RV_HOSTAPI_INTERPRETER_STATE
