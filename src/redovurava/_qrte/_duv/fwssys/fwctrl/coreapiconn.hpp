// API connector: what other units ask of _CoreApiConnector from C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coreapiconn {

/// `FwCNGetCurRcTask()` of the connector `conn` answered in C++ into `rc` (true) while the
/// class of `conn` keeps _CoreApiConnector's own member; false for anything else (ask it by
/// name). GIL held.
RV_EXPORT bool own_cur_rc_task(py::handle conn, py::object& rc);

}  // namespace rv::coreapiconn
