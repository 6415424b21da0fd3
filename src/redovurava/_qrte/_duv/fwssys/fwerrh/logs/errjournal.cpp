// Error log entries: the module redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal.
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/errjournal.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logitem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"

namespace rv::errjournal {
namespace {

namespace ld = rv::logdecls;
using logitem::LogItem;

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal";
// _EErrorImpact values: the first impact that counts, the two that a link to a failure-cause
// record gives, and the one a shared clean-up gives.
constexpr long long kByUserError = 3832, kNIByFrcLinkage = 3830, kNIByFrcLinkageDueAbortCmd = 3831,
                    kNIBySharedCleanup = 3829;

Kept g_err_type, g_fatal_type, g_impact_type;

/// _ErrJournal: an error entry with its error code, error impact and task instance. A shared
/// entry holds the impact mutex `mx` (a _Mutex handed in with the first impact, not owned):
/// the impact is read under it, and holders outside the entry take it with _LockInstance.
struct ErrJournal : LogItem {
    py::object ec = py::none(), impact = py::none(), tinst = py::none(), mx = py::none();

    /// _LockInstance: the impact mutex, taken by the calling thread (the caller gives it
    /// back), or None for an invalid or unshared entry.
    py::object lock_instance() {
        py::object m = mx;
        if (t.is_none() || m.is_none()) return py::none();
        lockresb::public_take(m, py::none());
        return m;
    }
    /// The impact as a number (-1: none), read under the impact mutex of a shared entry.
    long long impact_value() {
        py::object m = lock_instance();
        long long v = impact.is_none() ? -1 : int_value(impact);
        if (!m.is_none()) lockresb::public_give(m);
        return v;
    }

    py::object error_code(py::handle) override { return ec; }
    py::object error_impact(py::handle) override {
        py::object m = lock_instance();
        py::object v = impact;
        if (!m.is_none()) lockresb::public_give(m);
        return v;
    }
    py::object has_error_impact(py::handle) override {
        return py::bool_(!t.is_none() && impact_value() >= kByUserError);
    }
    py::object is_pending_resolution(py::handle self) override { return has_error_impact(self); }
    py::object has_no_error_impact(py::handle self) override {
        return py::bool_(t.is_none() || !truth(has_error_impact(self)));
    }
    py::object has_no_impact_by_frc_linkage(py::handle) override {
        if (t.is_none()) return py::bool_(false);
        const long long v = impact_value();
        return py::bool_(v == kNIByFrcLinkage || v == kNIByFrcLinkageDueAbortCmd);
    }
    py::object task_instance(py::handle) override { return tinst; }
    void cleanup(py::handle self) override {
        py::object o1 = std::move(ec), o2 = std::move(impact), o3 = std::move(tinst), o4 = std::move(mx);
        ec = impact = tinst = mx = py::none();
        LogItem::cleanup(self);
    }
    int traverse(visitproc visit, void* arg) {
        for (py::object* f : {&ec, &impact, &tinst, &mx}) Py_VISIT(f->ptr());
        return LogItem::traverse(visit, arg);
    }
    void clear() {
        py::object o1 = std::move(ec), o2 = std::move(impact), o3 = std::move(tinst), o4 = std::move(mx);
        ec = impact = tinst = mx = py::none();
        LogItem::clear();
    }
};

/// _FatalLog: a fatal entry; it names the log exception that encloses it (`lfx`) and keeps
/// the wrapped system exception that caused it (`sox`). Entry and log exception refer to
/// each other: both are visible to the cycle collector.
struct FatalLog : ErrJournal {
    py::object lfx = py::none(), sox = py::none();
    bool clone_ = false;
    bool permitted = true;  // clean-up permission: a shared entry is only marked when not permitted
    bool shared_marked = false;

    py::object is_clone(py::handle) override { return py::bool_(clone_); }
    py::object caused_by_system_exception(py::handle) override { return sox; }
    py::object nested_log_xcp(py::handle) override {
        static const Kept kNested = Kept::interned("_nestedLogXcp");
        return lfx.is_none() ? py::none() : py::object(lfx.attr(kNested.get()));
    }
    py::object clone(py::handle self) override;
    void set_cleanup_permission(py::handle, py::handle p) override { permitted = truth(p); }
    /// Released whatever its permission and sharing; the impact mutex of a shared entry is
    /// held meanwhile and given back through the reference taken here.
    void force_cleanup(py::handle self) override {
        if (t.is_none()) return;
        py::object m = lock_instance();
        try {
            if (!impact.is_none() && int_value(impact) != kNIBySharedCleanup)
                impact = g_impact_type.get()(py::int_(kNIBySharedCleanup));
            permitted = true;
            cleanup(self);
        } catch (...) {
            if (!m.is_none()) lockresb::public_give(m);
            throw;
        }
        if (!m.is_none()) lockresb::public_give(m);
    }
    void cleanup(py::handle self) override {
        if (!permitted) {
            shared_marked = true;
            return;
        }
        py::object o1 = std::move(lfx), o2 = std::move(sox);
        lfx = sox = py::none();
        ErrJournal::cleanup(self);
    }
    int traverse(visitproc visit, void* arg) {
        for (py::object* f : {&lfx, &sox}) Py_VISIT(f->ptr());
        return ErrJournal::traverse(visit, arg);
    }
    void clear() {
        py::object o1 = std::move(lfx), o2 = std::move(sox);
        lfx = sox = py::none();
        ErrJournal::clear();
    }
};

bool is_valid(py::handle entry) { return !entry.cast<LogItem&>().t.is_none(); }

/// The copy of a fatal entry (`_Clone`): through its log exception unless the log exception
/// asks; none for an invalid entry or a copy that came out invalid.
py::object clone_fatal(py::handle self, bool by_log_xcp) {
    FatalLog& f = self.cast<FatalLog&>();
    if (!is_valid(self)) return py::none();
    static const Kept kEntry = Kept::interned("_enclosedFatalEntry");
    if (!by_log_xcp && !f.lfx.is_none() && !py::object(f.lfx.attr(kEntry.get())).is_none()) {
        py::object c = f.lfx.attr("Clone")();
        return c.is_none() ? py::none() : py::object(c.attr(kEntry.get()));
    }
    py::object c = g_fatal_type.get()(f.t, py::arg("cloneby_") = self);
    if (!is_valid(c)) {
        c.attr("CleanUp")();
        return py::none();
    }
    return c;
}

py::object FatalLog::clone(py::handle self) { return clone_fatal(self, false); }

/// The constructor's work for both classes: a copy of `cloneby`, or a new entry.
template <class T>
void init_entry(py::handle self, py::handle log_type, py::handle err_code, py::handle task_name, py::handle task_id,
                py::handle short_msg, py::handle long_msg, py::handle cloneby, py::handle xrn) {
    T& e = self.cast<T&>();
    basetypes2::init_root(self);
    if (!cloneby.is_none() && !py::isinstance(cloneby, py::type::of<T>())) {
        logitem::init_item(self, e, log_type, task_name, task_id, short_msg, long_msg, cloneby, false, xrn, py::none());
        return;  // not an entry of this kind: refused by the entry itself
    }
    logitem::init_item(self, e, log_type, task_name, task_id, short_msg, long_msg, cloneby, false, xrn, py::none());
    if (!cloneby.is_none()) {
        const T& src = cloneby.cast<const T&>();
        e.ec = src.ec;
        e.impact = src.impact;
        e.tinst = src.tinst;
    } else {
        e.ec = py::reinterpret_borrow<py::object>(err_code);
    }
}

void bind_err_journal(py::module_& m) {
    auto cls =
        basetypes2::object_class<ErrJournal, LogItem>(m, "_ErrJournal", py::custom_type_setup([](PyHeapTypeObject* ht) {
                                                          basetypes2::object_type_setup<ErrJournal>(ht);
                                                          gc::type_setup<ErrJournal>(ht);
                                                      }));
    def_init(
        cls,
        [](py::handle self, py::handle logType_, py::handle errCode_, py::handle taskName_, py::handle taskID_,
           py::handle shortMsg_, py::handle longMsg_, py::handle cloneby_, py::handle xrn_) {
            init_entry<ErrJournal>(self, logType_, errCode_, taskName_, taskID_, shortMsg_, longMsg_, cloneby_, xrn_);
        },
        py::arg("logType_"), py::arg("errCode_") = py::none(), py::arg("taskName_") = py::none(),
        py::arg("taskID_") = py::none(), py::arg("shortMsg_") = py::none(), py::arg("longMsg_") = py::none(),
        py::arg("cloneby_") = py::none(), py::arg("xrn_") = py::none());
    cls.def(
        "_SetErrorImpact",
        [](ErrJournal& e, py::handle impact, py::handle mtx) {
            if (!mtx.is_none()) {
                if (!e.mx.is_none()) {
                    vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00426));
                    return;
                }
                e.mx = py::reinterpret_borrow<py::object>(mtx);
            }
            e.impact = py::reinterpret_borrow<py::object>(impact);
        },
        py::arg("errImpact_"), py::arg("mtxErrImpact_") = py::none());
    cls.def(
        "_UpdateErrorImpact",
        [](ErrJournal& e, py::handle impact) {
            static constexpr long long kByAbortCmd = 3834;
            if (!py::isinstance(impact, g_impact_type)) {
                vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00427));
                return;
            }
            if (e.impact.is_none()) {
                vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00428));
                return;
            }
            py::object m = e.lock_instance();  // read, rule and store under a shared entry's mutex
            const long long cur = int_value(e.impact), v = int_value(impact);
            if (cur == kNIByFrcLinkage) {
                // a linked entry keeps its no-impact value
            } else if ((v == kNIByFrcLinkage || v == kNIByFrcLinkageDueAbortCmd) && cur == kByAbortCmd) {
                e.impact = g_impact_type.get()(py::int_(kNIByFrcLinkageDueAbortCmd));
            } else {
                e.impact = py::reinterpret_borrow<py::object>(impact);
            }
            if (!m.is_none()) lockresb::public_give(m);
        },
        py::arg("errImpact_"));
    cls.def(
        "_SetTaskInstance",
        [](py::handle self, py::handle tskInst_) {
            ErrJournal& e = self.cast<ErrJournal&>();
            e.tinst = py::reinterpret_borrow<py::object>(tskInst_);
            if (tskInst_.is_none()) return;
            static const Kept kName = Kept::interned("dtaskName"), kUid = Kept::interned("dtaskUID");
            py::object name = getattr_or_none(tskInst_, kName.get()), uid = getattr_or_none(tskInst_, kUid.get());
            self.attr("_Adapt")(py::arg("taskName_") = name, py::arg("taskID_") = uid);
        },
        py::arg("tskInst_"));
    cls.def("_LockInstance", [](ErrJournal& e) { return e.lock_instance(); });
    cls.def_property_readonly("_isShared", [](const ErrJournal& e) { return !e.t.is_none() && !e.mx.is_none(); });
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
            init_entry<FatalLog>(self, logType_, errCode_, taskName_, taskID_, shortMsg_, longMsg_, cloneby_, xrn_);
            FatalLog& f = self.cast<FatalLog&>();
            if (f.t.is_none()) return;
            if (ld::group_of(static_cast<int>(int_value(f.t))) != ld::kFtl) {
                basetypes2::clean_up(self);  // no fatal type: the entry is invalid
                return;
            }
            const bool sox_type = std::abs(int_value(f.t)) == ld::kFtlSox;
            if (!cloneby_.is_none()) {
                f.clone_ = true;
                py::object src = cloneby_.cast<FatalLog&>().sox;
                if (sox_type && !src.is_none()) f.sox = src.attr("Clone")();
            } else if (sox_type) {
                f.sox = py::reinterpret_borrow<py::object>(qvxBaseXcp_);
            }
        },
        py::arg("logType_"), py::arg("errCode_") = py::none(), py::arg("taskName_") = py::none(),
        py::arg("taskID_") = py::none(), py::arg("shortMsg_") = py::none(), py::arg("longMsg_") = py::none(),
        py::arg("qvxBaseXcp_") = py::none(), py::arg("cloneby_") = py::none(), py::arg("xrn_") = py::none());
    cls.def(
        "_Clone", [](py::handle self, py::handle b) { return clone_fatal(self, truth(b)); },
        py::arg("bCalledByLogXcp_") = false);
    cls.def(
        "_SetLogFault", [](FatalLog& f, py::handle lf) { f.lfx = py::reinterpret_borrow<py::object>(lf); },
        py::arg("logXcp_"));
    cls.def_property_readonly("_logFaultEnclosedBy", [](const FatalLog& f) { return f.lfx; });
    cls.def_property_readonly("_isSharedCleanUpMarked", [](const FatalLog& f) { return f.shared_marked; });
    cls.def_static(
        "_IsEqual",
        [](py::handle a, py::handle b) {
            py::handle type = g_fatal_type;
            if (!py::isinstance(a, type) || !py::isinstance(b, type)) return false;
            if (a.is(b)) return true;
            // By unique id (a copy keeps it) and by whether a log exception encloses them; an
            // entry not booked yet has the invalid id and equals only itself.
            const FatalLog &fa = a.cast<const FatalLog&>(), &fb = b.cast<const FatalLog&>();
            if (fa.uid.is_none() || compare(fa.uid, py::int_(ld::kInvalidUniqueID), Py_EQ)) return false;
            return compare(fa.uid, fb.uid, Py_EQ) && fa.lfx.is_none() == fb.lfx.is_none();
        },
        py::arg("lhs_"), py::arg("rhs_"));
    g_fatal_type.set(py::reinterpret_borrow<py::object>(cls));
}

}  // namespace

py::handle fatal_log_type() { return loaded(g_fatal_type, kModule); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logitem");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    g_impact_type.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls").attr("_EErrorImpact"));
    bind_err_journal(m);
    bind_fatal_log(m);
}

}  // namespace rv::errjournal
