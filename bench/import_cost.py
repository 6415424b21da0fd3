"""What importing the public package costs, beside importing Pykka, each in a fresh interpreter.

    RV_PKG_ROOT=build/pkg python3 bench/import_cost.py [-r ROUNDS]

Rows (the median of ROUNDS rounds; the sides alternate within each round), timed inside the
child around the import alone (the interpreter's own start is not counted):
- `import quarvex` against `import pykka`;
- the same plus the first use of the public classes (a task configuration made, a task class
  defined on XTask, a member of a public enumeration read);
- the two largest enumerations of the engine (error codes and text ids) as the import of their
  modules counts them (`-X importtime`, self time; the first of them also loads the engine's
  library), the number of modules `import quarvex` loads, the first use more, and what the
  framework's start, stop and join load after that (counted, not timed: its threads run meanwhile).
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

TIMED = r'''
import sys, time
sys.path.insert(0, sys.argv[2])
before = len(sys.modules)
t0 = time.perf_counter()
if sys.argv[1] == "pykka":
    import pykka
else:
    import quarvex as q
    if sys.argv[1] == "first-use":
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 10

        class Task(q.XTask):
            def RunXTask(self):
                return q.EExecutionCmdID.CONTINUE

        q.EExecutionCmdID.CONTINUE
print(time.perf_counter() - t0, len(sys.modules) - before)
if sys.argv[1] == "first-use":
    # what the framework's start loads on top (counted, not timed: its threads run meanwhile)
    have = set(sys.modules)
    assert q.StartQvxFW() is True
    q.StopQvxFW()
    q.JoinQvxFW()
    new = set(sys.modules) - have
    print(len(new), sum(1 for n in new if n.startswith("redovurava.")))
'''

START_LOADS = []  # (modules, engine modules) that StartQvxFW + stop + join loaded, per run

ENUMS = ("redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes", "redovurava._qrte._duv.fwtdb.coretextid")


def timed(kind):
    out = subprocess.run([sys.executable, "-c", TIMED, kind, PKG_ROOT], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise SystemExit(f"{kind}: {out.stderr.strip()[-300:]}")
    lines = out.stdout.splitlines()
    secs, mods = lines[0].split()
    if len(lines) > 1:
        START_LOADS.append(tuple(int(n) for n in lines[1].split()))
    return float(secs), int(mods)


def enum_self_times():
    code = f"import sys; sys.path.insert(0, {PKG_ROOT!r}); import quarvex"
    out = subprocess.run([sys.executable, "-X", "importtime", "-c", code], capture_output=True, text=True, timeout=120)
    got = {}
    for line in out.stderr.splitlines():
        parts = [p.strip() for p in line.split("|")]
        if len(parts) == 3 and parts[2] in ENUMS:
            got[parts[2]] = int(parts[0].split()[-1]) / 1e6
    return got


def have_pykka():
    return subprocess.run([sys.executable, "-c", "import pykka"], capture_output=True).returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-r", "--rounds", type=int, default=9)
    args = ap.parse_args()
    kinds = ["quarvex", "first-use"] + (["pykka"] if have_pykka() else [])
    got = {k: [] for k in kinds}
    enums = {e: [] for e in ENUMS}
    for _ in range(args.rounds):
        for k in kinds:
            got[k].append(timed(k))
        for e, s in enum_self_times().items():
            enums[e].append(s)

    def med(k):
        return statistics.median(s for s, _ in got[k])

    def ms(s):
        return f"{s * 1e3:.1f} ms"

    ref = med("pykka") if "pykka" in got else None
    print(f"Imports in fresh interpreters, median of {args.rounds} rounds")
    rows = [("import quarvex", med("quarvex"), ref), ("import quarvex + first use of the classes", med("first-use"), ref)]
    w = max(len(r[0]) for r in rows)
    print(f"{'benchmark':<{w}} | {'ours':>9} | {'import pykka':>12} | ratio")
    for name, ours, py in rows:
        ratio = f"{ours / py:.2f} (goal <= 1)" if py else "- (pykka missing)"
        print(f"{name:<{w}} | {ms(ours):>9} | {ms(py) if py else '-':>12} | {ratio}")
    print(f"modules loaded by import quarvex: {got['quarvex'][0][1]}, by the first use of the classes: "
          f"{got['first-use'][0][1] - got['quarvex'][0][1]} more")
    if START_LOADS:
        total, engine = START_LOADS[0]
        print(f"modules loaded by StartQvxFW + StopQvxFW + JoinQvxFW after that: {total} ({engine} of the engine)")
    for e in ENUMS:
        if enums[e]:
            print(f"{e.rsplit('.', 1)[1]} (import self time): {ms(statistics.median(enums[e]))}")
    print("load average: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
