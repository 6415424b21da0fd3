// Error log entries: the module redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal.
//
// _ErrJournal is the entry of an error: a log entry of an error type with its error code
// (none asks for the anonymous code; 0 and non-integers are refused and leave the entry
// without code), its error impact, the task instance it is bound to, a clone flag and, once
// its first impact came with one, the impact mutex of the framework main task: such an entry
// is shared, and its impact is read and moved under that mutex (re-entrant; holders outside
// the entry take it with _LockInstance and give it back from the same thread). Entries
// without a mutex take no lock at all. Construction never raises: refusals are reported as
// internal errors and leave the entry invalid or without code.
//
// _FatalLog adds the call stack captured when it was built, the wrapped system exception of
// an FTL_SOX entry, the log exception that encloses it and a clean-up permission. A clean-up
// that is not permitted is refused (the cleaned-up mark is cleared again); a permitted shared
// entry is only marked (impact eNIBySharedCleanup) by its first clean-up and released by the
// next. _ForceCleanUp releases any valid entry in one call: it holds the entry's mutex across
// the release and gives it back once, through the reference it took, and its release passes
// the permission and sharing tests unconditionally (a shared entry without impact, or one
// whose mutex came before its impact, is released too).
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/errjournal.hpp"

#include <climits>
#include <cstdlib>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logitem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::errjournal {
namespace {

namespace ld = rv::logdecls;
using logitem::LogItem;

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal";
// _EErrorImpact values: the first impact on the task, the two of a failure-cause link, the
// abort command and the mark of a shared clean-up.
constexpr long long kByUserError = 3832, kByAbortCmd = 3834, kNIByFrcLinkage = 3830, kNIByFrcLinkageDueAbortCmd = 3831,
                    kNIBySharedCleanup = 3829;

Kept g_err_type, g_fatal_type, g_impact_type;

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

bool is_impact(py::handle o) { return !o.is_none() && py::isinstance(o, g_impact_type); }
py::object impact_member(long long v) { return g_impact_type.get()(py::int_(v)); }

/// Whether `code` is the anonymous error code (an integer equal to the least 64-bit value).
bool is_anonymous_code(py::handle code) {
    if (code.is_none() || !PyLong_Check(code.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && v == LLONG_MIN;
}

/// Take and give of an impact mutex: a sync resource through its public take and give (the
/// GIL is released while the take blocks), any other object by its Take and Give. The class test
/// reads the type's own bases: a replaced `__instancecheck__` of a metaclass is application code,
/// and the give runs while the mutex (and the caller's locks) are held.
bool is_resource(py::handle m) {
    return PyObject_TypeCheck(m.ptr(), reinterpret_cast<PyTypeObject*>(lockresb::lock_resource_base_class().ptr()));
}
void take_mutex(py::handle m) {
    if (is_resource(m))
        lockresb::public_take(m, py::none());
    else
        m.attr("Take")();
}
void give_mutex(py::handle m) {
    if (is_resource(m))
        lockresb::public_give(m);
    else
        m.attr("Give")();
}

/// Gives a mutex taken by _LockInstance back once on every way out (none: nothing).
struct Given {
    py::object m;
    ~Given() {
        if (m.is_none()) return;
        run_reporting_unraisable(__func__, [&] { give_mutex(m); });
    }
};

/// _ErrJournal's C++ part: code `ec`, impact, impact mutex `mx` (not owned), task instance
/// `tinst` (not owned) and clone flag `bc` (None or True). All None after construction
/// until set, and again after the clean-up.
struct ErrJournal : LogItem {
    py::object ec = py::none(), impact = py::none(), mx = py::none(), tinst = py::none(), bc = py::none();

    bool valid() const { return !t.is_none(); }

    /// _LockInstance: the impact mutex, taken by the calling thread, or None for an invalid or
    /// unshared entry (nothing taken).
    py::object lock_instance() {
        py::object m = mx;
        if (!valid() || m.is_none()) return py::none();
        take_mutex(m);
        return m;
    }
    /// errorImpact: the stored impact, read under the mutex of a shared entry.
    py::object read_impact() {
        Given g{lock_instance()};
        return impact;
    }
    /// The stored impact for the pending and linkage queries, read without taking the entry's
    /// mutex: one field, written only under that mutex and with the GIL held, so the read under
    /// the GIL gives the same answer. Their askers (an error handler's pending check, the main
    /// service's stored list) hold a runnable's data mutex meanwhile, and would otherwise wait
    /// for an entry's mutex that a notifying thread holds while it waits for that data mutex.
    py::object peek_impact() const {
        rv::assert_gil_held();
        return impact;
    }
    /// The impact as a number (-1: none), read once.
    long long impact_value() {
        py::object v = read_impact();
        return v.is_none() ? -1 : int_value(v);
    }

    py::object error_code(py::handle) override { return ec; }
    py::object error_code_to_string(py::handle) override {
        if (ec.is_none() || is_anonymous_code(ec)) return py::none();
        return py::str(py::int_(py::reinterpret_borrow<py::object>(ec)));
    }
    py::object task_instance(py::handle) override { return tinst; }
    py::object is_clone(py::handle) override { return py::bool_(valid() && !bc.is_none() && truth(bc)); }
    py::object error_impact(py::handle) override { return read_impact(); }
    py::object is_pending_resolution(py::handle) override {
        if (!valid()) return py::bool_(false);
        py::object v = peek_impact();
        return py::bool_(!v.is_none() && int_value(v) >= kByUserError);
    }
    py::object has_error_impact(py::handle) override {
        if (!valid()) return py::bool_(false);
        return py::bool_(impact_value() >= kByUserError);
    }
    py::object has_no_error_impact(py::handle) override {
        if (!valid()) return py::bool_(true);
        return py::bool_(impact_value() < kByUserError);
    }
    py::object has_no_impact_by_frc_linkage(py::handle) override {
        if (!valid()) return py::bool_(false);
        py::object imp = peek_impact();
        const long long v = imp.is_none() ? -1 : int_value(imp);
        return py::bool_(v == kNIByFrcLinkage || v == kNIByFrcLinkageDueAbortCmd);
    }
    py::object clone(py::handle self) override;

    /// The error-record part of the clean-up: the log-entry part first, then the own fields
    /// (released after every field is None).
    void cleanup_record(py::handle self) {
        LogItem::cleanup(self);
        py::object o1 = std::move(ec), o2 = std::move(tinst), o3 = std::move(mx), o4 = std::move(bc),
                   o5 = std::move(impact);
        ec = tinst = mx = bc = impact = py::none();
    }
    void cleanup(py::handle self) override { cleanup_record(self); }

    /// _MakeClone: completes a clone (task instance, clone flag and the same impact member).
    void make_clone(py::handle impact_, py::handle task) {
        if (!valid()) return;
        tinst = py::reinterpret_borrow<py::object>(task);
        bc = py::bool_(true);
        impact = impact_.is_none() ? py::none() : g_impact_type.get()(impact_.attr("value"));
    }

    int traverse(visitproc visit, void* arg) {
        for (py::object* f : {&ec, &impact, &mx, &tinst, &bc}) Py_VISIT(f->ptr());
        return LogItem::traverse(visit, arg);
    }
    void clear() {
        py::object o1 = std::move(ec), o2 = std::move(tinst), o3 = std::move(mx), o4 = std::move(bc),
                   o5 = std::move(impact);
        ec = tinst = mx = bc = impact = py::none();
        LogItem::clear();
    }
};

ErrJournal& journal(py::handle self) { return self.cast<ErrJournal&>(); }

/// _FatalLog's C++ part: wrapped system exception `bx` (owned), call-stack text `cs`,
/// enclosing log exception `lx` (not owned) and clean-up permission `bp` (None or a bool).
/// Entry and log exception refer to each other: both are visible to the cycle collector.
struct FatalLog : ErrJournal {
    py::object bx = py::none(), cs = py::none(), lx = py::none(), bp = py::none();
    bool forcing = false;  ///< a forced release is under way: permission and sharing pass

    bool permitted() const { return !bp.is_none() && bp.ptr() == Py_True; }

    py::object callstack(py::handle) override { return cs; }
    py::object caused_by_system_exception(py::handle) override { return bx; }
    py::object nested_log_xcp(py::handle) override {
        static const Kept kNested = Kept::interned("_nestedLogXcp");
        return lx.is_none() ? py::none() : py::object(lx.attr(kNested.get()));
    }
    py::object clone(py::handle self) override;
    void set_cleanup_permission(py::handle, py::handle p) override {
        if (PyBool_Check(p.ptr())) bp = py::reinterpret_borrow<py::object>(p);
    }
    void force_cleanup(py::handle self) override;
    void cleanup(py::handle self) override;

    int traverse(visitproc visit, void* arg) {
        for (py::object* f : {&bx, &cs, &lx, &bp}) Py_VISIT(f->ptr());
        return ErrJournal::traverse(visit, arg);
    }
    void clear() {
        py::object o1 = std::move(bx), o2 = std::move(cs), o3 = std::move(lx), o4 = std::move(bp);
        bx = cs = lx = bp = py::none();
        ErrJournal::clear();
    }
};

FatalLog& fatal(py::handle self) { return self.cast<FatalLog&>(); }

/// _UpdateErrorImpact: moves an impact that is set (read, rule and store under the mutex of a
/// shared entry); a failure-cause link of an entry aborted by command keeps that reason.
void update_impact(ErrJournal& e, py::handle value) {
    if (!is_impact(value)) return report(ec::VFE_00427);
    if (e.impact.is_none()) return report(ec::VFE_00428);
    Given g{e.lock_instance()};
    py::object v = py::reinterpret_borrow<py::object>(value);
    const long long nv = int_value(value);
    if ((nv == kNIByFrcLinkage || nv == kNIByFrcLinkageDueAbortCmd) && !e.impact.is_none() &&
        int_value(e.impact) == kByAbortCmd)
        v = impact_member(kNIByFrcLinkageDueAbortCmd);
    e.impact = v;
}

/// _SetErrorImpact: the first impact, once; a given mutex makes the entry shared.
void set_impact(ErrJournal& e, py::handle value, py::handle mtx) {
    if (!is_impact(value)) return report(ec::VFE_00424);
    if (!e.read_impact().is_none()) return report(ec::VFE_00425);
    if (!mtx.is_none() && !e.mx.is_none()) return report(ec::VFE_00426);
    e.mx = py::reinterpret_borrow<py::object>(mtx);
    e.impact = py::reinterpret_borrow<py::object>(value);
}

py::object ErrJournal::clone(py::handle self) {
    if (!valid()) return py::none();
    static const Kept kCloneBy = Kept::interned("cloneby_");
    py::dict kw;
    kw[kCloneBy.get()] = self;
    py::object c = g_err_type.get()(t, **kw);
    if (!journal(c).valid()) {
        basetypes2::clean_up(c);
        return py::none();
    }
    py::object imp = read_impact();
    journal(c).make_clone(imp, tinst);
    return c;
}

/// The call stack of the calling thread as text: the interpreter's stack entries, outermost
/// first, cut after the outermost entry that holds one of the cut-off words (and then ending
/// with the cut note), blank entries dropped, trailing white space removed.
py::list read_stack_entries() {
    return host("traceback", "format_stack")();  // traceback imported at the first stack
}

/// The stack entries of the innermost CallStackAhead scope of the thread (null: none, or one that
/// read none).
thread_local PyObject* t_stack_ahead = nullptr;

py::object capture_call_stack() {
    py::list entries = t_stack_ahead ? py::reinterpret_borrow<py::list>(t_stack_ahead) : read_stack_entries();
    const py::ssize_t n = static_cast<py::ssize_t>(entries.size());
    py::object words_text = coretdbengine::get_text(tid::eLogMsg_ErrJournal_TID_005);
    py::list words = words_text.is_none() ? py::list() : py::list(words_text.attr("split")());
    py::ssize_t k = n;
    for (py::ssize_t i = 0; i < n && k == n; ++i) {
        py::handle entry = entries[static_cast<size_t>(i)];
        for (py::handle w : words) {
            const int r = PySequence_Contains(entry.ptr(), w.ptr());
            if (r < 0) throw py::error_already_set();
            if (r) {
                k = i;
                break;
            }
        }
    }
    const py::ssize_t cut = (k > 0 && k < n) ? n - k - 1 : 0;
    const bool shortened = cut > 0 && cut < n;
    const py::ssize_t keep = shortened ? k + 1 : n;
    py::list kept;
    for (py::ssize_t i = 0; i < keep; ++i) {
        py::handle entry = entries[static_cast<size_t>(i)];
        if (py::len(py::str(entry).attr("strip")()) > 0) kept.append(entry);
    }
    py::object text = basetypes::common_defines().attr("_STR_EMPTY").attr("join")(kept);
    text = text.attr("rstrip")();
    if (shortened) {
        py::object note = coretdbengine::get_text(tid::eLogMsg_ErrJournal_TID_006);
        if (!note.is_none()) text = text + note;
    }
    return text;
}

void FatalLog::cleanup(py::handle self) {
    if (!valid()) return;
    if (!forcing && !permitted()) {
        flag = py::bool_(false);  // refused: the next CleanUp runs this again
        return;
    }
    py::object imp = read_impact();
    if (!forcing && !mx.is_none() && (imp.is_none() || int_value(imp) != kNIBySharedCleanup)) {
        flag = py::bool_(false);  // a shared entry is marked by its first permitted clean-up
        if (!imp.is_none()) update_impact(*this, impact_member(kNIBySharedCleanup));
        return;
    }
    py::object x = bx;
    cleanup_record(self);
    // The wrapped exception is no framework object: it is released through its own CleanUp.
    if (!x.is_none()) x.attr("CleanUp")();
    py::object o1 = std::move(bp), o2 = std::move(bx), o3 = std::move(cs), o4 = std::move(lx);
    bp = bx = cs = lx = py::none();
}

void FatalLog::force_cleanup(py::handle self) {
    if (!valid()) return;
    Given g{lock_instance()};  // given back once, although the release drops the entry's own reference
    py::object imp = read_impact();
    if (!imp.is_none() && int_value(imp) != kNIBySharedCleanup) update_impact(*this, impact_member(kNIBySharedCleanup));
    bp = py::bool_(true);
    forcing = true;
    try {
        basetypes2::clean_up(self);
        if (valid()) cleanup(self);  // marked cleaned up before: released all the same
    } catch (...) {
        forcing = false;
        throw;
    }
    forcing = false;
}

/// _FatalLog._Clone: through the enclosing log exception unless the log exception itself
/// asks (the copy is then enclosed by a copy of the log exception); none for an invalid entry
/// or a copy that came out invalid.
py::object clone_fatal(py::handle self, bool by_log_xcp) {
    FatalLog& f = fatal(self);
    if (!f.valid()) return py::none();
    static const Kept kEntry = Kept::interned("_enclosedFatalEntry"), kCloneBy = Kept::interned("cloneby_");
    py::object x = f.lx;
    if (!x.is_none() && getattr_or_none(x, kEntry).is_none()) x = py::none();
    if (!x.is_none() && !by_log_xcp) {
        py::object c = x.attr("Clone")();
        return c.is_none() ? py::none() : getattr_or_none(c, kEntry);
    }
    py::dict kw;
    kw[kCloneBy.get()] = self;
    py::object c = g_fatal_type.get()(f.t, **kw);
    if (!fatal(c).valid()) {
        basetypes2::clean_up(c);
        return py::none();
    }
    py::object imp = f.read_impact();
    fatal(c).make_clone(imp, f.tinst);
    return c;
}

py::object FatalLog::clone(py::handle self) { return clone_fatal(self, false); }

/// _FatalLog._IsEqual: the same entry or the same unique id; else the wrapped system
/// exceptions must match, and an entry with a log exception equals any entry whose system
/// exception matches, one without only an entry without one (not symmetric).
bool fatal_is_equal(py::handle self, py::handle rhs) {
    if (rhs.is_none() || !py::isinstance(rhs, g_fatal_type)) return false;
    if (self.is(rhs)) return true;
    FatalLog &a = fatal(self), &b = fatal(rhs);
    // a unique id is set once the log manager booked the entry (a new entry has the invalid id)
    if (!a.uid.is_none() && !compare(a.uid, py::int_(ld::kInvalidUniqueID), Py_EQ) && compare(a.uid, b.uid, Py_EQ))
        return true;
    if (a.bx.is_none() != b.bx.is_none()) return false;
    if (!a.bx.is_none() && !a.bx.is(b.bx)) {
        static const Kept kEq = Kept::interned("_IsEqual");
        if (!truth(a.bx.attr(kEq.get())(b.bx))) return false;
    }
    if (a.lx.is_none()) return b.lx.is_none();
    return true;
}

/// The construction of _ErrJournal's part (also of a _FatalLog's): settles the log type and
/// the code, builds the log-entry part and takes a copy's code over.
void init_journal(py::handle self, py::handle log_type, py::handle err_code, py::handle task_name, py::handle task_id,
                  py::handle short_msg, py::handle long_msg, py::handle cloneby, bool skip, py::handle xrn) {
    ErrJournal& e = journal(self);
    basetypes2::init_root(self);
    e.ec = e.tinst = e.mx = e.bc = e.impact = py::none();
    const py::object N = py::none();
    if (skip) return logitem::init_item(self, e, N, N, N, N, N, N, true, N, N);
    int lt = 0;
    if (!ld::log_type_value(log_type, lt) || std::abs(lt) < ld::kErr) {
        report(ec::VFE_00429);
        return logitem::init_item(self, e, N, N, N, N, N, N, true, N, N);
    }
    py::object code = py::none();
    if (err_code.is_none()) {
        code = py::int_(LLONG_MIN);
    } else if (PyLong_Check(err_code.ptr()) && PyObject_IsTrue(err_code.ptr()) == 1) {
        code = py::reinterpret_borrow<py::object>(err_code);
    } else if (lt < 0) {
        py::object msg = coretdbengine::get_text(tid::eLogMsg_ErrJournal_TID_001)
                             .attr("format")(py::type::handle_of(err_code).attr("__name__"), py::str(err_code));
        const py::handle c = coreerrorcodes::code(ec::UE_00260);
        vlogfront::tap("XERR", c, msg);
        vlogfront::log_ec(-ld::kErr, c, msg);
    } else {
        report(ec::VFE_00430);
    }
    logitem::init_item(self, e, log_type, task_name, task_id, short_msg, long_msg, cloneby, false, xrn, N);
    if (!e.valid()) return;
    if (!cloneby.is_none()) {
        if (!py::isinstance(cloneby, g_err_type)) {
            report(ec::VFE_00422);
        } else if (!journal(cloneby).valid()) {
            report(ec::VFE_00423);
        } else {
            code = journal(cloneby).ec;
        }
    }
    if (!code.is_none()) e.ec = code;
}

void bind_err_journal(py::module_& m) {
    auto cls =
        basetypes2::object_class<ErrJournal, LogItem>(m, "_ErrJournal", py::custom_type_setup([](PyHeapTypeObject* ht) {
                                                          basetypes2::object_type_setup<ErrJournal>(ht);
                                                          gc::type_setup<ErrJournal>(ht);
                                                      }));
    def_init(
        cls,
        [](py::handle self, py::handle errLogType_, py::handle errCode_, py::handle taskName_, py::handle taskID_,
           py::handle shortMsg_, py::handle longMsg_, py::handle cloneby_, py::handle doSkipSetup_, py::handle xrn_) {
            init_journal(self, errLogType_, errCode_, taskName_, taskID_, shortMsg_, longMsg_, cloneby_,
                         truth(doSkipSetup_), xrn_);
        },
        py::arg("errLogType_"), py::arg("errCode_") = py::none(), py::arg("taskName_") = py::none(),
        py::arg("taskID_") = py::none(), py::arg("shortMsg_") = py::none(), py::arg("longMsg_") = py::none(),
        py::arg("cloneby_") = py::none(), py::arg("doSkipSetup_") = false, py::arg("xrn_") = py::none());
    cls.def_property_readonly("_isShared", [](const ErrJournal& e) { return e.valid() && !e.mx.is_none(); });
    cls.def_property_readonly("isAnonymousError", [](const ErrJournal& e) { return is_anonymous_code(e.ec); });
    cls.def_property_readonly("_logFaultEnclosedBy", [](py::handle) { return py::none(); });
    cls.def(
        "_SetTaskInstance",
        [](py::handle self, py::handle tskInst_, py::handle bAdaptTaskInfo_) {
            ErrJournal& e = journal(self);
            if (!e.valid()) return;
            e.tinst = py::reinterpret_borrow<py::object>(tskInst_);
            if (!truth(bAdaptTaskInfo_) || tskInst_.is_none()) return;
            static const Kept kValid = Kept::interned("isValid"), kName = Kept::interned("dtaskName"),
                              kUid = Kept::interned("dtaskUID"), kAdapt = Kept::interned("_Adapt"),
                              kTn = Kept::interned("taskName_"), kTid = Kept::interned("taskID_");
            if (!truth(getattr_or_none(tskInst_, kValid))) return;
            py::dict kw;
            kw[kTn.get()] = getattr_or_none(tskInst_, kName);
            kw[kTid.get()] = getattr_or_none(tskInst_, kUid);
            self.attr(kAdapt.get())(**kw);
        },
        py::arg("tskInst_"), py::arg("bAdaptTaskInfo_") = false);
    cls.def(
        "_SetErrorImpact",
        [](ErrJournal& e, py::handle eErrImpact_, py::handle mtx) { set_impact(e, eErrImpact_, mtx); },
        py::arg("eErrImpact_"), py::arg("mtxErrImpact_") = py::none());
    cls.def(
        "_UpdateErrorImpact", [](ErrJournal& e, py::handle eErrImpact_) { update_impact(e, eErrImpact_); },
        py::arg("eErrImpact_"));
    cls.def(
        "_MakeClone", [](ErrJournal& e, py::handle imp, py::handle task) { e.make_clone(imp, task); },
        py::arg("eErrorImpact_"), py::arg("tskInst_"));
    cls.def("_LockInstance", [](ErrJournal& e) { return e.lock_instance(); });
    cls.def("_Clone", [](py::handle self) { return journal(self).ErrJournal::clone(self); });
    g_err_type.set(py::reinterpret_borrow<py::object>(cls));
}

void bind_fatal_log(py::module_& m) {
    auto cls =
        basetypes2::object_class<FatalLog, ErrJournal>(m, "_FatalLog", py::custom_type_setup([](PyHeapTypeObject* ht) {
                                                           basetypes2::object_type_setup<FatalLog>(ht);
                                                           gc::type_setup<FatalLog>(ht);
                                                       }));
    def_init(
        cls,
        [](py::handle self, py::handle logType_, py::handle errCode_, py::handle taskName_, py::handle taskID_,
           py::handle shortMsg_, py::handle longMsg_, py::handle qvxBaseXcp_, py::handle cloneby_, py::handle xrn_) {
            FatalLog& f = fatal(self);
            f.bp = f.bx = f.cs = f.lx = py::none();
            const py::object N = py::none();
            if (!cloneby_.is_none() && (!py::isinstance(cloneby_, g_fatal_type) || !fatal(cloneby_).valid())) {
                report(ec::VFE_00431);
                return init_journal(self, N, N, N, N, N, N, N, true, N);
            }
            if (cloneby_.is_none()) {
                int lt = ld::kFtl;
                if (!ld::log_type_value(logType_, lt)) lt = ld::kFtl;
                if (std::abs(lt) == ld::kFtlSox && qvxBaseXcp_.is_none()) {
                    report(ec::VFE_00432);
                    return init_journal(self, N, N, N, N, N, N, N, true, N);
                }
            }
            init_journal(self, logType_, errCode_, taskName_, taskID_, shortMsg_, longMsg_, cloneby_, false, xrn_);
            if (!f.valid()) return;
            f.bp = py::bool_(true);
            if (!cloneby_.is_none()) {
                FatalLog& src = fatal(cloneby_);
                f.cs = src.cs;
                if (!src.bx.is_none()) f.bx = src.bx.attr("Clone")();
                return;
            }
            f.cs = capture_call_stack();
            if (std::abs(static_cast<int>(int_value(f.t))) == ld::kFtlSox)
                f.bx = py::reinterpret_borrow<py::object>(qvxBaseXcp_);
        },
        py::arg("logType_"), py::arg("errCode_") = py::none(), py::arg("taskName_") = py::none(),
        py::arg("taskID_") = py::none(), py::arg("shortMsg_") = py::none(), py::arg("longMsg_") = py::none(),
        py::arg("qvxBaseXcp_") = py::none(), py::arg("cloneby_") = py::none(), py::arg("xrn_") = py::none());
    cls.def_property_readonly("_logFaultEnclosedBy", [](const FatalLog& f) { return f.lx; });
    cls.def(
        "_Clone", [](py::handle self, py::handle b) { return clone_fatal(self, truth(b)); },
        py::arg("bCalledByLogXcp_") = false);
    cls.def("_IsEqual", &fatal_is_equal, py::arg("rhs_"));
    cls.def(
        "_SetLogFault", [](FatalLog& f, py::handle lf) { f.lx = py::reinterpret_borrow<py::object>(lf); },
        py::arg("logXcp_"));
    g_fatal_type.set(py::reinterpret_borrow<py::object>(cls));
}

}  // namespace

CallStackAhead::CallStackAhead(bool wanted) : saved_(t_stack_ahead) {
    rv::assert_gil_held();
    t_stack_ahead = wanted ? read_stack_entries().release().ptr() : nullptr;
}

CallStackAhead::~CallStackAhead() {
    rv::assert_gil_held();
    Py_XDECREF(t_stack_ahead);
    t_stack_ahead = saved_;
}

py::handle err_journal_type() { return loaded(g_err_type, kModule); }
py::handle fatal_log_type() { return loaded(g_fatal_type, kModule); }
py::handle err_journal_type_if_loaded() { return g_err_type.get(); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logitem");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    g_impact_type.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls").attr("_EErrorImpact"));
    bind_err_journal(m);
    bind_fatal_log(m);
}

}  // namespace rv::errjournal
