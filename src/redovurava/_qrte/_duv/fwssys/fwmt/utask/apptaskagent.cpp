// User-task agent: the module redovurava._qrte._duv.fwssys.fwmt.utask.apptaskagent.
//
// _AppTaskAgent (base _IUTAgent) stands behind one public task object: its constructor creates
// the task's user task (_AppTask) and keeps it only when the user task reports itself attached
// to the framework; otherwise the agent drops the public task object too and stays invalid,
// answering every request with a neutral value and logging nothing. A valid agent forwards
// every query and operation to its user task, and messages to the message API manager, which
// takes the sender from the calling thread. The one check of its own is the sleep time of
// SelfCheckSleep (UE_00257): a sleep that a stop or cancel request of the task, or the
// application's stop request of the framework, ends early.
//
// Lifetime: the public task object holds the agent, the agent the user task and the public task
// object, the user task its mirror, the mirror the agent and the connection: all of them are
// visible to the cycle collector, so a task that has ended and is dropped is freed, while a
// running one stays alive through its framework task.
//
// The state queries reach an exact _AppTask in C++; any other user task is asked by name.
// Sends and broadcasts call the message API manager in C++ while its class keeps its own
// _SendXMsg and _BroadcastXMsg, and a replaced one by name.
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskagent.hpp"

#include <cmath>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgchiefimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptask.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/gc.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::apptaskagent {

int AppTaskAgent::traverse(visitproc visit, void* arg) {
    Py_VISIT(ut.ptr());
    Py_VISIT(xti.ptr());
    return 0;
}

void AppTaskAgent::clear() {
    py::object u = std::move(ut), x = std::move(xti);
    ut = py::none();
    xti = py::none();
}

namespace {

using O = py::object;
using H = py::handle;
using apptask::Query;

Kept g_cls, g_iface, g_app_task, g_chief, g_dont_care;
PyTypeObject* g_type = nullptr;
/// The members that the engine's other units answer in C++ through `exact_part` (the user task,
/// the public task object, the state queries, identity, configuration and the sends), then
/// Start, which the public task object's start runs in C++ (`start_task`): for the exact class
/// only, as those readers run the user task's internals directly.
rv::NativeMembers g_members("_AppTaskAgent",
                            {"_xUnit",           "_xtInst",      "_uTask",        "isAttachedToFW", "isDetachedFromFW",
                             "isStarted",        "isPendingRun", "isRunning",     "isDone",         "isCanceled",
                             "isFailed",         "isTerminated", "isTerminating", "isStopping",     "isCanceling",
                             "isAborting",       "isSyncTask",   "taskUID",       "taskConfig",     "SendMessage",
                             "BroadcastMessage", "Start"},
                            rv::NativeMembers::Classes::exact);
constexpr uint64_t kStart = rv::NativeMembers::bit(21);  ///< Start, the last member

const char* const kChiefModule = "redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgchiefimpl";

AppTaskAgent& part(H self) {
    if (Py_TYPE(self.ptr()) == g_type)
        if (auto* p = pyinternals::simple_part<AppTaskAgent>(self.ptr())) return *p;
    return self.cast<AppTaskAgent&>();
}

/// The user task (None for an invalid agent), read once.
O ut_of(H self) { return part(self).ut; }

// ---------------------------------------------------------------------------------------
// State and identity queries.

/// The user task's property of each query, for a user task that is not an exact _AppTask.
const char* const kQueryNames[] = {"_isAttachedToFW", "_isStarted",     "_isPendingRun", "_isRunning",   "_isDone",
                                   "_isCanceled",     "_isFailed",      "_isStopping",   "_isCanceling", "_isAborting",
                                   "_isTerminated",   "_isTerminating", "_isSyncTask"};

bool ask(H ut, Query q) {
    if (apptask::AppTask* t = apptask::exact_part(ut)) return apptask::query(*t, q);
    return truth(ut.attr(kQueryNames[static_cast<int>(q)]));
}

template <Query Q, bool Negate>
PyObject* query_entry(PyObject*, PyObject* self) {
    return c_entry([&]() -> PyObject* {
        O ut = ut_of(self);
        const bool r = ut.is_none() ? false : ask(ut, Q);
        return py::bool_(Negate ? (ut.is_none() || !r) : r).release().ptr();
    });
}

template <Query Q, bool Negate = false>
void def_query(H cls, const char* name) {
    static PyMethodDef def = {name, &query_entry<Q, Negate>, METH_O, nullptr};
    O fget = py::reinterpret_steal<O>(PyCFunction_NewEx(&def, nullptr, nullptr));
    if (!fget) throw py::error_already_set();
    cls.attr(name) = host("builtins", "property")(fget);
}

/// A property of the user task, or `invalid` for an invalid agent.
O ut_attr(H self, H name, O invalid = py::none()) {
    O ut = ut_of(self);
    return ut.is_none() ? invalid : O(ut.attr(name));
}

O run_phase_iteration(H self) { return ut_attr(self, NM("_curRunPhaseIterationNo"), py::int_(-1)); }

// ---------------------------------------------------------------------------------------
// Operations.

O kwcall(H f, std::initializer_list<std::pair<H, H>> kw, py::tuple args = py::tuple()) {
    py::dict d;
    for (auto& [k, v] : kw) d[k] = v;
    return f(*args, **d);
}

/// Whether the task's public call `call` (a site name such as "Stop()") refuses because the calling
/// thread holds an engine lock (see lockorder::refuses_under_engine_lock); the report names the task.
bool refuses(H ut, const char* call) {
    return lockorder::refuses_under_engine_lock(call, [&] {
        std::string name = "?";
        try {
            name = py::str(ut.attr(NM("_taskName"))).cast<std::string>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return std::string(call) + " of task:" + name;
    });
}

O start(H self, py::args args, py::kwargs kwargs) {
    O ut = ut_of(self);
    if (ut.is_none() && part(self).made_in_shutdown) return apptask::refuse_start_made_in_shutdown();
    if (ut.is_none() || refuses(ut, "Start()")) return py::bool_(false);
    return apptask::start_task(ut, std::move(args), std::move(kwargs));
}

O stop(H self, bool cancel) {
    O ut = ut_of(self);
    if (ut.is_none() || refuses(ut, cancel ? "Cancel()" : "Stop()")) return py::bool_(false);
    if (!cancel) return ut.attr(NM("_Stop"))();
    return kwcall(ut.attr(NM("_Stop")), {{NM("bCancel_"), py::bool_(true)}});
}

O join(H self, H maxWaitTime_) {
    O ut = ut_of(self);
    if (ut.is_none() || refuses(ut, "Join()")) return py::bool_(false);
    return kwcall(ut.attr(NM("_Join")), {{NM("timeout_"), maxWaitTime_}});
}

void set_error(H self, bool fatal, H msg, H code) {
    O ut = ut_of(self);
    if (!ut.is_none()) ut.attr(NM("_SetTaskError"))(py::bool_(fatal), msg, code);
}

O self_check(H self) {
    O ut = ut_of(self);
    if (ut.is_none()) return py::bool_(false);
    return ut.attr(NM("_SelfCheck"))();
}

O task_config(H self) { return ut_attr(self, NM("_taskConfig")); }

O chief() { return py::reinterpret_borrow<O>(g_chief.get()); }

O send(AppTaskAgent& ag, H rxTask_, H lbl, H clr, H payload) {
    if (ag.ut.is_none()) return py::int_(0);
    if (xmsgchiefimpl::keeps_own_send(false)) return xmsgchiefimpl::send_xmsg(rxTask_, lbl, clr, payload);
    return kwcall(chief().attr(NM("_SendXMsg")), {{NM("lblID_"), lbl}, {NM("clrID_"), clr}, {NM("payload_"), payload}},
                  py::make_tuple(rxTask_));
}

O broadcast(AppTaskAgent& ag, H lbl, H clr, H payload) {
    if (ag.ut.is_none()) return py::int_(0);
    if (xmsgchiefimpl::keeps_own_send(true)) return xmsgchiefimpl::broadcast_xmsg(lbl, clr, payload);
    return kwcall(chief().attr(NM("_BroadcastXMsg")), {{NM("clrID_"), clr}, {NM("payload_"), payload}},
                  py::make_tuple(lbl));
}

/// The sleep of SelfCheckSleep: `ms` milliseconds, ended early when the task is asked to stop or
/// cancel, aborts or ends, or when the application asks the framework to stop (StopQvxFW, from
/// any thread; a sleep begun after that request ends at once). Answers false when such a change
/// ended it. An exact user task waits on its framework task's state record (woken by that task's
/// own changes and by the unkeyed signal of the stop request); another user task is asked by name
/// at every change of a task state.
bool sleep_unless_ending(H ut, long long ms) {
    const Deadline until = Deadline::in(static_cast<double>(ms) / 1000.0);
    apptask::AppTask* t = apptask::exact_part(ut);
    O kept = t ? apptask::task_state_record(*t) : O(py::none());
    if (taskcondition::TaskCondition* rec = taskcondition::as_condition(kept)) {
        return !taskcondition::wait_state_on(rec, until, [rec] {
            const int s = rec->st.load();
            return !rec->valid || taskcondition::is_terminating(s) || taskcondition::is_terminated_state(s) ||
                   ssyscommons::app_stop_requested();
        });
    }
    return !taskcondition::wait_state(until, [&] {
        return !ask(ut, Query::kAttached) || ask(ut, Query::kTerminating) || ask(ut, Query::kTerminated) ||
               ssyscommons::app_stop_requested();
    });
}

/// Refuses SelfCheckSleep's sleep time with UE_00257: the report names the call and the task
/// `ut`, then says what is wrong (`detail`). Answers false.
O sleep_time_refused(H ut, H detail) {
    O task = coretdbengine::get_text(tid::eMisc_Shared_FmtStr_001)
                 .attr("format")(coretdbengine::get_text(tid::eMisc_Task), ut.attr(NM("_taskName")));
    O call = coretdbengine::get_text(tid::eMisc_Call_SelfCheckSleepOf).attr("format")(task);
    logfront::log_error_ec(coreerrorcodes::code(ec::UE_00257),
                           coretdbengine::get_text(tid::eLogMsg_AppTaskAgent_TID_003).attr("format")(call, detail));
    return py::bool_(false);
}

O self_check_sleep(H self, O sleepTime_) {
    O ut = ut_of(self);
    if (ut.is_none()) return py::bool_(false);
    O v = sleepTime_.is_none() ? O(py::int_(20)) : sleepTime_;
    if (PyFloat_Check(v.ptr())) {
        // Seconds, slept in whole milliseconds rounded up: a span above 0 sleeps at least one.
        const double s = PyFloat_AS_DOUBLE(v.ptr());
        if (!std::isfinite(s) || s <= 0.0)
            return sleep_time_refused(
                ut, coretdbengine::get_text(tid::eLogMsg_AppTaskAgent_TID_004).attr("format")(py::repr(v)));
        v = py::reinterpret_steal<O>(PyLong_FromDouble(std::ceil(s * 1000.0)));
    }
    if (!gdeadline::is_int_time(v))
        return sleep_time_refused(ut, coretdbengine::get_text(tid::eLogMsg_AppTaskAgent_TID_001)
                                          .attr("format")(py::type::handle_of(v).attr("__name__")));
    if (!compare(v, py::int_(0), Py_GT))
        return sleep_time_refused(
            ut, coretdbengine::get_text(tid::eLogMsg_AppTaskAgent_TID_004).attr("format")(py::repr(v)));
    // No task could sleep longer than the host's longest wait: the application's mistake.
    if (gdeadline::beyond_longest_wait_ms(v))
        return sleep_time_refused(ut, coretdbengine::get_text(tid::eLogMsg_AppTaskAgent_TID_002)
                                          .attr("format")(v, py::int_(gdeadline::longest_wait_ms())));
    O first = self.attr(NM("SelfCheck"))();
    if (!truth(first)) return first;
    if (!sleep_unless_ending(ut, saturated_int(v))) return py::bool_(false);
    return self.attr(NM("SelfCheck"))();
}

O to_string(H self) {
    O ut = ut_of(self);
    if (ut.is_none()) return py::reinterpret_borrow<O>(basetypes::common_defines().attr("_STR_EMPTY"));
    return ut.attr(NM("_ToString"))();
}

// ---------------------------------------------------------------------------------------
// Construction and binding.

void construct(H self, O xti_, O xtCfg_) {
    {
        AppTaskAgent& a = part(self);
        a.ut = py::none();
        a.xti = xti_;
    }
    O ut = g_app_task.get()(self, xtCfg_);
    AppTaskAgent& a = part(self);
    if (is(ut, NM("_isAttachedToFW"))) {
        a.ut = std::move(ut);
    } else {
        a.xti = py::none();
        a.made_in_shutdown = apptask::made_in_shutdown(ut);
    }
}

void type_setup(PyHeapTypeObject* heap_type) {
    pyinternals::neutral_state_setup<AppTaskAgent>(heap_type);
    gc::type_setup<AppTaskAgent>(heap_type);
}

using AgentClass = py::class_<AppTaskAgent, ifxtaskapi::IUTAgent>;

/// The public task's members that the agent answers from its user task: identity, run number,
/// task data, messages, errors, configuration and self-check.
void def_task_members(AgentClass& cls) {
    const O N = py::none();
    H dc = g_dont_care.get();
    cls.def_property_readonly("isFirstRunPhaseIteration",
                              [](H self) {
                                  O n = self.attr(NM("currentRunPhaseIterationNo"));
                                  return !n.is_none() && compare(n, py::int_(0), Py_EQ);
                              })
        .def_property_readonly("taskUID", [](H self) { return ut_attr(self, NM("_taskUID")); })
        .def_property_readonly("taskName", [](H self) { return ut_attr(self, NM("_taskName")); })
        .def_property_readonly("aliasName", [](H self) { return ut_attr(self, NM("_taskAliasName")); })
        .def_property_readonly("taskCompoundUID", [](H self) { return ut_attr(self, NM("_taskCompUID")); })
        .def_property_readonly("currentRunPhaseIterationNo", &run_phase_iteration)
        .def(
            "GetTaskOwnedData",
            [](H self, H bDeserialize_) -> O {
                O ut = ut_of(self);
                if (ut.is_none()) return py::none();
                return kwcall(ut.attr(NM("_GetTaskOwnedData")), {{NM("bDeser_"), bDeserialize_}});
            },
            py::arg("bDeserialize_") = true)
        .def(
            "SetTaskOwnedData",
            [](H self, H taskOwnedData_, H bSerialize_) {
                O ut = ut_of(self);
                if (!ut.is_none())
                    kwcall(ut.attr(NM("_SetTaskOwnedData")), {{NM("bSer_"), bSerialize_}},
                           py::make_tuple(taskOwnedData_));
            },
            py::arg("taskOwnedData_"), py::arg("bSerialize_") = false)
        .def(
            "SendMessage", [](H self, H r, H l, H c, H p) { return send(part(self), r, l, c, p); }, py::arg("rxTask_"),
            py::arg("msgLabelID_") = dc, py::arg("msgClusterID_") = dc, py::arg("msgPayload_") = N)
        .def(
            "BroadcastMessage", [](H self, H l, H c, H p) { return broadcast(part(self), l, c, p); },
            py::arg("msgLabelID_"), py::arg("msgClusterID_") = dc, py::arg("msgPayload_") = N)
        .def("TriggerExternalQueueProcessing",
             [](H self) -> O {
                 O ut = ut_of(self);
                 if (ut.is_none()) return py::int_(-1);
                 return ut.attr(NM("_TriggerQueueProcessing"))(py::bool_(true));
             })
        .def_property_readonly("isErrorFree",
                               [](H self) { return ut_attr(self, NM("_isErrorFree"), py::bool_(false)); })
        .def_property_readonly("isFatalErrorFree",
                               [](H self) { return ut_attr(self, NM("_isFatalErrorFree"), py::bool_(false)); })
        .def_property_readonly("currentError", [](H self) { return ut_attr(self, NM("_currentError")); })
        .def("ClearCurrentError",
             [](H self) -> O {
                 O ut = ut_of(self);
                 if (ut.is_none()) return py::bool_(false);
                 return ut.attr(NM("_ClearCurrentError"))();
             })
        .def(
            "SetError", [](H self, H errorMsg_) { set_error(self, false, errorMsg_, py::none()); },
            py::arg("errorMsg_"))
        .def(
            "SetErrorEC", [](H self, H errorMsg_, H errorCode_) { set_error(self, false, errorMsg_, errorCode_); },
            py::arg("errorMsg_"), py::arg("errorCode_"))
        .def(
            "SetFatalError", [](H self, H errorMsg_) { set_error(self, true, errorMsg_, py::none()); },
            py::arg("errorMsg_"))
        .def(
            "SetFatalErrorEC", [](H self, H errorMsg_, H errorCode_) { set_error(self, true, errorMsg_, errorCode_); },
            py::arg("errorMsg_"), py::arg("errorCode_"))
        .def_property_readonly("isMainTask",
                               [](H self) {
                                   O cfg = self.attr(NM("taskConfig"));
                                   return !cfg.is_none() && is(cfg, NM("isMainTask"));
                               })
        .def_property_readonly("taskConfig", &task_config)
        .def("SelfCheck", &self_check)
        .def("SelfCheckSleep", &self_check_sleep, py::arg("sleepTime_") = N)
        .def("ToString", &to_string)
        .def_property_readonly(mangle("_AppTaskAgent", "__isInvalid").c_str(),
                               [](H self) { return ut_of(self).is_none(); });
}

void bind_agent(py::module_& m) {
    const O N = py::none();
    AgentClass cls(m, "_AppTaskAgent", py::custom_type_setup(&type_setup));
    g_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    g_cls.set(cls);
    cls.attr("__doc__") = "The agent behind one public task object.";
    def_init(cls, &construct, py::arg("xti_"), py::arg("xtCfg_"));
    cls.def("__str__", [](H self) { return self.attr(NM("ToString"))(); });
    cls.def_property_readonly("_xUnit", [](H self) { return part(self).ut; })
        .def_property_readonly("_xtInst", [](H self) { return part(self).xti; })
        .def_property_readonly("_uTask", [](H self) { return part(self).ut; })
        .def("Start", &start)
        .def("Stop", [](H self) { return stop(self, false); })
        .def("Cancel", [](H self) { return stop(self, true); })
        .def("Join", &join, py::arg("maxWaitTime_") = N)
        .def("DetachFromFW", [](H self) {
            O ut = ut_of(self);
            if (!ut.is_none()) ut.attr(NM("_DetachFromFW"))();
        });
    def_query<Query::kAttached>(cls, "isAttachedToFW");
    def_query<Query::kAttached, true>(cls, "isDetachedFromFW");
    def_query<Query::kStarted>(cls, "isStarted");
    def_query<Query::kPendingRun>(cls, "isPendingRun");
    def_query<Query::kRunning>(cls, "isRunning");
    def_query<Query::kDone>(cls, "isDone");
    def_query<Query::kCanceled>(cls, "isCanceled");
    def_query<Query::kFailed>(cls, "isFailed");
    def_query<Query::kTerminated>(cls, "isTerminated");
    def_query<Query::kTerminating>(cls, "isTerminating");
    def_query<Query::kStopping>(cls, "isStopping");
    def_query<Query::kCanceling>(cls, "isCanceling");
    def_query<Query::kAborting>(cls, "isAborting");
    def_query<Query::kSyncTask>(cls, "isSyncTask");
    def_task_members(cls);
}

}  // namespace

py::handle agent_type() { return loaded(g_cls, "apptaskagent"); }

AppTaskAgent* exact_part(py::handle obj) { return g_members.native<AppTaskAgent>(obj, g_members.all() & ~kStart); }

py::object start_task(py::handle agent, py::args args, py::kwargs kwargs) {
    rv::assert_gil_held();
    if (g_members.keeps(agent, kStart)) return start(agent, std::move(args), std::move(kwargs));
    return agent.attr(NM("Start"))(*args, **kwargs);
}

py::object send_message(AppTaskAgent& ag, py::handle rxTask, py::handle lbl, py::handle clr, py::handle payload) {
    return send(ag, rxTask, lbl, clr, payload);
}

py::object broadcast_message(AppTaskAgent& ag, py::handle lbl, py::handle clr, py::handle payload) {
    return broadcast(ag, lbl, clr, payload);
}

RV_MODULE(m) {
    py::module_ ifx = py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi");
    g_iface.set(ifx.attr("_IUTAgent"));
    g_app_task.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmt.utask.apptask").attr("_AppTask"));
    g_dont_care.set(py::module_::import("quarvex").attr("EXmsgPredefinedID").attr("DontCare"));
    g_chief.set(py::module_::import(kChiefModule).attr("_XMsgChiefImpl"));
    bind_agent(m);
    g_members.bind(m.attr("_AppTaskAgent"));
}

}  // namespace rv::apptaskagent
