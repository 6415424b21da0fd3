// Framework thread: what the units of the corethread deliverable share (not for other
// modules). The main unit (corethread.cpp) has the thread object, its start, stop, join,
// messages, lifecycle hooks, clean-up and binding; the unit construction.cpp its construction
// (corethread/construction.hpp: what the two share); the unit xtask.cpp has the XTask execution (the
// private operations that run an XTask's phases and _XTaskApiExecutor).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "rv/native.hpp"

namespace rv::corethread {

// --- given by the main unit ------------------------------------------------------------

/// The members of _CoreThread that the C++ steps of both units stand in for: the task members
/// (acoretask::TaskMember) and then the thread's own. The steps run the class's other
/// internals directly: the table answers for the exact class only (a subclass is asked by name).
enum Member : int {
    kStartTask = acoretask::kTaskMemberCount,
    kPrivStartTask,
    kCreateThread,
    kSendMessage,
    kMonitoring,
    kStateField,
    kBadgeField,
    kErrorField,
    kHostThreadField,
    kXCard,
    kApiGuide,
    kExecutors,
    kPrivInCeaseMode,
    kInCeaseMode,
    kIncRunNumber,
    kModeCheck,
    kProcErrors,
    kCanceling,
    kFailed,
    kPendingStop,
    kPendingCancel,
    kDelegateSet,
    kPropagate,
    kValidQuery,
    kProfileQuery,
    kSendOperator,
    kTerminating,
    kTerminated,
    kCeaseCapable,
    kLcOperable,
    kSetUpHandler,
    kForeignListener,
    kOnTENotification,
};
extern NativeMembers g_members;
constexpr uint64_t bit(int m) { return NativeMembers::bit(m); }

/// lcDynamicTLB of thread `self`: read in C++ while the thread keeps the task members, by name
/// otherwise.
py::object dyn_block(py::handle self);
/// __isCeaseCapable, __lcCeaseState, __isInLcCeaseMode, _CreateCeaseTLB and
/// __UpdateCeaseTLB of thread `self`.
bool is_cease_capable(py::handle self);
py::object lc_cease_state(py::handle self);
bool is_in_lc_cease_mode(py::handle self);
py::object create_cease_tlb(py::handle self, bool ending);
void update_cease_tlb(py::handle self, bool ending);

/// _GetLcCompID of thread `self`.
py::object lc_comp_id(py::handle self);
/// __logPrefix of thread `self`.
py::object log_prefix(py::handle self);

/// Holding _tstMtx: takes what is in the start semaphore slot __s out, clears the slot and,
/// when it was a semaphore, gives it (once). Answers whether one was given.
bool give_pending_start_sem(py::handle self);

/// _XTaskExecutorTable._GetApiExecutor of the thread's table (None without a table).
py::object api_executor(py::handle self, py::handle fid);

/// __xtors of thread `self`: its executor table, made at the first read of a thread driving an
/// XTask (an executor for each phase its API guide provides); None without one.
py::object executor_table(py::handle self);

// --- given by the xtask unit -----------------------------------------------------------

/// Binds _XTaskApiExecutor in `m` and the XTask execution's private operations on the
/// class `cls` (_CoreThread). Called by the module's bind function after _CoreThread is bound.
void bind_xtask(py::module_& m, py::handle cls);

/// The class _XTaskApiExecutor.
py::handle xtask_api_executor_type();
/// A new executor as `_XTaskApiExecutor(apiGuide_, fid_, xcpHdlr_)` makes it: its constructor run
/// in C++ while the class keeps its own `__init__`, the class called otherwise.
py::object new_xtask_api_executor(py::handle apiGuide, py::handle fid, py::handle xcpHdlr);

/// __ExecuteXTask: runs the driven XTask's phases on the calling thread, settles the final
/// condition and at its end gives a start semaphore still in __s.
void execute_xtask(py::handle self);

/// __GetProcessingFeasibility with `errLog_` (None: no entry).
py::object processing_feasibility(py::handle self, py::handle errLog_);

/// What a failed construction hands to __CleanUpOnCtorFailure (null handles: not given).
struct CtorParts {
    py::handle tskError{}, terrCIF{}, tskBadge{}, utr{}, fwthrdPrf{}, ma{}, md{};
};
/// __CleanUpOnCtorFailure.
void clean_up_on_ctor_failure(py::handle self, const CtorParts& parts);

}  // namespace rv::corethread
