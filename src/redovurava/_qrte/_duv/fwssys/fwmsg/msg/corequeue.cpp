// Framework queue: the module redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corequeue.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::corequeue {
namespace {

constexpr long long kMinSize = 2, kDefaultSize = 200, kDefaultWaitMS = 50;
enum Option : int { kOptNone = 0, kOptException = 1, kOptBlock = 2 };
enum State : int { kIdle = 0, kEmpty = 1, kFull = 2, kDtor = 4 };

Kept g_type, g_option, g_state, g_bitmask;
// The operations other units run in C++ (is_exact, is_full, is_blocking_on_queue_size). For the
// exact class only: they work on the queue's store directly, more of the class than these members.
enum Member { kPushNowait, kPopNowait, kQsize, kPopBlocking, kIsFull, kIsBlocking };
NativeMembers g_members("_CoreQueue",
                        {"PushNowait", "PopNowait", "qsize", "PopBlockingQueue", "isFull", "isBlockingOnQueueSize"},
                        NativeMembers::Classes::exact);
constexpr uint64_t bit(Member m) { return NativeMembers::bit(m); }
/// The members is_exact asks for.
constexpr uint64_t kExactMembers = bit(kPushNowait) | bit(kPopNowait) | bit(kQsize) | bit(kPopBlocking);

struct Store;

/// Every live store, so that a closing shutdown gate can wake the waiters of all queues.
/// Lock order: the list's mutex before a store's mutex.
struct LiveStores {
    RankedMutex<std::mutex> m{lockorder::Rank::queue_list};
    std::unordered_set<Store*> all;
};
LiveStores& live() {
    static LiveStores* l = new LiveStores();  // outlives every store (never destroyed)
    return *l;
}
/// Counts the wake-ups of wake_waiters: a waiter that sees it change asks the gate again.
std::atomic<unsigned long long> g_wake_epoch{0};
/// The polling pops' waits that slept and then took the GIL back (for tests and benchmarks).
std::atomic<unsigned long long> g_pop_wakes{0};

/// The entries in order, as a ring over a buffer that the first push allocates, that doubles
/// when full and halves when a quarter full (a std::deque allocates a block of 512 bytes for
/// every queue when it is made, most of which stay empty).
class Entries {
public:
    bool empty() const { return n_ == 0; }
    std::size_t size() const { return n_; }
    /// The i-th entry from the front.
    PyObject* operator[](std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
    PyObject* front() const { return (*this)[0]; }
    PyObject* back() const { return (*this)[n_ - 1]; }
    void push_back(PyObject* p) {
        if (n_ == buf_.size()) relayout(n_ ? 2 * n_ : kFirst);
        buf_[(head_ + n_) % buf_.size()] = p;
        ++n_;
    }
    void pop_front() {
        head_ = (head_ + 1) % buf_.size();
        --n_;
        shrink();
    }
    void pop_back() {
        --n_;
        shrink();
    }
    /// Up to `n` entries off the front (`fifo`) or the back, appended to `out` in the order single
    /// pops give them, ending after a None entry; the buffer halved at the end as far as the single
    /// pops would have halved it (each copy of the rest made once). The number taken.
    std::size_t take_into(bool fifo, std::size_t n, std::vector<PyObject*>& out) {
        std::size_t k = 0;
        while (k < n && n_ > 0) {
            PyObject* o;
            if (fifo) {
                o = buf_[head_];
                head_ = head_ + 1 == buf_.size() ? 0 : head_ + 1;
            } else {
                o = buf_[(head_ + n_ - 1) % buf_.size()];
            }
            --n_;
            out.push_back(o);
            ++k;
            if (o == Py_None) break;
        }
        std::size_t cap = buf_.size();
        while (halves(cap)) cap /= 2;
        if (cap != buf_.size()) relayout(cap);
        return k;
    }
    void clear() { *this = Entries(); }
    void swap(Entries& o) noexcept {
        buf_.swap(o.buf_);
        std::swap(head_, o.head_);
        std::swap(n_, o.n_);
    }

private:
    static constexpr std::size_t kFirst = 4;
    /// Whether a buffer of `cap` entries is halved at a pop: above the first size, a quarter full.
    bool halves(std::size_t cap) const { return cap > 4 * kFirst && 4 * n_ <= cap; }
    void shrink() {
        if (halves(buf_.size())) relayout(buf_.size() / 2);
    }
    void relayout(std::size_t cap) {
        std::vector<PyObject*> b(cap);
        for (std::size_t i = 0; i < n_; ++i) b[i] = (*this)[i];
        buf_.swap(b);
        head_ = 0;
    }
    std::vector<PyObject*> buf_;
    std::size_t head_ = 0, n_ = 0;
};

/// The entries and their guard. Entries are owned references (PyObject*): the reference is
/// taken before the mutex and given back after it, so nothing under the mutex touches a
/// reference count or needs the GIL. The mutex guards a few constant-time steps only; a
/// thread holding the GIL may take it directly (nobody holds it while taking the GIL).
struct Store {
    RankedMutex<std::mutex> m{lockorder::Rank::queue_store};
    WakeWord w;  // bumped under `m` at each change a polling pop waits for (through rv::wait_until)
    Entries q;
    bool dtor = false;             // eDtor: clean-up has begun; no entry goes in or out any more
    int waiters = 0;               // polling pops asleep on `w`
    int gate_waiters = 0;          // those of them that the shutdown gate's closing ends (no kick ends them)
    unsigned long long kicks = 0;  // kick()s so far: a pop that waits for a change of it leaves

    Store() {
        std::lock_guard<RankedMutex<std::mutex>> l(live().m);
        live().all.insert(this);
    }
    ~Store() {
        std::lock_guard<RankedMutex<std::mutex>> l(live().m);
        live().all.erase(this);
    }
};

/// _CoreQueue. `valid` holds from a successful construction until clean-up; the store lives
/// as long as the object (a polling pop that is still asleep keeps its own reference).
struct CoreQueue : basetypes2::AbsSlotsObject {
    std::shared_ptr<Store> st;
    bool valid = false;
    long long capacity = 0;              // 0: unbounded; a capacity beyond the native range is held as its maximum
    py::object given_size = py::none();  // the capacity as given (an int), None when not valid
    int option = kOptNone;               // kept after clean-up for the polling pop's own check
    bool fifo = true;
    py::object opt = py::none();  // the EQOption member, None when not valid

    ~CoreQueue() {
        // Dropped without clean-up: give back the references of what is left (GIL held).
        if (!st) return;
        for (std::size_t i = 0; i < st->q.size(); ++i) Py_DECREF(st->q[i]);
        st->q.clear();
    }
};

CoreQueue& part(PyObject* self) { return pyinternals::simple_part_or_cast<CoreQueue>(self); }

/// The shutdown gate: closed once the lifecycle run-state register reports that the services'
/// state machine or the coordinated shutdown has started.
bool gate_closed() { return ssyscommons::shutdown_initiated(); }

[[noreturn]] void raise_size_error(py::handle self, tid::Id id) {
    py::object text = coretdbengine::get_text(id).attr("format")(py::handle(self).attr("ToString")());
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

/// push with the queue's part `q` found (inlined into its two callers).
[[gnu::always_inline]] inline bool push_to(PyObject* self, CoreQueue& q, PyObject* elem) {
    Store* s = q.st.get();
    if (!s) return false;
    bool inserted = false, full = false, wake = false;
    Py_INCREF(elem);
    {
        std::lock_guard<RankedMutex<std::mutex>> l(s->m);
        if (!s->dtor) {
            if (q.capacity > 0 && static_cast<long long>(s->q.size()) >= q.capacity) {
                full = true;
            } else {
                s->q.push_back(elem);
                inserted = true;
                wake = s->waiters > 0;
                if (wake) s->w.bump();
            }
        }
    }
    // Woken after the mutex is given back (the waiter does not wake into a held mutex); the
    // store lives as long as the queue object, which this call holds.
    if (wake) s->w.wake_one();
    if (!inserted) Py_DECREF(elem);
    if (full && q.option == kOptException) raise_size_error(self, tid::eLogMsg_CoreQueue_TID_003);
    return inserted;
}

/// The push of every public push operation: true when inserted. Raises ValueError for a
/// full raising queue (after the mutex was given back).
bool push(PyObject* self, PyObject* elem) {
    if (gate_closed()) return false;
    return push_to(self, part(self), elem);
}

/// Takes the next entry (FIFO: front; LIFO: the back, where pushes go). `s.m` held.
PyObject* take(Store& s, bool fifo) {
    if (s.q.empty()) return nullptr;
    PyObject* out;
    if (fifo) {
        out = s.q.front();
        s.q.pop_front();
    } else {
        out = s.q.back();
        s.q.pop_back();
    }
    return out;
}

/// The pop of every public pop operation: a new reference to the entry, or None. Raises
/// ValueError for an empty raising queue.
PyObject* pop(PyObject* self) {
    if (gate_closed()) Py_RETURN_NONE;
    CoreQueue& q = part(self);
    Store* s = q.st.get();
    if (!s) Py_RETURN_NONE;
    PyObject* out = nullptr;
    bool dtor;
    {
        std::lock_guard<RankedMutex<std::mutex>> l(s->m);
        dtor = s->dtor;
        if (!dtor) out = take(*s, q.fifo);
    }
    if (out) return out;
    if (!dtor && q.option == kOptException) raise_size_error(self, tid::eLogMsg_CoreQueue_TID_004);
    Py_RETURN_NONE;
}

size_t size(CoreQueue& q) {
    if (!q.st) return 0;
    std::lock_guard<RankedMutex<std::mutex>> l(q.st->m);
    return q.st->q.size();
}

py::object pop_blocking_since(py::handle self, py::handle sleepTimeMS_, const unsigned long long* since);
py::object pop_blocking(py::handle self, py::handle sleepTimeMS_) {
    return pop_blocking_since(self, sleepTimeMS_, nullptr);
}

bool finite_timeout(py::handle timeout) { return truth(gdeadline::timeout_class().attr("IsFiniteTimeout")(timeout)); }

/// Whether the polling pop may run on `q` (a queue blocking on its size); reports otherwise.
bool polls(const CoreQueue& q) {
    if (q.st && q.option == kOptBlock) return true;
    vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00529));
    return false;
}

py::object wait_for_entry(CoreQueue& q, const Deadline& deadline, const unsigned long long* since);

/// PopBlockingQueue: the next entry as soon as there is one, within the span; None after it.
/// A waiter leaves early (None) when clean-up begins or the shutdown gate closes; a call made
/// while the gate is closed or the queue is destroyed sleeps its whole span (a caller that
/// loops on it must not spin).
py::object pop_blocking_since(py::handle self, py::handle sleepTimeMS_, const unsigned long long* since) {
    CoreQueue& q = part(self.ptr());
    if (!polls(q)) return py::none();
    double ms = kDefaultWaitMS;
    if (!sleepTimeMS_.is_none()) {
        double v;
        if (PyLong_Check(sleepTimeMS_.ptr())) {
            // an integer past the float range sleeps without a practical end (or not at all)
            const long long n = saturated_int(sleepTimeMS_);
            v = n == LLONG_MAX ? HUGE_VAL : static_cast<double>(n);
        } else {
            v = py::float_(py::reinterpret_borrow<py::object>(sleepTimeMS_));
        }
        if (v > 0) ms = v;
    }
    return wait_for_entry(q, Deadline::in(ms / 1000.0), since);
}

/// The wait of the polling pops until `deadline` (see pop_blocking_since; `since`: also ended by a
/// kick after that count).
py::object wait_for_entry(CoreQueue& q, const Deadline& deadline, const unsigned long long* since) {
    std::shared_ptr<Store> s = q.st;  // clean-up may run while this call sleeps
    const bool fifo = q.fifo;
    auto sleep_span = [&] {
        bool tried = false, slept = false;
        wait_until(s->m, s->w, deadline, [&] {
            if (std::exchange(tried, true)) slept = true;
            return since && s->kicks != *since;
        });
        if (slept) g_pop_wakes.fetch_add(1, std::memory_order_relaxed);
    };
    bool destroyed;
    {
        std::lock_guard<RankedMutex<std::mutex>> l(s->m);
        destroyed = s->dtor;
    }
    // Read before the gate is asked: the gate closes before the count grows, so a close after the
    // question still ends the wait.
    unsigned long long epoch = g_wake_epoch.load(std::memory_order_acquire);
    if (destroyed || gate_closed()) {
        sleep_span();
        return py::none();
    }
    for (;;) {
        PyObject* out = nullptr;
        bool dtor = false, kicked = false;
        struct Count {  // the waiter count, given back on every exit (a signal's exception too)
            Store& s;
            const bool gate;  // a wait that the gate's closing ends
            bool on = false, slept = false;
            ~Count() {
                if (slept) g_pop_wakes.fetch_add(1, std::memory_order_relaxed);
                if (!on) return;
                std::lock_guard<RankedMutex<std::mutex>> l(s.m);
                --s.waiters;
                if (gate) --s.gate_waiters;
            }
        } count{*s, since == nullptr};
        bool woken = wait_until(s->m, s->w, deadline, [&] {
            if (!count.on) {  // the first try, under the mutex
                count.on = true;
                ++s->waiters;
                if (count.gate) ++s->gate_waiters;
            } else {
                count.slept = true;
            }
            if (s->dtor) return dtor = true;
            if (g_wake_epoch.load(std::memory_order_acquire) != epoch) return true;
            if ((out = take(*s, fifo)) != nullptr) return true;
            return kicked = since && s->kicks != *since;
        });
        if (out) return py::reinterpret_steal<py::object>(out);
        if (!woken) return py::none();
        if (dtor || kicked) return py::none();
        epoch = g_wake_epoch.load(std::memory_order_acquire);
        if (gate_closed()) return py::none();
        // woken for another reason (the gate is still open): wait out the rest of the span
    }
}

void clean_up(py::handle self) {
    CoreQueue& q = part(self.ptr());
    if (!q.valid) return;
    q.valid = false;
    q.opt = py::none();
    q.given_size = py::none();
    Entries left;
    {
        std::lock_guard<RankedMutex<std::mutex>> l(q.st->m);
        q.st->dtor = true;
        left.swap(q.st->q);
        q.st->w.bump();
    }
    q.st->w.wake_all();
    // Outside the mutex: framework objects are cleaned up, other entries dropped (from the
    // back, the most recent first). Every reference is owned first, so a raising clean-up
    // still gives back the rest.
    std::vector<py::object> owned;
    owned.reserve(left.size());
    for (std::size_t i = left.size(); i-- > 0;) owned.push_back(py::reinterpret_steal<py::object>(left[i]));
    for (py::object& o : owned) {
        if (basetypes2::is_framework_object(o)) o.attr("CleanUp")();
        o = py::object();
    }
}

void construct(py::handle self, py::handle optFlags_, py::handle maxSize_, py::handle bFIFO_) {
    basetypes2::init_root(self);
    CoreQueue& q = part(self.ptr());
    auto give_up = [&] { basetypes2::clean_up(self); };
    py::object mask = g_option.get().attr("eNone");
    if (!optFlags_.is_none()) {
        mask = g_bitmask.get().attr("AddEnumBitFlag")(mask, optFlags_);
        if (mask.is_none()) return give_up();
    }
    int option = static_cast<int>(int_value(mask));
    py::object size = py::reinterpret_borrow<py::object>(maxSize_);
    if (option == kOptNone) {
        if (size.is_none()) size = py::int_(0);
    } else {
        if (size.is_none()) size = py::int_(kMinSize);
        if ((option & kOptBlock) && (option & kOptException)) option = kOptBlock;  // blocking wins
    }
    if (!basekit::is_instance(size, host("builtins", "int"), true)) return give_up();
    if (!basekit::check_min_range(size, py::int_(0), true)) return give_up();
    const long long n = saturated_int(size);
    if (n == 1) {
        logfront::log_bad_use_ec(coreerrorcodes::code(ec::FE_00454),
                                 coretdbengine::get_text(tid::eLogMsg_CoreQueue_TID_005));
        return give_up();
    }
    if (option != kOptNone && n == 0) {
        logfront::log_bad_use_ec(coreerrorcodes::code(ec::FE_00455),
                                 coretdbengine::get_text(tid::eLogMsg_CoreQueue_TID_006));
        return give_up();
    }
    q.fifo = truth(bFIFO_);
    q.capacity = n;
    q.given_size = size;
    q.option = option;
    q.opt = g_option.get()(option);
    q.st = std::make_shared<Store>();
    q.valid = true;
}

py::object create(int option, py::handle maxSize_, py::handle bFIFO_) {
    py::object q = loaded(g_type, "corequeue")(g_option.get()(option), maxSize_, bFIFO_);
    return part(q.ptr()).valid ? q : py::none();
}

// ---------------------------------------------------------------------------------------
// Entry points called by the host directly: they lie on the path of every message.

PyObject* m_push(PyObject* self, PyObject* elem) {
    return c_entry([&] { return py::bool_(push(self, elem)).release().ptr(); });
}
PyObject* m_pop(PyObject* self, PyObject*) {
    return c_entry([&] { return pop(self); });
}
PyObject* f_qsize(PyObject*, PyObject* self) {
    return c_entry([&] { return PyLong_FromSize_t(size(part(self))); });
}

}  // namespace

bool is_exact(py::handle queue) { return g_members.keeps(queue, kExactMembers); }
bool push_nowait(py::handle queue, py::handle elem) { return push(queue.ptr(), elem.ptr()); }
int push_nowait_exact(py::handle queue, py::handle elem) {
    // The part read with the member question where the queue is in the simple layout.
    CoreQueue* q = g_members.native<CoreQueue>(queue, kExactMembers);
    if (!q) return is_exact(queue) ? push(queue.ptr(), elem.ptr()) : -1;
    if (gate_closed()) return 0;
    return push_to(queue.ptr(), *q, elem.ptr()) ? 1 : 0;
}
py::object pop_nowait(py::handle queue) { return py::reinterpret_steal<py::object>(pop(queue.ptr())); }
size_t pop_nowait_into(py::handle queue, size_t n, py::list& out) {
    if (n == 0 || gate_closed()) return 0;
    CoreQueue& q = part(queue.ptr());
    Store* s = q.st.get();
    if (!s) return 0;
    std::vector<PyObject*> got;  // owned references, given to the list after the mutex
    got.reserve(n);
    bool dtor, ended = false;
    {
        std::lock_guard<RankedMutex<std::mutex>> l(s->m);
        dtor = s->dtor;
        if (!dtor) {
            s->q.take_into(q.fifo, n, got);
            ended = !got.empty() && got.back() == Py_None;  // a None entry ends the takes as a pop that finds none does
        }
    }
    if (ended) {
        Py_DECREF(got.back());
        got.pop_back();
    }
    const size_t appended = got.size();
    if (appended > 0) {
        // A list that only the caller holds is made anew at its final size, its entries first, and
        // stands for it; any other gets a list of the taken entries appended. The entries'
        // references move into the new list's slots.
        const bool own = Py_REFCNT(out.ptr()) == 1;
        const Py_ssize_t at = own ? PyList_GET_SIZE(out.ptr()) : 0;
        PyObject* taken = PyList_New(at + static_cast<Py_ssize_t>(appended));
        if (!taken) {
            for (PyObject* o : got) Py_DECREF(o);
            throw py::error_already_set();
        }
        for (Py_ssize_t i = 0; i < at; ++i) {
            PyObject* o = PyList_GET_ITEM(out.ptr(), i);
            Py_INCREF(o);
            PyList_SET_ITEM(taken, i, o);
        }
        for (size_t i = 0; i < appended; ++i) PyList_SET_ITEM(taken, at + static_cast<Py_ssize_t>(i), got[i]);
        auto list = py::reinterpret_steal<py::list>(taken);
        if (own) {
            out = std::move(list);
        } else {
            const Py_ssize_t end = PyList_GET_SIZE(out.ptr());
            if (PyList_SetSlice(out.ptr(), end, end, list.ptr()) < 0) throw py::error_already_set();
        }
    }
    if (!ended && appended < n && !dtor && q.option == kOptException)
        raise_size_error(queue, tid::eLogMsg_CoreQueue_TID_004);
    return appended;
}
size_t qsize(py::handle queue) { return size(part(queue.ptr())); }
bool full(CoreQueue& q) { return q.capacity > 0 && static_cast<long long>(size(q)) == q.capacity; }
int is_full(py::handle queue) {
    if (CoreQueue* q = g_members.native<CoreQueue>(queue, bit(kIsFull))) return full(*q) ? 1 : 0;
    return -1;
}
int is_blocking_on_queue_size(py::handle queue) {
    if (CoreQueue* q = g_members.native<CoreQueue>(queue, bit(kIsBlocking))) return q->valid && q->option == kOptBlock;
    return -1;
}
py::list take_left(py::handle queue) {
    rv::assert_gil_held();
    CoreQueue& q = part(queue.ptr());
    std::vector<PyObject*> left;  // owned references, given to the list after the mutex
    if (Store* s = q.st.get()) {
        std::lock_guard<RankedMutex<std::mutex>> l(s->m);
        if (!s->dtor)
            while (PyObject* o = take(*s, q.fifo)) left.push_back(o);
    }
    py::list out;
    for (PyObject* o : left) out.append(py::reinterpret_steal<py::object>(o));
    return out;
}
py::object pop_blocking_queue(py::handle queue, py::handle sleepTimeMS_) { return pop_blocking(queue, sleepTimeMS_); }

py::object pop_blocking_queue(py::handle queue, py::handle sleepTimeMS_, unsigned long long since) {
    return pop_blocking_since(queue, sleepTimeMS_, &since);
}

py::object pop_blocking_until_kicked(py::handle queue, unsigned long long since) {
    CoreQueue& q = part(queue.ptr());
    if (!polls(q)) return py::none();
    return wait_for_entry(q, Deadline::never(), &since);
}

unsigned long long kick_count(py::handle queue) {
    // The exact class's store (no member of it stands in here).
    const CoreQueue* q = g_members.native<CoreQueue>(queue, 0);
    if (!q || !q->st) return 0;
    std::lock_guard<RankedMutex<std::mutex>> l(q->st->m);
    return q->st->kicks;
}

void kick(py::handle queue) {
    rv::assert_gil_held();
    const CoreQueue* q = g_members.native<CoreQueue>(queue, 0);
    if (!q) return;
    std::shared_ptr<Store> s = q->st;
    if (!s) return;
    {
        std::lock_guard<RankedMutex<std::mutex>> l(s->m);
        ++s->kicks;
        s->w.bump();
    }
    s->w.wake_all();
}

namespace {

PyMethodDef g_methods[] = {
    {"PushNowait", &m_push, METH_O, nullptr},
    {"Push", &m_push, METH_O, nullptr},
    {"PopNowait", &m_pop, METH_NOARGS, nullptr},
    {"Pop", &m_pop, METH_NOARGS, nullptr},
};
PyMethodDef g_qsize_def = {"qsize", &f_qsize, METH_O, nullptr};

py::object bitmask(const char* op, py::handle mask, py::handle flags) { return g_bitmask.get().attr(op)(mask, flags); }

/// The queue's option and state flags (EQOption, EQState) with their helpers, kept for the C++ paths.
void bind_queue_flags(py::handle cls) {
    g_option.set(ClassBuilder(cls, "EQOption", basetypes::fw_int_flag())
                     .member("eNone", kOptNone)
                     .member("eExceptionOnQueueSize", kOptException)
                     .member("eBlockOnQueueSize", kOptBlock)
                     .def_static(
                         "IsQOptionFlagSet",
                         [](py::object qoptMask_, py::object qoptFlags_) -> py::object {
                             if (qoptMask_.is_none()) return py::bool_(false);
                             return bitmask("IsEnumBitFlagSet", qoptMask_, qoptFlags_);
                         },
                         py::arg("qoptMask_"), py::arg("qoptFlags_"))
                     .def_static(
                         "AddQOptionFlag",
                         [](py::object qoptMask_, py::object qoptFlags_) {
                             return bitmask("AddEnumBitFlag", qoptMask_, qoptFlags_);
                         },
                         py::arg("qoptMask_"), py::arg("qoptFlags_"))
                     .def_static(
                         "RemoveQOptionFlag",
                         [](py::object qoptMask_, py::object qoptFlags_) {
                             return bitmask("RemoveEnumBitFlag", qoptMask_, qoptFlags_);
                         },
                         py::arg("qoptMask_"), py::arg("qoptFlags_"))
                     .finish());
    auto state_bit = [](int bit) {
        return [bit](py::object qsMask_) -> py::object {
            if (qsMask_.is_none()) return py::bool_(false);
            return bitmask("IsEnumBitFlagSet", qsMask_, g_state.get()(bit));
        };
    };
    g_state.set(
        ClassBuilder(cls, "EQState", basetypes::fw_int_flag())
            .member("eIdle", kIdle)
            .member("eEmpty", kEmpty)
            .member("eFull", kFull)
            .member("eDtor", kDtor)
            .def_static(
                "IsQStateSet",
                [](py::object qsMask_, py::object qsFlags_) { return bitmask("IsEnumBitFlagSet", qsMask_, qsFlags_); },
                py::arg("qsMask_"), py::arg("qsFlags_"))
            .def_static(
                "AddQState",
                [](py::object qsMask_, py::object qsFlags_) { return bitmask("AddEnumBitFlag", qsMask_, qsFlags_); },
                py::arg("qsMask_"), py::arg("qsFlags_"))
            .def_static(
                "RemoveQState",
                [](py::object qsMask_, py::object qsFlags_) { return bitmask("RemoveEnumBitFlag", qsMask_, qsFlags_); },
                py::arg("qsMask_"), py::arg("qsFlags_"))
            .def_static(
                "IsBlockingState",
                [](py::object qsMask_) {
                    return !qsMask_.is_none() && qsMask_.equal(g_state.get()(static_cast<int>(kIdle)));
                },
                py::arg("qsMask_"))
            .def_static("IsBlockingEmptyState", state_bit(kEmpty), py::arg("qsMask_"))
            .def_static("IsBlockingFullState", state_bit(kFull), py::arg("qsMask_"))
            .def_static("IsBlockingDtorState", state_bit(kDtor), py::arg("qsMask_"))
            .finish());
}

void bind_queue(py::module_& m) {
    g_bitmask.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_EBitMask"));
    auto cls = basetypes2::object_class<CoreQueue, basetypes2::AbsSlotsObject>(m, "_CoreQueue");
    const py::object N = py::none();
    bind_queue_flags(cls);
    def_init(cls, &construct, py::arg("optFlags_") = N, py::arg("maxSize_") = N, py::arg("bFIFO_") = true);
    cls.def_static("GetFiniteQueueMinSize", [] { return kMinSize; })
        .def_static("GetFiniteQueueDefaultSize", [] { return kDefaultSize; })
        .def_static(
            "CreateInstance", [](py::handle s, py::handle f) { return create(kOptNone, s, f); },
            py::arg("maxSize_") = N, py::arg("bFIFO_") = true)
        .def_static(
            "CreateInstanceBlockingOnSize", [](py::handle s, py::handle f) { return create(kOptBlock, s, f); },
            py::arg("maxSize_") = N, py::arg("bFIFO_") = true)
        .def_static(
            "CreateInstanceExceptionOnSize", [](py::handle s, py::handle f) { return create(kOptException, s, f); },
            py::arg("maxSize_") = N, py::arg("bFIFO_") = true)
        .def_property_readonly(
            "capacity", [](CoreQueue& q) -> py::object { return q.valid ? q.given_size : py::object(py::none()); })
        .def_property_readonly("hasInfiniteSize", [](CoreQueue& q) { return q.valid && q.capacity == 0; })
        .def_property_readonly("hasFiniteSize", [](CoreQueue& q) { return q.valid && q.capacity != 0; })
        .def_property_readonly("isEmpty", [](CoreQueue& q) { return size(q) == 0; })
        .def_property_readonly("isFull", [](CoreQueue& q) { return full(q); })
        .def_property_readonly(
            "isFIFO",
            [](CoreQueue& q) -> py::object { return q.valid ? py::object(py::bool_(q.fifo)) : py::object(py::none()); })
        .def_property_readonly("isBlockingOnQueueSize", [](CoreQueue& q) { return q.valid && q.option == kOptBlock; })
        .def_property_readonly("isRaisingExceptionOnQueueSize",
                               [](CoreQueue& q) { return q.valid && q.option == kOptException; })
        .def(
            "PushWait",
            [](py::handle self, py::handle elem_, py::handle timeout_) {
                return finite_timeout(timeout_) && push(self.ptr(), elem_.ptr());
            },
            py::arg("elem_"), py::arg("timeout_"))
        .def(
            "PopWait",
            [](py::handle self, py::handle timeout_) -> py::object {
                if (!finite_timeout(timeout_)) return py::none();
                return py::reinterpret_steal<py::object>(pop(self.ptr()));
            },
            py::arg("timeout_"))
        .def("PopBlockingQueue", &pop_blocking, py::arg("sleepTimeMS_") = N)
        .def("_ToString", [](py::handle) { return py::str(""); });
    def_noargs<&clean_up>(cls, "_CleanUp");
    for (PyMethodDef& def : g_methods) set_host_method(cls, def);
    py::object fget =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&g_qsize_def, nullptr, m.attr("__name__").ptr()));
    if (!fget) throw py::error_already_set();
    cls.attr("qsize") = host("builtins", "property")(fget);
    g_type.set(cls);
    g_members.bind(cls);
}

}  // namespace

py::handle queue_type() { return loaded(g_type, "corequeue"); }

int waiters(py::handle queue) {
    CoreQueue& q = part(queue.ptr());
    if (!q.st) return 0;
    std::lock_guard<RankedMutex<std::mutex>> l(q.st->m);
    return q.st->waiters;
}

void wake_waiters() {
    g_wake_epoch.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard<RankedMutex<std::mutex>> l(live().m);
    for (Store* s : live().all) {
        // A wait that a kick ends sleeps on (it sees the moved count at its next wake-up and takes
        // no entry then): the kick that announces the next change its consumer reads ends it.
        // Woken now, thousands of idle consumers would take the GIL together for nothing.
        {
            std::lock_guard<RankedMutex<std::mutex>> sl(s->m);
            if (s->gate_waiters == 0) continue;
            s->w.bump();
        }
        s->w.wake_all();  // the store stays listed (alive) while the list's mutex is held
    }
}

unsigned long long pop_wakes() { return g_pop_wakes.load(std::memory_order_relaxed); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.gdeadline");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    bind_queue(m);
}

}  // namespace rv::corequeue
