"""The toolkit's turns (rv/turn.hpp): one operation under way at a time, run with no lock held; the
claiming thread's nested calls go through; a waiter goes on once the claim ends, on every way out.
The checked mode's report of a wait under a later lock is tested in test_lock_order.py."""
import os
import threading
import time

import pytest

from rvtest import sync_probe as sp

LONG = 30.0  # a wait that must be satisfied long before this


def wait_for(cond):
    """Waits until `cond()` holds (a value another thread sets), within LONG seconds."""
    deadline = time.monotonic() + LONG
    while not cond():
        assert time.monotonic() < deadline, "the awaited value was never set"
        os.sched_yield()


class Holder:
    """A thread that holds `probe`'s turn through `how` ("run" or "create") until `release` is set,
    then returns or raises (`way`); `answer` receives what the call answered or raised."""

    def __init__(self, probe, how, way="returns"):
        self.entered, self.release, self.finished = threading.Event(), threading.Event(), threading.Event()
        self.answer = []

        def body():
            self.entered.set()
            assert self.release.wait(LONG)
            self.finished.set()
            if way == "raises":
                raise ValueError("the operation failed")
            return "first"

        def target():
            try:
                self.answer.append(getattr(probe, how)(body))
            except ValueError as e:
                self.answer.append(type(e))

        self.thread = threading.Thread(target=target)
        self.thread.start()
        assert self.entered.wait(LONG)

    def end(self):
        self.release.set()
        self.thread.join(LONG)
        assert not self.thread.is_alive()


def seen_outside(p):
    return p.look(), p.depth(), sp.holds_engine_lock()


def seen_beside_another_thread(p, how):
    holder = Holder(p, how)
    try:
        return seen_outside(p)
    finally:
        holder.end()


@pytest.mark.parametrize("how", ["run", "claim"])
@pytest.mark.parametrize("where, seen", [
    ("outside", ("free", 0, False)),
    ("within its own claim", ("nested", 1, False)),  # the claimer holds no lock
    ("within its own nested claim", ("nested", 2, False)),
    ("beside another thread's claim", ("busy", 1, False)),
])
def test_a_turn_looks_free_nested_or_busy(where, seen, how):
    p = sp.TurnProbe("task_change")
    claim = getattr(p, how)
    look = {
        "outside": lambda: seen_outside(p),
        "within its own claim": lambda: claim(lambda: seen_outside(p)),
        "within its own nested claim": lambda: claim(lambda: claim(lambda: seen_outside(p))),
        "beside another thread's claim": lambda: seen_beside_another_thread(p, how),
    }[where]
    assert look() == seen
    assert (p.look(), p.depth(), p.waiters()) == ("free", 0, 0)  # every level ended


# (the round, how the claim under way ends, whether the waiter's own operation then runs, what
# the claimer answers)
@pytest.mark.parametrize("how, way, second_runs, first", [
    ("run", "returns", True, "first"),
    ("run", "raises", True, ValueError),
    ("claim", "returns", True, "first"),
    ("claim", "raises", True, ValueError),
    ("create", "returns", False, True),   # the object is there: nothing made again
    ("create", "raises", True, ValueError),  # nothing made: the waiter makes it
])
def test_a_waiter_goes_on_once_the_claim_ends_on_every_way_out(how, way, second_runs, first):
    p = sp.TurnProbe("task_change")
    holder = Holder(p, how, way)
    ran, answer = [], []

    def second():
        ran.append(holder.finished.is_set())  # run after the claimer's own operation only
        return "second"

    th = threading.Thread(target=lambda: answer.append(getattr(p, how)(second)))
    try:
        th.start()
        wait_for(lambda: p.waiters() == 1)
        assert ran == [] and p.look() == "busy"
    finally:
        holder.end()
        th.join(LONG)
    assert holder.answer == [first]
    assert ran == ([True] if second_runs else [])
    assert answer == ([True] if how == "create" else ["second"])
    assert (p.look(), p.depth(), p.waiters()) == ("free", 0, 0)


def test_a_bounded_wait_answers_whether_the_claim_ended():
    p = sp.TurnProbe("task_change")
    holder = Holder(p, "run")
    answer = []
    th = threading.Thread(target=lambda: answer.append(p.wait_for_end(LONG)))
    try:
        assert p.wait_for_end(0.01) is False and p.waiters() == 0  # the claim goes on
        th.start()
        wait_for(lambda: p.waiters() == 1)
    finally:
        holder.end()
        th.join(LONG)
    assert answer == [True] and p.waiters() == 0
    assert p.wait_for_end(0.01) is True  # nothing under way


def test_the_makings_own_nested_creation_gets_nothing():
    p = sp.TurnProbe("text_db_creation")
    nested = []
    assert p.create(lambda: nested.append(p.create(lambda: None))) is True
    assert nested == [False]
    assert p.create(lambda: nested.append("made again")) is True and nested == [False]


class KeyedProbe:
    """The turn of `key` in a KeyedTurnProbe (a new one by default), with TurnProbe's calls."""

    def __init__(self, key, probe=None):
        self.probe, self.key = probe or sp.KeyedTurnProbe("task_change"), key

    def claim(self, f):
        return self.probe.claim(self.key, f)

    def reclaim(self, how, n, f):
        self.probe.reclaim(self.key, n, f)

    def waiters(self):
        return self.probe.waiters(self.key)


# (the turn, how it is claimed: TurnProbe.run takes the look mutex clear of the turn, then claims;
# claim and the keyed turn go through the claim guard)
@pytest.mark.parametrize("make, how", [
    (lambda: sp.TurnProbe("task_change"), "run"),
    (lambda: sp.TurnProbe("task_change"), "claim"),
    (lambda: KeyedProbe(object()), "claim"),
])
def test_a_claimer_that_comes_straight_back_does_not_starve_a_waiter(make, how):
    # One thread claims the turn CLAIMS times in a row, holding the GIL from each end to its next
    # claim (a woken waiter cannot take the GIL in between); another waits for its first claim.
    # The waiter goes through within the next claim or two, not once the loop is over.
    CLAIMS = 50
    p = make()
    made, seen_by_waiter = [0], []
    first_in = threading.Event()

    def claimer_op():
        made[0] += 1
        if made[0] == 1:
            first_in.set()
            wait_for(lambda: p.waiters() == 1)

    claimer = threading.Thread(target=lambda: p.reclaim(how, CLAIMS, claimer_op))
    waiter = threading.Thread(target=lambda: getattr(p, how)(lambda: seen_by_waiter.append(made[0])))
    claimer.start()
    try:
        assert first_in.wait(LONG)
        waiter.start()
    finally:
        claimer.join(LONG)
        if waiter.ident:
            waiter.join(LONG)
    assert not claimer.is_alive() and not waiter.is_alive()
    assert made[0] == CLAIMS and len(seen_by_waiter) == 1
    assert seen_by_waiter[0] <= 2, f"the waiter went through after {seen_by_waiter[0]} claims"
    assert p.waiters() == 0


def test_a_keyed_turn_is_listed_while_in_use_and_keys_do_not_wait_for_each_other():
    p = sp.KeyedTurnProbe("task_change")
    one, other = object(), object()
    holder = Holder(KeyedProbe(one, p), "claim")
    answer, inner = [], []
    waiter = threading.Thread(target=lambda: answer.append(p.claim(one, lambda: "second")))
    try:
        assert p.listed(one) and not p.listed(other)
        # another key's claim goes at once, and its own nested claim goes into it
        p.claim(other, lambda: inner.append((p.listed(other), p.claim(other, lambda: "nested"))))
        assert inner == [(True, "nested")] and not p.listed(other)
        waiter.start()
        wait_for(lambda: p.waiters(one) == 1)
        assert answer == []
    finally:
        holder.end()
        if waiter.ident:
            waiter.join(LONG)
    assert holder.answer == ["first"] and answer == ["second"]
    assert not p.listed(one) and p.waiters(one) == 0
