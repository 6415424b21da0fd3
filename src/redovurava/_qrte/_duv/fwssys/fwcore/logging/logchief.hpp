// The log manager's interface for C++ callers.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::logchief {

/// While one lives on a thread, a framework log request of that thread below fatal for which the
/// lifecycle proxy gives no task info is made as an entry of `task` (its name and id, as its task
/// view gives them), counted and printed by the log manager, instead of going to the vanilla
/// console line, which drops framework lines in release mode. For the reports a task makes at the
/// end of its own run: at a framework stop they can come after the framework main task has ended
/// its run, and the proxy then answers for no task. Requests that find task info are not affected.
/// Scopes nest (the innermost task counts); GIL held for construction and destruction.
class RV_EXPORT OwnTaskReports {
public:
    /// For the calling thread's own task while the engine runs its body; inert on other threads.
    OwnTaskReports();
    explicit OwnTaskReports(py::handle task);
    ~OwnTaskReports();
    OwnTaskReports(const OwnTaskReports&) = delete;
    OwnTaskReports& operator=(const OwnTaskReports&) = delete;

private:
    py::object task_;
    PyObject* outer_;
};

}  // namespace rv::logchief
