// Lifecycle execution state: the execution states and start-up KPI ids, the execution-state
// history of a run and the process-wide lifecycle failure record.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::lcxphase {

/// Values of _ELcKpiID used by other units.
enum KpiID { kFwStartRequest = 2411, kTextDBFirstFetch = 2412, kLogfrontCreate = 2427, kLogfrontDestroy = 2428 };

/// Values of _ELcXPhase.
enum XPhase : long long {
    kIdle = 0,
    kPreConfigPhase = 1,
    kConfigPhase = 2,
    kSemiBoostPhase = 4,
    kFullBoostPhase = 8,
    kCustomSetupPhase = 16,
    kRuntimePhase = 32,
    kMxtAutoStartPhase = 64,
    kMxtPostStartPhase = 128,
    kJoinPhase = 256,
    kStopPhase = 512,
    kShutdownPhase = 1024,
    kSetupPassed = 1LL << 16,
    kMxtStartPassed = 1LL << 17,
    kShutdownPassed = 1LL << 18,
    kStopPassed = 1LL << 19,
    kJoinPassed = 1LL << 20,
    kLcSetupFailure = 1LL << 28,
    kLcRuntimeFailure = 1LL << 29,
};

/// The _ELcKpiID member of value `value` (valid once lcxphase is imported).
RV_EXPORT py::handle kpi_id(int value);

/// The _ELcXPhase value `value` (valid once lcxphase is imported).
RV_EXPORT py::object xphase(long long value);

/// _LcXPhaseDriver: the base of the objects that may add execution states to the
/// execution-state history or remove them (owner-protected, no state of its own).
struct RV_EXPORT LcXPhaseDriver : basetypes2::ProtAbsSlotsObject {};

/// The class _LcXPhaseDriver (valid once lcxphase is imported).
RV_EXPORT py::handle xphase_driver_type();

/// _LcFailure.IsLcErrorFree and CheckSetLcSetupFailure(code) (valid once lcxphase is
/// imported): the lifecycle failure record as the lifecycle's components use it.
RV_EXPORT bool is_lc_error_free();
RV_EXPORT bool is_lc_not_error_free();
RV_EXPORT void check_set_setup_failure(py::handle err_code, py::handle err_msg = py::none(), bool force = false);

/// Lets the lifecycle result summary be printed again (valid once lcxphase is imported): the
/// start of a run calls it, so that each run of the process ends with its own summary.
RV_EXPORT void rearm_lc_result();

}  // namespace rv::lcxphase
