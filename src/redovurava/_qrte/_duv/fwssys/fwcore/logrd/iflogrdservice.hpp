// Log-reader service interface: the log-reader service as the log-reader agent and the
// lifecycle manager see it.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::iflogrdservice {

/// _ILogRDService's C++ part: no state. Its operations answer None; implementations override
/// them (the engine's own service in C++ and by name, Python classes by name).
struct RV_EXPORT ILogRDService {
    virtual ~ILogRDService();
};

/// The class _ILogRDService (valid once iflogrdservice is imported).
RV_EXPORT py::handle service_type();

/// The C++ entry points of an implementing class, called for its exact instances.
struct ExactOps {
    void (*add_lr)(py::handle self, py::handle line);
    void (*flush_backlog)(py::handle self, py::handle backlog, py::handle hl);
    void (*end_run)(py::handle self);
};
/// Registers `cls` (its exact instances) with its entry points: once, at its module's load.
RV_EXPORT void register_exact(py::handle cls, ExactOps ops);

/// _AddLR(line) and _FlushBacklog(backlog, hl) of service `svc`, by position: through the
/// registered entry points for an exact instance of a registered class, by name otherwise.
RV_EXPORT void add_lr(py::handle svc, py::handle line);
RV_EXPORT void flush_backlog(py::handle svc, py::handle backlog, py::handle hl);
/// The end of the run of service `svc`: its sinks end as its teardown ends them (the TCP viewer
/// gets what is left and sees the end of its stream; the log file is closed), also where no
/// teardown ran (a failed run); nothing where they ended already. Through the registered entry
/// point for an exact instance of a registered class; nothing for any other service.
RV_EXPORT void end_run(py::handle svc);

}  // namespace rv::iflogrdservice
