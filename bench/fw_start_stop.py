"""Framework start and stop plus join, each round in a fresh spawned process, beside the fixed
pauses on their way.

    RV_PKG_ROOT=build/pkg RV_TEST_PKG_ROOT=build/testpkg python3 bench/fw_start_stop.py [-r ROUNDS]

Per round (a fresh interpreter: the framework keeps once-per-process state) the child starts the
framework with default options, optionally starts two application tasks that exchange a few
messages, stops and joins it. It times the start and the stop plus join, and records every pause of
the engine, each SleepMS (taskkit::sleep_ms) and each timed state wait that blocks (the poll of a
flag once per period, a run phase's pause that a stop ends), with its call site, the length asked
for and when it ran, on which thread (the test package's rvtest.taskkit_probe; without it the
pause columns read "n/a").

Printed: median and max of ROUNDS rounds for start and stop plus join, without and with the two
tasks; the reference row, N threading.Threads started with an Event handshake and joined in the
same run (N the framework's thread count); then per phase a table of the pauses by call site:
its kind (a fixed pause, SleepMS, or a wait that its condition ends), count (median per round),
length, count times length, and the part of them on the phase's path, that is on the calling
thread or the lifecycle guard's thread (which runs the setup and the shutdown while the caller
waits for it). The fixed pauses on the path (their union, so a pause of the guard during a pause
of the caller counts once) should be none: the goal. The time outside the pauses and waits is the
phase's time minus all of them on its path (their union).

Then the empty application: each round a fresh interpreter imports `quarvex`, starts, stops and
joins the framework, beside a fresh interpreter that imports Pykka, starts one actor and calls
`pykka.ActorRegistry.stop_all()` (the sides alternate within each round; each timed inside the
child from before the import to the end, the interpreter's own start not counted): medians, the
ratio and the goal (at most 1.5x Pykka's time), and the load average of the machine. Last, where
valgrind is installed, the instructions that StartQvxFW runs after `import quarvex` (callgrind,
counting while the public call runs), beside its goal.

Run by `make bench` after the main table."""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PKG_ROOT = os.environ.get("RV_PKG_ROOT", os.path.join(ROOT, "build", "pkg"))
TEST_PKG_ROOT = os.environ.get("RV_TEST_PKG_ROOT", os.path.join(ROOT, "build", "testpkg"))


# ---------------------------------------------------------------------------------------------
# The child: one framework run.


def child(with_tasks):
    for p in (os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests"), TEST_PKG_ROOT, PKG_ROOT):
        sys.path.insert(0, p)
    from redovurava._qrte._duv.fwssys.fwctrl.coreapibase import _CoreApiBase as B
    from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
    from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

    try:
        from rvtest import taskkit_probe as probe
    except ImportError:
        probe = None
    guard_name = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_LcWarden_TID_004)
    before = len(threading.enumerate())
    if probe is not None:
        probe.record_pauses(True)
    t0 = time.monotonic_ns()
    ok = B.FwApiStartQvxFW()
    t1 = time.monotonic_ns()
    out = {"ok_start": ok, "start": [t0, t1], "caller": threading.get_native_id()}
    guards = [t.native_id for t in threading.enumerate() if t.name == guard_name]
    out["guard"] = guards[0] if guards else None
    if ok and with_tasks:
        import fwkit

        pair = fwkit.TaskPair()
        pair.start()
        pair.exchange(10)
    out["threads"] = len(threading.enumerate()) - before
    t2 = time.monotonic_ns()
    out["ok_stop"] = B.FwApiStopQvxFW()
    out["ok_join"] = B.FwApiJoinQvxFW()
    t3 = time.monotonic_ns()
    out["stopjoin"] = [t2, t3]
    out["sleeps"] = probe.take_pauses() if probe is not None else None
    if probe is not None:
        probe.record_pauses(False)
    print("RESULT " + json.dumps(out), flush=True)


def run_round(with_tasks):
    env = dict(os.environ, RV_PKG_ROOT=PKG_ROOT, RV_TEST_PKG_ROOT=TEST_PKG_ROOT)
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "tasks" if with_tasks else "plain"],
                          env=env, capture_output=True, text=True, timeout=120)
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"round failed (exit {proc.returncode}):\n{proc.stdout[-2000:]}\n{proc.stderr[-2000:]}")


# ---------------------------------------------------------------------------------------------
# The empty application, beside Pykka's import, one actor and stop_all.

EMPTY_APP = r"""
import sys, time
sys.path.insert(0, sys.argv[2])
t0 = time.perf_counter()
if sys.argv[1] == "pykka":
    import pykka

    class Actor(pykka.ThreadingActor):
        pass

    Actor.start()
    pykka.ActorRegistry.stop_all()
    ok = True
else:
    import quarvex as q
    ok = q.StartQvxFW() and q.StopQvxFW()
    ok = q.JoinQvxFW() and ok
print(time.perf_counter() - t0, ok)
"""


# The empty application's goal: at most 1.5x Pykka's time.
EMPTY_APP_GOAL = 1.5


def goal_note(ratio):
    return f"  (goal <= {EMPTY_APP_GOAL:g}x: " + ("met)" if ratio <= EMPTY_APP_GOAL else "NOT met)")


def empty_app(kind):
    out = subprocess.run([sys.executable, "-c", EMPTY_APP, kind, PKG_ROOT], capture_output=True, text=True,
                         timeout=120)
    lines = out.stdout.split("\n")
    last = [ln for ln in lines if ln.strip()][-1:] if out.returncode == 0 else []
    if not last or len(last[0].split()) != 2:
        raise RuntimeError(f"{kind}: exit {out.returncode}\n{out.stdout[-1000:]}\n{out.stderr[-1000:]}")
    secs, ok = last[0].split()
    if ok != "True":
        print(f"note: a round of the {kind} side did not end cleanly", file=sys.stderr)
    return float(secs)


def have_pykka():
    return subprocess.run([sys.executable, "-c", "import pykka"], capture_output=True).returncode == 0


def empty_app_rows(rounds):
    kinds = ["quarvex"] + (["pykka"] if have_pykka() else [])
    got = {k: [] for k in kinds}
    for i in range(rounds):
        for k in (kinds if i % 2 == 0 else kinds[::-1]):
            got[k].append(empty_app(k))
    ours = statistics.median(got["quarvex"]) * 1e3
    print()
    print(f"Empty application, {rounds} interleaved rounds, each side in a fresh interpreter (medians)")
    if "pykka" not in got:
        table(("figure", "ours", "reference", "ratio"),
              [("import quarvex + start + stop + join", ms(ours), "n/a (Pykka not installed)", "")])
    else:
        ref = statistics.median(got["pykka"]) * 1e3
        ratio = ours / ref if ref else float("inf")
        table(("figure", "ours", "reference", "ratio"),
              [("import quarvex + start + stop + join vs import pykka + one actor + stop_all", ms(ours), ms(ref),
                f"{ratio:.2f}x" + goal_note(ratio))])
    print("load average: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))


# ---------------------------------------------------------------------------------------------
# The instructions of the public start call of an empty application (callgrind).

START_CALL = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
import quarvex as q
ok = q.StartQvxFW()
os._exit(0 if ok else 1)
"""

# Counting runs while the public calls' entry runs: the call, with what the threads it starts do
# meanwhile.
PUBLIC_CALL_ENTRY = "rv::qvxcalls::*request(*"
START_GOAL = 40e6


def start_instructions():
    """The instructions StartQvxFW runs in a fresh interpreter after `import quarvex`, or None
    when valgrind is missing or the start failed."""
    if shutil.which("valgrind") is None:
        return None
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          f"--toggle-collect={PUBLIC_CALL_ENTRY}", sys.executable, "-c", START_CALL, PKG_ROOT],
                         capture_output=True, text=True, timeout=600)
    found = re.search(r"Collected : (\d+)", out.stderr)
    return int(found.group(1)) if out.returncode == 0 and found else None


def start_instructions_row():
    n = start_instructions()
    print()
    print("StartQvxFW of an empty application, instructions (callgrind, after import quarvex)")
    if n is None:
        table(("figure", "ours", "goal"), [("StartQvxFW", "n/a (valgrind missing or the start failed)", "")])
        return
    table(("figure", "ours", "goal"),
          [("StartQvxFW", f"{n / 1e6:.1f} M", f"<= {START_GOAL / 1e6:.0f} M: " + ("met" if n <= START_GOAL else "NOT met"))])


# ---------------------------------------------------------------------------------------------
# The reference: N threads with an Event handshake.


def threads_start_join(n):
    go = [threading.Event() for _ in range(n)]
    stop = threading.Event()

    def body(ev):
        ev.set()
        stop.wait()

    threads = [threading.Thread(target=body, args=(ev,)) for ev in go]
    t0 = time.perf_counter()
    for th, ev in zip(threads, go):
        th.start()
        ev.wait()
    t1 = time.perf_counter()
    stop.set()
    for th in threads:
        th.join()
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


# ---------------------------------------------------------------------------------------------
# Pause accounting.


_SRC_CACHE = {}


def source_lines(path):
    if path not in _SRC_CACHE:
        try:
            with open(path if os.path.isabs(path) else os.path.join(ROOT, "build", path)) as f:
                _SRC_CACHE[path] = f.read().splitlines()
        except OSError:
            _SRC_CACHE[path] = []
    return _SRC_CACHE[path]


def is_sleep(path, line):
    """Whether the call site is a fixed pause (a SleepMS) rather than a wait that its condition ends."""
    lines = source_lines(path)
    return 0 < line <= len(lines) and "sleep_ms(" in lines[line - 1]


def site_text(path, line):
    """`file:line` of a call site, with the comment on that line (the pause's reason)."""
    short = path.split("/src/")[-1] if "/src/" in path else path
    lines = source_lines(path)
    note = ""
    if 0 < line <= len(lines):
        src = lines[line - 1]
        if "//" in src:
            note = src.split("//", 1)[1].strip().removeprefix("timed pause:").strip()
        else:  # a reason given in the comment lines just above the call
            for i in range(line - 2, max(line - 6, -1), -1):
                above = lines[i].strip()
                if not above.startswith("//"):
                    break
                if "timed pause:" in above:
                    note = above.split("timed pause:", 1)[1].strip()
                    break
    short = short.split("redovurava/_qrte/_duv/fwssys/")[-1]
    return f"{short}:{line}" + (f" ({note})" if note else "")


def union_ns(intervals):
    total, end = 0, None
    for a, b in sorted(intervals):
        if end is None or a > end:
            total += b - a
            end = b
        elif b > end:
            total += b - end
            end = b
    return total


def account(results, phase):
    """Per call site: count per round (median), length, count x length, the on-path part, its
    kind; the union of on-path pauses per round, and of the fixed ones (sleeps); the phase's times."""
    sites, walls, on_path, fixed_on_path = {}, [], [], []
    for r in results:
        lo, hi = r[phase]
        walls.append((hi - lo) / 1e6)
        path_threads = {r["caller"], r["guard"]}
        per_site, path_iv, fixed_iv = {}, [], []
        for file, line, ms, t0, t1, tid in r["sleeps"]:
            a, b = max(t0, lo), min(t1, hi)
            if b <= a:
                continue
            key = (file, line)
            s = per_site.setdefault(key, {"count": 0, "lengths": [], "path": 0.0})
            s["count"] += 1
            s["lengths"].append(ms)
            if tid in path_threads:
                s["path"] += (b - a) / 1e6
                path_iv.append((a, b))
                if is_sleep(file, line):
                    fixed_iv.append((a, b))
        for key, s in per_site.items():
            agg = sites.setdefault(key, {"counts": [], "lengths": [], "path": []})
            agg["counts"].append(s["count"])
            agg["lengths"] += s["lengths"]
            agg["path"].append(s["path"])
        on_path.append(union_ns(path_iv) / 1e6)
        fixed_on_path.append(union_ns(fixed_iv) / 1e6)
    n = len(results)
    rows = []
    for key, agg in sites.items():
        counts = agg["counts"] + [0] * (n - len(agg["counts"]))
        paths = agg["path"] + [0.0] * (n - len(agg["path"]))
        length = statistics.median(agg["lengths"])
        count = statistics.median(counts)
        rows.append((site_text(*key), "sleep" if is_sleep(*key) else "wait", count, length, count * length,
                     statistics.median(paths)))
    rows.sort(key=lambda x: -x[5])
    return (rows, statistics.median(walls), statistics.median(on_path), [w - p for w, p in zip(walls, on_path)],
            statistics.median(fixed_on_path))


def table(head, rows):
    widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]
    fmt = lambda cells: "| " + " | ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)  # noqa: E731
                                          for i, (c, w) in enumerate(zip(cells, widths))) + " |"
    print(fmt(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(fmt(r))


def ms(x):
    return f"{x:.1f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-r", "--rounds", type=int, default=10)
    ap.add_argument("--child", choices=["plain", "tasks"])
    args = ap.parse_args()
    if args.child:
        child(args.child == "tasks")
        return 0

    results = {}
    for kind in ("plain", "tasks"):
        results[kind] = [run_round(kind == "tasks") for _ in range(args.rounds)]
        bad = [r for r in results[kind] if not (r["ok_start"] and r["ok_stop"] and r["ok_join"])]
        if bad:
            print(f"note: {len(bad)} of {args.rounds} rounds ({kind}) did not start, stop and join cleanly: "
                  f"{[(r['ok_start'], r['ok_stop'], r['ok_join']) for r in bad[:3]]}", file=sys.stderr)

    rows = []
    for kind, label in (("plain", "without tasks"), ("tasks", "with two tasks")):
        for phase, name in (("start", "start"), ("stopjoin", "stop + join")):
            w = [(r[phase][1] - r[phase][0]) / 1e6 for r in results[kind]]
            rows.append((f"{name}, {label}", ms(statistics.median(w)), ms(max(w))))
    n = max(1, round(statistics.median(r["threads"] for r in results["tasks"])))
    ref = [threads_start_join(n) for _ in range(args.rounds)]
    rows.append((f"reference: {n} threading.Threads started (Event handshake)",
                 ms(statistics.median(x[0] for x in ref) * 1e3), ms(max(x[0] for x in ref) * 1e3)))
    rows.append((f"reference: {n} threading.Threads joined", ms(statistics.median(x[1] for x in ref) * 1e3),
                 ms(max(x[1] for x in ref) * 1e3)))
    print(f"Framework start and stop + join, {args.rounds} rounds, each in a fresh process")
    table(("figure", "median", "max"), rows)

    if results["plain"][0]["sleeps"] is None:
        print("pauses: n/a (the test package rvtest.taskkit_probe is not built)")
        empty_app_rows(args.rounds)
        start_instructions_row()
        return 0
    for kind, label in (("plain", "without tasks"), ("tasks", "with two tasks")):
        for phase, name in (("start", "start"), ("stopjoin", "stop + join")):
            srows, wall, path, outside, fixed = account(results[kind], phase)
            print()
            print(f"Pauses (SleepMS and timed state waits) during {name}, {label}: medians per round")
            body = [(s, k, f"{c:g}", f"{ln:g} ms", f"{cl:g} ms", ms(p)) for s, k, c, ln, cl, p in srows]
            total = sum(r[4] for r in srows)
            body.append(("sum (on the path: union of caller and guard)", "", "", "", f"{total:g} ms", ms(path)))
            body.append(("fixed pauses (sleeps) on the path: union", "", "", "", "",
                         ms(fixed) + ("  (goal: none)" if fixed > 0 else "  (goal none: met)")))
            share = statistics.median(outside) / wall if wall else 0.0
            body.append((f"time outside pauses and waits (of {ms(wall)})", "", "", "", "",
                         f"{ms(statistics.median(outside))} = {share:.1%}"))
            table(("call site", "kind", "count", "length", "count x length", "on the path"), body)
    empty_app_rows(args.rounds)
    start_instructions_row()
    return 0


if __name__ == "__main__":
    sys.exit(main())
