// Task-manager facade: where the engine finds the task manager.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::taskboard {

/// _TTaskBoard: the task manager seen as _ITTMgr, or a null handle while none exists. Call
/// with the GIL held; the handle is borrowed (valid while the manager stays installed).
RV_EXPORT py::handle ttaskboard();

/// Installs the task manager (None or a null handle removes it). The task manager's
/// creation and clean-up call this; the tests install a fake through it.
RV_EXPORT void set_ttaskboard(py::handle task_manager);

}  // namespace rv::taskboard
