// The public interface layer as the engine's C++ classes see it: the interface classes
// that engine classes derive from.
#pragma once

#include "rv/toolkit.hpp"

namespace quarvex {

/// ITask: the public task interface, the base of the engine's task interface.
struct RV_EXPORT ITask {
    virtual ~ITask();
};

/// IRCTask: the public interface of an application's callback-driven (rc) task object. The
/// engine keeps such objects and tests for the interface; it calls nothing on it yet.
struct RV_EXPORT IRCTask {
    virtual ~IRCTask();
};

/// IRCCommTask: the rc task that also exchanges messages.
struct RV_EXPORT IRCCommTask : IRCTask {};

/// ITaskProfile: the read-only view of a task's configuration (its fourteen queries are
/// plain attributes read by name; the interface itself answers None).
struct RV_EXPORT ITaskProfile {
    virtual ~ITaskProfile();
};

/// ILcFailure: the public lifecycle failure (its text, error message and error code). The
/// engine's failure record derives from it; the interface itself answers None and "".
struct RV_EXPORT ILcFailure {
    virtual ~ILcFailure();
};

/// IPayload: the public payload interface (named parameters in a container). Its operations
/// are virtual so that C++ callers reach a Python implementation through the trampoline;
/// its read-only properties (`isValidPayload`, `isMarshalingRequired`,
/// `isCustomMarshalingRequired`, `numParameters`) are plain attributes read by name. The
/// interface itself answers None (False for the parameter test).
struct RV_EXPORT IPayload {
    virtual ~IPayload();
    virtual bool IsIncludingParameter(py::object paramkey_);
    virtual py::object GetParameter(py::object paramkey_);
    virtual py::object DetachContainer();
};

/// IXPayload: the public payload as the runnable's queue entries test it; a payload
/// interface (IPayload) with nothing of its own.
struct RV_EXPORT IXPayload : IPayload {
    ~IXPayload() override;
};

/// IMessageHeader and IMessage: the public message and its header as a receiving task's
/// callback sees them (read-only views). The interfaces answer None (False for the tests).
struct RV_EXPORT IMessageHeader {
    virtual ~IMessageHeader();
};
struct RV_EXPORT IMessage {
    virtual ~IMessage();
};

}  // namespace quarvex
