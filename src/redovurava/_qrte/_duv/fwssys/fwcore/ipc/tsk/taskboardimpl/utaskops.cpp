// Task manager: the user-task operations of _TaskBoardImpl (start, stop and join of user tasks,
// the profiles of application tasks, the lifecycle binding of the manager).
//
// The user-task operations share one frame: availability, the connection's type and state,
// then a guarded section during which the calling task carries the request's API bookmark.
// The bookmark is cleared on every way out (also when a framework exception is raised again,
// when the request pre-check refuses, and when the handling of a wrapped exception raises).
// None of them takes a lock of its own: the machinery they call takes `ma` and `md`.
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethreadprf.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::taskboardimpl {
namespace {

using O = py::object;
using H = py::handle;

/// An interned attribute name, made once per spelling.
Kept g_utconn, g_monitor, g_client, g_bm, g_rights, g_task_prf, g_thread_prf, g_app_rbl;

O get(H o, H name) { return getattr_or_none(o, name); }
void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }
O ecode(ec::Code code) { return py::reinterpret_borrow<O>(coreerrorcodes::code(code)); }
bool isinst(H o, H cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
/// The bookmark member `name` (a literal of a call site) of the kept enumeration: found once per
/// name and kept (the members live as long as their class).
O bookmark(const char* name) {
    static auto* found = new std::vector<std::pair<const char*, PyObject*>>();  // process lifetime
    for (const auto& [n, m] : *found)
        if (n == name) return py::reinterpret_borrow<O>(m);
    O m = g_bm.get().attr(name);
    found->emplace_back(name, O(m).release().ptr());
    return m;
}
O text(tid::Id id) { return coretdbengine::get_text(id); }

/// The private operations of the machinery, called by their private names on the manager.
O priv_op(H self, const char* name) { return self.attr(mangle("_TaskBoardImpl", name).c_str()); }

/// The guarded section of a user-task operation. `body(cur)` runs with the calling task `cur`
/// (enclosed first when its thread has none) carrying the bookmark `bm`. A framework exception
/// is raised again and an interrupt, an exit request or the exception of the application's
/// signal handler passes on, each after the bookmark is
/// cleared; any other exception is wrapped and handed to the manager's handling. Answers
/// whether the body ran to its end.
bool guarded(H self, const char* bm, const std::function<void(H)>& body) {
    // the class's own machinery in C++, anything else by its private name
    const bool own = keeps_utask_machinery(self);
    auto mark = [&](H id, H cur_task) -> O {
        if (own) return bookmark_cur_task(self, id, cur_task);
        return priv_op(self, "__BookmarkCurTask")(id, py::arg("curTask_") = cur_task);
    };
    O cur = py::none();
    std::optional<py::error_already_set> pending;
    O wrapped = py::none();
    bool completed = false;
    try {
        as_host_error([&] {
            cur = mark(bookmark(bm), py::none());
            body(cur);
            completed = true;
        });
    } catch (py::error_already_set& e) {
        if (raised_by_signal_handler(e)) {
            pending.emplace(std::move(e));  // the application's own, for its caller
        } else if (is_fw_exception(e)) {
            const bool again = own ? check_for_reraise(self, e.value())
                                   : truth(priv_op(self, "__CheckForReraiseQvxException")(e.value()));
            if (again) pending.emplace(std::move(e));
        } else if (is_foreign_exception(e)) {
            wrapped = wrap_exception(e);
        } else {
            pending.emplace(std::move(e));
        }
    }
    auto clear_bookmark = [&] {
        if (!cur.is_none()) mark(bookmark("eNA"), cur);
    };
    if (!wrapped.is_none()) {
        try {
            if (own)
                handle_qvx_base_xcp(self, wrapped, false, cur);
            else
                priv_op(self, "__HandleQvxBaseXcp")(wrapped, py::arg("curTask_") = cur);
        } catch (...) {
            clear_bookmark();
            throw;
        }
    }
    clear_bookmark();
    if (pending) throw std::move(*pending);
    return completed;
}

// ---------------------------------------------------------------------------------------
// Start, stop and join of user tasks

O create_xtask_profile(H utConn_, H enclHThrd_, H profileAttrs_);

/// Whether a shutdown is under way (the reports of a failed start are left out then).
bool shutdown_under_way() { return ssyscommons::shutdown_initiated(); }

O start_utask(H self, H utConn_, H tskOpPCheck_) {
    if (is_api_not_available(self)) return py::bool_(false);
    if (!isinst(utConn_, g_utconn)) {
        report(ec::VFE_00266);
        return py::bool_(false);
    }
    if (!is(utConn_, NM("_isUTConnected"))) {
        report(ec::VFE_00267);
        return py::bool_(false);
    }
    bool result = false;
    guarded(self, "eXTaskApiRequestStart", [&](H) {
        O tid = get(utConn_, NM("_taskUID"));
        O cfg = get(utConn_, NM("_taskConfig"));
        // a task to be created runs in this thread when its configuration says so (asked once)
        const bool sync_new = tid.is_none() && is(cfg, NM("isSyncTask"));
        O thrd = sync_new ? taskkit::cur_thread() : O(py::none());
        const bool own = keeps_utask_machinery(self);
        if (!(own ? precheck_executable_request(self, tid, py::none(), thrd)
                  : truth(priv_op(self, "__PrecheckExecutableRequest")(
                        py::arg("tskID_") = tid, py::arg("aprofile_") = py::none(), py::arg("enclPyThrd_") = thrd))))
            return;
        if (!tid.is_none()) {
            result = start_known_task(self, tid, tskOpPCheck_);
            return;
        }
        O encl = sync_new ? thrd : O(py::none());
        O profile = own ? create_xtask_profile(utConn_, encl, py::none())
                        : priv_op(self, "__CreateXTaskProfile")(utConn_, py::arg("enclHThrd_") = encl,
                                                                py::arg("profileAttrs_") = py::none());
        O task = py::none();
        if (!profile.is_none()) {
            if (is(profile, NM("isTaskProfile")))
                task = create_start_profiled_task(self, profile, py::bool_(true), tskOpPCheck_);
            else
                task = create_start_thread(self, profile, py::none(), py::none(), py::none(), py::bool_(true),
                                           py::none(), py::none(), py::none(), py::none(), tskOpPCheck_);
        }
        result = !task.is_none();
        if (shutdown_under_way()) return;
        auto empty = [] { return basetypes::common_defines().attr("_STR_EMPTY"); };  // for a report only
        if (!result)
            logfront::log_error_ec(ecode(ec::UE_00274), text(tid::eLogMsg_TaskBoard_TID_018).attr("format")(empty()));
        else if (is(task, NM("isFailed")))
            logfront::log_error_ec(ecode(ec::UE_00275), text(tid::eLogMsg_TaskBoard_TID_019).attr("format")(empty()));
    });
    return py::bool_(result);
}

O stop_utask(H self, H utConn_, H bCancel_, H bCleanupDriver_, H tskOpPCheck_) {
    if (is_api_not_available(self)) return py::bool_(false);
    if (!isinst(utConn_, g_utconn)) {
        report(ec::VFE_00271);
        return py::bool_(false);
    }
    if (!is(utConn_, NM("_isUTConnected"))) {
        report(ec::VFE_00272);
        return py::bool_(false);
    }
    bool tid_read = false;
    O tid = py::none(), answer = py::none();
    guarded(self, "eXTaskApiRequestStop", [&](H cur) {
        O cfg = get(utConn_, NM("_taskConfig"));
        const bool teardown = is(cfg, NM("isTeardownPhaseEnabled"));
        tid = get(utConn_, NM("_taskUID"));
        tid_read = true;
        if (tid.is_none()) return;
        const bool remove = truth(bCleanupDriver_) && !teardown;
        answer = priv_op(self, "__StopTaskByID")(tid, py::arg("bCancel_") = bCancel_, py::arg("bRemoveTask_") = remove,
                                                 py::arg("tskOpPCheck_") = tskOpPCheck_, py::arg("curTask_") = cur);
    });
    // An exception before the task id was read stopped nothing: that is no success.
    if (!tid_read) return py::bool_(false);
    return py::bool_(tid.is_none() || !answer.is_none());
}

/// Releases the row of a joined application task that has ended. The detach that the task's
/// own closing steps ask for is made only when the task is terminated by then, which a stopped
/// task is not yet (it is still terminating), and the stop of a task with a teardown phase never
/// removes it: nobody else would release the row of such a task before the manager's end. The
/// row goes now; the task instance and its runnable or connection are cleaned up by the next
/// deferred clean-up (the pending list), as those of a task stopped with removal are, so that
/// the connection still answers the ended task's state until then.
void release_joined(H self, H tid) {
    O task = get(get_table_entry(self, tid, py::none(), false), NM("teTaskInst"));
    if (task.is_none() || !is(task, NM("isValid")) || !is(task, NM("isStarted")) || !is(task, NM("isTerminated")))
        return;
    // A task whose own thread still runs its last steps keeps its row: the stop of all tasks at the
    // run's end hands it to the shutdown, which waits for that thread before it cleans the task up.
    if (internal::own_thread_still_runs(task)) return;
    if (!remove_from_table(self, task)) return;
    // A task stopped with removal already waits there: the deferred clean-up works off each task
    // once, so no search of the list is needed.
    py::list pending = self.get_type().attr(mangle("_TaskBoardImpl", "__lstPendingCleanup").c_str());
    pending.append(task);
}

O join_utask(H self, H utConn_, H timeout_, H tskOpPCheck_) {
    if (is_api_not_available(self)) return py::bool_(false);
    if (!isinst(utConn_, g_utconn)) {
        report(ec::VFE_00273);
        return py::bool_(false);
    }
    if (!is(utConn_, NM("_isUTConnected"))) return py::bool_(false);
    bool result = false;
    guarded(self, "eXTaskApiRequestJoin", [&](H cur) {
        O tid = get(utConn_, NM("_taskUID"));
        if (tid.is_none()) {
            result = true;
            return;
        }
        result = truth(self.attr("_JoinTask")(tid, timeout_, tskOpPCheck_, cur));
        if (result) release_joined(self, tid);
    });
    return py::bool_(result);
}

// ---------------------------------------------------------------------------------------
// Profile of an application task

O create_xtask_profile(H utConn_, H enclHThrd_, H profileAttrs_) {
    if (!isinst(utConn_, g_utconn)) {
        report(ec::VFE_00276);
        return py::none();
    }
    O agent = get(utConn_, NM("_utAgent"));
    if (agent.is_none()) {
        report(ec::VFE_00277);
        return py::none();
    }
    static Kept rights_key;  // the profile class's rights key, kept once found
    if (!rights_key) rights_key.keep(g_thread_prf.get().attr("_ATTR_KEY_TASK_RIGHTS"));
    O key = py::reinterpret_borrow<O>(rights_key.get());
    py::dict attrs = profileAttrs_.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(profileAttrs_);
    O mask = attrs.contains(key) ? O(attrs[key]) : taskkit::app_task_right_default_mask();
    if (!isinst(mask, g_rights)) {
        report(ec::VFE_00278);
        return py::none();
    }
    if (!is(mask, NM("hasAppTaskRight"))) {
        // A framework-task right: the right helper refuses it (and reports that); no
        // application-task profile can be built from it.
        mask = g_rights.get().attr("_AddAppTaskRightFlag")(mask, g_rights.get().attr("eUTTask"));
        if (mask.is_none()) return py::none();
    }
    if (!is(mask, NM("hasXTaskTaskRight"))) mask = taskkit::add_xtask_right(mask);
    O cfg = get(utConn_, NM("_taskConfig"));
    attrs[key] = mask;
    O result = py::none();
    try {
        as_host_error([&] {
            if (is(cfg, NM("isInternalQueueEnabled")) || is(cfg, NM("isExternalQueueEnabled"))) {
                O rbl = g_app_rbl.get()(utConn_);
                if (get(rbl, NM("_rblType")).is_none())
                    report(ec::VFE_00279);
                else
                    result = g_task_prf.get()(py::arg("rbl_") = rbl, py::arg("enclHThrd_") = enclHThrd_,
                                              py::arg("tpAttrs_") = attrs);
            } else {
                // _CoreThreadProfile(utaskConn_=..., enclHThrd_=..., tpAttrs_=...), made in C++
                const O N = py::none();
                result = corethreadprf::make(utConn_, N, enclHThrd_, N, N, N, N, attrs);
            }
        });
    } catch (py::error_already_set&) {
        if (!truth(logfront::is_release_mode_enabled())) throw;
        report(ec::VFE_00280);
        result = py::none();
    }
    if (!result.is_none()) {
        if (corethreadprf::is(result, corethreadprf::Query::kIsValid) &&
            corethreadprf::is(result, corethreadprf::Query::kIsDrivingXTask))
            return result;
        logfront::log_impl_error_ec(ecode(ec::FE_00689), text(tid::eLogMsg_TaskBoard_TID_010).attr("format")(agent));
        result.attr("CleanUp")();
    }
    logfront::log_error_ec(ecode(ec::UE_00092), text(tid::eLogMsg_TaskBoard_TID_002).attr("format")(agent));
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Lifecycle binding

void set_lc_monitor(H self, H lcWatchImpl_) {
    if (!isinst(lcWatchImpl_, g_monitor) || !is(lcWatchImpl_, NM("isValid")) || is(lcWatchImpl_, NM("_isDummyMonitor")))
        return;
    part(self).m = py::reinterpret_borrow<O>(lcWatchImpl_);
}

bool inject_lc_delegate(H self, H lcDelegate_) {
    TaskBoardImpl& t = part(self);
    if (is_invalid(t)) return false;
    lcdelegateclient::pc_set_lc_delegate(self, lcDelegate_, true);
    if (!truth(self.attr("_PcIsLcDelegateSet")())) return true;
    // The rows are read under md; their tasks are asked and handed the delegate once it is given
    // back (a task's own members may run its code; what it does with the proxy must never take
    // ma, which comes first). A task that enters the table meanwhile gets the delegate as it
    // enters, the manager's being set already.
    py::list rows;
    {
        MutexHold md(t.md);
        if (t.tt.is_none()) return true;
        rows = py::list(t.tt.attr("values")());
    }
    for (H entry : rows) {
        O task = get(entry, NM("teTaskInst"));
        if (task.is_none() || !isinst(task, g_client)) continue;
        if (truth(task.attr("_PcIsLcDelegateSet")())) continue;
        lcdelegateclient::pc_set_lc_delegate(task, self, false);
    }
    return true;
}

O get_lc_delegate() {
    H tm = taskboard::ttaskboard();
    if (!tm || tm.is_none() || is_invalid(part(tm))) return py::none();
    return tm.attr(NM("_PcGetLcDelegate"))();
}

}  // namespace

void bind_utaskops(py::module_&, Class& cls) {
    g_utconn.set(py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi").attr("_IUTaskConn"));
    g_monitor.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl").attr("_LcMonitorImpl"));
    g_client.set(py::reinterpret_borrow<O>(lcdelegateclient::client_type()));
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_bm.set(tk.attr("_EFwApiBookmarkID"));
    g_rights.set(tk.attr("_ETaskRightFlag"));
    g_task_prf.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf").attr("_CoreTaskProfile"));
    g_thread_prf.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethreadprf").attr("_CoreThreadProfile"));
    g_app_rbl.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl").attr("_AppTaskRbl"));

    const O N = py::none();
    cls.def("_StartUTask", &start_utask, py::arg("utConn_"), py::arg("tskOpPCheck_") = N);
    cls.def("_StopUTask", &stop_utask, py::arg("utConn_"), py::arg("bCancel_") = false,
            py::arg("bCleanupDriver_") = true, py::arg("tskOpPCheck_") = N);
    cls.def("_JoinUTask", &join_utask, py::arg("utConn_"), py::arg("timeout_") = N, py::arg("tskOpPCheck_") = N);
    cls.def_static(mangle("_TaskBoardImpl", "__CreateXTaskProfile").c_str(), &create_xtask_profile, py::arg("utConn_"),
                   py::arg("enclHThrd_") = N, py::arg("profileAttrs_") = N);
    cls.def("_SetLcMonitorImpl", &set_lc_monitor, py::arg("lcWatchImpl_"));
    cls.def("_InjectLcDelegate", &inject_lc_delegate, py::arg("lcDelegate_"));
    cls.def_static("_GetLcDelegate", &get_lc_delegate);
}

py::object class_lc_delegate(py::handle cls) {
    if (!class_keeps_lc_delegate_query(cls)) return py::object();
    return get_lc_delegate();
}

py::object start_user_task(py::handle tm, py::handle conn) {
    rv::assert_gil_held();
    if (keeps_utask_start(tm)) return start_utask(tm, conn, py::none());
    return tm.attr(NM("StartUTask"))(conn);
}

}  // namespace rv::taskboardimpl
