// Task-side interfaces: the abstract classes through which tasks, task configurations,
// task connections, task agents and the task manager see each other. Every operation is
// a virtual whose interface body answers None; an engine class implements an interface by
// deriving from it (beside its other engine bases) and overriding what it supplies, and a
// Python subclass overrides by name (the trampolines of ifxtaskapi.cpp reach it from C++).
// Properties are plain attributes of the Python classes: read them by name.
#pragma once

#include "quarvex/_qvxapi.hpp"
#include "rv/toolkit.hpp"

namespace rv::ifxtaskapi {

/// _ITaskConfig.
struct RV_EXPORT ITaskConfig {
    virtual ~ITaskConfig();
    virtual py::object Str();
    virtual py::object ToString();
    virtual py::object CloneProfile();
    virtual py::object AssignProfile(py::object rhs);
};

/// _IXUnit.
struct RV_EXPORT IXUnit {
    virtual ~IXUnit();
    virtual py::object Start(py::args args, py::kwargs kwargs);
    virtual py::object Stop(py::object cancel, py::object cleanup_driver);
    virtual py::object Join(py::object timeout);
    virtual py::object SelfCheck();
    virtual py::object ToString(py::args args, py::kwargs kwargs);
};

/// _IAppTask.
struct RV_EXPORT IAppTask : IXUnit {
    virtual py::object DetachFromFW();
    virtual py::object GetTaskOwnedData(py::object deser);
    virtual py::object SetTaskOwnedData(py::object data, py::object ser);
    virtual py::object ClearCurrentError();
    virtual py::object SetTaskError(py::object fatal, py::object msg, py::object code);
    virtual py::object TriggerQueueProcessing(py::object ext_queue);
};

/// _IXTask (on the public ITask).
struct RV_EXPORT IXTask : quarvex::ITask {
    virtual py::object SendMessage(py::object rx_task, py::object label, py::object cluster, py::object payload);
    virtual py::object BroadcastMessage(py::object label, py::object cluster, py::object payload);
    virtual py::object TriggerExternalQueueProcessing();
    virtual py::object SelfCheckSleep(py::object sleep_time);
};

/// _IUTAgent.
struct RV_EXPORT IUTAgent : IXTask {};

/// _IUTaskConn.
struct RV_EXPORT IUTaskConn {
    virtual ~IUTaskConn();
    virtual py::object Str();
    virtual py::object IncEuRNumber();
    virtual py::object UpdateUTD(py::object atask);
    virtual py::object PcSetLcDelegate(py::object lc_pxy, py::object force_unset);
    virtual py::object DisconnectUTask(py::object detach_api_request);
    virtual py::object CleanUp();
};

/// `conn._IncEuRNumber()` of a task's user-task connection: in C++ for the engine's own
/// connection class once its module registered the count (the one step of every run cycle
/// the connection takes), by name for anything else. GIL held.
RV_EXPORT void inc_conn_run_number(py::handle conn);
/// Registers the engine connection's count: `count(conn)` answers false for an object it does
/// not count itself (then asked by name).
RV_EXPORT void set_conn_run_count(bool (*count)(py::handle conn));

/// _ITTMgr.
struct RV_EXPORT ITTMgr {
    virtual ~ITTMgr();
    virtual py::object HMDivCH();
    virtual py::object GetCurTask(py::object auto_encl);
    virtual py::object GetXTasks(py::object running_only, py::object joinable_only, py::object uid,
                                 py::object lst_uids);
    virtual py::object GetProxyInfoReplacementData();
    virtual py::object GetTaskErrorByTID(py::object task_id);
    virtual py::object SetLcMonitorImpl(py::object lc_watch_impl);
    virtual py::object InjectLcDelegate(py::object lc_delegate);
    virtual py::object StopAllTasks(py::object cleanup_stopped, py::object lst_skip_ids);
    virtual py::object HMDivCB(py::object frc_task);
    virtual py::object AddTaskEntry(py::object task_inst, py::object remove_auto_encl_te);
    virtual py::object DetachTask(py::object task_inst, py::object cleanup);
};

}  // namespace rv::ifxtaskapi
