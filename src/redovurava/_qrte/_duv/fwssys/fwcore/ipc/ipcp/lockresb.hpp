// Sync-resource base: what the sync resources (mutex, semaphores) and the guard use of
// _LockResourceBase.
#pragma once

#include <cstddef>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/pyinternals.hpp"
#include "rv/toolkit.hpp"

namespace rv::lockresb {

/// _LockResourceBase._ELockResType values; kNone: not valid.
enum Kind : int { kNone = -1, kMutex = 0, kSemaphore = 1, kBoundedSemaphore = 2 };

/// _LockResourceBase. Valid exactly while `kind` is set. The counter is an integer in the
/// common case (`c`), None, or whatever object the `_counter` setter stored (`c_obj`).
/// Every field is read and written with the GIL held.
struct RV_EXPORT LockResourceBase : basetypes2::AbsSlotsObject {
    using basetypes2::AbsSlotsObject::AbsSlotsObject;
    int kind = kNone;
    enum class CState { None, Int, Obj } c_state = CState::None;
    long long c = 0;
    py::object c_obj;
    py::object la = py::none();  ///< API lock (re-entrant), None after clean-up
    py::object lr = py::none();  ///< resource lock, None after clean-up
    pylocks::RLock* la_native = nullptr;
    pylocks::RLock* lr_native = nullptr;  ///< the resource lock's native state when it is a _PyRLock

    bool valid() const { return kind != kNone; }

    py::object counter() const;
    void set_counter(py::handle v);
    void inc_counter() {
        if (c_state == CState::Int && c < LLONG_MAX)
            ++c;
        else
            step_counter(1);
    }
    void dec_counter() {
        if (c_state == CState::Int && c > LLONG_MIN)
            --c;
        else
            step_counter(-1);
    }
    void step_counter(int d);

    /// Sets the API lock (any object; a _PyRLock is taken natively).
    void set_api_lock(py::handle v);
    /// Sets the resource lock (any object; `lr_native` for a _PyRLock).
    void set_res_lock(py::handle v);

    // The subclass operations (_Take, _TakeWait, _TakeNowait, _Give, _initialCount,
    // _TryRelease) of the engine's own classes; the public operations call these directly
    // for the engine's classes and look the hooks up by name for Python subclasses.
    virtual py::object take(py::handle self);
    virtual py::object take_wait(py::handle self, py::handle timeout);
    virtual py::object take_nowait(py::handle self);
    virtual py::object give(py::handle self);
    virtual py::object initial_count();
    virtual py::object try_release(py::handle self, py::handle max_try_num);
};

/// Holds the API lock of a resource for a scope (taken natively when it is a _PyRLock).
/// Keeps the lock object, so that a clean-up that drops it meanwhile does not prevent the
/// release; `held()` is false when the resource had no API lock.
class RV_EXPORT ApiLockHold {
public:
    explicit ApiLockHold(LockResourceBase& r) : ApiLockHold(r, taskkit::cur_thread_runtime_id()) {}
    /// The same for the calling thread, whose runtime id `me` the caller has at hand.
    ApiLockHold(LockResourceBase& r, long long me) : me_(me) {
        if (r.la.is_none()) return;
        lock_ = r.la;
        native_ = r.la_native;
        if (!native_) {
            acquire_by_name();
            return;
        }
        if (!pylocks::rlock_try(*native_, me_) && !native_->abandoned.load(std::memory_order_relaxed))
            pylocks::rlock_acquire_wait(*native_, me_, Deadline());
    }
    ~ApiLockHold() {
        if (!lock_) return;
        if (!native_) {
            release_by_name();
            return;
        }
        // Given only when this thread took it (an abandoned lock was not taken).
        pylocks::rlock_release(*native_, me_);
    }
    bool held() const { return static_cast<bool>(lock_); }
    ApiLockHold(const ApiLockHold&) = delete;
    ApiLockHold& operator=(const ApiLockHold&) = delete;

private:
    void acquire_by_name();
    void release_by_name();
    long long me_;
    py::object lock_;
    pylocks::RLock* native_ = nullptr;
};

/// The public operations of the base (Take, TakeWait, TakeNowait, Give) for `self`.
RV_EXPORT py::object public_take(py::handle self, py::handle sync_peer);
RV_EXPORT py::object public_take_wait(py::handle self, py::handle timeout);
RV_EXPORT py::object public_take_nowait(py::handle self);
RV_EXPORT py::object public_give(py::handle self);
/// The public take of `self` (no peer) with no booking by the guard: the wait of a handshake, whose
/// semaphore tells the calling thread that another thread has reached a step, so that the calling
/// task holds nothing once the take is made (a booking would be given back when that task ends,
/// into a later handshake on the same semaphore).
RV_EXPORT py::object take_unbooked(py::handle self);

/// The direct take and give of a scoped hold for the objects of one class: `take` answers
/// kNotDirect for an object whose take and give keep the public operations; else it sets `part`
/// to the object's C++ part and `me` to the calling thread's runtime id, and answers whether it
/// took the resource as the public take would (kTakenAtOnce: at once, with no wait and no Python
/// code run; 1: taken otherwise; 0: not taken); `give` gives it back (`self` and its
/// C++ part `part`, on the thread whose runtime id `me` the take gave: a hold is given back on
/// the thread that took it) as the public give would. One class is registered (the mutex's);
/// every other object keeps the public operations.
constexpr int kNotDirect = -1;
constexpr int kTakenAtOnce = 2;
using HoldTake = int (*)(PyObject* self, void** part, long long* me);
using HoldGive = void (*)(PyObject* self, void* part, long long me);
RV_EXPORT void register_direct_hold(HoldTake take, HoldGive give);
/// The registered take and give (null until then), which a hold calls in place.
struct DirectHold {
    HoldTake take = nullptr;
    HoldGive give = nullptr;
};
RV_EXPORT extern DirectHold g_direct_hold;

/// The one scoped hold of a `_Mutex` (or of any sync resource, or of another object with
/// `Take` and `Give`): taken on construction (a sync resource through its public take, which
/// releases the GIL while it waits; another object through its `Take`), given back exactly
/// once, by `give()` or on every way out, also when an exception (a log exception raised by
/// a report) passes through. A None resource is not taken; a take answered with False took
/// nothing (`held()` is false) and gives nothing back. Moving a hold passes the duty to give
/// on (a caller hands its hold to the operation that gives it back later). An exact `_Mutex`
/// (the class itself, whose operations are the C++ ones) is taken and given directly, with the
/// answers, waits and reports of its public take and give; every other object as above.
class RV_EXPORT ResourceHold {
public:
    [[gnu::always_inline]] explicit ResourceHold(py::object resource) : r_(std::move(resource)) {
        // (the direct take in place; every other object out of line)
        if (g_direct_hold.take) {
            const int took = g_direct_hold.take(r_.ptr(), &direct_, &me_);
            if (took != kNotDirect) {
                held_ = took != 0;
                at_once_ = took == kTakenAtOnce;  // (a take that waited or reported took its road)
                return;
            }
        }
        take_general();
    }
    ResourceHold(ResourceHold&& other) noexcept;
    [[gnu::always_inline]] ~ResourceHold() {
        if (!held_) return;
        if (!direct_) {
            give_unraisable();
            return;
        }
        // (the direct give in place)
        held_ = false;
        run_reporting_unraisable("~ResourceHold", [&] { g_direct_hold.give(r_.ptr(), direct_, me_); });
    }
    /// Gives the resource back now (once; nothing when it is not held).
    void give() {
        if (held_) give_held();
    }
    bool held() const { return held_; }
    /// Held, and taken by an exact engine mutex's direct take at once: no wait, no Python code run
    /// (what mutex_uncontended answered just before the take).
    bool taken_at_once() const { return held_ && at_once_; }
    ResourceHold(const ResourceHold&) = delete;
    ResourceHold& operator=(const ResourceHold&) = delete;
    ResourceHold& operator=(ResourceHold&&) = delete;

private:
    /// The take of any object but one the direct take answers.
    void take_general();
    void give_held();
    /// give_held on the way out: an exception it raises is reported as unraisable.
    void give_unraisable() noexcept;
    py::object r_;
    void* direct_ = nullptr;  ///< the C++ part of a resource taken and given directly
    long long me_ = 0;        ///< with `direct_`: the runtime id of the thread that took it
    bool resource_ = false;
    bool held_ = false;
    bool at_once_ = false;
};

/// Whether a take of `o` would answer at once with nothing left to give back or to wait
/// for: an exact engine mutex that is no longer valid, or whose native resource lock is free
/// or held by the calling thread. Any other object (a Python subclass, a foreign lock, a
/// mutex held by another thread) answers false: the caller takes it the usual way. With the
/// GIL held, state that is only written under the mutex and the GIL reads the same then as
/// under a take and give at this instant.
inline bool mutex_uncontended(py::handle o);

/// Whether a take or give of a semaphore could be booked with the guard now (the guard
/// switch is on and the guard and the task manager exist).
RV_EXPORT bool guard_may_book();

/// _LockResourceBase._HelperA: errors of sync resources are to be reported now.
RV_EXPORT bool sync_errors_reported();

/// The base clean-up (_LockResourceBase._CleanUp). Wakes, with false, whoever still waits
/// on the dropped resource lock (the native lock outlives its last waiter).
RV_EXPORT void base_clean_up(LockResourceBase& r);

/// Construction of the base (_LockResourceBase.__init__ with the kind member and the
/// initial count): the checks, then the locks; the resource stays not valid on a failed check.
RV_EXPORT void construct(LockResourceBase& r, py::handle kind, py::handle initial_count);
/// The member of _ELockResType with value `k`.
RV_EXPORT py::handle kind_member(int k);

/// Registers a class whose subclass operations are the C++ virtuals of its objects
/// (instances of exactly that class skip the lookup by name).
RV_EXPORT void register_native_class(py::handle cls);

/// The class _LockResourceBase and its kind enumeration.
RV_EXPORT py::handle lock_resource_base_class();

/// `o._isValid` of a sync resource: read in C++ while `o` keeps _LockResourceBase's own, by
/// name otherwise.
RV_EXPORT bool resource_valid(py::handle o);

/// The C++ part of a sync resource, or null when `o` is none (the exact instances of the
/// classes registered with register_exact_resource without the binding layer's look-up).
RV_EXPORT LockResourceBase* as_resource(py::handle o);
/// Lets as_resource find the C++ part of the exact instances of `cls` (a class bound from
/// C++ whose C++ type `up` converts from).
RV_EXPORT void register_exact_resource(py::handle cls, LockResourceBase* (*up)(void*));
template <class T>
void register_exact_resource(py::handle cls) {
    register_exact_resource(cls, [](void* p) -> LockResourceBase* { return static_cast<T*>(p); });
}
/// The calling thread's runtime id, for a lock some thread holds (out of line: a free lock's
/// answer reads no thread id).
RV_EXPORT long long caller_runtime_id();
/// mutex_uncontended of an exact engine mutex whose C++ part is `r`.
inline bool part_uncontended(const LockResourceBase& r) {
    if (!r.valid()) return true;  // a take takes nothing and gives nothing back
    if (r.kind != kMutex) return false;
    const pylocks::RLock* l = r.lr_native;  // set with the resource lock (set_res_lock)
    return l && pylocks::rlock_free_or_mine(*l, &caller_runtime_id);
}
/// The C++ part of `o` when it is exactly the engine's mutex class (register_exact_mutex), else
/// null (any other object, a subclass included, is asked the general way).
inline const LockResourceBase* exact_mutex_part(py::handle o);
/// register_exact_resource for the engine's mutex class, whose exact instances mutex_uncontended
/// answers with one type compare and part_uncontended of their C++ part (`up` of their value).
RV_EXPORT void register_exact_mutex(py::handle cls, LockResourceBase* (*up)(void*));
template <class T>
void register_exact_mutex(py::handle cls) {
    register_exact_mutex(cls, [](void* p) -> LockResourceBase* { return static_cast<T*>(p); });
}

/// What mutex_uncontended and exact_mutex_part read an exact engine mutex from in their caller: the
/// mutex class (register_exact_mutex) and the distance from an instance's value to its C++ part
/// (constant: no base is virtual), taken from the first instance that mutex_uncontended_general or
/// exact_mutex_part_general meets (`known` then); `in_place` once that distance is known and the
/// lock order is not checked (where a free lock's take is noted first). Written at load and by
/// that first answer, with the GIL held.
struct ExactMutexLayout {
    PyTypeObject* type = nullptr;
    std::ptrdiff_t offset = 0;
    bool known = false;
    bool in_place = false;
};
RV_EXPORT extern ExactMutexLayout g_exact_mutex_layout;
/// mutex_uncontended of any object, the usual answer aside (out of line).
RV_EXPORT bool mutex_uncontended_general(py::handle o);
/// exact_mutex_part before the distance is known (out of line).
RV_EXPORT const LockResourceBase* exact_mutex_part_general(py::handle o);

inline const LockResourceBase* exact_mutex_part(py::handle o) {
    PyObject* p = o.ptr();
    const ExactMutexLayout& x = g_exact_mutex_layout;
    if (!x.known) return exact_mutex_part_general(o);
    if (p && Py_TYPE(p) == x.type)
        if (void* v = pyinternals::simple_value(p))
            return reinterpret_cast<const LockResourceBase*>(static_cast<char*>(v) + x.offset);
    return nullptr;
}

/// At the entry of a function that needs the mutex `o` held by the calling thread: a report naming
/// `func` when its resource lock is not, as pylocks::assert_held reports (an exact engine mutex
/// only; None or any other object is not checked). One predictable branch when not checking.
inline void assert_held(py::handle o, const char* func = __builtin_FUNCTION()) {
    if (__builtin_expect(lockorder::g_entry_checks, false))
        if (const LockResourceBase* r = exact_mutex_part(o))
            if (const pylocks::RLock* l = r->lr_native) lockorder::assert_holds(l, l->rank, func);
}

/// The usual answer in place: an exact engine mutex whose resource lock no thread holds, outside
/// the checked lock order; anything else, in general.
inline bool mutex_uncontended(py::handle o) {
    PyObject* p = o.ptr();
    const ExactMutexLayout& x = g_exact_mutex_layout;
    if (x.in_place && p && Py_TYPE(p) == x.type)
        if (void* v = pyinternals::simple_value(p)) {
            const auto& r = *reinterpret_cast<const LockResourceBase*>(static_cast<char*>(v) + x.offset);
            const pylocks::RLock* l = r.lr_native;
            if (r.kind == kMutex && l && l->owner.load() == 0) return true;
        }
    return mutex_uncontended_general(o);
}

}  // namespace rv::lockresb
