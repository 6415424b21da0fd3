"""End to end: the framework started with default options runs two tasks that exchange messages,
stops and joins with no thread left; bad options are refused and a good start follows; Ctrl-C in
the join, in the start and twice; a join from inside a framework task is refused; child processes
under each start method; tasks sending messages while the main thread joins; start, stop and join
as requests to the gateway. Each scenario runs in a fresh child process (conftest.py, scenarios.py)."""
import pytest

from conftest import WAYS_IN, run_child
from scenarios import BAD_OPTIONS, PREAMBLE


@pytest.mark.parametrize("mode, rc", [("pass", 0), ("fail", 1), ("thread", None)])
def test_the_fixture_reports_exit_codes_and_hangs(mode, rc):
    """A scenario passes by ending with exit code 0; a failed check ends it with 1 and its
    traceback; a thread left behind keeps the child alive until the timeout kills it."""
    got, out, err = run_child("selftest", "engine", timeout=5 if rc is None else 60, mode=mode)
    assert got == rc, (out, err)
    if mode == "fail":
        assert "failed on purpose" in err
    if mode == "thread":
        assert "in _shutdown" in err  # the fault handler shows the interpreter waiting for the thread at exit


@pytest.mark.parametrize("via", WAYS_IN)
@pytest.mark.parametrize("tasks_first", [False, True], ids=["stopped-by-fw", "stopped-first"])
def test_two_tasks_talk_then_stop_and_join(run_scenario, tasks_first):
    run_scenario("ping_pong", n=1000, tasks_first=tasks_first)


def test_two_application_tasks_talk_through_the_message_api(run_scenario):
    run_scenario("xmsg_ping_pong", n=20)


def test_a_synchronous_main_task_sends_a_payload(run_scenario):
    run_scenario("xmain_sends_payload")


@pytest.mark.parametrize("row", sorted(BAD_OPTIONS))
def test_bad_options_then_a_good_start(run_scenario, row):
    out = run_scenario("bad_options", row=row)
    refused, _, good = out.partition("=== refused start done")
    assert good, out
    # A start whose options are refused prints no start preamble.
    assert (PREAMBLE in refused) is BAD_OPTIONS[row][3], refused


@pytest.mark.parametrize("when", ["join", "start", "twice"])
def test_ctrl_c(run_scenario, when):
    run_scenario("ctrl_c", when=when)


def test_join_from_a_task_is_refused(run_scenario):
    run_scenario("join_from_task")


def test_a_failing_task_fails_the_lifecycle(run_scenario):
    run_scenario("task_failure")


def test_tasks_send_while_the_main_thread_joins(run_scenario):
    run_scenario("sends_while_joining")


def test_first_sends_made_at_once_in_a_fresh_process_all_pass(run_scenario):
    for _ in range(3):  # each run a fresh process: the values made at first use are made anew
        run_scenario("first_sends_at_once")


@pytest.mark.parametrize("name, kw", [("gateway_requests", {}), ("bad_options", {"row": "level"})])
def test_start_stop_join_through_gateway_requests(name, kw):
    """Start, availability, a second start, stop and join, and refused options, each as a
    request to the gateway's executor."""
    rc, out, err = run_child(name, "gateway", **kw)
    assert rc == 0, f"exit code {rc}\n--- stdout\n{out[-4000:]}\n--- stderr\n{err[-4000:]}"


@pytest.mark.parametrize("method", ["spawn", "fork", "forkserver"])
def test_child_processes_on_a_running_framework(via, method):
    """Children that return data, raise, call sys.exit, are terminated or detached (forked while
    the framework's threads run and another thread logs), then a stop with a child running; no
    token is left and the interpreter ends without a leaked-resource warning."""
    rc, out, err = run_child("child_processes", via, method=method)
    assert rc == 0, f"exit code {rc}\n--- stdout\n{out[-4000:]}\n--- stderr\n{err[-4000:]}"
    assert "leaked" not in err, err[-4000:]
