#include "rv/sync.hpp"

#include <cmath>
#include <limits>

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
bool handles_signals() { return hostapi::is_main_thread(); }

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}
}  // namespace sync_detail

void Event::set() {
    std::lock_guard<std::mutex> l(m_);
    set_.store(true, std::memory_order_release);
    cv_.notify_all();  // under the lock: a woken waiter may destroy the event
}

void Event::clear() {
    std::lock_guard<std::mutex> l(m_);
    set_.store(false, std::memory_order_release);
}

bool Event::wait(const Deadline& deadline) {
    return wait_until(m_, cv_, deadline, [this] { return set_.load(std::memory_order_relaxed); });
}

namespace {
/// The generation of states: bumped at each signalled change, under its wait mutex.
struct StateChanges {
    std::mutex m;
    std::condition_variable cv;
    unsigned long long gen = 0;
};
StateChanges& changes() {
    static StateChanges* c = new StateChanges();  // never destroyed: waits may outlive exit
    return *c;
}
}  // namespace

void signal_state_change() {
    StateChanges& c = changes();
    std::lock_guard<std::mutex> l(c.m);
    ++c.gen;
    c.cv.notify_all();
}

bool wait_state(const Deadline& deadline, const std::function<bool()>& holds) {
    StateChanges& c = changes();
    for (;;) {
        unsigned long long seen;
        {
            std::lock_guard<std::mutex> l(c.m);
            seen = c.gen;
        }
        if (holds()) return true;
        if (deadline.passed()) return false;
        wait_until(c.m, c.cv, deadline, [&] { return c.gen != seen; });
    }
}

}  // namespace rv
