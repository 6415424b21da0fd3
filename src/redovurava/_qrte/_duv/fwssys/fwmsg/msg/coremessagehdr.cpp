// Message header: the module redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr.
// _CoreMessageHeader with its broadcast flags _EFwMsgFlag, the validation of its ids
// (outcome _EMsgHeaderCtorErrorID) and what its constructor does with the outcome.
//
// Every id is kept as the caller's object together with its integer value, so that the
// queries, equality and hash never call into Python; texts and logging are touched only
// when a refusal is reported.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessagehdr.hpp"

#include <cstdint>
#include <cstring>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/ifcoremessage.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/messagedecls.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/fastargs.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::coremessagehdr {
namespace {

namespace md = messagedecls;
using O = py::object;

/// Broadcast flag values of _EFwMsgFlag.
enum : long long { kNone = 0, kGlobal = 1, kFw = 2, kXTask = 4 };

/// Outcome values of _EMsgHeaderCtorErrorID.
enum Err : int {
    eNone = 0,
    eInvalidMsgID,
    eBadMsgType,
    eBadMsgChannel,
    eBroadcastAsSender,
    eDifferentPeersForInternalMsg,
    eFetchingTaskBoard,
    eFetchingCurTaskEmblem,
    eFetchingSenderTaskEmblem,
    eFetchingReceiverTaskEmblem,
    eMissingSpecificLabelForUnspecifiedReceiver,
    eSenderMissingExtQueueSupport,
    eSenderMissingIntQueueSupport,
    eReceiverMissingExtQueueSupport,
    eReceiverMissingForDirectAddressing,
    kErrCount
};

const char* const kErrNames[kErrCount] = {"eNone",
                                          "eInvalidMsgID",
                                          "eBadMsgType",
                                          "eBadMsgChannel",
                                          "eBroadcastAsSender",
                                          "eDifferentPeersForInternalMsg",
                                          "eFetchingTaskBoard",
                                          "eFetchingCurTaskEmblem",
                                          "eFetchingSenderTaskEmblem",
                                          "eFetchingReceiverTaskEmblem",
                                          "eMissingSpecificLabelForUnspecifiedReceiver",
                                          "eSenderMissingExtQueueSupport",
                                          "eSenderMissingIntQueueSupport",
                                          "eReceiverMissingExtQueueSupport",
                                          "eReceiverMissingForDirectAddressing"};

Kept g_cls, g_flag_cls, g_err_cls, g_bitmask;

// The queries read from the fields in C++ (Query, the don't-care properties). For the exact
// class only: what its pickling and compact form rely on is more than these members.
NativeMembers g_members("_CoreMessageHeader", {RV_HEADER_QUERIES}, NativeMembers::Classes::exact);
constexpr uint64_t bit(HeaderQuery m) { return NativeMembers::bit(m); }
// What fields standing in for an object rely on of the class: those queries, its clean-up and
// the root's cleaned-up flag (and its own construction, asked of its init slot).
NativeMembers g_field_members("_CoreMessageHeader", {RV_HEADER_QUERIES, "_CleanUp", basetypes2::kFlagName},
                              NativeMembers::Classes::exact);
Kept g_flags[5];  // _EFwMsgFlag members by value (0, 1, 2, 4; index 3 unused)

py::handle flag(long long v) { return g_flags[v]; }

// Kind tags of a field in the pickled state (kAsIs, an id enumeration's member kOwnBase +
// its enumeration, a member of _EFwMsgFlag) and in the compact form (those and the tags of the
// header's declarations).
enum Tag : long long { kAsIs = 0, kOwnBase = 1, kFlagTag = 6 };

}  // namespace

// (Inline: the construction stores six fields per header.)
[[gnu::always_inline]] inline void Id::assign(py::handle o, const md::IdForm& f) {
    obj = py::reinterpret_borrow<O>(o);
    if (f.integer && !f.overflow) {
        num = true;
        v = f.value;
        // A member of the five enumerations and an exact integer: their tags without the call.
        tag = f.own != md::kNoEnum         ? static_cast<unsigned char>(kOwnBase + f.own)
              : PyLong_CheckExact(o.ptr()) ? static_cast<unsigned char>(kIntTag)
                                           : compact_tag(o, f);
    } else {
        num = false;
        v = 0;
        tag = compact_tag(o, f);
    }
}

void Id::assign(py::handle o) { assign(o, md::classify(o)); }

[[gnu::always_inline]] inline void Id::assign_flag(long long bits) {
    obj = py::reinterpret_borrow<O>(flag(bits));
    num = true;
    v = bits;
    tag = kFlagTag;
}

[[gnu::always_inline]] inline void Id::assign_member(py::handle o, const md::IdForm& f) {
    obj = py::reinterpret_borrow<O>(o);
    num = true;
    v = f.value;
    tag = static_cast<unsigned char>(kOwnBase + f.own);
}

namespace {

// --- an application's integer enumerations in the compact form -----------------------------
// A member of an application's IntEnum or IntFlag class (a flag combination too) is carried as its
// class's tag and its value, and restored as the member its class's value map holds for the value:
// the very object sent. The classes are entered once each into a table of this process (kept for
// its life: the bytes name them by place) while they keep what the compact form stands in for,
// their value, hash, equality and pickling, and while their value map holds each member under its
// own integer value; a class that does not, and any class once the table is full, is pickled.

// What the compact form stands in for, as the host's IntEnum and IntFlag answer it.
NativeMembers g_app_enum_members("coremessagehdr:IntEnum",
                                 {"__int__", "__index__", "__hash__", "__eq__", "__reduce_ex__", "__reduce__"});
NativeMembers g_app_flag_members("coremessagehdr:IntFlag",
                                 {"__int__", "__index__", "__hash__", "__eq__", "__reduce_ex__", "__reduce__"});

constexpr int kAppEnumMax = 256 - kAppEnumTag;
Kept g_app_enums[kAppEnumMax];                 // entered in order; read and written with the GIL held
bool g_app_enum_public[kAppEnumMax];           // the class is the public predefined ids
NativeMembers* g_app_enum_table[kAppEnumMax];  // the member table the class was entered by
int g_app_enum_count = 0;

/// The value map of the class `cls`: read from its chain where that read runs nothing, else by name
/// (its metaclass's own look-up, which may run Python code: a road of rv/hostran.hpp); null (no
/// error) where it has none.
O value_map(py::handle cls) {
    static const Kept kMap = Kept::interned("_value2member_map_");
    if (PyObject* plain = pyinternals::plain_class_attr(cls.ptr(), kMap.ptr())) return py::reinterpret_borrow<O>(plain);
    try {
        return by_name(cls, kMap);
    } catch (py::error_already_set&) {
        return O();  // (none: any failure of the read)
    }
}

/// Whether every entry of the class `cls`'s value map is an integer key holding a member of `cls`
/// of that integer value (the entries and the members are read directly).
bool value_map_by_int(py::handle cls) {
    O map = value_map(cls);
    if (!map) return false;
    if (!PyDict_CheckExact(map.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    while (PyDict_Next(map.ptr(), &pos, &k, &v)) {
        if (!PyLong_CheckExact(k) || Py_TYPE(v) != type) return false;
        int ko = 0, vo = 0;
        const long long kv = PyLong_AsLongLongAndOverflow(k, &ko), vv = PyLong_AsLongLongAndOverflow(v, &vo);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (ko || vo || kv != vv) return false;
    }
    return true;
}

/// The compact tag of a member of the integer enumeration class `type` (not one of the engine's),
/// kNoCompact where it has none.
unsigned char app_enum_tag(PyTypeObject* type) {
    // A class entered already: its place, while it keeps the members of the table it was entered
    // by (that table answers for its subclasses only: a class whose bases changed is asked anew).
    for (int i = 0; i < g_app_enum_count; ++i)
        if (g_app_enums[i].ptr() == reinterpret_cast<PyObject*>(type)) {
            NativeMembers* const entered = g_app_enum_table[i];
            if (!entered->type_keeps(type, entered->all())) return kNoCompact;
            return static_cast<unsigned char>(kAppEnumTag + i);
        }
    static const Kept kIntEnum(py::reinterpret_borrow<O>(host("enum", "IntEnum"))),
        kIntFlag(py::reinterpret_borrow<O>(host("enum", "IntFlag")));
    NativeMembers* table = PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(kIntFlag.ptr())) ? &g_app_flag_members
                           : PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(kIntEnum.ptr()))
                               ? &g_app_enum_members
                               : nullptr;
    if (!table || !table->type_keeps(type, table->all())) return kNoCompact;
    py::handle cls(reinterpret_cast<PyObject*>(type));
    if (g_app_enum_count == kAppEnumMax || !value_map_by_int(cls)) return kNoCompact;
    g_app_enum_public[g_app_enum_count] = ifcoremessage::is_public_predefined_ids(cls);
    g_app_enum_table[g_app_enum_count] = table;
    g_app_enums[g_app_enum_count].keep(py::reinterpret_borrow<O>(cls));
    return static_cast<unsigned char>(kAppEnumTag + g_app_enum_count++);
}

/// The member of value `v` of the application's class of tag `tag`; null for a tag of no class.
O app_enum_member(unsigned char tag, long long v) {
    const int i = tag - kAppEnumTag;
    if (i < 0 || i >= g_app_enum_count) return O();
    return enum_member(g_app_enums[i], v);
}

}  // namespace

unsigned char Id::compact_tag(py::handle o, const md::IdForm& f) {
    if (o.is_none()) return kNoneTag;
    if (!f.integer || f.overflow) return kNoCompact;
    if (f.own != md::kNoEnum) return static_cast<unsigned char>(kOwnBase + f.own);
    if (g_flag_cls && Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(g_flag_cls.ptr())) return kFlagTag;
    if (PyLong_CheckExact(o.ptr())) return kIntTag;
    if (f.int_enum) return app_enum_tag(Py_TYPE(o.ptr()));
    return kNoCompact;
}

namespace {

/// The host's hash of the integer `v` (so that a member and the same integer hash alike).
long long int_hash(long long v) {
    constexpr uint64_t kModulus = (uint64_t(1) << 61) - 1;
    uint64_t a = v < 0 ? uint64_t(-(v + 1)) + 1 : uint64_t(v);
    long long h = static_cast<long long>(a % kModulus);
    if (v < 0) h = -h;
    return h == -1 ? -2 : h;
}

long long field_hash(const Id& f) {
    if (f.num) return int_hash(f.v);
    Py_hash_t h = PyObject_Hash(f.obj.ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return h;
}

bool field_eq(const Id& a, const Id& b) {
    if (a.num && b.num) return a.v == b.v;
    return compare(a.obj, b.obj, Py_EQ);
}

/// _CoreMessageHeader: its fields.
struct CoreMessageHeader : ifcoremessage::ICoreMessageHeader, Fields {};

/// The C++ part of a header (the exact class read directly, subclasses through the cast).
CoreMessageHeader& header(py::handle self) {
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_cls.ptr()))
        return *pyinternals::simple_part<CoreMessageHeader>(self.ptr());
    return self.cast<CoreMessageHeader&>();
}

// --- validation ----------------------------------------------------------------------

struct Outcome {
    Err err = eNone;
    O snd, rcv;
    long long mask = kNone;
};

void oec(bool fatal, ec::Code code) { vlogfront::log_oec(fatal, coreerrorcodes::code(code)); }

// The construction's steps below take a road of rv/hostran.hpp where they may run Python code: a
// read or a call by name, the host's comparison of two ids.

/// A card's isValid: an exact badge read in C++, anything else by name.
bool card_valid(py::handle card) {
    static const Kept kValid = Kept::interned("isValid");
    const int a = taskemblem::exact_valid(card);
    if (a >= 0) return a != 0;
    return truth(by_name(card, kValid));
}

/// A task's card: null when the lookup yields none or a card that is not valid.
O card_of(py::handle tm, py::handle id) {
    static const Kept kGet = Kept::interned("GetTaskEmblem");
    bool handled = false;
    O card = taskboardimpl::exact_task_emblem(tm, id, false, handled);
    if (!handled) {
        card = call_method(tm, kGet, id, Py_False);
    }
    if (card.is_none() || !card_valid(card)) return O();
    return card;
}

O task_uid(py::handle card) {
    O uid;
    if (taskemblem::exact_task_uid(card, uid)) return uid;
    return taskemblem::task_uid(card);  // (asked by name)
}
/// The card's isSupportingInternalQueue (`internal`) or isSupportingExternalQueue.
bool card_queue(py::handle card, bool internal) {
    static const Kept kInt = Kept::interned("isSupportingInternalQueue"),
                      kExt = Kept::interned("isSupportingExternalQueue");
    const int a = taskemblem::exact_queue_support(card, internal);  // an exact badge in C++
    if (a >= 0) return a != 0;
    return truth(by_name(card, (internal ? kInt : kExt).get()));
}

/// The id `slot` holds (one of form `f`) as it is to be stored: a member of another integer
/// enumeration replaced by its integer value, any other id left as it is.
inline void resolve(O& slot, const md::IdForm& f) {
    if (!(f.int_enum && f.own == md::kNoEnum)) return;
    PyObject* v = PyNumber_Index(slot.ptr());
    if (!v) throw py::error_already_set();
    slot = py::reinterpret_steal<O>(v);
}

bool same_value(py::handle a, const md::IdForm& fa, py::handle b, const md::IdForm& fb) {
    if (!fa.overflow && !fb.overflow && fa.integer && fb.integer) return fa.value == fb.value;
    return compare(a, b, Py_EQ);
}

/// `a == b`, `fa` and `fb` their forms (null: not read): the same object, or two exact integers
/// whose values the forms hold, answered in C++; anything else by the host's comparison.
bool same_id(py::handle a, const md::IdForm* fa, py::handle b, const md::IdForm* fb) {
    if (a.ptr() == b.ptr()) return true;
    if (fa && fb && !fa->overflow && !fb->overflow && PyLong_CheckExact(a.ptr()) && PyLong_CheckExact(b.ptr()))
        return fa->value == fb->value;
    return compare(a, b, Py_EQ);
}

/// The id checks of _SubsysMsgUtil for an id of form `f` (no list allowed): an id that the form
/// shows accepted (a member of the check's own enumeration; a peer id in its ranges) passes
/// without the call, any other is checked (and a refusal reported) there.
bool cluster_ok(py::handle id, const md::IdForm* f) {
    return f->own == md::kCluster || md::is_valid_cluster_id(id, false, f);
}
bool label_ok(py::handle id, py::handle cluster, const md::IdForm* f) {
    return f->own == md::kLabel || md::is_valid_label_id(id, false, cluster, f);
}
inline bool peer_ok(py::handle id, bool sender, const md::IdForm* f) {
    return (!f->list && md::peer_form_ok(*f, sender)) || md::is_valid_peer_id(id, false, sender, f);
}

/// The forms of a header's ids read for a construction whose caller gives none.
struct FormsRead {
    md::IdForm t, ch, c, l, s, r;
    FormsRead(py::handle t_, py::handle ch_, py::handle c_, py::handle l_, py::handle s_, py::handle r_)
        : t(md::classify(t_)),
          ch(md::classify(ch_)),
          c(md::classify(c_)),
          l(md::classify(l_)),
          s(md::classify(s_)),
          r(md::classify(r_)) {}
    IdForms forms() const { return IdForms{&t, &ch, &c, &l, &s, &r}; }
};

/// validate's argument checks: the type and the channel by their forms, then the cluster, the
/// label and the peers; false, with `out.err` set and the reports made, where one fails.
bool ids_checked(Outcome& out, py::handle clusterID_, py::handle labelID_, py::handle senderID_, py::handle receiverID_,
                 const IdForms& forms) {
    const md::IdForm &ft = *forms.t, &fch = *forms.ch;
    bool bad = false;
    if (!(ft.own == md::kType && ft.value == md::kTIntraProcess)) {
        out.err = eBadMsgType;
        oec(false, ec::UE_00002);
        bad = true;
    } else if (!(fch.own == md::kChannel &&
                 (fch.value == md::kChInterTask || fch.value == md::kChIntraTask || fch.value == md::kChCustom))) {
        out.err = eBadMsgChannel;
        oec(false, ec::UE_00003);
        bad = true;
    } else if (!cluster_ok(clusterID_, forms.c) || !label_ok(labelID_, clusterID_, forms.l) ||
               !peer_ok(senderID_, true, forms.s) || !peer_ok(receiverID_, false, forms.r)) {
        out.err = eInvalidMsgID;
        bad = true;
    }
    if (bad) {
        oec(true, ec::VFE_00542);
        return false;
    }
    return true;
}

/// validate's step for the receiver of an external message (`fr` its form, `fl` the label's):
/// its card found through the manager `tm` (or the caller's badge in `found`) and its external
/// queue support checked, or the anonymous addressing or broadcast that names none; a refusal
/// sets `out.err`.
void validate_receiver(Outcome& out, py::handle receiverID_, const md::IdForm& fr, const md::IdForm& fl, py::handle tm,
                       const Found* found) {
    auto refuse = [&](Err e) { out.err = e; };
    // Receiver. (The caller's badge stands for its look-up while the steps above ran no Python code.)
    if (found && !found->quiet.valid()) found = nullptr;
    py::handle rcv_card;
    O rcv_held;
    int rcv_queue = -1;  // its external queue support where read already (-1: not read)
    if (fr.own == md::kPeer && fr.value == md::kPDontCare) {
        if (!ssyscommons::is_anonymous_addressing_enabled()) {
            oec(true, ec::VFE_00550);
            return refuse(eReceiverMissingForDirectAddressing);
        }
        return;
    }
    if (fr.own == md::kPeer && fr.value <= md::kPGlobalBroadcast && fr.value >= md::kPXTaskBroadcast) {
        if (fl.own == md::kLabel && fl.value == md::kLDontCare) {
            oec(true, ec::VFE_00551);
            return refuse(eMissingSpecificLabelForUnspecifiedReceiver);
        }
        out.mask |= fr.value == md::kPGlobalBroadcast ? kGlobal : fr.value == md::kPFwBroadcast ? kFw : kXTask;
        return;
    }
    if (fr.own == md::kPeer) {
        rcv_card = rcv_held = card_of(tm, receiverID_);
        if (!rcv_card) {
            oec(true, ec::VFE_00552);
            return refuse(eFetchingReceiverTaskEmblem);
        }
        out.rcv = task_uid(rcv_card);
    } else {
        resolve(out.rcv, fr);  // (out.rcv is receiverID_ until here)
        if (found && found->rcv &&
            same_id(found->rcv_id, found->rcv_id_form, out.rcv, out.rcv.ptr() == receiverID_.ptr() ? &fr : nullptr)) {
            // an exact badge's external queue support read by the question of its validity
            bool queue = false;
            const int a = taskemblem::exact_valid_queue(found->rcv, false, queue);
            if (a >= 0 ? a != 0 : card_valid(found->rcv)) rcv_card = found->rcv;
            if (a > 0) rcv_queue = queue;
        } else {
            rcv_card = rcv_held = card_of(tm, out.rcv);
        }
        if (!rcv_card) {
            oec(true, ec::VFE_00553);
            return refuse(eFetchingReceiverTaskEmblem);
        }
    }
    if (!(rcv_queue >= 0 ? rcv_queue != 0 : card_queue(rcv_card, false))) {
        oec(true, ec::VFE_00554);
        return refuse(eReceiverMissingExtQueueSupport);
    }
}

/// validate's checks of the ids, of the forms `forms` (the type and channel checked by their forms).
Outcome validate(py::handle clusterID_, py::handle labelID_, py::handle senderID_, py::handle receiverID_,
                 const IdForms& forms, const Found* found) {
    Outcome out{eNone, py::reinterpret_borrow<O>(senderID_), py::reinterpret_borrow<O>(receiverID_), kNone};
    auto refuse = [&](Err e) {
        out.err = e;
        return out;
    };
    // Argument checks.
    if (!ids_checked(out, clusterID_, labelID_, senderID_, receiverID_, forms)) return out;
    const md::IdForm &fch = *forms.ch, &fs = *forms.s, &fr = *forms.r;
    // Shape of the message.
    const bool internal = fch.value == md::kChIntraTask;
    const md::IdForm& fl = *forms.l;
    if (internal && !same_value(receiverID_, fr, senderID_, fs)) {
        oec(true, ec::VFE_00544);
        return refuse(eDifferentPeersForInternalMsg);
    }
    // Task context. The objects the caller found (its manager and badges) are held by the caller
    // for the construction; one read here is held by a reference of its own (`*_held`).
    const bool tm_found = found && found->published && found->tm;
    const py::handle tm = tm_found ? found->tm : taskboard::ttaskboard();
    if (!tm) return refuse(eFetchingTaskBoard);
    const O tm_held = tm_found ? O() : py::reinterpret_borrow<O>(tm);
    static const Kept kCur = Kept::interned("GetCurTaskEmblem");
    // Badges the caller found through this manager stand in for the look-ups that would find them
    // (the caller's answer of whether it keeps those look-ups, where it had one, in place of the
    // question).
    if (found && (found->tm.ptr() != tm.ptr() || !(found->badge_lookups || taskboardimpl::keeps_badge_lookups(tm))))
        found = nullptr;
    bool handled = false;
    py::handle cur;
    O cur_held;
    if (found && found->cur) {
        handled = true;
        const bool available = (found->rcv && found->available) || !taskboardimpl::is_api_not_available(tm);
        cur = available ? found->cur : py::handle(Py_None);
    } else {
        cur = cur_held = taskboardimpl::exact_cur_task_emblem(tm, handled);
    }
    if (!handled) {
        cur = cur_held = call_method(tm, kCur);
    }
    if (cur.is_none()) return refuse(eFetchingCurTaskEmblem);
    // An exact badge's id is read by the question of its validity (null: not read).
    py::handle cur_uid_read;
    taskemblem::UidValue cur_uid_value;  // (its value where it is an exact int that fits)
    if (const int a = taskemblem::exact_valid_uid(cur, cur_uid_read, &cur_uid_value);
        !(a >= 0 ? a != 0 : card_valid(cur)))
        return refuse(eFetchingCurTaskEmblem);
    // Sender.
    py::handle snd_card;
    O snd_held;
    if (fs.own == md::kPeer) {
        if (fs.value == md::kPDontCare) {
            snd_card = cur;
        } else {
            snd_card = snd_held = card_of(tm, senderID_);
            if (!snd_card) {
                oec(true, ec::VFE_00546);
                return refuse(eFetchingSenderTaskEmblem);
            }
        }
        out.snd = task_uid(snd_card);
    } else {
        // (the id of a member of another integer enumeration is its value: its own code may run)
        if (fs.int_enum) cur_uid_read = py::handle();
        resolve(out.snd, fs);  // (out.snd is senderID_ until here)
        // The engine's own manager: the calling thread's card already found is the sender's
        // card when its id is the sender's (the running task stays in the manager's table).
        if (handled && (found || taskboardimpl::keeps_task_emblem(tm))) {
            if (cur_uid_read && cur_uid_value.fits && fs.integer && !fs.overflow && PyLong_CheckExact(out.snd.ptr()) &&
                out.snd.ptr() == senderID_.ptr()) {
                // two exact ints: their values (fs is the sender's form)
                if (cur_uid_value.v == fs.value) snd_card = cur;
            } else {
                O cur_uid = cur_uid_read ? py::reinterpret_borrow<O>(cur_uid_read) : task_uid(cur);
                if (!cur_uid.is_none()) {
                    // (two exact ints compare without code of their own: compare counts any other)
                    if (compare(cur_uid, out.snd, Py_EQ)) snd_card = cur;
                }
            }
        }
        if (!snd_card) snd_card = snd_held = card_of(tm, out.snd);
        if (!snd_card) {
            oec(true, ec::VFE_00547);
            return refuse(eFetchingSenderTaskEmblem);
        }
    }
    if (internal) {
        if (!card_queue(snd_card, true)) {
            oec(true, ec::VFE_00548);
            return refuse(eSenderMissingIntQueueSupport);
        }
        out.rcv = out.snd;
        return out;
    }
    // (the sender's card is asked only where its external queue is mandatory)
    if (ssyscommons::is_sender_external_queue_support_mandatory() && !card_queue(snd_card, false)) {
        oec(true, ec::VFE_00549);
        return refuse(eSenderMissingExtQueueSupport);
    }
    validate_receiver(out, receiverID_, fr, fl, tm, found);
    return out;
}

// --- construction outcome ------------------------------------------------------------

/// The printable form of an id for a report; never raises (an id whose text form fails
/// prints as its type's name).
O printable(py::handle id) {
    try {
        return md::stringize_id(id);
    } catch (py::error_already_set&) {
        return py::str(Py_TYPE(id.ptr())->tp_name);
    }
}

/// The value of a type or channel for a report: the integer of a member of its
/// enumeration; an id that is no such member prints as StringizeID renders it.
O value_of(py::handle id, md::IdEnum e) {
    md::IdForm f = md::classify(id);
    if (f.own == e) return py::int_(f.value);
    return printable(id);
}

template <class... A>
O fmt(tid::Id id, A&&... args) {
    O t = coretdbengine::get_text(id);
    if (!PyUnicode_Check(t.ptr())) return py::none();
    return t.attr("format")(std::forward<A>(args)...);
}

void report(const Outcome& o, py::handle typeID_, py::handle channelID_, py::handle clusterID_, py::handle labelID_) {
    O mid = fmt(tid::eLogMsg_MessageHeader_TID_001, static_cast<int>(o.err));
    O snd = printable(o.snd), rcv = printable(o.rcv);
    switch (o.err) {
        case eBadMsgType:
        case eBadMsgChannel:
            return logfront::log_fatal_ec(coreerrorcodes::code(ec::FE_00050),
                                          fmt(tid::eLogMsg_MessageHeader_TID_002, mid, value_of(typeID_, md::kType),
                                              value_of(channelID_, md::kChannel)));
        case eInvalidMsgID:
            return logfront::log_error_ec(
                coreerrorcodes::code(ec::UE_00135),
                fmt(tid::eLogMsg_MessageHeader_TID_003, mid, value_of(typeID_, md::kType),
                    value_of(channelID_, md::kChannel), printable(clusterID_), printable(labelID_), snd, rcv));
        default:
            break;
    }
    O msg;
    switch (o.err) {
        case eDifferentPeersForInternalMsg:
            msg = fmt(tid::eLogMsg_MessageHeader_TID_005, mid, snd, rcv);
            break;
        case eFetchingSenderTaskEmblem:
            msg = fmt(tid::eLogMsg_MessageHeader_TID_007, mid, snd);
            break;
        case eFetchingReceiverTaskEmblem:
            msg = fmt(tid::eLogMsg_MessageHeader_TID_008, mid, rcv);
            break;
        case eMissingSpecificLabelForUnspecifiedReceiver:
            msg = fmt(tid::eLogMsg_MessageHeader_TID_009, mid, rcv);
            break;
        case eSenderMissingExtQueueSupport:
            msg = fmt(tid::eLogMsg_MessageHeader_TID_010, mid, snd);
            break;
        case eSenderMissingIntQueueSupport:
            msg = fmt(tid::eLogMsg_MessageHeader_TID_011, mid, snd);
            break;
        case eReceiverMissingExtQueueSupport:
            msg = fmt(tid::eLogMsg_MessageHeader_TID_012, mid, rcv);
            break;
        case eReceiverMissingForDirectAddressing:
            msg = fmt(tid::eLogMsg_MessageHeader_TID_006, mid, rcv);
            break;
        default:
            return;  // no construction yields another outcome
    }
    logfront::log_error_ec(coreerrorcodes::code(ec::UE_00135), msg);
}

Outcome fill_checked(Fields& h, py::handle typeID_, py::handle channelID_, py::handle clusterID_, py::handle labelID_,
                     py::handle senderID_, py::handle receiverID_, const Found* found, const IdForms& forms);

/// The construction's checks and fields: `h` (unset on entry) filled for a valid header, left
/// unset for a refused one (the outcome's error, not reported yet). `found`: badges the caller
/// found (null: none); `given`, when given, are the ids' forms as the caller classified them.
Outcome fill(Fields& h, py::handle typeID_, py::handle channelID_, py::handle clusterID_, py::handle labelID_,
             py::handle senderID_, py::handle receiverID_, bool bSkipCheck_, const Found* found, const IdForms* given) {
    if (bSkipCheck_) {
        Outcome o{eNone, py::reinterpret_borrow<O>(senderID_), py::reinterpret_borrow<O>(receiverID_), kNone};
        h.c.assign(clusterID_);
        h.l.assign(labelID_);
        h.r.assign(receiverID_);
        h.s.assign(senderID_);
        h.t.assign(typeID_);
        h.bm.assign_flag(kNone);
        h.ch.assign(channelID_);
        return o;
    }
    if (!given) {  // the forms read here (reading an id's form runs no code of its own)
        const FormsRead read(typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_);
        return fill_checked(h, typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_, found, read.forms());
    }
    return fill_checked(h, typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_, found, *given);
}

/// fill's checks and fields over the ids' forms `forms`.
Outcome fill_checked(Fields& h, py::handle typeID_, py::handle channelID_, py::handle clusterID_, py::handle labelID_,
                     py::handle senderID_, py::handle receiverID_, const Found* found, const IdForms& forms) {
    Outcome o = validate(clusterID_, labelID_, senderID_, receiverID_, forms, found);
    if (o.err != eNone) return o;
    // The fields, with the forms the checks read.
    h.c.assign(clusterID_, *forms.c);
    h.l.assign(labelID_, *forms.l);
    // the sender and receiver as given keep the forms the checks read
    if (o.rcv.ptr() == receiverID_.ptr())
        h.r.assign(o.rcv, *forms.r);
    else
        h.r.assign(o.rcv);
    if (o.snd.ptr() == senderID_.ptr())
        h.s.assign(o.snd, *forms.s);
    else
        h.s.assign(o.snd);
    // (the checks took the type and channel only as members of their enumerations)
    h.t.assign_member(typeID_, *forms.t);
    h.bm.assign_flag(o.mask);
    h.ch.assign_member(channelID_, *forms.ch);
    return o;
}

/// What a refused construction reports (nothing where no task board or calling task was found).
void report_refusal(const Outcome& o, py::handle typeID_, py::handle channelID_, py::handle clusterID_,
                    py::handle labelID_) {
    if (o.err == eFetchingTaskBoard || o.err == eFetchingCurTaskEmblem) return;
    report(o, typeID_, channelID_, clusterID_, labelID_);
}

/// The construction; `found`: badges the caller found (null: none).
/// (`given`, when given, are the ids' forms as the caller classified them.)
void construct_found(py::handle self, py::handle typeID_, py::handle channelID_, py::handle clusterID_,
                     py::handle labelID_, py::handle senderID_, py::handle receiverID_, bool bSkipCheck_,
                     const Found* found, const IdForms* given = nullptr) {
    basetypes2::init_root(self);
    CoreMessageHeader& h = header(self);
    h.unset_all();
    const Outcome o =
        fill(h, typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_, bSkipCheck_, found, given);
    if (o.err != eNone) {
        basetypes2::clean_up(self);
        report_refusal(o, typeID_, channelID_, clusterID_, labelID_);
    }
}

void construct(py::handle self, py::handle typeID_, py::handle channelID_, py::handle clusterID_, py::handle labelID_,
               py::handle senderID_, py::handle receiverID_, bool bSkipCheck_) {
    construct_found(self, typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_, bSkipCheck_, nullptr);
}

// --- queries, equality, hash, clone, text ----------------------------------------------

bool has_flag(const Fields& h, long long bits) { return h.valid() && h.bm.num && (h.bm.v & bits); }

O eq(py::handle self, py::handle other) {
    const CoreMessageHeader& a = header(self);
    if (!a.valid()) return py::bool_(false);
    int r = PyObject_IsInstance(other.ptr(), g_cls.ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) return py::bool_(false);
    const CoreMessageHeader& b = header(other);
    if (!b.valid()) return py::bool_(false);
    const Id CoreMessageHeader::*order[] = {&CoreMessageHeader::bm, &CoreMessageHeader::t, &CoreMessageHeader::c,
                                            &CoreMessageHeader::l,  &CoreMessageHeader::s, &CoreMessageHeader::ch,
                                            &CoreMessageHeader::r};
    for (auto f : order)
        if (!field_eq(a.*f, b.*f)) return py::bool_(false);
    return py::bool_(true);
}

O hash(py::handle self) {
    const CoreMessageHeader& h = header(self);
    if (!h.valid()) return py::none();  // hash() then refuses the header with TypeError
    uint64_t sum = 0;
    for (const Id* f : {&h.bm, &h.t, &h.c, &h.l, &h.s, &h.ch, &h.r}) sum += static_cast<uint64_t>(field_hash(*f));
    return py::int_(int_hash(static_cast<long long>(sum)));
}

O clone(py::handle self) {
    const CoreMessageHeader& h = header(self);
    if (!h.valid()) return py::none();
    O copy = g_cls.get()(h.t.obj, h.ch.obj, h.c.obj, h.l.obj, h.s.obj, h.r.obj);
    if (header(copy).valid()) return copy;
    basetypes2::clean_up(copy);
    return py::none();
}

O to_string(py::handle self, bool values_only) {
    const CoreMessageHeader& h = header(self);
    O t = h.t.obj, ch = h.ch.obj, c = h.c.obj, l = h.l.obj, s = h.s.obj, r = h.r.obj;
    O values = fmt(tid::eMisc_Shared_FmtStr_024, t, ch, md::stringize_id(c), md::stringize_id(l), md::stringize_id(s),
                   md::stringize_id(r));
    if (values_only) return values;
    return fmt(tid::eMessageHeader_ToString_01, values);
}

// Hot paths (a header is built and read per message): the init slot, the comparison and
// hash slots and the queries as host functions, without the binding layer's dispatch.

const fastargs::Signature& init_signature() {
    static const fastargs::Signature sig("_CoreMessageHeader", {{"typeID_"},
                                                                {"channelID_"},
                                                                {"clusterID_"},
                                                                {"labelID_"},
                                                                {"senderID_"},
                                                                {"receiverID_"},
                                                                {"bSkipCheck_", Py_False}});
    return sig;
}

int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[7];
    if (!init_signature().parse_tuple(args, kwargs, a)) return -1;
    PyObject* r = c_entry([&] {
        construct(self, a[0], a[1], a[2], a[3], a[4], a[5], truth(a[6]));
        Py_RETURN_NONE;
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    return c_entry([&] {
        bool equal = truth(eq(self, other));
        return py::bool_(op == Py_EQ ? equal : !equal).release().ptr();
    });
}

Py_hash_t hash_slot(PyObject* self) {
    PyObject* r = c_entry([&] {
        O h = hash(self);
        if (h.is_none()) {
            PyErr_SetString(PyExc_TypeError, "unhashable: an invalid message header");
            throw py::error_already_set();
        }
        return h.release().ptr();
    });
    if (!r) return -1;
    Py_hash_t v = PyLong_AsSsize_t(r);
    Py_DECREF(r);
    return v == -1 && !PyErr_Occurred() ? -2 : v;
}

template <O (*F)(const CoreMessageHeader&)>
PyObject* query_entry(PyObject*, PyObject* self) {
    return c_entry([&] { return F(header(self)).release().ptr(); });
}

/// A read-only property whose getter the host calls directly.
template <O (*F)(const CoreMessageHeader&)>
void fast_property(py::handle cls, const char* name) {
    static PyMethodDef def = {name, &query_entry<F>, METH_O, nullptr};
    PyObject* fn = PyCFunction_New(&def, nullptr);
    if (!fn) throw py::error_already_set();
    cls.attr(name) = host("builtins", "property")(py::reinterpret_steal<O>(fn));
}

O b(bool v) { return py::bool_(v); }
O q_valid(const CoreMessageHeader& h) { return b(h.valid()); }
O q_internal(const CoreMessageHeader& h) { return b(h.valid() && h.ch.num && h.ch.v == md::kChIntraTask); }
O q_broadcast(const CoreMessageHeader& h) { return b(has_flag(h, kGlobal | kFw | kXTask)); }
O q_global(const CoreMessageHeader& h) { return b(has_flag(h, kGlobal)); }
O q_fw(const CoreMessageHeader& h) { return b(has_flag(h, kFw)); }
O q_xtask(const CoreMessageHeader& h) { return b(has_flag(h, kXTask)); }
O q_type(const CoreMessageHeader& h) { return h.t.obj; }
O q_channel(const CoreMessageHeader& h) { return h.ch.obj; }
O q_cluster(const CoreMessageHeader& h) { return h.c.obj; }
O q_label(const CoreMessageHeader& h) { return h.l.obj; }
O q_sender(const CoreMessageHeader& h) { return h.s.obj; }
O q_receiver(const CoreMessageHeader& h) { return h.r.obj; }

/// A don't-care query's answer read from the field (false: the interface's query must
/// answer). The interface answers true for the don't-care member of the field's own
/// enumeration, false for every other member of the five id enumerations, for a plain integer
/// and for a member of an application's enumeration (none is a member of the public predefined
/// ids).
bool dont_care_known(const Id& id, md::IdEnum own, long long dc, bool& answer) {
    if (id.tag == kIntTag) {
        answer = false;
        return true;
    }
    if (id.tag >= kOwnBase && id.tag < kFlagTag) {
        answer = id.tag == kOwnBase + own && id.v == dc;
        return true;
    }
    // a member of an application's enumeration: no don't-care id (the public one's are asked)
    if (id.tag >= kAppEnumTag && !g_app_enum_public[id.tag - kAppEnumTag]) {
        answer = false;
        return true;
    }
    return false;
}

/// The interface's getters of the three don't-care queries, kept at load.
Kept g_dc_get[3];

/// A don't-care query (0: cluster, 1: label, 2: receiver). The exact class answers from its
/// fields what the interface's query answers: false when invalid, true for its own
/// enumeration's don't-care member, false for a plain integer; every other case (and every
/// subclass or patched class, whose queries may be its own) goes to the interface's query.
template <int K>
PyObject* dont_care_entry(PyObject*, PyObject* self) {
    return c_entry([&]() -> PyObject* {
        static constexpr HeaderQuery kId[] = {kClusterID, kLabelID, kReceiverID};
        if (const CoreMessageHeader* hp = g_members.native<CoreMessageHeader>(self, bit(kValid) | bit(kId[K]))) {
            const CoreMessageHeader& h = *hp;
            if (!h.valid()) Py_RETURN_FALSE;
            static constexpr md::IdEnum kEnum[] = {md::kCluster, md::kLabel, md::kPeer};
            static constexpr long long kDc[] = {md::kCDontCare, md::kLDontCare, md::kPDontCare};
            const Id& id = K == 0 ? h.c : K == 1 ? h.l : h.r;
            bool answer;
            if (dont_care_known(id, kEnum[K], kDc[K], answer)) return py::bool_(answer).release().ptr();
        }
        PyObject* r = PyObject_CallOneArg(g_dc_get[K].ptr(), self);
        if (!r) throw py::error_already_set();
        return r;
    });
}

template <int K>
void dont_care_property(py::handle cls, const char* name) {
    g_dc_get[K].set(cls.attr(name).attr("fget"));  // the interface's, inherited until replaced here
    static PyMethodDef def = {name, &dont_care_entry<K>, METH_O, nullptr};
    PyObject* fn = PyCFunction_New(&def, nullptr);
    if (!fn) throw py::error_already_set();
    cls.attr(name) = host("builtins", "property")(py::reinterpret_steal<O>(fn));
}

void bind_fast_paths(py::handle cls) {
    dont_care_property<0>(cls, "isDontCareCluster");
    dont_care_property<1>(cls, "isDontCareLabel");
    dont_care_property<2>(cls, "isDontCareReceiver");
    fast_property<&q_valid>(cls, "isValid");
    fast_property<&q_internal>(cls, "isInternalMsg");
    fast_property<&q_broadcast>(cls, "isBroadcastMsg");
    fast_property<&q_global>(cls, "isGlobalBroadcastMsg");
    fast_property<&q_fw>(cls, "isFwBroadcastMsg");
    fast_property<&q_xtask>(cls, "isXTaskBroadcastMsg");
    fast_property<&q_type>(cls, "typeID");
    fast_property<&q_channel>(cls, "channelID");
    fast_property<&q_cluster>(cls, "clusterID");
    fast_property<&q_label>(cls, "labelID");
    fast_property<&q_sender>(cls, "senderID");
    fast_property<&q_receiver>(cls, "receiverID");
    // Set after the methods: binding __eq__, __hash__ or __init__ resets these slots.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_init = &init_slot;
    type->tp_richcompare = &richcompare_slot;
    type->tp_hash = &hash_slot;
    PyType_Modified(type);
}

// --- pickling ------------------------------------------------------------------------
// Every dispatch pickles the whole message, header included, and every receiver restores
// it: the state is the cleaned-up flag, one integer of kind tags (four bits per field) and
// the seven fields, a member of the five id enumerations or of _EFwMsgFlag as its integer
// value (restored from the enumeration's own value table, not pickled by reference), any
// other value as it is. Restoring runs no constructor and checks nothing again.

O pack(const Id& f, long long& tags, int i) {
    md::IdForm form = md::classify(f.obj);
    long long tag = kAsIs;
    if (form.own != md::kNoEnum)
        tag = kOwnBase + form.own;
    else if (g_flag_cls && Py_TYPE(f.obj.ptr()) == reinterpret_cast<PyTypeObject*>(g_flag_cls.ptr()))
        tag = kFlagTag;
    tags |= tag << (4 * i);
    return tag == kAsIs ? f.obj : py::int_(int_value(f.obj));
}

O unpack(py::handle v, long long tag) {
    if (tag == kAsIs) return py::reinterpret_borrow<O>(v);
    py::handle cls = tag == kFlagTag ? g_flag_cls.get() : md::enum_type(static_cast<md::IdEnum>(tag - kOwnBase));
    // Each class's value table, kept once: the enumeration keeps that one dictionary for good
    // (a flag combination made later goes into it).
    static const Kept kMap = Kept::interned("_value2member_map_");
    static Kept tables[kFlagTag + 1];
    if (!tables[tag]) tables[tag].keep(cls.attr(kMap.get()));
    py::handle table = tables[tag].get();
    if (PyObject* m = PyDict_GetItemWithError(table.ptr(), v.ptr())) return py::reinterpret_borrow<O>(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    return cls(v);  // a combination of flags not made before
}

O reduce(py::handle self, py::handle /*protocol*/) {
    const CoreMessageHeader& h = header(self);
    long long tags = 0;
    const Id* fields[] = {&h.t, &h.ch, &h.c, &h.l, &h.s, &h.r, &h.bm};
    py::tuple state(10);
    state[0] = h.flag ? h.flag : py::none();
    for (int i = 0; i < 7; ++i) state[2 + i] = pack(*fields[i], tags, i);
    state[1] = py::int_(tags);
    O dict = py::none();
    if (PyObject* d = hostapi::instance_dict(self.ptr()); d && PyDict_GET_SIZE(d) > 0)
        dict = py::reinterpret_borrow<O>(d);
    state[9] = dict;
    static const Kept kNewObj = Kept(py::reinterpret_borrow<O>(host("copyreg", "__newobj__")));
    return py::make_tuple(kNewObj.get(), py::make_tuple(py::type::handle_of(self)), state);
}

void setstate(py::handle self, py::tuple state) {
    if (state.size() != 10) throw py::value_error("bad header state");
    CoreMessageHeader& h = header(self);
    const long long tags = int_value(state[1]);
    Id* fields[] = {&h.t, &h.ch, &h.c, &h.l, &h.s, &h.r, &h.bm};
    for (int i = 0; i < 7; ++i) fields[i]->assign(unpack(state[2 + i], (tags >> (4 * i)) & 0xF));
    h.flag = state[0];
    if (!state[9].is_none())
        for (auto kv : py::reinterpret_borrow<py::dict>(state[9]))
            if (PyObject_SetAttr(self.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) throw py::error_already_set();
}

// --- compact form --------------------------------------------------------------------
// The message's byte form carries its header as a flag byte (0: None, 1: False, 2: True) and
// seven fields of a tag byte (the pickling tags 1 to 6, 7 for an exact integer, 8 for None)
// and eight bytes of the value in this machine's order: the bytes never leave this process
// and its children.

bool compact_fields(const Fields& h, char* buf);

bool compact(py::handle self, char* buf) {
    if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(g_cls.ptr())) return false;
    if (PyObject* d = hostapi::instance_dict(self.ptr()); d && PyDict_GET_SIZE(d) > 0) return false;
    const CoreMessageHeader& h = header(self);
    return flag_byte(h.flag, buf[0]) && compact_fields(h, buf);
}

/// The seven fields of the compact form, after its flag byte at `buf`.
bool compact_fields(const Fields& h, char* buf) {
    const Id* fields[] = {&h.t, &h.ch, &h.c, &h.l, &h.s, &h.r, &h.bm};
    char* p = buf + 1;
    for (const Id* f : fields) {
        // The tag was worked out when the field was stored.
        if (f->tag == kNoCompact) return false;
        const long long v = f->tag == kNoneTag ? 0 : f->v;
        *p++ = static_cast<char>(f->tag);
        std::memcpy(p, &v, sizeof v);
        p += sizeof v;
    }
    return true;
}

/// The member of tag `tag` (an id enumeration or _EFwMsgFlag) with value `v`: the members
/// of the five id enumerations (a fixed set) and the four flags are kept once found.
O member_of(long long tag, long long v) {
    if (tag == kFlagTag && (v == kNone || v == kGlobal || v == kFw || v == kXTask))
        return py::reinterpret_borrow<O>(flag(v));
    constexpr int kSpan = 8;  // each id enumeration counts down at most 7 from its don't-care member
    const long long idx = tag < kFlagTag ? -v - 100 * tag : -1;
    if (idx < 0 || idx >= kSpan) return unpack(py::int_(v), tag);
    static Kept cache[kFlagTag][kSpan];
    Kept& k = cache[tag - kOwnBase][idx];
    if (k) return py::reinterpret_borrow<O>(k.get());
    O m = unpack(py::int_(v), tag);
    if (Py_TYPE(m.ptr()) ==
        reinterpret_cast<PyTypeObject*>(md::enum_type(static_cast<md::IdEnum>(tag - kOwnBase)).ptr()))
        k.keep(m);
    return m;
}

/// Cleaned-up headers of exactly the class that nothing else holds, kept for the next ones restored
/// or made (as many as a pass over a full external queue cleans up at once).
pyinternals::SpareInstances<256> g_spare_headers;

/// The seven fields of the compact form from `q` (just after its flag byte) into `h`; false for
/// a tag of no field (`h` then partly written).
bool restore_fields(const char* q, Fields& h) {
    Id* fields[] = {&h.t, &h.ch, &h.c, &h.l, &h.s, &h.r, &h.bm};
    for (std::ptrdiff_t field = 0; field < 7; ++field) {
        Id* f = fields[field];
        const auto tag = static_cast<unsigned char>(*q++);
        long long v;
        std::memcpy(&v, q, sizeof v);
        q += sizeof v;
        if (tag == kNoneTag) {
            f->unset();
        } else if (tag == kIntTag) {
            f->obj = py::int_(v);
            f->v = v;
            f->num = true;
            f->tag = tag;
        } else if (tag >= kOwnBase && tag <= kFlagTag) {
            f->obj = member_of(tag, v);
            f->v = v;
            f->num = true;
            f->tag = tag;
        } else if (O m = tag >= kAppEnumTag ? app_enum_member(tag, v) : O()) {
            f->obj = std::move(m);
            f->v = v;
            f->num = true;
            f->tag = tag;
        } else {
            return false;
        }
    }
    return true;
}

O restore_compact(const char*& p, const char* end) {
    if (end - p < static_cast<std::ptrdiff_t>(kCompactSize)) return O();
    const char fb = p[0];
    if (!is_flag_byte(fb)) return O();
    // A kept header as it was handed back (every field is written below), else a new one.
    O self = g_spare_headers.take();
    if (!self) self = g_spare_headers.take_or_new<CoreMessageHeader>(g_cls);
    CoreMessageHeader& h = header(self);
    if (!restore_fields(p + 1, h)) return O();
    h.flag = flag_of_byte(fb);
    p += kCompactSize;
    return self;
}

void header_clean_up(py::handle self) { header(self).unset_all(); }

void bind_header(py::module_& m) {
    auto cls = basetypes2::object_class<CoreMessageHeader, ifcoremessage::ICoreMessageHeader>(m, "_CoreMessageHeader");
    def_init(cls, &construct, py::arg("typeID_"), py::arg("channelID_"), py::arg("clusterID_"), py::arg("labelID_"),
             py::arg("senderID_"), py::arg("receiverID_"), py::arg("bSkipCheck_") = false);
    using H = const CoreMessageHeader&;
    // The other queries are host functions (bind_fast_paths).
    cls.def_property_readonly("isQvxMsgHeader", [](H) { return false; })
        .def_property_readonly("isFwMsgHeader", [](H) { return true; })
        .def("Clone", &clone)
        .def("_ToString", &to_string, py::arg("bValuesOnly_") = false)
        .def("__eq__", &eq, py::arg("other_"))
        .def(
            "__ne__", [](py::handle self, py::handle other) { return !truth(eq(self, other)); }, py::arg("other_"))
        .def("__hash__", &hash)
        .def("__reduce_ex__", &reduce, py::arg("protocol"));
    cls.attr("__setstate__") = py::cpp_function(&setstate, py::name("_setstate"), py::is_method(cls), py::arg("state"));
    def_noargs<&header_clean_up>(cls, "_CleanUp");
    basetypes2::register_clean_up(cls, &header_clean_up);
    g_cls.set(cls);
    bind_fast_paths(cls);
    g_members.bind(cls);
    g_field_members.bind(cls);
}

// --- _EFwMsgFlag and _EMsgHeaderCtorErrorID --------------------------------------------

/// _EBitMask's class operation `op` with `args`.
template <class... A>
O bitmask(const char* op, A&&... args) {
    return g_bitmask.get().attr(op)(std::forward<A>(args)...);
}

void bind_flags(py::handle cls) {
    O f = ClassBuilder(cls, "_EFwMsgFlag", basetypes::fw_int_flag())
              .member("ebfNone", kNone)
              .member("ebfGlobalBroadcast", kGlobal)
              .member("ebfFwBroadcast", kFw)
              .member("ebfXTaskBroadcast", kXTask)
              .def_property_readonly("compactName",
                                     [](py::handle self) -> O {
                                         O n = self.attr("_name_");
                                         if (n.is_none()) return py::none();
                                         return n[py::slice(3, std::nullopt, std::nullopt)];
                                     })
              .def_static(
                  "IsBroadcast",
                  [](py::handle mask) {
                      py::handle F = g_flag_cls;
                      py::list flags;
                      for (const char* n : {"ebfFwBroadcast", "ebfXTaskBroadcast", "ebfGlobalBroadcast"})
                          flags.append(F.attr(n));
                      return bitmask("IsAnyEnumBitFlagSet", mask, flags, false);
                  },
                  py::arg("eFwMsgBitMask_"))
              .def_static(
                  "IsGlobalBroadcast",
                  [](py::handle mask) {
                      return bitmask("IsEnumBitFlagSet", mask, g_flag_cls.get().attr("ebfGlobalBroadcast"));
                  },
                  py::arg("eFwMsgBitMask_"))
              .def_static(
                  "IsFwBroadcast",
                  [](py::handle mask) {
                      return bitmask("IsEnumBitFlagSet", mask, g_flag_cls.get().attr("ebfFwBroadcast"));
                  },
                  py::arg("eFwMsgBitMask_"))
              .def_static(
                  "IsXTaskBroadcast",
                  [](py::handle mask) {
                      return bitmask("IsEnumBitFlagSet", mask, g_flag_cls.get().attr("ebfXTaskBroadcast"));
                  },
                  py::arg("eFwMsgBitMask_"))
              .def_static(
                  "AddFwMsgBitFlag", [](py::handle mask, py::handle fl) { return bitmask("AddEnumBitFlag", mask, fl); },
                  py::arg("eFwMsgBitMask_"), py::arg("eFwMsgBitFlag_"))
              .unique()
              .finish();
    g_flag_cls.set(f);
    for (long long v : {kNone, kGlobal, kFw, kXTask}) g_flags[v].set(f(v));
}

void bind_errors(py::module_& m) {
    ClassBuilder b(m, "_EMsgHeaderCtorErrorID", host("enum", "IntEnum"));
    for (int i = 0; i < kErrCount; ++i) b.member(kErrNames[i], i);
    b.def_property_readonly("isError", [](py::handle self) { return int_value(self) != eNone; });
    b.def_property_readonly("isIgnorableError", [](py::handle self) {
        long long v = int_value(self);
        return v == eFetchingTaskBoard || v == eFetchingCurTaskEmblem;
    });
    for (int i = 1; i < kErrCount; ++i) b.def_is(("is" + std::string(kErrNames[i] + 1)).c_str(), i);
    g_err_cls.set(b.unique().finish());
}

}  // namespace

bool append_compact(py::handle hdr, std::string& out) {
    char buf[kCompactSize];
    if (!compact(hdr, buf)) return false;
    out.append(buf, kCompactSize);
    return true;
}

bool write_compact(py::handle hdr, char* out) { return compact(hdr, out); }

bool append_compact_fields(const Fields& f, std::string& out) {
    char buf[kCompactSize];
    buf[0] = kFlagFalse;
    if (!compact_fields(f, buf)) return false;
    out.append(buf, kCompactSize);
    return true;
}

bool fields_from_compact(const char*& p, const char* end, Fields& f) {
    if (end - p < static_cast<std::ptrdiff_t>(kCompactSize) || p[0] != kFlagFalse || !fields_kept()) return false;
    if (!restore_fields(p + 1, f)) {
        f.unset_all();
        return false;
    }
    p += kCompactSize;
    return true;
}

bool fields_kept() {
    auto* type = reinterpret_cast<PyTypeObject*>(g_cls.ptr());
    return type && type->tp_init == &init_slot && g_field_members.type_keeps(type, g_field_members.all());
}

int make_fields(Fields& out, py::handle typeID_, py::handle channelID_, py::handle clusterID_, py::handle labelID_,
                py::handle senderID_, py::handle receiverID_, const Found* found, const IdForms* forms) {
    if (!fields_kept()) return -1;
    // (with the forms given, the checks take them without fill's steps for forms of their own)
    const Outcome o =
        forms ? fill_checked(out, typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_, found, *forms)
              : fill(out, typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_, false, found, nullptr);
    if (o.err == eNone) return 1;
    out.unset_all();  // (unfilled ones: unset, as a refusal leaves them)
    report_refusal(o, typeID_, channelID_, clusterID_, labelID_);
    return 0;
}

O made(Fields&& f) {
    O self = g_spare_headers.take_or_new<CoreMessageHeader>(g_cls);
    basetypes2::init_root(self);
    static_cast<Fields&>(header(self)) = std::move(f);
    return self;
}

O make(py::handle typeID_, py::handle channelID_, py::handle clusterID_, py::handle labelID_, py::handle senderID_,
       py::handle receiverID_, const Found* found, const IdForms* forms) {
    auto* type = reinterpret_cast<PyTypeObject*>(g_cls.ptr());
    if (type->tp_init != &init_slot) {  // the class's __init__ replaced: the class is called
        return call_host(g_cls, typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_);
    }
    O self = g_spare_headers.take_or_new<CoreMessageHeader>(g_cls);
    construct_found(self, typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_, false, found, forms);
    return self;
}

bool native_valid(py::handle hdr, bool& valid, py::handle* channel) {
    const uint64_t need = bit(kValid) | (channel ? bit(kChannelID) : 0);
    const CoreMessageHeader* h = g_members.native<CoreMessageHeader>(hdr, need);
    if (!h) return false;
    valid = h->valid();
    if (channel) *channel = h->ch.obj;
    return true;
}

bool exact_query(py::handle hdr, Query& q) {
    const CoreMessageHeader* hp = g_members.native<CoreMessageHeader>(hdr, g_members.all());
    return hp && query_fields(*hp, q);
}

bool query_fields(const Fields& h, Query& q) {
    // (every member of `q` written here)
    q.valid = h.valid();
    q.fw = true;
    q.type = h.t.obj, q.channel = h.ch.obj, q.cluster = h.c.obj, q.label = h.l.obj, q.sender = h.s.obj,
    q.receiver = h.r.obj;
    q.dc_cluster = q.dc_label = q.dc_receiver = false;
    q.internal = q.valid && h.ch.num && h.ch.v == md::kChIntraTask;
    // the broadcast flags as has_flag reads them (none for an invalid header)
    const long long mask = q.valid && h.bm.num ? h.bm.v : 0;
    q.bcast = (mask & (kGlobal | kFw | kXTask)) != 0;
    q.g_bcast = (mask & kGlobal) != 0;
    q.fw_bcast = (mask & kFw) != 0;
    q.x_bcast = (mask & kXTask) != 0;
    if (!q.valid) return true;
    // The don't-care queries as dont_care_entry answers them for the exact class.
    return dont_care_known(h.c, md::kCluster, md::kCDontCare, q.dc_cluster) &&
           dont_care_known(h.l, md::kLabel, md::kLDontCare, q.dc_label) &&
           dont_care_known(h.r, md::kPeer, md::kPDontCare, q.dc_receiver);
}

O from_compact(const char*& p, const char* end) { return restore_compact(p, end); }

void give_back(py::object& hdr) {
    if (!hdr || !g_cls || Py_TYPE(hdr.ptr()) != reinterpret_cast<PyTypeObject*>(g_cls.ptr())) return;
    const CoreMessageHeader& h = header(hdr);
    if (h.flag.ptr() != Py_True || h.valid()) return;  // not cleaned up
    g_spare_headers.give(hdr, g_cls);
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    g_bitmask.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_EBitMask"));
    bind_header(m);
    g_app_enum_members.bind(host("enum", "IntEnum"));
    g_app_flag_members.bind(host("enum", "IntFlag"));
    bind_flags(g_cls);
    bind_errors(m);
}

}  // namespace rv::coremessagehdr
