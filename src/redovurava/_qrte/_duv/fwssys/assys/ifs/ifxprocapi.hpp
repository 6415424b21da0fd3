// Child-process interfaces: _IXProcEnvoy (the process agent), _IXProcConn (the connection
// to one child process) and _ISvcProcMgr (the process-manager service). Every interface body
// answers None; the implementing classes derive from the structs and override the
// virtuals, a Python subclass overrides by name. Read-only properties are plain attributes
// of the Python classes: read them by name.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::ifxprocapi {

struct RV_EXPORT IXProcEnvoy {
    virtual ~IXProcEnvoy();
    virtual py::object OnPTerminated(py::object tst_, py::object xc_, py::object sd_);
    virtual py::object DetachFromFW();
};

struct RV_EXPORT IXProcConn {
    virtual ~IXProcConn();
    virtual py::object ConfirmPUID();
    virtual py::object CleanUp();
};

struct RV_EXPORT ISvcProcMgr {
    virtual ~ISvcProcMgr();
    virtual py::object AddProcess(py::object xprocConn_, py::object puid_);
    virtual py::object GetXProcesses(py::object lstPIDs_);
};

/// The classes (valid once ifxprocapi is imported).
RV_EXPORT py::handle envoy_type();
RV_EXPORT py::handle conn_type();
RV_EXPORT py::handle proc_mgr_type();

}  // namespace rv::ifxprocapi
