"""The public package's calls end to end, in a fresh child process (qvxscen.py): neutral answers
before the start and after the join, a refused second start, a task exception raised by a public
call inside a task, the lifecycle failure it causes; the public process class under each start
method; a stop that meets a burst of task starts."""
import pytest

import helpers
from conftest import run_child


def test_public_calls_around_a_failing_run(run_scenario):
    run_scenario("public_calls")


@pytest.mark.parametrize("method", ["spawn", "fork", "forkserver"])
def test_public_processes(method):
    """No leaked-resource warning either: every child's token and record is released."""
    rc, out, err = run_child("public_processes", "quarvex", method=method)
    assert rc == 0, f"exit code {rc}\n--- stdout\n{out[-4000:]}\n--- stderr\n{err[-4000:]}"
    assert "leaked" not in err, err[-4000:]


def test_current_error_read_from_another_thread(run_scenario):
    run_scenario("current_error_read_elsewhere")


def test_join_tasks_counts_the_tasks_ended_during_it(run_scenario):
    run_scenario("join_counts_tasks_ended_during_it")


def test_sends_from_a_teardown_arrive(run_scenario):
    run_scenario("teardown_sends")


def test_a_task_joining_itself_is_refused(run_scenario):
    run_scenario("self_join")


@pytest.mark.parametrize("fail, join, extra", [
    ("raise", "limit", {}),
    ("raise", "nolimit", {}),
    ("raise", "tasks", {}),
    ("raise", "limit", {"queue": True}),
    ("fatal", "limit", {"teardown": True}),
    ("fatal", "tasks", {"teardown": True}),
])
def test_a_join_waits_for_the_end_of_a_task_that_fails(run_scenario, fail, join, extra):
    run_scenario("join_of_a_failing_task", fail=fail, join=join, **extra)


@pytest.mark.parametrize("join, extra", [("nolimit", {}), ("limit", {}), ("tasks", {}), ("nolimit", {"queue": True})])
def test_a_stop_request_ends_the_main_threads_join_of_a_running_task(run_scenario, join, extra):
    run_scenario("join_ended_by_a_stop_request", join=join, **extra)


@pytest.mark.slow
@pytest.mark.parametrize("via", ["quarvex"])
def test_idle_tasks_do_not_run(run_scenario):
    # the sanitized engine starts a tenth of them within the timeout
    run_scenario("idle_tasks_stay_asleep", n=200 if helpers.SANITIZED else 2000)


@pytest.mark.parametrize("via", ["quarvex"])
@pytest.mark.parametrize("n", [
    200 if helpers.SANITIZED else 1000,
    pytest.param(4000, marks=[pytest.mark.slow, pytest.mark.skipif(helpers.SANITIZED, reason=helpers.PLAIN_RUN_ONLY)]),
])
def test_the_framework_stop_wakes_each_idle_task_once(run_scenario, n):
    run_scenario("framework_stop_of_idle_tasks", n=n)


@pytest.mark.parametrize("via", ["quarvex"])
@pytest.mark.parametrize("event", ["push", "Stop", "Cancel", "StopQvxFW", "failure"])
def test_an_idle_wait_ends_at_what_the_task_must_act_on(run_scenario, event):
    run_scenario("idle_wait_ended", event=event)


@pytest.mark.slow
@pytest.mark.parametrize("stopper", ["main", "thread"])
@pytest.mark.parametrize("delay_ms", [0, 1, 3, 5, 10, 20])
def test_a_stop_during_a_burst_of_starts_ends_the_run_well(run_scenario, stopper, delay_ms):
    """20 runs in one child, each stopped `delay_ms` into the burst."""
    out = run_scenario("stop_meets_starts", stopper=stopper, delay_ms=delay_ms)
    assert "[FTL]" not in out and "Lifecycle result: FAILED" not in out, out[-4000:]


def test_an_error_intake_calls_out_while_the_error_is_processed(run_scenario):
    run_scenario("error_intake_calls_out")
