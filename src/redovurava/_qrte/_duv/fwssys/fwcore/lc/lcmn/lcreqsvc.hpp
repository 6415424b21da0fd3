// Lifecycle run-state register: _HCLZ, the one record per process of how far the lifecycle
// has come on its way to the end (lifecycle normal or failed, the FwSSM stage running or
// expired, the coordinated shutdown running or stopped), with the current shutdown phase and
// whether the main runnable drives the coordinated shutdown.
//
// The flags are one word published with a single atomic store, so every predicate reads it
// without a lock and sees either none or all of an update; an update computes the new word
// on a copy under the register's lock (a _PyRLock), which also guards the phase and the
// by-main-runnable flag. The queues' shutdown gate asks _HMLZAC per push and pop.
#pragma once

#include <atomic>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/iflcreqsvc.hpp"

namespace rv::lcreqsvc {

/// Values of _HCLZ._HCLZK.
enum Flag : int {
    kIdle = 0,
    kLcNormal = 1,
    kLcFailure = 2,
    kFwSSMRunning = 4,
    kFwSSMExpired = 8,
    kCsdsRunning = 16,
    kCsdsStopped = 32,
};
/// The flags of a shutdown that has begun (_HMLZAC).
constexpr int kShutdownBits = kFwSSMRunning | kFwSSMExpired | kCsdsRunning | kCsdsStopped;

/// One update of _HMLZBC applied to the word `bm` (the flag rules, without the phase).
RV_EXPORT int apply_update(int bm, bool failure, bool fwssm_enabled, bool fwssm_expired, bool csds_enabled,
                           bool csds_stopped);

/// _HCLZ's state. A default instance (made before __init__) has no lock: it answers the
/// neutral values and ignores updates.
struct RV_EXPORT HCLZ : iflcreqsvc::HCSLZ {
    py::object l = py::none();    ///< __l, a _PyRLock
    std::atomic<int> bm{kIdle};   ///< __bm: written only under `l`, read without it
    py::object cph = py::none();  ///< __cph, under `l`
    bool bmr = true;              ///< __bMR, under `l`

    bool HMLZAA() override;
    bool HMLZAB() override;
    bool HMLZAC() override;
    bool HMLZAD() override;
    bool HMLZAE() override;
    bool HMLZAF() override;
    bool HMLZAG() override;
    bool HMLZAH() override;
    bool HMLZAJ() override;
    py::object HMLZAK() override;

    int word() const { return bm.load(std::memory_order_acquire); }

    /// _HMLZBC. GIL held; wakes the queues' waiters when the update begins the shutdown.
    void update(bool failure, bool fwssm_enabled, bool fwssm_expired, bool csds_enabled, bool csds_stopped,
                py::handle sd_phase, bool sd_by_mr);
    /// _HMLZBD: under the lock, enters the FwSSM stage (applying `failure` and
    /// `fwssm_enabled` as an update does) unless it runs or has expired; true when this
    /// call entered it. Of many racing callers exactly one gets true.
    bool enter_fwssm(bool failure, bool fwssm_enabled = true);
};

/// The class _HCLZ (valid once lcreqsvc is imported).
RV_EXPORT py::handle register_class();
/// _HCLZ._HMLZBA(): the registered register, made (and registered) when there is none.
RV_EXPORT py::object instance();
/// Whether `reg` answers _HMLZBC with the register's own update (C++ code, no Python code run):
/// false for a subclass or any other object that replaces it (asked by name). GIL held.
RV_EXPORT bool keeps_own_update(py::handle reg);

}  // namespace rv::lcreqsvc
