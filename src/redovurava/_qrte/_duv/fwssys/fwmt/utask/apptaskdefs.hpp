// User-task definitions: what the user task reads of _UTaskMirror from C++ on its state queries.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::apptaskdefs {

/// The connection that the mirror `mirror` holds (`mrUTConn`, None when it holds none); read
/// directly for an exact _UTaskMirror, by name for any other object. Call with the GIL held.
RV_EXPORT py::object mirror_conn(py::handle mirror);
/// mirror_conn, and with it, for an exact _UTaskMirror keeping its own `mrUTaskUID` and `mrUTConn`,
/// the task uid it holds into `uid` (left as it is for any other object). GIL held.
RV_EXPORT py::object mirror_conn_uid(py::handle mirror, py::object& uid);
/// The task uid that the mirror `mirror` holds (`mrUTaskUID`): read directly for an exact
/// _UTaskMirror keeping its own member, by name for any other object. Call with the GIL held.
RV_EXPORT py::object mirror_uid(py::handle mirror);
/// The user-task agent that the mirror `mirror` holds (`mrUTAgent`): read directly for an exact
/// _UTaskMirror keeping its own member, by name for any other object. Call with the GIL held.
RV_EXPORT py::object mirror_agent(py::handle mirror);

/// `_MrUpdateTaskID(tuid, tname)` and `_MrUpdateTaskCondition(xtState, detach)` of the mirror
/// `mirror`, run in C++ while it keeps its class's own (true); false for anything else (call it
/// by name). Call with the GIL held.
RV_EXPORT bool exact_update_task_id(py::handle mirror, py::handle tuid, py::handle tname);
RV_EXPORT bool exact_update_task_condition(py::handle mirror, py::handle xtState, bool detach);

}  // namespace rv::apptaskdefs
