// Message interfaces: the module redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage.
// The abstract operations answer None; the interfaces implement the don't-care queries of
// a header and the kind queries of a message on the implementation's own queries.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/ifcoremessage.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/messagedecls.hpp"
#include "rv/native.hpp"

namespace rv::ifcoremessage {
namespace {

// Binds two abstract classes whose plain members answer None until an implementation replaces them
// as Python attributes. The computed queries read their operands back from self by name, so a
// replacement takes effect without a C++ virtual call. A don't-care query goes from validity to
// the id, then compares it with the internal enumeration and after that with the public one. A
// message's kind query goes from its own validity to its header. Loading the module fills g_qvxapi
// before either class is bound, and the public comparisons read it.
Kept g_qvxapi;
// The message's kind query that other units answer from the header in C++ (keeps_is_internal).
enum Member { kIsInternal };
// The enumerator selects a name by position: kIsInternal is 0 and isInternalMsg stands first, so
// both lists must keep the same order.
NativeMembers g_members("_ICoreMessage", {"isInternalMsg"});

using O = py::object;

/// A don't-care id: a member of `own` whose don't-care query holds, or the public
/// EXmsgPredefinedID.DontCare. The header's validity is read first, the id once.
template <messagedecls::IdEnum E>
bool dont_care(py::handle self, const char* id_query) {
    static const Kept kValid = Kept::interned("isValid"), kEnum = Kept::interned("EXmsgPredefinedID"),
                      kDontCare = Kept::interned("DontCare");
    if (!truth(self.attr(kValid.get()))) return false;
    O id = self.attr(id_query);
    // The type must match exactly: a plain int -300 as clusterID is not compared by number here
    // and goes on to the public test, which it fails as no instance.
    if (Py_TYPE(id.ptr()) == reinterpret_cast<PyTypeObject*>(messagedecls::enum_type(E).ptr())) {
        // Indexed by IdEnum, so the entries must keep that enumeration's order.
        static const long long dc[] = {messagedecls::kTDontCare, messagedecls::kChDontCare, messagedecls::kCDontCare,
                                       messagedecls::kLDontCare, messagedecls::kPDontCare};
        if (int_value(id) == dc[E]) return true;
    }
    // Read from the module at each query, so an enumeration replaced there counts from the next
    // call.
    O pub = loaded(g_qvxapi, "ifcoremessage").attr(kEnum.get());
    int r = PyObject_IsInstance(id.ptr(), pub.ptr());
    // A failed instance check gives -1, which would count as true below, so it has to be thrown
    // first.
    if (r < 0) throw py::error_already_set();
    return r && compare(id, pub.attr(kDontCare.get()), Py_EQ);
}

}  // namespace

bool is_public_predefined_ids(py::handle cls) {
    static const Kept kEnum = Kept::interned("EXmsgPredefinedID");
    return loaded(g_qvxapi, "ifcoremessage").attr(kEnum.get()).ptr() == cls.ptr();
}

namespace {

// An implementation that leaves isValid out inherits None, which counts as false: its computed
// queries then stop before reading an id or a header.
template <class Cls>
void abstract_property(Cls& cls, const char* name) {
    cls.def_property_readonly(name, [](py::handle) { return py::none(); });
}

void bind_header(py::module_& m) {
    auto cls = basetypes2::object_class<ICoreMessageHeader, basetypes2::AbsSlotsObject>(m, "_ICoreMessageHeader");
    def_init(cls, [](py::handle self) { basetypes2::init_root(self); });
    for (const char* p : {"isValid", "isQvxMsgHeader", "isFwMsgHeader", "isInternalMsg", "isBroadcastMsg",
                          "isGlobalBroadcastMsg", "isFwBroadcastMsg", "isXTaskBroadcastMsg"})
        abstract_property(cls, p);
    // The enumeration and the attribute must name the same kind of id; with kLabel here,
    // eCDontCare would fail the exact type test.
    cls.def_property_readonly("isDontCareCluster",
                              [](py::handle self) { return dont_care<messagedecls::kCluster>(self, "clusterID"); });
    cls.def_property_readonly("isDontCareLabel",
                              [](py::handle self) { return dont_care<messagedecls::kLabel>(self, "labelID"); });
    cls.def_property_readonly("isDontCareReceiver",
                              [](py::handle self) { return dont_care<messagedecls::kPeer>(self, "receiverID"); });
    for (const char* p : {"typeID", "channelID", "clusterID", "labelID", "senderID", "receiverID"})
        abstract_property(cls, p);
    cls.def("Clone", [](py::handle) { return py::none(); });
    cls.def("_ToString", [](py::handle, py::args, py::kwargs) { return py::none(); });
    cls.def("_CleanUp", [](py::handle) {});
}

/// A kind query of a message: the message's validity when it is false, else the header's query.
O kind(py::handle self, const char* header_query) {
    static const Kept kValid = Kept::interned("isValid"), kHeader = Kept::interned("header");
    O valid = self.attr(kValid.get());
    // Hands back the object itself, so the result can be None rather than False, and header may
    // still be None at this point.
    if (!truth(valid)) return valid;
    return self.attr(kHeader.get()).attr(header_query);
}

void bind_message(py::module_& m) {
    auto cls = basetypes2::object_class<ICoreMessage, basetypes2::AbsSlotsObject>(m, "_ICoreMessage");
    def_init(cls, [](py::handle self) { basetypes2::init_root(self); });
    abstract_property(cls, "isValid");
    cls.def_property_readonly("isQvxMsg", [](py::handle self) { return kind(self, "isQvxMsgHeader"); });
    cls.def_property_readonly("isFwMsg", [](py::handle self) { return kind(self, "isFwMsgHeader"); });
    cls.def_property_readonly("isInternalMsg", [](py::handle self) { return kind(self, "isInternalMsg"); });
    cls.def_property_readonly("isBroadcastMsg", [](py::handle self) { return kind(self, "isBroadcastMsg"); });
    for (const char* p : {"uniqueID", "header", "payload"}) abstract_property(cls, p);
    cls.def(
        "AttachPayload", [](py::handle, py::handle) { return py::none(); }, py::arg("payld_"));
    cls.def("Clone", [](py::handle) { return py::none(); });
    cls.def("_ToString", [](py::handle, py::args, py::kwargs) { return py::none(); });
    cls.def("_CleanUp", [](py::handle) {});
    // Runs once isInternalMsg is defined on the class, since keeps_is_internal compares against
    // the class's own member.
    g_members.bind(cls);
}

}  // namespace

bool keeps_is_internal(py::handle msg) { return g_members.keeps(msg, NativeMembers::bit(kIsInternal)); }

RV_MODULE(m) {
    // The base class's module must be loaded before the classes deriving from it are bound;
    // dont_care likewise needs the enumerations of messagedecls.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls");
    g_qvxapi.set(py::module_::import("quarvex._qvxapi"));
    bind_header(m);
    bind_message(m);
}

}  // namespace rv::ifcoremessage
