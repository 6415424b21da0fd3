// The public interface layer: what applications import. It grows with the engine; for
// now it holds the public enumerations that the engine converts from and the interfaces
// that engine classes derive from.
#include "quarvex/_qvxapi.hpp"
#include "quarvex/apireqids.hpp"

#include "rv/pyinternals.hpp"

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
    for (const char* n : {"isAttachedToFW", "isDetachedFromFW", "isStarted", "isPendingRun", "isRunning", "isDone",
                          "isCanceled", "isFailed", "isTerminated", "isTerminating", "isStopping", "isCanceling",
                          "isSyncTask", "isFirstRunPhaseIteration", "taskUID", "taskName", "aliasName",
                          "taskCompoundUID", "currentRunPhaseIterationNo", "isErrorFree", "isFatalErrorFree",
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
    for (const char* n : {"isMainTask", "isPrivilegedTask", "isSyncTask", "aliasName", "isRunPhaseEnabled",
                          "isSetupPhaseEnabled", "isTeardownPhaseEnabled", "isInternalQueueEnabled",
                          "isExternalQueueEnabled", "isExternalQueueBlocking", "isCyclicRunPhase",
                          "isSingleCycleRunPhase", "runPhaseFrequencyMS", "runPhaseMaxProcessingTimeMS"})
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
    w.def("IsReasonType", [](py::handle, py::handle) { return false; }, py::arg("cls_"));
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
    def_init(
        cls,
        [](CompoundTUID& c, py::object uid_, py::object index_) {
            c = CompoundTUID{uid_, index_};
        },
        py::arg("uid_"), py::arg("index_"));
    cls.def_property_readonly("uid", [](const CompoundTUID& c) { return c.uid; })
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
    ids.def_property_readonly("isFastPathApi", [](py::handle self) {
        return PyLong_AsLong(self.ptr()) >= quarvex::kFirstFastApiRequestID;
    });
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
                self.attr("kwArgs") = kwArgs.is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(kwArgs);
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
    py::object signature = py::none();
};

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
    put("__signature__", py::cpp_function([](const PhasedXFMethod& f) { return f.signature; }));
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
        for (const Method& mt : {Method{"RunPhase", with({{"args_", kArgs}, {"kwargs_", kKwargs}})},
                                 Method{"SetUpPhase", with({{"args_", kArgs}, {"kwargs_", kKwargs}})},
                                 Method{"TearDownPhase", with({})},
                                 Method{"ProcessExternalMessage", with({{"xmsg_", kPlain}})},
                                 Method{"ProcessInternalMessage", with({{"xmsg_", kPlain}})}}) {
            // The interface's own method: its name, its qualified name under the interface and
            // the signature of the phase's callback (after `self`).
            py::object fn = g_phased_method_cls.get()();
            PhasedXFMethod& f = fn.cast<PhasedXFMethod&>();
            f.name = py::str(mt.name);
            f.qualname = py::str(std::string(name) + "." + mt.name);
            py::handle param = host("inspect", "Parameter");
            py::list plist;
            plist.append(param("self", param.attr(kPlain)));
            for (auto [pname, kind] : mt.params) plist.append(param(pname, param.attr(kind)));
            f.signature = host("inspect", "Signature")(plist);
            b.attr(mt.name, fn);
        }
        b.finish();
    }
}

}  // namespace

RV_MODULE(m) {
    m.doc() = "Public interface of the task framework.";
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
}

}  // namespace rv::qvxapi
