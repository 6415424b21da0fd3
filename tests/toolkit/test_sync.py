"""The toolkit's waits and locks: the GIL is released only to block, waits on the main
thread answer signals, timed waits keep time, wake-ups are not lost, takes exclude."""
import faulthandler
import functools
import json
import math
import os
import signal
import threading
import time

import pytest

import helpers
from rvtest import sync_probe as sp

LONG = 30.0  # a wait that must be satisfied long before this


@pytest.fixture(autouse=True)
def watchdog():
    """A wait that wrongly keeps the GIL stalls every Python-level timeout: this one needs
    no GIL and ends the process with the threads' tracebacks."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def spin_until(cond):
    """Runs Python code (so needs the GIL) until cond() holds."""
    while not cond():
        pass


def start(target, *args):
    th = threading.Thread(target=target, args=args, daemon=True)
    th.start()
    return th


# -- waits that block: what the waiter waits on, and how the other thread satisfies it.

def event_case():
    ev = sp.Event()
    return ev, (lambda timeout: ev.wait(timeout)), ev.set


def turnstile_case(cls=sp.Turnstile):
    ts = cls()
    return ts, (lambda timeout: ts.take_turn(1, timeout)), (lambda: ts.take_turn(0, 0))


def word_turnstile_case():
    return turnstile_case(sp.WordTurnstile)


def timed_take_case():
    mx = sp.TimedMutex()
    held, go = threading.Event(), threading.Event()
    holder = start(mx.hold_while, lambda: (held.set(), go.wait()))
    held.wait()

    def release():
        go.set()
        holder.join()

    return mx, mx.pass_through, release


WAITS = [pytest.param(event_case, id="event"), pytest.param(turnstile_case, id="predicate"),
         pytest.param(word_turnstile_case, id="wake-word"),
         pytest.param(timed_take_case, id="timed-take")]


@pytest.mark.parametrize("case", WAITS)
@pytest.mark.parametrize("timeout", [None, LONG], ids=["untimed", "timed"])
def test_other_threads_run_python_code_while_one_waits(case, timeout):
    obj, wait, satisfy = case()
    ran = []

    def other():
        spin_until(lambda: obj.waiters == 1)  # only once the waiter gave up the GIL
        ran.append(sum(range(10000)))
        satisfy()

    th = start(other)
    assert wait(timeout) is True
    th.join()
    assert ran == [49995000] and obj.waiters == 0


@pytest.mark.parametrize("mutex", [sp.Mutex, sp.RecursiveMutex])
def test_blocked_take_lets_the_holder_run_python_code(mutex):
    mx = mutex()
    holding = threading.Event()

    def holder():
        def body():
            holding.set()
            spin_until(lambda: mx.entering == 1)  # the main thread is blocked in the take
            return "held"

        assert mx.run_locked(body) == "held"

    th = start(holder)
    holding.wait()
    assert mx.run_locked(lambda: "taken") == "taken"
    th.join()


def test_recursive_take_reenters_on_the_same_thread():
    mx = sp.RecursiveMutex()
    assert mx.run_locked(lambda: mx.run_locked(lambda: 7)) == 7


@pytest.mark.parametrize("mutex", [sp.Mutex, sp.RecursiveMutex])
def test_take_gives_mutual_exclusion_under_contention(mutex):
    mx = mutex()
    state = {"n": 0, "inside": 0, "overlap": 0}

    def critical():
        state["inside"] += 1
        if state["inside"] != 1:
            state["overlap"] += 1
        n = state["n"]
        time.sleep(0)  # gives the GIL away inside the critical section
        state["n"] = n + 1
        state["inside"] -= 1

    def worker():
        for _ in range(300):
            mx.run_locked(critical)

    ths = [start(worker) for _ in range(8)]
    for th in ths:
        th.join()
    assert state == {"n": 2400, "inside": 0, "overlap": 0}


# -- signals on the main thread

@pytest.fixture
def sigint_handler():
    """Installs a SIGINT handler for the test (the default one unless replaced)."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield lambda h: signal.signal(signal.SIGINT, h)
    signal.signal(signal.SIGINT, old)


def interrupt_main_when(cond):
    def run():
        spin_until(cond)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    return start(run)


class Stop(Exception):
    pass


def raise_stop(signum, frame):
    raise Stop(signum)


@pytest.mark.parametrize("case", WAITS)
@pytest.mark.parametrize("timeout", [None, 600.0], ids=["untimed", "timed"])
@pytest.mark.parametrize("handler, error", [(None, KeyboardInterrupt), (raise_stop, Stop)],
                         ids=["default", "raising"])
def test_raising_signal_handler_ends_a_wait_on_the_main_thread(sigint_handler, case, timeout, handler, error):
    if handler:
        sigint_handler(handler)
    obj, wait, satisfy = case()
    th = interrupt_main_when(lambda: obj.waiters == 1)
    t0 = time.monotonic()
    with pytest.raises(error):
        wait(timeout)
    assert time.monotonic() - t0 < 10.0
    th.join()
    # nothing was consumed, no lock is left held: the wait works as before
    assert obj.waiters == 0
    assert wait(0) is False
    satisfy()
    assert wait(0) is True


@pytest.mark.parametrize("case", WAITS)
def test_returning_signal_handler_lets_the_wait_go_on(sigint_handler, case):
    handled = threading.Event()
    sigint_handler(lambda signum, frame: handled.set())
    obj, wait, satisfy = case()
    th = interrupt_main_when(lambda: obj.waiters == 1)

    def satisfy_after_handler():
        handled.wait()
        satisfy()

    th2 = start(satisfy_after_handler)
    assert wait(None) is True
    th.join()
    th2.join()


@pytest.mark.parametrize("seconds", [0.005, 0.05], ids=["under-a-slice", "over-a-slice"])
def test_a_timed_wait_runs_the_signal_handlers_before_it_answers(sigint_handler, seconds):
    calls = []
    sigint_handler(lambda signum, frame: calls.append(signum))
    assert sp.short_wait_with_pending_signal(seconds) == (False, False)
    assert calls == [signal.SIGINT]
    sigint_handler(raise_stop)
    with pytest.raises(Stop):
        sp.short_wait_with_pending_signal(seconds)


# -- timed waits

def on_thread(where, fn):
    if where == "main":
        return fn()
    out = []
    th = start(lambda: out.append(fn()))
    th.join()
    return out[0]


@pytest.mark.parametrize("where", ["main", "worker"])
@pytest.mark.parametrize("case", WAITS)
def test_timed_wait_keeps_time_and_reports_the_outcome(where, case):
    _, wait, satisfy = case()

    def timed():
        t0 = time.monotonic()
        r = wait(0.25)
        return r, time.monotonic() - t0

    r, took = on_thread(where, timed)
    assert r is False and 0.25 <= took < 3.0
    r, took = on_thread(where, lambda: (wait(0), 0))
    assert r is False
    satisfy()
    assert on_thread(where, lambda: wait(LONG)) is True


def test_event_set_clear_and_negative_timeout_waits_forever():
    ev = sp.Event()
    assert not ev.is_set() and ev.wait(0) is False
    ev.set()
    assert ev.is_set() and ev.wait(0) is True and ev.wait(-1) is True and ev.wait(None) is True
    ev.clear()
    assert not ev.is_set() and ev.wait(0.01) is False
    th = start(lambda: (spin_until(lambda: ev.waiters == 1), ev.set()))
    assert ev.wait(-1) is True
    th.join()


@pytest.mark.parametrize("timeout, forever, remaining", [
    (None, True, math.inf),
    (-1, True, math.inf),
    (-0.5, True, math.inf),
    (1e300, True, math.inf),
    (0, False, 0.0),
    (5, False, 5.0),
    (2.5, False, 2.5),
])
def test_deadline_from_timeout(timeout, forever, remaining):
    f, left = sp.deadline(timeout)
    assert f is forever
    assert left == remaining if remaining in (0.0, math.inf) else remaining - 1.0 < left <= remaining


@pytest.mark.parametrize("timeout, error", [(math.nan, ValueError), ("1", TypeError)])
def test_deadline_refuses_non_numbers(timeout, error):
    with pytest.raises(error):
        sp.deadline(timeout)


# -- no lost wake-ups

def test_event_ping_pong_loses_no_wake_up():
    ping, pong = sp.Event(), sp.Event()
    rounds = 5000

    def player(mine, other):
        for _ in range(rounds):
            assert mine.wait(LONG)
            mine.clear()
            other.set()

    th = start(player, pong, ping)
    ping.set()
    player(ping, pong)  # the main thread plays too (sliced waits)
    th.join()
    assert ping.is_set() and not pong.is_set()


@pytest.mark.parametrize("cls", [sp.Turnstile, sp.WordTurnstile], ids=["condition", "wake-word"])
def test_counting_handoff_over_many_threads_loses_no_wake_up(cls):
    ts = cls()
    n, rounds = 5, 1500
    failed = []

    def player(i):
        for r in range(rounds):
            if not ts.take_turn(r * n + i, LONG):
                failed.append((i, r))
                return

    ths = [start(player, i) for i in range(1, n)]
    player(0)  # the main thread is one of the players
    for th in ths:
        th.join()
    assert failed == [] and ts.count == n * rounds


# -- fast paths keep the GIL

@pytest.mark.parametrize("op, kept", [("take", True), ("event", True), ("release", False)])
def test_uncontended_take_and_set_event_keep_the_gil(op, kept):
    counter = [0]
    running = threading.Event()
    stop = []

    def bump():
        running.set()
        while not stop:
            counter[0] += 1

    th = start(bump)
    running.wait()
    try:
        assert sp.gil_kept(op, counter, 200) is kept
    finally:
        stop.append(1)
        th.join()


@pytest.mark.parametrize("span", [0.0002, 0.0005, 0.001, 0.002])
def test_daemon_threads_whose_waits_end_at_exit_do_not_abort_the_process(span):
    """Daemon threads whose engine waits end while the interpreter finalises never take the
    GIL back: the interpreter exits normally (the host would otherwise end them inside the
    wait's release of the GIL and the process would abort)."""
    from helpers import run_snippet
    run_snippet(f"""
        import threading
        from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import lockresb
        # modules whose clean-up makes the finalisation take a while
        import asyncio, decimal, email, http.server, json, unittest, xml.dom.minidom
        started = threading.Event()
        for i in range(8):
            def wait(sem=lockresb._PySemaphore(0), span={span} + i * 0.001):
                started.set()
                sem.acquire(True, span)
            threading.Thread(target=wait, daemon=True).start()
        started.wait()
    """)


def test_engine_threads_park_once_the_exit_gate_has_closed():
    """The exit hook's gate, closed while the framework runs (no shutdown: the snippet leaves with
    os._exit): the closing answers at once although task threads keep calling into the engine,
    wait in it or wait in application code. After it, a task that wakes in application code runs
    it until its next public call, where it parks (nothing is logged); a task whose engine wait ends
    parks there (its calls no longer return); the main thread goes on."""
    from helpers import PKG_ROOT, TEST_PKG_ROOT, run_snippet
    out = run_snippet("""
        import os, sys, threading, time
        import quarvex as q
        from rvtest import sync_probe as sp

        woke, logged = threading.Event(), threading.Event()
        running = threading.Barrier(4)
        awake, returns = [], []

        class Late(q.XTask):
            def RunXTask(self):
                running.wait(10)
                woke.wait()
                awake.append(1)
                q.LogInfo("logged after the gate")
                logged.set()
                return q.EExecutionCmdID.STOP

        class Busy(q.XTask):
            def RunXTask(self):
                running.wait(10)
                while True:
                    q.IsFwAvailable()
                    time.sleep(0.0005)

        class Waiter(q.XTask):
            def RunXTask(self):
                running.wait(10)
                while True:
                    returns.append(q.JoinTasks([late.taskUID], 0.05))

        assert q.StartQvxFW() is True
        late = Late()
        assert all(t.Start() for t in (late, Busy(), Waiter()))
        running.wait(10)
        print("gate", sp.close_exit_gate(10.0), sp.engine_threads_running())
        before = len(returns)
        woke.set()
        print("logged", logged.wait(1), awake, len(returns) == before)
        q.LogInfo("the main thread goes on")
        sys.stdout.flush()
        os._exit(0)
    """, pythonpath=os.pathsep.join([TEST_PKG_ROOT, PKG_ROOT]))
    lines = out.splitlines()
    assert "gate True 0" in lines and "logged False [1] True" in lines, out
    assert "logged after the gate" not in out and "the main thread goes on" in out, out


# The kernel's table of futex sleepers of the process (prctl; Linux 6.16 and later) asked and
# chosen from a snippet; `many` engine threads are more than the kernel sizes the table for by
# itself (at most 4 buckets per CPU).
SLEEPER_TABLE = """
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    def buckets():
        return libc.prctl(78, 2, 0, 0, 0)  # -1: the kernel keeps no such table
    def choose(n):
        assert libc.prctl(78, 1, n, 0, 0) == 0, ctypes.get_errno()
    if buckets() < 0:
        print("no table")
        sys.exit()
    many = 8 * os.cpu_count() + 1
"""
# What runs beside `many` waiting engine threads, and the table it must find then.
SLEEPER_CASES = {
    "the kernel's default": ("", "table >= many"),
    "an application's larger table is kept": ("choose(big)", "table == big"),
    "the shared table is kept": ("choose(0)", "table == 0"),
    # the child's table has the kernel's default size again, and is grown as the parent's was
    "a forked child": ("sp.hold_engine_threads(many); sp.release_engine_threads(); child = os.fork()",
                       "table >= many"),
}


@pytest.mark.parametrize("case", SLEEPER_CASES)
def test_many_engine_threads_grow_the_kernels_sleeper_table(case):
    """Each futex wake walks the sleepers of its bucket: beside many waiting engine threads the
    table grows to at least one bucket per engine thread (a power of two), unless the process
    chose a larger one or the shared table."""
    from helpers import PKG_ROOT, TEST_PKG_ROOT, run_snippet
    before, want = SLEEPER_CASES[case]
    out = run_snippet(SLEEPER_TABLE + """
    from rvtest import sync_probe as sp
    big, child = 1 << 16, None
    BEFORE
    sp.hold_engine_threads(many)
    table = buckets()
    sp.release_engine_threads()
    os.write(1, f"{WANT} {table == 0 or table & (table - 1) == 0}\\n".encode())
    if child == 0:
        os._exit(0)
    if child:
        os.waitpid(child, 0)
    """.replace("BEFORE", before).replace("WANT", want), pythonpath=os.pathsep.join([TEST_PKG_ROOT, PKG_ROOT]))
    if out.strip() == "no table":
        pytest.skip("the kernel keeps no futex table per process")
    assert out.split() == ["True", "True"] * (2 if case == "a forked child" else 1), out


def test_task_threads_grow_the_kernels_sleeper_table():
    """Idle application tasks, each waiting on its own thread, grow the table as engine threads."""
    from helpers import run_snippet
    out = run_snippet(SLEEPER_TABLE + """
    import quarvex as q

    class Idle(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = 600000
            super().__init__(cfg)

        def RunXTask(self):
            return q.EExecutionCmdID.CONTINUE

    assert q.StartQvxFW(["--fw_log_level", "error"]) is True
    tasks = [Idle() for _ in range(many)]
    assert all(t.Start() for t in tasks)
    table = buckets()
    for t in tasks:
        t.Stop()
    for t in tasks:
        t.Join(10.0)
    q.StopQvxFW()
    q.JoinQvxFW()
    print("table", table >= many, many)
    """, timeout=120)
    if out.strip() == "no table":
        pytest.skip("the kernel keeps no futex table per process")
    assert "table True" in out, out


# The stop of `n` running tasks (a third idle on a blocking queue, a third cyclic at 10 ms, a third
# busy in their run phase) beside an application thread that loops on a C call keeping the GIL
# for 100 ms (ctypes.PyDLL keeps it): prints the join's answer, the stop's wall time and the
# threads left.
STOP_BESIDE_HOLDER = """
    import ctypes, json, threading, time
    import quarvex as q

    libc = ctypes.PyDLL(None)
    holding, done = threading.Event(), threading.Event()

    def holder():
        while not done.is_set():
            libc.usleep(100000)
            holding.set()

    class Idle(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
            super().__init__(cfg)

        def ProcessExternalMessage(self, msg, *args):
            return q.EExecutionCmdID.CONTINUE

    class Cyclic(q.XTask):
        def __init__(self, busy):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = 10
            super().__init__(cfg)
            self.busy = busy

        def RunXTask(self):
            if self.busy:
                sum(range(20000))
            return q.EExecutionCmdID.CONTINUE

    assert q.StartQvxFW(["--fw_log_level", "error"]) is True
    tasks = [Idle() if i % 3 == 0 else Cyclic(i % 3 == 2) for i in range(N)]
    assert all(t.Start() is True for t in tasks)
    th = threading.Thread(target=holder, daemon=True)
    th.start()
    assert holding.wait(30.0)
    t0 = time.monotonic()
    stopped = q.StopQvxFW()
    joined = q.JoinQvxFW()
    wall = time.monotonic() - t0
    done.set()
    th.join(30.0)
    print("RESULT " + json.dumps(dict(stopped=stopped, joined=joined, wall=wall, left=threading.active_count() - 1,
                                      ended=all(t.isTerminated for t in tasks))))
"""


@pytest.mark.parametrize("n", [
    300,
    pytest.param(3000, marks=[pytest.mark.slow, pytest.mark.skipif(helpers.SANITIZED, reason=helpers.PLAIN_RUN_ONLY)]),
])
def test_stop_of_running_tasks_beside_a_thread_keeping_the_gil_in_a_c_call(n):
    """Behind a thread that takes the GIL back again and again for a long C call, the capped GIL
    turns moved one per hold and the stop outlived the shutdown's bound (30 s, the join False);
    the turns widen while they stall, so the stop ends as plain threads' would."""
    out = helpers.run_snippet(STOP_BESIDE_HOLDER.replace("N)", f"{n})"), timeout=55)
    got = json.loads(out.split("RESULT ", 1)[1])
    assert got["stopped"] is True and got["joined"] is True and got["ended"] and got["left"] == 0, out
    assert got["wall"] < 15.0, out


def counting():
    return sp.engine_threads_running()


class Counting:
    def __call__(self):
        return counting()


class EngineSubclass(sp.EngineCallable):
    pass


class PythonCallOnEngine(sp.EngineCallable):
    def __call__(self):
        return counting()


def shadowed_engine_call():
    e = sp.EngineCallable()
    e.__call__ = counting  # a call runs the class's own
    return e


# What call_app is given, and whether that is code written in Python (the thread leaves the
# engine's count while it runs) or the engine's (it stays counted).
CALLABLES = {
    "function": (lambda: counting, True),
    "method": (lambda: Counting().__call__, True),
    "callable instance": (Counting, True),
    "engine class, __call__ in Python": (PythonCallOnEngine, True),
    "partial of a function": (lambda: functools.partial(counting), True),
    "partial of a callable instance": (lambda: functools.partial(Counting()), True),
    "engine function": (lambda: sp.engine_threads_running, False),
    "engine method": (lambda: sp.EngineCallable().__call__, False),
    "engine callable": (sp.EngineCallable, False),
    "engine callable's subclass": (EngineSubclass, False),
    "engine callable, __call__ on the instance": (shadowed_engine_call, False),
    "partial of an engine function": (lambda: functools.partial(sp.engine_threads_running), False),
}


@pytest.mark.parametrize("kind", CALLABLES)
def test_call_app_counts_only_python_code_as_application_code(kind):
    make, python = CALLABLES[kind]
    before, during = sp.count_around_call_app(make())
    assert during == (before - 1 if python else before), kind


class CountingHolder:
    """What a public object forwards to, asked by name (a test double): each member it is asked for
    answers the engine threads running then (a method when it is called)."""
    METHODS = {"SelfCheck", "SendMessage"}

    def __getattr__(self, name):
        if name in self.METHODS:
            return lambda *args_, **kwargs_: counting()
        return counting()


def public_over_holder(cls, attr, *args):
    """An instance of the public class `cls` whose holder `attr` is a CountingHolder."""
    obj = cls.__new__(cls)
    if args:
        cls.__init__(obj, *args)
    object.__setattr__(obj, attr, CountingHolder())
    return obj


COUNTS = []  # the engine threads running at each record of a counting object, for counted()


@functools.cache
def counting_config_class():
    """A subclass of the configuration a task's taskConfig answers: not the engine's own class, so
    the engine reads its members by name; its validity and text record the engine threads running
    when they are read (in `counts`)."""
    from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt

    class CountingConfig(_XTaskConfExt):
        counts = COUNTS

        @property
        def isValid(self):
            self.counts.append(counting())
            return True

        def ToString(self):
            self.counts.append(counting())
            return ""

    return CountingConfig


class CountingText(str):
    """A text whose conversion to str records the engine threads running then."""

    def __str__(self):
        counting_config_class().counts.append(counting())
        return str.__str__(self)


class CountingValue:
    """A value held by an engine object: its hash, text, comparison, the attributes read from it
    (each a function that answers None) and, when `released`, its release record the engine
    threads running then."""

    def __init__(self, released=False):
        self.released = released

    def _record(self, result):
        COUNTS.append(counting())
        return result

    def __hash__(self):
        return self._record(0)

    def __repr__(self):
        return self._record("v")

    __str__ = __repr__

    def __eq__(self, other):
        return self._record(True)

    def __del__(self):
        if self.released:
            self._record(None)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self._record(lambda *args_, **kwargs_: None)


def record(result=None):
    """Records the engine threads running now; answers `result`."""
    COUNTS.append(counting())
    return result


@functools.cache
def counting_agent_class(main):
    """A subclass of an rc task's agent (the main task's when `main`): not the engine's own class,
    so the engine reads its members by name; those it reads record the engine threads running."""
    from redovurava._qrte._duv.fwssys.fwmt import rctaskdeputy as rd

    class CountingAgent(rd._RCMTAgent if main else rd._RCTAgent):
        isRunning = property(lambda self: record(False))
        _RcIsDetachedFromFW = lambda self: record(True)  # the phases answer STOP then
        _ToString = lambda self: record("")
        ToString = lambda self: record("")
        SelfCheck = lambda self: record(True)

    return CountingAgent


def rc_agent_base():
    from redovurava._qrte._duv.fwssys.fwmt.rctaskdeputy import _RCTAgentBase
    return _RCTAgentBase


def counting_agent(main=False):
    """An agent of a CountingAgent class whose mirror and scenario fields are CountingValues."""
    cls = counting_agent_class(main)
    agent = cls.__new__(cls)
    for field in ("rctm", "cbc"):
        object.__setattr__(agent, f"_RCTAgentBase__{field}", CountingValue())
    return agent


@functools.cache
def counting_comm_task_class():
    """An rc message task whose task uid records the engine threads running when it is read."""
    import quarvex as q
    return type("CountingCommTask", (q.IRCCommTask,), {"taskUID": property(lambda self: record(0))})


def counted(call):
    """What the first record of a counting object (CountingConfig, CountingText, CountingValue, a
    CountingAgent's member...) in `call` counted."""
    del COUNTS[:]
    call()
    return COUNTS[0]


def public_objects():
    import quarvex as q
    from redovurava._qrte._duv.fwssys.fwcore.lc import lcxphase
    from redovurava._qrte._duv.fwssys.fwmt import rctaskdeputy
    from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt
    from redovurava._qrte._rfwg import gwimplac
    return {
        "task": lambda: public_over_holder(q.XTask, "_XTask__a"),
        "rte config": lambda: public_over_holder(q.RteConfig, "_RteConfig__i"),
        "task error": lambda: public_over_holder(gwimplac._XTaskError, "_XTaskError__te", None),
        "task exception": lambda: public_over_holder(gwimplac._XTskXcp, "_XTskXcp__bxcp", "x"),
        "process exception": lambda: public_over_holder(gwimplac._PTException, "_PTException__xcp", None),
        "task config": counting_config_class(),  # what a task's taskConfig answers, as a subclass
        "own task config": _XTaskConfExt,
        "profile": lambda: q.XTaskConfig()._XTaskConfig__impl.CloneProfile(),  # the engine configuration's clone
        "compound uid": lambda: q.CompoundTUID(CountingValue(), 1),  # what taskCompoundUID answers
        "compound uid of a released value": lambda: q.CompoundTUID(CountingValue(released=True), 1),
        "lifecycle failure": lambda: lcxphase._LcFailureIFImpl(CountingValue(), "m", 1),  # GetLcFailure's
        "rc task profile": lambda: rctaskdeputy._RCTaskProfile(CountingValue()),  # _RcTaskProfile's
        "rc agent": counting_agent,  # what CreateRCTA answers, as a subclass
        "rc main agent": lambda: counting_agent(main=True),
    }


# A member of a public object that application code calls, and what it is.
PUBLIC_MEMBERS = {
    "task state query": ("task", lambda t: t.isRunning),
    "task uid": ("task", lambda t: t.taskUID),
    "task forwarded property": ("task", lambda t: t.taskName),
    "task operation": ("task", lambda t: t.SelfCheck()),
    "task send": ("task", lambda t: t.SendMessage(1)),
    "rte config query": ("rte config", lambda r: r.isSubSystemMessagingDisabled),
    "task error property": ("task error", lambda e: e.message),
    "task exception property": ("task exception", lambda x: x.uniqueID),
    "process exception property": ("process exception", lambda x: x.message),
    "task config construction": ("own task config", lambda c: counted(lambda: type(c)(counting_config_class()()))),
    "task config subclass construction": ("task config", lambda c: counted(lambda: type(c)(c))),
    "task config clone": ("task config", lambda c: counted(c.CloneProfile)),
    "task config assignment": ("own task config", lambda c: counted(lambda: c._AssignProfile(counting_config_class()()))),
    "task config text (the base's member)": ("task config", lambda c: counted(lambda: str(c))),
    "task config setter (the base's member)": ("own task config", lambda c: counted(lambda: setattr(c, "aliasName", CountingText("a")))),
    "profile assignment": ("profile", lambda p: counted(lambda: p._AssignProfile(counting_config_class()()))),
    "profile setter": ("profile", lambda p: counted(lambda: setattr(p, "_aliasName", CountingText("a")))),
    "compound uid hash": ("compound uid", lambda c: counted(lambda: hash(c))),
    "compound uid text": ("compound uid", lambda c: counted(lambda: repr(c))),
    "compound uid comparison": ("compound uid", lambda c: counted(lambda: c == type(c)(CountingValue(), 1))),
    "compound uid construction": ("compound uid of a released value", lambda c: counted(lambda: c.__init__(0, 0))),
    "lifecycle failure text": ("lifecycle failure", lambda f: counted(lambda: str(f))),
    "rc task profile query": ("rc task profile", lambda p: counted(lambda: p.aliasName)),
    "rc task profile text": ("rc task profile", lambda p: counted(lambda: str(p))),
    "rc agent construction": ("rc agent", lambda a: counted(lambda: type(a)(None, CountingValue()))),  # reports it
    "rc agent text": ("rc agent", lambda a: counted(lambda: str(a))),
    "rc agent base text": ("rc agent", lambda a: counted(lambda: rc_agent_base()._ToString(a))),
    "rc agent phase": ("rc agent", lambda a: counted(a.RunXTask)),
    "rc agent teardown phase": ("rc agent", lambda a: counted(a.TearDownXTask)),
    "rc agent message phase": ("rc agent", lambda a: counted(lambda: a.ProcessExternalMessage(None))),
    "rc agent rc message phase": ("rc agent", lambda a: counted(lambda: a._RcProcExtMsg(None))),
    "rc agent send": ("rc agent", lambda a: counted(lambda: a._RcSendMsg(counting_comm_task_class()()))),
    "rc agent query": ("rc agent", lambda a: counted(a._RcIsRunning)),
    "rc agent operation": ("rc agent", lambda a: counted(a._RcSelfCheck)),
    "rc agent clean-up": ("rc agent", lambda a: counted(a._CleanUp)),
    "rc main agent construction": ("rc main agent", lambda a: counted(lambda: type(a)(None, CountingValue()))),
    "rc main agent text": ("rc main agent", lambda a: counted(lambda: str(a))),
    "rc main agent phase": ("rc main agent", lambda a: counted(a.RunXTask)),
}


@pytest.mark.parametrize("member", PUBLIC_MEMBERS)
def test_a_public_member_called_from_application_code_counts_as_engine_code(member):
    """Application code on an engine thread is out of the engine's count; a member of a public object
    that it calls counts the thread again while the member runs."""
    kind, use = PUBLIC_MEMBERS[member]
    obj = public_objects()[kind]()
    before, inside = sp.count_around_call_app(lambda: use(obj))
    assert inside == before, member


# A payload whose class serialises it itself (the engine's switch for such payloads turned on by
# the snippet): BLOCKS names the hook that blocks; send_custom hands the message made by the
# calling task's send, with the payload, down the send's relays to the dispatcher.
CUSTOM_PAYLOAD = """
        import pickle
        from redovurava._qrte._duv.fwssys.assys import ssyscommons
        from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgchiefimpl import _XMsgChiefImpl
        from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload
        from redovurava._qrte._duv.fwssys.fwmt.utask.apptask import _AppTask

        ssyscommons._IsCustomPayloadSerDesEnabled = lambda: True

        class Custom(_CorePayload):
            isCustomMarshalingRequired = property(lambda self: True)

            @staticmethod
            def SerializePayload(p):
                if BLOCKS == "serialiser":
                    block()
                return pickle.dumps({"k": 1})

            @staticmethod
            def DeserializePayload(b):
                if BLOCKS == "deserialiser":
                    block()
                return _CorePayload(pickle.loads(b))

        def send_custom(rcv_uid):
            # The message the calling task's send makes, carrying the payload down the relays.
            msg, sender = _XMsgChiefImpl._XMsgChiefImpl__ProcSendRequest(1, rcvID_=rcv_uid)
            msg.AttachPayload(Custom({"k": 1}))
            return _AppTask._SendXMsg(sender, msg)
"""


@pytest.mark.parametrize("where", ["run phase", "message callback", "message callback on the instance",
                                   "message callable instance on the instance", "rc run callback",
                                   "rc run callable instance", "rc message callback", "rc message partial",
                                   "rc phased instance", "payload serialiser", "payload deserialiser",
                                   "log reader's console write"])
def test_exit_gate_closes_at_once_while_a_task_blocks_in_application_code(where, tmp_path):
    """A task blocked in its own code (its run phase; its message callback, the class's function or
    one the instance holds, a callable instance among them; an rc task's run or message callback,
    a callable instance or a partial of a function, or its phased instance's run phase; a custom
    payload's serialiser in the sender, its deserialiser in the receiver), or the log reader's
    thread blocked in the write of a replaced standard output, is not running engine code: the
    exit gate closes at once."""
    from helpers import PKG_ROOT, TEST_PKG_ROOT, run_snippet
    out = run_snippet(f"""
        import functools, os, sys, threading
        import quarvex as q
        from rvtest import sync_probe as sp

        WHERE = {where!r}
        BLOCKS = WHERE.split()[-1]
        LOG_FILE = {str(tmp_path / "log.txt")!r}
        entered, never = threading.Event(), threading.Event()

        def block(*_):
            entered.set()
            never.wait()

        class Blocker:
            def __call__(self, *args_):
                block()

        blocker = functools.partial(block) if WHERE.endswith("partial") else Blocker() if "callable" in WHERE else block
{CUSTOM_PAYLOAD}
        class Stuck(q.XTask):
            def RunXTask(self):
                block()

            def ProcessExternalMessage(self, xmsg_):
                if not WHERE.startswith("payload"):
                    block()

        class Phased(q.IPhasedXF):
            def RunPhase(self, *args_, **kwargs_):
                block()

        class Sender(q.XTask):
            def RunXTask(self):
                if WHERE.startswith("payload"):
                    send_custom(stuck.taskUID)
                else:
                    self.SendMessage(stuck, 1)
                return q.EExecutionCmdID.STOP

        if WHERE.startswith("log "):  # the log reader's service runs (for its file sink)
            q.RtePolicyConfigure(q.ERtePolicyID.eEnableLogRDFileSink, fwrdFileSinkPath_=LOG_FILE)
        assert q.StartQvxFW() is True
        out = sys.stdout
        messages = "message" in WHERE or "payload" in WHERE
        if WHERE.startswith("log "):
            class Blocking:
                def write(self, s):
                    block()

            sys.stdout = Blocking()
            q.LogWarning("written by the log reader's thread")
        elif WHERE.startswith("rc "):
            # rctInst_, aliasn_, cbRun_, cbSetup_, cbTeardown_, cbProcExtMsg_, cbProcIntMsg_, cbPhXFInst_,
            # bSTask_, bMsgTask_, bBlockingExtQ_, bGenericParam_, runFreq_
            stuck = q.CreateRCTA(False, q.IRCCommTask() if messages else q.IRCTask(), None,
                                 blocker if WHERE.startswith("rc run") else None, None, None,
                                 blocker if messages else None, None,
                                 Phased() if WHERE == "rc phased instance" else None,
                                 False, messages, messages, False, 0)
        else:
            cfg = q.XTaskConfig()
            cfg.isExternalQueueBlocking = messages
            stuck = Stuck(cfg)
            if WHERE.endswith("instance"):
                stuck.ProcessExternalMessage = blocker
        if not WHERE.startswith("log "):
            assert stuck.Start() is True
        if messages:
            assert Sender().Start() is True
        assert entered.wait(10)
        print("gate", sp.close_exit_gate(5.0), file=out)
        out.flush()
        os._exit(0)
    """, pythonpath=os.pathsep.join([TEST_PKG_ROOT, PKG_ROOT]))
    assert "gate True" in out.splitlines(), out


# What a task's run phase keeps calling on its own task object or a public class, by the task's
# alias name.
LOOPED_MEMBERS = {
    "send": "self.SendMessage(sink, 1)",
    "self_check": "self.SelfCheck()",
    "state_query": "self.isRunning",
    "property": "self.taskName",
    "payload": "q.XPayload({'k': 1})",
}


def test_the_exit_parks_tasks_that_keep_calling_their_public_members():
    """The script ends (with its own status) while the framework runs and tasks keep calling public
    members in their run phases, ignoring the stop: the exit gate closes at once, and each such task
    parks at its next public call after it (none of them returns), so the finalisation never runs
    beside engine code; the process exits with the script's status, no fatal error."""
    import subprocess
    import sys
    import textwrap

    from helpers import PKG_ROOT, TEST_PKG_ROOT, child_env, communicate_or_abort
    code = textwrap.dedent(f"""
        import atexit, sys, threading, time
        MEMBERS = {LOOPED_MEMBERS!r}
        go = {{n: threading.Event() for n in MEMBERS}}
        returned = {{n: threading.Event() for n in MEMBERS}}
        marks = {{}}

        def after_gate():  # registered before the engine loads: runs after its exit gate closed
            from rvtest import sync_probe as sp
            took = time.monotonic() - marks["gate"]
            for ev in go.values():
                ev.set()
            end = time.monotonic() + 0.5
            back = [n for n, ev in returned.items() if ev.wait(max(0.0, end - time.monotonic()))]
            print("after gate", sp.exit_gate_closed(), took < 1.5, back, flush=True)

        atexit.register(after_gate)
        import quarvex as q
        from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcwatchimpl

        atexit.register(lambda: marks.setdefault("gate", time.monotonic()))  # runs before the gate
        # the shutdown gives up on the tasks that ignore its stop sooner
        for k in ("REQUEST", "PHASE", "PHASE_FWC"):
            setattr(lcwatchimpl._LcMonitorImpl, f"_LcMonitorImpl__PER_SHUTDOWN_{{k}}_WAIT_TIMESPAN_MS", 100)
        looping = threading.Barrier(len(MEMBERS) + 1)
        pace = threading.Event()  # never set: a short pause between two calls

        class Loop(q.XTask):
            def RunXTask(self):
                name = self.aliasName
                use = MEMBERS[name]
                looping.wait(10)
                while True:
                    late = go[name].is_set()
                    eval(use)
                    if late:
                        returned[name].set()
                    pace.wait(0.001)

        class Sink(q.XTask):
            def ProcessExternalMessage(self, xmsg_):
                return q.EExecutionCmdID.CONTINUE

        assert q.StartQvxFW() is True
        cfg = q.XTaskConfig()
        cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
        sink = Sink(cfg)
        assert sink.Start() is True
        for name in MEMBERS:
            cfg = q.XTaskConfig()
            cfg.aliasName = name
            assert Loop(cfg).Start() is True
        looping.wait(10)
        sys.exit(3)
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], env=child_env(os.pathsep.join([TEST_PKG_ROOT, PKG_ROOT])),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err, hung = communicate_or_abort(proc, 60)
    assert not hung and proc.returncode == 3, (proc.returncode, out, err)
    assert "after gate True True []" in out.splitlines(), (out, err)
    assert "Fatal Python error" not in err, err
