// The public interface layer as the engine's C++ classes see it: the interface classes
// that engine classes derive from.
#pragma once

#include "rv/toolkit.hpp"

namespace quarvex {

/// ITask: the public task interface, the base of the engine's task interface.
struct RV_EXPORT ITask {
    virtual ~ITask();
};

/// ILcFailure: the public lifecycle failure (its text, error message and error code). The
/// engine's failure record derives from it; the interface itself answers None and "".
struct RV_EXPORT ILcFailure {
    virtual ~ILcFailure();
};

}  // namespace quarvex
