// Failure views: what other units use of _LcFaultView (the failure-cause record of the
// lifecycle state derives from it in C++).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::lcfaultview {

/// _LcFaultView's C++ part: valid while it holds its fatal-error clone `fe`. `alias`: the alias
/// that the application gave to the failed task (None without one), which its texts name.
struct RV_EXPORT LcFaultView : basetypes2::AbsSlotsObject {
    py::object fe = py::none(), tname = py::none(), ffe = py::none(), rtt = py::none(), tid = py::none(),
               cid = py::none(), alias = py::none();
};

/// The class _LcFaultView (valid once lcfaultview is imported).
RV_EXPORT py::handle fault_view_type();

}  // namespace rv::lcfaultview
