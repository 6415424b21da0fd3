// Message interfaces: _ICoreMessageHeader and _ICoreMessage, the types through which the
// engine uses any message header and message.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/toolkit.hpp"

namespace rv::ifcoremessage {

/// _ICoreMessageHeader: no state; its abstract operations are attributes of the Python
/// class that the implementations replace, read by name.
struct RV_EXPORT ICoreMessageHeader : basetypes2::AbsSlotsObject {};

/// _ICoreMessage: the same for a message.
struct RV_EXPORT ICoreMessage : basetypes2::AbsSlotsObject {};

/// Whether `msg` answers `isInternalMsg` with _ICoreMessage's own (its class and the instance
/// replace it nowhere): the query then is the header's, read when the message is valid.
RV_EXPORT bool keeps_is_internal(py::handle msg);
/// Whether `cls` is the public EXmsgPredefinedID, whose DontCare member the don't-care queries
/// answer true for (a member of any other integer enumeration is no don't-care id to them).
RV_EXPORT bool is_public_predefined_ids(py::handle cls);

}  // namespace rv::ifcoremessage
