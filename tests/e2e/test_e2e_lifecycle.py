"""The framework's lifecycle as an application meets it, each case a script in a fresh interpreter
that imports `quarvex` alone (the stop watch's case also the engine class whose member it
replaces): a second start in one process, tasks made while no run goes started in the next one,
a start refused for its options, a shutdown that gives
up on a task that does not end, the main script ending while the framework runs, Ctrl-C during the
join, a logging signal handler in a storm of signals, and a stop watch of the engine that raises
while the monitor measures the tasks. After each script: the process has ended within its bound, no
child process and no shared-memory block of it is left, and no thread of the engine was left when
the script ended (the scripts check their threads themselves where they return)."""
import concurrent.futures
import json
import os
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import helpers

HERE = os.path.dirname(os.path.abspath(__file__))
APP_TIMEOUT = 60  # below the per-test timeout of pytest.ini

# What every script starts with: the public package, and a check that no thread but the main
# thread (and those the script made itself) is left.
PRELUDE = """
import os, sys, threading, time
import quarvex as q

def engine_threads(mine=()):
    deadline = time.monotonic() + 10
    while True:
        left = [t.name for t in threading.enumerate()
                if t is not threading.main_thread() and t not in mine]
        if not left or time.monotonic() > deadline:
            return left
        threading.Event().wait(0.01)

def out(*a):
    # one write per line: an interrupt between the parts of a print would leave half a line
    sys.stdout.write(" ".join(map(str, a)) + "\\n")
    sys.stdout.flush()
"""


def _shm_left(pid):
    return [n for n in os.listdir("/dev/shm") if n.startswith("qrtet_%d_" % pid)]


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class App:
    """A finished application run: exit code, stdout, stderr, and the process id."""

    def __init__(self, rc, out, err, pid):
        self.rc, self.out, self.err, self.pid = rc, out, err, pid

    def lines(self, prefix):
        return [ln[len(prefix):].strip() for ln in self.out.splitlines() if ln.startswith(prefix)]

    def __repr__(self):
        tail = lambda s: "\n".join(s.splitlines()[-60:])  # noqa: E731
        return f"exit code {self.rc}\n--- stdout\n{tail(self.out)}\n--- stderr\n{tail(self.err)}"


def run_app(code, timeout=APP_TIMEOUT, interrupt=None):
    """Runs the script `code` (after PRELUDE) in a fresh interpreter. `interrupt(proc, line)` is
    called for each line of stdout as it arrives and may send signals. A script that outlives
    `timeout` is killed and fails the test. Afterwards no shared-memory block of it is left and no
    child it reported (lines "child <pid>") is still alive."""
    env = helpers.child_env(os.pathsep.join([helpers.PKG_ROOT, HERE]))
    out, end = [], time.monotonic() + timeout
    with tempfile.TemporaryFile("w+") as errf, subprocess.Popen(
            [sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=env, stdout=subprocess.PIPE,
            stderr=errf, text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as proc:
        def err_text():
            errf.seek(0)
            return errf.read()

        with selectors.DefaultSelector() as sel:
            sel.register(proc.stdout, selectors.EVENT_READ)
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    proc.send_signal(signal.SIGABRT)  # the fault handler prints every thread's stack
                    try:
                        proc.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
                    pytest.fail(f"the application did not end within {timeout} s\n"
                                + repr(App(None, "".join(out), err_text(), proc.pid)))
                if not sel.select(min(left, 1.0)):
                    continue
                line = proc.stdout.readline()
                if not line:
                    break
                out.append(line)
                if interrupt is not None:
                    interrupt(proc, line)
        try:
            proc.wait(timeout=max(1.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            pytest.fail("the application closed its output but did not end\n" + err_text())
        app = App(proc.returncode, "".join(out), err_text(), proc.pid)
    assert _shm_left(app.pid) == [], f"shared-memory blocks left: {_shm_left(app.pid)}\n{app}"
    children = [int(p) for p in app.lines("child ")]
    assert [p for p in children if _alive(p)] == [], f"children left\n{app}"
    return app


# ---------------------------------------------------------------------------------------------
# Second start, refused start


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_second_start_in_one_process(method):
    """A finished run is followed by a second one that starts, runs a child process and an
    application task, and ends error-free; a third start after that works as well."""
    app = run_app(f"""
        import multiprocessing
        import lctargets
        multiprocessing.set_start_method("{method}")

        if True:
            for run in (1, 2, 3):
                assert q.StartQvxFW() is True, run
                assert q.IsLcFailureFree() is True and q.IsFwAvailable() is True
                p = q.XProcess(lctargets.double, "doubler")
                assert p.Start(21) is True
                out("child", p.xprocessPID)
                assert p.Join(30.0) is True and p.xprocessSuppliedData == 42, (run, p.xprocessSuppliedData)
                done = threading.Event()

                class Once(q.XTask):
                    def RunXTask(self):
                        done.set()
                        return q.EExecutionCmdID.STOP

                cfg = q.XTaskConfig()
                cfg.runPhaseFrequencyMS = 0
                t = Once(cfg)
                assert t.Start() is True and done.wait(10)
                assert q.StopQvxFW() is True and q.JoinQvxFW() is True, run
                assert q.IsFwAvailable() is False and q.IsLcFailureFree() is True
                assert engine_threads() == [], engine_threads()
                out("run", run, "passed")
    """)
    assert app.rc == 0, app
    assert app.lines("run ") == ["1 passed", "2 passed", "3 passed"], app
    assert "FAILED" not in app.out, app


def test_failed_runs_back_to_back_leave_nothing_running_for_the_next():
    """Twenty runs in one process, each failed by an application task that sets a fatal error,
    then one that passes: each failed run's join answers false only once the failed task's thread
    has ended (that thread still runs its closing steps after the task's state has become final),
    so no thread of a run is left when the next one starts, and no run reports an internal fatal
    error."""
    app = run_app("""
        class Failing(q.XTask):
            def RunXTask(self):
                q.SetCurTaskFatalError("fails on purpose")
                return q.EExecutionCmdID.CONTINUE

        for run in range(21):
            fails = run < 20
            assert q.StartQvxFW() is True, run
            if fails:
                t = Failing(q.XTaskConfig())
                assert t.Start() is True and t.Join(10.0) is True, run
            assert q.StopQvxFW() is True and q.JoinQvxFW() is (not fails), run
            # read at once: a thread of the run still running now would run into the next run
            left = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
            out("run", run, "left", left)
    """)
    assert app.rc == 0, app
    assert app.lines("run ") == [f"{run} left []" for run in range(21)], app
    assert "Internal fatal error" not in app.out + app.err, app


def test_messages_in_every_run():
    """Every run of a process delivers messages as the first did: between two tasks with queues,
    each way, by the module call and by the task's own method; from a task without a queue, to one
    task and as a broadcast; in the last run from the main thread's main task. A plain thread's
    send and broadcast are refused in every run alike. No internal error is reported."""
    app = run_app("""
        X = q.EExecutionCmdID
        go = threading.Event()

        class Peer(q.XTask):
            # Cyclic; runs the sends it was given once `go` is set, and records what it receives.
            def __init__(self, queue, sends, expect):
                cfg = q.XTaskConfig()
                cfg.isExternalQueueEnabled = queue
                cfg.runPhaseFrequencyMS = 2
                super().__init__(cfg)
                self.sends, self.expect, self.answers, self.got = sends, expect, None, []
                self.answered, self.received = threading.Event(), threading.Event()

            def RunXTask(self):
                if go.is_set() and self.answers is None:
                    self.answers = [send() for send in self.sends]
                    self.answered.set()
                return X.CONTINUE

            def ProcessExternalMessage(self, xmsg_):
                p = xmsg_.msgPayload
                self.got.append((xmsg_.msgHeader.msgLabel, None if p is None else p.GetParameter("n")))
                if len(self.got) == self.expect:
                    self.received.set()
                return X.CONTINUE

        class Main(q.XMainTask):
            def RunXTask(self):
                self.sent = q.SendMessage(a.taskUID, 15, payload_={"n": run})
                return X.STOP

        for run in (1, 2, 3):
            last = run == 3
            assert q.StartQvxFW() is True, run
            a = Peer(True, [lambda: q.SendMessage(b.taskUID, 11, payload_={"n": run})], 3 if last else 2)
            b = Peer(True, [lambda: b.SendMessage(a, 12, msgPayload_=q.CreatePayload({"n": run}))], 3)
            c = Peer(False, [lambda: q.SendMessage(b.taskUID, 13),
                             lambda: q.BroadcastMessage(14, payload_={"n": run})], 0)
            assert a.Start() and b.Start() and c.Start(), run
            go.set()
            for t in (a, b, c):
                assert t.answered.wait(10), run
                assert all(n > 0 for n in t.answers), (run, a.answers, b.answers, c.answers)
            if last:
                main = Main()
                assert main.Start() is True and main.sent > 0, run
            plain = []
            th = threading.Thread(target=lambda: plain.append((q.SendMessage(a.taskUID, 16), q.BroadcastMessage(16))))
            th.start()
            th.join(10)
            assert plain == [(0, 0)], (run, plain)
            assert a.received.wait(10) and b.received.wait(10), (run, a.got, b.got)
            assert sorted(a.got) == [(12, run), (14, run)] + ([(15, run)] if last else []), (run, a.got)
            assert sorted(b.got) == [(11, run), (13, None), (14, run)], (run, b.got)
            go.clear()
            for t in (a, b, c):
                assert t.Stop() and t.Join(10.0), run
            assert q.StopQvxFW() is True and q.JoinQvxFW() is True, run
            assert engine_threads() == [], engine_threads()
            out("run", run, "passed")
    """)
    assert app.rc == 0, app
    assert app.lines("run ") == ["1 passed", "2 passed", "3 passed"], app
    assert "Internal fatal error" not in app.out + app.err and "FAILED" not in app.out, app


@pytest.mark.slow
def test_runs_after_a_detached_child():
    """A run stopped while its child still runs (the child is detached) leaves nothing that the
    next runs trip over: runs 2 and 3 start, deliver a message and end error-free, and every run
    prints its own lifecycle result."""
    app = run_app("""
        import multiprocessing
        import lctargets
        multiprocessing.set_start_method("spawn")
        X = q.EExecutionCmdID
        OPTS = ["--fw_log_level", "warning"]

        class Receiver(q.XTask):
            def __init__(self):
                cfg = q.XTaskConfig()
                cfg.isExternalQueueEnabled = True
                cfg.runPhaseFrequencyMS = 5
                super().__init__(cfg)
                self.got = threading.Event()

            def RunXTask(self):
                return X.CONTINUE

            def ProcessExternalMessage(self, xmsg_):
                self.got.set()
                return X.STOP

        class Sender(q.XTask):
            def __init__(self, to):
                cfg = q.XTaskConfig()
                cfg.runPhaseFrequencyMS = 0
                super().__init__(cfg)
                self.to, self.sent = to, None

            def RunXTask(self):
                self.sent = q.SendMessage(self.to, 21)
                return X.STOP

        assert q.StartQvxFW(OPTS) is True
        child = q.XProcess(lctargets.nap, "napper")
        assert child.Start(2.0) is True
        out("child", child.xprocessPID)
        assert child.isRunning
        assert q.StopQvxFW() is True and q.JoinQvxFW() is True
        assert child.xprocessExitCode == 51, child.xprocessExitCode
        out("run 1 passed")
        for run in (2, 3):
            assert q.StartQvxFW(OPTS) is True, run
            r = Receiver()
            assert r.Start() is True, run
            s = Sender(r.taskUID)
            assert s.Start() is True and s.Join(10.0) is True, run
            assert s.sent > 0 and r.got.wait(10), (run, s.sent)
            assert r.Join(10.0) is True, run
            assert q.StopQvxFW() is True and q.JoinQvxFW() is True, run
            assert engine_threads() == [], engine_threads()
            out("run", run, "passed")
        pid, end = child.xprocessPID, time.monotonic() + 10
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < end:
            time.sleep(0.05)
    """)
    assert app.rc == 0, app
    assert app.lines("run ") == ["1 passed", "2 passed", "3 passed"], app
    runs = re.split(r"^run \d passed$", app.out, flags=re.M)[:3]
    assert [r.count("Lifecycle result: SUCCESS") for r in runs] == [1, 1, 1], app
    assert "Internal fatal error" not in app.out + app.err and "FAILED" not in app.out, app


@pytest.mark.parametrize("options", ["(1, 2)", "7", "{'a': 1}"])
def test_refused_start_prints_at_once(options):
    """A start refused for options of the wrong type prints its user error, naming the type,
    right away, and no internal fatal error; a log line after it appears at once (before the
    marker line), and a later start works."""
    app = run_app(f"""
        assert q.StartQvxFW({options}) is False
        q.LogError("after the refusal")
        out("marker")
        assert q.StartQvxFW() is True
        q.LogInfo("in the second run")
        assert q.StopQvxFW() is True and q.JoinQvxFW() is True
        assert engine_threads() == [], engine_threads()
        out("second run passed")
    """)
    assert app.rc == 0, app
    before, _, after = app.out.partition("marker")
    kind = type(eval(options)).__name__
    for seen in (f"XERR(-20188)] Invalid start options of type {kind}", "after the refusal"):
        assert seen in before, f"{seen!r} held back\n{app}"
    assert "Internal fatal error" not in app.out + app.err, app
    assert "in the second run" in after and "second run passed" in after, app


@pytest.mark.parametrize("first_run", ["ends well", "fails"])
def test_tasks_made_while_no_run_goes_start_in_the_next_run(first_run):
    """Tasks made before the first start, after its stop request (not started in that run) and
    after its join (where a start is refused) all start in the second run, as one made in it
    does, each under an id of its own (ids start again with the run, so those booked before the
    first run ended are renewed) and running its phases, also when the first run failed. A task
    made during the first run's shutdown (in a teardown) stays unattached: its start is refused
    with a report. No internal fatal error."""
    app = run_app(f"""
        X = q.EExecutionCmdID

        class Counting(q.XTask):
            def __init__(self, cfg=None):
                super().__init__(cfg)
                self.ran = threading.Event()

            def RunXTask(self):
                self.ran.set()
                return X.CONTINUE

        made_in_shutdown = []

        class Tearing(Counting):
            def __init__(self):
                cfg = q.XTaskConfig()
                cfg.isTeardownPhaseEnabled = True
                super().__init__(cfg)

            def TearDownXTask(self):
                made_in_shutdown.append(Counting())
                return X.STOP

        class Failing(q.XTask):
            def RunXTask(self):
                raise ValueError("the first run fails")

        before = Counting()
        assert q.StartQvxFW() is True
        in_run1, tearing = Counting(), Tearing()
        assert in_run1.Start() is True and tearing.Start() is True
        assert q.StopQvxFW() is True
        after_stop = Counting()
        if "{first_run}" == "fails":
            assert Failing().Start() is True
        out("run 1", q.JoinQvxFW())
        between = Counting()
        out("attached", [t.isAttachedToFW for t in (before, after_stop, between) + tuple(made_in_shutdown)])
        out("between", between.Start())
        assert q.StartQvxFW() is True
        tasks = [Counting(), before, after_stop, between]
        out("started", [t.Start() for t in tasks])
        out("ran", [t.ran.wait(10) for t in tasks])
        uids = [t.taskUID for t in tasks]
        out("distinct", len(set(uids)) == len(uids), min(uids))
        out("made in the shutdown", made_in_shutdown[0].Start())
        out("stopped", [t.Stop() and t.Join(10.0) for t in tasks])
        out("run 2", q.StopQvxFW() and q.JoinQvxFW())
        assert engine_threads() == [], engine_threads()
    """)
    assert app.rc == 0, app
    assert app.lines("run 1 ") == [str(first_run == "ends well")], app
    assert app.lines("attached ") == ["[True, True, True, False]"], app
    assert app.lines("between ") == ["False"], app
    assert app.lines("started ") == app.lines("ran ") == ["[True, True, True, True]"], app
    assert app.lines("distinct ") == ["True 501001"], app
    assert app.lines("made in the shutdown ") == ["False"], app
    assert app.out.count(f"|{helpers.code('UE_00164')}]") == 1, app
    assert app.lines("stopped ") == ["[True, True, True, True]"], app
    assert app.lines("run 2 ") == ["True"], app
    assert "Internal fatal error" not in app.out + app.err, app
    assert f"({helpers.code('UE_00163')})" not in app.out, app


# ---------------------------------------------------------------------------------------------
# Bounded shutdown


@pytest.mark.slow
@pytest.mark.parametrize("phase", ["SetUpXTask", "RunXTask"])
def test_shutdown_gives_up_on_a_task_that_does_not_end(phase):
    """A task whose setup or run phase blocks for ever: the join gives up on it within the
    shutdown's bounds, names it (id and alias), answers false, and the framework is gone; the
    blocked thread does not keep the interpreter from exiting."""
    app = run_app(f"""
        block, entered, stuck = threading.Event(), threading.Event(), []

        class Stuck(q.XTask):
            def {phase}(self):
                stuck.append(threading.current_thread())
                entered.set()
                block.wait()
                return q.EExecutionCmdID.STOP

        def run_other(self):
            return q.EExecutionCmdID.CONTINUE

        if "{phase}" == "SetUpXTask":
            Stuck.RunXTask = run_other
        assert q.StartQvxFW() is True
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 20
        cfg.aliasName = "stuckone"
        cfg.isSetupPhaseEnabled = "{phase}" == "SetUpXTask"
        t = Stuck(cfg)
        assert t.Start() is True and entered.wait(10)
        out("task", t.taskUID)
        assert q.StopQvxFW() is True
        t0 = time.monotonic()
        out("joined", q.JoinQvxFW(), round(time.monotonic() - t0))
        out("after", q.IsFwAvailable(), q.IsLcFailureFree())
        until = time.monotonic() + 30
        while q.IsFwAvailable() and time.monotonic() < until:
            threading.Event().wait(0.05)
        out("later", q.IsFwAvailable())
        assert engine_threads(stuck) == [], engine_threads(stuck)
    """)
    assert app.rc == 0, app
    uid = app.lines("task ")[0]
    joined, secs = app.lines("joined ")[0].split()
    assert joined == "False" and int(secs) < 45, app
    named = [ln for ln in app.out.splitlines() if "left behind" in ln or "ended without" in ln]
    if "the lifecycle guard's thread" in app.out:
        # A machine that stalls the shutdown past the join's bound for the guard's thread (30 s,
        # against the shutdown's own 20 s) has the join give up on that thread too: the guard's
        # thread still carries the shutdown to its end, the task is named when it gives up on it,
        # and the framework is gone once the guard has finished.
        assert app.lines("later ") == ["False"], app
        assert any(uid in ln and "stuckone" in ln and "left behind" in ln for ln in named), app
    else:
        assert app.lines("after ") == ["False False"], app
        assert len(named) == 2 and all(uid in ln and "stuckone" in ln for ln in named), app
    assert "Lifecycle result: FAILED" in app.out, app


# ---------------------------------------------------------------------------------------------
# A stop request while a synchronous main task runs


@pytest.mark.parametrize("who", ["worker", "main"])
def test_stop_request_while_a_synchronous_main_task_runs(who):
    """A task's StopQvxFW() while a synchronous main task cycles in the main thread asks the main
    task to stop: its run ends well before its own cycle bound, its teardown runs, and the join
    that follows stops the rest. The main task's own request leaves its end to it: it runs the
    cycles it still means to run."""
    app = run_app(f"""
        X, WHO, BOUND = q.EExecutionCmdID, {who!r}, 4000

        class Worker(q.XTask):
            def __init__(self):
                cfg = q.XTaskConfig()
                cfg.isExternalQueueEnabled = cfg.isTeardownPhaseEnabled = True
                cfg.runPhaseFrequencyMS = 5
                super().__init__(cfg)
                self.answer, self.tore = None, False

            def RunXTask(self):
                return X.CONTINUE

            def ProcessExternalMessage(self, xmsg_):
                self.answer = q.StopQvxFW()
                return X.CONTINUE

            def TearDownXTask(self):
                self.tore = True
                return X.STOP

        class Main(q.XMainTask):
            # Cycles until it is stopped, at most BOUND cycles of 5 ms; after its own stop
            # request it ends itself three cycles later.
            def __init__(self):
                cfg = q.XTaskConfig()
                cfg.isSyncTask = cfg.isTeardownPhaseEnabled = True
                cfg.runPhaseFrequencyMS = 5
                super().__init__(cfg)
                self.cycles, self.after, self.answer, self.tore = 0, 0, None, False

            def RunXTask(self):
                self.cycles += 1
                if self.cycles == 1:
                    if WHO == "worker":
                        assert q.SendMessage(worker.taskUID, 1) > 0
                    else:
                        self.answer = q.StopQvxFW()
                elif self.answer is not None:
                    self.after += 1
                    if self.after == 3:
                        return X.STOP
                return X.CONTINUE if self.cycles < BOUND else X.STOP

            def TearDownXTask(self):
                self.tore = True
                return X.STOP

        assert q.StartQvxFW() is True
        worker = Worker()
        assert worker.Start() is True
        main = Main()
        assert main.Start() is True
        out("main", main.cycles < BOUND, main.tore, main.isDone, main.answer, main.after)
        out("worker", worker.answer, worker.isRunning)
        out("joined", q.JoinQvxFW(), worker.tore, engine_threads())
    """)
    assert app.rc == 0, app
    assert app.lines("main ") == (["True True True None 0"] if who == "worker" else ["True True True True 3"]), app
    assert app.lines("worker ") == (["True True"] if who == "worker" else ["None True"]), app
    assert app.lines("joined ") == ["True True []"], app


# ---------------------------------------------------------------------------------------------
# The main script ends while the framework runs


@pytest.mark.parametrize("policy, ending, status", [
    (None, "pass", 0),
    (None, "raise ValueError('the script failed')", 1),
    (None, "sys.exit(7)", 7),
    (None, "threading.Event().wait(30)", -signal.SIGINT),  # Ctrl-C, not handled by the script
    ("eEnableAutoStop", "pass", 0),
    ("eEnableForcedAutoStop", "pass", 0),
    ("eEnableForcedAutoStop", "sys.exit(7)", 7),
    ("eEnableForcedAutoStop", "threading.Event().wait(30)", -signal.SIGINT),
])
def test_script_end_stops_the_framework(policy, ending, status):
    """With auto-stop on (by default or chosen) or forced auto-stop, the framework is stopped and
    joined when the script ends however it ends, before the interpreter waits for its threads:
    the tasks' teardowns run and the exit status is the script's own. An exit handler of the
    script (it runs after the threads' wait) finds the framework gone and no thread left."""
    def interrupt(proc, line):
        if line.startswith("running") and status == -signal.SIGINT:
            proc.send_signal(signal.SIGINT)

    app = run_app(f"""
        import atexit
        atexit.register(lambda: out("at exit", q.IsFwAvailable(), engine_threads()))
        policy = {policy!r}
        if policy is not None:
            assert q.RtePolicyConfigure(getattr(q.ERtePolicyID, policy)).isValid

        class Cyclic(q.XTask):
            def __init__(self, cfg):
                super().__init__(cfg)
                self.in_run = threading.Event()

            def RunXTask(self):
                self.in_run.set()
                return q.EExecutionCmdID.CONTINUE

            def TearDownXTask(self):
                out("teardown")
                return q.EExecutionCmdID.CONTINUE

        assert q.StartQvxFW() is True
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 20
        cfg.isTeardownPhaseEnabled = True
        tasks = [Cyclic(cfg) for _ in range(2)]
        assert all(t.Start() for t in tasks)
        # a task stopped before its run phase has no teardown: the script ends once both run
        assert all(t.in_run.wait(10) for t in tasks)
        out("running")
        {ending}
    """, interrupt=interrupt)
    assert app.rc == status, app
    assert app.out.count("teardown") == 2, app  # the two tasks' lines may interleave
    assert app.lines("at exit ") == ["False []"], app


def test_forced_auto_stop_join_without_a_stop_request():
    """With forced auto-stop a join without a stop request stops the running task after one wait
    cycle; its one error report says that the join came without a stop request."""
    app = run_app("""
        assert q.RtePolicyConfigure(q.ERtePolicyID.eEnableForcedAutoStop).isValid

        class Cyclic(q.XTask):
            def RunXTask(self):
                return q.EExecutionCmdID.CONTINUE

            def TearDownXTask(self):
                out("teardown")
                return q.EExecutionCmdID.CONTINUE

        assert q.StartQvxFW() is True
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 20
        cfg.isTeardownPhaseEnabled = True
        assert Cyclic(cfg).Start() is True
        out("joined", q.JoinQvxFW(), q.IsFwAvailable(), engine_threads())
    """)
    assert app.rc == 0, app
    assert app.out.count("teardown") == 1, app
    assert app.lines("joined ") == ["True False []"], app
    errors = [ln for ln in (app.out + app.err).splitlines() if "|ERR|" in ln]
    assert len(errors) == 1 and "-20217" in errors[0] and "without a stop request" in errors[0], app


# ---------------------------------------------------------------------------------------------
# Ctrl-C during the join


# Two cyclic tasks, then the join from the main thread ("joining" announces it); prints what the
# join answered and the engine threads left.
JOIN_WITH_TWO_TASKS = """
        class Cyclic(q.XTask):
            def RunXTask(self):
                return q.EExecutionCmdID.CONTINUE

        assert q.StartQvxFW() is True
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 20
        tasks = [Cyclic(cfg) for _ in range(2)]
        assert all(t.Start() for t in tasks)
        out("joining")
        joined = q.JoinQvxFW()
        out("joined", joined, q.IsFwAvailable(), joined == q.IsLcFailureFree())
        deadline = time.monotonic() + 2
        while engine_threads() and time.monotonic() < deadline:
            time.sleep(0.01)
        out("threads", engine_threads())
"""


@pytest.mark.parametrize("second", [0.0, 0.05, 0.15, 0.25, 0.4, 0.8])
def test_second_ctrl_c_during_the_join(second):
    """The first Ctrl-C ends the join's wait for the running tasks, the second one lands `second`
    seconds later (while the shutdown is enabled, in the pause before the guard's join, in that
    join, or after it): the join still cleans up, and when it answers the framework is gone, the
    answer is the lifecycle's state, and no thread of the engine is left."""
    def interrupt(proc, line):
        if line.startswith("joining"):
            time.sleep(0.3)
            proc.send_signal(signal.SIGINT)
            time.sleep(second)
            proc.send_signal(signal.SIGINT)

    code = JOIN_WITH_TWO_TASKS + """
        time.sleep(1)  # an interrupt that comes after the join ends the script here, not in the join
    """
    app = run_app(code, interrupt=interrupt)
    assert app.rc in (0, -signal.SIGINT), app
    if not app.lines("joined "):
        # The join is fast: a second interrupt may come just after it answered, before the script
        # printed the answer. It must then be raised in the script's own lines after the join's.
        script = (PRELUDE + textwrap.dedent(code)).splitlines()
        join_line = next(n for n, ln in enumerate(script, 1) if "q.JoinQvxFW()" in ln)
        frames = re.findall(r'File "<string>", line (\d+), in <module>', app.err)
        assert app.rc == -signal.SIGINT and frames and int(frames[-1]) > join_line, app
        return
    assert app.lines("joined ") == ["True False True"], app
    assert app.lines("threads ") == ["[]"], app


def test_ctrl_c_that_lands_while_the_first_is_booked():
    """A second Ctrl-C that lands while the join books the first one (here: the booking raises it
    once) is part of the same booking: it does not leave the join, which cleans up and answers."""
    def interrupt(proc, line):
        if line.startswith("joining"):
            time.sleep(0.3)
            proc.send_signal(signal.SIGINT)

    app = run_app("""
        from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS

        real_book, raised = SS._BookKBI, []

        def book(*a, **kw):
            if not raised:
                raised.append(1)
                raise KeyboardInterrupt  # the second Ctrl-C, landing in the booking
            return real_book(*a, **kw)

        SS._BookKBI = book
    """ + JOIN_WITH_TWO_TASKS + """
        out("raised", bool(raised))
    """, interrupt=interrupt)
    assert app.lines("joined ") == ["True False True"], app
    assert app.lines("raised ") == ["True"], app
    assert app.lines("threads ") == ["[]"], app
    assert app.rc == 0, app


# The start of the framework and of a task whose run phase blocks for ever, named `alias`.
START_WITH_A_STUCK_TASK = """
        entered = threading.Event()

        class Stuck(q.XTask):
            def RunXTask(self):
                entered.set()
                threading.Event().wait()
                return q.EExecutionCmdID.STOP

        assert q.StartQvxFW() is True
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 20
        cfg.aliasName = {alias!r}
        assert Stuck(cfg).Start() is True and entered.wait(10)
"""


@pytest.mark.slow
def test_script_end_with_a_task_that_does_not_end():
    """The script ends while a task blocks for ever: the exit hook's shutdown gives up on the
    task within its bounds and the process ends with the script's own status."""
    app = run_app("""
        import atexit
        atexit.register(lambda: out("at exit", q.IsFwAvailable(), q.IsLcFailureFree()))
    """ + START_WITH_A_STUCK_TASK.format(alias="stuckatexit") + """
        sys.exit(3)
    """)
    assert app.rc == 3, app
    assert app.lines("at exit ") == ["False False"], app
    assert any("stuckatexit" in ln and "left behind" in ln for ln in app.out.splitlines()), app


@pytest.mark.slow
def test_script_end_while_a_thread_of_its_own_joins_a_task_that_does_not_end():
    """The script ends while a thread of its own joins the framework and a task blocks for ever:
    the join gives up on the task only after the interpreter's exit has begun to wait for the
    threads, and the task left behind no longer holds that wait: the join answers false and the
    process ends with the script's own status."""
    app = run_app(START_WITH_A_STUCK_TASK.format(alias="stuckjoined") + """
        assert q.StopQvxFW() is True
        threading.Thread(target=lambda: out("joined", q.JoinQvxFW()), name="joiner").start()
        sys.exit(4)
    """)
    assert app.rc == 4, app
    assert app.lines("joined ") == ["False"], app
    assert any("stuckjoined" in ln and "left behind" in ln for ln in app.out.splitlines()), app


@pytest.mark.slow
@pytest.mark.parametrize("stuck", [False, True])
def test_script_end_waits_for_its_own_threads(stuck):
    """After a framework run (whose shutdown left a task behind, or none), the interpreter's exit
    still waits for the script's own threads: one that runs when the exit begins to wait and one
    that it starts meanwhile (which ends after it) both end before the exit handlers run."""
    start = START_WITH_A_STUCK_TASK.format(alias="stuckbeside") if stuck else """
        assert q.StartQvxFW() is True
"""
    app = run_app("""
        import atexit
        atexit.register(lambda: out("at exit"))
    """ + start + """
        assert q.StopQvxFW() is True
        out("joined", q.JoinQvxFW())

        def second(first):
            first.join()
            out("second ended")

        def first():
            threading.main_thread().join()  # answers once the exit waits for the threads
            try:
                threading.Thread(target=second, args=(threading.current_thread(),)).start()
            except RuntimeError:  # 3.12 starts no thread once the interpreter's exit has begun
                out("second refused")
            out("first ended")

        threading.Thread(target=first).start()
    """)
    assert app.rc == 0, app
    assert app.lines("joined ") == [str(not stuck)], app
    ends = [ln for ln in app.out.splitlines() if ln in ("first ended", "second ended", "at exit")]
    started_second = "second refused" not in app.out.splitlines()
    assert started_second or sys.version_info[:2] == (3, 12), app
    assert ends == ["first ended"] + ["second ended"] * started_second + ["at exit"], app


# ---------------------------------------------------------------------------------------------
# Threads left behind while the interpreter's exit goes on

# Tasks whose run phase never ends and keeps the thread busy: in turn a public call that logs, a
# short sleep (the GIL taken back at its end), public queries and a send that is refused; one more
# task blocks for ever. The shutdown gives up on them all, so they still run while the exit goes on.
START_BUSY_TASKS_LEFT_BEHIND = """
        N = 5
        running = threading.Barrier(N + 2)

        class Busy(q.XTask):
            def __init__(self, i):
                cfg = q.XTaskConfig()
                cfg.aliasName = "busy%d" % i
                cfg.runPhaseFrequencyMS = 0
                super().__init__(cfg)
                self.i = i

            def RunXTask(self):
                running.wait(10)
                n = 0
                while True:
                    n += 1
                    k = (self.i + n) % 4
                    if k == 0:
                        q.LogInfo("busy %d" % n)
                    elif k == 1:
                        time.sleep(0.0005)
                    elif k == 2:
                        q.IsFwAvailable() and q.IsCurTaskErrorFree()
                    else:
                        q.SendMessage(self.taskUID, 5, q.EXmsgPredefinedID.DontCare, {"n": n})

        class Blocked(q.XTask):
            def RunXTask(self):
                running.wait(10)
                threading.Event().wait()

        assert q.StartQvxFW() is True
        tasks = [Busy(i) for i in range(N)] + [Blocked()]
        assert all(t.Start() for t in tasks)
        running.wait(10)
"""


@pytest.mark.slow
@pytest.mark.parametrize("ending, status", [("return", 0), ("stop and join", 0), ("raise", 1),
                                            ("ctrl-c", -signal.SIGINT)])
def test_exit_beside_busy_tasks_left_behind(ending, status):
    """The script ends (returns, returns after its own stop and join, raises, or gets Ctrl-C while
    it waits) while tasks left behind keep running Python in and out of the engine: the exit's
    shutdown gives up on them, they park before the interpreter's finalisation, and the process ends
    with the script's own status (the KeyboardInterrupt's for Ctrl-C) and no fatal error. An exit
    function registered before the start runs after the exit hooks (the exit went on)."""
    app = run_app("""
        import atexit
        atexit.register(lambda: out("at exit"))
    """ + START_BUSY_TASKS_LEFT_BEHIND + """
        ENDING = {ending!r}
        out("running")
        if ENDING == "stop and join":
            assert q.StopQvxFW() is True
            out("joined", q.JoinQvxFW())
        elif ENDING == "raise":
            raise RuntimeError("the script fails on purpose")
        elif ENDING == "ctrl-c":
            threading.Event().wait(30)
            out("no interrupt")
    """.format(ending=ending), interrupt=lambda proc, line: line.startswith("running") and ending == "ctrl-c"
        and proc.send_signal(signal.SIGINT))
    assert app.rc == status, app
    assert "Fatal Python error" not in app.err, app
    assert app.lines("at exit") == [""], app
    assert any("busy" in ln and "left behind" in ln for ln in app.out.splitlines()), app
    if ending == "stop and join":
        assert app.lines("joined ") == ["False"], app
    if ending == "ctrl-c":
        assert "KeyboardInterrupt" in app.err and app.lines("no interrupt") == [], app


# ---------------------------------------------------------------------------------------------
# Ctrl-C during the start, and a single Ctrl-C in the shutdown phases of the join


# Sends SIGINT to the process at a moment of the start: a float is a delay after the start
# began; ("import",) the first import of an engine module that the start's call makes (its first
# public call loads the gateway); ("thread", n) is the start of the n-th thread of the engine (the
# guard's thread, started by the main thread, then the framework's tasks, started by the guard's
# setup while the main thread waits for it); ("exit hook",) the registration of the exit hook. The script catches the KeyboardInterrupt and ends; at its exit it prints whether the
# framework is still available and which engine threads are left.
# What the host prints when the handler's KeyboardInterrupt is raised inside one of the host's own
# callbacks, which cannot pass it on (the import system's module-lock clean-up, run at the end of
# each import the start's first call makes): the start keeps SIGINT held across those imports.
HOST_SWALLOWED_INTERRUPT = "Exception ignored in"
START_WITH_INTERRUPT = """
        import atexit, signal
        POINT = {point!r}
        atexit.register(lambda: out("at exit", q.IsFwAvailable(), engine_threads()))
        fired = threading.Event()

        def interrupt():
            os.kill(os.getpid(), signal.SIGINT)
            fired.set()

        mine = []
        if isinstance(POINT, float):
            sender = threading.Thread(target=lambda: (time.sleep(POINT), interrupt()), daemon=True)
            mine.append(sender)
        elif POINT[0] == "thread":
            real_start, count = threading.Thread.start, [0]

            def start(self):
                count[0] += 1
                if count[0] == POINT[1]:
                    interrupt()
                return real_start(self)

            threading.Thread.start = start
        elif POINT[0] == "import":
            def at_import(event, args):
                if event == "import" and args[0].startswith("redovurava.") and not fired.is_set():
                    interrupt()

            sys.addaudithook(at_import)
        else:
            real_register = threading._register_atexit

            def register(*a, **kw):
                interrupt()
                return real_register(*a, **kw)

            threading._register_atexit = register
        try:
            if mine:
                sender.start()
            out("started", q.StartQvxFW(), q.IsFwAvailable())
            if not fired.wait(10):
                out("no interrupt")
            out("waited")  # an interrupt that came after the start is raised by now
        except KeyboardInterrupt:
            out("interrupted", q.IsFwAvailable(), engine_threads(mine))
"""


@pytest.mark.parametrize("point", [0.0, 0.01, 0.02, 0.05, 0.08, 0.09, 0.095, 0.12, 0.2,
                                   ("import",), ("thread", 1), ("thread", 2), ("thread", 4), ("exit hook",)])
def test_ctrl_c_during_the_start(point):
    """Ctrl-C at a moment of the start never leaves a framework running behind the interrupt:
    either the start has completed (then the interrupt comes after it, and the exit hook stops the
    framework when the script ends) or it was undone before the KeyboardInterrupt reached the
    script (the framework unavailable, no engine thread left). The process ends in its bound with
    the script's status, no thread left behind and no fatal error."""
    app = run_app(START_WITH_INTERRUPT.format(point=point), timeout=20)
    assert app.rc == 0, app
    assert "Fatal Python error" not in app.err and "left behind" not in app.out, app
    assert app.lines("no interrupt") == [], app
    assert HOST_SWALLOWED_INTERRUPT not in app.err, app  # the script sees every interrupt
    started, interrupted = app.lines("started "), app.lines("interrupted ")
    assert len(interrupted) == 1, app
    assert started in ([], ["True True"]), app
    # The interrupt either came after the start had completed (the framework runs; the script may
    # not have reached its "started" line yet) or inside it (the start was undone).
    if started:
        assert interrupted[0].startswith("True"), app
    elif not interrupted[0].startswith("True"):
        assert interrupted == ["False []"], app
    assert app.lines("at exit ") == ["False []"], app
    if not isinstance(point, float):
        assert not started and interrupted == ["False []"], app  # it came inside the start


def test_the_first_call_loads_the_engine_with_sigint_held():
    """The start, as an application's first public call, loads the engine's gateway and the public
    classes: every import it makes on the main thread runs with SIGINT held (a Ctrl-C at the end of
    an import otherwise meets the import system's own clean-up callback, where the host drops the
    KeyboardInterrupt and the script never sees it)."""
    app = run_app("""
        import signal
        unheld, watching = [], [True]

        def at_import(event, args):
            if (event == "import" and watching[0] and threading.current_thread() is threading.main_thread()
                    and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
                unheld.append(args[0])

        sys.addaudithook(at_import)
        started = q.StartQvxFW()
        watching[0] = False
        out("started", started)
        out("unheld", unheld)
        assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    """)
    assert app.rc == 0, app
    assert app.lines("started ") == ["True"] and app.lines("unheld ") == ["[]"], app


# Two cyclic tasks and a stop request, then the join: it goes straight to the shutdown, where the
# one SIGINT lands: ("enabling",) while the shutdown is enabled, a float that long after the join
# began.
JOIN_AFTER_STOP_WITH_INTERRUPT = """
        import atexit, signal
        from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice

        POINT = {point!r}
        atexit.register(lambda: out("at exit", q.IsFwAvailable(), engine_threads()))

        def interrupt():
            os.kill(os.getpid(), signal.SIGINT)

        mine = []
        if isinstance(POINT, float):
            mine.append(threading.Thread(target=lambda: (time.sleep(POINT), interrupt()), daemon=True))
        else:
            real_drs, sent = acoreservice._AbsFwService._HMDrsBB, []

            def drs(*a, **kw):
                if not sent and threading.current_thread() is threading.main_thread():
                    sent.append(1)
                    interrupt()
                return real_drs(*a, **kw)

            acoreservice._AbsFwService._HMDrsBB = staticmethod(drs)

        class Cyclic(q.XTask):
            def RunXTask(self):
                return q.EExecutionCmdID.CONTINUE

        assert q.StartQvxFW() is True
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 20
        tasks = [Cyclic(cfg) for _ in range(2)]
        assert all(t.Start() for t in tasks)
        assert q.StopQvxFW() is True
        try:
            for t in mine:
                t.start()
            out("joined", q.JoinQvxFW(), q.IsFwAvailable())
            for t in mine:
                t.join(10)
            out("waited")
        except KeyboardInterrupt:
            out("interrupted", q.IsFwAvailable())
        out("threads", "running" if q.IsFwAvailable() else engine_threads(mine))
"""


@pytest.mark.parametrize("point", [("enabling",), 0.0, 0.005, 0.01, 0.02, 0.04])
def test_one_ctrl_c_in_the_shutdown_of_the_join(point):
    """One Ctrl-C that lands while the join shuts the framework down (also while it enables the
    shutdown) is booked: the shutdown is carried out, the join answers within the guard's bound
    with the lifecycle's state, and nothing is left behind. An interrupt that comes before the join
    began reaches the script with the framework running (the exit hook then stops it), one that
    comes after the join's last wait reaches it with the framework gone (the join's answer may then
    be lost to it, as any call's is)."""
    app = run_app(JOIN_AFTER_STOP_WITH_INTERRUPT.format(point=point), timeout=20)
    assert app.rc == 0, app
    assert "Fatal Python error" not in app.err and "left behind" not in app.out, app
    assert "FAILED" not in app.out and "already being joined" not in app.out + app.err, app
    joined, interrupted = app.lines("joined "), app.lines("interrupted ")
    if joined or interrupted == ["False"]:
        # The join answered; an interrupt after its last wait (before its answer was printed, too)
        # reaches the script with the framework gone.
        assert joined in ([], ["True False"]) and interrupted in ([], ["False"]), app
        assert app.lines("threads ") == ["[]"], app
    else:
        assert interrupted == ["True"] and app.lines("threads ") == ["running"], app
    assert app.lines("at exit ") == ["False []"], app
    if not isinstance(point, float):
        assert joined == ["True False"], app


# ---------------------------------------------------------------------------------------------
# A signal handler of the application that logs, in a storm during starts, stops and joins

SIGNAL_STORM = """
    import json, signal

    class Idle(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
            super().__init__(cfg)

        def ProcessExternalMessage(self, xmsg_):
            return q.EExecutionCmdID.CONTINUE

    seen = {"signals": 0, "runs": 0, "answers": set()}

    def handler(signum, frame):
        seen["signals"] += 1
        q.LogInfo("from the signal handler")

    signal.signal(signal.SIGUSR1, handler)
    calm = threading.Event()

    def storm():
        while not calm.is_set():
            os.kill(os.getpid(), signal.SIGUSR1)
            calm.wait(0.002)

    stormer = threading.Thread(target=storm, daemon=True)
    stormer.start()
    until = time.monotonic() + 8.0
    while time.monotonic() < until:
        q.StartQvxFW()
        tasks = [Idle() for _ in range(30)]
        for t in tasks:
            t.Start()
        for t in tasks[:2]:
            seen["answers"].add(("task", t.Stop(), t.Join(5.0)))
        seen["answers"].add(("framework", q.StopQvxFW(), q.JoinQvxFW()))
        seen["runs"] += 1
    calm.set()
    stormer.join(10)
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    out("RESULT", json.dumps(dict(seen, answers=sorted(seen["answers"]))))
    out("left", engine_threads([stormer]))
"""


@pytest.mark.slow
def test_a_signal_storm_with_a_logging_handler_meets_no_engine_lock(tmp_path, monkeypatch):
    """A SIGUSR1 handler that logs, the signal sent every 2 ms while the main thread starts the
    framework, starts, stops and joins tasks and stops and joins the framework, run after run, in
    three interpreters at once (a handler meets an engine lock only when the signal comes during a
    short stretch, more often on a busy machine): the handler never runs while the main thread holds
    an engine lock (no lock-order or application-code report), and every answer is true."""
    log = tmp_path / "lock-order.log"
    monkeypatch.setenv("RV_LOCK_ORDER_LOG", str(log))
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        apps = [f.result() for f in [pool.submit(run_app, SIGNAL_STORM, 40) for _ in range(3)]]
    reports = log.read_text(errors="replace") if log.exists() else ""
    assert reports == "", reports[:4000]
    for app in apps:
        assert app.rc == 0 and "lock order" not in app.err, app
        result = json.loads(app.lines("RESULT ")[0])
        assert result["runs"] > 0 and result["signals"] > result["runs"], app
        assert result["answers"] == [["framework", True, True], ["task", True, True]], app
        assert app.lines("left ") == ["[]"], app

# ---------------------------------------------------------------------------------------------
# A stop watch of the engine whose replaced member raises while the monitor measures the tasks


@pytest.mark.parametrize("after, every", [(1, False), (5, False), (5, True)])
def test_a_raising_stop_watch_fails_the_run_and_the_join_answers(after, every):
    """The engine's stop watch class with its StopRelative replaced by one that raises (at its
    `after`-th call, or from then on) while cyclic tasks run: the framework's main task fails with
    the exception and its runnable, aborting, opens none of the shutdown's gates; the guard goes on
    without them, the join answers false well within its bound, the run is reported FAILED with the
    exception, and nothing of the framework is left."""
    app = run_app(f"""
        from redovurava._qrte._duv.fwssys.fwcore.base.timekit import _StopWatch

        own, calls, raised = _StopWatch.StopRelative, [0], threading.Event()

        def raising(self, *args, **kwargs):
            calls[0] += 1
            if calls[0] == {after} or ({every} and calls[0] > {after}):
                raised.set()
                raise RuntimeError("replaced StopRelative raises")
            return own(self, *args, **kwargs)

        class Cyclic(q.XTask):
            def __init__(self):
                cfg = q.XTaskConfig()
                cfg.runPhaseFrequencyMS = 1
                super().__init__(cfg)

            def RunXTask(self):
                return q.EExecutionCmdID.CONTINUE

        assert q.StartQvxFW() is True
        _StopWatch.StopRelative = raising
        tasks = [Cyclic() for _ in range(5)]
        assert all(t.Start() for t in tasks)
        assert raised.wait(20)
        q.StopQvxFW()
        t0 = time.monotonic()
        out("joined", q.JoinQvxFW(), round(time.monotonic() - t0))
        _StopWatch.StopRelative = own
        out("after", q.IsFwAvailable(), q.IsLcFailureFree())
        assert engine_threads() == [], engine_threads()
    """, timeout=50)
    assert app.rc == 0, app
    joined, secs = app.lines("joined ")[0].split()
    assert joined == "False" and int(secs) < 30, app
    assert app.lines("after ") == ["False False"], app
    assert "Lifecycle result: FAILED" in app.out and "replaced StopRelative raises" in app.out, app
    assert "left behind" not in app.out, app
