// Waits and locks of the engine. Every blocking call in C++ (lock take, semaphore, queue
// pop, task start handshake, join, sleep) goes through these helpers; no module hand-rolls
// a wait.
//
// Lock order (deadlock freedom rests on it):
//   1. Never block while holding the GIL: the helpers release it around every wait.
//   2. A wait mutex (the std::mutex beside a condition variable, see wait_until, Event) is
//      taken after the GIL or without it, and never held while taking the GIL: its
//      critical sections are short and run no Python code.
//   3. A lock taken with take_lock/take_lock_until/LockGuard may be held while running Python code (with
//      the GIL): nobody waits for it holding the GIL, so its holder can always get the GIL.
//      Take it only through these helpers, never with a plain m.lock() under the GIL.
//
// Signals: on the main thread, waits run in short slices and call the signal handlers
// between slices (with the GIL, wait mutex not held). A handler that raises (the default
// SIGINT handler raises KeyboardInterrupt) ends the wait: it throws py::error_already_set
// with the GIL held, the wait mutex not held and the wait's condition not consumed. A
// handler that returns lets the wait go on. Other threads never run signal handlers. A wait
// that blocked runs the handlers before it answers that its deadline passed, also when the
// deadline was shorter than one slice.
//
// State waits: a thread that waits for a state kept elsewhere (a task's state, a lifecycle
// mode, a monitor's flags) calls wait_state with a predicate; whoever changes such a state
// calls signal_state_change, which wakes every state wait to ask its predicate again. A wait
// whose predicate reads only the state of one object (a task's cyclic pause reads its own
// task's state) waits keyed on that object (wait_state_on), and the change of such a state is
// signalled keyed on it (signal_state_change(key)): a keyed signal wakes the waits on that key
// and every unkeyed wait, an unkeyed signal wakes every wait; so the change of one task's state
// does not wake the pauses of all other tasks (each of which would take the GIL to ask).
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rv/lockorder.hpp"
#include "rv/toolkit.hpp"

namespace rv {

/// The point on the monotonic clock at which a wait gives up, or never.
class RV_EXPORT Deadline {
public:
    using clock = std::chrono::steady_clock;

    /// Never passes (an untimed wait).
    Deadline() = default;
    static Deadline never() { return Deadline(); }
    /// `seconds` from now; negative, NaN or beyond a century means never; 0 has passed.
    static Deadline in(double seconds);
    /// From a timeout given by Python: None or negative means never, otherwise a number
    /// of seconds (NaN raises ValueError, a non-number TypeError). Call with the GIL.
    static Deadline from_timeout(py::handle timeout);

    bool forever() const { return forever_; }
    /// The deadline's time point (meaningless when forever()).
    clock::time_point when() const { return when_; }
    bool passed() const { return !forever_ && clock::now() >= when_; }
    /// Seconds left (0 once passed, infinity when forever()).
    double remaining() const;

private:
    bool forever_ = true;
    clock::time_point when_{};
};

// ---------------------------------------------------------------------------------------
// The exit gate: the interpreter's finalisation never runs beside an engine thread that runs
// engine code.
//
// Once the interpreter's exit has waited for its non-daemon threads, the threads that the engine
// made and that still run (left behind at a shutdown, or daemon threads) would go on running
// Python beside the finalisation, which frees the objects they use; and the host ends such a
// thread with a forced unwind at its next GIL take, which runs the destructors of the engine's
// frames (reference drops) without the GIL. So every engine-made thread is counted while it runs
// engine code (an EngineThread in its target): it is not counted while it waits with the GIL
// released (NoGil) or runs application code (call_app). The engine's exit hook
// (close_exit_gate, registered with the host's atexit at the engine's first load, so that it runs
// after the wait for the non-daemon threads and before the finalisation) closes the gate and
// waits, within a bound, until no engine thread is counted. From then on an engine-made thread parks for good where it
// would run engine code again: at the end of a GIL-released wait, on its way back from
// application code, and at a public call's entry (EngineEntry). A thread that the host ends
// inside application code parks in call_app instead of unwinding through engine frames. A parked
// thread holds what it holds until the process is gone; it never takes the GIL again.

/// Marks the calling thread as made by the engine for the life of the scope: the first thing in
/// the C++ target of every thread the engine starts. GIL held.
class RV_EXPORT EngineThread {
public:
    EngineThread();
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;
};

/// Marks an entry into engine code that application code may make on an engine thread (the
/// public calls: the interface package's functions and the members of the public classes, bound
/// through public_members and public_entry below) for the life of the scope: the thread is
/// counted again meanwhile, and parks at once when the gate has closed. Costs a check of the
/// thread's mark where the thread is counted already (engine code). GIL held.
class RV_EXPORT EngineEntry {
public:
    EngineEntry();
    ~EngineEntry();
    EngineEntry(const EngineEntry&) = delete;
    EngineEntry& operator=(const EngineEntry&) = delete;

private:
    bool entered_;
};

namespace gate_detail {
/// The call signature of a callable's type (a function pointer's, a function object's call
/// operator's): wrap(f) answers a function object of that signature that calls `f` under an
/// EngineEntry (its call operator const when the callable's is).
template <class T>
struct CallOf : CallOf<decltype(&T::operator())> {};
template <class R, class... A>
struct CallOf<R (*)(A...)> {
    template <class F>
    static auto wrap(F f) {
        return [f = std::move(f)](A... a) -> R {
            EngineEntry entry;
            return f(std::forward<A>(a)...);
        };
    }
};
template <class C, class R, class... A>
struct CallOf<R (C::*)(A...) const> : CallOf<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallOf<R (C::*)(A...)> {
    template <class F>
    static auto wrap(F f) {
        return [f = std::move(f)](A... a) mutable -> R {
            EngineEntry entry;
            return f(std::forward<A>(a)...);
        };
    }
};
}  // namespace gate_detail

/// `f` (a function pointer or a function object of one call signature, not a generic lambda) as a
/// function object of the same parameters and result whose every call runs under an EngineEntry:
/// a member of a class handed to application code, for the binding layer to bind.
template <class F>
auto entered(F&& f) {
    return gate_detail::CallOf<std::decay_t<F>>::wrap(std::decay_t<F>(std::forward<F>(f)));
}

/// c_entry under an EngineEntry: the body of a member that the host calls directly (a PyMethodDef
/// entry, a getter) of a class handed to application code.
template <class Body>
PyObject* public_entry(Body&& body) noexcept {
    EngineEntry entry;
    return c_entry(std::forward<Body>(body));
}

/// Binds the members of a class handed to application code through its binder `b` (a py::class_,
/// a ClassBuilder, or a binder of their kind that is passed by value): def, def_static,
/// def_property_readonly, def_property and def_init hand their functions to `b` made `entered`, so
/// that a call from application code on an engine thread counts as engine code (see the exit gate
/// above); function() makes such a function object for a member set by hand (a getter of an
/// interface's own property object).
template <class B>
class PublicMembers {
public:
    explicit PublicMembers(B b) : b_(std::forward<B>(b)) {}

    template <class F, class... Extra>
    PublicMembers& def(const char* name, F&& f, const Extra&... extra) {
        b_.def(name, entered(std::forward<F>(f)), extra...);
        return *this;
    }
    template <class F, class... Extra>
    PublicMembers& def_static(const char* name, F&& f, const Extra&... extra) {
        b_.def_static(name, entered(std::forward<F>(f)), extra...);
        return *this;
    }
    template <class F, class... Extra>
    PublicMembers& def_property_readonly(const char* name, F&& get, const Extra&... extra) {
        b_.def_property_readonly(name, entered(std::forward<F>(get)), extra...);
        return *this;
    }
    /// A property with the getter `get` and the setter `set` (a function; extras go to the setter).
    template <class G, class S, class... Extra>
    PublicMembers& def_property(const char* name, G&& get, S&& set, const Extra&... extra) {
        b_.def_property(name, entered(std::forward<G>(get)), function(std::forward<S>(set), extra...));
        return *this;
    }
    template <class F, class... Extra>
    PublicMembers& def_init(F&& f, const Extra&... extra) {
        if constexpr (std::is_same_v<std::decay_t<B>, ClassBuilder>)
            b_.def_init(entered(std::forward<F>(f)), extra...);
        else
            rv::def_init(b_, entered(std::forward<F>(f)), extra...);
        return *this;
    }
    /// A function object over `f`, made `entered`.
    template <class F, class... Extra>
    static py::cpp_function function(F&& f, const Extra&... extra) {
        return py::cpp_function(entered(std::forward<F>(f)), extra...);
    }

private:
    B b_;
};

/// The PublicMembers of binder `b` (held by reference when given one, else kept).
template <class B>
PublicMembers<B> public_members(B&& b) {
    return PublicMembers<B>(std::forward<B>(b));
}

/// Closes the exit gate and waits, GIL released, until no engine thread runs engine code (each
/// has parked, ended, or waits or runs application code), at most `bound_s` seconds: the
/// engine's exit hook, on the main thread, GIL held. Not cut short by signals (a signal that
/// came is handled by the host after it). Answers whether every thread was out in time.
RV_EXPORT bool close_exit_gate(double bound_s);
/// Whether the exit gate has closed. Any thread, with or without the GIL.
RV_EXPORT bool exit_gate_closed();
/// How many engine threads run engine code now (for tests).
RV_EXPORT long engine_threads_running();

namespace gate_detail {
/// The calling thread stops running engine code (a GIL-released wait, a call into application
/// code): true when it was counted (hand it to back_in_engine).
RV_EXPORT bool leave_engine() noexcept;
/// The calling thread runs engine code again after leave_engine answered `left`; an engine
/// thread parks instead once the gate has closed (`gil`: it holds the GIL, which it releases).
RV_EXPORT void back_in_engine(bool left, bool gil) noexcept;
}  // namespace gate_detail

/// Calls `f` (application code: a task's phase or callback, a thread's target; a road of
/// rv/hostran.hpp) with the positional arguments `args` (a tuple; null for none) and the keywords
/// `kwargs` (a dict; null for none): GIL held, an exception of the call leaves as
/// py::error_already_set. The thread is not counted as running engine code while `f` runs when
/// `f` is a function written in Python (a method of one, an instance whose class's `__call__` is
/// one, or a functools.partial of these; any other callable is taken for engine code), it parks on
/// its way back once the exit gate has closed, and a thread that the host ends inside `f` (at
/// exit) parks there instead of unwinding through the caller's frames.
RV_EXPORT py::object call_app(py::handle f, py::handle args = py::handle(), py::handle kwargs = py::handle());
/// call_app with two positional arguments, through the host's vectorcall (no argument tuple).
RV_EXPORT py::object call_app(py::handle f, py::handle a, py::handle b, std::nullptr_t);
/// call_app with the arguments as the host's vectorcall protocol passes them on (`args`, `nargsf`
/// and `kwnames` as a vectorcall entry got them, handed on unchanged).
RV_EXPORT py::object call_app_vector(py::handle f, PyObject* const* args, size_t nargsf, PyObject* kwnames);

namespace sync_detail {
/// The turns in which threads other than the main thread take the GIL back after a GIL-released
/// wait: at most kGilTurns threads wait for the GIL at once this way, the others sleep on one wake
/// word until a turn ends (each end wakes one). A host GIL waiter wakes every few milliseconds to
/// ask for a switch, so thousands of them at once cost far more than the GIL's hand-overs.
/// Behind a thread that keeps the GIL in a long C call and takes it back again and again, capped
/// turns barely move (one per hold): one sleeper at a time keeps a timed watch, and when no turn
/// ended for kGilTurnStallIntervals switch intervals (a stall) the turns at once double, at most
/// kGilTurnMostLevels times, and as many more sleepers are woken; once per stall, however long it
/// lasts. While the turns move they halve again every kGilTurnSettleSpans such spans.
constexpr int kGilTurns = 4;
constexpr int kGilTurnStallIntervals = 4;
constexpr int kGilTurnMostLevels = 12;
constexpr int kGilTurnSettleSpans = 4;
/// Waits (GIL not held) for a turn to take the GIL back.
RV_EXPORT void wait_gil_turn() noexcept;
/// Ends the turn once the GIL is taken back (GIL held).
RV_EXPORT void end_gil_turn() noexcept;
/// Ends the turn of a thread that the host ends instead of giving it the GIL (GIL not held).
RV_EXPORT void leave_gil_turn() noexcept;
/// How often a thread had to sleep for its turn (for tests and benchmarks).
RV_EXPORT unsigned long long gil_turn_sleeps() noexcept;

/// A watch on one thread's waits for other threads (the GIL-released stretches of wait_until: a
/// task's end, a state, an event, a reply; no lock's take), for a unit that lets other threads
/// wait for that thread's progress: the thread points its t_wait_watch at the watch for a stretch
/// (the console's writer, while its application's stream writes), so that a wait of its own
/// meanwhile, perhaps for one of theirs, is seen at once and they stop waiting for it. `open`
/// counts the waits open now; `on_open` runs as one opens. GIL held for both. Unwatched, a wait
/// costs one thread-local load.
struct WaitWatch {
    int open = 0;
    void (*on_open)() = nullptr;
};
RV_EXPORT extern thread_local WaitWatch* t_wait_watch __attribute__((tls_model("initial-exec")));
/// One wait of the calling thread for the life of the scope, on its watch if it has one: made
/// before the wait's GIL release, so it opens and closes with the GIL held.
class WatchedWait {
public:
    WatchedWait() : w_(t_wait_watch) {
        if (__builtin_expect(w_ != nullptr, false)) {
            ++w_->open;
            if (w_->on_open) w_->on_open();
        }
    }
    ~WatchedWait() {
        if (w_) --w_->open;
    }
    WatchedWait(const WatchedWait&) = delete;
    WatchedWait& operator=(const WatchedWait&) = delete;

private:
    WaitWatch* w_;
};
}  // namespace sync_detail

/// Releases the GIL for the life of the scope (call with the GIL held): a road of rv/hostran.hpp.
/// The thread does not count as running engine code meanwhile (see the exit gate above), and an
/// engine thread that ends the wait after the gate closed parks instead of taking the GIL back.
/// A thread other than the main thread that takes the GIL back while the interpreter
/// finalises (a daemon thread whose wait ends at exit) is ended by the host with a forced
/// unwind, which out of this destructor would abort the process: such a thread parks
/// instead until the process is gone.
/// A thread other than the main thread asks for the GIL back in its turn (sync_detail's GIL
/// turns above): when thousands of waits end together, only a few threads wait for the GIL at
/// once and the others sleep, one of them with a timer (the watch for a stall).
class NoGil {
public:
    NoGil() : main_(hostapi::is_main_thread()), left_(gate_detail::leave_engine()), ts_(PyEval_SaveThread()) {
        hostran::advance();  // (other threads' Python code may run meanwhile)
    }
    ~NoGil() {
        if (!main_) {
            gate_detail::back_in_engine(left_, false);
            if (hostapi::is_finalizing()) park_for_exit();
            sync_detail::wait_gil_turn();
        }
        try {
            PyEval_RestoreThread(ts_);
        } catch (abi::__forced_unwind&) {
            if (!main_) sync_detail::leave_gil_turn();
            park_for_exit();
        }
        if (!main_) sync_detail::end_gil_turn();
        lockorder::gil_taken_back();
    }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    bool main_;
    bool left_;
    PyThreadState* ts_;
};

namespace sync_detail {
/// Longest wait between two signal checks on the main thread.
constexpr std::chrono::milliseconds kSignalSlice{20};
/// This thread runs the signal handlers (the main thread of the main interpreter).
RV_EXPORT bool handles_signals();
/// Runs pending signal handlers (GIL held); throws py::error_already_set if one raised. The
/// exception a handler raised is noted, so that the engine tells it from its own errors
/// (raised_by_signal_handler).
RV_EXPORT void check_signals();
}  // namespace sync_detail

/// Whether `e` carries the exception that an application's signal handler raised on this thread
/// (the main thread), in a wait's signal check or at a bytecode boundary of Python code the engine
/// called (its traceback runs through an installed handler's code), a KeyboardInterrupt excepted
/// (a Ctrl-C has roads of its own):
/// such an exception is the application's, handed back to the
/// caller of the public call (as the host's own waits do), never reported as the engine's fault.
/// GIL held.
RV_EXPORT bool raised_by_signal_handler(const py::error_already_set& e);

/// Takes mutex `m` (std::mutex, std::recursive_mutex, ...) for a thread holding the GIL:
/// tries first with the GIL kept (the uncontended take costs no GIL switch) and releases
/// the GIL only to block, so that the holder may run Python code to finish. Returns with
/// `m` and the GIL held. Not interrupted by signals (hold such locks briefly).
template <class Mutex>
void take_lock(Mutex& m) {
    lockorder::assert_gil_held();
    if (m.try_lock()) return;
    NoGil nogil;
    m.lock();
}

/// Takes timed mutex `m` (std::timed_mutex, std::recursive_timed_mutex, ...) unless
/// `deadline` passes first: true when taken. Like take_lock, it tries with the GIL kept and
/// releases the GIL only to block. On the main thread it blocks in slices and runs the
/// signal handlers in between: a raising handler ends the take with py::error_already_set
/// (GIL held, `m` not taken). For locks that Python code takes with a timeout.
template <class Mutex>
bool take_lock_until(Mutex& m, const Deadline& deadline) {
    lockorder::assert_gil_held();
    if (m.try_lock()) return true;
    if (deadline.passed()) return false;
    if (!sync_detail::handles_signals()) {
        NoGil nogil;
        if (!deadline.forever()) return m.try_lock_until(deadline.when());
        m.lock();
        return true;
    }
    for (;;) {
        {
            NoGil nogil;
            auto end = Deadline::clock::now() + sync_detail::kSignalSlice;
            if (!deadline.forever() && deadline.when() < end) end = deadline.when();
            if (m.try_lock_until(end)) return true;
        }
        sync_detail::check_signals();
        if (deadline.passed()) return false;
    }
}

/// The engine's native re-entrant lock: its owner may take it again, and each take needs its
/// release. Take it with the GIL held through take_lock / take_lock_until / LockGuard, so that
/// its holder may run Python code meanwhile. The one re-entrant lock of C++ state; the
/// platform's Python-visible lock type (pylocks::RLock) is kept apart, see there.
class RecursiveLock {
public:
    RecursiveLock() = default;
    /// A lock of rank `rank` in the engine's lock order (rv/lockorder.hpp).
    explicit RecursiveLock(lockorder::Rank rank) : rank_(rank) {}
    /// Whether the calling thread holds it.
    bool owned() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
    /// Its rank in the engine's lock order.
    lockorder::Rank rank() const { return rank_; }
    /// The levels the current holder holds (0 while free); any thread may read it.
    int level() const { return count_.load(std::memory_order_acquire); }
    bool try_lock() {
        if (owned()) return count_.fetch_add(1, std::memory_order_acq_rel), true;
        lockorder::taking(this, rank_);
        if (!m_.try_lock()) return false;
        own();
        return true;
    }
    void lock() {
        if (owned()) return void(count_.fetch_add(1, std::memory_order_acq_rel));
        lockorder::taking(this, rank_);
        m_.lock();
        own();
    }
    /// Takes the lock unless `deadline` passes first.
    bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
        if (owned()) return count_.fetch_add(1, std::memory_order_acq_rel), true;
        lockorder::taking(this, rank_);
        if (!m_.try_lock_until(deadline)) return false;
        own();
        return true;
    }
    /// Gives one level back; only by the owner.
    void unlock() {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
        owner_.store(std::thread::id(), std::memory_order_release);
        m_.unlock();
        lockorder::given(this, rank_);
    }

private:
    void own() {
        owner_.store(std::this_thread::get_id(), std::memory_order_release);
        count_.store(1, std::memory_order_release);
        lockorder::taken(this, rank_);
    }
    std::timed_mutex m_;
    std::atomic<std::thread::id> owner_{};
    std::atomic<int> count_{0};
    lockorder::Rank rank_ = lockorder::Rank::none;
};

/// A mutex of type `M` (std::mutex, std::recursive_mutex, std::timed_mutex) with its place in the
/// engine's lock order (rv/lockorder.hpp): its takes and gives are recorded in the checked mode as
/// those of every ranked lock are, so a take against the order (or any take while a leaf is held)
/// is reported. Outside the checked mode a take or a give costs one load more than `M`'s. A
/// condition variable's wait on it waits on native(): the thread takes nothing while it blocks,
/// and its hold stays recorded throughout.
template <class M>
class RankedMutex {
public:
    explicit RankedMutex(lockorder::Rank rank) : rank_(rank) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;
    void lock() {
        lockorder::taking(this, rank_);
        m_.lock();
        lockorder::taken(this, rank_);
    }
    bool try_lock() {
        lockorder::taking(this, rank_);
        if (!m_.try_lock()) return false;
        lockorder::taken(this, rank_);
        return true;
    }
    template <class TimePoint>
    bool try_lock_until(const TimePoint& deadline) {
        lockorder::taking(this, rank_);
        if (!m_.try_lock_until(deadline)) return false;
        lockorder::taken(this, rank_);
        return true;
    }
    void unlock() {
        m_.unlock();
        lockorder::given(this, rank_);
    }
    /// Makes the mutex anew in place, not held, in a forked child (whose one thread may have held it
    /// at the fork, and never gives it back): that thread's hold no longer counts.
    void renew() {
        new (&m_) M();
        lockorder::given(this, rank_);
    }
    /// Whether the calling thread holds it, by the checked mode's record (false outside it).
    bool held_by_me() const { return lockorder::holds(this); }
    lockorder::Rank rank() const { return rank_; }
    /// The mutex itself, for a condition variable's wait.
    M& native() { return m_; }

private:
    M m_;
    lockorder::Rank rank_;
};

/// The std::mutex of `m` (itself, or a RankedMutex's), for a condition variable's wait.
inline std::mutex& native_mutex(std::mutex& m) { return m; }
inline std::mutex& native_mutex(RankedMutex<std::mutex>& m) { return m.native(); }

using lockorder::assert_gil_held;

/// At the entry of a function that needs `m` held by the calling thread: a report naming `func`
/// when it is not (checked mode or sanitized build; one predictable branch otherwise).
inline void assert_held(const RecursiveLock& m, const char* func = __builtin_FUNCTION()) {
    if (__builtin_expect(lockorder::g_entry_checks, false) && !m.owned()) lockorder::detail::not_held(func, m.rank());
}
template <class M>
inline void assert_held(const RankedMutex<M>& m, const char* func = __builtin_FUNCTION()) {
    lockorder::assert_holds(&m, m.rank(), func);
}

/// Holds `m` for the life of the scope, taken with take_lock (GIL held on entry).
template <class Mutex>
class LockGuard {
public:
    explicit LockGuard(Mutex& m) : m_(m) { take_lock(m_); }
    ~LockGuard() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& m_;
};

/// Waits until `ready()` returns true or `deadline` passes. Call with the GIL held and `m`
/// not held; returns with the GIL held and `m` not held.
///
/// `ready()` runs with `m` held and possibly without the GIL (no Python there); it may
/// change the state it checks, so that finding and taking happen at once (pop the item it
/// found, take the permit it saw). It is tried first without releasing the GIL; the GIL is
/// released only to block. Returns true when `ready()` returned true, false when the
/// deadline passed first. On the main thread a raising signal handler ends the wait with
/// py::error_already_set (see the header comment); `ready()` then has not returned true.
///
/// Notifiers change the state and call cv.notify_one/notify_all while holding `m`: a waiter
/// that has returned may then destroy `m` and `cv` safely.
template <class Mutex, class Ready>
bool wait_until(Mutex& m, std::condition_variable& cv, const Deadline& deadline, Ready&& ready) {
    assert_gil_held();
    {
        std::lock_guard<Mutex> l(m);
        if (ready()) return true;
    }
    if (deadline.passed()) return false;
    auto pred = [&ready]() -> bool { return ready(); };
    sync_detail::WatchedWait watched;
    if (!sync_detail::handles_signals()) {
        NoGil nogil;
        std::unique_lock<std::mutex> l(native_mutex(m));  // released before the GIL is taken back
        if (deadline.forever()) {
            cv.wait(l, pred);
            return true;
        }
        return cv.wait_until(l, deadline.when(), pred);
    }
    for (;;) {
        {
            NoGil nogil;
            std::unique_lock<std::mutex> l(native_mutex(m));
            auto end = Deadline::clock::now() + sync_detail::kSignalSlice;
            if (!deadline.forever() && deadline.when() < end) end = deadline.when();
            if (cv.wait_until(l, end, pred)) return true;
        }
        sync_detail::check_signals();
        if (deadline.passed()) return false;
    }
}

/// A word that waits for a change of a state kept under a short wait mutex (a queue's entries)
/// sleep on, in place of a condition variable: a waker changes the state and bump()s the word
/// under the mutex, then, with the mutex given back, wakes the sleepers. A woken waiter takes
/// no mutex inside the wake-up (a condition variable's waiter takes its mutex back marked as
/// contended, so that its next release costs one more system call): a hand-over costs one
/// wake and one sleep. Any thread, with or without the GIL, for bump and the wakes.
class RV_EXPORT WakeWord {
public:
    /// The word as it stands (read it under the mutex, where the state was found unchanged).
    uint32_t ticket() const { return w_.load(std::memory_order_acquire); }
    /// Announces a change of the state (under the mutex).
    void bump() { w_.fetch_add(1, std::memory_order_seq_cst); }
    /// Wake one or every sleeper; no system call while none sleeps (a sleeper that comes after
    /// the bump finds the word changed and does not sleep).
    void wake_one();
    void wake_all();
    /// Wakes at most `n` sleepers.
    void wake(int n);
    /// Sleeps (GIL not held, mutex not held) while the word is `ticket`, until a wake or
    /// `until` passes; it may also end early for no reason (ask the state again).
    void sleep(uint32_t ticket, const Deadline& until);

private:
    std::atomic<uint32_t> w_{0};
    std::atomic<uint32_t> sleepers_{0};  // threads in sleep() now
};

/// wait_until for a state whose changes are announced through the wake word `w` (see there):
/// the same rules (ready() under `m`, possibly without the GIL; tried first with the GIL kept;
/// signal handlers run on the main thread between slices).
template <class Mutex, class Ready>
bool wait_until(Mutex& m, WakeWord& w, const Deadline& deadline, Ready&& ready) {
    assert_gil_held();
    uint32_t t;
    {
        std::lock_guard<Mutex> l(m);
        if (ready()) return true;
        t = w.ticket();
    }
    if (deadline.passed()) return false;
    const bool slices = sync_detail::handles_signals();
    sync_detail::WatchedWait watched;
    for (;;) {
        {
            NoGil nogil;
            for (;;) {
                Deadline until = deadline;
                if (slices) {
                    auto end = Deadline::clock::now() + sync_detail::kSignalSlice;
                    if (deadline.forever() || end < deadline.when())
                        until = Deadline::in(std::chrono::duration<double>(sync_detail::kSignalSlice).count());
                }
                w.sleep(t, until);
                {
                    std::lock_guard<Mutex> l(m);
                    if (ready()) return true;
                    t = w.ticket();
                }
                if (slices && until.passed()) break;  // a slice ended: the handlers run first
                if (deadline.passed()) return false;
            }
        }
        sync_detail::check_signals();
        if (deadline.passed()) return false;
    }
}

/// A flag that C++ code sets and threads wait for (manual reset). set() and clear() may be
/// called from any thread, with or without the GIL; wait() needs the GIL.
class RV_EXPORT Event {
public:
    /// Sets the flag and wakes every waiter.
    void set();
    /// Resets the flag; later waits block until the next set().
    void clear();
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    /// Waits until the flag is set (true) or `deadline` passes (false), with wait_until's
    /// rules: the GIL released only to block, signal handlers run on the main thread. A
    /// set flag returns at once without releasing the GIL. A wait whose deadline passes (a
    /// timed pause on a flag never set) costs one sleep call.
    bool wait(const Deadline& deadline = Deadline());

private:
    RankedMutex<std::mutex> m_{lockorder::Rank::event};
    WakeWord w_;
    std::atomic<bool> set_{false};
};

/// Wakes every wait_state to ask its predicate again: called at each change of a state that
/// threads wait for (a task's state, the lifecycle mode, the monitor's flags), from any thread,
/// with or without the GIL, with or without the changed state's own lock.
RV_EXPORT void signal_state_change();
/// Wakes the waits keyed on `key` (wait_state_on; no wait on another key)
/// and every unkeyed wait: called at each change of a state kept by the object `key`.
RV_EXPORT void signal_state_change(const void* key);
/// Wakes as signal_state_change(key) without counting the change in state_generation(): for a
/// change that cannot alter what a walk reading that count looks at (a task's move between two
/// states in which its agent still operates).
RV_EXPORT void signal_uncounted_change(const void* key);
/// Wakes only the waits keyed on `key` (wait_state_on), neither the unkeyed waits nor
/// state_generation(): for a nudge that only those waits' predicates read (a flag of the object
/// `key` that no other thread waits for), not for a change of a state.
RV_EXPORT void wake_keyed_waits(const void* key);
/// Counts a change of a state that no thread waits for but that a walk over many objects reads
/// (whether an agent still operates): bumps state_generation() without waking any wait.
RV_EXPORT void note_state_change();
/// A count that grows with every signal_state_change and note_state_change (not with
/// signal_uncounted_change): a walk that found
/// nothing to do may skip the next one while it reads the same count (read it before walking).
RV_EXPORT unsigned long long state_generation();

/// Waits until `holds()` answers true (true) or `deadline` passes (false), asking `holds()`
/// first and again after each signal_state_change. Call with the GIL held: `holds()` runs with
/// it; the GIL is released while blocked; on the main thread a raising signal handler ends the
/// wait with py::error_already_set (see the header comment). The one way to wait for a state:
/// never a loop of sleeps that asks the state after each. `file` and `line` name the call site
/// (the compiler fills them in) for the pause record below; a timed wait that blocks is noted.
RV_EXPORT bool wait_state(const Deadline& deadline, const std::function<bool()>& holds,
                          const char* file = __builtin_FILE(), int line = __builtin_LINE());
/// wait_state for a predicate that reads only state kept by the object `key` (and what an
/// unkeyed signal announces): woken by signal_state_change(key) and signal_state_change().
RV_EXPORT bool wait_state_on(const void* key, const Deadline& deadline, const std::function<bool()>& holds,
                             const char* file = __builtin_FILE(), int line = __builtin_LINE());

/// One timed pause while the pause record is on (a benchmark counts the fixed pauses by call
/// site with it): its call site, the length asked for, when it began and ended on the monotonic
/// clock (ns) and the native id of the pausing thread.
struct PauseRecord {
    const char* file;
    int line;
    long long ms;
    long long t0_ns, t1_ns;
    unsigned long long thread;
};
/// Switches the pause record on (emptied) or off; off, a pause costs one relaxed atomic read more.
RV_EXPORT void record_pauses(bool on);
/// The pauses recorded since the last call (emptied).
RV_EXPORT std::vector<PauseRecord> take_pauses();
/// Notes a pause of `ms` asked for at `file:line`, from its construction to its end (also when
/// a signal handler ends it), while the record is on.
class RV_EXPORT PauseNote {
public:
    PauseNote(long long ms, const char* file, int line);
    ~PauseNote();
    PauseNote(const PauseNote&) = delete;
    PauseNote& operator=(const PauseNote&) = delete;

private:
    const char* file_;
    int line_;
    long long ms_ = 0, t0_ = 0;
    bool on_ = false;
};

}  // namespace rv
