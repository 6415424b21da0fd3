// Task manager: the pre-checks of executable requests (and the purge of disconnected application
// tasks they begin with), the admission of application tasks' starts, the start of a task
// instance and the creation and start of profiled tasks and threads.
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
using namespace internal;

// --- pre-checks --------------------------------------------------------------------------------------

void note_ut_disconnected(H conn) {
    rv::assert_gil_held();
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
    // The rows to look at are taken under the data mutex; their tasks and connections are asked
    // once it is given back (by name for any but an engine connection), and the rows found
    // disconnected are dropped under it again, each only while it still stands.
    py::list candidates;
    {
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
        for (H entry : rows) {
            if (!in_table(t, entry)) continue;
            t.xw.cast<py::list>().append(entry);
            candidates.append(entry);
        }
        // a connection may be noted twice (its mirror's disconnection, its clean-up)
        std::unordered_set<PyObject*> seen;
        for (H entry : rows) seen.insert(entry.ptr());
        for (H conn : noted) {
            if (t.xc.is_none()) break;
            O entry = item(t.xc, conn);
            if (entry.is_none() || !seen.insert(entry.ptr()).second) continue;
            candidates.append(entry);
        }
    }
    py::list gone;
    for (H entry : candidates)
        if (row_disconnected(t, entry)) gone.append(entry);
    if (py::len(gone) == 0) return;
    py::list ended;
    {
        MutexHold md(t.md);
        if (t.tt.is_none()) return;
        for (H entry : gone) {
            if (!in_table(t, entry)) continue;
            ended.append(te_task(entry));
            drop_entry(t, entry);
        }
    }
    // A task that has ended goes to the deferred clean-up: with its row gone nothing else would
    // clean it up (its join, which releases it, is left out when the task ended before it), and
    // its runnable, which holds the connection and through it the user task, would outlive it.
    // Appended without a search of the list (the clean-up works off each task once).
    py::list pending = g_pending.get().cast<py::list>();
    for (H task : ended)
        if (is(task, NM("isStarted")) && is(task, NM("isTerminated"))) pending.append(task);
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

/// __HelperB: the start-by-id check. The rows are read under the API mutex; their tasks are asked,
/// and a refusal formatted, once it is given back (a task's members and text run its own code).
bool check_start_by_id(H self, H tsk_id) {
    TaskBoardImpl& t = part(self);
    MutexHold ma = api_hold(t);
    O row = get_table_entry(self, tsk_id, none(), true);
    O cur_row = row.is_none() ? none() : get_cur_table_entry(self, false);
    ma.give();
    if (row.is_none()) {
        report(true, ec::VFE_00298);
        return false;
    }
    O inst = te_task(row);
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

}  // namespace

namespace internal {

/// Whether the start of `task` is under way (listed).
bool start_listed(const TaskBoardImpl& t, H task) {
    if (t.st.is_none()) return false;
    O key = start_key(task);
    PyObject* cur = PyDict_GetItemWithError(t.st.ptr(), key.ptr());
    if (!cur && PyErr_Occurred()) throw py::error_already_set();
    return cur == task.ptr();
}

CallerRow caller_row(H self, std::optional<MutexHold>& ma, H caller, bool encloses) {
    TaskBoardImpl& t = part(self);
    CallerRow r;
    r.row = get_table_entry(self, none(), caller, false);
    while (encloses && !r.row.is_none()) {
        ma->give();
        O task = te_task(r.row);
        const bool aencl = !task.is_none() && is(task, NM("isAutoEnclosed"));
        RowKeys keys = aencl ? row_keys(task) : RowKeys{};
        ma.emplace(api_hold(t));
        O again = get_table_entry(self, none(), caller, false);
        if (again.is(r.row)) {
            r.refuses = !aencl;
            r.keys = std::move(keys);
            break;
        }
        r.row = again;
    }
    return r;
}

}  // namespace internal

namespace {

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

namespace {

/// admit_start for a task whose driving of an application task the caller read (no Python code).
bool admit_start_as(TaskBoardImpl& t, H task, bool xtask) {
    if (!xtask || start_listed(t, task)) return true;
    O key = start_key(task);
    // Read and written without a Python call in between: one step for every other thread, the
    // coordinated stop's closing of the starts included.
    if (t.st.is_none() || t.sx) return false;
    if (PyDict_SetItem(t.st.ptr(), key.ptr(), task.ptr()) < 0) throw py::error_already_set();
    return true;
}

}  // namespace

bool admit_start(H self, H task) {
    rv::assert_gil_held();
    TaskBoardImpl& t = part(self);
    if (start_listed(t, task)) return true;
    return admit_start_as(t, task, drives_xtask(task));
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

/// The async start's claim of the start under way (TaskBoardImpl::start_turn, with the task it
/// starts): made under the API mutex, ended on every way out of the start (its waiters woken).
class StartGate {
public:
    explicit StartGate(TaskBoardImpl& t) : t_(t), claim_(t.start_turn) {}
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;
    ~StartGate() {
        try {
            open();
        } catch (std::exception&) {
            PyErr_Clear();
        }
    }
    void claim(H task) {
        claim_.claim();
        t_.gate_task = py::reinterpret_borrow<O>(task);
    }
    void open() {
        if (!claim_.claimed()) return;
        O task = std::move(t_.gate_task);  // its reference goes after the gate is open
        t_.gate_task = none();
        claim_.end();  // (the threads that waited for this start pass before any that comes later)
    }

private:
    TaskBoardImpl& t_;
    TurnClaim claim_;
};

/// The start's decision: the given pre-check (updated, asked by name), or the decision a new one
/// would make.
ataskact::OpDecision start_decision(H task, H given) {
    if (given.is_none()) return {O(), ataskact::decide(g_op_start, get(task, "_tskState"), get(task, "_dHThrd"), true)};
    return {get_task_op_pre_check(task, g_op_start, given)};
}

}  // namespace

namespace {
/// api_hold's way through the start under way: the starting thread's own (nested) and that of the
/// started task's own host thread, read before the API mutex, go through it.
struct ApiSteps : TurnSteps {
    TaskBoardImpl& t;
    O passed;  // the task under start whose own host thread the calling thread is
    explicit ApiSteps(TaskBoardImpl& board) : t(board) {}
    static constexpr bool kReads = true;
    void read() {
        O task = t.gate_task;
        if (!task.is_none() && !task.is(passed) && is_cur_thread(get(task, "dHThrd"))) passed = task;
    }
    bool passes(MutexHold&) { return passed && t.gate_task.is(passed); }
};
}  // namespace

MutexHold api_hold(TaskBoardImpl& t) {
    ApiSteps steps(t);
    return take_clear_of_turn(
        t.start_turn, [&t] { return MutexHold(t.ma); }, steps);
}

bool start_task_inst(H self, MutexHold ma, H task, H pcheck, bool cleanup_on_failure, H caller) {
    TaskBoardImpl& t = part(self);
    // Under the API mutex: the start is claimed as the one under way (a start made within the
    // start under way, on its own thread or the started task's, is not: it uses a handshake of
    // its own) and the calling thread's row is read. The task and its parts are asked, started
    // and waited for once the mutex is given back.
    StartGate gate(t);
    const bool nested = t.start_turn.under_way();
    if (!nested) gate.claim(task);
    O row = caller ? get_table_entry(self, none(), caller, false) : get_cur_table_entry(self, false);
    ma.give();
    if (!admit_start(self, task)) {
        // The coordinated stop has begun: the start is refused, as a start that does not apply.
        // (the row removed under the data mutex alone: the start under way keeps the manager's
        // other operations out; the task's release runs its own code once the gate is open)
        if (cleanup_on_failure) remove_from_table(self, task);
        gate.open();
        if (cleanup_on_failure) clean(task);
        hmpcu(self);
        return false;
    }
    const AdmittedStart admitted{self, task};
    bool result = false;
    {
        // Without a given pre-check the start is decided as a new pre-check of the task's state
        // and host thread decides it (ataskact::decide, with its report), without building one;
        // a given pre-check is updated and asked.
        const ataskact::OpDecision pc = start_decision(task, pcheck);
        if (pc.settled()) {
            result = cleanup_on_failure ? false : pc.ignorable();
            if (cleanup_on_failure) remove_from_table(self, task);
            gate.open();
            if (cleanup_on_failure) clean(task);
            hmpcu(self);
            return result;
        }
        const bool async = pc.asynchronous();
        // A synchronous task runs on the calling thread: the other operations go on meanwhile.
        if (!async) gate.open();
        O sem = none();
        if (!is(task, NM("isEnclosingPyThread"))) sem = nested ? new_start_semaphore() : t.s;
        O cur = te_task(row), wrapped = none();
        std::unique_ptr<py::error_already_set> rethrow;
        try {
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
        // Closing steps: on every way out of the start. The wait for the semaphore is no take the
        // calling task holds afterwards, so the guard does not book it: a booking left to that
        // task would be given back when it ends, into the handshake of a later start.
        if (result && !sem.is_none()) lockresb::take_unbooked(sem);
        if (nested && !sem.is_none()) clean(sem);
        if (!wrapped.is_none()) result = false;
        const bool drop = !result && cleanup_on_failure && is(task, NM("isValid"));
        if (drop) remove_from_table(self, task);
        gate.open();
        if (drop) clean(task);
        if (!wrapped.is_none()) handle_qvx_base_xcp(self, wrapped, false, cur);
        if (rethrow) throw std::move(*rethrow);
    }
    hmpcu(self);
    return result;
}

// --- creation ------------------------------------------------------------------------------------

namespace {

/// What a creation and start reads of the new task before it takes the API mutex again (its
/// members may run its own code): whether it encloses a thread, whether it starts of itself (an
/// enclosing task without an explicit `start`), whether it drives an application task.
struct MadeFacts {
    bool encloses = false, auto_start = false, xtask = false;
};

MadeFacts read_made(H task, H start, const RowFacts& facts) {
    MadeFacts m;
    m.encloses = is(task, NM("isEnclosingPyThread"));
    m.auto_start = m.encloses && start.is_none() && is(task, NM("isAutoStartEnclHThrdEnabled"));
    // (a task of another class is refused as its row would enter)
    m.xtask = acoretask::is_abs_core_task(task) && facts.xtask;
    return m;
}

/// Runs `make` (the task class's creation: a replaced one is the application's code) with the API
/// mutex given back, reads there what the new task's row notes and hands it the manager's
/// lifecycle delegate (both may ask it by name), reads `made` of it (read_made), and takes the
/// mutex again. A foreign exception of the creation is handed to the manager's failure handling
/// (None is answered, the mutex not taken again); any other passes.
template <class Make>
O create_outside(H self, std::optional<MutexHold>& ma, H cur_task, RowFacts& facts, H start, MadeFacts& known,
                 Make make) {
    TaskBoardImpl& t = part(self);
    ma->give();
    O made = none();
    try {
        made = make();
    } catch (py::error_already_set& e) {
        if (!is_foreign_exception(e)) throw;
        handle_qvx_base_xcp(self, wrap_exception(e), false, cur_task);
        return none();
    }
    if (made.is_none()) return made;
    if (acoretask::is_abs_core_task(made)) {
        facts = read_row_facts(self, made);
        hand_delegate(self, made, facts);
    }
    known = read_made(made, start, facts);
    ma.emplace(api_hold(t));
    return made;
}

/// Releases `old`, the task whose row the new task of the calling thread `caller` replaces (its
/// row removed already), with the API mutex given back (its clean-up runs its own code), and
/// takes the mutex again: false where a row for the calling thread entered the table meanwhile
/// (the new task is then refused).
bool release_replaced(H self, std::optional<MutexHold>& ma, H old, H caller) {
    ma->give();
    clean(old);
    ma.emplace(api_hold(part(self)));
    return get_table_entry(self, none(), caller, false).is_none();
}

/// add_row for a task made by create_outside (a task that is no framework task is refused with
/// add_to_table's report).
bool add_made(H self, H task, const RowFacts& facts) {
    if (!acoretask::is_abs_core_task(task)) return add_to_table(self, task);
    return add_row(self, task, facts);
}

}  // namespace

O create_start_profiled_task(H self, H profile, H start, H pcheck) {
    TaskBoardImpl& t = part(self);
    if (!instance(profile, g_task_profile) || !is(profile, NM("isValid"))) {
        report(true, ec::VFE_00301);
        return none();
    }
    const bool encloses = is(profile, NM("isEnclosingPyThread"));
    std::optional<MutexHold> ma(std::in_place, api_hold(t));
    O caller = taskkit::cur_thread();  // asked once: the start below looks up its row again
    CallerRow cur = caller_row(self, ma, caller, encloses);
    if (cur.refuses) {
        ma->give();
        report(true, ec::VFE_00302);
        return none();
    }
    RowFacts facts;
    MadeFacts known;
    O task = create_outside(self, ma, te_task(cur.row), facts, start, known,
                            [&] { return core_task_class().attr("_CreateTask")(py::arg("fwtPrf_") = profile); });
    if (task.is_none()) return none();
    // The calling thread's row is read again: it may have changed while the mutex was given back.
    cur = caller_row(self, ma, caller, encloses);
    if (cur.refuses) {
        ma->give();
        report(true, ec::VFE_00302);
        clean(task);
        return none();
    }
    O replace = encloses ? cur.row : none();
    const bool do_start = (start.ptr() == Py_True) || known.auto_start;
    // A task to be started is admitted before it replaces a row or enters the table: the
    // coordinated stop never finds it there without its start counted.
    if (do_start && !admit_start_as(t, task, known.xtask)) {
        ma->give();
        clean(task);
        return none();
    }
    if (!replace.is_none()) {
        O old = te_task(replace);
        if (!remove_keyed(self, old, cur.keys) || !release_replaced(self, ma, old, caller)) {
            ma->give();
            report(true, ec::VFE_00303);
            end_start(self, task);
            clean(task);  // the new task is registered nowhere: it is released here
            return none();
        }
    }
    if (!add_made(self, task, facts)) {
        ma->give();
        end_start(self, task);
        clean(task);
        return none();
    }
    if (!do_start) {
        ma->give();
        purge_asked_rows(self);
        return task;
    }
    const bool started = start_task_inst(self, std::move(*ma), task, pcheck, true);
    purge_asked_rows(self);
    return started ? task : none();
}

O create_start_thread(H self, H profile, H ut_conn, H task_name, H encl_thrd, H start, H target, H args, H kwargs,
                      H attrs, H pcheck) {
    TaskBoardImpl& t = part(self);
    const bool encloses = profile.is_none() ? !encl_thrd.is_none() : is(profile, NM("isEnclosingPyThread"));
    std::optional<MutexHold> ma(std::in_place, api_hold(t));
    O caller = taskkit::cur_thread();  // asked once: the start below looks up its row again
    CallerRow cur = caller_row(self, ma, caller, encloses);
    if (cur.refuses) {
        ma->give();
        report(true, ec::VFE_00309);
        return none();
    }
    // the engine's own class in C++, any other by name
    RowFacts facts;
    MadeFacts known;
    O thrd = create_outside(self, ma, te_task(cur.row), facts, start, known, [&] {
        O made = corethread::create_thread_direct(core_thread_class(), profile, ut_conn, task_name, encl_thrd,
                                                  py::bool_(false), target, args, kwargs, attrs);
        if (made) return made;
        return core_thread_class().attr("_CreateThread")(
            py::arg("fwthrdPrf_") = profile, py::arg("utaskConn_") = ut_conn, py::arg("taskName_") = task_name,
            py::arg("enclHThrd_") = encl_thrd, py::arg("bASEnclHThrd_") = false, py::arg("thrdTgtCIF_") = target,
            py::arg("args_") = args, py::arg("kwargs_") = kwargs, py::arg("tpAttrs_") = attrs);
    });
    if (thrd.is_none()) return none();
    // The calling thread's row is read again: it may have changed while the mutex was given back.
    cur = caller_row(self, ma, caller, encloses);
    if (cur.refuses) {
        ma->give();
        report(true, ec::VFE_00309);
        clean(thrd);
        return none();
    }
    O replace = encloses ? cur.row : none();
    const bool do_start = known.encloses && start.is_none() ? known.auto_start : (!start.is_none() && truth(start));
    // admitted before it replaces a row or enters the table (as a task above)
    if (do_start && !admit_start_as(t, thrd, known.xtask)) {
        ma->give();
        clean(thrd);
        return none();
    }
    if (!replace.is_none()) {
        O old = te_task(replace);
        if (!remove_keyed(self, old, cur.keys) || !release_replaced(self, ma, old, caller)) {
            ma->give();
            report(true, ec::VFE_00310);
            end_start(self, thrd);
            clean(thrd);  // the new thread is registered nowhere: it is released here
            return none();
        }
    }
    if (!add_made(self, thrd, facts)) {
        ma->give();
        end_start(self, thrd);
        clean(thrd);
        return none();
    }
    if (!do_start) {
        ma->give();
        purge_asked_rows(self);
        return thrd;
    }
    const bool started = start_task_inst(self, std::move(*ma), thrd, pcheck, true, caller);
    purge_asked_rows(self);
    return started ? thrd : none();
}

}  // namespace rv::taskboardimpl
