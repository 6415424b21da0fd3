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

/// For an instance of exactly _LcMonitorImpl (a Python subclass or any other object
/// answers -1, and so does every object while lcwatchimpl is not loaded):
/// - exact_valid: 1 while the monitor is valid, else 0;
/// - exact_flag: whether a bit of `bits` is set in its state word, read under its state
///   mutex as its queries read it (0 once it is cleaned up);
/// - exact_word: its state word read without the state mutex (a single word, written only
///   under that mutex), for the load blocks' per-report test.
RV_EXPORT int exact_valid(py::handle obj);
RV_EXPORT int exact_flag(py::handle obj, int bits);
RV_EXPORT int exact_word(py::handle obj);
/// For an instance of exactly _LcMonitorImpl whose class keeps its own member (-1 for any other
/// object, which the caller asks by name), answered in C++ as the member answers:
/// - exact_alive_counter: the three values of _GetAliveCounter (1);
/// - exact_main_tlb: _mainTLB (1).
RV_EXPORT int exact_alive_counter(py::handle obj, py::object& enabled, py::object& phase, py::object& counter);
RV_EXPORT int exact_main_tlb(py::handle obj, py::object& tlb);

}  // namespace rv::lcwatchimpl
