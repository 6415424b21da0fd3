// The public calls of the interface package: the module quarvex._qvxcalls.
//
// One function per API id, named after the id without its leading `e` (`StartQvxFW`,
// `JoinTasks`, `CreatePayload`, ...). Each builds one _ApiRequest from the call's arguments
// as they were given (positional ones into `posArgs`, keyword ones into `kwArgs`) and hands it
// to the gateway's executor, whose result it answers. The functions check no argument and
// supply no default: the engine operation behind the id binds the arguments to its own
// parameters, and a mismatch is the gateway's to report (one UE_00273, the neutral result). Each
// function's text signature names the operation's parameters with their defaults, so `help` and
// `inspect.signature` show them. The two joins take the caller's output list by the keyword
// `unjoinedList` (it receives the tasks or processes the join left unjoined). A call without
// arguments hands over the same request of its id each time (made at the first such call): the
// executor only reads a request, and the queries applications ask often cost no allocation.
//
// The executor is taken once from the gateway's holder (`_HCAAFH._HMAI()`), on the first call:
// importing the package loads no engine module beyond the services every module loads, so
// the engine's modules that import the package never meet the gateway half-loaded.
// `_SetApiXtor` hands the calls another executor (tests). While the gateway's own executor is in
// use, the ids it answers directly skip the request: a call without arguments of the queries
// asked most, and every send and broadcast (their arguments handed on as given).
//
// The package's public class names (XTask, XMainTask, XTaskConfig, XPayload, RteConfig) are
// the engine's public classes, found on first use by the module's `__getattr__`. XProcess, the
// public child process, is this module's own: a front over the process agent that `CreatePA`
// answers (start, join, terminate and the agent's queries under their public names). At load the
// module registers the package's version with the engine (`_FwVersion._SetFeVersionRawInfo`).
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "quarvex/_qvxcalls.hpp"
#include "quarvex/apireqids.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/docs.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"
#include "rv/toolkit.hpp"

namespace rv::qvxcalls {
namespace {

using O = py::object;

/// The package's version: (major, minor, patch).
constexpr int kVersion[3] = {1, 0, 0};

constexpr int kIds = quarvex::kLastApiRequestID + 1;

Kept g_req_cls;                              // _ApiRequest
std::array<Kept, kIds> g_id;                 // the _EApiRequestID members by value
Kept g_d_id, g_d_pos, g_d_kw, g_d_unjoined;  // _ApiRequest's slot descriptors
O* g_xtor = nullptr;                         // the executor (None until the first call); never freed

constexpr const char* kGateway = "redovurava._qrte._rfwg.gwimpl";

void bind_loaded_public_classes(bool import_missing = false);

/// The executor: taken from the gateway's holder on the first call (the engine's gateway then
/// loaded, the public classes are bound into the package, their modules imported). The first
/// call loads them with SIGINT held: a Ctrl-C that landed in the import system's own clean-up
/// between two imports would be dropped by the host, unseen by the caller; held, it reaches the
/// caller once everything is loaded, before the call is made.
PyObject* executor() {
    if (!g_xtor->is_none()) return g_xtor->ptr();
    return run_sigint_held(
        [] {
            O x = py::module_::import(kGateway).attr("_HCAAFH").attr("_HMAI")();
            if (g_xtor->is_none()) *g_xtor = std::move(x);  // the import may have let another call set it
            bind_loaded_public_classes(true);
            return g_xtor->ptr();
        },
        [] {});
}

void set_slot(const Kept& descr, PyObject* obj, PyObject* value) {
    if (Py_TYPE(descr.ptr())->tp_descr_set(descr.ptr(), obj, value) < 0) throw py::error_already_set();
}

/// The request of API id `id` for a call without arguments, made on first use and handed over
/// at every such call: a request is a read-only record for the executor.
std::array<Kept, kIds> g_bare;

O call_executor(py::handle req) {
    PyObject* one[1] = {req.ptr()};
    PyObject* res = PyObject_Vectorcall(executor(), one, 1, nullptr);
    if (!res) throw py::error_already_set();
    return py::reinterpret_steal<O>(res);
}

/// The direct answers of calls without arguments, and of calls with their arguments, by API id,
/// and the executor they stand for.
std::array<DirectCall, kIds> g_direct{};
std::array<DirectArgsCall, kIds> g_direct_args{};
PyObject* g_direct_xtor = nullptr;

/// Builds the request of API id `id` from a call's arguments and hands it to the executor.
/// The joins' output list (`unjoinedList`) is taken out of their keywords.
O request(int id, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool joins) {
    const bool bare = nargs == 0 && !kwnames;
    if (bare && g_bare[id]) {
        if (g_direct[id] && executor() == g_direct_xtor) {
            PyObject* r = g_direct[id](id, g_bare[id].ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<O>(r);
        }
        return call_executor(g_bare[id]);
    }
    O req = pyinternals::allocate(g_req_cls);
    O pos = py::reinterpret_steal<O>(PyTuple_New(nargs));
    if (!pos) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(pos.ptr(), i, py::handle(args[i]).inc_ref().ptr());
    O kw = py::reinterpret_steal<O>(PyDict_New());
    if (!kw) throw py::error_already_set();
    PyObject* unjoined = Py_None;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (joins && PyUnicode_CompareWithASCIIString(key, "unjoinedList") == 0)
            unjoined = args[nargs + k];
        else if (PyDict_SetItem(kw.ptr(), key, args[nargs + k]) < 0)
            throw py::error_already_set();
    }
    set_slot(g_d_id, req.ptr(), g_id[id].ptr());
    set_slot(g_d_pos, req.ptr(), pos.ptr());
    set_slot(g_d_kw, req.ptr(), kw.ptr());
    set_slot(g_d_unjoined, req.ptr(), unjoined);
    if (bare && !g_bare[id]) g_bare[id].set(req);
    return call_executor(req);
}

/// What a call of API id `id` answers when it refuses because the calling thread holds an engine
/// lock (see refused_call): its other refusals' answer; kTaken for the calls that are made anyway.
enum class Refusal { kTaken, kFalse, kZero };
constexpr Refusal refusal_of(int id) {
    switch (id) {
        case 1:   // StartQvxFW
        case 2:   // StopQvxFW
        case 3:   // JoinQvxFW
        case 17:  // IsTaskRunning
            return Refusal::kFalse;
        case 4:   // JoinTasks
        case 5:   // JoinProcesses
        case 6:   // TerminateProcesses
        case 49:  // SendMessage
        case 50:  // BroadcastMessage
            return Refusal::kZero;
        default:
            return Refusal::kTaken;
    }
}

/// The function names by API id.
constexpr const char* kNames[kIds] = {"",
#define QVX_NAME(name, value) #name + 1,
                                      QVX_API_REQUEST_IDS(QVX_NAME)
#undef QVX_NAME
};

static_assert(std::string_view(kNames[49]) == "SendMessage" && std::string_view(kNames[2]) == "StopQvxFW");

/// The refusal's answer of API id `ID` when the calling thread holds an engine lock (the call would
/// take the engine's locks against their order, or one it holds), reported once per function;
/// null when the call is made.
template <int ID>
PyObject* refused_call() {
    if constexpr (refusal_of(ID) == Refusal::kTaken) {
        return nullptr;
    } else {
        if (!lockorder::refuses_under_engine_lock(kNames[ID], [] { return std::string(kNames[ID]) + "()"; }))
            return nullptr;
        if constexpr (refusal_of(ID) == Refusal::kFalse) Py_RETURN_FALSE;
        return PyLong_FromLong(0);
    }
}

/// The public function of API id `ID`.
template <int ID>
PyObject* public_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (PyObject* refused = refused_call<ID>()) return refused;
    EngineEntry entry;  // application code on an engine thread enters the engine here
    // A call without arguments of an id the gateway answers directly, while its executor is in use.
    if (nargs == 0 && !kwnames && g_direct[ID] && g_bare[ID] && g_xtor->ptr() == g_direct_xtor)
        return g_direct[ID](ID, g_bare[ID].ptr());
    // An id the gateway answers from the call's arguments, while its executor is in use.
    if (g_direct_args[ID] && g_xtor->ptr() == g_direct_xtor)
        return g_direct_args[ID](g_id[ID].ptr(), args, nargs, kwnames);
    return c_entry([&] {
        constexpr bool joins = ID == 4 || ID == 5;  // eJoinTasks, eJoinProcesses
        return request(ID, args, nargs, kwnames, joins).release().ptr();
    });
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

/// What each function's text signature and documentation say, by API id.
struct Doc {
    const char* params;
    const char* text;
};
const Doc kDocs[kIds] = {
    {nullptr, nullptr},
    {"(startOptions_=None)",
     "Starts the framework, once per process, from the main thread.\n\n"
     "startOptions_: the start options, a list of option strings as on a command line (for example "
     "['--log_level', 'info']); None: the defaults.\n\n"
     "Answers True once the framework runs; False when it did not start (the reason is reported, "
     "GetLcFailure() tells it)."},
    {"()",
     "Asks the running framework to stop; the shutdown itself is carried out by JoinQvxFW(). A "
     "synchronous main task that is running is asked to stop as well, unless the request comes from "
     "the main task itself.\n\n"
     "Answers whether the request was taken, a bool; False while no framework runs."},
    {"()",
     "Waits until the application's work has ended, shuts the framework down and joins it.\n\n"
     "Answers True when the lifecycle ended free of failures; False when it failed (GetLcFailure() tells why) "
     "or no framework runs."},
    {"(tasks_=None, timeout_=None, *, unjoinedList=None)",
     "Joins application tasks.\n\n"
     "tasks_: a list (or another iterable) of task unique ids (taskUID); None: all application tasks.\n"
     "timeout_: the longest wait (an int counts milliseconds, a float seconds); None: no limit.\n"
     "unjoinedList: a list that receives the uids of the tasks still running when the call returns.\n\n"
     "Answers the number of tasks that the call waited for and that ended during it, an int (a task "
     "that had already ended before the call is not counted); 0 while no framework runs."},
    {"(procs_=None, timeout_=None, *, unjoinedList=None)",
     "Joins child processes.\n\n"
     "procs_: a list (or another iterable) of process ids (ints above 0, an XProcess's xprocessPID); None or "
     "an empty list: all child processes.\n"
     "timeout_: the longest wait (an int counts milliseconds, a float seconds); None: no limit.\n"
     "unjoinedList: a list that receives the process agents left unjoined.\n\n"
     "Answers the number of processes joined, an int; 0 while no framework runs, and 0 with a report when "
     "procs_ is no iterable (a single id, say) or holds an item that is not a process id."},
    {"(procs_=None)",
     "Terminates child processes.\n\n"
     "procs_: a list (or another iterable) of process ids (ints above 0, an XProcess's xprocessPID); None or "
     "an empty list: all child processes.\n\n"
     "Answers the number of processes terminated, an int; 0 while no framework runs or when none was "
     "terminated; -1 when procs_ is no iterable (a single id, say) or holds an item that is not a process id "
     "(reported; none of the processes is terminated then)."},
    {"()", "Whether the calling task has no current error: a bool (True outside any task)."},
    {"()", "Whether the calling task has no current fatal error: a bool (True outside any task)."},
    {"()",
     "The current error of the calling task, an ITaskError (its uniqueID, message, errorCode and isFatalError); "
     "None when the task is free of errors or the caller is no task."},
    {"()", "Clears the current error of the calling task. Answers whether an error was cleared: a bool."},
    {"(msg_)",
     "Sets an error of the calling task with the message msg_ (a str). Answers None; outside a task nothing is "
     "set."},
    {"(msg_, errCode_)",
     "Sets an error of the calling task with the message msg_ and the error code errCode_ (an int). Answers "
     "None."},
    {"(msg_)",
     "Sets a fatal error of the calling task with the message msg_: a fatal error ends the task and leads to "
     "the framework's coordinated shutdown. Answers None."},
    {"(msg_, errCode_)",
     "Sets a fatal error of the calling task with the message msg_ and the error code errCode_ (an int). "
     "Answers None."},
    {"()", "Whether the framework is started and available: a bool."},
    {"()",
     "Whether the framework's lifecycle is free of failures: a bool (also after the framework ended, or "
     "before it started)."},
    {"(xtUID_)",
     "Whether the application task with the unique id xtUID_ (an int, its taskUID) is running: a bool; False "
     "while no framework runs."},
    {"()", "Whether the interpreter is a free-threaded build: a bool."},
    {"()",
     "The lifecycle's failure, an ILcFailure (its errorMessage and errorCode); None while the lifecycle is "
     "free of failures."},
    {"()", "The version of the public interface package, a str such as '1.0'."},
    {"()", "The version of the framework's runtime, a str such as '1.0'."},
    {"()", "The interpreter's version, a str such as '3.11.2'."},
    {"()", "The platform's name, a str such as 'Linux'."},
    {"()", "The number of processor cores available to this process, an int."},
    {"(msg_)", "Logs the message msg_ as a trace line of the calling task. Answers None."},
    {"(msg_)", "Logs the message msg_ as a debug line of the calling task. Answers None."},
    {"(msg_)", "Logs the message msg_ as an info line of the calling task. Answers None."},
    {"(msg_)", "Logs the message msg_ as a warning of the calling task. Answers None."},
    {"(msg_)", "Logs the message msg_ as an error of the calling task. Answers None."},
    {"(msg_, errCode_=None)",
     "Logs the message msg_ as an error with the error code errCode_ (an int) of the calling task. Answers "
     "None."},
    {"(msg_)", "Logs the message msg_ as a fatal error of the calling task (see SetCurTaskFatalError). Answers None."},
    {"(msg_, errCode_=None)",
     "Logs the message msg_ as a fatal error with the error code errCode_ (an int) of the calling task. "
     "Answers None."},
    {"(msg_, xcp_)",
     "Logs the message msg_ as a fatal error of the calling task caused by the exception xcp_ (its own "
     "traceback goes with it, wherever the call is made; with xcp_ None, the traceback of the exception being "
     "handled). Answers None."},
    {"(msg_, xcp_, errCode_)",
     "Logs the message msg_ as a fatal error with the error code errCode_ of the calling task caused by the "
     "exception xcp_ (with its own traceback, as LogFault). Answers None."},
    {"()",
     "The runtime configuration, a read-only RteConfig (which policies are in force); before "
     "RtePolicyConfigure() the defaults."},
    {"(fwrtePolicy_, fwrdFileSinkPath_=None, fwrdFileSinkEncoding_='utf-8', fwrdFileSinkAppend_=False, "
     "fwrdTcpSinkIpAddr_=None, fwrdTcpSinkPort_=None, fwrdTcpSinkLineEnding_=ELineEnding.NOLE)",
     "Sets runtime policies, before StartQvxFW().\n\n"
     "fwrtePolicy_: an ERtePolicyID or a list of them (eEnableLogRDFileSink, eDisableLogRDConsoleSink, "
     "eEnableAutoStop, ...).\n"
     "fwrdFileSinkPath_, fwrdFileSinkEncoding_, fwrdFileSinkAppend_: the log file's path, encoding and "
     "whether to append to it (with eEnableLogRDFileSink).\n"
     "fwrdTcpSinkIpAddr_, fwrdTcpSinkPort_, fwrdTcpSinkLineEnding_: the address and port of the TCP log "
     "viewer and the line ending sent after each record (with eEnableLogRDTcpSink).\n\n"
     "Answers the runtime configuration in force, a read-only RteConfig; its isValid is False when the "
     "policies were refused (the refusal is reported) or ignored because a start has frozen the configuration "
     "(with a warning)."},
    {"(smID_)",
     "Whether smID_ (an EProcessStartMethodID) is the current start method of child processes: a bool; False "
     "while no framework runs."},
    {"()",
     "The platform's default start method of child processes, an EProcessStartMethodID; it answers also "
     "while no framework runs."},
    {"(smName_)",
     "Whether smName_ (a str: 'spawn', 'fork', 'forkserver') names a start method that the platform offers "
     "for child processes: a bool; False while no framework runs."},
    {"()",
     "The names of the start methods that the platform offers for child processes, a list of str; None while "
     "no framework runs."},
    {"()",
     "The current start method of child processes, an EProcessStartMethodID; None while none is set, and "
     "None while no framework runs."},
    {"()",
     "The name of the current start method of child processes, a str ('-' while none is set); None while no "
     "framework runs."},
    {"(smName_)",
     "The start method named smName_ (None: the system default), an EProcessStartMethodID; None when smName_ "
     "names none. It answers also while no framework runs."},
    {"()", "The current start method of child processes as text, a str; None while no framework runs."},
    {"()",
     "The callback-driven task of the calling thread (its rc task object, an IRCTask); None when the caller "
     "is no callback-driven task."},
    {"(bMainTask_, /, rctInst_, aliasn_=None, cbRun_=None, cbSetup_=None, cbTeardown_=None, cbProcExtMsg_=None, "
     "cbProcIntMsg_=None, cbPhXFInst_=None, bSTask_=False, bMsgTask_=False, bBlockingExtQ_=False, "
     "bGenericParam_=False, runFreq_=0)",
     "A new callback-driven task: a task whose phases are the application's callables.\n\n"
     "bMainTask_ (by position only): True for the application's main task, False for any other task.\n"
     "rctInst_: the application's rc task object, an instance of IRCTask (of IRCCommTask for a message task).\n"
     "aliasn_: the task's alias name.\n"
     "cbRun_, cbSetup_, cbTeardown_: the callables of the run, setup and teardown phases; cbProcExtMsg_ and "
     "cbProcIntMsg_ process the messages of the external and internal queue (each called with the message); "
     "cbPhXFInst_: an IPhasedXF or IPhasedXFRef instance whose methods give the callbacks instead (an "
     "IPhasedXFRef instance goes with bGenericParam_=True).\n"
     "bSTask_: a synchronous task; bMsgTask_: a message task; bBlockingExtQ_: its external queue blocks; "
     "bGenericParam_: each callback gets rctInst_ as its first argument; runFreq_: the run-phase cycle in "
     "milliseconds (an int counts milliseconds, a float seconds; 0: a single run cycle).\n\n"
     "A phase callback answers an EExecutionCmdID (CONTINUE for another cycle, STOP to end the run; see "
     "EExecutionCmdID for other answers). Answers the "
     "new task, an XTask (Start, Stop, Join, ...), also when its arguments were refused: then it cannot start "
     "(Start() answers False) and the refusal is reported."},
    {"(target_, aliasn_=None, pname_=None, maxSDSize_=None)",
     "A new process agent for a child process that runs target_; XProcess(...) takes the same arguments and is "
     "the usual way. Answers the agent; None when the arguments were refused."},
    {"(cont_=None, bSkipSerDes_=False)",
     "A new payload for a message, an XPayload over a copy of the dictionary cont_ (None: empty).\n\n"
     "bSkipSerDes_: the payload is handed on without serialising it.\n\n"
     "Answers None when cont_ cannot be taken."},
    {"(rcvID_, lblID_=EXmsgPredefinedID.DontCare, clrID_=EXmsgPredefinedID.DontCare, payload_=None)",
     "Sends a message from the calling task to the task rcvID_ (its taskUID, or EXmsgPredefinedID.MainTask).\n\n"
     "lblID_, clrID_: the message's label and cluster (ints from EXmsgPredefinedID.MinUserDefinedID up);\n"
     "payload_: an XPayload (see CreatePayload) or None.\n\n"
     "Answers the message's unique number, an int; 0 when none was sent (the reason is reported)."},
    {"(lblID_, clrID_=EXmsgPredefinedID.DontCare, payload_=None)",
     "Broadcasts a message from the calling task to every task; arguments as SendMessage's.\n\nAnswers the message's "
     "unique number, an int; 0 when none was sent."},
    {"()", "The default run-phase cycle of a task in milliseconds, an int."},
    {"()", "The default longest processing time of one run-phase cycle in milliseconds, an int."},
};

/// The functions' definitions (their names and documentation live as long as the process).
PyMethodDef* method_defs() {
    static PyMethodDef defs[kIds] = {};
    static std::string docs[kIds];
    static bool made = false;
    if (made) return defs;
    made = true;
    int n = 0;
#define QVX_DEF(name, value)                                                                                     \
    docs[n] = std::string(#name + 1) + kDocs[value].params + "\n--\n\n" + kDocs[value].text;                     \
    defs[n] = PyMethodDef{                                                                                       \
        #name + 1,                                                                                               \
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_cast<FastCall>(&public_call<value>))), \
        METH_FASTCALL | METH_KEYWORDS, docs[n].c_str()};                                                         \
    ++n;
    QVX_API_REQUEST_IDS(QVX_DEF)
#undef QVX_DEF
    defs[n] = PyMethodDef{nullptr, nullptr, 0, nullptr};
    return defs;
}

void bind_calls(py::module_& m) {
    py::module_ api = py::module_::import("quarvex._qvxapi");
    O ids = api.attr("_EApiRequestID");
    for (py::handle member : ids) g_id[py::cast<int>(member)].set(py::reinterpret_borrow<O>(member));
    O req = api.attr("_ApiRequest");
    g_req_cls.set(req);
    py::dict ns = req.attr("__dict__");
    g_d_id.set(ns["apiReqID"]);
    g_d_pos.set(ns["posArgs"]);
    g_d_kw.set(ns["kwArgs"]);
    g_d_unjoined.set(ns["unjoinedList"]);
    g_xtor = new O(py::none());
    PyMethodDef* defs = method_defs();
    if (PyModule_AddFunctions(m.ptr(), defs) < 0) throw py::error_already_set();
    py::list all;
    for (PyMethodDef* d = defs; d->ml_name; ++d) all.append(d->ml_name);
    all.append("XProcess");
    m.attr("__all__") = all;
    // The names the text signatures' defaults refer to.
    m.attr("ELineEnding") = api.attr("ELineEnding");
    m.attr("EXmsgPredefinedID") = api.attr("EXmsgPredefinedID");

    m.def(
        "_SetApiXtor",
        [](O xtor_) {
            O before = *g_xtor;
            *g_xtor = std::move(xtor_);
            return before;
        },
        py::arg("xtor_"),
        "Hands the public calls another executor of API requests (None: the gateway's again, taken at the "
        "next call); answers the previous one. For tests.");
}

/// XProcess: one child process of the application, over the engine's process agent. Made without
/// an agent (refused by the gateway, or made with __new__) it answers every query neutrally.
struct XProcess {
    O agent = py::none();
};

O agent_of(py::handle self) { return self.cast<XProcess&>().agent; }

/// Start's answer when the platform could not start the child (a spawned child gets its target
/// and arguments pickled, and a lambda or a lock cannot be; no process could be made): one
/// report, as for a request that raised, and the agent lets go of its never-started connection,
/// so that its token and platform process are released. Answers False.
O start_failed(py::handle agent, const py::error_already_set& e) {
    auto report = [](const py::error_already_set& x) {
        py::handle v = x.value();
        O name = py::type::handle_of(v).attr("__name__");
        O msg = coretdbengine::get_text(tid::eLogMsg_ApiSigDecl_TID_005).attr("format")(name, "XProcess.Start", v);
        logfront::log_error_ec(coreerrorcodes::code(ec::UE_00273), msg);
    };
    report(e);
    try {
        agent.attr("_Terminate")();
    } catch (py::error_already_set& x) {
        if (!x.matches(PyExc_Exception)) throw;
        report(x);
    }
    return py::bool_(false);
}

/// The agent's attribute `name`, or `neutral` while there is no agent.
O ask(py::handle self, const char* name, O neutral) {
    O a = agent_of(self);
    return a.is_none() ? neutral : O(a.attr(name));
}

/// XProcess's help texts: the class under its public name, its methods' signatures, its queries.
void document_xprocess(py::handle cls) {
    docs::present_as(cls, "quarvex", "XProcess");
    docs::cls(cls, "(target_, aliasn_=None, pname_=None, maxSDSize_=None)",
              "A child process of the application that runs target_.\n\n"
              "target_: a module-level callable (spawn and forkserver children import it by name).\n"
              "aliasn_: the alias name; pname_: the process name; maxSDSize_: the largest size in bytes of "
              "the data the target may hand back (None: EXmpPredefinedID.DefaultSuppliedDataMaxSize).\n\n"
              "Start it with Start(*args, **kwargs) once the framework runs and wait for it with Join(). The "
              "value the target returns comes back as xprocessSuppliedData, an exception it raises as "
              "xprocessException. Made with arguments the framework refuses (the refusal is reported), it "
              "cannot start and answers every query neutrally (False, None).");
    docs::member(cls, "__init__", "(self, target_, aliasn_=None, pname_=None, maxSDSize_=None)",
                 "A new child process that runs target_ (see the class).");
    docs::member(cls, "Start", "(self, *args, **kwargs)",
                 "Starts the child: its target is called with these arguments. Answers whether it started, a "
                 "bool.");
    docs::member(cls, "Join", "(self, maxWTime_=None)",
                 "Waits for the child's end, at most maxWTime_ (None or 0: no limit; an int counts "
                 "milliseconds, a float seconds). Answers whether it ended, a bool.");
    docs::member(cls, "Terminate", "(self)", "Terminates the child. Answers whether it was terminated, a bool.");
    const std::pair<const char*, const char*> props[] = {
        {"isAttachedToFW", "Whether the child is attached to the framework: a bool."},
        {"isStarted", "Whether the child was started: a bool."},
        {"isRunning", "Whether the child is running: a bool."},
        {"isDone", "Whether the child has ended normally: a bool."},
        {"isFailed", "Whether the child has failed (its target raised, or it exited with an error): a bool."},
        {"isTerminated", "Whether the child was terminated: a bool."},
        {"isTerminatedByCmd", "Whether the child was terminated by Terminate() or TerminateProcesses(): a bool."},
        {"xprocessPID", "The child's process id, an int; None before it started."},
        {"xprocessName", "The child's process name, a str; None without a process."},
        {"xprocessAliasName", "The child's alias name, a str; None without a process."},
        {"xprocessExitCode", "The child's exit code, an int; None while it has not ended."},
        {"xprocessExitCodeAsStr", "The child's exit code as text, a str; None while it has not ended."},
        {"xprocessSuppliedData", "What the target returned, handed back through shared memory; None without."},
        {"xprocessException",
         "What the target raised, an IPTException (message, code, reason); None when it raised nothing."},
    };
    for (auto [name, text] : props) docs::member(cls, name, "", text);
}

void bind_xprocess(py::module_& m) {
    py::class_<XProcess> cls(m, "XProcess", neutral_state<XProcess>());
    auto pub = public_members(cls);
    // The agent comes from the public call CreatePA, so bad arguments are reported like any request's.
    pub.def_init([](XProcess& p, py::args args, py::kwargs kwargs) {
        py::tuple a = args;
        std::vector<PyObject*> stack;
        for (py::handle h : a) stack.push_back(h.ptr());
        py::list names;
        for (auto item : kwargs) {
            names.append(item.first);
            stack.push_back(item.second.ptr());
        }
        py::tuple kwnames(names);
        p.agent = request(47, stack.data(), static_cast<Py_ssize_t>(py::len(a)),
                          py::len(names) ? kwnames.ptr() : nullptr, false);
    });
    pub.def(
        "Start",
        [](py::handle self, py::args args_, py::kwargs kwargs_) -> O {
            O a = agent_of(self);
            if (a.is_none()) return py::bool_(false);
            try {
                return a.attr("_Start")(*args_, **kwargs_);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return start_failed(a, e);
            }
        },
        "Starts the child with these arguments for its target; answers whether it started.");
    pub.def(
        "Join",
        [](py::handle self, py::handle maxWTime_) -> O {
            O a = agent_of(self);
            return a.is_none() ? O(py::bool_(false)) : O(a.attr("_Join")(maxWTime_));
        },
        py::arg("maxWTime_") = py::none(),
        "Waits for the child's end, at most maxWTime_ (None or 0: no limit; a float counts seconds, an int "
        "milliseconds); answers whether it ended.");
    pub.def(
        "Terminate",
        [](py::handle self) -> O {
            O a = agent_of(self);
            return a.is_none() ? O(py::bool_(false)) : O(a.attr("_Terminate")());
        },
        "Terminates the child; answers whether it was terminated.");
    pub.def("__str__", [](py::handle self) -> O {
        O a = agent_of(self);
        return a.is_none() ? O(py::str("XProcess(-)")) : O(py::str(a));
    });
    // The agent's queries under their public names (the leading underscore dropped).
    for (const char* q :
         {"_isAttachedToFW", "_isStarted", "_isRunning", "_isDone", "_isFailed", "_isTerminated", "_isTerminatedByCmd"})
        pub.def_property_readonly(q + 1, [q](py::handle self) { return ask(self, q, py::bool_(false)); });
    for (const char* q : {"_xprocessPID", "_xprocessName", "_xprocessAliasName", "_xprocessExitCode",
                          "_xprocessExitCodeAsStr", "_xprocessSuppliedData", "_xprocessException"})
        pub.def_property_readonly(q + 1, [q](py::handle self) { return ask(self, q, py::none()); });
    document_xprocess(cls);
}

/// The package's public class names: where each class lives.
struct PublicClass {
    const char* name;
    const char* module;
    const char* attr;
};
const PublicClass kClasses[] = {
    {"XTask", "redovurava._qrte._rfwg.gwimplae", "_XTask"},
    {"XMainTask", "redovurava._qrte._rfwg.gwimplae", "_XMainTask"},
    {"XTaskConfig", "redovurava._qrte._rfwg.gwimplae", "_XTaskConfig"},
    {"XPayload", "redovurava._qrte._rfwg.gwimplad", "_XPayload"},
    {"RteConfig", "redovurava._qrte._rfwg.gwimplab", "_RteConfig"},
};

Kept g_module;               // this module
Kept g_getattr;              // its module __getattr__, which the package holds too
bool g_getattr_out = false;  // __getattr__ taken out of both modules

/// The modules that hold the package's names: the package (null before it is loaded), this module.
std::array<PyObject*, 2> name_holders() {
    PyObject* pkg = PyDict_GetItemString(PyImport_GetModuleDict(), "quarvex");  // borrowed
    return {pkg && PyModule_CheckExact(pkg) ? pkg : nullptr, g_module.ptr()};
}

/// Binds into the package and this module each public class whose module is loaded already (with
/// `import_missing`, once the gateway is loaded: each one, its module imported; else no import,
/// as a module's init may be under way); once every class is bound, takes the module
/// `__getattr__` out of both. The host specialises no attribute read of a module that holds a
/// `__getattr__`, so until then every `quarvex.X` read of an application takes the slow road.
/// A missing name then raises the host's own AttributeError, of the same text.
void bind_loaded_public_classes(bool import_missing) {
    if (g_getattr_out || !g_getattr) return;
    PyObject* loaded = PyImport_GetModuleDict();
    const std::array<PyObject*, 2> holders = name_holders();
    bool all = true;
    for (const PublicClass& c : kClasses) {
        PyObject* mod = PyDict_GetItemString(loaded, c.module);  // borrowed
        if (!mod && !import_missing) {
            all = false;
            continue;
        }
        O cls = mod ? O(py::handle(mod).attr(c.attr)) : O(py::module_::import(c.module).attr(c.attr));
        for (PyObject* h : holders)
            if (h && PyObject_SetAttrString(h, c.name, cls.ptr()) < 0) throw py::error_already_set();
    }
    if (!all) return;
    for (PyObject* h : holders) {
        if (!h) continue;
        // (a module without one answers the name with an AttributeError: none is made for it)
        O f = py::getattr(h, "__getattr__", py::none());
        if (f.ptr() == g_getattr.ptr() && PyObject_DelAttrString(h, "__getattr__") < 0) throw py::error_already_set();
    }
    g_getattr_out = holders[0] != nullptr;  // (without the package loaded yet, asked again later)
}

void bind_public_classes(py::module_& m) {
    g_module.set(py::reinterpret_borrow<O>(m));
    py::list names;
    for (const PublicClass& c : kClasses) names.append(c.name);
    m.attr("_PUBLIC_CLASS_NAMES") = py::tuple(names);
    // The package's module __getattr__: a public class name gives the class (its module is
    // imported on first use) and binds it, with the others that are loaded; any other name is
    // missing.
    m.def(
        "__getattr__",
        [](py::str name) -> O {
            const std::string n = name;
            for (const PublicClass& c : kClasses)
                if (n == c.name) {
                    O cls = py::module_::import(c.module).attr(c.attr);
                    bind_loaded_public_classes();
                    return cls;
                }
            PyErr_Format(PyExc_AttributeError, "module 'quarvex' has no attribute '%s'", n.c_str());
            throw py::error_already_set();
        },
        py::arg("name"));
    g_getattr.set(m.attr("__getattr__"));
}

void register_version(py::module_& m) {
    py::tuple raw = py::make_tuple(kVersion[0], kVersion[1], kVersion[2]);
    m.attr("__version__") = py::str("{}.{}.{}").format(kVersion[0], kVersion[1], kVersion[2]);
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes")
        .attr("_FwVersion")
        .attr("_SetFeVersionRawInfo")(raw);
}

}  // namespace

void set_direct_call(int api_id, py::handle executor, DirectCall call) {
    rv::assert_gil_held();
    if (api_id <= 0 || api_id >= kIds) throw std::out_of_range("no such API id");
    g_direct_xtor = executor.inc_ref().ptr();
    g_direct[api_id] = call;
}

void set_direct_args_call(int api_id, py::handle executor, DirectArgsCall call) {
    rv::assert_gil_held();
    if (api_id <= 0 || api_id >= kIds) throw std::out_of_range("no such API id");
    g_direct_xtor = executor.inc_ref().ptr();
    g_direct_args[api_id] = call;
}

RV_MODULE(m) {
    m.doc() = "The public calls of the task framework: one function per framework-level API request.";
    bind_calls(m);
    bind_xprocess(m);
    bind_public_classes(m);
    register_version(m);
}

}  // namespace rv::qvxcalls
