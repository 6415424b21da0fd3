"""Side-by-side benchmarks: each bench_*.py file registers rows with `row`; bench/run.py
times them and prints one table.

A row times one statement of ours and the Python (or standard-library) statement it
replaces, with the same setup and names, in the same run. Each figure is the best of
several rounds of a timeit loop, reported per call.
"""
import os
import sys

# The built package tree (the Makefile exports RV_PKG_ROOT; a plain run uses build/pkg).
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PKG_ROOT = os.environ.get("RV_PKG_ROOT", os.path.join(_ROOT, "build", "pkg"))
if PKG_ROOT not in sys.path:
    sys.path.insert(0, PKG_ROOT)
# The test doubles that benchmarks share with the tests (tests/lcproxykit.py).
_TESTS = os.path.join(_ROOT, "tests")
if _TESTS not in sys.path:
    sys.path.append(_TESTS)


def one_cycle_task(q):
    """The task the start benchmarks time and count, through the public package `q`: a
    quarvex.XTask subclass whose single-cycle run phase returns at once (no setup, teardown or
    queue), and a maker of its configuration."""

    class Task(q.XTask):
        def RunXTask(self):
            return False  # one cycle: the task ends after it

    def config():
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 0
        return cfg

    return Task, config


def start_idle_tasks(q, n, tasks):
    """Starts `n` idle application tasks through the public package `q` (a cyclic run phase of
    ten minutes and no external queue: they wait, take no message and no broadcast), each added to
    the list `tasks` once made; stop them with stop_tasks. A task that does not start fails the run."""

    class Idle(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = 600000
            super().__init__(cfg)

        def RunXTask(self):
            return q.EExecutionCmdID.CONTINUE

    for _ in range(n):
        tasks.append(Idle())
        if not tasks[-1].Start():
            raise RuntimeError(f"idle task {len(tasks)} did not start")


def stop_tasks(tasks):
    """Asks every task of `tasks` to stop, then joins each."""
    for t in tasks:
        t.Stop()
    for t in tasks:
        t.Join(10.0)


def rss_kib():
    """The resident set size of this process in KiB (0 where /proc does not tell)."""
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def thread_switches():
    """The context switches (voluntary and not) of each thread of this process so far, by thread
    id, from /proc/self/task/*/status (a thread that ends while it is read is left out)."""
    got = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/status", encoding="ascii") as f:
                got[int(tid)] = sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        except (OSError, ValueError):
            pass
    return got


def thread_stacks():
    """The thread stacks of this process now, as {start address: KiB resident}: each private
    read-write anonymous mapping of at least 1 MiB whose lower neighbour is a one-page guard
    without access (how the C library lays out a thread's stack; the main thread's stack is
    not among them). Empty where /proc does not tell."""
    stacks, prev, cur = {}, None, None
    try:
        with open("/proc/self/smaps", encoding="ascii", errors="replace") as f:
            lines = f.readlines()
    except OSError:
        return stacks
    for line in lines:
        head = line.split()
        if head and "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
            lo, hi = (int(x, 16) for x in head[0].split("-"))
            vma = (lo, hi, head[1], len(head) > 5)  # a path: not anonymous
            guard = prev and prev[2].startswith("---p") and prev[1] == lo and prev[1] - prev[0] == os.sysconf("SC_PAGE_SIZE")
            cur = lo if (guard and vma[2] == "rw-p" and not vma[3] and hi - lo >= 1 << 20) else None
            prev = vma
        elif cur is not None and line.startswith("Rss:"):
            stacks[cur] = int(line.split()[1])
    return stacks


def idle_task_class(q):
    """A task class of the public package `q` driven by its queue alone (a blocking external
    queue) whose message callback does nothing: idle while no message comes."""

    class Idle(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueBlocking = True
            super().__init__(cfg)

        def ProcessExternalMessage(self, xmsg_, *callback_):
            return True

    return Idle


def quiet_task_class(q):
    """A task class of the public package `q` that takes no messages (no queue, so no broadcast
    reaches it) and runs its run phase once an hour: its thread sleeps between two cycles."""

    class Quiet(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueEnabled = False
            cfg.runPhaseFrequencyMS = 3600 * 1000
            super().__init__(cfg)

        def RunXTask(self, *args, **kwargs):
            return q.EExecutionCmdID.CONTINUE

    return Quiet


def idle_actor_class(pykka):
    """A Pykka threading actor that takes its messages and does nothing with them."""

    class Idle(pykka.ThreadingActor):
        def on_receive(self, message):
            return None

    return Idle


class Row:
    def __init__(self, name, ours, python, setup, names):
        self.name, self.ours, self.python, self.setup, self.names = name, ours, python, setup, names


ROWS = []


def row(name, ours, python, setup="pass", **names):
    """Registers a benchmark row.

    `ours` and `python` are statements (text) timed in a loop; `setup` runs once before
    each loop (text), and the keyword arguments are names visible to all three (the
    objects under test, or a zero-argument callable called as the setup's `fresh()`).
    """
    ROWS.append(Row(name, ours, python, setup, names))


class Figure:
    def __init__(self, name, ours, python):
        self.name, self.ours, self.python = name, ours, python


FIGURES = []


def figure(name, ours, python):
    """Registers a measured figure: `ours` and `python` are zero-argument callables that run
    their own measurement and answer a time in seconds (a latency percentile, a time per
    operation that needs per-operation set-up); they are called once, in the same run."""
    FIGURES.append(Figure(name, ours, python))
