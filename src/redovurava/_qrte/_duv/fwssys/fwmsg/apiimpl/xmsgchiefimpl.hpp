// Message API manager: what other units call of _XMsgChiefImpl in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::xmsgcoreimpl {
struct BuiltReading;
}
namespace rv::acoretask {
struct AbsCoreTask;
}
namespace rv::runnablecore {
struct SendRecord;
}

namespace rv::xmsgchiefimpl {

/// _XMsgChiefImpl._SendXMsg and _BroadcastXMsg: the unique id of the message handed over to
/// the sending task, or 0 (valid once xmsgchiefimpl is imported). Run in the calling thread.
RV_EXPORT py::object send_xmsg(py::handle rcvID, py::handle lblID, py::handle clrID, py::handle payload);
RV_EXPORT py::object broadcast_xmsg(py::handle lblID, py::handle clrID, py::handle payload);

/// Whether _XMsgChiefImpl keeps its own _SendXMsg (`bcast`: _BroadcastXMsg): a call of it by
/// name may then be send_xmsg (broadcast_xmsg). False before xmsgchiefimpl is imported.
RV_EXPORT bool keeps_own_send(bool bcast);

/// `owner._SendXMsg(*args)` (`bcast`: `_BroadcastXMsg`) with the call's arguments: the manager's own
/// member run in C++ where `owner` is the manager class keeping it (not looked up), or where the
/// member looked up is the manager's own and the arguments are positional ones it takes; the member
/// called by name otherwise (a replaced member, keywords, arguments it refuses).
RV_EXPORT py::object call_send(py::handle owner, bool bcast, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

/// The hand-over of a built message to the sending task: `_AppTask._SendXMsg(tx_, xmsg_)`.
/// The module of `_AppTask` registers its class and its own C++ hand-over once it is loaded;
/// the manager then calls `fn` directly while the class keeps its own `_SendXMsg`, and calls
/// the class's `_SendXMsg` by name otherwise (a replaced one, a test double). Until a class
/// is registered the manager takes `_AppTask` from its module once that module is loaded.
/// `built`: the message is the one the send has just built valid, handed over with no code run
/// since (its validity is not asked again). `found`, when given, is the send's record of its
/// sending task `tx` (runnablecore::SendRecord: the task object keeps _XTask's own
/// isDetachedFromFW and taskUID, read in C++ and found attached now, as the hand-over asks them),
/// valid for that one call; the hand-over fills in what it finds and hands it on.
using HandOver = py::object (*)(py::handle tx, py::handle xmsg, bool built, runnablecore::SendRecord* found);
RV_EXPORT void register_hand_over(py::handle app_task_cls, HandOver fn);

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
