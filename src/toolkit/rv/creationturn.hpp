// One creation at a time whose making runs with no lock held.
//
// A unit whose single object is made on first use keeps a CreationTurn beside the mutex that
// guards its check of the object: under that mutex a caller looks (look()); the one that finds
// no creation under way takes the turn (take()), gives the mutex back, makes the object (which
// may run the application's code: a replaced loader, a lifecycle proxy asked by name) and ends
// the turn under the mutex again (end(), which wakes the waiters). A caller on another thread
// meanwhile takes the turn's done flag (done()), gives the mutex back, waits for it (GIL released,
// no lock held) and looks again; the creating thread's own nested call is told kNested (the
// object is not there yet). look, take, done and end are called holding the caller's mutex,
// with the GIL held.
#pragma once

#include <memory>
#include <thread>

#include "rv/sync.hpp"

namespace rv {

class CreationTurn {
public:
    enum Look { kFree, kNested, kBusy };

    Look look() const {
        if (!done_) return kFree;
        return creator_ == std::this_thread::get_id() ? kNested : kBusy;
    }
    void take() {
        creator_ = std::this_thread::get_id();
        done_ = std::make_shared<Event>();
    }
    /// The flag that the end of the creation under way sets.
    std::shared_ptr<Event> done() const { return done_; }
    void end() {
        std::shared_ptr<Event> done = std::move(done_);
        done_.reset();
        creator_ = std::thread::id();
        if (done) done->set();
    }

private:
    std::shared_ptr<Event> done_;  ///< set while a creation is under way
    std::thread::id creator_;
};

/// A whole round of `turn`, guarded by mutex `m`: `ready()` (C++ alone, run under `m`) answers
/// whether there is nothing to make (the object is there, or will not be made); otherwise the
/// caller that takes the turn runs `make()` with `m` given back and ends the turn, and a caller
/// on another thread waits for that end and asks `ready()` again. False for the creating thread's
/// own nested call (nothing made, nothing ready); true otherwise.
template <class Mutex, class Ready, class Make>
bool creation_round(Mutex& m, CreationTurn& turn, Ready&& ready, Make&& make) {
    while (true) {
        std::shared_ptr<Event> wait_for;
        {
            LockGuard<Mutex> g(m);
            if (ready()) return true;
            switch (turn.look()) {
                case CreationTurn::kNested:
                    return false;
                case CreationTurn::kBusy:
                    wait_for = turn.done();
                    break;
                case CreationTurn::kFree:
                    turn.take();
                    break;
            }
        }
        if (wait_for) {
            wait_for->wait();
            continue;
        }
        struct End {
            Mutex& m;
            CreationTurn& turn;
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
