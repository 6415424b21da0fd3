// Object model: object roots with the clean-up protocol, owner-protected roots, the deep
// deletion of values, the profile base, the atomic integer, the bit-mask helpers and the
// serialiser.
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

#include <pybind11/detail/common.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::basetypes2 {
namespace {

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwcore.types.basetypes2";
constexpr const char* kFlag = "_bCleanedUp";  // the flag is written under this fixed name

// Member names of the protocol, fetched from the text database when the module loads.
struct Names {
    PyObject* flag = nullptr;          // _AbsObject._AO_INIT_MEMBEER_VAR
    PyObject* cleanup_std = nullptr;   // _AOCommon._CLEANUP_METHOD_STD
    PyObject* cleanup_prot = nullptr;  // _AOCommon._CLEANUP_METHOD_PROTECTED
    PyObject* to_string = nullptr;     // _AOCommon.__TOSTRING_METHOD_STD
};
Names g_names;
PyObject* g_abs_slots_type = nullptr;
PyObject* g_abs_object_type = nullptr;
PyObject* g_meta = nullptr;

void report(const char* code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

/// The attribute `name` of `obj`, or None when it is missing (other errors propagate).
py::object lookup(py::handle obj, PyObject* name) { return getattr_or_none(obj, name); }

/// The C++ part of `self`, or null while a subclass's __init__ has not constructed it yet.
/// (Casting such an instance would hand out uninitialised storage.) Raises the cast error
/// when `self` is no T at all.
template <class T>
T* constructed_part(py::handle self) {
    if (py::isinstance<T>(self) &&
        !reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder().holder_constructed())
        return nullptr;
    return &self.cast<T&>();
}

/// The C++ part of `self`; the host's AttributeError while it is not constructed yet.
template <class T>
T& live_part(py::handle self) {
    T* p = constructed_part<T>(self);
    if (!p) throw py::attribute_error("the object is not initialised");
    return *p;
}

/// The cleaned-up flag as the protocol sees it: None when absent.
py::object flag_of(py::handle self) { return lookup(self, g_names.flag); }

void set_flag(py::handle self, bool value) { py::setattr(self, kFlag, py::bool_(value)); }

// ---------------------------------------------------------------------------------------
// The metaclass: lets a Python subclass skip the root's __init__ (the flag stays absent)
// instead of failing the way pybind11's own metaclass does.

using Factory = void (*)(py::detail::value_and_holder&);
std::unordered_map<PyTypeObject*, Factory>& factories() {
    static auto* f = new std::unordered_map<PyTypeObject*, Factory>();
    return *f;
}

template <class T>
void construct_absent(py::detail::value_and_holder& vh) {
    if constexpr (std::is_base_of_v<AbsSlotsObject, T>)
        vh.value_ptr() = new T(AbsSlotsObject::Absent{});
    else
        vh.value_ptr() = new T();
    vh.type->init_instance(vh.inst, nullptr);
}

PyObject* meta_call(PyObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyType_Type.tp_call(type, args, kwargs);
    if (!self) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    try {
        for (auto vh : py::detail::values_and_holders(inst)) {
            if (vh.holder_constructed()) continue;
            auto it = factories().find(vh.type->type);
            if (it == factories().end()) {
                PyErr_Format(PyExc_TypeError, "%.200s.__init__() must be called when overriding __init__",
                             vh.type->type->tp_name);
                Py_DECREF(self);
                return nullptr;
            }
            it->second(vh);
        }
    } catch (py::error_already_set& e) {
        e.restore();
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

void finalizing_dealloc(PyObject* self) {
    // Only direct instances: a Python subclass's own deallocation has run the finaliser.
    if (Py_TYPE(self)->tp_dealloc == &finalizing_dealloc && Py_TYPE(self)->tp_finalize) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base)->tp_dealloc(self);
}

/// Constructs the C++ parts of `self` that nothing has constructed yet (only the roots
/// know how); `root` is the class whose __init__ runs, and `self` must be one of its
/// instances. Raises TypeError for a C++ subclass whose own __init__ has not run.
void ensure_constructed(py::handle self, py::handle root) {
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(root.ptr())))
        throw py::type_error(std::string("__init__ of ") + reinterpret_cast<PyTypeObject*>(root.ptr())->tp_name +
                             " needs an instance of it");
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    for (auto vh : py::detail::values_and_holders(inst)) {
        if (vh.holder_constructed()) continue;
        auto it = factories().find(vh.type->type);
        if (it == factories().end())
            throw py::type_error(std::string(vh.type->type->tp_name) + ".__init__() must run before the root's");
        it->second(vh);
    }
}

/// The roots' __init__. Reached again (through several bases, or on an instance whose C++
/// subclass constructed it already) it keeps the flag as it is.
void root_init(py::handle self, py::handle root) {
    ensure_constructed(self, root);
    if (flag_of(self).is_none()) set_flag(self, false);
}

// ---------------------------------------------------------------------------------------
// _AOCommon.

py::object builtin_str(py::handle self) { return self.attr("ToString")(); }

void builtin_del(py::handle self) {
    // While the interpreter shuts down the report could not be printed (modules are gone).
    if (_Py_IsFinalizing()) return;
    if (flag_of(self).is_none()) report("VFE_00470");
}

void reset_cleanup_flag(py::handle self) {
    if (!flag_of(self).is_none()) set_flag(self, false);
}

py::object to_string(py::handle self, py::args args, py::kwargs kwargs) {
    py::object hook = lookup(self, g_names.to_string);
    py::object result;
    if (hook.is_none()) {
        report("VFE_00471");
        result = py::none();
    } else {
        result = hook(*args, **kwargs);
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
    if (!is_dict && !is_list) return report("VFE_00474");
    const Py_ssize_t len = PyObject_Length(obj.ptr());
    if (len < 0) throw py::error_already_set();
    if (len == 0) return report("VFE_00476");
    if (is_dict) {
        int has = PySequence_Contains(obj.ptr(), from_or_key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) return report("VFE_00477");
        if (!to.is_none()) return report("VFE_00478");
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
        if (start >= len) return report("VFE_00481");
    } else {
        return report("VFE_00479");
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
            return report("VFE_00482");
        }
        if (end > len) return report("VFE_00484");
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
void prot_init(py::handle self, py::handle cls, py::object ppass, py::object ban, const char* bad_pass_code) {
    ensure_constructed(self, cls);
    if (!flag_of(self).is_none()) return;  // initialised before: change nothing
    P& p = live_part<P>(self);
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

template <class Cls>
void bind_protocol(Cls& cls) {
    cls.def("__str__", &builtin_str);
    cls.def("__del__", &builtin_del);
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
    cls.def("ToString",
            [](py::handle self, py::args args, py::kwargs kwargs) { return to_string(self, args, kwargs); });
    cls.def("CleanUp", [](py::handle self) { clean_up(self); });
    cls.def("ResetCleanupFlag", &reset_cleanup_flag);
}

}  // namespace

py::handle object_meta() {
    if (!g_meta) py::module_::import(kModule);
    return g_meta;
}

void finalizing_type_setup(PyHeapTypeObject* heap_type) { heap_type->ht_type.tp_dealloc = &finalizing_dealloc; }

bool is_framework_object(py::handle obj) {
    if (!g_abs_slots_type) py::module_::import(kModule);
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(g_abs_slots_type)) ||
           PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(g_abs_object_type));
}

void clean_up(py::handle self, py::handle hook_name) {
    py::object flag = flag_of(self);
    if (flag.is_none()) return report("VFE_00472");
    if (truth(flag)) return;
    set_flag(self, true);
    py::handle name = hook_name.is_none() ? py::handle(g_names.cleanup_std) : hook_name;
    py::object hook = lookup(self, name.ptr());
    if (hook.is_none()) return;
    if (!hook_name.is_none()) {
        int eq = PyObject_RichCompareBool(hook_name.ptr(), g_names.cleanup_prot, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) return report("VFE_00473");
    }
    hook();
}

void delete_value(py::handle value, py::handle pos_from_or_key, py::handle pos_to) {
    if (value.is_none()) return;
    if (!pos_from_or_key.is_none()) return delete_at(value, pos_from_or_key, pos_to);
    delete_whole(value);
}

namespace {

// ---------------------------------------------------------------------------------------
// Helpers of the profile base, the atomic integer, the bit-mask helpers and the serialiser.

PyObject* g_basekit = nullptr;

/// The base utilities class, imported at first use: its module loads after this one.
py::handle basekit() {
    if (!g_basekit) {
        py::object kit = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.basekit").attr("_BaseKit");
        if (!g_basekit) g_basekit = kit.release().ptr();
    }
    return g_basekit;
}

/// A refused argument, reported through rlogfront (fatal marker set).
void rreport(const char* code) { rlogfront::log_oec(true, coreerrorcodes::code(code)); }

py::object text(const char* id) { return coretdbengine::get_text(id); }

/// Keeps a reference for the life of the process.
PyObject* keep(py::object o) { return o.release().ptr(); }

py::handle int_type() { return reinterpret_cast<PyObject*>(&PyLong_Type); }

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// _BaseKit._IsInstance with bThrowx_ true: a match is decided here; a mismatch goes to the
/// base utilities, which report it against `reported_as` (default: `cls`).
bool checked_instance(py::handle obj, py::handle cls, py::handle reported_as = py::handle()) {
    if (is_instance(obj, cls)) return true;
    return truth(basekit().attr("_IsInstance")(obj, reported_as ? reported_as : cls, py::arg("bThrowx_") = true));
}

/// Whether `e` belongs to the host's Exception family (others pass to the caller).
bool is_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------------------------------------
// Profile base.

/// Base state of task, thread and timer profiles: kind, validation status and attributes.
struct AbsFwProfile : AbsSlotsObject {
    AbsFwProfile() = default;
    explicit AbsFwProfile(Absent a) : AbsSlotsObject(a) {}
    py::object pt = py::none();
    py::object ps = py::none();
    py::object aa = py::none();
};

/// A handler record of the profile registry: the attribute it accepts, its callable and
/// the names of the further attributes the callable takes.
struct ProfileAttributeHandler {
    py::object h, n, an;
};

struct ProfileTypes {
    PyObject* profile_type = nullptr;  // _EProfileType
    PyObject* e_timer = nullptr;
    PyObject* e_task = nullptr;
    PyObject* e_thread = nullptr;
    PyObject* e_none = nullptr;  // _EValidationStatus members
    PyObject* e_invalid = nullptr;
    PyObject* e_valid = nullptr;
    PyObject* e_frozen = nullptr;
    PyObject* registry = nullptr;  // class name -> handler list, one for the process
    PyObject* handler_type = nullptr;
};
ProfileTypes g_prof;

bool rich(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// The C++ part, or null while a subclass's __init__ has not reached the base yet.
AbsFwProfile* profile_of(py::handle self) { return constructed_part<AbsFwProfile>(self); }

AbsFwProfile& live_profile(py::handle self) { return live_part<AbsFwProfile>(self); }

void profile_init(py::detail::value_and_holder& vh, py::object ptype, py::object attrs) {
    vh.value_ptr() = new AbsFwProfile();
    vh.type->init_instance(vh.inst, nullptr);
    py::handle self(reinterpret_cast<PyObject*>(vh.inst));
    AbsFwProfile& p = *static_cast<AbsFwProfile*>(vh.value_ptr());
    p.aa = py::dict();
    p.ps = py::reinterpret_borrow<py::object>(g_prof.e_none);
    if (!is_instance(ptype, g_prof.profile_type)) return rreport("FE_00416");
    p.pt = ptype;
    self.attr("_Validate")(attrs);
}

py::object status_of(py::handle self) {
    AbsFwProfile* p = profile_of(self);
    return p ? p->ps : py::none();
}

bool kind_is(py::handle self, PyObject* kind) {
    AbsFwProfile* p = profile_of(self);
    return p && !p->pt.is_none() && rich(p->pt, kind, Py_EQ);
}

py::object handlers_list(py::handle class_name) {
    PyObject* v = PyDict_GetItemWithError(g_prof.registry, class_name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

/// A handler list as the registry compares it: records by their three fields.
py::list registration_form(py::handle handlers) {
    py::list out;
    for (py::handle item : handlers) {
        if (is_instance(item, g_prof.handler_type)) {
            auto& r = item.cast<ProfileAttributeHandler&>();
            out.append(py::make_tuple(r.n, r.h, r.an));
        } else {
            out.append(item);
        }
    }
    return out;
}

/// Registers a handler list once per class name. A list equal to the registered one (the
/// same records) is accepted again, so that the first profiles of a class constructed on
/// several threads at once all find their handlers.
bool set_handlers_list(py::handle class_name, py::handle handlers) {
    if (!checked_instance(handlers, reinterpret_cast<PyObject*>(&PyList_Type))) return false;
    PyObject* stored = PyDict_SetDefault(g_prof.registry, class_name.ptr(), handlers.ptr());
    if (!stored) throw py::error_already_set();
    if (stored == handlers.ptr()) return true;
    py::object registered = py::reinterpret_borrow<py::object>(stored);
    if (PyList_Check(stored) && rich(registration_form(registered), registration_form(handlers), Py_EQ)) return true;
    rreport("FE_00826");
    return false;
}

void default_validate(py::handle self, py::handle attrs) {
    AbsFwProfile& p = live_profile(self);
    if (self.attr("_GetProfileHandlersList")().is_none()) {
        p.ps = py::reinterpret_borrow<py::object>(g_prof.e_invalid);
        return rreport("FE_00419");
    }
    if (p.ps.is_none() || !rich(p.ps, g_prof.e_none, Py_EQ)) {
        p.ps = py::reinterpret_borrow<py::object>(g_prof.e_invalid);
        return rreport("FE_00827");
    }
    if (attrs.is_none() || py::len(attrs) == 0) return;
    auto has = [&](py::handle key) {
        int r = PySequence_Contains(attrs.ptr(), key.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    for (py::handle record : self.attr("_GetProfileHandlersList")()) {
        py::object name = record.attr("attrName");
        if (!has(name)) continue;
        py::object value = attrs[name];
        py::object handler = record.attr("handler");
        py::object opt_names = record.attr("optAttrsNames");
        py::list opt_values;
        if (!opt_names.is_none()) {
            for (py::handle opt : opt_names) opt_values.append(has(opt) ? py::object(attrs[opt]) : py::none());
        }
        if (py::len(opt_values) == 0)
            handler(self, value);
        else
            handler(self, value, *opt_values);
    }
}

py::object profile_attr(py::handle self, py::handle name, py::handle ignore_status) {
    AbsFwProfile* p = profile_of(self);
    if (!truth(self.attr("isValid")) && !truth(ignore_status)) return py::none();
    if (!p || p->aa.is_none()) return py::none();
    int r = PySequence_Contains(p->aa.ptr(), name.ptr());
    if (r < 0) throw py::error_already_set();
    return r ? py::object(p->aa[name]) : py::none();
}

void bind_profile(py::module_& m) {
    auto cls = object_class<AbsFwProfile, AbsSlotsObject>(m, "_AbsFwProfile");

    py::object ptype = ClassBuilder(cls, "_EProfileType", basetypes::fw_int_enum())
                           .member("eTimer", 0)
                           .member("eTask", 1)
                           .member("eThread", 2)
                           .unique()
                           .finish();
    py::object vstatus = ClassBuilder(cls, "_EValidationStatus", basetypes::fw_int_enum())
                             .member("eNone", 0)
                             .member("eInvalid", 1)
                             .member("eValid", 2)
                             .member("eFrozen", 3)
                             .unique()
                             .finish();
    g_prof.profile_type = ptype.inc_ref().ptr();
    g_prof.e_timer = keep(ptype.attr("eTimer"));
    g_prof.e_task = keep(ptype.attr("eTask"));
    g_prof.e_thread = keep(ptype.attr("eThread"));
    g_prof.e_none = keep(vstatus.attr("eNone"));
    g_prof.e_invalid = keep(vstatus.attr("eInvalid"));
    g_prof.e_valid = keep(vstatus.attr("eValid"));
    g_prof.e_frozen = keep(vstatus.attr("eFrozen"));

    py::class_<ProfileAttributeHandler> handler(cls, "_ProfileAttributeHandler");
    handler
        .def(py::init([](py::object attrName_, py::object handler_, py::object optionaAttrsNames_) {
                 return ProfileAttributeHandler{handler_, attrName_, optionaAttrsNames_};
             }),
             py::arg("attrName_"), py::arg("handler_"), py::arg("optionaAttrsNames_") = py::none())
        .def_property_readonly("handler", [](ProfileAttributeHandler& r) { return r.h; })
        .def_property_readonly("attrName", [](ProfileAttributeHandler& r) { return r.n; })
        .def_property_readonly("optAttrsNames", [](ProfileAttributeHandler& r) { return r.an; });
    g_prof.handler_type = handler.ptr();

    py::dict registry;
    cls.attr(mangle("_AbsFwProfile", "__dictProfileHandlersList").c_str()) = registry;
    g_prof.registry = registry.release().ptr();

    struct Key {
        const char* attr;
        const char* id;
    };
    for (Key k : {Key{"_ATTR_KEY_ARGS", "eAbsFwP_AN_ATTR_KEY_ARGS"},
                  Key{"_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD", "eAbsFwP_AN_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD"},
                  Key{"_ATTR_KEY_ENCLOSED_PYTHREAD", "eAbsFwP_AN_ATTR_KEY_ENCLOSED_PYTHREAD"},
                  Key{"_ATTR_KEY_KWARGS", "eAbsFwP_AN_ATTR_KEY_KWARGS"},
                  Key{"_ATTR_KEY_TASK_NAME", "eAbsFwP_AN_ATTR_KEY_TASK_NAME"},
                  Key{"_ATTR_KEY_TASK_RIGHTS", "eAbsFwP_AN_ATTR_KEY_TASK_RIGHTS"},
                  Key{"_ATTR_KEY_TASK_ID", "eAbsFwP_AN_ATTR_KEY_TASK_ID"}})
        cls.attr(k.attr) = text(k.id);

    cls.def("__init__", &profile_init, py::detail::is_new_style_constructor(), py::arg("ptype_"),
            py::arg("profileAttrs_") = py::none());
    cls.def_property_readonly("isValid", [](py::handle self) {
        py::object ps = status_of(self);
        return !ps.is_none() && rich(ps, g_prof.e_valid, Py_GE);
    });
    cls.def_property_readonly("isFrozen", [](py::handle self) {
        py::object ps = status_of(self);
        return !ps.is_none() && rich(ps, g_prof.e_frozen, Py_EQ);
    });
    cls.def_property_readonly("isTimerProfile", [](py::handle self) { return kind_is(self, g_prof.e_timer); });
    cls.def_property_readonly("isTaskProfile", [](py::handle self) { return kind_is(self, g_prof.e_task); });
    cls.def_property_readonly("isThreadProfile", [](py::handle self) { return kind_is(self, g_prof.e_thread); });
    cls.def_property_readonly("isDrivingXTaskTaskProfile",
                              [](py::handle self) -> py::object { return self.attr("_isDrivingXTaskTaskProfile"); });
    cls.def_property(
        "profileStatus", [](py::handle self) { return status_of(self); },
        [](py::handle self, py::object val_) { live_profile(self).ps = std::move(val_); });
    cls.def_property(
        "profileAttributes",
        [](py::handle self) {
            AbsFwProfile* p = profile_of(self);
            return p ? p->aa : py::none();
        },
        [](py::handle self, py::object val_) { live_profile(self).aa = std::move(val_); });
    cls.def_property_readonly("internalQueue", [](py::handle) { return py::none(); });
    cls.def_property_readonly("externalQueue", [](py::handle) { return py::none(); });
    cls.def("Freeze", [](py::handle self, py::args, py::kwargs) {
        if (!truth(self.attr("isValid"))) {
            rreport("FE_00417");
            return false;
        }
        if (truth(self.attr("isFrozen"))) return true;
        live_profile(self).ps = py::reinterpret_borrow<py::object>(g_prof.e_frozen);
        return true;
    });
    cls.def_static("_IsAutoGeneratedTaskNameEnabled", []() { return true; });
    cls.def_static("_SetProfileHandlersList", &set_handlers_list, py::arg("className_"),
                   py::arg("profileHandlersList_"));
    cls.def_static(
        "_CheckMutuallyExclusiveAttrs",
        [](py::handle dictAttrs_, py::handle mutuallyExclusiveAttrs_) {
            if (py::len(dictAttrs_) == 0 || py::len(mutuallyExclusiveAttrs_) == 0) return true;
            int count = 0;
            for (py::handle name : mutuallyExclusiveAttrs_) {
                int r = PySequence_Contains(dictAttrs_.ptr(), name.ptr());
                if (r < 0) throw py::error_already_set();
                count += r;
            }
            if (count < 2) return true;
            rreport("FE_00418");
            return false;
        },
        py::arg("dictAttrs_"), py::arg("mutuallyExclusiveAttrs_"));
    cls.def_property_readonly("_isDrivingXTaskTaskProfile", [](py::handle) { return false; });
    cls.def("_ToString", [](py::handle self) { return py::type::handle_of(self).attr("__name__"); });
    cls.def("_CleanUp", [](py::handle self) {
        AbsFwProfile* p = profile_of(self);
        if (!p || p->aa.is_none()) return;
        p->aa.attr("clear")();
        p->aa = py::none();
        p->ps = py::none();
        p->pt = py::none();
    });
    cls.def("_GetProfileHandlersList",
            [](py::handle self) { return handlers_list(py::type::handle_of(self).attr("__name__")); });
    cls.def("_GetProfileAttr", &profile_attr, py::arg("attrName_"), py::arg("bIgnoreStatus_") = false);
    cls.def("_Validate", &default_validate, py::arg("dictAttrs_"));
    cls.def_static(mangle("_AbsFwProfile", "__GetProfileHandlersList").c_str(), &handlers_list, py::arg("className_"));

    factories()[reinterpret_cast<PyTypeObject*>(cls.ptr())] = &construct_absent<AbsFwProfile>;
}

// ---------------------------------------------------------------------------------------
// Atomic integer.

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
    if (lookup(v, text("eMisc_Name").ptr()).is_none()) return py::none();
    return v.attr("name");
}

void atomic_init(AtomicInteger& a, py::handle value) {
    if (value.is_none()) {
        a.v = py::int_(0);
    } else if (PyLong_Check(value.ptr())) {
        a.v = py::reinterpret_borrow<py::object>(value);
    } else if (lookup(value, text("eMisc_Value").ptr()).is_none()) {
        rreport("FE_00420");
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
        rreport("FE_00423");
        return {-2, {}};
    }
    if (lookup(other, text("eMisc_Value").ptr()).is_none()) {
        if (!checked_instance(other, int_type())) return {-3, {}};
        return {0, py::reinterpret_borrow<py::object>(other)};
    }
    return {0, other.attr("value")};
}

int compare_with(const AtomicInteger& a, const Operand& op) {
    if (op.code) return op.code;
    py::object own = effective(a);
    if (rich(own, op.value, Py_LT)) return -1;
    if (rich(own, op.value, Py_GT)) return 1;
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

py::object atomic_step(py::object self, const char* alias_code, bool up) {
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
    if (a.alias && lookup(value, text("eMisc_Value").ptr()).is_none()) {
        basekit().attr("_GetAttribute")(value, text("eMisc_Value"));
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
    if (!name.is_none()) return text("eMisc_Shared_FmtStr_011").attr("format")(name, value);
    return text("eMisc_Shared_FmtStr_006").attr("format")(value);
}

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
    cls.def("Increment", [](py::object self) { return atomic_step(self, "FE_00421", true); });
    cls.def("Decrement", [](py::object self) { return atomic_step(self, "FE_00422", false); });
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

// ---------------------------------------------------------------------------------------
// Bit-mask helpers.

PyObject* g_bitmask_zero = nullptr;  // _EBitMask.eNone.value

py::handle int_flag() { return host("enum", "IntFlag"); }

/// The flags argument as a list: anything but a list is one flag.
py::list flags_list(py::handle flags) {
    if (is_instance(flags, reinterpret_cast<PyObject*>(&PyList_Type))) return py::reinterpret_borrow<py::list>(flags);
    py::list one;
    one.append(flags);
    return one;
}

bool same_type(py::handle a, py::handle b) { return Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()); }

py::object bit_and(py::handle a, py::handle b) {
    PyObject* r = PyNumber_And(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object bit_clear(py::handle mask, py::handle flag) {
    PyObject* inv = PyNumber_Invert(flag.ptr());
    if (!inv) throw py::error_already_set();
    return bit_and(mask, py::reinterpret_steal<py::object>(inv));
}

py::object bit_or(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Or(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool is_enum_flag_set(py::handle mask, py::handle flags, py::handle check_type, py::handle any_) {
    if (!checked_instance(mask, int_flag())) return false;
    const bool check = truth(check_type), any = truth(any_);
    for (py::handle flag : flags_list(flags)) {
        if (check && !same_type(mask, flag)) {
            rreport("FE_00424");
            return false;
        }
        if (!checked_instance(flag, int_flag())) return false;
        const bool set = rich(bit_and(mask, flag).attr("value"), g_bitmask_zero, Py_NE);
        if (any && set) return true;
        if (!any && !set) return false;
    }
    return !any;
}

/// Adds (or removes) the flags to (from) an enumeration mask; None when a flag is refused.
py::object update_enum_mask(py::handle mask, py::handle flags, py::handle check_type, bool add) {
    if (!checked_instance(mask, int_flag())) return py::none();
    const bool check = truth(check_type);
    py::object result = py::reinterpret_borrow<py::object>(mask);
    for (py::handle flag : flags_list(flags)) {
        if (!checked_instance(flag, int_flag())) return py::none();
        if (check && !same_type(mask, flag)) {
            rreport(add ? "FE_00425" : "FE_00426");
            return py::none();
        }
        result = add ? bit_or(result, flag) : bit_clear(result, flag);
    }
    return result;
}

py::object update_int_mask(py::handle mask, py::handle flags, bool add) {
    if (!checked_instance(mask, int_type())) return py::none();
    py::object result = py::reinterpret_borrow<py::object>(mask);
    for (py::handle flag : flags_list(flags)) {
        if (!checked_instance(flag, int_type())) return py::none();
        result = add ? bit_or(result, flag) : bit_clear(result, flag);
    }
    return result;
}

py::object integer_bit_flags(py::handle mask) {
    py::list kinds;
    kinds.append(int_type());
    kinds.append(int_flag());
    if (!checked_instance(mask, int_type(), kinds)) return py::none();
    py::object value =
        is_instance(mask, int_flag()) ? py::object(mask.attr("value")) : py::reinterpret_borrow<py::object>(mask);
    py::list bits;
    if (!truth(value)) return bits;
    const long long n = value.attr("bit_length")().cast<long long>();
    py::int_ one(1);
    for (long long i = 0; i < n; ++i) {
        PyObject* b = PyNumber_Lshift(one.ptr(), py::int_(i).ptr());
        if (!b) throw py::error_already_set();
        py::object bit = py::reinterpret_steal<py::object>(b);
        if (truth(bit_and(bit, value))) bits.append(bit);
    }
    return bits;
}

void bind_bit_mask(py::module_& m) {
    py::object cls = ClassBuilder(m, "_EBitMask", int_flag())
                         .member("eNone", 0)
                         .unique()
                         .def_static("IsEnumBitFlagSet", &is_enum_flag_set, py::arg("eBitMask_"), py::arg("eBitFlags_"),
                                     py::arg("bCheckTypeMatch_") = true, py::arg("bAny_") = false)
                         .def_static(
                             "IsAnyEnumBitFlagSet",
                             [](py::handle eBitMask_, py::handle eBitFlags_, py::handle bCheckTypeMatch_) {
                                 return is_enum_flag_set(eBitMask_, eBitFlags_, bCheckTypeMatch_, py::bool_(true));
                             },
                             py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true)
                         .def_static(
                             "IsIntegerBitFlagSet",
                             [](py::handle iBitMask_, py::handle iBitFlags_) {
                                 if (!checked_instance(iBitMask_, int_type())) return false;
                                 for (py::handle flag : flags_list(iBitFlags_)) {
                                     if (!checked_instance(flag, int_type())) return false;
                                     if (rich(bit_and(iBitMask_, flag), g_bitmask_zero, Py_EQ)) return false;
                                 }
                                 return true;
                             },
                             py::arg("iBitMask_"), py::arg("iBitFlags_"))
                         .def_static("GetIntegerBitFlagsList", &integer_bit_flags, py::arg("iBitMask_"))
                         .def_static(
                             "AddEnumBitFlag",
                             [](py::handle eBitMask_, py::handle eBitFlags_, py::handle bCheckTypeMatch_) {
                                 return update_enum_mask(eBitMask_, eBitFlags_, bCheckTypeMatch_, true);
                             },
                             py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true)
                         .def_static(
                             "AddIntegerBitFlag",
                             [](py::handle iBitMask_, py::handle iBitFlags_) {
                                 return update_int_mask(iBitMask_, iBitFlags_, true);
                             },
                             py::arg("iBitMask_"), py::arg("iBitFlags_"))
                         .def_static(
                             "RemoveEnumBitFlag",
                             [](py::handle eBitMask_, py::handle eBitFlags_, py::handle bCheckTypeMatch_) {
                                 return update_enum_mask(eBitMask_, eBitFlags_, bCheckTypeMatch_, false);
                             },
                             py::arg("eBitMask_"), py::arg("eBitFlags_"), py::arg("bCheckTypeMatch_") = true)
                         .def_static(
                             "RemoveIntegerBitFlag",
                             [](py::handle iBitMask_, py::handle iBitFlags_) {
                                 return update_int_mask(iBitMask_, iBitFlags_, false);
                             },
                             py::arg("iBitMask_"), py::arg("iBitFlags_"))
                         .finish();
    g_bitmask_zero = keep(cls.attr("eNone").attr("value"));
}

// ---------------------------------------------------------------------------------------
// Serialiser.

/// Turns objects into bytes and files in the host's pickle format and back. Restoring
/// runs whatever code the pickled data names: use it only for data that this process or
/// its own children produced, never for bytes from outside.
struct SerDes : AbsObject {
    py::object fh = py::none();
    py::object file_path = py::none();
    bool write_opened = false;
    bool read_opened = false;
    bool binary_format = true;
};

struct SerDesConsts {
    PyObject* protocol = nullptr;  // the value of __ppVersion
    PyObject* mode_read = nullptr;
    PyObject* mode_write = nullptr;
    PyObject* mode_binary = nullptr;
    PyObject* str_empty = nullptr;
};
SerDesConsts g_serdes;

py::handle protocol() { return g_serdes.protocol; }

py::object serdes_text_form(py::handle self) { return py::str(self); }

/// The message of a failure: `id` formatted with the failure prefix and `what`.
py::object failure_message(const char* id, py::handle what) {
    return text(id).attr("format")(text("eLogMsg_SerDes_TID_002"), what);
}

void report_sys_exception(const char* code, py::object msg, py::error_already_set& e) {
    logfront::log_sys_exception_ec(coreerrorcodes::code(code), msg, e.value(), logfront::traceback_of(e));
}

bool is_file_open(const SerDes& s, bool write) { return write ? s.write_opened : s.read_opened; }

void close_file(SerDes& s) {
    if (!s.write_opened && !s.read_opened) return;
    s.fh.attr("close")();
    s.fh = py::none();
    s.write_opened = s.read_opened = false;
}

bool open_file(py::object self, bool write) {
    auto& s = live_part<SerDes>(self);
    if (s.file_path.is_none()) {
        rreport("FE_00438");
        return false;
    }
    if (is_file_open(s, !write)) {
        if (s.write_opened)
            logfront::log_impl_error_ec(coreerrorcodes::code("FE_00828"),
                                        text("eLogMsg_SerDes_TID_009").attr("format")(serdes_text_form(self)));
        else
            logfront::log_impl_error_ec(coreerrorcodes::code("FE_00829"),
                                        text("eLogMsg_SerDes_TID_010").attr("format")(serdes_text_form(self)));
        return false;
    }
    if (is_file_open(s, write)) return true;
    py::object fh;
    try {
        py::object mode = py::handle(write ? g_serdes.mode_write : g_serdes.mode_read) +
                          py::handle(s.binary_format ? g_serdes.mode_binary : g_serdes.str_empty);
        fh = host("builtins", "open")(s.file_path, mode);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        report_sys_exception("FE_00010", failure_message("eLogMsg_SerDes_TID_011", serdes_text_form(self)), e);
        return false;
    }
    s.fh = std::move(fh);
    (write ? s.write_opened : s.read_opened) = true;
    return true;
}

bool serialize_to_file(py::object self, py::object obj, py::handle auto_close) {
    auto& s = live_part<SerDes>(self);
    if (obj.is_none()) {
        rreport("FE_00437");
        return false;
    }
    if (!s.file_path.is_none()) {
        // A path without a directory part needs no directory.
        py::object dir = host("os.path", "dirname")(s.file_path);
        if (truth(dir)) basekit().attr("_MkDir")(dir);
    }
    if (!is_file_open(s, true) && !open_file(self, true)) return false;
    try {
        host("pickle", "dump")(obj, s.fh, protocol());
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        report_sys_exception("FE_00008", failure_message("eLogMsg_SerDes_TID_007", serdes_text_form(self)), e);
        close_file(s);
        return false;
    }
    if (truth(auto_close)) close_file(s);
    return true;
}

py::object deserialize_from_file(py::object self, py::handle auto_close) {
    auto& s = live_part<SerDes>(self);
    if (!is_file_open(s, false) && !open_file(self, false)) return py::none();
    py::object result = py::none();
    try {
        result = host("pickle", "load")(s.fh);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_EOFError)) {
            if (!is_exception(e)) throw;
            report_sys_exception("FE_00009", failure_message("eLogMsg_SerDes_TID_008", serdes_text_form(self)), e);
        }
    }
    if (truth(auto_close) || result.is_none()) close_file(s);
    return result;
}

py::object serialize_object(py::handle obj, py::handle user_error, py::handle allow_none) {
    if (obj.is_none() && !truth(allow_none)) {
        rreport("FE_00932");
        return py::none();
    }
    try {
        return host("pickle", "dumps")(obj, protocol());
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        py::object msg = failure_message("eLogMsg_SerDes_TID_003", e.value());
        if (truth(user_error))
            logfront::log_error_ec(coreerrorcodes::code("UE_00111"), msg);
        else
            logfront::log_fatal_ec(coreerrorcodes::code("FE_00045"), msg);
    }
    return py::none();
}

py::object deserialize_data(py::handle data, py::handle user_error) {
    if (!PyBytes_Check(data.ptr())) {
        rreport("FE_00434");
        return py::none();
    }
    try {
        return host("pickle", "loads")(data);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        py::object msg = failure_message("eLogMsg_SerDes_TID_004", e.value());
        if (truth(user_error))
            logfront::log_error_ec(coreerrorcodes::code("UE_00112"), msg);
        else
            logfront::log_fatal_ec(coreerrorcodes::code("FE_00046"), msg);
    }
    return py::none();
}

py::object serdes_to_string(py::object self, py::handle props_only) {
    auto& s = live_part<SerDes>(self);
    py::bool_ binary(s.binary_format);
    py::object props = s.file_path.is_none() ? text("eSerDes_ToString_03").attr("format")(binary)
                                             : text("eSerDes_ToString_04").attr("format")(binary, s.file_path);
    if (truth(props_only)) return props;
    return text("eSerDes_ToString_02").attr("format")(props);
}

void bind_serdes(py::module_& m) {
    py::module_ basetypes = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::object defines = basetypes.attr("_CommonDefines");
    g_serdes.mode_read = keep(defines.attr("_CHAR_SIGN_FILE_MODE_READ"));
    g_serdes.mode_write = keep(defines.attr("_CHAR_SIGN_FILE_MODE_WRITE"));
    g_serdes.mode_binary = keep(defines.attr("_CHAR_SIGN_FILE_MODE_BINARY"));
    g_serdes.str_empty = keep(defines.attr("_STR_EMPTY"));
    // A host protocol outside _EPPVersion raises ValueError here: the module does not load.
    py::object pp_version = basetypes.attr("_EPPVersion")(host("pickle", "HIGHEST_PROTOCOL"));

    auto cls = object_class<SerDes, AbsObject>(m, "_SerDes", py::dynamic_attr());
    cls.attr("__doc__") =
        "Serialises objects to bytes and files in the host's pickle format, and restores them.\n\n"
        "Restoring runs whatever code the pickled data names: use it only for data that this\n"
        "process or its own children produced, never for bytes from outside.";
    cls.attr(mangle("_SerDes", "__ppVersion").c_str()) = pp_version;
    g_serdes.protocol = keep(pp_version.attr("value"));

    cls.def(
        "__init__",
        [](py::detail::value_and_holder& vh, py::object filePath_, py::object /*binaryFormat_*/) {
            auto* s = new SerDes();
            vh.value_ptr() = s;
            vh.type->init_instance(vh.inst, nullptr);
            set_flag(py::handle(reinterpret_cast<PyObject*>(vh.inst)), false);
            s->file_path = std::move(filePath_);
        },
        py::detail::is_new_style_constructor(), py::arg("filePath_") = py::none(), py::arg("binaryFormat_") = true);
    cls.def_static(
        "IsNoneDump",
        [](py::handle data_) {
            if (!PyBytes_Check(data_.ptr())) return false;
            try {
                return host("pickle", "loads")(data_).is_none();
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
                return false;
            }
        },
        py::arg("data_"));
    cls.def_static("SerializeObject", &serialize_object, py::arg("obj_"), py::arg("bTreatAsUserError_") = false,
                   py::arg("bAllowNone_") = false);
    cls.def_static("DeserializeData", &deserialize_data, py::arg("data_"), py::arg("bTreatAsUserError_") = false);
    cls.def_property_readonly("isBinaryFormat", [](py::handle self) {
        auto& s = live_part<SerDes>(self);
        return s.binary_format;
    });
    cls.def_property_readonly("filePath", [](py::handle self) {
        auto& s = live_part<SerDes>(self);
        return s.file_path;
    });
    cls.def(
        "Serialize",
        [](py::object self, py::object obj_) -> py::object {
            if (obj_.is_none()) {
                rreport("FE_00435");
                return py::none();
            }
            try {
                return host("pickle", "dumps")(obj_, protocol());
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
                report_sys_exception("FE_00006", failure_message("eLogMsg_SerDes_TID_005", serdes_text_form(self)), e);
            }
            return py::none();
        },
        py::arg("obj_"));
    cls.def(
        "Deserialize",
        [](py::object self, py::object data_) -> py::object {
            if (data_.is_none()) {
                rreport("FE_00436");
                return py::none();
            }
            try {
                return host("pickle", "loads")(data_);
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
                report_sys_exception("FE_00007", failure_message("eLogMsg_SerDes_TID_006", serdes_text_form(self)), e);
            }
            return py::none();
        },
        py::arg("data_"));
    cls.def("SerializeToFile", &serialize_to_file, py::arg("obj_"), py::arg("autoCloseFile_") = true);
    cls.def("DeserializeFromFile", &deserialize_from_file, py::arg("autoCloseFile_") = true);
    cls.def("CloseFile", [](py::handle self) {
        auto& s = live_part<SerDes>(self);
        close_file(s);
    });
    cls.def("_ToString", &serdes_to_string, py::arg("bPropsOnly_") = false);
    cls.def("_CleanUp", [](py::handle self) {
        auto& s = live_part<SerDes>(self);
        close_file(s);
        s.file_path = py::none();
    });
    cls.def(
        mangle("_SerDes", "__OpenFile").c_str(),
        [](py::object self, py::handle writeMode_) { return open_file(std::move(self), truth(writeMode_)); },
        py::arg("writeMode_"));
    cls.def(
        mangle("_SerDes", "__IsFileOpen").c_str(),
        [](py::handle self, py::handle writeMode_) {
            auto& s = live_part<SerDes>(self);
            return is_file_open(s, truth(writeMode_));
        },
        py::arg("writeMode_"));

    factories()[reinterpret_cast<PyTypeObject*>(cls.ptr())] = &construct_absent<SerDes>;
}

}  // namespace

void bind(py::module_& m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    namespace tdb = coretdbengine;
    g_names.flag = tdb::get_text("ePreDefinedMethod_CleanedUp").release().ptr();
    g_names.cleanup_std = tdb::get_text("ePreDefinedMethod_CleanUp").release().ptr();
    g_names.cleanup_prot = tdb::get_text("ePreDefinedMethod_CleanUpByOwnerRequest").release().ptr();
    g_names.to_string = tdb::get_text("ePreDefinedMethod_ToString").release().ptr();

    // The roots' metaclass: pybind11's own, with the call that tolerates a skipped root __init__.
    {
        PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(&meta_call)}, {0, nullptr}};
        std::string name = std::string(kModule) + "._FwObjectType";
        static std::string keep_name = name;
        PyType_Spec spec{keep_name.c_str(), 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
        py::handle base(reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
        PyObject* meta = PyType_FromSpecWithBases(&spec, py::make_tuple(base).ptr());
        if (!meta) throw py::error_already_set();
        g_meta = meta;
    }
    py::handle meta(g_meta);
    auto setup = py::custom_type_setup(&finalizing_type_setup);

    py::class_<AbsObject> abs_object(m, "_AbsObject", py::metaclass(meta), py::dynamic_attr(), setup);
    // The root's __init__ (bound under another name: pybind11 treats a callable named
    // __init__ as its own constructor); the flag goes into the instance dictionary.
    abs_object.attr("__init__") =
        py::cpp_function([root = abs_object.ptr()](py::handle self) { root_init(self, root); }, py::name("_init"),
                         py::is_method(abs_object));
    bind_protocol(abs_object);
    abs_object.attr("_AO_INIT_MEMBEER_VAR") = py::handle(g_names.flag);
    g_abs_object_type = abs_object.ptr();

    py::class_<AbsSlotsObject> abs_slots(m, "_AbsSlotsObject", py::metaclass(meta), setup);
    abs_slots.attr("__init__") = py::cpp_function([root = abs_slots.ptr()](py::handle self) { root_init(self, root); },
                                                  py::name("_init"), py::is_method(abs_slots));
    // During a subclass's __init__ that has not reached the root yet the C++ part does not
    // exist, and the flag reads as absent.
    abs_slots.def_property(
        kFlag,
        [](py::handle self) -> py::object {
            AbsSlotsObject* o = constructed_part<AbsSlotsObject>(self);
            return o && o->flag ? o->flag : py::none();
        },
        [](py::handle self, py::object v) {
            AbsSlotsObject* o = constructed_part<AbsSlotsObject>(self);
            if (!o) throw py::attribute_error("the object's root is not initialised");
            o->flag = std::move(v);
        });
    bind_protocol(abs_slots);
    g_abs_slots_type = abs_slots.ptr();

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
        "ToString", [](py::handle self_, py::args args, py::kwargs kwargs) { return to_string(self_, args, kwargs); },
        py::arg("self_"));
    common.def_static(
        "CleanUp", [](py::handle self_, py::handle cleanupMethodName_) { clean_up(self_, cleanupMethodName_); },
        py::arg("self_"), py::arg("cleanupMethodName_") = py::none());

    auto prot_slots = object_class<ProtAbsSlotsObject, AbsSlotsObject>(m, "_ProtAbsSlotsObject");
    prot_slots.attr("__init__") = py::cpp_function(
        [cls = prot_slots.ptr()](py::handle self, py::object ppass_, py::object bBanCleanup_) {
            prot_init<ProtAbsSlotsObject>(self, cls, ppass_, bBanCleanup_, "VFE_00486");
        },
        py::name("_init"), py::is_method(prot_slots), py::arg("ppass_"), py::arg("bBanCleanup_") = true);
    prot_slots.def("CleanUp", &prot_clean_up<ProtAbsSlotsObject>);
    prot_slots.def("CleanUpByOwnerRequest", &prot_owner_request<ProtAbsSlotsObject>, py::arg("ppass_"));
    prot_slots.def_property_readonly("_isCUB", [](ProtAbsSlotsObject& p) { return p.ban; });
    prot_slots.def_property_readonly("_myPPass", [](ProtAbsSlotsObject& p) { return p.pass; });

    auto prot_obj = object_class<ProtAbsObject, AbsObject>(m, "_ProtAbsObject", py::dynamic_attr());
    prot_obj.attr("__init__") = py::cpp_function(
        [cls = prot_obj.ptr()](py::handle self, py::object ppass_, py::object bBanCleanup_) {
            prot_init<ProtAbsObject>(self, cls, ppass_, bBanCleanup_, "VFE_00485");
        },
        py::name("_init"), py::is_method(prot_obj), py::arg("ppass_"), py::arg("bBanCleanup_") = true);
    prot_obj.def("CleanUp", &prot_clean_up<ProtAbsObject>);
    prot_obj.def("CleanUpByOwnerRequest", &prot_owner_request<ProtAbsObject>, py::arg("ppass_"));
    prot_obj.def_property_readonly("_isCUB", [](ProtAbsObject& p) { return p.ban; });
    prot_obj.def_property_readonly("_myPPass", [](ProtAbsObject& p) { return p.pass; });

    factories()[reinterpret_cast<PyTypeObject*>(abs_slots.ptr())] = &construct_absent<AbsSlotsObject>;
    factories()[reinterpret_cast<PyTypeObject*>(abs_object.ptr())] = &construct_absent<AbsObject>;
    factories()[reinterpret_cast<PyTypeObject*>(prot_slots.ptr())] = &construct_absent<ProtAbsSlotsObject>;
    factories()[reinterpret_cast<PyTypeObject*>(prot_obj.ptr())] = &construct_absent<ProtAbsObject>;

    bind_profile(m);
    bind_atomic_integer(m);
    bind_bit_mask(m);
    bind_serdes(m);
}

}  // namespace rv::basetypes2

RV_MODULE(basetypes2, m) { rv::basetypes2::bind(m); }
