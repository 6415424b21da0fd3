// Task error: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskerror.
// _CoreTaskError keeps the current error of a framework task or thread; _TaskErrorExtended
// also passes the errors of other tasks on to its owner (foreign-error listeners).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskerror.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/corecallable.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::coretaskerror {
namespace {

// _EErrorImpact values that the rules below tell apart.
constexpr long long kNIByFrcLinkage = 3830;
constexpr long long kNIByFrcLinkageDueAbortCmd = 3831;
constexpr long long kByUserError = 3832;

Kept g_mutex, g_emblem, g_err_journal, g_impact, g_cls, g_cls_x;

struct Names {
    Kept impact, has_impact, has_no_impact, is_user, is_fatal, uid, short_msg, code, mine, foreign, listener, task_uid,
        task_name, update, to_string, clean_up;
};
const Names& names() {
    static const Names n{Kept::interned("errorImpact"),
                         Kept::interned("hasErrorImpact"),
                         Kept::interned("hasNoErrorImpact"),
                         Kept::interned("isUserError"),
                         Kept::interned("isFatalError"),
                         Kept::interned("uniqueID"),
                         Kept::interned("shortMessage"),
                         Kept::interned("errorCode"),
                         Kept::interned("IsMyTaskError"),
                         Kept::interned("IsForeignTaskError"),
                         Kept::interned("hasForeignErrorListnerTaskRight"),
                         Kept::interned("dtaskUID"),
                         Kept::interned("dtaskName"),
                         Kept::interned("_UpdateErrorImpact"),
                         Kept::interned("ToString"),
                         Kept::interned("CleanUp")};
    return n;
}

/// _CoreTaskError: API mutex (borrowed from the owner), emblem (borrowed), callback
/// (owned) and current error entry. All four are none, or mutex and emblem are set. `cbo`:
/// the owner whose `_OnTENotification` becomes the callback at its first use (none once made,
/// and for a record given its callback); only the record's C++ steps read either.
/// Fields are read and written with the GIL held; an operation that may wait reads the
/// fields it needs into local references first, so a clean-up running meanwhile (it takes
/// no lock) can make it answer its neutral result but never makes it fail.
struct CoreTaskError : basetypes2::AbsSlotsObject {
    py::object ma = py::none(), tb = py::none(), cbi = py::none(), cee = py::none(), cbo = py::none();
};

/// _TaskErrorExtended: no state of its own.
struct TaskErrorExtended : CoreTaskError {};

/// The record's queries that other engine units answer from its C++ part. The answers run the
/// record's other internals directly: the exact classes only (one table each).
enum Member { kErrorFree, kEmblem, kCurrentEntry, kApiMutex };
#define RV_TASK_ERROR_MEMBERS "isErrorFree", "taskEmblem", "_currentErrorEntry", "_apiMutex"
NativeMembers g_members("_CoreTaskError", {RV_TASK_ERROR_MEMBERS}, NativeMembers::Classes::exact);
NativeMembers g_members_x("_TaskErrorExtended", {RV_TASK_ERROR_MEMBERS}, NativeMembers::Classes::exact);
constexpr uint64_t bit(Member m) { return NativeMembers::bit(m); }

/// The C++ part of a record of either class that keeps the queries `need`; null otherwise.
CoreTaskError* own(py::handle te, uint64_t need) {
    if (CoreTaskError* p = g_members.native<CoreTaskError>(te, need)) return p;
    return g_members_x.native<TaskErrorExtended>(te, need);
}

/// The C++ part: exact instances without the generic cast.
CoreTaskError& part(py::handle self) {
    const bool record = Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_cls_x.ptr());
    return pyinternals::part_of_class<CoreTaskError>(self, record ? g_cls_x : g_cls);
}

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

using Hold = lockresb::ResourceHold;

py::object impact_of(py::handle entry) { return entry.attr(names().impact.get()); }

/// The reset rule: lets go of a current entry that no longer has an effect on the task
/// (kept: impact at least eByUserError, or withdrawn by failure-cause linkage). Never
/// cleans the entry up. Called with the API mutex held, except by the record's clean-up, which
/// takes no lock.
void check_reset(CoreTaskError& r) {
    py::object e = r.cee;
    if (e.is_none()) return;
    py::object imp = impact_of(e);
    if (imp.is_none()) {
        if (r.cee.is(e)) r.cee = py::none();
        return;
    }
    long long v = int_value(imp);
    if (v < kByUserError && v != kNIByFrcLinkage && v != kNIByFrcLinkageDueAbortCmd && r.cee.is(e)) r.cee = py::none();
}

/// isErrorFree of the record whose C++ part is `r`.
bool error_free_of(CoreTaskError& r) {
    if (r.ma.is_none()) return true;
    // No current entry while nobody else holds the mutex (the entry is written under it and the
    // GIL): the reset rule has nothing to let go, the answer is the one under the mutex. Every
    // step of the task's run asks this. The test runs no Python code: the mutex is held only for
    // the take below.
    if (r.cee.is_none() && lockresb::mutex_uncontended(r.ma)) return true;
    py::object ma = r.ma;
    Hold h(ma);
    check_reset(r);
    return r.cee.is_none();
}

bool is_error_free(py::handle self) { return error_free_of(part(self)); }

bool is_user_error(py::handle self) {
    CoreTaskError& r = part(self);
    py::object ma = r.ma;
    if (ma.is_none()) return false;
    Hold h(ma);
    check_reset(r);
    py::object e = r.cee;
    if (e.is_none()) return false;
    return truth(e.attr(names().has_impact.get())) && truth(e.attr(names().is_user.get()));
}

/// The fatal rule; with `frc` a fatal entry whose impact was withdrawn by failure-cause
/// linkage counts too.
bool is_fatal(py::handle self, bool frc) {
    CoreTaskError& r = part(self);
    py::object ma = r.ma;
    if (ma.is_none()) return false;
    Hold h(ma);
    check_reset(r);
    py::object e = r.cee;
    if (e.is_none()) return false;
    py::object imp = impact_of(e);
    if (imp.is_none()) return false;  // lost its impact since the reset rule: no current error
    long long v = int_value(imp);
    bool qualifies = v >= kByUserError || (frc && (v == kNIByFrcLinkage || v == kNIByFrcLinkageDueAbortCmd));
    return qualifies && truth(e.attr(names().is_fatal.get()));
}

py::object task_uid(CoreTaskError& r) {
    py::object tb = r.tb;
    return tb.is_none() ? py::none() : py::object(tb.attr(names().task_uid.get()));
}

py::object task_name(CoreTaskError& r) {
    py::object tb = r.tb;
    return tb.is_none() ? py::none() : py::object(tb.attr(names().task_name.get()));
}

/// currentErrorUniqueID / currentErrorShortMessage.
py::object current_entry_query(py::handle self, py::handle name) {
    CoreTaskError& r = part(self);
    py::object ma = r.ma;
    if (ma.is_none()) return py::none();
    Hold h(ma);
    if (is_error_free(self)) return py::none();
    py::object e = r.cee;
    return e.is_none() ? py::none() : py::object(e.attr(name));
}

py::object current_entry(py::handle self, bool code_only) {
    CoreTaskError& r = part(self);
    py::object ma = r.ma;
    if (ma.is_none()) return py::none();
    // No current entry while nobody else holds the mutex: none, as under the mutex.
    if (r.cee.is_none() && lockresb::mutex_uncontended(ma)) return py::none();
    Hold h(ma);
    check_reset(r);
    py::object e = r.cee;
    if (e.is_none()) return e;
    return code_only ? py::object(e.attr(names().code.get())) : e;
}

/// The clearing rule: a current user error is cleaned up; a current fatal one stays (a
/// warning when the task asked) or is only let go (clean-up of the record).
bool clear_error(py::handle self, bool on_cleanup) {
    CoreTaskError& r = part(self);
    if (is_error_free(self)) return true;
    check_reset(r);
    bool fatal = truth(self.attr("isNoImpactFatalErrorByFrcLinkage"));
    if (!fatal && truth(self.attr("isFatalError"))) {
        py::object e = r.cee;
        fatal = !e.is_none() && !impact_of(e).is_none() && int_value(impact_of(e)) > kByUserError;
    }
    if (fatal) {
        if (on_cleanup) {
            r.cee = py::none();
        } else {
            py::object msg = coretdbengine::get_text(tid::eLogMsg_CoreTaskError_TID_001)
                                 .attr("format")(task_uid(r), self.attr("currentErrorUniqueID"));
            logfront::log_warning(msg);
        }
        return false;
    }
    py::object e = std::move(r.cee);
    r.cee = py::none();
    if (!e.is_none()) e.attr(names().clean_up.get())();
    return true;
}

py::object msg_prefix(py::handle self) {
    py::object prefix = coretdbengine::get_text(tid::eCoreTaskError_MsgPrefix);
    py::object name = task_name(part(self));
    if (name.is_none()) return prefix;
    py::object out = prefix.attr("rstrip")() +
                     coretdbengine::get_text(tid::eMisc_Shared_FmtStr_010).attr("format")(name) +
                     basetypes::common_defines().attr("_CHAR_SIGN_SPACE");
    return out;
}

py::object to_string(py::handle self) {
    CoreTaskError& r = part(self);
    py::object ma = r.ma;
    if (ma.is_none()) return py::none();
    Hold h(ma);
    py::object body;
    py::object e = r.cee;
    if (is_error_free(self) || (e = r.cee).is_none())
        body = py::object(basetypes::common_defines().attr("_STR_NONE"));
    else
        body = e.attr(names().to_string.get())();
    return msg_prefix(self) + body;
}

void clean_up(py::handle self) {
    CoreTaskError& r = part(self);
    if (r.tb.is_none()) return;
    r.cbo = py::none();
    if (!r.cbi.is_none()) {
        py::object cb = std::move(r.cbi);
        r.cbi = py::none();
        basetypes2::call_clean_up(cb);  // in C++ while the callback keeps a root's own CleanUp
    }
    clear_error(self, true);
    r.ma = py::none();
    r.tb = py::none();
    r.cee = py::none();
}

/// The construction; `cbOwner_` (not None) stands for a callback made from its `_OnTENotification`
/// at the first error notification.
void init_record_of(py::handle self, py::handle ma_, py::handle taskEmblem_, py::handle teCBIF_, py::handle cbOwner_) {
    CoreTaskError& r = part(self);
    basetypes2::init_root(self);
    r.ma = r.tb = r.cbi = r.cee = r.cbo = py::none();
    bool ok = basekit::is_instance(ma_, g_mutex, true) && basekit::is_instance(taskEmblem_, g_emblem, true);
    if (ok && cbOwner_.is_none()) {
        if (teCBIF_.is_none()) {
            if (truth(taskEmblem_.attr(names().listener.get()))) {
                report(ec::VFE_00255);
                ok = false;
            }
        } else if (!py::isinstance(teCBIF_, corecallable::callable_class()) || !truth(teCBIF_.attr(NM("isValid")))) {
            report(ec::VFE_00256);
            ok = false;
        }
    }
    if (!ok) {
        basetypes2::clean_up(self);
        return;
    }
    r.ma = py::reinterpret_borrow<py::object>(ma_);
    r.tb = py::reinterpret_borrow<py::object>(taskEmblem_);
    r.cbi = py::reinterpret_borrow<py::object>(teCBIF_);
    r.cbo = py::reinterpret_borrow<py::object>(cbOwner_);
}

void init_record(py::handle self, py::handle ma_, py::handle taskEmblem_, py::handle teCBIF_) {
    init_record_of(self, ma_, taskEmblem_, teCBIF_, py::none());
}

/// The record's callback: made from the owner's `_OnTENotification` (by name) at its first use.
/// Python code runs while it is made: one made meanwhile by another caller, or a clean-up, leaves
/// the slot settled, and this one is given back; one that is not valid is none.
py::object callback(py::handle self) {
    CoreTaskError& r = part(self);
    if (r.cbi.is_none() && !r.cbo.is_none()) {
        py::object owner = r.cbo;
        py::object made = corecallable::make(owner.attr(NM("_OnTENotification")));
        const bool valid = corecallable::is_valid_wrapper(made);
        if (valid && r.cbi.is_none() && r.cbo.is(owner)) {
            r.cbi = std::move(made);
        } else {
            made.attr(names().clean_up.get())();
        }
        if (r.cbo.is(owner)) r.cbo = py::none();
    }
    return r.cbi;
}

bool pre_check(py::handle self, py::handle entry, bool own) {
    if (!py::isinstance(entry, g_err_journal)) return report(ec::VFE_00257), false;
    if (truth(entry.attr(names().has_no_impact.get()))) return report(ec::VFE_00258), false;
    py::object uid = task_uid(part(self));
    if (own) {
        if (truth(entry.attr(names().foreign.get())(uid))) return report(ec::VFE_00259), false;
        if (!is_fatal(self, false)) return true;
        return report(ec::VFE_00260), false;
    }
    if (truth(entry.attr(names().mine.get())(uid))) return report(ec::VFE_00261), false;
    py::object tb = part(self).tb;
    if (!tb.is_none() && truth(tb.attr(names().listener.get()))) return true;
    return report(ec::VFE_00262), false;
}

/// Calls the task's callback with the entry; every exception of the callback is caught.
py::object call_on_task_error(py::handle self, py::handle entry) {
    py::object cb = callback(self);
    if (cb.is_none()) return py::bool_(false);
    try {
        return cb(entry);
    } catch (py::error_already_set&) {
        return py::bool_(false);
    } catch (std::exception&) {
        return py::bool_(false);
    }
}

py::object on_error_notification(py::handle self, py::handle entry) {
    CoreTaskError& r = part(self);
    py::object ma = r.ma;
    if (ma.is_none()) return py::bool_(false);
    {
        Hold h(ma);
        if (r.ma.is_none()) return py::bool_(false);  // cleaned up while this thread waited
        if (!pre_check(self, entry, true)) return py::bool_(false);
        if (is_user_error(self)) {
            py::object old = std::move(r.cee);
            r.cee = py::none();
            if (!old.is_none()) old.attr(names().update.get())(g_impact.get().attr("eNIByLogTypePrecedence"));
        }
        if (r.ma.is_none()) return py::bool_(false);
        r.cee = py::reinterpret_borrow<py::object>(entry);
    }
    // The callback runs once the record's mutex is given back: it is the task's own intake (a
    // runnable's, which may be a subclass's or replaced), taking its own locks.
    return call_on_task_error(self, entry);
}

py::object ext_on_error_notification(py::handle self, py::handle entry) {
    if (!py::isinstance(entry, g_err_journal)) return py::bool_(false);
    CoreTaskError& r = part(self);
    if (r.ma.is_none()) return py::bool_(false);
    if (truth(entry.attr(names().mine.get())(task_uid(r)))) return on_error_notification(self, entry);
    if (!pre_check(self, entry, false)) return py::bool_(false);
    return call_on_task_error(self, entry);
}

void bind_core_task_error(py::module_& m) {
    auto cls = basetypes2::object_class<CoreTaskError, basetypes2::AbsSlotsObject>(m, "_CoreTaskError");
    def_init(cls, &init_record, py::arg("ma_"), py::arg("taskEmblem_"), py::arg("teCBIF_") = py::none());
    g_cls.set(cls);
    cls.def_property_readonly("isErrorFree", &is_error_free);
    cls.def_property_readonly("isUserError", &is_user_error);
    cls.def_property_readonly("isFatalError", [](py::handle self) { return is_fatal(self, false); });
    cls.def_property_readonly("isNoImpactFatalErrorByFrcLinkage", [](py::handle self) { return is_fatal(self, true); });
    cls.def_property_readonly("taskEmblem", [](py::handle self) { return part(self).tb; });
    cls.def_property_readonly("dtaskUID", [](py::handle self) { return task_uid(part(self)); });
    cls.def_property_readonly("dtaskName", [](py::handle self) { return task_name(part(self)); });
    cls.def_property_readonly("currentErrorUniqueID",
                              [](py::handle self) { return current_entry_query(self, names().uid.get()); });
    cls.def_property_readonly("currentErrorShortMessage",
                              [](py::handle self) { return current_entry_query(self, names().short_msg.get()); });
    cls.def_property_readonly("currentErrorCode", [](py::handle self) { return current_entry(self, true); });
    cls.def("ClearError", [](py::handle self) {
        py::object ma = part(self).ma;
        if (ma.is_none()) return false;
        Hold h(ma);
        return clear_error(self, false);
    });
    cls.def_property_readonly("_apiMutex", [](py::handle self) { return part(self).ma; });
    cls.def_property_readonly("_currentErrorEntry", [](py::handle self) { return current_entry(self, false); });
    cls.def("_ToString", &to_string);
    def_noargs<&clean_up>(cls, "_CleanUp");
    basetypes2::register_clean_up(cls, &clean_up);
    cls.def("_OnErrorNotification", &on_error_notification, py::arg("errLog_"));
    cls.def("_PreCheckNotification", &pre_check, py::arg("errLog_"), py::arg("bOwnError_") = true);
    cls.def(
        "_CallOnTaskErrorIF",
        [](py::handle self, py::handle errLog_, py::handle) { return call_on_task_error(self, errLog_); },
        py::arg("errLog_"), py::arg("bForeignError_") = false);
    g_members.bind(cls);
}

void bind_task_error_extended(py::module_& m) {
    auto cls = basetypes2::object_class<TaskErrorExtended, CoreTaskError>(m, "_TaskErrorExtended");
    g_cls_x.set(cls);
    def_init(cls, &init_record, py::arg("ma_"), py::arg("taskEmblem_"), py::arg("teCBIF_") = py::none());
    cls.def("_OnErrorNotification", &ext_on_error_notification, py::arg("errLog_"));
    g_members_x.bind(cls);
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.corecallable");
    g_mutex.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres").attr("_Mutex"));
    g_emblem.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem").attr("_TaskEmblem"));
    g_err_journal.set(py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal").attr("_ErrJournal"));
    g_impact.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls").attr("_EErrorImpact"));
    bind_core_task_error(m);
    bind_task_error_extended(m);
}

py::object make(bool extended, py::handle ma, py::handle taskEmblem, py::handle teCBIF, py::handle cbOwner) {
    py::object self = pyinternals::allocate(loaded(extended ? g_cls_x : g_cls, "coretaskerror"));
    init_record_of(self, ma, taskEmblem, teCBIF, cbOwner ? cbOwner : py::handle(Py_None));
    return self;
}

py::object task_emblem(py::handle te) {
    if (CoreTaskError* p = own(te, bit(kEmblem))) return p->tb;
    return te.attr(NM("taskEmblem"));
}

bool exact_current_entry(py::handle te, py::object& entry) {
    if (!own(te, bit(kCurrentEntry))) return false;
    entry = current_entry(te, false);
    return true;
}

bool is_app_fatal_error(py::handle te) {
    py::object entry;
    // another record is asked by name; one that answers no current entry has none
    if (!exact_current_entry(te, entry)) entry = getattr_or_none(te, NM("_currentErrorEntry"));
    return !entry.is_none() && is(entry, NM("isFatalError")) && is(entry, NM("isFwApiLog"));
}

py::object record_mutex(py::handle te) {
    if (CoreTaskError* p = own(te, bit(kApiMutex))) return p->ma;
    return py::none();
}

int exact_error_free(py::handle te) {
    rv::assert_gil_held();
    CoreTaskError* r = own(te, bit(kErrorFree));
    if (!r) return -1;
    return error_free_of(*r) ? 1 : 0;
}

}  // namespace rv::coretaskerror
