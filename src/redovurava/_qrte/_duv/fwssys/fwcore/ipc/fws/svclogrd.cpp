// Log-reader service: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svclogrd.
//
// _SvcLogRD, the framework service eSvcLogRD of the runnable type eFwLogRDRbl (50 ms cycle), on
// _AbsFwService and _ILogRDService. The log-reader agent hands it the start-up backlog once
// (_FlushBacklog, which also makes the sinks: console unless disabled, file, TCP, in that order)
// and every later line (_AddLR, which copies the line into every sink). The run phase writes the
// sinks out: in the next cycle when an error line is pending, otherwise once the 200 ms flush
// alert fired; a fatal line with no error pending, every line after it and every line in
// post-mortem mode are written by the thread that adds them, and so is a sink whose buffer is
// full (rather than losing its oldest line). While the TCP sink has no viewer, each cycle
// listens once for one (at most 0.05 s, without srvLock) and hands a viewer the buffered lines.
// The teardown (the framework's stop) gives the viewer what is left, for at most 1 s, and
// closes its connection; it closes the file sink's file as well. A sink that cannot write is
// disabled with one report, which the other sinks carry (or the standard error).
//
// Locks: `srvLock` (the platform's re-entrant lock type) is held for the whole of each
// operation, the sinks' writing included; the agent calls in holding its own lock, so the
// agent's lock always comes first. Nothing here logs while it holds srvLock, and no sink waits
// on the network while a line is added: the TCP sink sends only what the viewer takes at once.
//
// A task profile that turns out invalid leaves the new instance registered in the service table
// unless its clean-up removes it: the clean-up of an instance that was never published still
// runs the service base's clean-up when that base was set up.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/acoreservice.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/tcpstream.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/iflogrdservice.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/rdoutlets.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::svclogrd {
namespace {

namespace bt2 = basetypes2;
using O = py::object;
using H = py::handle;
using Hold = pylocks::RLockHold;

constexpr long long kFreqMS = 50, kMaxProcMS = 50, kCeaseMS = 20, kRunLogAlertSec = 3, kFlushAlertMS = 200;
constexpr double kViewerDrainSec = 1.0;

Kept g_cls, g_xsheet, g_alert, g_timeout, g_task_prf, g_right_flag, g_rbl_type, g_rte_cls;

void oec(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

/// Its fields (None until a successful construction): srvLock, activeSinks, flushAlert,
/// pendingErrType, tcpSink, bPMEnabled. Every access with the GIL held; after construction
/// all but flushAlert (the service's thread only) under srvLock.
struct SvcLogRD : acoreservice::AbsFwService, iflogrdservice::ILogRDService {
    O lock = py::none(), sinks = py::none(), alert = py::none(), pending = py::none(), tcp = py::none(),
      pm = py::none();
    bool stopped = false;  ///< the teardown closed the viewer's connection: no new viewer
};

bool running_flag(const SvcLogRD& s) { return !s.stopped; }

SvcLogRD& part(H self) {
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_cls.ptr()))
        if (SvcLogRD* p = pyinternals::part_or_null<SvcLogRD>(self.ptr())) return *p;
    return self.cast<SvcLogRD&>();
}

bool running(H self) { return is(self, NM("isRunning")); }
bool invalid(H self) { return self.attr(NM("_rblType")).is_none(); }

O cls_attr(H name) { return g_cls.get().attr(name); }
void set_cls_attr(H name, H v) {
    if (PyObject_SetAttr(g_cls.get().ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

O lr_free() { return py::reinterpret_borrow<O>(logline::lr_type(logline::kLrFree)); }

/// A new _TimeAlert of a timeout's span; the timeout is cleaned up once read.
O alert_of(O timeout) {
    O ns = timeout.attr(NM("toNSec"));
    bt2::clean_up(timeout);
    return g_alert.get()(ns);
}

/// The sinks as a list of their own (a flush may run code that touches the service's list).
py::list sink_list(const SvcLogRD& s) {
    if (!PyList_Check(s.sinks.ptr())) return py::list();
    return py::reinterpret_steal<py::list>(PyList_GetSlice(s.sinks.ptr(), 0, PY_SSIZE_T_MAX));
}

/// __EnablePM; the caller holds srvLock.
void enable_pm_locked(SvcLogRD& s) {
    if (truth(s.pm)) return;
    s.pm = py::bool_(true);
    for (H sink : sink_list(s))
        if (rdoutlets::is_active(sink)) rdoutlets::flush(sink);
}

void construct(H self) {
    SvcLogRD& s = part(self);
    s.lock = s.sinks = s.alert = s.pending = s.tcp = s.pm = py::none();
    bt2::init_root(self);
    iflogrdservice::service_type().attr("__init__")(self);
    if (!cls_attr(NM("singleton")).is_none()) return oec(ec::VFE_00984);
    O card = g_xsheet.get()(py::arg("runPhaseFreqMS_") = kFreqMS, py::arg("runPhaseMPTMS_") = kMaxProcMS,
                            py::arg("cceaseFreqMS_") = kCeaseMS);
    O run_alert = alert_of(g_timeout.get().attr("CreateTimeoutSec")(kRunLogAlertSec));
    acoreservice::service_type().attr("__init__")(self, g_rbl_type.get().attr("eFwLogRDRbl"), py::arg("txCard_") = card,
                                                  py::arg("runLogAlert_") = run_alert);
    bt2::clean_up(card);
    if (invalid(self)) return bt2::clean_up(self);
    O flush_alert = alert_of(g_timeout.get().attr("CreateTimeoutMS")(kFlushAlertMS));
    s.lock = pylocks::new_rlock();
    s.alert = flush_alert;
    s.sinks = py::list();
    s.pending = lr_free();
    s.pm = py::bool_(false);
}

O get_instance(H bCreate_) {
    O s = cls_attr(NM("singleton"));
    if (!s.is_none()) return s;
    if (!truth(bCreate_)) return py::none();
    O inst = g_cls.get()();
    if (invalid(inst)) {
        bt2::clean_up(inst);
        return py::none();
    }
    O mask = g_right_flag.get().attr("_CoreTaskRightDefaultMask")();
    py::dict attrs;
    attrs[g_task_prf.get().attr("_ATTR_KEY_RUNNABLE")] = inst;
    attrs[g_task_prf.get().attr("_ATTR_KEY_TASK_RIGHTS")] = mask;
    O prf = g_task_prf.get()(py::arg("tpAttrs_") = attrs);
    if (!is(prf, NM("isValid"))) {
        oec(ec::VFE_00985);
        bt2::clean_up(prf);
        bt2::clean_up(inst);
        return py::none();
    }
    set_cls_attr(NM("singleton"), inst);
    set_cls_attr(NM("taskProfile"), prf);
    return inst;
}

void clean_up(H self) {
    SvcLogRD& s = part(self);
    if (!cls_attr(NM("singleton")).is(self)) {
        // Never published: only the service base set up for it is released.
        if (!invalid(self)) acoreservice::service_type().attr(NM("_CleanUp"))(self);
        return;
    }
    set_cls_attr(NM("singleton"), py::none());
    O prf = cls_attr(NM("taskProfile"));
    if (!prf.is_none()) {
        bt2::clean_up(prf);
        set_cls_attr(NM("taskProfile"), py::none());
    }
    s.alert = py::none();
    acoreservice::service_type().attr(NM("_CleanUp"))(self);
}

O to_string(H self, H bVerbose_) {
    if (is(self, NM("_isInvalid"))) return py::none();
    O annex = coretdbengine::get_text(tid::eSvcLogRD_ToString_001).attr("format")(cls_attr(NM("bHighlighting")));
    return acoreservice::service_type().attr(NM("_ToString"))(self, bVerbose_, annex);
}

/// The reports that sinks have for the others' output (a sink that could not write and is
/// disabled): each becomes an error line that every other active sink writes at once, or goes to
/// the standard error when no other sink can carry it. The caller holds srvLock (nothing is
/// logged).
void announce(SvcLogRD& s) {
    if (!PyList_Check(s.sinks.ptr())) return;
    for (H sink : sink_list(s)) {
        O notice = rdoutlets::take_notice(sink);
        if (notice.is_none()) continue;
        O line = logline::new_line(notice, logline::color(logline::kRed), logline::lr_type(logline::kLrErr));
        bool carried = false;
        for (H other : sink_list(s)) {
            if (other.is(sink) || !rdoutlets::is_active(other)) continue;
            rdoutlets::add_lr(other, line);
            rdoutlets::flush(other);  // at once: the report is about lines already lost
            carried = true;
        }
        if (carried) continue;
        PyObject* err = PySys_GetObject("stderr");  // borrowed
        if (!err || err == Py_None) continue;
        try {
            py::reinterpret_borrow<O>(err).attr(NM("write"))(py::str(notice) + py::str("\n"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

void add_lr_locked(SvcLogRD& s, H rec) {
    O t = logline::line_rtype(rec);
    if (logline::is_error_type(t) && !logline::is_error_type(s.pending)) s.pending = t;
    if (!PyList_Check(s.sinks.ptr())) return;
    O sinks = s.sinks;
    bool flushed = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sinks.ptr()); ++i) {
        O sink = py::reinterpret_borrow<O>(PyList_GET_ITEM(sinks.ptr(), i));
        // A full buffer is written now rather than losing its oldest record.
        if (rdoutlets::is_full(sink) && rdoutlets::is_active(sink)) {
            rdoutlets::flush(sink);
            flushed = true;
        }
        rdoutlets::add_lr(sink, rec);
        if ((logline::is_fatal_type(s.pending) || truth(s.pm)) && rdoutlets::is_active(sink)) {
            rdoutlets::flush(sink);
            flushed = true;
        }
    }
    if (flushed) announce(s);
}

void add_lr(H self, H logRec_) {
    SvcLogRD& s = part(self);
    O lock = s.lock;
    Hold h(lock);
    add_lr_locked(s, logRec_);
}

void flush_backlog(H self, H backlog_, H bHLEnabled_) {
    SvcLogRD& s = part(self);
    O lock = s.lock;
    Hold h(lock);
    O cfg = loaded(g_rte_cls, "svclogrd").attr(NM("_GetInstance"))();
    if (!PyList_Check(s.sinks.ptr())) s.sinks = py::list();  // an instance that never got its fields
    py::list sinks = py::reinterpret_borrow<py::list>(s.sinks);
    if (!is(cfg, NM("_isLogRDConsoleSinkDisabled"))) sinks.append(rdoutlets::console_sink_type()(bHLEnabled_));
    if (is(cfg, NM("_isLogRDFileSinkEnabled")))
        sinks.append(rdoutlets::file_sink_type()(cfg.attr(NM("_rdFileSinkConfig")).attr(NM("pyLogger"))));
    if (is(cfg, NM("_isLogRDTcpSinkEnabled"))) {
        O tcp = rdoutlets::tcp_sink_type()(cfg.attr(NM("_rdTcpSinkConfig")).attr(NM("lineEnding")));
        s.tcp = tcp;
        sinks.append(tcp);
    }
    for (H sink : sink_list(s)) {
        if (rdoutlets::is_active(sink)) {
            O t = rdoutlets::flush(sink, backlog_);
            if (logline::is_error_type(t) && !logline::is_error_type(s.pending)) s.pending = t;
        } else {
            for (H rec : backlog_) rdoutlets::add_lr(sink, rec);
        }
    }
    announce(s);
}

/// One attempt to accept a viewer for the TCP sink (at most the listener's default timeout),
/// without srvLock: the loggers do not wait for it. The viewer is handed over under the lock.
void listen_for_viewer(SvcLogRD& s) {
    O cfg = loaded(g_rte_cls, "svclogrd").attr(NM("_GetInstance"))().attr(NM("_rdTcpSinkConfig"));
    H lcls = tcpstream::listener_type();
    py::dict kw;
    kw[NM("ip_")] = cfg.attr(NM("ip"));
    kw[NM("port_")] = cfg.attr(NM("port"));
    kw[NM("timeout_")] = lcls.attr(NM("_DEFAULT_LISTENER_TIMEOUT"));
    O listener = lcls(**kw);
    O conn = py::none();
    try {
        conn = listener.attr(NM("_Listen"))();
    } catch (...) {
        listener.attr(NM("_CleanUp"))();
        throw;
    }
    listener.attr(NM("_CleanUp"))();
    if (conn.is_none()) return;
    O lock = s.lock;
    Hold h(lock);
    O tcp = s.tcp;
    if (tcp.is_none() || !running_flag(s)) {
        tcpstream::clean_up(conn);
        return;
    }
    rdoutlets::set_socket(tcp, conn);
    rdoutlets::flush(tcp);
}

O run_executable(H self) {
    SvcLogRD& s = part(self);
    bool need_viewer = false;
    {
        O lock = s.lock;
        Hold h(lock);
        if (!running(self)) {
            enable_pm_locked(s);
            return py::bool_(false);
        }
        need_viewer = !s.tcp.is_none() && !rdoutlets::is_active(s.tcp);
        bool do_flush = logline::is_error_type(s.pending);
        if (!do_flush && !s.alert.is_none()) do_flush = truth(s.alert.attr(NM("_CheckAlert"))());
        if (do_flush) {
            for (H sink : sink_list(s))
                if (rdoutlets::is_active(sink)) rdoutlets::flush(sink);
            announce(s);
        }
        if (!logline::is_fatal_type(s.pending)) s.pending = lr_free();
    }
    if (need_viewer) listen_for_viewer(s);
    return py::bool_(running(self));
}

O tear_down(H self) {
    SvcLogRD& s = part(self);
    O lock = s.lock;
    Hold h(lock);
    enable_pm_locked(s);
    announce(s);
    // The framework stops: the viewer gets what is left (for at most kViewerDrainSec), then
    // its connection is closed and it sees the end of the stream.
    s.stopped = true;
    if (!s.tcp.is_none()) rdoutlets::close_viewer(s.tcp, kViewerDrainSec);
    // The log file is closed too (the buffers were written above); a line written later opens
    // it for its write only.
    for (H sink : sink_list(s)) rdoutlets::close_file(sink);
    return py::bool_(running(self));
}

void bind_service(py::module_& m) {
    py::class_<SvcLogRD, acoreservice::AbsFwService, iflogrdservice::ILogRDService> cls(
        m, "_SvcLogRD", py::metaclass(bt2::object_meta()),
        py::custom_type_setup(&acoreservice::service_type_setup<SvcLogRD>));
    cls.attr("__doc__") = "The log-reader service: buffers the engine's log lines in its sinks and writes them out.";
    g_cls.set(cls);
    const O N = py::none();
    cls.attr("singleton") = N;
    cls.attr("taskProfile") = N;
    cls.attr("bHighlighting") = true;
    def_init(cls, &construct);
    cls.def("_IsPMEnabled", [](H self) {
        SvcLogRD& s = part(self);
        O lock = s.lock;
        Hold h(lock);
        return s.pm;
    });
    cls.def("_AddLR", &add_lr, py::arg("logRec_"));
    cls.def("_FlushBacklog", &flush_backlog, py::arg("backlog_"), py::arg("bHLEnabled_"));
    cls.def("_EnablePM", [](H self) {
        SvcLogRD& s = part(self);
        O lock = s.lock;
        Hold h(lock);
        enable_pm_locked(s);
    });
    cls.def_static("_GetInstance", &get_instance, py::arg("bCreate_") = false);
    cls.def(
        "_ToString", [](H self, H bVerbose_, H) { return to_string(self, bVerbose_); }, py::arg("bVerbose_") = false,
        py::arg("annex_") = N);
    cls.def("_CleanUp", &clean_up);
    cls.def("_TearDownExecutable", &tear_down);
    cls.def("_RunExecutable", &run_executable);
    cls.def(mangle("_SvcLogRD", "__EnablePM").c_str(), [](H self) {
        SvcLogRD& s = part(self);
        O lock = s.lock;
        Hold h(lock);
        enable_pm_locked(s);
    });
    cls.def_property_readonly("srvLock", [](H self) { return part(self).lock; })
        .def_property_readonly("activeSinks", [](H self) { return part(self).sinks; })
        .def_property_readonly("flushAlert", [](H self) { return part(self).alert; })
        .def_property_readonly("pendingErrType", [](H self) { return part(self).pending; })
        .def_property_readonly("tcpSink", [](H self) { return part(self).tcp; })
        .def_property_readonly("bPMEnabled", [](H self) { return part(self).pm; });
    iflogrdservice::register_exact(cls, {&add_lr, &flush_backlog});
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.iflogrdservice");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_rbl_type.set(tk.attr("_ERblType"));
    g_right_flag.set(tk.attr("_ETaskRightFlag"));
    g_xsheet.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet").attr("_TaskXSheet"));
    g_alert.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.timekit").attr("_TimeAlert"));
    g_timeout.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.gdeadline").attr("_Timeout"));
    g_task_prf.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf").attr("_CoreTaskProfile"));
    g_rte_cls.set(py::module_::import("redovurava._qrte._rfwa.corerteconfig").attr("_CoreRteConfig"));
    bind_service(m);
}

}  // namespace rv::svclogrd
