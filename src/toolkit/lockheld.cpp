// The per-thread count of ranked engine locks held (rv/lockorder.hpp's inline bookkeeping), the
// step run after a thread's last give, and the refusal of public calls made under those locks.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "rv/lockorder.hpp"

namespace rv::lockorder {
namespace detail {

thread_local unsigned t_engine_holds __attribute__((tls_model("initial-exec"))) = 0;

namespace {
std::atomic<void (*)()> g_step{nullptr};

/// A forked child's one thread holds none of the locks the count knew: the locks it held at the
/// fork are renewed there or given back, which a count at none passes over.
void forget_holds_in_child() { t_engine_holds = 0; }
[[maybe_unused]] const int g_holds_forgotten_at_fork = pthread_atfork(nullptr, nullptr, &forget_holds_in_child);
}  // namespace

namespace {
/// The step, run from the interpreter's pending calls (with the GIL, on the main thread).
int run_step_pending(void*) {
    if (void (*step)() = g_step.load(std::memory_order_acquire)) step();
    return 0;
}
}  // namespace

void last_give_with_step() {
    t_engine_holds &= ~kRunAfterGive;
    void (*step)() = g_step.load(std::memory_order_acquire);
    if (!step) return;
    if (PyGILState_Check()) {
        step();
        return;
    }
    // Given back without the GIL: the step runs at the main thread's next check of the
    // interpreter's pending calls, not at this thread's next take and give of a lock.
    Py_AddPendingCall(&run_step_pending, nullptr);
}

}  // namespace detail

void run_after_last_give(void (*step)()) {
    assert_gil_held();
    void (*none)() = nullptr;
    detail::g_step.compare_exchange_strong(none, step, std::memory_order_acq_rel);
    if (!holds_engine_lock()) {
        detail::g_step.load(std::memory_order_acquire)();
        return;
    }
    detail::t_engine_holds |= detail::kRunAfterGive;
}

namespace {
/// The sites whose refusal has been reported (string literals, compared by address).
constexpr int kSites = 64;
std::atomic<const char*> g_refused_sites[kSites];

/// Whether `site` is reported for the first time now.
bool first_report_of(const char* site) {
    for (auto& slot : g_refused_sites) {
        const char* seen = slot.load(std::memory_order_acquire);
        if (seen == site) return false;
        if (seen) continue;
        if (slot.compare_exchange_strong(seen, site, std::memory_order_acq_rel)) return true;
        if (seen == site) return false;
    }
    return false;  // (more sites than slots: the later ones are not reported)
}

}  // namespace

void report_refused_call(const char* site, const std::string& what) {
    if (!first_report_of(site)) return;
    write_to_stderr_fd("redovurava: pid " + std::to_string(::getpid()) + ": " + what +
                       ": refused: called while this thread holds the engine's locks (from a __del__ run by a "
                       "collection?)\n");
}

}  // namespace rv::lockorder
