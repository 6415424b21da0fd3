// Lifecycle monitor: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl.
// Today's part: _LcMonitorImpl's coordinated-shutdown state (one word of _ELcMonStateFlag
// bits, the current shutdown phase and whether the main runnable manages the shutdown) as
// the lifecycle proxy, the framework main service and the shutdown coordinator read and
// move it, under the monitor's state mutex; the monitor cycle for a monitor without
// registered task load blocks; _TlbSummary, the summary a monitor cycle fills. Python
// subclasses override by name.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchimpl.hpp"

#include <mutex>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegatedefines.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "rv/sync.hpp"

namespace rv::lcwatchimpl {
namespace {

Kept g_monitor, g_summary, g_flag, g_failure;


/// The monitor's state: the flag word, the current shutdown phase, the managed-by-main-
/// runnable flag fixed at the enable and the main runnable's run-phase period, all under
/// `l` (re-entrant: the enable asks the queries again while it holds it). Python code that
/// runs under `l` (the history and the run-state register) never takes it on another thread
/// while holding what it waits for: `l` is taken before theirs.
struct LcMonitorImpl : lcxphase::LcXPhaseDriver {
    std::recursive_mutex l;
    int word = kIdle;
    bool managed_by_mr = false, cleaned = false;
    py::object phase = py::none(), period = py::none();
};

using Hold = LockGuard<std::recursive_mutex>;

/// Answers f(monitor) under the state mutex, or `invalid` once the monitor is cleaned up.
template <class R, class F>
R locked(LcMonitorImpl& w, R invalid, F&& f) {
    Hold g(w.l);
    if (w.cleaned) return invalid;
    return f(w);
}

bool flag_set(LcMonitorImpl& w, int bits) {
    return locked(w, false, [bits](LcMonitorImpl& m) { return (m.word & bits) != 0; });
}

/// Adds an execution state to the run's history, with the monitor as its driver.
void add_xphase(py::handle self, lcxphase::XPhase state) {
    static const Kept kGet = Kept::interned("_GetLcXPhaseHistory"), kAdd = Kept::interned("_AddExecutionState");
    py::object hist = g_failure.get().attr(kGet.get())();
    if (!hist.is_none()) hist.attr(kAdd.get())(lcxphase::xphase(state), self);
}

/// Tells the lifecycle run-state register (when it keeps such records) what changed.
void tell_register(const py::dict& kw) {
    static const Kept kUpdate = Kept::interned("_HMLZBC");
    py::object update = getattr_or_none(ssyscommons::run_state(), kUpdate.get());
    if (!update.is_none()) update(**kw);
}

void enable(py::handle self, py::handle bManagedByMR_) {
    LcMonitorImpl& w = self.cast<LcMonitorImpl&>();
    Hold g(w.l);
    if (w.cleaned || (w.word & kCoordSDMode)) return;
    const bool activated = (w.word & kCoordSDByMR) != 0;
    bool managed = bManagedByMR_.is_none() ? activated : truth(bManagedByMR_);
    if (!activated) managed = false;
    w.managed_by_mr = managed;
    if (w.phase.is_none()) w.phase = lcdelegatedefines::sd_request(lcdelegatedefines::kRPreShutdown);
    w.word |= kCoordSDMode | kCoordSDRunning;
    signal_state_change();  // wakes the waits for a coordinated shutdown
    py::dict kw;
    kw["bFwssmExpired_"] = true;
    kw["bCsdsEnabled_"] = true;
    kw["sdPhase_"] = w.phase;
    kw["bSDByMR"] = managed;
    tell_register(kw);
    if (activated && !managed) w.word &= ~kCoordSDByMR;
    add_xphase(self, lcxphase::kShutdownPhase);
}

void stop(py::handle self, bool unexpected) {
    LcMonitorImpl& w = self.cast<LcMonitorImpl&>();
    Hold g(w.l);
    if (w.cleaned || !(w.word & kCoordSDRunning)) return;
    w.word &= ~kCoordSDRunning;
    signal_state_change();
    if (!unexpected) add_xphase(self, lcxphase::kShutdownPassed);
    py::dict kw;
    kw["bCsdsStopped_"] = true;
    tell_register(kw);
}

/// One monitor cycle. No task load block is registered with this monitor, so a cycle
/// counts no task and raises no life-sign alarm.
void update(py::handle self, py::handle tlbSum_) {
    static const Kept kUpdate = Kept::interned("_Update"), kReport = Kept::interned("lifeSignAlarmReport");
    LcMonitorImpl& w = self.cast<LcMonitorImpl&>();
    if (locked(w, true, [](LcMonitorImpl& m) { return (m.word & kCoordSDMode) != 0; })) return;
    if (tlbSum_.is_none()) return;
    tlbSum_.attr(kUpdate.get())(g_summary.get()());
    tlbSum_.attr(kReport.get()) = py::none();
}

void bind_flags(py::handle scope) {
    g_flag.set(ClassBuilder(scope, "_ELcMonStateFlag", basetypes::fw_int_flag())
                   .member("ebfIdle", kIdle)
                   .member("ebfCoordSDByMR", kCoordSDByMR)
                   .member("ebfCoordSDMode", kCoordSDMode)
                   .member("ebfCoordSDRunning", kCoordSDRunning)
                   .member("ebfCeasingGate", kCeasingGate)
                   .member("ebfPreShutdownGate", kPreShutdownGate)
                   .member("ebfShutdownGate", kShutdownGate)
                   .def_property_readonly("compactName",
                                          [](py::handle self) -> py::object {
                                              py::object n = self.attr("_name_");
                                              return n.is_none() ? n : py::object(n[py::slice(3, {}, {})]);
                                          })
                   .unique()
                   .finish());
}

void bind_monitor(py::module_& m) {
    auto cls = basetypes2::object_class<LcMonitorImpl, lcxphase::LcXPhaseDriver>(m, "_LcMonitorImpl");
    bind_flags(cls);
    def_init(
        cls, [](py::handle self, py::object ppass_) { lcxphase::xphase_driver_type().attr("__init__")(self, ppass_); },
        py::arg("ppass_"));
    auto query = [&cls](const char* name, int bits) {
        cls.def_property_readonly(name, [bits](LcMonitorImpl& w) { return flag_set(w, bits); });
    };
    cls.def_property_readonly("isValid",
                              [](LcMonitorImpl& w) { return locked(w, false, [](LcMonitorImpl&) { return true; }); })
        .def_property_readonly("_isDummyMonitor", [](py::handle) { return false; })
        .def_property_readonly(
            "_isCsdsIdle",
            [](LcMonitorImpl& w) { return locked(w, false, [](LcMonitorImpl& x) { return x.word == kIdle; }); })
        .def_property_readonly(
            "_isCsdsManagedByMR",
            [](LcMonitorImpl& w) { return locked(w, false, [](LcMonitorImpl& x) { return x.managed_by_mr; }); })
        .def_property_readonly("_lcMonRunPhaseFreqMS",
                               [](LcMonitorImpl& w) {
                                   return locked(w, py::object(py::none()), [](LcMonitorImpl& x) { return x.period; });
                               })
        .def_property_readonly("_hpDivAC", [](LcMonitorImpl& w) {
            return locked(w, py::object(py::none()), [](LcMonitorImpl& x) { return x.phase; });
        });
    query("_isCsdsByMR", kCoordSDByMR);
    query("_isCsdsEnabled", kCoordSDMode);
    query("_isCsdsRunning", kCoordSDRunning);
    query("_isCsdsPreShutdownGateOpened", kPreShutdownGate);
    query("_isCsdsShutdownGateOpened", kShutdownGate);
    cls.def(
           "_HMDivCD",
           [](LcMonitorImpl& w, py::object sdPhase_) {
               Hold g(w.l);
               if (!w.cleaned) w.phase = sdPhase_;
               signal_state_change();  // wakes the waits for a shutdown phase
           },
           py::arg("sdPhase_"))
        .def(
            "_ActivateCsdsByMR",
            [](LcMonitorImpl& w, py::object runPhaseFreqMS_) {
                Hold g(w.l);
                if (w.cleaned) return;
                const bool on = PyLong_Check(runPhaseFreqMS_.ptr()) && !PyBool_Check(runPhaseFreqMS_.ptr());
                if (on) w.period = runPhaseFreqMS_;
                if (on != ((w.word & kCoordSDByMR) != 0)) w.word ^= kCoordSDByMR;
                signal_state_change();
            },
            py::arg("runPhaseFreqMS_"))
        .def("_EnableCoordinatedShutdown", &enable, py::arg("bManagedByMR_") = py::none())
        .def(
            "_StopCoordinatedShutdown", [](py::handle self, py::handle b) { stop(self, truth(b)); },
            py::arg("bDueToUnexpectedError_") = false)
        .def(
            "_OpenCoordinatedGate",
            [](LcMonitorImpl& w, py::handle bfLcMonState_) {
                const long long bits = int_value(bfLcMonState_);
                Hold g(w.l);
                if (!w.cleaned) w.word |= static_cast<int>(bits);
                signal_state_change();  // wakes the waits for a gate
            },
            py::arg("bfLcMonState_"))
        .def("_Update", &update, py::arg("tlbSum_") = py::none())
        .def_static("_GetPerSingleStepWaitTimespanMS", [] { return 20; })
        .def_static("_GetPerShutdownRequestWaitTimespanMS", [] { return 1000; })
        .def("_CleanUpByOwnerRequest", [](LcMonitorImpl& w) {
            py::object phase, period;
            {
                Hold g(w.l);
                w.cleaned = true;
                phase = std::move(w.phase), period = std::move(w.period);
                w.phase = w.period = py::none();
            }
        });
    g_monitor.set(cls);
}

// ---------------------------------------------------------------------------------------
// _TlbSummary: the counts of one monitor cycle. A plain value, no lock: one component at a
// time holds it (the framework main service's thread builds and reads it).

struct TlbSummary {
    long long c = 0, nt = 0, nxt = 0, nrt = 0, nrxt = 0;
    py::object rl = py::none();

    bool differs(const TlbSummary& o) const { return nt != o.nt || nxt != o.nxt || nrt != o.nrt || nrxt != o.nrxt; }
};

void bind_summary(py::module_& m) {
    py::class_<TlbSummary> cls(m, "_TlbSummary", neutral_state<TlbSummary>());
    def_init(cls, [](TlbSummary& s) { s = TlbSummary{}; });
    cls.def_property_readonly("unchangedCounter", [](const TlbSummary& s) { return s.c; })
        .def_property(
            "numTasks", [](const TlbSummary& s) { return s.nt; }, [](TlbSummary& s, long long v) { s.nt = v; })
        .def_property(
            "numXTasks", [](const TlbSummary& s) { return s.nxt; }, [](TlbSummary& s, long long v) { s.nxt = v; })
        .def_property(
            "numRunningTasks", [](const TlbSummary& s) { return s.nrt; }, [](TlbSummary& s, long long v) { s.nrt = v; })
        .def_property(
            "numRunningXTasks", [](const TlbSummary& s) { return s.nrxt; },
            [](TlbSummary& s, long long v) { s.nrxt = v; })
        .def_property(
            "lifeSignAlarmReport", [](const TlbSummary& s) { return s.rl; },
            [](TlbSummary& s, py::object v) { s.rl = std::move(v); })
        .def_property_readonly("numCoreTasks", [](const TlbSummary& s) { return s.nt - s.nxt; })
        .def_property_readonly("numRunningCoreTasks", [](const TlbSummary& s) { return s.nrt - s.nrxt; })
        .def(
            "__ne__", [](const TlbSummary& s, const TlbSummary& o) { return s.differs(o); }, py::is_operator(),
            py::arg("rhs_"))
        .def(
            "__eq__", [](const TlbSummary& s, const TlbSummary& o) { return !s.differs(o); }, py::is_operator(),
            py::arg("rhs_"))
        .def(
            "_Update",
            [](TlbSummary& s, const TlbSummary& o) {
                if (!s.differs(o)) {
                    ++s.c;
                    return;
                }
                s.c = 0;
                s.nt = o.nt, s.nxt = o.nxt, s.nrt = o.nrt, s.nrxt = o.nrxt;
            },
            py::arg("rhs_"));
    g_summary.set(cls);
}

bool is_exact(py::handle obj) {
    return g_monitor && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(g_monitor.ptr());
}

}  // namespace

int exact_valid(py::handle obj) {
    if (!is_exact(obj)) return -1;
    LcMonitorImpl& w = obj.cast<LcMonitorImpl&>();
    return locked(w, false, [](LcMonitorImpl&) { return true; }) ? 1 : 0;
}
int exact_flag(py::handle obj, int bits) {
    if (!is_exact(obj)) return -1;
    return flag_set(obj.cast<LcMonitorImpl&>(), bits) ? 1 : 0;
}
int exact_word(py::handle obj) {
    if (!is_exact(obj)) return -1;
    LcMonitorImpl& w = obj.cast<LcMonitorImpl&>();
    return locked(w, 0, [](LcMonitorImpl& x) { return x.word; });
}

py::handle monitor_type() { return loaded(g_monitor, "lcwatchimpl"); }
py::handle tlb_summary_type() { return loaded(g_summary, "lcwatchimpl"); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    g_failure.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase").attr("_LcFailure"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines");
    bind_monitor(m);
    bind_summary(m);
}

}  // namespace rv::lcwatchimpl
