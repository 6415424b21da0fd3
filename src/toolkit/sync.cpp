#include "rv/sync.hpp"

#include <pthread.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace rv {

namespace {
// Longer spans are waits without end (and would overflow the clock's range).
constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
}  // namespace

Deadline Deadline::in(double seconds) {
    Deadline d;
    if (!(seconds >= 0.0) || seconds > kMaxSeconds) return d;  // negative, NaN, huge
    d.forever_ = false;
    d.when_ = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    return d;
}

Deadline Deadline::from_timeout(py::handle timeout) {
    assert_gil_held();
    if (timeout.is_none()) return Deadline();
    double s = PyFloat_AsDouble(timeout.ptr());
    if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(s)) {
        PyErr_SetString(PyExc_ValueError, "timeout must be a number, not NaN");
        throw py::error_already_set();
    }
    return in(s);
}

double Deadline::remaining() const {
    if (forever_) return std::numeric_limits<double>::infinity();
    auto left = when_ - clock::now();
    return left.count() <= 0 ? 0.0 : std::chrono::duration<double>(left).count();
}

namespace sync_detail {
thread_local WaitWatch* t_wait_watch __attribute__((tls_model("initial-exec"))) = nullptr;

bool handles_signals() { return hostapi::is_main_thread(); }

namespace {
/// The exception the last raising signal handler of a wait raised (a strong reference, GIL held;
/// replaced by the next one, never released at exit).
PyObject* g_handler_error = nullptr;
}  // namespace

void check_signals() {
    assert_gil_held();
    if (PyErr_CheckSignals() == 0) return;
    py::error_already_set e;
    if (e.matches(PyExc_KeyboardInterrupt)) throw e;  // Ctrl-C: booked where the engine waits
    PyObject* old = g_handler_error;
    g_handler_error = e.value().inc_ref().ptr();
    Py_XDECREF(old);
    throw e;
}
}  // namespace sync_detail

#if defined(__linux__)
namespace {
long futex(std::atomic<uint32_t>* w, int op, uint32_t val, const timespec* ts) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, val, ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}
}  // namespace

// The sleeper counts itself before it sleeps and the waker bumps the word before it reads the
// count (both sequentially consistent): either the waker sees the sleeper, or the sleeper's
// futex call finds the word changed and returns at once.
void WakeWord::wake_one() {
    if (sleepers_.load(std::memory_order_seq_cst) != 0) futex(&w_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}
void WakeWord::wake_all() {
    if (sleepers_.load(std::memory_order_seq_cst) != 0) futex(&w_, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}
void WakeWord::wake(int n) {
    if (n > 0 && sleepers_.load(std::memory_order_seq_cst) != 0)
        futex(&w_, FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(n), nullptr);
}

void WakeWord::sleep(uint32_t ticket, const Deadline& until) {
    timespec ts{};
    if (!until.forever()) {
        // An absolute time on the monotonic clock (steady_clock's), as FUTEX_WAIT_BITSET takes it.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.when().time_since_epoch()).count();
        if (ns <= 0) return;
        ts = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (until.forever())
        futex(&w_, FUTEX_WAIT_PRIVATE, ticket, nullptr);
    else
        futex(&w_, FUTEX_WAIT_BITSET_PRIVATE, ticket, &ts);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}
#else
// Elsewhere: the sleep polls the word in short steps, at most 200 us (its callers ask again).
void WakeWord::wake_one() {}
void WakeWord::wake_all() {}
void WakeWord::wake(int) {}
void WakeWord::sleep(uint32_t ticket, const Deadline& until) {
    auto end = Deadline::clock::now() + std::chrono::microseconds(200);
    if (!until.forever() && until.when() < end) end = until.when();
    while (w_.load(std::memory_order_acquire) == ticket && Deadline::clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}
#endif

namespace sync_detail {
namespace {
using std::memory_order_relaxed;
using std::memory_order_seq_cst;
constexpr long long kMinStallNs = 1000000;         // the shortest stall span (1 ms), whatever the interval
constexpr long long kDefaultIntervalNs = 5000000;  // the host's default switch interval
std::atomic<int> g_turns_taken{0};                 // threads in their turn (waiting for the GIL or just taken it)
std::atomic<int> g_turns_asked{0};                 // threads asleep for a turn, or about to sleep
std::atomic<unsigned long long> g_turn_sleeps{0};
std::atomic<unsigned long long> g_turn_ends{0};  // turns ended so far
std::atomic<bool> g_turns_watched{false};        // a sleeper keeps the timed watch
/// The turns at once are kGilTurns << g_turn_level: one level up at each stall (no turn ended for
/// a stall span; once a stall, however long it lasts), one down at a turn's end each
/// kGilTurnSettleSpans stall spans while the turns move. g_level_since: when the turns began to
/// move again or the level last went down (the monotonic clock's nanoseconds), 0 in a stall.
std::atomic<int> g_turn_level{0};
std::atomic<long long> g_level_since{0};
std::atomic<unsigned long long> g_stalled_at{~0ull};  // the ends counted at the last stall
/// No turn's end for this span means the turns stalled: kGilTurnStallIntervals switch intervals,
/// read (with the GIL held) at the first turn's end that wakes a sleeper and again after each stall.
std::atomic<long long> g_stall_ns{kGilTurnStallIntervals * kDefaultIntervalNs};
std::atomic<bool> g_interval_wanted{true};
/// When the calling thread's turn began, while the level is up (0 otherwise).
thread_local long long t_turn_began = 0;
WakeWord* g_turn_word = nullptr;  // made at the first sleep, never destroyed: threads outlive exit
/// In a forked child (only the forking thread runs, holding the GIL): the parent's turns,
/// sleepers and watch are not there.
void renew_turns_in_child() {
    g_turns_taken.store(0);
    g_turns_asked.store(0);
    g_turns_watched.store(false);
    g_turn_level.store(0);
    g_level_since.store(0);
    g_stalled_at.store(~0ull);
    if (g_turn_word) new (g_turn_word) WakeWord();
}
[[maybe_unused]] const int g_turns_renewed_at_fork = pthread_atfork(nullptr, nullptr, &renew_turns_in_child);
WakeWord& turn_word() {
    static WakeWord* w = g_turn_word = new WakeWord();
    return *w;
}
long long now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline::clock::now().time_since_epoch()).count();
}
int turns_at_once(int level) noexcept { return kGilTurns << level; }
bool take_free_turn() noexcept {
    const int level = g_turn_level.load(memory_order_seq_cst);
    const int most = turns_at_once(level);
    int n = g_turns_taken.load(memory_order_seq_cst);
    while (n < most)
        if (g_turns_taken.compare_exchange_weak(n, n + 1, memory_order_seq_cst)) {
            t_turn_began = level > 0 ? now_ns() : 0;
            return true;
        }
    return false;
}
/// The watch (one sleeper's at a time): a sleep of one stall span; when the span passed with no
/// turn ended, the turns stalled: once a stall, the turns at once double and as many more
/// sleepers are woken.
void watch_turns(WakeWord& w, uint32_t ticket) noexcept {
    const unsigned long long ends = g_turn_ends.load(memory_order_seq_cst);
    const Deadline until = Deadline::in(static_cast<double>(g_stall_ns.load(memory_order_relaxed)) * 1e-9);
    w.sleep(ticket, until);
    if (!until.passed() || g_turn_ends.load(memory_order_seq_cst) != ends) return;  // woken, or turns moved
    if (g_stalled_at.exchange(ends, memory_order_seq_cst) == ends) return;  // this stall raised the level already
    g_interval_wanted.store(true, memory_order_relaxed);
    g_level_since.store(0, memory_order_seq_cst);
    int level = g_turn_level.load(memory_order_seq_cst);
    if (level >= kGilTurnMostLevels || !g_turn_level.compare_exchange_strong(level, level + 1, memory_order_seq_cst))
        return;
    w.bump();
    w.wake(turns_at_once(level + 1) - turns_at_once(level));
}
/// At a turn's end while the level is up: the first end after a stall, and the end of a turn that
/// waited a stall span or more for the GIL (a stall that no sleeper watched: every waiter had its
/// turn), start the span of moving turns; each kGilTurnSettleSpans stall spans of it (or of a pause
/// with no turns at all) take the level one down.
void settle_turns() noexcept {
    const long long now = now_ns();
    if (t_turn_began != 0 && now - t_turn_began >= g_stall_ns.load(memory_order_relaxed)) {
        g_level_since.store(now, memory_order_seq_cst);
        return;
    }
    long long since = g_level_since.load(memory_order_seq_cst);
    if (since == 0) {
        g_level_since.compare_exchange_strong(since, now, memory_order_seq_cst);
        return;
    }
    const long long steps = (now - since) / (kGilTurnSettleSpans * g_stall_ns.load(memory_order_relaxed));
    if (steps <= 0 || !g_level_since.compare_exchange_strong(since, now, memory_order_seq_cst)) return;
    int level = g_turn_level.load(memory_order_seq_cst);
    while (level > 0 && !g_turn_level.compare_exchange_weak(level, static_cast<int>(std::max(0LL, level - steps)),
                                                            memory_order_seq_cst)) {
    }
}
/// Gives the turn's place back; true when a sleeper was woken for it.
bool give_turn_back() noexcept {
    g_turn_ends.fetch_add(1, memory_order_seq_cst);
    g_turns_taken.fetch_sub(1, memory_order_seq_cst);
    if (g_turn_level.load(memory_order_relaxed) > 0) settle_turns();
    if (g_turns_asked.load(memory_order_seq_cst) == 0) return false;
    WakeWord& w = turn_word();
    w.bump();
    w.wake_one();
    return true;
}
}  // namespace

// A sleeper counts itself asked before it reads the word and the turns; an ending turn gives its
// place back before it reads the asked count (all sequentially consistent): either the sleeper
// sees the free place, or the ending turn sees the sleeper and moves the word it sleeps on.
// The watch: a sleeper that finds no watch takes it; its keeper gives it up only on its way out,
// before it counts itself gone, and whoever goes out leaving sleepers and no watch wakes one of
// them (which takes the watch or a turn, and hands on in turn): every sleeper that found a
// watch kept is covered by that keeper or one after it.
void wait_gil_turn() noexcept {
    if (take_free_turn()) return;
    g_turns_asked.fetch_add(1, memory_order_seq_cst);
    WakeWord& w = turn_word();
    bool watching = false;
    for (;;) {
        const uint32_t t = w.ticket();
        if (take_free_turn()) break;
        g_turn_sleeps.fetch_add(1, memory_order_relaxed);
        if (!watching) watching = !g_turns_watched.exchange(true, memory_order_seq_cst);
        if (watching)
            watch_turns(w, t);
        else
            w.sleep(t, Deadline::never());
    }
    if (watching) g_turns_watched.store(false, memory_order_seq_cst);
    if (g_turns_asked.fetch_sub(1, memory_order_seq_cst) > 1 && !g_turns_watched.load(memory_order_seq_cst)) {
        w.bump();
        w.wake_one();
    }
}

void end_gil_turn() noexcept {
    assert_gil_held();
    if (!give_turn_back() || !g_interval_wanted.load(memory_order_relaxed) ||
        !g_interval_wanted.exchange(false, memory_order_relaxed))
        return;
    const unsigned long us = hostapi::switch_interval_us();
    if (us == 0) return;
    const long long span = kGilTurnStallIntervals * static_cast<long long>(us) * 1000;
    g_stall_ns.store(std::max(span, kMinStallNs), memory_order_relaxed);
}

void leave_gil_turn() noexcept { give_turn_back(); }

unsigned long long gil_turn_sleeps() noexcept { return g_turn_sleeps.load(std::memory_order_relaxed); }
}  // namespace sync_detail

void Event::set() {
    std::lock_guard<RankedMutex<std::mutex>> l(m_);
    set_.store(true, std::memory_order_release);
    w_.bump();
    w_.wake_all();  // under the lock: a woken waiter may destroy the event
}

void Event::clear() {
    std::lock_guard<RankedMutex<std::mutex>> l(m_);
    set_.store(false, std::memory_order_release);
}

bool Event::wait(const Deadline& deadline) {
    return wait_until(m_, w_, deadline, [this] { return set_.load(std::memory_order_relaxed); });
}

namespace {
/// The generation of states: bumped at each signalled change, under its wait mutex (the unkeyed
/// waits). The waits sleep on a wake word: a wait whose span ends (the cyclic pauses) takes the
/// mutex back uncontended, where a condition variable's waiter takes it back marked contended and
/// its release costs one more system call.
struct StateChanges {
    RankedMutex<std::mutex> m{lockorder::Rank::state_waits};
    WakeWord w;
    unsigned long long gen = 0;
};
/// A keyed wait, listed in its key's slot while it lasts: woken by a signal of its own key or an
/// unkeyed one, never by another key that shares the slot. Its fields are guarded by the slot's
/// mutex, under which a signaller wakes it (the waiter unlists it under the same mutex before
/// it goes).
struct KeyedWaiter {
    explicit KeyedWaiter(const void* k) : key(k) {}
    const void* key;
    unsigned long long gen = 0;
    WakeWord w;
    KeyedWaiter* prev = nullptr;
    KeyedWaiter* next = nullptr;
};
struct KeyedSlot {
    RankedMutex<std::mutex> m{lockorder::Rank::state_waits};
    KeyedWaiter* head = nullptr;
};
constexpr std::size_t kSlots = 256;
StateChanges* g_changes = nullptr;  // made at the first use, never destroyed: waits may outlive exit
KeyedSlot* g_slots = nullptr;       // the same

/// In a forked child (only this thread runs): every wait state made anew in place. The parent's
/// threads that waited or signalled at the fork are not in the child, but a mutex they held stays
/// held and a wake word keeps counting them as sleepers (each wake would call the system for no
/// one); their keyed waits are no longer listed.
void renew_in_child() {
    if (g_changes) new (g_changes) StateChanges();
    if (g_slots)
        for (std::size_t i = 0; i < kSlots; ++i) new (&g_slots[i]) KeyedSlot();
}
void renew_at_fork() {
    static const int registered = pthread_atfork(nullptr, nullptr, &renew_in_child);
    (void)registered;
}

StateChanges& changes() {
    static StateChanges* c = [] {
        renew_at_fork();
        return g_changes = new StateChanges();
    }();
    return *c;
}
KeyedSlot* slots() {
    static KeyedSlot* s = [] {
        renew_at_fork();
        return g_slots = new KeyedSlot[kSlots];
    }();
    return s;
}
KeyedSlot& slot_of(const void* key) {
    auto h = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(key));
    h = (h >> 4) * 0x9E3779B97F4A7C15ull;
    return slots()[(h >> 32) % kSlots];
}

void bump(StateChanges& c) {
    {
        std::lock_guard<RankedMutex<std::mutex>> l(c.m);
        ++c.gen;
        c.w.bump();
    }
    c.w.wake_all();  // with the mutex given back (the changes are never destroyed)
}
/// Wakes the keyed waits of `slot` on `key` (every one for null). `slot.m` held.
void bump_listed(KeyedSlot& slot, const void* key) {
    for (KeyedWaiter* w = slot.head; w; w = w->next)
        if (!key || w->key == key) {
            ++w->gen;
            w->w.bump();
            w->w.wake_one();  // under the slot's mutex: the waiter is still listed, so alive
        }
}

std::atomic<bool> g_record_pauses{false};

/// The wait loop of wait_state and wait_state_on: `seen()` reads the generation (under `m`) whose
/// change `changed(gen)` tells (wait_until on `m` and the wake word `w`).
template <class Seen, class Changed>
bool wait_changes(RankedMutex<std::mutex>& m, WakeWord& w, Seen&& seen, Changed&& changed, const Deadline& deadline,
                  const std::function<bool()>& holds, const char* file, int line) {
    std::unique_ptr<PauseNote> note;  // a timed wait that blocks, from its first block on
    for (;;) {
        unsigned long long gen;
        {
            std::lock_guard<RankedMutex<std::mutex>> l(m);
            gen = seen();
        }
        if (holds()) return true;
        if (deadline.passed()) return false;
        if (!note && !deadline.forever() && g_record_pauses.load(std::memory_order_relaxed))
            note = std::make_unique<PauseNote>(std::llround(deadline.remaining() * 1000.0), file, line);
        wait_until(m, w, deadline, [&] { return changed(gen); });
    }
}
/// The count of state_generation().
std::atomic<unsigned long long> g_generation{0};
}  // namespace

void note_state_change() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

unsigned long long state_generation() { return g_generation.load(std::memory_order_acquire); }

void signal_state_change() {
    note_state_change();
    bump(changes());
    KeyedSlot* s = slots();
    for (std::size_t i = 0; i < kSlots; ++i) {
        std::lock_guard<RankedMutex<std::mutex>> l(s[i].m);
        bump_listed(s[i], nullptr);
    }
}

void signal_state_change(const void* key) {
    note_state_change();
    signal_uncounted_change(key);
}

void wake_keyed_waits(const void* key) {
    KeyedSlot& s = slot_of(key);
    std::lock_guard<RankedMutex<std::mutex>> l(s.m);
    bump_listed(s, key);
}

void signal_uncounted_change(const void* key) {
    bump(changes());
    KeyedSlot& s = slot_of(key);
    std::lock_guard<RankedMutex<std::mutex>> l(s.m);
    bump_listed(s, key);
}

bool wait_state(const Deadline& deadline, const std::function<bool()>& holds, const char* file, int line) {
    assert_gil_held();
    StateChanges& c = changes();
    return wait_changes(
        c.m, c.w, [&] { return c.gen; }, [&](unsigned long long seen) { return c.gen != seen; }, deadline, holds, file,
        line);
}

bool wait_state_on(const void* key, const Deadline& deadline, const std::function<bool()>& holds, const char* file,
                   int line) {
    assert_gil_held();
    KeyedSlot& s = slot_of(key);
    KeyedWaiter w(key);
    struct Listed {  // listed for the whole wait, unlisted on every exit (a signal's exception too)
        KeyedSlot& s;
        KeyedWaiter& w;
        Listed(KeyedSlot& s_, KeyedWaiter& w_) : s(s_), w(w_) {
            std::lock_guard<RankedMutex<std::mutex>> l(s.m);
            w.next = s.head;
            if (s.head) s.head->prev = &w;
            s.head = &w;
        }
        ~Listed() {
            std::lock_guard<RankedMutex<std::mutex>> l(s.m);
            (w.prev ? w.prev->next : s.head) = w.next;
            if (w.next) w.next->prev = w.prev;
        }
    } listed(s, w);
    return wait_changes(
        s.m, w.w, [&] { return w.gen; }, [&](unsigned long long seen) { return w.gen != seen; }, deadline, holds, file,
        line);
}

namespace {
RankedMutex<std::mutex> g_pauses_mutex{
    lockorder::Rank::pause_record};  // guards the record (short C++ sections, no Python)
std::vector<PauseRecord>* g_pauses = new std::vector<PauseRecord>();  // process lifetime

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline::clock::now().time_since_epoch()).count();
}
}  // namespace

void record_pauses(bool on) {
    std::lock_guard<RankedMutex<std::mutex>> g(g_pauses_mutex);
    g_pauses->clear();
    g_record_pauses.store(on, std::memory_order_relaxed);
}

std::vector<PauseRecord> take_pauses() {
    std::lock_guard<RankedMutex<std::mutex>> g(g_pauses_mutex);
    std::vector<PauseRecord> out;
    out.swap(*g_pauses);
    return out;
}

PauseNote::PauseNote(long long ms, const char* file, int line)
    : file_(file), line_(line), ms_(ms), on_(g_record_pauses.load(std::memory_order_relaxed)) {
    if (on_) t0_ = now_ns();
}

PauseNote::~PauseNote() {
    if (!on_) return;
    const auto tid = static_cast<unsigned long long>(PyThread_get_thread_native_id());
    std::lock_guard<RankedMutex<std::mutex>> g(g_pauses_mutex);
    g_pauses->push_back(PauseRecord{file_, line_, ms_, t0_, now_ns(), tid});
}

// ---- the kernel's table of sleeping threads ----------------------------------------------

namespace {
#if defined(__linux__)
// The process's own table of futex sleepers (Linux 6.16 and later; older headers lack the names).
#ifndef PR_FUTEX_HASH
#define PR_FUTEX_HASH 78
#define PR_FUTEX_HASH_SET_SLOTS 1
#define PR_FUTEX_HASH_GET_SLOTS 2
#endif

/// The engine-thread count at whose start the table is looked at next; 0: never again (a kernel
/// without such tables, the process on the shared table, a refused size) or a fit under way.
std::atomic<std::size_t> g_fit_sleepers_at{1};

/// The engine threads started and not ended (the exit gate's marks, below).
std::size_t engine_threads_started();

std::size_t power_of_two_at_least(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

/// Asks the kernel for a table of `buckets` buckets, GIL released: it moves every sleeper into the
/// new table, which beside thousands of them takes tens of milliseconds. Called before the
/// starting thread is marked as an engine thread.
bool set_sleeper_buckets(std::size_t buckets) noexcept {
    NoGil nogil;
    return prctl(PR_FUTEX_HASH, PR_FUTEX_HASH_SET_SLOTS, buckets, 0, 0) == 0;
}

/// The kernel keeps one table of futex sleepers per process, sized by the CPUs and not by the
/// threads (16 buckets, at most 4 per CPU by itself), and a wake walks every sleeper of its
/// word's bucket. Beside thousands of sleeping engine threads (idle tasks, each in its pause)
/// every wake in the process (a queue's, a lock's, the host's GIL hand-over) walks hundreds of
/// them. So a start that takes the engine's threads (`threads`, this one among them) above the
/// table's buckets and above the kernel's own largest default grows the table to the power of
/// two at or above the count: one bucket per engine thread, each size asked once. A table that
/// is already as large (an application's choice) stays; a process on the shared table (0
/// buckets) stays on it; the table never shrinks. Costs a relaxed load per start below the next
/// size; errno is kept. GIL held.
void fit_sleeper_table(std::size_t threads) noexcept {
    assert_gil_held();
    for (;;) {
        std::size_t at = g_fit_sleepers_at.load(std::memory_order_relaxed);
        if (at == 0 || threads < at) return;
        if (!g_fit_sleepers_at.compare_exchange_strong(at, 0, std::memory_order_relaxed))
            return;  // another start fits it
        const int saved_errno = errno;
        const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t kernel_largest = power_of_two_at_least(4 * cpus);
        std::size_t next = 0;
        if (threads <= kernel_largest) {
            next = kernel_largest + 1;  // the kernel's own sizes serve this many
        } else {
            const long buckets = prctl(PR_FUTEX_HASH, PR_FUTEX_HASH_GET_SLOTS, 0, 0, 0);
            const std::size_t want = power_of_two_at_least(threads);
            if (buckets > 0 && static_cast<std::size_t>(buckets) >= want)
                next = static_cast<std::size_t>(buckets) + 1;
            else if (buckets > 0 && set_sleeper_buckets(want))
                next = want + 1;
        }
        errno = saved_errno;
        g_fit_sleepers_at.store(next, std::memory_order_relaxed);
        // The starts made while the table was fitted (GIL released) skipped it: asked again here.
        threads = engine_threads_started();
    }
}

/// A forked child has a table of the kernel's default size again.
void forget_fitted_sleeper_table() noexcept { g_fit_sleepers_at.store(1, std::memory_order_relaxed); }
#else
void fit_sleeper_table(std::size_t) noexcept {}
void forget_fitted_sleeper_table() noexcept {}
#endif
}  // namespace

// ---- the exit gate -----------------------------------------------------------------------

namespace {
/// What the calling thread is to the exit gate.
enum GateState : int {
    kNotEngine = 0,  // not made by the engine (the main thread among them): never counted, never parked
    kInEngine,       // an engine thread running engine code: counted
    kOutside,        // an engine thread in a GIL-released wait or in application code
    kParked,         // an engine thread parked for good
};

/// An engine thread's mark, written by its thread and read by the exit hook: a cache line of its
/// own, so that the marks of threads that come and go on every message and wait never contend.
struct alignas(64) GateMark {
    std::atomic<bool> in_engine{false};
};

/// The engine threads' marks, made at first use and never destroyed (parked threads outlive the
/// exit).
struct GateMarks {
    RankedMutex<std::mutex> m{
        lockorder::Rank::exit_gate};  // guards `marks`; taken with or without the GIL, never held while taking it
    std::vector<GateMark*> marks;
    WakeWord out;  // bumped when a mark drops after the gate closed
};
GateMarks& gate_marks() {
    static GateMarks* g = new GateMarks();
    return *g;
}

std::atomic<bool> g_gate_closed{false};
/// The calling thread's place at the gate: where it stands and its mark. One thread-local, so an
/// engine entry finds both with one look-up of the library's thread-local block.
struct GateSeat {
    int gate = kNotEngine;
    GateMark* mark = nullptr;
};
thread_local GateSeat t_seat;

/// The calling thread's mark set or dropped. Set before the gate is read, as the hook closes the
/// gate before it reads the marks (both sequentially consistent): either the hook waits for this
/// thread or this thread sees the gate closed. A drop after the gate closed wakes the hook.
void mark(GateSeat& seat, bool in_engine) noexcept {
    seat.mark->in_engine.store(in_engine, std::memory_order_seq_cst);
    if (!in_engine && g_gate_closed.load(std::memory_order_seq_cst)) {
        GateMarks& g = gate_marks();
        g.out.bump();
        g.out.wake_all();
    }
}

[[noreturn]] void park_at_gate(GateSeat& seat, bool gil) noexcept {
    if (seat.gate == kInEngine) mark(seat, false);
    seat.gate = kParked;
    if (gil) (void)PyEval_SaveThread();  // the thread state stays this thread's, never used again
    park_for_exit();
}

bool gate_closed_for(const GateSeat& seat) noexcept {
    return seat.gate != kNotEngine && g_gate_closed.load(std::memory_order_seq_cst);
}

#if defined(__linux__)
std::size_t engine_threads_started() {
    GateMarks& g = gate_marks();
    std::lock_guard<RankedMutex<std::mutex>> l(g.m);
    return g.marks.size();
}
#endif

/// In a forked child only the forking thread runs, and it is the child's main thread: the other
/// threads' marks are gone with them (left unfreed), the mutex may be held by one of them.
void forget_engine_threads_in_child() {
    forget_fitted_sleeper_table();
    t_seat = GateSeat{};
    GateMarks& g = gate_marks();
    g.m.renew();
    new (&g.marks) std::vector<GateMark*>();
    new (&g.out) WakeWord();
}
}  // namespace

namespace gate_detail {
bool leave_engine() noexcept {
    GateSeat& seat = t_seat;
    if (seat.gate != kInEngine) return false;
    seat.gate = kOutside;
    mark(seat, false);
    return true;
}

void back_in_engine(bool left, bool gil) noexcept {
    GateSeat& seat = t_seat;
    if (left) {
        seat.gate = kInEngine;
        mark(seat, true);
    }
    if (gate_closed_for(seat)) park_at_gate(seat, gil);
}
}  // namespace gate_detail

EngineThread::EngineThread() {
    assert_gil_held();
    static const int registered = pthread_atfork(nullptr, nullptr, &forget_engine_threads_in_child);
    (void)registered;
    GateMarks& g = gate_marks();
    auto* m = new GateMark();
    std::size_t threads;
    {
        std::lock_guard<RankedMutex<std::mutex>> l(g.m);
        g.marks.push_back(m);
        threads = g.marks.size();
    }
    fit_sleeper_table(threads);
    GateSeat& seat = t_seat;
    seat.mark = m;
    seat.gate = kInEngine;
    mark(seat, true);
}

EngineThread::~EngineThread() {
    GateSeat& seat = t_seat;
    if (seat.gate == kInEngine) mark(seat, false);
    GateMarks& g = gate_marks();
    {
        std::lock_guard<RankedMutex<std::mutex>> l(g.m);
        auto& v = g.marks;
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] == seat.mark) {
                v[i] = v.back();
                v.pop_back();
                break;
            }
    }
    delete seat.mark;
    seat = GateSeat{};
}

EngineEntry::EngineEntry() {
    assert_gil_held();
    GateSeat& seat = t_seat;
    entered_ = seat.gate == kOutside;
    if (entered_) {
        seat.gate = kInEngine;
        mark(seat, true);
    }
    if (gate_closed_for(seat)) park_at_gate(seat, true);
}

EngineEntry::~EngineEntry() {
    if (!entered_) return;
    GateSeat& seat = t_seat;
    if (seat.gate == kInEngine) {
        seat.gate = kOutside;
        mark(seat, false);
    }
}

long engine_threads_running() {
    GateMarks& g = gate_marks();
    std::lock_guard<RankedMutex<std::mutex>> l(g.m);
    long n = 0;
    for (GateMark* m : g.marks) n += m->in_engine.load(std::memory_order_seq_cst) ? 1 : 0;
    return n;
}

bool close_exit_gate(double bound_s) {
    assert_gil_held();
    g_gate_closed.store(true, std::memory_order_seq_cst);
    const Deadline deadline = Deadline::in(bound_s);
    GateMarks& g = gate_marks();
    NoGil nogil;
    for (;;) {
        const uint32_t t = g.out.ticket();
        if (engine_threads_running() == 0) return true;
        if (deadline.passed()) return false;
        g.out.sleep(t, deadline);
    }
}

bool exit_gate_closed() { return g_gate_closed.load(std::memory_order_seq_cst); }

namespace {
/// functools.partial once the host has loaded its C module (found without an import: a call path
/// imports nothing), else null: no partial object can exist before.
PyTypeObject* loaded_partial_type() {
    static Kept kept;
    if (kept) return reinterpret_cast<PyTypeObject*>(kept.ptr());
    const py::object mod = py::reinterpret_steal<py::object>(PyImport_GetModule(NM("_functools").ptr()));
    if (!mod) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* cls = PyObject_GetAttr(mod.ptr(), NM("partial").ptr());
    if (!cls || !PyType_Check(cls)) {
        Py_XDECREF(cls);
        PyErr_Clear();
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(kept.keep(py::reinterpret_steal<py::object>(cls)).ptr());
}

/// The function written in Python that calling `f` runs first: `f` itself, the function of a method
/// of one, the `__call__` of an instance's class (as the class's own look-up finds it), or that of a
/// functools.partial of any of these; null for anything else (the engine's own callables, a bound
/// class's `__call__` in C++, the host's functions: engine code). `held` keeps a partial's function
/// while the answer is used. GIL held, no error pending.
PyObject* python_function_of(PyObject* f, py::object& held) {
    assert_gil_held();
    if (PyFunction_Check(f)) return f;  // the common case, asked first
    for (int depth = 0; depth < 4; ++depth) {
        if (PyMethod_Check(f)) {
            f = PyMethod_GET_FUNCTION(f);
            if (PyFunction_Check(f)) return f;
        }
        PyTypeObject* tp = Py_TYPE(f);
        PyTypeObject* partial = loaded_partial_type();
        if (partial && tp == partial) {
            PyObject* fn = PyObject_GetAttr(f, NM("func").ptr());
            if (!fn) {
                PyErr_Clear();
                return nullptr;
            }
            held = py::reinterpret_steal<py::object>(fn);
            f = fn;
            if (PyFunction_Check(f)) return f;
            continue;
        }
        PyObject* call = hostapi::type_lookup(tp, NM("__call__").ptr());
        return call && PyFunction_Check(call) ? call : nullptr;
    }
    return nullptr;
}

/// Whether calling `f` runs code written in Python first (python_function_of). Engine code else.
bool runs_python_first(PyObject* f) {
    py::object held;
    return python_function_of(f, held) != nullptr;
}

/// The code object of the Python function that calling the signal handler `h` runs first
/// (python_function_of); null for a handler that runs none (the host's own, SIG_DFL, SIG_IGN).
py::object handler_code(py::handle h) {
    py::object held;
    PyObject* fn = python_function_of(h.ptr(), held);
    return fn ? py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(fn)) : py::object();
}

/// Whether the traceback of the exception `value` runs through a frame of a Python signal handler
/// installed now: a handler that ran at a bytecode boundary of Python code the engine called
/// (not in a wait's own signal check). GIL held, on the main thread.
bool passed_a_handler(py::handle value) {
    assert_gil_held();
    PyObject* sig = PyDict_GetItemString(PyImport_GetModuleDict(), "signal");  // borrowed
    if (!sig) return false;  // no Python handler was installed through the signal module
    try {
        py::handle mod(sig);
        py::object getsignal = mod.attr("getsignal");
        std::vector<py::object> codes;
        for (py::handle signum : mod.attr("valid_signals")()) {
            py::object code = handler_code(getsignal(signum));
            if (code) codes.push_back(std::move(code));
        }
        if (codes.empty()) return false;
        py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
        for (int n = 0; tb && !tb.is_none() && n < 1000; ++n, tb = tb.attr("tb_next")) {
            py::object code = tb.attr("tb_frame").attr("f_code");
            for (const py::object& c : codes)
                if (c.is(code)) return true;
        }
    } catch (py::error_already_set&) {
        return false;  // a traceback or handler that cannot be read: not taken for a handler's
    }
    return false;
}
}  // namespace

bool raised_by_signal_handler(const py::error_already_set& e) {
    assert_gil_held();
    if (sync_detail::g_handler_error && e.value().ptr() == sync_detail::g_handler_error) return true;
    if (!hostapi::is_main_thread() || e.matches(PyExc_KeyboardInterrupt)) return false;
    return passed_a_handler(e.value());
}

namespace {

/// Runs `call` (a raw host call: a new reference, or null with the error set) as call_app's body.
template <class Call>
py::object run_app(PyObject* f, Call&& call) {
    const py::object held = py::reinterpret_borrow<py::object>(f);  // the call may drop its holder's reference
    hostran::advance();
    const bool python_first = runs_python_first(f);
    if (python_first) lockorder::calling_app(f);
    const bool left = python_first && gate_detail::leave_engine();
    PyObject* r = nullptr;
    try {
        r = call();
    } catch (abi::__forced_unwind&) {
        park_for_exit();  // ended by the host at exit: no engine frame may unwind
    }
    gate_detail::back_in_engine(left, true);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace

py::object call_app(py::handle f, py::handle args, py::handle kwargs) {
    assert_gil_held();
    PyObject* fn = f.ptr();
    PyObject* a = args.ptr();
    PyObject* kw = kwargs.ptr();
    if ((!a || PyTuple_GET_SIZE(a) == 0) && (!kw || PyDict_GET_SIZE(kw) == 0))
        return run_app(fn, [fn] { return PyObject_CallNoArgs(fn); });
    if (!a) return run_app(fn, [fn, kw] { return PyObject_VectorcallDict(fn, nullptr, 0, kw); });
    return run_app(fn, [fn, a, kw] { return PyObject_Call(fn, a, kw); });
}

py::object call_app(py::handle f, py::handle a, py::handle b, std::nullptr_t) {
    assert_gil_held();
    PyObject* fn = f.ptr();
    PyObject* argv[] = {a.ptr(), b.ptr()};
    return run_app(fn, [fn, &argv] { return PyObject_Vectorcall(fn, argv, 2, nullptr); });
}

py::object call_app_vector(py::handle f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    assert_gil_held();
    PyObject* fn = f.ptr();
    return run_app(fn, [fn, args, nargsf, kwnames] { return PyObject_Vectorcall(fn, args, nargsf, kwnames); });
}

}  // namespace rv
