// Abstract framework task: _AbsCoreTask, the base of framework tasks and framework threads
// (state record, badge, error record, host thread, application-task connection, run number,
// API bookmark, phase and API context, load blocks, self-check result), its queries, its
// guarded public start, stop and join and its share of the clean-up.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifcoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/pcfaulthandler.hpp"
#include "rv/native.hpp"

namespace rv::acoretask {

/// _AbsCoreTask's C++ part: its fourteen members, None until the constructor sets them (a
/// subclass's constructor fills the record, its mutex, badge, error record, host thread and
/// connection). Every access with the GIL held; each member is read and written as one
/// reference, so a reader on another thread sees it set or None, never torn. Clean-up takes
/// no lock: readers take a local reference before they use a member.
struct RV_EXPORT AbsCoreTask : pcfaulthandler::PcFaultHandler, ifcoretask::ICoreTask {
    py::object mst = py::none();    ///< state mutex (`_tstMtx`)
    py::object tst = py::none();    ///< state record (`_tskState`)
    py::object tb = py::none();     ///< badge (`_tskBadge`)
    py::object te = py::none();     ///< error record (`_tskError`)
    py::object dht = py::none();    ///< host thread (`_dHThrd`)
    py::object uc = py::none();     ///< application-task connection (`_utConn`)
    py::object sr = py::none();     ///< last self-check result (`_selfCheckResult`)
    py::object xrn = py::none();    ///< run number (`_xrNum`) as last set, unless counted since
    py::object abm = py::none();    ///< API bookmark (`_fwapiBM`)
    py::object dtlb = py::none();   ///< dynamic load block (`_lcDynTLB`)
    py::object ctlb = py::none();   ///< cease load block (`_lcCeaseTLB`)
    py::object tcid = py::none();   ///< API context (`_tskApiCtx`)
    py::object tphid = py::none();  ///< execution phase (`_tskXPhase`)
    py::object ptcid = py::none();  ///< the API context before its last change
    /// The run number as IncValidRunNumber counts it, a C++ integer, when `rn_counted` (`xrn` is
    /// none then): the int is made where the run number is read.
    long long rn = 0;
    bool rn_counted = false;
    /// Set by the task's own thread as the last step of its body: from then on that thread runs
    /// none of the task's steps, so whether it still runs need not be asked of the host thread.
    bool body_over = false;
    /// The run number (`_xrNum`).
    py::object run_number() const { return rn_counted ? py::object(py::int_(rn)) : xrn; }
    /// Sets the run number to `v` (any object, as `_xrNum` takes it).
    void set_run_number(py::object v) {
        xrn = std::move(v);
        rn_counted = false;
    }

    /// The interface operations this class implements (reached through _ICoreTask's
    /// bindings; a Python subclass overrides them by name through the trampoline).
    py::object GetTaskXPhase() override;
    py::object GetTaskApiContext() override;
    py::object ToString() override;
    py::object IncEuRNumber() override;
    py::object SelfCheckTask() override;
    py::object SetGetTaskCondition(py::object newSt_) override;
    py::object CheckSetTaskCondition(py::object newState_, py::object bSetOnly_) override;
    py::object CheckNotifyLcFailure() override;
    py::object HandleXcp(py::object xcp_, py::object bCaughtByApiXtor_) override;
    /// What IncEuRNumber runs once the task is found valid: for a caller that read the validity
    /// with the part (exact_part), so that it is not looked up again. The run number counted;
    /// none where the task counts nothing (cleaned up meanwhile).
    virtual std::optional<long long> IncValidRunNumber();

    /// The Python object of this part.
    py::object self();

    /// The Python object this part lives in (borrowed: that object owns the part), noted when
    /// the task is initialised; a copy of the part does not take it.
    struct Owner {
        PyObject* obj = nullptr;
        Owner() = default;
        Owner(const Owner&) {}
        Owner& operator=(const Owner&) { return *this; }
    } owner;
};

/// Host-function getters (rv::def_getter): for the task's queries that the runnable, the
/// lifecycle client and the task manager read by name on every step.
using rv::def_getter;

using rv::as_object;

/// `def_property_readonly` chains bound through def_getter: `fast_props(cls, part)` gives an
/// object whose `def_property_readonly(name, f)` takes `f` of the handle `self` or of the C++
/// part `part(self)` (as the binding layer's own), and whose `def(...)` passes on to `cls`.
/// Used by every class whose queries other engine objects read by name on every step.
template <class Cls, class Part>
struct FastProps {
    Cls& cls;
    Part part;
    template <class F, class... Extra>
    FastProps& def_property_readonly(const char* name, F f, Extra&&...) {
        if constexpr (std::is_invocable_v<F, py::handle>)
            def_getter(cls, name, [f](py::handle s) { return as_object(f(s)); });
        else
            def_getter(cls, name, [f, p = part](py::handle s) { return as_object(f(p(s))); });
        return *this;
    }
    template <class... A>
    FastProps& def(A&&... a) {
        cls.def(std::forward<A>(a)...);
        return *this;
    }
};
template <class Cls, class Part>
FastProps<Cls, Part> fast_props(Cls& cls, Part part) {
    return FastProps<Cls, Part>{cls, part};
}

/// "An exact engine task" below: an instance of a class registered with register_exact_part
/// (the class itself, no subclass) that keeps the task members of its table (RV_TASK_MEMBERS:
/// a patch of one, or an instance attribute replacing a method, makes it asked by name).

/// Gives the exact instances of `cls` (registered with register_exact_part) their validity
/// check in C++ (what their `_isInvalid` answers), so that exact_state and
/// exact_cease_state answer for them without a call by name.
RV_EXPORT void register_exact_invalid(py::handle cls, bool (*invalid)(void*));
/// Gives the exact instances of `cls` (registered as above) their _PropagateLcDelegate in C++ for
/// exact_set_lc_delegate: `propagate(self)` answers false where the instance does not keep the
/// class's own member, which is then called by name.
RV_EXPORT void register_exact_propagate(py::handle cls, bool (*propagate)(py::handle self));
/// What the state query with predicate `pred` (one of the task's state properties: false for
/// an invalid task, else the predicate of its state) answers for an exact engine task
/// (registered with both functions above): 1 or 0; -1 for anything else (ask it by name).
RV_EXPORT int exact_state(py::handle self, bool (*pred)(int));
/// ceaseTLBState of an exact engine task; a null object for anything else (ask it by name).
RV_EXPORT py::object exact_cease_state(py::handle self);
/// The C++ part of an exact engine task (registered as above); null for anything else.
RV_EXPORT AbsCoreTask* exact_part(py::handle self);
/// exact_part, with what the task's `_isInvalid` answers in `invalid` (from the same look-up):
/// read_state(part, invalid, pred) then answers what exact_state answers, and
/// cease_state_of(*part) what exact_cease_state answers.
RV_EXPORT AbsCoreTask* exact_part(py::handle self, bool& invalid);
/// exact_part(self, invalid) for a task whose part `p` exact_part answered with no Python code run
/// since (its class and the instance still keep what they kept then): `p`, with the task's validity
/// read again into `invalid`.
RV_EXPORT AbsCoreTask* exact_part_again(py::handle self, AbsCoreTask* p, bool& invalid);
RV_EXPORT py::object cease_state_of(const AbsCoreTask& t);
/// Registers `cls` (registered with register_exact_part, its validity check `invalid` what its
/// `_isInvalid` answers) for the reads of read_part only: every other query and operation of
/// its instances (exact_part, exact_state, ...) still goes by name. For a class whose own
/// members change how it runs (the framework main task) while its task queries are the base's.
RV_EXPORT void register_read_part(py::handle cls, bool (*invalid)(void*));
/// The C++ part of an exact engine task, or of an exact instance of a class registered with
/// register_read_part while it keeps the task queries (`taskEmblem`, `taskError`, `dHThrd`,
/// `_utConn`, `lcCeaseTLB`, `isInLcCeaseMode`, `threadUID`, `isRunning`, `_isInvalid`) of its
/// table; null for anything else (ask it by name). `invalid` gets what
/// its `_isInvalid` answers. For reads of those members only.
RV_EXPORT AbsCoreTask* read_part(py::handle self, bool& invalid);
/// exact_state for the tasks read_part answers.
RV_EXPORT int read_state(py::handle self, bool (*pred)(int));
/// One reading of the state of the task whose part `p` (with `invalid`) read_part or exact_part
/// has just given, for several state queries: 1 with the record's state in `word`, 0 where every
/// query answers false (an invalid task, no record), -1 where the record is to be asked by name.
/// `rec` gets the state record whose own queries gave the reading where it answered 1 (null
/// otherwise): for a caller that reads the same task's state again within one step while the
/// task still holds that record. (Inline: every send and step reads a task's state.)
inline int read_state_word(AbsCoreTask* p, bool invalid, int& word, taskcondition::TaskCondition*& rec) {
    rec = nullptr;
    if (!p) return -1;
    if (invalid) return 0;
    if (taskcondition::TaskCondition* c = taskcondition::own_state_record(p->tst)) {
        word = c->st.load();
        rec = c;
        return 1;
    }
    return p->tst.is_none() ? 0 : -1;
}
/// read_state_word without the record.
inline int read_state_word(AbsCoreTask* p, bool invalid, int& word) {
    taskcondition::TaskCondition* rec = nullptr;
    return read_state_word(p, invalid, word, rec);
}
/// read_state of the task whose part `p` (with `invalid`) read_part has just given: pred(word)
/// of read_state_word's reading.
inline int read_state(AbsCoreTask* p, bool invalid, bool (*pred)(int)) {
    int word = 0;
    const int k = read_state_word(p, invalid, word);
    return k > 0 ? (pred(word) ? 1 : 0) : k;
}
/// `_SetTaskApiContext(ctx)` of an exact engine task done in C++ (true); false for anything
/// else (ask it by name).
RV_EXPORT bool exact_set_api_context(py::handle self, py::handle ctx);
/// `_SetFwApiBookmark(bookmark)` of an exact engine task done in C++ (true); false for anything
/// else (ask it by name).
RV_EXPORT bool exact_set_fw_api_bookmark(py::handle self, py::handle bookmark);
/// `_PcSetLcDelegate(lcPxy)` of an exact engine task done in C++ (true); false for anything else
/// (ask it by name).
RV_EXPORT bool exact_set_lc_delegate(py::handle self, py::handle lcPxy);
/// `_SetTaskXPhase(xphaseID)` of an exact engine task done in C++ (true); false for anything
/// else (ask it by name). `part`, when given, is set to the task's part on true.
RV_EXPORT bool exact_set_task_xphase(py::handle self, py::handle xphaseID, AbsCoreTask** part = nullptr);

/// The dynamic load block that tells a join of `task` whether the coordinated shutdown takes
/// the caller along, so that the join gives way to it: for a task that drives an XTask the
/// calling task's (`cur_task`, else the calling thread's own task); None for a caller that takes
/// no part in the shutdown (an application thread), which waits on for the task's end that the
/// shutdown brings about. For any other task the task's own block. GIL held; looked up once,
/// before the join waits.
/// `outside` (when given) is set true exactly when the caller takes no part in the shutdown and
/// joins a task that drives an XTask.
RV_EXPORT py::object join_shutdown_block(py::handle task, py::handle cur_task, bool* outside = nullptr);

/// Whether the coordinated shutdown, which runs, ends a join now: whether `block` (from
/// join_shutdown_block) says it runs. GIL held.
RV_EXPORT bool shutdown_ends_join(py::handle block);

/// Whether the application's stop request ends a join from a caller that takes no part in the
/// coordinated shutdown (`csds`: the joined task's block says that shutdown runs). Only before
/// that shutdown has begun: once it runs or is over, the shutdown ends the tasks itself (the
/// lifecycle's own finalization joins the last ones this way), so the join waits for the end.
/// GIL held.
RV_EXPORT bool stop_request_ends_outside_join(bool csds);

/// The class _AbsCoreTask (valid once acoretask is imported).
RV_EXPORT py::handle abs_core_task_type();
/// Whether `obj` is an _AbsCoreTask.
RV_EXPORT bool is_abs_core_task(py::handle obj);
/// The C++ part of an _AbsCoreTask.
RV_EXPORT AbsCoreTask& part(py::handle self);

/// Binds the operations of ICoreTask (ifcoretask::def_operations: the same names, parameters,
/// defaults and virtuals) on _AbsCoreTask or a C++ subclass, each reaching the task's C++ part
/// through `part` (found by exact class) instead of the generic cast to the interface, which
/// walks the class's several bound bases on every call.
template <class Cls>
void def_operations(Cls& cls) {
    using O = py::object;
    using H = py::handle;
    const O N = py::none(), F = py::bool_(false), T = py::bool_(true);
    cls.def("_GetTaskXPhase", [](H self) { return part(self).GetTaskXPhase(); });
    cls.def("_GetTaskApiContext", [](H self) { return part(self).GetTaskApiContext(); });
    cls.def("_GetLcCompID", [](H self) { return part(self).GetLcCompID(); });
    cls.def("_ToString", [](H self) { return part(self).ToString(); });
    cls.def("_IncEuRNumber", [](H self) { return part(self).IncEuRNumber(); });
    cls.def(
        "_PropagateLcDelegate", [](H self, O d) { return part(self).PropagateLcDelegate(std::move(d)); },
        py::arg("lcDelegate_") = N);
    cls.def("_SelfCheckTask", [](H self) { return part(self).SelfCheckTask(); });
    cls.def(
        "_SetGetTaskCondition", [](H self, O st) { return part(self).SetGetTaskCondition(std::move(st)); },
        py::arg("newSt_"));
    cls.def(
        "_CheckSetTaskCondition",
        [](H self, O st, O set_only) { return part(self).CheckSetTaskCondition(std::move(st), std::move(set_only)); },
        py::arg("newState_"), py::arg("bSetOnly_") = F);
    cls.def("_CheckNotifyLcFailure", [](H self) { return part(self).CheckNotifyLcFailure(); });
    cls.def(
        "_HandleXcp", [](H self, O x, O by_xtor) { return part(self).HandleXcp(std::move(x), std::move(by_xtor)); },
        py::arg("xcp_"), py::arg("bCaughtByApiXtor_") = T);
    cls.def(
        "_StartTask",
        [](H self, O s, O p, O c) { return part(self).StartTask(std::move(s), std::move(p), std::move(c)); },
        py::arg("semStart_") = N, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
    cls.def(
        "_StopTask",
        [](H self, O b, O s, O p, O c) {
            return part(self).StopTask(std::move(b), std::move(s), std::move(p), std::move(c));
        },
        py::arg("bCancel_") = F, py::arg("semStop_") = N, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
    cls.def(
        "_JoinTask",
        [](H self, O t, O p, O c) { return part(self).JoinTask(std::move(t), std::move(p), std::move(c)); },
        py::arg("timeout_") = N, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
}

/// The task members the C++ part of a registered engine task class answers for (read by
/// exact_part, exact_state, read_part and the others above): the first members of the class's
/// member table, in this order (`{RV_TASK_MEMBERS, <the class's own>...}`; bit i = TaskMember i).
#define RV_TASK_MEMBERS                                                                                         \
    "_isInvalid", "taskEmblem", "taskError", "dHThrd", "_utConn", "lcCeaseTLB", "isInLcCeaseMode", "threadUID", \
        "isRunning", "ceaseTLBState", "lcDynamicTLB", "_lcDynTLB", "_selfCheckResult", "dtaskConditionID",      \
        "isStopping", "isStarted", "isAborting", "_GetTaskApiContext", "_SetTaskApiContext", "_SetTaskXPhase",  \
        "_CheckSetTaskCondition", "_SetFwApiBookmark", "_PcSetLcDelegate", "_SetGetTaskCondition",              \
        "_CheckNotifyLcFailure", "_GetLcCompID", "_tstMtx"
enum TaskMember : int {
    kInvalidMember,
    kEmblemMember,
    kErrorMember,
    kThreadMember,
    kConnMember,
    kCeaseBlockMember,
    kInCeaseModeMember,
    kThreadUIDMember,
    kRunningMember,  // the reads of read_part end here
    kCeaseStateMember,
    kDynBlockMember,
    kDynBlockFieldMember,
    kSelfCheckResultMember,
    kConditionMember,
    kStoppingMember,
    kStartedMember,
    kAbortingMember,
    kGetApiContextMember,
    kSetApiContextMember,
    kSetXPhaseMember,
    kCheckSetConditionMember,
    kSetApiBookmarkMember,
    kSetLcDelegateMember,
    kSetGetConditionMember,  // the members the state change (check_set_condition) stands in for
    kNotifyLcFailureMember,
    kLcCompIDMember,
    kStateMutexMember,
    kTaskMemberCount  // a class's own members follow
};

/// Registers the engine task class of `table` (made with Classes::exact from {RV_TASK_MEMBERS,
/// ...} and bound to the class, whose C++ type T derives from AbsCoreTask and which lives as
/// long as the process): part() then finds the C++ part of its instances without the generic
/// cast, and the readers above answer for an instance while it keeps the members of the table
/// (the table's rule). Call once at load, after the table is bound.
RV_EXPORT void register_exact_part(NativeMembers& table, AbsCoreTask* (*up)(void*));
template <class T>
void register_exact_part(NativeMembers& table) {
    register_exact_part(table, [](void* p) -> AbsCoreTask* { return static_cast<T*>(p); });
}
/// The same for class `cls` (bound with every member): a table of RV_TASK_MEMBERS is made for
/// it (named `acoretask:<class name>`).
RV_EXPORT void register_exact_part(py::handle cls, AbsCoreTask* (*up)(void*));
template <class T>
void register_exact_part(py::handle cls) {
    register_exact_part(cls, [](void* p) -> AbsCoreTask* { return static_cast<T*>(p); });
}

/// The task's `_isInvalid`, asked by name (the concrete class answers it).
RV_EXPORT bool is_invalid(py::handle self);
/// A state predicate of the task's record (false without a record): no Python call.
RV_EXPORT bool state_is(py::handle self, bool (*pred)(int));
/// The steps of a task's state change that may run Python code (a stand-in dynamic block's or a
/// connection's update by name, the main XTask's lifecycle steps) while the thread holds the task's
/// locks: the first scope of a thread collects them, and runs them in order once its holder gave its
/// locks back (`run()`, or at the scope's end). Declare it before the holds it outlives.
class RV_EXPORT AfterLocks {
public:
    AfterLocks();
    ~AfterLocks();
    AfterLocks(const AfterLocks&) = delete;
    AfterLocks& operator=(const AfterLocks&) = delete;
    /// Runs the steps collected so far (nothing for a scope inside another: the outer one runs them).
    void run();
    /// Hands `step` to the thread's collecting scope; runs it at once where none is open.
    static void defer(std::function<void()> step);

private:
    bool outer_;
    std::size_t ran_ = 0;
    std::vector<std::function<void()>> steps_;
};
/// The task's state word now (-1 without a record of the engine's own): equal readings before and
/// after a step tell that no state change came between.
RV_EXPORT int state_now(py::handle self);
/// Asks `ask()` (a handed-in pre-check, which may run Python code) with no lock held, then takes the
/// task's API mutex (`take()`, which gives the hold), and asks again while the task's state moved
/// between the two: the answer and the hold it stands under.
template <class Ask, class Take>
auto ask_then_take(py::handle self, Ask&& ask, Take&& take) {
    for (;;) {
        const int before = state_now(self);
        auto answer = ask();
        auto hold = take();
        if (state_now(self) == before) return std::make_pair(std::move(answer), std::move(hold));
    }
}
/// The task's `_CheckSetTaskCondition(newState_, bSetOnly_)`: the state held afterwards (None for
/// an invalid task). An exact engine task runs the change in C++ with its own parts (the
/// members `_CheckSetTaskCondition`, `_SetGetTaskCondition`, `_CheckNotifyLcFailure`,
/// `_GetLcCompID`, `dtaskConditionID`, `_tstMtx`, `_utConn` kept, a state record that keeps
/// its own, the connection's `_UpdateUTD` through update_conn_record); anything else is asked
/// by name. Lock order: a failure asked for is notified before the state mutex is taken; the steps
/// by name of an engine task's change run after the state mutex is given back (AfterLocks).
RV_EXPORT py::object check_set_condition(py::handle self, taskcondition::State st, bool set_only = false);
/// check_set_condition where the answer is not needed, under the task's locks: an exact engine
/// task changes at once (its steps by name join the thread's AfterLocks scope); any other is
/// asked by name once the scope's holder gave its locks back (false then: the state is not
/// changed yet when this returns).
RV_EXPORT bool set_condition_or_after_locks(py::handle self, taskcondition::State st);
/// Whether check_set_condition changes `self` in C++ (an exact engine task).
RV_EXPORT bool changes_condition_in_cpp(py::handle self);
/// Sets the connection's `_UpdateUTD(task)` in C++ (set once at load by the connection's
/// module): 1 or 0 for its result, -1 for a connection that does not keep the engine's own.
RV_EXPORT void set_conn_update(int (*update)(py::handle conn, py::handle task));
/// `conn._UpdateUTD(task)`: in C++ while the connection keeps the engine's own, by name otherwise.
RV_EXPORT bool update_conn_record(py::handle conn, py::handle task);
/// `__UpdateDynTLB`: hands the given values (null handles: not given) to the dynamic block.
RV_EXPORT void update_dyn_tlb(py::handle self, py::handle euRNumber, py::handle xphaseID, py::handle tskState,
                              py::handle bCleanedUp);
/// `CreateLcTLB` and `_SetTaskXPhase` (the subclasses' host-thread bodies use them).
/// What `CreateLcTLB` asks of the task and its badge (either may be the application's), asked
/// ahead with no lock held: create_lc_tlb(self, &asked) then asks it no more while the task keeps
/// that badge.
struct LcTlbAsked {
    py::object emblem = py::none(), xcard = py::none(), drives = py::none();
    bool excluded = false;
};
RV_EXPORT LcTlbAsked ask_lc_tlb(py::handle self);
RV_EXPORT py::object create_lc_tlb(py::handle self, const LcTlbAsked* asked = nullptr);
RV_EXPORT void set_task_xphase(py::handle self, py::handle xphaseID);
/// `_AbsCoreTask.__init__(self)` without the call machinery (a subclass's constructor runs it).
RV_EXPORT void abs_init(py::handle self);
/// `_AbsCoreTask._CleanUp` (a subclass's clean-up runs it from its own).
RV_EXPORT void abs_clean_up(py::handle self);
/// Sets the function that abs_clean_up calls first, with the task, while its badge and host
/// thread are still set (the task manager notes there which of its rows turn stale). Set once
/// at load; the observer must not raise.
RV_EXPORT void set_clean_up_observer(void (*observer)(py::handle task));

}  // namespace rv::acoretask
