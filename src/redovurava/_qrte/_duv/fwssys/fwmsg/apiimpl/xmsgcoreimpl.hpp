// API message: what other units use of _XMsgCoreImpl in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::xmsgcoreimpl {

/// The class _XMsgCoreImpl (valid once xmsgcoreimpl is imported).
RV_EXPORT py::handle message_type();

/// A new _XMsgCoreImpl over `uid`, `header` and `payload` as its constructor builds it; the
/// caller tests its validity with is_valid.
RV_EXPORT py::object make_message(py::handle uid, py::handle header, py::handle payload);

/// Whether `msg` is an _XMsgCoreImpl (subclasses included) that is valid: an exact message
/// read in C++, anything else through its `isValid`.
RV_EXPORT bool is_valid(py::handle msg);

/// The unique id and the header of a message made by make_message (None when it is not valid).
RV_EXPORT py::object unique_id(py::handle msg);
RV_EXPORT py::object header(py::handle msg);

}  // namespace rv::xmsgcoreimpl
