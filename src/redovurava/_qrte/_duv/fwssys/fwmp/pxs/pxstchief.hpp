// Shared-memory tokens of child processes: what other units use of them.
#pragma once

#include "rv/toolkit.hpp"
#include "rv/turn.hpp"

namespace rv::pxstchief {

/// The guard that keeps the start of a child process apart from the token operations that
/// talk to the platform's resource tracker (creating, opening and removing a token): a child
/// forked while another thread is inside such an operation would inherit the tracker's lock
/// held and hang at its own first token operation. It is a turn, no lock: claimed for the
/// scope by one thread at a time (another thread's claim is waited for with the GIL released;
/// on the main thread a raising signal handler ends the wait with py::error_already_set), it
/// runs the platform's code holding nothing, and what that code runs in turn on the claiming
/// thread (a signal handler, a finaliser) goes into the claim with its own token operations
/// and starts. Made with the GIL held; made anew in a forked child.
class RV_EXPORT ForkGuard {
public:
    ForkGuard();
    /// Ends the claim; the outermost one's end removes the tokens whose removal another thread
    /// left to it (a removal waits for no other thread's claim).
    ~ForkGuard();
    ForkGuard(const ForkGuard&) = delete;
    ForkGuard& operator=(const ForkGuard&) = delete;

private:
    TurnClaim claim_;
};

/// Raises RuntimeError where the calling thread is inside a token operation (code that it ran on
/// that thread, a signal handler or a finaliser, asks for the start): a child forked then would
/// inherit the platform's resource tracker lock held, and a spawned one would ask the tracker
/// from within its own call. GIL held.
RV_EXPORT void refuse_start_inside_token_talk();

/// Whether the calling thread holds the fork guard (GIL held).
RV_EXPORT bool fork_guard_held_here();

/// The token class _FwPxsToken, made on its first use (the host's shared memory is imported
/// then). Call with the GIL held and no engine lock taken.
RV_EXPORT py::handle token_class();

}  // namespace rv::pxstchief
