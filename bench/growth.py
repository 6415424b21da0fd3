"""Costs against the number of idle tasks: N message-driven application tasks (a blocking external
queue, no message comes) through quarvex, beside N threads blocked on a queue.SimpleQueue and N
Pykka actors, for N = 0, 100, 1 000 and 10 000.

    RV_PKG_ROOT=build/pkg python3 bench/growth.py [-n 0,100,1000] [-r ROUNDS] [-s SECONDS]

Each side runs in a fresh interpreter per size and round. The rounds are interleaved (in each
round every size, and at each size every side in turn); a figure is the median of the rounds that
gave it; the load average is printed after each round. A child has a time bound that grows with N
(--timeout sets one for all): a side that does not finish in it reads "did not finish in X s", with
the step it was at, and is not run again at that size; what it measured before counts.

Rows, per N:
- start all: ours Start() of each task (answering True), Thread.start, Actor.start;
- stop and join all: ours Stop() of each, then Join() of each; a None into each queue, then
  Thread.join of each; ActorRegistry.stop_all();
- idle CPU of the N over a window of SECONDS, beyond the same process before they start (ours:
  the framework started; that base is a row of its own);
- the threads that appeared when the N started and ran over that window, and their context
  switches a second (voluntary and involuntary, from /proc/self/task/*/status);
- RSS per task: the increment once all run, divided by N;
- stack touched per new thread: the resident part of the stacks of the threads that appeared
  when the N started (from /proc/self/smaps), on average;
- round trip p50 beside the N: a ping-pong between two more tasks through the public message API
  (a send refused by the full backlog is sent again after 0.5 ms), two threads with two
  SimpleQueues, Pykka's ask; and ours the sender's CPU per send;
- one broadcast until 8 more tasks have it, p50, against a put into the SimpleQueues of 8 threads
  (no further broadcast starts after a minute). Every application task with a queue takes every
  application broadcast, so here ours' N are tasks without a queue (in a fresh interpreter of
  their own: a run phase once an hour, their threads sleep), and the broadcast goes to the 8
  alone; the threads' N are the idle threads (Pykka's broadcast picks its receivers by class: not
  compared);
- the same broadcast beside the N idle message-driven tasks, which take it too (ours alone, no
  goal: it goes to N + 8 tasks; not run above N = 1 000, where its broadcasts would hold up the
  stop and join for minutes).
Goals (stated for N = 10 000, checked at every N > 0, a missed one marked): start and stop+join
<= 3x the threads; idle CPU < 1 % of a core and no task thread runs; RSS per task <= 1.5x a Pykka
actor's; a task's stack no deeper than a thread's; round trip, sender's CPU and the broadcast to the 8 alone <= 1.2x ours with N = 0 (the
sizes must hold 0).
The cyclic tasks' figures (1 000 at 100 ms beside 1 000 threads) are many_app_tasks.py's.

Run by `make bench` after the main table."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

# The runs at each size: a side (ours, threads, pykka), or "quiet": ours beside N tasks that take
# no messages, whose figures QUIET_KEYS are ours' in the table.
RUNS = ("ours", "quiet", "threads", "pykka")
QUIET_KEYS = ("bcast",)
BCAST_BUDGET_S = 60.0  # no further broadcast starts after this (at least a few are measured)


# ---- one side at one size, in a fresh interpreter -----------------------------------------------


def emit(kind, key, value):
    """A line for the parent: R key <json value> (a figure), S step (progress), E key text (a failure)."""
    print(kind, key, json.dumps(value) if kind == "R" else value, flush=True)


def cpu_window(secs):
    """The process's CPU in fractions of a core over `secs` seconds."""
    c0, w0 = time.process_time(), time.perf_counter()
    time.sleep(secs)
    return (time.process_time() - c0) / (time.perf_counter() - w0)


class Ours:
    bcast_key = "bcast_all"  # the N idle tasks take the broadcast too

    def __init__(self, pa, task_class=None):
        from benchkit import idle_task_class

        self.pa, self.q, self.items = pa, pa.q, []
        self.cls = (task_class or idle_task_class)(pa.q)
        if not pa.q.StartQvxFW(["--log_level", "warning"]):
            raise SystemExit("the framework did not start")

    def start(self, n, progress):
        self.items = [self.cls() for _ in range(n)]
        for k, t in enumerate(self.items):
            if t.Start() is not True:
                raise RuntimeError(f"task {k} did not start")
            progress(k + 1)

    def stop(self):
        if not all([t.Stop() is True for t in self.items]):
            raise RuntimeError("a task did not accept its stop")
        if not all([t.Join(60.0) is True for t in self.items]):
            raise RuntimeError("a task did not join in 60 s")

    def round_trip(self, trips):
        cpu = []
        stamps = self.pa.public_tasks_round_trip(trips + self.pa.WARM_UP, cpu, self.pa.RETRY_PAUSE_S)
        rest = cpu[self.pa.WARM_UP:]
        return self.pa.percentiles(self.pa.round_trips(stamps))[0], sum(rest) / len(rest)

    def broadcast(self, n):
        return self.pa.public_broadcast_latency(n, self.pa.RETRY_PAUSE_S, BCAST_BUDGET_S)

    def close(self):
        self.q.StopQvxFW()
        if not self.q.JoinQvxFW():
            raise RuntimeError("the framework did not join")


class Quiet(Ours):
    """Ours with N tasks that take no messages beside the broadcast's 8 receivers."""

    bcast_key = "bcast"

    def __init__(self, pa):
        from benchkit import quiet_task_class

        super().__init__(pa, quiet_task_class)


class Threads:
    bcast_key = "bcast"

    def __init__(self, pa):
        import queue
        import threading

        self.pa, self.queue, self.threading, self.items = pa, queue, threading, []

    def start(self, n, progress):
        boxes = [self.queue.SimpleQueue() for _ in range(n)]
        self.items = [(box, self.threading.Thread(target=box.get)) for box in boxes]
        for k, (_, th) in enumerate(self.items):
            th.start()
            progress(k + 1)

    def stop(self):
        for box, _ in self.items:
            box.put(None)
        for _, th in self.items:
            th.join(60.0)
        if any(th.is_alive() for _, th in self.items):
            raise RuntimeError("a thread did not join in 60 s")

    def round_trip(self, trips):
        stamps = self.pa.python_threads_round_trip(trips + self.pa.WARM_UP)
        return self.pa.percentiles(self.pa.round_trips(stamps))[0], None

    def broadcast(self, n):
        return self.pa.simplequeue_fanout_latency(n)

    def close(self):
        pass


class Pykka:
    bcast_key = None

    def __init__(self, pa):
        import pykka
        from benchkit import idle_actor_class

        self.pa, self.pykka, self.cls = pa, pykka, idle_actor_class(pykka)

    def start(self, n, progress):
        for k in range(n):
            self.cls.start()
            progress(k + 1)

    def stop(self):
        self.pykka.ActorRegistry.stop_all()

    def round_trip(self, trips):
        return self.pa.percentiles(self.pa.pykka_ask_round_trips(trips + self.pa.WARM_UP)[self.pa.WARM_UP:])[0], None

    def broadcast(self, n):
        return None

    def close(self):
        pass


def start_all(s, n):
    """Starts the side's n, its progress reported; answers the seconds it took."""
    step = max(1, n // 10)
    emit("S", "start", f"starting 0 of {n}")
    t0 = time.perf_counter()
    s.start(n, lambda k: k % step == 0 and emit("S", "start", f"starting: {k} of {n} started"))
    took = time.perf_counter() - t0
    time.sleep(1.0)  # settle: every task waits
    return took


def measured(key, what, run):
    """run() with `what` as the step; a failure is reported in the table (answers None) and the
    steps after it still run."""
    emit("S", key, what)
    try:
        return run()
    except Exception as e:
        emit("E", key, f"{type(e).__name__}: {e}")
        return None


MAX_TAKE_ALL = 1000  # the most idle tasks beside which a broadcast that they take too is measured


def broadcast(s, bcasts):
    got = measured("bcast", "the broadcasts", lambda: s.broadcast(bcasts))
    if got is not None:
        emit("R", s.bcast_key, got)


def child(side, n, secs, trips, bcasts):
    import bench_public_api as pa
    from benchkit import rss_kib, thread_stacks, thread_switches

    s = {"ours": Ours, "quiet": Quiet, "threads": Threads, "pykka": Pykka}[side](pa)
    time.sleep(0.5)  # settle: the framework's services run or wait
    if side == "quiet":  # the broadcast alone
        start_all(s, n)
        broadcast(s, bcasts)
        stop_all(s)
        return close(s)
    before = set(thread_switches())
    base = cpu_window(secs)
    emit("R", "base_cpu", base)
    rss0, stacks0 = rss_kib(), thread_stacks()
    emit("R", "start", start_all(s, n))
    if n:
        emit("R", "rss", (rss_kib() - rss0) / n)
        # The stacks of the threads that appeared (a stack the C library reuses is left out).
        new = [kib for at, kib in thread_stacks().items() if at not in stacks0]
        if new:
            emit("R", "stack", sum(new) / len(new))
    emit("S", "idle", "the idle window")
    sw0, w0 = thread_switches(), time.perf_counter()
    cpu = cpu_window(secs)
    sw1, w1 = thread_switches(), time.perf_counter()
    new = [t for t in sw1 if t in sw0 and t not in before]
    emit("R", "idle_cpu", cpu - base)
    emit("R", "woke", [sum(1 for t in new if sw1[t] != sw0[t]), len(new),
                       sum(sw1[t] - sw0[t] for t in new) / (w1 - w0)])
    got = measured("rt", "the round trips", lambda: s.round_trip(trips))
    if got is not None:
        emit("R", "rt", got[0])
        if got[1] is not None:
            emit("R", "send_cpu", got[1])
    if s.bcast_key != "bcast_all" or n <= MAX_TAKE_ALL:
        broadcast(s, bcasts)
    emit("R", "stop", stop_all(s))
    return close(s)


def stop_all(s):
    """Stops and joins the side's tasks; answers the seconds it took."""
    emit("S", "stop", "stopping and joining")
    t0 = time.perf_counter()
    s.stop()
    return time.perf_counter() - t0


def close(s):
    """Closes the side and ends the child."""
    emit("S", "close", "closing")
    s.close()
    sys.stdout.flush()
    os._exit(0)  # what is left of the side must not hold up the table


# ---- the table ------------------------------------------------------------------------------------


def run_of(side, key):
    """The run that measures figure `key` of a side."""
    return "quiet" if side == "ours" and key in QUIET_KEYS else side


def run_side(run, n, args):
    """Figures of one run at one size: (dict of figures, failure text or None)."""
    limit = args.timeout or 60 + BCAST_BUDGET_S + 3 * args.seconds + 0.03 * n
    cmd = [sys.executable, os.path.abspath(__file__), "--child", run, str(n), "-s", str(args.seconds),
           "--trips", str(args.trips), "--bcasts", str(args.bcasts)]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    fail = None
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=limit, env=env)
        out, err = done.stdout, done.stderr
        if done.returncode != 0:
            fail = (err.strip().splitlines() or [f"exit code {done.returncode}"])[-1][-200:]
    except subprocess.TimeoutExpired as e:  # the child is killed; what it printed so far counts
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else e.stdout or ""
        fail = f"did not finish in {limit:.0f} s"
    got, at, errors = {}, "", []
    for line in out.splitlines():
        kind, _, rest = line.partition(" ")
        key, _, value = rest.partition(" ")
        if kind == "R":
            got[key] = json.loads(value)
        elif kind == "S":
            at = value
        elif kind == "E":
            errors.append(f"{key}: {value}")
    if fail and at:
        fail += f" (at: {at})"
    return got, "; ".join(([fail] if fail else []) + errors) or None


def have_pykka():
    return subprocess.run([sys.executable, "-c", "import pykka"], capture_output=True).returncode == 0


def us(v):
    return f"{v * 1e6:.0f} µs"


def ms(v):
    return f"{v * 1e3:.1f} ms"


def pct(v):
    return f"{100 * v:.2f} %"


def kib(v):
    return f"{v:.1f} KiB"


def ran(v):
    return f"{v[0]:.0f} of {v[1]:.0f}, {v[2]:.0f}/s"


# (label, key, format, goal): a goal is (what it compares against, bound, text); "threads" and
# "pykka" compare ours with that side at the same N, "zero" with ours at N = 0, "core" and "none"
# check ours alone.
ROWS = [("start all", "start", ms, ("threads", 3.0, "<= 3x threads")),
        ("stop and join all", "stop", ms, ("threads", 3.0, "<= 3x threads")),
        ("CPU before the N start (ours: framework alone)", "base_cpu", pct, None),
        ("idle CPU of the N beyond that", "idle_cpu", pct, ("core", 0.01, "< 1 % of a core")),
        ("new threads that ran in the idle window, their switches", "woke", ran, ("none", 0, "0 ran")),
        ("RSS per task", "rss", kib, ("pykka", 1.5, "<= 1.5x Pykka")),
        ("stack touched per new thread", "stack", kib, ("threads", 1.0, "<= a thread's")),
        ("round trip p50", "rt", us, ("zero", 1.2, "<= 1.2x N=0")),
        ("sender's CPU per send (round trip)", "send_cpu", us, ("zero", 1.2, "<= 1.2x N=0")),
        ("broadcast until 8 more have it, p50 (the N take no messages)", "bcast", us,
         ("zero", 1.2, "<= 1.2x N=0")),
        ("broadcast until 8 more have it, p50 (the N idle tasks take it too)", "bcast_all", us, None)]


def median(values):
    if isinstance(values[0], list):
        return [statistics.median(v[i] for v in values) for i in range(len(values[0]))]
    return statistics.median(values)


def judge(goal, n, cell):
    """(ratio text, goal text) of ours at size n; cell(side, n) answers a figure or None."""
    if goal is None or n == 0 or cell("ours", n) is None:
        return "-", "-"
    against, bound, text = goal
    ours = cell("ours", n)
    if against == "core":
        return pct(ours), f"{text}: {'met' if ours < bound else 'MISSED'}"
    if against == "none":
        return f"{ours[0]:.0f} ran", f"{text}: {'met' if ours[0] <= bound else 'MISSED'}"
    ref = cell("ours", 0) if against == "zero" else cell(against, n)
    if ref is None or ref <= 0:
        return "-", f"{text}: not measured"
    ratio = ours / ref
    name = {"threads": "threads", "pykka": "Pykka", "zero": "N=0"}[against]
    return f"{ratio:.2f}x {name}", f"{text}: {'met' if ratio <= bound else 'MISSED'}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", "--sizes", default="0,100,1000,10000", help="numbers of idle tasks, comma-separated")
    ap.add_argument("-r", "--rounds", type=int, default=3)
    ap.add_argument("-s", "--seconds", type=float, default=5.0, help="the idle windows")
    ap.add_argument("--trips", type=int, default=1000, help="round trips per measurement")
    ap.add_argument("--bcasts", type=int, default=100, help="broadcasts per measurement")
    ap.add_argument("--timeout", type=float, default=0, help="seconds for each child (default: grows with N)")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.child[0], int(args.child[1]), args.seconds, args.trips, args.bcasts)
    sizes = [int(x) for x in args.sizes.split(",") if x.strip()]
    runs = RUNS if have_pykka() else RUNS[:-1]
    got, failed, t_start = {}, {}, time.perf_counter()
    for r in range(args.rounds):
        for n in sizes:
            for run in runs:
                if (run, n) in failed:
                    continue
                figs, fail = run_side(run, n, args)
                for k, v in figs.items():
                    got.setdefault((run, n, k), []).append(v)
                if fail:
                    failed[(run, n)] = f"round {r + 1}: {fail}"
        print(f"growth: round {r + 1} of {args.rounds} done after {time.perf_counter() - t_start:.0f} s, "
              f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)

    def value(side, n, key):
        v = got.get((run_of(side, key), n, key))
        return None if not v else median(v)

    def text(side, n, key, fmt):
        v = value(side, n, key)
        if v is not None:
            return fmt(v)
        why = failed.get((run_of(side, key), n))
        if why:
            return "did not finish" if "did not finish" in why else "failed"
        return "-"

    print(f"Idle message-driven tasks through quarvex beside threads blocked on a SimpleQueue and Pykka "
          f"actors; medians of {args.rounds} rounds, fresh interpreters, idle windows of {args.seconds:g} s")
    head = ("row", "N", "ours", "threads", "Pykka", "ratio", "goal (for N = 10 000)")
    body = []
    for label, key, fmt, goal in ROWS:
        for n in sizes:
            ratio, verdict = judge(goal, n, lambda side, size: value(side, size, key))
            if goal and n and value("ours", n, key) is None and (run_of("ours", key), n) in failed:
                verdict = f"{goal[2]}: MISSED (ours {text('ours', n, key, fmt)})"
            body.append((label, f"{n}", text("ours", n, key, fmt), text("threads", n, key, fmt),
                         text("pykka", n, key, fmt) if "pykka" in runs else "not installed", ratio, verdict))
    widths = [max(len(r[i]) for r in body + [head]) for i in range(len(head))]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) if i in (0, 6) else c.rjust(w)
                                 for i, (c, w) in enumerate(zip(cells, widths))) + " |"

    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in body:
        print(line(r))
    for (run, n), why in sorted(failed.items(), key=lambda x: (x[0][1], x[0][0])):
        print(f"{'ours beside N tasks that take no messages' if run == 'quiet' else run}, N={n}: {why}")
    missed = sum(1 for r in body if "MISSED" in r[6])
    print(f"goals missed: {missed}; took {time.perf_counter() - t_start:.0f} s; "
          f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
