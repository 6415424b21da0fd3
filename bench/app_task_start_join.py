"""Application task start and join against a host thread, in one fresh process with the framework
started once.

    RV_PKG_ROOT=build/pkg python3 bench/app_task_start_join.py [-r ROUNDS] [-n PER_ROUND]

Ours, through quarvex alone: an application task (a quarvex.XTask subclass) whose single-cycle
run phase returns at once (no setup, no teardown, no queue), created, started and joined; the same
started and joined alone (created before the timed part); and PER_ROUND tasks at once: all created
and started, then all joined. The reference: threading.Thread(target=f), created, started and
joined; started and joined alone; and PER_ROUND threads at once. Each figure is the best round's
time per task (ROUNDS rounds of PER_ROUND tasks, ours and the reference alternating), printed as a
ratio; the goal is at most 3x for create, start and join, one by one and PER_ROUND at once.

Under the same running framework, with the framework's own lifecycle proxy (the main table's
framework-task rows run under the tests' Python proxy double): a framework task (_CoreTask) whose
run stops at once, StartTask + Take + JoinTask, against threading.Thread start + join; and the
error evaluation after a callback (`_ProcErrors`, no error) against a Python function that
takes a threading.RLock and reads three attributes.

The application-task id range holds 100 000 ids, so one framework run makes a few thousand tasks
at most: after the timed rounds, RSS is printed after the first and after 2 000 further rounds of
create, start and join.

Run by `make bench` after the main table."""
import argparse
import os
import sys
import threading
import time

from benchkit import one_cycle_task, rss_kib

GOAL = 3.0
RSS_ROUNDS = 2000


def engine_proxy_rows(rounds, n):
    """(name, ours, Python) rows measured under the running framework's own lifecycle proxy."""
    import timeit

    import benchkit  # noqa: F401  (the tests' kit on sys.path, for enginekit)
    from enginekit import PyHandler, start_join_each
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ILcDelegate
    from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X

    pxy = _ILcDelegate._sgltn

    class Once(rc._AbsRunnable):
        def __init__(self):
            super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=0))

        def _RunExecutable(self):
            return X.eStopOrNOK

    def task():
        t = _CoreTask._CreateTask(rbl_=Once())
        t._PcSetLcDelegate(pxy)
        return t

    def ours_sj():
        tasks = [task() for _ in range(n)]
        took = start_join_each(tasks)
        for t in tasks:
            r = t._dxUnit
            t.CleanUp()
            r.CleanUp()
        return took

    def py_sj():
        threads = [threading.Thread(target=lambda: None) for _ in range(n)]
        t0 = time.perf_counter()
        for th in threads:
            th.start()
            th.join()
        return (time.perf_counter() - t0) / n

    best_ours = best_py = float("inf")
    for _ in range(rounds):
        best_ours, best_py = min(best_ours, ours_sj()), min(best_py, py_sj())

    rbl = Once()
    t = _CoreTask._CreateTask(rbl_=rbl)
    t._PcSetLcDelegate(pxy)
    rbl._PcSetLcDelegate(pxy)
    k = 20000
    pe_ours = min(timeit.repeat(rbl._ProcErrors, number=k, repeat=rounds)) / k
    pe_py = min(timeit.repeat(PyHandler().proc_errors, number=k, repeat=rounds)) / k
    t.CleanUp()
    rbl.CleanUp()
    return [("framework task StartTask + Take + JoinTask (framework's proxy)", best_ours, best_py),
            ("_ProcErrors, no error (framework's proxy)", pe_ours, pe_py)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-r", "--rounds", type=int, default=7)
    ap.add_argument("-n", "--per-round", type=int, default=100)
    args = ap.parse_args()
    import quarvex as q

    Task, config = one_cycle_task(q)

    def f():
        pass

    failed = []

    def check(t, started, joined):
        if not (started and joined):
            failed.append((started, joined, t.isDone, t.isFailed, t.isAttachedToFW, t.taskUID))

    def task_all():
        t = Task(config())
        started = t.Start()
        check(t, started, t.Join())

    def thread_all():
        th = threading.Thread(target=f)
        th.start()
        th.join()

    def timed(make, run, n):
        """Seconds per item for `run` over n items made beforehand by `make` (untimed)."""
        items = [make() for _ in range(n)]
        t0 = time.perf_counter()
        for it in items:
            run(it)
        return (time.perf_counter() - t0) / n

    def task_sj(t):
        started = t.Start()
        check(t, started, t.Join())

    def thread_sj(th):
        th.start()
        th.join()

    def tasks_at_once(n):
        """Seconds per task for n tasks created and started one after the other, then joined."""
        t0 = time.perf_counter()
        tasks = [Task(config()) for _ in range(n)]
        started = [t.Start() for t in tasks]
        for t, s in zip(tasks, started):
            check(t, s, t.Join())
        return (time.perf_counter() - t0) / n

    def threads_at_once(n):
        t0 = time.perf_counter()
        threads = [threading.Thread(target=f) for _ in range(n)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        return (time.perf_counter() - t0) / n

    if not q.StartQvxFW(["--log_level", "warning"]):
        print("the framework did not start", file=sys.stderr)
        return 1
    try:
        n = args.per_round
        for _ in range(10):  # warm-up
            task_all()
            thread_all()
        best = {k: float("inf") for k in ("task", "thread", "task_sj", "thread_sj", "tasks_n", "threads_n")}
        for _ in range(args.rounds):
            best["task"] = min(best["task"], timed(lambda: None, lambda _: task_all(), n))
            best["thread"] = min(best["thread"], timed(lambda: None, lambda _: thread_all(), n))
            best["task_sj"] = min(best["task_sj"], timed(lambda: Task(config()), task_sj, n))
            best["thread_sj"] = min(best["thread_sj"], timed(lambda: threading.Thread(target=f), thread_sj, n))
            best["tasks_n"] = min(best["tasks_n"], tasks_at_once(n))
            best["threads_n"] = min(best["threads_n"], threads_at_once(n))
        engine_rows = engine_proxy_rows(args.rounds, n)
        task_all()
        first = rss_kib()
        for _ in range(RSS_ROUNDS):
            task_all()
        after = rss_kib()
    finally:
        q.StopQvxFW()
        joined = q.JoinQvxFW()

    def us(s):
        return f"{s * 1e6:.0f} µs" if s >= 1e-5 else f"{s * 1e9:.0f} ns"

    rows = [("create, start and join", best["task"], best["thread"]),
            ("start and join (created before)", best["task_sj"], best["thread_sj"]),
            (f"create and start {n}, then join all", best["tasks_n"], best["threads_n"])] + engine_rows
    print(f"Application task vs threading.Thread, best of {args.rounds} rounds of {n}, per task")
    w = max(len(r[0]) for r in rows)
    print(f"{'benchmark':<{w}} | {'ours':>9} | {'Python':>9} | ratio")
    for name, ours, py in rows:
        ratio = ours / py
        goal = f"  (goal <= {GOAL:g}x: {'met' if ratio <= GOAL else 'NOT met'})" if name.startswith("create") else ""
        print(f"{name:<{w}} | {us(ours):>9} | {us(py):>9} | {ratio:.2f}{goal}")
    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"RSS after the first round: {first / 1024:.1f} MiB; after {RSS_ROUNDS} more rounds: {after / 1024:.1f} MiB "
          f"({(after - first) / RSS_ROUNDS:.1f} KiB per task)")
    if failed or not joined:
        print(f"note: {len(failed)} tasks did not start and join (started, joined, done, failed, attached, uid): "
              f"{failed[:3]}; framework join {joined}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
