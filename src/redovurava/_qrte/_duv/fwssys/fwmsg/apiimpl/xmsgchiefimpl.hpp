// Message API manager: what other units call of _XMsgChiefImpl in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::xmsgcoreimpl {
struct BuiltReading;
}
namespace rv::acoretask {
struct AbsCoreTask;
}
namespace rv::lcdecls {
struct ILcDelegate;
}

namespace rv::xmsgchiefimpl {

/// _XMsgChiefImpl._SendXMsg and _BroadcastXMsg: the unique id of the message handed over to
/// the sending task, or 0 (valid once xmsgchiefimpl is imported). Run in the calling thread.
RV_EXPORT py::object send_xmsg(py::handle rcvID, py::handle lblID, py::handle clrID, py::handle payload);
RV_EXPORT py::object broadcast_xmsg(py::handle lblID, py::handle clrID, py::handle payload);

/// Whether _XMsgChiefImpl keeps its own _SendXMsg (`bcast`: _BroadcastXMsg): a call of it by
/// name may then be send_xmsg (broadcast_xmsg). False before xmsgchiefimpl is imported.
RV_EXPORT bool keeps_own_send(bool bcast);

/// When `fn` is the manager's own _SendXMsg (`bcast`: _BroadcastXMsg) and the arguments are
/// positional ones it takes, its answer into `res` (true); false: call `fn` (a replaced
/// member, keywords, arguments it refuses).
RV_EXPORT bool call_own(py::handle fn, bool bcast, PyObject* const* args, Py_ssize_t nargs, py::object& res);
/// The same for the member of `owner`: when `owner` is the manager class and keeps its own
/// member, its answer into `res` (true) without the member's look-up; false: look the member up
/// and call it.
RV_EXPORT bool call_own_of(py::handle owner, bool bcast, PyObject* const* args, Py_ssize_t nargs, py::object& res);

/// The hand-over of a built message to the sending task: `_AppTask._SendXMsg(tx_, xmsg_)`.
/// The module of `_AppTask` registers its class and its own C++ hand-over once it is loaded;
/// the manager then calls `fn` directly while the class keeps its own `_SendXMsg`, and calls
/// the class's `_SendXMsg` by name otherwise (a replaced one, a test double). Until a class
/// is registered the manager takes `_AppTask` from its module once that module is loaded.
/// `built`: the message is the one the send has just built valid, handed over with no code run
/// since (its validity is not asked again). `found`, when given, is what the send found of its
/// sending task `tx` (see FoundSender), valid for that one call.
struct FoundSender;
using HandOver = py::object (*)(py::handle tx, py::handle xmsg, bool built, const FoundSender* found);
RV_EXPORT void register_hand_over(py::handle app_task_cls, HandOver fn);

/// What a send found of its sending task on its way to the hand-over: the task object keeps
/// _XTask's own isDetachedFromFW and taskUID, read in C++ and found attached (now, as the
/// hand-over asks them), and the engine's own lifecycle manager found it through the framework
/// task `task` that the task manager `tm` gave for the calling thread. Both are held by the send
/// while the hand-over runs; the task's state and links are for the hand-over to read.
/// `board_own`: the send read `tm` as the published manager at its start, while the task board's
/// module kept its own functions; `available`: the receiver's look-up of the same send found `tm`'s
/// API available (each stands for the hand-over's own read of it: no step that may run Python code
/// ran since). `badge_lookups`: the sender's look-up found `tm` keeping its task and badge look-ups
/// (taskboardimpl::keeps_badge_lookups), and `task_part` is the C++ part of `task` as the look-up
/// read it (acoretask::exact_part's answer; null: not read): each stands for the hand-over's own
/// question while no step that may run Python code ran since the send's start. So does `pxy_part`,
/// the C++ part of the lifecycle proxy `pxy` through which the send's start read the lifecycle's
/// mode (the engine's proxy keeping its own mode query; null: not read so), held by the send.
struct FoundSender {
    py::object task = py::none();
    py::object tm = py::none();
    bool board_own = false;
    bool available = false;
    bool badge_lookups = false;
    acoretask::AbsCoreTask* task_part = nullptr;
    py::object pxy;
    lcdecls::ILcDelegate* pxy_part = nullptr;
    /// What the send's build read of the message handed over (null: nothing), with no Python code
    /// run since and the GIL held throughout: for the hand-over's relays to take in place of their
    /// own reads of that message while they too run none.
    const xmsgcoreimpl::BuiltReading* built = nullptr;
};

/// Registers the public task class `_XTask`: the send then reads, in C++, the state and link
/// properties of an application task object whose class keeps _XTask's own (kept now, with the
/// user-task agent's own `_xtInst`); anything else is asked by name. Called once by the public
/// task classes' module at load, after the agent's module is loaded.
RV_EXPORT void register_xtask_class(py::handle xtask_cls);

/// isDetachedFromFW and, unless detached, taskUID of an application task object read in C++ as the
/// send reads them (`uid` stays null when detached); false where either is to be asked by name
/// (its class replaces one, a foreign agent or user task).
RV_EXPORT bool exact_detached_uid(py::handle xt, bool& detached, py::object& uid);

/// The agent field (`_XTask__a`) of an application task object, read from the attributes the
/// instance keeps of its own: borrowed, null where the object holds none. Kept in the values array
/// beside the object, the field is looked for first where it was found for the latest classes
/// (`hostapi::OwnAttributes::Hint`); kept in a dictionary, it is looked up there. Raises where the
/// read raises. GIL held.
RV_EXPORT PyObject* xtask_agent_field(PyObject* xt);

/// Called by the dispatcher in the sending thread when it refuses the message being sent for
/// back-pressure and reports that refusal itself (once per receiver and episode, with the
/// count): the send in this thread then answers 0 without a report of its own.
RV_EXPORT void note_refusal_reported();

}  // namespace rv::xmsgchiefimpl
