"""End-to-end scenarios of application task classes (_XTask subclasses) on a started framework,
run in a fresh child process by test_e2e_apptask.py through scenarios.py: a failing callback or a
fatal error of one task fails the lifecycle and stops the task beside it through the coordinated
shutdown; a plain error stays the task's own; Ctrl-C while the main thread joins the tasks; task
lives beside message traffic leave no user task behind; tasks that start tasks of their own end
before later starts.

Each scenario has a thread-driven variant (a cyclic run phase) and a queue-driven one (an
external queue served along the run phase)."""
import gc
import signal
import threading
import time
import weakref

import fwkit
from fwkit import Fw, history_has, settle_threads, shutdown_register, thread_set, wait_for

FAILURE_TEXT = "the application task fails on purpose"
ANSWERS = {"stop": False, "none": None, "int": 2}  # a message callback's answers that end its task


def _task_classes():
    from redovurava._qrte._rfwg.gwimplae import _XTask, _XTaskConfig

    class Worker(_XTask):
        """Signals `running` in its run phase; `fail` names what goes wrong: a phase that raises
        ("setup", "run", "teardown"), or in the run phase (once): "fatal" SetFatalError,
        "logfatal" a fatal error logged with its code, "error" SetError, "none" answers None;
        "fatal-none" and "fatal-stop" SetFatalError with the answer None or False (stop) instead of True."""

        def __init__(self, kind, fail=None):
            cfg = _XTaskConfig()
            cfg.runPhaseFrequencyMS = 20
            cfg.isSetupPhaseEnabled = cfg.isTeardownPhaseEnabled = True
            cfg.isExternalQueueEnabled = kind == "queue"
            super().__init__(cfg)
            self.fail, self.running, self.seen = fail, threading.Event(), []
            self.polled, self.next_cycle = threading.Event(), threading.Event()

        @property
        def isTerminated(self):  # notes the main thread's polls (the join of tasks)
            if threading.current_thread() is threading.main_thread():
                self.polled.set()
            return super().isTerminated

        def SetUpXTask(self, *args, **kwargs):
            if self.fail == "setup":
                raise ValueError(FAILURE_TEXT)
            return True

        def RunXTask(self):
            if self.fail == "run":
                raise ValueError(FAILURE_TEXT)
            answer = True
            if not self.running.is_set():
                if self.fail in ("fatal", "fatal-none", "fatal-stop"):
                    self.SetFatalError(FAILURE_TEXT)
                    answer = {"fatal-none": None, "fatal-stop": False}.get(self.fail, True)
                elif self.fail == "logfatal":
                    from redovurava._qrte._duv.fwssys.fwcore.logging import logfront
                    from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

                    logfront._LogFatalEC(_EFwErrorCode.FE_00001, FAILURE_TEXT)
                elif self.fail == "error":
                    self.SetError(FAILURE_TEXT)
                    err = self.currentError
                    self.seen.append((err is not None and FAILURE_TEXT in str(err), self.isErrorFree,
                                      self.isFatalErrorFree))
                elif self.fail == "none":
                    self.running.set()
                    return None
            elif self.fail == "error" and not self.next_cycle.is_set():
                self.seen.append(("next cycle", self.isErrorFree))  # cleared before this callback
                self.next_cycle.set()
            self.running.set()
            return answer

        def TearDownXTask(self):
            if self.fail == "teardown":
                raise ValueError(FAILURE_TEXT)
            return True

    return Worker


def _message_classes():
    from redovurava._qrte._rfwg.gwimplae import _XTask, _XTaskConfig

    class Receiver(_XTask):
        """A queue-driven task whose message callback notes, per message, its number and whether
        the task was error free then; `fail` names what the first message's callback does:
        "raise", "fatal" SetFatalError, "error" SetError, or what it answers: "stop" False, "none"
        None, "int" 2 (no execution command, whatever its value)."""

        def __init__(self, fail):
            cfg = _XTaskConfig()
            cfg.runPhaseFrequencyMS, cfg.isExternalQueueEnabled = 20, True
            super().__init__(cfg)
            self.fail, self.seen, self.arrived = fail, [], threading.Event()
            # set once the sender has sent both messages: the first one's outcome (which may end
            # the task) waits for it, so that the second send does not race the task's end
            self.both_sent = threading.Event()

        def RunXTask(self):
            return True

        def ProcessExternalMessage(self, xmsg_):
            n = xmsg_.msgPayload.GetParameter("n")
            self.both_sent.wait(10)
            self.seen.append((n, self.isErrorFree))
            if len(self.seen) == 2:
                self.arrived.set()
            if n == 0:
                if self.fail == "raise":
                    raise ValueError(FAILURE_TEXT)
                if self.fail == "fatal":
                    self.SetFatalError(FAILURE_TEXT)
                elif self.fail == "error":
                    self.SetError(FAILURE_TEXT)
                elif self.fail in ANSWERS:
                    return ANSWERS[self.fail]
            return True

    class Sender(_XTask):
        """Sends messages 0 and 1 to `to` from its first run cycle."""

        def __init__(self, to):
            cfg = _XTaskConfig()
            cfg.runPhaseFrequencyMS = 20
            super().__init__(cfg)
            self.to, self.sent = to, []

        def RunXTask(self):
            if not self.sent:
                self.sent = [bool(self.SendMessage(self.to, 1, msgPayload_={"n": n})) for n in (0, 1)]
            return True

    return Receiver, Sender


def message_callback_outcome(via, fail):
    """The message callback's outcome is evaluated as a run-phase callback's: an exception, a
    fatal error or the answer None fails the task and the lifecycle (FE_00018 for the exception;
    the failure of None says what was answered); False stops the task, which takes no further
    message, and so does an int, with a user error that names its type and does not offer None; a
    plain error stays the task's own and is cleared before the next message's callback."""
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure
    from scenarios import code_value, codes_of, reports

    got = reports()
    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    Receiver, Sender = _message_classes()
    rx = Receiver(fail)
    assert rx.Start() is True
    tx = Sender(rx.taskUID)
    assert tx.Start() is True
    wait_for(lambda: tx.sent, 10, "the sender's run cycle")
    rx.both_sent.set()
    assert tx.sent == [True, True], tx.sent
    if fail in ("raise", "fatal", "none"):
        wait_for(lambda: not fw.error_free(), 20, "the lifecycle failure")
        wait_for(lambda: rx.isFailed, 20, "the failed task's final state")
        assert rx.seen == [(0, True)], rx.seen
        view = _LcFailure._GetCurrentLcFRC()
        assert view is not None and view.dtaskUID == rx.taskUID, (view and view.dtaskUID, rx.taskUID)
        if fail == "none":
            assert "procExtQueue callback answered" in view.errorMessage and "None" in view.errorMessage, view.errorMessage
        else:
            assert FAILURE_TEXT in view.errorMessage, view.errorMessage
        expected = {"raise": code_value("FE_00018"), "none": code_value("FE_00923")}.get(fail)
        assert view.errorCode == expected, view.errorCode
        _check_end(fw, before, fw.join(), error_free=False)
        return
    if fail in ANSWERS:
        wait_for(lambda: rx.isDone, 20, "the stopped task's final state")
        assert rx.seen == [(0, True)] and not rx.isFailed, (rx.seen, rx.isFailed)
        bad_type = [r[2] for r in got if r[1] is not None and codes_of([r]) == ["UE_00259"]]
        assert len(bad_type) == (fail == "int"), bad_type
        assert all("type int from procExtQueue callback" in t and "None" not in t for t in bad_type), bad_type
    else:
        assert rx.arrived.wait(10), rx.seen
        assert rx.seen == [(0, True), (1, True)], rx.seen
        assert rx.isRunning and rx.isErrorFree
    assert fw.error_free() is True and not shutdown_register()._HMLZAG(), "a shutdown began"
    assert fw.stop() is True
    _check_end(fw, before, fw.join(), error_free=True)


def _start(via, kind):
    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    Worker = _task_classes()
    beside = Worker(kind)
    assert beside.Start() is True and beside.running.wait(10), "the task beside does not run"
    return fw, before, Worker, beside


def _check_end(fw, before, joined, error_free):
    assert joined is error_free, f"join answered {joined}"
    assert fw.error_free() is error_free, fw.failure()
    assert fw.available() is False
    assert history_has("eShutdownPhase", "eShutdownPassed", "eJoinPassed"), "the shutdown and join did not pass"
    assert shutdown_register()._HMLZAJ() is True, "the coordinated shutdown did not stop"
    left = settle_threads(before)
    assert left == [], f"threads left: {left}"


def app_task_failure(via, kind, fail):
    """One task's callback raises (or it sets or logs a fatal error): the task ends failed, the lifecycle
    failure names its uid (with FE_00018 for an exception), the coordinated shutdown stops the
    task beside it, the framework join answers false and no thread is left."""
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure
    from scenarios import code_value

    fw, before, Worker, beside = _start(via, kind)
    task = Worker(kind, fail=fail)
    assert task.Start() is True
    uid = task.taskUID
    if fail == "teardown":  # the task's own stop runs its teardown (a coordinated shutdown does not)
        assert task.running.wait(10) and task.Stop() is True
    wait_for(lambda: not fw.error_free(), 20, "the lifecycle failure")
    wait_for(lambda: beside.isTerminated or beside.isDetachedFromFW, 20, "the coordinated shutdown to stop the task beside")
    wait_for(lambda: task.isFailed, 20, "the failed task's final state")
    assert task.isFailed and not task.isDone, (task.isFailed, task.isDone)
    assert not beside.isRunning and not beside.isFailed
    joined = fw.join()
    _check_end(fw, before, joined, error_free=False)
    assert history_has("eLcRuntimeFailure")
    view = _LcFailure._GetCurrentLcFRC()  # the view of the first failure cause
    assert view is not None and view.dtaskUID == uid, (view and view.dtaskUID, uid)
    # An exception is an unhandled one; SetFatalError carries no error code; a logged fatal
    # error its own.
    if fail == "none":  # the failure says what the run callback answered
        assert "run callback answered" in view.errorMessage and "None" in view.errorMessage, view.errorMessage
    else:
        assert FAILURE_TEXT in view.errorMessage, view.errorMessage
    expected = {"fatal": None, "fatal-none": None, "fatal-stop": None, "logfatal": code_value("FE_00001"),
                "none": code_value("FE_00023" if kind == "thread" else "FE_00923")}.get(fail, code_value("FE_00018"))
    assert view.errorCode == expected, (view.errorCode, expected)
    assert fw.failure().errorCode == expected


def app_task_error(via, kind):
    """SetError is the task's current error while it is attached (the next run cycle clears it
    before its callback), starts no shutdown and fails nothing: stop and join answer true."""
    fw, before, Worker, beside = _start(via, kind)
    task = Worker(kind, fail="error")
    assert task.Start() is True and task.next_cycle.wait(10)
    # current error, not error free, no fatal one; gone when the next cycle runs
    assert task.seen == [(True, False, True), ("next cycle", True)], task.seen
    assert task.isRunning and beside.isRunning
    assert fw.error_free() is True and fw.available() is True
    assert not shutdown_register()._HMLZAG(), "a shutdown began"
    assert fw.stop() is True
    _check_end(fw, before, fw.join(), error_free=True)
    assert task.isDone and beside.isDone


def app_task_join_ctrl_c(via, kind):
    """Ctrl-C while the main thread waits for the tasks: one keyboard interrupt is booked, the wait
    ends with the count of tasks joined and the pending uids; the framework then stops and joins."""
    from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcchief import _LcManager

    signal.signal(signal.SIGINT, signal.default_int_handler)
    booked = []
    real_book = SS._BookKBI

    def book(*a, **kw):
        booked.append(a)
        return real_book(*a, **kw)

    SS._BookKBI = book
    fw, before, Worker, beside = _start(via, kind)
    task = Worker(kind)
    assert task.Start() is True and task.running.wait(10)
    main = threading.main_thread().ident

    def interrupter():  # once the join's wait has polled the task for the first time
        if polled.wait(20):
            signal.pthread_kill(main, signal.SIGINT)

    polled = task.polled
    helper = threading.Thread(target=interrupter, name="interrupter")
    helper.start()
    try:
        res = _LcManager._LcManager__sgltn._JoinTasks()
    except KeyboardInterrupt:
        res = "interrupted"
    helper.join(20)
    assert len(booked) == 1, booked
    assert res != "interrupted" and res[0] == 0 and sorted(res[1]) == sorted([beside.taskUID, task.taskUID]), res
    assert task.isRunning and beside.isRunning
    assert fw.stop() is True
    _check_end(fw, before, fw.join(), error_free=True)
    assert before | {helper} >= thread_set()


def lives_beside_messages_leave_nothing(via, kind):
    """Tasks started, stopped and joined one after another while a pair of tasks exchanges
    messages; each ended framework task is left to the lifecycle monitor, which cleans it up by
    itself (the messages flow meanwhile). Then no user task of those lives is alive: a queued
    task's runnable no longer keeps its connection and user task after its task's clean-up."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard

    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    pair = fwkit.XTaskPair(cyclic_ms=5)
    pair.start()
    Worker, tm, lives = _task_classes(), taskboard._TTaskBoard(), []
    for _ in range(3):
        w = Worker(kind)
        assert w.Start() is True and w.running.wait(10), "a life does not run"
        task = tm._GetTask(w.taskUID)
        assert w.Stop() is True and w.Join(10.0) is True and w.isDone
        deadline = time.monotonic() + 30
        while task.isValid:
            assert time.monotonic() < deadline, "the monitor does not clean up the ended task"
            pair.done.clear()
            pair.exchange(10)
        lives.append(weakref.ref(w))
        del w, task
    gc.collect()
    alive = [r() for r in lives if r() is not None]
    assert alive == [], f"{len(alive)} user tasks of {len(lives)} lives are kept"
    assert pair.errors == [], pair.errors
    assert pair.stop_and_join() is True
    assert fw.stop() is True
    _check_end(fw, before, fw.join(), error_free=True)


def sleep_ended_by_request(via, request):
    """A task sleeping in SelfCheckSleep(40.0) is asked to stop or cancel, or the framework to stop
    (StopQvxFW from the main thread or from another task): the sleep ends at once and answers
    false, well before its span and, for the framework's stop, before the join; the task ends as
    asked (a stop answered from the run callback after a cancel still ends it canceled), nothing
    fails and the framework joins."""
    import quarvex as q
    from mistakescen import _clean_end, codes_of, fatal_reports, reports

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    sleeping, woke, answers = threading.Event(), threading.Event(), []

    class Sleeper(q.XTask):
        def __init__(self):
            super().__init__(q.XTaskConfig())

        def RunXTask(self):
            sleeping.set()
            answers.append(self.SelfCheckSleep(40.0))
            woke.set()
            # a sleep begun after the framework's stop request ends at once as well
            answers.append(self.SelfCheckSleep(40.0) if request.startswith("StopQvxFW") else False)
            return q.EExecutionCmdID.STOP

    class Stopper(q.XTask):
        def __init__(self):
            super().__init__(q.XTaskConfig())

        def RunXTask(self):
            answers.append(("stop", q.StopQvxFW()))
            return q.EExecutionCmdID.STOP

    t = Sleeper()
    assert t.Start() is True and sleeping.wait(20) and t.isRunning
    if request == "StopQvxFW":
        assert q.StopQvxFW() is True
    elif request == "StopQvxFW from a task":
        assert Stopper().Start() is True
    else:
        assert getattr(t, request)() is True
    # the span is 40 s: a sleep that a request did not end is still asleep at this bound
    assert woke.wait(30), "the sleep was not ended by the request"
    if request.startswith("StopQvxFW"):
        assert t.Join(30.0) is True, "the task did not end after its sleep"
        assert q.JoinQvxFW() is True
        assert settle_threads(before) == []
    else:
        assert t.Join(20.0) is True
    assert [a for a in answers if a != ("stop", True)] == [False, False], answers
    assert (t.isCanceled, t.isFailed) == (request == "Cancel", False), (t.isCanceled, t.isFailed)
    assert q.IsLcFailureFree() is True and fatal_reports(got) == [], got
    assert "UE_00257" not in codes_of(got), got
    if not request.startswith("StopQvxFW"):
        _clean_end(q, before)


def many_task_lives(via, n, kind):
    """`n` application tasks live side by side: started one after another (message-driven tasks
    blocked on their queue, or cyclic ones), each reaches its own code and serves the message a
    further task sends it; then every one is stopped and joined, and the framework joins: every call answers true, each
    task ends done and no thread is left."""
    import quarvex as q

    before = thread_set()
    assert q.StartQvxFW(["--log_level", "warning"]) is True
    up, sent, served = [], [], []

    class Task(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isSetupPhaseEnabled = True
            if kind == "cyclic":
                cfg.runPhaseFrequencyMS = 100
                cfg.isExternalQueueEnabled = True
            else:
                cfg.isExternalQueueBlocking = True
            super().__init__(cfg)

        def SetUpXTask(self, *args, **kwargs):
            up.append(self.taskUID)
            return True

        def RunXTask(self):
            return True

        def ProcessExternalMessage(self, xmsg_, *callback_):
            served.append(xmsg_.msgPayload.GetParameter("to"))
            return True

    tasks = [Task() for _ in range(n)]
    started = [t.Start() for t in tasks]
    assert started.count(True) == n, f"{started.count(True)} of {n} tasks started"
    wait_for(lambda: len(up) == n, 60, f"all tasks to run their own code ({len(up)} of {n})")

    class Sender(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isSetupPhaseEnabled = True
            cfg.isExternalQueueBlocking = True
            super().__init__(cfg)

        def SetUpXTask(self, *args, **kwargs):
            sent.extend(bool(q.SendMessage(t.taskUID, 1, payload_=q.CreatePayload({"to": t.taskUID})))
                        for t in tasks)
            return True

    sender = Sender()
    assert sender.Start() is True
    wait_for(lambda: len(sent) == n, 60, f"the sends to every task ({len(sent)} of {n})")
    assert sent.count(True) == n, f"{sent.count(True)} of {n} sends answered true"
    wait_for(lambda: len(served) == n, 60, f"every task to serve its message ({len(served)} of {n})")
    assert sorted(served) == sorted(t.taskUID for t in tasks), "a message reached another task than its own"
    tasks.append(sender)
    stopped = [t.Stop() for t in tasks]
    assert stopped.count(True) == n + 1, f"{stopped.count(True)} of {n + 1} tasks stopped"
    joined = [t.Join(60.0) for t in tasks]
    assert joined.count(True) == n + 1, f"{joined.count(True)} of {n + 1} tasks joined"
    assert all(t.isDone for t in tasks), "a joined task is not done"
    assert q.IsLcFailureFree() is True
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    left = settle_threads(before, timeout=60)
    assert left == [], f"{len(left)} threads left: {left[:10]}"


def subtask_starts_after_their_starters_end(via, rounds, join):
    """Round after round the main thread starts a task that, once its own start has answered,
    starts a task of its own (a start that waits for the manager's start semaphore on the first
    task's thread), stops it (and joins it, with `join`) and ends; the main thread joins it. The
    next round's starts wait for that semaphore again after the first task has ended: every start
    answers true only once its task runs, and every call answers true."""
    import quarvex as q

    def config(freq):
        c = q.XTaskConfig()
        c.runPhaseFrequencyMS = freq
        return c

    class Idle(q.XTask):
        def __init__(self):
            super().__init__(config(50))

        def RunXTask(self):
            return q.EExecutionCmdID.CONTINUE

    class Starter(q.XTask):
        def __init__(self):
            super().__init__(config(0))
            self.started, self.answers = threading.Event(), None

        def RunXTask(self):
            # the start of the task of its own is none within this task's own start
            assert self.started.wait(10.0), "the main thread's start did not answer"
            sub = Idle()
            answers = [sub.Start(), sub.isRunning, sub.Stop()]
            self.answers = answers + [sub.Join(10.0)] if join else answers
            return q.EExecutionCmdID.STOP

    before = thread_set()
    assert q.StartQvxFW(["--fw_log_level", "warning"]) is True
    for r in range(rounds):
        s = Starter()
        answers = [s.Start(), s.isRunning]
        s.started.set()
        answers.append(s.Join(10.0))
        assert answers == [True, True, True], (r, answers)
        assert s.answers is not None and all(s.answers), (r, s.answers)
    assert q.IsLcFailureFree() is True
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    left = settle_threads(before)
    assert left == [], f"threads left: {left}"


# The members that a message-driven task's start reaches in C++ while their classes keep them
# (module, class, member).
START_MEMBERS = {
    "dispatcher registers": ("fwcore.ipc.fws.svcdisp", "_SvcDispatcher", "_RegisterAgentDispatchFilter"),
    "registry inserts": ("fwmsg.disp.dispcatalog", "_DispatchRegistry", "_InsertDispatchFilter"),
    "badge clone": ("fwcore.ipc.tsk.taskemblem", "_TaskEmblem", "_Clone"),
    "badge init": ("fwcore.ipc.tsk.taskemblem", "_TaskEmblem", "__init__"),
    "sheet clone": ("fwcore.ipc.tsk.taskxsheet", "_TaskXSheet", "_Clone"),
    "default filter's maker": ("fwmsg.disp.dispsieve", "_DispatchFilter", "_CreateDefaultDispatchFilter"),
    "filter init": ("fwmsg.disp.dispsieve", "_DispatchFilter", "__init__"),
    "filter hash": ("fwmsg.disp.dispsieve", "_DispatchFilter", "__hash__"),
    "registration card init": ("fwmsg.disp.dispcatalog", "_DispatchRegCard", "__init__"),
    "dispatch target init": ("fwmsg.disp.dispcatalog", "_DispatchTarget", "__init__"),
}


def start_members_by_name(via, replaced):
    """A message-driven task started, sent a message, stopped and joined while one member that its
    start reaches in C++ is replaced on its class (None: none is): the replacement is called by
    name at the start, and the task serves its message and ends the same either way."""
    import importlib

    import quarvex as q

    calls = []
    if replaced is not None:
        mod, cls_name, member = START_MEMBERS[replaced]
        cls = getattr(importlib.import_module("redovurava._qrte._duv.fwssys." + mod), cls_name)
        own = getattr(cls, member)

        def by_name(*args, **kwargs):
            calls.append(member)
            return own(*args, **kwargs)

        setattr(cls, member, staticmethod(by_name) if isinstance(cls.__dict__[member], staticmethod) else by_name)
    before = thread_set()
    assert q.StartQvxFW(["--log_level", "warning"]) is True
    served = threading.Event()

    class Receiver(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueBlocking = True
            super().__init__(cfg)

        def ProcessExternalMessage(self, xmsg_, *callback_):
            served.set()
            return True

    class Sender(q.XTask):
        def __init__(self, to):
            super().__init__(q.XTaskConfig())
            self.to, self.sent = to, None

        def RunXTask(self):
            self.sent = bool(q.SendMessage(self.to, 1, payload_=q.CreatePayload({"n": 1})))
            return q.EExecutionCmdID.STOP

    rx = Receiver()
    assert rx.Start() is True
    at_start = list(calls)
    tx = Sender(rx.taskUID)
    assert tx.Start() is True and tx.Join(30.0) is True and tx.sent is True, tx.sent
    assert served.wait(30), "the message was not served"
    assert rx.Stop() is True and rx.Join(30.0) is True and rx.isDone
    assert q.IsLcFailureFree() is True
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before, timeout=30) == []
    assert (member in at_start) if replaced else calls == [], at_start
