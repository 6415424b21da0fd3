// Runtime configuration: _CoreRteConfig, the process's runtime policies and the log reader's
// sink configurations, set by the application before the framework starts and frozen at
// start. The policy mask is atomic: the engine's C++ paths read it without the instance's lock.
#pragma once

#include <atomic>

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::corerteconfig {

/// Policy bits: 1 << the value of the policy's ERtePolicyID member (the module refuses to
/// load when the public values differ from these).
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
/// The bit of _EFwRtePolicyID.bfEnableAutoStopByDefault.
constexpr unsigned long long kAutoStopByDefault = 0x80000000ull;

/// _ICoreRteConfig: the runtime configuration's interface (no state).
struct RV_EXPORT ICoreRteConfig {};

/// _CoreRteConfig's C++ part. `alive` and `mask` are read without the GIL's help and
/// without the instance's lock (every thread of the engine asks the policies); everything
/// else is read and written with the GIL held, the Python objects and the requests' writes
/// under the instance's lock `lock` (a _PyRLock).
struct RV_EXPORT CoreRteConfig : basetypes2::AbsSlotsObject, ICoreRteConfig {
    std::atomic<bool> alive{false};  ///< the mask is set: from __init__ until the clean-up
    std::atomic<unsigned long long> mask{0};
    std::atomic<bool> frozen{false};
    py::object lock = py::none();
    py::object fc = py::none(), tc = py::none(), msg = py::none();

    /// Whether policy `p` is set (false while the configuration is not alive). No lock.
    bool is_set(Policy p) const {
        return alive.load(std::memory_order_acquire) && (mask.load(std::memory_order_acquire) >> p & 1u);
    }
};

/// _CoreRteConfig._GetInstance: the registered instance, created with the default policies
/// when none is registered (valid once corerteconfig is imported).
RV_EXPORT py::object instance(bool freeze = false);
/// Opens the frozen configuration `cfg` again (a start that was refused before anything of it
/// ran); its policies stay as they are.
RV_EXPORT void thaw(py::handle cfg);
/// Whether the calling thread's last _ConfigureRtePolicy was a request naming a policy that the
/// frozen configuration ignored (it warned and changed nothing); reading it clears it. GIL held.
RV_EXPORT bool take_ignored_request();
/// The C++ part of a configuration object (`instance()` or a subclass's object).
RV_EXPORT CoreRteConfig& part(py::handle cfg);

}  // namespace rv::corerteconfig
