// User-task definitions: what the user task reads of _UTaskMirror from C++ on its state queries.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::apptaskdefs {

/// The connection that the mirror `mirror` holds (`mrUTConn`, None when it holds none); read
/// directly for an exact _UTaskMirror, by name for any other object. Call with the GIL held.
RV_EXPORT py::object mirror_conn(py::handle mirror);
/// The task uid that the mirror `mirror` holds (`mrUTaskUID`): read directly for an exact
/// _UTaskMirror keeping its own member, by name for any other object. Call with the GIL held.
RV_EXPORT py::object mirror_uid(py::handle mirror);
/// The user-task agent that the mirror `mirror` holds (`mrUTAgent`): read directly for an exact
/// _UTaskMirror keeping its own member, by name for any other object. Call with the GIL held.
RV_EXPORT py::object mirror_agent(py::handle mirror);

}  // namespace rv::apptaskdefs
