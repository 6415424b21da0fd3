"""Runs every bench/bench_*.py and prints one table: benchmark | ours | Python | ratio.

Usage: run.py [-r ROUNDS] [-t SECONDS] [WORD ...]  (WORDs filter rows by name or file name)
"""
import argparse
import glob
import importlib.util
import os
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchkit  # noqa: E402


def load(path):
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    start = len(benchkit.ROWS)
    spec.loader.exec_module(mod)
    return name, benchkit.ROWS[start:]


def per_call(timers, rounds, target):
    """Best per-call seconds of each timer; rounds alternate between the timers."""
    numbers = []
    for t in timers:
        n, took = t.autorange()  # also a warm-up
        numbers.append(max(1, int(n * target / max(took, 1e-9))))
    best = [float("inf")] * len(timers)
    for _ in range(rounds):
        for i, t in enumerate(timers):
            best[i] = min(best[i], t.timeit(numbers[i]) / numbers[i])
    return best


def fmt(seconds):
    ns = seconds * 1e9
    if ns < 10000:
        return f"{ns:.0f} ns"
    return f"{ns / 1000:.2f} µs"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-r", "--rounds", type=int, default=7)
    ap.add_argument("-t", "--target", type=float, default=0.02, help="seconds per round")
    ap.add_argument("words", nargs="*")
    args = ap.parse_args()

    table, broken = [], []
    for path in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        first = len(benchkit.FIGURES)
        try:
            fname, rows = load(path)
        except Exception as e:  # one broken file must not hide the others' figures
            broken.append(f"{os.path.basename(path)}: {type(e).__name__}: {e}")
            continue
        for f in benchkit.FIGURES[first:]:
            if args.words and not any(w in f.name or w in fname for w in args.words):
                continue
            ours, py = f.ours(), f.python()
            table.append((f.name, fmt(ours), fmt(py), f"{ours / py:.2f}"))
        for r in rows:
            if args.words and not any(w in r.name or w in fname for w in args.words):
                continue
            timers = [timeit.Timer(stmt, r.setup, globals=dict(r.names)) for stmt in (r.ours, r.python)]
            ours, py = per_call(timers, args.rounds, args.target)
            table.append((r.name, fmt(ours), fmt(py), f"{ours / py:.2f}"))

    head = ("benchmark", "ours", "Python equivalent", "ratio (ours/python)")
    widths = [max(len(x[i]) for x in table + [head]) for i in range(4)]
    line = lambda cells: "| " + " | ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in
                                            enumerate(zip(cells, widths))) + " |"
    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for cells in table:
        print(line(cells))
    for b in broken:
        print("not run:", b, file=sys.stderr)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
