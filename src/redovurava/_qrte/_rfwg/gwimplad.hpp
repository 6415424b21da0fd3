// Public message wrappers: what other units use of the module gwimplad in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::gwimplad {

/// The public message that a receiving task's callback gets for the engine message `msg` (what
/// the gateway's factory _HMCM makes), made in C++ while the gateway's message class is this
/// module's _XMessage keeping its own __init__; a null object otherwise (call the factory).
/// `valid_header`: the message's header where the caller has just found it an exact API header
/// that is valid (xmsgheadimpl::exact_query), which the view then does not ask again;
/// `exact_message`: the caller has just read `msg` as an exact API message whose header that is
/// (xmsgcoreimpl::exact_parts), which the view then does not read again; `message_valid`: that
/// message keeps its class's own isValid as well (xmsgcoreimpl::received_parts), so it is valid
/// (not asked again).
RV_EXPORT py::object exact_view(py::handle msg, py::handle valid_header = py::handle(), bool exact_message = false,
                                bool message_valid = false);
/// _Detach of a public message made for a callback: in C++ for an exact _XMessage whose class
/// keeps its own, and true: the detached view is then kept for the next view (`view` left null)
/// while `view` is its only reference. False, nothing done, for any other object (call its
/// _Detach by name).
RV_EXPORT bool detach_exact_view(py::object& view);

/// A new _XPayload over (a shallow copy of) the dictionary `cont` (valid once gwimplad is imported).
/// `enabled_checked`: the caller found the messaging subsystem enabled just now (not asked again).
RV_EXPORT py::object make_xpayload(py::handle cont, bool enabled_checked = false);
/// Whether a payload that make_xpayload made now, with the messaging subsystem enabled, would be
/// counted, consumed by its message's clean-up and made again from its parts in C++ alone (the
/// class keeping its own isValidPayload, numParameters, isMarshalingRequired and DetachContainer):
/// its framework payload's cleaned-up and marshaling flags as compact flag bytes then, for a
/// message that holds a copy of the dictionary in place of the payload until it is asked for
/// (made then by from_local_parts); false otherwise (make it with make_xpayload).
RV_EXPORT bool unmade_flags(char& flag, char& skip);

/// For an exact _XPayload that keeps its class's own isValidPayload and numParameters: its number
/// of parameters while it is valid, -1 once it holds no container; -2 for any other object (ask
/// it by name).
RV_EXPORT Py_ssize_t exact_count(py::handle p);
/// For an exact _XPayload that keeps its class's own isValidPayload: 1 while valid, else 0; -1 for
/// any other object (ask it by name).
RV_EXPORT int exact_valid(py::handle p);
/// For an exact _XPayload that keeps its class's own isMarshalingRequired: whether it asks for
/// marshaling; -1 for any other object.
RV_EXPORT int exact_marshaling(py::handle p);

/// What a message's clean-up does to the payload it took off: for an exact _XPayload that keeps
/// its class's own isMarshalingRequired and DetachContainer, the container taken out (not
/// emptied) when it asks for marshaling, and true; false, nothing done, for any other object
/// (ask it by name).
RV_EXPORT bool detach_marshaled_exact(py::handle p);

/// The parts of an exact _XPayload over an exact _CorePayload whose container is a plain dict:
/// the framework payload's cleaned-up flag and marshaling flag as compact flag bytes, and its
/// container; false for any other payload.
RV_EXPORT bool local_parts(py::handle p, char& flag, char& skip, py::object& cont);
/// A new _XPayload over a new _CorePayload with those parts, as unpickling the payload's own
/// form makes it (no constructor runs; `cont` is taken as it is).
RV_EXPORT py::object from_local_parts(char flag, char skip, py::handle cont);
/// Hands back a payload that from_local_parts made, once the message's clean-up has emptied it:
/// kept for the next one (`p` left null) when it is an exact _XPayload without a framework payload
/// that only `p` holds, else left as it is.
RV_EXPORT void give_back_payload(py::object& p);

}  // namespace rv::gwimplad
