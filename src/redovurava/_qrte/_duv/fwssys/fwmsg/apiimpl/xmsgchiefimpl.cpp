// Message API manager: the module redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgchiefimpl.
//
// _XMsgChiefImpl turns a send or broadcast request of an application task into an API
// message (_XMsgHeaderImpl, _XMsgCoreImpl), in the calling thread, and hands it to the
// sending task (`_AppTask._SendXMsg`). The sender is always the task of the calling thread.
// The answer is the unique id of the message handed over, or 0. Refusals are reported
// (error code and text) except while the framework cannot take messages at all.
//
// The manager cleans the built message up right after the hand-over. A message the
// hand-over did not take first gets its payload detached, so that the caller keeps an
// application payload it passed; a taken one consumes it (see _XMsgCoreImpl). A dictionary
// of parameters is never changed: its payload is made over a copy (a plain dictionary's message
// holds the copy and makes the payload when first asked for). The message handed over on the
// engine's own relays may be taken by the dispatcher as the receivers' local copy: it is theirs
// then, and the manager leaves it alone.
//
// Its one lock is the class's re-entrant lock `__ma`, held only while a cluster/label pair
// is looked up and registered, so that senders racing on a new pair register it once. The
// printable ids of a request are made only when a report needs them.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgchiefimpl.hpp"

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwctrl/coreapiconnap.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgheadimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispcatalog.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessage.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/messagedecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/api/xtaskconfimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskagent.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskconn.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"
#include "redovurava/_qrte/_rfwg/gwimplad.hpp"
#include "rv/ec.hpp"
#include "rv/fastargs.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/tid.hpp"

namespace rv::xmsgchiefimpl {
namespace {

namespace md = messagedecls;
using O = py::object;

// Set at load: the manager class, its lock, the public ids and interfaces it tests for.
Kept g_cls, g_lock, g_ixtask, g_ipayload, g_ixpayload, g_irctask, g_zero;
Kept g_pub_enum, g_pub_dc, g_pub_bcast, g_pub_main;
long long g_pub_min_value = 0;  // the value of MinUserDefinedID (a member's value is fixed)
Kept g_send_fn, g_bcast_fn;     // the class's own _SendXMsg and _BroadcastXMsg

// The class's sends, which other units call in C++ (send_xmsg, broadcast_xmsg) while the class
// keeps them (keeps_own_send).
enum ChiefMember { kChiefSend, kChiefBroadcast };
NativeMembers g_chief_members("_XMsgChiefImpl", {"_SendXMsg", "_BroadcastXMsg"});
constexpr uint64_t bit(ChiefMember m) { return NativeMembers::bit(m); }

// The hand-over's owner: the class registered by its module (and its own hand-over, called
// directly while the class keeps its own _SendXMsg), a class given by _SetAppTaskClass, or
// _AppTask found in its loaded module.
Kept g_reg_cls;
HandOver g_reg_fn = nullptr;
enum OwnerMember { kSendXMsg };
NativeMembers g_owner_members("xmsgchiefimpl:_AppTask", {"_SendXMsg"}, NativeMembers::Classes::exact);
constexpr uint64_t bit(OwnerMember m) { return NativeMembers::bit(m); }
O* g_override = nullptr;  // never freed: lives as long as the module
Kept g_found_cls;
constexpr const char* kAppTaskModule = "redovurava._qrte._duv.fwssys.fwmt.utask.apptask";

bool is_public(py::handle id) { return Py_TYPE(id.ptr()) == reinterpret_cast<PyTypeObject*>(g_pub_enum.ptr()); }
/// `id == member` for a public id `member` (the member itself is equal without asking).
bool equals_public(py::handle id, py::handle member) { return id.ptr() == member.ptr() || compare(id, member, Py_EQ); }
bool is_public_dc(py::handle id) { return is_public(id) && equals_public(id, g_pub_dc); }

O text(tid::Id id) { return coretdbengine::get_text(id); }

template <class... A>
void error(ec::Code code, tid::Id id, A&&... args) {
    logfront::log_error_ec(coreerrorcodes::code(code), text(id).attr("format")(std::forward<A>(args)...));
}

O type_name(py::handle o) { return py::type::handle_of(o).attr("__name__"); }

// ---- the application side read in C++ ----------------------------------------------------
//
// The public task class _XTask answers its state and link properties from its agent's user task;
// its module registers the class at load (register_xtask_class), and its table of those
// properties is bound then. An object that keeps _XTask's own property, with an exact agent over
// an exact user task, is read here in C++; an object without agent or user task gets the
// property's neutral answer, as the property gives it; anything else is asked by name.
enum XProp { kDetached, kRunning, kStopping, kCanceling, kUid, kConfig, kXPropCount };
constexpr const char* kXPropNames[kXPropCount] = {"isDetachedFromFW", "isRunning", "isStopping",
                                                  "isCanceling",      "taskUID",   "taskConfig"};
Kept g_xt_names[kXPropCount];  // interned at load
NativeMembers g_xtask_members("xmsgchiefimpl:_XTask",
                              {kXPropNames[kDetached], kXPropNames[kRunning], kXPropNames[kStopping],
                               kXPropNames[kCanceling], kXPropNames[kUid], kXPropNames[kConfig]});
constexpr uint64_t bit(XProp p) { return NativeMembers::bit(p); }
constexpr uint64_t kAllXProps = NativeMembers::bit(kXPropCount) - 1;

/// One application task object as a send reads it: at the first property read in C++, its agent
/// and user task; each property then reads its own field. A property the object does not keep
/// as _XTask's own is asked by name; an object without agent or user task gets the property's
/// neutral answer, as the property gives it. Whether the object keeps all the properties as
/// _XTask's own is asked once for the reads that follow one another with no Python code run
/// between them: a read by name, a snapshot taken or read by name (or a new one), a read of
/// taskConfig by name, drop_state and recheck_members have it asked again at the next read.
class XView {
public:
    explicit XView(py::handle xt) : xt_(py::reinterpret_borrow<O>(xt)) {}

    /// A state property (isDetachedFromFW, isRunning, isStopping, isCanceling). Read in C++, the
    /// properties and taskConfig answer from one snapshot of the task's connection (taken at the
    /// first of them, until drop_state); isDetachedFromFW is read once per view: the send decides
    /// on it once.
    bool flag(XProp p) {
        // (an object found keeping every property, read in C++ from a snapshot that stands and runs
        // no Python code: answered at once, as the read below answers it)
        if (read_at_hand()) {
            if (p == kDetached) {
                if (detached_ >= 0) return detached_ != 0;
            } else if (state_ && !unconfirmed_ && quiet(*state_)) {
                return apptask::query(*state_, kStateQueries[p]);
            }
        }
        return flag_read(p);
    }

    /// taskUID or taskConfig. Read in C++, taskUID is read once per view (a task's id is fixed), from
    /// the snapshot of the connection where that holds it. taskConfig read in C++ from the engine's
    /// own connection runs no Python code: the reads that follow keep their answer of which
    /// properties the object keeps, unless the caller runs the configuration's code (recheck_members).
    O link(XProp p) {
        // (taskUID already read, or held by the snapshot, and taskConfig read with the snapshot:
        // answered at once, as the read below answers them)
        if (read_at_hand()) {
            if (p == kUid) {
                if (uid_) return uid_;
                if (state_ && state_->uid) {
                    uid_in_state_ = true;
                    return state_->uid;
                }
            } else if (config_ && state_ && !unconfirmed_ && state_->connected) {
                return config_;
            }
        }
        return link_read(p);
    }

private:
    /// The queries of the state properties, by property (attached: the snapshot's connected, as the
    /// query answers it).
    static constexpr apptask::Query kStateQueries[] = {apptask::Query::kAttached, apptask::Query::kRunning,
                                                       apptask::Query::kStopping, apptask::Query::kCanceling};

    /// Whether read(p) answers kRead for every property without asking anything: the object was
    /// found keeping them all, and its agent and exact user task were read.
    bool read_at_hand() const { return kept_all_ == 1 && found_ && how_ == XRead::kRead; }

    /// flag and link as they read a property: the member question and the look-ups where needed.
    [[gnu::noinline]] bool flag_read(XProp p) {
        switch (read(p)) {
            case XRead::kNeutral:
                return p == kDetached;
            case XRead::kRead: {
                if (p == kDetached && detached_ >= 0) return detached_ != 0;
                const apptask::ConnState& s = state();
                if (p == kDetached) {
                    detached_ = s.connected ? 0 : 1;
                    return !s.connected;
                }
                if (!quiet(s)) asked_by_name();  // the query asks the connection or the mirror by name
                return apptask::query(s, kStateQueries[p]);
            }
            case XRead::kByName:
                break;
        }
        asked_by_name();
        return truth(xt_.attr(g_xt_names[p].get()));
    }

    [[gnu::noinline]] O link_read(XProp p) {
        switch (read(p)) {
            case XRead::kNeutral:
                return py::none();
            case XRead::kRead:
                if (p != kUid) {
                    // (a caller that runs the configuration's own code next has the members asked
                    // again: recheck_members)
                    const apptask::ConnState& s = state();
                    // (the engine's own connection's, read with the snapshot where its reading had it)
                    if (config_ && s.connected) return config_;
                    const hostran::Count before = hostran::now();
                    O cfg = apptask::task_config(s);
                    if (hostran::now() != before) recheck_members();  // (asked by name)
                    return cfg;
                }
                if (uid_) return uid_;
                // (the snapshot's, where the task's mirror gave it with its connection: kept there
                // while the snapshot stands, see drop_state)
                if (state_ && state_->uid) {
                    uid_in_state_ = true;
                    return state_->uid;
                }
                asked_by_name();  // the mirror's uid may be asked by name
                uid_ = apptask::task_uid(*t_);
                return uid_;
            case XRead::kByName:
                break;
        }
        asked_by_name();
        return xt_.attr(g_xt_names[p].get());
    }

public:
    /// The snapshot of the connection no longer stands (code that may change the task's state may
    /// have run since): the next read takes a new one. isDetachedFromFW keeps its answer.
    void drop_state() {
        if (uid_in_state_) uid_ = std::move(state_->uid), uid_in_state_ = false;  // (taskUID keeps its answer)
        state_.reset();
        unconfirmed_ = unchanged_ = false;
        seen_ag_ = nullptr, seen_agent_ = nullptr;
        forget_members();
    }

    /// Python code may have run since the last read (the object's class may have changed): the next
    /// read asks again which properties the object keeps.
    void recheck_members() { forget_members(); }

    /// The caller asks something of the object's own by name next (its configuration's code): a
    /// road taken (rv/hostran.hpp), and the next read asks the members again.
    void asked_by_name() {
        hostran::advance();
        forget_members();
    }

    /// A reading of the task's connection `conn` made as the task object was found (the mirror it
    /// held and its view, with its agent, whose exact part is `ag`, null when not read in C++): the
    /// first read takes it as the snapshot when it is the connection of this object's user task.
    /// `unchanged`: the reading is confirmed by the read that follows at once, no Python code run
    /// between (it takes the mirror's links read with it as they stand, and the connection's
    /// configuration where the reading has it), and that read takes `ag` when the object's agent is
    /// `agent` (borrowed: the caller holds it until settle); see settle.
    void seen(O&& mirror, py::handle conn, const apptaskconn::UTView& view, apptaskagent::AppTaskAgent* ag,
              py::handle agent, bool unchanged = false) {
        if (view.send_part) conn_.set({conn.ptr(), view.send_part});
        if (state_ && !unconfirmed_) return;
        state_.emplace(std::move(mirror), py::reinterpret_borrow<O>(conn), view);
        // (the connection's configuration read with it, held for the snapshot: see config_)
        if (unchanged && view.config)
            config_ = py::reinterpret_borrow<O>(view.config);
        else if (config_)
            config_ = O();
        unconfirmed_ = true;
        unchanged_ = unchanged;
        if (ag && unchanged) seen_ag_ = ag, seen_agent_ = agent.ptr();
    }
    /// After the read that followed seen at once (or its failure): a reading still unconfirmed is
    /// confirmed as any other from now on (Python code may run before the next read), and the agent
    /// seen is no longer at hand.
    void settle() {
        unchanged_ = false;
        seen_ag_ = nullptr, seen_agent_ = nullptr;
    }

    /// Whether property `p` is read in C++ (not asked by name).
    bool in_cpp(XProp p) { return read(p) != XRead::kByName; }

    /// Whether the object keeps _XTask's own isDetachedFromFW and taskUID, both read in C++ from its
    /// user task, and isDetachedFromFW answers false (as flag reads it).
    /// (Reading the task object's connection for it may ask the mirror by name: a road of the
    /// host-ran count. `quiet`: no road was taken since the send of this view began, so none since
    /// any of its reads.)
    bool kept_attached(bool quiet) {
        // (the answer that the object keeps every property, asked by a read of this send with no
        // by-name step since, stands for the question: no class or instance can have changed)
        if (!(quiet && kept_all_ == 1)) {
            forget_members();
            if (!g_xtask_members.cls() || !g_xtask_members.keeps(xt_, bit(kDetached) | bit(kUid))) return false;
        }
        if (!found_) find();
        if (how_ != XRead::kRead) return false;
        if (detached_ < 0) detached_ = state().connected ? 0 : 1;
        return detached_ == 0;
    }

    /// Whether this is the view of `xt`.
    bool of(py::handle xt) const { return xt_.ptr() == xt.ptr(); }

    /// The task's connection as the last reading of seen found it keeping its class's own send
    /// (standing while no road was taken since).
    const hostran::Carried<runnablecore::SendRecord::SenderConn>& conn_seen() const { return conn_; }

private:
    /// How the object answers property `p`: `Neutral` (no agent or no user task), `Read` (its
    /// exact user task) or `ByName`.
    enum class XRead { kByName, kNeutral, kRead };
    XRead read(XProp p) {
        if (!g_xtask_members.cls()) return XRead::kByName;
        if (kept_all_ < 0) kept_all_ = g_xtask_members.keeps(xt_, kAllXProps) ? 1 : 0;
        if (!kept_all_ && !g_xtask_members.keeps(xt_, bit(p))) return XRead::kByName;
        if (!found_) find();
        return how_;
    }

    /// Python code may have run, or the snapshot is replaced: the next read asks again which
    /// properties the object keeps, and taskConfig is read from the snapshot's connection again.
    void forget_members() {
        kept_all_ = -1;
        config_ = O();
    }

    /// Whether the reads of the snapshot `s` run no Python code: no mirror, or the engine's own
    /// connection that holds the mirror.
    static bool quiet(const apptask::ConnState& s) { return s.mirror.is_none() || (s.connected && s.view.exact); }

    /// The agent (the instance's `_XTask__a`) and its user task.
    void find() {
        found_ = true;
        how_ = XRead::kNeutral;
        PyObject* a = nullptr;
        try {
            a = xtask_agent_field(xt_.ptr());
        } catch (...) {
            found_ = false;
            throw;
        }
        if (!a) return;
        // the agent the connection's reading found: its part as found then
        apptaskagent::AppTaskAgent* ag = seen_ag_ && a == seen_agent_ ? seen_ag_ : apptaskagent::exact_part(a);
        if (!ag) {
            how_ = XRead::kByName;
            return;
        }
        ut_ = ag->ut;
        if (ut_.is_none()) return;
        t_ = apptask::exact_part(ut_);
        how_ = t_ ? XRead::kRead : XRead::kByName;
    }

    const apptask::ConnState& state() {
        if (unconfirmed_) {
            unconfirmed_ = false;
            const bool unchanged = unchanged_;
            unchanged_ = false;
            if (!(unchanged ? apptask::confirm_seen_unchanged(*t_, *state_) : apptask::confirm_seen(*t_, *state_)))
                state_.reset();
            else if (!state_->uid)
                asked_by_name();  // the mirror's connection was asked by name
        }
        if (!state_) {
            state_.emplace(apptask::conn_state(*t_));
            asked_by_name();  // the mirror and the connection may have been asked by name
        }
        return *state_;
    }

    O xt_;
    /// The connection as the reads so far found it; while `unconfirmed_`, the reading made as the
    /// object was found (see seen), which the first read confirms or replaces.
    std::optional<apptask::ConnState> state_;
    bool unconfirmed_ = false;
    bool unchanged_ = false;  ///< the unconfirmed reading was handed over with no Python code run since
    /// The exact part of the agent seen with the connection, and that agent (borrowed), until settle.
    apptaskagent::AppTaskAgent* seen_ag_ = nullptr;
    PyObject* seen_agent_ = nullptr;
    bool found_ = false;
    XRead how_ = XRead::kByName;
    O ut_;  ///< keeps the user task of `t_`
    apptask::AppTask* t_ = nullptr;
    int detached_ = -1;          ///< isDetachedFromFW once read in C++ (-1: not yet)
    int kept_all_ = -1;          ///< whether the object keeps all the properties as _XTask's own (-1: to be asked)
    O uid_;                      ///< taskUID once read in C++ (null: not yet, or held by the snapshot)
    bool uid_in_state_ = false;  ///< taskUID was answered from the snapshot's uid, which holds it
    /// The configuration of the snapshot's connection, read with the reading that seen handed over
    /// (null: none at hand): taskConfig answers it while the snapshot stands and nothing was asked
    /// by name since (see forget_members).
    O config_;
    hostran::Carried<runnablecore::SendRecord::SenderConn> conn_{"xmsgchiefimpl:sender-connection"};
};

/// The views that one send has read on its thread: the lifecycle manager's task look-ups test the
/// task object they found (isDetachedFromFW) while the send runs, the send then reads the same
/// objects again, and so does the sending task's hand-over (exact_detached_uid); each object's
/// class test, agent and user task are read once for the send. A send opens one (SendViews) for
/// its validation and hand-over; nested sends on the thread open their own.
class SendViews {
public:
    SendViews() : slot_(&t_views), prev_(*slot_) { *slot_ = this; }
    SendViews(const SendViews&) = delete;
    SendViews& operator=(const SendViews&) = delete;

    ~SendViews() {
        *slot_ = prev_;
        while (n_ > 0) at(--n_).~XView();
    }

    /// The view of `xt` this send read already, else a new one (null when all are taken).
    XView* get(py::handle xt) {
        for (size_t i = 0; i < n_; ++i)
            if (at(i).of(xt)) return &at(i);
        if (n_ == kViews) return nullptr;
        XView* v = new (slot(n_)) XView(xt);
        ++n_;
        return v;
    }

    /// The send under way on this thread, or null.
    static SendViews* current() { return t_views; }

    /// From the receiver's look-up: the task manager's API availability that the look-up found
    /// stands while no road was taken since (see keep_availability_while_quiet).
    hostran::Since availableAt{"xmsgchiefimpl:receiver-availability"};
    /// From the send's start: what the lifecycle manager read of the published task manager with its
    /// check then (the sender's look-up's `board_own`), and what the sender's look-up read after it,
    /// stand while no road was taken since (see keep_sender_reads_while_quiet).
    hostran::Since startAt{"xmsgchiefimpl:sender-reads"};

    /// Set while this send's hand-over runs: the dispatcher refused the message for back-pressure
    /// and reported it (see note_refusal_reported).
    bool refusal_reported = false;

private:
    static constexpr size_t kViews = 4;
    void* slot(size_t i) { return buf_ + i * sizeof(XView); }
    XView& at(size_t i) { return *std::launder(static_cast<XView*>(slot(i))); }

    static thread_local SendViews* t_views;
    SendViews** const slot_;  ///< this thread's t_views, found once for the send
    SendViews* prev_;
    // The views made so far, in the order made (the storage beyond them is left untouched).
    size_t n_ = 0;
    alignas(XView) unsigned char buf_[kViews * sizeof(XView)];
};
thread_local SendViews* SendViews::t_views = nullptr;

int xtask_detached(py::handle xt) {
    if (SendViews* views = SendViews::current())
        if (XView* v = views->get(xt)) return v->flag(kDetached) ? 1 : 0;
    return XView(xt).flag(kDetached) ? 1 : 0;
}

/// The lifecycle manager's readers: a connection's `_utAgent._xtInst`, and isDetachedFromFW.
/// While a send runs, the connection's view is read with its agent (together, as under its data mutex) and
/// handed to the view of the task object found, which answers isDetachedFromFW next (`detached`).
/// `send`: the views of the send that looks up (its look-ups' FoundTask carry them), null: the send
/// under way on this thread, if any.
bool xtask_of_conn(py::handle conn, O& xt, int* detached, void* send) {
    O agent, mirror;
    apptaskconn::UTView seen;
    SendViews* views = send ? static_cast<SendViews*>(send) : SendViews::current();
    // (with `detached`, isDetachedFromFW is read next, at once: the mirror's links are read with
    // its agent for that read)
    const bool read_seen = views && apptaskconn::exact_agent_view(conn, agent, mirror, seen, detached != nullptr);
    // (the agent read below runs no Python code and waits for nothing; a caller that asks by name
    // takes its own roads)
    if (!read_seen && !apptaskconn::exact_agent(conn, agent)) return false;
    if (agent.is_none()) {
        xt = py::none();
        return true;
    }
    // (the agent's part answers for its class's own `_xtInst` too)
    apptaskagent::AppTaskAgent* ag = apptaskagent::exact_part(agent);
    xt = ag ? ag->xti : by_name(agent, NM("_xtInst"));
    if (xt.is_none()) return true;
    if (read_seen)
        if (XView* v = views->get(xt)) {
            // Nothing ran since the reading where the agent answered in C++ and the flag is read now
            // (`agent` held here until the view settles, a failed read included).
            struct Settle {
                XView* v;
                ~Settle() { v->settle(); }
            } settle{v};
            v->seen(std::move(mirror), conn, seen, ag, agent, ag && detached);
            if (detached) *detached = v->flag(kDetached) ? 1 : 0;
            return true;
        }
    if (detached) *detached = xtask_detached(xt);
    return true;
}

/// One request as __ProcSendRequest takes it.
struct Request {
    py::handle lbl, clr, rcv, payload;
    bool internal = false, bcast = false;
    bool enabled = false;  ///< the messaging subsystem was found enabled as the request began
};

/// The message built and its sending task object (none: a refusal); `snd`: the send's record of
/// what the engine's own lifecycle manager found of the sender (its framework task and task manager
/// none when it was asked by name), handed down the relays.
struct Built {
    O msg = py::none(), sndXT = py::none();
    runnablecore::SendRecord snd;
    XView* sndView = nullptr;  ///< the view of `sndXT` of the send under way (null: look it up)
    /// What the build read of `msg` as it made it, with no Python code run since (`reading.msg` null:
    /// nothing).
    xmsgcoreimpl::BuiltReading reading;
};

/// The request values of the reports: printable label, cluster, sender id and receiver id,
/// and the value of MinUserDefinedID (made when a report needs them).
py::tuple request_values(const Request& q, py::handle snd, py::handle rcv) {
    return py::make_tuple(md::stringize_id(q.lbl), md::stringize_id(q.clr), md::stringize_id(snd),
                          md::stringize_id(rcv), py::int_(g_pub_min_value));
}

template <class... A>
void error_rv(ec::Code code, tid::Id id, const py::tuple& rv, A&&... first) {
    logfront::log_error_ec(coreerrorcodes::code(code),
                           text(id).attr("format")(std::forward<A>(first)..., rv[0], rv[1], rv[2], rv[3], rv[4]));
}

/// The forms of a request's label and cluster as its check read them (null: not read).
struct LabelClusterForms {
    md::IdForm l, c;
    bool has_l = false, has_c = false;
    const md::IdForm* label() const { return has_l ? &l : nullptr; }
    const md::IdForm* cluster() const { return has_c ? &c : nullptr; }
};

/// Whether a label or cluster value passes the check. `form` (with `has`) is set to the id's form
/// when the check reads it.
[[gnu::always_inline]] inline bool id_accepted(py::handle id, bool dont_care, long long min, md::IdForm& form,
                                               bool& has) {
    // A member of the public ids is one of an integer enumeration.
    if (dont_care && is_public(id)) return true;
    const md::IdForm& f = form = md::classify_here(id);
    has = true;
    if (!f.integer) return false;
    // A plain integer, not a truth value; of the size of the header's ids (a 64-bit integer).
    if (!f.int_enum && (!PyLong_Check(id.ptr()) || PyBool_Check(id.ptr()))) return false;
    return f.overflow == 0 && f.value >= min;
}

/// __HelperA: whether label and cluster are acceptable; registers a new cluster/label pair
/// while automatic cluster creation is on (under __ma, so that it is registered once). `forms`:
/// the ids' forms as read here.
bool accept_label_cluster(py::handle lbl, py::handle clr, bool dcLbl, bool dcClr, bool bcast,
                          LabelClusterForms& forms) {
    if (dcLbl) {
        if (bcast) return false;
        if (dcClr) return true;
    }
    if (!id_accepted(lbl, dcLbl, g_pub_min_value, forms.l, forms.has_l)) return false;
    if (!id_accepted(clr, dcClr, g_pub_min_value, forms.c, forms.has_c)) return false;
    if (dcLbl || dcClr) return true;
    // (the pair is registered by the ids' integer values as exact ints; reading them runs no code
    // of theirs)
    const O l = int_key(lbl), c = int_key(clr);
    pylocks::RLockHold hold(py::reinterpret_borrow<O>(g_lock.get()));
    if (!dispcatalog::cluster_member(c, l) && ssyscommons::is_auto_create_cluster_enabled())
        return dispcatalog::register_cluster_label(c, l);
    return true;
}

/// Whether the class test of interface `iface` is the host's own (its metaclass keeps the host's
/// __instancecheck__): an object is then an instance only through its class's bases. A compare of
/// the metaclass's own, not a member table: a table's answer also requires the host's attribute
/// look-up, which the binding layer's metaclass replaces. `test`: the metaclass's entry, read
/// for this interface alone. (Inlined: a send asks it of a plain dictionary payload.)
[[gnu::always_inline]] inline bool host_class_test(py::handle iface, ClassAttribute& test) {
    static Kept host_test;
    if (!host_test)
        host_test.keep(py::reinterpret_borrow<O>(hostapi::type_lookup(&PyType_Type, NM("__instancecheck__").ptr())));
    return test.read(reinterpret_cast<PyObject*>(Py_TYPE(iface.ptr()))) == host_test.ptr();
}

/// Whether `o` is an IXPayload / an IPayload. A plain dictionary is none while the interface keeps
/// the host's class test.
bool is_xpayload(py::handle o) {
    static ClassAttribute test("__instancecheck__", ClassAttribute::Scope::entry);
    if (PyDict_CheckExact(o.ptr()) && host_class_test(g_ixpayload, test)) return false;
    return instance_of(o, g_ixpayload);  // (the class test may run Python code)
}
bool is_payload(py::handle o) { return instance_of(o, g_ipayload); }

/// isExternalQueueEnabled of the configuration of the task that `v` views: the engine's
/// configuration in C++, any other object by name (the view then asks its members again).
[[gnu::always_inline]] inline bool ext_queue_enabled(XView& v) {
    const O conf = v.link(kConfig);
    const int r = xtaskconfimpl::exact_ext_queue_enabled(conf);
    if (r >= 0) return r != 0;
    v.asked_by_name();  // (the configuration's own code runs)
    return truth(by_name(conf, NM("isExternalQueueEnabled")));
}

/// A request on its way to a message: what the steps of build_message found so far.
struct Draft {
    Draft(const Request& q_, SendViews& views_, O conn_)
        : q(q_), views(views_), conn(std::move(conn_)), rcvID(py::reinterpret_borrow<O>(q_.rcv)) {
        sndFound.send = rcvFound.send = &views;  // (the look-ups read the task objects into this send's views)
    }

    const Request& q;
    SendViews& views;  ///< the views of the send that builds the message
    const O conn;      ///< the connector, read once for the request
    /// The request's name in the reports (made at the first report).
    const O& mid() {
        if (!mid_) mid_ = text(tid::eLogMsg_QvxMsgChiefImpl_TID_013);
        return mid_;
    }
    O sndXT, sndID;
    O rcvID, rcvXT = py::none();
    XView* snd = nullptr;                   ///< the sender's view
    O rcvLooked;                            ///< the id the receiver was found by
    lcchief::FoundTask sndFound, rcvFound;  ///< the badges met on the way, for the framework header
    lcchief::SendStart start;               ///< what the lifecycle check read for the sender's look-up
    O pxy;                                  ///< the proxy `start` read the mode through (null: none)
    bool dcLbl = false, dcClr = false;
    LabelClusterForms lcForms;  ///< the forms of label and cluster as their check read them
    /// The forms of ids that the receiver's steps read: `sndForm` of `sndID` (with `hasSndForm`),
    /// `lookedForm` of the id the receiver is looked up by, `rcvLooked` (with `hasLookedForm`).
    md::IdForm sndForm, lookedForm;
    bool hasSndForm = false, hasLookedForm = false;
    /// The form read of `id` (null: none read).
    const md::IdForm* form_read(py::handle id) const {
        if (hasLookedForm && id.ptr() == rcvLooked.ptr()) return &lookedForm;
        if (hasSndForm && id.ptr() == sndID.ptr()) return &sndForm;
        return nullptr;
    }
    O pld = py::none();
    bool made_here = false;  ///< a payload made here over a dictionary (detached on a refusal)
    /// `pld` is a copy of the application's dictionary, the parts of a payload made when first
    /// asked for (with the flag bytes `lf`, `ls`), in place of a payload made now.
    bool unmade = false;
    char lf = 0, ls = 0;
    O mid_;  ///< see mid

    // The views this send reads (see SendViews, opened by the send), and views for objects
    // beyond what it keeps.
    std::unique_ptr<XView> spare[2];
    XView& view_of(py::handle xt, int i) {
        if (XView* v = views.get(xt)) return *v;
        spare[i] = std::make_unique<XView>(xt);
        return *spare[i];
    }
};

/// Whether the framework takes the request at all: a connector, no lifecycle failure, the
/// services' state machine and the coordinated shutdown not under way or over. (`start`: what the
/// engine's own lifecycle manager read for the sender's look-up with its check; `pxy`: the lifecycle
/// proxy it read the mode through, held for the send.)
[[gnu::always_inline]] inline bool framework_takes(const Request& q, const O& conn, lcchief::SendStart& start, O& pxy) {
    if (conn.is_none()) return false;
    int error_free = lcchief::exact_send_start(conn, start);
    if (start.pxy) pxy = py::reinterpret_borrow<O>(start.pxy);  // (before any Python code can run)
    if (error_free < 0) error_free = truth(call_by_name(conn, NM("_IsLcErrorFree"))) ? 1 : 0;
    if (!error_free) return false;
    if (start.shutdown_read ? start.shutdown : ssyscommons::shutdown_initiated()) return false;
    return !q.internal || ssyscommons::is_internal_queue_support_enabled();
}

/// Whether what the sender's look-up read of the task manager stands for the steps after it (the
/// receiver's look-up, the header's making, the sender's hand-over): the published manager that
/// the lifecycle manager read with its check at the send's start (`board_own`: `_TaskBoard()` and
/// `_TTaskBoard()` answered it then), whether that manager keeps its badge look-ups
/// (`badge_lookups`) and the C++ part of the sender's framework task (`task_part`), both read by
/// the look-up after the start. They stand while no by-name step of the send ran since its start;
/// else they are dropped and each step asks again.
void keep_sender_reads_while_quiet(Draft& d) {
    if (d.views.startAt.valid()) return;
    d.sndFound.board_own = d.sndFound.badge_lookups = false;
    d.sndFound.task_part = nullptr;
}

/// The sender: the task of the calling thread, and its id. False when refused (reported).
bool find_sender(Draft& d) {
    // The engine's own lifecycle manager answers in C++; any other connector is asked by name.
    const bool in_cpp = lcchief::exact_cur_xtask(d.conn, d.sndXT, d.sndFound, d.start);
    if (!in_cpp) {
        d.sndXT = call_by_name(d.conn, NM("_GetCurXTask"));
        // The lifecycle manager answers a pair (the task object, its callback-driven task): the first.
        if (PyTuple_Check(d.sndXT.ptr()))
            d.sndXT = PyTuple_GET_SIZE(d.sndXT.ptr()) ? O(d.sndXT[py::int_(0)]) : O(py::none());
    }
    if (d.sndXT.is_none()) {
        logfront::log_warning(text(tid::eLogMsg_QvxMsgChiefImpl_TID_014).attr("format")(d.mid()));
        return false;
    }
    d.snd = &d.view_of(d.sndXT, 0);
    if (ssyscommons::is_sender_external_queue_support_mandatory() && !ext_queue_enabled(*d.snd)) {
        error(ec::UE_00236, tid::eLogMsg_QvxMsgChiefImpl_TID_002, d.mid());
        return false;
    }
    d.sndID = d.snd->link(kUid);
    return true;
}

/// The don't-care flags and a predefined receiver (the main task's id for MainTask); `dcRcv`: the
/// receiver is don't-care; `rf`: the form of the receiver id as it stands after this step, when
/// read here. False when refused (reported).
bool predefined_receiver(Draft& d, bool& dcRcv, std::optional<md::IdForm>& rf) {
    const Request& q = d.q;
    O& rcvID = d.rcvID;
    const bool preDefRcv = is_public(rcvID);
    dcRcv = preDefRcv && equals_public(rcvID, g_pub_dc);
    d.dcLbl = is_public_dc(q.lbl), d.dcClr = is_public_dc(q.clr);
    if (dcRcv) {
        if (!ssyscommons::is_anonymous_addressing_enabled()) {
            error(ec::UE_00195, tid::eLogMsg_QvxMsgChiefImpl_TID_028, d.mid(), md::stringize_id(q.rcv));
            return false;
        }
        if (d.dcLbl && d.dcClr) {
            error(ec::UE_00196, tid::eLogMsg_QvxMsgChiefImpl_TID_029, d.mid(), md::stringize_id(q.lbl),
                  md::stringize_id(q.clr), py::int_(g_pub_min_value));
            return false;
        }
    }
    if (!q.internal && !q.bcast && rf.emplace(md::classify_here(rcvID)).int_enum) {
        rf.reset();  // the id is replaced
        if (preDefRcv && equals_public(rcvID, g_pub_main)) {
            rcvID = ssyscommons::main_xtask();
            if (rcvID.is_none()) {
                error(ec::UE_00197, tid::eLogMsg_QvxMsgChiefImpl_TID_032, d.mid());
                return false;
            }
        } else {
            PyObject* v = PyNumber_Index(rcvID.ptr());
            if (!v) throw py::error_already_set();
            rcvID = py::reinterpret_steal<O>(v);
        }
    }
    return true;
}

/// Whether `id` is an application task's id (taskkit's check); `f`: its form as read already (null:
/// none read), which holds the integer value that check reads (an integer's own value, no code of
/// its own run).
bool valid_app_task_id(py::handle id, const md::IdForm* f) {
    if (!f) return taskkit::is_valid_app_task_id(id);
    return f->integer && taskkit::is_app_task_id_value(f->value, f->overflow);
}

/// The task addressed by id or object (`rcv`: its view when read already): found, operating and
/// with an external queue; its id then. False when refused (reported). (Inlined into the one send
/// that calls it.)
[[gnu::always_inline]] inline bool addressed_task(Draft& d, XView* rcv, bool xtaskRcv) {
    const Request& q = d.q;
    O& rcvID = d.rcvID;
    if (!xtaskRcv) {
        if (!valid_app_task_id(rcvID, d.hasLookedForm ? &d.lookedForm : nullptr)) {
            error(ec::UE_00202, tid::eLogMsg_QvxMsgChiefImpl_TID_017, d.mid(), q.rcv);
            return false;
        }
        d.rcvLooked = rcvID;
        // (what the look-up finds of the task manager stands while no by-name step ran since)
        d.views.availableAt.start();
        keep_sender_reads_while_quiet(d);
        const bool in_cpp = lcchief::exact_xtask(d.conn, rcvID, d.rcvXT, d.rcvFound, &d.sndFound);
        if (!in_cpp) d.rcvXT = call_by_name(d.conn, NM("_GetXTask"), rcvID);
    }
    if (d.rcvXT.is_none()) {
        // A sender that tries again and again to reach a task that has ended gets one report per
        // receiver and episode, with the count, from the dispatcher (as for back-pressure).
        if (!svcdisp::count_send_to_no_task(rcvID))
            error(ec::UE_00203, tid::eLogMsg_QvxMsgChiefImpl_TID_018, d.mid(), q.rcv);
        return false;
    }
    if (!rcv)
        rcv = &d.view_of(d.rcvXT, 1);
    else
        rcv->drop_state();  // read before the checks of the ids, which may run an id's own comparison
    if (!rcv->flag(kRunning) && !rcv->flag(kStopping) && !rcv->flag(kCanceling)) {
        if (!ssyscommons::shutdown_initiated())
            error(ec::UE_00205, tid::eLogMsg_QvxMsgChiefImpl_TID_020, d.mid(), q.rcv);
        return false;
    }
    if (!ext_queue_enabled(*rcv)) {
        error(ec::UE_00206, tid::eLogMsg_QvxMsgChiefImpl_TID_021, d.mid(), q.rcv);
        return false;
    }
    rcvID = rcv->link(kUid);
    return true;
}

/// `id == other`, `f` the form of `id` (null: not read): two exact integers compare their values in
/// C++ (the value of `other` read into its form `of`, with `has_of`), anything else by the host's
/// comparison (a road where it may run an object's own `__eq__`).
bool same_id(py::handle id, const md::IdForm* f, py::handle other, md::IdForm& of, bool& has_of) {
    if (f && !f->overflow && PyLong_CheckExact(id.ptr()) && PyLong_CheckExact(other.ptr())) {
        of = md::classify_here(other);
        has_of = true;
        return !of.overflow && of.value == f->value;
    }
    return compare(id, other, Py_EQ);
}

/// The receiver's id (and its task object where one is known). False when refused (reported).
bool find_receiver(Draft& d) {
    const Request& q = d.q;
    O& rcvID = d.rcvID;
    bool dcRcv = false;
    std::optional<md::IdForm> read;
    if (!predefined_receiver(d, dcRcv, read)) return false;

    // Kind of receiver.
    const md::IdForm rf = read ? *read : md::classify_here(rcvID);
    const md::IdForm* rcvForm = &rf;  // while it is the form of rcvID
    const bool xtaskRcv = !rf.integer && py::isinstance(rcvID, g_ixtask);
    XView* rcv = nullptr;  // the receiver object, read once
    if (xtaskRcv) {
        rcv = &d.view_of(rcvID, 1);
        O uid = rcv->flag(kDetached) ? O(py::none()) : rcv->link(kUid);
        if (uid.is_none()) {
            error(ec::UE_00198, tid::eLogMsg_QvxMsgChiefImpl_TID_019, d.mid(), q.rcv);
            return false;
        }
        d.rcvXT = rcvID;
        rcvID = std::move(uid);
        rcvForm = nullptr;
    } else if (!rf.integer) {
        error(ec::UE_00199, tid::eLogMsg_QvxMsgChiefImpl_TID_016, d.mid(), type_name(q.rcv));
        return false;
    } else if (rf.value == 0 && !rf.overflow) {
        rcvID = d.sndID;
        rcvForm = nullptr;
    }

    // A message to oneself.
    if (!q.internal && !q.bcast && same_id(rcvID, rcvForm, d.sndID, d.sndForm, d.hasSndForm) &&
        !ssyscommons::is_self_external_messaging_enabled()) {
        error(ec::UE_00200, tid::eLogMsg_QvxMsgChiefImpl_TID_031, d.mid(), d.sndID);
        return false;
    }

    // Receiver by kind of request.
    if (q.internal) {
        d.snd->drop_state();  // read before the receiver's checks, which may run the receiver's own code
        const bool internal_enabled = truth(by_name(d.snd->link(kConfig), NM("isInternalQueueEnabled")));
        d.snd->asked_by_name();  // (the configuration's own code ran)
        if (!internal_enabled) {
            error(ec::UE_00201, tid::eLogMsg_QvxMsgChiefImpl_TID_015, d.mid(), d.sndID);
            return false;
        }
        rcvID = d.sndID;
        d.rcvXT = d.sndXT;
    } else if (q.bcast) {
        rcvID = py::reinterpret_borrow<O>(g_pub_bcast.get());
    } else if (!dcRcv) {
        // (an id is looked up as it stands here)
        if (rcvForm) d.lookedForm = *rcvForm, d.hasLookedForm = true;
        return addressed_task(d, rcv, xtaskRcv);
    }
    return true;
}

/// Label and cluster: false when refused (reported).
bool check_label_cluster(Draft& d) {
    const Request& q = d.q;
    if (accept_label_cluster(q.lbl, q.clr, d.dcLbl, d.dcClr, q.bcast, d.lcForms)) return true;
    // Label and cluster as given (a text "5" must not read as the integer 5).
    const py::tuple ids = request_values(q, d.sndID, d.rcvID);
    const py::tuple rv = py::make_tuple(py::repr(q.lbl), py::repr(q.clr), ids[2], ids[3], ids[4]);
    if (q.bcast)
        error_rv(ec::UE_00207, tid::eLogMsg_QvxMsgChiefImpl_TID_027, rv, d.mid());
    else
        error_rv(ec::UE_00208, tid::eLogMsg_QvxMsgChiefImpl_TID_022, rv, d.mid());
    return false;
}

/// The payload the message carries (`d.pld`, None until this step; none for an empty one, with a
/// warning): false when refused (reported).
bool take_payload(Draft& d) {
    const Request& q = d.q;
    O& pld = d.pld;
    // (the application's payload `given` is read as the caller holds it; `pld` is set where taken)
    const py::handle given = q.payload;
    if (given.is_none()) return true;
    auto warn_empty = [&] {  // (`pld` stays None)
        hostran::advance();  // (the ids made into text: an application's label class's own str may run)
        const py::tuple rv = request_values(q, d.sndID, d.rcvID);
        logfront::log_warning(
            text(tid::eLogMsg_QvxMsgChiefImpl_TID_024).attr("format")(d.mid(), rv[0], rv[1], rv[2], rv[3], rv[4]));
    };
    // An exact application payload is an IXPayload: no class test is asked of it (a plain dictionary
    // is none).
    const Py_ssize_t known = PyDict_CheckExact(given.ptr()) ? -2 : gwimplad::exact_count(given);
    if (known != -2 || is_xpayload(given)) {
        if (known == -1 || (known == -2 && !truth(by_name(given, NM("isValidPayload"))))) {
            error_rv(ec::UE_00157, tid::eLogMsg_QvxMsgChiefImpl_TID_026, request_values(q, d.sndID, d.rcvID), d.mid());
            return false;
        }
        if ((known >= 0 ? known : saturated_int(by_name(given, NM("numParameters")))) < 1)
            warn_empty();
        else
            pld = py::reinterpret_borrow<O>(given);
    } else if (PyDict_Check(given.ptr())) {
        const Py_ssize_t n = PyDict_GET_SIZE(given.ptr());
        if (n < 1) {
            warn_empty();
        } else if (q.enabled && PyDict_CheckExact(given.ptr()) && gwimplad::unmade_flags(d.lf, d.ls)) {
            // A plain dictionary copies to as many parameters; its payload is made from the
            // copy where something asks for it.
            PyObject* c = PyDict_Copy(given.ptr());
            if (!c) throw py::error_already_set();
            pld = py::reinterpret_steal<O>(c);
            d.unmade = true;
        } else {
            hostran::advance();  // (the gateway's payload made over a dictionary that is no plain one)
            pld = gwimplad::make_xpayload(given, q.enabled);
            d.made_here = true;
            Py_ssize_t made_n = gwimplad::exact_count(pld);
            if (made_n == -2 && !pld.is_none())  // a patched payload class: asked by name
                made_n =
                    truth(by_name(pld, NM("isValidPayload"))) ? saturated_int(by_name(pld, NM("numParameters"))) : -1;
            if (made_n != n) {
                if (!pld.is_none()) call_by_name(pld, NM("DetachContainer"));
                error_rv(ec::UE_00158, tid::eLogMsg_QvxMsgChiefImpl_TID_030, request_values(q, d.sndID, d.rcvID),
                         d.mid(), g_ixpayload.get().attr("__name__"), py::int_(n));
                return false;
            }
        }
    } else if (!is_payload(given)) {
        error_rv(ec::UE_00155, tid::eLogMsg_QvxMsgChiefImpl_TID_023, request_values(q, d.sndID, d.rcvID), d.mid(),
                 g_ipayload.get().attr("__name__"), host("builtins", "dict").attr("__name__"), type_name(given));
        return false;
    } else if (truth(by_name(given, NM("isCustomMarshalingRequired"))) &&
               !ssyscommons::is_custom_payload_serdes_enabled()) {
        error(ec::UE_00156, tid::eLogMsg_QvxMsgChiefImpl_TID_033, d.mid());
        return false;
    } else {
        pld = py::reinterpret_borrow<O>(given);
    }
    return true;
}

/// The header and the message of the request; a refusal when either comes out invalid.
Built make_xmsg(Draft& d) {
    const Request& q = d.q;
    // The sender's badge and the receiver's found above (the receiver's with the id it was found by).
    coremessagehdr::Found found;
    if (!d.sndFound.tm.is_none()) {
        found.tm = d.sndFound.tm;
        found.cur = d.sndFound.badge;
        found.published = d.sndFound.board_own;
        found.badge_lookups = d.sndFound.badge_lookups;
        if (d.rcvFound.tm.is(d.sndFound.tm))
            found.rcv = d.rcvFound.badge, found.rcv_id = d.rcvLooked, found.available = d.rcvFound.available,
            found.rcv_id_form = d.form_read(d.rcvLooked);
    }
    bool valid = false;
    // (label and cluster are the request's own objects, read by their check; the sender and the
    // receiver are the objects whose forms the receiver's steps read, where they read them)
    const xmsgheadimpl::KnownForms known{d.lcForms.cluster(), d.lcForms.label(), d.form_read(d.sndID),
                                         d.form_read(d.rcvID)};
    // (the header and its number take their roads where they ask something by name)
    found.quiet.start();
    O hdr = xmsgheadimpl::make_header(q.clr, q.lbl, d.rcvID, d.sndID, q.internal, &found, &valid, &known);
    if (!valid) {
        if (d.made_here && !d.pld.is_none()) call_by_name(d.pld, NM("DetachContainer"));
        basetypes2::clean_up(hdr);
        return Built{};
    }
    O uid = coremessage::next_unique_number(false);
    // (the message's parts read by its construction's question: none where its class does not keep
    // the members they answer; what the construction asks by name takes its roads)
    xmsgcoreimpl::BuiltReading read;
    O res = d.unmade ? xmsgcoreimpl::make_message_unmade(uid, hdr, d.lf, d.ls, d.pld, &valid, &read)
                     : xmsgcoreimpl::make_message(uid, hdr, d.pld, true, &valid, &read);
    if (!valid) {
        if (d.made_here && !d.pld.is_none()) call_by_name(d.pld, NM("DetachContainer"));
        basetypes2::clean_up(hdr);
        basetypes2::clean_up(res);
        return Built{};
    }
    // (the header is made: the draft's manager and task go with the message, and the proxy the
    // start read the lifecycle's mode through; the hand-over takes them while no by-name step ran
    // since)
    runnablecore::SendRecord snd;
    snd.task = std::move(d.sndFound.task);
    snd.tm = std::move(d.sndFound.tm);
    snd.board_own = d.sndFound.board_own;
    snd.available = found.tm && found.rcv && found.available;
    snd.badge_lookups = d.sndFound.badge_lookups;
    snd.task_part = d.sndFound.task_part;
    snd.pxy = std::move(d.pxy);
    snd.pxy_part = d.start.pxy_part;
    // (the connection the sender's look-up read, standing while nothing ran since)
    if (d.snd) snd.conn = d.snd->conn_seen();
    // (the sender's view, unless it is one of the draft's own, which go with it)
    XView* sndView = d.snd != d.spare[0].get() ? d.snd : nullptr;
    return Built{std::move(res), std::move(d.sndXT), std::move(snd), sndView, read};
}

/// Whether the receiver's look-up found the task manager's API available, for the steps after it
/// (the header's making, the sender's hand-over): it stands while no by-name step of the send ran
/// since the look-up, else they ask again. Dropped here where the steps of the receiver, the label,
/// the cluster and the payload took a road (each that may run Python code takes one); the
/// hand-over asks again (see hand_over).
void keep_availability_while_quiet(Draft& d) {
    if (!d.views.availableAt.valid()) d.rcvFound.available = false;
    keep_sender_reads_while_quiet(d);
}

/// Validates the request and builds its message (what __ProcSendRequest answers); a refusal gives
/// no message.
Built build_message(const Request& q, SendViews& views) {
    Draft d(q, views, coreapiconnap::connector());
    views.startAt.start();
    if (!framework_takes(q, d.conn, d.start, d.pxy)) return Built{};
    if (!find_sender(d) || !find_receiver(d) || !check_label_cluster(d) || !take_payload(d)) return Built{};
    keep_availability_while_quiet(d);
    return make_xmsg(d);
}

/// The class that owns the hand-over, or a null handle when none is known yet.
py::handle hand_over_owner() {
    if (g_override && !g_override->is_none()) return *g_override;
    if (g_reg_cls) return g_reg_cls;
    if (g_found_cls) return g_found_cls;
    PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), kAppTaskModule);
    if (!mod) return py::handle();
    O cls = getattr_or_none(mod, NM("_AppTask"));
    if (cls.is_none()) return py::handle();
    return g_found_cls.keep(std::move(cls));
}

/// Whether the sending task object `b.sndXT` of this send keeps its own isDetachedFromFW and taskUID and
/// reads attached (its view of this send, read now).
bool sender_kept_attached(const Built& b, SendViews& views) {
    XView* v = b.sndView ? b.sndView : views.get(b.sndXT);
    return v && v->kept_attached(views.startAt.valid());
}

/// _AppTask._SendXMsg(tx_, xmsg_) of the message `b` the send has just built valid. The engine's
/// own hand-over carries it under `mark` (the dispatcher may take it as its local copy then), with
/// the framework task the sender was found through while the task object still reads attached in C++
/// (and what the build read of the message, where the task object's reads asked nothing by name).
O hand_over(Built& b, SendViews& views, std::optional<xmsgcoreimpl::HandOverMark>& mark) {
    py::handle owner = hand_over_owner();
    if (!owner) not_loaded("apptask");
    if (g_reg_fn && owner.ptr() == g_reg_cls.ptr() && g_owner_members.type_keeps(owner, bit(kSendXMsg))) {
        // (what the build read of the message stands while the task object's reads ran nothing)
        const hostran::Since view_read("xmsgchiefimpl:sender-view", true);
        const bool known = !b.snd.task.is_none() && sender_kept_attached(b, views);
        if (!view_read.valid()) b.snd.built = nullptr;
        if (!views.availableAt.valid()) b.snd.available = false;  // (asked again)
        // (read or asked again)
        if (!views.startAt.valid()) {
            b.snd.board_own = b.snd.badge_lookups = false;
            b.snd.task_part = nullptr;
            b.snd.pxy_part = nullptr;
        }
        mark.emplace(b.msg);
        return g_reg_fn(b.sndXT, b.msg, true, known ? &b.snd : nullptr);
    }
    return call_by_name(owner, NM("_SendXMsg"), b.sndXT, b.msg);
}

/// The report of a send of `b` refused after its hand-over, with its message's header (`hdr`: its
/// text, where the message's clean-up took the header), unless its sender no longer runs or has an
/// error.
[[gnu::noinline]] void report_refusal(const Built& b, ec::Code code, tid::Id id, py::handle hdr = py::handle()) {
    if (truth(by_name(b.sndXT, NM("isRunning"))) && by_name(b.sndXT, NM("currentError")).is_none())
        error(code, id, hdr ? py::reinterpret_borrow<O>(hdr) : xmsgcoreimpl::header(b.msg));
}

/// The hand-over common to both entries: the message's unique id when it was handed over,
/// else 0; the message is cleaned up either way, unless the dispatcher took it as the receivers'
/// local copy (theirs then). A refusal is reported here unless the dispatcher reported it as
/// back-pressure.
O deliver(Built b, SendViews& views, ec::Code code, tid::Id id) {
    if (b.msg.is_none()) return py::int_(0);
    // (the unique id as the build read it, where it did: nothing ran since)
    const bool read = b.reading.msg == b.msg.ptr();
    O res = read ? py::reinterpret_borrow<O>(b.reading.parts.uid) : xmsgcoreimpl::unique_id(b.msg);
    b.snd.built = read ? &b.reading : nullptr;
    views.refusal_reported = false;
    std::optional<xmsgcoreimpl::HandOverMark> mark;
    O sent = hand_over(b, views, mark);
    const bool reported = std::exchange(views.refusal_reported, false);
    // A receiver whose stop began while the send ran (code the send ran, a finaliser among it, or
    // another thread while the GIL was given up) refuses it as a send after its stop, unless its
    // run took the message already.
    const bool taken = !sent.is_none() && truth(sent) && !(mark && mark->taken_back_at_stop());
    // A moved message that another holder keeps after a refusal is that holder's.
    const bool own = !mark || mark->take_back();
    if (!taken || !own) mark.reset();
    if (!taken) {
        res = py::int_(0);
        if (!reported && !sent.is_none()) report_refusal(b, code, id);
        // Not taken: the caller keeps its payload.
        if (own) call_by_name(b.msg, NM("AttachPayload"), py::none());
    }
    if (!own) return res;
    // A stop of the receiver that its clean-up's code requests refuses the send too (the payload consumed).
    const O hdr = mark ? xmsgcoreimpl::clean_up_taken(b.msg, *mark) : O();
    if (!mark) basetypes2::clean_up(b.msg);
    mark.reset();
    if (hdr) {
        res = py::int_(0);
        if (!reported) report_refusal(b, code, id, hdr);
    }
    // A cleaned-up message that nothing else holds serves the next one made.
    xmsgcoreimpl::give_back(b.msg);
    return res;
}

/// Whether the messaging subsystem is disabled (warned once).
bool messaging_disabled() {
    // (the warning's own first question, asked here before its text is looked up)
    if (ssyscommons::is_xmsg_enabled()) return false;
    return ssyscommons::warn_on_disabled_subsys_msg(false, coretextid::member(tid::eMisc_Shared_Disabled_Subsys_Msg));
}

O broadcast(py::handle lbl, py::handle clr, py::handle payload) {
    if (messaging_disabled()) return py::int_(0);
    SendViews views;
    Request q{lbl, clr, g_zero, payload, false, true, true};
    return deliver(build_message(q, views), views, ec::UE_00193, tid::eLogMsg_QvxMsgChiefImpl_TID_035);
}

/// Whether a receiver is an IRCTask. A plain integer is none while the interface's metaclass
/// keeps the host's own class test (nothing else could answer otherwise).
bool is_rc_task(py::handle o) {
    static ClassAttribute test("__instancecheck__", ClassAttribute::Scope::entry);
    if (PyLong_CheckExact(o.ptr()) && host_class_test(g_irctask, test)) return false;
    return py::isinstance(o, g_irctask);
}

O send(py::handle rcv, py::handle lbl, py::handle clr, py::handle payload) {
    if (messaging_disabled()) return py::int_(0);
    if (is_public(rcv) && equals_public(rcv, g_pub_bcast)) return broadcast(lbl, clr, payload);
    // (an id of an int class of its own is read as its value here: the look-ups hash the exact int)
    O rid = is_public(rcv) ? py::reinterpret_borrow<O>(rcv) : int_key(rcv);
    if (is_rc_task(rid)) rid = by_name(rid, NM("taskUID"));
    SendViews views;
    Request q{lbl, clr, rid, payload, false, false, true};
    return deliver(build_message(q, views), views, ec::UE_00192, tid::eLogMsg_QvxMsgChiefImpl_TID_034);
}

O proc_send_request(PyObject* const* a) {
    const O rid = is_public(a[2]) ? py::reinterpret_borrow<O>(a[2]) : int_key(a[2]);
    Request q{a[0], a[1], rid, a[3], truth(a[4]), truth(a[5])};
    SendViews views;
    Built b = build_message(q, views);
    return py::make_tuple(b.msg, b.sndXT);
}

}  // namespace

void note_refusal_reported() {
    // (the send whose hand-over runs on this thread: a nested send's ends with it)
    if (SendViews* views = SendViews::current()) views->refusal_reported = true;
}

namespace {

void bind_chief(py::module_& m) {
    O cls = ClassBuilder(m, "_XMsgChiefImpl", host("builtins", "object"))
                .slots({})
                .attr(mangle("_XMsgChiefImpl", "__ma").c_str(), pylocks::new_rlock(lockorder::Rank::msg_api))
                .def_init([](py::handle) {})
                .finish();
    cls.attr("__doc__") =
        "The message API manager: sends and broadcasts of application tasks become API\n"
        "messages handed to the sending task (the task of the calling thread).";
    g_lock.set(cls.attr(mangle("_XMsgChiefImpl", "__ma").c_str()));
    const O name = m.attr("__name__");
    fastargs::def(cls, name, "_SendXMsg",
                  {{"rcvID_"}, {"lblID_", g_pub_dc.ptr()}, {"clrID_", g_pub_dc.ptr()}, {"payload_", Py_None}},
                  [](PyObject* const* a) { return send(a[0], a[1], a[2], a[3]); });
    fastargs::def(cls, name, "_BroadcastXMsg", {{"lblID_"}, {"clrID_", g_pub_dc.ptr()}, {"payload_", Py_None}},
                  [](PyObject* const* a) { return broadcast(a[0], a[1], a[2]); });
    g_send_fn.set(cls.attr("_SendXMsg"));
    g_bcast_fn.set(cls.attr("_BroadcastXMsg"));
    static const std::string proc = mangle("_XMsgChiefImpl", "__ProcSendRequest");
    fastargs::def(cls, name, proc.c_str(),
                  {{"lblID_", g_pub_dc.ptr()},
                   {"clrID_", g_pub_dc.ptr()},
                   {"rcvID_", g_zero.ptr()},
                   {"payload_", Py_None},
                   {"bInternal_", Py_False},
                   {"bBroadcast_", Py_False}},
                  &proc_send_request);
    static const std::string helper = mangle("_XMsgChiefImpl", "__HelperA");
    cls.attr(helper.c_str()) = host("builtins", "staticmethod")(py::cpp_function(
        [](py::handle l, py::handle c, py::handle dl, py::handle dc, py::handle b) {
            LabelClusterForms forms;
            return accept_label_cluster(l, c, truth(dl), truth(dc), truth(b), forms);
        },
        py::name(helper.c_str()), py::arg("lbl_"), py::arg("clr_"), py::arg("bDontCareLbl_"), py::arg("bDontCareClr_"),
        py::arg("bBcast_") = false));
    g_cls.set(cls);
    g_chief_members.bind(cls);
}

void bind_hooks(py::module_& m) {
    m.def(
        "_SetAppTaskClass",
        [](py::object cls) {
            if (!g_override) g_override = new O(py::none());
            O before = *g_override;
            *g_override = std::move(cls);
            return before;
        },
        py::arg("cls_"),
        "Hands the manager another owner of the hand-over `_SendXMsg(tx_, xmsg_)` (None: _AppTask "
        "again); answers the previous one. For tests and benchmarks.");
}

}  // namespace

py::object send_xmsg(py::handle rcvID, py::handle lblID, py::handle clrID, py::handle payload) {
    loaded(g_cls, "xmsgchiefimpl");
    return send(rcvID, lblID, clrID, payload);
}

py::object broadcast_xmsg(py::handle lblID, py::handle clrID, py::handle payload) {
    loaded(g_cls, "xmsgchiefimpl");
    return broadcast(lblID, clrID, payload);
}

bool keeps_own_send(bool bcast) {
    return g_chief_members.type_keeps(g_chief_members.cls(), bit(bcast ? kChiefBroadcast : kChiefSend));
}

namespace {

/// call_own of the class's own member (`bcast`: _BroadcastXMsg).
bool run_own(bool bcast, PyObject* const* a, Py_ssize_t nargs, py::object& res) {
    if (nargs < 1 || nargs > (bcast ? 3 : 4)) return false;
    PyObject* const dc = g_pub_dc.ptr();
    // a failure comes out as the member's call would raise it
    PyObject* r = c_entry([&] {
        O x = bcast ? broadcast(a[0], nargs > 1 ? a[1] : dc, nargs > 2 ? a[2] : Py_None)
                    : send(a[0], nargs > 1 ? a[1] : dc, nargs > 2 ? a[2] : dc, nargs > 3 ? a[3] : Py_None);
        return x.release().ptr();
    });
    if (!r) throw py::error_already_set();
    res = py::reinterpret_steal<O>(r);
    return true;
}

}  // namespace

py::object call_send(py::handle owner, bool bcast, PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    py::object res;
    // The manager class keeping its own member is answered without the member's look-up.
    if (!kwnames && g_cls && owner.ptr() == g_cls.ptr() && keeps_own_send(bcast) && run_own(bcast, a, nargs, res))
        return res;
    py::object fn = by_name(owner, bcast ? NM("_BroadcastXMsg") : NM("_SendXMsg"));
    if (!kwnames && g_cls && fn.ptr() == (bcast ? g_bcast_fn : g_send_fn).ptr() && run_own(bcast, a, nargs, res))
        return res;
    PyObject* r = PyObject_Vectorcall(fn.ptr(), a, nargs, kwnames);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void register_xtask_class(py::handle xtask_cls) {
    if (g_xtask_members.cls()) return;
    g_xtask_members.bind(xtask_cls);
}

bool exact_detached_uid(py::handle xt, bool& detached, py::object& uid) {
    std::optional<XView> own;
    XView* v = nullptr;
    if (SendViews* views = SendViews::current()) v = views->get(xt);  // the send under way read it already
    if (!v) v = &own.emplace(xt);
    v->recheck_members();  // (the send's code since its last read of the object)
    if (!v->in_cpp(kDetached) || !v->in_cpp(kUid)) return false;
    detached = v->flag(kDetached);
    if (!detached) uid = v->link(kUid);
    return true;
}

void register_hand_over(py::handle app_task_cls, HandOver fn) {
    if (g_reg_cls) return;
    g_owner_members.bind(app_task_cls);
    g_reg_cls.set(py::reinterpret_borrow<O>(app_task_cls));
    g_reg_fn = fn;
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    py::module_::import("redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap");
    py::module_::import("redovurava._qrte._rfwg.gwimplad");
    g_ixtask.set(py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi").attr("_IXTask"));
    py::module_ qvx = py::module_::import("quarvex._qvxapi");
    g_ipayload.set(qvx.attr("IPayload"));
    g_ixpayload.set(qvx.attr("IXPayload"));
    g_irctask.set(qvx.attr("IRCTask"));
    g_zero.set(py::int_(0));
    O pub = qvx.attr("EXmsgPredefinedID");
    g_pub_enum.set(pub);
    g_pub_dc.set(pub.attr("DontCare"));
    g_pub_bcast.set(pub.attr("Broadcast"));
    g_pub_main.set(pub.attr("MainTask"));
    g_pub_min_value = int_value(pub.attr("MinUserDefinedID"));
    for (int i = 0; i < kXPropCount; ++i) {
        PyObject* name = PyUnicode_InternFromString(kXPropNames[i]);
        if (!name) throw py::error_already_set();
        g_xt_names[i].set(py::reinterpret_steal<O>(name));
    }
    // the lifecycle manager's task look-ups read the application side through these
    lcchief::set_xtask_readers({&xtask_of_conn, &xtask_detached});
    bind_chief(m);
    bind_hooks(m);
}

PyObject* xtask_agent_field(PyObject* xt) {
    rv::assert_gil_held();
    static const Kept kAgent = Kept::interned("_XTask__a");
    // where the field sits among the latest classes' shared keys (the GIL is held); an instance
    // whose attributes are in its dictionary has it looked up there
    static hostapi::OwnAttributes::Hint where;
    const hostapi::OwnAttributes own(xt);
    if (!own.dict()) return own.find(kAgent.ptr(), where);
    int failed = 0;
    PyObject* a = own.find(kAgent.ptr(), &failed);
    if (failed) throw py::error_already_set();
    return a;
}

}  // namespace rv::xmsgchiefimpl
