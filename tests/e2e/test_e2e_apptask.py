"""Application task classes end to end, each scenario in a fresh child process (appscen.py):
a failing callback or a fatal error fails the lifecycle and ends in one coordinated shutdown; a
plain error stays the task's own; Ctrl-C while the main thread joins the tasks; task lives beside
message traffic leave no user task behind; two thousand tasks side by side start, serve, stop
and join; tasks that start tasks of their own end before later starts; the members that a task's
start and end reach in C++ are called by name once replaced."""
import pytest

import helpers
from appscen import START_MEMBERS

KINDS = ["thread", "queue"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fail", ["setup", "run", "teardown", "fatal", "logfatal", "none", "fatal-none", "fatal-stop"])
def test_a_failing_application_task_fails_the_lifecycle(run_scenario, kind, fail):
    out = run_scenario("app_task_failure", kind=kind, fail=fail)
    # the application's failure is reported as it is, with no internal error of the framework on top
    assert "Internal fatal error" not in out and "Internal user error" not in out, out


@pytest.mark.parametrize("kind", KINDS)
def test_a_plain_error_stays_the_tasks_own(run_scenario, kind):
    run_scenario("app_task_error", kind=kind)


@pytest.mark.parametrize("fail", ["raise", "fatal", "error", "stop", "none", "int"])
def test_a_message_callbacks_outcome_is_evaluated(run_scenario, fail):
    run_scenario("message_callback_outcome", fail=fail)


@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_while_joining_the_tasks(run_scenario, kind):
    run_scenario("app_task_join_ctrl_c", kind=kind)


@pytest.mark.parametrize("kind", KINDS)
def test_task_lives_beside_messages_leave_no_user_task_behind(run_scenario, kind):
    run_scenario("lives_beside_messages_leave_nothing", kind=kind)


@pytest.mark.parametrize("via", ["quarvex"])
@pytest.mark.parametrize("join", [False, True])
def test_starts_after_a_task_that_started_its_own_has_ended(run_scenario, join):
    # the first task's wait for the manager's start semaphore is no take it holds: its end gives
    # nothing back into the next start's handshake
    out = run_scenario("subtask_starts_after_their_starters_end", rounds=6, join=join)
    assert "Internal fatal error" not in out, out


@pytest.mark.parametrize("via", ["quarvex"])
@pytest.mark.parametrize("request_", ["Stop", "Cancel", "StopQvxFW", "StopQvxFW from a task"])
def test_a_stop_or_cancel_request_ends_a_self_check_sleep(run_scenario, request_):
    run_scenario("sleep_ended_by_request", request=request_)


@pytest.mark.parametrize("via", ["quarvex"])
@pytest.mark.parametrize("replaced", [None, *START_MEMBERS])
def test_members_a_tasks_start_reaches_in_cpp_are_called_by_name_once_replaced(run_scenario, replaced):
    run_scenario("start_members_by_name", replaced=replaced)


@pytest.mark.slow
@pytest.mark.parametrize("via", ["quarvex"])
@pytest.mark.parametrize("kind, n", [("queue", 2000), ("cyclic", 500)])
def test_many_tasks_start_serve_stop_and_join(run_scenario, kind, n):
    # cyclic tasks each run ten times a second by design; the sanitized engine carries a tenth
    # of the load within the timeout
    run_scenario("many_task_lives", n=n // 10 if helpers.SANITIZED else n, kind=kind)
