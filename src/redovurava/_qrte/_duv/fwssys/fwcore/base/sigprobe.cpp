// Signature checks: the predefined callback kinds, _CallableSignature (a host signature
// tied to the kind it is checked against) and the checks of user callbacks.
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/sigprobe.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::sigprobe {
namespace {

// Decides whether a user callable can serve as a given callback by reading its parameter list
// through the host's inspect module. create_instance turns the callable into a _CallableSignature,
// a host signature that also carries a callback kind; check_kind_rule or check_count_rule then
// judges that signature, and log_mismatch writes the error text when asked. The public functions
// and the static methods of the Python class meet in check() and check_count(). The shared state
// is the module, the saved kind members and the lazily built class, so the C++ entry points pass
// through loaded() before using it.
constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwcore.base.sigprobe";
// Must match the number of CallbackKind values: it sizes both the name table in bind_kinds and
// g_kinds, which callback_kind indexes by the kind's value.
constexpr int kKindCount = 7;

// Enum members by kind value, filled by bind_kinds during module set-up.
Kept g_kinds[kKindCount];
Kept g_module;
Lazy g_class;  // _CallableSignature: made on its first use (its base is inspect's Signature)

py::handle signature_class();
// The attribute under which a signature keeps its kind; init_signature, create_instance, to_string
// and the callableID property have to agree on it.
const std::string kCid = mangle("_CallableSignature", "__cid");

// A number that names no kind is not refused here: check_kind_rule then treats it as a kind
// without required parameters, and log_mismatch takes its default texts.
CallbackKind kind_of(py::handle kind) { return static_cast<CallbackKind>(int_value(kind)); }

py::object text(tid::Id id) { return coretdbengine::get_text(id); }

// ---------------------------------------------------------------------------------------
// Classifiers and the factory.

bool is_function(py::handle c) { return PyCallable_Check(c.ptr()) && truth(host("inspect", "isfunction")(c)); }
bool is_instance_method(py::handle c) { return PyCallable_Check(c.ptr()) && truth(host("inspect", "ismethod")(c)); }

// With the extra check, being callable is not enough: the first result is replaced, and a class, a
// functools.partial or a built-in such as len is refused. Without it these pass.
bool is_callback(py::handle c, bool check_method_or_func) {
    bool result = PyCallable_Check(c.ptr()) != 0;
    if (check_method_or_func) {
        result = truth(host("inspect", "ismethod")(c));
        if (!result) result = truth(host("inspect", "isfunction")(c));
    }
    return result;
}

/// A new signature of `callable` with its kind set, or None when `callable` is no callback
/// under the check. Errors of the host's introspection pass to the caller.
py::object create_instance(py::handle kind, py::handle callable, bool check_method_or_func) {
    if (!is_callback(callable, check_method_or_func)) return py::none();
    py::handle cls = signature_class();
    // Calling from_callable on the derived class makes inspect build a _CallableSignature. For a
    // bound method inspect leaves out self, so `def on_msg(self, msg)` counts one parameter here.
    py::object sig = cls.attr("from_callable")(callable);
    // inspect hands back a ready `__signature__` of the callable as it is. A plain Signature has
    // no slot for the kind, so it is treated as no match.
    if (!py::isinstance(sig, cls)) return py::none();
    sig.attr(kCid.c_str()) = kind;
    return sig;
}

// ---------------------------------------------------------------------------------------
// Parameter tests.

py::object parameters_of(py::handle sig) { return sig.attr("parameters"); }

// For `(a, b)`, index 1 gives b, while -1 and 2 give None. The comparisons follow the host's
// rules, so idx may be an integer of any size.
py::object get_parameter(py::handle sig, py::handle idx) {
    py::object params = parameters_of(sig);
    py::int_ count(py::len(params));
    if (compare(idx, py::int_(0), Py_LT) || compare(idx, count, Py_GE)) return py::none();
    long long i = 0;
    // The parameters form a mapping keyed by name, in declaration order, so a position has to be
    // found by counting.
    for (py::handle p : params.attr("values")()) {
        if (compare(py::int_(i), idx, Py_EQ)) return py::reinterpret_borrow<py::object>(p);
        ++i;
    }
    // Reached when idx lies in range but equals no position, such as 0.5.
    return py::none();
}

// None, which get_parameter gives for a missing position, fails the type test and so counts as not
// optional.
bool is_param_optional(py::handle param) {
    py::handle parameter = host("inspect", "Parameter");
    if (!py::isinstance(param, parameter)) return false;
    py::object kind = param.attr("kind");
    // `*args` and `**kwargs` have no default value; without these two tests the last line would
    // call them required.
    if (compare(kind, parameter.attr("VAR_POSITIONAL"), Py_EQ)) return true;
    if (compare(kind, parameter.attr("VAR_KEYWORD"), Py_EQ)) return true;
    // `empty` is inspect's own mark for "no default", so a default of None still makes the
    // parameter optional.
    return compare(param.attr("default"), parameter.attr("empty"), Py_NE);
}

/// Whether the first parameter after the first `count` ones, if any, is optional.
bool tail_fits(py::handle sig, py::handle count, py::handle num_params) {
    // The callers have made sure that num_params is not below count. With equal numbers there is
    // no tail, and the look-up below would give None and so a refusal. For count 1, `(msg,
    // flag=True)` fits and `(msg, flag)` does not.
    if (compare(num_params, count, Py_EQ)) return true;
    return is_param_optional(get_parameter(sig, count));
}

// Applies the rule of the kind stored in the signature. After the minimum count, the kinds differ
// in what may follow: some accept whatever comes, the others leave the decision to tail_fits.
bool check_kind_rule(py::handle sig) {
    py::object k = sig.attr("callableID");
    CallbackKind kind = kind_of(k);
    if (kind == CallbackKind::DontCare) return true;
    // For TearDownXtbl this is 0, so `()` and `(x=1)` pass and `(x)` fails in tail_fits. For
    // ProcExtMsg it is 1, so `()` already fails on the count.
    py::int_ required(kind == CallbackKind::ProcExtMsg || kind == CallbackKind::ProcIntMsg ? 1 : 0);
    py::int_ num_params(py::len(parameters_of(sig)));
    if (compare(num_params, required, Py_LT)) return false;
    // These kinds may have required parameters of their own, so the tail is not looked at.
    if (kind == CallbackKind::SetupXtbl || kind == CallbackKind::RunXtbl || kind == CallbackKind::XProcessTgt)
        return true;
    return tail_fits(sig, required, num_params);
}

// A negative min_count switches the test off. With min_count 2, `(a)` fails, `(a, b, c=1)` passes,
// and `(a, b, c)` passes only with ignore_tail. `*args` counts as one parameter, so `(*args)`
// alone fails too.
bool check_count_rule(py::handle sig, py::handle min_count, bool ignore_tail) {
    if (compare(min_count, py::int_(0), Py_LT)) return true;
    py::int_ num_params(py::len(parameters_of(sig)));
    if (compare(num_params, min_count, Py_LT)) return false;
    if (ignore_tail) return true;
    return tail_fits(sig, min_count, num_params);
}

// Works out the reason anew, since the checks return just true or false: a callable that is no
// callback, or a DontCare check, gets one general text, and a parameter misfit gets a text
// composed for the kind. check_method_or_func has to be the value the failed check used, or the
// text can name the wrong reason.
void log_mismatch(py::handle kind, py::handle callable, bool check_method_or_func) {
    py::object msg;
    CallbackKind k = kind_of(kind);
    if (k == CallbackKind::DontCare || !is_callback(callable, check_method_or_func)) {
        msg = text(tid::eLogMsg_CallableSignature_TID_006).attr("format")(py::str(callable));
    } else {
        tid::Id context;
        tid::Id expected;
        // `context` and `expected` are set together in each branch, default included, so both hold
        // a value below. SetupXtbl shares its `expected` text with RunXtbl, and ProcExtMsg with
        // ProcIntMsg.
        switch (k) {
            case CallbackKind::SetupXtbl:
                context = tid::eLogMsg_CallableSignature_TID_001, expected = tid::eLogMsg_CallableSignature_TID_010;
                break;
            case CallbackKind::TearDownXtbl:
                context = tid::eLogMsg_CallableSignature_TID_002, expected = tid::eLogMsg_CallableSignature_TID_009;
                break;
            case CallbackKind::RunXtbl:
                context = tid::eLogMsg_CallableSignature_TID_003, expected = tid::eLogMsg_CallableSignature_TID_010;
                break;
            case CallbackKind::ProcExtMsg:
                context = tid::eLogMsg_CallableSignature_TID_004, expected = tid::eLogMsg_CallableSignature_TID_011;
                break;
            case CallbackKind::ProcIntMsg:
                context = tid::eLogMsg_CallableSignature_TID_005, expected = tid::eLogMsg_CallableSignature_TID_011;
                break;
            // XProcessTgt arrives here; DontCare was dealt with above.
            default:
                context = tid::eLogMsg_CallableSignature_TID_012, expected = tid::eLogMsg_CallableSignature_TID_013;
                break;
        }
        py::object callback_type =
            text(truth(host("inspect", "ismethod")(callable)) ? tid::eLogMsg_CallableSignature_TID_007
                                                              : tid::eLogMsg_CallableSignature_TID_008);
        msg = text(tid::eLogMsg_CallableSignature_TID_014)
                  .attr("format")(callback_type, text(context), py::str(callable), text(expected));
    }
    logfront::log_error_ec(coreerrorcodes::code(ec::UE_00034), msg);
}

// A non-callback and a parameter misfit both give false. An error raised by inspect leaves this
// function as a host error instead, before log_mismatch is reached.
bool check(py::handle kind, py::handle callable, bool log_on_error) {
    py::object sig = create_instance(kind, callable, true);
    bool ok = !sig.is_none() && check_kind_rule(sig);
    if (!ok && log_on_error) log_mismatch(kind, callable, true);
    return ok;
}

// Accepts any callable, not just functions and methods, and judges it by count alone. The DontCare
// kind fills the slot that create_instance sets, and it steers log_mismatch to the general text.
bool check_count(py::handle callable, py::handle min_count, bool ignore_tail, bool log_on_error) {
    py::object dont_care = callback_kind(CallbackKind::DontCare);
    py::object sig = create_instance(dont_care, callable, false);
    bool ok = !sig.is_none() && check_count_rule(sig, min_count, ignore_tail);
    if (!ok && log_on_error) log_mismatch(dont_care, callable, false);
    return ok;
}

/// The text form: the kind and the parameter list. Without a kind (a signature made
/// directly, not by the factory) it is the host's own text form, so str() and repr()
/// of such a signature keep working.
py::object to_string(py::handle self) {
    // Called on the base class by name: str(self) would come back to this function.
    py::object base_text = host("inspect", "Signature").attr("__str__")(self);
    py::object kind = self.attr(kCid.c_str());
    if (kind.is_none()) return base_text;
    py::object fmt = text(tid::eCallableSignature_ToString_01);
    // Without a template from the text engine the kind is left out and the host's form is used.
    if (fmt.is_none()) return base_text;
    return fmt.attr("format")(kind.attr("compactName"), base_text);
}

void init_signature(py::object self, py::object parameters, py::object return_annotation, py::object validate) {
    // Reading a slot that was never set raises AttributeError, so the kind starts as None;
    // create_instance sets the real one after construction.
    self.attr(kCid.c_str()) = py::none();
    py::dict kwargs;
    kwargs["return_annotation"] = return_annotation;
    kwargs["__validate_parameters__"] = validate;
    host("inspect", "Signature").attr("__init__")(self, parameters, **kwargs);
}

py::object static_method(py::cpp_function f) { return host("builtins", "staticmethod")(f); }

// ---------------------------------------------------------------------------------------
// Binding.

void bind_kinds(py::module_& m) {
    ClassBuilder b(m, "_EPredefinedCallableID", host("enum", "IntEnum"));
    static const char* const kNames[kKindCount] = {"eDontCare",   "eSetupXtbl",  "eTearDownXtbl", "eRunXtbl",
                                                   "eProcExtMsg", "eProcIntMsg", "eXProcessTgt"};
    // The position in kNames becomes the member's value, so the order has to be that of
    // CallbackKind.
    for (int k = 0; k < kKindCount; ++k) b.member(kNames[k], k);
    // The numbers below are the same kind values and must move together with the enum.
    b.def_property_readonly("compactName", &compact_name)
        .def_is("isDontCare", 0)
        .def_is("isSetupExecutable", 1)
        .def_is("isTearDownExecutable", 2)
        .def_is("isRunExecutable", 3)
        .def_is("isProcessExternalMessage", 4)
        .def_is("isProcessInternalMessage", 5)
        .def_is("isXProcessTarget", 6)
        .unique();
    py::object cls = b.finish();
    // Calling an enum class with a value looks the member up; keeping the results spares
    // callback_kind that call.
    for (int k = 0; k < kKindCount; ++k) g_kinds[k].set(cls(k));
}

py::object build_signature_class() {
    ClassBuilder b(g_module.get(), "_CallableSignature", host("inspect", "Signature"));
    b.slots({"__cid"});
    // The base's own marker as the default keeps "no annotation" apart from an annotation of None.
    py::object empty = host("inspect", "Signature").attr("empty");
    // The argument list has to stay compatible with inspect.Signature: from_callable creates the
    // object through this __init__ and passes return_annotation and __validate_parameters__ by
    // keyword.
    b.def_init(&init_signature, py::arg("parameters") = py::none(), py::kw_only(), py::arg("return_annotation") = empty,
               py::arg("__validate_parameters__") = true);
    b.def("__str__", &to_string);

    struct KindCheck {
        const char* name;
        CallbackKind kind;
    };
    for (KindCheck c : {KindCheck{"IsSignatureMatchingRunExecutableCallback", CallbackKind::RunXtbl},
                        KindCheck{"IsSignatureMatchingSetupExecutableCallback", CallbackKind::SetupXtbl},
                        KindCheck{"IsSignatureMatchingTearDownExecutableCallback", CallbackKind::TearDownXtbl},
                        KindCheck{"IsSignatureMatchingProcessExternalMessageCallback", CallbackKind::ProcExtMsg},
                        KindCheck{"IsSignatureMatchingProcessInternalMessageCallback", CallbackKind::ProcIntMsg},
                        KindCheck{"IsSignatureMatchingXProcessTargetCallback", CallbackKind::XProcessTgt}}) {
        // Captured by value below, because the bound function outlives the loop.
        CallbackKind kind = c.kind;
        // inspect reads the parameter text, while a call uses the py::arg list, so names and
        // defaults of the two must be changed together. A mismatch is logged unless the caller
        // turns that off.
        b.attr(c.name, static_method(inspectable_function(
                           c.name, "(callable_, bDoLogOnError_=True)",
                           [kind](py::object callable_, py::object bDoLogOnError_) {
                               return check(callback_kind(kind), callable_, truth(bDoLogOnError_));
                           },
                           py::arg("callable_"), py::arg("bDoLogOnError_") = true)));
    }
    b.attr("CheckSignature", static_method(inspectable_function(
                                 "CheckSignature", "(callableID_, callable_, bDoLogOnError_=True)",
                                 [](py::object callableID_, py::object callable_, py::object bDoLogOnError_) {
                                     return check(callableID_, callable_, truth(bDoLogOnError_));
                                 },
                                 py::arg("callableID_"), py::arg("callable_"), py::arg("bDoLogOnError_") = true)));
    // Unlike the kind checks, this one is silent unless the caller asks for a log entry.
    b.attr("CheckSignatureParamsCount",
           static_method(inspectable_function(
               "CheckSignatureParamsCount", "(callable_, minPosParamsCount_, bIgnoreTail_, bDoLogOnError_=False)",
               [](py::object callable_, py::object minPosParamsCount_, py::object bIgnoreTail_,
                  py::object bDoLogOnError_) {
                   return check_count(callable_, minPosParamsCount_, truth(bIgnoreTail_), truth(bDoLogOnError_));
               },
               py::arg("callable_"), py::arg("minPosParamsCount_"), py::arg("bIgnoreTail_"),
               py::arg("bDoLogOnError_") = false)));
    b.attr("IsCallback", static_method(inspectable_function(
                             "IsCallback", "(callable_, bCheckOnMethodOrFunc_=True)",
                             [](py::object callable_, py::object bCheckOnMethodOrFunc_) {
                                 return is_callback(callable_, truth(bCheckOnMethodOrFunc_));
                             },
                             py::arg("callable_"), py::arg("bCheckOnMethodOrFunc_") = true)));
    b.attr("IsFunction", static_method(inspectable_function(
                             "IsFunction", "(callable_)", [](py::object callable_) { return is_function(callable_); },
                             py::arg("callable_"))));
    b.attr("IsInstanceMethod",
           static_method(inspectable_function(
               "IsInstanceMethod", "(callable_)", [](py::object callable_) { return is_instance_method(callable_); },
               py::arg("callable_"))));
    b.def_property_readonly("callableID", [](py::handle self) -> py::object { return self.attr(kCid.c_str()); });

    const std::string create = mangle("_CallableSignature", "__CreateInstance");
    // The mangled names expose the single steps (create, test, log) to Python; they run the same
    // C++ functions as the public checks.
    b.def_static(
        create.c_str(),
        [](py::object callableID_, py::object callable_, py::object bCheckOnMethodOrFunc_) {
            return create_instance(callableID_, callable_, truth(bCheckOnMethodOrFunc_));
        },
        py::arg("callableID_"), py::arg("callable_"), py::arg("bCheckOnMethodOrFunc_") = true);
    b.def_static(
        mangle("_CallableSignature", "__IsParamOptional").c_str(),
        [](py::object param_) { return is_param_optional(param_); }, py::arg("param_"));
    b.def_static(
        mangle("_CallableSignature", "__DoLogError").c_str(),
        [](py::object callableID_, py::object callable_, py::object bCheckOnMethodOrFunc_) {
            log_mismatch(callableID_, callable_, truth(bCheckOnMethodOrFunc_));
        },
        py::arg("callableID_"), py::arg("callable_"), py::arg("bCheckOnMethodOrFunc_") = true);
    b.def(mangle("_CallableSignature", "__CheckSignature").c_str(),
          [](py::object self) { return check_kind_rule(self); });
    b.def(
        mangle("_CallableSignature", "__CheckSignatureParamsCount").c_str(),
        [](py::object self, py::object minPosParamsCount_, py::object bIgnoreTail_) {
            return check_count_rule(self, minPosParamsCount_, truth(bIgnoreTail_));
        },
        py::arg("minPosParamsCount_"), py::arg("bIgnoreTail_"));
    b.def(
        mangle("_CallableSignature", "__GetParameter").c_str(),
        [](py::object self, py::object idx_) { return get_parameter(self, idx_); }, py::arg("idx_"));
    return b.finish();
}

// C++ and the lazy module name both get the class here, so isinstance tests compare against one
// class object.
py::handle signature_class() { return g_class.get(&build_signature_class); }

}  // namespace

// g_kinds is filled during module set-up, hence loaded() first. The kind's value is the array
// index, so it has to be one of the named kinds.
py::object callback_kind(CallbackKind kind) {
    loaded(g_module, kModule);
    return py::reinterpret_borrow<py::object>(g_kinds[static_cast<int>(kind)].get());
}

// Entry for C++ callers. The Python static methods go to check() directly, since their class can
// exist only once the module is loaded.
bool check_signature(py::handle kind, py::handle callable, bool log_on_error) {
    loaded(g_module, kModule);
    return check(kind, callable, log_on_error);
}

bool check_params_count(py::handle callable, py::handle min_count, bool ignore_tail, bool log_on_error) {
    loaded(g_module, kModule);
    return check_count(callable, min_count, ignore_tail, log_on_error);
}

namespace {
/// The names of inspect's objects and _CallableSignature: inspect is imported at the first
/// look-up of one of them or at the first signature check.
void bind_lazy_names(py::module_& m) {
    lazy_names(m, {lazy_host_name("_PySignature", "inspect", "Signature"),
                   lazy_host_name("_PyIsFunction", "inspect", "isfunction"),
                   lazy_host_name("_PyIsMethod", "inspect", "ismethod"),
                   lazy_host_name("_PyParameter", "inspect", "Parameter"),
                   {"_CallableSignature", [] { return py::reinterpret_borrow<py::object>(signature_class()); }}});
}
}  // namespace

RV_MODULE(m) {
    // Comes first because building _CallableSignature reads g_module, and the names bound next can
    // trigger that build.
    g_module.set(py::reinterpret_borrow<py::object>(m));
    bind_lazy_names(m);
    bind_kinds(m);
}

}  // namespace rv::sigprobe
