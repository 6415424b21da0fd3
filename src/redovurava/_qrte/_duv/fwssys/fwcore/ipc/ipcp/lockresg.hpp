// Sync-resource guard: what the sync-resource base uses of _LockResGuard.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::lockresg {

/// _LockResGuard._GetInstance: the live guard, or a null handle while there is none.
RV_EXPORT py::handle instance();

/// Books one take (`adding`, with its peer) or one give of `sres` by task `task_id` on the
/// guard `guard` (GuardLockResource / DisregardLockResource).
RV_EXPORT void book(py::handle guard, py::handle sres, py::handle task_id, bool adding, py::handle sync_peer);

}  // namespace rv::lockresg
