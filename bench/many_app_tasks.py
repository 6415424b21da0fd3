"""Many application tasks at once: 1 000 application tasks with a 100-ms cyclic run phase started
all, then stopped and joined all, beside 1 000 threading.Threads doing the same cycle.

    RV_PKG_ROOT=build/pkg python3 bench/many_app_tasks.py [-n TASKS] [-r ROUNDS] [--queued]

One fresh process with the framework started once, through quarvex alone. Ours: an application
task (a quarvex.XTask subclass) whose run phase counts its cycles, every 100 ms (with --queued, with
an external queue: the task runs on a framework task and its runnable); started one after the other
(the start returns once the task runs), left to run for one second, then every task is asked to
stop and afterwards each is joined. The reference: a threading.Thread per task whose target calls the same kind of
callback every 100 ms until its Event is set (Event.wait(0.1)); started, left to run, stopped
(each Event set) and joined the same way. Each figure is the best of ROUNDS rounds; a round that
does not start, run, stop and join every task fails the run. Beside the wall time of each step,
the CPU time of the whole process during it (all threads: the running tasks' cycles as well), and
the load average when the run ends (the machine may be shared). Goals: the start of all in at most
3x the threads' time, and the CPU while all run at most 1.5x the threads'.

Then the memory of idle tasks: 100 application tasks through quarvex, each blocked on its external
queue (no message comes), against 100 Pykka actors waiting for a message; each side in a fresh
interpreter, its RSS read before the tasks are made (the framework started, Pykka imported) and
once all run; the increment is compared (goal: at most 2x the actors'). Median of --rss-rounds
rounds, the sides alternating; without Pykka the row names it missing.

Run by `make bench` after the main table."""
import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PKG_ROOT = os.environ.get("RV_PKG_ROOT", os.path.join(ROOT, "build", "pkg"))
CYCLE_MS = 100
RUN_S = 1.0
IDLE_TASKS = 100
RSS_GOAL = 2.0
START_GOAL = 3.0
RUN_CPU_GOAL = 1.5

# One side of the memory row in a fresh interpreter: prints "rss_before_kib rss_after_kib".
RSS_CHILD = r'''
import sys, threading
kind, n = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, sys.argv[4])
from benchkit import idle_actor_class, idle_task_class, rss_kib

if kind == "ours":
    sys.path.insert(0, sys.argv[3])
    import quarvex as q

    Idle = idle_task_class(q)
    if not q.StartQvxFW(["--log_level", "warning"]):
        sys.exit("the framework did not start")
    before = rss_kib()
    tasks = [Idle() for _ in range(n)]
    ok = all(t.Start() is True for t in tasks)
    after = rss_kib()
    ok = all(t.Stop() is True for t in tasks) and ok
    ok = all(t.Join(30.0) is True for t in tasks) and ok
    q.StopQvxFW()
    ok = q.JoinQvxFW() and ok
    if not ok:
        sys.exit("a task did not start, stop or join")
else:
    import pykka

    Idle = idle_actor_class(pykka)
    before = rss_kib()
    refs = [Idle.start() for _ in range(n)]
    after = rss_kib()
    pykka.ActorRegistry.stop_all()
print(before, after)
'''


def rss_row(rounds):
    """(ours, Pykka) medians of the RSS increment in KiB for IDLE_TASKS idle tasks; Pykka None when
    it is not installed."""
    have_pykka = subprocess.run([sys.executable, "-c", "import pykka"], capture_output=True).returncode == 0
    got = {"ours": [], "pykka": []}
    for _ in range(rounds):
        for kind in ("ours", "pykka") if have_pykka else ("ours",):
            done = subprocess.run([sys.executable, "-c", RSS_CHILD, kind, str(IDLE_TASKS), PKG_ROOT, HERE],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
            if done.returncode != 0:
                raise SystemExit(f"RSS of {kind}: exit {done.returncode}: {done.stderr.strip()[-400:]}")
            before, after = (int(x) for x in done.stdout.split())
            got[kind].append(after - before)
    return statistics.median(got["ours"]), statistics.median(got["pykka"]) if have_pykka else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", "--tasks", type=int, default=1000)
    ap.add_argument("-r", "--rounds", type=int, default=3)
    ap.add_argument("--queued", action="store_true")
    ap.add_argument("--rss-rounds", type=int, default=3)
    args = ap.parse_args()
    if PKG_ROOT not in sys.path:
        sys.path.insert(0, PKG_ROOT)
    import quarvex as q

    class Task(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = CYCLE_MS
            cfg.isExternalQueueEnabled = args.queued
            super().__init__(cfg)
            self.cycles = 0

        def RunXTask(self):
            self.cycles += 1
            return True

    class Cyclic:
        def __init__(self):
            self.cycles, self.stop = 0, threading.Event()

        def run(self):
            while not self.stop.wait(CYCLE_MS / 1000):
                self.cycles += 1

    problems = []

    def ours():
        tasks = [Task() for _ in range(args.tasks)]
        t0, p0 = time.perf_counter(), time.process_time()
        started = sum(1 for t in tasks if t.Start() is True)
        t1, p1 = time.perf_counter(), time.process_time()
        c1 = sum(t.cycles for t in tasks)
        time.sleep(RUN_S)
        t2, p2 = time.perf_counter(), time.process_time()
        c2 = sum(t.cycles for t in tasks)
        stopped = sum(1 for t in tasks if t.Stop() is True)
        joined = sum(1 for t in tasks if t.Join(60.0) is True)
        t3, p3 = time.perf_counter(), time.process_time()
        done = sum(1 for t in tasks if t.isDone)
        ran = sum(1 for t in tasks if t.cycles > 0)
        if not started == stopped == joined == done == ran == args.tasks:
            problems.append(f"ours: started {started}, ran {ran}, stopped {stopped}, joined {joined}, done {done}")
        return t1 - t0, t3 - t2, (c2 - c1) / (t2 - t1), p1 - p0, p3 - p2, (p2 - p1) / (t2 - t1)

    def threads():
        work = [Cyclic() for _ in range(args.tasks)]
        ths = [threading.Thread(target=w.run) for w in work]
        t0, p0 = time.perf_counter(), time.process_time()
        for th in ths:
            th.start()
        t1, p1 = time.perf_counter(), time.process_time()
        c1 = sum(w.cycles for w in work)
        time.sleep(RUN_S)
        t2, p2 = time.perf_counter(), time.process_time()
        c2 = sum(w.cycles for w in work)
        for w in work:
            w.stop.set()
        for th in ths:
            th.join(60.0)
        t3, p3 = time.perf_counter(), time.process_time()
        alive = sum(1 for th in ths if th.is_alive())
        if alive:
            problems.append(f"threads: {alive} still alive")
        return t1 - t0, t3 - t2, (c2 - c1) / (t2 - t1), p1 - p0, p3 - p2, (p2 - p1) / (t2 - t1)

    if not q.StartQvxFW(["--log_level", "warning"]):
        print("the framework did not start", file=sys.stderr)
        return 1
    best = {"ours": None, "threads": None}
    try:
        for _ in range(args.rounds):
            for name, run in (("ours", ours), ("threads", threads)):
                r = run()
                prev = best[name]
                best[name] = r if prev is None else (min(prev[0], r[0]), min(prev[1], r[1]), r[2], min(prev[3], r[3]),
                                                     min(prev[4], r[4]), min(prev[5], r[5]))
    finally:
        q.StopQvxFW()
        joined = q.JoinQvxFW()

    kind = "with an external queue (framework tasks)" if args.queued else "without queues (framework threads)"
    print(f"{args.tasks} application tasks {kind}, {CYCLE_MS}-ms cycle, vs {args.tasks} threading.Threads, "
          f"best of {args.rounds} rounds")
    o, p = best["ours"], best["threads"]
    rows = [("start all", o[0], p[0], o[3], p[3]), ("stop and join all", o[1], p[1], o[4], p[4])]
    w = max(len(r[0]) for r in rows)
    print(f"{'step':<{w}} | {'ours':>9} | {'threads':>9} | ratio  | {'ours CPU':>9} | {'thr. CPU':>9} | ratio | goal")
    for name, a, b, ca, cb in rows:
        goal = "" if name != "start all" else f" | time <= {START_GOAL:g}x: {'met' if a <= START_GOAL * b else 'MISSED'}"
        print(f"{name:<{w}} | {a * 1e3:>6.0f} ms | {b * 1e3:>6.0f} ms | {a / b:6.2f} | {ca * 1e3:>6.0f} ms | "
              f"{cb * 1e3:>6.0f} ms | {ca / cb if cb else float('inf'):.2f}{goal}")
    ratio = o[5] / p[5] if p[5] else float("inf")
    print(f"CPU while all run ({RUN_S:g} s, best round): ours {100 * o[5]:.1f} %, threads {100 * p[5]:.1f} % of a core, "
          f"ratio {ratio:.2f} (goal <= {RUN_CPU_GOAL:g}x: {'met' if ratio <= RUN_CPU_GOAL else 'MISSED'}); per cycle "
          f"(last round's cycles): ours {o[5] / max(o[2], 1e-9) * 1e6:.0f} µs, threads {p[5] / max(p[2], 1e-9) * 1e6:.0f} µs")
    print(f"cycles per second while all run (last round): ours {o[2]:.0f}, threads {p[2]:.0f} "
          f"(at most {args.tasks * 1000 // CYCLE_MS}); load average {os.getloadavg()[0]:.1f}")
    ours_kib, pykka_kib = rss_row(args.rss_rounds)
    if pykka_kib is None:
        print(f"RSS of {IDLE_TASKS} idle tasks: ours {ours_kib / 1024:.1f} MiB; Pykka is not installed")
    else:
        ratio = ours_kib / pykka_kib if pykka_kib > 0 else float("inf")
        print(f"RSS of {IDLE_TASKS} idle tasks (median of {args.rss_rounds}): ours {ours_kib / 1024:.1f} MiB, "
              f"{IDLE_TASKS} Pykka actors {pykka_kib / 1024:.1f} MiB, ratio {ratio:.2f} "
              f"(goal <= {RSS_GOAL:g}x: {'met' if ratio <= RSS_GOAL else 'NOT met'})")
    if problems or not joined:
        print(f"note: {problems[:3]}; framework join {joined}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
