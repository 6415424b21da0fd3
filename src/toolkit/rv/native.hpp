// The one way the engine asks "does this object still answer this member with its engine
// class's own, so that the C++ part may stand in for it?".
//
// An engine class keeps one NativeMembers table of the members its hot paths would otherwise
// call by name. For an object and a set of those members the table answers "the C++ part, or
// none"; every fast path reads:
//
//     if (Task* t = g_members.native<Task>(obj, kState | kEmblem)) <C++ path>;
//     else <by name>;
//
// The rule, the same at every site:
// - the object's class resolves each member (through its method resolution order) to the
//   descriptor the engine class was bound with: a subclass or a patch of the class that replaces
//   one makes it answered by name;
// - the class does not replace `__getattribute__` (which would see every look-up);
// - for a member that is not a data descriptor (a method), the instance's own dictionary holds
//   no attribute of that name (a data descriptor, a property, is found before the instance);
// - for the C++ part itself: the instances hold it in pybind11's simple layout (the engine class
//   is the one bound base) and it is constructed.
// A table made for the exact class alone answers for no subclass at all: for classes whose C++
// path relies on more of the class than its listed members.
//
// What a class keeps is worked out once per class and version of the class (the host gives a
// class a new version tag whenever it or one of its bases is changed, and never gives a tag
// twice, so an entry can never stand for another class that reuses the address). All calls
// with the GIL held.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rv/pyinternals.hpp"
#include "rv/toolkit.hpp"

namespace rv {

class RV_EXPORT NativeMembers {
public:
    /// The member set with bit `i` (member `i` of the table's list).
    static constexpr uint64_t bit(int i) { return uint64_t(1) << i; }
    /// Every member of the table.
    uint64_t all() const { return bit(count_) - 1; }

    enum class Classes {
        subclasses,  // the engine class and its Python subclasses that keep the members
        exact,       // the engine class itself only
    };

    /// A table of `names` (at most 62), in the order of the caller's member enum. Made as a
    /// global of the class's unit; `table` names it for tests (the engine class's name).
    NativeMembers(const char* table, std::initializer_list<const char*> names, Classes classes = Classes::subclasses);
    NativeMembers(const NativeMembers&) = delete;
    NativeMembers& operator=(const NativeMembers&) = delete;

    /// At the module's load, after `cls` (the engine class) is bound with every member of the
    /// table: records what `cls` answers for each. An ImportError names a member `cls` lacks.
    void bind(py::handle cls);
    /// The engine class, or a null handle before bind.
    py::handle cls() const { return cls_; }

    /// Whether `obj` answers every member of `need` with the engine class's own (the rule above).
    bool keeps(py::handle obj, uint64_t need) {
        const uint64_t mask = kept_by(Py_TYPE(obj.ptr()));
        if ((mask & need) != need) return false;
        return !(mask & kInstanceDict) || !(need & shadowable_) || !shadowed(obj.ptr(), need & shadowable_);
    }
    /// Whether class `tp` answers every member of `need` with the engine class's own (a class
    /// question: for a call on the class, or where no instance is at hand).
    bool type_keeps(PyTypeObject* tp, uint64_t need) { return (kept_by(tp) & need) == need; }
    /// type_keeps for `cls`, which may be any object (false for one that is not a class).
    bool type_keeps(py::handle cls, uint64_t need) {
        return PyType_Check(cls.ptr()) && (kept_by(reinterpret_cast<PyTypeObject*>(cls.ptr())) & need) == need;
    }
    /// The C++ part of `obj` when it answers every member of `need` with the engine class's own
    /// and holds the part in the simple layout, constructed; null otherwise (ask it by name).
    /// `Part` is the C++ type the engine class was bound with.
    template <class Part>
    Part* native(py::handle obj, uint64_t need) {
        PyTypeObject* tp = Py_TYPE(obj.ptr());
        const uint64_t mask = kept_by(tp);
        if ((mask & (need | kSimpleLayout)) != (need | kSimpleLayout)) return nullptr;
        if ((mask & kInstanceDict) && (need & shadowable_) && shadowed(obj.ptr(), need & shadowable_)) return nullptr;
        return static_cast<Part*>(pyinternals::simple_value(obj.ptr()));
    }

    /// For tests: the tables made so far, and the members of this one.
    static const std::vector<NativeMembers*>& tables();
    const char* table() const { return table_; }
    const std::vector<std::string>& names() const { return member_names_; }
    /// The interned name of member `i`, what a call by name looks the member up by. A table not
    /// bound yet (its engine class's module is not loaded, so every object is asked by name)
    /// interns its names at the first ask.
    py::handle name(int i) {
        if (names_.empty()) intern_names();
        return static_cast<size_t>(i) < names_.size() ? py::handle(names_[static_cast<size_t>(i)]) : py::handle();
    }
    /// The members `tp` keeps (the bits of the table's members), worked out as above.
    uint64_t kept_members(PyTypeObject* tp) { return kept_by(tp) & all(); }
    /// How many times the table worked out a class's answer (a kept answer is not counted).
    uint64_t computations() const { return computations_; }

    /// Attaches `data` to exactly the class `tp` (the caller keeps both for the process's life):
    /// the table's entry for the class holds it beside the members the class keeps, so that a
    /// caller that keeps something per class (a registry's record of it) finds it with the
    /// table's own question, whatever members the class keeps. At a module's load, GIL held.
    void attach(PyTypeObject* tp, const void* data);
    /// What was attached to exactly the class `tp`, or null.
    const void* attached(PyTypeObject* tp) {
        if (const Seen* s = recent_entry(tp)) return s->data;
        return attached_slow(tp);
    }

private:
    /// Beside the member bits: the class's instances hold the part in the simple layout; they may
    /// have an instance dictionary.
    static constexpr uint64_t kSimpleLayout = uint64_t(1) << 63;
    static constexpr uint64_t kInstanceDict = uint64_t(1) << 62;

    struct Seen {
        PyTypeObject* tp = nullptr;
        unsigned int tag = 0;
        uint64_t mask = 0;
        const void* data = nullptr;  // attached to the class (attach)
    };

    /// The set of class `tp` among the recent answers: every bit of the address mixed in, so that
    /// classes allocated at regular distances spread over the sets.
    static size_t recent_set(PyTypeObject* tp) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(tp) * 0x9E3779B97F4A7C15ull) >> (64 - kRecentSetBits));
    }
    /// Every entry of the class's set is looked at in place (nothing moved): classes that share a
    /// set and are asked in turn are each found without the slow road.
    uint64_t kept_by(PyTypeObject* tp) {
        if (const Seen* s = recent_entry(tp)) return s->mask;
        return kept_by_slow(tp);
    }
    /// The class's entry among the recent answers while it stands for the class's version, or null.
    const Seen* recent_entry(PyTypeObject* tp) const {
        const Seen* set = &recent_[kRecentWays * recent_set(tp)];
        const unsigned int tag = hostapi::type_version(tp);
        if (set[0].tp == tp && set[0].tag != 0 && set[0].tag == tag) return &set[0];
        if (tag != 0)
            for (size_t i = 1; i < kRecentWays; ++i)
                if (set[i].tp == tp && set[i].tag == tag) return &set[i];
        return nullptr;
    }
    /// Puts `s` first in its class's set, the others of the set moved down (the last one out).
    void remember_recent(const Seen& s);
    /// Every class asked so far (its answer put first in its set), then the class's own answer.
    [[gnu::noinline]] uint64_t kept_by_slow(PyTypeObject* tp);
    /// attached by the slow road (the class's answer worked out or found, and put first).
    [[gnu::noinline]] const void* attached_slow(PyTypeObject* tp);
    uint64_t compute(PyTypeObject* tp) const;
    bool shadowed(PyObject* obj, uint64_t members) const;
    /// Fills names_ with the interned member names (all of them, or none on an error).
    void intern_names();

    const char* table_;
    Classes classes_;
    int count_ = 0;
    std::vector<std::string> member_names_;
    // Interned names and what the engine class answers for them: held for the process's life,
    // like a Kept.
    std::vector<PyObject*> names_;
    std::vector<PyObject*> own_;
    Kept cls_;
    Kept own_getattribute_;
    uint64_t shadowable_ = 0;  // members an instance attribute would replace
    uint64_t computations_ = 0;
    // The latest answers for each set of recent_set, the latest first (tables such as the object
    // roots' are asked about many classes in turn, and classes that meet in one set stay), then every
    // class asked so far, by address (a class that went away leaves its entry, which its tag keeps
    // from answering for another; the map starts afresh beyond kMaxSeen classes).
    std::unordered_map<PyTypeObject*, Seen> seen_;
    std::unordered_map<PyTypeObject*, const void*> attached_;  // attach's, kept beyond kMaxSeen
    static constexpr size_t kMaxSeen = 4096;
    static constexpr int kRecentSetBits = 4;
    static constexpr size_t kRecentWays = 4;
    static constexpr size_t kRecent = kRecentWays << kRecentSetBits;
    std::array<Seen, kRecent> recent_{};
};

/// The same question for an engine module's functions (a module answers its functions from its
/// own dictionary, not from its class): whether `obj` is the engine module the table was bound
/// with, of exactly the host's module type, and its dictionary still holds, under each name of
/// `need`, the function the module's init made. A patch of the module's function, another object
/// bound in the module's place or a module whose class was replaced is asked by name. The table
/// remembers the state of the module's dictionary (hostapi::DictState) at which its look-ups last
/// found the module's own functions, and the functions they found: while the dictionary stays in
/// that state, a question about those functions is answered without a look-up; any change of the
/// dictionary (a patch, a delete, an update, a clear) sends the next question to the look-ups.
/// GIL held.
class RV_EXPORT ModuleFunctions {
public:
    static constexpr uint64_t bit(int i) { return NativeMembers::bit(i); }

    /// A table of `names` (at most 64) of the module that `table` names (the unit that makes it,
    /// `<unit>` or `<unit>:<module>` for a module another unit binds).
    ModuleFunctions(const char* table, std::initializer_list<const char*> names);
    ModuleFunctions(const ModuleFunctions&) = delete;
    ModuleFunctions& operator=(const ModuleFunctions&) = delete;

    /// Once the module's init has made every function of the table: records them. An ImportError
    /// names a function `module` lacks.
    void bind(py::handle module);
    /// The engine module, or a null handle before bind.
    py::handle module() const { return module_; }

    /// Whether `obj` is the engine module and still holds its own functions `need`. A failed
    /// look-up answers false with the error cleared (the call by name reports it).
    bool keeps(py::handle obj, uint64_t need) {
        PyObject* o = obj.ptr();
        if (o == module_.ptr() && (need & ~kept_) == 0 && PyModule_CheckExact(o) && kept_state_.holds(dict_))
            return true;
        return keeps_by_look_up(o, need);
    }

private:
    /// keeps by a look-up of each function of `need`; a true answer is remembered with the state
    /// the dictionary was in throughout the look-ups.
    [[gnu::noinline]] bool keeps_by_look_up(PyObject* obj, uint64_t need);

    const char* table_;
    std::vector<std::string> member_names_;
    std::vector<PyObject*> names_;  // interned, held for the process's life
    std::vector<PyObject*> own_;
    Kept module_;
    // The module's dictionary: a module keeps its dictionary for its life (`__dict__` cannot be
    // replaced), and the module is kept.
    PyObject* dict_ = nullptr;
    // The dictionary's state at the latest look-ups that found the module's own functions, and
    // the functions found at that state (none while no state is kept).
    hostapi::DictState kept_state_;
    uint64_t kept_ = 0;
};

/// The latest reads of a dictionary entry (a module attribute or an instance's field that a hot path
/// reads on every call, a count kept by id): `find(d, key)` answers the entry that a read of `key`
/// in `d` found again while `d` stays in the state it was in before that read (hostapi::DictState:
/// a pointer compare and a compare of the state, no look-up) and `key` is the same object; any
/// change of `d` (a set, a delete, an update, a clear) sends the next find to a read. The state is
/// taken before the read, so a read during which Python code changed `d` (a key's `__eq__`) is
/// answered again only until that change shows. The entry is borrowed (`d` holds it while it stays
/// in that state; null: no such entry); the key of each remembered read is held. A new read
/// replaces the remembered read that was not answered latest; `forget` drops them all. A static of
/// the reading unit or a member of an engine object's part; GIL held.
template <size_t N>
class DictEntryReads {
    static_assert(N >= 1, "at least one read is remembered");

public:
    DictEntryReads() = default;
    DictEntryReads(const DictEntryReads&) = delete;
    DictEntryReads& operator=(const DictEntryReads&) = delete;
    // (a static's reads outlive the interpreter at the process's exit: their keys are left then)
    ~DictEntryReads() {
        if (Py_IsInitialized()) forget();
    }

    /// `d[key]` (borrowed, null when `d` holds no such key); a failed look-up throws.
    PyObject* find(PyObject* d, PyObject* key) {
        for (size_t i = 0; i < N; ++i)
            if (reads_[i].key == key && reads_[i].state.holds(d)) {
                latest_ = i;
                return reads_[i].entry;
            }
        return read(d, key);
    }

    /// Drops every remembered read.
    void forget() {
        for (Read& r : reads_) {
            PyObject* key = r.key;
            r = Read{};
            Py_XDECREF(key);
        }
    }

private:
    [[gnu::noinline]] PyObject* read(PyObject* d, PyObject* key) {
        const hostapi::DictState before = hostapi::DictState::of(d);
        PyObject* e = PyDict_GetItemWithError(d, key);
        if (!e && PyErr_Occurred()) throw py::error_already_set();
        latest_ = (latest_ + 1) % N;  // (the read answered latest stays)
        PyObject* replaced = reads_[latest_].key;
        Py_INCREF(key);
        reads_[latest_] = {before, key, e};
        Py_XDECREF(replaced);  // (last: the key it releases may run code of its own)
        return e;
    }

    struct Read {
        hostapi::DictState state;
        PyObject* key = nullptr;  // held
        PyObject* entry = nullptr;
    };
    std::array<Read, N> reads_{};
    size_t latest_ = 0;
};

/// A class attribute that a hot path reads on every call (a published singleton, a class-wide
/// setting), answered from memory while the class and its metaclass keep their version tags (the
/// host gives a class a new tag whenever it or one of its bases is changed, an assignment of the
/// attribute included, and never gives a tag twice). Between changes a read is three compares.
/// `Scope::chain` reads as pyinternals::plain_class_attr does (null where the read is to be made
/// by name); `Scope::own` reads the class's own dictionary alone (null where it holds no such
/// entry); `Scope::entry` the entry the class's chain holds as it stands, a descriptor included
/// (hostapi::type_lookup: null where none holds one). Borrowed. One per attribute and class read,
/// as a static of the reading unit; GIL held.
class ClassAttribute {
public:
    enum class Scope { chain, own, entry };
    explicit ClassAttribute(std::string name, Scope scope = Scope::chain) : text_(std::move(name)), scope_(scope) {}
    ClassAttribute(const ClassAttribute&) = delete;
    ClassAttribute& operator=(const ClassAttribute&) = delete;

    /// The attribute's value on `cls` (any object: null for one that is not a class).
    PyObject* read(PyObject* cls) {
        if (cls == cls_ && tag_ != 0 && tag_ == hostapi::type_version(reinterpret_cast<PyTypeObject*>(cls)) &&
            meta_tag_ == hostapi::type_version(Py_TYPE(cls)))
            return value_;
        return read_and_remember(cls);
    }
    /// The interned name (made at the first read).
    PyObject* name() {
        if (!name_) {
            PyObject* o = PyUnicode_InternFromString(text_.c_str());
            if (!o) throw py::error_already_set();
            name_.keep(py::reinterpret_steal<py::object>(o));
        }
        return name_.ptr();
    }

private:
    [[gnu::noinline]] PyObject* read_and_remember(PyObject* cls) {
        if (!PyType_Check(cls)) return nullptr;
        auto* tp = reinterpret_cast<PyTypeObject*>(cls);
        PyObject* v = nullptr;
        if (scope_ == Scope::chain) {
            v = pyinternals::plain_class_attr(cls, name());
        } else if (scope_ == Scope::entry) {
            v = hostapi::type_lookup(tp, name());
        } else {
            v = PyDict_GetItemWithError(tp->tp_dict, name());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
        }
        // The tags are read after the look-up, which gives the class one where it had none.
        const unsigned int tag = hostapi::assign_type_version(tp);
        const unsigned int meta_tag = hostapi::assign_type_version(Py_TYPE(cls));
        cls_ = cls;
        tag_ = meta_tag != 0 ? tag : 0;  // a class or metaclass without a tag is read each time
        meta_tag_ = meta_tag;
        value_ = v;
        return v;
    }

    std::string text_;
    Scope scope_;
    Kept name_;
    PyObject* cls_ = nullptr;  // compared only, never followed
    unsigned int tag_ = 0;
    unsigned int meta_tag_ = 0;
    PyObject* value_ = nullptr;
};

}  // namespace rv

/// The body of a trampoline's C++ virtual `fn` bound as Python member `pyname` of `Base`: the
/// Python override when the object's class has one, else `Base::fn(args...)`. Every trampoline
/// of an engine interface class uses it (its members answer `py::object`).
#define RV_OVERRIDE(Base, pyname, fn, ...) PYBIND11_OVERRIDE_NAME(py::object, Base, pyname, fn, __VA_ARGS__)
/// RV_OVERRIDE for a member that takes any arguments (`py::args args, py::kwargs kwargs`).
#define RV_OVERRIDE_ANY(Base, pyname, fn)                                          \
    do {                                                                           \
        py::gil_scoped_acquire gil;                                                \
        py::function f = py::get_override(static_cast<const Base*>(this), pyname); \
        if (f) return f(*args, **kwargs);                                          \
    } while (0);                                                                   \
    return Base::fn(std::move(args), std::move(kwargs))
