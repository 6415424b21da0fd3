// The log manager's interface for C++ callers.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::logchief {

/// While one lives on a thread, a framework log request of that thread below fatal is made as an
/// entry of `task` (its name and id, as its task view gives them), counted and printed by the log
/// manager, whether or not the lifecycle proxy gives task info. For the reports a task makes at
/// the end of its own run: at a framework stop the proxy can answer for no task (the framework
/// main task has ended its run), and where it still does, the error report processing of a task
/// being ended can refuse the entry without printing it; neither may lose the report. Scopes nest
/// (the innermost task counts); GIL held for construction and destruction.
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
