"""End-to-end scenarios of the public package's calls, run in a fresh child process by
test_e2e_public.py through scenarios.py: the calls before the start and after the join answer
neutrally, a second start is refused, a task exception raised by a public call inside a task
reaches the task's code, and the framework's failure shows through the public queries; the public
process class under each start method."""
import os
import sys
import threading
import time

from fwkit import history_has, settle_threads, thread_set, wait_for

FATAL_TEXT = "a fatal error logged on purpose"


def reports():
    from rvtest import report_tap

    return report_tap.start()


def codes_of(records):
    from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    return [(_EFwErrorCode(c) if not isinstance(c, _EFwErrorCode) else c).name
            for _, c, *_ in records if c is not None]


def neutral_answers(q):
    """What the calls answer while no framework runs."""
    out = ["old"]
    return dict(available=q.IsFwAvailable(), stop=q.StopQvxFW(), join=q.JoinQvxFW(),
                join_tasks=(q.JoinTasks(None, 100, unjoinedList=out), out),
                terminate=q.TerminateProcesses(), running=q.IsTaskRunning(501001), ctask=q.GetCTask(),
                start_methods=q.GetDefinedStartMethdsNameList())


NEUTRAL = dict(available=False, stop=False, join=False, join_tasks=(0, []), terminate=0, running=False,
               ctask=None, start_methods=None)


def public_calls(via):
    """Neutral answers before the start; a start and a refused second start (UE_00001); a public
    task whose run phase logs a fatal error through the public call gets the task exception and
    lets it go, which fails the lifecycle; the join answers False; neutral answers afterwards.
    No request fails with UE_00273 on the way."""
    import quarvex as q

    got = reports()
    assert neutral_answers(q) == NEUTRAL
    before = thread_set()
    assert q.StartQvxFW() is True and q.IsFwAvailable() is True and q.IsLcFailureFree() is True
    assert q.StartQvxFW() is False and "UE_00001" in codes_of(got)
    assert q.GetCurrentStartMethodName() in q.GetDefinedStartMethdsNameList()

    caught, ran = [], threading.Event()

    class Fatal(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = 20
            super().__init__(cfg)

        def RunXTask(self):
            try:
                q.LogFatal(FATAL_TEXT)
            except q.ITaskException as e:
                caught.append(e)
                raise
            finally:
                ran.set()
            return q.EExecutionCmdID.CONTINUE

    task = Fatal()
    assert task.Start() is True and ran.wait(10)
    assert len(caught) == 1 and FATAL_TEXT in str(caught[0]), caught
    wait_for(lambda: q.IsLcFailureFree() is False, what="the lifecycle failure")
    assert FATAL_TEXT in str(q.GetLcFailure())
    assert q.JoinQvxFW() is False
    assert history_has("eShutdownPhase", "eShutdownPassed", "eJoinPassed"), "the shutdown and join did not pass"
    assert settle_threads(before) == []
    assert task.isFailed and q.IsLcFailureFree() is False
    assert neutral_answers(q) == NEUTRAL
    assert "UE_00273" not in codes_of(got), codes_of(got)


def _tokens_left():
    return [n for n in os.listdir("/dev/shm") if n.startswith("qrtet_%d_" % os.getpid())]


def public_processes(via, method):
    """The public process class under one start method: a process made before the start answers
    neutrally; on a running framework a child hands its return value back, a raising child's
    exception comes back as the public process exception, a running child is joined with a time
    limit, listed as not joined by JoinProcesses and terminated (a list the process calls refuse
    leaves it running); no token is left."""
    import multiprocessing

    import quarvex as q

    multiprocessing.set_start_method(method)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fwmp"))
    import xprockit as K

    early = q.XProcess(K.give, "early")  # refused: the runtime configuration is not frozen yet
    assert (early.isAttachedToFW, early.Start(1), early.Join(0.1), early.Terminate()) == (False,) * 4
    assert (early.xprocessExitCode, early.xprocessSuppliedData, early.xprocessName) == (None,) * 3

    before = thread_set()
    assert q.StartQvxFW() is True
    assert q.GetCurrentStartMethodName() == method

    p = q.XProcess(K.give, "giver", maxSDSize_=4096)
    assert (p.isAttachedToFW, p.isStarted, p.xprocessAliasName) == (True, False, "giver")
    assert p.Start({"k": [7, "seven"]}) is True and p.xprocessPID > 0
    assert p.Join(30.0) is True
    assert (p.isStarted, p.isRunning, p.isDone, p.isFailed, p.isTerminated, p.isTerminatedByCmd) == (
        True, False, True, False, True, False)
    assert (p.xprocessExitCode, p.xprocessSuppliedData, p.xprocessException) == (0, {"k": [7, "seven"]}, None)
    assert isinstance(p.xprocessExitCodeAsStr, str) and p.xprocessName in str(p)

    r = q.XProcess(K.raise_value_error)
    assert r.Start() is True and r.Join(30.0) is True
    x = r.xprocessException
    assert (r.isFailed, r.xprocessSuppliedData, r.xprocessExitCode) == (True, None, 55)
    assert isinstance(x, q.IPTException) and "ValueError" in str(x.reason) + str(x.message), (x.message, x.reason)

    s = q.XProcess(K.sleep_long)
    assert s.Start() is True and s.Join(200) is False and s.isRunning  # an int limit counts milliseconds
    out = ["old"]
    q.JoinProcesses([s.xprocessPID], 200, unjoinedList=out)
    assert len(out) == 1 and out[0]._xprocessPID == s.xprocessPID, out  # the running child, not joined
    assert s.Terminate() is True and s.isTerminatedByCmd and s.Terminate() is False

    t = q.XProcess(K.sleep_long)
    assert t.Start() is True
    # Lists the process calls refuse, as their help says: an item that is no process id refuses the
    # whole list (the valid id in it is not terminated), and a single id is no list.
    pid = t.xprocessPID
    for procs, answer in (([pid, None], -1), ([pid, "x"], -1), ([t], -1), ([True], -1), (pid, -1)):
        assert q.TerminateProcesses(procs) == answer and q.JoinProcesses(procs, 100) == 0, procs
        assert t.isRunning, procs
    for call, said in ((q.TerminateProcesses, "-1 when procs_ is no iterable (a single id, say) or holds an item"),
                       (q.JoinProcesses, "0 with a report when procs_ is no iterable (a single id, say)")):
        assert said in call.__doc__, call.__doc__
    assert q.TerminateProcesses([pid]) == 1 and t.isTerminatedByCmd

    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before) == []
    assert _tokens_left() == [], _tokens_left()


def current_error_read_elsewhere(via):
    """A task's current error read from the main thread: the task's ITaskError while the task
    holds it (it waits in the step that set it); a non-fatal one is gone once the task's next step
    has begun. A fatal one shows while its step runs; once the task has failed, currentError is
    None and the failure is kept by isFailed and GetLcFailure()."""
    import quarvex as q

    before = thread_set()
    assert q.StartQvxFW() is True

    class Setter(q.XTask):
        def __init__(self, fatal):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = 5
            super().__init__(cfg)
            self.fatal, self.steps = fatal, 0
            self.held, self.go, self.next_step, self.done = (threading.Event() for _ in range(4))

        def RunXTask(self):
            self.steps += 1
            if self.steps == 1:
                (q.SetCurTaskFatalError if self.fatal else q.SetCurTaskError)(f"error fatal={self.fatal}")
                self.held.set()
                self.go.wait(30)
            elif self.steps == 2:
                self.next_step.set()
                self.done.wait(30)
                return q.EExecutionCmdID.STOP
            return q.EExecutionCmdID.CONTINUE

    for fatal in (False, True):
        t = Setter(fatal)
        assert t.Start() is True and t.held.wait(10)
        e = t.currentError
        assert e is not None and (e.message, e.isFatalError) == (f"error fatal={fatal}", fatal), e
        assert t.isErrorFree is False and t.isFatalErrorFree is (not fatal)
        t.go.set()
        if not fatal:
            assert t.next_step.wait(10)
            assert t.currentError is None and t.isErrorFree is True
            t.done.set()
            assert t.Join(10.0) is True and t.isDone
    wait_for(lambda: t.isFailed, what="the task's failure")
    assert t.currentError is None and not t.next_step.is_set()
    assert "error fatal=True" in str(q.GetLcFailure())
    assert q.JoinQvxFW() is False
    assert settle_threads(before) == []


def join_counts_tasks_ended_during_it(via):
    """JoinTasks counts the tasks it waited for that ended during the call: given a task that
    had ended before the call and one that ends while the call waits, it answers 1 and leaves
    nothing unjoined; given tasks that had all ended, 0."""
    import quarvex as q

    before = thread_set()
    assert q.StartQvxFW() is True
    main = threading.get_ident()

    class Task(q.XTask):
        def __init__(self, block):
            super().__init__(q.XTaskConfig())
            self.release, self.armed = threading.Event(), False
            if not block:
                self.release.set()

        @property
        def isDetachedFromFW(self):
            # The join's look at the tasks it waits for, after it chose them, lets this one end.
            if self.armed and threading.get_ident() == main:
                self.release.set()
            return super().isDetachedFromFW

        def RunXTask(self):
            self.release.wait(30)
            return q.EExecutionCmdID.STOP

    ended, waited = Task(False), Task(True)
    assert ended.Start() is True and ended.Join(10.0) is True and ended.isDone
    assert waited.Start() is True and waited.isRunning
    uids, out = [ended.taskUID, waited.taskUID], ["old"]
    waited.armed = True
    assert q.JoinTasks(uids, 10.0, unjoinedList=out) == 1 and out == [], out
    assert waited.release.is_set() and waited.isDone
    assert q.JoinTasks(uids, 1.0, unjoinedList=out) == 0 and out == [], out
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before) == []


def teardown_sends(via):
    """A task sends and broadcasts from its teardown (after its run phase stopped it) to a running
    peer: both are accepted and arrive, nothing is reported; with and without an external queue on
    the sender (the runnable's and the framework thread's send)."""
    import quarvex as q

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    E = q.EExecutionCmdID

    class Peer(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueEnabled, cfg.runPhaseFrequencyMS = True, 10
            super().__init__(cfg)
            self.got, self.arrived = [], threading.Semaphore(0)

        def RunXTask(self):
            return E.CONTINUE

        def ProcessExternalMessage(self, msg):
            self.got.append((msg.msgHeader.msgLabel, msg.msgHeader.isBroadcastMessage))
            self.arrived.release()
            return E.CONTINUE

    class Sender(q.XTask):
        def __init__(self, peer, queued):
            cfg = q.XTaskConfig()
            cfg.isTeardownPhaseEnabled, cfg.isExternalQueueEnabled = True, queued
            super().__init__(cfg)
            self.peer, self.answers = peer, {}

        def RunXTask(self):
            return E.STOP

        def ProcessExternalMessage(self, msg):
            return E.CONTINUE

        def TearDownXTask(self):
            self.answers["send"] = q.SendMessage(self.peer.taskUID, 2)
            self.answers["bcast"] = q.BroadcastMessage(3)
            return E.STOP

    for queued in (False, True):
        peer = Peer()
        assert peer.Start() is True
        s = Sender(peer, queued)
        assert s.Start() is True and s.Join(10.0) is True and s.isDone
        assert all(isinstance(a, int) and a > 0 for a in s.answers.values()), (queued, s.answers)
        assert peer.arrived.acquire(timeout=10) and peer.arrived.acquire(timeout=10), (queued, peer.got)
        assert sorted(peer.got) == [(2, False), (3, True)], (queued, peer.got)
        assert peer.Stop() is True and peer.Join(10.0) is True
    assert codes_of(got) == [], got
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before) == []


def self_join(via):
    """A task that joins itself from its run phase, with and without a limit, is refused at once
    with a user error (as JoinTasks refuses it); the task runs on and is joined from outside."""
    import quarvex as q

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    limits = (None, 1.0, 500)

    class Task(q.XTask):
        def __init__(self):
            super().__init__(q.XTaskConfig())
            self.answers = []

        def RunXTask(self):
            for limit in limits:
                t0 = time.monotonic()
                answer = self.Join() if limit is None else self.Join(limit)
                self.answers.append((answer, time.monotonic() - t0 < 0.5, self.isRunning))
            return q.EExecutionCmdID.STOP

    t = Task()
    assert t.Start() is True and t.Join(10.0) is True and t.isDone
    assert t.answers == [(False, True, True)] * len(limits), t.answers
    assert codes_of(got) == ["UE_00244"] * len(limits), got
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before) == []


def join_of_a_failing_task(via, fail, join, teardown=False, queue=False):
    """The main thread joins a task while the task fails (an exception escapes its run phase, or it
    sets a fatal error there): the join waits for the task's end, which the coordinated shutdown
    after the failure brings about, and answers that it ended (Join with and without a limit,
    JoinTasks with nothing left unjoined); the framework's join then answers False."""
    import quarvex as q

    before = thread_set()
    assert q.StartQvxFW() is True
    go = threading.Event()
    E = q.EExecutionCmdID

    class Task(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isTeardownPhaseEnabled, cfg.isExternalQueueEnabled = teardown, queue
            super().__init__(cfg)

        def RunXTask(self):
            assert go.wait(10)
            if fail == "raise":
                raise RuntimeError("run failed")
            q.SetCurTaskFatalError("run failed")
            return E.STOP

        def TearDownXTask(self):
            return E.STOP

        def ProcessExternalMessage(self, msg):
            return E.CONTINUE

    t = Task()
    assert t.Start() is True
    go.set()  # the task fails while the join below waits
    if join == "tasks":
        out = ["old"]
        assert q.JoinTasks([t.taskUID], 10.0, unjoinedList=out) == 1 and out == [], out
    else:
        assert (t.Join() if join == "nolimit" else t.Join(10.0)) is True
    assert t.isFailed and t.isTerminated
    assert q.JoinQvxFW() is False and "run failed" in str(q.GetLcFailure())
    assert settle_threads(before) == []


def join_ended_by_a_stop_request(via, join, queue=False):
    """The main thread joins a task that runs on (Join without or with a long limit, JoinTasks)
    while another task asks the framework to stop: the tasks end only once the framework is
    joined, so the join ends at the stop request with its answer for a task that has not ended,
    without a report, and the framework's join then stops both; a later run's join is not ended
    by the earlier run's request."""
    import quarvex as q

    got = reports()
    before = thread_set()
    E = q.EExecutionCmdID

    class Runner(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS, cfg.isExternalQueueEnabled = 5, queue
            super().__init__(cfg)

        def RunXTask(self):
            return E.CONTINUE

        def ProcessExternalMessage(self, msg):
            return E.CONTINUE

    class Stopper(q.XTask):
        def __init__(self, go):
            super().__init__(q.XTaskConfig())
            self.go, self.answer, self.answered = go, None, threading.Event()

        def RunXTask(self):
            if self.go.wait(10):
                self.answer = q.StopQvxFW()
                self.answered.set()
            return E.STOP

    for run in range(2):
        assert q.StartQvxFW() is True
        r = Runner()
        assert r.Start() is True
        if run == 1:  # no stop request in this run: the join runs to its limit
            assert r.Join(0.2) is False and r.isRunning
            assert q.StopQvxFW() is True and q.JoinQvxFW() is True
            break
        go = threading.Event()
        s = Stopper(go)
        assert s.Start() is True
        t0 = time.monotonic()
        threading.Timer(0.1, go.set).start()
        if join == "tasks":
            out = []
            assert q.JoinTasks([r.taskUID], None, unjoinedList=out) == 0 and out == [r.taskUID], out
        else:
            assert (r.Join() if join == "nolimit" else r.Join(30.0)) is False
        # the join ends once the stop request is booked, which may come before the stopper has
        # its answer
        assert time.monotonic() - t0 < 10 and r.isRunning
        assert s.answered.wait(10) and s.answer is True
        assert codes_of(got) == [], got
        assert q.JoinQvxFW() is True and r.isTerminated and r.isDone
    assert settle_threads(before) == []


def _voluntary_switches(tids):
    """The voluntary context switches of each of the threads `tids` (native ids) of this process."""
    out = {}
    for tid in tids:
        with open(f"/proc/self/task/{tid}/status") as f:
            out[tid] = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
    return out


def _woken(before, tids):
    now = _voluntary_switches(tids)
    return sorted(tid for tid in tids if now[tid] != before[tid])


def _idle_task_class(q):
    """A task that waits on its external queue (message-driven) or, given a cycle, runs cyclically;
    its setup phase records the native id of its thread."""
    E = q.EExecutionCmdID

    class Idle(q.XTask):
        def __init__(self, cycle_ms=None, on_run=None):
            cfg = q.XTaskConfig()
            if cycle_ms is None:
                cfg.isExternalQueueBlocking = True
            else:
                cfg.runPhaseFrequencyMS = cycle_ms
            cfg.isSetupPhaseEnabled = True
            super().__init__(cfg)
            self.tid, self.on_run, self.got = None, on_run, threading.Semaphore(0)

        def SetUpXTask(self, *args, **kwargs):
            self.tid = threading.get_native_id()
            return E.CONTINUE

        def RunXTask(self):
            if self.on_run is not None:
                self.on_run(self)
            return E.CONTINUE

        def ProcessExternalMessage(self, msg):
            self.got.release()
            return E.CONTINUE

    return Idle


def _quiet(tids, span=0.5, timeout=30.0):
    """Waits until none of the threads `tids` ran over `span` seconds (they have all reached their
    waits); fails after `timeout` with those that still ran."""
    end, pause = time.monotonic() + timeout, threading.Event()
    while True:
        before = _voluntary_switches(tids)
        pause.wait(span)  # timed pause: the span over which nothing may run
        woke = _woken(before, tids)
        if not woke:
            return
        assert time.monotonic() < end, f"{len(woke)} of {len(tids)} threads still ran"


def idle_tasks_stay_asleep(via, n=2000):
    """`n` message-driven tasks waiting on their queues and a few cyclic tasks between their long
    cycles: none of their threads runs over two seconds, while beside them a cyclic task sends to
    one more message-driven task at every short cycle (a push wakes its receiver alone). Every task
    then stops and is joined, and the framework joins."""
    import quarvex as q

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    Idle = _idle_task_class(q)
    sending = threading.Event()
    receiver = Idle()

    def send(task):
        if sending.is_set():
            q.SendMessage(receiver.taskUID, 1)

    idle = [Idle() for _ in range(n)] + [Idle(cycle_ms=600_000) for _ in range(10)]
    sender = Idle(cycle_ms=20, on_run=send)
    every = idle + [receiver, sender]
    assert all(t.Start() is True for t in every)
    wait_for(lambda: all(t.tid is not None and t.isRunning for t in every), 60, "every task to run")
    tids = [t.tid for t in idle]
    assert len(set(tids)) == len(idle)
    sending.set()
    assert receiver.got.acquire(timeout=20), "no message arrived before the window"
    _quiet(tids)
    s0 = _voluntary_switches(tids)
    time.sleep(2.0)  # timed pause: the window over which the idle threads may not run
    woke = _woken(s0, tids)
    assert woke == [], f"{len(woke)} of {len(tids)} idle threads ran, e.g. {woke[:5]}"
    assert receiver.got.acquire(timeout=20), "no message arrived during the window"
    sending.clear()
    assert all(t.Stop() is True for t in every)
    assert all(t.Join(60.0) is True for t in every)
    assert codes_of(got) == [], got[:5]
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before, 60) == []


def framework_stop_of_idle_tasks(via, n):
    """`n` message-driven tasks asleep on their empty queues, then the framework's stop while they
    run: each task's wait is woken about once (by its own stop; the shutdown gate's closing leaves
    it asleep) and each thread sleeps a few times on its way out (the process's voluntary context
    switches, ended threads' included: threads that all waited for the GIL at once woke every few
    milliseconds), the join answers True, every task ends stopped and no thread is left."""
    import resource

    import quarvex as q
    from rvtest import ipc_probe

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    Idle = _idle_task_class(q)
    tasks = [Idle() for _ in range(n)]
    assert all(t.Start() is True for t in tasks)
    wait_for(lambda: all(t.tid is not None and t.isRunning for t in tasks), 60, "every task to run")
    _quiet([t.tid for t in tasks])
    wakes, switches = ipc_probe.queue_pop_wakes(), resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    wakes = ipc_probe.queue_pop_wakes() - wakes
    switches = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - switches
    # the framework's own queues and threads wake a few times besides
    assert wakes <= n + 50, f"{wakes} wake-ups of {n} tasks' waits"
    assert switches <= 10 * n + 1000, f"{switches} sleeps of {n} tasks' threads"
    assert all(t.isTerminated and not t.isFailed for t in tasks)
    assert codes_of(got) == [], got[:5]
    assert settle_threads(before, 60) == []


def idle_wait_ended(via, event):
    """A message-driven task asleep on its empty queue is woken by what it must act on: a message
    pushed (processed), a stop or cancel request (it ends stopped or canceled), the framework's
    stop, and the coordinated shutdown after another task's failure (it ends with the run)."""
    import quarvex as q

    E = q.EExecutionCmdID
    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    Idle = _idle_task_class(q)
    t = Idle()
    assert t.Start() is True
    wait_for(lambda: t.tid is not None and t.isRunning, 20, "the task to run")
    _quiet([t.tid], timeout=20)

    class Once(q.XTask):
        def __init__(self, act):
            super().__init__(q.XTaskConfig())
            self.act = act

        def RunXTask(self):
            self.act()
            return E.STOP

    if event == "push":
        assert Once(lambda: q.SendMessage(t.taskUID, 1)).Start() is True
        assert t.got.acquire(timeout=20), "the message did not wake the task"
        assert t.Stop() is True
    elif event in ("Stop", "Cancel"):
        assert getattr(t, event)() is True
    elif event == "StopQvxFW":  # the framework's join stops the tasks
        assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    else:
        def fail():
            raise RuntimeError("failed on purpose")

        assert Once(fail).Start() is True
    if event == "failure":
        # A join that meets the coordinated shutdown the failure began refuses at once: the task's
        # end is awaited on its state instead.
        wait_for(lambda: t.isTerminated, 20, "the task's end")
    elif event != "StopQvxFW":
        assert t.Join(20.0) is True, "the task did not end"
    assert t.isTerminated and (t.isCanceled, t.isFailed) == (event == "Cancel", False), (t.isCanceled, t.isFailed)
    if event == "failure":
        assert q.JoinQvxFW() is False and "failed on purpose" in str(q.GetLcFailure())
    else:
        assert codes_of(got) == [], got[:5]
        if event != "StopQvxFW":
            assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before, 20) == []


def stop_meets_starts(via, stopper, delay_ms, lives=20, n=24):
    """One thread starts `n` tasks (message-driven and cyclic ones in turn) while the framework is
    asked to stop `delay_ms` into the burst, from the main thread or from another one, then joined:
    in each of `lives` runs the join answers True and no task fails. A start that meets the stop
    answers False or its task ends with the run; no fatal error is reported and no thread stays."""
    import quarvex as q

    E = q.EExecutionCmdID

    class Waiting(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
            super().__init__(cfg)

        def ProcessExternalMessage(self, msg):
            return E.CONTINUE

    class Cyclic(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = 5
            super().__init__(cfg)

        def RunXTask(self):
            return E.CONTINUE

    got = reports()
    before = thread_set()
    for life in range(lives):
        assert q.StartQvxFW() is True, life
        tasks = [(Waiting if i % 2 == 0 else Cyclic)() for i in range(n)]
        answers, began = [], threading.Event()

        def burst():
            began.set()
            answers.extend(t.Start() for t in tasks)

        starter = threading.Thread(target=burst)
        starter.start()
        assert began.wait(10)
        time.sleep(delay_ms / 1000)  # timed pause: the moment of the stop within the burst
        if stopper == "main":
            assert q.StopQvxFW() is True
        else:
            stops = []
            other = threading.Thread(target=lambda: stops.append(q.StopQvxFW()))
            other.start()
            other.join(30)
            assert stops == [True], (life, stops)
        joined = q.JoinQvxFW()
        starter.join(30)
        assert not starter.is_alive(), f"life {life}: the starts did not end"
        state = [(t.taskUID, a, t.isTerminated, t.isFailed) for t, a in zip(tasks, answers)]
        assert joined is True, (life, str(q.GetLcFailure()), state)
        assert len(answers) == n and all(a in (True, False) for a in answers), (life, answers)
        assert not any(t.isFailed for t in tasks), (life, state)
        assert all(t.isTerminated for t, a in zip(tasks, answers) if a), (life, state)
        faults = [r[:3] for r in got if r[3] or str(r[0]).startswith(("ERR", "FTL"))]
        assert faults == [], (life, faults[:3])
    assert settle_threads(before, 20) == []


def error_intake_calls_out(via):
    """A task's error intake asks a state query that the application replaced (on the application
    tasks' runnable class) while the task's error is processed: the query asks IsTaskRunning of
    another task, which answers, and waits for that task's own errors, made meanwhile on its
    thread and processed in turn. Each task's errors keep their precedence: the first stands, a
    second is not taken."""
    import quarvex as q
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl import _AppTaskRbl

    before = thread_set()
    assert q.StartQvxFW() is True

    class Erring(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = 5
            cfg.isExternalQueueEnabled = True  # driven by the application tasks' runnable
            super().__init__(cfg)
            self.go, self.done, self.seen, self.erring = threading.Event(), threading.Event(), [], False

        def RunXTask(self):
            if self.go.is_set() and not self.done.is_set():
                for text in ("first", "second"):
                    self.erring = True
                    q.SetCurTaskError(f"{self.aliasName} {text}")
                    self.erring = False
                    err = q.GetCurTaskError()
                    self.seen.append(err.message if err is not None else None)
                self.done.set()
            return q.EExecutionCmdID.CONTINUE

    a, b = Erring(), Erring()
    own, calls = _AbsRunnable.__dict__["_isInLcCeaseMode"], []

    def ceasing(self):
        if a.erring and not calls:  # the intake of a's first error
            calls.append(q.IsTaskRunning(b.taskUID))
            b.go.set()
            calls.append(b.done.wait(10))
        return own.__get__(self)

    _AppTaskRbl._isInLcCeaseMode = property(ceasing)
    try:
        assert a.Start() is True and b.Start() is True
        a.go.set()
        assert a.done.wait(20) and b.done.wait(20), (calls, a.seen, b.seen)
    finally:
        del _AppTaskRbl._isInLcCeaseMode
    assert calls == [True, True], calls  # answered, and the other task's errors were processed meanwhile
    for t in (a, b):
        first = f"{t.aliasName} first"
        assert t.seen == [first, first], t.seen
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before) == []
