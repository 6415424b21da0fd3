// Task manager: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl.
// _TaskEntry (one row of the task table) and _TaskBoardImpl: its construction and clean-up, the
// task table, exception handling of requests, task clean-up, enclosing of foreign threads, the
// current task and the task queries. Pre-checks, creation and start are the starts unit's, the
// stop of one task and of all tasks, the coordinated stop and the join the stop unit's; the
// user-task operations are bound by the utaskops unit.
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

/// An attribute by its name (a read by name: a road of the host-ran count, rv/hostran.hpp): each
/// name's interned host string is made once and kept, found by the text's address and checked
/// against the text (the table is used with the GIL held).
O get(H o, const char* name) {
    rv::assert_gil_held();
    static auto* kept = new std::unordered_map<const char*, PyObject*>();  // process lifetime
    auto it = kept->find(name);
    if (it == kept->end() || PyUnicode_CompareWithASCIIString(it->second, name) != 0) {
        PyObject* s = PyUnicode_InternFromString(name);
        if (!s) throw py::error_already_set();
        if (it != kept->end()) Py_DECREF(it->second);
        it = kept->insert_or_assign(name, s).first;
    }
    return by_name(o, py::handle(it->second));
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
    if (p && p->body_over) return false;  // its own thread has ended the task's body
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
O new_start_semaphore() { return g_binsem_cls.get()(); }

void clean(H obj) {
    // the clean-up protocol in C++ while the object keeps a root's own CleanUp, else by name
    if (!obj.is_none()) basetypes2::call_clean_up(obj);
}
O set_condition(H task, H state) {
    return by_name(py::type::handle_of(task), NM("_CheckSetTaskCondition"))(task, state, py::arg("bSetOnly_") = true);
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

O plain_id_entry(TaskBoardImpl& t, H task_id, bool warn) {
    // A row looked up by a plain integer runs no Python code: the data mutex is taken only while
    // another thread holds it (the table is written under it with the GIL held, so a free mutex
    // means no change under way). A take that waits is a road of the host-ran count (the hold's).
    std::optional<MutexHold> md;
    if (!lockresb::mutex_uncontended(t.md)) md.emplace(t.md);
    if (t.tt.is_none()) return none();
    O row = item(t.tt, task_id);  // rows are never None
    if (row.is_none() && warn) report(false, ec::VUE_00027);
    return row;
}

O remembered_id_task(TaskBoardImpl& t, H task_id, const long long* known_id) {
    // The row is remembered only while no other thread holds the data mutex (as plain_id_entry
    // reads without it) and while the manager is in a set-up (its maps there).
    if (t.gen == 0 || !lockresb::mutex_uncontended(t.md)) return te_task(plain_id_entry(t, task_id, false));
    int overflow = 0;
    const long long id = known_id ? *known_id : PyLong_AsLongLongAndOverflow(task_id.ptr(), &overflow);
    if (overflow) return te_task(plain_id_entry(t, task_id, false));
    // One place per id: a row found there stands while no map was written since its look-up.
    TaskBoardImpl::IdRow& r = t.id_rows[static_cast<unsigned long long>(id) % TaskBoardImpl::kIdRows];
    if (r.task && r.id == id && r.writes == g_map_writes) return *r.task;
    const uint64_t writes = g_map_writes;  // (the count the look-up is made at)
    O row = plain_id_entry(t, task_id, false);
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
    // the rows read under the data mutex, in the table's order; their tasks asked once it is given back
    py::list rows;
    for (auto kv : py::reinterpret_borrow<py::dict>(t.tt)) rows.append(kv.second);
    md.reset();
    for (H row : rows) {
        O b = te_emblem(row);
        if (b.is_none() || !is(b, NM("isValid")) || !is(b, NM("isCoreTask")) || is(b, NM("isXTaskTask"))) continue;
        O sid = get(b, "fwSID");
        if (sid.is_none()) continue;
        if ((main && is(sid, NM("isSvcMain"))) || (tmr && is(sid, NM("isFwsTmrMgr"))))
            return py::reinterpret_borrow<O>(row);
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

/// Takes `entry` out of the connection map.
void forget_connection(TaskBoardImpl& t, H entry) {
    TaskEntry& e = entry_part(entry);
    if (e.kconn.is_none()) return;
    if (!t.xc.is_none() && item(t.xc, e.kconn).is(entry)) del(t.xc, e.kconn);
    e.kconn = none();
}

}  // namespace

namespace internal {

/// Whether `entry` still stands in the id map.
bool in_table(TaskBoardImpl& t, H entry) {
    const TaskEntry& e = entry_part(entry);
    return !e.kid.is_none() && item(t.tt, e.kid).is(entry);
}

/// Removes the keys under which `entry` stands (those that still hold it) from the maps.
void drop_entry(TaskBoardImpl& t, H entry) {
    const TaskEntry& e = entry_part(entry);
    unseat_row(entry);
    for (std::pair<H, H> mk : {std::pair<H, H>{t.tt, e.kid}, {t.tu, e.kuid}, {t.tn, e.kname}})
        if (!mk.second.is_none() && item(mk.first, mk.second).is(entry)) del(mk.first, mk.second);
    forget_connection(t, entry);
}

}  // namespace internal

namespace {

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

/// Drops the rows of engine tasks that are no longer valid (read in C++). Under `md`.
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

namespace internal {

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

}  // namespace internal

namespace internal {

void purge_asked_rows(H self) {
    TaskBoardImpl& t = part(self);
    py::list others;
    {
        MutexHold md(t.md);
        if (t.nx.is_none()) return;
        others = t.nx;
        t.nx = py::list();
    }
    py::list valid, invalid;
    for (H entry : others) {
        if (!in_table(t, entry)) continue;  // a row removed meanwhile leaves the list
        O task = te_task(entry);
        (task.is_none() || !is(task, NM("isValid")) ? invalid : valid).append(entry);
    }
    MutexHold md(t.md);
    if (t.nx.is_none()) return;
    for (H entry : valid)
        if (in_table(t, entry)) t.nx.cast<py::list>().append(entry);
    for (H entry : invalid)
        if (in_table(t, entry)) drop_entry(t, entry);
}

RowFacts read_row_facts(H self, H task) {
    RowFacts f;
    f.id = get(task, "dtaskUID");
    f.uid = get(task, "threadUID");
    f.name = get(task, "dtaskName");
    f.native = native_validity(task) >= 0;
    O badge = get(task, "taskEmblem");
    f.xtask = !badge.is_none() && is(badge, NM("isDrivingXTask"));
    f.hand_delegate = lcdelegateclient::pc_is_lc_delegate_mode_normal(self, part(self)) &&
                      instance(task, lcdelegateclient::client_type());
    // a replaced __init__ of the row's class runs here, before any of the manager's mutexes
    if (!g_entry_members.type_keeps(g_entry_cls.get(), NativeMembers::bit(0))) f.entry = g_entry_cls.get()(task);
    return f;
}

void hand_delegate(H self, H task, const RowFacts& f) {
    if (f.hand_delegate && !acoretask::exact_set_lc_delegate(task, self))
        call_by_name(task, NM("_PcSetLcDelegate"), self);
}

bool add_row(H self, H task, const RowFacts& f) {
    TaskBoardImpl& t = part(self);
    O entry = f.entry ? f.entry : new_entry(task);  // (a replaced __init__ of the row's class runs before the mutex)
    MutexHold md(t.md);
    if (t.tt.is_none()) return false;
    if (in(t.tt, f.id)) {
        report(true, ec::VFE_00287);
        return false;
    }
    TaskEntry& e = entry_part(entry);
    e.kid = f.id;
    note_map_write();
    t.tt[f.id] = entry;
    e.kuid = f.uid;
    O displaced = item(t.tu, e.kuid);
    if (!displaced.is_none()) unseat_row(displaced);
    note_map_write();
    t.tu[e.kuid] = entry;
    seat_row(t, entry);
    record_own_row(entry);  // a thread enclosed: the calling thread's own row
    if (!in(t.tn, f.name)) {
        note_map_write();
        t.tn[f.name] = entry;
        e.kname = f.name;
    }
    e.native = f.native;
    e.xtask = f.xtask;
    if (!e.native) {
        t.nx.cast<py::list>().append(entry);
        t.xw.cast<py::list>().append(entry);
    } else if (e.xtask) {
        watch_connection(t, entry, task);
    }
    purge_invalid(t);
    // the new row is purged like any other (a task registered after its clean-up)
    if (e.native && in_table(t, entry) && !task_valid(task)) drop_entry(t, entry);
    return true;
}

}  // namespace internal

bool add_to_table(H self, H task) {
    if (!acoretask::is_abs_core_task(task)) {
        report(true, ec::VFE_00286);
        return false;
    }
    if (is_invalid(part(self))) return false;
    // What the row notes of the task, and the hand-over of the manager's lifecycle delegate, are
    // asked before the data mutex is taken (a task or proxy of another class answers by name).
    const RowFacts f = read_row_facts(self, task);
    hand_delegate(self, task, f);
    if (!add_row(self, task, f)) return false;
    purge_asked_rows(self);
    return true;
}

namespace internal {

RowKeys row_keys(H task) {
    RowKeys k;
    k.valid = is(task, NM("isValid"));
    if (k.valid) k.id = get(task, "dtaskUID"), k.uid = get(task, "threadUID"), k.name = get(task, "dtaskName");
    return k;
}

bool remove_keyed(H self, H task, const RowKeys& k) {
    TaskBoardImpl& t = part(self);
    if (!acoretask::is_abs_core_task(task)) {
        report(true, ec::VFE_00288);
        return false;
    }
    if (!k.valid) return false;
    const O &id = k.id, &uid = k.uid, &name = k.name;
    MutexHold md(t.md);
    if (t.tt.is_none()) return false;
    // (the keys were read before: the row under the id must still be the task's)
    if (!in(t.tt, id) || !te_task(item(t.tt, id)).is(task)) return false;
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

}  // namespace internal

bool remove_from_table(H self, H task) {
    if (!acoretask::is_abs_core_task(task)) {
        report(true, ec::VFE_00288);
        return false;
    }
    return remove_keyed(self, task, row_keys(task));  // the task asked before the data mutex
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
    if (!acoretask::exact_set_fw_api_bookmark(task, bookmark)) call_by_name(task, NM("_SetFwApiBookmark"), bookmark);
    return task;
}

// --- clean-up ------------------------------------------------------------------------------------

bool clean_up_task_instance(H self, H task, bool ignore_cease_mode, py::list* later) {
    auto clean_now_or_later = [later](H o) {
        if (!later)
            clean(o);
        else if (!o.is_none())
            later->append(o);
    };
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
        clean_now_or_later(task);
        clean_now_or_later(unit);
    }
    clean_now_or_later(conn);
    return true;
}

void hmpcu(H self) {
    TaskBoardImpl& t = part(self);
    if (is_invalid(t)) return;
    // Without the data mutex: the clean-ups run the tasks' own code, and each removal from the
    // table takes the mutex itself. Copy and empty in one step under the GIL: an append from
    // another thread lands either in the copy or in the emptied list, never in between, so each
    // task listed is worked off by one caller.
    PyObject* lst = g_pending.ptr();
    O copy = py::reinterpret_steal<O>(PyList_GetSlice(lst, 0, PyList_GET_SIZE(lst)));
    if (!copy || PyList_SetSlice(lst, 0, PyList_GET_SIZE(copy.ptr()), nullptr) < 0) throw py::error_already_set();
    // A task may stand in the list more than once (the list is appended to without a search): each
    // is worked off once.
    std::unordered_set<PyObject*> seen;
    for (H task : copy)
        if (seen.insert(task.ptr()).second && taskboard::task_valid(task)) clean_up_task_instance(self, task, false);
}

// --- enclosing and the current task ---------------------------------------------------------------

namespace {

/// The framework thread that encloses the calling thread, already in the table (`found`: the row
/// stands; None with a report when its task is no framework thread), or None when it has no row.
O enclosed_already(H self, H cur, bool& found) {
    O row = get_table_entry(self, none(), cur, true);
    found = !row.is_none();
    if (!found) return none();
    O task = te_task(row);
    if (instance(task, core_thread_class())) return task;
    report(true, ec::VFE_00311);
    return none();
}

}  // namespace

O enclose_cur_thread(H self, bool auto_enclosed, bool skip_check) {
    TaskBoardImpl& t = part(self);
    std::optional<MutexHold> ma(std::in_place, api_hold(t));
    O cur = taskkit::cur_thread();
    bool found = false;
    if (!skip_check) {
        O task = enclosed_already(self, cur, found);
        if (found) return task;
    }
    O result = none(), held = none();
    // The thread class's creation (by name: a replaced one is the application's code) runs with
    // the API mutex given back; the calling thread's row is read again once it is taken again.
    ma->give();
    O thrd = none();
    try {
        thrd = call_by_name(core_thread_class(), NM("_CreateThread"), py::arg("enclHThrd_") = cur,
                            py::arg("bAEnclHThrd_") = auto_enclosed, py::arg("bASEnclHThrd_") = false);
    } catch (py::error_already_set& e) {
        if (!is_foreign_exception(e)) throw;
        if (!taskboard::ttaskboard())
            report(true, ec::VFE_00312);
        else
            held = wrap_exception(e);
    }
    if (!thrd.is_none()) {
        // what the row notes, and the delegate's hand-over, before the mutexes (as add_to_table)
        const bool framework_task = acoretask::is_abs_core_task(thrd);
        RowFacts facts;
        if (framework_task && !is_invalid(t)) {
            facts = read_row_facts(self, thrd);
            hand_delegate(self, thrd, facts);
        }
        ma.emplace(api_hold(t));
        O task = skip_check ? none() : enclosed_already(self, cur, found);
        if (found || is_invalid(t) || !(framework_task ? add_row(self, thrd, facts) : add_to_table(self, thrd))) {
            ma->give();
            clean(thrd);
            return found ? task : none();
        }
        result = thrd;
        ma->give();
        purge_asked_rows(self);
    }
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
    rv::assert_gil_held();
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

OwnRowScope::~OwnRowScope() {
    rv::assert_gil_held();
    set_own_row(nullptr);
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
