// The public interface layer: what applications import. It grows with the engine; for
// now it holds the public enumerations that the engine converts from.
#include "rv/toolkit.hpp"

RV_MODULE(m) {
    m.doc() = "Public interface of the task framework.";
    // The result an application's phase callback returns; values agree with the engine's
    // execution command ids.
    rv::ClassBuilder(m, "EExecutionCmdID", rv::host("enum", "IntEnum"))
        .member("eAbortOrFailed", -1)
        .member("eCancelOrNOK", 0)
        .member("eStopOrNOK", 1)
        .member("eContinueOrOK", 2)
        .unique()
        .finish();
}
