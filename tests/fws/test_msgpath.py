"""The message path end to end: sender runnables send through the dispatcher, which runs its
own retry cycle, to a receiver whose run loop waits on its external queue; every runnable runs
its real run loop on a thread of its own, driven by a small stand-in of the framework task."""
import threading
from types import SimpleNamespace as NS

import pytest

from helpers import code, counting

from redovurava._qrte._duv.fwssys.assys import ssyscommons
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, runnablecore as rc, svcdisp as M
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore, _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ILcDelegate
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb import _ELcCeaseTLBState
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact, _ELogType, _LogUniqueID
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd, _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _FatalLog
from redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler import _EPcFaultHandlerCBID as CB
from redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve import _DispatchFilter
from redovurava._qrte._duv.fwssys.fwmsg.msg import messagedecls as MD
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage import _CoreMessage
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload
from redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue import _CoreQueue
from rvtest import ipc_probe, sync_probe

ES = _TaskCondition._EState
CTX = tk._ETaskApiContextID
STOPPING = (ES.ePendingStopRequest, ES.eProcessingStopped)


class TaskError:
    isFatalError = isNoImpactFatalErrorByFrcLinkage = isUserError = False
    isErrorFree = True

    def ClearError(self):
        pass


class OwnEmblem(_TaskEmblem):
    """A badge subclass whose id and queue answers are its own (its engine part holds others)."""
    dtaskUID = property(lambda self: self.uid)
    isSupportingInternalQueue = isSupportingExternalQueue = property(lambda self: True)


def make_emblem(uid, kind):
    """The task's badge: a plain double, the engine's own badge (read in C++) or a subclass
    whose members are asked by name."""
    if kind == "double":
        return NS(dtaskUID=uid, dtaskName=f"T{uid}", hasForeignErrorListnerTaskRight=False, isValid=True,
                  isSupportingInternalQueue=True, isSupportingExternalQueue=True,
                  ToString=lambda bCompact_=True: f"T{uid}")
    if kind == "emblem":
        return _TaskEmblem(taskName_=f"T{uid}", taskID_=uid, threadUID_=2, taskType_=tk._ETaskType.eCoreTask,
                           bXQ_=True, bIQ_=True)
    e = OwnEmblem(taskName_=f"T{uid}", taskID_=uid + 1, threadUID_=2, taskType_=tk._ETaskType.eCoreTask)
    e.uid = uid
    return e


EMBLEM_KIND = ["double"]


class DrivingTask:
    """What the run loop asks of its framework task; `stop()` requests the stop."""

    def __init__(self, uid, prf):
        self.state, self.xrNumber, self.taskXPhase, self.taskApiContext = ES.eRunning, 0, None, CTX.eDontCare
        self.taskEmblem = make_emblem(uid, EMBLEM_KIND[0])
        self.taskError, self._daprofile, self._tstMtx = TaskError(), prf, _Mutex()
        self._selfCheckResult = tk._ETaskSelfCheckResultID.eScrOK
        self.lcDynamicTLB = self.lcCeaseTLB = self.dtaskConditionID = None
        self.isValid, self.failure = True, None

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
        ipc_probe.signal_task_state()

    def _HandleXcp(self, xcp_, bCaughtByApiXtor_):
        self.failure = xcp_
        self._CheckSetTaskCondition(ES.eProcessingAborted)
        return X.eAbortOrFailed

    def _SetTaskXPhase(self, x):
        self.taskXPhase = x

    def _SetTaskApiContext(self, c):
        self.taskApiContext = c

    def _IncEuRNumber(self):
        self.xrNumber += 1

    def _CheckNotifyLcFailure(self):
        return False

    def stop(self):
        if self.state is ES.eRunning:
            self._CheckSetTaskCondition(ES.ePendingStopRequest)


class Board:
    """The task manager's answers that message creation asks for: the emblems of the tasks."""

    def __init__(self):
        self.by_thread, self.by_id = {}, {}

    def GetCurTaskEmblem(self):
        t = self.by_thread.get(threading.get_ident())
        return None if t is None else t.taskEmblem

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        t = self.by_id.get(int(taskID_))
        return None if t is None else t.taskEmblem


class Engine:
    """Runnables on threads of their own, each under a DrivingTask; the dispatcher first."""

    def __init__(self, board):
        self.board, self.threads, self.tasks = board, [], []

    def start(self, rbl, uid, prf=None, xq_size=None, xq_cls=None):
        if prf is None and xq_size is None:
            prf = _CoreTaskProfile(tpAttrs_={_CoreTaskProfile._ATTR_KEY_RUNNABLE: rbl})
        elif prf is None:
            # The task profile makes a blocking external queue of the least capacity; a receiver
            # that must take every message gets one of its own size through a stand-in profile.
            prf = NS(isValid=True, dtaskName=f"T{uid}", internalQueue=None, args=(), kwargs={},
                     externalQueue=_CoreQueue.CreateInstanceBlockingOnSize(maxSize_=xq_size) if xq_cls is None
                     else xq_cls(optFlags_=_CoreQueue.EQOption.eBlockOnQueueSize, maxSize_=xq_size))
            rbl._RblSetTaskProfile(prf)
        assert prf.isValid
        task = DrivingTask(uid, prf)
        rbl._PcSetLcDelegate(_ILcDelegate(1))  # the error evaluation needs a lifecycle delegate
        rbl._RblSetTask(task)
        self.board.by_id[uid] = task
        sem, ready = _BinarySemaphore(), threading.Event()

        def body():
            self.board.by_thread[threading.get_ident()] = task
            ready.set()
            rbl._Run(sem)

        th = threading.Thread(target=body, name=f"T{uid}")
        th.start()
        assert ready.wait(10) and sem.Take()
        self.threads.append(th)
        self.tasks.append(task)
        return task

    def stop_all(self):
        for t in reversed(self.tasks):
            t.stop()
        for th in reversed(self.threads):
            th.join(10)
            assert not th.is_alive()


def running_engine(disp_cycle_ms=None):
    keep = (getattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl"), rc._AbsRunnable._ARBackLogItem._FwDispInst)
    AS._AbsFwService._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[tk._EFwsID.eSvcDisp])
    board = Board()
    _TaskManager._theTMgrImpl = board
    eng = Engine(board)
    disp = M._SvcDispatcher._GetInstance(True)
    if disp_cycle_ms is not None:
        disp._xcard.runPhaseFreqMS = disp_cycle_ms
    eng.start(disp, 3752, M._SvcDispatcher._SvcDispatcher__tskPrf)
    yield eng
    eng.stop_all()
    disp.CleanUp()
    _TaskManager._theTMgrImpl = None
    AS._AbsFwService._ClsDepInjection(Cmd.eDeInject)
    setattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl", keep[0])
    rc._AbsRunnable._ARBackLogItem._FwDispInst = keep[1]


@pytest.fixture
def engine():
    yield from running_engine()


@pytest.fixture
def hourly_engine():
    """The engine with a dispatcher whose retry cycle comes once an hour."""
    yield from running_engine(disp_cycle_ms=3_600_000)


RCV = 2001
SENDERS, PER_SENDER = 4, 300


class Receiver(rc._AbsRunnable):
    def _ProcessExternalMsg(self, msg, callback=None):
        p = msg.payload
        self.got.append((p.GetParameter("s"), p.GetParameter("i")))
        if len(self.got) == self.expected:
            self.all_in.set()
        return True


class Sender(rc._AbsRunnable):
    """Sends its messages, a batch per run cycle, then ends its run."""

    def _RunExecutable(self):
        for _ in range(25):
            if self.next == PER_SENDER:
                self.done.set()
                return False
            msg = _CoreMessage.CreateMessage(self.uid, RCV)
            msg.AttachPayload(_CorePayload({"s": self.uid, "i": self.next}))
            assert self._SendMessage(msg)
            self.next += 1
        return True


class CountingQueue(_CoreQueue):
    """A Python subclass of the framework queue: its pushes and pops are its own."""

    def PushNowait(self, elem_):
        CountingQueue.pushes += 1
        return super().PushNowait(elem_)

    def PopBlockingQueue(self, sleepTimeMS_=None):
        CountingQueue.waits += 1
        return super().PopBlockingQueue(sleepTimeMS_)


class ShortCycleCard(_TaskXSheet):
    """A Python subclass of the execution card whose run-phase frequency is its own: 50 ms
    beside the hour it stores (a receiver waiting an hour per cycle would not stop in time)."""

    runPhaseFreqMS = property(lambda self: 50)

    def _Clone(self):
        return ShortCycleCard(cloneBy_=self)


class CountingReceiver(Receiver):
    """A Python subclass of the runnable that replaces the hooks the dispatcher calls."""

    _isOperating = property(lambda self: rc._AbsRunnable._isOperating.__get__(self))

    def _PushMessage(self, msg_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None, callback_=None):
        self.pushed += 1
        return super()._PushMessage(msg_, msgDump_, pldDump_, bCustomPL_=bCustomPL_, customDesCB_=customDesCB_,
                                    callback_=callback_)


@pytest.mark.parametrize("subclasses", [False, True], ids=["engine-classes", "python-subclasses"])
def test_senders_to_one_receiver(engine, subclasses):
    """Every message arrives once, and each sender's messages in the order it sent them; also
    with Python subclasses of the runnable and the queue on the path (called by name)."""
    rcv = CountingReceiver(txCard_=ShortCycleCard(runPhaseFreqMS_=3_600_000)) if subclasses else Receiver(txCard_=_TaskXSheet(runPhaseFreqMS_=50))
    rcv.got, rcv.expected, rcv.all_in, rcv.pushed = [], SENDERS * PER_SENDER, threading.Event(), 0
    xq_cls = None
    if subclasses:
        xq_cls = CountingQueue
        CountingQueue.pushes = CountingQueue.waits = 0
    engine.start(rcv, RCV, xq_size=rcv.expected, xq_cls=xq_cls)  # room for all: nothing is given up
    senders = []
    for k in range(SENDERS):
        s = Sender(txCard_=_TaskXSheet(runPhaseFreqMS_=1))
        s.uid, s.next, s.done = 3001 + k, 0, threading.Event()
        senders.append(s)
    for s in senders:
        engine.start(s, s.uid)
    assert all(s.done.wait(60) for s in senders)
    assert rcv.all_in.wait(60), f"{len(rcv.got)} of {rcv.expected}"
    assert sorted(rcv.got) == sorted((s.uid, i) for s in senders for i in range(PER_SENDER))
    for s in senders:
        assert [i for u, i in rcv.got if u == s.uid] == list(range(PER_SENDER))
    assert all(t.failure is None for t in engine.tasks)
    if subclasses:
        assert rcv.pushed == rcv.expected and CountingQueue.pushes == rcv.expected
        assert CountingQueue.waits >= 1  # the receiver's wait, asked by name (its cycle too: see ShortCycleCard)


class StuckAtFirst(Receiver):
    """Stays in the callback of its first message until `release` is set."""

    def _ProcessExternalMsg(self, msg, callback=None):
        if not self.got:
            self.entered.set()
            assert self.release.wait(30)
        return super()._ProcessExternalMsg(msg, callback)


class Rebuilt:
    """A payload parameter that counts how often a message holding it is rebuilt from its bytes."""

    count = 0

    def __reduce__(self):
        return Rebuilt.make, ()

    @staticmethod
    def make():
        Rebuilt.count += 1
        return Rebuilt()


class BurstSender(rc._AbsRunnable):
    """Sends one message, and the rest of its burst once the receiver is stuck in its callback."""

    def _RunExecutable(self):
        if self.next == 0 or self.rcv.entered.is_set():
            for _ in range(1 if self.next == 0 else self.n - 1):
                msg = _CoreMessage.CreateMessage(self.uid, RCV)
                msg.AttachPayload(_CorePayload({"s": self.uid, "i": self.next, "r": Rebuilt()}))
                self.accepted.append(self._SendMessage(msg))
                self.next += 1
        if self.next == self.n:
            self.done.set()
            return False
        return True


def burst_into_a_stuck_receiver(hourly_engine, cls, **counters):
    """A receiver of class `cls` (a StuckAtFirst) with a queue of 4, stuck in its first message,
    and a sender of 40 messages to it (task 3001), all of them accepted: the receiver, its
    `counters` set."""
    rcv = cls(txCard_=_TaskXSheet(runPhaseFreqMS_=50))
    rcv.got, rcv.expected, rcv.all_in = [], 40, threading.Event()
    rcv.entered, rcv.release = threading.Event(), threading.Event()
    for name, value in counters.items():
        setattr(rcv, name, value)
    hourly_engine.start(rcv, RCV, xq_size=4)
    snd = BurstSender(txCard_=_TaskXSheet(runPhaseFreqMS_=1))
    snd.uid, snd.n, snd.next, snd.rcv, snd.accepted, snd.done = 3001, rcv.expected, 0, rcv, [], threading.Event()
    hourly_engine.start(snd, snd.uid)
    assert snd.done.wait(30) and snd.accepted == [True] * rcv.expected
    return rcv


@pytest.mark.parametrize("subclass", [False, True], ids=["engine-receiver", "receiver-with-own-push"])
def test_backlog_moves_into_the_room_a_receiver_makes(hourly_engine, subclass):
    """What met the receiver's full queue waits in the dispatcher's backlog; each time the
    receiver takes its queue's entries out, the backlog is retried at once, not at the
    dispatcher's next cycle (an hour away here): all arrive, in order. The backlog hands a
    receiver served by the runnable core's own push the message's bytes as they are; for one
    with a push of its own it rebuilds the message first."""
    Rebuilt.count = 0
    cls = type("Counted", (StuckAtFirst, CountingReceiver), {}) if subclass else StuckAtFirst
    rcv = burst_into_a_stuck_receiver(hourly_engine, cls, pushed=0)
    rcv.release.set()
    assert rcv.all_in.wait(30), f"{len(rcv.got)} of {rcv.expected}"
    assert rcv.got == [(3001, i) for i in range(rcv.expected)]
    assert all(t.failure is None for t in hourly_engine.tasks)
    if subclass:
        assert rcv.pushed > rcv.expected  # refused pushes, retried through its own _PushMessage
    assert (Rebuilt.count > rcv.expected) is subclass and Rebuilt.count >= rcv.expected  # the receiver's copies


def counting_member(name):
    """A property answering as _AbsRunnable's own `name` that counts its reads while `counting`."""
    base = getattr(rc._AbsRunnable, name)

    def get(self):
        if getattr(self, "counting", False):
            self.asked += 1
        return base.__get__(self)
    return property(get)


@pytest.mark.parametrize("name", ["_agentTaskID", "_isOperating"])
def test_backlog_asks_a_replaced_agent_member_for_each_message(hourly_engine, name):
    """A receiver whose class replaces a member that the retry cycle reads in C++ for the
    engine's own classes (and then once per cycle while no counted state change happens) is
    asked it by name for each backlogged message it is offered; all arrive, in order."""
    cls = type("Replaced", (StuckAtFirst,), {name: counting_member(name)})
    rcv = burst_into_a_stuck_receiver(hourly_engine, cls, asked=0)
    waiting = M._SvcDispatcher._GetInstance()._SvcDispatcher__iq.qsize
    assert waiting > rcv.expected // 2  # most wait in the backlog
    rcv.counting = True
    rcv.release.set()
    assert rcv.all_in.wait(30), f"{len(rcv.got)} of {rcv.expected}"
    rcv.counting = False
    assert rcv.got == [(3001, i) for i in range(rcv.expected)]
    assert rcv.asked >= waiting, (rcv.asked, waiting)
    assert all(t.failure is None for t in hourly_engine.tasks)


def lock_noting_member(name):
    """`name` answering as _AbsRunnable's own, noting at each call or read whether the asking thread
    holds any of the engine's locks."""
    base = getattr(rc._AbsRunnable, name)
    if name in HOOK_METHODS:
        def hook(self, *args, **kwargs):
            self.held.append(sync_probe.holds_engine_lock())
            return base(self, *args, **kwargs)
        return hook

    def get(self):
        self.held.append(sync_probe.holds_engine_lock())
        return base.__get__(self)
    return property(get)


@pytest.mark.parametrize("name", ["_PushMessage", "_agentTaskID", "_isOperating"])
def test_receiver_members_asked_while_delivering_run_with_no_engine_lock(hourly_engine, name):
    """A receiver whose class replaces a member that the dispatcher asks while it delivers (the
    send's push, then the backlog's retries into the room the receiver makes) is asked it with none
    of the engine's locks held: the delivery gives the dispatcher's data mutex back meanwhile, its
    claim of the delivery keeping the other deliveries out. All messages arrive, in order."""
    cls = type("Noting", (StuckAtFirst,), {name: lock_noting_member(name)})
    rcv = burst_into_a_stuck_receiver(hourly_engine, cls, held=[])
    rcv.release.set()
    assert rcv.all_in.wait(30), f"{len(rcv.got)} of {rcv.expected}"
    assert rcv.got == [(3001, i) for i in range(rcv.expected)]
    assert rcv.held and not any(rcv.held), rcv.held
    assert all(t.failure is None for t in hourly_engine.tasks)


class OwnPush(Receiver):
    def _PushMessage(self, msg_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None, callback_=None):
        self.pushed.append(msg_.uniqueID)
        return super()._PushMessage(msg_, msgDump_, pldDump_, bCustomPL_=bCustomPL_, customDesCB_=customDesCB_,
                                    callback_=callback_)


@pytest.mark.parametrize("where", ["class", "instance"])
def test_receiver_with_its_own_push(engine, where):
    """A receiver that replaces _PushMessage, in its class or on the instance, is pushed through it."""
    rcv = OwnPush() if where == "class" else Receiver()
    rcv.got, rcv.expected, rcv.all_in, rcv.pushed = [], 1, threading.Event(), []
    if where == "instance":
        base = rcv._PushMessage

        def push(msg_, *args, **kwargs):
            rcv.pushed.append(msg_.uniqueID)
            return base(msg_, *args, **kwargs)

        rcv._PushMessage = push
    engine.start(rcv, RCV, xq_size=4)
    engine.board.by_thread[threading.get_ident()] = engine.board.by_id[3001] = DrivingTask(3001, None)
    msg = _CoreMessage.CreateMessage(3001, RCV)
    msg.AttachPayload(_CorePayload({"s": 3001, "i": 0}))
    assert M._SvcDispatcher._GetInstance()._DispatchMessage(msg)
    assert rcv.all_in.wait(10)
    assert rcv.pushed == [msg.uniqueID] and rcv.got == [(3001, 0)]


class EndsTheDispatcher(Receiver):
    """Its push (a member the delivery asks by name) waits for the dispatcher's next cycle to begin
    when `await_cycle` is set (the cycle then waits for this delivery), stops the dispatcher's task
    and waits, within a bound, for the dispatcher's thread to end: a public call within a delivery
    that waits for another thread."""

    def _PushMessage(self, msg_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None, callback_=None):
        if self.await_cycle:
            assert self.await_cycle.wait(10)
        self.engine.tasks[0].stop()
        self.engine.threads[0].join(10)
        self.dispatcher_ended = not self.engine.threads[0].is_alive()
        return super()._PushMessage(msg_, msgDump_, pldDump_, bCustomPL_=bCustomPL_, customDesCB_=customDesCB_,
                                    callback_=callback_)


@pytest.mark.parametrize("cycle_ms", [3_600_000, 20], ids=["in-its-cycle-pause", "in-its-cycle"])
def test_dispatcher_run_ends_while_a_delivery_waits_for_it(reports, cycle_ms):
    """A delivery whose receiver's push waits for the dispatcher's run to end does not hang,
    whether the dispatcher pauses between its cycles or has begun one that waits for the delivery:
    a cycle waits for another thread's delivery only while the dispatcher runs, and the run's end
    leaves the give-up of the backlog to the delivery, which makes it once it is over, as the
    dispatcher task's report of every message still waiting there."""
    gen = running_engine(disp_cycle_ms=cycle_ms)
    eng = next(gen)
    stuck = burst_into_a_stuck_receiver(eng, StuckAtFirst)
    try:
        waiting = M._SvcDispatcher._GetInstance()._SvcDispatcher__iq.qsize
        assert waiting > 0
        rcv = EndsTheDispatcher()
        rcv.got, rcv.expected, rcv.all_in, rcv.engine, rcv.await_cycle = [], 1, threading.Event(), eng, None
        eng.start(rcv, RCV + 1, xq_size=4)
        eng.board.by_thread[threading.get_ident()] = eng.board.by_id[3001]
        began = None
        if cycle_ms == 20:
            began, task = threading.Event(), eng.tasks[0]
            task._IncEuRNumber = lambda: (DrivingTask._IncEuRNumber(task), began.set())
            rcv.await_cycle = began
        reports.take()
        msg = _CoreMessage.CreateMessage(3001, RCV + 1)
        msg.AttachPayload(_CorePayload({"s": 3001, "i": 0}))
        if began:
            began.clear()
        M._SvcDispatcher._GetInstance()._DispatchMessage(msg)
        assert rcv.dispatcher_ended
        if cycle_ms != 20:  # (a cycle every 20 ms may have given some up already)
            texts = [r.text for r in reports.take() if r.code == code("UE_00152")]
            assert [t for t in texts if t.startswith(f"{waiting} accepted messages to task {RCV} given up")], texts
    finally:
        stuck.release.set()
        next(gen, None)  # the engine's stop and clean-up


class SubMessage(_CoreMessage):
    """A Python subclass of the message: the dispatcher asks it by name, its byte form is pickled."""

    reads = 0

    @property
    def header(self):
        SubMessage.reads += 1
        return _CoreMessage.header.__get__(self)


@pytest.mark.parametrize("subclass", [False, True], ids=["exact-message", "message-subclass"])
def test_exact_message_and_subclass_arrive_alike(engine, subclass):
    rcv = Receiver()
    rcv.got, rcv.expected, rcv.all_in, rcv.kinds = [], 1, threading.Event(), []
    engine.start(rcv, RCV, xq_size=4)
    engine.board.by_thread[threading.get_ident()] = engine.board.by_id[3001] = DrivingTask(3001, None)
    msg = _CoreMessage.CreateMessage(3001, RCV)
    if subclass:
        sub = SubMessage.__new__(SubMessage)
        sub.__setstate__(msg.__reduce_ex__(5)[2])
        msg, SubMessage.reads = sub, 0
    msg.AttachPayload(_CorePayload({"s": 3001, "i": 7}))
    assert M._SvcDispatcher._GetInstance()._DispatchMessage(msg)
    assert rcv.all_in.wait(10) and rcv.got == [(3001, 7)]
    assert (SubMessage.reads > 0) is subclass


@pytest.mark.parametrize("kind", ["emblem", "subclass"])
def test_badges_of_the_engine_and_of_a_subclass(engine, kind):
    """The tasks' badges decide the header's checks and the receiver's id: the engine's own
    badge is read in C++, a subclass's replaced members are asked by name (its engine part
    holds another id and no queue support)."""
    EMBLEM_KIND[0] = kind
    try:
        rcv = Receiver()
        rcv.got, rcv.expected, rcv.all_in = [], 1, threading.Event()
        engine.start(rcv, RCV, xq_size=4)
        engine.board.by_thread[threading.get_ident()] = engine.board.by_id[3001] = DrivingTask(3001, None)
    finally:
        EMBLEM_KIND[0] = "double"
    msg = _CoreMessage.CreateMessage(3001, RCV)
    assert msg is not None and msg.header.receiverID == RCV
    msg.AttachPayload(_CorePayload({"s": 3001, "i": 4}))
    assert M._SvcDispatcher._GetInstance()._DispatchMessage(msg)
    assert rcv.all_in.wait(10) and rcv.got == [(3001, 4)]
    assert rcv._agentTaskID == RCV


class Listener(Receiver):
    """A framework runnable: a framework broadcast reaches it."""

    def __init__(self):
        super().__init__(rblType_=tk._ERblType.eFwRbl)


def test_framework_broadcast_reaches_each_listener_once(engine):
    """One dump of a framework broadcast goes to every listener whose filter matches; a listener
    with two matching filters gets it once (a copy would arrive before the next broadcast)."""
    label = 7001
    P, L = MD._EMessagePeer, MD._EMessageLabel

    def filter_of(lbl):
        return _DispatchFilter(MD._EMessageType.eTIntraProcess, MD._EMessageChannel.eChInterTask,
                               MD._EMessageCluster.eCDontCare, lbl, P.ePDontCare, P.ePDontCare, False)

    disp = M._SvcDispatcher._GetInstance()
    listeners = [Listener() for _ in range(3)]
    for k, lst in enumerate(listeners):
        lst.got, lst.expected, lst.all_in = [], 2, threading.Event()
        engine.start(lst, RCV + k, xq_size=4)
        assert disp._RegisterAgentDispatchFilter(filter_of(L.eLDontCare), lst)
    assert disp._RegisterAgentDispatchFilter(filter_of(label), listeners[1])
    engine.board.by_thread[threading.get_ident()] = engine.board.by_id[3001] = DrivingTask(3001, None)
    for i in (9, 10):
        msg = _CoreMessage.CreateMessage(3001, P.ePFwBroadcast, label)
        assert msg.header.isFwBroadcastMsg and not msg.header.isDontCareReceiver
        msg.AttachPayload(_CorePayload({"s": 3001, "i": i}))
        assert disp._DispatchMessage(msg)
    for lst in listeners:
        assert lst.all_in.wait(10)
    assert [lst.got for lst in listeners] == [[(3001, 9), (3001, 10)]] * 3


class ClaimsSender(Listener):
    """A listener whose class answers the broadcast's sender as its task id (counting the asks)."""
    asked = 0

    @property
    def _agentTaskID(self):
        ClaimsSender.asked += 1
        return 3001


def test_broadcast_leaves_out_its_sender_by_the_agents_task_id(engine):
    """A framework broadcast reaches no listener that is its sender (unless self messaging is on):
    the listener of the sender's task (its own task id read in C++) and one whose class answers the
    sender's id itself (asked by name); a message sent to all afterwards shows what each got."""
    P, L = MD._EMessagePeer, MD._EMessageLabel
    disp = M._SvcDispatcher._GetInstance()
    ClaimsSender.asked = 0
    listeners = [Listener(), ClaimsSender(), Listener()]
    both = [(3001, 9), (3001, 10)] if ssyscommons._IsSelfExternalMessagingEnabled() else []
    expected = [both + [(3001, 11)]] * 2 + [[(3001, 9), (3001, 10), (3001, 11)]]
    for uid, lst, exp in zip((3001, RCV + 1, RCV + 2), listeners, expected):
        lst.got, lst.expected, lst.all_in = [], len(exp), threading.Event()
        engine.start(lst, uid, xq_size=4)
        assert disp._RegisterAgentDispatchFilter(_DispatchFilter(
            MD._EMessageType.eTIntraProcess, MD._EMessageChannel.eChInterTask, MD._EMessageCluster.eCDontCare,
            L.eLDontCare, P.ePDontCare, P.ePDontCare, False), lst)
    engine.board.by_thread[threading.get_ident()] = engine.board.by_id[3001]
    for i, to in ((9, P.ePFwBroadcast), (10, P.ePFwBroadcast), (11, RCV + 2)):
        msg = _CoreMessage.CreateMessage(3001, to, 7001)
        msg.AttachPayload(_CorePayload({"s": 3001, "i": i}))
        assert disp._DispatchMessage(msg)
    for lst in listeners:  # the last message reaches every listener's filter, after the broadcasts
        assert lst.all_in.wait(10)
    assert [lst.got for lst in listeners] == expected
    assert ClaimsSender.asked >= 2


# Members of the runnable that the engine's paths answer in C++ for a class that keeps
# _AbsRunnable's own; a class that replaces one is asked it by name (each is asked on the way
# of one message: the sender's checks, the dispatcher's target checks, the receiver's pass).
HOOK_PROPERTIES = ["_isInvalid", "_isInLcCeaseMode", "_isStarted", "_isRunning", "isRunning", "_isAborting",
                   "_isOperating", "_agentTaskID", "taskEmblem", "_isProvidingExternalQueue",
                   "_isProvidingProcessExternalMsg"]
HOOK_METHODS = ["_GetTaskApiContext", "_RblSetTaskAContext", "_IncEuRNumber", "_ProcErrors", "_PushMessage"]


def watched(name, asked):
    """A Receiver subclass whose `name` counts the calls into `asked` and answers as the base."""
    base = getattr(rc._AbsRunnable, name)
    if name in HOOK_METHODS:
        def hook(self, *args, **kwargs):
            asked.append(name)
            return base(self, *args, **kwargs)
    else:
        def get(self):
            asked.append(name)
            return base.__get__(self)
        hook = property(get)
    return type(f"Watched_{name}", (Receiver,), {name: hook})


@pytest.mark.parametrize("name,where", [(n, "class") for n in HOOK_PROPERTIES + HOOK_METHODS] +
                         [(n, "instance") for n in HOOK_METHODS])
def test_replaced_member_is_asked_by_name(engine, name, where):
    """A sender and a receiver whose class replaces a member that the engine reads in C++ for its
    own classes get it asked by name; the message arrives as with the engine's own member. A
    method replaced on the instance alone is called too."""
    asked = []
    cls = watched(name, asked) if where == "class" else Receiver
    rcv, snd = cls(), cls()
    if where == "instance":
        for r in (rcv, snd):
            base = getattr(r, name)

            def hook(*args, base=base, **kwargs):
                asked.append(name)
                return base(*args, **kwargs)

            setattr(r, name, hook)
    rcv.got, rcv.expected, rcv.all_in = [], 1, threading.Event()
    snd.got, snd.expected, snd.all_in = [], 0, threading.Event()
    engine.start(rcv, RCV, xq_size=4)
    engine.start(snd, 3001, xq_size=4)
    engine.board.by_thread[threading.get_ident()] = engine.board.by_id[3001]
    msg = _CoreMessage.CreateMessage(3001, RCV)
    msg.AttachPayload(_CorePayload({"s": 3001, "i": 5}))
    assert snd._SendMessage(msg)
    assert rcv.all_in.wait(10) and rcv.got == [(3001, 5)]
    assert name in asked


class RelayDispatcher:
    """A stand-in for the dispatcher that the runnables reach by name: it records and forwards."""

    def __init__(self, real):
        self.real, self.calls = real, []

    def _DispatchMessage(self, msg_):
        self.calls.append("_DispatchMessage")
        return self.real._DispatchMessage(msg_)

    def _DeserializeMsg(self, *args, **kwargs):
        self.calls.append("_DeserializeMsg")
        return self.real._DeserializeMsg(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.real, name)


@pytest.mark.parametrize("when", ["before-first", "between"])
def test_dispatcher_stand_in_is_asked_by_name(engine, when):
    """The runnable hands a message to the dispatcher's own C++ entry points only when it is
    the engine's dispatcher; a stand-in is called by name for the dispatch and the rebuild, also
    one set on the entry class between two messages (the class reads back what was set)."""
    relay = RelayDispatcher(M._SvcDispatcher._GetInstance())
    item = rc._AbsRunnable._ARBackLogItem
    rcv, snd = Receiver(), Receiver()
    rcv.got, rcv.expected, rcv.all_in = [], 1, threading.Event()
    engine.start(rcv, RCV, xq_size=4)
    engine.start(snd, 3001, xq_size=4)
    engine.board.by_thread[threading.get_ident()] = engine.board.by_id[3001]

    def use_relay():
        setattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl", relay)  # the fixture puts the real one back
        item._FwDispInst = relay
        assert item._FwDispInst is relay

    if when == "before-first":
        use_relay()
    else:
        assert item._FwDispInst is M._SvcDispatcher._GetInstance()
        send_one(snd, 8)
        assert rcv.all_in.wait(10) and rcv.got == [(3001, 8)]
        rcv.expected, rcv.all_in, rcv.got = 1, threading.Event(), []
        use_relay()
    msg = _CoreMessage.CreateMessage(3001, RCV)
    msg.AttachPayload(_CorePayload({"s": 3001, "i": 9}))
    assert snd._SendMessage(msg)
    assert rcv.all_in.wait(10) and rcv.got == [(3001, 9)]
    assert relay.calls == ["_DispatchMessage", "_DeserializeMsg"]


@pytest.mark.parametrize(
    "cls,name",
    [(_CoreMessage, n) for n in ("header", "uniqueID", "payload")] +
    [(_CoreMessageHeader, n) for n in ("isValid", "isInternalMsg", "typeID", "channelID", "receiverID")],
    ids=lambda v: getattr(v, "__name__", v))
def test_message_class_patched_member_is_asked_by_name(engine, monkeypatch, cls, name):
    """The engine reads an exact message and header in C++, but not past a member that a patch
    of the class replaced: that member is asked by name, and the message arrives alike."""
    asked = []
    own = getattr(cls, name).fget
    monkeypatch.setattr(cls, name, property(lambda self: asked.append(name) or own(self)))
    rcv = Receiver()
    rcv.got, rcv.expected, rcv.all_in = [], 1, threading.Event()
    engine.start(rcv, RCV, xq_size=4)
    engine.board.by_thread[threading.get_ident()] = engine.board.by_id[3001] = DrivingTask(3001, None)
    msg = _CoreMessage.CreateMessage(3001, RCV)
    msg.AttachPayload(_CorePayload({"s": 3001, "i": 6}))
    del asked[:]
    assert M._SvcDispatcher._GetInstance()._DispatchMessage(msg)
    assert rcv.all_in.wait(10) and rcv.got == [(3001, 6)]
    assert name in asked


# The receiving side's members: the steps the receiver runs around each message callback (the run
# number and state before it, the phase set around it, the lifecycle-mode check and the error
# evaluation after it) answer in C++ while the classes keep them; a replaced one is called.
RECEIVE_RUNNABLE_METHODS = ["_IncEuRNumber", "_RblSetTaskXPhase", "_HMPKMU", "_PcIsMonitoringLcModeChange",
                            "_ProcErrors"]
RECEIVE_RUNNABLE_PROPERTIES = ["_isRunning", "_isInLcCeaseMode", "taskEmblem"]
EXECUTOR = rc._RunnableApiExecutor
ENTRY = rc._AbsRunnable._ARBackLogItem
RECEIVE_CASES = (
    [(rc._AbsRunnable, n, w) for n in RECEIVE_RUNNABLE_METHODS for w in ("class", "instance", "subclass")] +
    [(rc._AbsRunnable, n, w) for n in RECEIVE_RUNNABLE_PROPERTIES for w in ("class", "subclass")] +
    [(EXECUTOR, n, "class") for n in ("_Execute", "_SetExecutorParams")] +
    [(ENTRY, n, "class") for n in ("_message", "_callback", "CleanUp")])


def send_one(snd, i):
    msg = _CoreMessage.CreateMessage(3001, RCV)
    msg.AttachPayload(_CorePayload({"s": 3001, "i": i}))
    assert snd._SendMessage(msg)


@pytest.mark.parametrize("when", ["before-first", "between"])
@pytest.mark.parametrize("cls,name,where", RECEIVE_CASES, ids=lambda v: getattr(v, "__name__", v))
def test_replaced_receive_member_is_called(engine, monkeypatch, cls, name, where, when):
    """A member of the receiving side replaced on its class, on the instance or by a subclass,
    before the first message or between two: the replaced one is called for the next message,
    and the messages arrive as with the engine's own (in order, each once)."""
    asked = []
    rcv_cls = Receiver
    if where == "subclass":
        rcv_cls = type(f"Replacing_{name}", (Receiver,), {name: counting(rc._AbsRunnable, name, asked)})
    rcv, snd = rcv_cls(), Receiver()
    rcv.got, rcv.expected, rcv.all_in = [], 1, threading.Event()
    snd.got, snd.expected, snd.all_in = [], 0, threading.Event()

    def replace():
        if where == "class":
            monkeypatch.setattr(cls, name, counting(cls, name, asked))
        elif where == "instance":
            monkeypatch.setattr(rcv, name, counting(cls, name, asked).__get__(rcv))

    if when == "before-first":
        replace()
    engine.start(rcv, RCV, xq_size=4)
    engine.start(snd, 3001, xq_size=4)
    engine.board.by_thread[threading.get_ident()] = engine.board.by_id[3001]
    send_one(snd, 1)
    assert rcv.all_in.wait(10) and rcv.got == [(3001, 1)]
    if when == "between":
        assert where == "subclass" or name not in asked
        replace()
    del asked[:]
    rcv.expected, rcv.all_in = 2, threading.Event()
    send_one(snd, 2)
    assert rcv.all_in.wait(10) and rcv.got == [(3001, 1), (3001, 2)]
    assert name in asked


class Raising(Receiver):
    """Raises from its callback for the message whose "i" is in `bad`."""

    def _ProcessExternalMsg(self, msg, callback=None):
        if msg.payload.GetParameter("i") in self.bad:
            raise ValueError("bad message")
        return super()._ProcessExternalMsg(msg, callback)


def one_message_delivered(engine, rcv=None):
    """A receiving task (of `rcv`, a Receiver by default) and a sending one (the caller's thread
    its sender) once the first message arrived: (the receiver's task, the receiver, the sender)."""
    rcv, snd = (Receiver() if rcv is None else rcv), Receiver()
    rcv.got, rcv.expected, rcv.all_in = [], 1, threading.Event()
    snd.got, snd.expected, snd.all_in = [], 0, threading.Event()
    task = engine.start(rcv, RCV, xq_size=8)
    engine.start(snd, 3001, xq_size=4)
    engine.board.by_thread[threading.get_ident()] = engine.board.by_id[3001]
    send_one(snd, 1)
    assert rcv.all_in.wait(10) and rcv.got == [(3001, 1)]
    return task, rcv, snd


def test_callback_error_and_stop_between_messages(engine):
    """The callback's exception goes to the task's handler, which ends the run (the state it sets
    is read before the next message); a stop requested between two messages ends the run before
    the next one is processed."""
    raising = Raising()
    raising.bad = {2}
    task, rcv, snd = one_message_delivered(engine, raising)
    send_one(snd, 2)
    th = engine.threads[-2]
    th.join(10)
    assert not th.is_alive()
    assert isinstance(task.failure, Exception) and task.state is ES.eProcessingAborted
    assert rcv.got == [(3001, 1)]


def test_stop_request_between_messages_is_seen_by_the_next(engine):
    """A stop requested (a Python write of the task's state) after one message is read before the
    next: the run ends without processing it."""
    task, rcv, snd = one_message_delivered(engine)
    task.stop()
    th = engine.threads[-2]
    th.join(10)
    assert not th.is_alive() and rcv.got == [(3001, 1)]


class UserError(TaskError):
    """A task error that the next message's pre-check finds: a user error (cleared) or another."""

    def __init__(self, user):
        self.isUserError, self.isErrorFree, self.cleared = user, False, 0

    def ClearError(self):
        self.cleared += 1
        self.isErrorFree = True


@pytest.mark.parametrize("user", [True, False], ids=["user-error", "other-error"])
def test_task_error_written_between_messages_is_seen_by_the_next(engine, reports, user):
    """A task error set from Python after one message is read before the next: a user error is
    cleared and the message processed; any other error aborts the run, which processes no more."""
    task, rcv, snd = one_message_delivered(engine)
    task.taskError = err = UserError(user)
    rcv.expected, rcv.all_in = 2, threading.Event()
    send_one(snd, 2)
    if user:
        assert rcv.all_in.wait(10) and rcv.got == [(3001, 1), (3001, 2)] and err.cleared == 1
        return
    th = engine.threads[-2]
    th.join(10)
    assert not th.is_alive() and rcv.got == [(3001, 1)] and task.state is ES.eProcessingAborted
    assert reports.codes().count(code("VFE_00987")) == 1


class RecordsFailures(Receiver):
    """Keeps the error handler's callbacks and ends its run on one."""

    def _ProcErrorHandlerCallback(self, cbID_, curFE_=None, lstFFE_=None):
        self.failures.append((cbID_, curFE_))
        return X.eStopOrNOK


def test_error_booked_between_messages_is_seen_after_the_next_callback(engine):
    """An error booked with the receiver's error handler from Python after one message (the
    evaluation after that message found none) is found by the evaluation after the next
    callback, which ends the run: no later message is processed."""
    rcv = RecordsFailures()
    rcv.failures = []
    task, rcv, snd = one_message_delivered(engine, rcv)
    assert rcv.failures == []
    e = _FatalLog(_ELogType.FTL, errCode_=-10420, taskID_=task.taskEmblem.dtaskUID, shortMsg_="boom")
    e._Adapt(uniqueID_=_LogUniqueID._GetNextUniqueID())
    e._SetErrorImpact(_EErrorImpact.eByFatalError)
    assert rcv._AddError(e)
    rcv.expected, rcv.all_in = 2, threading.Event()
    send_one(snd, 2)
    # (the run may have ended after the second message already: the third is refused then)
    msg = _CoreMessage.CreateMessage(3001, RCV)
    msg.AttachPayload(_CorePayload({"s": 3001, "i": 3}))
    snd._SendMessage(msg)
    th = engine.threads[-2]
    th.join(10)
    assert not th.is_alive() and rcv.got == [(3001, 1), (3001, 2)]
    assert rcv.failures == [(CB.eAbortTaskDueToLcFailure, e)]
