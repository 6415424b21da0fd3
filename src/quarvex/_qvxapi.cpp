// The public interface layer: what applications import. It grows with the engine; for
// now it holds the public enumerations that the engine converts from.
#include "rv/toolkit.hpp"

namespace rv::qvxapi {
namespace {

void bind_enums(py::module_& m) {
    // The result an application's phase callback returns; values agree with the engine's
    // execution command ids.
    ClassBuilder(m, "EExecutionCmdID", host("enum", "IntEnum"))
        .member("eAbortOrFailed", -1)
        .member("eCancelOrNOK", 0)
        .member("eStopOrNOK", 1)
        .member("eContinueOrOK", 2)
        .unique()
        .finish();
}

}  // namespace

RV_MODULE(m) {
    m.doc() = "Public interface of the task framework.";
    bind_enums(m);
}

}  // namespace rv::qvxapi
