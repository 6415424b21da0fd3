"""The log sinks as an application meets them, each case a script in a fresh interpreter that
imports `quarvex` alone: a TCP viewer that leaves while the log is quiet is noticed at once, the
next viewer is taken and gets the lines logged in between; a later run in the same process takes
viewers as the first did; a viewer sees the end of its stream at the end of a failed run and of
the runs after it; with the console sink off, the run's summary still reaches someone (the
standard error once the viewer's connection is closed); console colour only on a terminal and
without NO_COLOR. Sockets on 127.0.0.1 only; every wait is bounded."""
import os
import pty
import select
import subprocess
import sys
import textwrap
import time

import pytest

import helpers
from helpers import free_port

SCRIPT_TIMEOUT = 60  # below the per-test timeout of pytest.ini

PRELUDE = """
import socket, sys, time
import quarvex as q

def tcp_sink(port, console=True):
    q.RtePolicyConfigure(q.ERtePolicyID.eEnableLogRDTcpSink, fwrdTcpSinkIpAddr_="127.0.0.1",
                         fwrdTcpSinkPort_=port, fwrdTcpSinkLineEnding_=q.ELineEnding.LF)
    if not console:
        q.RtePolicyConfigure(q.ERtePolicyID.eDisableLogRDConsoleSink)

def connect(port, within=10):
    # A viewer that must be taken within `within` seconds (a refusal is retried until then).
    end = time.monotonic() + within
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            assert time.monotonic() < end, "no viewer was taken"
            time.sleep(0.01)

class Viewer:
    def __init__(self, port, within=10):
        self.sock, self.data = connect(port, within), b""

    def until(self, mark):
        while mark.encode() not in self.data:
            chunk = self.sock.recv(65536)
            assert chunk, f"the connection ended before {mark!r}: {self.data[-300:]!r}"
            self.data += chunk
        return self.data.decode()

    def to_the_end(self):
        while chunk := self.sock.recv(65536):
            self.data += chunk
        return self.data.decode()
"""


def run_script(code, *args, env=None, **popen):
    """Runs PRELUDE + `code` with `args` in a fresh interpreter within SCRIPT_TIMEOUT; answers
    (stdout, stderr); a non-zero exit or a hang fails the test."""
    env = helpers.child_env(base=env)
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code), *map(str, args)], env=env,
                            stdout=popen.pop("stdout", subprocess.PIPE), stderr=subprocess.PIPE, text=True, **popen)
    out, err, hung = helpers.communicate_or_abort(proc, SCRIPT_TIMEOUT)
    assert not hung, f"the script did not end within {SCRIPT_TIMEOUT} s\n{out}\n{err}"
    assert proc.returncode == 0, f"exit code {proc.returncode}\n{out}\n{err}"
    return out, err


def test_a_viewer_that_leaves_is_noticed_and_a_later_run_takes_viewers():
    """Each of three runs: a viewer reads and closes; three lines are logged and nothing after
    them; a new viewer is taken at once and gets exactly those lines, none counted as dropped."""
    out, err = run_script("""
        port = int(sys.argv[1])
        tcp_sink(port, console=False)
        for run in range(3):
            assert q.StartQvxFW(["--log_level", "info"]) is True
            first = Viewer(port)
            q.LogInfo(f"run {run} first")
            first.until(f"run {run} first")
            first.sock.close()
            for i in range(3):
                q.LogInfo(f"run {run} between {i}")
            second = Viewer(port, within=5)
            text = second.until(f"run {run} between 2")
            got = [ln.split("] ", 1)[-1] for ln in text.splitlines() if " between " in ln]
            assert got == [f"run {run} between {i}" for i in range(3)], text
            assert "dropped" not in text, text
            assert q.StopQvxFW() is True
            assert q.JoinQvxFW() is True
            second.to_the_end()
            second.sock.close()
            print("run", run, "ok", flush=True)
    """, free_port())
    assert out.splitlines() == [f"run {r} ok" for r in range(3)], out + err


def test_the_summary_reaches_the_standard_error_when_no_sink_carries_it():
    """TCP sink only, console off: the viewer gets the run's lines and sees the end of its
    stream at the stop; the summary, which comes after the stop, is on the standard error with
    its exact count of lost lines (the lines logged before any viewer came are kept for it)."""
    out, err = run_script("""
        port = int(sys.argv[1])
        tcp_sink(port, console=False)
        assert q.StartQvxFW(["--log_level", "info", "--fw_log_level", "info"]) is True
        v = Viewer(port)
        q.LogInfo("the viewer's line")
        v.until("the viewer's line")
        assert q.StopQvxFW() is True
        assert q.JoinQvxFW() is True
        text = v.to_the_end()
        print("viewer got", text.count("the viewer's line"), flush=True)
    """, free_port())
    assert "viewer got 1" in out, out + err
    assert "Log summary (fatal errors: 0, errors: 0" in err, err[-3000:]


def test_a_viewer_sees_the_end_of_its_stream_after_a_failed_run_and_after_the_run_after_it():
    """Runs in one process: two that fail (a task sets a fatal error) and one that succeeds. Each
    run's viewer gets its lines (a failed run's "Lifecycle result: FAILED" summary too) and then
    the end of its stream once JoinQvxFW() has answered; a viewer still waiting at its socket's
    10 s timeout fails the script."""
    out, err = run_script("""
        port = int(sys.argv[1])
        tcp_sink(port)

        class Failing(q.XTask):
            def RunXTask(self):
                q.SetCurTaskFatalError("fails on purpose")
                return q.EExecutionCmdID.CONTINUE

        for run, fails in enumerate([True, True, False]):
            assert q.StartQvxFW() is True
            v = Viewer(port)
            if fails:
                t = Failing(q.XTaskConfig())
                assert t.Start() is True and t.Join(10.0) is True
            assert q.StopQvxFW() is True
            assert q.JoinQvxFW() is (not fails)
            text = v.to_the_end()
            v.sock.close()
            print("run", run, "ended", "Lifecycle result: FAILED" in text, flush=True)
    """, free_port())
    ends = [ln for ln in out.splitlines() if ln.startswith("run ")]
    assert ends == ["run 0 ended True", "run 1 ended True", "run 2 ended False"], out + err


SNIPPET_COLOUR = """
    q.StartQvxFW(["--log_level", "info"])
    q.LogError("a red line")
    q.StopQvxFW()
    q.JoinQvxFW()
"""


def run_on_a_terminal(env):
    """Runs the colour snippet with its standard output on a pseudo-terminal; answers what the
    terminal showed."""
    main, sub = pty.openpty()
    env = helpers.child_env(base=env)
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(SNIPPET_COLOUR)], env=env,
                            stdout=sub, stderr=subprocess.PIPE)
    os.close(sub)
    data, end = b"", time.monotonic() + SCRIPT_TIMEOUT
    try:
        while time.monotonic() < end:
            ready, _, _ = select.select([main], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                break
            try:
                chunk = os.read(main, 65536)
            except OSError:  # the script ended: the terminal has no writer any more
                break
            if not chunk:
                break
            data += chunk
        proc.wait(timeout=max(1.0, end - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
        os.close(main)
    assert proc.returncode == 0, data[-2000:]
    return data.decode(errors="replace")


@pytest.mark.parametrize("terminal, no_color, coloured", [
    (False, None, False),  # a pipe
    (True, "1", False),
    (True, None, True),
])
def test_console_colour_only_on_a_terminal_without_no_color(terminal, no_color, coloured):
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    if no_color is not None:
        env["NO_COLOR"] = no_color
    out = run_on_a_terminal(env) if terminal else run_script(SNIPPET_COLOUR, env=env)[0]
    [line] = [ln for ln in out.splitlines() if "a red line" in ln]
    assert ("\x1b[" in line) is coloured, repr(line)
    assert line.replace("\x1b[31m", "").replace("\x1b[0m", "").rstrip("\r").endswith("a red line")
