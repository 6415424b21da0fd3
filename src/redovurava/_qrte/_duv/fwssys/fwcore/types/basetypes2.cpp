// Object model: object roots with the clean-up protocol, owner-protected roots, the deep
// deletion of values, the profile base, the atomic integer, the bit-mask helpers and the
// serialiser.
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"

namespace rv::basetypes2 {

namespace {
// Member names of the protocol, fetched from the text database when the module loads (kept
// interned: attribute look-ups with them hit the host's type cache).
struct Names {
    PyObject* flag = nullptr;          // _AbsObject._AO_INIT_MEMBEER_VAR
    PyObject* cleanup_std = nullptr;   // _AOCommon._CLEANUP_METHOD_STD
    PyObject* cleanup_prot = nullptr;  // _AOCommon._CLEANUP_METHOD_PROTECTED
    PyObject* to_string = nullptr;     // _AOCommon.__TOSTRING_METHOD_STD
    PyObject* fixed_flag = nullptr;    // kFlagName, under which the flag is written
    PyObject* to_string_op = nullptr;  // "ToString"
};
Names g_names;
PyTypeObject* g_abs_slots_type = nullptr;
PyTypeObject* g_abs_object_type = nullptr;
PyObject* g_meta = nullptr;
PyObject* g_clean_up_op = nullptr;  // "CleanUp"
// The roots' CleanUp, run in C++ (call_clean_up) for every object that keeps it; their
// `__del__`, whose work the finaliser decides in C++ (finalizer_has_work); and the slotted
// root's flag member, read and written on its part.
NativeMembers g_object_members("_AbsObject", {"CleanUp", "__del__"});
NativeMembers g_slots_members("_AbsSlotsObject", {"CleanUp", "__del__", kFlagName});
constexpr uint64_t kCleanUpMember = NativeMembers::bit(0);
constexpr uint64_t kDelMember = NativeMembers::bit(1);
constexpr uint64_t kFlagMember = NativeMembers::bit(2);

/// A class whose `_CleanUp` is a C++ function (register_clean_up): the class (kept for the
/// process's life), the table of that member for exactly the class (with the slotted root's
/// flag member where the class answers the flag with the root's own when registered), and the
/// function. Written only at module loads and read with the GIL held. Each is attached to the
/// class's entry in its root's member table, which a clean-up asks about the class anyway.
struct HookedClass {
    PyTypeObject* type;
    NativeMembers* members;
    void (*hook)(py::handle);
    bool with_flag;
};
constexpr uint64_t kHookMember = NativeMembers::bit(0);
constexpr uint64_t kHookFlag = NativeMembers::bit(1);
constexpr size_t kMaxHookedClasses = 32;
HookedClass g_hooked[kMaxHookedClasses];
size_t g_hooked_count = 0;
/// Whether a class below the root with an attribute dictionary is registered (its entry is
/// attached in that root's table).
bool g_object_root_hooked = false;

/// The registration of exactly the class `tp`, or null.
const HookedClass* hooked_class(PyTypeObject* tp) {
    if (const void* h = g_slots_members.attached(tp)) return static_cast<const HookedClass*>(h);
    return g_object_root_hooked ? static_cast<const HookedClass*>(g_object_members.attached(tp)) : nullptr;
}

/// The registered hook of `self`'s exact class while `self` answers `_CleanUp` with the member
/// registered, else null (the hook is then looked up by name).
void (*registered_hook(PyObject* self))(py::handle) {
    const HookedClass* h = hooked_class(Py_TYPE(self));
    return h && h->members->keeps(self, kHookMember) ? h->hook : nullptr;
}

/// The root part of a slotted framework object whose flag member is the root's own (as
/// looking the flag up by its name would find), or null: then the flag is read by name.
/// (The root is the first base of every bound part, so any simple-layout part is read as the
/// root's: not only the root class's own.)
AbsSlotsObject* slots_root(PyObject* self) {
    if (!g_slots_members.keeps(self, kFlagMember)) return nullptr;
    return static_cast<AbsSlotsObject*>(pyinternals::simple_value(self));
}
}  // namespace

namespace internal {

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

py::object lookup(py::handle obj, PyObject* name) { return getattr_or_none(obj, name); }

void set_flag(py::handle self, bool value) {
    PyObject* v = value ? Py_True : Py_False;
    if (AbsSlotsObject* root = slots_root(self.ptr())) {
        root->flag = py::reinterpret_borrow<py::object>(v);
        return;
    }
    set_by_name(self, g_names.fixed_flag, v);
}

void rreport(ec::Code code) { rlogfront::log_oec(true, coreerrorcodes::code(code)); }

py::object text(tid::Id id) { return coretdbengine::get_text(id); }

PyObject* keep(py::object o) { return o.release().ptr(); }

py::handle int_type() { return reinterpret_cast<PyObject*>(&PyLong_Type); }

bool checked_instance(py::handle obj, py::handle cls, py::handle reported_as) {
    if (py::isinstance(obj, cls)) return true;
    return basekit::is_instance(obj, reported_as ? reported_as : cls, true);
}

bool is_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace internal

namespace {

using namespace internal;

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwcore.types.basetypes2";

/// The cleaned-up flag as the protocol sees it: None when absent.
py::object flag_of(py::handle self) {
    if (AbsSlotsObject* root = slots_root(self.ptr())) return root->flag ? root->flag : py::none();
    return lookup(self, g_names.flag);
}

// ---------------------------------------------------------------------------------------
// The metaclass. pybind11's own checks after each construction that __init__ built every
// C++ part; here the parts exist from allocation on (object_class), and a Python subclass
// may skip the root's __init__ (the flag then stays absent, as the protocol expects).

PyObject* meta_call(PyObject* type, PyObject* args, PyObject* kwargs) {
    return PyType_Type.tp_call(type, args, kwargs);
}

void finalizing_dealloc(PyObject* self) {
    // Only direct instances: a Python subclass's own deallocation has run the finaliser.
    if (Py_TYPE(self)->tp_dealloc == &finalizing_dealloc && Py_TYPE(self)->tp_finalize && finalizer_has_work(self)) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    pyinternals::instance_base()->tp_dealloc(self);
}

// ---------------------------------------------------------------------------------------
// _AOCommon.

py::object builtin_str(py::handle self) {
    PyObject* r = PyObject_CallMethodNoArgs(self.ptr(), g_names.to_string_op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void builtin_del(py::handle self) {
    // While the interpreter shuts down the report could not be printed (modules are gone).
    if (hostapi::is_finalizing()) return;
    if (flag_of(self).is_none()) report(ec::VFE_00470);
}

void reset_cleanup_flag(py::handle self) {
    if (!flag_of(self).is_none()) set_flag(self, false);
}

/// `args` a tuple, `kwargs` a dict or null.
py::object to_string(py::handle self, PyObject* args, PyObject* kwargs) {
    py::object hook = lookup(self, g_names.to_string);
    py::object result;
    if (hook.is_none()) {
        report(ec::VFE_00471);
        result = py::none();
    } else {
        PyObject* r = PyObject_Call(hook.ptr(), args, kwargs);
        if (!r) throw py::error_already_set();
        result = py::reinterpret_steal<py::object>(r);
    }
    if (!PyUnicode_Check(result.ptr())) return py::str("");
    return result;
}

/// Containers on the current thread's deep deletion path: a container met again while
/// its own deletion is running is skipped, so self-containing values end.
thread_local std::vector<PyObject*> t_deleting;

struct DeletingGuard {
    explicit DeletingGuard(PyObject* o) { t_deleting.push_back(o); }
    ~DeletingGuard() { t_deleting.pop_back(); }
};

bool being_deleted(PyObject* o) { return std::find(t_deleting.begin(), t_deleting.end(), o) != t_deleting.end(); }

void delete_whole(py::handle value);

/// Keyed or positional deletion; every refused call is reported and changes nothing.
void delete_at(py::handle obj, py::handle from_or_key, py::handle to) {
    const bool is_dict = PyDict_Check(obj.ptr()), is_list = PyList_Check(obj.ptr());
    if (!is_dict && !is_list) return report(ec::VFE_00474);
    const Py_ssize_t len = PyObject_Length(obj.ptr());
    if (len < 0) throw py::error_already_set();
    if (len == 0) return report(ec::VFE_00476);
    if (is_dict) {
        int has = PySequence_Contains(obj.ptr(), from_or_key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) return report(ec::VFE_00477);
        if (!to.is_none()) return report(ec::VFE_00478);
        py::object value = obj.attr("pop")(from_or_key);
        delete_whole(value);
        return;
    }
    auto is_empty_text = [](py::handle h) { return PyUnicode_Check(h.ptr()) && PyUnicode_GET_LENGTH(h.ptr()) == 0; };
    // A position as a clamped integer: huge values compare like the host's integers.
    auto position = [](py::handle h) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
    };
    long long start;
    if (is_empty_text(from_or_key)) {
        start = len - 1;
    } else if (PyLong_Check(from_or_key.ptr())) {
        start = position(from_or_key);
        if (start < 0) start = len - 1;
        if (start >= len) return report(ec::VFE_00481);
    } else {
        return report(ec::VFE_00479);
    }
    long long end;
    if (to.is_none()) {
        end = start + 1;
    } else {
        if (is_empty_text(to)) {
            end = len - 1;
        } else if (PyLong_Check(to.ptr())) {
            end = position(to);
            if (end < 0) end = len - 1;
        } else {
            return report(ec::VFE_00482);
        }
        if (end > len) return report(ec::VFE_00484);
        if (end < start) std::swap(start, end);
    }
    py::object pop = obj.attr("pop");
    for (long long i = start; i < end; ++i) delete_whole(pop(start));
}

void delete_whole(py::handle value) {
    if (value.is_none()) return;
    PyObject* o = value.ptr();
    const bool is_list = PyList_Check(o), is_dict = PyDict_Check(o);
    if ((is_list || is_dict) && being_deleted(o)) return;
    if (Py_EnterRecursiveCall(" while deleting a nested value")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (is_list && PyObject_Length(o) > 0) {
        DeletingGuard guard(o);
        const Py_ssize_t n = PyObject_Length(o);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_GetItem(o, i);
            if (!item) throw py::error_already_set();
            py::object held = py::reinterpret_steal<py::object>(item);
            if (PySequence_SetItem(o, i, Py_None) < 0) throw py::error_already_set();
            delete_whole(held);
        }
        value.attr("clear")();
        return;
    }
    if (is_dict && PyObject_Length(o) > 0) {
        DeletingGuard guard(o);
        // Walk the live views: a nested clean-up that resizes the dict fails the walk.
        for (py::handle key : value.attr("keys")()) delete_whole(key);
        for (py::handle item : value.attr("values")()) delete_whole(item);
        value.attr("clear")();
        return;
    }
    if (is_framework_object(value)) value.attr("CleanUp")();
}

// ---------------------------------------------------------------------------------------
// Owner-protected roots.

template <class P>
void prot_init(py::handle self, py::object ppass, py::object ban, ec::Code bad_pass_code) {
    P& p = live_part<P>(self);
    if (!flag_of(self).is_none()) return;  // initialised before: change nothing
    p.pass = py::none();
    p.ban = py::none();
    set_flag(self, false);  // the root's __init__
    if (PyLong_Check(ppass.ptr())) {
        p.pass = ppass;
        p.ban = ban;
        return;
    }
    // Not an integer: the root's own clean-up (ban not consulted), then the report.
    clean_up(self);
    report(bad_pass_code);
}

template <class P>
void prot_clean_up(py::handle self) {
    P& p = self.cast<P&>();
    if (truth(p.ban)) return;
    if (lookup(self, g_names.cleanup_std).is_none()) return;
    clean_up(self);
}

template <class P>
void prot_owner_request(py::handle self, py::handle ppass) {
    P& p = self.cast<P&>();
    if (p.pass.is_none()) return;
    if (ppass.is_none()) return;
    int ne = PyObject_RichCompareBool(ppass.ptr(), p.pass.ptr(), Py_NE);
    if (ne < 0) throw py::error_already_set();
    if (ne) return;
    clean_up(self, g_names.cleanup_prot);
    p.pass = py::none();
    p.ban = py::none();
}

// The protocol's methods as entry points that the host calls directly: they are on the path
// of every framework object's life (create, clean up, finalise).

PyObject* m_init(PyObject* self, PyObject*) {
    return c_entry([&] {
        if (flag_of(self).is_none()) set_flag(self, false);
        Py_RETURN_NONE;
    });
}
PyObject* m_str(PyObject* self, PyObject*) {
    return c_entry([&] { return builtin_str(self).release().ptr(); });
}
PyObject* m_del(PyObject* self, PyObject*) {
    return c_entry([&] {
        builtin_del(self);
        Py_RETURN_NONE;
    });
}
PyObject* m_clean_up(PyObject* self, PyObject*) {
    return c_entry([&] {
        clean_up(self);
        Py_RETURN_NONE;
    });
}
PyObject* m_reset_cleanup_flag(PyObject* self, PyObject*) {
    return c_entry([&] {
        reset_cleanup_flag(self);
        Py_RETURN_NONE;
    });
}
PyObject* m_to_string(PyObject* self, PyObject* args, PyObject* kwargs) {
    return c_entry([&] { return to_string(self, args, kwargs).release().ptr(); });
}

PyMethodDef g_protocol[] = {
    {"__init__", &m_init, METH_NOARGS, "The root's initialisation: the cleaned-up flag becomes false."},
    {"__str__", &m_str, METH_NOARGS, nullptr},
    {"__del__", &m_del, METH_NOARGS, nullptr},
    {"ToString", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_to_string)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"CleanUp", &m_clean_up, METH_NOARGS, nullptr},
    {"ResetCleanupFlag", &m_reset_cleanup_flag, METH_NOARGS, nullptr},
};

/// The root part of an instance of _AbsSlotsObject (any subclass).
AbsSlotsObject& root_part(PyObject* self) { return pyinternals::simple_part_or_cast<AbsSlotsObject>(self); }

/// The flag member of _AbsSlotsObject: None until the root's __init__ ran; deleting it makes
/// it absent again.
PyObject* flag_get(PyObject* self, void*) {
    return c_entry([&] {
        AbsSlotsObject& root = root_part(self);
        return (root.flag ? root.flag : py::none()).release().ptr();
    });
}
int flag_set(PyObject* self, PyObject* value, void*) {
    PyObject* r = c_entry([&] {
        root_part(self).flag = py::reinterpret_borrow<py::object>(value);  // null: absent
        Py_RETURN_NONE;
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}
PyGetSetDef g_flag_member = {kFlagName, &flag_get, &flag_set,
                             "The cleaned-up flag (None: the root's __init__ has not run).", nullptr};

template <class Cls>
void bind_protocol(Cls& cls) {
    // The root's own methods: a call reaches them without the binding layer's dispatch, and
    // calling one through the class checks that it is given an instance of the root.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (PyMethodDef& def : g_protocol) {
        py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &def));
        if (!descr) throw py::error_already_set();
        cls.attr(def.ml_name) = descr;
    }
    // A class method: the first argument is the class it was invoked through.
    cls.attr("_DepInjection") = host("builtins", "classmethod")(py::cpp_function(
        [](py::args args, py::kwargs kwargs) -> py::object {
            py::object cls_ = args[0];
            py::tuple rest(args.size() - 1);
            for (size_t i = 1; i < args.size(); ++i) rest[i - 1] = args[i];
            return cls_.attr("_ClsDepInjection")(*rest, **kwargs);
        },
        py::name("_DepInjection")));
    cls.def_static(
        "Delete",
        [](py::handle anobject_, py::handle posFromOrKey_, py::handle posTo_) {
            delete_value(anobject_, posFromOrKey_, posTo_);
        },
        py::arg("anobject_"), py::arg("posFromOrKey_") = py::none(), py::arg("posTo_") = py::none());
}

}  // namespace

py::handle object_meta() {
    if (!g_meta) not_loaded(kModule);
    return g_meta;
}

bool finalizer_has_work(PyObject* self) {
    // The root's own __del__ reports an object whose root __init__ never ran, and does nothing
    // while the interpreter shuts down; any other __del__ (a subclass's, a patched one) runs.
    // With an exception pending the finaliser's own call keeps it aside: a look-up in the type
    // that misses the host's method cache would clear it.
    if (PyErr_Occurred()) return true;
    // A slotted class keeps some member of its root's table unless it replaced them all; no
    // other class keeps any: the other root is asked only then.
    PyTypeObject* tp = Py_TYPE(self);
    const uint64_t slotted = g_slots_members.kept_members(tp);
    const uint64_t kept = slotted ? slotted : g_object_members.kept_members(tp);
    if (!(kept & kDelMember)) return true;
    if (hostapi::is_finalizing()) return false;
    AbsSlotsObject* root = slotted & kFlagMember ? slots_root(self) : nullptr;
    return !root || !root->flag || root->flag.is_none();
}

void finalizing_type_setup(PyHeapTypeObject* heap_type) { heap_type->ht_type.tp_dealloc = &finalizing_dealloc; }

void init_root_on(AbsSlotsObject& root) {
    if (!root.flag || root.flag.is_none()) root.flag = py::reinterpret_borrow<py::object>(Py_False);
}

void init_root(py::handle self) {
    // (a slotted root's part answers for a framework object only)
    if (AbsSlotsObject* root = slots_root(self.ptr())) return init_root_on(*root);  // the root's flag in place
    if (!is_framework_object(self)) throw py::type_error("__init__ of a framework object needs an instance of it");
    if (flag_of(self).is_none()) set_flag(self, false);
}

void init_next(py::handle self, py::handle cls, py::tuple args) {
    static const Kept kInit = Kept::interned("__init__");
    PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
    for (++i; i < n; ++i) {
        auto* k = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        PyObject* f = PyDict_GetItemWithError(k->tp_dict, kInit.ptr());
        if (!f) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (k == pyinternals::instance_base() || k == &PyBaseObject_Type) return;
        descrgetfunc get = Py_TYPE(f)->tp_descr_get;
        py::object bound = get ? py::reinterpret_steal<py::object>(get(f, self.ptr(), reinterpret_cast<PyObject*>(k)))
                               : py::reinterpret_borrow<py::object>(f);
        if (!bound) throw py::error_already_set();
        bound(*args);
        return;
    }
}

bool is_framework_object(py::handle obj) {
    if (!g_abs_slots_type) not_loaded(kModule);
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(g_abs_slots_type)) ||
           PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(g_abs_object_type));
}

bool begin_clean_up_on_other(AbsSlotsObject& root) {
    PyObject* f = root.flag.ptr();
    if (!f || f == Py_None) {
        report(ec::VFE_00472);
        return false;
    }
    if (f != Py_False && (f == Py_True || truth(f))) return false;
    root.flag = py::reinterpret_borrow<py::object>(Py_True);
    return true;
}

namespace {
/// The protocol's first steps on the root part (begin_clean_up_on).
bool begin_on_root(AbsSlotsObject* root) { return begin_clean_up_on(*root); }

/// The protocol's first steps (begin_on_root, the flag read by name where the root's member
/// does not answer it).
bool begin_clean_up(py::handle self) {
    if (AbsSlotsObject* root = slots_root(self.ptr())) return begin_on_root(root);
    py::object flag = lookup(self, g_names.flag);
    if (flag.is_none()) {
        report(ec::VFE_00472);
        return false;
    }
    if (truth(flag)) return false;
    set_flag(self, true);
    return true;
}
}  // namespace

void clean_up(py::handle self, py::handle hook_name) {
    if (hook_name.is_none()) {
        // An object of a registered class that keeps its hook and the root's flag: one question.
        const HookedClass* h = hooked_class(Py_TYPE(self.ptr()));
        if (h && h->with_flag) {
            if (auto* root = h->members->native<AbsSlotsObject>(self, kHookMember | kHookFlag)) {
                if (begin_on_root(root)) h->hook(self);
                return;
            }
        }
    }
    if (!begin_clean_up(self)) return;
    if (hook_name.is_none()) {
        if (void (*hook)(py::handle) = registered_hook(self.ptr())) return hook(self);
    }
    py::handle name = hook_name.is_none() ? py::handle(g_names.cleanup_std) : hook_name;
    py::object hook = lookup(self, name.ptr());
    if (hook.is_none()) return;
    if (!hook_name.is_none()) {
        int eq = PyObject_RichCompareBool(hook_name.ptr(), g_names.cleanup_prot, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) return report(ec::VFE_00473);
    }
    call_host(hook);  // (a road: the hook found by name may be Python code)
}

void clean_up_with(py::handle self, void (*hook)(py::handle)) {
    if (begin_clean_up(self)) hook(self);
}

void register_clean_up(py::handle cls, void (*hook)(py::handle)) {
    if (!g_names.cleanup_std) not_loaded(kModule);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!hostapi::type_lookup(type, g_names.cleanup_std))
        throw std::logic_error("register_clean_up: the class binds no _CleanUp");
    for (size_t i = 0; i < g_hooked_count; ++i)
        if (g_hooked[i].type == type) throw std::logic_error("register_clean_up: the class is registered");
    if (g_hooked_count == kMaxHookedClasses) throw std::logic_error("register_clean_up: too many classes");
    // The table's name (its class's, with the member) and the table live for the process's life.
    static std::deque<std::string> names;
    names.push_back(std::string(type->tp_name) + "._CleanUp");
    // The flag joins the table where the class answers it with the slotted root's member.
    const bool with_flag = g_slots_members.type_keeps(type, kFlagMember);
    auto* members =
        with_flag ? new NativeMembers(names.back().c_str(), {"_CleanUp", kFlagName}, NativeMembers::Classes::exact)
                  : new NativeMembers(names.back().c_str(), {"_CleanUp"}, NativeMembers::Classes::exact);
    members->bind(cls);
    Py_INCREF(type);
    HookedClass& h = g_hooked[g_hooked_count++];
    h = {type, members, hook, with_flag};
    const bool slotted = PyType_IsSubtype(type, g_abs_slots_type);
    g_object_root_hooked = g_object_root_hooked || !slotted;
    (slotted ? g_slots_members : g_object_members).attach(type, &h);
}

void call_clean_up(py::handle obj) {
    NativeMembers& root = PyObject_TypeCheck(obj.ptr(), g_abs_slots_type) ? g_slots_members : g_object_members;
    if (root.keeps(obj, kCleanUpMember)) return clean_up(obj);
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), g_clean_up_op);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void delete_value(py::handle value, py::handle pos_from_or_key, py::handle pos_to) {
    if (value.is_none()) return;
    if (!pos_from_or_key.is_none()) return delete_at(value, pos_from_or_key, pos_to);
    delete_whole(value);
}

namespace {

/// The object roots, the owner-protected roots and the clean-up protocol.
void bind_roots(py::module_& m) {
    namespace tdb = coretdbengine;
    auto interned = [](py::object text) {
        PyObject* s = text.release().ptr();
        if (PyUnicode_CheckExact(s)) PyUnicode_InternInPlace(&s);
        return s;
    };
    g_names.flag = interned(tdb::get_text(tid::ePreDefinedMethod_CleanedUp));
    g_names.cleanup_std = interned(tdb::get_text(tid::ePreDefinedMethod_CleanUp));
    g_names.cleanup_prot = interned(tdb::get_text(tid::ePreDefinedMethod_CleanUpByOwnerRequest));
    g_names.to_string = interned(tdb::get_text(tid::ePreDefinedMethod_ToString));
    g_names.fixed_flag = PyUnicode_InternFromString(kFlagName);
    g_names.to_string_op = PyUnicode_InternFromString("ToString");
    g_clean_up_op = PyUnicode_InternFromString("CleanUp");

    // The roots' metaclass: pybind11's own, with the call that tolerates a skipped root __init__.
    {
        PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(&meta_call)}, {0, nullptr}};
        std::string name = std::string(kModule) + "._FwObjectType";
        static std::string keep_name = name;
        PyType_Spec spec{keep_name.c_str(), 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
        py::handle base(reinterpret_cast<PyObject*>(pyinternals::default_metaclass()));
        PyObject* meta = PyType_FromSpecWithBases(&spec, py::make_tuple(base).ptr());
        if (!meta) throw py::error_already_set();
        g_meta = meta;
    }
    py::handle meta(g_meta);

    py::class_<AbsObject> abs_object(m, "_AbsObject", py::metaclass(meta), py::dynamic_attr(),
                                     py::custom_type_setup(&object_type_setup<AbsObject>));
    // The flag goes into the instance dictionary.
    bind_protocol(abs_object);
    g_object_members.bind(abs_object);
    abs_object.attr("_AO_INIT_MEMBEER_VAR") = py::handle(g_names.flag);
    g_abs_object_type = reinterpret_cast<PyTypeObject*>(abs_object.ptr());

    py::class_<AbsSlotsObject> abs_slots(m, "_AbsSlotsObject", py::metaclass(meta),
                                         py::custom_type_setup(&object_type_setup<AbsSlotsObject>));
    // Until the root's __init__ has run the flag reads as absent (None).
    {
        py::object member = py::reinterpret_steal<py::object>(
            PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(abs_slots.ptr()), &g_flag_member));
        if (!member) throw py::error_already_set();
        abs_slots.attr(kFlagName) = member;
    }
    bind_protocol(abs_slots);
    g_slots_members.bind(abs_slots);
    g_abs_slots_type = reinterpret_cast<PyTypeObject*>(abs_slots.ptr());

    struct AOCommon {};
    py::class_<AOCommon> common(m, "_AOCommon");
    common.attr("_CLEANUP_METHOD_STD") = py::handle(g_names.cleanup_std);
    common.attr("_CLEANUP_METHOD_PROTECTED") = py::handle(g_names.cleanup_prot);
    common.attr(mangle("_AOCommon", "__TOSTRING_METHOD_STD").c_str()) = py::handle(g_names.to_string);
    common.def_static("BuiltinStr", &builtin_str, py::arg("self_"));
    common.def_static("BuiltinDel", &builtin_del, py::arg("self_"));
    common.def_static(
        "Delete",
        [](py::handle anobject_, py::handle posFromOrKey_, py::handle posTo_) {
            delete_value(anobject_, posFromOrKey_, posTo_);
        },
        py::arg("anobject_"), py::arg("posFromOrKey_") = py::none(), py::arg("posTo_") = py::none());
    common.def_static("ResetCleanupFlag", &reset_cleanup_flag, py::arg("self_"));
    common.def_static(
        "ToString",
        [](py::handle self_, py::args args, py::kwargs kwargs) { return to_string(self_, args.ptr(), kwargs.ptr()); },
        py::arg("self_"));
    common.def_static(
        "CleanUp", [](py::handle self_, py::handle cleanupMethodName_) { clean_up(self_, cleanupMethodName_); },
        py::arg("self_"), py::arg("cleanupMethodName_") = py::none());

    auto prot_slots = object_class<ProtAbsSlotsObject, AbsSlotsObject>(m, "_ProtAbsSlotsObject");
    def_init(
        prot_slots,
        [](py::handle self, py::object ppass_, py::object bBanCleanup_) {
            prot_init<ProtAbsSlotsObject>(self, ppass_, bBanCleanup_, ec::VFE_00486);
        },
        py::arg("ppass_"), py::arg("bBanCleanup_") = true);
    def_override(prot_slots, "CleanUp", &prot_clean_up<ProtAbsSlotsObject>);
    prot_slots.def("CleanUpByOwnerRequest", &prot_owner_request<ProtAbsSlotsObject>, py::arg("ppass_"));
    prot_slots.def_property_readonly("_isCUB", [](ProtAbsSlotsObject& p) { return p.ban; });
    prot_slots.def_property_readonly("_myPPass", [](ProtAbsSlotsObject& p) { return p.pass; });

    auto prot_obj = object_class<ProtAbsObject, AbsObject>(m, "_ProtAbsObject", py::dynamic_attr());
    def_init(
        prot_obj,
        [](py::handle self, py::object ppass_, py::object bBanCleanup_) {
            prot_init<ProtAbsObject>(self, ppass_, bBanCleanup_, ec::VFE_00485);
        },
        py::arg("ppass_"), py::arg("bBanCleanup_") = true);
    def_override(prot_obj, "CleanUp", &prot_clean_up<ProtAbsObject>);
    prot_obj.def("CleanUpByOwnerRequest", &prot_owner_request<ProtAbsObject>, py::arg("ppass_"));
    prot_obj.def_property_readonly("_isCUB", [](ProtAbsObject& p) { return p.ban; });
    prot_obj.def_property_readonly("_myPPass", [](ProtAbsObject& p) { return p.pass; });
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    bind_roots(m);
    bind_profile(m);
    bind_atomic_integer(m);
    bind_bit_mask(m);
    bind_serdes(m);
}

}  // namespace rv::basetypes2
