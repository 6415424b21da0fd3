// Lifecycle monitor: what other units use of _LcMonitorImpl and _TlbSummary. Callers ask
// the monitor's queries and operations by name on the object (Python subclasses override);
// the task load blocks ask an instance of the monitor class itself directly.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::lcwatchimpl {

/// The classes _LcMonitorImpl and _TlbSummary (valid once lcwatchimpl is imported).
RV_EXPORT py::handle monitor_type();
RV_EXPORT py::handle tlb_summary_type();

/// Values of _LcMonitorImpl._ELcMonStateFlag.
enum StateFlag : int {
    kIdle = 0,
    kCoordSDByMR = 1,
    kCoordSDMode = 2,
    kCoordSDRunning = 4,
    kCeasingGate = 8,
    kPreShutdownGate = 16,
    kShutdownGate = 32,
};

/// What the monitor's C++ part answers for an instance of exactly _LcMonitorImpl whose class
/// keeps its own members (the table `_LcMonitorImpl`; -1 for a Python subclass, any other object,
/// and every object while lcwatchimpl is not loaded: the caller asks by name):
/// - native_valid: 1 while the monitor is valid, else 0;
/// - native_flag: whether a bit of `bits` is set in its state word, read under its state
///   mutex as its queries read it (0 once it is cleaned up);
/// - native_word: its state word read without the state mutex (a single word, written only
///   under that mutex), for the load blocks' per-report test.
/// These three stand in for the state queries (isValid, _isDummyMonitor, _isCsdsIdle and the
/// five _isCsds* flag queries): a class that replaces one of them is asked by name.
RV_EXPORT int native_valid(py::handle obj);
RV_EXPORT int native_flag(py::handle obj, int bits);
RV_EXPORT int native_word(py::handle obj);
/// On the same terms for the one member each answers:
/// - native_alive_counter: the three values of _GetAliveCounter (1);
/// - native_main_tlb: _mainTLB (1);
/// - native_create_tlb: _CreateTLB(tskInst_, tskBadg_, xcard_, bUTask_) (1).
RV_EXPORT int native_alive_counter(py::handle obj, py::object& enabled, py::object& phase, py::object& counter);
RV_EXPORT int native_main_tlb(py::handle obj, py::object& tlb);
RV_EXPORT int native_create_tlb(py::handle obj, py::handle tskInst_, py::handle tskBadg_, py::handle xcard_,
                                py::handle bUTask_, py::object& tlb);

}  // namespace rv::lcwatchimpl
