// Sync-resource base: the module redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb
// (_LockResourceBase and the platform's lock types under the engine's names).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresg.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::lockresb {

namespace {

PyObject* g_base_class = nullptr;     // _LockResourceBase
PyObject* g_kind_enum = nullptr;      // _LockResourceBase._ELockResType
PyObject* g_kinds[3] = {};            // its members by value
PyObject* g_guard_switch = nullptr;   // __bSRG_ENABLED as stored (True at load)
std::vector<PyTypeObject*> g_native;  // classes whose operations are the C++ virtuals

/// The members of _LockResourceBase that C++ reads directly (resource_valid).
enum : uint64_t { kIsValid = NativeMembers::bit(0) };
NativeMembers g_base_members("_LockResourceBase", {"_isValid"});

bool is_native(py::handle self) {
    PyTypeObject* t = Py_TYPE(self.ptr());
    return std::find(g_native.begin(), g_native.end(), t) != g_native.end();
}

bool guard_enabled() {
    PyObject* v = g_guard_switch;
    if (v == Py_True) return true;
    if (v == Py_False || v == Py_None) return false;
    return truth(v);
}

void report(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

py::object to_bool(bool b) { return py::bool_(b); }

}  // namespace

// --- LockResourceBase --------------------------------------------------------------------

py::object LockResourceBase::counter() const {
    switch (c_state) {
        case CState::Int:
            return py::int_(c);
        case CState::Obj:
            return c_obj;
        default:
            return py::none();
    }
}

void LockResourceBase::set_counter(py::handle v) {
    c_obj = py::object();
    if (v.is_none()) {
        c_state = CState::None;
        return;
    }
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!overflow) {
            c_state = CState::Int;
            c = x;
            return;
        }
    }
    c_state = CState::Obj;
    c_obj = py::reinterpret_borrow<py::object>(v);
}

void LockResourceBase::step_counter(int d) {
    if (c_state == CState::None) return;
    py::object cur = counter();
    PyObject* r = d > 0 ? PyNumber_Add(cur.ptr(), py::int_(1).ptr()) : PyNumber_Subtract(cur.ptr(), py::int_(1).ptr());
    if (!r) throw py::error_already_set();
    set_counter(py::reinterpret_steal<py::object>(r));
}

void LockResourceBase::set_api_lock(py::handle v) {
    la = py::reinterpret_borrow<py::object>(v);
    la_native = pylocks::as_rlock(v);
}

void LockResourceBase::set_res_lock(py::handle v) {
    lr = py::reinterpret_borrow<py::object>(v);
    lr_native = pylocks::as_rlock(v);
}

py::object LockResourceBase::take(py::handle self) { return self.attr("_Take")(); }
py::object LockResourceBase::take_wait(py::handle self, py::handle timeout) { return self.attr("_TakeWait")(timeout); }
py::object LockResourceBase::take_nowait(py::handle self) { return self.attr("_TakeNowait")(); }
py::object LockResourceBase::give(py::handle self) { return self.attr("_Give")(); }
py::object LockResourceBase::initial_count() { return py::int_(0); }
py::object LockResourceBase::try_release(py::handle, py::handle) { return py::int_(0); }

void ApiLockHold::acquire_by_name() { call_by_name(lock_, NM("acquire")); }

void ApiLockHold::release_by_name() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), NM("release").ptr());
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock_.ptr());
    PyErr_Restore(t, v, tb);
}

namespace {
struct ExactResource {
    PyTypeObject* type;
    LockResourceBase* (*up)(void*);
};
std::vector<ExactResource> g_exact;                // filled at load with the GIL held
PyTypeObject* g_mutex_type = nullptr;              // _Mutex (register_exact_mutex)
LockResourceBase* (*g_mutex_up)(void*) = nullptr;  // its C++ part from its value
/// Whether this process checks the lock order (lockorder::enabled, read once at registration).
bool g_order_checked = true;
bool other_uncontended(py::handle o);
}  // namespace

void register_exact_resource(py::handle cls, LockResourceBase* (*up)(void*)) {
    cls.inc_ref();  // kept with its entry for the process's life
    g_exact.push_back({reinterpret_cast<PyTypeObject*>(cls.ptr()), up});
}

LockResourceBase* as_resource(py::handle o) {
    if (!o || o.is_none()) return nullptr;
    PyTypeObject* t = Py_TYPE(o.ptr());
    for (const ExactResource& e : g_exact) {
        if (e.type != t) continue;
        if (void* v = pyinternals::simple_value(o.ptr())) return e.up(v);
        break;
    }
    return &o.cast<LockResourceBase&>();
}

void register_exact_mutex(py::handle cls, LockResourceBase* (*up)(void*)) {
    register_exact_resource(cls, up);
    g_mutex_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    g_mutex_up = up;
    g_order_checked = lockorder::enabled();
    g_exact_mutex_layout.type = g_mutex_type;
}

namespace {
/// mutex_uncontended of any object but an exact engine mutex: another exact resource class
/// (answered by its kind), a native subclass of the base, else false.
[[gnu::noinline]] bool other_uncontended(py::handle o) {
    if (!o || o.is_none()) return false;
    LockResourceBase* r = nullptr;
    PyTypeObject* t = Py_TYPE(o.ptr());
    for (const ExactResource& e : g_exact) {
        if (e.type != t) continue;
        if (void* v = pyinternals::simple_value(o.ptr())) r = e.up(v);
        break;
    }
    if (!r) {
        if (!is_native(o)) return false;
        r = as_resource(o);
    }
    return part_uncontended(*r);
}
}  // namespace

void register_native_class(py::handle cls) { g_native.push_back(reinterpret_cast<PyTypeObject*>(cls.ptr())); }

py::handle lock_resource_base_class() { return g_base_class; }

bool resource_valid(py::handle o) {
    if (g_base_members.keeps(o, kIsValid))
        if (LockResourceBase* r = as_resource(o)) return r->valid();
    return truth(by_name(o, NM("_isValid")));
}

// --- inner operations and guard notification -----------------------------------------------

namespace {

/// __NotifyLockResGuard: books a take or give of `self` for the calling thread's task.
void notify_guard(py::handle self, LockResourceBase& r, bool adding, py::handle peer) {
    if (!r.valid() || !guard_enabled()) return;
    if (!peer.is_none() && !PyObject_IsInstance(peer.ptr(), g_base_class)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        report(ec::VFE_00173);
        return;
    }
    py::handle guard = lockresg::instance();
    py::handle tm = taskboard::ttaskboard();
    if (!guard || !tm) return;
    // Kept while Python code runs below: a clean-up elsewhere must not free them under us.
    py::object guard_ref = py::reinterpret_borrow<py::object>(guard), tm_ref = py::reinterpret_borrow<py::object>(tm);
    py::object task = taskboard::cur_task(tm_ref, false);
    if (task.is_none()) return;
    py::object tid = by_name(task, NM("dtaskUID"));
    if (tid.is_none()) return;
    lockresg::book(guard_ref, self, tid, adding, adding ? peer : py::none());
}

py::object after_take(py::handle self, LockResourceBase& r, py::object res, py::handle peer) {
    if (r.kind == kMutex || !truth(res)) return res;
    if (guard_enabled()) notify_guard(self, r, true, peer);
    return res;
}

}  // namespace

py::object public_take(py::handle self, py::handle sync_peer) {
    LockResourceBase& r = *as_resource(self);
    if (!r.valid()) return to_bool(false);
    py::object res = is_native(self) ? r.take(self) : self.attr("_Take")();
    return after_take(self, r, std::move(res), sync_peer);
}

py::object take_unbooked(py::handle self) {
    LockResourceBase& r = *as_resource(self);
    if (!r.valid()) return to_bool(false);
    return is_native(self) ? r.take(self) : self.attr("_Take")();
}

py::object public_take_wait(py::handle self, py::handle timeout) {
    LockResourceBase& r = *as_resource(self);
    if (!r.valid()) return to_bool(false);
    py::object res = is_native(self) ? r.take_wait(self, timeout) : self.attr("_TakeWait")(timeout);
    return after_take(self, r, std::move(res), py::none());
}

py::object public_take_nowait(py::handle self) {
    LockResourceBase& r = *as_resource(self);
    if (!r.valid()) return to_bool(false);
    py::object res = is_native(self) ? r.take_nowait(self) : self.attr("_TakeNowait")();
    return after_take(self, r, std::move(res), py::none());
}

py::object public_give(py::handle self) {
    LockResourceBase& r = *as_resource(self);
    if (!r.valid()) return to_bool(false);
    py::object ret = is_native(self) ? r.give(self) : self.attr("_Give")();
    py::object res = ret.is_none() ? to_bool(false) : ret;
    if (r.kind == kMutex) return res;
    if (!ret.is_none() && !truth(ret)) return to_bool(false);
    if (guard_enabled()) notify_guard(self, r, false, py::none());
    return res;
}

DirectHold g_direct_hold;  // the direct take and give, or null: every object the public way

void register_direct_hold(HoldTake take, HoldGive give) {
    g_direct_hold.take = take;
    g_direct_hold.give = give;
}

void ResourceHold::take_general() {
    if (r_.ptr() == Py_None) return;
    hostran::advance();  // (a take through the public operations, or by name)
    resource_ = PyType_IsSubtype(Py_TYPE(r_.ptr()), reinterpret_cast<PyTypeObject*>(g_base_class)) != 0;
    py::object r = resource_ ? public_take(r_, py::none()) : call_by_name(r_, NM("Take"));
    held_ = !r.is(py::bool_(false));
}

ResourceHold::ResourceHold(ResourceHold&& other) noexcept
    : r_(std::move(other.r_)),
      direct_(other.direct_),
      me_(other.me_),
      resource_(other.resource_),
      held_(other.held_),
      at_once_(other.at_once_) {
    other.held_ = false;
}

namespace {
/// Gives back `r`, held directly (`direct`, its C++ part, taken by the thread `me`), as a sync
/// resource or by name.
inline void give_back(py::handle r, void* direct, long long me, bool resource) {
    if (direct) {
        g_direct_hold.give(r.ptr(), direct, me);
        return;
    }
    hostran::advance();  // (the public give, or one by name)
    if (resource)
        public_give(r);
    else
        call_by_name(r, NM("Give"));
}
}  // namespace

void ResourceHold::give_held() {
    held_ = false;
    give_back(r_, direct_, me_, resource_);
}

void ResourceHold::give_unraisable() noexcept {
    held_ = false;
    run_reporting_unraisable("~ResourceHold", [&] { give_back(r_, direct_, me_, resource_); });
}

long long caller_runtime_id() { return taskkit::cur_thread_runtime_id(); }

namespace {
/// The part of an exact engine mutex from its value `v`, the distance to it kept for the answers
/// in place.
const LockResourceBase* exact_mutex_value_part(void* v) {
    const LockResourceBase* r = g_mutex_up(v);
    g_exact_mutex_layout.offset = reinterpret_cast<const char*>(r) - static_cast<char*>(v);
    g_exact_mutex_layout.known = true;
    g_exact_mutex_layout.in_place = !g_order_checked;
    return r;
}
}  // namespace

const LockResourceBase* exact_mutex_part_general(py::handle o) {
    PyObject* p = o.ptr();
    if (p && Py_TYPE(p) == g_mutex_type)
        if (void* v = pyinternals::simple_value(p)) return exact_mutex_value_part(v);
    return nullptr;
}

ExactMutexLayout g_exact_mutex_layout;

/// mutex_uncontended for any object: an exact engine mutex through part_uncontended, anything
/// else through other_uncontended.
bool mutex_uncontended_general(py::handle o) {
    PyObject* p = o.ptr();
    if (p && Py_TYPE(p) == g_mutex_type)
        if (void* v = pyinternals::simple_value(p)) return part_uncontended(*exact_mutex_value_part(v));
    return other_uncontended(o);
}

bool guard_may_book() { return guard_enabled() && lockresg::instance() && taskboard::ttaskboard(); }

bool sync_errors_reported() {
    py::handle tm = taskboard::ttaskboard();
    if (!tm) return false;
    py::object keep = py::reinterpret_borrow<py::object>(tm);
    return !truth(keep.attr("_HMDivCH")());
}

void base_clean_up(LockResourceBase& r) {
    if (!r.valid()) return;
    r.kind = kNone;
    py::object lr = r.lr;
    {
        ApiLockHold hold(r);
        r.set_counter(py::none());
        r.la = py::none();
        r.la_native = nullptr;
        r.set_res_lock(py::none());
    }
    // Whoever still waits on the dropped resource lock would wait for ever: wake it
    // (without the lock); whoever a give of the clean-up woke has taken its permit already.
    // A holder's later give finds the resource lock gone: its hold no longer counts in the
    // lock order.
    if (pylocks::RLock* l = pylocks::as_rlock(lr)) {
        if (l->owner.load() == taskkit::cur_thread_runtime_id())
            lockorder::forgotten_by_holder(l, l->rank);
        else
            lockorder::forgotten(l, l->rank);
        pylocks::abandon(*l);
    }
    if (pylocks::Semaphore* s = pylocks::as_semaphore(lr)) pylocks::abandon(*s);
}

/// Construction of the base: the checks of the kind and the initial count, then the locks.
void construct(LockResourceBase& r, py::handle kind, py::handle initial_count) {
    py::handle int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    if (!basekit::is_instance(initial_count, int_type, true)) return;
    if (!basekit::is_instance(kind, g_kind_enum, true)) return;
    // the kind's value: a kept member by identity (the enumeration has no other instances)
    int k = -1;
    for (int i = 0; i < 3; ++i)
        if (kind.ptr() == g_kinds[i]) k = i;
    if (k < 0) k = static_cast<int>(int_value(by_name(kind, NM("value"))));
    const py::int_ zero(0), one(1);
    if (k == kMutex && !basekit::check_range(initial_count, zero, one, true)) return;
    if (k == kBoundedSemaphore && !basekit::check_min_range(initial_count, one, true)) return;
    const long long n = int_value(initial_count);
    r.set_res_lock(k == kMutex ? pylocks::new_rlock()
                               : (k == kSemaphore ? pylocks::new_semaphore(n) : pylocks::new_bounded_semaphore(n)));
    r.set_counter(initial_count);
    r.kind = k;
    r.set_api_lock(pylocks::new_rlock());
}

py::handle kind_member(int k) { return g_kinds[k]; }

namespace {

py::object initial_count_of(py::handle self, LockResourceBase& r) {
    return is_native(self) ? r.initial_count() : self.attr("_initialCount");
}

void bind_lock_types(py::module_& m) {
    m.attr("_PyRLock") = pylocks::rlock_type();
    m.attr("_PySemaphore") = pylocks::semaphore_type();
    m.attr("_PyBoundedSemaphore") = pylocks::bounded_semaphore_type();
}

void bind_lock_resource_base(py::module_& m) {
    auto cls = basetypes2::object_class<LockResourceBase, basetypes2::AbsSlotsObject>(m, "_LockResourceBase");
    g_base_class = cls.ptr();
    py::object kinds = ClassBuilder(cls, "_ELockResType", basetypes::fw_enum())
                           .member("eMutex", kMutex)
                           .member("eSemaphore", kSemaphore)
                           .member("eBoundedSemaphore", kBoundedSemaphore)
                           .unique()
                           .finish();
    g_kind_enum = kinds.release().ptr();
    for (int k = 0; k < 3; ++k) g_kinds[k] = py::handle(g_kind_enum)(k).release().ptr();
    g_guard_switch = py::bool_(true).release().ptr();

    def_init(
        cls,
        [](py::handle self, py::handle eLockResType_, py::handle initialCount_) {
            basetypes2::init_root(self);
            construct(self.cast<LockResourceBase&>(), eLockResType_, initialCount_);
        },
        py::arg("eLockResType_"), py::arg("initialCount_") = 0);
    cls.def(
        "__eq__", [](py::handle self, py::handle other_) { return self.is(other_); }, py::arg("other_"));
    cls.def(
        "__ne__", [](py::handle self, py::handle other_) { return !self.is(other_); }, py::arg("other_"));
    cls.def("__hash__", [](py::handle self) { return py::hash(host("builtins", "id")(self)); });
    cls.def_property_readonly("isMutex", [](LockResourceBase& r) { return r.kind == kMutex; });
    cls.def_property_readonly("isSemaphore", [](LockResourceBase& r) { return r.kind == kSemaphore; });
    cls.def_property_readonly("isBinarySemaphore", [](py::handle self) {
        LockResourceBase& r = *as_resource(self);
        return r.kind == kBoundedSemaphore && compare(initial_count_of(self, r), py::int_(1), Py_EQ);
    });
    cls.def_property_readonly("isBoundedSemaphore", [](LockResourceBase& r) { return r.kind == kBoundedSemaphore; });
    cls.def_property_readonly("initialCount", [](py::handle self) -> py::object {
        LockResourceBase& r = *as_resource(self);
        return r.valid() ? initial_count_of(self, r) : py::none();
    });
    cls.def_property_readonly("counter", [](LockResourceBase& r) -> py::object {
        if (!r.valid()) return py::none();
        ApiLockHold hold(r);
        return r.counter();
    });
    cls.def("Take", &public_take, py::arg("syncPeer_") = py::none());
    cls.def("TakeWait", &public_take_wait, py::arg("timeout_"));
    cls.def("TakeNowait", &public_take_nowait);
    cls.def("Give", &public_give);
    cls.def_property_readonly("_isValid", [](LockResourceBase& r) { return r.valid(); });
    g_base_members.bind(cls);
    cls.def_property_readonly("_initialCount", [](LockResourceBase& r) { return r.initial_count(); });
    cls.def_property(
        "_counter", [](LockResourceBase& r) { return r.counter(); },
        py::cpp_function([](LockResourceBase& r, py::handle val_) { r.set_counter(val_); }, py::arg("self"),
                         py::arg("val_")));
    cls.def_property(
        "_apiLock", [](LockResourceBase& r) { return r.la; },
        py::cpp_function([](LockResourceBase& r, py::handle val_) { r.set_api_lock(val_); }, py::arg("self"),
                         py::arg("val_")));
    cls.def_property(
        "_resLock", [](LockResourceBase& r) { return r.lr; },
        py::cpp_function([](LockResourceBase& r, py::handle val_) { r.set_res_lock(val_); }, py::arg("self"),
                         py::arg("val_")));
    cls.def("_IncCounter", [](LockResourceBase& r) { r.inc_counter(); });
    cls.def("_DecCounter", [](LockResourceBase& r) { r.dec_counter(); });
    cls.def_static("_IsLockResGuardEnabled", [] { return py::reinterpret_borrow<py::object>(g_guard_switch); });
    cls.def_static("_HelperA", &sync_errors_reported);
    cls.def_static(
        "_DepInjection",
        [](py::handle, py::handle bEnabled_) {
            PyObject* old = g_guard_switch;
            g_guard_switch = bEnabled_.inc_ref().ptr();
            Py_DECREF(old);
        },
        py::arg("dinjCmd_"), py::arg("bEnabled_"));
    cls.def("_ToString", [](py::handle) { return py::none(); });
    cls.def("_CleanUp", [](LockResourceBase& r) { base_clean_up(r); });
    cls.def(
        "_TryRelease", [](py::handle, py::handle) { return 0; }, py::arg("maxTryNum_") = 1);
    cls.def(
        mangle("_LockResourceBase", "__NotifyLockResGuard").c_str(),
        [](py::handle self, py::handle bAdding_, py::handle syncPeer_) {
            notify_guard(self, *as_resource(self), truth(bAdding_), syncPeer_);
        },
        py::arg("bAdding_") = true, py::arg("syncPeer_") = py::none());
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    bind_lock_types(m);
    bind_lock_resource_base(m);
}

}  // namespace rv::lockresb
