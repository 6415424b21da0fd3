// Public message wrappers: the module redovurava._qrte._rfwg.gwimplad (its message classes
// and the application's payload _XPayload).
// _XMessageHeader and _XMessage are read-only views of an engine message and its header
// for a receiving task's callback: every query reads the engine object when it is asked;
// nothing is copied, changed or released. Once detached (or never attached) they answer
// None and False, and their text is the empty text. The engine uses them on the receiving
// task's thread only; they take no lock.
//
// _XPayload is the application's payload (an IXPayload): it wraps one framework payload
// (_CorePayload) made over a shallow copy of the application's dictionary, so the
// application's own dictionary is never changed by the engine. Once its container is
// detached it wraps nothing and is no longer valid. It pickles as the framework payload it
// wraps (bytes only from this process or its children).
#include "redovurava/_qrte/_rfwg/gwimplad.hpp"

#include "quarvex/_qvxapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgheadimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessagehdr.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corepayload.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/ifcoremessage.hpp"
#include "redovurava/_qrte/_rfwg/gwimplaa.hpp"
#include "rv/docs.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::gwimplad {
namespace {

/// _XMessageHeader: `h`, the engine header (never cleaned up here) or None.
struct XMessageHeader : quarvex::IMessageHeader {
    py::object h = py::none();
};

/// _XMessage: `xhh`, the public header it made and owns; `xmsg`, the engine message (not
/// owned). Both None while unattached or detached. `hv`: the engine header found valid when the
/// view was attached, whose public header is made when msgHeader is first read (None once made,
/// or where it was made at once).
struct XMessage : quarvex::IMessage {
    py::object xhh = py::none(), xmsg = py::none(), hv = py::none();
};

Kept g_header_cls, g_message_cls;

// The members of the three classes that the engine answers in C++. For the exact classes only:
// the message path makes, detaches and keeps for reuse views of exactly these classes.
using Classes = rv::NativeMembers::Classes;
constexpr uint64_t bit(int m) { return rv::NativeMembers::bit(m); }
enum HeaderMember { kHeaderDetach };
rv::NativeMembers g_header_members("_XMessageHeader", {"_Detach"}, Classes::exact);
enum MessageMember { kMessageInit, kMessageDetach };
rv::NativeMembers g_message_members("_XMessage", {"__init__", "_Detach"}, Classes::exact);
enum PayloadMember { kValid, kMarshaling, kDetachContainer, kCount };
rv::NativeMembers g_payload_members("_XPayload",
                                    {"isValidPayload", "isMarshalingRequired", "DetachContainer", "numParameters"},
                                    Classes::exact);

/// Detached views of exactly one of the classes that nothing else holds, kept for the next views
/// instead of being freed and made again: a kept message view holds no header and no engine
/// message, a kept header view no engine header.
using KeptViews = pyinternals::SpareInstances<4>;
KeptViews g_kept_messages, g_kept_headers;

XMessageHeader& xheader(py::handle self) {
    if (g_header_cls && Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_header_cls.ptr()))
        return *pyinternals::simple_part<XMessageHeader>(self.ptr());
    return self.cast<XMessageHeader&>();
}
XMessage& xmessage(py::handle self) {
    if (g_message_cls && Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_message_cls.ptr()))
        return *pyinternals::simple_part<XMessage>(self.ptr());
    return self.cast<XMessage&>();
}

/// Whether the engine header is valid: an exact API header read in C++, any other by name.
bool engine_header_valid(py::handle h) {
    coremessagehdr::Query q;
    if (xmsgheadimpl::exact_query(h, q)) return q.valid;
    return truth(h.attr(NM("isValid")));
}

bool header_valid(const XMessageHeader& x) { return !x.h.is_none() && engine_header_valid(x.h); }

/// The ids an exact API header answers as its own queries: the wrapped header's sender and
/// receiver, and its cluster and label unless they are don't-care ones (which its query answers
/// with the public don't-care id).
enum class Field { kLabel, kCluster, kSender, kReceiver };
py::handle header_field(const coremessagehdr::Query& q, Field f) {
    switch (f) {
        case Field::kLabel:
            return q.dc_label ? py::handle() : q.label;
        case Field::kCluster:
            return q.dc_cluster ? py::handle() : q.cluster;
        case Field::kSender:
            return q.sender;
        case Field::kReceiver:
            return q.receiver;
    }
    return py::handle();
}

/// A query of the engine header while the header is valid, else `dflt`: an exact API header
/// read in C++, any other by name.
template <const char* Name, Field F>
py::object header_query(const XMessageHeader& x, py::object dflt) {
    if (x.h.is_none()) return dflt;
    coremessagehdr::Query q;
    if (xmsgheadimpl::exact_query(x.h, q)) {
        if (!q.valid) return dflt;
        if (py::handle v = header_field(q, F)) return py::reinterpret_borrow<py::object>(v);
    } else if (!engine_header_valid(x.h)) {
        return dflt;
    }
    static const Kept kName = Kept::interned(Name);
    return x.h.attr(kName.get());
}

constexpr char kLabel[] = "labelID", kCluster[] = "clusterID", kSender[] = "senderID", kReceiver[] = "receiverID";

/// `known_valid`: the caller found `hh_` an exact API header that is valid (read in C++ just before).
void header_init_with(py::handle self, py::handle hh_, bool known_valid) {
    XMessageHeader& x = xheader(self);
    x.h = py::none();
    // An exact API header is an engine header: its validity read in C++.
    coremessagehdr::Query q;
    const bool valid =
        known_valid || (xmsgheadimpl::exact_query(hh_, q)
                            ? q.valid
                            : py::isinstance<ifcoremessage::ICoreMessageHeader>(hh_) && engine_header_valid(hh_));
    if (valid) x.h = py::reinterpret_borrow<py::object>(hh_);
}

void header_init(py::handle self, py::handle hh_) { header_init_with(self, hh_, false); }

/// A new _XMessageHeader over `hh`, as calling the class makes it (a kept detached one where
/// there is one).
py::object make_header(py::handle hh, bool known_valid = false) {
    py::object x = g_kept_headers.take();
    if (!x) {
        x = pyinternals::allocate(g_header_cls);
    }
    header_init_with(x, hh, known_valid);
    return x;
}

/// _XMessageHeader._Detach: lets the engine header go.
void header_detach(py::handle self) { xheader(self).h = py::none(); }

/// _Detach of a header view: in C++ for an exact _XMessageHeader that keeps its own (true), by
/// name for any other (false).
bool detach_header(py::handle h) {
    if (g_header_members.keeps(h, bit(kHeaderDetach))) {
        header_detach(h);
        return true;
    }
    h.attr(NM("_Detach"))();
    return false;
}

void bind_header(py::module_& m) {
    py::class_<XMessageHeader, quarvex::IMessageHeader> cls(m, "_XMessageHeader", neutral_state<XMessageHeader>());
    g_header_cls.set(cls);
    def_init(cls, &header_init, py::arg("hh_"));
    public_members(cls).def("__str__", [](py::handle self) -> py::object {
        const XMessageHeader& x = xheader(self);
        if (!header_valid(x)) return py::str("");
        return x.h.attr(NM("ToString"))();
    });
    public_members(acoretask::fast_props(cls, &xheader))
        .def_property_readonly("isInternalMessage",
                               [](const XMessageHeader& x) {
                                   coremessagehdr::Query q;
                                   if (!x.h.is_none() && xmsgheadimpl::exact_query(x.h, q))
                                       return q.valid && q.internal;
                                   return header_valid(x) && truth(x.h.attr(NM("isInternalMsg")));
                               })
        .def_property_readonly("isBroadcastMessage",
                               [](const XMessageHeader& x) {
                                   coremessagehdr::Query q;
                                   if (!x.h.is_none() && xmsgheadimpl::exact_query(x.h, q))
                                       return q.valid && (q.x_bcast || q.g_bcast);
                                   if (!header_valid(x)) return false;
                                   return truth(x.h.attr(NM("isXTaskBroadcastMsg"))) ||
                                          truth(x.h.attr(NM("isGlobalBroadcastMsg")));
                               })
        .def_property_readonly(
            "msgLabel", [](const XMessageHeader& x) { return header_query<kLabel, Field::kLabel>(x, py::none()); })
        .def_property_readonly(
            "msgCluster",
            [](const XMessageHeader& x) { return header_query<kCluster, Field::kCluster>(x, py::none()); })
        .def_property_readonly(
            "msgSender", [](const XMessageHeader& x) { return header_query<kSender, Field::kSender>(x, py::none()); })
        .def_property_readonly(
            "msgReceiver",
            [](const XMessageHeader& x) { return header_query<kReceiver, Field::kReceiver>(x, py::none()); })
        .def_property_readonly("_h", [](const XMessageHeader& x) { return x.h; })
        .def_property_readonly(mangle("_XMessageHeader", "__isValidHeader").c_str(), &header_valid);
    def_noargs<&header_detach>(cls, "_Detach");
    g_header_members.bind(cls);
}

/// The engine message's unique id and payload: an exact API message's read in C++, any other by name.
py::object message_uid(const XMessage& x) {
    coremessage::Parts p;
    if (xmsgcoreimpl::exact_parts(x.xmsg, p, false)) return py::reinterpret_borrow<py::object>(p.uid);
    return x.xmsg.attr(NM("uniqueID"));
}
py::object message_payload(const XMessage& x) {
    coremessage::Parts p;
    if (xmsgcoreimpl::exact_parts(x.xmsg, p)) return py::reinterpret_borrow<py::object>(p.payload);
    return x.xmsg.attr(NM("payload"));
}

/// The attachment of the view `x` to `xm_`, its fields None on entry; `valid_header`: the header
/// of `xm_` where the caller found it an exact API header that is valid; `message_valid`: the
/// caller found `xm_` an exact API message over that header that keeps its class's own isValid.
void message_attach(XMessage& x, py::handle xm_, py::handle valid_header, bool exact_message,
                    bool message_valid = false) {
    if (ssyscommons::is_subsys_msg_disabled()) return;
    coremessage::Parts p;
    if (exact_message) p.header = valid_header;  // read by the caller just now
    if (exact_message ||
        xmsgcoreimpl::exact_parts(xm_, p, false)) {  // an exact API message in C++ (its payload not asked)
        const bool known = valid_header && valid_header.ptr() == p.header.ptr();
        if (!(known && message_valid) && !xmsgcoreimpl::valid_over(xm_, known ? valid_header : py::handle())) return;
        // A header found valid just now gets its public header when that is first read: the
        // same view as made here (it holds the engine header, checked no more).
        if (known)
            x.hv = py::reinterpret_borrow<py::object>(p.header);
        else
            x.xhh = make_header(p.header);
    } else {
        if (!py::isinstance<ifcoremessage::ICoreMessage>(xm_) || !truth(xm_.attr(NM("isValid")))) return;
        x.xhh = make_header(xm_.attr(NM("header")));
    }
    x.xmsg = py::reinterpret_borrow<py::object>(xm_);
}

void message_init(py::handle self, py::handle xm_) {
    XMessage& x = xmessage(self);
    x.xhh = py::none();
    x.xmsg = py::none();
    x.hv = py::none();
    message_attach(x, xm_, py::handle(), false);
}

/// The public header of an attached view: made from the header found valid at the attachment
/// when it is first read.
py::object message_header(XMessage& x) {
    if (x.xhh.is_none() && !x.hv.is_none()) {
        x.xhh = make_header(x.hv, true);
        x.hv = py::none();
    }
    return x.xhh;
}

/// message_detach of the view whose part is `x`.
void detach_view(XMessage& x) {
    if (x.xhh.is_none()) {
        if (x.hv.is_none()) return;
        x.hv = py::none();  // its public header never made
        x.xmsg = py::none();
        return;
    }
    const bool own = detach_header(x.xhh);
    py::object h = std::move(x.xhh);
    x.xhh = py::none();
    x.xmsg = py::none();
    // A header view detached in C++ that nobody else holds is kept for the next message's view.
    if (own) g_kept_headers.give(h, g_header_cls);
}

void message_detach(py::handle self) { detach_view(xmessage(self)); }

void bind_message(py::module_& m) {
    py::class_<XMessage, quarvex::IMessage> cls(m, "_XMessage", neutral_state<XMessage>());
    g_message_cls.set(cls);
    def_init(cls, &message_init, py::arg("xm_"));
    public_members(cls).def("__str__", [](py::handle self) -> py::object {
        const XMessage& x = xmessage(self);
        if (x.xmsg.is_none()) return py::str("");
        return x.xmsg.attr(NM("ToString"))();
    });
    public_members(acoretask::fast_props(cls, &xmessage))
        .def_property_readonly(
            "msgUniqueID", [](const XMessage& x) { return x.xmsg.is_none() ? py::object(py::none()) : message_uid(x); })
        .def_property_readonly("msgHeader",
                               [](py::handle self) -> py::object {
                                   XMessage& x = xmessage(self);
                                   return x.xmsg.is_none() ? py::none() : message_header(x);
                               })
        .def_property_readonly(
            "msgPayload",
            [](const XMessage& x) { return x.xmsg.is_none() ? py::object(py::none()) : message_payload(x); })
        .def_property_readonly(mangle("_XMessage", "__isInvalidMsg").c_str(),
                               [](const XMessage& x) { return x.xmsg.is_none(); });
    def_noargs<&message_detach>(cls, "_Detach");
    g_message_members.bind(cls);
}

/// _XPayload: `cp`, the wrapped framework payload, or None (detached, or never valid).
struct XPayload : quarvex::IXPayload {
    py::object cp = py::none();

    bool IsIncludingParameter(py::object paramkey_) override {
        if (cp.is_none()) return false;
        if (corepayload::CorePayload* p = corepayload::operation_part(cp, corepayload::PayloadOp::kIncludingParameter))
            return p->IsIncludingParameter(std::move(paramkey_));
        return truth(cp.attr(NM("IsIncludingParameter"))(paramkey_));
    }
    py::object GetParameter(py::object paramkey_) override {
        if (cp.is_none()) return py::none();
        if (corepayload::CorePayload* p = corepayload::operation_part(cp, corepayload::PayloadOp::kGetParameter))
            return p->GetParameter(std::move(paramkey_));
        return cp.attr(NM("GetParameter"))(paramkey_);
    }
    /// Takes the container out of the framework payload, cleans that payload up and drops it.
    py::object DetachContainer() override {
        if (cp.is_none()) return py::none();
        py::object p = std::move(cp);
        cp = py::none();
        py::object d;
        if (corepayload::CorePayload* part = corepayload::operation_part(p, corepayload::PayloadOp::kDetachContainer))
            d = part->DetachContainer();
        else
            d = p.attr(NM("DetachContainer"))();
        basetypes2::clean_up(p);
        corepayload::give_back(p);
        return d;
    }
};

Kept g_xpayload_cls;
/// Emptied payloads of exactly _XPayload that nothing else holds, kept for the next payloads
/// received or made for a send (as many as a pass over a full external queue cleans up at once).
pyinternals::SpareInstances<256> g_spare_payloads;

XPayload& xpayload(py::handle self) {
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_xpayload_cls.ptr()))
        return *pyinternals::simple_part<XPayload>(self.ptr());
    return self.cast<XPayload&>();
}

/// The wrapped framework payload's C++ part while it has its container, else null.
corepayload::CorePayload* live(const XPayload& x) {
    if (x.cp.is_none()) return nullptr;
    corepayload::CorePayload* p = corepayload::payload_part(x.cp);
    return p && !p->d.is_none() ? p : nullptr;
}

/// The construction; `enabled_checked`: the messaging subsystem was found enabled just now.
void xpayload_made(py::handle self, py::handle cont_, py::handle bSkipSerDes_, bool enabled_checked) {
    XPayload& x = xpayload(self);
    x.cp = py::none();
    if (!enabled_checked && ssyscommons::is_subsys_msg_disabled()) return;
    py::object p = corepayload::make_payload(cont_, true, truth(bSkipSerDes_));
    if (corepayload::payload_part(p)->d.is_none()) {
        basetypes2::clean_up(p);
        return;
    }
    x.cp = std::move(p);
}

void xpayload_init(py::handle self, py::handle cont_, py::handle bSkipSerDes_) {
    xpayload_made(self, cont_, bSkipSerDes_, false);
}

/// XPayload's help texts, under its public name.
void document_xpayload(py::handle cls) {
    docs::present_as(cls, "quarvex", "XPayload");
    docs::cls(cls, "(cont_=None, bSkipSerDes_=False)",
              "The payload of a message: named parameters over a copy of the dictionary cont_ (None: empty).\n\n"
              "bSkipSerDes_: the payload is handed on without serialising it.\n\n"
              "Sending it consumes it: the message takes its container. The receiver gets a payload of its own "
              "(msgPayload of the message). It pickles with its message; such bytes come only from this process "
              "or its children.");
    docs::member(cls, "__init__", "(self, cont_=None, bSkipSerDes_=False)", "A new payload over a copy of cont_.");
    docs::member(cls, "SetParameter", "(self, paramKey_, paramValue_)",
                 "Sets the parameter paramKey_ to paramValue_. Answers whether it was set, a bool.");
    docs::member(cls, "UpdatePayloadContainer", "(self, dictParams_, bShallowCopy_=True)",
                 "Takes the parameters of the dictionary dictParams_ over (a shallow copy when bShallowCopy_). "
                 "Answers whether they were taken, a bool.");
    for (const char* n : {"IsIncludingParameter", "GetParameter"})
        docs::member(cls, n, "(self, paramkey_)",
                     py::str(py::module_::import("quarvex._qvxapi").attr("IPayload").attr(n).attr("__doc__"))
                         .cast<std::string>()
                         .c_str());
    docs::member(cls, "DetachContainer", "(self)",
                 "Hands the payload's dictionary over and leaves the payload empty; answers the dictionary or None.");
    docs::take_over(cls);
}

/// IsIncludingParameter(paramkey_) and GetParameter(paramkey_) of an _XPayload.
PyObject* includes_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* k = fastcall_arg("IsIncludingParameter", "paramkey_", args, nargs, kwnames);
    if (!k) return nullptr;
    return public_entry([&] {
        return py::bool_(xpayload(self).IsIncludingParameter(py::reinterpret_borrow<py::object>(k))).release().ptr();
    });
}
PyObject* get_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* k = fastcall_arg("GetParameter", "paramkey_", args, nargs, kwnames);
    if (!k) return nullptr;
    return public_entry(
        [&] { return xpayload(self).GetParameter(py::reinterpret_borrow<py::object>(k)).release().ptr(); });
}
#define RV_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
PyMethodDef kIncludes = {"IsIncludingParameter", RV_FAST(&includes_entry), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kGet = {"GetParameter", RV_FAST(&get_entry), METH_FASTCALL | METH_KEYWORDS, nullptr};
#undef RV_FAST

void bind_xpayload(py::module_& m) {
    py::class_<XPayload, quarvex::IXPayload> cls(m, "_XPayload", neutral_state<XPayload>());
    cls.attr("__doc__") =
        "The application's payload: named parameters over a copy of the given dictionary.\n\n"
        "Sending it consumes it (the message's clean-up takes its container). It pickles with\n"
        "its message; such bytes come only from this process or its children.";
    public_members(cls)
        .def_init(&xpayload_init, py::arg("cont_") = py::none(), py::arg("bSkipSerDes_") = false)
        .def_property_readonly("isValidPayload", [](py::handle self) { return live(xpayload(self)) != nullptr; })
        .def_property_readonly("isMarshalingRequired",
                               [](py::handle self) {
                                   corepayload::CorePayload* p = live(xpayload(self));
                                   return p && truth(p->bS);
                               })
        .def_property_readonly("isCustomMarshalingRequired", [](py::handle) { return false; })
        .def_property_readonly("numParameters",
                               [](py::handle self) -> Py_ssize_t {
                                   corepayload::CorePayload* p = live(xpayload(self));
                                   return p ? PyObject_Size(p->d.ptr()) : 0;
                               })
        .def("DetachContainer", [](py::handle self) { return xpayload(self).DetachContainer(); })
        .def_property_readonly("payloadContainer",
                               [](py::handle self) -> py::object {
                                   corepayload::CorePayload* p = live(xpayload(self));
                                   return p ? p->d : py::none();
                               })
        .def(
            "SetParameter",
            [](py::handle self, py::object k, py::object v) -> py::object {
                const XPayload& x = xpayload(self);
                if (!live(x)) return py::bool_(false);
                return x.cp.attr("AddParameter")(std::move(k), std::move(v));
            },
            py::arg("paramKey_"), py::arg("paramValue_"))
        .def(
            "UpdatePayloadContainer",
            [](py::handle self, py::object d, py::object shallow) -> py::object {
                const XPayload& x = xpayload(self);
                if (!live(x)) return py::bool_(false);
                return x.cp.attr("UpdateContainer")(std::move(d), py::arg("bShallowCopy_") = shallow);
            },
            py::arg("dictParams_"), py::arg("bShallowCopy_") = true)
        .def("__reduce_ex__",
             [](py::handle self, py::handle) {
                 return py::make_tuple(corepayload::newobj(), py::make_tuple(py::type::handle_of(self)),
                                       py::make_tuple(xpayload(self).cp));
             })
        .def("_setstate", [](py::handle self, py::tuple state) {
            if (state.size() != 1 || (!state[0].is_none() && !corepayload::payload_part(state[0])))
                throw py::value_error("bad payload state");
            xpayload(self).cp = state[0];
        });
    cls.attr("__setstate__") = cls.attr("_setstate");
    py::delattr(cls, "_setstate");
    // The parameter queries of a received message's payload: host methods (no binding-layer
    // dispatch).
    for (PyMethodDef* def : {&kIncludes, &kGet}) {
        py::object d =
            py::reinterpret_steal<py::object>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
        if (!d) throw py::error_already_set();
        cls.attr(def->ml_name) = d;
    }
    g_xpayload_cls.set(cls);
    document_xpayload(cls);
}

}  // namespace

py::object exact_view(py::handle msg, py::handle valid_header, bool exact_message, bool message_valid) {
    if (!g_message_cls) return py::object();
    auto* type = reinterpret_cast<PyTypeObject*>(g_message_cls.ptr());
    // The gateway's message class, as its factory calls it (a class not bound yet: the factory
    // binds it), its entry read on every message: remembered while the provider class keeps its
    // version tag.
    static ClassAttribute kBound("_CXMessage", ClassAttribute::Scope::entry);
    if (kBound.read(gwimplaa::provider().ptr()) != g_message_cls.ptr()) return py::object();
    if (!g_message_members.type_keeps(type, bit(kMessageInit))) return py::object();
    // A kept view holds nothing (give_back_view), a new one is as allocated: its fields None.
    py::object x = g_kept_messages.take();
    if (!x) x = pyinternals::allocate(g_message_cls);
    const bool exact = exact_message && valid_header;
    message_attach(*pyinternals::simple_part<XMessage>(x.ptr()), msg, valid_header, exact, exact && message_valid);
    return x;
}

bool detach_exact_view(py::object& view) {
    if (!g_message_members.keeps(view, bit(kMessageDetach))) return false;
    XMessage& x = *pyinternals::simple_part<XMessage>(view.ptr());  // of exactly the class (the table's)
    detach_view(x);
    // A view that nothing else holds serves the next message (its fields None once detached).
    if (x.xhh.is_none() && x.xmsg.is_none() && x.hv.is_none()) g_kept_messages.give(view, g_message_cls);
    return true;
}

py::object make_xpayload(py::handle cont, bool enabled_checked) {
    py::object x = g_spare_payloads.take_or_new<XPayload>(loaded(g_xpayload_cls, "gwimplad"));
    xpayload_made(x, cont, Py_False, enabled_checked);
    return x;
}

bool unmade_flags(char& flag, char& skip) {
    if (!g_xpayload_cls ||
        !g_payload_members.type_keeps(reinterpret_cast<PyTypeObject*>(g_xpayload_cls.ptr()),
                                      bit(kValid) | bit(kCount) | bit(kMarshaling) | bit(kDetachContainer)))
        return false;
    // as xpayload_made leaves its framework payload: not cleaned up, asking for marshaling
    flag = coremessagehdr::kFlagFalse;
    skip = coremessagehdr::kFlagTrue;
    return true;
}

Py_ssize_t exact_count(py::handle p) {
    // Another type (a dictionary sent as it is) has no answer here: the table answers for the
    // exact class only.
    if (!g_xpayload_cls || Py_TYPE(p.ptr()) != reinterpret_cast<PyTypeObject*>(g_xpayload_cls.ptr())) return -2;
    // the answer is the validity (-1) and the count: both members kept
    const XPayload* x = g_payload_members.native<XPayload>(p, bit(kValid) | bit(kCount));
    if (!x) return -2;
    corepayload::CorePayload* cp = live(*x);
    if (!cp) return -1;
    Py_ssize_t n = PyObject_Size(cp->d.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

/// isValidPayload of an exact _XPayload that keeps its class's own; -1 for any other object.
int exact_valid(py::handle p) {
    const XPayload* x = g_payload_members.native<XPayload>(p, bit(kValid));
    if (!x) return -1;
    return live(*x) ? 1 : 0;
}

int exact_marshaling(py::handle p) {
    const XPayload* x = g_payload_members.native<XPayload>(p, bit(kMarshaling));
    if (!x) return -1;
    corepayload::CorePayload* cp = live(*x);
    return cp && truth(cp->bS);
}

bool local_parts(py::handle p, char& flag, char& skip, py::object& cont) {
    // the payload's own form: of the exact class only, whose whole state is the framework payload
    const XPayload* xp = g_payload_members.native<XPayload>(p, 0);
    if (!xp) return false;
    const XPayload& x = *xp;
    if (x.cp.is_none()) return false;
    const corepayload::CorePayload* cp = corepayload::whole_state_part(x.cp);
    if (!cp || !PyDict_CheckExact(cp->d.ptr())) return false;
    if (!coremessagehdr::flag_byte(cp->flag, flag) || !coremessagehdr::flag_byte(cp->bS, skip)) return false;
    cont = cp->d;
    return true;
}

py::object from_local_parts(char flag, char skip, py::handle cont) {
    py::object cp = corepayload::neutral_payload();
    corepayload::CorePayload& c = *corepayload::payload_part(cp);
    c.flag = coremessagehdr::flag_of_byte(flag);
    c.d = py::reinterpret_borrow<py::object>(cont);
    c.bS = coremessagehdr::flag_of_byte(skip);
    py::object x = g_spare_payloads.take_or_new<XPayload>(loaded(g_xpayload_cls, "gwimplad"));
    xpayload(x).cp = std::move(cp);
    return x;
}

void give_back_payload(py::object& p) {
    if (!p || !g_xpayload_cls || Py_TYPE(p.ptr()) != reinterpret_cast<PyTypeObject*>(g_xpayload_cls.ptr())) return;
    if (!xpayload(p).cp.is_none()) return;  // still holds its framework payload
    g_spare_payloads.give(p, g_xpayload_cls);
}

bool detach_marshaled_exact(py::handle p) {
    XPayload* xp = g_payload_members.native<XPayload>(p, bit(kMarshaling) | bit(kDetachContainer));
    if (!xp) return false;
    XPayload& x = *xp;
    corepayload::CorePayload* cp = live(x);
    if (cp && truth(cp->bS)) x.DetachContainer();
    return true;
}

namespace {

/// The message clean-up's step for an exact _XPayload: its container taken out and emptied when
/// it asks for marshaling, as `DetachContainer` by name would do; the emptied payload, when
/// nothing else holds it, then serves the next one made.
bool consume_exact(py::object& p) {
    XPayload* xp = g_payload_members.native<XPayload>(p, bit(kDetachContainer));
    if (!xp) return false;  // another class, or DetachContainer replaced
    XPayload& x = *xp;
    corepayload::CorePayload* cp = live(x);
    if (!cp || !truth(cp->bS)) return true;
    py::object d = x.DetachContainer();
    // Emptied where anything else holds it (else its release empties it, alike).
    if (PyDict_Check(d.ptr()) && Py_REFCNT(d.ptr()) > 1) PyDict_Clear(d.ptr());
    give_back_payload(p);
    return true;
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("quarvex._qvxapi");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload");
    bind_header(m);
    bind_message(m);
    bind_xpayload(m);
    g_payload_members.bind(g_xpayload_cls.get());
    xmsgcoreimpl::set_payload_consumer(&consume_exact);
    xmsgcoreimpl::set_payload_validity(&exact_valid);
    xmsgcoreimpl::set_payload_maker(&from_local_parts, [] {
        return g_payload_members.type_keeps(reinterpret_cast<PyTypeObject*>(g_xpayload_cls.ptr()),
                                            bit(kMarshaling) | bit(kDetachContainer));
    });
}

}  // namespace rv::gwimplad
