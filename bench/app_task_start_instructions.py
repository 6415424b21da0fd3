"""The instructions of an application task's public Start() on the caller's thread (callgrind).

    RV_PKG_ROOT=build/pkg python3 bench/app_task_start_instructions.py [-w WARMUP] [-n COUNTED] [--annotate N]

In a fresh interpreter under `valgrind --tool=callgrind --separate-threads=yes`: the framework is
started and tasks of a quarvex.XTask subclass (a single-cycle run phase that returns at once) are
created, started and joined one after the other. Counting runs while the engine's start of a
public task object (rv::apptaskagent::start_task) runs, on the caller's thread only (the tasks'
own threads, started meanwhile, are left out). callgrind's toggle counts every call, so two runs
are made, of WARMUP and of WARMUP + COUNTED tasks: their difference divided by COUNTED is one
task's Start() after the warm-up (the first start, which also encloses the calling thread, is in
both; the deferred clean-up of the task joined before, which each start runs, is in the
figure). It is printed beside its goal; with --annotate N the N functions with the most inclusive instructions
of the longer run's caller thread follow (callgrind_annotate; every start of that run)."""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

from benchkit import one_cycle_task  # puts the built package tree on sys.path

ENTRY = "rv::apptaskagent::start_task(*"
GOAL = 250e3


def child(count):
    import quarvex as q

    Task, config = one_cycle_task(q)

    if not q.StartQvxFW(["--log_level", "warning"]):
        os._exit(2)
    ok = True
    try:
        for _ in range(count):
            t = Task(config())
            ok = t.Start() and t.Join() and ok
    finally:
        q.StopQvxFW()
        q.JoinQvxFW()
    os._exit(0 if ok else 1)


def caller_thread_file(prefix):
    """The callgrind output of the process's first thread (the caller's)."""
    files = sorted(glob.glob(prefix + ".*-01"))
    return files[0] if files else None


def run_counted(count, annotate):
    """(instructions of `count` starts on the caller's thread, annotation) or (None, "")."""
    if shutil.which("valgrind") is None:
        return None, ""
    with tempfile.TemporaryDirectory() as d:
        prefix = os.path.join(d, "cg")
        cmd = ["valgrind", "--tool=callgrind", "--separate-threads=yes", "--collect-atstart=no",
               f"--toggle-collect={ENTRY}", f"--callgrind-out-file={prefix}.%p", sys.executable,
               os.path.abspath(__file__), "--run", "-w", str(count)]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=1200)
        if out.returncode != 0:
            sys.stderr.write(out.stderr[-4000:])
            return None, ""
        f = caller_thread_file(prefix)
        if f is None:
            return None, ""
        with open(f) as fh:
            text = fh.read()
        found = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
        n = int(found.group(1)) if found else None
        report = ""
        if annotate and shutil.which("callgrind_annotate"):
            ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", f],
                                 capture_output=True, text=True)
            lines = [ln for ln in ann.stdout.splitlines() if re.match(r"^\s*[\d,]+ \(", ln)]
            report = "\n".join(lines[:annotate])
        return n, report


def measure(warmup, counted, annotate):
    base, _ = run_counted(warmup, 0)
    more, report = run_counted(warmup + counted, annotate)
    if base is None or more is None:
        return None, ""
    return (more - base) / counted, report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-w", "--warmup", type=int, default=5)
    ap.add_argument("-n", "--counted", type=int, default=10)
    ap.add_argument("--annotate", type=int, default=0)
    ap.add_argument("--run", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.run:
        child(args.warmup)
        return 0
    n, report = measure(args.warmup, max(1, args.counted), args.annotate)
    print("Start() of an application task, instructions on the caller's thread (callgrind)")
    if n is None:
        print("  n/a (valgrind missing or the run failed)")
        return 0
    verdict = "met" if n <= GOAL else "NOT met"
    print(f"  {n / 1e3:.0f} k (goal <= {GOAL / 1e3:.0f} k: {verdict})")
    if report:
        print(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
