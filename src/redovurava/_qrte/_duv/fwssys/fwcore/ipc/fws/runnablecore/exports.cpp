// Runnable core: the names the module passes on, resolved at their first use through the
// module's __getattr__.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore/internal.hpp"

namespace rv::runnablecore::internal {
namespace {

// ---------------------------------------------------------------------------------------
// The names this module passes on, resolved at their first use: the module loads only the
// modules of its base classes and of what it reads at load, so the others are imported when
// a name of theirs is first asked for (attr null: the module itself).

struct Export {
    const char* name;
    const char* module;
    const char* attr;
};
#define RV_DUV "redovurava._qrte._duv.fwssys."
const Export kExports[] = {
    {"EExecutionCmdID", "quarvex", "EExecutionCmdID"},
    {"ITaskException", "quarvex", "ITaskException"},
    {"IXPayload", "quarvex", "IXPayload"},
    {"_CommonDefines", RV_DUV "fwcore.types.basetypes", "_CommonDefines"},
    {"override", RV_DUV "fwcore.types.basetypes", "override"},
    {"_EExecutionCmdID", RV_DUV "fwcore.types.basetypes", "_EExecutionCmdID"},
    {"_AbsFwProfile", RV_DUV "fwcore.types.basetypes2", "_AbsFwProfile"},
    {"_AbsSlotsObject", RV_DUV "fwcore.types.basetypes2", "_AbsSlotsObject"},
    {"_EFwErrorCode", RV_DUV "fwerrh.coreerrorcodes", "_EFwErrorCode"},
    {"_ECoreTextID", "redovurava._qrte._duv.fwtdb.coretextid", "_ECoreTextID"},
    {"_CoreTDbEngine", "redovurava._qrte._duv.fwtdb.coretdbengine", "_CoreTDbEngine"},
    {"_BaseKit", RV_DUV "fwcore.base.basekit", "_BaseKit"},
    {"_TimeAlert", RV_DUV "fwcore.base.timekit", "_TimeAlert"},
    {"_Timeout", RV_DUV "fwcore.base.gdeadline", "_Timeout"},
    {"_CoreCallable", RV_DUV "fwcore.base.corecallable", "_CoreCallable"},
    {"_CallableSignature", RV_DUV "fwcore.base.sigprobe", "_CallableSignature"},
    {"_EErrorImpact", RV_DUV "fwcore.logging.logdecls", "_EErrorImpact"},
    {"logfront", RV_DUV "fwcore.logging.logfront", nullptr},
    {"_IsXTXcp", RV_DUV "fwerrh.logs.qvxexception", "_IsXTXcp"},
    {"_QvxXcpRootBase", RV_DUV "fwerrh.logs.qvxexception", "_QvxXcpRootBase"},
    {"_QvxBaseException", RV_DUV "fwerrh.logs.qvxexception", "_QvxBaseException"},
    {"vlogfront", RV_DUV "fwcore.logging.vlogfront", nullptr},
    {"_Mutex", RV_DUV "fwcore.ipc.ipcp.lockres", "_Mutex"},
    {"_BinarySemaphore", RV_DUV "fwcore.ipc.ipcp.lockres", "_BinarySemaphore"},
    {"_IUTaskConn", RV_DUV "assys.ifs.ifxtaskapi", "_IUTaskConn"},
    {"_IUTAgent", RV_DUV "assys.ifs.ifxtaskapi", "_IUTAgent"},
    {"_IXUnit", RV_DUV "assys.ifs.ifxtaskapi", "_IXUnit"},
    {"_ITaskConfig", RV_DUV "assys.ifs.ifxtaskapi", "_ITaskConfig"},
    {"_IDispAgent", RV_DUV "assys.ifs.ifdispenvoy", "_IDispAgent"},
    {"_sscommons", RV_DUV "assys.ssyscommons", nullptr},
    {"_ELcOperationModeID", RV_DUV "fwcore.lc.lcdecls", "_ELcOperationModeID"},
    {"_LcDelegateClient", RV_DUV "fwcore.lc.lcdelegateclient", "_LcDelegateClient"},
    {"_TaskKit", RV_DUV "fwcore.ipc.tsk.taskkit", "_TaskKit"},
    {"_ETaskApiContextID", RV_DUV "fwcore.ipc.tsk.taskkit", "_ETaskApiContextID"},
    {"_ETaskXPhaseID", RV_DUV "fwcore.ipc.tsk.taskkit", "_ETaskXPhaseID"},
    {"_EProcessingFeasibilityID", RV_DUV "fwcore.ipc.tsk.taskkit", "_EProcessingFeasibilityID"},
    {"_ERblType", RV_DUV "fwcore.ipc.tsk.taskkit", "_ERblType"},
    {"_ETaskSelfCheckResultID", RV_DUV "fwcore.ipc.tsk.taskkit", "_ETaskSelfCheckResultID"},
    {"_ARblApiGuide", RV_DUV "fwcore.ipc.tsk.taskkit", "_ARblApiGuide"},
    {"_ERunProgressID", RV_DUV "fwcore.ipc.tsk.taskkit", "_ERunProgressID"},
    {"_ERblApiFuncTag", RV_DUV "fwcore.ipc.tsk.taskkit", "_ERblApiFuncTag"},
    {"_ERblExecStepID", RV_DUV "fwcore.ipc.tsk.taskkit", "_ERblExecStepID"},
    {"_TaskXSheet", RV_DUV "fwcore.ipc.tsk.taskxsheet", "_TaskXSheet"},
    {"_AbsCoreTask", RV_DUV "fwcore.ipc.tsk.acoretask", "_AbsCoreTask"},
    {"taskboard", RV_DUV "fwcore.ipc.tsk.taskboard", nullptr},
    {"_ICoreMessage", RV_DUV "fwmsg.msg.ifcoremessage", "_ICoreMessage"},
    {"_DispatchFilter", RV_DUV "fwmsg.disp.dispsieve", "_DispatchFilter"},
    {"_DispatchRegistry", RV_DUV "fwmsg.disp.dispcatalog", "_DispatchRegistry"},
    {"_LcDynamicTLB", RV_DUV "fwcore.lc.lcmn.lcwatchtlb", "_LcDynamicTLB"},
    {"_LcCeaseTLB", RV_DUV "fwcore.lc.lcmn.lcwatchtlb", "_LcCeaseTLB"},
    {"_ELcCeaseTLBState", RV_DUV "fwcore.lc.lcmn.lcwatchtlb", "_ELcCeaseTLBState"},
    {"_ErrJournal", RV_DUV "fwerrh.logs.errjournal", "_ErrJournal"},
    {"_FatalLog", RV_DUV "fwerrh.logs.errjournal", "_FatalLog"},
    {"_EPcFaultHandlerCBID", RV_DUV "fwerrh.pcfaulthandler", "_EPcFaultHandlerCBID"},
    {"_PcFaultHandler", RV_DUV "fwerrh.pcfaulthandler", "_PcFaultHandler"},
    {"_HMCM", "redovurava._qrte._rfwg.gwimpl", "_HMCM"},
    {"_TaskCondition", RV_DUV "fwcore.ipc.tsk.taskcondition", "_TaskCondition"},
};
#undef RV_DUV

}  // namespace

void bind_lazy_exports(py::module_& m) {
    py::object mod = m;
    m.attr("__getattr__") = py::cpp_function(
        [mod](py::str name) -> py::object {
            std::string n = name;
            for (const Export& e : kExports) {
                if (n != e.name) continue;
                py::object src;
                try {
                    src = py::module_::import(e.module);
                    if (e.attr) src = src.attr(e.attr);
                } catch (py::error_already_set& err) {
                    if (!err.matches(PyExc_ImportError) && !err.matches(PyExc_AttributeError)) throw;
                    break;  // its module is not built (yet)
                }
                mod.attr(name) = src;
                return src;
            }
            raise(PyExc_AttributeError,
                  py::str("module '{}' has no attribute '{}'").format(mod.attr("__name__"), name));
        },
        py::name("__getattr__"), py::arg("name"));
}

/// What the runnable reads of other modules, kept at load (none of them loads this one).

}  // namespace rv::runnablecore::internal
