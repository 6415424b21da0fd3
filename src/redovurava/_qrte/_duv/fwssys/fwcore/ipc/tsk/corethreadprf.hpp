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

/// `prf.Freeze(thrdID, thrdName)`: in C++ while the profile keeps the class's own, by name
/// otherwise (its answer is left to the caller's isFrozen).
RV_EXPORT void freeze_profile(py::handle prf, py::handle thrdID, py::handle thrdName);

}  // namespace rv::corethreadprf
