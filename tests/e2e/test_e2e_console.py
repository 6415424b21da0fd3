"""The console as an application meets it, each case a script in a fresh interpreter that imports
`quarvex` alone: a replaced standard output whose write raises loses its lines, and the loss is
told once on the process's standard error and counted in the summary, the join answering True;
beside a TCP viewer that never reads, the console still gets every line (the viewer's sink drops
its own records only). Every wait is bounded."""
import pytest

import helpers

PRELUDE = """
import os, socket, sys, tempfile, time
import quarvex as q

# The process's standard error, read back at the end (the loss is told on its descriptor).
err_file = tempfile.TemporaryFile()
os.dup2(err_file.fileno(), 2)


def told():
    err_file.seek(0)
    return err_file.read().decode(errors="replace")


class Logger(q.XTask):
    def __init__(self, n):
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 0
        super().__init__(cfg)
        self.n = n

    def RunXTask(self):
        for i in range(self.n):
            q.LogWarning(f"LV {i} " + "y" * 60)
        return q.EExecutionCmdID.STOP
"""


def test_a_raising_standard_output_costs_its_lines_with_one_report():
    out = helpers.run_snippet(PRELUDE + """
real = sys.stdout


class Raising:
    calls = 0

    def write(self, s):
        Raising.calls += 1
        raise RuntimeError("write raises on purpose")

    def flush(self):
        pass


assert q.StartQvxFW(["--fw_log_level", "warning"]) is True
sys.stdout = Raising()
t = Logger(50)
t.Start()
assert t.Join(10.0) is True
q.LogWarning("the last lost line")
while Raising.calls < 51:  # every line is tried: each fails
    q.LogWarning("one more lost line")
sys.stdout = real
q.StopQvxFW()
t0 = time.monotonic()
print("JOINED", q.JoinQvxFW(), time.monotonic() - t0 < 5.0, flush=True)
print("TOLD", told().count("Log lines for the console are lost: its write raised RuntimeError"), flush=True)
""")
    assert "JOINED True True" in out and "TOLD 1" in out, out
    summary = [ln for ln in out.splitlines() if ln.startswith("Lost after acceptance:")]
    assert summary and int(summary[0].split(", ")[1].split()[0]) >= 51, out


@pytest.mark.parametrize("fails", [False, True])
def test_a_raising_standard_output_leaves_the_runs_summary_to_the_standard_error(fails):
    """The run ends with the replaced standard output still raising: its summary (with the count
    of the lost lines) and its result, which the console cannot carry, come out on the standard
    error after the one notice of the loss, for a sound run and for a failed one."""
    out = helpers.run_snippet(PRELUDE + """
fails = sys.argv[1]
real = sys.stdout


class Raising:
    def write(self, s):
        raise RuntimeError("write raises on purpose")

    def flush(self):
        pass


class Failing(Logger):
    def RunXTask(self):
        super().RunXTask()
        q.SetCurTaskFatalError("fails on purpose")
        return q.EExecutionCmdID.CONTINUE


assert q.StartQvxFW(["--fw_log_level", "warning"]) is True
sys.stdout = Raising()
t = (Failing if fails else Logger)(50)
assert t.Start() is True and t.Join(10.0) is True
assert q.StopQvxFW() is True
joined = q.JoinQvxFW()
sys.stdout = real
print("JOINED", joined, flush=True)
print("TOLD " + told().replace("\\n", "\\x1e"), flush=True)
""".replace("sys.argv[1]", repr(fails)))
    assert f"JOINED {not fails}" in out, out
    told = out.split("TOLD ", 1)[1].split("\x1e")
    notice = [i for i, ln in enumerate(told) if ln.startswith("Log lines for the console are lost: its write raised RuntimeError")]
    assert len(notice) == 1, told
    after = told[notice[0]:]
    summary = [ln for ln in after if ln.startswith("Lost after acceptance:")]
    assert len(summary) == 1 and int(summary[0].split(", ")[1].split()[0]) >= 50, told
    assert [ln for ln in after if ln.startswith("Log summary (fatal errors: ")], told
    assert [ln for ln in after if ln.startswith("Lifecycle result: ")] == [
        "Lifecycle result: " + ("FAILED" if fails else "SUCCESS")], told


def test_a_standard_output_that_makes_public_calls_gets_the_engines_lines_outside_its_locks():
    """The framework's own lines (a start, task starts and stops at the info level, decided under
    the lifecycle's and the tasks' locks) reach a replaced standard output whose write asks
    IsTaskRunning(): no call is refused (the write runs after the thread's last engine lock is given
    back), and each line comes out before the application's print that follows its call."""
    out = helpers.run_snippet(PRELUDE + """
real = sys.stdout
answers = []


class Asking:
    def write(self, s):
        answers.append(q.IsTaskRunning(t.taskUID) if t is not None else None)
        real.write(s)

    def flush(self):
        real.flush()


t = None
sys.stdout = Asking()
assert q.StartQvxFW(["--log_level", "info", "--fw_log_level", "info"]) is True
print("PRINT started")
t = Logger(3)
assert t.Start() is True and t.Join(10.0) is True
print("PRINT joined")
assert q.StopQvxFW() is True and q.JoinQvxFW() is True
print("PRINT ended")
sys.stdout = real
print("ANSWERS", sorted(set(map(str, answers))), "TOLD", told().count("refused"), flush=True)
""")
    lines = out.splitlines()
    assert lines[-1].startswith("ANSWERS ") and lines[-1].endswith("TOLD 0"), out
    prints = [i for i, ln in enumerate(lines) if ln.startswith("PRINT ")]
    assert [lines[i] for i in prints] == ["PRINT started", "PRINT joined", "PRINT ended"], out
    logged = [i for i, ln in enumerate(lines) if " LV " in ln]
    assert len(logged) == 3 and prints[0] < logged[0] and logged[-1] < prints[1], out


# A console slower than the threads that log (each write a real one, which hands the GIL to them)
# whose write calls into the framework from within, on the thread that writes the console: every
# 5th write logs a line, or sends a message to a task (every 10th with an empty payload, which the
# send reports from within the write), or every 50th stops a task that logs in every cycle and
# as it ends, and joins it. Two tasks log N lines each meanwhile, so that the console falls behind.
CALLING_CONSOLE = """
import json, threading
mode, N = sys.argv[1], 20000
null = os.open(os.devnull, os.O_WRONLY)
lines, calls, answers, got = [], [], [], []
flooded, arrived = threading.Semaphore(0), threading.Semaphore(0)


class Console:
    def write(self, s):
        lines.append(s)
        os.write(null, s.encode())
        k = len(lines)
        if mode == "log" and k % 5 == 0:
            calls.append(k)
            q.LogInfo(f"INNER {k}")
        elif mode == "send" and k % 5 == 0:
            empty = k % 10 == 0
            calls.append((k, empty))
            answers.append(q.SendMessage(rx.taskUID, 1, payload_=q.CreatePayload({} if empty else {"k": k})))
        elif mode == "stop" and k % 50 == 0 and stopping:
            # (a stopped task writes the console too: never the writing one itself)
            t = next((t for t in stopping if t.thread is not threading.current_thread()), None)
            if t is not None:
                stopping.remove(t)
                answers.append([t.Stop(), t.Join(10.0)])

    def flush(self):
        pass


def cfg(setup=False, cycle=None):
    c = q.XTaskConfig()
    c.isExternalQueueEnabled = True
    c.isSetupPhaseEnabled = c.isTeardownPhaseEnabled = setup
    if cycle is not None:
        c.runPhaseFrequencyMS = cycle
    return c


class Flood(q.XTask):
    def __init__(self, name):
        super().__init__(cfg(setup=True))
        self.name = name

    def SetUpXTask(self, *a, **k):
        for i in range(N):
            q.LogInfo(f"APP {self.name} {i}")
        flooded.release()
        return q.EExecutionCmdID.CONTINUE

    def RunXTask(self):
        return q.EExecutionCmdID.STOP


class Rx(q.XTask):
    def __init__(self):
        super().__init__(cfg(cycle=10))

    def RunXTask(self):
        return q.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, m, *cb):
        got.append(m.msgPayload.payloadContainer["k"] if m.msgPayload is not None else None)
        arrived.release()
        return q.EExecutionCmdID.CONTINUE


class Ending(q.XTask):
    def __init__(self, i):
        super().__init__(cfg(setup=True, cycle=10))
        self.i, self.thread = i, None

    def SetUpXTask(self, *a, **k):
        self.thread = threading.current_thread()
        return q.EExecutionCmdID.CONTINUE

    def RunXTask(self):
        q.LogInfo(f"RUNS {self.i}")
        return q.EExecutionCmdID.CONTINUE

    def TearDownXTask(self, *a, **k):
        q.LogInfo(f"ENDS {self.i}")
        return q.EExecutionCmdID.CONTINUE


assert q.StartQvxFW(["--log_level", "info", "--fw_log_level", "warning"]) is True
rx = Rx()
assert rx.Start() is True
stopping = [Ending(i) for i in range(40)] if mode == "stop" else []
assert all(t.Start() for t in stopping)
real = sys.stdout
sys.stdout = Console()
floods = [Flood("A"), Flood("B")]
assert all(t.Start() for t in floods)
end = time.monotonic() + 30.0
done = all(flooded.acquire(timeout=max(0.01, end - time.monotonic())) for _ in floods)
if done:
    assert all(t.Join(10.0) for t in floods)
    accepted = sum(1 for a in answers if a != 0) if mode == "send" else 0
    end = time.monotonic() + 10.0
    assert all(arrived.acquire(timeout=max(0.01, end - time.monotonic())) for _ in range(accepted))
    assert rx.Stop() is True and rx.Join(10.0) is True
    assert q.StopQvxFW() is True
    joined = q.JoinQvxFW()
else:
    joined = None
sys.stdout = real
print("RESULT " + json.dumps(dict(done=done, joined=joined, lines=lines, calls=calls, answers=answers, got=got,
                                  told=told(), n=N)), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("mode", ["log", "send", "stop"])
def test_a_console_whose_write_calls_the_framework_keeps_up_and_keeps_every_line_in_order(mode):
    """The thread that writes the console never waits for its own progress, nor does a thread that
    it waits for from within a write: the two tasks' lines are all written within the bound, each
    task's in order, with what the write made from within (its own lines after the write that made
    them, in their order; the messages it sent, delivered; the warnings of its sends with an empty
    payload, told; the tasks it stopped, ended), and none is lost: but for the stops, where the
    others go ahead too while a stopped task does (lines beyond the queue's bound are then dropped,
    told and counted: none is lost without a word)."""
    import json
    out = helpers.run_snippet(PRELUDE + CALLING_CONSOLE.replace("sys.argv[1]", repr(mode)), timeout=90)
    r = json.loads(out.split("RESULT ", 1)[1])
    assert r["done"] and r["joined"] is True, r["told"]
    lines = r["lines"]
    lost = [int(ln.split(", ")[1].split()[0]) for ln in "".join(lines).splitlines()
            if ln.startswith("Lost after acceptance:")]
    assert lost == [] or mode == "stop", lost
    assert ("does not keep up" in r["told"]) == bool(lost) and "raised" not in r["told"], r["told"]
    missing = 0
    for name in "AB":
        got = [int(ln.split()[-1]) for ln in lines if f" APP {name} " in ln]
        assert got == sorted(set(got)) and set(got) <= set(range(r["n"])), name  # each once, in order
        missing += r["n"] - len(got)
    assert missing <= sum(lost), (missing, lost)
    if mode == "log":
        inner = [(i, int(ln.split()[-1])) for i, ln in enumerate(lines) if " INNER " in ln]
        assert [k for _, k in inner] == r["calls"] and all(i >= k for i, k in inner)
    elif mode == "send":
        # (a write on a thread that is no task's, the main thread's, is refused without a word)
        sent = [(k, empty) for (k, empty), a in zip(r["calls"], r["answers"]) if a != 0]
        assert r["got"] == [None if empty else k for k, empty in sent] and r["got"], r["calls"]
        # (each send with an empty payload that was accepted is told; a refused one may be too)
        warned = sum("Empty payload is dropped" in ln for ln in lines)
        assert 0 < sum(1 for _, empty in sent if empty) <= warned <= sum(1 for _, empty in r["calls"] if empty)
    else:  # every task stopped from within a write has ended
        assert len(r["answers"]) >= 30 and all(joined for _, joined in r["answers"]), r["answers"]


@pytest.mark.parametrize("writer", [
    "thread",                                  # an application thread of its own
    pytest.param("task", marks=pytest.mark.slow),  # a task, which then cannot end: the exit gives up on it
])
def test_a_standard_output_that_blocks_keeps_no_exit_waiting_and_its_lines_reach_the_standard_error(writer):
    """A replaced standard output whose write never returns: the thread that writes first stays in
    that write; StopQvxFW() and JoinQvxFW() end within their bounds; the lines queued behind the
    write (the summary among them, which counts them) go to the standard error's descriptor after
    one notice; a task stuck in the write is named as left behind."""
    out = helpers.run_snippet(PRELUDE + """
import threading
real, writer = sys.stdout, sys.argv[1]
in_write = threading.Event()


class Blocking:
    def write(self, s):
        in_write.set()
        threading.Event().wait()

    def flush(self):
        pass


assert q.StartQvxFW(["--fw_log_level", "warning"]) is True
sys.stdout = Blocking()
if writer == "thread":
    threading.Thread(target=q.LogWarning, args=("the line in the write",), daemon=True).start()
    assert in_write.wait(10.0)
    t = Logger(20)
    assert t.Start() is True and t.Join(10.0) is True
else:
    t = Logger(20)
    assert t.Start() is True and in_write.wait(10.0)
t0 = time.monotonic()
stopped = q.StopQvxFW()
joined = q.JoinQvxFW()
real.write(f"ENDED {stopped} {joined} {time.monotonic() - t0 < 40.0}\\n")
real.write("TOLD " + told().replace("\\n", "\\x1e") + "\\n")
real.flush()
""".replace("sys.argv[1]", repr(writer)), timeout=90)
    ended = [ln for ln in out.splitlines() if ln.startswith("ENDED ")]
    assert ended == [f"ENDED True {writer == 'thread'} True"], out
    told = out.split("TOLD ", 1)[1].split("\x1e")
    notice = [i for i, ln in enumerate(told) if ln.startswith("Log lines for the console are lost: its write does not return")]
    assert len(notice) == 1, told
    after = told[notice[0]:]
    summary = [ln for ln in after if ln.startswith("Lost after acceptance:")]
    assert summary and int(summary[0].split(", ")[1].split()[0]) >= 1, told
    assert any(ln.startswith("Lifecycle result: ") for ln in after), told
    if writer == "thread":
        assert sum(" LV " in ln for ln in after) == 20, told
    else:
        assert any("XTask_" in ln and "left behind" in ln for ln in after), told


@pytest.mark.slow
def test_the_console_gets_every_line_beside_a_viewer_that_never_reads():
    out = helpers.run_snippet(PRELUDE + """
so = socket.socket()
so.bind(("127.0.0.1", 0))
port = so.getsockname()[1]
so.close()
q.RtePolicyConfigure(q.ERtePolicyID.eEnableLogRDTcpSink, fwrdTcpSinkIpAddr_="127.0.0.1", fwrdTcpSinkPort_=port,
                     fwrdTcpSinkLineEnding_=q.ELineEnding.LF)
assert q.StartQvxFW(["--fw_log_level", "warning"]) is True
viewer = socket.socket()
viewer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
end = time.monotonic() + 10
while True:
    try:
        viewer.connect(("127.0.0.1", port))
        break
    except OSError:
        assert time.monotonic() < end, "no viewer was taken"
        time.sleep(0.01)
n = 100000
t = Logger(n)
t.Start()
assert t.Join(60.0) is True
q.StopQvxFW()
joined = q.JoinQvxFW()
viewer.close()
print("JOINED", joined, flush=True)
""", timeout=100)
    got = {int(ln.split("LV ")[1].split()[0]) for ln in out.splitlines() if "LV " in ln}
    assert "JOINED True" in out and len(got) == 100000, out[-3000:]
