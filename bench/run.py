"""Runs every bench/bench_*.py and prints one table: benchmark | ours | Python | ratio.

Each file runs in an interpreter of its own, so what one file leaves behind in the engine (a
published connector, an injected service) cannot change another file's figures.

Usage: run.py [-r ROUNDS] [-t SECONDS] [WORD ...]  (WORDs filter rows by name or file name)
"""
import argparse
import glob
import importlib.util
import json
import os
import subprocess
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


def measure(path, args):
    """Rows of one bench file as (name, ours, python, ratio) cells, measured in this interpreter."""
    cells = []
    first = len(benchkit.FIGURES)
    fname, rows = load(path)
    for f in benchkit.FIGURES[first:]:
        if args.words and not any(w in f.name or w in fname for w in args.words):
            continue
        ours, py = f.ours(), f.python()
        cells.append((f.name, fmt(ours), fmt(py), f"{ours / py:.2f}"))
    for r in rows:
        if args.words and not any(w in r.name or w in fname for w in args.words):
            continue
        timers = [timeit.Timer(stmt, r.setup, globals=dict(r.names)) for stmt in (r.ours, r.python)]
        ours, py = per_call(timers, args.rounds, args.target)
        cells.append((r.name, fmt(ours), fmt(py), f"{ours / py:.2f}"))
    return cells


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-r", "--rounds", type=int, default=7)
    ap.add_argument("-t", "--target", type=float, default=0.02, help="seconds per round")
    ap.add_argument("--one", help=argparse.SUPPRESS)  # measure this file alone, rows as JSON
    ap.add_argument("words", nargs="*")
    args = ap.parse_args()

    if args.one:
        print(json.dumps(measure(args.one, args)), flush=True)
        sys.stderr.flush()
        os._exit(0)  # a file that leaves engine threads running must not hold up the table

    table, broken = [], []
    for path in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        if args.words and not any(w in name for w in args.words) and not _may_have_rows(path, args.words):
            continue
        cmd = [sys.executable, os.path.abspath(__file__), "--one", path, "-r", str(args.rounds),
               "-t", str(args.target), *args.words]
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out = done.stdout.strip().splitlines()
        for extra in out[:-1]:  # what a file prints of its own (notes, side tables)
            print(extra)
        try:
            rows = json.loads(out[-1]) if done.returncode == 0 else None
        except (ValueError, IndexError):
            rows = None
        if rows is None:  # one broken file must not hide the others' figures
            last = (done.stderr.strip().splitlines() or ["exit code %d" % done.returncode])[-1]
            broken.append(f"{os.path.basename(path)}: {last}")
            continue
        table.extend(tuple(c) for c in rows)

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


def _may_have_rows(path, words):
    """A filter word may name a row rather than a file: only a file whose text holds it can match."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return any(w in text for w in words)


if __name__ == "__main__":
    sys.exit(main())
