// Test-only module: the toolkit's waits and locks driven from Python threads.
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/rdoutlets.hpp"
#include "rv/hostapi.hpp"
#include "rv/sync.hpp"
#include "rv/turn.hpp"

namespace {

/// The steps run after a last give (step_after_a_give_without_gil).
std::atomic<int> g_steps_after_give{0};

/// Counts the threads inside a call; the count rises with the GIL held, right before the
/// wait, so a thread that sees it raised knows the waiter has released the GIL.
struct Inside {
    explicit Inside(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Inside() { --n_; }
    std::atomic<int>& n_;
};

struct Event {
    rv::Event ev;
    std::atomic<int> waiters{0};
    bool wait(py::handle timeout) {
        rv::Deadline d = rv::Deadline::from_timeout(timeout);
        Inside in(waiters);
        return ev.wait(d);
    }
};

/// A counting handoff: take_turn(k) waits until the count is k and moves it to k + 1.
/// The turn's announcement: notified (a condition variable) or bumped under the mutex and woken
/// after it (a wake word).
void announce(std::condition_variable& cv) { cv.notify_all(); }
void after_turn(std::condition_variable&) {}
void announce(rv::WakeWord& w) { w.bump(); }
void after_turn(rv::WakeWord& w) { w.wake_all(); }

template <class Wake>
struct Turnstile {
    std::mutex m;
    Wake wake;
    long long count = 0;
    std::atomic<int> waiters{0};
    bool take_turn(long long k, py::handle timeout) {
        rv::Deadline d = rv::Deadline::from_timeout(timeout);
        Inside in(waiters);
        bool ok = rv::wait_until(m, wake, d, [&] {
            if (count != k) return false;
            ++count;
            announce(wake);
            return true;
        });
        if (ok) after_turn(wake);
        return ok;
    }
    long long get() {
        std::lock_guard<std::mutex> l(m);
        return count;
    }
};

template <class Wake>
void bind_turnstile(py::module_& m, const char* name) {
    using T = Turnstile<Wake>;
    py::class_<T>(m, name)
        .def(py::init<>())
        .def("take_turn", &T::take_turn, py::arg("k"), py::arg("timeout") = py::none())
        .def_property_readonly("count", &T::get)
        .def_property_readonly("waiters", [](T& t) { return t.waiters.load(); });
}

/// Runs a Python callable while holding a native mutex taken with the toolkit's take.
template <class M>
struct Mutex {
    M m;
    std::atomic<int> entering{0};
    py::object run_locked(py::function fn) {
        ++entering;  // GIL held from here to the take: seen only once the take blocks
        rv::LockGuard<M> g(m);
        --entering;
        return fn();
    }
};

/// A timed lock that one thread holds while `fn` runs and others pass through.
struct TimedMutex {
    std::timed_mutex m;
    std::atomic<int> waiters{0};
    py::object hold_while(py::function fn) {
        rv::LockGuard<std::timed_mutex> g(m);
        return fn();
    }
    bool pass_through(py::handle timeout) {
        rv::Deadline d = rv::Deadline::from_timeout(timeout);
        Inside in(waiters);
        if (!rv::take_lock_until(m, d)) return false;
        m.unlock();
        return true;
    }
};

template <class M>
void bind_mutex(py::module_& m, const char* name) {
    py::class_<Mutex<M>>(m, name)
        .def(py::init<>())
        .def("run_locked", &Mutex<M>::run_locked)
        .def_property_readonly("entering", [](Mutex<M>& x) { return x.entering.load(); });
}

long long item0(py::list counter) { return PyLong_AsLongLong(PyList_GET_ITEM(counter.ptr(), 0)); }

/// Engine threads that wait until released, as idle task threads do: each marks itself as an
/// engine thread (GIL held, as a task thread's target does), then waits with the GIL released.
struct HeldEngineThreads {
    rv::Event all_waiting, release;
    std::atomic<int> waiting{0};
    std::vector<std::thread> threads;
};
std::unique_ptr<HeldEngineThreads> g_held;

/// Starts `n` held engine threads; answers once all of them wait.
void hold_engine_threads(int n) {
    if (g_held) throw std::logic_error("engine threads are held already");
    g_held = std::make_unique<HeldEngineThreads>();
    HeldEngineThreads* held = g_held.get();
    {
        py::gil_scoped_release nogil;
        for (int i = 0; i < n; ++i)
            held->threads.emplace_back([held, n] {
                py::gil_scoped_acquire gil;
                rv::EngineThread engine;
                if (held->waiting.fetch_add(1) + 1 == n) held->all_waiting.set();
                (void)held->release.wait(rv::Deadline());
            });
    }
    if (n > 0 && !held->all_waiting.wait(rv::Deadline::in(60.0)))
        throw std::runtime_error("the engine threads did not start");
}

/// Ends and joins the held engine threads.
void release_engine_threads() {
    if (!g_held) return;
    g_held->release.set();
    {
        py::gil_scoped_release nogil;
        for (auto& t : g_held->threads) t.join();
    }
    g_held.reset();
}

/// The lock-order rank named `name` ("task_data"...).
rv::lockorder::Rank rank_named(const std::string& name) {
    for (int i = 1; i < static_cast<int>(rv::lockorder::Rank::count_); ++i)
        if (name == rv::lockorder::name(static_cast<rv::lockorder::Rank>(i)))
            return static_cast<rv::lockorder::Rank>(i);
    throw py::value_error("no rank " + name);
}

/// A unit with one operation under way at a time (rv/turn.hpp): its look mutex (unranked, so that
/// only a wait for the turn is checked) and its turn of rank `rank`. `run(f)` and `create(f)` call
/// `f` (Python) with the mutex given back.
struct TurnProbe {
    explicit TurnProbe(const std::string& rank) : turn(rank_named(rank)) {}
    /// A movable hold of the look mutex, given back at give() or its end.
    struct Hold {
        rv::RecursiveLock* m;
        explicit Hold(rv::RecursiveLock& lock) : m(&lock) { rv::take_lock(lock); }
        Hold(Hold&& o) noexcept : m(std::exchange(o.m, nullptr)) {}
        ~Hold() { give(); }
        void give() {
            if (m) std::exchange(m, nullptr)->unlock();
        }
    };
    const char* look() {
        Hold h(mutex);
        switch (turn.look()) {
            case rv::Turn::kFree:
                return "free";
            case rv::Turn::kNested:
                return "nested";
            case rv::Turn::kBusy:
                break;
        }
        return "busy";
    }
    /// Claims a level of the turn once no other thread's claim is under way, and calls `f` holding
    /// no lock; the level ends on every way out.
    py::object run(py::handle f) {
        rv::TurnClaim claim(turn);
        {
            Hold h = rv::take_clear_of_turn(turn, [this] { return Hold(mutex); });
            claim.claim();
        }
        return rv::call_app(f);
    }
    /// run, its claim made by claim_clear_of_turn under a scoped hold that cannot move.
    py::object claim(py::handle f) {
        rv::TurnClaim claim(turn);
        claim.claim_clear_of_turn([this] { return rv::LockGuard<rv::RecursiveLock>(mutex); });
        return rv::call_app(f);
    }
    /// Waits at most `timeout` seconds for the end of another thread's claim, the look mutex given
    /// back: whether it ended (at once for a turn that is not busy).
    bool wait_for_end(double timeout) {
        std::optional<rv::TurnWait> wait;
        {
            Hold h(mutex);
            if (turn.look() != rv::Turn::kBusy) return true;
            wait.emplace(turn);
        }
        return wait->wait(rv::Deadline::in(timeout));
    }
    /// A first creation whose making calls `f`: answers creation_round's answer (false for the
    /// making's own nested call); the object counts as made once `f` returns.
    bool create(py::handle f) {
        return rv::creation_round(
            mutex, turn, [this] { return made; },
            [&] {
                rv::call_app(f);
                made = true;
            });
    }
    /// `n` claims made one after the other through `how` ("run" or "claim"), each calling `f`: the
    /// GIL held from each claim's end to the next claim.
    void reclaim(const std::string& how, int n, py::handle f) {
        for (int i = 0; i < n; ++i) how == "run" ? run(f) : claim(f);
    }
    rv::RecursiveLock mutex;
    rv::Turn turn;
    bool made = false;
};

/// Objects with a turn each from a keyed table (rv::KeyedTurns), keyed by the object given.
struct KeyedTurnProbe {
    explicit KeyedTurnProbe(const std::string& rank) : turns(rank_named(rank)) {}
    /// Claims the turn of `key` (the claim guard, under the look mutex) and calls `f` holding no lock.
    py::object claim(py::handle key, py::handle f) {
        rv::KeyedTurnClaim claim(turns, key.ptr());
        claim.claim_clear_of_turn([this] { return rv::LockGuard<rv::RecursiveLock>(mutex); });
        return rv::call_app(f);
    }
    /// `n` claims of `key`'s turn one after the other, each calling `f`, the GIL held in between.
    void reclaim(py::handle key, int n, py::handle f) {
        for (int i = 0; i < n; ++i) claim(key, f);
    }
    unsigned waiters(py::handle key) {
        rv::KeyedTurns::Use use(turns, key.ptr(), false);
        return use.turn() ? use.turn()->waiters() : 0;
    }
    bool listed(py::handle key) { return turns.listed(key.ptr()); }
    rv::RecursiveLock mutex;
    rv::KeyedTurns turns;
};

}  // namespace

PYBIND11_MODULE(sync_probe, m) {
    // As every engine module does at its load: the waits on the main thread run its signal
    // handlers also where no engine module was imported before this one.
    rv::hostapi::record_main_thread();
    // The lock order's checked mode: two ranked locks taken in the order given by their ranks'
    // names, nested; answers the ranks held at the innermost point and the reports made so far.
    py::class_<TurnProbe>(m, "TurnProbe")
        .def(py::init<const std::string&>(), py::arg("rank"))
        .def("look", &TurnProbe::look)
        .def("depth", [](TurnProbe& p) { return p.turn.depth(); })
        .def("waiters", [](TurnProbe& p) { return p.turn.waiters(); })
        .def("run", &TurnProbe::run)
        .def("claim", &TurnProbe::claim)
        .def("create", &TurnProbe::create)
        .def("wait_for_end", &TurnProbe::wait_for_end)
        .def("reclaim", &TurnProbe::reclaim);
    py::class_<KeyedTurnProbe>(m, "KeyedTurnProbe")
        .def(py::init<const std::string&>(), py::arg("rank"))
        .def("claim", &KeyedTurnProbe::claim)
        .def("reclaim", &KeyedTurnProbe::reclaim)
        .def("waiters", &KeyedTurnProbe::waiters)
        .def("listed", &KeyedTurnProbe::listed);
    m.def("take_nested", [](const std::string& outer, const std::string& inner) {
        auto rank = [](const std::string& n) {
            for (int i = 1; i < static_cast<int>(rv::lockorder::Rank::count_); ++i)
                if (n == rv::lockorder::name(static_cast<rv::lockorder::Rank>(i)))
                    return static_cast<rv::lockorder::Rank>(i);
            throw py::value_error("no rank " + n);
        };
        rv::RecursiveLock a(rank(outer)), b(rank(inner));
        rv::LockGuard<rv::RecursiveLock> ha(a);
        rv::LockGuard<rv::RecursiveLock> ha_again(a);
        rv::LockGuard<rv::RecursiveLock> hb(b);
        return py::make_tuple(rv::lockorder::held_names(), rv::lockorder::reports_made());
    });
    // A ranked lock held when it goes for good (`how`: "cleaned_up", a mutex resource cleaned up
    // by its holder, whose give is then refused; "destroyed", a held lock destroyed), then a lock
    // of rank `inner` taken: answers the ranks held at that point and the reports made so far.
    m.def("take_after_gone", [](const std::string& how, const std::string& outer, const std::string& inner) {
        auto rank = [](const std::string& n) {
            for (int i = 1; i < static_cast<int>(rv::lockorder::Rank::count_); ++i)
                if (n == rv::lockorder::name(static_cast<rv::lockorder::Rank>(i)))
                    return static_cast<rv::lockorder::Rank>(i);
            throw py::value_error("no rank " + n);
        };
        if (how == "cleaned_up") {
            py::object mutex = rv::lockres::new_mutex(rank(outer));
            mutex.attr("Take")();
            mutex.attr("_CleanUp")();
            mutex.attr("Give")();
        } else if (how == "destroyed") {
            py::object lock = rv::pylocks::new_rlock(rank(outer));
            rv::pylocks::rlock_acquire(*rv::pylocks::as_rlock(lock));
        } else {
            throw py::value_error("no way " + how);
        }
        rv::RecursiveLock b(rank(inner));
        rv::LockGuard<rv::RecursiveLock> hb(b);
        return py::make_tuple(rv::lockorder::held_names(), rv::lockorder::reports_made());
    });
    // Holds a new lock of rank `rank` while it calls `f` (no arguments): through the toolkit's call
    // into application code (`via_call_app`), else as a plain host call; answers what `f` answers.
    // Whether the calling thread holds a ranked engine lock, by the count every build keeps.
    m.def("holds_engine_lock", [] { return rv::lockorder::holds_engine_lock(); });
    // Holds a new lock of rank task_data, asks for a step after the thread's last give (a count of
    // the steps run, `steps_after_give()`), and gives the lock back with the GIL released.
    m.def("step_after_a_give_without_gil", [] {
        rv::RecursiveLock a(rv::lockorder::Rank::task_data);
        rv::take_lock(a);
        rv::lockorder::run_after_last_give([] { g_steps_after_give.fetch_add(1); });
        py::gil_scoped_release nogil;
        a.unlock();
    });
    m.def("steps_after_give", [] { return g_steps_after_give.load(); });
    m.def("call_holding", [](const std::string& rank, py::handle f, bool via_call_app) {
        rv::RecursiveLock a(rank_named(rank));
        rv::LockGuard<rv::RecursiveLock> held(a);
        if (via_call_app) return rv::call_app(f);
        PyObject* r = PyObject_CallNoArgs(f.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
    // The toolkit's entry checks, made as a function's entry makes them: `what` "gil" asks for the
    // GIL with it released, "gil_held" with it held; "lock" asks for a ranked lock the thread does
    // not hold, "lock_held" for one it holds, "mutex" and "mutex_held" the same for a ranked mutex,
    // "rlock" and "rlock_held" for a ranked _PyRLock; "engine_gil" enters an engine function that
    // needs the GIL with it released, "engine_gil_held" with it held; "host_gil" and
    // "host_gil_held" the same for an interpreter helper (rv/hostapi.hpp, below the lock order's
    // header).
    // Answers the reports made so far.
    m.def("check_entry", [](const std::string& what) {
        rv::RecursiveLock lock(rv::lockorder::Rank::task_data);
        rv::RankedMutex<std::mutex> mutex(rv::lockorder::Rank::queue_store);
        if (what == "gil") {
            py::gil_scoped_release nogil;
            rv::assert_gil_held("probe_needs_gil");
        } else if (what == "gil_held") {
            rv::assert_gil_held("probe_needs_gil");
        } else if (what == "lock" || what == "lock_held") {
            std::optional<rv::LockGuard<rv::RecursiveLock>> hold;
            if (what == "lock_held") hold.emplace(lock);
            rv::assert_held(lock, "probe_needs_lock");
        } else if (what == "rlock" || what == "rlock_held") {
            py::object rlock = rv::pylocks::new_rlock(rv::lockorder::Rank::task_data);
            std::optional<rv::pylocks::RLockHold> hold;
            if (what == "rlock_held") hold.emplace(rlock);
            rv::pylocks::assert_held(rlock, "probe_needs_rlock");
        } else if (what == "engine_gil" || what == "engine_gil_held") {
            // an engine function whose entry says it needs the GIL (its body only counts a level)
            {
                std::optional<py::gil_scoped_release> nogil;
                if (what == "engine_gil") nogil.emplace();
                rv::rdoutlets::hold_output();
            }
            rv::rdoutlets::release_output();
        } else if (what == "host_gil" || what == "host_gil_held") {
            // (a static type whose version tag is set: the helper only reads it)
            std::optional<py::gil_scoped_release> nogil;
            if (what == "host_gil") nogil.emplace();
            (void)rv::hostapi::assign_type_version(&PyLong_Type);
        } else if (what == "mutex" || what == "mutex_held") {
            std::optional<std::lock_guard<rv::RankedMutex<std::mutex>>> hold;
            if (what == "mutex_held") hold.emplace(mutex);
            rv::assert_held(mutex, "probe_needs_mutex");
        } else {
            throw py::value_error("no check " + what);
        }
        return rv::lockorder::reports_made();
    });
    m.def("appcode_checked", [] { return rv::lockorder::appcode_checked(); });
    m.def("lock_order_reports", [] { return rv::lockorder::reports_made(); });
    m.def("lock_order_checked", [] { return rv::lockorder::enabled(); });
    // The ranked locks the calling thread holds now (outermost first, joined by ", "; checked mode).
    m.def("held_ranks", [] { return rv::lockorder::held_names(); });
    // The ranks taken in this process so far (checked mode), in the list's order, joined by ", ".
    m.def("taken_ranks", [] { return rv::lockorder::taken_names(); });
    // A scope (a context manager) that suspends the check on the calling thread, for a test that
    // stages a race by holding an engine lock where the engine's paths never do.
    struct Unchecked {};
    py::class_<Unchecked>(m, "_Unchecked")
        .def("__enter__", [](Unchecked&) { rv::lockorder::suspend_on_this_thread(true); })
        .def("__exit__", [](Unchecked&, py::args) { rv::lockorder::suspend_on_this_thread(false); });
    m.def("lock_order_unchecked", [] { return Unchecked{}; });
    py::class_<Event>(m, "Event")
        .def(py::init<>())
        .def("set", [](Event& e) { e.ev.set(); })
        .def("clear", [](Event& e) { e.ev.clear(); })
        .def("is_set", [](Event& e) { return e.ev.is_set(); })
        .def("wait", &Event::wait, py::arg("timeout") = py::none())
        .def_property_readonly("waiters", [](Event& e) { return e.waiters.load(); });

    bind_turnstile<std::condition_variable>(m, "Turnstile");
    bind_turnstile<rv::WakeWord>(m, "WordTurnstile");

    bind_mutex<std::mutex>(m, "Mutex");
    bind_mutex<std::recursive_mutex>(m, "RecursiveMutex");

    py::class_<TimedMutex>(m, "TimedMutex")
        .def(py::init<>())
        .def("hold_while", &TimedMutex::hold_while)
        .def("pass_through", &TimedMutex::pass_through, py::arg("timeout") = py::none())
        .def_property_readonly("waiters", [](TimedMutex& t) { return t.waiters.load(); });

    // Sends SIGINT to this thread, then waits `seconds` on an event nobody sets: answers the
    // wait's result and whether the signal is still pending afterwards (its handlers not run).
    m.def("short_wait_with_pending_signal", [](double seconds) {
        rv::Event ev;
        pthread_kill(pthread_self(), SIGINT);
        const bool r = ev.wait(rv::Deadline::in(seconds));
        return py::make_tuple(r, PyOS_InterruptOccurred() != 0);
    });

    // The exit gate: its closing as the exit hook does it, and the engine threads it waits for.
    m.def("close_exit_gate", [](double bound_s) { return rv::close_exit_gate(bound_s); });
    m.def("engine_threads_running", [] { return rv::engine_threads_running(); });
    m.def("hold_engine_threads", &hold_engine_threads, py::arg("n"));
    m.def("release_engine_threads", &release_engine_threads);
    m.def("exit_gate_closed", [] { return rv::exit_gate_closed(); });
    // The calling thread as an engine thread calls `f` through call_app: the engine threads
    // running before the call and what `f` answers (it counts them again while it runs).
    m.def("count_around_call_app", [](py::handle f) {
        rv::EngineThread engine;
        const long before = rv::engine_threads_running();
        return py::make_tuple(before, rv::call_app(f));
    });
    // An engine class whose instances are called through its own __call__ in C++: answers the
    // engine threads running while it runs.
    struct EngineCallable {};
    py::class_<EngineCallable>(m, "EngineCallable", py::dynamic_attr())
        .def(py::init<>())
        .def("__call__", [](EngineCallable&) { return rv::engine_threads_running(); });

    m.def("deadline", [](py::handle timeout) {
        rv::Deadline d = rv::Deadline::from_timeout(timeout);
        return py::make_tuple(d.forever(), d.remaining());
    });

    // Repeats an operation for `ms` milliseconds with the GIL held on entry; true when the
    // Python counter `counter[0]` (bumped by another thread) did not move meanwhile, that
    // is when the operation never let another thread run. "release" is the control.
    m.def("gil_kept", [](const std::string& op, py::list counter, int ms) {
        std::mutex mx;
        rv::Event ev;
        ev.set();
        long long before = item0(counter);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 100; ++i) {
                if (op == "take") {
                    rv::LockGuard<std::mutex> g(mx);
                } else if (op == "event") {
                    if (!ev.wait()) throw std::logic_error("set event not seen");
                } else {
                    rv::NoGil nogil;
                }
            }
        }
        return item0(counter) == before;
    });
}
