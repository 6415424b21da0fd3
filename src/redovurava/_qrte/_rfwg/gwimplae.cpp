// Public task classes: the module redovurava._qrte._rfwg.gwimplae.
//
// _XTaskConfig is the task configuration an application creates: a front over one
// _XTaskConfImpl (`__impl`) that forwards every property and operation; its properties are its
// own and replace those of _ITaskConfig. _XTask is the class application
// tasks derive from: its constructor creates the task's _AppTaskAgent and keeps it (`__a`, in
// the instance dictionary, so that application subclasses may add attributes of their own);
// every public member other than the four phase callbacks forwards to the agent. _XMainTask
// marks its configuration as the main task's. A task object without an agent (made with
// __new__) answers as a task without user task.
//
// The default phase callbacks carry the qualified names of the class that defines them
// (`_XTask.RunXTask`, ...): the user task tells the framework's defaults apart from an
// application's own callbacks by the first component of that name. They are objects of the
// small callable class _XTaskPhaseDefault, which binds to a task object like a function and
// shows the callback's signature to inspect.
// The state queries reach an exact agent and user task in C++; SendMessage and
// BroadcastMessage reach an exact agent's send in C++ (a host method with its own argument
// parsing). Any other agent is asked by name.
//
// Every member that application code calls (the methods, properties and constructors of the
// public classes here and in the other gateway units) is bound through rv::public_members or
// rv::public_entry: a task's thread that calls one from its phases counts as running engine code
// meanwhile, and parks there once the exit gate has closed.
#include "redovurava/_qrte/_rfwg/gwimplae.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgchiefimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/api/xtaskconfimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskagent.hpp"
#include "rv/docs.hpp"
#include "rv/fastargs.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::gwimplae {
namespace {

/// The configuration's static defaults that the gateway's request rows answer in C++ (the
/// engine's constants). For the class itself only: a question about the class bound.
enum ConfigMember { kDefaultFreq, kDefaultMaxTime };
// The names stand in the order of ConfigMember, because own_run_phase_default turns an enum value
// into the bit of the name at that position. A new entry belongs in both lists at the same place,
// or a question about one query is answered for the other.
rv::NativeMembers g_cfg_members("_XTaskConfig",
                                {"GetDefaultRunPhaseFrequencyMS", "GetDefaultRunPhaseMaxProcessingTimeMS"},
                                rv::NativeMembers::Classes::exact);

using O = py::object;
using H = py::handle;
using apptask::Query;

// Python objects shared by the whole unit. RV_MODULE sets the imported ones before it binds
// anything; g_cfg_cls and g_xtask_cls are set while their classes are bound. Code that runs
// earlier than that finds them empty, as the test in impl() allows for.
Kept g_cfg_impl, g_cfg_cls, g_agent_cls, g_ext, g_cfg_if, g_xtask_if, g_xcmd, g_dont_care, g_xtask_cls, g_override;

// The check may run Python code (an `__instancecheck__`) and so may fail with -1. That becomes an
// exception here, since a plain truth test would take -1 for "is an instance".
bool isinst(H o, H cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Calls `f` with `args` by position and `kw` by name. The pairs go into a dictionary first, so a
// name given twice would keep its last value.
O kwcall(H f, std::initializer_list<std::pair<H, H>> kw, py::tuple args = py::tuple()) {
    py::dict d;
    for (auto& [k, v] : kw) d[k] = v;
    return f(*args, **d);
}

// ---------------------------------------------------------------------------------------
// _XTaskConfig

struct XTaskConfig : ifxtaskapi::ITaskConfig {
    // None until `__init__` has run, so an object made with `__new__` alone has no engine
    // configuration. config_text and clone_config test for that; a property read would instead
    // look up its name on None and raise AttributeError.
    py::object impl = py::none();
};

/// The configuration's _XTaskConfImpl: read directly for an instance of the class or a subclass,
/// through the generic cast otherwise (which refuses a foreign object).
O impl(H self) {
    // The test for a kept class comes first because the type check needs a real type pointer. When
    // the direct read finds no C++ part, control falls through to the cast below, which raises for
    // an object it can't convert.
    if (g_cfg_cls && PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(g_cfg_cls.get().ptr())))
        if (auto* c = pyinternals::base_part_or_null<XTaskConfig>(self.ptr())) return c->impl;
    return self.cast<XTaskConfig&>().impl;
}

// Decides which accessors def_cfg_props creates: kRead gets no setter, so assigning to such a
// property raises AttributeError, while the other two differ in what their setter passes on.
enum class CfgKind { kRead, kFlag, kValue };
struct CfgProp {
    const char* name;
    CfgKind kind;
};
// The properties in their order among the members; the two static queries stand between the
// two groups. A flag property hands on the truth value of what is assigned, a value property
// the value itself.
const CfgProp kCfgHead[] = {{"isValid", CfgKind::kRead},
                            {"isFrozen", CfgKind::kRead},
                            {"isMainTask", CfgKind::kRead},
                            {"isPrivilegedTask", CfgKind::kFlag},
                            {"isSyncTask", CfgKind::kFlag},
                            {"aliasName", CfgKind::kValue},
                            {"isRunPhaseEnabled", CfgKind::kRead},
                            {"isSetupPhaseEnabled", CfgKind::kFlag},
                            {"isTeardownPhaseEnabled", CfgKind::kFlag},
                            {"isInternalQueueEnabled", CfgKind::kRead},
                            {"isExternalQueueEnabled", CfgKind::kFlag},
                            {"isExternalQueueBlocking", CfgKind::kFlag}};
// Kept apart from kCfgHead so that bind_config can define the two static queries in between. A
// property added to either table also needs a row in document_config.
const CfgProp kCfgTail[] = {{"isCyclicRunPhase", CfgKind::kRead},
                            {"isSingleCycleRunPhase", CfgKind::kRead},
                            {"runPhaseFrequencyMS", CfgKind::kValue},
                            {"runPhaseMaxProcessingTimeMS", CfgKind::kValue}};

// The table is taken by reference to an array, so N is deduced and the loop covers each row
// without a separate count. `Members` is whatever binder the caller uses; bind_config passes its
// public_members wrapper.
template <class Members, std::size_t N>
void def_cfg_props(Members& cls, const CfgProp (&props)[N]) {
    for (const CfgProp& p : props) {
        // The accessors outlive this loop, so each captures its own copy of the name by value. A
        // captured reference would dangle once the iteration ends.
        std::string name(p.name);
        // Looks the engine configuration up anew on each read and asks it by name. Nothing is
        // cached on the public object, so a change made through the engine configuration is seen
        // at once.
        auto get = [name](H self) -> O { return impl(self).attr(name.c_str()); };
        if (p.kind == CfgKind::kRead) {
            cls.def_property_readonly(p.name, get);
        } else if (p.kind == CfgKind::kFlag) {
            // The engine configuration receives a real bool whatever was assigned: 1 arrives as
            // True and an empty list as False. The check of the setting itself is left to the
            // engine configuration's own setter.
            cls.def_property(
                p.name, get, [name](H self, H v) { impl(self).attr(name.c_str()) = py::bool_(truth(v)); },
                py::arg("self"), py::arg("vv_"));
        } else {
            cls.def_property(
                p.name, get, [name](H self, H v) { impl(self).attr(name.c_str()) = v; }, py::arg("self"),
                py::arg("vv_"));
        }
    }
}

/// Passes the class's own members `names` through the public package's `override` and keeps
/// what it returns under each name.
void pass_override(H cls, std::initializer_list<const char*> names) {
    // Reads the class's own dictionary and not its attributes, so an inherited member is not
    // picked up: a name the class doesn't define itself raises KeyError. It also yields the stored
    // object, such as a descriptor, and not what attribute access would bind.
    O own = cls.attr("__dict__");
    for (const char* n : names) {
        O member = own[py::str(n)];
        O kept = g_override.get()(member);
        // Writes back only when `override` returned a different object. If it marked the member
        // and returned the same one, the class already holds it and no attribute has to be set.
        if (kept.ptr() != member.ptr()) cls.attr(n) = kept;
    }
}

// Serves both static factories: creates a configuration through its normal constructor, assigns
// through the public properties, then reads back. The caller gets None, not an exception, when the
// configuration has become invalid or a setting that was read back differs from its argument.
O make_profile(bool sync, H alias_, H bPrivileged_, H runFreqMS_) {
    O r = g_cfg_cls.get()();
    if (sync) {
        r.attr("isPrivilegedTask") = bPrivileged_;
        r.attr("isSyncTask") = py::bool_(true);
        // The synchronous form writes the frequency unconditionally. With the factory's default of
        // 0 this gives a single cycle, as the property's help text describes, where an untouched
        // configuration would keep its default frequency.
        r.attr("runPhaseFrequencyMS") = runFreqMS_;
        if (!alias_.is_none()) r.attr("aliasName") = alias_;
    } else {
        r.attr("isSyncTask") = py::bool_(false);
        r.attr("isPrivilegedTask") = bPrivileged_;
        if (!alias_.is_none()) r.attr("aliasName") = alias_;
        // In the asynchronous form None means "leave the default", so nothing is assigned. A value
        // of 0 is not None and is therefore written like any other number.
        if (!runFreqMS_.is_none()) r.attr("runPhaseFrequencyMS") = runFreqMS_;
    }
    // Validity is asked before the values are compared, as an invalid configuration reads as
    // cleared and its settings would say nothing about what was assigned.
    if (!is(r, NM("isValid"))) return py::none();
    if (compare(r.attr("aliasName"), alias_, Py_NE)) return py::none();
    // Compared by Python equality, not identity, so an argument of 1 matches a setting that reads
    // back as True.
    if (compare(r.attr("isPrivilegedTask"), bPrivileged_, Py_NE)) return py::none();
    return r;
}

/// ToString: the configuration's text, as its string form gives it; empty without an engine
/// configuration.
O config_text(H self) {
    O own = impl(self);
    if (own.is_none()) return py::str("");
    O r = own.attr(NM("ToString"))();
    // The answer is a str in each case: a result of another type is replaced by the empty string.
    // Instances of str subclasses pass the check and are returned as they are.
    return PyUnicode_Check(r.ptr()) ? r : O(py::str(""));
}

/// CloneProfile: a new public configuration over an engine configuration that holds a copy of
/// this one's settings (frozen when this one is), so a task takes it as any configuration; None
/// for an invalid configuration (whose settings are gone) or one without an engine configuration.
O clone_config(H self) {
    // Works on the engine configuration, not on the public properties: xtaskconfimpl copies the
    // settings and this function puts a new public front over the copy. The two fronts then share
    // no engine configuration.
    O own = impl(self);
    if (own.is_none()) return py::none();
    O copy = xtaskconfimpl::clone_config(own);
    // None is how the engine's clone reports that there is nothing to copy; it is handed on before
    // a new public object is made.
    if (copy.is_none()) return copy;
    // The ordinary constructor runs first, which initialises the interface part and creates a
    // default engine configuration. The next line replaces that one with the copy, so the default
    // one is dropped.
    O r = g_cfg_cls.get()();
    r.cast<XTaskConfig&>().impl = std::move(copy);
    return r;
}

void bind_config(py::module_& m) {
    py::class_<XTaskConfig, ifxtaskapi::ITaskConfig> cls(m, "_XTaskConfig", neutral_state<XTaskConfig>());
    // Kept right after the class is created, because impl(), make_profile and clone_config all go
    // through this object. The bindings below capture nothing and read it when they are called.
    g_cfg_cls.set(cls);
    cls.attr("__doc__") = "The configuration of an application task.";
    auto pub = public_members(cls);
    pub.def_init([](H self) {
        // The interface's `__init__` is called explicitly on the new object, before the engine
        // configuration is created. The configuration is stored last, so if its constructor
        // raises, `impl` is still None.
        g_cfg_if.get().attr("__init__")(self);
        O i = g_cfg_impl.get()();
        self.cast<XTaskConfig&>().impl = std::move(i);
    });
    pub.def("__str__", [](H self) { return py::str(impl(self)); });
    def_cfg_props(pub, kCfgHead);
    // Both queries are static and need no configuration object: they ask the engine's
    // configuration class directly, at each call. They are also the two names that g_cfg_members
    // watches.
    pub.def_static("GetDefaultRunPhaseFrequencyMS",
                   [] { return g_cfg_impl.get().attr("GetDefaultRunPhaseFrequencyMS")(); })
        .def_static("GetDefaultRunPhaseMaxProcessingTimeMS",
                    [] { return g_cfg_impl.get().attr("GetDefaultRunPhaseMaxProcessingTimeMS")(); });
    def_cfg_props(pub, kCfgTail);
    pub.def("ToString", &config_text)
        .def("CloneProfile", &clone_config)
        .def(
            "_AssignProfile", [](H self, H rhs_) { return impl(self).attr("_AssignProfile")(rhs_); }, py::arg("rhs_"))
        .def_static(
            "_CreateSyncTaskProfile", [](H a, H p, H f) { return make_profile(true, a, p, f); },
            py::arg("alias_") = py::none(), py::arg("bPrivileged_") = false, py::arg("runFreqMS_") = 0)
        .def_static(
            "_CreateAsyncTaskProfile", [](H a, H p, H f) { return make_profile(false, a, p, f); },
            py::arg("alias_") = py::none(), py::arg("bPrivileged_") = false, py::arg("runFreqMS_") = py::none());
    // Published under the name that Python's private-name rule gives `__impl` inside the class,
    // `_XTaskConfig__impl`. Python code written in a class of that name reaches it as
    // `self.__impl`; it can be read but not assigned.
    pub.def_property_readonly(mangle("_XTaskConfig", "__impl").c_str(), [](H self) { return impl(self); });
    // Has to follow the definitions above, since it takes each of the three members from the
    // class's own dictionary.
    pass_override(cls, {"ToString", "CloneProfile", "_AssignProfile"});
    // Gives the engine's configuration unit a function that leads from a public configuration to
    // its engine configuration, so that unit needs to know nothing of the XTaskConfig struct
    // defined here.
    xtaskconfimpl::register_config_front(cls, [](H self) { return impl(self); });
    // Bound at the end, when both static queries stand on the class; own_run_phase_default asks
    // this object about them.
    g_cfg_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// The default phase callbacks.

/// _XTaskPhaseDefault's C++ part: the callback's function and its names.
/// The parameters a default callback shows after `self`: name and kind of inspect.Parameter
/// ("POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "VAR_KEYWORD").
using SigSpec = std::vector<std::pair<const char*, const char*>>;

// State of one callable default callback. Everything starts as None, so an object created straight
// from the class can be called and answers None; phase_default fills in the rest after
// construction.
struct PhaseDefault {
    py::object fn = py::none();
    py::object name = py::none();
    py::object qualname = py::none();
    py::object signature = py::none();  // made on its first read (inspect is imported then)
    py::object doc = py::none();
    // Holds plain character pointers and copies no text, so the names and kinds must be string
    // literals or otherwise outlive the object.
    SigSpec params;
    // Tells "no parameters besides self" apart from "no signature given". TearDownXTask has an
    // empty `params` and still must show the signature `(self)`.
    bool has_signature = false;
};

/// The signature a default callback shows: `self`, then its parameters; made once.
O phase_signature(PhaseDefault& d) {
    // Returns the cached signature, or None for an object that was never given one. Only the first
    // read of a real default goes on to build it.
    if (!d.signature.is_none() || !d.has_signature) return d.signature;
    // `inspect` is looked up here and not when the module loads, so a process that never asks for
    // a signature does not pay for it here.
    H param = host("inspect", "Parameter");
    py::list ps;
    ps.append(param(py::str("self"), param.attr("POSITIONAL_OR_KEYWORD")));
    // The kind string is used as an attribute name on inspect.Parameter, so a misspelt one shows
    // up as AttributeError at the first read and not when the callback is defined. For RunXTask
    // the list gives `(self, *args_, **kwargs_)`.
    for (auto& [n, kind] : d.params) ps.append(param(py::str(n), param.attr(kind)));
    O sig = host("inspect", "Signature")(ps);
    if (d.signature.is_none()) d.signature = sig;  // another reader may have made it meanwhile
    return d.signature;
}

// phase_default creates its objects from this class, so bind_phase_default has to run before
// bind_xtask.
Kept g_phase_cls;

void bind_phase_default(py::module_& m) {
    py::class_<PhaseDefault> cls(m, "_XTaskPhaseDefault", neutral_state<PhaseDefault>());
    g_phase_cls.set(cls);
    cls.attr("__doc__") = "A default phase callback of the public task classes, bound like a function.";
    // The constructor takes no arguments and does nothing: the fields have their None defaults
    // already, and phase_default writes to them through a C++ reference.
    def_init(cls, [](H) {});
    // When the callback is reached through a task, the bound method puts the task first in `args`,
    // so `fn` receives it as its `self`. Arguments that don't fit raise from `fn`, as with an
    // ordinary function.
    public_members(cls).def("__call__", [](PhaseDefault& d, py::args args, py::kwargs kwargs) -> O {
        if (d.fn.is_none()) return py::none();
        return d.fn(*args, **kwargs);
    });
    cls.def(
        "__get__",
        [](O self, O obj, O) -> O {
            // Reading the callback from the class passes None as `obj` and yields the callable
            // itself, as a plain Python function does. Reading it from a task gives a bound
            // method.
            if (obj.is_none()) return self;
            // types.MethodType(self, obj)
            PyObject* bound = PyMethod_New(self.ptr(), obj.ptr());
            if (!bound) throw py::error_already_set();
            // PyMethod_New returns a new reference, which is taken over here without adding
            // another. The bound method holds the task and this object, and forwards reads of
            // attributes such as `__qualname__` to this object, so the name check works on a bound
            // callback too.
            return py::reinterpret_steal<O>(bound);
        },
        py::arg("obj"), py::arg("type") = py::none());
    // Instance names: descriptors in the type's own dictionary (the type keeps its names).
    auto put = [&cls](const char* name, py::cpp_function getter) {
        O prop = host("builtins", "property")(getter);
        // Written straight into the type's dictionary, because setting `__name__` or
        // `__qualname__` as an attribute of a type would go to the type's own setter, which
        // expects a string. The type still answers its own name, while an instance finds the
        // property.
        PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
        if (PyDict_SetItemString(dict, name, prop.ptr()) < 0) throw py::error_already_set();
        // A direct write to the dictionary goes past the interpreter's attribute cache. This call
        // invalidates it, so that lookups don't go on seeing the state before the write.
        PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    };
    put("__name__", py::cpp_function([](PhaseDefault& d) { return d.name; }));
    put("__qualname__", py::cpp_function([](PhaseDefault& d) { return d.qualname; }));
    put("__signature__", py::cpp_function([](PhaseDefault& d) { return phase_signature(d); }));
    // Reads the field at each access, so the texts that document_task stores after the class is
    // built are the ones help shows.
    put("__doc__", py::cpp_function([](PhaseDefault& d) { return d.doc; }));
}

SigSpec signature(std::initializer_list<std::pair<const char*, const char*>> params) { return SigSpec(params); }

// Builds one default callback around `f`. `extra` takes further binding options such as argument
// names, which ProcessExternalMessage needs so that `xmsg_` can be passed by keyword.
template <class F, class... Extra>
O phase_default(const char* cls_name, const char* name, SigSpec sig, F&& f, const Extra&... extra) {
    O obj = g_phase_cls.get()();
    // A reference into the object that `obj` holds; it is valid while `obj` lives, which covers
    // the rest of this function.
    PhaseDefault& d = obj.cast<PhaseDefault&>();
    d.fn = py::cpp_function(std::forward<F>(f), py::name(name), extra...);
    d.name = py::str(name);
    // For `_XTask` and `RunXTask` this gives `_XTask.RunXTask`, whose first component is the
    // defining class. An application's override carries its own class there, so changing
    // `cls_name` would make a default look like an application's callback.
    d.qualname = py::str(std::string(cls_name) + "." + name);
    d.params = std::move(sig);
    d.has_signature = true;
    return obj;
}

// Converts a number to the member of the public command enum by value; a number without a member
// raises. As the texts in document_task put it, the setup default answers CONTINUE (2 here) and
// the other three answer STOP (1 here).
O xcmd(int value) { return g_xcmd.get()(value); }

// ---------------------------------------------------------------------------------------
// _XTask

/// The task's agent (`__a`), None for an object whose constructor did not run.
O agent(H self) {
    // The field comes back as a bare pointer, null when there is none. Taking a reference keeps
    // the agent alive for the caller's whole call, even if the task's dictionary entry is replaced
    // meanwhile.
    PyObject* a = xmsgchiefimpl::xtask_agent_field(self.ptr());
    return a ? py::reinterpret_borrow<O>(a) : O(py::none());
}

/// The agent's member `name`, or `absent` for an object without agent.
O agent_attr(H self, H name, O absent = py::none()) {
    // `absent` stands in for a missing agent alone. An attribute that the agent itself answers
    // with None is returned as None, not replaced.
    O a = agent(self);
    return a.is_none() ? absent : O(a.attr(name));
}

// `negate` has two uses: it inverts the answer of the query, and it is the answer itself when
// there is no agent or no user task. Thus isDetachedFromFW is True for a task object without an
// agent, and the other rows answer False.
struct StateProp {
    const char* name;
    Query q;
    bool negate;
};
// The row number is the template argument of def_state and state_entry, and bind_xtask takes the
// count from the array's size, so a new row is bound without further code. Its name must exist as
// a property on _IXTask, from which def_state takes it.
const StateProp kStateProps[] = {
    {"isAttachedToFW", Query::kAttached, false}, {"isDetachedFromFW", Query::kAttached, true},
    {"isStarted", Query::kStarted, false},       {"isPendingRun", Query::kPendingRun, false},
    {"isRunning", Query::kRunning, false},       {"isDone", Query::kDone, false},
    {"isCanceled", Query::kCanceled, false},     {"isFailed", Query::kFailed, false},
    {"isTerminated", Query::kTerminated, false}, {"isTerminating", Query::kTerminating, false},
    {"isStopping", Query::kStopping, false},     {"isCanceling", Query::kCanceling, false},
    {"isAborting", Query::kAborting, false},     {"isSyncTask", Query::kSyncTask, false},
};

// One C function per table row, as a plain C method has no place for a row number. The task
// arrives as the second parameter because of METH_O; the first is the function's unused `self`.
template <int K>
PyObject* state_entry(PyObject*, PyObject* self) {
    return public_entry([&]() -> PyObject* {
        const StateProp& p = kStateProps[K];
        O a = agent(self);
        if (a.is_none()) return py::bool_(p.negate).release().ptr();
        if (apptaskagent::AppTaskAgent* ag = apptaskagent::exact_part(a)) {
            // Takes its own reference to the user task, so that it stays alive through the query
            // even if the agent lets go of it.
            O ut = ag->ut;
            if (ut.is_none()) return py::bool_(p.negate).release().ptr();
            if (apptask::AppTask* t = apptask::exact_part(ut)) {
                // For isDetachedFromFW the row asks kAttached with `negate` set: an attached user
                // task gives true from the query and False to the caller.
                const bool r = apptask::query(*t, p.q);
                return py::bool_(p.negate ? !r : r).release().ptr();
            }
        }
        // Reached when the agent or its user task is not of the exact engine class. The name asked
        // for is the property's own, so the answer is returned as it comes and must not be
        // inverted again.
        return O(a.attr(p.name)).release().ptr();
    });
}

/// taskUID (K 0) and taskConfig (K 1): an exact agent of an exact user task read in C++, any
/// other agent asked by name.
template <int K>
PyObject* link_entry(PyObject*, PyObject* self) {
    return public_entry([&]() -> PyObject* {
        // Indexed by K and in the same order as the names in def_link. The two have to stay in
        // step, or a property would answer with the other one's value on the by-name path.
        static const char* const kNames[2] = {"taskUID", "taskConfig"};
        O a = agent(self);
        if (a.is_none()) return py::none().release().ptr();
        if (apptaskagent::AppTaskAgent* ag = apptaskagent::exact_part(a)) {
            O ut = ag->ut;
            if (ut.is_none()) return py::none().release().ptr();
            // A user task that isn't exact falls through to the by-name question below, so a
            // derived class that answers these properties itself is respected.
            if (apptask::AppTask* t = apptask::exact_part(ut))
                return (K == 0 ? apptask::task_uid(*t) : apptask::task_config(*t)).release().ptr();
        }
        return O(a.attr(kNames[K])).release().ptr();
    });
}

template <int K>
void def_link(ClassBuilder& b) {
    // CPython stores the pointer to this definition and does not copy it, so it must outlive the
    // function object. Being static inside a template, each K has one of its own.
    static PyMethodDef def = {K == 0 ? "taskUID" : "taskConfig", &link_entry<K>, METH_O, nullptr};
    O fget = py::reinterpret_steal<O>(PyCFunction_NewEx(&def, nullptr, nullptr));
    if (!fget) throw py::error_already_set();
    // `getter` returns a new property built from the interface's, with this getter in place of the
    // old one. The property on _IXTask itself is unchanged.
    b.attr(def.ml_name, g_xtask_if.get().attr(def.ml_name).attr("getter")(fget));
}

template <int K>
void def_state(ClassBuilder& b) {
    // Static for the same reason as in def_link: the function object made from it goes on pointing
    // to it. The name is read from the table row K.
    static PyMethodDef def = {kStateProps[K].name, &state_entry<K>, METH_O, nullptr};
    O fget = py::reinterpret_steal<O>(PyCFunction_NewEx(&def, nullptr, nullptr));
    if (!fget) throw py::error_already_set();
    b.attr(def.ml_name, g_xtask_if.get().attr(def.ml_name).attr("getter")(fget));
}

// Expands to one def_state call per row, evaluated from left to right, so the properties are added
// in table order: def_state<0> for isAttachedToFW up to def_state<13> for isSyncTask.
template <int... K>
void def_states(ClassBuilder& b, std::integer_sequence<int, K...>) {
    (def_state<K>(b), ...);
}

// SendMessage and BroadcastMessage: host methods that parse their own arguments.
fastargs::Signature* g_send_sig = nullptr;
// Both signatures are null until def_sends creates them: their defaults include the DontCare
// object, which exists only once `quarvex` has been imported. They then stay for the life of the
// process.
fastargs::Signature* g_bcast_sig = nullptr;

/// SendMessage (Bcast false) and BroadcastMessage (true): an exact agent serves it in C++; any
/// other agent is asked by name, with the first argument by position and the rest by keyword.
template <bool Bcast>
PyObject* send_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const fastargs::Signature& sig = *(Bcast ? g_bcast_sig : g_send_sig);
    // Room for the four parameters of SendMessage; BroadcastMessage has three and leaves the last
    // slot untouched, which is why its branch below must not read a[3].
    PyObject* a[4];
    return public_entry([&]() -> PyObject* {
        // A null result tells the interpreter that an exception is set, so parsing must have set
        // one when it reports failure. It comes before the agent is looked up: wrong arguments
        // raise even on a task without an agent.
        if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
        O ag = agent(self);
        // 0 is the documented answer for "no message was sent", so a task without an agent reports
        // the same as a refused send.
        if (ag.is_none()) return py::int_(0).release().ptr();
        if (apptaskagent::AppTaskAgent* p = apptaskagent::exact_part(ag))
            return (Bcast ? apptaskagent::broadcast_message(*p, a[0], a[1], a[2])
                          : apptaskagent::send_message(*p, a[0], a[1], a[2], a[3]))
                .release()
                .ptr();
        py::dict kw;
        // Starts at 1 because the first argument goes by position. SendMessage passes msgLabelID_,
        // msgClusterID_ and msgPayload_ by keyword, BroadcastMessage msgClusterID_ and
        // msgPayload_; defaults have been filled in by then and are passed explicitly.
        for (std::size_t i = 1; i < sig.params.size(); ++i)
            if (PyDict_SetItem(kw.ptr(), sig.interned[i], a[i]) < 0) throw py::error_already_set();
        H name = Bcast ? NM("BroadcastMessage") : NM("SendMessage");
        return O(ag.attr(name)(H(a[0]), **kw)).release().ptr();
    });
}

// Takes the finished class, as a method descriptor is created for an existing type. It has to run
// before pass_override, whose list includes both names.
void def_sends(H cls) {
    PyObject* dc = g_dont_care.get().ptr();
    // Parameter order matters: it is the order of the slots in send_entry's array and so of the
    // arguments handed to the agent. rxTask_ has no default here and the other three have one.
    g_send_sig = new fastargs::Signature(
        "SendMessage", {{"rxTask_"}, {"msgLabelID_", dc}, {"msgClusterID_", dc}, {"msgPayload_", Py_None}});
    g_bcast_sig =
        new fastargs::Signature("BroadcastMessage", {{"msgLabelID_"}, {"msgClusterID_", dc}, {"msgPayload_", Py_None}});
    // Static because the descriptors keep pointers into this array. The flags must match
    // send_entry's parameter list (vector of arguments, count, keyword names), or the interpreter
    // would call it with the wrong layout.
    static PyMethodDef defs[] = {
        {"SendMessage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&send_entry<false>)),
         METH_FASTCALL | METH_KEYWORDS,
         "Sends a message to rxTask_ (label and cluster DontCare, no payload by default): its unique number, or 0."},
        {"BroadcastMessage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&send_entry<true>)),
         METH_FASTCALL | METH_KEYWORDS,
         "Broadcasts a message with label msgLabelID_ (cluster DontCare, no payload by default): its unique "
         "number, or 0."}};
    for (PyMethodDef& def : defs) {
        // The descriptor binds to a task like a Python method and refuses a `self` that is not an
        // instance of the class, so send_entry can count on getting a task object.
        O descr = py::reinterpret_steal<O>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
        if (!descr) throw py::error_already_set();
        cls.attr(def.ml_name) = descr;
    }
}

// Also called by main_task_init with its prepared configuration. The agent is stored last: if an
// earlier step raises, the object has no agent and its members give their neutral answers.
void xtask_init(H self, O taskConfig_) {
    g_xtask_if.get().attr("__init__")(self);
    // A missing configuration is replaced by a new default one before the agent is made, so the
    // agent's constructor doesn't see None from here.
    if (taskConfig_.is_none()) taskConfig_ = g_cfg_cls.get()();
    O a = g_agent_cls.get()(self, taskConfig_);
    // The mangled form of `__a` in class `_XTask`, the same field that agent() reads. A subclass
    // that uses `__a` itself gets a different mangled name and doesn't overwrite it.
    self.attr("_XTask__a") = a;
}

/// The phase callbacks' defaults of _XTask: each logs that it has nothing to do and answers the
/// command that moves the task on.
void def_phase_defaults(ClassBuilder& b) {
    // Shared by the setup and run defaults, which accept any arguments. This list only feeds the
    // signature shown to inspect; what a call accepts is decided by the lambda's own parameters.
    const SigSpec any_args = signature({{"args_", "VAR_POSITIONAL"}, {"kwargs_", "VAR_KEYWORD"}});
    b.attr(
        "SetUpXTask", phase_default("_XTask", "SetUpXTask", any_args, [](H, py::args, py::kwargs) {
            logfront::log_warning(py::str("Default impl of the setup phase, nothig to do, continue with run phase."));
            return xcmd(2);
        }));
    // Answering STOP ends the run phase after its first cycle, so a task that doesn't override
    // RunXTask doesn't cycle on, logging the warning each time.
    b.attr("RunXTask", phase_default("_XTask", "RunXTask", any_args, [](H, py::args, py::kwargs) {
               logfront::log_warning(py::str(
                   "Default impl of the run phase, nothig to do, continue with teardown phase (if configured)."));
               return xcmd(1);
           }));
    // Takes the task and nothing else, in line with the empty parameter list, so a call with extra
    // arguments raises TypeError.
    b.attr("TearDownXTask", phase_default("_XTask", "TearDownXTask", signature({}), [](H) {
               logfront::log_warning(py::str("Default impl of the tear down phase, nothig to do."));
               return xcmd(1);
           }));
    b.attr("ProcessExternalMessage",
           phase_default(
               "_XTask", "ProcessExternalMessage", signature({{"xmsg_", "POSITIONAL_OR_KEYWORD"}}),
               [](H, H) {
                   logfront::log_warning(
                       py::str("Default impl of the callback for processing of external messages, nothig to do."));
                   return xcmd(1);
               },
               py::arg("self"), py::arg("xmsg_")));
}

/// _XTask's read-only properties: the interface's own property objects with getters that ask the
/// task's agent.
void def_task_properties(ClassBuilder& b) {
    // Each property is the interface's own property object with this class's getter.
    auto prop = [&b](const char* name, auto&& getter) {
        // The getter is wrapped as a public function first, so that reading a property counts as
        // engine code like a method call does, and is then placed into a copy of the interface's
        // property.
        b.attr(name, g_xtask_if.get().attr(name).attr("getter")(
                         PublicMembers<ClassBuilder&>::function(getter, py::name(name))));
    };
    auto fwd = [&prop](const char* name) {
        // Copied because the getter is stored and called long after `name` has gone out of scope.
        std::string n(name);
        prop(name, [n](H self) -> O { return agent_attr(self, py::str(n)); });
    };
    // Boolean queries give False and not None without an agent, so the answer keeps its type. The
    // properties bound through `fwd` have no such neutral value and answer None.
    prop("isFirstRunPhaseIteration",
         [](H self) -> O { return agent_attr(self, NM("isFirstRunPhaseIteration"), py::bool_(false)); });
    def_link<0>(b);
    for (const char* n : {"taskName", "aliasName", "taskCompoundUID"}) fwd(n);
    // -1 can't be mistaken for a real iteration number, whereas 0 could be.
    prop("currentRunPhaseIterationNo",
         [](H self) { return agent_attr(self, NM("currentRunPhaseIterationNo"), py::int_(-1)); });
    // Without an agent this is False, as is the next one: an object that has no task behind it is
    // not reported as free of errors.
    prop("isErrorFree", [](H self) { return agent_attr(self, NM("isErrorFree"), py::bool_(false)); });
    prop("isFatalErrorFree", [](H self) { return agent_attr(self, NM("isFatalErrorFree"), py::bool_(false)); });
    fwd("currentError");
    prop("isMainTask", [](H self) { return agent_attr(self, NM("isMainTask"), py::bool_(false)); });
    def_link<1>(b);
}

/// _XTask's operations: each forwarded to the task's agent, with the neutral answer without one.
void def_task_operations(PublicMembers<ClassBuilder&> b) {
    const O N = py::none();
    // Positional and keyword arguments are handed on whole to start_task, to become the setup
    // phase's arguments. Nothing is checked here, so a name that SetUpXTask doesn't know is not
    // caught at this point.
    b.def("Start", [](H self, py::args args, py::kwargs kwargs) -> O {
        O a = agent(self);
        if (a.is_none()) return py::bool_(false);
        return apptaskagent::start_task(a, std::move(args), std::move(kwargs));
    });
    // These four share one shape: no arguments, the agent's answer returned unchanged, and False
    // without an agent. An operation with another neutral answer needs a binding of its own, as
    // TriggerExternalQueueProcessing has.
    for (const char* n : {"Stop", "Cancel", "SelfCheck", "ClearCurrentError"}) {
        std::string name(n);
        b.def(n, [name](H self) -> O {
            O a = agent(self);
            return a.is_none() ? O(py::bool_(false)) : O(a.attr(name.c_str())());
        });
    }
    b.def(
        "Join",
        [](H self, H maxWaitTime_) -> O {
            O a = agent(self);
            return a.is_none() ? O(py::bool_(false)) : O(a.attr(NM("Join"))(maxWaitTime_));
        },
        py::arg("maxWaitTime_") = N);
    // Returns nothing in either case, so the caller can't tell from the result whether there was
    // an agent to detach.
    b.def("DetachFromFW", [](H self) {
        O a = agent(self);
        if (!a.is_none()) a.attr(NM("DetachFromFW"))();
    });
    // The flag is passed to the agent by keyword, so the agent's parameter must be named
    // `bDeserialize_`. Its value goes through as given, without conversion to a bool.
    b.def(
        "GetTaskOwnedData",
        [](H self, H bDeserialize_) -> O {
            O a = agent(self);
            if (a.is_none()) return py::none();
            return kwcall(a.attr(NM("GetTaskOwnedData")), {{NM("bDeserialize_"), bDeserialize_}});
        },
        py::arg("bDeserialize_") = true);
    // The data goes by position and the flag by keyword. Without an agent there is nowhere to keep
    // the data: it is not stored and no error is raised.
    b.def(
        "SetTaskOwnedData",
        [](H self, H taskOwnedData_, H bSerialize_) {
            O a = agent(self);
            if (!a.is_none())
                kwcall(a.attr(NM("SetTaskOwnedData")), {{NM("bSerialize_"), bSerialize_}},
                       py::make_tuple(taskOwnedData_));
        },
        py::arg("taskOwnedData_"), py::arg("bSerialize_") = false);
    // Without an agent the answer is -1, the value documented for a refused call; 0 would read as
    // a queue that was processed and found empty.
    b.def("TriggerExternalQueueProcessing", [](H self) -> O {
        O a = agent(self);
        return a.is_none() ? O(py::int_(-1)) : O(a.attr(NM("TriggerExternalQueueProcessing"))());
    });
    // Errors are set on the agent; without one the call does nothing. The EC forms below have a
    // loop of their own because they take a second argument, the error code, which is required.
    for (const char* n : {"SetError", "SetFatalError"}) {
        std::string name(n);
        b.def(
            n,
            [name](H self, H errorMsg_) {
                O a = agent(self);
                if (!a.is_none()) a.attr(name.c_str())(errorMsg_);
            },
            py::arg("errorMsg_"));
    }
    for (const char* n : {"SetErrorEC", "SetFatalErrorEC"}) {
        std::string name(n);
        b.def(
            n,
            [name](H self, H errorMsg_, H errorCode_) {
                O a = agent(self);
                if (!a.is_none()) a.attr(name.c_str())(errorMsg_, errorCode_);
            },
            py::arg("errorMsg_"), py::arg("errorCode_"));
    }
    b.def(
        "SelfCheckSleep",
        [](H self, H sleepTime_) -> O {
            O a = agent(self);
            return a.is_none() ? O(py::bool_(false)) : O(a.attr(NM("SelfCheckSleep"))(sleepTime_));
        },
        py::arg("sleepTime_") = N);
    b.def("ToString", [](H self) -> O {
        O a = agent(self);
        return a.is_none() ? O(py::str("")) : O(a.attr(NM("ToString"))());
    });
}

// The order of steps matters: the builder collects members first, finish() creates the type,
// def_sends adds two methods that need a finished type, and pass_override then finds every listed
// name in the class's own dictionary.
void bind_xtask(py::module_& m) {
    ClassBuilder b(m, "_XTask", py::make_tuple(g_xtask_if.get()));
    b.attr("__doc__", py::str("The public task class: application tasks derive from it."));
    def_phase_defaults(b);
    def_states(b, std::make_integer_sequence<int, sizeof(kStateProps) / sizeof(kStateProps[0])>());
    public_members(b).def_init(&xtask_init, py::arg("taskConfig_") = py::none());
    def_task_properties(b);
    def_task_operations(public_members(b));
    O cls = b.finish();
    def_sends(cls);
    pass_override(
        cls, {"Start", "Stop", "Cancel", "Join", "DetachFromFW", "GetTaskOwnedData", "SetTaskOwnedData", "SendMessage",
              "BroadcastMessage", "TriggerExternalQueueProcessing", "ClearCurrentError", "SetError", "SetErrorEC",
              "SetFatalError", "SetFatalErrorEC", "SelfCheck", "SelfCheckSleep", "ToString"});
    // bind_main_task uses this as its base class, so it has to run after this function.
    g_xtask_cls.set(cls);
}

// ---------------------------------------------------------------------------------------
// _XMainTask

void main_task_init(H self, O taskConfig_) {
    // Starts as the caller's object. An invalid configuration, or an object that is no
    // configuration at all, matches neither branch below and reaches the agent's constructor
    // unchanged, where it is dealt with.
    O cfg = taskConfig_;
    if (isinst(taskConfig_, g_ext.get())) {
        // An extended configuration is marked in place and not wrapped a second time, so the
        // caller's own object changes. The mark is set only on one that is valid and not marked
        // yet.
        if (is(taskConfig_, NM("isValid")) && !is(taskConfig_, NM("isMainTask")))
            taskConfig_.attr(NM("_SetMainXTask"))(py::bool_(true));
    } else if (taskConfig_.is_none() || (isinst(taskConfig_, g_cfg_if.get()) && is(taskConfig_, NM("isValid")))) {
        // None and any other valid configuration are put into a new extended configuration whose
        // second argument marks it as the main task's. From here on `cfg` is no longer the object
        // the caller passed.
        cfg = g_ext.get()(taskConfig_, py::bool_(true));
    }
    // Tests the original argument, so the settings below apply only when the caller gave no
    // configuration. `XMainTask()` thus ends up synchronous with a frequency of 0, a single cycle,
    // while a configuration that was passed in keeps its own values.
    if (isinst(cfg, g_cfg_if.get()) && is(cfg, NM("isValid")) && taskConfig_.is_none()) {
        cfg.attr("isSyncTask") = py::bool_(true);
        cfg.attr("runPhaseFrequencyMS") = py::int_(0);
    }
    // `cfg` is not None by now, as None was replaced above, so xtask_init doesn't create a default
    // configuration that would lack the main-task mark.
    xtask_init(self, cfg);
}

void bind_main_task(py::module_& m) {
    ClassBuilder b(m, "_XMainTask", py::make_tuple(g_xtask_cls.get()));
    b.slots({}).attr("__doc__", py::str("The public class of the application's main task."));
    public_members(b).def_init(&main_task_init, py::arg("taskConfig_") = py::none());
    // The class isn't kept in a variable here; RV_MODULE fetches it from the module by name when
    // it adds the help texts.
    b.finish();
}

// ---------------------------------------------------------------------------------------
// Help texts: the public classes under their public names (quarvex.XTask, ...), what each member
// does and answers. The task's queries take their texts from the interface's property objects.

void document_config(H cls) {
    docs::present_as(cls, "quarvex", "XTaskConfig");
    docs::cls(cls, "()",
              "The configuration of an application task, handed to XTask(taskConfig_): its phases, queues, "
              "run-phase cycle and alias name. It can be changed until a task is made with it (then isFrozen; a "
              "change to a frozen configuration is reported and changes nothing).\n\n"
              "With isExternalQueueBlocking the task waits on its external queue instead of cycling: it has no "
              "run phase, so RunXTask is never called (isRunPhaseEnabled answers False) and the task works in "
              "ProcessExternalMessage alone; a first message it sends goes in SetUpXTask (with "
              "isSetupPhaseEnabled), or the first message comes from another task.\n\n"
              "A value the configuration refuses (for example a negative runPhaseFrequencyMS, a "
              "runPhaseMaxProcessingTimeMS below 1, an empty alias name or one with blanks, isSyncTask together "
              "with isExternalQueueBlocking) is reported and makes the configuration invalid for good: isValid "
              "answers False, every setting reads as cleared (the settable flags False, aliasName and "
              "runPhaseMaxProcessingTimeMS None, runPhaseFrequencyMS -1), later values are ignored without a "
              "report, and a task made with it is refused (reported) and does not start. Make a new configuration "
              "then.");
    // One row for each property in kCfgHead and kCfgTail. These texts describe rules that the
    // engine configuration enforces, so a change of its limits has to be repeated here.
    const std::pair<const char*, const char*> props[] = {
        {"isValid", "Whether the configuration is usable: a bool (False for good once a value was refused)."},
        {"isFrozen", "Whether the configuration is fixed (a task was made with it): a bool."},
        {"isMainTask", "Whether it configures the application's main task: a bool."},
        {"isPrivilegedTask", "Whether the task is privileged (settable, a bool)."},
        {"isSyncTask",
         "Whether the task is synchronous: it runs in the thread that starts it, Start() returns when it has "
         "ended (settable, a bool)."},
        {"aliasName", "The task's alias name (settable, a str)."},
        {"isRunPhaseEnabled", "Whether the task has a run phase: a bool."},
        {"isSetupPhaseEnabled", "Whether the task's setup phase runs (settable, a bool)."},
        {"isTeardownPhaseEnabled", "Whether the task's teardown phase runs (settable, a bool)."},
        {"isInternalQueueEnabled", "Whether the task has an internal message queue: a bool."},
        {"isExternalQueueEnabled",
         "Whether the task has an external message queue, served by ProcessExternalMessage (settable, a bool)."},
        {"isExternalQueueBlocking",
         "Whether the external queue blocks until a message comes instead of cycling; the task then has no run "
         "phase: RunXTask is never called (settable, a bool)."},
        {"isCyclicRunPhase", "Whether the run phase runs in cycles: a bool."},
        {"isSingleCycleRunPhase", "Whether the run phase runs once: a bool."},
        {"runPhaseFrequencyMS",
         "The run-phase cycle in milliseconds (settable: an int counts milliseconds, a float seconds rounded "
         "up to whole milliseconds, as for the time limits: 0.0004 is 1, a negative value is refused; 0 or 0.0: "
         "a single cycle)."},
        {"runPhaseMaxProcessingTimeMS",
         "The longest processing time of one run-phase cycle in milliseconds (settable: an int counts "
         "milliseconds, a float seconds rounded up to whole milliseconds, so 0.0001 is 1; at least 1 (0 and 0.0 "
         "are refused) and no longer than the longest wait, threading.TIMEOUT_MAX)."},
    };
    // The empty parameter text marks a property; static queries pass "()" and methods a list that
    // begins with self.
    for (auto [name, text] : props) docs::member(cls, name, "", text);
    docs::member(cls, "GetDefaultRunPhaseFrequencyMS", "()", "The default run-phase cycle in milliseconds, an int.");
    docs::member(cls, "GetDefaultRunPhaseMaxProcessingTimeMS", "()",
                 "The default longest processing time of one run-phase cycle in milliseconds, an int.");
    docs::member(cls, "CloneProfile", "(self)",
                 "A new XTaskConfig with a copy of the configuration's settings (frozen when this one is), which a "
                 "task takes as any configuration; later changes to either leave the other as it is. None for an "
                 "invalid configuration.");
    docs::member(cls, "ToString", "(self)", "The configuration as text, a str (what str() gives).");
    docs::member(cls, "__init__", "(self)", "A new configuration with the default settings.");
    // The configuration's interface (what other configurations inherit).
    docs::member(g_cfg_if.get(), "ToString", "(self)", "The configuration as text, a str.");
}

void document_task(H cls) {
    docs::present_as(cls, "quarvex", "XTask");
    docs::cls(cls, "(taskConfig_=None)",
              "An application task: derive from it and give the phases the task needs.\n\n"
              "taskConfig_: an XTaskConfig (None: the defaults, a cyclic run phase).\n\n"
              "The phases are methods of the subclass, each answering an EExecutionCmdID: SetUpXTask(*args, "
              "**kwargs) gets Start()'s arguments; RunXTask() runs once per cycle (CONTINUE: another cycle, "
              "STOP: the run phase ends); TearDownXTask() ends the task; ProcessExternalMessage(xmsg_) gets each "
              "message of the external queue (an IMessage). Each runs on the task's own thread. The "
              "configuration enables them: SetUpXTask is called only with isSetupPhaseEnabled, TearDownXTask "
              "only with isTeardownPhaseEnabled (both False by default), ProcessExternalMessage only with "
              "isExternalQueueEnabled or isExternalQueueBlocking, and RunXTask never with "
              "isExternalQueueBlocking. A call refused by the framework is reported and gets the neutral answer "
              "(False, None, 0).");
    struct Method {
        const char *name, *params, *text;
    };
    // The parameter texts are written by hand and nothing compares them with the bindings. A
    // changed default or name in def_task_operations or def_sends has to be changed here as well.
    const Method methods[] = {
        {"Start", "(self, *args, **kwargs)",
         "Starts the task; the arguments go to its setup phase. Answers whether it started, a bool."},
        {"Stop", "(self)", "Asks the task to stop after its current cycle. Answers whether it was asked, a bool."},
        {"Cancel", "(self)", "Cancels the task. Answers whether it was canceled, a bool."},
        {"Join", "(self, maxWaitTime_=None)",
         "Waits for the task's end, at most maxWaitTime_ (None or 0: no limit; an int counts milliseconds, a "
         "float seconds). Answers whether it ended, a bool."},
        {"DetachFromFW", "(self)", "Detaches the task from the framework. Answers None."},
        {"GetTaskOwnedData", "(self, bDeserialize_=True)",
         "The data the task keeps (see SetTaskOwnedData), deserialised first when bDeserialize_; None "
         "without."},
        {"SetTaskOwnedData", "(self, taskOwnedData_, bSerialize_=False)",
         "Keeps taskOwnedData_ with the task, serialised first when bSerialize_. Answers None."},
        {"TriggerExternalQueueProcessing", "(self)",
         "Processes the task's external queue now (from the task's own thread). Answers the number of "
         "messages processed, an int; -1 when refused."},
        {"ClearCurrentError", "(self)",
         "Clears the task's current error; only the task itself may (a call from any other thread, the main "
         "thread too, is reported, clears nothing and answers False). Answers whether it was cleared, a bool."},
        {"SetError", "(self, errorMsg_)",
         "Sets an error of the task with the message errorMsg_ (from the task's own thread; a call from any "
         "other thread, the main thread too, is reported and sets nothing). Answers None."},
        {"SetErrorEC", "(self, errorMsg_, errorCode_)",
         "Sets an error of the task with a message and an error code (an int), from the task's own thread as "
         "SetError. Answers None."},
        {"SetFatalError", "(self, errorMsg_)",
         "Sets a fatal error of the task: it ends the task and leads to the framework's coordinated "
         "shutdown. From the task's own thread as SetError. Answers None."},
        {"SetFatalErrorEC", "(self, errorMsg_, errorCode_)",
         "Sets a fatal error of the task with a message and an error code (an int), from the task's own "
         "thread as SetError. Answers None."},
        {"SelfCheck", "(self)", "Whether the task may go on (no stop, cancel or failure pending): a bool."},
        {"SelfCheckSleep", "(self, sleepTime_=None)",
         "Self-checks, sleeps sleepTime_ (None: 20 ms; an int counts milliseconds, a float seconds) and "
         "self-checks again. Answers whether the task may go on, a bool; False at once when the first check "
         "fails or the time is no time above 0 (True and False are none) or longer than the longest wait "
         "(threading.TIMEOUT_MAX); a stop or cancel request of the task, or StopQvxFW() from any thread, ends "
         "the sleep early with False."},
        {"ToString", "(self)", "The task as text, a str; empty without a task."},
        {"SendMessage",
         "(self, rxTask_, msgLabelID_=quarvex.EXmsgPredefinedID.DontCare, "
         "msgClusterID_=quarvex.EXmsgPredefinedID.DontCare, msgPayload_=None)",
         "Sends a message from the calling thread's task to rxTask_ (a task or its taskUID) with a label, a "
         "cluster and an XPayload. Answers the message's unique number, an int; 0 when none was sent."},
        {"BroadcastMessage", "(self, msgLabelID_, msgClusterID_=quarvex.EXmsgPredefinedID.DontCare, msgPayload_=None)",
         "Broadcasts a message from the calling thread's task. Answers the message's unique number, an int; "
         "0 when none was sent."},
        {"__init__", "(self, taskConfig_=None)", "A new task with the configuration taskConfig_."},
    };
    for (const Method& mt : methods) docs::member(cls, mt.name, mt.params, mt.text);
    // Kept apart from the methods because these members are PhaseDefault objects, whose text lives
    // in a field of their C++ part.
    const std::pair<const char*, const char*> phases[] = {
        {"SetUpXTask",
         "The setup phase: runs once before the run phase, with Start()'s arguments; answers an EExecutionCmdID "
         "(CONTINUE: on to the run phase). Called only when the task's configuration sets isSetupPhaseEnabled "
         "(False by default): without it an override is never called. Override it where the task needs one; "
         "this default logs a warning and answers CONTINUE."},
        {"RunXTask",
         "The run phase: runs once per cycle (runPhaseFrequencyMS of the configuration); answers CONTINUE for "
         "another cycle or STOP to end the run phase. A task whose configuration sets isExternalQueueBlocking "
         "has no run phase: this is never called then. Override it; this default logs a warning and answers "
         "STOP."},
        {"TearDownXTask",
         "The teardown phase: runs once when the run phase has ended. Called only when the task's "
         "configuration sets isTeardownPhaseEnabled (False by default): without it an override is never "
         "called. This default logs a warning and answers STOP."},
        {"ProcessExternalMessage",
         "Processes one message of the task's external queue, xmsg_ (an IMessage, valid during the call); "
         "answers an EExecutionCmdID. Called only for a task whose configuration sets isExternalQueueEnabled or "
         "isExternalQueueBlocking. Override it for such a task; this default logs a warning and answers STOP."},
    };
    // Converting the class's dictionary view gives a new dict with the same member objects.
    // Writing to a PhaseDefault found in it therefore changes the one on the class.
    py::dict own = cls.attr("__dict__");
    // The cast requires that the entry is still a PhaseDefault and raises otherwise, so a phase
    // default that is replaced by an ordinary function needs its text set another way.
    for (auto [name, text] : phases) py::cast<PhaseDefault&>(own[name]).doc = py::str(text);
    // These three get a text of their own here; it has to be set after bind_xtask has put the
    // class's property objects in place.
    docs::member(cls, "isAborting", "", "Whether the task is aborting: a bool.");
    docs::member(cls, "isMainTask", "", "Whether the task is the application's main task: a bool.");
    docs::member(cls, "taskConfig", "", "The task's configuration, a read-only ITaskProfile; None without a task.");
}

void document_main_task(H cls) {
    docs::present_as(cls, "quarvex", "XMainTask");
    docs::cls(cls, "(taskConfig_=None)",
              "The application's main task, one per process: an XTask whose configuration is marked as the main "
              "task's. Without a configuration it is synchronous (Start() runs it in the calling thread) with a "
              "single run cycle.");
    docs::member(cls, "__init__", "(self, taskConfig_=None)", "A new main task with the configuration taskConfig_.");
}
}  // namespace

// Tells other units whether `cls` is the public configuration class with its own static query
// still in place, so that they may use the engine's constant without calling Python. `freq` true
// asks about the frequency, false about the longest processing time.
bool own_run_phase_default(py::handle cls, bool freq) {
    rv::assert_gil_held();
    // The member set was declared for the exact class, so a subclass gets false even if it
    // inherits the query unchanged; the caller then has to ask it by name.
    return g_cfg_members.type_keeps(cls, rv::NativeMembers::bit(freq ? kDefaultFreq : kDefaultMaxTime));
}

// Imports and keeps the collaborating classes first, then binds, then documents. The binding
// functions use the kept objects at once, for example _IXTask as the base of _XTask and DontCare
// as a default argument.
RV_MODULE(m) {
    py::module_ qvx = py::module_::import("quarvex");
    g_xcmd.set(qvx.attr("EExecutionCmdID"));
    g_override.set(qvx.attr("override"));
    g_dont_care.set(qvx.attr("EXmsgPredefinedID").attr("DontCare"));
    py::module_ ifx = py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi");
    g_xtask_if.set(ifx.attr("_IXTask"));
    g_cfg_if.set(ifx.attr("_ITaskConfig"));
    g_cfg_impl.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmt.api.xtaskconfimpl").attr("_XTaskConfImpl"));
    g_agent_cls.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmt.utask.apptaskagent").attr("_AppTaskAgent"));
    g_ext.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmt.xtaskconfext").attr("_XTaskConfExt"));
    // The four calls depend on each other from top to bottom: _XTask's callbacks need the phase
    // class and _XMainTask needs _XTask as its base.
    bind_config(m);
    bind_phase_default(m);
    bind_xtask(m);
    bind_main_task(m);
    // Help texts come after all classes exist, since they are attached to finished members and
    // present the classes under their public names.
    document_config(g_cfg_cls.get());
    document_task(g_xtask_cls.get());
    document_main_task(m.attr("_XMainTask"));
    // the message API manager reads an application task object whose class keeps these
    // properties in C++
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgchiefimpl");
    // Done last, with the class complete, and after the import above has made sure that the
    // receiving module is initialised.
    xmsgchiefimpl::register_xtask_class(g_xtask_cls.get());
}

}  // namespace rv::gwimplae
