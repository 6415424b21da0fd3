// Object model: the profile base.
#include <algorithm>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::basetypes2::internal {
// The base's attribute keys and class, kept at load for the profile kit.
Kept g_key_args, g_key_kwargs, g_key_name, g_key_tid, g_profile_cls;
namespace {

/// A handler record of the profile registry: the attribute it accepts, its callable and
/// the names of the further attributes the callable takes.
struct ProfileAttributeHandler {
    // `h` is the callable, `n` the name of the attribute it accepts and `an` the names of further
    // attributes to pass along. With `an` left as None the handler gets just the profile and the
    // value.
    py::object h = py::none(), n = py::none(), an = py::none();
};

// Filled by the bind functions below, so no profile can be built or queried before bind_profile
// has run. The pointers are raw, which means that no static destructor releases a Python reference
// at process exit.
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

/// The record's members that a profile's validation reads in C++ while a record keeps them.
enum : uint64_t { kRecordMembers = NativeMembers::bit(0) | NativeMembers::bit(1) | NativeMembers::bit(2) };
// The three bits of kRecordMembers cover these three names. HandlerRecord reads the C++ fields
// directly only under that mask, so a name added here needs its bit there as well.
NativeMembers g_record_members("_ProfileAttributeHandler", {"attrName", "handler", "optAttrsNames"});

}  // namespace

/// The C++ part of a profile: instances of the profile base and its subclasses without the
/// generic cast's type look-up (every profile query and setter asks for it).
AbsFwProfile& fast_profile(py::handle self) {
    // The kept class is empty until bind_profile_keys sets it. The type check must come before the
    // part look-ups, since they are meant for instances of the profile base or its subclasses.
    if (g_profile_cls && PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(g_profile_cls.ptr()))) {
        // the base's own part, or that of a profile class bound with a C++ part of its own
        // (the thread's and the task's profiles) through its up-casts
        if (auto* p = pyinternals::base_part_or_null<AbsFwProfile>(self.ptr())) return *p;
        if (auto* p = pyinternals::part_or_null<AbsFwProfile>(self.ptr())) return *p;
    }
    // Reached while the class is not kept yet, for an object of another type, or when both
    // look-ups give null. The cast raises for something that is no profile, so callers always get
    // a usable reference.
    return self.cast<AbsFwProfile&>();
}

namespace {

/// The C++ part, or null while a subclass's __init__ has not reached the base yet.
AbsFwProfile* profile_of(py::handle self) { return &fast_profile(self); }

AbsFwProfile& live_profile(py::handle self) { return fast_profile(self); }

/// _AbsFwProfile.Freeze: a valid profile becomes frozen (its queries asked by name).
bool base_freeze(py::handle self) {
    // The query also holds for a frozen profile, so a second Freeze passes here and returns true
    // at the next test. By status value: 0 and 1 are refused with a report, 2 becomes 3, and 3
    // stays 3. Asking by name lets a subclass's own query decide.
    if (!truth(self.attr(NM("isValid")))) {
        rreport(ec::FE_00417);
        return false;
    }
    if (truth(self.attr(NM("isFrozen")))) return true;
    live_profile(self).ps = py::reinterpret_borrow<py::object>(g_prof.e_frozen);
    return true;
}

/// The base's construction; `validate(self, attrs)` stands in for `self._Validate(attrs)` where
/// the caller knows that the instance keeps its class's own (null: asked by name).
void init_with(py::handle self, py::handle ptype, py::handle attrs, void (*validate)(py::handle, py::handle)) {
    // The order matters: the attribute dictionary and the status eNone must be in place before
    // validation, because default_validate refuses any other status and handlers store their
    // values in the dictionary.
    AbsFwProfile& p = live_profile(self);
    init_root(self);
    p.aa = py::dict();
    p.ps = py::reinterpret_borrow<py::object>(g_prof.e_none);
    // A refused kind skips validation as well: the attributes stay empty and the status stays
    // eNone, so isValid is false and the kind queries find no kind to compare.
    if (!py::isinstance(ptype, g_prof.profile_type)) return rreport(ec::FE_00416);
    p.pt = py::reinterpret_borrow<py::object>(ptype);
    if (validate)
        validate(self, attrs);
    else
        self.attr(NM("_Validate"))(attrs);
}

// The null pointer makes init_with call `_Validate` by name, so a validation overridden in a
// Python subclass runs.
void profile_init(py::handle self, py::object ptype, py::object attrs) { init_with(self, ptype, attrs, nullptr); }

/// The base's members that a subclass's construction calls in C++ while the base keeps them.
enum : uint64_t { kInit = NativeMembers::bit(0) };
// Bit 0 stands for `__init__`. init_base tests it to learn whether the base still has its own
// construction and init_with may be called directly.
NativeMembers g_profile_members("_AbsFwProfile", {"__init__"});

py::object status_of(py::handle self) {
    AbsFwProfile* p = profile_of(self);
    return p ? p->ps : py::none();
}

// With no kind stored, as after base_clean_up, all three kind queries answer false instead of
// comparing None with an enum member.
bool kind_is(py::handle self, PyObject* kind) {
    AbsFwProfile* p = profile_of(self);
    return p && !p->pt.is_none() && compare(p->pt, kind, Py_EQ);
}

py::object handlers_list(py::handle class_name) {
    // The call returns a borrowed reference, and null both for a missing key and for a failure
    // such as an unhashable key. Only the pending-error test tells them apart; a missing class
    // gives None.
    PyObject* v = PyDict_GetItemWithError(g_prof.registry, class_name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

/// A handler list as the registry compares it: records by their three fields.
py::list registration_form(py::handle handlers) {
    // The binding gives records no equality of their own, so two records with the same fields
    // would differ by identity. Tuples compare field by field: two lists that each hold a record
    // ("x", f, None) both become [("x", f, None)] and match. Items of other types are compared as
    // they are.
    py::list out;
    for (py::handle item : handlers) {
        if (py::isinstance(item, g_prof.handler_type)) {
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
    // Look-up and insertion are one call, which leaves no gap between finding the name missing and
    // storing the list in which another thread could register its own. The result is a borrowed
    // reference to whichever list is registered now.
    PyObject* stored = PyDict_SetDefault(g_prof.registry, class_name.ptr(), handlers.ptr());
    if (!stored) throw py::error_already_set();
    // The same pointer means that this list was just inserted, or that the registered list itself
    // was passed again.
    if (stored == handlers.ptr()) return true;
    // An owned reference keeps the registered list alive during the comparison, which may run
    // Python code of the records' fields.
    py::object registered = py::reinterpret_borrow<py::object>(stored);
    // An equal list is accepted but not stored: the first one registered stays in use. A differing
    // list is refused and the registry keeps its entry.
    if (PyList_Check(stored) && compare(registration_form(registered), registration_form(handlers), Py_EQ)) return true;
    rreport(ec::FE_00826);
    return false;
}

void default_validate(py::handle self, py::handle attrs) {
    AbsFwProfile& p = live_profile(self);
    // Asked by name, so a subclass can supply its list without the registry. Without any list the
    // profile becomes eInvalid, even when there are no attributes to check.
    if (self.attr("_GetProfileHandlersList")().is_none()) {
        p.ps = py::reinterpret_borrow<py::object>(g_prof.e_invalid);
        return rreport(ec::FE_00419);
    }
    // Validation starts from eNone only. Running it again on a profile that a handler has already
    // made valid reports an error and turns that profile invalid.
    if (p.ps.is_none() || !compare(p.ps, g_prof.e_none, Py_EQ)) {
        p.ps = py::reinterpret_borrow<py::object>(g_prof.e_invalid);
        return rreport(ec::FE_00827);
    }
    // Having no attributes is no error, but no handler runs either, so the status stays eNone and
    // isValid remains false until something else sets it.
    if (attrs.is_none() || py::len(attrs) == 0) return;
    auto has = [&](py::handle key) {
        // The result is 1, 0 or, with an exception set, -1. The negative case must be thrown
        // before the conversion to bool, which would read it as "present".
        int r = PySequence_Contains(attrs.ptr(), key.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    // The loop follows the records, not the attributes: the handler list decides the order of the
    // calls, and an attribute without a record is passed over without a report.
    for (py::handle record : self.attr("_GetProfileHandlersList")()) {
        py::object name = record.attr("attrName");
        if (!has(name)) continue;
        py::object value = attrs[name];
        py::object handler = record.attr("handler");
        py::object opt_names = record.attr("optAttrsNames");
        py::list opt_values;
        if (!opt_names.is_none()) {
            // A missing optional attribute is passed as None so that the positions stay fixed.
            // With the names ["a", "b"] and only "b" given, the call is handler(self, value, None,
            // attrs["b"]).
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
    // None is returned for a profile that is not valid, for a cleaned-up one and for a missing
    // name alike, so a caller cannot tell these cases apart. A true `ignore_status` lifts the
    // first of them only.
    if (!truth(self.attr(NM("isValid"))) && !truth(ignore_status)) return py::none();
    if (!p || p->aa.is_none()) return py::none();
    int r = PySequence_Contains(p->aa.ptr(), name.ptr());
    if (r < 0) throw py::error_already_set();
    return r ? py::object(p->aa[name]) : py::none();
}

}  // namespace

PyObject* g_prof_status(int v) {
    // The position in this array is the numeric value of the _EValidationStatus member, so both
    // must change together. `v` is used as the index directly and has to lie within 0 to 3.
    PyObject* members[] = {g_prof.e_none, g_prof.e_invalid, g_prof.e_valid, g_prof.e_frozen};
    return members[v];
}

py::object profile_handlers_list(py::handle class_name) { return handlers_list(class_name); }

bool profile_set_handlers_list(py::handle class_name, py::handle handlers) {
    return set_handlers_list(class_name, handlers);
}

/// The profile kinds and validation states (_EProfileType, _EValidationStatus), kept for the C++ paths.
template <class Cls>
void bind_profile_enums(Cls& cls) {
    py::object ptype = ClassBuilder(cls, "_EProfileType", basetypes::fw_int_enum())
                           .member("eTimer", 0)
                           .member("eTask", 1)
                           .member("eThread", 2)
                           .unique()
                           .finish();
    // The numbers carry meaning beyond identity: isValid tests for eValid or higher, which
    // includes eFrozen, and profile_kit exchanges the states as plain integers. A new state needs
    // a value that keeps this order.
    py::object vstatus = ClassBuilder(cls, "_EValidationStatus", basetypes::fw_int_enum())
                             .member("eNone", 0)
                             .member("eInvalid", 1)
                             .member("eValid", 2)
                             .member("eFrozen", 3)
                             .unique()
                             .finish();
    // inc_ref leaves one reference that is not released again, so the raw pointer stays good after
    // the local `ptype` is gone.
    g_prof.profile_type = ptype.inc_ref().ptr();
    g_prof.e_timer = keep(ptype.attr("eTimer"));
    g_prof.e_task = keep(ptype.attr("eTask"));
    g_prof.e_thread = keep(ptype.attr("eThread"));
    g_prof.e_none = keep(vstatus.attr("eNone"));
    g_prof.e_invalid = keep(vstatus.attr("eInvalid"));
    g_prof.e_valid = keep(vstatus.attr("eValid"));
    g_prof.e_frozen = keep(vstatus.attr("eFrozen"));
}

/// _ProfileAttributeHandler: an attribute's name, its handler and the optional attributes' names.
template <class Cls>
void bind_attribute_handler(Cls& cls) {
    py::class_<ProfileAttributeHandler> handler(cls, "_ProfileAttributeHandler",
                                                neutral_state<ProfileAttributeHandler>());
    def_init(
        handler,
        [](ProfileAttributeHandler& r, py::object attrName_, py::object handler_, py::object optionaAttrsNames_) {
            // The struct's fields are ordered callable, name, optional names, while the
            // constructor takes the name first. The first two therefore change places here.
            r = ProfileAttributeHandler{handler_, attrName_, optionaAttrsNames_};
        },
        py::arg("attrName_"), py::arg("handler_"), py::arg("optionaAttrsNames_") = py::none());
    handler.def_property_readonly("handler", [](ProfileAttributeHandler& r) { return r.h; })
        .def_property_readonly("attrName", [](ProfileAttributeHandler& r) { return r.n; })
        .def_property_readonly("optAttrsNames", [](ProfileAttributeHandler& r) { return r.an; });
    g_record_members.bind(handler);
    g_prof.handler_type = handler.ptr();
}

/// The class's handler registry and its attribute keys (texts), kept for the C++ paths.
template <class Cls>
void bind_profile_keys(Cls& cls) {
    py::dict registry;
    cls.attr(mangle("_AbsFwProfile", "__dictProfileHandlersList").c_str()) = registry;
    // release() hands the wrapper's reference over to g_prof without dropping it. The class
    // attribute and this pointer name the same dictionary, so an entry made from C++ shows on the
    // Python side too.
    g_prof.registry = registry.release().ptr();

    struct Key {
        const char* attr;
        tid::Id id;
    };
    for (Key k : {Key{"_ATTR_KEY_ARGS", tid::eAbsFwP_AN_ATTR_KEY_ARGS},
                  Key{"_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD", tid::eAbsFwP_AN_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD},
                  Key{"_ATTR_KEY_ENCLOSED_PYTHREAD", tid::eAbsFwP_AN_ATTR_KEY_ENCLOSED_PYTHREAD},
                  Key{"_ATTR_KEY_KWARGS", tid::eAbsFwP_AN_ATTR_KEY_KWARGS},
                  Key{"_ATTR_KEY_TASK_NAME", tid::eAbsFwP_AN_ATTR_KEY_TASK_NAME},
                  Key{"_ATTR_KEY_TASK_RIGHTS", tid::eAbsFwP_AN_ATTR_KEY_TASK_RIGHTS},
                  Key{"_ATTR_KEY_TASK_ID", tid::eAbsFwP_AN_ATTR_KEY_TASK_ID}})
        cls.attr(k.attr) = text(k.id);
    // The keys are read back from the class rather than built again, so C++ and Python use the
    // same text objects.
    g_key_args.set(cls.attr("_ATTR_KEY_ARGS"));
    g_key_kwargs.set(cls.attr("_ATTR_KEY_KWARGS"));
    g_key_name.set(cls.attr("_ATTR_KEY_TASK_NAME"));
    g_key_tid.set(cls.attr("_ATTR_KEY_TASK_ID"));
    // From here on fast_profile can take its quick path, which is closed while this is empty.
    g_profile_cls.set(py::reinterpret_borrow<py::object>(cls));
}

/// The construction and the profile's state queries and attributes.
template <class Cls>
void bind_profile_state(Cls& cls) {
    def_init(cls, &profile_init, py::arg("ptype_"), py::arg("profileAttrs_") = py::none());
    // The state queries are host-function getters (rv::def_getter): the engine reads them by
    // name on every start, without the binding layer's argument dispatch.
    def_getter(cls, "isValid", [](py::handle self) {
        // The comparison relies on the order of the values: 0 and 1 give false, 2 and 3 give true.
        // A cleaned-up profile has None here and must be sorted out first, as None has no order
        // against a number.
        py::object ps = status_of(self);
        return py::bool_(!ps.is_none() && compare(ps, g_prof.e_valid, Py_GE));
    });
    def_getter(cls, "isFrozen", [](py::handle self) {
        py::object ps = status_of(self);
        return py::bool_(!ps.is_none() && compare(ps, g_prof.e_frozen, Py_EQ));
    });
    def_getter(cls, "isTimerProfile", [](py::handle self) { return py::bool_(kind_is(self, g_prof.e_timer)); });
    def_getter(cls, "isTaskProfile", [](py::handle self) { return py::bool_(kind_is(self, g_prof.e_task)); });
    def_getter(cls, "isThreadProfile", [](py::handle self) { return py::bool_(kind_is(self, g_prof.e_thread)); });
    // Delegates by name, so a subclass only has to define the underscored property to change the
    // answer of both.
    def_getter(cls, "isDrivingXTaskTaskProfile",
               [](py::handle self) -> py::object { return self.attr(NM("_isDrivingXTaskTaskProfile")); });
    cls.def_property(
        "profileStatus", [](py::handle self) { return status_of(self); },
        [](py::handle self, py::object val_) { live_profile(self).ps = std::move(val_); });
    // The getter hands out the stored dictionary itself, not a copy: what a caller changes in it
    // changes the profile.
    cls.def_property(
        "profileAttributes",
        [](py::handle self) {
            AbsFwProfile* p = profile_of(self);
            return p ? p->aa : py::none();
        },
        [](py::handle self, py::object val_) { live_profile(self).aa = std::move(val_); });
    def_getter(cls, "internalQueue", [](py::handle) { return py::none(); });
    def_getter(cls, "externalQueue", [](py::handle) { return py::none(); });
    // Further arguments are accepted and ignored, so a call carrying arguments meant for a
    // subclass's Freeze does not fail on the base.
    cls.def("Freeze", [](py::handle self, py::args, py::kwargs) { return base_freeze(self); });
}

/// The class's helpers: handler lists, attribute checks, validation and clean-up.
template <class Cls>
void bind_profile_helpers(Cls& cls) {
    cls.def_static("_IsAutoGeneratedTaskNameEnabled", []() { return true; });
    cls.def_static("_SetProfileHandlersList", &set_handlers_list, py::arg("className_"),
                   py::arg("profileHandlersList_"));
    cls.def_static(
        "_CheckMutuallyExclusiveAttrs",
        [](py::handle dictAttrs_, py::handle mutuallyExclusiveAttrs_) {
            if (py::len(dictAttrs_) == 0 || py::len(mutuallyExclusiveAttrs_) == 0) return true;
            // Each name adds 0 or 1, as errors are thrown before the sum. With the names (a, b, c)
            // and the attributes {a, c} the count is 2, which is refused; a count of 0 or 1
            // passes.
            int count = 0;
            for (py::handle name : mutuallyExclusiveAttrs_) {
                int r = PySequence_Contains(dictAttrs_.ptr(), name.ptr());
                if (r < 0) throw py::error_already_set();
                count += r;
            }
            if (count < 2) return true;
            rreport(ec::FE_00418);
            return false;
        },
        py::arg("dictAttrs_"), py::arg("mutuallyExclusiveAttrs_"));
    def_getter(cls, "_isDrivingXTaskTaskProfile", [](py::handle) { return py::bool_(false); });
    cls.def("_ToString", [](py::handle self) -> py::object { return py::type::handle_of(self).attr("__name__"); });
    def_noargs<&profile_kit::base_clean_up>(cls, "_CleanUp");
    // The key is the name of the instance's actual class. A subclass does not inherit its parent's
    // entry: unless it registers a list under its own name or overrides this method, it gets None
    // and default_validate refuses it.
    cls.def("_GetProfileHandlersList",
            [](py::handle self) { return handlers_list(py::type::handle_of(self).attr("__name__")); });
    cls.def("_GetProfileAttr", &profile_attr, py::arg("attrName_"), py::arg("bIgnoreStatus_") = false);
    cls.def("_Validate", &default_validate, py::arg("dictAttrs_"));
    cls.def_static(mangle("_AbsFwProfile", "__GetProfileHandlersList").c_str(), &handlers_list, py::arg("className_"));
}

void bind_profile(py::module_& m) {
    auto cls = object_class<AbsFwProfile, AbsSlotsObject>(m, "_AbsFwProfile");
    bind_profile_enums(cls);
    bind_attribute_handler(cls);
    bind_profile_keys(cls);
    bind_profile_state(cls);
    bind_profile_helpers(cls);
    // Comes after bind_profile_state, which defines the `__init__` that this table names.
    g_profile_members.bind(cls);
}

}  // namespace rv::basetypes2::internal

namespace rv::basetypes2::profile_kit {

void init_base(py::handle self, py::handle ptype, py::handle attrs, void (*validate)(py::handle, py::handle)) {
    py::handle base = internal::g_profile_cls;
    // While the base keeps its own `__init__`, the call goes straight to C++ with the given
    // `validate`. Otherwise the replacement is called by name and `validate` is not passed on.
    if (internal::g_profile_members.type_keeps(base, internal::kInit))
        return internal::init_with(self, ptype, attrs, validate);
    base.attr(NM("__init__"))(self, ptype, attrs);
}

int status(py::handle self) {
    const py::object& ps = internal::fast_profile(self).ps;
    // A cleaned-up profile has no status and gives -1, which equals none of the states 0 to 3.
    return ps.is_none() ? -1 : static_cast<int>(int_value(ps));
}

void set_status(py::handle self, int v) {
    // Indexing by `v` holds only while the constants count from 0 in the order kNone, kInvalid,
    // kValid, kFrozen.
    PyObject* members[] = {internal::g_prof_status(kNone), internal::g_prof_status(kInvalid),
                           internal::g_prof_status(kValid), internal::g_prof_status(kFrozen)};
    internal::fast_profile(self).ps = py::reinterpret_borrow<py::object>(members[v]);
}

py::object get(py::handle self, py::handle key, bool ignore_status) {
    if (!ignore_status && !is_valid(self)) return py::none();
    // The copy of the wrapper owns a reference, so the dictionary outlives the look-up even if a
    // key's comparison code cleans the profile up.
    py::object aa = internal::fast_profile(self).aa;
    if (aa.is_none()) return py::none();
    PyObject* v = PyDict_GetItemWithError(aa.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

void put(py::handle self, py::handle key, py::handle value) {
    py::object aa = internal::fast_profile(self).aa;
    // After a clean-up there is no dictionary, and the value is dropped without a report or an
    // exception.
    if (!aa.is_none()) aa[key] = value;
}

// `name` is read and written: a text such as " worker " comes back to the caller as "worker". None
// means that no name was given and passes unchanged.
bool check_name(py::object& name) {
    if (name.is_none()) return true;
    if (!basekit::is_non_empty_string(name, true, true)) return false;
    name = name.attr("strip")();
    return true;
}

bool set_arg_container(py::handle self, py::handle value, PyTypeObject* type, py::handle key, ec::Code frozen,
                       ec::Code not_valid, ec::Code already) {
    if (is_frozen(self)) return internal::rreport(frozen), false;
    if (!is_valid(self)) return internal::rreport(not_valid), false;
    // The two refusals above leave the status alone. From here on a wrong type or a second setting
    // of the same key marks the profile invalid.
    bool res = basekit::is_instance(value, reinterpret_cast<PyObject*>(type), true);
    // Anything but None counts as already set, so even an empty container can be given only once.
    if (res && !get(self, key).is_none()) {
        internal::rreport(already);
        res = false;
    }
    if (!res) {
        set_status(self, kInvalid);
        return false;
    }
    // A shallow copy: later changes of the caller's container do not reach the profile.
    py::object copy = py::reinterpret_steal<py::object>(type == &PyList_Type ? PySequence_List(value.ptr())
                                                                             : PyDict_Copy(value.ptr()));
    if (!copy) throw py::error_already_set();
    put(self, key, copy);
    set_status(self, kValid);
    return is_valid(self);
}

bool freeze_named(py::handle self, py::handle id, py::handle name, py::handle named_in_args, ec::Code no_name,
                  ec::Code failed) {
    using namespace internal;
    py::object aa = internal::fast_profile(self).aa;
    // A name that came in through the attributes causes a warning, not a refusal. The test must
    // run before the `put` of the name below, which replaces that value.
    if (!aa.is_none() && aa.contains(g_key_name.get()))
        rlogfront::log_warning(named_in_args.attr("format")(aa[g_key_name.get()]));
    // Nothing has been stored yet at this point: a missing name leaves the attributes as they were
    // and only turns the status invalid.
    if (name.is_none()) {
        rreport(no_name);
        set_status(self, kInvalid);
        return false;
    }
    put(self, g_key_tid, id);
    put(self, g_key_name, name);
    // These defaults must go in before freezing. They let a reader of the frozen profile rely on a
    // list and a dictionary being there when the caller gave neither.
    if (get(self, g_key_args).is_none()) put(self, g_key_args, py::list());
    if (get(self, g_key_kwargs).is_none()) put(self, g_key_kwargs, py::dict());
    // base_freeze reports its own refusal, so a profile that is not valid produces two reports:
    // the base's and `failed`.
    const bool ok = base_freeze(self);  // the base's Freeze, without the call machinery
    if (!ok) rreport(failed);
    return ok;
}

namespace {
/// `c.clear()`: in C++ for an exact list or dictionary, by name for anything else.
void clear_container(py::handle c) {
    // Exact types only: a subclass may override `clear`, and its version has to run through the
    // call by name.
    if (PyDict_CheckExact(c.ptr())) return PyDict_Clear(c.ptr());
    if (PyList_CheckExact(c.ptr())) {
        // Assigning null to a slice deletes it, here the slice from 0 to the full length.
        if (PyList_SetSlice(c.ptr(), 0, PyList_GET_SIZE(c.ptr()), nullptr) < 0) throw py::error_already_set();
        return;
    }
    c.attr(NM("clear"))();
}
}  // namespace

void base_clean_up(py::handle self) {
    AbsFwProfile* p = internal::profile_of(self);
    // An attribute dictionary of None marks a profile that is already cleaned up, which makes a
    // second call harmless.
    if (!p || p->aa.is_none()) return;
    // The dictionary is emptied in place before it is let go, so anyone who still holds it from
    // `profileAttributes` sees it empty as well.
    clear_container(p->aa);
    p->aa = py::none();
    p->ps = py::none();
    p->pt = py::none();
}

void drop_values(py::handle self, std::initializer_list<py::handle> keys) {
    for (py::handle key : keys) {
        // The status is ignored because values must also be released from an invalid profile. `v`
        // owns a reference, which it needs once the entry is overwritten.
        py::object v = get(self, key, true);
        if (v.is_none()) continue;
        // The entry becomes None before the value is cleaned. If that clean-up leads back to this
        // profile, the value is no longer found and is not cleaned twice.
        put(self, key, py::none());
        if (PyList_Check(v.ptr()) || PyDict_Check(v.ptr()))
            clear_container(v);
        else
            call_clean_up(v);  // the clean-up protocol in C++ while v keeps a root's own CleanUp
    }
}

py::object handlers(py::handle class_name) { return internal::profile_handlers_list(class_name); }

py::object handlers_of(py::handle self, py::handle cls, py::handle class_name) {
    // Only an exact instance of `cls` may take the short way, because a subclass can override the
    // method or be registered under another name.
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return handlers(class_name);
    return self.attr(NM("_GetProfileHandlersList"))();
}

HandlerRecord::HandlerRecord(py::handle record) : record_(record) {
    using internal::ProfileAttributeHandler;
    // The fields are copied as owned references only when the record yields its C++ part under the
    // full member mask. Otherwise `record_` remains the way to its attributes.
    if (auto* r = internal::g_record_members.native<ProfileAttributeHandler>(record, internal::kRecordMembers)) {
        own_ = true;
        n_ = r->n;
        h_ = r->h;
        an_ = r->an;
    }
}

bool register_handlers(const char* class_name, py::handle handlers) {
    py::str name(class_name);
    // An existing entry is accepted without comparing it. If another thread registers between this
    // test and the store, the store still accepts an equal list.
    if (!internal::profile_handlers_list(name).is_none()) return true;
    return internal::profile_set_handlers_list(name, handlers);
}

void HandlerList::keep(py::handle cls, py::object handlers) {
    cls_.set(py::reinterpret_borrow<py::object>(cls));
    // The intern call returns a new reference, hence the steal. An interned key lets later
    // dictionary look-ups match by pointer.
    name_.set(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(class_name_)));
    handlers_.set(std::move(handlers));
    // Called last, when the class, the name and the handlers are all in place.
    enroll();
}

py::object handler_record(py::handle key, py::handle handler, std::initializer_list<py::handle> opt) {
    // With no optional names the record holds None rather than an empty list; the validators treat
    // both as "nothing to add".
    py::object names = py::none();
    if (opt.size() != 0) {
        py::list l;
        for (py::handle k : opt) l.append(k);
        names = std::move(l);
    }
    return py::handle(internal::g_prof.handler_type)(key, handler, names);
}

void report(ec::Code code) { internal::rreport(code); }

bool collect_attributes(py::dict& attrs, std::initializer_list<std::pair<py::handle, py::handle>> params,
                        py::handle extra, ec::Code duplicate) {
    // Parameters that are None are left out, so `extra` may still supply them. One that has a
    // value makes the same key in `extra` a duplicate.
    for (auto& [k, v] : params)
        if (!v.is_none()) attrs[k] = v;
    if (extra.is_none()) return true;
    if (!basekit::is_instance(extra, reinterpret_cast<PyObject*>(&PyDict_Type), true)) return false;
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        if (item.second.is_none()) continue;
        // The entries added so far stay in `attrs`, so a caller has to discard it on false.
        if (attrs.contains(item.first)) return report(duplicate), false;
        attrs[item.first] = item.second;
    }
    return true;
}

void validate_attributes(py::handle self, py::handle attrs, py::handle handlers, const ValidateSpec& spec) {
    if (handlers.is_none()) return report(spec.no_handlers);
    // Unlike default_validate, the refusals here do not change the status. A cleaned-up profile,
    // with its status of -1, counts as not fresh too.
    if (status(self) != kNone) return report(spec.not_fresh);
    if (attrs.is_none() || py::len(attrs) == 0) return;
    // The check is looked up on the kept base class, so an override in a subclass is not
    // consulted. It makes its own report, which is why a plain return is enough.
    if (!spec.exclusive.is_none() &&
        !truth(internal::g_profile_cls.get().attr(NM("_CheckMutuallyExclusiveAttrs"))(attrs, spec.exclusive)))
        return;
    auto has = [&](py::handle key) {
        int r = PySequence_Contains(attrs.ptr(), key.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    for (py::handle item : handlers) {
        const HandlerRecord record(item);
        py::object name = record.name();
        if (!has(name)) continue;
        // When both attributes are given, the primary one is passed over and the enclosing one is
        // handled at its own record.
        if (compare(name, spec.primary, Py_EQ) && has(spec.enclosing)) continue;
        py::list call;
        call.append(self);
        call.append(attrs[name]);
        py::object opt = record.opt();
        if (!opt.is_none())
            for (py::handle k : opt) call.append(has(k) ? py::object(attrs[k]) : py::none());
        py::object handler = record.handler();
        // call_own takes over the two kept setters in C++ and says whether it did. Any other
        // handler is called as a Python object with the same arguments.
        if (!spec.call_own(handler, call)) handler(*py::tuple(call));
    }
}

// The flag is read and written: None becomes False for the caller. A number such as 1 is no bool
// and is refused.
bool check_auto_start(py::object& flag) {
    if (!flag.is_none()) return basekit::is_instance(flag, reinterpret_cast<PyObject*>(&PyBool_Type), true);
    flag = py::bool_(false);
    return true;
}

// The value must be a list; a tuple fails the type check and turns a valid profile invalid.
bool ArgSetters::set_args(py::handle self, py::handle value) const {
    return set_arg_container(self, value, &PyList_Type, internal::g_key_args, args_.frozen, args_.not_valid,
                             args_.already);
}

bool ArgSetters::set_kwargs(py::handle self, py::handle value) const {
    return set_arg_container(self, value, &PyDict_Type, internal::g_key_kwargs, kwargs_.frozen, kwargs_.not_valid,
                             kwargs_.already);
}

bool ArgSetters::call_own(py::handle handler, const py::list& call) const {
    // Two entries are the profile and the value. A record with optional names makes a longer call
    // and goes to its Python handler.
    if (call.size() != 2) return false;
    // True means "handled", not "accepted": the setter's result is dropped, since a refusal is
    // already reported and must not lead to a second call of the handler.
    if (handler.is(h_args_.get())) return set_args(call[0], call[1]), true;
    if (handler.is(h_kwargs_.get())) return set_kwargs(call[0], call[1]), true;
    return false;
}

// call_own compares by identity, so these must be the very objects that the handler records hold.
void ArgSetters::keep(py::object args_setter, py::object kwargs_setter) {
    h_args_.set(std::move(args_setter));
    h_kwargs_.set(std::move(kwargs_setter));
}

}  // namespace rv::basetypes2::profile_kit
