// Child-process connection: what the process manager and the process agent call of it.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::xprocesslink {

/// Closes the platform process objects that connections let go of while their children still ran
/// (a child whose exit data was read ends a moment later; a detached child whenever it ends) once
/// those children have ended, which reaps them. With `wait_ms` > 0 it waits up to that long, the GIL
/// released, for the children known to be ending; with 0 it neither waits nor blocks on the guard
/// that serialises the engine's starts and closes (a start or close under way leaves it to the next
/// call). Reads only its own C++ state: before the module is loaded there is nothing to do. Call
/// with the GIL held and no lock that a connection's start or evaluation takes.
RV_EXPORT void reap_children(long long wait_ms);

/// At the interpreter's exit: reaps the children of reap_children that have ended, waiting up to 1 s
/// for those known to be ending; those still running that connections let go of while they ran
/// (detached ones) keep running. The platform's exit hook, which joins the children of the platform's
/// set, does not wait for them: a child of the engine is never in that set. Call with the GIL held,
/// after the framework's join.
RV_EXPORT void reap_children_at_exit();

/// Whether connection `conn` keeps the engine class's state query (_GetPState) and the lifecycle-mode
/// question it asks first (_PcIsLcDelegateModeNormal): its agent may then ask the mode before its
/// own lock (the proxy may be a subclass's) and the state with that answer (state_in_mode).
RV_EXPORT bool keeps_state_query(py::handle conn);

/// Whether the calling thread is inside the platform's code that the engine's child-process calls
/// run within their guards (it holds the child guard, the fork guard or a platform process's ask
/// turn): code run there (a signal handler, a finaliser) waits for no other thread's work on a
/// child, which may itself wait for those guards. GIL held.
RV_EXPORT bool inside_platform_call();
/// _GetPState of such a connection, `normal` the mode answer asked before.
RV_EXPORT py::object state_in_mode(py::handle conn, bool normal);

}  // namespace rv::xprocesslink
