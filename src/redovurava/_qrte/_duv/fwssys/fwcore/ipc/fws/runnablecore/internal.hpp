// Runnable core, shared between the units of the deliverable (not for other modules): what
// the main unit (the run: thread body, run phase, evaluation, executors, cease mode) offers
// the queue unit, and the queue unit's entry points that the run calls.
//
// Every function runs on the runnable's own thread with the GIL held; `self` is the
// _AbsRunnable (or a subclass) instance.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"

namespace rv::runnablecore::internal {

// ---------------------------------------------------------------------------------------
// Offered by the main unit (runnablecore.cpp)

/// Where __EvalXR runs the lifecycle operation-mode check (its `bCheckBefore_`).
enum class ModeCheck { kNone, kBefore, kAfter };

/// __EvalXR: runs `executor` (none: takes `xres`), with the mode check where asked, the
/// error processing unless skipped, and sets the task state the command implies. A none
/// `abort_state` is eProcessingAborted. Returns the _EExecutionCmdID member.
py::object eval_xr(py::handle self, py::handle executor, py::handle xres, ModeCheck check,
                   py::handle abort_state = py::none(), bool skip_err_proc = false);

/// __ClearCurUserError: true when the next callback may start error-free.
bool clear_cur_user_error(py::handle self);

/// The executor of the callback tag with value `tag` (a bit of _ERblApiFuncTag); none when
/// the runnable has none (or is cleaned up).
py::object api_executor(py::handle self, int tag);

/// Whether `entry` is an _ARBackLogItem of the class itself (its sort key is its own).
bool is_plain_entry(py::handle entry);

/// The execution commands (_EExecutionCmdID members) and their test.
enum Cmd : int { kAbort = -1, kCancel = 0, kStop = 1, kContinue = 2 };
py::object exec_cmd(Cmd c);
bool is_cmd(py::handle xcmd, Cmd c);

// ---------------------------------------------------------------------------------------
// Offered by the queue unit (runnablecore/queues.cpp).
//
// Entries: the external queue holds _ARBackLogItem entries (what _PushMessage queues); the
// internal queue holds the messages themselves (what _SendMessage queues), and a pass hands
// each to procInternalMsg with a None callback.

/// __ExecuteAutoManagedExtQueue: stand-alone (`combined` false: waits, returns only when the
/// run phase is to end) or once per run cycle (`combined` true: what is queued now).
py::object execute_auto_managed_ext_queue(py::handle self, bool combined);
/// __ExecuteCustomManagedIntQueue: one call of procInternalQueue.
py::object execute_custom_managed_int_queue(py::handle self);
/// __ExecuteAutoManagedIntQueue: procInternalMsg once per message queued at its start;
/// `processed` (when given) receives the number of messages handed to the callback.
py::object execute_auto_managed_int_queue(py::handle self, long long* processed = nullptr);

/// _DispatchFilter._CreateDefaultDispatchFilter for the receiver `receiver_id` (none with
/// messaging disabled or when that filter is not valid).
py::object create_default_dispatch_filter(py::handle receiver_id);
/// __ForwardDispatchFilterRequest: false when refused here, else the truth of the answer
/// of the runnable's own registry (internal-message filters) or of the dispatcher's runnable.
bool forward_dispatch_filter_request(py::handle self, py::handle dispsieve, py::handle callback, bool add);

/// Binds _SendMessage, _TriggerQueueProc and the private queue and filter operations on
/// _AbsRunnable (called by the main unit's bind function after the class is complete).
void bind_queues(py::module_& m, py::handle rbl_cls);

}  // namespace rv::runnablecore::internal
