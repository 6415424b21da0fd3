"""The public package's calls against a plain Python method call answering the same value: a fast
request (the default run-phase cycle) and a main request (whether the framework is available);
the current-task queries and the sender's CPU per SendMessage from inside a public task; and a message round trip between two public tasks (a ping answered by a pong, each carrying a
payload) against two Python threads with two queue.SimpleQueue objects.

Everything is measured in a fresh interpreter with a running framework (it starts once per
process, and the other benchmarks of the run must neither meet it nor leave their stand-ins
behind for it): `python3 bench_public_api.py --measure` prints the figures as JSON.
"""
import json
import os
import queue
import statistics
import subprocess
import sys
import threading
import time
import timeit

try:
    from benchkit import PKG_ROOT, figure
except ImportError:  # run as a script: the package tree of the build beside this folder
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from benchkit import PKG_ROOT, figure

import quarvex as q

ROUND_TRIPS = 2000
WARM_UP = 200
LABEL = 7101
ROUNDS = 7


class PyApi:
    """The Python equivalent: plain methods answering a value."""

    def __init__(self):
        self._up = True

    def freq(self):
        return 100

    def available(self):
        return self._up


def best_per_call(stmt, names):
    """The best per-call time of `stmt` over several rounds of a timeit loop."""
    t = timeit.Timer(stmt, globals=names)
    n, took = t.autorange()
    n = max(1, int(n * 0.05 / max(took, 1e-9)))
    return min(t.timeit(n) / n for _ in range(ROUNDS))


def call_figures():
    names = dict(q=q, api=PyApi())
    return {"freq": (best_per_call("q.GetDefaultRunPhaseFrequencyMS()", names), best_per_call("api.freq()", names)),
            "avail": (best_per_call("q.IsFwAvailable()", names), best_per_call("api.available()", names))}
SENDS = 5000


def in_task_figures():
    """From inside a public task: the current-task queries per call, and the CPU time of the
    sending thread per SendMessage to a second task (payload of one parameter); beside them
    threading.current_thread(), a plain method and queue.Queue.put from a plain thread."""
    res, done = {}, threading.Event()

    def config(setup):
        cfg = q.XTaskConfig()
        cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
        cfg.isSetupPhaseEnabled = setup
        return cfg

    class Sink(q.XTask):
        def __init__(self):
            self.got = 0
            super().__init__(config(False))

        def ProcessExternalMessage(self, xmsg_, *callback_):
            self.got += 1
            return q.EExecutionCmdID.CONTINUE

    class Probe(q.XTask):
        def __init__(self):
            super().__init__(config(True))

        def SetUpXTask(self, *args, **kwargs):
            names = dict(q=q)
            res["ctask"] = best_per_call("q.GetCTask()", names)
            res["errfree"] = best_per_call("q.IsCurTaskErrorFree()", names)
            res["avail"] = best_per_call("q.IsFwAvailable()", names)
            t0 = time.thread_time()
            for n in range(SENDS):
                # a refusal (the sink's queue full on a loaded machine) is retried after a pause
                while not q.SendMessage(sink.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, {"n": n}):
                    time.sleep(0.001)
            res["sendcpu"] = (time.thread_time() - t0) / SENDS
            done.set()
            return q.EExecutionCmdID.CONTINUE

        def ProcessExternalMessage(self, xmsg_, *callback_):
            return q.EExecutionCmdID.CONTINUE

    sink = Sink()
    probe = Probe()
    try:
        if not (sink.Start() and probe.Start()) or not done.wait(120):
            raise RuntimeError("the in-task figures did not finish")
        deadline = time.monotonic() + 60
        while sink.got < SENDS and time.monotonic() < deadline:
            time.sleep(0.01)
        if sink.got != SENDS:
            raise RuntimeError(f"delivered {sink.got} of {SENDS}")
    finally:
        for t in (probe, sink):
            t.Stop()
            t.Join(10.0)

    py = {}

    def plain():
        local = threading.local()
        local.task = object()
        names = dict(threading=threading, api=PyApi(), local=local)
        py["ctask"] = best_per_call("threading.current_thread()", names)
        py["ctask_local"] = best_per_call("local.task", names)
        py["errfree"] = best_per_call("api.available()", names)
        box = queue.Queue()
        t0 = time.thread_time()
        for n in range(SENDS):
            box.put({"n": n})
        py["sendcpu"] = (time.thread_time() - t0) / SENDS

    t = threading.Thread(target=plain)
    t.start()
    t.join()
    res["ctask_local"] = res["ctask"]
    res["avail_task"] = res.pop("avail")
    py["avail_task"] = py["errfree"]
    return {k: (res[k], py[k]) for k in res}


# ---- message round trips (in the child interpreter) --------------------------------------------


def median_round_trip(stamps):
    """The median of the round trips after the warm-up, from the times each answer arrived."""
    return statistics.median(b - a for a, b in zip(stamps[WARM_UP:], stamps[WARM_UP + 1:]))


def public_tasks_round_trip(n):
    """Two public tasks with blocking external queues: ping sends its first message from its setup
    phase and each further one when the answer arrives; pong answers each message to its sender."""
    done, stamps = threading.Event(), []

    class Player(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
            cfg.isSetupPhaseEnabled = True
            super().__init__(cfg)

        def SetUpXTask(self, *args, **kwargs):
            return q.EExecutionCmdID.CONTINUE

    class Pong(Player):
        def ProcessExternalMessage(self, xmsg_, *callback_):
            q.SendMessage(xmsg_.msgHeader.msgSender, LABEL, q.EXmsgPredefinedID.DontCare,
                          {"n": xmsg_.msgPayload.GetParameter("n")})
            return q.EExecutionCmdID.CONTINUE

    class Ping(Player):
        def SetUpXTask(self, *args, **kwargs):
            stamps.append(time.perf_counter())
            q.SendMessage(pong.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, {"n": 0})
            return q.EExecutionCmdID.CONTINUE

        def ProcessExternalMessage(self, xmsg_, *callback_):
            stamps.append(time.perf_counter())
            k = xmsg_.msgPayload.GetParameter("n") + 1
            if k < n:
                q.SendMessage(xmsg_.msgHeader.msgSender, LABEL, q.EXmsgPredefinedID.DontCare, {"n": k})
            else:
                done.set()
            return q.EExecutionCmdID.CONTINUE

    pong = Pong()
    ping = Ping()
    try:
        if not (pong.Start() and ping.Start()) or not done.wait(120):
            raise RuntimeError("the round trips did not finish")
    finally:
        for t in (ping, pong):
            t.Stop()
            t.Join(10.0)
    return median_round_trip(stamps)


def python_threads_round_trip(n):
    """The Python equivalent: two threads, each with a queue.SimpleQueue of its own."""
    to_pong, to_ping, stamps = queue.SimpleQueue(), queue.SimpleQueue(), []

    def pong():
        while True:
            m = to_pong.get()
            if m is None:
                return
            to_ping.put({"n": m["n"]})

    def ping():
        stamps.append(time.perf_counter())
        to_pong.put({"n": 0})
        while True:
            m = to_ping.get()
            stamps.append(time.perf_counter())
            k = m["n"] + 1
            if k >= n:
                to_pong.put(None)
                return
            to_pong.put({"n": k})

    threads = [threading.Thread(target=pong), threading.Thread(target=ping)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return median_round_trip(stamps)


_measured = {}


def measured(key, side):
    """One figure of the fresh interpreter's measurement (made once)."""
    if not _measured:
        env = dict(os.environ, PYTHONPATH=PKG_ROOT)
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure"], env=env, capture_output=True,
                             text=True, timeout=300, check=True).stdout
        _measured.update(json.loads(out.strip().splitlines()[-1]))
    return _measured[key][side]


if __name__ != "__main__":
    for key, name in [("freq", "public call: GetDefaultRunPhaseFrequencyMS() vs a Python method"),
                      ("avail", "public call: IsFwAvailable() (framework running) vs a Python method"),
                      ("ctask", "public call in a task: GetCTask() vs threading.current_thread()"),
                      ("ctask_local", "public call in a task: GetCTask() vs a threading.local read"),
                      ("errfree", "public call in a task: IsCurTaskErrorFree() vs a Python method"),
                      ("avail_task", "public call in a task: IsFwAvailable() vs a Python method"),
                      ("sendcpu", f"public call in a task: SendMessage, sender's CPU per message ({SENDS}) vs "
                                  "queue.Queue.put"),
                      ("rt", f"public tasks: message round trip with a payload (median of {ROUND_TRIPS}) vs two "
                             "threads with two SimpleQueues")]:
        figure(name, lambda key=key: measured(key, 0), lambda key=key: measured(key, 1))

if __name__ == "__main__" and sys.argv[1:2] == ["--measure"]:
    if not q.StartQvxFW():
        raise SystemExit("the framework did not start")
    try:
        res = call_figures()
        res.update(in_task_figures())
        res["rt"] = (public_tasks_round_trip(ROUND_TRIPS), min(python_threads_round_trip(ROUND_TRIPS) for _ in range(3)))
    finally:
        q.StopQvxFW()
        q.JoinQvxFW()
    print(json.dumps(res), flush=True)
