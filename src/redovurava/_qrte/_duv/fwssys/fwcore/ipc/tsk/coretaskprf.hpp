// Task profile: what the framework task's constructor asks of _CoreTaskProfile in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coretaskprf {

/// The class _CoreTaskProfile (valid once coretaskprf is imported).
RV_EXPORT py::handle profile_class();

/// A new profile made as `_CoreTaskProfile(rbl_=..., taskName_=..., ...)` makes it (the same
/// checks, reports and handler calls), without the call machinery.
RV_EXPORT py::object make(py::handle rbl, py::handle taskName, py::handle rmask, py::handle delayedStartMS,
                          py::handle enclHThrd, py::handle bASEnclHThrd, py::handle args, py::handle kwargs,
                          py::handle tpAttrs);

/// The queries of a profile that the task's constructor reads.
enum class Query {
    kIsValid,
    kIsFrozen,
    kRunnable,
    kTaskName,
    kTaskRights,
    kEnclosedThread,
    kIsEnclosingPyThread,
    kIsEnclosingStartupThread,
    kIsAutoStartEnclHThrdEnabled,
    kIsExternalQueueEnabled,
    kIsInternalQueueEnabled,
    kInternalQueue,
    kExternalQueue,
};
/// Whether `prof` is a _CoreTaskProfile (the class itself) that keeps every query and its freeze (query and freeze
/// answer them in C++).
RV_EXPORT bool is_exact(py::handle prof);
/// The query `q` of `prof`: answered in C++ for a _CoreTaskProfile (the class itself) that keeps it (what its property
/// answers), asked by name of anything else.
RV_EXPORT py::object query(py::handle prof, Query q);
/// `prof.Freeze(tskID_, tskName_)`: run in C++ for a _CoreTaskProfile (the class itself) that keeps it, called by name
/// on anything else.
RV_EXPORT py::object freeze(py::handle prof, py::handle tskID_, py::handle tskName_);

/// The runnable's binding to its profile and task, for the units below the runnable's layer:
/// the runnable core registers at its load functions that run `_RblSetTaskProfile(prof)` and
/// `_RblSetTask(task)` of a runnable in C++ where its class keeps _AbsRunnable's own (true),
/// and answer false, with nothing done, for any other object; and the same for `_Run(sem)`, the
/// body the task's thread runs.
struct RunnableBinding {
    bool (*set_task_profile)(py::handle rbl, py::handle prof) = nullptr;
    bool (*set_task)(py::handle rbl, py::handle task) = nullptr;
    bool (*run)(py::handle rbl, py::handle sem) = nullptr;
};
RV_EXPORT void set_runnable_binding(const RunnableBinding& b);
/// `rbl._RblSetTaskProfile(prof)` and `rbl._RblSetTask(task)`: in C++ where the runnable core
/// answers them, by name otherwise.
RV_EXPORT void rbl_set_task_profile(py::handle rbl, py::handle prof);
RV_EXPORT void rbl_set_task(py::handle rbl, py::handle task);
/// `rbl._Run(sem)`: in C++ where the runnable core answers it, by name otherwise.
RV_EXPORT void rbl_run(py::handle rbl, py::handle sem);

}  // namespace rv::coretaskprf
