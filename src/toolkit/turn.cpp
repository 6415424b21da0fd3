// The turns' state kept per thread, and the process turns made anew in a forked child (rv/turn.hpp).
#include "rv/turn.hpp"

#include <pthread.h>

#include <vector>

namespace rv::turn_detail {

namespace {
thread_local TurnWay* t_owed_ways = nullptr;
}  // namespace

TurnWay*& owed_ways() { return t_owed_ways; }

namespace {
struct Renewal {
    void (*renew)(void*);
    void* turn;
};
/// The process turns, listed at the library's load (each is an object at namespace scope).
std::vector<Renewal>& renewals() {
    static auto* r = new std::vector<Renewal>();  // never destroyed: the child handler reads it
    return *r;
}
/// In a forked child (only the forking thread runs): every process turn made anew in place.
void renew_process_turns_in_child() {
    for (const Renewal& r : renewals()) r.renew(r.turn);
}
}  // namespace

void renew_in_forked_child(void (*renew)(void*), void* turn) {
    static const int registered = pthread_atfork(nullptr, nullptr, &renew_process_turns_in_child);
    (void)registered;
    renewals().push_back({renew, turn});
}

}  // namespace rv::turn_detail
