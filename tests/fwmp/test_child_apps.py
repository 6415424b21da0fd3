"""Applications with child processes through `quarvex` alone, each in a fresh interpreter under
each start method (the scenarios are in childapps.py): each kind of child exception handed back
(rebuilt, or wrapped where its pickle does not rebuild it), a child's exception that cannot be
printed, failed children without exception tracking, a child running when the lifecycle fails,
termination of children that ignore SIGTERM, joined children reaped while the framework runs,
the framework calls of a child, signal handlers that run inside the platform's start and ask of a
child and start a child or wait for another thread's ask, a signal
handler inside a token operation's talk with the resource tracker (and one that joins a child
the process manager ends meanwhile), a handler inside the evaluation of a child that joins that
child, a handler inside a start that asks about a child another thread is starting, children started from several threads, exit codes asked from
several threads at once, the application's own children and asks of the platform beside the
engine's children, what a child's side of the exchange loads, and an exit that does not wait for a
detached child.
After each: exit code 0, nothing on stderr (no resource-tracker warning), no block of the
application left in /dev/shm and none of its children running."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import helpers

APPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "childapps.py")
METHODS = ["fork", "spawn", "forkserver"]


def run_app(name, method, timeout=90, **kwargs):
    env = helpers.child_env()
    # a session of its own: a hung application's children are ended with it
    proc = subprocess.Popen([sys.executable, APPS, name, method, json.dumps(kwargs)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    out, err, hung = helpers.communicate_or_abort(proc, timeout)
    if hung:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        pytest.fail(f"{name} under {method} hung\n--- stdout\n{out[-4000:]}\n--- stderr\n{err[-8000:]}")
    assert proc.returncode == 0 and err == "", f"{name} under {method}: exit {proc.returncode}\n{out[-4000:]}\n{err[-8000:]}"
    res = json.loads(out.strip().splitlines()[-1])
    assert not [n for n in os.listdir("/dev/shm") if n.startswith("qrtet_%d_" % res["pid"])]
    running = [pid for pid in res["pids"] if _running(pid)]
    assert running == [], running
    res["stdout"] = out
    return res


def _running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", ["unprintable_exception", "failed_never_zero", "running_at_failure", "terminate",
                                  "joined_reaped", "child_fw_calls", "forked_beside_idle_tasks",
                                  "handler_inside_the_platforms_calls", "handler_inside_a_token_operation"])
def test_child_app(name, method):
    run_app(name, method)


@pytest.mark.parametrize("method", METHODS)
def test_a_handler_inside_the_evaluation_of_a_child_joins_it_at_once(method):
    out = run_app("handler_joins_a_child_its_thread_is_asking", method)["stdout"]
    assert "The join of process " in out and " answers at once: a call of this thread" in out, out
    assert "The join of processes leaves process " in out, out


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("inside", ["launch", "tracker"])
def test_a_handler_inside_the_engines_guards_asks_a_child_another_thread_starts(inside, method):
    run_app("handler_asks_a_child_another_thread_starts", method, inside=inside)


@pytest.mark.parametrize("method", METHODS)
def test_a_handler_inside_a_token_operation_joins_a_child_the_process_manager_ends(method, tmp_path):
    run_app("handler_inside_a_token_operation_joins_an_ending_child", method, signal_dir=str(tmp_path))


# kind: exit code, (wrapped, code, has a message) of xprocessException, its reason and the reason's class
KINDS = {
    "rebuildable": (55, [False, 55, True], ["KeyError('k')", "KeyError"]),
    "two_args": (55, [True, 55, True], ["two", "TwoArgs"]),
    "unpicklable_attr": (55, [True, 55, True], ["v", "ValueError"]),
    "result_not_rebuilt": (47, None, None),
}


@pytest.mark.parametrize("method", METHODS)
def test_every_child_exception_comes_back(method):
    res = run_app("exception_kinds", method)
    got = {k: (r["code"], r["xcp"], r.get("reason")) for k, r in res["rows"].items()}
    assert got == KINDS
    assert all(r["failed"] and r["data"] == "None" for r in res["rows"].values()), res["rows"]
    # each child's failure is logged under its own pid, none under the parent's
    for kind, r in res["rows"].items():
        assert f"Process {kind}:{r['pid']}: " in res["stdout"], (kind, res["stdout"][-3000:])
    assert f"Process {res['pid']}:" not in res["stdout"], res["stdout"][-3000:]


def test_exit_codes_asked_from_several_threads_at_once():
    """Under the forkserver, whose children's ends the platform reads from a pipe."""
    run_app("exit_codes_asked_from_several_threads", "forkserver")


@pytest.mark.parametrize("rounds", [pytest.param(40, marks=pytest.mark.skipif(helpers.SANITIZED, reason=helpers.PLAIN_RUN_ONLY)),
                                    10])
def test_own_children_and_asks_beside_the_engines_children(rounds):
    """Under the forkserver, whose children's ends (and pids) the platform reads from a pipe."""
    run_app("own_children_beside_the_engines", "forkserver", rounds=rounds)


@pytest.mark.parametrize("method", METHODS)
def test_child_side_of_the_exchange(method):
    run_app("child_side", method)


@pytest.mark.parametrize("method,rounds", [("fork", 8), ("spawn", 1), ("forkserver", 1)])
def test_children_started_from_several_threads(method, rounds):
    res = run_app("threads_start", method, rounds=rounds, sanitized=helpers.SANITIZED)
    assert len(res["pids"]) == 12 * rounds


@pytest.mark.slow
@pytest.mark.parametrize("method", METHODS)
def test_detached_child_does_not_hold_the_exit(method, tmp_path):
    """A script that stops and joins the framework while its child runs (60 s), then returns: the
    interpreter ends within seconds, the detached child still running, a detached child that has
    ended meanwhile reaped, and the application's own child running at the return joined at the
    exit as before. Once the detached child is killed: nothing on stderr (no resource-tracker
    warning) and no block left."""
    env = helpers.child_env()
    out_path = tmp_path / "out.txt"
    detached = None
    # stdout into a file: the detached child inherits the descriptor, a pipe would stay open
    with open(out_path, "w") as out:
        proc = subprocess.Popen([sys.executable, APPS, "detached_at_exit", method, "{}"], env=env, stdout=out,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the interpreter under {method} did not end: it waits for the detached child")
        ended = time.monotonic()
        lines = out_path.read_text().strip().splitlines()
        if proc.returncode != 0 or not lines:
            os.killpg(proc.pid, signal.SIGKILL)
            pytest.fail(f"exit {proc.returncode}\n{helpers.communicate_or_abort(proc, 20)[1][-8000:]}")
        res = json.loads(lines[-1])
        detached, short, own = res["pids"]
        assert ended - res["returned"] < 5
        assert _running(detached), "the detached child must keep running"
        assert not os.path.exists("/proc/%d" % short), "the ended detached child was not reaped"
        assert not _running(own), "the application's own child was not joined at the exit"
        os.kill(detached, signal.SIGKILL)
        # the pipe ends once the child (and a resource tracker it shares) has ended
        _, err, hung = helpers.communicate_or_abort(proc, 20)
        assert not hung and err == "", err[-8000:]
        assert not [n for n in os.listdir("/dev/shm") if n.startswith("qrtet_%d_" % res["pid"])]
    finally:
        for kill in (lambda: os.kill(detached, signal.SIGKILL) if detached else None,
                     lambda: os.killpg(proc.pid, signal.SIGKILL)):
            try:
                kill()
            except ProcessLookupError:
                pass


def test_host_exit_hook_joins_the_child_set():
    """What the engine's start relies on to keep its children to itself: the platform's start lists
    the child in the set multiprocessing.process._children, which active_children() walks (and
    polls) and whose processes the platform's exit hook joins. Fails when the platform changes
    that (the engine's start would then leave its children where the application's calls poll
    them, and the exit would wait for a detached child)."""
    import multiprocessing.process as mpp
    import multiprocessing.util as mpu

    assert isinstance(mpp._children, set)
    assert "_children" in mpp.BaseProcess.start.__code__.co_names
    assert mpp.active_children in mpu._exit_function.__defaults__
    assert "_children" in mpp.active_children.__code__.co_names
