"""The public message path and a task's start under two interpreters side by side, in one run:
the round trip (p50), the one-way rate and an application task's create, start and join, each
under the default interpreter (with its build's package tree) and under another (3.13 by
default, with its own build's package tree), and the ratio other/default.

    python3 bench/versions.py --other /path/to/python3.13=build-py3.13/pkg [-r ROUNDS]

Each round runs one fresh interpreter per side, the sides alternating; each figure is the median
of the rounds (the load average is printed); the ratio is the other interpreter's cost over the default's
(time over time; for the rate, the default's rate over the other's). The messages are those of bench_public_api.py
(public_tasks_round_trip, public_one_way); the task is the single-cycle task of
app_task_start_join.py. `versions.py --measure` prints one round's figures as JSON under the
interpreter running it.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ROUND_TRIPS = 2000
ONE_WAY = 20000
TASKS = 100
TASK_ROUNDS = 5


def measure():
    """One round under this interpreter (its package tree on sys.path through RV_PKG_ROOT)."""
    sys.path.insert(0, HERE)
    import bench_public_api as pa

    q = pa.q

    from benchkit import one_cycle_task

    Once, config = one_cycle_task(q)

    def task_start_join():
        """Seconds per task: created, started and joined one after the other, best round."""
        best = float("inf")
        for _ in range(TASK_ROUNDS):
            t0 = time.perf_counter()
            for _ in range(TASKS):
                t = Once(config())
                if not (t.Start() and t.Join()):
                    raise RuntimeError("a task did not start or join")
            best = min(best, (time.perf_counter() - t0) / TASKS)
        return best

    if not q.StartQvxFW(["--fw_log_level", "warning"]):
        raise SystemExit("the framework did not start")
    try:
        res = {"rt": pa.percentiles(pa.round_trips(pa.public_tasks_round_trip(ROUND_TRIPS)))[0],
               "oneway": 1.0 / pa.public_one_way(ONE_WAY)[0],
               "task": task_start_join()}
    finally:
        q.StopQvxFW()
        q.JoinQvxFW()
    return res


def child(python, pkg):
    env = dict(os.environ, PYTHONPATH=pkg, RV_PKG_ROOT=pkg)
    out = subprocess.run([python, os.path.abspath(__file__), "--measure"], env=env, capture_output=True,
                         text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"versions.py: {python} failed:\n{out.stdout}{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def version_of(python):
    return subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                          capture_output=True, text=True, check=True).stdout.strip()


ROWS = [("round trip p50", "rt", lambda s: f"{s * 1e6:.0f} µs", False),
        ("one-way rate", "oneway", lambda r: f"{r:,.0f} msg/s", True),
        ("task create, start, join", "task", lambda s: f"{s * 1e6:.0f} µs", False)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--measure", action="store_true")
    ap.add_argument("--other", required=False, help="PYTHON=PKG_ROOT of the other interpreter")
    ap.add_argument("-r", "--rounds", type=int, default=3)
    args = ap.parse_args()
    if args.measure:
        print(json.dumps(measure()), flush=True)
        return 0
    if not args.other or "=" not in args.other:
        ap.error("--other PYTHON=PKG_ROOT is needed")
    base = (sys.executable, os.environ.get("RV_PKG_ROOT", os.path.join(ROOT, "build", "pkg")))
    other = tuple(args.other.split("=", 1))
    sides = [base, other]
    names = [version_of(p) for p, _ in sides]
    got = [[], []]
    load = [os.getloadavg()[0]]
    for _ in range(args.rounds):
        for i, (python, pkg) in enumerate(sides):
            got[i].append(child(python, os.path.abspath(pkg)))
        load.append(os.getloadavg()[0])
    print(f"versions: {names[1]} against {names[0]}, median of {args.rounds} rounds (fresh interpreters, "
          f"alternating); load average {min(load):.2f}..{max(load):.2f}")
    w = max(len(r[0]) for r in ROWS)
    head = f"cost {names[1]}/{names[0]}"
    print(f"  {'':{w}}  {names[0]:>16}  {names[1]:>16}  {head:>20}")
    for label, key, fmt, higher_is_better in ROWS:
        a, b = (statistics.median(r[key] for r in g) for g in got)
        # The ratio says how much more the other interpreter costs: time over time, rate under rate.
        ratio = a / b if higher_is_better else b / a
        print(f"  {label:{w}}  {fmt(a):>16}  {fmt(b):>16}  {ratio:>19.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
