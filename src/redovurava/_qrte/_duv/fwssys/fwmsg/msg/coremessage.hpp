// Framework message: what other units call of _CoreMessage in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coremessage {

/// _CoreMessage.SerializeFwMsg: the message's byte form (None, reported, when refused).
RV_EXPORT py::object serialize_fw(py::handle msg);
/// _CoreMessage.DeserializeFwMsg: the message restored from its byte form (None, reported,
/// when the bytes hold no valid message).
RV_EXPORT py::object deserialize_fw(py::handle data);

/// The fields of an exact _CoreMessage (borrowed; None while construction was refused or
/// after clean-up); false for any other object, which is asked by name.
struct Parts {
    py::handle header, uid, payload;
};
RV_EXPORT bool exact_parts(py::handle msg, Parts& p);

/// _CoreMessage._GetNextUniqueNr(bFwMsg_): the next process-wide message number (negated for a
/// framework message).
RV_EXPORT py::object next_unique_number(bool fw);

}  // namespace rv::coremessage
