"""Applications with child processes, each run through `quarvex` alone in a fresh interpreter by
tests/fwmp/test_child_apps.py:

    python childapps.py NAME METHOD [JSON-ARGS]

NAME is a function of this module, METHOD the start method of the children. A failed check
ends the interpreter at once with exit code 1 and the traceback on stderr. A scenario that
returns has passed; it prints one JSON line (the pids of the children it started, under
"pids", and what else it returned in a dict) and the interpreter must end with exit code 0 and
an empty stderr (no resource-tracker warning). Every scenario ends with the framework joined, no thread but the main one left, and
no shared-memory block of this process in /dev/shm. The targets live here too, so that spawned
children find them."""
import json
import multiprocessing
import os
import signal
import sys
import threading
import time
import traceback


class Unprintable(Exception):
    """An exception that no report can print: its __str__ and __repr__ raise."""

    def __str__(self):
        raise RuntimeError("no str")

    def __repr__(self):
        raise RuntimeError("no repr")


def raise_unprintable():
    raise Unprintable("hidden")


class TwoArgs(Exception):
    """An exception whose __init__ needs two arguments: its pickle (the args alone) does not rebuild it."""

    def __init__(self, text, extra):
        super().__init__(text)
        self.extra = extra


class NotRebuilt:
    """A result whose pickle does not rebuild it (the __init__ it names needs two arguments)."""

    def __init__(self, a, b):
        self.a, self.b = a, b

    def __reduce__(self):
        return NotRebuilt, (self.a,)


def raise_kind(kind):
    if kind == "rebuildable":
        raise KeyError("k")
    if kind == "two_args":
        raise TwoArgs("two", 2)
    xcp = ValueError("v")
    xcp.lock = threading.Lock()  # an attribute that cannot be pickled
    raise xcp


def give_not_rebuilt():
    return NotRebuilt(1, 2)


def give_large():
    return b"x" * 100000


def exit_zero():
    sys.exit(0)


def give_small():
    return "ok"


def sleep_then(seconds):
    time.sleep(seconds)
    return "slept"


LINK_MODULE = "redovurava._qrte._duv.fwssys.fwmp.xprocesslink"


class Finalised:
    """Cyclic garbage whose finaliser leaves a mark in a file."""

    def __init__(self, path):
        self.path, self.me = path, self

    def __del__(self):
        with open(self.path, "w") as f:
            f.write("finalised")


def report_child_side(mark_path):
    """What the child's side of the exchange loaded; leaves cyclic garbage that must still be
    finalised before the child ends."""
    Finalised(mark_path)
    link = sys.modules[LINK_MODULE]
    return {"link_class": "_XProcessLink" in vars(link),
            "lc_client": "redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient" in sys.modules,
            "ppid": os.getppid()}


def wait_for_path(path, seconds):
    """Ends once `path` exists (within `seconds`)."""
    end = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.02)
    return "released"


def ready_then_sleep(ready_path, seconds):
    """Tells the parent that it runs (a file at `ready_path`), then sleeps."""
    open(ready_path, "w").close()
    time.sleep(seconds)
    return "slept"


def ignore_sigterm(seconds, ready_path):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    open(ready_path, "w").close()  # tells the parent that SIGTERM is ignored from now on
    time.sleep(seconds)
    return "outlived"


def framework_calls(try_start):
    """The framework-level calls of a child, and a start when `try_start`."""
    import quarvex as q

    got = [q.IsFwAvailable(), q.StopQvxFW(), q.JoinQvxFW(), q.StopQvxFW(), q.JoinQvxFW()]
    return got + [q.StartQvxFW()] if try_start else got


# ---------------------------------------------------------------------------------------------


def blocks_left():
    return sorted(n for n in os.listdir("/dev/shm") if n.startswith("qrtet_%d_" % os.getpid()))


def proc_state(pid):
    """The kernel's state letter of process `pid` ("Z" for a zombie), None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def finish(q, joined_ok=True):
    """Stops and joins the framework; checks that no engine thread and no block is left."""
    q.StopQvxFW()
    assert q.JoinQvxFW() is joined_ok
    assert wait_for(lambda: threading.active_count() == 1, 10), threading.enumerate()
    assert blocks_left() == [], blocks_left()


def start_fw(q):
    assert q.StartQvxFW() is True


# ---------------------------------------------------------------------------------------------


def unprintable_exception(q):
    """A child's exception whose __str__ and __repr__ raise: the report names its class, the
    lifecycle stays failure free."""
    start_fw(q)
    p = q.XProcess(raise_unprintable)
    assert p.Start() is True
    assert p.Join(30.0) is True
    assert (p.isFailed, p.xprocessExitCode) == (True, 55), (p.isFailed, p.xprocessExitCode)
    assert "Unprintable" in str(p.xprocessException)
    pid = p.xprocessPID
    assert q.IsLcFailureFree() is True
    finish(q)
    return [pid]


def exception_kinds(q):
    """Every exception a child raises comes back: itself where its image rebuilds, else wrapped
    with its text and class; a result whose image does not rebuild fails the child with 47."""
    start_fw(q)
    rows = {}
    for kind in ("rebuildable", "two_args", "unpicklable_attr", "result_not_rebuilt"):
        p = (q.XProcess(give_not_rebuilt, kind) if kind == "result_not_rebuilt" else q.XProcess(raise_kind, kind))
        assert p.Start(*(() if kind == "result_not_rebuilt" else (kind,))) is True and p.Join(30.0) is True, kind
        x = p.xprocessException
        row = {"pid": p.xprocessPID, "code": p.xprocessExitCode, "failed": p.isFailed,
               "data": repr(p.xprocessSuppliedData), "xcp": None}
        if x is not None:
            row["xcp"] = [x.isWrappedException, x.code, x.message is not None]
            if x.isWrappedException:
                assert isinstance(x, q.IPTWrappedException) and x.IsReasonType(x.reasonType), kind
                row["reason"] = [x.reason, x.reasonType.__name__]
            else:
                row["reason"] = [repr(x.reason), type(x.reason).__name__]
        rows[kind] = row
    assert q.IsLcFailureFree() is True
    finish(q)
    return {"pids": [r["pid"] for r in rows.values()], "rows": rows}


def failed_never_zero(q):
    """Without exception tracking: children whose result is over the size bound, or whose
    target exits with 0, are failed and never report exit code 0."""
    q.RtePolicyConfigure([q.ERtePolicyID.eDisableExceptionTrackingOfChildProcesses])
    start_fw(q)
    kids = [(q.XProcess(give_large, maxSDSize_=1000), 47) for _ in range(4)] + [(q.XProcess(exit_zero), 54)]
    for p, _ in kids:
        assert p.Start() is True
    rows = []
    for p, want in kids:
        assert p.Join(30.0) is True
        rows.append((p.isFailed, p.xprocessExitCode, want))
    assert all(failed and code == want for failed, code, want in rows), rows
    pids = [p.xprocessPID for p, _ in kids]
    finish(q)
    return pids


def running_at_failure(q):
    """A child still running when the lifecycle fails: it is detached at the shutdown and its
    block is gone after the join and after the child's end."""
    start_fw(q)
    release = "/tmp/childapps_%d_release" % os.getpid()
    p = q.XProcess(wait_for_path)
    assert p.Start(release, 60) is True
    pid = p.xprocessPID
    assert blocks_left() != []
    q.LogFatal("the application gives up")
    assert q.JoinQvxFW() is False
    assert p.isAttachedToFW is False
    assert blocks_left() == [], blocks_left()
    assert proc_state(pid) not in (None, "Z"), "the detach must not end the child"
    open(release, "w").close()
    assert wait_for(lambda: proc_state(pid) in (None, "Z"), 20), "child did not end"
    os.unlink(release)
    assert blocks_left() == [], blocks_left()
    assert wait_for(lambda: threading.active_count() == 1, 10), threading.enumerate()
    # the ended child is no child of the platform's set: the engine's exit reaps it
    return [pid]


def detached_at_exit(q):
    """Children still running at the framework's stop are detached (their results lost, exit
    code 51) and keep running: one for 60 s, one that ends after the join (not reaped by then). The
    application's own child, started after the join, still runs when the script returns. Pids: the
    long child's, the short one's, the own child's; the test checks the exit."""
    start_fw(q)
    release = "/tmp/childapps_%d_release" % os.getpid()
    ready = "/tmp/childapps_%d_ready" % os.getpid()
    p, short = q.XProcess(ready_then_sleep), q.XProcess(wait_for_path)
    assert p.Start(ready, 60) is True and short.Start(release, 60) is True
    pid = p.xprocessPID
    # the long child runs before the stop (a spawned child takes a while to start)
    assert wait_for(lambda: os.path.exists(ready), 60), "the child did not start"
    os.unlink(ready)
    finish(q)
    for c in (p, short):
        got = (c.isAttachedToFW, c.xprocessExitCode, c.xprocessSuppliedData, c.xprocessException)
        assert got == (False, 51, None, None), got
        assert "exit code: 51:DetachedFromFW" in str(c), str(c)
    assert proc_state(pid) not in (None, "Z"), "the detach must not end the child"
    own = multiprocessing.Process(target=sleep_then, args=(2,))
    own.start()
    open(release, "w").close()
    # a zombie until reaped (a forkserver's child is reaped by the server)
    assert wait_for(lambda: proc_state(short.xprocessPID) in (None, "Z"), 20), proc_state(short.xprocessPID)
    os.unlink(release)
    return [pid, short.xprocessPID, own.pid]


def terminate(q):
    """Terminate answers true only once the child has ended, killing a child that ignores
    SIGTERM after the grace period; the ended child is reaped at once."""
    start_fw(q)
    rows, pids = [], []
    ready = "/tmp/childapps_%d_ready" % os.getpid()
    for target, args, by_signal in [(ignore_sigterm, (60, ready), -signal.SIGKILL),
                                    (sleep_then, (60,), -signal.SIGTERM)]:
        p = q.XProcess(target)
        assert p.Start(*args) is True
        pid = p.xprocessPID
        pids.append(pid)
        if target is ignore_sigterm:
            assert wait_for(lambda: os.path.exists(ready), 60), "the child did not get ready"
            os.unlink(ready)
        t0 = time.monotonic()
        ok = p.Terminate()
        took = time.monotonic() - t0
        rows.append((target.__name__, ok, proc_state(pid), p.isTerminatedByCmd, p.xprocessExitCode, took < 5))
        assert rows[-1] == (target.__name__, True, None, True, by_signal, True), rows
        assert p.Terminate() is False and p.Join(1.0) is True
    done = q.XProcess(give_small)
    assert done.Start() is True and done.Join(30.0) is True
    pids.append(done.xprocessPID)
    assert done.Terminate() is False  # the agent's end was recorded: nothing left to terminate
    finish(q)
    return pids


def joined_reaped(q, children=20):
    """Every child whose join answered true is reaped and its platform process closed (out of the
    platform's table of children) right after, while the framework still runs, and by the
    framework's join at the latest."""
    start_fw(q)
    pids = []
    for i in range(children):
        p = q.XProcess(give_small)
        assert p.Start() is True and p.Join(30.0) is True and p.isDone, (i, p.xprocessExitCode)
        pids.append(p.xprocessPID)

    def left():
        known = {c.pid for c in multiprocessing.process._children}
        return [(pid, proc_state(pid)) for pid in pids if pid in known or proc_state(pid) is not None]

    assert wait_for(lambda: left() == [], 10), left()
    finish(q)
    assert left() == [], left()
    return pids


def child_side(q):
    """A spawned or forkserver child loads the exchange's modules and not the connection's side;
    the forkserver's server imports them once (the application's preload entries kept); the
    garbage of a spawned child's target is still finalised before the child ends."""
    method = multiprocessing.get_start_method()
    if method == "forkserver":
        multiprocessing.set_forkserver_preload(["__main__", "json"])
    start_fw(q)
    pids, mark = [], "/tmp/childapps_%d_finalised" % os.getpid()
    for _ in range(2):
        p = q.XProcess(report_child_side)
        assert p.Start(mark) is True and p.Join(30.0) is True and p.isDone, (p.xprocessExitCode, p.xprocessException)
        pids.append(p.xprocessPID)
        got = p.xprocessSuppliedData
        if method == "spawn":  # fork and forkserver children end without the interpreter's exit
            assert open(mark).read() == "finalised"
            os.unlink(mark)
        if method == "fork":
            assert got["link_class"] and got["lc_client"], got
            continue
        assert (got["link_class"], got["lc_client"]) == (False, False), got
        if method == "forkserver":
            import multiprocessing.forkserver as fs

            assert fs._forkserver._preload_modules == ["__main__", "json", LINK_MODULE]
            with open("/proc/%d/maps" % got["ppid"]) as f:
                assert "libredovurava" in f.read(), "the forkserver did not import the child side"
    finish(q)
    return pids


def child_fw_calls(q):
    """No framework runs in a child, also not in one forked from the running framework: there
    IsFwAvailable, StopQvxFW and JoinQvxFW answer false, and a forked child's start is refused
    (it would start over the parent's framework); the parent's framework runs on."""
    start_fw(q)
    forked = multiprocessing.get_start_method() == "fork"
    p = q.XProcess(framework_calls)
    assert p.Start(forked) is True
    assert p.Join(30.0) is True
    assert p.xprocessSuppliedData == [False] * (6 if forked else 5), p.xprocessSuppliedData
    assert (q.IsFwAvailable(), q.IsLcFailureFree()) == (True, True)
    pid = p.xprocessPID
    finish(q)
    return [pid]


def contended_locks():
    """In the child: a fresh platform lock and semaphore of the engine, each taken by a second
    thread while the first holds it (the wait makes the lock's wait state), then given back;
    and the framework-level calls (no framework runs in a child)."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import lockresb

    got = []
    for lock in (lockresb._PyRLock(), lockresb._PySemaphore(1)):
        assert lock.acquire()
        waiting = threading.Thread(target=lambda lock=lock: got.append(lock.acquire(timeout=20) and not lock.release()))
        waiting.start()
        assert wait_for(lambda lock=lock: lock._waiters == 1, 20), "the second take does not wait"
        lock.release()
        waiting.join(30)
        assert not waiting.is_alive()
    return got + [framework_calls(False)]


def forked_beside_idle_tasks(q, n=200):
    """A child started while `n` idle message-driven tasks wait on their queues takes and waits
    for engine locks of its own (none of the parent's waits is in its way), and its framework
    calls answer as in any child; the parent's tasks then stop and join."""
    start_fw(q)

    class Idle(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueBlocking = True
            super().__init__(cfg)

        def ProcessExternalMessage(self, xmsg_, *callback_):
            return True

    tasks = [Idle() for _ in range(n)]
    assert [t.Start() for t in tasks].count(True) == n
    p = q.XProcess(contended_locks)
    assert p.Start() is True and p.Join(60.0) is True and p.isDone, (p.xprocessExitCode, p.xprocessException)
    assert p.xprocessSuppliedData == [True, True, [False] * 5], p.xprocessSuppliedData
    assert [t.Stop() for t in tasks].count(True) == n
    assert [t.Join(30.0) for t in tasks].count(True) == n
    pid = p.xprocessPID
    finish(q)
    return [pid]


def threads_start(q, rounds, sanitized, threads=4, per_thread=3):
    """Children started from several threads at once: every one of them ends.

    `sanitized`: the run is against the sanitized engine. Under the sanitizer's runtime a thread
    that ends gives its allocation caches back under the allocator's own locks, and this
    toolchain's runtime takes none of them around a fork: a child forked at that moment waits on
    such a lock for good. There every starter ends only once all of them have started their
    children."""
    start_fw(q)
    pids, hung = [], []
    for r in range(rounds):
        started, lock = [], threading.Lock()
        go, all_started = threading.Barrier(threads), threading.Barrier(threads)

        def starter():
            go.wait(30)
            mine = []
            for _ in range(per_thread):  # tokens are made while other threads fork
                mine.append(q.XProcess(give_small))
                assert mine[-1].Start() is True
            with lock:
                started.extend(mine)
            if sanitized:
                all_started.wait(60)

        ts = [threading.Thread(target=starter) for _ in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(60)
        assert len(started) == threads * per_thread
        for p in started:
            pids.append(p.xprocessPID)
            if not (p.Join(20.0) and p.isDone):
                hung.append((r, p.xprocessPID))
                p.Terminate()  # ends a hung child, so that the application can still exit
    assert hung == [], hung
    finish(q)
    return pids


def slow_end_reads():
    """Slows the platform's read of a forkserver child's end by 20 ms: a fixture that widens the
    moment in which two askers of one child could both come to that read. The slowed read is
    compiled as the platform's own code (under its file name): it stands for the platform's read."""
    import multiprocessing.forkserver as fs
    src = "def read_signed(fd, _read=read_signed, _sleep=sleep):\n    _sleep(0.02)\n    return _read(fd)\n"
    ns = {"read_signed": fs.read_signed, "sleep": time.sleep}
    exec(compile(src, fs.__file__, "exec"), ns)
    fs.read_signed = ns["read_signed"]


def exit_codes_asked_from_several_threads(q, children=6, starters=4, askers=2):
    """Children that end while other threads start children and ask their state: each one's exit
    code is its own. The platform's process objects read a forkserver child's end from a pipe
    without a lock of their own, and the platform's start asks every child it knows of: two askers
    at once would record exit code 255 for the child."""
    slow_end_reads()
    q.RtePolicyConfigure([q.ERtePolicyID.eDisableExceptionTrackingOfChildProcesses])  # the platform's exit code counts
    start_fw(q)
    kids = [q.XProcess(give_large, maxSDSize_=1000) for _ in range(children * starters)]
    stop = threading.Event()

    def ask():
        while not stop.is_set():
            for p in kids:
                p.isRunning, p.isDone, p.xprocessExitCode

    def start(mine):
        for p in mine:  # spread out: the starts go on while the first children end
            assert p.Start() is True
            time.sleep(0.01)

    threads = [threading.Thread(target=ask) for _ in range(askers)]
    threads += [threading.Thread(target=start, args=(kids[i::starters],)) for i in range(starters)]
    for t in threads:
        t.start()
    try:
        for t in threads[askers:]:
            t.join(60)
        joined = [p.Join(30.0) for p in kids]
    finally:
        stop.set()
        for t in threads:
            t.join(30)
    rows = [(j, p.isFailed, p.xprocessExitCode) for j, p in zip(joined, kids)]
    assert rows == [(True, True, 47)] * len(kids), rows
    pids = [p.xprocessPID for p in kids]
    finish(q)
    return pids


def own_children_beside_the_engines(q, rounds, own_threads=2, engine_threads=2):
    """The application's own children, started and joined from threads, and its own asks of the
    platform (active_children() in a loop, each child it lists asked whether it runs), while other
    threads start and join the engine's children: no ask of the application raises, and every
    engine child is joined done with its result. The platform's close of a child empties the
    child's handle before it takes the child out of its list, which active_children() walks and
    polls: a child of the engine in that list, closed by the engine meanwhile, made the walk raise
    AttributeError (or the listed child's is_alive() raise ValueError). The platform's reads of a
    child's end are slowed (slow_end_reads): a walk takes long enough for the engine to close a
    child it listed."""
    slow_end_reads()
    start_fw(q)
    stop = threading.Event()
    errors, rows, pids, own_pids = [], [], [], []

    def own():
        while not stop.is_set():
            try:
                p = multiprocessing.Process(target=give_small)
                p.start()
                own_pids.append(p.pid)
                p.join(30)
            except Exception as e:
                errors.append(repr(e))

    def ask():
        while not stop.is_set():
            try:
                for p in multiprocessing.active_children():
                    p.is_alive()
            except Exception as e:
                errors.append(repr(e))

    def engine():
        for _ in range(rounds):
            p = q.XProcess(give_small)
            ok = p.Start() is True and p.Join(30.0) is True
            rows.append((ok, p.isDone, p.xprocessExitCode, p.xprocessSuppliedData, (p.xprocessPID or 0) > 0))
            pids.append(p.xprocessPID)

    engines = [threading.Thread(target=engine) for _ in range(engine_threads)]
    others = [threading.Thread(target=own) for _ in range(own_threads)] + [threading.Thread(target=ask)]
    for t in others + engines:
        t.start()
    try:
        for t in engines:
            t.join(60)
        assert not [t for t in engines if t.is_alive()], "the engine's starts and joins did not end"
    finally:
        stop.set()
        for t in others:
            t.join(60)
    assert not [t for t in others if t.is_alive()], "the application's own starts or asks did not end"
    assert errors == [], errors[:5]
    assert all(own_pids), own_pids  # a pid of its own (the platform's read of it was not another's)
    right = (True, True, 0, "ok", True)  # joined, done, exit code, result, a pid of its own
    assert rows == [right] * (rounds * engine_threads), [r for r in rows if r != right][:5]
    finish(q)
    return pids + own_pids


def raise_signal_in(cls, name, signum, nth=1):
    """Has the platform's method `name` of `cls` raise signal `signum` where its `nth` call on the
    main thread begins, until the returned undo is called. The stand-in is compiled as the
    platform's own code (under its file name): only the handler it runs is the application's."""
    src = ("def stand_in(self, *args, _orig=orig, _calls=[], **kwargs):\n"
           "    if len(_calls) < nth and current_thread() is main_thread():\n"
           "        _calls.append(True)\n"
           "        if len(_calls) == nth:\n"
           "            raise_signal(signum)\n"
           "    return _orig(self, *args, **kwargs)\n")
    orig = getattr(cls, name)
    ns = dict(orig=orig, current_thread=threading.current_thread, main_thread=threading.main_thread,
              raise_signal=signal.raise_signal, signum=signum, nth=nth)
    exec(compile(src, sys.modules[cls.__module__].__file__, "exec"), ns)
    setattr(cls, name, ns["stand_in"])
    return lambda: setattr(cls, name, orig)


def handled_inside(cls, name, handler, action, nth=1):
    """Runs `action()` with `handler` installed for SIGUSR1 and the platform's method `name` of
    `cls` raising it where its `nth` call on the main thread begins (raise_signal_in); answers
    what `action()` answered."""
    signal.signal(signal.SIGUSR1, handler)
    undo = raise_signal_in(cls, name, signal.SIGUSR1, nth)
    try:
        return action()
    finally:
        undo()


def platform_popen(polls=False):
    """The platform's process opener of the current start method (`polls`: the one whose poll()
    reads the child's end, which spawn inherits from fork)."""
    import multiprocessing.popen_fork as pf
    import multiprocessing.popen_forkserver as pfs
    import multiprocessing.popen_spawn_posix as pss
    method = multiprocessing.get_start_method()
    if polls:
        return pfs.Popen if method == "forkserver" else pf.Popen
    return {"fork": pf.Popen, "forkserver": pfs.Popen, "spawn": pss.Popen}[method]


def handler_inside_the_platforms_calls(q):
    """Signal handlers of the application that run inside the platform's calls the engine makes on
    the main thread, and use children there:
    - inside a child's start (its launch, within the engine's guards of starts and token
      operations), a handler makes, starts and joins a child of its own;
    - inside the platform's ask of one child (the main thread's join of it), a handler waits for
      another thread's ask of another child.
    Each goes on, for what the main thread's call claimed is no lock: the handler's own start and
    token operations go into it, and another thread's ask of another child is not kept waiting.
    Every child joins with its result."""
    start_fw(q)
    got, kids = {}, []

    def start_own(signum, frame):
        c = q.XProcess(give_small)
        kids.append(c)
        got["own start"] = c.Start()
        got["own join"] = c.Join(30.0)

    a = q.XProcess(sleep_then)
    got["start"] = handled_inside(platform_popen(), "_launch", start_own, lambda: a.Start(0.5))
    b = q.XProcess(sleep_then)
    assert b.Start(0.5) is True
    kids += [a, b]

    def ask_b():
        got["other running"] = b.isRunning
        got["other joined"] = b.Join(30.0)

    def wait_for_ask(signum, frame):
        t = threading.Thread(target=ask_b)
        t.start()
        t.join(15)
        got["other in time"] = not t.is_alive()

    got["join"] = handled_inside(platform_popen(polls=True), "poll", wait_for_ask, lambda: a.Join(30.0))
    want = dict.fromkeys(["own start", "own join", "start", "other running", "other joined", "other in time",
                          "join"], True)
    assert got == want, got
    assert [c.isDone for c in kids] == [True] * 3, [c.isDone for c in kids]
    pids = [c.xprocessPID for c in kids]
    finish(q)
    return pids


def handler_inside_a_token_operation(q):
    """A signal handler of the application that runs inside the platform's resource tracker (its
    lock held, which is not reentrant) while the main thread makes a child's token: the handler's
    own child is refused with a report, as is the start of another made before, and the join of an
    ended child answers at once with its token removed once the main thread's operation ends;
    nothing waits for itself, and the child made by the main thread starts and joins."""
    import multiprocessing.resource_tracker as rt
    start_fw(q)
    ended, waiting = q.XProcess(give_small), q.XProcess(give_small)  # (the tracker runs from here)
    assert ended.Start() is True and wait_for(lambda: not ended.isRunning, 30)
    got = {}

    def in_tracker(signum, frame):
        c = q.XProcess(give_small)
        got["own start"] = c.Start()
        got["other start"] = waiting.Start()
        got["join"] = ended.Join(10.0)

    a = handled_inside(rt.ResourceTracker, "_check_alive", in_tracker, lambda: q.XProcess(sleep_then))
    assert got == {"own start": False, "other start": False, "join": True}, got
    assert a.Start(0.01) is True and a.Join(30.0) is True and a.isDone
    pids = [ended.xprocessPID, a.xprocessPID]
    finish(q)
    return pids


def handler_joins_a_child_its_thread_is_asking(q):
    """A signal handler of the application that runs inside the platform's poll of a child, made
    within the main thread's evaluation of that child (its join's state query, in the child's
    turn), joins that child with no limit, alone and beside another child. The child's end is
    recorded by the evaluation under way alone, so the join answers at once (False, or the child
    left unjoined, with a warning) instead of waiting for itself, and the other child is joined.
    Then the main thread's join goes on and sees the child's end."""
    assert q.StartQvxFW(["--fw_log_level", "warning"]) is True  # its warnings shown
    asked, other = q.XProcess(sleep_then), q.XProcess(sleep_then)
    assert asked.Start(1.0) is True and other.Start(0.2) is True
    got = {}

    def join_inside(signum, frame):
        left = []
        got["own join"] = asked.Join()
        got["joined"] = q.JoinProcesses([asked.xprocessPID, other.xprocessPID], unjoinedList=left)
        got["left"] = len(left)
        got["other done"] = other.isDone

    # the join's first poll is its look before it claims the child's turn, the second one is made
    # in the turn
    got["join"] = handled_inside(platform_popen(polls=True), "poll", join_inside, lambda: asked.Join(30.0), nth=2)
    assert got == {"own join": False, "joined": 1, "left": 1, "other done": True, "join": True}, got
    assert asked.isDone
    pids = [asked.xprocessPID, other.xprocessPID]
    finish(q)
    return pids


def handler_inside_a_token_operation_joins_an_ending_child(q, signal_dir):
    """A signal handler of the application that runs inside the platform's resource tracker while
    the main thread makes a child's token (within the fork guard) lets another child end and joins
    it: the process manager's evaluation of that child, in the child's turn, removes its token,
    and that removal is left to the end of the main thread's operation instead of waiting for it,
    so the handler's join is not kept waiting for the child's turn. The token is removed once the
    main thread's operation ends."""
    import multiprocessing.resource_tracker as rt
    start_fw(q)
    release = os.path.join(signal_dir, "release")
    ending = q.XProcess(wait_for_path)
    assert ending.Start(release, 30.0) is True
    got = {}

    def end_and_join(signum, frame):
        open(release, "w").close()
        got["gone"] = wait_for(lambda: proc_state(ending.xprocessPID) in (None, "Z"), 30)
        time.sleep(0.2)  # gives the process manager's 40 ms cycle time to evaluate the ended child
        got["join"] = ending.Join(10.0)
        got["done"] = ending.isDone

    made = handled_inside(rt.ResourceTracker, "_check_alive", end_and_join, lambda: q.XProcess(give_small))
    assert got == {"gone": True, "join": True, "done": True}, got
    assert made.Start() is True and made.Join(30.0) is True and made.isDone
    pids = [ending.xprocessPID, made.xprocessPID]
    finish(q)
    return pids


def handler_asks_a_child_another_thread_starts(q, inside):
    """A signal handler of the application that runs inside the platform's code the main thread's
    engine call runs within the engine's guards (`inside`: "launch", a child's launch within the
    guard of starts; "tracker", the resource tracker during a child's token creation, within the
    fork guard) asks about a child that another thread is starting meanwhile, which waits for that
    guard: the handler's queries and its join answer what is recorded before that start (not
    started: the join answers True at once) instead of waiting for it, and both go on once the
    handler has returned."""
    import multiprocessing.resource_tracker as rt
    start_fw(q)
    first = q.XProcess(give_small)  # (the tracker runs from here)
    assert first.Start() is True and first.Join(30.0) is True
    other = q.XProcess(give_small)
    got, threads = {}, []

    def start_other():
        got["other start"] = other.Start()

    def ask_other(signum, frame):
        t = threading.Thread(target=start_other)
        t.start()
        threads.append(t)
        time.sleep(0.2)  # gives the other start time to reach the guard the main thread holds
        got["other running"] = other.isRunning
        got["other join"] = other.Join(5.0)

    where = (platform_popen(), "_launch") if inside == "launch" else (rt.ResourceTracker, "_check_alive")
    made = []

    def make_and_start():  # the token is made at the construction, the child launched at its start
        made.append(q.XProcess(give_small))
        return made[0].Start()

    got["start"] = handled_inside(*where, ask_other, make_and_start)
    made = made[0]
    for t in threads:
        t.join(30)
    assert got == {"other running": False, "other join": True, "start": True, "other start": True}, got
    assert made.Join(30.0) is True and other.Join(30.0) is True and made.isDone and other.isDone
    pids = [first.xprocessPID, made.xprocessPID, other.xprocessPID]
    finish(q)
    return pids


def main(argv):
    name, method = argv[1], argv[2]
    kwargs = json.loads(argv[3]) if len(argv) > 3 else {}
    multiprocessing.set_start_method(method)
    import quarvex

    try:
        got = globals()[name](quarvex, **kwargs)
    except BaseException:
        # a failed check leaves the framework running: end at once instead of waiting for it
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)
    res = got if isinstance(got, dict) else {"pids": got}  # a dict: the pids and what the test checks
    print(json.dumps(dict(res, pid=os.getpid(), returned=time.monotonic())), flush=True)


if __name__ == "__main__":
    main(sys.argv)
