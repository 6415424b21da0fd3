"""The message path between tasks against the Python threads and queues it replaces.

Run it directly for the latency table (p50/p90/p99 side by side):
    RV_PKG_ROOT=build/pkg python3 bench/bench_msgpath.py [-n MESSAGES]
  (a) round trip A -> B -> A: two receivers whose run loops wait on their external queues
      (blocking on size), filters registered by their runs; B's callback answers through the
      dispatcher. Python: two threads over two queue.SimpleQueue.
  (b) one way A -> B, as fast as A sends: throughput and latency. Python: a queue.Queue
      producer and consumer.
  (c) a framework broadcast (a label of its own) from A to 8 framework tasks until all have
      it. Python: a fan-out to 8 SimpleQueues, each drained by its own thread.
  (d)-(f) the same between application tasks through the message API: a request validated and
      built by the message API manager (_XMsgChiefImpl._SendXMsg / _BroadcastXMsg, an API
      message with an API header), handed to the sender's runnable and delivered as the
      public message; beside the runnable path of (a)-(c) and the same Python equivalents.
      The sending task's hand-over and the public task objects are small stand-ins here.
Every runnable runs its real run loop on a thread of its own under a small stand-in of the
framework task (a receiver there gets an external queue of the size it needs); the dispatcher
runs as a service on its own run loop. Rows (a) to (c) are measured once more with framework
tasks (_CoreTask, a lifecycle-proxy stand-in). Their external queues hold 2 messages: enough
for a ping-pong and a broadcast; the sink of (b) gets a larger one (see task_profile).

Beside the Python equivalents, the same work with Pykka actors on threads (the Debian package
python3-pykka, which `make bench` installs when it is missing): (a) `ask` round trips to an
actor that answers, (b) `tell` to an actor counting to N. Without Pykka those rows read "n/a".
The last row counts the attribute names the engine uses per message on the one-way path (the
debug count of the test package's rvtest.toolkit_probe; "n/a" without the test package).

bench/run.py loads the file without running it (it adds no per-call rows).
"""
import argparse
import os
import queue
import sys
import threading
import time
from types import SimpleNamespace as NS

import benchkit  # noqa: F401  (puts the built package tree on sys.path)
from enginekit import OperableProxy

from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, runnablecore as rc, svcdisp as M
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IXTask
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl import xmsgchiefimpl as XC
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore, _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet  # noqa: F401 (the import loads its module)
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb import _ELcCeaseTLBState
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd, _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve import _DispatchFilter
from redovurava._qrte._duv.fwssys.fwmsg.msg import messagedecls as MD
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage import _CoreMessage
from redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue import _CoreQueue

ES = _TaskCondition._EState
CTX = tk._ETaskApiContextID
STOPPING = (ES.ePendingStopRequest, ES.eProcessingStopped)
A, B = 2001, 2002
LABEL = 7001  # an application label: a broadcast needs one of its own
CHIEF = XC._XMsgChiefImpl


class TaskError:
    isFatalError = isNoImpactFatalErrorByFrcLinkage = isUserError = False
    isErrorFree = True

    def ClearError(self):
        pass


class DrivingTask:
    """What the run loop asks of its framework task."""

    def __init__(self, uid, prf):
        self.state, self.xrNumber, self.taskXPhase, self.taskApiContext = ES.eRunning, 0, None, CTX.eDontCare
        self.taskEmblem = NS(dtaskUID=uid, dtaskName=f"T{uid}", hasForeignErrorListnerTaskRight=False, isValid=True,
                             isSupportingInternalQueue=True, isSupportingExternalQueue=True,
                             ToString=lambda bCompact_=True: f"T{uid}")
        self.taskError, self._daprofile, self._tstMtx = TaskError(), prf, _Mutex()
        self._selfCheckResult = tk._ETaskSelfCheckResultID.eScrOK
        self.lcDynamicTLB = self.lcCeaseTLB = self.dtaskConditionID = None
        self.isValid = True

    isRunning = property(lambda s: s.state is ES.eRunning)
    isStarted = property(lambda s: True)
    isStopping = property(lambda s: s.state in STOPPING)
    isCanceling = isFailed = isPendingCancelRequest = property(lambda s: False)
    isAborting = property(lambda s: s.state is ES.eProcessingAborted)
    isTerminating = property(lambda s: s.state in STOPPING + (ES.eProcessingAborted,))
    isTerminated = property(lambda s: s.state in (ES.eDone, ES.eFailed))
    isPendingStopRequest = property(lambda s: s.state is ES.ePendingStopRequest)
    ceaseTLBState = property(lambda s: _ELcCeaseTLBState.eNone)

    def CreateLcCeaseTLB(self, md_, bEnding_):
        return None

    def _CheckSetTaskCondition(self, newState_):
        self.state = newState_

    def _HandleXcp(self, xcp_, bCaughtByApiXtor_):
        import traceback

        traceback.print_exception(xcp_)
        self.state = ES.eProcessingAborted
        return X.eAbortOrFailed

    def _SetTaskXPhase(self, x):
        self.taskXPhase = x

    def _SetTaskApiContext(self, c):
        self.taskApiContext = c

    def _IncEuRNumber(self):
        self.xrNumber += 1

    def _CheckNotifyLcFailure(self):
        return False


class Board:
    """The emblems that message creation asks the task manager for."""

    def __init__(self):
        self.by_thread, self.by_id = {}, {}

    def GetCurTaskEmblem(self):
        t = self.by_thread.get(threading.get_ident())
        return None if t is None else t.taskEmblem

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        t = self.by_id.get(int(taskID_))
        return None if t is None else t.taskEmblem


class Engine:
    def __init__(self, real=False):
        self.real = real
        AS._AbsFwService._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[tk._EFwsID.eSvcDisp])
        self.board, self.threads, self.tasks = Board(), [], []
        _TaskManager._theTMgrImpl = self.board
        self.disp = M._SvcDispatcher._GetInstance(True)
        self.start(self.disp, 3752, M._SvcDispatcher._SvcDispatcher__tskPrf)

    def start(self, rbl, uid, prf=None, xq_size=100000):
        """Starts `rbl` as task `uid` (a framework task picks its own id: see `rbl.uid`)."""
        if self.real:
            t = _CoreTask._CreateTask(fwtPrf_=prf) if prf is not None else _CoreTask._CreateTask(rbl_=rbl)
            t._PcSetLcDelegate(OperableProxy())
            self.board.by_id[t.dtaskUID] = t
            sem = _BinarySemaphore()
            assert t.StartTask(sem) and sem.TakeWait(_Timeout.CreateTimeoutSec(10))
            self.board.by_thread[t.dHThrd.ident] = t
            self.tasks.append(t)
            if not isinstance(rbl, M._SvcDispatcher):
                rbl.uid = t.dtaskUID
            return t
        if isinstance(rbl, Pinger) or isinstance(rbl, Echo):
            rbl.uid = uid
        if prf is None:
            prf = NS(isValid=True, dtaskName=f"T{uid}", internalQueue=None, args=(), kwargs={},
                     externalQueue=_CoreQueue.CreateInstanceBlockingOnSize(maxSize_=xq_size))
            rbl._RblSetTaskProfile(prf)
        task = DrivingTask(uid, prf)
        rbl._PcSetLcDelegate(OperableProxy())  # the error evaluation after a callback needs a lifecycle delegate
        rbl._RblSetTask(task)
        self.board.by_id[uid] = task
        sem = _BinarySemaphore()

        def body():
            self.board.by_thread[threading.get_ident()] = task
            rbl._Run(sem)

        th = threading.Thread(target=body, name=f"T{uid}", daemon=True)
        th.start()
        sem.Take()
        self.threads.append(th)
        self.tasks.append(task)
        return task

    def act_as(self, uid):
        """The calling thread sends as task `uid`."""
        self.board.by_thread[threading.get_ident()] = self.board.by_id[uid]

    def stop(self):
        for t in reversed(self.tasks):
            if self.real:
                t.StopTask()
                t.dHThrd.join(5)
            else:
                t.state = ES.ePendingStopRequest
        for th in self.threads:
            th.join(5)
        self.disp.CleanUp()
        _TaskManager._theTMgrImpl = None
        AS._AbsFwService._ClsDepInjection(Cmd.eDeInject)


def pct(lat_ns):
    lat = sorted(lat_ns)
    return [lat[min(len(lat) - 1, int(len(lat) * q))] / 1000 for q in (0.5, 0.9, 0.99)]


# ---------------------------------------------------------------------------------------
# (a) round trip


class Pinger(rc._AbsRunnable):
    def _ProcessExternalMsg(self, msg, callback=None):
        now = time.perf_counter_ns()
        self.lat.append(now - self.t0)
        if len(self.lat) == self.n:
            self.done.set()
            return True
        self.t0 = time.perf_counter_ns()
        self._SendMessage(_CoreMessage.CreateMessage(self.uid, self.peer))
        return True


class Echo(rc._AbsRunnable):
    def _ProcessExternalMsg(self, msg, callback=None):
        self._SendMessage(_CoreMessage.CreateMessage(self.uid, self.peer))
        return True


def ours_round_trip(eng, n):
    a, b = Pinger(), Echo()
    a.lat, a.n, a.done = [], n, threading.Event()
    eng.start(a, A)
    eng.start(b, B)
    a.peer, b.peer = b.uid, a.uid
    eng.board.by_thread[threading.get_ident()] = eng.board.by_id[a.uid]
    a.t0 = time.perf_counter_ns()
    a._SendMessage(_CoreMessage.CreateMessage(a.uid, b.uid))
    assert a.done.wait(120)
    return a.lat


def python_round_trip(n):
    qa, qb = queue.SimpleQueue(), queue.SimpleQueue()

    def echo():
        while (x := qb.get()) is not None:
            qa.put(x)

    t = threading.Thread(target=echo)
    t.start()
    lat = []
    for i in range(n):
        t0 = time.perf_counter_ns()
        qb.put(i)
        qa.get()
        lat.append(time.perf_counter_ns() - t0)
    qb.put(None)
    t.join()
    return lat


# ---------------------------------------------------------------------------------------
# (b) one way


class Sink(rc._AbsRunnable):
    def _ProcessExternalMsg(self, msg, callback=None):
        self.lat.append(time.perf_counter_ns() - self.sent[msg.uniqueID])
        if len(self.lat) == self.n:
            self.done.set()
        return True


def one_way_pair(eng, uid_a=A + 10, uid_b=B + 10):
    """Starts a sender and a sink; answers a function that sends `n` messages A -> B as fast
    as it can, waits until the sink has them all and answers the rate and the latencies."""
    src = Pinger()  # only its sending is used
    src.lat, src.n, src.done = [], 0, threading.Event()
    sink = Sink()
    eng.start(src, uid_a)
    eng.start(sink, uid_b)

    def run(n):
        sink.lat, sink.n, sink.done, sink.sent = [], n, threading.Event(), {}
        eng.act_as(uid_a)
        sent, create, send, clock = sink.sent, _CoreMessage.CreateMessage, src._SendMessage, time.perf_counter_ns
        t0 = clock()
        for _ in range(n):
            m = create(uid_a, uid_b)
            sent[m.uniqueID] = clock()
            send(m)
        assert sink.done.wait(120)
        return n / ((clock() - t0) / 1e9), sink.lat

    return run


def ours_one_way(eng, n, uid_a=A + 10, uid_b=B + 10):
    return one_way_pair(eng, uid_a, uid_b)(n)


def task_profile(rbl, xq_size):
    """A framework task profile for `rbl` whose external queue holds `xq_size` messages. A size
    given with the profile's attributes at construction is not applied (the queue is made
    before such an entry could be stored), so the queue the profile made is exchanged for a
    larger one before the task exists."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile as P

    prf = P(rbl_=rbl)
    key = P._CoreTaskProfile__ATTR_KEY_EXT_QUEUE
    small = prf.profileAttributes[key]
    prf.profileAttributes[key] = _CoreQueue.CreateInstanceBlockingOnSize(maxSize_=xq_size)
    small.CleanUp()
    rbl._RblSetTaskProfile(None)
    rbl._RblSetTaskProfile(prf)
    return prf


def ours_one_way_tasks(eng, n, uid_a=A + 30, uid_b=B + 30):
    """(b) between framework tasks, the sink's external queue made large enough for `n`."""
    src = Pinger()
    src.lat, src.n, src.done = [], 0, threading.Event()
    sink = Sink()
    eng.start(src, uid_a)
    eng.start(sink, uid_b, task_profile(sink, n + 10))
    sink.lat, sink.n, sink.done, sink.sent = [], n, threading.Event(), {}
    eng.act_as(src.uid)
    sent, create, send, clock = sink.sent, _CoreMessage.CreateMessage, src._SendMessage, time.perf_counter_ns
    t0 = clock()
    for _ in range(n):
        m = create(src.uid, sink.uid)
        sent[m.uniqueID] = clock()
        send(m)
    assert sink.done.wait(120)
    return n / ((clock() - t0) / 1e9), sink.lat


def python_one_way(n):
    q, sent, lat = queue.Queue(), {}, []
    done = threading.Event()

    def consume():
        for _ in range(n):
            i = q.get()
            lat.append(time.perf_counter_ns() - sent[i])
        done.set()

    t = threading.Thread(target=consume)
    t.start()
    t0 = time.perf_counter_ns()
    for i in range(n):
        sent[i] = time.perf_counter_ns()
        q.put(i)
    done.wait()
    rate = n / ((time.perf_counter_ns() - t0) / 1e9)
    t.join()
    return rate, lat


# ---------------------------------------------------------------------------------------
# (c) broadcast to 8


class Listener(rc._AbsRunnable):
    def _ProcessExternalMsg(self, msg, callback=None):
        self.group.arrived()
        return True


class Group:
    def __init__(self, k):
        self.k, self.left, self.lock, self.done = k, k, threading.Lock(), threading.Event()

    def arm(self):
        self.left = self.k
        self.done.clear()

    def arrived(self):
        with self.lock:
            self.left -= 1
            if self.left == 0:
                self.done.set()


def any_message():
    return _DispatchFilter(MD._EMessageType.eTIntraProcess, MD._EMessageChannel.eChInterTask,
                           MD._EMessageCluster.eCDontCare, MD._EMessageLabel.eLDontCare, MD._EMessagePeer.ePDontCare,
                           MD._EMessagePeer.ePDontCare, False)


def ours_broadcast(eng, n, k=8, uid_a=A + 20):
    src = Pinger()
    src.lat, src.n, src.done = [], 0, threading.Event()
    eng.start(src, uid_a)
    group = Group(k)
    for j in range(k):
        lst = Listener(rblType_=tk._ERblType.eFwRbl)  # framework tasks: a framework broadcast reaches them
        lst.group = group
        eng.start(lst, 4001 + j)
        assert eng.disp._RegisterAgentDispatchFilter(any_message(), lst)
    eng.act_as(uid_a)
    lat = []
    for _ in range(n):
        group.arm()
        t0 = time.perf_counter_ns()
        m = _CoreMessage.CreateMessage(uid_a, MD._EMessagePeer.ePFwBroadcast, LABEL)
        assert src._SendMessage(m)
        assert group.done.wait(10)
        lat.append(time.perf_counter_ns() - t0)
    return lat


def ours_broadcast_tasks(eng, n, k=8, uid_a=A + 40):
    """(c) from a framework task to 8 framework tasks (the framework broadcast reaches them)."""
    src = Pinger()
    src.lat, src.n, src.done = [], 0, threading.Event()
    eng.start(src, uid_a)
    group = Group(k)
    for j in range(k):
        lst = Listener(rblType_=tk._ERblType.eFwRbl)
        lst.group = group
        eng.start(lst, 4101 + j)
        assert eng.disp._RegisterAgentDispatchFilter(any_message(), lst)
    eng.act_as(src.uid)
    lat = []
    for _ in range(n):
        group.arm()
        t0 = time.perf_counter_ns()
        m = _CoreMessage.CreateMessage(src.uid, MD._EMessagePeer.ePFwBroadcast, LABEL)
        assert src._SendMessage(m)
        assert group.done.wait(10)
        lat.append(time.perf_counter_ns() - t0)
    return lat


def python_broadcast(n, k=8):
    group = Group(k)
    qs = [queue.SimpleQueue() for _ in range(k)]

    def drain(q):
        while q.get() is not None:
            group.arrived()

    ts = [threading.Thread(target=drain, args=(q,)) for q in qs]
    for t in ts:
        t.start()
    lat = []
    for i in range(n):
        group.arm()
        t0 = time.perf_counter_ns()
        for q in qs:
            q.put(i)
        group.done.wait()
        lat.append(time.perf_counter_ns() - t0)
    for q in qs:
        q.put(None)
    for t in ts:
        t.join()
    return lat


# ---------------------------------------------------------------------------------------
# (d)-(f) application tasks through the message API


class AppTaskObj(_IXTask):
    """The public task object the message API manager reads (running, with an external queue)."""
    isDetachedFromFW = isStopping = isCanceling = False
    isRunning = True
    currentError = None
    taskConfig = NS(isExternalQueueEnabled=True, isInternalQueueEnabled=False)

    taskUID = property(lambda self: self._uid)  # the public interface declares it a property

    def __init__(self, uid, rbl):
        super().__init__()
        self._uid, self.rbl = uid, rbl


class AppConn:
    """The API connector: the public task object of the calling thread and by task id."""

    def __init__(self, board):
        self.board, self.by_id = board, {}

    def _IsLcErrorFree(self):
        return True

    def _GetCurXTask(self, bRcTask_=False):
        t = self.board.by_thread.get(threading.get_ident())
        return None if t is None else self.by_id.get(t.taskEmblem.dtaskUID)

    def _GetXTask(self, xtUID_=0):
        return self.by_id.get(xtUID_)


class RblHandOver:
    """The sending task's hand-over: the message goes to its runnable."""

    @staticmethod
    def _SendXMsg(tx_, xmsg_):
        return tx_.rbl._SendMessage(xmsg_)


class AppEngine(Engine):
    """The engine of (a)-(c) with a published API connector and the hand-over above."""

    def __init__(self):
        super().__init__()
        self.conn = AppConn(self.board)
        AP._APSetCoreApiConnector(self.conn, _PyRLock())
        self.prev = XC._SetAppTaskClass(RblHandOver)

    def start_app(self, rbl, uid):
        task = self.start(rbl, uid)
        rbl.uid = uid
        self.conn.by_id[uid] = AppTaskObj(uid, rbl)
        return task

    def stop(self):
        try:
            super().stop()
        finally:
            XC._SetAppTaskClass(self.prev)
            AP._APSetCoreApiConnector(None, None)


APP_A, APP_B = 600001, 600002


class AppPinger(rc._AbsRunnable):
    def _ProcessExternalMsg(self, msg, callback=None):
        now = time.perf_counter_ns()
        self.lat.append(now - self.t0)
        if len(self.lat) == self.n:
            self.done.set()
            return True
        self.t0 = time.perf_counter_ns()
        CHIEF._SendXMsg(self.peer, LABEL)
        return True


class AppEcho(rc._AbsRunnable):
    def _ProcessExternalMsg(self, msg, callback=None):
        CHIEF._SendXMsg(self.peer, LABEL)
        return True


def app_round_trip(eng, n):
    a, b = AppPinger(), AppEcho()
    a.lat, a.n, a.done = [], n, threading.Event()
    eng.start_app(a, APP_A)
    eng.start_app(b, APP_B)
    a.peer, b.peer = APP_B, APP_A
    eng.act_as(APP_A)
    a.t0 = time.perf_counter_ns()
    assert CHIEF._SendXMsg(APP_B, LABEL) > 0
    assert a.done.wait(120)
    return a.lat


class AppSink(rc._AbsRunnable):
    """Messages of one sender arrive in the order sent: the i-th one was sent at sent[i]."""

    def _ProcessExternalMsg(self, msg, callback=None):
        self.lat.append(time.perf_counter_ns() - self.sent[len(self.lat)])
        if len(self.lat) == self.n:
            self.done.set()
        return True


def app_one_way(eng, n, uid_a=APP_A + 10, uid_b=APP_B + 10):
    src, sink = AppEcho(), AppSink()
    eng.start_app(src, uid_a)
    eng.start_app(sink, uid_b)
    sink.lat, sink.n, sink.done, sink.sent = [], n, threading.Event(), []
    eng.act_as(uid_a)
    sent, send, clock = sink.sent.append, CHIEF._SendXMsg, time.perf_counter_ns
    t0 = clock()
    for _ in range(n):
        sent(clock())
        send(uid_b, LABEL)
    assert sink.done.wait(120)
    return n / ((clock() - t0) / 1e9), sink.lat


class AppListener(Listener):
    """An application task's runnable as the registry sees it: a cross-task broadcast reaches it."""
    _isXTaskAgent = property(lambda self: True)


def app_broadcast(eng, n, k=8, uid_a=APP_A + 20):
    src = AppEcho()
    eng.start_app(src, uid_a)
    group = Group(k)
    for j in range(k):
        lst = AppListener()
        lst.group = group
        eng.start_app(lst, uid_a + 1 + j)
        assert eng.disp._RegisterAgentDispatchFilter(any_message(), lst)
    eng.act_as(uid_a)
    lat = []
    for _ in range(n):
        group.arm()
        t0 = time.perf_counter_ns()
        assert CHIEF._BroadcastXMsg(LABEL) > 0
        assert group.done.wait(10)
        lat.append(time.perf_counter_ns() - t0)
    return lat


# ---------------------------------------------------------------------------------------
# Pykka actors (threads): ask round trip and tell throughput


def pykka_round_trip(n):
    import pykka

    class Echo(pykka.ThreadingActor):
        def on_receive(self, message):
            return message

    ref = Echo.start()
    lat = []
    try:
        for i in range(n):
            t0 = time.perf_counter_ns()
            ref.ask(i)
            lat.append(time.perf_counter_ns() - t0)
    finally:
        ref.stop()
    return lat


def pykka_one_way(n):
    import pykka

    done, sent, lat = threading.Event(), {}, []

    class Counter(pykka.ThreadingActor):
        def __init__(self):
            super().__init__()
            self.count = 0

        def on_receive(self, message):
            lat.append(time.perf_counter_ns() - sent[message])
            self.count += 1
            if self.count == n:
                done.set()

    ref = Counter.start()
    try:
        t0 = time.perf_counter_ns()
        for i in range(n):
            sent[i] = time.perf_counter_ns()
            ref.tell(i)
        assert done.wait(120)
        rate = n / ((time.perf_counter_ns() - t0) / 1e9)
    finally:
        ref.stop()
    return rate, lat


def have_pykka():
    try:
        import pykka  # noqa: F401
    except ImportError:
        return False
    return True


class Arrival(rc._AbsRunnable):
    def _ProcessExternalMsg(self, msg, callback=None):
        self.done.set()
        return True


def names_per_message(n, by_name=False):
    """Attribute names the engine uses per message A -> B between two framework tasks, one
    message at a time (sending, dispatch, delivery, the receiver's pass and callback), from
    the test package's debug count; the idle cycles over the same time are taken off.
    Answers None without the test package (with `by_name`, the count of each name too)."""
    test_root = os.environ.get("RV_TEST_PKG_ROOT", os.path.join(os.path.dirname(benchkit.PKG_ROOT), "testpkg"))
    if test_root not in sys.path:
        sys.path.append(test_root)
    try:
        from rvtest import toolkit_probe as tp
    except ImportError:
        return None
    eng = Engine(real=True)
    try:
        a, b = Pinger(), Arrival()
        a.lat, a.n, a.done = [], n, threading.Event()
        b.done = a.done
        eng.start(a, A)
        eng.start(b, B)
        eng.board.by_thread[threading.get_ident()] = eng.board.by_id[a.uid]

        def one():
            a.done.clear()
            a._SendMessage(_CoreMessage.CreateMessage(a.uid, b.uid))
            assert a.done.wait(10)

        for _ in range(50):
            one()  # warm: every name made once
        tp.count_names(True)
        t0 = time.perf_counter()
        try:
            for _ in range(n):
                one()
            took = time.perf_counter() - t0
            used, used_by = tp.names_used(), dict(tp.names_used_by_name())
            tp.count_names(True)
            time.sleep(took)
            idle, idle_by = tp.names_used(), dict(tp.names_used_by_name())
        finally:
            tp.count_names(False)
    finally:
        eng.stop()
    per = max(0, used - idle) / n
    if not by_name:
        return per
    return per, sorted(((v - idle_by.get(k, 0)) / n, k) for k, v in used_by.items())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=5000)
    ap.add_argument("--names", action="store_true", help="only the names used per message, by name")
    args = ap.parse_args()
    if args.names:
        per, by = names_per_message(1000, by_name=True)
        print(f"attribute names used per message: {per:.1f}")
        for v, k in reversed(by):
            if v >= 0.05:
                print(f"{v:8.2f} {k}")
        return
    n = args.n
    eng = Engine()
    try:
        rows = []
        ours, py = pct(ours_round_trip(eng, n)), pct(python_round_trip(n))
        rows.append(("(a) round trip A->B->A, µs", ours, py))
        rate, lat = ours_one_way(eng, n)
        prate, plat = python_one_way(n)
        rows.append(("(b) one way A->B latency, µs", pct(lat), pct(plat)))
        thr = (rate, prate)
        ours_c, py_c = pct(ours_broadcast(eng, max(200, n // 10))), pct(python_broadcast(max(200, n // 10)))
        rows.append(("(c) broadcast to 8, all have it, µs", ours_c, py_c))
    finally:
        eng.stop()
    app = AppEngine()
    try:
        runnable_rt, runnable_ow, runnable_bc = rows[0][1], rows[1][1], rows[2][1]
        app_rt = pct(app_round_trip(app, n))
        rows.append(("(d) round trip, application tasks, µs", app_rt, pct(python_round_trip(n))))
        arate, alat = app_one_way(app, n)
        rows.append(("(e) one way, application tasks, µs", pct(alat), pct(python_one_way(n)[1])))
        app_bc = pct(app_broadcast(app, max(200, n // 10)))
        rows.append(("(f) broadcast to 8 application tasks, µs", app_bc, pct(python_broadcast(max(200, n // 10)))))
        rows.append(("(d) round trip vs the runnable path (a)", app_rt, runnable_rt))
        rows.append(("(e) one way vs the runnable path (b)", pct(alat), runnable_ow))
        rows.append(("(f) broadcast vs the runnable path (c)", app_bc, runnable_bc))
    finally:
        app.stop()
    names = names_per_message(1000)
    real = Engine(real=True)
    try:
        rows.insert(1, ("(a) the same with framework tasks, µs", pct(ours_round_trip(real, n)), pct(python_round_trip(n))))
        trate, tlat = ours_one_way_tasks(real, n)
        rows.insert(3, ("(b) with framework tasks, µs", pct(tlat), pct(python_one_way(n)[1])))
        nb = max(200, n // 10)
        rows.insert(5, ("(c) with framework tasks, µs", pct(ours_broadcast_tasks(real, nb)), pct(python_broadcast(nb))))
    finally:
        real.stop()
    print(f"{'benchmark':42s} | {'ours p50/p90/p99':>24s} | {'Python p50/p90/p99':>24s} | p50 ratio")
    for name, o, p in rows:
        fo = "/".join(f"{x:.0f}" for x in o)
        fp = "/".join(f"{x:.0f}" for x in p)
        print(f"{name:42s} | {fo:>24s} | {fp:>24s} | {o[0] / p[0]:.2f}")
    print(f"{'(b) one way A->B throughput, msg/s':38s} | {thr[0]:>24.0f} | {thr[1]:>24.0f} | {thr[0] / thr[1]:.2f}")
    print(f"{'(b) framework tasks throughput, msg/s':38s} | {trate:>24.0f} | {thr[1]:>24.0f} | {trate / thr[1]:.2f}")
    print(f"{'(e) one way app throughput, msg/s':38s} | {arate:>24.0f} | {thr[1]:>24.0f} | {arate / thr[1]:.2f}")
    if have_pykka():
        ka = pct(pykka_round_trip(n))
        krate, klat = pykka_one_way(n)
        ko = rows[0][1]
        print(f"{'(a) round trip vs Pykka ask, µs':38s} | {'/'.join(f'{x:.0f}' for x in ko):>24s} | "
              f"{'/'.join(f'{x:.0f}' for x in ka):>24s} | {ko[0] / ka[0]:.2f}")
        print(f"{'(b) one way throughput vs Pykka tell':38s} | {thr[0]:>24.0f} | {krate:>24.0f} | {thr[0] / krate:.2f}")
        print(f"{'(a) framework tasks vs Pykka ask, µs':38s} | {'/'.join(f'{x:.0f}' for x in rows[1][1]):>24s} | "
              f"{'/'.join(f'{x:.0f}' for x in ka):>24s} | {rows[1][1][0] / ka[0]:.2f}")
        print(f"{'(b) framework tasks vs Pykka tell':38s} | {trate:>24.0f} | {krate:>24.0f} | {trate / krate:.2f}")
    else:
        print(f"{'(a)/(b) against Pykka':38s} | {'n/a':>24s} | {'n/a (no pykka)':>24s} |")
    print(f"{'attribute names used per message':38s} | {'n/a' if names is None else f'{names:.0f}':>24s} | "
          f"{'(debug count, framework tasks)':>24s} |")


if __name__ == "__main__":
    main()
