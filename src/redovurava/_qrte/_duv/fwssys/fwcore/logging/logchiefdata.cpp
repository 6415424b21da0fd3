// Log manager state _LogChiefData and its counters _LogTypeCounter.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logchiefdata.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logitem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/rdoutlets.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/errjournal.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::logchiefdata {
namespace {

namespace ld = logdecls;
using basetypes2::AbsSlotsObject;

Kept g_data_type, g_counter_type;
Kept g_log_config, g_stop_watch, g_envoy, g_log_fault;  // classes of other modules, kept at load

// Logs the code and returns normally, so a caller that writes `return report(...)` ends its work
// without raising. After a failed init_data the Python object therefore exists, and callers must
// look at isValid to learn the outcome.
void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

// The initialiser in names() fills these members by position, not by name. A new name must go in
// at the same place in both lists, or the names after it get the wrong strings.
struct Names {
    Kept is_valid, log_type, is_non_error, adapt, unique_id, cleanup, force_cleanup, put_lr, color, enclosed, log_line,
        rec_to_str, restart, stop, time_delta, total_ms, is_die, is_xcp, log_level, user_level, rel_mode, fw_level,
        su_user_level, su_rel_mode, write, flush;
};
const Names& names() {
    // Built on the first call, which needs the GIL because it creates Python strings, and reused
    // afterwards.
    static const Names n{Kept::interned("isValid"),
                         Kept::interned("logType"),
                         Kept::interned("isNonError"),
                         Kept::interned("_Adapt"),
                         Kept::interned("uniqueID_"),
                         Kept::interned("CleanUp"),
                         Kept::interned("_ForceCleanUp"),
                         Kept::interned("_PutLR"),
                         Kept::interned("color_"),
                         Kept::interned("_enclosedFatalEntry"),
                         Kept::interned("_logLine"),
                         Kept::interned("_recToStr"),
                         Kept::interned("Restart"),
                         Kept::interned("Stop"),
                         Kept::interned("timeDelta"),
                         Kept::interned("totalMS"),
                         Kept::interned("isDieModeEnabled"),
                         Kept::interned("isExceptionModeEnabled"),
                         Kept::interned("logLevel"),
                         Kept::interned("userLogLevel"),
                         Kept::interned("isReleaseModeEnabled"),
                         Kept::interned("_fwLogLevel"),
                         Kept::interned("_userLogLevel"),
                         Kept::interned("_isReleaseModeEnabled"),
                         Kept::interned("write"),
                         Kept::interned("flush")};
    return n;
}

// ---------------------------------------------------------------------------------------
// _LogTypeCounter: the counting map of the state.

struct CounterObj {
    // LogChiefData::cnt points straight at this member, so that pointer is good only while the
    // Python object that holds it lives.
    Counter c;
};

/// The counter index of a key, or -1 for a key that can never be counted.
int key_index(py::handle key) {
    // A key that is no int gives -1 without an exception, so reading a counter with a string
    // yields 0 and `in` yields False.
    if (!PyLong_Check(key.ptr())) return -1;
    int overflow = 0;
    // An int too large for long long sets `overflow` and raises nothing. Examples: 76 gives 76, 77
    // gives -1 because kKeys is 77, and 2**70 gives -1 through `overflow`.
    long long v = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    // The value -1 is also what a real key of -1 converts to, so only a pending Python error tells
    // a failed conversion from that key.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow || v < 0 || v >= Counter::kKeys ? -1 : static_cast<int>(v);
}

// Builds a new list of the present keys in ascending order. Iteration runs over this copy, so
// counting on other threads meanwhile cannot disturb a loop over the counter.
py::list counter_keys(const Counter& c) {
    py::list keys;
    for (int k = 0; k < Counter::kKeys; ++k)
        if (c.present[k].load(std::memory_order_relaxed)) keys.append(py::int_(k));
    return keys;
}

void bind_counter(py::module_& m) {
    py::class_<CounterObj> cls(m, "_LogTypeCounter", neutral_state<CounterObj>());
    def_init(cls, [](py::handle) {});
    cls.def("__getitem__",
            [](const CounterObj& o, py::handle key) {
                int k = key_index(key);
                // Reading by index does not raise KeyError for an unknown key: out of range gives
                // 0 here, and a key within range that was never counted holds 0.
                return k < 0 ? 0LL : o.c.get(k);
            })
        .def(
            "get",
            [](const CounterObj& o, py::handle key, py::handle dflt) -> py::object {
                int k = key_index(key);
                // Presence decides here, not the value. On a new state key 10 is present with 0,
                // so get(10, 5) returns 0, while key 11 is absent until counted and get(11, 5)
                // returns 5.
                if (k < 0 || !o.c.present[k].load()) return py::reinterpret_borrow<py::object>(dflt);
                return py::int_(o.c.get(k));
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("__setitem__",
             [](CounterObj& o, py::handle key, long long value) {
                 int k = key_index(key);
                 // Counter::set indexes its arrays without a range check, so a bad key has to be
                 // stopped here. Reads tolerate such a key, writes do not.
                 if (k < 0) throw py::key_error("a counter key is an absolute log-type value");
                 o.c.set(k, value);
             })
        .def("__contains__",
             [](const CounterObj& o, py::handle key) {
                 int k = key_index(key);
                 return k >= 0 && o.c.present[k].load();
             })
        .def("__len__", [](const CounterObj& o) { return py::len(counter_keys(o.c)); })
        .def("__iter__", [](const CounterObj& o) { return py::iter(counter_keys(o.c)); })
        .def("keys", [](const CounterObj& o) { return counter_keys(o.c); })
        .def("items",
             [](const CounterObj& o) {
                 py::list items;
                 // The counts are read after the key list was taken, so they can include
                 // increments made in between; the items are no snapshot of one moment.
                 for (py::handle k : counter_keys(o.c)) items.append(py::make_tuple(k, o.c.get(k.cast<int>())));
                 return items;
             })
        .def("clear", [](CounterObj& o) { o.c.clear(); })
        .def("__repr__", [](const CounterObj& o) {
            py::dict d;
            for (py::handle k : counter_keys(o.c)) d[k] = o.c.get(k.cast<int>());
            return py::str("_LogTypeCounter({})").format(d);
        });
    g_counter_type.set(cls);
}

// ---------------------------------------------------------------------------------------
// _LogChiefData.

LogChiefData& data(py::handle self) { return self.cast<LogChiefData&>(); }

// `items` is None both before init_data has filled it and after clean_up_data, so methods guarded
// by this test do nothing in either state.
bool released(const LogChiefData& d) { return d.items.is_none(); }

/// The least list length at which a booking looks for entries that only the list holds.
constexpr Py_ssize_t kSweepMin = 64;

/// Whether the booked entry `e` can be released now with nothing observable changed: a plain
/// error entry or log entry (exactly our classes, whose clean-up drops references and takes no
/// lock) that nothing but the list refers to. An entry whose record is still on its way to
/// the log reader is held by that record, and one that a task error, a caller or a cycle
/// holds has further references: those stay booked.
bool only_booked(PyObject* e) {
    // The single reference must be the list's own, so `e` has to be a borrowed pointer. A caller
    // that held it in a py::object would raise the count to 2 and no entry would ever qualify.
    if (Py_REFCNT(e) != 1) return false;
    PyTypeObject* t = Py_TYPE(e);
    // If the error journal module is not loaded, no entry can be of its class, and the test
    // against the log item class alone decides. Types are compared exactly, so an instance of a
    // subclass stays booked.
    py::handle ej = errjournal::err_journal_type_if_loaded();
    return (ej && t == reinterpret_cast<PyTypeObject*>(ej.ptr())) ||
           t == reinterpret_cast<PyTypeObject*>(logitem::item_type().ptr());
}

/// Takes the entries that only the list holds out of it (the others keep their order) and
/// cleans them up, last to first, as the release would. The list is settled before any
/// clean-up runs, so a clean-up that logs books into the settled list. Then sets the next
/// length to look at: twice what stayed, at least kSweepMin.
void sweep_items(LogChiefData& d) {
    py::list l = py::reinterpret_borrow<py::list>(d.items);
    const Py_ssize_t n = PyList_GET_SIZE(l.ptr());
    std::vector<py::object> freed;
    py::list kept;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(l.ptr(), i);
        if (only_booked(e))
            freed.push_back(py::reinterpret_borrow<py::object>(e));
        else
            kept.append(py::handle(e));
    }
    // The contents are replaced in place, so the list object stays the same for whoever holds it.
    // `freed` and `kept` together refer to each old entry, so none is destroyed during the
    // replacement.
    if (!freed.empty() && PyList_SetSlice(l.ptr(), 0, n, kept.ptr()) != 0) throw py::error_already_set();
    // If 64 entries were looked at and 10 stay, the next look is at max(64, 20) = 64; if 50 stay,
    // it is at 100. Doubling keeps the cost per booking low when many entries are still held
    // elsewhere.
    d.next_sweep = std::max(kSweepMin, 2 * PyList_GET_SIZE(kept.ptr()));
    for (auto it = freed.rbegin(); it != freed.rend(); ++it) {
        // Moving the entry out of the vector lets its last reference go at the end of this pass,
        // before the next entry is cleaned up.
        py::object e = std::move(*it);
        e.attr(names().force_cleanup.get())();
    }
}

// Fills the state and checks the configuration, storing it as the last step. Since valid() tests
// `cfg`, a start that stops at either check leaves an object that is not valid.
void init_data(py::handle self, py::handle startup_cfg) {
    basetypes2::init_root(self);
    LogChiefData& d = data(self);
    d.counter = py::handle(g_counter_type)();
    // A shortcut into the object held by `counter`. The two belong together: whoever drops or
    // replaces `counter` must reset this pointer too.
    d.cnt = &d.counter.cast<CounterObj&>().c;
    d.ffl = py::none();
    d.api = std::make_shared<ApiLock>();
    d.max_ms = py::int_(0);
    d.take_all_pending();
    d.items = py::list();
    d.next_sweep = kSweepMin;
    d.watch = loaded(g_stop_watch, "timekit")();
    d.cfg = py::none();
    static const Kept kGetInstance = Kept::interned("_GetInstance");
    d.rda = g_envoy.get().attr(kGetInstance.get())();
    // Setting these keys to 0 makes them present, so a new state lists them with a count of 0.
    // Other keys, such as 11, appear only once they are counted or set.
    static const int kAbs[] = {0, 10, 20, 30, 40, 50, 51, 60, 61, 70, 71, 72, 73, 74, 75, 76};
    for (int k : kAbs) d.cnt->set(k, 0);

    const Names& n = names();
    py::object log_cfg = py::handle(g_log_config)();
    // Both mode flags of the new log configuration must be true. `log_cfg` is still a local here,
    // so the state has not taken it over when the clean-up runs.
    if (!truth(log_cfg.attr(n.is_die.get())) || !truth(log_cfg.attr(n.is_xcp.get()))) {
        basetypes2::clean_up(self);
        return report(ec::VFE_00986);
    }
    // The startup configuration and the log configuration must agree on both log levels and on
    // release mode, and the log front must report that same release mode. One difference is enough
    // to refuse the start.
    bool mismatch = !compare(startup_cfg.attr(n.fw_level.get()), log_cfg.attr(n.log_level.get()), Py_EQ) ||
                    !compare(startup_cfg.attr(n.su_user_level.get()), log_cfg.attr(n.user_level.get()), Py_EQ) ||
                    !compare(startup_cfg.attr(n.su_rel_mode.get()), log_cfg.attr(n.rel_mode.get()), Py_EQ) ||
                    !compare(vlogfront::is_release_mode_enabled(), log_cfg.attr(n.rel_mode.get()), Py_EQ);
    if (mismatch) {
        basetypes2::clean_up(self);
        return report(ec::VFE_00462);
    }
    d.cfg = std::move(log_cfg);
}

/// Cleans up the entries of the list, last to first (forced or regular), and empties it.
void clean_up_items(py::handle items, bool force) {
    py::list l = py::reinterpret_borrow<py::list>(items);
    // Walks from the end, so three entries are taken as 2, 1, 0.
    for (Py_ssize_t i = py::len(l) - 1; i >= 0; --i) {
        py::object e = l[i];
        // The slot gets None before the clean-up runs, so code called from there does not find a
        // half-cleaned entry in the list, and the positions of the others stay as they are.
        l[i] = py::none();
        if (e.is_none()) continue;
        e.attr((force ? names().force_cleanup : names().cleanup).get())();
    }
    l.attr("clear")();
}

void clear_log_history(LogChiefData& d) {
    if (released(d)) return;
    if (!d.ffl.is_none()) {
        // A moved-from py::object holds a null pointer, which is not None, so the field is set to
        // None at once. This comes before the clean-up, whose Python code can then no longer reach
        // the old entry through the state.
        py::object f = std::move(d.ffl);
        d.ffl = py::none();
        f.attr(names().cleanup.get())();
    }
    for (py::object& x : d.take_all_pending()) x.attr(names().cleanup.get())();
    if (released(d)) return;  // the clean-ups above ran Python: another thread may have released it
    // This also removes the presence marks, including those of the keys preset by init_data. After
    // clearing, the counter has length 0 until something is counted again. `cnt` is null on a
    // released state, hence the check just above.
    d.cnt->clear();
    clean_up_items(d.items, false);
    d.next_sweep = kSweepMin;
}

// Running it again is harmless: `items` is None after the first run and the guard returns. Until
// `items` is set to None near the end, the clean-ups called from here still see a state that is
// not released.
void clean_up_data(LogChiefData& d) {
    if (released(d)) return;
    const Names& n = names();
    if (!d.ffl.is_none()) d.ffl.attr(n.cleanup.get())();
    for (py::object& x : d.take_all_pending()) x.attr(n.cleanup.get())();
    if (!d.cfg.is_none()) d.cfg.attr(n.cleanup.get())();
    d.cnt->clear();
    // Gives back the levels of the calling thread only. Another thread that holds the lock keeps
    // it and can unlock later, since `api` is not reset here.
    d.unlock_api(true);
    if (!d.watch.is_none()) d.watch.attr(n.cleanup.get())();
    py::object items = d.items;
    clean_up_items(items, true);
    // Every field None (the lock object stays with its holders: see ApiLock).
    d.counter = py::none();
    // The counters live in the object just let go, so the pointer must not outlast it.
    d.cnt = nullptr;
    d.ffl = py::none();
    d.max_ms = py::none();
    // Drops what the clean-ups above may have left pending in the meantime; these late exceptions
    // are released without a clean-up call.
    d.take_all_pending();
    // From here on released() is true: new locks, bookings and history clearing become no-ops.
    d.items = py::none();
    d.watch = py::none();
    d.cfg = py::none();
    d.rda = py::none();
}

/// A private field of the class as a read-only property, or read-write with a setter.
template <class Get>
void field(py::class_<LogChiefData, AbsSlotsObject>& cls, const char* name, Get get) {
    cls.def_property_readonly(mangle("_LogChiefData", name).c_str(), get);
}

void bind_data(py::module_& m) {
    auto cls = basetypes2::object_class<LogChiefData, AbsSlotsObject>(m, "_LogChiefData");
    def_init(
        cls, [](py::handle self, py::handle startupCfg_) { init_data(self, startupCfg_); }, py::arg("startupCfg_"));
    cls.def_property_readonly("isValid", &LogChiefData::valid)
        .def_property_readonly("isCompactOutputFormatEnabled",
                               [](py::handle) { return logitem::compact_output_enabled(); })
        .def_property_readonly("counter", [](const LogChiefData& d) { return d.counter; })
        .def_property(
            "subSeqXcp", [](const LogChiefData& d) { return d.sub_seq(); },
            [](LogChiefData& d, py::object val_) { d.set_sub_seq(val_); })
        .def_property(
            "firstFatalLog", [](const LogChiefData& d) { return d.ffl; },
            [](LogChiefData& d, py::object val_) { d.ffl = std::move(val_); })
        .def_property_readonly("logConf", [](const LogChiefData& d) { return d.cfg; })
        .def_property_readonly("maxLogTime", [](const LogChiefData& d) { return d.max_ms; })
        .def_property_readonly("pendingTaskID", &LogChiefData::pending_task_id)
        .def(
            "SetPendingTaskID",
            [](LogChiefData& d, py::handle pendingTaskID_) { d.set_pending_task_id(pendingTaskID_); },
            py::arg("pendingTaskID_"))
        .def(
            "LockApi",
            [](LogChiefData& d, py::handle bLock_, py::handle bFullUnlock_) {
                // The first argument picks the direction: LockApi() takes one level,
                // LockApi(False) gives one back, and LockApi(False, True) gives back all levels of
                // the calling thread. The second argument has no effect when locking.
                if (truth(bLock_))
                    d.lock_api();
                else
                    d.unlock_api(truth(bFullUnlock_));
            },
            py::arg("bLock_") = true, py::arg("bFullUnlock_") = false)
        .def(
            "UnlockApi", [](LogChiefData& d, py::handle bFullUnlock_) { d.unlock_api(truth(bFullUnlock_)); },
            py::arg("bFullUnlock_") = false)
        .def(
            "AddLogItem",
            [](LogChiefData& d, py::handle le_, py::handle doAddOnly_) { d.add_log_item(le_, truth(doAddOnly_)); },
            py::arg("le_"), py::arg("doAddOnly_") = false)
        .def(
            "LMPrint", [](LogChiefData& d, py::handle buf_, py::handle color_) { d.lm_print(buf_, color_); },
            py::arg("buf_"), py::arg("color_") = py::none())
        .def(
            "UpdateMaxLogTime",
            [](LogChiefData& d, py::handle bErrJournalTime_, py::handle bRestart_) {
                d.update_max_log_time(truth(bErrJournalTime_), truth(bRestart_));
            },
            py::arg("bErrJournalTime_") = false, py::arg("bRestart_") = false)
        .def("_ClearLogHistory", &clear_log_history)
        .def("_CleanUp", &clean_up_data)
        .def("_ToString", [](py::handle) { return py::none(); });
    field(cls, "__c", [](const LogChiefData& d) { return d.counter; });
    field(cls, "__f", [](const LogChiefData& d) { return d.ffl; });
    field(cls, "__m", [](const LogChiefData& d) { return d.max_ms; });
    field(cls, "__p", &LogChiefData::pending_task_id);
    field(cls, "__s", &LogChiefData::sub_seq);
    field(cls, "__al", [](const LogChiefData& d) { return d.items; });
    field(cls, "__nl", [](const LogChiefData& d) -> py::object {
        // The check also covers an object whose init has not run, where `api` is still null. The
        // number shown is the current holder's level count, whichever thread that is.
        if (released(d)) return py::none();
        return py::int_(d.api->level());
    });
    field(cls, "__sw", [](const LogChiefData& d) { return d.watch; });
    field(cls, "__cfg", [](const LogChiefData& d) { return d.cfg; });
    cls.def_property(
        mangle("_LogChiefData", "__rda").c_str(), [](const LogChiefData& d) { return d.rda; },
        [](LogChiefData& d, py::object agent) {
            // An agent assigned after the release is ignored, so a released state does not keep it
            // alive.
            if (!released(d)) d.rda = std::move(agent);
        });
    g_data_type.set(cls);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ApiLock.

// Each level counts as a log lock held for the queue of host-stream writes: the lines printed
// under the lock (an error's) are written once the thread holds none.
void ApiLock::lock() {
    rv::assert_gil_held();
    take_lock_until(l_, Deadline());
    // Comes after the lock is taken, so a thread still waiting holds back no output. One hold goes
    // with one level: two lock() calls need two unlock() calls before this thread's holds are
    // gone.
    rdoutlets::hold_output();
}

bool ApiLock::unlock() {
    // Without this check a thread with no level would also release an output hold it had not taken
    // here, and the pairing with lock() would break.
    if (!l_.owned()) return false;
    // The lock goes first and the output hold second, so lines written as the last hold ends are
    // not written under this level.
    l_.unlock();
    rdoutlets::release_output();
    return true;
}

void ApiLock::unlock_all() {
    // unlock() is both the step and the test: it gives back a level with its output hold, and
    // returns false once none is left. With no level held the loop ends at once.
    while (unlock()) {
    }
}

int ApiLock::my_level() const { return l_.owned() ? l_.level() : 0; }

// ---------------------------------------------------------------------------------------
// LogChiefData.

LogChiefData::~LogChiefData() = default;

void LogChiefData::lock_api() {
    // Refuses new levels on a released state, whereas unlock_api below still accepts them back.
    if (released(*this) || !api) return;
    std::shared_ptr<ApiLock> l = api;  // kept while blocked: a release cannot drop it
    // The state can be released while this waits. The caller then holds a level all the same and
    // still has to give it back through unlock_api.
    l->lock();
}

void LogChiefData::unlock_api(bool full) {
    if (!api) return;
    // Also on a released state: a holder gives its own levels back, so no waiter hangs.
    if (full)
        api->unlock_all();
    else
        api->unlock();
}

namespace {
unsigned long this_thread() { return PyThread_get_thread_ident(); }
}  // namespace

py::object LogChiefData::pending_task_id() const {
    auto it = pending.find(this_thread());
    return it == pending.end() ? py::object(py::none()) : it->second.task_id;
}

// The slot's old value is dropped once the map is left as it stands: its release may run Python.
void LogChiefData::set_pending_task_id(py::handle id) {
    // Declared first so that it is destroyed last, after the erase below. Python code run by its
    // release then finds the map in its final form and cannot invalidate `it` while it is in use.
    py::object old;
    auto it = pending.find(this_thread());
    if (it == pending.end()) {
        // Clearing what was not set creates no slot, so a thread that only clears leaves no trace
        // in the map.
        if (id.is_none()) return;
        it = pending.emplace(this_thread(), ThreadPending{}).first;
    }
    old = std::exchange(it->second.task_id, py::reinterpret_borrow<py::object>(id));
    // The slot is shared with the subsequent exception. Clearing the task id while an exception is
    // pending keeps the slot; it goes when the second of the two becomes None.
    if (it->second.task_id.is_none() && it->second.sub_seq.is_none()) pending.erase(it);
}

py::object LogChiefData::sub_seq() const {
    auto it = pending.find(this_thread());
    return it == pending.end() ? py::object(py::none()) : it->second.sub_seq;
}

void LogChiefData::set_sub_seq(py::handle x) {
    // Same order as in set_pending_task_id: the old exception outlives the last use of the map.
    py::object old;
    auto it = pending.find(this_thread());
    if (it == pending.end()) {
        if (x.is_none()) return;
        it = pending.emplace(this_thread(), ThreadPending{}).first;
    }
    old = std::exchange(it->second.sub_seq, py::reinterpret_borrow<py::object>(x));
    if (it->second.task_id.is_none() && it->second.sub_seq.is_none()) pending.erase(it);
}

py::object LogChiefData::take_sub_seq() {
    // `x` holds its own reference, so the exception survives the clearing of the slot and passes
    // to the caller. It is None when nothing was pending.
    py::object x = sub_seq();
    set_sub_seq(py::none());
    return x;
}

std::vector<py::object> LogChiefData::take_all_pending() {
    std::vector<py::object> subs, ids;
    for (auto& [tid, p] : pending) {
        if (!p.sub_seq.is_none()) subs.push_back(std::move(p.sub_seq));
        // The ids are not returned, but they are collected so that their release waits until the
        // map is empty. Dropped inside the loop, one could run Python code that changes the map
        // being walked.
        ids.push_back(std::move(p.task_id));
    }
    pending.clear();
    return subs;
}

void LogChiefData::lm_print(py::handle buf, py::handle color) {
    // Without a log reader agent, as after the release, the line is dropped silently.
    if (rda.is_none()) return;
    const Names& n = names();
    py::object b = py::reinterpret_borrow<py::object>(buf);
    py::handle item_type = logitem::item_type();
    const bool is_item = PyObject_TypeCheck(b.ptr(), reinterpret_cast<PyTypeObject*>(item_type.ptr()));
    if (!is_item && !b.is_none() && PyObject_TypeCheck(b.ptr(), reinterpret_cast<PyTypeObject*>(g_log_fault.ptr())))
        b = getattr_or_none(b, n.enclosed);  // a log exception stands for its fatal entry
    py::object line;
    // Tested again because `b` may now be the entry taken from a log exception. If that attribute
    // was None, the call goes on below and prints an empty line.
    if (PyObject_TypeCheck(b.ptr(), reinterpret_cast<PyTypeObject*>(item_type.ptr()))) {
        // the name an entry without task name shows is the logging thread's, taken here: the
        // line's text is built later, maybe on another thread
        logitem::settle_task_name(b);
        // Hands over the entry's `lr`, not finished text, which is why the task name had to be
        // settled first.
        line = b.cast<logitem::LogItem&>().lr;
    } else if (b.is_none())
        line = py::str("");
    else if (PyUnicode_Check(b.ptr()))
        line = b;
    else
        line = py::str(b);
    // An own reference keeps the agent alive through the call, even if `rda` is replaced or
    // cleared while it runs.
    py::object agent = rda;
    py::handle c = color.is_none() ? logline::color(logline::kNone) : color;
    // _PutLR(lrec_, color_): by position, no keyword packing per line.
    PyObject* r = PyObject_CallMethodObjArgs(agent.ptr(), n.put_lr.ptr(), line.ptr(), c.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void LogChiefData::add_log_item(py::handle le, bool add_only) {
    const Names& n = names();
    if (le.is_none() || !truth(le.attr(n.is_valid.get()))) return report(ec::VFE_00466);
    // Entries of a non-error type are not booked, and they leave before a unique id is drawn for
    // them.
    if (truth(le.attr(n.log_type.get()).attr(n.is_non_error.get()))) return;
    if (released(*this)) return;
    if (!add_only) {
        py::dict kw;
        // With add_only this block is passed over: the entry is booked as it comes, without a new
        // unique id.
        kw[n.unique_id.get()] = ld::next_unique_id();
        le.attr(n.adapt.get())(**kw);
        if (released(*this)) return;  // released by another thread while the entry was adapted
    }
    // Looks before appending: with next_sweep at 64, the 65th booking triggers the sweep. The new
    // entry is not in the list yet, so it cannot be swept out by its own booking.
    if (PyList_GET_SIZE(items.ptr()) >= next_sweep) sweep_items(*this);
    // The sweep calls clean-ups that run Python, so the state may have been released meanwhile and
    // `items` may no longer be a list.
    if (released(*this)) return;
    py::reinterpret_borrow<py::list>(items).append(le);
}

void LogChiefData::update_max_log_time(bool err_journal_time, bool restart) {
    if (watch.is_none()) return;
    const Names& n = names();
    py::object w = watch;
    if (restart) w.attr(n.restart.get())();
    w.attr(n.stop.get())();
    py::object td = w.attr(n.time_delta.get());
    if (td.is_none()) return;
    py::object res = td.attr(n.total_ms.get());
    // The maximum only rises: from 0, a time of 12 makes it 12, and a following 7 leaves it there.
    // Times taken for an error journal stop the watch but do not count towards the maximum.
    if (!err_journal_time && !res.is_none() && compare(res, max_ms, Py_GT)) max_ms = res;
}

py::handle data_type() { return loaded(g_data_type, "logchiefdata"); }

LogChiefData* data_of(py::handle obj) {
    // Before the class is registered nothing can be an instance, so the answer is null. Subclass
    // instances are accepted.
    if (!g_data_type || !PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(g_data_type.ptr())))
        return nullptr;
    // The pointer leads into `obj` and takes no reference, so the caller must keep the object
    // alive while using it.
    return &obj.cast<LogChiefData&>();
}

RV_MODULE(m) {
    // Imported for its effect: the base class has to be registered before bind_data can name it as
    // a base.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_ timekit = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.timekit");
    py::module_ logitem = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logitem");
    py::module_ decls = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls");
    g_stop_watch.set(timekit.attr("_StopWatch"));
    g_log_config.set(decls.attr("_LogConfig"));
    py::module_ envoy = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy");
    g_envoy.set(envoy.attr("_LogRDEnvoy"));
    g_log_fault.set(py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.logfault").attr("_LogFault"));
    // The classes taken from other modules are set by now, and the counter class is registered
    // before _LogChiefData, whose init creates an instance of it.
    bind_counter(m);
    bind_data(m);
}

}  // namespace rv::logchiefdata
