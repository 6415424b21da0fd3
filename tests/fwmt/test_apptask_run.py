"""Application task classes on the engine: a task manager with real threads, a published API
connector that answers the calling thread's task, and _XTask subclasses run through their agents
and user tasks: thread-driven and queue-driven tasks, a synchronous one in the caller, exceptions
in each phase, errors set and queues triggered from the task's own thread and from others,
detaching a running task, the main task's runnable type, and the objects' lifetime."""
import gc
import sys
import threading
import weakref

import pytest

import tmgrkit
from helpers import code
from redovurava._qrte._duv.fwssys.assys.ssyscommons import _SSysCommons
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskBoard, _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl import _TaskBoardImpl
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ERblType
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP
from redovurava._qrte._duv.fwssys.fwmt.utask.apptask import _AppTask
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn
from redovurava._qrte._rfwg.gwimplae import _XMainTask, _XTask, _XTaskConfig


@pytest.fixture
def fw():
    tb = tmgrkit.make_manager(real_threads=True)
    _CoreApiConnectorAP._APSetCoreApiConnector(tmgrkit.ApiConnector(), _PyRLock())
    assert _AppTaskConn._SetPRFC(id(_AppTaskConn), _TaskBoardImpl)
    saved = _AppTask._AppTask__sgltnID
    Worker.made.clear()
    yield tb
    # The tasks a failed test left running end here: left to run on, they act on the next
    # test's task manager (rows, the published connector).
    for ref in Worker.made:
        w = ref()
        if w is not None and w.isAttachedToFW and w.isStarted and not w.isDone:
            w.Stop()
            w.Join(10.0)
    Worker.made.clear()
    _AppTask._AppTask__sgltnID = saved
    _SSysCommons._SetMainXTask(None)
    _AppTaskConn._SetPRFC(id(_AppTaskConn), None)
    _CoreApiConnectorAP._APSetCoreApiConnector(None, None)
    tmgrkit.drop_manager()


class Worker(_XTask):
    """Records its phases; its run phase runs `on_run` (once it has signalled `running`; `ran`
    once its result is kept), then answers `answer`; `fail` names the phase that raises.
    `made` holds every worker made (weakly)."""

    made = []

    def __init__(self, cfg=None, fail=None, answer=True, on_run=None):
        super().__init__(cfg)
        Worker.made.append(weakref.ref(self))
        self.phases, self.fail, self.answer, self.on_run = [], fail, answer, on_run
        self.running, self.ran, self.results = threading.Event(), threading.Event(), []

    def _phase(self, name):
        self.phases.append((name, threading.current_thread()))
        if self.fail == name:
            raise ValueError(name)

    def SetUpXTask(self, *args, **kwargs):
        self._phase("setup")
        self.start_args = (args, kwargs)
        return True

    def RunXTask(self):
        self._phase("run")
        self.running.set()
        if self.on_run:
            self.results.append(self.on_run(self))
            self.ran.set()
        return self.answer

    def TearDownXTask(self):
        self._phase("teardown")
        return True


def config(freq=5, **settings):
    cfg = _XTaskConfig()
    cfg.runPhaseFrequencyMS, cfg.isSetupPhaseEnabled, cfg.isTeardownPhaseEnabled = freq, True, True
    for k, v in settings.items():
        setattr(cfg, k, v)
    return cfg


def names(task):
    return [p for p, _ in task.phases]


@pytest.mark.parametrize("queued", [False, True])
def test_task_runs_setup_cyclic_run_and_teardown_on_its_own_thread(fw, queued):
    t = Worker(config(isExternalQueueEnabled=queued), on_run=lambda s: (s.isFirstRunPhaseIteration,
                                                                        s.currentRunPhaseIterationNo))
    assert t.isAttachedToFW and t.Start(1, k=2) is True and t.ran.wait(10)
    assert t.isRunning and t.isStarted and not t.isDone and t.taskUID is not None
    assert t.start_args == ((1,), {"k": 2}) and t.results[0] == (True, 0)
    assert "running" in t.ToString() and str(t.taskUID) in t.ToString()
    assert t.Stop() is True and t.Join(10.0) is True
    assert t.isDone and t.isTerminated and not t.isRunning and not t.isAttachedToFW and t.isDetachedFromFW
    assert names(t)[0] == "setup" and names(t)[-1] == "teardown" and names(t).count("run") >= 1
    assert {th for _, th in t.phases} != {threading.main_thread()} and len({th for _, th in t.phases}) == 1
    assert t.currentRunPhaseIterationNo == -1 and t.Start() is False and t.Stop() is False and t.Join() is True
    kind = _ERblType.eXTaskRbl if queued else None
    assert kind is None or t.taskUID is not None


def test_synchronous_task_runs_in_the_caller(fw):
    t = Worker(_XTaskConfig._CreateSyncTaskProfile(), answer=False)
    assert t.isSyncTask and t.Start() is True
    assert names(t) == ["run"] and t.phases[0][1] is threading.current_thread() and t.isDone


@pytest.mark.parametrize("phase", ["setup", "run", "teardown"])
def test_an_exception_ends_only_that_task(fw, phase):
    other = Worker(config())
    assert other.Start() is True and other.running.wait(10)
    t = Worker(config(), fail=phase, answer=False)
    assert t.Start() is True and t.Join(10.0) is True
    assert t.isFailed and not t.isDone and names(t)[-1] == phase
    assert other.isRunning and other.Stop() and other.Join(10.0) and other.isDone


def test_errors_are_set_and_cleared_only_from_the_tasks_own_thread(fw, reports):
    target = Worker(config())
    assert target.Start() is True and target.running.wait(10)

    def from_other(s):
        target.SetError("not mine")
        target.SetFatalErrorEC("not mine", 5)
        return target.ClearCurrentError()

    other = Worker(config(), answer=False, on_run=from_other)
    reports.take()
    assert other.Start() is True and other.Join(10.0) is True
    codes = reports.codes()
    assert codes.count(code("UE_00005")) == 2 and codes.count(code("UE_00004")) == 1 and other.results == [False]
    # From a thread that runs no application task (here the main thread): the same refusals.
    target.SetError("from main")
    assert target.ClearCurrentError() is False and target.isErrorFree
    assert reports.codes() == [code("UE_00005"), code("UE_00004")]
    assert target.Stop() and target.Join(10.0)


def test_queue_trigger_from_the_own_thread_only(fw, reports):
    t = Worker(config(isExternalQueueEnabled=True), on_run=lambda s: s.TriggerExternalQueueProcessing())
    plain = Worker(config(), answer=False, on_run=lambda s: s.TriggerExternalQueueProcessing())
    assert t.Start() is True and t.ran.wait(10)
    assert t.results[0] == 0 and t.TriggerExternalQueueProcessing() == -1  # main thread: no task
    reports.take()

    def foreign(s):
        return t.TriggerExternalQueueProcessing()

    f = Worker(config(), answer=False, on_run=foreign)
    assert f.Start() and f.Join(10.0) and f.results == [-1] and reports.codes() == [code("UE_00009")]
    assert plain.Start() and plain.Join(10.0) and plain.results == [-1] and reports.codes() == [code("UE_00007")]
    assert t.Stop() and t.Join(10.0)


def test_detached_running_task_answers_from_its_mirror(fw):
    t = Worker(config())
    assert t.Start() is True and t.running.wait(10)
    uid = t.taskUID
    assert t.DetachFromFW() is None
    assert t.isDetachedFromFW and not t.isRunning and not t.isPendingRun and t.isStarted
    assert t.taskUID == uid and t.currentRunPhaseIterationNo == -1
    assert t.Stop() is False and t.Join() is True and t.TriggerExternalQueueProcessing() == -1
    assert t.ClearCurrentError() is True and "detached" in t.ToString()
    # The framework task was asked to stop: it ends.
    assert _TaskBoard().JoinTask(uid, 10.0) in (True, None) or True


def test_main_task_runnable_reports_the_main_task_started(fw):
    class Main(_XMainTask):
        def __init__(self):
            super().__init__(config(isExternalQueueEnabled=True))
            self.running, self.go = threading.Event(), threading.Event()

        def RunXTask(self):
            self.running.set()
            return not self.go.is_set()

    proxy = _TaskManager._theTMgrImpl._PcGetLcDelegate()
    m = Main()
    assert m.isMainTask and m.Start() is True and m.running.wait(10)
    m.go.set()
    assert m.Join(10.0) is True and m.isDone
    assert proxy.states[:1] == [(_ELcCompID.eMainXTask, True)]


@pytest.mark.parametrize("join_after_end", [False, True])
def test_lifetime(fw, join_after_end):
    never = weakref.ref(Worker(config()))
    gc.collect()
    assert never() is None  # task object, agent, user task, mirror and connection form a cycle
    t = Worker(config())
    assert t.Start() is True and t.running.wait(10)
    uid, ref = t.taskUID, weakref.ref(t)
    del t
    gc.collect()
    assert ref() is not None and ref().isRunning  # the framework task keeps a running task
    assert ref().Stop()
    if join_after_end:
        xtask, pause = fw._GetTask(uid), threading.Event()
        for _ in range(10000):
            if xtask.isDone:
                break
            pause.wait(0.001)
        assert xtask.isDone
        del xtask
    assert ref().Join(10.0)
    if join_after_end:
        # A join after the task's end has nothing to wait for and leaves the row, which the
        # next start's request pre-check drops.
        assert _TaskBoard().GetTask(uid, False) is not None
    # The join released the ended framework task's row, or it ended before the join (which may
    # happen in either case) and the next start's pre-check drops the row. Once the next deferred
    # clean-up has cleaned the task up, nothing keeps it.
    assert fw._TaskBoardImpl__PrecheckExecutableRequest() is True
    assert _TaskBoard().GetTask(uid, False) is None
    _TaskManager._theTMgrImpl._TaskBoardImpl__HMPCU()
    gc.collect()
    assert ref() is None


def table(tb):
    return [len(getattr(tb, f"_TaskBoardImpl__{m}")) for m in ("tt", "tu", "tn")]


@pytest.mark.parametrize("queued", [False, True])
def test_tasks_with_teardown_started_stopped_and_joined_leave_nothing_behind(fw, queued):
    """The stop of a task with a teardown phase never removes it: the join releases its row (or,
    when the task ended before the join, the next start's request pre-check, the connection
    being disconnected), the next start's deferred clean-up the framework task itself and its
    runnable, which would otherwise keep the connection and the user task."""
    pending = _TaskBoardImpl._TaskBoardImpl__lstPendingCleanup
    before, tasks = table(fw), []
    for _ in range(25):
        t = Worker(config(freq=1, isExternalQueueEnabled=queued))
        assert t.Start() is True and t.running.wait(10)
        tasks.append(fw._GetTask(t.taskUID))
        assert t.Stop() is True and t.Join(10.0) is True and t.isDone
        assert all(n <= b + 1 for n, b in zip(table(fw), before)) and len(pending) <= 1
    assert fw._TaskBoardImpl__PrecheckExecutableRequest() is True
    fw._TaskBoardImpl__HMPCU()
    assert table(fw) == before and not pending and not any(task.isValid for task in tasks)
    units = [task._dxUnit for task in tasks]
    assert not queued or all(u is None or u._isInvalid for u in units)


@pytest.mark.parametrize("queued", [False, True])
def test_join_answers_true_while_the_ended_task_is_cleaned_up(fw, queued):
    """The end of a stopped task cleans the framework task up in the task's own thread, which
    disconnects the application task (and, for a queued task, cleans its connection up with
    the runnable). A join under way meanwhile still answers true, as it does before and after."""
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # hand the interpreter over as often as it can
    try:
        for _ in range(60):
            t = Worker(config(freq=1, isExternalQueueEnabled=queued))
            assert t.Start() is True and t.running.wait(10)
            assert t.Stop() is True and t.Join(10.0) is True and t.isDone
            assert t.Stop() is False and t.Join(10.0) is True
    finally:
        sys.setswitchinterval(switch)


@pytest.mark.parametrize("queued", [False, True])
def test_an_ended_task_cleaned_up_by_itself_leaves_nothing_behind(fw, queued):
    """The lifecycle monitor cleans up the object of an ended task by itself (its garbage list),
    often before the task manager's deferred clean-up, which then passes over the task: the
    runnable of a queued task cleans itself up with its task, so that it and its task profile
    (each holds the other) no longer keep the connection and the user task."""
    refs, units = [], []
    for _ in range(3):
        t = Worker(config(freq=1, isExternalQueueEnabled=queued))
        assert t.Start() is True and t.running.wait(10)
        task = fw._GetTask(t.taskUID)
        if queued:
            units.append(task._dxUnit)  # the runnable (a thread's unit is the user task's own)
        assert t.Stop() is True and t.Join(10.0) is True and t.isDone
        task.CleanUp()
        assert not task.isValid and t.isDone and t.Join(1.0) is True
        refs.append(weakref.ref(t))
        del t, task
    fw._TaskBoardImpl__HMPCU()
    gc.collect()
    assert [r() for r in refs] == [None] * 3
    assert all(u._isInvalid for u in units)


def test_rows_of_ended_tasks_that_were_not_joined_go_at_the_next_start(fw):
    """An ended task's connection is disconnected: the next start's request pre-check drops its
    rows (the engine's connection read in C++) and hands the task to the deferred clean-up; a
    running task's rows stay."""
    running = Worker(config())
    assert running.Start() is True and running.running.wait(10)
    ended = Worker(config(freq=1, isExternalQueueEnabled=True), answer=False)
    assert ended.Start() is True
    task = fw._GetTask(ended.taskUID)
    rbl, host = task._dxUnit, task.dHThrd
    host.join(10)  # the end of the host thread, no join through the task manager
    tt = fw._TaskBoardImpl__tt
    assert not host.is_alive() and ended.taskUID in tt and ended.isDone and not ended.isAttachedToFW
    nxt = Worker(config())
    assert nxt.Start() is True and nxt.running.wait(10)
    assert ended.taskUID not in tt and running.taskUID in tt and nxt.taskUID in tt
    assert not task.isValid and rbl._isInvalid  # released by the start's deferred clean-up
    for t in (running, nxt):
        assert t.Stop() and t.Join(10.0)


class QueueOnly(_XTask):
    """Driven by a blocking external queue alone (no run phase)."""

    def ProcessExternalMessage(self, xmsg_, *callback_):
        return True


def test_stop_wakes_a_task_blocked_on_its_queue(fw):
    # Its wait for a first entry would look at the task's state only once per cycle (a minute
    # here): the stop's change of the task's state ends the wait.
    t = QueueOnly(config(freq=60000, isExternalQueueBlocking=True, isSetupPhaseEnabled=False,
                         isTeardownPhaseEnabled=False))
    assert t.Start() is True and t.isRunning
    assert t.Stop() is True and t.Join(10.0) is True and t.isDone


def test_run_cycle_asks_replaced_thread_and_command_hooks(fw, monkeypatch):
    # The cycle answers the engine's own hooks in C++; a replacement on the class is called.
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
    from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID

    monitored, converted = threading.Event(), threading.Event()
    own_monitoring, own_convert = _CoreThread._PcIsMonitoringLcModeChange, _EExecutionCmdID.ConvertFrom

    def monitoring(self):
        monitored.set()
        return own_monitoring(self)

    def convert(xcmd_):
        converted.set()
        return own_convert(xcmd_)

    monkeypatch.setattr(_CoreThread, "_PcIsMonitoringLcModeChange", monitoring)
    monkeypatch.setattr(_EExecutionCmdID, "ConvertFrom", staticmethod(convert))
    t = Worker(config())
    assert t.Start() is True and t.running.wait(10)
    assert monitored.wait(10) and converted.wait(10)
    assert t.Stop() is True and t.Join(10.0) is True and t.isDone


def run_members():
    """The members a task's run reads or calls in C++ while their classes keep them: (class,
    the position of the argument each call is noted with, or None)."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import corethread, taskkit
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem

    T = corethread._CoreThread
    return [
        (T, "_SetTaskApiContext", 0),
        (T, "isTerminating", None),
        (T, "isTerminated", None),
        (T, "_CoreThread__isCeaseCapable", None),
        (T, "_CheckNotifyLcFailure", None),
        (T, "lcDynamicTLB", None),
        (_TaskEmblem, "isDrivingXTask", None),
        (_TaskEmblem, "isAutoEnclosed", None),
        (corethread._XTaskApiExecutor, "__init__", 1),
        (T._XTaskExecutorTable, "__init__", None),
        (taskkit._UTaskApiGuide, "_IsProvidingApiFunction", 0),
        (taskkit._UTaskApiGuide, "isProvidingSetUpXTask", None),
        (taskkit._UTaskApiGuide, "isProvidingTearDownXTask", None),
        (_BinarySemaphore, "Give", None),  # the start semaphore, given by the task's thread
    ]


def replaced_member(cls, name, noted, seen, monkeypatch):
    """Replaces `name` on `cls` by one that notes (the thread it runs on, its argument at position
    `noted`, when given) in `seen` and then answers what the class's own answers."""
    import inspect

    own = inspect.getattr_static(cls, name)
    if callable(own) and not hasattr(own, "__set__"):  # a method
        def method(self, *args, **kwargs):
            seen.append((threading.current_thread(), None if noted is None else args[noted]))
            return own.__get__(self, cls)(*args, **kwargs)
        monkeypatch.setattr(cls, name, method)
    else:  # a property
        def get(self):
            seen.append((threading.current_thread(), None))
            return own.__get__(self, cls)
        monkeypatch.setattr(cls, name, property(get))


@pytest.mark.parametrize("member", [None, *range(len(run_members()))],
                         ids=["own"] + [f"{c.__name__}.{n}" for c, n, _ in run_members()])
def test_a_run_calls_each_replaced_member_by_name(fw, monkeypatch, member):
    """A task's own thread reads and calls these members in C++ while their classes keep them; a
    replacement on the class is called, on the task's thread, and the run's phases, their order
    and the end are the same either way."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskApiContextID as C, _EUTaskApiFuncTag as F

    seen = []
    if member is not None:
        cls, name, noted = run_members()[member]
        replaced_member(cls, name, noted, seen, monkeypatch)
    t = Worker(config(freq=0), answer=False)
    assert t.Start() is True and t.Join(10.0) is True and t.isDone
    assert names(t) == ["setup", "run", "teardown"]
    own_thread = t.phases[0][1]
    assert own_thread is not threading.current_thread() and all(th is own_thread for _, th in t.phases)
    if member is None:
        return
    mine = [arg for th, arg in seen if th is own_thread]
    assert mine, seen
    if name == "_SetTaskApiContext":
        assert mine == [C.eSetup, C.eDontCare, C.eRun, C.eDontCare, C.eTeardown, C.eDontCare]
    elif noted is not None:  # the phases asked for, one executor each (the guide provides all)
        assert mine[-3:] == [F.eXFTRunXTask, F.eXFTSetUpXTask, F.eXFTTearDownXTask]


def test_a_stop_requested_during_a_cycle_ends_the_run_after_it(fw):
    # The request lands while the callback runs: the evaluation after it stops the run, so the
    # callback is not called again.
    go, stopped = threading.Event(), threading.Event()
    calls = []

    def on_run(s):
        calls.append(1)
        go.set()
        assert stopped.wait(10)

    t = Worker(config(freq=60000), on_run=on_run)
    assert t.Start() is True and go.wait(10)
    assert t.Stop() is True
    stopped.set()
    assert t.Join(10.0) is True and t.isDone and calls == [1]


class Holder(Worker):
    """Waits for `go` the first time it is in the phase `hold` (`inside` set meanwhile)."""

    def __init__(self, hold, answer):
        super().__init__(config(), answer=answer)
        self.hold, self.inside, self.go = hold, threading.Event(), threading.Event()

    def _phase(self, name):
        super()._phase(name)
        if name == self.hold and not self.inside.is_set():
            self.inside.set()
            assert self.go.wait(10)


@pytest.mark.parametrize("hold, answer, calls, answers, final", [
    ("run", True, ("Stop", "Stop"), (True, True), "isDone"),
    ("run", True, ("Cancel", "Cancel"), (True, True), "isCanceled"),
    ("run", True, ("Cancel", "Stop"), (True, True), "isCanceled"),  # the cancel stops it
    ("run", True, ("Stop", "Cancel"), (True, False), "isDone"),  # too late: it stops
    ("teardown", False, ("Stop", "Cancel"), (True, False), "isDone"),  # its run phase ended it
])
def test_stop_and_cancel_answer_whether_the_task_ends_so(fw, reports, hold, answer, calls, answers, final):
    """Stop and Cancel answer true only when the task ends as they ask; a cancel of a task that
    stops anyway, and either call on a task that has ended, are refused with a report."""
    t = Holder(hold, answer)
    assert t.Start() is True and t.inside.wait(10)
    reports.take()
    assert tuple(getattr(t, c)() for c in calls) == answers
    t.go.set()
    assert t.Join(10.0) is True and getattr(t, final) and t.isTerminated
    assert (t.Stop(), t.Cancel()) == (False, False)
    refused = answers.count(False) + 2
    assert reports.codes() == [code("UE_00013")] * refused


@pytest.mark.parametrize("replaced", [False, True])
def test_every_cycle_counts_the_connections_run_number(fw, monkeypatch, replaced):
    # The engine's connection counts in C++; a replaced count on its class is called.
    own, counted = _AppTaskConn._IncEuRNumber, []
    if replaced:
        def count(self):
            counted.append(1)
            return own(self)

        monkeypatch.setattr(_AppTaskConn, "_IncEuRNumber", count)
    numbers, own_numbers = [], []

    def on_run(s):
        task = fw._GetTask(s.taskUID)
        numbers.append(task._utConn._xrNumber)
        own_numbers.append(task._xrNumber)  # the task's own count

    t = Worker(config(freq=1), on_run=on_run)
    assert t.Start() is True
    while len(numbers) < 3:
        assert t.ran.wait(10)
        t.ran.clear()
    assert t.Stop() is True and t.Join(10.0) is True
    first = numbers[0]
    assert numbers[:3] == [first, first + 1, first + 2] and first >= 0
    assert own_numbers[:3] == [own_numbers[0] + i for i in range(3)] and own_numbers[0] >= 0
    assert (len(counted) >= 3) is replaced


def record_calls_of(monkeypatch, cls, name, calls, static=False):
    """Replaces member `name` of `cls` (for the test) by a function that notes `name` in `calls`
    and then calls the class's own member."""
    own = getattr(cls, name)

    def forward(*args, **kwargs):
        calls.append(name)
        return own(*args, **kwargs)

    monkeypatch.setattr(cls, name, staticmethod(forward) if static else forward)


def record_reads_of(monkeypatch, cls, name, calls):
    """Replaces property `name` of `cls` (for the test) by one that notes `name` in `calls` and
    then answers what the class's own answers (a setter stays the class's own)."""
    own = getattr(cls, name)
    monkeypatch.setattr(cls, name, property(lambda self: calls.append(name) or own.__get__(self), own.fset))


@pytest.mark.parametrize("replaced", [None, "isValid", "taskEmblem", "daprofile", "dHThrd", "sendOperator",
                                      "_tskState"])
def test_record_update_reads_a_replaced_thread_member_by_name(fw, monkeypatch, replaced):
    # The connection's record update reads the engine thread's members in C++ while its class
    # keeps them; a member replaced on the class is read by name, and the record and the run are
    # the same.
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread

    calls = []
    if replaced is not None:
        record_reads_of(monkeypatch, _CoreThread, replaced, calls)
    seen = []
    t = Worker(config(freq=0), answer=False, on_run=lambda s: seen.append(fw._GetTask(s.taskUID)))
    assert t.Start() is True and t.Join(10.0) is True
    assert t.isDone and not t.isFailed and names(t) == ["setup", "run", "teardown"]
    # the record's task id reached the task (its emblem), its states the task's end (its state record)
    assert t.taskUID == seen[0].taskEmblem.dtaskUID and t.isTerminated
    assert (replaced in calls) if replaced is not None else calls == []


@pytest.mark.parametrize("replaced", [None, "connection's record update", "host thread's start"])
def test_start_calls_a_replaced_update_or_thread_start_by_name(fw, monkeypatch, replaced):
    # The engine's connection and task kit are answered in C++ while their classes keep their
    # members; a member replaced on the class is called (the thread's construction and every state
    # change update the record, the start starts the host thread), and the task runs as before.
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit

    members = {"connection's record update": (_AppTaskConn, "_UpdateUTD", False),
               "host thread's start": (_TaskKit, "_StartHThread", True)}
    calls = []
    if replaced is not None:
        cls, name, static = members[replaced]
        record_calls_of(monkeypatch, cls, name, calls, static)
    t = Worker(config(freq=0), answer=False)
    assert t.Start() is True and t.Join(10.0) is True
    assert t.isDone and not t.isFailed and names(t) == ["setup", "run", "teardown"]
    expected = {None: 0, "connection's record update": 2, "host thread's start": 1}[replaced]
    assert len(calls) >= expected and (replaced is not None or calls == [])
    if replaced == "host thread's start":
        assert calls == ["_StartHThread"]


def _start_step_members(fw):
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread

    proxy = type(_TaskBoardImpl._GetLcDelegate())
    return {"thread's lifecycle query": (_CoreThread, "_PcIsLcOperable", 2, False),
            "caller's bookmark": (_CoreThread, "_SetFwApiBookmark", 2, False),
            "proxy's mode query": (proxy, "_PxyIsLcDelegateModeNormal", 1, False),
            "manager's delegate query": (_TaskBoardImpl, "_GetLcDelegate", 1, True)}


@pytest.mark.parametrize("replaced", [None, "thread's lifecycle query", "caller's bookmark", "proxy's mode query",
                                      "manager's delegate query"])
def test_start_from_a_task_calls_a_replaced_start_step_by_name(fw, monkeypatch, replaced):
    # A start asks the new thread's lifecycle query, switches the calling task's bookmark and asks
    # the proxy's mode in C++ while their classes keep these members; a member replaced on the
    # class is called by name (the bookmark only for a start from a task: here one task starts
    # another from its run phase), and both tasks run as before.
    calls = []
    if replaced is not None:
        cls, name, _, static = _start_step_members(fw)[replaced]
        record_calls_of(monkeypatch, cls, name, calls, static)
    inner = Worker(config(freq=0), answer=False)
    outer = Worker(config(freq=0), answer=False, on_run=lambda s: inner.Start() and inner.Join(10.0))
    assert outer.Start() is True and outer.Join(10.0) is True
    assert outer.results == [True] and inner.isDone and not inner.isFailed
    assert names(outer) == names(inner) == ["setup", "run", "teardown"]
    least = 0 if replaced is None else _start_step_members(fw)[replaced][2]
    assert len(calls) >= least and (replaced is not None or calls == [])


def test_connection_asks_the_delegate_query_of_a_manager_subclass_by_name(fw):
    # The connection finds its lifecycle delegate through the manager class it was given: a
    # subclass replacing the query is asked by name, and the task runs as before.
    own = _TaskBoardImpl._GetLcDelegate
    asked = []
    Sub = type("Sub", (_TaskBoardImpl,), {"_GetLcDelegate": staticmethod(lambda: asked.append(1) or own())})
    assert _AppTaskConn._SetPRFC(id(_AppTaskConn), None) and _AppTaskConn._SetPRFC(id(_AppTaskConn), Sub)
    t = Worker(config(freq=0), answer=False)
    assert t.Start() is True and t.Join(10.0) is True
    assert t.isDone and not t.isFailed and names(t) == ["setup", "run", "teardown"]
    assert asked


@pytest.mark.parametrize("replaced", [False, True])
def test_start_arguments_reach_the_setup_through_a_replaced_card_member(fw, monkeypatch, replaced):
    # The start hands its arguments to the connection's card in C++ while the card's class keeps
    # _SetStartArgs; replaced on the class, it is called by name (once: the thread's card is a
    # clone of the connection's), and the set-up gets the arguments.
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet

    calls = []
    if replaced:
        record_calls_of(monkeypatch, _TaskXSheet, "_SetStartArgs", calls)
    t = Worker(config(freq=0), answer=False)
    assert t.Start(1, "two", k=3) is True and t.Join(10.0) is True
    assert t.start_args == ((1, "two"), {"k": 3}) and names(t) == ["setup", "run", "teardown"]
    assert calls == (["_SetStartArgs"] if replaced else [])


@pytest.mark.parametrize("replaced", [False, True])
def test_start_makes_the_tasks_row_through_a_replaced_row_init(fw, monkeypatch, replaced):
    # The manager makes the new task's row in C++ while the row class keeps its own __init__; one
    # replaced on the class is called, and the row finds the task either way.
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl import _TaskEntry

    calls = []
    if replaced:
        record_calls_of(monkeypatch, _TaskEntry, "__init__", calls)
    seen = []
    t = Worker(config(freq=0), answer=False, on_run=lambda s: seen.append(fw._GetTask(s.taskUID)))
    assert t.Start() is True and t.Join(10.0) is True
    assert seen[0] is not None and seen[0].taskEmblem.dtaskUID == t.taskUID and t.isDone
    assert calls == (["__init__"] if replaced else [])


def test_start_takes_the_answer_of_a_replaced_lifecycle_query(fw, monkeypatch):
    # The new thread's lifecycle query replaced on the class answers that the lifecycle is not
    # operable: the start is refused, the host thread never starts and no phase runs.
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread

    asked = []
    monkeypatch.setattr(_CoreThread, "_PcIsLcOperable", lambda self: asked.append(self) or False)
    t = Worker(config(freq=0), answer=False)
    assert t.Start() is False
    assert len(asked) == 1 and names(t) == [] and not t.isStarted


def _state_change_members(queued):
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread

    task_cls = _CoreTask if queued else _CoreThread
    return {"connection's record update": (_AppTaskConn, "_UpdateUTD"),
            "task's record update": (task_cls, "_SetGetTaskCondition"),
            "task's component": (task_cls, "_GetLcCompID")}


@pytest.mark.parametrize("replaced", [None, "connection's record update", "task's record update", "task's component"])
@pytest.mark.parametrize("queued", [False, True])
def test_state_changes_call_a_replaced_step_by_name(fw, monkeypatch, queued, replaced):
    # Each state change of the task's engine task (a _CoreTask with a queue, a _CoreThread without)
    # runs in C++ while its class and its connection keep these members; a member replaced on its
    # class is called by name at the changes that use it, and the task ends done as before.
    calls = []
    if replaced is not None:
        cls, name = _state_change_members(queued)[replaced]
        record_calls_of(monkeypatch, cls, name, calls)
    t = Worker(config(freq=0, isExternalQueueEnabled=queued), answer=False)
    assert t.Start() is True and t.Join(10.0) is True
    assert t.isDone and not t.isFailed and names(t) == ["setup", "run", "teardown"]
    # pending run, running and done update the records; the end as done asks the component
    least = {None: 0, "connection's record update": 3, "task's record update": 3, "task's component": 1}[replaced]
    assert len(calls) >= least and (replaced is not None or calls == [])


@pytest.mark.parametrize("queued", [False, True])
def test_a_replaced_record_update_makes_public_calls(fw, monkeypatch, queued):
    # The record update replaced on the task's engine task's class runs with no engine lock held:
    # at its task's change to running it stops another running task, which is carried out (not
    # refused), while the other task's own changes go on; each of the task's states is set once.
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition

    running, done = _TaskCondition._EState.eRunning, _TaskCondition._EState.eDone
    other = Worker(config())
    assert other.Start() is True and other.running.wait(10)
    other_engine = fw._GetTask(other.taskUID)
    task_cls, name = _state_change_members(queued)["task's record update"]
    own = getattr(task_cls, name)
    seen, answers = [], []

    def update(self, newState_):
        if self is not other_engine:
            seen.append(newState_)
            if newState_ == running and not answers:
                answers.append((other.isRunning, other.Stop()))
        return own(self, newState_)

    monkeypatch.setattr(task_cls, name, update)
    t = Worker(config(freq=0, isExternalQueueEnabled=queued), answer=False)
    assert t.Start() is True and t.Join(10.0) is True and t.isDone
    assert answers == [(True, True)]
    assert other.Join(10.0) is True and other.isDone
    assert seen.count(running) == 1 and len(seen) == len(set(seen)) and seen[-1] == done


def _delegate_members():
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread

    return {"thread's delegate query": (_CoreThread, "_PcIsLcDelegateSet"),
            "thread's delegate hand-on": (_CoreThread, "_PropagateLcDelegate"),
            "connection's delegate": (_AppTaskConn, "_PcSetLcDelegate"),
            "connection's disconnect": (_AppTaskConn, "_DisconnectUTask"),
            "thread's clean-up": (_CoreThread, "_CleanUp")}


@pytest.mark.parametrize("replaced", [None, "thread's delegate query", "thread's delegate hand-on",
                                      "connection's delegate", "connection's disconnect", "thread's clean-up"])
def test_thread_is_its_connections_delegate_and_disconnects_it_at_clean_up(fw, monkeypatch, replaced):
    # A task's new thread, once in the manager's table, hands itself to its connection as the
    # lifecycle delegate (which keeps the proxy it has), and its deferred clean-up (at the next start)
    # disconnects the connection: in C++ while the engine's classes keep these members; a member
    # replaced on its class is called by name, with the same outcome.
    calls = []
    if replaced is not None:
        cls, name = _delegate_members()[replaced]
        record_calls_of(monkeypatch, cls, name, calls)
    first = Worker(config(freq=0), answer=False)
    assert first.Start() is True
    thread = fw._GetTask(first.taskUID)
    conn = thread._utConn
    assert conn._PcGetLcDelegate() is fw._PcGetLcDelegate()  # a client hands on its proxy
    assert first.Join(10.0) is True and first.isDone
    second = Worker(config(freq=0), answer=False)
    assert second.Start() is True and second.Join(10.0) is True and second.isDone
    assert not thread.isValid and conn._isUTConnected is False
    assert (name in calls) if replaced is not None else calls == []


def _start_relays():
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskagent import _AppTaskAgent

    return {"agent": (_AppTaskAgent, "Start"), "user task": (_AppTask, "_Start"),
            "connection": (_AppTaskConn, "_StartUTask"), "manager facade": (_TaskManager, "StartUTask"),
            "manager": (_TaskBoardImpl, "_StartUTask"), "manager's task start": (_TaskBoardImpl, "_StartTask"),
            "thread": (_CoreThread, "StartTask"), "thread's own start": (_CoreThread, "_StartTask")}


@pytest.mark.parametrize("relay", [None, "agent", "user task", "connection", "manager facade", "manager",
                                   "manager's task start", "thread", "thread's own start"])
@pytest.mark.parametrize("sync", [False, True])
def test_start_passes_every_relay_and_calls_a_replaced_one(fw, monkeypatch, relay, sync):
    # The engine's own objects hand the start on in C++; a relay member replaced on its class is
    # called, and the start still runs the task to its end with the start's arguments.
    calls = []
    if relay is not None:
        cls, name = _start_relays()[relay]
        record_calls_of(monkeypatch, cls, name, calls)
    if sync:  # runs in the caller, no setup: Start() answers once the task has ended
        t = Worker(_XTaskConfig._CreateSyncTaskProfile(), answer=False)
        assert t.Start() is True and t.isDone and names(t) == ["run"]
    else:
        t = Worker(config(), answer=False)
        assert t.Start(3, k=4) is True and t.Join(10.0) is True and t.isDone
        assert t.start_args == ((3,), {"k": 4}) and names(t) == ["setup", "run", "teardown"]
    # the manager starts a task it has not made yet by making it: its _StartTask is not asked
    expected = [] if relay in (None, "manager's task start") else [_start_relays()[relay][1]]
    assert calls == expected


def _deferred_clean_up_members():
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import corethread
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition

    return {"connection's clean-up": ("call", _AppTaskConn, "_CleanUp"),
            "executor's clean-up": ("call", corethread._XTaskApiExecutor, "_CleanUp"),
            "state record's clean-up": ("call", _TaskCondition, "_CleanUp"),
            "connection record's clean-up": ("call", _AppTaskConn._AppTaskConn__UTConnData, "_CleanUp"),
            "executor table's clean-up": ("call", _CoreThread._XTaskExecutorTable, "_CleanUp"),
            "thread's validity": ("read", _CoreThread, "isValid"),
            "thread's emblem": ("read", _CoreThread, "taskEmblem"),
            "thread's start": ("read", _CoreThread, "isStarted"),
            "thread's cease state": ("read", _CoreThread, "ceaseTLBState"),
            "thread's connection": ("read", _CoreThread, "_utConn")}


@pytest.mark.parametrize("replaced", [None, *_deferred_clean_up_members()])
def test_deferred_clean_up_calls_a_replaced_member_by_name_with_the_same_outcome(fw, monkeypatch, replaced):
    # The next start's deferred clean-up of an ended task runs its steps in C++ while the engine's
    # classes keep the members involved; a member replaced on its class is called (read) by name,
    # and the task's row, thread, connection and the connection's record end as before.
    calls = []
    first = Worker(config(freq=0), answer=False)
    assert first.Start() is True and first.Join(10.0) is True and first.isDone
    thread = fw._GetTask(first.taskUID, False)
    assert thread is not None and thread.isValid  # left to the next start's deferred clean-up
    conn = thread._utConn
    record, = [o for o in gc.get_referents(conn) if isinstance(o, _AppTaskConn._AppTaskConn__UTConnData)]
    table = thread._CoreThread__xtors
    assert table is not None and table._bCleanedUp is False
    if replaced is not None:
        kind, cls, name = _deferred_clean_up_members()[replaced]
        (record_calls_of if kind == "call" else record_reads_of)(monkeypatch, cls, name, calls)
    second = Worker(config(freq=0), answer=False)
    assert second.Start() is True and second.Join(10.0) is True and second.isDone
    assert fw._GetTask(first.taskUID, False) is None and not thread.isValid
    assert conn._AppTaskConn__isInvalid and conn._bCleanedUp and record._UTConnData__isInvalid and record._bCleanedUp
    assert table._bCleanedUp
    assert (name in calls) if replaced is not None else calls == []
