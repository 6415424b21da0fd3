// Callables: the kinds of callbacks an application can give, their classification, and the
// _CoreCallable wrapper that keeps, compares, hashes, clones and invokes a callback.
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/corecallable.hpp"

#include <cstdint>
#include <cstring>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/sigprobe.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::corecallable {
namespace {

// callable_class and evaluate_spec both pass this to loaded() together with g_class.
constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwcore.base.corecallable";

/// Values of _ECIFSpecType.
enum Kind {
    // Zero marks a failed classification. isValidSpec is true for every other value, so a new kind
    // counts as valid without further work.
    kInvalid = 0,
    kByFunction,
    kByModuleFunction,
    kByStaticMethod,
    kByInstanceMethod,
    kByCallableIF,
    kByCallableInstance,
    kByCallableClass,
    // Sizes g_kinds and the name table in bind_spec_type. A new kind goes above this line, with
    // its name at the same position in that table.
    kKindCount
};

// Filled by bind_spec_type with one reference per member that is not released afterwards. invoke
// and call_through compare kinds with these pointers by identity, so the fields must hold these
// very objects.
PyObject* g_kinds[kKindCount] = {};
Kept g_class;

py::object kind(Kind k) { return py::reinterpret_borrow<py::object>(g_kinds[k]); }

bool host_test(const char* name, py::handle obj) { return truth(host("inspect", name)(obj)); }
// inspect's tests; a plain function or a bound method (their types take no subclasses) and a
// module or class instance answer in C++ as the tests would, anything else asks the test.
bool is_function(py::handle o) {
    if (PyFunction_Check(o.ptr())) return true;
    if (PyMethod_Check(o.ptr())) return false;
    return host_test("isfunction", o);
}
bool is_method(py::handle o) {
    if (PyMethod_Check(o.ptr())) return true;
    if (PyFunction_Check(o.ptr())) return false;
    return host_test("ismethod", o);
}
bool is_module(py::handle o) { return PyModule_Check(o.ptr()) || host_test("ismodule", o); }
bool is_class(py::handle o) { return PyType_Check(o.ptr()) || host_test("isclass", o); }

// Accepts instances of Python subclasses too. An error raised by the instance check itself is
// passed on instead of being read as "no".
bool is_wrapper(py::handle o) {
    int r = PyObject_IsInstance(o.ptr(), g_class.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void report(ec::Code code) { rlogfront::log_oec(true, coreerrorcodes::code(code)); }

py::tuple result(Kind k, py::handle source, py::handle func, py::handle name) {
    return py::make_tuple(kind(k), source, func, name);
}

py::tuple failure() { return result(kInvalid, py::none(), py::none(), py::none()); }

py::object call_operator_name() { return coretdbengine::get_text(tid::eMisc_Shared_Builtin_FuncName_Call); }

/// The C++ part of a wrapper: read directly for the exact class, cast for Python subclasses.
CoreCallable& state(py::handle self) {
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_class.ptr()))
        return *pyinternals::simple_part<CoreCallable>(self.ptr());
    return self.cast<CoreCallable&>();
}

// Only `kind` decides validity, so whatever fills or empties a wrapper has to keep the other three
// fields in step with it.
bool is_valid(const CoreCallable& c) { return !c.kind.is_none(); }

void copy_from(CoreCallable& to, const CoreCallable& from) {
    to.func = from.func;
    to.source = from.source;
    to.name = from.name;
    to.kind = from.kind;
}

// ---------------------------------------------------------------------------------------
// The wrapper's operations.

PyObject* call_through(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);
Py_ssize_t g_vectorcall_offset = 0;  ///< offset of the vectorcall entry of direct instances

/// Lets a direct instance, whose C++ part now exists, be called through call_through.
void enable_call_through(py::handle self) {
    // Instances of Python subclasses are left without the entry, because call_through reads the
    // C++ part directly and relies on the exact class.
    if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(g_class.ptr())) return;
    vectorcallfunc f = &call_through;
    // The entry lies at a computed byte offset and is no member of a C++ struct, so the pointer is
    // copied in as bytes.
    std::memcpy(reinterpret_cast<char*>(self.ptr()) + g_vectorcall_offset, &f, sizeof f);
}

void clean_up_hook(py::handle self);

// Ends in one of two states: all fields None, or all taken from one classification or one other
// wrapper. When `clone_by` is given, `ifsource` and `method_name` are not looked at.
void init_wrapper(py::handle self, py::object ifsource, py::object method_name, py::object throwx, py::object warn,
                  py::object clone_by) {
    CoreCallable& me = state(self);
    basetypes2::init_root(self);
    clean_up_hook(self);  // from invalid, as every construction starts
    enable_call_through(self);
    if (!clone_by.is_none()) {
        if (is_wrapper(clone_by) && truth(clone_by.attr("isValid"))) {
            copy_from(me, state(clone_by));
            return;
        }
        // Looked up by name on the object, so a Python subclass that overrides CleanUp has its own
        // version run here.
        self.attr("CleanUp")();
        report(ec::FE_00070);
        return;
    }
    py::tuple spec = evaluate_spec(ifsource, method_name, truth(throwx), truth(warn));
    py::object spec_kind = spec[0];
    // The fields are still None from the hook above, so returning here leaves an invalid wrapper.
    // The classification has already made any report that is due.
    if (!truth(spec_kind.attr("isValidSpec"))) return;
    // Wrapping a wrapper copies the inner callback instead of nesting. If `w` wraps a plain
    // function `f`, a wrapper made from `w` gets func `f` and kind eByFunction, not eByCallableIF.
    // The tuple itself has no callable in this case, so the fields must come from the wrapper in
    // spec[1].
    if (int_value(spec_kind) == kByCallableIF) {
        copy_from(me, state(spec[1]));
        return;
    }
    me.func = spec[2];
    me.source = spec[1];
    me.name = spec[3];
    me.kind = spec[0];
}

/// Inequality of all four fields, each compared with the host's inequality.
py::object not_equal(py::handle self, py::handle other) {
    // NotImplemented lets the host try the other operand's comparison before it falls back to
    // identity.
    if (!is_wrapper(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    const CoreCallable& a = state(self);
    const CoreCallable& b = state(other);
    bool differs = false;
    for (auto [x, y] : {std::pair{&a.func, &b.func}, std::pair{&a.source, &b.source}, std::pair{&a.name, &b.name},
                        std::pair{&a.kind, &b.kind}}) {
        py::object ne = py::reinterpret_steal<py::object>(PyObject_RichCompare(x->ptr(), y->ptr(), Py_NE));
        if (!ne) throw py::error_already_set();
        // The truth test stands first so that it runs for every pair. A difference found early
        // does not stop the later comparisons, and an error in any of them still reaches the
        // caller.
        differs = truth(ne) || differs;
    }
    return py::bool_(differs);
}

// Derived from `__ne__` through attribute look-up, so a subclass that overrides `__ne__` changes
// `==` as well. NotImplemented is handed on unchanged, since it is not a truth value to negate.
py::object equal(py::handle self, py::handle other) {
    py::object ne = self.attr("__ne__")(other);
    if (ne.ptr() == Py_NotImplemented) return ne;
    return py::bool_(!truth(ne));
}

// Uses the same four fields as not_equal, and the two must stay in step for equal wrappers to hash
// alike. An invalid wrapper gives None, which the host's hash() rejects with a TypeError, so it
// cannot serve as a dictionary key. Cleaning a wrapper up therefore also changes how it hashes.
py::object hash_of(py::handle self) {
    const CoreCallable& c = state(self);
    if (!is_valid(c)) return py::none();
    return hash_sum({c.func, c.source, c.kind, c.name});
}

// Common end of both call paths. Calling an invalid wrapper is reported and gives None, so a
// caller cannot tell that case from a callback that returned None by the result alone.
py::object invoke(const CoreCallable& c, py::handle args, py::handle kwargs) {
    if (c.kind.is_none()) {
        report(ec::FE_00071);
        return py::none();
    }
    if (c.func.is_none()) {
        report(ec::FE_00562);
        return py::none();
    }
    // A callback given as a class is not instantiated. The first positional argument must be an
    // instance of that class, and this instance is called with the rest: for a class C, arguments
    // (c, 1, 2) become c(1, 2). Keyword arguments are passed on as they are.
    if (c.kind.ptr() == g_kinds[kByCallableClass]) {
        const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
        py::object inst = n > 0 ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0)) : py::none();
        int r = PyObject_IsInstance(inst.ptr(), c.source.ptr());
        if (r < 0) throw py::error_already_set();
        if (!r) {
            report(ec::FE_00931);
            return py::none();
        }
        // Without positional arguments the instance is None (an instance of the class NoneType
        // only), and nothing remains to pass on.
        py::object rest = py::reinterpret_steal<py::object>(PyTuple_GetSlice(args.ptr(), n > 0 ? 1 : 0, n));
        if (!rest) throw py::error_already_set();
        call_app(inst, rest, kwargs);  // the result is dropped
        return py::none();
    }
    py::object func = c.func;  // kept: the callback may clean the wrapper up while it runs
    return call_app(func, args, kwargs);
}

/// The type's call slot (instances of Python subclasses, and direct instances before their
/// __init__ ran): the arguments as the host packed them.
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return c_entry([&] {
        py::object kw = kwargs ? py::reinterpret_borrow<py::object>(kwargs) : py::dict();  // owned: no leak
        return invoke(state(self), args, kw).release().ptr();
    });
}

/// The call of a direct instance: a plain callback gets the caller's arguments as they came
/// (no packing into a tuple and a dict); every other case goes through the call slot. The
/// callback is the application's: it runs through call_app, so that the thread does not count
/// as running engine code meanwhile.
PyObject* call_through(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Reading the part without a type check is sound because enable_call_through installs this
    // function in exact instances only, once their C++ part exists.
    const CoreCallable& c = *pyinternals::simple_part<CoreCallable>(self);
    PyObject* func = c.func.ptr();
    if (c.kind.ptr() != Py_None && func != Py_None && c.kind.ptr() != g_kinds[kByCallableClass]) {
        // call_app keeps its own reference: the callback may clean the wrapper up while it runs
        return c_entry([&] { return call_app_vector(func, args, nargsf, kwnames).release().ptr(); });
    }
    return c_entry([&] {
        // `nargsf` may carry a flag bit beside the count, so the count has to be extracted before
        // it is used as an index or a size.
        const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
        py::tuple packed(n);
        for (Py_ssize_t i = 0; i < n; ++i) packed[i] = py::handle(args[i]);
        py::dict kwargs;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        // Keyword values follow the positional ones in `args`. With two positional arguments and
        // kwnames ("x",), n is 2 and the value of x is args[2].
        for (Py_ssize_t i = 0; i < nkw; ++i) kwargs[PyTuple_GET_ITEM(kwnames, i)] = py::handle(args[n + i]);
        return invoke(c, packed, kwargs).release().ptr();
    });
}

// The copy is made with g_class, so cloning an instance of a Python subclass gives a plain
// _CoreCallable. Passing `self` as the last argument makes init_wrapper copy the fields without
// classifying the source again.
py::object clone(py::handle self) {
    const CoreCallable& c = state(self);
    if (!is_valid(c)) return py::none();
    // By position (ifsource_, methodName_, bThrowx_, bWarn_, cloneBy_): no keyword packing.
    py::object copy = g_class.get()(c.source, py::none(), true, true, self);
    if (!is_valid(state(copy))) {
        copy.attr("CleanUp")();
        return py::none();
    }
    return copy;
}

// Puts the wrapper back into the invalid state. init_wrapper runs it before filling the fields,
// and it can be repeated without harm because it just assigns None.
void clean_up_hook(py::handle self) {
    CoreCallable& c = state(self);
    c.func = py::none();
    c.source = py::none();
    c.kind = py::none();
    c.name = py::none();
}

py::object to_string(py::handle self) {
    const CoreCallable& c = state(self);
    py::object kind_name = c.kind.is_none() ? py::object(py::str("None")) : c.kind.attr("compactName");
    py::object text = coretdbengine::get_text(tid::eMisc_Shared_FmtStr_005)
                          .attr("format")(py::type::handle_of(self).attr("__name__"), kind_name);
    // The name part is appended only when there is a name, so an invalid wrapper shows its type
    // name and "None" as the kind.
    if (!c.name.is_none()) text = text + coretdbengine::get_text(tid::eCoreCallable_ToString_01).attr("format")(c.name);
    return text;
}

/// The wrapper holds references to arbitrary objects (often a bound method of its own
/// owner), so it takes part in cycle collection like a host object with slots.
CoreCallable* gc_state(PyObject* self) { return pyinternals::part_or_null<CoreCallable>(self); }

int gc_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of heap types own a reference to their type, and the collector has to be told of
    // it even while no C++ part exists yet.
    Py_VISIT(Py_TYPE(self));
    if (CoreCallable* c = gc_state(self)) {
        Py_VISIT(c->func.ptr());
        Py_VISIT(c->source.ptr());
        Py_VISIT(c->kind.ptr());
        Py_VISIT(c->name.ptr());
    }
    return 0;
}

int gc_clear(PyObject* self) {
    if (CoreCallable* c = gc_state(self)) {
        // None is used instead of a null reference because is_valid, invoke and call_through test
        // against None. A null `kind` would pass for a valid one if the wrapper were used after
        // the collector cleared it.
        c->func = py::none();
        c->source = py::none();
        c->kind = py::none();
        c->name = py::none();
    }
    return 0;
}

void type_setup(PyHeapTypeObject* heap_type) {
    basetypes2::object_type_setup<CoreCallable>(heap_type);
    PyTypeObject* t = &heap_type->ht_type;
    // An instance tracked by the collector needs the traverse function below, so the flag and the
    // two functions belong together.
    t->tp_flags |= Py_TPFLAGS_HAVE_GC;
    t->tp_traverse = &gc_traverse;
    t->tp_clear = &gc_clear;
    // Invocation: the call slot, and for direct instances a vectorcall entry appended to the
    // instance (set by __init__; until then, and in Python subclasses, which do not inherit
    // vectorcall, the call slot serves).
    t->tp_call = &call_slot;
    // The old size becomes the offset of the entry, and the size then grows by one pointer. With
    // 8-byte pointers, a size of 48 puts the entry at 48 and makes the instance 56 bytes. Anything
    // else that changes the basic size has to happen before this line, or the entry would overlap
    // it.
    g_vectorcall_offset = t->tp_basicsize;
    t->tp_vectorcall_offset = g_vectorcall_offset;
    t->tp_basicsize += sizeof(vectorcallfunc);
    t->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
}

// ---------------------------------------------------------------------------------------
// Binding.

void bind_spec_type(py::module_& m) {
    ClassBuilder b(m, "_ECIFSpecType", basetypes::fw_int_enum());
    // Position is value: the loop below gives the name at index k the value k, so the order must
    // match Kind.
    static const char* const kNames[kKindCount] = {
        "eInvalid",          "eByFunction",   "eByModuleFunction",   "eByStaticMethod",
        "eByInstanceMethod", "eByCallableIF", "eByCallableInstance", "eByCallableClass"};
    for (int k = 0; k < kKindCount; ++k) b.member(kNames[k], k);
    b.def_property_readonly("isValidSpec", [](py::handle s) { return int_value(s) != kInvalid; })
        .def_is("isSpecifiedByFunction", kByFunction)
        .def_is("isSpecifiedByModuleFunction", kByModuleFunction)
        .def_is("isSpecifiedByStaticMethod", kByStaticMethod)
        .def_is("isSpecifiedByInstanceMethod", kByInstanceMethod)
        .def_is("isSpecifiedByCallableIF", kByCallableIF)
        .def_is("isSpecifiedByCallableInstance", kByCallableInstance)
        .def_is("isSpecifiedByCallableClass", kByCallableClass)
        .unique();
    py::object cls = b.finish();
    // Looking a member up by its value gives the enum's single object for it, which is what makes
    // the identity comparisons elsewhere valid.
    for (int k = 0; k < kKindCount; ++k) g_kinds[k] = cls(k).release().ptr();
}

// Form of the classification for Python callers, shared by the three static methods bound below.
// The flags come as arbitrary host objects and are reduced to their truth value here.
py::tuple evaluate_arguments(py::object ifsource_, py::object methodName_, py::object bThrowx_, py::object bWarn_) {
    return evaluate_spec(ifsource_, methodName_, truth(bThrowx_), truth(bWarn_));
}

void bind_wrapper(py::module_& m) {
    auto cls = basetypes2::object_class<CoreCallable, basetypes2::AbsSlotsObject>(m, "_CoreCallable",
                                                                                  py::custom_type_setup(&type_setup));
    // Set before any instance can be made, because state() and is_wrapper() compare with this
    // class.
    g_class.set(cls);
    def_init(cls, &init_wrapper, py::arg("ifsource_"), py::arg("methodName_") = py::none(), py::arg("bThrowx_") = true,
             py::arg("bWarn_") = true, py::arg("cloneBy_") = py::none());

    // The same four parameters with either default for both flags: true for __EvaluateSpec, false
    // for the two queries, which are therefore quieter unless asked otherwise.
    auto spec_args = [](bool defaults) {
        return std::make_tuple(py::arg("ifsource_"), py::arg("methodName_") = py::none(),
                               py::arg("bThrowx_") = defaults, py::arg("bWarn_") = defaults);
    };
    auto [a0, a1, a2, a3] = spec_args(true);
    // Python code inside the class reaches a double-underscore member under its mangled name, so
    // the attribute has to be stored under that name.
    cls.attr(mangle("_CoreCallable", "__EvaluateSpec").c_str()) =
        host("builtins", "staticmethod")(sigprobe::inspectable_function(
            "_CoreCallable__EvaluateSpec", "(ifsource_, methodName_=None, bThrowx_=True, bWarn_=True)",
            &evaluate_arguments, a0, a1, a2, a3));
    auto [q0, q1, q2, q3] = spec_args(false);
    cls.attr("IsValidCallableSpec") = host("builtins", "staticmethod")(sigprobe::inspectable_function(
        "IsValidCallableSpec", "(ifsource_, methodName_=None, bThrowx_=False, bWarn_=False)",
        [](py::object s, py::object n, py::object t, py::object w) -> py::object {
            py::object k = evaluate_arguments(s, n, t, w)[0];
            return k.attr("isValidSpec");
        },
        q0, q1, q2, q3));
    cls.attr("GetCallableSpecType") = host("builtins", "staticmethod")(sigprobe::inspectable_function(
        "GetCallableSpecType", "(ifsource_, methodName_=None, bThrowx_=False, bWarn_=False)",
        [](py::object s, py::object n, py::object t, py::object w) -> py::object {
            return evaluate_arguments(s, n, t, w)[0];
        },
        q0, q1, q2, q3));
    cls.attr("CreateInstance") = host("builtins", "staticmethod")(sigprobe::inspectable_function(
        "CreateInstance", "(ifsource_, methodName_=None, bWarn_=True)",
        [](py::object s, py::object n, py::object w) { return create_instance(s, n, truth(w)); }, py::arg("ifsource_"),
        py::arg("methodName_") = py::none(), py::arg("bWarn_") = true));

    cls.def_property_readonly("isValid", [](CoreCallable& c) { return is_valid(c); });
    cls.def_property_readonly("ifSpecType", [](CoreCallable& c) { return c.kind; });
    cls.def_property_readonly("ifsoruce", [](CoreCallable& c) { return c.source; });
    cls.def_property_readonly("callbackName", [](CoreCallable& c) { return c.name; });
    cls.def_property_readonly("_callbackFunction", [](CoreCallable& c) { return c.func; });
    for (const char* query :
         {"isSpecifiedByStaticMethod", "isSpecifiedByInstanceMethod", "isSpecifiedByCallableInstance",
          "isSpecifiedByCallableClass", "isSpecifiedByFunction", "isSpecifiedByModuleFunction"}) {
        // The validity test comes first because the kind of an invalid wrapper is None, which has
        // no such property. `query` is captured by value since the property outlives the loop.
        cls.def_property_readonly(query, [query](CoreCallable& c) { return is_valid(c) && truth(c.kind.attr(query)); });
    }

    cls.def("__ne__", &not_equal, py::arg("other_"));
    cls.def("__eq__", &equal, py::arg("other_"));
    cls.def("__hash__", &hash_of);
    sigprobe::def_inspectable(cls, "Clone", "(self)", &clone);
    sigprobe::def_inspectable(cls, "_CleanUp", "(self)", &clean_up_hook);
    basetypes2::register_clean_up(cls, &clean_up_hook);  // run in C++ by the protocol for the class's own
    sigprobe::def_inspectable(cls, "_ToString", "(self)", &to_string);
}

}  // namespace

py::handle callable_class() { return loaded(g_class, kModule); }

py::object make(py::handle ifsource) {
    // Allocation alone runs no __init__, so init_wrapper must follow before the object is handed
    // out. The flags repeat the defaults of the Python constructor, and the result may be invalid.
    py::object self = pyinternals::allocate(callable_class());
    init_wrapper(self, py::reinterpret_borrow<py::object>(ifsource), py::none(), py::bool_(true), py::bool_(true),
                 py::none());
    return self;
}

bool is_valid_wrapper(py::handle w) {
    if (Py_TYPE(w.ptr()) == reinterpret_cast<PyTypeObject*>(g_class.ptr())) return is_valid(state(w));
    return truth(w.attr(NM("isValid")));
}

// Tests run from the most specific form to the most general, and the first match decides. Moving a
// branch changes the kind of objects that fit several of them.
py::tuple evaluate_spec(py::handle ifsource, py::handle method_name, bool throwx, bool warn) {
    loaded(g_class, kModule);
    py::object spec = py::reinterpret_borrow<py::object>(ifsource);
    // Must come before the general callable test: a wrapper is callable itself and would otherwise
    // be taken for an ordinary callable instance. A method name given with a wrapper is ignored
    // without a warning.
    if (is_wrapper(spec)) {
        if (truth(spec.attr("isValid"))) return result(kByCallableIF, spec, py::none(), py::none());
        return failure();
    }
    if (spec.is_none()) {
        if (throwx) report(ec::FE_00072);
        return failure();
    }
    // Reported whatever `throwx` says. Wrappers and None have been dealt with above, so the name
    // is not checked for those.
    if (!method_name.is_none() && !PyUnicode_Check(method_name.ptr())) {
        report(ec::FE_00073);
        return failure();
    }
    // Functions and bound methods already say what to call, so an extra method name does not make
    // them fail. It is dropped, with a warning if `warn` is set.
    auto warn_ignored = [&]() {
        if (method_name.is_none() || !warn) return;
        rlogfront::log_warning(
            coretdbengine::get_text(tid::eLogMsg_CallableIF_TID_004).attr("format")(py::str(method_name)));
    };
    // For `def f` the result is (eByFunction, f, f, "f"): the function is both source and
    // callable.
    if (is_function(spec)) {
        py::tuple r = result(kByFunction, spec, spec, spec.attr("__name__"));
        warn_ignored();
        return r;
    }
    if (is_method(spec)) {
        // The source is the object the method is bound to: for `obj.run` the tuple holds obj, the
        // bound method and "run".
        py::tuple r = result(kByInstanceMethod, spec.attr("__self__"), spec, spec.attr("__name__"));
        warn_ignored();
        return r;
    }
    if (!method_name.is_none()) {
        // With a method name, a string source is taken as a module name: ("pkg.mod", "run") looks
        // up `run` in the loaded module pkg.mod. Without a method name, a string falls through to
        // the callable test and is refused.
        if (PyUnicode_Check(spec.ptr())) {
            // Only modules that are already loaded: a name never causes an import.
            py::object modules = host_module("sys").attr("modules");
            int has = PySequence_Contains(modules.ptr(), spec.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) {
                if (throwx) report(ec::FE_00074);
                return failure();
            }
            spec = modules[spec];
        }
        py::object attr = getattr_or_none(spec, method_name);
        // Other callables, such as an instance with a call operator stored as an attribute, are
        // refused here; they can be given directly without a method name.
        if (attr.is_none() || !(is_method(attr) || is_function(attr))) {
            if (throwx) report(ec::FE_00075);
            return failure();
        }
        py::str name(method_name);
        // A plain function is accepted from a module or a class. A static method reached through
        // an instance also arrives as a plain function, but its source is neither, so it is
        // reported whatever `throwx` says; naming the class as the source works.
        if (is_function(attr)) {
            if (is_module(spec)) return result(kByModuleFunction, spec, attr, name);
            if (is_class(spec)) return result(kByStaticMethod, spec, attr, name);
            report(ec::FE_00076);
            return failure();
        }
        // The attribute is a bound method here. Found on a class, as with a class method, it
        // counts as eByStaticMethod; found on an instance, as eByInstanceMethod.
        return result(is_class(spec) ? kByStaticMethod : kByInstanceMethod, spec, attr, name);
    }
    // Reached without a method name, by objects that are neither functions nor bound methods.
    // Classes are separated from instances because invoke treats a class callback differently.
    if (PyCallable_Check(spec.ptr()) && !getattr_or_none(spec, call_operator_name()).is_none()) {
        if (is_class(spec)) return result(kByCallableClass, spec, spec, spec.attr("__name__"));
        return result(kByCallableInstance, spec, spec, call_operator_name());
    }
    if (throwx) report(ec::FE_00077);
    return failure();
}

py::object create_instance(py::handle ifsource, py::handle method_name, bool warn) {
    // `throwx` is false, so an unusable source usually gives a silent None instead of a report.
    py::object w = callable_class()(ifsource, method_name, false, warn);
    if (!is_valid(state(w))) return py::none();
    return w;
}

namespace {
/// inspect's tests under the module's names: inspect is imported at the first look-up of one.
void bind_host_names(py::module_& m) {
    lazy_names(
        m,
        {lazy_host_name("_PyIsFunction", "inspect", "isfunction"), lazy_host_name("_PyIsMethod", "inspect", "ismethod"),
         lazy_host_name("_PyIsModule", "inspect", "ismodule"), lazy_host_name("_PyIsClass", "inspect", "isclass")});
}
}  // namespace

RV_MODULE(m) {
    // Both modules are loaded before binding, because the enum and the wrapper class below are
    // built on types that come from them.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    bind_host_names(m);
    bind_spec_type(m);
    bind_wrapper(m);
}

}  // namespace rv::corecallable
