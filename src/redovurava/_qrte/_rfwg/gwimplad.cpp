// Public message wrappers: the module redovurava._qrte._rfwg.gwimplad (its message classes).
// _XMessageHeader and _XMessage are read-only views of an engine message and its header
// for a receiving task's callback: every query reads the engine object when it is asked;
// nothing is copied, changed or released. Once detached (or never attached) they answer
// None and False, and their text is the empty text. The engine uses them on the receiving
// task's thread only; they take no lock.
#include "quarvex/_qvxapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/ifcoremessage.hpp"

namespace rv::gwimplad {
namespace {

/// _XMessageHeader: `h`, the engine header (never cleaned up here) or None.
struct XMessageHeader : quarvex::IMessageHeader {
    py::object h = py::none();
};

/// _XMessage: `xhh`, the public header it made and owns; `xmsg`, the engine message (not
/// owned). Both None while unattached or detached.
struct XMessage : quarvex::IMessage {
    py::object xhh = py::none(), xmsg = py::none();
};

Kept g_header_cls;

bool header_valid(const XMessageHeader& x) { return !x.h.is_none() && truth(x.h.attr(NM("isValid"))); }

/// A query of the engine header while the header is valid, else `dflt`.
template <const char* Name>
py::object header_query(const XMessageHeader& x, py::object dflt) {
    if (!header_valid(x)) return dflt;
    static const Kept kName = Kept::interned(Name);
    return x.h.attr(kName.get());
}

constexpr char kLabel[] = "labelID", kCluster[] = "clusterID", kSender[] = "senderID", kReceiver[] = "receiverID";

void bind_header(py::module_& m) {
    py::class_<XMessageHeader, quarvex::IMessageHeader> cls(m, "_XMessageHeader", neutral_state<XMessageHeader>());
    def_init(
        cls,
        [](py::handle self, py::handle hh_) {
            XMessageHeader& x = self.cast<XMessageHeader&>();
            x.h = py::none();
            if (py::isinstance<ifcoremessage::ICoreMessageHeader>(hh_) && truth(hh_.attr(NM("isValid"))))
                x.h = py::reinterpret_borrow<py::object>(hh_);
        },
        py::arg("hh_"));
    cls.def("__str__",
            [](const XMessageHeader& x) -> py::object {
                if (!header_valid(x)) return py::str("");
                return x.h.attr(NM("ToString"))();
            })
        .def_property_readonly(
            "isInternalMessage",
            [](const XMessageHeader& x) { return header_valid(x) && truth(x.h.attr(NM("isInternalMsg"))); })
        .def_property_readonly("isBroadcastMessage",
                               [](const XMessageHeader& x) {
                                   if (!header_valid(x)) return false;
                                   return truth(x.h.attr(NM("isXTaskBroadcastMsg"))) ||
                                          truth(x.h.attr(NM("isGlobalBroadcastMsg")));
                               })
        .def_property_readonly("msgLabel", [](const XMessageHeader& x) { return header_query<kLabel>(x, py::none()); })
        .def_property_readonly("msgCluster",
                               [](const XMessageHeader& x) { return header_query<kCluster>(x, py::none()); })
        .def_property_readonly("msgSender",
                               [](const XMessageHeader& x) { return header_query<kSender>(x, py::none()); })
        .def_property_readonly("msgReceiver",
                               [](const XMessageHeader& x) { return header_query<kReceiver>(x, py::none()); })
        .def("_Detach", [](XMessageHeader& x) { x.h = py::none(); })
        .def_property_readonly("_h", [](const XMessageHeader& x) { return x.h; })
        .def_property_readonly(mangle("_XMessageHeader", "__isValidHeader").c_str(), &header_valid);
    g_header_cls.set(cls);
}

void bind_message(py::module_& m) {
    py::class_<XMessage, quarvex::IMessage> cls(m, "_XMessage", neutral_state<XMessage>());
    def_init(
        cls,
        [](py::handle self, py::handle xm_) {
            XMessage& x = self.cast<XMessage&>();
            x.xhh = py::none();
            x.xmsg = py::none();
            if (ssyscommons::is_subsys_msg_disabled()) return;
            if (!py::isinstance<ifcoremessage::ICoreMessage>(xm_) || !truth(xm_.attr(NM("isValid")))) return;
            x.xhh = g_header_cls.get()(xm_.attr(NM("header")));
            x.xmsg = py::reinterpret_borrow<py::object>(xm_);
        },
        py::arg("xm_"));
    cls.def("__str__",
            [](const XMessage& x) -> py::object {
                if (x.xmsg.is_none()) return py::str("");
                return x.xmsg.attr(NM("ToString"))();
            })
        .def_property_readonly("msgUniqueID",
                               [](const XMessage& x) {
                                   return x.xmsg.is_none() ? py::object(py::none())
                                                           : py::object(x.xmsg.attr(NM("uniqueID")));
                               })
        .def_property_readonly("msgHeader",
                               [](const XMessage& x) -> py::object { return x.xmsg.is_none() ? py::none() : x.xhh; })
        .def_property_readonly("msgPayload",
                               [](const XMessage& x) {
                                   return x.xmsg.is_none() ? py::object(py::none())
                                                           : py::object(x.xmsg.attr(NM("payload")));
                               })
        .def("_Detach",
             [](XMessage& x) {
                 if (x.xhh.is_none()) return;
                 x.xhh.attr(NM("_Detach"))();
                 x.xhh = py::none();
                 x.xmsg = py::none();
             })
        .def_property_readonly(mangle("_XMessage", "__isInvalidMsg").c_str(),
                               [](const XMessage& x) { return x.xmsg.is_none(); });
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("quarvex._qvxapi");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage");
    bind_header(m);
    bind_message(m);
}

}  // namespace rv::gwimplad
