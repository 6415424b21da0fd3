"""Applications with child processes through `quarvex` alone, each in a fresh interpreter under
each start method (the scenarios are in childapps.py): a child's exception that cannot be
printed, failed children without exception tracking, a child running when the lifecycle fails,
termination of children that ignore SIGTERM, joined children reaped while the framework runs,
the framework calls of a child, children started from several threads, and what a child's side of
the exchange loads.
After each: exit code 0, nothing on stderr (no resource-tracker warning), no block of the
application left in /dev/shm and none of its children running."""
import json
import os
import signal
import subprocess
import sys

import pytest

import helpers

APPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "childapps.py")
METHODS = ["fork", "spawn", "forkserver"]


def run_app(name, method, timeout=90, **kwargs):
    env = dict(os.environ, PYTHONPATH=helpers.PKG_ROOT, PYTHONFAULTHANDLER="1")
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
    return res


def _running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", ["unprintable_exception", "failed_never_zero", "running_at_failure", "terminate",
                                  "joined_reaped", "child_fw_calls"])
def test_child_app(name, method):
    run_app(name, method)


@pytest.mark.parametrize("method", METHODS)
def test_child_side_of_the_exchange(method):
    run_app("child_side", method)


@pytest.mark.parametrize("method,rounds", [("fork", 8), ("spawn", 1), ("forkserver", 1)])
def test_children_started_from_several_threads(method, rounds):
    res = run_app("threads_start", method, rounds=rounds)
    assert len(res["pids"]) == 12 * rounds
