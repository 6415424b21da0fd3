"""Child processes against multiprocessing, each start method in its own interpreter:

    RV_PKG_ROOT=build/pkg RV_TEST_PKG_ROOT=build/testpkg python3 bench/bench_xprocess.py [-r ROUNDS]

Through `quarvex` alone, per start method, with the framework started: XProcess of a target that
returns 1 MB, Start + Join + xprocessSuppliedData, against multiprocessing.Process of a target
that sends the same 1 MB through a Pipe, start + recv_bytes + join (the median of ROUNDS
interleaved rounds; goal <= 1.5x). The targets live in this file, which imports no engine module
at its top, so a spawned child imports what the exchange needs and nothing of the benchmark.

Through the process agent, per start method: agent creation + _Start + _Join of a target that returns at once, against
multiprocessing.Process(...).start() + join(); the same of ours without its fixed pauses (the
join's 100 ms polls, the 50 ms looks at the token of an ended child, recorded by the pause
record of the test package's rvtest.taskkit_probe); and _isTerminated of a running child's agent
against Process.is_alive(). Once: the import of the engine's child-side modules in a fresh
interpreter (what a spawned or forkserver child pays on top of the host's own start).

Loaded by bench/run.py with the other bench_*.py files, it registers no row there; the Makefile
runs it on its own."""
import argparse
import json
import os
import subprocess
import sys
import time
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PKG_ROOT = os.environ.get("RV_PKG_ROOT", os.path.join(ROOT, "build", "pkg"))
TEST_PKG_ROOT = os.environ.get("RV_TEST_PKG_ROOT", os.path.join(ROOT, "build", "testpkg"))
METHODS = ["spawn", "fork", "forkserver"]
GOAL_RUN, GOAL_QUERY, GOAL_PUBLIC = 2.0, 3.0, 1.5
MB = 1 << 20


def give_mb():
    """The public rows' child target: its result is 1 MB."""
    return b"x" * MB


def send_mb(conn):
    """The reference child target: the same 1 MB through the pipe."""
    conn.send_bytes(b"x" * MB)
    conn.close()


def public_child(method, rounds):
    import multiprocessing
    import statistics

    multiprocessing.set_start_method(method)
    sys.path.insert(0, PKG_ROOT)
    import quarvex as q

    def ours():
        t0 = time.perf_counter_ns()
        p = q.XProcess(give_mb, maxSDSize_=2 * MB)
        assert p.Start() and p.Join(30.0)
        data = p.xprocessSuppliedData
        took = time.perf_counter_ns() - t0
        assert len(data) == MB, (p.xprocessExitCode, p.xprocessException)
        return took / 1e9

    def python():
        t0 = time.perf_counter_ns()
        r, w = multiprocessing.Pipe(False)
        p = multiprocessing.Process(target=send_mb, args=(w,))
        p.start()
        w.close()
        data = r.recv_bytes()
        p.join(30)
        took = time.perf_counter_ns() - t0
        r.close()
        p.close()
        assert len(data) == MB
        return took / 1e9

    assert q.StartQvxFW() is True
    try:
        ours()  # warm: the forkserver's server, the resource tracker, the first token
        python()
        runs, py_runs = [], []
        for _ in range(rounds):
            runs.append(ours())
            py_runs.append(python())
    finally:
        q.StopQvxFW()
        q.JoinQvxFW()
    return {"run": statistics.median(runs), "py_run": statistics.median(py_runs)}


def child(method, rounds):
    import multiprocessing

    multiprocessing.set_start_method(method)
    for p in (os.path.join(ROOT, "tests", "fwmp"), os.path.join(ROOT, "tests"), TEST_PKG_ROOT, PKG_ROOT):
        sys.path.insert(0, p)
    import threading

    import xprockit as K
    from redovurava._qrte._duv.fwssys.assys import ssyscommons
    from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
    from redovurava._qrte._duv.fwssys.fwmp.api.xprocenvoy import _XProcessAgent
    from redovurava._qrte._duv.fwssys.fwmp.pxs.pxstchief import _FwPxsTokenMgr
    from redovurava._qrte._duv.fwssys.fwmp.xprocesslink import _XProcessLink

    try:
        from rvtest import taskkit_probe as probe
    except ImportError:
        probe = None
    assert _FwPxsTokenMgr._DepInjection(_EDepInjCmd.eInject, False)
    ssyscommons._IsRteCfgFrozen = lambda: True  # no framework run: the agent's check is answered here
    setattr(_XProcessLink, "_XProcessLink__pmi", K.ProcMgr())
    me = threading.get_native_id()

    def ours():
        t0 = time.perf_counter_ns()
        a = _XProcessAgent(K.give)
        assert a._Start(None) and a._Join(30.0)
        took = time.perf_counter_ns() - t0
        return took / 1e9

    def ours_nopause():
        # the platform's own wait for the child's end stands in for the join's polls; the join
        # then finds the end at its first look; what pauses remain is subtracted
        if probe is not None:
            probe.record_pauses(True)
        t0 = time.perf_counter_ns()
        a = _XProcessAgent(K.give)
        assert a._Start(None)
        a._XProcessAgent__xpc._XProcessLink__h.join(30)
        assert a._Join(30.0)
        took = time.perf_counter_ns() - t0
        paused = 0
        if probe is not None:
            paused = sum(end - begin for _, _, _, begin, end, tid in probe.take_pauses() if tid == me)
            probe.record_pauses(False)
        return (took - paused) / 1e9

    def python():
        t0 = time.perf_counter_ns()
        p = multiprocessing.Process(target=K.give, args=(None,))
        p.start()
        p.join(30)
        took = time.perf_counter_ns() - t0
        p.close()
        return took / 1e9

    ours()  # warm: the forkserver's server, the first token
    python()
    runs = [ours() for _ in range(rounds)]
    runs_np = [ours_nopause() for _ in range(rounds)]
    py_runs = [python() for _ in range(rounds)]

    a = _XProcessAgent(K.sleep_long)
    assert a._Start()
    p = multiprocessing.Process(target=K.sleep_long)
    p.start()
    n = 2000
    q_ours = min(timeit.repeat(lambda: a._isTerminated, number=n, repeat=5)) / n
    q_py = min(timeit.repeat(p.is_alive, number=n, repeat=5)) / n
    a._Terminate()
    p.terminate()
    p.join(10)
    return {"run": min(runs), "run_nopause": min(runs_np), "py_run": min(py_runs),
            "query": q_ours, "py_query": q_py, "paused": probe is not None}


def engine_import(rounds):
    env = dict(os.environ, PYTHONPATH=PKG_ROOT)

    def t(code):
        best = None
        for _ in range(rounds):
            t0 = time.perf_counter()
            subprocess.run([sys.executable, "-c", code], env=env, check=True)
            took = time.perf_counter() - t0
            best = took if best is None else min(best, took)
        return best

    bare = t("import multiprocessing")
    ours = t("import multiprocessing, redovurava._qrte._duv.fwssys.fwmp.xprocesslink")
    return ours - bare, bare


def fmt(s):
    return f"{s * 1e3:9.2f} ms" if s >= 1e-3 else f"{s * 1e6:9.2f} µs"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-r", "--rounds", type=int, default=5)
    ap.add_argument("--child")
    ap.add_argument("--public")
    args = ap.parse_args()
    if args.child:
        print("RESULT " + json.dumps(child(args.child, args.rounds)), flush=True)
        return
    if args.public:
        print("RESULT " + json.dumps(public_child(args.public, args.rounds)), flush=True)
        return
    env = dict(os.environ, RV_PKG_ROOT=PKG_ROOT, RV_TEST_PKG_ROOT=TEST_PKG_ROOT)
    # the package on the interpreter's path as an installed one is (the forkserver's server
    # starts with the default path and the environment's)
    public_env = dict(env, PYTHONPATH=os.pathsep.join(p for p in (PKG_ROOT, os.environ.get("PYTHONPATH")) if p))
    rounds = max(args.rounds, 9)
    print(f"\nChild processes through quarvex: XProcess with a 1 MB result, Start + Join, median of {rounds}")
    print(f"{'start method':52} | {'ours':>12} | {'Process + Pipe':>15} | ratio")
    for method in METHODS:
        r = run_child(public_env, "--public", method, rounds)
        if r is not None:
            ratio = r["run"] / r["py_run"]
            mark = f"  (goal <= {GOAL_PUBLIC:g}x: {'met' if ratio <= GOAL_PUBLIC else 'NOT met'})"
            print(f"{method + ': start + join, 1 MB result':52} | {fmt(r['run']):>12} | {fmt(r['py_run']):>15} | "
                  f"{ratio:5.2f}x{mark}")
    print(f"\nChild processes: agent + _Start + _Join of a target that returns at once, best of {args.rounds}")
    print(f"{'start method / figure':52} | {'ours':>12} | {'multiprocessing':>15} | ratio")
    for method in METHODS:
        r = run_child(env, "--child", method, args.rounds)
        if r is None:
            continue
        rows = [("start + join", r["run"], r["py_run"], None),
                ("start + join without the fixed pauses" + ("" if r["paused"] else " (no pause record)"),
                 r["run_nopause"], r["py_run"], GOAL_RUN),
                ("_isTerminated of a running child vs is_alive()", r["query"], r["py_query"], GOAL_QUERY)]
        for name, ours, py, goal in rows:
            ratio = ours / py
            mark = "" if goal is None else (f"  (goal <= {goal:g}x: {'met' if ratio <= goal else 'NOT met'})")
            print(f"{method + ': ' + name:52} | {fmt(ours):>12} | {fmt(py):>15} | {ratio:5.2f}x{mark}")
    imp, bare = engine_import(args.rounds)
    print(f"{'child-side engine import (fresh interpreter)':52} | {fmt(imp):>12} | {fmt(bare):>15} | "
          f"{imp / bare:5.2f}x  (against importing multiprocessing alone)")
    print("load average: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))


def run_child(env, mode, method, rounds):
    """The figures that a fresh interpreter measured for one start method (None when it failed)."""
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), mode, method, "-r", str(rounds)],
                          env=env, capture_output=True, text=True, timeout=600)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT ")]
    if proc.returncode != 0 or not lines:
        print(f"{method}: failed\n{proc.stderr[-2000:]}")
        return None
    return json.loads(lines[-1][7:])


if __name__ == "__main__":
    main()
