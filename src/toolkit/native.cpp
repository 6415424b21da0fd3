#include "rv/native.hpp"

#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv {

namespace {
std::vector<NativeMembers*>& all_tables() {
    static std::vector<NativeMembers*> t;  // the tables are globals: they outlive every use
    return t;
}
}  // namespace

const std::vector<NativeMembers*>& NativeMembers::tables() { return all_tables(); }

NativeMembers::NativeMembers(const char* table, std::initializer_list<const char*> names, Classes classes)
    : table_(table), classes_(classes), count_(static_cast<int>(names.size())) {
    if (names.size() > 62) throw std::logic_error("a member table holds at most 62 members");
    for (const char* n : names) member_names_.emplace_back(n);
    all_tables().push_back(this);
}

void NativeMembers::bind(py::handle cls) {
    if (cls_) throw std::logic_error(std::string("member table bound twice: ") + table_);
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // (the layout of instances' own attributes is checked here, at a module's load, before any
    // member question reads them)
    hostapi::OwnAttributes::values_readable();
    if (names_.empty()) intern_names();
    own_.reserve(count_);
    for (int i = 0; i < count_; ++i) {
        PyObject* name = names_[static_cast<size_t>(i)];
        PyObject* own = hostapi::type_lookup(tp, name);
        if (!own) throw py::import_error(std::string("engine class ") + table_ + " has no member " + member_names_[i]);
        Py_INCREF(own);
        own_.push_back(own);
        // A data descriptor (a property) is found before the instance's own attributes; any other
        // member (a method, a plain class attribute) is replaced by an instance attribute.
        if (!Py_TYPE(own)->tp_descr_set) shadowable_ |= bit(i);
    }
    static const Kept kGetattribute = Kept::interned("__getattribute__");
    own_getattribute_.set(py::reinterpret_borrow<py::object>(hostapi::type_lookup(tp, kGetattribute.ptr())));
    cls_.set(py::reinterpret_borrow<py::object>(cls));
}

void NativeMembers::intern_names() {
    std::vector<PyObject*> names;
    names.reserve(member_names_.size());
    for (const std::string& n : member_names_) {
        PyObject* name = PyUnicode_InternFromString(n.c_str());
        if (!name) throw py::error_already_set();  // (the names interned so far stay: interned strings)
        names.push_back(name);
    }
    names_.swap(names);
}

uint64_t NativeMembers::compute(PyTypeObject* tp) const {
    auto* cls = reinterpret_cast<PyTypeObject*>(cls_.ptr());
    if (!cls) return 0;
    if (tp != cls && (classes_ == Classes::exact || !PyType_IsSubtype(tp, cls))) return 0;
    static const Kept kGetattribute = Kept::interned("__getattribute__");
    if (tp != cls && hostapi::type_lookup(tp, kGetattribute.ptr()) != own_getattribute_.ptr()) return 0;
    uint64_t mask = 0;
    for (int i = 0; i < count_; ++i)
        if (hostapi::type_lookup(tp, names_[i]) == own_[i]) mask |= bit(i);
    if (pyinternals::holds_only_part_of_class(tp, cls)) mask |= kSimpleLayout;
    if (hostapi::may_have_instance_dict(tp)) mask |= kInstanceDict;
    return mask;
}

uint64_t NativeMembers::kept_by_slow(PyTypeObject* tp) {
    const unsigned int tag = hostapi::assign_type_version(tp);
    if (tag) {
        auto it = seen_.find(tp);
        if (it != seen_.end() && it->second.tag == tag) {
            remember_recent(it->second);
            return it->second.mask;
        }
    }
    const uint64_t mask = compute(tp);
    ++computations_;
    // A class the host gives no tag (it ran out of tags for it) is worked out again at each call.
    if (tag && hostapi::type_version(tp) == tag) {
        if (seen_.size() >= kMaxSeen) seen_.clear();
        const auto a = attached_.find(tp);
        const Seen s{tp, tag, mask, a == attached_.end() ? nullptr : a->second};
        remember_recent(s);
        seen_[tp] = s;
    }
    return mask;
}

const void* NativeMembers::attached_slow(PyTypeObject* tp) {
    kept_by_slow(tp);
    const auto a = attached_.find(tp);
    return a == attached_.end() ? nullptr : a->second;
}

void NativeMembers::attach(PyTypeObject* tp, const void* data) {
    assert_gil_held();
    attached_[tp] = data;
    // (an answer kept before the class was attached gets the data in place)
    for (Seen& s : recent_)
        if (s.tp == tp) s.data = data;
    const auto it = seen_.find(tp);
    if (it != seen_.end()) it->second.data = data;
}

void NativeMembers::remember_recent(const Seen& s) {
    Seen* set = &recent_[kRecentWays * recent_set(s.tp)];
    size_t last = kRecentWays - 1;  // the entry given up: the class's own older one, else the set's last
    for (size_t i = 0; i < kRecentWays; ++i)
        if (set[i].tp == s.tp) {
            last = i;
            break;
        }
    for (size_t i = last; i > 0; --i) set[i] = set[i - 1];
    set[0] = s;
}

bool NativeMembers::shadowed(PyObject* obj, uint64_t members) const {
    const hostapi::OwnAttributes own(obj);
    if (own.empty()) return false;
    for (uint64_t left = members; left; left &= left - 1) {
        const int i = __builtin_ctzll(left);
        int failed = 0;
        if (own.find(names_[i], &failed)) return true;
        if (failed) {
            PyErr_Clear();
            return true;  // asked by name, which reports the fault
        }
    }
    return false;
}

ModuleFunctions::ModuleFunctions(const char* table, std::initializer_list<const char*> names) : table_(table) {
    if (names.size() > 64) throw std::logic_error("a module's function table holds at most 64 functions");
    for (const char* n : names) member_names_.emplace_back(n);
}

void ModuleFunctions::bind(py::handle module) {
    if (module_) throw std::logic_error(std::string("module function table bound twice: ") + table_);
    if (!PyModule_CheckExact(module.ptr())) throw std::logic_error(std::string("not a module: ") + table_);
    PyObject* dict = PyModule_GetDict(module.ptr());
    for (const std::string& n : member_names_) {
        PyObject* name = PyUnicode_InternFromString(n.c_str());
        if (!name) throw py::error_already_set();
        PyObject* own = PyDict_GetItemWithError(dict, name);
        if (!own) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::import_error(std::string("engine module ") + table_ + " has no function " + n);
        }
        names_.push_back(name);
        own_.push_back(Py_NewRef(own));
    }
    module_.set(py::reinterpret_borrow<py::object>(module));
    dict_ = dict;
}

bool ModuleFunctions::keeps_by_look_up(PyObject* obj, uint64_t need) {
    if (!module_ || obj != module_.ptr() || !PyModule_CheckExact(obj)) return false;
    PyObject* dict = dict_;
    const hostapi::DictState before = hostapi::DictState::of(dict);
    for (uint64_t left = need; left; left &= left - 1) {
        const int i = __builtin_ctzll(left);
        if (i >= static_cast<int>(own_.size())) return false;
        PyObject* v = PyDict_GetItemWithError(dict, names_[i]);
        if (v == own_[i]) continue;
        if (!v) PyErr_Clear();
        return false;
    }
    // The state from before the look-ups: one that a key's comparison (Python code) changed
    // meanwhile no longer holds at the next question.
    kept_ = before.same_as(kept_state_) ? kept_ | need : need;
    kept_state_ = before;
    return true;
}

}  // namespace rv
