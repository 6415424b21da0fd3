"""A user task without queues through the task manager and a real framework thread: started with
_StartUTask it runs setup, its run phase and teardown on a thread of its own (or in the caller
when it is synchronous), ends on _StopUTask and is joined by _JoinUTask. The task runs on a real
configuration extension; the connection and its agent are Python stand-ins of the user task's
engine objects."""
import threading

import pytest

import tmgrkit
from helpers import code
from redovurava._qrte._duv.fwssys.assys.ifs import ifxtaskapi as ifx
from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt


def Config(sync=False, setup=True, teardown=True, cls=_XTaskConfExt):
    """A booked configuration extension with the given settings."""
    cfg = cls()
    cfg.isSyncTask, cfg.isSetupPhaseEnabled, cfg.isTeardownPhaseEnabled = sync, setup, teardown
    cfg._BookTaskID()
    assert cfg.isValid
    return cfg


class Agent(ifx._IUTAgent):
    isAttachedToFW = property(lambda s: True)
    _xtInst = property(lambda s: s.xt)
    taskConfig = property(lambda s: s.cfg)

    def __init__(self, xt, cfg):
        super().__init__()
        self.xt, self.cfg = xt, cfg


class Conn(ifx._IUTaskConn):
    def __init__(self, xt, cfg, freq):
        super().__init__()
        self.cfg, self.agent, self.task = cfg, Agent(xt, cfg), None
        self.card = _TaskXSheet(runPhaseFreqMS_=freq)
        self.runs = 0

    _isUTConnected = property(lambda s: True)
    _taskConfig = property(lambda s: s.cfg)
    _utAgent = property(lambda s: s.agent)
    _xCard = property(lambda s: s.card)
    _taskUID = property(lambda s: None if s.task is None else s.task.dtaskUID)

    def _UpdateUTD(self, atask_):
        self.task = atask_
        return True

    def _IncEuRNumber(self):
        self.runs += 1

    def _PcSetLcDelegate(self, lcPxy_, bForceUnset_=False):
        pass

    def _DisconnectUTask(self, bDetachApiRequest_=False):
        pass

    def CleanUp(self):
        pass


class XT:
    """An application task recording the thread of each callback; its run phase waits for
    `go` on its first cycle, so that a test can act while it runs."""

    def __init__(self, run_answer=True):
        self.calls, self.go, self.running, self.run_answer = [], threading.Event(), threading.Event(), run_answer

    def SetUpXTask(self, *args, **kwargs):
        self.calls.append(("setup", threading.current_thread()))
        return True

    def RunXTask(self):
        if not self.running.is_set():
            self.running.set()
            assert self.go.wait(10)
        self.calls.append(("run", threading.current_thread()))
        return self.run_answer() if callable(self.run_answer) else self.run_answer

    def TearDownXTask(self):
        self.calls.append(("teardown", threading.current_thread()))
        return True

    def phases(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def tb():
    mgr = tmgrkit.make_manager(real_threads=True)
    yield mgr
    tmgrkit.drop_manager()


def test_user_task_on_its_own_thread(tb):
    xt = XT()
    conn = Conn(xt, Config(), freq=1)
    assert tb._StartUTask(conn) is True
    assert xt.running.wait(10)
    task = conn.task
    assert task is not None and task.isRunning and task.dHThrd is not threading.current_thread()
    assert tb._StopUTask(conn) is True
    xt.go.set()
    assert tb._JoinUTask(conn, timeout_=_Timeout.CreateTimeoutSec(10)) is True
    assert xt.phases()[0] == "setup" and xt.phases()[-1] == "teardown" and "run" in xt.phases()
    assert {c[1] for c in xt.calls} == {task.dHThrd}
    assert task.isDone


def test_synchronous_user_task_runs_in_the_caller(tb):
    """The task runs in the calling thread while the manager's API mutex is free: another
    thread takes it during the run callback."""
    api_free = []

    def take_api_mutex():
        th = threading.Thread(target=lambda: (tb._TaskBoardImpl__ma.Take(), tb._TaskBoardImpl__ma.Give()))
        th.start()
        th.join(10)
        api_free.append(not th.is_alive())
        return False
    xt = XT(run_answer=take_api_mutex)
    xt.go.set()
    conn = Conn(xt, Config(sync=True), freq=0)
    assert tb._StartUTask(conn) is True
    assert xt.phases() == ["setup", "run", "teardown"] and api_free == [True]
    assert {c[1] for c in xt.calls} == {threading.current_thread()}


def raise_key_error():
    raise KeyError("run")


@pytest.mark.parametrize("answer, reported", [(None, None), (raise_key_error, "FE_00018")])
def test_failing_run_callback(tb, reports, answer, reported):
    """A run callback that answers none fails the task by its returned command; one that raises
    is reported as unhandled and aborts it. Neither task gets its teardown."""
    xt = XT(run_answer=answer)
    xt.go.set()
    conn = Conn(xt, Config(), freq=1)
    assert tb._StartUTask(conn) is True
    assert tb._JoinUTask(conn, timeout_=_Timeout.CreateTimeoutSec(10)) is True
    assert xt.phases()[:1] == ["setup"] and "teardown" not in xt.phases()
    assert conn.task.isFailed and (reported is None or code(reported) in reports.codes())


def test_synchronous_start_from_an_auto_enclosed_thread(tb):
    """The calling thread's auto-enclosed entry gives way to the framework thread that encloses
    it for the synchronous task; the task runs in that thread."""
    xt = XT(run_answer=False)
    xt.go.set()
    conn = Conn(xt, Config(sync=True), freq=0)
    seen = {}

    def caller():
        before = tb._GetCurTask(bAutoEncl_=True)
        seen["auto"] = before is not None and before.isAutoEnclosed
        seen["started"] = tb._StartUTask(conn)
        seen["thread"] = threading.current_thread()
    th = threading.Thread(target=caller)
    th.start()
    th.join(10)
    assert not th.is_alive() and seen["auto"] and seen["started"] is True
    assert xt.phases() == ["setup", "run", "teardown"] and {c[1] for c in xt.calls} == {seen["thread"]}
    assert conn.task.dHThrd is seen["thread"] and not conn.task.isAutoEnclosed


class QueuedConfig(_XTaskConfExt):
    isInternalQueueEnabled = property(lambda s: True)


def test_user_task_with_a_queue_runs_through_a_framework_task(tb):
    xt = XT(run_answer=False)
    xt.go.set()
    conn = Conn(xt, Config(cls=QueuedConfig), freq=1)
    assert tb._StartUTask(conn) is True
    assert tb._JoinUTask(conn, timeout_=_Timeout.CreateTimeoutSec(10)) is True
    task = conn.task
    assert type(task).__name__ == "_CoreTask" and type(task.dxUnit).__name__ == "_AppTaskRbl"
    assert xt.phases() == ["setup", "run", "teardown"] and {c[1] for c in xt.calls} == {task.dHThrd}
    assert task.isDone


def test_failed_synchronous_user_task_is_still_started(tb, reports):
    xt = XT(run_answer=lambda: None)
    xt.go.set()
    conn = Conn(xt, Config(sync=True), freq=0)
    assert tb._StartUTask(conn) is True
    assert conn.task.isFailed and code("UE_00275") in reports.codes()


@pytest.mark.parametrize("cfg_cls", [_XTaskConfExt, QueuedConfig])
def test_joined_tasks_with_teardown_leave_no_rows_behind(tb, cfg_cls):
    """A connection that stays connected (no purge of disconnected tasks helps) and a teardown
    phase (the stop never removes): the join releases the ended task's row, the next start's
    deferred clean-up the task; the table and the pending list keep their size."""
    maps = [getattr(tb, f"_TaskBoardImpl__{m}") for m in ("tt", "tu", "tn")]
    pending = tb._TaskBoardImpl__lstPendingCleanup
    sizes, tasks = [len(m) for m in maps], []
    for _ in range(20):
        xt = XT()
        xt.go.set()
        conn = Conn(xt, Config(cls=cfg_cls), freq=1)
        assert tb._StartUTask(conn) is True and xt.running.wait(10)
        tasks.append(conn.task)
        assert tb._StopUTask(conn) is True
        assert tb._JoinUTask(conn, timeout_=_Timeout.CreateTimeoutSec(10)) is True
        assert [len(m) for m in maps] == sizes and len(pending) <= 1 and xt.phases()[-1] == "teardown"
    tb._TaskBoardImpl__HMPCU()
    assert not pending and not any(t.isValid for t in tasks)


class CountedThread(tmgrkit._ORIG[1]):
    """A Python subclass of the framework thread: the manager creates and starts it by name."""

    made, starts = [], []

    @staticmethod
    def _CreateThread(**kwargs):
        t = CountedThread(**kwargs)
        CountedThread.made.append(t)
        return t

    def StartTask(self, semStart_=None, tskOpPCheck_=None, curTask_=None):
        CountedThread.starts.append(self)
        return super().StartTask(semStart_=semStart_, tskOpPCheck_=tskOpPCheck_, curTask_=curTask_)


@pytest.mark.parametrize("subclass", [False, True], ids=["engine thread", "Python subclass"])
def test_user_task_thread_class_and_start_arguments(tb, subclass):
    """The engine's own thread class is created and started in C++, a subclass through its
    _CreateThread and StartTask; either way the run phase gets the card's start arguments."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as TBI

    class ArgsXT(XT):
        def RunXTask(self, *args, **kwargs):
            self.calls.append(("run", args, kwargs))
            return False

    CountedThread.made.clear(), CountedThread.starts.clear()
    if subclass:
        TBI._SetTaskClasses(tmgrkit._ORIG[0], CountedThread)
    xt = ArgsXT()
    conn = Conn(xt, Config(setup=False, teardown=False), freq=1)
    conn.card._SetStartArgs(1, "two", k=3)
    assert tb._StartUTask(conn) is True
    assert tb._JoinUTask(conn, timeout_=_Timeout.CreateTimeoutSec(10)) is True
    assert xt.calls == [("run", (1, "two"), {"k": 3})]
    task = conn.task
    assert type(task) is (CountedThread if subclass else tmgrkit._ORIG[1]) and task.isDone
    assert CountedThread.made == CountedThread.starts == ([task] if subclass else [])
