"""What public calls answer for ordinary arguments, in one fresh interpreter through `quarvex`: a
task configuration's ToString and CloneProfile on a fresh configuration, a frozen one (a task was
made with it) and an ended task's; the configuration's float time settings; RtePolicyConfigure
while the framework runs; the forms of the lists
of TerminateProcesses, JoinProcesses and JoinTasks (a single id, a list with a bad item, None, a
valid list). Each row names the answer the call promises; the run also records the error codes
that its refusals reported."""
import json
import os

import pytest

import helpers

HERE = os.path.dirname(os.path.abspath(__file__))

APP = """
import json, sys, threading, time
import quarvex as q
import lctargets

rows = {}

def row(name, fn):
    try:
        got = fn()
    except Exception as e:
        got = "raised " + type(e).__name__ + ": " + str(e)
    try:
        json.dumps(got)
    except TypeError:
        got = "an object of " + type(got).__name__
    rows[name] = got

class Once(q.XTask):
    def RunXTask(self):
        return q.EExecutionCmdID.STOP

class Held(q.XTask):
    # runs until `go` is set
    def __init__(self):
        super().__init__()
        self.go = threading.Event()

    def RunXTask(self):
        return not self.go.is_set()

class Life(q.XTask):
    # runs for `life` seconds from its first cycle
    def __init__(self, life):
        super().__init__()
        self.life, self.t0 = life, None

    def RunXTask(self):
        if self.t0 is None:
            self.t0 = time.monotonic()
        return time.monotonic() - self.t0 < self.life

def config(alias):
    c = q.XTaskConfig()
    c.aliasName, c.isExternalQueueEnabled, c.runPhaseFrequencyMS = alias, True, 40
    return c

def settings(c):
    return [c.isValid, c.aliasName, c.isExternalQueueEnabled, c.runPhaseFrequencyMS, c.runPhaseMaxProcessingTimeMS]

def started_and_ended(c):
    t = Once(c)
    return [t.Start(), t.Join(30.0), t.taskConfig.aliasName]

def text_of(c):
    t = c.ToString()
    return [type(t).__name__, t == str(c), c.aliasName in t]

def clone_of(c):
    k = c.CloneProfile()
    if not isinstance(k, q.XTaskConfig):
        return type(k).__name__
    return [settings(k) == settings(c), k.isFrozen == c.isFrozen] + started_and_ended(k)

def float_setting(name, value):
    c = q.XTaskConfig()
    setattr(c, name, value)
    return [getattr(c, name), c.isValid, c.isSingleCycleRunPhase]

assert q.StartQvxFW() is True
fresh = config("fresh")
frozen = config("frozen")
Once(frozen)
ended_task = Once(config("ended"))
assert ended_task.Start() and ended_task.Join(30.0)
configs = {"fresh": fresh, "frozen": frozen, "ended task's": ended_task.taskConfig}
assert frozen.isFrozen
for state, c in configs.items():
    row(f"ToString {state}", lambda: text_of(c))
    row(f"CloneProfile {state}", lambda: clone_of(c))

def clone_is_its_own():
    k = fresh.CloneProfile()
    k.aliasName, fresh.aliasName = "clone", "fresh2"
    return [k.aliasName, fresh.aliasName, k.isFrozen]
row("CloneProfile fresh: changes stay apart", clone_is_its_own)
def invalid_clone():
    c = q.XTaskConfig()
    c.runPhaseFrequencyMS = -1
    return c.CloneProfile()
row("CloneProfile invalid", invalid_clone)

for name, value in (("runPhaseFrequencyMS", 0.0004), ("runPhaseFrequencyMS", 0.0015), ("runPhaseFrequencyMS", 1.001),
                    ("runPhaseFrequencyMS", 0.007), ("runPhaseFrequencyMS", 0.0), ("runPhaseFrequencyMS", -0.0004),
                    ("runPhaseMaxProcessingTimeMS", 0.0001), ("runPhaseMaxProcessingTimeMS", 0.0015),
                    ("runPhaseMaxProcessingTimeMS", 0.0)):
    row(f"{name} = {value!r}", lambda: float_setting(name, value))

def cyclic_task_at(value):
    c = q.XTaskConfig()
    c.runPhaseFrequencyMS = value
    t = Once(c)
    return [t.taskConfig.isCyclicRunPhase, t.taskConfig.runPhaseFrequencyMS]
row("task made with runPhaseFrequencyMS = 0.0004", lambda: cyclic_task_at(0.0004))

# A policy request while the framework runs (the configuration frozen): one that names a policy
# is ignored and answers isValid False; one of no policy keeps its answer; the configuration in
# force stays valid and unchanged.
def policy_request(form):
    r = q.RtePolicyConfigure(form)
    return [r.isValid, r.isTerminalModeEnabled, q.RtePolicyGetConfig().isValid,
            q.RtePolicyGetConfig().isTerminalModeEnabled]
for label, form in (("a policy", q.ERtePolicyID.eEnableTerminalMode), ("a list", [q.ERtePolicyID.eEnableTerminalMode]),
                    ("a list with a bad item", [99]), ("None", None), ("[]", [])):
    row(f"RtePolicyConfigure {label} while running", lambda: policy_request(form))

# The list forms: a child and a task that run until the end of the bad forms.
p = q.XProcess(lctargets.nap, "napper")
assert p.Start(60) is True
pid = p.xprocessPID
h = Held()
assert h.Start() is True
uid = h.taskUID
for form, procs, tasks in (("a single id", pid, uid), ("a list with a bad item", [pid, "x"], [uid, "x"])):
    row(f"TerminateProcesses {form}", lambda: q.TerminateProcesses(procs))
    row(f"JoinProcesses {form}", lambda: q.JoinProcesses(procs, 100))
    row(f"JoinTasks {form}", lambda: q.JoinTasks(tasks, 100))
    row(f"still running after the forms {form}", lambda: [p.isRunning, h.isRunning])
h.go.set()
row("JoinTasks a valid list", lambda: q.JoinTasks([uid], 30.0))
row("TerminateProcesses a valid list", lambda: [q.TerminateProcesses([pid]), p.isTerminatedByCmd])
p2 = q.XProcess(lctargets.nap, "napper2")
assert p2.Start(60) is True
row("TerminateProcesses None", lambda: [q.TerminateProcesses(None), p2.isTerminatedByCmd])
p3 = q.XProcess(lctargets.nap, "napper3")
assert p3.Start(0.2) is True
row("JoinProcesses a valid list", lambda: q.JoinProcesses([p3.xprocessPID], 30.0))
p4 = q.XProcess(lctargets.nap, "napper4")
assert p4.Start(1.0) is True
row("JoinProcesses None", lambda: [q.JoinProcesses(None, 30.0) >= 1, p4.isDone])
t = Life(1.0)
assert t.Start() is True
row("JoinTasks None", lambda: q.JoinTasks(None, 30.0))
assert q.StopQvxFW() is True and q.JoinQvxFW() is True
print("ROWS", json.dumps(rows), flush=True)
"""

# (row, the promised answer)
ROWS = [
    # ToString: the configuration's text, what str() gives.
    ("ToString fresh", ["str", True, True]),
    ("ToString frozen", ["str", True, True]),
    ("ToString ended task's", ["str", True, True]),
    # CloneProfile: an XTaskConfig with the same settings (frozen as the source), which a task takes.
    ("CloneProfile fresh", [True, True, True, True, "fresh"]),
    ("CloneProfile frozen", [True, True, True, True, "frozen"]),
    ("CloneProfile ended task's", [True, True, True, True, "ended"]),
    ("CloneProfile fresh: changes stay apart", ["clone", "fresh2", False]),
    ("CloneProfile invalid", None),
    # Float seconds in whole milliseconds rounded up; 0.0 keeps what 0 means for each setting.
    ("runPhaseFrequencyMS = 0.0004", [1, True, False]),
    ("runPhaseFrequencyMS = 0.0015", [2, True, False]),
    ("runPhaseFrequencyMS = 1.001", [1001, True, False]),
    ("runPhaseFrequencyMS = 0.007", [7, True, False]),
    ("runPhaseFrequencyMS = 0.0", [0, True, True]),
    ("runPhaseFrequencyMS = -0.0004", [-1, False, False]),
    ("runPhaseMaxProcessingTimeMS = 0.0001", [1, True, False]),
    ("runPhaseMaxProcessingTimeMS = 0.0015", [2, True, False]),
    ("runPhaseMaxProcessingTimeMS = 0.0", [None, False, False]),
    ("task made with runPhaseFrequencyMS = 0.0004", [True, 1]),
    # A frozen configuration ignores a request that names a policy: isValid False, nothing changes.
    ("RtePolicyConfigure a policy while running", [False, False, True, False]),
    ("RtePolicyConfigure a list while running", [False, False, True, False]),
    ("RtePolicyConfigure a list with a bad item while running", [False, False, True, False]),
    ("RtePolicyConfigure None while running", [True, False, True, False]),
    ("RtePolicyConfigure [] while running", [True, False, True, False]),
    # The ids go in a list: a single id is refused as a list with a bad item is, and stops nothing.
    ("TerminateProcesses a single id", -1),
    ("JoinProcesses a single id", 0),
    ("JoinTasks a single id", 0),
    ("still running after the forms a single id", [True, True]),
    ("TerminateProcesses a list with a bad item", -1),
    ("JoinProcesses a list with a bad item", 0),
    ("JoinTasks a list with a bad item", 0),
    ("still running after the forms a list with a bad item", [True, True]),
    ("JoinTasks a valid list", 1),
    ("TerminateProcesses a valid list", [1, True]),
    ("TerminateProcesses None", [1, True]),
    ("JoinProcesses a valid list", 1),
    ("JoinProcesses None", [True, True]),
    ("JoinTasks None", 1),
]


@pytest.fixture(scope="module")
def answers():
    out = helpers.run_snippet(APP, pythonpath=os.pathsep.join([helpers.PKG_ROOT, HERE]), timeout=120)
    line = [ln for ln in out.splitlines() if ln.startswith("ROWS ")][-1]
    return json.loads(line[len("ROWS "):]), out


@pytest.mark.parametrize("name, promised", ROWS, ids=[r[0] for r in ROWS])
def test_public_call_answers(answers, name, promised):
    rows, _ = answers
    assert rows[name] == promised, rows[name]


def test_every_row_is_checked(answers):
    assert sorted(answers[0]) == sorted(name for name, _ in ROWS)


def test_the_refused_forms_are_reported_as_the_callers_mistakes(answers):
    # A single id and a list with a bad item, each refused once by each call; the refused
    # float settings once each; no internal fault.
    _, out = answers
    codes = [int(part.split("]")[0]) for part in out.split("|ERR|")[1:]]
    assert codes.count(helpers.code("UE_00256")) == 2, out
    assert codes.count(helpers.code("UE_00242")) == 4, out
    assert "not iterable" not in out, out
