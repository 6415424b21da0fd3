// Semaphores and mutex: the module redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres
// (_SemaphoreBase, _Semaphore, _BoundedSemaphore, _BinarySemaphore, _Mutex).
//
// Lock rule (every resource): no thread waits on the resource lock while it holds the
// resource's API lock; a take acquires the resource lock first and takes the API lock
// only for the bookkeeping, a give does its bookkeeping under the API lock and releases
// the resource lock afterwards (a semaphore's give releases it under the API lock, which
// never blocks). The resource lock is kept by a local reference for the whole operation,
// so a concurrent clean-up that drops it cannot free it under a waiter.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"

#include <climits>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::lockres {

namespace {

using lockresb::ApiLockHold;
using lockresb::LockResourceBase;

constexpr long long kInvalidTid = taskkit::kInvalidTaskID;

void report(ec::Code c) { rlogfront::log_oec(true, coreerrorcodes::code(c)); }
py::object text(tid::Id id) { return coretdbengine::get_text(id); }
py::object type_name(py::handle self) { return py::reinterpret_borrow<py::object>(self.get_type().attr("__name__")); }

/// The resource lock's text of a refused release (the host's message).
struct Refusal {
    bool refused = false;
    py::object message;
};

/// _Timeout checks of a timed take: the timeout, or null (reported as bad use) when it is
/// none; `forever` for an infinite span.
struct Span {
    bool ok = false;
    bool forever = false;
    double seconds = 0;
};

Span span_of(py::handle timeout) {
    Span s;
    py::handle cls = gdeadline::timeout_class();
    if (!truth(cls.attr("IsTimeout")(timeout, true))) return s;
    s.ok = true;
    s.forever = compare(timeout.attr("toNSec"), py::int_(0), Py_EQ);
    if (!s.forever) s.seconds = py::float_(timeout.attr("toSec"));
    return s;
}

/// Acquires the resource lock `lr` (native or any object with the host's interface).
bool acquire(py::handle lr, const Deadline& deadline, bool blocking) {
    if (pylocks::Semaphore* s = pylocks::as_semaphore(lr)) return pylocks::sem_acquire(*s, deadline, blocking);
    if (pylocks::RLock* l = pylocks::as_rlock(lr)) return pylocks::rlock_acquire(*l, deadline, blocking);
    if (lr.is_none()) return false;  // dropped by a clean-up meanwhile
    if (!blocking) return truth(lr.attr("acquire")(false));
    if (deadline.forever()) return truth(lr.attr("acquire")());
    return truth(lr.attr("acquire")(true, deadline.remaining()));
}

/// Releases the resource lock once; a refusal of the platform is answered, not raised.
Refusal release(py::handle lr) {
    Refusal r;
    if (pylocks::Semaphore* s = pylocks::as_semaphore(lr)) {
        if (!pylocks::sem_release(*s)) r = {true, py::str("Semaphore released too many times")};
        return r;
    }
    if (pylocks::RLock* l = pylocks::as_rlock(lr)) {
        if (!pylocks::rlock_release(*l)) r = {true, py::str("cannot release un-acquired lock")};
        return r;
    }
    if (lr.is_none()) return {true, py::str("no resource lock")};
    try {
        lr.attr("release")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_ValueError)) throw;
        r = {true, py::str(e.value())};
    }
    return r;
}

/// Gives `l` once for the calling thread, which holds it (its id checked by the caller).
inline void give_own(pylocks::RLock& l) { pylocks::rlock_release(l, l.owner.load(std::memory_order_relaxed)); }

/// The take operations of semaphores and the mutex: the resource lock is acquired (the
/// object kept for the call, so a concurrent clean-up cannot drop it under the wait), then
/// `Derived::bookkeep_take` books the take.
template <class Derived>
struct TakeOps : LockResourceBase {
    py::object take(py::handle) override { return take_until(Deadline(), true); }

    py::object take_wait(py::handle self, py::handle timeout) override {
        Span s = span_of(timeout);
        if (!s.ok) return py::bool_(false);
        if (s.forever) return take(self);
        return take_until(Deadline::in(s.seconds), true);
    }

    py::object take_nowait(py::handle) override { return take_until(Deadline(), false); }

private:
    py::object take_until(const Deadline& deadline, bool blocking) {
        py::object lr_ = lr;
        const bool got =
            lr_native ? pylocks::rlock_acquire(*lr_native, deadline, blocking) : acquire(lr_, deadline, blocking);
        if (!got) return py::bool_(false);
        static_cast<Derived*>(this)->bookkeep_take();
        return py::bool_(true);
    }
};

// --- semaphores ----------------------------------------------------------------------------

/// _SemaphoreBase: `ic` is __ic, the initial count (None unless valid).
struct SemaphoreBase : TakeOps<SemaphoreBase> {
    py::object ic = py::none();

    bool bounded() const { return kind == lockresb::kBoundedSemaphore; }

    void bookkeep_take() {
        ApiLockHold hold(*this);
        if (hold.held()) dec_counter();
    }

    /// The bound test of a give: the counter is below the initial count.
    bool below_bound() {
        if (c_state == CState::Int && PyLong_CheckExact(ic.ptr())) return c <= int_value(ic) - 1;
        if (ic.is_none()) return false;
        PyObject* m = PyNumber_Subtract(ic.ptr(), py::int_(1).ptr());
        if (!m) throw py::error_already_set();
        return basekit::check_max_range(counter(), py::reinterpret_steal<py::object>(m), false);
    }

    py::object give(py::handle self) override {
        py::object result = py::bool_(true);
        ApiLockHold hold(*this);
        if (bounded() && !below_bound()) {
            if (lockresb::sync_errors_reported()) report(ec::FE_00200);
            return py::bool_(false);
        }
        inc_counter();
        Refusal r = release(lr);
        if (r.refused) {
            result = py::none();
            if (lockresb::sync_errors_reported())
                rlogfront::log_error_ec(coreerrorcodes::code(ec::UE_00072),
                                        text(tid::eLogMsg_SemaphoreBase_TID_001).attr("format")(self, r.message));
        }
        return result;
    }

    py::object initial_count() override { return ic; }

    py::object try_release(py::handle self, py::handle max_try_num) override {
        if (!valid()) return py::int_(0);
        long long max = int_value(max_try_num);
        if (max <= 0) {
            if (lockresb::sync_errors_reported()) report(ec::FE_00634);
            return py::int_(0);
        }
        long long count = 0;
        py::object lr_ = lr;
        {
            ApiLockHold hold(*this);
            while (max > 0) {
                if (bounded() && !below_bound()) break;
                inc_counter();
                ++count;
                --max;
            }
        }
        for (long long i = 0; i < count; ++i) {
            Refusal r = release(lr_);
            if (!r.refused) continue;
            if (lockresb::sync_errors_reported())
                rlogfront::log_error_ec(
                    coreerrorcodes::code(ec::UE_00073),
                    text(tid::eLogMsg_SemaphoreBase_TID_002).attr("format")(count - i, self, r.message));
            break;
        }
        return py::int_(count);
    }

    void clean_up(py::handle self) {
        if (!valid()) return;
        {
            ApiLockHold hold(*this);
            long long outstanding = int_value(ic) - int_value(counter());
            while (outstanding-- > 0) lockresb::public_give(self);
            lockresb::base_clean_up(*this);
        }
        ic = py::none();
    }

    py::object to_string(py::handle self) {
        if (!valid()) return py::none();
        ApiLockHold hold(*this);
        py::object kind_text = text(bounded() ? tid::eSemaphoreBase_ToString_01 : tid::eSemaphoreBase_ToString_02);
        return text(tid::eSemaphoreBase_ToString_03).attr("format")(type_name(self), kind_text, ic, counter());
    }
};

struct Semaphore : SemaphoreBase {};
struct BoundedSemaphore : SemaphoreBase {};
struct BinarySemaphore : BoundedSemaphore {};

/// Construction of _SemaphoreBase (the first steps of every semaphore's __init__).
void init_semaphore(py::handle self, py::handle initial_count, bool bounded) {
    basetypes2::init_root(self);
    SemaphoreBase& s = self.cast<SemaphoreBase&>();
    s.ic = py::none();
    lockresb::construct(s, lockresb::kind_member(bounded ? lockresb::kBoundedSemaphore : lockresb::kSemaphore),
                        initial_count);
    if (!s.valid()) return;
    if (bounded != s.bounded()) {
        report(ec::FE_00633);
        return;
    }
    s.ic = py::reinterpret_borrow<py::object>(initial_count);
}

// --- mutex ---------------------------------------------------------------------------------

/// _Mutex: `h` is the holder __h (its runtime thread id; kInvalidTid while free), absent
/// (None) while `h_set` is false.
struct Mutex : TakeOps<Mutex> {
    bool h_set = false;
    long long h = 0;

    py::object holder() const { return h_set ? py::object(py::int_(h)) : py::object(py::none()); }

    void bookkeep_take() {
        const long long me = taskkit::cur_thread_runtime_id();
        ApiLockHold hold(*this, me);
        if (!hold.held()) return;
        inc_counter();
        h_set = true;
        h = me;
    }

    py::object give(py::handle self) override {
        py::object lr_ = lr;
        pylocks::RLock* const lr_rlock = lr_native;  // lr_'s, kept with it
        const long long me = taskkit::cur_thread_runtime_id();
        {
            ApiLockHold hold(*this, me);
            if (hold.held()) {
                if (h_set && h == kInvalidTid) return py::bool_(false);
                if (!h_set || h != me) {
                    if (lockresb::sync_errors_reported()) report(ec::FE_00199);
                    return py::bool_(false);
                }
                if (c_state == CState::Int ? c <= 0 : compare(counter(), py::int_(0), Py_LE)) {
                    if (lockresb::sync_errors_reported()) report(ec::FE_00632);
                    return py::bool_(false);
                }
                dec_counter();
                if (c_state == CState::Int ? c == 0 : compare(counter(), py::int_(0), Py_EQ)) h = kInvalidTid;
            }
        }
        Refusal r;
        if (pylocks::RLock* l = lr_rlock) {
            if (l->owner.load(std::memory_order_relaxed) == me)
                give_own(*l);
            else
                r = {true, py::str("cannot release un-acquired lock")};
        } else {
            r = release(lr_);
        }
        if (!r.refused) return py::bool_(true);
        if (lockresb::sync_errors_reported())
            rlogfront::log_error_ec(coreerrorcodes::code(ec::UE_00071),
                                    text(tid::eLogMsg_Mutex_TID_001).attr("format")(self, r.message));
        return py::none();
    }

    void clean_up(py::handle self) {
        if (!valid()) return;
        {
            ApiLockHold hold(*this);
            if (h_set && h == taskkit::cur_thread_runtime_id()) {
                long long n = int_value(counter());
                while (n-- > 0) lockresb::public_give(self);
            }
            lockresb::base_clean_up(*this);
        }
        h_set = false;
    }

    py::object to_string(py::handle self) {
        if (!valid() || la.is_none()) return py::none();
        ApiLockHold hold(*this);
        return text(tid::eMutex_ToString_01).attr("format")(type_name(self), holder(), counter());
    }
};

// --- the mutex's hot methods at C level ------------------------------------------------------
//
// Take, Give, __enter__ and __exit__ of _Mutex objects (exactly that class) run here without
// pybind11's dispatch: the uncontended take or give is a few atomic operations on the two
// native locks, with the GIL kept and nothing allocated. Everything else (a held lock, a
// refusal, a subclass, a foreign lock object) goes to the bound methods.

// The four methods run here for the exact class while it keeps them (bound by install_fast_methods).
enum MutexMember { kMutexTake, kMutexGive, kMutexEnter, kMutexExit };
NativeMembers g_mutex_members("_Mutex", {"Take", "Give", "__enter__", "__exit__"}, NativeMembers::Classes::exact);
PyObject* g_orig_take = nullptr;
PyObject* g_orig_give = nullptr;
PyObject* g_orig_enter = nullptr;
PyObject* g_orig_exit = nullptr;

// The bookkeeping (counter and holder) of the fast take and give runs with the GIL held and
// the API lock found free or held by this thread, without taking it: every field is read and
// written with the GIL held, so a thread that takes the API lock after that look holds the GIL
// again only once this bookkeeping is done; a thread whose bookkeeping under the API lock is
// under way (it holds the lock) sends this one to the bound method.

/// 1: taken; 0: not taken here (the bound method decides).
inline int fast_take(Mutex& x, long long me) {
    if (!x.valid() || x.c_state != LockResourceBase::CState::Int || x.c == LLONG_MAX) return 0;
    pylocks::RLock* res = x.lr_native;
    pylocks::RLock* api = x.la_native;
    if (!res || !api || x.la.ptr() == nullptr) return 0;
    if (!pylocks::rlock_try(*res, me)) return 0;
    if (!pylocks::rlock_free_or_mine(*api, me)) {
        give_own(*res);
        return 0;
    }
    ++x.c;
    x.h_set = true;
    x.h = me;
    return 1;
}

/// 1: given; 0: not given here (the bound method decides, and reports).
inline int fast_give(Mutex& x, long long me) {
    if (!x.valid() || x.c_state != LockResourceBase::CState::Int) return 0;
    pylocks::RLock* res = x.lr_native;
    pylocks::RLock* api = x.la_native;
    if (!res || !api) return 0;
    if (!x.h_set || x.h != me || x.c <= 0 || res->owner.load(std::memory_order_relaxed) != me) return 0;
    if (!pylocks::rlock_free_or_mine(*api, me)) return 0;
    if (--x.c == 0) x.h = kInvalidTid;
    give_own(*res);
    return 1;
}

/// The members of the exact class whose take and give the hold stands for.
constexpr uint64_t kHoldMembers = NativeMembers::bit(kMutexTake) | NativeMembers::bit(kMutexGive);

}  // namespace

bool take_and_give_at_once(py::handle m) {
    Mutex* x = g_mutex_members.native<Mutex>(m, kHoldMembers);
    if (!x || !x->valid() || x->c_state != LockResourceBase::CState::Int || x->c == LLONG_MAX) return false;
    const pylocks::RLock* res = x->lr_native;
    const pylocks::RLock* api = x->la_native;
    if (!res || !api || x->la.ptr() == nullptr) return false;
    // fast_take's looks in its order: the resource lock, then the API lock under it (a free
    // resource lock noted as taken and given around that look, as the take and give would note it)
    const bool first = res->owner.load() == 0;
    if (!pylocks::rlock_free_or_mine(*res, &taskkit::cur_thread_runtime_id)) return false;
    if (!first) return pylocks::rlock_free_or_mine(*api, &taskkit::cur_thread_runtime_id);
    if (lockorder::enabled()) lockorder::taken(res, res->rank);
    const bool at_once = pylocks::rlock_free_or_mine(*api, &taskkit::cur_thread_runtime_id);
    if (lockorder::enabled()) lockorder::given(res, res->rank);
    return at_once;
}

namespace {

// The direct scoped hold (lockresb::ResourceHold) of exact _Mutex objects: the public take
// and give of the mutex without the look-ups of the generic path (a mutex books nothing with
// the guard). The uncontended case is fast_take / fast_give; a held lock waits with the GIL
// released, and a refusal is answered and reported, as through the public operations.

/// The take and give of a held lock (or of a refusal): out of line, so that the uncontended
/// hold below runs as one function with the locks' own operations in place.
/// A hold's take that the fast take did not answer: the public take's own road (it waits with
/// the GIL released, or reports), a road of the host-ran count as a whole.
[[gnu::noinline]] bool take_held(Mutex& x, PyObject* self) {
    hostran::advance();
    return x.take(self).ptr() != Py_False;
}
[[gnu::noinline]] void give_refused(Mutex& x, PyObject* self) { x.give(self); }

[[gnu::flatten]] int hold_take(PyObject* self, void** part, long long* me) {
    Mutex* x = g_mutex_members.native<Mutex>(self, kHoldMembers);
    if (!x) return lockresb::kNotDirect;
    *part = x;
    if (!x->valid()) return 0;
    *me = taskkit::cur_thread_runtime_id();
    if (fast_take(*x, *me)) return lockresb::kTakenAtOnce;
    return take_held(*x, self);
}

[[gnu::flatten]] void hold_give(PyObject* self, void* part, long long me) {
    Mutex& x = *static_cast<Mutex*>(part);
    if (!x.valid()) return;
    if (fast_give(x, me)) return;
    give_refused(x, self);
}

PyObject* call_orig(PyObject* orig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    std::vector<PyObject*> stack(static_cast<size_t>(total + 1));
    stack[0] = self;
    for (Py_ssize_t i = 0; i < total; ++i) stack[i + 1] = args[i];
    return PyObject_Vectorcall(orig, stack.data(), static_cast<size_t>(nargs + 1), kwnames);
}

PyObject* c_take(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs <= 1 && !kwnames)
        if (Mutex* x = g_mutex_members.native<Mutex>(self, NativeMembers::bit(kMutexTake)))
            if (fast_take(*x, taskkit::cur_thread_runtime_id())) Py_RETURN_TRUE;
    return call_orig(g_orig_take, self, args, nargs, kwnames);
}

PyObject* c_give(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 0 && !kwnames)
        if (Mutex* x = g_mutex_members.native<Mutex>(self, NativeMembers::bit(kMutexGive)))
            if (fast_give(*x, taskkit::cur_thread_runtime_id())) Py_RETURN_TRUE;
    return call_orig(g_orig_give, self, args, nargs, kwnames);
}

PyObject* c_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 0 && !kwnames)
        if (Mutex* x = g_mutex_members.native<Mutex>(self, NativeMembers::bit(kMutexEnter)))
            if (fast_take(*x, taskkit::cur_thread_runtime_id())) return Py_NewRef(self);
    return call_orig(g_orig_enter, self, args, nargs, kwnames);
}

PyObject* c_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 3 && !kwnames)
        if (Mutex* x = g_mutex_members.native<Mutex>(self, NativeMembers::bit(kMutexExit)))
            if (fast_give(*x, taskkit::cur_thread_runtime_id())) Py_RETURN_NONE;
    return call_orig(g_orig_exit, self, args, nargs, kwnames);
}

template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef g_fast_methods[] = {
    {"Take", as_cfunction<&c_take>(), METH_FASTCALL | METH_KEYWORDS, "Take(syncPeer_=None) -> bool"},
    {"Give", as_cfunction<&c_give>(), METH_FASTCALL | METH_KEYWORDS, "Give() -> bool"},
    {"__enter__", as_cfunction<&c_enter>(), METH_FASTCALL | METH_KEYWORDS, "Takes the mutex; answers it."},
    {"__exit__", as_cfunction<&c_exit>(), METH_FASTCALL | METH_KEYWORDS,
     "__exit__(exc_type, exc_value, traceback): gives the mutex."},
};

// The same for the semaphores' Take, TakeNowait and Give (exact classes, no argument),
// while no take or give would be booked with the guard (the bound methods book them).

// The three methods run here for each exact class while it keeps them (install_sem_fast_methods).
enum SemMember { kSemTake, kSemTakeNowait, kSemGive };
PyTypeObject* g_sem_types[3] = {};  // _Semaphore, _BoundedSemaphore, _BinarySemaphore
NativeMembers g_sem_members[3] = {
    {"_Semaphore", {"Take", "TakeNowait", "Give"}, NativeMembers::Classes::exact},
    {"_BoundedSemaphore", {"Take", "TakeNowait", "Give"}, NativeMembers::Classes::exact},
    {"_BinarySemaphore", {"Take", "TakeNowait", "Give"}, NativeMembers::Classes::exact},
};
PyObject* g_orig_sem_take = nullptr;
PyObject* g_orig_sem_take_nowait = nullptr;
PyObject* g_orig_sem_give = nullptr;

/// The semaphore part of `self` while its class (one of the three, exactly) keeps `member`.
SemaphoreBase* native_semaphore(PyObject* self, SemMember member) {
    PyTypeObject* t = Py_TYPE(self);
    const uint64_t need = NativeMembers::bit(member);
    if (t == g_sem_types[0]) return g_sem_members[0].native<Semaphore>(self, need);
    if (t == g_sem_types[1]) return g_sem_members[1].native<BoundedSemaphore>(self, need);
    if (t == g_sem_types[2]) return g_sem_members[2].native<BinarySemaphore>(self, need);
    return nullptr;
}

/// The natives of a semaphore whose operations may run here, else null.
pylocks::Semaphore* fast_semaphore(SemaphoreBase& s) {
    if (!s.valid() || s.c_state != LockResourceBase::CState::Int || !s.la_native) return nullptr;
    if (lockresb::guard_may_book()) return nullptr;
    return pylocks::as_semaphore(s.lr);
}

/// 1: taken (without waiting); 0: not taken here.
int fast_sem_take(SemaphoreBase& s) {
    pylocks::Semaphore* n = fast_semaphore(s);
    if (!n || s.c == LLONG_MIN) return 0;
    const long long me = taskkit::cur_thread_runtime_id();
    if (!pylocks::rlock_try(*s.la_native, me)) return 0;
    const bool got = pylocks::sem_try(*n);
    if (got) --s.c;
    pylocks::rlock_release(*s.la_native);
    return got ? 1 : 0;
}

/// 1: given; 0: not given here (the bound method decides, and reports).
int fast_sem_give(SemaphoreBase& s) {
    pylocks::Semaphore* n = fast_semaphore(s);
    if (!n || s.c == LLONG_MAX || !PyLong_CheckExact(s.ic.ptr())) return 0;
    const long long me = taskkit::cur_thread_runtime_id();
    if (!pylocks::rlock_try(*s.la_native, me)) return 0;
    // Under the API lock no other give runs, so a release that passes these tests succeeds.
    const bool within =
        (!s.bounded() || s.c <= int_value(s.ic) - 1) && (n->bound < 0 || n->value.load() + 1 <= n->bound);
    if (within) {
        ++s.c;
        pylocks::sem_release(*n);
    }
    pylocks::rlock_release(*s.la_native);
    return within ? 1 : 0;
}

PyObject* c_sem_take(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 0 && !kwnames)
        if (SemaphoreBase* s = native_semaphore(self, kSemTake))
            if (fast_sem_take(*s)) Py_RETURN_TRUE;
    return call_orig(g_orig_sem_take, self, args, nargs, kwnames);
}

PyObject* c_sem_take_nowait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 0 && !kwnames)
        if (SemaphoreBase* s = native_semaphore(self, kSemTakeNowait))
            if (fast_sem_take(*s)) Py_RETURN_TRUE;
    return call_orig(g_orig_sem_take_nowait, self, args, nargs, kwnames);
}

PyObject* c_sem_give(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 0 && !kwnames)
        if (SemaphoreBase* s = native_semaphore(self, kSemGive)) {
            if (fast_sem_give(*s)) Py_RETURN_TRUE;
            // the public give the bound method runs, without the call through the host
            return c_entry([&] { return lockresb::public_give(self).release().ptr(); });
        }
    return call_orig(g_orig_sem_give, self, args, nargs, kwnames);
}

PyMethodDef g_sem_fast_methods[] = {
    {"Take", as_cfunction<&c_sem_take>(), METH_FASTCALL | METH_KEYWORDS, "Take(syncPeer_=None) -> bool"},
    {"TakeNowait", as_cfunction<&c_sem_take_nowait>(), METH_FASTCALL | METH_KEYWORDS, "TakeNowait() -> bool"},
    {"Give", as_cfunction<&c_sem_give>(), METH_FASTCALL | METH_KEYWORDS, "Give() -> bool"},
};

/// Installs the semaphores' C-level methods on `classes` (the bound ones are kept).
void install_sem_fast_methods(std::initializer_list<py::handle> classes) {
    int i = 0;
    for (py::handle c : classes) g_sem_types[i++] = reinterpret_cast<PyTypeObject*>(c.ptr());
    py::handle first = *classes.begin();
    PyObject** origs[] = {&g_orig_sem_take, &g_orig_sem_take_nowait, &g_orig_sem_give};
    for (int k = 0; k < 3; ++k) *origs[k] = py::object(first.attr(g_sem_fast_methods[k].ml_name)).release().ptr();
    for (py::handle c : classes)
        for (auto& def : g_sem_fast_methods) set_host_method(c, def);
    i = 0;
    for (py::handle c : classes) g_sem_members[i++].bind(c);
}

/// Puts the C-level methods in place of the bound ones, keeping these for the other cases.
void install_fast_methods(py::handle cls) {
    PyObject** origs[] = {&g_orig_take, &g_orig_give, &g_orig_enter, &g_orig_exit};
    for (int i = 0; i < 4; ++i) {
        *origs[i] = py::object(cls.attr(g_fast_methods[i].ml_name)).release().ptr();
        set_host_method(cls, g_fast_methods[i]);
    }
    g_mutex_members.bind(cls);
}

// --- bindings --------------------------------------------------------------------------------

template <class C, class T>
void bind_semaphore_hooks(C& cls) {
    cls.def("_ToString", [](py::handle self) { return self.cast<T&>().to_string(self); });
    cls.def("_CleanUp", [](py::handle self) { self.cast<T&>().clean_up(self); });
}

void bind_semaphores(py::module_& m) {
    using basetypes2::object_class;
    auto base = object_class<SemaphoreBase, LockResourceBase>(m, "_SemaphoreBase");
    def_init(
        base,
        [](py::handle self, py::handle initialCount_, py::handle bBounded_) {
            init_semaphore(self, initialCount_, truth(bBounded_));
        },
        py::arg("initialCount_"), py::arg("bBounded_"));
    base.def("_Take", [](py::handle self) { return self.cast<SemaphoreBase&>().take(self); });
    base.def(
        "_TakeWait",
        [](py::handle self, py::handle timeout_) { return self.cast<SemaphoreBase&>().take_wait(self, timeout_); },
        py::arg("timeout_"));
    base.def("_TakeNowait", [](py::handle self) { return self.cast<SemaphoreBase&>().take_nowait(self); });
    base.def("_Give", [](py::handle self) { return self.cast<SemaphoreBase&>().give(self); });
    bind_semaphore_hooks<decltype(base), SemaphoreBase>(base);
    base.def_property_readonly("_initialCount", [](SemaphoreBase& s) { return s.ic; });
    base.def(
        "_TryRelease",
        [](py::handle self, py::handle maxTryNum_) {
            return self.cast<SemaphoreBase&>().try_release(self, maxTryNum_);
        },
        py::arg("maxTryNum_") = 1);

    auto sem = object_class<Semaphore, SemaphoreBase>(m, "_Semaphore");
    def_init(
        sem, [](py::handle self, py::handle initialCount_) { init_semaphore(self, initialCount_, false); },
        py::arg("initialCount_") = 1);

    auto bsem = object_class<BoundedSemaphore, SemaphoreBase>(m, "_BoundedSemaphore");
    def_init(
        bsem, [](py::handle self, py::handle initialCount_) { init_semaphore(self, initialCount_, true); },
        py::arg("initialCount_"));
    bsem.def_property_readonly("maxCount", [](py::handle self) { return self.attr("initialCount"); });

    auto bin = object_class<BinarySemaphore, BoundedSemaphore>(m, "_BinarySemaphore");
    def_init(
        bin,
        [](py::handle self, py::handle take_) {
            init_semaphore(self, py::int_(1), true);
            if (truth(take_)) lockresb::public_take(self, py::none());
        },
        py::arg("take_") = true);

    for (py::handle c : {base.ptr(), sem.ptr(), bsem.ptr(), bin.ptr()}) lockresb::register_native_class(c);
    lockresb::register_exact_resource<Semaphore>(sem);
    lockresb::register_exact_resource<BoundedSemaphore>(bsem);
    lockresb::register_exact_resource<BinarySemaphore>(bin);
    install_sem_fast_methods({sem, bsem, bin});
}

Kept g_mutex_cls;

void mutex_init(py::handle self, py::handle take_) {
    basetypes2::init_root(self);
    Mutex& x = pyinternals::part_of_class<Mutex>(self, g_mutex_cls);
    x.h_set = false;
    lockresb::construct(x, lockresb::kind_member(lockresb::kMutex), py::int_(0));
    if (!x.valid()) return;
    x.h_set = true;
    x.h = kInvalidTid;
    if (truth(take_)) lockresb::public_take(self, py::none());
}

Mutex& mutex_part(py::handle self) { return pyinternals::part_of_class<Mutex>(self, g_mutex_cls); }

void mutex_clean_up(py::handle self) { mutex_part(self).clean_up(self); }

void bind_mutex(py::module_& m) {
    auto mtx = basetypes2::object_class<Mutex, LockResourceBase>(m, "_Mutex");
    lockresb::register_exact_mutex<Mutex>(mtx);
    g_mutex_cls.set(mtx);
    mtx.attr(mangle("_Mutex", "__INVALID_TID").c_str()) = py::int_(kInvalidTid);
    // Created with take_ true, the mutex is held by its creator (lock, counter 1, holder).
    def_init(mtx, &mutex_init, py::arg("take_") = false);
    mtx.def("__enter__", [](py::handle self) {
        lockresb::public_take(self, py::none());
        return py::reinterpret_borrow<py::object>(self);
    });
    mtx.def(
        "__exit__",
        [](py::handle self, py::handle, py::handle, py::handle) {
            if (self.cast<Mutex&>().valid()) lockresb::public_give(self);
        },
        py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    mtx.def("_Take", [](py::handle self) { return self.cast<Mutex&>().take(self); });
    mtx.def(
        "_TakeWait", [](py::handle self, py::handle timeout_) { return self.cast<Mutex&>().take_wait(self, timeout_); },
        py::arg("timeout_"));
    mtx.def("_TakeNowait", [](py::handle self) { return self.cast<Mutex&>().take_nowait(self); });
    mtx.def("_Give", [](py::handle self) { return self.cast<Mutex&>().give(self); });
    def_noargs<&mutex_clean_up>(mtx, "_CleanUp");
    // the clean-up protocol (a task's or a connection's parts) calls it directly while kept
    basetypes2::register_clean_up(mtx, &mutex_clean_up);
    mtx.def("_ToString", [](py::handle self) { return self.cast<Mutex&>().to_string(self); });
    lockresb::register_native_class(mtx);
    install_fast_methods(mtx);
    lockresb::register_direct_hold(&hold_take, &hold_give);
}

}  // namespace

py::object give(py::handle res) {
    if (SemaphoreBase* s = native_semaphore(res.ptr(), kSemGive)) {
        if (fast_sem_give(*s)) return py::bool_(true);
        return lockresb::public_give(res);
    }
    return call_method(res, NM("Give"));
}

py::object new_mutex() {
    py::object self = pyinternals::allocate(loaded(g_mutex_cls, "lockres"));
    mutex_init(self, Py_False);
    return self;
}

py::object new_mutex(lockorder::Rank rank) {
    py::object self = new_mutex();
    // the part of the exact class just made, read directly (no generic cast)
    if (pylocks::RLock* l = mutex_part(self).lr_native) l->rank = rank;
    return self;
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    bind_semaphores(m);
    bind_mutex(m);
}

}  // namespace rv::lockres
