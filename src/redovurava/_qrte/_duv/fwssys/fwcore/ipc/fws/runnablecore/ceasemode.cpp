// Runnable core: the lifecycle cease mode of a runnable (its preparation after the run and
// the prepare-ceasing, enter-ceasing and ending-cease phases), driven by the task's cease
// load block. Each phase polls the block at its cadence (the alive counter is incremented
// once per poll) and hops to the next cease state when its gate opens.
#include <functional>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "rv/sync.hpp"

namespace rv::runnablecore::internal {
namespace {

py::object cease_block(const AbsRunnable& r) { return task_get(r, NM("lcCeaseTLB")); }
py::object dyn_block(const AbsRunnable& r) { return task_get(r, NM("lcDynamicTLB")); }

}  // namespace

bool csds_enabled(const AbsRunnable& r) {
    py::object d = dyn_block(r);
    return !d.is_none() && is(d, NM("_isCsdsEnabled"));
}

namespace {

long long cease_cycle_ms(const AbsRunnable& r) {
    py::object v = get(r.xc, NM("cyclicCeaseTimespanMS"));
    return v.is_none() ? 0 : int_value(v);
}

/// A cease poll's pause: `ms` milliseconds, ended early only when `opened()` (the gate that
/// the step tests next) answers true, so the polls keep their cadence for the alive counter.
void cease_pause(long long ms, const std::function<bool()>& opened) {
    if (ms <= 0) return;
    taskcondition::wait_state(Deadline::in(static_cast<double>(ms) / 1000.0), opened);
}

bool blk_is(py::handle blk, py::handle name) { return !blk.is_none() && is(blk, name); }

}  // namespace

void prepare_cease_mode(py::handle self) {
    const AbsRunnable& r = R(self);
    if (r.t.is_none()) return;
    if (is(r.t, NM("isCoreMainRunnable"))) {
        py::object d = dyn_block(r);
        if (!d.is_none() && !get(d, NM("_lcMonitor")).is_none()) {
            const bool ab = aborting(r);
            if (!in_cease_mode(R(self))) create_cease_tlb(self, py::bool_(ab));
        }
    }
    bool enabled = csds_enabled(R(self));
    if (truth(check_notify_lc_failure(self))) enabled = true;
    if (!in_cease_mode(R(self)) && enabled) create_cease_tlb(self, py::bool_(aborting(R(self))));
}

namespace {

/// The main runnable's cease mode can begin before the coordinated shutdown that it is to
/// drive is enabled: a failed lifecycle ends its run at once, while the shutdown is enabled
/// only after the failure has been carried into it. While the lifecycle has failed and the
/// monitor marks a coming shutdown as driven by the main runnable, it waits for the enabling
/// in single steps (each counted on the cease alive counter), at most the monitor's
/// shutdown-phase wait; without that wait it would fall into the default wait for gates that
/// nobody else opens. A main runnable stopped without a failure does not wait.
void await_driven_shutdown(py::handle self, py::handle mon) {
    if (mon.is_none()) return;
    auto flag = [&](const char* name) { return truth(py::getattr(mon, name, py::bool_(false))); };
    if (!flag("_isCsdsByMR") || flag("_isCsdsEnabled")) return;
    if (!truth(self.attr(NM("_PcHasLcAnyFailureState"))())) return;
    py::object limit = py::getattr(mon, "_GetPerShutdownPhaseWaitTimespanMS", py::none());
    const long long steps = limit.is_none() ? 0 : int_value(limit()) / 20;
    for (long long i = 0; i < steps && !flag("_isCsdsEnabled") && flag("_isCsdsByMR"); ++i) {
        py::object blk = cease_block(R(self));
        if (blk.is_none()) return;
        blk.attr(NM("IncrementCeaseAliveCounter"))();
        cease_pause(20, [&] { return flag("_isCsdsEnabled"); });
    }
}

void execute_prepare_ceasing(py::handle self) {
    const AbsRunnable& r = R(self);
    if (!in_cease_mode(r)) return;
    py::object blk = cease_block(r);
    if (!is(cease_state(r), NM("_isPrepareCeasing"))) {
        report(ec::VFE_00132);
        blk.attr(NM("UpdateCeaseState"))(true);
        return;
    }
    if (!r.ag.is_none() && is(r.ag, NM("_isProvidingPrepareCeasing"))) {
        py::object mon = get(blk, NM("_lcMonitor"));
        const bool main = is(r.t, NM("isCoreMainRunnable"));
        if (main) await_driven_shutdown(self, mon);
        if (!main || (!mon.is_none() && is(mon, NM("_isCsdsManagedByMR")))) {
            r.ag.attr(NM("prepareCeasing"))();
            return;
        }
    }
    for (;;) {
        blk = cease_block(R(self));
        if (blk.is_none()) return;
        blk.attr(NM("IncrementCeaseAliveCounter"))();
        cease_pause(20, [&] { return blk_is(cease_block(R(self)), NM("_isCeasingGateOpened")); });
        blk = cease_block(R(self));
        if (blk.is_none()) return;
        if (!is(blk, NM("_isCsdsRunning"))) {
            blk.attr(NM("UpdateCeaseState"))(true);
            break;
        }
        if (is(blk, NM("_isCeasingGateOpened"))) break;
    }
    blk.attr(NM("HopToNextCeaseState"))(py::bool_(aborting(R(self))));
}

void execute_enter_ceasing(py::handle self) {
    const AbsRunnable& r = R(self);
    if (!in_cease_mode(r)) return;
    py::object blk = cease_block(r);
    if (!is(cease_state(r), NM("_isEnterCeasing"))) {
        report(ec::VFE_00133);
        blk.attr(NM("UpdateCeaseState"))(true);
        return;
    }
    blk.attr(NM("HopToNextCeaseState"))(py::bool_(aborting(r)));
    const bool iterate = !r.ag.is_none() && is(r.ag, NM("_isProvidingRunCeaseIteration"));
    bool torn_down = false;
    while (blk_is(cease_block(R(self)), NM("_isCeasing"))) {
        blk = cease_block(R(self));
        blk.attr(NM("IncrementCeaseAliveCounter"))();
        cease_pause(cease_cycle_ms(R(self)), [&] {
            return blk_is(cease_block(R(self)),
                          torn_down ? NM("_isShutdownGateOpened") : NM("_isPreShutdownGateOpened"));
        });
        if (R(self).t.is_none()) break;
        if (iterate) R(self).ag.attr(NM("runCeaseIteration"))();
        blk = cease_block(R(self));
        if (!blk_is(blk, NM("_isCeasing"))) {
            if (!blk.is_none()) blk.attr(NM("UpdateCeaseState"))(true);
            break;
        }
        if (!torn_down && is(blk, NM("_isPreShutdownGateOpened"))) {
            if (!truth(self.attr(NM("_PcHasLcAnyFailureState"))())) execute_teardown_step(self);
            py::object b2 = cease_block(R(self));
            if (!b2.is_none()) b2.attr(NM("HopToNextCeaseState"))(py::bool_(aborting(R(self))));
            torn_down = true;
            continue;
        }
        if (is(blk, NM("_isShutdownGateOpened"))) break;
    }
    blk = cease_block(R(self));
    if (!blk.is_none()) blk.attr(NM("HopToNextCeaseState"))(py::bool_(aborting(R(self))));
}

void execute_ending_cease(py::handle self) {
    const AbsRunnable& r = R(self);
    if (!in_cease_mode(r)) return;
    py::object blk = cease_block(r);
    if (!is(cease_state(r), NM("_isEndingCease"))) {
        report(ec::VFE_00134);
        if (is(cease_state(r), NM("_isDeceased"))) return;
        blk.attr(NM("UpdateCeaseState"))(true);
    }
    for (;;) {
        blk = cease_block(R(self));
        if (!blk_is(blk, NM("_isCsdsRunning")) || is(blk, NM("_isCsdsShutdownGateOpened"))) break;
        blk.attr(NM("IncrementCeaseAliveCounter"))();
        cease_pause(cease_cycle_ms(R(self)),
                    [&] { return blk_is(cease_block(R(self)), NM("_isCsdsShutdownGateOpened")); });
        if (R(self).t.is_none()) break;
        blk = cease_block(R(self));
        if (blk_is(blk, NM("_hpDivAA"))) break;
    }
    blk = cease_block(R(self));
    if (!blk.is_none()) blk.attr(NM("HopToNextCeaseState"))(true);
}

}  // namespace

void execute_cease_mode(py::handle self) {
    const AbsRunnable& r = R(self);
    if (r.t.is_none()) return;
    if (!is(r.t, NM("isCoreMainRunnable")) && !in_cease_mode(r)) {
        if (!csds_enabled(r)) return;
        create_cease_tlb(self, py::bool_(aborting(r)));
    }
    if (is(cease_state(R(self)), NM("_isPrepareCeasing"))) execute_prepare_ceasing(self);
    if (is(cease_state(R(self)), NM("_isEnterCeasing"))) execute_enter_ceasing(self);
    if (is(cease_state(R(self)), NM("_isEndingCease"))) execute_ending_cease(self);
    if (!is(cease_state(R(self)), NM("_isDeceased"))) report(ec::VFE_00131);
}

}  // namespace rv::runnablecore::internal
