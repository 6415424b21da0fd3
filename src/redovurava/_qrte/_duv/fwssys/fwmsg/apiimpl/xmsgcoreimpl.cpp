// API message: the module redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl.
//
// _XMsgCoreImpl is the message an application task sends or broadcasts: an API header
// (_XMsgHeaderImpl, owned: cleaned up with the message), an optional payload (not owned) and
// the message's unique id. A refused construction leaves an invalid, cleaned-up message and
// the header and payload with the caller.
//
// A sent application payload (an IXPayload that asks for marshaling) is consumed: the
// message's clean-up takes its container out and empties it, so the payload is no longer
// valid afterwards; receivers get their own copy through the message's byte form.
// AttachPayload(None) detaches the payload and answers it (the dispatcher hands a payload
// that needs no marshaling to every receiver that way); a payload that is not a valid
// IPayload is refused with a warning.
//
// The message pickles as its C++ state (the cleaned-up flag, header, unique id, payload);
// restoring runs no constructor. An exact message with an integer id and an exact header
// pickles compactly (bytes made and read in C++, the payload beside them). Such bytes come
// only from this process or its children.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"

#include <cstring>
#include <string>

#include "quarvex/_qvxapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgheadimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessage.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessagehdr.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corepayload.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/ifcoremessage.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/fastargs.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/tid.hpp"

namespace rv::xmsgcoreimpl {
namespace {

using O = py::object;

/// _XMsgCoreImpl: header, payload and unique id (all None when refused or cleaned up). A message
/// restored from its local form, or sent with a plain dictionary, may hold its payload's parts
/// instead (`ld`, the container, and its flag bytes `lf`, `ls`) until the payload is first asked
/// for: the payload object is made then (payload_of), and never where nothing asks for it. A
/// local copy (`lc`, see local_copy) is a message made for receivers within this process, or a
/// sent message taken as such (move_to_local), not handed to one yet: it travels in place of the
/// message's dump, and nothing but the receivers' restore reads it.
struct XMsgCoreImpl : ifcoremessage::ICoreMessage {
    O h = py::none();
    O p = py::none();
    O u = py::none();
    O ld = py::none();
    char lf = 0, ls = 0;
    bool lc = false;
    HandOverMark* mark = nullptr;  ///< the innermost hand-over mark of the message, null for none
};

Kept g_cls, g_ipayload, g_ixpayload, g_restore;
// The members other units read or call in C++ (exact_parts, detach_payload_exact, is_valid). For
// the exact class only: those units go on to use the message's compact form and clean-up.
// For a receiver's clean-up (clean_up_received) also the root's CleanUp, the class's _CleanUp and
// the root's flag.
enum Member { kHeader, kUniqueID, kPayload, kValid, kAttach, kCleanUp, kHook, kFlag };
NativeMembers g_members("_XMsgCoreImpl",
                        {"header", "uniqueID", "payload", "isValid", "AttachPayload", "CleanUp", "_CleanUp",
                         basetypes2::kFlagName},
                        NativeMembers::Classes::exact);
constexpr uint64_t bit(Member m) { return NativeMembers::bit(m); }
PayloadConsumer g_consume = nullptr;
/// Cleaned-up messages of exactly the class that nothing else holds, kept for the next ones restored
/// or sent: as many as a burst of sends runs ahead of the receiver's clean-up (the sending thread
/// then takes them while the receiving one gives them back; fewer left a third of a burst's
/// messages made on one side and freed on the other).
pyinternals::SpareInstances<1024> g_spare_messages;
PayloadValidity g_validity = nullptr;
PayloadMaker g_make_payload = nullptr;
PayloadDroppable g_droppable = nullptr;

/// Whether the message holds parts of a payload never made whose container nothing else holds,
/// and that may be let go (the payload module lets a clean-up drop them).
bool unmade_droppable(const XMsgCoreImpl& m) {
    return !m.ld.is_none() && Py_REFCNT(m.ld.ptr()) == 1 && g_droppable && g_droppable();
}

/// payload_of for a message that holds its payload's parts: the payload made from them.
[[gnu::noinline]] O& make_payload_of(XMsgCoreImpl& m) {
    O made = g_make_payload(m.lf, m.ls, m.ld);
    m.ld = py::none();
    m.p = std::move(made);
    return m.p;
}

/// The message's payload (None for none): made from the parts it was restored with where it was
/// not made yet.
inline O& payload_of(XMsgCoreImpl& m) { return m.ld.is_none() ? m.p : make_payload_of(m); }

bool exact(py::handle o) { return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(g_cls.ptr()); }

XMsgCoreImpl& part(py::handle self) {
    if (exact(self)) return *pyinternals::simple_part<XMsgCoreImpl>(self.ptr());
    return self.cast<XMsgCoreImpl&>();
}

bool valid(const XMsgCoreImpl& m) { return !m.h.is_none() && xmsgheadimpl::is_valid(m.h); }

/// A valid payload of the public interface: an IPayload whose isValidPayload holds (the
/// framework payload's C++ part read directly).
bool valid_payload(py::handle p) {
    if (corepayload::payload_part(p)) {
        if (const corepayload::CorePayload* cp = corepayload::valid_query_part(p)) return !cp->d.is_none();
    } else if (const int v = g_validity ? g_validity(p) : -1; v >= 0) {
        return v == 1;
    } else if (!instance_of(p, g_ipayload)) {
        return false;
    }
    return truth(by_name(p, NM("isValidPayload")));
}

/// The construction on the part `m` of `self`; `header_valid`: the caller found the header valid
/// just now; `fresh`: `m` is as just allocated (a new or handed-back message: its fields None);
/// `flag_kept`: the caller found `self` keeping the root's flag member. (Inlined into the
/// construction per message, make_new, and into the class's own.)
[[gnu::always_inline]] inline void construct_on(py::handle self, XMsgCoreImpl& m, py::handle uid_, py::handle header_,
                                                py::handle payld_, bool header_valid, bool fresh,
                                                bool flag_kept = false) {
    if (!fresh) {
        for (O* f : {&m.h, &m.p, &m.u, &m.ld})
            if (!f->is_none()) *f = py::none();
        m.lc = false;
    }
    if (flag_kept || g_members.native<XMsgCoreImpl>(self, bit(kFlag)))  // the root's flag is the part's own
        basetypes2::init_root_on(m);
    else
        basetypes2::init_root(self);
    if (!header_valid && !xmsgheadimpl::is_valid(header_)) return basetypes2::clean_up(self);
    if (!payld_.is_none() && !valid_payload(payld_)) return basetypes2::clean_up(self);
    m.h = py::reinterpret_borrow<O>(header_);
    if (!payld_.is_none()) m.p = py::reinterpret_borrow<O>(payld_);
    m.u = py::reinterpret_borrow<O>(uid_);
}

void construct(py::handle self, py::handle uid_, py::handle header_, py::handle payld_) {
    construct_on(self, part(self), uid_, header_, payld_, false, false);
}

O attach_payload(py::handle self, py::handle payld_) {
    XMsgCoreImpl& m = part(self);
    if (!valid(m)) return py::none();
    O before = payload_of(m);
    if (payld_.is_none()) {
        m.p = py::none();
        return before;
    }
    if (valid_payload(payld_)) {
        m.p = py::reinterpret_borrow<O>(payld_);
        return before;
    }
    logfront::log_warning(coretdbengine::get_text(tid::eLogMsg_QvxMsgCoreImpl_TID_001).attr("format")(m.u));
    return before;
}

O to_string(py::handle self, py::args, py::kwargs) {
    XMsgCoreImpl& m = part(self);
    if (!valid(m)) return py::str("");
    O n = payload_of(m).is_none() ? O(py::int_(0)) : O(by_name(m.p, NM("numParameters")));
    O hdr = call_by_name(m.h, NM("ToString"), true);
    return coretdbengine::get_text(tid::eQvxMsgCoreImpl_ToString_01).attr("format")(m.u, hdr, n);
}

/// The payload's part of clean_up_live.
void clean_up_payload(XMsgCoreImpl& m, bool drop) {
    // Those parts let go, as taking the made payload's container out and emptying it would leave them.
    if (drop) m.ld = py::none();
    if (payload_of(m).is_none()) return;
    O p = std::move(m.p);
    m.p = py::none();
    if (g_consume && g_consume(p)) {
        // an exact application payload, consumed in C++
    } else if (truth(by_name(p, NM("isMarshalingRequired"))) && py::isinstance(p, g_ixpayload)) {
        O d = call_by_name(p, NM("DetachContainer"));
        if (PyDict_Check(d.ptr())) PyDict_Clear(d.ptr());
    }
}

/// The rest of clean_up_live: the header and the unique id.
void clean_up_header(XMsgCoreImpl& m) {
    O h = std::move(m.h);
    m.h = py::none();
    xmsgheadimpl::clean_up_owned(h);
    m.u = py::none();
}

/// The clean-up of a live message (`m` its part); `drop`: it holds parts of a payload never made
/// whose container nothing else holds, which are let go (unmade_droppable).
void clean_up_live(XMsgCoreImpl& m, bool drop) {
    clean_up_payload(m, drop);
    clean_up_header(m);
}

void clean_up(py::handle self) {
    XMsgCoreImpl& m = part(self);
    if (m.h.is_none()) return;
    clean_up_live(m, unmade_droppable(m));
}

const fastargs::Signature& init_signature() {
    static const fastargs::Signature sig("_XMsgCoreImpl", {{"uid_"}, {"header_"}, {"payld_", Py_None}});
    return sig;
}

int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    if (!init_signature().parse_tuple(args, kwargs, a)) return -1;
    PyObject* r = c_entry([&] {
        construct(self, a[0], a[1], a[2]);
        Py_RETURN_NONE;
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// Compact byte form of an exact message whose unique id is an integer and whose header is an
// exact one: a mark, the cleaned-up flag, the unique id (eight bytes in this machine's order)
// and the header's compact form; the payload travels beside it as an object of its own.
constexpr char kMark[4] = {'\0', 'r', 'v', 'X'};

/// Whether the message has a compact form as far as its own fields go (its header asked apart):
/// its flag's byte `fb` and unique id `uid` then.
bool compact_head(py::handle self, const XMsgCoreImpl& m, char& fb, long long& uid) {
    if (!exact(self) || !PyLong_CheckExact(m.u.ptr()) || m.h.is_none()) return false;
    if (PyObject* d = hostapi::instance_dict(self.ptr()); d && PyDict_GET_SIZE(d) > 0) return false;
    if (!coremessagehdr::flag_byte(m.flag, fb)) return false;
    int overflow = 0;
    uid = PyLong_AsLongLongAndOverflow(m.u.ptr(), &overflow);
    if (overflow || (uid == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

/// Appends the compact form of an exact message (without its payload) to `out`; false, `out`
/// unchanged, for a message that has none.
bool append_compact_form(py::handle self, const XMsgCoreImpl& m, std::string& out) {
    char fb;
    long long uid;
    if (!compact_head(self, m, fb, uid)) return false;
    const size_t before = out.size();
    out.append(kMark, sizeof kMark);
    out.push_back(fb);
    out.append(reinterpret_cast<const char*>(&uid), sizeof uid);
    if (!xmsgheadimpl::append_compact(m.h, out)) {
        out.resize(before);
        return false;
    }
    return true;
}

O compact_reduce(py::handle self, XMsgCoreImpl& m) {
    std::string out;
    if (!append_compact_form(self, m, out)) return O();
    return py::make_tuple(g_restore.get(), py::make_tuple(py::bytes(out.data(), out.size()), payload_of(m)));
}

/// A kept message as it was handed back (every field is written here), else a new one, with
/// these fields and no payload parts.
O restored(O flag, O hdr, O uid, py::handle payload) {
    O msg = g_spare_messages.take();
    if (!msg) msg = g_spare_messages.take_or_new<XMsgCoreImpl>(g_cls);
    XMsgCoreImpl& m = part(msg);
    m.flag = std::move(flag);
    m.h = std::move(hdr);
    m.u = std::move(uid);
    m.p = py::reinterpret_borrow<O>(payload);
    m.ld = py::none();
    m.lc = false;
    return msg;
}

/// The message from the compact form in [p, end) and its payload (nothing checked again).
O restore_range(const char* p, const char* end, py::handle payload) {
    constexpr std::ptrdiff_t kHead = sizeof kMark + 1 + sizeof(long long);
    if (end - p < kHead || std::memcmp(p, kMark, sizeof kMark) != 0) throw py::value_error("bad message state");
    const char fb = p[sizeof kMark];
    if (!coremessagehdr::is_flag_byte(fb)) throw py::value_error("bad message state");
    long long uid;
    std::memcpy(&uid, p + sizeof kMark + 1, sizeof uid);
    p += kHead;
    O hdr = xmsgheadimpl::from_compact(p, end);
    if (!hdr || p != end) throw py::value_error("bad message state");
    return restored(coremessagehdr::flag_of_byte(fb), std::move(hdr), py::int_(uid), payload);
}

/// _RestoreXMsg: the message from its compact form and its payload (nothing checked again).
O restore(py::handle data, py::handle payload) {
    if (!PyBytes_Check(data.ptr())) throw py::value_error("bad message state");
    const char* p = PyBytes_AS_STRING(data.ptr());
    return restore_range(p, p + PyBytes_GET_SIZE(data.ptr()), payload);
}

O reduce(py::handle self, py::handle /*protocol*/) {
    XMsgCoreImpl& m = part(self);
    if (O compact = compact_reduce(self, m)) return compact;
    return coremessage::reduce_state(self, exact(self), m.flag ? m.flag : py::none(), m.h, m.u, payload_of(m));
}

void setstate(py::handle self, py::tuple state) {
    XMsgCoreImpl& m = part(self);
    m.ld = py::none();
    m.lc = false;
    coremessage::restore_state(self, state, m.flag, m.h, m.u, m.p, &xmsgheadimpl::is_header);
}

void bind_message(py::module_& m) {
    auto cls = basetypes2::object_class<XMsgCoreImpl, ifcoremessage::ICoreMessage>(m, "_XMsgCoreImpl");
    cls.attr("__doc__") =
        "A message sent through the public message API: an API header (owned), an optional\n"
        "payload and the unique id. Its clean-up empties an application payload that needs\n"
        "marshaling: a sent IXPayload is consumed.\n\n"
        "It pickles as its state. Such bytes come only from this process or its children,\n"
        "never from outside: restoring them runs whatever code they name.";
    def_init(cls, &construct, py::arg("uid_"), py::arg("header_"), py::arg("payld_") = py::none());
    cls.def_property_readonly("isValid", [](py::handle self) { return valid(part(self)); });
    cls.def_property_readonly("uniqueID", [](py::handle self) { return part(self).u; });
    cls.def_property_readonly("header", [](py::handle self) { return part(self).h; });
    cls.def_property_readonly("payload", [](py::handle self) { return payload_of(part(self)); });
    cls.def("AttachPayload", &attach_payload, py::arg("payld_"));
    cls.def("_ToString", &to_string);
    def_noargs<&clean_up>(cls, "_CleanUp");
    basetypes2::register_clean_up(cls, &clean_up);
    cls.def("__reduce_ex__", &reduce, py::arg("protocol"));
    cls.attr("__setstate__") = py::cpp_function(&setstate, py::name("_setstate"), py::is_method(cls), py::arg("state"));
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_init = &init_slot;
    g_cls.set(cls);
    g_members.bind(cls);
    // A host function of the module: pickles by reference, as the restoring call of the compact form.
    fastargs::def(m, "_RestoreXMsg", {{"data_"}, {"payld_", Py_None}},
                  [](PyObject* const* a) { return restore(a[0], a[1]); });
    g_restore.set(m.attr("_RestoreXMsg"));
}

}  // namespace

py::handle message_type() { return loaded(g_cls, "xmsgcoreimpl"); }

namespace {
/// make_message, its part in `part_out`; `read`: where the message's parts are read (see
/// make_message), their header and unique id (the caller sets the payload).
O make_new(py::handle uid, py::handle header, py::handle payload, bool header_valid, bool* valid,
           XMsgCoreImpl*& part_out, BuiltReading* read) {
    py::handle cls = loaded(g_cls, "xmsgcoreimpl");
    // (of exactly the class) A kept message comes as give_back took it, cleaned up (its flag set)
    // with its header, payload and payload parts None, its unique id None after a clean-up: its
    // other fields set as a new part has them, it is as just allocated.
    O msg = g_spare_messages.take();
    if (!msg) msg = pyinternals::allocate(cls);
    XMsgCoreImpl& part = *pyinternals::simple_part<XMsgCoreImpl>(msg.ptr());
    if (!part.flag) {
        // just allocated
    } else if (part.u.is_none()) {
        part.flag.release().dec_ref();
        part.lf = part.ls = 0;
        part.lc = false;
        part.mark = nullptr;
    } else {
        pyinternals::reset_part<XMsgCoreImpl>(msg.ptr());
    }
    // Over a header found valid and without a payload the construction runs no code: one question
    // answers for the root's flag member and isValid.
    // (A new or kept message has no instance dictionary, and its part is in the simple layout: the
    // class's answer is the message's.)
    // (the same question answers for the members the parts read, where the caller reads them)
    const uint64_t parts = read ? bit(kHeader) | bit(kUniqueID) | bit(kPayload) : 0;
    const bool both =
        valid && header_valid && payload.is_none() &&
        g_members.type_keeps(reinterpret_cast<PyTypeObject*>(cls.ptr()), bit(kFlag) | bit(kValid) | parts);
    construct_on(msg, part, uid, header, payload, header_valid, true, both);
    if (valid) {
        // the construction keeps a header only when that is valid
        const XMsgCoreImpl* m = both ? &part : g_members.native<XMsgCoreImpl>(msg, bit(kValid));
        *valid = m ? !m->h.is_none() : is_valid(msg);
    }
    if (read && both && !part.h.is_none()) {
        read->msg = msg.ptr();
        read->parts.header = part.h;
        read->parts.uid = part.u;
    }
    part_out = &part;
    return msg;
}
}  // namespace

py::object make_message(py::handle uid, py::handle header, py::handle payload, bool header_valid, bool* valid,
                        BuiltReading* read) {
    XMsgCoreImpl* part;
    O msg = make_new(uid, header, payload, header_valid, valid, part, read);
    if (read && read->msg) read->parts.payload = part->p;  // (None: `both` took no payload)
    return msg;
}

py::object make_message_unmade(py::handle uid, py::handle header, char flag, char skip, py::handle cont, bool* valid,
                               BuiltReading* read) {
    XMsgCoreImpl* part;
    O msg = make_new(uid, header, py::none(), true, valid, part, read);
    XMsgCoreImpl& m = *part;
    if (m.h.is_none()) return msg;  // refused: cleaned up
    m.ld = py::reinterpret_borrow<O>(cont);
    m.lf = flag, m.ls = skip;
    if (read && read->msg) {
        // The outgoing payload as outgoing_parts reads it, where it stays unmade (a payload made
        // now would be made before anything asks for it: the parts are then not read).
        if (m.ls == coremessagehdr::kFlagTrue && g_droppable && g_droppable())
            read->parts.payload = py::none();
        else
            read->msg = nullptr;
    }
    return msg;
}

bool append_compact(py::handle msg, std::string& out, py::object& payload) {
    if (!g_cls || !exact(msg)) return false;
    XMsgCoreImpl& m = part(msg);
    if (!append_compact_form(msg, m, out)) return false;
    payload = payload_of(m);
    return true;
}

py::object from_compact(const char* p, const char* end, py::handle payload) {
    loaded(g_cls, "xmsgcoreimpl");
    return restore_range(p, end, payload);
}

py::object from_compact_parts(const char* p, const char* end, char flag, char skip, py::handle cont) {
    loaded(g_cls, "xmsgcoreimpl");
    if (!g_make_payload) return py::object();
    O msg = restore_range(p, end, py::none());
    XMsgCoreImpl& m = part(msg);
    m.ld = py::reinterpret_borrow<O>(cont);
    m.lf = flag, m.ls = skip;
    return msg;
}

py::object local_copy(py::handle msg, py::object& payload, UnmadePayload& unmade) {
    if (!g_cls || !exact(msg)) return O();
    XMsgCoreImpl& m = part(msg);
    char fb;
    long long uid;
    if (!compact_head(msg, m, fb, uid)) return O();
    O hdr = xmsgheadimpl::local_copy(m.h);
    if (!hdr) return O();
    // The unique id is an exact int: immutable, shared with the copy.
    O copy = restored(coremessagehdr::flag_of_byte(fb), std::move(hdr), m.u, py::none());
    part(copy).lc = true;
    payload = m.p;
    if (!m.ld.is_none()) unmade = UnmadePayload{m.lf, m.ls, m.ld};
    return copy;
}

void set_unmade_payload(py::handle copy, char flag, char skip, py::handle cont) {
    PyObject* d = PyDict_Copy(cont.ptr());
    if (!d) throw py::error_already_set();
    XMsgCoreImpl& m = part(copy);
    m.ld = py::reinterpret_steal<O>(d);
    m.lf = flag, m.ls = skip;
}

namespace {
/// The calling thread's innermost live hand-over mark.
thread_local HandOverMark* t_innermost_mark = nullptr;
}  // namespace

HandOverMark* HandOverMark::current() { return t_innermost_mark; }

bool HandOverMark::note_push(py::handle entry, py::handle receiver, py::handle task,
                             bool (*take_back_if_stopped)(const Pushed&), void (*settle)(const Pushed&)) {
    rv::assert_gil_held();
    if (pushed.entry) {
        pushed.several = true;
        return false;
    }
    pushed.entry = py::reinterpret_borrow<py::object>(entry);
    pushed.receiver = py::reinterpret_borrow<py::object>(receiver);
    pushed.task = py::reinterpret_borrow<py::object>(task);
    pushed.at = hostran::now();
    pushed.changes_at = taskcondition::changes_made_here();
    pushed.take_back_if_stopped = take_back_if_stopped;
    pushed.settle = settle;
    return true;
}

HandOverMark::HandOverMark(py::handle m) : msg(m.ptr()), holders(Py_REFCNT(m.ptr())), outer(t_innermost_mark) {
    rv::assert_gil_held();
    t_innermost_mark = this;
    if (!g_cls || !exact(m)) return;  // only an exact message is moved
    XMsgCoreImpl& p = *pyinternals::simple_part<XMsgCoreImpl>(m.ptr());
    prev = p.mark;
    p.mark = this;
    at = &p;
}

HandOverMark::~HandOverMark() {
    t_innermost_mark = outer;
    if (pushed.entry) {
        // (an error of the watch's end, a report, does not leave the send's own end)
        run_reporting_unraisable("a send's watch of its pushed message", [&] { pushed.settle(pushed); });
    }
    if (!at) return;
    // The message is alive: the send holds it while its mark lives. Marks of one message made on
    // two threads may end out of order: this one is taken out of the chain where it is.
    HandOverMark** link = &static_cast<XMsgCoreImpl*>(at)->mark;
    while (*link && *link != this) link = &(*link)->prev;
    if (*link) *link = prev;
}

py::object clean_up_taken(py::handle msg, const HandOverMark& mark) {
    XMsgCoreImpl* m = g_cls ? g_members.native<XMsgCoreImpl>(msg, bit(kCleanUp) | bit(kHook) | bit(kFlag)) : nullptr;
    if (!m) {
        basetypes2::clean_up(msg);
        return O();
    }
    // The root's protocol, then the class's own hook on the part just found, in its two steps.
    if (!basetypes2::begin_clean_up_on(*m) || m->h.is_none()) return O();
    clean_up_payload(*m, unmade_droppable(*m));
    O refused;
    // (the header's text before its clean-up, as the report shows it)
    if (mark.taken_back_at_own_stop()) refused = py::str(m->h);
    clean_up_header(*m);
    return refused;
}

bool HandOverMark::take_back() {
    if (!moved) return true;
    if (Py_REFCNT(msg) != holders) return false;
    part(msg).lc = false;
    moved = false;
    return true;
}

py::object move_to_local(py::handle msg, bool (*plain)(PyObject* dict)) {
    if (!g_cls || !exact(msg)) return O();
    XMsgCoreImpl& m = *pyinternals::simple_part<XMsgCoreImpl>(msg.ptr());
    HandOverMark* mark = m.mark;
    // Held by the send alone: the native relays carry it on as borrowed.
    if (!mark || mark->moved || Py_REFCNT(msg.ptr()) != mark->holders) return O();
    char fb;
    long long uid;
    if (m.lc || !m.p.is_none() || !compact_head(msg, m, fb, uid)) return O();
    if (Py_REFCNT(m.h.ptr()) != 1 || !xmsgheadimpl::has_local_copy(m.h)) return O();
    if (!m.ld.is_none() && (!PyDict_CheckExact(m.ld.ptr()) || Py_REFCNT(m.ld.ptr()) != 1 || !plain(m.ld.ptr())))
        return O();
    m.lc = true;
    mark->moved = true;
    return py::reinterpret_borrow<O>(msg);
}

namespace {
/// The part of a local copy not handed to a receiver yet, else null.
XMsgCoreImpl* local_copy_part(py::handle obj) {
    if (!g_cls || !exact(obj)) return nullptr;
    XMsgCoreImpl* m = pyinternals::simple_part<XMsgCoreImpl>(obj.ptr());
    return m->lc ? m : nullptr;
}
}  // namespace

bool is_local_copy(py::handle obj) { return local_copy_part(obj) != nullptr; }

py::object receiver_copy(py::handle copy, bool take) {
    XMsgCoreImpl* lc = local_copy_part(copy);
    if (!lc) return O();
    XMsgCoreImpl& m = *lc;
    if (take && Py_REFCNT(copy.ptr()) == 1) {
        m.lc = false;  // handed over whole: a receiver's message from now on
        return py::reinterpret_borrow<O>(copy);
    }
    O hdr = xmsgheadimpl::local_copy(m.h);
    if (!hdr) return O();
    O msg = restored(m.flag, std::move(hdr), m.u, py::none());
    if (!m.ld.is_none()) set_unmade_payload(msg, m.lf, m.ls, m.ld);
    return msg;
}

bool drop_unmade_payload(py::handle msg) {
    XMsgCoreImpl* m = g_members.native<XMsgCoreImpl>(msg, bit(kAttach));
    // A container that nothing else holds: whether the clean-up would empty it (an invalid
    // message's) or only take it out (a valid one's) is the same then.
    if (!m || !unmade_droppable(*m)) return false;
    m->ld = py::none();
    return true;
}

bool clean_up_received(py::handle msg) {
    if (!g_cls) return false;
    XMsgCoreImpl* m = g_members.native<XMsgCoreImpl>(msg, bit(kAttach) | bit(kCleanUp) | bit(kHook) | bit(kFlag));
    // A made payload, or parts of one that something else holds, are taken off by the caller.
    if (!m || !m->p.is_none()) return false;
    if (!m->ld.is_none() && !unmade_droppable(*m)) return false;
    // The root's protocol, then the class's own hook on the part just found (nothing runs between
    // the checks above and it): a live message lets its parts go.
    if (basetypes2::begin_clean_up_on(*m) && !m->h.is_none()) clean_up_live(*m, !m->ld.is_none());
    return true;
}

void give_back(py::object& msg) {
    if (!msg || !g_cls || !exact(msg)) return;
    const XMsgCoreImpl& m = *pyinternals::simple_part<XMsgCoreImpl>(msg.ptr());                  // of exactly the class
    if (m.flag.ptr() != Py_True || !m.h.is_none() || !m.p.is_none() || !m.ld.is_none()) return;  // not cleaned up
    g_spare_messages.give(msg, g_cls);
}

void set_payload_consumer(PayloadConsumer fn) { g_consume = fn; }
void set_payload_validity(PayloadValidity fn) { g_validity = fn; }
void set_payload_maker(PayloadMaker fn, PayloadDroppable droppable) {
    g_make_payload = fn;
    g_droppable = droppable;
}

namespace {
enum class PayloadRead { kNot, kMade, kOutgoing };
bool parts_of(py::handle msg, coremessage::Parts& p, PayloadRead how) {
    XMsgCoreImpl* m = g_members.native<XMsgCoreImpl>(msg, bit(kHeader) | bit(kUniqueID) | bit(kPayload));
    if (!m) return false;
    p.header = m->h;
    p.uid = m->u;
    if (how == PayloadRead::kNot) {
        p.payload = py::handle();
    } else if (how == PayloadRead::kOutgoing && !m->ld.is_none() && m->ls == coremessagehdr::kFlagTrue && g_droppable &&
               g_droppable()) {
        p.payload = py::none();  // travels as the message's own parts
    } else {
        p.payload = payload_of(*m);
    }
    return true;
}
}  // namespace

bool exact_parts(py::handle msg, coremessage::Parts& p, bool with_payload) {
    return parts_of(msg, p, with_payload ? PayloadRead::kMade : PayloadRead::kNot);
}

bool received_parts(py::handle msg, coremessage::Parts& p, bool& keeps_valid) {
    constexpr uint64_t kParts = bit(kHeader) | bit(kUniqueID) | bit(kPayload);
    if (const XMsgCoreImpl* m = g_members.native<XMsgCoreImpl>(msg, kParts | bit(kValid))) {
        keeps_valid = true;
        p.header = m->h;
        p.uid = m->u;
        p.payload = py::handle();
        return true;
    }
    keeps_valid = false;
    return parts_of(msg, p, PayloadRead::kNot);
}

bool outgoing_parts(py::handle msg, coremessage::Parts& p) { return parts_of(msg, p, PayloadRead::kOutgoing); }

bool detach_payload_exact(py::handle msg, py::object& payload) {
    if (!g_members.native<XMsgCoreImpl>(msg, bit(kAttach))) return false;
    payload = attach_payload(msg, py::none());
    return true;
}

bool is_valid(py::handle msg) {
    if (!g_cls) return false;
    if (const XMsgCoreImpl* m = g_members.native<XMsgCoreImpl>(msg, bit(kValid))) return valid(*m);
    if (!py::isinstance(msg, g_cls)) return false;
    return truth(by_name(msg, NM("isValid")));
}

bool valid_over(py::handle msg, py::handle valid_header) {
    if (valid_header && g_cls)
        if (const XMsgCoreImpl* m = g_members.native<XMsgCoreImpl>(msg, bit(kValid));
            m && m->h.ptr() == valid_header.ptr())
            return true;
    return is_valid(msg);
}

py::object unique_id(py::handle msg) {
    if (const XMsgCoreImpl* m = g_members.native<XMsgCoreImpl>(msg, bit(kUniqueID))) return m->u;
    return by_name(msg, NM("uniqueID"));
}

py::object header(py::handle msg) {
    if (const XMsgCoreImpl* m = g_members.native<XMsgCoreImpl>(msg, bit(kHeader))) return m->h;
    return by_name(msg, NM("header"));
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl");
    py::module_ qvx = py::module_::import("quarvex._qvxapi");
    g_ipayload.set(qvx.attr("IPayload"));
    g_ixpayload.set(qvx.attr("IXPayload"));
    bind_message(m);
}

}  // namespace rv::xmsgcoreimpl
