// Shared-memory tokens of child processes: what other units use of them.
#pragma once

#include <mutex>

#include "rv/sync.hpp"
#include "rv/toolkit.hpp"

namespace rv::pxstchief {

/// The lock that keeps the start of a child process apart from the token operations that
/// talk to the platform's resource tracker (creating, opening and removing a token): a child
/// forked while another thread is inside such an operation would inherit the tracker's lock
/// held and hang at its own first token operation. Take it with rv::LockGuard (GIL held); it
/// is made anew in a forked child, which inherits it held by the starting thread.
RV_EXPORT RankedMutex<std::mutex>& fork_guard();

/// The token class _FwPxsToken, made on its first use (the host's shared memory is imported
/// then). Call with the GIL held and no engine lock taken.
RV_EXPORT py::handle token_class();

}  // namespace rv::pxstchief
