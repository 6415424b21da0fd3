// Abstract framework task: _AbsCoreTask, the base of framework tasks and framework threads.
// Today's part: the class on _ICoreTask, with the neutral answers of a task that has no state
// yet, for the lifecycle records and for subclasses (Python subclasses override by name).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifcoretask.hpp"

namespace rv::acoretask {

/// _AbsCoreTask's C++ part.
struct RV_EXPORT AbsCoreTask : ifcoretask::ICoreTask {};

/// The class _AbsCoreTask (valid once acoretask is imported).
RV_EXPORT py::handle abs_core_task_type();
/// Whether `obj` is an _AbsCoreTask.
RV_EXPORT bool is_abs_core_task(py::handle obj);

}  // namespace rv::acoretask
