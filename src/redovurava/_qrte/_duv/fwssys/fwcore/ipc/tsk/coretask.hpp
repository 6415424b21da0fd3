// Framework task: _CoreTask, the framework task that drives one runnable on a host thread of
// its own or on an enclosed, already running thread (the framework's main task derives
// from it).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"

namespace rv::coretask {

/// _CoreTask's six members, None until the constructor fills them and after the clean-up.
/// `md` present is the task's validity. Every access with the GIL held; operations read a
/// member into a local reference before they use it, so a clean-up on another thread makes
/// them answer as for an invalid task, never fail.
struct RV_EXPORT CoreTask : acoretask::AbsCoreTask {
    py::object r = py::none();   ///< the runnable (not owned)
    py::object s = py::none();   ///< the start semaphore until the host thread takes it over
    py::object bA = py::none();  ///< whether the task built its profile (and owns it)
    py::object ma = py::none();  ///< API mutex
    py::object md = py::none();  ///< data mutex
    py::object tp = py::none();  ///< the frozen profile
    /// Set when the host-thread body has returned (after it gave back the task's semaphores);
    /// each setting wakes the waits on task states.
    std::atomic<bool> body_done{false};

    /// The run number counted (IncEuRNumber runs it once the task is found valid).
    std::optional<long long> IncValidRunNumber() override;
    py::object PropagateLcDelegate(py::object lcDelegate_) override;
    py::object GetLcCompID() override;
    py::object StartTask(py::object semStart_, py::object tskOpPCheck_, py::object curTask_) override;
    py::object StopTask(py::object bCancel_, py::object semStop_, py::object tskOpPCheck_,
                        py::object curTask_) override;
    py::object JoinTask(py::object timeout_, py::object tskOpPCheck_, py::object curTask_) override;
};

/// The class _CoreTask (valid once coretask is imported).
RV_EXPORT py::handle core_task_class();

}  // namespace rv::coretask
