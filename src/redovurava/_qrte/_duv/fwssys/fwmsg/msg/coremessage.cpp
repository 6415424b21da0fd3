// Framework message: the module redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage.
//
// Byte form (SerializeFwMsg): every dispatch makes one per message and every receiver
// restores it. An exact _CoreMessage whose header has a compact form (coremessagehdr.hpp)
// travels compactly: a four-byte mark, the cleaned-up flag byte, the unique number (eight
// bytes in this machine's order), the header's compact form, then a byte telling whether a
// payload follows and the payload's own bytes from the host's serialiser (_SerDes), so that
// payloads keep the serialiser's semantics. Anything else (a subclass, an id of another
// kind) is pickled whole. Such bytes come only from this process or its children.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessage.hpp"

#include <cstring>
#include <string>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessagehdr.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corepayload.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/ifcoremessage.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/messagedecls.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/fastargs.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/tid.hpp"

namespace rv::coremessage {
namespace {

namespace md = messagedecls;
using O = py::object;

/// _CoreMessage: header, unique number and payload (all None while construction was refused).
struct CoreMessage : ifcoremessage::ICoreMessage {
    O h = py::none();
    O u = py::none();
    O p = py::none();
};

// Set when the module loads: the message class, its creator token and the process-wide
// counter of unique numbers (made here, never on a first draw, so that two first draws
// cannot make two counters) and the serialiser's two operations.
Kept g_cls, g_token, g_counter, g_serialize, g_deserialize;
// The members read from the fields in C++ (parts). For the exact class only: its callers go on
// to use the message's compact form and clean-up, more of the class than these members.
enum Member { kHeader, kUniqueID, kPayload };
NativeMembers g_members("_CoreMessage", {"header", "uniqueID", "payload"}, NativeMembers::Classes::exact);
constexpr uint64_t bit(Member m) { return NativeMembers::bit(m); }

// The members CreateMessage passes and defaults to.
Kept g_ch_inter, g_t_intra, g_p_dc, g_l_dc, g_c_dc;

CoreMessage* message_part(py::handle obj) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    auto* mt = reinterpret_cast<PyTypeObject*>(g_cls.ptr());
    if (tp != mt && !PyType_IsSubtype(tp, mt)) return nullptr;
    if (void* v = pyinternals::simple_value(obj.ptr())) return static_cast<CoreMessage*>(v);
    return pyinternals::part_or_null<CoreMessage>(obj.ptr());
}

CoreMessage& part(py::handle self) {
    if (CoreMessage* m = message_part(self)) return *m;
    return self.cast<CoreMessage&>();
}

void oec(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

/// A header's isValid: an exact header read in C++, anything else by name.
bool header_valid(py::handle h) {
    static const Kept kValid = Kept::interned("isValid");
    bool v;
    if (coremessagehdr::native_valid(h, v)) return v;
    return truth(h.attr(kValid.get()));
}

bool valid(const CoreMessage& m) { return !m.h.is_none() && header_valid(m.h); }

// (Inlined into the send's next_unique_number.)
[[gnu::always_inline]] inline O next_unique_nr(bool fw) {
    static const Kept kIncrement = Kept::interned("Increment");
    O n;
    if (!basetypes2::increment_own(g_counter, n)) {  // the counter's own Increment in C++, else by name
        n = call_method(g_counter, kIncrement);
    }
    if (!fw) return n;
    PyObject* neg = PyNumber_Negative(n.ptr());
    if (!neg) throw py::error_already_set();
    return py::reinterpret_steal<O>(neg);
}

/// Whether the header's channel is one a marshaled message may have.
bool channel_ok(const CoreMessage& m) {
    static const Kept kChannel = Kept::interned("channelID");
    bool v;
    py::handle ch;
    md::IdForm f;
    if (coremessagehdr::native_valid(m.h, v, &ch))
        f = md::classify(ch);
    else
        f = md::classify(m.h.attr(kChannel.get()));
    return f.own == md::kChannel && (f.value == md::kChIntraTask || f.value == md::kChInterTask);
}

void message_init(py::handle self, py::handle creator, py::handle snd, py::handle rcv, py::handle lbl, py::handle clr,
                  py::handle chn, py::handle typ) {
    CoreMessage& m = part(self);
    basetypes2::init_root(self);
    m.h = py::none(), m.p = py::none(), m.u = py::none();
    // The token compares by identity: only the class itself holds it.
    if (creator.ptr() != g_token.ptr()) {
        oec(ec::VFE_00530);
        return;
    }
    O header = coremessagehdr::make(typ, chn, clr, lbl, snd, rcv);
    if (!header_valid(header)) {
        basetypes2::clean_up(self);
        return;
    }
    m.h = std::move(header);
    m.u = next_unique_nr(true);
}

O create_message(py::handle snd, py::handle rcv, py::handle lbl, py::handle clr) {
    if (ssyscommons::is_subsys_msg_disabled()) return py::none();
    // The module's own class: allocated and initialised directly, without the call machinery.
    O msg = pyinternals::allocate(g_cls);
    message_init(msg, g_token.get(), snd, rcv, lbl, clr, g_ch_inter.get(), g_t_intra.get());
    if (part(msg).h.is_none()) {
        basetypes2::clean_up(msg);
        return py::none();
    }
    return msg;
}

constexpr char kMark[4] = {'\0', 'r', 'v', 'M'};

/// The compact byte form of the exact message `obj` (a null object when it has none; None,
/// reported by the serialiser, when its payload cannot be serialised).
O compact_dump(py::handle obj, const CoreMessage& m) {
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(g_cls.ptr())) return O();
    if (!PyLong_CheckExact(m.u.ptr())) return O();
    int overflow = 0;
    const long long uid = PyLong_AsLongLongAndOverflow(m.u.ptr(), &overflow);
    if (overflow || (uid == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return O();
    }
    char fb;
    if (!coremessagehdr::flag_byte(m.flag, fb)) return O();
    // Mark, flag, number, header, payload byte: written in place, then the payload's bytes.
    constexpr size_t kHead = sizeof kMark + 1 + sizeof uid + coremessagehdr::kCompactSize + 1;
    char head[kHead];
    std::memcpy(head, kMark, sizeof kMark);
    head[sizeof kMark] = fb;
    std::memcpy(head + sizeof kMark + 1, &uid, sizeof uid);
    if (!coremessagehdr::write_compact(m.h, head + sizeof kMark + 1 + sizeof uid)) return O();
    O pd;
    Py_ssize_t plen = 0;
    if (!m.p.is_none()) {
        pd = g_serialize.get()(m.p);
        if (!PyBytes_Check(pd.ptr())) return py::none();
        plen = PyBytes_GET_SIZE(pd.ptr());
    }
    head[kHead - 1] = pd ? '\1' : '\0';
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(kHead) + plen);
    if (!out) throw py::error_already_set();
    char* w = PyBytes_AS_STRING(out);
    std::memcpy(w, head, kHead);
    if (plen) std::memcpy(w + kHead, PyBytes_AS_STRING(pd.ptr()), static_cast<size_t>(plen));
    return py::reinterpret_steal<O>(out);
}

/// The message restored from a compact byte form: a null object when `data` is no compact
/// form, None when its payload could not be restored (reported by the serialiser).
O compact_restore(py::handle data) {
    const char* p = PyBytes_AS_STRING(data.ptr());
    const char* end = p + PyBytes_GET_SIZE(data.ptr());
    constexpr std::ptrdiff_t kHead = sizeof kMark + 1 + sizeof(long long);
    if (end - p < kHead || std::memcmp(p, kMark, sizeof kMark) != 0) return O();
    const char fb = p[sizeof kMark];
    if (!coremessagehdr::is_flag_byte(fb)) return O();
    long long uid;
    std::memcpy(&uid, p + sizeof kMark + 1, sizeof uid);
    p += kHead;
    O hdr = coremessagehdr::from_compact(p, end);
    if (!hdr || p == end || (*p != '\0' && *p != '\1')) return O();
    O pl = py::none();
    if (*p++ == '\1') {
        pl = call_host(g_deserialize.get(), py::bytes(p, static_cast<size_t>(end - p)));
        if (pl.is_none()) return py::none();
    } else if (p != end) {
        return O();
    }
    O msg = pyinternals::allocate(g_cls);
    CoreMessage& m = part(msg);
    m.flag = coremessagehdr::flag_of_byte(fb);
    m.h = std::move(hdr);
    m.u = py::int_(uid);
    m.p = std::move(pl);
    return msg;
}

O serialize(py::handle obj) {
    CoreMessage* m = message_part(obj);
    if (!m || !valid(*m)) {
        oec(ec::VFE_00532);
        return py::none();
    }
    if (!channel_ok(*m)) oec(ec::VFE_00533);
    if (O dump = compact_dump(obj, *m)) return dump;
    return g_serialize.get()(obj);
}

O deserialize(py::handle data) {
    if (!PyBytes_Check(data.ptr())) {
        oec(ec::VFE_00534);
        return py::none();
    }
    O obj = compact_restore(data);
    if (!obj) obj = call_host(g_deserialize.get(), data);
    CoreMessage* m = message_part(obj);
    if (!m || !valid(*m)) {
        oec(ec::VFE_00535);
        return py::none();
    }
    if (!channel_ok(*m)) oec(ec::VFE_00536);
    return obj;
}

bool payload_valid(py::handle payload) {
    static const Kept kValid = Kept::interned("isValidPayload");
    if (Py_TYPE(payload.ptr()) == reinterpret_cast<PyTypeObject*>(corepayload::payload_type().ptr()))
        return !corepayload::payload_part(payload)->d.is_none();
    return truth(payload.attr(kValid.get()));
}

/// Attaches `payload` and answers the payload attached before; None detaches (the
/// dispatcher's shared delivery relies on it), anything but a valid payload is refused.
O attach_payload(py::handle self, py::handle payload) {
    CoreMessage& m = part(self);
    if (!valid(m)) return py::none();
    O before = m.p;
    if (payload.is_none()) {
        m.p = py::none();
        return before;
    }
    const bool is_payload = corepayload::payload_part(payload) != nullptr;
    if (!is_payload || !payload_valid(payload)) {
        O text = coretdbengine::get_text(tid::eLogMsg_CoreMessage_TID_002)
                     .attr("format")(py::str("IPayload"), py::type::handle_of(payload).attr("__name__"));
        if (!is_payload)
            logfront::log_bad_use_ec(coreerrorcodes::code(ec::FE_00462), text);
        else
            logfront::log_error_ec(coreerrorcodes::code(ec::UE_00134), text);
        return before;
    }
    m.p = py::reinterpret_borrow<O>(payload);
    return before;
}

O to_string(py::handle self, py::args, py::kwargs) {
    static const Kept kToString = Kept::interned("ToString"), kNum = Kept::interned("numParameters");
    CoreMessage& m = part(self);
    if (m.h.is_none()) return py::str("");
    O n = m.p.is_none() ? py::int_(0) : m.p.attr(kNum.get());
    O hdr = m.h.attr(kToString.get())(true);
    return coretdbengine::get_text(tid::eCoreMessage_ToString_01).attr("format")(m.u, hdr, n);
}

void clean_up(py::handle self) {
    CoreMessage& m = part(self);
    if (m.h.is_none()) return;
    O h = std::move(m.h);
    m.h = py::none();
    basetypes2::clean_up(h);
    if (!m.p.is_none()) {
        O p = std::move(m.p);
        m.p = py::none();
        basetypes2::clean_up(p);
    }
}

// Pickling: flag, header, number and payload; the header and payload pickle through their
// own classes. Restoring runs no constructor and draws no number.
O reduce(py::handle self, py::handle /*protocol*/) {
    CoreMessage& m = part(self);
    const bool exact = Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_cls.ptr());
    return reduce_state(self, exact, m.flag ? m.flag : py::none(), m.h, m.u, m.p);
}

void setstate(py::handle self, py::tuple state) {
    CoreMessage& m = part(self);
    restore_state(self, state, m.flag, m.h, m.u, m.p);
}

void bind_message(py::module_& m) {
    auto cls = basetypes2::object_class<CoreMessage, ifcoremessage::ICoreMessage>(m, "_CoreMessage");
    cls.attr("__doc__") =
        "The framework message: header, unique number and payload.\n\n"
        "SerializeFwMsg/DeserializeFwMsg pickle the whole message. Such bytes come only from\n"
        "this process or its children, never from outside: restoring them runs whatever code\n"
        "they name.";
    // The private creator token's class and the token, the one object that opens the constructor.
    O creator_cls = ClassBuilder(cls, "__MessageCreator", host("builtins", "object")).slots({}).finish();
    // ClassBuilder sets the class under its plain name; the host would mangle the private name.
    cls.attr(mangle("_CoreMessage", "__MessageCreator").c_str()) = creator_cls;
    py::delattr(cls, "__MessageCreator");
    g_token.set(creator_cls());
    cls.attr(mangle("_CoreMessage", "__MSG_CREATOR").c_str()) = g_token.get();
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    g_counter.set(bt2.attr("_AtomicInteger")(0));
    cls.attr(mangle("_CoreMessage", "__nextUniqueNr").c_str()) = g_counter.get();
    g_serialize.set(bt2.attr("_SerDes").attr("SerializeObject"));
    g_deserialize.set(bt2.attr("_SerDes").attr("DeserializeData"));

    def_init(cls, &message_init, py::arg("msgCreator_"), py::arg("senderID_"), py::arg("receiverID_"),
             py::arg("labelID_"), py::arg("clusterID_"), py::arg("channelID_"), py::arg("typeID_"));
    g_ch_inter.set(md::enum_type(md::kChannel).attr("eChInterTask"));
    g_t_intra.set(md::enum_type(md::kType).attr("eTIntraProcess"));
    g_p_dc.set(md::enum_type(md::kPeer).attr("ePDontCare"));
    g_l_dc.set(md::enum_type(md::kLabel).attr("eLDontCare"));
    g_c_dc.set(md::enum_type(md::kCluster).attr("eCDontCare"));
    // Per message: a host function with its own argument parsing.
    fastargs::def(
        cls, m.attr("__name__"), "CreateMessage",
        {{"senderID_"}, {"receiverID_", g_p_dc.ptr()}, {"labelID_", g_l_dc.ptr()}, {"clusterID_", g_c_dc.ptr()}},
        [](PyObject* const* a) { return create_message(a[0], a[1], a[2], a[3]); });
    cls.def_static("SerializeFwMsg", &serialize, py::arg("msgObj_"));
    cls.def_static("DeserializeFwMsg", &deserialize, py::arg("bytes_"));
    cls.def_property_readonly("isValid", [](py::handle self) { return valid(part(self)); });
    cls.def_property_readonly("uniqueID", [](py::handle self) { return part(self).u; });
    cls.def_property_readonly("header", [](py::handle self) { return part(self).h; });
    cls.def_property_readonly("payload", [](py::handle self) { return part(self).p; });
    cls.def("AttachPayload", &attach_payload, py::arg("payld_"));
    cls.def("_ToString", &to_string);
    def_noargs<&clean_up>(cls, "_CleanUp");
    basetypes2::register_clean_up(cls, &clean_up);
    cls.def_static(
        "_GetNextUniqueNr", [](py::handle fw) { return next_unique_nr(truth(fw)); }, py::arg("bFwMsg_") = false);
    cls.def("__reduce_ex__", &reduce, py::arg("protocol"));
    cls.attr("__setstate__") = py::cpp_function(&setstate, py::name("_setstate"), py::is_method(cls), py::arg("state"));
    g_cls.set(cls);
    g_members.bind(cls);
}

}  // namespace

py::object serialize_fw(py::handle msg) { return serialize(msg); }
py::object next_unique_number(bool fw) { return next_unique_nr(fw); }
py::object deserialize_fw(py::handle data) { return deserialize(data); }

py::object reduce_state(py::handle self, bool exact, py::handle flag, py::handle header, py::handle uid,
                        py::handle payload) {
    O extra = exact ? O(py::none()) : corepayload::subclass_state(self);
    O state = extra.is_none() ? py::make_tuple(flag, header, uid, payload)
                              : py::make_tuple(flag, header, uid, payload, extra);
    return py::make_tuple(corepayload::newobj(), py::make_tuple(py::type::handle_of(self)), state);
}

void restore_state(py::handle self, const py::tuple& state, py::object& flag, py::object& header, py::object& uid,
                   py::object& payload, bool (*header_ok)(py::handle)) {
    if (state.size() != 4 && state.size() != 5) throw py::value_error("bad message state");
    if (header_ok && !state[1].is_none() && !header_ok(state[1])) throw py::value_error("bad message state");
    flag = state[0];
    header = state[1];
    uid = state[2];
    payload = state[3];
    if (state.size() == 5) corepayload::restore_subclass_state(self, state[4]);
}

bool exact_parts(py::handle msg, Parts& p) {
    const CoreMessage* m = g_members.native<CoreMessage>(msg, bit(kHeader) | bit(kUniqueID) | bit(kPayload));
    if (!m) return false;
    p.header = m->h, p.uid = m->u, p.payload = m->p;
    return true;
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr");
    bind_message(m);
}

}  // namespace rv::coremessage
