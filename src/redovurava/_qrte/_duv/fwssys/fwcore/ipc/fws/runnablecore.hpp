// Runnable core: _AbsFwXUnit (the public face of an execution unit) and _AbsRunnable, the
// abstract unit of work that a framework task drives, with its execution plan, executor
// table and external-queue entries; _RunnableApiExecutor, the executor of one callback.
#pragma once

#include <atomic>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifdispenvoy.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/pcfaulthandler.hpp"
#include "rv/hostran.hpp"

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

/// _AbsFwXUnit: no state; every member reads or calls a hook of the unit by name.
struct RV_EXPORT AbsFwXUnit : ifxtaskapi::IXUnit {};

/// _AbsRunnable. Object model: the class reaches the framework root twice (through the
/// dispatch-agent interface and the error handler); the first root part, at the start of
/// the object, is the one root state: the clean-up protocol, the root's __init__ and
/// pybind11's casts to the root all find it there. The second (inside the error-handler
/// base) is never read. Its fifteen fields, all None until set; every access with the GIL.
struct RV_EXPORT AbsRunnable : ifdispenvoy::IDispAgent, pcfaulthandler::PcFaultHandler, AbsFwXUnit {
    py::object a = py::none(), s = py::none(), xq = py::none(), iq = py::none(), md = py::none(), ag = py::none(),
               t = py::none(), utc = py::none(), rn = py::none(), tp = py::none(), xp = py::none(), xtors = py::none(),
               xc = py::none(), cbr = py::none(), ft = py::none();
    /// The state record of the last exact engine task bound (the key of its run's pauses),
    /// kept after the task unbinds: only compared as a key, never read.
    const void* lrec = nullptr;
    /// The full external queue's warning was given; a push taken again ends the episode.
    bool xq_full_warned = false;
    /// A push found the external queue full since its entries were last taken out.
    bool xq_refused = false;
    /// Application messages that a pass took from the external queue and left unprocessed
    /// because the run was ending; reported with the queue's rest when the run ends.
    long long xq_left = 0;
    /// The same for the internal queue: application messages a pass took and left unprocessed.
    long long iq_left = 0;
    /// Ends the next (or the current) cyclic pause at once; set from another thread.
    std::atomic<bool> cycle_kick{false};

    py::object PushMessage(py::object msg_, py::object msgDump_, py::object pldDump_, py::object bCustomPL_,
                           py::object customDesCB_, py::object callback_) override;
};

/// The class _AbsRunnable (valid once runnablecore is imported).
RV_EXPORT py::handle runnable_type();

/// _AbsRunnable._PushMessage of the runnable `self`.
RV_EXPORT py::object push_message(py::handle self, py::handle msg_, py::handle msgDump_, py::handle pldDump_,
                                  py::handle bCustomPL_, py::handle customDesCB_, py::handle callback_);
/// push_message of a message known by its unique id and its kind (`qvx`: whether it is an API
/// message), as the message would answer them: a caller that holds a message's dump and these
/// (the dispatcher's backlog, the dispatch of a message it has just read) hands it on without
/// reading the message again. Each step that may run Python code on the way takes a road (the
/// task's states asked by name, a queue that is not exact): a record of the caller's stands after
/// it where none ran; a refusal (any answer but Continue) voids what the caller found, and the
/// caller drops its record on that answer.
RV_EXPORT py::object push_parts(py::handle self, py::handle uid, py::handle qvx, py::handle msgDump_,
                                py::handle pldDump_, py::handle bCustomPL_, py::handle customDesCB_,
                                py::handle callback_);
/// A dispatch agent that answers _PushMessage and _agentTaskID with _AbsRunnable's own (one look
/// at its class and instance for both), with its task id as _agentTaskID answers it: what
/// own_push_road found, for push_on_road.
struct OwnPushRoad {
    void* rbl = nullptr;       ///< the runnable's C++ part (valid while the caller holds the agent)
    py::handle agent;          ///< the runnable itself (held by the caller)
    py::object atid;           ///< its task id (None without a task)
    bool atid_in_cpp = false;  ///< read from the engine's own task record and badge (or taken as known)
};
/// Whether `agent` keeps both members (then `road` is filled); false for any other object (the
/// caller asks own_agent_task_id, keeps_own_push and the agent by name as usual).
/// `known_atid`: the task id as the caller knows it still stands (read before with the agent's own
/// member, with no counted state change since), taken instead of reading it again.
RV_EXPORT bool own_push_road(py::handle agent, OwnPushRoad& road, py::handle known_atid = py::handle());
/// push_parts to the agent own_push_road found (the agent still held by the caller).
RV_EXPORT py::object push_on_road(const OwnPushRoad& road, py::handle uid, py::handle qvx, py::handle msgDump_,
                                  py::handle pldDump_, py::handle bCustomPL_, py::handle customDesCB_,
                                  py::handle callback_);
/// Whether `agent` answers _PushMessage with _AbsRunnable's own (a runnable whose class and
/// instance do not replace it): then a caller may call push_message directly.
RV_EXPORT bool keeps_own_push(py::handle agent);

/// One send's record of its sender, made once by the message API's send and handed down its
/// relays (the hand-over, the connection's send, the runnable's send): each relay takes what the
/// record holds in place of asking again, and drops or fills in what it reads itself.
///
/// Found by the send: the engine's own lifecycle manager found the sending task object through the
/// framework task `task` that the task manager `tm` gave for the calling thread (both held by the
/// send while the hand-over runs). `board_own`: the send read `tm` as the published manager at its
/// start, while the task board's module kept its own functions; `available`: the receiver's look-up
/// found `tm`'s API available; `badge_lookups`: the sender's look-up found `tm` keeping its task and
/// badge look-ups; `task_part`: the C++ part of `task` as that look-up read it (null: not read);
/// `pxy_part`: the C++ part of the lifecycle proxy `pxy` the send's start read the mode through (the
/// engine's proxy keeping its own mode query; null: not read so). Each stands while no road of the
/// host-ran count was taken since the send's start (the send drops them before the hand-over
/// otherwise). `built`: what the send's build read of the message (null: nothing), on the same terms.
///
/// Found by the sender's look-up too: `conn`, the sending task's connection as the look-up read it
/// (borrowed: the framework task holds it) with its C++ part where it is the engine's own connection
/// keeping its class's `_SendXMsg` (`part`, read by apptaskconn alone); it stands while no road was
/// taken since the look-up. The hand-over takes it where it is the connection of the task it found.
///
/// Filled by the hand-over: `running`, the C++ part of the framework task `sender` found running in
/// C++ (valid, its part read once; null: not found so), with `word`, its state word as read then.
/// The relays after it take them while `word` stands (nothing ran since).
///
/// The receiver is not in it: the send's look-up of its row answers whether it may be sent to, which
/// no later step asks again; the dispatch asks the registry for the header's targets and each
/// target's agent whether it takes messages at its push, which that row does not answer.
struct SendRecord {
    /// The sending task's connection and its part, as the sender's look-up found them.
    struct SenderConn {
        PyObject* conn = nullptr;
        void* part = nullptr;
    };

    py::object task = py::none();
    py::object tm = py::none();
    bool board_own = false;
    bool available = false;
    bool badge_lookups = false;
    acoretask::AbsCoreTask* task_part = nullptr;
    py::object pxy;
    lcdecls::ILcDelegate* pxy_part = nullptr;
    const xmsgcoreimpl::BuiltReading* built = nullptr;
    hostran::Carried<SenderConn> conn{"xmsgchiefimpl:sender-connection"};

    py::handle sender;
    acoretask::AbsCoreTask* running = nullptr;
    hostran::Carried<int> word{"runnablecore:sender-state-word"};
};

/// Whether the runnable `rbl` answers `_SendMessage` with _AbsRunnable's own (its class and instance
/// do not replace it): then send_message_kept is its answer.
RV_EXPORT bool keeps_own_send(py::handle rbl);
/// `_SendMessage(msg)` of a runnable that keeps _AbsRunnable's own, run in C++. `rec`: the send's
/// record (its sender's part taken as found where the runnable is driven by that task), or null.
RV_EXPORT bool send_message_kept(py::handle rbl, py::handle msg, const SendRecord* rec = nullptr);
/// keeps_own_send and the state queries its send asks, in one question: the C++ part of a runnable
/// `rbl` that keeps them all, for send_message_checked; null for any other (ask keeps_own_send).
RV_EXPORT AbsRunnable* own_send_checks(py::handle rbl);
/// send_message_kept of the runnable `rbl` whose part `r` own_send_checks gave, with no Python code
/// run since.
RV_EXPORT bool send_message_checked(py::handle rbl, AbsRunnable& r, py::handle msg, const SendRecord* rec = nullptr);

/// `_isOperating` and `_agentTaskID` of a dispatch agent, and `_isInLcCeaseMode` of a
/// runnable: in C++ for a runnable whose class keeps _AbsRunnable's own member, by name for
/// anything else.
RV_EXPORT bool agent_operating(py::handle agent);
RV_EXPORT py::object agent_task_id(py::handle agent);
/// `_agentTaskID` of a runnable whose class keeps _AbsRunnable's own member, read in C++; a null
/// object for anything else (ask agent_task_id).
RV_EXPORT py::object own_agent_task_id(py::handle agent);
/// `_isXTaskAgent` of a runnable whose class keeps _AbsRunnable's own member (1 or 0), or -1 for
/// any other object or a replaced member (ask it by name).
RV_EXPORT int agent_is_xtask(py::handle agent);
/// A broadcast's questions to `agent` answered with no Python code run: its `_isXTaskAgent` (1 or
/// 0) and its `_agentTaskID` (set in `atid`), both _AbsRunnable's own (the runnable type's own
/// query, the engine's own task record and badge); -1 where either would be asked by name or read
/// otherwise.
RV_EXPORT int own_broadcast_answers(py::handle agent, py::object& atid);
RV_EXPORT bool rbl_in_cease_mode(py::handle rbl);
/// For a runnable that keeps _AbsRunnable's own `_isInLcCeaseMode`, driven by an exact engine task
/// outside any cease mode: whether that task runs (1 or 0, read with no Python code run); -1 for
/// anything else (ask rbl_in_cease_mode and the task's state).
RV_EXPORT int exact_running_outside_cease(py::handle rbl);
/// The same for the runnable whose C++ part is `r`, asked by a caller that found the runnable's
/// class and instance keeping _AbsRunnable's own `_isInLcCeaseMode` with no Python code run since.
RV_EXPORT int exact_running_outside_cease_of(const AbsRunnable& r);
/// `isRunning` and `isAborting` of a runnable whose class and instance keep _AbsRunnable's own
/// member, answered in C++ (1 or 0); -1 for any other object (ask it by name).
RV_EXPORT int own_running(py::handle rbl);
RV_EXPORT int own_aborting(py::handle rbl);
/// `_EExecutionCmdID.MapExecState2ExecCmdID(rbl)`: read from the runnable's C++ part where it
/// keeps every query the mapping asks, else that call.
RV_EXPORT py::object map_exec_state(py::handle rbl);

/// A message callback that a runnable class binds as its own host entry: for the bound callback
/// `bound` of an executor, whether it is such an entry; if so, its answer for (`msg`, `callback`)
/// in `out`, the entry's body run without its host call (which would add nothing but the call).
using OwnMessageCall = bool (*)(py::handle bound, py::handle msg, py::handle callback, py::object& out);
/// Set once, by the unit binding that class, at its module's load.
RV_EXPORT void set_own_message_call(OwnMessageCall fn);

}  // namespace rv::runnablecore
