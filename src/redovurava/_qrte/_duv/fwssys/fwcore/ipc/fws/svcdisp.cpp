// Dispatcher service: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcdisp.
//
// _SvcDispatcher carries messages between tasks: in the sender's thread it serialises the
// message, asks its registry for the receivers and pushes the dump into each receiver's
// external queue without waiting; what a receiver cannot take now waits in the backlog
// (_DispBackLogItem in the dispatcher's own queue), which the dispatcher's 20 ms cycle
// retries. _DeliveryRetryMap counts failed deliveries per agent task.
//
// Locks: `__ma` (registry lookup, registrations, their count, the release of the fields)
// and `__md` (the claim of a delivery pass, and the receivers' episodes) are never held
// together; `__ma` comes before the registry's own mutex. Every delivery pass of a sender or
// of the retry cycle is claimed under `__md` and runs with it given back (DataPass): the claim
// keeps the other passes out, so that the backlog, the pending-agents list and the
// irresponsive-agents map are one pass's at a time, while the members it asks by name run
// with no dispatcher lock held. Nothing waits while `__md` is held. The
// registry's answer kept for a like header is read with `__ma` found free instead of taken
// (nothing written under it can change while the GIL is held and no Python code runs).
//
// Message dumps are the messages' byte forms (coremessage.hpp) made in this process: they
// are restored only here and by the receivers, never taken from outside. An API message of
// the engine's own classes with no payload or an application payload over a dictionary of
// plain values travels as a local copy instead (local_message): a message of its own with the
// header's fields and a dictionary copied (the sent message itself, where only its send holds
// it), which the engine's own restore hands to a receiver
// (the one queue entry that alone holds it takes it whole, any other restore copies it again);
// whatever asks for the dump by name gets the bytes it stands for (dump_bytes). Any other such
// message has a dump of this process's own (local_dump): its compact form and the dictionary in
// a plain form or pickled, long str and bytes values and long pickles held beside the bytes by
// reference; every receiver restores a message and a dictionary of its own from it, as from the
// pickled message. Any other API message is pickled whole.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/acoreservice.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/rdoutlets.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgchiefimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgheadimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispcatalog.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispsieve.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessage.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessagehdr.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corequeue.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_rfwg/gwimplad.hpp"
#include "rv/fastargs.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::svcdisp::internal {

// Classes and operations of other modules, kept at load.
Kept g_mutex, g_queue, g_registry, g_xsheet, g_task_prf, g_right_flag, g_rbl_type, g_imsg, g_ipayload, g_ser_object,
    g_push_kw, g_sscommons, g_pickle_dumps, g_pickle_protocol, g_serdes_cls;
// This module's classes, and the function of _DeserializeMsg.
Kept g_cls, g_map_cls, g_item_cls, g_des_fn;

namespace {

// The members of _SvcDispatcher that its callers in C++ stand in for: while an object keeps
// them, _DispatchMessage runs as dispatch_message, _DeserializeMsg as deserialize_msg and the
// agents' filter registrations as registration; the runnable's own `_isInLcCeaseMode` kept
// as well lets the send's delivery read the cease mode in C++ with the same question.
enum DispatcherMember { kDispatchMessage, kDeserializeMsg, kRegisterAgent, kDeregisterAgent, kCeaseMode };
NativeMembers g_dispatcher_members("_SvcDispatcher",
                                   {"_DispatchMessage", "_DeserializeMsg", "_RegisterAgentDispatchFilter",
                                    "_DeregisterAgentDispatchFilter", "_isInLcCeaseMode"});
constexpr uint64_t bit(DispatcherMember m) { return NativeMembers::bit(m); }

/// The registry's reader of an agent's `_agentTaskID`: a runnable answers it through the
/// runnable core (in C++ while it keeps _AbsRunnable's own member, else by name), any other agent
/// gets a null object (asked by name).
O runnable_agent_task_id(py::handle agent) {
    if (!PyObject_TypeCheck(agent.ptr(), reinterpret_cast<PyTypeObject*>(runnablecore::runnable_type().ptr())))
        return O();
    return runnablecore::agent_task_id(agent);
}

}  // namespace

O text(tid::Id id) { return coretdbengine::get_text(id); }
void oec(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }
O get(py::handle o, py::handle name) { return getattr_or_none(o, name); }

bool read_target(py::handle t, O& agent, O& cbk, bool& valid) {
    if (dispcatalog::native_target(t, agent, cbk, &valid)) return true;
    agent = get(t, NM("_dispatchAgent"));
    valid = is(t, NM("isValid"));
    return false;
}

O callback_now(py::handle t, bool native, O& cbk) {
    if (!native) return get(t, NM("_dispatchCallback"));
    O a_now;
    dispcatalog::native_target(t, a_now, cbk, nullptr);
    return cbk;
}
bool isinst(py::handle o, py::handle cls) { return instance_of(o, cls); }
O meth(py::handle o, py::handle name) { return call_method(o, name); }
O meth(py::handle o, py::handle name, py::handle a) { return call_method(o, name, a); }
// The backlog queue: an exact _CoreQueue in C++, anything else by name.
bool queue_push(py::handle q, py::handle item) {
    const int pushed = corequeue::push_nowait_exact(q, item);
    return pushed >= 0 ? pushed != 0 : truth(meth(q, NM("PushNowait"), item));
}
O queue_size(py::handle q) { return corequeue::is_exact(q) ? O(py::int_(corequeue::qsize(q))) : get(q, NM("qsize")); }
/// isFull of the backlog: in C++ for an exact queue keeping its own member, else by name.
bool queue_full(py::handle q) {
    const int a = corequeue::is_full(q);
    return a >= 0 ? a != 0 : is(q, NM("isFull"));
}
void clean(py::handle o) {
    if (!o.is_none()) bt2::clean_up(o);
}

using Hold = lockresb::ResourceHold;

SvcDispatcher& dpart(py::handle self) { return pyinternals::part_of_class<SvcDispatcher>(self, g_cls); }

namespace {
/// The calling thread's innermost delivery pass (null: none).
thread_local DataPass* t_pass __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace

namespace {
/// The slice of a retry cycle's wait for another thread's pass, after which it looks at the gate.
constexpr double kPassWaitSlice = 0.05;
}  // namespace
/// The give-up of the backlog that the dispatcher's run end left to the pass under way then.
void give_up_left_backlog(SvcDispatcher& d);

namespace {
/// The steps of a pass's claim: refused once the dispatcher is cleaned up, or (kLeaveGiveUp) by
/// another thread's pass under way, which gives the backlog up at its end; waits bounded to a slice
/// while the gate stays open (kWhileOpen).
struct PassSteps : TurnSteps {
    SvcDispatcher& d;
    const PassWait how;
    bool waited = false, at_once = false;
    PassSteps(SvcDispatcher& disp, PassWait h) : d(disp), how(h) {}
    static constexpr bool kNestedTakesNoLock = false;
    bool present(Hold& hold) { return hold.held() && !d.md.is_none(); }  // (else cleaned up meanwhile)
    bool waits(Hold&) {
        if (how == PassWait::kLeaveGiveUp && d.pass_turn.under_way()) {
            d.backlog_give_up_due = true;  // (under __md: the pass under way ends after this)
            return false;
        }
        return waited = true;
    }
    bool admit(Hold& hold) {
        at_once = !waited && hold.taken_at_once();
        return true;
    }
    Deadline until() const { return how == PassWait::kWhileOpen ? Deadline::in(kPassWaitSlice) : Deadline(); }
    bool goes_on() { return gate_open(d); }
};
}  // namespace

DataPass::DataPass(SvcDispatcher& d, PassWait how) : claim_(d.pass_turn), d_(d), md_(d.md) {
    Turn& turn = d_.pass_turn;
    // No pass under way or owed and a take and give of __md that would be made at once: claimed
    // without them (they would wait for nothing and run no Python code; every holder of __md and
    // every claimer holds the GIL, so neither can come in between). The turn's rank stands right
    // before __md's.
    if (turn.clear() && !md_.is_none() && lockres::take_and_give_at_once(md_)) {
        claim_.claim();
        at_once_ = true;
        outer_ = t_pass;
        t_pass = this;
        return;
    }
    PassSteps steps(d_, how);
    // (the hold is given at once: the holder that counts an episode takes it again)
    if (claim_.claim_clear_of_turn([this] { return Hold(md_); }, steps) == TurnClaim::kRefused) return;
    at_once_ = steps.at_once;
    outer_ = t_pass;
    t_pass = this;
}

DataPass::~DataPass() {
    if (!claim_.claimed()) return;
    t_pass = outer_;
    claim_.end();
    if (!d_.pass_turn.under_way() && d_.backlog_give_up_due) give_up_after_.d = &d_;
}

DataPass::GiveUpAfter::~GiveUpAfter() {
    if (d) give_up_left_backlog(*d);
}

EpisodesHeld::EpisodesHeld() {
    if (!t_pass || t_pass->hold_) return;
    t_pass->hold_.emplace(t_pass->md_);
    pass_ = t_pass;
}

EpisodesHeld::~EpisodesHeld() {
    if (pass_) pass_->hold_.reset();
}

O cls_attr(const char* name) { return g_cls.get().attr(mangle("_SvcDispatcher", name).c_str()); }
void set_cls_attr(const char* name, py::handle v) { g_cls.get().attr(mangle("_SvcDispatcher", name).c_str()) = v; }

bool running(const SvcDispatcher& d) {
    if (d.ft.is_none()) return false;
    const int a = acoretask::exact_state(d.ft, &taskcondition::is_running);  // an exact engine task in C++
    return a >= 0 ? a != 0 : is(d.ft, NM("isRunning"));
}
/// hpDrsAA of the relay: the lifecycle manager engaged the service (or the engagement expired).
bool relay_pending(const SvcDispatcher& d) {
    if (d.ssm.is_none()) return false;
    const int a = acoreservice::relay_engaged(d.ssm);  // the service's own relay in C++
    return a >= 0 ? a != 0 : is(d.ssm, NM("hpDrsAA"));
}
/// Whether the dispatcher may go on delivering (running, relay not engaged).
bool gate_open(const SvcDispatcher& d) { return running(d) && !relay_pending(d); }

long long tid_key(py::handle atid) {
    long long v = PyLong_AsLongLong(atid.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        v = static_cast<long long>(py::hash(atid));
    }
    return v;
}

/// A refused push to an operating agent: counted as a failed delivery in the irresponsive-agents
/// map when the agent took nothing for kFailureStep since the last counted one. True when the
/// agent is (now) irresponsive.
bool count_refusal(SvcDispatcher& d, RetryMap& irr, py::handle atid) {
    const long long key = tid_key(atid);
    bool counted_lately = false;
    {
        const EpisodesHeld held;
        auto& t = d.track[key];
        const auto now = Clock::now();
        counted_lately = t.counting && now - t.counted < kFailureStep;
        if (!counted_lately) {
            t.counting = true;
            t.counted = now;
        }
    }
    return counted_lately ? map_is_threshold_reached(irr, atid) : map_update(irr, atid, true);
}

namespace {
/// A dispatcher log line kept for the end of the thread's outermost LinesLater scope: an ended
/// episode (its receiver's key, count and kind: the line is made from them then), or a line whose
/// text is made (a warning, or an error with its code).
struct LaterLine {
    enum Kind : unsigned char { kEpisode, kWarning, kError };
    Kind kind = kEpisode;
    int why = 0;
    ec::Code code{};
    long long key = 0, n = 0;
    O msg;
};
thread_local std::vector<LaterLine> t_lines;  // waiting for the thread's outermost scope, in order

void log_err_now(ec::Code c, py::handle msg) { logfront::log_error_ec(coreerrorcodes::code(c), msg); }

/// The log line of an ended episode: give-ups are an error, refused sends a warning.
void log_episode(long long key, long long n, int kind) {
    switch (kind) {
        case kRefusedQueueFull:
            logfront::log_warning(text(tid::eLogMsg_SvcDispatcher_TID_019).attr("format")(n, key));
            return;
        case kRefusedBacklogFull:
            logfront::log_warning(text(tid::eLogMsg_SvcDispatcher_TID_020).attr("format")(n));
            return;
        case kRefusedNoTask:
            log_err_now(ec::UE_00203, text(tid::eLogMsg_SvcDispatcher_TID_021).attr("format")(n, key));
            return;
        default:
            break;
    }
    O why;
    switch (kind) {
        case kLostIrresponsive:
            why = text(tid::eLogMsg_SvcDispatcher_TID_015).attr("format")(kIrrespSeconds);
            break;
        case kLostNotOperating:
            why = text(tid::eLogMsg_SvcDispatcher_TID_016);
            break;
        case kLostStopped:
            why = text(tid::eLogMsg_SvcDispatcher_TID_017);
            break;
        default:
            why = text(tid::eLogMsg_SvcDispatcher_TID_018);
            break;
    }
    log_err_now(ec::UE_00152, text(tid::eLogMsg_SvcDispatcher_TID_014).attr("format")(n, key, why));
}

void make_line(const LaterLine& l) {
    switch (l.kind) {
        case LaterLine::kEpisode:
            log_episode(l.key, l.n, l.why);
            return;
        case LaterLine::kWarning:
            logfront::log_warning(l.msg);
            return;
        case LaterLine::kError:
            log_err_now(l.code, l.msg);
            return;
    }
}

}  // namespace

thread_local int t_line_scopes __attribute__((tls_model("initial-exec"))) = 0;
thread_local bool t_lines_waiting __attribute__((tls_model("initial-exec"))) = false;

/// Makes the waiting lines in order, lines that they make in turn included (one that raises is
/// reported as unraisable, the others still made). An exception being handled is kept aside.
void make_waiting_lines() {
    py::error_scope keep;
    struct Made {
        ~Made() { t_lines_waiting = false; }
    } made;
    while (!t_lines.empty()) {
        std::vector<LaterLine> batch;
        batch.swap(t_lines);
        for (const LaterLine& l : batch) run_reporting_unraisable("a dispatcher's log line", [&] { make_line(l); });
    }
}

namespace {
/// Keeps the line `l` for the end of the thread's outermost scope, or makes it now outside one.
void line(LaterLine&& l) {
    if (t_line_scopes == 0) {
        make_line(l);  // (each report is a road of its own)
        return;
    }
    t_lines.push_back(std::move(l));
    t_lines_waiting = true;
}
}  // namespace

void log_err(ec::Code c, py::handle msg) {
    LaterLine l;
    l.kind = LaterLine::kError;
    l.code = c;
    l.msg = py::reinterpret_borrow<O>(msg);
    line(std::move(l));
}

void log_warn(py::handle msg) {
    LaterLine l;
    l.kind = LaterLine::kWarning;
    l.msg = py::reinterpret_borrow<O>(msg);
    line(std::move(l));
}

/// Reports an episode of the receiver `key` (one line with the count) and starts anew; within a
/// LinesLater scope the line waits for the scope's end.
void report_episode(long long key, SvcDispatcher::Episode& e) {
    if (e.n <= 0) return;
    LaterLine l;
    l.key = key;
    l.n = e.n;
    l.why = e.why;
    e.n = 0;
    line(std::move(l));
}

/// Counts `n` events of kind `why` into the episode `e`.
void count_event(SvcDispatcher::Episode& e, int why, long long n) {
    const auto now = Clock::now();
    if (e.n == 0) e.first = now;
    e.n += n;
    e.last = now;
    e.why = why;
}

/// Reports the back-pressure episode `e` of the receiver `key` when one is open, which ends it.
void end_refusals(SvcDispatcher& d, long long key, SvcDispatcher::Episode& e) {
    if (e.n <= 0) return;
    --d.refusals_open;
    report_episode(key, e);
}

/// Reports the episodes that ended (all of them with `all`); forgets agents with nothing left.
void report_losses(SvcDispatcher& d, bool all) {
    const EpisodesHeld held;
    const auto now = Clock::now();
    auto ended = [&](const SvcDispatcher::Episode& e) {
        return e.n > 0 && (all || now - e.last >= kLossQuiet || now - e.first >= kLossEpisodeMax);
    };
    for (auto it = d.track.begin(); it != d.track.end();) {
        auto& t = it->second;
        if (ended(t.lost)) report_episode(it->first, t.lost);
        if (ended(t.refused)) end_refusals(d, it->first, t.refused);
        if (ended(t.gone)) report_episode(it->first, t.gone);
        if (t.idle())
            it = d.track.erase(it);
        else
            ++it;
    }
}

/// An accepted message that will not reach agent `atid`: counted for its episode's report and
/// for the shutdown summary.
void give_up(SvcDispatcher& d, py::handle atid, int why, long long n) {
    if (atid.is_none() || n <= 0) return;
    const long long key = tid_key(atid);
    const EpisodesHeld held;
    count_event(d.track[key].lost, why, n);
    rdoutlets::tally_loss(rdoutlets::kMsgGivenUp, n);
}

/// A send refused for back-pressure: counted for the receiver's episode (`key`), and the sending
/// thread's send is told that the refusal is reported so (it answers it without a report).
void refuse_send(SvcDispatcher& d, long long key, int why) {
    const EpisodesHeld held;
    SvcDispatcher::Episode& e = d.track[key].refused;
    if (e.n == 0) ++d.refusals_open;
    count_event(e, why, 1);
    xmsgchiefimpl::note_refusal_reported();
}

/// A send to the receiver `key` was accepted: its back-pressure episode ends.
void send_accepted(SvcDispatcher& d, long long key) {
    if (d.refusals_open == 0) return;  // no receiver has one
    const EpisodesHeld held;
    auto it = d.track.find(key);
    if (it == d.track.end()) return;
    end_refusals(d, key, it->second.refused);
    if (it->second.idle()) d.track.erase(it);
}

/// send_accepted for the receiver `atid`, its key worked out only while an episode is open.
void send_accepted_by(SvcDispatcher& d, py::handle atid) {
    if (d.refusals_open > 0) send_accepted(d, tid_key(atid));
}

/// The messages still waiting in the backlog will not be delivered: counted and reported per
/// receiver (the queue's clean-up drops them).
void give_up_backlog(SvcDispatcher& d, PassWait how = PassWait::kUntilFree);

/// The agent took a message: its failures are forgotten and a loss episode of it ends (a
/// back-pressure episode goes on until a send to it is accepted).
void took_message(SvcDispatcher& d, RetryMap& irr, py::handle atid) {
    map_remove(irr, atid);
    if (d.track.empty()) return;
    const long long key = tid_key(atid);
    const EpisodesHeld held;
    auto it = d.track.find(key);
    if (it == d.track.end()) return;
    report_episode(it->first, it->second.lost);
    it->second.counting = false;
    if (it->second.idle()) d.track.erase(it);
}

/// The agent is no longer operating: its failures are forgotten (its losses stay to report).
void forget_agent(SvcDispatcher& d, RetryMap& irr, py::handle atid) {
    map_remove(irr, atid);
    const long long key = tid_key(atid);
    const EpisodesHeld held;
    auto it = d.track.find(key);
    if (it != d.track.end()) it->second.counting = false;
}

void construct(py::handle self) {
    SvcDispatcher& d = dpart(self);
    d.p = d.ma = d.md = d.iq = d.tr = d.iam = py::none();
    if (!cls_attr("__sgltn").is_none()) {
        bt2::init_root(self);
        oec(ec::VFE_00061);
        return;
    }
    O card = g_xsheet.get()(py::arg("runPhaseFreqMS_") = kRunPhaseFreqMS, py::arg("cceaseFreqMS_") = kCeaseFreqMS);
    acoreservice::service_type().attr("__init__")(self, g_rbl_type.get().attr("eFwDsprRbl"), py::arg("txCard_") = card);
    bt2::clean_up(card);
    if (d.t.is_none()) {
        bt2::clean_up(self);
        return;
    }
    d.p = py::list();
    d.ma = lockres::new_mutex(lockorder::Rank::disp_api);
    d.md = lockres::new_mutex(lockorder::Rank::disp_data);
    static const Kept kDefault = Kept::interned("GetFiniteQueueDefaultSize");
    d.iq = g_queue.get().attr("CreateInstance")(py::arg("maxSize_") = meth(g_queue, kDefault));
    d.tr = g_registry.get()(py::arg("bTaskRegistry_") = true);
    d.iam = g_map_cls.get()(kIrrespThreshold);
}

O get_instance(py::handle bCreate_) {
    O s = cls_attr("__sgltn");
    if (!s.is_none()) return s;
    if (!truth(bCreate_)) return py::none();
    O disp = g_cls.get()();
    if (dpart(disp).t.is_none()) {
        bt2::clean_up(disp);
        return py::none();
    }
    py::dict attrs;
    attrs[g_task_prf.get().attr("_ATTR_KEY_RUNNABLE")] = disp;
    attrs[g_task_prf.get().attr("_ATTR_KEY_TASK_RIGHTS")] = g_right_flag.get().attr("_CoreTaskRightDefaultMask")();
    O prf = g_task_prf.get()(py::arg("tpAttrs_") = attrs);
    if (!is(prf, NM("isValid"))) {
        oec(ec::VFE_00062);
        bt2::clean_up(prf);
        bt2::clean_up(disp);
        return py::none();
    }
    set_cls_attr("__sgltn", disp);
    set_cls_attr("__tskPrf", prf);
    return disp;
}

/// The dispatcher's registry as __ma guards it (None once cleaned up), read with __ma given back
/// at once: the registry's queries and changes are asked after that, under the registry's own
/// mutex, so that a registry member asked by name (and anything the registry asks by name) runs
/// with no dispatcher mutex held. A registry cleaned up meanwhile answers as an empty one.
O registry_now(SvcDispatcher& d) {
    Hold ha(d.ma);
    if (!ha.held()) return py::none();
    return d.tr;
}

long long num_registrations(py::handle self) {
    SvcDispatcher& d = dpart(self);
    if (d.t.is_none() || !running(d) || relay_pending(d)) return 0;
    O tr = registry_now(d);
    if (tr.is_none()) return 0;
    return py::int_(get(tr, NM("_regSize")));
}

O to_string(py::handle self, py::handle bVerbose_, py::handle /*annex_*/) {
    if (dpart(self).t.is_none()) return py::none();
    O txt = text(tid::eSvcDispatcher_ToString_001).attr("format")(num_registrations(self));
    return acoreservice::service_type().attr("_ToString")(self, bVerbose_, txt);
}

/// The messages still waiting in the backlog will not be delivered: counted and reported per
/// receiver (the queue's clean-up drops them).
void give_up_backlog(SvcDispatcher& d, PassWait how) {
    O md = d.md, iq = d.iq;
    if (md.is_none() || iq.is_none()) return;
    DataPass hd(d, how);
    if (!hd.claimed()) return;
    d.backlog_give_up_due = false;
    std::vector<O> items;
    if (corequeue::is_exact(iq)) {  // also once the shutdown gate has closed
        for (py::handle it : corequeue::take_left(iq)) items.push_back(py::reinterpret_borrow<O>(it));
    } else {
        for (;;) {
            O it = meth(iq, NM("PopNowait"));
            if (it.is_none()) break;
            items.push_back(std::move(it));
        }
    }
    for (O& it : items) {
        if (!isinst(it, g_item_cls)) continue;
        BacklogItem& bi = ipart(it);
        sync_targets(bi);
        for (const auto& e : bi.tg) give_up(d, known_atid(e), kLostStopped);
        bt2::clean_up(it);
    }
    report_losses(d, true);
    const EpisodesHeld held;
    d.reports_ended = true;
}

void clean_up(py::handle self) {
    SvcDispatcher& d = dpart(self);
    // Only the installed singleton uninstalls itself: a refused second dispatcher must not.
    if (cls_attr("__sgltn").is(self)) {
        set_cls_attr("__sgltn", py::none());
        O prf = cls_attr("__tskPrf");
        if (!prf.is_none()) {
            bt2::clean_up(prf);
            set_cls_attr("__tskPrf", py::none());
        }
    }
    O ma = d.ma;
    if (!ma.is_none()) {
        give_up_backlog(d);
        {
            Hold h(ma);
            d.ma = py::none();
            O iam = std::move(d.iam), p = std::move(d.p), iq = std::move(d.iq), tr = std::move(d.tr),
              md = std::move(d.md);
            d.iam = d.p = d.iq = d.tr = d.md = py::none();
            clean(iam);
            if (!p.is_none()) meth(p, NM("clear"));
            clean(iq);  // backlog items still queued are dropped with it
            clean(tr);
            clean(md);
        }
        bt2::clean_up(ma);
    }
    acoreservice::service_type().attr("_CleanUp")(self);
}

// ---------------------------------------------------------------------------------------
// Delivery: one push and its answer.

/// The agent's _PushMessage, positional message, dumps, keywords for the rest (a runnable
/// that keeps the runnable core's own is served by it directly).
O push(py::handle agent, py::handle msg, O& dump, py::handle pld, py::handle bC, py::handle des, py::handle cb) {
    if (runnablecore::keeps_own_push(agent)) return runnablecore::push_message(agent, msg, dump, pld, bC, des, cb);
    dump = dump_bytes(dump);
    PyObject* args[] = {agent.ptr(), msg.ptr(), dump.ptr(), pld.ptr(), bC.ptr(), des.ptr(), cb.ptr()};
    return call_method_vector(NM("_PushMessage"), args, 4, g_push_kw);
}

/// The value of the command a push answers when it delivered the message.
constexpr int kDeliveredCmd = 2;

/// An execution command as the delivery reads it: Abort, NOK (Stop or Cancel) or OK. A
/// truth value counts as the runnable core converts it; anything else aborts.
Fate fate_of(py::handle res) {
    if (PyBool_Check(res.ptr())) return res.ptr() == Py_True ? kDelivered : kRefused;
    if (PyLong_Check(res.ptr())) {
        const long long v = int_value(res);
        if (v == -1) return kAborted;
        if (v == 0 || v == 1) return kRefused;
        if (v == kDeliveredCmd) return kDelivered;
    }
    return kAborted;
}

/// Task ids as text, joined with the shared separator.
O tid_list_text(const std::vector<O>& ids) {
    py::list parts;
    for (const O& i : ids) parts.append(py::str(i));
    return text(tid::eMisc_Shared_FmtStr_027).attr("join")(parts);
}

/// Gives a detached payload back to its message on every way out of a dispatch.
class Reattach {
public:
    explicit Reattach(py::handle msg) : msg_(msg) {}
    void set(O pl) { pl_ = std::move(pl); }
    void now() {
        if (pl_) attach_now();
    }
    ~Reattach() {
        if (pl_) attach_at_end();
    }

private:
    void attach_now() {
        O pl = std::move(pl_);
        pl_ = O();
        meth(msg_, NM("AttachPayload"), pl);
    }
    void attach_at_end() {
        run_reporting_unraisable("~Reattach", [&] { attach_now(); });
    }

    py::handle msg_;
    O pl_;
};

/// Whether `x` is in the list `lst` (`x in lst`). In a plain list of plain ints, `x` a plain int
/// too, the entry that is `x` itself answers at once: the comparisons before it, of plain ints,
/// run no Python code and answer false, so the search would find that entry all the same.
bool in_list(py::handle lst, py::handle x) {
    if (PyList_CheckExact(lst.ptr()) && PyLong_CheckExact(x.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* e = PyList_GET_ITEM(lst.ptr(), i);
            if (e == x.ptr()) return true;
            if (!PyLong_CheckExact(e)) break;
        }
    }
    int r = PySequence_Contains(lst.ptr(), x.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// Whether the plain int `x` is in `lst` when that is answered with no Python code run: 1 or 0
/// for a plain list of plain ints (an entry that is `x`, or of its value: the comparison of two
/// plain ints is the host's own), -1 for any other list, entry or id (ask in_list).
int plain_int_in_list(py::handle lst, py::handle x) {
    if (!PyList_CheckExact(lst.ptr())) return -1;
    const Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    if (n == 0) return 0;
    if (!PyLong_CheckExact(x.ptr())) return -1;
    int over = 0;
    const long long v = PyLong_AsLongLongAndOverflow(x.ptr(), &over);
    if (over) return -1;  // beyond 64 bits
    // In the list's order, as `x in lst` compares: an entry that is no plain int ends the search here.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(lst.ptr(), i);
        if (e == x.ptr()) return 1;
        if (!PyLong_CheckExact(e)) return -1;
        int over_e = 0;
        if (PyLong_AsLongLongAndOverflow(e, &over_e) == v && !over_e) return 1;
    }
    return 0;
}

/// A message's parts and its header's answers, as read in C++.
struct Reading {
    coremessage::Parts mp;
    coremessagehdr::Query hq;
};

/// A message being dispatched as it is read (the reading held by whoever made it): an exact
/// message with an exact header (`fw`) or an exact API message with an exact API header (`api`)
/// in C++, anything else by name.
struct Outgoing {
    const coremessage::Parts& mp;
    const coremessagehdr::Query& hq;
    bool fw = false, api = false;
    bool in_cpp() const { return fw || api; }
};

/// Reads the message `msg` into `r`, with `fw` and `api` as Outgoing has them: whether it may be
/// dispatched (a valid message, not an internal one).
bool read_outgoing(py::handle msg, Reading& r, bool& fw, bool& api) {
    fw = coremessage::exact_parts(msg, r.mp) && coremessagehdr::exact_query(r.mp.header, r.hq);
    api = !fw && xmsgcoreimpl::outgoing_parts(msg, r.mp) && !r.mp.header.is_none() &&
          xmsgheadimpl::exact_query(r.mp.header, r.hq);
    if (fw || api) return r.hq.valid && !r.hq.internal;
    return isinst(msg, g_imsg) && is(msg, NM("isValid")) && !is(msg, NM("isInternalMsg"));
}

/// The payload as it travels: plain (none, or inside the dump: `pld` the detached payload, to be
/// given back), shared (the same object to every receiver) or custom (the payload class's own
/// bytes in `pld` and its deserialiser in `des`). False when the message cannot be sent (reported).
bool take_payload(py::handle msg, const Outgoing& m, Reattach& reattach, O& pld, O& bC, O& des) {
    const O F = py::bool_(false);
    O P = m.in_cpp() ? py::reinterpret_borrow<O>(m.mp.payload) : get(msg, NM("payload"));
    if (P.is_none()) return true;
    const int marshaling = gwimplad::exact_marshaling(P);  // an exact application payload in C++
    if (marshaling == 0 || (marshaling < 0 && !is(P, NM("isMarshalingRequired")))) {
        pld = meth(msg, NM("AttachPayload"), py::none());
        reattach.set(pld);
        bC = F;
    } else if (marshaling < 0 && is(P, NM("isCustomMarshalingRequired"))) {
        if (!truth(meth(g_sscommons, NM("_IsCustomPayloadSerDesEnabled")))) return false;
        O dump;
        try {
            // The application's serialiser runs before the dispatcher takes any of its mutexes,
            // and as application code (a thread blocked in it is outside the engine).
            py::handle cls = py::type::handle_of(P);
            O ser = cls.attr("SerializePayload");
            des = cls.attr("DeserializePayload");
            PyObject* arg = P.ptr();
            dump = call_app_vector(ser, &arg, 1, nullptr);
        } catch (py::error_already_set& e) {
            // Every kind of exception: the application's serialiser must not end the sender.
            log_err(ec::UE_00059,
                    text(tid::eLogMsg_SvcDispatcher_TID_007).attr("format")(get(msg, NM("header")), e.value()));
            return false;
        }
        if (!PyBytes_Check(dump.ptr())) {
            log_err(ec::UE_00060, text(tid::eLogMsg_SvcDispatcher_TID_008).attr("format")(get(msg, NM("header"))));
            return false;
        }
        pld = std::move(dump);
        bC = py::bool_(true);
        reattach.set(meth(msg, NM("AttachPayload"), py::none()));
    }
    return true;
}

/// The message's dump (None when it cannot be made). Only the API message's own copy over plain
/// values is made with no Python code run; every other dump takes a road of rv/hostran.hpp.
O message_dump(py::handle msg, const Outgoing& m) {
    O dump;
    if (m.fw) {
        hostran::advance();  // (a framework message's own dump)
        return coremessage::serialize_fw(msg);
    }
    // The API message's own copy for receivers within this process, else its own dump here.
    if (m.api && (dump = local_message(msg))) return dump;
    hostran::advance();   // (a payload's own serialiser may run)
    bool failed = false;  // (the payload does not pickle: reported, not pickled again)
    if (m.api && (dump = local_dump(msg, &failed))) return dump;
    if (failed) return py::none();
    if (!m.api && is(msg, NM("isFwMsg"))) return coremessage::serialize_fw(msg);
    return pickled_whole(msg);
}

O pickled_whole(py::handle msg) { return call_host(g_ser_object, msg, Py_True); }

/// What find_targets found: the registry's answer as a list (null when the message goes nowhere),
/// whether it came from the registry's own query in C++ (`native_reg`: a list of its own), and
/// `tracked` and `gen` as native_targets gives them.
struct FoundTargets {
    O items;
    bool native_reg = false;
    bool tracked = false;  // every target found valid by an answer that changes with a counted change
    unsigned long long gen = 0;
};

/// The registry's answer for the targets of `hdr` (the registry read under __ma and asked with it
/// given back, as registry_now says); no list when the message goes nowhere (reported where the
/// registry failed). `known`: the exact header's fields as read with no Python code run since, or
/// null. While the caller's record `open` of the gate found open stands and with `known`, a free
/// __ma is left untaken when the registry's kept answer stands (read in C++, nothing written
/// meanwhile). Every step here that may run Python code (a take of __ma that waits, the registry
/// asked by name, a report) takes a road, so `open` stands after it only where none was taken.
FoundTargets find_targets(SvcDispatcher& d, py::handle hdr, Reattach& reattach, const coremessagehdr::Query* known,
                          const hostran::Since& open) {
    FoundTargets f;
    O targets;
    {
        // The exact engine mutex is asked in its C++ part once: whether a take would answer at
        // once, and whether it is still valid.
        const bool carried = open.valid();
        const lockresb::LockResourceBase* ma = carried ? lockresb::exact_mutex_part(d.ma) : nullptr;
        const bool free = carried && (ma ? lockresb::part_uncontended(*ma) : lockresb::mutex_uncontended(d.ma));
        // A free mutex that is still valid: its take would hold it, with nothing to wait for.
        if (free && known && (ma ? ma : lockresb::as_resource(d.ma))->valid() && !d.tr.is_none())
            if ((f.items = dispcatalog::kept_targets(d.tr, *known, f.gen))) {
                f.native_reg = f.tracked = true;
                return f;
            }
        O tr;
        {
            Hold ha(d.ma);
            if (!ha.held() || d.tr.is_none()) return f;  // cleaned up meanwhile
            tr = d.tr;
        }
        targets = dispcatalog::native_targets(tr, hdr, &f.tracked, &f.gen, known);
        f.native_reg = bool(targets);
        if (!targets) targets = meth(tr, NM("_GetAllDispatchTargets"), hdr);
        if (targets.is_none()) {
            reattach.now();
            log_err(ec::UE_00061, text(tid::eLogMsg_SvcDispatcher_TID_001).attr("format")(hdr));
            return f;
        }
    }
    if (f.native_reg) {
        f.items = std::move(targets);
        return f;
    }
    f.items = py::reinterpret_steal<O>(PySequence_List(targets.ptr()));  // any other answer is copied first
    if (!f.items) throw py::error_already_set();
    return f;
}

namespace {
/// `o`, or None for a null object.
py::handle or_none(const O& o) { return o ? py::handle(o) : py::handle(Py_None); }
}  // namespace

/// The delivery of one message to its targets, in a pass (DataPass): the same immutable dumps go to
/// every receiver; what a receiver cannot take now waits for the backlog.
struct Delivery {
    Delivery(SvcDispatcher& d_, RetryMap& irr_, py::handle msg_, py::handle hdr_, py::handle iq_, py::handle p_,
             const Outgoing& m_, O&& dump_, O&& pld_, O&& bC_, O&& des_)
        : d(d_),
          irr(irr_),
          msg(msg_),
          hdr(hdr_),
          iq(iq_),
          p(p_),
          m(m_),
          dump(std::move(dump_)),
          pld_held(std::move(pld_)),
          bC_held(std::move(bC_)),
          des_held(std::move(des_)),
          pld(or_none(pld_held)),
          bC(or_none(bC_held)),
          des(or_none(des_held)) {}

    SvcDispatcher& d;
    RetryMap& irr;
    py::handle msg, hdr, iq, p;
    const Outgoing& m;
    O dump;
    O pld_held, bC_held, des_held;  ///< the payload's travelling form, its flag and its deserialiser
    /// The same, None for each that take_payload did not set.
    py::handle pld, bC, des;

    long long delivered = 0;
    std::vector<O> dropped_irresp;          // operating targets found irresponsive at this push
    std::vector<BacklogItem::Tgt> pending;  // what waits for the backlog
    // The gate found open, standing while no Python code has run since (nothing can have closed
    // it in between that a check could tell from a close just after it); used once per target.
    hostran::Since gate_seen{"svcdisp:gate-open"};

    bool broadcast() const { return m.in_cpp() ? m.hq.bcast : is(hdr, NM("isBroadcastMsg")); }
    void wait_for(py::handle t, const O& atid, int seed) {
        if (pending.capacity() == 0) pending = spare_targets();
        BacklogItem::Tgt& e = pending.emplace_back();  // its fields set in place
        e.t = py::reinterpret_borrow<O>(t);
        e.atid = atid;
        e.seed = seed;
    }
    /// A receiver that cannot be given the message: a broadcast's receiver that ended or stopped
    /// operating after the registry's answer is no fault of the sender (a warning, as the retry
    /// cycle gives); a receiver addressed alone is an error.
    void receiver_gone(ec::Code code, const O& why) {
        if (broadcast())
            log_warn(why);
        else
            log_err(code, why);
    }

    /// Pushes the message to the target `t` of the registry's answer (`tracked` and `gen` as
    /// native_targets gave them when `native_reg`): false when the gate closed.
    bool to_target(py::handle t, bool native_reg, bool tracked, unsigned long long gen) {
        if (!gate_seen.valid() && !gate_open(d)) return false;
        gate_seen.drop();
        // Found open now: it stands after the push where the push took no road and delivered.
        hostran::Since open_at_push("svcdisp:gate-open-at-push", true);
        O agent, cbk;
        bool t_valid = true;
        // Asked again after the registry's answer: the wait for __md may have let the target's
        // agent stop or the target be dropped meanwhile. An answer that no counted state change
        // since can have changed holds still for a target that keeps its agent.
        // Such a target's agent's task id, read at an earlier send while that answer stood, stands too
        // (the binding of a runnable to its task changes only with a counted state change).
        O kept_atid;
        const bool known = native_reg && tracked && state_generation() == gen &&
                           dispcatalog::native_target_at(t, gen, agent, cbk, kept_atid) && !agent.is_none();
        const bool native_t = known || read_target(t, agent, cbk, t_valid);
        // A runnable that keeps its own push and task id (one look at its class and instance for
        // both): with it, nothing below up to the push runs Python code when no message waits for
        // this agent (the list of agents with waiting messages read in C++), the target's callback
        // read with its agent above stands and the push takes the road found here (else the
        // callback is read again and the push asked anew).
        runnablecore::OwnPushRoad road;
        const bool own_road = known && runnablecore::own_push_road(agent, road, kept_atid);
        O atid = own_road ? std::move(road.atid) : O();
        if (own_road && !kept_atid && road.atid_in_cpp) dispcatalog::note_task_id(t, gen, atid);
        // Whether messages wait for this agent, as read in C++ (-1: asked below).
        const int waits = own_road ? plain_int_in_list(p, atid) : -1;
        const bool cb_read = waits == 0;
        if (!atid) atid = t_valid ? runnablecore::agent_task_id(agent) : O(py::none());
        if (atid.is_none()) {
            receiver_gone(ec::UE_00150, text(tid::eLogMsg_SvcDispatcher_TID_005).attr("format")(hdr));
            return true;
        }
        // A valid target read in C++ had its agent found operating by that same query.
        if (!(native_t && t_valid) && !runnablecore::agent_operating(agent)) {
            receiver_gone(ec::UE_00151, text(tid::eLogMsg_SvcDispatcher_TID_002).attr("format")(atid, hdr));
            map_remove(irr, atid);
            return true;
        }
        if (waits == 1 ||
            (waits < 0 && (!PyList_CheckExact(p.ptr()) || PyList_GET_SIZE(p.ptr()) > 0) && in_list(p, atid))) {
            // Behind the messages that wait for this agent already.
            wait_for(t, atid, map_is_threshold_reached(irr, atid) ? 2 : 0);
            return true;
        }
        O cb_again;  // the callback read again, unless the one read with the agent stands
        if (!cb_read) cb_again = callback_now(t, native_t, cbk);
        const py::handle cb_now = cb_read ? py::handle(cbk) : py::handle(cb_again);
        O res;
        if (m.in_cpp() && bC.ptr() != Py_True && (cb_read || runnablecore::keeps_own_push(agent))) {
            // The message as read before (no payload class's own serialiser ran since): its id
            // and kind handed on as push_message would read them.
            const py::handle qvx = (!m.fw && m.hq.valid) ? Py_True : Py_False;
            res = cb_read ? runnablecore::push_on_road(road, m.mp.uid, qvx, dump, pld, bC, des, cb_now)
                          : runnablecore::push_parts(agent, m.mp.uid, qvx, dump, pld, bC, des, cb_now);
            if (fate_of(res) != kDelivered) open_at_push.drop();  // (a refusal voids the finding)
        } else {
            open_at_push.drop();  // (an agent or message asked by name)
            res = push(agent, msg, dump, pld, bC, des, cb_now);
        }
        // Asked again unless no Python code ran since the gate was found open (nothing can have
        // closed it in between that a check could tell from a close just after the push).
        if (!(cb_read && open_at_push.valid()) && !gate_open(d)) return false;
        count_push(res, agent, t, atid);
        return true;
    }

    /// The answer `res` of the push to `agent` (target `t`, task id `atid`), counted.
    void count_push(py::handle res, py::handle agent, py::handle t, const O& atid) {
        // The engine's own command member of a delivery (kept by its enumeration), compared first.
        const bool own_delivered = res.ptr() == basetypes::exec_cmd(kDeliveredCmd).ptr();
        switch (own_delivered ? kDelivered : fate_of(res)) {
            case kAborted:
                map_update(irr, atid, true);
                log_err(ec::UE_00152, text(tid::eLogMsg_SvcDispatcher_TID_013).attr("format")(atid, hdr));
                break;
            case kRefused:
                if (!runnablecore::agent_operating(agent)) {
                    map_update(irr, atid, true);
                    log_err(ec::UE_00152, text(tid::eLogMsg_SvcDispatcher_TID_013).attr("format")(atid, hdr));
                } else if (!count_refusal(d, irr, atid)) {
                    wait_for(t, atid, 1);
                } else {
                    dropped_irresp.push_back(atid);
                }
                break;
            case kDelivered:
                ++delivered;
                // An int id, no loss to report and a plain answer or the engine's own command
                // member (kept by its enumeration): nothing below runs Python code.
                if (d.track.empty() && PyLong_CheckExact(atid.ptr()) &&
                    (own_delivered || PyBool_Check(res.ptr()) || PyLong_CheckExact(res.ptr())))
                    gate_seen.start();
                took_message(d, irr, atid);
                send_accepted_by(d, atid);
                break;
        }
    }

    /// Pushes the message to every target of the list `items` (the registry's answer: `tracked`
    /// and `gen` as native_targets gave them when `native_reg`): false when the gate closed.
    bool dispatch_to(py::handle items, bool native_reg, bool tracked, unsigned long long gen) {
        // A list of our own: walked by index (no iterator object).
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            if (!to_target(PyList_GET_ITEM(items.ptr(), i), native_reg, tracked, gen)) return false;
        return true;
    }

    /// The targets that wait go to the backlog as one item: whether it was taken. A refusal of
    /// the backlog gives the message up for these receivers when others took it, else refuses
    /// the send (back-pressure).
    bool to_backlog() {
        const O qvx_named = m.in_cpp() ? O() : get(msg, NM("isQvxMsg"));
        const py::handle qvx = m.fw ? Py_False : m.api ? Py_True : py::handle(qvx_named);
        O uid = m.in_cpp() ? py::reinterpret_borrow<O>(m.mp.uid) : get(msg, NM("uniqueID"));
        BacklogItem* part = nullptr;
        O item = new_backlog_item(qvx, uid, dump, std::move(pending), pld, bC, des, part);
        const BacklogItem& it = *part;  // held with `item`
        // The receivers' ids, as the item holds them with its targets.
        auto ids_of = [&it] {
            std::vector<O> ids;
            ids.reserve(it.tg.size());
            for (const auto& e : it.tg) ids.push_back(e.atid);
            return ids;
        };
        if (!queue_push(iq, item)) {
            const std::vector<O> pending_ids = ids_of();
            bt2::clean_up(item);
            if (delivered > 0) {
                // Accepted by the others: these receivers lose it. Warned once per episode of a
                // full backlog; the losses are reported with their count.
                if (!d.backlog_full_warned) {
                    d.backlog_full_warned = true;
                    log_warn(text(tid::eLogMsg_SvcDispatcher_TID_003)
                                 .attr("format")(queue_size(iq), tid_list_text(pending_ids), hdr));
                }
                for (const O& id : pending_ids) give_up(d, id, kLostBacklogFull);
            } else if (pending_ids.size() == 1) {
                // Back-pressure: the send is refused (the sender may send it again later).
                refuse_send(d, tid_key(pending_ids[0]), kRefusedQueueFull);
            } else {
                refuse_send(d, kSeveralReceivers, kRefusedBacklogFull);
            }
            return false;
        }
        d.backlog_full_warned = false;
        if (it.tg.size() == 1) {  // one receiver: its id read in place
            if (!in_list(p, it.tg[0].atid)) meth(p, NM("append"), it.tg[0].atid);
            send_accepted_by(d, it.tg[0].atid);
        } else {
            for (const O& id : ids_of()) {
                if (!in_list(p, id)) meth(p, NM("append"), id);
                send_accepted_by(d, id);
            }
        }
        return true;
    }
};

namespace {
/// The answer of a dispatch that delivered nothing and backlogged nothing.
O not_dispatched() { return py::reinterpret_borrow<O>(Py_False); }
/// The delivery of the message `msg`, read as `m`, by the dispatcher `d` found open for it.
O deliver(SvcDispatcher& d, py::handle msg, const Outgoing& m);
}  // namespace

/// Whether the dispatcher `d` (the runnable `self`) is closed for a stop: the framework's shutdown
/// is under way, its relay is engaged, it is in cease mode, or its task is stopping or has ended.
bool closed_for_stop(const SvcDispatcher& d, py::handle self) {
    if (ssyscommons::shutdown_initiated() || ssyscommons::coordinated_shutdown_begun() || relay_pending(d)) return true;
    if (d.t.is_none()) return false;
    if (runnablecore::rbl_in_cease_mode(self)) return true;
    auto ending = [](int s) { return taskcondition::is_terminating(s) || taskcondition::is_terminated_state(s); };
    if (d.ft.is_none()) return false;
    const int a = acoretask::exact_state(d.ft, ending);
    return a >= 0 ? a != 0 : (is(d.ft, NM("isStopping")) || is(d.ft, NM("isTerminated")));
}

/// A send that found the dispatcher closed is refused: at a stop quietly, as the message API
/// refuses a send once the stop has begun (the API reports no refusal of its own either);
/// otherwise reported as the engine's own fault.
void refuse_closed(const SvcDispatcher& d, py::handle self) {
    if (closed_for_stop(d, self))
        xmsgchiefimpl::note_refusal_reported();
    else
        oec(ec::VFE_00063);
}

/// _DispatchMessage; `read`: the message as the sender's relay read it just before (see
/// dispatch_read), taken as it stands; `cease_kept`: the relay found the dispatcher keeping the
/// runnable's own `_isInLcCeaseMode` too, with no Python code run since. The dispatcher's own state
/// is asked in every case: another thread may change it at any time. `part`: the C++ part of `self`
/// as the caller found it with its member question (null: found here).
O dispatch_message(py::handle self, py::handle msg, const Outgoing* read = nullptr, bool cease_kept = false,
                   SvcDispatcher* part = nullptr) {
    SvcDispatcher& d = part ? *part : dpart(self);
    if (!read && ssyscommons::warn_on_disabled_subsys_msg()) return not_dispatched();
    // The dispatcher's cease mode and its task's state read from one look-up where both are the
    // engine's own (its task is the runnable's driving task).
    const int own_running = d.t.is_none() ? -1
                            : cease_kept  ? runnablecore::exact_running_outside_cease_of(d)
                                          : runnablecore::exact_running_outside_cease(self);
    if (d.t.is_none() || (own_running != 1 && (runnablecore::rbl_in_cease_mode(self) || !running(d))) ||
        relay_pending(d)) {
        refuse_closed(d, self);
        return not_dispatched();
    }
    if (read) return deliver(d, msg, *read);
    Reading own;  // the relay handed on no reading: made here
    bool fw = false, api = false;
    if (!read_outgoing(msg, own, fw, api)) {
        oec(ec::VFE_00064);
        return not_dispatched();
    }
    return deliver(d, msg, Outgoing{own.mp, own.hq, fw, api});
}

namespace {
O deliver(SvcDispatcher& d, py::handle msg, const Outgoing& m) {
    Reattach reattach(msg);
    O pld, bC, des;  // set by take_payload for a payload that travels (null: None)
    // An exact message with no payload object takes no step here (take_payload would find none).
    if (!(m.in_cpp() && m.mp.payload.is_none()) && !take_payload(msg, m, reattach, pld, bC, des))
        return not_dispatched();
    // Whether no Python code has run since the caller found the gate open (nothing can have
    // closed it in between that a check could tell from a close just after it): started for the
    // exact message with no payload object that is no broadcast; its dump, the registry's answer
    // and the pass's claim take a road wherever they may run Python code or wait.
    hostran::Since open("svcdisp:gate-open", m.in_cpp() && !m.hq.bcast && m.mp.payload.is_none());
    O dump = message_dump(msg, m);
    if (dump.is_none()) return not_dispatched();
    O hdr = m.in_cpp() ? py::reinterpret_borrow<O>(m.mp.header) : get(msg, NM("header"));

    // The header as read above, unless a payload class's own serialiser ran since.
    const bool read_holds = m.in_cpp() && bC.ptr() != Py_True;
    const FoundTargets found = find_targets(d, hdr, reattach, read_holds ? &m.hq : nullptr, open);
    const O& items = found.items;
    if (!items) return not_dispatched();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    if (n == 0) return not_dispatched();

    // The pass claimed: what follows runs with __md given back (the receivers' episodes aside).
    DataPass hd(d);
    // The gate's answer serves the first push only (the delivery uses it once): it is handed
    // over for a message to one receiver, whose push is the delivery's only one.
    const bool one_receiver = n == 1;
    O iq = d.iq, p = d.p, iam = d.iam;
    if (!hd.claimed() || iq.is_none() || p.is_none() || iam.is_none()) return not_dispatched();
    // A message for several receivers needs room for its backlog item before any of them gets
    // it: with the backlog full it is refused as a whole, so that none of them loses it.
    if (n > 1 && queue_full(iq)) {
        refuse_send(d, kSeveralReceivers, kRefusedBacklogFull);
        return not_dispatched();
    }
    Delivery dl(d, mpart(iam), msg, hdr, iq, p, m, std::move(dump), std::move(pld), std::move(bC), std::move(des));
    if (one_receiver) dl.gate_seen = open;
    if (!dl.dispatch_to(items, found.native_reg, found.tracked, found.gen)) return not_dispatched();
    const bool backlogged = !dl.pending.empty() && dl.to_backlog();
    if (n > 1 && (dl.delivered > 0 || backlogged)) send_accepted(d, kSeveralReceivers);
    if (dl.delivered > 0 || backlogged)
        for (const O& id : dl.dropped_irresp) give_up(d, id, kLostIrresponsive);
    reattach.now();
    return py::bool_(dl.delivered > 0 || backlogged);
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Dispatch-filter registrations

template <bool kInsert>
bool registration(py::handle self, py::handle sieve, py::handle agent, py::handle cb) {
    SvcDispatcher& d = dpart(self);
    if (d.t.is_none() || !running(d) || relay_pending(d)) return false;
    if (!isinst(sieve, dispsieve::filter_type())) return false;
    const int valid = dispsieve::own_valid(sieve);
    if (valid >= 0 ? valid == 0 : !is(sieve, NM("isValid"))) return false;
    const O tr = registry_now(d);
    if (tr.is_none()) return false;
    const int native = dispcatalog::native_filter_request(tr, sieve, agent, cb, kInsert);
    if (native >= 0) return native == 1;
    static const Kept kArgs = Kept(py::make_tuple("callback_"));
    PyObject* args[] = {tr.ptr(), sieve.ptr(), agent.ptr(), cb.ptr()};
    return truth(
        call_method_vector(kInsert ? NM("_InsertDispatchFilter") : NM("_EraseDispatchFilter"), args, 3, kArgs));
}

PyObject* dispatch_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* msg = fastcall_arg("_DispatchMessage", "msg_", args, nargs, kwnames);
    if (!msg) return nullptr;
    return c_entry([&] { return dispatch_message(self, msg).release().ptr(); });
}

void bind_dispatcher(py::module_& m) {
    py::class_<SvcDispatcher, acoreservice::AbsFwService> cls(
        m, "_SvcDispatcher", py::metaclass(bt2::object_meta()),
        py::custom_type_setup(&acoreservice::service_type_setup<SvcDispatcher>));
    cls.attr("__doc__") =
        "The dispatcher service: delivers messages between tasks and retries its backlog.\n\n"
        "Message dumps are pickled bytes of this process and its children; they are never taken\n"
        "from outside, since restoring them runs whatever code they name.";
    g_cls.set(cls);
    bind_retry_map(cls);
    bind_item(cls);
    const O N = py::none();
    set_cls_attr("__IRRESP_THRESHOLD", py::int_(kIrrespThreshold));
    set_cls_attr("__sgltn", N);
    set_cls_attr("__tskPrf", N);
    def_init(cls, &construct);
    cls.def_static(
        "_GetInstance", [](py::handle b) { return get_instance(b); }, py::arg("bCreate_") = false);
    fastargs::def(cls, m.attr("__name__"), "_DeserializeMsg",
                  {{"bXMsg_"},
                   {"msgUID_"},
                   {"msgDump_"},
                   {"pldDump_", Py_None},
                   {"bCustomPL_", Py_None},
                   {"customDesCB_", Py_None}},
                  [](PyObject* const* a) { return deserialize_msg(a[0], a[1], a[2], a[3], a[4], a[5]); });
    g_des_fn.set(cls.attr("_DeserializeMsg"));
    cls.attr("_DeserializeMsg") = host("builtins", "staticmethod")(g_des_fn.get());
    cls.def_property_readonly("_isSelfManagingInternalQueue", [](py::handle) { return true; });
    cls.def_property_readonly("_numRegisterations", &num_registrations);
    cls.def("_RegisterAgentDispatchFilter", &registration<true>, py::arg("dispSieve_"), py::arg("dispAgent_"),
            py::arg("callback_") = N);
    cls.def("_DeregisterAgentDispatchFilter", &registration<false>, py::arg("dispSieve_"), py::arg("dispAgent_"),
            py::arg("callback_") = N);
    static PyMethodDef dispatch_def = {"_DispatchMessage",
                                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatch_entry)),
                                       METH_FASTCALL | METH_KEYWORDS, "_DispatchMessage(msg_)\n--\n\n"};
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &dispatch_def);
    if (!descr) throw py::error_already_set();
    cls.attr("_DispatchMessage") = py::reinterpret_steal<O>(descr);
    cls.def("_ToString", &to_string, py::arg("bVerbose_") = false, py::arg("annex_") = N);
    cls.def("_CleanUp", &clean_up);
    def_noargs<&run_executable>(cls, "_RunExecutable");
    static const std::pair<const char*, O SvcDispatcher::*> kFields[] = {
        {"__p", &SvcDispatcher::p},   {"__ma", &SvcDispatcher::ma}, {"__md", &SvcDispatcher::md},
        {"__iq", &SvcDispatcher::iq}, {"__tr", &SvcDispatcher::tr}, {"__iam", &SvcDispatcher::iam}};
    for (auto& f : kFields) {
        auto field = f.second;
        cls.def_property_readonly(mangle("_SvcDispatcher", f.first).c_str(),
                                  [field](py::handle s) { return dpart(s).*field; });
    }
    g_dispatcher_members.bind(cls);
}

/// The module-level names of the neighbours that the dispatcher uses.
void bind_names(py::module_& m) {
    struct Name {
        const char* name;
        const char* module;
        const char* attr;
    };
#define RV_DUV "redovurava._qrte._duv.fwssys."
    static const Name kNames[] = {
        {"IPayload", "quarvex", "IPayload"},
        {"_sscommons", RV_DUV "assys.ssyscommons", nullptr},
        {"logfront", RV_DUV "fwcore.logging.logfront", nullptr},
        {"vlogfront", RV_DUV "fwcore.logging.vlogfront", nullptr},
        {"_AbsFwService", RV_DUV "fwcore.ipc.fws.acoreservice", "_AbsFwService"},
        {"_Mutex", RV_DUV "fwcore.ipc.ipcp.lockres", "_Mutex"},
        {"_ERblType", RV_DUV "fwcore.ipc.tsk.taskkit", "_ERblType"},
        {"_TaskXSheet", RV_DUV "fwcore.ipc.tsk.taskxsheet", "_TaskXSheet"},
        {"_CoreTaskProfile", RV_DUV "fwcore.ipc.tsk.coretaskprf", "_CoreTaskProfile"},
        {"_ETaskRightFlag", RV_DUV "fwcore.ipc.tsk.taskkit", "_ETaskRightFlag"},
        {"_AbsSlotsObject", RV_DUV "fwcore.types.basetypes2", "_AbsSlotsObject"},
        {"_SerDes", RV_DUV "fwcore.types.basetypes2", "_SerDes"},
        {"_ICoreMessage", RV_DUV "fwmsg.msg.ifcoremessage", "_ICoreMessage"},
        {"_CoreMessage", RV_DUV "fwmsg.msg.coremessage", "_CoreMessage"},
        {"_CoreQueue", RV_DUV "fwmsg.msg.corequeue", "_CoreQueue"},
        {"_DispatchFilter", RV_DUV "fwmsg.disp.dispsieve", "_DispatchFilter"},
        {"_DispatchRegistry", RV_DUV "fwmsg.disp.dispcatalog", "_DispatchRegistry"},
        {"_EFwErrorCode", RV_DUV "fwerrh.coreerrorcodes", "_EFwErrorCode"},
        {"_ECoreTextID", "redovurava._qrte._duv.fwtdb.coretextid", "_ECoreTextID"},
        {"_CoreTDbEngine", "redovurava._qrte._duv.fwtdb.coretdbengine", "_CoreTDbEngine"},
    };
#undef RV_DUV
    for (const Name& n : kNames) {
        O src = py::module_::import(n.module);
        m.attr(n.name) = n.attr ? O(src.attr(n.attr)) : src;
    }
    g_sscommons.set(m.attr("_sscommons"));
    g_mutex.set(m.attr("_Mutex"));
    g_queue.set(m.attr("_CoreQueue"));
    g_registry.set(m.attr("_DispatchRegistry"));
    g_xsheet.set(m.attr("_TaskXSheet"));
    g_task_prf.set(m.attr("_CoreTaskProfile"));
    g_right_flag.set(m.attr("_ETaskRightFlag"));
    g_rbl_type.set(m.attr("_ERblType"));
    g_imsg.set(m.attr("_ICoreMessage"));
    g_ipayload.set(m.attr("IPayload"));
    g_ser_object.set(m.attr("_SerDes").attr("SerializeObject"));
    g_serdes_cls.set(m.attr("_SerDes"));
    bind_serdes(g_serdes_cls);

    dispcatalog::set_agent_task_id(&runnable_agent_task_id);
    dispcatalog::set_agent_is_xtask(&runnablecore::agent_is_xtask);
    dispcatalog::set_agent_broadcast_answers(&runnablecore::own_broadcast_answers);
    g_push_kw.set(py::make_tuple("bCustomPL_", "customDesCB_", "callback_"));
    g_pickle_dumps.set(py::reinterpret_borrow<O>(host(hostapi::pickle_functions, "dumps")));
    g_pickle_protocol.set(py::int_(hostapi::pickle_highest_protocol));
}

}  // namespace rv::svcdisp::internal

namespace rv::svcdisp {

using namespace internal;

O deserialize_msg(py::handle bXMsg_, py::handle msgUID_, py::handle msgDump_, py::handle pldDump_,
                  py::handle bCustomPL_, py::handle customDesCB_, bool take) {
    O attach = py::none();
    if (!pldDump_.is_none()) {
        if (truth(bCustomPL_)) {
            // The application's deserialiser, called as application code.
            O pl;
            try {
                PyObject* arg = pldDump_.ptr();
                pl = call_app_vector(customDesCB_, &arg, 1, nullptr);
            } catch (py::error_already_set& e) {
                // Every kind: the application's callback must not end the receiving task.
                log_err(ec::UE_00056, text(tid::eLogMsg_SvcDispatcher_TID_010).attr("format")(msgUID_, e.value()));
                return py::none();
            }
            if (!isinst(pl, g_ipayload) || !is(pl, NM("isValidPayload"))) {
                log_err(ec::UE_00057, text(tid::eLogMsg_SvcDispatcher_TID_011).attr("format")(msgUID_));
                return py::none();
            }
            attach = std::move(pl);
        } else {
            attach = py::reinterpret_borrow<O>(pldDump_);
        }
    }
    O msg;
    if (truth(bXMsg_)) {
        msg = local_restore(msgDump_, take);
        if (!msg) {  // a pickled message (or bytes that are none: the unpickling reports them)
            msg = deserialize_data(msgDump_);
        }
    } else {
        msg = coremessage::deserialize_fw(msgDump_);
    }
    if (msg.is_none()) {
        log_err(ec::UE_00058, text(tid::eLogMsg_SvcDispatcher_TID_009).attr("format")(msgUID_));
        return py::none();
    }
    if (!attach.is_none()) meth(msg, NM("AttachPayload"), attach);
    return msg;
}

py::handle deserialize_msg_function() { return g_des_fn ? g_des_fn.get() : py::handle(); }

bool exact_dispatcher(py::handle d) {
    return g_dispatcher_members.keeps(d, bit(kDispatchMessage) | bit(kDeserializeMsg));
}

void run_ended(py::handle rbl) {
    if (!g_cls || !isinst(rbl, g_cls)) return;
    SvcDispatcher& d = dpart(rbl);
    // The loss reports are the dispatcher task's own, also when a framework stop has ended the
    // framework main task's run first and the lifecycle no longer answers for the task.
    logchief::OwnTaskReports own(d.ft);
    // Another thread's pass under way makes the give-up at its end: that thread may be waiting
    // for this run's end (a public call made within its pass).
    give_up_backlog(d, PassWait::kLeaveGiveUp);
}

/// Made at that pass's end as the dispatcher task's own reports (one that raises is reported as
/// unraisable: this runs as the pass ends).
void internal::give_up_left_backlog(SvcDispatcher& d) {
    if (!d.backlog_give_up_due) return;
    d.backlog_give_up_due = false;
    py::error_scope keep;
    run_reporting_unraisable("the dispatcher's give-up of its backlog", [&] {
        logchief::OwnTaskReports own(d.ft);
        give_up_backlog(d);
    });
}

void give_up_unprocessed(py::handle atid, long long n) {
    if (atid.is_none() || n <= 0) return;
    // The report is the calling task's own (the receiver's, at the end of its run).
    logchief::OwnTaskReports own;
    const int why = ssyscommons::shutdown_initiated() ? kLostStopped : kLostNotOperating;
    const long long key = tid_key(atid);
    O disp = g_cls ? cls_attr("__sgltn") : O(py::none());
    O md = disp.is_none() ? O(py::none()) : dpart(disp).md;
    rdoutlets::tally_loss(rdoutlets::kMsgGivenUp, n);
    if (!md.is_none()) {
        const LinesLater later;  // the report made once __md is given back
        Hold hd(md);
        SvcDispatcher& d = dpart(disp);
        if (hd.held() && !d.md.is_none()) {
            SvcDispatcher::Episode& e = d.track[key].lost;
            count_event(e, why, n);
            report_episode(key, e);
            return;
        }
    }
    // No dispatcher (or one cleaned up meanwhile): reported alone.
    SvcDispatcher::Episode e;
    e.n = n;
    e.why = why;
    report_episode(key, e);
}

bool count_send_to_no_task(py::handle atid) {
    rv::assert_gil_held();
    O disp = g_cls ? cls_attr("__sgltn") : O(py::none());
    O md = disp.is_none() ? O(py::none()) : dpart(disp).md;
    if (md.is_none()) return false;
    SvcDispatcher& d = dpart(disp);
    // (a dispatcher task asked by name is asked before __md is taken)
    if (!running(d)) return false;
    Hold hd(md);
    // Counted only where the dispatcher's run still reports it (its cycle, or its end).
    if (!hd.held() || d.md.is_none() || d.reports_ended) return false;
    count_event(d.track[tid_key(atid)].gone, kRefusedNoTask, 1);
    return true;
}

int native_agent_filter_request(py::handle disp, py::handle sieve, py::handle agent, py::handle cb, bool insert) {
    if (!g_dispatcher_members.keeps(disp, bit(insert ? kRegisterAgent : kDeregisterAgent))) return -1;
    return (insert ? registration<true> : registration<false>)(disp, sieve, agent, cb) ? 1 : 0;
}

py::object dispatch(py::handle disp, py::handle msg) {
    if (g_dispatcher_members.keeps(disp, bit(kDispatchMessage))) return dispatch_message(disp, msg);
    return call_by_name(py::reinterpret_borrow<O>(disp), NM("_DispatchMessage"), msg);
}

py::object dispatch_read(py::handle disp, py::handle msg, const coremessage::Parts& mp, const coremessagehdr::Query& hq,
                         bool fw) {
    // One question for the delivery and the cease mode it reads; a dispatcher that replaces the
    // cease mode alone still delivers in C++ (and its cease mode is asked as for any runnable).
    // (the part read with that question where the dispatcher is in the simple layout)
    SvcDispatcher* part = g_dispatcher_members.native<SvcDispatcher>(disp, bit(kDispatchMessage) | bit(kCeaseMode));
    const bool cease_kept = part || g_dispatcher_members.keeps(disp, bit(kDispatchMessage) | bit(kCeaseMode));
    if (!cease_kept && !g_dispatcher_members.keeps(disp, bit(kDispatchMessage)))
        return call_by_name(py::reinterpret_borrow<O>(disp), NM("_DispatchMessage"), msg);
    const Outgoing m{mp, hq, fw, !fw};
    return dispatch_message(disp, msg, &m, cease_kept, part);
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve");
    bind_dispatcher(m);
    bind_names(m);
}

}  // namespace rv::svcdisp
