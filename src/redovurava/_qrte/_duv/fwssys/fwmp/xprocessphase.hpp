// Process state of one child process: the state ids _EPState and the state holder
// _XProcessPhase, which reads and sets the state under its mutex and compares it with the
// aliveness of the platform process each time.
#pragma once

#include <optional>

#include "rv/toolkit.hpp"
#include "rv/turn.hpp"

namespace rv::xprocessphase {

/// Values of _EPState.
enum PState : int { kPInitialized = 30, kPRunning = 31, kPDone = 32, kPFailed = 33, kPTermByCmd = 34 };

/// The _EPState class and its member of `value` (valid once xprocessphase is imported).
RV_EXPORT py::handle pstate_class();
RV_EXPORT py::handle pstate(PState value);

/// Started: after ePInitialized; terminated: after ePRunning (read from the member's value).
RV_EXPORT bool is_started(py::handle state);
RV_EXPORT bool is_terminated(py::handle state);

/// The _XProcessPhase class.
RV_EXPORT py::handle phase_class();

/// Claims, for the life of the scope, the turn under which the engine asks a platform process
/// about its end: `is_alive`, `exitcode`, `close` and `start` (which asks every child the platform
/// lists, none of them the engine's: UnlistedStart). The platform's process objects keep no lock
/// of their own around that question, and under the forkserver the answer is read from a pipe: two
/// threads asking at once could both see the end, and the one that reads the pipe empty records
/// exit code 255 for the child. So the engine's asks of one process go one at a time: a thread
/// that finds another's ask of it under way waits for its end with the GIL released. The turn is
/// no lock: the platform's code runs holding none, and so does what it runs in turn (a signal
/// handler of the application on the main thread, a collection's __del__). Only a process that
/// answers the asked members with the platform's own (its class's, through the host's process
/// base) is asked in the turn: a subclass's or a stand-in's replacement is the application's code,
/// asked with no turn. An ask nested in this thread's own goes on at once. Made with the GIL held
/// (on the main thread a raising signal handler ends the wait with py::error_already_set); the
/// table of turns is made anew in a forked child.
class RV_EXPORT PlatformAsk {
public:
    enum Member : uint64_t { kIsAlive = 1, kExitCode = 2, kClose = 4, kStart = 8 };
    /// Claims the turn of `process` while it answers every member of `members` with the
    /// platform's own; without `wait`, only when no other thread's ask is under way (refused()
    /// tells that it was not had: the process is not to be asked then).
    PlatformAsk(py::handle process, uint64_t members, bool wait = true);
    bool refused() const { return refused_; }
    ~PlatformAsk();
    PlatformAsk(const PlatformAsk&) = delete;
    PlatformAsk& operator=(const PlatformAsk&) = delete;
    /// Whether the calling thread is inside one of its own asks (of any process) in the turn.
    static bool under_way_here();

private:
    std::optional<KeyedTurnClaim> claim_;
    bool refused_ = false;
};

/// For the life of the scope, in which the engine starts platform process `process`: at its end
/// (also by an exception) the process is taken out of the platform's module-level set of active
/// children, which every `multiprocessing.active_children()` and every platform `start()` walks,
/// polling each child it lists with no lock (so the application's own calls and threads). The
/// engine's child is asked about its end, closed and reaped by the engine's own asks alone (under
/// PlatformAsk): listed, it would be polled beside them, and a walk that had listed it before the
/// engine closed it (the close empties the process's handle before it takes it out of the set)
/// raised AttributeError in the application's call, or read the pipe of the next child given the
/// closed child's descriptor (that child's pid read as 0). Take it within the engine's child guard,
/// so that no other start of the engine walks the set while it holds the child; only a thread
/// switch inside the platform's start, after its last step, lets another thread's walk list it
/// once. Taken with the GIL.
class RV_EXPORT UnlistedStart {
public:
    explicit UnlistedStart(py::handle process) : process_(process) {}
    ~UnlistedStart();
    UnlistedStart(const UnlistedStart&) = delete;
    UnlistedStart& operator=(const UnlistedStart&) = delete;

private:
    py::handle process_;
};

}  // namespace rv::xprocessphase
