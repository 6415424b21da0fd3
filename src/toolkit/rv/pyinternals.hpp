// The engine's one window into pybind11's internals (its `detail` namespace): the layout of
// a bound instance, pybind11's base type and metaclass, and the allocation step that gives
// every instance its C++ state. No other unit includes or names `py::detail`; what it needs
// from there is a helper here.
//
// Its first part, the names that pybind11's casters of host objects show in signatures, is
// included by rv/toolkit.hpp before pybind11's own functions use them (RV_TOOLKIT_NAMES_ONLY).
#ifndef RV_PYINTERNALS_CASTER_NAMES
#define RV_PYINTERNALS_CASTER_NAMES

#include <pybind11/cast.h>

// The versions whose internals every helper below was checked against: pybind11 2.10 (its
// internals layout 4: instance records, value-and-holder, the registry of instances) on
// CPython 3.11, 3.12 and 3.13. Another version stops the build here: check the helpers against
// its headers, then widen the test.
#if PYBIND11_VERSION_MAJOR != 2 || PYBIND11_VERSION_MINOR != 10 || PYBIND11_INTERNALS_VERSION != 4
#error \
    "rv/pyinternals.hpp was checked on pybind11 2.10 (internals version 4) only: check its helpers against this pybind11's detail headers (instance layout, value_and_holder, internals), then widen the version test here (for another major version also the range of find_package(pybind11 ...) in CMakeLists.txt)"
#endif
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error \
    "rv/pyinternals.hpp was checked on CPython 3.11, 3.12 and 3.13 only: check its helpers against this interpreter with the pybind11 in use, then widen the PY_VERSION_HEX range here"
#endif

// The names of the host-object types in bound functions' signatures ("(self: handle, value_:
// object) -> None"), given as text: pybind11 otherwise demangles the C++ type's name for each
// parameter of each function it binds (a large part of the cost of binding a function). The texts are
// the ones that demangling gave ("pybind11::handle" without "pybind11::").
namespace pybind11::detail {
#define RV_CASTER_NAME(T)                            \
    template <>                                      \
    struct handle_type_name<T> {                     \
        static constexpr auto name = const_name(#T); \
    }
RV_CASTER_NAME(handle);
RV_CASTER_NAME(object);
RV_CASTER_NAME(str);
RV_CASTER_NAME(tuple);
RV_CASTER_NAME(list);
RV_CASTER_NAME(dict);
RV_CASTER_NAME(set);
RV_CASTER_NAME(type);
RV_CASTER_NAME(function);
RV_CASTER_NAME(capsule);
RV_CASTER_NAME(sequence);
#undef RV_CASTER_NAME
}  // namespace pybind11::detail

// The sibling look-up of pybind11's `def` on a module or class (`getattr(scope, name, none())`:
// the function of that name a new overload chains onto), answered without making and clearing an
// AttributeError where the scope has no such attribute (nearly every def). A call on a module or
// class with a None default takes these overloads over pybind11's own (an exact match); the value
// is what pybind11's own would give.
namespace rv::pyinternals {
/// The attribute `name` of `scope`, or None where it has none (any look-up error is cleared, as
/// pybind11's getattr with a default does).
__attribute__((visibility("default"))) pybind11::object sibling_attr(pybind11::handle scope, const char* name);

/// Whether an argument of rv::call_by_name is a positional value: not a keyword argument
/// (`py::arg`), nor an unpacking of `*args` or `**kwargs` (pybind11's proxies of them).
template <class T>
constexpr bool positional_arg = !std::is_base_of_v<pybind11::arg, std::decay_t<T>> &&
                                !std::is_same_v<std::decay_t<T>, pybind11::detail::args_proxy> &&
                                !std::is_same_v<std::decay_t<T>, pybind11::detail::kwargs_proxy>;

/// A positional argument of rv::call_by_name as a host object, as pybind11's own call makes it: a
/// host handle or object as it is, a C++ value through its caster.
template <class T>
pybind11::object host_arg(T&& v) {
    return pybind11::reinterpret_borrow<pybind11::object>(pybind11::detail::object_or_cast(std::forward<T>(v)));
}
}  // namespace rv::pyinternals

namespace pybind11 {
class module_;
template <typename type_, typename... options>
class class_;

template <typename M, typename = std::enable_if_t<std::is_same<M, module_>::value>>
object getattr(const M& scope, const char* name, const none&) {
    return rv::pyinternals::sibling_attr(scope, name);
}
template <typename... Ts>
object getattr(const class_<Ts...>& scope, const char* name, const none&) {
    return rv::pyinternals::sibling_attr(scope, name);
}
}  // namespace pybind11

#endif  // RV_PYINTERNALS_CASTER_NAMES

#if !defined(RV_TOOLKIT_NAMES_ONLY) && !defined(RV_PYINTERNALS_HPP)
#define RV_PYINTERNALS_HPP

#include <exception>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "rv/hostapi.hpp"
#include "rv/toolkit.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define RV_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define RV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define RV_POISON(p, n) ((void)(p), (void)(n))
#define RV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace rv::pyinternals {

/// pybind11's base type of every bound class: its tp_new allocates an instance without C++
/// state, its tp_dealloc frees one.
inline PyTypeObject* instance_base() {
    return reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
}

/// pybind11's metaclass of bound classes.
inline PyTypeObject* default_metaclass() { return py::detail::get_internals().default_metaclass; }

/// What reading `name` on class `cls` gives when that read runs nothing: the value its own
/// chain holds (hostapi::type_lookup) where that value is no descriptor and the metaclass neither
/// defines `name` nor replaces the host's attribute look-up (pybind11's metaclass differs only for
/// descriptors; a metaclass's `__getattr__` only for names the chain misses). Borrowed; null (no
/// error) when the read is to be made by name, and for an object that is not a class.
inline PyObject* plain_class_attr(PyObject* cls, PyObject* name) {
    if (!PyType_Check(cls)) return nullptr;
    PyTypeObject* meta = Py_TYPE(cls);
    if (meta->tp_getattro != PyType_Type.tp_getattro && meta->tp_getattro != default_metaclass()->tp_getattro) {
        static const Kept kGetattribute = Kept::interned("__getattribute__");
        static PyObject* const type_own = hostapi::type_lookup(&PyType_Type, kGetattribute.ptr());
        if (hostapi::type_lookup(meta, kGetattribute.ptr()) != type_own) return nullptr;
    }
    if (hostapi::type_lookup(meta, name)) return nullptr;
    PyObject* v = hostapi::type_lookup(reinterpret_cast<PyTypeObject*>(cls), name);
    return v && !Py_TYPE(v)->tp_descr_get ? v : nullptr;
}

/// Whether `self` (an instance of a class bound with py::class_) holds its C++ part of the
/// bound class `cls`.
inline bool part_constructed(PyObject* self, PyTypeObject* cls) {
    const auto* ti = py::detail::get_type_info(cls);
    if (!ti) return false;
    auto vh = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(ti, false);
    return vh.inst && vh.holder_constructed();
}

/// Whether the first C++ part of `self` (an instance of a bound class) is constructed.
inline bool first_part_constructed(PyObject* self) {
    return reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder().holder_constructed();
}

/// The C++ part T of `self`, or null when `self` holds none (yet). T is the C++ type of a
/// class bound with py::class_; `self` must be an instance of a bound class.
template <class T>
T* part_or_null(PyObject* self) {
    static const py::detail::type_info* ti = py::detail::get_type_info(typeid(T));
    auto vh = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(ti, false);
    if (!vh.inst || !vh.holder_constructed()) return nullptr;
    return vh.value_ptr<T>();
}

namespace detail_parts {
using UpCast = void* (*)(void*);
/// The up-casts (in the order they apply) from an object of bound type `from` to `base` (`base` itself
/// or one of its bound bases), found through the casts that the bases registered (each base
/// keeps the casts from its bound subclasses); false when `from` does not derive from `base`.
inline bool path_from(const py::detail::type_info* base, const py::detail::type_info* from, std::vector<UpCast>& path) {
    if (base == from) return true;
    for (const auto& c : base->implicit_casts) {
        const py::detail::type_info* sub = py::detail::get_type_info(std::type_index(*c.first));
        if (!sub || sub == base) continue;
        if (path_from(sub, from, path)) {
            path.push_back(c.second);
            return true;
        }
    }
    return false;
}
/// The up-cast chain of each bound type met so far, per base (GIL held); null chain: none.
struct Chains {
    std::vector<std::pair<const py::detail::type_info*, std::vector<UpCast>>> known;
    std::vector<const py::detail::type_info*> unrelated;
};
}  // namespace detail_parts

/// The C++ part T of `self` when `self`'s bound C++ type is T or a bound subclass of T (also
/// through C++ multiple inheritance), for an instance with the simple layout whose part is
/// constructed: the generic cast's work without its look-ups (it tries every registered
/// subclass in turn, and a failed try raises and clears a host exception). The chain of
/// up-casts is worked out once per bound type. Null for anything else (ask the generic cast).
/// With the GIL held.
template <class T>
T* base_part_or_null(PyObject* self) {
    static const py::detail::type_info* base = py::detail::get_type_info(typeid(T));
    static auto* chains = new detail_parts::Chains();  // kept for the process's life
    if (!base) return nullptr;
    // Only an instance of a bound type has the instance layout whose flags are read next.
    const py::detail::type_info* from = py::detail::get_type_info(Py_TYPE(self));
    if (!from) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    if (!inst->simple_layout || !inst->simple_holder_constructed) return nullptr;
    const std::vector<detail_parts::UpCast>* path = nullptr;
    for (const auto& k : chains->known)
        if (k.first == from) path = &k.second;
    if (!path) {
        for (const auto* u : chains->unrelated)
            if (u == from) return nullptr;
        std::vector<detail_parts::UpCast> found;
        if (!detail_parts::path_from(base, from, found)) {
            chains->unrelated.push_back(from);
            return nullptr;
        }
        chains->known.emplace_back(from, std::move(found));
        path = &chains->known.back().second;
    }
    void* p = inst->simple_value_holder[0];
    for (detail_parts::UpCast c : *path) p = c(p);
    return static_cast<T*>(p);
}

/// How many addresses pybind11 has registered for `inst` (its parts and their bases at other
/// addresses), and for all instances when `inst` is null: for tests of the make and the free.
inline size_t registered_addresses(PyObject* inst) {
    const auto& registered = py::detail::get_internals().registered_instances;
    if (!inst) return registered.size();
    size_t n = 0;
    for (const auto& entry : registered) n += reinterpret_cast<PyObject*>(entry.second) == inst;
    return n;
}

/// The Python instance that holds the C++ part `p` of bound class T (a borrowed handle), or a
/// null handle when no live instance holds it. For C++ virtuals that answer through the object's
/// members looked up by name.
template <class T>
py::handle instance_of(const T* p) {
    return py::detail::get_object_handle(p, py::detail::get_type_info(typeid(T)));
}

/// The C++ part of an instance whose type has one bound class among its bases (pybind11's
/// simple layout: every instance of a class bound with a single C++ type and of its Python
/// subclasses with no other bound base), without any lookup. Null before construction.
template <class T>
T* simple_part(PyObject* self) {
    return static_cast<T*>(reinterpret_cast<py::detail::instance*>(self)->simple_value_holder[0]);
}

/// The C++ part of an instance whose type is exactly the class bound with T (not a subclass),
/// without pybind11's type search: its first value slot in either layout. Null before
/// construction. The caller has compared the instance's type with T's class.
template <class T>
T* own_class_part(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    if (inst->simple_layout)
        return inst->simple_holder_constructed ? static_cast<T*>(inst->simple_value_holder[0]) : nullptr;
    if (!(inst->nonsimple.status[0] & py::detail::instance::status_holder_constructed)) return nullptr;
    return static_cast<T*>(inst->nonsimple.values_and_holders[0]);
}

/// Whether the instances of `tp` hold exactly one C++ part, of the bound class of T itself: `tp`
/// is T's class, or a Python subclass of it with no other bound base.
template <class T>
bool holds_only_part_of(PyTypeObject* tp) {
    static const py::detail::type_info* ti = py::detail::get_type_info(typeid(T));
    const auto& bound = py::detail::all_type_info(tp);
    return ti && bound.size() == 1 && bound[0] == ti;
}

/// Whether the instances of `tp` hold exactly one C++ part, that of the bound class `bound`:
/// `tp` is `bound`, or a Python subclass of it with no other bound base (pybind11's simple layout).
inline bool holds_only_part_of_class(PyTypeObject* tp, PyTypeObject* bound) {
    const auto& parts = py::detail::all_type_info(tp);
    return parts.size() == 1 && parts[0]->type == bound;
}

/// The size of pybind11's record at the head of every bound instance (the host's object head,
/// the value slots and the flags): the instance's own memory before any instance dictionary or
/// weak reference list that the host lays after it.
constexpr size_t instance_record_size() { return sizeof(py::detail::instance); }

/// Whether a bound instance has weak references or keeps other objects alive for its life
/// (pybind11's keep-alive patients): more than its reference count ties it.
inline bool has_weakrefs_or_patients(PyObject* self) {
    const auto* inst = reinterpret_cast<const py::detail::instance*>(self);
    return inst->weakrefs || inst->has_patients;
}

/// A new instance of the class `cls` as its own allocation makes it (`tp_new` with no arguments):
/// what a call of the class does before its `__init__` runs, for a caller that runs that
/// `__init__`'s body in C++ while the class keeps it.
inline py::object allocate(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* made = type->tp_new(type, py::tuple().ptr(), nullptr);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

/// Puts the C++ part of `self` (an instance with the simple layout whose part is a T) back into
/// the state of a new instance: the default T, at the same address (the instance's holder and
/// pybind11's registration stay as they are).
template <class T>
void reset_part(PyObject* self) {
    T* v = simple_part<T>(self);
    v->~T();
    new (v) T();
}

/// Instances of exactly one bound class kept for reuse instead of being freed and made again:
/// an instance that its last holder hands over (no other reference, no weak reference, no
/// keep-alive patient, no instance dictionary) is kept while there is room, and the next maker of
/// such an instance takes it back in the state it was handed over in (the maker sets every field
/// it needs). Taken and given with the GIL held; what is kept when the process ends is not freed.
template <size_t N>
struct SpareInstances {
    PyObject* kept[N] = {};
    size_t n = 0;

    /// Takes `obj` (one reference, left null) when it is of exactly `type`, only `obj` holds it
    /// and there is room; false, `obj` untouched, otherwise.
    bool give(py::object& obj, py::handle type) {
        lockorder::assert_gil_held();
        PyObject* o = obj.ptr();
        if (n == N || !o || !type || Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(type.ptr()) || Py_REFCNT(o) != 1)
            return false;
        if (has_weakrefs_or_patients(o) || hostapi::instance_dict(o)) return false;
        kept[n++] = obj.release().ptr();
        return true;
    }
    /// A kept instance (null when none is kept).
    py::object take() {
        lockorder::assert_gil_held();
        if (n == 0) return py::object();
        return py::reinterpret_steal<py::object>(kept[--n]);
    }
    /// A new instance of `type` (whose instances have the simple layout with a T part) in the
    /// state of one just allocated: a kept one with its part reset to the default T, else one
    /// allocated by the type (its part default-constructed at allocation).
    template <class T>
    py::object take_or_new(py::handle type) {
        if (py::object o = take()) {
            reset_part<T>(o.ptr());
            return o;
        }
        return allocate(type);
    }
};

/// The first steps of a module's init function, as pybind11's own module definition takes
/// them: the interpreter the module was built for checked against the running one (on a
/// mismatch the init function returns null with an ImportError set), then pybind11's internals
/// made ready.
#define RV_MODULE_INIT_STEPS PYBIND11_CHECK_PYTHON_VERSION PYBIND11_ENSURE_INTERNALS_READY

/// The value pointer of an instance with the simple layout whose C++ part is constructed;
/// null for any other instance (several bound bases, or no part yet).
inline void* simple_value(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    return inst->simple_layout && inst->simple_holder_constructed ? inst->simple_value_holder[0] : nullptr;
}

/// The C++ part of `self` for a module's part helper: read from its first value slot when the type
/// of `self` is exactly `cls` (the class bound with T itself; a null `cls` is not bound yet), without
/// pybind11's type search; through pybind11's generic cast otherwise (a subclass, or no part yet),
/// which raises for an object without a part T.
template <class T>
T& part_of_class(py::handle self, py::handle cls) {
    if (cls && Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr()))
        if (T* p = own_class_part<T>(self.ptr())) return *p;
    return self.cast<T&>();
}

/// The C++ part of `self`, which the caller knows to be an instance of the class bound with T or
/// of a subclass: read from its value slot when it has the simple layout, through pybind11's
/// generic cast otherwise.
template <class T>
T& simple_part_or_cast(py::handle self) {
    if (void* v = simple_value(self.ptr())) return *static_cast<T*>(v);
    return self.cast<T&>();
}

// ---------------------------------------------------------------------------------------
// C++ state from allocation on. pybind11 allocates an instance without its C++ part and
// leaves the construction to __init__; a method reached before (through `cls.__new__(cls)`,
// or from a Python subclass's __init__ before the base's) would read storage that pybind11
// allocates on the spot and never initialises. The allocation step below constructs every
// part with its default constructor (the neutral state) at once, so __init__ only fills it.

/// Makes pybind11's base type refuse to be instantiated itself (the host's TypeError) instead
/// of aborting the process: the host's `copyreg` calls it while reducing any bound instance
/// with `__reduce__()` or pickle protocols 0 and 1. Called by every set-up below; idempotent.
RV_EXPORT void guard_instance_base();

/// Constructs the default C++ part of one bound class inside a new instance.
using PartConstructor = void (*)(py::detail::value_and_holder&);

/// The part constructor of each class with neutral state, by its Python type (filled when
/// the classes are bound, read for instances of classes with several bound bases).
RV_EXPORT void register_part(PyTypeObject* cls, PartConstructor make);
RV_EXPORT PartConstructor registered_part(PyTypeObject* cls);

/// Refuses (ImportError) a class with neutral state bound since the last check whose
/// __init__ is one of pybind11's constructors (py::init), which would never run: such a
/// class binds it with def_init. Every module runs it after its bind function.
RV_EXPORT void check_inits();

namespace detail_exact {
/// How the bound class of a C++ type T lays its own instances out, worked out at the first
/// instance the class makes (GIL held): the make and the free of an instance of exactly that
/// class then skip pybind11's look-ups of the type's bound bases (a hash-map search per make and
/// per free) and its walk over the bases for the addresses to register.
struct Layout {
    /// Instances of the class have pybind11's simple layout (one bound type, a holder that fits).
    bool simple = false;
    /// Whether the class's layout was worked out.
    bool known = false;
    /// Offsets from the part's address of the bound bases that lie at another address: pybind11
    /// registers those addresses too while the type has bases that are not simple ancestors.
    std::vector<std::ptrdiff_t> base_offsets;
};

template <class T>
Layout& layout() {
    static auto* l = new Layout();  // kept for the process's life
    return *l;
}

/// The addresses registered while the base offsets are recorded (GIL held).
inline std::vector<void*>& recorded() {
    lockorder::assert_gil_held();
    static auto* v = new std::vector<void*>();
    return *v;
}
inline bool record_address(void* p, py::detail::instance*) {
    recorded().push_back(p);
    return true;
}

/// Works out whether T's class lays its instances out the simple way (before the first one).
template <class T>
void learn_layout(const py::detail::type_info* ti) {
    Layout& l = layout<T>();
    l.simple = py::detail::all_type_info(ti->type).size() == 1 &&
               ti->holder_size_in_ptrs <= py::detail::instance_simple_holder_in_ptrs();
}

/// Records the base offsets from the first instance's part `value`; the layout is then known.
template <class T>
void learn_offsets(const py::detail::type_info* ti, void* value, py::detail::instance* inst) {
    Layout& l = layout<T>();
    recorded().clear();
    py::detail::traverse_offset_bases(value, ti, inst, &record_address);
    for (void* p : recorded()) l.base_offsets.push_back(static_cast<char*>(p) - static_cast<char*>(value));
    recorded().clear();
    l.known = true;
}

/// pybind11's registration of the part `value` of `inst` (its address and those of its bases at
/// other addresses), without looking the bases up.
inline void register_part(const py::detail::type_info* ti, const Layout& l, void* value, py::detail::instance* inst) {
    auto& registered = py::detail::get_internals().registered_instances;
    registered.emplace(value, inst);
    if (!ti->simple_ancestors)
        for (std::ptrdiff_t off : l.base_offsets) registered.emplace(static_cast<char*>(value) + off, inst);
}

/// The registration of `ptr` for `inst` undone; false when it was not registered.
inline bool deregister_address(std::unordered_multimap<const void*, py::detail::instance*>& registered, void* ptr,
                               py::detail::instance* inst) {
    auto range = registered.equal_range(ptr);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == inst) {
            registered.erase(it);
            return true;
        }
    }
    return false;
}

/// The memory of freed parts of exactly T (T destroyed) kept for the next instances of its class,
/// so that making and freeing an instance costs no allocation of its part: up to kSpareParts,
/// enough for the messages of a burst that wait in a queue and are freed together. Taken and
/// given only in the make and the free of an instance, with the GIL held, which keeps them to one
/// thread at a time. Under AddressSanitizer a kept part's memory is poisoned until it is taken
/// again, so a use of a freed part is still reported.
constexpr size_t kSpareParts = 1024;
template <class T>
struct Spares {
    /// Parts of T with the default allocation (memory from `operator new(sizeof(T))`).
    static constexpr bool usable = alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    std::vector<void*> kept;

    static Spares& of() {
        static auto* s = new Spares();  // kept for the process's life
        return *s;
    }
    /// Memory for a new T.
    void* take() {
        if (usable && !kept.empty()) {
            void* p = kept.back();
            kept.pop_back();
            RV_UNPOISON(p, sizeof(T));
            return p;
        }
        return ::operator new(sizeof(T));
    }
    /// Gives back the memory of a destroyed T (from take or from `new T`); never throws.
    void give(void* p) noexcept {
        if (usable && kept.size() < kSpareParts) {
            if (kept.capacity() == 0) {
                try {
                    kept.reserve(kSpareParts);
                } catch (...) {
                    ::operator delete(p, sizeof(T));
                    return;
                }
            }
            RV_POISON(p, sizeof(T));
            kept.push_back(p);  // within the capacity reserved: no allocation
            return;
        }
        ::operator delete(p, sizeof(T));
    }
};
}  // namespace detail_exact

/// A new instance of exactly the bound class of T (`type`) with its default T, registered as
/// pybind11 registers it: the allocation and the layout of pybind11's own tp_new and the steps of
/// construct_part, without their look-ups. Null with nothing set when the class's instances do not
/// have the simple layout (the generic way then applies); null with an exception set on failure.
template <class T>
PyObject* make_exact(PyTypeObject* type, const py::detail::type_info* ti, bool& failed) {
    detail_exact::Layout& l = detail_exact::layout<T>();
    failed = false;
    if (!ti->default_holder) return nullptr;
    if (!l.known) detail_exact::learn_layout<T>(ti);
    if (!l.simple) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) {
        failed = true;
        return nullptr;
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    inst->simple_layout = true;
    inst->simple_value_holder[0] = nullptr;
    inst->simple_holder_constructed = false;
    inst->simple_instance_registered = false;
    inst->owned = true;
    try {
        auto& spares = detail_exact::Spares<T>::of();
        void* mem = spares.take();
        T* value;
        try {
            value = new (mem) T();
        } catch (...) {
            spares.give(mem);
            throw;
        }
        inst->simple_value_holder[0] = value;
        if (!l.known) detail_exact::learn_offsets<T>(ti, value, inst);
        detail_exact::register_part(ti, l, value, inst);
        inst->simple_instance_registered = true;
        new (&inst->simple_value_holder[1]) std::unique_ptr<T>(value);
        inst->simple_holder_constructed = true;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        Py_DECREF(self);
        failed = true;
        return nullptr;
    }
    return self;
}

/// Frees `self` when it is an instance of exactly the bound class of T whose layout make_exact
/// worked out: what pybind11's deallocation does (the registration undone, the part destroyed
/// by the class's own deallocation step, weak references, the instance dictionary and kept
/// objects cleared, the memory freed, the type released) without its look-ups. False, with
/// nothing done, for any other object.
template <class T>
bool free_exact(PyObject* self) {
    static const py::detail::type_info* ti = py::detail::get_type_info(typeid(T));
    PyTypeObject* type = Py_TYPE(self);
    const detail_exact::Layout& l = detail_exact::layout<T>();
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    if (!ti || type != ti->type || !l.known || !l.simple || !inst->simple_layout) return false;
    py::detail::value_and_holder vh(inst, ti, 0, 0);
    if (vh) {
        if (vh.instance_registered()) {
            auto& registered = py::detail::get_internals().registered_instances;
            const bool found = detail_exact::deregister_address(registered, vh.value_ptr(), inst);
            if (!ti->simple_ancestors)
                for (std::ptrdiff_t off : l.base_offsets)
                    detail_exact::deregister_address(registered, static_cast<char*>(vh.value_ptr()) + off, inst);
            if (!found) py::pybind11_fail("pybind11_object_dealloc(): Tried to deallocate unregistered instance!");
        }
        if (vh.holder_constructed() && typeid(*vh.value_ptr<T>()) == typeid(T)) {
            // The class's own deallocation step (its default holder's deletion of the part), with
            // the part's memory kept for the next instance.
            py::error_scope scope;
            T* value = vh.holder<std::unique_ptr<T>>().release();
            vh.holder<std::unique_ptr<T>>().~unique_ptr<T>();
            vh.set_holder_constructed(false);
            value->~T();
            detail_exact::Spares<T>::of().give(value);
            vh.value_ptr() = nullptr;
        } else if (inst->owned || vh.holder_constructed()) {
            ti->dealloc(vh);
        }
    }
    if (inst->weakrefs) PyObject_ClearWeakRefs(self);
    if (PyObject** dict = hostapi::instance_dict_ptr(self)) Py_CLEAR(*dict);
    if (inst->has_patients) py::detail::clear_patients(self);
    type->tp_free(self);
    Py_DECREF(type);
    return true;
}

/// tp_dealloc of a class with C++ state T that sets no deallocation of its own: free_exact for
/// the class's own instances, pybind11's deallocation for every other object (a Python
/// subclass's instance, whose own deallocation calls this one).
template <class T>
void neutral_dealloc(PyObject* self) {
    if (!free_exact<T>(self)) instance_base()->tp_dealloc(self);
}

/// A default T, or for an instance of a Python subclass the default Alias (the class's
/// trampoline, through which C++ calls reach Python overrides), as py::init would choose.
template <class T, class Alias>
void construct_part(py::detail::value_and_holder& vh) {
    T* value;
    if constexpr (std::is_same_v<T, Alias>)
        value = new T();
    else if (Py_TYPE(vh.inst) == vh.type->type)
        value = new T();
    else
        value = new Alias();
    vh.value_ptr() = value;
    if (!vh.type->default_holder) {
        vh.type->init_instance(vh.inst, nullptr);  // holder and registration, as py::init does
        return;
    }
    // The same steps for the default holder, without looking the type up again.
    py::detail::register_instance(vh.inst, value, vh.type);
    vh.set_instance_registered();
    new (std::addressof(vh.holder<std::unique_ptr<T>>())) std::unique_ptr<T>(value);
    vh.set_holder_constructed();
}

/// A new instance of `type`, a Python subclass of a bound class, allocated as pybind11's own tp_new
/// allocates it (its value-and-holder layout made, no part constructed). Before 3.13 the host sets
/// up the values array beside the object, in which an instance of a Python class keeps its
/// attributes, only in the base object's own allocation (`object.__new__`); an instance made
/// without it keeps its attributes in a dictionary from the first one on, and the host's
/// specialised reads and writes of attributes (`self.x` in a task's callbacks) do not serve such
/// an instance: each takes the generic road, about twice as slow. So a class whose dictionary the
/// host manages is allocated through the base object's own allocation there (an abstract class
/// is left to pybind11's, which refuses nothing). From 3.13 every allocation sets the values up.
inline PyObject* new_subclass_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
#if PY_VERSION_HEX < 0x030D0000
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) && !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT)) {
        static PyObject* const no_args = PyTuple_New(0);  // kept for the process's life
        if (!no_args) return nullptr;
        PyObject* self = PyBaseObject_Type.tp_new(type, no_args, nullptr);
        if (!self) return nullptr;
        try {
            reinterpret_cast<py::detail::instance*>(self)->allocate_layout();  // what pybind11's tp_new adds
        } catch (const std::exception& e) {
            Py_DECREF(self);
            PyErr_SetString(PyExc_MemoryError, e.what());
            return nullptr;
        }
        return self;
    }
#endif
    return instance_base()->tp_new(type, args, kwargs);
}

/// tp_new of a class with C++ state T: pybind11's allocation, then every part constructed.
template <class T, class Alias>
PyObject* neutral_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::detail::type_info* exact_ti = py::detail::get_type_info(typeid(T));
    if (exact_ti && type == exact_ti->type) {
        bool failed = false;
        if (PyObject* self = make_exact<T>(type, exact_ti, failed)) return self;
        if (failed) return nullptr;
    }
    PyObject* self = new_subclass_instance(type, args, kwargs);
    if (!self) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    try {
        if (inst->simple_layout) {
            // One bound class in the type's bases: T itself (a Python subclass inherits this
            // tp_new only from T's own class).
            static const py::detail::type_info* ti = py::detail::get_type_info(typeid(T));
            py::detail::value_and_holder vh(inst, ti, 0, 0);
            construct_part<T, Alias>(vh);
        } else {
            for (auto vh : py::detail::values_and_holders(inst)) {
                if (vh.holder_constructed()) continue;
                PartConstructor make = registered_part(vh.type->type);
                if (!make) {
                    PyErr_Format(PyExc_TypeError, "%.200s cannot be combined with %.200s", vh.type->type->tp_name,
                                 type->tp_name);
                    Py_DECREF(self);
                    return nullptr;
                }
                make(vh);
            }
        }
    } catch (py::error_already_set& e) {
        e.restore();
        Py_DECREF(self);
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

/// Type set-up step of a class bound with py::class_<T, ...> (with trampoline Alias, if it
/// has one): its instances hold a default T (or Alias) from allocation on (see above).
template <class T, class Alias = T>
void neutral_state_setup(PyHeapTypeObject* heap_type) {
    guard_instance_base();
    heap_type->ht_type.tp_new = &neutral_new<T, Alias>;
    if (!heap_type->ht_type.tp_dealloc) heap_type->ht_type.tp_dealloc = &neutral_dealloc<T>;
    register_part(&heap_type->ht_type, &construct_part<T, Alias>);
}

}  // namespace rv::pyinternals

namespace rv {

/// The class option that gives instances of a class bound with py::class_<T, ...> a default
/// T from allocation on, so that no member ever meets unconstructed state; Alias is the
/// class's trampoline, if it has one. Bind the class's __init__ with def_init (toolkit.hpp);
/// py::init would find the state there already and do nothing. A class with a type set-up
/// of its own calls pyinternals::neutral_state_setup<T, Alias> from it instead.
template <class T, class Alias = T>
py::custom_type_setup neutral_state() {
    return py::custom_type_setup(&pyinternals::neutral_state_setup<T, Alias>);
}

}  // namespace rv

#endif  // RV_PYINTERNALS_HPP
