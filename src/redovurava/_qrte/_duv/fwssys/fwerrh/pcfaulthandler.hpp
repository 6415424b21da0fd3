// Process error handler _PcFaultHandler: the error-handling base of framework tasks and
// runnables, on the lifecycle client. Today's scope: set-up with the owner's data mutex,
// booking of error entries, the evaluation after a callback (which asks the owner's
// _ProcErrorHandlerCallback), and the clean-up.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"

namespace rv::pcfaulthandler {

/// Values of _EPcFaultHandlerCBID.
enum CallbackID : int {
    kAbortTaskDueToUnexpectedCall = 3041,
    kProcessCoreMainLcFailure = 3052,
    kProcessObservedForeignFatalErrors = 3061,
    kAbortTaskDueToLcFailure = 3071,
};

/// The handler's state; all None while the handler is not set up (`ma` is the owner's data
/// mutex, not owned). Every member runs with the GIL held; bookings take `ma`.
struct RV_EXPORT PcFaultHandler : lcdelegateclient::LcDelegateClient {
    py::object ma = py::none();       ///< the owner's data mutex, present while set up
    py::object own = py::none();      ///< the own current error entry
    py::object foreign = py::none();  ///< list of pending foreign fatal errors (a listener only)

    /// This class's _CleanUp (a subclass that extends the clean-up calls it from its own):
    /// drops the handler's state, then the lifecycle client's.
    void clean_up();
};

/// The class _PcFaultHandler and the member of _EPcFaultHandlerCBID of `id` (valid once
/// pcfaulthandler is imported).
RV_EXPORT py::handle handler_type();
RV_EXPORT py::object callback_id(CallbackID id);

}  // namespace rv::pcfaulthandler
