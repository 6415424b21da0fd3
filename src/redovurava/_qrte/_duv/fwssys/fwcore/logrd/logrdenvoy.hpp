// Log-reader agent: the process-wide singleton through which every printed log line passes.
// It collects the lines while a framework starts, then hands them and every later line to the
// log-reader service, or prints them on a console sink of its own, or drops them.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::logrdenvoy {

/// _LogRDEnvoy._GetInstance()._PutLR(lrec, color_=color, logType_=lr_type): in C++ while the
/// agent's class keeps its own _PutLR, else looked up on the agent like any caller's (so a
/// replaced _PutLR sees vanilla lines too). Call with the GIL.
RV_EXPORT void put_lr(py::handle lrec, py::handle color, py::handle lr_type);

/// The end of a framework run (its join, once the run's last summary is out): the sinks of the
/// attached log-reader service end their run (iflogrdservice::end_run), so that a TCP viewer sees
/// the end of its stream after a failed run as after any other. Nothing while no service is
/// attached. Takes the agent's lock; the caller holds no engine lock. GIL held.
RV_EXPORT void end_of_run();

/// The runtime configuration's class (_CoreRteConfig), registered by its module at load: the
/// agent fetches the configuration from it when it starts collecting.
RV_EXPORT void set_rte_config_class(py::handle cls);

}  // namespace rv::logrdenvoy
