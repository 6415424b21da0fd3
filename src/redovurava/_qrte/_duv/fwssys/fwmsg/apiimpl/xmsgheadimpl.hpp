// API message header: what other units use of _XMsgHeaderImpl in C++.
#pragma once

#include <string>

#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessagehdr.hpp"
#include "rv/toolkit.hpp"

namespace rv::xmsgheadimpl {

/// The class _XMsgHeaderImpl (valid once xmsgheadimpl is imported).
RV_EXPORT py::handle header_type();

/// The forms (messagedecls::classify) that a caller has just read of the cluster, label, sender and
/// receiver ids it hands to make_header (null where it has none): the construction takes them in
/// place of its own.
struct KnownForms {
    const messagedecls::IdForm* c = nullptr;
    const messagedecls::IdForm* l = nullptr;
    const messagedecls::IdForm* s = nullptr;
    const messagedecls::IdForm* r = nullptr;
};

/// A new _XMsgHeaderImpl built from the API ids as its constructor builds it (refusals
/// reported as there); the caller tests its validity with is_valid, or has it answered into
/// `valid` (what is_valid answers, from what the construction found). `found`: the badges the
/// caller has just found, which the framework header takes in place of its own look-ups on the
/// terms of `coremessagehdr::Found` (a road of rv/hostran.hpp taken where this header's class is
/// asked by name); `known`: forms of the ids the caller has read.
RV_EXPORT py::object make_header(py::handle clusterID, py::handle labelID, py::handle receiverID, py::handle senderID,
                                 bool internal, const coremessagehdr::Found* found = nullptr, bool* valid = nullptr,
                                 const KnownForms* known = nullptr);

/// Whether `hdr` is an _XMsgHeaderImpl (subclasses included) that is valid. An exact header is
/// read in C++, anything else through its `isValid`.
RV_EXPORT bool is_valid(py::handle hdr);
/// For an exact _XMsgHeaderImpl that keeps its class's own isValid: its validity (what is_valid
/// answers) in `valid`, and true; false for any other object.
RV_EXPORT bool exact_valid(py::handle hdr, bool& valid);

/// The compact byte form of an exact header (its cleaned-up flag and the wrapped framework
/// header's compact form), appended to `out`; false, `out` unchanged, when it has none.
RV_EXPORT bool append_compact(py::handle hdr, std::string& out);
/// The header restored from its compact form at `p` (advanced past it; nothing is checked
/// again), or a null object when the bytes up to `end` hold none.
RV_EXPORT py::object from_compact(const char*& p, const char* end);
/// A new header of exactly the class for a receiver within this process, equal to what the
/// compact form's restore gives (the same cleaned-up flag, the wrapped framework header's fields
/// copied, its object made from them when first asked for); a null object for a header that has
/// no compact form or whose framework header was made as an object (restore from the form then).
RV_EXPORT py::object local_copy(py::handle hdr);
/// Whether local_copy makes a copy of `hdr` (nothing made).
RV_EXPORT bool has_local_copy(py::handle hdr);
/// Hands back a header that its last holder has cleaned up: kept for the next restore from the
/// compact form (`hdr` left null) when it is of exactly the class and only `hdr` holds it, else
/// left as it is.
RV_EXPORT void give_back(py::object& hdr);
/// The clean-up of a header by the message that owns it: the clean-up protocol
/// (basetypes2::clean_up: for an exact header that keeps its class's own _CleanUp and the root's
/// flag, run on its part in C++), then give_back.
RV_EXPORT void clean_up_owned(py::object& hdr);

/// Fills `q` for an exact _XMsgHeaderImpl that keeps its class's own queries, over an exact
/// framework header, as the header's own queries answer (`fw` false; an invalid header: `valid`
/// false) and answers true; false for any other object (ask it by name).
RV_EXPORT bool exact_query(py::handle hdr, coremessagehdr::Query& q);
/// Whether `obj` is an _XMsgHeaderImpl (subclasses included).
RV_EXPORT bool is_header(py::handle obj);

}  // namespace rv::xmsgheadimpl
