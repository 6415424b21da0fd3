// Error report processing _CoreErrhRP. (Today's scope: the binding of the log manager data,
// the creation of error and fatal entries with their log exceptions, and of the processing of a new entry the hand-back
// of the request's pending state: the proxy info, the subsequent log exception, the pending
// task id and the request's level of the API lock; a fatal entry's log exception is the
// result. Task notification, impact evaluation and die exceptions come with its own work.)
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrhrp.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logchiefdata.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"

namespace rv::coreerrhrp {
namespace {

namespace ld = logdecls;
using lcdelegateclient::LcDelegateClient;

Kept g_type;

/// The entry and log-exception classes (kept at load): _ErrJournal, and the log exception
/// of each fatal log type by value (FTL .. FTL_SOX; the task-API types use their framework
/// type's class).
Kept g_err_journal, g_fault_of[6];
Kept g_core_main;  // _CoreErrhRP._EDieExceptionTarget.eCoreMain

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

struct Names {
    Kept cleanup, is_fatal, log_fault, err_journal, fatal_log, task_name, task_id, short_msg, long_msg, err_code,
        qvx_base_xcp, cloneby, xrn, sys_op_xcp, xcp_traceback;
};
const Names& names() {
    static const Names n{
        Kept::interned("CleanUp"),     Kept::interned("isFatalError"), Kept::interned("_logFaultEnclosedBy"),
        Kept::interned("_ErrJournal"), Kept::interned("_FatalLog"),    Kept::interned("taskName_"),
        Kept::interned("taskID_"),     Kept::interned("shortMsg_"),    Kept::interned("longMsg_"),
        Kept::interned("errCode_"),    Kept::interned("qvxBaseXcp_"),  Kept::interned("cloneby_"),
        Kept::interned("xrn_"),        Kept::interned("sysOpXcp_"),    Kept::interned("xcpTraceback_")};
    return n;
}

/// _CoreErrhRP._CreateErrJournal: an _ErrJournal for error types; for fatal types the log
/// exception of the type, whose own new _FatalLog is the result; none for other types.
py::object create_err_journal(py::handle tn, py::handle tid, py::handle grp, py::handle lt, py::handle short_msg,
                              py::handle long_msg, py::handle err_code, py::handle sys_op_xcp, py::handle xcp_tb,
                              py::handle xrn) {
    int v;
    if (!ld::log_type_value(lt, v)) return py::none();
    const int a = v < 0 ? -v : v;
    if (a < ld::kErr) return py::none();
    const Names& n = names();
    py::dict kw;
    kw[n.err_code.get()] = err_code, kw[n.task_name.get()] = tn, kw[n.task_id.get()] = tid;
    kw[n.short_msg.get()] = short_msg, kw[n.long_msg.get()] = long_msg, kw[n.xrn.get()] = xrn;
    if (a < ld::kFtl) return g_err_journal.get()(lt, **kw);
    int g = -1;
    if (!ld::log_type_value(grp, g) || g != ld::kFtl) {
        report(ec::VFE_00453);
        return py::none();
    }
    if (a > ld::kFtlSox || (v < 0 && a != ld::kFtl && a != ld::kFtlSox)) return py::none();  // no log exception kind
    static const Kept kApi = Kept::interned("bFwApiLog_"), kEntry = Kept::interned("_enclosedFatalEntry");
    kw[kApi.get()] = py::bool_(v < 0);
    py::handle kind = g_fault_of[a - ld::kFtl];
    py::object xcp = a == ld::kFtlSox ? kind(sys_op_xcp, xcp_tb, **kw) : kind(**kw);
    return getattr_or_none(xcp, kEntry);
}

/// _RPProcessErrJournal: hands back the request's pending state, in this order: the proxy
/// info is cleaned up, the subsequent log exception taken over, the pending task id cleared
/// and the request's level of the API lock given back. The result is the log exception of a
/// fatal entry (none with eSetErrorOnly or for an unhandled exception); a user error is
/// printed.
py::object process_err_journal(CoreErrhRP& rp, py::handle err_log, py::handle pinfo, py::handle, py::handle unh,
                               py::handle option) {
    const Names& n = names();
    logchiefdata::LogChiefData* d = logchiefdata::data_of(rp.data);
    if (!pinfo.is_none()) pinfo.attr(n.cleanup.get())();
    py::object sub_seq = py::none();
    if (d) {
        sub_seq = d->sub_seq;
        d->sub_seq = py::none();
        d->set_pending_task_id(py::none());
        d->unlock_api();
    }
    auto drop_sub_seq = [&](py::handle keep) {
        if (!sub_seq.is_none() && !sub_seq.is(keep)) sub_seq.attr(n.cleanup.get())();
    };
    const bool set_error_only = !option.is_none() && int_value(option) == ld::kSetErrorOnly;
    if (err_log.is_none() || set_error_only || truth(unh)) {
        drop_sub_seq(py::none());
        return py::none();
    }
    if (truth(err_log.attr(n.is_fatal.get()))) {
        py::object xcp = getattr_or_none(err_log, n.log_fault);
        drop_sub_seq(xcp);
        return xcp;
    }
    drop_sub_seq(py::none());
    if (d) d->lm_print(err_log, py::none());
    return py::none();
}

void bind_rp(py::module_& m) {
    auto cls = basetypes2::object_class<CoreErrhRP, LcDelegateClient>(m, "_CoreErrhRP");
    def_init(cls, [](py::handle self) { basetypes2::init_root(self); });
    cls.def(
           "_RPSetUp", [](CoreErrhRP& rp, py::handle lcData_) { return rp.set_up(lcData_); }, py::arg("lcData_"))
        .def_static("_CreateErrJournal", &create_err_journal, py::arg("taskName_"), py::arg("taskID_"),
                    py::arg("eLogTypeGrpID_"), py::arg("eLogType_"), py::arg("shortMsg_") = py::none(),
                    py::arg("longMsg_") = py::none(), py::arg("errCode_") = py::none(),
                    py::arg("sysOpXcp_") = py::none(), py::arg("xcpTraceback_") = py::none(),
                    py::arg("xrn_") = py::none())
        .def("_RPProcessErrJournal", &process_err_journal, py::arg("errLog_"), py::arg("curPxyInfo_"),
             py::arg("bXtLog_"), py::arg("bUnhandledQvxBaseXcp_") = false, py::arg("logfrontOpOption_") = py::none())
        .def("_CleanUp", &CoreErrhRP::clean_up_rp);
    py::object target = ClassBuilder(cls, "_EDieExceptionTarget", host("enum", "IntEnum"))
                            .member("eCoreMain", 0)
                            .member("eRESERVED", 1)
                            .unique()
                            .finish();
    g_core_main.set(target.attr("eCoreMain"));
    g_type.set(cls);
}

}  // namespace

bool CoreErrhRP::set_up(py::handle lc_data) {
    logchiefdata::LogChiefData* d = logchiefdata::data_of(lc_data);
    if (!d || !d->valid()) {
        report(ec::VFE_00439);
        return false;
    }
    data = py::reinterpret_borrow<py::object>(lc_data);
    die_target = py::reinterpret_borrow<py::object>(g_core_main.get());
    return true;
}

void CoreErrhRP::clean_up_rp() {
    data = py::none();  // the die-exception target stays
    clean_up();
}

py::handle rp_type() { return loaded(g_type, "coreerrhrp"); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logchiefdata");
    py::module_ ej = py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal");
    py::module_ lf = py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.logfault");
    g_err_journal.set(ej.attr("_ErrJournal"));
    const char* kinds[] = {"_LogFaultFatal",          "_LogFaultBadUse",      "_LogFaultImplError",
                           "_LogFaultNotImplemented", "_LogFaultSystemOpERR", "_LogFaultSystemOpXCP"};
    for (int i = 0; i < 6; ++i) g_fault_of[i].set(lf.attr(kinds[i]));
    bind_rp(m);
}

}  // namespace rv::coreerrhrp
