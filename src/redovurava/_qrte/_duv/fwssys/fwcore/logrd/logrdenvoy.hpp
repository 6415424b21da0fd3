// Log-reader agent: where every log output goes. Today it writes each line straight to the
// console (stdout) in its colour; collecting lines for the log-reader service and its
// sinks comes with that service.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::logrdenvoy {

/// _LogRDEnvoy._GetInstance()._PutLR(lrec, color_=color, logType_=lr_type), looked up on the
/// agent like any caller's (so a replaced _PutLR sees vanilla lines too). Call with the GIL.
RV_EXPORT void put_lr(py::handle lrec, py::handle color, py::handle lr_type);

}  // namespace rv::logrdenvoy
