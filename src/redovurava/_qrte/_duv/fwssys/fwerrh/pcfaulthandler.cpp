// Process error handler: the module redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler.
#include "redovurava/_qrte/_duv/fwssys/fwerrh/pcfaulthandler.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::pcfaulthandler {
namespace {

Kept g_type, g_cbid, g_mutex, g_is_xt_xcp;

struct Names {
    Kept emblem, uid, listener, is_core_main, is_fatal, no_impact, callback, cur_fe, lst_ffe, update_store, get_store,
        owner_md, pending, unique_id;
};
const Names& names() {
    static const Names n{Kept::interned("taskEmblem"),
                         Kept::interned("dtaskUID"),
                         Kept::interned("hasForeignErrorListnerTaskRight"),
                         Kept::interned("isCoreMain"),
                         Kept::interned("isFatalError"),
                         Kept::interned("hasNoErrorImpact"),
                         Kept::interned("_ProcErrorHandlerCallback"),
                         Kept::interned("curFE_"),
                         Kept::interned("lstFFE_"),
                         Kept::interned("_UpdateSFFEsPS"),
                         Kept::interned("_GetStoredFFEsList"),
                         Kept::interned("_md"),
                         Kept::interned("isPendingResolution"),
                         Kept::interned("uniqueID")};
    return n;
}

enum Cmd : int { kAbort = -1, kStop = 1, kContinue = 2 };

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

PcFaultHandler& part(py::handle self) { return self.cast<PcFaultHandler&>(); }

using Hold = lockresb::ResourceHold;

py::object member(py::handle owner, tid::Id id) { return getattr_or_none(owner, coretdbengine::get_text(id)); }

void set_up(py::handle self, py::handle ma_) {
    PcFaultHandler& h = part(self);
    if (!h.ma.is_none()) report(ec::VFE_00498);
    if (!basekit::is_instance(ma_, g_mutex, true)) return;
    py::object xr = member(self, tid::ePreDefinedMethod_XRNumber);
    py::object emblem = member(self, tid::ePreDefinedMethod_TaskEmblem);
    py::object err = member(self, tid::ePreDefinedMethod_TaskError);
    if (emblem.is_none()) return report(ec::VFE_00499);
    if (err.is_none()) return report(ec::VFE_00500);
    if (xr.is_none()) return report(ec::VFE_00501);
    h.foreign = truth(getattr_or_none(emblem, names().listener)) ? py::object(py::list()) : py::none();
    h.ma = py::reinterpret_borrow<py::object>(ma_);
}

bool add_error(py::handle self, py::handle entry) {
    PcFaultHandler& h = part(self);
    if (h.ma.is_none() || entry.is_none()) return false;
    py::object emblem = getattr_or_none(self, names().emblem);
    if (emblem.is_none()) return false;
    Hold hold(h.ma);
    if (compare(getattr_or_none(entry, names().uid), getattr_or_none(emblem, names().uid), Py_EQ)) {
        h.own = py::reinterpret_borrow<py::object>(entry);
        return true;
    }
    if (!h.foreign.is_none() && truth(getattr_or_none(entry, names().is_fatal))) {
        h.foreign.cast<py::list>().append(entry);
        return true;
    }
    return false;
}

py::object callback(py::handle self, CallbackID id, py::handle key, py::handle value) {
    py::dict kw;
    kw[key] = value;
    return self.attr(names().callback.get())(callback_id(id), **kw);
}

/// Whether a booked foreign entry still waits for resolution (an entry that cannot tell
/// counts as waiting).
bool still_pending(py::handle entry) {
    if (!py::hasattr(entry, names().pending.get())) return true;
    return truth(entry.attr(names().pending.get()));
}

/// The comparison of the pending foreign fatal errors with the owner's store of those it has
/// been told of (a listener that keeps one, the framework main service). The owner's data
/// mutex `_md` is held while the store is trimmed, walked and emptied, since the owner
/// changes the same list on other threads under it; the callback runs after it is given
/// back. Answers None when there is nothing new to tell the owner.
py::object compare_with_store(py::handle self, const py::list& pending) {
    py::object args = py::none();
    {
        Hold hold(getattr_or_none(self, names().owner_md));
        self.attr(names().update_store.get())();
        py::object store = self.attr(names().get_store.get())();
        if (store.is_none()) {
            report(ec::VFE_00490);
            return basetypes::exec_cmd(kAbort);
        }
        const py::ssize_t n = py::len(store);
        bool same = n > 0 && py::len(pending) == static_cast<size_t>(n);
        for (py::ssize_t i = 0; same && i < n; ++i) {
            py::object stored = store[py::int_(i)];
            same = still_pending(stored);
            if (!same) break;
            py::object uid = getattr_or_none(stored, names().unique_id);
            same = false;
            for (py::handle p : pending)
                if (compare(getattr_or_none(p, names().unique_id), uid, Py_EQ)) {
                    same = true;
                    break;
                }
        }
        if (same || (n == 0 && py::len(pending) == 0)) return py::none();
        if (n > 0) store.attr("clear")();
        if (py::len(pending) > 0) args = pending;
    }
    return callback(self, kProcessObservedForeignFatalErrors, names().lst_ffe, args);
}

py::object proc_errors(py::handle self, bool fe_only) {
    PcFaultHandler& h = part(self);
    py::object emblem = getattr_or_none(self, names().emblem);
    if (h.ma.is_none() || emblem.is_none()) {
        report(ec::VFE_00488);
        return callback(self, kAbortTaskDueToUnexpectedCall, names().cur_fe, py::none());
    }
    const bool keeps_store = !h.foreign.is_none() && py::hasattr(self, names().get_store.get());
    py::list pending;
    {
        Hold hold(h.ma);
        if (keeps_store) {
            // The booked entries stay until they are resolved: the store tells which the owner
            // knows already.
            py::list left;
            for (py::handle e : h.foreign)
                if (still_pending(e)) left.append(e);
            h.foreign = left;
            pending = py::reinterpret_steal<py::list>(PySequence_List(left.ptr()));  // a copy
            if (!pending) throw py::error_already_set();
        } else if (!h.foreign.is_none()) {
            pending = py::list(h.foreign);
            h.foreign = py::list();
        }
    }
    py::object r = py::none();
    if (keeps_store)
        r = compare_with_store(self, pending);
    else if (pending.size() > 0)
        r = callback(self, kProcessObservedForeignFatalErrors, names().lst_ffe, pending);
    if (!r.is_none() && int_value(r) != kContinue) return r;
    if (fe_only) return basetypes::exec_cmd(kContinue);
    py::object own;
    {
        Hold hold(h.ma);
        own = h.own;
    }
    if (own.is_none() || truth(getattr_or_none(own, names().no_impact))) return basetypes::exec_cmd(kContinue);
    CallbackID id =
        truth(getattr_or_none(emblem, names().is_core_main)) ? kProcessCoreMainLcFailure : kAbortTaskDueToLcFailure;
    return callback(self, id, names().cur_fe, own);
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

/// _ProcUnhandledXcp, least form: a framework base exception (a wrapped host exception) that
/// escaped a callback is reported as unhandled (FE_00018) and answers true, so that the task
/// aborts; every other kind answers false (its check against the task's own current error
/// comes with the complete handler).
bool proc_unhandled_xcp(py::handle self, py::handle xcp_) {
    if (part(self).ma.is_none()) return false;
    auto isinst = [](py::handle o, py::handle cls) {
        int r = PyObject_IsInstance(o.ptr(), cls.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    if (!isinst(xcp_, qvxexception::root_base())) {
        report(ec::VFE_00491);
        return false;
    }
    static const Kept kBase = Kept::interned("isQvxBaseXcp");
    if (truth(g_is_xt_xcp.get()(xcp_)) || !isinst(xcp_, qvxexception::qvx_exception()) ||
        !truth(getattr_or_none(xcp_, kBase)))
        return false;
    logfront::log_unhandled_qvx_base_xcp_ec(coreerrorcodes::code(ec::FE_00018), xcp_);
    return true;
}

void bind_handler(py::module_& m) {
    using lcdelegateclient::LcDelegateClient;
    auto cls = basetypes2::object_class<PcFaultHandler, LcDelegateClient>(m, "_PcFaultHandler");
    def_init(cls, [](py::handle self) {
        basetypes2::init_root(self);
        PcFaultHandler& h = part(self);
        h.ma = h.own = h.foreign = py::none();
        lcdelegateclient::client_type().attr("__init__")(self);
    });
    const py::object N = py::none();
    cls.def(
           "_ProcErrorHandlerCallback",
           [](py::handle, py::handle, py::handle, py::handle) {
               report(ec::VFE_00487);
               return basetypes::exec_cmd(kAbort);
           },
           py::arg("cbID_"), py::arg("curFE_") = N, py::arg("lstFFE_") = N)
        .def_property_readonly("_isForeignErrorListener",
                               [](py::handle self) -> py::object {
                                   if (part(self).ma.is_none()) return py::none();
                                   py::object e = getattr_or_none(self, names().emblem);
                                   return py::bool_(truth(getattr_or_none(e, names().listener)));
                               })
        .def_property_readonly("_curOwnError", [](PcFaultHandler& h) { return h.own; })
        .def("_AddError", &add_error, py::arg("euEEntry_"))
        .def(
            "_ProcErrors", [](py::handle self, py::handle fe) { return proc_errors(self, truth(fe)); },
            py::arg("bCheckForFEOnly_") = false)
        .def("_ProcUnhandledXcp", &proc_unhandled_xcp, py::arg("xcp_"))
        .def("_SetUpPcEH", &set_up, py::arg("ma_"))
        .def("_CleanUp", [](PcFaultHandler& h) { h.clean_up(); })
        .def("_ToString", [](py::handle self) -> py::object { return py::type::handle_of(self).attr("__name__"); });
    g_type.set(cls);
}

}  // namespace

void PcFaultHandler::clean_up() {
    if (!ma.is_none()) {
        own = py::none();
        foreign = py::none();
        ma = py::none();  // the owner's mutex: dropped, never cleaned up here
    }
    LcDelegateClient::clean_up();
}

py::handle handler_type() { return loaded(g_type, "pcfaulthandler"); }
py::object callback_id(CallbackID id) { return loaded(g_cbid, "pcfaulthandler")(static_cast<int>(id)); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient");
    g_mutex.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres").attr("_Mutex"));
    g_is_xt_xcp.set(py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception").attr("_IsXTXcp"));
    bind_ids(m);
    bind_handler(m);
}

}  // namespace rv::pcfaulthandler
