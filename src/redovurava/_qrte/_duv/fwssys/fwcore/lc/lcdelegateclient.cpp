// Lifecycle proxy client _LcDelegateClient: injection of the proxy, forwarding of the
// lifecycle queries and reports, execution commands under the lifecycle mode, and the
// task-state updates and lifecycle failures of a framework task.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::lcdelegateclient {
namespace {

namespace tc = taskcondition;

Kept g_type;
/// _ETaskSelfCheckResultID's eScrOK and eScrStop, _IsXTXcp, _ETaskXPhaseID.eFwHandling,
/// _EErrorImpact.eNIByFrcLinkage: set at load.
Kept g_scr_ok, g_scr_stop, g_is_xt_xcp, g_fw_handling, g_ni_by_frc_linkage;

/// _LcDelegateClient's members that its C++ part answers: a client that keeps this class's
/// _PcIsMonitoringLcModeChange answers false without a call; one that keeps
/// _PcIsLcDelegateModeNormal asks its proxy directly.
enum Member { kMonitoring, kModeNormal };
NativeMembers g_members("_LcDelegateClient", {"_PcIsMonitoringLcModeChange", "_PcIsLcDelegateModeNormal"});
constexpr uint64_t bit(Member m) { return NativeMembers::bit(m); }

enum Cmd : int { kAbort = -1, kCancel = 0, kStop = 1, kContinue = 2 };

struct Names {
    Kept is_set, get_pxy, set_pxy, monitoring, client_name, self_check, hmpkme, condition, tst_mtx, ut_conn,
        get_comp_id, set_get_condition, check_set_condition, check_notify, is_core_thread, is_invalid, dtask,
        task_error, current_entry, task_emblem, is_driving_xtask, is_aborting, is_failed, is_running, is_canceling,
        hpka, get_api_ctx, log_prefix_ctr, set_xphase, proc_unhandled, proc_errors, update_utd, is_terminated,
        is_main_xtask, is_fatal, is_invalid_entry, is_pending, lock_instance, clone, update_impact, take, give,
        set_only, emblem_core_thread;
};
const Names& names() {
    static const Names n{Kept::interned("_PcIsLcDelegateSet"),
                         Kept::interned("_PcGetLcDelegate"),
                         Kept::interned("_PcSetLcDelegate"),
                         Kept::interned("_PcIsMonitoringLcModeChange"),
                         Kept::interned("_PcClientName"),
                         Kept::interned("_PcSelfCheck"),
                         Kept::interned("_HMPKME"),
                         Kept::interned("dtaskConditionID"),
                         Kept::interned("_tstMtx"),
                         Kept::interned("_utConn"),
                         Kept::interned("_GetLcCompID"),
                         Kept::interned("_SetGetTaskCondition"),
                         Kept::interned("_CheckSetTaskCondition"),
                         Kept::interned("_CheckNotifyLcFailure"),
                         Kept::interned("_isCoreThread"),
                         Kept::interned("_isInvalid"),
                         Kept::interned("_dTask"),
                         Kept::interned("taskError"),
                         Kept::interned("_currentErrorEntry"),
                         Kept::interned("taskEmblem"),
                         Kept::interned("isDrivingXTask"),
                         Kept::interned("isAborting"),
                         Kept::interned("isFailed"),
                         Kept::interned("isRunning"),
                         Kept::interned("isCanceling"),
                         Kept::interned("_hpKA"),
                         Kept::interned("_GetTaskApiContext"),
                         Kept::interned("_logPrefixCtr"),
                         Kept::interned("_SetTaskXPhase"),
                         Kept::interned("_ProcUnhandledXcp"),
                         Kept::interned("_ProcErrors"),
                         Kept::interned("_UpdateUTD"),
                         Kept::interned("isTerminated"),
                         Kept::interned("isMainXtask"),
                         Kept::interned("isFatalError"),
                         Kept::interned("isInvalid"),
                         Kept::interned("isPendingResolution"),
                         Kept::interned("_LockInstance"),
                         Kept::interned("Clone"),
                         Kept::interned("_UpdateErrorImpact"),
                         Kept::interned("Take"),
                         Kept::interned("Give"),
                         Kept::interned("bSetOnly_"),
                         Kept::interned("isCoreThread")};
    return n;
}

/// The proxy's C++ part (a Python proxy's overrides answer through its trampoline).
lcdecls::ILcDelegate& proxy(const py::object& pxy) {
    // The engine's own proxy without any look-up; instances of the proxy class and its
    // subclasses without the generic cast's type look-up.
    if (lcdecls::ILcDelegate* d = lcdecls::exact_delegate(pxy)) return *d;
    if (PyObject_TypeCheck(pxy.ptr(), reinterpret_cast<PyTypeObject*>(lcdecls::delegate_type().ptr()))) {
        if (auto* d = pyinternals::part_or_null<lcdecls::ILcDelegate>(pxy.ptr())) return *d;
        // the engine's own proxy, a C++ subclass
        if (auto* d = pyinternals::base_part_or_null<lcdecls::ILcDelegate>(pxy.ptr())) return *d;
    }
    return pxy.cast<lcdecls::ILcDelegate&>();
}

/// The proxy operations asked on every message and step (the mode check, the error
/// evaluation), answered without the trampoline's search for an override: a proxy whose class
/// and instance keep _ILcDelegate's own member (the engine's proxy and other C++ subclasses)
/// answers through its C++ part; a Python override (a subclass's method, an instance
/// attribute) is called by name, as the trampoline would find and call it.
using HotOp = lcdecls::DelegateOp;
using lcdecls::kOpAnyFailure, lcdecls::kOpCurProxyInfo, lcdecls::kOpMode, lcdecls::kOpModeNormal,
    lcdecls::kOpModeShutdown;

/// Whether the proxy `p` answers `op` by a member of its own (a Python override).
bool replaces(const py::object& p, HotOp op) { return !lcdecls::delegate_keeps(p, lcdecls::delegate_op(op)); }

/// The interned name of `op`, for the call by name.
PyObject* hot_op_name(HotOp op) {
    static const Kept kNames[] = {Kept::interned("_PxyIsLcDelegateModeShutdown"),
                                  Kept::interned("_PxyGetLcDelegateOperationMode"),
                                  Kept::interned("_PxyHasLcAnyFailureState"),
                                  Kept::interned("_PxyIsLcDelegateModeNormal"), Kept::interned("_PxyGetCurProxyInfo")};
    return kNames[op].ptr();
}

py::object ask_hot(const py::object& p, HotOp op) {
    lcdecls::ILcDelegate* part = lcdecls::delegate_part(p, lcdecls::delegate_op(op));
    if (!part) {
        return call_method(p, hot_op_name(op));  // (the member may be Python code)
    }
    lcdecls::ILcDelegate& d = *part;
    switch (op) {
        case kOpModeShutdown:
            return d.PxyIsLcDelegateModeShutdown();
        case kOpMode:
            return d.PxyGetLcDelegateOperationMode();
        case kOpModeNormal:
            return d.PxyIsLcDelegateModeNormal();
        case kOpCurProxyInfo:
            return d.PxyGetCurProxyInfo();
        default:
            return d.PxyHasLcAnyFailureState();
    }
}

LcDelegateClient& client(py::handle self) {
    // The client part of a runnable, a framework task or thread (C++ subclasses) and of their
    // Python subclasses without the generic cast's type look-up.
    if (PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(client_type().ptr())))
        if (auto* c = pyinternals::base_part_or_null<LcDelegateClient>(self.ptr())) return *c;
    return self.cast<LcDelegateClient&>();
}

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

py::object attr(py::handle o, const Kept& name) { return by_name(o, name.get()); }
bool is_true(py::handle o, const Kept& name) { return truth(attr(o, name)); }
/// A predicate of a value the caller passed: false when the value has no such member.

py::object cmd(Cmd c) { return basetypes::exec_cmd(c); }

using MutexHold = lockresb::ResourceHold;

/// An error entry's own lock as _LockInstance returned it (None: the entry has none).
class EntryLock {
public:
    EntryLock() = default;
    void take(py::handle entry) { lock_ = attr(entry, names().lock_instance)(); }
    void give() {
        py::object l = std::exchange(lock_, py::none());
        if (l.is_none()) return;
        if (py::isinstance(l, lockresb::lock_resource_base_class()))
            lockresb::public_give(l);
        else
            attr(l, names().give)();
    }
    ~EntryLock() {
        run_reporting_unraisable(__func__, [&] { give(); });
    }
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;

private:
    py::object lock_ = py::none();
};

/// _CheckSetTaskCondition of the task, with bSetOnly_ by keyword.
void request_state(py::handle self_, tc::State st, bool set_only) {
    py::dict kw;
    kw[names().set_only.get()] = py::bool_(set_only);
    attr(self_, names().check_set_condition)(tc::state(st), **kw);
}

// The forwarding operations without arguments: client name, proxy operation, neutral result
// (B: false, N: None).
#define RV_PC_FORWARDS(X)                                          \
    X(_PcIsLcOperable, PxyIsLcOperable, B)                         \
    X(_PcIsLcCoreOperable, PxyIsLcCoreOperable, B)                 \
    X(_PcIsLcDelegateModeNormal, PxyIsLcDelegateModeNormal, B)     \
    X(_PcIsLcDelegateModeShutdown, PxyIsLcDelegateModeShutdown, B) \
    X(_PcIsLcMonShutdownEnabled, PxyIsLcMonShutdownEnabled, B)     \
    X(_PcIsMainXTaskStarted, PxyIsMainXTaskStarted, B)             \
    X(_PcIsMainXTaskStopped, PxyIsMainXTaskStopped, B)             \
    X(_PcIsMainXTaskFailed, PxyIsMainXTaskFailed, B)               \
    X(_PcIsTaskBoardAvailable, PxyIsTaskBoardAvailable, B)         \
    X(_PcIsTaskBoardFailed, PxyIsTaskBoardFailed, B)               \
    X(_PcHasLcAnyFailureState, PxyHasLcAnyFailureState, B)

#define RV_PC_GETTERS(X)                         \
    X(_PcGetCurProxyInfo, PxyGetCurProxyInfo, N) \
    X(_PcGetTaskBoard, PxyGetTaskBoard, N)       \
    X(_PcGetTTaskBoard, PxyGetTTaskBoard, N)     \
    X(_PcGetLcFaultView, PxyGetLcFaultView, N)

#define RV_NEUTRAL_B py::object(py::bool_(false))
#define RV_NEUTRAL_N py::object(py::none())

const char* const kDoc =
    "Base class of the components that ask or report to the lifecycle.\n\n"
    "Hooks that subclasses replace (_CleanUp, _PcIsMonitoringLcModeChange, _PcClientName,\n"
    "_PcSetLcDelegate, _PcSelfCheck, _HMPKME) are looked up by name on the object whenever\n"
    "the client calls one, so the most-derived class answers, whether it is a C++ class of\n"
    "another module or a Python class. The forwarding operations (_Pc...) are not replaced.";

void bind_client(py::module_& m) {
    auto cls = basetypes2::object_class<LcDelegateClient, basetypes2::AbsSlotsObject>(m, "_LcDelegateClient", kDoc);
    def_init(cls, [](py::handle self) { init_client(self); });
    cls.def("_CleanUp", &LcDelegateClient::clean_up)
        .def("_PcIsMonitoringLcModeChange", [](py::handle) { return false; })
        .def("_PcClientName", [](py::handle self) -> py::object { return py::type::handle_of(self).attr("__name__"); })
        .def("_PcSelfCheck",
             [](py::handle self_c) {
                 LcDelegateClient& c = client(self_c);
                 return py::reinterpret_borrow<py::object>(c.is_set() ? g_scr_ok : g_scr_stop);
             })
        .def(
            "_PcSetLcDelegate",
            [](py::handle self_c, py::handle lcPxy_, py::handle bForceUnset_) {
                LcDelegateClient& c = client(self_c);
                c.set_delegate(lcPxy_, truth(bForceUnset_));
            },
            py::arg("lcPxy_"), py::arg("bForceUnset_") = false)
        .def(
            "_HMPKME", [](py::handle, py::handle) { return cmd(kStop); }, py::arg("nm_"));
#define RV_BIND_FWD(pc, pxy_op, neutral)                               \
    cls.def(#pc, [](py::handle self_c) {                               \
        LcDelegateClient& c = client(self_c);                          \
        py::object p = c.pxy;                                          \
        return p.is_none() ? RV_NEUTRAL_##neutral : proxy(p).pxy_op(); \
    });
    RV_PC_FORWARDS(RV_BIND_FWD)
    const py::object N = py::none();
    cls.def(
        "_PcHasLcCompAnyFailureState",
        [](py::handle self_c, py::object lcCID_, py::object atask_) {
            LcDelegateClient& c = client(self_c);
            py::object p = c.pxy;
            return p.is_none() ? RV_NEUTRAL_B : proxy(p).PxyHasLcCompAnyFailureState(lcCID_, atask_);
        },
        py::arg("lcCID_"), py::arg("atask_") = N);
    RV_PC_GETTERS(RV_BIND_FWD)
#undef RV_BIND_FWD
    cls.def(
           "_PcGetLcCompFrcView",
           [](py::handle self_c, py::object lcCID_, py::object atask_) {
               LcDelegateClient& c = client(self_c);
               py::object p = c.pxy;
               return p.is_none() ? RV_NEUTRAL_N : proxy(p).PxyGetLcCompFrcView(lcCID_, atask_);
           },
           py::arg("lcCID_"), py::arg("atask_") = N)
        .def(
            "_PcNotifyLcFailure",
            [](py::handle self_c, py::object failedCompID_, py::object frcError_, py::object atask_) {
                LcDelegateClient& c = client(self_c);
                py::object p = c.pxy;
                if (!p.is_none()) proxy(p).PxyNotifyLcFailure(failedCompID_, frcError_, atask_);
            },
            py::arg("failedCompID_"), py::arg("frcError_"), py::arg("atask_") = N)
        .def(
            "_PcSetLcOperationalState",
            [](py::handle self_c, py::object lcCID_, py::object bStartStopFlag_, py::object atask_) {
                LcDelegateClient& c = client(self_c);
                py::object p = c.pxy;
                return p.is_none() ? RV_NEUTRAL_B : proxy(p).PxySetLcOperationalState(lcCID_, bStartStopFlag_, atask_);
            },
            py::arg("lcCID_"), py::arg("bStartStopFlag_"), py::arg("atask_"))
        .def_static(
            "_HMPKUSTZ",
            [](py::handle self_, py::handle newState_, py::handle bSetOnly_) {
                return hmpkustz(self_, newState_, truth(bSetOnly_));
            },
            py::arg("self_"), py::arg("newState_"), py::arg("bSetOnly_") = false)
        .def_static(
            "_HMPKUSLF", [](py::handle self_) { return notify_lc_failure(self_); }, py::arg("self_"))
        .def_static(
            "_HMPKBA",
            [](py::handle self_, py::handle xcp_, py::handle bCaughtByApiXtor_) {
                return hmpkba(self_, xcp_, truth(bCaughtByApiXtor_));
            },
            py::arg("self_"), py::arg("xcp_"), py::arg("bCaughtByApiXtor_") = true)
        .def("_PcIsLcDelegateSet", [](py::handle self_c) { return client(self_c).is_set(); })
        .def("_PcGetLcDelegate",
             [](py::handle self_c) {
                 LcDelegateClient& c = client(self_c);
                 return c.pxy;
             })
        .def("_HMPKMU", [](py::handle self) { return hmpkmu(self); })
        .def_property_readonly(mangle("_LcDelegateClient", "__isProxySet").c_str(),
                               [](py::handle self_c) { return client(self_c).is_set(); })
        .def_property_readonly(mangle("_LcDelegateClient", "__p").c_str(),
                               [](py::handle self_c) {
                                   LcDelegateClient& c = client(self_c);
                                   return c.pxy;
                               })
        .def_property_readonly(mangle("_LcDelegateClient", "__m").c_str(), [](py::handle self_c) {
            LcDelegateClient& c = client(self_c);
            return c.mode;
        });
    g_members.bind(cls);
    g_type.set(cls);
}

void keep_neighbours() {
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_scr_ok.set(tk.attr("_ETaskSelfCheckResultID").attr("eScrOK"));
    g_scr_stop.set(tk.attr("_ETaskSelfCheckResultID").attr("eScrStop"));
    g_fw_handling.set(tk.attr("_ETaskXPhaseID").attr("eFwHandling"));
    g_is_xt_xcp.set(py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception").attr("_IsXTXcp"));
    g_ni_by_frc_linkage.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls")
                                .attr("_EErrorImpact")
                                .attr("eNIByFrcLinkage"));
}

}  // namespace

// --- client core -----------------------------------------------------------------------------

void LcDelegateClient::set_delegate(py::handle lcPxy, bool force_unset) {
    rv::assert_gil_held();
    if (lcPxy.is_none()) {
        if (force_unset) {
            mode = py::none();
            pxy = py::none();
        }
        return;
    }
    if (is_set()) return;
    py::object p = py::reinterpret_borrow<py::object>(lcPxy);
    if (py::isinstance(p, client_type()) && is_true(p, names().is_set)) p = attr(p, names().get_pxy)();
    if (!lcdecls::is_delegate(p)) return report(ec::VFE_00381);
    lcdecls::ILcDelegate& d = proxy(p);
    if (truth(d.PxyIsLcDelegateModeShutdown())) return report(ec::VFE_00382);
    mode = d.PxyGetLcDelegateOperationMode();
    pxy = std::move(p);
}

void LcDelegateClient::clean_up() {
    rv::assert_gil_held();
    mode = py::none();
    pxy = py::none();
}

// --- forwarding for C++ callers ----------------------------------------------------------------

py::object LcDelegateClient::ttask_board() {
    rv::assert_gil_held();
    py::object p = pxy;
    return p.is_none() ? py::object(py::none()) : proxy(p).PxyGetTTaskBoard();
}

py::object LcDelegateClient::task_board() {
    rv::assert_gil_held();
    py::object p = pxy;
    return p.is_none() ? py::object(py::none()) : proxy(p).PxyGetTaskBoard();
}

bool LcDelegateClient::is_task_board_available() {
    rv::assert_gil_held();
    py::object p = pxy;
    return !p.is_none() && truth(proxy(p).PxyIsTaskBoardAvailable());
}

py::object LcDelegateClient::cur_proxy_info() {
    rv::assert_gil_held();
    py::object p = pxy;
    return p.is_none() ? py::object(py::none()) : proxy(p).PxyGetCurProxyInfo();
}

bool LcDelegateClient::cur_task_view(py::object& task, bool& core_main) {
    rv::assert_gil_held();
    task = py::none();
    core_main = false;
    py::object p = pxy;
    if (p.is_none()) return true;
    if (replaces(p, kOpCurProxyInfo)) return false;
    return proxy(p).PxyCurTaskView(task, core_main);
}

bool proxy_mode_normal(py::handle p) {
    // The engine's own proxy answers through its part without any look-up.
    if (lcdecls::ILcDelegate* d = lcdecls::exact_delegate(p, lcdecls::proxy_member(lcdecls::kProxyModeNormal)))
        return d->ModeNormalFlag();
    if (p.is_none() || !lcdecls::is_delegate(p)) return truth(call_by_name(p, NM("_PxyIsLcDelegateModeNormal")));
    return truth(ask_hot(py::reinterpret_borrow<py::object>(p), kOpModeNormal));
}

bool LcDelegateClient::has_any_failure() {
    rv::assert_gil_held();
    py::object p = pxy;
    return !p.is_none() && truth(ask_hot(p, kOpAnyFailure));
}

bool LcDelegateClient::is_delegate_mode_shutdown() {
    rv::assert_gil_held();
    py::object p = pxy;
    return !p.is_none() && truth(ask_hot(p, kOpModeShutdown));
}

void LcDelegateClient::failure_then_shutdown(bool& any_failure, bool& shutdown, const FailureQueries* known) {
    // The proxy the mode check found is still the one set: its part answers, the proxy held by
    // `known` meanwhile.
    if (known && known->part && known->pxy.is(pxy)) {
        any_failure = known->part->AnyFailureStateFlag();
        shutdown = known->shutdown;
        return;
    }
    py::object p = pxy;
    if (p.is_none()) {
        any_failure = shutdown = false;
        return;
    }
    lcdecls::ILcDelegate* d =
        lcdecls::delegate_part(p, lcdecls::delegate_op(kOpAnyFailure) | lcdecls::delegate_op(kOpModeShutdown));
    if (!d) {
        any_failure = truth(ask_hot(p, kOpAnyFailure));
        shutdown = truth(ask_hot(p, kOpModeShutdown));
        return;
    }
    any_failure = d->AnyFailureStateFlag();
    shutdown = d->ModeShutdownFlag();
}

bool LcDelegateClient::has_comp_failure(py::handle comp_id, py::handle atask) {
    rv::assert_gil_held();
    py::object p = pxy;
    return !p.is_none() && truth(proxy(p).PxyHasLcCompAnyFailureState(py::reinterpret_borrow<py::object>(comp_id),
                                                                      py::reinterpret_borrow<py::object>(atask)));
}

void LcDelegateClient::notify_failure(py::handle comp_id, py::handle frc_error, py::handle atask) {
    rv::assert_gil_held();
    py::object p = pxy;
    if (p.is_none()) return;
    proxy(p).PxyNotifyLcFailure(py::reinterpret_borrow<py::object>(comp_id),
                                py::reinterpret_borrow<py::object>(frc_error),
                                py::reinterpret_borrow<py::object>(atask));
}

bool LcDelegateClient::set_operational_state(py::handle comp_id, py::handle start_stop, py::handle atask) {
    rv::assert_gil_held();
    py::object p = pxy;
    return !p.is_none() && truth(proxy(p).PxySetLcOperationalState(py::reinterpret_borrow<py::object>(comp_id),
                                                                   py::reinterpret_borrow<py::object>(start_stop),
                                                                   py::reinterpret_borrow<py::object>(atask)));
}

bool LcDelegateClient::is_main_xtask_stopped() {
    rv::assert_gil_held();
    py::object p = pxy;
    return !p.is_none() && truth(proxy(p).PxyIsMainXTaskStopped());
}

py::handle client_type() { return loaded(g_type, "lcdelegateclient"); }

// --- hooks dispatched on the most-derived class ----------------------------------------------

void init_client(py::handle self, LcDelegateClient* part) {
    basetypes2::init_root(self);
    LcDelegateClient& c = part ? *part : client(self);
    c.mode = py::none();
    c.pxy = py::none();
}

void pc_set_lc_delegate(py::handle self, py::handle lcPxy, bool force_unset) {
    attr(self, names().set_pxy)(lcPxy, py::bool_(force_unset));
}

bool pc_is_monitoring_lc_mode_change(py::handle self) {
    // A client that keeps this class's answer (false) is not asked.
    if (g_members.keeps(self, bit(kMonitoring))) return false;
    return truth(attr(self, names().monitoring)());
}

bool pc_is_lc_delegate_mode_normal(py::handle self, LcDelegateClient& part) {
    if (g_members.keeps(self, bit(kModeNormal))) return own_lc_delegate_mode_normal(part);
    return truth(call_by_name(self, NM("_PcIsLcDelegateModeNormal")));
}

bool own_lc_delegate_mode_normal(LcDelegateClient& part) {
    rv::assert_gil_held();
    py::object p = part.pxy;
    if (p.is_none()) return false;
    // as _PcIsLcDelegateModeNormal answers: through the proxy's part
    if (lcdecls::ILcDelegate* d = lcdecls::exact_delegate(p, lcdecls::proxy_member(lcdecls::kProxyModeNormal)))
        return d->ModeNormalFlag();
    return truth(proxy(p).PxyIsLcDelegateModeNormal());
}

py::object pc_client_name(py::handle self) { return attr(self, names().client_name)(); }

py::object pc_self_check(py::handle self) {
    rv::assert_gil_held();
    return attr(self, names().self_check)();
}

// --- execution commands under the lifecycle mode ---------------------------------------------

py::object hmpkmu(py::handle self) { return hmpkmu_with(self, &pc_is_monitoring_lc_mode_change); }

py::object hmpkmu_with(py::handle self, bool (*monitoring)(py::handle)) {
    return hmpkmu_with(self, client(self), monitoring);
}

namespace {
/// _HMPKMU's body: `monitoring(self)` (or, where it is null, `given`) answers
/// _PcIsMonitoringLcModeChange. Python code it calls takes a road of the host-ran count.
[[gnu::always_inline]] inline py::object mode_change_check(py::handle self, LcDelegateClient& c,
                                                           bool (*monitoring)(py::handle), bool given,
                                                           FailureQueries* failure = nullptr) {
    py::object p = c.pxy;
    if (p.is_none()) return cmd(kContinue);
    if (!(monitoring ? monitoring(self) : given)) return cmd(kContinue);
    py::object nm;
    constexpr uint64_t kCheckOps = lcdecls::delegate_op(kOpModeShutdown) | lcdecls::delegate_op(kOpMode);
    // Where the caller evaluates the failure queries next, one question asks for them too; a proxy
    // that replaces one of those is asked again for the check's own.
    lcdecls::ILcDelegate* d = nullptr;
    if (failure) {
        d = lcdecls::delegate_part(p, kCheckOps | lcdecls::delegate_op(kOpAnyFailure));
        if (d) {
            failure->part = d;
            failure->pxy = p;
        }
    }
    if (!d) d = lcdecls::delegate_part(p, kCheckOps);
    if (d) {
        // the proxy's own answers, its part found with them (the shutdown answer kept for the
        // failure queries that follow)
        const bool shutdown = d->ModeShutdownFlag();
        if (failure && failure->part) failure->shutdown = shutdown;
        nm = shutdown ? lcdecls::lc_op_mode(lcdecls::kLcShutdown) : d->PxyGetLcDelegateOperationMode();
    } else {
        nm = truth(ask_hot(p, kOpModeShutdown)) ? lcdecls::lc_op_mode(lcdecls::kLcShutdown) : ask_hot(p, kOpMode);
    }
    // The mode unchanged is the same member; any other pair is compared as the host compares
    // (which may call Python code).
    if (nm.ptr() == c.mode.ptr()) return cmd(kContinue);
    if (compare(nm, c.mode, Py_EQ)) return cmd(kContinue);
    // Recorded only while the proxy asked is still the one set: an unset meanwhile keeps the
    // mode None together with the proxy.
    if (c.pxy.is(p)) c.mode = nm;
    return attr(self, names().hmpkme)(nm);
}
}  // namespace

py::object hmpkmu_with(py::handle self, LcDelegateClient& c, bool (*monitoring)(py::handle)) {
    return mode_change_check(self, c, monitoring, false);
}

py::object hmpkmu_given(py::handle self, LcDelegateClient& c, bool monitoring, FailureQueries* failure) {
    return mode_change_check(self, c, nullptr, monitoring, failure);
}

// --- task-state updates and lifecycle failures of a task -------------------------------------

py::object hmpkustz(py::handle self_, py::handle new_state, bool set_only) {
    const Names& n = names();
    py::object before = attr(self_, n.condition);
    if (before.is_none()) return py::none();
    // A failure asked for is notified to the lifecycle before the state mutex is taken: the
    // notification reads the task's error under its data mutex and may start the coordinated stop,
    // which takes the task manager's and other tasks' mutexes, all placed before a task's state
    // mutex in the engine's lock order (docs/lock-order.md).
    const bool failing = !set_only && compare(new_state, tc::state(tc::kFailedByXCmdReturn), Py_EQ);
    // The connection is asked before the state mutex, and updated (with the main XTask's step)
    // after it: either may run application code (a replaced member, the connection's mirror); the
    // update reads the task's state when it runs.
    py::object conn = attr(self_, n.ut_conn);
    const bool has_conn = !conn.is_none();
    if (failing && !compare(new_state, before, Py_EQ) && has_conn) {
        FailureAsked asked(self_);
        attr(self_, n.check_notify)();
    }
    py::object held;
    {
        // The comparison with the state and the write are one step against the task's other
        // changes by their turn, claimed under the state mutex; the write (the task's own
        // `_SetGetTaskCondition`, which the application may replace) runs once the mutex is given
        // back. A change on another thread is waited for with no lock held, then compared again;
        // a change made from within this thread's own goes on, as a take of the re-entrant mutex
        // would.
        Turn& turn = client(self_).change_turn;
        TurnClaim mark(turn);
        {
            const py::object mtx = attr(self_, n.tst_mtx);
            MutexHold hold = take_clear_of_turn(turn, [&] { return MutexHold(mtx); });
            // Compared with the state read under the mutex: a change made by another thread between
            // the first read and the take is neither lost nor written twice.
            py::object cur = attr(self_, n.condition);
            if (cur.is_none()) return py::none();
            if (compare(new_state, cur, Py_EQ)) return cur;
            // The failure report may have marked the task failed already (the coordinated stop does
            // so for the task that reports): the failure asked for is in place, nothing is refused.
            if (has_conn && failing && is(cur, n.is_failed)) return cur;
            mark.claim();
        }
        held = attr(self_, n.set_get_condition)(new_state);
    }
    if (!compare(held, new_state, Py_EQ)) {
        report(is_true(self_, n.is_core_thread) ? ec::VFE_00220 : ec::VFE_00202);
        return held;
    }
    if (has_conn) {
        // The component id serves only a task with an application-task connection.
        py::object cid = attr(self_, n.get_comp_id)();
        attr(conn, n.update_utd)(self_);
        if (!set_only && is(new_state, n.is_terminated) && !is(new_state, n.is_failed) && is(cid, n.is_main_xtask)) {
            LcDelegateClient& c = client(self_);
            if (!c.is_main_xtask_stopped()) c.set_operational_state(cid, py::bool_(false), self_);
        }
    }
    return held;
}

namespace {
/// The task whose failure a state change on this thread asks for and notifies first (FailureAsked;
/// null: none).
thread_local PyObject* t_failure_asked = nullptr;
}  // namespace

FailureAsked::FailureAsked(py::handle task) : saved_(t_failure_asked) { t_failure_asked = task.ptr(); }
FailureAsked::~FailureAsked() { t_failure_asked = saved_; }

bool notify_lc_failure(py::handle self_) {
    const Names& n = names();
    if (is_true(self_, n.is_invalid)) return false;
    py::object dtask = attr(self_, n.dtask);
    // A task whose failure the state change under way asks for counts as failed (FailureAsked).
    const bool asked = t_failure_asked && t_failure_asked == self_.ptr();
    auto failing = [&] { return asked || is_true(self_, n.is_aborting) || is_true(self_, n.is_failed); };
    // Without a fatal error entry and neither aborting nor failed there is nothing to notify:
    // answered before the component and the proxy are asked (they only ever turn the answer to
    // false). Otherwise the checks run in their order below.
    {
        py::object terr = attr(self_, n.task_error);
        py::object cur = terr.is_none() ? py::object(py::none()) : attr(terr, n.current_entry);
        if ((cur.is_none() || !is_true(cur, n.is_fatal)) && !failing()) return false;
    }
    py::object cid = attr(dtask, n.get_comp_id)();
    LcDelegateClient& c = client(self_);
    if (c.has_comp_failure(cid, dtask)) return false;

    py::object entry = py::none();
    EntryLock lock;
    py::object terr = attr(self_, n.task_error);
    if (!terr.is_none()) {
        entry = attr(terr, n.current_entry);
        if (!entry.is_none() && !is_true(entry, n.is_fatal)) entry = py::none();
        if (!entry.is_none()) {
            lock.take(entry);
            if (is_true(entry, n.is_invalid_entry) || !is_true(entry, n.is_pending)) {
                lock.give();
                entry = py::none();
            }
        }
    }
    py::object emblem = attr(dtask, n.task_emblem);
    const bool core_thread = is_true(emblem, n.emblem_core_thread);
    const bool driving = is_true(emblem, n.is_driving_xtask);

    if (entry.is_none()) {
        if (!failing()) return false;
        const bool hpka = is_true(self_, n.hpka);
        py::object prefix = attr(self_, n.log_prefix_ctr);
        py::object msg;
        if (hpka) {
            py::object ctx = compact_name(attr(self_, n.get_api_ctx)());
            msg = coretdbengine::get_text(tid::eLogMsg_Shared_TID_002)
                      .attr("format")(prefix, basekit::de_capitalize(ctx));
        } else {
            py::object what = coretdbengine::get_text(driving       ? tid::eMisc_Task
                                                      : core_thread ? tid::eMisc_Thread
                                                                    : tid::eMisc_TNPrefix_Runnable);
            msg = coretdbengine::get_text(tid::eLogMsg_Shared_TID_001).attr("format")(prefix, what);
        }
        const ec::Code code =
            driving ? (core_thread ? ec::FE_00023 : ec::FE_00923) : (core_thread ? ec::FE_00022 : ec::FE_00924);
        entry = logfront::create_log_fatal_ec(!driving, coreerrorcodes::code(code), msg, hpka);
        if (entry.is_none()) return false;
        lock.take(entry);
    }
    py::object copy = attr(entry, n.clone)();
    lock.give();  // before the failure is reported or notified
    if (copy.is_none()) {
        report(core_thread ? ec::VFE_00221 : ec::VFE_00115);
        return false;
    }
    c.notify_failure(cid, copy, dtask);
    attr(entry, n.update_impact)(g_ni_by_frc_linkage.get());
    return true;
}

py::object hmpkba(py::handle self_, py::handle xcp, bool caught_by_api_xtor) {
    const Names& n = names();
    if (is_true(self_, n.is_invalid)) return cmd(kAbort);
    const bool xt = truth(g_is_xt_xcp.get()(xcp));
    const bool unhandled = !xcp.is_none() && !xt && py::isinstance(xcp, qvxexception::base_exception());
    if (!is_true(self_, n.is_aborting) && unhandled && truth(attr(self_, n.proc_unhandled)(xcp)))
        request_state(self_, tc::kProcessingAborted, false);
    attr(self_, n.set_xphase)(g_fw_handling.get());

    if (is_true(self_, n.is_aborting)) {
    } else if (!caught_by_api_xtor) {
        long res = attr(self_, n.proc_errors)().cast<long>();
        if (res == kContinue) {
        } else if (res == kAbort) {
            request_state(self_, tc::kProcessingAborted, false);
        } else {
            if (res == kStop && is_true(self_, n.is_canceling)) res = kCancel;
            request_state(self_, res == kCancel ? tc::kProcessingCanceled : tc::kProcessingStopped, false);
        }
    } else if (xt && !is_true(self_, n.is_failed)) {
        // The task fails by the application's fatal error (its exception stands for it): the
        // failure goes to the lifecycle now, since the set-only change reports nothing and an
        // ended application task's thread is detached and cleaned up before it would be asked.
        // It goes there before the task is marked failed, as a failure that a change asks for does
        // (FailureAsked), so that the task's end is recorded after its failure.
        {
            FailureAsked asked(self_);
            attr(self_, n.check_notify)();
        }
        request_state(self_, tc::kFailed, true);
    }

    if (is_true(self_, n.is_running)) return cmd(kContinue);
    if (is_true(self_, n.is_aborting)) return cmd(kAbort);
    if (is_true(self_, n.is_canceling)) return cmd(kCancel);
    return cmd(kStop);
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    keep_neighbours();
    bind_client(m);
}

}  // namespace rv::lcdelegateclient
