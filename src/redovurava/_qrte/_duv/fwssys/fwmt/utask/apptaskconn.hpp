// User-task connection: what the user task asks of _AppTaskConn from C++ on its state queries.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::acoretask {
struct AbsCoreTask;
}
namespace rv::xmsgcoreimpl {
struct BuiltReading;
}
namespace rv::lcdecls {
struct ILcDelegate;
}
namespace rv::runnablecore {
struct SendRecord;
}

namespace rv::apptaskconn {

/// The connection's view of its task in one read under its data mutex: whether it still holds
/// the task's mirror (`_isUTConnected`) and the recorded execution state's value (an
/// _EUTaskXState value; `has_state` false while none is recorded or the framework task is not
/// bound). `exact` is false for an object that is not exactly an _AppTaskConn: ask it by name.
struct UTView {
    bool exact = false;
    bool connected = false;
    bool has_state = false;
    long long state = 0;
    /// What exact_agent_view read of the mirror with its agent (asked for its links), right after the
    /// hold, where an exact mirror answered in C++: its task uid, borrowed from the mirror and valid
    /// only until Python code runs (null: the mirror was not read so), and whether its connection was
    /// this connection.
    PyObject* mirror_uid = nullptr;
    bool linked = false;
    /// What exact_agent_view read with them, in the same hold, where it read the mirror's links: the
    /// connection's task configuration, borrowed from the connection and valid only until Python code
    /// runs (null: not read so).
    PyObject* config = nullptr;
    /// exact_agent_view: the connection's C++ part where it keeps its class's own `_SendXMsg` too
    /// (null: not so), which send_xmsg_of takes from a send's record (runnablecore::SendRecord::conn).
    void* send_part = nullptr;
};

/// The view of `conn` (valid once apptaskconn is imported). Call with the GIL held.
RV_EXPORT UTView ut_view(py::handle conn);

/// `conn._StartUTask(*args, **kwargs)`: the engine's own connection (an exact _AppTaskConn that
/// keeps its class's _StartUTask) starts in C++ and hands the start on to the task manager the
/// same way; any other object is asked by name. GIL held.
RV_EXPORT py::object start_task(py::handle conn, py::args args, py::kwargs kwargs);

/// Whether `timeout_` is no time limit for a join of the task that `label` names ("task:XTask_3"):
/// a bool or another kind that is no time, a number below 0 or a real number that is not finite.
/// Such a value is reported (a user error naming the join and the task) as the join refuses it.
/// GIL held.
RV_EXPORT bool join_timeout_refused(py::handle timeout_, py::handle label);

/// `conn._SendXMsg(xmsg)`: run in C++ for an exact _AppTaskConn whose class keeps its own (and
/// nothing of it replaced on the instance), by name for any other connection. `rec`, when given: the
/// send's record of its sender (runnablecore::SendRecord), whose framework task the hand-over found
/// running (`running`) and whose proxy part, message reading and state word the connection's send
/// and its operator take while nothing ran since; the connection's part and its member answer are
/// taken from the record's `conn` where that stands for `conn`. GIL held.
RV_EXPORT py::object send_xmsg_of(py::handle conn, py::handle xmsg, const runnablecore::SendRecord* rec = nullptr);

/// `_utAgent` of an exact _AppTaskConn whose class keeps its own (the mirror's agent, read under
/// `__md`; None for an invalid or disconnected connection) into `agent`: true; false for any other
/// object (ask it by name). GIL held.
RV_EXPORT bool exact_agent(py::handle conn, py::object& agent);
/// exact_agent and ut_view of `conn` read together, as one hold of its data mutex reads them (`mirror`: the mirror the
/// connection held then, None when it held none): true for an exact _AppTaskConn keeping its
/// class's own `_utAgent` and `_isUTConnected`; false, nothing read, for any other object. With
/// `mirror_links`, the mirror's agent is read with its connection and task uid where an exact mirror
/// answers all three in C++ (`view.mirror_uid`, `view.linked`: for apptask's confirm_seen_unchanged),
/// with the connection's `_taskConfig` (`view.config`); a connection that does not keep its class's
/// own `_taskConfig` then answers false, nothing read. `view.send_part` is set where the connection
/// keeps its class's `_SendXMsg` too. A wait for the data mutex that another thread held takes a
/// road (rv/hostran.hpp). GIL held.
RV_EXPORT bool exact_agent_view(py::handle conn, py::object& agent, py::object& mirror, UTView& view,
                                bool mirror_links = false);
/// `conn._taskConfig` read in C++ for an exact connection that keeps its class's own; false for
/// any other object (ask it by name).
RV_EXPORT bool task_config_of(py::handle conn, py::object& cfg);

/// The state record (_TaskCondition) of the framework task that an exact _AppTaskConn records
/// (read under `__md`); None before the first state change is recorded, for an invalid
/// connection and for any other object. GIL held.
RV_EXPORT py::object task_state_record(py::handle conn);

/// Whether the calling thread is the host thread that drives the task of the connection `conn`
/// (as its record holds it, read under `__md`): false while none is recorded, for an invalid
/// connection and for an object that is no _AppTaskConn. GIL held.
RV_EXPORT bool on_task_thread(py::handle conn);

/// The data mutex `__md` of an exact engine connection (None for any other object): for tests
/// that hold it from another thread.
RV_EXPORT py::object data_mutex(py::handle conn);

}  // namespace rv::apptaskconn
