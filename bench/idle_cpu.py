"""The CPU that idle and cyclic application tasks take, beside threads (and Pykka actors) doing
the same, each measured in a fresh interpreter.

    RV_PKG_ROOT=build/pkg python3 bench/idle_cpu.py [-r ROUNDS] [-s SECONDS]

Rows (the median of ROUNDS rounds; in each round every side runs once, one after the other):
- 100 tasks blocked on their queue (a blocking external queue, no message comes) against 100
  threads blocked in queue.Queue.get() and 100 Pykka actors: CPU in % of one core;
- 100 cyclic tasks at 100 ms whose run phase only counts, against 100 threads whose target
  calls the same callback after each Event.wait(0.1): CPU in % of one core;
- 20 cyclic tasks at 10 ms, the same against 20 threads: CPU per cycle. "Beyond the callback"
  is ours less the threads' figure (the thread's cycle is a wait and the same callback).
Ours is measured with the framework started; the framework's own CPU without any task (measured
just before the tasks start, in the same interpreter) is taken off and printed beside it.
The load average of the machine is printed at the end (it may be shared).

Run by `make bench` after the main table."""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PKG_ROOT = os.environ.get("RV_PKG_ROOT", os.path.join(ROOT, "build", "pkg"))

# One side of one measurement, run in a fresh interpreter: prints "cpu_fraction cycles_per_s
# framework_fraction" (the last 0 for the references).
CHILD = r'''
import sys, time, threading
kind, n, freq, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])

def window(count):
    time.sleep(0.5)  # settle: every task runs or waits
    c0, w0, n0 = time.process_time(), time.perf_counter(), count()
    time.sleep(secs)
    c1, w1, n1 = time.process_time(), time.perf_counter(), count()
    return (c1 - c0) / (w1 - w0), (n1 - n0) / (w1 - w0)

if kind == "ours":
    sys.path.insert(0, sys.argv[5])
    import quarvex as q

    class Task(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            if freq < 0:
                cfg.isExternalQueueBlocking = True  # driven by its queue alone
            else:
                cfg.runPhaseFrequencyMS = freq
            super().__init__(cfg)
            self.cycles = 0

        def RunXTask(self):
            self.cycles += 1
            return True

        def ProcessExternalMessage(self, xmsg_, *callback_):
            return True

    if not q.StartQvxFW(["--log_level", "warning"]):
        sys.exit("the framework did not start")
    fw, _ = window(lambda: 0)
    tasks = [Task() for _ in range(n)]
    ok = all(t.Start() is True for t in tasks)
    cpu, rate = window(lambda: sum(t.cycles for t in tasks))
    ok = all(t.Stop() is True for t in tasks) and ok
    ok = all(t.Join(30.0) is True for t in tasks) and ok
    q.StopQvxFW()
    ok = q.JoinQvxFW() and ok
    if not ok:
        sys.exit("a task did not start, stop or join")
    print(cpu - fw, rate, fw)
elif kind == "threads":
    import queue

    class Cyclic:
        def __init__(self):
            self.cycles, self.stop, self.q = 0, threading.Event(), queue.Queue()

        def RunXTask(self):
            self.cycles += 1
            return True

        def run(self):
            if freq < 0:
                self.q.get()
                return
            while not self.stop.wait(freq / 1000):
                self.RunXTask()

    items = [Cyclic() for _ in range(n)]
    threads = [threading.Thread(target=c.run) for c in items]
    for t in threads:
        t.start()
    cpu, rate = window(lambda: sum(c.cycles for c in items))
    for c in items:
        c.stop.set()
        c.q.put(None)
    for t in threads:
        t.join()
    print(cpu, rate, 0)
else:  # pykka: n actors waiting for a message
    import pykka

    class Idle(pykka.ThreadingActor):
        def on_receive(self, message):
            return None

    refs = [Idle.start() for _ in range(n)]
    cpu, rate = window(lambda: 0)
    pykka.ActorRegistry.stop_all()
    print(cpu, rate, 0)
'''


def run(kind, n, freq, secs):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), str(freq), str(secs), PKG_ROOT],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120 + 4 * secs, env=env)
    if done.returncode != 0:
        raise SystemExit(f"{kind} n={n} freq={freq}: exit {done.returncode}: {done.stderr.strip()[-400:]}")
    cpu, rate, fw = (float(x) for x in done.stdout.split())
    return cpu, rate, fw


def have_pykka():
    return subprocess.run([sys.executable, "-c", "import pykka"], capture_output=True).returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-r", "--rounds", type=int, default=3)
    ap.add_argument("-s", "--seconds", type=float, default=2.0)
    args = ap.parse_args()
    cases = [("100 tasks blocked on their queue", 100, -1), ("100 cyclic tasks at 100 ms", 100, 100),
             ("20 cyclic tasks at 10 ms", 20, 10)]
    kinds = ["ours", "threads"] + (["pykka"] if have_pykka() else [])
    got = {}
    for _ in range(args.rounds):
        for name, n, freq in cases:
            for kind in kinds:
                if kind == "pykka" and freq >= 0:
                    continue
                got.setdefault((name, kind), []).append(run(kind, n, freq, args.seconds))

    def med(name, kind, i):
        return statistics.median(r[i] for r in got[(name, kind)])

    print(f"Idle and cyclic tasks' CPU, median of {args.rounds} rounds of {args.seconds:g} s, fresh interpreters")
    w = max(len(c[0]) for c in cases)
    print(f"{'benchmark':<{w}} | {'ours':>10} | {'threads':>10} | {'Pykka':>8} | framework alone | note")
    for name, n, freq in cases:
        ours, thr, fw = med(name, "ours", 0), med(name, "threads", 0), med(name, "ours", 2)
        pk = f"{100 * med(name, 'pykka', 0):.2f} %" if (name, "pykka") in got else "-"
        if freq == 10:
            per_ours = ours / med(name, "ours", 1) * 1e6
            per_thr = thr / med(name, "threads", 1) * 1e6
            note = f"beyond the callback {per_ours - per_thr:.1f} µs per cycle (goal <= 20)"
            print(f"{name:<{w}} | {per_ours:>7.1f} µs | {per_thr:>7.1f} µs | {pk:>8} | {100 * fw:>13.2f} % | {note}")
        else:
            note = "goal < 1 % of a core" if freq < 0 else f"{ours / thr if thr else float('inf'):.2f}x the threads"
            print(f"{name:<{w}} | {100 * ours:>8.2f} % | {100 * thr:>8.2f} % | {pk:>8} | {100 * fw:>13.2f} % | {note}")
    print("load average: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
