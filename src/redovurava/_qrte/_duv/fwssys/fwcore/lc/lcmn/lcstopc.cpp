// Coordinated shutdown: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcstopc.
// Today's part: _LcStopCoordinator, which executes the three gates of one coordinated
// shutdown (ceasing, pre-shutdown, shutdown) on the thread of whoever drives it and records
// each gate in the lifecycle monitor. The monitor registers no task load blocks yet, so the
// coordinator has no task whose cease load block it opens: its lists of them stay None.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegatedefines.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/sync.hpp"

namespace rv::lcstopc {
namespace {

using O = py::object;

Kept g_flag;

/// _LcStopCoordinator's state: the monitor `m`, whether the main runnable manages the
/// shutdown (`bm`, read once at construction) and the cease load blocks of the framework
/// tasks and the xtasks (None until a ceasing gate collects them). One thread uses it.
struct LcStopCoordinator {
    O m = py::none();
    bool bm = false;
    O act = py::none(), axt = py::none();
};

struct Names {
    Kept managed, running, phase, open, stop, unexpected, step, per_request, main_tlb, cease_tlb, inc, is_pre,
        is_shutdown;
};
const Names& nm() {
    static const Names n{Kept::interned("_isCsdsManagedByMR"),
                         Kept::interned("_isCsdsRunning"),
                         Kept::interned("_hpDivAC"),
                         Kept::interned("_OpenCoordinatedGate"),
                         Kept::interned("_StopCoordinatedShutdown"),
                         Kept::interned("bDueToUnexpectedError_"),
                         Kept::interned("_GetPerSingleStepWaitTimespanMS"),
                         Kept::interned("_GetPerShutdownRequestWaitTimespanMS"),
                         Kept::interned("_mainTLB"),
                         Kept::interned("lcCeaseTLB"),
                         Kept::interned("IncrementCeaseAliveCounter"),
                         Kept::interned("isPreShutdown"),
                         Kept::interned("isShutdown")};
    return n;
}

bool running(const LcStopCoordinator& c) { return truth(c.m.attr(nm().running.get())); }

void open_monitor_gate(const LcStopCoordinator& c, const char* flag) {
    c.m.attr(nm().open.get())(g_flag.get().attr(flag));
}

/// Waits, in single steps, for the monitor's shutdown phase to be the one `awaited` names;
/// answers whether it was seen. While the main runnable manages the shutdown (the gate runs
/// on its thread), each step moves its cease alive counter on, which the guard watches.
bool wait_for_phase(const LcStopCoordinator& c, const Kept& awaited) {
    const long long step = int_value(c.m.attr(nm().step.get())());
    const long long max_wait = step > 0 ? int_value(c.m.attr(nm().per_request.get())()) / step : 0;
    O cur = py::none();
    for (long long n = 1;; ++n) {
        if (!running(c)) break;
        cur = c.m.attr(nm().phase.get());
        if (!cur.is_none() && truth(cur.attr(awaited.get()))) return true;
        if (c.bm) {
            O main = getattr_or_none(c.m, nm().main_tlb.get());
            O cease = main.is_none() ? O(py::none()) : getattr_or_none(main, nm().cease_tlb.get());
            if (!cease.is_none()) cease.attr(nm().inc.get())();
        }
        // one step, ended early when the phase comes or the coordinator stops (woken by the change)
        wait_state(Deadline::in(static_cast<double>(step) / 1000.0), [&] {
            if (!running(c)) return true;
            O now = c.m.attr(nm().phase.get());
            return !now.is_none() && truth(now.attr(awaited.get()));
        });
        if (n >= max_wait) break;
    }
    return false;
}

void gate(const LcStopCoordinator& c, const Kept& awaited, tid::Id warning, const char* flag) {
    const bool release_mode = truth(vlogfront::is_release_mode_enabled());
    if (!wait_for_phase(c, awaited) && release_mode) vlogfront::xlog_warning(coretdbengine::get_text(warning), false);
    open_monitor_gate(c, flag);
}

void bind_coordinator(py::module_& m) {
    py::class_<LcStopCoordinator> cls(m, "_LcStopCoordinator", neutral_state<LcStopCoordinator>());
    def_init(
        cls,
        [](LcStopCoordinator& c, O lcMon_) {
            c.m = lcMon_;
            c.bm = truth(lcMon_.attr(nm().managed.get()));
            c.act = c.axt = py::none();
        },
        py::arg("lcMon_"));
    cls.def("_ExecuteCoordinatedCeasingGate", [](LcStopCoordinator& c) {
        if (c.m.is_none()) return;
        open_monitor_gate(c, "ebfCeasingGate");
    });
    cls.def("_ExecuteCoordinatedPreShutdownGate", [](LcStopCoordinator& c) {
        if (c.m.is_none()) return;
        O cur = c.m.attr(nm().phase.get());
        if (!cur.is_none() && truth(cur.attr(nm().is_shutdown.get()))) {
            // The shutdown phase began before this gate opened.
            vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00421));
            py::dict kw;
            kw[nm().unexpected.get()] = true;
            c.m.attr(nm().stop.get())(**kw);
            return;
        }
        gate(c, nm().is_pre, tid::eLogMsg_LcStopC_TID_001, "ebfPreShutdownGate");
    });
    cls.def("_ExecuteCoordinatedShutdownGate", [](LcStopCoordinator& c) {
        if (c.m.is_none()) return;
        gate(c, nm().is_shutdown, tid::eLogMsg_LcStopC_TID_002, "ebfShutdownGate");
    });
    cls.def_property_readonly(mangle("_LcStopCoordinator", "__m").c_str(), [](LcStopCoordinator& c) { return c.m; });
    cls.def_property_readonly(mangle("_LcStopCoordinator", "__bM").c_str(), [](LcStopCoordinator& c) { return c.bm; });
    cls.def_property_readonly(mangle("_LcStopCoordinator", "__act").c_str(),
                              [](LcStopCoordinator& c) { return c.act; });
    cls.def_property_readonly(mangle("_LcStopCoordinator", "__axt").c_str(),
                              [](LcStopCoordinator& c) { return c.axt; });
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines");
    g_flag.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl")
                   .attr("_LcMonitorImpl")
                   .attr("_ELcMonStateFlag"));
    bind_coordinator(m);
}

}  // namespace rv::lcstopc
