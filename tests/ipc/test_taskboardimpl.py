"""The task manager: singleton, task table and entries, exception handling of requests, task
clean-up, pre-checks, starts with the start-semaphore handshake, enclosing and the current task,
stops of one and of all tasks, the coordinated stop and the queries."""
import os
import threading
import time

import pytest

import quarvex
import tmgrkit as K
from rvtest import ipc_probe, sync_probe
from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as TBI
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.ataskact import _EATaskActID as Op
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskBoard, _TaskManager  # noqa: F401 (the import loads its module)
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _EFwApiBookmarkID as BM, _ETaskSelfCheckResultID
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl import _LcMonitorImpl
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception import _QvxBaseException, _QvxException
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel, _EMessagePeer, _EMessageType

T = TBI._TaskBoardImpl
MIN = int(quarvex.EXmsgPredefinedID.MinUserDefinedID)
E = K.E
FakeTask = K.FakeTask


def priv(tb, name):
    return getattr(tb, f"_TaskBoardImpl__{name}")


@pytest.fixture
def tb(reports):
    tb = K.make_manager()
    reports.take()
    yield tb
    K.drop_manager()
    del T._TaskBoardImpl__lstPendingCleanup[:]


def task(tb, tid, **kw):
    """A fake task registered in the table."""
    t = FakeTask(tid, **kw)
    assert priv(tb, "AddToTable")(t) is True
    return t


# --- object and singleton ------------------------------------------------------------------------


def test_inject_twice_keeps_the_first_and_de_inject_clears(tb, reports):
    assert T._DepInjection(_EDepInjCmd.eInject) is False
    assert reports.codes() == [code("VFE_00265")]
    assert _TaskBoard() is tb and tb._isTMgrAvailable
    assert tb._ToString() == "" and tb._PcClientName() == "TMgr"


def test_de_inject_without_manager_and_failed_enclosing(reports):
    assert T._DepInjection(_EDepInjCmd.eDeInject) is True
    K.FakeThread.fail = True
    try:
        TBI._SetTaskClasses(K._ORIG[0], K.FakeThread)
        assert T._DepInjection(_EDepInjCmd.eInject) is False
    finally:
        K.FakeThread.fail = False
        TBI._SetTaskClasses(*K._ORIG)
    assert code("FE_00925") in reports.codes()
    assert _TaskBoard() is None


@pytest.mark.parametrize("where", ["proxy", "manager class"])
def test_availability_follows_the_lifecycle_mode_asked_in_cpp_or_by_name(tb, monkeypatch, where):
    """The manager asks its proxy's mode in C++ while its class keeps _PcIsLcDelegateModeNormal;
    a class that replaces it is asked by name."""
    asked = []

    def not_normal(self):
        asked.append(self)
        return False

    assert tb._isTMgrAvailable and tb._GetTask(5) is None
    monkeypatch.setattr(type(tb._PcGetLcDelegate()) if where == "proxy" else T,
                        "_PxyIsLcDelegateModeNormal" if where == "proxy" else "_PcIsLcDelegateModeNormal", not_normal)
    assert not tb._isTMgrAvailable
    assert asked == [tb._PcGetLcDelegate() if where == "proxy" else tb]
    monkeypatch.undo()
    assert tb._isTMgrAvailable


class SubTB(T):
    """A manager of a Python subclass (its instances have a dictionary)."""


@pytest.fixture
def sub_tb(reports):
    TBI._SetTaskClasses(K._ORIG[0], K.FakeThread)
    tb = SubTB()
    assert _TaskBoard() is tb
    tb._PcSetLcDelegate(K.ProxyStandIn())
    tb.note = "an attribute of the instance that replaces no look-up"
    reports.take()
    yield tb
    K.drop_manager()
    del T._TaskBoardImpl__lstPendingCleanup[:]


LOOKUPS = ["GetCurTaskEmblem", "_GetCurTaskEmblem", "GetTaskEmblem", "_GetTaskEmblem"]


@pytest.mark.parametrize("manager, replaced, where", [("tb", None, None)] + [("tb", r, "class") for r in LOOKUPS] + [
    ("sub_tb", None, None)] + [("sub_tb", r, w) for r in LOOKUPS for w in ("class", "instance")])
def test_a_message_header_finds_its_peers_through_the_manager(request, reports, monkeypatch, manager, replaced,
                                                              where):
    """A message header asks the manager for the calling thread's card and the receiver's card in
    C++ while the manager (the engine's or a subclass's) keeps both look-ups; one replaced on the
    class or the instance is called by name."""
    tb = request.getfixturevalue(manager)
    me, rx = task(tb, 1002, thread=threading.current_thread()), task(tb, 1004)
    for t in (me, rx):
        t.emblem.isSupportingExternalQueue = t.emblem.isSupportingInternalQueue = True
    asked = []
    if replaced:
        own = getattr(type(tb), replaced)

        def spy(self, *args):
            asked.append(replaced)
            return own(self, *args)

        if where == "class":
            monkeypatch.setattr(type(tb), replaced, spy)
        else:
            setattr(tb, replaced, spy.__get__(tb))
    hdr = _CoreMessageHeader(_EMessageType.eTIntraProcess, _EMessageChannel.eChInterTask, MIN,
                             MIN, _EMessagePeer.ePDontCare, 1004)
    assert reports.codes() == []
    assert hdr.isValid and (hdr.senderID, hdr.receiverID) == (1002, 1004)
    assert asked == ([replaced] if replaced else [])
    rx.emblem.isValid = False  # a card that is no longer valid refuses the header either way
    assert not _CoreMessageHeader(_EMessageType.eTIntraProcess, _EMessageChannel.eChInterTask, MIN,
                                  MIN, _EMessagePeer.ePDontCare, 1004).isValid
    reports.take()


def test_without_proxy_the_api_gives_neutral_results_and_the_task_side_answers(reports):
    tb = K.make_manager(proxy=False)
    try:
        assert not tb._isTMgrAvailable
        assert (tb._StartTask(5), tb._StopTask(5), tb._JoinTask(5), tb._GetTask(5), tb._CreateTask()) == (
            False, False, False, None, None)
        assert tb._SelfCheckTask(5) == _ETaskSelfCheckResultID.eScrStop
        assert tb._GetCurTask().dtaskUID == tb._GetCurTask().dtaskUID  # the constructing thread
        assert tb._GetXTasks() == ([], None)
    finally:
        K.drop_manager()


def test_clean_up_stops_skips_and_empties_the_skip_list(tb):
    a = task(tb, 501001, xtask=True, st=E.eRunning)
    b = task(tb, 501002, xtask=True, st=E.eRunning)
    assert tb._StopAllTasks(True, [501001]) == [a, b]  # a skipped, b pending clean-up
    assert T._TaskBoardImpl__lstSkippedToStop == [501001]
    K.drop_manager()
    assert a.calls == [] and T._TaskBoardImpl__lstSkippedToStop == []
    assert priv(tb, "isInvalid") and tb._StopAllTasks() == [] and tb._GetCurTask() is None
    K.make_manager()  # for the fixture's teardown


def test_stop_all_answers_a_running_task_whose_stop_was_refused(tb, reports):
    """A task that refuses its stop and keeps running is answered with those that have not ended
    (the shutdown joins it within its bound or reports it left behind), not passed over."""
    a = task(tb, 501001, xtask=True, st=E.eRunning)
    b = task(tb, 501002, xtask=True, st=E.eRunning)
    a.stop_ok = False
    assert tb._StopAllTasks(True) == [b, a] and ("stop", False) in a.calls and a.st == E.eRunning
    reports.take()


def test_failed_manager_refuses_the_api_but_still_stops(tb):
    t = task(tb, 2001, st=E.eRunning)
    tb._TaskBoardImpl__HandleQvxBaseXcp(_QvxBaseException(ValueError("x"), tb_=""), True)
    assert priv(tb, "bF") is True
    assert tb._StartTask(2001) is False and tb._SelfCheckTask(2001) == _ETaskSelfCheckResultID.eScrStop
    tb._StopAllTasks(False)
    assert ("stop", False) in t.calls


# --- entries -------------------------------------------------------------------------------------


def test_entry_of_a_non_task_is_refused_and_empty(reports):
    e = TBI._TaskEntry(object())
    assert reports.codes() == [code("FE_00103")]
    assert (e.teTaskInst, e.teTaskEmblem, e.teTaskID, e.teTaskName, e.teUTAgent) == (None,) * 5
    assert (e.teIsAutoEnclosedEntry, e.teIsJoinableEntry, e.teIsXTaskEntry, e._ToString()) == (False, False, False,
                                                                                               None)


@pytest.mark.parametrize("xtask, conn, agent", [(True, K.Conn(agent="A"), "A"), (True, None, None),
                                                (False, K.Conn(agent="A"), None)])
def test_entry_ut_agent(xtask, conn, agent):
    e = TBI._TaskEntry(FakeTask(7, xtask=xtask, conn=conn))
    assert e.teUTAgent == agent and e.teIsXTaskEntry is xtask


def test_entry_without_badge_and_clean_up_leave_the_task():
    t = FakeTask(7, aencl=True)
    t.emblem = None
    e = TBI._TaskEntry(t)
    assert (e.teTaskID, e.teTaskName, e.teIsJoinableEntry, e.teIsAutoEnclosedEntry) == (None, None, False, True)
    e.CleanUp()
    assert e.teTaskInst is None and not t.cleaned


@pytest.mark.parametrize("nid, uid, fields", [(False, False, 5), (False, True, 6), (True, True, 7), (True, False, 6)])
def test_entry_text_picks_its_form(nid, uid, fields):
    th = threading.current_thread()
    s = TBI._TaskEntry(FakeTask(7, name="N", thread=th, st=E.eRunning))._ToString(nid, uid)
    assert "[7]" in s and "N" in s and "running" in s
    # The native id is looked for outside the uid, whose digits may contain it.
    assert (str(id(th)) in s) is uid and (str(th.native_id) in s.replace(str(id(th)), "")) is nid


# --- table ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("kw, codes", [
    (dict(), ["VFE_00285"]),
    (dict(taskID_="x"), ["VFE_00285"]),
    (dict(taskID_=9), ["VUE_00027"]),
    (dict(taskID_=9, bDoWarn_=False), []),
    (dict(hthrd_=threading.Thread()), []),
    (dict(taskID_=_EMessagePeer.ePGlobalBroadcast), []),
])
def test_lookup_misses(tb, reports, kw, codes):
    assert priv(tb, "GetTableEntry")(**kw) is None
    assert reports.codes() == [code(c) for c in codes]


def test_lookup_by_peer_finds_the_first_service_task(tb):
    a, b = task(tb, 3), task(tb, 4)
    for t, sid in ((a, "main"), (b, "main")):
        t.emblem.fwSID = type("Sid", (), {"isSvcMain": sid == "main", "isFwsTmrMgr": False})()
    assert priv(tb, "GetTableEntry")(taskID_=_EMessagePeer.ePCoreMain).teTaskInst is a
    assert priv(tb, "GetTableEntry")(taskID_=_EMessagePeer.ePTmrMgr) is None
    assert priv(tb, "GetTableEntry")(taskID_=3, hthrd_=b.thread).teTaskInst is a


def test_add_refuses_a_duplicate_id_and_shares_keys(tb, reports):
    th = threading.Thread()
    task(tb, 3, name="n", thread=th)
    assert priv(tb, "AddToTable")(FakeTask(3)) is False and reports.codes() == [code("VFE_00287")]
    b = task(tb, 4, name="n", thread=th)  # name stays with a, thread moves to b
    assert tb._GetTaskID("n") == 3
    assert priv(tb, "GetTableEntry")(hthrd_=th).teTaskInst is b
    assert priv(tb, "AddToTable")(object()) is False and reports.codes() == [code("VFE_00286")]


def test_remove_keeps_a_newer_task_on_the_same_thread(tb, reports):
    th = threading.Thread()
    a, b = task(tb, 3, thread=th), task(tb, 4, thread=th)
    assert priv(tb, "RemoveFromTable")(a) is True
    assert priv(tb, "GetTableEntry")(hthrd_=th).teTaskInst is b
    assert priv(tb, "RemoveFromTable")(b) is True and reports.codes() == []
    assert priv(tb, "GetTableEntry")(hthrd_=th) is None


def test_remove_of_cleaned_up_task_waits_for_the_next_purge(tb):
    a = task(tb, 3)
    a.cleaned = True
    assert priv(tb, "RemoveFromTable")(a) is False and 3 in priv(tb, "tt")
    task(tb, 4)
    assert 3 not in priv(tb, "tt") and id(a.thread) not in priv(tb, "tu")


def remembered(tb, i):
    """The receiver's look-up of a send by id (its rows remembered by the manager)."""
    found, handled, linked, lookups, keeps = ipc_probe.task_linked(tb, i)
    assert handled and not linked and lookups and keeps  # (a fake task's links are read by name)
    return found


def test_look_ups_by_id_follow_every_change_of_the_table(tb):
    # a send looks its receiver and its sender up by id again and again (the receiver through the
    # rows the manager remembers, 3 and 11 in one place): each answer follows the table's removals,
    # purges and new rows under a freed id
    def found(*ids):
        got = [tb._GetTask(i) for i in ids]
        assert [remembered(tb, i) for i in ids] == got
        return got

    a, b, e = task(tb, 3), task(tb, 4), task(tb, 11)
    assert found(3, 4, 3, 11, 3, 11, 4, 2**70) == [a, b, a, e, a, e, b, None]
    assert priv(tb, "RemoveFromTable")(a) is True
    assert found(3, 4, 11) == [None, b, e]
    b.cleaned = True
    c = task(tb, 5)  # the insertion purges b
    assert found(4, 5, 5, 3, 11) == [None, c, c, None, e]
    d = task(tb, 3)
    assert found(3, 5, 11, 3) == [d, c, e, d]


BADGE_LOOKUPS = ["GetCurTaskEmblem", "_GetCurTaskEmblem", "GetTaskEmblem", "_GetTaskEmblem", "GetTask", "_GetTask",
                 "_GetCurTask"]


@pytest.mark.parametrize("manager, replaced, where", [("tb", None, None)] + [("tb", r, "class") for r in BADGE_LOOKUPS] + [
    ("sub_tb", None, None)] + [("sub_tb", r, w) for r in BADGE_LOOKUPS for w in ("class", "instance")])
def test_the_receivers_look_up_answers_whether_the_badge_look_ups_are_kept(request, monkeypatch, manager, replaced, where):
    """The look-up by id answers keeps_badge_lookups' question from its own question of the manager's
    members: true while the manager keeps every badge and task look-up, false once one is replaced on
    the class or the instance; it answers the task itself while the task look-ups are kept."""
    tb = request.getfixturevalue(manager)
    rx = task(tb, 1004)
    if replaced:
        own = getattr(type(tb), replaced)
        if where == "class":
            monkeypatch.setattr(type(tb), replaced, lambda self, *a, **k: own(self, *a, **k))
        else:
            setattr(tb, replaced, lambda *a, **k: own(tb, *a, **k))
    for _ in range(2):  # (the second from the remembered row)
        found, handled, linked, lookups, keeps = ipc_probe.task_linked(tb, 1004)
        assert lookups == keeps == (replaced is None)
        assert handled == (replaced not in ("GetTask", "_GetTask")) and not linked
        assert found is (rx if handled else None)


# --- exception handling --------------------------------------------------------------------------

_RUNNING, _ENDED = E.eRunning, E.eDone


@pytest.mark.parametrize("by_tmgr, cur, bookmark, st, bf, codes", [
    (True, False, None, None, True, ["FE_00024"]),
    (False, False, None, None, True, ["FE_00024"]),
    (False, True, BM.eNA, _ENDED, True, ["FE_00024"]),
    (False, "aencl", BM.eNA, _RUNNING, False, ["FE_00016"]),
    (False, True, BM.eXTaskApiRequestJoin, E.ePendingRun, True, ["FE_00024"]),
    (False, True, BM.eXTaskApiBeginActionStart, _RUNNING, False, ["FE_00016"]),
    (False, True, BM.eNA, E.ePendingRun, False, ["FE_00024"]),
])
def test_handle_qvx_base_xcp_charges(tb, reports, by_tmgr, cur, bookmark, st, bf, codes):
    t = None
    if cur:
        t = FakeTask(5, aencl=cur == "aencl", st=st)
        t.bookmark = bookmark
    priv(tb, "HandleQvxBaseXcp")(_QvxBaseException(ValueError("x"), tb_=""), by_tmgr, t)
    assert priv(tb, "bF") is bf
    assert [r for r in reports.codes() if r in [code(c) for c in codes]] == [code(c) for c in codes]
    assert tb._PcGetLcDelegate().failures == []  # without a log manager no fatal entry is made


class TaskError:
    isFatalError = True
    _currentErrorEntry = "entry"


@pytest.mark.parametrize("bookmark, comp, bf", [(BM.eNA, _ELcCompID.eFwSrv, False),
                                                (BM.eXTaskApiRequestStart, _ELcCompID.eTMgr, True)])
def test_handle_of_a_running_task_notifies_its_fatal_error(tb, reports, bookmark, comp, bf):
    t = FakeTask(5, st=E.eRunning)
    t.bookmark, t.error = bookmark, TaskError()
    priv(tb, "HandleQvxBaseXcp")(_QvxBaseException(ValueError("x"), tb_=""), False, t)
    assert tb._PcGetLcDelegate().failures == [(comp, "entry", t)] and priv(tb, "bF") is bf
    assert code("FE_00021") in reports.codes()


def test_failed_flag_never_goes_back(tb):
    priv(tb, "HandleQvxBaseXcp")(_QvxBaseException(ValueError("x"), tb_=""), True)
    priv(tb, "HandleQvxBaseXcp")(_QvxBaseException(ValueError("y"), tb_=""), False, FakeTask(5, st=E.ePendingRun))
    assert priv(tb, "bF") is True
    assert priv(tb, "CheckForReraiseQvxException")(ValueError(), False) is True


def test_handle_ignores_while_the_lifecycle_counts_the_manager_failed_and_refuses_non_wrapped(tb, reports):
    tb._PcGetLcDelegate().board_failed = True
    priv(tb, "HandleQvxBaseXcp")(_QvxBaseException(ValueError("x"), tb_=""), True)
    assert priv(tb, "bF") is False and reports.codes() == []
    tb._PcGetLcDelegate().board_failed = False
    priv(tb, "HandleQvxBaseXcp")(ValueError("x"), True)
    assert reports.codes() == [code("VFE_00281")] and priv(tb, "bF") is False


def test_bookmark_marks_the_given_or_current_task(tb):
    t = FakeTask(5)
    assert priv(tb, "BookmarkCurTask")(BM.eXTaskApiRequestJoin, t) is t and t.bookmark == BM.eXTaskApiRequestJoin
    assert priv(tb, "BookmarkCurTask")(BM.eNA).bookmark == BM.eNA  # the constructing thread's task


def test_bookmark_finds_the_current_task_through_a_replaced_look_up_by_name(tb, monkeypatch):
    """Without a given task the bookmark asks the manager's _GetCurTask (enclosing allowed): the
    class's own in C++, a replaced one by name, whose answer is marked."""
    own = priv(tb, "BookmarkCurTask")(BM.eNA)
    stand_in, asked = FakeTask(7), []

    def cur(self, bAutoEncl_=False):
        asked.append(bAutoEncl_)
        return stand_in

    monkeypatch.setattr(T, "_GetCurTask", cur)
    assert priv(tb, "BookmarkCurTask")(BM.eXTaskApiRequestStart) is stand_in
    assert asked == [True] and stand_in.bookmark == BM.eXTaskApiRequestStart
    monkeypatch.undo()
    assert priv(tb, "BookmarkCurTask")(BM.eNA) is own and asked == [True]


# --- clean-up ------------------------------------------------------------------------------------


@pytest.mark.parametrize("kw, ignore, result, released, pending, conn_cleaned", [
    (dict(st=E.eInitialized), False, True, True, False, True),
    (dict(st=E.eRunning), False, False, False, True, False),
    (dict(st=E.eDone, aencl=True, cease_none=False), False, True, True, False, True),
    (dict(st=E.eDone, cease_none=True), False, True, True, False, True),
    (dict(st=E.eDone, cease_none=False), True, True, True, False, True),
    (dict(st=E.eDone, cease_none=False, xtask=True), True, True, False, True, True),
    (dict(st=E.eDone, cease_none=False), False, True, False, True, True),
])
def test_clean_up_of_a_task(tb, kw, ignore, result, released, pending, conn_cleaned):
    conn = K.Conn()
    t = task(tb, 7, core=False, conn=conn, **kw)
    assert priv(tb, "CleanUpTaskInstance")(t, ignore) is result
    assert t.cleaned is released and (7 not in priv(tb, "tt")) is released
    assert (t in T._TaskBoardImpl__lstPendingCleanup) is pending
    assert conn.cleaned is (conn_cleaned and (released or not t.isRunning))


def test_clean_up_of_a_framework_task_releases_its_unit_and_pending_runs_once(tb):
    t = task(tb, 7, st=E.eRunning)
    assert priv(tb, "CleanUpTaskInstance")(t) is False and priv(tb, "CleanUpTaskInstance")(t) is False
    t.st = E.eDone
    priv(tb, "HMPCU")()
    assert t.cleaned and t.unit.cleaned and T._TaskBoardImpl__lstPendingCleanup == []


@pytest.mark.parametrize("ignore", [False, True])
def test_clean_up_of_a_terminated_task_whose_own_thread_still_runs_waits_for_its_end(tb, ignore):
    # a final state set while the task's thread still runs its last steps: not released under them
    go = threading.Event()
    th = threading.Thread(target=go.wait, args=(10,))
    th.start()
    try:
        t = task(tb, 7, thread=th, st=E.eFailed, cease_none=True)
        assert priv(tb, "CleanUpTaskInstance")(t, ignore) is False
        assert not t.cleaned and 7 in priv(tb, "tt") and t in T._TaskBoardImpl__lstPendingCleanup
    finally:
        go.set()
        th.join(10)
    priv(tb, "HMPCU")()
    assert t.cleaned and 7 not in priv(tb, "tt") and T._TaskBoardImpl__lstPendingCleanup == []


def test_pending_list_loses_no_append_made_during_a_deferred_clean_up(tb):
    # A deferred task's clean-up appends another task to the list while it is being worked off.
    late = FakeTask(8, st=E.eRunning)

    class Appending(FakeTask):
        def CleanUp(self):
            priv(tb, "CleanUpTaskInstance")(late)
            super().CleanUp()

    t = Appending(7, st=E.eDone)
    priv(tb, "AddToTable")(t)
    T._TaskBoardImpl__lstPendingCleanup.append(t)
    priv(tb, "HMPCU")()
    assert t.cleaned and T._TaskBoardImpl__lstPendingCleanup == [late]


class CallingOut(FakeTask):
    """A task whose own code (its condition change, its clean-up) makes manager calls on another
    thread, one taking the API mutex and one the data mutex, and waits a bounded time for them:
    run under either mutex, the calls would wait for it until the bound ran out."""

    def __init__(self, tid, tb, other, **kw):
        super().__init__(tid, **kw)
        self.tb, self.other, self.answers = tb, other, []

    def call_out(self):
        got, done = [], threading.Event()

        def calls():
            got.append((self.tb._GetTaskID(self.other.name), self.tb._StopTask(self.other.tid)))
            done.set()

        threading.Thread(target=calls, daemon=True).start()
        self.answers.append(got[0] if done.wait(10.0) else "no answer")

    def _CheckSetTaskCondition(self, newState_, bSetOnly_=False):
        self.call_out()
        return super()._CheckSetTaskCondition(newState_, bSetOnly_)

    def CleanUp(self):
        self.call_out()
        super().CleanUp()


@pytest.mark.parametrize("release, calls", [
    ("stop", 2),      # an auto-enclosed task stopped with removal: marked done, then released
    ("deferred", 1),  # a task whose release was deferred: released by the deferred clean-up
])
def test_a_tasks_own_code_runs_with_the_managers_mutexes_given_back(tb, release, calls):
    other = task(tb, 9, st=E.eRunning)
    t = CallingOut(7, tb, other, aencl=release == "stop", st=E.eRunning if release == "stop" else E.eDone)
    assert priv(tb, "AddToTable")(t) is True
    if release == "stop":
        assert tb._StopTask(7, bRemoveTask_=True) is True
    else:
        T._TaskBoardImpl__lstPendingCleanup.append(t)
        priv(tb, "HMPCU")()
    # each call answered while the task's code waited: the other task's id, its stop done
    assert t.answers[:1] == [(9, True)] and len(t.answers) == calls and "no answer" not in t.answers
    assert t.cleaned and 7 not in priv(tb, "tt")


def test_a_replaced_thread_creation_runs_with_the_api_mutex_given_back(tb, monkeypatch):
    other = task(tb, 9, st=E.eRunning)
    caller = CallingOut(8, tb, other)  # (its calls only: it enters no table)
    create = K.FakeThread._CreateThread.__func__
    monkeypatch.setattr(K.FakeThread, "_CreateThread",
                        classmethod(lambda c, **kw: (caller.call_out(), create(c, **kw))[1]))
    tid = tb._CreateThread(enclHThrd_=threading.current_thread())  # the new thread replaces the caller's row
    assert tid is not None and tb._GetCurTask().tid == tid and caller.answers == [(9, True)] and ma_free(tb)


# --- pre-checks ------------------------------------------------------------------------------------

_OTHER = threading.Thread()


class Profile:
    """A profile as the pre-check reads it (registered as a profile class below)."""


@pytest.mark.parametrize("kw, result, codes", [
    (dict(), True, []),
    (dict(tskID_="1"), False, ["VFE_00291"]),
    (dict(enclPyThrd_=object()), False, ["VFE_00291"]),
    (dict(tskID_=1, enclPyThrd_=_OTHER), False, ["VFE_00292"]),
    (dict(enclPyThrd_=_OTHER), False, ["VFE_00296"]),
    (dict(tskID_=12345), False, ["VUE_00027", "VFE_00298"]),
])
def test_request_pre_check_rows(tb, reports, kw, result, codes):
    assert priv(tb, "PrecheckExecutableRequest")(**kw) is result
    assert reports.codes() == [code(c) for c in codes]


@pytest.mark.parametrize("xtask, encl, codes", [(True, True, ["UE_00095"]), (True, False, ["UE_00095"]),
                                                (False, False, ["VFE_00297"])])
def test_request_pre_check_of_a_thread_that_hosts_a_task(tb, reports, xtask, encl, codes):
    me = threading.current_thread()
    priv(tb, "RemoveFromTable")(tb._GetCurTask())
    task(tb, 9, thread=me, xtask=xtask, encl=encl, conn=K.Conn())
    assert priv(tb, "PrecheckExecutableRequest")(enclPyThrd_=me) is False
    assert reports.codes() == [code(c) for c in codes]


def test_request_pre_check_accepts_the_own_auto_enclosed_thread(tb, reports):
    assert tb._GetCurTask().isAutoEnclosed
    assert priv(tb, "PrecheckExecutableRequest")(enclPyThrd_=threading.current_thread()) is True
    assert reports.codes() == []


@pytest.mark.parametrize("kw, own_thread, cur_row, result, codes", [
    (dict(), False, None, True, []),
    (dict(aencl=True), False, None, True, ["VFE_00299"]),
    (dict(encl=True), False, None, False, ["UE_00096"]),
    (dict(encl=True), False, "framework", False, ["VFE_00300"]),
    (dict(encl=True), True, None, True, []),
    (dict(encl=True), True, "framework", False, ["VFE_00300"]),
    (dict(encl=True), True, "xtask", False, ["UE_00096"]),
])
def test_start_by_id_check(tb, reports, kw, own_thread, cur_row, result, codes):
    me = threading.current_thread()
    priv(tb, "RemoveFromTable")(tb._GetCurTask())
    task(tb, 9, thread=me if own_thread else threading.Thread(), **kw)
    if cur_row:  # the calling thread's row: registered last, it holds the thread key
        task(tb, 8, thread=me, xtask=cur_row == "xtask", conn=K.Conn())
    reports.take()
    assert priv(tb, "PrecheckExecutableRequest")(tskID_=9) is result
    assert reports.codes() == [code(c) for c in codes]


def test_start_by_id_of_a_cleaned_up_task_is_refused(tb, reports):
    t = task(tb, 9)
    t.cleaned = True
    assert priv(tb, "PrecheckExecutableRequest")(tskID_=9) is False
    assert reports.codes() == [code("UE_00096")]


def test_purge_drops_disconnected_application_tasks_only(tb):
    gone = task(tb, 9, xtask=True, conn=K.Conn(connected=False))
    kept = [task(tb, 10, xtask=True, conn=K.Conn()), task(tb, 11, xtask=True), task(tb, 12, conn=K.Conn(False))]
    assert priv(tb, "PrecheckExecutableRequest")() is True
    assert 9 not in priv(tb, "tt") and id(gone.thread) not in priv(tb, "tu") and "T9" not in priv(tb, "tn")
    assert all(t.tid in priv(tb, "tt") for t in kept)


def test_operation_pre_check_new_or_updated():
    t = FakeTask(9)
    pc = T._TaskBoardImpl__GetTaskOpPreCheck(t, Op.eStart)
    assert pc.isASynchronous
    t.st = E.eRunning
    assert T._TaskBoardImpl__GetTaskOpPreCheck(t, Op.eStop, pc) is pc and pc.isNotApplicable


# --- start ---------------------------------------------------------------------------------------


def ma_free(tb):
    """Whether another thread can take the API mutex right now."""
    got = []

    def probe():
        ma = priv(tb, "ma")
        got.append(ma.TakeNowait())
        if got[0]:
            ma.Give()

    th = threading.Thread(target=probe)
    th.start()
    th.join()
    return got[0]


@pytest.mark.parametrize("st, result, started", [
    (E.eInitialized, True, True),
    (E.eRunning, False, False),
])
def test_start_outcomes(tb, st, result, started):
    t = task(tb, 9, st=st)
    assert tb._StartTask(9, bSkipPrecheck_=True) is result
    assert any(c[0] == "start" for c in t.calls) is started
    assert 9 in priv(tb, "tt") and ma_free(tb)


@pytest.mark.parametrize("given", [False, True], ids=["decided", "given pre-check"])
@pytest.mark.parametrize("st, result", [(E.eInitialized, True), (E.eRunning, False)])
def test_start_decides_alike_without_or_with_a_given_pre_check(tb, reports, given, st, result):
    """Without a pre-check the start is decided as a new one would decide it (with its report);
    a given one is updated and asked: the same outcome either way."""
    t = task(tb, 9, st=st)
    pc = T._TaskBoardImpl__GetTaskOpPreCheck(t, Op.eStart) if given else None
    reports.take()
    assert tb._StartTask(9, tskOpPCheck_=pc, bSkipPrecheck_=True) is result
    assert any(c[0] == "start" for c in t.calls) is result
    assert reports.codes() == ([] if result else [code("VUE_00012")]) and ma_free(tb)


def test_start_of_an_unknown_id_reports_once_and_frees_the_api_mutex(tb, reports):
    assert tb._StartTask(12345) is False
    assert reports.codes() == [code("VUE_00027"), code("VFE_00298")] and ma_free(tb)


def test_start_that_refuses_or_raises(tb, reports):
    t = task(tb, 9)
    t.on_start = lambda task, sem: False
    assert tb._StartTask(9) is False and ma_free(tb) and 9 in priv(tb, "tt")
    t.on_start = lambda task, sem: 1 / 0
    assert tb._StartTask(9) is False and ma_free(tb)
    assert reports.codes() == [code("FE_00016")] and priv(tb, "bF") is False  # an auto-enclosed caller: logged only
    t.on_start = lambda task, sem: (_ for _ in ()).throw(_QvxException("fw"))
    with pytest.raises(_QvxException):
        tb._StartTask(9)
    assert ma_free(tb)


def test_synchronous_start_gives_the_api_mutex_before_it_runs(tb):
    me = threading.current_thread()
    priv(tb, "RemoveFromTable")(tb._GetCurTask())
    seen = []
    t = task(tb, 9, thread=me, encl=True)
    t.on_start = lambda task, sem: seen.append((sem, ma_free(tb))) or True
    assert tb._StartTask(9) is True and seen == [(None, True)]


def test_async_start_waits_for_the_new_thread_which_may_use_the_manager(tb):
    """The starter waits on the start semaphore with the GIL released and the API mutex given
    back; the new thread runs Python code, asks for its task and logs before it gives the
    semaphore; a second starter waits for the start under way meanwhile."""
    go = threading.Event()
    asked = []

    def host_body(t, sem):
        asked.append(tb._GetCurTask() is t)
        tb._GetTaskEmblem(t.tid, False)
        go.wait()
        t.st = E.eRunning
        sem.Give()

    def on_start(t, sem):
        t.thread._target = lambda: host_body(t, sem)
        t.thread.start()
        return True

    a = task(tb, 9, thread=threading.Thread(target=lambda: None))
    b = task(tb, 10)
    a.on_start = on_start
    results = {}
    s1 = threading.Thread(target=lambda: results.setdefault("a", tb._StartTask(9)))
    s1.start()
    while not asked:
        pass
    s2 = threading.Thread(target=lambda: results.setdefault("b", tb._StartTask(10)))
    s2.start()
    K.wait_start_waiters(tb, 1)
    assert "b" not in results and b.calls == [] and ma_free(tb)
    go.set()
    s1.join()
    s2.join()
    a.thread.join()
    assert results == {"a": True, "b": True} and asked == [True]
    assert priv(tb, "s").TakeNowait() is False  # the semaphore is back in its taken state


@pytest.mark.parametrize("where", ["host thread", "starting thread"])
def test_a_start_within_the_start_under_way_gets_a_handshake_of_its_own(tb, where):
    """A start made while a start is under way, on the new task's own thread before it gives the
    start semaphore or from the task's start on the starting thread, is answered with a semaphore
    of its own (the manager's is the one the start under way waits on); the outer start ends after."""
    inner, handed = [], []

    def start_b():
        inner.append(tb._StartTask(10))

    def on_start(t, sem):
        def body():
            if where == "host thread":
                start_b()
            t.st = E.eRunning
            sem.Give()

        if where == "starting thread":
            start_b()
        t.thread._target = body
        t.thread.start()
        return True

    def b_start(t, sem):
        handed.append(sem)
        t.st = E.eRunning
        sem.Give()
        return True

    a = task(tb, 9, thread=threading.Thread(target=lambda: None))
    b = task(tb, 10)
    a.on_start, b.on_start = on_start, b_start
    assert tb._StartTask(9) is True
    a.thread.join()
    assert inner == [True] and handed[0] is not priv(tb, "s") and ma_free(tb)
    assert priv(tb, "s").TakeNowait() is False and ipc_probe.start_gate(tb) == (False, 0)


def test_stop_during_start(tb):
    """A stop asked while the new thread is between its start and the start signal waits for
    the start's end and then records the stop request."""
    go = threading.Event()

    def on_start(t, sem):
        def body():
            go.wait()
            t.st = E.eRunning
            sem.Give()

        t.thread._target = body
        t.thread.start()
        return True

    a = task(tb, 9, thread=threading.Thread(target=lambda: None))
    a.on_start = on_start
    s1 = threading.Thread(target=lambda: tb._StartTask(9))
    s1.start()
    stopped = []
    K.wait_blocked(priv(tb, "s"), 1)
    s2 = threading.Thread(target=lambda: stopped.append(tb._StopTask(9, bRemoveTask_=False)))
    s2.start()
    K.wait_start_waiters(tb, 1)
    assert stopped == []
    go.set()
    s1.join()
    s2.join()
    a.thread.join()
    assert stopped == [True] and a.st == E.ePendingStopRequest


# --- creation ----------------------------------------------------------------------------------


def test_create_thread_start_failure_removes_it(tb):
    def refuse(t, sem):
        return False

    K.FakeThread.on_start_default = refuse
    try:
        assert tb._CreateThread(taskName_="x", bStart_=True) is None
    finally:
        K.FakeThread.on_start_default = None
    assert all(e.teTaskName != "x" for e in priv(tb, "tt").values()) and ma_free(tb)


@pytest.mark.parametrize("start, auto, started", [(True, False, True), (False, True, False), (None, True, True),
                                                  (None, False, False)])
def test_create_enclosing_thread_replaces_the_auto_enclosed_entry(tb, start, auto, started):
    me = threading.current_thread()
    old = tb._GetCurTask()
    assert old.isAutoEnclosed
    K.FakeThread.auto_start_default = auto
    try:
        tid = tb._CreateThread(enclHThrd_=me, bStart_=start)
    finally:
        K.FakeThread.auto_start_default = False
    new = tb._GetTask(tid)
    assert old.cleaned and tb._GetCurTask() is new
    assert any(c[0] == "start" for c in new.calls) is started and ma_free(tb)


def test_new_thread_is_released_when_the_auto_enclosed_entry_cannot_be_removed(tb, reports, monkeypatch):
    tb._GetCurTask().cleaned = True  # the removal refuses a cleaned-up task
    made = []
    create = K.FakeThread._CreateThread.__func__
    monkeypatch.setattr(K.FakeThread, "_CreateThread", classmethod(lambda c, **kw: made.append(create(c, **kw)) or made[-1]))
    assert tb._CreateThread(enclHThrd_=threading.current_thread()) is None
    assert reports.codes() == [code("VFE_00310")] and made[0].cleaned and ma_free(tb)


def test_create_thread_from_a_thread_that_has_a_task_is_refused(tb, reports):
    me = threading.current_thread()
    priv(tb, "RemoveFromTable")(tb._GetCurTask())
    task(tb, 9, thread=me, encl=True)
    assert tb._CreateThread(enclHThrd_=me) is None
    assert reports.codes() == [code("VFE_00297")]


@pytest.mark.parametrize("kw, codes", [(dict(fwtPrf_=object()), ["VFE_00291"]), (dict(), ["VFE_00305"])])
def test_create_task_refusals(tb, reports, kw, codes):
    assert tb._CreateTask(**kw) is None
    assert [c for c in reports.codes() if c in [code(x) for x in codes]] == [code(c) for c in codes]
    assert ma_free(tb)


# --- enclosing and the current task --------------------------------------------------------------


def test_auto_enclosing_once_per_thread_with_ids_of_its_range(tb):
    got = []

    def body():
        got.append(tb._GetCurTask())
        got.append(tb._GetCurTask(True))
        got.append(tb._GetCurTask(True))
        got.append(tb._IsCurTask(got[-1].dtaskUID))

    th = threading.Thread(target=body)
    th.start()
    th.join()
    assert got[0] is None and got[1] is got[2] and got[1].isAutoEnclosed and got[3] is True
    assert got[1].dtaskUID > tb._GetCurTask().dtaskUID


def test_auto_enclosing_against_a_concurrent_async_start(tb):
    """A thread that asks for its task (auto-enclosing, which takes the API mutex) while another
    thread holds the API mutex in an asynchronous start and the new host thread looks up tasks
    (data mutex) completes once the start is through: no lock-order deadlock."""
    go = threading.Event()

    def on_start(t, sem):
        def body():
            go.wait()
            tb._GetTaskID("T9")
            t.st = E.eRunning
            sem.Give()

        t.thread._target = body
        t.thread.start()
        return True

    a = task(tb, 9, thread=threading.Thread(target=lambda: None))
    a.on_start = on_start
    got = []
    s1 = threading.Thread(target=lambda: tb._StartTask(9))
    s1.start()
    K.wait_blocked(priv(tb, "s"), 1)
    encl = threading.Thread(target=lambda: got.append(tb._GetCurTask(True)))
    encl.start()
    K.wait_start_waiters(tb, 1)
    go.set()
    for th in (s1, encl, a.thread):
        th.join()
    assert got[0] is not None and got[0].isAutoEnclosed


class Monitor(_LcMonitorImpl):
    def __init__(self):
        self.csds = False

    isValid = property(lambda s: True)
    _isDummyMonitor = property(lambda s: False)
    _isCsdsEnabled = property(lambda s: s.csds)


class TLB:
    def __init__(self, dummy):
        self._isDummyTLB = dummy


@pytest.mark.parametrize("kw, tlb, st, requested", [
    (dict(encl=True), TLB(False), E.eRunning, True),
    (dict(encl=True, aencl=True), TLB(False), E.eRunning, False),
    (dict(encl=True), TLB(True), E.eRunning, False),
    (dict(encl=True), None, E.eRunning, False),
    (dict(encl=True), TLB(False), E.ePendingRun, False),
    (dict(encl=False), TLB(False), E.eRunning, False),
])
def test_current_task_gets_a_stop_request_once_coordinated_shutdown_is_enabled(tb, reports, kw, tlb, st, requested):
    me = threading.current_thread()
    priv(tb, "RemoveFromTable")(tb._GetCurTask())
    t = task(tb, 9, thread=me, st=st, **kw)
    t.tlb = tlb
    mon = Monitor()
    assert tb._GetCurTask() is t and t.st == st  # no monitor yet
    tb._SetLcMonitorImpl(mon)
    assert tb._GetCurTask() is t and t.st == st  # coordinated shutdown not entered
    mon.csds = True
    assert tb._GetCurTask() is t
    assert (t.st == E.ePendingStopRequest) is requested and reports.codes() == []


def test_current_task_follows_each_change_of_the_callers_row(tb, reports):
    """The calling thread asks for its task after each change of its row: enclosed with the
    manager, taken over under the thread's key by newer rows, the older one removed, the newer one
    dropped by a purge while its task is still valid, a row whose task was let go, then a new
    manager. The maps are read-only from Python."""
    me = threading.current_thread()
    first = tb._GetCurTask()
    assert first is not None and first.isAutoEnclosed and tb._GetCurTask() is first
    a = task(tb, 9, thread=me)
    assert tb._GetCurTask() is a
    b = task(tb, 10, thread=me, xtask=True, conn=K.Conn())
    assert tb._GetCurTask() is b and priv(tb, "RemoveFromTable")(a) is True and tb._GetCurTask() is b
    b.conn._isUTConnected = False
    assert priv(tb, "PrecheckExecutableRequest")() is True and 10 not in priv(tb, "tt") and b.isValid
    assert tb._GetCurTask() is None
    c = task(tb, 11, thread=me)
    assert tb._GetCurTask() is c
    priv(tb, "GetTableEntry")(11).CleanUp()
    assert tb._GetCurTask() is None and reports.codes() == []
    for name in ("tt", "tu", "tn"):
        with pytest.raises(TypeError):
            priv(tb, name)[0] = None
    K.drop_manager()
    assert tb._GetCurTask() is None
    new = K.make_manager()
    mine = new._GetCurTask()
    assert mine is not None and mine not in (first, a, b, c) and new._GetCurTask() is mine


def test_current_task_waits_for_a_change_of_the_table_under_way(tb):
    """While another thread holds the data mutex, the calling thread's look-up waits for it and
    answers as the table is after that thread's change (here: the caller's row removed)."""
    mine = tb._GetCurTask()
    assert tb._GetCurTask() is mine
    md, held, waited = priv(tb, "md"), threading.Event(), []

    def changer():
        # The thread holds the data mutex from Python, where the engine's own paths never run
        # code: the lock order's check is suspended on this thread meanwhile.
        with sync_probe.lock_order_unchecked():
            assert md.Take()
            held.set()
            end = time.monotonic() + 10
            while md._resLock._waiters < 1 and time.monotonic() < end:
                os.sched_yield()
            waited.append(md._resLock._waiters >= 1)
            assert priv(tb, "RemoveFromTable")(mine) is True
            md.Give()

    th = threading.Thread(target=changer)
    th.start()
    assert held.wait(10)
    assert tb._GetCurTask() is None
    th.join(10)
    assert waited == [True]


def test_enclosing_failure_reports_and_notifies(tb, reports):
    K.FakeThread.fail = True
    got = []
    try:
        th = threading.Thread(target=lambda: got.append(tb._GetCurTask(True)))
        th.start()
        th.join()
    finally:
        K.FakeThread.fail = False
    assert got == [None] and code("VFE_00283") in reports.codes()
    assert [f[0] for f in tb._PcGetLcDelegate().failures] == [_ELcCompID.eTMgr]


# --- stop --------------------------------------------------------------------------------------


@pytest.mark.parametrize("kw, st, remove, result, codes, removed, final", [
    (dict(aencl=True), E.eRunning, True, True, [], True, E.eDone),
    (dict(aencl=True), E.eFailed, False, True, [], False, E.eFailed),
    (dict(), E.eRunning, True, True, [], False, E.ePendingStopRequest),
    (dict(), E.eInitialized, True, True, [], True, E.eInitialized),
    (dict(), E.eDone, True, True, [], True, E.eDone),
])
def test_stop_by_id(tb, reports, kw, st, remove, result, codes, removed, final):
    t = task(tb, 9, st=st, **kw)
    assert tb._StopTask(9, False, remove) is result
    assert reports.codes() == [code(c) for c in codes]
    assert (9 not in priv(tb, "tt")) is removed and t.st == final and ma_free(tb)


def test_stop_refused_and_bad_ids(tb, reports):
    t = task(tb, 9, st=E.eRunning)
    t.stop_ok = False
    assert tb._StopTask(9) is False and reports.codes() == [code("VUE_00028")] and 9 in priv(tb, "tt")
    assert tb._StopTask("9") is False and reports.codes() == [code("FE_00103")]
    assert tb._StopTask(12345) is False and reports.codes() == [] and ma_free(tb)


def test_operations_on_a_task_whose_state_record_is_gone(tb, reports):
    """A task still in the table whose state record a shutdown on another thread has let go of:
    its start and stop are refused and its join is over, with no report of a bad argument."""
    t = task(tb, 9, st=E.eRunning)
    t.state = None
    assert T._TaskBoardImpl__GetTaskOpPreCheck(t, Op.eStop) is None
    assert (tb._StopTask(9), tb._StartTask(9), tb._JoinTask(9)) == (False, False, True)
    assert reports.codes() == [] and t.calls == [] and ma_free(tb)


def test_cancel_and_callers_pre_check(tb):
    t = task(tb, 9, st=E.eRunning)
    pc = T._TaskBoardImpl__GetTaskOpPreCheck(t, Op.eCancel)
    assert tb._StopTask(9, True, False, pc) is True and t.st == E.ePendingCancelRequest
    assert pc.isIgnorable or pc.isSynchronous  # still the caller's, usable


def test_stop_all_in_descending_id_order_with_skips(tb):
    order = []
    tasks = [task(tb, i, st=E.eRunning, xtask=i > 501000) for i in (1002, 501007, 1003, 501009, 100005)]
    for t in tasks:
        t._StopTask = (lambda t: lambda **kw: order.append(t.tid) or FakeTask._StopTask(t, **kw))(t)
    main = task(tb, 1004, st=E.eDone)
    main.emblem.isCoreMain = True
    left = tb._StopAllTasks(True, [1004, 501009, 42])
    assert order == [501007, 100005, 1003, 1002]
    assert T._TaskBoardImpl__lstSkippedToStop == [501009]
    assert left[0] is tasks[3] and not main.cleaned and 1004 in priv(tb, "tt")
    assert tb._StopAllTasks(True, []) is not None


def test_join(tb):
    assert tb._JoinTask(12345) is True
    t = task(tb, 9, st=E.eInitialized)
    assert tb._JoinTask(9) is True and t.calls == []  # not started: ignorable
    t.st = E.eRunning
    assert tb._JoinTask(9, 0.5) is True and t.calls == [("join", 0.5)]
    t.cleaned = True
    assert tb._JoinTask(9) is True


def test_ignorable_join_waits_for_the_finishing_host_thread(tb):
    go = threading.Event()
    th = threading.Thread(target=go.wait)
    th.start()
    t = task(tb, 9, thread=th, st=E.eDone)
    joined = []
    j = threading.Thread(target=lambda: joined.append(tb._JoinTask(9)))
    j.start()
    assert not joined  # reached only once the join waits on the host thread
    go.set()
    j.join()
    assert joined == [True] and not th.is_alive() and t.calls == []


# --- coordinated stop ----------------------------------------------------------------------------


def test_coordinated_stop_releases_ended_stops_running_and_marks_the_forcing_task(tb):
    me = threading.current_thread()
    ended = task(tb, 501001, xtask=True, st=E.eDone)
    fw = task(tb, 1002, st=E.eRunning)
    frc = task(tb, 501002, xtask=True, st=E.eRunning, thread=me)
    run = task(tb, 501003, xtask=True, st=E.eRunning)
    at_stop = []  # the forcing task's state when the stop reaches the running task
    run._StopTask = lambda **kw: at_stop.append(frc.st) or setattr(run, "st", E.eDone) or True  # ends at once
    tb._HMDivCB(frc)
    assert ended.cleaned and run.cleaned and not fw.calls
    assert frc.st == E.eFailed and not frc.cleaned and at_stop == [E.eFailed]


@pytest.mark.slow
def test_coordinated_stop_gives_up_after_six_seconds(tb, reports, log_config):
    log_config(level="eWarning")
    stuck = task(tb, 501001, xtask=True, st=E.eRunning)
    tb._HMDivCB()
    assert stuck.st == E.ePendingStopRequest and 501001 in priv(tb, "tt")
    warnings = [r.text for r in reports.take() if r.log_type == "WNG"]
    assert len(warnings) == 6 and "501001" in warnings[-1]


def test_coordinated_stop_books_a_keyboard_interrupt(tb):
    import _thread

    from redovurava._qrte._duv.fwssys.assys.ssyscommons import _BookKBI

    assert threading.current_thread() is threading.main_thread()
    stuck = task(tb, 501001, xtask=True, st=E.eRunning)
    first = stuck._StopTask

    def stop_and_interrupt(**kw):
        r = first(**kw)
        _thread.interrupt_main()
        return r

    stuck._StopTask = stop_and_interrupt
    before = _BookKBI("", True)
    tb._HMDivCB()  # the interrupt is booked, not raised
    assert _BookKBI("", True) == before + 2
    assert stuck.st == E.ePendingStopRequest


# --- queries -------------------------------------------------------------------------------------


def test_queries(tb, reports):
    t = task(tb, 9, name="nine", st=E.eRunning)
    t.error = "err"
    assert tb._GetTask(9) is t and tb._GetTaskEmblem(9) is t.emblem and tb._GetTaskID("nine") == 9
    assert tb._GetTask("9") is None and tb._GetTaskID(["x"]) is None and tb._GetTaskError(9) == "err"
    assert tb._GetTask(12345) is None and reports.codes() == [code("VUE_00027")]
    assert tb._GetTask(12345, False) is None and tb._GetTaskError(12345) is None and reports.codes() == []
    assert tb._IsCurTask("x") is False and tb._IsCurTask(tb._GetCurTask().dtaskUID) is True
    assert tb._GetTaskErrorByTID(9) == "err" and tb._GetTaskErrorByTID("9") is None
    assert tb._SelfCheckTask(9) == "self-check" and tb._SelfCheckTask(12345) == _ETaskSelfCheckResultID.eScrStop
    assert tb._GetProxyInfoReplacementData() == (tb._GetCurTask().dtaskName, False)


def test_xtask_list(tb, reports):
    me = threading.current_thread()
    task(tb, 501001, xtask=True, st=E.eRunning, conn=K.Conn(agent=type("A", (), {"_xtInst": "XA"})()))
    own = task(tb, 501002, xtask=True, st=E.eRunning, thread=me)
    task(tb, 1002, st=E.eRunning)
    assert tb._GetXTasks() == ([501001], [501002])
    assert tb._GetXTasks(bJoinableOnly_=False) == ([501001, 501002], None)
    assert tb._GetXTasks(bUID_=False, bJoinableOnly_=False) == (["XA"], None)
    assert tb._GetXTasks(lstUIDs_=[501001, 7]) == ([501001], None)
    assert len(reports.take()) == 1
    assert tb._GetXTasks(lstUIDs_=[501001, 1002]) == ([501001], None) and reports.take() == []
    assert tb._GetXTasks(lstUIDs_=[]) == ([], None) and own is not None


# --- real framework threads ----------------------------------------------------------------------


@pytest.fixture
def real_tb(reports):
    tb = K.make_manager(real_threads=True)
    reports.take()
    yield tb
    K.drop_manager()
    del T._TaskBoardImpl__lstPendingCleanup[:]


def test_real_thread_start_handshake_and_join(real_tb):
    """A framework thread created and started through the manager: the start returns once the
    new host thread has passed its start point (it finds its own task), and the join waits for
    its end."""
    from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable

    tb = real_tb
    release, seen = threading.Event(), []

    def target():
        seen.append(tb._GetCurTask())
        release.wait()

    tid = tb._CreateThread(thrdTgtCIF_=_CoreCallable(target), taskName_="worker", bStart_=True)
    t = tb._GetTask(tid)
    assert t is not None and t.isStarted and ma_free(tb)
    release.set()
    assert tb._JoinTask(tid) is True and not t.dHThrd.is_alive()
    assert seen == [t]


def test_real_thread_stop_all_defers_the_release_until_it_ends(real_tb):
    """The coordinated stop leaves a framework thread that runs no application task alone; the
    stop of all tasks asks it to stop and, as it still runs, leaves it on the pending clean-up
    list, which releases it once it has ended."""
    from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable

    tb = real_tb
    release = threading.Event()
    tid = tb._CreateThread(thrdTgtCIF_=_CoreCallable(release.wait), taskName_="worker", bStart_=True)
    t = tb._GetTask(tid)
    tb._HMDivCB()
    assert t.isRunning
    assert tb._StopAllTasks() == [t] and t.isPendingStopRequest
    assert T._TaskBoardImpl__lstPendingCleanup == [t] and t.isValid
    release.set()
    assert tb._JoinTask(tid) is True
    priv(tb, "HMPCU")()
    assert not t.isValid and tid not in priv(tb, "tt")


def test_real_auto_enclosed_threads_take_consecutive_ids_of_their_range(real_tb):
    tb = real_tb
    got = []

    def body():
        got.append((tb._GetCurTask(True), tb._GetCurTask(True)))

    for _ in range(2):
        th = threading.Thread(target=body)
        th.start()
        th.join()
    (a, a2), (b, b2) = got
    assert a is a2 and b is b2 and a.isAutoEnclosed and b.isAutoEnclosed
    assert a.dtaskUID > 101000 and b.dtaskUID == a.dtaskUID + 1


# --- registration from outside and detach ----------------------------------------------------------


@pytest.mark.parametrize("remove_aencl", [True, False])
def test_add_task_entry_replaces_the_auto_enclosed_entry(tb, remove_aencl):
    me = threading.current_thread()
    old = tb._GetCurTask()
    new = FakeTask(9, thread=me, encl=True)
    assert tb._AddTaskEntry(new, remove_aencl) == 9
    assert tb._GetCurTask() is new and old.cleaned is remove_aencl
    assert (old.dtaskUID in priv(tb, "tt")) is not remove_aencl and ma_free(tb)


def test_detach(tb, reports):
    running, ended = task(tb, 9, st=E.eRunning), task(tb, 10, st=E.eDone)
    assert tb._DetachTask(running) is None and running in T._TaskBoardImpl__lstPendingCleanup
    tb._DetachTask(ended)
    assert ended.cleaned and 10 not in priv(tb, "tt")
    stranger = FakeTask(11)
    tb._DetachTask(stranger)
    assert not stranger.cleaned and reports.codes() == []
    tb._DetachTask(object())
    assert reports.codes() == [code("VFE_00275")]
    assert tb._AddTaskEntry(object()) is None and reports.codes() == [code("VFE_00274")]


def test_cpp_callers_of_the_interfaces_reach_the_manager(tb):
    from rvtest import ipc_probe, lc_probe

    t = task(tb, 9, st=E.eRunning)
    assert ipc_probe.cur_task(tb) is tb._GetCurTask()
    lc_probe.stop_task(tb, 9)
    assert t.st == E.ePendingStopRequest
