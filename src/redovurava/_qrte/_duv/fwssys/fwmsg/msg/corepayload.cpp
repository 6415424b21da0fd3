// Message payload: the module redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corepayload.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/tid.hpp"

namespace rv::corepayload {
namespace {

// Holds a message's named parameters in a Python dict beside a marshaling flag, and exposes both
// to Python and to C++ callers. Python methods reach the C++ part through part() and then share a
// few helpers for reading, storing and merging entries. A container of None marks a payload as
// invalid: it is so before construction fills it, after a refused argument, after clean-up and
// after DetachContainer. Construction, clean-up and recycling form a cycle, since a cleaned-up
// payload can be given back and serve the next make_payload. The module's set-up must run first,
// because the type checks rest on the class it records.
Kept g_payload_type;
// The queries read from the C++ part directly: each answers the field it reads.
// And the parameter operations (PayloadOp) a caller may run on the part.
enum Member { kValidQuery, kMarshalingQuery, kIncludingParameter, kGetParameter, kDetachContainer };
// The names stand in the order of enum Member, because bit(m) picks a name by its position. A name
// added or moved here needs the same change in the enum, or a caller would ask about another
// member.
NativeMembers g_members("_CorePayload", {"isValidPayload", "isMarshalingRequired", "IsIncludingParameter",
                                         "GetParameter", "DetachContainer"});
constexpr uint64_t bit(Member m) { return NativeMembers::bit(m); }
// The pickled form of the exact class, whose whole state is its C++ part: a local form of the
// payload stands in for it.
enum StateMember { kReduceEx, kSetState };
NativeMembers g_state_members("_CorePayload", {"__reduce_ex__", "__setstate__"}, NativeMembers::Classes::exact);
// The object model's roots, for the clean-up of the framework objects among the values.
Kept g_abs_object, g_abs_slots_object, g_prot_abs_object, g_prot_abs_slots_object;

using O = py::object;

O borrow(PyObject* p) { return py::reinterpret_borrow<O>(p); }

CorePayload& part(py::handle self) {
    if (CorePayload* p = payload_part(self)) return *p;
    return self.cast<CorePayload&>();  // raises the host's TypeError for a foreign object
}

/// Whether the container holds `key` (whatever its value).
bool holds(py::handle d, py::handle key) {
    // An exact dict is asked directly; for a subclass the sequence protocol is used, so that its
    // own __contains__ is respected. A negative result means that hashing or comparing the key
    // raised, for example for a list as key.
    int r = PyDict_CheckExact(d.ptr()) ? PyDict_Contains(d.ptr(), key.ptr()) : PySequence_Contains(d.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// The value stored under `key`, or None when there is none.
O stored(py::handle d, py::handle key) {
    if (PyDict_CheckExact(d.ptr())) {
        // The result is a borrowed reference, and null means either a missing key or an error,
        // which only PyErr_Occurred tells apart. borrow() then takes a reference of its own, so
        // the value outlives a later change of the dict.
        PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? borrow(v) : py::none();
    }
    // A dict subclass may answer missing keys itself (__missing__): ask for held keys only.
    if (!holds(d, key)) return py::none();
    // Unlike the dict look-up above, this returns a new reference, hence the steal below;
    // borrowing here would leak the value.
    PyObject* v = PyObject_GetItem(d.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<O>(v);
}

void store(py::handle d, py::handle key, py::handle value) {
    int r = PyDict_CheckExact(d.ptr()) ? PyDict_SetItem(d.ptr(), key.ptr(), value.ptr())
                                       : PyObject_SetItem(d.ptr(), key.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
}

// Looks the key up and treats None as not found, so with raise_if_none a key stored with the value
// None raises KeyError just like a missing one. A payload without a container answers the same
// way: None, or KeyError when asked to raise.
O get_parameter(CorePayload& p, py::handle key, bool raise_if_none) {
    O v = p.d.is_none() ? py::none() : stored(p.d, key);
    if (v.is_none() && raise_if_none)
        raise(PyExc_KeyError, coretdbengine::get_text(tid::eLogMsg_Payload_TID_002).attr("format")(key));
    return v;
}

// Answers whether the value was stored. With {'a': 1} in the container, adding 'a' with the value
// 2 and overwrite false answers false and keeps 1; with overwrite true it answers true and 'a'
// becomes 2. Without a container nothing is stored.
bool add_parameter(CorePayload& p, py::handle key, py::handle value, bool overwrite) {
    if (p.d.is_none()) return false;
    if (!overwrite && holds(p.d, key)) return false;
    store(p.d, key, value);
    return true;
}

// Merges params into the container and answers whether it did. A params that is no dict or is
// empty gives false, as does a payload without a container; none of these raises.
bool update_container(CorePayload& p, py::handle params, bool overwrite) {
    if (p.d.is_none() || !PyDict_Check(params.ptr()) || PyDict_GET_SIZE(params.ptr()) == 0) return false;
    // The entries in their order, taken first: a container that is `params` itself (or
    // changes while we store) does not disturb the walk.
    O items = py::reinterpret_steal<O>(PyDict_Items(params.ptr()));
    if (!items) throw py::error_already_set();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    // All keys are checked before the first store, so a clash leaves the container untouched. With
    // {'a': 1} held and {'b': 2, 'a': 3} given, the answer is false and 'b' is not added either.
    // Checking inside the store loop would leave 'b' behind.
    if (!overwrite)
        for (Py_ssize_t i = 0; i < n; ++i)
            if (holds(p.d, PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
        store(p.d, PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1));
    }
    return true;
}

// Fills the part from the constructor's arguments. None gives a new empty dict, which is a valid
// container; a dict is copied or shared; anything else is logged and refused without an exception,
// so the caller gets an object whose isValidPayload is False.
void payload_init(py::handle self, py::handle cont_, py::handle bShallowCopy_, py::handle bSkipSerDes_) {
    CorePayload& p = part(self);
    // Both fields become None first, so a refused argument or a failed copy leaves no container,
    // not even one from an earlier construction of the same object.
    p.d = py::none();
    p.bS = py::none();
    basetypes2::init_root(self);
    O d;
    if (cont_.is_none()) {
        d = py::dict();
    } else if (PyDict_Check(cont_.ptr())) {
        if (truth(bShallowCopy_)) {
            // The copy is a plain dict even when cont_ is of a dict subclass, and its values are
            // shared with the original. A subclass can therefore become the container here only
            // through the branch below, which is one case the separate paths in holds, stored and
            // store serve.
            d = py::reinterpret_steal<O>(PyDict_Copy(cont_.ptr()));
            if (!d) throw py::error_already_set();
        } else {
            // The caller's own dict becomes the container: parameters added later show up in it,
            // and a clean-up of a payload with marshaling required empties it.
            d = borrow(cont_.ptr());
        }
    } else {
        basetypes2::clean_up(self);
        logfront::log_error_ec(coreerrorcodes::code(ec::UE_00136),
                               coretdbengine::get_text(tid::eLogMsg_Payload_TID_001)
                                   .attr("format")(py::type::handle_of(cont_).attr("__name__")));
        return;
    }
    p.d = std::move(d);
    // The flag is the negation of the argument: bSkipSerDes_ False stores True, meaning marshaling
    // is required, and True stores False.
    p.bS = py::bool_(!truth(bSkipSerDes_));
}

/// Cleans up a framework object found among the values: an owner-protected one through its
/// owner's pass.
void clean_up_value(py::handle v) {
    static const Kept kPass = Kept::interned("_myPPass"), kByOwner = Kept::interned("CleanUpByOwnerRequest");
    // The host's plain values are never framework objects (and cannot claim another class).
    PyObject* o = v.ptr();
    if (o == Py_None || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || PyFloat_CheckExact(o) ||
        PyBytes_CheckExact(o) || PyBool_Check(o))
        return;
    if (!py::isinstance(v, g_abs_slots_object) && !py::isinstance(v, g_abs_object)) return;
    if (py::isinstance(v, g_prot_abs_slots_object) || py::isinstance(v, g_prot_abs_object)) {
        O pass = v.attr(kPass.get());
        v.attr(kByOwner.get())(pass);
    } else {
        basetypes2::call_clean_up(v);
    }
}

// Ends the payload's use of its container. Without a container it returns at once, so a second
// call does nothing, and after DetachContainer the values now held by the taker are left alone.
void payload_clean_up(py::handle self) {
    static const Kept kMarshaling = Kept::interned("isMarshalingRequired");
    CorePayload& p = part(self);
    if (p.d.is_none()) return;
    // A payload keeping its class's own query answers the stored flag.
    bool marshaled;
    if (const CorePayload* own = g_members.native<CorePayload>(self, bit(kMarshalingQuery)))
        marshaled = truth(own->bS);
    else
        marshaled = truth(self.attr(kMarshaling.get()));
    // Only a payload that requires marshaling cleans up its values and empties the dict. Otherwise
    // the reference is merely dropped, and whoever else holds the dict keeps it with its entries
    // intact.
    if (marshaled) {
        // This reference keeps the dict alive for PyDict_Clear, even if cleaning up a value runs
        // code that replaces or detaches p.d.
        O d = p.d;
        // The list is a snapshot holding its own references, so a clean-up that changes the dict
        // neither disturbs the walk nor frees a value still to be visited.
        O values = py::reinterpret_steal<O>(PyDict_Values(d.ptr()));
        if (!values) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) clean_up_value(PyList_GET_ITEM(values.ptr(), i));
        PyDict_Clear(d.ptr());
    }
    p.d = py::none();
    p.bS = py::none();
}

// ---------------------------------------------------------------------------------------
// Pickling: the C++ part (cleaned-up flag, container, marshaling flag) as a tuple, the
// class by reference, no constructor run on restoring.

O payload_reduce(py::handle self, py::handle /*protocol*/) {
    // The state has three items, or four when a subclass instance carries attributes of its own.
    // An exact payload holding {'a': 1} with marshaling required gives (flag, {'a': 1}, True). A
    // null flag is written as None, since a tuple cannot carry a null.
    CorePayload& p = part(self);
    O flag = p.flag ? p.flag : py::none();
    O extra = Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_payload_type.ptr()) ? O(py::none())
                                                                                           : subclass_state(self);
    O state = extra.is_none() ? py::make_tuple(flag, p.d, p.bS) : py::make_tuple(flag, p.d, p.bS, extra);
    return py::make_tuple(newobj(), py::make_tuple(py::type::handle_of(self)), state);
}

void payload_setstate(py::handle self, py::tuple state) {
    // Both lengths that payload_reduce writes are accepted. This check and the container check
    // below come before the first assignment, so a state they refuse leaves the payload as it was.
    if (state.size() != 3 && state.size() != 4) throw py::value_error("bad payload state");
    CorePayload& p = part(self);
    O d = state[1];
    if (!d.is_none() && !PyDict_Check(d.ptr())) throw py::value_error("bad payload state");
    p.flag = state[0];
    p.d = std::move(d);
    p.bS = state[2];
    if (state.size() == 4) restore_subclass_state(self, state[3]);
}

void bind_payload(py::module_& m) {
    auto cls = basetypes2::object_class<CorePayload, basetypes2::AbsSlotsObject, quarvex::IPayload>(m, "_CorePayload");
    cls.attr("__doc__") =
        "The parameters of a message: a dictionary of named parameters and the marshaling flag.\n\n"
        "A payload pickles with its message. Such bytes come only from this process or its\n"
        "children, never from outside: restoring them runs whatever code they name.";
    def_init(cls, &payload_init, py::arg("cont_") = py::none(), py::arg("bShallowCopy_") = true,
             py::arg("bSkipSerDes_") = false);
    cls.def_static(
        "CustomSerializePayload", [](py::handle) { return py::none(); }, py::arg("payload_"));
    cls.def_static(
        "CustomDeserializePayload", [](py::handle) { return py::none(); }, py::arg("dump_"));
    // Validity is just having a container, so an empty dict counts as valid.
    cls.def_property_readonly("isValidPayload", [](py::handle self) { return !part(self).d.is_none(); });
    cls.def_property_readonly("isMarshalingRequired", [](py::handle self) { return part(self).bS; });
    cls.def_property_readonly("isCustomMarshalingRequired", [](py::handle) { return false; });
    cls.def_property_readonly("numParameters", [](py::handle self) -> Py_ssize_t {
        CorePayload& p = part(self);
        return p.d.is_none() ? 0 : PyDict_Size(p.d.ptr());
    });
    cls.def(
        "IsIncludingParameter", [](py::handle self, py::object k) { return part(self).IsIncludingParameter(k); },
        py::arg("paramkey_"));
    cls.def(
        "GetParameter", [](py::handle self, py::object k) { return get_parameter(part(self), k, false); },
        py::arg("paramkey_"));
    cls.def("DetachContainer", [](py::handle self) { return part(self).DetachContainer(); });
    cls.def_property_readonly("container", [](py::handle self) { return part(self).d; });
    cls.def(
        "GetParameterRaiseException", [](py::handle self, py::object k) { return get_parameter(part(self), k, true); },
        py::arg("paramkey_"));
    cls.def(
        "AddParameter",
        [](py::handle self, py::object k, py::object v) { return add_parameter(part(self), k, v, true); },
        py::arg("paramkey_"), py::arg("paramval_"));
    cls.def(
        "AddParameterNoOverwrite",
        [](py::handle self, py::object k, py::object v) { return add_parameter(part(self), k, v, false); },
        py::arg("paramkey_"), py::arg("paramval_"));
    cls.def(
        "UpdateContainer",
        [](py::handle self, py::object params, py::object /*bShallowCopy_*/) {
            return update_container(part(self), params, true);
        },
        py::arg("dictParams_"), py::arg("bShallowCopy_") = true);
    cls.def(
        "UpdateContainerNoOverwrite",
        [](py::handle self, py::object params, py::object /*bShallowCopy_*/) {
            return update_container(part(self), params, false);
        },
        py::arg("dictParams_"), py::arg("bShallowCopy_") = true);
    def_noargs<&payload_clean_up>(cls, "_CleanUp");
    basetypes2::register_clean_up(cls, &payload_clean_up);
    cls.def("_ToString", [](py::handle, py::args, py::kwargs) { return py::none(); });
    cls.def(
        mangle("_CorePayload", "__GetParameter").c_str(),
        [](py::handle self, py::object k, py::object r) { return get_parameter(part(self), k, truth(r)); },
        py::arg("paramkey_"), py::arg("bRaiseExceptionOnKeyNotFound_") = false);
    cls.def(
        mangle("_CorePayload", "__AddParameter").c_str(),
        [](py::handle self, py::object k, py::object v, py::object o) {
            return add_parameter(part(self), k, v, truth(o));
        },
        py::arg("paramkey_"), py::arg("paramval_"), py::arg("bOverwrite_") = true);
    cls.def(
        mangle("_CorePayload", "__UpdateContainer").c_str(),
        [](py::handle self, py::object params, py::object /*bShallowCopy_*/, py::object o) {
            return update_container(part(self), params, truth(o));
        },
        py::arg("dictParams_"), py::arg("bShallowCopy_") = true, py::arg("bOverwrite_") = true);
    cls.def("__reduce_ex__", &payload_reduce, py::arg("protocol"));
    // pybind11 treats a function named __setstate__ as a constructor and handles its self
    // specially. Under the name _setstate it is an ordinary method, and payload_setstate receives
    // the instance itself and finds the part through part().
    cls.attr("__setstate__") =
        py::cpp_function(&payload_setstate, py::name("_setstate"), py::is_method(cls), py::arg("state"));
    // Until this is set, payload_part answers null for every object and give_back keeps nothing.
    g_payload_type.set(cls);
    g_members.bind(cls);
    g_state_members.bind(cls);
}

}  // namespace

bool CorePayload::IsIncludingParameter(py::object paramkey_) { return !d.is_none() && holds(d, paramkey_); }

py::object CorePayload::GetParameter(py::object paramkey_) { return get_parameter(*this, paramkey_, false); }

py::object CorePayload::DetachContainer() {
    O taken = std::move(d);
    // The move leaves d null, and is_none() is false for a null handle, so without this line the
    // emptied payload would pass as valid. The marshaling flag stays as it was.
    d = py::none();
    return taken;
}

py::handle payload_type() { return loaded(g_payload_type, "corepayload"); }

// Runs the construction directly on a spare or new instance. A cont that is neither None nor a
// dict still yields an object, not null, so check its validity before use.
py::object make_payload(py::handle cont, bool shallow_copy, bool skip_serdes) {
    O p = neutral_payload();
    payload_init(p, cont, py::bool_(shallow_copy), py::bool_(skip_serdes));
    return p;
}

namespace {
/// Cleaned-up payloads of exactly _CorePayload that nothing else holds, kept for the next payload
/// made in the neutral state (as many as a pass over a full external queue cleans up at once).
pyinternals::SpareInstances<256> g_spare_payloads;
}  // namespace

py::object neutral_payload() { return g_spare_payloads.take_or_new<CorePayload>(payload_type()); }

void give_back(py::object& p) {
    if (!p || !g_payload_type || Py_TYPE(p.ptr()) != reinterpret_cast<PyTypeObject*>(g_payload_type.ptr())) return;
    const CorePayload* c = pyinternals::simple_part<CorePayload>(p.ptr());
    // An empty container alone does not prove a clean-up, since DetachContainer also leaves None
    // there; the flag must be True as well.
    if (!c || !c->d.is_none() || c->flag.ptr() != Py_True) return;  // not cleaned up
    g_spare_payloads.give(p, g_payload_type);
}

// Finds the C++ part of a payload or subclass instance and answers null for other objects, without
// raising. The exact type is compared first, which spares the subtype walk in the plain case.
CorePayload* payload_part(py::handle obj) {
    if (!g_payload_type) return nullptr;
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    if (tp != reinterpret_cast<PyTypeObject*>(g_payload_type.ptr()) &&
        !PyType_IsSubtype(tp, reinterpret_cast<PyTypeObject*>(g_payload_type.ptr())))
        return nullptr;
    if (void* v = pyinternals::simple_value(obj.ptr())) return static_cast<CorePayload*>(v);
    return pyinternals::part_or_null<CorePayload>(obj.ptr());
}

CorePayload* valid_query_part(py::handle obj) { return g_members.native<CorePayload>(obj, bit(kValidQuery)); }

CorePayload* operation_part(py::handle obj, PayloadOp op) {
    // IsIncludingParameter is the default, so an operation added to PayloadOp needs its own line
    // here, or it would be checked against that member.
    Member m = kIncludingParameter;
    if (op == PayloadOp::kGetParameter) m = kGetParameter;
    if (op == PayloadOp::kDetachContainer) m = kDetachContainer;
    return g_members.native<CorePayload>(obj, bit(m));
}

CorePayload* whole_state_part(py::handle obj) {
    return g_state_members.native<CorePayload>(obj, NativeMembers::bit(kReduceEx) | NativeMembers::bit(kSetState));
}

// Collects what a subclass instance holds beyond the C++ part, as a pair of instance attributes
// and slot values, each None when empty. An instance with x = 1 and no filled slots gives ({'x':
// 1}, None); one with neither gives None, and payload_reduce then writes the short state.
py::object subclass_state(py::handle self) {
    PyTypeObject* tp = Py_TYPE(self.ptr());
    O dict = py::none();
    if (PyObject* d = hostapi::instance_dict(self.ptr()); d && PyDict_GET_SIZE(d) > 0) dict = borrow(d);
    O slots = py::none();
    if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        O names = host("copyreg", "_slotnames")(py::handle(reinterpret_cast<PyObject*>(tp)));
        py::dict values;
        for (py::handle n : names) {
            static const Kept kDict = Kept::interned("__dict__"), kWeak = Kept::interned("__weakref__");
            if (compare(n, kDict, Py_EQ) || compare(n, kWeak, Py_EQ)) continue;
            // A slot that was never assigned has no attribute: v stays null without an error and
            // the name is left out, so restoring leaves that slot unassigned too.
            PyObject* v = nullptr;
            if (hostapi::lookup_attr(self.ptr(), n.ptr(), &v) < 0) throw py::error_already_set();
            if (v) values[n] = py::reinterpret_steal<O>(v);
        }
        if (PyDict_GET_SIZE(values.ptr()) > 0) slots = std::move(values);
    }
    if (dict.is_none() && slots.is_none()) return py::none();
    return py::make_tuple(dict, slots);
}

// Takes the pair made by subclass_state and sets instance attributes first, then slots. Each goes
// through the normal attribute protocol, so slot descriptors work and a subclass's own __setattr__
// is run.
void restore_subclass_state(py::handle self, py::handle extra) {
    if (extra.is_none()) return;
    py::tuple t = py::reinterpret_borrow<py::tuple>(extra);
    if (t.size() != 2) throw py::value_error("bad subclass state");
    if (!t[0].is_none()) {
        for (auto kv : py::reinterpret_borrow<py::dict>(t[0]))
            if (PyObject_SetAttr(self.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) throw py::error_already_set();
    }
    if (!t[1].is_none()) {
        for (auto kv : py::reinterpret_borrow<py::dict>(t[1]))
            if (PyObject_SetAttr(self.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) throw py::error_already_set();
    }
}

py::handle newobj() { return host("copyreg", "__newobj__"); }

RV_MODULE(m) {
    // pybind11 needs a base class registered before a class deriving from it, so the imports come
    // before bind_payload. The four roots are stored as well, because clean_up_value tests values
    // against them.
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("quarvex._qvxapi");
    g_abs_object.set(bt2.attr("_AbsObject"));
    g_abs_slots_object.set(bt2.attr("_AbsSlotsObject"));
    g_prot_abs_object.set(bt2.attr("_ProtAbsObject"));
    g_prot_abs_slots_object.set(bt2.attr("_ProtAbsSlotsObject"));
    bind_payload(m);
}

}  // namespace rv::corepayload
