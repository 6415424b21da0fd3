#include "rv/toolkit.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv {

void write_to_stderr_fd(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(2, text.data() + done, text.size() - done);
        if (w > 0)
            done += static_cast<size_t>(w);
        else if (!(w < 0 && errno == EINTR))
            break;
    }
}

std::atomic<bool> g_count_names{false};
namespace {
std::atomic<unsigned long long> g_names_used{0};
RankedMutex<std::mutex> g_names_mtx{lockorder::Rank::lazy_names};
std::unordered_map<std::string_view, unsigned long long>& names_by_name() {
    static auto* m = new std::unordered_map<std::string_view, unsigned long long>();
    return *m;
}
}  // namespace
void count_name(const char* name) {
    g_names_used.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<RankedMutex<std::mutex>> lk(g_names_mtx);
    ++names_by_name()[name];
}
unsigned long long names_used(bool reset) {
    if (!reset) return g_names_used.load(std::memory_order_relaxed);
    std::lock_guard<RankedMutex<std::mutex>> lk(g_names_mtx);
    names_by_name().clear();
    return g_names_used.exchange(0, std::memory_order_relaxed);
}
std::vector<std::pair<std::string, unsigned long long>> names_used_by_name() {
    std::lock_guard<RankedMutex<std::mutex>> lk(g_names_mtx);
    std::vector<std::pair<std::string, unsigned long long>> out;
    for (const auto& [k, v] : names_by_name()) out.emplace_back(std::string(k), v);
    return out;
}

namespace {
// Host objects are kept for the life of the process (never decref'd at exit, so no
// destructor runs after the interpreter is gone). Accessed with the GIL held only.
// Looked up by the texts themselves (string_view), so a lookup allocates nothing. The
// import or attribute look-up of a first use may let another thread run (and make the same
// entry): an entry is made only after it, and the first one made stays.
struct HostModule {
    Kept module;
    std::map<std::string, Kept, std::less<>> attrs;
};

std::map<std::string, HostModule, std::less<>>& host_cache() {
    static auto* cache = new std::map<std::string, HostModule, std::less<>>();
    return *cache;
}

HostModule& host_entry(const char* module) {
    auto& cache = host_cache();
    std::string_view key(module);
    auto it = cache.find(key);
    if (it == cache.end()) {
        py::object mod = py::module_::import(module);
        auto [made, fresh] = cache.try_emplace(std::string(key));
        if (fresh) made->second.module.set(std::move(mod));
        it = made;
    }
    return it->second;
}
}  // namespace

py::handle host_module(const char* module) { return host_entry(module).module; }

py::handle host(const char* module, const char* attr) {
    assert_gil_held();
    HostModule& entry = host_entry(module);
    std::string_view key(attr);
    auto it = entry.attrs.find(key);
    if (it != entry.attrs.end()) return it->second;
    py::object obj = entry.module.get().attr(attr);
    auto [made, fresh] = entry.attrs.try_emplace(std::string(key));
    if (fresh) made->second.set(std::move(obj));
    Kept& kept = made->second;
    return kept;
}

namespace pyinternals {

namespace {
std::unordered_map<PyTypeObject*, PartConstructor>& parts() {
    static auto* p = new std::unordered_map<PyTypeObject*, PartConstructor>();
    return *p;
}
newfunc g_base_new = nullptr;  // pybind11's own tp_new of its base type

PyObject* guarded_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (type == instance_base()) {
        PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", type->tp_name);
        return nullptr;
    }
    return g_base_new(type, args, kwargs);
}
}  // namespace

void guard_instance_base() {
    PyTypeObject* base = instance_base();
    if (base->tp_new == &guarded_base_new) return;
    g_base_new = base->tp_new;
    base->tp_new = &guarded_base_new;
}

std::vector<PyTypeObject*>& unchecked() {
    static auto* v = new std::vector<PyTypeObject*>();
    return *v;
}

void register_part(PyTypeObject* cls, PartConstructor make) {
    parts()[cls] = make;
    unchecked().push_back(cls);
}

void check_inits() {
    std::vector<PyTypeObject*> todo;
    todo.swap(unchecked());
    for (PyTypeObject* cls : todo) {
        // pybind11's own constructors keep the name __init__; def_init binds under `_init`.
        PyObject* init = PyDict_GetItemString(cls->tp_dict, "__init__");
        if (!init || !PyInstanceMethod_Check(init)) continue;
        PyObject* name = PyObject_GetAttrString(PyInstanceMethod_GET_FUNCTION(init), "__name__");
        if (!name) throw py::error_already_set();
        const bool constructor = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__init__") == 0;
        Py_DECREF(name);
        if (constructor)
            throw py::import_error(std::string(cls->tp_name) +
                                   ": its instances hold their state from allocation on; bind __init__ with "
                                   "rv::def_init (py::init would be skipped)");
    }
}

PartConstructor registered_part(PyTypeObject* cls) {
    auto it = parts().find(cls);
    return it == parts().end() ? nullptr : it->second;
}

py::object sibling_attr(py::handle scope, const char* name) {
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    if (!key) {
        PyErr_Clear();
        return py::none();
    }
    if (hostapi::attr_surely_missing(scope.ptr(), key.ptr(), default_metaclass()->tp_getattro)) return py::none();
    PyObject* v = PyObject_GetAttr(scope.ptr(), key.ptr());
    if (!v) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}

}  // namespace pyinternals

std::string mangle(const char* cls, const char* name) {
    const char* c = cls;
    while (*c == '_') ++c;
    return std::string("_") + c + name;
}

ClassBuilder::ClassBuilder(py::handle scope, const char* name, py::handle bases) : scope_(scope), name_(name) {
    if (py::isinstance<py::tuple>(bases))
        bases_ = py::reinterpret_borrow<py::object>(bases);
    else
        bases_ = py::make_tuple(bases);
    if (PyType_Check(scope.ptr())) {
        module_name_ = scope.attr("__module__");
        qualname_ = py::str(scope.attr("__qualname__")).cast<std::string>() + "." + name_;
    } else {
        module_name_ = scope.attr("__name__");
        qualname_ = name_;
    }
    // The most derived metaclass of the bases, as a class statement would pick it.
    meta_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    for (py::handle b : bases_) {
        py::object m = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(b.ptr())));
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(m.ptr()), reinterpret_cast<PyTypeObject*>(meta_.ptr())))
            meta_ = m;
    }
    ns_ = meta_.attr("__prepare__")(name_, bases_);
    enum_ns_ = PyDict_Check(ns_.ptr()) && !PyDict_CheckExact(ns_.ptr()) &&
               py::type::handle_of(ns_).is(host("enum", "_EnumDict"));
    ns_["__module__"] = module_name_;
    ns_["__qualname__"] = py::str(qualname_);
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    // A value that may become a member (no descriptor, no dunder name) or a name given as a
    // member: the members given before it go into the namespace first, so the order holds.
    if (!bulk_.empty()) {
        PyTypeObject* t = Py_TYPE(value.ptr());
        const bool dunder = std::strncmp(name, "__", 2) == 0;
        bool named = false;
        for (const auto& b : bulk_) named = named || b.first == name;
        if (named || (!dunder && !t->tp_descr_get && !t->tp_descr_set)) flush_members();
    }
    py::str key(name);
    if (enum_ns_ && hostapi::enum_namespace_stores_as_is(ns_.ptr(), key.ptr(), value.ptr())) {
        // what the namespace's own item assignment would do, without its Python steps
        if (PyDict_SetItem(ns_.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    } else {
        ns_[key] = std::move(value);
    }
    return *this;
}

void ClassBuilder::flush_members() {
    for (const auto& [name, value] : bulk_) ns_[py::str(name)] = py::int_(value);
    bulk_.clear();
}

ClassBuilder& ClassBuilder::slots(const std::vector<std::string>& names) {
    py::tuple t(names.size());
    for (size_t i = 0; i < names.size(); ++i) t[i] = py::str(names[i]);
    ns_["__slots__"] = t;
    return *this;
}

namespace {
/// Whether `meta` is the plain enumeration metaclass: the enum module's own or the one of plain
/// class-attribute reads the engine's enumerations are given.
bool is_plain_enum_type(py::handle meta) {
    return meta.is(host("enum", "EnumType")) || meta.is(hostapi::enum_type_of_plain_reads());
}

py::object getattr_s(py::handle o, const char* name) {
    PyObject* r = PyObject_GetAttrString(o.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
void setattr_s(py::handle o, py::handle name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
}  // namespace

bool ClassBuilder::bulk_fits() const {
    // The plain enumeration metaclass, no flag base, names new to the namespace and the bases
    // (a name any class of a base's method resolution order defines). The namespace is the
    // metaclass's own, a dictionary whose look-ups are the dictionary's.
    if (!is_plain_enum_type(meta_) || !PyDict_Check(ns_.ptr())) return false;
    py::handle flag = host("enum", "Flag");
    for (py::handle b : bases_) {
        if (!PyType_Check(b.ptr())) return false;
        const int r = PyObject_IsSubclass(b.ptr(), flag.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return false;
    }
    py::dict seen;
    for (const auto& [name, value] : bulk_) {
        py::str n(name);
        if (name.empty() || name[0] == '_' || seen.contains(n)) return false;
        const int in_ns = PyDict_Contains(ns_.ptr(), n.ptr());
        if (in_ns < 0) throw py::error_already_set();
        if (in_ns) return false;
        seen[n] = py::none();
        for (py::handle b : bases_)
            if (hostapi::type_lookup(reinterpret_cast<PyTypeObject*>(b.ptr()), n.ptr())) return false;
    }
    return true;
}

void ClassBuilder::add_bulk_members(py::object& cls) {
    // What the enumeration metaclass does for each member of a class statement, in order: make
    // the member (its class's _new_member_, with the value as argument where the class takes
    // arguments), give it _value_, _name_, __objclass__, run its __init__ (unless Enum's own, which
    // does nothing), _sort_order_; a value met before makes it an alias of that member; then the
    // class attribute and the entries of _member_map_ and _value2member_map_.
    py::object new_member = getattr_s(cls, "_new_member_");
    const bool use_args = truth(getattr_s(cls, "_use_args_"));
    py::object member_type = getattr_s(cls, "_member_type_");
    const bool object_type =
        member_type.is(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    py::object init = getattr_s(cls, "__init__");
    const bool own_init = !init.is(getattr_s(host("enum", "Enum"), "__init__"));
    py::list names = getattr_s(cls, "_member_names_");
    py::dict map = getattr_s(cls, "_member_map_"), by_value = getattr_s(cls, "_value2member_map_");
    static const Kept k_value = Kept::interned("_value_"), k_name = Kept::interned("_name_"),
                      k_objclass = Kept::interned("__objclass__"), k_order = Kept::interned("_sort_order_");
    for (const auto& [name, v] : bulk_) {
        py::int_ value(v);
        py::object m = use_args ? new_member(cls, value) : new_member(cls);
        if (!py::hasattr(m, k_value.get())) {
            if (use_args || object_type) {  // object(value) always refuses: the value itself
                setattr_s(m, k_value.get(), object_type ? py::object(value) : member_type(value));
            } else {
                py::object made;
                try {
                    made = member_type(value);
                } catch (py::error_already_set&) {
                    made = value;
                }
                setattr_s(m, k_value.get(), made);
            }
        }
        py::object val = m.attr(k_value.get());
        py::str n(name);
        setattr_s(m, k_name.get(), n);
        setattr_s(m, k_objclass.get(), cls);
        if (own_init) m.attr("__init__")(value);
        setattr_s(m, k_order.get(), py::int_(PyList_GET_SIZE(names.ptr())));
        PyObject* known = PyDict_GetItemWithError(by_value.ptr(), val.ptr());  // borrowed
        if (!known && PyErr_Occurred()) throw py::error_already_set();
        if (known)
            m = py::reinterpret_borrow<py::object>(known);  // an alias of the first member of its value
        else
            names.append(n);
        // the type's own attribute set: the metaclass refuses to set a member's name once known
        if (PyType_Type.tp_setattro(cls.ptr(), n.ptr(), m.ptr()) != 0) throw py::error_already_set();
        map[n] = m;
        if (!known) by_value[val] = m;
    }
}

namespace {
/// Whether enumeration `cls` has an alias: a name of its member map beyond its member names (each
/// of which the map holds, for the member of that name). Without one, enum.unique returns the
/// class as it is.
bool has_alias(py::handle cls) {
    static const Kept k_map = Kept::interned("_member_map_"), k_names = Kept::interned("_member_names_");
    const Py_ssize_t in_map = py::len(cls.attr(k_map.get())), named = py::len(cls.attr(k_names.get()));
    return in_map != named;
}
}  // namespace

bool ClassBuilder::simple_fits() const {
    // The plain enumeration metaclass on one enumeration base without members, a namespace in
    // which nothing became a member and which holds none of the names the metaclass treats
    // itself, member names new to the namespace and the base (as bulk_fits), a flag base that
    // keeps any bits (its class statement checks nothing then) and flag values of no sign.
    if (in_namespace_ || !enum_ns_ || !is_plain_enum_type(meta_) || py::len(bases_) != 1) return false;
    py::handle base = PyTuple_GET_ITEM(bases_.ptr(), 0);  // a tuple (the constructor makes it one)
    if (!PyType_Check(base.ptr()) || py::len(getattr_s(base, "_member_names_")) != 0) return false;
    if (py::len(getattr_s(ns_, "_member_names")) != 0) return false;
    static const char* const treated[] = {"_order_", "__order__", "_ignore_", "__new__", "_boundary_"};
    for (const char* n : treated)
        if (PyDict_Contains(ns_.ptr(), py::str(n).ptr()) != 0) return false;
    const int flag = PyObject_IsSubclass(base.ptr(), host("enum", "Flag").ptr());
    if (flag < 0) throw py::error_already_set();
    if (flag && !getattr_s(base, "_boundary_").is(host("enum", "KEEP"))) return false;
    std::unordered_set<std::string_view> seen;
    for (const auto& [name, value] : bulk_) {
        if (name.empty() || name[0] == '_' || !seen.insert(name).second || (flag && value < 0)) return false;
        py::str n(name);
        const int in_ns = PyDict_Contains(ns_.ptr(), n.ptr());
        if (in_ns < 0) throw py::error_already_set();
        if (in_ns || hostapi::type_lookup(reinterpret_cast<PyTypeObject*>(base.ptr()), n.ptr())) return false;
    }
    return true;
}

py::object ClassBuilder::make_simple() {
    // The plain class of the namespace (and of a flag's members in order, which the fast way
    // makes with the flag's own bookkeeping); other members are made after, as bulk members.
    py::handle base = PyTuple_GET_ITEM(bases_.ptr(), 0);  // a tuple (the constructor makes it one)
    const bool flag = PyObject_IsSubclass(base.ptr(), host("enum", "Flag").ptr()) == 1;
    py::dict plain;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(ns_.ptr(), &pos, &key, &value))
        if (PyDict_SetItem(plain.ptr(), key, value) != 0) throw py::error_already_set();
    std::vector<py::str> names;
    if (flag) {
        for (const auto& [name, v] : bulk_) {
            names.emplace_back(name);
            plain[names.back()] = py::int_(v);
        }
        bulk_.clear();
    }
    py::object cls = hostapi::simple_enum(base, py::str(name_), plain, py::str(qualname_), names);
    if (!bulk_.empty()) {
        add_bulk_members(cls);
        bulk_.clear();
    }
    return cls;
}

py::object ClassBuilder::finish() {
    py::object cls;
    if (simple_fits()) {
        cls = make_simple();
    } else {
        const bool bulk_after = !bulk_.empty() && !in_namespace_ && bulk_fits();
        if (!bulk_after) flush_members();  // into the namespace, as a class statement puts them
        cls = meta_(py::str(name_), bases_, ns_);
        if (bulk_after) {
            add_bulk_members(cls);
            bulk_.clear();
        }
    }
    for (auto& f : after_) f(cls);
    after_.clear();
    if (unique_ && has_alias(cls)) cls = host("enum", "unique")(cls);  // raises its ValueError
    hostapi::give_enum_plain_reads(cls);
    scope_.attr(name_.c_str()) = cls;
    return cls;
}

py::handle Lazy::make_once(const std::function<py::object()>& make) {
    const std::thread::id me = std::this_thread::get_id();
    while (!value_) {
        if (making_) {
            if (maker_ == me) {
                PyErr_SetString(PyExc_RuntimeError, "a value made on first use was asked for while it is made");
                throw py::error_already_set();
            }
            wait_state(Deadline(), [this] { return !making_; });
            continue;
        }
        making_ = true;
        maker_ = me;
        try {
            py::object made = make();
            value_.set(std::move(made));
        } catch (...) {
            making_ = false;
            signal_state_change();
            throw;
        }
        making_ = false;
        signal_state_change();
    }
    return value_;
}

LazyName lazy_host_name(const char* name, const char* module, const char* attr) {
    return {name, [module, attr] { return py::reinterpret_borrow<py::object>(host(module, attr)); }};
}

void lazy_names(py::module_& m, std::vector<LazyName> names) {
    py::object mod = m;
    auto shared = std::make_shared<std::vector<LazyName>>(std::move(names));
    m.attr("__getattr__") = py::cpp_function(
        [mod, shared](py::str name) -> py::object {
            for (const LazyName& n : *shared) {
                if (PyUnicode_CompareWithASCIIString(name.ptr(), n.name) != 0) continue;
                py::object value = n.make();
                // Stored in the module: later look-ups find it there (a value set meanwhile stays).
                PyObject* kept = PyDict_SetDefault(PyModule_GetDict(mod.ptr()), name.ptr(), value.ptr());
                if (!kept) throw py::error_already_set();
                return py::reinterpret_borrow<py::object>(kept);
            }
            PyErr_Format(PyExc_AttributeError, "module '%S' has no attribute '%U'", mod.attr("__name__").ptr(),
                         name.ptr());
            throw py::error_already_set();
        },
        py::name("__getattr__"), py::arg("name"));
    m.attr("__dir__") = py::cpp_function(
        [mod, shared]() {
            py::list names(mod.attr("__dict__"));
            for (const LazyName& n : *shared) {
                py::str s(n.name);
                if (!names.contains(s)) names.append(s);
            }
            names.attr("sort")();
            return names;
        },
        py::name("__dir__"));
}

py::object enum_member(py::handle cls, long long value) {
    static const Kept kMap = Kept::interned("_value2member_map_");
    py::object key = py::int_(value);
    py::object map = py::reinterpret_steal<py::object>(PyObject_GetAttr(cls.ptr(), kMap.ptr()));
    if (!map) throw py::error_already_set();
    if (PyDict_CheckExact(map.ptr())) {
        if (PyObject* m = PyDict_GetItemWithError(map.ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(m);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return cls(key);
}

py::object compact_name(py::handle member) {
    py::object name = py::reinterpret_steal<py::object>(PyObject_GetAttrString(member.ptr(), "_name_"));
    if (!name) throw py::error_already_set();
    if (!PyUnicode_Check(name.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not subscriptable", Py_TYPE(name.ptr())->tp_name);
        throw py::error_already_set();
    }
    Py_ssize_t n = PyUnicode_GetLength(name.ptr());
    PyObject* s = PyUnicode_Substring(name.ptr(), n > 0 ? 1 : 0, n);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

void set_host_error_of_handled() noexcept {
    assert_gil_held();
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "a C++ exception of no standard type");
    }
}

void report_unraisable(const char* where) noexcept {
    lockorder::assert_gil_held();
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        park_for_exit();  // the host ends this thread (at exit, without the GIL): it may not unwind out of here
    } catch (...) {
    }
    py::error_scope pending;  // an error set before the report stays set after it
    // (the site's words are made first: a failure to make them leaves the hook no object)
    PyObject* words = PyUnicode_FromString(where);
    if (!words) PyErr_Clear();
    set_host_error_of_handled();
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "an error without a host exception");
    hostran::advance();  // (the hook may be Python code)
    PyErr_WriteUnraisable(words);
    Py_XDECREF(words);
}

}  // namespace rv

namespace rv::hostapi {
namespace {
std::atomic<unsigned long> g_main_ident{0};
void main_thread_in_child() { g_main_ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed); }
}  // namespace

void record_main_thread() {
    // GIL held; no lock of its own: the host's calls may let another thread's first import run
    // this too meanwhile (it records the same thread).
    lockorder::assert_gil_held();
    static bool recorded = false;
    if (recorded) return;
    py::object ident = py::module_::import("threading").attr("main_thread")().attr("ident");
    g_main_ident.store(py::cast<unsigned long>(ident), std::memory_order_relaxed);
    if (recorded) return;
    pthread_atfork(nullptr, nullptr, &main_thread_in_child);
    recorded = true;
}

unsigned long main_thread_ident() { return g_main_ident.load(std::memory_order_relaxed); }
}  // namespace rv::hostapi

namespace rv {
namespace {

/// The modules loaded with the engine (AT_LOAD in cmake/Deliverables.cmake), in order.
const char* const kLoadList[] = {
#include "rv_load_list.inc"
    nullptr};

bool in_load_list(const char* dotted) {
    for (const char* const* p = kLoadList; *p; ++p)
        if (std::strcmp(*p, dotted) == 0) return true;
    return false;
}

/// The set-up at the first load of the engine: imports the AT_LOAD modules, so that the
/// C++ state they own is ready before any other module's code can run. Runs once, in the
/// thread whose import first loads the engine; with the GIL held.
///
/// Another thread that loads a module meanwhile waits until the set-up is done (GIL
/// released), unless it loads an AT_LOAD module itself: that one is built at once, since
/// the set-up may be waiting for its import, and needs nothing but other AT_LOAD modules
/// (their imports are ordinary imports, which the host serialises).
// The longest the exit gate waits for the engine's threads to leave engine code.
constexpr double kExitGateS = 2.0;

/// Registers the exit gate's closing (close_exit_gate) with the host's atexit functions: the
/// interpreter calls them after its wait for the non-daemon threads and before its finalisation,
/// the last registered first, so the gate closes after every atexit function registered once
/// the engine was loaded.
void register_exit_gate() {
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { close_exit_gate(kExitGateS); }, py::name("_close_exit_gate")));
}

enum class Setup { kNotStarted, kRunning, kDone };
Setup g_setup = Setup::kNotStarted;
std::thread::id g_setup_thread;
Event* g_setup_done = new Event();  // never destroyed: may be waited on at exit

void engine_setup(const char* dotted) {
    assert_gil_held();
    if (g_setup == Setup::kDone) return;
    if (g_setup == Setup::kRunning) {
        if (g_setup_thread == std::this_thread::get_id() || in_load_list(dotted)) return;
        g_setup_done->wait();
        return;
    }
    g_setup = Setup::kRunning;
    g_setup_thread = std::this_thread::get_id();
    struct Done {
        ~Done() {
            g_setup = Setup::kDone;  // also after a failure: an import is never retried here
            g_setup_done->set();
        }
    } done;
    register_exit_gate();
    hostran::detail::watch_collections();
    for (const char* const* p = kLoadList; *p; ++p) py::module_::import(*p);
}

/// The module object of each deliverable, made once: a module that the set-up imported
/// while its own import was already under way is handed to that import, too.
std::map<std::string, Kept, std::less<>>& built_modules() {
    static auto* built = new std::map<std::string, Kept, std::less<>>();
    return *built;
}

/// Holds back SIGINT's Python handler while the modules of the engine are built on the main
/// thread: a KeyboardInterrupt raised in the middle of a module's bind function would leave its
/// C++ state half set, and the module could not be built again. `release` puts the handler back
/// and, when a signal came, raises it (the handler runs as for a signal that arrives then).
class InterruptsHeld {
public:
    void release() { held_.release_and_deliver(); }

private:
    SigintHeld held_;
};

/// Keeps the host's cycle collector from running while the modules of the engine are built:
/// a build makes thousands of long-lived objects (types, functions, descriptors), and each
/// collection on the way would walk all of them again. The outermost build turns it back on
/// when it was on before (a nested build finds it off and leaves it so); the objects made meanwhile
/// are looked at by the next collection as usual.
class CollectorPaused {
public:
    CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPaused() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;

private:
    bool was_enabled_;
};

/// While a module is bound it holds `__module__`, its `__name__`: pybind11 names each function's
/// module after its scope's `__module__`, else its `__name__`, so every function gets the name it
/// got before without a failing look-up (an AttributeError made and cleared per function).
class ModuleNameWhileBound {
public:
    explicit ModuleNameWhileBound(py::module_& m) : dict_(PyModule_GetDict(m.ptr())) {
        name_ = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(dict_, key().ptr()));
        if (!name_ && PyErr_Occurred()) throw py::error_already_set();
        if (name_ && PyDict_SetItem(dict_, module_key().ptr(), name_.ptr()) != 0) throw py::error_already_set();
    }
    ~ModuleNameWhileBound() {
        if (!name_) return;
        PyObject* now = PyDict_GetItemWithError(dict_, module_key().ptr());  // borrowed
        if (now == name_.ptr() && PyDict_DelItem(dict_, module_key().ptr()) != 0) PyErr_Clear();
    }
    ModuleNameWhileBound(const ModuleNameWhileBound&) = delete;
    ModuleNameWhileBound& operator=(const ModuleNameWhileBound&) = delete;

private:
    static const Kept& key() {
        static const Kept k = Kept::interned("__name__");
        return k;
    }
    static const Kept& module_key() {
        static const Kept k = Kept::interned("__module__");
        return k;
    }
    PyObject* dict_;
    py::object name_;
};

py::object module_for(const char* dotted, void (*bind)(py::module_&)) {
    auto& built = built_modules();
    if (auto it = built.find(std::string_view(dotted)); it != built.end())
        return py::reinterpret_borrow<py::object>(it->second.get());
    // Created under its last name: the import machinery gives it the full dotted path.
    // A module's definition must outlive it, so it is kept for the process's life.
    const char* last = std::strrchr(dotted, '.');
    struct Def {
        std::string name;
        py::module_::module_def def;
    };
    auto* def = new Def{last ? last + 1 : dotted, {}};
    auto m = py::module_::create_extension_module(def->name.c_str(), nullptr, &def->def);
    {
        ModuleNameWhileBound named(m);
        bind(m);
    }
    pyinternals::check_inits();
    // A nested import of the same module (from the set-up) may have finished it meanwhile.
    if (auto it = built.find(std::string_view(dotted)); it != built.end())
        return py::reinterpret_borrow<py::object>(it->second.get());
    built.try_emplace(dotted).first->second.set(m);
    return std::move(m);
}

}  // namespace

namespace {
bool g_sigint_seen = false;

py::handle sigint_recorder() {
    static Kept recorder(py::cpp_function([](py::handle, py::handle) { g_sigint_seen = true; }));
    return recorder;
}
}  // namespace

SigintHeld::SigintHeld() {
    // The host's own signal functions (kept), not the signal module's wrappers, which turn each
    // answer into an enumeration member: a hold is made at every module's build.
    py::object signal = py::reinterpret_borrow<py::object>(host_module("_signal"));
    py::handle sigint = host("_signal", "SIGINT");
    py::object current = host("_signal", "getsignal")(sigint);
    // The default action or ignored: nothing to hold; the recorder: an outer stretch holds.
    if (!PyCallable_Check(current.ptr()) || current.is(sigint_recorder())) return;
    try {
        signal.attr("signal")(sigint, sigint_recorder());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // not the main thread: no signal is handled here
        return;
    }
    g_sigint_seen = false;
    signal_ = std::move(signal);
    handler_ = std::move(current);
}

SigintHeld::~SigintHeld() {
    if (!handler_) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethod(signal_.ptr(), "signal", "iO", SIGINT, handler_.ptr());
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
    PyErr_Restore(t, v, tb);
}

bool SigintHeld::release() {
    if (!handler_) return false;
    py::object signal = std::move(signal_), handler = std::move(handler_);
    signal.attr("signal")(signal.attr("SIGINT"), handler);  // a pending signal runs the recorder
    const bool seen = g_sigint_seen;
    g_sigint_seen = false;
    return seen;
}

void SigintHeld::release_and_deliver() {
    if (!release()) return;
    PyErr_SetInterruptEx(SIGINT);
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

void SigintHeld::release_for_later() {
    if (release()) PyErr_SetInterruptEx(SIGINT);
}

namespace {
struct Getter {
    std::string name;
    std::function<py::object(py::handle)> get;
    PyMethodDef def{};
};

PyObject* getter_entry(PyObject* cap, PyObject* self) {
    auto* g = static_cast<Getter*>(PyCapsule_GetPointer(cap, nullptr));
    if (!g) return nullptr;
    return c_entry([&] { return g->get(py::handle(self)).release().ptr(); });
}
}  // namespace

py::object host_getter(const char* name, std::function<py::object(py::handle)> get, py::object set) {
    auto* g = new Getter{name, std::move(get)};
    g->def = {g->name.c_str(), &getter_entry, METH_O, nullptr};
    py::capsule cap(g, [](void* p) { delete static_cast<Getter*>(p); });
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&g->def, cap.ptr(), nullptr));
    if (!fn) throw py::error_already_set();
    return py::handle(reinterpret_cast<PyObject*>(&PyProperty_Type))(fn, set);
}

void def_getter(py::handle cls, const char* name, std::function<py::object(py::handle)> get, py::object set) {
    cls.attr(name) = host_getter(name, std::move(get), std::move(set));
}

void not_loaded(const char* module) {
    PyErr_Format(PyExc_RuntimeError,
                 "engine module %s is used from C++ before it was loaded (a call path never imports: load it "
                 "with the engine, AT_LOAD, or import it in the init of the module that calls it)",
                 module);
    throw py::error_already_set();
}

}  // namespace rv

extern "C" PyObject* rv_create_module(const char* dotted, void (*bind)(py::module_&)) {
    RV_MODULE_INIT_STEPS
    try {
        rv::hostapi::record_main_thread();  // before anything asks which thread is the main one
        rv::InterruptsHeld held;
        py::object m;
        try {
            rv::CollectorPaused paused;
            rv::pyinternals::guard_instance_base();
            rv::engine_setup(dotted);
            m = rv::module_for(dotted, bind);
        } catch (...) {
            held.release();
            throw;
        }
        // An interrupt that came during the build is raised now: the module is complete and
        // kept, so the import that the interrupt ends finds it whole when it is tried again.
        held.release();
        return m.release().ptr();
    } catch (py::error_already_set& e) {
        // An interrupt or an exit request reaches the importer as it is, not as an ImportError.
        if (!e.matches(PyExc_Exception)) {
            e.restore();
            return nullptr;
        }
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}
