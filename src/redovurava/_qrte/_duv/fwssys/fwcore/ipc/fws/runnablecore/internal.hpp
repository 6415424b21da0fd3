// Shared between the source units of the runnable core (not for other modules).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"

namespace rv::runnablecore::internal {

// Queue passes of a runnable (queues.cpp). Each runs on the runnable's own thread with the
// GIL held and answers the _EExecutionCmdID member it ends with. Callbacks run through the
// runnable's executors and its step evaluation (__EvalXR), found by name on the runnable.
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

/// __ForwardDispatchFilterRequest: false when refused here, else the answer of the runnable's
/// own registry (internal-message filters) or of the dispatcher's runnable, unchanged.
py::object forward_dispatch_filter_request(py::handle self, py::handle dispsieve, py::handle callback, bool add);

/// Binds _SendMessage, _TriggerQueueProc and the private queue and filter operations on the
/// class _AbsRunnable; the main unit calls it from the module's bind function.
void bind_queues(py::module_& m, py::handle cls);

}  // namespace rv::runnablecore::internal
