"""The example applications of examples/ and the README's quick start, each run as a user runs it:
a fresh interpreter in a folder of its own with only the built package on its path, in a session of
its own. Each exits 0 with the output it promises, prints no traceback, and leaves no process of
its session, no shared-memory block and (the interpreter having ended) no thread behind."""
import os
import subprocess
import sys
import time

import pytest

from helpers import REPO_ROOT, child_env, readme_quick_start

EXAMPLES = os.path.join(REPO_ROOT, "examples")


def session_processes(sid, within=10.0):
    """The processes still alive in the session `sid` after at most `within` seconds (helpers such
    as multiprocessing's resource tracker end once they see their parent gone)."""
    deadline = time.monotonic() + within
    while True:
        left = alive_in_session(sid)
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.02)


def alive_in_session(sid):
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            left.append(int(pid))
    return left


def run_script(path, cwd, timeout=90):
    proc = subprocess.Popen([sys.executable, path], cwd=cwd, env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        out, err = proc.communicate()
        pytest.fail(f"{path} did not end within {timeout} s\n--- stdout\n{out}\n--- stderr\n{err}")
    assert proc.returncode == 0, f"exit code {proc.returncode}\n--- stdout\n{out}\n--- stderr\n{err}"
    assert "Traceback" not in err and "leaked" not in err, err
    assert session_processes(proc.pid) == []
    assert [n for n in os.listdir("/dev/shm") if n.startswith(f"qrtet_{proc.pid}_")] == []
    return out


QUICKSTART_OUTPUT = ["got ping", "got pong", "child returned 49", "stopped ping", "stopped pong",
                     "ended free of failures: True"]


def test_readme_quick_start_runs_verbatim(tmp_path):
    code = readme_quick_start()
    with open(os.path.join(EXAMPLES, "quickstart.py"), encoding="utf-8") as f:
        assert code == f.read(), "README's quick start and examples/quickstart.py differ"
    script = tmp_path / "quickstart.py"  # a file: spawn children import the targets from it
    script.write_text(code, encoding="utf-8")
    assert run_script(str(script), tmp_path).splitlines() == QUICKSTART_OUTPUT


@pytest.mark.parametrize("name, expected", [
    ("quickstart.py", QUICKSTART_OUTPUT),
    ("callback_task.py", ["callback_task: started True, joined True, counted [5, 4, 3, 2, 1], done True",
                          "callback_task: framework ended free of failures: True"]),
])
def test_example_prints_what_it_promises(tmp_path, name, expected):
    out = run_script(os.path.join(EXAMPLES, name), tmp_path)
    assert [line for line in out.splitlines() if "|X" not in line] == expected


def test_version_example_shows_the_package_versions(tmp_path):
    import quarvex

    out = run_script(os.path.join(EXAMPLES, "version_info.py"), tmp_path)
    facts = {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in out.splitlines())}
    assert facts["front-end version"] == quarvex.GetQuarvexFeVersion() == "1.0"
    assert facts["runtime version"] == quarvex.GetRedovurAvaVersion()


def test_every_example_uses_the_public_package_alone():
    for name in sorted(os.listdir(EXAMPLES)):
        if name.endswith(".py"):
            with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
                assert "redovurava" not in f.read(), name
