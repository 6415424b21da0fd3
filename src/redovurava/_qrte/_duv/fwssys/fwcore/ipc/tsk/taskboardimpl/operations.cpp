// Task manager: the operations of _TaskBoardImpl under their Python names (creation, start, stop,
// join and the task queries), their binding, and the emblem look-ups the message header asks in
// C++. The engine's manager answers the look-ups in C++ while its class and the instance keep
// the class's own members (the member table below); anything else is asked by name.
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "rv/native.hpp"

namespace rv::taskboardimpl {

using namespace internal;

namespace {

// --- the operations ----------------------------------------------------------------------------------

/// The host thread a create request encloses: `enclHThrd_`, else the one its profile attributes
/// name (None for none), which the request's pre-check is asked about.
O enclosed_thread_of(H enclHThrd_, H tpAttrs_) {
    O thrd = py::reinterpret_borrow<O>(enclHThrd_);
    if (thrd.is_none() && !tpAttrs_.is_none()) {
        O key = g_fw_profile.get().attr("_ATTR_KEY_ENCLOSED_PYTHREAD");
        if (truth(tpAttrs_.attr("__contains__")(key))) thrd = tpAttrs_[key];
    }
    return thrd;
}

O op_create_task(H self, H fwtPrf_, H rbl_, H taskName_, H enclHThrd_, H rmask_, H delayedStartMS_, H args_, H kwargs_,
                 H tpAttrs_, H bStart_, H tskOpPCheck_) {
    if (is_api_not_available(self)) return none();
    O thrd = enclosed_thread_of(enclHThrd_, tpAttrs_);
    if (!precheck_executable_request(self, none(), fwtPrf_, thrd)) return none();
    TaskBoardImpl& t = part(self);
    O profile = py::reinterpret_borrow<O>(fwtPrf_);
    const bool own = profile.is_none();
    {
        MutexHold ma = api_hold(t);
        if (own)
            profile = g_task_profile.get()(py::arg("rbl_") = rbl_, py::arg("taskName_") = taskName_,
                                           py::arg("rmask_") = rmask_, py::arg("delayedStartMS_") = delayedStartMS_,
                                           py::arg("enclHThrd_") = enclHThrd_, py::arg("args_") = args_,
                                           py::arg("kwargs_") = kwargs_, py::arg("tpAttrs_") = tpAttrs_);
        auto fail = [&](ec::Code c) {
            if (own) clean(profile);
            ma.give();
            report(true, c);
            return none();
        };
        if (!instance(profile, g_task_profile)) return fail(ec::VFE_00304);
        if (!is(profile, NM("isValid")) || get(profile, "runnable").is_none()) return fail(ec::VFE_00305);
        O encl = get(profile, "enclosedPyThread");
        if (!encl.is_none()) {
            if (!truth(encl.attr("is_alive")())) return fail(ec::VFE_00306);
            if (!get_table_entry(self, none(), encl, false).is_none()) return fail(ec::VFE_00307);
            if (!is_cur_thread(encl)) return fail(ec::VFE_00308);
        }
    }
    O task = create_start_profiled_task(self, profile, bStart_, tskOpPCheck_);
    if (task.is_none()) {
        if (own) clean(profile);
        return none();
    }
    return get(task, "dtaskUID");
}

O op_create_thread(H self, H fwthrdPrf_, H utConn_, H taskName_, H enclHThrd_, H bStart_, H thrdTgtCIF_, H args_,
                   H kwargs_, H tpAttrs_, H tskOpPCheck_) {
    if (is_api_not_available(self)) return none();
    O thrd = enclosed_thread_of(enclHThrd_, tpAttrs_);
    if (!precheck_executable_request(self, none(), fwthrdPrf_, thrd)) return none();
    O r = create_start_thread(self, fwthrdPrf_, utConn_, taskName_, enclHThrd_, bStart_, thrdTgtCIF_, args_, kwargs_,
                              tpAttrs_, tskOpPCheck_);
    return r.is_none() ? none() : get(r, "dtaskUID");
}

O op_add_task_entry(H self, H taskInst_, H bRemoveAutoEnclTE_) {
    TaskBoardImpl& t = part(self);
    if (is_invalid(t)) return none();
    if (!acoretask::is_abs_core_task(taskInst_)) {
        report(true, ec::VFE_00274);
        return none();
    }
    // The task is asked, and handed the manager's delegate, before the API mutex is taken.
    O host = is(taskInst_, NM("isEnclosingPyThread")) && truth(bRemoveAutoEnclTE_) ? get(taskInst_, "dHThrd") : O();
    const RowFacts facts = read_row_facts(self, taskInst_);
    hand_delegate(self, taskInst_, facts);
    std::optional<MutexHold> ma(std::in_place, api_hold(t));
    O old = none();  // the auto-enclosed thread's task replaced: released once the mutex is given back
    if (host) {
        const CallerRow row = caller_row(self, ma, host, true);
        if (!row.row.is_none() && !row.refuses) {
            old = te_task(row.row);
            if (!remove_keyed(self, old, row.keys)) return none();
        }
    }
    const bool added = add_row(self, taskInst_, facts);
    ma->give();
    clean(old);
    if (added) purge_asked_rows(self);
    return added ? facts.id : none();
}

void op_detach_task(H self, H taskInst_, H cleanup_) {
    TaskBoardImpl& t = part(self);
    if (is_invalid(t)) return;
    if (!acoretask::is_abs_core_task(taskInst_)) {
        report(true, ec::VFE_00275);
        return;
    }
    O host = get(taskInst_, "dHThrd");  // asked before the data mutex is taken
    MutexHold md(t.md);
    O entry = get_table_entry(self, none(), host, false);
    if (entry.is_none() || !truth(cleanup_)) return;
    // A task that detaches itself on its own thread is still in its closing steps, which go on
    // with its parts: it is not released under them (nor put on the pending list, whose next run
    // may come from another thread before they end). It stays in the table, from which the stop
    // of all tasks releases it, as it does a failed task without a teardown.
    if (is_cur_thread(host)) return;
    md.give();  // the release runs the task's own code
    clean_up_task_instance(self, taskInst_, false);
}

py::tuple op_proxy_info(H self) {
    TaskBoardImpl& t = part(self);
    if (is_invalid(t)) return py::make_tuple(none(), none());
    O cur = taskkit::cur_thread();
    O entry = none();
    {
        MutexHold md(t.md);
        entry = t.tu.is_none() ? none() : item(t.tu, thread_uid(cur));
    }
    // the row's task (or the thread) asked outside the mutex
    if (entry.is_none()) return py::make_tuple(get(cur, "name"), false);
    return py::make_tuple(te_name(entry), te_xtask(entry));
}

O op_task_error_by_tid(H self, H taskID_) {
    if (is_invalid(part(self)) || !is_int(taskID_)) return none();
    O task = te_task(get_table_entry(self, taskID_, none(), true));
    return task.is_none() ? none() : get(task, "taskError");
}

bool op_start_task(H self, H taskID_, H tskOpPCheck_, H bSkipPrecheck_) {
    if (is_api_not_available(self)) return false;
    // The pre-check asks the task and the connections of application tasks: before the API mutex
    // (the start decides again on the task's state under it).
    if (!truth(bSkipPrecheck_) && !precheck_executable_request(self, taskID_, none(), none())) return false;
    MutexHold ma = api_hold(part(self));
    O task = te_task(get_table_entry(self, taskID_, none(), true));
    if (task.is_none()) return false;
    return start_task_inst(self, std::move(ma), task, tskOpPCheck_, false);
}

bool op_stop_task(H self, H taskID_, H bCancel_, H bRemoveTask_, H tskOpPCheck_) {
    if (is_api_not_available(self)) return false;
    try {
        return !stop_task_by_id(self, taskID_, truth(bCancel_), truth(bRemoveTask_), tskOpPCheck_, none(), true)
                    .is_none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass
        return false;
    }
}

O op_self_check_task(H self, H taskID_) {
    TaskBoardImpl& t = part(self);
    if (is_invalid_or_failed(t) || !t.is_set()) return py::reinterpret_borrow<O>(g_scr_stop.get());
    O task = te_task(get_table_entry(self, taskID_, none(), false));
    if (task.is_none()) return py::reinterpret_borrow<O>(g_scr_stop.get());
    return task.attr("_SelfCheckTask")();
}

/// _GetCurTask: None while the manager is invalid.
O op_get_cur_task(H self, bool auto_encl) {
    TaskBoardImpl& t = part(self);
    if (is_invalid(t)) return none();
    return cur_task_emblem(self, t, auto_encl).second;
}

bool op_is_cur_task(H self, H taskID_) {
    if (!is_int(taskID_) || is_invalid_or_failed(part(self))) return false;
    O emblem = get_cur_task_emblem(self, false).first;
    return !emblem.is_none() && get(emblem, "dtaskUID").equal(taskID_);
}

O op_get_task(H self, H taskID_, H bDoWarn_, bool emblem) {
    if (is_api_not_available(self) || !is_int(taskID_)) return none();
    O entry = get_table_entry(self, taskID_, none(), truth(bDoWarn_));
    if (entry.is_none()) return none();
    return emblem ? te_emblem(entry) : te_task(entry);
}

O op_get_task_error(H self, H taskID_, bool available_read = false) {
    if (!available_read && is_api_not_available(self)) return none();
    // The task by id as _GetTask finds it (its availability check has just been made).
    O task = none();
    if (taskID_.is_none()) {
        task = get_cur_task_emblem(self, false).second;
    } else if (is_int(taskID_)) {
        O entry = get_table_entry(self, taskID_, none(), false);
        if (!entry.is_none()) task = te_task(entry);
    }
    if (task.is_none()) return none();
    if (acoretask::AbsCoreTask* p = acoretask::exact_part(task)) return p->te;  // as the task view reads it
    return get(task, "taskError");
}

O op_get_task_id(H self, H taskName_) {
    if (is_api_not_available(self)) return none();
    TaskBoardImpl& t = part(self);
    O row = none();
    {
        MutexHold md(t.md);
        if (t.tn.is_none() || PyObject_Hash(taskName_.ptr()) == -1) {
            PyErr_Clear();  // a name that cannot be a key names no task
            return none();
        }
        if (!in(t.tn, taskName_)) return none();
        row = item(t.tn, taskName_);
    }
    return te_id(row);  // the row's task asked outside the mutex
}

py::tuple op_get_xtasks(H self, H bRunningOnly_, H bJoinableOnly_, H bUID_, H lstUIDs_) {
    TaskBoardImpl& t = part(self);
    py::list result;
    if (is_invalid(t)) return py::make_tuple(result, none());
    O not_joinable = none();
    const bool running_only = truth(bRunningOnly_), joinable_only = truth(bJoinableOnly_), uid = truth(bUID_);
    const bool given = !lstUIDs_.is_none();
    // The ids asked for, each int read as its value before the data mutex is taken: the look-ups
    // under it compare exact ints, never code of an id's own class.
    py::list wanted;
    if (given)
        for (H id : lstUIDs_) wanted.append(int_key(id));
    py::list found, rows;
    auto listed = [&](H k) {
        if (!given) return false;
        const int r = PySequence_Contains(wanted.ptr(), k.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    {
        // the rows read under the data mutex, their tasks asked once it is given back
        MutexHold md(t.md);
        if (t.tt.is_none() || py::len(t.tt) == 0) return py::make_tuple(result, none());
        for (H k : py::list(t.tt)) {
            rows.append(py::make_tuple(k, item(t.tt, k)));
            if (listed(k)) found.append(k);
        }
    }
    for (H row : rows) {
        H k = PyTuple_GET_ITEM(row.ptr(), 0), e = PyTuple_GET_ITEM(row.ptr(), 1);
        if (te_emblem(e).is_none() || !te_xtask(e)) continue;
        O task = te_task(e);
        if (running_only ? !is(task, NM("isRunning")) : (!is(task, NM("isStarted")) || is(task, NM("isTerminated"))))
            continue;
        if (given && !listed(k)) continue;
        if (joinable_only && !te_joinable(e)) {
            if (not_joinable.is_none()) not_joinable = py::list();
            not_joinable.cast<py::list>().append(k);
            continue;
        }
        O el = py::reinterpret_borrow<O>(k);
        if (!uid) {
            O agent = te_ut_agent(e);
            el = agent.is_none() ? none() : get(agent, "_xtInst");
        }
        if (!el.is_none()) result.append(el);
    }
    if (joinable_only && given && py::len(found) != py::len(wanted)) {
        py::list missing;
        for (H k : wanted)
            if (!found.contains(k)) missing.append(py::str(k));
        logfront::log_warning(text(tid::eLogMsg_TaskBoard_TID_016).attr("format")(py::str(" ").attr("join")(missing)));
    }
    return py::make_tuple(result, not_joinable);
}

void bind_public_operations(Class& cls) {
    const O N = none(), T = yes(), F = no();
    def_init(cls, &construct);
    cls.def("_CleanUp", &clean_up_manager);
    cls.def("_PcClientName", [](H) { return text(tid::eELcCompID_TMgr); });
    cls.def("_ToString", [](H) { return py::str(""); });
    cls.def_property_readonly("_isTMgrAvailable", [](H self) { return !is_api_not_available(self); });
    cls.def_static("_ClsDepInjection", &cls_dep_injection, py::arg("dinjCmd_"));

    cls.def(
        "_IsCurTask", [](H self, H taskID_) { return op_is_cur_task(self, taskID_); }, py::arg("taskID_"));
    cls.def("_CreateTask", &op_create_task, py::arg("fwtPrf_") = N, py::arg("rbl_") = N, py::arg("taskName_") = N,
            py::arg("enclHThrd_") = N, py::arg("rmask_") = N, py::arg("delayedStartMS_") = N, py::arg("args_") = N,
            py::arg("kwargs_") = N, py::arg("tpAttrs_") = N, py::arg("bStart_") = F, py::arg("tskOpPCheck_") = N);
    cls.def("_CreateThread", &op_create_thread, py::arg("fwthrdPrf_") = N, py::arg("utConn_") = N,
            py::arg("taskName_") = N, py::arg("enclHThrd_") = N, py::arg("bStart_") = N, py::arg("thrdTgtCIF_") = N,
            py::arg("args_") = N, py::arg("kwargs_") = N, py::arg("tpAttrs_") = N, py::arg("tskOpPCheck_") = N);
    cls.def("_GetCurTaskEmblem", [](H self) {
        if (is_api_not_available(self)) return none();
        return get_cur_task_emblem(self, false).first;
    });
    cls.def(
        "_GetTaskError", [](H self, H taskID_) { return op_get_task_error(self, taskID_); }, py::arg("taskID_") = N);
    cls.def(
        "_GetTask", [](H self, H taskID_, H bDoWarn_) { return op_get_task(self, taskID_, bDoWarn_, false); },
        py::arg("taskID_"), py::arg("bDoWarn_") = T);
    cls.def("_GetTaskID", &op_get_task_id, py::arg("taskName_"));
    cls.def(
        "_GetTaskEmblem", [](H self, H taskID_, H bDoWarn_) { return op_get_task(self, taskID_, bDoWarn_, true); },
        py::arg("taskID_"), py::arg("bDoWarn_") = T);
    cls.def("_StartTask", &op_start_task, py::arg("taskID_"), py::arg("tskOpPCheck_") = N,
            py::arg("bSkipPrecheck_") = F);
    cls.def("_StopTask", &op_stop_task, py::arg("taskID_"), py::arg("bCancel_") = F, py::arg("bRemoveTask_") = T,
            py::arg("tskOpPCheck_") = N);
    cls.def(
        "_JoinTask",
        [](H self, H taskID_, H timeout_, H tskOpPCheck_, H curTask_) {
            if (is_api_not_available(self)) return false;
            return join_task(self, taskID_, timeout_, tskOpPCheck_, curTask_);
        },
        py::arg("taskID_"), py::arg("timeout_") = N, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
    cls.def("_SelfCheckTask", &op_self_check_task, py::arg("taskID_"));

    cls.def("_HMDivCH", [](H) { return ssyscommons::shutdown_initiated(); });
    cls.def(
        "_GetCurTask", [](H self, H bAutoEncl_) { return op_get_cur_task(self, truth(bAutoEncl_)); },
        py::arg("bAutoEncl_") = F);
    cls.def("_GetXTasks", &op_get_xtasks, py::arg("bRunningOnly_") = T, py::arg("bJoinableOnly_") = T,
            py::arg("bUID_") = T, py::arg("lstUIDs_") = N);
    cls.def("_GetProxyInfoReplacementData", &op_proxy_info);
    cls.def("_GetTaskErrorByTID", &op_task_error_by_tid, py::arg("taskID_"));
    cls.def(
        "_StopAllTasks",
        [](H self, H bCleanupStoppedTasks_, H lstSkipTaskIDs_) {
            return stop_all_tasks(self, truth(bCleanupStoppedTasks_), lstSkipTaskIDs_, true);
        },
        py::arg("bCleanupStoppedTasks_") = T, py::arg("lstSkipTaskIDs_") = N);
    cls.def(
        "_HMDivCB", [](H self, H frcTask_) { hmdivdc(self, frcTask_); }, py::arg("frcTask_") = N);
    cls.def("_AddTaskEntry", &op_add_task_entry, py::arg("taskInst_"), py::arg("bRemoveAutoEnclTE_") = T);
    cls.def("_DetachTask", &op_detach_task, py::arg("taskInst_"), py::arg("cleanup_") = T);
}

/// The private machinery, under the names the class itself uses.
void bind_private_machinery(Class& cls) {
    const O N = none(), T = yes(), F = no();
    const std::string c = "_TaskBoardImpl";
    auto priv = [&](const char* n) { return mangle(c.c_str(), n); };
    cls.def_property_readonly(priv("__isInvalid").c_str(), [](H self) { return is_invalid(part(self)); });
    cls.def_property_readonly(priv("__isInvalidOrFailed").c_str(),
                              [](H self) { return is_invalid_or_failed(part(self)); });
    cls.def_property_readonly(priv("__isApiNotAvailable").c_str(), [](H self) { return is_api_not_available(self); });
    cls.def(
        priv("__GetTableEntry").c_str(),
        [](H self, H taskID_, H hthrd_, H bDoWarn_) { return get_table_entry(self, taskID_, hthrd_, truth(bDoWarn_)); },
        py::arg("taskID_") = N, py::arg("hthrd_") = N, py::arg("bDoWarn_") = T);
    cls.def(
        priv("__GetCurTableEntry").c_str(),
        [](H self, H bDoWarn_) { return get_cur_table_entry(self, truth(bDoWarn_)); }, py::arg("bDoWarn_") = F);
    cls.def(
        priv("__AddToTable").c_str(), [](H self, H taskInst_) { return add_to_table(self, taskInst_); },
        py::arg("taskInst_"));
    cls.def(
        priv("__RemoveFromTable").c_str(), [](H self, H taskInst_) { return remove_from_table(self, taskInst_); },
        py::arg("taskInst_"));
    cls.def(
        priv("__CleanUpTaskInstance").c_str(),
        [](H self, H tskInst_, H bIgnoreCeaseMode_) {
            return clean_up_task_instance(self, tskInst_, truth(bIgnoreCeaseMode_));
        },
        py::arg("tskInst_"), py::arg("bIgnoreCeaseMode_") = F);
    cls.def(priv("__HMPCU").c_str(), [](H self) { hmpcu(self); });
    cls.def(
        priv("__PrecheckExecutableRequest").c_str(),
        [](H self, H tskID_, H aprofile_, H enclPyThrd_) {
            return precheck_executable_request(self, tskID_, aprofile_, enclPyThrd_);
        },
        py::arg("tskID_") = N, py::arg("aprofile_") = N, py::arg("enclPyThrd_") = N);
    cls.def_static(
        priv("__GetTaskOpPreCheck").c_str(),
        [](H taskInst_, H taskOpID_, H tskOpPCheck_) {
            return get_task_op_pre_check(taskInst_, taskOpID_, tskOpPCheck_);
        },
        py::arg("taskInst_"), py::arg("taskOpID_"), py::arg("tskOpPCheck_") = N);
    cls.def(
        priv("__StopTaskByID").c_str(),
        [](H self, H taskID_, H bCancel_, H bRemoveTask_, H tskOpPCheck_, H curTask_, H bLA_) {
            return stop_task_by_id(self, taskID_, truth(bCancel_), truth(bRemoveTask_), tskOpPCheck_, curTask_,
                                   truth(bLA_));
        },
        py::arg("taskID_"), py::arg("bCancel_") = F, py::arg("bRemoveTask_") = T, py::arg("tskOpPCheck_") = N,
        py::arg("curTask_") = N, py::arg("bLA_") = T);
    cls.def(
        priv("__StopAllTasks").c_str(),
        [](H self, H bCleanupStoppedTasks_, H lstSkipTaskIDs_, H bSkipStartupThrd_) {
            return stop_all_tasks(self, truth(bCleanupStoppedTasks_), lstSkipTaskIDs_, truth(bSkipStartupThrd_));
        },
        py::arg("bCleanupStoppedTasks_") = T, py::arg("lstSkipTaskIDs_") = N, py::arg("bSkipStartupThrd_") = T);
    cls.def(
        priv("__GetCurTaskEmblem").c_str(),
        [](H self, H bAutoEncl_) {
            auto r = get_cur_task_emblem(self, truth(bAutoEncl_));
            return py::make_tuple(r.first, r.second);
        },
        py::arg("bAutoEncl_") = F);
    cls.def(
        priv("__EncloseCurThread").c_str(),
        [](H self, H bAEnclosed_, H bSkipCheck_) {
            return enclose_cur_thread(self, truth(bAEnclosed_), truth(bSkipCheck_));
        },
        py::arg("bAEnclosed_") = F, py::arg("bSkipCheck_") = F);
    cls.def(
        priv("__CheckForReraiseQvxException").c_str(),
        [](H self, H xcp_, H bForceReraise_) { return check_for_reraise(self, xcp_, truth(bForceReraise_)); },
        py::arg("xcp_"), py::arg("bForceReraise_") = T);
    cls.def(
        priv("__HandleQvxBaseXcp").c_str(),
        [](H self, H xcp_, H bCausedByTMgr_, H curTask_) {
            handle_qvx_base_xcp(self, xcp_, truth(bCausedByTMgr_), curTask_);
        },
        py::arg("xcp_"), py::arg("bCausedByTMgr_") = N, py::arg("curTask_") = N);
    cls.def(
        priv("__BookmarkCurTask").c_str(),
        [](H self, H eFwApiBookmarkID_, H curTask_) { return bookmark_cur_task(self, eFwApiBookmarkID_, curTask_); },
        py::arg("eFwApiBookmarkID_"), py::arg("curTask_") = N);
    cls.def(
        priv("__HMDivDC").c_str(), [](H self, H frcTask_) { hmdivdc(self, frcTask_); }, py::arg("frcTask_") = N);
}

/// The private state, read-only, and the class-level lists.
void bind_private_state(Class& cls) {
    const std::string c = "_TaskBoardImpl";
    auto priv = [&](const char* n) { return mangle(c.c_str(), n); };
    cls.def_property_readonly(priv("__bF").c_str(), [](H self) { return part(self).bF; });
    cls.def_property_readonly(priv("__s").c_str(), [](H self) { return part(self).s; });
    cls.def_property_readonly(priv("__ma").c_str(), [](H self) { return part(self).ma; });
    cls.def_property_readonly(priv("__md").c_str(), [](H self) { return part(self).md; });
    cls.def_property_readonly(priv("__m").c_str(), [](H self) { return part(self).m; });
    // The maps are written by the table's own operations only (the threads' records of their rows
    // move with each write): Python reads them through read-only views.
    auto view = [](H map) -> O {
        if (map.is_none()) return none();
        PyObject* v = PyDictProxy_New(map.ptr());
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<O>(v);
    };
    cls.def_property_readonly(priv("__tt").c_str(), [view](H self) { return view(part(self).tt); });
    cls.def_property_readonly(priv("__tu").c_str(), [view](H self) { return view(part(self).tu); });
    cls.def_property_readonly(priv("__tn").c_str(), [view](H self) { return view(part(self).tn); });
    py::list skipped, pending;
    cls.attr(priv("__lstSkippedToStop").c_str()) = skipped;
    cls.attr(priv("__lstPendingCleanup").c_str()) = pending;
    g_skipped.set(skipped);
    g_pending.set(pending);
}

}  // namespace

void bind_manager(Class& cls) {
    bind_public_operations(cls);
    bind_private_machinery(cls);
    bind_private_state(cls);
}

// --- the look-ups other units ask in C++ -------------------------------------------------------

namespace {

/// The members of the class that the look-ups below answer in C++ (bit i: member i). A Python
/// subclass keeping them may take the C++ path too: each answer is the body its members are
/// bound with.
enum Member {
    kCurTaskEmblemFacade,  // GetCurTaskEmblem
    kCurTaskEmblem,        // _GetCurTaskEmblem
    kTaskEmblemFacade,     // GetTaskEmblem
    kTaskEmblem,           // _GetTaskEmblem
    kTaskErrorFacade,      // GetTaskError
    kTaskError,            // _GetTaskError
    kTaskFacade,           // GetTask
    kTask,                 // _GetTask
    kCurTask,              // _GetCurTask
    kAvailableFacade,      // isTMgrAvailable
    kAvailable,            // _isTMgrAvailable
    kStartUTaskFacade,     // StartUTask
    kStartUTask,           // _StartUTask
    kStartTask,            // _StartTask
    kBookmarkCurTask,      // __BookmarkCurTask
    kPrecheckRequest,      // __PrecheckExecutableRequest
    kXTaskProfile,         // __CreateXTaskProfile
    kCheckForReraise,      // __CheckForReraiseQvxException
    kHandleBaseXcp,        // __HandleQvxBaseXcp
    kLcDelegateQuery,      // _GetLcDelegate
    kModeNormalQuery,      // _PcIsLcDelegateModeNormal (the lifecycle client's, which the availability asks)
};
rv::NativeMembers g_members("_TaskBoardImpl", {"GetCurTaskEmblem",
                                               "_GetCurTaskEmblem",
                                               "GetTaskEmblem",
                                               "_GetTaskEmblem",
                                               "GetTaskError",
                                               "_GetTaskError",
                                               "GetTask",
                                               "_GetTask",
                                               "_GetCurTask",
                                               "isTMgrAvailable",
                                               "_isTMgrAvailable",
                                               "StartUTask",
                                               "_StartUTask",
                                               "_StartTask",
                                               "_TaskBoardImpl__BookmarkCurTask",
                                               "_TaskBoardImpl__PrecheckExecutableRequest",
                                               "_TaskBoardImpl__CreateXTaskProfile",
                                               "_TaskBoardImpl__CheckForReraiseQvxException",
                                               "_TaskBoardImpl__HandleQvxBaseXcp",
                                               "_GetLcDelegate",
                                               "_PcIsLcDelegateModeNormal"});
constexpr uint64_t bit(Member m) { return rv::NativeMembers::bit(m); }

constexpr uint64_t kCurTaskEmblemOps = bit(kCurTaskEmblemFacade) | bit(kCurTaskEmblem);
constexpr uint64_t kTaskEmblemOps = bit(kTaskEmblemFacade) | bit(kTaskEmblem);
constexpr uint64_t kTaskErrorOps = bit(kTaskErrorFacade) | bit(kTaskError);
constexpr uint64_t kTaskOps = bit(kTaskFacade) | bit(kTask);
/// What keeps_badge_lookups asks.
constexpr uint64_t kBadgeLookupOps = kCurTaskEmblemOps | kTaskEmblemOps | kTaskOps | bit(kCurTask);

}  // namespace

void bind_native_lookups(Class& cls) {
    g_members.bind(cls);
    taskboard::set_native_manager(g_members, bit(kCurTask), &op_get_cur_task, bit(kAvailableFacade) | bit(kAvailable),
                                  [](H tm) { return !is_api_not_available(tm); });
    taskboard::set_recorded_cur_task([](H tm, taskboard::CurTaskLinks& links) {
        // (one question for _GetCurTask and the badge look-ups, which include it: its answer goes
        // with the links)
        const bool badge_lookups = g_members.keeps(tm, kBadgeLookupOps);
        if (!badge_lookups && !g_members.keeps(tm, bit(kCurTask))) return false;
        if (!recorded_links(part(tm), links)) return false;
        links.badge_lookups = badge_lookups;
        return true;
    });
}

O exact_cur_task_emblem(H tm, bool& handled) {
    handled = g_members.keeps(tm, kCurTaskEmblemOps);
    if (!handled) return none();
    if (is_api_not_available(tm)) return none();
    return get_cur_task_emblem(tm, false).first;
}

O exact_task_emblem(H tm, H taskID_, bool warn, bool& handled) {
    handled = g_members.keeps(tm, kTaskEmblemOps);
    if (!handled) return none();
    return op_get_task(tm, taskID_, py::bool_(warn), true);
}

bool class_keeps_lc_delegate_query(H cls) { return g_members.type_keeps(cls, bit(kLcDelegateQuery)); }

bool keeps_utask_start(H tm) { return g_members.keeps(tm, bit(kStartUTaskFacade) | bit(kStartUTask)); }

bool keeps_utask_machinery(H tm) {
    return g_members.keeps(tm, bit(kBookmarkCurTask) | bit(kPrecheckRequest) | bit(kXTaskProfile) |
                                   bit(kCheckForReraise) | bit(kHandleBaseXcp));
}

bool start_known_task(H tm, H taskID_, H tskOpPCheck_) {
    if (g_members.keeps(tm, bit(kStartTask))) return op_start_task(tm, taskID_, tskOpPCheck_, py::bool_(true));
    return truth(
        tm.attr("_StartTask")(taskID_, py::arg("tskOpPCheck_") = tskOpPCheck_, py::arg("bSkipPrecheck_") = true));
}

bool keeps_task_emblem(H tm) { return g_members.keeps(tm, kTaskEmblemOps); }

bool keeps_badge_lookups(H tm) { return g_members.keeps(tm, kBadgeLookupOps); }

O exact_task(H tm, H taskID_, bool warn, bool& handled) {
    handled = g_members.keeps(tm, kTaskOps);
    if (!handled) return none();
    return op_get_task(tm, taskID_, py::bool_(warn), false);
}

O exact_task_linked(H tm, H taskID_, bool& handled, O& badge, O& conn, bool& linked, const long long* id,
                    bool* badge_lookups) {
    linked = false;
    // one question for the look-up's members and the availability's, and the badge look-ups' where
    // the caller asks for them too
    constexpr uint64_t kLookupOps = kTaskOps | bit(kModeNormalQuery);
    bool mode_kept = false;
    if (badge_lookups && g_members.keeps(tm, kLookupOps | kBadgeLookupOps)) {
        mode_kept = *badge_lookups = true;
    } else {
        if (badge_lookups) *badge_lookups = keeps_badge_lookups(tm);
        mode_kept = g_members.keeps(tm, kLookupOps);
    }
    handled = mode_kept || g_members.keeps(tm, kTaskOps);
    if (!handled) return none();
    // op_get_task without the warning, its row's task read in place
    TaskBoardImpl& t = part(tm);
    const bool plain = PyLong_CheckExact(taskID_.ptr());
    if (is_api_not_available(tm, t, mode_kept) || !(plain || is_int(taskID_))) return none();
    if (plain) {
        O task = remembered_id_task(t, taskID_, id);
        if (acoretask::AbsCoreTask* p = task.is_none() ? nullptr : acoretask::exact_part(task)) {
            badge = p->tb;
            conn = p->uc;
            linked = true;
        }
        return task;
    }
    hostran::advance();  // (an id that is no exact integer is looked up by a step that may run its own code)
    O task = te_task(get_table_entry(tm, taskID_, none(), false));
    if (acoretask::AbsCoreTask* p = task.is_none() ? nullptr : acoretask::exact_part(task)) {
        badge = p->tb;
        conn = p->uc;
        linked = true;
    }
    return task;
}

O exact_task_error(H tm, H taskID_, bool& handled, bool available_read) {
    handled = g_members.keeps(tm, kTaskErrorOps);
    if (!handled) return none();
    return op_get_task_error(tm, taskID_, available_read);
}

}  // namespace rv::taskboardimpl
