// Lifecycle proxy client: _LcDelegateClient, the client side of the lifecycle proxy that
// components embed (the log manager through the error report processing).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::lcdelegateclient {

/// The state of a proxy client: the proxy (an _ILcDelegate) and its operation mode, None
/// while unset. The operations forward to the proxy's _Pxy... operations (GIL held).
struct RV_EXPORT LcDelegateClient : basetypes2::AbsSlotsObject {
    py::object pxy = py::none(), mode = py::none();

    bool is_set() const { return !pxy.is_none(); }
    /// _PcSetLcDelegate.
    void set_delegate(py::handle pxy_, bool force_unset);
    /// _PcGetTTaskBoard, _PcGetCurProxyInfo: the proxy's answer, None without a proxy.
    py::object ttask_board();
    py::object cur_proxy_info();
    /// _PcHasLcAnyFailureState, _PcHasLcCompAnyFailureState: false without a proxy.
    bool has_any_failure();
    bool has_comp_failure(py::handle comp_id, py::handle atask);
    /// _PcNotifyLcFailure.
    void notify_failure(py::handle comp_id, py::handle frc_error, py::handle atask);
    /// _LcDelegateClient._CleanUp: drops the proxy and the mode.
    void clean_up();
};

/// The class _LcDelegateClient (valid once lcdelegateclient is imported).
RV_EXPORT py::handle client_type();

}  // namespace rv::lcdelegateclient
