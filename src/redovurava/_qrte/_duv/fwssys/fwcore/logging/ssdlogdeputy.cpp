// Logging deputy: the module redovurava._qrte._duv.fwssys.fwcore.logging.ssdlogdeputy.
//
// _SSDeputyLogging (highest scope ePreIPC) works through the logging configuration entities of
// _SSConfigLogging in declaration order and calls, for each, the class-level `_DepInjection` of
// the logging class it stands for, with values read from the configuration at the time of the
// call: the logging configuration, the framework exceptions' release mode, the highlighting and
// the two header formats of log entries, the log manager and vanilla-logging singletons, the
// unique ids. A de-injection only cleans up the log manager; a finalize changes nothing. The
// results of the calls are not examined. It keeps no state of its own and takes no lock; the
// target classes were loaded with this module, so no call path imports anything.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcsubsysdeputy.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::ssdlogdeputy {
namespace {

using O = py::object;
using lcsubsysdeputy::LcSubsysDeputy;

Kept g_cmd, g_cfg_logging, g_log_config, g_unique_id, g_qvx_xcp, g_log_item, g_log_chief, g_vlogging, g_subsys_id,
    g_scope;

struct SSDeputyLogging : LcSubsysDeputy {};

void report(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

O dep_injection(py::handle cls) { return cls.attr(NM("_DepInjection")); }

/// The twelve include switches of a header format, as the keywords of _LogItem._DepInjection.
void header_format(py::handle cmd, py::handle fmt, bool user) {
    static const char* const kAcc[] = {"isUniqueIDEnabled",    "isTimestampEnabled",   "isTaskNameEnabled",
                                       "isTaskIDEnabled",      "isFuncNameEnabled",    "isFileNameEnabled",
                                       "isLineNoEnabled",      "isCallstackEnabled",   "isRaisedByInfoEnabled",
                                       "isExecUnitNumEnabled", "isErrorImpactEnabled", "isTaskExecutionPhaseEnabled"};
    static const char* const kArg[] = {"includeUniqueID_", "includeTimestamp_", "includeTaskName_",
                                       "includeTaskID_",   "includeFuncName_",  "includeFileName_",
                                       "includeLineNo_",   "includeCallstack_", "includeRaisedByInfo_",
                                       "includeEuNum_",    "includeErrImp_",    "includeExecPhase_"};
    py::dict kw;
    kw["bHLMode_"] = py::none();
    kw["bUserFmt_"] = py::bool_(user);
    for (int i = 0; i < 12; ++i) kw[kArg[i]] = fmt.attr(kAcc[i]);
    dep_injection(g_log_item.get())(cmd, **kw);
}

/// One entity; false for an entity without a handler.
bool handle_entity(long long entity, py::handle cmd, py::handle cfg) {
    switch (entity) {
        case 200:
            dep_injection(g_log_config.get())(cmd);
            return true;
        case 201:
            dep_injection(g_qvx_xcp.get())(cmd,
                                           py::arg("bRelMode_") = cfg.attr(NM("isQvxExceptionReleaseModeEnabled")));
            return true;
        case 202:
            dep_injection(g_log_item.get())(cmd, py::arg("bHLMode_") = cfg.attr(NM("isLogHighlightingEnabled")));
            return true;
        case 203:
            header_format(cmd, cfg.attr(NM("fwLogHeaderFormat")), false);
            return true;
        case 204:
            header_format(cmd, cfg.attr(NM("userLogHeaderFormat")), true);
            return true;
        case 205:
            dep_injection(g_log_chief.get())(cmd);
            return true;
        case 206: {
            O sc = cfg.attr(NM("coreStartupConfig"));
            dep_injection(g_vlogging.get())(cmd, py::arg("bSM_") = sc.attr(NM("_isSilentFwLogLevel")));
            return true;
        }
        case 207:
            dep_injection(g_unique_id.get())(cmd);
            return true;
        case 208: {
            O rel = cfg.attr(NM("coreStartupPolicy")).attr(NM("_isReleaseModeEnabled"));
            O fw = cfg.attr(NM("fwLogLevel")), user = cfg.attr(NM("userLogLevel"));
            dep_injection(g_log_config.get())(cmd, py::arg("bRelMode_") = rel, py::arg("eLogLevel_") = fw,
                                              py::arg("eUserLogLevel_") = user, py::arg("bVSEMode_") = !truth(rel));
            return true;
        }
        default:
            return false;
    }
}

bool proc_cmd(py::handle, py::handle, py::handle dinjCmd_, py::handle subsysCfg_) {
    if (!py::isinstance(dinjCmd_, g_cmd.get())) {
        report(ec::VFE_00468);
        return false;
    }
    if (!py::isinstance(subsysCfg_, g_cfg_logging.get())) {
        report(ec::VFE_00469);
        return false;
    }
    if (truth(dinjCmd_.attr(NM("isFinalize")))) return true;
    const bool de = truth(dinjCmd_.attr(NM("isDeInject")));
    for (py::handle member : g_cfg_logging.get().attr("_ELoggingConfigEntityID")) {
        const long long v = int_value(member);
        if (de && v != 205) continue;
        if (!handle_entity(v, dinjCmd_, subsysCfg_)) {
            O msg = coretdbengine::get_text(tid::eLogMsg_SSDeputyLogging_TID_001).attr("format")(v);
            const bool rel = truth(subsysCfg_.attr(NM("coreStartupPolicy")).attr(NM("_isReleaseModeEnabled")));
            logfront::log_impl_error_ec(coreerrorcodes::code(rel ? ec::FE_00820 : ec::FE_00821), msg);
            return false;
        }
    }
    return true;
}

void bind_deputy(py::module_& m) {
    auto cls = basetypes2::object_class<SSDeputyLogging, LcSubsysDeputy>(m, "_SSDeputyLogging");
    def_init(
        cls,
        [](py::handle self, py::handle ppass_) {
            lcsubsysdeputy::init_deputy(self, ppass_, g_subsys_id.get().attr("eLogging"),
                                        g_scope.get().attr("ePreIPC"));
        },
        py::arg("ppass_"));
    cls.def("_CleanUpByOwnerRequest", &lcsubsysdeputy::clean_up_deputy)
        .def("_ProcDeputyCmd", &proc_cmd, py::arg("tgtScope_"), py::arg("dinjCmd_"), py::arg("subsysCfg_"));
}

}  // namespace

RV_MODULE(m) {
    py::module_ dep = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcsubsysdeputy");
    py::module_ bt = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    g_cmd.set(bt.attr("_EDepInjCmd"));
    g_subsys_id.set(bt.attr("_ESubSysID"));
    g_scope.set(dep.attr("_ELcScope"));
    g_cfg_logging.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.config.ssysconfset").attr("_SSConfigLogging"));
    py::module_ ld = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls");
    g_log_config.set(ld.attr("_LogConfig"));
    g_unique_id.set(ld.attr("_LogUniqueID"));
    g_qvx_xcp.set(py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception").attr("_QvxException"));
    g_log_item.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logitem").attr("_LogItem"));
    g_log_chief.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logchief").attr("_LogChief"));
    g_vlogging.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront").attr("_VLoggingImpl"));
    bind_deputy(m);
}

}  // namespace rv::ssdlogdeputy
