// User-task definitions: what the user task reads of _UTaskMirror from C++ on its state queries.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::apptaskdefs {

/// The connection that the mirror `mirror` holds (`mrUTConn`, None when it holds none); read
/// directly for an exact _UTaskMirror, by name for any other object. Call with the GIL held.
RV_EXPORT py::object mirror_conn(py::handle mirror);
/// Whether the connection that the mirror `mirror` holds (read as mirror_conn reads it) is `conn`;
/// for an exact _UTaskMirror keeping its own `mrUTaskUID` and `mrUTConn`, both read in C++ under one
/// question, the task uid it holds is put into `uid` when it is (left as it is otherwise, and for
/// any other object). GIL held.
RV_EXPORT bool mirror_conn_is(py::handle mirror, py::handle conn, py::object& uid);
/// The task uid that the mirror `mirror` holds (`mrUTaskUID`): read directly for an exact
/// _UTaskMirror keeping its own member, by name for any other object. Call with the GIL held.
RV_EXPORT py::object mirror_uid(py::handle mirror);
/// The user-task agent that the mirror `mirror` holds (`mrUTAgent`): read directly for an exact
/// _UTaskMirror keeping its own member, by name for any other object. Call with the GIL held.
RV_EXPORT py::object mirror_agent(py::handle mirror);
/// The connection and task uid that a mirror holds, borrowed from it: valid until Python code runs.
struct MirrorLinks {
    PyObject* conn = nullptr;
    PyObject* uid = nullptr;
};
/// The agent that the mirror `mirror` holds, and its connection and task uid into `links`, read in
/// C++ under one question for an exact _UTaskMirror keeping its own `mrUTAgent`, `mrUTConn` and
/// `mrUTaskUID`: true. False for any other object, with `agent` read as mirror_agent reads it and
/// `links` left as it is. GIL held.
RV_EXPORT bool mirror_agent_links(py::handle mirror, py::object& agent, MirrorLinks& links);

/// `_MrUpdateTaskID(tuid, tname)` and `_MrUpdateTaskCondition(xtState, detach)` of the mirror
/// `mirror`, run in C++ while it keeps its class's own (true); false for anything else (call it
/// by name). Call with the GIL held.
RV_EXPORT bool exact_update_task_id(py::handle mirror, py::handle tuid, py::handle tname);
RV_EXPORT bool exact_update_task_condition(py::handle mirror, py::handle xtState, bool detach);

}  // namespace rv::apptaskdefs
