"""Message delivery under load through the public package, each case in a fresh child process
(delivscen.py): what a send accepted reaches every receiver, once and in order per sender, or is
given up with one report carrying the count."""
import re

import pytest

import helpers

pytestmark = pytest.mark.parametrize("via", ["quarvex"])  # through the public package alone
HEAVY = pytest.mark.skipif(helpers.SANITIZED, reason=helpers.PLAIN_RUN_ONLY)


# road: "engine" sends from a task without a queue, "queued sender" from one with an external
# queue (through its runnable); "by name" from that one, with the connection's hand-over, the
# runnable's send and the receiver's push replaced on their classes by wrappers of the engine's own;
# "states by name" from that one, with the state queries of the tasks' runnable class so replaced.
@pytest.mark.parametrize("count, cycle_ms, blocking, road", [
    (10_000, 5, False, "engine"),
    (10_000, 50, False, "engine"),
    (10_000, 50, False, "queued sender"),
    (10_000, 50, False, "by name"),
    (10_000, 100, False, "engine"),
    (10_000, 50, True, "engine"),
    (10_000, 50, True, "by name"),
    (10_000, 50, False, "states by name"),
    pytest.param(100_000, 50, False, "engine", marks=[pytest.mark.slow, HEAVY]),
    pytest.param(100_000, 20, True, "engine", marks=[pytest.mark.slow, HEAVY]),
])
def test_burst_reaches_the_receiver(run_scenario, count, cycle_ms, blocking, road):
    run_scenario("burst", count=count, cycle_ms=cycle_ms, blocking=blocking, road=road)


def test_forwarding_chain(run_scenario):
    run_scenario("chain", count=3000)


@pytest.mark.parametrize("payload", ["xpayload", "dict", "long values", "unserialised"])
def test_four_senders_into_one_receiver(run_scenario, payload):
    run_scenario("senders", count=1000, payload=payload)


def test_four_senders_into_eight_receivers(run_scenario):
    run_scenario("senders_into_receivers", count=300)


@pytest.mark.parametrize("relay, way", [
    ("message API manager", "class"), ("message API manager", "subclass"), ("task board", "class"), ("hand-over owner", "class"), ("hand-over owner", "subclass"), ("sender's task object", "class"),
    ("sender's task object", "subclass"), ("task manager", "class"), ("sender's framework task", "class"),
    ("connection", "class"), ("connection's agent", "class"), ("lifecycle proxy", "class"),
    ("runnable", "class"), ("runnable", "subclass"), ("dispatcher", "class"), ("published dispatcher", "class"),
    ("receiver's push", "class"),
    ("receiver's push", "subclass"), ("receiver's task id", "class"), ("receiver's task id", "subclass"),
    ("sender's runnable state", "class"), ("sender's runnable state", "subclass"), ("receiver's state", "class"),
    ("receiver's state", "subclass"), ("receiver's lifecycle failure", "class"), ("receiver's lifecycle mode", "class")])
@pytest.mark.parametrize("when", ["before the first send", "between two sends"])
def test_a_replaced_relay_of_the_send_is_called(run_scenario, relay, way, when):
    run_scenario("relay_replaced", relay=relay, way=way, when="between" if when.startswith("between") else "before")


@pytest.mark.parametrize("write", ["stopped", "detached"])
def test_a_state_written_between_two_sends_is_seen_by_the_next(run_scenario, write):
    run_scenario("state_written_between_sends", write=write)


@pytest.mark.parametrize("road", ["engine", "push by name", "restore by name"])
def test_each_receiver_gets_a_copy_of_a_marshaled_payload_and_the_objects_of_an_unserialised_one(run_scenario, road):
    run_scenario("payload_copies", count=200, road=road)


@pytest.mark.parametrize("blocking, road", [(False, "engine"), (True, "engine"), (True, "states by name")])
def test_a_task_error_set_by_a_callback_is_cleared_before_the_next_message(run_scenario, blocking, road):
    run_scenario("user_errors_between_messages", count=300, blocking=blocking, road=road)


@pytest.mark.parametrize("road", ["engine", "states by name"])
def test_a_fatal_error_set_by_a_callback_ends_the_task_after_that_callback(run_scenario, road):
    run_scenario("fatal_error_in_a_callback", count=20, road=road)


def test_sends_from_tasks_and_plain_threads_while_tasks_start_and_stop(run_scenario):
    run_scenario("crowd", count=1000, churns=20)


def test_broadcast_to_eight(run_scenario):
    run_scenario("broadcast", count=2000)


def test_each_of_many_receivers_gets_its_own_messages_while_the_set_changes(run_scenario):
    run_scenario("many_receivers", receivers=240)


@pytest.mark.parametrize("how, payload", [("send", "xpayload"), ("queued send", "xpayload"),
                                          ("broadcast", "xpayload"), ("send", "dict"), ("broadcast", "dict")])
def test_back_pressure_is_reported_once_per_episode_with_the_count(run_scenario, how, payload):
    """A producer that sends each refused message again: its refusals are reported as framework
    warnings, one per receiver and run of refusals (not one per refusal), whose counts add up to
    the refusals it saw; no send error and no "dropped" for a refused message. Payload "dict": a
    dictionary of plain values (the sent message itself travels as the receivers' copy)."""
    out = run_scenario("back_pressure", count=5000, how=how, payload=payload)
    refused, runs, rxs = re.search(r"=== refused (\d+) in (\d+) runs, receivers ([\d,]+)", out).groups()
    refused, runs = int(refused), int(runs)
    if how == "broadcast":
        why = r"send\(s\) to several tasks refused: the dispatcher's backlog is full\."
    else:
        why = r"send\(s\) to task %s refused: its queue and the dispatcher's backlog are full\." % rxs
    shown = [int(n) for n in re.findall(r"\|WNG\]\[[^\]\n]*\] (\d+) " + why, out)]
    assert refused > 0 and sum(shown) == refused, (refused, shown, out[-3000:])
    assert 0 < len(shown) <= runs and len(shown) < refused, (refused, runs, shown)
    assert len(re.findall(r"\d+ send\(s\) to ", out)) == len(shown), out[-3000:]  # no other receiver named
    for wrong in ("|ERR", "Failed to send message", "Failed to broadcast message", "message dropped"):
        assert wrong not in out, (wrong, out[-3000:])


def test_sends_retried_to_an_ended_task_are_reported_once_with_the_count(run_scenario):
    run_scenario("sends_to_an_ended_task", count=500)


def test_stuck_receiver_gives_up_with_one_report(run_scenario):
    out = run_scenario("stuck_receiver")
    lost = int(out.split("=== given up ")[1].split()[0])
    assert f"Lost after acceptance: {lost} messages given up" in out, out[-3000:]


# stop: the receiver is stopped; fw: the framework is stopped; callback: the receiver's callback
# answers STOP with messages left in the batch it took; took all: nothing is left. over: more is
# sent than the receiver's queue holds, the dispatcher's backlog keeps the rest.
@pytest.mark.parametrize("how, over", [
    ("stop", False), ("fw", False), ("callback", False), ("took all", False), ("stop", True), ("fw", True),
])
def test_messages_left_in_an_ended_receivers_queue_are_reported_once(run_scenario, how, over):
    out = run_scenario("left_in_queue", how=how, over=over)
    left = int(out.split("=== given up ")[1].split()[0])
    if left:
        assert f"Lost after acceptance: {left} messages given up" in out, out[-3000:]
    else:
        assert "Lost after acceptance" not in out, out[-3000:]
    # Each give-up reaches the console at the default levels (the receiver's and the dispatcher's
    # backlog's, also when the framework's stop ends them after the framework main task's run has
    # ended): their counts add up to the summary's.
    shown = [int(n) for n in re.findall(r"\|ERR\|[^\n]*?\] (\d+) accepted messages to task \d+ given up", out)]
    assert sum(shown) == left, out[-3000:]


def test_objects_the_sender_and_the_receiver_keep_stay_their_own(run_scenario):
    run_scenario("kept_objects", count=3000)


@pytest.mark.parametrize("road", ["engine", "relay keeps"])
def test_each_receiver_gets_the_dictionary_as_sent_however_the_sender_changes_it(run_scenario, road):
    run_scenario("sent_dictionary", count=400, road=road)
