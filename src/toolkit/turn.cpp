// The turns' state kept per thread, the process turns made anew in a forked child and the marks
// of the objects whose turn a thread holds (rv/turn.hpp).
#include "rv/turn.hpp"

#include <pthread.h>

#include <iterator>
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

namespace rv {

namespace {
thread_local std::vector<PyObject*>* t_own_turn_keys = nullptr;  // borrowed; never freed
}  // namespace

OwnTurnMark::OwnTurnMark(PyObject* key) : key_(key) {
    if (!t_own_turn_keys) t_own_turn_keys = new std::vector<PyObject*>();
    t_own_turn_keys->push_back(key);
}

OwnTurnMark::~OwnTurnMark() {
    std::vector<PyObject*>& keys = *t_own_turn_keys;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        if (*it == key_) {
            keys.erase(std::next(it).base());
            break;
        }
}

bool OwnTurnMark::marked(PyObject* key) {
    if (!t_own_turn_keys) return false;
    for (PyObject* k : *t_own_turn_keys)
        if (k == key) return true;
    return false;
}

}  // namespace rv
