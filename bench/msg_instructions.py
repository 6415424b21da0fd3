"""Instructions per one-way message, whole process, per thread (callgrind): a burst of N and one of
2N messages (payload `{"n": k}`), each in a fresh interpreter under
`valgrind --tool=callgrind --separate-threads=yes`, the difference divided by N, for
- public tasks: SendMessage from a task's setup phase to a task with a blocking external queue (a
  send refused while the receiver's queue and the dispatcher's backlog are full is sent again
  after 0.5 ms, its instructions counted); the same from a sending task without an external queue
  of its own; the same with a label of an application's IntEnum (`Label.LINE`, of LABEL's value)
  in place of the int, and with one of its IntFlag (`Flag.LINE`, the same value); the same beside
  1 000 idle application tasks;
- a queue.SimpleQueue with one consumer thread (the producer is the main thread);
- Pykka's `tell` to one actor;
- public tasks: BroadcastMessage from a task's setup phase to 8 tasks with blocking external
  queues (a refused broadcast sent again as above): the sender's instructions per broadcast (the
  dispatcher's work for each of the 8 receivers among them), the first receiver's per message it
  gets (the other receivers' with the other threads).
Columns: the sending thread, the receiving thread, the other threads together, the total (the
last two left out beside the idle tasks, whose own start and stop the other threads' count
holds). The two threads are told apart by a marking call each makes once before the burst (the sender
os.getpgrp(), the receiver os.getsid(0)), found in the thread's profile. Instruction counts do
not depend on the machine's load (the load average is printed all the same). The messages in
the runs are those of bench_public_api.py (public_one_way, queue_one_way, pykka_one_way,
public_broadcasts), each checked delivered.

Usage: msg_instructions.py [-n N]   (skipped, with a line saying so, where valgrind is missing)
`msg_instructions.py --run KIND N` runs one burst (KIND: ours, ours_noq, ours_enum, ours_flag, ours_idle,
simplequeue, pykka, broadcast) and prints its refused sends as JSON. `-k KIND` (repeatable) measures only those
kinds.
"""
import argparse
import enum
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
# Idle application tasks beside the burst of the "ours_idle" kind (a cyclic run phase of ten minutes,
# no external queue): the instructions per message do not grow with the tasks that wait.
IDLE_TASKS = 1000
KINDS = [("ours", "public tasks: SendMessage to a blocking external queue"),
         ("ours_noq", "the same from a sender without an external queue"),
         ("ours_enum", "the same as ours with an IntEnum label"),
         ("ours_flag", "the same as ours with an IntFlag label"),
         ("ours_idle", f"the same beside {IDLE_TASKS:,} idle application tasks".replace(",", " ")),
         ("simplequeue", "queue.SimpleQueue, one consumer thread"),
         ("pykka", "Pykka tell to one actor"),
         ("broadcast", "public tasks: BroadcastMessage to 8 tasks (per broadcast; one receiver)")]
MARKS = {"sender": "getpgrp", "receiver": "getsid"}


class Label(enum.IntEnum):
    """The label of the "ours_enum" kind: an application's IntEnum member of the int label's value."""
    LINE = 7101


class Flag(enum.IntFlag):
    """The label of the "ours_flag" kind: an application's IntFlag member of the int label's value."""
    LINE = 7101


LABELS = {"ours_enum": Label.LINE, "ours_flag": Flag.LINE}


def run_one(kind, n):
    """One burst of n messages in this interpreter, its sender's and receiver's threads marked."""
    sys.path.insert(0, HERE)
    import queue

    import bench_public_api as pa
    import benchkit

    pa.THREAD_MARKS.update(sender=os.getpgrp, receiver=lambda: os.getsid(0))
    refused = 0
    if kind in ("ours", "ours_noq", "ours_enum", "ours_flag", "ours_idle", "broadcast"):
        q = pa.q
        if not q.StartQvxFW(["--fw_log_level", "warning"]):
            raise SystemExit("the framework did not start")

        idle = []
        try:
            benchkit.start_idle_tasks(q, IDLE_TASKS if kind == "ours_idle" else 0, idle)
            if kind == "broadcast":
                refused = pa.public_broadcasts(n, pause_s=pa.RETRY_PAUSE_S)[1]
            else:
                label = LABELS.get(kind, pa.LABEL)
                refused = pa.public_one_way(n, sender_queue=kind != "ours_noq", pause_s=pa.RETRY_PAUSE_S,
                                            label=label)[1]
        finally:
            benchkit.stop_tasks(idle)
            pa.q.StopQvxFW()
            pa.q.JoinQvxFW()
    elif kind == "simplequeue":
        pa.queue_one_way(n, queue.SimpleQueue)
    else:
        pa.pykka_one_way(n)
    print(json.dumps({"refused": refused}), flush=True)


def thread_counts(prefix):
    """Instructions by role ("sender", "receiver", "rest") over the per-thread profiles `prefix`-NN."""
    got = {"sender": 0, "receiver": 0, "rest": 0}
    found = {role: [] for role in MARKS}
    marks = {role: re.compile(r"^fn=(.*\W)?%s\b" % name, re.M) for role, name in MARKS.items()}
    for path in sorted(glob.glob(prefix + "-*")):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        m = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
        if m is None:
            continue
        roles = [role for role, rx in marks.items() if rx.search(text)]
        for role in roles:
            found[role].append(path)
        got[roles[0] if len(roles) == 1 else "rest"] += int(m.group(1))
    for role, paths in found.items():
        if len(paths) != 1:
            raise RuntimeError(f"{len(paths)} threads marked as the {role} in {prefix}-*: {paths}")
    return got


def profile(kind, n, out_dir):
    """Runs one burst of n under callgrind; answers (instructions by role, refused sends)."""
    prefix = os.path.join(out_dir, f"cg.{kind}.{n}")
    # (valgrind's default of at most 500 threads is too few for the idle tasks)
    cmd = ["valgrind", "--tool=callgrind", "--separate-threads=yes", "--compress-strings=no",
           f"--max-threads={2 * IDLE_TASKS + 500}",
           f"--callgrind-out-file={prefix}.%p", sys.executable, os.path.abspath(__file__), "--run", kind, str(n)]
    # A fixed hash seed: the same work in each run (set iteration orders, dict probes).
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=900, env=dict(os.environ, PYTHONHASHSEED="0"))
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        tail = "\n".join(done.stderr.strip().splitlines()[-15:])
        raise RuntimeError(f"{kind} with {n} messages failed (exit code {done.returncode}):\n{tail}")
    (pid_prefix,) = {p.rsplit("-", 1)[0] for p in glob.glob(prefix + ".*-*")}
    return thread_counts(pid_prefix), json.loads(lines[-1])["refused"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=1000, help="messages of the smaller burst (the other has 2N)")
    ap.add_argument("-k", action="append", metavar="KIND", help="measure only this kind (repeatable)")
    ap.add_argument("--run", nargs=2, metavar=("KIND", "N"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.run:
        run_one(args.run[0], int(args.run[1]))
        return 0
    if shutil.which("valgrind") is None:
        print("msg_instructions: valgrind is not installed: the instructions per message are not measured")
        return 0
    kinds = [k for k in KINDS if not args.k or k[0] in args.k]
    probe = subprocess.run([sys.executable, "-c", "import pykka"], capture_output=True)
    if probe.returncode != 0:
        print("msg_instructions: Pykka is not installed: its row is left out")
        kinds = [k for k in kinds if k[0] != "pykka"]
    n = args.n
    load = [os.getloadavg()[0]]
    with tempfile.TemporaryDirectory(prefix="msg_instructions.") as out_dir:
        # The runs side by side (counts do not depend on it), those beside the idle tasks after the
        # others: each of them holds a thousand threads under valgrind, memory the others need.
        results = {}
        for group in ([k for k, _ in kinds if k != "ours_idle"], [k for k, _ in kinds if k == "ours_idle"]):
            with ThreadPoolExecutor(max(1, len(group) * 2)) as pool:
                runs = {(kind, m): pool.submit(profile, kind, m, out_dir) for kind in group for m in (n, 2 * n)}
                results.update({key: f.result() for key, f in runs.items()})
    load.append(os.getloadavg()[0])
    print(f"msg_instructions: instructions per one-way message, whole process (callgrind, "
          f"(runs of {2 * n} - runs of {n} messages) / {n}); load average {min(load):.2f}..{max(load):.2f}")
    head = ("path", "sender thread", "receiver thread", "other threads", "total", f"refused sends ({n}; {2 * n})")
    table = []
    for kind, name in kinds:
        (small, refused_n), (big, refused_2n) = results[(kind, n)], results[(kind, 2 * n)]
        per = {role: (big[role] - small[role]) / n for role in small}
        cells = [f"{c:,.0f}".replace(",", " ") for c in (per["sender"], per["receiver"], per["rest"], sum(per.values()))]
        if kind == "ours_idle":  # the other threads' count holds the idle tasks' own start and stop
            cells[2:] = ["(idle tasks)", "-"]
        table.append((name, *cells, f"{refused_n}; {refused_2n}"))
    widths = [max(len(row[i]) for row in table + [head]) for i in range(len(head))]
    for cells in [head, tuple("-" * w for w in widths)] + table:
        print("| " + " | ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                for i, (c, w) in enumerate(zip(cells, widths))) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
