// Callback-driven tasks: the module redovurava._qrte._duv.fwssys.fwmt.rctaskdeputy.
//
// An rc task is an application task whose phases are callbacks handed over one by one or as
// the methods of one phased instance. Its agent, _RCTAgent (or _RCMTAgent for the main task),
// is at the same time a public task object (_XTask or _XMainTask, first in the method order,
// so the engine runs it like any application task) and an _RCTAgentBase, which keeps the rc
// task's six fields: the callback scenario, the user-task mirror, the profile view
// (_RCTaskProfile), the run and external-message callback records and the application's rc
// task object. The fields live in the agent's instance dictionary under their private names
// (`_RCTAgentBase__cbc`, ...), so the collector sees them and the public task's own members
// keep their layout. _RCTAgentBase has no base and its constructor only empties the fields: the
// agent's constructor initialises the public task part itself, once, with the configuration.
//
// Construction evaluates the arguments into a scenario, an _XTaskConfExt whose phases and
// queues follow from the callbacks, and a mirror; bad input is reported and leaves an invalid
// agent (nothing raised). The task methods of disabled phases are hidden from the one agent
// (an instance entry None), which the user task's callback check takes for "not provided".
//
// The four phase methods are host methods of each agent class (their qualified names are
// `_RCTAgent.RunXTask`, ..., never the public class's defaults). A phase reads the fields it
// needs once, answers STOP for an invalid or detached agent and for a phase without callback
// record, and otherwise calls the record in the specific or generic parameter form; what the
// callback raises reaches the task execution. Every `_Rc` operation likewise reads the fields
// once, so one racing the clean-up gets the neutral result instead of failing.
//
// CreateRCTA answers an agent to application code, and _RcTaskProfile its profile view: every
// member of the profile view, of _RCTAgentBase and of the two agent classes (constructors,
// phases, the _Rc operations, the host methods among them) is bound through
// rv::public_members / rv::public_entry, so a thread that calls one from application code counts
// as running engine code meanwhile.
#include "quarvex/_qvxapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgchiefimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskagent.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/xcbscenario.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"
#include "rv/ec.hpp"
#include "rv/fastargs.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/sync.hpp"
#include "rv/tid.hpp"

namespace rv::rctaskdeputy {
namespace {

using O = py::object;
using H = py::handle;

Kept g_ext_cls, g_mirror_cls, g_profile_cls, g_base_cls, g_xtask_cls, g_xmain_cls, g_irctask, g_irccomm, g_stop,
    g_dont_care, g_module;
/// What the two agent classes answer in C++: whether the task is detached (the public task's
/// query, read from its agent and user task, and the rc task's own). For the exact classes
/// only: the C++ path reads the public task's private agent field directly.
enum AgentMember { kDetached, kRcDetached };
rv::NativeMembers g_rct_members("_RCTAgent", {"isDetachedFromFW", "_RcIsDetachedFromFW"},
                                rv::NativeMembers::Classes::exact);
rv::NativeMembers g_rcmt_members("_RCMTAgent", {"isDetachedFromFW", "_RcIsDetachedFromFW"},
                                 rv::NativeMembers::Classes::exact);
/// Whether `self` is an agent of either class that answers `member` with its class's own.
bool keeps(H self, AgentMember member) {
    const uint64_t need = rv::NativeMembers::bit(member);
    return g_rct_members.keeps(self, need) || g_rcmt_members.keeps(self, need);
}

bool isinst(H o, H cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
O text(tid::Id id) { return coretdbengine::get_text(id); }
O kwcall(H f, std::initializer_list<std::pair<H, H>> kw, py::tuple args = py::tuple()) {
    py::dict d;
    for (auto& [k, v] : kw) d[k] = v;
    return f(*args, **d);
}

// ---------------------------------------------------------------------------------------
// _RCTaskProfile

/// _RCTaskProfile's C++ part: the task configuration it shows (`__tc`).
struct RCTaskProfile : quarvex::ITaskProfile {
    py::object tc = py::none();
};

const char* const kProfileQueries[] = {"isMainTask",
                                       "isPrivilegedTask",
                                       "isSyncTask",
                                       "aliasName",
                                       "isRunPhaseEnabled",
                                       "isSetupPhaseEnabled",
                                       "isTeardownPhaseEnabled",
                                       "isInternalQueueEnabled",
                                       "isExternalQueueEnabled",
                                       "isExternalQueueBlocking",
                                       "isCyclicRunPhase",
                                       "isSingleCycleRunPhase",
                                       "runPhaseFrequencyMS",
                                       "runPhaseMaxProcessingTimeMS"};

void bind_profile(py::module_& m, H itp) {
    py::class_<RCTaskProfile, quarvex::ITaskProfile> cls(m, "_RCTaskProfile", neutral_state<RCTaskProfile>());
    cls.attr("__doc__") = "The read-only view of an rc task's configuration.";
    auto pub = public_members(cls);
    pub.def_init(
        [itp](H self, O tskCfg_) {
            itp.attr("__init__")(self);
            self.cast<RCTaskProfile&>().tc = std::move(tskCfg_);
        },
        py::arg("tskCfg_"));
    pub.def("__str__", [](const RCTaskProfile& p) { return py::str(p.tc); });
    for (const char* n : kProfileQueries) {
        H name = Kept::interned(n).get();  // kept for the process's life
        pub.def_property_readonly(n, [name](const RCTaskProfile& p) -> O { return p.tc.attr(name); });
    }
    pub.def_property_readonly(mangle("_RCTaskProfile", "__tc").c_str(), [](const RCTaskProfile& p) { return p.tc; });
    g_profile_cls.set(py::reinterpret_borrow<O>(cls));
}

// ---------------------------------------------------------------------------------------
// The agent's fields.

enum Field { kCbc, kRctm, kRctp, kCbRun, kCbPXM, kRcInst, kFieldCount };
const char* const kFieldNames[kFieldCount] = {"__cbc", "__rctm", "__rctp", "__cbRun", "__cbPXM", "__rcInst"};

PyObject* g_keys[kFieldCount] = {};  ///< the fields' names, interned at load

H field_key(Field f) { return g_keys[f]; }

/// The field `f` in the instance dictionary `d` (None when it was never set, or `d` is null).
O field_in(PyObject* d, Field f) {
    if (!d) return py::none();
    PyObject* v = PyDict_GetItemWithError(d, field_key(f).ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<O>(v);
}

/// The agent's instance dictionary (held, so that it outlives Python code run meanwhile).
O fields_of(H self) {
    PyObject* d = hostapi::instance_dict(self.ptr());
    return d ? py::reinterpret_borrow<O>(d) : O(py::none());
}
PyObject* dict_ptr(const O& d) { return d.is_none() ? nullptr : d.ptr(); }

/// The field `f` of the agent as it stands (None when it was never set).
O field(H self, Field f) { return field_in(hostapi::instance_dict(self.ptr()), f); }

void set_field(H self, Field f, H value) {
    if (PyObject_SetAttr(self.ptr(), field_key(f).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

/// isDetachedFromFW of the public task part: an exact agent's user task asked in C++, any
/// other object by name.
bool task_detached(H self) {
    if (keeps(self, kDetached)) {
        static const Kept kA = Kept::interned("_XTask__a");
        PyObject* d = hostapi::instance_dict(self.ptr());
        PyObject* a = d ? PyDict_GetItemWithError(d, kA.get().ptr()) : nullptr;
        if (!a) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return true;
        }
        if (apptaskagent::AppTaskAgent* ag = apptaskagent::exact_part(a)) {
            O ut = ag->ut;
            if (ut.is_none()) return true;
            if (apptask::AppTask* t = apptask::exact_part(ut)) return !apptask::query(*t, apptask::Query::kAttached);
        }
    }
    return is(self, NM("isDetachedFromFW"));
}

/// _RcIsDetachedFromFW with the mirror read by the caller.
bool rc_detached(H self, H rctm) { return rctm.is_none() || task_detached(self); }

/// _RcIsDetachedFromFW as the phases ask it: in C++ for an exact agent, by name for others.
bool phase_detached(H self, H rctm) {
    if (keeps(self, kRcDetached)) return rc_detached(self, rctm);
    return truth(self.attr(NM("_RcIsDetachedFromFW"))());
}

// ---------------------------------------------------------------------------------------
// Phases.

enum Phase { kSetup, kRun, kTeardown, kExtMsg };

O stop() { return py::reinterpret_borrow<O>(g_stop.get()); }

/// One phase of the agent: the callback's answer, or STOP for an invalid or detached agent
/// and for a phase without callback record. The fields are read once, after the detach test
/// (a clean-up meanwhile leaves no scenario: STOP).
O run_phase(H self, Phase ph, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    O dict = fields_of(self);
    if (phase_detached(self, field_in(dict_ptr(dict), kRctm))) return stop();
    PyObject* d = dict_ptr(dict);
    O cbc = field_in(d, kCbc), inst = field_in(d, kRcInst);
    O rec = ph == kRun ? field_in(d, kCbRun) : ph == kExtMsg ? field_in(d, kCbPXM) : O(py::none());
    if (cbc.is_none()) return stop();
    if (ph == kSetup) rec = xcbscenario::scenario_callback(cbc, xcbscenario::CallbackID::kSetup);
    if (ph == kTeardown) rec = xcbscenario::scenario_callback(cbc, xcbscenario::CallbackID::kTeardown);
    if (rec.is_none()) return stop();
    PyObject* r;
    if (xcbscenario::scenario_is_generic(cbc)) {
        const Py_ssize_t n = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        PyObject* small[8];
        std::vector<PyObject*> big;
        PyObject** stack = small;
        if (n + 1 > 8) {
            big.resize(static_cast<std::size_t>(n + 1));
            stack = big.data();
        }
        stack[0] = inst.ptr();
        for (Py_ssize_t i = 0; i < n; ++i) stack[i + 1] = args[i];
        r = xcbscenario::call_record(rec, stack, static_cast<std::size_t>(nargs + 1), kwnames);
    } else {
        r = xcbscenario::call_record(rec, args, static_cast<std::size_t>(nargs), kwnames);
    }
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

template <Phase P>
PyObject* phase_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return public_entry([&] { return run_phase(self, P, args, nargs, kwnames).release().ptr(); });
}

PyObject* teardown_entry(PyObject* self, PyObject*) {
    return public_entry([&] { return run_phase(self, kTeardown, nullptr, 0, nullptr).release().ptr(); });
}

/// ProcessExternalMessage(xmsg_).
PyObject* ext_msg_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* m = fastcall_arg("ProcessExternalMessage", "xmsg_", args, nargs, kwnames);
    if (!m) return nullptr;
    return public_entry([&] { return run_phase(self, kExtMsg, &m, 1, nullptr).release().ptr(); });
}

/// _RcProcExtMsg(xmsg_).
PyObject* proc_ext_msg_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* m = fastcall_arg("_RcProcExtMsg", "xmsg_", args, nargs, kwnames);
    if (!m) return nullptr;
    return public_entry([&] { return run_phase(self, kExtMsg, &m, 1, nullptr).release().ptr(); });
}

/// A host method of class `cls` (the descriptor names the class in its qualified name).
void put_method(H cls, PyMethodDef* def) {
    O d = py::reinterpret_steal<O>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    if (!d) throw py::error_already_set();
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, d.ptr()) < 0) throw py::error_already_set();
}

#define RV_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
PyMethodDef kSetUpXTask = {"SetUpXTask", RV_FAST(&phase_entry<kSetup>), METH_FASTCALL | METH_KEYWORDS,
                           "SetUpXTask(*args, **kwargs)\n--\n\nThe setup phase: calls the setup callback."};
PyMethodDef kRunXTask = {"RunXTask", RV_FAST(&phase_entry<kRun>), METH_FASTCALL | METH_KEYWORDS,
                         "RunXTask(*args, **kwargs)\n--\n\nOne run-phase cycle: calls the run callback."};
PyMethodDef kTearDownXTask = {"TearDownXTask", RV_FAST(&teardown_entry), METH_NOARGS,
                              "TearDownXTask()\n--\n\nThe teardown phase: calls the teardown callback."};
PyMethodDef kProcessExternalMessage = {
    "ProcessExternalMessage", RV_FAST(&ext_msg_entry), METH_FASTCALL | METH_KEYWORDS,
    "ProcessExternalMessage(xmsg_)\n--\n\nCalls the external-message callback with the message."};
PyMethodDef kRcSetUpTask = {"_RcSetUpTask", RV_FAST(&phase_entry<kSetup>), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kRcRunTask = {"_RcRunTask", RV_FAST(&phase_entry<kRun>), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kRcTearDownTask = {"_RcTearDownTask", RV_FAST(&teardown_entry), METH_NOARGS, nullptr};
PyMethodDef kRcProcExtMsg = {"_RcProcExtMsg", RV_FAST(&proc_ext_msg_entry), METH_FASTCALL | METH_KEYWORDS,
                             "_RcProcExtMsg(xmsg_)\n--\n\n"};

// ---------------------------------------------------------------------------------------
// Start and messaging.

bool messaging_disabled() {
    return ssyscommons::warn_on_disabled_subsys_msg(false, coretextid::member(tid::eMisc_Shared_Disabled_Subsys_Msg));
}

O rc_send(H self, PyObject* const* a) {
    if (messaging_disabled()) return py::int_(0);
    O rx = py::reinterpret_borrow<O>(a[0]);
    if (isinst(rx, g_irccomm)) rx = rx.attr(NM("taskUID"));
    if (field(self, kRctm).is_none()) return py::int_(0);
    return xmsgchiefimpl::send_xmsg(rx, a[1], a[2], a[3]);
}

O rc_broadcast(H self, PyObject* const* a) {
    if (messaging_disabled()) return py::int_(0);
    if (field(self, kRctm).is_none()) return py::int_(0);
    return xmsgchiefimpl::broadcast_xmsg(a[0], a[1], a[2]);
}

PyObject* send_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const fastargs::Signature sig("_RcSendMsg", {{"rxTask_"},
                                                        {"msgLabelID_", g_dont_care.get().ptr()},
                                                        {"msgClusterID_", g_dont_care.get().ptr()},
                                                        {"msgPayload_", Py_None}});
    PyObject* a[4];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return public_entry([&] { return rc_send(self, a).release().ptr(); });
}

PyObject* broadcast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const fastargs::Signature sig(
        "_RcBroadcastMsg", {{"msgLabelID_"}, {"msgClusterID_", g_dont_care.get().ptr()}, {"msgPayload_", Py_None}});
    PyObject* a[3];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return public_entry([&] { return rc_broadcast(self, a).release().ptr(); });
}

PyMethodDef kRcSendMsg = {"_RcSendMsg", RV_FAST(&send_entry), METH_FASTCALL | METH_KEYWORDS,
                          "_RcSendMsg(rxTask_, msgLabelID_=DontCare, msgClusterID_=DontCare, msgPayload_=None)\n--\n\n"
                          "Sends a message to one task: the message's unique id, or 0."};
PyMethodDef kRcBroadcastMsg = {"_RcBroadcastMsg", RV_FAST(&broadcast_entry), METH_FASTCALL | METH_KEYWORDS,
                               "_RcBroadcastMsg(msgLabelID_, msgClusterID_=DontCare, msgPayload_=None)\n--\n\n"
                               "Broadcasts a message: its unique id, or 0."};
#undef RV_FAST

O rc_start(H self, py::args args, py::kwargs kwargs) {
    if (field(self, kRctm).is_none()) return py::bool_(false);
    return self.attr(NM("Start"))(*args, **kwargs);
}

O rc_trigger(H self) {
    if (messaging_disabled()) return py::int_(-1);
    if (field(self, kRctm).is_none()) return py::int_(0);
    return self.attr(NM("TriggerExternalQueueProcessing"))();
}

// ---------------------------------------------------------------------------------------
// Queries and operations.

/// A task query (a member of the public task part) with its neutral result.
struct TaskQuery {
    const char* method;
    const char* query;
    int neutral;  ///< 0 false, 1 true, -1 the integer -1, 2 None
};
const TaskQuery kTaskQueries[] = {
    {"_RcIsAttachedToFW", "isAttachedToFW", 0},
    {"_RcIsStarted", "isStarted", 0},
    {"_RcIsPendingRun", "isPendingRun", 0},
    {"_RcIsRunning", "isRunning", 0},
    {"_RcIsDone", "isDone", 0},
    {"_RcIsCanceled", "isCanceled", 0},
    {"_RcIsStopping", "isStopping", 0},
    {"_RcIsCanceling", "isCanceling", 0},
    {"_RcIsErrorFree", "isErrorFree", 0},
    {"_RcIsFatalErrorFree", "isFatalErrorFree", 0},
    {"_RcIsFirstRunPhaseIteration", "isFirstRunPhaseIteration", 0},
    {"_RcCurrentRunPhaseIterationNo", "currentRunPhaseIterationNo", -1},
    {"_RcTaskUID", "taskUID", 2},
    {"_RcTaskName", "taskName", 2},
    {"_RcTaskAliasName", "aliasName", 2},
    {"_RcTaskCompUID", "taskCompoundUID", 2},
    {"_RcCurrentError", "currentError", 2},
};
/// A configuration query (of the mirror's configuration) with its neutral result.
const TaskQuery kConfigQueries[] = {
    {"_RcIsMainTask", "isMainTask", 0},
    {"_RcIsSyncTask", "isSyncTask", 0},
    {"_RcIsXQueueBlocking", "isExternalQueueBlocking", 0},
    {"_RcRunPhaseFrequencyMS", "runPhaseFrequencyMS", -1},
};
/// Task operations without arguments whose result is handed on (neutral false).
const char* const kTaskOps[][2] = {{"_RcClearCurrentError", "ClearCurrentError"},
                                   {"_RcStop", "Stop"},
                                   {"_RcCancel", "Cancel"},
                                   {"_RcSelfCheck", "SelfCheck"}};

O neutral(int n) {
    switch (n) {
        case 0:
            return py::bool_(false);
        case 1:
            return py::bool_(true);
        case -1:
            return py::int_(-1);
        default:
            return py::none();
    }
}

bool invalid(H self) { return field(self, kRctm).is_none(); }

O config_of(H self) {
    O m = field(self, kRctm);
    return m.is_none() ? O(py::none()) : O(m.attr(NM("mrUTaskProfile")));
}

O rc_is_failed(H self) {
    if (invalid(self)) return py::bool_(false);
    O a = self.attr(NM("isAborting"));
    return truth(a) ? a : O(self.attr(NM("isFailed")));
}
O rc_is_terminated(H self) {
    if (invalid(self)) return py::bool_(false);
    O t = self.attr(NM("isTerminated"));
    return truth(t) ? t : O(self.attr(NM("isAborting")));
}
O rc_is_terminating(H self) {
    if (invalid(self)) return py::bool_(false);
    O t = self.attr(NM("isTerminating"));
    if (!truth(t)) return t;
    return py::bool_(!truth(self.attr(NM("isAborting"))));
}

/// Whether the rc task is a message task: its rc task object is an IRCCommTask (the class
/// looked up in the module's names on each call).
bool rc_is_msg_task(H self) {
    O m = field(self, kRctm), inst = field(self, kRcInst);
    if (m.is_none() || inst.is_none()) return false;
    static const Kept kName = Kept::interned("IRCCommTask");
    return isinst(inst, g_module.get().attr(kName.get()));
}

O rc_phased_inst(H self) {
    O m = field(self, kRctm), cbc = field(self, kCbc);
    if (m.is_none() || cbc.is_none()) return py::none();
    return xcbscenario::scenario_phased_inst(cbc);
}

O rc_task_profile(H self) {
    O m = field(self, kRctm), p = field(self, kRctp);
    return m.is_none() ? O(py::none()) : p;
}

// ---------------------------------------------------------------------------------------
// Construction.

using Triple = std::tuple<O, O, O>;

Triple refused() { return {py::none(), py::none(), py::none()}; }

/// _EvaluateCtor: the scenario, the configuration and the mirror of a new agent, or three
/// Nones once a refusal has been reported.
Triple evaluate(H xtInst_, H rctInst_, H aliasn_, H cbRun_, H cbSetup_, H cbTeardown_, H cbProcExtMsg_, H cbProcIntMsg_,
                H cbPhXFInst_, H bSTask_, H bMTask_, H bMsgTask_, H bBlockingExtQ_, H bGenericParam_, H runFreq_,
                H rctClassName_) {
    if (truth(bSTask_) && truth(bBlockingExtQ_)) {
        O embedded = text(tid::eLogMsg_XTaskCfgBase_TID_012);
        logfront::xlog_error_ec(coreerrorcodes::code(ec::UE_00232),
                                text(tid::eLogMsg_XRCTAgent_TID_001).attr("format")(rctClassName_, embedded));
        return refused();
    }
    O cbc = kwcall(xcbscenario::scenario_class(),
                   {{NM("rctClassName_"), rctClassName_},
                    {NM("cbRun_"), cbRun_},
                    {NM("cbSetup_"), cbSetup_},
                    {NM("cbTeardown_"), cbTeardown_},
                    {NM("cbProcExtMsg_"), cbProcExtMsg_},
                    {NM("cbProcIntMsg_"), cbProcIntMsg_},
                    {NM("cbPhXFInst_"), cbPhXFInst_},
                    {NM("bMsgCase_"), bMsgTask_},
                    {NM("bBlockingExtQ_"), bBlockingExtQ_},
                    {NM("bGenericParam_"), bGenericParam_},
                    {NM("bIQueueEnabled_"), py::bool_(ssyscommons::is_internal_queue_support_enabled())}});
    if (!xcbscenario::scenario_is_valid(cbc)) {
        cbc.attr(NM("CleanUp"))();
        return refused();
    }
    O cfg =
        kwcall(g_ext_cls.get(), {{NM("xtCfg_"), py::none()}, {NM("bMainXT_"), bMTask_}, {NM("rctInst_"), rctInst_}});
    auto set = [&cfg](H name, H value) {
        if (is(cfg, NM("isValid"))) cfg.attr(name) = value;
    };
    if (!aliasn_.is_none()) set(NM("aliasName"), aliasn_);
    set(NM("isPrivilegedTask"), py::bool_(false));
    set(NM("isSyncTask"), py::bool_(truth(bSTask_)));
    set(NM("runPhaseFrequencyMS"), runFreq_);
    auto has = [&cbc](xcbscenario::CallbackID id) { return !xcbscenario::scenario_callback(cbc, id).is_none(); };
    set(NM("isSetupPhaseEnabled"), py::bool_(has(xcbscenario::CallbackID::kSetup)));
    set(NM("isTeardownPhaseEnabled"), py::bool_(has(xcbscenario::CallbackID::kTeardown)));
    if (!ssyscommons::is_subsys_msg_disabled()) {
        set(NM("isExternalQueueEnabled"), py::bool_(has(xcbscenario::CallbackID::kProcExtMsg)));
        set(NM("isExternalQueueBlocking"), py::bool_(!has(xcbscenario::CallbackID::kRun)));
    }
    if (!is(cfg, NM("isValid"))) {
        cfg.attr(NM("_CleanUp"))();
        cbc.attr(NM("CleanUp"))();
        return refused();
    }
    O mirror = kwcall(g_mirror_cls.get(), {{NM("bRcTM_"), py::bool_(true)}}, py::make_tuple(xtInst_, cfg, aliasn_));
    // The task methods of the phases and queues that the configuration leaves off.
    struct Hide {
        const char* flag;
        tid::Id name;
    };
    static const Hide kHide[] = {{"isSetupPhaseEnabled", tid::eEUTaskApiID_SetUpXTask},
                                 {"isRunPhaseEnabled", tid::eEUTaskApiID_RunXTask},
                                 {"isTeardownPhaseEnabled", tid::eEUTaskApiID_TearDownXTask},
                                 {"isInternalQueueEnabled", tid::eEUTaskApiID_ProcessInternalMessage},
                                 {"isExternalQueueEnabled", tid::eEUTaskApiID_ProcessExternalMessage}};
    bool flags[5];
    O names[5];
    for (int i = 0; i < 5; ++i) {
        flags[i] = is(cfg, py::str(kHide[i].flag));
        names[i] = text(kHide[i].name);
    }
    for (int i = 0; i < 5; ++i) {
        if (flags[i]) continue;
        try {
            if (!getattr_or_none(xtInst_, names[i]).is_none()) py::setattr(xtInst_, names[i], py::none());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // an interrupt passes; other failures are ignored
        }
    }
    return {cbc, cfg, mirror};
}

/// _SetUpBase: stores the outcome of the evaluation.
void set_up_base(H self, H cbCase_, H rctMirror_, H rctInst_) {
    set_field(self, kCbc, cbCase_);
    set_field(self, kRctm, rctMirror_);
    using xcbscenario::CallbackID;
    set_field(self, kCbRun, cbCase_.is_none() ? py::none() : xcbscenario::scenario_callback(cbCase_, CallbackID::kRun));
    set_field(self, kCbPXM,
              cbCase_.is_none() ? py::none() : xcbscenario::scenario_callback(cbCase_, CallbackID::kProcExtMsg));
    set_field(self, kRcInst, rctInst_);
    if (!rctMirror_.is_none()) set_field(self, kRctp, g_profile_cls.get()(rctMirror_.attr(NM("mrUTaskProfile"))));
}

void init_base(H self) {
    for (int f = 0; f < kFieldCount; ++f) set_field(self, static_cast<Field>(f), py::none());
}

/// Reports an rc task object of the wrong kind as the application's mistake: what was given
/// and the class it must be an instance of (`needed`).
void report_rc_object(H rctInst_, H needed, tid::Id why) {
    O given;
    try {
        given = py::repr(rctInst_);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt passes; a failing repr shows the type
        given = py::type::handle_of(rctInst_).attr("__name__");
    }
    logfront::xlog_error_ec(
        coreerrorcodes::code(ec::UE_00232),
        text(tid::eLogMsg_XRCTAgent_TID_001).attr("format")(given, text(why).attr("format")(needed.attr("__name__"))));
}

/// The constructor of _RCTAgent (`main` false) and _RCMTAgent (`main` true).
void construct(bool main, H self, H rctInst_, H aliasn_, H cbRun_, H cbSetup_, H cbTeardown_, H cbProcExtMsg_,
               H cbProcIntMsg_, H cbPhXFInst_, H bSTask_, H bMsgTask_, H bBlockingExtQ_, H bGenericParam_, H runFreq_) {
    init_base(self);
    bool passed = false;
    if (truth(bMsgTask_)) {
        if (messaging_disabled()) {
            // reported by the subsystem share
        } else if (isinst(rctInst_, g_irccomm)) {
            passed = true;
        } else {
            report_rc_object(rctInst_, g_irccomm, tid::eLogMsg_XRCTAgent_TID_003);
        }
    } else if (isinst(rctInst_, g_irctask)) {
        passed = true;
    } else {
        report_rc_object(rctInst_, g_irctask, tid::eLogMsg_XRCTAgent_TID_002);
    }
    Triple t = passed ? evaluate(self, rctInst_, aliasn_, cbRun_, cbSetup_, cbTeardown_, cbProcExtMsg_, cbProcIntMsg_,
                                 cbPhXFInst_, bSTask_, py::bool_(main), bMsgTask_, bBlockingExtQ_, bGenericParam_,
                                 runFreq_, py::type::handle_of(rctInst_).attr("__name__"))
                      : refused();
    auto& [cbc, cfg, mirror] = t;
    H inst = rctInst_;
    if (cfg.is_none()) {
        inst = py::none();
    } else {
        cfg.attr(NM("_utaskMirror")) = mirror;
        static const Kept kCfg = Kept::interned("taskConfig_");
        kwcall((main ? g_xmain_cls : g_xtask_cls).get().attr("__init__"), {{kCfg.get(), cfg}}, py::make_tuple(self));
    }
    set_up_base(self, cbc, mirror, inst);
}

// ---------------------------------------------------------------------------------------
// Binding.

O to_string(H self) {
    if (invalid(self)) return py::str("");
    return self.attr(NM("ToString"))();
}

void clean_up(H self) {
    O cbc = field(self, kCbc);
    if (!cbc.is_none()) {
        set_field(self, kCbc, py::none());
        cbc.attr(NM("CleanUp"))();
    }
    set_field(self, kRctm, py::none());
    set_field(self, kRctp, py::none());
    set_field(self, kRcInst, py::none());
}

O base_str(H self) {
    O s = self.attr(NM("_ToString"))();
    return PyUnicode_Check(s.ptr()) ? s : O(py::str(""));
}

/// The rc task's state, identity and configuration queries of _RCTAgentBase: each the public
/// task's or its configuration's answer, the neutral one for an invalid agent.
void def_base_queries(PublicMembers<ClassBuilder&>& b) {
    auto task_query = [&b](const TaskQuery& q) {
        H name = Kept::interned(q.query).get();
        const int n = q.neutral;
        b.def(q.method, [name, n](H self) -> O { return invalid(self) ? neutral(n) : O(self.attr(name)); });
    };
    auto config_query = [&b](const TaskQuery& q) {
        H name = Kept::interned(q.query).get();
        const int n = q.neutral;
        b.def(q.method, [name, n](H self) -> O {
            O cfg = config_of(self);
            return cfg.is_none() ? neutral(n) : O(cfg.attr(name));
        });
    };
    auto find = [](const TaskQuery* table, std::size_t size, const char* method) -> const TaskQuery& {
        for (std::size_t i = 0; i < size; ++i)
            if (std::string(table[i].method) == method) return table[i];
        throw std::logic_error(method);
    };
    auto tq = [&](const char* method) { task_query(find(kTaskQueries, std::size(kTaskQueries), method)); };
    auto cq = [&](const char* method) { config_query(find(kConfigQueries, std::size(kConfigQueries), method)); };

    tq("_RcIsAttachedToFW");
    b.def("_RcIsDetachedFromFW", [](H self) { return rc_detached(self, field(self, kRctm)); });
    cq("_RcIsMainTask");
    cq("_RcIsSyncTask");
    b.def("_RcIsMsgTask", &rc_is_msg_task);
    cq("_RcIsXQueueBlocking");
    for (const char* q : {"_RcIsStarted", "_RcIsPendingRun", "_RcIsRunning", "_RcIsDone", "_RcIsCanceled"}) tq(q);
    b.def("_RcIsFailed", &rc_is_failed);
    b.def("_RcIsTerminated", &rc_is_terminated);
    b.def("_RcIsTerminating", &rc_is_terminating);
    for (const char* q : {"_RcIsStopping", "_RcIsCanceling", "_RcIsErrorFree", "_RcIsFatalErrorFree",
                          "_RcIsFirstRunPhaseIteration", "_RcCurrentRunPhaseIterationNo"})
        tq(q);
    cq("_RcRunPhaseFrequencyMS");
    b.def("_RcPhasedXFInstance", &rc_phased_inst);
    for (const char* q : {"_RcTaskUID", "_RcTaskName", "_RcTaskAliasName", "_RcTaskCompUID"}) tq(q);
    b.def("_RcTaskProfile", &rc_task_profile);
    tq("_RcCurrentError");
}

/// The rc task's operations of _RCTAgentBase: each forwarded to the public task, nothing done
/// (the neutral answer) for an invalid agent.
void def_base_operations(PublicMembers<ClassBuilder&>& b) {
    const O N = py::none();
    auto op = [&b](const char* method, const char* name_) {
        H name = Kept::interned(name_).get();
        b.def(method, [name](H self) -> O { return invalid(self) ? O(py::bool_(false)) : O(self.attr(name)()); });
    };
    op("_RcClearCurrentError", "ClearCurrentError");
    for (const char* n : {"SetError", "SetFatalError"}) {
        H name = Kept::interned(n).get();
        b.def(("_Rc" + std::string(n)).c_str(),
              [name](H self, H errorMsg_) {
                  if (!invalid(self)) self.attr(name)(errorMsg_);
              },
              py::arg("errorMsg_"));
    }
    for (const char* n : {"SetErrorEC", "SetFatalErrorEC"}) {
        H name = Kept::interned(n).get();
        b.def(("_Rc" + std::string(n)).c_str(),
              [name](H self, H errorMsg_, H errCode_) {
                  if (!invalid(self)) self.attr(name)(errorMsg_, errCode_);
              },
              py::arg("errorMsg_"), py::arg("errCode_"));
    }
    b.def("_RcStart", &rc_start);
    op("_RcStop", "Stop");
    op("_RcCancel", "Cancel");
    b.def(
        "_RcJoin",
        [](H self, H maxWTime_) -> O {
            return invalid(self) ? O(py::bool_(false)) : O(self.attr(NM("Join"))(maxWTime_));
        },
        py::arg("maxWTime_") = N);
    b.def("_RcDetachFromFW", [](H self) {
        if (!invalid(self)) self.attr(NM("DetachFromFW"))();
    });
    b.def(
        "_RcGetTaskData",
        [](H self, H bDeser_) -> O {
            if (invalid(self)) return py::none();
            return kwcall(self.attr(NM("GetTaskOwnedData")), {{NM("bDeserialize_"), bDeser_}});
        },
        py::arg("bDeser_") = true);
    b.def(
        "_RcSetTaskData",
        [](H self, H tskData_, H bSer_) {
            if (!invalid(self))
                kwcall(self.attr(NM("SetTaskOwnedData")), {{NM("bSerialize_"), bSer_}}, py::make_tuple(tskData_));
        },
        py::arg("tskData_"), py::arg("bSer_") = false);
    op("_RcSelfCheck", "SelfCheck");
    b.def(
        "_RcSelfCheckSleep",
        [](H self, H st_) -> O {
            return invalid(self) ? O(py::bool_(false)) : O(self.attr(NM("SelfCheckSleep"))(st_));
        },
        py::arg("st_") = N);
    b.def("_RcTriggerExtQProc", &rc_trigger);
}

void bind_base(py::module_& m) {
    const O N = py::none();
    ClassBuilder b(m, "_RCTAgentBase", host("builtins", "object"));
    b.attr("__doc__", py::str("What an rc task's agent adds to its public task: the callback scenario, the "
                              "user-task mirror, the profile view, the run and external-message callback records "
                              "and the application's rc task object."));
    auto pub = public_members(b);
    pub.def_init([](H self) { init_base(self); });
    pub.def("__str__", &base_str);
    def_base_queries(pub);
    def_base_operations(pub);
    pub.def(
        "_SetUpBase",
        [](H self, H cbCase_, H rctMirror_, H rctInst_) { set_up_base(self, cbCase_, rctMirror_, rctInst_); },
        py::arg("cbCase_"), py::arg("rctMirror_"), py::arg("rctInst_"));
    pub.def_static(
        "_EvaluateCtor",
        [](H xtInst_, H rctInst_, H aliasn_, H cbRun_, H cbSetup_, H cbTeardown_, H cbProcExtMsg_, H cbProcIntMsg_,
           H cbPhXFInst_, H bSTask_, H bMTask_, H bMsgTask_, H bBlockingExtQ_, H bGenericParam_, H runFreq_,
           H rctClassName_) {
            auto [a, b2, c] = evaluate(xtInst_, rctInst_, aliasn_, cbRun_, cbSetup_, cbTeardown_, cbProcExtMsg_,
                                       cbProcIntMsg_, cbPhXFInst_, bSTask_, bMTask_, bMsgTask_, bBlockingExtQ_,
                                       bGenericParam_, runFreq_, rctClassName_);
            return py::make_tuple(a, b2, c);
        },
        py::arg("xtInst_"), py::arg("rctInst_"), py::arg("aliasn_") = N, py::arg("cbRun_") = N, py::arg("cbSetup_") = N,
        py::arg("cbTeardown_") = N, py::arg("cbProcExtMsg_") = N, py::arg("cbProcIntMsg_") = N,
        py::arg("cbPhXFInst_") = N, py::arg("bSTask_") = false, py::arg("bMTask_") = false,
        py::arg("bMsgTask_") = false, py::arg("bBlockingExtQ_") = false, py::arg("bGenericParam_") = false,
        py::arg("runFreq_") = 0, py::arg("rctClassName_") = N);
    pub.def("_ToString", &to_string);
    pub.def("_CleanUp", &clean_up);
    pub.def_property_readonly(mangle("_RCTAgentBase", "__isInvalid").c_str(), [](H self) { return invalid(self); });
    pub.def_property_readonly(mangle("_RCTAgentBase", "__asXTask").c_str(),
                              [](H self) { return py::reinterpret_borrow<O>(self); });
    O cls = b.finish();
    for (PyMethodDef* d : {&kRcSetUpTask, &kRcRunTask, &kRcTearDownTask, &kRcProcExtMsg, &kRcSendMsg, &kRcBroadcastMsg})
        put_method(cls, d);
    g_base_cls.set(cls);
}

void bind_agent(py::module_& m, const char* name, bool main) {
    const O N = py::none();
    H xtask = (main ? g_xmain_cls : g_xtask_cls).get();
    ClassBuilder b(m, name, py::make_tuple(xtask, g_base_cls.get()));
    b.attr("__doc__", py::str(main ? "The agent of the application's rc main task: a public main task whose phases "
                                     "call the rc task's callbacks."
                                   : "The agent of an rc task: a public task whose phases call the rc task's "
                                     "callbacks."));
    auto pub = public_members(b);
    pub.def_init(
        [main](H self, H justIgnore_, H rctInst_, H aliasn_, H cbRun_, H cbSetup_, H cbTeardown_, H cbProcExtMsg_,
               H cbProcIntMsg_, H cbPhXFInst_, H bSTask_, H bMsgTask_, H bBlockingExtQ_, H bGenericParam_, H runFreq_) {
            (void)justIgnore_;
            construct(main, self, rctInst_, aliasn_, cbRun_, cbSetup_, cbTeardown_, cbProcExtMsg_, cbProcIntMsg_,
                      cbPhXFInst_, bSTask_, bMsgTask_, bBlockingExtQ_, bGenericParam_, runFreq_);
        },
        py::arg("justIgnore_"), py::arg("rctInst_"), py::arg("aliasn_") = N, py::arg("cbRun_") = N,
        py::arg("cbSetup_") = N, py::arg("cbTeardown_") = N, py::arg("cbProcExtMsg_") = N, py::arg("cbProcIntMsg_") = N,
        py::arg("cbPhXFInst_") = N, py::arg("bSTask_") = false, py::arg("bMsgTask_") = false,
        py::arg("bBlockingExtQ_") = false, py::arg("bGenericParam_") = false, py::arg("runFreq_") = 0);
    pub.def("__str__", &base_str);
    O cls = b.finish();
    for (PyMethodDef* d : {&kSetUpXTask, &kRunXTask, &kTearDownXTask, &kProcessExternalMessage}) put_method(cls, d);
    (main ? g_rcmt_members : g_rct_members).bind(cls);
}

}  // namespace

RV_MODULE(m) {
    py::module_ qvx = py::module_::import("quarvex._qvxapi");
    py::module_ ae = py::module_::import("redovurava._qrte._rfwg.gwimplae");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmt.xcbscenario");
    g_ext_cls.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmt.xtaskconfext").attr("_XTaskConfExt"));
    g_mirror_cls.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmt.utask.apptaskdefs").attr("_UTaskMirror"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwmt.utask.apptask");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgchiefimpl");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    g_module.set(py::reinterpret_borrow<O>(m));
    for (int f = 0; f < kFieldCount; ++f) {
        g_keys[f] = PyUnicode_InternFromString(mangle("_RCTAgentBase", kFieldNames[f]).c_str());
        if (!g_keys[f]) throw py::error_already_set();
    }
    g_xtask_cls.set(ae.attr("_XTask"));
    g_xmain_cls.set(ae.attr("_XMainTask"));
    g_irctask.set(qvx.attr("IRCTask"));
    g_irccomm.set(qvx.attr("IRCCommTask"));
    g_stop.set(qvx.attr("EExecutionCmdID").attr("STOP"));
    g_dont_care.set(qvx.attr("EXmsgPredefinedID").attr("DontCare"));
    // The public interface names the module works with (the message-task test reads
    // IRCCommTask here on each call).
    for (const char* n : {"IRCTask", "IRCCommTask", "ITaskProfile", "EExecutionCmdID", "EXmsgPredefinedID"})
        m.attr(n) = qvx.attr(n);
    bind_profile(m, qvx.attr("ITaskProfile"));
    bind_base(m);
    bind_agent(m, "_RCTAgent", false);
    bind_agent(m, "_RCMTAgent", true);
}

}  // namespace rv::rctaskdeputy
