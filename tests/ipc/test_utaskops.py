"""Task manager: start, stop and join of user tasks, the profile of an application task and the
lifecycle binding. The manager is the real one (tmgrkit); the machinery a case replaces is
patched on the class, and the calling thread's task records its API bookmarks."""
import threading

import pytest

import quarvex
import tmgrkit
from helpers import code
from redovurava._qrte._duv.fwssys.assys import ssyscommons
from redovurava._qrte._duv.fwssys.assys.ifs import ifxtaskapi as ifx
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as TBI
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethreadprf import _CoreThreadProfile
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient import _LcDelegateClient
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcwatchimpl
from redovurava._qrte._duv.fwssys.fwerrh.logs import qvxexception as qx

TB = TBI._TaskBoardImpl
BM, R = tk._EFwApiBookmarkID, tk._ETaskRightFlag
KEY = _CoreThreadProfile._ATTR_KEY_TASK_RIGHTS


class Config(ifx._ITaskConfig):
    def __init__(self, sync=False, teardown=False, iq=False, xq=False, raising=None):
        super().__init__()
        self.sync, self.teardown, self.iq, self.xq, self.raising = sync, teardown, iq, xq, raising

    def _get(self, v):
        if self.raising is not None:
            raise self.raising
        return v

    isSyncTask = property(lambda s: s._get(s.sync))
    isTeardownPhaseEnabled = property(lambda s: s._get(s.teardown))
    isInternalQueueEnabled = property(lambda s: s.iq)
    isExternalQueueEnabled = property(lambda s: s.xq)
    isRunPhaseEnabled = property(lambda s: True)


class Agent(ifx._IUTAgent):
    isAttachedToFW = property(lambda self: True)
    _xtInst = property(lambda self: self.xt)
    taskConfig = property(lambda self: self.cfg)

    def __init__(self, cfg):
        super().__init__()
        self.xt, self.cfg = type("XT", (), {"RunXTask": lambda self: True})(), cfg

    def __str__(self):
        return "agent-x"


class Conn(ifx._IUTaskConn):
    def __init__(self, tid=None, connected=True, cfg=None, agent=True, raising_tid=None):
        super().__init__()
        self.tid, self.connected, self.cfg, self.raising_tid = tid, connected, cfg or Config(), raising_tid
        self.agent = Agent(self.cfg) if agent else None
        self.reads = []

    @property
    def _taskUID(self):
        self.reads.append("tid")
        if self.raising_tid is not None:
            raise self.raising_tid
        return self.tid

    @property
    def _taskConfig(self):
        self.reads.append("cfg")
        return self.cfg

    _isUTConnected = property(lambda s: s.connected)
    _utAgent = property(lambda s: s.agent)


@pytest.fixture
def tb():
    mgr = tmgrkit.make_manager()
    yield mgr
    tmgrkit.drop_manager()


@pytest.fixture
def marks(tb, monkeypatch):
    """The API bookmarks set on the calling thread's task, in order."""
    seen = []
    orig = TB._TaskBoardImpl__BookmarkCurTask

    def bookmark(self, eFwApiBookmarkID_, curTask_=None):
        task = orig(self, eFwApiBookmarkID_, curTask_=curTask_)
        seen.append(eFwApiBookmarkID_)
        return task
    monkeypatch.setattr(TB, "_TaskBoardImpl__BookmarkCurTask", bookmark)
    return seen


def patch(monkeypatch, name, fn):
    monkeypatch.setattr(TB, name, fn)


OPS = {
    "start": (lambda tb, c: tb._StartUTask(c), "VFE_00266", "VFE_00267", BM.eXTaskApiRequestStart),
    "stop": (lambda tb, c: tb._StopUTask(c), "VFE_00271", "VFE_00272", BM.eXTaskApiRequestStop),
    "join": (lambda tb, c: tb._JoinUTask(c), "VFE_00273", None, BM.eXTaskApiRequestJoin),
}


@pytest.mark.parametrize("op", OPS)
def test_unavailable_manager_answers_false_without_looking(reports, op):
    mgr = tmgrkit.make_manager(proxy=False)
    try:
        assert OPS[op][0](mgr, "no connection") is False and reports.codes() == []
    finally:
        tmgrkit.drop_manager()


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("conn, which", [(None, 1), (Conn(connected=False), 2)])
def test_connection_refusals(reports, marks, op, conn, which):
    call, *codes, _ = OPS[op]
    assert call(_TaskManager._theTMgrImpl, conn) is False
    expect = codes[which - 1]
    assert reports.codes() == ([code(expect)] if expect else []) and marks == []


@pytest.mark.parametrize("op", ["stop", "join"])
def test_user_task_without_a_task_id(marks, op):
    conn = Conn(cfg=Config(teardown=True))
    assert OPS[op][0](_TaskManager._theTMgrImpl, conn) is True
    assert marks == [OPS[op][3], BM.eNA]
    assert conn.reads == (["cfg", "tid"] if op == "stop" else ["tid"])


@pytest.mark.parametrize("cancel, cleanup, teardown, answer, expect_remove, result", [
    (False, True, False, 5, True, True),
    (True, True, False, 5, True, True),
    (False, True, True, 5, False, True),
    (False, False, False, 5, False, True),
    (False, True, False, None, True, False),
])
def test_stop_by_id_arguments(tb, monkeypatch, marks, cancel, cleanup, teardown, answer, expect_remove, result):
    calls = []

    def stop(self, taskID_, bCancel_=False, bRemoveTask_=True, tskOpPCheck_=None, curTask_=None, bLA_=True):
        calls.append((taskID_, bCancel_, bRemoveTask_, tskOpPCheck_, curTask_ is not None, bLA_))
        return answer
    patch(monkeypatch, "_TaskBoardImpl__StopTaskByID", stop)
    conn = Conn(tid=5, cfg=Config(teardown=teardown))
    assert tb._StopUTask(conn, bCancel_=cancel, bCleanupDriver_=cleanup, tskOpPCheck_="pc") is result
    assert calls == [(5, cancel, expect_remove, "pc", True, True)] and marks == [BM.eXTaskApiRequestStop, BM.eNA]


def test_join_hands_its_arguments_on(tb, monkeypatch, marks):
    calls = []
    patch(monkeypatch, "_JoinTask", lambda self, taskID_, timeout_=None, tskOpPCheck_=None, curTask_=None:
          calls.append((taskID_, timeout_, tskOpPCheck_, curTask_ is not None)) or False)
    assert tb._JoinUTask(Conn(tid=9), timeout_=0.5, tskOpPCheck_=None) is False
    assert calls == [(9, 0.5, None, True)] and marks == [BM.eXTaskApiRequestJoin, BM.eNA]


class FwXcp(qx._QvxException):
    pass


def raising(xcp):
    def f(*a, **k):
        raise xcp
    return f


XCPS = [(quarvex.ITaskException("t"), True), (FwXcp("f"), True), (ValueError("v"), False)]


@pytest.mark.parametrize("xcp, propagates", XCPS)
@pytest.mark.parametrize("op, where", [("stop", "_TaskBoardImpl__StopTaskByID"), ("join", "_JoinTask"),
                                       ("start", "_StartTask")])
def test_exceptions_of_the_request(tb, monkeypatch, marks, xcp, propagates, op, where):
    handled = []
    patch(monkeypatch, where, raising(xcp))
    patch(monkeypatch, "_TaskBoardImpl__HandleQvxBaseXcp",
          lambda self, xcp_, bCausedByTMgr_=None, curTask_=None: handled.append((type(xcp_), curTask_ is not None)))
    patch(monkeypatch, "_TaskBoardImpl__PrecheckExecutableRequest", lambda self, **kw: True)
    conn = Conn(tid=4)
    if propagates:
        with pytest.raises(type(xcp)) as info:
            OPS[op][0](tb, conn)
        assert info.value is xcp and handled == []
    else:
        assert OPS[op][0](tb, conn) is False and handled == [(qx._QvxBaseException, True)]
    assert marks == [OPS[op][3], BM.eNA]


def test_stop_failing_before_the_task_id_is_read_answers_false(tb, monkeypatch, marks):
    handled = []
    patch(monkeypatch, "_TaskBoardImpl__HandleQvxBaseXcp",
          lambda self, xcp_, bCausedByTMgr_=None, curTask_=None: handled.append(xcp_))
    conn = Conn(tid=None, cfg=Config(raising=KeyError("cfg")))
    assert tb._StopUTask(conn) is False and len(handled) == 1 and marks == [BM.eXTaskApiRequestStop, BM.eNA]


def test_a_raising_handler_still_clears_the_bookmark(tb, monkeypatch, marks):
    patch(monkeypatch, "_JoinTask", raising(ValueError("v")))
    patch(monkeypatch, "_TaskBoardImpl__HandleQvxBaseXcp", raising(RuntimeError("handler")))
    with pytest.raises(RuntimeError, match="handler"):
        tb._JoinUTask(Conn(tid=4))
    assert marks == [BM.eXTaskApiRequestJoin, BM.eNA]


# --- start -------------------------------------------------------------------------------------------------------

def test_start_by_task_id_skips_the_request_pre_check_of_the_start(tb, monkeypatch, marks, reports):
    calls = []
    patch(monkeypatch, "_TaskBoardImpl__PrecheckExecutableRequest",
          lambda self, tskID_=None, aprofile_=None, enclPyThrd_=None: calls.append(("pre", tskID_, enclPyThrd_)) or True)
    patch(monkeypatch, "_StartTask", lambda self, taskID_, tskOpPCheck_=None, bSkipPrecheck_=False:
          calls.append(("start", taskID_, tskOpPCheck_, bSkipPrecheck_)) or False)
    assert tb._StartUTask(Conn(tid=3, cfg=Config(sync=True)), tskOpPCheck_="pc") is False
    assert calls == [("pre", 3, None), ("start", 3, "pc", True)] and reports.codes() == []
    assert marks == [BM.eXTaskApiRequestStart, BM.eNA]


@pytest.mark.parametrize("replaced", [False, True])
def test_start_by_an_unknown_task_id_answers_false_through_own_or_replaced_start(tb, monkeypatch, marks, replaced):
    # The manager's own _StartTask runs in C++; one replaced on the class is called by name.
    calls, own = [], TB._StartTask
    patch(monkeypatch, "_TaskBoardImpl__PrecheckExecutableRequest", lambda self, **kw: True)
    if replaced:
        patch(monkeypatch, "_StartTask", lambda self, *a, **kw: calls.append((a, kw)) or own(self, *a, **kw))
    assert tb._StartUTask(Conn(tid=987654, cfg=Config(sync=True))) is False
    assert calls == ([((987654,), {"tskOpPCheck_": None, "bSkipPrecheck_": True})] if replaced else [])
    assert marks == [BM.eXTaskApiRequestStart, BM.eNA]


@pytest.mark.parametrize("sync", [False, True])
def test_start_refused_by_the_request_pre_check(tb, monkeypatch, marks, sync):
    seen = []
    patch(monkeypatch, "_TaskBoardImpl__PrecheckExecutableRequest",
          lambda self, tskID_=None, aprofile_=None, enclPyThrd_=None: seen.append(enclPyThrd_) or False)
    assert tb._StartUTask(Conn(cfg=Config(sync=sync))) is False
    assert seen == [threading.current_thread() if sync else None] and marks == [BM.eXTaskApiRequestStart, BM.eNA]


class RunState:
    def __init__(self, shutting_down):
        self.shutting_down = shutting_down

    def _HMLZAC(self):
        return self.shutting_down


@pytest.mark.parametrize("shutting_down, expect", [(False, ["VFE_00277", "UE_00274"]), (True, ["VFE_00277"])])
def test_start_without_a_profile_reports_the_failure(tb, monkeypatch, reports, shutting_down, expect):
    patch(monkeypatch, "_TaskBoardImpl__PrecheckExecutableRequest", lambda self, **kw: True)
    before = ssyscommons._HMDivCF()
    ssyscommons._SSysCommons._HMDivCG(RunState(shutting_down))
    try:
        assert tb._StartUTask(Conn(agent=False)) is False
    finally:
        ssyscommons._SSysCommons._HMDivCG(before)
    assert reports.codes() == [code(c) for c in expect]


# --- profile of an application task --------------------------------------------------------------------------------

def profile(conn, attrs=None, encl=None):
    return TB._TaskBoardImpl__CreateXTaskProfile(conn, enclHThrd_=encl, profileAttrs_=attrs)


@pytest.mark.parametrize("conn, attrs, expect", [
    ("conn", None, ["VFE_00276"]),
    (Conn(agent=False), None, ["VFE_00277"]),
    (Conn(), {KEY: 0x4001}, ["VFE_00278"]),
    (Conn(), {KEY: None}, ["VFE_00278"]),
    (Conn(), {KEY: R.eCoreTask | R.eXTaskTask}, ["VFE_00314"]),
])
def test_profile_refusals(reports, conn, attrs, expect):
    before = dict(attrs) if attrs is not None else None
    assert profile(conn, attrs) is None and reports.codes() == [code(c) for c in expect]
    assert attrs == before


def test_profile_of_a_task_without_queues():
    attrs = {}
    p = profile(Conn(), attrs)
    assert isinstance(p, _CoreThreadProfile) and p.isTaskProfile is False and p.isValid
    assert attrs == {KEY: R.eAppTask | R.eXTaskTask}
    p.CleanUp()


def test_given_rights_are_kept_and_written_back():
    attrs = {KEY: R.eAppTask | R.eXTaskTask | R.eUTTask, "other": 1}
    p = profile(Conn(), attrs)
    assert p is not None and attrs == {KEY: R.eAppTask | R.eXTaskTask | R.eUTTask, "other": 1}
    p.CleanUp()


@pytest.mark.parametrize("iq, xq", [(True, False), (False, True)])
def test_profile_of_a_queued_task(iq, xq):
    p = profile(Conn(cfg=Config(iq=iq, xq=xq)))
    assert isinstance(p, _CoreTaskProfile) and p.isTaskProfile and p.runnable.__class__.__name__ == "_AppTaskRbl"
    p.CleanUp()


def test_queued_task_whose_runnable_fails(reports):
    conn = Conn(cfg=Config(iq=True))
    conn.agent.xt = None  # nothing to run
    assert profile(conn) is None and reports.codes() == [code("VFE_00130"), code("VFE_00279"), code("UE_00092")]


@pytest.mark.parametrize("rel", [True, False])
def test_raising_profile_constructor(reports, log_config, monkeypatch, rel):
    log_config(rel=rel)
    conn = Conn()
    conn.cfg = Config()
    type(conn.cfg).isInternalQueueEnabled = property(lambda s: (_ for _ in ()).throw(KeyError("q")))
    try:
        if rel:
            assert profile(conn) is None and reports.codes() == [code("VFE_00280"), code("UE_00092")]
        else:
            with pytest.raises(KeyError):
                profile(conn)
            assert reports.codes() == []
    finally:
        type(conn.cfg).isInternalQueueEnabled = property(lambda s: s.iq)


# --- lifecycle binding --------------------------------------------------------------------------------------------

def test_lc_monitor_is_taken_only_when_real(tb):
    class Mon(lcwatchimpl._LcMonitorImpl):
        def __init__(self, valid, dummy):
            self.v, self.d = valid, dummy
        isValid = property(lambda s: s.v)
        _isDummyMonitor = property(lambda s: s.d)
    real = Mon(True, False)
    tb._SetLcMonitorImpl(real)
    for other in (Mon(False, False), Mon(True, True), "monitor", None):
        tb._SetLcMonitorImpl(other)
    assert tb._TaskBoardImpl__m is real


def test_inject_lc_delegate(tb, reports):
    first = tb._PcGetLcDelegate()
    assert TB._GetLcDelegate() is first
    assert tb._InjectLcDelegate(tmgrkit.ProxyStandIn()) is True and tb._PcGetLcDelegate() is first
    assert tb._InjectLcDelegate(None) is True and tb._PcGetLcDelegate() is None and TB._GetLcDelegate() is None
    assert tb._InjectLcDelegate(None) is True and reports.codes() == []
    assert tb._InjectLcDelegate("proxy") is True and reports.codes() == [code("VFE_00381")]


def test_inject_hands_the_proxy_on_without_the_api_mutex(tb):
    """A task that receives the proxy may wait for another thread that takes the API mutex."""
    got = []

    class ClientTask(tmgrkit.FakeTask):
        def _PcIsLcDelegateSet(self):
            return False

        def _PcSetLcDelegate(self, lcPxy_, bForceUnset_=False):
            th = threading.Thread(target=lambda: (tb._TaskBoardImpl__ma.Take(), tb._TaskBoardImpl__ma.Give()))
            th.start()
            th.join(5)
            got.append(not th.is_alive())
    if not issubclass(ClientTask, _LcDelegateClient):
        pytest.skip("framework tasks are no lifecycle clients yet")
    task = ClientTask(77)
    assert tb._TaskBoardImpl__AddToTable(task)  # the table hands its proxy over here already
    got.clear()
    tb._InjectLcDelegate(None)
    tb._InjectLcDelegate(tmgrkit.ProxyStandIn())
    tb._TaskBoardImpl__RemoveFromTable(task)
    assert got == [True]


def test_lc_delegate_access_without_a_manager():
    assert _TaskManager._theTMgrImpl is None and TB._GetLcDelegate() is None
    tmgrkit.make_manager(proxy=False)
    try:
        assert TB._GetLcDelegate() is None
    finally:
        tmgrkit.drop_manager()
    assert TB._GetLcDelegate() is None


def test_inject_into_a_cleaned_up_manager():
    mgr = tmgrkit.make_manager()
    tmgrkit.drop_manager()
    assert mgr._InjectLcDelegate(None) is False
