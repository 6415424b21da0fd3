"""Message API manager: the state gate, the request validation with its reports in order, the
label and cluster check, payloads, the building of the message and the hand-over."""
import enum
import threading
import types

import pytest

import helpers
import quarvex
from rvtest import sync_probe
from redovurava._qrte._duv.fwssys.assys import ssyscommons as S
from redovurava._qrte._duv.fwssys.assys.ifs.ifdispenvoy import _IDispAgent
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IXTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc import _HCLZ
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _SerDes
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl import xmsgchiefimpl as K
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
from redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog import _DispatchRegistry as Reg, _MsgClusterMap as CM
from redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve import _DispatchFilter
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage import _CoreMessage
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel as CH, \
    _EMessageCluster as C, _EMessagePeer as P, _EMessageType as T
from redovurava._qrte._rfwg.gwimpl import _HMCP

X = quarvex.EXmsgPredefinedID
MIN = int(X.MinUserDefinedID)
CHIEF = K._XMsgChiefImpl
SND, RCV, MAIN = 600001, 600002, 600003
LBL, CLR = MIN + 10, MIN + 20


def code(*names):
    return [helpers.code(n) for n in names]


class Task(_IXTask):
    """A public task object as the manager reads it."""

    def __init__(self, uid, ext=True, internal=False, running=True):
        super().__init__()
        self.uid, self.running, self.stopping, self.canceling = uid, running, False, False
        self.cfg = types.SimpleNamespace(isExternalQueueEnabled=ext, isInternalQueueEnabled=internal)
        self.detached, self.error = False, None

    isAttachedToFW = True
    taskUID = property(lambda s: s.uid)
    taskConfig = property(lambda s: s.cfg)
    isDetachedFromFW = property(lambda s: s.detached)
    isRunning = property(lambda s: s.running)
    isStopping = property(lambda s: s.stopping)
    isCanceling = property(lambda s: s.canceling() if callable(s.canceling) else s.canceling)
    currentError = property(lambda s: s.error)


class Conn:
    """The API connector: the lifecycle's error state and the public task objects."""

    def __init__(self, tasks):
        self.tasks, self.error_free, self.cur = tasks, True, tasks[SND]

    def _IsLcErrorFree(self):
        return self.error_free

    def _GetCurXTask(self, bRcTask_=False):
        return self.cur

    def _GetXTask(self, xtUID_=0):
        return self.tasks.get(xtUID_)


def emblem(uid):
    return types.SimpleNamespace(isValid=True, dtaskUID=uid, isSupportingInternalQueue=True,
                                 isSupportingExternalQueue=True)


class Board:
    """The task manager the framework header asks for emblems."""

    def __init__(self):
        self.missing, self.asked = set(), []

    def GetCurTaskEmblem(self):
        return emblem(SND)

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return None if int(taskID_) in self.missing else emblem(int(taskID_))

    def GetTask(self, taskID_, bDoWarn_=True):
        self.asked.append(taskID_)
        return None


class HandOver:
    """Stands in for the sending task's hand-over: records the messages (their byte form, as
    the dispatcher makes it) and answers `answer`."""
    answer = True
    calls = []

    @staticmethod
    def _SendXMsg(tx_, xmsg_):
        HandOver.calls.append((tx_, xmsg_, xmsg_.isValid, _SerDes.SerializeObject(xmsg_)))
        return HandOver.answer


@pytest.fixture
def env():
    tasks = {SND: Task(SND), RCV: Task(RCV), MAIN: Task(MAIN)}
    conn, board, register = Conn(tasks), Board(), _HCLZ()
    before_rs = S._HMDivCF()
    S._SSysCommons._HMDivCG(register)
    _TaskManager._theTMgrImpl = board
    AP._APSetCoreApiConnector(conn, _PyRLock())
    previous = K._SetAppTaskClass(HandOver)
    HandOver.answer, HandOver.calls = True, []
    CM._DepInjection(_EDepInjCmd.eDeInject)
    yield types.SimpleNamespace(tasks=tasks, conn=conn, board=board, register=register, calls=HandOver.calls)
    CM._DepInjection(_EDepInjCmd.eDeInject)
    K._SetAppTaskClass(previous)
    AP._APSetCoreApiConnector(None, None)
    _TaskManager._theTMgrImpl = None
    S._SSysCommons._HMDivCG(before_rs)
    S._SSysCommons._SetMainXTask(None)


def proc(**kw):
    return CHIEF._XMsgChiefImpl__ProcSendRequest(**kw)


def received(env, i=-1):
    """The message of hand-over `i` as a receiver rebuilds it."""
    return _SerDes.DeserializeData(env.calls[i][3])


def gated(env, how):
    if how == "no connector":
        AP._APSetCoreApiConnector(None, None)
    elif how == "lifecycle failure":
        env.conn.error_free = False
    elif how == "services state machine":
        env.register._HMLZBC(bFwssmEnabled_=True)
    else:
        env.register._HMLZBC(bCsdsEnabled_=True)


@pytest.mark.parametrize("how", ["no connector", "lifecycle failure", "services state machine", "shutdown"])
def test_state_gate_refuses_silently(env, reports, how):
    gated(env, how)
    assert CHIEF._SendXMsg(RCV, LBL, CLR) == 0 and CHIEF._BroadcastXMsg(LBL, CLR) == 0
    assert proc(lblID_=LBL, clrID_=CLR, rcvID_=RCV) == (None, None)
    assert reports.take() == [] and env.calls == []


def test_messaging_disabled_in_a_child():
    out = helpers.run_snippet("""
        import quarvex
        from rvtest import report_tap
        from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig
        from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgchiefimpl import _XMsgChiefImpl as K
        log = report_tap.start()
        # enabled: refused by the framework's state gate, silently; the policy set next is seen
        # by the next send
        print("enabled", K._SendXMsg(600002, 11), len(log))
        _CoreRteConfig._ConfigureRtePolicy(quarvex.ERtePolicyID.eDisableSubSystemMessaging)
        print(K._SendXMsg(600002, 11), K._BroadcastXMsg(11), K._SendXMsg(quarvex.EXmsgPredefinedID.Broadcast, 11),
              [r[1].toSInt for r in log])
        """, pythonpath=helpers.PKG_ROOT + ":" + helpers.TEST_PKG_ROOT)
    assert "enabled 0 0" in out.splitlines()
    assert out.splitlines()[-1].split(maxsplit=3) == ["0", "0", "0", f"[{helpers.code('UE_00241')}]"]


def test_internal_request_and_foreign_caller(env, reports):
    assert proc(lblID_=LBL, rcvID_=SND, bInternal_=True) == (None, None) and reports.take() == []
    env.conn.cur = None
    assert CHIEF._SendXMsg(RCV, LBL) == 0
    [r] = reports.take()
    assert r.log_type == "WNG" and "no task of the framework" in r.text


def detached_task():
    t = Task(RCV)
    t.detached = True
    return t


# (receiver, label, cluster, payload), the codes reported: the first refusal wins, in this order
REFUSALS = [
    ((X.DontCare, LBL, CLR, None), code("UE_00195")),
    ((X.MainTask, LBL, CLR, None), code("UE_00197")),
    ((detached_task(), LBL, CLR, None), code("UE_00198")),
    (("600002", LBL, CLR, None), code("UE_00199")),
    ((0, LBL, CLR, None), code("UE_00200")),
    ((SND, LBL, CLR, None), code("UE_00200")),
    ((int(str(SND)), LBL, CLR, None), code("UE_00200")),  # the sender's id as another object
    ((type("Id", (int,), {})(SND), LBL, CLR, None), code("UE_00200")),
    ((1500, LBL, CLR, None), code("UE_00202")),
    # the application tasks' range: its bounds, other integer objects, values beyond 64 bits
    ((501000, LBL, CLR, None), code("UE_00202")),
    ((501001, LBL, CLR, None), code("UE_00203")),
    ((True, LBL, CLR, None), code("UE_00202")),
    ((type("Id", (int,), {})(1500), LBL, CLR, None), code("UE_00202")),
    ((type("Id", (int,), {})(600099), LBL, CLR, None), code("UE_00203")),
    ((2**70, LBL, CLR, None), code("UE_00203")),
    ((-2**70, LBL, CLR, None), code("UE_00202")),
    ((600099, LBL, CLR, None), code("UE_00203")),
    ((RCV, MIN - 1, CLR, None), code("UE_00208")),
    ((RCV, LBL, "c", None), code("UE_00208")),
    ((RCV, LBL, P.ePDontCare, None), code("UE_00208")),
    ((RCV, LBL, CLR, [1, 2]), code("UE_00155")),
    ((RCV, LBL, CLR, 7), code("UE_00155")),
    (("x", MIN - 1, CLR, [1]), code("UE_00199")),  # a bad receiver and label: only the receiver
    ((RCV, MIN - 1, CLR, [1]), code("UE_00208")),  # a bad label and payload: only the label
]


@pytest.mark.parametrize("req, codes", REFUSALS)
def test_refusals(env, reports, req, codes):
    before = _CoreMessage._GetNextUniqueNr()
    rcv, lbl, clr, pld = req
    assert CHIEF._SendXMsg(rcv, lbl, clr, pld) == 0
    assert reports.codes() == codes and env.calls == []
    assert _CoreMessage._GetNextUniqueNr() == before + 1  # no number drawn


def test_receiver_states(env, reports):
    rcv = env.tasks[RCV]
    rcv.running = False
    assert CHIEF._SendXMsg(RCV, LBL) == 0 and reports.codes() == code("UE_00205")
    rcv.stopping = True
    assert CHIEF._SendXMsg(RCV, LBL) != 0
    rcv.stopping, rcv.canceling = False, True
    assert CHIEF._SendXMsg(RCV, LBL) != 0
    # not running while the coordinated shutdown begins: refused without a report
    rcv.canceling = lambda: env.register._HMLZBC(bCsdsEnabled_=True) and False
    assert CHIEF._SendXMsg(RCV, LBL) == 0 and reports.codes() == []
    S._SSysCommons._HMDivCG(_HCLZ())  # a register of a framework running again
    rcv.canceling, rcv.cfg.isExternalQueueEnabled = False, False
    rcv.running = True
    assert CHIEF._SendXMsg(RCV, LBL) == 0 and reports.codes() == code("UE_00206")


class CustomPayload(quarvex.IPayload):
    isValidPayload = True
    isMarshalingRequired = True
    isCustomMarshalingRequired = True
    numParameters = 1


def test_payload_refusals(env, reports):
    p = _HMCP(cont_={"a": 1})
    p.DetachContainer()
    assert CHIEF._SendXMsg(RCV, LBL, CLR, p) == 0 and reports.codes() == code("UE_00157")
    assert CHIEF._SendXMsg(RCV, LBL, CLR, CustomPayload()) == 0 and reports.codes() == code("UE_00156")


@pytest.mark.parametrize("pld", [{}, "empty"])
def test_empty_payload_goes_without(env, reports, pld):
    pld = _HMCP(cont_={}) if pld == "empty" else pld
    uid = CHIEF._SendXMsg(RCV, LBL, CLR, pld)
    assert uid > 0 and received(env).payload is None
    [r] = reports.take()
    assert r.log_type == "WNG" and "Empty payload" in r.text


def test_refusal_texts_carry_the_request_values(env, reports):
    CHIEF._BroadcastXMsg(MIN - 1, CLR)
    [r] = reports.take()
    assert r.code == helpers.code("UE_00207")
    assert r.text == "Message refused: Invalid broadcast label or cluster: request ({}, {}, {}, Broadcast, {}).".format(
        MIN - 1, CLR, SND, MIN)


class _Plain(enum.Enum):
    A = 1


@pytest.mark.parametrize("lbl, clr, shown", [
    ("5", CLR, f"'5', {CLR}"),  # a text is not shown as the integer it spells
    (LBL, _Plain.A, f"{LBL}, <_Plain.A: 1>"),  # a member with its class and value, not its bare name
    (P.ePDontCare, CLR, f"{P.ePDontCare!r}, {CLR}"),
])
def test_refused_label_or_cluster_is_shown_as_given(env, reports, lbl, clr, shown):
    assert CHIEF._SendXMsg(RCV, lbl, clr) == 0
    [r] = reports.take()
    assert r.code == helpers.code("UE_00208")
    assert f"request ({shown}, {SND}, {RCV}, {MIN})." in r.text, r.text


def test_send_builds_and_hands_over(env, reports):
    d = {"a": 1, "b": [2]}
    uid = CHIEF._SendXMsg(RCV, LBL, payload_=d)
    [(tx, msg, valid, _)] = env.calls
    assert uid > 0 and tx is env.tasks[SND] and valid and type(msg) is _XMsgCoreImpl
    assert not msg.isValid  # cleaned up once handed over
    r = received(env)
    h = r.header
    assert (r.uniqueID, h.senderID, h.receiverID, h.labelID, h.clusterID) == (uid, SND, RCV, LBL, X.DontCare)
    assert r.payload.GetParameter("a") == 1 and r.payload.numParameters == 2
    assert d == {"a": 1, "b": [2]} and reports.take() == []
    assert CHIEF._SendXMsg(RCV, LBL) > uid  # numbers increase


class AppIds(__import__("enum").IntEnum):
    eRcv = RCV


class RcTask(quarvex.IRCTask):
    taskUID = RCV


@pytest.mark.parametrize("rcv", [lambda env: env.tasks[RCV], lambda env: AppIds.eRcv, lambda env: RcTask(),
                                 lambda env: X.MainTask])
def test_receiver_forms(env, rcv):
    S._SSysCommons._SetMainXTask(env.tasks[RCV])
    assert CHIEF._SendXMsg(rcv(env), LBL) > 0
    assert received(env).header.receiverID == RCV


def test_receiver_id_asks_a_replaced_class_test(env, monkeypatch):
    """A plain receiver id is no IRCTask without asking while the interface's metaclass keeps the
    host's class test; a class test of its own is asked, and its answer counts."""
    meta = type(quarvex.IRCTask)
    asked = []

    def test(cls, o):
        if cls is quarvex.IRCTask and type(o) is int:
            asked.append(o)
            return o == 4242
        return type.__instancecheck__(cls, o)

    assert CHIEF._SendXMsg(RCV, LBL) > 0 and received(env).header.receiverID == RCV
    monkeypatch.setattr(meta, "__instancecheck__", test, raising=False)
    assert CHIEF._SendXMsg(RCV, LBL) > 0 and received(env).header.receiverID == RCV and asked == [RCV]
    with pytest.raises(AttributeError):  # an integer taken for an IRCTask has no taskUID
        CHIEF._SendXMsg(4242, LBL)


def test_dictionary_payload_asks_a_replaced_class_test(env, monkeypatch):
    """A dictionary payload is no IXPayload without asking while the interface's metaclass keeps
    the host's class test; a class test of its own is asked, and its answer counts."""
    meta = type(quarvex.IXPayload)
    asked = []

    def test(cls, o):
        if cls is quarvex.IXPayload and type(o) is dict:
            asked.append(o)
            return o.get("as") == "xpayload"
        return type.__instancecheck__(cls, o)

    assert CHIEF._SendXMsg(RCV, LBL, payload_={"a": 1}) > 0 and received(env).payload.GetParameter("a") == 1
    monkeypatch.setattr(meta, "__instancecheck__", test, raising=False)
    assert CHIEF._SendXMsg(RCV, LBL, payload_={"a": 2}) > 0 and received(env).payload.GetParameter("a") == 2
    assert asked == [{"a": 2}]
    with pytest.raises(AttributeError):  # a dictionary taken for an IXPayload has no isValidPayload
        CHIEF._SendXMsg(RCV, LBL, payload_={"as": "xpayload"})


def test_broadcast(env, reports):
    uid = CHIEF._BroadcastXMsg(LBL, CLR, {"k": "v"})
    h = received(env).header
    assert uid > 0 and h.isBroadcastMsg and h.receiverID is P.ePXTaskBroadcast and h.senderID == SND
    assert CHIEF._SendXMsg(X.Broadcast, LBL, CLR) > uid and received(env).header.isXTaskBroadcastMsg
    assert CHIEF._BroadcastXMsg(X.DontCare, CLR) == 0 and reports.codes() == code("UE_00207")
    HandOver.answer = False
    assert CHIEF._SendXMsg(X.Broadcast, LBL) == 0 and reports.codes() == code("UE_00193")


@pytest.mark.parametrize("answer, running, error, codes", [
    (False, True, None, code("UE_00192")),
    (False, False, None, []),
    (False, True, "an error", []),
    (None, True, None, []),
    (0, True, None, code("UE_00192")),
])
def test_failed_hand_over(env, reports, answer, running, error, codes):
    HandOver.answer = answer
    env.tasks[SND].running, env.tasks[SND].error = running, error
    p = _HMCP(cont_={"a": 1})
    assert CHIEF._SendXMsg(RCV, LBL, CLR, p) == 0
    [(_, msg, _, _)] = env.calls
    assert not msg.isValid and reports.codes() == codes
    assert p.isValidPayload and p.GetParameter("a") == 1  # the caller keeps a payload nobody took


def test_a_sent_payload_is_consumed(env):
    p, q = _HMCP(cont_={"a": 1}), _CorePayload({"a": 1})
    assert CHIEF._SendXMsg(RCV, LBL, CLR, p) > 0 and not p.isValidPayload
    assert CHIEF._SendXMsg(RCV, LBL, CLR, q) > 0 and q.isValidPayload  # not an application payload


@pytest.mark.parametrize("make", [dict, lambda d: _HMCP(cont_=d), _CorePayload])
def test_an_accepted_payload_is_the_one_sent(env, reports, make):
    pld = make({"a": 1, "b": [2]})
    assert CHIEF._SendXMsg(RCV, LBL, CLR, pld) > 0 and reports.take() == []
    got = received(env).payload
    assert got.numParameters == 2 and got.GetParameter("a") == 1 and got.GetParameter("b") == [2]


def test_header_refusal_draws_no_number(env, reports):
    env.board.missing.add(SND)
    before = _CoreMessage._GetNextUniqueNr()
    d = {"a": 1}
    assert CHIEF._SendXMsg(RCV, LBL, CLR, d) == 0 and d == {"a": 1}
    assert reports.codes() == code("VFE_00547", "UE_00135") and env.calls == []
    assert _CoreMessage._GetNextUniqueNr() == before + 1


@pytest.mark.parametrize("cls", [
    _XMsgHeaderImpl, _CoreMessageHeader, _XMsgCoreImpl,
], ids=["header", "framework header", "message"])
def test_a_replaced_validity_of_what_the_send_builds_is_asked(env, reports, monkeypatch, cls):
    """The send takes the validity of its header and message from their construction while their
    classes keep their own isValid; a replaced one is asked."""
    d = {"a": 1}
    monkeypatch.setattr(cls, "isValid", property(lambda s: False))
    assert CHIEF._SendXMsg(RCV, LBL, CLR, d) == 0 and env.calls == [] and d == {"a": 1}
    monkeypatch.undo()
    assert CHIEF._SendXMsg(RCV, LBL, CLR, d) > 0 and len(env.calls) == 1
    assert reports.take() == []


def test_a_reused_header_starts_as_a_new_one_under_a_replaced_flag(env, monkeypatch):
    """A send's header taken again from the cleaned-up ones starts as a new one: with the root's flag
    replaced on the class, the construction sets the flag by name and the header's own stays unset."""
    assert CHIEF._SendXMsg(RCV, LBL, CLR) > 0  # its header, cleaned up, is kept for the next send
    seen = {}
    monkeypatch.setattr(_XMsgHeaderImpl, "_bCleanedUp", property(lambda s: seen.get(id(s)),
                                                                 lambda s, v: seen.__setitem__(id(s), v)))
    assert CHIEF._SendXMsg(RCV, LBL, CLR) > 0 and list(seen.values()) == [True]  # live, then cleaned up
    monkeypatch.undo()
    assert received(env).header._bCleanedUp is None and received(env, 0).header._bCleanedUp is False


@pytest.mark.parametrize("lbl, clr, bcast, ok", [
    (X.DontCare, X.DontCare, False, True),
    (X.DontCare, X.DontCare, True, False),
    (X.DontCare, CLR, False, True),
    (X.DontCare, MIN - 1, False, False),
    (LBL, X.DontCare, True, True),
    (AppIds.eRcv, CLR, False, True),
    (MIN - 1, CLR, False, False),
    (LBL, "c", False, False),
    # the header's ids are 64-bit integers; a truth value is no id
    (2 ** 63 - 1, CLR, False, True),
    (2 ** 70, CLR, False, False),
    (LBL, 10 ** 400, False, False),
    (True, CLR, False, False),
    (LBL, True, False, False),
])
def test_label_and_cluster_check(env, lbl, clr, bcast, ok):
    dl, dc = lbl is X.DontCare, clr is X.DontCare
    assert CHIEF._XMsgChiefImpl__HelperA(lbl, clr, dl, dc, bBcast_=bcast) is ok
    registered = ok and not (dl or dc)
    assert CM.IsDefinedCluster(clr, True) is registered
    if registered:
        assert CM.IsClusterMember(int(clr), int(lbl))
        # the pair is registered by the ids' integer values, as plain ints
        assert [type(x) for x in CM.GetCluster(int(clr)).labels] == [int]


def test_racing_senders_register_a_new_pair_once(env):
    lock = CHIEF._XMsgChiefImpl__ma
    results, n = [], 6
    # The test holds the API lock from Python while it starts the senders, which the engine's
    # own paths never do: the lock order's check is suspended on this thread meanwhile.
    with sync_probe.lock_order_unchecked():
        lock.acquire()
        threads = [threading.Thread(target=lambda: results.append(CHIEF._SendXMsg(RCV, LBL + 7, CLR + 7)))
                   for _ in range(n)]
        for t in threads:
            t.start()
        try:
            while lock._waiters < n:  # every sender waits at the check-and-register
                threading.Event().wait(0.001)
            assert not CM.IsDefinedCluster(CLR + 7, True)
        finally:
            lock.release()
    for t in threads:
        t.join(10)
    assert len(results) == n and all(r > 0 for r in results) and len(set(results)) == n
    cl = CM.GetCluster(CLR + 7)
    assert cl.labels == [LBL + 7]


class Agent(_IDispAgent):
    _isOperating = True
    _isFwAgent = False
    _isXTaskAgent = True
    _agentTaskID = RCV
    _agentName = "receiver"


@pytest.mark.parametrize("flt_cluster", [CLR, C.eCDontCare])
def test_a_label_filter_finds_the_api_header(env, flt_cluster):
    """The registry reads an API header through its own queries (no framework-header shortcut)."""
    assert CHIEF._SendXMsg(RCV, LBL, CLR) > 0 and CHIEF._SendXMsg(RCV, LBL + 1, CLR) > 0
    first, second = received(env, 0).header, received(env, 1).header
    reg, agent = Reg(True), Agent()
    f = _DispatchFilter(T.eTIntraProcess, CH.eChInterTask, flt_cluster, LBL, P.ePDontCare, RCV, False)
    assert f.isValid and reg._InsertDispatchFilter(f, agent)
    [target] = reg._GetAllDispatchTargets(first)
    assert target._dispatchAgent is agent
    assert reg._GetAllDispatchTargets(second) == []


def test_the_application_tasks_hand_over(env, reports, monkeypatch):
    """_AppTask's own hand-over is called in C++; a replaced one is called by name."""
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptask import _AppTask
    K._SetAppTaskClass(None)
    assert CHIEF._SendXMsg(RCV, LBL) == 0  # its task is not found: dropped without a report
    assert env.board.asked == [SND] and reports.codes() == [] and env.calls == []
    taken = []
    monkeypatch.setattr(_AppTask, "_SendXMsg", staticmethod(lambda tx_, xmsg_: taken.append(xmsg_) or True))
    assert CHIEF._SendXMsg(RCV, LBL) > 0 and len(taken) == 1 and not taken[0].isValid
