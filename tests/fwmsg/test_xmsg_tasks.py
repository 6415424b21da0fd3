"""The message API on real tasks: two application tasks, each on a framework task run by
_AppTaskRbl through its user-task connection, exchange API messages through the dispatcher
service (a send with a payload, the answer, a broadcast), and a receiver gets the payload's
parameters after the sender's clean-up emptied its own. The sending task's hand-over and the
public task objects are small stand-ins of the application task classes here."""
import threading

import pytest

import tmgrkit
import quarvex
from helpers import counting
from utagentkit import Agent
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IXTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl import _TaskBoardImpl
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl import xmsgchiefimpl as K
from redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog import _MsgClusterMap
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn as C
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskdefs import _UTaskMirror
from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt
from redovurava._qrte._rfwg.gwimpl import _HMCP

CHIEF = K._XMsgChiefImpl
MIN = int(quarvex.EXmsgPredefinedID.MinUserDefinedID)
LBL, CLR = MIN + 30, MIN + 40


class ExtQueuedConfig(_XTaskConfExt):
    isExternalQueueEnabled = property(lambda s: True)


def config():
    cfg = ExtQueuedConfig()
    cfg.isSyncTask, cfg.runPhaseFrequencyMS = False, 1
    cfg.isSetupPhaseEnabled = cfg.isTeardownPhaseEnabled = True
    cfg._BookTaskID()
    assert cfg.isValid
    return cfg


class App:
    """An application task: its run phase calls `on_run` once; its external messages are kept
    as (unique id, sender, label, cluster, broadcast, parameters), with the parameters read in
    the callback (the runnable detaches the public message afterwards). `ran` is released once
    `on_run` has returned (a receiver may have its message before the sender's call returns)."""

    def __init__(self, on_run=None):
        self.on_run, self.got, self.running = on_run, [], threading.Event()
        self.arrived, self.ran = threading.Semaphore(0), threading.Semaphore(0)

    def SetUpXTask(self, *args, **kwargs):
        return True

    def RunXTask(self):
        self.running.set()
        if self.on_run:
            f, self.on_run = self.on_run, None
            f()
            self.ran.release()
        return True

    def TearDownXTask(self):
        return True

    def ProcessExternalMessage(self, msg_):
        h, p = msg_.msgHeader, msg_.msgPayload
        params = None if p is None else {k: p.GetParameter(k) for k in ("n", "text") if p.IsIncludingParameter(k)}
        self.got.append((msg_.msgUniqueID, h.msgSender, h.msgLabel, h.msgCluster, h.isBroadcastMessage, params))
        self.arrived.release()
        return True


class XTask(_IXTask):
    """The public task object the message API reads, over the task's connection."""

    def __init__(self, conn, cfg):
        super().__init__()
        self.conn, self.cfg = conn, cfg

    taskUID = property(lambda s: s.conn._taskUID)
    taskConfig = property(lambda s: s.cfg)
    isDetachedFromFW = property(lambda s: not s.conn._isUTConnected)
    isRunning = property(lambda s: s.conn._isRunning)
    isStopping = property(lambda s: s.conn._isStopping)
    isCanceling = property(lambda s: s.conn._isCanceling)
    currentError = property(lambda s: None)


class Connector:
    """The API connector: the public task object of the calling thread and by task id."""

    def __init__(self):
        self.tasks = []

    def _IsLcErrorFree(self):
        return True

    def _GetCurXTask(self, bRcTask_=False):
        me = threading.current_thread()
        return next((t for t in self.tasks if t.thread is me), None)

    def _GetXTask(self, xtUID_=0):
        return next((t for t in self.tasks if t.taskUID == xtUID_), None)


class HandOver:
    """What the application task's hand-over does: the message goes to its connection."""

    @staticmethod
    def _SendXMsg(tx_, xmsg_):
        return tx_.conn._SendXMsg(xmsg_)


@pytest.fixture
def engine():
    """Real threads and framework tasks, the dispatcher service, a published API connector."""
    from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, runnablecore as rc, svcdisp as SD
    from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
    tmgrkit.make_manager(real_threads=True)
    connector = Connector()
    _CoreApiConnectorAP._APSetCoreApiConnector(connector, _PyRLock())
    assert C._SetPRFC(id(C), _TaskBoardImpl)
    previous = K._SetAppTaskClass(HandOver)
    _MsgClusterMap._DepInjection(_EDepInjCmd.eDeInject)
    keep = (getattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl"), rc._AbsRunnable._ARBackLogItem._FwDispInst)
    AS._AbsFwService._ClsDepInjection(_EDepInjCmd.eInject, lstFwcIDs_=[tk._EFwsID.eSvcDisp])
    disp = SD._SvcDispatcher._GetInstance(True)
    task = _CoreTask._CreateTask(fwtPrf_=SD._SvcDispatcher._SvcDispatcher__tskPrf)
    task._PcSetLcDelegate(tmgrkit.ProxyStandIn())
    sem = _BinarySemaphore()
    assert task.StartTask(sem) and sem.TakeWait(_Timeout.CreateTimeoutSec(10))
    conns = []

    def start(app):
        cfg = config()
        conn = C(_UTaskMirror(Agent(app, cfg), cfg, "Worker"), cfg)
        xt = XTask(conn, cfg)
        xt.thread = None
        connector.tasks.append(xt)
        conns.append(conn)
        body = app.on_run

        def on_run():  # runs on the task's own thread: the calling thread of its sends
            xt.thread = threading.current_thread()
            if body:
                body()
        app.on_run = on_run
        assert conn._StartUTask() is True and app.running.wait(10)
        return xt

    yield start
    for c in conns:
        c._StopUTask()
        c._JoinUTask(10.0)
    task.StopTask()
    task.dHThrd.join(10)
    disp.CleanUp()
    AS._AbsFwService._ClsDepInjection(_EDepInjCmd.eDeInject)
    setattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl", keep[0])
    rc._AbsRunnable._ARBackLogItem._FwDispInst = keep[1]
    _MsgClusterMap._DepInjection(_EDepInjCmd.eDeInject)
    K._SetAppTaskClass(previous)
    C._SetPRFC(id(C), None)
    _CoreApiConnectorAP._APSetCoreApiConnector(None, None)
    tmgrkit.drop_manager()


def take(app, n=1):
    for _ in range(n):
        assert app.arrived.acquire(timeout=10), app.got


def ran(app):
    assert app.ran.acquire(timeout=10)


def test_two_application_tasks_exchange_messages(engine):
    sent, payload = [], _HMCP(cont_={"n": 42, "text": "hi"})
    rx = App()
    rcv = engine(rx)
    tx = App(on_run=lambda: sent.append(CHIEF._SendXMsg(rcv.taskUID, LBL, CLR, payload)))
    snd = engine(tx)
    take(rx)
    ran(tx)
    [uid] = sent
    assert uid > 0 and not payload.isValidPayload  # the sender's payload was consumed
    assert rx.got == [(uid, snd.taskUID, LBL, CLR, False, {"n": 42, "text": "hi"})]

    # The answer from the receiver's own thread, a dictionary payload; the caller's dict stays.
    d = {"n": 7}
    rx.on_run = lambda: sent.append(CHIEF._SendXMsg(snd, LBL, payload_=d))
    take(tx)
    ran(rx)
    assert tx.got == [(sent[1], rcv.taskUID, LBL, quarvex.EXmsgPredefinedID.DontCare, False, {"n": 7})]
    assert d == {"n": 7} and sent[1] > uid


def test_broadcast_reaches_the_others(engine):
    apps = [App() for _ in range(3)]
    xts = [engine(a) for a in apps]
    sent = []
    src = App(on_run=lambda: sent.append(CHIEF._BroadcastXMsg(LBL, CLR, {"n": 1})))
    sxt = engine(src)
    for a in apps:
        take(a)
    ran(src)
    [uid] = sent
    for a in apps:
        assert a.got == [(uid, sxt.taskUID, LBL, CLR, True, {"n": 1})]
    assert src.got == [] and xts


def _receive_members():
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl import _AppTaskRbl
    rbl = ["_IncEuRNumber", "_RblSetTaskXPhase", "_HMPKMU", "_PcIsMonitoringLcModeChange", "_ProcErrors",
           "_PcIsLcDelegateSet", "_PcHasLcAnyFailureState", "_PcIsLcDelegateModeShutdown",
           "_isRunning", "_isInLcCeaseMode", "taskEmblem"]
    return ([(_AppTaskRbl, n) for n in rbl] + [(rc._RunnableApiExecutor, n) for n in ("_Execute", "_SetExecutorParams")] +
            [(rc._AbsRunnable._ARBackLogItem, n) for n in ("_message", "_callback", "CleanUp")])


@pytest.mark.parametrize("name", ["isValid", "header"])
def test_message_with_a_patched_api_member_reaches_the_callback_as_a_public_message(engine, monkeypatch, name):
    """An API message whose header's validity (or the message's header) is patched on its class
    is not read in C++ past that member: it is asked whether it is an application message, and the
    callback gets its public message as for the engine's own."""
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
    cls = _XMsgHeaderImpl if name == "isValid" else _XMsgCoreImpl
    asked = []
    rx = App()
    rcv = engine(rx)
    tx = App(on_run=lambda: CHIEF._SendXMsg(rcv.taskUID, LBL, CLR, {"n": 1}))
    monkeypatch.setattr(cls, name, counting(cls, name, asked))
    engine(tx)
    take(rx)
    assert [g[5] for g in rx.got] == [{"n": 1}] and name in asked


@pytest.mark.parametrize("replaced", [False, True], ids=["own", "replaced"])
def test_runnable_message_callback_replaced_before_the_task(engine, monkeypatch, replaced):
    """The runnable's own _ProcessExternalMsg hands each message to the application task's
    callback; one replaced on the runnable's class before the task is made is called for every
    message instead (here reaching the application through the one it replaces)."""
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl import _AppTaskRbl
    asked = []
    if replaced:
        monkeypatch.setattr(_AppTaskRbl, "_ProcessExternalMsg", counting(_AppTaskRbl, "_ProcessExternalMsg", asked))
    rx = App()
    rcv = engine(rx)
    tx = App(on_run=lambda: [CHIEF._SendXMsg(rcv.taskUID, LBL, CLR, {"n": n}) for n in (1, 2)])
    engine(tx)
    take(rx, 2)
    assert [g[5] for g in rx.got] == [{"n": 1}, {"n": 2}]
    assert asked == (["_ProcessExternalMsg"] * 2 if replaced else [])


@pytest.mark.parametrize("when", ["before-first", "between"])
@pytest.mark.parametrize("cls,name", _receive_members(), ids=lambda v: getattr(v, "__name__", v))
def test_receiving_task_calls_a_replaced_member(engine, monkeypatch, cls, name, when):
    """On real tasks (an exact framework task running _AppTaskRbl), a member of the receiving side
    replaced on its class before the first message or between two is called for the next one, and
    the messages arrive as with the engine's own, in order."""
    asked = []
    if when == "before-first":
        monkeypatch.setattr(cls, name, counting(cls, name, asked))
    rx = App()
    rcv = engine(rx)
    tx = App(on_run=lambda: CHIEF._SendXMsg(rcv.taskUID, LBL, CLR, {"n": 1}))
    engine(tx)
    take(rx)
    if when == "between":
        monkeypatch.setattr(cls, name, counting(cls, name, asked))
    del asked[:]
    tx.on_run = lambda: CHIEF._SendXMsg(rcv.taskUID, LBL, CLR, {"n": 2})
    take(rx)
    assert [g[5] for g in rx.got] == [{"n": 1}, {"n": 2}]
    assert name in asked


class Viewing(App):
    """An application task that keeps, per external message, its thread and what the public message
    answers for its unique id (None once the message was not attached to the public message)."""

    def ProcessExternalMessage(self, msg_):
        self.got.append((threading.get_ident(), msg_.msgUniqueID))
        self.arrived.release()
        return True


def test_received_message_whose_validity_is_replaced_is_asked_for_its_public_message(engine, monkeypatch):
    """The receiver takes a message's validity for its public message from the message's parts only
    while the message's class keeps its own isValid: one replaced on the class between two messages
    is asked on the receiving thread, and where it answers no there the public message is not
    attached to the message (it answers None), as for any invalid message."""
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
    own, sent, asked = _XMsgCoreImpl.isValid, [], []
    rx = Viewing()
    rcv = engine(rx)
    tx = App(on_run=lambda: sent.append(CHIEF._SendXMsg(rcv.taskUID, LBL, CLR, {"n": 1})))
    engine(tx)
    take(rx)
    [(receiver, uid)] = rx.got
    assert uid == sent[0]

    def valid(self):
        here = threading.get_ident()
        asked.append(here)
        return here != receiver and own.fget(self)
    monkeypatch.setattr(_XMsgCoreImpl, "isValid", property(valid))
    tx.on_run = lambda: sent.append(CHIEF._SendXMsg(rcv.taskUID, LBL, CLR, {"n": 2}))
    take(rx)
    assert rx.got[1] == (receiver, None) and sent[1] > 0 and receiver in asked


def test_received_message_cleans_up_its_header_through_a_replaced_clean_up(engine, monkeypatch):
    """The receiver's clean-up of a message cleans up its header in C++ only while the header's
    class keeps its own _CleanUp: one replaced on the class is called for the received header."""
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
    own, seen, cleaned = _XMsgHeaderImpl._CleanUp, [], threading.Event()

    def hook(self):
        seen.append(self.isValid)
        own(self)
        cleaned.set()
    monkeypatch.setattr(_XMsgHeaderImpl, "_CleanUp", hook)
    rx = App()
    rcv = engine(rx)
    tx = App(on_run=lambda: CHIEF._SendXMsg(rcv.taskUID, LBL, CLR, {"n": 1}))
    engine(tx)
    take(rx)
    assert cleaned.wait(10) and seen[0] is True
    assert [g[5] for g in rx.got] == [{"n": 1}]


@pytest.mark.parametrize("name", ["_CleanUp", "CleanUp"])
def test_received_message_cleaned_up_through_its_replaced_clean_up(engine, monkeypatch, name):
    """The receiver's clean-up of a message runs in C++ only while the message's class keeps its own
    clean-up hook and protocol: either replaced on the class is called once for the received
    message (which is whole when it runs), and the message arrives as with the engine's own."""
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
    own, seen, cleaned = getattr(_XMsgCoreImpl, name), [], threading.Event()

    def hook(self):
        seen.append((self.isValid, self.uniqueID is not None))
        own(self)
        cleaned.set()
    monkeypatch.setattr(_XMsgCoreImpl, name, hook)
    rx = App()
    rcv = engine(rx)
    tx = App(on_run=lambda: CHIEF._SendXMsg(rcv.taskUID, LBL, CLR, {"n": 1}))
    engine(tx)
    take(rx)
    assert cleaned.wait(10) and seen[0] == (True, True)
    assert [g[5] for g in rx.got] == [{"n": 1}]


def test_send_asks_a_message_whose_validity_is_replaced(engine, monkeypatch):
    """The send reads the validity of the message it made in C++ only while the message's class
    keeps its own isValid: one replaced on the class that answers no refuses the send."""
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
    sent = []
    monkeypatch.setattr(_XMsgCoreImpl, "isValid", property(lambda self: False))
    rx = App()
    rcv = engine(rx)
    tx = App(on_run=lambda: sent.append(CHIEF._SendXMsg(rcv.taskUID, LBL, CLR, {"n": 1})))
    engine(tx)
    ran(tx)
    assert not sent[0] and rx.got == []
