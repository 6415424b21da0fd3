// Dispatcher service: the backlog retry cycle (the dispatcher's run executable). Every 20 ms the
// dispatcher takes the messages waiting in its backlog out, oldest first, tries each of them
// again for the targets still to be served and puts it back with the ones that still wait.
#include <algorithm>
#include <utility>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispcatalog.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessage.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corequeue.hpp"
#include "rv/sync.hpp"

namespace rv::svcdisp::internal {
namespace {

using Hold = lockresb::ResourceHold;

/// Whether a dump is taken as it is: a byte string, or no bytes-like object at all (no copy, so
/// no code of its own runs).
bool taken_as_is(py::handle b) { return PyBytes_CheckExact(b.ptr()) || !PyObject_CheckBuffer(b.ptr()); }

/// A plain byte string of a bytes-like dump (bytes themselves unchanged).
O plain_bytes(py::handle b) {
    if (taken_as_is(b)) return py::reinterpret_borrow<O>(b);
    PyObject* r = PyBytes_FromObject(b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}

/// Oldest message first: by the magnitude of the unique number (framework messages have
/// negative numbers), stable for equal ones, as the receivers order their queues. Numbers that
/// are machine integers are compared in C++ (a backlog taken in order stays as it is); any
/// other by the host's comparison.
void sort_oldest_first(std::vector<O>& items) {
    std::vector<std::pair<unsigned long long, size_t>> keys;
    keys.reserve(items.size());
    bool plain = true, sorted = true;
    for (size_t k = 0; plain && k < items.size(); ++k) {
        PyObject* uid = ipart(items[k]).uid.ptr();
        unsigned long long key = 0;
        if (uid != Py_None) {
            int overflow = 0;
            const long long v = PyLong_CheckExact(uid) ? PyLong_AsLongLongAndOverflow(uid, &overflow) : 0;
            if (!PyLong_CheckExact(uid) || overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                plain = false;
                break;
            }
            key = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        }
        if (!keys.empty() && key < keys.back().first) sorted = false;
        keys.emplace_back(key, k);
    }
    if (plain) {
        if (sorted) return;
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<O> out;
        out.reserve(items.size());
        for (const auto& kv : keys) out.push_back(std::move(items[kv.second]));
        items = std::move(out);
        return;
    }
    std::vector<std::pair<O, O>> keyed;
    keyed.reserve(items.size());
    for (O& it : items) {
        O uid = ipart(it).uid;
        O key = uid.is_none() ? O(py::int_(0)) : py::reinterpret_steal<O>(PyNumber_Absolute(uid.ptr()));
        if (!key) throw py::error_already_set();
        keyed.emplace_back(std::move(key), std::move(it));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const std::pair<O, O>& a, const std::pair<O, O>& b) {
        return compare(a.first, b.first, Py_LT);
    });
    for (size_t k = 0; k < keyed.size(); ++k) items[k] = std::move(keyed[k].second);
}

bool listed(const std::vector<O>& ids, py::handle x) {
    for (const O& id : ids)
        if (id.is(x) || compare(id, x, Py_EQ)) return true;
    return false;
}

/// The header of an item's message, for a report (None when it cannot be rebuilt). Where the
/// message is not built yet and its payload class serialised the payload itself, the header's
/// text from the message restored without the payload: a report of the cycle runs none of the
/// application's code.
O header_of(py::handle item) {
    const BacklogItem& it = ipart(item);
    const bool bare = it.m.is_none() && !it.uid.is_none() && truth(it.bC);
    O msg = bare ? deserialize_msg(it.bX, it.uid, it.dm, py::none(), py::none(), py::none()) : item_message(item);
    if (msg.is_none()) return py::none();
    coremessage::Parts mp;
    O hdr = xmsgcoreimpl::exact_parts(msg, mp) ? py::reinterpret_borrow<O>(mp.header) : get(msg, NM("header"));
    if (!bare) return hdr;
    O text = py::str(hdr);
    bt2::clean_up(msg);
    return text;
}

/// What became of a target of an item in this cycle.
enum Keep : char { kDropped, kRetry, kHeld };

/// One retry cycle of the backlog, a pass of its own (DataPass).
class RetryCycle {
public:
    RetryCycle(SvcDispatcher& d, O iq, O p, RetryMap& irr) : d_(d), iq_(std::move(iq)), p_(std::move(p)), irr_(irr) {
        if (PyList_CheckExact(p_.ptr())) p_start_ = PyList_GET_SIZE(p_.ptr());
    }
    /// The items this cycle cleaned up, and that nothing else holds, serve the next ones made.
    ~RetryCycle() {
        item_ = py::handle();
        for (O& it : items_) give_back_item(it);
    }
    RetryCycle(const RetryCycle&) = delete;
    RetryCycle& operator=(const RetryCycle&) = delete;

    /// Takes up to `n` items out of the backlog, oldest first: false when there was none.
    bool take(long long n) {
        items_.reserve(static_cast<size_t>(n));
        if (corequeue::is_exact(iq_)) {
            // An exact queue gives them all at once: as many pops in a row, the mutex taken once.
            py::list got;
            corequeue::pop_nowait_into(iq_, static_cast<size_t>(n), got);
            for (py::handle it : got) items_.push_back(py::reinterpret_borrow<O>(it));
        } else {
            for (long long i = 0; i < n; ++i) {
                O it = meth(iq_, NM("PopNowait"));
                if (it.is_none()) break;
                items_.push_back(std::move(it));
            }
        }
        if (items_.empty()) return false;
        sort_oldest_first(items_);
        return true;
    }

    /// Tries every item in turn and leaves the pending-agents list as the cycle found it: false
    /// when the cycle was cut short right after a push (the gate closed then). The gate is asked
    /// right before each push and right after it.
    bool run() {
        for (size_t i = 0; i < items_.size(); ++i) {
            if (!retry_item(i)) {
                close();
                return closed_before_push_;
            }
        }
        close();
        return true;
    }

private:
    void add_agent(py::handle atid) {
        if (!atid.is_none() && !listed(pending_agents_, atid)) {
            pending_agents_.push_back(py::reinterpret_borrow<O>(atid));
        }
    }

    /// Puts an item back into the backlog with its targets, whose receivers are `ids` (cleaned
    /// up, with the warning, when the queue refuses it); its agents then still have messages
    /// waiting. True when it is back in the backlog.
    bool put_back(py::handle item, const std::vector<O>& ids) {
        if (ipart(item).tg.empty()) {
            bt2::clean_up(item);
            return false;
        }
        if (!queue_push(iq_, item)) {
            log_warn(text(tid::eLogMsg_SvcDispatcher_TID_003)
                         .attr("format")(queue_size(iq_), tid_list_text(ids), header_of(item)));
            bt2::clean_up(item);
            return false;
        }
        for (const O& id : ids) add_agent(id);
        return true;
    }

    /// The cycle was cut short: what was taken out and not handled goes back, untouched.
    void put_back_from(size_t from) {
        for (size_t j = from; j < items_.size(); ++j) {
            BacklogItem& it = ipart(items_[j]);
            sync_targets(it);
            std::vector<O> ids;
            for (const auto& e : it.tg) ids.push_back(target_atid(e.t));
            put_back(items_[j], ids);
        }
    }

    /// The pending-agents list: left as it is when it holds these agents already. The agents that a
    /// send made within this pass (by a member it asked) appended to it stay in it.
    void close() {
        if (PyList_CheckExact(p_.ptr()))
            for (Py_ssize_t k = p_start_; k < PyList_GET_SIZE(p_.ptr()); ++k) add_agent(PyList_GET_ITEM(p_.ptr(), k));
        if (PyList_CheckExact(p_.ptr()) &&
            PyList_GET_SIZE(p_.ptr()) == static_cast<Py_ssize_t>(pending_agents_.size())) {
            bool same = true;
            for (size_t k = 0; same && k < pending_agents_.size(); ++k)
                same = PyList_GET_ITEM(p_.ptr(), static_cast<Py_ssize_t>(k)) == pending_agents_[k].ptr();
            if (same) return;
        }
        meth(p_, NM("clear"));
        for (const O& id : pending_agents_) meth(p_, NM("append"), id);
    }

    /// The targets kept among the first `upto` of the item (their receivers appended to `ids_`):
    /// those to retry, then those held, each in their order. `changed` when that is not the order
    /// they had or one of them is no longer among them; all of them unchanged are moved back.
    std::vector<BacklogItem::Tgt> kept_targets(size_t upto, bool& changed) {
        const size_t nt = targets_.size();
        changed = false;
        bool held_seen = false;
        for (size_t j = 0; j < upto; ++j) {
            if (fate_[j] == kDropped || (fate_[j] == kRetry && held_seen)) changed = true;
            if (fate_[j] == kHeld) held_seen = true;
        }
        std::vector<BacklogItem::Tgt> kept;
        if (!changed && upto == nt) {
            for (size_t j = 0; j < nt; ++j) ids_.push_back(atids_[j]);
            kept = std::move(targets_);
            return kept;
        }
        changed = true;
        for (char f : {kRetry, kHeld})
            for (size_t j = 0; j < upto; ++j)
                if (fate_[j] == f) {
                    kept.push_back(targets_[j]);
                    ids_.push_back(atids_[j]);
                }
        return kept;
    }

    /// The message of the item being tried, rebuilt only for a receiver that is not served by
    /// the runnable core's own push (which takes the unique id and kind the item holds) and for
    /// reports; None when it cannot be had. A payload's own deserialiser runs here, as application
    /// code, with __md given back: the cycle's claim of the pass keeps the other passes out from
    /// the first item taken to the last put back (the backlog's order).
    O message() {
        if (unbuilt_) return py::none();
        O msg = item_message(item_);
        unbuilt_ = msg.is_none();
        return msg;
    }

    /// Tries the item `i` for each of its targets and puts it back with the ones that still wait
    /// (cleaned up when none does): false when the gate was found closed at a push (the item and
    /// the rest of the backlog are back then).
    bool retry_item(size_t i) {
        item_ = items_[i];
        BacklogItem& it = ipart(item_);
        if (it.uid.is_none()) {
            bt2::clean_up(item_);  // cleaned up already: nothing can be delivered
            return true;
        }
        sync_targets(it);
        unbuilt_ = false;
        // Both dumps as plain byte strings, the payload in every mode as dispatch handed it.
        dump_ = plain_bytes(it.dm);
        pld_ = truth(it.bC) ? plain_bytes(it.dp) : it.dp;
        bC_ = it.bC, des_ = it.cb, uid_ = it.uid, qvx_ = it.bX;
        targets_.clear();
        targets_.swap(it.tg);  // the item keeps the room of the targets tried before
        const size_t nt = targets_.size();
        atids_.clear();
        atids_.resize(nt);
        fate_.clear();
        fate_.resize(nt, kDropped);
        kept_n_ = 0;
        ids_.clear();
        for (size_t k = 0; k < nt; ++k)
            if (!serve_target(k)) {
                put_back_cut_short(it, i, k);
                return false;
            }
        // A target stays in the backlog while its agent operates and is not irresponsive: the
        // item's own count of tries gives nobody up (a receiver that keeps taking messages may
        // need many tries during a long burst).
        bool changed = true;
        std::vector<BacklogItem::Tgt> kept;
        if (kept_n_ > 0) kept = kept_targets(nt, changed);  // none kept: nothing to gather
        if (kept.empty()) {
            // an item whose message was never built is cleaned up in C++ where it can be
            if (!(it.m.is_none() && item_clean_up_in_cpp(item_))) bt2::clean_up(item_);
            return true;
        }
        keep_targets(it, std::move(kept), changed);
        put_back(item_, ids_);
        return true;
    }

    /// Tries target `k` of the item: false when the gate was found closed at its push (its fate
    /// is then in `cut_fate_`; refused when the gate closed before the push).
    bool serve_target(size_t k) {
        py::handle t = targets_[k].t;
        // A target that keeps _DispatchTarget's own members is read in C++ (its validity asks
        // whether its agent operates); any other by name.
        O agent, cbk, atid;
        bool t_valid = true;
        const bool native_t = read_checked(t, agent, cbk, atid, t_valid);
        if (atid.is_none()) {
            // A receiver known from the message's dispatch no longer takes messages.
            O known = known_atid(targets_[k]);
            if (!known.is_none()) {
                give_up(d_, known, kLostNotOperating);
                forget_agent(d_, irr_, known);
            } else {
                log_warn(text(tid::eLogMsg_SvcDispatcher_TID_005).attr("format")(header_of(item_)));
            }
            return true;
        }
        if (!(native_t && t_valid) && !runnablecore::agent_operating(agent)) {
            give_up(d_, atid, kLostNotOperating);
            forget_agent(d_, irr_, atid);
            return true;
        }
        if (map_is_threshold_reached(irr_, atid)) {
            give_up(d_, atid, kLostIrresponsive);
            return true;
        }
        atids_[k] = atid;
        if (listed(refused_now_, atid)) {
            // The agent refused an older message in this cycle: this one must not overtake it.
            // Kept for the next cycle; not a failed delivery.
            fate_[k] = kHeld;
            ++kept_n_;
            return true;
        }
        if (!gate_open(d_)) {
            cut_fate_ = kRefused;  // not pushed: it goes back with the rest
            cut_atid_ = std::move(atid);
            closed_before_push_ = true;
            return false;
        }
        // The gate was found open right before the push, and is asked again after it.
        O res;
        if (runnablecore::keeps_own_push(agent)) {
            // No Python code ran since the target was read in C++: its callback is current.
            const O cb = native_t ? cbk : callback_now(t, native_t, cbk);
            res = runnablecore::push_parts(agent, uid_, qvx_, dump_, pld_, bC_, des_, cb);
        } else {
            O msg = message();
            if (msg.is_none()) return true;  // reported: this receiver cannot be given it
            res = push(agent, msg, dump_, pld_, bC_, des_, callback_now(t, native_t, cbk));
        }
        const Fate f = fate_of(res);
        if (!gate_open(d_)) {
            cut_fate_ = f;
            cut_atid_ = std::move(atid);
            return false;
        }
        count_push(f, agent, atid, k);
        return true;
    }

    /// Reads the target `t` (serve_target): whether it was read in C++.
    bool read_checked(py::handle t, O& agent, O& cbk, O& atid, bool& t_valid) {
        const bool native_t = read_target(t, agent, cbk, t_valid);
        O own_atid = t_valid ? runnablecore::own_agent_task_id(agent) : O();
        atid = own_atid ? own_atid : t_valid ? runnablecore::agent_task_id(agent) : O(py::none());
        return native_t;
    }

    /// The answer `f` of the push of target `k` to `agent` (task id `atid`), counted.
    void count_push(Fate f, py::handle agent, py::handle atid, size_t k) {
        if (f == kAborted) {
            map_update(irr_, atid, true);
            give_up(d_, atid, kLostNotOperating);
        } else if (f == kRefused) {
            if (!runnablecore::agent_operating(agent)) {
                map_update(irr_, atid, true);
                give_up(d_, atid, kLostNotOperating);
            } else if (!count_refusal(d_, irr_, atid)) {
                fate_[k] = kRetry;
                ++kept_n_;
                refused_now_.push_back(py::reinterpret_borrow<O>(atid));
            } else {
                give_up(d_, atid, kLostIrresponsive);
            }
        } else {
            took_message(d_, irr_, atid);
        }
    }

    /// Cut short right after the push of target `k` of item `i`: the item goes back with what is
    /// still to be served (this target too when it refused), the rest of the backlog as well.
    void put_back_cut_short(BacklogItem& it, size_t i, size_t k) {
        const size_t nt = targets_.size();
        std::vector<BacklogItem::Tgt> rest;
        std::vector<O> rest_ids;
        if (cut_fate_ == kRefused) {
            rest.push_back(targets_[k]);
            rest_ids.push_back(cut_atid_);
        }
        for (size_t j = k + 1; j < nt; ++j) {
            rest.push_back(targets_[j]);
            rest_ids.push_back(target_atid(targets_[j].t));
        }
        bool changed;
        std::vector<BacklogItem::Tgt> left = kept_targets(k, changed);
        for (size_t j = 0; j < rest.size(); ++j) {
            left.push_back(std::move(rest[j]));
            ids_.push_back(std::move(rest_ids[j]));
        }
        keep_targets(it, std::move(left), true);
        put_back(item_, ids_);
        put_back_from(i + 1);
    }

    SvcDispatcher& d_;
    O iq_, p_;
    RetryMap& irr_;
    std::vector<O> items_;
    std::vector<O> pending_agents_;  // agents with messages still waiting, in order
    Py_ssize_t p_start_ = 0;         // the pending-agents list's length when the pass took the backlog
    std::vector<O> refused_now_;     // agents that refused a message in this cycle

    // The item being tried (storage kept from item to item): its message's parts, each target's
    // receiver and what became of it, the receivers of the targets kept.
    py::handle item_;
    bool unbuilt_ = false;             // its message cannot be had
    bool closed_before_push_ = false;  // the cycle ended at a gate found closed before a push
    O dump_, pld_, bC_, des_, uid_, qvx_;
    std::vector<BacklogItem::Tgt> targets_;
    std::vector<O> atids_, ids_;
    std::vector<char> fate_;
    size_t kept_n_ = 0;  // the targets whose fate is to stay in the backlog
    Fate cut_fate_ = kDelivered;
    O cut_atid_;
};

}  // namespace

O run_executable(py::handle self) {
    SvcDispatcher& d = dpart(self);
    const O F = py::bool_(false);
    if (!running(d)) return F;
    if (relay_pending(d)) {
        {
            const LinesLater later;
            Hold hd(d.md);
            if (hd.held()) report_losses(d, true);
        }
        if (!is(d.ssm, NM("hpDrsAB"))) meth(d.ssm, NM("_HMDrsBA"));
        return F;
    }
    O tr = d.tr;
    if (tr.is_none()) return F;
    meth(tr, NM("_DropInvalidTargets"));

    // The cycle is a pass: it runs with __md given back (the receivers' episodes aside). It waits
    // for another thread's pass only while the gate stays open: the dispatcher's run may have to
    // end for that pass to end (a public call made within it may wait for the run's end).
    DataPass hd(d, PassWait::kWhileOpen);
    O iq = d.iq, p = d.p, iam = d.iam;
    if (!hd.claimed() || iq.is_none() || p.is_none() || iam.is_none()) return F;
    const long long n = py::int_(queue_size(iq));
    if (n < 1) {
        // The pending list is emptied; an empty one of the host's own kind is left as it is.
        if (!PyList_CheckExact(p.ptr()) || PyList_GET_SIZE(p.ptr()) > 0) meth(p, NM("clear"));
        if (!d.track.empty()) report_losses(d, false);
        return py::bool_(running(d));
    }
    RetryCycle cycle(d, iq, p, mpart(iam));
    if (!cycle.take(n)) return py::bool_(running(d));
    if (!cycle.run()) return F;
    report_losses(d, false);
    return py::bool_(running(d));
}

}  // namespace rv::svcdisp::internal
