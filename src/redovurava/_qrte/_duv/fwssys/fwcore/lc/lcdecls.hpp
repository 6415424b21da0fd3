// Lifecycle definitions: scopes, operation modes and component ids, the lifecycle
// configuration, and the interfaces of the lifecycle state, guard and proxy.
//
// The interfaces are working classes whose operations answer neutral values. An engine class
// implements one by deriving from its C++ struct and overriding the virtuals; a Python
// subclass overrides by name (the trampolines reach it from C++). Read-only properties are
// plain attributes of the Python classes: read them by name.
#pragma once

#include <functional>

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/native.hpp"

namespace rv::lcdecls {

/// Values of _ELcScope.
enum LcScope : int { kIdle = 0, kPreIPC = 1, kSemiIPC = 2, kFullIPC = 3 };
/// Values of _ELcOperationModeID.
enum LcOpMode : int { kLcCeaseMode = -2, kModeIdle = -1, kLcNormal = 0, kLcPreShutdown = 1, kLcShutdown = 2 };
/// Values of _ELcCompID.
enum LcCompID : int {
    kLcChief = -7311,
    kLcDMgr = -7312,
    kLcPxy = -7313,
    kTMgr = -7411,
    kFwSrv = -7511,
    kCoreMain = -7512,
    kFwDspr = -7513,
    kProcMgr = -7514,
    kFwLogRD = -7515,
    kTmrMgr = -7516,
    kXTask = -7611,
    kUThrd = -7612,
    kMainXTask = -7613,
    kMiscComp = -7711,
    kFwRbl = -7712,
    kUserRbl = -7713,
    kUTRbl = -7714,
    kFwThrd = -7715,
};

/// The members by value (valid once lcdecls is imported; an unknown value raises ValueError).
RV_EXPORT py::object lc_scope(int value);
RV_EXPORT py::object lc_op_mode(int value);
RV_EXPORT py::object lc_comp_id(int value);
/// The group head of a component id value (lcCompGroupID).
RV_EXPORT int comp_group(int value);

/// `isIPC` of the lifecycle scope `scope`: a member of _ELcScope whose class keeps its own
/// property read in C++, anything else by name. GIL held.
RV_EXPORT bool scope_is_ipc(py::handle scope);

/// _LcConfig.GetTargetScope().
RV_EXPORT py::object target_scope();

/// _ILcPhase: the operations C++ calls; the properties answer false (lcFaultView None).
struct RV_EXPORT ILcPhase : basetypes2::ProtAbsSlotsObject {
    virtual py::object HasLcCompFRC(py::object lcCID_, py::object atask_);
    virtual py::object GetLcCompFrcView(py::object lcCID_, py::object atask_);
    /// hasLcAnyFailureState of `self` (the instance of this part) read in C++: 1 or 0 where the
    /// engine's own class answers it, -1 for anything else (ask the property by name). GIL held.
    virtual int AnyFailureFlag(py::handle self);
    /// Whether `self` (the instance of this part) changes through the engine's own _SetLcPhase
    /// (C++ code, no Python code run): false for anything else (asked by name). GIL held.
    virtual bool KeepsOwnChange(py::handle self);
    /// The engine's own change of `self` in two steps: what it asks of the failure and the task
    /// (whose classes may replace what it asks) is asked now, before the caller's locks; the change
    /// itself is made, under the state's lock, when the answer is called (false where the state is
    /// no longer valid). Only for a state that keeps its own change (KeepsOwnChange). GIL held.
    virtual std::function<bool()> PrepareOwnChange(py::handle self, py::handle cid, py::handle flag, py::handle ferr,
                                                   py::handle atask);
};

/// _ILcWarden (class attribute _sgltn: the guard of the process).
struct RV_EXPORT ILcWarden : ILcPhase {
    virtual py::object GGetLcPhase(py::object bBypassApiLock_);
    virtual py::object GSetLcOperationalState(py::object lcCID_, py::object bStartStopFlag_, py::object atask_);
    virtual py::object GSetLcFailure(py::object failedCompID_, py::object frcError_, py::object atask_,
                                     py::object bSkipReply_, py::object bInternalCall_);
    /// AnyFailureFlag for a caller that has just found `self` with exact_warden, no Python code run
    /// since: that question stands for the member's. GIL held.
    virtual int AnyFailureFlagOfExact(py::handle self);
};

/// The parameterless operations of _ILcDelegate, by their names without the leading '_' (one a
/// line, left as it is by clang-format, which rewraps such a list at every pass).
// clang-format off
#define RV_LCDELEGATE_OPS0(X)           \
    X(PxyIsLcDelegateModeNormal)        \
    X(PxyIsLcDelegateModeShutdown)      \
    X(PxyIsLcMonShutdownEnabled)        \
    X(PxyGetLcDelegateOperationMode)    \
    X(PxyIsLcDelegateInfoAvailable)     \
    X(PxyIsLcOperable)                  \
    X(PxyIsLcCoreOperable)              \
    X(PxyIsMainXTaskStarted)            \
    X(PxyIsMainXTaskStopped)            \
    X(PxyIsMainXTaskFailed)             \
    X(PxyIsTaskBoardAvailable)          \
    X(PxyIsTaskBoardFailed)             \
    X(PxyHasLcAnyFailureState)
// clang-format on

/// _ILcDelegate (class attribute _sgltn: the proxy of the process). Every body answers None.
struct RV_EXPORT ILcDelegate : basetypes2::ProtAbsSlotsObject {
#define RV_DECL_OP0(n) virtual py::object n();
    RV_LCDELEGATE_OPS0(RV_DECL_OP0)
#undef RV_DECL_OP0
    /// PxyIsLcDelegateModeNormal as a C++ bool (the engine's proxy reads its mode; this body
    /// converts the Python answer).
    virtual bool ModeNormalFlag();
    /// PxyIsLcDelegateModeShutdown and PxyHasLcAnyFailureState as C++ bools, on the same terms.
    virtual bool ModeShutdownFlag();
    virtual bool AnyFailureStateFlag();
    virtual py::object PxyHasLcCompAnyFailureState(py::object lcCID_, py::object atask_);
    virtual py::object PxyGetCurProxyInfo();
    /// What PxyGetCurProxyInfo's record would view for the calling thread, with every step of
    /// that operation but the record itself: `task` is the viewed task (None: no record) and
    /// `core_main` whether it is the framework main task's record. False: this proxy only
    /// answers with records (the interface's body). Callers make sure that the proxy's class and
    /// instance keep `_PxyGetCurProxyInfo` of the class that implements this.
    virtual bool PxyCurTaskView(py::object& task, bool& core_main);
    virtual py::object PxyGetTaskBoard();
    virtual py::object PxyGetTTaskBoard();
    virtual py::object PxyGetLcFaultView();
    virtual py::object PxyGetLcCompFrcView(py::object lcCID_, py::object atask_);
    virtual py::object PxySetLcOperationalState(py::object lcCID_, py::object bStartStopFlag_, py::object atask_);
    virtual py::object PxyNotifyLcFailure(py::object failedCompID_, py::object frcError_, py::object atask_);
};

/// The classes (valid once lcdecls is imported).
RV_EXPORT py::handle phase_type();
RV_EXPORT py::handle warden_type();
RV_EXPORT py::handle delegate_type();
/// Whether `obj` is an _ILcDelegate.
RV_EXPORT bool is_delegate(py::handle obj);

/// Registers the member table of the engine's proxy class (a C++ subclass of ILcDelegate, its
/// table made for that class alone; `up` turns the class's part into its ILcDelegate part). Set
/// once at load by the proxy's module.
RV_EXPORT void register_delegate_members(NativeMembers& members, ILcDelegate* (*up)(void*));
/// The ILcDelegate part of an instance of exactly the registered proxy class that keeps every
/// member of its table, found without a type look-up; null for anything else.
RV_EXPORT ILcDelegate* exact_delegate(py::handle obj);
/// Members of the registered proxy class's table, by their place in it.
enum ProxyMember : int { kProxyModeNormal = 0 };
constexpr uint64_t proxy_member(ProxyMember m) { return NativeMembers::bit(m); }
/// exact_delegate for a caller that uses only the proxy members `members` (bits of proxy_member).
RV_EXPORT ILcDelegate* exact_delegate(py::handle obj, uint64_t members);

/// Registers the member table of the engine's guard class (a C++ subclass of ILcWarden, its
/// table made for that class alone; `up` turns the class's part into its ILcWarden part). Set
/// once at load by the guard's module.
RV_EXPORT void register_warden_members(NativeMembers& members, ILcWarden* (*up)(void*));
/// The ILcWarden part of an instance of exactly the registered guard class that keeps every
/// member of its table, found without a type look-up; null for anything else.
RV_EXPORT ILcWarden* exact_warden(py::handle obj);

/// The proxy operations asked on every message and step, as bits of `delegate_keeps`.
enum DelegateOp : int { kOpModeShutdown, kOpMode, kOpAnyFailure, kOpModeNormal, kOpCurProxyInfo };
constexpr uint64_t delegate_op(DelegateOp op) { return NativeMembers::bit(op); }
/// Whether the proxy `p` answers every operation of `ops` with _ILcDelegate's own member (the
/// engine's proxy and other C++ subclasses answer through their C++ part); false for a Python
/// override (a subclass's method, an instance attribute): ask it by name. GIL held.
RV_EXPORT bool delegate_keeps(py::handle p, uint64_t ops);
/// delegate_keeps and the proxy's C++ part in one question: the part of `p` when it answers every
/// operation of `ops` with the engine's own member (the registered proxy class's table answers
/// both for an instance of exactly that class), null where they are to be asked by name. GIL held.
RV_EXPORT ILcDelegate* delegate_part(py::handle p, uint64_t ops);

}  // namespace rv::lcdecls
