// Sync-resource guard: the module redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresg.
// _LockResGuard books, per semaphore and task, the takes not yet matched by gives, and
// gives back what a task still holds when it ends.
//
// Lock rule: the guard lock covers all booking state and is released on every path (a
// report may raise). Nothing of a resource is called while it is held: the force release
// collects the resources and counts under the lock and gives them back after releasing it,
// so a semaphore's clean-up (which reports its gives while holding the semaphore's API
// lock) and a force release on another thread cannot wait on each other. The entries that
// leave the table under the lock are cleaned up once it is given back (a class that replaces
// an entry's clean-up is asked by name, which must not run under the guard lock).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresg.hpp"

#include <utility>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"

namespace rv::lockresg {

namespace {

using basetypes2::AbsSlotsObject;

/// _LockResGuard._TaskEntry: one task's takes of one resource not yet matched by gives.
struct TaskEntry : AbsSlotsObject {
    py::object n = py::none();    ///< __n, None after clean-up
    py::object tid = py::none();  ///< __tid, None after clean-up
};

/// _LockResGuard._SResEntry: the task entries of one resource.
struct SResEntry : AbsSlotsObject {
    py::object at = py::none();  ///< __at: list of task entries, None after clean-up
    py::object sr = py::none();  ///< __sr: the resource (not owned), None after clean-up
};

/// _LockResGuard. Live while `live` (then `ar` and `rl` are set).
struct LockResGuard : AbsSlotsObject {
    py::object ar = py::none();  ///< __ar: list of resource entries
    py::object rl = py::none();  ///< __rl: the guard lock (_PyRLock)
    bool live = false;
};

PyObject* g_sgltn = nullptr;  // __sgltn
PyObject* g_guard_cls = nullptr;
PyObject* g_task_entry_cls = nullptr;
PyObject* g_sres_entry_cls = nullptr;

void report(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

/// Holds the guard lock for a scope, keeping the lock object alive.
using GuardHold = pylocks::RLockHold;

using lockresb::resource_valid;

// --- task entry ----------------------------------------------------------------------------

py::object task_entry_eq(TaskEntry& self, py::handle other) {
    py::object theirs = getattr_or_none(other, py::str("dtaskUID"));
    if (theirs.is_none() && !hasattr(other, "dtaskUID")) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(compare(self.tid, theirs, Py_EQ));
}

py::object step_locks(TaskEntry& t, int d) {
    if (t.n.is_none()) return py::none();
    PyObject* r = d > 0 ? PyNumber_Add(t.n.ptr(), py::int_(1).ptr()) : PyNumber_Subtract(t.n.ptr(), py::int_(1).ptr());
    if (!r) throw py::error_already_set();
    t.n = py::reinterpret_steal<py::object>(r);
    return t.n;
}

// --- resource entry ------------------------------------------------------------------------

long long num_tasks(SResEntry& e) { return e.sr.is_none() ? 0 : static_cast<long long>(py::len(e.at)); }

/// The entries taken out of the table under the guard lock, cleaned up in their order once the
/// lock is given back (declared before the hold: an exception drops them after its release).
using Dropped = std::vector<py::object>;

void clean_up_dropped(Dropped& dropped) {
    Dropped entries = std::move(dropped);
    dropped.clear();
    for (py::object& e : entries) basetypes2::call_clean_up(e);
}

/// An entry taken out of the table: cleaned up now, or collected in `later` while the guard
/// lock is held.
void drop_entry(py::object entry, Dropped* later) {
    if (later) return later->push_back(std::move(entry));
    basetypes2::call_clean_up(entry);
}

/// UpdateTask: books one take or give of task `tid`; the task entry that carries the booking
/// afterwards, or None. A task entry it removes goes to `later` when the caller holds the guard
/// lock.
py::object update_task(SResEntry& e, py::handle tid, bool adding, Dropped* later = nullptr) {
    if (e.sr.is_none()) return py::none();
    py::list tasks = py::reinterpret_borrow<py::list>(e.at);
    if (tasks.empty()) {
        if (!adding) return py::none();
        py::object t = py::handle(g_task_entry_cls)(tid, true);
        tasks.append(t);
        return t;
    }
    std::vector<py::object> matches;
    for (py::handle t : tasks)
        if (compare(t.cast<TaskEntry&>().tid, tid, Py_EQ)) matches.push_back(py::reinterpret_borrow<py::object>(t));
    if (matches.size() > 1) report(ec::VFE_00174);
    py::object chosen;
    if (!matches.empty()) {
        chosen = matches.front();
    } else if (adding) {
        chosen = py::handle(g_task_entry_cls)(tid, false);
        tasks.append(chosen);
    } else {
        chosen = tasks[0];
    }
    TaskEntry& t = chosen.cast<TaskEntry&>();
    if (adding) {
        step_locks(t, 1);
        return chosen;
    }
    py::object c = step_locks(t, -1);
    if (compare(c, py::int_(0), Py_LE)) {
        tasks.attr("remove")(chosen);
        drop_entry(std::move(chosen), later);
        return py::none();
    }
    return chosen;
}

// --- guard ---------------------------------------------------------------------------------

LockResGuard& guard_of(py::handle g) { return g.cast<LockResGuard&>(); }

/// The resource entries whose resource is the very object `sres`, in list order.
std::vector<py::object> entries_of(py::list ar, py::handle sres) {
    std::vector<py::object> out;
    for (py::handle e : ar)
        if (e.cast<SResEntry&>().sr.is(sres)) out.push_back(py::reinterpret_borrow<py::object>(e));
    return out;
}

void book_lock_res(LockResGuard& g, py::handle sres, py::handle tid, bool adding, py::handle peer, Dropped& dropped);

/// __UpdateLockRes.
void update_lock_res(py::handle guard, py::handle sres, py::handle tid, bool adding, py::handle peer) {
    LockResGuard& g = guard_of(guard);
    if (!g.live || sres.is_none() || !resource_valid(sres)) return;
    Dropped dropped;
    {
        GuardHold hold(g.rl);
        book_lock_res(g, sres, tid, adding, peer, dropped);
    }
    clean_up_dropped(dropped);
}

/// __UpdateLockRes's booking; the caller holds the guard lock.
void book_lock_res(LockResGuard& g, py::handle sres, py::handle tid, bool adding, py::handle peer, Dropped& dropped) {
    pylocks::assert_held(g.rl);
    if (!g.live) return;  // cleaned up meanwhile: book nothing
    py::list ar = py::reinterpret_borrow<py::list>(g.ar);
    std::vector<py::object> found = entries_of(ar, sres);
    if (found.size() > 1) report(ec::VFE_00177);
    py::object entry;
    if (found.empty()) {
        if (!adding) return;
        entry = py::handle(g_sres_entry_cls)(sres);
        ar.append(entry);
    } else {
        entry = found.front();
    }
    SResEntry& e = entry.cast<SResEntry&>();
    py::object booked = update_task(e, tid, adding, &dropped);
    const bool peer_booking = !peer.is_none() && adding && !booked.is_none();
    if (num_tasks(e) <= 0) {
        ar.attr("remove")(entry);
        dropped.push_back(std::move(entry));
    }
    if (!peer_booking) return;
    std::vector<py::object> peers = entries_of(ar, peer);
    if (peers.size() > 1) report(ec::VFE_00178);
    if (!peers.empty()) update_task(peers.front().cast<SResEntry&>(), tid, true, &dropped);
}

void release_acquired(py::handle guard, py::handle tid) {
    LockResGuard& g = guard_of(guard);
    if (!g.live) return;
    std::vector<std::pair<py::object, py::object>> to_release;  // (resource, takes)
    Dropped dropped;
    {
        GuardHold hold(g.rl);
        if (!g.live) return;
        py::list ar = py::reinterpret_borrow<py::list>(g.ar);
        std::vector<py::object> removal;
        for (py::handle eh : py::list(ar)) {
            SResEntry& e = eh.cast<SResEntry&>();
            if (e.sr.is_none() || !resource_valid(e.sr)) continue;
            py::list tasks = py::reinterpret_borrow<py::list>(e.at);
            std::vector<py::object> matches;
            for (py::handle t : tasks)
                if (compare(t.cast<TaskEntry&>().tid, tid, Py_EQ))
                    matches.push_back(py::reinterpret_borrow<py::object>(t));
            if (matches.size() > 1) report(ec::VFE_00176);
            if (!matches.empty()) {
                py::object t = matches.front();
                to_release.emplace_back(e.sr, t.cast<TaskEntry&>().n);
                tasks.attr("remove")(t);
                dropped.push_back(std::move(t));
            }
            if (num_tasks(e) <= 0) removal.push_back(py::reinterpret_borrow<py::object>(eh));
        }
        for (auto& e : removal) {
            ar.attr("remove")(e);
            dropped.push_back(std::move(e));
        }
    }
    clean_up_dropped(dropped);
    for (auto& [res, n] : to_release) res.attr("_TryRelease")(n);
}

void guard_clean_up(py::handle self) {
    LockResGuard& g = guard_of(self);
    if (!g.live) return;
    if (g_sgltn == self.ptr()) {
        g_sgltn = nullptr;
        self.dec_ref();
    }
    Dropped dropped;
    {
        GuardHold hold(g.rl);
        g.live = false;
        py::list ar = py::reinterpret_borrow<py::list>(g.ar);
        for (py::handle e : ar) dropped.push_back(py::reinterpret_borrow<py::object>(e));
        ar.attr("clear")();
    }
    clean_up_dropped(dropped);
    g.ar = py::none();
    g.rl = py::none();
}

py::object get_instance() { return g_sgltn ? py::reinterpret_borrow<py::object>(g_sgltn) : py::none(); }

/// _CreateInstance. While a guard is live no second one is built: the live guard, with the
/// bookings of the semaphores tasks still hold, stays the single instance and is the answer.
/// A live guard here means that a de-injection was missed: VFE_00175 says so, and in the
/// vanilla logging's system-exit mode the exit that the report raises does not fail the
/// injection.
py::object create_instance() {
    if (g_sgltn) {
        try {
            report(ec::VFE_00175);
        } catch (py::error_already_set& e) {
            py::object vse =
                py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront").attr("_VSystemExit");
            if (!e.matches(vse)) throw;
        }
        return get_instance();
    }
    py::object made = py::handle(g_guard_cls)();
    return get_instance();
}

/// _TaskEntry._CleanUp.
void task_entry_clean_up(py::handle self) {
    TaskEntry& t = self.cast<TaskEntry&>();
    if (t.tid.is_none()) return;
    t.n = py::none();
    t.tid = py::none();
}

/// _SResEntry._CleanUp: its task entries cleaned up through the protocol (in C++ while they
/// keep their class's own, by name otherwise).
void sres_entry_clean_up(py::handle self) {
    SResEntry& e = self.cast<SResEntry&>();
    if (e.sr.is_none()) return;
    py::list tasks = py::reinterpret_borrow<py::list>(e.at);
    for (py::handle t : py::list(tasks)) basetypes2::call_clean_up(t);
    tasks.attr("clear")();
    e.at = py::none();
    e.sr = py::none();
}

/// _LockResGuard._TaskEntry: a task and the number of locks it holds of one resource.
void bind_task_entry(py::handle guard) {
    auto te = basetypes2::object_class<TaskEntry, AbsSlotsObject>(guard, "_TaskEntry");
    g_task_entry_cls = te.ptr();
    def_init(
        te,
        [](py::handle self, py::handle taskID_, py::handle lock_) {
            basetypes2::init_root(self);
            TaskEntry& t = self.cast<TaskEntry&>();
            t.n = py::int_(truth(lock_) ? 1 : 0);
            t.tid = py::reinterpret_borrow<py::object>(taskID_);
        },
        py::arg("taskID_"), py::arg("lock_"));
    te.def("__eq__", &task_entry_eq, py::arg("other_"));
    te.def_property_readonly("dtaskUID", [](TaskEntry& t) { return t.tid; });
    te.def_property_readonly("numLocks", [](TaskEntry& t) { return t.n; });
    te.def("IncNumLocks", [](TaskEntry& t) { return step_locks(t, 1); });
    te.def("DecNumLocks", [](TaskEntry& t) { return step_locks(t, -1); });
    te.def("_ToString", [](py::handle) { return py::none(); });
    def_noargs<&task_entry_clean_up>(te, "_CleanUp");
    basetypes2::register_clean_up(te, &task_entry_clean_up);
}

/// _LockResGuard._SResEntry: a guarded resource and its entries of the tasks that hold it.
void bind_resource_entry(py::handle guard) {
    auto se = basetypes2::object_class<SResEntry, AbsSlotsObject>(guard, "_SResEntry");
    g_sres_entry_cls = se.ptr();
    def_init(
        se,
        [](py::handle self, py::handle sres_) {
            basetypes2::init_root(self);
            SResEntry& e = self.cast<SResEntry&>();
            e.at = py::list();
            e.sr = py::reinterpret_borrow<py::object>(sres_);
        },
        py::arg("sres_"));
    se.def(
        "__eq__",
        [](SResEntry& self, py::handle other_) -> py::object {
            if (!py::isinstance(other_, py::handle(g_sres_entry_cls)))
                return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(self.sr.is(other_.cast<SResEntry&>().sr));
        },
        py::arg("other_"));
    se.def_property_readonly("sres", [](SResEntry& e) { return e.sr; });
    se.def_property_readonly("tasks", [](SResEntry& e) { return e.at; });
    se.def_property_readonly("numTasks", [](SResEntry& e) { return num_tasks(e); });
    se.def(
        "UpdateTask",
        [](SResEntry& e, py::handle taskID_, py::handle bAdding_) { return update_task(e, taskID_, truth(bAdding_)); },
        py::arg("taskID_"), py::arg("bAdding_"));
    se.def("_ToString", [](py::handle) { return py::none(); });
    def_noargs<&sres_entry_clean_up>(se, "_CleanUp");
    basetypes2::register_clean_up(se, &sres_entry_clean_up);
}

void bind_guard(py::module_& m) {
    auto guard = basetypes2::object_class<LockResGuard, AbsSlotsObject>(m, "_LockResGuard");
    g_guard_cls = guard.ptr();
    bind_task_entry(guard);
    bind_resource_entry(guard);
    def_init(guard, [](py::handle self) {
        basetypes2::init_root(self);
        LockResGuard& g = guard_of(self);
        if (g_sgltn) {
            report(ec::VFE_00175);
            self.attr("CleanUp")();  // never live
            return;
        }
        g.ar = py::list();
        g.rl = pylocks::new_rlock(lockorder::Rank::res_guard);
        g.live = true;
        g_sgltn = self.inc_ref().ptr();
    });
    guard.def_property_readonly("numResources", [](LockResGuard& g) -> long long {
        return g.live ? static_cast<long long>(py::len(g.ar)) : 0;
    });
    guard.def(
        "GuardLockResource",
        [](py::handle self, py::handle sres_, py::handle taskID_, py::handle syncPeer_) {
            update_lock_res(self, sres_, taskID_, true, syncPeer_);
        },
        py::arg("sres_"), py::arg("taskID_"), py::arg("syncPeer_") = py::none());
    guard.def(
        "DisregardLockResource",
        [](py::handle self, py::handle sres_, py::handle taskID_) {
            update_lock_res(self, sres_, taskID_, false, py::none());
        },
        py::arg("sres_"), py::arg("taskID_"));
    guard.def("ReleaseAcquiredLockResources", &release_acquired, py::arg("taskID_"));
    guard.def_static("_GetInstance", &get_instance);
    guard.def_static("_CreateInstance", &create_instance);
    guard.def_static(
        "_ClsDepInjection",
        [](py::handle dinjCmd_) {
            if (truth(dinjCmd_.attr("isDeInject"))) {
                py::object inst = get_instance();
                if (!inst.is_none()) inst.attr("CleanUp")();
                return true;
            }
            if (create_instance().is_none()) {
                report(ec::VFE_00956);
                return false;
            }
            return true;
        },
        py::arg("dinjCmd_"));
    guard.def("_ToString", [](py::handle) { return py::none(); });
    guard.def("_CleanUp", &guard_clean_up);
}

}  // namespace

py::handle instance() { return g_sgltn; }

void book(py::handle guard, py::handle sres, py::handle task_id, bool adding, py::handle sync_peer) {
    update_lock_res(guard, sres, task_id, adding, sync_peer);
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    m.attr("_PyRLock") = pylocks::rlock_type();
    bind_guard(m);
}

}  // namespace rv::lockresg
