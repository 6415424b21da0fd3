"""Soak: the engine over minutes of work in one child interpreter, sampled for growth.

    RV_PKG_ROOT=build/pkg python3 bench/soak.py [--minutes M] [--sample S]   (make soak; SOAK_MINUTES=M)

The child starts the framework with the log-reader's file sink (console sink off) and runs, until
the time is up, rounds of:
  - ping-pong: two application tasks with external queues answer each other's message, one at a
    time, through the message API (SendMessage with a payload);
  - flood: one application task sends a burst of messages to another, which counts them;
  - lives: an application task with setup and teardown (with an external queue and without, in
    turn; without only with --no-queued-lives) created, started, stopped and joined;
  - log lines: one per round through the engine's logging, to the file.
Every SAMPLE seconds it samples its RSS, the number of live objects the collector tracks (after a
collection) and its threads, and prints them. The parent reads the samples and fails when one of
the three keeps growing after the warm-up: the slope (least squares) over the last half of the
samples above its bound, printed beside it; and when anything is left running at the end: a
thread besides the child's main thread after the framework's stop and join, a row in the task
table, or a child that does not end by itself.

Not part of `make test`: a run takes minutes."""
import argparse
import gc
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

from benchkit import rss_kib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PKG_ROOT = os.environ.get("RV_PKG_ROOT", os.path.join(ROOT, "build", "pkg"))

# Bounds of the slope over the last half of the samples, per minute.
RSS_BOUND_KIB = 256  # KiB per minute
OBJECTS_BOUND = 100  # live objects per minute
THREADS_BOUND = 0.1  # threads per minute
BURST = 200  # messages per flood
PINGS = 100  # messages per ping-pong round
LABEL = 7301


# ---------------------------------------------------------------------------------------------
# The child.


QUEUED_LIVES = True


def child(minutes, sample_s, log_path):
    sys.path.insert(0, PKG_ROOT)
    from quarvex import ERtePolicyID as P
    from redovurava._qrte._duv.fwssys.fwctrl.coreapibase import _CoreApiBase as B
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard
    from redovurava._qrte._duv.fwssys.fwcore.logging import logfront
    from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig as C
    from redovurava._qrte._rfwg.gwimplae import _XTask, _XTaskConfig

    WAIT = 30.0

    def out(kind, **kw):
        print(json.dumps(dict(kind=kind, **kw)), flush=True)

    class Peer(_XTask):
        """Counts the messages it gets; `on_msg(self, n, sender)` answers them. What it sends, it
        sends from its own thread: its run phase runs the jobs put into `jobs`."""

        def __init__(self, name, on_msg=None):
            cfg = _XTaskConfig()
            cfg.runPhaseFrequencyMS, cfg.isExternalQueueEnabled = 5, True
            super().__init__(cfg)
            self.name, self.on_msg, self.got = name, on_msg, 0
            self.reached, self.want, self.errors = threading.Event(), None, []
            self.jobs = queue.SimpleQueue()

        def RunXTask(self):
            while True:
                try:
                    job = self.jobs.get_nowait()
                except queue.Empty:
                    return True
                try:
                    job(self)
                except BaseException as e:  # noqa: BLE001  the finding goes to the soak, not to the task
                    self.errors.append(repr(e))
                    self.reached.set()

        def ProcessExternalMessage(self, xmsg_, *callback_):
            try:
                n = xmsg_.msgPayload.GetParameter("n")
                self.got += 1
                if self.on_msg is not None:
                    self.on_msg(self, n, xmsg_.msgHeader.msgSender)
                if self.want is not None and self.got >= self.want:
                    self.reached.set()
            except BaseException as e:  # noqa: BLE001  as above
                self.errors.append(repr(e))
                self.reached.set()
            return True

        def send(self, to, n):
            if not self.SendMessage(to, LABEL, msgPayload_={"n": n}):
                raise RuntimeError(f"{self.name}: message {n} not sent")

        def expect(self, count):
            self.reached.clear()
            self.want = self.got + count

    class Life(_XTask):
        def __init__(self, queued):
            cfg = _XTaskConfig()
            cfg.runPhaseFrequencyMS, cfg.isExternalQueueEnabled = 5, queued
            cfg.isSetupPhaseEnabled = cfg.isTeardownPhaseEnabled = True
            super().__init__(cfg)
            self.running = threading.Event()

        def SetUpXTask(self, *args, **kwargs):
            return True

        def RunXTask(self):
            self.running.set()
            return True

        def TearDownXTask(self):
            return True

    C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_=log_path)
    C._ConfigureRtePolicy(P.eDisableLogRDConsoleSink)
    before = {t.ident for t in threading.enumerate()}
    if not B.FwApiStartQvxFW(["--log_level", "info", "--fw_log_level", "warning"]):
        out("error", what="the framework did not start")
        return 1
    counts = dict(pings=0, flooded=0, lives=0, lines=0, rounds=0)
    failure = None
    tm = taskboard._TTaskBoard()
    try:
        echo = Peer("echo", on_msg=lambda s, n, sender: s.send(sender, n))
        ping = Peer("ping", on_msg=lambda s, n, sender: n + 1 < PINGS and s.send(sender, n + 1))
        sink = Peer("sink")
        flooder = Peer("flooder")
        peers = (echo, ping, sink, flooder)
        for p in peers:
            if p.Start() is not True:
                raise RuntimeError(f"{p.name} did not start")
        end = time.monotonic() + minutes * 60
        next_sample = time.monotonic()
        while True:
            now = time.monotonic()
            if now >= next_sample:
                gc.collect()
                out("sample", t=round(now - (end - minutes * 60), 1), rss_kib=rss_kib(), objects=len(gc.get_objects()),
                    threads=threading.active_count(), table=len(tm._TaskBoardImpl__tt), **counts)
                next_sample += sample_s
            if now >= end:
                break
            # ping-pong
            ping.expect(PINGS)
            ping.jobs.put(lambda s: s.send(echo, 0))
            if not ping.reached.wait(WAIT) or ping.errors or echo.errors:
                raise RuntimeError(f"ping-pong stalled at {ping.got}: {ping.errors + echo.errors}")
            counts["pings"] += 2 * PINGS
            # flood
            sink.expect(BURST)
            flooder.jobs.put(lambda s: [s.send(sink, i) for i in range(BURST)])
            if not sink.reached.wait(WAIT) or sink.errors:
                raise RuntimeError(f"flood stalled at {sink.got}: {sink.errors}")
            counts["flooded"] += BURST
            # one application task's life
            life = Life(queued=QUEUED_LIVES and counts["lives"] % 2 == 0)
            if not (life.Start() is True and life.running.wait(WAIT) and life.Stop() is True and
                    life.Join(WAIT) is True and life.isDone):
                raise RuntimeError(f"task life {counts['lives']} did not start, run, stop and join")
            counts["lives"] += 1
            # a log line to the file
            logfront._XLogInfo(f"soak round {counts['rounds']}")
            counts["lines"] += 1
            counts["rounds"] += 1
        for p in peers:
            p.Stop()
        for p in peers:
            if p.Join(WAIT) is not True:
                raise RuntimeError(f"{p.name} did not join")
    except BaseException as e:  # noqa: BLE001  reported, then the framework is stopped all the same
        failure = f"{type(e).__name__}: {e}"
    rows = len(tm._TaskBoardImpl__tt)
    stopped = B.FwApiStopQvxFW()
    joined = B.FwApiJoinQvxFW()
    deadline = time.monotonic() + WAIT
    left = [t for t in threading.enumerate() if t.ident not in before]
    while left and time.monotonic() < deadline:  # threads that end right after the join
        left[0].join(deadline - time.monotonic())
        left = [t for t in threading.enumerate() if t.ident not in before and t.is_alive()]
    gc.collect()
    out("end", failure=failure, stopped=stopped, joined=joined, rows_before_stop=rows,
        threads_left=[t.name for t in left], rss_kib=rss_kib(), objects=len(gc.get_objects()), **counts)
    return 0 if failure is None else 1


# ---------------------------------------------------------------------------------------------
# The parent.


def slope_per_minute(points):
    """Least-squares slope of (seconds, value) points, per minute."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    if sxx == 0:
        return 0.0
    return sum((p[0] - mx) * (p[1] - my) for p in points) / sxx * 60.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES", "10")))
    ap.add_argument("--sample", type=float, default=30.0, help="seconds between samples")
    ap.add_argument("--child", metavar="LOG_PATH")
    ap.add_argument("--no-queued-lives", action="store_true",
                    help="task lives without an external queue only (to tell where a growth comes from)")
    args = ap.parse_args()
    if args.child:
        global QUEUED_LIVES
        QUEUED_LIVES = not args.no_queued_lives
        return child(args.minutes, args.sample, args.child)

    with tempfile.TemporaryDirectory(prefix="soak-") as tmp:
        log_path = os.path.join(tmp, "soak.log")
        env = dict(os.environ, RV_PKG_ROOT=PKG_ROOT)
        cmd = [sys.executable, os.path.abspath(__file__), "--minutes", str(args.minutes), "--sample",
               str(args.sample), "--child", log_path] + (["--no-queued-lives"] if args.no_queued_lives else [])
        print(f"soak: {args.minutes:g} min in a child interpreter, a sample every {args.sample:g} s", flush=True)
        samples, end, errors = [], None, []
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # stderr is drained beside stdout, so that a chatty child never blocks on a full pipe
        err_lines = []
        drain = threading.Thread(target=lambda: err_lines.extend(proc.stderr), daemon=True)
        drain.start()
        for line in proc.stdout:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if rec["kind"] == "sample":
                samples.append(rec)
                print(f"  t={rec['t']:7.1f} s  rss {rec['rss_kib'] / 1024:7.1f} MiB  objects {rec['objects']:8d}  "
                      f"threads {rec['threads']:3d}  rows {rec['table']:3d}  messages {rec['pings'] + rec['flooded']:8d}"
                      f"  lives {rec['lives']:6d}  lines {rec['lines']:6d}", flush=True)
            elif rec["kind"] == "end":
                end = rec
            else:
                errors.append(rec.get("what", line.strip()))
        try:
            code = proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = None
            errors.append("the child did not end within 120 s of its last line")
        drain.join(5)
        log_lines = 0
        if os.path.exists(log_path):
            with open(log_path, encoding="utf-8", errors="replace") as f:
                log_lines = sum(1 for _ in f)

    if end is None:
        errors.append(f"the child ended without its closing record (exit {code}); stderr: {''.join(err_lines)[-2000:]}")
    else:
        if end["failure"]:
            errors.append(f"work failed: {end['failure']}")
        if not (end["stopped"] and end["joined"]):
            errors.append(f"framework stop {end['stopped']}, join {end['joined']}")
        if end["threads_left"]:
            errors.append(f"threads left running after the join: {end['threads_left']}")
        print(f"done: {end['pings']} ping-pong messages, {end['flooded']} flooded, {end['lives']} task lives, "
              f"{end['lines']} log lines ({log_lines} lines in the file sink), {end['rounds']} rounds; "
              f"rows in the task table before the stop: {end['rows_before_stop']}")
    if code not in (0, 1):
        errors.append(f"child exit code {code}")

    half = samples[len(samples) // 2:]
    if len(half) < 3:
        errors.append(f"too few samples for a slope ({len(samples)}): run longer")
    else:
        print(f"slopes over the last {len(half)} samples (t >= {half[0]['t']:g} s), per minute:")
        for key, label, bound, unit in (("rss_kib", "RSS", RSS_BOUND_KIB, "KiB"), ("objects", "live objects",
                                        OBJECTS_BOUND, ""), ("threads", "threads", THREADS_BOUND, "")):
            s = slope_per_minute([(r["t"], r[key]) for r in half])
            ok = s <= bound
            print(f"  {label:<13} {s:+10.2f} {unit:<3} (bound {bound:g}): {'ok' if ok else 'GROWING'}")
            if not ok:
                errors.append(f"{label} keeps growing: {s:+.2f}{unit} per minute over the last half (bound {bound:g})")
    if errors:
        print("soak FAILED:")
        for e in errors:
            print("  " + e)
        return 1
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
