// Process agent: what the child-process connection asks of the agent behind it.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::xprocenvoy {

/// Whether `agent` takes the report of its child's end (_OnPTerminated) with the engine agent's
/// own step, which runs no Python code: the connection then reports under its mutex; another
/// agent's step is asked by name once the thread's locks are given back. False before the
/// agent's module is loaded.
RV_EXPORT bool takes_end_report_in_cpp(py::handle agent);

}  // namespace rv::xprocenvoy
