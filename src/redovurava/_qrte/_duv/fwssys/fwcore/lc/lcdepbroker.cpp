// Dependency manager: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcdepbroker.
//
// _FwConfig is the framework configuration of one run: it checks that the framework core
// directory (below the installation root of the startup policy) and its configuration directory
// exist, builds the startup configuration and then owns it and the parsed start options.
//
// _LcDepManager holds the current lifecycle scope and owns the framework configuration, the
// configuration supervisor and the supervisor deputy (all created with its own owner pass, a
// hash of its class name, and cleaned up with it: the deputies first). Its construction parses
// the start options, prints the start preamble, creates the three owned objects, raises the
// scope to ePreIPC and checks the release mode; every exception of that body, interrupts and
// system exits included, and every C++ exception, becomes the setup failure FE_LCSF_088 and never
// leaves the constructor. `UpdateLcScope` moves the scope by one step through the supervisor
// deputy; without a lifecycle state from the guard it answers NOK and records nothing.
//
// The collaborating classes are read by name from this module's attributes (set at load from
// their modules), so nothing is imported on a call path. Nothing here takes a lock: the manager
// is built, switched and cleaned up by the thread that runs the lifecycle setup and finalize,
// and its singleton slot `__sgltn` is not synchronised.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::lcdepbroker {
namespace {

using basetypes2::ProtAbsSlotsObject;
using O = py::object;

Kept g_module, g_prot_init, g_scope, g_vlog, g_share, g_fw_config, g_manager, g_task_xcp;

O text(tid::Id id) { return coretdbengine::get_text(id); }
py::handle code(ec::Code c) { return coreerrorcodes::code(c); }
O mod(const char* name) { return g_module.get().attr(name); }
void owner_cleanup(py::handle obj, py::handle ppass) { obj.attr(NM("CleanUpByOwnerRequest"))(ppass); }

O lc_failure() { return mod("_LcFailure"); }
bool failure_query(const char* name) { return truth(lc_failure().attr(name)()); }
void record(ec::Code c, py::handle msg = py::none()) {
    if (msg.is_none())
        lc_failure().attr("CheckSetLcSetupFailure")(code(c));
    else
        lc_failure().attr("CheckSetLcSetupFailure")(code(c), py::arg("errMsg_") = msg);
}
void report(ec::Code c) { vlogfront::log_oec(true, code(c)); }
void xlog_fatal(ec::Code c, tid::Id id) { g_vlog.get().attr("_XLogFatalEC")(code(c), text(id)); }

// ---------------------------------------------------------------------------------------
// _FwConfig

/// Its state: start options (owned once valid), core directory path, startup configuration
/// (owned). All None while not valid.
struct FwConfig : ProtAbsSlotsObject {
    O so = py::none(), cdp = py::none(), suc = py::none();
};

const std::string& cfg_dir_name() {
    static const std::string n = mangle("_FwConfig", "__CFG_DIR_REL_PATH");
    return n;
}

bool is_dir(py::handle path) { return truth(host("os.path", "isdir")(path)); }

void directory_step(FwConfig& c, py::handle suPolicy_) {
    O core_rel = text(tid::eFwConfig_TID_001);
    g_fw_config.get().attr(cfg_dir_name().c_str()) = text(tid::eFwConfig_TID_002);
    O core = host("os.path", "join")(suPolicy_.attr(NM("_quarvexRootDir")), core_rel);
    if (!is_dir(core)) {
        xlog_fatal(ec::FE_00903, tid::eFwConfig_TID_004);
        return;
    }
    O rel = g_fw_config.get().attr(cfg_dir_name().c_str());
    O cfg = rel.is_none() ? core : O(host("os.path", "join")(core, rel));
    if (!is_dir(cfg)) {
        xlog_fatal(ec::FE_00904, tid::eFwConfig_TID_005);
        return;
    }
    c.cdp = core;
}

void fw_config_init(py::handle self, py::handle ppass_, py::handle suPolicy_, py::handle fwSOpt_) {
    auto& c = self.cast<FwConfig&>();
    g_prot_init.get()(self, ppass_);
    c.so = py::none(), c.suc = py::none(), c.cdp = py::none();
    directory_step(c, suPolicy_);
    if (c.cdp.is_none()) {
        owner_cleanup(self, ppass_);
        xlog_fatal(ec::FE_00902, tid::eFwConfig_TID_003);
        return;
    }
    c.suc = mod("_CoreStartupConfig")(ppass_, suPolicy_, fwSOpt_);
    if (!is(c.suc, NM("_isValid"))) {
        owner_cleanup(self, ppass_);
        return;
    }
    c.so = py::reinterpret_borrow<O>(fwSOpt_);
}

void fw_config_cleanup(py::handle self) {
    auto& c = self.cast<FwConfig&>();
    c.cdp = py::none();
    if (!c.so.is_none()) {
        O so = c.so;
        owner_cleanup(so, so.attr(NM("_myPPass")));
        c.so = py::none();
    }
    if (!c.suc.is_none()) {
        owner_cleanup(c.suc, self.attr(NM("_myPPass")));
        c.suc = py::none();
    }
}

void bind_fw_config(py::module_& m) {
    auto cls = basetypes2::object_class<FwConfig, ProtAbsSlotsObject>(m, "_FwConfig");
    cls.attr(cfg_dir_name().c_str()) = py::none();
    g_fw_config.set(cls);
    def_init(cls, &fw_config_init, py::arg("ppass_"), py::arg("suPolicy_"), py::arg("fwSOpt_"));
    cls.def_property_readonly("isValid", [](const FwConfig& c) { return !c.cdp.is_none(); })
        .def_property_readonly("fwCoreDirPath", [](const FwConfig& c) { return c.cdp; })
        .def_property_readonly("fwStartOptions", [](const FwConfig& c) { return c.so; })
        .def_property_readonly("coreStartupConfig", [](const FwConfig& c) { return c.suc; })
        .def("_ToString",
             [](const FwConfig& c) -> O {
                 if (c.cdp.is_none()) return py::none();
                 return basetypes::common_defines().attr("_STR_EMPTY");
             })
        .def("_CleanUpByOwnerRequest", &fw_config_cleanup);
}

// ---------------------------------------------------------------------------------------
// _LcDepManager

/// Its state: own owner pass (None: invalid), scope, guard (referenced), framework
/// configuration, supervisor deputy and configuration supervisor (owned).
struct LcDepManager : ProtAbsSlotsObject {
    O h = py::none(), s = py::none(), g = py::none(), c = py::none(), sd = py::none(), sc = py::none();
};

LcDepManager& part(py::handle self) { return self.cast<LcDepManager&>(); }

const std::string& sgltn_name() {
    static const std::string n = mangle("_LcDepManager", "__sgltn");
    return n;
}
O singleton() { return g_manager.get().attr(sgltn_name().c_str()); }
void set_singleton(py::handle v) { g_manager.get().attr(sgltn_name().c_str()) = v; }

O exec_ok() { return basetypes::exec_cmd(2); }
O exec_nok() { return basetypes::exec_cmd(1); }

O start_preamble() {
    py::handle cd = basetypes::common_defines(), si = basetypes::system_info();
    O long_line = cd.attr("_DASH_LINE_LONG"), short_line = cd.attr("_DASH_LINE_SHORT");
    O py_ver = si.attr("_GetPythonVer")();
    if (truth(si.attr("_IsGilDisabled")()))
        py_ver = py_ver + cd.attr("_CHAR_SIGN_SPACE") + text(tid::eCoreApiBase_StartPreamble_FT_Python);
    py_ver = text(tid::eCoreApiBase_StartPreamble_Python_Version).attr("format")(py_ver);
    py::handle fwv = mod("_FwVersion");
    O fe = fwv.attr("_GetFeVersionInfo")(py::arg("bShort_") = false);
    O rte = fwv.attr("_GetRteVersionInfo")(py::arg("bShort_") = false);
    return text(tid::eCoreApiBase_StartPreamble)
        .attr("format")(long_line, short_line, short_line, fe, short_line, rte, short_line, py_ver, short_line,
                        long_line);
}

/// The start options step: the parsed options, or None.
O start_options_step(py::handle pass, py::handle suPolicy_, py::handle startOptions_) {
    int err = 0;
    O opts = py::none();
    py::handle opts_cls = mod("_SvcOptionsImpl");
    if (!is(suPolicy_, NM("isValid"))) {
        err = 37;
    } else {
        O probe = opts_cls(pass, suPolicy_, py::list());
        if (!is(probe, NM("_isValid"))) {
            owner_cleanup(probe, pass);
            err = 38;
        } else {
            owner_cleanup(probe, pass);
            O real = opts_cls(pass, suPolicy_, py::arg("startOptions_") = startOptions_);
            if (!is(real, NM("_isValid"))) {
                owner_cleanup(real, pass);
            } else {
                if (truth(real.attr(NM("_IsSilentFwLogLevel"))()) || is(real, NM("_isSuppressStartPreambleEnabled")))
                    return real;
                opts = real;
            }
        }
    }
    py::handle put = g_vlog.get().attr("_PutLR");
    put(start_preamble());
    put(text(tid::eMisc_Shared_FmtStr_006).attr("format")(g_share.get().attr("_GetRteConfig")()));
    if (err) {
        const ec::Code c = err == 37 ? ec::FE_LCSF_037 : ec::FE_LCSF_038;
        record(c);
        report(c);
    }
    return opts;
}

bool fw_config_step(LcDepManager& d, py::handle pass, py::handle suPolicy_, py::handle opts) {
    d.c = mod("_FwConfig")(pass, suPolicy_, opts);
    if (is(d.c, NM("isValid"))) return true;
    owner_cleanup(d.c, pass);
    d.c = py::none();
    if (failure_query("IsLcErrorFree")) {
        O msg = text(tid::eLogMsg_LcDepManager_TID_002).attr("format")();
        record(ec::FE_LCSF_089, msg);
        report(ec::FE_LCSF_089);
    }
    return false;
}

O update_scope(py::handle self, py::handle tgtScope_, py::handle bForceReinject_, py::handle bFinalize_);

/// The construction body; throws what its collaborators throw.
void construct_body(py::handle self, py::handle ppass_, py::handle suPolicy_, py::handle lcWarden_,
                    py::handle startOptions_) {
    LcDepManager& d = part(self);
    ec::Code pre = ec::Code{};
    bool refused = true;
    if (!singleton().is_none())
        pre = ec::FE_LCSF_025;
    else if (!py::isinstance(suPolicy_, mod("_CoreStartupPolicy")))
        pre = ec::FE_LCSF_026;
    else if (!py::isinstance(lcWarden_, mod("_ILcWarden")))
        pre = ec::FE_LCSF_027;
    else
        refused = false;
    if (refused) {
        owner_cleanup(self, ppass_);
        record(pre);
        return;
    }
    O pass = mod("_TimeKit").attr("GetHash")(py::type::handle_of(self).attr("__name__"));
    O opts = start_options_step(pass, suPolicy_, startOptions_);
    if (opts.is_none() || !fw_config_step(d, pass, suPolicy_, opts)) {
        owner_cleanup(self, ppass_);
        return;
    }
    d.g = py::reinterpret_borrow<O>(lcWarden_);
    d.h = pass;
    d.s = g_scope.get().attr("eIdle");
    d.sc = mod("_SSConfigSupervisor")(pass, suPolicy_, d.c.attr(NM("coreStartupConfig")));
    if (d.sc.attr(NM("subsystemID")).is_none()) {
        owner_cleanup(self, ppass_);
        record(ec::FE_LCSF_028);
        return;
    }
    d.sd = mod("_SSDeputySupervisor")(pass, d.sc);
    if (d.sd.attr(NM("deputyID")).is_none()) {
        owner_cleanup(self, ppass_);
        record(ec::FE_LCSF_029);
        return;
    }
    O res = update_scope(self, g_scope.get().attr("ePreIPC"), py::bool_(false), py::bool_(false));
    if (is(res, NM("isOK"))) {
        const bool policy_rel = is(suPolicy_, NM("_isReleaseModeEnabled"));
        const bool log_rel = is(mod("_LogConfig")(), NM("isReleaseModeEnabled"));
        if (policy_rel != log_rel) {
            res = basetypes::exec_cmd(-1);
            record(policy_rel ? ec::FE_LCSF_030 : ec::FE_LCSF_031);
        }
    }
    if (is(res, NM("isOK"))) {
        set_singleton(self);
        return;
    }
    owner_cleanup(self, ppass_);
}

void manager_init(py::handle self, py::handle ppass_, py::handle suPolicy_, py::handle lcWarden_,
                  py::handle startOptions_) {
    LcDepManager& d = part(self);
    d.c = py::none(), d.g = py::none(), d.s = py::none(), d.h = py::none(), d.sc = py::none(), d.sd = py::none();
    g_prot_init.get()(self, ppass_);
    O wrapped;
    try {
        construct_body(self, ppass_, suPolicy_, lcWarden_, startOptions_);
        return;
    } catch (py::error_already_set& e) {
        wrapped = qvxexception::wrap(e.value(), logfront::traceback_of(e));
    } catch (const std::exception& e) {
        // A C++ fault of a collaborator: handled as the host's RuntimeError.
        O xcp = host("builtins", "RuntimeError")(py::str(e.what()));
        wrapped = qvxexception::wrap(xcp, py::str(""));
    }
    owner_cleanup(self, ppass_);
    record(ec::FE_LCSF_088, text(tid::eLogMsg_LcDepManager_TID_001).attr("format")(py::str(wrapped)));
    report(ec::VFE_00323);
}

O update_scope(py::handle self, py::handle tgtScope_, py::handle bForceReinject_, py::handle bFinalize_) {
    LcDepManager& d = part(self);
    if (d.h.is_none()) return exec_nok();
    const bool force = truth(bForceReinject_), finalize = truth(bFinalize_);
    if (!force && !finalize && compare(tgtScope_, d.s, Py_EQ)) return exec_ok();
    O phase = d.g.attr(NM("_GGetLcPhase"))(py::arg("bBypassApiLock_") = true);
    if (phase.is_none()) return exec_nok();
    ec::Code err{};
    bool failed = false;
    if (!py::isinstance(tgtScope_, g_scope.get())) {
        err = ec::FE_LCSF_032, failed = true;
    } else if (is(phase, NM("isLcStopped"))) {
        err = ec::FE_LCSF_033, failed = true;
    } else {
        const long long to = int_value(tgtScope_.attr(NM("lcTransitionalOrder")));
        const long long so = int_value(d.s.attr(NM("lcTransitionalOrder")));
        if (to - so > 1 || so - to > 1) {
            err = ec::FE_LCSF_034, failed = true;
        } else if (failure_query("IsLcNotErrorFree") && !failure_query("IsConfigPhasePassed")) {
            return exec_ok();
        } else if (truth(phase.attr(NM("hasLcAnyFailureState")))) {
            if (truth(phase.attr(NM("isLcFailed"))))
                err = ec::FE_LCSF_035, failed = true;
            else if (to > so)
                err = ec::FE_LCSF_036, failed = true;
        }
    }
    if (failed) {
        if (!failure_query("IsSetupPhasePassed")) record(err);
        return exec_nok();
    }
    O msg;
    try {
        const bool done = truth(d.sd.attr(NM("SwitchLcScope"))(tgtScope_, d.s, py::arg("bForceReinject_") = force,
                                                               py::arg("bFinalize_") = finalize));
        if (done) {
            d.s = py::reinterpret_borrow<O>(tgtScope_);
            return exec_ok();
        }
        err = ec::FE_LCSF_090;
        msg = text(tid::eLogMsg_LcDepManager_TID_003)
                  .attr("format")(d.s.attr(NM("compactName")), tgtScope_.attr(NM("compactName")));
    } catch (py::error_already_set& e) {
        O xcp;
        if (e.matches(qvxexception::root_base()) || (g_task_xcp && e.matches(g_task_xcp.get())))
            xcp = e.value();
        else
            xcp = qvxexception::wrap(e.value(), logfront::traceback_of(e));
        err = ec::FE_LCSF_091;
        msg = text(tid::eLogMsg_LcDepManager_TID_004).attr("format")(py::str(xcp));
    }
    if (!failure_query("IsSetupPhasePassed")) record(err, msg);
    report(err);
    return exec_nok();
}

O manager_to_string(py::handle self) {
    LcDepManager& d = part(self);
    if (d.h.is_none()) return py::none();
    O phase = d.g.attr(NM("_GGetLcPhase"))(py::arg("bBypassApiLock_") = true);
    return text(tid::eLcDepManager_ToString_01)
        .attr("format")(py::type::handle_of(self).attr("__name__"), d.s.attr(NM("compactName")), py::str(phase));
}

void manager_cleanup(py::handle self) {
    LcDepManager& d = part(self);
    if (singleton().is(self)) set_singleton(py::none());
    if (d.h.is_none()) return;
    for (O* owned : {&d.sd, &d.sc, &d.c})
        if (!owned->is_none()) owner_cleanup(*owned, d.h);
    d.c = py::none(), d.g = py::none(), d.s = py::none(), d.h = py::none(), d.sc = py::none(), d.sd = py::none();
}

void bind_manager(py::module_& m) {
    auto cls = basetypes2::object_class<LcDepManager, ProtAbsSlotsObject>(m, "_LcDepManager");
    cls.attr(sgltn_name().c_str()) = py::none();
    g_manager.set(cls);
    def_init(cls, &manager_init, py::arg("ppass_"), py::arg("suPolicy_"), py::arg("lcWarden_"),
             py::arg("startOptions_"));
    cls.def_property_readonly("lcScope", [](const LcDepManager& d) { return d.s; })
        .def_property_readonly("fwConfig", [](const LcDepManager& d) { return d.c; })
        .def_property_readonly("subsystemConfigSupervisor", [](const LcDepManager& d) { return d.sc; })
        .def_property_readonly(mangle("_LcDepManager", "__isInvalid").c_str(),
                               [](const LcDepManager& d) { return d.h.is_none(); })
        .def("UpdateLcScope", &update_scope, py::arg("tgtScope_"), py::arg("bForceReinject_") = false,
             py::arg("bFinalize_") = false)
        .def("_ToString", &manager_to_string)
        .def("_CleanUpByOwnerRequest", &manager_cleanup);
}

}  // namespace

RV_MODULE(m) {
    const char* D = "redovurava._qrte._duv.fwssys.";
    auto imp = [&](const char* rel) { return py::module_::import((std::string(D) + rel).c_str()); };
    py::module_ bt2 = imp("fwcore.types.basetypes2");
    g_prot_init.set(bt2.attr("_ProtAbsSlotsObject").attr("__init__"));
    py::module_ bt = imp("fwcore.types.basetypes");
    m.attr("_FwVersion") = bt.attr("_FwVersion");
    py::module_ lcdecls = imp("fwcore.lc.lcdecls");
    g_scope.set(lcdecls.attr("_ELcScope"));
    m.attr("_ELcScope") = g_scope.get();
    m.attr("_ILcWarden") = lcdecls.attr("_ILcWarden");
    m.attr("_LcFailure") = imp("fwcore.lc.lcxphase").attr("_LcFailure");
    m.attr("_CoreStartupPolicy") = imp("fwcore.config.corestartuppolicy").attr("_CoreStartupPolicy");
    m.attr("_CoreStartupConfig") = imp("fwcore.config.corestartupconfig").attr("_CoreStartupConfig");
    m.attr("_SvcOptionsImpl") = imp("fwcore.config.svcoptionsimpl").attr("_SvcOptionsImpl");
    m.attr("_SSConfigSupervisor") = imp("fwcore.config.ssysconfset").attr("_SSConfigSupervisor");
    m.attr("_SSDeputySupervisor") = imp("fwcore.ssdoverseer").attr("_SSDeputySupervisor");
    m.attr("_LogConfig") = imp("fwcore.logging.logdecls").attr("_LogConfig");
    m.attr("_TimeKit") = imp("fwcore.base.timekit").attr("_TimeKit");
    g_vlog.set(imp("fwcore.logging.vlogfront"));
    g_share.set(imp("assys.ssyscommons"));
    g_task_xcp.set(py::module_::import("quarvex._qvxapi").attr("ITaskException"));
    g_module.set(py::reinterpret_borrow<O>(m));
    bind_fw_config(m);
    m.attr("_FwConfig") = g_fw_config.get();
    bind_manager(m);
}

}  // namespace rv::lcdepbroker
