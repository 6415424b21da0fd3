// Callback scenarios: the module redovurava._qrte._duv.fwssys.fwmt.xcbscenario.
//
// An rc task hands its phases and its message processing over as callbacks: up to five single
// callables (run, setup, teardown, external messages, internal messages), or one phased
// instance (or its class) whose methods of fixed names serve as them. _XCbScenario resolves
// what the application gave into callback records, _XCallback, one per callback found, each
// owning the _CoreCallable of its callable; it refuses the same callable under two kinds,
// counts each callable's parameters against what its phase passes (specific form: the phase's
// arguments; generic form: the rc task object first), and accepts only the combinations of
// callbacks that fit the kind of task (message task, blocking external queue, internal
// queues). _EXCallbackID names the five callbacks; the records keep the order run, setup,
// teardown, external, internal.
//
// Bad application input never raises here: it is reported (a UE_ code through _XLogErrorEC,
// an internal inconsistency as a VFE_ code through _LogOEC) and leaves an invalid scenario,
// whose queries answer their neutral values (False, 0, None). That includes a single callback
// for which no wrapper results: the scenario is refused, whatever was collected before it,
// rather than going on silently without it and the callbacks after it. Exceptions of the
// application's callables are not caught, except those raised by constructing a phased class
// (reported; a keyboard interrupt passes), and a callable whose signature the host cannot
// read counts as one whose parameters do not fit.
//
// The methods that a phased instance inherits unchanged from the public interfaces IPhasedXF
// and IPhasedXFRef are recognised by the head of their qualified name and not taken. Records
// are callable with the arguments of the callback (vectorcall for direct instances); the
// scenario only reads its members between construction and clean-up and takes no lock.
#include "redovurava/_qrte/_duv/fwssys/fwmt/xcbscenario.hpp"

#include <cstring>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/corecallable.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/sigprobe.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/tid.hpp"

namespace rv::xcbscenario {

int XCallback::traverse(visitproc visit, void* arg) {
    Py_VISIT(id.ptr());
    Py_VISIT(cbif.ptr());
    Py_VISIT(bg.ptr());
    return 0;
}

void XCallback::clear() {
    id = py::none();
    cbif = py::none();
    bg = py::none();
}

int XCbScenario::traverse(visitproc visit, void* arg) {
    Py_VISIT(a.ptr());
    Py_VISIT(i.ptr());
    return 0;
}

void XCbScenario::clear() {
    a = py::none();
    i = py::none();
}

namespace {

using O = py::object;
using H = py::handle;

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwmt.xcbscenario";
constexpr int kIdCount = 5;

Kept g_ids[kIdCount];
Kept g_id_cls, g_rec_cls, g_scn_cls;
Kept g_base_class_names;  ///< the class-level list of the two interface class names
PyTypeObject* g_rec_type = nullptr;
PyTypeObject* g_scn_type = nullptr;

/// The record's members answered in C++ (its id, its generic flag and its call). For the exact
/// class only: the call goes through the wrapper that the exact class's instances hold.
enum RecordMember { kRecId, kRecGeneric, kRecCall };
rv::NativeMembers g_rec_members("_XCallback", {"callbackID", "isGeneric", "__call__"},
                                rv::NativeMembers::Classes::exact);
/// The scenario's queries answered in C++ (in the order of CallbackID for the callbacks). For
/// the exact class only: a callback query walks the exact records' list directly.
enum ScenarioMember {
    kScnSetup,
    kScnRun,
    kScnTeardown,
    kScnProcExtMsg,
    kScnProcIntMsg,
    kScnValid,
    kScnGeneric,
    kScnInst
};
rv::NativeMembers g_scn_members("_XCbScenario",
                                {"setupCallback", "runCallback", "teardownCallback", "procExtMsgCallback",
                                 "procIntMsgCallback", "isValid", "isGeneric", "phasedXFInst"},
                                rv::NativeMembers::Classes::exact);
constexpr uint64_t bit(int m) { return rv::NativeMembers::bit(m); }

O text(tid::Id id) { return coretdbengine::get_text(id); }

template <class... A>
O fmt(tid::Id id, A&&... a) {
    return text(id).attr("format")(std::forward<A>(a)...);
}

void report(ec::Code code, H msg) { logfront::xlog_error_ec(coreerrorcodes::code(code), msg); }

O space_joined(const py::list& texts) {
    return basetypes::common_defines().attr("_CHAR_SIGN_SPACE").attr("join")(texts);
}

py::list texts_of(std::initializer_list<tid::Id> ids) {
    py::list l;
    for (tid::Id id : ids) l.append(text(id));
    return l;
}

O id_member(CallbackID id) { return py::reinterpret_borrow<O>(g_ids[static_cast<int>(id)].get()); }

/// One callback kind: its record id, the name of the method a phased instance offers for it
/// and the name of its construction parameter. In the order of the records.
struct Kind {
    CallbackID id;
    const tid::Id* method;
    const tid::Id* param;
};
const Kind kKinds[kIdCount] = {
    {CallbackID::kRun, &tid::eLogMsg_XRCTAgent_CB_NAME_RUN, &tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_001},
    {CallbackID::kSetup, &tid::eLogMsg_XRCTAgent_CB_NAME_SETUP, &tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_002},
    {CallbackID::kTeardown, &tid::eLogMsg_XRCTAgent_CB_NAME_TEARDOWN, &tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_003},
    {CallbackID::kProcExtMsg, &tid::eEUTaskApiID_ProcessExternalMessage, &tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_004},
    {CallbackID::kProcIntMsg, &tid::eEUTaskApiID_ProcessInternalMessage, &tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_005},
};

// ---------------------------------------------------------------------------------------
// _XCallback

/// The C++ part of a record: read directly for the exact class, cast for Python subclasses.
XCallback& rec(H self) {
    if (Py_TYPE(self.ptr()) == g_rec_type) return *pyinternals::simple_part<XCallback>(self.ptr());
    return self.cast<XCallback&>();
}

bool rec_invalid(const XCallback& r) { return r.id.is_none(); }

/// A query of the record's id by name (`isSetup`, ...); False for an invalid record.
bool id_is(H self, H query) {
    const XCallback& r = rec(self);
    if (rec_invalid(r)) return false;
    O id = r.id;
    return truth(id.attr(query));
}

/// A query of the record's wrapper by name; None for an invalid record.
O from_wrapper(H self, H query) {
    const XCallback& r = rec(self);
    if (rec_invalid(r)) return py::none();
    O w = r.cbif;
    return w.attr(query);
}

PyObject* rec_call_through(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);
Py_ssize_t g_vectorcall_offset = 0;  ///< offset of the vectorcall entry of direct instances

void init_record(H self, O id_, O cbif_, O bGeneric_) {
    basetypes2::init_root(self);
    XCallback& r = rec(self);
    r.bg = bGeneric_;
    r.id = id_;
    r.cbif = cbif_;
    if (Py_TYPE(self.ptr()) == g_rec_type) {
        vectorcallfunc f = &rec_call_through;
        std::memcpy(reinterpret_cast<char*>(self.ptr()) + g_vectorcall_offset, &f, sizeof f);
    }
}

/// The call of a direct instance: the wrapper gets the caller's arguments as they came.
PyObject* rec_call_through(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const XCallback& r = *pyinternals::simple_part<XCallback>(self);
    if (r.id.ptr() == Py_None) Py_RETURN_NONE;
    PyObject* w = r.cbif.ptr();
    Py_INCREF(w);  // kept: the callback may clean the record up while it runs
    PyObject* res = PyObject_Vectorcall(w, args, nargsf, kwnames);
    Py_DECREF(w);
    return res;
}

/// The type's call slot (instances of Python subclasses, and direct instances before their
/// __init__ ran).
PyObject* rec_call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return c_entry([&]() -> PyObject* {
        const XCallback& r = rec(self);
        if (rec_invalid(r)) Py_RETURN_NONE;
        O w = r.cbif;
        PyObject* res = PyObject_Call(w.ptr(), args, kwargs);
        if (!res) throw py::error_already_set();
        return res;
    });
}

/// The minimum parameter count and the ignore-tail flag of the record's phase and form.
std::pair<int, bool> expected_params(H id, bool generic) {
    if (truth(id.attr(NM("isTeardown")))) return {generic ? 1 : 0, false};
    if (compare(id, g_ids[static_cast<int>(CallbackID::kTeardown)], Py_LT)) return {generic ? 1 : -1, true};
    return {generic ? 2 : 1, false};
}

bool check_signature(H self, O rctClassName_) {
    const XCallback& r = rec(self);
    if (rec_invalid(r)) return false;
    O w = r.cbif;
    O id = r.id;
    O func = w.attr(NM("_callbackFunction"));
    if (!PyCallable_Check(func.ptr())) {
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00567));
        return false;
    }
    if (!is(w, NM("isSpecifiedByFunction")) && !is(w, NM("isSpecifiedByCallableInstance")) &&
        !is(w, NM("isSpecifiedByInstanceMethod"))) {
        report(ec::UE_00227, fmt(tid::eLogMsg_XCbScenario_TID_012, rctClassName_, w.attr(NM("callbackName"))));
        return false;
    }
    const auto [min_count, ignore_tail] = expected_params(id, truth(self.attr(NM("isGeneric"))));
    bool fits = false;
    try {
        fits = sigprobe::check_params_count(func, py::int_(min_count), ignore_tail, false);
    } catch (py::error_already_set& e) {
        // A callable whose signature the host cannot read (ValueError, TypeError) cannot be
        // shown to fit: it is refused like one whose parameters do not fit.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    if (fits) return true;
    O msg = min_count >= 1 ? fmt(tid::eLogMsg_XCbScenario_TID_013, rctClassName_, w.attr(NM("callbackName")), min_count,
                                 w.attr(NM("callbackName")))
                           : fmt(tid::eLogMsg_XCbScenario_TID_015, rctClassName_, w.attr(NM("callbackName")),
                                 w.attr(NM("callbackName")));
    if (truth(self.attr(NM("isGeneric")))) msg = msg + text(tid::eLogMsg_XCbScenario_TID_014);
    report(ec::UE_00228, msg);
    return false;
}

O rec_to_string(H self) {
    const XCallback& r = rec(self);
    if (rec_invalid(r)) return py::none();
    O middle = truth(self.attr(NM("isGeneric"))) ? text(tid::eXCbScenario_XCallback_ToString_001)
                                                 : O(basetypes::common_defines().attr("_STR_EMPTY"));
    O id = r.id;
    return fmt(tid::eXCbScenario_XCallback_ToString_002, middle, id.attr(NM("compactName")),
               self.attr(NM("callbackName")));
}

void rec_clean_up(H self) {
    XCallback& r = rec(self);
    O w = r.cbif;
    if (!w.is_none()) w.attr(NM("CleanUp"))();
    XCallback& after = rec(self);
    after.bg = py::none();
    after.id = py::none();
    after.cbif = py::none();
}

template <class T>
void gc_setup(PyTypeObject* t) {
    t->tp_flags |= Py_TPFLAGS_HAVE_GC;
    t->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        Py_VISIT(Py_TYPE(self));
        if (T* p = pyinternals::part_or_null<T>(self)) return p->traverse(visit, arg);
        return 0;
    };
    t->tp_clear = [](PyObject* self) -> int {
        if (T* p = pyinternals::part_or_null<T>(self)) p->clear();
        return 0;
    };
}

void rec_type_setup(PyHeapTypeObject* heap_type) {
    basetypes2::object_type_setup<XCallback>(heap_type);
    PyTypeObject* t = &heap_type->ht_type;
    gc_setup<XCallback>(t);
    // Invocation: the call slot, and for direct instances a vectorcall entry appended to the
    // instance (set by __init__; until then, and in Python subclasses, the call slot serves).
    t->tp_call = &rec_call_slot;
    g_vectorcall_offset = t->tp_basicsize;
    t->tp_vectorcall_offset = g_vectorcall_offset;
    t->tp_basicsize += sizeof(vectorcallfunc);
    t->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
}

void bind_callback_id(py::module_& m) {
    ClassBuilder b(m, "_EXCallbackID", basetypes::fw_int_enum());
    static const char* const kNames[kIdCount] = {"eSetup", "eRun", "eTeardown", "eProcExtMsg", "eProcIntMsg"};
    for (int k = 0; k < kIdCount; ++k) b.member(kNames[k], k);
    b.def_is("isSetup", 0)
        .def_is("isRun", 1)
        .def_is("isTeardown", 2)
        .def_is("isProcExtMsg", 3)
        .def_is("isProcIntMsg", 4)
        .unique();
    O cls = b.finish();
    g_id_cls.set(cls);
    for (int k = 0; k < kIdCount; ++k) g_ids[k].set(cls(k));
}

void bind_callback(py::module_& m) {
    auto cls = basetypes2::object_class<XCallback, basetypes2::AbsSlotsObject>(m, "_XCallback",
                                                                               py::custom_type_setup(&rec_type_setup));
    g_rec_cls.set(cls);
    g_rec_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    cls.attr("__doc__") = "The record of one resolved callback of an rc task: callable like the callback.";
    def_init(cls, &init_record, py::arg("id_"), py::arg("cbif_"), py::arg("bGeneric_"));
    cls.def_property_readonly("isValid", [](H self) { return !rec_invalid(rec(self)); });
    for (const char* q : {"isSetup", "isRun", "isTeardown", "isProcExtMsg", "isProcIntMsg"}) {
        O name = py::str(q);
        cls.def_property_readonly(q, [name](H self) { return id_is(self, name); });
    }
    cls.def_property_readonly("isGeneric", [](H self) -> O {
        const XCallback& r = rec(self);
        return rec_invalid(r) ? O(py::bool_(false)) : r.bg;
    });
    cls.def_property_readonly("callbackID", [](H self) -> O { return rec(self).id; });
    for (const char* q : {"callbackName", "ifsoruce", "ifSpecType"}) {
        O name = py::str(q);
        cls.def_property_readonly(q, [name](H self) { return from_wrapper(self, name); });
    }
    sigprobe::def_inspectable(
        cls, "CheckCallbackSignature", "(self, rctClassName_)",
        [](H self, O rctClassName_) { return check_signature(self, rctClassName_); }, py::arg("rctClassName_"));
    cls.def_property_readonly("_callbackFunction", [](H self) { return from_wrapper(self, NM("_callbackFunction")); });
    sigprobe::def_inspectable(cls, "_ToString", "(self)", &rec_to_string);
    sigprobe::def_inspectable(cls, "_CleanUp", "(self)", &rec_clean_up);
    cls.def_property_readonly(mangle("_XCallback", "__isInvalid").c_str(),
                              [](H self) { return rec_invalid(rec(self)); });
    cls.def_property_readonly(mangle("_XCallback", "__id").c_str(), [](H self) -> O { return rec(self).id; });
    cls.def_property_readonly(mangle("_XCallback", "__cbif").c_str(), [](H self) -> O { return rec(self).cbif; });
    cls.def_property_readonly(mangle("_XCallback", "__bG").c_str(), [](H self) -> O { return rec(self).bg; });
}

// ---------------------------------------------------------------------------------------
// _XCbScenario

XCbScenario& scn(H self) {
    if (Py_TYPE(self.ptr()) == g_scn_type) return *pyinternals::simple_part<XCbScenario>(self.ptr());
    return self.cast<XCbScenario&>();
}

/// The id of a record of the list: read directly for an exact record, by name otherwise.
O record_id(H r) {
    if (XCallback* p = g_rec_members.native<XCallback>(r, bit(kRecId))) return p->id;
    return r.attr(NM("callbackID"));
}

/// The record of the callback id `cid` (an _EXCallbackID member), or None.
O get_callback(H self, H cid) {
    O list = scn(self).a;
    if (list.is_none()) return py::none();
    if (!py::isinstance(cid, g_id_cls)) {
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00566));
        return py::none();
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list.ptr()); ++k) {
        O r = py::reinterpret_borrow<O>(PyList_GET_ITEM(list.ptr(), k));
        if (compare(record_id(r), cid, Py_EQ)) return r;
    }
    return py::none();
}

/// The first record's generic flag (False for an invalid scenario): read directly for an exact
/// record, by name otherwise.
O first_record_generic(H self) {
    O list = scn(self).a;
    if (list.is_none()) return py::bool_(false);
    O first = py::reinterpret_borrow<O>(PyList_GET_ITEM(list.ptr(), 0));
    if (const XCallback* r = g_rec_members.native<XCallback>(first, bit(kRecGeneric))) {
        return rec_invalid(*r) ? O(py::bool_(false)) : r->bg;
    }
    return first.attr(NM("isGeneric"));
}

Py_ssize_t num_callbacks(H self) {
    O list = scn(self).a;
    return list.is_none() ? 0 : PyList_GET_SIZE(list.ptr());
}

O scn_to_string(H self) {
    O list = scn(self).a;
    if (list.is_none()) return py::none();
    py::list texts;
    for (H r : py::tuple(list)) texts.append(py::str(r));
    O joined = basetypes::common_defines().attr("_STR_EMPTY").attr("join")(texts);
    return fmt(tid::eXCbScenario_ToString_001, py::str(first_record_generic(self)), num_callbacks(self), joined);
}

void scn_clean_up(H self) {
    O list = scn(self).a;
    if (!list.is_none()) {
        for (H r : py::tuple(list)) r.attr(NM("CleanUp"))();
        list.attr("clear")();
        scn(self).a = py::none();
    }
    scn(self).i = py::none();
}

/// Whether `callback_` is a method that one of the interfaces of phased instances defines
/// itself (the head of its qualified name is one of theirs). An object without a qualified
/// name is not one of theirs.
bool is_interface_method(H callback_) {
    if (callback_.is_none()) return false;
    O qualname = getattr_or_none(callback_, NM("__qualname__"));
    if (!PyUnicode_Check(qualname.ptr())) return false;
    O head = qualname.attr("split")(basetypes::common_defines().attr("_CHAR_SIGN_DOT"))[py::int_(0)];
    int r = PySequence_Contains(g_base_class_names.ptr(), head.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::tuple arguments_refused() {
    const O N = py::none();
    return py::make_tuple(true, N, N, N, N, N, N);
}

/// The argument check: something must be given, and a phased instance excludes single
/// callbacks. Answers (refused, run, setup, teardown, external, internal, phased instance).
py::tuple check_arguments(O rctCName_, O cbR_, O cbS_, O cbT_, O cbProcXMsg_, O cbProcIMsg_, O cbXFInst_) {
    const O singles[kIdCount] = {cbR_, cbS_, cbT_, cbProcXMsg_, cbProcIMsg_};
    bool any = !cbXFInst_.is_none();
    for (const O& c : singles) any = any || !c.is_none();
    if (!any) {
        report(ec::UE_00229, fmt(tid::eLogMsg_XCbScenario_TID_001, rctCName_));
        return arguments_refused();
    }
    if (cbXFInst_.is_none()) return py::make_tuple(false, cbR_, cbS_, cbT_, cbProcXMsg_, cbProcIMsg_, py::none());
    py::list given;
    for (int k = 0; k < kIdCount; ++k)
        if (!singles[k].is_none()) given.append(text(*kKinds[k].param));
    if (given.empty()) {
        const O N = py::none();
        return py::make_tuple(false, N, N, N, N, N, cbXFInst_);
    }
    report(ec::UE_00219, fmt(tid::eLogMsg_XCbScenario_TID_005, rctCName_,
                             text(tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_006), space_joined(given)));
    return arguments_refused();
}

/// What the construction hands to the resolution besides the callbacks.
struct Flags {
    bool blocking;  ///< the external queue blocks
    O generic;      ///< the generic-parameter flag of every record
    bool iqueues;   ///< internal queues are supported
};

O new_record(CallbackID id, O wrapper, H generic) { return g_rec_cls.get()(id_member(id), wrapper, generic); }

void clean_up_records(const py::list& records) {
    for (H r : py::tuple(records)) r.attr(NM("CleanUp"))();
    records.attr("clear")();
}

/// The checks of the collected records; the scenario becomes valid only when all pass.
void check_records(H self, O name, bool msg_task, py::list records, O phased, O failed_param, const Flags& f) {
    if (!failed_param.is_none()) {
        clean_up_records(records);
        report(ec::UE_00220, fmt(tid::eLogMsg_XCbScenario_TID_006, name, failed_param));
        return;
    }
    if (records.empty()) {
        py::list names;
        for (tid::Id id : {tid::eLogMsg_XRCTAgent_CB_NAME_RUN, tid::eLogMsg_XRCTAgent_CB_NAME_SETUP,
                           tid::eLogMsg_XRCTAgent_CB_NAME_TEARDOWN, tid::eEUTaskApiID_ProcessExternalMessage})
            names.append(text(id));
        if (f.iqueues) names.append(text(tid::eEUTaskApiID_ProcessInternalMessage));
        report(ec::UE_00230, fmt(tid::eLogMsg_XCbScenario_TID_016, name, text(tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_006),
                                 space_joined(names)));
        return;
    }
    scn(self).a = records;
    scn(self).i = phased;

    // The same callable under two kinds: the later record is named.
    py::list seen;
    for (H r : py::tuple(records)) {
        O func = r.attr(NM("_callbackFunction"));
        int dup = PySequence_Contains(seen.ptr(), func.ptr());
        if (dup < 0) throw py::error_already_set();
        if (dup) {
            scn(self).a = py::none();
            scn(self).i = py::none();
            O shown = r.attr(NM("callbackName"));
            O spec_type = r.attr(NM("ifSpecType"));
            if (is(spec_type, NM("isSpecifiedByCallableInstance"))) {
                O source = r.attr(NM("ifsoruce"));
                shown = fmt(tid::eMisc_Shared_FmtStr_029, py::type::of(source).attr("__name__"), shown);
            }
            report(ec::UE_00226, fmt(tid::eLogMsg_XCbScenario_TID_011, name, shown));
            break;
        }
        seen.append(func);
    }
    if (!scn(self).a.is_none()) {
        for (H r : py::tuple(records)) {
            if (!truth(r.attr(NM("CheckCallbackSignature"))(name))) {
                scn(self).a = py::none();
                scn(self).i = py::none();
                break;
            }
        }
    }
    if (scn(self).a.is_none()) {
        clean_up_records(records);
        return;
    }

    const O run = get_callback(self, id_member(CallbackID::kRun));
    const O ext = get_callback(self, id_member(CallbackID::kProcExtMsg));
    const O internal = get_callback(self, id_member(CallbackID::kProcIntMsg));
    const bool R = !run.is_none(), X = !ext.is_none(), N = !internal.is_none();
    auto refuse = [&](ec::Code code, O msg) {
        report(code, msg);
        self.attr(NM("CleanUp"))();
    };
    auto param_names = [&](bool with_internal) {
        return space_joined(
            with_internal
                ? texts_of({tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_005, tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_004,
                            tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_006})
                : texts_of({tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_004, tid::eLogMsg_XRCTAgent_CB_PARAM_NAME_006}));
    };
    if (msg_task) {
        if (N && !f.iqueues)
            return refuse(ec::UE_00221, fmt(tid::eLogMsg_XCbScenario_TID_008, name, internal.attr(NM("callbackName"))));
        if (!X && !N) return refuse(ec::UE_00233, fmt(tid::eLogMsg_XCbScenario_TID_019, name, param_names(f.iqueues)));
        if (f.blocking) {
            if (!X) return refuse(ec::UE_00222, fmt(tid::eLogMsg_XCbScenario_TID_009, name, param_names(false)));
            if (R) {
                py::list names;
                names.append(run.attr(NM("callbackName")));
                names.append(ext.attr(NM("callbackName")));
                return refuse(ec::UE_00223, fmt(tid::eLogMsg_XCbScenario_TID_010, name, space_joined(names)));
            }
        }
    } else if (X || N) {
        py::list names;
        if (X) names.append(ext.attr(NM("callbackName")));
        if (N) names.append(internal.attr(NM("callbackName")));
        return refuse(ec::UE_00234, fmt(tid::eLogMsg_XCbScenario_TID_003, name, space_joined(names)));
    }
    if (!(msg_task && f.blocking) && !R)
        return refuse(ec::UE_00231, fmt(tid::eLogMsg_XCbScenario_TID_017, name, param_names(false)));
}

/// The resolution: a usable task name, the argument check, the phased instance (created when
/// a class was given), one record per callback found, then the checks of the records.
void resolve(H self, O name, O cbR_, O cbS_, O cbT_, O cbProcXMsg_, O cbProcIMsg_, O cbXFInst_, bool msg_task,
             const Flags& f) {
    if (!PyUnicode_Check(name.ptr()) || !truth(name.attr("strip")())) name = text(tid::eLogMsg_XCbScenario_TID_018);
    if (f.blocking) msg_task = true;

    py::tuple checked = check_arguments(name, cbR_, cbS_, cbT_, cbProcXMsg_, cbProcIMsg_, cbXFInst_);
    if (truth(checked[0])) return;
    const O singles[kIdCount] = {checked[1], checked[2], checked[3], checked[4], checked[5]};
    O given_inst = checked[6];

    const bool by_inst = !given_inst.is_none();
    O phased = given_inst;
    if (by_inst && truth(host("inspect", "isclass")(given_inst))) {
        try {
            phased = given_inst();
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
            O reason = py::str(e.value());
            report(ec::UE_00225, fmt(tid::eLogMsg_XCbScenario_TID_004, name, given_inst.attr(NM("__name__")), reason));
            return;
        }
    }

    py::list records;
    O failed_param = py::none();
    if (by_inst) {
        for (const Kind& k : kKinds) {
            O w = corecallable::create_instance(phased, text(*k.method), false);
            if (w.is_none()) continue;
            if (is_interface_method(w.attr(NM("_callbackFunction")))) {
                w.attr(NM("CleanUp"))();
                continue;
            }
            records.append(new_record(k.id, w, f.generic));
        }
    } else {
        for (int k = 0; k < kIdCount; ++k) {
            if (singles[k].is_none()) continue;
            O w = corecallable::create_instance(singles[k], py::none(), false);
            if (w.is_none()) {
                failed_param = text(*kKinds[k].param);
                break;
            }
            records.append(new_record(kKinds[k].id, w, f.generic));
        }
    }
    check_records(self, name, msg_task, records, by_inst ? phased : O(py::none()), failed_param, f);
}

void init_scenario(H self, O rctClassName_, O cbRun_, O cbSetup_, O cbTeardown_, O cbProcExtMsg_, O cbProcIntMsg_,
                   O cbPhXFInst_, O bMsgCase_, O bBlockingExtQ_, O bGenericParam_, O bIQueueEnabled_) {
    basetypes2::init_root(self);
    scn(self).a = py::none();
    scn(self).i = py::none();
    const Flags f{truth(bBlockingExtQ_), py::bool_(truth(bGenericParam_)), truth(bIQueueEnabled_)};
    resolve(self, rctClassName_, cbRun_, cbSetup_, cbTeardown_, cbProcExtMsg_, cbProcIntMsg_, cbPhXFInst_,
            truth(bMsgCase_), f);
}

void scn_type_setup(PyHeapTypeObject* heap_type) {
    basetypes2::object_type_setup<XCbScenario>(heap_type);
    gc_setup<XCbScenario>(&heap_type->ht_type);
}

void bind_scenario(py::module_& m) {
    const O N = py::none();
    auto cls = basetypes2::object_class<XCbScenario, basetypes2::AbsSlotsObject>(
        m, "_XCbScenario", py::custom_type_setup(&scn_type_setup));
    g_scn_cls.set(cls);
    g_scn_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    cls.attr("__doc__") = "The resolved and checked callbacks of one rc task.";
    py::list names;
    names.append(text(tid::eLogMsg_XRCTAgent_PhXF_IF_CLASS));
    names.append(text(tid::eLogMsg_XRCTAgent_PhXF_REF_IF_CLASS));
    g_base_class_names.set(names);
    cls.attr(mangle("_XCbScenario", "__lstBaseClassNames").c_str()) = names;

    def_init(cls, &init_scenario, py::arg("rctClassName_"), py::arg("cbRun_") = N, py::arg("cbSetup_") = N,
             py::arg("cbTeardown_") = N, py::arg("cbProcExtMsg_") = N, py::arg("cbProcIntMsg_") = N,
             py::arg("cbPhXFInst_") = N, py::arg("bMsgCase_") = false, py::arg("bBlockingExtQ_") = false,
             py::arg("bGenericParam_") = false, py::arg("bIQueueEnabled_") = false);
    cls.def("__str__", [](H self) -> O {
        O t = self.attr(NM("_ToString"))();
        return PyUnicode_Check(t.ptr()) ? t : O(py::str(""));
    });
    cls.def_property_readonly("isValid", [](H self) { return !scn(self).a.is_none(); });
    cls.def_property_readonly("isGeneric", &first_record_generic);
    cls.def_property_readonly("numCallbacks", &num_callbacks);
    struct Query {
        const char* name;
        CallbackID id;
    };
    for (Query q :
         {Query{"runCallback", CallbackID::kRun}, Query{"setupCallback", CallbackID::kSetup},
          Query{"teardownCallback", CallbackID::kTeardown}, Query{"procExtMsgCallback", CallbackID::kProcExtMsg},
          Query{"procIntMsgCallback", CallbackID::kProcIntMsg}}) {
        CallbackID id = q.id;
        cls.def_property_readonly(q.name, [id](H self) { return get_callback(self, id_member(id)); });
    }
    cls.def_property_readonly("phasedXFInst", [](H self) -> O { return scn(self).i; });
    sigprobe::def_inspectable(cls, "_ToString", "(self)", &scn_to_string);
    sigprobe::def_inspectable(cls, "_CleanUp", "(self)", &scn_clean_up);
    cls.def_property_readonly(mangle("_XCbScenario", "__isInvalid").c_str(),
                              [](H self) { return scn(self).a.is_none(); });
    cls.def(
        mangle("_XCbScenario", "__GetCallback").c_str(), [](H self, H cid_) { return get_callback(self, cid_); },
        py::arg("cid_"));
    cls.def_property_readonly(mangle("_XCbScenario", "__a").c_str(), [](H self) -> O { return scn(self).a; });
    cls.def_property_readonly(mangle("_XCbScenario", "__i").c_str(), [](H self) -> O { return scn(self).i; });
    cls.def_static(
        mangle("_XCbScenario", "__HelperA").c_str(), [](H callback_) { return is_interface_method(callback_); },
        py::arg("callback_"));
    cls.def_static(mangle("_XCbScenario", "__HelperB").c_str(), &check_arguments, py::arg("rctCName_"),
                   py::arg("cbR_") = N, py::arg("cbS_") = N, py::arg("cbT_") = N, py::arg("cbProcXMsg_") = N,
                   py::arg("cbProcIMsg_") = N, py::arg("cbXFInst_") = N);
}

}  // namespace

py::handle callback_id(CallbackID id) {
    loaded(g_id_cls, kModule);
    return g_ids[static_cast<int>(id)].get();
}

py::handle record_class() { return loaded(g_rec_cls, kModule); }
py::handle scenario_class() { return loaded(g_scn_cls, kModule); }

XCallback* exact_record(py::handle obj) { return g_rec_members.native<XCallback>(obj, g_rec_members.all()); }

XCbScenario* exact_scenario(py::handle obj) { return g_scn_members.native<XCbScenario>(obj, g_scn_members.all()); }

bool scenario_is_valid(py::handle scenario) {
    if (XCbScenario* s = g_scn_members.native<XCbScenario>(scenario, bit(kScnValid))) return !s->a.is_none();
    return is(scenario, NM("isValid"));
}

bool scenario_is_generic(py::handle scenario) {
    if (g_scn_members.native<XCbScenario>(scenario, bit(kScnGeneric))) return truth(first_record_generic(scenario));
    return is(scenario, NM("isGeneric"));
}

py::object scenario_phased_inst(py::handle scenario) {
    if (XCbScenario* s = g_scn_members.native<XCbScenario>(scenario, bit(kScnInst))) return s->i;
    return scenario.attr(NM("phasedXFInst"));
}

py::object scenario_callback(py::handle scenario, CallbackID id) {
    if (g_scn_members.native<XCbScenario>(scenario, bit(static_cast<int>(id))))
        return get_callback(scenario, id_member(id));
    static const Kept kNames[kIdCount] = {Kept::interned("setupCallback"), Kept::interned("runCallback"),
                                          Kept::interned("teardownCallback"), Kept::interned("procExtMsgCallback"),
                                          Kept::interned("procIntMsgCallback")};
    return scenario.attr(kNames[static_cast<int>(id)].get());
}

PyObject* call_record(py::handle record, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (g_rec_members.native<XCallback>(record, bit(kRecCall)))
        return rec_call_through(record.ptr(), args, nargsf, kwnames);
    return PyObject_Vectorcall(record.ptr(), args, nargsf, kwnames);
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.corecallable");
    bind_callback_id(m);
    bind_callback(m);
    bind_scenario(m);
    g_rec_members.bind(g_rec_cls.get());
    g_scn_members.bind(g_scn_cls.get());
}

}  // namespace rv::xcbscenario
