// Object model: the roots of all framework objects and their clean-up protocol.
//
// Hooks. The protocol looks its hooks up by name on the Python object: `_CleanUp`,
// `_CleanUpByOwnerRequest`, `_ToString` and the class method `_ClsDepInjection`. A Python
// subclass defines them as ordinary methods. A C++ subclass in another module provides a
// hook by binding a method of that name on its own class (for example
// `.def("_CleanUp", &TimeParts::CleanUpHook)`); the roots provide none of them.
//
// Declaring a C++ subclass. Bind it with `object_class<T, Base>(m, "Name")` (T derives
// from AbsSlotsObject or AbsObject, and is default-constructible). Every instance holds a
// default T from the moment it is allocated: its neutral state, in which the root's flag
// is absent (the root's __init__ has not run). So an object whose __init__ never ran (made
// with `cls.__new__(cls)`, or a Python subclass whose __init__ skipped or failed before the
// base's) answers every member as "not set up" and never reads uninitialised memory. Bind
// __init__ with `rv::def_init(cls, [](py::handle self, ...) { init_root(self); ... })`: it
// runs the root's __init__ first, as a Python subclass calls its base's, then fills the
// state. The class also runs `__del__` for direct instances. T lists the root first among
// its bases.
#pragma once

#include <stdexcept>
#include <type_traits>

#include "rv/ec.hpp"
#include "rv/pyinternals.hpp"
#include "rv/toolkit.hpp"

namespace rv::basetypes2 {

/// The name of the cleaned-up flag, under which it is always written (the slotted root's member, an
/// ordinary attribute otherwise).
inline constexpr const char* kFlagName = "_bCleanedUp";

/// Root of objects with a fixed attribute set: one field, the cleaned-up flag
/// (null or None: absent; False: live; True: cleaned up). Constructed absent; the root's
/// __init__ makes it live.
struct RV_EXPORT AbsSlotsObject {
    virtual ~AbsSlotsObject() = default;
    py::object flag;
};

/// Root of objects with an attribute dictionary; the cleaned-up flag is an ordinary
/// instance attribute.
struct RV_EXPORT AbsObject {
    virtual ~AbsObject() = default;
};

/// Owner-protected roots: the owner pass and the clean-up ban (None when not set).
struct RV_EXPORT ProtAbsSlotsObject : AbsSlotsObject {
    py::object pass = py::none();
    py::object ban = py::none();
};
struct RV_EXPORT ProtAbsObject : AbsObject {
    py::object pass = py::none();
    py::object ban = py::none();
};

/// _AbsFwProfile: base state of task, thread and timer profiles: kind, validation status
/// and attribute map (None when not set; all three None after the clean-up). The profile
/// classes of other modules derive from it (object_class<T, AbsFwProfile>).
struct RV_EXPORT AbsFwProfile : AbsSlotsObject {
    py::object pt = py::none();
    py::object ps = py::none();
    py::object aa = py::none();
};

/// Helpers of the profile classes of other modules (task and thread profiles): the
/// validation status as an integer, the attribute map, the shared checks and setters.
namespace profile_kit {
enum Status : int { kNone = 0, kInvalid = 1, kValid = 2, kFrozen = 3 };
/// The validation status of the profile `self` (-1 while it has none).
RV_EXPORT int status(py::handle self);
RV_EXPORT void set_status(py::handle self, int status);
inline bool is_valid(py::handle self) { return status(self) >= kValid; }
inline bool is_frozen(py::handle self) { return status(self) == kFrozen; }
/// The stored value of `key` while the profile is valid (always with `ignore_status`),
/// else none.
RV_EXPORT py::object get(py::handle self, py::handle key, bool ignore_status = false);
/// Stores `value` under `key` (nothing once the map is gone).
RV_EXPORT void put(py::handle self, py::handle key, py::handle value);
/// The name check of the profile setters: none stays none; a name that passes the
/// non-empty-text check is stored stripped.
RV_EXPORT bool check_name(py::object& name);
/// Stores a shallow copy of the argument container `value` (a list or dict of `type`)
/// under `key`: refused with `frozen` when frozen, `not_valid` when not valid, `already`
/// when one is stored (the profile then becomes invalid), as is a value of another type.
RV_EXPORT bool set_arg_container(py::handle self, py::handle value, PyTypeObject* type, py::handle key, ec::Code frozen,
                                 ec::Code not_valid, ec::Code already);
/// The handler list registered under `class_name` (a str), or None: what
/// `_GetProfileHandlersList` answers for an instance of the class of that name.
RV_EXPORT py::object handlers(py::handle class_name);
/// `_GetProfileHandlersList()` of `self`: the list registered under `class_name`, read in C++
/// when `self` is exactly of `cls`; asked by name of anything else.
RV_EXPORT py::object handlers_of(py::handle self, py::handle cls, py::handle class_name);
/// A record of a handler list (a _ProfileAttributeHandler) as a validation reads it: its
/// attribute's name, its handler and the optional attributes' names (None or a sequence). Read
/// in C++ while the record keeps its class's own members; each asked by name, when it is read,
/// of a record that does not (a subclass or a patch that replaces one).
class RV_EXPORT HandlerRecord {
public:
    explicit HandlerRecord(py::handle record);
    py::object name() const { return own_ ? n_ : record_.attr(NM("attrName")); }
    py::object handler() const { return own_ ? h_ : record_.attr(NM("handler")); }
    py::object opt() const { return own_ ? an_ : record_.attr(NM("optAttrsNames")); }

private:
    py::handle record_;
    bool own_ = false;
    py::object n_, h_, an_;
};
/// Registers the handler list of `class_name` unless a list is registered under it.
RV_EXPORT bool register_handlers(const char* class_name, py::handle handlers);
/// A profile class's handler list, kept once made at load: `enroll()` registers it under the class's
/// name unless a list is registered there (a construction that finds none registers this same
/// list: one object, so a repeated registration is the same entry and is never refused), and
/// `of(self)` is `_GetProfileHandlersList()` of a profile (see handlers_of).
class RV_EXPORT HandlerList {
public:
    explicit HandlerList(const char* class_name) : class_name_(class_name) {}
    /// Keeps the class and its list, then registers it.
    void keep(py::handle cls, py::object handlers);
    bool enroll() const { return register_handlers(class_name_, handlers_); }
    py::object of(py::handle self) const { return handlers_of(self, cls_, name_); }

private:
    const char* class_name_;
    Kept cls_, handlers_, name_;
};
/// Item `i` of a handler's call (see ValidateSpec), None past its end.
inline py::object call_item(const py::list& call, size_t i) {
    return i < call.size() ? py::object(call[i]) : py::object(py::none());
}
/// A record of a handler list (a _ProfileAttributeHandler): the attribute `key`, its `handler`
/// and the keys of the optional attributes the handler takes after it (none when there are none).
RV_EXPORT py::object handler_record(py::handle key, py::handle handler, std::initializer_list<py::handle> opt = {});
/// A refused argument or state of a profile, reported by code (fatal marker set).
RV_EXPORT void report(ec::Code code);
/// The attribute map a profile's construction hands to the base, into `attrs`: each of `params`
/// (key, value) whose value is not none, then each entry of `extra` (the caller's attribute map;
/// none values passed over). False when `extra` is no dict (the instance check reports it) or
/// names an attribute again (reported with `duplicate`).
RV_EXPORT bool collect_attributes(py::dict& attrs, std::initializer_list<std::pair<py::handle, py::handle>> params,
                                  py::handle extra, ec::Code duplicate);
/// A profile class's `_Validate(attrs)`: the handler list missing is reported with `no_handlers`,
/// a profile past its construction with `not_fresh`; with attributes given and `exclusive` (a
/// list of keys, or none) not named twice, each record of `handlers` whose attribute `attrs`
/// holds is called, in the list's order, with the profile, the value and the optional
/// attributes' values (none for one missing): through `call_own` where it runs the handler
/// itself (true), by name otherwise. The record of `primary` is passed over when `attrs` also
/// holds `enclosing` (the enclosed thread's setter takes that attribute).
struct ValidateSpec {
    ec::Code no_handlers, not_fresh;
    py::handle primary, enclosing, exclusive;
    bool (*call_own)(py::handle handler, const py::list& call);
};
RV_EXPORT void validate_attributes(py::handle self, py::handle attrs, py::handle handlers, const ValidateSpec& spec);
/// The auto-start flag of an enclosed thread: none becomes False; anything else must be a bool
/// (the instance check reports it otherwise).
RV_EXPORT bool check_auto_start(py::object& flag);
/// The setters of the argument containers a profile class binds, `SetArgs(args_)` and
/// `SetKwargs(kwargs_)` (set_arg_container on the base's keys, each with its codes), kept once
/// bound so that a validation runs them in C++ (`call_own`).
class RV_EXPORT ArgSetters {
public:
    struct Codes {
        ec::Code frozen, not_valid, already;
    };
    template <class Cls>
    void bind(Cls& cls, Codes args, Codes kwargs) {
        args_ = args;
        kwargs_ = kwargs;
        cls.def(
            "SetArgs", [this](py::handle self, py::handle args_) { return set_args(self, args_); }, py::arg("args_"));
        cls.def(
            "SetKwargs", [this](py::handle self, py::handle kwargs_) { return set_kwargs(self, kwargs_); },
            py::arg("kwargs_"));
        keep(cls.attr("SetArgs"), cls.attr("SetKwargs"));
    }
    bool set_args(py::handle self, py::handle value) const;
    bool set_kwargs(py::handle self, py::handle value) const;
    py::handle args_handler() const { return h_args_; }
    py::handle kwargs_handler() const { return h_kwargs_; }
    /// Runs `handler` as its binding would with `call` (the profile and the value) when it is one
    /// of the two setters and `call` holds two items; false, nothing done, otherwise.
    bool call_own(py::handle handler, const py::list& call) const;

private:
    void keep(py::object args_setter, py::object kwargs_setter);
    Codes args_{}, kwargs_{};
    Kept h_args_, h_kwargs_;
};
/// The end of a task or thread profile's Freeze, once its own checks passed: a warning (text
/// `named_in_args`, a text formatted with that name) when the arguments name a task, a refusal
/// (`no_name`; the profile becomes invalid) without a name; then the id and the name are
/// stored, empty argument containers where none were given, and the base freezes the
/// profile (`failed` reported when it refuses). Answers whether the profile is frozen.
RV_EXPORT bool freeze_named(py::handle self, py::handle id, py::handle name, py::handle named_in_args, ec::Code no_name,
                            ec::Code failed);
/// Drops the values stored under `keys` at clean-up: lists and dicts are emptied, other
/// values (queues) cleaned up.
RV_EXPORT void drop_values(py::handle self, std::initializer_list<py::handle> keys);
/// `_AbsFwProfile.__init__(self, ptype, attrs)` for a subclass's construction: the base's body in
/// C++ while the base class keeps its own `__init__`, by name otherwise. In C++ the body's
/// `self._Validate(attrs)` runs `validate` when given (the caller has found that `self` keeps its
/// class's own), by name when null.
RV_EXPORT void init_base(py::handle self, py::handle ptype, py::handle attrs,
                         void (*validate)(py::handle self, py::handle attrs) = nullptr);
/// `_AbsFwProfile._CleanUp(self)`: the base's clean-up body, for a subclass's clean-up.
RV_EXPORT void base_clean_up(py::handle self);
}  // namespace profile_kit

/// `counter.Increment()` of an exact _AtomicInteger whose class keeps its own, run in C++ with its
/// answer in `value`; false, nothing done, for any other object (call it by name). GIL held.
RV_EXPORT bool increment_own(py::handle counter, py::object& value);

/// The metaclass of the roots and of every class bound with object_class (imports the
/// object model's module when it is not loaded yet).
RV_EXPORT py::handle object_meta();

/// Type set-up that makes `__del__` run for direct instances (not only Python subclasses).
RV_EXPORT void finalizing_type_setup(PyHeapTypeObject* heap_type);

/// Whether the finaliser of the framework object `self` (whose type has one) has anything to
/// do: false when its `__del__` is a root's own and would find the root initialised (or the
/// interpreter shutting down), so that the call through the host can be left out.
RV_EXPORT bool finalizer_has_work(PyObject* self);

/// tp_dealloc of a framework-object class with C++ state T: the finaliser of a direct instance
/// (a Python subclass's own deallocation has run it), then the instance freed.
template <class T>
void object_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_dealloc == &object_dealloc<T> && tp->tp_finalize && finalizer_has_work(self)) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    if (!pyinternals::free_exact<T>(self)) pyinternals::instance_base()->tp_dealloc(self);
}

/// The type set-up of a framework-object class with C++ state T: the finaliser runs for
/// direct instances, and every instance holds a default T from allocation on. A class with
/// a set-up of its own calls this one from it. Alias: the class's trampoline, if it has one
/// (an interface that Python subclasses implement).
template <class T, class Alias = T>
void object_type_setup(PyHeapTypeObject* heap_type) {
    if constexpr (std::is_base_of_v<AbsSlotsObject, T>) {
        // The protocol reaches the flag of a slotted object through the part's address.
        alignas(T) static unsigned char probe[sizeof(T)];
        T* t = reinterpret_cast<T*>(probe);
        if (static_cast<void*>(static_cast<AbsSlotsObject*>(t)) != static_cast<void*>(t))
            throw std::logic_error("a framework-object class must list AbsSlotsObject as its first base");
    }
    heap_type->ht_type.tp_dealloc = &object_dealloc<T>;
    pyinternals::neutral_state_setup<T, Alias>(heap_type);
}

/// Binds a C++ class whose bases are framework roots (see the file comment).
template <class T, class... Bases, class... Extra>
py::class_<T, Bases...> object_class(py::handle scope, const char* name, const Extra&... extra) {
    return py::class_<T, Bases...>(scope, name, py::metaclass(object_meta()),
                                   py::custom_type_setup(&object_type_setup<T>), extra...);
}

/// The same for a framework-object class with a trampoline `Alias` (an interface whose
/// operations C++ calls and Python subclasses implement): `object_iface<T, Alias, Base>`.
template <class T, class Alias, class Base, class... Extra>
py::class_<T, Alias, Base> object_iface(py::handle scope, const char* name, const Extra&... extra) {
    return py::class_<T, Alias, Base>(scope, name, py::metaclass(object_meta()),
                                      py::custom_type_setup(&object_type_setup<T, Alias>), extra...);
}

/// Cooperative construction: calls the __init__ that follows class `cls` in the method
/// resolution order of `self`'s type with `args`, as `super(cls, self).__init__(*args)`
/// does, except that pybind11's base type and `object` (which take no part in the
/// framework's construction) end the chain silently. With several engine bases, each base
/// is thus initialised once through the chain; the roots ignore a second initialisation.
RV_EXPORT void init_next(py::handle self, py::handle cls, py::tuple args = py::tuple());

/// Binds `f` as the method `name` of a framework-object class in place of the root's own
/// (`CleanUp`, `ToString`, `ResetCleanupFlag`): the roots' methods are entry points that the
/// host calls directly, which pybind11's `.def` refuses to overload.
template <class Cls, class F, class... Extra>
void def_override(Cls& cls, const char* name, F&& f, const Extra&... extra) {
    cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

/// The root's __init__ (_AbsSlotsObject or _AbsObject, whichever `self` derives from): the
/// cleaned-up flag becomes live (false) unless the root was initialised before. The first
/// step of the __init__ of every C++ subclass.
RV_EXPORT void init_root(py::handle self);
/// The same for a caller whose own class table found `self` answering the slotted root's flag
/// member with the root's own: the flag made live on `root`, self's root part.
RV_EXPORT void init_root_on(AbsSlotsObject& root);

/// _AOCommon.CleanUp: the clean-up protocol for `self` (hook name None: `_CleanUp`).
RV_EXPORT void clean_up(py::handle self, py::handle hook_name = py::none());
/// The same protocol for a caller that found `self`'s class keeping the hook it names as the
/// C++ function `hook` (an exact engine class whose `_CleanUp` is that function, not replaced):
/// the flag's checks and change as above, then `hook(self)` without the look-up and the call.
RV_EXPORT void clean_up_with(py::handle self, void (*hook)(py::handle));
/// The protocol's first steps on the root part `root`, for a caller whose own class table found
/// its object answering the slotted root's flag member with the root's own: an absent flag is
/// reported, a set one ends the clean-up, else the flag is set. Answers whether the hook is to run.
/// (A live flag, False, is read here; any other through begin_clean_up_on_other.)
RV_EXPORT bool begin_clean_up_on_other(AbsSlotsObject& root);
inline bool begin_clean_up_on(AbsSlotsObject& root) {
    if (root.flag.ptr() != Py_False) return begin_clean_up_on_other(root);
    root.flag = py::reinterpret_borrow<py::object>(Py_True);
    return true;
}
/// The same for a caller whose own class table found `self` answering the slotted root's flag
/// member with the root's own as well: the flag read and set on `root`, self's root part.
inline void clean_up_on(py::handle self, AbsSlotsObject& root, void (*hook)(py::handle)) {
    if (begin_clean_up_on(root)) hook(self);
}
/// Registers, once at the load of the module that binds it, the C++ function `hook` as the
/// `_CleanUp` of exactly the class `cls` (bound on it just before, with
/// `def_noargs<&hook>(cls, "_CleanUp")`). clean_up (and so the roots' CleanUp) then runs `hook`
/// directly for an object of exactly that class that still answers `_CleanUp` with the member
/// bound then (the class not patched, no instance attribute); anything else is looked up and
/// called by name.
RV_EXPORT void register_clean_up(py::handle cls, void (*hook)(py::handle));
/// `obj.CleanUp()`: the protocol in C++ (clean_up) while `obj` answers CleanUp with a root's own
/// entry (nothing replaced on its class or the instance), else the member called by name.
RV_EXPORT void call_clean_up(py::handle obj);
/// _AOCommon.Delete: deep deletion of a value (or of a key or range of a container).
RV_EXPORT void delete_value(py::handle value, py::handle pos_from_or_key = py::none(), py::handle pos_to = py::none());
/// Whether `obj` is a framework object (an instance of either root).
RV_EXPORT bool is_framework_object(py::handle obj);
/// `_SerDes.DeserializeData(data, user_error)` in C++ (the same reports; the class's own member).
RV_EXPORT py::object deserialize_data(py::handle data, bool user_error);

}  // namespace rv::basetypes2
