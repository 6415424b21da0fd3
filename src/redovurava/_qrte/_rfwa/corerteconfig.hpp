// Runtime configuration: _CoreRteConfig, the process's runtime policies, set by the
// application before the framework starts and frozen at start. (Today's part: the policy
// mask, its queries and the configuration of policy ids; the log reader's sinks come later.)
#pragma once

#include <atomic>

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::corerteconfig {

/// Policy bits: 1 << the value of the policy's ERtePolicyID member.
enum Policy : int {
    kEnableAutoStop = 0,
    kEnableForcedAutoStop = 1,
    kEnableTerminalMode = 2,
    kDisableSubSystemMessaging = 3,
    kDisableSubSystemMultiProcessing = 4,
    kDisableExceptionTrackingOfChildProcesses = 5,
    kDisableLogRDConsoleSink = 6,
    kEnableLogRDFileSink = 7,
    kEnableLogRDTcpSink = 8,
};

/// _CoreRteConfig's C++ part. The mask is read and changed without the GIL's help (atomic):
/// every thread of the engine asks the policies.
struct RV_EXPORT CoreRteConfig : basetypes2::AbsSlotsObject {
    std::atomic<bool> valid{false};  ///< false until __init__ gave it its policy mask
    std::atomic<unsigned long long> mask{0};
    std::atomic<bool> frozen{false};

    /// Whether policy `p` is set (false while the configuration is not valid).
    bool is_set(Policy p) const {
        return valid.load(std::memory_order_acquire) && (mask.load(std::memory_order_acquire) >> p & 1u);
    }
};

/// _CoreRteConfig._GetInstance: the singleton, created with the default policies when none
/// exists yet (valid once corerteconfig is imported).
RV_EXPORT py::object instance(bool freeze = false);
/// The C++ part of a configuration object (`instance()` or a subclass's object).
RV_EXPORT CoreRteConfig& part(py::handle cfg);

}  // namespace rv::corerteconfig
