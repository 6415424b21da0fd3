"""What an application sees on the console for its mistakes, through `quarvex` alone in a fresh
interpreter: a timed-out join answers false and prints nothing; a bool given as a time limit is
one user error with its text; start options the framework does not take are one user error that
names them, before anything of the start runs (no parser usage, no preamble, no lifecycle
result), and the lifecycle stays free of failures; a failed task's summary names its alias."""
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import helpers

CHILD_TIMEOUT = 60


def run_quarvex(code):
    """Runs `code` in a fresh interpreter with the package alone on its path; answers its stdout
    and stderr, colour codes dropped. A child that does not end in time fails the test."""
    env = helpers.child_env()
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out, err, hung = helpers.communicate_or_abort(proc, CHILD_TIMEOUT)
    assert not hung and proc.returncode == 0, f"exit code {proc.returncode}\n{out[-4000:]}\n{err[-4000:]}"
    plain = lambda s: re.sub(r"\x1b\[\d+m", "", s)
    return plain(out), plain(err)


def sections(out):
    """The output cut at the marker lines `@@ <name>`: {name: (report lines, answer line)}; the
    answer is the section's last line, printed by the snippet."""
    got, name, lines = {}, None, []
    for line in out.splitlines():
        if line.startswith("@@ "):
            name, lines = line[3:], []
        elif name is not None:
            lines.append(line)
            got[name] = (lines[:-1], lines[-1])
    return got


# (call, the text its one report holds or None for no report, answer), all on a task that runs on
# until the end, from the main thread.
JOIN_CASES = [
    ("t.Join(0.2)", None, False),
    ("t.Join(200)", None, False),
    ("t.Join(0.0001)", None, False),
    ("t.Join(True)", "Invalid timeout of type bool given to Join() of task:XTask_", False),
    ("t.Join(False)", "Invalid timeout of type bool given to Join() of task:XTask_", False),
    ("q.JoinTasks([t.taskUID], 0.1)", None, 0),
    ("q.JoinTasks([t.taskUID], True)", "JoinTasks(): invalid time limit of type bool.", 0),
    ("q.JoinProcesses(None, False)", "JoinProcesses(): invalid time limit of type bool.", 0),
    ("q.JoinTasks(None, -1)", "JoinTasks(): invalid negative time limit -1.", 0),
    ("t.Join(float('inf'))", "Join() of task:XTask_501001: invalid time limit inf, a time limit is a finite", False),
]


# A task whose cyclic run phase goes on until its `release` is set (`running` once it ran).
HELD_TASK = """
import threading
import quarvex as q

class Held(q.XTask):
    def __init__(self):
        super().__init__(q.XTaskConfig())
        self.running, self.release = threading.Event(), threading.Event()
    def RunXTask(self):
        self.running.set()
        self.release.wait(0.02)
        return q.EExecutionCmdID.STOP if self.release.is_set() else q.EExecutionCmdID.CONTINUE
"""


def test_join_reports():
    calls = json.dumps([c for c, _, _ in JOIN_CASES])
    out, err = run_quarvex(HELD_TASK + textwrap.dedent(f"""
        q.StartQvxFW()
        t = Held()
        assert t.Start() and t.running.wait(10)
        for call in {calls}:
            print("@@", call, flush=True)
            print(repr(eval(call)), flush=True)
        print("@@ end", flush=True)
        t.release.set()
        print(t.Join(10.0), q.StopQvxFW(), q.JoinQvxFW(), flush=True)
        """))
    got = sections(out)
    assert "Internal" not in out + err, out
    for call, text, answer in JOIN_CASES:
        lines, shown = got[call]
        assert shown == repr(answer), (call, shown)
        if text is None:
            assert lines == [], (call, lines)
        else:
            assert len(lines) == 1 and "ERR|-200" in lines[0] and text in lines[0], (call, lines)
    assert got["end"] == ([], "True True True"), got["end"]


KNOWN = ("--log_level, --fw_log_level, --disable_log_timestamp, --disable_log_highlighting, "
         "--disable_log_callstack, --suppress_start_preamble")

# (start options, the one report's text)
OPTION_CASES = [
    (["--bad"], "[XERR(-20191)] Unknown start option --bad; the start options are " + KNOWN + "."),
    ("--log_level info --bad", "[XERR(-20191)] Unknown start option --bad; the start options are " + KNOWN + "."),
    (["-h"], "[XERR(-20191)] Unknown start option -h; the start options are " + KNOWN + "."),
    (["--disable_log_timestamp", "extra"], "[XERR(-20191)] Unknown start option extra; the start options are"),
    ([["x"]], "[XERR(-20189)] Invalid start option ['x'] in [['x']]: a start option is a non-empty string."),
    (["--log_level", 5], "[XERR(-20189)] Invalid start option 5 in ['--log_level', 5]: a start option is a"),
    (["  "], "[XERR(-20189)] Invalid start option '  ' in ['  ']: a start option is a non-empty string."),
    (["--log_level", "nope"], "[XERR(-20191)] Invalid start options --log_level nope: argument --log_level: "
                              "invalid choice: 'nope'"),
    (["--fw_log_level"], "[XERR(-20191)] Invalid start options --fw_log_level: argument --fw_log_level: "
                         "expected one argument."),
    ((1,), "[XERR(-20188)] Invalid start options of type tuple, a list of strings is expected."),
]


@pytest.mark.parametrize("after_a_run", [False, True])
@pytest.mark.parametrize("opts,text", OPTION_CASES)
def test_start_options_refused_with_one_line(opts, text, after_a_run):
    """Refused before the start, also after a finished run; a good start follows in the same process."""
    out, err = run_quarvex(f"""
        import quarvex as q
        if {after_a_run}:
            assert q.StartQvxFW(["--suppress_start_preamble"]) and q.StopQvxFW() and q.JoinQvxFW()
        before = q.IsLcFailureFree()
        print("@@ start", flush=True)
        answer = q.StartQvxFW({opts!r})
        print(answer, before, q.IsLcFailureFree(), q.IsFwAvailable(), flush=True)
        print("@@ again", flush=True)
        print(q.StartQvxFW(["--suppress_start_preamble", "--log_level", "warning"]), q.StopQvxFW(), q.JoinQvxFW(),
              q.IsLcFailureFree(), flush=True)
        """)
    got = sections(out)
    lines, answer = got["start"]
    assert answer == "False True True False", out
    assert len(lines) == 1 and text in lines[0], lines
    assert err == "", err
    assert got["again"][1] == "True True True True", out


@pytest.mark.parametrize("alias", ["beta", None])
def test_the_failure_summary_names_the_tasks_alias(alias):
    """A task raises in its run phase: the summary's cause line and the shutdown warning name the
    alias the application gave the task, beside its id and name; a task without one is named as
    before. The summary's other lines stay as they are (its "Raised by" part shows the raise)."""
    out, err = run_quarvex(f"""
        import quarvex as q

        class T(q.XTask):
            def __init__(self):
                cfg = q.XTaskConfig()
                if {alias!r} is not None:
                    cfg.aliasName = {alias!r}
                super().__init__(cfg)

            def RunXTask(self):
                raise ValueError("broken on purpose")

        q.StartQvxFW()
        t = T()
        assert t.Start()
        # The task's failure begins the coordinated shutdown, and a join that meets it refuses at
        # once: its answer depends on which comes first. The failure is recorded either way.
        t.Join(10.0)
        print("@@ uid", t.taskUID, flush=True)
        q.StopQvxFW()
        print("@@ joined", q.JoinQvxFW(), flush=True)
        """)
    uid = re.search(r"@@ uid (\d+)", out).group(1)
    named = f"task {uid} (XTask, alias {alias})" if alias else f"task {uid} (XTask)"
    causes = [ln for ln in out.splitlines() if f"task {uid} (XTask" in ln]
    assert len(causes) == 2 and all(named + ", error code" in ln for ln in causes), out[-3000:]
    assert "Lifecycle state at shutdown: " + named in causes[0] and "Lifecycle result: FAILED" in out, out[-3000:]
    assert f"XTask_{uid}({uid})" in causes[1] and "Raised by:" in out and ", in RunXTask" in out, out[-3000:]
    assert "alias" not in out.replace(named, "") and "@@ joined False" in out, out[-3000:]


KINDS = ("cyclic", "oneshot", "queue", "blocking")
WAYS_TO_FAIL = ("setup", "run", "none")


def test_every_kind_of_task_is_named_by_its_alias_however_it_fails():
    """Each kind of task (cyclic without a queue, run once, with a non-blocking and with a
    blocking external queue) fails each way (its setup callback raises, its run phase raises, the
    run phase's callback answers None), one framework run each: the shutdown warning, the
    summary's cause line and GetLcFailure() name the task with its alias."""
    out, err = run_quarvex(f"""
        import time
        import quarvex as q

        class Failing(q.XTask):
            # A blocking queue's message callback is that task's run phase.
            def __init__(self, kind, way):
                cfg = q.XTaskConfig()
                cfg.aliasName = "beta"
                cfg.isSetupPhaseEnabled = way == "setup"
                cfg.isExternalQueueEnabled = kind in ("queue", "blocking")
                cfg.isExternalQueueBlocking = kind == "blocking"
                if kind == "oneshot":
                    cfg.runPhaseFrequencyMS = 0
                super().__init__(cfg)
                self.way = way

            def SetUpXTask(self):
                raise RuntimeError("broken on purpose")

            def RunXTask(self):
                if self.way == "run":
                    raise RuntimeError("broken on purpose")
                return None if self.way == "none" else q.EExecutionCmdID.CONTINUE

            def ProcessExternalMessage(self, xmsg_):
                return self.RunXTask()

        class Kick(q.XTask):
            def __init__(self, to):
                cfg = q.XTaskConfig()
                cfg.runPhaseFrequencyMS = 0
                super().__init__(cfg)
                self.to = to

            def RunXTask(self):
                q.SendMessage(self.to, 1)
                return q.EExecutionCmdID.STOP

        for kind in {KINDS!r}:
            for way in {WAYS_TO_FAIL!r}:
                print("@@", kind, way, flush=True)
                assert q.StartQvxFW(["--suppress_start_preamble"])
                t = Failing(kind, way)
                assert t.Start()
                if kind == "blocking" and way != "setup":
                    assert Kick(t.taskUID).Start()
                t.Join(10.0)
                # the stop's shutdown shows the lifecycle's failure once it is recorded
                until = time.monotonic() + 10
                while q.IsLcFailureFree() and time.monotonic() < until:
                    time.sleep(0.005)
                q.StopQvxFW()
                print("joined", q.JoinQvxFW(), t.taskUID, flush=True)
                print("view", q.GetLcFailure(), flush=True)
        print("@@ end", flush=True)
        """)
    got = sections(out)
    for kind in KINDS:
        for way in WAYS_TO_FAIL:
            lines, _ = got[f"{kind} {way}"]
            uid = next(ln.split()[2] for ln in lines if ln.startswith("joined "))
            named = [ln for ln in lines if f"task {uid} (XTask" in ln]
            assert len(named) == 3 and all(f"task {uid} (XTask, alias beta), error code" in ln for ln in named), \
                (kind, way, lines)
            assert "Lifecycle state at shutdown: " in named[0] and "joined False" in "\n".join(lines), (kind, way)


# A task with an alias that fails one way (WAY, with an external queue where QUEUE), joined by
# JOIN right after its start; what the lifecycle records is printed right after the join, and the
# stop follows after DELAY seconds. The values stand on one line, so the runs' callbacks are on
# the same lines whatever they are.
FAILING_AND_JOINED = """
WAY, QUEUE, JOIN, DELAY = {way!r}, {queue!r}, {join!r}, {delay!r}
import sys
import time
import quarvex as q

class Failing(q.XTask):
    def __init__(self):
        cfg = q.XTaskConfig()
        cfg.aliasName = "forgetful"
        cfg.runPhaseFrequencyMS = 10
        cfg.isExternalQueueEnabled = QUEUE
        cfg.isSetupPhaseEnabled = WAY.startswith("setup")
        cfg.isTeardownPhaseEnabled = WAY.startswith("teardown")
        super().__init__(cfg)

    def SetUpXTask(self):
        if WAY == "setup raises":
            raise RuntimeError("broken on purpose")
        return None if WAY == "setup answers None" else q.EExecutionCmdID.CONTINUE

    def RunXTask(self):
        if WAY == "run raises":
            raise RuntimeError("broken on purpose")
        return q.EExecutionCmdID.STOP if WAY.startswith("teardown") else None

    def TearDownXTask(self):
        return None

    def ProcessExternalMessage(self, xmsg_):
        return q.EExecutionCmdID.CONTINUE

q.StartQvxFW(["--suppress_start_preamble"])
t = Failing()
assert t.Start()
t.Join(10.0) if JOIN == "Join" else q.JoinTasks([t.taskUID], 10.0)
view = q.GetLcFailure()
# each answer in one write (a print writes its end apart): the framework's threads print meanwhile
sys.stdout.write(f"@@ recorded {{not q.IsLcFailureFree()}} {{view.errorCode if view is not None else None}}\\n")
sys.stdout.flush()
time.sleep(DELAY)
q.StopQvxFW()
stopped = q.JoinQvxFW()
sys.stdout.write(f"@@ stopped {{stopped}}\\n")
sys.stdout.flush()
"""

# (way, the error code the lifecycle records without a queue, with one)
FAILURE_WAYS = [
    ("run answers None", -10023, -10923),
    ("setup answers None", -10023, -10923),
    ("teardown answers None", -10023, -10923),
    ("run raises", -10018, -10018),
    ("setup raises", -10018, -10018),
]
# Runs of each case (fresh interpreters, side by side): a join that answered before the failure
# was recorded lost the race in most runs on a loaded machine, in one run of three on a quiet one.
FAILURE_RUNS = 2 if helpers.SANITIZED else 8


def summary(out):
    """The lifecycle's summary (from its result line on), and the shutdown warning's line."""
    lines = helpers.same_lines(out).splitlines()
    first = next((i for i, ln in enumerate(lines) if ln.startswith("Lifecycle result:")), len(lines))
    warning = [ln for ln in lines if "Lifecycle state at shutdown: " in ln]
    return lines[first:], warning


@pytest.mark.slow
@pytest.mark.parametrize("queue", [False, True])
def test_a_joined_failed_task_is_recorded_and_named_when_the_stop_follows_at_once(queue):
    """Each way of failing (a phase's callback answers None, a phase raises) ends a task with an
    alias; it is joined (Join, JoinTasks) and the framework stopped at once. The join answers once
    the lifecycle recorded the failure (readable right after it), and the shutdown warning and the
    summary name the task by its id and alias ("task 501001 (XTask, alias forgetful)"), with the
    same lines as a run whose stop comes half a second later."""
    cases = [(way, code_q if queue else code, join) for way, code, code_q in FAILURE_WAYS
             for join in ("Join", "JoinTasks")]

    def run(way, join, delay):
        out, _ = run_quarvex(FAILING_AND_JOINED.format(way=way, queue=queue, join=join, delay=delay))
        return out

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        refs = {c: pool.submit(run, c[0], c[2], 0.5) for c in cases}
        runs = {c: [pool.submit(run, c[0], c[2], 0) for _ in range(FAILURE_RUNS)] for c in cases}
        refs = {c: f.result() for c, f in refs.items()}
        runs = {c: [f.result() for f in fs] for c, fs in runs.items()}
    named = "task 501001 (XTask, alias forgetful), error code"
    for (way, code_, join), outs in runs.items():
        ref_summary, ref_warning = summary(refs[way, code_, join])
        assert len(ref_warning) == 1 and named in ref_warning[0], (way, join, refs[way, code_, join][-3000:])
        for out in outs:
            answers = re.findall(r"@@ recorded (\S+ \S+)$|@@ stopped (\S+)$", out, re.M)
            assert answers == [(f"True {code_}", ""), ("", "False")], (way, join, out[-3000:])
            causes = [ln for ln in out.splitlines() if "task " in ln and "(XTask" in ln]
            assert len(causes) == 2 and all(named in ln for ln in causes), (way, join, out[-3000:])
            assert summary(out) == (ref_summary, ref_warning), (way, join, out[-3000:])


# (state, call, the text its one report holds or None for no report, answer): a task that runs
# until it is released, then the same task once it has ended; warnings of the framework shown.
CALLS_BY_STATE = [
    ("running", "t.Start()", "|WNG][MainThread] Task:xtask_501001 is already started.", False),
    ("running", "t.Join(True)", "Invalid timeout of type bool given to Join() of task:XTask_501001.", False),
    ("running", "t.Join(False)", "Invalid timeout of type bool given to Join() of task:XTask_501001.", False),
    # an ended task is no longer connected: its restart is refused without a report
    ("ended", "t.Start()", None, False),
    ("ended", "t.Join(True)", "Invalid timeout of type bool given to Join() of task:XTask_501001.", False),
    ("ended", "t.Join(False)", "Invalid timeout of type bool given to Join() of task:XTask_501001.", False),
    ("ended", "t.Join(-1)", "Invalid negative timeout -1 given to Join() of task:XTask_501001.", False),
    ("ended", "t.Join(0.5)", None, True),
    ("ended", "t.Join()", None, True),
]


def test_calls_on_a_running_and_an_ended_task():
    calls = json.dumps([[s, c] for s, c, _, _ in CALLS_BY_STATE])
    out, err = run_quarvex(HELD_TASK + textwrap.dedent(f"""
        q.StartQvxFW(["--suppress_start_preamble", "--fw_log_level", "warning"])
        t = Held()
        assert t.Start() and t.running.wait(10)
        for state, call in {calls}:
            if state == "ended" and not t.isDone:
                t.release.set()
                assert t.Join(10.0) and t.isDone
            print("@@", state, call, flush=True)
            print(repr(eval(call)), flush=True)
        print("@@ end", flush=True)
        print(q.StopQvxFW(), q.JoinQvxFW(), flush=True)
        """))
    got = sections(out)
    assert "Internal" not in out + err, out
    for state, call, text, answer in CALLS_BY_STATE:
        lines, shown = got[f"{state} {call}"]
        assert shown == repr(answer), (state, call, shown)
        if text is None:
            assert lines == [], (state, call, lines)
        else:
            assert len(lines) == 1 and text in lines[0], (state, call, lines)
    assert got["end"][1] == "True True", got["end"]


def test_a_sleep_below_one_millisecond():
    """SelfCheckSleep takes a real number as seconds: 0.2 ms is slept (one millisecond, the
    least step) and answers true, without a report; 0 and a negative time are refused with a
    report that names the call and the task."""
    out, err = run_quarvex("""
        import time
        import quarvex as q

        class Sleeper(q.XTask):
            def __init__(self):
                cfg = q.XTaskConfig()
                cfg.runPhaseFrequencyMS = 0
                super().__init__(cfg)
            def RunXTask(self):
                for v in (0.0002, 0.0, -1):
                    print("@@", v, flush=True)
                    t0 = time.monotonic()
                    ok = self.SelfCheckSleep(v)
                    print(ok, time.monotonic() - t0 >= 0.001 if ok else "", flush=True)
                return q.EExecutionCmdID.STOP

        q.StartQvxFW(["--suppress_start_preamble"])
        s = Sleeper()
        assert s.Start() and s.Join(10.0)
        print("@@ end", flush=True)
        print(q.StopQvxFW(), q.JoinQvxFW(), flush=True)
        """)
    got = sections(out)
    assert got["0.0002"] == ([], "True True"), got
    for v in ("0.0", "-1"):
        lines, shown = got[v]
        assert shown == "False " and len(lines) == 1, (v, lines)
        assert "ERR|-20257" in lines[0] and lines[0].endswith(
            f"SelfCheckSleep() of task:XTask_501001: invalid sleep time {v}, a sleep time is a finite number above 0."), \
            lines
    assert got["end"][1] == "True True", got
