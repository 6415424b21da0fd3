"""Delivery under load and the file sink, each measured in fresh interpreters through the public
package (the framework's start is not timed), side by side with the standard library doing the
same work, in interleaved rounds:

- a burst of messages from one task into a receiver at a 50 ms run-phase cycle (external queue of
  200, the backlog behind it; the receiver takes its queue once per cycle, which bounds the rate
  at about 200 per 50 ms) and into a receiver with a blocking queue (woken by each push), every
  message accepted and delivered, against a producer thread and a consumer thread over a
  queue.Queue(200) carrying the same pickled payloads;
- log lines into a file through the file sink (console off) until the last one is in the file,
  against logging.FileHandler with a formatter that writes the same kind of line.

Run by bench/run.py (figures per message and per line); `python3 bench_delivery.py child KIND N`
is the child's own entry.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 3
BURST = 20_000
LINES = 100_000


def _child(kind, n):
    """Runs one measurement in a fresh interpreter; answers its JSON result."""
    env = dict(os.environ)
    import benchkit

    env["PYTHONPATH"] = os.pathsep.join([benchkit.PKG_ROOT, env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "child", kind, str(n)], env=env,
                         capture_output=True, text=True, timeout=300)
    for ln in reversed(out.stdout.splitlines()):
        if ln.startswith("{"):
            return json.loads(ln)
    raise RuntimeError(f"{kind}: no result\n{out.stdout[-2000:]}\n{out.stderr[-2000:]}")


def _best(kind_ours, kind_py, n, what):
    """Interleaved rounds of the two kinds; the best time of each, per unit."""
    best = {kind_ours: float("inf"), kind_py: float("inf")}
    for _ in range(ROUNDS):
        for k in (kind_ours, kind_py):
            r = _child(k, n)
            if r.get("delivered", n) != r.get("accepted", n):
                raise RuntimeError(f"{k}: {r['accepted']} accepted, {r['delivered']} delivered")
            best[k] = min(best[k], r["seconds"])
    print(f"  {what}: ours {n / best[kind_ours]:,.0f}/s, stdlib {n / best[kind_py]:,.0f}/s "
          f"(load {n:,}; delivered = accepted)", file=sys.stderr)
    return best[kind_ours] / n, best[kind_py] / n


# ---- in the child ----------------------------------------------------------------------------


def burst_ours(n, blocking=False):
    import threading

    import quarvex as q

    done, got = threading.Event(), []

    class Rx(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueEnabled, cfg.runPhaseFrequencyMS = True, 50
            cfg.isExternalQueueBlocking = blocking  # woken by each push, not once per cycle
            super().__init__(cfg)

        def RunXTask(self):
            return q.EExecutionCmdID.CONTINUE

        def ProcessExternalMessage(self, xmsg_, *cb):
            got.append(xmsg_.msgPayload.payloadContainer["n"])
            if len(got) == n:
                done.set()
            return q.EExecutionCmdID.CONTINUE

    times = {}

    class Tx(q.XTask):
        def __init__(self, to):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = 10
            super().__init__(cfg)
            self.to, self.accepted = to, 0

        def RunXTask(self):
            if self.isFirstRunPhaseIteration:
                pause = threading.Event()
                times["t0"] = time.perf_counter()
                for i in range(n):
                    while not q.SendMessage(self.to, 7301, q.EXmsgPredefinedID.DontCare, q.CreatePayload({"n": i})):
                        pause.wait(0.0005)  # the backlog is full: the receiver drains it
                    self.accepted += 1
            return q.EExecutionCmdID.CONTINUE

    assert q.StartQvxFW()
    rx = Rx()
    tx = Tx(None)
    assert rx.Start()
    tx.to = rx.taskUID
    assert tx.Start()
    ok = done.wait(120)
    t1 = time.perf_counter()
    tx.Stop(), rx.Stop(), tx.Join(10.0), rx.Join(10.0)
    q.StopQvxFW(), q.JoinQvxFW()
    assert ok and got == list(range(n))
    return {"seconds": t1 - times["t0"], "accepted": tx.accepted, "delivered": len(got)}


def burst_python(n):
    import pickle
    import queue
    import threading

    qu, got = queue.Queue(200), []

    def consume():
        for _ in range(n):
            got.append(pickle.loads(qu.get())["n"])

    c = threading.Thread(target=consume)
    t0 = time.perf_counter()
    c.start()
    for i in range(n):
        qu.put(pickle.dumps({"n": i}))
    c.join()
    t1 = time.perf_counter()
    assert got == list(range(n))
    return {"seconds": t1 - t0, "accepted": n, "delivered": n}


def _wait_for_last(path, last):
    mark = last.encode()
    while True:
        with open(path, "rb") as f:
            f.seek(0, 2)
            size = f.tell()
            f.seek(max(0, size - 200))
            if mark in f.read():
                return
        time.sleep(0.0005)


def file_ours(n):
    import quarvex as q

    path = os.path.join(tempfile.mkdtemp(prefix="bench_delivery_"), "run.log")
    q.RtePolicyConfigure([q.ERtePolicyID.eEnableLogRDFileSink, q.ERtePolicyID.eDisableLogRDConsoleSink],
                         fwrdFileSinkPath_=path)
    assert q.StartQvxFW(["--log_level", "info"])
    t0 = time.perf_counter()
    for i in range(n):
        q.LogInfo(f"line {i}")
    _wait_for_last(path, f"line {n - 1}\n")
    t1 = time.perf_counter()
    q.StopQvxFW(), q.JoinQvxFW()
    with open(path, encoding="utf-8") as f:
        assert sum(1 for ln in f if "] line " in ln) == n
    return {"seconds": t1 - t0}


def file_python(n):
    import logging

    path = os.path.join(tempfile.mkdtemp(prefix="bench_delivery_"), "run.log")
    logger = logging.getLogger("bench")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    h = logging.FileHandler(path, "w")
    h.setFormatter(logging.Formatter("[%(asctime)s|%(levelname)s][%(threadName)s] %(message)s"))
    logger.addHandler(h)
    t0 = time.perf_counter()
    for i in range(n):
        logger.info(f"line {i}")
    h.flush()
    t1 = time.perf_counter()
    h.close()
    return {"seconds": t1 - t0}


KINDS = {"burst": burst_ours, "burst_blocking": lambda n: burst_ours(n, True), "burst_py": burst_python, "file": file_ours, "file_py": file_python}

if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "child":
    print(json.dumps(KINDS[sys.argv[2]](int(sys.argv[3]))), flush=True)
    sys.exit(0)

# ---- the figures -----------------------------------------------------------------------------

sys.path.insert(0, HERE)
from benchkit import figure  # noqa: E402

_cache = {}


def _pair(key, *args):
    if key not in _cache:
        _cache[key] = _best(*args)
    return _cache[key]


figure(f"burst of {BURST:,} messages into a 50 ms cyclic receiver (per message): quarvex vs queue.Queue(200)",
       lambda: _pair("burst", "burst", "burst_py", BURST, "burst delivery, cyclic receiver")[0],
       lambda: _pair("burst", "burst", "burst_py", BURST, "burst delivery, cyclic receiver")[1])
figure(f"burst of {BURST:,} messages into a blocking-queue receiver (per message): quarvex vs queue.Queue(200)",
       lambda: _pair("blk", "burst_blocking", "burst_py", BURST, "burst delivery, blocking receiver")[0],
       lambda: _pair("blk", "burst_blocking", "burst_py", BURST, "burst delivery, blocking receiver")[1])
figure(f"{LINES:,} log lines into a file (per line): file sink vs logging.FileHandler",
       lambda: _pair("file", "file", "file_py", LINES, "lines into a file")[0],
       lambda: _pair("file", "file", "file_py", LINES, "lines into a file")[1])
