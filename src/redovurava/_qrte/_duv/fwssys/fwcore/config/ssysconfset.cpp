// Subsystem configurations: the module redovurava._qrte._duv.fwssys.fwcore.config.ssysconfset.
//
// _FwSSysConfigBase is the owner-protected base of the configurations of the logging, IPC and
// supervisor subsystems: subsystem id, startup policy and startup configuration (referenced,
// never cleaned up here), all three set by a successful construction and dropped by the owner
// clean-up. _SSConfigIPC holds the IPC settings fixed in the class, _SSConfigLogging the two
// log header formats (_LogHeaderFormat, owned) and reads its other values through the startup
// configuration on every query, and _SSConfigSupervisor creates, owns and hands out the other
// two and keeps the one registered supervisor in its class slot `__sgltn`.
//
// A failed base construction runs the owner clean-up of the object's actual class (looked up by
// name): every class here keeps its fields in its C++ state, which exists with its neutral
// values from the moment the instance is allocated, so the derived clean-up always finds its
// fields, and each derived constructor sets its own fields before it constructs the base.
//
// Nothing here takes a lock: the configurations are made, read and cleaned up by the thread that
// runs the lifecycle setup and finalization, and the supervisor slot is unsynchronised by design.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::ssysconfset {
namespace {

using basetypes2::ProtAbsSlotsObject;
using O = py::object;

// These handles are filled while the module loads and read when a function here runs. The class
// handles are set during or after their binders, so no configuration can be constructed before
// RV_MODULE has got through all of them.
Kept g_prot_init, g_subsys_id, g_hf_type, g_cfg_logging, g_cfg_ipc, g_supervisor_type;

/// The registered supervisor (`_SSConfigSupervisor.__sgltn`): referenced, not owned; kept in
/// the class attribute so that it reads as the class's own member.
const std::string& sgltn_name() {
    // Built once at the first call and kept until the process ends, so the c_str() pointers handed
    // to attr() stay valid.
    static const std::string n = mangle("_SSConfigSupervisor", "__sgltn");
    return n;
}

void report(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

O empty_text() { return basetypes::common_defines().attr("_STR_EMPTY"); }

// Goes through the Python attribute, so the object's actual class decides what runs. The classes
// here define just the underscored hook _CleanUpByOwnerRequest; the name called here is inherited.
void owner_cleanup(py::handle obj, py::handle ppass) { obj.attr(NM("CleanUpByOwnerRequest"))(ppass); }

// The configurations and header formats are constructed with this pass and later cleaned up with
// it, so an owner must use the same one for both.
O my_pass(py::handle self) { return self.attr(NM("_myPPass")); }

// Takes the actual type, so a class that shares base_to_string, such as _SSConfigLogging, prints
// its own name.
O class_name(py::handle self) { return py::type::handle_of(self).attr("__name__"); }

// ---------------------------------------------------------------------------------------
// _FwSSysConfigBase

/// Its state: policy, startup configuration and subsystem id (all None while not valid).
struct FwSSysConfigBase : ProtAbsSlotsObject {
    O sp = py::none(), sc = py::none(), sid = py::none();
};

FwSSysConfigBase& bpart(py::handle self) { return self.cast<FwSSysConfigBase&>(); }

// The subsystem id alone marks validity. base_init assigns it last and base_cleanup drops it
// together with the other two, so a set id implies that policy and startup configuration are set
// too.
bool is_valid(py::handle self) { return !bpart(self).sid.is_none(); }

/// The base construction (the derived classes call it after setting their own fields).
void base_init(py::handle self, py::handle ppass_, py::handle eSSysID_, py::handle suPolicy_, py::handle startupCfg_) {
    FwSSysConfigBase& b = bpart(self);
    // Cleared before anything can fail: if the protected base's constructor throws, the object
    // reads as invalid and holds no earlier references.
    b.sc = py::none(), b.sp = py::none(), b.sid = py::none();
    g_prot_init.get()(self, ppass_);
    // A missing policy or configuration (no such query at all) is refused as an invalid one.
    if (!py::isinstance(eSSysID_, g_subsys_id.get()) || !is(suPolicy_, NM("isValid")) ||
        !is(startupCfg_, NM("_isValid"))) {
        // A refusal raises nothing: the object is cleaned up, the error is reported and the
        // constructor returns normally, so whoever constructs must test isValid or subsystemID.
        // For an _SSConfigIPC this step also turns its four settings back to None.
        owner_cleanup(self, ppass_);
        report(ec::VFE_00056);
        return;
    }
    // Borrowing adds a reference of its own, so the policy and the configuration stay alive until
    // base_cleanup lets them go.
    b.sc = py::reinterpret_borrow<O>(startupCfg_);
    b.sp = py::reinterpret_borrow<O>(suPolicy_);
    b.sid = py::reinterpret_borrow<O>(eSSysID_);
}

// The derived clean-ups call this as their last step, after releasing what they own. It may run
// repeatedly, since it just writes None.
void base_cleanup(py::handle self) {
    FwSSysConfigBase& b = bpart(self);
    b.sc = py::none(), b.sp = py::none(), b.sid = py::none();
}

O base_to_string(py::handle self) {
    if (!is_valid(self)) return py::none();
    // Without a text from the text database there is no text form either.
    O fmt = coretdbengine::get_text(tid::eMisc_Shared_FmtStr_006);
    if (fmt.is_none()) return py::none();
    return fmt.attr("format")(class_name(self));
}

// None while the configuration is invalid or after its clean-up, so a caller must test the result
// before asking it for an attribute.
O startup_config(py::handle self) { return bpart(self).sc; }

void bind_base(py::module_& m) {
    auto cls = basetypes2::object_class<FwSSysConfigBase, ProtAbsSlotsObject>(m, "_FwSSysConfigBase");
    def_init(cls, &base_init, py::arg("ppass_"), py::arg("eSSysID_"), py::arg("suPolicy_"), py::arg("startupCfg_"));
    cls.def_property_readonly("isValid", [](py::handle self) { return is_valid(self); })
        .def_property_readonly("subsystemID", [](py::handle self) { return bpart(self).sid; })
        .def_property_readonly("coreStartupPolicy", [](py::handle self) { return bpart(self).sp; })
        .def_property_readonly("coreStartupConfig", [](py::handle self) { return bpart(self).sc; })
        .def("_ToString", &base_to_string)
        .def("_CleanUpByOwnerRequest", &base_cleanup);
}

// ---------------------------------------------------------------------------------------
// _LogHeaderFormat

constexpr int kFlags = 12;
/// Accessors and _Update keywords, in field order.
constexpr const char* kAccessors[kFlags] = {
    "isUniqueIDEnabled",     "isTimestampEnabled",   "isTaskNameEnabled",    "isTaskIDEnabled",
    "isFuncNameEnabled",     "isFileNameEnabled",    "isLineNoEnabled",      "isCallstackEnabled",
    "isRaisedByInfoEnabled", "isExecUnitNumEnabled", "isErrorImpactEnabled", "isTaskExecutionPhaseEnabled"};
constexpr const char* kKeywords[kFlags] = {"uniqueID_", "timestamp_", "taskName_", "taskID_", "funcName_", "fileName_",
                                           "lineNo_",   "callstack_", "rbyinfo_",  "xrn_",    "errImp_",   "xphaseID_"};
// The enum, kAccessors and kKeywords are tied by position: index 8 is kRi, isRaisedByInfoEnabled
// and rbyinfo_. A new switch has to go into the same place in all three, with kFlags raised and
// one more None in LogHeaderFormat::f.
enum { kUid, kTs, kTn, kTid, kFcn, kFn, kNo, kCs, kRi, kXrn, kEi, kXph };

/// Its twelve switches (None once cleaned up).
struct LogHeaderFormat : ProtAbsSlotsObject {
    // Every element is spelled out because a default py::object is a null handle, not None, and
    // would pass the is_none() tests as if it were set.
    O f[kFlags] = {py::none(), py::none(), py::none(), py::none(), py::none(), py::none(),
                   py::none(), py::none(), py::none(), py::none(), py::none(), py::none()};
};

void hf_init(py::handle self, py::handle ppass_, py::handle bFW_, py::handle bRelMode_) {
    auto& h = self.cast<LogHeaderFormat&>();
    g_prot_init.get()(self, ppass_);
    // Release mode overrides the framework flag. bFW_ true with bRelMode_ false gives fw_dev true
    // and turns on everything but the task ID; bFW_ true with bRelMode_ true leaves just call
    // stack, raised-by, task name and timestamp on.
    const bool rel = truth(bRelMode_), fw_dev = truth(bFW_) && !rel;
    O t = py::bool_(true), fl = py::bool_(false), dev = py::bool_(fw_dev);
    h.f[kCs] = t, h.f[kRi] = t, h.f[kTn] = t, h.f[kTs] = t, h.f[kTid] = fl;
    // Follows release mode alone, so the user format has it too outside release mode. This field
    // also marks the format as valid; a Python False still counts as valid, because the test is
    // for None.
    h.f[kUid] = py::bool_(!rel);
    // With the six assignments above, these six cover all twelve fields, so no switch is left None
    // after construction.
    for (int i : {kEi, kFn, kNo, kFcn, kXph, kXrn}) h.f[i] = dev;
}

void hf_update(py::handle self, py::kwargs kw) {
    auto& h = self.cast<LogHeaderFormat&>();
    // All names are checked before a field is touched, so a call with one unknown keyword throws
    // and leaves the format as it was.
    for (auto item : kw) {
        std::string k = py::str(item.first);
        bool known = false;
        for (const char* name : kKeywords) known = known || k == name;
        if (!known) throw py::type_error("_Update() got an unexpected keyword argument '" + k + "'");
    }
    // A keyword passed as None counts as not given and keeps the present value. Other values are
    // stored as passed, without conversion to bool.
    auto given = [&](int i) { return kw.contains(kKeywords[i]) && !O(kw[kKeywords[i]]).is_none(); };
    // Example: timestamp_=True with callstack_=False sets f[1] to True and f[7] to False, and then
    // f[8] to False as well, because rbyinfo_ was not given.
    for (int i = 0; i < kFlags; ++i)
        if (given(i)) h.f[i] = kw[kKeywords[i]];
    // The raised-by information follows the call stack unless the caller sets it.
    if (!given(kRi) && given(kCs)) h.f[kRi] = kw[kKeywords[kCs]];
}

void bind_header_format(py::module_& m) {
    auto cls = basetypes2::object_class<LogHeaderFormat, ProtAbsSlotsObject>(m, "_LogHeaderFormat");
    def_init(cls, &hf_init, py::arg("ppass_"), py::arg("bFW_"), py::arg("bRelMode_"));
    cls.def_static(
        "CreateLogHeaderFormat",
        [](py::handle ppass_, py::handle bFW_, py::handle bRelMode_) -> O {
            O h = g_hf_type.get()(ppass_, bFW_, bRelMode_);
            // The unique-ID switch serves as the validity mark here too: an unset one yields None
            // instead of an unusable object, so callers have to test for None.
            if (h.cast<LogHeaderFormat&>().f[kUid].is_none()) return py::none();
            return h;
        },
        py::arg("ppass_"), py::arg("bFW_"), py::arg("bRelMode_"));
    // The lambda captures i by value, so each property keeps its own index after the loop has
    // moved on.
    for (int i = 0; i < kFlags; ++i)
        cls.def_property_readonly(kAccessors[i], [i](const LogHeaderFormat& h) { return h.f[i]; });
    cls.def_property_readonly("_isValid", [](const LogHeaderFormat& h) { return !h.f[kUid].is_none(); })
        .def("_Update", &hf_update)
        .def("_ToString",
             [](const LogHeaderFormat& h) -> O {
                 if (h.f[kUid].is_none()) return py::none();
                 return empty_text();
             })
        .def("_CleanUpByOwnerRequest", [](LogHeaderFormat& h) {
            // Clearing every switch also clears the validity mark: _isValid then answers false and
            // _ToString None.
            for (O& x : h.f) x = py::none();
        });
}

// ---------------------------------------------------------------------------------------
// _SSConfigIPC

/// Its four fixed settings (None once cleaned up).
struct SSConfigIPC : FwSSysConfigBase {
    O bmv1 = py::none(), imv1 = py::none(), imv2 = py::none(), imv3 = py::none();
};

void ipc_init(py::handle self, py::handle ppass_, py::handle suPolicy_, py::handle startupCfg_) {
    auto& c = self.cast<SSConfigIPC&>();
    // In accessor terms: isLockResourceGuardEnabled is true, lcMonCyclicRunPauseTimespanMS 50,
    // lcWardenRunCycleLoopTimespanMS 20 and coreApiConnectorOnDisconnectTimespanMS 100. They are
    // set before base_init because a refusal there runs the clean-up, which must have the last
    // word and leave them None.
    c.bmv1 = py::bool_(true), c.imv1 = py::int_(50), c.imv2 = py::int_(20), c.imv3 = py::int_(100);
    base_init(self, ppass_, g_subsys_id.get().attr("eIPC"), suPolicy_, startupCfg_);
    if (!is_valid(self)) owner_cleanup(self, ppass_);
}

void bind_ipc(py::module_& m) {
    auto cls = basetypes2::object_class<SSConfigIPC, FwSSysConfigBase>(m, "_SSConfigIPC");
    ClassBuilder(cls, "_EIpcConfigEntityID", basetypes::fw_int_enum())
        .member("eAbsFwService__CleanFwsTable", 100)
        .member("eMessageClusterMap__CleanMap", 101)
        .member("eAbsFwService__DefineFwsTable", 102)
        .member("eLockResourcesGuard__Singleton", 103)
        .member("eTaskID__Defines", 104)
        .member("eExecutionProfile__LcMonitorRunCycle", 105)
        .member("eAutoEnclosedThreadsBag", 106)
        .member("eStartupThread__Singleton", 107)
        .member("eTaskManager__Singleton", 108)
        .member("eXTaskConn__PRFC", 109)
        .member("eXProcConn__PMI", 110)
        .member("eFwApi__ConnAccessLock", 111)
        .member("eFwApiImplShare__AccessLock", 112)
        .member("eLcFailure__LcResultSilentMode", 113)
        .member("eApiXtorHelper__SetUp", 114)
        .unique()
        .finish();
    def_init(cls, &ipc_init, py::arg("ppass_"), py::arg("suPolicy_"), py::arg("startupCfg_"));
    cls.def_property_readonly("isSilentFwLogLevel",
                              [](py::handle self) -> O {
                                  // Unlike the four fixed settings, this is asked anew on each
                                  // query and is None, not false, once the startup configuration
                                  // is gone.
                                  O sc = startup_config(self);
                                  if (sc.is_none()) return py::none();
                                  return sc.attr(NM("_isSilentFwLogLevel"));
                              })
        .def_property_readonly("isLockResourceGuardEnabled", [](const SSConfigIPC& c) { return c.bmv1; })
        .def_property_readonly("lcMonCyclicRunPauseTimespanMS", [](const SSConfigIPC& c) { return c.imv1; })
        .def_property_readonly("lcWardenRunCycleLoopTimespanMS", [](const SSConfigIPC& c) { return c.imv2; })
        .def_property_readonly("coreApiConnectorOnDisconnectTimespanMS", [](const SSConfigIPC& c) { return c.imv3; })
        .def("_ToString",
             [](py::handle self) -> O {
                 if (!is_valid(self)) return py::none();
                 return empty_text();
             })
        .def("_CleanUpByOwnerRequest", [](py::handle self) {
            auto& c = self.cast<SSConfigIPC&>();
            c.bmv1 = py::none(), c.imv1 = py::none(), c.imv2 = py::none(), c.imv3 = py::none();
            base_cleanup(self);
        });
    g_cfg_ipc.set(cls);
}

// ---------------------------------------------------------------------------------------
// _SSConfigLogging

/// Its two header formats, owned (None unless the set-up succeeded and until the clean-up).
struct SSConfigLogging : FwSSysConfigBase {
    // hf is the framework's format, made with bFW_ true; hfu is the user's, made with bFW_ false.
    O hf = py::none(), hfu = py::none();
};

/// A query of the startup configuration; None once the configuration is gone.
O read_through(py::handle self, py::handle name) {
    // The accessors can still be called after the clean-up, when the reference is None and has
    // none of these attributes; the test turns that into a None answer instead of an exception.
    O sc = startup_config(self);
    if (sc.is_none()) return py::none();
    return sc.attr(name);
}

bool logging_setup(py::handle self) {
    auto& c = self.cast<SSConfigLogging&>();
    // Must run on a valid object: logging_init has checked this, so the startup configuration is
    // not None and the queries below can go to it directly.
    O sc = startup_config(self);
    // Read once and applied to both formats, so the framework and user headers agree on release
    // mode, timestamp and call stack.
    O rel = sc.attr(NM("_isReleaseModeEnabled")), cs = sc.attr(NM("_isLogCallstackEnabled")),
      ts = sc.attr(NM("_isLogTimestampEnabled"));
    O pass = my_pass(self);
    py::handle hf_cls = g_hf_type.get();
    O fw = hf_cls.attr(NM("CreateLogHeaderFormat"))(pass, true, rel);
    if (fw.is_none()) return false;
    // Construction turned timestamp and call stack on; this puts the start options in their place.
    // With the call stack disabled, the raised-by information goes off with it, as rbyinfo_ is not
    // passed.
    fw.attr(NM("_Update"))(py::arg("timestamp_") = ts, py::arg("callstack_") = cs);
    O user = hf_cls.attr(NM("CreateLogHeaderFormat"))(pass, false, rel);
    if (user.is_none()) {
        // The framework format is not yet stored in the object, so the object's own clean-up would
        // not find it; it has to be released here.
        owner_cleanup(fw, pass);
        return false;
    }
    user.attr(NM("_Update"))(py::arg("timestamp_") = ts, py::arg("callstack_") = cs);
    // Stored only once both exist, so the object holds either both formats or neither.
    c.hf = fw;
    c.hfu = user;
    return true;
}

void logging_init(py::handle self, py::handle ppass_, py::handle suPolicy_, py::handle startupCfg_) {
    auto& c = self.cast<SSConfigLogging&>();
    c.hf = py::none(), c.hfu = py::none();
    base_init(self, ppass_, g_subsys_id.get().attr("eLogging"), suPolicy_, startupCfg_);
    if (!is_valid(self)) {
        owner_cleanup(self, ppass_);
        return;
    }
    logging_setup(self);
}

void bind_logging(py::module_& m) {
    auto cls = basetypes2::object_class<SSConfigLogging, FwSSysConfigBase>(m, "_SSConfigLogging");
    // These ids run from 200 to 208 and those of _SSConfigIPC from 100 to 114, so a number belongs
    // to one of the two enums at most.
    ClassBuilder(cls, "_ELoggingConfigEntityID", basetypes::fw_int_enum())
        .member("eLogConfig__CI", 200)
        .member("eQvxException__ReleaseModeStatus", 201)
        .member("eLogItemHighlighting__Set", 202)
        .member("eFwLogItemHeaderFormat__Set", 203)
        .member("eUserLogItemHeaderFormat__Set", 204)
        .member("eLogFront__CleanUp", 205)
        .member("eVLoggingImpl__CleanUp", 206)
        .member("eLogUniqueID__Reset", 207)
        .member("eLogConfig__Setup", 208)
        .unique()
        .finish();
    def_init(cls, &logging_init, py::arg("ppass_"), py::arg("suPolicy_"), py::arg("startupCfg_"));
    cls.def_property_readonly("isQvxExceptionReleaseModeEnabled",
                              [](py::handle self) { return read_through(self, NM("_isReleaseModeEnabled")); })
        .def_property_readonly("isLogHighlightingEnabled",
                               [](py::handle self) { return read_through(self, NM("_isLogHighlightingEnabled")); })
        .def_property_readonly("fwLogLevel", [](py::handle self) { return read_through(self, NM("_fwLogLevel")); })
        .def_property_readonly("userLogLevel", [](py::handle self) { return read_through(self, NM("_userLogLevel")); })
        .def_property_readonly("fwLogHeaderFormat", [](const SSConfigLogging& c) { return c.hf; })
        .def_property_readonly("userLogHeaderFormat", [](const SSConfigLogging& c) { return c.hfu; })
        .def("_ToString", &base_to_string)
        .def("_CleanUpByOwnerRequest", [](py::handle self) {
            auto& c = self.cast<SSConfigLogging&>();
            O pass = my_pass(self);
            // The None tests let the clean-up run on an object whose formats were never made, as
            // after a refused base construction, and let it run again.
            if (!c.hfu.is_none()) {
                owner_cleanup(c.hfu, pass);
                c.hfu = py::none();
            }
            if (!c.hf.is_none()) {
                owner_cleanup(c.hf, pass);
                c.hf = py::none();
            }
            base_cleanup(self);
        });
    g_cfg_logging.set(cls);
}

// ---------------------------------------------------------------------------------------
// _SSConfigSupervisor

/// Its configurations by subsystem id value, owned (None once cleaned up).
struct SSConfigSupervisor : FwSSysConfigBase {
    // The keys are plain ints, the values of the subsystem ids, not the enum members. The
    // supervisor itself has no entry.
    O ac = py::none();
};

O registered_supervisor() { return g_supervisor_type.get().attr(sgltn_name().c_str()); }
// The class attribute holds a counted reference, so a registered supervisor stays alive until
// supervisor_cleanup puts None back; dropping the other references does not end it.
void set_registered(py::handle s) { g_supervisor_type.get().attr(sgltn_name().c_str()) = s; }

// Counts the owned configurations without the supervisor itself, and answers 0 for an invalid or
// cleaned-up one.
long long num_subsystems(py::handle self) {
    auto& c = self.cast<SSConfigSupervisor&>();
    if (!is_valid(self) || c.ac.is_none()) return 0;
    return static_cast<long long>(py::len(c.ac));
}

bool create_configs(py::handle self, py::handle suPolicy_, py::handle startupCfg_) {
    auto& c = self.cast<SSConfigSupervisor&>();
    O pass = my_pass(self);
    for (py::handle m : g_subsys_id.get()) {
        // Leaves the core subsystems that need a configuration of their own; the supervisor is
        // skipped because this object is its configuration. A core member that is neither logging
        // nor IPC ends the loop below, and the count check then fails the construction.
        if (is(m, NM("_isTLSubsystem")) || !is(m, NM("_isCoreMember")) || is(m, NM("_isSupervisor"))) continue;
        O cfg;
        if (is(m, NM("_isLogging")))
            cfg = g_cfg_logging.get()(pass, suPolicy_, startupCfg_);
        else if (is(m, NM("_isIPC")))
            cfg = g_cfg_ipc.get()(pass, suPolicy_, startupCfg_);
        else
            break;
        O sid = cfg.attr(NM("subsystemID"));
        // No id means that the constructor refused. This configuration is not in the dictionary
        // yet, so it is cleaned up here; the ones stored earlier are left to the clean-up of the
        // supervisor.
        if (sid.is_none()) {
            owner_cleanup(cfg, pass);
            break;
        }
        c.ac[py::int_(int_value(sid))] = cfg;
    }
    // One less than the core members, for the supervisor itself. With three core members two
    // entries are expected; if the second configuration fails, one is found, and the supervisor is
    // cleaned up along with that one.
    const long long expected = int_value(g_subsys_id.get().attr("_GetCoreMembersCount")()) - 1;
    const bool ok = num_subsystems(self) == expected;
    if (!ok) {
        owner_cleanup(self, pass);
        report(ec::VFE_00935);
    }
    return ok;
}

void supervisor_init(py::handle self, py::handle ppass_, py::handle suPolicy_, py::handle startupCfg_) {
    auto& c = self.cast<SSConfigSupervisor&>();
    // Must exist before create_configs stores into it. If base_init refuses, its clean-up finds an
    // empty dictionary and drops it.
    c.ac = py::dict();
    base_init(self, ppass_, g_subsys_id.get().attr("eSupervisor"), suPolicy_, startupCfg_);
    // No clean-up is needed on this path, since base_init has already run it through the actual
    // class.
    if (!is_valid(self)) return;
    // One supervisor at a time. A second one cleans up itself alone: supervisor_cleanup compares
    // identity before it empties the slot, so the registered one stays in place.
    if (!registered_supervisor().is_none()) {
        owner_cleanup(self, ppass_);
        report(ec::VFE_00934);
        return;
    }
    if (!create_configs(self, suPolicy_, startupCfg_)) return;
    // Comes last, so the slot never refers to a supervisor whose configurations are incomplete.
    set_registered(self);
}

O get_config(py::handle self, py::handle eSSysID_) {
    // An invalid supervisor answers None silently, as does an id without an entry further down;
    // just an argument of the wrong type is reported.
    if (!is_valid(self)) return py::none();
    if (!py::isinstance(eSSysID_, g_subsys_id.get())) {
        report(ec::VFE_00936);
        return py::none();
    }
    // Answered with this object before the look-up, because the dictionary has no entry for the
    // supervisor.
    if (is(eSSysID_, NM("_isSupervisor"))) return py::reinterpret_borrow<O>(self);
    auto& c = self.cast<SSConfigSupervisor&>();
    if (c.ac.is_none()) return py::none();
    py::dict ac = c.ac;
    // Converted to the same int form that create_configs used for its keys.
    py::int_ key(int_value(eSSysID_));
    if (!ac.contains(key)) return py::none();
    return ac[key];
}

void supervisor_cleanup(py::handle self) {
    auto& c = self.cast<SSConfigSupervisor&>();
    // The slot is emptied first, so no new query through the class reaches a supervisor that is
    // being taken apart, and only if it refers to this very object.
    if (registered_supervisor().is(self)) set_registered(py::none());
    if (!c.ac.is_none()) {
        O pass = my_pass(self);
        // The same dictionary under a typed handle, not a copy: what is popped here is gone from
        // c.ac too.
        py::dict ac = c.ac;
        // A separate list of the keys, because Python refuses to go on iterating over a dictionary
        // that changes size, and the loop pops from it.
        py::list keys(ac.attr("keys")());
        for (py::handle k : keys) {
            // Taken out before its clean-up, so get_config can't hand out a configuration that has
            // already been cleaned up.
            O cfg = ac.attr("pop")(k);
            if (!cfg.is_none()) owner_cleanup(cfg, pass);
        }
        ac.clear();
        c.ac = py::none();
    }
    base_cleanup(self);
}

void bind_supervisor(py::module_& m) {
    auto cls = basetypes2::object_class<SSConfigSupervisor, FwSSysConfigBase>(m, "_SSConfigSupervisor");
    // The slot must exist before the first construction: registered_supervisor reads the attribute
    // and would throw if it were absent.
    cls.attr(sgltn_name().c_str()) = py::none();
    g_supervisor_type.set(cls);
    def_init(cls, &supervisor_init, py::arg("ppass_"), py::arg("suPolicy_"), py::arg("startupCfg_"));
    // Makes a getter for one fixed id. The enum member is looked up at each query, and the answer
    // follows get_config: None when invalid, the object itself for eSupervisor.
    auto by_id = [](const char* member) {
        return [member](py::handle self) { return get_config(self, g_subsys_id.get().attr(member)); };
    };
    cls.def_property_readonly("numSubsystems", &num_subsystems)
        .def_property_readonly("subsystemConfigLogging", by_id("eLogging"))
        .def_property_readonly("subsystemConfigIPC", by_id("eIPC"))
        .def_property_readonly("subsystemConfigSupervisor", by_id("eSupervisor"))
        .def("GetSubSystemConfig", &get_config, py::arg("eSSysID_"))
        .def("_ToString",
             [](py::handle self) -> O {
                 // With logging and IPC configured the text is "_SSConfigSupervisor:
                 // #SSConfig=2".
                 if (!is_valid(self)) return py::none();
                 // Two blanks after the colon.
                 return py::str("{}:  #SSConfig={}").attr("format")(class_name(self), num_subsystems(self));
             })
        .def("_CleanUpByOwnerRequest", &supervisor_cleanup);
}

}  // namespace

RV_MODULE(m) {
    // This import comes before the binders because the classes below derive from the protected
    // base, and pybind11 needs a base registered before a class that derives from it.
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    g_prot_init.set(bt2.attr("_ProtAbsSlotsObject").attr("__init__"));
    g_subsys_id.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes").attr("_ESubSysID"));
    // For the same reason the common base is bound ahead of the IPC, logging and supervisor
    // classes.
    bind_base(m);
    bind_header_format(m);
    // bind_header_format does not keep its class, so the handle is taken from the module here;
    // logging_setup and the factory CreateLogHeaderFormat rely on it.
    g_hf_type.set(m.attr("_LogHeaderFormat"));
    bind_ipc(m);
    bind_logging(m);
    bind_supervisor(m);
}

}  // namespace rv::ssysconfset
