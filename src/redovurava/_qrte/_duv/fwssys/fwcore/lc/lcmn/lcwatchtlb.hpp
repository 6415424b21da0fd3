// Task load blocks: the cease states and gate flags of a coordinated shutdown
// (_ELcCeaseTLBState, _ELcCeaseGateFlag), the life-sign alarm status (_TlbAlarmStatus), the
// static, dynamic and cease parts of a task's load block (_LcStaticTLB, _LcDynamicTLB with
// the shared dummy _LcDummyDynamicTLB, _LcCeaseTLB) and the task load block itself (_LcTLB).
// The dynamic and cease blocks reach the lifecycle monitor registered with their class
// (`_SetLcMonitorImpl`): the monitor's own class directly, any other object (a Python
// subclass, a test double) by name.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "rv/toolkit.hpp"

namespace rv::lcwatchtlb {

/// Values of _ELcCeaseTLBState.
enum CeaseState : int {
    kNone = 0,
    kEndingCease = 85490,
    kRFTPrepareCeasing = 85491,
    kEnterCeasing = 85492,
    kPreShutdownPhase = 85493,
    kShutdownPhase = 85494,
    kDeceased = 85495,
};

/// Where task load blocks note that what the monitor cycle reads of them may have changed (their
/// dynamic part's state or clean-up mark, a clean-up, a Python read of a part the cycle relies
/// on): the monitor's slot numbers, no object, so either side may go first. Noted and taken with
/// the GIL held. `passes` and `last_us` are the monitor's passes done and the tick of the last
/// one: a block that sat them out catches up from them when asked.
struct ChangeSink {
    std::vector<int> slots;
    bool open = true;
    std::uint64_t passes = 0;
    long long last_us = 0;
    void note(int slot) {
        if (open && slot >= 0) slots.push_back(slot);
    }
};

/// The member of _ELcCeaseTLBState of `value` (valid once lcwatchtlb is imported).
RV_EXPORT py::object cease_state(CeaseState value);

/// `_UpdateDynTLB` of `dyn` when it is exactly an _LcDynamicTLB (null handles: not given);
/// false, doing nothing, for any other object (the caller asks it by name).
RV_EXPORT bool update_dyn_tlb(py::handle dyn, py::handle euRNumber, py::handle xphaseID, py::handle tskState,
                              py::handle bCleanedUp);
/// update_dyn_tlb with the run number alone, as the task counts it (a C++ integer: the block makes
/// the int when its run number is read), and with the phase alone.
RV_EXPORT bool update_dyn_tlb_run_number(py::handle dyn, long long euRNumber);
RV_EXPORT bool update_dyn_tlb_phase(py::handle dyn, py::handle xphaseID);

/// The classes _LcTLB and _LcCeaseTLB (valid once lcwatchtlb is imported).
RV_EXPORT py::handle tlb_type();
RV_EXPORT py::handle cease_tlb_type();
/// A new _LcTLB(tskInst_, tskBadg_, xcard_, bUTask_): the class's own construction and that of its
/// parts (static, dynamic, alarm status) run in C++ while each class keeps its own `__init__`, the
/// class is called for one that replaces it.
RV_EXPORT py::object new_tlb(py::handle tskInst_, py::handle tskBadg_, py::handle xcard_, py::handle bUTask_);

/// The copies of a task's badge and sheet that the next load block made on this thread for them
/// keeps, asked for ahead (the sheet first) where either is copied by name (its class replaced
/// `_Clone`): a block then made under the task's data mutex runs no application code for them.
/// Copies left unused are cleaned up at the scope's end; declare it before the holds it outlives.
class RV_EXPORT CopiesAhead {
public:
    CopiesAhead(py::handle badge, py::handle xcard);
    ~CopiesAhead();
    CopiesAhead(const CopiesAhead&) = delete;
    CopiesAhead& operator=(const CopiesAhead&) = delete;
    /// The copies made ahead for `badge` and `xcard` (each null where none was), taken out of the
    /// thread's scope: false where no scope was opened for these two.
    static bool take(py::handle badge, py::handle xcard, py::object& badge_copy, py::object& xcard_copy);

private:
    py::object badge_, xcard_, badge_copy_, xcard_copy_;
    CopiesAhead* outer_;
};

/// What the monitor cycle and the cease lists read of a task load block, without a look-up
/// by name for an instance of _LcTLB itself (any other object is asked by name).
RV_EXPORT bool tlb_is_valid(py::handle tlb);
RV_EXPORT bool tlb_is_cleaned_up(py::handle tlb);
RV_EXPORT bool tlb_is_terminated(py::handle tlb);
RV_EXPORT bool tlb_is_terminated_after_start(py::handle tlb);
RV_EXPORT bool tlb_is_running(py::handle tlb);  ///< its dynamic part's isRunning
/// `isRunning` of a task load block that keeps _LcTLB's own (1 or 0); -1 for anything else (ask
/// the block by name).
RV_EXPORT int native_tlb_running(py::handle tlb);
RV_EXPORT py::object tlb_static(py::handle tlb);
RV_EXPORT py::object tlb_cease(py::handle tlb);
RV_EXPORT py::object tlb_task(py::handle tlb);
/// `_UpdateTLB(bCeaseMode_, lsaReportStr_)` of the block.
RV_EXPORT py::object tlb_update(py::handle tlb, bool cease_mode, py::handle report);
/// Links an exact _LcTLB and its dynamic part to `sink` under `slot`: from then on they note their
/// changes there. Nothing for any other block.
RV_EXPORT void link_block(py::handle tlb, const std::shared_ptr<ChangeSink>& sink, int slot);
/// Whether the monitor may leave the block alone between its notes: an exact _LcTLB whose class,
/// parts, alarm status and stop watch all keep the engine's own members, and of which no part
/// the cycle relies on has been handed to Python code.
RV_EXPORT bool block_trackable(py::handle tlb);
/// What pass_reads_in_cpp asks once per pass (no Python code runs between it and the reads):
/// whether the stop watches' clock and the load block classes keep their own.
struct PassTerms {
    bool own_ticks = false, classes_own = false;
};
RV_EXPORT PassTerms pass_terms();
/// Whether the monitor cycle's steps for the block (its validity, clean-up, static part, end,
/// life-sign update and running state) all run in C++: an _LcTLB whose class and parts keep the
/// engine's own members, a state of the engine's own, the engine's own card, alarm status and stop
/// watch (and clock), and a block that has not ended as an xtask (its task's validity is the
/// task's to answer). False: the cycle asks it by name.
RV_EXPORT bool pass_reads_in_cpp(py::handle tlb, const PassTerms& terms);
/// Whether the load block classes and the stop watch class keep their own members (a class patched
/// meanwhile is seen here).
RV_EXPORT bool block_classes_own();
/// `_UpdateTLB(false, report)` of a trackable block, telling what it did: 1 when it measured a lap
/// (`span_ms` the task's span per cycle, `counter` the alarm counter after it), else 0.
RV_EXPORT int tlb_life_sign(py::handle tlb, long long& span_ms, long long& counter);
/// Lets a trackable block out of alarm sit out the next passes, `passes` being the passes done
/// at its last measurement: it reads as if each pass had measured it within its span, which it
/// catches up (its watch stopped at the last pass, its alarm status counting as many unchanged
/// updates) when a part of it is asked for or through tlb_catch_up.
RV_EXPORT void tlb_defer(py::handle tlb, std::uint64_t passes);
/// tlb_catch_up under the monitor's data mutex: the stop of a watch that keeps the engine's own
/// StopRelative is made at once (engine code only); any other watch is owed its stop, and the block
/// is appended to `owed`, for settle_owed_stops once the mutex is given back. The alarm status is
/// brought up to date at once either way.
RV_EXPORT void tlb_catch_up(py::handle tlb, std::vector<py::object>& owed);
/// Makes the stops owed to the watches of `owed` (tlb_catch_up), by name, holding no lock of the
/// monitor (their StopRelative may run Python code), in their order, and empties `owed`. A block
/// cleaned up meanwhile owes none; a block read or measured meanwhile made its stop first. Every
/// stop is made; the first error is answered (null: none).
RV_EXPORT std::exception_ptr settle_owed_stops(std::vector<py::object>& owed);
/// The overrun in ms above which a measurement is in alarm.
RV_EXPORT long long life_sign_threshold_ms();
/// `cls._CreateTLB(tskInst_, tskBadg_, xcard_, bUTask_)` run in C++ when `cls` is _LcDynamicTLB
/// and keeps its own (true, the answer in `dyn`); false, with nothing done, for any other class
/// or a replaced member (the caller asks by name).
RV_EXPORT bool create_dyn_tlb(py::handle cls, py::handle tskInst_, py::handle tskBadg_, py::handle xcard_,
                              py::handle bUTask_, py::object& dyn);
/// The monitor registered with the dynamic block class (none when there is none).
RV_EXPORT py::handle registered_monitor();
/// Appends the addresses that the monitor cycle reads and writes of an exact _LcTLB (the block,
/// its parts, their C++ parts and the objects they hold) to `out`: the next cycle prefetches
/// them before its walk, so that the walk does not wait for memory block by block. Nothing for
/// any other object. Addresses only: a block gone meanwhile makes a prefetch useless, never wrong.
RV_EXPORT void tlb_cycle_addresses(py::handle tlb, std::vector<const void*>& out);
/// The static part's emblem and its xtask mark (none / false for an invalid static part).
RV_EXPORT py::object static_emblem(py::handle stat);
RV_EXPORT bool static_is_xtask(py::handle stat);
/// Whether the static part's emblem is the framework main task's (false for none).
RV_EXPORT bool static_is_core_main(py::handle stat);

}  // namespace rv::lcwatchtlb
