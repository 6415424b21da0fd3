"""The framework's stop of many running tasks: N idle application tasks (a blocking external queue,
no message comes) are started, then StopQvxFW() and JoinQvxFW() stop them all while they run;
beside N threading.Threads each blocked on a queue.SimpleQueue, stopped by a None into each queue
and a join of each.

    RV_PKG_ROOT=build/pkg python3 bench/stop_many_tasks.py [-n 1000,4000,10000] [-r ROUNDS]

Each side runs in a fresh interpreter for every round, the sides alternating. The figures are the
stop's wall time and the CPU time of the whole process during it (all threads), best of ROUNDS
rounds, the ratio ours/threads of each, and ours' CPU per task against that at the smallest N,
with the load average when the row ends (the machine may be shared). A round of ours fails the
run unless the join answers True and no thread but the main one is left. Goals: the stop's wall
time and CPU each at most 3x the threads', and the CPU per task at the largest N at most 1.3x
that at the smallest.

Run by `make bench`."""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PKG_ROOT = os.environ.get("RV_PKG_ROOT", os.path.join(ROOT, "build", "pkg"))
RATIO_GOAL = 3.0
PER_TASK_GOAL = 1.3

# One side of one round in a fresh interpreter: prints {"wall": s, "cpu": s, "ok": bool}.
CHILD = r'''
import json, sys, threading, time
kind, n = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, sys.argv[4])
if kind == "ours":
    sys.path.insert(0, sys.argv[3])
    import quarvex as q
    from benchkit import idle_task_class

    Idle = idle_task_class(q)
    if not q.StartQvxFW(["--log_level", "warning"]):
        sys.exit("the framework did not start")
    tasks = [Idle() for _ in range(n)]
    if not all(t.Start() is True for t in tasks):
        sys.exit("a task did not start")
    wall, cpu = time.perf_counter(), time.process_time()
    q.StopQvxFW()
    joined = q.JoinQvxFW()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    ok = joined is True and threading.active_count() == 1 and all(t.isTerminated for t in tasks)
else:
    import queue

    queues = [queue.SimpleQueue() for _ in range(n)]
    threads = [threading.Thread(target=qq.get) for qq in queues]
    for t in threads:
        t.start()
    wall, cpu = time.perf_counter(), time.process_time()
    for qq in queues:
        qq.put(None)
    for t in threads:
        t.join()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    ok = threading.active_count() == 1
print(json.dumps({"wall": wall, "cpu": cpu, "ok": ok}))
'''


def one_round(kind, n):
    done = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), PKG_ROOT, HERE],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=1200)
    if done.returncode != 0:
        sys.exit(f"{kind} at {n}: exit code {done.returncode}\n{done.stderr[-2000:]}")
    got = json.loads(done.stdout.strip().splitlines()[-1])
    if not got["ok"]:
        sys.exit(f"{kind} at {n}: the stop left a task or a thread behind\n{done.stderr[-2000:]}")
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", default="1000,4000,10000", help="task counts, comma separated")
    ap.add_argument("-r", "--rounds", type=int, default=1)
    args = ap.parse_args()
    counts = sorted(int(x) for x in args.n.split(","))
    print(f"Stop of N running idle tasks (StopQvxFW + JoinQvxFW) beside N threads (a None into each "
          f"queue, a join of each); best of {args.rounds}, each side in a fresh interpreter")
    print(f"{'N':>6} | {'ours wall':>9} {'ours CPU':>9} | {'thr wall':>9} {'thr CPU':>9} | "
          f"{'wall x':>6} {'CPU x':>6} | {'CPU/task':>9} {'vs first':>8} | load")
    first_per_task, ok = None, True
    for n in counts:
        best = {"ours": None, "thread": None}
        for _ in range(args.rounds):
            for kind in ("ours", "thread"):
                got = one_round(kind, n)
                cur = best[kind]
                best[kind] = got if cur is None else {k: min(cur[k], got[k]) for k in ("wall", "cpu")}
        ours, thr = best["ours"], best["thread"]
        wall_x = ours["wall"] / max(thr["wall"], 1e-9)
        cpu_x = ours["cpu"] / max(thr["cpu"], 1e-9)
        per_task = ours["cpu"] / n
        if first_per_task is None:
            first_per_task = per_task
        growth = per_task / max(first_per_task, 1e-12)
        ok = ok and wall_x <= RATIO_GOAL and cpu_x <= RATIO_GOAL and growth <= PER_TASK_GOAL
        print(f"{n:>6} | {ours['wall']:>8.2f}s {ours['cpu']:>8.2f}s | {thr['wall']:>8.2f}s {thr['cpu']:>8.2f}s | "
              f"{wall_x:>5.1f}x {cpu_x:>5.1f}x | {per_task * 1e3:>6.3f} ms {growth:>7.2f}x | "
              f"{os.getloadavg()[0]:.1f}", flush=True)
    print(f"goals: wall and CPU at most {RATIO_GOAL:g}x the threads', CPU per task at most "
          f"{PER_TASK_GOAL:g}x the first row's: {'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
