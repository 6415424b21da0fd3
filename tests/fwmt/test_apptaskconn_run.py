"""User-task connection on real tasks: application tasks started, stopped, joined and detached
through their connections and the task manager, on framework threads (thread-driven) and on
framework tasks run by _AppTaskRbl (queued, one real message end to end); joins racing stops
from other threads and from the task itself, and detaches racing the framework's state updates.
The application task object and its agent are Python stand-ins until the engine's own exist."""
import threading

import pytest

import tmgrkit
from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as TBI
from utagentkit import Agent
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl import _TaskBoardImpl
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP
from redovurava._qrte._duv.fwssys.fwmsg.msg import ifcoremessage as I
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel as CH, _EMessageType as TY
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn as C
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskdefs import _EUTaskXState as U, _UTaskMirror
from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt


class QueuedConfig(_XTaskConfExt):
    isInternalQueueEnabled = property(lambda s: True)


def config(sync=False, queued=False, freq=1, cfg_cls=None):
    cfg = (cfg_cls or (QueuedConfig if queued else _XTaskConfExt))()
    cfg.isSyncTask, cfg.runPhaseFrequencyMS = sync, freq
    cfg.isSetupPhaseEnabled = cfg.isTeardownPhaseEnabled = True
    cfg._BookTaskID()
    assert cfg.isValid
    return cfg


class XT:
    """An application task: its run phase runs `on_run` (once it has signalled `running`) and
    answers `answer`; it records its phases and the messages it is given."""

    def __init__(self, answer=True, on_run=None):
        self.phases, self.msgs = [], []
        self.running, self.ended, self.answer, self.on_run = threading.Event(), threading.Event(), answer, on_run

    def SetUpXTask(self, *args, **kwargs):
        self.phases.append(("setup", args, kwargs))
        return True

    def RunXTask(self):
        self.phases.append("run")
        self.running.set()
        if self.on_run:
            self.on_run()
        return self.answer() if callable(self.answer) else self.answer

    def TearDownXTask(self):
        self.phases.append("teardown")
        self.ended.set()
        return True

    def ProcessInternalMessage(self, msg_):
        self.msgs.append(msg_)
        return True


class Mirror(_UTaskMirror):
    """The mirror; `detached` is set when the connection hands it its final state."""

    def __init__(self, *args):
        super().__init__(*args)
        self.detached = threading.Event()

    def _MrUpdateTaskCondition(self, xtState_, bDetach_=False):
        super()._MrUpdateTaskCondition(xtState_, bDetach_)
        if bDetach_:
            self.detached.set()


def stop_and_join(conn, mirror):
    """Stops the task and joins it; a connection that its ended task disconnected before the join
    reached the task manager refuses the join (the application task answers true for it), so
    a false join counts only with the mirror detached."""
    assert conn._StopUTask() is True
    assert conn._JoinUTask(10.0) is True or mirror.detached.wait(10)


def connection(xt, conn_cls=C, **cfg):
    xcfg = config(**cfg)
    mirror = Mirror(Agent(xt, xcfg), xcfg, "Worker")
    conn = conn_cls(mirror, xcfg)
    assert conn._isUTConnected
    return conn, mirror


@pytest.fixture
def fw():
    """A task manager with real threads, a published API connector and the task manager as the
    connections' delegate provider."""
    tb = tmgrkit.make_manager(real_threads=True)
    _CoreApiConnectorAP._APSetCoreApiConnector(object(), _PyRLock())
    assert C._SetPRFC(id(C), _TaskBoardImpl)
    yield tb
    C._SetPRFC(id(C), None)
    _CoreApiConnectorAP._APSetCoreApiConnector(None, None)
    tmgrkit.drop_manager()


def test_thread_driven_task_start_stop_join(fw):
    xt = XT()
    conn, mirror = connection(xt)
    assert conn._StartUTask(1, k=2) is True and xt.running.wait(10)
    assert conn._isRunning and conn._isStarted and mirror._mrUTaskXState is U.eUTRunning
    assert conn._taskUID == mirror.mrUTaskUID is not None and conn._xrNumber >= 0
    assert conn._StartUTask() is False  # already started
    assert conn._StopUTask() is True
    assert conn._JoinUTask(10.0) is True
    assert xt.phases[0] == ("setup", (1,), {"k": 2}) and xt.phases[-1] == "teardown"
    assert conn._isDone and not conn._isUTConnected and mirror._mrUTaskXState is U.eUTDone
    runs = conn._xrNumber
    assert runs >= 0 and xt.phases.count("run") >= runs


def test_operations_after_the_task_record_let_go_of_its_state(fw, reports, monkeypatch):
    """A stop or join that finds the task's record without its state record (a shutdown on
    another thread cleaned it up meanwhile) has nothing to do: the stop answers false, the join
    true, and neither reports a bad argument."""
    xt = XT()
    conn, mirror = connection(xt)
    assert conn._StartUTask() is True and xt.running.wait(10)
    reports.take()
    rec = C._AppTaskConn__UTConnData
    monkeypatch.setattr(rec, "_dtaskCondition", property(lambda r: None))
    assert (conn._StopUTask(), conn._StopUTask(True), conn._JoinUTask(1.0)) == (False, False, True)
    assert reports.codes() == []
    monkeypatch.undo()
    stop_and_join(conn, mirror)


def test_synchronous_task_runs_in_the_caller(fw):
    xt = XT(answer=False)
    conn, mirror = connection(xt, sync=True, freq=0)
    assert conn._StartUTask() is True
    assert xt.phases[-1] == "teardown" and conn._isDone and mirror._mrUTaskXState is U.eUTDone


def test_failing_task_is_reported_failed(fw, reports):
    xt = XT(answer=lambda: None)
    conn, mirror = connection(xt)
    before = set(threading.enumerate())
    assert conn._StartUTask() is True and mirror.detached.wait(10)
    # The mirror's final state is failed from the first failed state on (the record may still
    # say aborting for the failure by the returned command, until the final failed state).
    assert mirror._mrUTaskXState is U.eUTFailed and not conn._isUTConnected
    assert conn._isFailed or conn._isAborting
    # The application task is disconnected: the join refuses without a report.
    assert conn._JoinUTask(10.0) is False
    # The task's thread reports the failure as the task's fatal error on its way out: it is
    # awaited here, so that the report is this test's (not a line on the console after it).
    for th in set(threading.enumerate()) - before:
        th.join(10)
        assert not th.is_alive(), th
    assert code("FE_00023") in reports.codes()


class SubConn(C):
    """A connection of a Python subclass: the task manager asks its state by name."""


class SubThread(tmgrkit._ORIG[1]):
    """A Python subclass of the framework thread: the task manager asks it by name."""

    @staticmethod
    def _CreateThread(**kwargs):
        return SubThread(**kwargs)


@pytest.mark.parametrize("conn_cls, thread_cls", [(C, None), (SubConn, None), (C, SubThread)],
                         ids=["engine classes", "connection subclass", "thread subclass"])
def test_next_start_drops_the_rows_of_disconnected_tasks_only(fw, conn_cls, thread_cls):
    """Among running tasks, some end by themselves (their connections disconnect; nobody joins
    them): their rows stay until the next start, whose request pre-check drops them under all
    their keys and hands their tasks to the deferred clean-up; every running task keeps its rows."""
    if thread_cls is not None:
        TBI._SetTaskClasses(tmgrkit._ORIG[0], thread_cls)
    end = threading.Event()
    made = []
    for i in range(9):
        ends = i % 3 == 1
        xt = XT(answer=(lambda: not end.is_set()) if ends else True)
        conn, mirror = connection(xt, conn_cls=conn_cls)
        assert conn._StartUTask() is True and xt.running.wait(10)
        task = fw._GetTask(mirror.mrUTaskUID)
        assert type(task) is (thread_cls or tmgrkit._ORIG[1])
        made.append((ends, xt, conn, mirror, task, task.dHThrd))  # the host held: its id stays unique
    maps = [fw._TaskBoardImpl__tt, fw._TaskBoardImpl__tu, fw._TaskBoardImpl__tn]
    keys = {id(task): (task.dtaskUID, task.threadUID, task.dtaskName) for _, _, _, _, task, _ in made}
    end.set()
    for ends, xt, conn, mirror, task, host in made:
        if ends:
            assert mirror.detached.wait(10) and xt.ended.wait(10)
            host.join(10)
            assert not host.is_alive() and not conn._isUTConnected
    assert all(k in m for k3 in keys.values() for k, m in zip(k3, maps))  # nobody dropped them yet
    xt = XT()
    conn, mirror = connection(xt, conn_cls=conn_cls)
    assert conn._StartUTask() is True and xt.running.wait(10)
    for ends, _, _, _, task, _ in made:
        assert all((k in m) is not ends for k, m in zip(keys[id(task)], maps)), (ends, task)
        assert task.isValid is not ends  # an ended task released by the start's deferred clean-up
    assert mirror.mrUTaskUID in maps[0]
    for _, _, c, m, _, _ in [r for r in made if not r[0]] + [(False, xt, conn, mirror, None, None)]:
        stop_and_join(c, m)


class SeeingConn(C):
    """A connection of a Python subclass whose state update is its own: the task's state changes
    call it by name; it records the task's state at each call and hands on to the engine's."""

    def __init__(self, *args):
        super().__init__(*args)
        self.seen = []

    def _UpdateUTD(self, atask_):
        self.seen.append(atask_.dtaskConditionID)
        return super()._UpdateUTD(atask_)


@pytest.mark.parametrize("conn_cls", [C, SeeingConn], ids=["engine connection", "connection subclass"])
def test_every_state_change_reaches_the_connections_record(fw, conn_cls):
    """A thread-driven task's state changes (pending run, running, stop request, stopping, done) reach the
    connection's record and the mirror as they happen: updated in C++ for the engine's connection,
    through the subclass's own update for a subclass."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition

    S = _TaskCondition._EState

    stopped = threading.Event()
    xt = XT(on_run=lambda: stopped.wait(10))
    conn, mirror = connection(xt, conn_cls=conn_cls)
    assert conn._StartUTask() is True and xt.running.wait(10)
    assert conn._isRunning and mirror._mrUTaskXState is U.eUTRunning
    assert conn._StopUTask() is True
    assert conn._isStopping and mirror._mrUTaskXState is U.eUTStopping
    stopped.set()
    assert conn._JoinUTask(10.0) is True and mirror.detached.wait(10)
    assert conn._isDone and not conn._isUTConnected and mirror._mrUTaskXState is U.eUTDone
    if conn_cls is SeeingConn:
        # the first update while the thread is made, then one per change
        assert conn.seen == [S.eInitialized, S.ePendingRun, S.eRunning, S.ePendingStopRequest, S.eProcessingStopped,
                             S.eDone]


@pytest.mark.parametrize("round_", range(10))
def test_join_without_timeout_against_a_stop_from_another_thread(fw, round_):
    """A join without timeout waits for a cyclic task; a stop from another thread still gets the
    operation mutex and ends the task, and both return."""
    xt = XT()
    conn, _ = connection(xt)
    assert conn._StartUTask() is True and xt.running.wait(10)
    joined = []
    joiner = threading.Thread(target=lambda: joined.append(conn._JoinUTask()))
    joiner.start()
    stopped = []
    stopper = threading.Thread(target=lambda: stopped.append(conn._StopUTask()))
    stopper.start()
    stopper.join(10)
    joiner.join(10)
    assert not stopper.is_alive() and not joiner.is_alive() and stopped == [True] and joined == [True]
    assert conn._isDone


@pytest.mark.parametrize("round_", range(10))
def test_join_without_timeout_against_a_stop_from_the_task_itself(fw, round_):
    xt = XT()
    conn, _ = connection(xt)
    joining = threading.Event()
    stops = []

    def stop_itself():
        if not stops and joining.wait(10):
            stops.append(conn._StopUTask())
    xt.on_run = stop_itself
    assert conn._StartUTask() is True
    joined = []
    joiner = threading.Thread(target=lambda: (joining.set(), joined.append(conn._JoinUTask())))
    joiner.start()
    joiner.join(10)
    # The join answers True once it waited for the end; a joiner thread that the task's stop and
    # end overtook between `joining` and the join's guards finds the task disconnected already,
    # and the join answers False with nothing to wait for. Either way both return, the stop took.
    assert not joiner.is_alive() and joined in ([True], [False]) and stops == [True] and conn._isDone


@pytest.mark.parametrize("round_", range(10))
def test_detach_races_state_updates(fw, round_):
    """Detach requests on application threads while the framework task is stopped and reports its
    states (taking its state mutex, then the connection's data mutex): nothing waits forever, the
    mirror ends disconnected once and the task ends."""
    xt = XT()
    conn, mirror = connection(xt)
    assert conn._StartUTask() is True and xt.running.wait(10)
    go = threading.Barrier(4)
    out = []

    def detach():
        go.wait(10)
        conn._DisconnectUTask(True)
        out.append("detached")

    def stop():
        go.wait(10)
        out.append(conn._StopUTask())

    def query():
        go.wait(10)
        for _ in range(200):
            conn._isRunning, conn._utXStateToString, conn._xrNumber, conn._taskUID, str(conn)
        out.append("queried")
    threads = [threading.Thread(target=f) for f in (detach, detach, stop, query)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(10)
    assert not any(th.is_alive() for th in threads)
    # The stop is refused (false, silently) when a detach came first.
    assert len(out) == 4 and sorted(o for o in out if isinstance(o, str)) == ["detached", "detached", "queried"]
    assert not conn._isUTConnected and mirror.detached.is_set()
    assert mirror._mrUTaskXState in (U.eUTRunning, U.eUTStopping, U.eUTDone)
    # The detach's or the stop's request ends the task.
    assert xt.ended.wait(10)


def test_race_of_queries_with_start_stop_and_join(fw):
    """Application threads query the connection while another starts, stops and joins its task
    and the framework updates its state."""
    xt = XT()
    conn, mirror = connection(xt)
    done = threading.Event()
    errors = []

    def query():
        while not done.is_set():
            try:
                [getattr(conn, q) for q in ("_isStarted", "_isRunning", "_isStopping", "_isDone", "_xrNumber",
                                            "_utXStateToString", "_taskUID", "_isUTConnected")]
            except Exception as e:  # pragma: no cover - a failure is the finding
                errors.append(e)
    queries = [threading.Thread(target=query) for _ in range(3)]
    for th in queries:
        th.start()
    try:
        assert conn._StartUTask() is True and xt.running.wait(10)
        stop_and_join(conn, mirror)
    finally:
        done.set()
        for th in queries:
            th.join(10)
    assert errors == [] and conn._isDone


class Hdr(I._ICoreMessageHeader):
    isValid = property(lambda s: True)
    typeID = property(lambda s: TY.eTIntraProcess)
    channelID = property(lambda s: CH.eChIntraTask)
    isInternalMsg = property(lambda s: True)
    isQvxMsgHeader = property(lambda s: False)


class Msg(I._ICoreMessage):
    isValid = property(lambda s: True)
    header = property(lambda s: s.hdr)
    uniqueID = property(lambda s: 1)
    payload = property(lambda s: None)
    isInternalMsg = property(lambda s: True)

    def __init__(self):
        super().__init__()
        self.hdr = Hdr()


def test_queued_task_runs_on_the_application_runnable(fw):
    """A task with an internal queue runs on a framework task driven by _AppTaskRbl, which is the
    connection's message operator: an internal message sent from the run phase reaches the
    runnable, whose answer comes back unchanged (this build switches internal-queue support off,
    so the runnable refuses it without a report)."""
    xt = XT()
    conn, mirror = connection(xt, queued=True)
    sent = []

    def send_once():
        if not sent:
            sent.append(conn._SendXMsg(Msg()))
            sent.append(conn._TriggerQueueProcessing(False))
    xt.on_run = send_once
    assert conn._StartUTask() is True and xt.running.wait(10)
    stop_and_join(conn, mirror)
    # The pass is the runnable's: 0 messages, or -1 where it refuses the pass at that moment.
    assert sent[0] is False and sent[1] in (0, -1) and xt.msgs == [] and conn._isDone
    assert xt.phases[0][0] == "setup" and xt.phases[-1] == "teardown"


# ---------------------------------------------------------------------------------------------
# One real message end to end: from one application task's run phase through its connection, the
# dispatcher service and the receiving task's external queue to its callback on _AppTaskRbl.

class ExtQueuedConfig(_XTaskConfExt):
    isExternalQueueEnabled = property(lambda s: True)


@pytest.fixture
def dispatcher(fw):
    from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, runnablecore as rc, svcdisp as SD
    from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
    from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd
    keep = (getattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl"), rc._AbsRunnable._ARBackLogItem._FwDispInst)
    AS._AbsFwService._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[tk._EFwsID.eSvcDisp])
    disp = SD._SvcDispatcher._GetInstance(True)
    task = _CoreTask._CreateTask(fwtPrf_=SD._SvcDispatcher._SvcDispatcher__tskPrf)
    task._PcSetLcDelegate(tmgrkit.ProxyStandIn())
    sem = _BinarySemaphore()
    assert task.StartTask(sem) and sem.TakeWait(_Timeout.CreateTimeoutSec(10))
    yield disp
    task.StopTask()
    task.dHThrd.join(10)
    disp.CleanUp()
    AS._AbsFwService._ClsDepInjection(Cmd.eDeInject)
    setattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl", keep[0])
    rc._AbsRunnable._ARBackLogItem._FwDispInst = keep[1]


class SubConn(C):
    """A connection subclass that keeps every member: its sends are its class's own."""


def _spy(monkeypatch, cls, name, calls):
    """Replaces `cls.name` by a wrapper of the member it had, counting its calls in `calls`."""
    own = cls.__dict__[name]

    def spy(self, *args, **kwargs):
        calls.append(name)
        return own(self, *args, **kwargs)
    monkeypatch.setattr(cls, name, spy)


@pytest.mark.parametrize("road", ["engine classes", "connection subclass", "runnable send replaced",
                                  "receiver push replaced"])
def test_one_message_end_to_end(fw, dispatcher, monkeypatch, road):
    """The engine's own classes hand the message on in C++; a connection subclass, a replaced
    runnable send and a replaced receiver push are called by name; every road delivers alike."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
    from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage import _CoreMessage
    from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload
    calls = []
    if road == "runnable send replaced":
        _spy(monkeypatch, _AbsRunnable, "_SendMessage", calls)
    elif road == "receiver push replaced":
        _spy(monkeypatch, _AbsRunnable, "_PushMessage", calls)
    arrived = threading.Event()

    class Receiver(XT):
        def ProcessExternalMessage(self, msg_):
            # The runnable cleans the message up after the callback: keep what it carries.
            self.msgs.append((msg_.uniqueID, msg_.payload.GetParameter("n"), threading.current_thread()))
            arrived.set()
            return True
    rx = Receiver()
    rcv, rcv_mirror = connection(rx, cfg_cls=ExtQueuedConfig)
    assert rcv._StartUTask() is True and rx.running.wait(10)
    sent, handed = [], threading.Event()
    tx = XT()

    def send_once():
        if not sent:
            msg = _CoreMessage.CreateMessage(snd._taskUID, rcv._taskUID)
            msg.AttachPayload(_CorePayload({"n": 42}))
            sent.append((msg.uniqueID, snd._SendXMsg(msg)))
            handed.set()  # the receiver can have it before the send has returned
    tx.on_run = send_once
    snd, snd_mirror = connection(tx, SubConn if road == "connection subclass" else C, cfg_cls=ExtQueuedConfig)
    assert snd._StartUTask() is True and tx.running.wait(10)
    assert arrived.wait(10) and handed.wait(10), sent
    [(uid, ok)] = sent
    assert ok is True and [m[:2] for m in rx.msgs] == [(uid, 42)]
    assert calls == {"runnable send replaced": ["_SendMessage"], "receiver push replaced": ["_PushMessage"]}.get(road, [])
    assert rx.msgs[0][2] is not threading.current_thread()
    for c, m in ((snd, snd_mirror), (rcv, rcv_mirror)):
        stop_and_join(c, m)
