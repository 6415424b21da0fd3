// Semaphores and mutex: what other units make of lockres in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::lockres {

/// A new _Mutex, made as `_Mutex()` makes it (not taken), without the call machinery. Valid
/// once lockres is imported.
RV_EXPORT py::object new_mutex();

}  // namespace rv::lockres
