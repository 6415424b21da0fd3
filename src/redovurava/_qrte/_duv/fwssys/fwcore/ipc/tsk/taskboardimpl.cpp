// Task manager: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl.
// _TaskEntry (one row of the task table) and _TaskBoardImpl: its construction and clean-up, the
// task table, exception handling of requests, task clean-up, pre-checks, creation and start of
// tasks and threads, enclosing of foreign threads, the current task, the stop of one task and of
// all tasks, the coordinated stop and the task queries. The user-task operations are bound by
// the utaskops unit.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/ataskact.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"

namespace rv::taskboardimpl {

namespace bt2 = basetypes2;
using O = py::object;
using H = py::handle;

namespace internal {

// Classes and members kept at load.
Kept g_cls, g_entry_cls, g_mutex_cls, g_binsem_cls, g_py_thread, g_task_kit, g_bag, g_msg_peer, g_fw_profile,
    g_task_profile, g_precheck_cls, g_op_start, g_op_stop, g_op_cancel, g_op_join, g_scr_stop, g_comp_tmgr,
    g_comp_fwsrv, g_st_done, g_st_failed, g_st_pending_stop;
// The framework task and thread classes: set at load when their modules exist, replaced by
// tests through _SetTaskClasses.
py::object* g_core_task = nullptr;
py::object* g_core_thread = nullptr;
// The class-level lists (the same objects as the class attributes).
Kept g_skipped, g_pending;
// The engine's framework thread class (kept at load; tests may replace the class the manager
// creates, never this one) and the connection probe set by the connection's module.
PyTypeObject* g_engine_thread_type = nullptr;
int (*g_ut_conn_probe)(py::handle) = nullptr;

O none() { return py::none(); }
O yes() { return py::bool_(true); }
O no() { return py::bool_(false); }
O text(tid::Id id) { return coretdbengine::get_text(id); }
void report(bool fatal, ec::Code c) { vlogfront::log_oec(fatal, coreerrorcodes::code(c)); }

/// An attribute by its name: each name's interned host string is made once and kept, found by
/// the text's address and checked against the text (the table is used with the GIL held).
O get(H o, const char* name) {
    static auto* kept = new std::unordered_map<const char*, PyObject*>();  // process lifetime
    auto it = kept->find(name);
    if (it == kept->end() || PyUnicode_CompareWithASCIIString(it->second, name) != 0) {
        PyObject* s = PyUnicode_InternFromString(name);
        if (!s) throw py::error_already_set();
        if (it != kept->end()) Py_DECREF(it->second);
        it = kept->insert_or_assign(name, s).first;
    }
    return o.attr(py::handle(it->second));
}
bool is_int(H o) { return PyLong_Check(o.ptr()); }
bool instance(H o, H cls) {
    if (!cls) return false;
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
bool in(H dict, H key) {
    int r = PyDict_Contains(dict.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
O item(H dict, H key) {
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<O>(v) : none();
}
/// Writes of the managers' maps over the process (GIL held): each put or removal of a row
/// counts, so a row remembered at one count still stands where it was found while the count
/// holds (see remembered_id_task).
uint64_t g_map_writes = 0;
void note_map_write() { ++g_map_writes; }
void del(H dict, H key) {
    note_map_write();
    if (PyDict_DelItem(dict.ptr(), key.ptr()) < 0) throw py::error_already_set();
}
O thread_uid(H thread) { return thread.is_none() ? none() : py::int_(reinterpret_cast<intptr_t>(thread.ptr())); }
bool is_cur_thread(H thread) { return !thread.is_none() && thread.ptr() == taskkit::cur_thread().ptr(); }
bool own_thread_still_runs(H task) {
    acoretask::AbsCoreTask* p = acoretask::exact_part(task);
    O emblem = p ? O(p->tb) : get(task, "taskEmblem");
    if (emblem.is_none()) return false;
    // an exact emblem that keeps its queries is read in C++, any other by name
    taskemblem::BadgeFlags v;
    if (taskemblem::exact_flags(emblem, v) ? v.enclosing_py_thread || v.auto_enclosed
                                           : is(task, NM("isEnclosingPyThread")))
        return false;
    O host = p ? O(p->dht) : get(task, "dHThrd");
    return !host.is_none() && !is_cur_thread(host) && taskkit::thread_alive(host);
}
void clean(H obj) {
    // the clean-up protocol in C++ while the object keeps a root's own CleanUp, else by name
    if (!obj.is_none()) basetypes2::call_clean_up(obj);
}
O set_condition(H task, H state) {
    return py::type::handle_of(task).attr("_CheckSetTaskCondition")(task, state, py::arg("bSetOnly_") = true);
}

// --- _TaskEntry --------------------------------------------------------------------------------

struct TaskEntry;

/// Where a row stands for the threads that record it as their own: `gen` is the set-up of the
/// manager whose thread map holds the row under its thread's key, 0 once no map does (the row
/// removed or replaced under the key, the manager cleaned up) or the row went away. Shared by the
/// row and the records, read and written with the GIL held.
struct RowSeat {
    PyObject* row = nullptr;  ///< the row (borrowed: the thread map holds it while `gen` is set)
    TaskEntry* entry = nullptr;
    uint64_t gen = 0;
};

/// The row's own hold of its seat, which it gives up as it goes away.
struct SeatHold {
    std::shared_ptr<RowSeat> seat;
    SeatHold() = default;
    SeatHold(const SeatHold&) = delete;
    SeatHold& operator=(const SeatHold&) = delete;
    ~SeatHold() {
        if (seat) *seat = RowSeat{};
    }
};

/// _TaskEntry: `ti` is the task instance, None without a task (cleaned up or refused). The
/// table notes in it, at insertion, the task's three keys, whether the task is an engine task
/// whose validity is read in C++ (`native`), whether it drives an application task (`xtask`)
/// and the engine connection under which the row stands in the connection map (`kconn`).
struct TaskEntry : bt2::AbsSlotsObject {
    py::object ti = py::none();
    py::object kid = py::none(), kuid = py::none(), kname = py::none(), kconn = py::none();
    bool native = false, xtask = false;
    SeatHold seat;  ///< made as the row is put under its thread's key
};

// the exact class (the hot path): no generic cast
TaskEntry& entry_part(H e) { return pyinternals::part_of_class<TaskEntry>(e, g_entry_cls); }
O te_task(H e) { return e.is_none() ? none() : entry_part(e).ti; }
O te_emblem(H e) {
    O t = te_task(e);
    return t.is_none() ? none() : taskboard::task_badge(t);
}
O te_id(H e) {
    O b = te_emblem(e);
    return b.is_none() ? none() : get(b, "dtaskUID");
}
O te_name(H e) {
    O b = te_emblem(e);
    return b.is_none() ? none() : get(b, "dtaskName");
}
bool te_auto_enclosed(H e) {
    O t = te_task(e);
    return !t.is_none() && is(t, NM("isAutoEnclosed"));
}
bool te_xtask(H e) {
    O t = te_task(e);
    if (t.is_none()) return false;
    O b = get(t, "taskEmblem");
    return !b.is_none() && is(b, NM("isDrivingXTask"));
}
bool te_joinable(H e) {
    O t = te_task(e);
    if (t.is_none() || get(t, "taskEmblem").is_none()) return false;
    return truth(g_precheck_cls.get().attr("IsJoinableHostThread")(get(t, "dHThrd")));
}
O te_ut_agent(H e) {
    O t = te_task(e);
    if (t.is_none()) return none();
    O b = get(t, "taskEmblem");
    if (b.is_none() || !is(b, NM("isDrivingXTask"))) return none();
    O c = get(t, "_utConn");
    return c.is_none() ? none() : get(c, "_utAgent");
}

O entry_to_string(H self, bool nid, bool uid) {
    O t = te_task(self);
    if (t.is_none()) return none();
    O b = te_emblem(self);
    O th_uid = none();
    if (uid) th_uid = b.is_none() ? none() : get(b, "threadUID");
    const bool with_nid = nid && taskkit::native_thread_ids_supported();
    O th_nid = with_nid && !b.is_none() ? get(b, "threadNID") : none();
    O id = te_id(self), name = te_name(self);
    O encl = get(t, "isEnclosingPyThread"), alive = get(t, "isAlive");
    O cond = get(t, "dtaskConditionID");
    O state = cond.is_none() ? py::str("none") : O(py::str(get(cond, "compactName")).attr("lower")());
    if (uid)
        return with_nid
                   ? text(tid::eLogMsg_TaskBoard_TID_012).attr("format")(id, th_nid, th_uid, name, encl, alive, state)
                   : text(tid::eLogMsg_TaskBoard_TID_013).attr("format")(id, th_uid, name, encl, alive, state);
    return with_nid ? text(tid::eLogMsg_TaskBoard_TID_014).attr("format")(id, th_nid, name, encl, alive, state)
                    : text(tid::eLogMsg_TaskBoard_TID_015).attr("format")(id, name, encl, alive, state);
}

/// _TaskEntry's own __init__, which a new row runs in C++ while the class keeps it.
NativeMembers g_entry_members("_TaskEntry", {"__init__"}, NativeMembers::Classes::exact);

void entry_init(H self, H taskInst_) {
    bt2::init_root(self);
    entry_part(self).ti = none();
    if (!basekit::is_instance(taskInst_, acoretask::abs_core_task_type(), true)) {
        bt2::clean_up(self);
        return;
    }
    entry_part(self).ti = py::reinterpret_borrow<O>(taskInst_);
}

/// `_TaskEntry(task)`: allocated and initialised in C++ while the class keeps its own __init__,
/// else the class is called.
O new_entry(H task) {
    if (!g_entry_members.type_keeps(g_entry_cls.get(), NativeMembers::bit(0))) return g_entry_cls.get()(task);
    O entry = pyinternals::allocate(g_entry_cls);
    entry_init(entry, task);
    return entry;
}

void bind_entry(py::module_& m) {
    auto cls = bt2::object_class<TaskEntry, bt2::AbsSlotsObject>(m, "_TaskEntry");
    def_init(cls, &entry_init, py::arg("taskInst_"));
    cls.def("_CleanUp", [](TaskEntry& e) { e.ti = none(); });
    cls.def(
        "_ToString",
        [](H self, H bPrintNID_, H bPrintUID_) { return entry_to_string(self, truth(bPrintNID_), truth(bPrintUID_)); },
        py::arg("bPrintNID_") = false, py::arg("bPrintUID_") = false);
    cls.def_property_readonly("teTaskInst", [](H self) { return te_task(self); });
    cls.def_property_readonly("teTaskEmblem", [](H self) { return te_emblem(self); });
    cls.def_property_readonly("teTaskID", [](H self) { return te_id(self); });
    cls.def_property_readonly("teTaskName", [](H self) { return te_name(self); });
    cls.def_property_readonly("teIsAutoEnclosedEntry", [](H self) { return te_auto_enclosed(self); });
    cls.def_property_readonly("teIsJoinableEntry", [](H self) { return te_joinable(self); });
    cls.def_property_readonly("teIsXTaskEntry", [](H self) { return te_xtask(self); });
    cls.def_property_readonly("teUTAgent", [](H self) { return te_ut_agent(self); });
    g_entry_cls.set(cls);
    g_entry_members.bind(cls);
}

}  // namespace internal

using namespace internal;

// --- object, validity, holds --------------------------------------------------------------------

// The engine's own manager without the generic cast's look-ups (it runs on every query).
TaskBoardImpl& part(H self) { return pyinternals::part_of_class<TaskBoardImpl>(self, g_cls); }

bool is_invalid(const TaskBoardImpl& t) { return t.tt.is_none(); }
bool is_invalid_or_failed(const TaskBoardImpl& t) { return t.tt.is_none() || truth(t.bF); }
bool is_api_not_available(H self) { return is_api_not_available(self, part(self)); }
bool is_api_not_available(H self, TaskBoardImpl& t, bool mode_kept) {
    if (is_invalid_or_failed(t)) return true;
    return !(mode_kept ? lcdelegateclient::own_lc_delegate_mode_normal(t)
                       : lcdelegateclient::pc_is_lc_delegate_mode_normal(self, t));
}

py::handle core_task_class() { return g_core_task ? py::handle(*g_core_task) : py::handle(Py_None); }
py::handle core_thread_class() { return g_core_thread ? py::handle(*g_core_thread) : py::handle(Py_None); }

// --- the interfaces' operations for C++ callers ------------------------------------------------

#define RV_TBI_FWD(Name, pyname, params, args)                           \
    O TaskBoardImpl::Name params {                                       \
        py::handle self = pyinternals::instance_of<TaskBoardImpl>(this); \
        return self ? self.attr(pyname) args : O(py::none());            \
    }
RV_TBI_FWD(IsCurTask, "_IsCurTask", (O a), (a))
RV_TBI_FWD(CreateTask, "_CreateTask", (O a, O b, O c, O d, O e, O f, O g, O h, O i, O j, O k),
           (a, b, c, d, e, f, g, h, i, j, k))
RV_TBI_FWD(CreateThread, "_CreateThread", (O a, O b, O c, O d, O e, O f, O g, O h, O i, O j),
           (a, b, c, d, e, f, g, h, i, j))
RV_TBI_FWD(GetCurTaskEmblem, "_GetCurTaskEmblem", (), ())
RV_TBI_FWD(GetTask, "_GetTask", (O a, O b), (a, b))
RV_TBI_FWD(GetTaskID, "_GetTaskID", (O a), (a))
RV_TBI_FWD(GetTaskEmblem, "_GetTaskEmblem", (O a, O b), (a, b))
RV_TBI_FWD(GetTaskError, "_GetTaskError", (O a), (a))
RV_TBI_FWD(StartTask, "_StartTask", (O a, O b), (a, b))
RV_TBI_FWD(StopTask, "_StopTask", (O a, O b, O c, O d), (a, b, c, d))
RV_TBI_FWD(JoinTask, "_JoinTask", (O a, O b, O c), (a, b, c))
RV_TBI_FWD(SelfCheckTask, "_SelfCheckTask", (O a), (a))
RV_TBI_FWD(StartUTask, "_StartUTask", (O a, O b), (a, b))
RV_TBI_FWD(StopUTask, "_StopUTask", (O a, O b, O c, O d), (a, b, c, d))
RV_TBI_FWD(JoinUTask, "_JoinUTask", (O a, O b, O c), (a, b, c))
RV_TBI_FWD(HMDivCH, "_HMDivCH", (), ())
RV_TBI_FWD(GetCurTask, "_GetCurTask", (O a), (a))
RV_TBI_FWD(GetXTasks, "_GetXTasks", (O a, O b, O c, O d), (a, b, c, d))
RV_TBI_FWD(GetProxyInfoReplacementData, "_GetProxyInfoReplacementData", (), ())
RV_TBI_FWD(GetTaskErrorByTID, "_GetTaskErrorByTID", (O a), (a))
RV_TBI_FWD(SetLcMonitorImpl, "_SetLcMonitorImpl", (O a), (a))
RV_TBI_FWD(InjectLcDelegate, "_InjectLcDelegate", (O a), (a))
RV_TBI_FWD(StopAllTasks, "_StopAllTasks", (O a, O b), (a, b))
RV_TBI_FWD(HMDivCB, "_HMDivCB", (O a), (a))
RV_TBI_FWD(AddTaskEntry, "_AddTaskEntry", (O a, O b), (a, b))
RV_TBI_FWD(DetachTask, "_DetachTask", (O a, O b), (a, b))
#undef RV_TBI_FWD

// --- task table ----------------------------------------------------------------------------------

O plain_id_entry(TaskBoardImpl& t, H task_id, bool warn, bool* waited) {
    // A row looked up by a plain integer runs no Python code: the data mutex is taken only while
    // another thread holds it (the table is written under it with the GIL held, so a free mutex
    // means no change under way).
    std::optional<MutexHold> md;
    if (!lockresb::mutex_uncontended(t.md)) {
        if (waited) *waited = true;
        md.emplace(t.md);
    }
    if (t.tt.is_none()) return none();
    O row = item(t.tt, task_id);  // rows are never None
    if (row.is_none() && warn) report(false, ec::VUE_00027);
    return row;
}

O remembered_id_task(TaskBoardImpl& t, H task_id, const long long* known_id, bool* waited) {
    // The row is remembered only while no other thread holds the data mutex (as plain_id_entry
    // reads without it) and while the manager is in a set-up (its maps there).
    if (t.gen == 0 || !lockresb::mutex_uncontended(t.md)) return te_task(plain_id_entry(t, task_id, false, waited));
    int overflow = 0;
    const long long id = known_id ? *known_id : PyLong_AsLongLongAndOverflow(task_id.ptr(), &overflow);
    if (overflow) return te_task(plain_id_entry(t, task_id, false, waited));
    // One place per id: a row found there stands while no map was written since its look-up.
    TaskBoardImpl::IdRow& r = t.id_rows[static_cast<unsigned long long>(id) % TaskBoardImpl::kIdRows];
    if (r.task && r.id == id && r.writes == g_map_writes) return *r.task;
    const uint64_t writes = g_map_writes;  // (the count the look-up is made at)
    O row = plain_id_entry(t, task_id, false, waited);
    if (row.is_none()) return none();
    const TaskEntry& e = entry_part(row);
    r = TaskBoardImpl::IdRow{writes, id, &e.ti};
    return e.ti;
}

O get_table_entry(H self, H task_id, H hthrd, bool warn) {
    TaskBoardImpl& t = part(self);
    // A plain integer is no message peer (a member of the peer enumeration).
    if (PyLong_CheckExact(task_id.ptr())) return plain_id_entry(t, task_id, warn);
    bool peer = false;
    if (!task_id.is_none() && !ssyscommons::is_subsys_msg_disabled()) {
        // (an int is a peer only as a member of the peer enumeration, which no class derives from)
        peer = is_int(task_id) ? Py_TYPE(task_id.ptr()) == reinterpret_cast<PyTypeObject*>(g_msg_peer.ptr())
                               : instance(task_id, g_msg_peer);
    }
    // Any other int is looked up by its value: the table's look-up hashes and compares the exact
    // int, never code of the id's own class.
    if (!peer && is_int(task_id)) return plain_id_entry(t, int_key(task_id), warn);
    if (!peer && !is_int(task_id) && !instance(hthrd, g_py_thread)) {
        report(true, ec::VFE_00285);
        return none();
    }
    // A row looked up by thread runs no Python code: the data mutex is taken only while another
    // thread holds it (the table is written under it with the GIL held, so a free mutex means no
    // change under way).
    std::optional<MutexHold> md;
    if (peer || !task_id.is_none() || !lockresb::mutex_uncontended(t.md)) md.emplace(t.md);
    if (t.tt.is_none()) return none();
    if (task_id.is_none()) return item(t.tu, thread_uid(hthrd));
    if (!peer) {
        O row = item(t.tt, task_id);  // rows are never None
        if (!row.is_none()) return row;
        if (warn) report(false, ec::VUE_00027);
        return none();
    }
    const bool main = is(task_id, NM("isPCoreMain")), tmr = is(task_id, NM("isPTimerManager"));
    if (!main && !tmr) return none();
    py::dict tt = t.tt;
    for (auto kv : tt) {
        O b = te_emblem(kv.second);
        if (b.is_none() || !is(b, NM("isValid")) || !is(b, NM("isCoreTask")) || is(b, NM("isXTaskTask"))) continue;
        O sid = get(b, "fwSID");
        if (sid.is_none()) continue;
        if ((main && is(sid, NM("isSvcMain"))) || (tmr && is(sid, NM("isFwsTmrMgr"))))
            return py::reinterpret_borrow<O>(kv.second);
    }
    return none();
}

O get_cur_table_entry(H self, bool warn) { return get_table_entry(self, none(), taskkit::cur_thread(), warn); }

void set_ut_conn_probe(int (*probe)(py::handle conn)) { g_ut_conn_probe = probe; }

namespace {

// The purge that ends every insertion drops the rows of tasks that are no longer valid, and
// the request pre-check drops the rows of application tasks whose user task is disconnected.
// Neither walks the whole table: an engine task (_CoreTask, _CoreThread of the engine's own
// classes) tells the manager when its clean-up begins while it is still in the table (`sc`),
// so only those rows are looked at; the rows of other tasks (subclasses, test doubles) are
// kept in `nx` and asked by name. The pre-check looks at the rows of application tasks whose
// engine connection (an _AppTaskConn of the engine's class) told the manager that it is no longer
// connected (`dc`, its row found through `xc`), and asks every other application task's
// connection (`xw`: subclassed tasks or connections). An engine task's connection is fixed from
// its construction to its clean-up. Each row notes its keys at insertion.

bool always(int) { return true; }

/// 1 when `task` is a valid engine task, 0 when it is an engine task no longer valid, -1 when
/// it is no engine task (ask it by name).
int native_validity(H task) {
    const int r = acoretask::exact_state(task, &always);
    if (r >= 0) return r;
    if (g_engine_thread_type && Py_TYPE(task.ptr()) == g_engine_thread_type)
        return corethread::part(task).invalid() ? 0 : 1;
    return -1;
}

bool task_valid(H task) {
    const int r = native_validity(task);
    return r >= 0 ? r == 1 : is(task, NM("isValid"));
}

// The threads' records of their own rows. A thread's record names the seat of the row that its
// look-up found under the thread's key in a manager's thread map; the seat tells, with the
// number of the manager's set-up, whether the row still stands there. The thread map is
// written only here, and each write moves the seats with it in the same step: a row put under a
// key takes its seat, a row removed or replaced under its key leaves it, a manager's clean-up
// leaves every seat of its set-up. So while a record's seat names the manager's set-up, the row
// is the one the look-up would find, without the look-up.

/// The set-ups of managers over the process (GIL held).
uint64_t g_setups = 0;

/// The calling thread's record: the seat of its own row. A forked child's thread starts without
/// one, as it starts without its task slot. The look-ups read the seat through `t_own_seat`, a plain per-thread pointer
/// (one read, without the per-thread set-up of an object with a destructor); `t_own` holds it. Both are written by
/// set_own_row alone; the hold's end at the thread's exit clears the pointer.
thread_local RowSeat* t_own_seat = nullptr;
struct OwnRowHold {
    std::shared_ptr<RowSeat> seat;
    ~OwnRowHold() { t_own_seat = nullptr; }
};
thread_local OwnRowHold t_own;

/// The calling thread's record becomes `seat` (none: no record).
void set_own_row(const std::shared_ptr<RowSeat>& seat) {
    t_own.seat = seat;
    t_own_seat = seat.get();
}

void forget_own_row_in_child() { set_own_row(nullptr); }

/// `entry` is now under its thread's key in `t`'s thread map.
void seat_row(TaskBoardImpl& t, H entry) {
    TaskEntry& e = entry_part(entry);
    if (!e.seat.seat) e.seat.seat = std::make_shared<RowSeat>();
    *e.seat.seat = RowSeat{entry.ptr(), &e, t.gen};
}

/// `entry` no longer stands under its thread's key: no record of it stands any more, and the
/// calling thread's own record of it goes.
void unseat_row(H entry) {
    const std::shared_ptr<RowSeat>& seat = entry_part(entry).seat.seat;
    if (!seat) return;
    seat->gen = 0;
    if (t_own_seat == seat.get()) set_own_row(nullptr);
}

/// Records `entry`, just found under the calling thread's key in a manager's thread map, as the
/// thread's own row (a row under another key is not recorded).
void record_own_row(H entry) {
    const TaskEntry& e = entry_part(entry);
    if (!e.seat.seat || e.seat.seat->gen == 0 || !PyLong_CheckExact(e.kuid.ptr())) return;
    int overflow = 0;
    const long long uid = PyLong_AsLongLongAndOverflow(e.kuid.ptr(), &overflow);
    if (overflow || uid == -1 || uid != taskkit::cur_thread_uid()) {
        PyErr_Clear();
        return;
    }
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &forget_own_row_in_child); });
    if (t_own_seat != e.seat.seat.get()) set_own_row(e.seat.seat);
}

/// The seat of the calling thread's own row in `t` as its record keeps it, while the row still
/// stands under the thread's key in this set-up of `t` and no other thread holds the data mutex
/// (a thread changing the table holds it: the look-up then waits for it); else null.
const RowSeat* recorded_seat(const TaskBoardImpl& t) {
    const RowSeat* s = t_own_seat;
    if (!s || s->gen == 0 || s->gen != t.gen) return nullptr;
    if (!lockresb::mutex_uncontended(t.md)) return nullptr;
    return s;
}

/// Whether `entry` still stands in the id map.
bool in_table(TaskBoardImpl& t, H entry) {
    const TaskEntry& e = entry_part(entry);
    return !e.kid.is_none() && item(t.tt, e.kid).is(entry);
}

/// Takes `entry` out of the connection map.
void forget_connection(TaskBoardImpl& t, H entry) {
    TaskEntry& e = entry_part(entry);
    if (e.kconn.is_none()) return;
    if (!t.xc.is_none() && item(t.xc, e.kconn).is(entry)) del(t.xc, e.kconn);
    e.kconn = none();
}

/// Removes the keys under which `entry` stands (those that still hold it) from the maps.
void drop_entry(TaskBoardImpl& t, H entry) {
    const TaskEntry& e = entry_part(entry);
    unseat_row(entry);
    for (std::pair<H, H> mk : {std::pair<H, H>{t.tt, e.kid}, {t.tu, e.kuid}, {t.tn, e.kname}})
        if (!mk.second.is_none() && item(mk.first, mk.second).is(entry)) del(mk.first, mk.second);
    forget_connection(t, entry);
}

/// Puts the row of an engine task that drives an application task under watch: an engine
/// connection goes into the connection map (noted at once when it is already disconnected), any
/// other connection is asked on every pre-check. A task without a connection has nothing to ask.
void watch_connection(TaskBoardImpl& t, H entry, H task) {
    O conn = acoretask::part(task).uc;
    if (conn.is_none()) return;
    const int probe = g_ut_conn_probe ? g_ut_conn_probe(conn) : -1;
    O other = probe < 0 ? none() : item(t.xc, conn);
    if (probe < 0 || (!other.is_none() && in_table(t, other))) {
        // a connection shared with another row stays asked on every pre-check
        t.xw.cast<py::list>().append(entry);
        return;
    }
    entry_part(entry).kconn = conn;
    t.xc[conn] = entry;
    if (probe == 0) t.dc.cast<py::list>().append(conn);
}

/// Drops the rows whose task is no longer valid. Under `md`.
void purge_invalid(TaskBoardImpl& t) {
    // the engine tasks cleaned up while in the table; one whose clean-up is still under way
    // stays noted for the next purge
    py::list noted = t.sc;
    t.sc = py::list();
    for (H pair : noted) {
        H task = PyTuple_GET_ITEM(pair.ptr(), 0), id = PyTuple_GET_ITEM(pair.ptr(), 1);
        O entry = item(t.tt, id);
        if (entry.is_none() || !te_task(entry).is(task)) continue;
        if (task_valid(task))
            t.sc.cast<py::list>().append(pair);
        else
            drop_entry(t, entry);
    }
    // the other tasks' rows, asked by name; rows removed meanwhile leave the list
    py::list others = t.nx;
    t.nx = py::list();
    for (H entry : others) {
        if (!in_table(t, entry)) continue;
        O task = te_task(entry);
        if (task.is_none() || !is(task, NM("isValid")))
            drop_entry(t, entry);
        else
            t.nx.cast<py::list>().append(entry);
    }
}

/// Notes an engine task whose clean-up begins while its row is in the table (the observer of
/// the task's clean-up). Takes no lock: one dictionary read and one append under the GIL.
void note_clean_up(H task) {
    try {
        H tm = taskboard::ttaskboard();
        if (!tm || tm.is_none() || !instance(tm, g_cls) || native_validity(task) < 0) return;
        TaskBoardImpl& t = part(tm);
        if (t.tt.is_none() || t.sc.is_none()) return;
        O badge = acoretask::part(task).tb;
        if (badge.is_none()) return;
        O id = taskemblem::task_uid(badge);  // in C++ for an emblem that keeps the query
        O entry = id.is_none() ? none() : item(t.tt, id);
        if (entry.is_none() || !te_task(entry).is(task)) return;
        t.sc.cast<py::list>().append(py::make_tuple(task, id));
    } catch (std::exception&) {
        PyErr_Clear();  // a clean-up goes on whatever happens here; the row then stays until the manager's end
    }
}

}  // namespace

bool add_to_table(H self, H task) {
    TaskBoardImpl& t = part(self);
    if (!acoretask::is_abs_core_task(task)) {
        report(true, ec::VFE_00286);
        return false;
    }
    MutexHold md(t.md);
    if (t.tt.is_none()) return false;
    O id = get(task, "dtaskUID");
    if (in(t.tt, id)) {
        report(true, ec::VFE_00287);
        return false;
    }
    O entry = new_entry(task);
    TaskEntry& e = entry_part(entry);
    e.kid = id;
    note_map_write();
    t.tt[id] = entry;
    e.kuid = get(task, "threadUID");
    O displaced = item(t.tu, e.kuid);
    if (!displaced.is_none()) unseat_row(displaced);
    note_map_write();
    t.tu[e.kuid] = entry;
    seat_row(t, entry);
    record_own_row(entry);  // a thread enclosed: the calling thread's own row
    O name = get(task, "dtaskName");
    if (!in(t.tn, name)) {
        note_map_write();
        t.tn[name] = entry;
        e.kname = name;
    }
    e.native = native_validity(task) >= 0;
    e.xtask = te_xtask(entry);
    if (!e.native) {
        t.nx.cast<py::list>().append(entry);
        t.xw.cast<py::list>().append(entry);
    } else if (e.xtask) {
        watch_connection(t, entry, task);
    }
    if (lcdelegateclient::pc_is_lc_delegate_mode_normal(self, part(self)) &&
        instance(task, lcdelegateclient::client_type()) && !acoretask::exact_set_lc_delegate(task, self))
        task.attr(NM("_PcSetLcDelegate"))(self);
    purge_invalid(t);
    // the new row is purged like any other (a task registered after its clean-up)
    if (e.native && in_table(t, entry) && !task_valid(task)) drop_entry(t, entry);
    return true;
}

bool remove_from_table(H self, H task) {
    TaskBoardImpl& t = part(self);
    if (!acoretask::is_abs_core_task(task)) {
        report(true, ec::VFE_00288);
        return false;
    }
    if (!is(task, NM("isValid"))) return false;
    MutexHold md(t.md);
    if (t.tt.is_none()) return false;
    O id = get(task, "dtaskUID"), uid = get(task, "threadUID"), name = get(task, "dtaskName");
    if (!in(t.tt, id)) return false;
    if (!in(t.tu, uid)) {
        report(true, ec::VFE_00289);
        return false;
    }
    O entry = item(t.tt, id);
    unseat_row(entry);
    // The name and thread keys go only when they still stand for this entry: a newer task that
    // took a key over stays registered under it.
    if (in(t.tn, name) && item(t.tn, name).is(entry)) del(t.tn, name);
    if (item(t.tu, uid).is(entry)) del(t.tu, uid);
    del(t.tt, id);
    forget_connection(t, entry);
    clean(entry);
    return true;
}

// --- exceptions of requests ------------------------------------------------------------------------

bool is_fw_exception(py::error_already_set& e) {
    if (e.matches(qvxexception::root_base())) return true;
    PyObject* mods = PyImport_GetModuleDict();
    PyObject* api = PyDict_GetItemString(mods, "quarvex._qvxapi");
    if (!api) return false;
    O itx = getattr_or_none(api, py::str("ITaskException"));
    return !itx.is_none() && e.matches(itx);
}

bool is_foreign_exception(py::error_already_set& e) { return e.matches(PyExc_Exception) && !is_fw_exception(e); }

O wrap_exception(py::error_already_set& e) { return qvxexception::wrap(e.value(), logfront::traceback_of(e)); }

bool check_for_reraise(H, H, bool) { return true; }

void handle_qvx_base_xcp(H self, H xcp, bool caused_by_tmgr, H cur_task) {
    TaskBoardImpl& t = part(self);
    if (truth(self.attr("_PcIsTaskBoardFailed")())) return;
    if (!truth(getattr_or_none(xcp, py::str("isQvxBaseXcp")))) {
        report(true, ec::VFE_00281);
        return;
    }
    const bool valid = !cur_task.is_none() && is(cur_task, NM("isValid"));
    const bool aencl = valid && is(cur_task, NM("isAutoEnclosed"));
    const bool alive = valid && !is(cur_task, NM("isTerminated"));
    // Whom the exception is charged to: the task manager, the task, or nobody (logged only).
    bool to_tmgr = false, log_only = false;
    if (caused_by_tmgr || !alive)
        to_tmgr = true;
    else if (aencl)
        log_only = true;
    else if (is(get(cur_task, "fwApiBookmarkID"), NM("_isXTaskApiRequest")))
        to_tmgr = true;
    else if (is(get(cur_task, "fwApiBookmarkID"), NM("_isXTaskApiBeginAction")))
        log_only = true;
    if (log_only) {
        logfront::log_sys_exception_ec(coreerrorcodes::code(ec::FE_00016), text(tid::eLogMsg_TaskBoard_TID_003),
                                       get(xcp, "_enclosedXcp"), get(xcp, "traceback"));
        return;
    }
    // One step under the GIL: no Python runs between the test and the update of the flag.
    if (!truth(t.bF)) t.bF = py::bool_(to_tmgr);
    O frc_entry = none();
    const bool create = aencl || !alive || !is(cur_task, NM("isRunning"));
    if (create) {
        frc_entry = logfront::create_log_fatal_ec(true, coreerrorcodes::code(ec::FE_00024),
                                                  text(tid::eLogMsg_TaskBoard_TID_009).attr("format")(py::str(xcp)));
    } else {
        logfront::log_unhandled_qvx_base_xcp_ec(coreerrorcodes::code(ec::FE_00021), xcp);
        O terr = get(cur_task, "taskError");
        if (!terr.is_none() && is(terr, NM("isFatalError"))) frc_entry = get(terr, "_currentErrorEntry");
    }
    if (!frc_entry.is_none())
        self.attr("_PcNotifyLcFailure")(to_tmgr ? g_comp_tmgr.get() : g_comp_fwsrv.get(), frc_entry,
                                        py::arg("atask_") = cur_task);
}

O bookmark_cur_task(H self, H bookmark, H cur_task) {
    O task = py::reinterpret_borrow<O>(cur_task);
    // the class's own _GetCurTask in C++, a replaced one by name
    if (task.is_none()) task = taskboard::cur_task(self, true);
    if (task.is_none()) return none();
    if (!acoretask::exact_set_fw_api_bookmark(task, bookmark)) task.attr(NM("_SetFwApiBookmark"))(bookmark);
    return task;
}

// --- clean-up ------------------------------------------------------------------------------------

bool clean_up_task_instance(H self, H task, bool ignore_cease_mode) {
    // An exact engine task that keeps the task members answers its emblem, start, cease state
    // and connection from its C++ part, one that keeps the base's isValid its validity; any
    // other task by name.
    bool invalid = false;
    acoretask::AbsCoreTask* p = acoretask::exact_part(task, invalid);
    O emblem = p ? p->tb : get(task, "taskEmblem");
    if (!taskboard::task_valid(task) || emblem.is_none()) return true;
    bool defer = false;
    const int started = p ? acoretask::read_state(p, invalid, &taskcondition::is_started) : -1;
    if (started < 0 ? is(task, NM("isStarted")) : started == 1) {
        if (!is(task, NM("isTerminated")) || own_thread_still_runs(task)) {
            g_pending.get().cast<py::list>().append(task);
            return false;
        }
        // an exact emblem that keeps its queries is read in C++, any other by name
        taskemblem::BadgeFlags v;
        const bool viewed = taskemblem::exact_flags(emblem, v);
        if (!(viewed ? v.auto_enclosed : is(emblem, NM("isAutoEnclosed"))) &&
            !is(p ? acoretask::cease_state_of(*p) : get(task, "ceaseTLBState"), NM("_isNone")) &&
            !(ignore_cease_mode && !(viewed ? v.driving : is(emblem, NM("isDrivingXTask"))))) {
            g_pending.get().cast<py::list>().append(task);
            defer = true;
        }
    }
    O b = p ? p->tb : get(task, "taskEmblem");
    O unit = none(), conn = none();
    if (!b.is_none() && is(b, NM("isCoreTask")))
        unit = get(task, "dxUnit");
    else
        conn = p ? p->uc : get(task, "_utConn");
    if (!defer) {
        remove_from_table(self, task);
        clean(task);
        clean(unit);
    }
    clean(conn);
    return true;
}

void hmpcu(H self) {
    TaskBoardImpl& t = part(self);
    if (is_invalid(t)) return;
    MutexHold md(t.md);
    // Copy and empty in one step under the GIL: an append from another thread lands either in
    // the copy or in the emptied list, never in between.
    PyObject* lst = g_pending.ptr();
    O copy = py::reinterpret_steal<O>(PyList_GetSlice(lst, 0, PyList_GET_SIZE(lst)));
    if (!copy || PyList_SetSlice(lst, 0, PyList_GET_SIZE(copy.ptr()), nullptr) < 0) throw py::error_already_set();
    // A task may stand in the list more than once (the list is appended to without a search): each
    // is worked off once.
    std::unordered_set<PyObject*> seen;
    for (H task : copy)
        if (seen.insert(task.ptr()).second && taskboard::task_valid(task)) clean_up_task_instance(self, task, false);
}

// --- pre-checks --------------------------------------------------------------------------------------

namespace {

/// Whether the row of an application task stands in the table with a valid task whose
/// connection answers that it is not connected (an engine connection read in C++).
bool row_disconnected(TaskBoardImpl& t, H entry) {
    if (!in_table(t, entry)) return false;
    O task = te_task(entry);
    // an invalid task has no emblem: its row is no application task's row any more
    if (task.is_none() || !task_valid(task)) return false;
    const bool native = entry_part(entry).native;
    if (!native && !te_xtask(entry)) return false;
    // A row without a connection is kept: there is nothing to ask.
    O conn = native ? O(acoretask::part(task).uc) : get(task, "_utConn");
    if (conn.is_none()) return false;
    const int probe = g_ut_conn_probe ? g_ut_conn_probe(conn) : -1;
    return probe == 0 || (probe < 0 && !is(conn, NM("_isUTConnected")));
}

}  // namespace

void note_ut_disconnected(H conn) {
    TaskBoardImpl* t = nullptr;
    try {
        H tm = taskboard::ttaskboard();
        if (!tm || tm.is_none() || !instance(tm, g_cls)) return;
        t = &part(tm);
        if (t->xc.is_none() || t->dc.is_none() || item(t->xc, conn).is_none()) return;
        t->dc.cast<py::list>().append(conn);
    } catch (std::exception&) {
        // A disconnection goes on whatever happens here; the note is lost, so the next
        // pre-check asks every engine connection.
        PyErr_Clear();
        if (t) t->xall = true;
    }
}

namespace {

/// __HelperA: drops the rows of application tasks whose user task is no longer connected
/// (the rows whose engine connection was noted as disconnected, and the rows whose connection is
/// asked by name); those that have ended are handed to the deferred clean-up.
void purge_disconnected(H self) {
    TaskBoardImpl& t = part(self);
    MutexHold md(t.md);
    if (t.tt.is_none()) return;
    // Taken and replaced in one step under the GIL: a note made meanwhile lands in the new list.
    py::list rows = t.xw, noted = t.dc;
    t.xw = py::list();
    t.dc = py::list();
    if (t.xall) {
        t.xall = false;
        noted = py::list(t.xc);
    }
    py::list gone;
    for (H entry : rows) {
        if (!in_table(t, entry)) continue;
        t.xw.cast<py::list>().append(entry);
        if (row_disconnected(t, entry)) gone.append(entry);
    }
    // a connection may be noted twice (its mirror's disconnection, its clean-up)
    std::unordered_set<PyObject*> seen;
    for (H conn : noted) {
        if (t.xc.is_none()) break;
        O entry = item(t.xc, conn);
        if (entry.is_none() || !seen.insert(entry.ptr()).second) continue;
        if (row_disconnected(t, entry)) gone.append(entry);
    }
    py::list pending = g_pending.get().cast<py::list>();
    for (H entry : gone) {
        O task = te_task(entry);
        drop_entry(t, entry);
        // A task that has ended goes to the deferred clean-up: with its row gone nothing else
        // would clean it up (its join, which releases it, is left out when the task ended
        // before it), and its runnable, which holds the connection and through it the user
        // task, would outlive it. Appended without a search of the list (the clean-up works
        // off each task once).
        if (!is(task, NM("isStarted")) || !is(task, NM("isTerminated"))) continue;
        pending.append(task);
    }
}

/// The start-by-id check's refusal: a fatal report when a framework task asked, else the
/// caller's error.
bool refuse_start(H row_cur, H msg) {
    if (!row_cur.is_none() && !te_auto_enclosed(row_cur) && !te_xtask(row_cur))
        report(true, ec::VFE_00300);
    else
        logfront::log_error_ec(coreerrorcodes::code(ec::UE_00096), msg);
    return false;
}

O thread_name(H thread) { return thread.is_none() ? O(py::str("None")) : get(thread, "name"); }

/// __HelperB: the start-by-id check, under the API mutex.
bool check_start_by_id(H self, H tsk_id) {
    TaskBoardImpl& t = part(self);
    MutexHold ma(t.ma);
    O row = get_table_entry(self, tsk_id, none(), true);
    if (row.is_none()) {
        report(true, ec::VFE_00298);
        return false;
    }
    O inst = te_task(row);
    O cur_row = get_cur_table_entry(self, false);
    // A cleaned-up task is refused here: no pre-check is built on it.
    if (inst.is_none() || !is(inst, NM("isValid")))
        return refuse_start(cur_row, text(tid::eLogMsg_TaskBoard_TID_006).attr("format")(tsk_id, py::str(inst)));
    if (is(inst, NM("isAutoEnclosed"))) report(true, ec::VFE_00299);
    if (!is(inst, NM("isEnclosingPyThread"))) return true;
    O host = get(inst, "dHThrd");
    if (!is_cur_thread(host))
        return refuse_start(cur_row,
                            text(tid::eLogMsg_TaskBoard_TID_007)
                                .attr("format")(tsk_id, thread_name(host), thread_name(taskkit::cur_thread())));
    if (cur_row.is_none() || te_auto_enclosed(cur_row) || te_task(cur_row).is(inst)) return true;
    O other = te_task(cur_row);
    return refuse_start(
        cur_row, text(tid::eLogMsg_TaskBoard_TID_008)
                     .attr("format")(tsk_id, get(inst, "dtaskName"), get(other, "dtaskUID"), get(other, "dtaskName")));
}

}  // namespace

bool precheck_executable_request(H self, H tsk_id, H aprofile, H encl_thrd) {
    const bool bad =
        (!tsk_id.is_none() && !is_int(tsk_id)) ||
        (!aprofile.is_none() && (!instance(aprofile, g_fw_profile) || !is(aprofile, NM("isValid")) ||
                                 !(is(aprofile, NM("isTaskProfile")) || is(aprofile, NM("isThreadProfile"))))) ||
        (!encl_thrd.is_none() && !instance(encl_thrd, g_py_thread));
    if (bad) {
        report(true, ec::VFE_00291);
        return false;
    }
    purge_disconnected(self);
    if (!tsk_id.is_none()) {
        if (!aprofile.is_none() || !encl_thrd.is_none()) {
            report(true, ec::VFE_00292);
            return false;
        }
        return check_start_by_id(self, tsk_id);
    }
    O thrd;
    if (aprofile.is_none()) {
        if (encl_thrd.is_none()) return true;
        thrd = py::reinterpret_borrow<O>(encl_thrd);
    } else if (is(aprofile, NM("isEnclosingPyThread"))) {
        thrd = get(aprofile, "enclosedPyThread");
        if (thrd.is_none() || (!encl_thrd.is_none() && !encl_thrd.is(thrd))) {
            report(true, ec::VFE_00293);
            return false;
        }
    } else {
        if (!encl_thrd.is_none()) {
            report(true, ec::VFE_00294);
            return false;
        }
        return true;
    }
    O cur = taskkit::cur_thread();
    if (!thrd.is(cur)) {
        report(true, ec::VFE_00296);
        return false;
    }
    O row = get_table_entry(self, none(), cur, false);
    if (row.is_none() || te_auto_enclosed(row)) return true;
    O task = te_task(row);
    O msg = is(task, NM("isEnclosingPyThread"))
                ? O(text(tid::eLogMsg_TaskBoard_TID_004)
                        .attr("format")(thread_name(cur), get(task, "dtaskUID"), get(task, "dtaskName")))
                : O(text(tid::eLogMsg_TaskBoard_TID_017).attr("format")(get(task, "dtaskUID"), get(task, "dtaskName")));
    if (!te_xtask(row))
        report(true, ec::VFE_00297);
    else
        logfront::log_error_ec(coreerrorcodes::code(ec::UE_00095), msg);
    return false;
}

O get_task_op_pre_check(H task, H op_id, H pcheck) {
    if (pcheck.is_none()) {
        // A task cleaned up meanwhile (a shutdown on another thread) has no state left to decide
        // on: none, which its callers take as not applicable, not a pre-check of bad arguments.
        O state = get(task, "_tskState");
        if (state.is_none()) return none();
        return g_precheck_cls.get()(op_id, state, get(task, "_dHThrd"), get(task, "isEnclosingPyThread"),
                                    py::arg("bReportErr_") = true);
    }
    pcheck.attr("Update")(py::arg("bReportErr_") = true);
    return py::reinterpret_borrow<O>(pcheck);
}

// --- starts of application tasks and the coordinated stop -----------------------------------------

namespace {

/// Whether `task` runs an application task: the starts that the coordinated stop counts.
bool drives_xtask(H task) {
    O emblem = get(task, "taskEmblem");
    return !emblem.is_none() && is(emblem, NM("isDrivingXTask"));
}

/// The key of `task` in the list of starts under way: its address (the list holds the task, so
/// no other object takes the address while it is listed; a cleaned-up task keeps it).
O start_key(H task) { return py::reinterpret_steal<O>(PyLong_FromVoidPtr(task.ptr())); }

/// Whether the start of `task` is under way (listed).
bool start_listed(const TaskBoardImpl& t, H task) {
    if (t.st.is_none()) return false;
    O key = start_key(task);
    PyObject* cur = PyDict_GetItemWithError(t.st.ptr(), key.ptr());
    if (!cur && PyErr_Occurred()) throw py::error_already_set();
    return cur == task.ptr();
}

/// Ends the admitted start of an application task on every way out of a start.
struct AdmittedStart {
    H self, task;
    ~AdmittedStart() {
        try {
            end_start(self, task);
        } catch (std::exception&) {
            // The task stays listed: the coordinated stop gives up waiting for it within its bound.
            PyErr_Clear();
        }
    }
};

}  // namespace

bool admit_start(H self, H task) {
    TaskBoardImpl& t = part(self);
    if (!drives_xtask(task)) return true;
    if (start_listed(t, task)) return true;
    O key = start_key(task);
    // Read and written without a Python call in between: one step for every other thread, the
    // coordinated stop's closing of the starts included.
    if (t.st.is_none() || t.sx) return false;
    if (PyDict_SetItem(t.st.ptr(), key.ptr(), task.ptr()) < 0) throw py::error_already_set();
    return true;
}

void end_start(H self, H task) {
    TaskBoardImpl& t = part(self);
    if (!start_listed(t, task)) return;
    O key = start_key(task);
    O listed = py::reinterpret_borrow<O>(task);  // the list's reference goes after the removal
    if (PyDict_DelItem(t.st.ptr(), key.ptr()) < 0) throw py::error_already_set();
    // The coordinated stop waits for the starts under way to end.
    if (t.sx) signal_state_change();
}

// --- start of a task instance -------------------------------------------------------------------

namespace {

/// The start's decision: the given pre-check (updated, asked by name), or the decision a new one
/// would make.
ataskact::OpDecision start_decision(H task, H given) {
    if (given.is_none()) return {O(), ataskact::decide(g_op_start, get(task, "_tskState"), get(task, "_dHThrd"), true)};
    return {get_task_op_pre_check(task, g_op_start, given)};
}

}  // namespace

bool start_task_inst(H self, MutexHold ma, H task, H pcheck, bool cleanup_on_failure, H caller) {
    TaskBoardImpl& t = part(self);
    bool result = false;
    if (!admit_start(self, task)) {
        // The coordinated stop has begun: the start is refused, as a start that does not apply.
        if (cleanup_on_failure) {
            remove_from_table(self, task);
            clean(task);
        }
        ma.give();
        hmpcu(self);
        return false;
    }
    const AdmittedStart admitted{self, task};
    {
        // Without a given pre-check the start is decided as a new pre-check of the task's state
        // and host thread decides it (ataskact::decide, with its report), without building one;
        // a given pre-check is updated and asked.
        const ataskact::OpDecision pc = start_decision(task, pcheck);
        if (pc.settled()) {
            result = cleanup_on_failure ? false : pc.ignorable();
            if (cleanup_on_failure) {
                remove_from_table(self, task);
                clean(task);
            }
            ma.give();
            hmpcu(self);
            return result;
        }
        O sem = is(task, NM("isEnclosingPyThread")) ? none() : t.s;
        const bool async = pc.asynchronous();
        O cur = none(), wrapped = none();
        std::unique_ptr<py::error_already_set> rethrow;
        try {
            O row = caller ? get_table_entry(self, none(), caller, false) : get_cur_table_entry(self, false);
            cur = te_task(row);
            if (!async) ma.give();
            const int direct = corethread::start_task_direct(task, sem, pcheck, cur);
            result = direct >= 0
                         ? direct == 1
                         : truth(task.attr("StartTask")(py::arg("semStart_") = sem, py::arg("tskOpPCheck_") = pcheck,
                                                        py::arg("curTask_") = cur));
        } catch (py::error_already_set& e) {
            result = false;
            if (is_foreign_exception(e))
                wrapped = wrap_exception(e);
            else
                // Framework exceptions are raised again (the answer is always yes); interrupts
                // and exit requests pass unchanged.
                rethrow = std::make_unique<py::error_already_set>(std::move(e));
        }
        // Closing steps: on every way out of the start.
        if (result && !sem.is_none()) lockresb::public_take(sem, none());
        const bool valid = is(task, NM("isValid"));
        if (!wrapped.is_none()) result = false;
        if (!result) {
            if (cleanup_on_failure && valid) {
                remove_from_table(self, task);
                clean(task);
            }
            ma.give();
            if (!wrapped.is_none()) handle_qvx_base_xcp(self, wrapped, false, cur);
        }
        ma.give();
        if (rethrow) throw std::move(*rethrow);
    }
    hmpcu(self);
    return result;
}

// --- creation ------------------------------------------------------------------------------------

O create_start_profiled_task(H self, H profile, H start, H pcheck) {
    TaskBoardImpl& t = part(self);
    if (!instance(profile, g_task_profile) || !is(profile, NM("isValid"))) {
        report(true, ec::VFE_00301);
        return none();
    }
    MutexHold ma(t.ma);
    O caller = taskkit::cur_thread();  // asked once: the start below looks up its row again
    O cur = get_table_entry(self, none(), caller, false);
    O replace = none();
    if (is(profile, NM("isEnclosingPyThread")) && !cur.is_none()) {
        if (!te_auto_enclosed(cur)) {
            ma.give();
            report(true, ec::VFE_00302);
            return none();
        }
        replace = cur;
    }
    O task = none();
    try {
        task = core_task_class().attr("_CreateTask")(py::arg("fwtPrf_") = profile);
    } catch (py::error_already_set& e) {
        if (!is_foreign_exception(e)) {
            ma.give();
            throw;
        }
        handle_qvx_base_xcp(self, wrap_exception(e), false, te_task(cur));
        task = none();
    }
    if (task.is_none()) return none();
    const bool encl = is(task, NM("isEnclosingPyThread"));
    const bool do_start =
        encl ? ((start.ptr() == Py_True) || (start.is_none() && is(task, NM("isAutoStartEnclHThrdEnabled"))))
             : (start.ptr() == Py_True);
    // A task to be started is admitted before it replaces a row or enters the table: the
    // coordinated stop never finds it there without its start counted.
    if (do_start && !admit_start(self, task)) {
        ma.give();
        clean(task);
        return none();
    }
    if (!replace.is_none()) {
        O old = te_task(replace);
        if (!remove_from_table(self, old)) {
            ma.give();
            report(true, ec::VFE_00303);
            end_start(self, task);
            clean(task);  // the new task is registered nowhere: it is released here
            return none();
        }
        clean(old);
    }
    if (!add_to_table(self, task)) {
        end_start(self, task);
        clean(task);
        return none();
    }
    if (!do_start) return task;
    return start_task_inst(self, std::move(ma), task, pcheck, true) ? task : none();
}

O create_start_thread(H self, H profile, H ut_conn, H task_name, H encl_thrd, H start, H target, H args, H kwargs,
                      H attrs, H pcheck) {
    TaskBoardImpl& t = part(self);
    MutexHold ma(t.ma);
    O caller = taskkit::cur_thread();  // asked once: the start below looks up its row again
    O cur = get_table_entry(self, none(), caller, false);
    O replace = none();
    const bool encloses = profile.is_none() ? !encl_thrd.is_none() : is(profile, NM("isEnclosingPyThread"));
    if (encloses && !cur.is_none()) {
        if (!te_auto_enclosed(cur)) {
            ma.give();
            report(true, ec::VFE_00309);
            return none();
        }
        replace = cur;
    }
    O thrd = none();
    try {
        thrd = corethread::create_thread_direct(core_thread_class(), profile, ut_conn, task_name, encl_thrd,
                                                py::bool_(false), target, args, kwargs, attrs);
        if (!thrd)
            thrd = core_thread_class().attr("_CreateThread")(
                py::arg("fwthrdPrf_") = profile, py::arg("utaskConn_") = ut_conn, py::arg("taskName_") = task_name,
                py::arg("enclHThrd_") = encl_thrd, py::arg("bASEnclHThrd_") = false, py::arg("thrdTgtCIF_") = target,
                py::arg("args_") = args, py::arg("kwargs_") = kwargs, py::arg("tpAttrs_") = attrs);
    } catch (py::error_already_set& e) {
        if (!is_foreign_exception(e)) {
            ma.give();
            throw;
        }
        handle_qvx_base_xcp(self, wrap_exception(e), false, te_task(cur));
        thrd = none();
    }
    if (thrd.is_none()) return none();
    const bool do_start = is(thrd, NM("isEnclosingPyThread")) && start.is_none()
                              ? is(thrd, NM("isAutoStartEnclHThrdEnabled"))
                              : (!start.is_none() && truth(start));
    // admitted before it replaces a row or enters the table (as a task above)
    if (do_start && !admit_start(self, thrd)) {
        ma.give();
        clean(thrd);
        return none();
    }
    if (!replace.is_none()) {
        O old = te_task(replace);
        if (!remove_from_table(self, old)) {
            ma.give();
            report(true, ec::VFE_00310);
            end_start(self, thrd);
            clean(thrd);  // the new thread is registered nowhere: it is released here
            return none();
        }
        clean(old);
    }
    if (!add_to_table(self, thrd)) {
        end_start(self, thrd);
        clean(thrd);
        return none();
    }
    if (!do_start) return thrd;
    return start_task_inst(self, std::move(ma), thrd, pcheck, true, caller) ? thrd : none();
}

// --- enclosing and the current task ---------------------------------------------------------------

O enclose_cur_thread(H self, bool auto_enclosed, bool skip_check) {
    TaskBoardImpl& t = part(self);
    MutexHold ma(t.ma);
    O cur = taskkit::cur_thread();
    if (!skip_check) {
        O row = get_table_entry(self, none(), cur, true);
        if (!row.is_none()) {
            O task = te_task(row);
            if (instance(task, core_thread_class())) return task;
            report(true, ec::VFE_00311);
            return none();
        }
    }
    O result = none(), held = none();
    try {
        O thrd = core_thread_class().attr("_CreateThread")(
            py::arg("enclHThrd_") = cur, py::arg("bAEnclHThrd_") = auto_enclosed, py::arg("bASEnclHThrd_") = false);
        if (!thrd.is_none() && !add_to_table(self, thrd)) {
            clean(thrd);
            thrd = none();
        }
        result = thrd;
    } catch (py::error_already_set& e) {
        if (!is_foreign_exception(e)) throw;
        if (!taskboard::ttaskboard())
            report(true, ec::VFE_00312);
        else
            held = wrap_exception(e);
    }
    ma.give();
    if (!held.is_none()) handle_qvx_base_xcp(self, held, true, none());
    return result;
}

namespace {

/// The calling thread's row when the thread's task slot names the task that the row holds (the
/// row under the thread's uid, read under the data mutex): the look-up by thread without asking
/// the host for the thread object. None when the slot is empty (a thread the engine did not
/// start, a task's thread outside its body) or names another task than the row (the task left
/// the table, a nested body): the look-up by thread then decides.
O slot_entry(TaskBoardImpl& t) {
    PyObject* slot = taskkit::cur_task_slot();
    if (!slot) return none();
    // One row read (no Python code runs): the data mutex only while another thread holds it.
    std::optional<MutexHold> md;
    if (!lockresb::mutex_uncontended(t.md)) md.emplace(t.md);
    O tu = t.tu;
    if (tu.is_none()) return none();
    // The key object the table holds for the row found last, while its value is the calling
    // thread's uid (a dictionary finds its own key object without comparing values); else a
    // new integer.
    const long long uid = taskkit::cur_thread_uid();
    O key = t.sk;
    if (key.is_none() || PyLong_AsLongLong(key.ptr()) != uid) key = py::int_(uid);
    O row = item(tu, key);
    if (row.is_none() || te_task(row).ptr() != slot) return none();
    const O& kept = entry_part(row).kuid;
    if (kept.ptr() != key.ptr() && PyLong_CheckExact(kept.ptr())) t.sk = kept;
    record_own_row(row);
    return row;
}

/// A badge flag of `task` (`isAutoEnclosed`, `isEnclosingPyThread`) as the task's property
/// answers it (false while the task is invalid or has no badge): an exact engine task's badge
/// read in C++, any other task asked by name.
bool badge_flag(H task, bool auto_enclosed) {
    auto name = [auto_enclosed] { return auto_enclosed ? NM("isAutoEnclosed") : NM("isEnclosingPyThread"); };
    const int valid = native_validity(task);
    if (valid < 0) return is(task, name());
    if (valid == 0) return false;
    O tb = acoretask::part(task).tb;
    if (tb.is_none()) return false;
    taskemblem::BadgeFlags v;
    if (!taskemblem::exact_flags(tb, v)) return is(tb, name());
    return auto_enclosed ? v.auto_enclosed : v.enclosing_py_thread;
}

/// `!isAutoEnclosed && isEnclosingPyThread` of `task` as badge_flag answers each flag: an exact
/// engine task's exact badge read once. `badge` is what task_badge answered for `task` just
/// before, with no Python code run since.
bool encloses_unasked(H task, H badge) {
    const int exact = acoretask::exact_state(task, &always);
    if ((exact >= 0 ? exact : native_validity(task)) == 1) {
        // an exact engine task's badge is the one task_badge read in C++
        O tb = exact == 1 ? py::reinterpret_borrow<O>(badge) : acoretask::part(task).tb;
        if (tb.is_none()) return false;
        const int r = taskemblem::exact_encloses_unasked(tb);
        if (r >= 0) return r == 1;
    }
    return !badge_flag(task, true) && badge_flag(task, false);
}

}  // namespace

std::pair<O, O> get_cur_task_emblem(H self, bool auto_encl) { return cur_task_emblem(self, part(self), auto_encl); }

std::pair<O, O> cur_task_emblem(H self, TaskBoardImpl& t, bool auto_encl) {
    const RowSeat* own = recorded_seat(t);
    O entry = own ? py::reinterpret_borrow<O>(own->row) : slot_entry(t);
    O cur;
    bool enclose = false;
    if (entry.is_none()) {
        cur = taskkit::cur_thread();
        // The data mutex covers the look-up and the decision only: the enclosing takes the API
        // mutex, which comes first in the lock order.
        MutexHold md(t.md);
        entry = get_table_entry(self, none(), cur, true);
        if (!entry.is_none()) record_own_row(entry);
        enclose = entry.is_none() && auto_encl && !taskkit::is_processing_cur_thread();
    }
    if (enclose) {
        py::handle bag = g_bag;
        bag.attr("_AddPyThread")(cur);
        O task;
        try {
            task = enclose_cur_thread(self, true, true);
        } catch (...) {
            bag.attr("_RemovePyThread")(cur);
            throw;
        }
        bag.attr("_RemovePyThread")(cur);
        // A manager cleaned up meanwhile (the run ended while the calling thread's request was
        // under way) encloses nothing: the request finds no current task, which is no fault.
        if (task.is_none() && is_invalid(t)) return {none(), none()};
        if (task.is_none()) {
            report(true, ec::VFE_00283);
            if (!truth(self.attr("_PcIsTaskBoardFailed")())) {
                O frc = logfront::create_log_impl_error_ec(coreerrorcodes::code(ec::FE_00030), none());
                self.attr("_PcNotifyLcFailure")(g_comp_tmgr.get(), frc);
            }
        } else {
            entry = get_table_entry(self, get(task, "dtaskUID"), none(), true);
        }
    }
    O task = te_task(entry);
    O emblem = task.is_none() ? none() : taskboard::task_badge(task);  // te_emblem
    if (entry.is_none() || emblem.is_none()) return {none(), none()};
    if (encloses_unasked(task, emblem) && !t.m.is_none() && is(t.m, NM("_isCsdsEnabled"))) {
        O tlb = get(task, "lcDynamicTLB");
        if (!tlb.is_none() && !is(tlb, NM("_isDummyTLB")) && !is(task, NM("isInLcCeaseMode")) &&
            is(task, NM("isRunning"))) {
            O r = set_condition(task, g_st_pending_stop);
            if (r.is_none() || !is(r, NM("isPendingStopRequest"))) report(true, ec::VFE_00284);
        }
    }
    return {emblem, task};
}

bool recorded_links(TaskBoardImpl& t, taskboard::CurTaskLinks& links) {
    if (is_invalid(t)) return false;
    const RowSeat* own = recorded_seat(t);
    if (!own) return false;
    // The reads cur_task_emblem makes of the row's task and its badge, for an exact engine task
    // and an exact badge: none without either.
    const O& task = own->entry->ti;
    acoretask::AbsCoreTask* p = nullptr;
    if (!task.is_none()) {
        p = acoretask::exact_part(task);  // while its class keeps the task's members
        if (!p) return false;
    }
    if (!p || p->tb.is_none()) {
        links = taskboard::CurTaskLinks{};
        return true;
    }
    taskemblem::BadgeFlags v;
    if (!taskemblem::exact_flags(p->tb, v)) return false;  // (the ids are not used here)
    // a task that encloses a host thread unasked: the look-up's own step for it runs
    if (v.valid && !v.auto_enclosed && v.enclosing_py_thread) return false;
    // (each a new reference moved in: no copy assignment's call)
    links.task = py::reinterpret_borrow<O>(task);
    links.badge = py::reinterpret_borrow<O>(p->tb);
    links.conn = py::reinterpret_borrow<O>(p->uc);
    links.driving = v.valid && v.driving;
    links.rc_task = v.valid && v.rc_task;
    links.part = p;
    return true;
}

OwnRowScope::OwnRowScope() {
    // The published manager's row under the calling thread's key, read as slot_entry reads it
    // (no lock taken: while another thread holds the data mutex, the first look-up records it).
    try {
        H tm = taskboard::ttaskboard();
        TaskBoardImpl* tp = tm ? pyinternals::base_part_or_null<TaskBoardImpl>(tm.ptr()) : nullptr;
        if (!tp) return;
        TaskBoardImpl& t = *tp;
        if (t.gen == 0 || is_invalid(t) || !lockresb::mutex_uncontended(t.md)) return;
        O row = item(t.tu, py::int_(taskkit::cur_thread_uid()));
        if (!row.is_none()) record_own_row(row);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt reaches the body's caller
        // else no record: the look-ups read the table
    }
}

OwnRowScope::~OwnRowScope() { set_own_row(nullptr); }

// --- stop ----------------------------------------------------------------------------------------

O stop_task_by_id(H self, H task_id, bool cancel, bool remove, H pcheck, H cur_task, bool lock_api) {
    TaskBoardImpl& t = part(self);
    if (!basekit::is_instance(task_id, host("builtins", "int"), true)) return none();
    MutexHold ma(lock_api ? t.ma : none());
    O entry = get_table_entry(self, task_id, none(), false);
    O task = te_task(entry);
    if (task.is_none()) return none();
    O tid_ = py::reinterpret_borrow<O>(task_id);
    if (is(task, NM("isAutoEnclosed"))) {
        O cond = get(task, "dtaskConditionID");
        if (cond.is_none() || !(is(cond, NM("isDone")) || is(cond, NM("isFailed")))) set_condition(task, g_st_done);
        if (remove) clean_up_task_instance(self, task, true);
        return tid_;
    }
    O pc = get_task_op_pre_check(task, cancel ? g_op_cancel : g_op_stop, pcheck);
    if (pc.is_none()) return none();  // cleaned up meanwhile: nothing left to stop
    if (is(pc, NM("isNotApplicable")) || is(pc, NM("isIgnorable"))) {
        const bool ignorable = is(pc, NM("isIgnorable"));
        if (pcheck.is_none()) clean(pc);
        if (ignorable && remove) clean_up_task_instance(self, task, false);
        return ignorable ? tid_ : none();
    }
    const bool ok = truth(task.attr("StopTask")(py::arg("bCancel_") = cancel, py::arg("semStop_") = t.s,
                                                py::arg("tskOpPCheck_") = pc, py::arg("curTask_") = cur_task));
    if (!ok) report(false, ec::VUE_00028);
    if (pcheck.is_none()) clean(pc);
    if (ok && remove) clean_up_task_instance(self, task, false);
    return ok ? tid_ : none();
}

namespace internal {

py::list stop_all_tasks(H self, bool cleanup_stopped, H skip_ids, bool skip_startup) {
    TaskBoardImpl& t = part(self);
    py::list result;
    if (is_invalid(t)) return result;
    O skip = py::reinterpret_borrow<O>(skip_ids);
    if (!skip.is_none() && py::len(skip) == 0) skip = none();
    py::list stop_ids, cleanup_ids;
    {
        MutexHold md(t.md);
        if (t.tt.is_none() || py::len(t.tt) == 0) return result;
        py::list keep;
        if (!skip.is_none())
            for (H id : skip)
                if (in(t.tt, id)) keep.append(id);
        py::object app_id = g_task_kit.get().attr("IsValidAppTaskID");
        for (H id : keep) {
            if (skip_startup && truth(app_id(id))) {
                g_skipped.get().cast<py::list>().append(id);
                result.append(te_task(item(t.tt, id)));
            }
        }
        py::list ids = py::list(t.tt);
        ids.attr("sort")(py::arg("reverse") = true);
        for (H id : ids) {
            O entry = item(t.tt, id);
            if (te_emblem(entry).is_none()) continue;
            O task = te_task(entry);
            if (skip_startup && is(task, NM("isEnclosingStartupThread"))) continue;
            if (keep.contains(te_id(entry))) continue;
            if (is(task, NM("isRunning"))) {
                if (te_auto_enclosed(entry) && !skip_startup) cleanup_ids.append(id);
                stop_ids.append(te_id(entry));
            } else if (cleanup_stopped) {
                cleanup_ids.append(id);
            }
        }
    }
    for (H id : stop_ids) {
        stop_task_by_id(self, id, false, false, none(), none(), false);
        // A task whose stop was refused is cleaned up too: one that still runs is then answered
        // with those that have not ended, so that the shutdown joins it within its bound or
        // reports it left behind instead of passing it over.
        if (cleanup_stopped) cleanup_ids.append(id);
    }
    if (py::len(cleanup_ids) == 0) return result;
    MutexHold md(t.md);
    for (H id : cleanup_ids) {
        // An id may have left the table since the walk (a task that detached itself, or an
        // auto-enclosed thread listed twice): it is passed over.
        if (t.tt.is_none() || !in(t.tt, id)) continue;
        O task = te_task(item(t.tt, id));
        if (task.is_none()) continue;
        O emblem = get(task, "taskEmblem");
        if (!emblem.is_none() && is(emblem, NM("isCoreMain"))) continue;
        if (!clean_up_task_instance(self, task, true)) result.append(task);
    }
    return result;
}

}  // namespace internal

namespace {

constexpr long long kIterMS = 20, kMaxMS = 5000;

/// The ids of `tasks` as text, sorted descending as text, joined with one space.
O pending_ids_text(const py::list& tasks) {
    py::list ids;
    for (H task : tasks) ids.append(py::str(get(task, "dtaskUID")));
    ids.attr("sort")(py::arg("reverse") = true);
    return py::str(" ").attr("join")(ids);
}

/// What the coordinated stop waits for: the tasks it asked to stop (or found stopping), and the
/// application tasks whose start was under way when it began.
struct StopWaits {
    py::list pending, starting;
};

StopWaits hmdivdc_collect(H self, H frc) {
    TaskBoardImpl& t = part(self);
    StopWaits w;
    py::list stop;
    if (is_invalid(t)) return w;
    {
        MutexHold md(t.md);
        // From here on no application task's start is admitted (admit_start); the starts admitted
        // are awaited, and what they started is stopped once they are over.
        t.sx = true;
        O frc_id = none();
        if (!frc.is_none() && is(frc, NM("isValid")) && !is(frc, NM("isFailed"))) {
            frc_id = get(frc, "dtaskUID");
            if (!is(frc, NM("isAborting")) && is_cur_thread(get(frc, "dHThrd"))) set_condition(frc, g_st_failed);
        }
        const O listed = t.st.is_none() ? O(py::list()) : py::reinterpret_steal<O>(PyDict_Values(t.st.ptr()));
        if (!listed) throw py::error_already_set();
        for (H task : listed) {
            if (!frc_id.is_none() && frc_id.equal(get(task, "dtaskUID"))) continue;
            // A start on the calling thread (its task's pre-run asked for the stop) cannot end
            // while this thread waits for it.
            if (is_cur_thread(get(task, "dHThrd"))) continue;
            w.starting.append(task);
        }
        if (t.tt.is_none() || py::len(t.tt) == 0) return w;
        py::list ids = py::list(t.tt);
        ids.attr("sort")(py::arg("reverse") = true);
        for (H id : ids) {
            if (!in(t.tt, id)) continue;
            O entry = item(t.tt, id);
            O emblem = te_emblem(entry);
            if (emblem.is_none() || !is(emblem, NM("isDrivingXTask"))) continue;
            O task = te_task(entry);
            if (!frc_id.is_none() && frc_id.equal(get(task, "dtaskUID"))) continue;
            // A task whose start is under way is awaited (above), neither stopped nor cleaned up
            // here; one started on the calling thread (a synchronous task) is treated as before.
            if (start_listed(t, task) && !is_cur_thread(get(task, "dHThrd"))) continue;
            if (is(task, NM("isRunning")))
                stop.append(task);
            else if (is(task, NM("isTerminated")) || !is(task, NM("isStarted"))) {
                if (!is(task, NM("isFailed"))) clean_up_task_instance(self, task, false);
            } else if (is(task, NM("isPendingStopRequest")) || is(task, NM("isPendingCancelRequest")))
                w.pending.append(task);
        }
    }
    for (H task : stop)
        if (!stop_task_by_id(self, get(task, "dtaskUID"), false, false, none(), none(), false).is_none())
            w.pending.append(task);
    return w;
}

/// The record whose changes an exact engine task's state change signals (the key of a wait on
/// that task alone); null for any other task.
const void* state_record_of(H task) {
    acoretask::AbsCoreTask* p = acoretask::exact_part(task);
    return p ? taskcondition::change_record(p->tst) : nullptr;
}

/// The tasks the coordinated stop waits for, in the order asked: those before `next` are done
/// with. A wait looks at the first still pending one only (so each change of any task does not
/// walk them all); the steps pass on over every task that left its pending state meanwhile.
struct PendingTasks {
    std::vector<O> tasks;
    std::size_t next = 0;
    bool empty() const { return next == tasks.size(); }
    H front() const { return tasks[next]; }
};

void hmdivdc_wait(H self, StopWaits w) {
    TaskBoardImpl& t = part(self);
    PendingTasks pending;
    for (H task : w.pending) pending.tasks.push_back(py::reinterpret_borrow<O>(task));
    py::list starting = w.starting;
    const auto start = Deadline::clock::now();
    long long next_report = 1000;  // ms: a warning each second while tasks are still pending
    auto still_pending = [](H task) {
        return is(task, NM("isValid")) &&
               (is(task, NM("isPendingStopRequest")) || is(task, NM("isPendingCancelRequest")));
    };
    // Whether the start of `task` is over (or, on the starting thread itself, runs the task):
    // what it started can be stopped.
    auto start_over = [&t](H task) {
        return !is(task, NM("isValid")) || !start_listed(t, task) ||
               (is(task, NM("isEnclosingPyThread")) && is(task, NM("isRunning")));
    };
    // A task that left its pending state: cleaned up once it has ended (under the data mutex).
    auto done_with = [&](H task) {
        if (is(task, NM("isTerminated")) && !is(task, NM("isFailed")) && !start_listed(t, task))
            clean_up_task_instance(self, task, false);  // one still starting is left to the finalization
    };
    // Passes over the tasks at the front that are no longer pending; with `all`, over every one
    // (the pending that are left move to the front).
    auto pass_on = [&](bool all) {
        std::size_t kept = pending.next;
        for (std::size_t i = pending.next; i < pending.tasks.size(); ++i) {
            H task = pending.tasks[i];
            if (is(task, NM("isValid"))) {
                if (is(task, NM("isPendingStopRequest")) || is(task, NM("isPendingCancelRequest"))) {
                    if (!all) break;
                    std::swap(pending.tasks[kept++], pending.tasks[i]);
                    continue;
                }
                done_with(task);
            }
            if (!all) ++kept;
        }
        if (all) pending.tasks.resize(kept);
        pending.next = all ? std::min(pending.next, kept) : kept;
    };
    while (!pending.empty() || py::len(starting) > 0) {
        const long long total =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::clock::now() - start).count();
        const Deadline report_due = Deadline::in(static_cast<double>(std::max(next_report - total, 0LL)) / 1000.0);
        const void* key = pending.empty() || py::len(starting) > 0 ? nullptr : state_record_of(pending.front());
        if (key) {
            // the first pending task alone, until it leaves its pending state or a report is due
            taskcondition::wait_state_on(key, report_due, [&] { return !still_pending(pending.front()); });
        } else {
            // until the first pending task leaves its pending state or a start is over (woken by
            // the change), kIterMS at most
            taskcondition::wait_state(Deadline::in(static_cast<double>(kIterMS) / 1000.0), [&] {
                if (!pending.empty() && !still_pending(pending.front())) return true;
                for (H task : starting)
                    if (start_over(task)) return true;
                return false;
            });
        }
        py::list waiting, stop;
        const bool report =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::clock::now() - start).count() >=
            next_report;
        {
            MutexHold md(t.md);
            pass_on(report);
            for (H task : starting) {
                if (!is(task, NM("isValid"))) continue;
                if (!start_over(task)) {
                    waiting.append(task);
                } else if (is(task, NM("isRunning"))) {
                    stop.append(task);
                } else if (is(task, NM("isTerminated"))) {
                    if (!is(task, NM("isFailed"))) clean_up_task_instance(self, task, false);
                } else if (is(task, NM("isPendingStopRequest")) || is(task, NM("isPendingCancelRequest"))) {
                    pending.tasks.push_back(py::reinterpret_borrow<O>(task));
                }
            }
        }
        // the tasks whose start is over are stopped as those found running were
        for (H task : stop)
            if (!stop_task_by_id(self, get(task, "dtaskUID"), false, false, none(), none(), false).is_none())
                pending.tasks.push_back(py::reinterpret_borrow<O>(task));
        starting = waiting;
        if (pending.empty() && py::len(starting) == 0) break;
        if (report) {
            const bool give_up = next_report > kMaxMS;  // the report after kMaxMS gives up
            next_report += 1000;
            py::list left;
            for (std::size_t i = pending.next; i < pending.tasks.size(); ++i) left.append(pending.tasks[i]);
            for (H task : starting) left.append(task);
            logfront::log_warning(text(give_up ? tid::eLogMsg_TaskBoard_TID_023 : tid::eLogMsg_TaskBoard_TID_020)
                                      .attr("format")(py::len(left), pending_ids_text(left)));
            if (give_up) break;
        }
    }
}

}  // namespace

namespace internal {

void hmdivdc(H self, H frc) {
    try {
        hmdivdc_wait(self, hmdivdc_collect(self, frc));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            O msg = text(tid::eMisc_Shared_KeyboardInterrupt)
                        .attr("format")(py::str(""), text(tid::eLogMsg_TaskBoard_TID_021));
            ssyscommons::book_kbi(msg);
        } else if (e.matches(PyExc_Exception)) {
            report(true, ec::VFE_00994);
        } else {
            throw;
        }
    }
}

}  // namespace internal

// --- join --------------------------------------------------------------------------------------------

bool join_task(H self, H task_id, H timeout, H pcheck, H cur_task) {
    TaskBoardImpl& t = part(self);
    O task, pc, host_to_join;
    bool answer = false;
    {
        MutexHold ma(t.ma);
        O entry = get_table_entry(self, task_id, none(), false);
        task = te_task(entry);
        if (task.is_none() || !is(task, NM("isValid"))) return true;
        pc = get_task_op_pre_check(task, g_op_join, pcheck);
        if (pc.is_none()) return true;  // cleaned up meanwhile, as an invalid task above
        if (is(pc, NM("isNotApplicable")) || is(pc, NM("isIgnorable"))) {
            answer = is(pc, NM("isIgnorable"));
            if (pcheck.is_none()) clean(pc);
            // An ignorable join of a task whose own host thread is still finishing waits for that
            // thread's end (bounded by the caller's timeout), outside the API mutex.
            if (answer && !is(task, NM("isEnclosingPyThread"))) {
                O host_thrd = get(task, "dHThrd");
                if (!host_thrd.is_none() && truth(g_precheck_cls.get().attr("IsJoinableHostThread")(host_thrd)) &&
                    truth(host_thrd.attr("is_alive")()))
                    host_to_join = host_thrd;
            }
            pc = O();
        }
    }
    if (!pc) {
        if (host_to_join) {
            // the thread's join takes seconds (None: no limit), the task's join a timeout object
            O secs = none();
            if (PyFloat_Check(timeout.ptr()) || PyLong_Check(timeout.ptr()))
                secs = py::reinterpret_borrow<O>(timeout);
            else if (!timeout.is_none() && !is(timeout, NM("isInfiniteTimeout")))
                secs = py::float_(py::cast<double>(timeout.attr(NM("toNSec"))) / 1e9);
            taskkit::join_thread(host_to_join, secs);
            answer = !truth(host_to_join.attr("is_alive")());
        }
        return answer;
    }
    O r = task.attr("JoinTask")(timeout, py::arg("tskOpPCheck_") = pc, py::arg("curTask_") = cur_task);
    if (pcheck.is_none()) clean(pc);
    return truth(r);
}

namespace internal {

// --- construction and clean-up ---------------------------------------------------------------------

void construct(H self) {
    bt2::init_root(self);
    TaskBoardImpl& t = part(self);
    t.gen = 0;  // a manager set up again: the records of its rows go with its maps
    t.mode = none();
    t.pxy = none();
    t.m = t.s = t.ma = t.md = t.bF = t.tn = t.tt = t.tu = t.sc = t.nx = t.xw = t.xc = t.dc = t.sk = t.st = none();
    t.xall = t.sx = false;
    if (taskboard::ttaskboard()) {
        report(true, ec::VFE_00265);
        bt2::clean_up(self);
        return;
    }
    t.s = g_binsem_cls.get()();  // created taken: each start's handshake takes it after the new thread gave it
    t.bF = no();
    t.ma = lockres::new_mutex(lockorder::Rank::task_board);
    t.md = lockres::new_mutex(lockorder::Rank::task_board_data);
    note_map_write();
    t.tn = py::dict();
    t.tt = py::dict();
    t.tu = py::dict();
    t.gen = ++g_setups;
    t.sc = py::list();
    t.nx = py::list();
    t.xw = py::list();
    t.xc = py::dict();
    t.dc = py::list();
    t.st = py::dict();
    O task = enclose_cur_thread(self, true, true);
    if (task.is_none()) {
        // Clean up first: the fatal report may raise in the caller.
        bt2::clean_up(self);
        logfront::xlog_fatal_ec(coreerrorcodes::code(ec::FE_00925), text(tid::eLogMsg_TaskBoard_TID_001));
        return;
    }
    taskboard::set_ttaskboard(self);
}

void clean_up_manager(H self) {
    TaskBoardImpl& t = part(self);
    if (is_invalid(t)) return;
    if (taskboard::ttaskboard().is(self)) taskboard::set_ttaskboard(py::none());
    stop_all_tasks(self, false, g_skipped.get(), false);
    hmpcu(self);
    t.gen = 0;  // no row stands for a thread any more (before the rows' clean-ups, which may run Python code)
    for (auto kv : py::reinterpret_borrow<py::dict>(t.tt)) clean(kv.second);
    note_map_write();
    for (H map : {t.tn, t.tu, t.tt}) PyDict_Clear(map.ptr());
    clean(t.s);
    clean(t.md);
    clean(t.ma);
    t.m = t.s = t.ma = t.md = t.bF = t.tn = t.tt = t.tu = t.sc = t.nx = t.xw = t.xc = t.dc = t.sk = t.st = none();
    t.xall = t.sx = false;
    t.LcDelegateClient::clean_up();
    // Task ids start again with the next framework run: the ids skipped in this one are done with.
    PyList_SetSlice(g_skipped.ptr(), 0, PyList_GET_SIZE(g_skipped.ptr()), nullptr);
}

bool cls_dep_injection(H dinj_cmd) {
    if (is(dinj_cmd, NM("isDeInject"))) {
        if (H tm = taskboard::ttaskboard()) bt2::clean_up(py::reinterpret_borrow<O>(tm));
        return !taskboard::ttaskboard();
    }
    O inst = g_cls.get()();
    const bool ok = !part(inst).bF.is_none() && taskboard::ttaskboard();
    if (!ok) bt2::clean_up(inst);
    return ok;
}

}  // namespace internal

namespace {

/// _TaskBoardImpl's type set-up: the class reaches the root twice (through the facade and the
/// lifecycle client); the first root part is at the start of the object.
void tbi_type_setup(PyHeapTypeObject* heap_type) {
    bt2::finalizing_type_setup(heap_type);
    pyinternals::neutral_state_setup<TaskBoardImpl, TaskBoardImpl>(heap_type);
}

/// _SetTaskClasses(coreTask_, coreThread_): replaces the framework task and thread classes the
/// manager creates (tests); answers the previous pair.
py::tuple set_task_classes(H core_task, H core_thread) {
    py::tuple prev = py::make_tuple(core_task_class(), core_thread_class());
    *g_core_task = py::reinterpret_borrow<O>(core_task);
    *g_core_thread = py::reinterpret_borrow<O>(core_thread);
    return prev;
}

O import_or_none(const char* module, const char* name) {
    try {
        return py::module_::import(module).attr(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return none();
    }
}

void keep_neighbours() {
    const std::string ipc = "redovurava._qrte._duv.fwssys.fwcore.ipc.";
    py::module_ lockres = py::module_::import((ipc + "ipcp.lockres").c_str());
    g_mutex_cls.set(lockres.attr("_Mutex"));
    g_binsem_cls.set(lockres.attr("_BinarySemaphore"));
    py::module_ tk = py::module_::import((ipc + "tsk.taskkit").c_str());
    g_py_thread.set(tk.attr("_PyThread"));
    g_task_kit.set(tk.attr("_TaskKit"));
    g_bag.set(tk.attr("_AutoEnclosedThreadsBag"));
    g_scr_stop.set(tk.attr("_ETaskSelfCheckResultID").attr("eScrStop"));
    g_msg_peer.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls").attr("_EMessagePeer"));
    g_fw_profile.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_AbsFwProfile"));
    g_task_profile.set(py::module_::import((ipc + "tsk.coretaskprf").c_str()).attr("_CoreTaskProfile"));
    py::module_ act = py::module_::import((ipc + "tsk.ataskact").c_str());
    g_precheck_cls.set(act.attr("_ATaskActPreCheck"));
    g_op_start.set(act.attr("_EATaskActID").attr("eStart"));
    g_op_stop.set(act.attr("_EATaskActID").attr("eStop"));
    g_op_cancel.set(act.attr("_EATaskActID").attr("eCancel"));
    g_op_join.set(act.attr("_EATaskActID").attr("eJoin"));
    O comp = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls").attr("_ELcCompID");
    g_comp_tmgr.set(comp.attr("eTMgr"));
    g_comp_fwsrv.set(comp.attr("eFwSrv"));
    py::module_::import((ipc + "tsk.taskcondition").c_str());
    g_st_done.set(py::reinterpret_borrow<O>(taskcondition::state(taskcondition::kDone)));
    g_st_failed.set(py::reinterpret_borrow<O>(taskcondition::state(taskcondition::kFailed)));
    g_st_pending_stop.set(py::reinterpret_borrow<O>(taskcondition::state(taskcondition::kPendingStopRequest)));
    // Set once for the process; never released (like the kept handles).
    g_core_task = new O(import_or_none((ipc + "tsk.coretask").c_str(), "_CoreTask"));
    g_core_thread = new O(import_or_none((ipc + "tsk.corethread").c_str(), "_CoreThread"));
    if (!g_core_thread->is_none()) {
        g_core_thread->inc_ref();  // kept for the process's life, whatever replaces the class later
        g_engine_thread_type = reinterpret_cast<PyTypeObject*>(g_core_thread->ptr());
    }
    acoretask::set_clean_up_observer(&note_clean_up);
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.iftboardimpl");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask");
    keep_neighbours();
    bind_entry(m);
    Class cls(m, "_TaskBoardImpl", py::metaclass(bt2::object_meta()), py::custom_type_setup(&tbi_type_setup));
    {
        TaskBoardImpl probe;
        if (static_cast<void*>(static_cast<taskboard::TaskManager*>(&probe)) != static_cast<void*>(&probe))
            throw std::logic_error("_TaskBoardImpl's first root part must start the object");
    }
    g_cls.set(cls);
    bind_manager(cls);
    bind_utaskops(m, cls);
    bind_native_lookups(cls);
    m.def("_SetTaskClasses", &set_task_classes, py::arg("coreTask_"), py::arg("coreThread_"));
}

}  // namespace rv::taskboardimpl
