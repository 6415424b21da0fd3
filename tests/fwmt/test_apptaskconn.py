"""User-task connection: the connection record and its state mapping, construction and the
class-wide provider, string form, labels and clean-up, updates from the framework task, state
queries, current error, the guards and refusal orders of start, stop, join, error and message
operations. The framework side is made of Python stand-ins here; tests/fwmt/test_apptaskconn_run.py
drives real tasks through the task manager."""
import math
import threading

import pytest

import apimsgkit
import tmgrkit
from helpers import code
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IUTAgent, _IUTaskConn
from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.ataskact import _EATaskActID  # noqa: F401 (the import loads its module)
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskSelfCheckResultID as SCR
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient import _LcDelegateClient
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsFwProfile, _AbsSlotsObject
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
from redovurava._qrte._duv.fwssys.fwmt.utask import apptaskconn as M
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskdefs import _EUTaskXState as U, _UTaskMirror
from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID as T
from redovurava._qrte._rfwg.gwimplac import _XTaskError

C = M._AppTaskConn
Rec = C._AppTaskConn__UTConnData
S = _TaskCondition._EState
TEXT = _CoreTDbEngine.GetText


def text(tid, *args):
    return TEXT(tid).format(*args)


# ---------------------------------------------------------------------------------------------
# Stand-ins of the framework side.

class State(_TaskCondition):
    """A task state whose state id is whatever the test sets."""

    def __init__(self, sid=None):
        _AbsSlotsObject.__init__(self)
        self.sid = sid

    def _GetStateID(self):
        return self.sid


class Badge(_TaskEmblem):
    isValid = property(lambda s: s.valid)
    isXTaskTask = property(lambda s: s.xtask)
    isDrivingXTask = property(lambda s: True)
    dtaskUID = property(lambda s: s.uid)
    dtaskName = property(lambda s: s.name)

    def __init__(self, uid=7, name="Worker", xtask=True, valid=True):
        _AbsSlotsObject.__init__(self)
        self.uid, self.name, self.xtask, self.valid = uid, name, xtask, valid


class Profile(_AbsFwProfile):
    isValid = property(lambda s: s.flags[0])
    isFrozen = property(lambda s: s.flags[1])
    isDrivingXTaskTaskProfile = property(lambda s: s.flags[2])

    def __init__(self, valid=True, frozen=True, driving=True):
        _AbsSlotsObject.__init__(self)
        self.flags, self.cleaned = (valid, frozen, driving), 0

    def CleanUp(self):
        self.cleaned += 1


class Operator:
    """A message operator: records what it is handed and answers `answer`."""

    def __init__(self, answer=True, count=3):
        self.sent, self.passes, self.answer, self.count = [], [], answer, count

    def _SendMessage(self, msg_):
        self.sent.append(msg_)
        return self.answer

    def _TriggerQueueProc(self, bExtQueue_):
        self.passes.append(bExtQueue_)
        return self.count


class Owner:
    pass


PATHS = {S.eInitialized: (), S.ePendingRun: (S.ePendingRun,), S.eRunning: (S.ePendingRun, S.eRunning)}


class FwTask:
    """A framework task as _UpdateUTD reads it. With `real` its state is a real task state record
    (what the pre-check reads) and its host thread another thread."""

    def __init__(self, sid=S.eInitialized, xtask=True, op=None, valid=True, uid=7, name="Worker", real=False):
        self.isValid, self.taskEmblem, self.daprofile = valid, Badge(uid, name, xtask), Profile()
        self.dHThrd, self.sendOperator = threading.current_thread(), op or Operator()
        if real:
            self._tskState = _TaskCondition(Owner(), _Mutex())
            for step in PATHS[sid]:
                self._tskState._SetGetStateID(step)
            self.dHThrd = threading.Thread(target=lambda: None)
        else:
            self._tskState = State(sid)

    def set(self, sid):
        if isinstance(self._tskState, State):
            self._tskState.sid = sid
        else:
            assert self._tskState._SetGetStateID(sid) is sid


class Msg:
    def __init__(self, internal=False):
        self.isInternalMsg = internal


class Board:
    """The task manager as the connection asks it; `calls` records every request."""

    def __init__(self):
        self.calls, self.cur, self.terr, self.answer, self.scr = [], True, None, True, SCR.eScrOK

    def StartUTask(self, utaskConn_, tskOpPCheck_=None):
        self.calls.append(("start",))
        return self.answer

    def StopUTask(self, utaskConn_, bCancel_=False, bCleanupDriver_=True, tskOpPCheck_=None):
        self.calls.append(("stop", bCancel_, bCleanupDriver_))
        return self.answer

    def JoinUTask(self, utConn_, timeout_=None, tskOpPCheck_=None):
        self.calls.append(("join", timeout_))
        return self.answer

    def IsCurTask(self, taskID_):
        return self.cur

    def GetTaskError(self, taskID_=None):
        self.calls.append(("terr", taskID_))
        return self.terr

    def SelfCheckTask(self, taskID_):
        self.calls.append(("selfcheck", taskID_))
        return self.scr


class Proxy(tmgrkit.ProxyStandIn):
    def __init__(self, board, normal=True, shutdown=False):
        super().__init__()
        self.board, self.normal, self.shutdown, self.available, self.lcmon_shutdown = board, normal, shutdown, True, False

    def _PxyIsLcDelegateModeNormal(self):
        return self.normal

    def _PxyIsLcDelegateModeShutdown(self):
        return self.shutdown

    def _PxyIsTaskBoardAvailable(self):
        return self.available

    def _PxyGetTaskBoard(self):
        return self.board

    def _PxyIsLcMonShutdownEnabled(self):
        return self.lcmon_shutdown


class Agent(_IUTAgent):
    def __str__(self):
        return "agent-x"


@pytest.fixture
def api():
    """A published API connector (the framework counts as available)."""
    _CoreApiConnectorAP._APSetCoreApiConnector(object(), _PyRLock())
    yield
    _CoreApiConnectorAP._APSetCoreApiConnector(None, None)


def config(main=False, sync=False):
    cfg = _XTaskConfExt(bMainXT_=True) if main else _XTaskConfExt()
    cfg.isSyncTask = sync
    return cfg


def new_conn(name="Worker", main=False, sync=False):
    mirror = _UTaskMirror(Agent(), None, name)
    return C(mirror, config(main, sync)), mirror


@pytest.fixture
def board():
    return Board()


@pytest.fixture
def conn(api, board):
    """A connection with a lifecycle proxy in normal mode and a task-manager stand-in, not bound."""
    c, mirror = new_conn()
    p = Proxy(board)
    c._PcSetLcDelegate(p)
    yield c, mirror, p
    if not c._AppTaskConn__isInvalid:
        c.CleanUp()


def bound(c, sid=S.eRunning, **kw):
    task = FwTask(sid, **kw)
    assert c._UpdateUTD(task) is True
    return task


# ---------------------------------------------------------------------------------------------
# Class and record.

def test_class_layout_and_method_resolution():
    assert C.__module__ == M.__name__ and Rec.__qualname__ == "_AppTaskConn.__UTConnData"
    assert C.__mro__.index(_LcDelegateClient) < C.__mro__.index(_IUTaskConn)
    for name in ("CleanUp", "ToString", "__str__"):
        assert getattr(C, name) is getattr(_AbsSlotsObject, name), name
    assert C._PcSetLcDelegate is _LcDelegateClient._PcSetLcDelegate
    assert issubclass(Rec, _AbsSlotsObject) and C._AppTaskConn__prfc is None


def test_record_constructed_with_a_non_mutex(reports):
    r = Rec(object())
    assert reports.codes() == [code("VFE_00007")]
    assert r._UTConnData__isInvalid and r.dtaskPyThread is None and r._dtaskCondition is None
    assert r._msgOperator is None and r._UTConnData__TS2UTS() is None and r._UpdateXState(State()) is False
    r._SetData(Badge(), Profile(), threading.current_thread(), Operator())
    assert r.dtaskUID is None and reports.codes() == [] and str(r) == ""


@pytest.mark.parametrize("args, err", [
    (dict(badge=Badge(valid=False)), "VFE_00007"),
    (dict(badge=object()), "VFE_00007"),
    (dict(thread=object()), "VFE_00008"),
    (dict(profile=Profile(frozen=False)), "VFE_00009"),
    (dict(profile=Profile(valid=False)), "VFE_00009"),
    (dict(profile=object()), "VFE_00009"),
    (dict(profile=Profile(driving=False)), "VFE_00010"),
    (dict(op=None), "VFE_00946"),
])
def test_record_data_refusals(reports, args, err):
    r = Rec(_Mutex())
    a = dict(badge=Badge(), profile=Profile(), thread=threading.current_thread(), op=Operator())
    a.update(args)
    r._SetData(a["badge"], a["profile"], a["thread"], a["op"])
    assert reports.codes() == [code(err)] and r.dtaskUID is None and r.utaskXState is None


def test_record_data_is_set_once(reports):
    r = Rec(_Mutex())
    assert (r.dtaskUID, r.dtaskName, r.isMsgXTask, r.utaskXState) == (None,) * 4
    assert r._UpdateXState(State()) is False and reports.codes() == [code("VFE_00012")]
    prf, op, th = Profile(), Operator(), threading.current_thread()
    r._SetData(Badge(3, "A", xtask=False), prf, th, op)
    r._SetData(Badge(4, "B"), Profile(), th, op)
    assert reports.codes() == [code("VFE_00947")]
    assert (r.dtaskUID, r.dtaskName, r.isMsgXTask, r._msgOperator, r.dtaskPyThread) == (3, "A", False, op, th)
    assert r.utaskXState is None
    assert r._UpdateXState(object()) is False and reports.codes() == [code("VFE_00013")]
    st = State(S.eRunning)
    assert r._UpdateXState(st) is True and r._UpdateXState(st) is True and r._dtaskCondition is st
    r.CleanUp()
    r.CleanUp()
    assert prf.cleaned == 1 and r._UTConnData__isInvalid and r.dtaskUID is None


MAPPING = [(None, U.eUTInitialized)] + [(s, U(int(s))) for s in (
    S.eInitialized, S.ePendingRun, S.eRunning, S.eDone, S.eCanceled, S.eFailed)] + [
    (S.ePendingStopRequest, U.eUTStopping), (S.ePendingCancelRequest, U.eUTCanceling),
    (S.eProcessingCanceled, U.eUTCanceling), (S.eProcessingStopped, U.eUTStopping),
    (S.eProcessingAborted, U.eUTAborting), (S.eFailedByXCmdReturn, U.eUTAborting),
    (S.eRunProgressAborted, U.eUTAborting)]


@pytest.mark.parametrize("sid, expect", MAPPING)
def test_record_state_mapping(sid, expect):
    r = Rec(_Mutex())
    r._SetData(Badge(), Profile(), threading.current_thread(), Operator())
    assert r._UpdateXState(State(sid)) is True and r.utaskXState is expect


# ---------------------------------------------------------------------------------------------
# Construction and the class-wide provider.

def test_construction(api):
    c, mirror = new_conn()
    cfg = c._taskConfig
    assert c._isUTConnected and cfg.isFrozen and c._taskUID == mirror.mrUTaskUID and c._utAgent is mirror.mrUTAgent
    assert c._xCard.isValid and c._AppTaskConn__isCoreTaskDisconnected and c._xrNumber == -1
    c._IncEuRNumber()
    assert c._xrNumber == -1


@pytest.mark.parametrize("replaced", [False, True])
def test_construction_makes_its_card_through_a_replaced_card_init(api, reports, monkeypatch, replaced):
    # The connection makes the engine's card in C++ while the card's class keeps its own __init__;
    # a replaced one is called, with the keyword the class's call takes, and the card is the same.
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet

    calls, own = [], _TaskXSheet.__init__
    if replaced:
        def init(self, *args, **kwargs):
            calls.append(kwargs)
            own(self, *args, **kwargs)

        monkeypatch.setattr(_TaskXSheet, "__init__", init)
    cfg = config()
    c = C(_UTaskMirror(Agent(), None, "Worker"), cfg)
    card = c._xCard
    assert type(card) is _TaskXSheet and card.isValid and reports.codes() == []
    assert (card.runPhaseFreqMS, card.runPhaseMaxProcTimeMS) == (cfg.runPhaseFrequencyMS,
                                                                 cfg.runPhaseMaxProcessingTimeMS)
    assert calls == ([{"xtPrfExt_": cfg}] if replaced else [])


@pytest.mark.parametrize("utm, cfg, err", [
    (object(), _XTaskConfExt(), "VFE_00014"),
    (None, object(), "VFE_00017"),
    (object(), object(), "VFE_00014"),
])
def test_failed_construction(reports, utm, cfg, err):
    mirror = _UTaskMirror(None, None, "x") if utm is None else utm
    c = C(mirror, cfg)
    assert reports.codes() == [code(err)]
    assert (c._isUTConnected, c._taskUID, c._utAgent, c._taskConfig, c._xCard) == (False, None, None, None, None)
    assert c._AppTaskConn__isInvalid and str(c) == "_AppTaskConn"
    if isinstance(cfg, _XTaskConfExt):
        assert not cfg.isFrozen


def test_provider_injection(reports):
    key, other = id(C), id(C) + 1
    assert C._SetPRFC(other, object()) is False and reports.codes() == [code("VFE_00035")]
    assert C._SetPRFC(other, None) is False and reports.codes() == [code("VFE_00035")]
    first, second = object(), object()
    try:
        # The command plays no part: a de-injection with a provider sets it, an injection with None clears it.
        assert C._DepInjection(3, key, first) is True and C._AppTaskConn__prfc is first
        assert C._ClsDepInjection(1, key, second) is True and C._AppTaskConn__prfc is first
        assert C._ClsDepInjection(1, key, None) is True and C._AppTaskConn__prfc is None
        assert C._SetPRFC(key, None) is True and C._AppTaskConn__prfc is None
    finally:
        C._SetPRFC(key, None)
    assert reports.codes() == []


def test_delegate_taken_from_the_provider(api, board):
    class Provider:
        delegate = None

        @staticmethod
        def _GetLcDelegate():
            return Provider.delegate
    c, _ = new_conn()
    assert C._SetPRFC(id(C), Provider)
    try:
        assert c._AppTaskConn__isLcDelegateUnavailable is False and not c._PcIsLcDelegateSet()
        Provider.delegate = Proxy(board, normal=False)
        assert c._AppTaskConn__isLcDelegateUnavailable is False and not c._PcIsLcDelegateSet()
        Provider.delegate = Proxy(board)
        assert c._AppTaskConn__isLcDelegateUnavailable is False and c._PcIsLcDelegateSet()
        Provider.delegate = None
        c._PcGetLcDelegate().shutdown = True
        assert c._AppTaskConn__isLcDelegateUnavailable is True
    finally:
        C._SetPRFC(id(C), None)
        c.CleanUp()


# ---------------------------------------------------------------------------------------------
# String form, labels, clean-up.

def test_labels_and_string_form(api):
    c, mirror = new_conn("MyTask", main=True)
    prefix = TEXT(T.eAppTaskConn_LogPrefix)
    task_part = text(T.eMisc_Shared_FmtStr_001, TEXT(T.eMisc_Task), "MyTask")
    main_part = text(T.eMisc_Shared_FmtStr_007, TEXT(T.eMisc_Main))
    assert c._AppTaskConn__logPrefix == prefix + "[MyTask] "
    assert c._AppTaskConn__GetFormattedUTLabel() == main_part + task_part
    assert str(c) == c.ToString() == prefix + "[MyTask] " + text(T.eMisc_Shared_FmtStr_008, "agent-x")
    bound(c, S.eRunning, uid=11, name="fwname")
    c._DisconnectUTask()
    # Mirror gone: id and name come from the record, and no main-task part.
    assert (c._AppTaskConn__utaskUID, c._AppTaskConn__utaskName) == (11, "fwname")
    assert c._AppTaskConn__GetFormattedUTLabel() == text(T.eMisc_Shared_FmtStr_001, TEXT(T.eMisc_Task), "fwname")
    assert str(c) == prefix + "[fwname] "
    c.CleanUp()
    assert str(c) == "_AppTaskConn" and c._AppTaskConn__logPrefix == prefix
    assert (c._AppTaskConn__GetFormattedUTLabel(), c._AppTaskConn__utaskUID, c._AppTaskConn__utaskName) == ("", None, "")
    assert (c._AppTaskConn__isInvalid, c._AppTaskConn__isUtConnected, c._AppTaskConn__isUtDisconnected) == (
        True, False, False)
    c._CleanUp()


def test_empty_name_has_no_brackets(api):
    c, mirror = new_conn("")
    mirror.mrAliasName = ""
    assert c._AppTaskConn__logPrefix == TEXT(T.eAppTaskConn_LogPrefix)
    c.CleanUp()


def test_clean_up_disconnects_and_releases(api):
    c, mirror = new_conn()
    task = bound(c, S.eRunning)
    card, cfg = c._xCard, c._taskConfig
    c.CleanUp()
    assert mirror._mrUTaskXState is U.eUTRunning and not mirror.mrIsConnected if hasattr(mirror, "mrIsConnected") else True
    assert task.daprofile.cleaned == 1 and not card.isValid and cfg.isFrozen
    assert (c._xrNumber, c._isRunning, c._utXStateToString, c._taskConfig) == (-1, False, None, None)


@pytest.mark.parametrize("replaced", [False, True])
def test_clean_up_disconnects_through_the_connections_own_member_or_a_replaced_one(api, monkeypatch, replaced):
    """The class's own _DisconnectUTask runs in C++; one replaced on the class is called by name."""
    seen = []
    if replaced:
        own = C._DisconnectUTask
        monkeypatch.setattr(C, "_DisconnectUTask", lambda self, bDetachApiRequest_=False: (
            seen.append(bDetachApiRequest_), own(self, bDetachApiRequest_))[1])
    c, mirror = new_conn()
    bound(c, S.eRunning)
    card = c._xCard
    c.CleanUp()
    assert seen == ([False] if replaced else [])
    assert c._AppTaskConn__isInvalid and card._bCleanedUp and not card.isValid


@pytest.mark.parametrize("road", ["own", "subclass", "patched class"])
def test_clean_up_runs_the_connections_own_clean_up_or_a_replaced_one_once(api, monkeypatch, road):
    """The protocol runs the class's own _CleanUp in C++; one replaced on a subclass or on the class
    is called by name, once, and the connection ends cleaned up as before."""
    seen, cls, own = [], C, C._CleanUp
    if road == "subclass":
        cls = type("Sub", (C,), {"_CleanUp": lambda self: (seen.append(self), own(self))[1]})
    elif road == "patched class":
        monkeypatch.setattr(C, "_CleanUp", lambda self: (seen.append(self), own(self))[1])
    c = cls(_UTaskMirror(Agent(), None, "Worker"), config(False, False))
    task = bound(c, S.eRunning)
    card = c._xCard
    c.CleanUp()
    c.CleanUp()  # a second clean-up does nothing
    assert seen == ([] if road == "own" else [c])
    assert c._bCleanedUp and c._AppTaskConn__isInvalid and card._bCleanedUp and task.daprofile.cleaned == 1


# ---------------------------------------------------------------------------------------------
# Updates from the framework task.

def test_first_binding_and_run_numbers(conn):
    c, mirror, _ = conn
    task = FwTask(S.ePendingRun, uid=21, name="fw")
    assert c._UpdateUTD(task) is True
    assert c._xrNumber == -1 and mirror.mrUTaskUID == 21 and mirror._mrUTaskXState is U.eUTPendingRun
    c._IncEuRNumber()
    c._IncEuRNumber()
    assert c._xrNumber == 1
    task.set(S.eRunning)
    task.taskEmblem.uid = 99
    assert c._UpdateUTD(task) is True and c._xrNumber == 1 and mirror.mrUTaskUID == 21
    assert mirror._mrUTaskXState is U.eUTRunning and c._isRunning


def test_update_refusals(conn, reports):
    c, mirror, _ = conn
    assert c._UpdateUTD(FwTask(valid=False)) is False and reports.codes() == [code("VFE_00945")]
    assert c._AppTaskConn__isCoreTaskDisconnected
    task = FwTask(op=None)
    task.sendOperator = None
    assert c._UpdateUTD(task) is False and reports.codes() == [code("VFE_00946")]
    assert c._AppTaskConn__isCoreTaskDisconnected and c._xrNumber == -1
    task = FwTask(S.eRunning)
    task._tskState = object()
    assert c._UpdateUTD(task) is False and reports.codes() == [code("VFE_00013"), code("VFE_00033")]
    assert not c._AppTaskConn__isCoreTaskDisconnected and c._xrNumber == -1


def test_update_without_framework(board):
    c, _ = new_conn()
    assert c._UpdateUTD(FwTask()) is False and c._AppTaskConn__isCoreTaskDisconnected
    c.CleanUp()


@pytest.mark.parametrize("before, after, warned, final", [
    (S.eRunning, S.eFailed, True, U.eUTFailed),
    (S.eRunning, S.eFailedByXCmdReturn, True, U.eUTFailed),
    (S.eProcessingAborted, S.eFailed, False, U.eUTFailed),
    (S.eRunning, S.eDone, False, U.eUTDone),
    (S.ePendingCancelRequest, S.eCanceled, False, U.eUTCanceled),
])
def test_ending_updates_disconnect_the_mirror(conn, reports, before, after, warned, final):
    c, mirror, _ = conn
    task = bound(c, before)
    task.set(after)
    mirror.mrAliasName = "MixedCase"
    label = c._AppTaskConn__GetFormattedUTLabel()
    assert c._UpdateUTD(task) is True
    entries = [r for r in reports.take() if r.log_type == "WNG"]
    assert [r.text for r in entries] == ([text(T.eLogMsg_AppTaskConn_TID_024, label.capitalize())] if warned else [])
    assert mirror._mrUTaskXState is final and c._AppTaskConn__isUtDisconnected
    # Later updates refresh the record only; VFE_00034 unless the task is terminated or terminating.
    assert c._UpdateUTD(task) is False and reports.codes() == []
    task.set(S.eRunning)
    assert c._UpdateUTD(task) is False and reports.codes() == [code("VFE_00034")]


def test_self_check(conn, board):
    c, mirror, proxy = conn
    bound(c)
    assert c._PcSelfCheck() is SCR.eScrOK and board.calls[-1] == ("selfcheck", mirror.mrUTaskUID)
    board.cur = False
    board.scr = SCR.eScrAbort
    assert c._PcSelfCheck() is SCR.eScrOK  # not the task's thread: the recorded answer
    board.cur = True
    assert c._PcSelfCheck() is SCR.eScrAbort and mirror._mrSelfCheckResult is SCR.eScrAbort
    board.scr = SCR.eScrOK
    assert c._PcSelfCheck() is SCR.eScrAbort  # a stop or abort stays
    c2, m2 = new_conn()
    assert c2._PcSelfCheck() is SCR.eScrStop and m2._mrSelfCheckResult is SCR.eScrStop
    c2.CleanUp()
    assert c2._PcSelfCheck() is SCR.eScrStop


@pytest.mark.parametrize("detach, normal, running, calls", [
    (False, True, True, []),
    (True, True, True, [("stop", False, False)]),
    (True, False, True, []),
    (True, True, False, []),
])
def test_detach(conn, board, detach, normal, running, calls):
    c, mirror, proxy = conn
    task = FwTask(S.eRunning if running else S.ePendingRun, real=True)
    assert c._UpdateUTD(task)
    proxy.normal = normal
    c._DisconnectUTask(bDetachApiRequest_=detach) if detach else c._DisconnectUTask()
    assert [x for x in board.calls if x[0] == "stop"] == (calls if running else [])
    assert c._AppTaskConn__isUtDisconnected
    assert mirror._mrUTaskXState is (U.eUTRunning if running else U.eUTPendingRun)
    c._DisconnectUTask(True)
    assert [x for x in board.calls if x[0] == "stop"] == (calls if running else [])


def test_detach_without_record_keeps_the_mirror_state(conn):
    c, mirror, _ = conn
    mirror._MrUpdateTaskCondition(U.eUTPendingRun)
    c._DisconnectUTask(True)
    assert c._AppTaskConn__isUtDisconnected and mirror._mrUTaskXState is U.eUTPendingRun


# ---------------------------------------------------------------------------------------------
# State queries and the current error.

QUERIES = ["_isStarted", "_isPendingRun", "_isRunning", "_isDone", "_isCanceled", "_isFailed", "_isStopping",
           "_isCanceling", "_isAborting"]
OWN = {U.eUTPendingRun: "_isPendingRun", U.eUTRunning: "_isRunning", U.eUTDone: "_isDone",
       U.eUTCanceled: "_isCanceled", U.eUTFailed: "_isFailed", U.eUTStopping: "_isStopping",
       U.eUTCanceling: "_isCanceling", U.eUTAborting: "_isAborting"}
SIDS = {U.eUTInitialized: S.eInitialized, U.eUTPendingRun: S.ePendingRun, U.eUTRunning: S.eRunning,
        U.eUTDone: S.eDone, U.eUTCanceled: S.eCanceled, U.eUTFailed: S.eFailed,
        U.eUTStopping: S.ePendingStopRequest, U.eUTCanceling: S.ePendingCancelRequest,
        U.eUTAborting: S.eProcessingAborted}


@pytest.mark.parametrize("ut", list(U))
def test_nine_queries_per_state(conn, ut):
    c, mirror, _ = conn
    assert [getattr(c, q) for q in QUERIES] == [False] * 9 and c._utXStateToString is None
    task = FwTask(SIDS[ut])
    assert c._UpdateUTD(task) in (True,)
    expect = {q: False for q in QUERIES}
    if ut is not U.eUTInitialized:
        expect["_isStarted"] = True
        expect[OWN[ut]] = True
    assert {q: getattr(c, q) for q in QUERIES} == expect
    attached = c._utXStateToString
    assert attached == ut._ToString(False) or not c._isUTConnected


def test_state_text_after_detach(conn):
    c, mirror, _ = conn
    task = bound(c, S.eRunning)
    c._DisconnectUTask()
    assert c._utXStateToString == U.eUTRunning._ToString(True) and c._isRunning
    task.set(S.eDone)
    c._UpdateUTD(task)
    assert c._utXStateToString == U.eUTDone._ToString(True) == U.eUTDone._ToString(False)


class Entry:
    def __init__(self, uid=5, fatal=False, frc=False, anonymous=False, ec=1234, msg="boom"):
        self.uniqueID, self.isFatalError, self.hasNoImpactByFrcLinkage = uid, fatal, frc
        self.isAnonymousError, self.errorCode, self.shortMessage = anonymous, ec, msg


class TaskError:
    def __init__(self, entry=None, driving=True, clear=True, free_after=True):
        self.taskEmblem = Badge() if driving else None
        self._currentErrorEntry, self.cleared = entry, 0
        self.currentErrorUniqueID = None if entry is None else entry.uniqueID
        self.clear, self.free_after = clear, free_after
        self.isErrorFree = entry is None

    def ClearError(self):
        self.cleared += 1
        self.isErrorFree = self.free_after
        return self.clear


@pytest.mark.parametrize("entry, expect", [
    (Entry(), (5, False, "boom", 1234)),
    (Entry(fatal=True), (5, True, "boom", 1234)),
    (Entry(frc=True), (5, True, "boom", 1234)),
    (Entry(anonymous=True), (5, False, "boom", None)),
])
def test_current_error(conn, board, reports, entry, expect):
    c, mirror, _ = conn
    bound(c)
    board.terr = TaskError(entry)
    e1, e2 = c._currentError, c._currentError
    assert isinstance(e1, _XTaskError) and e1 is not e2
    assert (e1.uniqueID, e1.isFatalError, e1.message, e1.errorCode) == expect == (
        e2.uniqueID, e2.isFatalError, e2.message, e2.errorCode)
    assert ("terr", mirror.mrUTaskUID) in board.calls and reports.codes() == []


class UidMirror(_UTaskMirror):
    mrUTaskUID = property(lambda s: 4242)


class PlainMirror(_UTaskMirror):
    pass


@pytest.mark.parametrize("mirror_cls, uid", [(_UTaskMirror, 7), (PlainMirror, 7), (UidMirror, 4242)])
def test_current_error_asks_for_the_uid_the_mirror_answers(api, board, reports, mirror_cls, uid):
    # The mirror's field is read in C++ while its class keeps the mirror's own property; a
    # replaced property is asked by name.
    mirror = mirror_cls(Agent(), None, "Worker")
    c = C(mirror, config(False, False))
    c._PcSetLcDelegate(Proxy(board))
    bound(c)
    board.terr = TaskError(Entry())
    assert c._currentError is not None and ("terr", uid) in board.calls and reports.codes() == []
    c.CleanUp()


def test_current_error_neutral_answers(conn, board, reports):
    c, mirror, proxy = conn
    bound(c)
    board.terr = TaskError(None)
    assert c._currentError is None and reports.codes() == []
    board.terr = TaskError(Entry(), driving=False)
    assert c._currentError is None and reports.codes() == []
    board.terr = None
    assert c._currentError is None and c._currentError is None
    assert reports.codes() == [code("VFE_00036")] * 2
    proxy.available = False
    assert c._currentError is None and reports.codes() == []
    proxy.available = True
    board.terr = TaskError(Entry())
    c.CleanUp()
    assert c._currentError is None and ("terr", None) not in board.calls and reports.codes() == []


# ---------------------------------------------------------------------------------------------
# Start, stop and join: refusal orders.

def _label(c):
    return c._AppTaskConn__GetFormattedUTLabel()


def refusal(setup, c, mirror, proxy):
    """Applies one refusal condition."""
    if setup == "invalid":
        c.CleanUp()
    elif setup == "disconnected":
        c._AppTaskConn__DisconnectUTMirror(U.eUTDone)
    elif setup == "no_fw":
        _CoreApiConnectorAP._APSetCoreApiConnector(None, None)
    elif setup == "shutdown":
        proxy.shutdown = True
    elif setup == "not_normal":
        proxy.normal = False
    elif setup == "no_board":
        proxy.available = False
    elif setup == "lcmon":
        proxy.lcmon_shutdown = True


START = [
    ("invalid", None), ("disconnected", None),
    ("no_fw", ("XWNG", None, T.eLogMsg_AppTaskConn_TID_001)),
    ("started", ("WNG", None, T.eLogMsg_AppTaskConn_TID_004)),
    ("shutdown", None),
    ("not_normal", ("WNG", None, T.eLogMsg_AppTaskConn_TID_003)),
    ("no_board", ("XWNG", None, T.eLogMsg_AppTaskConn_TID_001)),
]


def warnings_and_errors(reports):
    return [(r.log_type, r.code, r.text) for r in reports.take() if r.log_type in ("WNG", "XWNG", "ERR")]


@pytest.mark.parametrize("setup, report", START)
def test_start_refusals(conn, board, reports, setup, report):
    c, mirror, proxy = conn
    c._AppTaskConn__GetFormattedUTLabel()
    label = _label(c)
    if setup == "started":
        bound(c, S.eRunning)
        mirror.mrAliasName = "MyTask"
        label = _label(c).capitalize()
    refusal(setup, c, mirror, proxy)
    args_before = None if c._AppTaskConn__isInvalid else (c._xCard.args, c._xCard.kwargs)
    assert c._StartUTask(1, k=2) is False and board.calls == []
    got = warnings_and_errors(reports)
    if report is None:
        assert got == []
    else:
        kind, ec, tid = report
        assert [(g[0], g[2]) for g in got] == [(kind, text(tid, label))]
    if args_before is not None:
        assert (c._xCard.args, c._xCard.kwargs) == args_before


@pytest.mark.parametrize("member, answer, report", [
    ("_PcIsTaskBoardAvailable", False, ("XWNG", None, T.eLogMsg_AppTaskConn_TID_001)),
    ("_PcGetTaskBoard", None, None),
    ("_PcIsLcDelegateModeShutdown", True, None),
])
def test_start_asks_a_replaced_lifecycle_query_by_name(conn, board, reports, monkeypatch, member, answer, report):
    # The connection's class answers its lifecycle-client queries in C++ until one is replaced.
    c, mirror, proxy = conn
    label = _label(c)
    monkeypatch.setattr(C, member, lambda self: answer)
    assert c._StartUTask() is False and board.calls == []
    assert [(g[0], g[2]) for g in warnings_and_errors(reports)] == ([] if report is None else
                                                                    [(report[0], text(report[2], label))])
    monkeypatch.undo()
    assert c._StartUTask() is True and board.calls == [("start",)]


@pytest.mark.parametrize("sync", [False, True])
def test_start_hands_the_arguments_on(conn, board, sync, monkeypatch):
    c, mirror, proxy = conn
    held = []
    board.StartUTask = lambda utaskConn_, tskOpPCheck_=None: held.append(c._xCard.args) or "answer"
    if sync:
        c2, _ = new_conn(sync=True)
        c2._PcSetLcDelegate(proxy)
        c = c2
        board.StartUTask = lambda utaskConn_, tskOpPCheck_=None: held.append(c2._xCard.args) or "answer"
    assert c._StartUTask(1, 2, k=3) is True
    assert held == [(1, 2)] and c._xCard.kwargs == {"k": 3}


STOP = [
    ("invalid", None), ("disconnected", None),
    ("no_fw", ("XWNG", None, T.eLogMsg_AppTaskConn_TID_016)),
    ("no_record", ("ERR", "UE_00013", T.eLogMsg_AppTaskConn_TID_019)),
    ("shutdown", None),
    ("not_normal", ("WNG", None, T.eLogMsg_AppTaskConn_TID_018)),
    ("no_board", ("XWNG", None, T.eLogMsg_AppTaskConn_TID_016)),
]
JOIN = [
    ("invalid", None), ("disconnected", None),
    ("no_fw", ("XWNG", None, T.eLogMsg_AppTaskConn_TID_021)),
    ("no_record", ("ERR", "UE_00014", T.eLogMsg_AppTaskConn_TID_007)),
    ("shutdown", None),
    ("not_normal", ("WNG", None, T.eLogMsg_AppTaskConn_TID_022)),
    ("no_board", ("XWNG", None, T.eLogMsg_AppTaskConn_TID_021)),
    ("lcmon", ("WNG", None, T.eLogMsg_AppTaskConn_TID_023)),
]


@pytest.mark.parametrize("op, setup, report", [("stop", *r) for r in STOP] + [("cancel", *r) for r in STOP] +
                         [("join", *r) for r in JOIN])
def test_stop_and_join_refusals(conn, board, reports, op, setup, report):
    c, mirror, proxy = conn
    if setup != "no_record":
        bound(c, S.eRunning)
    label = _label(c)
    refusal(setup, c, mirror, proxy)
    call = {"stop": lambda: c._StopUTask(), "cancel": lambda: c._StopUTask(bCancel_=True),
            "join": lambda: c._JoinUTask()}[op]
    assert call() is False and [x for x in board.calls if x[0] != "terr"] == []
    got = warnings_and_errors(reports)
    if report is None:
        assert got == []
    else:
        kind, ec, tid = report
        assert got == [(kind, None if ec is None else code(ec), text(tid, label))]


@pytest.mark.parametrize("op", ["stop", "cancel", "join"])
def test_stop_and_join_with_the_real_pre_check(conn, board, reports, op):
    """A task running in another thread: the pre-check decides asynchronously and the request
    reaches the task manager; a task that has not started is ignorable (true, no request)."""
    c, mirror, proxy = conn
    assert c._UpdateUTD(FwTask(S.eRunning, real=True))
    call = {"stop": lambda: c._StopUTask(bCleanupDriver_=False), "cancel": lambda: c._StopUTask(bCancel_=True),
            "join": lambda: c._JoinUTask(250)}[op]
    assert call() is True
    made = board.calls[-1]
    if op == "join":
        assert made[0] == "join" and isinstance(made[1], _Timeout)
    else:
        assert made == ("stop", op == "cancel", op == "cancel")
    # The operation mutex is free again.
    got = []
    t = threading.Thread(target=lambda: got.append(c._StopUTask()))
    t.start()
    t.join(10)
    assert got == [True]


class DerivedCondition(_TaskCondition):
    """An engine state record of a derived class: read by name."""


@pytest.mark.parametrize("cls", [_TaskCondition, DerivedCondition])
@pytest.mark.parametrize("steps, answers", [
    ((S.ePendingStopRequest,), (True, False)),
    ((S.ePendingStopRequest, S.eProcessingStopped), (True, False)),
    ((S.ePendingCancelRequest,), (True, True)),
    ((S.eProcessingAborted,), (True, False)),
    ((S.eDone,), (False, False)),
    ((S.ePendingCancelRequest, S.eProcessingCanceled, S.eCanceled), (False, False)),
])
def test_stop_and_cancel_with_nothing_to_record(conn, board, reports, cls, steps, answers):
    """Of a task that is ending or has ended, the pre-check records no request: the stop or
    cancel answers true only when the task ends as it asks anyway (a stop: stopping, canceling
    or failing; a cancel: canceling), else it is refused with a report. The engine's state record
    is read in C++, a derived one by name."""
    c, mirror, proxy = conn
    task = FwTask(S.eRunning, real=True)
    task._tskState = cls(Owner(), _Mutex())
    for step in PATHS[S.eRunning] + steps:
        task.set(step)
        if step is S.eRunning:
            assert c._UpdateUTD(task) is True
    label = _label(c)
    got = (c._StopUTask(), c._StopUTask(bCancel_=True))
    assert got == answers and board.calls == []
    refused = [("ERR", code("UE_00013"), text(T.eLogMsg_AppTaskConn_TID_024, label))]
    assert warnings_and_errors(reports) == refused * answers.count(False)


JOIN_TIMEOUTS = [
    (None, None, None),
    (0, str(_Timeout.CreateInfiniteTimeout()), None),
    (0.0, str(_Timeout.CreateInfiniteTimeout()), None),
    (250, str(_Timeout.CreateTimeoutMS(250)), None),
    # a real number counts seconds in whole milliseconds, rounded up: also below one second
    (1.5, str(_Timeout.CreateTimeoutMS(1500)), None),
    (0.5, str(_Timeout.CreateTimeoutMS(500)), None),
    (0.0001, str(_Timeout.CreateTimeoutMS(1)), None),
    (-1, None, ("UE_00016", T.eLogMsg_AppTaskConn_TID_012, "-1")),
    # the join and its task named before the value
    (math.nan, None, ("UE_00030", T.eLogMsg_Timeout_TID_014, "nan", "call first")),
    (math.inf, None, ("UE_00030", T.eLogMsg_Timeout_TID_014, "inf", "call first")),
    (-0.5, None, ("UE_00016", T.eLogMsg_AppTaskConn_TID_012, "-0.5")),
    ("250", None, ("UE_00015", T.eLogMsg_AppTaskConn_TID_002, "str")),
    ([1], None, ("UE_00015", T.eLogMsg_AppTaskConn_TID_002, "list")),
]


@pytest.mark.parametrize("timeout, check, refused", JOIN_TIMEOUTS)
def test_join_timeout_kinds(conn, board, reports, timeout, check, refused):
    c, mirror, proxy = conn
    assert c._UpdateUTD(FwTask(S.eRunning, real=True))
    label = _label(c)
    seen = []
    board.JoinUTask = lambda utConn_, timeout_=None, tskOpPCheck_=None: seen.append((timeout_, str(timeout_))) or True
    result = c._JoinUTask(timeout)
    if refused:
        ec, tid, arg, *call_first = refused
        assert result is False and seen == []
        shown = text(tid, text(T.eMisc_Call_JoinOf, label), arg) if call_first else text(tid, arg, label)
        assert warnings_and_errors(reports) == [("ERR", code(ec), shown)]
    else:
        assert result is True and len(seen) == 1 and reports.codes() == []
        made, seen_text = seen[0]
        if check is None:
            assert made is None
        else:
            # The task manager got the timeout the number describes; the join made it and released it.
            assert seen_text == check and made.timeSpan is None and made.resolution is None


def test_join_keeps_a_callers_timeout(conn, board):
    c, mirror, proxy = conn
    assert c._UpdateUTD(FwTask(S.eRunning, real=True))
    t = _Timeout.CreateTimeoutMS(250)
    before = str(t)
    assert c._JoinUTask(t) is True and board.calls[-1] == ("join", t) and str(t) == before
    assert c._JoinUTask(t) is True and str(t) == before


# ---------------------------------------------------------------------------------------------
# Task error operations.

def test_clear_current_error(conn, board, reports):
    c, mirror, proxy = conn
    bound(c)
    board.terr = TaskError(None)
    assert c._ClearCurrentError() is True and board.terr.cleared == 0
    board.terr = TaskError(Entry())
    assert c._ClearCurrentError() is True and board.terr.cleared == 1
    board.terr = TaskError(Entry(), clear=False)
    assert c._ClearCurrentError() is False and reports.codes() == [code("VFE_00023")]
    board.terr = TaskError(Entry(), free_after=False)
    assert c._ClearCurrentError() is False and reports.codes() == [code("VFE_00023")]
    board.terr = TaskError(Entry(), driving=False)
    assert c._ClearCurrentError() is False and reports.codes() == []
    board.terr = None
    uid = mirror.mrUTaskUID
    assert c._ClearCurrentError() is False
    assert warnings_and_errors(reports) == [("WNG", None, text(T.eLogMsg_AppTaskConn_TID_029, uid))]
    board.cur = False
    board.terr = TaskError(Entry())
    assert c._ClearCurrentError() is False and board.terr.cleared == 0
    assert warnings_and_errors(reports) == [("WNG", None, text(T.eLogMsg_AppTaskConn_TID_029, uid))]


@pytest.mark.parametrize("fatal, ec, fn, args", [
    (False, None, "_XSetError", ("msg",)),
    (True, None, "_XSetFatalError", ("msg",)),
    (False, 0, "_XSetErrorEC", ("msg", 0)),
    (True, 77, "_XSetFatalErrorEC", ("msg", 77)),
])
def test_set_task_error(conn, board, reports, monkeypatch, fatal, ec, fn, args):
    from redovurava._qrte._duv.fwssys.fwmt.api import xlogfrontbase
    c, mirror, proxy = conn
    calls = []
    for name in ("_XSetError", "_XSetFatalError", "_XSetErrorEC", "_XSetFatalErrorEC"):
        monkeypatch.setattr(xlogfrontbase, name, lambda *a, _n=name: calls.append((_n, a)))
    assert c._SetTaskError(fatal, "msg", ec) is None and calls == [(fn, args)]
    board.cur = False
    assert c._SetTaskError(fatal, "msg", errCode_=ec) is None and calls == [(fn, args)]
    tid = T.eLogMsg_AppTaskConn_TID_033 if fatal else T.eLogMsg_AppTaskConn_TID_032
    assert warnings_and_errors(reports) == [("WNG", None, text(tid, mirror.mrUTaskUID))]


@pytest.mark.parametrize("setup", ["disconnected", "no_fw", "not_normal", "no_board", "shutdown"])
def test_error_operations_refuse_silently(conn, board, reports, setup, monkeypatch):
    from redovurava._qrte._duv.fwssys.fwmt.api import xlogfrontbase
    c, mirror, proxy = conn
    bound(c)
    board.terr = TaskError(Entry())
    refusal(setup, c, mirror, proxy)
    monkeypatch.setattr(xlogfrontbase, "_XSetError", lambda *a: pytest.fail("called"))
    assert c._ClearCurrentError() is False and c._SetTaskError(False, "m") is None
    assert board.terr.cleared == 0 and warnings_and_errors(reports) == [] and reports.codes() == []


# ---------------------------------------------------------------------------------------------
# Message operations.

@pytest.mark.parametrize("ut, sends, triggers", [
    (U.eUTPendingRun, True, False), (U.eUTRunning, True, True), (U.eUTDone, True, False),
    (U.eUTCanceled, True, False), (U.eUTFailed, True, False), (U.eUTStopping, True, True),
    (U.eUTCanceling, True, False), (U.eUTAborting, False, False),
])
def test_message_operations_by_state(conn, reports, ut, sends, triggers):
    c, mirror, proxy = conn
    op = Operator(answer="sent", count=4)
    task = FwTask(S.eRunning, op=op)
    assert c._UpdateUTD(task)
    task.set(SIDS[ut])
    c._UpdateUTD(task)
    m = Msg()
    # A terminated task's update has disconnected the application task: nothing more is sent.
    sends = sends and not ut.isUtTerminated
    assert c._SendXMsg(m) == ("sent" if sends else False) and op.sent == ([m] if sends else [])
    expect = False if ut.isUtTerminated else 4 if triggers else -1
    res = c._TriggerQueueProcessing(True)
    assert res == expect and type(res) is type(expect) and op.passes == ([True] if triggers else [])
    assert reports.codes() == []


@pytest.mark.parametrize("state, sent", [(S.eRunning, True), (S.eProcessingAborted, False)], ids=["running", "aborting"])
def test_send_reads_the_task_after_a_mode_asked_by_name(conn, reports, monkeypatch, state, sent):
    """A lifecycle proxy answered by name may change the connection while it is asked: the send
    goes by the task's state as it is after the answer (an aborting task sends nothing)."""
    c, mirror, proxy = conn
    op = Operator()
    task = bound(c, op=op)

    def normal():
        task.set(state)
        c._UpdateUTD(task)
        return True

    monkeypatch.setattr(proxy, "_PxyIsLcDelegateModeNormal", normal)
    m = Msg()
    assert c._SendXMsg(m) is sent and op.sent == ([m] if sent else []) and reports.codes() == []


class HeldState(State):
    """A task state whose first read of the id (the record's update) tells `held` and waits for
    `go`, then answers `sid`."""

    def __init__(self, sid, held, go):
        super().__init__(sid)
        self.held, self.go = held, go

    def _GetStateID(self):
        if not self.held.is_set():
            self.held.set()
            assert self.go.wait(10)
        return self.sid


def test_send_during_a_record_updates_replaced_state_query(conn, reports):
    """A record update asks a replaced state query before it takes __md: a send meanwhile, on
    another thread, answers by the record as it stands (the task running: sent); a send after the
    update goes by the state it leaves (an aborting task sends nothing)."""
    c, mirror, proxy = conn
    op = Operator()
    task = bound(c, op=op)
    m, during = Msg(), Msg()
    assert c._SendXMsg(m) is True and op.sent == [m]
    held, go, sent = threading.Event(), threading.Event(), []
    task._tskState = HeldState(S.eProcessingAborted, held, go)
    updater = threading.Thread(target=c._UpdateUTD, args=(task,))
    updater.start()
    try:
        assert held.wait(10)
        sender = threading.Thread(target=lambda: sent.append(c._SendXMsg(during)))
        sender.start()
        sender.join(10)
        assert not sender.is_alive() and sent == [True]
    finally:
        go.set()
        updater.join(10)
    assert not updater.is_alive()
    assert c._SendXMsg(Msg()) is False and op.sent == [m, during] and reports.codes() == []


def answer_on_another_thread(call, limit=5.0):
    """`call()` made on a new thread, its answer waited for within `limit` seconds; `NO_ANSWER`
    when none came (the thread waits for a lock the calling thread holds)."""
    answer, done = [], threading.Event()

    def run():
        try:
            answer.append(call())
        finally:
            done.set()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    if not done.wait(limit):
        return NO_ANSWER
    t.join(limit)
    return answer[0] if answer else NO_ANSWER


NO_ANSWER = object()


class AskingBadge(Badge):
    """A badge whose task name, read when the record is filled, first runs `ask()`."""
    dtaskName = property(lambda s: s.ask() or s.name)


class AskingState(State):
    """A task state whose first id query runs `ask()`."""

    def _GetStateID(self):
        self.ask()
        return self.sid


# Each case: the member replaced, what it replaces it on, and the connection's call that asks it.
ASKED_MEMBERS = {
    "task state's id query": "update",
    "badge's task name": "first update",
    "mirror's state update": "update",
    "lifecycle proxy's mode query": "disconnect",
}
PUBLIC_CALLS = {
    "send": lambda c: c._SendXMsg(Msg()),
    "state query": lambda c: c._isRunning,
    "stop": lambda c: c._StopUTask(),
}


@pytest.mark.parametrize("call", list(PUBLIC_CALLS))
@pytest.mark.parametrize("member", list(ASKED_MEMBERS))
def test_a_replaced_member_gets_the_answer_of_a_call_on_another_thread(conn, board, reports, monkeypatch, member,
                                                                       call):
    """A replaced member that the connection asks (the record update's, the disconnect's) makes
    a public call of the same connection on another thread and waits for its answer: it gets one,
    as no lock of the connection is held while the member runs."""
    c, mirror, proxy = conn
    answers, asked = [], threading.Event()

    def ask():
        if not asked.is_set():  # (asked once: the call on the other thread may ask the member too)
            asked.set()
            answers.append(answer_on_another_thread(lambda: PUBLIC_CALLS[call](c)))

    task = FwTask(S.eRunning)
    if member == "badge's task name":
        task.taskEmblem = AskingBadge()
        task.taskEmblem.ask = ask
    else:
        assert c._UpdateUTD(task) is True
    if member == "task state's id query":
        task._tskState = AskingState(S.eRunning)
        task._tskState.ask = ask
    elif member == "mirror's state update":
        own = _UTaskMirror._MrUpdateTaskCondition
        monkeypatch.setattr(_UTaskMirror, "_MrUpdateTaskCondition",
                            lambda self, *a, **k: ask() or own(self, *a, **k))
        task.set(S.eRunning)
    elif member == "lifecycle proxy's mode query":
        monkeypatch.setattr(proxy, "_PxyIsLcDelegateModeNormal", lambda: ask() or True)
    if ASKED_MEMBERS[member] == "disconnect":
        c._DisconnectUTask()
    else:
        assert c._UpdateUTD(task) is True
    assert len(answers) == 1 and answers[0] is not NO_ANSWER


def test_message_operations_refusals(conn, reports):
    c, mirror, proxy = conn
    label = _label(c)
    assert c._SendXMsg(Msg()) is False and c._TriggerQueueProcessing(False) == -1
    assert warnings_and_errors(reports) == [
        ("ERR", code("UE_00178"), text(T.eLogMsg_AppTaskConn_TID_030, label)),
        ("XWNG", None, text(T.eLogMsg_AppTaskConn_TID_031, label))]
    op = Operator(answer=False)
    task = FwTask(S.eRunning, op=op)
    c._UpdateUTD(task)
    assert c._SendXMsg(Msg()) is False and len(op.sent) == 1 and reports.codes() == []
    proxy.normal = False
    res = c._TriggerQueueProcessing(False)
    assert c._SendXMsg(Msg()) is False and res is False and res == 0 and reports.take() == []
    proxy.normal = True
    c._DisconnectUTask()
    res = c._TriggerQueueProcessing(False)
    assert c._SendXMsg(Msg()) is False and res is False and reports.take() == []


@pytest.mark.parametrize("sub", [False, True], ids=["engine message", "Python subclass"])
@pytest.mark.parametrize("internal", [False, True], ids=["external", "internal"])
def test_thread_driven_task_reads_the_kind_of_an_api_message(conn, reports, monkeypatch, sub, internal):
    """A task without a message queue refuses an internal API message, reported, and hands any
    other on, whether the message's kind is read in C++ or by name."""
    c, mirror, proxy = conn
    op = Operator()
    c._UpdateUTD(FwTask(S.eRunning, xtask=False, op=op))
    m = apimsgkit.message(monkeypatch, apimsgkit.Sub if sub else _XMsgCoreImpl, internal)
    assert m.isInternalMsg is internal
    reports.take()
    assert c._SendXMsg(m) is (not internal)
    assert op.sent == ([] if internal else [m]) and reports.codes() == ([code("VFE_00942")] if internal else [])


def test_message_operations_of_a_thread_driven_task(conn, reports, monkeypatch):
    c, mirror, proxy = conn
    op = Operator()
    c._UpdateUTD(FwTask(S.eRunning, xtask=False, op=op))
    assert c._SendXMsg(Msg(internal=True)) is False and reports.codes() == [code("VFE_00942")]
    m = Msg()
    assert c._SendXMsg(m) is True and op.sent == [m]
    assert c._TriggerQueueProcessing(True) == -1 and reports.codes() == [code("VFE_00027")]


@pytest.mark.parametrize("member", ["_MrUpdateTaskID", "_MrUpdateTaskCondition"])
@pytest.mark.parametrize("where", ["own", "subclass", "patch"])
def test_the_record_update_writes_the_mirror_in_cpp_and_a_replaced_step_by_name(
        where, member, api, board, monkeypatch):
    """The update writes the mirror's task id and state in C++ while the mirror keeps its class's
    own steps; a step replaced on a subclass or the class is called by name, with the same mirror."""
    seen = []
    own = getattr(_UTaskMirror, member)

    def noted(self, *args, **kwargs):
        seen.append(args)
        return own(self, *args, **kwargs)

    cls = _UTaskMirror
    if where == "subclass":
        cls = type("Mirror", (_UTaskMirror,), {member: noted})
    elif where == "patch":
        monkeypatch.setattr(_UTaskMirror, member, noted)
    mirror = cls(Agent(), None, "Worker")
    c = C(mirror, config(False, False))
    c._PcSetLcDelegate(Proxy(board))
    try:
        task = FwTask(S.ePendingRun, uid=21, name="fw")
        assert c._UpdateUTD(task) is True
        task.set(S.eRunning)
        assert c._UpdateUTD(task) is True
        assert mirror.mrUTaskUID == 21 and mirror.mrUTaskName == "fw" and mirror._mrUTaskXState is U.eUTRunning
        expect = [(21, "fw")] if member == "_MrUpdateTaskID" else [(U.eUTPendingRun,), (U.eUTRunning,)]
        assert seen == ([] if where == "own" else expect)
    finally:
        c.CleanUp()
