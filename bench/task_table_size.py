"""The task table's cost against its size: one framework task created, started, stopped and joined
through the task manager while 0, 100, 1 000 and 10 000 other tasks stand in the table, beside the
same cycle of a threading.Thread (stopped by an Event) while the same number of other threads
stand in a dict.

    RV_PKG_ROOT=build/pkg python3 bench/task_table_size.py [-r ROUNDS] [-n PER_ROUND]

One fresh process with the framework started once. The other tasks are framework tasks created
and not started (each a row under its id, its host thread and its name); the timed task's run
phase repeats every millisecond until the stop. Beside the time of a cycle, the CPU time of the
calling thread per cycle (the task manager's own work, without the waits for the new host thread
and for its end, which vary with the machine's load). Each figure is the best round's time per cycle
(ROUNDS rounds of PER_ROUND cycles at each size, the sizes passed in rising order and again in
falling order, the other tasks released on the way down, so that a drift of the machine's load
does not favour one end); the goal is at most 1.2x from 0 to 10 000 other tasks.

Run by `make bench` after the main table."""
import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PKG_ROOT = os.environ.get("RV_PKG_ROOT", os.path.join(ROOT, "build", "pkg"))
SIZES = (0, 100, 1000, 10000)
GOAL = 1.2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-r", "--rounds", type=int, default=7)
    ap.add_argument("-n", "--per-round", type=int, default=40)
    args = ap.parse_args()
    if PKG_ROOT not in sys.path:
        sys.path.insert(0, PKG_ROOT)
    from redovurava._qrte._duv.fwssys.fwctrl.coreapibase import _CoreApiBase as B
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
    from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X

    class Cyclic(rc._AbsRunnable):
        def __init__(self):
            super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=1))

        def _RunExecutable(self):
            return X.eContinueOrOK

    class Idle(rc._AbsRunnable):
        def __init__(self):
            super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=0))

        def _RunExecutable(self):
            return X.eStopOrNOK

    failed = []

    def ours_cycle(tm):
        tid = tm._CreateTask(rbl_=Cyclic(), bStart_=True)
        if tid is None:
            failed.append("create")
            return
        if not tm._StopTask(tid):
            failed.append("stop")
        if not tm._JoinTask(tid):
            failed.append("join")

    def py_cycle():
        ev = threading.Event()
        th = threading.Thread(target=ev.wait)
        th.start()
        ev.set()
        th.join()

    def per_cycle(run, n):
        """(wall time, the calling thread's CPU time) per cycle."""
        t0, c0 = time.perf_counter(), time.thread_time()
        for _ in range(n):
            run()
        return (time.perf_counter() - t0) / n, (time.thread_time() - c0) / n

    if not B.FwApiStartQvxFW(["--log_level", "warning"]):
        print("the framework did not start", file=sys.stderr)
        return 1
    best, others, fills = {}, {}, []
    try:
        tm = taskboard._TTaskBoard()
        table = tm._TaskBoardImpl__tt
        base = len(table)
        fillers = []
        # the sizes up and down again (fillers released on the way down), the best figure of each
        for size in SIZES + SIZES[-2::-1]:
            t0 = time.perf_counter()
            while len(fillers) < size:
                tid = tm._CreateTask(rbl_=Idle(), bStart_=False)
                if tid is None:
                    raise RuntimeError(f"filler task {len(fillers)} not created")
                fillers.append(tid)
            while len(fillers) > size:
                if not tm._StopTask(fillers.pop()):  # a task never started is released at once
                    raise RuntimeError("filler task not released")
            fills.append((size, len(table) - base, time.perf_counter() - t0))
            while len(others) < size:  # the reference's other threads, never started
                others[len(others)] = threading.Thread(target=py_cycle)
            while len(others) > size:
                others.popitem()
            for _ in range(5):  # warm-up
                ours_cycle(tm)
                py_cycle()
            for _ in range(args.rounds):
                ours = per_cycle(lambda: ours_cycle(tm), args.per_round)
                py = per_cycle(py_cycle, args.per_round)
                prev = best.get(size, ours + py)
                best[size] = tuple(min(a, b) for a, b in zip(prev, ours + py))
        rows = [(size,) + best[size] for size in SIZES]
    finally:
        B.FwApiStopQvxFW()
        joined = B.FwApiJoinQvxFW()

    def us(s):
        return f"{s * 1e6:.0f} µs"

    print(f"Framework task create + start + stop + join against the size of the task table, best of "
          f"{2 * args.rounds} rounds of {args.per_round} (sizes passed up and down), per cycle")
    head = ("other tasks in the table", "ours", "threading.Thread + Event", "ours/python", "ours vs 0 others",
            "ours, caller's CPU", "python, caller's CPU", "CPU vs 0 others")
    body = []
    for size, ours, ours_cpu, py, py_cpu in rows:
        body.append((str(size), us(ours), us(py), f"{ours / py:.2f}", f"{ours / rows[0][1]:.2f}", us(ours_cpu),
                     us(py_cpu), f"{ours_cpu / rows[0][2]:.2f}"))
    widths = [max(len(str(r[i])) for r in body + [head]) for i in range(len(head))]
    fmt = lambda cells: "| " + " | ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)  # noqa: E731
                                          for i, (c, w) in enumerate(zip(cells, widths))) + " |"
    print(fmt(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in body:
        print(fmt(r))
    for what, i in (("time", 1), ("caller's CPU time", 2)):
        ratio = rows[-1][i] / rows[0][i]
        print(f"{SIZES[-1]} vs 0 other tasks, {what}: {ratio:.2f}x "
              f"(goal <= {GOAL:g}x: {'met' if ratio <= GOAL else 'NOT met'})")
    print("table rows after filling (and its time): " + ", ".join(f"{r} ({t:.2f} s)" for _, r, t in fills))
    if failed or not joined:
        print(f"note: {len(failed)} failed steps {failed[:5]}; framework join {joined}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
