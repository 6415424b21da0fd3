// Process state of one child process: the state ids _EPState and the state holder
// _XProcessPhase, which reads and sets the state under its mutex and compares it with the
// aliveness of the platform process each time.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::xprocessphase {

/// Values of _EPState.
enum PState : int { kPInitialized = 30, kPRunning = 31, kPDone = 32, kPFailed = 33, kPTermByCmd = 34 };

/// The _EPState class and its member of `value` (valid once xprocessphase is imported).
RV_EXPORT py::handle pstate_class();
RV_EXPORT py::handle pstate(PState value);

/// Started: after ePInitialized; terminated: after ePRunning (read from the member's value).
RV_EXPORT bool is_started(py::handle state);
RV_EXPORT bool is_terminated(py::handle state);

/// The _XProcessPhase class.
RV_EXPORT py::handle phase_class();

}  // namespace rv::xprocessphase
