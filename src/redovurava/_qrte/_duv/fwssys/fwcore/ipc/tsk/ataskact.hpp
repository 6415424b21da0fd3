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

/// What a handed-in pre-check answers for task operation `op` once updated (its `Update` with
/// `taskOpID_=op, bReportErr_=True`): -1 not applicable, 0 ignorable, 1 neither, all asked by name,
/// so that its caller asks it with no engine lock held.
RV_EXPORT int handed_answer(py::handle given, py::handle op);
/// The decision on a task operation as its task's start, stop or join asks it: the caller's
/// pre-check (updated by the caller), asked by name, or, without one, `decide`'s answer.
struct RV_EXPORT OpDecision {
    py::object given;     ///< the caller's pre-check; empty when none was given
    int ct = kUndecided;  ///< decide's answer when no pre-check was given
    bool not_applicable() const;
    bool ignorable() const;
    bool asynchronous() const;
    /// Not applicable or ignorable: the operation ends here.
    bool settled() const { return not_applicable() || ignorable(); }
};

}  // namespace rv::ataskact
