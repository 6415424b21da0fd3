"""The example application examples/end_to_end.py, run as `make demo` runs it (a fresh
interpreter with only the built package on its path) under each start method: it exits 0, prints
its summary, the two tasks exchange 100 messages each way with their payload values, the child's
return value comes back, the log file holds the info lines in order, no shared-memory block is
left and stderr shows no traceback or resource warning."""
import os
import re
import subprocess
import sys

import pytest

from helpers import child_env

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples",
                       "end_to_end.py")
ROUNDS = 100
CHILD_VALUE = {"n": ROUNDS, "sum": sum(range(ROUNDS))}


def run_example(*args, timeout=90):
    proc = subprocess.Popen([sys.executable, EXAMPLE, *args], env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the example did not end within {timeout} s\n--- stdout\n{out}\n--- stderr\n{err}")
    left = [n for n in os.listdir("/dev/shm") if n.startswith(f"qrtet_{proc.pid}_")]
    return proc.returncode, out, err, left


def expected_info_lines(method):
    """The info lines the application logs, in the order it logs them."""
    lines = [f"framework started, start method {method}", "child process started: True", "starting the tasks"]
    for i in range(ROUNDS):
        lines += [f"Pong received seq={i} text='ping {i}'", f"Ping received seq={i} text='pong {i}'"]
    return lines + ["ping-pong finished: True", f"child process ended: True, value {CHILD_VALUE}",
                    "tasks stopped [True, True] and joined [True, True]", "stopping the framework"]


@pytest.mark.parametrize("method", ["spawn", "fork", "forkserver"])
def test_the_example_runs_end_to_end(tmp_path, method):
    rc, out, err, left = run_example("--log-dir", str(tmp_path), "--start-method", method)
    assert rc == 0, f"exit code {rc}\n--- stdout\n{out}\n--- stderr\n{err}"
    assert "Traceback" not in err and "resource_tracker" not in err and "leaked" not in err, err
    assert left == [], left

    log_file = tmp_path / "end_to_end.log"
    lines = log_file.read_text(encoding="utf-8").splitlines()
    summary = [line for line in out.splitlines() if line.startswith("end_to_end:")]
    assert summary == [
        f"end_to_end: start method {method}",
        f"end_to_end: {ROUNDS} pings and {ROUNDS} pongs, payload values intact",
        f"end_to_end: child process value {CHILD_VALUE} (exit code 0)",
        f"end_to_end: log file {log_file}, {len(lines)} lines",
    ], out

    # The application's info lines (XINF), in the order it logged them, with the payload values.
    info = [re.sub(r"^\[[^]]*\|XINF\]\[[^]]*\] ", "", line) for line in lines if "|XINF]" in line]
    assert info == expected_info_lines(method)


def test_the_temporary_log_folder_is_removed():
    rc, out, err, left = run_example()
    assert rc == 0 and left == [], (out, err)
    (path,) = re.findall(r"^end_to_end: log file (.*), \d+ lines \(in a temporary folder, removed at the end; keep "
                         r"it with --log-dir DIR\)$", out, re.M)
    assert os.path.basename(path) == "end_to_end.log" and not os.path.exists(os.path.dirname(path))
