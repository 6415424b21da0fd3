// User task: what the user-task agent asks of _AppTask from C++ (its state and identity
// queries without the binding layer's dispatch).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"

namespace rv::apptask {

/// _AppTask's C++ part: its two fields. The mirror `utm` and the application task object `xf`
/// are written only by the constructor; None in the neutral state and after a refused
/// construction. Both are visible to the cycle collector (object, agent, user task, mirror
/// and connection refer to one another).
struct RV_EXPORT AppTask : ifxtaskapi::IAppTask {
    py::object utm = py::none();
    py::object xf = py::none();
    int traverse(visitproc visit, void* arg);
    void clear();
};

/// The state predicates of the user task, in the order of its properties.
enum class Query {
    kAttached,
    kStarted,
    kPendingRun,
    kRunning,
    kDone,
    kCanceled,
    kFailed,
    kStopping,
    kCanceling,
    kAborting,
    kTerminated,
    kTerminating,
    kSyncTask,
};

/// The class _AppTask (valid once apptask is imported).
RV_EXPORT py::handle app_task_type();
/// The C++ part of an exact _AppTask that keeps its class's own state queries, identity and
/// configuration (none of them patched on the class), null for any other object (ask it by name).
RV_EXPORT AppTask* exact_part(py::handle obj);
/// `ut._Start(*args, **kwargs)`: the engine's own user task (an exact _AppTask that keeps its
/// class's _Start) starts in C++ and hands the start on to its connection the same way; any
/// other object is asked by name. GIL held.
RV_EXPORT py::object start_task(py::handle ut, py::args args, py::kwargs kwargs);
/// The predicate `q` of the user task with the C++ part `t` (the property of the same name).
RV_EXPORT bool query(AppTask& t, Query q);
/// `_taskUID` and `_taskConfig` of the user task with the C++ part `t` (the properties).
RV_EXPORT py::object task_uid(const AppTask& t);
RV_EXPORT py::object task_config(const AppTask& t);
/// The state record (_TaskCondition) of the framework task that runs the user task `t`, as its
/// connection keeps it; None while the task is not connected or its state not yet recorded, and
/// for a connection that is not the engine's own. GIL held.
RV_EXPORT py::object task_state_record(const AppTask& t);

}  // namespace rv::apptask
