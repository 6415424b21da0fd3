// Lifecycle manager: what other units ask of _LcManager from C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::lcchief {

/// `_GetCurRcTask()` of the lifecycle manager `mgr` answered in C++ into `rc` (true) while `mgr`
/// is an exact _LcManager whose class keeps its own member; false for anything else (ask it by
/// name). GIL held.
RV_EXPORT bool exact_cur_rc_task(py::handle mgr, py::object& rc);
/// `_GetCurXTask()[0]` (the calling thread's XTask or None) and `_GetXTask(xtUID)` of the
/// lifecycle manager `mgr`, answered in C++ into `xt` (true) on the same terms; false for anything
/// else. GIL held.
RV_EXPORT bool exact_cur_xtask(py::handle mgr, py::object& xt);
RV_EXPORT bool exact_xtask(py::handle mgr, py::handle xtUID, py::object& xt);

}  // namespace rv::lcchief
