// Exchange error ids and the runtime seed that a parent and its child processes share.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::pxsdecls {

/// Values of _EPxsTXErrorID (also the exit codes of child processes).
enum ErrorId : int {
    kSuccess = 0,
    kDontCare = 40,
    kLowLevelTokenError = 41,
    kInvalidXprocessTarget = 42,
    kInvalidDXParam = 43,
    kAttchToChildProcess = 44,
    kCreateRteToken = 45,
    kOpenRteToken = 46,
    kWriteRteToken = 47,
    kUnlinkRteToken = 48,
    kUnexpectedTokenPayload = 49,
    kInvalidExitCodeByHostProc = 50,
    kDetachedFromFW = 51,
    kDisallowedXcpDataType = 52,
    kDisallowedSuppliedDataType = 53,
    kSysExitXcpByChildProcess = 54,
    kOtherXcpByChildProcess = 55,
};

/// The _EPxsTXErrorID class.
RV_EXPORT py::handle error_id_class();

/// The _EPxsTXErrorID member of `value` (one of the ErrorId values).
RV_EXPORT py::handle error_id(ErrorId value);

/// The _PxsSeed class.
RV_EXPORT py::handle seed_class();

}  // namespace rv::pxsdecls
