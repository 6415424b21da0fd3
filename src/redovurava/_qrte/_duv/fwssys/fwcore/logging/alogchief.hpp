// The abstract log manager: the process-wide slot through which every module finds the
// log manager, and the operations by which the logging interface hands requests to it.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::alogchief {

/// The values of one _AddLog request after the log type. A null handle is a value that
/// the caller did not pass (the log manager then applies its default, None).
struct AddLogArgs {
    py::handle msg, err_code, sys_op_xcp, xcp_traceback, unh_qvx_base_xcp, option;
};

/// _AbsLogChief. A log manager written in C++ derives from it and overrides the four
/// operations; the base's answer each time is None.
struct RV_EXPORT AbsLogChief {
    virtual ~AbsLogChief() = default;
    virtual py::object AddLog(py::handle log_type, const AddLogArgs& args);
    virtual py::object GetCurrentXTaskError();
    virtual py::object GetCurrentXTaskErrorEntry(py::handle xu_err_unique_id);
    virtual py::object ClearCurrentXTaskError();
};

/// _AbsLogChief.GetInstance(): the log manager, or None. No look-up by name.
RV_EXPORT py::object instance();
/// Sets the slot (the log manager's publication and release).
RV_EXPORT void set_instance(py::handle mgr);

/// Hands one request to the log manager `mgr` (what GetInstance answered): the log type
/// by position and every passed value by name. A log manager of another kind than an
/// _AbsLogChief gets the call through its `_AddLog` attribute.
RV_EXPORT py::object add_log(py::handle mgr, py::handle log_type, const AddLogArgs& args);
RV_EXPORT py::object get_current_xtask_error(py::handle mgr);
RV_EXPORT py::object get_current_xtask_error_entry(py::handle mgr, py::handle xu_err_unique_id);
RV_EXPORT py::object clear_current_xtask_error(py::handle mgr);

}  // namespace rv::alogchief
