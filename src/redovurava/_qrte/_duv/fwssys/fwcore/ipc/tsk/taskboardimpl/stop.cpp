// Task manager: the stop of one task and of all tasks, the coordinated stop (it asks every task
// to stop and waits, within its bound, for them and for the application tasks' starts under way)
// and the join of a task.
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

// --- stop ----------------------------------------------------------------------------------------

O stop_task_by_id(H self, H task_id, bool cancel, bool remove, H pcheck, H cur_task, bool lock_api) {
    TaskBoardImpl& t = part(self);
    if (!basekit::is_instance(task_id, host("builtins", "int"), true)) return none();
    O task;
    {
        // The API mutex (taken once a start under way has ended) over the row's look-up; the task
        // is asked, its pre-check made and its stop requested once it is given back (their own
        // code): the task's own API mutex orders its stop against its start and join.
        MutexHold ma = lock_api ? api_hold(t) : MutexHold(none());
        task = te_task(get_table_entry(self, task_id, none(), false));
    }
    if (task.is_none()) return none();
    O tid_ = py::reinterpret_borrow<O>(task_id);
    if (is(task, NM("isAutoEnclosed"))) {
        // An auto-enclosed thread has no stop of its own: it is marked done and released.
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
    // (the manager's semaphore handed over as the stop's; the manager neither takes nor gives it)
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
    py::list stop_ids, cleanup_ids, rows, keep;
    {
        MutexHold md(t.md);
        if (t.tt.is_none() || py::len(t.tt) == 0) return result;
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
        for (H id : ids) rows.append(py::make_tuple(id, item(t.tt, id)));
    }
    // The rows' tasks are asked once the data mutex is given back (their members may run their
    // own code); a row that leaves the table meanwhile is passed over by the stop and the
    // clean-up below, which look each id up again.
    for (H pair : rows) {
        H id = PyTuple_GET_ITEM(pair.ptr(), 0), entry = PyTuple_GET_ITEM(pair.ptr(), 1);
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
    for (H id : stop_ids) {
        stop_task_by_id(self, id, false, false, none(), none(), false);
        // A task whose stop was refused is cleaned up too: one that still runs is then answered
        // with those that have not ended, so that the shutdown joins it within its bound or
        // reports it left behind instead of passing it over.
        if (cleanup_stopped) cleanup_ids.append(id);
    }
    if (py::len(cleanup_ids) == 0) return result;
    py::list tasks;  // the tasks still in the table, read under the data mutex
    std::unordered_set<PyObject*> listed;
    {
        MutexHold md(t.md);
        for (H id : cleanup_ids) {
            // An id may have left the table since the walk (a task that detached itself, or an
            // auto-enclosed thread listed twice): it is passed over.
            if (t.tt.is_none() || !in(t.tt, id)) continue;
            O task = te_task(item(t.tt, id));
            if (!task.is_none() && listed.insert(task.ptr()).second) tasks.append(task);
        }
    }
    // asked and released once the mutex is given back: their code reaches child processes
    for (H task : tasks) {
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
    // The forcing task is asked before the data mutex is taken, and marked failed on its own
    // thread once the mutex is given back, before any task is asked: its change (its own code,
    // which may replace the engine's) and the change's report (which asks the manager's proxy
    // information, taking the data mutex) run with no lock of the manager held.
    O frc_id = none();
    bool mark_failed = false;
    if (!frc.is_none() && is(frc, NM("isValid")) && !is(frc, NM("isFailed"))) {
        frc_id = get(frc, "dtaskUID");
        mark_failed = !is(frc, NM("isAborting")) && is_cur_thread(get(frc, "dHThrd"));
    }
    // Under the data mutex: the admission closed, the starts under way and the table's rows read;
    // the tasks are asked once it is given back (their members may run their own code). A start
    // admitted before stays listed until it is over, so start_listed answers for it below.
    O listed;
    py::list rows;
    {
        MutexHold md(t.md);
        // From here on no application task's start is admitted (admit_start); the starts admitted
        // are awaited, and what they started is stopped once they are over.
        t.sx = true;
        listed = t.st.is_none() ? O(py::list()) : py::reinterpret_steal<O>(PyDict_Values(t.st.ptr()));
        if (!listed) throw py::error_already_set();
        if (!t.tt.is_none()) {
            py::list ids = py::list(t.tt);
            ids.attr("sort")(py::arg("reverse") = true);
            for (H id : ids) rows.append(item(t.tt, id));
        }
    }
    if (mark_failed) set_condition(frc, g_st_failed);
    for (H task : listed) {
        if (!frc_id.is_none() && frc_id.equal(get(task, "dtaskUID"))) continue;
        // A start on the calling thread (its task's pre-run asked for the stop) cannot end
        // while this thread waits for it.
        if (is_cur_thread(get(task, "dHThrd"))) continue;
        w.starting.append(task);
    }
    for (H entry : rows) {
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
    // A task that left its pending state: cleaned up once it has ended.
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
            // no lock: the tasks are asked and released as they are (the list of starts under
            // way changes with the GIL held, a row's removal takes the data mutex itself)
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
        {
            // the row's look-up under the API mutex; the task asked once it is given back
            MutexHold ma = api_hold(t);
            task = te_task(get_table_entry(self, task_id, none(), false));
        }
        if (task.is_none() || !is(task, NM("isValid"))) return true;
        pc = get_task_op_pre_check(task, g_op_join, pcheck);
        if (pc.is_none()) return true;  // cleaned up meanwhile, as an invalid task above
        if (is(pc, NM("isNotApplicable")) || is(pc, NM("isIgnorable"))) {
            answer = is(pc, NM("isIgnorable"));
            if (pcheck.is_none()) clean(pc);
            // An ignorable join of a task whose own host thread is still finishing waits for that
            // thread's end (bounded by the caller's timeout).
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

}  // namespace rv::taskboardimpl
