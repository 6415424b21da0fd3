// The log manager _LogChief: construction and publication, the request flow of _AddLog
// (level decision, printing roads, creation and booking of entries, processing of error and
// fatal entries for the calling task), the task-error queries, the shutdown summary, the
// history clearing and the release.
//
// API lock. A request of an error group takes one level of the data's API lock once its entry
// is made, where it goes and its precedence are decided, and holds it only while the entry is
// booked and the first fatal error kept, in C++. What the request then asks and tells (the
// precedence's changes, the printing, the error report processing, which tells the tasks) runs
// with the level given back. Whatever raises on the way (a callee, a warning logged from
// inside the request, the vanilla system exit), _AddLog leaves the caller holding exactly the
// levels it held on entry, and cleans up a proxy info it took.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logchief.hpp"

#include <mutex>

#include "redovurava/_qrte/_duv/fwssys/fwcore/config/corestartupconfig.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/alogchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logchiefdata.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logitem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/rdoutlets.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrhrp.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/errjournal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/sync.hpp"
#include "rv/turn.hpp"

namespace rv::logchief {
namespace {

namespace ld = logdecls;
namespace tdb = coretdbengine;
using alogchief::AddLogArgs;
using logchiefdata::LogChiefData;

Kept g_type, g_log_config, g_kpi_book, g_impact, g_vsystem_exit;

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

/// The task of the calling thread's innermost OwnTaskReports scope (borrowed from it), or null.
thread_local PyObject* t_own_task = nullptr;

/// Serialises _GetInstance's check and creation.
RankedMutex<std::recursive_mutex>& instance_mutex() {
    static auto* m = new RankedMutex<std::recursive_mutex>(lockorder::Rank::log_instance);
    return *m;
}

struct Names {
    Kept cleanup, cur_task_info, core_main_info, dtask_uid, dtask_name, xr_number, task_xphase, task_inst,
        is_auto_enclosed, task_error, cur_err_entry, cur_err_uid, is_fatal_error, clear_error, is_error, is_valid,
        unique_id, short_message, adapt, set_task_instance, set_error_impact, update_error_impact, clone, log_fault,
        is_cease, get_comp_id, has_error_impact, error_impact, is_driving_xtask, ut_conn, current_error,
        clear_current_error, create_err_journal, rp_process, enclosed_xcp, is_qvx_base, name, to_sint, replacement_data,
        e_phase, b_cleanup, short_msg, tsk_inst, unh_kw, opt_kw, is_added_kpi, add_kpi, kpi_delta, time_parts, lhs, rhs,
        log_level, user_level, rel_mode, vse_mode, to_string, pxy_any_failure, su_valid, startup_kpi;
};
const Names& names() {
    static const Names n{Kept::interned("CleanUp"),
                         Kept::interned("curTaskInfo"),
                         Kept::interned("coreMainInfo"),
                         Kept::interned("dtaskUID"),
                         Kept::interned("dtaskName"),
                         Kept::interned("xrNumber"),
                         Kept::interned("taskXPhase"),
                         Kept::interned("_taskInst"),
                         Kept::interned("isAutoEnclosed"),
                         Kept::interned("taskError"),
                         Kept::interned("_currentErrorEntry"),
                         Kept::interned("currentErrorUniqueID"),
                         Kept::interned("isFatalError"),
                         Kept::interned("ClearError"),
                         Kept::interned("isError"),
                         Kept::interned("isValid"),
                         Kept::interned("uniqueID"),
                         Kept::interned("shortMessage"),
                         Kept::interned("_Adapt"),
                         Kept::interned("_SetTaskInstance"),
                         Kept::interned("_SetErrorImpact"),
                         Kept::interned("_UpdateErrorImpact"),
                         Kept::interned("Clone"),
                         Kept::interned("_logFaultEnclosedBy"),
                         Kept::interned("isInLcCeaseMode"),
                         Kept::interned("GetLcCompID"),
                         Kept::interned("hasErrorImpact"),
                         Kept::interned("errorImpact"),
                         Kept::interned("isDrivingXTask"),
                         Kept::interned("utConn"),
                         Kept::interned("_currentError"),
                         Kept::interned("_ClearCurrentError"),
                         Kept::interned("_CreateErrJournal"),
                         Kept::interned("_RPProcessErrJournal"),
                         Kept::interned("_enclosedXcp"),
                         Kept::interned("isQvxBaseXcp"),
                         Kept::interned("name"),
                         Kept::interned("toSInt"),
                         Kept::interned("_GetProxyInfoReplacementData"),
                         Kept::interned("eTaskExecPhaseID_"),
                         Kept::interned("bCleanupPermitted_"),
                         Kept::interned("shortMsg_"),
                         Kept::interned("tskInst_"),
                         Kept::interned("bUnhandledQvxBaseXcp_"),
                         Kept::interned("logfrontOpOption_"),
                         Kept::interned("IsAddedKPI"),
                         Kept::interned("AddKPI"),
                         Kept::interned("GetKpiTimeDelta"),
                         Kept::interned("timeParts"),
                         Kept::interned("lhsKPI_"),
                         Kept::interned("rhsKPI_"),
                         Kept::interned("logLevel"),
                         Kept::interned("userLogLevel"),
                         Kept::interned("isReleaseModeEnabled"),
                         Kept::interned("bVSEMode_"),
                         Kept::interned("ToString"),
                         Kept::interned("_PxyHasLcAnyFailureState"),
                         Kept::interned("_isValid"),
                         Kept::interned("_GetStartupKPI")};
    return n;
}

py::object attr(py::handle o, const Kept& name) { return o.attr(name.get()); }
py::object text(tid::Id id) { return tdb::get_text(id); }
py::object impact(const char* name) { return g_impact.get().attr(name); }
py::handle red() { return logline::color(logline::kRed); }

/// Sign of an error code as the logging definitions read it: 0 for a value that is no
/// integer or the invalid code, -1 for framework codes, 1 for task-API codes.
int code_sign(py::handle code, bool& anonymous) {
    anonymous = false;
    if (!PyLong_Check(code.ptr())) return 0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow;
    anonymous = v == -PY_SSIZE_T_MAX - 1;
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// The log manager's C++ state.

struct LogChief : coreerrhrp::CoreErrhRP, alogchief::AbsLogChief {
    py::object d = py::none();  ///< __d: the _LogChiefData, None before construction and after release
    LogChiefData* dp = nullptr;
    /// The data's configuration as numbers (a snapshot: it never changes while the data lives).
    int fw_level = -1, user_level = -1;
    bool rel_mode = false;

    py::object AddLog(py::handle log_type, const AddLogArgs& args) override;
    py::object GetCurrentXTaskError() override;
    py::object GetCurrentXTaskErrorEntry(py::handle uid) override;
    py::object ClearCurrentXTaskError() override;

    bool valid() const { return dp != nullptr; }
    py::object self() { return py::cast(this, py::return_value_policy::reference); }
    void set_data(py::object data);
    void do_clean_up(bool skip_vlog_cleanup);
};

/// Where a booked entry goes, decided before the API lock from the calling thread's pending state
/// (its own: nothing another thread does changes it) and the task's current error.
enum class Road {
    kCreated,           ///< a request that only creates: the entry is the answer
    kSetErrorOnlyLate,  ///< a set-error-only request while an error report is processed
    kOtherTask,         ///< an entry of another task than the one whose report is processed
    kPrintedPending,    ///< printed: a subsequent exception is pending already
    kLateSubSeq,        ///< a subsequent exception without an error report being processed
    kNonErrorSetOnly,   ///< a set-error-only request of an entry that is no error
    kPrinted,           ///< printed: no error
    kSuppressed,        ///< not taken against the task's current error: printed red
    kCarried,           ///< carried on: printed, kept for the task being ended or processed
};

/// The precedence of a new error entry against the calling task's current error, decided from
/// what the task's record answered before the lock; its changes are made after the lock.
struct Precedence {
    py::object terr = py::none();  ///< the task's error record (None: none)
    py::object cur = py::none();   ///< its current error entry (None: the entry stands)
    bool suppressed = false;       ///< the new entry is not taken
    bool cur_fatal = false;        ///< the current error is fatal
    bool demote_current = false;   ///< a fatal entry over a user error: the current one loses its impact
    bool clear_current = false;    ///< an automatically enclosed task's user error is cleared
};

/// The first fatal error's clone, made before the lock for an entry that is carried on while
/// the kept one (as read then) is missing or invalid; settled under the lock in C++.
struct FirstFatalAhead {
    py::object read;  ///< the data's first fatal error as read before the lock (null: not read)
    bool read_valid = true;
    py::object clone;  ///< the entry's clone (null: none needed)
};

/// One request: its values and its steps.
struct Request {
    Request(LogChief& lc_, LogChiefData& d_, py::handle log_type_) : lc(lc_), d(d_), log_type(log_type_) {}

    LogChief& lc;
    LogChiefData& d;
    py::handle log_type;
    int type = 0;  ///< the log type's value
    py::object msg, err_code, sys_op_xcp, xcp_tb, unh;
    int opt = ld::kDontCare;
    py::handle opt_member;
    py::object pinfo = py::none();  ///< the proxy info this request took (for clean-up on a raise)
    /// A fatal entry's log exception, read before the lock (the subsequent exception, should the
    /// entry meet a pending fatal error); null for other entries.
    py::object fault_ahead;

    py::object flow();
    std::pair<py::object, py::object> message_and_xcp();
    py::object checked_code();
    bool own_task_entry(int grp);
    std::pair<py::object, py::object> entry_from_proxy_info(py::handle pinfo, int grp);
    py::object adapt_error_to_task(py::handle entry, py::handle rec, bool create_only);
    void keep_first_fatal(py::object copy);
    Road road_of(py::handle tid, bool is_error, bool create_only);
    Precedence precedence(py::handle entry, py::handle rec);
    void apply(const Precedence& p, py::handle entry);
    py::object ended(Road road, py::handle pinfo, py::handle entry);
    py::object carry_on(py::handle carried, py::handle entry);
    py::object make_entry(py::handle tn, py::handle tid, int grp, py::handle sh, py::handle errc, py::handle sys_op,
                          py::handle tb, py::handle xrn);
    void end_request(py::handle pinfo, py::handle print = py::handle(), py::handle color = py::handle());
    py::object make_replacement_entry(int grp, py::handle sh);
    void book(py::handle entry, int grp, bool add_item);
    void warn(tid::Id id, py::handle arg);
    void vprint();
};

void clean_up_pinfo(py::handle pinfo) {
    if (!pinfo.is_none()) attr(pinfo, names().cleanup)();
}

/// Whether the entry made by make_booked_entry or make_replacement_entry is valid (a plain entry answers from its C++
/// part).
bool entry_valid(py::handle entry) {
    bool valid;
    if (logitem::native_valid(entry, valid)) return valid;
    return is(entry, names().is_valid);
}

void Request::book(py::handle entry, int grp, bool add_item) {
    // The data may have been released since the request began (the entry's making runs Python,
    // meanwhile a shutdown on another thread may clean the log chief up): nothing is booked then.
    if (!d.cnt) return;
    d.cnt->inc(grp);
    if (add_item) d.add_log_item(entry, false);
}

void Request::warn(tid::Id id, py::handle arg) {
    py::object t = text(id);
    AddLogArgs a;
    py::object m = t.is_none() ? py::object(py::str(arg)) : py::object(t.attr("format")(arg));
    a.msg = m;
    lc.AddLog(ld::log_type(ld::kWng), a);
}

void Request::vprint() { vlogfront::vprint(type, msg, err_code); }

/// The request's entry, made and checked, not booked yet (None: no valid entry). Made before the
/// request takes the API lock: the error report processing's factory, an entry's own checks and
/// clean-up may be members a class replaced.
py::object Request::make_entry(py::handle tn, py::handle tid, int grp, py::handle sh, py::handle errc,
                               py::handle sys_op, py::handle tb, py::handle xrn) {
    const int a = type < 0 ? -type : type;
    if (a >= ld::kFtl && grp != ld::kFtl) {
        report(ec::VFE_00453);
        return py::none();
    }
    py::object entry;
    if (a >= ld::kErr) {
        // Through the object: the error report processing's factory (its own entries).
        entry = attr(lc.self(), names().create_err_journal)(tn, tid, ld::log_type(grp), log_type,
                                                            py::arg("shortMsg_") = sh, py::arg("longMsg_") = py::none(),
                                                            py::arg("errCode_") = errc, py::arg("sysOpXcp_") = sys_op,
                                                            py::arg("xcpTraceback_") = tb, py::arg("xrn_") = xrn);
    } else {
        entry = logitem::make(log_type, tn, tid, sh, xrn);
    }
    if (entry.is_none()) return entry;
    if (!entry_valid(entry)) {
        attr(entry, names().cleanup)();
        return py::none();
    }
    return entry;
}

/// The end of a request that holds the proxy info, outside the lock: the proxy info cleaned up,
/// then the entry `print` (when given) printed (a proxy info's CleanUp and the agent's printing
/// may be replaced).
void Request::end_request(py::handle pinfo, py::handle print, py::handle color) {
    clean_up_pinfo(pinfo);
    if (print) d.lm_print(print, color ? color : py::handle(Py_None));
}

py::object Request::make_replacement_entry(int grp, py::handle sh) {
    py::object tn = py::none();
    py::object xtask = lc.rel_mode ? py::object(py::bool_(false)) : py::object(py::none());
    if (lc.is_set()) {
        py::object tb = lc.ttask_board();
        if (!tb.is_none()) {
            py::tuple pair = attr(tb, names().replacement_data)();
            tn = pair[0], xtask = pair[1];
        }
    }
    py::object entry = logitem::make(log_type, tn, py::none(), sh, py::none(), xtask);
    if (!entry_valid(entry)) {
        attr(entry, names().cleanup)();
        return py::none();
    }
    // A valid non-error entry: booking it in the list would have no effect.
    book(entry, grp, false);
    return entry;
}

/// The entry's message and system exception: an unhandled framework exception's report in
/// place of the request's own.
std::pair<py::object, py::object> Request::message_and_xcp() {
    if (unh.is_none()) return {msg, sys_op_xcp};
    const Names& n = names();
    py::object encl = getattr_or_none(unh, n.enclosed_xcp);
    py::object tname = encl.is_none() ? py::object(py::str("")) : py::object(py::type::of(encl).attr("__name__"));
    return {text(tid::eLogChief_CheckLogRequest_Msg_01)
                .attr("format")(tname, attr(unh, n.unique_id), attr(unh, n.short_message)),
            unh};
}

/// The entry's error code as a signed integer (None for none or the anonymous code), with the
/// warnings for a code of the wrong kind.
py::object Request::checked_code() {
    py::object code = err_code;
    if (coreerrorcodes::is_code(code)) code = attr(code, names().to_sint);
    if (code.is_none()) return code;
    bool anonymous;
    const int sign = code_sign(code, anonymous);
    if (anonymous)
        code = py::none();
    else if (sign == 0)
        warn(tid::eMisc_Shared_Logging_001, py::str(code));
    else if (type < 0) {
        if (sign <= 0 && opt == ld::kStrictEcMatch) warn(tid::eMisc_Shared_Logging_002, code);
    } else if (sign >= 0)
        warn(tid::eMisc_Shared_Logging_003, code);
    return code;
}

/// A framework request below fatal inside an OwnTaskReports scope: the entry is made for the
/// scope's task as with its task view (name, id, run number; an error also gets the task's phase
/// and instance), counted, booked and printed. It goes to no error report processing: the task's
/// run has ended, and the lifecycle no longer answers for it. False (nothing done) outside a
/// scope, for other requests, and for a task without a badge.
bool Request::own_task_entry(int grp) {
    if (!t_own_task || type <= 0 || grp >= ld::kFtl) return false;
    const Names& n = names();
    py::handle task(t_own_task);
    const taskboard::TaskView v = taskboard::task_view(task);
    if (v.badge.is_none()) return false;
    py::object tid = attr(v.badge, n.dtask_uid), tn = attr(v.badge, n.dtask_name);
    py::object xrn = attr(task, n.xr_number);
    auto [m, sys_op] = message_and_xcp();
    d.update_max_log_time(false, true);
    const bool locked = grp >= ld::kErr;
    // The entry is made and bound to the task before the lock; the lock covers its booking.
    py::object code = checked_code();
    py::object entry = make_entry(tn, tid, grp, m, code, sys_op, xcp_tb, xrn);
    if (!entry.is_none()) {
        if (is(entry, n.is_error)) {
            py::dict kw;
            kw[n.e_phase.get()] = attr(task, n.task_xphase);
            attr(entry, n.adapt)(**kw);
            py::dict kw2;
            kw2[n.tsk_inst.get()] = task;
            attr(entry, n.set_task_instance)(**kw2);
        }
        if (locked) d.lock_api();
        book(entry, grp, true);
        if (locked) d.unlock_api();
        d.lm_print(entry, py::none());
    }
    d.update_max_log_time(false, false);
    return true;
}

std::pair<py::object, py::object> Request::entry_from_proxy_info(py::handle pinfo_in, int grp) {
    const Names& n = names();
    py::object pinfo = py::reinterpret_borrow<py::object>(pinfo_in);
    const bool create_only = opt > ld::kSetErrorOnly;
    const std::pair<py::object, py::object> none_pair{py::none(), py::none()};
    if (pinfo.is_none() && !create_only) {
        report(ec::VFE_00447);
        return none_pair;
    }
    auto [m, sys_op] = message_and_xcp();
    const bool locked = grp >= ld::kErr;

    // Before the lock: the code's warnings, the task's view, the entry made and bound to the task
    // (factories, entries and records may be classes with replaced members), where it goes, its
    // precedence against the task's current error and the first fatal error's clone. Nobody else
    // sees the entry until it is booked under the lock.
    py::object code = checked_code();
    py::object rec = pinfo.is_none() ? py::object(py::none()) : attr(pinfo, n.cur_task_info);
    py::object tid = rec.is_none() ? py::object(py::none()) : attr(rec, n.dtask_uid);
    py::object xrn = rec.is_none() ? py::object(py::none()) : attr(rec, n.xr_number);
    py::object tn = rec.is_none() ? attr(ld::cur_thread(), n.name) : attr(rec, n.dtask_name);
    py::object entry = make_entry(tn, tid, grp, m, code, sys_op, xcp_tb, xrn);
    if (entry.is_none()) {
        end_request(pinfo);
        return none_pair;
    }
    const bool is_error = is(entry, n.is_error);
    py::object first_fatal = is_error ? adapt_error_to_task(entry, rec, create_only) : py::object();
    const bool fatal = is_error && !create_only && is(entry, n.is_fatal_error);
    if (fatal) fault_ahead = getattr_or_none(entry, n.log_fault);
    Road road = road_of(tid, is_error, create_only);
    Precedence prec;
    if (road == Road::kCarried) {
        prec = precedence(entry, rec);
        if (prec.suppressed) road = Road::kSuppressed;
    }
    FirstFatalAhead ff;
    if (road == Road::kCarried) {
        ff.read = d.ffl;
        ff.read_valid = ff.read.is_none() || is(ff.read, n.is_valid);
        if (fatal) {
            py::dict kw;
            kw[n.b_cleanup.get()] = false;
            attr(entry, n.adapt)(**kw);
            if (ff.read.is_none() || !ff.read_valid) ff.clone = attr(entry, n.clone)();
        }
    }

    // Under the lock, C++ alone: the booking and the process's first fatal error.
    py::object dropped;  // a first fatal error let go of, released after the lock
    if (locked) d.lock_api();
    book(entry, grp, true);
    keep_first_fatal(std::move(first_fatal));
    if (ff.read) {
        // A first fatal error set since it was read is a fresh clone: it stands.
        if (d.ffl.is(ff.read) && !ff.read_valid) dropped = std::exchange(d.ffl, py::none());
        if (ff.clone && d.ffl.is_none()) d.ffl = std::move(ff.clone);
    }
    if (locked) d.unlock_api();
    dropped = py::object();
    ff.clone = py::object();

    apply(prec, entry);
    if (road != Road::kCarried) return {py::none(), ended(road, pinfo, entry)};
    return {pinfo, entry};
}

/// Where the booked entry goes as the calling thread's pending state has it (its own state:
/// read before the lock, it stays as read). Comparisons of task ids may run Python code.
Road Request::road_of(py::handle tid, bool is_error, bool create_only) {
    if (create_only) return Road::kCreated;
    py::object pending = d.pending_task_id();
    const bool sub_seq = !d.sub_seq().is_none();
    if (!pending.is_none()) {
        if (opt == ld::kSetErrorOnly) return Road::kSetErrorOnlyLate;
        if (tid.is_none() || !compare(tid, pending, Py_EQ)) return Road::kOtherTask;
        if (sub_seq) return Road::kPrintedPending;
    } else if (sub_seq) {
        return Road::kLateSubSeq;
    }
    if (!is_error) return opt == ld::kSetErrorOnly ? Road::kNonErrorSetOnly : Road::kPrinted;
    return Road::kCarried;
}

/// The end of a request whose entry is not carried on: the proxy info cleaned up, then the entry
/// printed or the reason reported. The answer is the request's entry (a creating request) or None.
py::object Request::ended(Road road, py::handle pinfo, py::handle entry) {
    switch (road) {
        case Road::kCreated:
            end_request(pinfo);
            return py::reinterpret_borrow<py::object>(entry);
        case Road::kSetErrorOnlyLate:
            end_request(pinfo);
            report(ec::VFE_00449);
            break;
        case Road::kOtherTask:
            end_request(pinfo);
            report(ec::VFE_00450);
            break;
        case Road::kLateSubSeq:
            end_request(pinfo);
            report(ec::VFE_00451);
            break;
        case Road::kNonErrorSetOnly:
            end_request(pinfo);
            report(ec::VFE_00452);
            break;
        case Road::kSuppressed:
            end_request(pinfo, entry, red());
            break;
        default:  // printed
            end_request(pinfo, entry);
            break;
    }
    return py::none();
}

/// Keeps `copy` as the process's first fatal error unless one is kept already (API lock held).
void Request::keep_first_fatal(py::object copy) {
    if (copy && d.ffl.is_none()) d.ffl = std::move(copy);
}

/// The new error entry against the calling task's current error, as the task's record answers
/// now: which one stands, and what changes on the entries and the record. Only the calling task's
/// own requests change its current error, and they run one after the other on its thread.
Precedence Request::precedence(py::handle entry, py::handle rec) {
    const Names& n = names();
    Precedence p;
    p.terr = rec.is_none() ? py::object(py::none()) : attr(rec, n.task_error);
    p.cur = p.terr.is_none() ? py::object(py::none()) : attr(p.terr, n.cur_err_entry);
    if (p.cur.is_none()) return p;
    p.cur_fatal = is(p.cur, n.is_fatal_error);
    if (p.cur_fatal) {
        p.suppressed = true;
    } else if (is(entry, n.is_fatal_error)) {
        p.demote_current = true;
    } else if (is(rec, n.is_auto_enclosed)) {
        p.clear_current = true;
    } else {
        p.suppressed = true;
    }
    return p;
}

/// The precedence's changes, made after the lock: a suppressed entry's impact and message, the
/// current error's impact, an automatically enclosed task's error cleared.
void Request::apply(const Precedence& p, py::handle entry) {
    const Names& n = names();
    auto suppress = [&](const char* impact_name, tid::Id new_kind, tid::Id cur_kind) {
        py::object kn = text(new_kind), kc = text(cur_kind);
        attr(entry, n.set_error_impact)(impact(impact_name));
        py::object sm =
            text(tid::eLogChief_CheckLogRequest_Msg_02).attr("format")(kn, kc, attr(p.terr, n.cur_err_uid)) +
            text(tid::eLogChief_CheckLogRequest_Msg_03)
                .attr("format")(attr(entry, n.unique_id), attr(entry, n.short_message));
        py::dict kw;
        kw[n.short_msg.get()] = sm;
        attr(entry, n.adapt)(**kw);
    };
    if (p.cur.is_none()) return;
    if (p.suppressed) {
        if (p.cur_fatal) {
            if (is(entry, n.is_fatal_error)) suppress("eNIByExistingFatalError", tid::eMisc_Fatal, tid::eMisc_Fatal);
        } else {
            suppress("eNIByExistingUserError", tid::eMisc_User,
                     is(p.terr, n.is_fatal_error) ? tid::eMisc_Fatal : tid::eMisc_User);
        }
    } else if (p.demote_current) {
        attr(p.cur, n.update_error_impact)(impact("eNIByLogTypePrecedence"));
    } else if (p.clear_current) {
        attr(p.terr, n.clear_error)();
    }
}

/// An error entry made for a task: the task's phase and instance (when the request carries its
/// record) and, for a request that only creates it, a fatal error's impact. The answer is a copy
/// of a fatal entry for the process's first fatal error while none is kept (null otherwise), for
/// keep_first_fatal under the lock. Runs before the lock: the entry is the request's alone.
py::object Request::adapt_error_to_task(py::handle entry, py::handle rec, bool create_only) {
    const Names& n = names();
    if (!rec.is_none()) {
        py::dict kw;
        kw[n.e_phase.get()] = attr(rec, n.task_xphase);
        attr(entry, n.adapt)(**kw);
        py::dict kw2;
        kw2[n.tsk_inst.get()] = attr(rec, n.task_inst);
        attr(entry, n.set_task_instance)(**kw2);
    }
    if (!create_only || !is(entry, n.is_fatal_error)) return py::object();
    attr(entry, n.set_error_impact)(impact(opt == ld::kCreateLogOnlyByAbortCmd ? "eByAbortCmd" : "eByFatalError"));
    if (!rec.is_none()) {
        py::dict kw;
        kw[n.b_cleanup.get()] = false;
        attr(entry, n.adapt)(**kw);
    }
    return d.ffl.is_none() ? py::object(attr(entry, n.clone)()) : py::object();
}

/// Whether the calling host thread is being enclosed as a task right now.
bool processing_cur_thread() { return taskkit::is_processing_cur_thread(); }

py::object Request::flow() {
    const Names& n = names();
    const int grp = ld::enabled_group(type, type < 0 ? lc.user_level : lc.fw_level);  // passed: AddLog filtered

    if (opt == ld::kPrintXcpOnly) {
        py::object line = text(tid::eLogChief_AddLog_FmtStr_01)
                              .attr("format")(ld::format_stamp(ld::now_stamp()), attr(ld::cur_thread(), n.name),
                                              msg.is_none() || PyUnicode_Check(msg.ptr()) ? msg : py::str(msg));
        d.lm_print(line, red());
        return py::none();
    }
    if (grp < ld::kErr && logitem::compact_output_enabled()) {
        py::object entry = make_replacement_entry(grp, msg);
        d.lm_print(entry, py::none());
        return py::none();
    }
    const bool processing = processing_cur_thread();
    const bool create_only = opt > ld::kSetErrorOnly;
    if (processing && !create_only) {
        vprint();
        return py::none();
    }
    pinfo = lc.is_set() && !processing ? lc.cur_proxy_info() : py::object(py::none());
    if (pinfo.is_none() && !create_only) {
        d.clear_pending_task_id();
        if (!own_task_entry(grp)) vprint();
        return py::none();
    }
    // A task's own end-of-run report is its entry also where the proxy still answers for the task:
    // the error report processing of a task being ended can refuse it without printing it.
    if (!create_only && own_task_entry(grp)) {
        py::object p = std::move(pinfo);
        pinfo = py::none();
        clean_up_pinfo(p);
        return py::none();
    }
    d.update_max_log_time(false, true);
    auto [carried, entry] = entry_from_proxy_info(pinfo, grp);
    if (carried.is_none()) {
        pinfo = py::none();  // entry_from_proxy_info cleaned it up
        d.update_max_log_time(false, false);
        return entry;
    }

    return carry_on(carried, entry);
}

/// The entry carried on (the lock given back, the proxy info still the request's): printed, kept
/// for the task being ended, or handed to the error report processing with the proxy info. The
/// first fatal error was kept under the lock; the rest runs with no log manager lock held.
py::object Request::carry_on(py::handle carried, py::handle entry) {
    const Names& n = names();
    const bool fatal = is(entry, n.is_fatal_error);
    // Cleans up the proxy info after printing `print` (when given). The proxy info stays the
    // request's until then: a raise while printing leaves it to _AddLog.
    auto finish = [&](py::handle print) {
        if (print) d.lm_print(print, py::none());
        py::object p = std::move(pinfo);
        pinfo = py::none();
        clean_up_pinfo(p);
        d.update_max_log_time(false, false);
    };
    if (!d.pending_task_id().is_none()) {
        if (fatal) {
            d.set_sub_seq(fault_ahead ? fault_ahead : getattr_or_none(entry, n.log_fault));
            finish(py::handle());
        } else {
            finish(entry);
        }
        return py::none();
    }
    py::object view = attr(carried, n.cur_task_info);
    if (view.is_none()) {
        // A proxy info without the calling task's view: the entry is one without task.
        finish(entry);
        return py::none();
    }
    py::object task = attr(view, n.task_inst);
    py::object main_info = attr(carried, n.core_main_info);
    const bool main_cease = !main_info.is_none() && is(main_info, n.is_cease);
    const bool auto_encl = is(view, n.is_auto_enclosed);
    const bool skip = auto_encl ? (fatal || main_cease) : (main_cease || is(view, n.is_cease));
    if (skip) {
        d.set_sub_seq(py::none());
        const bool open = fatal && (is(entry, n.has_error_impact) || attr(entry, n.error_impact).is_none());
        if (open) {
            py::object comp = attr(task, n.get_comp_id)();
            if (comp.is_none())
                report(ec::VFE_00444);
            else if (!lc.has_comp_failure(comp, task) && !lc.has_any_failure()) {
                attr(entry, n.set_error_impact)(impact("eByFatalError"));
                lc.notify_failure(attr(task, n.get_comp_id)(), entry, task);
            }
        } else {
            d.lm_print(entry, py::none());
        }
        py::object p = std::move(pinfo);
        pinfo = py::none();
        clean_up_pinfo(p);
        d.update_max_log_time(false, false);
        return py::none();
    }
    // The calling thread's pending task id: a request the processing makes on this thread (a
    // task's intake that logs) is printed or kept as the subsequent exception. The processing
    // clears it; one that a replaced processing left, or a raise, is cleared here.
    py::object uid = attr(view, n.dtask_uid);
    d.set_pending_task_id(uid);
    struct PendingEnd {
        LogChiefData& d;
        py::handle uid;
        ~PendingEnd() {
            if (d.pending_task_id().is(uid)) d.clear_pending_task_id();
        }
    } pending_end{d, uid};
    py::dict kw;
    kw[n.unh_kw.get()] = py::bool_(!unh.is_none());
    kw[n.opt_kw.get()] = opt_member;
    py::object res = attr(lc.self(), n.rp_process)(entry, carried, type < 0, **kw);
    pinfo = py::none();  // the error report processing cleaned it up
    d.update_max_log_time(true, false);
    return auto_encl ? py::object(py::none()) : res;
}

/// Gives back the levels of the API lock that the calling thread took during one request,
/// and cleans up the proxy info the request still holds, when the request raises.
struct RequestGuard {
    Request& r;
    std::shared_ptr<logchiefdata::ApiLock> api;
    int entry_level;
    RequestGuard(Request& req) : r(req), api(req.d.api), entry_level(api ? api->my_level() : 0) {}
    void restore() {
        if (api)
            while (api->my_level() > entry_level && api->unlock()) {
            }
    }
};

// ---------------------------------------------------------------------------------------
// LogChief.

py::object LogChief::AddLog(py::handle log_type, const AddLogArgs& a) {
    if (!dp) return py::none();
    py::handle opt_member = a.option && !a.option.is_none() ? a.option : ld::option(ld::kDontCare);
    const int opt = static_cast<int>(int_value(opt_member));
    // The VSystemExit mode is the shared configuration's setting (the vanilla logging writes its
    // switches back there): one atomic read per request; switched off through the vanilla logging.
    if (ld::config().vse_mode == 1) vlogfront::set_vsystem_exit_status(false);
    if (a.unh_qvx_base_xcp && !a.unh_qvx_base_xcp.is_none()) {
        py::handle x = a.unh_qvx_base_xcp;
        if (!PyObject_TypeCheck(x.ptr(), reinterpret_cast<PyTypeObject*>(qvxexception::base_exception().ptr())) ||
            getattr_or_none(x, names().unique_id).is_none()) {
            report(ec::VFE_00442);
            return py::none();
        }
    }
    int type;
    if (!ld::log_type_value(log_type, type)) {
        report(ec::VFE_00443);
        return py::none();
    }
    // The level decision: all that a filtered request costs after the checks.
    if (ld::enabled_group(type, type < 0 ? user_level : fw_level) < 0) return py::none();

    py::object keep = d;  // the data lives through the request, even if it is released meanwhile
    auto value = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none()); };
    Request r(*this, *dp, log_type);
    r.type = type, r.opt = opt, r.opt_member = opt_member;
    r.msg = value(a.msg), r.err_code = value(a.err_code), r.sys_op_xcp = value(a.sys_op_xcp);
    r.xcp_tb = value(a.xcp_traceback), r.unh = value(a.unh_qvx_base_xcp);
    // An exception of the application is wrapped here, its text formed, before the request takes
    // a lock: its class's str() is application code.
    if (PyExceptionInstance_Check(r.sys_op_xcp.ptr()) &&
        !PyObject_TypeCheck(r.sys_op_xcp.ptr(), reinterpret_cast<PyTypeObject*>(qvxexception::base_exception().ptr())))
        r.sys_op_xcp = qvxexception::wrap(r.sys_op_xcp, r.xcp_tb);

    // A fatal entry's call stack is read here, before the request takes a lock: the host's stack
    // formatting runs Python code (the source lines' cache, the files' encodings).
    errjournal::CallStackAhead stack_ahead(std::abs(type) >= ld::kFtl);
    RequestGuard guard(r);
    try {
        py::object res = r.flow();
        guard.restore();
        return res;
    } catch (...) {
        guard.restore();
        if (!r.pinfo.is_none()) {
            py::object p = std::move(r.pinfo);
            r.pinfo = py::none();
            try {
                clean_up_pinfo(p);
            } catch (py::error_already_set&) {
                // The request's own exception is the one that leaves.
            }
        }
        throw;
    }
}

/// The proxy info of the calling task when it is a task to answer for (not ceasing, and an
/// application task unless `any_task`), with its task view; none otherwise (cleaned up).
std::pair<py::object, py::object> query_task(LogChief& lc, bool any_task) {
    const Names& n = names();
    py::object pinfo = lc.cur_proxy_info();
    if (pinfo.is_none()) return {py::none(), py::none()};
    py::object view = attr(pinfo, n.cur_task_info);
    if (view.is_none() || is(view, n.is_cease) || (!any_task && !is(view, n.is_driving_xtask))) {
        clean_up_pinfo(pinfo);
        return {py::none(), py::none()};
    }
    return {pinfo, view};
}

/// The calling task to answer for, as query_task finds it, through the engine's proxy's view
/// without a record (the view's queries read on the task, neutral while the view reads as
/// invalid): true with `task` None when there is none; false for a proxy that answers with
/// records only (ask query_task).
bool query_task_direct(LogChief& lc, bool any_task, py::object& task, taskboard::TaskView& v) {
    bool core_main = false;
    if (!lc.cur_task_view(task, core_main)) return false;
    if (task.is_none()) return true;
    // The task's links read in C++ for an exact engine task (taskboard::task_view).
    v = taskboard::task_view(task);
    const bool invalid = v.badge.is_none() || v.error.is_none();
    if (invalid || taskboard::in_cease_mode(task, v)) {
        task = py::none();
        return true;
    }
    if (!any_task) {
        const int driving = taskemblem::exact_driving(v.badge, false);
        if (driving == 0 || (driving < 0 && !is(v.badge, NM("isDrivingXTask")))) task = py::none();
    }
    return true;
}

py::object LogChief::GetCurrentXTaskError() {
    if (!dp) return py::none();
    py::object task;
    taskboard::TaskView v;
    if (query_task_direct(*this, false, task, v)) {
        if (task.is_none()) return py::none();
        py::object conn = v.exact ? v.conn : taskboard::task_conn(task);
        return conn.is_none() ? py::object(py::none()) : taskboard::conn_current_error(conn);
    }
    auto [pinfo, view] = query_task(*this, false);
    if (pinfo.is_none()) return py::none();
    py::object conn = attr(view, names().ut_conn);
    clean_up_pinfo(pinfo);
    return conn.is_none() ? py::object(py::none()) : attr(conn, names().current_error);
}

py::object LogChief::ClearCurrentXTaskError() {
    if (!dp) return py::bool_(false);
    py::object task;
    taskboard::TaskView v;
    if (query_task_direct(*this, false, task, v)) {
        if (task.is_none()) return py::bool_(false);
        py::object conn = v.exact ? v.conn : taskboard::task_conn(task);
        return conn.is_none() ? py::object(py::bool_(false)) : attr(conn, names().clear_current_error)();
    }
    auto [pinfo, view] = query_task(*this, false);
    if (pinfo.is_none()) return py::bool_(false);
    py::object conn = attr(view, names().ut_conn);
    clean_up_pinfo(pinfo);
    return conn.is_none() ? py::object(py::bool_(false)) : attr(conn, names().clear_current_error)();
}

py::object LogChief::GetCurrentXTaskErrorEntry(py::handle uid) {
    if (!dp) return py::none();
    if (!PyLong_Check(uid.ptr())) return py::none();
    auto [pinfo, view] = query_task(*this, true);
    if (pinfo.is_none()) return py::none();
    const Names& n = names();
    py::object res = py::none();
    try {
        py::object terr = attr(view, n.task_error);
        py::object entry = terr.is_none() ? py::object(py::none()) : attr(terr, n.cur_err_entry);
        if (entry.is_none())
            report(ec::VFE_00445);
        else if (!compare(attr(entry, n.unique_id), uid, Py_EQ))
            report(ec::VFE_00446);
        else
            res = entry;
    } catch (...) {
        clean_up_pinfo(pinfo);
        throw;
    }
    clean_up_pinfo(pinfo);
    return res;
}

void LogChief::set_data(py::object data) {
    d = std::move(data);
    dp = d.is_none() ? nullptr : logchiefdata::data_of(d);
    fw_level = user_level = -1;
    rel_mode = false;
    if (!dp || !dp->valid()) return;
    const Names& n = names();
    py::object cfg = dp->cfg;
    fw_level = static_cast<int>(int_value(attr(cfg, n.log_level)));
    user_level = static_cast<int>(int_value(attr(cfg, n.user_level)));
    rel_mode = is(cfg, n.rel_mode);
}

void LogChief::do_clean_up(bool skip_vlog_cleanup) {
    if (d.is_none()) return;
    py::object me = self();
    if (alogchief::instance().is(me)) alogchief::set_instance(py::none());
    set_delegate(py::none(), true);
    py::object data = d;
    dp = nullptr;
    basetypes2::clean_up(data);
    set_data(py::none());
    if (!skip_vlog_cleanup) vlogfront::clear_log_history();
}

LogChief& chief(py::handle self) { return self.cast<LogChief&>(); }

py::object to_string(LogChief& lc) {
    if (!lc.dp) return py::str("");
    return text(tid::eLogChief_ToString_01)
        .attr("format")(py::type::of(lc.self()).attr("__name__"), compact_name(ld::log_level(lc.fw_level)),
                        compact_name(ld::log_level(lc.user_level)));
}

// ---------------------------------------------------------------------------------------
// Construction, instance, release.

void construct(py::handle self, py::handle lcpxy, py::handle startup_cfg) {
    const Names& n = names();
    basetypes2::init_root(self);
    LogChief& lc = chief(self);
    lc.set_data(py::none());
    if (!alogchief::instance().is_none()) {
        lc.do_clean_up(true);
        return report(ec::VFE_00437);
    }
    bool ok = lcdecls::is_delegate(lcpxy) && !truth(lcpxy.cast<lcdecls::ILcDelegate&>().PxyHasLcAnyFailureState());
    if (ok) {
        int r = PyObject_IsInstance(startup_cfg.ptr(), corestartupconfig::config_type().ptr());
        if (r < 0) throw py::error_already_set();
        ok = r == 1 && is(startup_cfg, n.su_valid);
    }
    if (!ok) {
        lc.do_clean_up(true);
        return report(ec::VFE_00438);
    }
    py::dict kw;
    kw["startupCfg_"] = startup_cfg;
    lc.set_data(logchiefdata::data_type()(**kw));
    if (!lc.dp || !lc.dp->valid()) return lc.do_clean_up(true);
    lc.set_delegate(lcpxy, false);
    if (!lc.set_up(lc.d)) return lc.do_clean_up(true);
    try {
        AddLogArgs a;
        py::object msg = text(tid::eLogChief_AddLog_FmtStr_02).attr("format")(attr(self, n.to_string)());
        a.msg = msg;
        lc.AddLog(ld::log_type(ld::kDbg), a);
    } catch (py::error_already_set& e) {
        if (e.matches(g_vsystem_exit)) throw;
        // Wrapped with its traceback: the wrapper marks the failure and is not used further.
        qvxexception::wrap(e.value(), logfront::traceback_of(e));
        lc.do_clean_up(true);
        return report(ec::VFE_00440);
    }
    alogchief::set_instance(self);
    py::object book = attr(g_kpi_book, n.startup_kpi)();
    if (!book.is_none()) attr(book, n.add_kpi)(lcxphase::kpi_id(lcxphase::kLogfrontCreate));
}

/// The creation under way of _GetInstance (guarded by instance_mutex()).
Turn& instance_turn() {
    static auto* t = new Turn(lockorder::Rank::log_creation);
    return *t;
}

/// _GetInstance: the published manager, made first when there is none. The making (it asks the
/// lifecycle proxy by name and logs) runs with the instance mutex given back, one at a time:
/// callers meanwhile wait for it; the making's own nested call answers None.
py::object get_instance(py::handle lcpxy, py::handle startup_cfg) {
    auto ready = [] { return !alogchief::instance().is_none(); };
    auto make = [&] {
        py::object mgr = py::handle(g_type)(lcpxy, startup_cfg);
        LogChief& lc = chief(mgr);
        if (!lc.dp || !lc.dp->valid()) {
            lc.do_clean_up(true);
            mgr = py::none();
        }
        alogchief::set_instance(mgr);
    };
    creation_round(instance_mutex(), instance_turn(), ready, make);
    return alogchief::instance();
}

/// The text `fmt` formatted with the time parts of the span between two KPIs of `book` (lhs
/// booked after rhs), or None when one of them is not booked (asked first: the book reports a
/// missing KPI). The text is made before the delta is released: releasing it releases its parts.
py::object kpi_span(py::handle book, int lhs, int rhs, py::handle fmt) {
    const Names& n = names();
    for (int k : {lhs, rhs})
        if (!truth(attr(book, n.is_added_kpi)(lcxphase::kpi_id(k)))) return py::none();
    py::dict kw;
    kw[n.lhs.get()] = lcxphase::kpi_id(lhs);
    kw[n.rhs.get()] = lcxphase::kpi_id(rhs);
    py::object delta = attr(book, n.kpi_delta)(**kw);
    if (delta.is_none()) return delta;
    py::object msg = fmt.attr("format")(attr(delta, n.time_parts));
    attr(delta, n.cleanup)();
    return msg;
}

void print_summary(LogChief& lc, bool lc_call) {
    if (!lc.dp || vlogfront::is_silent_fw_log_level()) return;
    LogChiefData& d = *lc.dp;
    py::object keep = lc.d;
    const Names& n = names();
    if (!d.ffl.is_none() && !is(d.ffl, n.is_valid)) d.ffl = py::none();
    py::object ffl = d.ffl;
    const int color = ffl.is_none() ? logline::kNone : logline::kRed;
    const bool rel = lc.rel_mode;
    const bool print_ffl = !rel && !ffl.is_none();
    auto count = [&](int key) { return py::str(py::int_(d.cnt ? d.cnt->get(key) : 0)); };
    py::str stat = py::str(text(tid::eLogChief_PrintSummary_FmtStr_01)) + count(ld::kFtl) +
                   py::str(text(tid::eLogChief_PrintSummary_FmtStr_02)) + count(ld::kErr) +
                   py::str(text(tid::eLogChief_PrintSummary_FmtStr_03)) + count(ld::kWng) +
                   py::str(text(tid::eLogChief_PrintSummary_FmtStr_04)) + count(ld::kInf) + py::str(")\n");
    const py::str lf("\n"), marker(">>>"), dashes(std::string(80, '-'));
    py::object ps = py::str("");
    if (lc_call && rel) ps = lf + dashes + lf;
    ps = ps + stat;
    // What was lost after it had been accepted (messages, log records), when anything was; the
    // console's lines so far are written first, or counted when their writer is stuck.
    rdoutlets::settle_writes();
    const long long gu = rdoutlets::loss_count(rdoutlets::kMsgGivenUp),
                    dr = rdoutlets::loss_count(rdoutlets::kLogDropped);
    if (gu > 0 || dr > 0) ps = ps + text(tid::eLogChief_PrintSummary_FmtStr_12).attr("format")(gu, dr) + lf;
    // From here on, a console that cannot carry a line hands it to the standard error.
    rdoutlets::begin_last_lines();
    if (print_ffl) {
        py::object fatal = text(tid::eLogChief_PrintSummary_FmtStr_06).attr("format")(ffl) +
                           py::str(text(tid::eLogChief_PrintSummary_FmtStr_07));
        py::object joined = (lf + marker + py::str(" ")).attr("join")(fatal.attr("split")(lf));
        ps = ps + lf + marker + py::str("\n") + marker + py::str(" ") + joined + lf + marker;
        ps = ps + lf + stat;
    }
    py::object kpi_msg = py::none();
    py::object book = attr(g_kpi_book, n.startup_kpi)();
    if (!book.is_none() && truth(attr(book, n.is_added_kpi)(lcxphase::kpi_id(lcxphase::kLogfrontDestroy)))) {
        // Without a first text fetch in the book there is no span: the sentence is left out.
        kpi_msg = kpi_span(book, lcxphase::kLogfrontDestroy, lcxphase::kTextDBFirstFetch,
                           text(tid::eLogChief_PrintSummary_FmtStr_11));
    }
    if (lc_call && rel) {
        if (!kpi_msg.is_none()) ps = ps + kpi_msg + lf;
        ps = ps + dashes + lf;
    }
    d.lm_print(ps, logline::color(color));
}

void clean_up_chief(py::handle self) {
    LogChief& lc = chief(self);
    const Names& n = names();
    py::object book = attr(g_kpi_book, n.startup_kpi)();
    if (!book.is_none()) {
        attr(book, n.add_kpi)(lcxphase::kpi_id(lcxphase::kLogfrontDestroy));
        // A book without the creation KPI gives no lifetime: the KPI line is left out.
        py::object msg = kpi_span(book, lcxphase::kLogfrontDestroy, lcxphase::kLogfrontCreate,
                                  text(tid::eLogChief_Shutdown_Finished));
        if (!msg.is_none()) {
            vlogfront::tap("KPI", {}, msg);
            vlogfront::vprint(ld::kKpi, msg, py::none(), true);
        }
        print_summary(lc, true);
    }
    lc.do_clean_up(false);
    lc.clean_up_rp();
}

void clear_history(LogChief& lc) {
    vlogfront::clear_log_history();
    if (lc.dp) {
        py::object keep = lc.d;
        static const Kept kClear = Kept::interned("_ClearLogHistory");
        attr(keep, kClear)();
    }
}

void bind_chief(py::module_& m) {
    auto cls = basetypes2::object_class<LogChief, coreerrhrp::CoreErrhRP, alogchief::AbsLogChief>(m, "_LogChief");
    def_init(
        cls,
        [](py::handle self, py::handle lcpxy_, py::handle startupCfg_) {
            rdoutlets::reset_losses();  // a new log manager, a new run: its summary counts its own
            construct(self, lcpxy_, startupCfg_);
        },
        py::arg("lcpxy_"), py::arg("startupCfg_"));
    cls.def(
           "_AddLog",
           [](LogChief& lc, py::handle logType_, py::handle msg_, py::handle errCode_, py::handle sysOpXcp_,
              py::handle unhQvxBaseXcp_, py::handle xcpTraceback_, py::handle logfrontOpOption_) {
               return lc.AddLog(logType_,
                                {msg_, errCode_, sysOpXcp_, xcpTraceback_, unhQvxBaseXcp_, logfrontOpOption_});
           },
           py::arg("logType_"), py::arg("msg_") = py::none(), py::arg("errCode_") = py::none(),
           py::arg("sysOpXcp_") = py::none(), py::arg("unhQvxBaseXcp_") = py::none(),
           py::arg("xcpTraceback_") = py::none(), py::arg("logfrontOpOption_") = py::none())
        .def("_GetCurrentXTaskError", [](LogChief& lc) { return lc.GetCurrentXTaskError(); })
        .def(
            "_GetCurrentXTaskErrorEntry",
            [](LogChief& lc, py::handle xuErrUniqueID_) { return lc.GetCurrentXTaskErrorEntry(xuErrUniqueID_); },
            py::arg("xuErrUniqueID_"))
        .def("_ClearCurrentXTaskError", [](LogChief& lc) { return lc.ClearCurrentXTaskError(); })
        .def_property_readonly("isValid", &LogChief::valid)
        .def_property_readonly("_isReleaseModeEnabled", [](const LogChief& lc) { return lc.dp && lc.rel_mode; })
        .def(
            "_PrintSummary", [](LogChief& lc, py::handle bLcCall_) { print_summary(lc, truth(bLcCall_)); },
            py::arg("bLcCall_") = false)
        .def_static("_GetInstance", &get_instance, py::arg("lcpxy_") = py::none(), py::arg("startupCfg_") = py::none())
        .def_static(
            "_ClsDepInjection",
            [](py::handle) {
                py::object mgr = alogchief::instance();
                if (!mgr.is_none()) basetypes2::clean_up(mgr);
            },
            py::arg("dinjCmd_"))
        .def("_ToString", &to_string)
        .def("_CleanUp", &clean_up_chief)
        .def("_ClearLogHistory", &clear_history)
        .def_property_readonly(mangle("_LogChief", "__logLevel").c_str(),
                               [](const LogChief& lc) -> py::object {
                                   return lc.dp ? py::reinterpret_borrow<py::object>(ld::log_level(lc.fw_level))
                                                : py::object(py::none());
                               })
        .def_property_readonly(mangle("_LogChief", "__userLogLevel").c_str(),
                               [](const LogChief& lc) -> py::object {
                                   return lc.dp ? py::reinterpret_borrow<py::object>(ld::log_level(lc.user_level))
                                                : py::object(py::none());
                               })
        .def_property_readonly(mangle("_LogChief", "__d").c_str(), [](const LogChief& lc) { return lc.d; })
        .def(
            mangle("_LogChief", "__DoCleanUp").c_str(),
            [](LogChief& lc, py::handle bSkipVLogCleanup_) { lc.do_clean_up(truth(bSkipVLogCleanup_)); },
            py::arg("bSkipVLogCleanup_") = false);
    g_type.set(cls);
}

}  // namespace

OwnTaskReports::OwnTaskReports() : OwnTaskReports(py::handle(taskkit::cur_task_slot())) {}

OwnTaskReports::OwnTaskReports(py::handle task) : task_(py::reinterpret_borrow<py::object>(task)), outer_(t_own_task) {
    rv::assert_gil_held();
    t_own_task = !task_ || task_.is_none() ? nullptr : task_.ptr();
}

OwnTaskReports::~OwnTaskReports() {
    rv::assert_gil_held();
    t_own_task = outer_;
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.coreerrhrp");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.alogchief");
    py::module_ decls = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logitem");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logchiefdata");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.config.corestartupconfig");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    py::module_ timekit = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.timekit");
    g_log_config.set(decls.attr("_LogConfig"));
    g_impact.set(decls.attr("_EErrorImpact"));
    g_kpi_book.set(timekit.attr("_KpiLogBook"));
    g_vsystem_exit.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront").attr("_VSystemExit"));
    bind_chief(m);
}

}  // namespace rv::logchief
