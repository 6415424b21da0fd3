// Semaphores and mutex: what other units make of lockres in C++.
#pragma once

#include "rv/lockorder.hpp"
#include "rv/toolkit.hpp"

namespace rv::lockres {

/// A new _Mutex, made as `_Mutex()` makes it (not taken), without the call machinery. Valid
/// once lockres is imported.
RV_EXPORT py::object new_mutex();
/// The same, at `rank` in the engine's lock order (rv/lockorder.hpp).
RV_EXPORT py::object new_mutex(lockorder::Rank rank);

}  // namespace rv::lockres
