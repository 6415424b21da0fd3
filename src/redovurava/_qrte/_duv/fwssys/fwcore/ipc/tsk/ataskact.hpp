// Task operation pre-check (_ATaskActPreCheck): the decision a new pre-check makes, for the
// engine's own tasks, without building the pre-check object.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::ataskact {

/// What `_ATaskActPreCheck(taskOpID_, tskState_, dhThrd_, ...)` would decide: its call type
/// (-1 not applicable, 0 ignorable, 1 synchronous, 2 asynchronous; reported as the new
/// pre-check reports it when `report`), or kUndecided when the pre-check would be built empty
/// (an argument of the wrong kind: neither not applicable nor ignorable then). Without a state
/// record (a task cleaned up meanwhile) nothing applies: -1, without a report.
constexpr int kUndecided = -2;
RV_EXPORT int decide(py::handle taskOpID_, py::handle tskState_, py::handle dhThrd_, bool report);

}  // namespace rv::ataskact
