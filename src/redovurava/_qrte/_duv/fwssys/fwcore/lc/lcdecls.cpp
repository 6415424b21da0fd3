// Lifecycle definitions: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::lcdecls {

namespace {
constexpr const char* kModule = "lcdecls";
// The two IPC members of _ELcScope (set with the class).
Kept g_scope_semi_ipc, g_scope_full_ipc;
Kept g_scope, g_op_mode, g_comp_id, g_lcconfig, g_prot_type, g_phase_type, g_warden_type, g_delegate_type;
py::object none() { return py::none(); }
}  // namespace

py::object ILcPhase::HasLcCompFRC(py::object, py::object) { return py::bool_(false); }
py::object ILcPhase::GetLcCompFrcView(py::object, py::object) { return none(); }
int ILcPhase::AnyFailureFlag(py::handle) {
    rv::assert_gil_held();
    return -1;
}
bool ILcPhase::KeepsOwnChange(py::handle) {
    rv::assert_gil_held();
    return false;
}
std::function<bool()> ILcPhase::PrepareOwnChange(py::handle, py::handle, py::handle, py::handle, py::handle) {
    rv::assert_gil_held();
    return [] { return false; };
}

py::object ILcWarden::GGetLcPhase(py::object) { return none(); }
int ILcWarden::AnyFailureFlagOfExact(py::handle self) {
    rv::assert_gil_held();
    return AnyFailureFlag(self);
}
py::object ILcWarden::GSetLcOperationalState(py::object, py::object, py::object) { return none(); }
py::object ILcWarden::GSetLcFailure(py::object, py::object, py::object, py::object, py::object) { return none(); }

#define RV_DEF_OP0(n) \
    py::object ILcDelegate::n() { return none(); }
RV_LCDELEGATE_OPS0(RV_DEF_OP0)
#undef RV_DEF_OP0
py::object ILcDelegate::PxyHasLcCompAnyFailureState(py::object, py::object) { return none(); }
py::object ILcDelegate::PxyGetCurProxyInfo() { return none(); }
bool ILcDelegate::PxyCurTaskView(py::object&, bool&) { return false; }
bool ILcDelegate::ModeNormalFlag() { return truth(PxyIsLcDelegateModeNormal()); }
bool ILcDelegate::ModeShutdownFlag() { return truth(PxyIsLcDelegateModeShutdown()); }
bool ILcDelegate::AnyFailureStateFlag() { return truth(PxyHasLcAnyFailureState()); }
py::object ILcDelegate::PxyGetTaskBoard() { return none(); }
py::object ILcDelegate::PxyGetTTaskBoard() { return none(); }
py::object ILcDelegate::PxyGetLcFaultView() { return none(); }
py::object ILcDelegate::PxyGetLcCompFrcView(py::object, py::object) { return none(); }
py::object ILcDelegate::PxySetLcOperationalState(py::object, py::object, py::object) { return none(); }
py::object ILcDelegate::PxyNotifyLcFailure(py::object, py::object, py::object) { return none(); }

py::object lc_scope(int value) { return enum_member(loaded(g_scope, kModule), value); }
py::object lc_op_mode(int value) {
    // The members are made once each (the mode is asked on every step of every task).
    static Kept members[kLcShutdown - kLcCeaseMode + 1];
    // (from the value map, without the class call: the proxy asks it holding its mode lock)
    if (value < kLcCeaseMode || value > kLcShutdown) return enum_member(loaded(g_op_mode, kModule), value);
    Kept& k = members[value - kLcCeaseMode];
    if (!k) k.keep(enum_member(loaded(g_op_mode, kModule), value));
    return py::reinterpret_borrow<py::object>(k.get());
}
// From the enumeration's value map, without its class call (the id is read deep on a task's
// thread, at its state changes).
py::object lc_comp_id(int value) { return enum_member(loaded(g_comp_id, kModule), value); }

int comp_group(int v) {
    if (v == kTMgr) return kTMgr;
    if (v > kTMgr) return kLcChief;
    if (v <= kFwSrv && v > kXTask) return kFwSrv;
    if (v <= kXTask && v > kMiscComp) return kXTask;
    return kMiscComp;
}

py::object target_scope() {
    static const Kept kAttr = Kept::interned("_LcConfig__eTargetScope");
    py::handle cls = loaded(g_lcconfig, kModule);
    py::object scope = cls.attr(kAttr.get());
    if (scope.is_none()) {
        scope = lc_scope(kFullIPC);
        cls.attr(kAttr.get()) = scope;
    }
    return scope;
}

py::handle phase_type() { return loaded(g_phase_type, kModule); }
py::handle warden_type() { return loaded(g_warden_type, kModule); }
py::handle delegate_type() { return loaded(g_delegate_type, kModule); }

bool is_delegate(py::handle obj) {
    // An instance of the class or of a subclass answers without the metaclass's instance check
    // (which finds the same); any other object is asked as isinstance asks it.
    py::handle cls = delegate_type();
    if (PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()))) return true;
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

namespace {
NativeMembers* g_proxy_members = nullptr;  // the engine's proxy class's (a global of its module)
ILcDelegate* (*g_delegate_up)(void*) = nullptr;
constexpr size_t kDelegateOps = 5;  // the members of g_delegate_members
// For each set of DelegateOp bits: the members of the proxy class's table that answer them.
uint64_t g_proxy_ops[size_t(1) << kDelegateOps] = {};
static_assert(kOpCurProxyInfo + 1 == kDelegateOps, "g_delegate_members lists every DelegateOp");

// _ILcDelegate: the operations in the order of DelegateOp.
NativeMembers g_delegate_members("_ILcDelegate",
                                 {"_PxyIsLcDelegateModeShutdown", "_PxyGetLcDelegateOperationMode",
                                  "_PxyHasLcAnyFailureState", "_PxyIsLcDelegateModeNormal", "_PxyGetCurProxyInfo"});
// _ELcScope: its members cannot be subclassed; isIPC is read from the member's value.
enum ScopeMember { kScopeIsIPC };
NativeMembers g_scope_members("_ELcScope", {"isIPC"}, NativeMembers::Classes::exact);
}  // namespace

void register_delegate_members(NativeMembers& members, ILcDelegate* (*up)(void*)) {
    if (members.names().empty() || members.names()[kProxyModeNormal] != "_PxyIsLcDelegateModeNormal")
        throw py::import_error("the proxy's member table lists _PxyIsLcDelegateModeNormal out of its place");
    // The proxy table's members for each set of the interface's hot operations, matched by name.
    const std::vector<std::string>& ops = g_delegate_members.names();
    uint64_t op_member[kDelegateOps];
    for (size_t i = 0; i < ops.size(); ++i) {
        const auto& names = members.names();
        auto it = std::find(names.begin(), names.end(), ops[i]);
        if (it == names.end()) throw py::import_error("the proxy's member table lacks " + ops[i]);
        op_member[i] = NativeMembers::bit(static_cast<int>(it - names.begin()));
    }
    for (uint64_t set = 0; set < std::size(g_proxy_ops); ++set) {
        uint64_t need = 0;
        for (size_t i = 0; i < ops.size(); ++i)
            if (set & NativeMembers::bit(static_cast<int>(i))) need |= op_member[i];
        g_proxy_ops[set] = need;
    }
    g_proxy_members = &members;
    g_delegate_up = up;
}

namespace {
NativeMembers* g_warden_members = nullptr;  // the engine's guard class's (a global of its module)
ILcWarden* (*g_warden_up)(void*) = nullptr;
}  // namespace

void register_warden_members(NativeMembers& members, ILcWarden* (*up)(void*)) {
    g_warden_members = &members;
    g_warden_up = up;
}

ILcWarden* exact_warden(py::handle obj) {
    if (!g_warden_members) return nullptr;
    void* v = g_warden_members->native<void>(obj, g_warden_members->all());
    return v ? g_warden_up(v) : nullptr;
}

ILcDelegate* exact_delegate(py::handle obj) {
    return g_proxy_members ? exact_delegate(obj, g_proxy_members->all()) : nullptr;
}

ILcDelegate* exact_delegate(py::handle obj, uint64_t members) {
    if (!g_proxy_members) return nullptr;
    void* v = g_proxy_members->native<void>(obj, members);
    return v ? g_delegate_up(v) : nullptr;
}

bool delegate_keeps(py::handle p, uint64_t ops) {
    rv::assert_gil_held();
    return g_delegate_members.keeps(p, ops);
}

ILcDelegate* delegate_part(py::handle p, uint64_t ops) {
    rv::assert_gil_held();
    // The engine's proxy: one question of its class's table answers the members and the part.
    if (g_proxy_members && ops < std::size(g_proxy_ops)) {
        if (void* v = g_proxy_members->native<void>(p, g_proxy_ops[ops])) return g_delegate_up(v);
    }
    if (!g_delegate_members.keeps(p, ops)) return nullptr;
    // Other instances of the interface's class through their bound bases; anything else by the cast.
    if (PyObject_TypeCheck(p.ptr(), reinterpret_cast<PyTypeObject*>(delegate_type().ptr()))) {
        if (auto* d = pyinternals::part_or_null<ILcDelegate>(p.ptr())) return d;
        if (auto* d = pyinternals::base_part_or_null<ILcDelegate>(p.ptr())) return d;
    }
    return &p.cast<ILcDelegate&>();
}

bool scope_is_ipc(py::handle scope) {
    rv::assert_gil_held();
    if (g_scope_members.keeps(scope, NativeMembers::bit(kScopeIsIPC))) {
        // an IPC member itself answers without reading its value
        if (scope.ptr() == g_scope_full_ipc.ptr() || scope.ptr() == g_scope_semi_ipc.ptr()) return true;
        const long long v = int_value(scope);
        return v == kFullIPC || v == kSemiIPC;
    }
    return truth(by_name(scope, NM("isIPC")));
}

namespace {

template <class B = ILcPhase>
struct PyILcPhaseT : B {
    py::object HasLcCompFRC(py::object c, py::object t) override { RV_OVERRIDE(B, "HasLcCompFRC", HasLcCompFRC, c, t); }
    py::object GetLcCompFrcView(py::object c, py::object t) override {
        RV_OVERRIDE(B, "GetLcCompFrcView", GetLcCompFrcView, c, t);
    }
};

struct PyILcWarden : PyILcPhaseT<ILcWarden> {
    py::object GGetLcPhase(py::object b) override { RV_OVERRIDE(ILcWarden, "_GGetLcPhase", GGetLcPhase, b); }
    py::object GSetLcOperationalState(py::object c, py::object f, py::object t) override {
        RV_OVERRIDE(ILcWarden, "_GSetLcOperationalState", GSetLcOperationalState, c, f, t);
    }
    py::object GSetLcFailure(py::object c, py::object e, py::object t, py::object s, py::object i) override {
        RV_OVERRIDE(ILcWarden, "_GSetLcFailure", GSetLcFailure, c, e, t, s, i);
    }
};

struct PyILcDelegate : ILcDelegate {
#define RV_DELEGATE_OP0(n) \
    py::object n() override { RV_OVERRIDE(ILcDelegate, "_" #n, n, ); }
    RV_LCDELEGATE_OPS0(RV_DELEGATE_OP0)
#undef RV_DELEGATE_OP0
    py::object PxyHasLcCompAnyFailureState(py::object c, py::object t) override {
        RV_OVERRIDE(ILcDelegate, "_PxyHasLcCompAnyFailureState", PxyHasLcCompAnyFailureState, c, t);
    }
    py::object PxyGetCurProxyInfo() override { RV_OVERRIDE(ILcDelegate, "_PxyGetCurProxyInfo", PxyGetCurProxyInfo, ); }
    py::object PxyGetTaskBoard() override { RV_OVERRIDE(ILcDelegate, "_PxyGetTaskBoard", PxyGetTaskBoard, ); }
    py::object PxyGetTTaskBoard() override { RV_OVERRIDE(ILcDelegate, "_PxyGetTTaskBoard", PxyGetTTaskBoard, ); }
    py::object PxyGetLcFaultView() override { RV_OVERRIDE(ILcDelegate, "_PxyGetLcFaultView", PxyGetLcFaultView, ); }
    py::object PxyGetLcCompFrcView(py::object c, py::object t) override {
        RV_OVERRIDE(ILcDelegate, "_PxyGetLcCompFrcView", PxyGetLcCompFrcView, c, t);
    }
    py::object PxySetLcOperationalState(py::object c, py::object f, py::object t) override {
        RV_OVERRIDE(ILcDelegate, "_PxySetLcOperationalState", PxySetLcOperationalState, c, f, t);
    }
    py::object PxyNotifyLcFailure(py::object c, py::object e, py::object t) override {
        RV_OVERRIDE(ILcDelegate, "_PxyNotifyLcFailure", PxyNotifyLcFailure, c, e, t);
    }
};

void bind_scope(py::module_& m) {
    g_scope.set(ClassBuilder(m, "_ELcScope", basetypes::fw_int_enum())
                    .member("eIdle", kIdle)
                    .member("ePreIPC", kPreIPC)
                    .member("eSemiIPC", kSemiIPC)
                    .member("eFullIPC", kFullIPC)
                    .def_is("isIdle", kIdle)
                    .def_is("isPreIPC", kPreIPC)
                    .def_property_readonly("isIPC",
                                           [](py::handle self) {
                                               long long v = int_value(self);
                                               return v == kFullIPC || v == kSemiIPC;
                                           })
                    .def_is("isSemiIPC", kSemiIPC)
                    .def_is("isFullIPC", kFullIPC)
                    .def_property_readonly("lcTransitionalOrder", [](py::handle self) { return int_value(self); })
                    .unique()
                    .finish());
    g_scope_semi_ipc.set(g_scope.get().attr("eSemiIPC"));
    g_scope_full_ipc.set(g_scope.get().attr("eFullIPC"));
    g_scope_members.bind(g_scope.get());
}

void bind_op_mode(py::module_& m) {
    g_op_mode.set(ClassBuilder(m, "_ELcOperationModeID", basetypes::fw_int_enum())
                      .member("eLcCeaseMode", kLcCeaseMode)
                      .member("eIdle", kModeIdle)
                      .member("eLcNormal", kLcNormal)
                      .member("eLcPreShutdown", kLcPreShutdown)
                      .member("eLcShutdown", kLcShutdown)
                      .unique()
                      .finish());
}

/// The text id of a component id's compact name.
tid::Id comp_text(long long v) {
    switch (v) {
        case kLcChief:
            return tid::eELcCompID_LcChief;
        case kTMgr:
            return tid::eELcCompID_TMgr;
        case kFwSrv:
            return tid::eELcCompID_FwSrv;
        case kXTask:
            return tid::eELcCompID_XTask;
        case kMiscComp:
            return tid::eELcCompID_MiscComp;
        case kLcDMgr:
            return tid::eELcCompID_LcDMgr;
        case kLcPxy:
            return tid::eELcCompID_LcPxy;
        case kCoreMain:
            return tid::eELcCompID_CoreMain;
        case kFwDspr:
            return tid::eELcCompID_FwDspr;
        case kProcMgr:
            return tid::eELcCompID_ProcMgr;
        case kFwLogRD:
            return tid::eELcCompID_FwLogRD;
        case kTmrMgr:
            return tid::eELcCompID_TmrMgr;
        case kMainXTask:
            return tid::eELcCompID_XMainTask;
        case kFwRbl:
            return tid::eELcCompID_FwRbl;
        case kUserRbl:
            return tid::eELcCompID_UserRbl;
        case kUTRbl:
            return tid::eELcCompID_UTRbl;
        case kFwThrd:
            return tid::eELcCompID_FwThrd;
        default:
            return tid::eELcCompID_UserThrd;  // eUThrd, the last one left
    }
}

void bind_comp_id(py::module_& m) {
    // The group heads first, then each group counting down from its head.
    static const std::pair<const char*, int> members[] = {
        {"eLcChief", kLcChief},   {"eTMgr", kTMgr},           {"eFwSrv", kFwSrv},     {"eXTask", kXTask},
        {"eMiscComp", kMiscComp}, {"eLcDMgr", kLcDMgr},       {"eLcPxy", kLcPxy},     {"eCoreMain", kCoreMain},
        {"eFwDspr", kFwDspr},     {"eProcMgr", kProcMgr},     {"eFwLogRD", kFwLogRD}, {"eTmrMgr", kTmrMgr},
        {"eUThrd", kUThrd},       {"eMainXTask", kMainXTask}, {"eFwRbl", kFwRbl},     {"eUserRbl", kUserRbl},
        {"eUTRbl", kUTRbl},       {"eFwThrd", kFwThrd}};
    ClassBuilder b(m, "_ELcCompID", basetypes::fw_int_enum());
    for (const auto& [name, value] : members) b.member(name, value);
    g_comp_id.set(
        b.def_property_readonly("compactName",
                                [](py::handle self) { return coretdbengine::get_text(comp_text(int_value(self))); })
            .def_property_readonly(
                "lcCompGroupID",
                [](py::handle self) { return g_comp_id.get()(comp_group(static_cast<int>(int_value(self)))); })
            .def_property_readonly("isXtask",
                                   [](py::handle self) {
                                       long long v = int_value(self);
                                       return v == kXTask || v == kMainXTask;
                                   })
            .def_is("isMainXtask", kMainXTask)
            .def_is("isUThread", kUThrd)
            .def_is("isCoreMain", kCoreMain)
            .def_is("isTaskManager", kTMgr)
            .unique()
            .finish());
}

void bind_lc_config(py::module_& m) {
    ClassBuilder b(m, "_LcConfig", host("builtins", "object"));
    b.attr(mangle("_LcConfig", "__eTargetScope").c_str(), py::none());
    b.def_static("GetTargetScope", &target_scope);
    b.def_static("ToString", []() {
        return coretdbengine::get_text(tid::eLcConfig_ToString)
            .attr("format")(py::str(target_scope().attr("compactName")));
    });
    g_lcconfig.set(b.finish());
}

void bind_phase(py::module_& m) {
    using basetypes2::ProtAbsSlotsObject;
    auto cls = basetypes2::object_iface<ILcPhase, PyILcPhaseT<>, ProtAbsSlotsObject>(m, "_ILcPhase");
    def_init(
        cls, [](py::handle self, py::object ppass_) { g_prot_type.get().attr("__init__")(self, ppass_); },
        py::arg("ppass_"));
    for (const char* n :
         {"isLcOperable", "isLcCoreOperable", "isLcStarted", "isTaskManagerStarted", "isCoreMainStarted",
          "isMainXTaskStarted", "isLcStopped", "isTaskManagerStopped", "isCoreMainStopped", "isMainXTaskStopped",
          "isLcFailed", "isTaskManagerFailed", "isFwCompFailed", "isCoreMainFailed", "isXTaskFailed",
          "isMainXTaskFailed", "isMiscCompFailed", "hasLcAnyFailureState"})
        cls.def_property_readonly(n, [](py::handle) { return false; });
    cls.def_property_readonly("lcFaultView", [](py::handle) { return py::none(); });
    cls.def("HasLcCompFRC", &ILcPhase::HasLcCompFRC, py::arg("lcCID_"), py::arg("atask_") = py::none());
    cls.def("GetLcCompFrcView", &ILcPhase::GetLcCompFrcView, py::arg("lcCID_"), py::arg("atask_") = py::none());
    g_phase_type.set(cls);
}

void bind_warden(py::module_& m) {
    auto cls = basetypes2::object_iface<ILcWarden, PyILcWarden, ILcPhase>(m, "_ILcWarden");
    cls.attr("_sgltn") = py::none();
    def_init(
        cls,
        [](py::handle self, py::object ppass_) {
            g_phase_type.get().attr("__init__")(self, ppass_);
            g_warden_type.get().attr("_sgltn") = self;
        },
        py::arg("ppass_"));
    const py::object F = py::bool_(false), N = py::none();
    cls.def("_GGetLcPhase", &ILcWarden::GGetLcPhase, py::arg("bBypassApiLock_") = F);
    cls.def("_GSetLcOperationalState", &ILcWarden::GSetLcOperationalState, py::arg("lcCID_"),
            py::arg("bStartStopFlag_"), py::arg("atask_") = N);
    cls.def("_GSetLcFailure", &ILcWarden::GSetLcFailure, py::arg("failedCompID_"), py::arg("frcError_"),
            py::arg("atask_") = N, py::arg("bSkipReply_") = F, py::arg("bInternalCall_") = F);
    g_warden_type.set(cls);
}

void bind_delegate(py::module_& m) {
    using basetypes2::ProtAbsSlotsObject;
    auto cls = basetypes2::object_iface<ILcDelegate, PyILcDelegate, ProtAbsSlotsObject>(m, "_ILcDelegate");
    cls.attr("_sgltn") = py::none();
    def_init(
        cls, [](py::handle self, py::object ppass_) { g_prot_type.get().attr("__init__")(self, ppass_); },
        py::arg("ppass_"));
    const py::object N = py::none();
    // In the order of declaration.
    cls.def("_PxyIsLcDelegateModeNormal", &ILcDelegate::PxyIsLcDelegateModeNormal);
    cls.def("_PxyIsLcDelegateModeShutdown", &ILcDelegate::PxyIsLcDelegateModeShutdown);
    cls.def("_PxyIsLcMonShutdownEnabled", &ILcDelegate::PxyIsLcMonShutdownEnabled);
    cls.def("_PxyGetLcDelegateOperationMode", &ILcDelegate::PxyGetLcDelegateOperationMode);
    cls.def("_PxyIsLcDelegateInfoAvailable", &ILcDelegate::PxyIsLcDelegateInfoAvailable);
    cls.def("_PxyIsLcOperable", &ILcDelegate::PxyIsLcOperable);
    cls.def("_PxyIsLcCoreOperable", &ILcDelegate::PxyIsLcCoreOperable);
    cls.def("_PxyIsMainXTaskStarted", &ILcDelegate::PxyIsMainXTaskStarted);
    cls.def("_PxyIsMainXTaskStopped", &ILcDelegate::PxyIsMainXTaskStopped);
    cls.def("_PxyIsMainXTaskFailed", &ILcDelegate::PxyIsMainXTaskFailed);
    cls.def("_PxyIsTaskBoardAvailable", &ILcDelegate::PxyIsTaskBoardAvailable);
    cls.def("_PxyIsTaskBoardFailed", &ILcDelegate::PxyIsTaskBoardFailed);
    cls.def("_PxyHasLcAnyFailureState", &ILcDelegate::PxyHasLcAnyFailureState);
    cls.def("_PxyHasLcCompAnyFailureState", &ILcDelegate::PxyHasLcCompAnyFailureState, py::arg("lcCID_"),
            py::arg("atask_") = N);
    cls.def("_PxyGetCurProxyInfo", &ILcDelegate::PxyGetCurProxyInfo);
    cls.def("_PxyGetTaskBoard", &ILcDelegate::PxyGetTaskBoard);
    cls.def("_PxyGetTTaskBoard", &ILcDelegate::PxyGetTTaskBoard);
    cls.def("_PxyGetLcFaultView", &ILcDelegate::PxyGetLcFaultView);
    cls.def("_PxyGetLcCompFrcView", &ILcDelegate::PxyGetLcCompFrcView, py::arg("lcCID_"), py::arg("atask_") = N);
    cls.def("_PxySetLcOperationalState", &ILcDelegate::PxySetLcOperationalState, py::arg("lcCID_"),
            py::arg("bStartStopFlag_"), py::arg("atask_"));
    cls.def("_PxyNotifyLcFailure", &ILcDelegate::PxyNotifyLcFailure, py::arg("failedCompID_"), py::arg("frcError_"),
            py::arg("atask_") = N);
    g_delegate_members.bind(cls);
    g_delegate_type.set(cls);
}

}  // namespace

RV_MODULE(m) {
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    g_prot_type.set(bt2.attr("_ProtAbsSlotsObject"));
    bind_scope(m);
    bind_op_mode(m);
    bind_comp_id(m);
    bind_lc_config(m);
    bind_phase(m);
    bind_warden(m);
    bind_delegate(m);
}

}  // namespace rv::lcdecls
