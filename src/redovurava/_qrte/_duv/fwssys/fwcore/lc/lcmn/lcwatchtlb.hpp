// Task load blocks: the cease states of a task's cease load block (_ELcCeaseTLBState), the
// dynamic load block (_LcDynamicTLB, with the shared dummy) and the cease load block
// (_LcCeaseTLB, its cease-state walk, alive counter and gates). Both block classes ask the
// lifecycle monitor registered with their class (`_SetLcMonitorImpl`) by name, so any
// object with the monitor's queries can stand in for it.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::lcwatchtlb {

/// Values of _ELcCeaseTLBState.
enum CeaseState : int {
    kNone = 0,
    kEndingCease = 85490,
    kRFTPrepareCeasing = 85491,
    kEnterCeasing = 85492,
    kPreShutdownPhase = 85493,
    kShutdownPhase = 85494,
    kDeceased = 85495,
};

/// The member of _ELcCeaseTLBState of `value` (valid once lcwatchtlb is imported).
RV_EXPORT py::object cease_state(CeaseState value);

}  // namespace rv::lcwatchtlb
