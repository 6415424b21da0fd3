// Dispatch registry: what the dispatcher calls of it in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coremessagehdr {
struct Query;
}

namespace rv::dispcatalog {

/// _DispatchRegistry._GetAllDispatchTargets(hdr) of a registry that keeps the class's own query,
/// run in C++; a null object for any other object (ask it by name). With `tracked` and `gen` given: `tracked` tells
/// whether every target answered was found valid by an answer that only a counted state change can change (an engine
/// runnable's own query of an engine task, no callback: see ifdispenvoy::agent_operating), `gen` is
/// rv::state_generation() read before the targets were asked. While the generation is still `gen`, such a target's
/// validity is thus unchanged as long as the target holds its agent. `known`: the exact header's
/// fields as the caller read them with no Python code run since (null: read here). With `tracked`, the list may be
/// the answer the registry keeps for the next look-up of an equal header: the caller never changes it.
RV_EXPORT py::object native_targets(py::handle registry, py::handle hdr, bool* tracked = nullptr,
                                    unsigned long long* gen = nullptr, const coremessagehdr::Query* known = nullptr);
/// The answer that native_targets (with `tracked`) keeps for the exact header read as `known`, when the registry keeps
/// the class's own query and that answer stands at the state generation read now (`gen` gets it; every target in it
/// is tracked); a null object otherwise (ask native_targets). Runs no Python code and takes no lock.
RV_EXPORT py::object kept_targets(py::handle registry, const coremessagehdr::Query& known, unsigned long long& gen);

/// _DispatchRegistry._InsertDispatchFilter (`insert`) or _EraseDispatchFilter of a registry that
/// keeps the class's own, run in C++: 1 or 0 for its answer; -1 for any other object (ask it by name).
RV_EXPORT int native_filter_request(py::handle registry, py::handle sieve, py::handle agent, py::handle cb,
                                    bool insert);

/// `_agentTaskID` of a dispatch agent answered by its class's own member in C++, or a null object
/// for an agent to ask by name. The runnables sit above this unit: the dispatcher sets it at its load.
using AgentTaskId = py::object (*)(py::handle agent);
RV_EXPORT void set_agent_task_id(AgentTaskId fn);
/// `_isXTaskAgent` of a dispatch agent answered in C++ (1 or 0), or -1 for an agent to ask by name;
/// set by the dispatcher at its load like the reader above.
using AgentFlag = int (*)(py::handle agent);
RV_EXPORT void set_agent_is_xtask(AgentFlag fn);
/// A broadcast's questions to a dispatch agent answered with no Python code run: `_isXTaskAgent`
/// (1 or 0) and `_agentTaskID` (set in `atid`), both its class's own; -1 where either is to be
/// asked as the readers above ask it. Set by the dispatcher at its load like them.
using AgentBroadcastAnswers = int (*)(py::handle agent, py::object& atid);
RV_EXPORT void set_agent_broadcast_answers(AgentBroadcastAnswers fn);

/// The agent and callback of a _DispatchTarget that keeps the class's own _dispatchAgent,
/// _dispatchCallback and isValid and, when `valid_now` is given, its validity now (isValid), read
/// in C++; false for any other object (ask it by name).
RV_EXPORT bool native_target(py::handle target, py::object& agent, py::object& callback, bool* valid_now);
/// native_target (no validity asked) for a target of a look-up that gave the state generation `gen`
/// (see native_targets), with the receiver's task id that note_task_id kept for it in `atid`: set
/// while the look-up's answer for the target still stands at that generation (the target found
/// valid then, holding the same agent), else null.
RV_EXPORT bool native_target_at(py::handle target, unsigned long long gen, py::object& agent, py::object& callback,
                                py::object& atid);
/// Keeps `atid`, the task id of the agent of a target of a look-up at the state generation `gen`
/// (read in C++ with the agent's own member), for native_target_at while that look-up's answer for
/// the target stands (nothing once it no longer does).
RV_EXPORT void note_task_id(py::handle target, unsigned long long gen, py::handle atid);

/// _MsgClusterMap.IsClusterMember(c, l) and UpdateCluster(c, l) with their flags at the
/// defaults; the update answers whether the label is registered afterwards.
RV_EXPORT bool cluster_member(py::handle c, py::handle l);
RV_EXPORT bool register_cluster_label(py::handle c, py::handle l);

}  // namespace rv::dispcatalog
