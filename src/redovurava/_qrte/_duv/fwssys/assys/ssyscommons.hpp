// Subsystem share: which subsystems and messaging features are enabled, and the few
// framework-wide values every component may read (main task, keyboard-interrupt count,
// reported disabled subsystems, the lifecycle run-state register). What C++ callers ask on
// their hot paths (per queue push and pop, per send) costs no Python dispatch.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/iflcreqsvc.hpp"
#include "redovurava/_qrte/_rfwa/corerteconfig.hpp"

namespace rv::ssyscommons {

/// The fixed subsystem mask's switches (values of _SSC._ESSCF).
enum Switch : unsigned {
    kNone = 0,
    kSubsysTmrMgr = 2,
    kIntQueueSupport = 4,
    kSelfExtMessaging = 8,
    kAutoCreateCluster = 16,
    kAnonymousAddressing = 32,
    kCustomPayloadSerDes = 64,
    kNegativeDispatchFilters = 128,
    kMandatorySenderExtQueue = 256,
};
/// The fixed subsystem mask the engine carries.
constexpr unsigned kSubsystemMask = kAutoCreateCluster;

namespace detail {
/// The runtime configuration kept at load (valid once ssyscommons is imported).
RV_EXPORT extern corerteconfig::CoreRteConfig* g_rte_cfg;
}  // namespace detail

/// The runtime configuration's C++ part; a caller whose module did not import ssyscommons
/// gets the error naming it.
inline const corerteconfig::CoreRteConfig& rte_cfg() {
    if (!detail::g_rte_cfg) not_loaded("ssyscommons");
    return *detail::g_rte_cfg;
}

/// _SSC's queries (the same answers as the module functions of the same names).
inline bool is_xmsg_enabled() { return !rte_cfg().is_set(corerteconfig::kDisableSubSystemMessaging); }
inline bool is_xmp_enabled() { return !rte_cfg().is_set(corerteconfig::kDisableSubSystemMultiProcessing); }
inline bool is_xmp_xcp_tracking_disabled() {
    return rte_cfg().is_set(corerteconfig::kDisableExceptionTrackingOfChildProcesses);
}
constexpr bool is_tmr_configured() { return kSubsystemMask & kSubsysTmrMgr; }
inline bool is_internal_queue_support_enabled() { return is_xmsg_enabled() && (kSubsystemMask & kIntQueueSupport); }
inline bool is_self_external_messaging_enabled() { return is_xmsg_enabled() && (kSubsystemMask & kSelfExtMessaging); }
inline bool is_anonymous_addressing_enabled() { return is_xmsg_enabled() && (kSubsystemMask & kAnonymousAddressing); }
constexpr bool is_auto_create_cluster_enabled() { return kSubsystemMask & kAutoCreateCluster; }
inline bool is_negative_dispatch_filters_enabled() {
    return is_anonymous_addressing_enabled() && (kSubsystemMask & kNegativeDispatchFilters);
}
inline bool is_custom_payload_serdes_enabled() { return is_xmsg_enabled() && (kSubsystemMask & kCustomPayloadSerDes); }
inline bool is_sender_external_queue_support_mandatory() {
    return is_xmsg_enabled() && (kSubsystemMask & kMandatorySenderExtQueue);
}

/// _HMDivCF: the lifecycle run-state register held by the share (any object: _HMDivCG
/// stores what it is given).
RV_EXPORT py::object run_state();
/// Whether `obj` is the run-state register the share holds (compared in place, no reference taken).
RV_EXPORT bool is_run_state(py::handle obj);
/// _HMDivCF()._HMLZAC() and _HMDivCF()._HMLZAG(): for an engine register a virtual call,
/// else the register's operation called by name. Call with the GIL held.
RV_EXPORT bool shutdown_initiated();
RV_EXPORT bool coordinated_shutdown_begun();

/// Whether the application's stop request (StopQvxFW) of the running framework is recorded, as
/// the query the lifecycle manager installs answers it (false while none is installed). A task
/// join that waits through the shutdown (its caller takes no part in it) ends at the request
/// instead, with false: the tasks end only once the framework is joined, which that caller would
/// otherwise never reach. GIL held.
using StopRequestQuery = bool (*)();
RV_EXPORT void set_app_stop_query(StopRequestQuery query);
RV_EXPORT bool app_stop_requested();

/// _IsSubsysMsgDisabled, _WarnOnDisabledSubsysMsg, _IsSubsysMPDisabled, _WarnOnDisabledSubsysMP.
RV_EXPORT bool is_subsys_msg_disabled();
RV_EXPORT bool warn_on_disabled_subsys_msg(bool force = false, py::handle annex = py::none());
RV_EXPORT bool is_subsys_mp_disabled();
RV_EXPORT bool warn_on_disabled_subsys_mp(bool force = false, py::handle annex = py::none());
/// _BookKBI: books a keyboard interrupt (printing `msg` as an urgent warning unless
/// `ignore_wng`); the count after it.
RV_EXPORT long long book_kbi(py::handle msg, bool ignore_wng = false);
/// _GetMainXTask.
RV_EXPORT py::object main_xtask();

}  // namespace rv::ssyscommons
