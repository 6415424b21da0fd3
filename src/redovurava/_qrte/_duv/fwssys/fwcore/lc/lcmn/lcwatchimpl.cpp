// Lifecycle monitor: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl.
//
// _LcMonitorImpl keeps the task load block of every registered task, runs one monitor cycle
// per cycle of the framework main service, gives the lifecycle guard its alive counter and
// holds the state of the coordinated shutdown (one word of _ELcMonStateFlag bits, the
// current shutdown phase, whether the main runnable manages the shutdown), which it mirrors
// in the run-state register and the execution-state history handed to its constructor.
// _TlbSummary is the summary a monitor cycle fills; _LcMonGC the list in which the task
// objects of ended application tasks age before their final clean-up.
//
// Locks: two re-entrant _Mutex objects. `__ma` guards the state word, the phase and the
// managed-by-main-runnable mark, and is taken before the history's and the register's
// locks; `__md` guards the table of load blocks, the main load block and the garbage list,
// and is taken after a task's data mutex (a cease block's mutex is its task's data mutex,
// never taken under `__md`). No operation holds both. Code the application may supply (a
// block's, badge's or task's replaced member) runs with `__md` given back: a registration
// makes the block before it takes the mutex, a cycle passes the blocks read in C++ under it
// and asks the others once it is given back, and the clean-ups of what leaves come after it.
// Every hold is given back on every way out (a fatal report may raise _VSystemExit).
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchimpl.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/timekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskxsheet.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegatedefines.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcreqsvc.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchtlb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"
#include "rv/turn.hpp"

namespace rv::lcwatchimpl {
namespace {

namespace tlb = lcwatchtlb;
using O = py::object;
using H = py::handle;

Kept g_monitor, g_summary, g_flag, g_gc, g_gc_item, g_mutex, g_cease_cls, g_dyn_cls, g_dummy_cls, g_urgent;

O none() { return py::none(); }

/// The (task id, load block) pairs of the table, in its order, as a list of its own: the walk
/// runs Python code and never sees the table change under it.
py::list entries(H tt) {
    PyObject* items = PyDict_Items(tt.ptr());
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

// ---------------------------------------------------------------------------------------
// Garbage list of ended tasks

/// _LcMonGCItem: one object awaiting its clean-up and the number of hand-overs it has aged.
struct GCItem {
    long long a = 0;
    O i = py::none();
};

/// _LcMonGC: the entries, oldest first; none once the list is cleaned up. No lock: the
/// monitor cycle uses it while it holds its data mutex.
struct MonGC {
    O ai = py::none();  // list of _LcMonGCItem
};

constexpr long long kMaxItemAge = 10;

/// The C++ part of an entry: read directly for an entry of exactly _LcMonGCItem (every hand-over
/// reads each entry of the list a few times), cast for anything else.
GCItem& item_of(H o) { return pyinternals::part_of_class<GCItem>(o, g_gc_item); }
long long item_id(H o) { return reinterpret_cast<long long>(o.ptr()); }

O add_item(MonGC& g, H item_, H allIDs_) {
    if (g.ai.is_none()) return none();
    if (PySequence_Contains(allIDs_.ptr(), py::int_(item_id(item_)).ptr()) == 1) return none();
    if (PyErr_Occurred()) throw py::error_already_set();
    O entry = g_gc_item.get()(item_);
    g.ai.cast<py::list>().append(entry);
    return entry;
}

/// Hands `items_` over to the list and ages the entries already there: the objects of the entries
/// that grew too old leave the list and are returned, for their clean-up.
std::vector<O> hand_over_items(MonGC& g, H items_) {
    std::vector<O> out;
    if (g.ai.is_none()) return out;
    py::list ai = g.ai.cast<py::list>();
    py::list ids;
    for (H e : ai) ids.append(py::int_(item_id(item_of(e).i)));
    std::vector<long long> fresh;
    for (H o : items_) {
        O e = add_item(g, o, ids);
        if (!e.is_none()) fresh.push_back(item_id(item_of(e).i));
    }
    // Every entry that was there before this hand-over ages; the oldest leave first.
    std::vector<O> removed;
    py::list older;
    for (H e : ai) {
        const long long id = item_id(item_of(e).i);
        if (std::find(fresh.begin(), fresh.end(), id) == fresh.end()) older.append(e);
    }
    for (H e : older) {
        GCItem& it = item_of(e);
        ++it.a;
        if (it.a > kMaxItemAge) {
            removed.push_back(py::reinterpret_borrow<O>(e));
            ai.attr("remove")(e);
        }
    }
    for (O& e : removed) out.push_back(item_of(e).i);
    return out;
}

void clean_up_items(MonGC& g, H items_) {
    for (O& obj : hand_over_items(g, items_)) obj.attr(NM("CleanUp"))();
}

void bind_gc(py::module_& m) {
    py::class_<GCItem> item(m, "_LcMonGCItem", neutral_state<GCItem>());
    def_init(
        item, [](GCItem& it, O item_) { it.a = 0, it.i = std::move(item_); }, py::arg("item_"));
    item.def_property_readonly("item", [](const GCItem& it) { return it.i; })
        .def_property_readonly("itemID", [](const GCItem& it) { return item_id(it.i); })
        .def_property_readonly("itemAge", [](const GCItem& it) { return it.a; })
        .def("IncAge", [](GCItem& it) { ++it.a; })
        .def(
            "__eq__",
            [](const GCItem& it, H rhs_) {
                if (!py::isinstance(rhs_, g_gc_item.get())) return false;
                return item_id(it.i) == item_id(item_of(rhs_).i);
            },
            py::is_operator(), py::arg("rhs_"))
        .def("__hash__", [](const GCItem& it) { return py::hash(py::int_(item_id(it.i))); });
    g_gc_item.set(item);

    py::class_<MonGC> gc(m, "_LcMonGC", neutral_state<MonGC>());
    def_init(gc, [](MonGC& g) { g.ai = py::list(); });
    gc.attr(mangle("_LcMonGC", "__MAX_ITEM_AGE").c_str()) = kMaxItemAge;
    gc.def_property_readonly(mangle("_LcMonGC", "__ai").c_str(), [](const MonGC& g) { return g.ai; })
        .def("CleanUpItems", &clean_up_items, py::arg("items_"))
        .def("CleanUp",
             [](MonGC& g) {
                 if (g.ai.is_none()) return;
                 O ai = g.ai;
                 g.ai = none();
                 ai.attr("clear")();
             })
        .def("_AddItem", &add_item, py::arg("item_"), py::arg("allIDs_"));
    g_gc.set(gc);
}

// ---------------------------------------------------------------------------------------
// The monitor

/// What the monitor cycle reads of each block, by the block's place in its walk: the addresses
/// that the last walk read (group i: the key, the block and the block's parts), which the next
/// walk prefetches a few blocks ahead of the block it is at (the blocks are cold after a cycle's
/// pause; prefetching all at once would flood the memory system, which drops what it cannot
/// take). Two sets, the last walk's and a spare one that the next walk fills, so that a cycle
/// allocates nothing.
struct MonWalkMemory {
    struct Set {
        std::vector<const void*> at;
        std::vector<std::uint32_t> group;  // group i begins at at[group[i]]; one more entry ends the last
    };
    Set last, spare;
};

/// What the cycle keeps of each registered block, so that a pass looks only at the blocks that
/// have something due: those that noted a change, those asked by name, the ended xtasks (handed
/// to the garbage list each pass), those in life-sign alarm or not measured yet, and those whose
/// span per cycle is shorter than the time since the last pass. Every other block is known to
/// give the same answer as in the last pass: it counts as it counted then, and its life-sign
/// measurements (each within its span) are made up for when it is looked at again.
struct MonRegistry {
    enum Kind : std::uint8_t { kFree, kEvery, kMain, kQuiet, kEnded };
    struct Slot {
        O key = py::none(), block = py::none();
        std::uint64_t seq = 0;                       ///< registration order
        std::uint64_t due = 0;                       ///< the pass that last took it (1-based)
        std::multimap<long long, int>::iterator at;  ///< its place in `waiting` while deferred
        Kind kind = kFree;
        bool deferred = false;  ///< measured, out of alarm, its next measurements within its span
        bool counted = false, xtask = false, running = false;
    };
    std::shared_ptr<lcwatchtlb::ChangeSink> sink = std::make_shared<lcwatchtlb::ChangeSink>();
    std::deque<Slot> slots;                 // a slot stays where it is while a pass runs Python code that adds one
    std::vector<int> free_slots, every;     ///< `every`: looked at in each pass
    std::multimap<long long, int> waiting;  ///< deferred slots by their span per cycle
    long long counts[4] = {0, 0, 0, 0};     ///< of the counted slots: tasks, xtasks, running, running xtasks
    std::uint64_t seq = 0;                  ///< the passes done and the last one's tick are kept in `sink`
    PyObject* registered = nullptr;         ///< the dynamic blocks' monitor at the last pass
    bool off = false;                       ///< the table was handed out: every pass walks it all
    bool busy = false, closing = false;     ///< a pass runs; a close asked meanwhile waits for its end

    void contribute(const Slot& s, int sign) {
        if (!s.counted) return;
        counts[0] += sign;
        if (s.xtask) counts[1] += sign;
        if (s.running) {
            counts[2] += sign;
            if (s.xtask) counts[3] += sign;
        }
    }
    void stop_waiting(Slot& s) {
        if (!s.deferred) return;
        waiting.erase(s.at);
        s.deferred = false;
    }
    /// Makes up the measurements a deferred slot was spared (each within its span, the last at the
    /// last pass), so that its block reads as if it had been measured in every pass. Under the data
    /// mutex: a block whose watch is stopped by name is appended to `owed`, for
    /// lcwatchtlb::settle_owed_stops once the mutex is given back.
    void catch_up(Slot& s, std::vector<O>& owed) {
        if (!s.deferred) return;
        stop_waiting(s);
        lcwatchtlb::tlb_catch_up(s.block, owed);
    }
    int add(H key, H block) {
        int i;
        if (!free_slots.empty()) {
            i = free_slots.back();
            free_slots.pop_back();
        } else {
            i = static_cast<int>(slots.size());
            slots.emplace_back();
        }
        Slot& s = slots[i];
        s = Slot();
        s.key = py::reinterpret_borrow<O>(key), s.block = py::reinterpret_borrow<O>(block);
        s.seq = ++seq;
        s.kind = kEvery;
        lcwatchtlb::link_block(block, sink, i);
        every.push_back(i);
        return i;
    }
    void release(int i) {
        Slot& s = slots[i];
        stop_waiting(s);
        contribute(s, -1);
        s = Slot();
        free_slots.push_back(i);
    }
    /// Gives up tracking: every deferred block is brought up to date first (its stop by name owed,
    /// as catch_up leaves it).
    void close(std::vector<O>& owed) {
        if (off) return;
        if (busy) {
            closing = true;
            return;
        }
        for (Slot& s : slots)
            if (s.kind != kFree) catch_up(s, owed);
        sink->open = false;
        sink->slots.clear();
        slots.clear(), free_slots.clear(), every.clear(), waiting.clear();
        for (long long& c : counts) c = 0;
        off = true;
    }
};

/// _LcMonitorImpl's state. `md` (the data mutex) is also the validity mark: none before the
/// construction and after the owner clean-up. The word `m` is written only under `ma` and
/// read under it by the queries; the cycle and the load blocks' per-report test read it
/// once without the mutex. `ts` is written and read without a lock (one reference).
struct LcMonitorImpl : lcxphase::LcXPhaseDriver {
    O gc = py::none(), ma = py::none(), md = py::none(), tt = py::none(), mt = py::none(), rs = py::none(),
      xh = py::none(), cph = py::none(), ts = py::none();
    std::atomic<int> m{kIdle};
    bool bM = false;
    /// Counts the run-state register's updates built (under `ma`).
    unsigned long long rgen = 0;
    // The cycle's own storage, kept from one cycle to the next so that a cycle allocates nothing:
    // the table's entries while they are walked, and the addresses the last walk read, which the
    // next cycle prefetches (the blocks are cold after a cycle's pause). Used only by the cycle
    // (holding `md`); a nested cycle finds them taken and uses storage of its own.
    std::vector<PyObject*> walk;
    MonWalkMemory seen;
    MonRegistry reg;  ///< used under `md`
    /// The cycle under way with `md` given back, claimed under `md`: another thread's cycle waits
    /// for its end holding no lock.
    Turn cycle_turn{lockorder::Rank::lc_watch_cycle};
    bool invalid() const { return md.is_none(); }
};

// _TlbSummary: the counts of one monitor cycle. A plain value, no lock: one component at a
// time holds it (the framework main service's thread builds and reads it).
struct TlbSummary {
    long long c = 0, nt = 0, nxt = 0, nrt = 0, nrxt = 0;
    O rl = py::none();

    bool differs(const TlbSummary& o) const { return nt != o.nt || nxt != o.nxt || nrt != o.nrt || nrxt != o.nrxt; }
    /// _Update: takes over the counts of `o` when they differ, else counts one unchanged cycle.
    void update(const TlbSummary& o) {
        if (!differs(o)) {
            ++c;
            return;
        }
        c = 0;
        nt = o.nt, nxt = o.nxt, nrt = o.nrt, nrxt = o.nrxt;
    }
};

LcMonitorImpl& mon_of(H self) {
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_monitor.ptr()))
        return *pyinternals::simple_part<LcMonitorImpl>(self.ptr());
    return self.cast<LcMonitorImpl&>();
}

/// Holds the mutex `mx` (a _Mutex) for a scope; the object is kept, so a clean-up meanwhile
/// cannot make the hold give back another mutex.
using Hold = lockresb::ResourceHold;

/// Answers f(monitor) holding `__ma`, or `invalid` when the monitor is not valid.
template <class R, class F>
R with_ma(LcMonitorImpl& w, R invalid, F&& f) {
    if (w.invalid()) return invalid;
    Hold g(w.ma);
    return f(w);
}
bool flag_set(LcMonitorImpl& w, int bits) {
    // The word changes only under the mutex and the GIL: read as it is while nobody else holds
    // the mutex (the cease-mode test of every lifecycle-mode query), under it otherwise.
    if (w.invalid()) return false;
    if (lockresb::mutex_uncontended(w.ma)) return (w.m.load() & bits) != 0;
    return with_ma(w, false, [bits](LcMonitorImpl& x) { return (x.m.load() & bits) != 0; });
}

O flag_value(int word) { return g_flag.get()(word); }

/// The static operations: the class constants, read at each call.
long long constant(const char* name) { return int_value(g_monitor.get().attr(mangle("_LcMonitorImpl", name).c_str())); }

void activate_by_mr(H self, H runPhaseFreqMS_) {
    LcMonitorImpl& w = mon_of(self);
    const bool wanted = PyLong_Check(runPhaseFreqMS_.ptr());
    if (wanted) w.ts = py::reinterpret_borrow<O>(runPhaseFreqMS_);
    if (w.invalid()) return;
    Hold g(w.ma);
    const int word = w.m.load();
    if (((word & kCoordSDByMR) != 0) == wanted) return;
    w.m.store(wanted ? word | kCoordSDByMR : word & ~kCoordSDByMR);
    signal_state_change();
}

/// An update of the run-state register, built under `__ma`. The engine's register (its own
/// _HMLZBC, C++ code) is updated at once, under the mutex, so that it follows the monitor's
/// changes in their order; a register that replaces the update is left to `send_later`.
struct RegisterUpdate {
    O rs = py::none();
    py::dict kw;
    unsigned long long gen = 0;
};

void update_register(LcMonitorImpl& w, py::dict kw, RegisterUpdate& later) {
    ++w.rgen;
    O rs = w.rs;
    if (lcreqsvc::keeps_own_update(rs)) {
        rs.attr(NM("_HMLZBC"))(**kw);
        return;
    }
    later.rs = std::move(rs), later.kw = std::move(kw), later.gen = w.rgen;
}

/// Asks a register that replaces its update by name with `__ma` given back. An update another
/// thread built meanwhile may have reached the register before this one: while one was built
/// over the call, the monitor's current phase is sent again.
void send_later(LcMonitorImpl& w, const O& ma, RegisterUpdate& u) {
    while (!u.rs.is_none()) {
        u.rs.attr(NM("_HMLZBC"))(**u.kw);
        Hold g(ma);
        if (w.invalid() || w.rgen == u.gen) return;
        u.kw = py::dict();
        u.kw["sdPhase_"] = w.cph;
        u.kw["bSDByMR"] = w.bM;
        u.rs = w.rs, u.gen = w.rgen;
    }
}

void enable(H self, H bManagedByMR_) {
    LcMonitorImpl& w = mon_of(self);
    if (w.invalid()) return;
    O ma = w.ma;
    RegisterUpdate later;
    {
        Hold g(ma);
        if (w.m.load() & kCoordSDMode) return;
        const bool activated = (w.m.load() & kCoordSDByMR) != 0;
        bool managed = bManagedByMR_.is_none() ? activated : truth(bManagedByMR_);
        if (!activated && managed) managed = false;
        w.bM = managed;
        if (w.cph.is_none()) w.cph = lcdelegatedefines::sd_request(lcdelegatedefines::kRPreShutdown);
        w.m.store(w.m.load() | kCoordSDMode | kCoordSDRunning);
        signal_state_change();  // wakes the waits for a coordinated shutdown
        py::dict kw;
        kw["bFwssmExpired_"] = true;
        kw["bCsdsEnabled_"] = true;
        kw["sdPhase_"] = w.cph;
        kw["bSDByMR"] = w.bM;
        update_register(w, std::move(kw), later);
        if (activated && !managed) activate_by_mr(self, py::none());
        O xh = w.xh;
        xh.attr(NM("_AddExecutionState"))(lcxphase::xphase(lcxphase::kShutdownPhase), self);
    }
    send_later(w, ma, later);
}

void stop(H self, bool unexpected) {
    LcMonitorImpl& w = mon_of(self);
    if (w.invalid()) return;
    O ma = w.ma;
    RegisterUpdate later;
    {
        Hold g(ma);
        if (!(w.m.load() & kCoordSDRunning)) return;
        w.m.store(w.m.load() & ~kCoordSDRunning);
        signal_state_change();
        if (!unexpected) {
            O xh = w.xh;
            xh.attr(NM("_AddExecutionState"))(lcxphase::xphase(lcxphase::kShutdownPassed), self);
        }
        py::dict kw;
        kw["bCsdsStopped_"] = true;
        update_register(w, std::move(kw), later);
    }
    send_later(w, ma, later);
}

void hmdivcd(H self, H sdPhase_) {
    LcMonitorImpl& w = mon_of(self);
    if (w.invalid()) return;
    O ma = w.ma;
    RegisterUpdate later;
    {
        Hold g(ma);
        if (!w.cph.is_none() && compare(w.cph, sdPhase_, Py_EQ)) return;
        w.cph = py::reinterpret_borrow<O>(sdPhase_);
        signal_state_change();  // wakes the waits for a shutdown phase
        py::dict kw;
        kw["sdPhase_"] = w.cph;
        kw["bSDByMR"] = w.bM;
        update_register(w, std::move(kw), later);
    }
    send_later(w, ma, later);
}

/// _GetAliveCounter's three values: none, none, none for an invalid monitor or one without the
/// main task's block. The block is read under the data mutex, its counters once it is given back:
/// a cease block's counter is read under its task's data mutex, which stands before the monitor's,
/// and a block's members may be the application's.
void alive_values(LcMonitorImpl& w, O& enabled_, O& phase_, O& counter_) {
    enabled_ = phase_ = counter_ = none();
    if (w.invalid()) return;
    O phase;
    bool enabled;
    {
        O ma = w.ma;
        Hold g(ma);
        phase = w.cph;
        enabled = (w.m.load() & kCoordSDMode) != 0;
    }
    if (w.invalid()) return;
    O main;
    {
        O md = w.md;
        Hold g(md);
        main = w.mt;
    }
    if (main.is_none()) return;
    O cease = tlb::tlb_cease(main);
    counter_ = enabled && !cease.is_none() ? getattr_or_none(cease, NM("ceaseAliveCounter"))
                                           : getattr_or_none(main, NM("aliveCounter"));
    enabled_ = py::bool_(enabled);
    phase_ = phase;
}

py::tuple alive_counter(H self) {
    O enabled, phase, counter;
    alive_values(mon_of(self), enabled, phase, counter);
    return py::make_tuple(enabled, phase, counter);
}

/// The monitor's table entries as a list of its own, read under its data mutex, which is given
/// back before the caller walks them: a block's queries take its task's mutexes, which stand
/// before the monitor's in the lock order.
py::list table_entries(LcMonitorImpl& w) {
    O md = w.md, tt = w.tt;
    Hold g(md);
    return entries(tt);
}

O main_tlb(H self) {
    LcMonitorImpl& w = mon_of(self);
    if (w.invalid()) return none();
    O md = w.md;
    Hold g(md);
    return w.mt;
}

O current_tlb(H self) {
    LcMonitorImpl& w = mon_of(self);
    if (w.invalid()) return none();
    const long long uid = taskkit::cur_thread_uid();
    for (H entry : table_entries(w)) {
        H block = entry.cast<py::tuple>()[1];
        O stat = tlb::tlb_static(block);
        if (stat.is_none() || !is(stat, NM("isValid"))) continue;
        O thread = getattr_or_none(tlb::static_emblem(stat), NM("threadUID"));
        if (!thread.is_none() && PyLong_Check(thread.ptr()) && int_value(thread) == uid)
            return py::reinterpret_borrow<O>(block);
    }
    return none();
}

bool attached_to_fw(H self) {
    O block = current_tlb(self);
    if (block.is_none() || !tlb::tlb_is_valid(block)) return false;
    O cease = tlb::tlb_cease(block);
    if (!cease.is_none() && is(cease, NM("isValid"))) {
        O st = cease.attr(NM("ceaseState"));
        return !(is(st, NM("_isNone")) || is(st, NM("_isDeceased")));
    }
    O dyn = getattr_or_none(block, NM("lcDynamicTLB"));
    if (dyn.is_none() || !is(dyn, NM("isValid"))) return false;
    return !is(getattr_or_none(dyn, NM("taskCondition")), NM("isTerminated"));
}

// --- registration ------------------------------------------------------------------------

/// The reads of a new block's parts by name (out of line: the C++ reads below keep a task's
/// first steps shallow).
[[gnu::noinline]] O badge_uid_by_name(H badge) { return getattr_or_none(badge, NM("dtaskUID")); }
[[gnu::noinline]] bool sheet_valid_by_name(H card) { return is(card, NM("isValid")); }

/// The badge's `dtaskUID` (None where it has none): in C++ for a badge that keeps the engine's own.
O badge_uid(H badge) {
    O uid;
    if (taskemblem::exact_task_uid(badge, uid)) return uid;
    return badge_uid_by_name(badge);
}

/// The execution card's `isValid`: in C++ for a card that keeps the engine's own.
bool sheet_valid(H card) {
    const int v = taskxsheet::exact_valid(card);
    return v >= 0 ? v != 0 : sheet_valid_by_name(card);
}

/// The block filed in the table under `tid` (null where there is none).
PyObject* filed_block(H tt, H tid) {
    PyObject* b = PyDict_GetItemWithError(tt.ptr(), tid.ptr());
    if (!b && PyErr_Occurred()) throw py::error_already_set();
    return b;
}

/// _CreateTLB: the task's block, made and asked with the data mutex given back (its classes, the
/// task's badge and sheet may be the application's), then filed under it: a block that another
/// thread filed meanwhile for the same task holds, and the one made here is cleaned up after.
O create_tlb(H self, H tskInst_, H tskBadg_, H xcard_, H bUTask_) {
    LcMonitorImpl& w = mon_of(self);
    if (w.invalid()) return none();
    if (tskInst_.is_none() || !taskboard::task_valid(tskInst_)) return none();
    if (tskBadg_.is_none()) return none();
    // (an id of an int subclass is filed as its exact int: the table's look-ups under the data
    // mutex then run no hash of the application's)
    O tid = badge_uid(tskBadg_);
    if (tid.is_none()) return none();
    tid = int_key(tid);
    if (xcard_.is_none() || !sheet_valid(xcard_)) return none();
    // The table is written only under the data mutex and the GIL: a block filed already is read as
    // the mutex would show it.
    if (w.invalid()) return none();  // (the questions above may have run the monitor's clean-up)
    if (PyObject* b = filed_block(w.tt, tid)) return py::reinterpret_borrow<O>(b);
    O block = tlb::new_tlb(tskInst_, tskBadg_, xcard_, bUTask_);
    if (!tlb::tlb_is_valid(block)) {
        block.attr(NM("CleanUp"))();
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00418));
        return none();
    }
    const bool main = tlb::static_is_core_main(tlb::tlb_static(block));
    O filed;
    if (!w.invalid()) {
        O md = w.md, tt = w.tt;
        Hold g(md);
        if (!w.invalid()) {
            if (PyObject* b = filed_block(tt, tid)) {
                filed = py::reinterpret_borrow<O>(b);
            } else {
                if (PyDict_SetItem(tt.ptr(), tid.ptr(), block.ptr()) < 0) throw py::error_already_set();
                if (!w.reg.off) w.reg.add(tid, block);
                if (main) w.mt = block;
                return block;
            }
        }
    }
    basetypes2::call_clean_up(block);  // not filed: the monitor was cleaned up, or the task has one
    return filed ? filed : none();
}

/// _CreateCeaseTLB: the task's block is read under the data mutex; its cease block is made and
/// handed to it once the mutex is given back (the block's and the cease block's classes may be
/// the application's, and the cease block's mutex is the task's data mutex).
O create_cease_tlb(H self, H tskID_, H md_, H bEnding_) {
    LcMonitorImpl& w = mon_of(self);
    if (w.invalid()) return none();
    if (!PyLong_Check(tskID_.ptr())) return none();
    if (!py::isinstance(md_, g_mutex.get())) return none();
    const O tid = int_key(tskID_);  // (looked up under the mutex as its exact int)
    O block;
    {
        O md = w.md, tt = w.tt;
        Hold g(md);
        PyObject* b = w.invalid() ? nullptr : filed_block(tt, tid);
        if (!b) return none();
        block = py::reinterpret_borrow<O>(b);
    }
    if (!tlb::tlb_is_valid(block)) return none();
    O cease = tlb::cease_tlb_type()(tlb::tlb_static(block), md_, bEnding_);
    if (!is(cease, NM("isValid"))) {
        cease.attr(NM("CleanUp"))();
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00419));
        return none();
    }
    block.attr(NM("_SetCeaseTLB"))(cease);
    signal_state_change();  // the wait for the tasks to enter ceasing looks at once
    return cease;
}

// --- the cycle ----------------------------------------------------------------------------

/// The entries of the table `tt` taken for one walk: strong references to its keys and values,
/// in the table's order, in storage reused from cycle to cycle (no object is made); given back
/// on every way out.
struct WalkEntries {
    std::vector<PyObject*>& home;
    std::vector<PyObject*> v;  // key, block, key, block, ...
    WalkEntries(std::vector<PyObject*>& home_, H tt) : home(home_), v(std::move(home_)) {
        v.clear();
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(tt.ptr(), &pos, &key, &value)) {
            Py_INCREF(key), Py_INCREF(value);
            v.push_back(key), v.push_back(value);
        }
    }
    WalkEntries(const WalkEntries&) = delete;
    WalkEntries& operator=(const WalkEntries&) = delete;
    ~WalkEntries() {
        for (PyObject* o : v) Py_DECREF(o);
        v.clear();
        if (home.capacity() < v.capacity()) home = std::move(v);
    }
    std::size_t size() const { return v.size() / 2; }
    H key(std::size_t i) const { return v[2 * i]; }
    H block(std::size_t i) const { return v[2 * i + 1]; }
};

struct WalkAddresses {
    MonWalkMemory& home;
    MonWalkMemory::Set last, now;  // taken from home: a nested cycle finds both empty
    explicit WalkAddresses(MonWalkMemory& home_)
        : home(home_), last(std::move(home_.last)), now(std::move(home_.spare)) {
        now.at.clear(), now.group.clear();
        for (const void* p : last.at) __builtin_prefetch(p, 1, 3);
    }
    ~WalkAddresses() {
        if (!now.group.empty()) now.group.push_back(static_cast<std::uint32_t>(now.at.size()));
        home.last = std::move(now);
        home.spare = std::move(last);
    }
    std::size_t groups() const { return last.group.empty() ? 0 : last.group.size() - 1; }
    /// At block i of this walk: prefetches ahead, then notes what block i reads.
    void at_block(std::size_t, H key, H block) {
        now.group.push_back(static_cast<std::uint32_t>(now.at.size()));
        now.at.push_back(key.ptr());
        tlb::tlb_cycle_addresses(block, now.at);  // the block itself first
    }
};

// The members of _TlbSummary that the monitor's update stands in for when it fills the engine's
// own summary in C++.
enum SummaryMember { kSummaryUpdate, kSummaryReport };
NativeMembers g_summary_members("_TlbSummary", {"_Update", "lifeSignAlarmReport"}, NativeMembers::Classes::exact);

/// The C++ part of `sum` when it is exactly a _TlbSummary that keeps its own _Update and
/// lifeSignAlarmReport; null otherwise (filled by name).
TlbSummary* own_summary(H sum) {
    return g_summary_members.native<TlbSummary>(
        sum, NativeMembers::bit(kSummaryUpdate) | NativeMembers::bit(kSummaryReport));
}

const Kept& summary_name(int i) {
    static const Kept names[] = {Kept::interned("numTasks"), Kept::interned("numXTasks"),
                                 Kept::interned("numRunningTasks"), Kept::interned("numRunningXTasks")};
    return names[i];
}

/// What one pass found of one block.
struct BlockPass {
    bool removed = false, main = false, ended = false, counted = false, xtask = false, running = false;
    bool trackable = false, measured = false;
    long long span = 0, counter = 0;
    O task;  ///< the task object of an ended xtask while it is valid, for the garbage list
};

/// One pass's steps for one block, in the order the pass asks them: dropped when invalid or
/// cleaned up; the main task's block left alone; an ended xtask's task object kept for the garbage
/// list; any other block's life-sign update (in C++ for a trackable block when `tracking`), then
/// its running state when the pass counts or tracks it.
BlockPass pass_block(H block, bool counting, bool tracking, O& report) {
    BlockPass r;
    if (!tlb::tlb_is_valid(block) || tlb::tlb_is_cleaned_up(block)) {
        r.removed = true;
        return r;
    }
    O stat = tlb::tlb_static(block);
    if (tlb::static_is_core_main(stat)) {
        r.main = true;
        return r;
    }
    r.xtask = tlb::static_is_xtask(stat);
    if (tlb::tlb_is_terminated_after_start(block)) {
        r.ended = true;
        if (r.xtask) {
            O task = tlb::tlb_task(block);
            if (!task.is_none() && is(task, NM("isValid"))) r.task = std::move(task);
        }
        return r;
    }
    r.trackable = tracking && tlb::block_trackable(block);
    if (r.trackable)
        r.measured = tlb::tlb_life_sign(block, r.span, r.counter) == 1;  // the report comes back unchanged
    else
        report = tlb::tlb_update(block, false, report);
    r.counted = true;
    if (counting || r.trackable) r.running = tlb::tlb_is_running(block);
    return r;
}

/// A block whose pass runs Python code (lcwatchtlb::pass_reads_in_cpp): passed with the data mutex
/// given back, its answer taken in once the mutex is taken again, where the block still stands as
/// the pass found it (else the next pass looks at it).
struct ByNameBlock {
    O key, block;
    int slot = -1;          ///< its registry slot (-1: found by the walk over the table)
    std::uint64_t seq = 0;  ///< the slot's registration number when the pass took it
    bool asked = false;
    BlockPass r;
    ByNameBlock(O key_, O block_, int slot_ = -1, std::uint64_t seq_ = 0)
        : key(std::move(key_)), block(std::move(block_)), slot(slot_), seq(seq_) {}
};

/// What one cycle gathers. Its references are let go of once the data mutex is given back.
struct CycleFindings {
    O report = py::str(""), ended = none();
    long long counts[4] = {0, 0, 0, 0};
    std::vector<std::pair<O, O>> leaving;  ///< (key, block) of the blocks that leave the table
    std::vector<int> removed_slots;        ///< the registry's slots of those
    std::vector<ByNameBlock> later;
    std::vector<O> owed;       ///< blocks whose catch-up stops by name once the data mutex is given back
    std::exception_ptr error;  ///< raised by a block asked by name: raised again at the cycle's end

    void hand_over(const O& task) {
        if (!task) return;
        if (ended.is_none()) ended = py::list();
        ended.cast<py::list>().append(task);
    }
    /// What the walk over the table takes in of one block.
    void walked(const BlockPass& r, H key, H block, bool counting) {
        if (r.removed) leaving.emplace_back(py::reinterpret_borrow<O>(key), py::reinterpret_borrow<O>(block));
        if (r.ended) hand_over(r.task);
        if (!r.counted || !counting) return;
        ++counts[0];
        if (r.xtask) ++counts[1];
        if (r.running) {
            ++counts[2];
            if (r.xtask) ++counts[3];
        }
    }
};

/// One pass over the blocks that have something due (see MonRegistry): `take` looks at them under
/// the data mutex and leaves those asked by name to the cycle, `settle_later` takes in their
/// answers with the mutex taken again, `finish` ends the pass. The registry counts as busy (a close
/// asked meanwhile waits for the pass's end) from `take` to the end of the pass.
class RegistryPass {
public:
    RegistryPass(MonRegistry& reg, bool counting) : reg_(reg), counting_(counting) {}
    ~RegistryPass() {
        if (busy_) reg_.busy = false;
    }
    RegistryPass(const RegistryPass&) = delete;
    RegistryPass& operator=(const RegistryPass&) = delete;
    /// False, having given up tracking, where the stop watches' clock is replaced: the caller then
    /// walks the whole table.
    bool take(CycleFindings& f) {
        if (!timekit::own_ticks_us(now_us_)) {
            reg_.close(f.owed);
            return false;
        }
        reg_.busy = busy_ = true;
        pass_ = reg_.sink->passes + 1;
        const tlb::PassTerms terms = tlb::pass_terms();
        for (int i : due_slots()) {
            MonRegistry::Slot& s = reg_.slots[i];
            O block = s.block;
            reg_.catch_up(s, f.owed);
            reg_.contribute(s, -1);
            s.counted = false;
            if (!tlb::pass_reads_in_cpp(block, terms)) {
                f.later.emplace_back(s.key, block, i, s.seq);
                continue;
            }
            settle(i, pass_block(block, counting_, true, f.report), f);
        }
        return true;
    }
    /// Takes in the answers of the blocks asked by name (holding the data mutex again): a block not
    /// asked is looked at in the next pass.
    void settle_later(CycleFindings& f) {
        for (const ByNameBlock& b : f.later) {
            if (b.slot < 0) continue;
            MonRegistry::Slot& s = reg_.slots[b.slot];
            if (s.kind == MonRegistry::kFree || s.seq != b.seq) continue;
            reg_.contribute(s, -1);
            s.counted = false;
            if (b.asked) {
                settle(b.slot, b.r, f);
            } else {
                s.kind = MonRegistry::kEvery;
                every_.push_back(b.slot);
            }
        }
    }
    void finish(CycleFindings& f) {
        // Blocks registered while the mutex was given back are looked at in each pass until their first.
        every_.insert(every_.end(), reg_.every.begin(), reg_.every.end());
        reg_.every.swap(every_);
        reg_.sink->passes = pass_;
        reg_.sink->last_us = now_us_;
        for (int k = 0; k < 4; ++k) f.counts[k] = reg_.counts[k];
    }

private:
    /// The slots due in this pass, in registration order; `reg_.every` is left empty for the blocks
    /// registered from now on.
    std::vector<int> due_slots() {
        std::vector<int> due;
        auto take = [&](int i) {
            MonRegistry::Slot& s = reg_.slots[i];
            if (s.kind == MonRegistry::kFree || s.due == pass_) return;
            s.due = pass_;
            due.push_back(i);
        };
        // A change to the classes or to the monitor the dynamic blocks ask: every block is looked at.
        PyObject* registered = tlb::registered_monitor().ptr();
        const bool all = registered != reg_.registered || !tlb::block_classes_own();
        reg_.registered = registered;
        std::vector<int> noted;
        noted.swap(reg_.sink->slots);
        if (all) {
            for (int i = 0; i < static_cast<int>(reg_.slots.size()); ++i) take(i);
        } else {
            for (int i : reg_.every) take(i);
            for (int i : noted)
                if (i < static_cast<int>(reg_.slots.size())) take(i);
            // Deferred blocks whose span (plus the alarm threshold) the time since the last pass reaches.
            const long long since_ms = pass_ == 1 ? 0 : (now_us_ - reg_.sink->last_us) / 1000;
            const long long limit = since_ms - tlb::life_sign_threshold_ms();
            for (auto it = reg_.waiting.begin(); it != reg_.waiting.end() && it->first <= limit; ++it) take(it->second);
        }
        reg_.every.clear();
        std::sort(due.begin(), due.end(), [&](int a, int b) { return reg_.slots[a].seq < reg_.slots[b].seq; });
        return due;
    }
    /// Files what the pass found of the block of slot i.
    void settle(int i, const BlockPass& r, CycleFindings& f) {
        MonRegistry::Slot& s = reg_.slots[i];
        if (r.removed) {
            s.kind = MonRegistry::kQuiet;
            f.removed_slots.push_back(i);
            f.leaving.emplace_back(s.key, s.block);
            return;
        }
        if (r.main || (r.ended && !r.xtask)) {
            s.kind = MonRegistry::kMain;
            return;
        }
        if (r.ended) {
            f.hand_over(r.task);
            s.kind = MonRegistry::kEnded;
            every_.push_back(i);
            return;
        }
        s.counted = true, s.xtask = r.xtask, s.running = r.running;
        reg_.contribute(s, +1);
        if (!r.trackable || (r.measured && r.counter != 0)) {
            s.kind = MonRegistry::kEvery;  // asked by name, or in alarm: measured each pass
            every_.push_back(i);
            return;
        }
        s.kind = MonRegistry::kQuiet;
        if (r.measured) {
            s.deferred = true;
            s.at = reg_.waiting.emplace(r.span, i);
            tlb::tlb_defer(s.block, pass_);
        }
    }

    MonRegistry& reg_;
    bool counting_;
    bool busy_ = false;
    std::uint64_t pass_ = 0;
    long long now_us_ = 0;
    std::vector<int> every_;
};

/// The walk over the whole table (the registry given up): each block whose steps run in C++ is
/// passed at once, the others are left to the cycle. `walk` keeps the entries' references until
/// the cycle has given the data mutex back.
void walk_table(LcMonitorImpl& w, const WalkEntries& walk, bool counting, CycleFindings& f) {
    const tlb::PassTerms terms = tlb::pass_terms();
    WalkAddresses seen(w.seen);
    for (std::size_t i = 0; i < walk.size(); ++i) {
        H key = walk.key(i), block = walk.block(i);
        seen.at_block(i, key, block);
        if (!tlb::pass_reads_in_cpp(block, terms)) {
            f.later.emplace_back(py::reinterpret_borrow<O>(key), py::reinterpret_borrow<O>(block));
            continue;
        }
        f.walked(pass_block(block, counting, false, f.report), key, block, counting);
    }
}

/// Passes the blocks left to be asked by name, in the order the cycle found them, holding no lock
/// of the monitor, after the catch-up stops owed (each block's stop before its measurement). The
/// first error ends the asking (the blocks not asked yet wait for the next pass); the cycle raises
/// it once it has filed what it found.
void ask_by_name(CycleFindings& f, bool counting) {
    f.error = tlb::settle_owed_stops(f.owed);
    if (f.error) return;
    for (ByNameBlock& b : f.later) {
        try {
            b.r = pass_block(b.block, counting, false, f.report);
            b.asked = true;
        } catch (...) {
            f.error = std::current_exception();
            return;
        }
    }
}

/// Takes the data mutex for a cycle (into `g`), waiting holding no lock while another thread's
/// cycle is under way with the mutex given back. False where the monitor is no longer valid, and
/// for a cycle that application code asked from within this thread's cycle (which covers it).
bool take_cycle_turn(LcMonitorImpl& w, const O& md, std::optional<Hold>& g) {
    g.emplace(take_clear_of_turn(w.cycle_turn, [&md] { return Hold(md); }));
    return !w.invalid() && w.cycle_turn.look() == Turn::kFree;
}

/// The table's entry for `key` taken out where it is still `block`: true when it was.
bool take_out(H tt, H key, H block) {
    if (filed_block(tt, key) != block.ptr()) return false;
    if (PyDict_DelItem(tt.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return true;
}

void update(H self, H tlbSum_) {
    LcMonitorImpl& w = mon_of(self);
    if (w.invalid()) return;
    if (w.m.load() & kCoordSDMode) return;  // read once, without the state mutex
    // The engine's own summary is filled in C++ (its fresh counts need no object of their own);
    // any other summary gets a fresh _TlbSummary through its own _Update.
    TlbSummary* own_sum = tlbSum_.is_none() ? nullptr : own_summary(tlbSum_);
    const bool counting = !tlbSum_.is_none();
    O md = w.md, tt = w.tt, gc = w.gc;
    // (declared before the hold: the references they keep are let go of after it)
    CycleFindings f;
    std::optional<WalkEntries> walk;
    std::vector<O> leaving, aged;
    std::optional<Hold> g;
    if (!take_cycle_turn(w, md, g)) return;
    std::optional<RegistryPass> rp;
    if (!w.reg.off) rp.emplace(w.reg, counting);
    if (!rp || !rp->take(f)) {
        rp.reset();
        walk.emplace(w.walk, tt);
        walk_table(w, *walk, counting, f);
    }
    if (!f.later.empty() || !f.owed.empty()) {
        {
            TurnClaim turn(w.cycle_turn);  // (under the data mutex: the cycle's part without it)
            turn.claim();
            g.reset();
            ask_by_name(f, counting);
            g.emplace(md);
        }
        if (w.invalid()) {  // cleaned up meanwhile, its blocks with it
            rp.reset();
            w.reg.close(f.owed);
            g.reset();
            std::exception_ptr stops = tlb::settle_owed_stops(f.owed);
            if (f.error || stops) std::rethrow_exception(f.error ? f.error : stops);
            return;
        }
        if (rp) rp->settle_later(f);
        for (const ByNameBlock& b : f.later)
            if (b.slot < 0 && b.asked && filed_block(tt, b.key) == b.block.ptr())
                f.walked(b.r, b.key, b.block, counting);
    }
    if (rp) {
        rp->finish(f);
        rp.reset();
        if (w.reg.closing) {
            for (int i : f.removed_slots) w.reg.release(i);
            f.removed_slots.clear();
            w.reg.close(f.owed);
        }
    }
    O report = f.report;
    if (!report.is_none() && py::len(report) < 1) report = none();
    if (own_sum) {
        TlbSummary& sum = *own_sum;
        TlbSummary cur;
        cur.nt = f.counts[0], cur.nxt = f.counts[1], cur.nrt = f.counts[2], cur.nrxt = f.counts[3];
        sum.update(cur);
        sum.rl = report;
    }
    for (int i : f.removed_slots)
        if (!w.reg.off) w.reg.release(i);
    // What leaves is cleaned up once the data mutex is given back: a block's and a task's
    // clean-up take the task's mutexes, which stand before the monitor's.
    for (const auto& [key, block] : f.leaving)
        if (take_out(tt, key, block)) leaving.push_back(block);
    const bool own_gc = !gc.is_none() && Py_TYPE(gc.ptr()) == reinterpret_cast<PyTypeObject*>(g_gc.get().ptr());
    if (!f.ended.is_none() && own_gc) aged = hand_over_items(gc.cast<MonGC&>(), f.ended);
    g.reset();
    if (std::exception_ptr stops = tlb::settle_owed_stops(f.owed); stops && !f.error) f.error = stops;
    if (!own_sum && counting) {
        // Any other summary is filled by name with the data mutex given back: its members may
        // be the application's.
        O cur = g_summary.get()();
        for (int k = 0; k < 4; ++k)
            if (PyObject_SetAttr(cur.ptr(), summary_name(k).ptr(), py::int_(f.counts[k]).ptr()) < 0)
                throw py::error_already_set();
        tlbSum_.attr(NM("_Update"))(cur);
        tlbSum_.attr(NM("lifeSignAlarmReport")) = report;
    }
    for (const O& block : leaving) basetypes2::call_clean_up(block);
    for (const O& obj : aged) obj.attr(NM("CleanUp"))();
    if (!f.ended.is_none() && !gc.is_none() && !own_gc) gc.attr(NM("CleanUpItems"))(f.ended);
    if (f.error) std::rethrow_exception(f.error);
}

// --- cease lists ----------------------------------------------------------------------------

bool contains(const std::vector<long long>& v, long long x) { return std::find(v.begin(), v.end(), x) != v.end(); }

/// The blocks filed under `ids`, read under the data mutex and asked by the caller once it is
/// given back (a block's members may be the application's). An id that is not filed is skipped,
/// and noted in `missing` (as are all of them once the monitor is no longer valid).
std::vector<O> filed_blocks(LcMonitorImpl& w, const std::vector<long long>& ids, bool* missing) {
    std::vector<O> out;
    if (w.invalid()) {
        if (missing) *missing = true;
        return out;
    }
    O md = w.md, tt = w.tt;
    Hold g(md);
    for (long long id : ids) {
        PyObject* b = w.invalid() ? nullptr : filed_block(tt, py::int_(id));
        if (b)
            out.push_back(py::reinterpret_borrow<O>(b));
        else if (missing)
            *missing = true;
    }
    return out;
}

/// The blocks of `ids` (skipping ids that left the table meanwhile), newest first when
/// `sorted` (stable), then their cease blocks; none when there are none.
O build_list(LcMonitorImpl& w, const std::vector<long long>& ids, bool sorted) {
    py::list blocks;
    for (const O& b : filed_blocks(w, ids, nullptr)) blocks.append(b);
    if (py::len(blocks) == 0) return none();
    if (sorted) {
        py::object key = py::cpp_function(
            [](H block) { return getattr_or_none(getattr_or_none(block, NM("stopWatch")), NM("startTimeTicksUS")); });
        blocks.attr("sort")(py::arg("key") = key, py::arg("reverse") = true);
    }
    py::list out;
    for (H b : blocks) out.append(tlb::tlb_cease(b));
    return out;
}

/// Whether the cease lists' wait should look at the tasks again: the shutdown no longer runs,
/// or a task waited for has its cease block now, has ended or left the table.
bool waiting_moved(H self, LcMonitorImpl& w, const std::vector<long long>& ids) {
    if (w.invalid() || !is(self, NM("_isCsdsRunning"))) return true;
    bool missing = false;
    const std::vector<O> blocks = filed_blocks(w, ids, &missing);
    if (missing) return true;
    for (const O& b : blocks)
        if (!tlb::tlb_is_valid(b) || tlb::tlb_is_cleaned_up(b) || tlb::tlb_is_terminated(b) ||
            !tlb::tlb_cease(b).is_none())
            return true;
    return false;
}

/// What a pass of _GetCeaseTLBLists found: the ids of the framework tasks and application tasks
/// in the asked cease state, of the tasks no longer waited for (their cease block invalid, deceased
/// or ending), and the tasks still waited for (no cease block yet: names and ids, in step).
struct CeaseSort {
    std::vector<long long> fw, xt, ignore, waiting_ids;
    py::list waiting_names;

    bool known(long long tid) const { return contains(fw, tid) || contains(xt, tid) || contains(ignore, tid); }
    void drop_waiting(H name) {
        const Py_ssize_t n = py::len(waiting_names);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!compare(waiting_names[i], name, Py_EQ)) continue;
            PySequence_DelItem(waiting_names.ptr(), i);
            waiting_ids.erase(waiting_ids.begin() + i);
            return;
        }
    }
};

/// One pass over the task load blocks (holding the monitor's data mutex): each valid block not yet
/// sorted goes into `s`. False when the monitor is no longer valid.
bool sort_cease_blocks(LcMonitorImpl& w, H cstate, CeaseSort& s) {
    if (w.invalid()) return false;
    for (H entry : table_entries(w)) {
        H block = entry.cast<py::tuple>()[1];
        if (!tlb::tlb_is_valid(block) || tlb::tlb_is_cleaned_up(block) || tlb::tlb_is_terminated(block)) continue;
        O cease = tlb::tlb_cease(block);
        O stat = tlb::tlb_static(block);
        O emblem = tlb::static_emblem(stat);
        O tid_obj = getattr_or_none(emblem, NM("dtaskUID"));
        O name = getattr_or_none(emblem, NM("dtaskName"));
        if (tid_obj.is_none()) continue;
        const long long tid = int_value(tid_obj);
        if (s.known(tid)) continue;
        if (cease.is_none()) {
            if (PySequence_Contains(s.waiting_names.ptr(), name.ptr()) == 0) {
                s.waiting_names.append(name);
                s.waiting_ids.push_back(tid);
            }
            continue;
        }
        if (!is(cease, NM("isValid")) || is(cease, NM("_isDeceased")) || is(cease, NM("_isEndingCease"))) {
            s.ignore.push_back(tid);
            s.drop_waiting(name);
            continue;
        }
        s.drop_waiting(name);
        if (compare(cease.attr(NM("ceaseState")), cstate, Py_EQ))
            (tlb::static_is_xtask(stat) ? s.xt : s.fw).push_back(tid);
    }
    return true;
}

/// The wait's bound reached: the tasks still waited for (reported in release mode) have their
/// cease blocks' state moved on.
void give_up_waiting(LcMonitorImpl& w, const CeaseSort& s, bool release_mode) {
    if (release_mode) {
        py::dict kw;
        kw["bForce_"] = true;
        g_urgent.get()(
            coretdbengine::get_text(tid::eLogMsg_LcMonitorImpl_TID_003).attr("format")(py::len(s.waiting_names)), **kw);
    }
    for (long long id : s.waiting_ids) {
        if (w.invalid()) break;
        O tt = w.tt;
        PyObject* b = PyDict_GetItemWithError(tt.ptr(), py::int_(id).ptr());
        if (!b) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        O cease = tlb::tlb_cease(b);
        if (!cease.is_none()) cease.attr(NM("UpdateCeaseState"))(true);
    }
}

py::tuple cease_lists(H self, H cstate_, H bRSorted_) {
    LcMonitorImpl& w = mon_of(self);
    const auto nothing = [] { return py::make_tuple(none(), none()); };
    if (w.invalid()) return nothing();
    H cls = py::type::handle_of(self);
    const long long step = int_value(cls.attr(NM("_GetPerSingleStepWaitTimespanMS"))());
    const long long total = int_value(cls.attr(NM("_GetPerShutdownPhaseTotalWaitTimespanMS"))());
    const long long max_wait = step > 0 ? total / step : 0;
    const bool release_mode = truth(vlogfront::is_release_mode_enabled());
    const bool by_mr = is(self, NM("_isCsdsManagedByMR"));
    long long waits = 0;
    bool go_on = true, new_step = true;
    Deadline step_end;
    CeaseSort s;
    while (go_on) {
        go_on = is(self, NM("_isCsdsRunning"));
        if (!go_on) break;
        if (!sort_cease_blocks(w, cstate_, s)) return nothing();
        if (py::len(s.waiting_names) == 0) break;
        if (waits >= max_wait) {
            give_up_waiting(w, s, release_mode);
            break;
        }
        if (new_step) {
            step_end = Deadline::in(static_cast<double>(step) / 1000.0);
            if (by_mr) {
                O main = main_tlb(self);
                O cease = main.is_none() ? none() : tlb::tlb_cease(main);
                if (!cease.is_none()) cease.attr(NM("IncrementCeaseAliveCounter"))();
            }
        }
        // The wait counts its steps and moves the alive counter once per step; the tasks are
        // looked at again within the step as soon as one that is waited for has its cease
        // block or has ended (both signal the change), or the shutdown no longer runs.
        const bool moved = wait_state(step_end, [&] { return waiting_moved(self, w, s.waiting_ids); });
        new_step = !moved || step_end.passed();
        if (new_step) ++waits;
    }
    if (!go_on || w.invalid()) return nothing();
    const bool sorted = truth(bRSorted_);
    O fw_list = build_list(w, s.fw, sorted);
    O xt_list = build_list(w, s.xt, sorted);
    return py::make_tuple(fw_list, xt_list);
}

// --- construction and clean-up --------------------------------------------------------------

void init_monitor(H self, O ppass_, O rst_, O xhist_) {
    {
        LcMonitorImpl& w = mon_of(self);
        w.gc = w.ma = w.md = w.tt = w.mt = w.xh = w.cph = w.ts = none();
        w.rs = std::move(rst_);
    }
    lcxphase::xphase_driver_type().attr("__init__")(self, ppass_);
    g_monitor.get().attr(mangle("_LcMonitorImpl", "__theLcMon").c_str()) = self;
    O gc = g_gc.get()(), ma = lockres::new_mutex(lockorder::Rank::lc_watch_api),
      md = lockres::new_mutex(lockorder::Rank::lc_watch_data);
    LcMonitorImpl& w = mon_of(self);
    w.m.store(kIdle);
    w.bM = false;
    w.gc = std::move(gc);
    w.ma = std::move(ma);
    w.md = std::move(md);
    w.tt = py::dict();
    w.xh = std::move(xhist_);
    g_cease_cls.get().attr(NM("_SetLcMonitorImpl"))(self);
    g_dyn_cls.get().attr(NM("_SetLcMonitorImpl"))(self);
    g_dummy_cls.get().attr(NM("_CreateDummyTLB"))();
}

void owner_clean_up(H self) {
    LcMonitorImpl& w = mon_of(self);
    if (w.invalid()) return;
    const std::string the = mangle("_LcMonitorImpl", "__theLcMon");
    O registered = getattr_or_none(g_monitor.get(), py::str(the));
    if (!registered.is_none() && registered.is(self)) {
        g_monitor.get().attr(the.c_str()) = none();
        g_cease_cls.get().attr(NM("_SetLcMonitorImpl"))(none());
        g_dyn_cls.get().attr(NM("_SetLcMonitorImpl"))(none());
        g_dummy_cls.get().attr(NM("_CleanUpDummyTLB"))();
    }
    O gc = w.gc;
    w.gc = none();
    if (!gc.is_none()) gc.attr(NM("CleanUp"))();
    std::vector<O> owed;
    w.reg.close(owed);
    const std::exception_ptr stops = tlb::settle_owed_stops(owed);  // raised once the rest is cleaned up
    O tt = w.tt;
    if (!tt.is_none()) {
        py::list blocks = tt.attr("values")();
        for (H b : py::list(blocks))
            if (tlb::tlb_is_valid(b)) b.attr(NM("CleanUp"))();
        tt.attr("clear")();
    }
    O ma = w.ma, md = w.md;
    if (!ma.is_none()) ma.attr(NM("CleanUp"))();
    md.attr(NM("CleanUp"))();
    w.m.store(kIdle);
    w.bM = false;
    w.ma = w.mt = w.md = w.rs = w.ts = w.tt = w.xh = w.cph = none();
    if (stops) std::rethrow_exception(stops);
}

Kept g_mask_test, g_mask_add, g_mask_remove;  // _EBitMask.IsEnumBitFlagSet, AddEnumBitFlag, RemoveEnumBitFlag

void bind_flags(H scope) {
    auto test = [](int bits) {
        return [bits](H eLcMonBitMask_) { return truth(g_mask_test.get()(eLcMonBitMask_, g_flag.get()(bits))); };
    };
    g_flag.set(ClassBuilder(scope, "_ELcMonStateFlag", basetypes::fw_int_flag())
                   .member("ebfIdle", kIdle)
                   .member("ebfCoordSDByMR", kCoordSDByMR)
                   .member("ebfCoordSDMode", kCoordSDMode)
                   .member("ebfCoordSDRunning", kCoordSDRunning)
                   .member("ebfCeasingGate", kCeasingGate)
                   .member("ebfPreShutdownGate", kPreShutdownGate)
                   .member("ebfShutdownGate", kShutdownGate)
                   .def_property_readonly("compactName",
                                          [](H self) -> O {
                                              O n = self.attr("_name_");
                                              return n.is_none() ? n : O(n[py::slice(3, {}, {})]);
                                          })
                   .def_static(
                       "_IsCsdsIdle", [](H eLcMonBitMask_) { return int_value(eLcMonBitMask_) == kIdle; },
                       py::arg("eLcMonBitMask_"))
                   .def_static("_IsCsdsByMR", test(kCoordSDByMR), py::arg("eLcMonBitMask_"))
                   .def_static("_IsCsdsEnabled", test(kCoordSDMode), py::arg("eLcMonBitMask_"))
                   .def_static("_IsCsdsRunning", test(kCoordSDRunning), py::arg("eLcMonBitMask_"))
                   .def_static("_IsCsdsGatePreShutdown", test(kPreShutdownGate), py::arg("eLcMonBitMask_"))
                   .def_static("_IsCsdsGateShutdown", test(kShutdownGate), py::arg("eLcMonBitMask_"))
                   .def_static(
                       "AddLcMonBitFlag", [](H mask, H flag) { return g_mask_add.get()(mask, flag); },
                       py::arg("eLcMonBitMask_"), py::arg("eLcMonBitFlag_"))
                   .def_static(
                       "RemoveLcMonBitFlag", [](H mask, H flag) { return g_mask_remove.get()(mask, flag); },
                       py::arg("eLcMonBitMask_"), py::arg("eLcMonBitFlag_"))
                   .def_static(
                       "IsLcMonBitFlagSet", [](H mask, H flag) { return truth(g_mask_test.get()(mask, flag)); },
                       py::arg("eLcMonBitMask_"), py::arg("eLcMonBitFlag_"))
                   .unique()
                   .finish());
}

// _LcMonitorImpl: the members its C++ part answers for the lifecycle's other units. For the class
// itself only (its readers read the state word that the class's operations keep).
enum Member {
    kIsValid,
    kIsDummy,
    kIsIdle,
    kByMR,
    kEnabled,
    kRunning,
    kPreShutdownGateOpened,
    kShutdownGateOpened,
    kAliveCounter,
    kMainTLB,
    kCreateTLB
};
NativeMembers g_members("_LcMonitorImpl",
                        {"isValid", "_isDummyMonitor", "_isCsdsIdle", "_isCsdsByMR", "_isCsdsEnabled", "_isCsdsRunning",
                         "_isCsdsPreShutdownGateOpened", "_isCsdsShutdownGateOpened", "_GetAliveCounter", "_mainTLB",
                         "_CreateTLB"},
                        NativeMembers::Classes::exact);
constexpr uint64_t bit(Member m) { return NativeMembers::bit(m); }
/// The state queries that the state readers stand in for.
constexpr uint64_t kStateQueries = bit(kIsValid) | bit(kIsDummy) | bit(kIsIdle) | bit(kByMR) | bit(kEnabled) |
                                   bit(kRunning) | bit(kPreShutdownGateOpened) | bit(kShutdownGateOpened);

void bind_monitor(py::module_& m) {
    auto cls = basetypes2::object_class<LcMonitorImpl, lcxphase::LcXPhaseDriver>(m, "_LcMonitorImpl");
    g_monitor.set(cls);
    bind_flags(cls);
    const auto priv = [](const char* name) { return mangle("_LcMonitorImpl", name); };
    cls.attr(priv("__theLcMon").c_str()) = none();
    cls.attr(priv("__PER_SINGLE_STEP_WAIT_TIMESPAN_MS").c_str()) = 20;
    cls.attr(priv("__PER_OPEN_GATE_WAIT_TIMESPAN_MS").c_str()) = 200;
    cls.attr(priv("__PER_SHUTDOWN_REQUEST_WAIT_TIMESPAN_MS").c_str()) = 1000;
    cls.attr(priv("__PER_SHUTDOWN_PHASE_WAIT_TIMESPAN_MS").c_str()) = 10000;
    cls.attr(priv("__PER_SHUTDOWN_PHASE_FWC_WAIT_TIMESPAN_MS").c_str()) = 1000;
    def_init(cls, &init_monitor, py::arg("ppass_"), py::arg("rst_"), py::arg("xhist_"));
    auto query = [&cls](const char* name, int bits) {
        cls.def_property_readonly(name, [bits](H self) { return flag_set(mon_of(self), bits); });
    };
    cls.def_property_readonly("isValid", [](H self) { return !mon_of(self).invalid(); })
        .def_property_readonly(priv("__isInvalid").c_str(), [](H self) { return mon_of(self).invalid(); })
        .def_property_readonly("_isDummyMonitor", [](H) { return false; })
        .def_property_readonly(
            "_isCsdsIdle",
            [](H self) { return with_ma(mon_of(self), false, [](LcMonitorImpl& x) { return x.m.load() == kIdle; }); })
        .def_property_readonly(
            "_isCsdsManagedByMR",
            [](H self) { return with_ma(mon_of(self), false, [](LcMonitorImpl& x) { return x.bM; }); })
        .def_property_readonly(
            "_hpDivAC", [](H self) { return with_ma(mon_of(self), none(), [](LcMonitorImpl& x) { return x.cph; }); })
        .def_property_readonly("_lcMonRunPhaseFreqMS", [](H self) { return mon_of(self).ts; })
        .def_property_readonly("_mainTLB", &main_tlb)
        .def_property_readonly("_isCurThreadAttachedToFW", &attached_to_fw)
        .def_property_readonly(priv("__m").c_str(),
                               [](H self) -> O {
                                   LcMonitorImpl& w = mon_of(self);
                                   return w.invalid() ? none() : flag_value(w.m.load());
                               })
        .def_property_readonly(priv("__ma").c_str(), [](H self) { return mon_of(self).ma; })
        .def_property_readonly(priv("__md").c_str(), [](H self) { return mon_of(self).md; })
        .def_property_readonly(priv("__tt").c_str(),
                               [](H self) {
                                   // Python code may change the table: from now on each pass walks it all.
                                   LcMonitorImpl& w = mon_of(self);
                                   std::vector<O> owed;
                                   if (!w.reg.off && !w.invalid()) {
                                       O md = w.md;
                                       Hold g(md);
                                       w.reg.close(owed);
                                   }
                                   if (std::exception_ptr e = tlb::settle_owed_stops(owed)) std::rethrow_exception(e);
                                   return w.tt;
                               })
        .def_property_readonly(priv("__gc").c_str(), [](H self) { return mon_of(self).gc; })
        .def_property_readonly(priv("__rs").c_str(), [](H self) { return mon_of(self).rs; })
        .def_property_readonly(priv("__xh").c_str(), [](H self) { return mon_of(self).xh; });
    query("_isCsdsByMR", kCoordSDByMR);
    query("_isCsdsEnabled", kCoordSDMode);
    query("_isCsdsRunning", kCoordSDRunning);
    query("_isCsdsPreShutdownGateOpened", kPreShutdownGate);
    query("_isCsdsShutdownGateOpened", kShutdownGate);
    cls.def("_HMDivCD", &hmdivcd, py::arg("sdPhase_"))
        .def("_ActivateCsdsByMR", &activate_by_mr, py::arg("runPhaseFreqMS_"))
        .def(priv("__DeactivateCsdsByMR").c_str(), [](H self) { activate_by_mr(self, py::none()); })
        .def("_EnableCoordinatedShutdown", &enable, py::arg("bManagedByMR_") = none())
        .def(
            "_StopCoordinatedShutdown", [](H self, H b) { stop(self, truth(b)); },
            py::arg("bDueToUnexpectedError_") = false)
        .def(
            "_OpenCoordinatedGate",
            [](H self, H bfLcMonState_) {
                LcMonitorImpl& w = mon_of(self);
                if (w.invalid()) return;
                const int bits = static_cast<int>(int_value(bfLcMonState_));
                O ma = w.ma;
                Hold g(ma);
                if ((w.m.load() & bits) == bits) return;
                w.m.store(w.m.load() | bits);
                signal_state_change();  // wakes the waits for a gate
            },
            py::arg("bfLcMonState_"))
        .def("_GetAliveCounter", &alive_counter)
        .def("_GetCurrentTLB", &current_tlb)
        .def("_Update", &update, py::arg("tlbSum_") = none())
        .def("_CreateTLB", &create_tlb, py::arg("tskInst_"), py::arg("tskBadg_"), py::arg("xcard_"), py::arg("bUTask_"))
        .def("_CreateCeaseTLB", &create_cease_tlb, py::arg("tskID_"), py::arg("md_"), py::arg("bEnding_"))
        .def("_GetCeaseTLBLists", &cease_lists, py::arg("cstate_"), py::arg("bRSorted_") = true)
        .def("_ToString", [](H) { return basetypes::common_defines().attr("_STR_EMPTY"); })
        .def("_CleanUpByOwnerRequest", &owner_clean_up)
        .def_static("_GetPerSingleStepWaitTimespanMS", [] { return constant("__PER_SINGLE_STEP_WAIT_TIMESPAN_MS"); })
        .def_static("_GetPerOpenGateWaitTimespanMS", [] { return constant("__PER_OPEN_GATE_WAIT_TIMESPAN_MS"); })
        .def_static("_GetPerShutdownRequestWaitTimespanMS",
                    [] { return constant("__PER_SHUTDOWN_REQUEST_WAIT_TIMESPAN_MS"); })
        .def_static("_GetPerShutdownPhaseWaitTimespanMS",
                    [] { return constant("__PER_SHUTDOWN_PHASE_WAIT_TIMESPAN_MS"); })
        .def_static("_GetPerShutdownPhaseFwcWaitTimespanMS",
                    [] { return constant("__PER_SHUTDOWN_PHASE_FWC_WAIT_TIMESPAN_MS"); })
        .def_static("_GetPerShutdownPhaseTotalWaitTimespanMS", [] {
            return constant("__PER_SHUTDOWN_PHASE_WAIT_TIMESPAN_MS") +
                   constant("__PER_SHUTDOWN_PHASE_FWC_WAIT_TIMESPAN_MS");
        });
    g_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// _TlbSummary: the counts of one monitor cycle. A plain value, no lock: one component at a
// time holds it (the framework main service's thread builds and reads it).

void bind_summary(py::module_& m) {
    py::class_<TlbSummary> cls(m, "_TlbSummary", neutral_state<TlbSummary>());
    def_init(cls, [](TlbSummary& s) { s = TlbSummary{}; });
    cls.def_property_readonly("unchangedCounter", [](const TlbSummary& s) { return s.c; })
        .def_property(
            "numTasks", [](const TlbSummary& s) { return s.nt; }, [](TlbSummary& s, long long v) { s.nt = v; })
        .def_property(
            "numXTasks", [](const TlbSummary& s) { return s.nxt; }, [](TlbSummary& s, long long v) { s.nxt = v; })
        .def_property(
            "numRunningTasks", [](const TlbSummary& s) { return s.nrt; }, [](TlbSummary& s, long long v) { s.nrt = v; })
        .def_property(
            "numRunningXTasks", [](const TlbSummary& s) { return s.nrxt; },
            [](TlbSummary& s, long long v) { s.nrxt = v; })
        .def_property(
            "lifeSignAlarmReport", [](const TlbSummary& s) { return s.rl; },
            [](TlbSummary& s, O v) { s.rl = std::move(v); })
        .def_property_readonly("numCoreTasks", [](const TlbSummary& s) { return s.nt - s.nxt; })
        .def_property_readonly("numRunningCoreTasks", [](const TlbSummary& s) { return s.nrt - s.nrxt; })
        .def(
            "__ne__", [](const TlbSummary& s, const TlbSummary& o) { return s.differs(o); }, py::is_operator(),
            py::arg("rhs_"))
        .def(
            "__eq__", [](const TlbSummary& s, const TlbSummary& o) { return !s.differs(o); }, py::is_operator(),
            py::arg("rhs_"))
        .def(
            "_Update", [](TlbSummary& s, const TlbSummary& o) { s.update(o); }, py::arg("rhs_"));
    g_summary.set(cls);
    g_summary_members.bind(cls);
}

}  // namespace

py::handle monitor_type() { return loaded(g_monitor, "lcwatchimpl"); }
py::handle tlb_summary_type() { return loaded(g_summary, "lcwatchimpl"); }

int native_valid(py::handle obj) {
    LcMonitorImpl* w = g_members.native<LcMonitorImpl>(obj, kStateQueries);
    if (!w) return -1;
    return w->invalid() ? 0 : 1;
}
int native_flag(py::handle obj, int bits) {
    LcMonitorImpl* w = g_members.native<LcMonitorImpl>(obj, kStateQueries);
    if (!w) return -1;
    return flag_set(*w, bits) ? 1 : 0;
}
int native_word(py::handle obj) {
    LcMonitorImpl* w = g_members.native<LcMonitorImpl>(obj, kStateQueries);
    if (!w) return -1;
    return w->m.load();
}
int native_alive_counter(py::handle obj, py::object& enabled, py::object& phase, py::object& counter) {
    LcMonitorImpl* w = g_members.native<LcMonitorImpl>(obj, bit(kAliveCounter));
    if (!w) return -1;
    alive_values(*w, enabled, phase, counter);
    return 1;
}
int native_main_tlb(py::handle obj, py::object& tlb) {
    if (!g_members.native<LcMonitorImpl>(obj, bit(kMainTLB))) return -1;
    tlb = main_tlb(obj);
    return 1;
}

int native_create_tlb(py::handle obj, py::handle tskInst_, py::handle tskBadg_, py::handle xcard_, py::handle bUTask_,
                      py::object& tlb) {
    if (!g_members.native<LcMonitorImpl>(obj, bit(kCreateTLB))) return -1;
    tlb = create_tlb(obj, tskInst_, tskBadg_, xcard_, bUTask_);
    return 1;
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    O bt2m = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc");
    O tlbm = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb");
    g_mutex.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres").attr("_Mutex"));
    g_urgent.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront").attr("_LogUrgentWarning"));
    g_cease_cls.set(tlbm.attr("_LcCeaseTLB"));
    g_dyn_cls.set(tlbm.attr("_LcDynamicTLB"));
    g_dummy_cls.set(tlbm.attr("_LcDummyDynamicTLB"));
    O bm = bt2m.attr("_EBitMask");
    g_mask_test.set(bm.attr("IsEnumBitFlagSet"));
    g_mask_add.set(bm.attr("AddEnumBitFlag"));
    g_mask_remove.set(bm.attr("RemoveEnumBitFlag"));
    bind_gc(m);
    bind_monitor(m);
    bind_summary(m);
}

}  // namespace rv::lcwatchimpl
