// Error report processing: the module redovurava._qrte._duv.fwssys.fwerrh.coreerrhrp.
//
// _CoreErrhRP, the first base of the log manager, creates the error and fatal entries of the
// log manager's requests and processes each new entry: it decides the entry's impact from the
// rights of the framework main task and of the reporting task, tells first the framework main
// task and then the reporting task (through their error records, which book the entry in the
// tasks' error handlers), hands the request's pending state back to the log manager (proxy
// info, subsequent log exception, pending task id) and, for a fatal
// entry, answers the exception that the fatal logging functions raise: a _DieException around
// the entry's log exception, or the public task exception of an application task. The whole
// processing runs in the reporting thread, after the log manager has given its API lock back:
// the rights read, the tasks told (their records and intakes may be an application's) and the
// printing run with no log manager lock held. The calling thread's pending task id keeps a
// request that the processing itself makes (a task's intake that logs) from being processed
// in turn; every way out of the processing clears it, also the refusal of a fatal entry of an
// automatically enclosed thread.
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrhrp.hpp"

#include <optional>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logchiefdata.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"

namespace rv::coreerrhrp {
namespace {

namespace ld = logdecls;
namespace qx = qvxexception;
using lcdelegateclient::LcDelegateClient;

constexpr int kDieException = 11;
constexpr long long kByUserError = 3832, kByFatalError = 3833, kNIByProcessingFailure = 3824;

Kept g_hmctx;  // the gateway's _HMCTX (the public task exception of an engine task exception)
Kept g_type, g_die_type, g_err_journal, g_log_fault, g_nested, g_xt_impl, g_is_xt_xcp, g_itask_xcp, g_impact_type;
Kept g_core_main;  // _CoreErrhRP._EDieExceptionTarget.eCoreMain
const std::string kTarget = mangle("_CoreErrhRP", "__dieXcpTgt");
const std::string kMap = mangle("_CoreErrhRP", "__logXcpClassMap");

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

bool is_instance(py::handle o, py::handle cls) {
    if (!cls || o.is_none()) return false;
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

struct Names {
    Kept cleanup, is_fatal, log_fault, task_name, task_id, short_msg, long_msg, err_code, xrn, api_log, entry, cur_info,
        main_info, emblem, task_error, notify, auto_encl, die_target, delegate_target, observer, mtx, set_impact,
        update_impact, mtx_kw, has_impact, no_impact, uid, msg, tb, cst, xphase, xtask_exec, value, is_log_xcp,
        encl_log_xcp, short_message, to_string;
};
const Names& names() {
    static const Names n{Kept::interned("CleanUp"),
                         Kept::interned("isFatalError"),
                         Kept::interned("_logFaultEnclosedBy"),
                         Kept::interned("taskName_"),
                         Kept::interned("taskID_"),
                         Kept::interned("shortMsg_"),
                         Kept::interned("longMsg_"),
                         Kept::interned("errCode_"),
                         Kept::interned("xrn_"),
                         Kept::interned("bFwApiLog_"),
                         Kept::interned("_enclosedFatalEntry"),
                         Kept::interned("curTaskInfo"),
                         Kept::interned("coreMainInfo"),
                         Kept::interned("taskEmblem"),
                         Kept::interned("taskError"),
                         Kept::interned("_OnErrorNotification"),
                         Kept::interned("isAutoEnclosed"),
                         Kept::interned("hasDieXcpTargetTaskRight"),
                         Kept::interned("hasDieExceptionDelegateTargetTaskRight"),
                         Kept::interned("hasErrorObserverTaskRight"),
                         Kept::interned("_errorImpactSyncMutex"),
                         Kept::interned("_SetErrorImpact"),
                         Kept::interned("_UpdateErrorImpact"),
                         Kept::interned("mtxErrImpact_"),
                         Kept::interned("hasErrorImpact"),
                         Kept::interned("hasNoErrorImpact"),
                         Kept::interned("uniqueID"),
                         Kept::interned("message"),
                         Kept::interned("traceback"),
                         Kept::interned("callstack"),
                         Kept::interned("taskXPhase"),
                         Kept::interned("_isXTaskExecution"),
                         Kept::interned("value"),
                         Kept::interned("_isLogXcp"),
                         Kept::interned("_enclosedLogXcp"),
                         Kept::interned("shortMessage"),
                         Kept::interned("ToString")};
    return n;
}

py::object get(py::handle o, const Kept& name) { return getattr_or_none(o, name); }
void clean_up(py::handle o) {
    if (!o.is_none()) o.attr(names().cleanup.get())();
}
// From the value map, without the class call (asked under the lifecycle manager's data lock).
py::object impact(long long v) { return enum_member(g_impact_type.get(), v); }

// ---------------------------------------------------------------------------------------
// _DieException

/// The enclosed log exception of a die exception (none: the die exception is invalid).
py::object die_encl(py::handle self) { return get(self, names().encl_log_xcp); }

void die_init(py::handle self, py::handle enclLogXcp_) {
    if (is_instance(enclLogXcp_, qx::qvx_exception()) && is(enclLogXcp_, names().is_log_xcp)) {
        static const Kept kEncl = Kept::interned("enclXcp_");
        py::dict kw;
        kw[kEncl.get()] = enclLogXcp_;
        qx::qvx_exception().attr("__init__")(self, qx::xcp_type(kDieException), **kw);
        return;
    }
    qx::raise_system_exit(
        py::str("Bad enclosed exception objetc {}.").format(py::type::handle_of(enclLogXcp_).attr("__name__")));
}

py::object die_to_string(py::handle self) {
    py::object lx = die_encl(self);
    if (lx.is_none()) return py::none();
    return py::str("{}[{}]").format(py::type::handle_of(self).attr("__name__"), lx.attr(names().uid.get())) +
           py::str("\n\n{}").format(lx.attr(names().to_string.get())());
}

void bind_die_exception(py::module_& m) {
    ClassBuilder b(m, "_DieException", qx::qvx_exception());
    b.slots({});
    b.def_init(&die_init, py::arg("enclLogXcp_") = py::none());
    auto fwd = [&b](const char* name, const Kept& inner) {
        b.def_property_readonly(name, [&inner](py::handle self) -> py::object {
            py::object lx = die_encl(self);
            return lx.is_none() ? py::none() : py::object(lx.attr(inner.get()));
        });
    };
    static const Kept kTaskUid = Kept::interned("dtaskUID");
    fwd("shortMessage", names().short_message);
    fwd("_uniqueID", names().uid);
    fwd("_taskID", kTaskUid);
    b.def("_ToString", &die_to_string);
    b.def_property_readonly(mangle("_DieException", "__isInvalid").c_str(),
                            [](py::handle self) { return die_encl(self).is_none(); });
    g_die_type.set(b.finish());
}

// ---------------------------------------------------------------------------------------
// _CoreErrhRP

/// _CoreErrhRP._CreateErrJournal: an _ErrJournal for error types; for fatal types the log
/// exception of the type (from the class map), whose own new _FatalLog is the result; none
/// for other types and for a fatal type without a log exception kind.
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
    py::dict map = rp_type().attr(kMap.c_str());
    if (!map.contains(lt)) return py::none();  // no log exception kind (the nested-error type)
    py::object kind = map[lt];
    kw[n.api_log.get()] = py::bool_(v < 0);
    py::object xcp = a == ld::kFtlSox ? kind(sys_op_xcp, xcp_tb, **kw) : kind(**kw);
    return get(xcp, n.entry);
}

/// The impact evaluation: (for the current task, for the framework main task); none where
/// the entry concerns no task.
std::pair<py::object, py::object> evaluate(py::handle rp, py::handle err_log, py::handle cur, py::handle main) {
    const Names& n = names();
    const py::object N = py::none();
    py::object target = getattr_or_none(py::type::handle_of(rp), py::str(kTarget));
    if (!target.is(g_core_main.get())) {
        report(ec::VFE_00454);
        return {N, N};
    }
    if (is(err_log, n.is_fatal)) {
        if (main.is_none()) {
            if (is(get(cur, n.emblem), n.die_target)) return {impact(kByFatalError), N};
            report(ec::VFE_00455);
            report(ec::VFE_00457);
            return {N, N};
        }
        if (is(get(main, n.emblem), n.delegate_target)) return {impact(kByFatalError), impact(kByFatalError)};
        report(ec::VFE_00456);
        report(ec::VFE_00458);
        return {N, N};
    }
    if (main.is_none()) return {impact(kByUserError), N};
    if (is(get(main, n.emblem), n.observer)) return {impact(kByUserError), impact(kByUserError)};
    report(ec::VFE_00458);
    return {N, N};
}

bool tell_one(py::handle info, py::handle err_log) {
    return truth(get(info, names().task_error).attr(names().notify.get())(err_log));
}

/// Tells the framework main task first (its impact set with its mutex), then the current task.
bool tell(py::handle err_log, py::handle cur, py::handle main, py::handle c, py::handle f) {
    const Names& n = names();
    if (f.is_none()) {
        err_log.attr(n.set_impact.get())(c);
        return tell_one(cur, err_log);
    }
    py::dict kw;
    kw[n.mtx_kw.get()] = get(main, n.mtx);
    err_log.attr(n.set_impact.get())(f, **kw);
    if (!tell_one(main, err_log)) return false;
    if (is(err_log, n.no_impact)) return true;
    return tell_one(cur, err_log);
}

/// The request's pending state handed back: the calling thread's subsequent log exception
/// taken over (answered) and its pending task id cleared, then the proxy info cleaned up.
py::object hand_back(CoreErrhRP& rp, py::handle pinfo) {
    logchiefdata::LogChiefData* d = logchiefdata::data_of(rp.data);
    py::object sub_seq = py::none();
    if (d) {
        sub_seq = d->take_sub_seq();
        d->clear_pending_task_id();
    }
    clean_up(pinfo);
    return sub_seq;
}

/// What a raise while the tasks are told becomes: a task exception or a framework exception
/// as it is, any other wrapped with its traceback. Formed after the hand-back: the class tests
/// and the traceback's formatting may run application code.
py::object caught_exception(py::error_already_set& e, py::handle cur) {
    if (is_instance(e.value(), g_itask_xcp) || is_instance(e.value(), qx::root_base()))
        return py::reinterpret_borrow<py::object>(e.value());
    static const Kept kTb = Kept::interned("tb_"), kTid = Kept::interned("taskID_"), kDUid = Kept::interned("dtaskUID");
    py::dict kw;
    kw[kTb.get()] = logfront::traceback_of(e);
    kw[kTid.get()] = get(cur, kDUid);
    return qx::base_exception()(py::reinterpret_borrow<py::object>(e.value()), **kw);
}

/// The exception a fatal entry answers: a die exception around its log exception (nested
/// with the subsequent one), or the public task exception of an application task.
py::object create_die_exception(py::handle lx_, py::handle e, bool xt_log, py::handle sub_seq) {
    const Names& n = names();
    if (!is_instance(lx_, g_log_fault) || !is_instance(e, g_impact_type) || int_value(e) != kByFatalError) {
        report(ec::VFE_00459);
        return py::none();
    }
    py::object lx = py::reinterpret_borrow<py::object>(lx_);
    if (!sub_seq.is_none()) lx = g_nested.get()(lx, sub_seq);
    bool xt = xt_log;
    if (!xt) {
        py::object fe = get(lx, n.entry);
        xt = !fe.is_none() && is(get(fe, n.xphase), n.xtask_exec);
    }
    py::object x;
    if (xt) {
        static const Kept kUid = Kept::interned("uid_"), kXm = Kept::interned("xm_"), kEc = Kept::interned("ec_"),
                          kTb = Kept::interned("tb_"), kCst = Kept::interned("cst_"), kDie = Kept::interned("bDieXcp_"),
                          kClone = Kept::interned("clone_"), kErrCode = Kept::interned("errorCode");
        py::dict kw;
        kw[kUid.get()] = get(lx, n.uid), kw[kXm.get()] = get(lx, n.msg), kw[kEc.get()] = get(lx, kErrCode);
        kw[kTb.get()] = get(lx, n.tb), kw[kCst.get()] = get(lx, n.cst), kw[kDie.get()] = py::bool_(true);
        kw[kClone.get()] = py::none();
        x = g_hmctx.get()(g_xt_impl.get()(**kw));
    } else {
        static const Kept kEncl = Kept::interned("enclLogXcp_");
        py::dict kw;
        kw[kEncl.get()] = lx;
        x = g_die_type.get()(**kw);
    }
    if (is_instance(x, g_itask_xcp) || is_instance(x, g_log_fault) || is_instance(x, g_die_type) ||
        is_instance(get(x, n.encl_log_xcp), g_log_fault))
        return x;
    report(ec::VFE_00461);
    return py::none();
}

/// _RPProcessErrJournal.
py::object process_err_journal(py::handle self, py::handle err_log, py::handle pinfo, py::handle xt_log, py::handle unh,
                               py::handle option) {
    CoreErrhRP& rp = self.cast<CoreErrhRP&>();
    const Names& n = names();
    py::object cur = get(pinfo, n.cur_info), main = get(pinfo, n.main_info);
    const bool auto_encl = is(get(cur, n.emblem), n.auto_encl);
    if (is(err_log, n.is_fatal) && auto_encl) {
        report(ec::VFE_00979);
        clean_up(hand_back(rp, pinfo));  // released as a refusal after the evaluation
        return py::none();
    }
    auto [c, f] = evaluate(self, err_log, cur, main);
    if (c.is_none()) {
        clean_up(hand_back(rp, pinfo));
        return py::none();
    }
    bool outcome = false;
    std::optional<py::error_already_set> raised;
    try {
        outcome = tell(err_log, cur, main, c, f);
    } catch (py::error_already_set& e) {
        raised = std::move(e);
    }
    py::object sub_seq = hand_back(rp, pinfo);
    py::object caught = raised ? caught_exception(*raised, cur) : py::object(py::none());
    if (!outcome) {
        clean_up(sub_seq);
        if (!caught.is_none() && !truth(g_is_xt_xcp.get()(caught))) clean_up(caught);
        if (is(err_log, n.has_impact)) err_log.attr(n.update_impact.get())(impact(kNIByProcessingFailure));
        return py::none();
    }
    if (is(err_log, n.no_impact)) return py::none();  // the subsequent log exception is dropped as it is
    const bool set_error_only = !option.is_none() && int_value(option) == ld::kSetErrorOnly;
    if (set_error_only || truth(unh)) {
        clean_up(sub_seq);
        return py::none();
    }
    if (int_value(c) == kByUserError) {
        clean_up(sub_seq);
        if (logchiefdata::LogChiefData* d = logchiefdata::data_of(rp.data)) d->lm_print(err_log, py::none());
        return py::none();
    }
    return create_die_exception(get(err_log, n.log_fault), c, truth(xt_log), sub_seq);
}

void bind_rp(py::module_& m) {
    auto cls = basetypes2::object_class<CoreErrhRP, LcDelegateClient>(m, "_CoreErrhRP");
    def_init(cls, [](py::handle self) {
        basetypes2::init_root(self);
        self.cast<CoreErrhRP&>().data = py::none();
    });
    cls.def(
           "_RPSetUp", [](CoreErrhRP& rp, py::handle data_) { return rp.set_up(data_); }, py::arg("data_"))
        .def_static("_CreateErrJournal", &create_err_journal, py::arg("taskName_"), py::arg("taskID_"),
                    py::arg("logTypeGrpID_"), py::arg("logType_"), py::arg("shortMsg_") = py::none(),
                    py::arg("longMsg_") = py::none(), py::arg("errCode_") = py::none(),
                    py::arg("sysOpXcp_") = py::none(), py::arg("xcpTraceback_") = py::none(),
                    py::arg("xrn_") = py::none())
        .def("_RPProcessErrJournal", &process_err_journal, py::arg("errLog_"), py::arg("curPxyInfo_"),
             py::arg("bXtLog_"), py::arg("bUnhandledQvxBaseXcp_") = false,
             py::arg("logfrontOpOption_") = ld::option(ld::kDontCare))
        .def("_CleanUp", &CoreErrhRP::clean_up_rp);
    py::object target = ClassBuilder(cls, "_EDieExceptionTarget", host("enum", "IntEnum"))
                            .member("eCoreMain", 0)
                            .member("eRESERVED", 1)
                            .unique()
                            .finish();
    g_core_main.set(target.attr("eCoreMain"));
    cls.attr(kTarget.c_str()) = py::none();
    g_type.set(cls);
}

}  // namespace

bool CoreErrhRP::set_up(py::handle lc_data) {
    data = py::reinterpret_borrow<py::object>(lc_data);
    rp_type().attr(kTarget.c_str()) = g_core_main.get();  // class-wide, for the process's life
    return true;
}

void CoreErrhRP::clean_up_rp() {
    clean_up();
    data = py::none();  // the die-exception target stays
}

py::handle rp_type() { return loaded(g_type, "coreerrhrp"); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logchiefdata");
    py::module_ ej = py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal");
    py::module_ lf = py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.logfault");
    py::module_ qxm = py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception");
    g_hmctx.set(py::module_::import("redovurava._qrte._rfwg.gwimpl").attr("_HMCTX"));
    g_err_journal.set(ej.attr("_ErrJournal"));
    g_log_fault.set(lf.attr("_LogFault"));
    g_nested.set(lf.attr("_LogFaultNestedError"));
    g_xt_impl.set(qxm.attr("_XTaskXcpImpl"));
    g_is_xt_xcp.set(qxm.attr("_IsXTXcp"));
    g_itask_xcp.set(py::module_::import("quarvex._qvxapi").attr("ITaskException"));
    g_impact_type.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls").attr("_EErrorImpact"));
    bind_die_exception(m);
    bind_rp(m);
    py::dict map;
    const struct {
        int type;
        const char* kind;
    } kinds[] = {{ld::kFtl, "_LogFaultFatal"},          {ld::kFtlBu, "_LogFaultBadUse"},
                 {ld::kFtlIe, "_LogFaultImplError"},    {ld::kFtlNiy, "_LogFaultNotImplemented"},
                 {ld::kFtlSoe, "_LogFaultSystemOpERR"}, {ld::kFtlSox, "_LogFaultSystemOpXCP"},
                 {-ld::kFtl, "_LogFaultFatal"},         {-ld::kFtlSox, "_LogFaultSystemOpXCP"}};
    for (auto k : kinds) map[ld::log_type(k.type)] = lf.attr(k.kind);
    rp_type().attr(kMap.c_str()) = map;
}

}  // namespace rv::coreerrhrp
