// Task load blocks: the cease states of a task's cease load block (_ELcCeaseTLBState).
// Today's scope: the enumeration with its predicates; the load blocks come with the monitor.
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
