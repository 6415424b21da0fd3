// Dispatch filter: the module redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispsieve.hpp"

#include <cstdint>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/messagedecls.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/tid.hpp"

namespace rv::dispsieve {
namespace {

namespace md = messagedecls;
using O = py::object;

// These handles are filled while the module loads: bind_err_id and bind_filter store the two
// classes, RV_MODULE the public enumeration and its DontCare member. Until g_filter_type is set,
// filter_part answers null for any object, so the readers at the end of the namespace depend on
// the load having finished.
Kept g_filter_type, g_err_enum, g_pub_enum, g_pub_dont_care;
unsigned long long g_refills = 0;  // with the GIL

// The filter's equality, which its __ne__ answers in C++ while the object keeps it, and its
// validity, hash, cluster and label, which the dispatcher and the registry read in C++ likewise;
// the class's __init__, whose body its makers here run after the class's allocation (no class call)
// while the class keeps it; and its default filter's maker, which the runnables run in C++ while
// the class keeps it.
enum FilterMember { kEqual, kValid, kHash, kCluster, kLabel, kInit, kCreateDefault };
// The names stand in the order of the FilterMember enumerators, because a member is picked by its
// position. `kHash` is 2 and `__hash__` is the third name; a member added to one list needs the
// same place in the other.
NativeMembers g_filter_members("_DispatchFilter", {"__eq__", "isValid", "__hash__", "clusterID", "labelID", "__init__",
                                                   "_CreateDefaultDispatchFilter"});
constexpr uint64_t bit(FilterMember m) { return NativeMembers::bit(m); }

// The members a filter's arguments default to (found once at the module's load).
Kept g_intra_process, g_inter_task, g_dc_cluster, g_dc_label, g_dc_peer;

/// _EDFCtorErrID values.
enum ErrID : int {
    // The numbers are visible outside: report_refusal formats them into its text and bind_err_id
    // publishes them in the Python enumeration. Renumbering changes both.
    eNone = 0,
    eBadMsgType = 1,
    eBadMsgChannel = 2,
    eInvalidParams = 3,
    eBadInternalMsgFilter = 4,
    eBadDefaultDispatchFilter = 5,
    eCodingMismatchBroadcastDispatchFilter = 6,
};

// The lookup through filter_part is the quick way. The cast is reached when that finds no part,
// and pybind11 throws there for an object that holds no DispatchFilter, so callers never get a
// null.
DispatchFilter& part(py::handle self) {
    if (DispatchFilter* p = filter_part(self)) return *p;
    return self.cast<DispatchFilter&>();
}

void oec(bool fatal, ec::Code code) { vlogfront::log_oec(fatal, coreerrorcodes::code(code)); }

// The owning enumeration is compared as well as the number, so a member of another enumeration
// that happens to have the same value does not match.
bool is_member_of(const md::IdForm& f, md::IdEnum e, long long value) { return f.own == e && f.value == value; }

// This is a range test, both ends included. It relies on the broadcast peers having values between
// these two; a peer member given a value inside the range would count as a broadcast receiver here
// and in store.
bool is_broadcast_peer(const md::IdForm& f) {
    return f.own == md::kPeer && f.value >= md::kPXTaskBroadcast && f.value <= md::kPGlobalBroadcast;
}

/// The validation of the constructor's arguments: two phases, the first refusal reported. Out of
/// line, as store is: the constructor runs deep on a task's stack at the start of its run, and each
/// of the two keeps its id forms in a frame of its own, one after the other.
[[gnu::noinline]] ErrID validate(py::handle t, py::handle ch, py::handle c, py::handle l, py::handle s, py::handle r,
                                 py::handle bD) {
    ErrID res = eNone;
    const md::IdForm ft = md::classify(t), fch = md::classify(ch);
    bool ok = true;
    if (!is_member_of(ft, md::kType, md::kTIntraProcess)) {
        res = eBadMsgType;
        oec(false, ec::UE_00148);
        ok = false;
    } else if (fch.own != md::kChannel ||
               (fch.value != md::kChInterTask && fch.value != md::kChIntraTask && fch.value != md::kChCustom)) {
        res = eBadMsgChannel;
        oec(false, ec::UE_00149);
        ok = false;
    } else if (fch.value == md::kChIntraTask && compare(r, s, Py_NE)) {
        // An intra-task filter describes messages a task sends to itself, so sender and receiver
        // must be equal by Python's own comparison. With sender 5 and receiver 5 it passes; with 5
        // and 7 it is refused here, before the ids are checked one by one.
        res = eBadInternalMsgFilter;
        oec(true, ec::VFE_00522);
        ok = false;
    } else if (!md::is_valid_cluster_id(c) || !md::is_valid_label_id(l, false, c) ||
               !md::is_valid_peer_id(s, false, true) || !md::is_valid_peer_id(r)) {
        // No specific code is set here: `res` stays eNone and becomes eInvalidParams below. The
        // four id checks stop at the first that fails, so the later ones do not run.
        ok = false;
    }
    // Every refusal of the first phase reports VFE_00523, in addition to the code its own branch
    // reported. A wrong type, for example, reports UE_00148 and then VFE_00523, and answers
    // eBadMsgType.
    if (!ok) {
        if (res == eNone) res = eInvalidParams;
        oec(true, ec::VFE_00523);
        return res;
    }
    const md::IdForm fr = md::classify(r);
    // A broadcast receiver is decided here, whatever `bD` says: the shape test for default filters
    // below is not reached. Acceptance depends on the setting at this moment, so the same
    // arguments can be accepted at one time and refused at another.
    if (is_broadcast_peer(fr)) {
        if (ssyscommons::is_negative_dispatch_filters_enabled()) return eNone;
        oec(false, ec::VUE_00039);
        return eCodingMismatchBroadcastDispatchFilter;
    }
    if (!truth(bD)) return eNone;
    // A default filter may narrow nothing but its receiver, which must be an int that is no member
    // of the peer enumeration. Receiver 42 with cluster, label and sender left at don't-care
    // passes; a receiver left at its don't-care default is a peer member and cannot pass.
    const bool shape = is_member_of(md::classify(c), md::kCluster, md::kCDontCare) &&
                       is_member_of(md::classify(l), md::kLabel, md::kLDontCare) &&
                       is_member_of(md::classify(s), md::kPeer, md::kPDontCare) && fr.own != md::kPeer &&
                       PyLong_Check(r.ptr());
    if (shape) return eNone;
    oec(false, ec::VUE_00040);
    return eBadDefaultDispatchFilter;
}

/// Don't-care test of a stored id: the framework's don't-care member of `e`, or the public
/// EXmsgPredefinedID.DontCare.
bool dont_care(py::handle v, md::IdEnum e, long long dc) {
    if (is_member_of(md::classify(v), e, dc)) return true;
    // The instance test comes before the comparison, so a plain int equal to the value of the
    // public DontCare is not taken for it. A negative result means that Python raised, and that
    // error is passed on.
    int r = PyObject_IsInstance(v.ptr(), g_pub_enum.ptr());
    if (r < 0) throw py::error_already_set();
    return r && compare(v, g_pub_dont_care, Py_EQ);
}

/// Stores the accepted arguments and works out the answers of the queries once.
[[gnu::noinline]] void store(DispatchFilter& f, py::handle t, py::handle ch, py::handle c, py::handle l, py::handle s,
                             py::handle r, py::handle bD) {
    // Each field takes a reference of its own, so the filter keeps the ids alive after the
    // caller's arguments are gone.
    auto own = [](py::handle h) { return py::reinterpret_borrow<O>(h); };
    f.t = own(t), f.c = own(c), f.l = own(l), f.s = own(s), f.ch = own(ch), f.r = own(r), f.bD = own(bD);
    const md::IdForm ft = md::classify(t), fch = md::classify(ch), fr = md::classify(r);
    // `dflt` keeps only the truth of the flag, while `bD` keeps the object as passed, which is
    // what equality, the hash and isDefaultDispatchFilter work with.
    f.dflt = truth(bD);
    f.dc_type = is_member_of(ft, md::kType, md::kTDontCare);
    f.dc_channel = is_member_of(fch, md::kChannel, md::kChDontCare);
    f.internal = is_member_of(fch, md::kChannel, md::kChIntraTask);
    f.external = is_member_of(fch, md::kChannel, md::kChInterTask);
    f.custom = is_member_of(fch, md::kChannel, md::kChCustom);
    f.dc_cluster = dont_care(c, md::kCluster, md::kCDontCare);
    f.dc_label = dont_care(l, md::kLabel, md::kLDontCare);
    f.dc_sender = dont_care(s, md::kPeer, md::kPDontCare);
    f.dc_receiver = dont_care(r, md::kPeer, md::kPDontCare);
    f.bcast = is_broadcast_peer(fr);
    f.gbcast = is_member_of(fr, md::kPeer, md::kPGlobalBroadcast);
    f.fwbcast = is_member_of(fr, md::kPeer, md::kPFwBroadcast);
    f.xbcast = is_member_of(fr, md::kPeer, md::kPXTaskBroadcast);
    // Set last on purpose of order: the truth test and the don't-care comparisons above can run
    // Python code and throw. As filter_init cleared the filter beforehand, such an exception
    // leaves it invalid instead of half filled but usable.
    f.valid = true;
}

// Puts the filter into the same state as a refused construction. `valid` drops first, because
// releasing a field may run Python code, which then already finds the filter invalid. `made` is
// left alone, so a later construction still counts as a repeated one.
void clear(DispatchFilter& f) {
    f.valid = false;
    f.c = py::none(), f.l = py::none(), f.r = py::none(), f.s = py::none();
    f.t = py::none(), f.bD = py::none(), f.ch = py::none();
    f.dflt = f.dc_type = f.dc_channel = f.internal = f.external = f.custom = false;
    f.dc_cluster = f.dc_label = f.dc_sender = f.dc_receiver = false;
    f.bcast = f.gbcast = f.fwbcast = f.xbcast = false;
}

/// The value of a type or channel in a refusal text: the member's integer value, the
/// printable form of anything else (it may be no member at all).
O type_or_channel_text(py::handle v, md::IdEnum e) {
    // Only a member of the expected enumeration is sure to have a meaningful integer here; the
    // refused argument may be any object, and then its printable form is used.
    if (md::classify(v).own == e) return py::int_(int_value(v));
    return md::stringize_id(v);
}

[[gnu::noinline]] void report_refusal(ErrID res, py::handle t, py::handle ch, py::handle c, py::handle l, py::handle s,
                                      py::handle r) {
    auto txt = [](tid::Id id) { return coretdbengine::get_text(id); };
    // The opening part carries the number of the refusal and is handed to each of the texts below
    // as their first argument.
    O head = txt(tid::eLogMsg_DispatchFilter_TID_001).attr("format")(static_cast<int>(res));
    auto p = [](py::handle id) { return md::stringize_id(id); };
    switch (res) {
        case eBadMsgType:
        case eBadMsgChannel:
            logfront::log_fatal_ec(
                coreerrorcodes::code(ec::FE_00031),
                txt(tid::eLogMsg_DispatchFilter_TID_002)
                    .attr("format")(head, type_or_channel_text(t, md::kType), type_or_channel_text(ch, md::kChannel)));
            break;
        case eInvalidParams:
            logfront::log_error_ec(coreerrorcodes::code(ec::UE_00120),
                                   txt(tid::eLogMsg_DispatchFilter_TID_003)
                                       .attr("format")(head, type_or_channel_text(t, md::kType),
                                                       type_or_channel_text(ch, md::kChannel), p(c), p(l), p(s), p(r)));
            break;
        case eBadInternalMsgFilter:
            logfront::log_fatal_ec(coreerrorcodes::code(ec::FE_00031),
                                   txt(tid::eLogMsg_DispatchFilter_TID_004)
                                       .attr("format")(head, type_or_channel_text(ch, md::kChannel), p(s), p(r)));
            break;
        case eBadDefaultDispatchFilter:
            logfront::log_error_ec(
                coreerrorcodes::code(ec::UE_00120),
                txt(tid::eLogMsg_DispatchFilter_TID_005).attr("format")(head, p(c), p(l), p(s), p(r)));
            break;
        // Of the answers validate gives, only eCodingMismatchBroadcastDispatchFilter ends up here,
        // since filter_init does not call this for eNone.
        default:
            logfront::log_error_ec(
                coreerrorcodes::code(ec::UE_00120),
                txt(tid::eLogMsg_DispatchFilter_TID_006).attr("format")(head, p(c), p(l), p(s), p(r)));
            break;
    }
}

void filter_init(py::handle self, py::handle t, py::handle ch, py::handle c, py::handle l, py::handle s, py::handle r,
                 py::handle bD) {
    DispatchFilter& f = part(self);
    // Counted before any field changes, and also when the new arguments are then refused, because
    // the old fields are lost either way. The first construction of an object leaves the counter
    // alone; calling `__init__` on it again raises it by one.
    if (f.made) ++g_refills;
    f.made = true;
    basetypes2::init_root(self);
    // Clearing first means that each way out below, by return or by exception, leaves an invalid
    // filter and never the fields of an earlier construction.
    clear(f);
    // With messaging disabled the filter simply stays invalid: nothing is validated and nothing is
    // reported.
    if (ssyscommons::is_subsys_msg_disabled()) return;
    const ErrID res = validate(t, ch, c, l, s, r, bD);
    if (res == eNone) {
        store(f, t, ch, c, l, s, r, bD);
        return;
    }
    // The report is built from the arguments and not from the fields, which hold None at this
    // point. A refusal raises nothing; callers learn of it through `valid`.
    basetypes2::clean_up(self);
    report_refusal(res, t, ch, c, l, s, r);
}

/// The class called with the arguments by keyword. Out of line, as are the other steps taken by
/// name below: the makers run deep on a task's stack at the start of its run, and their frames stay
/// small without the keyword arguments' room.
[[gnu::noinline]] O call_class(py::handle t, py::handle ch, py::handle c, py::handle l, py::handle s, py::handle r,
                               bool dflt) {
    // The keywords must match the argument names that bind_filter gives to def_init, since a
    // replaced `__init__` receives them by name.
    return g_filter_type.get()(py::arg("typeID_") = t, py::arg("channelID_") = ch, py::arg("clusterID_") = c,
                               py::arg("labelID_") = l, py::arg("senderID_") = s, py::arg("receiverID_") = r,
                               py::arg("bDefaultFilter_") = dflt);
}

/// A new filter of the arguments, as calling the class with them by keyword makes it: while the
/// class keeps its own __init__, the class's allocation and that __init__'s body run here (no class
/// call through the host); None when it came out invalid.
O make_filter(py::handle t, py::handle ch, py::handle c, py::handle l, py::handle s, py::handle r, bool dflt) {
    O f;
    // The shortcut is taken only while the class still has its own `__init__`; if that was
    // replaced, the class is called normally so that the replacement runs.
    if (g_filter_members.type_keeps(g_filter_type.get(), bit(kInit))) {
        f = pyinternals::allocate(g_filter_type);
        filter_init(f, t, ch, c, l, s, r, dflt ? Py_True : Py_False);
    } else {
        f = call_class(t, ch, c, l, s, r, dflt);
    }
    // Construction does not raise on refused arguments, so the invalid object is dropped here and
    // None is answered in its place.
    return part(f).valid ? f : py::none();
}

O create(py::handle t, py::handle ch, py::handle c, py::handle l, py::handle s, py::handle r, bool dflt) {
    if (ssyscommons::is_subsys_msg_disabled()) return py::none();
    // None means "not given" and is replaced by the default member. With only receiver 42 given,
    // the filter gets the intra-process type, the inter-task channel, don't-care for cluster,
    // label and sender, and receiver 42. Inside the lambda, `dflt` is the default member, not the
    // flag of create.
    auto given_or = [](py::handle v, const Kept& dflt) { return v.is_none() ? dflt.get() : v; };
    return make_filter(given_or(t, g_intra_process), given_or(ch, g_inter_task), given_or(c, g_dc_cluster),
                       given_or(l, g_dc_label), given_or(s, g_dc_peer), given_or(r, g_dc_peer), dflt);
}

bool filter_eq(py::handle self, py::handle other) {
    const DispatchFilter& a = part(self);
    // An invalid filter equals nothing, not even itself.
    if (!a.valid) return false;
    DispatchFilter* b = filter_part(other);
    if (!b || !b->valid) return false;
    // The fields are compared by Python equality and the first difference ends the comparison.
    // fields_hash covers the same seven fields; a field added to one must be added to the other,
    // or equal filters could hash differently.
    return compare(a.t, b->t, Py_EQ) && compare(a.c, b->c, Py_EQ) && compare(a.l, b->l, Py_EQ) &&
           compare(a.s, b->s, Py_EQ) && compare(a.ch, b->ch, Py_EQ) && compare(a.r, b->r, Py_EQ) &&
           compare(a.bD, b->bD, Py_EQ);
}

/// The hash of a valid filter: of its field values.
py::int_ fields_hash(const DispatchFilter& f) { return hash_sum({f.t, f.c, f.l, f.s, f.ch, f.r, f.bD}); }

// An invalid filter answers None, which makes Python's `hash()` raise a TypeError, so it cannot
// serve as a dictionary key. As the value follows the fields, a filter cleaned up or constructed
// again while it is a key is no longer found under its old hash.
O filter_hash(py::handle self) {
    const DispatchFilter& f = part(self);
    if (!f.valid) return py::none();
    return fields_hash(f);
}

O filter_to_string(py::handle self, py::handle values_only) {
    const DispatchFilter& f = part(self);
    O values =
        coretdbengine::get_text(tid::eMisc_Shared_FmtStr_026)
            .attr("format")(md::stringize_id(f.c), md::stringize_id(f.l), md::stringize_id(f.s), md::stringize_id(f.r));
    if (truth(values_only)) return values;
    return coretdbengine::get_text(tid::eMessageFilter_ToString_01).attr("format")(values);
}

void bind_err_id(py::module_& m) {
    ClassBuilder b(m, "_EDFCtorErrID", host("enum", "IntEnum"));
    b.member("eNone", eNone)
        .member("eBadMsgType", eBadMsgType)
        .member("eBadMsgChannel", eBadMsgChannel)
        .member("eInvalidParams", eInvalidParams)
        .member("eBadInternalMsgFilter", eBadInternalMsgFilter)
        .member("eBadDefaultDispatchFilter", eBadDefaultDispatchFilter)
        .member("eCodingMismatchBroadcastDispatchFilter", eCodingMismatchBroadcastDispatchFilter);
    b.def_property_readonly("isError", [](py::handle self) { return int_value(self) != eNone; });
    b.def_is("isInvalidParams", eInvalidParams)
        .def_is("isBadMsgType", eBadMsgType)
        .def_is("isBadMsgChannel", eBadMsgChannel)
        .def_is("isBadInternalMsgFilter", eBadInternalMsgFilter)
        .def_is("isBadDefaultDispatchFilter", eBadDefaultDispatchFilter)
        .def_is("isCodingMismatchBroadcastDispatchFilter", eCodingMismatchBroadcastDispatchFilter);
    g_err_enum.set(b.unique().finish());
}

// One function is made per flag, so each property reads its answer without a lookup. An invalid
// filter answers False to every such question.
template <bool DispatchFilter::*Flag>
bool query(py::handle self) {
    const DispatchFilter& f = part(self);
    return f.valid && f.*Flag;
}

// Validity is not checked: an invalid filter answers None, because clear put None in the field.
template <py::object DispatchFilter::*Field>
O field(py::handle self) {
    return part(self).*Field;
}

void bind_filter(py::module_& m) {
    auto cls = basetypes2::object_class<DispatchFilter, basetypes2::AbsSlotsObject>(m, "_DispatchFilter");
    cls.attr("__doc__") = "The messages a receiver wants: type, channel, cluster, label, sender and receiver.";
    def_init(cls, &filter_init, py::arg("typeID_"), py::arg("channelID_"), py::arg("clusterID_"), py::arg("labelID_"),
             py::arg("senderID_"), py::arg("receiverID_"), py::arg("bDefaultFilter_") = false);
    cls.def_static(
        "CreateDispatchFilter",
        [](py::handle t, py::handle ch, py::handle c, py::handle l, py::handle s, py::handle r) {
            return create(t, ch, c, l, s, r, false);
        },
        py::arg("typeID_") = py::none(), py::arg("channelID_") = py::none(), py::arg("clusterID_") = py::none(),
        py::arg("labelID_") = py::none(), py::arg("senderID_") = py::none(), py::arg("receiverID_") = py::none());
    cls.def_static(
        "_CreateDefaultDispatchFilter",
        [](py::handle t, py::handle ch, py::handle c, py::handle l, py::handle s, py::handle r) {
            return create(t, ch, c, l, s, r, true);
        },
        py::arg("typeID_") = py::none(), py::arg("channelID_") = py::none(), py::arg("clusterID_") = py::none(),
        py::arg("labelID_") = py::none(), py::arg("senderID_") = py::none(), py::arg("receiverID_") = py::none());
    // The stored ids go through the constructor and its validation again, so a valid filter can
    // still yield None, for example a broadcast filter once negative dispatch filters are no
    // longer enabled. The result is of the class _DispatchFilter, even for an instance of a
    // subclass.
    cls.def("Clone", [](py::handle self) -> O {
        const DispatchFilter& f = part(self);
        if (!f.valid) return py::none();
        O n = g_filter_type.get()(f.t, f.ch, f.c, f.l, f.s, f.r);
        return part(n).valid ? n : py::none();
    });
    cls.def_property_readonly("isValid", [](py::handle self) { return part(self).valid; });
    cls.def_property_readonly("typeID", &field<&DispatchFilter::t>);
    cls.def_property_readonly("channelID", &field<&DispatchFilter::ch>);
    cls.def_property_readonly("clusterID", &field<&DispatchFilter::c>);
    cls.def_property_readonly("labelID", &field<&DispatchFilter::l>);
    cls.def_property_readonly("senderID", &field<&DispatchFilter::s>);
    cls.def_property_readonly("receiverID", &field<&DispatchFilter::r>);
    cls.def_property_readonly("isDefaultDispatchFilter", [](py::handle self) -> O {
        const DispatchFilter& f = part(self);
        // Answers the flag object as it was passed, which need not be a bool; the None of an
        // invalid filter is replaced by False.
        return f.valid ? f.bD : py::bool_(false);
    });
    cls.def_property_readonly("isDontCareType", &query<&DispatchFilter::dc_type>);
    cls.def_property_readonly("isDontCareChanel", &query<&DispatchFilter::dc_channel>);
    cls.def_property_readonly("isInternalMessageFilter", &query<&DispatchFilter::internal>);
    cls.def_property_readonly("isExternalMessageFilter", &query<&DispatchFilter::external>);
    cls.def_property_readonly("isCustomMessageFilter", &query<&DispatchFilter::custom>);
    cls.def_property_readonly("isDontCareCluster", &query<&DispatchFilter::dc_cluster>);
    cls.def_property_readonly("isDontCareLabel", &query<&DispatchFilter::dc_label>);
    cls.def_property_readonly("isDontCareSender", &query<&DispatchFilter::dc_sender>);
    cls.def_property_readonly("isDontCareReceiver", &query<&DispatchFilter::dc_receiver>);
    cls.def_property_readonly("isBroadcastFilter", &query<&DispatchFilter::bcast>);
    cls.def_property_readonly("isGlobalBroadcastFilter", &query<&DispatchFilter::gbcast>);
    cls.def_property_readonly("isFwBroadcastFilter", &query<&DispatchFilter::fwbcast>);
    cls.def_property_readonly("isXTaskBroadcastFilter", &query<&DispatchFilter::xbcast>);
    cls.def("__eq__", &filter_eq, py::arg("other_"));
    cls.def(
        "__ne__",
        [](py::handle self, py::handle other) {
            static const Kept kEq = Kept::interned("__eq__");
            // While `__eq__` is the class's own, the comparison runs directly. If it was
            // overridden, it is asked by name, so that a subclass which overrides only `__eq__`
            // gets a matching `!=`.
            if (g_filter_members.keeps(self, bit(kEqual))) return !filter_eq(self, other);
            return !truth(self.attr(kEq.get())(other));
        },
        py::arg("other_"));
    // Python makes a class that defines `__eq__` without `__hash__` unhashable, so this definition
    // is needed for filters to be used in sets and as dictionary keys.
    cls.def("__hash__", &filter_hash);
    cls.def("_ToString", &filter_to_string, py::arg("bValuesOnly_") = false);
    cls.def("_CleanUp", [](py::handle self) { clear(part(self)); });
    g_filter_type.set(cls);
    // Bound after all the definitions above, so that every member named in g_filter_members is
    // already on the class.
    g_filter_members.bind(cls);
}

}  // namespace

unsigned long long refills() { return g_refills; }

int own_valid(py::handle filter) {
    if (!g_filter_members.keeps(filter, bit(kValid))) return -1;
    const DispatchFilter* f = filter_part(filter);
    // The -1 makes the whole expression an int, so the flag comes out as 1 or 0, and a missing
    // part as -1 like an overridden `isValid`.
    return f ? f->valid : -1;
}

bool own_hash(py::handle filter, Py_hash_t& h) {
    if (!g_filter_members.keeps(filter, bit(kHash))) return false;
    const DispatchFilter* f = filter_part(filter);
    // For an invalid filter `h` is left untouched, and the caller's question to the host then ends
    // in the TypeError that a None hash causes.
    if (!f || !f->valid) return false;
    // The host's hash of the object is the int __hash__ answers (a hash already: never -1).
    h = PyLong_AsSsize_t(fields_hash(*f).ptr());
    // PyLong_AsSsize_t also answers -1 on failure, so only a pending Python error tells the two
    // apart.
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

bool own_cluster_and_label(py::handle filter, py::object& cluster, py::object& label) {
    // Both members must be the class's own, as one answer covers the two. Validity is not part of
    // it: an invalid filter gives true with None for cluster and label.
    if (!g_filter_members.keeps(filter, bit(kCluster) | bit(kLabel))) return false;
    const DispatchFilter* f = filter_part(filter);
    if (!f) return false;
    cluster = f->c;
    label = f->l;
    return true;
}

namespace {
[[gnu::noinline]] O call_create_default(py::handle receiver) {
    return py::reinterpret_borrow<O>(filter_type())
        .attr(NM("_CreateDefaultDispatchFilter"))(py::arg("receiverID_") = receiver);
}
}  // namespace

py::object make_default_filter(py::handle receiver) {
    if (!g_filter_members.type_keeps(filter_type(), bit(kCreateDefault))) return call_create_default(receiver);
    const py::handle N = Py_None;
    // The five None arguments become create's defaults, which is exactly the shape that validate
    // demands of a default filter. The answer is None when messaging is disabled or the receiver
    // is refused.
    return create(N, N, N, N, N, receiver, true);
}

py::handle filter_type() { return loaded(g_filter_type, "dispsieve"); }

DispatchFilter* filter_part(py::handle obj) {
    if (!g_filter_type) return nullptr;
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    auto* ft = reinterpret_cast<PyTypeObject*>(g_filter_type.ptr());
    // The exact class is tested first, as the cheap case, then subclasses. The type must be
    // settled before the next step, whose static_cast would otherwise treat another class's C++
    // part as a DispatchFilter.
    if (tp != ft && !PyType_IsSubtype(tp, ft)) return nullptr;
    if (void* v = pyinternals::simple_value(obj.ptr())) return static_cast<DispatchFilter*>(v);
    return pyinternals::part_or_null<DispatchFilter>(obj.ptr());
}

RV_MODULE(m) {
    // The base classes must be registered before bind_filter derives from them, or pybind11
    // refuses the class; messagedecls must be loaded before its enumerations are asked for their
    // default members below.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    py::module_ qvx = py::module_::import("quarvex._qvxapi");
    g_pub_enum.set(qvx.attr("EXmsgPredefinedID"));
    g_pub_dont_care.set(qvx.attr("EXmsgPredefinedID").attr("DontCare"));
    g_intra_process.set(md::enum_type(md::kType).attr("eTIntraProcess"));
    g_inter_task.set(md::enum_type(md::kChannel).attr("eChInterTask"));
    g_dc_cluster.set(md::enum_type(md::kCluster).attr("eCDontCare"));
    g_dc_label.set(md::enum_type(md::kLabel).attr("eLDontCare"));
    g_dc_peer.set(md::enum_type(md::kPeer).attr("ePDontCare"));
    bind_err_id(m);
    bind_filter(m);
}

}  // namespace rv::dispsieve
