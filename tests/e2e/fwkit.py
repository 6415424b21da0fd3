"""What the end-to-end scenarios use inside their child process: the framework's start, stop, join
and queries (`Fw`: through the engine's API operations, the gateway's requests or the public
package's calls), two application tasks that exchange messages through the dispatcher (`TaskPair`),
and the waits and thread snapshots the checks need.

Imported by its plain name in the child (scenarios.py puts this folder and tests/ on sys.path)."""
import os
import sys
import threading
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_TESTS = os.path.dirname(_HERE)
for _p in (_HERE, _TESTS):
    if _p not in sys.path:
        sys.path.insert(0, _p)

import helpers  # noqa: E402,F401  (puts the built package trees on sys.path)


class GatewayApi:
    """The framework operations as API requests executed by the gateway's executor."""

    def __init__(self):
        from redovurava._qrte._rfwg.gwimpl import _HCAAFH

        self.xtor = _HCAAFH._HMAI()

    def request(self, rid, *args, **kw):
        from quarvex import _ApiRequest, _EApiRequestID

        return self.xtor(_ApiRequest(_EApiRequestID[rid], args, kw))

    def FwApiStartQvxFW(self, options=None):
        return self.request("eStartQvxFW", options)

    def FwApiStopQvxFW(self):
        return self.request("eStopQvxFW")

    def FwApiJoinQvxFW(self):
        return self.request("eJoinQvxFW")

    def FwApiIsFwAvailable(self):
        return self.request("eIsFwAvailable")


class PublicApi:
    """The framework operations as the public package's calls."""

    def __init__(self):
        import quarvex

        self.q = quarvex

    def FwApiStartQvxFW(self, options=None):
        return self.q.StartQvxFW(options)

    def FwApiStopQvxFW(self):
        return self.q.StopQvxFW()

    def FwApiJoinQvxFW(self):
        return self.q.JoinQvxFW()

    def FwApiIsFwAvailable(self):
        return self.q.IsFwAvailable()


class Fw:
    """The framework as the application drives it. `via` names the way in: "engine" calls the
    engine's API operations (_CoreApiBase) directly; "gateway" sends API requests to the gateway's
    executor; "quarvex" goes through the public package's calls."""

    def __init__(self, via="engine"):
        self.via = via
        if via == "engine":
            from redovurava._qrte._duv.fwssys.fwctrl.coreapibase import _CoreApiBase

            self.api = _CoreApiBase
        elif via == "gateway":
            self.api = GatewayApi()
        elif via == "quarvex":
            self.api = PublicApi()
        else:
            raise ValueError(via)

    def start(self, options=None):
        return self.api.FwApiStartQvxFW(options)

    def stop(self):
        return self.api.FwApiStopQvxFW()

    def join(self):
        return self.api.FwApiJoinQvxFW()

    def available(self):
        return self.api.FwApiIsFwAvailable()

    @staticmethod
    def error_free():
        from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure

        return _LcFailure.IsLcErrorFree()

    @staticmethod
    def failure():
        from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure

        return _LcFailure._GetLcFailure()


def wait_for(cond, timeout=10.0, what="condition"):
    """Waits until cond() is true, checking on every thread switch point for at most `timeout`
    seconds; fails with `what` otherwise. For states that no event announces (a thread that has
    ended, the framework's own state)."""
    end = time.monotonic() + timeout
    ev = threading.Event()
    while not cond():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        ev.wait(0.005)


def thread_set():
    return set(threading.enumerate())


def threads_left(before):
    """Threads alive now that were not alive before (for the report of a failing check)."""
    return sorted(t.name for t in thread_set() - before)


def settle_threads(before, timeout=10.0):
    """Waits until the live threads are those of `before`; the framework's threads end right after
    their last step, the join may return a moment before the host has removed them."""
    try:
        wait_for(lambda: thread_set() <= before, timeout, "the framework's threads to end")
    except AssertionError:
        pass
    return threads_left(before)


# ---------------------------------------------------------------------------------------------
# Application tasks: two tasks with external queues, run by the application-task runnable; one
# sends numbers 0..n-1 to the other one at a time, each answered by an echo before the next.


class TaskPair:
    """Two application tasks, `ping` and `echo`, on the framework's task manager. `exchange(n)`
    makes ping send 0..n-1 to echo one after another; echo answers each with the same number."""

    def __init__(self, cyclic_ms=None):
        """`cyclic_ms`: None for tasks without a run phase, driven by their messages alone (each
        waits on its external queue and answers at once); a number for cyclic tasks whose run
        phase runs every `cyclic_ms` milliseconds (their queue is served once per cycle)."""
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl import _TaskBoardImpl
        from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn

        # The connections take their lifecycle delegate from the task manager.
        _AppTaskConn._SetPRFC(id(_AppTaskConn), _TaskBoardImpl)
        cls = _AppTask if cyclic_ms is None else _CyclicAppTask
        self.ping = cls(self, "Ping", cyclic_ms)
        self.echo = cls(self, "Echo", cyclic_ms)
        self.done = threading.Event()
        self.n = 0
        self.errors = []

    def start(self):
        for t in (self.ping, self.echo):
            if not t.conn._StartUTask():
                raise AssertionError(f"task {t.name} did not start")
            if not t.running.wait(10):
                raise AssertionError(f"task {t.name} does not run")

    def exchange(self, n, timeout=60):
        self.n = n
        self.ping.send(self.echo, 0)
        if not self.done.wait(timeout):
            raise AssertionError(f"exchange stalled: ping has {len(self.ping.got)}, echo {len(self.echo.got)}; "
                                 f"errors {self.errors}")

    def on_message(self, task, n):
        task.got.append(n)
        if task is self.echo:
            task.send(self.ping, n)
        elif n + 1 < self.n:
            task.send(self.echo, n + 1)
        else:
            self.done.set()

    def stop_and_join(self, timeout=10.0):
        """Stops and joins both tasks; answers the four results (stop, stop, join, join)."""
        ok = [t.conn._StopUTask() for t in (self.ping, self.echo)]
        return ok + [t.join(timeout) for t in (self.ping, self.echo)]


class _AppTask:
    """One application task: its stand-in object (phases as callbacks), its configuration with an
    external queue and its connection to the framework."""

    def __init__(self, pair, name, cyclic_ms):
        from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn
        from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskdefs import _UTaskMirror
        from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt
        from utagentkit import Agent

        class Config(_XTaskConfExt):
            isExternalQueueEnabled = property(lambda s: True)

        self.pair, self.name, self.got = pair, name, []
        self.running, self.ended = threading.Event(), threading.Event()
        self.on_run = None  # called in each run phase, on the task's thread
        cfg = Config()
        cfg.isSyncTask = False
        if cyclic_ms is not None:
            cfg.runPhaseFrequencyMS = cyclic_ms
        else:
            cfg.isExternalQueueBlocking = True  # the run loop waits on the queue itself
        cfg.isSetupPhaseEnabled = cfg.isTeardownPhaseEnabled = True
        cfg._BookTaskID()
        if not cfg.isValid:
            raise AssertionError(f"configuration of {name} is not valid")
        self.cfg = cfg
        self.mirror = _UTaskMirror(Agent(self, cfg), cfg, name)
        self.conn = _AppTaskConn(self.mirror, cfg)
        if not self.conn._isUTConnected:
            raise AssertionError(f"task {name} is not connected")

    # The application task's phases, called by the framework on the task's thread.
    def SetUpXTask(self, *args, **kwargs):
        self.running.set()
        return True

    def TearDownXTask(self):
        self.ended.set()
        return True

    def ProcessExternalMessage(self, msg_):
        try:
            self.pair.on_message(self, msg_.payload.GetParameter("n"))
        except BaseException as e:  # the finding goes to the scenario, not to the task's error handling
            self.pair.errors.append(repr(e))
            self.pair.done.set()
        return True

    def join(self, timeout=None):
        """The application's join of the task: true once the task has ended and left the
        framework (its connection is then disconnected), else the connection's join."""
        if not self.conn._isUTConnected:
            return True
        return self.conn._JoinUTask(timeout)

    def send(self, peer, n):
        from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage import _CoreMessage
        from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload

        msg = _CoreMessage.CreateMessage(self.conn._taskUID, peer.conn._taskUID)
        if msg is None:
            raise AssertionError(f"{self.name}: no message to {peer.name}")
        msg.AttachPayload(_CorePayload({"n": n}))
        if self.conn._SendXMsg(msg) is not True:
            raise AssertionError(f"{self.name}: message {n} to {peer.name} not sent")


class _CyclicAppTask(_AppTask):
    """An application task with a cyclic run phase."""

    def SetUpXTask(self, *args, **kwargs):
        return True

    def RunXTask(self):
        self.running.set()
        if self.on_run is not None:
            self.on_run()
        return True


# ---------------------------------------------------------------------------------------------
# A framework task that fails.


def start_failing_task(fail_at=3, cycle_ms=20):
    """Creates and starts, on the framework's task manager, a framework task whose cyclic run
    callback raises in its `fail_at`-th cycle (its lifecycle client reports the failure); answers
    its task id."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet

    class Failing(runnablecore._AbsRunnable):
        def __init__(self):
            super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=cycle_ms))
            self.count = 0

        def _RunExecutable(self):
            self.count += 1
            if self.count == fail_at:
                raise RuntimeError(FAILURE_TEXT)
            return True

    tb = taskboard._TTaskBoard()
    if tb is None:
        raise AssertionError("no task manager")
    tid = tb._CreateTask(fwtPrf_=_CoreTaskProfile(rbl_=Failing()), bStart_=True)
    if tid is None:
        raise AssertionError("the failing task was not started")
    return tid


FAILURE_TEXT = "the task fails on purpose"


def history_has(*names):
    """Whether the execution-state history of the last framework run holds every state named."""
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _ELcXPhase, _LcFailure

    h = _LcFailure._GetLcXPhaseHistory()
    return h is not None and all(h.IsLcExecutionStateSet(_ELcXPhase[n]) for n in names)


def shutdown_register():
    """The process's lifecycle run-state register."""
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc import _HCLZ

    return _HCLZ._HMLZBA()


# ---------------------------------------------------------------------------------------------
# Application tasks of the public task class talking through the message API: `ping` sends
# 0..n-1 to `echo` one at a time (SendMessage with a payload), `echo` answers each to the sender
# of the message it got; `broadcast()` reaches `echo` once.

LABEL, CLUSTER = 7101, 7102


def XTaskPair(cyclic_ms=100):
    """Made on first use: the public task classes are imported in the child only."""
    from quarvex import EXmsgPredefinedID
    from redovurava._qrte._rfwg.gwimplae import _XTask, _XTaskConfig

    class Worker(_XTask):
        def __init__(self, pair, name):
            cfg = _XTaskConfig()
            cfg.runPhaseFrequencyMS, cfg.isExternalQueueEnabled = cyclic_ms, True
            cfg.isSetupPhaseEnabled = cfg.isTeardownPhaseEnabled = True
            super().__init__(cfg)
            self.pair, self.name, self.got, self.uids, self.senders = pair, name, [], [], set()
            self.running, self.on_run = threading.Event(), None

        def SetUpXTask(self, *args, **kwargs):
            return True

        def RunXTask(self):
            self.running.set()
            if self.on_run is not None:
                f, self.on_run = self.on_run, None
                f()
            return True

        def TearDownXTask(self):
            return True

        def ProcessExternalMessage(self, xmsg_):
            try:
                h = xmsg_.msgHeader
                if h.isBroadcastMessage:
                    self.pair.bcast.append((self.name, h.msgLabel, xmsg_.msgPayload.GetParameter("b")))
                    self.pair.bcast_done.set()
                    return True
                self.uids.append(xmsg_.msgUniqueID)
                self.senders.add(h.msgSender)
                assert (h.msgLabel, h.msgCluster) == (LABEL, EXmsgPredefinedID.DontCare), (h.msgLabel, h.msgCluster)
                self.pair.on_message(self, h.msgSender, xmsg_.msgPayload.GetParameter("n"))
            except BaseException as e:  # the finding goes to the scenario, not to the task's error handling
                self.pair.errors.append(repr(e))
                self.pair.done.set()
            return True

    class Pair:
        def __init__(self):
            self.ping, self.echo = Worker(self, "Ping"), Worker(self, "Echo")
            self.done, self.bcast_done, self.n, self.errors, self.bcast = threading.Event(), threading.Event(), 0, [], []

        def start(self):
            for t in (self.ping, self.echo):
                if t.Start() is not True or not t.running.wait(10):
                    raise AssertionError(f"task {t.name} does not run")

        def send(self, task, to, n):
            uid = task.SendMessage(to, LABEL, msgPayload_={"n": n})
            if not uid:
                raise AssertionError(f"{task.name}: message {n} not sent")

        def exchange(self, n, timeout=60):
            self.n = n
            self.ping.on_run = lambda: self.send(self.ping, self.echo, 0)
            if not self.done.wait(timeout):
                raise AssertionError(f"exchange stalled: ping has {len(self.ping.got)}, echo {len(self.echo.got)}; "
                                     f"errors {self.errors}")

        def on_message(self, task, sender, n):
            task.got.append(n)
            if task is self.echo:
                self.send(self.echo, sender, n)  # answered to the sender's task id
            elif n + 1 < self.n:
                self.send(self.ping, self.echo, n + 1)
            else:
                self.done.set()

        def broadcast(self):
            sent = []
            self.ping.on_run = lambda: sent.append(self.ping.BroadcastMessage(LABEL, CLUSTER, {"b": 1}))
            if not self.bcast_done.wait(10):
                raise AssertionError(f"broadcast not received: {sent} {self.errors}")
            assert self.bcast == [("Echo", LABEL, 1)], self.bcast
            return sent[0]

        def stop_and_join(self, timeout=10.0):
            ok = [t.Stop() for t in (self.ping, self.echo)]
            ok += [t.Join(timeout) for t in (self.ping, self.echo)]
            return all(ok)

    return Pair()
