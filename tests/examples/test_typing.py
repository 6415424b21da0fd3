"""The package's type stub as an application's type checker reads it: `mypy --strict` against the
built package (its __init__.pyi and py.typed) passes on every example of examples/ and on the
README's quick start, takes the calls the engine takes (a float time setting, an IntEnum label,
LogFault without an exception, the ids a message callback reads, phases that take the start's
arguments and answer a bool) and refuses what the engine refuses (a phase or message method whose
parameters the engine's call does not fit, one that answers None, what a missing `return` gives,
or another type, a payload read without its None check). mypy runs under the first interpreter it
works on (the one running the tests, Debian's /usr/bin/python3, whose package it is, or the `mypy`
command); the test is skipped, saying why, where it works on none (`make deps` installs Debian's)."""
import functools
import glob
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from helpers import PKG_ROOT, REPO_ROOT, readme_quick_start

DEBIAN_PYTHON = "/usr/bin/python3"


@functools.cache
def mypy_command():
    """The first mypy command that runs (answers its version), and what each tried one said."""
    tried, failures = [], []
    if importlib.util.find_spec("mypy") is not None:
        tried.append([sys.executable, "-m", "mypy"])
    if os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON) and os.path.exists(DEBIAN_PYTHON):
        tried.append([DEBIAN_PYTHON, "-m", "mypy"])
    if shutil.which("mypy"):
        tried.append([shutil.which("mypy")])
    for cmd in tried:
        proc = subprocess.run(cmd + ["--version"], capture_output=True, text=True, timeout=60)
        if proc.returncode == 0:
            return cmd, failures
        last = (proc.stderr.strip() or proc.stdout.strip()).splitlines()[-1:] or ["no output"]
        failures.append(f"{' '.join(cmd)}: {last[0]}")
    return None, failures


def mypy_or_skip():
    cmd, failures = mypy_command()
    if cmd is None:
        pytest.skip("NO WORKING MYPY: the stub is not type-checked here (" + ("; ".join(failures) or "mypy is not installed; make deps installs it") + ")")
    return cmd


# Calls the stub must take: each is what the engine takes and answers.
ACCEPTED = '''
import enum
import quarvex as q

class Label(enum.IntEnum):
    PING = 7

class Worker(q.XTask):
    def RunXTask(self) -> q.EExecutionCmdID:
        q.SendMessage(self.taskUID, Label.PING, Label.PING, q.CreatePayload({"n": 1}))
        q.BroadcastMessage(Label.PING)
        return q.EExecutionCmdID.STOP

    def ProcessExternalMessage(self, xmsg_: q.IMessage) -> q.EExecutionCmdID:
        header = xmsg_.msgHeader
        ids: list[int] = [xmsg_.msgUniqueID, header.msgLabel, header.msgCluster, header.msgSender,
                          header.msgReceiver]
        if xmsg_.msgPayload is not None:
            n: int = xmsg_.msgPayload.payloadContainer["n"]
        q.SendMessage(header.msgSender, header.msgLabel)
        return q.EExecutionCmdID.CONTINUE

class Counter(q.XTask):
    # Setup and run take the arguments of Start(); each phase answers a command or a bool.
    def SetUpXTask(self, start: int, *, step: int = 1) -> bool:
        self.left, self.step = start, step
        return True

    def RunXTask(self) -> q.EExecutionCmdID | bool:
        self.left -= self.step
        return self.left > 0

    def TearDownXTask(self) -> bool:
        return False

class Phases(q.IPhasedXF):
    def RunPhase(self, *args_: object) -> q.EExecutionCmdID:
        return q.EExecutionCmdID.STOP

    def ProcessInternalMessage(self, xmsg_: q.IMessage) -> bool:
        return xmsg_.msgPayload is None

def run_phase() -> bool:
    return False

cfg = q.XTaskConfig()
cfg.runPhaseFrequencyMS = 2.5
cfg.runPhaseMaxProcessingTimeMS = 30
cycle_ms: int = cfg.runPhaseFrequencyMS + cfg.runPhaseMaxProcessingTimeMS
q.LogFault("no exception at hand", None)
q.LogFaultEC("no exception at hand", None, 5)
task: q.XTask = q.CreateRCTA(False, q.IRCTask(), cbRun_=lambda: q.EExecutionCmdID.STOP, runFreq_=0.5)
started: bool = task.Start() and task.Join(1.5)
q.CreateRCTA(False, q.IRCTask(), cbRun_=run_phase, cbPhXFInst_=Phases())
counter_started: bool = Counter().Start(5, step=2)
'''

# Calls the stub must refuse, each line marked: the engine refuses them too (or answers otherwise).
REFUSED = '''
import enum
import quarvex as q

class Plain(enum.Enum):
    A = 7

cfg = q.XTaskConfig()
cfg.runPhaseFrequencyMS = "100"  # refused
name: str = cfg.runPhaseMaxProcessingTimeMS  # refused
q.SendMessage(501001, Plain.A)  # refused
q.LogFault("not an exception", "boom")  # refused
uid: str = q.XTask().taskUID  # refused

class WrongPhases(q.XTask):
    def ProcessExternalMessage(self) -> bool:  # refused
        return True

    def TearDownXTask(self, when: int) -> bool:  # refused
        return True

    def RunXTask(self) -> None:  # refused
        pass

    def SetUpXTask(self) -> int:  # refused
        return 2

class UncheckedPayload(q.XTask):
    def ProcessExternalMessage(self, xmsg_: q.IMessage) -> bool:
        return xmsg_.msgPayload.isValidPayload  # refused

class WrongPhasedInstance(q.IPhasedXF):
    def RunPhase(self) -> None:  # refused
        pass

    def ProcessInternalMessage(self) -> bool:  # refused
        return True

def no_answer() -> None:
    pass

q.CreateRCTA(False, q.IRCTask(), cbRun_=no_answer)  # refused
'''


def mypy_errors(mypy, files, tmp_path):
    """`mypy --strict` on `files` against the built package: {(file's base name, line)} of its errors,
    and its whole output."""
    env = dict(os.environ, MYPYPATH=PKG_ROOT)
    proc = subprocess.run(mypy + ["--strict", "--cache-dir", str(tmp_path / "cache"), *files], env=env,
                          cwd=tmp_path, capture_output=True, text=True, timeout=100)
    out = proc.stdout + proc.stderr
    errors = {(os.path.basename(m[1]), int(m[2])) for m in re.finditer(r"^(.+?):(\d+): error:", out, re.M)}
    assert proc.returncode in (0, 1) and (proc.returncode == 0) == (not errors), out
    return errors, out


@pytest.mark.slow
def test_mypy_strict_passes_on_the_examples_and_takes_and_refuses_what_the_engine_does(tmp_path):
    mypy = mypy_or_skip()
    stub = os.path.join(PKG_ROOT, "quarvex", "__init__.pyi")
    assert os.path.exists(stub) and os.path.exists(os.path.join(PKG_ROOT, "quarvex", "py.typed"))
    sources = {"readme_quick_start.py": readme_quick_start(), "accepted.py": textwrap.dedent(ACCEPTED),
               "refused.py": textwrap.dedent(REFUSED)}
    for name, text in sources.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    examples = sorted(glob.glob(os.path.join(REPO_ROOT, "examples", "*.py")))
    assert examples
    errors, out = mypy_errors(mypy, examples + sorted(sources), tmp_path)
    refused = {("refused.py", n) for n, line in enumerate(sources["refused.py"].splitlines(), 1)
               if line.endswith("# refused")}
    assert {e for e in errors if e[0] != "refused.py"} == set(), out
    assert {e for e in errors if e[0] == "refused.py"} == refused, out
