// API connector interface: _ICoreApiConn, through which the application's framework-level
// requests reach the lifecycle manager once the framework runs. Owner-protected; every
// interface body answers None. The connector and the lifecycle manager derive from
// ICoreApiConn and override the virtuals, a Python subclass overrides by name.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::ifcoreapiconn {

struct RV_EXPORT ICoreApiConn : basetypes2::ProtAbsSlotsObject {
    virtual py::object IsLcErrorFree();
    virtual py::object IsXTaskRunning(py::object xtUID_);
    virtual py::object GetLcFailure();
    virtual py::object GetXTask(py::object xtUID_);
    virtual py::object GetCurXTask(py::object bRcTask_);
    virtual py::object GetCurRcTask();
    virtual py::object StopFW();
    virtual py::object JoinFW();
    virtual py::object JoinTasks(py::object tasks_, py::object timeout_);
    virtual py::object JoinProcesses(py::object procs_, py::object timeout_);
    virtual py::object TerminateProcesses(py::object procs_);
    /// The clean-up hook run by CleanUpByOwnerRequest; the interface's own ends the chain.
    virtual py::object CleanUpByOwnerRequest();
};

/// The class _ICoreApiConn (valid once ifcoreapiconn is imported).
RV_EXPORT py::handle api_conn_type();

}  // namespace rv::ifcoreapiconn
