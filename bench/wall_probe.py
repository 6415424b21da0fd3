"""Where the wall time of a message goes: the one-way burst and the round trip of
bench_public_api.py, ours beside Pykka and the stdlib, with per-thread figures read from
/proc/self/task/*/schedstat and status (CPU, run-queue wait, time slices, voluntary and forced
switches), the sender's refused sends and pauses, the receiver's arrival gaps, the GC runs and
page faults of the process.

Usage: wall_probe.py MODE [-n N] [--stamps] [--chunk K] [--pause S] [--switch S]
MODE: ours-oneway, pykka-oneway, queue-oneway (a burst of N one-way messages), ours-bcast,
pykka-bcast (N broadcasts to 8), ours-rt, pair-rt, pykka-rt (N round trips), ours-idle (the
framework's own threads over 2 s, per second). --stamps: the receiver's arrival gaps; --chunk K:
ours-oneway waits after each K sends until the receiver had them all (no message meets a full
queue); --pause S: the pause before a refused send is sent again; --switch S: the interpreter's
switch interval. Prints one JSON line (per-message figures in ns, per-1000-messages counts in k).
"""
import gc
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_public_api as b  # noqa: E402

q = b.q


def read(path):
    with open(path) as f:
        return f.read()


NAMES = {}  # native thread id -> role or thread name
CHUNK = 0  # with --chunk: sends between two waits for the receiver


def name_threads():
    for t in threading.enumerate():
        if t.native_id is not None:
            NAMES.setdefault(t.native_id, "py:" + t.name)


def snap():
    """Per thread: (name, cpu ns, run-queue wait ns, slices, voluntary, forced switches)."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            cpu, rq, sl = map(int, read(f"/proc/self/task/{tid}/schedstat").split())
            st = read(f"/proc/self/task/{tid}/status")
            vol = int(st.split("voluntary_ctxt_switches:")[1].split()[0])
            nvol = int(st.split("nonvoluntary_ctxt_switches:")[1].split()[0])
            out[int(tid)] = (read(f"/proc/self/task/{tid}/comm").strip(), cpu, rq, sl, vol, nvol)
        except (OSError, IndexError):
            pass
    stat = read("/proc/self/stat").rsplit(")", 1)[1].split()
    out["faults"] = (int(stat[7]), int(stat[9]))  # minflt, majflt
    return out


def diff(a, b_, roles, n):
    """Per role (and 'others' summed): per-message ns of cpu, rq wait; per-1000-messages slices,
    voluntary and forced switches."""
    res, raw = {}, {}
    others = [0, 0, 0, 0, 0]
    for tid, v in b_.items():
        if tid == "faults":
            continue
        u = a.get(tid, (v[0], 0, 0, 0, 0, 0))
        d = [v[i] - u[i] for i in range(1, 6)]
        role = roles.get(tid) or NAMES.get(tid)
        NAMES[tid] = role or v[0]
        if role is None:
            if any(d):
                others = [x + y for x, y in zip(others, d)]
                res.setdefault("other_names", []).append(v[0]) if d[0] > 1e6 else None
            continue
        raw.setdefault(role, [0, 0, 0, 0, 0])
        raw[role] = [x + y for x, y in zip(raw[role], d)]
    for role, d in raw.items():
        res[role] = fmt(d, n)
    res["others"] = fmt(others, n)
    res["minflt"] = b_["faults"][0] - a["faults"][0]
    res["majflt"] = b_["faults"][1] - a["faults"][1]
    return res


def fmt(d, n):
    return {"cpu_ns": round(d[0] / n), "rqwait_ns": round(d[1] / n), "slices_k": round(d[2] * 1000 / n, 1),
            "vol_k": round(d[3] * 1000 / n, 1), "forced_k": round(d[4] * 1000 / n, 1)}


GC = {"runs": 0, "ns": 0}
_gc_t0 = {}


def gc_cb(phase, info):
    if phase == "start":
        _gc_t0[threading.get_ident()] = time.perf_counter_ns()
    else:
        GC["runs"] += 1
        GC["ns"] += time.perf_counter_ns() - _gc_t0.pop(threading.get_ident(), time.perf_counter_ns())


def gaps(stamps, t0):
    """Receiver arrival gaps: how much wall time went by between arrivals in gaps longer than
    50 µs / 1 ms, and their counts; the first arrival's delay after t0."""
    out = {"first_us": round((stamps[0] - t0) * 1e6, 1) if stamps else None}
    for lim, key in ((50e-6, "50us"), (1e-3, "1ms")):
        g = [y - x for x, y in zip(stamps, stamps[1:]) if y - x > lim]
        out["gaps>" + key] = len(g)
        out["gapsum>" + key + "_ms"] = round(sum(g) * 1e3, 2)
    return out


def ours_oneway(n, stamps_on, pause_s):
    roles = {}
    rx = b.Counting(n, marked=True)
    stamps = []
    if stamps_on:
        rx.on_count = lambda got, a=stamps.append, pc=time.perf_counter: a(pc())
    res = {}

    def mark_rx():
        roles[threading.get_native_id()] = "receiver"

    b.THREAD_MARKS["receiver"] = mark_rx

    def burst():
        roles[threading.get_native_id()] = "sender"
        refused, pause, paused = 0, None, 0.0
        rcv = rx.taskUID
        gc.callbacks.append(gc_cb)
        s0 = snap()
        c0 = time.thread_time()
        pace_cpu, pc0 = [0.0], [c0]
        t0 = time.perf_counter()
        for k in range(n):
            payload = {"n": k}
            if CHUNK and k % CHUNK == 0 and k:
                pace_cpu[0] += time.thread_time() - pc0[0]
                while rx.got < k:  # paced: the receiver took every message sent so far
                    rx.reached.wait(0.00005)
                pc0[0] = time.thread_time()
            while not q.SendMessage(rcv, b.LABEL, q.EXmsgPredefinedID.DontCare, payload):
                refused += 1
                if pause is None:
                    pause = threading.Event()
                p0 = time.perf_counter()
                pause.wait(pause_s)
                paused += time.perf_counter() - p0
        t_sent = time.perf_counter()
        c_sent = time.thread_time()
        pace_cpu[0] += c_sent - pc0[0]
        if not rx.reached.wait(120):
            raise RuntimeError(f"delivered {rx.got} of {n}")
        t1 = time.perf_counter()
        s1 = snap()
        name_threads()
        gc.callbacks.remove(gc_cb)
        res.update(wall_ns=round((t1 - t0) / n * 1e9), sendloop_ns=round((t_sent - t0) / n * 1e9),
                   sender_cpu_loop_ns=round((c_sent - c0) / n * 1e9), refused=refused,
                   sender_cpu_sends_ns=round(pace_cpu[0] / n * 1e9),
                   paused_ms=round(paused * 1e3, 2), pause_each_us=round(paused / max(refused, 1) * 1e6, 1),
                   gc_runs=GC["runs"], gc_ms=round(GC["ns"] / 1e6, 2), **diff(s0, s1, roles, n))
        if stamps:
            res.update(gaps(stamps, t0))
        return res

    b.run_tasks([rx], b.Driver(burst))
    return res


def pykka_oneway(n, stamps_on):
    import pykka

    done = threading.Event()
    roles = {}

    def mark_rx():
        roles[threading.get_native_id()] = "receiver"

    b.THREAD_MARKS["receiver"] = mark_rx
    Count = b.pykka_count_class(pykka)
    stamps = []
    on = (lambda a=stamps.append, pc=time.perf_counter: a(pc())) if stamps_on else None
    ref = Count.start(n, done, None, on)
    time.sleep(0.05)  # its on_start (the mark) has run
    res = {}
    try:
        roles[threading.get_native_id()] = "sender"
        gc.callbacks.append(gc_cb)
        s0 = snap()
        c0 = time.thread_time()
        t0 = time.perf_counter()
        for k in range(n):
            ref.tell({"n": k})
        t_sent = time.perf_counter()
        c_sent = time.thread_time()
        done.wait(120)
        t1 = time.perf_counter()
        s1 = snap()
        gc.callbacks.remove(gc_cb)
        res.update(wall_ns=round((t1 - t0) / n * 1e9), sendloop_ns=round((t_sent - t0) / n * 1e9),
                   sender_cpu_loop_ns=round((c_sent - c0) / n * 1e9), gc_runs=GC["runs"],
                   gc_ms=round(GC["ns"] / 1e6, 2), **diff(s0, s1, roles, n))
        if stamps:
            res.update(gaps(stamps, t0))
    finally:
        ref.stop()
    return res


def queue_oneway(n, stamps_on):
    import queue
    box, done, roles, stamps = queue.Queue(), threading.Event(), {}, []

    def consume():
        roles[threading.get_native_id()] = "receiver"
        a, pc = stamps.append, time.perf_counter
        for _ in range(n):
            box.get()
            if stamps_on:
                a(pc())
        done.set()

    t = threading.Thread(target=consume)
    t.start()
    time.sleep(0.05)
    roles[threading.get_native_id()] = "sender"
    gc.callbacks.append(gc_cb)
    s0 = snap()
    t0 = time.perf_counter()
    for k in range(n):
        box.put({"n": k})
    t_sent = time.perf_counter()
    done.wait()
    t1 = time.perf_counter()
    s1 = snap()
    t.join()
    res = dict(wall_ns=round((t1 - t0) / n * 1e9), sendloop_ns=round((t_sent - t0) / n * 1e9),
               gc_runs=GC["runs"], **diff(s0, s1, roles, n))
    if stamps:
        res.update(gaps(stamps, t0))
    return res


def ours_bcast(n, pause_s=0.0002):
    rxs = [b.Counting(n, marked=False) for i in range(b.RECEIVERS)]
    res = {}

    def burst():
        ROLES[threading.get_native_id()] = "sender"
        refused, pause, paused = 0, threading.Event(), 0.0
        s0 = snap()
        c0 = time.thread_time()
        t0 = time.perf_counter()
        for k in range(n):
            while not q.BroadcastMessage(b.LABEL, q.EXmsgPredefinedID.DontCare, {"n": k}):
                refused += 1
                p0 = time.perf_counter()
                pause.wait(pause_s)
                paused += time.perf_counter() - p0
        t_sent = time.perf_counter()
        c_sent = time.thread_time()
        for rx in rxs:
            if not rx.reached.wait(120):
                raise RuntimeError(f"delivered {rx.got} of {n}")
        t1 = time.perf_counter()
        s1 = snap()
        name_threads()
        for tid, v in s1.items():
            if tid != "faults" and tid not in ROLES and NAMES.get(tid, "").startswith("py:CXTask"):
                ROLES[tid] = "rx"
        d = diff(s0, s1, ROLES, n)
        res.update(wall_us=round((t1 - t0) / n * 1e6, 2), sendloop_us=round((t_sent - t0) / n * 1e6, 2),
                   sender_cpu_us=round((c_sent - c0) / n * 1e6, 2), refused=refused, paused_ms=round(paused * 1e3, 1),
                   **d)
        return res

    b.run_tasks(rxs, b.Driver(burst))
    return res


def pykka_bcast(n):
    import pykka
    Count = b.pykka_count_class(pykka)
    dones = [threading.Event() for _ in range(b.RECEIVERS)]
    refs = [Count.start(n, d) for d in dones]
    time.sleep(0.05)
    ROLES[threading.get_native_id()] = "sender"
    name_threads()
    for t in threading.enumerate():
        if t.native_id != threading.get_native_id() and t.name != "MainThread":
            ROLES[t.native_id] = "rx"
    try:
        s0 = snap()
        c0 = time.thread_time()
        t0 = time.perf_counter()
        for k in range(n):
            pykka.ActorRegistry.broadcast({"n": k}, target_class=Count)
        t_sent = time.perf_counter()
        c_sent = time.thread_time()
        if not all(d.wait(120) for d in dones):
            raise RuntimeError("Pykka's broadcast did not deliver them all")
        t1 = time.perf_counter()
        s1 = snap()
    finally:
        for r in refs:
            r.stop()
    return dict(wall_us=round((t1 - t0) / n * 1e6, 2), sendloop_us=round((t_sent - t0) / n * 1e6, 2),
                sender_cpu_us=round((c_sent - c0) / n * 1e6, 2), **diff(s0, s1, ROLES, n))


GC_EVENTS = []


def gc_stamp(phase, info):
    GC_EVENTS.append((phase, time.perf_counter(), info.get("generation")))


def rt_stats(stamps, warm, snaps, n_rt):
    lat = [y - x for x, y in zip(stamps[warm:], stamps[warm + 1:])]
    xs = sorted(lat)
    pct = lambda f: round(xs[min(len(xs) - 1, int(len(xs) * f))] * 1e6, 1)
    res = {"p50_us": pct(0.5), "p90_us": pct(0.9), "p99_us": pct(0.99), "max_us": round(xs[-1] * 1e6, 1),
           "mean_us": round(sum(xs) / len(xs) * 1e6, 1)}
    # the slow round trips: when they started (ms from the first), and whether a GC ran in them
    p99 = xs[int(len(xs) * 0.99)]
    slow = [(x, y) for x, y in zip(stamps[warm:], stamps[warm + 1:]) if y - x >= p99 * 0.999]
    t0 = stamps[warm]
    gcs = [t for ph, t, g in GC_EVENTS if ph == "start"]
    res["slow_at_ms"] = [round((x - t0) * 1e3, 1) for x, y in slow][:30]
    res["slow_abs"] = [(x, y) for x, y in slow]
    res["window_abs"] = (t0, stamps[-1])
    res["slow_us"] = [round((y - x) * 1e6) for x, y in slow][:30]
    res["slow_with_gc"] = sum(1 for x, y in slow if any(x <= g <= y for g in gcs))
    res["gc_in_window"] = sum(1 for g in gcs if t0 <= g <= stamps[-1])
    for lim in (100e-6, 150e-6, 200e-6, 500e-6, 1e-3):
        res[f"n>{int(lim * 1e6)}us"] = sum(1 for x in lat if x > lim)
    if snaps:
        res.update(diff(snaps[0], snaps[1], ROLES, n_rt))
    return res


ROLES = {}


class RoundTripWatch(b.Unwatched):
    """Names each side's thread by its role and snaps the threads' figures as the warm-up's last
    answer and the last one arrive."""

    def __init__(self, warm, last, snaps):
        self.warm, self.last, self.snaps = warm, last, snaps

    def thread(self, role):
        ROLES[threading.get_native_id()] = role

    def answer(self, k):
        if k in (self.warm, self.last):
            self.snaps.append(snap())


def ours_rt(n, pause_s=0.0002):
    warm, snaps = b.WARM_UP, []
    gc.callbacks.append(gc_stamp)
    try:
        stamps = b.public_tasks_round_trip(n + warm, pause_s=pause_s, watch=RoundTripWatch(warm, n + warm, snaps))
    finally:
        gc.callbacks.remove(gc_stamp)
    name_threads()
    return rt_stats(stamps, warm, snaps, n)


def pair_rt(n):
    warm, snaps = b.WARM_UP, []
    gc.callbacks.append(gc_stamp)
    try:
        stamps = b.python_threads_round_trip(n + warm, watch=RoundTripWatch(warm, n + warm, snaps))
    finally:
        gc.callbacks.remove(gc_stamp)
    return rt_stats(stamps, warm, snaps, n)


def pykka_rt(n):
    import pykka
    warm = b.WARM_UP

    class Echo(pykka.ThreadingActor):
        def on_start(self):
            ROLES[threading.get_native_id()] = "pong"

        def on_receive(self, message):
            return {"n": message["n"]}

    ROLES[threading.get_native_id()] = "ping"
    ref = Echo.start()
    stamps, snaps = [], []
    gc.callbacks.append(gc_stamp)
    try:
        stamps.append(time.perf_counter())
        for k in range(n + warm):
            if k == warm:
                snaps.append(snap())
            ref.ask({"n": k})
            stamps.append(time.perf_counter())
        snaps.append(snap())
    finally:
        ref.stop()
    gc.callbacks.remove(gc_stamp)
    return rt_stats(stamps, warm, snaps, n)


def main():
    mode = sys.argv[1]
    stamps_on = "--stamps" in sys.argv
    n = int(sys.argv[sys.argv.index("-n") + 1]) if "-n" in sys.argv else b.ONE_WAY
    pause_s = float(sys.argv[sys.argv.index("--pause") + 1]) if "--pause" in sys.argv else 0.0002
    if "--switch" in sys.argv:
        sys.setswitchinterval(float(sys.argv[sys.argv.index("--switch") + 1]))
    global CHUNK
    CHUNK = int(sys.argv[sys.argv.index("--chunk") + 1]) if "--chunk" in sys.argv else 0
    if mode.startswith("ours"):
        if not q.StartQvxFW():
            raise SystemExit("no framework")
        try:
            if mode == "ours-idle":
                time.sleep(0.5)
                s0 = snap()
                time.sleep(2.0)
                s1 = snap()
                name_threads()
                res = diff(s0, s1, {}, 2)  # per second
            elif mode == "ours-oneway":
                ours_oneway(200, False, pause_s)  # warm-up
                res = ours_oneway(n, stamps_on, pause_s)
            elif mode == "ours-bcast":
                res = ours_bcast(b.BCASTS if "-n" not in sys.argv else n)
            elif mode == "ours-rt":
                res = ours_rt(b.ROUND_TRIPS if "-n" not in sys.argv else n)
        finally:
            q.StopQvxFW()
            q.JoinQvxFW()
    elif mode == "pykka-oneway":
        pykka_oneway(200, False)
        res = pykka_oneway(n, stamps_on)
    elif mode == "pykka-bcast":
        res = pykka_bcast(b.BCASTS if "-n" not in sys.argv else n)
    elif mode == "pair-rt":
        res = pair_rt(b.ROUND_TRIPS if "-n" not in sys.argv else n)
    elif mode == "pykka-rt":
        res = pykka_rt(b.ROUND_TRIPS if "-n" not in sys.argv else n)
    elif mode == "queue-oneway":
        res = queue_oneway(n, stamps_on)
    res["mode"] = mode
    res["tids"] = {str(k): v for k, v in NAMES.items()}
    print(json.dumps(res), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
