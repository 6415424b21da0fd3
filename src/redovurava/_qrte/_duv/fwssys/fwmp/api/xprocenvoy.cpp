// Process agent: the module redovurava._qrte._duv.fwssys.fwmp.api.xprocenvoy.
//
// _XProcessAgent is the engine-side agent behind one public process object: it creates and
// owns the connection to its child (_XProcessLink), drives the child through it (start,
// join, terminate, detach), receives the connection's report of the child's end
// (_OnPTerminated) and answers the state and result queries from what it recorded.
//
// Fields (slots under their private names): __pn, __l, __pan, __pid, __uid, __pxc, __psd,
// __xpc, __tst, __pxcp. The agent is invalid exactly while __uid is None; a refused
// construction leaves every field None, the lock included, and every operation then answers
// its neutral result (False or None) without taking a lock. Refusals are results only: the
// agent writes no log entry of its own (but the forced urgent warning of a construction
// before the runtime configuration is frozen).
//
// Locks: the re-entrant __l guards the fields alone; it is never held while the connection runs
// (which asks the platform process, a stand-in's replaced members, the child's result, and so the
// application's code). A start, a termination, a detach and the clean-up are the agent's step
// (the turn xproc_envoy_step, keyed by the agent): claimed under __l, which is given back at once, they
// drive the connection holding no lock of the agent and record what it answered under __l again;
// another thread's step waits for the end of the one under way holding no lock, a call made from
// within the step on its own thread (by code the connection runs) goes into it. The join waits for
// another thread's step before it reads and, once the connection refused or gave up, again before
// it reads the end a termination records, each wait bounded by the join's limit. A state query
// reads what is recorded; one that finds no end recorded while another thread's step drives the
// connection (which it would ask) waits for that step first. The connection reports an end on the
// thread that made it evaluate the child, in its turn; _OnPTerminated takes __l for its fields.
// What the connection leaves until the thread's locks are given back (its log lines that hold a
// child's exception text, the end report to an agent whose class replaces _OnPTerminated) runs
// within the step, once the connection's turn is over: the step opens the thread's after-locks
// scope. A state query asks the engine connection's lifecycle-mode question (its proxy's) before it
// takes __l and hands the answer on; when the connection refuses the join, an end recorded
// meanwhile (by another thread's evaluation, which also releases the connection) still answers
// True. The clean-up takes the connection out under __l and detaches it after giving __l back, so
// token, record and platform process are released and the process manager's table no longer holds a
// connection that nobody owns; a termination refused because the child never started detaches the
// dropped connection too.
#include "redovurava/_qrte/_duv/fwssys/fwmp/api/xprocenvoy.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsfault.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/xprocesslink.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/xprocessphase.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"
#include "rv/native.hpp"
#include "rv/sync.hpp"
#include "rv/turn.hpp"

namespace rv::xprocenvoy {
namespace {

using O = py::object;
using H = py::handle;
namespace xp = xprocessphase;

Kept g_slots_cls;  // _AbsSlotsObject
/// The agent's end report, which the connection calls in C++ while the agent's class keeps it.
NativeMembers g_agent_members("_XProcessAgent", {"_OnPTerminated"});
Kept g_iface_cls;  // _IXProcEnvoy

/// _XProcessLink, looked up at the first construction (its module is no base of this one).
H link_cls() {
    static Kept cls;
    if (!cls) cls.keep(py::module_::import("redovurava._qrte._duv.fwssys.fwmp.xprocesslink").attr("_XProcessLink"));
    return cls.get();
}
Kept g_urgent;  // vlogfront._LogUrgentWarning

/// The public exception made of a child's failure (gwimpl._HMCPTX). It and the gateway classes
/// it makes the exception from (whose first binding imports the engine's message and task
/// packages) are made ready when a valid agent is made, before any lock, not at the end report,
/// which comes under the agent's and the connection's locks.
H public_exception_maker() {
    static Kept maker;
    if (!maker) maker.keep(py::module_::import("redovurava._qrte._rfwg.gwimpl").attr("_HMCPTX"));
    return maker.get();
}
void ready_public_exceptions() {
    public_exception_maker();
    static Kept bind_first;  // the gateway's binding of its first group (a no-op once bound)
    if (!bind_first)
        bind_first.keep(py::module_::import("redovurava._qrte._rfwg.gwimplaa").attr("_GImpDpy").attr("_Do"));
    bind_first.get()();
}
Kept kCleanedUp;  // the root's cleaned-up flag (None: its __init__ has not run)

std::string priv(const char* n) { return mangle("_XProcessAgent", n); }
// The field names, interned at load.
Kept kPn, kL, kPan, kPid, kUid, kPxc, kPsd, kXpc, kTst, kPxcp;
Kept* const kFields[] = {&kPn, &kL, &kPan, &kPid, &kUid, &kPxc, &kPsd, &kXpc, &kTst, &kPxcp};
const char* const kFieldNames[] = {"__pn",  "__l",   "__pan", "__pid", "__uid",
                                   "__pxc", "__psd", "__xpc", "__tst", "__pxcp"};

O get(H self, const Kept& n) { return getattr_or_none(self, n.get()); }
void put(H self, const Kept& n, H v) { py::setattr(self, n.get(), v); }
bool invalid(H self) { return get(self, kUid).is_none(); }
O dash() { return basetypes::common_defines().attr("_CHAR_SIGN_DASH"); }

// --- the agent's step ---

/// The agents' steps under way: a start, a termination, a detach or a clean-up. The agent keeps a
/// fixed set of fields, so its step's turn is one of a keyed table, listed while in use.
KeyedTurns g_step_turns{lockorder::Rank::xproc_envoy_step};

/// The hold of __l that each look at the agent's step is made under.
auto agent_lock(H self) {
    return [self] { return pylocks::RLockHold(get(self, kL)); };
}

/// Claims the agent's step for `step` (its guard, for the scope): under __l (given back at once)
/// once no other thread's step is under way (waited for holding no lock of the agent), or one more
/// level of the calling thread's own.
void claim_step(KeyedTurnClaim& step, H self) { step.claim_clear_of_turn(agent_lock(self)); }

/// Claims the agent's step as claim_step does, but from the platform's code that the engine's
/// child-process calls run within their guards (a signal handler there) only when no other
/// thread's step is under way, which may itself wait for those guards: false when refused.
bool claim_step_unless_waiting_inside_platform(KeyedTurnClaim& step, H self) {
    if (!xprocesslink::inside_platform_call()) {
        claim_step(step, self);
        return true;
    }
    struct NoWait : TurnSteps {
        bool waits(pylocks::RLockHold&) { return false; }
    };
    return step.claim_clear_of_turn(agent_lock(self), NoWait{}) != TurnClaim::kRefused;
}

/// The agents whose start is their step under way (GIL held): the start keeps the connection in
/// the agent, and it waits for the engine's guards of starts and forks.
std::vector<PyObject*> g_starts;

/// Marks agent `self`'s step as its start for the scope.
class StartStep {
public:
    explicit StartStep(H self) : self_(self.ptr()) { g_starts.push_back(self_); }
    ~StartStep() {
        auto it = std::find(g_starts.rbegin(), g_starts.rend(), self_);
        if (it != g_starts.rend()) g_starts.erase(std::next(it).base());
    }
    StartStep(const StartStep&) = delete;
    StartStep& operator=(const StartStep&) = delete;

private:
    PyObject* self_;
};

/// Whether a read of agent `self` made now is not to wait for the step `turn` under way: another
/// thread's start, while the calling thread is inside the platform's code within the engine's
/// guards (a signal handler there), which that start may be waiting for. The read then answers
/// what is recorded before the start.
bool passes_start_step(H self, const Turn& turn) {
    if (std::find(g_starts.begin(), g_starts.end(), self.ptr()) == g_starts.end()) return false;
    return turn.look() == Turn::kBusy && xprocesslink::inside_platform_call();
}

/// Runs `read()` under __l, again after each end of another thread's step under way while it
/// answers that it needs that step's end (waited for holding no lock of the agent, until `until`
/// at most). False when `until` passed first (`read()` then runs once more, while the step is still
/// under way); `waited` tells whether this call waited.
template <class Read>
bool read_clear_of_steps(H self, Read&& read, const Deadline& until = Deadline(), bool* waited = nullptr) {
    KeyedTurns::Use step(g_step_turns, self.ptr(), false);
    if (!step.turn() || passes_start_step(self, *step.turn())) {  // no step under way to wait for
        pylocks::RLockHold hold(get(self, kL));
        read();
        return true;
    }
    {
        struct Steps : TurnSteps {
            Read& r;
            const Deadline& limit;
            bool* w;
            Steps(Read& rd, const Deadline& u, bool* wt) : r(rd), limit(u), w(wt) {}
            bool passes(pylocks::RLockHold&) { return !r(); }
            bool waits(pylocks::RLockHold&) {
                if (w) *w = true;
                return true;
            }
            bool admit(pylocks::RLockHold&) {
                r();
                return true;
            }
            Deadline until() const { return limit; }
        } steps(read, until, waited);
        if (pass_clear_of_turn(*step.turn(), agent_lock(self), steps)) return true;
    }
    pylocks::RLockHold hold(get(self, kL));
    read();
    return false;
}

// --- construction, clean-up, text form ---

void construct(H self, O target_, O aliasn_, O pname_, O maxSDSize_) {
    g_slots_cls.get().attr("__init__")(self);
    g_iface_cls.get().attr("__init__")(self);
    for (const Kept* f : kFields) put(self, *f, py::none());
    if (ssyscommons::warn_on_disabled_subsys_mp(false, coretextid::member(tid::eMisc_Shared_Disabled_Subsys_MP)))
        return;
    O frozen = py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons").attr("_IsRteCfgFrozen")();
    if (!truth(frozen)) {
        g_urgent.get()(coretdbengine::get_text(tid::eLogMsg_XProcessAgent_001), py::bool_(true));
        return;
    }
    if (!truth(link_cls().attr("_IsAvailable")())) return;
    py::dict kw;
    kw["aliasn_"] = aliasn_;
    kw["pname_"] = pname_;
    kw["maxSDSize_"] = maxSDSize_;
    O xpc = link_cls()(self, target_, **kw);
    if (!truth(xpc.attr("isValid"))) {
        xpc.attr(NM("CleanUp"))();
        basetypes2::clean_up(self);
        return;
    }
    ready_public_exceptions();
    put(self, kL, pylocks::new_rlock(lockorder::Rank::xproc_envoy));
    put(self, kPn, xpc.attr("_processName"));
    put(self, kPan, xpc.attr("_processAliasName"));
    put(self, kUid, xpc.attr("_xprocessUID"));
    put(self, kXpc, xpc);
}

/// Takes the connection out of the agent (None when it holds none): the agent lets go of it.
O take_connection(H self) {
    pylocks::RLockHold hold(get(self, kL));
    O xpc = get(self, kXpc);
    put(self, kXpc, py::none());
    return xpc;
}

O connection(H self) {
    pylocks::RLockHold hold(get(self, kL));
    return get(self, kXpc);
}

void clean_up(H self) {
    if (invalid(self)) return;
    KeyedTurnClaim step(g_step_turns, self.ptr());
    claim_step(step, self);
    O xpc = take_connection(self);
    // a dropped connection is detached, so its token, record and platform process are released
    if (!xpc.is_none()) xpc.attr("_DetachFromFW")();
}

O exit_code_str(H self) {
    if (invalid(self)) return py::none();
    pylocks::RLockHold hold(get(self, kL));
    return pxsdecls::error_id_class().attr("_FromInt2Str")(get(self, kPxc));
}

O to_string(H self) {
    O tmpl = coretdbengine::get_text(tid::eXProcessAgent_ToString_001);
    const O d = dash();
    if (invalid(self)) return tmpl.attr("format")(d, d, d, d, d, d);
    pylocks::RLockHold hold(get(self, kL));
    auto or_dash = [&](const Kept& k) {
        O v = get(self, k);
        return v.is_none() ? d : v;
    };
    O uid = get(self, kUid);
    if (compare(uid, py::int_(0), Py_EQ)) uid = py::none();
    O xc = get(self, kPxc).is_none() ? d : exit_code_str(self);
    O tst = get(self, kTst);
    O st = tst.is_none() ? d
                         : O(coretdbengine::get_text(tid::eXProcessAgent_ToString_002)
                                 .attr("format")(py::str(py::bool_(is(tst, NM("isPDone")))), tst.attr("compactName")));
    return tmpl.attr("format")(uid, or_dash(kPan), or_dash(kPn), or_dash(kPid), xc, st);
}

// --- operations ---

/// The lifecycle-mode answer of the connection's state query, asked before __l is taken (the
/// connection asks its proxy, which may be a subclass's): for the engine's own connection while
/// no end is recorded; none otherwise (the query then asks it itself).
std::optional<bool> mode_before_lock(H self) {
    if (!get(self, kTst).is_none()) return std::nullopt;
    O xpc = get(self, kXpc);
    if (xpc.is_none() || !xprocesslink::keeps_state_query(xpc)) return std::nullopt;
    return truth(xpc.attr(NM("_PcIsLcDelegateModeNormal"))());
}

/// __UpdateTermState: the connection's current state, recorded when it is an end state; the
/// recorded state without a connection. The caller holds __l; `normal` is the connection's mode
/// answer when asked before (mode_before_lock).
/// The state of connection `xpc`, asked as update_term_state asks it.
O connection_state(H xpc, std::optional<bool> normal) {
    return normal && xprocesslink::keeps_state_query(xpc) ? xprocesslink::state_in_mode(xpc, *normal)
                                                          : O(xpc.attr("_GetPState")());
}

/// Records `st` as the child's end when it is an end state and none is recorded. Holds __l.
void record_end_state(H self, H st) {
    if (!st.is_none() && xp::is_terminated(st) && get(self, kTst).is_none())
        put(self, kTst, py::reinterpret_borrow<O>(st));
}

O update_term_state(H self, std::optional<bool> normal = std::nullopt) {
    O xpc = get(self, kXpc);
    if (xpc.is_none()) return get(self, kTst);
    O st = connection_state(xpc, normal);
    record_end_state(self, st);
    return st;
}

/// Records what a started connection `xpc` tells of its child: its name, pid and uid (read with
/// no lock of the agent held; an answer that is gone because the child's end released the
/// connection meanwhile leaves the field as it was).
void record_start(H self, H xpc) {
    O pn = xpc.attr("_processName"), pid = xpc.attr("_processPID"), uid = xpc.attr("_xprocessUID");
    pylocks::RLockHold hold(get(self, kL));
    if (!pn.is_none()) put(self, kPn, pn);
    if (!pid.is_none()) put(self, kPid, pid);
    if (!uid.is_none()) put(self, kUid, uid);
}

O start(H self, py::args args, py::kwargs kwargs) {
    if (invalid(self)) return py::bool_(false);
    KeyedTurnClaim step(g_step_turns, self.ptr());
    if (!claim_step_unless_waiting_inside_platform(step, self)) return py::bool_(false);
    StartStep starting(self);
    acoretask::AfterLocks after;  // the connection's steps that run Python code: after its turn
    O xpc = connection(self);
    if (xpc.is_none()) return py::bool_(false);
    O res = xpc.attr("_StartProcess")(*args, **kwargs);
    if (truth(res)) record_start(self, xpc);
    return res;
}

/// The deadline of a join of this child with limit `limit` (never for no limit); none when
/// `limit` is no time limit (a bool among them): refused (reported, naming the join and the
/// child) whatever the child's state.
std::optional<Deadline> join_deadline(H self, H limit) {
    if (limit.is_none()) return Deadline();
    O child = py::str(get(self, kPan)) + py::str(":") + py::str(get(self, kPid));
    bool refused = false;
    O to = gdeadline::user_timeout(limit, refused,
                                   coretdbengine::get_text(tid::eMisc_Call_ProcessJoinOf).attr("format")(child));
    if (refused) return std::nullopt;
    if (to.is_none()) return Deadline();
    O ms = gdeadline::own_ms(to, false);  // None: no limit; null: a timeout asked by name
    if (!ms) ms = truth(to.attr("isInfiniteTimeout")) ? O(py::none()) : O(to.attr("toMSec"));
    basetypes2::clean_up(to);
    return ms.is_none() ? Deadline() : Deadline::in(ms.cast<double>() / 1000.0);
}

/// The limit handed to the connection's join: the caller's own (None among them: no limit), or
/// what is left of it once the join waited for another thread's step (whole milliseconds, at
/// least one); empty when nothing is left.
std::optional<O> limit_left(H limit, const Deadline& until, bool waited) {
    if (!waited || until.forever()) return py::reinterpret_borrow<O>(limit);
    const double left = until.remaining();
    if (left <= 0) return std::nullopt;
    return O(py::int_(std::max<long long>(1, static_cast<long long>(std::ceil(left * 1000.0)))));
}

O join(H self, H maxWTime_) {
    if (invalid(self)) return py::bool_(false);
    const std::optional<Deadline> until = join_deadline(self, maxWTime_);
    if (!until) return py::bool_(false);
    // another thread's step records what it did (a termination the child's end) before the join
    // reads: waited for within the join's limit, holding no lock of the agent
    O tst, xpc;
    auto read = [&] {
        tst = get(self, kTst);
        xpc = get(self, kXpc);
        return tst.is_none();
    };
    bool waited = false;
    const bool clear = read_clear_of_steps(self, read, *until, &waited);
    if (!tst.is_none()) return py::bool_(true);
    if (!clear || xpc.is_none()) return py::bool_(false);
    const std::optional<O> limit = limit_left(maxWTime_, *until, waited);
    if (!limit) return py::bool_(false);
    py::dict kw;
    kw["timeout_"] = *limit;
    O res = xpc.attr("_JoinProcess")(**kw);
    if (truth(res)) return res;
    // another thread's evaluation may have recorded the child's end (and released the
    // connection) between the look above and the connection's own entry test, which then
    // refuses, or a step of another thread (a termination) records it at its end: a recorded end
    // is a joined child
    read_clear_of_steps(self, read, *until);
    return py::bool_(!tst.is_none());
}

O terminate(H self) {
    if (invalid(self)) return py::bool_(false);
    KeyedTurnClaim step(g_step_turns, self.ptr());
    if (!claim_step_unless_waiting_inside_platform(step, self)) return py::bool_(false);
    acoretask::AfterLocks after;  // the connection's steps that run Python code: after its turn
    O xpc = take_connection(self);
    if (xpc.is_none()) return py::bool_(false);
    O res = xpc.attr("_TerminateProcess")();
    // a refused termination (child never started) leaves the connection valid: the agent lets
    // go of it for good, so it is detached to release its token, record and platform process
    if (!truth(res) && truth(xpc.attr("isValid"))) xpc.attr("_DetachFromFW")();
    return res;
}

void detach(H self) {
    if (invalid(self)) return;
    KeyedTurnClaim step(g_step_turns, self.ptr());
    claim_step(step, self);
    acoretask::AfterLocks after;  // the connection's steps that run Python code: after its turn
    O xpc = take_connection(self);
    if (xpc.is_none()) return;
    O tst = xpc.attr("_DetachFromFW")();
    const bool ended = !tst.is_none() && xp::is_terminated(tst);
    pylocks::RLockHold hold(get(self, kL));
    if (ended && get(self, kTst).is_none()) put(self, kTst, tst);
    if (get(self, kPxc).is_none()) put(self, kPxc, py::int_(static_cast<int>(pxsdecls::kDetachedFromFW)));
}

void on_pterminated(H self, H tst_, H xc_, H sd_) {
    // the child's result is told apart before __l (an instance test may ask its class)
    const int r = PyObject_IsInstance(sd_.ptr(), pxsfault::pxs_exception().ptr());
    if (r < 0) throw py::error_already_set();
    pylocks::RLockHold hold(get(self, kL));
    if (get(self, kXpc).is_none() && !is(tst_, NM("isPTerminatedByCmd"))) return;
    put(self, kPxc, xc_);
    put(self, kTst, tst_);
    put(self, kXpc, py::none());
    if (r) {
        O pub = public_exception_maker()(sd_);
        put(self, kPxcp, pub);
    } else {
        put(self, kPsd, sd_);
    }
}

// --- queries ---

enum class Q { Started, Terminated, Running, Done, Failed, TermByCmd };

bool state_query(H self, Q q) {
    if (invalid(self)) return false;
    const std::optional<bool> normal = mode_before_lock(self);
    acoretask::AfterLocks after;  // the connection's steps that run Python code: after __l
    // with no end recorded, a query waits for another thread's step, which drives the connection
    // (a termination or a detach has taken it out of the agent until it records what it answered)
    O tst, xpc;
    read_clear_of_steps(self, [&] {
        tst = get(self, kTst);
        xpc = get(self, kXpc);
        return tst.is_none();
    });
    if (!tst.is_none()) {
        switch (q) {
            case Q::Started:
            case Q::Terminated:
                return true;
            case Q::Running:
                return false;
            case Q::Done:
                return is(tst, NM("isPDone"));
            case Q::Failed:
                return is(tst, NM("isPFailed"));
            case Q::TermByCmd:
                return is(tst, NM("isPTerminatedByCmd"));
        }
    }
    // the connection evaluates the child (it asks the platform process, reads the child's result)
    // with __l given back; its end report takes __l itself
    O st;
    if (!xpc.is_none()) {
        st = connection_state(xpc, normal);
        pylocks::RLockHold hold(get(self, kL));
        record_end_state(self, st);
    }
    if (!st || st.is_none()) return q == Q::Terminated;
    switch (q) {
        case Q::Started:
            return xp::is_started(st);
        case Q::Terminated:
            return xp::is_terminated(st);
        case Q::Running:
            return is(st, NM("isPRunning"));
        case Q::Done:
            return is(st, NM("isPDone"));
        case Q::Failed:
            return is(st, NM("isPFailed"));
        case Q::TermByCmd:
            return is(st, NM("isPTerminatedByCmd"));
    }
    return false;
}

O result_query(H self, const Kept& field) {
    if (invalid(self)) return py::none();
    pylocks::RLockHold hold(get(self, kL));
    return get(self, field);
}

void bind_agent(py::module_& m) {
    std::vector<std::string> slots;
    for (const char* f : kFieldNames) slots.push_back(priv(f));
    ClassBuilder b(m, "_XProcessAgent", py::make_tuple(g_slots_cls.get(), g_iface_cls.get()));
    const O N = py::none();
    b.slots(slots)
        .def_init(&construct, py::arg("target_"), py::arg("aliasn_") = N, py::arg("pname_") = N,
                  py::arg("maxSDSize_") = N)
        .def("__str__", [](H self) { return to_string(self); })
        .def_property_readonly("_isAttachedToFW",
                               [](H self) {
                                   if (invalid(self)) return false;
                                   pylocks::RLockHold hold(get(self, kL));
                                   return !get(self, kXpc).is_none();
                               })
        .def_property_readonly("_isStarted", [](H self) { return state_query(self, Q::Started); })
        .def_property_readonly("_isTerminated", [](H self) { return state_query(self, Q::Terminated); })
        .def_property_readonly("_xprocessPID", [](H self) { return get(self, kPid); })
        .def_property_readonly("_xprocessAliasName", [](H self) { return get(self, kPan); })
        .def_property_readonly("_xprocessName", [](H self) { return get(self, kPn); })
        .def("_OnPTerminated", &on_pterminated, py::arg("tst_"), py::arg("xc_"), py::arg("sd_"))
        .def("_DetachFromFW", &detach)
        .def_property_readonly("_isRunning", [](H self) { return state_query(self, Q::Running); })
        .def_property_readonly("_isDone", [](H self) { return state_query(self, Q::Done); })
        .def_property_readonly("_isFailed", [](H self) { return state_query(self, Q::Failed); })
        .def_property_readonly("_isTerminatedByCmd", [](H self) { return state_query(self, Q::TermByCmd); })
        .def_property_readonly("_xprocessExitCode", [](H self) { return result_query(self, kPxc); })
        .def_property_readonly("_xprocessExitCodeAsStr", [](H self) { return exit_code_str(self); })
        .def_property_readonly("_xprocessSuppliedData", [](H self) { return result_query(self, kPsd); })
        .def_property_readonly("_xprocessException", [](H self) { return result_query(self, kPxcp); })
        .def("_Start", &start)
        .def("_Join", &join, py::arg("maxWTime_") = N)
        .def("_Terminate", &terminate)
        .def("_ToString", [](H self, py::args, py::kwargs) { return to_string(self); })
        .def("_CleanUp", &clean_up)
        .def_property_readonly(priv("__isInvalid").c_str(), [](H self) { return invalid(self); })
        .def(priv("__UpdateTermState").c_str(), [](H self) { return update_term_state(self); });
    O cls = b.finish();
    // Arguments that do not bind to construct's parameters refuse the construction before the
    // root's __init__ runs: the agent is then marked as ended, so that its finaliser has nothing
    // to report; the caller learns of the refusal by the TypeError. An agent whose __init__ never
    // ran for any other reason (made with __new__) is still reported.
    O own = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [own](H self, py::args args, py::kwargs kwargs) {
            try {
                own(self, *args, **kwargs);
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_TypeError) && basetypes2::is_framework_object(self) &&
                    getattr_or_none(self, kCleanedUp.get()).is_none())
                    py::setattr(self, kCleanedUp.get(), py::bool_(true));
                throw;
            }
        },
        py::name("_init"), py::is_method(cls));
    g_agent_members.bind(cls);
}

}  // namespace

bool takes_end_report_in_cpp(py::handle agent) {
    return g_agent_members.cls() && g_agent_members.keeps(agent, NativeMembers::bit(0));
}

RV_MODULE(m) {
    g_slots_cls.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_AbsSlotsObject"));
    g_iface_cls.set(py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxprocapi").attr("_IXProcEnvoy"));
    for (size_t i = 0; i < std::size(kFields); ++i)
        kFields[i]->set(py::reinterpret_steal<O>(PyUnicode_InternFromString(priv(kFieldNames[i]).c_str())));
    kCleanedUp.set(py::reinterpret_steal<O>(PyUnicode_InternFromString("_bCleanedUp")));
    g_urgent.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront").attr("_LogUrgentWarning"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.gdeadline");  // a join's limit
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.xprocessphase");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault");
    m.doc() = "The process agent behind one public process object.";
    bind_agent(m);
}

}  // namespace rv::xprocenvoy
