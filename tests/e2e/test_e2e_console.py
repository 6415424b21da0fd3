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
