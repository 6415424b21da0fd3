// Task-manager implementation interface: _ITMgrImpl, the operations of the engine's task
// manager as the facade forwards them. Every interface body answers None; the task manager
// derives from ITMgrImpl and overrides the virtuals, a Python subclass overrides by name.
// _isTMgrAvailable is a plain attribute of the Python classes: read it by name.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::iftboardimpl {

struct RV_EXPORT ITMgrImpl {
    virtual ~ITMgrImpl();
    virtual py::object IsCurTask(py::object taskID_);
    virtual py::object CreateTask(py::object fwtPrf_, py::object rbl_, py::object taskName_, py::object enclHThrd_,
                                  py::object rmask_, py::object delayedStartMS_, py::object args_, py::object kwargs_,
                                  py::object tpAttrs_, py::object bStart_, py::object tskOpPCheck_);
    virtual py::object CreateThread(py::object fwthrdPrf_, py::object utConn_, py::object taskName_,
                                    py::object enclHThrd_, py::object bStart_, py::object thrdTgtCIF_, py::object args_,
                                    py::object kwargs_, py::object tpAttrs_, py::object tskOpPCheck_);
    virtual py::object GetCurTaskEmblem();
    virtual py::object GetTask(py::object taskID_, py::object bDoWarn_);
    virtual py::object GetTaskID(py::object taskName_);
    virtual py::object GetTaskEmblem(py::object taskID_, py::object bDoWarn_);
    virtual py::object GetTaskError(py::object taskID_);
    virtual py::object StartTask(py::object taskID_, py::object tskOpPCheck_);
    virtual py::object StopTask(py::object taskID_, py::object bCancel_, py::object bRemoveTask_,
                                py::object tskOpPCheck_);
    virtual py::object JoinTask(py::object taskID_, py::object timeout_, py::object tskOpPCheck_);
    virtual py::object SelfCheckTask(py::object taskID_);
    virtual py::object StartUTask(py::object utConn_, py::object tskOpPCheck_);
    virtual py::object StopUTask(py::object utConn_, py::object bCancel_, py::object bCleanupDriver_,
                                 py::object tskOpPCheck_);
    virtual py::object JoinUTask(py::object utConn_, py::object timeout_, py::object tskOpPCheck_);
};

/// The class _ITMgrImpl (valid once iftboardimpl is imported).
RV_EXPORT py::handle tmgr_impl_type();

}  // namespace rv::iftboardimpl
