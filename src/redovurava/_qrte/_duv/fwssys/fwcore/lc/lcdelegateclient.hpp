// Lifecycle proxy client: _LcDelegateClient, the base class of every component that asks or
// reports to the lifecycle (the error handler and with it every task and runnable, the task
// manager, the task and process connections, the error report processing).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/turn.hpp"

namespace rv::lcdecls {
struct ILcDelegate;
}  // namespace rv::lcdecls

namespace rv::lcdelegateclient {

/// The proxy a mode check found keeping the failure and shutdown queries too, with its part
/// (null: none such found), for the failure queries that follow it with no Python code run
/// since. The proxy is held: a later question compares it with the client's.
struct FailureQueries {
    py::object pxy;
    lcdecls::ILcDelegate* part = nullptr;
    /// The proxy's shutdown answer as the check read it from `part` (the failure queries' second
    /// question, not asked again).
    bool shutdown = false;
};

/// The state of a client: the injected proxy (an _ILcDelegate, not owned) and its operation
/// mode as last seen, both None while no proxy is set (the mode is written before the proxy
/// on injection and on every unset). No lock: callers serialise injection, unset and
/// clean-up; each forwarding call reads the proxy once into a strong reference, so a
/// concurrent unset makes it answer the neutral result or the proxy's answer, never fail.
/// Every member runs with the GIL held.
struct RV_EXPORT LcDelegateClient : basetypes2::AbsSlotsObject {
    py::object pxy = py::none(), mode = py::none();
    /// The turn of the thread whose state change by name (hmpkustz) is under way: claimed under
    /// the task's state mutex, ended and read with the GIL held.
    Turn change_turn{lockorder::Rank::task_change};

    bool is_set() const { return !pxy.is_none(); }
    /// This class's _PcSetLcDelegate (a subclass that extends the injection calls it from its
    /// own). A client offered in place of a proxy is asked by name (_PcIsLcDelegateSet,
    /// _PcGetLcDelegate), so its most-derived class answers.
    void set_delegate(py::handle lcPxy, bool force_unset);
    /// This class's _CleanUp: drops the mode, then the proxy; the proxy is not touched.
    void clean_up();

    /// The forwarding operations C++ callers use: the proxy's answer, or the neutral result
    /// while no proxy is set (false, None, nothing).
    py::object ttask_board();
    py::object task_board();
    bool is_task_board_available();
    py::object cur_proxy_info();
    /// What cur_proxy_info's record would view (lcdecls::ILcDelegate::PxyCurTaskView) for the
    /// engine's proxy, without the record: `task` None without a proxy or a record. False for a
    /// proxy whose class or instance replaces `_PxyGetCurProxyInfo`: ask cur_proxy_info.
    bool cur_task_view(py::object& task, bool& core_main);
    bool has_any_failure();
    bool is_delegate_mode_shutdown();
    /// has_any_failure() and then is_delegate_mode_shutdown(), the proxy found once. `known`
    /// (hmpkmu_given's, no Python code run since) answers for the proxy it holds while that is
    /// still the one set.
    void failure_then_shutdown(bool& any_failure, bool& shutdown, const FailureQueries* known = nullptr);
    bool has_comp_failure(py::handle comp_id, py::handle atask);
    void notify_failure(py::handle comp_id, py::handle frc_error, py::handle atask);
    bool set_operational_state(py::handle comp_id, py::handle start_stop, py::handle atask);
    bool is_main_xtask_stopped();
};

/// `_PxyIsLcDelegateModeNormal()` of the lifecycle proxy `p`: in C++ for a proxy that keeps
/// _ILcDelegate's own member (the engine's), by name for anything else.
RV_EXPORT bool proxy_mode_normal(py::handle p);

/// The class _LcDelegateClient (valid once lcdelegateclient is imported).
RV_EXPORT py::handle client_type();

/// The hooks that dispatch on the most-derived class (C++ of another module or Python): each
/// calls the member of that name on `self`.
/// `_LcDelegateClient.__init__(self)` without the call machinery (for subclasses' constructors,
/// which may pass the C++ part they hold).
RV_EXPORT void init_client(py::handle self, LcDelegateClient* part = nullptr);
RV_EXPORT void pc_set_lc_delegate(py::handle self, py::handle lcPxy, bool force_unset);
RV_EXPORT bool pc_is_monitoring_lc_mode_change(py::handle self);
RV_EXPORT py::object pc_client_name(py::handle self);
/// _PcIsLcDelegateModeNormal of `self`, whose C++ part is `part`: answered from the part while
/// neither the class nor the instance replaces it, else called by name.
RV_EXPORT bool pc_is_lc_delegate_mode_normal(py::handle self, LcDelegateClient& part);
/// _LcDelegateClient's own _PcIsLcDelegateModeNormal answered from `part`, for a caller that has
/// just found its object keeping that member (a table of a subclass listing it). GIL held.
RV_EXPORT bool own_lc_delegate_mode_normal(LcDelegateClient& part);
RV_EXPORT py::object pc_self_check(py::handle self);

/// _HMPKMU for client `self`: the execution command for a change of the lifecycle's mode.
RV_EXPORT py::object hmpkmu(py::handle self);
/// The same, with `monitoring(self)` answering _PcIsMonitoringLcModeChange (asked only with
/// a delegate set): for a subclass that answers it in C++.
RV_EXPORT py::object hmpkmu_with(py::handle self, bool (*monitoring)(py::handle));
/// The same for a caller that holds the client part `c` of `self`.
RV_EXPORT py::object hmpkmu_with(py::handle self, LcDelegateClient& c, bool (*monitoring)(py::handle));
/// The same with the answer of _PcIsMonitoringLcModeChange given (read by the caller with no
/// Python code run since). Where the check calls Python code (a proxy's replaced query, the mode
/// comparison of a foreign object or the mode-change hook) it takes a road of the host-ran count:
/// what the caller read before stands while the caller's record of it does.
/// `failure`, where given, receives the proxy and its part where the proxy also keeps the failure
/// and shutdown queries (asked with the check's own question), for failure_then_shutdown.
RV_EXPORT py::object hmpkmu_given(py::handle self, LcDelegateClient& c, bool monitoring,
                                  FailureQueries* failure = nullptr);
/// _HMPKUSTZ, _HMPKUSLF (notify_lc_failure: whether the task's fatal error was notified to the
/// lifecycle as a failure) and _HMPKBA for task `self_` (reached through its attributes).
RV_EXPORT py::object hmpkustz(py::handle self_, py::handle new_state, bool set_only = false);
RV_EXPORT bool notify_lc_failure(py::handle self_);
/// The scope of a state change that asks for the failure of task `task` by its callback's answer
/// (failed by the returned command): the change notifies the failure before it makes it, and
/// notify_lc_failure of that task on this thread counts it as failed meanwhile (its task is
/// neither aborting nor failed yet). So the lifecycle records the failure before the task's end is
/// recorded, which a join of the task waits for.
class RV_EXPORT FailureAsked {
public:
    explicit FailureAsked(py::handle task);
    ~FailureAsked();
    FailureAsked(const FailureAsked&) = delete;
    FailureAsked& operator=(const FailureAsked&) = delete;

private:
    PyObject* saved_;
};
RV_EXPORT py::object hmpkba(py::handle self_, py::handle xcp, bool caught_by_api_xtor = true);

}  // namespace rv::lcdelegateclient
