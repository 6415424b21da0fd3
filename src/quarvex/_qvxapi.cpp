// The public interface layer: what applications import. It grows with the engine; for
// now it holds the public enumerations that the engine converts from and the interfaces
// that engine classes derive from.
#include "quarvex/_qvxapi.hpp"
#include "quarvex/apireqids.hpp"

#include "rv/docs.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace quarvex {

ITask::~ITask() = default;
IRCTask::~IRCTask() = default;
ITaskProfile::~ITaskProfile() = default;
IXPayload::~IXPayload() = default;
ILcFailure::~ILcFailure() = default;
IMessageHeader::~IMessageHeader() = default;
IMessage::~IMessage() = default;
IPayload::~IPayload() = default;
bool IPayload::IsIncludingParameter(py::object) { return false; }
py::object IPayload::GetParameter(py::object) { return py::none(); }
py::object IPayload::DetachContainer() { return py::none(); }

namespace {

/// Lets Python classes derive from ITask and IRCTask.
struct PyITask : ITask {};
struct PyIRCTask : IRCTask {};
struct PyIRCCommTask : IRCCommTask {};

/// Lets Python classes implement IPayload's operations for C++ callers.
struct PyIPayload : IPayload {
    bool IsIncludingParameter(py::object paramkey_) override {
        PYBIND11_OVERRIDE_NAME(bool, IPayload, "IsIncludingParameter", IsIncludingParameter, paramkey_);
    }
    py::object GetParameter(py::object paramkey_) override {
        PYBIND11_OVERRIDE_NAME(py::object, IPayload, "GetParameter", GetParameter, paramkey_);
    }
    py::object DetachContainer() override {
        PYBIND11_OVERRIDE_NAME(py::object, IPayload, "DetachContainer", DetachContainer);
    }
};

/// A task id with the index under which it was handed out.
struct CompoundTUID {
    py::object uid = py::none();
    py::object index = py::none();
};

}  // namespace
}  // namespace quarvex

namespace rv::qvxapi {
namespace {

void bind_enums(py::module_& m) {
    // The result an application's phase callback returns; values agree with the engine's
    // execution command ids.
    ClassBuilder(m, "EExecutionCmdID", host("enum", "IntEnum"))
        .member("eAbortOrFailed", -1)
        .member("eCancelOrNOK", 0)
        .member("eStopOrNOK", 1)
        .member("eContinueOrOK", 2)
        // Short names of the two results a phase callback usually returns (aliases, so the
        // enumeration is not unique).
        .member("CONTINUE", 2)
        .member("STOP", 1)
        .finish();

    // Predefined message ids: DontCare stands for "any label" or "any cluster"; Broadcast is
    // the receiver that means every task, MainTask the application's main task;
    // MinUserDefinedID is the lowest cluster and label id an application may define. As a
    // receiver of an API message header only DontCare and Broadcast are taken, so they are
    // the two lowest values (DontCare not above Broadcast).
    ClassBuilder(m, "EXmsgPredefinedID", host("enum", "IntEnum"))
        .member("DontCare", -2)
        .member("Broadcast", -1)
        .member("MainTask", 0)
        .member("MinUserDefinedID", 1)
        .unique()
        .finish();

    // Predefined values of child processes: DefaultSuppliedDataMaxSize is the default
    // maximum size in bytes of the data that a child hands back to its parent.
    ClassBuilder(m, "EXmpPredefinedID", host("enum", "IntEnum"))
        .member("DefaultSuppliedDataMaxSize", 10240)
        .unique()
        .finish();

    // Start methods of child processes: the platform's default, spawn, fork and forkserver.
    ClassBuilder(m, "EProcessStartMethodID", host("enum", "IntEnum"))
        .member("SystemDefault", 0)
        .member("Spawn", 1)
        .member("Fork", 2)
        .member("ForkServer", 3)
        .unique()
        .finish();

    // Runtime policies an application sets before the framework starts; each value is the
    // position of the policy's bit in the runtime configuration's policy mask.
    ClassBuilder(m, "ERtePolicyID", host("enum", "IntEnum"))
        .member("eEnableAutoStop", 0)
        .member("eEnableForcedAutoStop", 1)
        .member("eEnableTerminalMode", 2)
        .member("eDisableSubSystemMessaging", 3)
        .member("eDisableSubSystemMultiProcessing", 4)
        .member("eDisableExceptionTrackingOfChildProcesses", 5)
        .member("eDisableLogRDConsoleSink", 6)
        .member("eEnableLogRDFileSink", 7)
        .member("eEnableLogRDTcpSink", 8)
        .unique()
        .finish();

    // Line endings the log reader's TCP sink can append to each record it sends.
    ClassBuilder(m, "ELineEnding", host("enum", "IntEnum"))
        .member("NOLE", 0)
        .member("LF", 1)
        .member("CR", 2)
        .member("CRLF", 3)
        .unique()
        .finish();
}

void bind_task_interface(py::module_& m) {
    using namespace quarvex;
    py::class_<ITask, PyITask> task(m, "ITask", neutral_state<ITask, PyITask>());
    def_init(task, [](py::handle) {});
    // The task's state and identity queries, completed by the classes that implement them.
    for (const char* n : {"isAttachedToFW",
                          "isDetachedFromFW",
                          "isStarted",
                          "isPendingRun",
                          "isRunning",
                          "isDone",
                          "isCanceled",
                          "isFailed",
                          "isTerminated",
                          "isTerminating",
                          "isStopping",
                          "isCanceling",
                          "isSyncTask",
                          "isFirstRunPhaseIteration",
                          "taskUID",
                          "taskName",
                          "aliasName",
                          "taskCompoundUID",
                          "currentRunPhaseIterationNo",
                          "isErrorFree",
                          "isFatalErrorFree",
                          "currentError"})
        task.def_property_readonly(n, [](py::handle) { return py::none(); });
    py::class_<IRCTask, PyIRCTask> rc_task(m, "IRCTask", neutral_state<IRCTask, PyIRCTask>());
    def_init(rc_task, [](py::handle) {});
    py::class_<IRCCommTask, IRCTask, PyIRCCommTask> rc_comm_task(m, "IRCCommTask",
                                                                 neutral_state<IRCCommTask, PyIRCCommTask>());
    def_init(rc_comm_task, [](py::handle) {});
}

/// The read-only view of a task's configuration: the fourteen queries that a task profile
/// answers, completed by the classes that implement them.
void bind_task_profile(py::module_& m) {
    using quarvex::ITaskProfile;
    py::class_<ITaskProfile> cls(m, "ITaskProfile", neutral_state<ITaskProfile>());
    def_init(cls, [](py::handle) {});
    for (const char* n :
         {"isMainTask", "isPrivilegedTask", "isSyncTask", "aliasName", "isRunPhaseEnabled", "isSetupPhaseEnabled",
          "isTeardownPhaseEnabled", "isInternalQueueEnabled", "isExternalQueueEnabled", "isExternalQueueBlocking",
          "isCyclicRunPhase", "isSingleCycleRunPhase", "runPhaseFrequencyMS", "runPhaseMaxProcessingTimeMS"})
        cls.def_property_readonly(n, [](py::handle) { return py::none(); });
}

/// The public task exception: what the application catches for a task's error. The engine's
/// public wrapper derives from it; the engine tells it apart by class.
void bind_task_exception(py::module_& m) {
    ClassBuilder b(m, "ITaskException", host("builtins", "Exception"));
    b.slots({});
    for (const char* name : {"uniqueID", "message", "errorCode", "callstack", "traceback"})
        b.def_property_readonly(name, [](py::handle) { return py::none(); });
    b.def("isDieException", [](py::handle) { return false; });
    b.finish();
}

/// The public task error: a task's current error as the application reads it (unique id,
/// message, error code, fatal flag). The engine's public wrapper derives from it.
void bind_task_error(py::module_& m) {
    ClassBuilder b(m, "ITaskError", host("builtins", "object"));
    b.slots({});
    for (const char* name : {"isFatalError", "uniqueID", "message", "errorCode"})
        b.def_property_readonly(name, [](py::handle) { return py::none(); });
    b.finish();
}

void bind_xpayload_interface(py::module_& m) {
    using quarvex::IPayload;
    using quarvex::IXPayload;
    py::class_<IXPayload, IPayload> cls(m, "IXPayload", neutral_state<IXPayload>());
    def_init(cls, [](py::handle) {});
    cls.def_property_readonly("payloadContainer", [](py::handle) { return py::none(); });
}

/// Marks a method as overriding one of its base class and returns it unchanged.
void bind_override(py::module_& m) {
    m.def(
        "override",
        [](py::object func_) {
            if (PyObject_SetAttrString(func_.ptr(), "__override__", Py_True) < 0) PyErr_Clear();
            return func_;
        },
        py::arg("func_"));
}

/// The exceptions of a child process as the application reads them: IPTException presents
/// one (message, code, the causing exception), IPTWrappedException one whose causing
/// exception travelled as its text and class only.
void bind_process_exceptions(py::module_& m) {
    ClassBuilder b(m, "IPTException", host("builtins", "object"));
    b.slots({});
    for (const char* name : {"isWrappedException", "message", "code", "reason"})
        b.def_property_readonly(name, [](py::handle) { return py::none(); });
    py::object pt = b.finish();
    ClassBuilder w(m, "IPTWrappedException", pt);
    w.slots({});
    w.def_property_readonly("reasonType", [](py::handle) { return py::none(); });
    w.def(
        "IsReasonType", [](py::handle, py::handle) { return false; }, py::arg("cls_"));
    w.finish();
}

/// The runtime policies in force, as the application reads them.
void bind_rte_config(py::module_& m) {
    ClassBuilder b(m, "IRteConfig", host("builtins", "object"));
    b.slots({});
    for (const char* name : {"isValid", "isAutoStopEnabled", "isForcedAutoStopEnabled", "isTerminalModeEnabled",
                             "isSubSystemMessagingDisabled", "isSubSystemMultiProcessingDisabled",
                             "isExceptionTrackingOfChildProcessesDisabled", "isLogRDConsoleSinkDisabled",
                             "isLogRDFileSinkEnabled", "isLogRDTcpSinkEnabled"})
        b.def_property_readonly(name, [](py::handle) { return py::none(); });
    b.finish();
}

void bind_lc_failure(py::module_& m) {
    using quarvex::ILcFailure;
    py::class_<ILcFailure> cls(m, "ILcFailure", neutral_state<ILcFailure>());
    def_init(cls, [](py::handle) {});
    cls.def_property_readonly("errorMessage", [](py::handle) { return py::none(); })
        .def_property_readonly("errorCode", [](py::handle) { return py::none(); })
        .def("__str__", [](py::handle) { return py::str(""); });
}

void bind_payload_interface(py::module_& m) {
    using quarvex::IPayload;
    using quarvex::PyIPayload;
    py::class_<IPayload, PyIPayload> cls(m, "IPayload", neutral_state<IPayload, PyIPayload>());
    def_init(cls, [](py::handle) {});
    for (const char* p : {"isValidPayload", "isMarshalingRequired", "isCustomMarshalingRequired", "numParameters"})
        cls.def_property_readonly(p, [](py::handle) { return py::none(); });
    cls.def("IsIncludingParameter", &IPayload::IsIncludingParameter, py::arg("paramkey_"))
        .def("GetParameter", &IPayload::GetParameter, py::arg("paramkey_"))
        .def("DetachContainer", &IPayload::DetachContainer);
}

void bind_message_interfaces(py::module_& m) {
    using quarvex::IMessage;
    using quarvex::IMessageHeader;
    py::class_<IMessageHeader> hdr(m, "IMessageHeader", neutral_state<IMessageHeader>());
    def_init(hdr, [](py::handle) {});
    for (const char* p : {"isInternalMessage", "isBroadcastMessage"})
        hdr.def_property_readonly(p, [](py::handle) { return false; });
    for (const char* p : {"msgLabel", "msgCluster", "msgSender", "msgReceiver"})
        hdr.def_property_readonly(p, [](py::handle) { return py::none(); });
    py::class_<IMessage> msg(m, "IMessage", neutral_state<IMessage>());
    def_init(msg, [](py::handle) {});
    for (const char* p : {"msgUniqueID", "msgHeader", "msgPayload"})
        msg.def_property_readonly(p, [](py::handle) { return py::none(); });
}

void bind_compound_tuid(py::module_& m) {
    using quarvex::CompoundTUID;
    py::class_<CompoundTUID> cls(m, "CompoundTUID", neutral_state<CompoundTUID>());
    // taskCompoundUID answers one to application code: every member counts the calling thread as
    // running engine code.
    public_members(cls)
        .def_init(
            [](CompoundTUID& c, py::object uid_, py::object index_) {
                c = CompoundTUID{uid_, index_};
            },
            py::arg("uid_"), py::arg("index_"))
        .def_property_readonly("uid", [](const CompoundTUID& c) { return c.uid; })
        .def_property_readonly("index", [](const CompoundTUID& c) { return c.index; })
        .def("__eq__",
             [](const CompoundTUID& a, py::object b) {
                 if (!py::isinstance<CompoundTUID>(b)) return false;
                 const auto& o = b.cast<const CompoundTUID&>();
                 return compare(a.uid, o.uid, Py_EQ) && compare(a.index, o.index, Py_EQ);
             })
        .def("__hash__", [](const CompoundTUID& c) { return py::hash(py::make_tuple(c.uid, c.index)); })
        // Taken apart as a pair: `uid, index = tuid`.
        .def("__len__", [](const CompoundTUID&) { return 2; })
        .def("__iter__", [](const CompoundTUID& c) { return py::iter(py::make_tuple(c.uid, c.index)); })
        .def("__getitem__",
             [](const CompoundTUID& c, py::handle i) {
                 py::tuple pair = py::make_tuple(c.uid, c.index);
                 return py::object(pair[i]);
             })
        .def("__repr__",
             [](const CompoundTUID& c) { return py::str("CompoundTUID({!r}, {!r})").format(c.uid, c.index); });
}

/// The API ids of the framework-level calls and the request record that carries one call to
/// the gateway's executor (which only reads it).
void bind_api_request(py::module_& m) {
    ClassBuilder ids(m, "_EApiRequestID", host("enum", "IntEnum"));
#define QVX_MEMBER(name, value) ids.member(#name, value);
    QVX_API_REQUEST_IDS(QVX_MEMBER)
#undef QVX_MEMBER
    ids.unique();
    // The five requests that the gateway serves without binding its main classes.
    ids.def_property_readonly(
        "isFastPathApi", [](py::handle self) { return PyLong_AsLong(self.ptr()) >= quarvex::kFirstFastApiRequestID; });
    // The name shown when a request fails: the member's name.
    ids.def_property_readonly("apiDisplayName", [](py::handle self) { return self.attr("name"); });
    ids.finish();

    ClassBuilder(m, "_ApiRequest", host("builtins", "object"))
        .slots({"apiReqID", "posArgs", "kwArgs", "unjoinedList"})
        // Keyword arguments left out are an empty mapping of the request's own.
        .def_init(
            [](py::handle self, py::handle apiReqID, py::handle posArgs, py::handle kwArgs, py::handle unjoinedList) {
                self.attr("apiReqID") = apiReqID;
                self.attr("posArgs") = posArgs;
                self.attr("kwArgs") =
                    kwArgs.is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(kwArgs);
                self.attr("unjoinedList") = unjoinedList;
            },
            py::arg("apiReqID"), py::arg("posArgs") = py::tuple(), py::arg("kwArgs") = py::none(),
            py::arg("unjoinedList") = py::none())
        .finish();
}

// ---------------------------------------------------------------------------------------
// The interfaces of phased instances: an application object whose methods serve as the
// phases and message processing of an rc task derives from IPhasedXF (its methods take the
// phase's arguments) or IPhasedXFRef (the rc task object first). The interfaces' own methods
// do nothing and answer None; the engine tells them from the application's by the head of
// their qualified name, which is the interface's name.

/// A method of a phased-instance interface: a callable bound like a function, with the
/// interface's name at the head of its qualified name and a signature that inspection reads.
struct PhasedXFMethod {
    py::object name = py::none();
    py::object qualname = py::none();
    py::object signature = py::none();                        // made on its first read (inspect is imported then)
    std::vector<std::pair<const char*, const char*>> params;  // name and kind, `self` first
};

/// The signature of a phased method: inspect's Signature of its parameters, made once.
py::object phased_signature(PhasedXFMethod& f) {
    if (!f.signature.is_none() || f.params.empty()) return f.signature;
    py::handle param = host("inspect", "Parameter");
    py::list plist;
    for (auto [pname, kind] : f.params) plist.append(param(pname, param.attr(kind)));
    py::object sig = host("inspect", "Signature")(plist);
    if (f.signature.is_none()) f.signature = sig;  // another reader may have made it meanwhile
    return f.signature;
}

Kept g_phased_method_cls;

void bind_phased_method(py::module_& m) {
    py::class_<PhasedXFMethod> cls(m, "_PhasedXFMethod", neutral_state<PhasedXFMethod>());
    g_phased_method_cls.set(cls);
    cls.attr("__doc__") = "A method of the interfaces of phased instances: it does nothing and answers None.";
    def_init(cls, [](py::handle) {});
    cls.def("__call__", [](py::handle, py::args, py::kwargs) { return py::none(); });
    cls.def(
        "__get__",
        [](py::object self, py::object obj, py::object) -> py::object {
            if (obj.is_none()) return self;
            return host("types", "MethodType")(self, obj);
        },
        py::arg("obj"), py::arg("type") = py::none());
    // Instance names: descriptors in the type's own dictionary (the type keeps its own names).
    auto put = [&cls](const char* name, py::cpp_function getter) {
        py::object prop = host("builtins", "property")(getter);
        PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
        if (PyDict_SetItemString(dict, name, prop.ptr()) < 0) throw py::error_already_set();
        PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    };
    put("__name__", py::cpp_function([](const PhasedXFMethod& f) { return f.name; }));
    put("__qualname__", py::cpp_function([](const PhasedXFMethod& f) { return f.qualname; }));
    put("__signature__", py::cpp_function([](PhasedXFMethod& f) { return phased_signature(f); }));
}

void bind_phased_interfaces(py::module_& m) {
    bind_phased_method(m);
    const char* const kArgs = "VAR_POSITIONAL";
    const char* const kKwargs = "VAR_KEYWORD";
    const char* const kPlain = "POSITIONAL_OR_KEYWORD";
    for (bool ref : {false, true}) {
        const char* name = ref ? "IPhasedXFRef" : "IPhasedXF";
        ClassBuilder b(m, name, host("builtins", "object"));
        b.slots({});
        std::vector<std::pair<const char*, const char*>> lead;
        if (ref) lead.emplace_back("rctInst_", kPlain);
        auto with = [&](std::initializer_list<std::pair<const char*, const char*>> rest) {
            std::vector<std::pair<const char*, const char*>> all = lead;
            all.insert(all.end(), rest.begin(), rest.end());
            return all;
        };
        struct Method {
            const char* name;
            std::vector<std::pair<const char*, const char*>> params;
        };
        for (const Method& mt :
             {Method{"RunPhase", with({{"args_", kArgs}, {"kwargs_", kKwargs}})},
              Method{"SetUpPhase", with({{"args_", kArgs}, {"kwargs_", kKwargs}})}, Method{"TearDownPhase", with({})},
              Method{"ProcessExternalMessage", with({{"xmsg_", kPlain}})},
              Method{"ProcessInternalMessage", with({{"xmsg_", kPlain}})}}) {
            // The interface's own method: its name, its qualified name under the interface and
            // the signature of the phase's callback (after `self`).
            py::object fn = g_phased_method_cls.get()();
            PhasedXFMethod& f = fn.cast<PhasedXFMethod&>();
            f.name = py::str(mt.name);
            f.qualname = py::str(std::string(name) + "." + mt.name);
            f.params.emplace_back("self", kPlain);
            f.params.insert(f.params.end(), mt.params.begin(), mt.params.end());
            b.attr(mt.name, fn);
        }
        b.finish();
    }
}

// ---------------------------------------------------------------------------------------
// Help texts: every public class under its public name, with what it is and what its members
// answer. The interfaces' property objects carry their texts to the engine's classes that take
// them over (XTask's task queries are ITask's properties with XTask's getters).

using Texts = std::initializer_list<std::pair<const char*, const char*>>;

void texts(py::handle cls, Texts members) {
    for (auto [name, text] : members) docs::member(cls, name, "", text);
}

/// The public classes and enumerations shown as quarvex's own (their module and qualified name).
void present_in_quarvex(py::module_& m) {
    for (const char* n : {"EExecutionCmdID",
                          "EXmsgPredefinedID",
                          "EXmpPredefinedID",
                          "EProcessStartMethodID",
                          "ERtePolicyID",
                          "ELineEnding",
                          "ITask",
                          "IRCTask",
                          "IRCCommTask",
                          "ITaskProfile",
                          "ITaskException",
                          "ITaskError",
                          "CompoundTUID",
                          "ILcFailure",
                          "IPayload",
                          "IXPayload",
                          "IMessageHeader",
                          "IMessage",
                          "IPTException",
                          "IPTWrappedException",
                          "IRteConfig",
                          "IPhasedXF",
                          "IPhasedXFRef"})
        docs::present_as(m.attr(n), "quarvex", n);
}

/// The help texts of the public enumerations.
void document_enums(py::module_& m) {
    using docs::cls;
    cls(m.attr("EExecutionCmdID"), "",
        "What a phase callback answers: CONTINUE (eContinueOrOK) goes on (another run cycle, or from the setup "
        "to the run phase), STOP (eStopOrNOK) ends the run phase normally, eCancelOrNOK cancels the task, "
        "eAbortOrFailed aborts it (the task fails). True and False count as CONTINUE and STOP; None, what a "
        "function without return answers, counts as eAbortOrFailed; any other answer is reported and counts as "
        "STOP.");
    cls(m.attr("EXmsgPredefinedID"), "",
        "Predefined message ids: DontCare stands for any label or cluster, Broadcast for every task as the "
        "receiver, MainTask for the application's main task; MinUserDefinedID is the lowest label and cluster "
        "id an application defines.");
    cls(m.attr("EXmpPredefinedID"), "",
        "Predefined values of child processes: DefaultSuppliedDataMaxSize is the default largest size in bytes "
        "of the data a child hands back.");
    cls(m.attr("EProcessStartMethodID"), "",
        "The start methods of child processes: SystemDefault (the platform's), Spawn, Fork and ForkServer.");
    cls(m.attr("ERtePolicyID"), "",
        "Runtime policies, set with RtePolicyConfigure() before the start: automatic stop once the tasks "
        "ended (eEnableAutoStop, eEnableForcedAutoStop), terminal mode, subsystems switched off (messaging, "
        "child processes, the exception tracking of children) and the log sinks (eDisableLogRDConsoleSink, "
        "eEnableLogRDFileSink, eEnableLogRDTcpSink).");
    cls(m.attr("ELineEnding"), "",
        "The line ending the TCP log sink sends after each record: NOLE (none), LF, CR or CRLF.");
}

/// The help texts of the task interfaces: the task, the rc tasks, the profile, the task's
/// exception and error.
void document_tasks(py::module_& m) {
    using docs::cls;
    py::object task = m.attr("ITask");
    cls(task, "()", "The public queries of a task: its state, identity and errors. XTask implements them.");
    texts(task,
          {{"isAttachedToFW", "Whether the task is attached to the framework: a bool."},
           {"isDetachedFromFW", "Whether the task is detached from the framework: a bool."},
           {"isStarted", "Whether the task was started: a bool."},
           {"isPendingRun", "Whether the task was started and waits to run: a bool."},
           {"isRunning", "Whether the task is running: a bool."},
           {"isDone", "Whether the task has ended normally: a bool."},
           {"isCanceled", "Whether the task was canceled: a bool."},
           {"isFailed", "Whether the task has failed: a bool."},
           {"isTerminated", "Whether the task has ended, in whatever way: a bool."},
           {"isTerminating", "Whether the task is ending: a bool."},
           {"isStopping", "Whether the task is stopping: a bool."},
           {"isCanceling", "Whether the task is being canceled: a bool."},
           {"isSyncTask", "Whether the task is synchronous (it runs in the thread that starts it): a bool."},
           {"isFirstRunPhaseIteration", "Whether the run phase is in its first cycle: a bool."},
           {"taskUID", "The task's unique id, an int (the receiver id of messages); None without a task."},
           {"taskName", "The task's name, a str; None without a task."},
           {"aliasName", "The task's alias name, a str; None without a task."},
           {"taskCompoundUID", "The task's unique id with its index, a CompoundTUID; None without a task."},
           {"currentRunPhaseIterationNo", "The number of the current run-phase cycle, an int; -1 before the first."},
           {"isErrorFree", "Whether the task has no current error: a bool."},
           {"isFatalErrorFree", "Whether the task has no current fatal error: a bool."},
           {"currentError", "The task's current error, an ITaskError; None while it has none."}});
    cls(m.attr("IRCTask"), "()",
        "The application's rc task object of a callback-driven task (see CreateRCTA): derive from it, or use "
        "an instance of it as it is.");
    cls(m.attr("IRCCommTask"), "()", "The rc task object of a callback-driven message task (see CreateRCTA).");

    py::object prof = m.attr("ITaskProfile");
    cls(prof, "()", "The read-only view of a task's configuration.");
    texts(prof, {{"isMainTask", "Whether it is the application's main task: a bool."},
                 {"isPrivilegedTask", "Whether it is a privileged task: a bool."},
                 {"isSyncTask", "Whether it is a synchronous task: a bool."},
                 {"aliasName", "The task's alias name, a str."},
                 {"isRunPhaseEnabled", "Whether the task has a run phase: a bool."},
                 {"isSetupPhaseEnabled", "Whether the task has a setup phase: a bool."},
                 {"isTeardownPhaseEnabled", "Whether the task has a teardown phase: a bool."},
                 {"isInternalQueueEnabled", "Whether the task has an internal message queue: a bool."},
                 {"isExternalQueueEnabled", "Whether the task has an external message queue: a bool."},
                 {"isExternalQueueBlocking", "Whether the external queue blocks until a message comes: a bool."},
                 {"isCyclicRunPhase", "Whether the run phase runs in cycles: a bool."},
                 {"isSingleCycleRunPhase", "Whether the run phase runs once: a bool."},
                 {"runPhaseFrequencyMS", "The run-phase cycle in milliseconds, an int."},
                 {"runPhaseMaxProcessingTimeMS", "The longest processing time of one cycle in milliseconds, an int."}});

    py::object tx = m.attr("ITaskException");
    cls(tx, "(*args)",
        "The exception of a task's error as the application catches it; the framework raises it from a task's "
        "operation when the task's error ends it.");
    texts(tx, {{"uniqueID", "The unique id of the error, an int."},
               {"message", "The error's message, a str."},
               {"errorCode", "The error's code, an int; None without one."},
               {"callstack", "The call stack where the error was made, a str; None without one."},
               {"traceback", "The traceback of the exception behind the error, a str; None without one."}});
    docs::member(tx, "isDieException", "(self)",
                 "Whether the error behind the exception ends the task (a die exception): a bool.");

    py::object te = m.attr("ITaskError");
    cls(te, "", "A task's error as the application reads it (see GetCurTaskError and XTask.currentError).");
    texts(te, {{"isFatalError", "Whether the error is fatal: a bool."},
               {"uniqueID", "The error's unique id, an int."},
               {"message", "The error's message, a str."},
               {"errorCode", "The error's code, an int; None without one."}});
}

/// The help texts of the compound task id, the lifecycle failure, the payloads, the message
/// header and the message.
void document_ids_and_messages(py::module_& m) {
    using docs::cls;
    py::object ct = m.attr("CompoundTUID");
    cls(ct, "(uid_, index_)",
        "A task's unique id with the index under which it was handed out; taken apart as "
        "a pair: uid, index = tuid.");
    texts(ct, {{"uid", "The unique id, an int."}, {"index", "The index, an int."}});
    docs::member(ct, "__init__", "(self, uid_, index_)", "A task id uid_ with its index index_.");

    py::object lf = m.attr("ILcFailure");
    cls(lf, "()", "The failure of the framework's lifecycle (see GetLcFailure): what failed and its error code.");
    texts(lf, {{"errorMessage", "What failed, a str."}, {"errorCode", "The error code, an int; None without one."}});

    py::object pl = m.attr("IPayload");
    cls(pl, "()", "The parameters a message carries: a dictionary of named values (XPayload implements it).");
    texts(pl, {{"isValidPayload", "Whether the payload holds parameters: a bool."},
               {"isMarshalingRequired", "Whether the payload is serialised on its way: a bool."},
               {"isCustomMarshalingRequired", "Whether the payload serialises itself: a bool."},
               {"numParameters", "The number of parameters, an int."}});
    docs::member(pl, "IsIncludingParameter", "(self, paramkey_)",
                 "Whether the payload has the parameter paramkey_: a bool.");
    docs::member(pl, "GetParameter", "(self, paramkey_)", "The value of the parameter paramkey_; None without it.");
    docs::member(pl, "DetachContainer", "(self)",
                 "Hands the payload's dictionary over and leaves the payload empty; answers the dictionary or "
                 "None.");
    py::object xp = m.attr("IXPayload");
    cls(xp, "()", "The payload of an application's message.");
    texts(xp, {{"payloadContainer", "The payload's dictionary; None when it holds none."}});

    py::object hdr = m.attr("IMessageHeader");
    cls(hdr, "()", "The header of a message: its label, cluster, sender and receiver.");
    texts(hdr, {{"isInternalMessage", "Whether the message came through the internal queue: a bool."},
                {"isBroadcastMessage", "Whether the message was broadcast: a bool."},
                {"msgLabel", "The message's label, an int."},
                {"msgCluster", "The message's cluster, an int."},
                {"msgSender", "The sending task's unique id, an int."},
                {"msgReceiver",
                 "The receiving task's unique id, an int; for a broadcast, a negative id that names the group of "
                 "receivers (isBroadcastMessage is True)."}});
    py::object msg = m.attr("IMessage");
    cls(msg, "()", "A message as a task's message callback gets it: valid only during the callback.");
    texts(msg, {{"msgUniqueID", "The message's unique number, an int."},
                {"msgHeader", "The message's header, an IMessageHeader."},
                {"msgPayload", "The message's payload, an IXPayload; None without one."}});
}

/// The help texts of the child processes' exceptions, the runtime configuration and the phased
/// instances.
void document_exceptions_and_config(py::module_& m) {
    using docs::cls;
    py::object pt = m.attr("IPTException");
    cls(pt, "", "The exception a child process raised, as the parent reads it (XProcess.xprocessException).");
    texts(pt, {{"isWrappedException", "Whether the cause came back as its text and class only: a bool."},
               {"message", "The message, a str."},
               {"code", "The error code, an int; None without one."},
               {"reason", "The exception the child raised (or its text when it could not be handed back)."}});
    py::object pw = m.attr("IPTWrappedException");
    cls(pw, "", "The exception of a child process whose cause came back as its text and class only.");
    texts(pw, {{"reasonType", "The class of the exception the child raised."}});
    docs::member(pw, "IsReasonType", "(self, cls_)", "Whether the child's exception was of the class cls_: a bool.");

    py::object rc = m.attr("IRteConfig");
    cls(rc, "", "The runtime policies in force, read-only (RteConfig implements it).");
    texts(rc,
          {{"isValid", "Whether the configuration is usable (the policies were taken): a bool."},
           {"isAutoStopEnabled", "Whether the framework stops by itself once the application's tasks ended: a bool."},
           {"isForcedAutoStopEnabled", "Whether the automatic stop also stops tasks still running: a bool."},
           {"isTerminalModeEnabled", "Whether the terminal mode is on: a bool."},
           {"isSubSystemMessagingDisabled", "Whether messaging between tasks is switched off: a bool."},
           {"isSubSystemMultiProcessingDisabled", "Whether child processes are switched off: a bool."},
           {"isExceptionTrackingOfChildProcessesDisabled",
            "Whether the exceptions of child processes are not handed back: a bool."},
           {"isLogRDConsoleSinkDisabled", "Whether the log goes nowhere to the console: a bool."},
           {"isLogRDFileSinkEnabled", "Whether the log goes to a file: a bool."},
           {"isLogRDTcpSinkEnabled", "Whether the log goes to a TCP log viewer: a bool."}});
    cls(m.attr("IPhasedXF"), "",
        "Base of a phased instance: an object whose methods RunPhase, SetUpPhase, TearDownPhase, "
        "ProcessExternalMessage and ProcessInternalMessage are the callbacks of a callback-driven task (see "
        "CreateRCTA's cbPhXFInst_); each gets the phase's arguments, after the rc task object when the task is "
        "created with bGenericParam_=True.");
    cls(m.attr("IPhasedXFRef"), "",
        "Base of a phased instance whose methods take the rc task object first, as a task created with "
        "bGenericParam_=True passes it (see IPhasedXF); without that flag they are called without it.");
}

void document(py::module_& m) {
    present_in_quarvex(m);
    document_enums(m);
    document_tasks(m);
    document_ids_and_messages(m);
    document_exceptions_and_config(m);

    for (const char* n : {"ITask", "IRCTask", "IRCCommTask", "ITaskProfile", "ILcFailure", "IPayload", "IXPayload",
                          "IMessageHeader", "IMessage"})
        docs::member(m.attr(n), "__init__", "(self)", "Initialises the interface's part of an object.");
    docs::function(m.attr("override"), "(func_)",
                   "Marks a method as one that replaces a method of its base class; answers it unchanged.");
}
}  // namespace

RV_MODULE(m) {
    m.doc() = "The public interfaces, enumerations and request records of the task framework.";
    bind_enums(m);
    bind_task_interface(m);
    bind_task_profile(m);
    bind_task_exception(m);
    bind_task_error(m);
    bind_compound_tuid(m);
    bind_lc_failure(m);
    bind_payload_interface(m);
    bind_xpayload_interface(m);
    bind_message_interfaces(m);
    bind_api_request(m);
    bind_override(m);
    bind_process_exceptions(m);
    bind_rte_config(m);
    bind_phased_interfaces(m);
    document(m);
}

}  // namespace rv::qvxapi
