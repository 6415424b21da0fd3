// API message header: the module redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl.
//
// _XMsgHeaderImpl is the header of every message an application task sends or broadcasts:
// it takes the ids as the public API gives them (plain integers, EXmsgPredefinedID members),
// refuses the framework's own predefined cluster, label and peer ids, maps the public
// DontCare and Broadcast to the framework's ids and wraps (and owns) one _CoreMessageHeader
// built from the result. Its queries read the wrapped header; a don't-care cluster or label
// reads as EXmsgPredefinedID.DontCare again.
//
// Equality compares the wrapped headers; the hash is the wrapped header's, so equal headers
// hash alike (an invalid header is equal to nothing and unhashable). The header pickles as
// its C++ state (the cleaned-up flag and the wrapped header); restoring checks nothing again.
// Such bytes come only from this process or its children.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgheadimpl.hpp"

#include <array>
#include <optional>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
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

namespace rv::xmsgheadimpl {
namespace {

namespace md = messagedecls;
using O = py::object;

/// _XMsgHeaderImpl: `h`, the wrapped framework header, or None (refused, cleaned up). A live
/// framework header that nothing has asked for as an object is kept as its fields `f` (`h` None)
/// until something does (core_of).
struct XMsgHeaderImpl : ifcoremessage::ICoreMessageHeader {
    O h = py::none();
    std::optional<coremessagehdr::Fields> f;
};

// Set at load: this class, the framework header class, the public predefined ids and the
// framework members the header fixes or maps to.
Kept g_cls, g_core_cls, g_pub_enum, g_pub_dc, g_pub_bcast;
Kept g_t_intra, g_ch_intra, g_ch_inter, g_c_dc, g_l_dc, g_p_dc, g_p_xbcast;
// Their forms (members of the framework header's own enumerations: fixed), set with them.
struct {
    md::IdForm t_intra, ch_intra, ch_inter, c_dc, l_dc, p_dc, p_xbcast;
} g_forms;

// The queries other units read from the wrapped header in C++ (exact_query, is_valid), those of
// the framework header. For the exact class only: those units go on to use the header's compact
// form.
NativeMembers g_members("_XMsgHeaderImpl", {RV_HEADER_QUERIES}, NativeMembers::Classes::exact);
constexpr uint64_t bit(coremessagehdr::HeaderQuery m) { return NativeMembers::bit(m); }
// What a message's clean-up of the header it owns runs in C++ (clean_up_owned): the class's
// _CleanUp and the root's cleaned-up flag (which the construction makes live on the part too).
// For the exact class only: the clean-up goes on to keep the header for reuse.
enum : uint64_t { kOwnCleanUp = NativeMembers::bit(0), kOwnFlag = NativeMembers::bit(1) };
NativeMembers g_clean_members("_XMsgHeaderImpl", {"_CleanUp", basetypes2::kFlagName}, NativeMembers::Classes::exact);

bool exact(py::handle o) { return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(g_cls.ptr()); }
/// Cleaned-up headers of exactly the class that nothing else holds, kept for the next ones restored
/// or sent: as many as a burst of sends runs ahead of the receiver's clean-up (the sending thread
/// then takes them while the receiving one gives them back; fewer left a third of a burst's
/// headers made on one side and freed on the other).
pyinternals::SpareInstances<1024> g_spare_headers;

XMsgHeaderImpl& part(py::handle self) {
    if (exact(self)) return *pyinternals::simple_part<XMsgHeaderImpl>(self.ptr());
    return self.cast<XMsgHeaderImpl&>();
}

/// The wrapped framework header as an object (None for none): made from its fields where it was
/// not made yet.
O& core_of(XMsgHeaderImpl& x) {
    if (x.f) {
        x.h = coremessagehdr::made(std::move(*x.f));
        x.f.reset();
    }
    return x.h;
}

/// Whether the header wraps a framework header (made or kept as its fields).
bool has_core(const XMsgHeaderImpl& x) { return x.f || !x.h.is_none(); }

/// The fields of the wrapped framework header while they stand in for its object; null where
/// there are none or its class no longer lets them (ask the object, core_of).
const coremessagehdr::Fields* fields_of(const XMsgHeaderImpl& x) {
    return x.f && coremessagehdr::fields_kept() ? &*x.f : nullptr;
}

/// The wrapped framework header's queries read in C++, from its fields or its exact object; false
/// where there is none or it is to be asked by name (its object made then).
[[gnu::always_inline]] inline bool read_query(XMsgHeaderImpl& x, coremessagehdr::Query& q) {
    if (const coremessagehdr::Fields* f = fields_of(x); f && coremessagehdr::query_fields(*f, q)) return true;
    return !core_of(x).is_none() && coremessagehdr::exact_query(x.h, q);
}

/// The wrapped framework header's validity: read from the fields of an exact header that keeps
/// its class's own isValid, asked by name of anything else.
bool core_valid(py::handle core) {
    bool ok = false;
    if (coremessagehdr::native_valid(core, ok, nullptr)) return ok;
    return truth(by_name(core, NM("isValid")));
}

/// (Kept fields are those of a valid header once its construction has filled them.)
bool valid(XMsgHeaderImpl& x) {
    if (const coremessagehdr::Fields* f = fields_of(x)) return f->valid();
    return !core_of(x).is_none() && core_valid(x.h);
}

/// A member of the public EXmsgPredefinedID.
bool is_public(py::handle id) { return Py_TYPE(id.ptr()) == reinterpret_cast<PyTypeObject*>(g_pub_enum.ptr()); }

/// Whether the public id `id` equals the public DontCare (the member itself is answered before the
/// comparison, as the host's comparison answers an object equal to itself without asking it).
bool is_public_dc(py::handle id) { return id.ptr() == g_pub_dc.ptr() || compare(id, g_pub_dc, Py_EQ); }

void oec(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

/// The construction; `found`: badges the caller found for the framework header (null: none);
/// `known`: forms of the ids the caller read (null: none). `unheld`: no Python
/// code holds `self` (a header make_header has just taken), so nothing reads its fields while the
/// construction fills them. (Inlined into make_header and construct, each with its own steps known.)
[[gnu::always_inline]] inline void construct_found(py::handle self, py::handle clusterID_, py::handle labelID_,
                                                   py::handle receiverID_, py::handle senderID_, bool bInternal_,
                                                   py::handle cloneBy_, const coremessagehdr::Found* found,
                                                   const KnownForms* known = nullptr, bool unheld = false) {
    XMsgHeaderImpl* own_part = g_clean_members.native<XMsgHeaderImpl>(self, kOwnFlag);
    if (own_part) {
        basetypes2::init_root_on(*own_part);
    } else {
        basetypes2::init_root(self);  // (a replaced member may be asked: its roads count)
    }
    XMsgHeaderImpl& x = own_part ? *own_part : part(self);
    if (!x.h.is_none()) x.h = py::none();  // (a new or handed-back header holds None already)
    x.f.reset();
    if (!cloneBy_.is_none()) {
        if (!py::isinstance(cloneBy_, g_cls) || !valid(part(cloneBy_))) return basetypes2::clean_up(self);
        O copy = call_by_name(core_of(part(cloneBy_)), NM("Clone"));
        if (copy.is_none()) return basetypes2::clean_up(self);
        x.h = std::move(copy);
        return;
    }
    // The ids' forms, for the framework header's checks (which then need not classify them again):
    // those the caller read, those of the framework's own ids, else read here (`read`).
    coremessagehdr::IdForms forms;
    std::optional<std::array<md::IdForm, 4>> read;  // of the sender, cluster, label and receiver (made at a read)
    auto read_form = [&read](int slot, py::handle id) {
        if (!read) read.emplace();
        return &((*read)[slot] = md::classify(id));
    };
    forms.s = known && known->s ? known->s : read_form(0, senderID_);
    if (!forms.s->integer) {
        oec(ec::VFE_00515);
        return basetypes2::clean_up(self);
    }
    // A public id is a member of none of the framework header's own enumerations.
    auto own = [&](py::handle id, const md::IdForm*& f, const md::IdForm* given, int slot) {
        if (is_public(id)) return md::kNoEnum;
        f = given ? given : read_form(slot, id);
        return f->own;
    };
    if (own(clusterID_, forms.c, known ? known->c : nullptr, 1) == md::kCluster ||
        own(labelID_, forms.l, known ? known->l : nullptr, 2) == md::kLabel ||
        own(receiverID_, forms.r, known ? known->r : nullptr, 3) == md::kPeer) {
        oec(ec::VFE_00516);
        return basetypes2::clean_up(self);
    }
    py::handle c = clusterID_, l = labelID_, r = receiverID_;
    // a public id's form: that of the framework id it stands for, or its own
    auto public_form = [&](py::handle id, py::handle fw, const md::IdForm& fw_form, const md::IdForm*& f, int slot) {
        f = id.ptr() == fw.ptr() ? &fw_form : read_form(slot, id);
    };
    if (is_public(c)) {
        if (is_public_dc(c)) c = g_c_dc;
        public_form(c, g_c_dc, g_forms.c_dc, forms.c, 1);
    }
    if (is_public(l)) {
        if (is_public_dc(l)) l = g_l_dc;
        public_form(l, g_l_dc, g_forms.l_dc, forms.l, 2);
    }
    if (is_public(r)) {
        if (int_value(r) > int_value(g_pub_bcast)) {
            oec(ec::VFE_00517);
            return basetypes2::clean_up(self);
        }
        const bool dc = is_public_dc(r);
        r = dc ? g_p_dc.get() : g_p_xbcast.get();
        forms.r = dc ? &g_forms.p_dc : &g_forms.p_xbcast;
    }
    py::handle ch = bInternal_ ? g_ch_intra : g_ch_inter;
    forms.t = &g_forms.t_intra;
    forms.ch = bInternal_ ? &g_forms.ch_intra : &g_forms.ch_inter;
    // The framework header kept as its fields while its class lets them stand in for it. Those
    // of a header no Python code holds are made unfilled (the construction fills every field);
    // a held one's read as unset while the construction (which may run Python code) fills them.
    int kept;
    try {
        coremessagehdr::Fields& f = unheld ? x.f.emplace(coremessagehdr::Fields::unfilled) : x.f.emplace();
        kept = coremessagehdr::make_fields(f, g_t_intra, ch, c, l, senderID_, r, found, &forms);
    } catch (...) {
        x.f.reset();  // (fields partly filled)
        throw;
    }
    if (kept == 1) return;
    x.f.reset();
    if (kept == 0) return basetypes2::clean_up(self);
    // (the framework header's class is asked to construct it: each step that may run Python code
    // takes a road)
    O core = coremessagehdr::make(g_t_intra, ch, c, l, senderID_, r, found, &forms);
    bool ok = false;  // its validity alone where the header answers it in C++
    if (!coremessagehdr::native_valid(core, ok, nullptr)) ok = core_valid(core);
    if (!ok) {
        basetypes2::clean_up(core);
        return basetypes2::clean_up(self);
    }
    x.h = std::move(core);
}

void construct(py::handle self, py::handle clusterID_, py::handle labelID_, py::handle receiverID_,
               py::handle senderID_, bool bInternal_, py::handle cloneBy_) {
    construct_found(self, clusterID_, labelID_, receiverID_, senderID_, bInternal_, cloneBy_, nullptr);
}

// --- queries -------------------------------------------------------------------------

/// A predicate of the wrapped header: false for an invalid header.
template <bool coremessagehdr::Query::*F>
bool predicate(py::handle self, const char* name) {
    XMsgHeaderImpl& x = part(self);
    coremessagehdr::Query q;
    if (read_query(x, q)) return q.valid && q.*F;
    if (x.h.is_none()) return false;
    if (!truth(by_name(x.h, NM("isValid")))) return false;
    return truth(x.h.attr(name));
}

/// An id of the wrapped header: None for an invalid header.
template <py::handle coremessagehdr::Query::*F>
O id_query(py::handle self, const char* name) {
    XMsgHeaderImpl& x = part(self);
    coremessagehdr::Query q;
    if (read_query(x, q)) return q.valid ? py::reinterpret_borrow<O>(q.*F) : O(py::none());
    if (!valid(x)) return py::none();
    return x.h.attr(name);
}

/// The cluster or label: the public DontCare when the wrapped header's is a don't-care one.
O dc_id(py::handle self, bool cluster) {
    XMsgHeaderImpl& x = part(self);
    coremessagehdr::Query q;
    if (read_query(x, q)) {
        if (!q.valid) return py::none();
        if (cluster ? q.dc_cluster : q.dc_label) return py::reinterpret_borrow<O>(g_pub_dc.get());
        return py::reinterpret_borrow<O>(cluster ? q.cluster : q.label);
    }
    if (x.h.is_none()) return py::none();
    if (!truth(by_name(x.h, NM("isValid")))) return py::none();
    if (truth(by_name(x.h, cluster ? NM("isDontCareCluster") : NM("isDontCareLabel"))))
        return py::reinterpret_borrow<O>(g_pub_dc.get());
    return by_name(x.h, cluster ? NM("clusterID") : NM("labelID"));
}

bool eq(py::handle self, py::handle other) {
    XMsgHeaderImpl& a = part(self);
    if (!valid(a) || !py::isinstance(other, g_cls)) return false;
    XMsgHeaderImpl& b = part(other);
    if (!valid(b)) return false;
    return compare(core_of(a), core_of(b), Py_EQ);
}

/// The wrapped header's hash (its seven fields), None for an invalid header.
O hash(py::handle self) {
    XMsgHeaderImpl& x = part(self);
    if (!valid(x)) return py::none();
    Py_hash_t h = PyObject_Hash(core_of(x).ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return py::int_(static_cast<long long>(h));
}

O clone(py::handle self) {
    if (!valid(part(self))) return py::none();
    O copy = g_cls.get()(py::arg("cloneBy_") = self);
    if (valid(part(copy))) return copy;
    basetypes2::clean_up(copy);
    return py::none();
}

O to_string(py::handle self, bool values_only) {
    if (!valid(part(self))) return py::none();
    O c = dc_id(self, true), l = dc_id(self, false), s = id_query<&coremessagehdr::Query::sender>(self, "senderID"),
      r = id_query<&coremessagehdr::Query::receiver>(self, "receiverID");
    const bool internal = predicate<&coremessagehdr::Query::internal>(self, "isInternalMsg");
    O values = coretdbengine::get_text(tid::eMisc_Shared_FmtStr_025)
                   .attr("format")(md::stringize_id(c), md::stringize_id(l), md::stringize_id(s), md::stringize_id(r),
                                   py::str(internal ? "True" : "False"));
    if (values_only) return values;
    return coretdbengine::get_text(tid::eQvxMsgHeader_ToString_01).attr("format")(values);
}

/// The header's _CleanUp on its part `x`.
void clean_up_part(XMsgHeaderImpl& x) {
    if (fields_of(x)) {  // a framework header never made: its clean-up empties its fields
        x.f.reset();
        return;
    }
    if (core_of(x).is_none()) return;
    O h = std::move(x.h);
    x.h = py::none();
    basetypes2::clean_up(h);
    coremessagehdr::give_back(h);
}

void clean_up(py::handle self) { clean_up_part(part(self)); }

// --- construction per message: the exact class's init slot ---------------------------

const fastargs::Signature& init_signature() {
    static const fastargs::Signature sig("_XMsgHeaderImpl", {{"clusterID_", Py_None},
                                                             {"labelID_", Py_None},
                                                             {"receiverID_", Py_None},
                                                             {"senderID_", Py_None},
                                                             {"bInternal_", Py_False},
                                                             {"cloneBy_", Py_None}});
    return sig;
}

int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[6];
    if (!init_signature().parse_tuple(args, kwargs, a)) return -1;
    PyObject* r = c_entry([&] {
        construct(self, a[0], a[1], a[2], a[3], truth(a[4]), a[5]);
        Py_RETURN_NONE;
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// --- pickling: the cleaned-up flag and the wrapped header ----------------------------

O reduce(py::handle self, py::handle /*protocol*/) {
    XMsgHeaderImpl& x = part(self);
    O flag = x.flag ? x.flag : py::none();
    O extra = exact(self) ? O(py::none()) : corepayload::subclass_state(self);
    O& h = core_of(x);
    O state = extra.is_none() ? py::make_tuple(flag, h) : py::make_tuple(flag, h, extra);
    return py::make_tuple(corepayload::newobj(), py::make_tuple(py::type::handle_of(self)), state);
}

void setstate(py::handle self, py::tuple state) {
    if (state.size() != 2 && state.size() != 3) throw py::value_error("bad header state");
    XMsgHeaderImpl& x = part(self);
    if (!state[1].is_none() && !py::isinstance(state[1], g_core_cls)) throw py::value_error("bad header state");
    x.flag = state[0];
    x.h = state[1];
    x.f.reset();
    if (state.size() == 3) corepayload::restore_subclass_state(self, state[2]);
}

void bind_header(py::module_& m) {
    auto cls = basetypes2::object_class<XMsgHeaderImpl, ifcoremessage::ICoreMessageHeader>(m, "_XMsgHeaderImpl");
    cls.attr("__doc__") =
        "The header of a message sent through the public message API: wraps and owns one\n"
        "framework header built from the API's ids.\n\n"
        "It pickles with its message. Such bytes come only from this process or its children,\n"
        "never from outside: restoring them runs whatever code they name.";
    def_init(cls, &construct, py::arg("clusterID_") = py::none(), py::arg("labelID_") = py::none(),
             py::arg("receiverID_") = py::none(), py::arg("senderID_") = py::none(), py::arg("bInternal_") = false,
             py::arg("cloneBy_") = py::none());
    cls.def("__eq__", &eq, py::arg("other_"));
    cls.def(
        "__ne__", [](py::handle self, py::handle other) { return !eq(self, other); }, py::arg("other_"));
    cls.def("__hash__", &hash);
    cls.def_property_readonly("isValid", [](py::handle self) { return valid(part(self)); });
    cls.def_property_readonly("isQvxMsgHeader", [](py::handle) { return true; });
    cls.def_property_readonly("isFwMsgHeader", [](py::handle) { return false; });
    cls.def_property_readonly("isInternalMsg", [](py::handle self) {
        return predicate<&coremessagehdr::Query::internal>(self, "isInternalMsg");
    });
    cls.def_property_readonly("isBroadcastMsg", [](py::handle self) {
        return predicate<&coremessagehdr::Query::bcast>(self, "isBroadcastMsg");
    });
    cls.def_property_readonly("isGlobalBroadcastMsg", [](py::handle self) {
        return predicate<&coremessagehdr::Query::g_bcast>(self, "isGlobalBroadcastMsg");
    });
    cls.def_property_readonly("isFwBroadcastMsg", [](py::handle self) {
        return predicate<&coremessagehdr::Query::fw_bcast>(self, "isFwBroadcastMsg");
    });
    cls.def_property_readonly("isXTaskBroadcastMsg", [](py::handle self) {
        return predicate<&coremessagehdr::Query::x_bcast>(self, "isXTaskBroadcastMsg");
    });
    cls.def_property_readonly("typeID",
                              [](py::handle self) { return id_query<&coremessagehdr::Query::type>(self, "typeID"); });
    cls.def_property_readonly(
        "channelID", [](py::handle self) { return id_query<&coremessagehdr::Query::channel>(self, "channelID"); });
    cls.def_property_readonly("clusterID", [](py::handle self) { return dc_id(self, true); });
    cls.def_property_readonly("labelID", [](py::handle self) { return dc_id(self, false); });
    cls.def_property_readonly(
        "senderID", [](py::handle self) { return id_query<&coremessagehdr::Query::sender>(self, "senderID"); });
    cls.def_property_readonly(
        "receiverID", [](py::handle self) { return id_query<&coremessagehdr::Query::receiver>(self, "receiverID"); });
    cls.def("Clone", &clone);
    cls.def("_ToString", &to_string, py::arg("bValuesOnly_") = false);
    def_noargs<&clean_up>(cls, "_CleanUp");
    basetypes2::register_clean_up(cls, &clean_up);
    cls.def_property_readonly(mangle("_XMsgHeaderImpl", "__isInvalid").c_str(),
                              [](py::handle self) { return !valid(part(self)); });
    cls.def("__reduce_ex__", &reduce, py::arg("protocol"));
    cls.attr("__setstate__") = py::cpp_function(&setstate, py::name("_setstate"), py::is_method(cls), py::arg("state"));
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_init = &init_slot;
    g_cls.set(cls);
    g_members.bind(cls);
    g_clean_members.bind(cls);
}

}  // namespace

py::handle header_type() { return loaded(g_cls, "xmsgheadimpl"); }

py::object make_header(py::handle clusterID, py::handle labelID, py::handle receiverID, py::handle senderID,
                       bool internal, const coremessagehdr::Found* found, bool* valid, const KnownForms* known) {
    py::handle cls = loaded(g_cls, "xmsgheadimpl");
    // A kept header comes as give_back took it (cleaned up, without a framework header): its flag
    // let go, it is as a new one (the construction sets every other field).
    O hdr = g_spare_headers.take();
    if (hdr)
        pyinternals::simple_part<XMsgHeaderImpl>(hdr.ptr())->flag = O();
    else
        hdr = pyinternals::allocate(cls);
    construct_found(hdr, clusterID, labelID, receiverID, senderID, internal, py::none(), found, known, true);
    if (valid) {
        // the construction keeps a framework header only when that is valid
        const XMsgHeaderImpl* x = g_members.native<XMsgHeaderImpl>(hdr, bit(coremessagehdr::kValid));
        *valid = x ? has_core(*x) : is_valid(hdr);
    }
    return hdr;
}

/// Whether the compact form holds a framework header (after the cleaned-up flag's byte).
enum : char { kNoCore = 0, kCore = 1 };

bool exact_query(py::handle hdr, coremessagehdr::Query& q) {
    XMsgHeaderImpl* xp = g_members.native<XMsgHeaderImpl>(hdr, g_members.all());
    if (!xp) return false;
    XMsgHeaderImpl& x = *xp;
    if (!has_core(x)) {
        q = coremessagehdr::Query();
    } else if (!read_query(x, q)) {
        return false;
    }
    q.fw = false;
    return true;
}

namespace {

/// The part of an exact header without instance attributes and its cleaned-up flag's byte in the
/// compact form; null for a header that has no compact form.
XMsgHeaderImpl* compact_part(py::handle hdr, char& fb) {
    if (!g_cls || !exact(hdr)) return nullptr;
    if (PyObject* d = hostapi::instance_dict(hdr.ptr()); d && PyDict_GET_SIZE(d) > 0) return nullptr;
    XMsgHeaderImpl& x = *pyinternals::simple_part<XMsgHeaderImpl>(hdr.ptr());  // (of exactly the class)
    return coremessagehdr::flag_byte(x.flag, fb) ? &x : nullptr;
}

/// A kept header as it was handed back (no framework header), else a new one, with the flag of
/// the compact form's byte `fb`.
O restored_header(char fb) {
    O hdr = g_spare_headers.take();
    if (!hdr) hdr = g_spare_headers.take_or_new<XMsgHeaderImpl>(loaded(g_cls, "xmsgheadimpl"));
    part(hdr).flag = coremessagehdr::flag_of_byte(fb);
    return hdr;
}

}  // namespace

bool append_compact(py::handle hdr, std::string& out) {
    char fb;
    XMsgHeaderImpl* xp = compact_part(hdr, fb);
    if (!xp) return false;
    XMsgHeaderImpl& x = *xp;
    const size_t before = out.size();
    out.push_back(fb);
    out.push_back(has_core(x) ? kCore : kNoCore);
    const coremessagehdr::Fields* f = fields_of(x);
    if (f ? coremessagehdr::append_compact_fields(*f, out)
          : core_of(x).is_none() || coremessagehdr::append_compact(x.h, out))
        return true;
    out.resize(before);
    return false;
}

py::object from_compact(const char*& p, const char* end) {
    if (end - p < 2) return O();
    const char fb = p[0], core = p[1];
    if (!coremessagehdr::is_flag_byte(fb) || (core != kNoCore && core != kCore)) return O();
    const char* q = p + 2;
    O hdr = restored_header(fb);
    XMsgHeaderImpl& x = part(hdr);
    // A live framework header is kept as its fields while its class lets them stand in for it.
    if (core == kCore && !coremessagehdr::fields_from_compact(q, end, x.f.emplace())) {
        x.f.reset();
        O h = coremessagehdr::from_compact(q, end);
        if (!h) return O();
        x.h = std::move(h);
    }
    p = q;
    return hdr;
}

namespace {
/// The part of a header that has a local copy (its flag's byte in `fb`), else null.
XMsgHeaderImpl* copyable_part(py::handle hdr, char& fb) {
    XMsgHeaderImpl* x = compact_part(hdr, fb);
    // The fields as they are held (an object is made from them where their class no longer lets
    // them stand in for it, as the restore would make one).
    return x && (x->f || x->h.is_none()) ? x : nullptr;
}
}  // namespace

bool has_local_copy(py::handle hdr) {
    char fb;
    return copyable_part(hdr, fb) != nullptr;
}

py::object local_copy(py::handle hdr) {
    char fb;
    XMsgHeaderImpl* x = copyable_part(hdr, fb);
    if (!x) return O();
    O copy = restored_header(fb);
    if (x->f) part(copy).f.emplace(*x->f);
    return copy;
}

namespace {
/// give_back of an exact header whose part is `x`.
void give_back_part(py::object& hdr, const XMsgHeaderImpl& x) {
    if (x.flag.ptr() != Py_True || has_core(x)) return;  // not cleaned up
    g_spare_headers.give(hdr, g_cls);
}
}  // namespace

void give_back(py::object& hdr) {
    if (!hdr || !g_cls || !exact(hdr)) return;
    give_back_part(hdr, part(hdr));
}

void clean_up_owned(py::object& hdr) {
    if (XMsgHeaderImpl* x = g_cls ? g_clean_members.native<XMsgHeaderImpl>(hdr, kOwnCleanUp | kOwnFlag) : nullptr) {
        if (basetypes2::begin_clean_up_on(*x)) clean_up_part(*x);  // the class's own hook on the part found
        return give_back_part(hdr, *x);
    }
    basetypes2::clean_up(hdr);
    give_back(hdr);
}

bool is_header(py::handle obj) { return g_cls && py::isinstance(obj, g_cls); }

bool is_valid(py::handle hdr) {
    if (!g_cls) return false;
    if (XMsgHeaderImpl* x = g_members.native<XMsgHeaderImpl>(hdr, bit(coremessagehdr::kValid))) return valid(*x);
    if (!py::isinstance(hdr, g_cls)) return false;
    return truth(by_name(hdr, NM("isValid")));
}

bool exact_valid(py::handle hdr, bool& ok) {
    if (!g_cls) return false;
    XMsgHeaderImpl* x = g_members.native<XMsgHeaderImpl>(hdr, bit(coremessagehdr::kValid));
    if (!x) return false;
    ok = valid(*x);
    return true;
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload");
    g_core_cls.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr").attr("_CoreMessageHeader"));
    py::object pub = py::module_::import("quarvex._qvxapi").attr("EXmsgPredefinedID");
    g_pub_enum.set(pub);
    g_pub_dc.set(pub.attr("DontCare"));
    g_pub_bcast.set(pub.attr("Broadcast"));
    g_t_intra.set(md::enum_type(md::kType).attr("eTIntraProcess"));
    g_ch_intra.set(md::enum_type(md::kChannel).attr("eChIntraTask"));
    g_ch_inter.set(md::enum_type(md::kChannel).attr("eChInterTask"));
    g_c_dc.set(md::enum_type(md::kCluster).attr("eCDontCare"));
    g_l_dc.set(md::enum_type(md::kLabel).attr("eLDontCare"));
    g_p_dc.set(md::enum_type(md::kPeer).attr("ePDontCare"));
    g_p_xbcast.set(md::enum_type(md::kPeer).attr("ePXTaskBroadcast"));
    g_forms = {md::classify(g_t_intra), md::classify(g_ch_intra), md::classify(g_ch_inter), md::classify(g_c_dc),
               md::classify(g_l_dc),    md::classify(g_p_dc),     md::classify(g_p_xbcast)};
    bind_header(m);
}

}  // namespace rv::xmsgheadimpl
