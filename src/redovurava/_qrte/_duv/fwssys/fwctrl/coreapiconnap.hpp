// API access point: what other units ask of _CoreApiConnectorAP from C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coreapiconnap {

/// _CoreApiConnectorAP._APIsCoreApiConnected: an access lock is set and a connector is published
/// (valid once coreapiconnap is imported). Never waits for the access lock: the connector is one
/// member written with the GIL held, read as it stands.
RV_EXPORT bool is_core_api_connected();
/// is_core_api_connected answered from the class members as they stand: 1 or 0; -1 when a member
/// is missing (ask is_core_api_connected, which reads them by name). Runs no Python code.
RV_EXPORT int connected_untaken();
/// `_APIsCoreApiConnected()` as connected_untaken answers it while the class keeps its own member;
/// -1 otherwise (ask it by name). Runs no Python code.
RV_EXPORT int connected_by_own_query();
/// Whether the access point class answers `_APIsCoreApiConnected` with its own (as bound).
RV_EXPORT bool own_query_connected();

/// Whether this process is a forked child whose access point still holds the connector that its
/// parent had published: the access point then answers as disconnected, and a start is refused as
/// while connected (the parent's framework is not this process's to restart).
RV_EXPORT bool inherited_connector();

/// The published connector, read under the access lock (None without one): a caller that asks
/// it several things in one request reads it once.
RV_EXPORT py::object connector();

/// _APIsLcErrorFree: the published connector's answer, else the lifecycle failure record's.
RV_EXPORT bool is_lc_error_free();
/// _APGetCurXTask: the connector's public task object of the calling thread (None without a
/// connector or when the thread is no task of the framework).
RV_EXPORT py::object get_cur_xtask();
/// _APGetXTask: the connector's public task object registered under `xtUID` (None without a
/// connector or such a task).
RV_EXPORT py::object get_xtask(py::handle xtUID);

/// _APGetCurRcTask: the connector's callback-driven task object of the calling thread (None
/// without a connector or such a task).
RV_EXPORT py::object get_cur_rc_task();
/// `_APGetCurRcTask()` of `ap` answered in C++ into `rc` (true) while `ap` is the access point
/// class itself with its own member; false for anything else (ask it by name).
RV_EXPORT bool own_cur_rc_task(py::handle ap, py::object& rc);

}  // namespace rv::coreapiconnap
