// An operation under way (a turn): claimed by one thread at a time, run with no lock held.
//
// A unit whose operation may run the application's code (a first creation, an asynchronous task
// start, a task's state change by name) and must not overlap itself keeps a Turn beside the mutex
// that guards its look at the operation. Under that mutex a caller looks (look()): the one that
// finds the turn free takes it (take(), or a TurnClaim), gives the mutex back, runs the operation
// holding no lock and ends the turn on every way out (end(), which wakes the waiters). A caller on
// another thread that finds it busy makes a TurnWait under the mutex, gives the mutex back, waits
// for the end (GIL released, no lock of the unit held) and looks again. The claiming thread's own
// nested call is told kNested: it goes through (a TurnClaim counts one more level) or is told the
// object is not there yet (creation_round).
//
// A turn's end lets the threads it found waiting pass before a newcomer: each of them is owed a
// pass until it looks again under the unit's mutex (or leaves), and a thread that did not wait and
// finds the turn free while passes are owed waits for them first (once, and 1 s at most: threads
// owed a pass that are held elsewhere do not hold it up longer). So a claimer that comes straight
// back holding the GIL, before a woken waiter could take the GIL, does not take the turn again
// ahead of it. A thread's way through one call is a TurnWay; the ways the toolkit offers (the
// claim guard TurnClaim::claim_clear_of_turn, take_clear_of_turn, pass_clear_of_turn,
// creation_round) go through one round (turn_detail::rounds) whose optional steps (TurnSteps) a
// unit gives: a read before the mutex, an admission under it, and what to do when the turn is busy.
// An object that cannot hold a Turn member has one of a KeyedTurns table while in use.
//
// A Turn's fields change with the GIL held (every caller holds it; the unit's mutex covers the
// unit's own check beside the look). A turn has a rank of the lock order (rv/lockorder.hpp), placed
// right before its unit's mutex: in the checked mode a wait for another thread's turn made while
// the waiting thread holds a lock of that rank or a later one (its unit's mutex, taken again by a
// nested call, among them) is reported as a take against the order is. The turn is no lock held:
// its claimer runs application code and makes public calls.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "rv/lockorder.hpp"
#include "rv/sync.hpp"

namespace rv {

class TurnWait;
class TurnWay;

namespace turn_detail {
/// The calling thread's ways owed a pass (a list through TurnWay's next_owed_): a call the thread
/// makes while one of them is on its way back (from a step before the mutex) never defers to it.
RV_EXPORT TurnWay*& owed_ways();
/// Has `renew(turn)` run in every forked child (a ProcessTurn's registration, at the library's
/// load).
RV_EXPORT void renew_in_forked_child(void (*renew)(void*), void* turn);
}  // namespace turn_detail

class Turn {
public:
    enum Look { kFree, kNested, kBusy };

    explicit Turn(lockorder::Rank rank) : rank_(rank) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    /// Free, claimed by the calling thread (kNested) or by another one (kBusy).
    Look look() const {
        if (depth_ == 0) return kFree;
        return owner_ == std::this_thread::get_id() ? kNested : kBusy;
    }
    /// Whether a claim is under way, on any thread.
    bool under_way() const { return depth_ != 0; }
    /// The claiming thread's levels (0: free).
    unsigned depth() const { return depth_; }
    /// The threads waiting for the end of the claim under way (TurnWait).
    unsigned waiters() const { return waiters_; }
    /// The threads owed a pass: found waiting by an end, they have not looked again since.
    unsigned owed() const { return owed_; }
    /// Whether a thread that did not wait may go on at once: no claim under way, no pass owed.
    bool clear() const { return (depth_ | owed_) == 0; }
    /// The claims ended so far: what was read before a claim still stands at it while this count
    /// has not moved.
    uint64_t ends() const { return ends_; }
    lockorder::Rank rank() const { return rank_; }

    /// Claims the free turn for the calling thread (its first level).
    void take() {
        owner_ = std::this_thread::get_id();
        depth_ = 1;
        lockorder::claimed(rank_);
    }
    /// One more level of the calling thread's own claim (look() answered kNested).
    void enter() { ++depth_; }
    /// Ends one level of the claim; the last one frees the turn and, when threads waited for it,
    /// hands it over to them (hand_over).
    void end() {
        if (depth_ == 0 || --depth_ != 0) return;
        owner_ = std::thread::id();
        ++ends_;
        if (done_) hand_over();
    }

private:
    friend class TurnWait;
    friend class TurnWay;
    /// The event the end of the claim under way sets, made by its first waiter.
    std::shared_ptr<Event> done() {
        if (!done_) done_ = std::make_shared<Event>();
        return done_;
    }
    /// The event set once no pass is owed, made by the first thread that defers to them.
    std::shared_ptr<Event> no_pass_owed() {
        if (!no_pass_owed_) no_pass_owed_ = std::make_shared<Event>();
        return no_pass_owed_;
    }
    /// The end of a claim with a waiter since the last end: every thread waiting now is owed a pass
    /// (those owed one already whose wait ended are still owed it), and the waiters are woken.
    void hand_over() {
        owed_ = waiters_ + woken_owed_;
        std::shared_ptr<Event> done = std::move(done_);
        done->set();
        if (owed_ == 0) passes_made();
    }
    /// One owed pass made (or given up by a thread that leaves).
    void passed_one() {
        if (owed_ != 0 && --owed_ == 0) passes_made();
    }
    void passes_made() {
        if (std::shared_ptr<Event> e = std::move(no_pass_owed_)) e->set();
    }

    std::shared_ptr<Event> done_, no_pass_owed_;
    std::thread::id owner_;
    uint64_t ends_ = 0;
    unsigned depth_ = 0;
    unsigned waiters_ = 0;
    unsigned owed_ = 0;        // threads owed a pass (waiting, or woken and not yet looked again)
    unsigned woken_owed_ = 0;  // of them, those whose wait has ended
    lockorder::Rank rank_;
};

/// A wait for the end of another thread's claim of a turn: made under the unit's mutex while
/// look() answers kBusy (it takes the claim's done event and counts itself among the waiters
/// until it goes); wait() is called once that mutex is given back. An end that finds it waiting
/// owes it a pass: the TurnWay it was made for holds that until its next look, a wait of its own
/// makes it at once as it goes. GIL held throughout.
class TurnWait {
public:
    explicit TurnWait(Turn& turn) : TurnWait(turn, nullptr) {}
    /// A wait made for `way` (TurnWay::ready_wait), which holds the pass an end owes it.
    TurnWait(Turn& turn, TurnWay* way) : turn_(turn), done_(turn.done()), way_(way), from_(turn.ends_) {
        ++turn_.waiters_;
    }
    inline ~TurnWait();
    TurnWait(const TurnWait&) = delete;
    TurnWait& operator=(const TurnWait&) = delete;

    /// Waits for the claim's end with the GIL released, until `until` passes at most: whether the
    /// claim ended (on the main thread a raising signal handler ends the wait with
    /// py::error_already_set, as every wait of rv/sync.hpp).
    bool wait(const Deadline& until = Deadline()) {
        lockorder::waiting_for_turn(turn_.rank());
        return done_->wait(until);
    }

private:
    Turn& turn_;
    std::shared_ptr<Event> done_;
    TurnWay* way_;
    uint64_t from_;  // the ends counted when the wait began
};

/// A thread's way to a turn through one call, over its rounds: under the unit's mutex it looks
/// (look(), which makes the pass the thread was owed), and when it must wait it readies the wait
/// there (ready_wait()) and waits once the mutex is given back (wait()). Ended, it makes a pass
/// still owed. The ways of this header use one; GIL held throughout.
class TurnWay {
public:
    explicit TurnWay(Turn& turn) : turn_(turn) {}
    ~TurnWay() {
        wait_.reset();  // (a wait left by an exception: the pass an end owes it is made here too)
        pass();
    }
    TurnWay(const TurnWay&) = delete;
    TurnWay& operator=(const TurnWay&) = delete;

    /// Under the unit's mutex, first in each round: the pass owed to the calling thread is made,
    /// then the turn is looked at; kBusy also when it is free while passes are owed and the calling
    /// thread has not waited in this call (it lets those threads go first).
    Turn::Look look() {
        pass();
        const Turn::Look look = turn_.look();
        if (look == Turn::kFree && turn_.owed_ != 0 && !waited_ && !thread_owed()) return Turn::kBusy;
        return look;
    }
    /// Under the mutex, once look() answered kBusy: readies the wait for the claim's end or, on a
    /// free turn, for the passes owed.
    void ready_wait() {
        waited_ = true;
        if (turn_.under_way())
            wait_.emplace(turn_, this);
        else
            deferred_ = turn_.no_pass_owed();
    }
    /// The mutex given back: waits for what ready_wait() readied, until `until` at most (a wait
    /// for passes owed 1 s at most): false once `until` passed first.
    bool wait(const Deadline& until = Deadline()) {
        if (wait_) {
            const bool ended = wait_->wait(until);
            wait_.reset();
            return ended;
        }
        std::shared_ptr<Event> e = std::move(deferred_);
        if (!e) return true;
        Deadline limit = Deadline::in(kDeferLimit);
        if (!until.forever() && until.when() < limit.when()) limit = until;
        lockorder::waiting_for_turn(turn_.rank());
        return e->wait(limit) || !until.passed();
    }
    /// Whether the calling thread waited in this call.
    bool waited() const { return waited_; }

private:
    friend class TurnWait;
    static constexpr double kDeferLimit = 1.0;
    /// Owed the pass an end owes its wait (which has ended).
    void owe() {
        owed_ = true;
        ++turn_.woken_owed_;
        TurnWay*& head = turn_detail::owed_ways();
        next_owed_ = head;
        head = this;
    }
    void pass() {
        if (!owed_) return;
        owed_ = false;
        for (TurnWay** w = &turn_detail::owed_ways(); *w; w = &(*w)->next_owed_)
            if (*w == this) {
                *w = next_owed_;
                break;
            }
        --turn_.woken_owed_;
        turn_.passed_one();
    }
    /// Whether a way of the calling thread is owed a pass of this turn.
    bool thread_owed() const {
        for (TurnWay* w = turn_detail::owed_ways(); w; w = w->next_owed_)
            if (&w->turn_ == &turn_) return true;
        return false;
    }

    Turn& turn_;
    std::optional<TurnWait> wait_;
    std::shared_ptr<Event> deferred_;
    TurnWay* next_owed_ = nullptr;
    bool owed_ = false;
    bool waited_ = false;
};

inline TurnWait::~TurnWait() {
    --turn_.waiters_;
    if (turn_.ends_ == from_) return;  // no end found it waiting
    if (way_) {
        way_->owe();  // made at the way's next look
    } else {
        turn_.passed_one();
    }
}

/// The optional steps of a way's rounds (turn_detail::rounds): a unit's steps derive from
/// TurnSteps and hide the members they change. Each runs with the GIL held; those under the
/// unit's mutex run no Python code.
struct TurnSteps {
    /// Whether read() runs, and whether what it read stands only while no claim ended since (a
    /// round whose look finds an end since its read goes round again).
    static constexpr bool kReads = false;
    static constexpr bool kReadsUntilEnd = false;
    /// Whether the calling thread's own claim goes on at once, taking no lock (else it looks under
    /// the mutex as any other round).
    static constexpr bool kNestedTakesNoLock = true;
    /// Before each round's take of the unit's mutex, holding no lock of the unit (it may run Python
    /// code): what admit() judges.
    void read() {}
    /// Under the mutex, first: whether the unit is still there (false: refused).
    template <class Hold>
    bool present(Hold&) {
        return true;
    }
    /// Under the mutex, while another thread's claim is under way or passes are owed: whether the
    /// calling thread goes on all the same, with no claim (ways without a claim only).
    template <class Hold>
    bool passes(Hold&) {
        return false;
    }
    /// Under the mutex, before each wait (for the end of another thread's claim under way, or for
    /// the passes owed on a free turn): whether to wait (false: refused).
    template <class Hold>
    bool waits(Hold&) {
        return true;
    }
    /// Under the mutex, once the turn is clear for the calling thread (and, kReadsUntilEnd, no claim
    /// ended since read()): whether it goes on (false: refused).
    template <class Hold>
    bool admit(Hold&) {
        return true;
    }
    /// The limit of each wait.
    Deadline until() const { return Deadline(); }
    /// After a wait that until() ended first: whether to go on with another round (false: refused).
    bool goes_on() { return false; }
};

namespace turn_detail {
/// What a way's rounds came to.
enum class Came { kClear, kNested, kPassed, kRefused };

/// The rounds of a thread's way to `turn`: read (a step), take the unit's mutex (`take()`, any
/// scoped hold), look; while another thread's claim is under way (or passes are owed) give the
/// mutex back and wait, then go round again. `on_clear(hold)` runs under the mutex when the turn is
/// clear for the calling thread (or its own) and the steps admit it, or when passes() lets it
/// through (`kPasses`). `kNestedFree`: the calling thread's own claim goes on at once, taking no
/// lock.
template <bool kPasses, bool kNestedFree, class Take, class Steps, class OnClear>
Came rounds(Turn& turn, Take& take, Steps& steps, OnClear&& on_clear) {
    using S = std::decay_t<Steps>;
    if (!S::kReads && kNestedFree && turn.look() == Turn::kNested) return Came::kNested;
    TurnWay way(turn);
    for (;;) {
        uint64_t seen = 0;
        if constexpr (S::kReads) {
            seen = turn.ends();
            steps.read();
            if (kNestedFree && turn.look() == Turn::kNested) return Came::kNested;
        }
        {
            auto hold = take();
            if (!steps.present(hold)) return Came::kRefused;
            const Turn::Look look = way.look();
            if (look != Turn::kBusy) {
                if (S::kReads && S::kReadsUntilEnd && turn.ends() != seen) continue;  // read again
                if (!steps.admit(hold)) return Came::kRefused;
                on_clear(hold);
                return look == Turn::kNested ? Came::kNested : Came::kClear;
            }
            if constexpr (kPasses) {
                if (steps.passes(hold)) {
                    on_clear(hold);
                    return Came::kPassed;
                }
            }
            if (!steps.waits(hold)) return Came::kRefused;
            way.ready_wait();
        }
        if (!way.wait(steps.until()) && !steps.goes_on()) return Came::kRefused;
    }
}
}  // namespace turn_detail

/// Claims one more level of `turn` for the calling thread: at once, taking no lock, within its own
/// claim (the thread may hold later ranks there); otherwise under the unit's mutex, held by the
/// scoped hold that `take()` makes (any hold, a non-movable one too) for the look and the claim
/// alone, once no other thread's claim is under way (waited for with that hold given back) and the
/// threads its end found waiting have passed.
template <class Take>
void claim_clear_of_turn(Turn& turn, Take&& take) {
    TurnSteps steps;
    if (turn_detail::rounds<false, true>(turn, take, steps, [&turn](auto&) {
            turn.look() == Turn::kFree ? turn.take() : turn.enter();
        }) == turn_detail::Came::kNested)
        turn.enter();
}

/// A scope's level of a turn's claim, the claim guard: claim() (under the unit's mutex) takes the
/// free turn, or enters one more level of the calling thread's own; claim_clear_of_turn() makes its
/// rounds; the level ends at end() (early, once) or on the scope's way out, an exception's
/// included. GIL held throughout.
class TurnClaim {
public:
    /// What claim_clear_of_turn came to: a claim, one more level of the calling thread's own, or
    /// none (a step refused it).
    enum Came { kClaimed, kNested, kRefused };

    explicit TurnClaim(Turn& turn) : turn_(turn) {}
    ~TurnClaim() { end(); }
    TurnClaim(const TurnClaim&) = delete;
    TurnClaim& operator=(const TurnClaim&) = delete;

    /// Claims a level: the turn is free or the calling thread's (look() is not kBusy).
    void claim() {
        if (claimed_) return;
        if (turn_.under_way())
            turn_.enter();
        else
            turn_.take();
        claimed_ = true;
    }
    /// Claims a level clear of another thread's claim and of the passes its end owes, the unit's
    /// mutex held by the hold `take()` makes for each round, through the optional `steps`
    /// (TurnSteps: a read before the mutex, an admission under it, bounded waits...).
    template <class Take, class Steps = TurnSteps>
    Came claim_clear_of_turn(Take&& take, Steps&& steps = Steps()) {
        if (claimed_) return kNested;
        constexpr bool kNestedFree = std::decay_t<Steps>::kNestedTakesNoLock;
        switch (turn_detail::rounds<false, kNestedFree>(turn_, take, steps, [this](auto&) { claim(); })) {
            case turn_detail::Came::kNested:
                claim();
                return kNested;
            case turn_detail::Came::kClear:
                return kClaimed;
            default:
                return kRefused;
        }
    }
    bool claimed() const { return claimed_; }
    void end() {
        if (!claimed_) return;
        claimed_ = false;
        turn_.end();
    }

private:
    Turn& turn_;
    bool claimed_ = false;
};

/// A hold of the unit's mutex, taken by `take()` (a movable scoped hold with give()), with no
/// other thread's claim of `turn` under way and the threads its end found waiting passed: while
/// there is one, the hold is given back and the calling thread waits holding no lock of the unit,
/// then takes the mutex again. `steps` (TurnSteps) may let the thread through a busy turn
/// (passes()); they refuse nothing.
template <class Take, class Steps = TurnSteps>
auto take_clear_of_turn(Turn& turn, Take&& take, Steps&& steps = Steps()) {
    std::optional<decltype(take())> out;
    turn_detail::rounds<true, false>(turn, take, steps, [&out](auto& hold) { out.emplace(std::move(hold)); });
    return std::move(*out);
}

/// Rounds of take_clear_of_turn whose work is done under the mutex by the steps themselves (admit()
/// once clear, passes() through a busy turn), the hold any scoped hold `take()` makes: whether it
/// went on (false: a step refused).
template <class Take, class Steps>
bool pass_clear_of_turn(Turn& turn, Take&& take, Steps&& steps) {
    return turn_detail::rounds<true, false>(turn, take, steps, [](auto&) {}) != turn_detail::Came::kRefused;
}

/// The turns of objects that cannot hold a Turn member (a fixed set of fields), one per object
/// while in use, keyed by its address: listed from the first use (a claim, a wait) to the last
/// one's end. Each user holds the object all that time, so no other object takes the address while
/// its turn is listed. GIL held throughout.
class KeyedTurns {
    struct Entry {
        Entry(const void* k, lockorder::Rank rank) : key(k), turn(rank) {}
        const void* key;
        unsigned uses = 0;
        Turn turn;
    };

public:
    explicit KeyedTurns(lockorder::Rank rank) : rank_(rank) {}
    KeyedTurns(const KeyedTurns&) = delete;
    KeyedTurns& operator=(const KeyedTurns&) = delete;

    /// A scope's use of the turn of `key`: the listed one, or (`make`) one listed for it; without
    /// `make` and none listed, no turn (turn() is null).
    class Use {
    public:
        Use(KeyedTurns& turns, const void* key, bool make = true) : turns_(turns), e_(turns.find(key, make)) {
            if (e_) ++e_->uses;
        }
        ~Use() {
            if (e_ && --e_->uses == 0) turns_.drop(e_);
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        Turn* turn() const { return e_ ? &e_->turn : nullptr; }

    private:
        KeyedTurns& turns_;
        Entry* e_;
    };

    /// Whether a turn of `key` is listed (for tests and checks).
    bool listed(const void* key) { return find(key, false) != nullptr; }

private:
    Entry* find(const void* key, bool make) {
        for (const auto& e : entries_)
            if (e->key == key) return e.get();
        if (!make) return nullptr;
        entries_.push_back(std::make_unique<Entry>(key, rank_));
        return entries_.back().get();
    }
    void drop(Entry* e) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->get() == e) {
                entries_.erase(it);
                return;
            }
    }

    std::vector<std::unique_ptr<Entry>> entries_;
    lockorder::Rank rank_;
};

/// The claim guard on the turn of `key` in `turns`: a TurnClaim whose turn is listed for the scope.
class KeyedTurnClaim : private KeyedTurns::Use, public TurnClaim {
public:
    KeyedTurnClaim(KeyedTurns& turns, const void* key) : KeyedTurns::Use(turns, key), TurnClaim(*turn()) {}
};

/// A whole round of a first creation, guarded by mutex `m`: `ready()` (C++ alone, run under `m`)
/// answers whether there is nothing to make (the object is there, or will not be made); otherwise
/// the caller that takes the turn runs `make()` with `m` given back and ends the turn under `m`
/// again, and a caller on another thread waits for that end and asks `ready()` again. False for
/// the creating thread's own nested call (nothing made, nothing ready); true otherwise.
template <class Mutex, class Ready, class Make>
bool creation_round(Mutex& m, Turn& turn, Ready&& ready, Make&& make) {
    TurnWay way(turn);
    while (true) {
        bool mine = false;
        {
            LockGuard<Mutex> g(m);
            if (ready()) return true;
            switch (way.look()) {
                case Turn::kNested:
                    return false;
                case Turn::kBusy:
                    way.ready_wait();
                    break;
                case Turn::kFree:
                    turn.take();
                    mine = true;
                    break;
            }
        }
        if (!mine) {
            way.wait();
            continue;
        }
        struct End {
            Mutex& m;
            Turn& turn;
            ~End() {
                LockGuard<Mutex> g(m);
                turn.end();
            }
        } end{m, turn};
        make();
        return true;
    }
}

/// The hold of a look at a turn that keeps no mutex of its own: the look and the claim run no
/// Python code, and every caller holds the GIL, which keeps them apart.
struct GilHeldLook {};

/// A turn (Turn or KeyedTurns) of the whole process, an object at namespace scope kept in place
/// for the process's life, whose look is a GilHeldLook. In a forked child it is made anew in place
/// (by the toolkit's one pthread_atfork child handler: no allocation, nothing of the parent's
/// released), for the claims under way at the fork, the forking thread's and the other threads',
/// never end there; the forking thread's claim ends on the renewed turn as one of no level.
template <class T>
class ProcessTurn {
public:
    explicit ProcessTurn(lockorder::Rank rank) : rank_(rank) {
        new (buf_) T(rank);
        turn_detail::renew_in_forked_child(&renew, this);
    }
    ProcessTurn(const ProcessTurn&) = delete;
    ProcessTurn& operator=(const ProcessTurn&) = delete;
    T& get() { return *std::launder(reinterpret_cast<T*>(buf_)); }

private:
    static void renew(void* self) {
        ProcessTurn& t = *static_cast<ProcessTurn*>(self);
        new (t.buf_) T(t.rank_);
    }

    alignas(T) unsigned char buf_[sizeof(T)];
    lockorder::Rank rank_;
};

/// Steps of a claim of such a turn that waits for another thread's claim until `until` at most,
/// or not at all (`wait` false): a claim not had in time is refused.
struct BoundedClaimSteps : TurnSteps {
    BoundedClaimSteps(const Deadline& until, bool wait) : limit(until), wait_(wait) {}
    bool waits(GilHeldLook&) { return wait_; }
    Deadline until() const { return limit; }
    Deadline limit;
    bool wait_;
};

/// For the life of the scope, object `key` (kept alive by the caller) is one whose turn the calling
/// thread holds while it works on the object (a child's connection evaluating, starting or ending
/// it). Code that this work runs in turn on the same thread (a signal handler, a finaliser) can ask
/// whether the object is so held: a change that only the work under way can make is not to be
/// waited for there. Scopes nest; GIL held.
class RV_EXPORT OwnTurnMark {
public:
    explicit OwnTurnMark(PyObject* key);
    ~OwnTurnMark();
    OwnTurnMark(const OwnTurnMark&) = delete;
    OwnTurnMark& operator=(const OwnTurnMark&) = delete;
    /// Whether a scope of the calling thread marks `key`.
    static bool marked(PyObject* key);

private:
    PyObject* key_;
};

}  // namespace rv
