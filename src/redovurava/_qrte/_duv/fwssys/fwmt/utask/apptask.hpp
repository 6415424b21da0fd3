// User task: what the user-task agent asks of _AppTask from C++ (its state and identity
// queries without the binding layer's dispatch).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskconn.hpp"

namespace rv::apptask {

/// _AppTask's C++ part: its two fields. The mirror `utm` and the application task object `xf`
/// are written only by the constructor; None in the neutral state and after a refused
/// construction. Both are visible to the cycle collector (object, agent, user task, mirror
/// and connection refer to one another). `made_in_shutdown`: the construction met the shutdown
/// of the run in place and left the task unattached, without a report; its start reports it.
struct RV_EXPORT AppTask : ifxtaskapi::IAppTask {
    py::object utm = py::none();
    py::object xf = py::none();
    bool made_in_shutdown = false;
    int traverse(visitproc visit, void* arg);
    void clear();
};

/// The state predicates of the user task, in the order of its properties.
enum class Query {
    kAttached,
    kStarted,
    kPendingRun,
    kRunning,
    kDone,
    kCanceled,
    kFailed,
    kStopping,
    kCanceling,
    kAborting,
    kTerminated,
    kTerminating,
    kSyncTask,
};

/// The class _AppTask (valid once apptask is imported).
RV_EXPORT py::handle app_task_type();
/// The C++ part of an exact _AppTask that keeps its class's own state queries, identity and
/// configuration (none of them patched on the class), null for any other object (ask it by name).
RV_EXPORT AppTask* exact_part(py::handle obj);
/// `ut._Start(*args, **kwargs)`: the engine's own user task (an exact _AppTask that keeps its
/// class's _Start) starts in C++ and hands the start on to its connection the same way; any
/// other object is asked by name. GIL held.
RV_EXPORT py::object start_task(py::handle ut, py::args args, py::kwargs kwargs);
/// Whether `ut` is an _AppTask whose construction met the shutdown of the run in place (and
/// left it unattached without a report).
RV_EXPORT bool made_in_shutdown(py::handle ut);
/// The refusal of a start of a task made while a run shut down: reported (a user error), false.
RV_EXPORT py::object refuse_start_made_in_shutdown();
/// The predicate `q` of the user task with the C++ part `t` (the property of the same name).
RV_EXPORT bool query(AppTask& t, Query q);
/// One reading of a user task's connection: its mirror, the mirror's connection, whether it is
/// connected and, for the engine's own connection (`view.exact`), its recorded state, all read
/// in one hold of the connection's data mutex. Reads of a snapshot see the task as it stood then.
struct ConnState {
    ConnState() = default;
    /// The reading of the connection `c` that held the mirror `m` (None: none) with its view `v`.
    ConnState(py::object m, py::object c, const apptaskconn::UTView& v)
        : mirror(std::move(m)), conn(std::move(c)), view(v), connected(v.connected) {}
    py::object mirror = py::none();  ///< None for a user task without a mirror
    py::object conn = py::none();
    apptaskconn::UTView view;
    bool connected = false;
    py::object uid;  ///< the mirror's task uid where it was read with `conn` (null: not read)
};
/// The snapshot of the connection of the user task with the C++ part `t`. GIL held.
RV_EXPORT ConnState conn_state(const AppTask& t);
/// Whether `seen`, a reading made a moment before (e.g. together with the connection's agent), stands
/// as the snapshot of the connection of the user task with the C++ part `t`: a reading of the
/// engine's own connection that held the task's mirror, and that mirror's connection is it. When it
/// stands, it also holds the task uid of an exact mirror, read as its connection was (a reading that
/// does not stand is not to be used). GIL held.
RV_EXPORT bool confirm_seen(const AppTask& t, ConnState& seen);
/// confirm_seen for a reading that no Python code has run since it was made (apptaskconn's
/// exact_agent_view with its mirror's reads): where an exact mirror answered its connection and uid
/// with its agent, that reading of them stands (nothing asked again); any other reading is confirmed
/// as confirm_seen confirms it. GIL held.
RV_EXPORT bool confirm_seen_unchanged(const AppTask& t, ConnState& seen);
/// The predicate `q` (other than kSyncTask) as the snapshot `s` answers it: in C++ from `s` for the
/// engine's own connection and for kAttached; any other connection or a disconnected task's
/// mirror is asked by name now.
RV_EXPORT bool query(const ConnState& s, Query q);
/// `_taskUID` and `_taskConfig` of the user task with the C++ part `t` (the properties).
RV_EXPORT py::object task_uid(const AppTask& t);
RV_EXPORT py::object task_config(const AppTask& t);
/// `_taskConfig` of the user task whose connection `s` shows (the connection's while connected,
/// else the mirror's profile). A read that asks the connection or the mirror by name takes a road
/// of rv/hostran.hpp.
RV_EXPORT py::object task_config(const ConnState& s);
/// The state record (_TaskCondition) of the framework task that runs the user task `t`, as its
/// connection keeps it; None while the task is not connected or its state not yet recorded, and
/// for a connection that is not the engine's own. GIL held.
RV_EXPORT py::object task_state_record(const AppTask& t);

}  // namespace rv::apptask
