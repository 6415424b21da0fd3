// Framework queue _CoreQueue: the internal and external queues of tasks and the dispatcher's
// internal queue. First in first out or last in first out, unbounded or of a finite
// capacity, optionally raising when full or empty. Entries sit under one C++ mutex with a
// wake word (rv::WakeWord); a push or pop holds it for a few constant-time steps and never waits
// for room or for an entry, except the polling pop of a queue that blocks on its size, which
// sleeps on the wake word (GIL released) until an entry comes or its span ends: a push into a
// queue with a sleeping pop costs one wake call, the pop one sleep.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::corequeue {

/// The class _CoreQueue (valid once corequeue is imported).
RV_EXPORT py::handle queue_type();

/// Wakes the waiters of every queue's polling pop that the gate's closing ends, so that they
/// ask the shutdown gate again: the lifecycle run-state register calls it once the gate has
/// closed. The waits that a kick ends (the calls with `since` below) sleep on: they take no entry
/// after the closing (a push wakes them into None) and end at their kick. Any thread, with or
/// without the GIL.
RV_EXPORT void wake_waiters();
/// How many polling pops' waits slept and then took the GIL back, in the whole process (for tests
/// and benchmarks).
RV_EXPORT unsigned long long pop_wakes();

/// The number of polling pops of `queue` (a _CoreQueue) inside their wait: for tests that
/// must know a consumer is asleep before they act.
RV_EXPORT int waiters(py::handle queue);

/// Whether `queue` is exactly a _CoreQueue that keeps its class's own PushNowait, PopNowait,
/// qsize and PopBlockingQueue (a subclass or a replaced member: ask it by name). The three
/// operations below take such queues only.
RV_EXPORT bool is_exact(py::handle queue);
/// PushNowait: true when inserted (raises as PushNowait does for a full raising queue).
RV_EXPORT bool push_nowait(py::handle queue, py::handle elem);
/// push_nowait of a queue that is_exact answers for, asked with the same question: 1 when
/// inserted, 0 when not; -1 for any other object (untouched: push it by name).
RV_EXPORT int push_nowait_exact(py::handle queue, py::handle elem);
/// PopNowait: the next entry or None (raises as PopNowait does for an empty raising queue).
RV_EXPORT py::object pop_nowait(py::handle queue);
/// Up to `n` PopNowaits at once, the entries appended to `out` in queue order: what as many pops
/// in a row give, ending at the first that finds none (an empty raising queue raises then), with
/// the gate asked and the mutex taken once. The number appended. (A list that only the caller holds
/// may be replaced by a new one holding its entries, then the taken ones.)
RV_EXPORT size_t pop_nowait_into(py::handle queue, size_t n, py::list& out);
/// qsize.
RV_EXPORT size_t qsize(py::handle queue);
/// isFull of a queue whose class keeps its own member (1 or 0), or -1 for any other object or a
/// replaced member (ask it by name).
RV_EXPORT int is_full(py::handle queue);
/// isBlockingOnQueueSize the same way (1 or 0; -1: ask it by name).
RV_EXPORT int is_blocking_on_queue_size(py::handle queue);
/// Every entry left in `queue`, taken out in queue order also once the shutdown gate has closed
/// (none once clean-up has begun): for a consumer whose run has ended and that accounts for
/// what it leaves. With the GIL held.
RV_EXPORT py::list take_left(py::handle queue);
/// PopBlockingQueue(sleepTimeMS_): the next entry as soon as there is one within the span,
/// None after it (the GIL released while it waits).
RV_EXPORT py::object pop_blocking_queue(py::handle queue, py::handle sleepTimeMS_);
/// The same, also ending (None) once kick(queue) was called after kick_count(queue) answered
/// `since`, also when the call sleeps its whole span (shutdown gate closed, queue destroyed);
/// the gate's closing does not end it (see wake_waiters).
/// A consumer reads the count before it looks at what the kicks announce, so that a kick between
/// that look and the wait still ends the wait.
RV_EXPORT py::object pop_blocking_queue(py::handle queue, py::handle sleepTimeMS_, unsigned long long since);
/// The same without a span: the next entry as soon as there is one, None once kick(queue) was
/// called after kick_count(queue) answered `since` or once clean-up begins; after the shutdown
/// gate closed (before the call or while it sleeps) it waits for the kick alone.
/// For a consumer whose every other reason to look up is announced by a kick.
RV_EXPORT py::object pop_blocking_until_kicked(py::handle queue, unsigned long long since);
/// How often `queue` was kicked (0 for anything but an exact queue).
RV_EXPORT unsigned long long kick_count(py::handle queue);
/// Wakes the waits of pop_blocking_queue(queue, ms, since) on `queue` (nothing else); an exact
/// queue only, with the GIL held (the queue's mutex is taken for a few steps).
RV_EXPORT void kick(py::handle queue);

}  // namespace rv::corequeue
