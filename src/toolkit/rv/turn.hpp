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
// A Turn's fields change with the GIL held (every caller holds it; the unit's mutex covers the
// unit's own check beside the look). A turn has a rank of the lock order (rv/lockorder.hpp), placed
// right before its unit's mutex: in the checked mode a wait for another thread's turn made while
// the waiting thread holds a lock of that rank or a later one (its unit's mutex, taken again by a
// nested call, among them) is reported as a take against the order is. The turn is no lock held:
// its claimer runs application code and makes public calls.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "rv/lockorder.hpp"
#include "rv/sync.hpp"

namespace rv {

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
    lockorder::Rank rank() const { return rank_; }

    /// Claims the free turn for the calling thread (its first level).
    void take() {
        owner_ = std::this_thread::get_id();
        depth_ = 1;
        lockorder::claimed(rank_);
    }
    /// One more level of the calling thread's own claim (look() answered kNested).
    void enter() { ++depth_; }
    /// Ends one level of the claim; the last one frees the turn and wakes its waiters.
    void end() {
        if (depth_ == 0 || --depth_ != 0) return;
        owner_ = std::thread::id();
        if (std::shared_ptr<Event> done = std::move(done_)) done->set();
    }

private:
    friend class TurnWait;
    /// The event the end of the claim under way sets, made by its first waiter.
    std::shared_ptr<Event> done() {
        if (!done_) done_ = std::make_shared<Event>();
        return done_;
    }

    std::shared_ptr<Event> done_;
    std::thread::id owner_;
    unsigned depth_ = 0;
    unsigned waiters_ = 0;
    lockorder::Rank rank_;
};

/// A wait for the end of another thread's claim of a turn: made under the unit's mutex while
/// look() answers kBusy (it takes the claim's done event and counts itself among the waiters
/// until it goes); wait() is called once that mutex is given back. GIL held throughout.
class TurnWait {
public:
    explicit TurnWait(Turn& turn) : turn_(turn), done_(turn.done()) { ++turn_.waiters_; }
    ~TurnWait() { --turn_.waiters_; }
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
};

/// Claims one more level of `turn` for the calling thread: at once, taking no lock, within its own
/// claim (the thread may hold later ranks there); otherwise under the unit's mutex, held by the
/// scoped hold that `take()` makes (any hold, a non-movable one too) for the look and the claim
/// alone, once no other thread's claim is under way (waited for with that hold given back).
template <class Take>
void claim_clear_of_turn(Turn& turn, Take&& take) {
    if (turn.look() == Turn::kNested) return turn.enter();
    for (;;) {
        std::optional<TurnWait> wait;
        {
            auto hold = take();
            if (turn.look() == Turn::kFree) return turn.take();
            wait.emplace(turn);
        }
        wait->wait();
    }
}

/// A scope's level of a turn's claim: claim() (under the unit's mutex) takes the free turn, or
/// enters one more level of the calling thread's own; the level ends at end() (early, once) or on
/// the scope's way out, an exception's included. GIL held throughout.
class TurnClaim {
public:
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
    /// Claims a level clear of another thread's claim (claim_clear_of_turn), the unit's mutex
    /// held by the hold `take()` makes.
    template <class Take>
    void claim_clear_of_turn(Take&& take) {
        if (claimed_) return;
        rv::claim_clear_of_turn(turn_, take);
        claimed_ = true;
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

/// A hold of the unit's mutex, taken by `take()` (a scoped hold with give()), with no other
/// thread's claim of `turn` under way: while there is one, the hold is given back and the calling
/// thread waits for the claim's end holding no lock of the unit, then takes the mutex again.
template <class Take>
auto take_clear_of_turn(Turn& turn, Take&& take) {
    for (;;) {
        auto hold = take();
        if (turn.look() != Turn::kBusy) return hold;
        TurnWait w(turn);
        hold.give();
        w.wait();
    }
}

/// A whole round of a first creation, guarded by mutex `m`: `ready()` (C++ alone, run under `m`)
/// answers whether there is nothing to make (the object is there, or will not be made); otherwise
/// the caller that takes the turn runs `make()` with `m` given back and ends the turn under `m`
/// again, and a caller on another thread waits for that end and asks `ready()` again. False for
/// the creating thread's own nested call (nothing made, nothing ready); true otherwise.
template <class Mutex, class Ready, class Make>
bool creation_round(Mutex& m, Turn& turn, Ready&& ready, Make&& make) {
    while (true) {
        std::optional<TurnWait> wait;
        {
            LockGuard<Mutex> g(m);
            if (ready()) return true;
            switch (turn.look()) {
                case Turn::kNested:
                    return false;
                case Turn::kBusy:
                    wait.emplace(turn);
                    break;
                case Turn::kFree:
                    turn.take();
                    break;
            }
        }
        if (wait) {
            wait->wait();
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

}  // namespace rv
