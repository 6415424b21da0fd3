// Framework message: what other units call of _CoreMessage in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coremessage {

/// _CoreMessage.SerializeFwMsg: the message's byte form (None, reported, when refused).
RV_EXPORT py::object serialize_fw(py::handle msg);
/// _CoreMessage.DeserializeFwMsg: the message restored from its byte form (None, reported,
/// when the bytes hold no valid message).
RV_EXPORT py::object deserialize_fw(py::handle data);

/// The fields of an exact _CoreMessage that keeps its class's own `header`, `uniqueID` and
/// `payload` (borrowed; None while construction was refused or after clean-up); false for any
/// other object, which is asked by name.
struct Parts {
    py::handle header, uid, payload;
};
RV_EXPORT bool exact_parts(py::handle msg, Parts& p);

/// A message's pickled form, shared by the message classes: rebuilt through the class's
/// __new__ with the state (flag, header, number, payload) and, for an object of a subclass
/// (`exact` false), the subclass's own state. Restoring runs no constructor.
RV_EXPORT py::object reduce_state(py::handle self, bool exact, py::handle flag, py::handle header, py::handle uid,
                                  py::handle payload);
/// Sets the four fields from such a state (and restores a subclass's own state). Raises the
/// host's ValueError for a state of another shape, or whose header `header_ok` (when given)
/// refuses; nothing is set then.
RV_EXPORT void restore_state(py::handle self, const py::tuple& state, py::object& flag, py::object& header,
                             py::object& uid, py::object& payload, bool (*header_ok)(py::handle) = nullptr);

/// _CoreMessage._GetNextUniqueNr(bFwMsg_): the next process-wide message number (negated for a
/// framework message). A counter asked by name (its class replaces its own increment: code of the
/// application's may run) takes a road of rv/hostran.hpp.
RV_EXPORT py::object next_unique_number(bool fw);

}  // namespace rv::coremessage
