"""The public package's calls against a plain Python method call answering the same value: a fast
request (the default run-phase cycle) and a main request (whether the framework is available);
the current-task queries and the sender's CPU per SendMessage from inside a public task (a send
refused by the full backlog is sent again after a pause, its CPU counted); and the
message paths between public tasks (blocking external queues, a payload of one parameter) beside
their Python equivalents and Pykka actors:
- round trip (a ping answered by a pong), p50 and p99: two threads with two queue.SimpleQueue
  objects, and Pykka's `ask`;
- one-way throughput (a burst; a send refused while the backlog is full is sent again after a
  short pause), per message: queue.Queue with one consumer thread, and Pykka's `tell`; the same
  with a 1 MB bytes value in each payload (checked whole on arrival) against Pykka's `tell`;
- the sends refused before their acceptance in a burst of 10 000 (each sent again after 0.5 ms),
  printed as a line (queue.Queue and Pykka's actors refuse none: their queues are unbounded);
- broadcast to 8 tasks: per broadcast in a burst, against Pykka's `ActorRegistry.broadcast` to
  8 actors; and one broadcast until all 8 have it (p50), against a put into 8 SimpleQueues of 8
  threads and against Pykka's `ActorRegistry.broadcast`.
Every path checks that every accepted message was delivered.

Each side is measured in a fresh interpreter (ours with a running framework: it starts once per
process, and the other benchmarks of the run must neither meet it nor leave their stand-ins
behind for it), ROUNDS_CHILD rounds alternating between the two, the median of the rounds kept;
the load average is printed. `python3 bench_public_api.py --measure` (ours) and `--measure-py`
(Python and Pykka) print one round's figures as JSON.
"""
import json
import os
import queue
import statistics
import subprocess
import sys
import threading
import time
import timeit

try:
    from benchkit import PKG_ROOT, figure
except ImportError:  # run as a script: the package tree of the build beside this folder
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from benchkit import PKG_ROOT, figure

import quarvex as q

ROUND_TRIPS = 2000
WARM_UP = 200
LABEL = 7101
ROUNDS = 7


class PyApi:
    """The Python equivalent: plain methods answering a value."""

    def __init__(self):
        self._up = True

    def freq(self):
        return 100

    def available(self):
        return self._up


def best_per_call(stmt, names):
    """The best per-call time of `stmt` over several rounds of a timeit loop."""
    t = timeit.Timer(stmt, globals=names)
    n, took = t.autorange()
    n = max(1, int(n * 0.05 / max(took, 1e-9)))
    return min(t.timeit(n) / n for _ in range(ROUNDS))


def call_figures():
    names = dict(q=q, api=PyApi())
    return {"freq": (best_per_call("q.GetDefaultRunPhaseFrequencyMS()", names), best_per_call("api.freq()", names)),
            "avail": (best_per_call("q.IsFwAvailable()", names), best_per_call("api.available()", names))}


SENDS = 5000


def in_task_figures():
    """From inside a public task: the current-task queries per call, and the CPU time of the
    sending thread per SendMessage to a second task (payload of one parameter); beside them
    threading.current_thread(), a plain method and queue.Queue.put from a plain thread."""
    res, done = {}, threading.Event()

    def config(setup):
        cfg = q.XTaskConfig()
        cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
        cfg.isSetupPhaseEnabled = setup
        return cfg

    class Sink(q.XTask):
        def __init__(self):
            self.got = 0
            super().__init__(config(False))

        def ProcessExternalMessage(self, xmsg_, *callback_):
            self.got += 1
            return q.EExecutionCmdID.CONTINUE

    class Probe(q.XTask):
        def __init__(self):
            super().__init__(config(True))

        def SetUpXTask(self, *args, **kwargs):
            names = dict(q=q)
            res["ctask"] = best_per_call("q.GetCTask()", names)
            res["errfree"] = best_per_call("q.IsCurTaskErrorFree()", names)
            res["avail"] = best_per_call("q.IsFwAvailable()", names)
            # A send that the full backlog refused (answered 0, reported) is sent again after a
            # pause that lets the receiver take some of it; the refused tries' CPU counts.
            pause = threading.Event()
            t0 = time.thread_time()
            for n in range(SENDS):
                while not q.SendMessage(sink.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, {"n": n}):
                    pause.wait(0.002)
            res["sendcpu"] = (time.thread_time() - t0) / SENDS
            res["accepted"] = SENDS
            done.set()
            return q.EExecutionCmdID.CONTINUE

        def ProcessExternalMessage(self, xmsg_, *callback_):
            return q.EExecutionCmdID.CONTINUE

    sink = Sink()
    probe = Probe()
    try:
        if not (sink.Start() and probe.Start()) or not done.wait(120):
            raise RuntimeError("the in-task figures did not finish")
        deadline = time.monotonic() + 60
        while sink.got < res["accepted"] and time.monotonic() < deadline:
            time.sleep(0.01)  # timed pause: the sink's count is announced by no event
        if sink.got != res["accepted"]:
            raise RuntimeError(f"delivered {sink.got}, accepted {res['accepted']} of {SENDS}")
    finally:
        for t in (probe, sink):
            t.Stop()
            t.Join(10.0)

    py = {}

    def plain():
        local = threading.local()
        local.task = object()
        names = dict(threading=threading, api=PyApi(), local=local)
        py["ctask"] = best_per_call("threading.current_thread()", names)
        py["ctask_local"] = best_per_call("local.task", names)
        py["errfree"] = best_per_call("api.available()", names)
        box = queue.Queue()
        t0 = time.thread_time()
        for n in range(SENDS):
            box.put({"n": n})
        py["sendcpu"] = (time.thread_time() - t0) / SENDS

    t = threading.Thread(target=plain)
    t.start()
    t.join()
    res["ctask_local"] = res["ctask"]
    res["avail_task"] = res.pop("avail")
    py["avail_task"] = py["errfree"]
    return {k: (res[k], py[k]) for k in py}


# ---- message round trips (in the child interpreter) --------------------------------------------


class Unwatched:
    """What a round trip tells its watcher (bench/wall_probe.py watches): `thread(role)` in each
    side's thread as it begins ("ping", "pong"), `answer(k)` in ping's as the k-th answer arrives."""

    def thread(self, role):
        pass

    def answer(self, k):
        pass


def public_tasks_round_trip(n, send_cpu=None, pause_s=0.0002, watch=Unwatched()):
    """Two public tasks with blocking external queues: ping sends its first message from its setup
    phase and each further one when the answer arrives; pong answers each message to its sender.
    A send that the full backlog refused is sent again after `pause_s`; with a list `send_cpu`,
    the CPU time of each of ping's sends (its retries included) is appended to it. `watch`: see
    Unwatched."""
    done, stamps = threading.Event(), []

    class Player(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
            cfg.isSetupPhaseEnabled = True
            super().__init__(cfg)

        def SetUpXTask(self, *args, **kwargs):
            watch.thread(self.role)
            return q.EExecutionCmdID.CONTINUE

    class Pong(Player):
        role = "pong"

        def ProcessExternalMessage(self, xmsg_, *callback_):
            send_until_taken(xmsg_.msgHeader.msgSender, xmsg_.msgPayload.GetParameter("n"), pause_s)
            return q.EExecutionCmdID.CONTINUE

    class Ping(Player):
        role = "ping"

        def send(self, rcv, k):
            c0 = time.thread_time()
            send_until_taken(rcv, k, pause_s)
            if send_cpu is not None:
                send_cpu.append(time.thread_time() - c0)

        def SetUpXTask(self, *args, **kwargs):
            watch.thread(self.role)
            stamps.append(time.perf_counter())
            self.send(pong.taskUID, 0)
            return q.EExecutionCmdID.CONTINUE

        def ProcessExternalMessage(self, xmsg_, *callback_):
            stamps.append(time.perf_counter())
            k = xmsg_.msgPayload.GetParameter("n") + 1
            watch.answer(k)
            if k < n:
                self.send(xmsg_.msgHeader.msgSender, k)
            else:
                done.set()
            return q.EExecutionCmdID.CONTINUE

    pong = Pong()
    ping = Ping()
    try:
        if not (pong.Start() and ping.Start()) or not done.wait(120):
            raise RuntimeError("the round trips did not finish")
    finally:
        for t in (ping, pong):
            t.Stop()
            t.Join(10.0)
    return stamps


def python_threads_round_trip(n, watch=Unwatched()):
    """The Python equivalent: two threads, each with a queue.SimpleQueue of its own (`watch`: see
    Unwatched)."""
    to_pong, to_ping, stamps = queue.SimpleQueue(), queue.SimpleQueue(), []

    def pong():
        watch.thread("pong")
        while True:
            m = to_pong.get()
            if m is None:
                return
            to_ping.put({"n": m["n"]})

    def ping():
        watch.thread("ping")
        stamps.append(time.perf_counter())
        to_pong.put({"n": 0})
        while True:
            m = to_ping.get()
            stamps.append(time.perf_counter())
            k = m["n"] + 1
            watch.answer(k)
            if k >= n:
                to_pong.put(None)
                return
            to_pong.put({"n": k})

    threads = [threading.Thread(target=pong), threading.Thread(target=ping)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return stamps


ONE_WAY = 20000
ONE_WAY_BIG = 200
BIG = b"x" * (1 << 20)
REFUSAL_SENDS = 10000
# The pause before a refused send is sent again where the refusals are counted.
RETRY_PAUSE_S = 0.0005
BCASTS = 2000
BCAST_LATENCY = 500
RECEIVERS = 8
ROUNDS_CHILD = 3


def percentiles(samples):
    """(p50, p99) of a list of seconds."""
    xs = sorted(samples)
    return xs[len(xs) // 2], xs[min(len(xs) - 1, int(len(xs) * 0.99))]


def round_trips(stamps):
    return [b - a for a, b in zip(stamps[WARM_UP:], stamps[WARM_UP + 1:])]


def xtask_config(setup, queue=True):
    cfg = q.XTaskConfig()
    cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = queue
    cfg.isSetupPhaseEnabled = setup
    return cfg


# Zero-argument callables by role ("sender", "receiver"), each run once in the thread that plays
# that role in a one-way burst or a burst of broadcasts, before its first message (bench/msg_instructions.py tells the
# threads apart by them); none for the timed figures.
THREAD_MARKS = {}


def mark_thread(role):
    mark = THREAD_MARKS.get(role)
    if mark is not None:
        mark()


def send_until_taken(rcv, n, pause_s=0.0002, payload=None):
    """A send that a full backlog refused is sent again after `pause_s`; answers the tries. The
    payload is `{"n": n}` unless one is given."""
    tries, pause = 1, None
    if payload is None:
        payload = {"n": n}
    while not q.SendMessage(rcv, LABEL, q.EXmsgPredefinedID.DontCare, payload):
        tries += 1
        if pause is None:  # made only once a send was refused: not part of an accepted send's cost
            pause = threading.Event()
        pause.wait(pause_s)
    return tries


class Counting(q.XTask):
    """Counts the messages it gets; `reached` is set when the count reaches `want`."""

    def __init__(self, want, marked=True):
        self.got, self.want, self.reached = 0, want, threading.Event()
        self.on_count = None
        super().__init__(xtask_config(marked and "receiver" in THREAD_MARKS))

    def SetUpXTask(self, *args, **kwargs):  # enabled only where the receiver's thread is marked
        mark_thread("receiver")
        return q.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_, *callback_):
        # (a task's callbacks run on its own thread alone: its count needs no lock, as an actor's)
        self.got += 1
        got = self.got
        if got >= self.want:
            self.reached.set()
        if self.on_count is not None:
            self.on_count(got)
        return q.EExecutionCmdID.CONTINUE


class CountingIntact(Counting):
    """Counting that also checks each message's parameter "b" for its length: `broken` counts the
    messages whose "b" was not `size` long."""

    def __init__(self, want, size):
        self.size, self.broken = size, 0
        super().__init__(want)

    def ProcessExternalMessage(self, xmsg_, *callback_):
        if len(xmsg_.msgPayload.GetParameter("b")) != self.size:
            self.broken += 1
        return super().ProcessExternalMessage(xmsg_, *callback_)


class Driver(q.XTask):
    """Runs `body` in its setup phase, from inside a public task with a blocking external queue."""

    def __init__(self, body, queue=True):
        self.body, self.done, self.res, self.error = body, threading.Event(), None, None
        super().__init__(xtask_config(True, queue))

    def SetUpXTask(self, *args, **kwargs):
        try:
            self.res = self.body()
        except BaseException as e:  # reported by the measuring side
            self.error = e
        self.done.set()
        return q.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_, *callback_):
        return q.EExecutionCmdID.CONTINUE


class QueuelessDriver(Driver):
    """A Driver without a queue of its own (it sends through its framework thread); such a task
    needs a run phase."""

    def __init__(self, body):
        super().__init__(body, queue=False)

    def RunXTask(self, *args, **kwargs):
        return q.EExecutionCmdID.CONTINUE


def run_tasks(receivers, driver, timeout=300):
    try:
        for t in receivers + [driver]:
            if not t.Start():
                raise RuntimeError("a task did not start")
        if not driver.done.wait(timeout):
            raise RuntimeError("the driver did not finish")
        if driver.error is not None:
            raise driver.error
        return driver.res
    finally:
        for t in [driver] + receivers:
            t.Stop()
            t.Join(10.0)


def public_one_way(n, sender_queue=True, pause_s=0.0002, big=False, label=LABEL):
    """Seconds per message of a burst of n from one public task to another, until the last arrived,
    and the count of sends refused before their acceptance (each sent again after `pause_s`). The
    sender has a queue of its own or none (`sender_queue`); with `big`, each payload holds BIG
    besides its number, checked whole on arrival; `label` is the messages' label."""
    rx = CountingIntact(n, len(BIG)) if big else Counting(n)

    def burst():
        mark_thread("sender")
        refused, pause = 0, None
        t0 = time.perf_counter()
        rcv = rx.taskUID  # the receiver's handle read once, as Pykka's burst holds its ref
        for k in range(n):
            payload = {"n": k, "b": BIG} if big else {"n": k}
            # a send that a full backlog refused is sent again after `pause_s`
            while not q.SendMessage(rcv, label, q.EXmsgPredefinedID.DontCare, payload):
                refused += 1
                if pause is None:  # made only once a send was refused
                    pause = threading.Event()
                pause.wait(pause_s)
        if not rx.reached.wait(120):
            raise RuntimeError(f"delivered {rx.got} of {n}")
        return (time.perf_counter() - t0) / n, refused

    per, refused = run_tasks([rx], Driver(burst) if sender_queue else QueuelessDriver(burst))
    if rx.got != n or getattr(rx, "broken", 0):
        raise RuntimeError(f"delivered {rx.got} ({getattr(rx, 'broken', 0)} of them broken), accepted {n}")
    return per, refused


def public_broadcasts(n, pause_s=0.0002):
    """Seconds per broadcast of a burst of n to 8 public tasks, until all 8 had all of them, and
    the count of broadcasts refused before their acceptance (each sent again after `pause_s`).
    Where the threads are marked, the sender's and the first receiver's are."""
    rxs = [Counting(n, marked=i == 0) for i in range(RECEIVERS)]

    def burst():
        mark_thread("sender")
        refused, pause = 0, threading.Event()
        t0 = time.perf_counter()
        for k in range(n):
            while not q.BroadcastMessage(LABEL, q.EXmsgPredefinedID.DontCare, {"n": k}):
                refused += 1
                pause.wait(pause_s)
        for rx in rxs:
            if not rx.reached.wait(120):
                raise RuntimeError(f"delivered {rx.got} of {n}")
        return (time.perf_counter() - t0) / n, refused

    per, refused = run_tasks(rxs, Driver(burst))
    if [rx.got for rx in rxs] != [n] * RECEIVERS:
        raise RuntimeError(f"delivered {[rx.got for rx in rxs]}, accepted {n} each")
    return per, refused


class AllIn:
    """The arrivals of one message at RECEIVERS receivers: `all_in` is set when all had it."""

    def __init__(self):
        self.lock, self.arrived, self.all_in = threading.Lock(), 0, threading.Event()

    def reset(self):
        with self.lock:
            self.arrived = 0
            self.all_in.clear()

    def count(self, *_):
        with self.lock:
            self.arrived += 1
            if self.arrived == RECEIVERS:
                self.all_in.set()


def fanout_latencies(n, send, arrivals, budget_s=None):
    """Seconds from each `send(k)` (k from 0 to n-1, one at a time) until `arrivals` (an AllIn)
    counted all receivers; with `budget_s`, no further send starts once that time has passed and
    at least a few beyond the warm-up were measured."""
    lat = []
    end = None if budget_s is None else time.perf_counter() + budget_s
    for k in range(n):
        if end is not None and k >= WARM_UP // 4 + 10 and time.perf_counter() > end:
            break
        arrivals.reset()
        t0 = time.perf_counter()
        send(k)
        if not arrivals.all_in.wait(30):
            raise RuntimeError("a message did not reach all receivers")
        lat.append(time.perf_counter() - t0)
    return lat


def public_broadcast_latency(n, pause_s=0.0002, budget_s=None):
    """Seconds from one broadcast until all 8 public tasks have it, one broadcast at a time (a
    broadcast that the full backlog refused is sent again after `pause_s`, that time counted);
    with `budget_s`, no further broadcast starts once that time has passed and at least a few
    beyond the warm-up were measured."""
    rxs, arrivals, pause = [Counting(n) for _ in range(RECEIVERS)], AllIn(), threading.Event()
    for rx in rxs:
        rx.on_count = arrivals.count

    def broadcast(k):
        while not q.BroadcastMessage(LABEL, q.EXmsgPredefinedID.DontCare, {"n": k}):
            pause.wait(pause_s)

    lat = run_tasks(rxs, Driver(lambda: fanout_latencies(n, broadcast, arrivals, budget_s)))
    if [rx.got for rx in rxs] != [len(lat)] * RECEIVERS:
        raise RuntimeError(f"delivered {[rx.got for rx in rxs]}, accepted {len(lat)} each")
    return percentiles(lat[WARM_UP // 4:])[0]


def queue_one_way(n, make_queue=queue.Queue):
    """A queue (queue.Queue unless `make_queue` makes another) with one consumer thread: seconds
    per message until the consumer had them all."""
    box, done = make_queue(), threading.Event()

    def consume():
        mark_thread("receiver")
        for _ in range(n):
            box.get()
        done.set()

    t = threading.Thread(target=consume)
    t.start()
    mark_thread("sender")
    t0 = time.perf_counter()
    for k in range(n):
        box.put({"n": k})
    done.wait()
    per = (time.perf_counter() - t0) / n
    t.join()
    return per


def simplequeue_fanout_latency(n):
    """A put into the SimpleQueues of 8 threads until all 8 took it, one message at a time."""
    boxes, arrivals = [queue.SimpleQueue() for _ in range(RECEIVERS)], AllIn()

    def consume(box):
        while box.get() is not None:
            arrivals.count()

    def put(k):
        for b in boxes:
            b.put({"n": k})

    threads = [threading.Thread(target=consume, args=(b,)) for b in boxes]
    for t in threads:
        t.start()
    try:
        lat = fanout_latencies(n, put, arrivals)
    finally:
        for b in boxes:
            b.put(None)
        for t in threads:
            t.join()
    return percentiles(lat[WARM_UP // 4:])[0]


def pykka_ask_round_trips(n):
    """Seconds of each of n `ask` round trips to a Pykka 3 actor that answers."""
    import pykka

    class Echo(pykka.ThreadingActor):
        def on_receive(self, message):
            return {"n": message["n"]}

    ref = Echo.start()
    try:
        lat = []
        for k in range(n):
            t0 = time.perf_counter()
            ref.ask({"n": k})
            lat.append(time.perf_counter() - t0)
    finally:
        ref.stop()
    return lat


def pykka_count_class(pykka):
    """A Pykka 3 actor that counts its messages and sets `done` when the count reaches `want`;
    with `size`, it checks each message's "b" for that length (`broken` counts those that were
    not); `on_message`, when given, is called for each message."""

    class Count(pykka.ThreadingActor):
        def __init__(self, want, done, size=None, on_message=None):
            super().__init__()
            self.got, self.want, self.done, self.size, self.on_message, self.broken = \
                0, want, done, size, on_message, 0

        def on_start(self):
            mark_thread("receiver")

        def on_receive(self, message):
            self.got += 1
            if self.size is not None and len(message["b"]) != self.size:
                self.broken += 1
            if self.on_message is not None:
                self.on_message()
            if self.got == self.want:
                self.done.set()

    return Count


def pykka_one_way(n, big=False):
    """Seconds per message of a burst of n Pykka `tell`s to one actor, until it had them all; with
    `big`, each payload holds BIG besides its number, checked whole on arrival."""
    import pykka

    done = threading.Event()
    ref = pykka_count_class(pykka).start(n, done, len(BIG) if big else None)
    try:
        mark_thread("sender")
        t0 = time.perf_counter()
        for k in range(n):
            ref.tell({"n": k, "b": BIG} if big else {"n": k})
        done.wait(120)
        per = (time.perf_counter() - t0) / n
        if not done.is_set() or ref.proxy().broken.get(timeout=10):
            raise RuntimeError("Pykka's tell did not deliver them all intact")
    finally:
        ref.stop()
    return per


def pykka_fanout_latency(n):
    """One `ActorRegistry.broadcast` to 8 Pykka actors until all 8 had it, one at a time (p50)."""
    import pykka

    count, arrivals = pykka_count_class(pykka), AllIn()
    refs = [count.start(n, threading.Event(), on_message=arrivals.count) for _ in range(RECEIVERS)]
    try:
        lat = fanout_latencies(n, lambda k: pykka.ActorRegistry.broadcast({"n": k}, target_class=count), arrivals)
    finally:
        for r in refs:
            r.stop()
    return percentiles(lat[WARM_UP // 4:])[0]


def pykka_figures():
    """Pykka 3 actors: ask round trip (p50, p99), tell throughput (small and 1 MB payloads),
    broadcast to 8 actors (throughput, and one until all 8 have it)."""
    import pykka

    Count = pykka_count_class(pykka)
    res = {}
    res["rt"], res["rt99"] = percentiles(pykka_ask_round_trips(ROUND_TRIPS + WARM_UP)[WARM_UP:])
    res["oneway"] = pykka_one_way(ONE_WAY)
    res["oneway_big"] = pykka_one_way(ONE_WAY_BIG, big=True)
    res["bcastlat"] = pykka_fanout_latency(BCAST_LATENCY)
    dones = [threading.Event() for _ in range(RECEIVERS)]
    refs = [Count.start(BCASTS, d) for d in dones]
    try:
        t0 = time.perf_counter()
        for k in range(BCASTS):
            pykka.ActorRegistry.broadcast({"n": k}, target_class=Count)
        if not all(d.wait(120) for d in dones):
            raise RuntimeError("Pykka's broadcast did not deliver them all")
        res["bcast"] = (time.perf_counter() - t0) / BCASTS
    finally:
        for r in refs:
            r.stop()
    return res


def measure_ours():
    if not q.StartQvxFW():
        raise SystemExit("the framework did not start")
    try:
        res = call_figures()
        res.update(in_task_figures())
        rt = percentiles(round_trips(public_tasks_round_trip(ROUND_TRIPS)))
        res["rt"], res["rt99"] = rt
        res["oneway"] = public_one_way(ONE_WAY)[0]
        res["oneway_noq"] = public_one_way(ONE_WAY, sender_queue=False)[0]
        res["oneway_big"] = public_one_way(ONE_WAY_BIG, pause_s=RETRY_PAUSE_S, big=True)[0]
        res["refused"] = public_one_way(REFUSAL_SENDS, pause_s=RETRY_PAUSE_S)[1]
        res["bcast"] = public_broadcasts(BCASTS)[0]
        res["bcastlat"] = public_broadcast_latency(BCAST_LATENCY)
    finally:
        q.StopQvxFW()
        q.JoinQvxFW()
    return res


def measure_python():
    res = {}
    rt = percentiles(round_trips(python_threads_round_trip(ROUND_TRIPS)))
    res["rt"], res["rt99"] = rt
    res["oneway"] = queue_one_way(ONE_WAY)
    res["bcastlat"] = simplequeue_fanout_latency(BCAST_LATENCY)
    try:
        pk = pykka_figures()
    except ImportError:
        pk = {}
    res.update({"pykka_" + k: v for k, v in pk.items()})
    return res


_measured = {}


def child(flag):
    env = dict(os.environ, PYTHONPATH=PKG_ROOT)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), flag], env=env, capture_output=True,
                         text=True, timeout=600, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def measured(key, side):
    """One figure: the median over ROUNDS_CHILD rounds, each side in a fresh interpreter per round,
    the sides alternating (made once for all figures)."""
    if not _measured:
        ours, py = [], []
        load = [os.getloadavg()[0]]
        for _ in range(ROUNDS_CHILD):
            ours.append(child("--measure"))
            py.append(child("--measure-py"))
            load.append(os.getloadavg()[0])
        print(f"bench_public_api: load average {min(load):.2f}..{max(load):.2f} over {ROUNDS_CHILD} rounds",
              flush=True)
        refused = [r["refused"] for r in ours]
        print(f"bench_public_api: public tasks: refused sends per {REFUSAL_SENDS} sent back to back (each sent "
              f"again after {RETRY_PAUSE_S * 1000:g} ms): {statistics.median(refused):g} (rounds: "
              f"{', '.join(map(str, refused))}); queue.Queue and Pykka tell: 0 (unbounded queues)", flush=True)
        for k in ours[0]:
            v = [r[k] for r in ours]
            _measured[("ours", k)] = [statistics.median(x[i] for x in v) for i in range(2)] if isinstance(v[0], list) \
                else statistics.median(v)
        for k in py[0]:
            _measured[("py", k)] = statistics.median(r[k] for r in py)
    if side == "pair":  # the in-task figures measure both sides in the same interpreter
        return _measured[("ours", key[0])][key[1]]
    v = _measured.get(key)
    if v is None:
        raise RuntimeError(f"no figure {key} (is Pykka installed?)")
    return v


if __name__ != "__main__":
    for key, name in [("freq", "public call: GetDefaultRunPhaseFrequencyMS() vs a Python method"),
                      ("avail", "public call: IsFwAvailable() (framework running) vs a Python method"),
                      ("ctask", "public call in a task: GetCTask() vs threading.current_thread()"),
                      ("ctask_local", "public call in a task: GetCTask() vs a threading.local read"),
                      ("errfree", "public call in a task: IsCurTaskErrorFree() vs a Python method"),
                      ("avail_task", "public call in a task: IsFwAvailable() vs a Python method"),
                      ("sendcpu", f"public call in a task: SendMessage, sender's CPU per message ({SENDS}) vs "
                                  "queue.Queue.put")]:
        figure(name, lambda key=key: measured((key, 0), "pair"), lambda key=key: measured((key, 1), "pair"))
    for ours, py, name in [
            ("rt", "rt", f"public tasks: round trip p50 ({ROUND_TRIPS}) vs two threads with two SimpleQueues"),
            ("rt99", "rt99", f"public tasks: round trip p99 ({ROUND_TRIPS}) vs two threads with two SimpleQueues"),
            ("rt", "pykka_rt", f"public tasks: round trip p50 ({ROUND_TRIPS}) vs Pykka ask"),
            ("oneway", "oneway", f"public tasks: one-way burst, per message ({ONE_WAY}) vs queue.Queue"),
            ("oneway", "pykka_oneway", f"public tasks: one-way burst, per message ({ONE_WAY}) vs Pykka tell"),
            ("oneway_big", "pykka_oneway_big", f"public tasks: one-way burst with a 1 MB payload, per message "
                                               f"({ONE_WAY_BIG}) vs Pykka tell"),
            ("oneway_noq", "oneway", f"public tasks: one-way burst from a task without a queue of its own, per "
                                     f"message ({ONE_WAY}) vs queue.Queue"),
            ("bcast", "pykka_bcast", f"public tasks: broadcast to {RECEIVERS}, per broadcast ({BCASTS}) vs Pykka "
                                     "ActorRegistry.broadcast"),
            ("bcastlat", "bcastlat", f"public tasks: one broadcast until all {RECEIVERS} have it, p50 "
                                     f"({BCAST_LATENCY}) vs a put into {RECEIVERS} SimpleQueues"),
            ("bcastlat", "pykka_bcastlat", f"public tasks: one broadcast until all {RECEIVERS} have it, p50 "
                                           f"({BCAST_LATENCY}) vs Pykka ActorRegistry.broadcast")]:
        figure(name, lambda k=ours: measured(("ours", k), None), lambda k=py: measured(("py", k), None))

if __name__ == "__main__" and sys.argv[1:2] == ["--measure"]:
    print(json.dumps(measure_ours()), flush=True)

if __name__ == "__main__" and sys.argv[1:2] == ["--measure-py"]:
    print(json.dumps(measure_python()), flush=True)
