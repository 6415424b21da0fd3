// Message header: what other units need of _CoreMessageHeader in C++ (its compact byte form,
// which the message's byte form carries).
#pragma once

#include <string>

#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/messagedecls.hpp"
#include "rv/toolkit.hpp"

namespace rv::coremessagehdr {

/// Appends the compact form of `hdr` to `out`: the cleaned-up flag and the seven fields as
/// a kind tag and an integer value each. Only an exact _CoreMessageHeader without instance
/// attributes whose fields are members of the id enumerations or of _EFwMsgFlag, exact
/// integers or None has one; for anything else the answer is false and `out` is unchanged.
RV_EXPORT bool append_compact(py::handle hdr, std::string& out);
/// The size of the compact form, and the same form written to `out` (kCompactSize bytes;
/// the bytes there are unspecified when the answer is false).
constexpr size_t kCompactSize = 1 + 7 * 9;
RV_EXPORT bool write_compact(py::handle hdr, char* out);

/// Kind tags of a field in the compact form beside the pickling tags 1 to 6: an exact integer,
/// None, a value the compact form cannot carry, and from kAppEnumTag on a member (or flag
/// combination) of an application's IntEnum or IntFlag class, the class at its place in this
/// process's table of such classes (tag - kAppEnumTag).
enum : unsigned char { kNoCompact = 0, kIntTag = 7, kNoneTag = 8, kAppEnumTag = 16 };

/// One field of a header: the object as stored, when it is an integer that fits, its value,
/// and its kind tag in the compact form.
struct Id {
    py::object obj = py::none();
    long long v = 0;
    bool num = false;
    unsigned char tag = kNoneTag;

    Id() = default;
    /// A field to be assigned before anything reads it: no object yet (see Fields::Unfilled).
    struct Unfilled {};
    explicit Id(Unfilled) : obj() {}

    bool set() const { return !obj.is_none(); }
    void assign(py::handle o);
    /// `f` is classify(o).
    void assign(py::handle o, const messagedecls::IdForm& f);
    /// One of the kept broadcast flags (value `bits`).
    void assign_flag(long long bits);
    /// A member of one of the five id enumerations, `f` its form (classify(o)).
    void assign_member(py::handle o, const messagedecls::IdForm& f);
    void unset() {
        obj = py::none();
        v = 0;
        num = false;
        tag = kNoneTag;
    }
    static unsigned char compact_tag(py::handle o, const messagedecls::IdForm& f);
};

/// The seven fields of a _CoreMessageHeader, valid exactly while the mask `bm` is set. A holder
/// of a live header that nothing has asked for as an object keeps them in place of the object
/// (make_fields) and has the object made from them when something does (made).
struct Fields {
    Id c, l, s, t, ch, r, bm;
    /// (The members' own initialisers set a new one up: it is not zeroed first, as an emplace()
    /// of an aggregate would.)
    Fields() {}
    /// Fields for make_fields to fill, holding no objects until it does (it assigns every one, or
    /// leaves them unset): `Fields(Fields::unfilled)`.
    static constexpr Id::Unfilled unfilled{};
    explicit Fields(Id::Unfilled u) : c(u), l(u), s(u), t(u), ch(u), r(u), bm(u) {}
    bool valid() const { return bm.set(); }
    void unset_all() { c.unset(), l.unset(), r.unset(), s.unset(), t.unset(), bm.unset(), ch.unset(); }
};

/// Badges that a caller has just found through the task manager `tm`: the calling thread's
/// task's (`cur`) and the badge of the task with the id `rcv_id` (`rcv`); a null handle where
/// none was found. The construction takes them in place of its own badge look-ups while `tm` is
/// the published manager and answers its task and badge look-ups in C++
/// (`taskboardimpl::keeps_badge_lookups`), and asks the manager otherwise. `available`: the
/// caller's look-up of the receiver's task through `tm` found the manager's API available (it is
/// not asked again for the calling thread's badge). `published`: the caller read `tm` as the
/// published manager at the start of its request, while the task board's module kept its own
/// functions, and no code ran since (it is not read again). `badge_lookups`: the caller found `tm`
/// answering those look-ups in C++ (keeps_badge_lookups' question, asked with its own look-up of
/// the calling thread's task) and no code ran since (it is not asked again). `rcv_id_form`: the
/// form (messagedecls::classify) of `rcv_id` as the caller read it (null: not read).
/// `quiet`: started by the caller as it found them; the construction takes a road of
/// rv/hostran.hpp where it may run Python code (a look-up or a badge's query asked by name, ids
/// compared by the host's comparison, the header's class asked to construct), and the receiver's
/// badge stands only while no road was taken since. A Found with no `tm` finds nothing.
struct Found {
    py::handle tm, cur, rcv, rcv_id;
    const messagedecls::IdForm* rcv_id_form = nullptr;
    bool available = false;
    bool published = false;
    bool badge_lookups = false;
    hostran::Since quiet{"coremessagehdr:found"};
};

/// The forms (messagedecls::classify) of a header's ids as a caller has read them: type, channel,
/// cluster, label, sender and receiver, each where the caller keeps it for the call.
struct IdForms {
    const messagedecls::IdForm *t, *ch, *c, *l, *s, *r;
};

/// `_CoreMessageHeader(typeID_, channelID_, clusterID_, labelID_, senderID_, receiverID_)`:
/// the class's own construction run directly (the same checks and reports); the class is
/// called when its __init__ was replaced. `forms`, when given, are the forms of those ids as the
/// caller classified them already.
RV_EXPORT py::object make(py::handle typeID_, py::handle channelID_, py::handle clusterID_, py::handle labelID_,
                          py::handle senderID_, py::handle receiverID_, const Found* found = nullptr,
                          const IdForms* forms = nullptr);

/// Whether fields stand in for a _CoreMessageHeader now: the class keeps its own construction,
/// queries and clean-up (asked at every use: a patch made later sends its holders to the object).
RV_EXPORT bool fields_kept();
/// make's construction into `out` (unset, or made as Fields(Fields::unfilled)) in place of an
/// object, where fields_kept: 1 for a valid header, 0 for a refused one (reported as the
/// construction reports it; `out` left unset); -1, nothing done, where the class is not in its own
/// hands (make the object). When it raises, `out` may be partly filled: drop it.
RV_EXPORT int make_fields(Fields& out, py::handle typeID_, py::handle channelID_, py::handle clusterID_,
                          py::handle labelID_, py::handle senderID_, py::handle receiverID_, const Found* found,
                          const IdForms* forms);
/// The live _CoreMessageHeader over the fields `f`, as the construction leaves it (`f` is moved
/// from: its objects null, to be dropped).
RV_EXPORT py::object made(Fields&& f);

/// `isValid` (and, when `channel` is given, `channelID`, borrowed) of a _CoreMessageHeader
/// read from its fields (the exact class keeping those queries); false for any other object
/// (ask it by name).
RV_EXPORT bool native_valid(py::handle hdr, bool& valid, py::handle* channel = nullptr);

/// The compact form of a live header with the fields `f`; false, `out` unchanged, where a field
/// has none.
RV_EXPORT bool append_compact_fields(const Fields& f, std::string& out);
/// The fields of a live header from its compact form at `p` (advanced past it), where fields_kept;
/// false, nothing done, for bytes of another header (restore the object with from_compact).
RV_EXPORT bool fields_from_compact(const char*& p, const char* end, Fields& f);

/// The header restored from its compact form at `p` (advanced past it; no constructor runs,
/// nothing is checked again), or a null object when the bytes up to `end` hold none.
RV_EXPORT py::object from_compact(const char*& p, const char* end);
/// Hands back a header that its last holder has cleaned up: kept for the next restore from the
/// compact form (`hdr` left null) when it is of exactly the class and only `hdr` holds it, else
/// left as it is.
RV_EXPORT void give_back(py::object& hdr);

/// The queries of a message header that Query holds, in the order of the member tables of
/// _CoreMessageHeader and of the API header _XMsgHeaderImpl (bit i = HeaderQuery i).
enum HeaderQuery {
    kValid,
    kInternal,
    kBroadcast,
    kGlobalBroadcast,
    kFwBroadcast,
    kXTaskBroadcast,
    kTypeID,
    kChannelID,
    kClusterID,
    kLabelID,
    kSenderID,
    kReceiverID,
    kDcCluster,
    kDcLabel,
    kDcReceiver,
};
#define RV_HEADER_QUERIES                                                                                            \
    "isValid", "isInternalMsg", "isBroadcastMsg", "isGlobalBroadcastMsg", "isFwBroadcastMsg", "isXTaskBroadcastMsg", \
        "typeID", "channelID", "clusterID", "labelID", "senderID", "receiverID", "isDontCareCluster",                \
        "isDontCareLabel", "isDontCareReceiver"

/// What an exact _CoreMessageHeader's queries answer, read from its fields (the objects are
/// borrowed from the header). `dc_*` hold the don't-care queries' answers.
struct Query {
    bool valid = false, internal = false, bcast = false, g_bcast = false, fw_bcast = false, x_bcast = false;
    bool dc_cluster = false, dc_label = false, dc_receiver = false;
    /// A framework header (false: an API message header, whose type and channel no match asks).
    bool fw = true;
    py::handle type, channel, cluster, label, sender, receiver;
};

/// Fills `q` for an exact _CoreMessageHeader that keeps its class's own queries and answers
/// true; false for any other object (a subclass, a patched class, another header: ask it by
/// name) and for an exact header whose don't-care queries need the interface's own answer.
RV_EXPORT bool exact_query(py::handle hdr, Query& q);
/// exact_query of a live header with the fields `f`, where fields_kept.
RV_EXPORT bool query_fields(const Fields& f, Query& q);

/// The cleaned-up flag of a message or header in its compact byte forms: one byte for None,
/// False or True.
enum : char { kFlagNone = 0, kFlagFalse = 1, kFlagTrue = 2 };
/// The byte of `flag` (a null handle counts as None); false for any other value.
inline bool flag_byte(py::handle flag, char& out) {
    if (!flag || flag.is_none())
        out = kFlagNone;
    else if (flag.ptr() == Py_False)
        out = kFlagFalse;
    else if (flag.ptr() == Py_True)
        out = kFlagTrue;
    else
        return false;
    return true;
}
inline bool is_flag_byte(char b) { return b == kFlagNone || b == kFlagFalse || b == kFlagTrue; }
/// The flag a valid byte stands for.
inline py::object flag_of_byte(char b) {
    return b == kFlagNone ? py::object(py::none()) : py::object(py::bool_(b == kFlagTrue));
}

}  // namespace rv::coremessagehdr
