// The public interface layer as the engine's C++ classes see it: the interface classes
// that engine classes derive from.
#pragma once

#include "rv/toolkit.hpp"

namespace quarvex {

/// ITask: the public task interface, the base of the engine's task interface.
struct RV_EXPORT ITask {
    virtual ~ITask();
};

}  // namespace quarvex
