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

/// `res.Give()`: a semaphore of exactly one of the engine's semaphore classes that keeps its
/// `Give` is given in C++ (the public give without the call through the host); any other
/// object, or a replaced `Give`, is called by name.
RV_EXPORT py::object give(py::handle res);

}  // namespace rv::lockres
