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
/// Whether `prof` is an exact _CoreTaskProfile (query answers it in C++).
RV_EXPORT bool is_exact(py::handle prof);
/// The query `q` of `prof`: answered in C++ for an exact _CoreTaskProfile (what its property
/// answers), asked by name of anything else.
RV_EXPORT py::object query(py::handle prof, Query q);

}  // namespace rv::coretaskprf
