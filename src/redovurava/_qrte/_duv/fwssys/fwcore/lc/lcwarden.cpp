// Lifecycle guard: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcwarden. _LcWarden (with
// its guard-thread states _ELcWardenState and its monitor data _LcMonData), the one object
// through which components report started, stopped and failed to the lifecycle state it owns
// and ask it about the lifecycle; and its guard thread, which runs the lifecycle manager's
// setup, then watches the lifecycle monitor's alive counter and carries out the coordinated
// shutdown gates, and finally has the lifecycle manager finalize the stop.
//
// Locks: the guard lock __l (a _PyRLock, taken with the GIL released while it blocks) is held
// only while the lifecycle state is read or changed, and given back on every way out; the
// state's own lock is taken inside it. The lifecycle manager is told of a failure outside it.
// The guard-thread state __mst and the semaphore to give back __s are atomics: they are
// written without a lock by the starting, the stopping and the guard thread.
//
// Start hand-over: whoever starts the guard waits on the semaphore it handed to _GStart; the
// guard thread gives it exactly once when the setup has ended, on every way out of the setup
// (an exception raised by the setup included: the state is then eFailed and the exception
// goes on to the thread's excepthook). A stop semaphore handed to _GStop is given, and eDone
// set, on every way out of the guard cycle.
//
// Gate waits: while the main runnable drives the gates, the guard counts the main runnable's
// alive counter once per 20-ms cycle and leaves as soon as the gate opens (the monitor signals
// each gate it opens). The wait also ends when the alive alarm is on
// and the framework main task itself has ended (asked of its task object or host thread; its
// load block is frozen once the shutdown is enabled): the guard then records the failure of
// eCoreMain with FE_00376 and goes on with the shutdown.
#include <atomic>
#include <climits>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/tiflcchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegatedefines.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchtlb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/errjournal.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::lcwarden {
namespace {

using O = py::object;
namespace lc = rv::lcdecls;

/// Values of _LcWarden._ELcWardenState.
enum WState : int { kFailed = -1, kInitialized = 0, kPendingRun = 1, kRunning = 2, kPendingStop = 3, kDone = 4 };

Kept g_task_cls, g_warden, g_state_enum, g_mon_data, g_phase_cls, g_stop_coord, g_taskkit, g_log_kpi, g_owner_cond;

const char* const kCls = "_LcWarden";

// _LcWarden: its failure query, which its C++ part answers for the lifecycle's other units. For the
// class itself only (the answer reads the guard's state under the guard lock).
enum Member { kAnyFailure };
NativeMembers g_members("_LcWarden", {"hasLcAnyFailureState"}, NativeMembers::Classes::exact);
std::string priv(const char* name) { return mangle(kCls, name); }

O code(ec::Code c) { return py::reinterpret_borrow<O>(coreerrorcodes::code(c)); }
void report(bool fatal, ec::Code c) { vlogfront::log_oec(fatal, code(c)); }
/// Reports `c` as fatal and records it as a lifecycle setup failure.
void refuse_setup(ec::Code report_code, ec::Code record_code) {
    report(true, report_code);
    lcxphase::check_set_setup_failure(code(record_code));
}

bool is_comp_id(py::handle o) { return py::isinstance(o, py::type::of(lc::lc_comp_id(lc::kLcChief))); }
bool is_exact_bool(py::handle o) { return PyBool_Check(o.ptr()); }
bool is_int(py::handle o) { return PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr()); }

// From the value map, without the class call (asked holding the guard's lock).
O wstate(int v) { return enum_member(loaded(g_state_enum, "lcwarden"), v); }

// ---------------------------------------------------------------------------------------
// _LcWarden._LcMonData: what the guard cycle keeps of the monitor's alive counter. No lock:
// the guard cycle is its only user while the guard runs.

struct LcMonData : basetypes2::AbsSlotsObject {
    O aac = py::none(), ac = py::none(), bs = py::none(), csdph = py::none(), trsh = py::none();
};

bool alarm_on(const LcMonData& d) {
    if (d.aac.is_none() || d.trsh.is_none()) return false;
    const int r = PyObject_RichCompareBool(d.aac.ptr(), d.trsh.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

/// _LcMonData._Update: records the shutdown-enabled flag, the shutdown phase and the alive
/// counter (each where it differs).
void update_mon_data(LcMonData& d, const O& bSDEnabled_, const O& curSDPh_, const O& aliveCtr_) {
    auto differs = [](const O& a, const O& b) {
        const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    if (differs(bSDEnabled_, d.bs)) d.bs = bSDEnabled_;
    if (differs(curSDPh_, d.csdph)) d.csdph = curSDPh_;
    if (differs(aliveCtr_, d.ac)) d.ac = aliveCtr_;
}

void bind_mon_data(py::handle scope) {
    auto cls = basetypes2::object_class<LcMonData, basetypes2::AbsSlotsObject>(scope, "_LcMonData");
    def_init(
        cls,
        [](py::handle self, O lcMonAACThreshold_) {
            basetypes2::init_root(self);
            LcMonData& d = self.cast<LcMonData&>();
            d.ac = d.bs = d.aac = d.csdph = py::none();
            d.trsh = std::move(lcMonAACThreshold_);
        },
        py::arg("lcMonAACThreshold_"));
    cls.def_property_readonly("isAliveAlarmOn", [](const LcMonData& d) { return alarm_on(d); })
        .def_property(
            "isShutdownEnabled", [](const LcMonData& d) { return d.bs; }, [](LcMonData& d, O v) { d.bs = v; })
        .def_property(
            "aliveAlarmCounter", [](const LcMonData& d) { return d.aac; }, [](LcMonData& d, O v) { d.aac = v; })
        .def_property(
            "aliveCounter", [](const LcMonData& d) { return d.ac; }, [](LcMonData& d, O v) { d.ac = v; })
        .def_property_readonly("_hpDivAB", [](const LcMonData& d) { return d.csdph; })
        .def(
            "_Update",
            [](LcMonData& d, O bSDEnabled_, O curSDPh_, O aliveCtr_) {
                update_mon_data(d, bSDEnabled_, curSDPh_, aliveCtr_);
            },
            py::arg("bSDEnabled_"), py::arg("curSDPh_"), py::arg("aliveCtr_"))
        .def("_ToString", [](py::handle) { return py::none(); })
        .def("_CleanUp", [](LcMonData& d) {
            O keep[] = {std::move(d.ac), std::move(d.bs), std::move(d.aac), std::move(d.trsh), std::move(d.csdph)};
            d.ac = d.bs = d.aac = d.trsh = d.csdph = py::none();
        });
    g_mon_data.set(cls);
}

// ---------------------------------------------------------------------------------------
// _LcWarden

struct LcWarden : lc::ILcWarden {
    O l = py::none(), h = py::none(), st = py::none(), mi = py::none(), m = py::none(), md = py::none(),
      msr = py::none();
    std::atomic<PyObject*> s{nullptr};  // __s: an owned reference, or null when empty
    std::atomic<int> mst{kInitialized};
    std::atomic<long long> f{0};   // __f; 0 while empty
    pylocks::RLock* lp = nullptr;  // the engine lock `l` holds (made with it), null while `l` is None
    // The state's C++ part, found once per state object (`stk` holds the object it was found for).
    O stk = py::none();
    lc::ILcPhase* stp = nullptr;

    ~LcWarden() override {
        if (PyObject* o = s.exchange(nullptr)) Py_DECREF(o);
    }

    O GGetLcPhase(O bBypassApiLock_) override;
    O GSetLcOperationalState(O lcCID_, O bStartStopFlag_, O atask_) override;
    O GSetLcFailure(O failedCompID_, O frcError_, O atask_, O bSkipReply_, O bInternalCall_) override;
    O HasLcCompFRC(O lcCID_, O atask_) override;
    O GetLcCompFrcView(O lcCID_, O atask_) override;
    int AnyFailureFlag(py::handle self) override;
    int AnyFailureFlagOfExact(py::handle self) override;
    /// AnyFailureFlag's answer once the instance is found keeping the class's own member (in each
    /// of the two entries: asked after every callback).
    [[gnu::always_inline]] inline int own_any_failure_flag();

    py::handle self() const { return pyinternals::instance_of(this); }
};

LcWarden& part(py::handle self) { return self.cast<LcWarden&>(); }
bool invalid(const LcWarden& w) { return w.l.is_none(); }

/// The guard lock for a scope; keeps the lock object, so a clean-up meanwhile drops nothing
/// that is held. Given back on every way out.
class GuardLock {
public:
    explicit GuardLock(const LcWarden& w) : keep_(w.l), l_(w.lp) {
        if (l_ && !pylocks::rlock_acquire(*l_)) l_ = nullptr;
    }
    ~GuardLock() { give(); }
    /// Gives the lock back now (once).
    void give() {
        if (l_) pylocks::rlock_release(*l_);
        l_ = nullptr;
    }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;

private:
    O keep_;
    pylocks::RLock* l_;
};

/// Gives the semaphore held in __s once (whoever empties the field gives it).
void give_semaphore(LcWarden& w) {
    PyObject* raw = w.s.exchange(nullptr);
    if (!raw) return;
    O sem = py::reinterpret_steal<O>(raw);
    if (pylocks::Semaphore* s = pylocks::as_semaphore(sem))
        pylocks::sem_release(*s);
    else
        sem.attr("release")();
}

/// Stores `sem` in __s when the field is empty; false when it holds one already.
bool store_semaphore(LcWarden& w, py::handle sem) {
    if (sem.is_none()) return w.s.load() == nullptr;
    PyObject* empty = nullptr;
    Py_INCREF(sem.ptr());
    if (w.s.compare_exchange_strong(empty, sem.ptr())) return true;
    Py_DECREF(sem.ptr());
    return false;
}

bool is_running(const LcWarden& w) { return !invalid(w) && w.mst.load() == kRunning; }
bool is_started(const LcWarden& w) { return !invalid(w) && w.mst.load() >= kPendingRun; }
bool is_stopped(const LcWarden& w) { return !invalid(w) && w.mst.load() == kDone; }
bool is_failed(const LcWarden& w) { return !invalid(w) && w.mst.load() == kFailed; }

py::handle warden_cls() { return loaded(g_warden, "lcwarden"); }
O setting(const char* name) { return warden_cls().attr(priv(name).c_str()); }
/// A class setting that the cycle reads every pass, by its interned private name.
O setting(const Kept& name) { return warden_cls().attr(name.get()); }
const Kept& min_offset_key() {
    static const Kept k = Kept::interned(priv("__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE").c_str());
    return k;
}
const Kept& failure_on_alarm_key() {
    static const Kept k = Kept::interned(priv("__bSET_LC_FAILURE_UPON_LC_MON_ALIVE_ALARM").c_str());
    return k;
}
const Kept& ignore_state_on_alarm_key() {
    static const Kept k = Kept::interned(priv("__bIGNORE_MRBL_STATE_UPON_LC_MON_ALIVE_ALARM").c_str());
    return k;
}

// --- construction ------------------------------------------------------------------------

void empty_singleton_if(py::handle self) {
    py::handle wcls = lc::warden_type();
    if (O(wcls.attr("_sgltn")).is(self)) wcls.attr("_sgltn") = py::none();
}

void construct(py::handle self, O ppass_, O lcChiefTIF_) {
    LcWarden& w = part(self);
    w.l = w.h = w.st = w.mi = w.m = w.md = w.msr = py::none();
    w.lp = nullptr;
    if (PyObject* o = w.s.exchange(nullptr)) Py_DECREF(o);
    w.f = 0;
    // A guard is registered already: this one stays empty and unregistered.
    if (!lc::warden_type().attr("_sgltn").is_none()) {
        refuse_setup(ec::FE_LCSF_039, ec::FE_LCSF_039);
        return;
    }
    lc::warden_type().attr("__init__")(self, ppass_);
    static const Kept kOwnerCleanUp = Kept::interned("CleanUpByOwnerRequest"), kMyPass = Kept::interned("_myPPass");
    if (!py::isinstance(lcChiefTIF_, tiflcchief::lc_manager_type())) {
        self.attr(kOwnerCleanUp.get())(self.attr(kMyPass.get()));
        empty_singleton_if(self);  // a later start can build a guard
        refuse_setup(ec::FE_LCSF_040, ec::FE_LCSF_040);
        return;
    }
    O st = g_phase_cls.get()(ppass_);
    static const Kept kIdle = Kept::interned("_isLcIdle");
    if (!truth(st.attr(kIdle.get())) || !lcxphase::is_lc_error_free()) {
        st.attr(kOwnerCleanUp.get())(ppass_);
        self.attr(kOwnerCleanUp.get())(ppass_);
        empty_singleton_if(self);
        if (lcxphase::is_lc_error_free()) refuse_setup(ec::FE_LCSF_041, ec::FE_LCSF_041);
        return;
    }
    w.f = int_value(setting("__DEFAULT_RUN_CYCLE_LOOP_TIMESPAN_MS"));
    w.l = pylocks::new_rlock(lockorder::Rank::lc_warden);
    w.lp = pylocks::as_rlock(w.l);
    w.st = std::move(st);
    w.mi = lcChiefTIF_;
    w.mst = kInitialized;
    w.md = g_mon_data.get()(setting("__LC_MON_ALIVE_ALARM_COUNTER_THRESHOLD"));
}

// --- lifecycle-state operations and queries ------------------------------------------------

O get_lc_phase(py::handle self, py::handle bBypassApiLock_) {
    LcWarden& w = part(self);
    if (invalid(w)) return py::none();
    if (truth(bBypassApiLock_)) return w.st;
    GuardLock g(w);
    return w.st;
}

lc::ILcPhase* state_part(LcWarden& w, const O& state);

/// The engine's own change of the guard's state `st` (read before the guard lock), its asks of
/// the failure and the task made before the guard lock: empty for a state whose class replaces its
/// change (or of another class).
std::function<bool()> prepare_own_change(LcWarden& w, const O& st, py::handle cid, py::handle flag, py::handle ferr,
                                         py::handle atask) {
    lc::ILcPhase* p = st.is_none() ? nullptr : state_part(w, st);
    if (!p || !p->KeepsOwnChange(st)) return {};
    return p->PrepareOwnChange(st, cid, flag, ferr, atask);
}

/// Changes the lifecycle state `st`, read under the guard lock `g`: through the state's own
/// change under the lock (the guard's sections stay one step), prepared before the lock where the
/// state is still the one `prepared_for` (`prepared`); through a change its class replaced
/// (application code) by name with the lock given back.
bool change_state(LcWarden& w, GuardLock& g, const O& st, const O& prepared_for, const std::function<bool()>& prepared,
                  py::handle cid, py::handle flag, py::handle ferr, py::handle atask) {
    if (prepared && st.is(prepared_for)) return prepared();
    static const Kept kSet = Kept::interned("_SetLcPhase");
    lc::ILcPhase* p = state_part(w, st);
    if (!p || !p->KeepsOwnChange(st)) g.give();
    return truth(st.attr(kSet.get())(cid, flag, ferr, atask));
}

bool task_arg_ok(py::handle atask_) { return atask_.is_none() || py::isinstance(atask_, g_task_cls.get()); }

O set_operational_state(py::handle self, py::handle lcCID_, py::handle bStartStopFlag_, py::handle atask_) {
    LcWarden& w = part(self);
    if (invalid(w)) return py::bool_(false);
    if (!is_comp_id(lcCID_)) return report(true, ec::VFE_00348), py::bool_(false);
    if (!is_exact_bool(bStartStopFlag_)) return report(true, ec::VFE_00349), py::bool_(false);
    if (!task_arg_ok(atask_)) return report(true, ec::VFE_00350), py::bool_(false);
    bool ok;
    {
        // The state's steps that may run Python code, after the guard lock (this section's only).
        acoretask::AfterLocks after;
        const O seen = w.st;
        const std::function<bool()> prepared = prepare_own_change(w, seen, lcCID_, bStartStopFlag_, py::none(), atask_);
        {
            GuardLock g(w);
            if (invalid(w)) return py::bool_(false);  // cleaned up while this call waited for the lock
            O st = w.st;
            ok = change_state(w, g, st, seen, prepared, lcCID_, bStartStopFlag_, py::none(), atask_);
        }
        after.run();
    }
    if (!ok) report(false, ec::VUE_00030);
    return py::bool_(ok);
}

O set_failure(py::handle self, py::handle failedCompID_, py::handle frcError_, py::handle atask_,
              py::handle bSkipReply_, py::handle bInternalCall_) {
    LcWarden& w = part(self);
    if (invalid(w)) return py::bool_(false);
    if (!is_comp_id(failedCompID_)) return report(true, ec::VFE_00351), py::bool_(false);
    if (!py::isinstance(frcError_, errjournal::fatal_log_type())) return report(true, ec::VFE_00352), py::bool_(false);
    if (!task_arg_ok(atask_)) return report(true, ec::VFE_00353), py::bool_(false);
    static const Kept kTask = Kept::interned("_taskInstance");
    bool ok;
    O mi;
    {
        // The state's steps that may run Python code, after the guard lock (this section's only:
        // the manager's failure callback below opens scopes of its own).
        acoretask::AfterLocks after;
        const O seen = w.st;
        const std::function<bool()> prepared =
            prepare_own_change(w, seen, failedCompID_, py::none(), frcError_, atask_);
        {
            GuardLock g(w);
            if (invalid(w)) return py::bool_(false);  // cleaned up while this call waited for the lock
            O st = w.st;
            mi = w.mi;
            ok = change_state(w, g, st, seen, prepared, failedCompID_, py::none(), frcError_, atask_);
        }
        after.run();
    }
    if (!ok) {
        report(false, ec::VUE_00031);
        return py::bool_(false);
    }
    if (!truth(bSkipReply_) && !mi.is_none()) {
        O task = atask_.is_none() ? getattr_or_none(frcError_, kTask.get()) : py::reinterpret_borrow<O>(atask_);
        // By name: the lifecycle manager binds its callback as a C++ function of its own class,
        // which the interface's C++ dispatch would not find (it takes such a function for none).
        const O reply = py::bool_(!truth(bInternalCall_));
        mi.attr("_TIFOnLcFailure")(failedCompID_, frcError_, py::arg("atask_") = task,
                                   py::arg("bPrvRequestReply_") = reply);
    }
    return py::bool_(true);
}

/// A query of the lifecycle state, read under the guard lock; `invalid_answer` while invalid.
O pass_through(py::handle self, const Kept& name, O invalid_answer) {
    LcWarden& w = part(self);
    if (invalid(w)) return invalid_answer;
    GuardLock g(w);
    if (invalid(w)) return invalid_answer;  // cleaned up while this call waited for the lock
    O st = w.st;
    return st.attr(name.get());
}

O frc_query(py::handle self, const Kept& name, py::handle lcCID_, py::handle atask_, O invalid_answer) {
    LcWarden& w = part(self);
    if (invalid(w)) return invalid_answer;
    static const Kept kTaskArg = Kept::interned("atask_");
    GuardLock g(w);
    if (invalid(w)) return invalid_answer;  // cleaned up while this call waited for the lock
    O st = w.st;
    py::dict kw;
    kw[kTaskArg.get()] = atask_;
    return st.attr(name.get())(lcCID_, **kw);
}

/// The C++ part of the lifecycle state `state` (the guard's), found once per state object; null
/// for a state of another class.
lc::ILcPhase* state_part(LcWarden& w, const O& state) {
    if (!w.stk.is(state)) {
        w.stp = Py_TYPE(state.ptr()) == reinterpret_cast<PyTypeObject*>(g_phase_cls.ptr())
                    ? pyinternals::base_part_or_null<lc::ILcPhase>(state.ptr())
                    : nullptr;
        w.stk = state;
    }
    return w.stp;
}

/// hasLcAnyFailureState as the property passes it through, the state's answer read in C++
/// where its class keeps the engine's own (by name otherwise, under the guard lock as well).
/// Asked after every callback: the guard changes its state only in its own sections, each with
/// one call of the state's change, under the guard lock; while that lock is free no change of the
/// guard's is under way, and the state's own answer (which waits for a change of the state under
/// way) is asked without taking it.
inline int LcWarden::own_any_failure_flag() {
    if (invalid(*this)) return 0;
    if (lp && pylocks::rlock_free(*lp)) {
        O state = st;
        if (lc::ILcPhase* p = state_part(*this, state)) {
            const int r = p->AnyFailureFlag(state);
            if (r >= 0) return r;
        }
    }
    GuardLock g(*this);
    if (invalid(*this)) return 0;  // cleaned up while this call waited for the lock
    O state = st;
    if (lc::ILcPhase* p = state_part(*this, state)) {
        const int r = p->AnyFailureFlag(state);
        if (r >= 0) return r;
    }
    static const Kept kName = Kept::interned("hasLcAnyFailureState");
    return truth(state.attr(kName.get())) ? 1 : 0;
}

int LcWarden::AnyFailureFlag(py::handle self) {
    rv::assert_gil_held();
    if (!g_members.keeps(self, NativeMembers::bit(kAnyFailure))) return -1;
    return own_any_failure_flag();
}

// (exact_warden asks the table for every member, this one among them)
int LcWarden::AnyFailureFlagOfExact(py::handle) {
    rv::assert_gil_held();
    return own_any_failure_flag();
}

O LcWarden::GGetLcPhase(O b) { return get_lc_phase(self(), b); }
O LcWarden::GSetLcOperationalState(O c, O f, O t) { return set_operational_state(self(), c, f, t); }
O LcWarden::GSetLcFailure(O c, O e, O t, O s, O i) { return set_failure(self(), c, e, t, s, i); }
O LcWarden::HasLcCompFRC(O c, O t) {
    static const Kept k = Kept::interned("HasLcCompFRC");
    return frc_query(self(), k, c, t, py::bool_(false));
}
O LcWarden::GetLcCompFrcView(O c, O t) {
    static const Kept k = Kept::interned("GetLcCompFrcView");
    return frc_query(self(), k, c, t, py::none());
}

// --- the guard thread ----------------------------------------------------------------------

struct Names {
    Kept idle, main_tlb, by_mr, enabled, running, managed, pre_gate, sd_gate, phase, alive, freq, enable, stop, elapsed,
        is_running, task, terminated, hthread, is_alive, on_sd, finalize, lc_stopped, update_impact, clean_up, hmbs,
        succeeded, p, a, mm, bs_field, managed_kw, ceasing_gate, pre_gate_exec, sd_gate_exec;
};
const Names& nm() {
    static const Names n{Kept::interned("_isCsdsIdle"),
                         Kept::interned("_mainTLB"),
                         Kept::interned("_isCsdsByMR"),
                         Kept::interned("_isCsdsEnabled"),
                         Kept::interned("_isCsdsRunning"),
                         Kept::interned("_isCsdsManagedByMR"),
                         Kept::interned("_isCsdsPreShutdownGateOpened"),
                         Kept::interned("_isCsdsShutdownGateOpened"),
                         Kept::interned("_hpDivAC"),
                         Kept::interned("_GetAliveCounter"),
                         Kept::interned("_lcMonRunPhaseFreqMS"),
                         Kept::interned("_EnableCoordinatedShutdown"),
                         Kept::interned("_StopCoordinatedShutdown"),
                         Kept::interned("elapsedTimeSinceLastUpdate"),
                         Kept::interned("isRunning"),
                         Kept::interned("_taskInstance"),
                         Kept::interned("isTerminated"),
                         Kept::interned("dHThrd"),
                         Kept::interned("is_alive"),
                         Kept::interned("_TIFOnLcShutdownRequest"),
                         Kept::interned("_TIFFinalizeStopFW"),
                         Kept::interned("isLcStopped"),
                         Kept::interned("_UpdateErrorImpact"),
                         Kept::interned("CleanUp"),
                         Kept::interned("_HMBS"),
                         Kept::interned("isLcChiefSetupRunnerSucceeded"),
                         Kept::interned("_p"),
                         Kept::interned("_a"),
                         Kept::interned("_m"),
                         Kept::interned("_bS"),
                         Kept::interned("bManagedByMR_"),
                         Kept::interned("_ExecuteCoordinatedCeasingGate"),
                         Kept::interned("_ExecuteCoordinatedPreShutdownGate"),
                         Kept::interned("_ExecuteCoordinatedShutdownGate")};
    return n;
}

/// A coordinated-shutdown flag of the monitor: an exact _LcMonitorImpl read in C++ (asked every
/// pass of the cycle), any other monitor by `name`.
bool mon_is(py::handle lcm, const Kept& name, int bits) {
    const int r = lcwatchimpl::native_flag(lcm, bits);
    return r < 0 ? is(lcm, name) : r == 1;
}

/// `_isCsdsIdle` of the monitor (no flag set; false for an invalid one), the same way.
bool mon_idle(py::handle lcm) {
    const int v = lcwatchimpl::native_valid(lcm);
    if (v < 0) return is(lcm, nm().idle);
    constexpr int kAll = lcwatchimpl::kCoordSDByMR | lcwatchimpl::kCoordSDMode | lcwatchimpl::kCoordSDRunning |
                         lcwatchimpl::kCeasingGate | lcwatchimpl::kPreShutdownGate | lcwatchimpl::kShutdownGate;
    return v == 1 && lcwatchimpl::native_flag(lcm, kAll) == 0;
}

/// The lifecycle manager's callback `name` with one argument (the C++ part when it has one).
void tell_manager(py::handle mi, const Kept& name, O arg) {
    if (mi.is_none()) return;
    mi.attr(name.get())(arg);
}

/// The alive triple of the monitor: false when it is not three values. The engine's own monitor
/// answers in C++ (asked every pass), any other by name.
bool alive_triple(py::handle lcm, O& enabled, O& phase, O& ctr) {
    if (lcwatchimpl::native_alive_counter(lcm, enabled, phase, ctr) >= 0) return true;
    O t = lcm.attr(nm().alive.get())();
    py::tuple tt;
    try {
        tt = py::tuple(t);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    }
    if (tt.size() != 3) return false;
    enabled = tt[0], phase = tt[1], ctr = tt[2];
    return true;
}

/// `_mainTLB` of the monitor, the same way.
O main_tlb_of(py::handle lcm) {
    O tlb;
    if (lcwatchimpl::native_main_tlb(lcm, tlb) >= 0) return tlb;
    return getattr_or_none(lcm, nm().main_tlb.get());
}

/// `isRunning` of the main task's load block: the engine's own block in C++, any other by name.
bool tlb_running(py::handle tlb) {
    const int r = lcwatchtlb::native_tlb_running(tlb);
    if (r >= 0) return r == 1;
    return is(tlb, nm().is_running);
}

/// `a + b` of two integers, in C++ while both fit (no host call).
O add(py::handle a, long long b) {
    int over = 0;
    const long long v = PyLong_CheckExact(a.ptr()) ? PyLong_AsLongLongAndOverflow(a.ptr(), &over) : 0;
    if (PyLong_CheckExact(a.ptr()) && !over && v < LLONG_MAX - b) return py::int_(v + b);
    PyObject* r = PyNumber_Add(a.ptr(), py::int_(b).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

bool is_sd_request(py::handle o) {
    return py::isinstance(o, py::type::of(lcdelegatedefines::sd_request(lcdelegatedefines::kRPreShutdown)));
}

/// The alive-alarm error entry with the missing milliseconds of the main task's load block.
O alarm_entry(py::handle lcm) {
    O tlb = getattr_or_none(lcm, nm().main_tlb.get());
    O missing = tlb.is_none() ? O(py::none()) : O(tlb.attr(nm().elapsed.get()));
    O msg = coretdbengine::get_text(tid::eLogMsg_LcWarden_TID_001).attr("format")(missing);
    return logfront::create_log_impl_error_ec(code(ec::FE_00376), msg);
}

void lower_and_release(py::handle entry) {
    entry.attr(nm().update_impact.get())(g_owner_cond.get());
    entry.attr(nm().clean_up.get())();
}

/// Records the failure of eCoreMain with the alive-alarm entry (or reports VFE_00358 when no
/// entry could be made); a refused failure leaves the entry lowered and released.
void record_core_main_failure(py::handle self, O entry) {
    if (entry.is_none()) {
        report(true, ec::VFE_00358);
        return;
    }
    const O ok = set_failure(self, lc::lc_comp_id(lc::kCoreMain), entry, py::none(), py::bool_(false), py::bool_(true));
    if (!truth(ok)) lower_and_release(entry);
}

long long min_offset(LcWarden& w, py::handle lcm) {
    O cur = setting(min_offset_key());
    if (!cur.is_none()) return int_value(cur);
    const long long f = w.f.load();
    O cycle = lcm.attr(nm().freq.get());
    long long offset = 1;
    if (!cycle.is_none()) {
        const int lt = PyObject_RichCompareBool(cycle.ptr(), py::int_(f).ptr(), Py_LT);
        if (lt < 0) throw py::error_already_set();
        if (!lt && f > 0) offset = int_value(O(lcm.attr(nm().freq.get())).attr("__floordiv__")(f));
    }
    warden_cls().attr(min_offset_key().get()) = offset;
    return offset;
}

bool greater(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void alive_check(py::handle self, LcWarden& w, py::handle lcm) {
    O en, ph, ctr;
    if (!alive_triple(lcm, en, ph, ctr)) {
        report(true, ec::VFE_00357);
        return;
    }
    if (en.is_none()) return;  // the monitor is no longer valid
    if (!is_exact_bool(en) || !(ph.is_none() || is_sd_request(ph)) || !is_int(ctr)) {
        report(true, ec::VFE_00357);
        return;
    }
    O mdo = w.md;
    if (mdo.is_none()) return;
    LcMonData& md = mdo.cast<LcMonData&>();
    O prev = md.ac;
    const bool initial = md.bs.is_none();
    bool cease_start = false;
    if (initial)
        en = py::bool_(false);
    else
        cease_start = truth(en) && !md.bs.equal(en);
    update_mon_data(md, en, ph, ctr);
    if (initial || cease_start) {
        md.aac = py::int_(0);
        return;
    }
    const long long offset = min_offset(w, lcm);
    const bool progress = is_int(prev) && greater(ctr, add(prev, offset));
    md.aac = progress ? O(py::int_(0)) : O(md.aac.is_none() ? O(py::int_(1)) : add(md.aac, 1));
    if (!alarm_on(md)) return;
    bool err = truth(setting(failure_on_alarm_key()));
    if (err && !truth(setting(ignore_state_on_alarm_key()))) {
        O tlb = main_tlb_of(lcm);
        err = tlb.is_none() || !tlb_running(tlb);
    }
    if (!err) return;
    md.aac = py::int_(0);
    O entry = alarm_entry(lcm);
    py::dict kw;
    kw[nm().managed_kw.get()] = false;
    lcm.attr(nm().enable.get())(**kw);
    if (is(lcm, nm().managed)) {
        if (!entry.is_none()) lower_and_release(entry);
        return;
    }
    record_core_main_failure(self, std::move(entry));
}

/// Whether the framework main task itself has ended, asked of its task object or its host
/// thread (never of its load block, which is frozen once the shutdown is enabled).
bool main_task_ended(py::handle lcm) {
    O tlb = getattr_or_none(lcm, nm().main_tlb.get());
    if (tlb.is_none()) return false;
    O task = getattr_or_none(tlb, nm().task.get());
    if (task.is_none()) return false;
    O term = getattr_or_none(task, nm().terminated.get());
    if (!term.is_none() && truth(term)) return true;
    O th = getattr_or_none(task, nm().hthread.get());
    return !th.is_none() && !truth(th.attr(nm().is_alive.get())());
}

/// One alive count of a gate wait: progress resets the alarm counter, anything else counts.
void gate_alive_count(LcWarden& w, py::handle lcm) {
    O mdo = w.md;
    if (mdo.is_none()) return;
    LcMonData& md = mdo.cast<LcMonData&>();
    O prev = md.ac;
    O en, ph, ctr;
    bool progress = false;
    if (alive_triple(lcm, en, ph, ctr)) {
        update_mon_data(md, en, ph, ctr);
        progress = is_int(ctr) && is_int(prev) && greater(ctr, prev);
    }
    md.aac = progress ? O(py::int_(0)) : O(md.aac.is_none() ? O(py::int_(1)) : add(md.aac, 1));
}

/// Whether the framework main task's cease mode has passed the point where its runnable opens the
/// coordinated shutdown's gates (its cease load block in the ending cease or deceased): it opens no
/// gate from there on. An aborting main task's cease mode begins in the ending cease, so a main
/// runnable whose run ended by an exception leaves the gates of a shutdown it manages unopened,
/// while its cease steps keep its alive counter moving.
bool main_cease_past_gates(py::handle lcm) {
    O tlb = main_tlb_of(lcm);
    O task = tlb.is_none() ? O(py::none()) : getattr_or_none(tlb, nm().task.get());
    O cease = task.is_none() ? O(py::none()) : getattr_or_none(task, NM("lcCeaseTLB"));
    return !cease.is_none() && (is(cease, NM("_isEndingCease")) || is(cease, NM("_isDeceased")));
}

/// Waits for the gate that the main runnable opens, counting once per 20-ms cycle. Leaves without
/// it once the main runnable opens no more gates (`dead` is then set, and a later wait of the same
/// sequence leaves at once): its task ended with the alive alarm on (its failure recorded), or its
/// cease mode has passed the gates (an aborting main task; its failure is its own).
void gate_wait(py::handle self, LcWarden& w, bool shutdown_gate, bool& dead) {
    while (true) {
        O lcm = w.m;
        if (lcm.is_none()) return;
        const Kept& gate = shutdown_gate ? nm().sd_gate : nm().pre_gate;
        const int gate_bit = shutdown_gate ? lcwatchimpl::kShutdownGate : lcwatchimpl::kPreShutdownGate;
        if (mon_is(lcm, gate, gate_bit)) return;
        if (dead) return;
        gate_alive_count(w, lcm);
        O mdo = w.md;
        if (!mdo.is_none() && alarm_on(mdo.cast<LcMonData&>()) && main_task_ended(lcm)) {
            dead = true;
            mdo.cast<LcMonData&>().aac = py::int_(0);
            record_core_main_failure(self, alarm_entry(lcm));
            return;
        }
        if (main_cease_past_gates(lcm)) {
            dead = !mon_is(lcm, gate, gate_bit);  // (the gate it opened just before is passed as usual)
            return;
        }
        // One 20-ms cycle of the alive count, ended early once the gate opens (the monitor
        // signals each gate it opens) or the monitor is gone.
        wait_state(Deadline::in(0.020), [&] {
            O now = w.m;
            return now.is_none() || mon_is(now, gate, gate_bit);
        });
    }
}

void shutdown_sequence(py::handle self, LcWarden& w) {
    O lcm = w.m;
    O mi = w.mi;
    if (lcm.attr(nm().phase.get()).is_none())
        tell_manager(mi, nm().on_sd, lcdelegatedefines::sd_request(lcdelegatedefines::kRPreShutdown));
    O coord = py::none();
    bool dead = false;
    if (is(lcm, nm().running)) {
        if (is(lcm, nm().managed)) {
            gate_wait(self, w, false, dead);
        } else {
            coord = g_stop_coord.get()(lcm);
            coord.attr(nm().ceasing_gate.get())();
            if (is(lcm, nm().running)) coord.attr(nm().pre_gate_exec.get())();
        }
    }
    tell_manager(mi, nm().on_sd, lcdelegatedefines::sd_request(lcdelegatedefines::kRShutdown));
    if (is(lcm, nm().running)) {
        if (coord.is_none()) {
            gate_wait(self, w, true, dead);
        } else {
            coord.attr(nm().sd_gate_exec.get())();
            g_log_kpi.get()(coretdbengine::get_text(tid::eLogMsg_LcWarden_TID_003), true);
        }
    }
    lcm.attr(nm().stop.get())();
    tell_manager(mi, nm().finalize, py::bool_(false));
    vlogfront::log_newline();
    vlogfront::log_newline();
    O st = w.st;
    if (!st.is_none() && !is(st, nm().lc_stopped))
        set_operational_state(self, lc::lc_comp_id(lc::kLcChief), py::bool_(false), py::none());
}

void cycle(py::handle self, LcWarden& w) {
    while (is_running(w)) {
        O lcm = w.m;
        if (!lcm.is_none() && !mon_idle(lcm) && !main_tlb_of(lcm).is_none() &&
            mon_is(lcm, nm().by_mr, lcwatchimpl::kCoordSDByMR))
            alive_check(self, w, lcm);
        // Without a monitor there is no coordinated shutdown to carry out.
        if (!lcm.is_none() && mon_is(lcm, nm().enabled, lcwatchimpl::kCoordSDMode)) {
            shutdown_sequence(self, w);
            return;
        }
        // The guard's run cycle: its pass comes after __f ms, or as soon as the coordinated
        // shutdown is enabled or the guard is asked to stop (both signal the change).
        wait_state(Deadline::in(static_cast<double>(std::max<long long>(w.f.load(), 1)) / 1000.0), [&] {
            if (!is_running(w)) return true;
            O now = w.m;
            return !now.is_none() && mon_is(now, nm().enabled, lcwatchimpl::kCoordSDMode);
        });
    }
}

/// The setup on the guard thread; gives the start semaphore on every way out.
bool setup_step(LcWarden& w) {
    struct Give {
        LcWarden& w;
        ~Give() {
            run_reporting_unraisable("giving the lifecycle guard's start semaphore", [&] { give_semaphore(w); });
        }
    } give{w};
    O job = w.msr;
    if (job.is_none()) {
        w.mst = kFailed;
        lcxphase::check_set_setup_failure(code(ec::FE_LCSF_045));
        return false;
    }
    auto failed = [&w] {
        logfront::log_error_ec(code(ec::VUE_00032), coretdbengine::get_text(tid::eLogMsg_LcWarden_TID_005));
        w.mst = kFailed;
        if (lcxphase::is_lc_error_free()) lcxphase::check_set_setup_failure(code(ec::FE_LCSF_046));
    };
    try {
        O mi = w.mi;
        O ok = mi.attr(nm().hmbs.get())(job.attr(nm().p.get()), job.attr(nm().a.get()), job.attr(nm().mm.get()));
        job.attr(nm().bs_field.get()) = ok;
    } catch (py::error_already_set&) {
        // The setup raised: a failed setup whose exception goes on to the thread's end.
        failed();
        throw;
    }
    if (is(job, nm().succeeded) && lcxphase::is_lc_error_free()) return true;
    failed();
    return false;
}

void thread_body(py::handle self) {
    LcWarden& w = part(self);
    w.mst = kRunning;
    if (!setup_step(w)) return;
    struct End {
        LcWarden& w;
        ~End() {
            run_reporting_unraisable("giving the lifecycle guard's stop semaphore", [&] { give_semaphore(w); });
            w.mst = kDone;
        }
    } end{w};
    cycle(self, w);
}

O g_start(py::handle self, py::handle semStartStop_, py::handle lcChiefSetupRunner_) {
    LcWarden& w = part(self);
    if (!w.h.is_none()) return refuse_setup(ec::VFE_00354, ec::FE_LCSF_042), py::bool_(false);
    if (!pylocks::as_semaphore(semStartStop_)) return refuse_setup(ec::VFE_00355, ec::FE_LCSF_043), py::bool_(false);
    if (lcChiefSetupRunner_.is_none()) return refuse_setup(ec::VFE_00356, ec::FE_LCSF_044), py::bool_(false);
    O name = coretdbengine::get_text(tid::eLogMsg_LcWarden_TID_004);
    store_semaphore(w, semStartStop_);
    O keep = py::reinterpret_borrow<O>(self);
    O target = py::cpp_function([keep] {
        EngineThread engine_thread;
        thread_body(keep);
    });
    w.h = host("threading", "Thread")(py::arg("target") = target, py::arg("name") = name);
    w.mst = kPendingRun;
    w.msr = py::reinterpret_borrow<O>(lcChiefSetupRunner_);
    static const Kept kStart = Kept::interned("_StartHThread");
    try {
        g_taskkit.get().attr(kStart.get())(w.h);
    } catch (py::error_already_set&) {
        // The thread never ran: nobody will give the semaphore, and the guard has failed.
        if (PyObject* o = w.s.exchange(nullptr)) Py_DECREF(o);
        w.mst = kFailed;
        throw;
    }
    return py::bool_(lcxphase::is_lc_error_free());
}

void g_stop(py::handle self, py::handle semStartStop_) {
    LcWarden& w = part(self);
    if (w.h.is_none() || !is_running(w)) return;
    if (!store_semaphore(w, semStartStop_)) return;
    w.mst = kPendingStop;
    signal_state_change();  // ends the run cycle's wait of a guard stopped from another thread
}

void g_join(py::handle self) {
    LcWarden& w = part(self);
    if (invalid(w) || w.h.is_none() || !is_started(w) || is_stopped(w) || is_failed(w)) return;
    O h = w.h;
    taskkit::join_thread(h, py::none());
}

O to_string(py::handle self) {
    LcWarden& w = part(self);
    if (invalid(w)) return py::none();
    GuardLock g(w);
    return coretdbengine::get_text(tid::eLcWarden_ToString_001)
        .attr("format")(wstate(w.mst.load()).attr("compactName"));
}

void owner_clean_up(py::handle self) {
    LcWarden& w = part(self);
    if (invalid(w)) return;
    py::handle wcls = lc::warden_type();
    O reg = wcls.attr("_sgltn");
    if (reg.is_none() || !reg.is(self)) return;
    wcls.attr("_sgltn") = py::none();
    if (!w.md.is_none()) w.md.attr(nm().clean_up.get())();
    static const Kept kOwnerCleanUp = Kept::interned("CleanUpByOwnerRequest"), kMyPass = Kept::interned("_myPPass");
    if (!w.st.is_none()) w.st.attr(kOwnerCleanUp.get())(self.attr(kMyPass.get()));
    if (!w.msr.is_none()) w.msr.attr(nm().clean_up.get())();
    // Let go in the order of the fields (the lock before the lifecycle state).
    O keep[] = {std::move(w.h),  std::move(w.l),  std::move(w.m),  std::move(w.mi),
                std::move(w.md), std::move(w.st), std::move(w.msr)};
    w.f = 0;
    w.h = w.l = w.m = w.mi = w.md = w.st = w.msr = w.stk = py::none();
    w.lp = nullptr;
    w.stp = nullptr;
    O sem = py::reinterpret_steal<O>(w.s.exchange(nullptr));  // not given: only let go
    w.mst = kInitialized;
}

void set_monitor(py::handle self, py::handle lcwatchimpl_) {
    static const Kept kValid = Kept::interned("isValid"), kDummy = Kept::interned("_isDummyMonitor");
    if (lcwatchimpl_.is_none() || !py::isinstance(lcwatchimpl_, lcwatchimpl::monitor_type())) return;
    if (!is(lcwatchimpl_, kValid) || is(lcwatchimpl_, kDummy)) return;
    part(self).m = py::reinterpret_borrow<O>(lcwatchimpl_);
}

void update_cycle(py::handle self, py::handle rclTSMS_) {
    if (!is_int(rclTSMS_) || int_value(rclTSMS_) <= 0) {
        report(true, ec::VFE_00347);
        return;
    }
    part(self).f = int_value(rclTSMS_);
}

void bind_states(py::handle scope) {
    g_state_enum.set(ClassBuilder(scope, "_ELcWardenState", basetypes::fw_int_enum())
                         .member("eFailed", kFailed)
                         .member("eInitialized", kInitialized)
                         .member("ePendingRun", kPendingRun)
                         .member("eRunning", kRunning)
                         .member("ePendingStop", kPendingStop)
                         .member("eDone", kDone)
                         .unique()
                         .finish());
}

void bind_warden(py::module_& m) {
    auto cls = basetypes2::object_class<LcWarden, lc::ILcWarden>(m, kCls);
    g_warden.set(cls);
    bind_states(cls);
    bind_mon_data(cls);
    cls.attr(priv("__DEFAULT_RUN_CYCLE_LOOP_TIMESPAN_MS").c_str()) = 20;
    cls.attr(priv("__LC_MON_ALIVE_ALARM_COUNTER_THRESHOLD").c_str()) = 20;
    cls.attr(priv("__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE").c_str()) = py::none();
    cls.attr(priv("__bSET_LC_FAILURE_UPON_LC_MON_ALIVE_ALARM").c_str()) = true;
    cls.attr(priv("__bIGNORE_MRBL_STATE_UPON_LC_MON_ALIVE_ALARM").c_str()) = false;
    def_init(cls, &construct, py::arg("ppass_"), py::arg("lcChiefTIF_"));
    const O N = py::none(), F = py::bool_(false);
    cls.def("_GGetLcPhase", &get_lc_phase, py::arg("bBypassApiLock_") = F)
        .def("_GSetLcOperationalState", &set_operational_state, py::arg("lcCID_"), py::arg("bStartStopFlag_"),
             py::arg("atask_") = N)
        .def("_GSetLcFailure", &set_failure, py::arg("failedCompID_"), py::arg("frcError_"), py::arg("atask_") = N,
             py::arg("bSkipReply_") = F, py::arg("bInternalCall_") = F);
    struct Q {
        const char* name;
        bool view;
    };
    static const Q queries[] = {{"isLcOperable", false},      {"isLcCoreOperable", false},
                                {"isLcStarted", false},       {"isTaskManagerStarted", false},
                                {"isCoreMainStarted", false}, {"isMainXTaskStarted", false},
                                {"isLcStopped", false},       {"isTaskManagerStopped", false},
                                {"isCoreMainStopped", false}, {"isMainXTaskStopped", false},
                                {"isLcFailed", false},        {"isTaskManagerFailed", false},
                                {"isFwCompFailed", false},    {"isCoreMainFailed", false},
                                {"isXTaskFailed", false},     {"isMainXTaskFailed", false},
                                {"isMiscCompFailed", false},  {"hasLcAnyFailureState", false},
                                {"lcFaultView", true}};
    for (const Q& q : queries) {
        auto* name = new Kept(Kept::interned(q.name));  // process lifetime, one per query
        const bool view = q.view;
        cls.def_property_readonly(q.name, [name, view](py::handle self) {
            return pass_through(self, *name, view ? O(py::none()) : O(py::bool_(false)));
        });
    }
    cls.def(
           "HasLcCompFRC",
           [](py::handle self, py::handle c, py::handle t) {
               static const Kept k = Kept::interned("HasLcCompFRC");
               return frc_query(self, k, c, t, py::bool_(false));
           },
           py::arg("lcCID_"), py::arg("atask_") = N)
        .def(
            "GetLcCompFrcView",
            [](py::handle self, py::handle c, py::handle t) {
                static const Kept k = Kept::interned("GetLcCompFrcView");
                return frc_query(self, k, c, t, py::none());
            },
            py::arg("lcCID_"), py::arg("atask_") = N);
    cls.def_property_readonly("_isGRunning", [](py::handle self) { return is_running(part(self)); })
        .def("_GSetLcMonitorImpl", &set_monitor, py::arg("lcwatchimpl_"))
        .def("_GUpdateRunCycleLoopTimespanMS", &update_cycle, py::arg("rclTSMS_"))
        .def("_GStart", &g_start, py::arg("semStartStop_"), py::arg("lcChiefSetupRunner_"))
        .def("_GStop", &g_stop, py::arg("semStartStop_"))
        .def("_GJoin", &g_join)
        .def("_ToString", &to_string)
        .def("_CleanUpByOwnerRequest", &owner_clean_up);
    cls.def_property_readonly(priv("__isGStarted").c_str(), [](py::handle s) { return is_started(part(s)); })
        .def_property_readonly(priv("__isGStopped").c_str(), [](py::handle s) { return is_stopped(part(s)); })
        .def_property_readonly(priv("__isGFailed").c_str(), [](py::handle s) { return is_failed(part(s)); })
        .def_property_readonly(priv("__isInvalid").c_str(), [](py::handle s) { return invalid(part(s)); });
    // The fields, read-only, for inspection.
    cls.def_property_readonly(priv("__l").c_str(), [](py::handle s) { return part(s).l; })
        .def_property_readonly(priv("__h").c_str(), [](py::handle s) { return part(s).h; })
        .def_property_readonly(priv("__s").c_str(),
                               [](py::handle s) -> O {
                                   PyObject* o = part(s).s.load();
                                   return o ? py::reinterpret_borrow<O>(o) : O(py::none());
                               })
        .def_property_readonly(priv("__mst").c_str(), [](py::handle s) { return wstate(part(s).mst.load()); })
        .def_property_readonly(priv("__st").c_str(), [](py::handle s) { return part(s).st; })
        .def_property_readonly(priv("__mi").c_str(), [](py::handle s) { return part(s).mi; })
        .def_property_readonly(priv("__m").c_str(), [](py::handle s) { return part(s).m; })
        .def_property_readonly(priv("__md").c_str(), [](py::handle s) { return part(s).md; })
        .def_property_readonly(priv("__f").c_str(),
                               [](py::handle s) -> O {
                                   const long long f = part(s).f.load();
                                   return f > 0 ? O(py::int_(f)) : O(py::none());
                               })
        .def_property_readonly(priv("__msr").c_str(), [](py::handle s) { return part(s).msr; });
    g_members.bind(cls);
    lc::register_warden_members(g_members, [](void* p) -> lc::ILcWarden* { return static_cast<LcWarden*>(p); });
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.tiflcchief");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl");
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal");
    g_task_cls.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask").attr("_AbsCoreTask"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase");
    g_phase_cls.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcphase").attr("_LcPhase"));
    g_stop_coord.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcstopc").attr("_LcStopCoordinator"));
    g_taskkit.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit").attr("_TaskKit"));
    g_log_kpi.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront").attr("_LogKPI"));
    g_owner_cond.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls")
                         .attr("_EErrorImpact")
                         .attr("eNIByOwnerCondition"));
    bind_warden(m);
}

}  // namespace rv::lcwarden
