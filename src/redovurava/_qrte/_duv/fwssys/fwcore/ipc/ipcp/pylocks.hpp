// The platform's lock types under the engine's names: _PyRLock (re-entrant lock),
// _PySemaphore and _PyBoundedSemaphore. Native types with the host's interface (acquire
// with blocking and timeout, release, context manager, the host's refusals), defined once
// in the library and exposed by lockresb, taskkit and logdecls; their __module__ is
// lockresb's. C++ code takes and gives them through the functions below, without a Python
// call: an uncontended take is a few atomic operations with the GIL kept; a wait releases
// the GIL (rv::wait_until) and, on the main thread, lets a raising signal handler end it
// (the lock is then not taken).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "rv/lockorder.hpp"
#include "rv/sync.hpp"
#include "rv/toolkit.hpp"

namespace rv::pylocks {

/// The mutex and condition variable of a lock's waits (waited on only through rv::wait_until,
/// the toolkit's wait).
struct WaitCore {
    std::mutex m;
    std::condition_variable cv;
};

/// What a waiting take and a wake-up share. `abandoned`: the owner of the lock object has
/// dropped it; waiters return without the lock, later takes that would block fail at once.
/// The wait core is made by the first wait (most locks are never waited for): a waiter counts
/// itself in `waiters`, makes or finds the core, then tests the lock under the core's mutex; a
/// waker changes the lock's state, then wakes through the core if there is one. Both sides use
/// sequentially consistent operations, so a waker that finds no core had changed the state
/// before the waiter's test, which therefore sees the change.
struct WaitState {
    std::atomic<WaitCore*> core{nullptr};
    std::atomic<int> waiters{0};
    std::atomic<bool> abandoned{false};

    WaitState() = default;
    WaitState(const WaitState&) = delete;
    WaitState& operator=(const WaitState&) = delete;
    ~WaitState() { delete core.load(); }
};

/// A re-entrant lock: held by the thread whose runtime id is `owner` (0: free), `count`
/// times (read and written by the owner only). Kept apart from the toolkit's RecursiveLock
/// (rv/sync.hpp), which the engine's C++ state uses: this is the Python-visible lock type, with
/// the host's contract (owner as the thread's runtime id, also for threads Python code starts;
/// a count of waiters that tests read; abandonment that wakes every waiter with false when
/// its resource is cleaned up; the condition-variable protocol), and its uncontended take is
/// a compare-and-exchange with the GIL kept: 46 ns against 108 ns for threading.RLock
/// (`make bench`, "_PyRLock acquire+release vs RLock").
struct RLock : WaitState {
    std::atomic<long long> owner{0};
    long long count = 0;
    lockorder::Rank rank = lockorder::Rank::none;  // its place in the engine's lock order
};

/// A counting semaphore; `bound` is the initial value of a bounded one, else -1.
struct Semaphore : WaitState {
    std::atomic<long long> value{0};
    long long bound = -1;
};

/// The types (created on first use; call with the GIL held).
RV_EXPORT py::handle rlock_type();
RV_EXPORT py::handle semaphore_type();
RV_EXPORT py::handle bounded_semaphore_type();

/// New objects of the types.
RV_EXPORT py::object new_rlock();
/// A new _PyRLock at `rank` in the engine's lock order (rv/lockorder.hpp).
RV_EXPORT py::object new_rlock(lockorder::Rank rank);
RV_EXPORT py::object new_semaphore(long long value);
RV_EXPORT py::object new_bounded_semaphore(long long value);

/// The native state of `o` when it is one of the types (or a subclass), else null.
RV_EXPORT RLock* as_rlock(py::handle o);
RV_EXPORT Semaphore* as_semaphore(py::handle o);

/// Wakes the waiters (one, or all) of a lock or semaphore.
RV_EXPORT void wake(WaitState& s, bool all);
/// Drops the lock for good: every waiter returns without it (see WaitState::abandoned).
RV_EXPORT void abandon(WaitState& s);

/// Takes `l` for the calling thread without waiting; true when taken (re-entrant).
inline bool rlock_try(RLock& l, long long me) {
    if (l.owner.load(std::memory_order_relaxed) == me) {
        ++l.count;
        return true;
    }
    lockorder::taking(&l, l.rank);
    long long free = 0;
    if (l.owner.compare_exchange_strong(free, me)) {
        l.count = 1;
        lockorder::taken(&l, l.rank);
        return true;
    }
    return false;
}

/// Takes `l`, waiting until `deadline` when it is held by another thread (GIL held on
/// entry and return, released while waiting). False when the deadline passed or the lock
/// was abandoned; py::error_already_set from a raising signal handler.
RV_EXPORT bool rlock_acquire_wait(RLock& l, long long me, const Deadline& deadline);

inline bool rlock_acquire(RLock& l, const Deadline& deadline = Deadline(), bool blocking = true) {
    const long long me = taskkit::cur_thread_runtime_id();
    if (rlock_try(l, me)) return true;
    if (!blocking || l.abandoned.load(std::memory_order_relaxed)) return false;
    return rlock_acquire_wait(l, me, deadline);
}

/// Whether a read of state written only under `l` (and with the GIL) may leave `l` untaken: `l`
/// is free or held by the thread whose runtime id is `me`. A free lock counts as taken for the
/// engine's lock order (the read stands for a take that may block).
inline bool rlock_free_or_mine(const RLock& l, long long me) {
    const long long who = l.owner.load();
    if (who == 0) lockorder::taking(&l, l.rank);
    return who == 0 || who == me;
}
/// rlock_free_or_mine for the calling thread, whose runtime id `me()` answers: asked only when
/// some thread holds `l` (a free lock's answer reads no thread id).
inline bool rlock_free_or_mine(const RLock& l, long long (*me)()) {
    const long long who = l.owner.load();
    if (who != 0) return who == me();
    lockorder::taking(&l, l.rank);
    return true;
}

/// Whether `l` is held by no thread (a reading of the moment).
inline bool rlock_free(const RLock& l) { return l.owner.load(std::memory_order_acquire) == 0; }

/// Gives `l` once for the thread whose runtime id is `me`; false (nothing changes) when that
/// thread does not hold it.
inline bool rlock_release(RLock& l, long long me) {
    if (l.owner.load(std::memory_order_relaxed) != me) return false;
    if (--l.count == 0) {
        l.owner.store(0);
        if (l.waiters.load() > 0) wake(l, false);
        lockorder::given(&l, l.rank);  // after the wake: the step after a last give may take long
    }
    return true;
}

/// Gives `l` once; false (nothing changes) when the calling thread does not hold it.
inline bool rlock_release(RLock& l) { return rlock_release(l, taskkit::cur_thread_runtime_id()); }

/// Places the _PyRLock `lock` (ignored when it is another object) at `rank` in the engine's lock
/// order (rv/lockorder.hpp); set once, right after the lock is made.
RV_EXPORT void set_rank(py::handle lock, lockorder::Rank rank);

/// At the entry of a function that needs the _PyRLock `lock` held by the calling thread: a report
/// naming `func` when it is not, as rv::assert_held reports (a lock without a rank, another lock
/// object or None is not checked). One predictable branch when not checking.
inline void assert_held(py::handle lock, const char* func = __builtin_FUNCTION()) {
    if (__builtin_expect(lockorder::g_entry_checks, false))
        if (const RLock* l = as_rlock(lock)) lockorder::assert_holds(l, l->rank, func);
}

/// The one scoped hold of a re-entrant lock object: a _PyRLock is taken natively (the GIL
/// released only to block), another lock object through its `acquire()` / `release()`; None
/// takes nothing. Keeps the lock object, so a clean-up meanwhile drops nothing that is held;
/// released once on every way out (a failed release is reported as unraisable).
class RLockHold {
public:
    explicit RLockHold(py::object lock) : lock_(std::move(lock)) {
        if (lock_.is_none()) return;
        native_ = as_rlock(lock_);
        if (native_)
            held_ = rlock_acquire(*native_);
        else
            held_ = (lock_.attr("acquire")(), true);
    }
    ~RLockHold() {
        if (!held_) return;
        run_reporting_unraisable(__func__, [&] {
            if (native_)
                rlock_release(*native_);
            else
                lock_.attr("release")();
        });
    }
    bool held() const { return held_; }
    RLockHold(const RLockHold&) = delete;
    RLockHold& operator=(const RLockHold&) = delete;

private:
    py::object lock_;
    RLock* native_ = nullptr;
    bool held_ = false;
};

inline bool sem_try(Semaphore& s) {
    long long v = s.value.load(std::memory_order_relaxed);
    while (v > 0)
        if (s.value.compare_exchange_weak(v, v - 1)) return true;
    return false;
}

/// Takes a permit, waiting until `deadline` (rules of rlock_acquire_wait).
RV_EXPORT bool sem_acquire_wait(Semaphore& s, const Deadline& deadline);

inline bool sem_acquire(Semaphore& s, const Deadline& deadline = Deadline(), bool blocking = true) {
    if (sem_try(s)) return true;
    if (!blocking || s.abandoned.load(std::memory_order_relaxed)) return false;
    return sem_acquire_wait(s, deadline);
}

/// Gives `n` permits; false (nothing changes) when a bounded semaphore would rise above
/// its bound.
inline bool sem_release(Semaphore& s, long long n = 1) {
    long long v = s.value.load(std::memory_order_relaxed);
    do {
        if (s.bound >= 0 && v + n > s.bound) return false;
    } while (!s.value.compare_exchange_weak(v, v + n));
    if (s.waiters.load() > 0) wake(s, n > 1);
    return true;
}

/// Raises the host's error of a refused release: RuntimeError for a lock that the caller
/// does not hold, ValueError for a bounded semaphore at its bound.
[[noreturn]] RV_EXPORT void raise_rlock_not_owned();
[[noreturn]] RV_EXPORT void raise_released_too_often();

}  // namespace rv::pylocks
