// User-task agent: what the public task classes ask of _AppTaskAgent from C++.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"

namespace rv::apptaskagent {

/// _AppTaskAgent's C++ part: the user task (`ut`, an _AppTask, None for an invalid agent) and
/// the public task object that created the agent (`xti`, None for an invalid agent). Written
/// only by the constructor; both visible to the cycle collector.
struct RV_EXPORT AppTaskAgent : ifxtaskapi::IUTAgent {
    py::object ut = py::none();
    py::object xti = py::none();
    bool made_in_shutdown = false;  ///< its user task met a run's shutdown (apptask::made_in_shutdown)
    int traverse(visitproc visit, void* arg);
    void clear();
};

/// The class _AppTaskAgent (valid once apptaskagent is imported).
RV_EXPORT py::handle agent_type();
/// The C++ part of an exact _AppTaskAgent that keeps its class's own members (none patched on
/// the class, no method replaced on the instance), null for any other object (ask it by name).
RV_EXPORT AppTaskAgent* exact_part(py::handle obj);

/// `agent.Start(*args, **kwargs)`: the engine's own agent (an exact _AppTaskAgent that keeps its
/// class's Start) starts in C++ and hands the start on to its user task the same way; any other
/// object is asked by name. GIL held.
RV_EXPORT py::object start_task(py::handle agent, py::args args, py::kwargs kwargs);

/// The agent's SendMessage and BroadcastMessage (valid once apptaskagent is imported): 0 while
/// the agent holds no user task, else what the message API manager's _SendXMsg or
/// _BroadcastXMsg answers.
RV_EXPORT py::object send_message(AppTaskAgent& ag, py::handle rxTask, py::handle lbl, py::handle clr,
                                  py::handle payload);
RV_EXPORT py::object broadcast_message(AppTaskAgent& ag, py::handle lbl, py::handle clr, py::handle payload);

}  // namespace rv::apptaskagent
