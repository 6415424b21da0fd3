"""The message figures of public tasks alone and beside many idle application tasks, each side in
a fresh interpreter, the sides alternating over ROUNDS rounds (the median kept).

    RV_PKG_ROOT=build/pkg python3 bench/beside_idle.py [-n IDLE] [-r ROUNDS]

The idle tasks (IDLE, 10 000 by default) are application tasks with a cyclic run phase of ten
minutes and no external queue, started through quarvex before the figures are taken and left
running: they wait, take no message and no broadcast. The figures are those of
bench_public_api.py: the round trip between two public tasks (p50, p99), the one-way burst per
message, the sender's CPU per SendMessage, and a broadcast to 8 tasks. Goal: every figure beside
the idle tasks at most 1.2x the figure alone. The time that starting the idle tasks took and the
load average are printed (the machine may be shared).

Run by `make bench` after the main table."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

IDLE_TASKS = 10000
GOAL = 1.2
ROUNDS = 3
FIGURES = [("rt", "round trip p50 ({n})"), ("rt99", "round trip p99 ({n})"),
           ("oneway", "one-way burst, per message ({n})"), ("sendcpu", "SendMessage, sender's CPU per message ({n})"),
           ("bcast", "broadcast to 8, per broadcast ({n})")]


def measure(idle):
    """One side in this interpreter: `idle` idle tasks started, then the figures (seconds each)."""
    import bench_public_api as b  # the figures' own code (its rows are not measured here)
    import benchkit
    q = b.q
    if not q.StartQvxFW(["--fw_log_level", "warning"]):
        raise SystemExit("the framework did not start")

    tasks, res = [], {}
    try:
        t0 = time.perf_counter()
        benchkit.start_idle_tasks(q, idle, tasks)
        res["start_s"] = time.perf_counter() - t0
        res["rt"], res["rt99"] = b.percentiles(b.round_trips(b.public_tasks_round_trip(b.ROUND_TRIPS)))
        res["oneway"] = b.public_one_way(b.ONE_WAY)[0]
        res["sendcpu"] = b.in_task_figures()["sendcpu"][0]
        res["bcast"] = b.public_broadcasts(b.BCASTS)[0]
    finally:
        benchkit.stop_tasks(tasks)
        q.StopQvxFW()
        q.JoinQvxFW()
    return res


def child(idle):
    env = dict(os.environ)
    pkg_root = os.environ.get("RV_PKG_ROOT", os.path.join(os.path.dirname(HERE), "build", "pkg"))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [pkg_root, env.get("PYTHONPATH")] if p)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(idle)], env=env,
                         capture_output=True, text=True, timeout=900, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def fmt(seconds):
    return f"{seconds * 1e9:.0f} ns" if seconds < 1e-5 else f"{seconds * 1e6:.2f} µs"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", "--idle", type=int, default=IDLE_TASKS)
    ap.add_argument("-r", "--rounds", type=int, default=ROUNDS)
    ap.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child is not None:
        print(json.dumps(measure(args.child)), flush=True)
        return
    import bench_public_api as b
    counts = {"rt": b.ROUND_TRIPS, "rt99": b.ROUND_TRIPS, "oneway": b.ONE_WAY, "sendcpu": b.SENDS,
              "bcast": b.BCASTS}
    alone, beside, load = [], [], [os.getloadavg()[0]]
    for _ in range(args.rounds):
        alone.append(child(0))
        beside.append(child(args.idle))
        load.append(os.getloadavg()[0])
    starts = ", ".join(f"{r['start_s']:.1f} s" for r in beside)
    print(f"beside_idle: {args.idle} idle tasks started in {starts}; load average {min(load):.2f}..{max(load):.2f} "
          f"over {args.rounds} rounds")
    print(f"| public tasks, figure | alone | beside {args.idle} idle tasks | ratio (beside/alone, goal <= {GOAL:g}) |")
    print("|---|---|---|---|")
    for key, name in FIGURES:
        a = statistics.median(r[key] for r in alone)
        s = statistics.median(r[key] for r in beside)
        print(f"| {name.format(n=counts[key])} | {fmt(a)} | {fmt(s)} | {s / a:.2f} |")


if __name__ == "__main__":
    main()
