"""The task manager with real framework tasks: profiles and Python runnables go through creation,
the start handshake, the cyclic run on the task's own host thread, stop, join, the stop of all
tasks, the coordinated stop and the failure of a run callback, as one path."""
import threading
from types import SimpleNamespace as NS

import pytest

import tmgrkit as K
import helpers
from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import coretask as ct
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as TBI
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskApiContextID as CTX, _ETaskRightFlag
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsFwProfile
from redovurava._qrte._duv.fwssys.fwmsg.msg import ifcoremessage as I

S = K.E
T = TBI._TaskBoardImpl
WAIT = 30  # seconds: the bound of every wait here (a hang fails)
MADE = []  # the runnables of the running test


class Rbl(rc._AbsRunnable):
    """A cyclic runnable: its run callback counts its calls and threads, sets `cycled` after
    `n` calls and answers `ret` (an exception is raised); with `go` it waits for it first."""

    def __init__(self, ret=X.eContinueOrOK, n=3, go=None, freq_ms=1, call=None):
        super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=freq_ms))
        self.ret, self.n, self.go, self.call = ret, n, go, call
        self.count, self.threads, self.cycled = 0, set(), threading.Event()

    host = None  # the task's host thread, kept beyond the task's clean-up

    def _RunExecutable(self):
        self.host = threading.current_thread()
        self.count += 1
        self.threads.add(threading.get_ident())
        if self.count >= self.n:
            self.cycled.set()
        if self.go is not None:
            assert self.go.wait(WAIT)
        if self.call is not None:
            self.call(self)
        if isinstance(self.ret, BaseException):
            raise self.ret
        return self.ret


def profile(rbl, framework=False, **kw):
    """A task profile; `framework` gives the task framework rights (an id of the framework range)."""
    attrs = {_AbsFwProfile._ATTR_KEY_TASK_RIGHTS: _ETaskRightFlag._CoreTaskRightDefaultMask()} if framework else None
    return _CoreTaskProfile(rbl_=rbl, tpAttrs_=attrs, **kw)


class Recording(ct._CoreTask):
    """A framework task that records the order of the stop requests it gets."""

    stops = []

    @staticmethod
    def _CreateTask(fwtPrf_=None):
        return Recording(fwtPrf_=fwtPrf_)

    def StopTask(self, *a, **kw):
        Recording.stops.append(self.dtaskUID)
        return super().StopTask(*a, **kw)


class Driving:
    """A task's badge that answers that the task runs an application task."""

    isDrivingXTask = True

    def __init__(self, badge):
        self._b = badge

    def __getattr__(self, name):
        return getattr(self._b, name)


@pytest.fixture
def tb(reports):
    del MADE[:]
    tb = K.make_manager()
    reports.take()
    yield tb
    try:
        for r in MADE:  # stop every run, so that no host thread outlives the test
            if r.go is not None:
                r.go.set()
            task = r._dTask
            if task is not None and task.isRunning:
                task.StopTask()
        for r in MADE:
            th = r.host
            if th is not None and th is not threading.current_thread():
                th.join(WAIT)
                assert not th.is_alive()
    finally:
        K.drop_manager()
        del T._TaskBoardImpl__lstPendingCleanup[:]
        del T._TaskBoardImpl__lstSkippedToStop[:]
        TBI._SetTaskClasses(*K._ORIG)


def create(tb, rbl, start=False, **kw):
    MADE.append(rbl)
    tid = tb._CreateTask(fwtPrf_=profile(rbl, **kw), bStart_=start)
    assert tid is not None
    return tid, tb._GetTask(tid)


def priv(tb, name):
    return getattr(tb, f"_TaskBoardImpl__{name}")


def api_mutex_free(tb):
    got = []
    th = threading.Thread(target=lambda: got.append(tb._TaskBoardImpl__ma.TakeNowait() and
                                                    (tb._TaskBoardImpl__ma.Give() or True)))
    th.start()
    th.join(WAIT)
    return got == [True]


@pytest.mark.parametrize("at_creation, remove", [(False, False), (True, True)])
def test_create_start_run_stop_join_and_release(tb, at_creation, remove):
    r = Rbl()
    tid, t = create(tb, r, start=at_creation)
    assert t.dtaskUID == tid and t._dxUnit is r and r._dTask is t
    if not at_creation:
        assert t.dtaskConditionID is S.eInitialized and not t.isAlive
        assert tb._StartTask(tid) is True
    # The start returned after the handshake: the new host thread runs and the API is free again.
    assert t.isStarted and api_mutex_free(tb)
    assert r.cycled.wait(WAIT) and r.threads == {t.dHThrd.ident} != {threading.get_ident()}
    th = t.dHThrd
    assert tb._StopTask(tid, bRemoveTask_=remove) is True
    pending = T._TaskBoardImpl__lstPendingCleanup
    if remove:  # released at once, or deferred while its run still ends
        assert (tb._GetTask(tid, False) is None and not t.isValid) or any(p is t for p in pending)
        assert tb._JoinTask(tid) is True
        th.join(WAIT)
        tb._TaskBoardImpl__HMPCU()
    else:
        assert tb._JoinTask(tid) is True
        assert t.dtaskConditionID is S.eDone and not th.is_alive()
        assert tb._GetTask(tid) is t and t.isValid and not pending  # stays in the table until released
        assert tb._StopAllTasks() == []  # ended: released
    assert tb._GetTask(tid, False) is None and not t.isValid and not th.is_alive()


class Msg(I._ICoreMessage):
    """An engine message of a Python class, as the stand-in dispatcher hands it back."""

    def __init__(self, uid):
        super().__init__()
        self.uid = uid

    uniqueID = property(lambda self: self.uid)


class Receiver(rc._AbsRunnable):
    """A runnable with a blocking external queue: its message callback records the message's id and
    the runnable's API context as the runnable answers it."""

    go = host = None

    def __init__(self):
        super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=1))
        self.seen, self.got, self.asked = [], threading.Semaphore(0), 0

    def _ProcessExternalMsg(self, msg_, callback_=None):
        self.host = threading.current_thread()
        self.seen.append((msg_.uniqueID, self._GetTaskApiContext()))
        self.got.release()
        return X.eContinueOrOK


class AskingReceiver(Receiver):
    """A receiver that replaces the API-context query: every pass asks it by name."""

    def _GetTaskApiContext(self):
        self.asked += 1
        return super()._GetTaskApiContext()


@pytest.mark.parametrize("cls", [Receiver, AskingReceiver])
def test_each_wake_up_of_the_stand_alone_pass_runs_in_the_external_queue_context(tb, cls, monkeypatch):
    """Messages taken at separate wake-ups are each processed in the external-queue context, which the
    pass puts back after each batch; a replaced context query is asked by name at each pass."""
    monkeypatch.setattr(rc._AbsRunnable._ARBackLogItem, "_FwDispInst", NS(
        _DeserializeMsg=lambda bXMsg_, msgUID_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None: msgDump_))
    r = cls()
    tid, t = create(tb, r, start=True)
    for uid in (1, 2, 3):
        assert r._xqueue.PushNowait(rc._AbsRunnable._ARBackLogItem(False, uid, Msg(uid)))
        assert r.got.acquire(timeout=WAIT)
    assert tb._StopTask(tid, bRemoveTask_=False) is True and tb._JoinTask(tid) is True
    assert r.seen == [(uid, CTX.eProcExtQueue) for uid in (1, 2, 3)]
    assert t.taskApiContext is CTX.eRun  # the run's context, put back before the run ended
    assert r.asked >= (7 if cls is AskingReceiver else 0)  # each pass and each callback asked


@pytest.mark.parametrize("cls", [None, Recording])
def test_rows_of_tasks_cleaned_up_in_the_table_go_at_the_next_insertion(tb, cls):
    """An engine task's clean-up is noted for the purge (read in C++); a subclass's validity
    is asked by name. The rows stay until the next insertion, whose purge drops them only."""
    if cls is not None:
        TBI._SetTaskClasses(cls, K.FakeThread)
    (gone, g), (kept, k) = create(tb, Rbl()), create(tb, Rbl())
    th = g.dHThrd  # held: a thread made later must not take its id over
    keys = (gone, id(th), g.dtaskName)
    maps = [priv(tb, m) for m in ("tt", "tu", "tn")]
    g.CleanUp()
    assert all(key in m for key, m in zip(keys, maps))
    create(tb, Rbl())
    assert not any(key in m for key, m in zip(keys, maps)) and tb._GetTask(kept) is k and k.isValid


def test_synchronous_start_runs_on_the_calling_thread(tb):
    r = Rbl(ret=X.eStopOrNOK, n=1)
    out = {}

    def body():  # a thread without a task: the new task encloses it and runs in it
        MADE.append(r)
        prof = profile(r, enclHThrd_=threading.current_thread())
        out["tid"] = tb._CreateTask(fwtPrf_=prof, bStart_=True)

    th = threading.Thread(target=body)
    th.start()
    th.join(WAIT)
    t = tb._GetTask(out["tid"])
    assert r.threads == {th.ident} and t.isEnclosingPyThread and t.dtaskConditionID is S.eDone
    assert api_mutex_free(tb) and tb._JoinTask(out["tid"]) is True


@pytest.mark.parametrize("op", ["stop", "start"])
def test_a_call_waiting_for_a_start_is_served_while_another_thread_keeps_starting(tb, op):
    """One thread starts tasks back to back (each start holds the manager's start turn until the
    new task's handshake); a stop or start of another thread, waiting for such a start's end, is
    served before that thread's next starts, not only once its loop ends (bounded: a starved call
    returns after the loop and fails here)."""
    spare_tid, _ = create(tb, Rbl(freq_ms=20), start=op == "stop")
    first, done, ended = threading.Event(), threading.Event(), threading.Event()
    starts = [0]

    def loop():
        running = []
        try:
            while not done.is_set() and starts[0] < 400:
                running.append(create(tb, Rbl(freq_ms=20), start=True)[0])
                starts[0] += 1
                first.set()
                while len(running) > 4:
                    tb._StopTask(running.pop(0))
        finally:
            ended.set()

    th = threading.Thread(target=loop)
    th.start()
    try:
        assert first.wait(WAIT)
        answer = tb._StopTask(spare_tid) if op == "stop" else tb._StartTask(spare_tid)
        served_while_starting = not ended.is_set()
    finally:
        done.set()
        th.join(WAIT)
    assert not th.is_alive()
    assert answer is True and served_while_starting, starts[0]


def test_stop_all_stops_running_tasks_in_descending_id_order(tb):
    TBI._SetTaskClasses(Recording, K.FakeThread)
    del Recording.stops[:]
    made = [create(tb, Rbl(), start=True, framework=fw) for fw in (True, False, True, False)]
    for _, t in made:
        assert t._dxUnit.cycled.wait(WAIT)
    left = tb._StopAllTasks()
    assert Recording.stops == sorted((tid for tid, _ in made), reverse=True)
    # The stop only asks; whatever still ran at the release waits on the pending clean-up list.
    pending = T._TaskBoardImpl__lstPendingCleanup
    assert all(any(t is p for p in pending) and t.isValid for t in left)
    for tid, t in made:
        assert t.isValid is False or tb._JoinTask(tid) is True
    tb._TaskBoardImpl__HMPCU()
    assert all(tb._GetTask(tid, False) is None and not t.isValid for tid, t in made)


def coordinated_set_up(tb):
    """Application tasks of each kind the coordinated stop meets, and a framework task."""
    ended_tid, ended = create(tb, Rbl(ret=X.eStopOrNOK, n=1), start=True)
    assert tb._JoinTask(ended_tid) is True
    running_tid, running = create(tb, Rbl(), start=True)
    fresh_tid, fresh = create(tb, Rbl())
    fw_tid, fw = create(tb, Rbl(), start=True, framework=True)
    for t in (ended, running, fresh):
        t._tskBadge = Driving(t._tskBadge)
    assert running._dxUnit.cycled.wait(WAIT) and fw._dxUnit.cycled.wait(WAIT)
    return (ended_tid, ended), (running_tid, running), (fresh_tid, fresh), (fw_tid, fw)


def test_coordinated_stop_ends_application_tasks_and_leaves_framework_tasks(tb):
    (e_tid, ended), (r_tid, running), (f_tid, fresh), (fw_tid, fw) = coordinated_set_up(tb)
    tb._HMDivCB()
    for tid, t in ((e_tid, ended), (r_tid, running), (f_tid, fresh)):
        assert tb._GetTask(tid, False) is None and not t.isValid
    assert running._dxUnit is None
    assert fw.isRunning and tb._GetTask(fw_tid) is fw
    assert tb._StopTask(fw_tid) is True and tb._JoinTask(fw_tid) is True


def test_coordinated_stop_from_the_forcing_tasks_own_thread(tb):
    """The usual case: the failing task's own host thread reports the failure and so runs the
    coordinated stop; its task is marked failed and skipped, the others are stopped meanwhile."""
    go = threading.Event()
    o_tid, other = create(tb, Rbl(), start=True)

    def report_failure(r):
        r.call = None
        tb._HMDivCB(r._dTask)

    f_tid, frc = create(tb, Rbl(go=go, n=1, call=report_failure), start=True)
    for t in (other, frc):
        t._tskBadge = Driving(t._tskBadge)
    assert other._dxUnit.cycled.wait(WAIT)
    go.set()
    assert tb._JoinTask(f_tid) is True
    assert frc.dtaskConditionID is S.eFailed and tb._GetTask(f_tid) is frc  # failed: left in the table
    assert tb._GetTask(o_tid, False) is None and not other.isValid


@pytest.mark.slow
def test_coordinated_stop_gives_up_on_a_task_that_keeps_its_request(tb):
    go = threading.Event()
    tid, stuck = create(tb, Rbl(go=go, n=1), start=True)
    stuck._tskBadge = Driving(stuck._tskBadge)
    assert stuck._dxUnit.cycled.wait(WAIT)  # inside its run callback until `go`
    tb._HMDivCB()
    assert stuck.isPendingStopRequest and tb._GetTask(tid) is stuck
    go.set()
    assert tb._JoinTask(tid) is True and stuck.dtaskConditionID is S.eDone


@pytest.mark.parametrize("ret", [None, RuntimeError("run broke")])
def test_a_failing_run_callback_fails_the_task(tb, reports, ret):
    tid, t = create(tb, Rbl(ret=ret, n=1), start=True)
    assert tb._JoinTask(tid) is True
    assert t.dtaskConditionID is S.eFailed and t.isFailed and t._dxUnit.count == 1
    err = t.taskError
    assert err is not None and tb._GetTaskErrorByTID(tid) is err and tb._GetTaskError(tid) is err
    codes = reports.codes()
    assert code("FE_00924") in codes and code("UE_00259") not in codes  # the failure went to the lifecycle
    assert tb._StopAllTasks() == [] and tb._GetTask(tid, False) is None and not t.isValid


def test_real_tasks_register_with_the_monitor_and_its_cycle_counts_them(tb):
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl import _LcMonitorImpl, _TlbSummary
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcXPhaseHistory

    class Register:
        def _HMLZBC(self, **kw):
            pass

    mon = _LcMonitorImpl(5, Register(), _LcXPhaseHistory(1))
    try:
        seen = {}
        r = Rbl(n=3, call=lambda rbl: seen.setdefault("attached", mon._isCurThreadAttachedToFW))
        tid, t = create(tb, r, start=True)
        assert r.cycled.wait(WAIT)
        block = mon._LcMonitorImpl__tt[tid]
        assert block._taskInstance is t and block.lcStaticTLB.taskEmblem.dtaskUID == tid
        assert seen["attached"] is True and not mon._isCurThreadAttachedToFW  # not from this thread
        s = _TlbSummary()
        mon._Update(s)
        assert (s.numTasks, s.numRunningTasks, s.numXTasks) == (1, 1, 0)
        assert block.aliveCounter >= 2  # the run number the task reported last
        assert tb._StopTask(tid, bRemoveTask_=True) is True and tb._JoinTask(tid) is True
        r.host.join(WAIT)
        tb._TaskBoardImpl__HMPCU()
        mon._Update(s)
        assert tid not in mon._LcMonitorImpl__tt and not block.isValid and s.numTasks == 0
    finally:
        mon.CleanUpByOwnerRequest(5)


class OwnDelegate(ct._CoreTask):
    """A framework task whose class replaces _PcSetLcDelegate: the manager hands it the
    delegate by name."""

    handed = []

    @staticmethod
    def _CreateTask(fwtPrf_=None):
        return OwnDelegate(fwtPrf_=fwtPrf_)

    def _PcSetLcDelegate(self, lcPxy_, bForceUnset_=False):
        OwnDelegate.handed.append(lcPxy_)
        return super()._PcSetLcDelegate(lcPxy_, bForceUnset_)


@pytest.mark.parametrize("task_cls, patch, by_name", [
    (ct._CoreTask, False, False),   # the engine's own member: set in C++
    (OwnDelegate, False, True),     # a subclass that replaces it: called by name
    (ct._CoreTask, True, True),     # the engine class patched: called by name
])
def test_a_task_entering_the_table_gets_the_managers_delegate(tb, monkeypatch, task_cls, patch, by_name):
    OwnDelegate.handed = []
    if patch:
        own = ct._CoreTask._PcSetLcDelegate
        monkeypatch.setattr(ct._CoreTask, "_PcSetLcDelegate",
                            lambda self, p, f=False: (OwnDelegate.handed.append(p), own(self, p, f))[1])
    TBI._SetTaskClasses(task_cls, K._ORIG[1])
    _, t = create(tb, Rbl())
    assert type(t) is task_cls and t._PcGetLcDelegate() is tb._PcGetLcDelegate()
    assert OwnDelegate.handed == ([tb] if by_name else [])


@pytest.mark.parametrize("patch", [False, True])
def test_bookmark_of_an_engine_task_in_cpp_and_by_name_once_replaced(tb, monkeypatch, patch):
    """The manager's bookmark sets an engine task's own member in C++; one replaced on the class
    is called by name."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _EFwApiBookmarkID as BM

    _, t = create(tb, Rbl())
    seen = []
    if patch:
        own = ct._CoreTask._SetFwApiBookmark
        monkeypatch.setattr(ct._CoreTask, "_SetFwApiBookmark", lambda self, b: (seen.append(b), own(self, b))[1])
    assert priv(tb, "BookmarkCurTask")(BM.eXTaskApiRequestJoin, t) is t
    assert t.fwApiBookmarkID == BM.eXTaskApiRequestJoin
    assert seen == ([BM.eXTaskApiRequestJoin] if patch else [])


def test_public_calls_from_a_replaced_start_are_answered_while_the_start_is_under_way():
    """An application's task class whose replaced StartTask runs in the manager's asynchronous
    start asks IsTaskRunning of a running task, starts another task and stops the running one:
    each is answered (no refusal under the manager's mutex, no deadlock within the bound), and
    the start itself goes through."""
    out = helpers.run_snippet("""
        import quarvex as q
        from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import coretask as ct
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as TBI
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
        from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X

        class Idle(q.XTask):
            def RunXTask(self):
                return q.EExecutionCmdID.CONTINUE

        class Rbl(rc._AbsRunnable):
            def __init__(self):
                super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=5))

            def _RunExecutable(self):
                return X.eContinueOrOK

        answers = []

        class Probing(ct._CoreTask):
            @staticmethod
            def _CreateTask(fwtPrf_=None):
                return Probing(fwtPrf_=fwtPrf_)

            def StartTask(self, *a, **kw):
                answers.extend([q.IsTaskRunning(running.taskUID), later.Start(), running.Stop()])
                return super().StartTask(*a, **kw)

        assert q.StartQvxFW(["--log_level", "warning"]) is True
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 5
        running, later = Idle(cfg), Idle(cfg)
        assert running.Start() is True
        orig = TBI._SetTaskClasses(None, None)
        TBI._SetTaskClasses(Probing, orig[1])
        tm = _TaskManager._theTMgrImpl
        tid = tm._CreateTask(fwtPrf_=_CoreTaskProfile(rbl_=Rbl()), bStart_=True)
        TBI._SetTaskClasses(*orig)
        print("ANSWERS", answers, tid is not None and tm._GetTask(tid).isRunning)
        assert running.Join(10.0) is True and later.Stop() is True and later.Join(10.0) is True
        assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    """, timeout=60)
    assert "ANSWERS [True, True, True] True" in out, out
