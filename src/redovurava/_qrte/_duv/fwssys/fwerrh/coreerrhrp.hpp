// Error report processing: _CoreErrhRP, the first base of the log manager, which creates
// the error entries of the log manager's requests and processes a new error entry for the
// calling task.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"

namespace rv::coreerrhrp {

/// The state of the error report processing: the bound log manager data and the
/// die-exception target (None until _RPSetUp bound the data).
struct RV_EXPORT CoreErrhRP : lcdelegateclient::LcDelegateClient {
    py::object data = py::none(), die_target = py::none();

    /// _RPSetUp.
    bool set_up(py::handle lc_data);
    /// _CoreErrhRP._CleanUp: drops the data and the lifecycle-client part.
    void clean_up_rp();
};

/// The class _CoreErrhRP (valid once coreerrhrp is imported).
RV_EXPORT py::handle rp_type();

}  // namespace rv::coreerrhrp
