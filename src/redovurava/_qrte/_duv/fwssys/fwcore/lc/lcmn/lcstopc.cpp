// Coordinated shutdown: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcstopc.
// _LcStopCoordinator, which executes the three gates of one coordinated shutdown (ceasing,
// pre-shutdown, shutdown) on the thread of whoever drives it: the ceasing gate fetches from
// the lifecycle monitor the cease load blocks of the framework tasks and the xtasks (newest
// first), each gate opens its gate in them one task at a time (xtasks first), and records the
// gate in the monitor. The monitor is asked by name (a test subclass shortens its waits).
//
// Per-task walk: the shutdown-phase wait divided by the number of tasks bounds the take of
// each task's cease-block mutex (never below one single step; framework tasks get the
// open-gate wait while their share would exceed the framework threshold); after each task the
// walk waits one single step at most, until that task has passed the gate. While the main
// runnable drives (the walk runs on the framework main task), each task walked and each wait
// step moves that task's cease alive counter on, which the lifecycle guard watches.
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegatedefines.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchtlb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/sync.hpp"

namespace rv::lcstopc {
namespace {

using O = py::object;

Kept g_flag, g_gate;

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

long long monitor_ms(const LcStopCoordinator& c, const char* getter) { return int_value(c.m.attr(getter)()); }

/// Moves the framework main task's cease alive counter on (when it has a cease load block).
void bump_main(const LcStopCoordinator& c) {
    O main = getattr_or_none(c.m, nm().main_tlb.get());
    O cease = main.is_none() ? O(py::none()) : getattr_or_none(main, nm().cease_tlb.get());
    if (!cease.is_none()) cease.attr(nm().inc.get())();
}

bool is_core_main(py::handle cease) {
    O stat = getattr_or_none(cease, NM("lcStaticTLB"));
    O emblem = stat.is_none() ? O(py::none()) : getattr_or_none(stat, NM("taskEmblem"));
    return !emblem.is_none() && truth(emblem.attr(NM("isCoreMain")));
}

/// The cease state of a walk's entry (None when it has none).
O cease_state_of(py::handle cease) { return getattr_or_none(cease, NM("ceaseState")); }

/// Whether the task of `cease` has left the cease state `before` since its gate was opened, or
/// its block is no longer valid.
bool passed(py::handle cease, py::handle before) {
    O valid = getattr_or_none(cease, NM("isValid"));
    if (!valid.is_none() && !truth(valid)) return true;
    O now = cease_state_of(cease);
    return !now.is_none() && !before.is_none() && !now.equal(before);
}

/// The per-task timeout of a walk over `n` tasks, in milliseconds.
long long per_task_ms(const LcStopCoordinator& c, std::size_t n, bool framework, long long step) {
    long long t = monitor_ms(c, "_GetPerShutdownPhaseWaitTimespanMS") / static_cast<long long>(n);
    if (t < step)
        t = step;
    else if (framework && t > monitor_ms(c, "_GetPerShutdownPhaseFwcWaitTimespanMS"))
        t = monitor_ms(c, "_GetPerOpenGateWaitTimespanMS");
    return t;
}

/// Opens gate `flag` (an _ELcCeaseGateFlag) in the cease load block of every framework task
/// (`framework`) or xtask of the lists, one at a time, while the shutdown runs.
void walk(const LcStopCoordinator& c, py::handle flag, bool framework) {
    O list = framework ? c.act : c.axt;
    if (list.is_none()) return;
    std::vector<O> entries;
    for (py::handle e : list) {
        if (framework && c.bm && is_core_main(e)) continue;  // the walk runs on that very task
        entries.push_back(py::reinterpret_borrow<O>(e));
    }
    if (entries.empty()) return;
    const long long step = monitor_ms(c, "_GetPerSingleStepWaitTimespanMS");
    O timeout = gdeadline::timespan_to_timeout(py::int_(per_task_ms(c, entries.size(), framework, step)));
    struct Release {
        O& t;
        ~Release() {
            run_reporting_unraisable("releasing a gate walk's timeout", [&] { t.attr(NM("CleanUp"))(); });
        }
    } release{timeout};
    const char* open = truth(flag.attr(NM("_isCeasingGate")))       ? "_OpenCeasingGate"
                       : truth(flag.attr(NM("_isPreShutdownGate"))) ? "_OpenPreShutdownGate"
                                                                    : "_OpenShutdownGate";
    py::dict kw;
    kw[NM("timeout_")] = timeout;
    for (std::size_t i = 0; i < entries.size() && running(c); ++i) {
        const O& entry = entries[i];
        O before = cease_state_of(entry);
        entry.attr(open)(**kw);
        if (c.bm) bump_main(c);
        // One step per entry at most: the walk goes on once the task has passed the gate (its
        // cease state moved on; the block signals each move), is no longer valid, or the
        // shutdown no longer runs.
        wait_state(Deadline::in(static_cast<double>(step) / 1000.0),
                   [&] { return !running(c) || passed(entry, before); });
    }
}

/// Both walks with gate `gate_name` of _ELcCeaseGateFlag, each while the shutdown runs.
void walk_all(const LcStopCoordinator& c, const char* gate_name) {
    O flag = g_gate.get().attr(gate_name);
    if (running(c)) walk(c, flag, false);
    if (running(c)) walk(c, flag, true);
}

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
        if (c.bm) bump_main(c);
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
    walk_all(c, flag);
    open_monitor_gate(c, flag);
}

void ceasing_gate(LcStopCoordinator& c) {
    py::dict kw;
    kw[NM("cstate_")] = lcwatchtlb::cease_state(lcwatchtlb::kRFTPrepareCeasing);
    kw[NM("bRSorted_")] = true;
    // A monitor that keeps no load blocks has no lists to give.
    O get = getattr_or_none(c.m, NM("_GetCeaseTLBLists"));
    O lists = get.is_none() ? O(py::none()) : get(**kw);
    c.act = c.axt = py::none();
    if (py::isinstance<py::tuple>(lists) || py::isinstance<py::list>(lists)) {
        py::sequence pair = lists;
        if (py::len(pair) == 2) c.act = pair[0], c.axt = pair[1];
    }
    walk_all(c, "ebfCeasingGate");
    open_monitor_gate(c, "ebfCeasingGate");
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
        ceasing_gate(c);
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
    cls.def(
        mangle("_LcStopCoordinator", "__CoordinateCeasingGateXT").c_str(),
        [](LcStopCoordinator& c, py::handle eCeaseFlag_) {
            if (!c.m.is_none()) walk(c, eCeaseFlag_, false);
        },
        py::arg("eCeaseFlag_"));
    cls.def(
        mangle("_LcStopCoordinator", "__CoordinateCeasingGateFW").c_str(),
        [](LcStopCoordinator& c, py::handle eCeaseFlag_) {
            if (!c.m.is_none()) walk(c, eCeaseFlag_, true);
        },
        py::arg("eCeaseFlag_"));
    cls.def_property_readonly(mangle("_LcStopCoordinator", "__logPrefix").c_str(),
                              [](py::handle) { return py::str(""); });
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
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.gdeadline");
    g_gate.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb").attr("_ELcCeaseGateFlag"));
    g_flag.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl")
                   .attr("_LcMonitorImpl")
                   .attr("_ELcMonStateFlag"));
    bind_coordinator(m);
}

}  // namespace rv::lcstopc
