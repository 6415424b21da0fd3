// Dispatcher service, shared between the units of the deliverable (not for other modules): the
// dispatcher's parts and what the main unit (the dispatcher: construction, the send side's
// delivery, the episodes of losses and refusals, the binding) offers the other units, and the
// entry points of the local-dump unit (the API message's dump within this process), the
// backlog unit (_DeliveryRetryMap, _DispBackLogItem) and the retry-cycle unit (the backlog's
// retries, the dispatcher's run executable).
//
// Every function runs with the GIL held.
#pragma once

#include <chrono>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/acoreservice.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/ec.hpp"
#include "rv/native.hpp"
#include "rv/tid.hpp"
#include "rv/turn.hpp"

namespace rv::svcdisp::internal {
namespace bt2 = basetypes2;
using O = py::object;

constexpr long long kIrrespThreshold = 9, kMaxRetryCount = 3;
constexpr long long kRunPhaseFreqMS = 20, kCeaseFreqMS = 20;

using Clock = std::chrono::steady_clock;
// A refused push counts as a failed delivery only when the receiver has taken nothing for
// kFailureStep since the failure counted before (a receiver that took a message since then
// had its count forgotten): the threshold's 9 counted failures thus mean that the receiver
// took nothing for (9 - 1) * kFailureStep = 3 s. Only then is it irresponsive.
constexpr auto kFailureStep = std::chrono::milliseconds(375);
constexpr long long kIrrespSeconds = 3;
// Give-ups of accepted messages and refused sends (back-pressure) are reported per receiver
// once per episode with their count: the episode ends when nothing more came for kLossQuiet,
// when it is kLossEpisodeMax old, when the dispatcher stops, and for give-ups when the receiver
// takes a message again, for refusals when a send to the receiver is accepted again (sends to an
// id that names no task are never accepted: their episode ends by time or with the dispatcher).
constexpr auto kLossQuiet = std::chrono::seconds(1);
constexpr auto kLossEpisodeMax = std::chrono::seconds(10);

/// Why accepted messages to a receiver were given up, or why sends to it were refused.
enum EpisodeWhy {
    kLostIrresponsive,
    kLostNotOperating,
    kLostStopped,
    kLostBacklogFull,
    kRefusedQueueFull,    ///< the receiver's queue and the backlog are full
    kRefusedBacklogFull,  ///< a message for several receivers: the backlog is full
    kRefusedNoTask,       ///< no task has the receiver's id (it ended, or never was)
};
/// The receiver of the refusals of messages for several receivers (no task has this id).
constexpr long long kSeveralReceivers = std::numeric_limits<long long>::min();

// ---------------------------------------------------------------------------------------
// Offered by the main unit (svcdisp.cpp)

// Classes and operations of other modules, kept at load.
extern Kept g_mutex, g_queue, g_registry, g_xsheet, g_task_prf, g_right_flag, g_rbl_type, g_imsg, g_ipayload,
    g_ser_object, g_push_kw, g_sscommons, g_pickle_dumps, g_pickle_protocol, g_serdes_cls;
// This module's classes, and the function of _DeserializeMsg.
extern Kept g_cls, g_map_cls, g_item_cls, g_des_fn;

O text(tid::Id id);
void oec(ec::Code c);
/// The dispatcher's log lines, an error with its code and a warning: made now, or within a
/// LinesLater scope at the end of the thread's outermost one.
void log_err(ec::Code c, py::handle msg);
void log_warn(py::handle msg);
O get(py::handle o, py::handle name);
bool isinst(py::handle o, py::handle cls);
O meth(py::handle o, py::handle name);
O meth(py::handle o, py::handle name, py::handle a);
/// The backlog queue: an exact _CoreQueue in C++, anything else by name.
bool queue_push(py::handle q, py::handle item);
O queue_size(py::handle q);
/// isFull of the backlog: in C++ for an exact queue keeping its own member, else by name.
bool queue_full(py::handle q);
void clean(py::handle o);
/// `_SerDes.DeserializeData(data, True)`: in C++ while the class keeps the member it was loaded
/// with, else the member it has now, by name.
O deserialize_data(py::handle data);

/// A dispatch target's agent and validity (and, when read in C++, its callback): a target that
/// keeps _DispatchTarget's own members read in C++, any other by name. Answers whether it was
/// read in C++.
bool read_target(py::handle t, O& agent, O& cbk, bool& valid);
/// The target's callback as it is now (read again: it may have changed since read_target).
O callback_now(py::handle t, bool native, O& cbk);

// ---------------------------------------------------------------------------------------
// The local-dump unit (svcdisp/localdump.cpp)

/// The dump of an API message of the engine's own classes within this process (a byte string, or
/// a tuple of one and the immutable values it hands over by reference), or a null object for a
/// message to pickle whole.
O local_dump(py::handle msg, bool* failed = nullptr);
/// The message pickled whole (_SerDes.SerializeObject): the dump of a message that has no local dump.
O pickled_whole(py::handle msg);
/// What travels in place of the dump of an API message of the engine's own classes with no
/// payload or an application payload over a dictionary that has a plain form: a local copy of
/// the message (xmsgcoreimpl::local_copy) with a dictionary of its own, which the engine's own
/// restore hands to receivers (local_restore) and dump_bytes turns into the dump for anything
/// else; a null object for any other message (make its dump).
O local_message(py::handle msg);
/// At load: the class _SerDes, whose DeserializeData deserialize_data calls.
void bind_serdes(py::handle serdes_cls);
/// The message restored from a local dump (either form, or a local message: with `take`, the
/// caller's a receiver's queue entry, which may be handed the local message itself), or a null
/// object for a dump that is no local dump.
O local_restore(py::handle dump, bool take = false);

// ---------------------------------------------------------------------------------------
// The backlog unit (svcdisp/backlog.cpp)

/// _DeliveryRetryMap's part.
struct RetryMap : bt2::AbsSlotsObject {
    O mr = py::none();   ///< the threshold
    O map = py::none();  ///< agent task id -> count, in insertion order; None without a mapping
    /// The threshold's value when it is an int within the native range (`mr_native`), set with
    /// `mr` (set_threshold): a count is compared with it without reading the threshold again.
    long long mr_value = 0;
    bool mr_native = false;
    /// The latest look-up of a plain int task id's count in the map's own dictionary, answered
    /// again while the dictionary stays as it was and the id is the same object.
    DictEntryReads<1> count_read;
};

RetryMap& mpart(py::handle self);
bool map_is_threshold_reached(RetryMap& m, py::handle atid);
/// Counts a failed delivery of `atid` (the warning at the threshold with `warn`): whether the
/// threshold is reached.
bool map_update(RetryMap& m, py::handle atid, bool warn);
void map_remove(RetryMap& m, py::handle atid);
/// _DeliveryRetryMap(maxRetry_, map_).
O new_retry_map(py::handle maxRetry_, py::handle map_);
void bind_retry_map(py::handle scope);

/// _DispBackLogItem: one undelivered message with the targets still to be served.
struct BacklogItem : bt2::AbsSlotsObject {
    O rm = py::none(), m = py::none(), at = py::none(), bC = py::none(), bX = py::none(), uid = py::none(),
      dm = py::none(), dp = py::none(), cb = py::none();
    /// A target still to serve, with its receiver's task id as it came into the backlog (None
    /// when not known: the id a give-up is counted for once the target's agent no longer answers
    /// it) and the seed of its receiver's retry count.
    struct Tgt {
        O t, atid;
        int seed = 0;
    };
    /// The targets still to serve, in order. While `at` holds a container that Python code has
    /// seen (given to the item or read from it), that container is what the item holds and this
    /// follows it (sync_targets); otherwise this alone, and `at` is None.
    std::vector<Tgt> tg;
    /// The retry map (`rm`) is still to be made from the targets' seeds, on its first use.
    bool seeded = false;
};

BacklogItem& ipart(py::handle self);
/// The targets as the container Python code has seen holds them now.
void sync_targets(BacklogItem& it);
/// Cleans up `item` in C++ when it keeps _DispBackLogItem's own _CleanUp and holds nothing that
/// would be asked by name (no message built, no retry map, targets in no container but a list):
/// no Python code runs then. False, untouched, for any other.
bool item_clean_up_in_cpp(py::handle item);
/// The targets after a retry: `kept`, when `changed` (else they are the ones held before).
void keep_targets(BacklogItem& it, std::vector<BacklogItem::Tgt>&& kept, bool changed);
/// Hands the backlog item `item` (one reference, left null when taken) back for the next
/// new_backlog_item: kept when it is of exactly the class, cleaned up, and nothing else holds it;
/// else left as it is (freed with its last reference).
void give_back_item(O& item);
/// An empty list of targets, with the room that a backlog item left where there is one: the
/// targets of a message that wait are gathered in it for new_backlog_item.
std::vector<BacklogItem::Tgt> spare_targets();
/// _DispBackLogItem(...) for the targets `tg` (taken; `tg` may get the room of a kept item), its
/// C++ part in `part`.
O new_backlog_item(py::handle bX, py::handle uid, py::handle dump, std::vector<BacklogItem::Tgt>&& tg, py::handle pld,
                   py::handle bC, py::handle des, BacklogItem*& part);
/// The item's message, rebuilt from its dumps at the first use (None when it cannot be had).
O item_message(py::handle self);
/// The agent task id of a target's dispatch agent (None without agent).
O target_atid(py::handle t);
/// The task id of the receiver of the target `e`: its agent's, else the one it had when it
/// came into the backlog (none when neither is known).
O known_atid(const BacklogItem::Tgt& e);
void bind_item(py::handle scope);

// ---------------------------------------------------------------------------------------
// The dispatcher (the main unit)

/// The dispatcher's six fields (None until the construction sets them, again after clean-up).
struct SvcDispatcher : acoreservice::AbsFwService {
    O p = py::none(), ma = py::none(), md = py::none(), iq = py::none(), tr = py::none(), iam = py::none();

    /// Events of one kind for one receiver, reported as one line with their count when the
    /// episode ends.
    struct Episode {
        long long n = 0;
        int why = kLostIrresponsive;
        Clock::time_point first{}, last{};
    };
    /// Per receiving agent (by task id), under __md: when its last refusal was counted as a
    /// failed delivery, the accepted messages given up in the current loss episode, the sends
    /// refused in the current back-pressure episode and the sends refused because no task has
    /// the id (the receiver ended).
    struct Track {
        bool counting = false;  ///< a refusal was counted and no delivery came since
        Clock::time_point counted{};
        Episode lost, refused, gone;
        bool idle() const { return !counting && lost.n == 0 && refused.n == 0 && gone.n == 0; }
    };
    std::unordered_map<long long, Track> track;
    /// Under __md: how many receivers of `track` have a back-pressure episode open (refused.n > 0),
    /// so that an accepted send looks for one only while there is one.
    long long refusals_open = 0;
    bool backlog_full_warned = false;  ///< the backlog-full warning of this episode was given
    bool reports_ended = false;        ///< under __md: the run's last reports were made (its end)
    /// The delivery pass under way (DataPass), its levels the passes nested on its thread (a send
    /// made by a member asked within one).
    Turn pass_turn{lockorder::Rank::disp_pass};
    /// The give-up of the backlog at the dispatcher's run end, left to the end of the pass that
    /// another thread had under way then (that thread may be waiting for the run's end itself).
    bool backlog_give_up_due = false;
};

/// How a pass that finds another thread's pass under way goes on.
enum class PassWait {
    kUntilFree,    ///< waits for its end
    kWhileOpen,    ///< waits while the dispatcher's gate stays open; unclaimed once it is closed
    kLeaveGiveUp,  ///< waits not: leaves the backlog's give-up to that pass's end, unclaimed
};

/// The calling thread's open LinesLater scopes, and whether lines wait for the outermost one's end
/// (initial-exec: every delivery pass opens one).
extern thread_local int t_line_scopes __attribute__((tls_model("initial-exec")));
extern thread_local bool t_lines_waiting __attribute__((tls_model("initial-exec")));
/// Makes the lines waiting for the end of the thread's outermost LinesLater scope, in order.
[[gnu::noinline]] void make_waiting_lines();

/// A scope of the calling thread whose dispatcher log lines wait (the episode reports and every
/// other line of the dispatcher's units): they are made, in the order they were made, when the
/// thread's outermost such scope ends. A delivery pass is one, which ends after the pass's claim
/// (a log line allocates and may run Python code: a collection's __del__ may make public calls,
/// which must meet neither __md held nor a pass that keeps other threads waiting). A caller that
/// takes __md itself outside a pass declares one before its hold.
class LinesLater {
public:
    LinesLater() { ++t_line_scopes; }
    ~LinesLater() {
        if (--t_line_scopes == 0 && t_lines_waiting) make_waiting_lines();
    }
    LinesLater(const LinesLater&) = delete;
    LinesLater& operator=(const LinesLater&) = delete;
};

/// A delivery pass of the dispatcher `d` (a send's delivery, a retry cycle, the run's last
/// give-ups): the pass turn (SvcDispatcher::pass_turn) claimed under __md, and __md given back at once
/// (with no pass under way and a take and give of __md that would be the mutex's own, made at once,
/// claimed without them: they would change nothing); a pass that another thread has under way is
/// waited for first, holding no lock. The claim keeps
/// every other pass out until the pass ends: the backlog, the pending-agents list and the
/// irresponsive-agents map are the pass's alone, so that the look at the messages waiting for a
/// receiver, the push and the backlog entry stay one step (each sender's order is kept) while the
/// members asked by name on the way (targets, agents, messages, the backlog's queue and items)
/// run with no dispatcher lock held. __md itself is held only over the steps that count the
/// receivers' episodes (EpisodesHeld), which a receiver's end and a send to no task count too,
/// without a pass. A pass made on the thread of the pass under way (a send made by a member that
/// pass asks) goes into it. A public call made within a pass (by a member it asks, or a
/// collection's __del__) may wait for another thread that waits for the pass: the dispatcher's
/// run end (its retry cycle and its last give-ups) therefore never waits for another thread's
/// pass once its gate is closed (PassWait).
class DataPass {
public:
    explicit DataPass(SvcDispatcher& d, PassWait how = PassWait::kUntilFree);
    ~DataPass();
    DataPass(const DataPass&) = delete;
    DataPass& operator=(const DataPass&) = delete;
    /// Whether the pass is claimed (false: the dispatcher's __md is cleaned up).
    bool claimed() const { return claim_.claimed(); }
    /// Claimed with __md taken at once and no pass waited for: no Python code ran.
    bool taken_at_once() const { return at_once_; }

private:
    friend class EpisodesHeld;
    /// The backlog's give-up left to this pass, made once its lines are made (last of all).
    struct GiveUpAfter {
        SvcDispatcher* d = nullptr;
        ~GiveUpAfter();
    } give_up_after_;
    LinesLater lines_;  ///< ended after the claim is over
    TurnClaim claim_;   ///< the pass's level of the dispatcher's pass turn
    SvcDispatcher& d_;
    py::object md_;
    std::optional<lockresb::ResourceHold> hold_;  ///< __md, while an EpisodesHeld holds it
    DataPass* outer_ = nullptr;                   ///< the pass this one went into, or null
    bool at_once_ = false;
};

/// __md held over a step that counts the receivers' episodes (`track` and what goes with it): taken
/// for the scope by the calling thread's pass; nothing without a pass (the caller holds __md) or
/// within one already held. Such a step runs no Python code (task ids are turned into keys before
/// it); the reports it makes wait for the end of the pass, or of the holder's LinesLater scope.
class EpisodesHeld {
public:
    EpisodesHeld();
    ~EpisodesHeld();
    EpisodesHeld(const EpisodesHeld&) = delete;
    EpisodesHeld& operator=(const EpisodesHeld&) = delete;

private:
    DataPass* pass_ = nullptr;
};

SvcDispatcher& dpart(py::handle self);
bool running(const SvcDispatcher& d);
/// hpDrsAA of the relay: the lifecycle manager engaged the service (or the engagement expired).
bool relay_pending(const SvcDispatcher& d);
/// Whether the dispatcher may go on delivering (running, relay not engaged).
bool gate_open(const SvcDispatcher& d);
long long tid_key(py::handle atid);
/// A refused push to an operating agent, counted as a failed delivery when due: whether the
/// agent is (now) irresponsive.
bool count_refusal(SvcDispatcher& d, RetryMap& irr, py::handle atid);
/// Reports the episodes that ended (all of them with `all`); forgets agents with nothing left.
void report_losses(SvcDispatcher& d, bool all);
/// An accepted message that will not reach agent `atid`: counted for its episode's report and
/// for the shutdown summary.
void give_up(SvcDispatcher& d, py::handle atid, int why, long long n = 1);
/// The agent took a message: its failures are forgotten and a loss episode of it ends.
void took_message(SvcDispatcher& d, RetryMap& irr, py::handle atid);
/// The agent is no longer operating: its failures are forgotten (its losses stay to report).
void forget_agent(SvcDispatcher& d, RetryMap& irr, py::handle atid);

enum Fate { kAborted, kRefused, kDelivered };
/// The agent's _PushMessage, positional message, dumps, keywords for the rest. An agent asked by
/// name is given the dump's bytes: `dump` is replaced by them, so that they are made once for all
/// the receivers of a message.
O push(py::handle agent, py::handle msg, O& dump, py::handle pld, py::handle bC, py::handle des, py::handle cb);
/// An execution command as the delivery reads it: Abort, NOK (Stop or Cancel) or OK.
Fate fate_of(py::handle res);
/// Task ids as text, joined with the shared separator.
O tid_list_text(const std::vector<O>& ids);

// ---------------------------------------------------------------------------------------
// The retry-cycle unit (svcdisp/retrycycle.cpp)

/// _RunExecutable: one retry cycle of the backlog.
O run_executable(py::handle self);

}  // namespace rv::svcdisp::internal
