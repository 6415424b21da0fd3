// Process error handler: the module redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler.
//
// _PcErrorBin keeps one task's current error entry on behalf of an owner task, with clones
// of the first fatal entry it held; it borrows the owner's mutex (re-entrant: the owners
// take it around their own use of the bins) and answers insertions with a member of
// _PcErrorBin._EErrBinOpResult. _PcFEBinTable keeps one foreign bin per reporting task, in
// the order the tasks first reported, under the mutex its creator hands in (shared by all
// its bins). _PcFaultHandler owns its task's bin and, for a foreign-error listener, the
// table with its own mutex `__md`; it borrows the owner's data mutex `__ma`. Lock order:
// `__ma` before `__md`; the main service's store of foreign fatal errors is walked and
// emptied under the service's `_md`, taken inside `__ma` (its own update and the owner's
// callback run outside `_md`). Every take of a _Mutex releases the GIL while it blocks.
//
// Owner hooks (taskEmblem, isAborting, _ProcErrorHandlerCallback, _UpdateSFFEsPS,
// _GetStoredFFEsList and the three members named by text) are found by name on the owner.
// Entries are asked by name (tests and subclasses replace their queries); bins and tables
// are the module's own classes, called in C++.
#include "redovurava/_qrte/_duv/fwssys/fwerrh/pcfaulthandler.hpp"

#include <optional>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/errjournal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::pcfaulthandler {
namespace {

namespace bt2 = rv::basetypes2;

Kept g_type, g_cbid, g_mutex, g_is_xt_xcp, g_bin_type, g_table_type, g_result_type, g_result[6];

/// Values of _PcErrorBin._EErrBinOpResult.
enum BinResult : int {
    kOverwriteError = -4,
    kDuplicateInsertion = -3,
    kInvalidObject = -2,
    kImplError = -1,
    kSuccess = 0,
    kEntryAdded = 1,
};
bool failed(int r) { return r <= kImplError; }
py::object result(int r) { return py::reinterpret_borrow<py::object>(g_result[r + 4].get()); }

enum Cmd : int { kAbort = -1, kCancel = 0, kStop = 1, kContinue = 2 };
constexpr long long kByUserError = 3832;

struct Names {
    Kept emblem, uid, name, listener, is_core_main, is_fatal, no_impact, frc, pending, unique_id, is_invalid, is_clone,
        foreign, callback, cur_fe, lst_ffe, update_store, get_store, owner_md, clone, clean_up, force, short_msg,
        xr_number, impact, is_aborting, is_log, is_die, is_base;
};
const Names& nm() {
    static const Names n{Kept::interned("taskEmblem"),
                         Kept::interned("dtaskUID"),
                         Kept::interned("dtaskName"),
                         Kept::interned("hasForeignErrorListnerTaskRight"),
                         Kept::interned("isCoreMain"),
                         Kept::interned("isFatalError"),
                         Kept::interned("hasNoErrorImpact"),
                         Kept::interned("hasNoImpactByFrcLinkage"),
                         Kept::interned("isPendingResolution"),
                         Kept::interned("uniqueID"),
                         Kept::interned("isInvalid"),
                         Kept::interned("isClone"),
                         Kept::interned("IsForeignTaskError"),
                         Kept::interned("_ProcErrorHandlerCallback"),
                         Kept::interned("curFE_"),
                         Kept::interned("lstFFE_"),
                         Kept::interned("_UpdateSFFEsPS"),
                         Kept::interned("_GetStoredFFEsList"),
                         Kept::interned("_md"),
                         Kept::interned("Clone"),
                         Kept::interned("CleanUp"),
                         Kept::interned("_ForceCleanUp"),
                         Kept::interned("shortMessage"),
                         Kept::interned("xrNumber"),
                         Kept::interned("errorImpact"),
                         Kept::interned("isAborting"),
                         Kept::interned("_isLogXcp"),
                         Kept::interned("_isDieXcp"),
                         Kept::interned("isQvxBaseXcp")};
    return n;
}

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }
py::object text(tid::Id id) { return coretdbengine::get_text(id); }
py::object dash() { return basetypes::common_defines().attr("_CHAR_SIGN_DASH"); }

/// Whether `o` is an error entry (none can exist while errjournal is not loaded; it is not
/// loaded from here: modules that pass its names on load without it).
bool is_err_journal(py::handle o) {
    py::handle cls = errjournal::err_journal_type_if_loaded();
    return cls && !o.is_none() && py::isinstance(o, cls);
}
bool is_int(py::handle o) { return !o.is_none() && PyLong_Check(o.ptr()); }
py::object get(py::handle o, const Kept& name) { return getattr_or_none(o, name); }

using Hold = lockresb::ResourceHold;

// ---------------------------------------------------------------------------------------
// _PcErrorBin

/// _PcErrorBin's C++ part: current entry `b`, owner task id `ht` (None: invalid), bin task
/// id `bt`, borrowed mutex `ma`, first fatal error `f` and the clone `p` of a fatal first
/// entry (both owned clones).
struct ErrorBin : bt2::AbsSlotsObject {
    py::object b = py::none(), ht = py::none(), bt = py::none(), ma = py::none(), f = py::none(), p = py::none();
    bool valid() const { return !ht.is_none(); }
    bool foreign() const { return valid() && !compare(ht, bt, Py_EQ); }
};

// The C++ part of an instance of a kept class itself without the generic cast (every evaluation
// reads the bins): pyinternals::part_of_class.
using pyinternals::part_of_class;

ErrorBin& bin(py::handle o) { return part_of_class<ErrorBin>(o, g_bin_type); }

/// _PcErrorBin._IsRegistrableEE: whether the bin of `owner` (for the task `bin_tid`, or the
/// entry's own task when None) may hold `ee`; each refusal is reported.
bool is_registrable(py::handle owner, py::handle ee, py::handle bin_tid) {
    const Names& n = nm();
    if (ee.is_none() || !is_err_journal(ee) || !is_int(get(ee, n.unique_id))) {
        report(ec::VFE_00507);
        return false;
    }
    if (is(ee, n.is_clone) || is(ee, n.no_impact)) {
        report(ec::VFE_00507);
        return false;
    }
    py::object task = get(ee, n.uid);
    py::object bt = bin_tid.is_none() ? task : py::reinterpret_borrow<py::object>(bin_tid);
    if (!is_int(owner) || !is_int(bt)) {
        report(ec::VFE_00508);
        return false;
    }
    if (!compare(task, bt, Py_EQ)) {
        report(ec::VFE_00509);
        return false;
    }
    if (!truth(ee.attr(n.foreign.get())(owner))) return true;
    if (is(ee, n.pending)) return true;
    report(ec::VFE_00510);
    return false;
}

/// The pending-resolution check (with the bin's mutex held): an invalid current entry is
/// forgotten, a resolved one cleaned up (forced in a foreign bin).
void check_pending(ErrorBin& x) {
    lockresb::assert_held(x.ma);
    const Names& n = nm();
    if (x.b.is_none()) return;
    py::object e = x.b;
    if (is(e, n.is_invalid)) {
        x.b = py::none();
        return;
    }
    if (is(e, n.pending) || is(e, n.frc)) return;
    x.b = py::none();
    e.attr(x.foreign() ? n.force.get() : n.clean_up.get())();
}

py::object bin_current_error(ErrorBin& x) {
    if (!x.valid()) return py::none();
    Hold h(x.ma);
    check_pending(x);
    return x.b;
}

py::object bin_first_fatal(ErrorBin& x) {
    if (!x.valid()) return py::none();
    Hold h(x.ma);
    return x.f;
}

int bin_set_current(ErrorBin& x, py::handle entry, bool force) {
    if (!x.valid()) return kInvalidObject;
    if (!is_registrable(x.ht, entry, x.bt)) return kImplError;
    const Names& n = nm();
    Hold h(x.ma);
    check_pending(x);
    int r = kEntryAdded;
    if (!x.b.is_none()) {
        if (compare(get(x.b, n.unique_id), get(entry, n.unique_id), Py_EQ)) {
            r = kDuplicateInsertion;
        } else if (!force) {
            r = kOverwriteError;
        } else {
            py::object old = std::move(x.b);
            x.b = py::none();
            old.attr(n.clean_up.get())();
        }
    }
    if (failed(r)) return r;
    x.b = py::reinterpret_borrow<py::object>(entry);
    if (x.f.is_none() && is(entry, n.is_fatal)) x.f = entry.attr(n.clone.get())();
    return r;
}

void bin_init(py::handle self, py::handle owner, py::handle bin_tid, py::handle ma, py::handle entry) {
    bt2::init_root(self);
    ErrorBin& x = bin(self);
    x.b = x.ht = x.bt = x.ma = x.f = x.p = py::none();
    if (!is_registrable(owner, entry, bin_tid)) return bt2::clean_up(self);
    Hold h(py::reinterpret_borrow<py::object>(ma));
    x.b = py::reinterpret_borrow<py::object>(entry);
    x.bt = py::reinterpret_borrow<py::object>(bin_tid);
    x.ht = py::reinterpret_borrow<py::object>(owner);
    x.ma = py::reinterpret_borrow<py::object>(ma);
    if (is(entry, nm().is_fatal)) {
        x.f = entry.attr(nm().clone.get())();
        x.p = entry.attr(nm().clone.get())();
    }
}

void bin_clean_up(ErrorBin& x) {
    if (!x.valid()) return;
    const Names& n = nm();
    Hold h(x.ma);
    const bool foreign = x.foreign();
    if (!x.b.is_none()) x.b.attr(foreign ? n.force.get() : n.clean_up.get())();
    if (!x.f.is_none()) x.f.attr(n.clean_up.get())();
    if (!x.p.is_none()) x.p.attr(n.clean_up.get())();
    py::object o1 = std::move(x.b), o2 = std::move(x.f), o3 = std::move(x.p), o4 = std::move(x.bt),
               o5 = std::move(x.ht), o6 = std::move(x.ma);
    x.b = x.f = x.p = x.bt = x.ht = x.ma = py::none();
}

/// The text of an entry in a bin: unique id and execution-unit number (or "-").
py::object entry_text(tid::Id id, py::handle e) {
    py::object xrn = get(e, nm().xr_number);
    return text(tid::ePcErrorBin_ToString_07)
        .attr("format")(text(id).attr("format")(get(e, nm().unique_id), xrn.is_none() ? dash() : xrn));
}

py::object bin_to_string(ErrorBin& x) {
    if (!x.valid()) return py::none();
    Hold h(x.ma);
    check_pending(x);
    py::object s = basetypes::common_defines().attr("_STR_EMPTY");
    if (x.foreign()) s = s + text(tid::ePcErrorBin_ToString_01).attr("format")(x.ht);
    s = s + text(tid::ePcErrorBin_ToString_02).attr("format")(x.bt);
    if (!x.p.is_none()) s = s + entry_text(tid::ePcErrorBin_ToString_03, x.p);
    py::object first = bin_first_fatal(x);
    if (!first.is_none()) s = s + entry_text(tid::ePcErrorBin_ToString_04, first);
    if (x.b.is_none())
        s = s + text(tid::ePcErrorBin_ToString_06);
    else
        s = s + entry_text(tid::ePcErrorBin_ToString_05, x.b);
    return s;
}

void bind_bin(py::module_& m) {
    auto cls = bt2::object_class<ErrorBin, bt2::AbsSlotsObject>(m, "_PcErrorBin");
    g_result_type.set(
        ClassBuilder(cls, "_EErrBinOpResult", basetypes::fw_int_enum())
            .member("eErrBinOpResultOverwriteError", kOverwriteError)
            .member("eErrBinOpResultDuplicateInsertion", kDuplicateInsertion)
            .member("eErrBinOpResultInvalidObject", kInvalidObject)
            .member("eErrBinOpResultImplError", kImplError)
            .member("eErrBinOpResultSuccess", kSuccess)
            .member("eErrBinOpResultEntryAdded", kEntryAdded)
            .def_property_readonly("isErrBinOpResultSuccess", [](py::handle s) { return int_value(s) > kImplError; })
            .def_property_readonly("isErrBinOpResultFailed", [](py::handle s) { return int_value(s) <= kImplError; })
            .def_property_readonly("isErrBinOpResultDuplicateInsertionError",
                                   [](py::handle s) { return int_value(s) == kDuplicateInsertion; })
            .unique()
            .finish());
    for (int r = kOverwriteError; r <= kEntryAdded; ++r) g_result[r + 4].set(g_result_type.get()(r));
    def_init(cls, &bin_init, py::arg("ownerTID_"), py::arg("binTID_"), py::arg("ma_"), py::arg("errorEntry_"));
    cls.def_property_readonly("isForeignBin", [](ErrorBin& x) { return x.foreign(); })
        .def_property_readonly("ownerTaskID", [](ErrorBin& x) { return x.ht; })
        .def_property_readonly("binTaskID", [](ErrorBin& x) { return x.bt; })
        .def_property_readonly("firstFatalError", &bin_first_fatal)
        .def_property_readonly("currentError", &bin_current_error)
        .def(
            "SetCurrentError",
            [](ErrorBin& x, py::handle e, py::handle f) { return result(bin_set_current(x, e, truth(f))); },
            py::arg("errorEntry_"), py::arg("bForce_") = false)
        .def("ClearCurError",
             [](ErrorBin& x) {
                 if (!x.valid()) return;
                 Hold h(x.ma);
                 check_pending(x);
             })
        .def_static("_IsRegistrableEE", &is_registrable, py::arg("ownerTID_"), py::arg("ee_"),
                    py::arg("binTID_") = py::none())
        .def("_ToString", &bin_to_string)
        .def("_CleanUp", &bin_clean_up);
    g_bin_type.set(cls);
}

// ---------------------------------------------------------------------------------------
// _PcFEBinTable

/// _PcFEBinTable's C++ part: the bins by foreign task id (a dict, insertion-ordered; None
/// until the first bin), the owner task id `ht` (None: invalid) and the borrowed mutex.
struct FEBinTable : bt2::AbsSlotsObject {
    py::object t = py::none(), ht = py::none(), ma = py::none();
    bool valid() const { return !ht.is_none(); }
};

FEBinTable& table(py::handle o) { return part_of_class<FEBinTable>(o, g_table_type); }

void table_init(py::handle self, py::handle owner, py::handle ma) {
    bt2::init_root(self);
    FEBinTable& x = table(self);
    x.t = x.ht = x.ma = py::none();
    if (!is_int(owner)) {
        bt2::clean_up(self);
        return report(ec::VFE_00511);
    }
    if (ma.is_none() || !py::isinstance(ma, g_mutex)) {
        bt2::clean_up(self);
        return report(ec::VFE_00512);
    }
    x.ht = py::reinterpret_borrow<py::object>(owner);
    x.ma = py::reinterpret_borrow<py::object>(ma);
}

py::ssize_t table_size(FEBinTable& x) {
    if (!x.valid()) return 0;
    Hold h(x.ma);
    return x.t.is_none() ? 0 : static_cast<py::ssize_t>(py::len(x.t));
}

int table_add(FEBinTable& x, py::handle fee, bool force) {
    int r;
    if (!x.valid()) {
        r = kInvalidObject;
    } else if (!is_registrable(x.ht, fee, py::none())) {
        r = kImplError;
    } else if (compare(get(fee, nm().uid), x.ht, Py_EQ)) {
        report(ec::VFE_00513);
        r = kImplError;
    } else {
        Hold h(x.ma);
        py::object key = get(fee, nm().uid);
        py::object live = py::none();
        if (!x.t.is_none()) {
            py::dict t = x.t;
            if (t.contains(key)) {
                py::object found = t[key];
                if (bin_current_error(bin(found)).is_none()) {
                    bt2::clean_up(found);
                    PyDict_DelItem(t.ptr(), key.ptr());
                } else {
                    live = found;
                }
            }
        }
        if (!live.is_none()) {
            r = bin_set_current(bin(live), fee, force);
        } else {
            py::object nb = g_bin_type.get()(x.ht, key, x.ma, fee);
            if (bin(nb).ht.is_none()) {
                bt2::clean_up(nb);
                r = kImplError;
            } else {
                if (x.t.is_none()) x.t = py::dict();
                py::dict t = x.t;
                t[bin(nb).bt] = nb;
                r = kEntryAdded;
            }
        }
    }
    if (failed(r)) report(ec::VFE_00514);
    return r;
}

py::object table_pending(FEBinTable& x, bool fatal_only) {
    if (!x.valid()) return py::none();
    const Names& n = nm();
    Hold h(x.ma);
    if (x.t.is_none()) return py::none();
    py::dict t = x.t;
    py::list keys(t.attr("keys")());
    py::list out;
    for (py::handle key : keys) {
        if (!t.contains(key)) continue;
        py::object b = t[key];
        py::object e = bin_current_error(bin(b));
        if (e.is_none()) {
            PyDict_DelItem(t.ptr(), key.ptr());
            bt2::clean_up(b);
        } else if (is(e, n.is_fatal) || (!fatal_only && is(e, n.frc))) {
            out.append(e);
        }
    }
    if (out.empty()) return py::none();
    return std::move(out);
}

void table_clean_up(FEBinTable& x) {
    if (!x.valid()) return;
    Hold h(x.ma);
    if (!x.t.is_none()) {
        py::dict t = x.t;
        py::list keys(t.attr("keys")());
        for (py::handle key : keys) {
            py::object b = t.attr("pop")(key);
            bt2::clean_up(b);
        }
        t.clear();
    }
    py::object o1 = std::move(x.t), o2 = std::move(x.ht), o3 = std::move(x.ma);
    x.t = x.ht = x.ma = py::none();
}

void bind_table(py::module_& m) {
    auto cls = bt2::object_class<FEBinTable, bt2::AbsSlotsObject>(m, "_PcFEBinTable");
    def_init(cls, &table_init, py::arg("ownerTID_"), py::arg("ma_"));
    cls.def_property_readonly("isEmpty", [](FEBinTable& x) { return table_size(x) == 0; })
        .def_property_readonly("ownerTaskID", [](FEBinTable& x) { return x.ht; })
        .def_property_readonly("feeBinTableSize", [](FEBinTable& x) { return table_size(x); })
        .def(
            "AddForeginErrorEntry",
            [](FEBinTable& x, py::handle fee, py::handle f) { return result(table_add(x, fee, truth(f))); },
            py::arg("fee_"), py::arg("bForce_") = false)
        .def(
            "GetAllPending", [](FEBinTable& x, py::handle f) { return table_pending(x, truth(f)); },
            py::arg("bFatalErrorsOnly_") = true)
        .def("_ToString",
             [](FEBinTable& x) -> py::object {
                 if (!x.valid()) return py::none();
                 return text(tid::eMisc_Shared_FmtStr_030).attr("format")(x.ht, table_size(x));
             })
        .def("_CleanUp", &table_clean_up);
    cls.def_property_readonly(mangle("_PcFEBinTable", "__isInvalid").c_str(), [](FEBinTable& x) { return !x.valid(); });
    g_table_type.set(cls);
}

// ---------------------------------------------------------------------------------------
// _PcFaultHandler

PcFaultHandler& part(py::handle self) {
    // Instances of the handler class and its subclasses (the runnable, the framework tasks and
    // their Python subclasses) without the generic cast's type look-up.
    if (g_type && PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(g_type.ptr()))) {
        // A subclass's instance (the usual owner) through the up-casts, this class's directly.
        if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(g_type.ptr()))
            if (auto* h = pyinternals::base_part_or_null<PcFaultHandler>(self.ptr())) return *h;
        if (auto* h = pyinternals::part_or_null<PcFaultHandler>(self.ptr())) return *h;
        if (auto* h = pyinternals::base_part_or_null<PcFaultHandler>(self.ptr())) return *h;
    }
    return self.cast<PcFaultHandler&>();
}

py::object member_by_text(py::handle owner, tid::Id id) { return getattr_or_none(owner, text(id)); }

/// The owner queries of the subclasses' modules, each set registered once at its module's
/// load; read with the GIL. A query asks them in that order until one answers.
constexpr int kMaxOwnerQueries = 4;
OwnerQueries g_owners[kMaxOwnerQueries];
int g_owner_count = 0;

/// The first answer of query `q` of a registered set for `self`; a null object when none answers.
py::object ask_owners(py::object (*OwnerQueries::*q)(py::handle), py::handle self) {
    for (int i = 0; i < g_owner_count; ++i)
        if (auto f = g_owners[i].*q)
            if (py::object v = f(self)) return v;
    return py::object();
}

py::object emblem_of(py::handle self, PcFaultHandler& h) {
    if (h.ma.is_none()) return py::none();
    if (py::object e = ask_owners(&OwnerQueries::emblem, self)) return e;
    return get(self, nm().emblem);
}
py::object my_emblem(py::handle self) { return emblem_of(self, part(self)); }
bool owner_aborting(py::handle self) {
    for (int i = 0; i < g_owner_count; ++i)
        if (g_owners[i].aborting) {
            const int a = g_owners[i].aborting(self);
            if (a >= 0) return a != 0;
        }
    return is(self, nm().is_aborting);
}

/// The owner's emblem and aborting answer from the first registered set that gives both; false
/// when none does (each is then asked on its own).
bool owner_emblem_aborting(py::handle self, py::object& emblem, bool& aborting) {
    for (int i = 0; i < g_owner_count; ++i)
        if (g_owners[i].emblem_aborting && g_owners[i].emblem_aborting(self, emblem, aborting)) return true;
    return false;
}

py::object my_unique_name(py::handle self) {
    py::object e = my_emblem(self);
    if (!e.is_none()) return get(e, nm().name);
    return py::type::handle_of(self).attr("__name__");
}

/// A member the owner's class answers through query `q` (an exact engine task's), else by name.
py::object owner_member(py::handle self, py::object (*OwnerQueries::*q)(py::handle), tid::Id id) {
    if (py::object v = ask_owners(q, self)) return v;
    return member_by_text(self, id);
}

void set_up_part(py::handle self, py::handle ma_, PcFaultHandler& h) {
    if (!h.ma.is_none()) report(ec::VFE_00498);
    if (!basekit::is_instance(ma_, g_mutex, true)) return;
    py::object xr = member_by_text(self, tid::ePreDefinedMethod_XRNumber);
    py::object emblem = owner_member(self, &OwnerQueries::setup_emblem, tid::ePreDefinedMethod_TaskEmblem);
    py::object err = owner_member(self, &OwnerQueries::setup_error, tid::ePreDefinedMethod_TaskError);
    if (emblem.is_none()) return report(ec::VFE_00499);
    if (err.is_none()) return report(ec::VFE_00500);
    if (xr.is_none()) return report(ec::VFE_00501);
    py::object tbl = py::none(), md = py::none();
    if (is(emblem, nm().listener)) {
        md = lockres::new_mutex(lockorder::Rank::fault_table);
        tbl = g_table_type.get()(get(emblem, nm().uid), md);
        if (table(tbl).ht.is_none()) {
            bt2::clean_up(tbl);
            bt2::clean_up(md);
            return;
        }
    }
    h.fb = tbl;
    h.md = md;
    h.ma = py::reinterpret_borrow<py::object>(ma_);
}

void set_up(py::handle self, py::handle ma_) { set_up_part(self, ma_, part(self)); }

py::object foreign_listener(py::handle self, PcFaultHandler& h) {
    if (h.ma.is_none()) return py::none();
    return py::bool_(is(emblem_of(self, h), nm().listener));
}

/// __SetOwnErrorEntry: the entry becomes the own bin's current error (the caller holds `ma`).
int set_own_entry(py::handle self, py::handle entry, bool force) {
    PcFaultHandler& h = part(self);
    lockresb::assert_held(h.ma);
    if (is(entry, nm().is_invalid)) return kInvalidObject;
    if (h.b.is_none()) {
        py::object uid = get(entry, nm().uid);
        py::object nb = g_bin_type.get()(uid, uid, h.ma, entry);
        if (bin(nb).b.is_none()) {
            bt2::clean_up(nb);
            return kInvalidObject;
        }
        h.b = nb;
        return kSuccess;
    }
    return bin_set_current(bin(h.b), entry, force);
}

py::object cur_own_error(py::handle self) {
    PcFaultHandler& h = part(self);
    if (h.ma.is_none()) return py::none();
    Hold hold(h.ma);
    py::object e = h.b.is_none() ? py::none() : bin_current_error(bin(h.b));
    if (!e.is_none() && is(e, nm().frc)) return py::none();
    return e;
}

bool is_keyboard_interrupt(py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

bool add_error(py::handle self, py::handle entry) {
    PcFaultHandler& h = part(self);
    const Names& n = nm();
    int r;
    try {
        if (h.ma.is_none()) {
            r = kInvalidObject;
        } else if (!is_err_journal(entry)) {
            r = kImplError;
        } else if (is(entry, n.is_invalid) || is(entry, n.no_impact)) {
            r = kSuccess;
        } else {
            py::object uid = get(my_emblem(self), n.uid);
            if (truth(entry.attr(n.foreign.get())(uid))) {
                py::object md = h.md;
                if (md.is_none()) throw std::runtime_error("no foreign-error mutex");
                Hold hold(md);
                if (h.fb.is_none()) {
                    report(ec::VFE_00502);
                    r = kImplError;
                } else {
                    r = table_add(table(h.fb), entry, false);
                }
            } else {
                Hold hold(h.ma);
                r = set_own_entry(self, entry, false);
            }
        }
    } catch (py::error_already_set& e) {
        if (!is_keyboard_interrupt(e)) {
            report(ec::VFE_00968);
            return false;
        }
        e.restore();
        PyErr_Clear();
        py::object mid =
            text(tid::eLogMsg_PcFaultHandler_TID_002).attr("format")(get(entry, n.unique_id), get(entry, n.short_msg));
        py::object msg = text(tid::eMisc_Shared_KeyboardInterrupt).attr("format")(get(my_emblem(self), n.name), mid);
        ssyscommons::book_kbi(msg);
        return false;
    } catch (std::exception&) {
        report(ec::VFE_00968);
        return false;
    }
    return r > kImplError || r == kDuplicateInsertion;
}

py::object callback(py::handle self, CallbackID id, const Kept& key, py::handle value) {
    PyObject* args[] = {self.ptr(), callback_id(id).release().ptr(), value.ptr()};
    py::object cbid = py::reinterpret_steal<py::object>(args[1]);
    py::object names = py::make_tuple(key.get());
    py::object meth = self.attr(nm().callback.get());
    PyObject* r = PyObject_Vectorcall(meth.ptr(), args + 1, 1, names.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// The lifecycle-client queries of the handler that the error evaluation asks: the client's C++
/// answer while the owner keeps the query as the handler was bound with it (its subclasses, the
/// tasks and runnables, included), else the replacement, called by name.
enum LcQuery { kQDelegateSet, kQAnyFailure, kQModeShutdown };
rv::NativeMembers g_members("_PcFaultHandler",
                            {"_PcIsLcDelegateSet", "_PcHasLcAnyFailureState", "_PcIsLcDelegateModeShutdown"});

/// Query `q` of the owner `self`; `all_own`: the owner keeps all three (asked once per
/// evaluation), else each is asked on its own.
bool lc_query(py::handle self, PcFaultHandler& h, LcQuery q, bool all_own) {
    if (all_own || g_members.keeps(self, rv::NativeMembers::bit(q))) {
        return q == kQDelegateSet  ? h.is_set()
               : q == kQAnyFailure ? h.has_any_failure()
                                   : h.is_delegate_mode_shutdown();
    }
    static const Kept kNames[3] = {Kept::interned("_PcIsLcDelegateSet"), Kept::interned("_PcHasLcAnyFailureState"),
                                   Kept::interned("_PcIsLcDelegateModeShutdown")};
    return truth(self.attr(kNames[q].get())());
}

py::object abort_cmd() { return basetypes::exec_cmd(kAbort); }
/// _EExecutionCmdID.MapExecState2ExecCmdID for the owner, its queries read with kept names.
py::object mapped(py::handle self) {
    static const Kept kInvalid = Kept::interned("_isInvalid"), kCease = Kept::interned("_isInLcCeaseMode"),
                      kTlb = Kept::interned("_lcCeaseTLB"), kEnding = Kept::interned("_isEndingCease"),
                      kRunning = Kept::interned("isRunning"), kFailed = Kept::interned("isFailed"),
                      kCanceling = Kept::interned("isCanceling");
    if (self.is_none()) return basetypes::exec_cmd(kAbort);
    if (py::object c = ask_owners(&OwnerQueries::mapped, self)) return c;
    if (is(self, kInvalid)) return basetypes::exec_cmd(kAbort);
    if (is(self, kCease)) {
        py::object tlb = get(self, kTlb);
        return basetypes::exec_cmd(!tlb.is_none() && is(tlb, kEnding) ? kAbort : kStop);
    }
    if (is(self, kRunning)) return basetypes::exec_cmd(kContinue);
    if (is(self, nm().is_aborting) || is(self, kFailed)) return basetypes::exec_cmd(kAbort);
    return basetypes::exec_cmd(is(self, kCanceling) ? kCancel : kStop);
}

/// The comparison of the pending foreign fatal errors with the owner's store of those it was
/// told of already. The store is walked and emptied under the owner's `_md`; the owner's
/// update of the store and its callback run outside it.
py::object compare_with_store(py::handle self, py::handle pending) {
    const Names& n = nm();
    self.attr(n.update_store.get())();
    bool tell = false;
    // The owner's members are asked before its mutex is taken; the store is walked under it.
    py::object md = get(self, n.owner_md);
    py::object store = self.attr(n.get_store.get())();
    {
        Hold hold(md);
        const py::ssize_t count = store.is_none() ? 0 : static_cast<py::ssize_t>(py::len(store));
        if (pending.is_none()) {
            if (count > 0) {
                store.attr("clear")();
                tell = true;
            }
        } else {
            bool same = count > 0 && static_cast<py::ssize_t>(py::len(pending)) == count;
            for (py::ssize_t i = 0; same && i < count; ++i) {
                py::object stored = store[py::int_(i)];
                if (!is(stored, n.pending)) {
                    same = false;
                    break;
                }
                py::object uid = get(stored, n.unique_id);
                same = false;
                for (py::handle p : pending)
                    if (compare(get(p, n.unique_id), uid, Py_EQ)) {
                        same = true;
                        break;
                    }
            }
            if (!same) {
                if (count > 0) store.attr("clear")();
                tell = true;
            }
        }
    }
    if (!tell) return mapped(self);
    return callback(self, kProcessObservedForeignFatalErrors, n.lst_ffe, pending);
}

py::object eval_errors(py::handle self, PcFaultHandler& h, bool fe_only, const OwnerAnswers* known = nullptr) {
    // (the names are read only where a path below asks by name)
    // The owner's state mapping: from the caller's answers where it gave them.
    auto map = [&] { return known ? known->mapped(known->ctx) : mapped(self); };
    py::object ma = h.ma;
    if (ma.is_none()) return abort_cmd();
    // Nothing recorded (no foreign-error table, no own bin holding a current entry) while nobody
    // else holds the owner's mutex: what the mutex guards reads empty now as under a take and give
    // at this instant (it is written under the mutex and the GIL), and nothing below reads it
    // again, so the evaluation runs without taking it. Every callback's evaluation asks this.
    const bool nothing_recorded = h.fb.is_none() && (h.b.is_none() || !bin(h.b).valid() || bin(h.b).b.is_none()) &&
                                  lockresb::mutex_uncontended(ma);
    // The owner's and its lifecycle proxy's answers are asked before the owner's mutex is taken:
    // a replaced member or a proxy double runs application code (docs/lock-order.md).
    py::object emblem;
    bool aborting = false;
    const bool known_read = known && known->emblem_aborting(known->ctx, nothing_recorded, emblem, aborting);
    if (!known_read && !owner_emblem_aborting(self, emblem, aborting)) {
        emblem = emblem_of(self, h);
        aborting = h.ma.is_none() || owner_aborting(self);
    }
    // The owner's table answered for the lifecycle queries where nothing waited or ran since.
    const bool all_own =
        (known_read && nothing_recorded && known->keeps_lc_queries) || g_members.keeps(self, g_members.all());
    const bool invalid_pxy = !(all_own ? h.is_set() : lc_query(self, h, kQDelegateSet, false));
    const bool invalid_badge = emblem.is_none();
    bool some_failure = false, pxy_unavailable = false;
    if (all_own) {
        h.failure_then_shutdown(some_failure, pxy_unavailable,
                                known_read && nothing_recorded ? known->failure : nullptr);
    } else {
        some_failure = lc_query(self, h, kQAnyFailure, all_own);
        pxy_unavailable = lc_query(self, h, kQModeShutdown, all_own);
    }
    if (invalid_badge || invalid_pxy || aborting || pxy_unavailable) {
        auto word = [](bool b) { return b ? "True" : "False"; };
        py::print(py::str("[EHdl][{}] _bInvalidBadge={}, _bInvalidPxy={}, _bAborting={}, _bPxyUnavailable={}")
                      .format(my_unique_name(self), word(invalid_badge), word(invalid_pxy), word(aborting),
                              word(pxy_unavailable)));
        report(ec::VFE_00488);
        py::object msg = text(tid::eLogMsg_PcFaultHandler_TID_001).attr("format")(my_unique_name(self));
        py::object entry = logfront::create_log_impl_error_ec(coreerrorcodes::code(ec::FE_00025), msg);
        return callback(self, kAbortTaskDueToUnexpectedCall, nm().cur_fe, entry);
    }
    if (some_failure) return map();
    // What the mutex guards is read under it (the engine's own bins and table); the owner's
    // mapping, its store and its callbacks are asked once it is given back.
    const Names& n = nm();
    py::object pending;  // the foreign table's pending errors (null: not read, nothing recorded)
    py::object cur;      // the own bin's current error (null: not read)
    bool own_empty = true, lc_failure = false;
    if (!nothing_recorded) {
        Hold hold(ma);
        if (!h.fb.is_none() && !h.md.is_none()) {
            Hold fe_hold(h.md);
            pending = table_pending(table(h.fb), true);
        }
        own_empty = h.ma.is_none() || h.b.is_none() || bin_current_error(bin(h.b)).is_none();
        if (!own_empty && !fe_only) {
            cur = bin_current_error(bin(h.b));
            py::object imp = cur.is_none() ? py::none() : get(cur, n.impact);
            lc_failure = !imp.is_none() && int_value(imp) > kByUserError;
            if (!lc_failure && !h.b.is_none()) {
                ErrorBin& x = bin(h.b);
                if (x.valid()) {
                    Hold bin_hold(x.ma);
                    check_pending(x);
                }
            }
        }
    }
    if (own_empty && (!pending || pending.is_none() || py::len(pending) == 0)) return map();
    if (!pending) pending = py::none();
    if (!own_empty && !fe_only) {
        if (lc_failure) {
            // The owner's callback notifies the lifecycle of the failure, which may start the
            // coordinated stop of every task: it runs with this handler's mutex (its owner's data
            // mutex) given back, as the engine's lock order asks (docs/lock-order.md).
            const CallbackID id = is(emblem, n.is_core_main) ? kProcessCoreMainLcFailure : kAbortTaskDueToLcFailure;
            return callback(self, id, n.cur_fe, cur);
        }
        return map();
    }
    if (!is(emblem, n.listener)) {
        report(ec::VFE_00489);
        return abort_cmd();
    }
    py::object store = self.attr(n.get_store.get())();
    if (store.is_none()) {
        report(ec::VFE_00490);
        return abort_cmd();
    }
    if (!pending.is_none() || py::len(store) > 0) return compare_with_store(self, pending);
    return map();
}

/// _ProcUnhandledXcp: a framework base exception that escaped a callback is reported as
/// unhandled (FE_00018) and answers true; the other kinds are checked against the task's
/// current own error.
bool proc_unhandled_xcp(py::handle self, py::handle xcp_) {
    const Names& n = nm();
    if (part(self).ma.is_none()) return false;
    // The public task exception holds the engine's facade rather than deriving from a root.
    const bool xt = truth(g_is_xt_xcp.get()(xcp_));
    if (!xt && !py::isinstance(xcp_, qvxexception::root_base())) {
        report(ec::VFE_00491);
        return false;
    }
    const bool fw = !xt && py::isinstance(xcp_, qvxexception::qvx_exception());
    if (!xt && !fw) {
        report(ec::VFE_00492);
        return false;
    }
    const bool base = fw && is(xcp_, n.is_base);
    if (fw && !base && !is(xcp_, n.is_log) && !is(xcp_, n.is_die)) {
        report(ec::VFE_00493);
        return false;
    }
    py::object err_id;
    if (xt) {
        py::object entry = logfront::get_current_xtask_error_entry(get(xcp_, n.unique_id));
        if (entry.is_none()) {
            report(ec::VFE_00494);
            return false;
        }
        err_id = get(entry, n.unique_id);
    } else {
        err_id = get(xcp_, n.unique_id);
    }
    if (base) {
        logfront::log_unhandled_qvx_base_xcp_ec(coreerrorcodes::code(ec::FE_00018), xcp_);
        return true;
    }
    py::object cur = cur_own_error(self);
    if (fw && !compare(get(xcp_, n.uid), get(my_emblem(self), n.uid), Py_EQ)) {
        report(ec::VFE_00495);
    } else if (cur.is_none()) {
        report(ec::VFE_00496);
    } else if (!compare(get(cur, n.unique_id), err_id, Py_EQ) && !is(cur, n.is_fatal)) {
        report(ec::VFE_00497);
    }
    return false;
}

py::object handler_to_string(py::handle self) {
    PcFaultHandler& h = part(self);
    if (h.ma.is_none()) return py::none();
    Hold hold(h.ma);
    py::object bin_text = h.b.is_none() ? dash() : py::object(h.b.attr("ToString")());
    py::object s = text(tid::ePcFaultHandler_ToString_01).attr("format")(get(my_emblem(self), nm().name), bin_text);
    if (!h.fb.is_none()) s = s + text(tid::ePcFaultHandler_ToString_02).attr("format")(h.fb.attr("ToString")());
    return s;
}

void bind_ids(py::module_& m) {
    g_cbid.set(ClassBuilder(m, "_EPcFaultHandlerCBID", basetypes::fw_int_enum())
                   .member("eAbortTaskDueToUnexpectedCall", kAbortTaskDueToUnexpectedCall)
                   .member("eProcessCoreMainLcFailure", kProcessCoreMainLcFailure)
                   .member("eProcessObservedForeignFatalErrors", kProcessObservedForeignFatalErrors)
                   .member("eAbortTaskDueToLcFailure", kAbortTaskDueToLcFailure)
                   .unique()
                   .finish());
}

void bind_handler(py::module_& m) {
    using lcdelegateclient::LcDelegateClient;
    auto cls = bt2::object_class<PcFaultHandler, LcDelegateClient>(m, "_PcFaultHandler");
    def_init(cls, [](py::handle self) { init_handler(self); });
    const py::object N = py::none();
    cls.def(
           "_ProcErrorHandlerCallback",
           [](py::handle, py::handle, py::handle, py::handle) {
               report(ec::VFE_00487);
               return abort_cmd();
           },
           py::arg("cbID_"), py::arg("curFE_") = N, py::arg("lstFFE_") = N)
        .def_property_readonly("_isForeignErrorListener",
                               [](py::handle self) -> py::object { return foreign_listener(self, part(self)); })
        .def_property_readonly("_curOwnError", &cur_own_error)
        .def("_AddError", &add_error, py::arg("euEEntry_"))
        .def("_ProcUnhandledXcp", &proc_unhandled_xcp, py::arg("xcp_"))
        .def("_SetUpPcEH", &set_up, py::arg("ma_"))
        .def("_ToString", &handler_to_string)
        .def("_CleanUp", [](PcFaultHandler& h) { h.clean_up(); });
    // The private fields, readable and writable under their private names as slots are.
    cls.def_property(
        mangle("_PcFaultHandler", "__ma").c_str(), [](PcFaultHandler& h) { return h.ma; },
        [](PcFaultHandler& h, py::object v) { h.ma = std::move(v); });
    cls.def_property(
        mangle("_PcFaultHandler", "__md").c_str(), [](PcFaultHandler& h) { return h.md; },
        [](PcFaultHandler& h, py::object v) { h.md = std::move(v); });
    cls.def_property(
        mangle("_PcFaultHandler", "__b").c_str(), [](PcFaultHandler& h) { return h.b; },
        [](PcFaultHandler& h, py::object v) { h.b = std::move(v); });
    cls.def_property(
        mangle("_PcFaultHandler", "__fb").c_str(), [](PcFaultHandler& h) { return h.fb; },
        [](PcFaultHandler& h, py::object v) { h.fb = std::move(v); });
    cls.def_property_readonly(mangle("_PcFaultHandler", "__myTaskEmblem").c_str(), &my_emblem);
    cls.def_property_readonly(mangle("_PcFaultHandler", "__myUniqueName").c_str(), &my_unique_name);
    cls.def(
        mangle("_PcFaultHandler", "__SetOwnErrorEntry").c_str(),
        [](py::handle self, py::handle e, py::handle f) { return result(set_own_entry(self, e, truth(f))); },
        py::arg("ownErrorEntry_"), py::arg("bForceOperation_") = false);
    // _ProcErrors runs after every callback that answered Continue: a host function.
    static PyMethodDef proc_def = {
        "_ProcErrors",
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
            +[](PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) -> PyObject* {
                return c_entry([&] {
                    PyObject* fe = fastcall_arg("_ProcErrors", "bCheckForFEOnly_", args, nargs, kwnames, Py_False);
                    if (!fe) throw py::error_already_set();
                    return eval_errors(self, part(self), truth(fe)).release().ptr();
                });
            })),
        METH_FASTCALL | METH_KEYWORDS, "_ProcErrors(bCheckForFEOnly_=False)"};
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &proc_def);
    if (!descr) throw py::error_already_set();
    cls.attr("_ProcErrors") = py::reinterpret_steal<py::object>(descr);
    g_type.set(cls);
}

}  // namespace

void PcFaultHandler::clean_up() {
    rv::assert_gil_held();
    LcDelegateClient::clean_up();
    if (ma.is_none()) return;
    if (!fb.is_none()) {
        py::object t = std::move(fb);
        fb = py::none();
        bt2::clean_up(t);
    }
    if (!md.is_none()) {
        py::object m = std::move(md);
        md = py::none();
        bt2::clean_up(m);
    }
    if (!b.is_none()) {
        py::object x = std::move(b);
        b = py::none();
        bt2::clean_up(x);
    }
    ma = py::none();  // the owner's mutex: dropped, never cleaned up here
}

py::handle handler_type() { return loaded(g_type, "pcfaulthandler"); }

void set_up_handler(py::handle self, py::handle ma, PcFaultHandler& part) { set_up_part(self, ma, part); }
py::object is_foreign_error_listener(py::handle self, PcFaultHandler& part) { return foreign_listener(self, part); }

void init_handler(py::handle self, PcFaultHandler* p) {
    bt2::init_root(self);
    PcFaultHandler& h = p ? *p : part(self);
    h.b = h.fb = h.ma = h.md = py::none();
    lcdelegateclient::init_client(self, &h);
}
py::object proc_errors(py::handle self, bool fe_only) { return eval_errors(self, part(self), fe_only); }
py::object proc_errors(py::handle self, PcFaultHandler& part, bool fe_only) { return eval_errors(self, part, fe_only); }
py::object proc_errors(py::handle self, PcFaultHandler& part, bool fe_only, const OwnerAnswers& known) {
    return eval_errors(self, part, fe_only, &known);
}
void set_owner_queries(const OwnerQueries& q) {
    if (g_owner_count >= kMaxOwnerQueries) throw std::logic_error("too many owner query sets");
    g_owners[g_owner_count++] = q;
}
py::object callback_id(CallbackID id) { return loaded(g_cbid, "pcfaulthandler")(static_cast<int>(id)); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient");
    g_mutex.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres").attr("_Mutex"));
    g_is_xt_xcp.set(py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception").attr("_IsXTXcp"));
    bind_ids(m);
    bind_bin(m);
    bind_table(m);
    bind_handler(m);
    g_members.bind(m.attr("_PcFaultHandler"));
}

}  // namespace rv::pcfaulthandler
