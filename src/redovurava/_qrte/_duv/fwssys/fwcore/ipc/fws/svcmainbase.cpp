// Main-service base: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcmainbase.
// _SvcMainBase, the framework service eSvcMain of the runnable type eCoreMainRbl: it creates
// the other framework services that the service table defines, starts them in ascending
// service-id order on request and answers the custom-setup queries. The log reader, the
// dispatcher and the process manager are created through their classes' _GetInstance
// (bCreate_=True). The timer manager is never created: the
// share's fixed subsystem switches keep the timer subsystem disabled, so no service table
// defines it (an id defined anyway is passed over).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcmainbase.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "rv/sync.hpp"

namespace rv::svcmainbase {
namespace {

using O = py::object;
namespace bt2 = basetypes2;

Kept g_cls, g_fws_id, g_rbl_type, g_xsheet, g_alert;
/// The classes whose _GetInstance(bCreate_=True) create the log reader, the dispatcher and the
/// process manager (in this order; a test may replace one).
O* g_svc_cls[3] = {nullptr, nullptr, nullptr};

enum : long long { kSvcMain = 3750, kSvcLogRD, kSvcDisp, kSvcProcMgr, kFwsTmrMgr };

struct Names {
    Kept defined, is_defined, is_active, get_inst, rbl_type, data_mutex, clean_up, start, is_running, stop, get_mc,
        bwarn, bcreate, create;
};
const Names& names() {
    static const Names n{Kept::interned("GetDefinedFwsNum"), Kept::interned("IsDefinedFws"),
                         Kept::interned("IsActiveFws"),      Kept::interned("_GetFwsInstance"),
                         Kept::interned("_rblType"),         Kept::interned("_GetDataMutex"),
                         Kept::interned("CleanUp"),          Kept::interned("Start"),
                         Kept::interned("isRunning"),        Kept::interned("Stop"),
                         Kept::interned("_GetMCApiMNL"),     Kept::interned("bWarn_"),
                         Kept::interned("bCreate_"),         Kept::interned("_GetInstance")};
    return n;
}

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }
SvcMainBase& part(py::handle self) { return pyinternals::part_of_class<SvcMainBase>(self, g_cls.get()); }
O svc_cls() { return py::reinterpret_borrow<O>(acoreservice::service_type()); }
O fws_id(long long v) { return g_fws_id.get()(v); }
long long defined_num() { return int_value(svc_cls().attr(names().defined.get())()); }
bool is_defined(long long id, bool warn) {
    py::dict kw;
    kw[names().bwarn.get()] = py::bool_(warn);
    return truth(svc_cls().attr(names().is_defined.get())(fws_id(id), **kw));
}
bool is_running(py::handle svc) { return truth(svc.attr(names().is_running.get())); }

/// __AddFws: enters a created service under its id's value.
bool add_fws(py::handle self, py::handle fwSID_, py::handle fwc_) {
    SvcMainBase& b = part(self);
    if (!py::isinstance(fwSID_, g_fws_id.get()) || !py::isinstance(fwc_, svc_cls())) {
        report(ec::VFE_00077);
        return false;
    }
    py::dict dc = b.dc;
    py::int_ key(int_value(fwSID_));
    if (dc.contains(key)) {
        report(ec::VFE_00078);
        return false;
    }
    dc[key] = fwc_;
    return true;
}

/// The creation call of a service id: None when this build has no class for it.
O creator(long long id) {
    if (id < kSvcLogRD || id > kSvcProcMgr) return py::none();
    O* c = g_svc_cls[id - kSvcLogRD];
    if (!c || c->is_none()) return py::none();
    return c->attr(names().create.get());
}

bool create_services(py::handle self) {
    SvcMainBase& b = part(self);
    if (defined_num() < 2) {
        b.ba = py::bool_(true);
        return true;
    }
    bool added = false;
    b.dc = py::dict();
    for (long long id : {kSvcLogRD, kSvcDisp, kSvcProcMgr, kFwsTmrMgr}) {
        if (!is_defined(id, false)) continue;
        O create = creator(id);
        if (create.is_none()) continue;
        py::dict kw;
        kw[names().bcreate.get()] = py::bool_(true);
        create(**kw);
        O svc = svc_cls().attr(names().get_inst.get())(fws_id(id));
        bool ok = !svc.is_none() && truth(svc_cls().attr(names().is_active.get())(fws_id(id))) &&
                  add_fws(self, fws_id(id), svc);
        if (!ok) {
            if (!svc.is_none()) svc.attr(names().clean_up.get())();
            return false;
        }
        added = true;
    }
    if (!added) b.dc = py::none();  // none of the defined services is part of this build
    b.ba = py::bool_(true);
    return true;
}

/// The undo of a failed creation: the services added so far, newest id first, cleaned up.
void undo_creation(SvcMainBase& b) {
    O dc = std::move(b.dc);
    b.dc = py::none();
    if (dc.is_none()) return;
    py::list keys = py::reinterpret_borrow<py::dict>(dc).attr("keys")();
    keys.attr("sort")(py::arg("reverse") = true);
    for (py::handle k : keys) {
        O svc = dc.attr("pop")(k);
        svc.attr(names().clean_up.get())();
    }
}

void construct(py::handle self) {
    SvcMainBase& b = part(self);
    bt2::init_root(self);
    b.md = b.ba = b.dc = py::none();
    if (!(defined_num() > 0 && is_defined(kSvcMain, true))) return report(ec::VFE_00067);
    O names_ = g_cls.get().attr("GetMCApiMNL")();
    if (basekit::get_num_attributes(self, names_, true) != static_cast<long long>(py::len(names_)))
        return report(ec::VFE_00068);
    O alert = g_alert.get()(3000000000LL);
    O card = g_xsheet.get()(py::arg("bLcMonitor_") = true);
    O rbl_type = g_rbl_type.get().attr("eCoreMainRbl");
    svc_cls().attr("__init__")(self, rbl_type, py::arg("rblXM_") = py::none(), py::arg("runLogAlert_") = alert,
                               py::arg("txCard_") = card);
    card.attr(names().clean_up.get())();
    O md = self.attr(names().rbl_type.get()).is_none() ? O(py::none()) : O(self.attr(names().data_mutex.get())());
    if (self.attr(names().rbl_type.get()).is_none() || md.is_none()) {
        self.attr(names().clean_up.get())();
    } else if (!create_services(self)) {
        undo_creation(b);
        self.attr(names().clean_up.get())();
    }
    if (!O(self.attr(names().rbl_type.get())).is(rbl_type)) return report(ec::VFE_00069);
    b.md = md;
}

/// Sets the awaiting flag while holding the data mutex.
void set_awaiting(SvcMainBase& b, bool v) {
    {
        lockresb::ResourceHold hold(b.md);
        b.ba = py::bool_(v);
    }
    signal_state_change();  // the framework main task's wait for the custom setup asks again
}

bool start_fwcs(py::handle self) {
    SvcMainBase& b = part(self);
    O dc = b.dc;
    if (defined_num() < 2 || dc.is_none()) {
        set_awaiting(b, false);
        return true;
    }
    py::list keys = py::reinterpret_borrow<py::dict>(dc).attr("keys")();
    keys.attr("sort")();
    bool ok = false;
    for (py::handle k : keys) {
        O svc = dc[k];
        try {
            ok = truth(svc.attr(names().start.get())());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // a start that failed is answered below
        }
        if (!ok) {
            report(ec::VFE_00075);
            break;
        }
        ok = is_running(svc);
        if (!ok) {
            report(ec::VFE_00076);
            break;
        }
    }
    if (!ok)
        for (py::handle k : keys) {
            O svc = dc[k];
            if (is_running(svc)) svc.attr(names().stop.get())();
        }
    set_awaiting(b, false);
    return ok;
}

bool invalid(py::handle self) { return self.attr(names().rbl_type.get()).is_none(); }

bool awaiting(py::handle self) {
    SvcMainBase& b = part(self);
    if (invalid(self) || b.ba.is_none()) return false;
    lockresb::ResourceHold hold(b.md);
    return truth(b.ba);
}

bool setup_done(py::handle self) {
    SvcMainBase& b = part(self);
    if (invalid(self) || b.ba.is_none()) return true;
    O dc;
    {
        lockresb::ResourceHold hold(b.md);
        if (truth(b.ba)) return false;
        dc = b.dc;
    }
    if (dc.is_none()) return true;
    // The services are asked after the data mutex is given back: a service's isRunning may be
    // replaced (application code), and the mutex guards the awaiting flag alone.
    py::list keys = py::reinterpret_borrow<py::dict>(dc).attr("keys")();
    keys.attr("sort")(py::arg("reverse") = true);
    for (py::handle k : keys)
        if (!is_running(dc[k])) return false;
    return true;
}

void clean_up(py::handle self) {
    static const Kept kCleanUp = Kept::interned("_CleanUp");
    svc_cls().attr(kCleanUp.get())(self);
    SvcMainBase& b = part(self);
    O md = std::move(b.md), ba = std::move(b.ba), dc = std::move(b.dc);
    b.md = b.ba = b.dc = py::none();
}

void bind_main_base(py::module_& m) {
    py::class_<SvcMainBase, acoreservice::AbsFwService> cls(
        m, "_SvcMainBase", py::metaclass(bt2::object_meta()),
        py::custom_type_setup(&acoreservice::service_type_setup<SvcMainBase>));
    cls.attr("__doc__") =
        "The base of the framework main service: creation, start and custom-setup state of the "
        "other framework services.";
    g_cls.set(cls);
    cls.attr(mangle("_SvcMainBase", "__mcamn").c_str()) = py::make_tuple(
        "_PrepareCeasing", "_RunCeaseIteration", "_ProcFwcErrorHandlerCallback", "_OnRunProgressNotification");
    def_init(cls, &construct);
    cls.def("_StartFWCs", &start_fwcs);
    cls.def(
        "_ToString",
        [](py::handle self, py::handle bVerbose_, py::handle annex_) {
            static const Kept kToString = Kept::interned("_ToString");
            return svc_cls().attr(kToString.get())(self, bVerbose_, annex_);
        },
        py::arg("bVerbose_") = false, py::arg("annex_") = py::none());
    cls.def("_CleanUp", &clean_up);
    cls.def_property_readonly("_isAwaitingCustomSetup", &awaiting);
    cls.def_property_readonly("_isCustomSetupDone", &setup_done);
    cls.def_property_readonly("_isCustomSetupFailed", [](py::handle self) {
        if (invalid(self) || part(self).ba.is_none() || awaiting(self)) return false;
        return !setup_done(self);
    });
    cls.def_static("_GetMCApiMNL", [] {
        py::list out;
        O base = svc_cls().attr(names().get_mc.get())();
        if (!base.is_none())
            for (py::handle x : base) out.append(x);
        static const std::string kNames = mangle("_SvcMainBase", "__mcamn");
        for (py::handle x : O(g_cls.get().attr(kNames.c_str()))) out.append(x);
        return out;
    });
    cls.def_property_readonly("_md", [](SvcMainBase& b) { return b.md; });
    cls.def(mangle("_SvcMainBase", "__AddFws").c_str(), &add_fws, py::arg("fwSID_"), py::arg("fwc_"));
    cls.def_property_readonly(mangle("_SvcMainBase", "__dc").c_str(), [](SvcMainBase& b) { return b.dc; });
    cls.def_property_readonly(mangle("_SvcMainBase", "__bA").c_str(), [](SvcMainBase& b) { return b.ba; });
}

}  // namespace

py::handle main_base_type() { return loaded(g_cls, "svcmainbase"); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_fws_id.set(tk.attr("_EFwsID"));
    g_rbl_type.set(tk.attr("_ERblType"));
    g_xsheet.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet").attr("_TaskXSheet"));
    g_alert.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.timekit").attr("_TimeAlert"));
    // the three classes live for the process
    g_svc_cls[0] = new O(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svclogrd").attr("_SvcLogRD"));
    g_svc_cls[1] =
        new O(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcdisp").attr("_SvcDispatcher"));
    g_svc_cls[2] =
        new O(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcprocmgr").attr("_SvcProcMgr"));
    bind_main_base(m);
    // Test seams: the class whose _GetInstance creates a service (each answers the previous).
    auto seam = [](int i) {
        return [i](O cls) {
            O prev = *g_svc_cls[i];
            *g_svc_cls[i] = std::move(cls);
            return prev;
        };
    };
    m.def("_SetLogReaderClass", seam(0), py::arg("cls_"));
    m.def("_SetDispatcherClass", seam(1), py::arg("cls_"));
    m.def("_SetProcMgrClass", seam(2), py::arg("cls_"));
}

}  // namespace rv::svcmainbase
