// Thread profile: what the framework thread's constructor asks of _CoreThreadProfile in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::corethreadprf {

/// The class _CoreThreadProfile (valid once corethreadprf is imported).
RV_EXPORT py::handle profile_class();

/// A new profile made as `_CoreThreadProfile(utaskConn_, taskName_, enclHThrd_, bASEnclHThrd_,
/// thrdTgtCIF_, args_, kwargs_, tpAttrs_)` makes it (the same checks, reports and handler
/// calls), without the call machinery.
RV_EXPORT py::object make(py::handle utaskConn, py::handle taskName, py::handle enclHThrd, py::handle bASEnclHThrd,
                          py::handle thrdTgtCIF, py::handle args, py::handle kwargs, py::handle tpAttrs);

/// The queries of a profile that the thread's construction and its connection's record read.
enum class Query {
    kIsValid,
    kIsFrozen,
    kIsDrivingXTask,  // isDrivingXTaskTaskProfile
    kTaskRights,      // taskRightsMask
    kIsEnclosingPyThread,
    kEnclosedThread,  // enclosedPyThread
    kIsEnclosingStartupThread,
    kIsAutoStartEnclHThrdEnabled,
    kConn,      // utConn
    kTaskName,  // dtaskName
    kArgs,
    kKwargs,
    kCount
};
/// The query `q` of `prf`: answered in C++ (what its property answers) while the profile keeps the
/// class's own property (and the members that property reads), asked by name otherwise.
RV_EXPORT py::object query(py::handle prf, Query q);
/// The truth of `query(prf, q)`.
RV_EXPORT bool is(py::handle prf, Query q);

/// `prf.Freeze(thrdID, thrdName)`: in C++ while the profile keeps the class's own, by name
/// otherwise (its answer is left to the caller's isFrozen).
RV_EXPORT void freeze_profile(py::handle prf, py::handle thrdID, py::handle thrdName);

}  // namespace rv::corethreadprf
