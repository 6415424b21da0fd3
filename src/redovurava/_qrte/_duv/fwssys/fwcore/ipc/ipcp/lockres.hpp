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

/// Whether a take of `m` by the calling thread and its give would each be _Mutex's own, made at
/// once and leaving the mutex as it is (the hold's fast take and give: an exact _Mutex that keeps
/// its Take and Give, valid, its counter a plain int below the largest, its resource and API locks
/// each free or the calling thread's). True: the looks stood for the take and the give in the lock
/// order. GIL held (the state read is written with it).
RV_EXPORT bool take_and_give_at_once(py::handle m);

}  // namespace rv::lockres
