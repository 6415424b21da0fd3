"""Dispatcher service: the singleton and its clean-up, the delivery retry map and backlog items,
message dispatch (payload modes, target fates, backlog), the backlog retry cycle, message
rebuilding and the dispatch-filter registrations. Receivers are fake dispatch agents."""
import contextlib
import json
import os
import pickle
import subprocess
import sys
import threading

import time

import pytest

from helpers import code
from lcproxykit import OperableProxy
from quarvex import EXmsgPredefinedID
from redovurava._qrte._duv.fwssys.assys import ssyscommons
from redovurava._qrte._duv.fwssys.assys.ifs.ifdispenvoy import _IDispAgent
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, runnablecore as rc, svcdisp as M
from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc import _HCLZ
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd, _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
from redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve import _DispatchFilter
from redovurava._qrte._duv.fwssys.fwmsg.msg import messagedecls as MD
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage import _CoreMessage
from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload
from redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue import _CoreQueue
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID as TID
from redovurava._qrte._rfwg.gwimplad import _XPayload
from rvtest import sync_probe

D = M._SvcDispatcher
RMap, Item = D._DeliveryRetryMap, D._DispBackLogItem
S = AS._AbsFwService
SND = 1002
A1, A2, A3 = 2001, 2002, 2003
SELF = int(ssyscommons._IsSelfExternalMessagingEnabled())  # a broadcast reaches its sender too


class Emblem:
    def __init__(self, uid):
        self.dtaskUID, self.dtaskName = uid, f"T{uid}"
        self.isValid, self.isSupportingInternalQueue, self.isSupportingExternalQueue = True, True, True
        self.hasForeignErrorListnerTaskRight = False

    def ToString(self, bCompact_=True):
        return self.dtaskName


class TaskError:
    isFatalError = isNoImpactFatalErrorByFrcLinkage = isUserError = False
    isErrorFree = True


class Task:
    """The dispatcher's driving task: running unless told otherwise."""

    def __init__(self):
        self.running, self.isValid, self.taskEmblem = True, True, Emblem(3752)  # running: a flag or an iterator
        self.ceaseTLBState, self.taskError, self.xrNumber = None, TaskError(), 0
        self._daprofile = D._SvcDispatcher__tskPrf

    isRunning = property(lambda s: next(s.running) if hasattr(s.running, "__next__") else s.running)


class Board:
    """A task manager double for message creation: every asked task exists."""

    def GetCurTaskEmblem(self):
        return Emblem(SND)

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return Emblem(int(taskID_))


class Agent(_IDispAgent):
    """A receiver: answers its pushes from `answers` (OK once they are used up), records them."""

    def __init__(self, tid, *answers, operating=True):
        super().__init__()
        self.tid, self.answers, self.operating, self.pushes = tid, list(answers), operating, []
        self.on_push = None

    _isOperating = property(lambda self: self.operating)
    _agentTaskID = property(lambda self: self.tid)
    _isFwAgent = property(lambda self: True)
    _isXTaskAgent = property(lambda self: False)

    def _PushMessage(self, msg_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None, callback_=None):
        self.pushes.append((msg_.uniqueID, msgDump_, pldDump_, bCustomPL_, customDesCB_, callback_))
        if self.on_push:
            self.on_push()
        return self.answers.pop(0) if self.answers else X.eContinueOrOK


@pytest.fixture(autouse=True)
def engine():
    """A service table with the dispatcher's id and a task manager double; afterwards no
    singleton and the runnable's published dispatcher as it was."""
    keep = (getattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl"), rc._AbsRunnable._ARBackLogItem._FwDispInst)
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[tk._EFwsID.eSvcDisp])
    _TaskManager._theTMgrImpl = Board()
    yield
    d = D._GetInstance()
    if d is not None:
        d.CleanUp()
    _TaskManager._theTMgrImpl = None
    S._ClsDepInjection(Cmd.eDeInject)
    setattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl", keep[0])
    rc._AbsRunnable._ARBackLogItem._FwDispInst = keep[1]


@pytest.fixture
def disp():
    """The running singleton."""
    d = D._GetInstance(True)
    d._RblSetTask(Task())
    return d


def flt():
    f = _DispatchFilter(MD._EMessageType.eTIntraProcess, MD._EMessageChannel.eChInterTask,
                        MD._EMessageCluster.eCDontCare, MD._EMessageLabel.eLDontCare,
                        MD._EMessagePeer.ePDontCare, MD._EMessagePeer.ePDontCare, False)
    assert f.isValid
    return f


def register(d, *agents, callback=None):
    for a in agents:
        assert d._RegisterAgentDispatchFilter(flt(), a, callback)
    return agents


def message(pl=None):
    m = _CoreMessage.CreateMessage(SND, A1)
    if pl is not None:
        m.AttachPayload(pl)
    return m


def field(d, name):
    return getattr(d, "_SvcDispatcher__" + name)


def backlog(d):
    """The backlog's items (taken out and put back in their order)."""
    q, items = field(d, "iq"), []
    while (it := q.PopNowait()) is not None:
        items.append(it)
    for it in items:
        assert q.PushNowait(it)
    return items


# ---------------------------------------------------------------------------------------
# The frame: singleton, fields, text form, clean-up


def test_names():
    assert [c.__qualname__ for c in (D, RMap, Item)] == [
        "_SvcDispatcher", "_SvcDispatcher._DeliveryRetryMap", "_SvcDispatcher._DispBackLogItem"]
    assert D.__module__ == RMap.__module__ == M.__name__ and issubclass(D, S)
    assert M._CoreQueue is _CoreQueue and M._sscommons is ssyscommons and M._AbsFwService is S
    assert (D._SvcDispatcher__IRRESP_THRESHOLD, Item._MAX_RETRY_COUNT) == (9, 3)


def test_singleton_life(reports):
    assert D._GetInstance() is None and S._GetFwsInstance(tk._EFwsID.eSvcDisp) is None
    d = D._GetInstance(True)
    prf = D._SvcDispatcher__tskPrf
    assert D._GetInstance(True) is d is D._GetInstance() and prf.isValid and D._SvcDispatcher__tskPrf is prf
    assert S._GetFwsInstance(tk._EFwsID.eSvcDisp) is d and d._fwSID is tk._EFwsID.eSvcDisp
    assert getattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl") is d and d._isSelfManagingInternalQueue
    assert type(field(d, "iq")).__name__ == "_CoreQueue" and field(d, "p") == []
    assert field(d, "iam")._DeliveryRetryMap__mr == 9 and field(d, "tr")._isTaskRegistry
    assert d._xcard.runPhaseFreqMS == 20
    second = D()
    assert reports.codes() == [code("VFE_00061")] and second._rblType is None and second.ToString() == ""
    second.CleanUp()  # a refused dispatcher leaves the singleton installed
    assert D._GetInstance() is d and S._GetFwsInstance(tk._EFwsID.eSvcDisp) is d
    d.CleanUp()
    assert D._GetInstance() is None and D._SvcDispatcher__tskPrf is None and not prf.isValid
    assert [field(d, n) for n in ("p", "ma", "md", "iq", "tr", "iam")] == [None] * 6
    assert S._GetFwsInstance(tk._EFwsID.eSvcDisp) is None and d._isInvalid
    again = D._GetInstance(True)
    assert again is not d and D._SvcDispatcher__tskPrf is not prf and reports.codes() == []


def test_text_form_and_registration_count(disp):
    plain = disp.ToString()
    assert plain.endswith(", registrations: 0") and disp._ToString(annex_="+") == plain
    assert disp._ToString(bVerbose_=True).endswith(", registrations: 0")
    register(disp, Agent(A1), Agent(A2))
    assert disp._numRegisterations == 2 and disp.ToString().endswith(", registrations: 2")
    disp._dTask.running = False
    assert disp._numRegisterations == 0


@pytest.mark.parametrize("replaced", [None, "_InsertDispatchFilter", "_EraseDispatchFilter"])
def test_registrations_reach_a_registry_member_replaced_on_its_class_by_name(disp, monkeypatch, replaced):
    """The dispatcher registers and deregisters with its registry in C++ while the registry's
    class keeps its members; one replaced on the class is called by name, with the same answers
    (a second registration of an equal filter is refused either way)."""
    from redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog import _DispatchRegistry

    calls = []
    if replaced:
        own = getattr(_DispatchRegistry, replaced)
        monkeypatch.setattr(_DispatchRegistry, replaced, lambda self, *a, **k: calls.append(replaced) or own(self, *a, **k))
    a = Agent(A1)
    assert disp._RegisterAgentDispatchFilter(flt(), a) is True and disp._numRegisterations == 1
    assert disp._RegisterAgentDispatchFilter(flt(), a) is True and disp._numRegisterations == 1
    assert disp._DeregisterAgentDispatchFilter(flt(), a) is True and disp._numRegisterations == 0
    assert disp._DeregisterAgentDispatchFilter(flt(), a) is False
    assert calls == {None: [], "_InsertDispatchFilter": [replaced] * 2, "_EraseDispatchFilter": [replaced] * 2}[replaced]


@pytest.mark.parametrize("answer", [True, False])
def test_registration_asks_a_filter_that_replaces_its_validity_by_name(disp, answer):
    """The dispatcher reads a filter's validity in C++ while its class keeps isValid; a subclass's
    own answer is asked by name and decides."""
    asked = []

    class Sub(_DispatchFilter):
        isValid = property(lambda self: asked.append("isValid") or answer)

    f = Sub(*(getattr(flt(), n) for n in ("typeID", "channelID", "clusterID", "labelID", "senderID", "receiverID")))
    assert disp._RegisterAgentDispatchFilter(f, Agent(A1)) is answer and asked == ["isValid"]
    assert disp._numRegisterations == (1 if answer else 0)


def _register_then(action):
    def run(d):
        register(d, Agent(A1))
        return action(d)
    return run


@pytest.mark.parametrize("member, step", [
    ("_InsertDispatchFilter", lambda d: d._RegisterAgentDispatchFilter(flt(), Agent(A1))),
    ("_EraseDispatchFilter", _register_then(lambda d: d._DeregisterAgentDispatchFilter(flt(), Agent(A1)))),
    ("_GetAllDispatchTargets", _register_then(lambda d: d._DispatchMessage(message()))),
    ("_regSize", _register_then(lambda d: d._numRegisterations)),
])
def test_a_registry_member_asked_by_name_runs_with_the_dispatcher_free(disp, monkeypatch, member, step):
    """A registry member replaced on its class is asked by name with no dispatcher mutex held: a
    send that it makes on another thread, and waits for, is answered (the dispatcher's API mutex
    held meanwhile would keep that send waiting until the member returned)."""
    from redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog import _DispatchRegistry

    own = getattr(_DispatchRegistry, member)
    answered, threads = [], []

    def send_elsewhere():
        if threads:  # the send made elsewhere asks the member too
            return
        done = threading.Event()
        t = threading.Thread(target=lambda: (disp._DispatchMessage(message()), done.set()))
        threads.append(t)
        t.start()
        answered.append(done.wait(5.0))

    if isinstance(own, property):
        def replaced(self):
            send_elsewhere()
            return own.fget(self)
        monkeypatch.setattr(_DispatchRegistry, member, property(replaced))
    else:
        def replaced(self, *a, **k):
            send_elsewhere()
            return own(self, *a, **k)
        monkeypatch.setattr(_DispatchRegistry, member, replaced)
    step(disp)
    for t in threads:
        t.join(10.0)
    assert answered == [True]


def test_backlog_dropped_with_the_singleton(disp, reports):
    a = Agent(A1, X.eStopOrNOK)
    register(disp, a)
    assert disp._DispatchMessage(message())
    q = field(disp, "iq")
    assert q.qsize == 1
    disp.CleanUp()
    (lost,) = reports.take()
    assert lost.code == code("UE_00152") and q.qsize == 0
    assert lost.text.startswith("1 accepted messages to task %d given up" % A1) and "stopped" in lost.text


# ---------------------------------------------------------------------------------------
# Delivery retry map and backlog items


def test_retry_map_without_mapping():
    m = RMap(3)
    assert not m._IsThresholdReached(A1) and m._UpdateMapByList([A1]) is None and m._DeliveryRetryMap__map is None
    m._RemoveTask(A1)
    assert not m._UpdateMap(None) and m._DeliveryRetryMap__map is None
    assert not m._UpdateMap(A1) and m._DeliveryRetryMap__map == {A1: 1}


def test_retry_map_warns_once_at_the_threshold(reports):
    m = RMap(9)
    assert [m._UpdateMap(A1) for _ in range(10)] == [False] * 8 + [True, True]
    texts = [r.text for r in reports.take()]
    assert len(texts) == 1 and "9" in texts[0] and str(A1) in texts[0]
    assert m._IsThresholdReached(A1) and not m._UpdateMap(A2, bWarn_=False) and reports.take() == []
    high = RMap(3, {A1: 5})
    assert high._UpdateMap(A1) and reports.take() == []


def test_retry_map_answers_the_map_as_it_is_now():
    """An id asked again is answered from the map as it is then: after the map's own updates and
    removals, after writes through its dictionary, for another object of the same value."""
    a = int(str(A1))  # the same id object asked throughout
    m = RMap(3, {a: 2})
    d = m._DeliveryRetryMap__map
    assert not m._IsThresholdReached(a) and not m._IsThresholdReached(a)
    d[a] = 3
    assert m._IsThresholdReached(a) and m._IsThresholdReached(int(str(A1)))
    m._RemoveTask(a)
    assert not m._IsThresholdReached(a)
    d[A2] = 0
    assert not m._UpdateMap(a, bWarn_=False) and not m._IsThresholdReached(a)
    assert not m._UpdateMap(a, bWarn_=False) and m._UpdateMap(a, bWarn_=False) and m._IsThresholdReached(a)
    d[a] = 0
    assert not m._IsThresholdReached(a)
    d.pop(a)
    d[a] = 7
    assert m._IsThresholdReached(a)


class ReversedGe(int):
    def __ge__(self, other):
        return not int.__ge__(self, other)


class ReversedLe(int):
    """A threshold whose reflected compare answers first (the host asks a subclass's own)."""

    def __le__(self, other):
        return not int.__le__(self, other)


@pytest.mark.parametrize("threshold, count, reached", [
    (3, 2, False), (3, 3, True), (-3, -4, False), (-3, -2, True),
    (2 ** 70, 2 ** 70 - 1, False), (2 ** 70, 2 ** 70, True), (-2 ** 70, -2 ** 70 - 1, False), (2 ** 63, 2 ** 63 - 1, False),
    (3, 2.5, False), (2.5, 3, True), (1, True, True), (3, ReversedGe(5), False),
    (ReversedLe(3), 5, False), (True, 1, True), (True, 0, False),
])
def test_retry_map_threshold_compares_as_the_host_does(threshold, count, reached):
    """The count against the threshold, whatever kinds of numbers the map was given."""
    m = RMap(threshold, {A1: count})
    assert m._IsThresholdReached(A1) is reached


@pytest.mark.parametrize("start, listed, after, result", [
    ({A1: 0, A2: 2}, [], {}, None),
    ({A1: 0, A2: 2}, [A2, A2, A3], {A2: 3}, [A2]),
    ({A1: 1, A2: 2}, [A1, A2], {A1: 2, A2: 3}, [A2]),
    ({A1: 0}, [A3], {}, None),
])
def test_retry_map_by_list(start, listed, after, result):
    m = RMap(3, dict(start))
    assert m._UpdateMapByList(listed) == result and m._DeliveryRetryMap__map == after
    m._RemoveTask(A3)
    m.CleanUp()
    assert m._DeliveryRetryMap__map is None and m._DeliveryRetryMap__mr is None


class Target:
    def __init__(self, agent):
        self._dispatchAgent = agent


def test_backlog_item_gives_targets_up():
    a1, a2 = Target(Agent(A1)), Target(Agent(A2))
    item = Item(False, 5, b"dump", [a1, a2], {A1: 0, A2: 2})
    given = [a1, a2]
    assert item._UpdateDispTargetList(given) == [a2] and given == [a1] and item._dispatchTargets is given
    assert [item._UpdateDispTargetList([a1]) for _ in range(2)] == [None, [a1]] and item._dispatchTargets is None
    twice = Item(False, 6, b"dump", [a1, Target(a1._dispatchAgent)], {A1: 2})
    both = [a1, Target(a1._dispatchAgent)]
    assert twice._UpdateDispTargetList(list(both)) == both
    assert twice._DispBackLogItem__rm._DeliveryRetryMap__map == {A1: 3}


class Msg:
    def __init__(self):
        self.calls = []

    def AttachPayload(self, payld_):
        self.calls.append(("attach", payld_))

    def CleanUp(self):
        self.calls.append("clean")


def test_backlog_item_message_and_clean_up():
    real = _CoreMessage.CreateMessage(SND, A1)
    dump = _CoreMessage.SerializeFwMsg(real)
    item = Item(False, real.uniqueID, dump, [], None)
    first = item._message
    assert first is item._message and first.uniqueID == real.uniqueID
    item.CleanUp()
    assert item._message is None and item._msgDump is None and not first.isValid
    item.CleanUp()
    shared = _CorePayload({"k": 1}, bSkipSerDes_=True)
    with_pl = Item(False, real.uniqueID, dump, [], None, pldDump_=shared, bCustomPL_=False)
    rebuilt = with_pl._message
    assert rebuilt.payload is shared
    with_pl.CleanUp()
    assert shared.isValidPayload and not rebuilt.isValid
    never = Item(False, 1, b"x", [], None)
    never.CleanUp()
    assert never._DispBackLogItem__bC is None and never._DispBackLogItem__rm is None


# ---------------------------------------------------------------------------------------
# Message rebuilding


class CustomPl(_CorePayload):
    """A payload whose class serialises it itself (switch permitting)."""

    isCustomMarshalingRequired = property(lambda self: True)

    @staticmethod
    def SerializePayload(p):
        return pickle.dumps(dict(p.GetParameters()) if hasattr(p, "GetParameters") else {"k": 1})

    @staticmethod
    def DeserializePayload(b):
        return _CorePayload(pickle.loads(b))


def fw_dump():
    m = _CoreMessage.CreateMessage(SND, A1)
    return m, _CoreMessage.SerializeFwMsg(m)


def boom(_):
    raise KeyboardInterrupt


@pytest.mark.parametrize("form, codes, payload", [
    ({}, [], None),
    ({"pldDump_": "P", "bCustomPL_": None}, [], "P"),
    ({"pldDump_": None, "bCustomPL_": True, "customDesCB_": boom}, [], None),
    ({"pldDump_": b"x", "bCustomPL_": 1, "customDesCB_": None}, ["UE_00056"], "fail"),
    ({"pldDump_": b"x", "bCustomPL_": True, "customDesCB_": boom}, ["UE_00056"], "fail"),
    ({"pldDump_": b"x", "bCustomPL_": True, "customDesCB_": lambda b: None}, ["UE_00057"], "fail"),
    ({"pldDump_": pickle.dumps({"k": 1}), "bCustomPL_": True, "customDesCB_": CustomPl.DeserializePayload}, [],
     "custom"),
])
def test_deserialize_forms(reports, form, codes, payload):
    m, dump = fw_dump()
    shared = _CorePayload({"k": 2})
    if form.get("pldDump_") == "P":
        form = dict(form, pldDump_=shared)
    out = D._DeserializeMsg(False, m.uniqueID, dump, **form)
    assert reports.codes() == [code(c) for c in codes]
    if payload == "fail":
        assert out is None
    else:
        assert out.uniqueID == m.uniqueID
        pl = out.payload
        assert {None: pl is None, "P": pl is shared, "custom": pl is not None and pl.GetParameter("k") == 1}[payload]


def test_deserialize_failures(reports):
    assert D._DeserializeMsg(True, 9, b"not a pickle") is None
    assert reports.codes() == [code("UE_00112"), code("UE_00058")]
    assert D._DeserializeMsg(1, 9, pickle.dumps(None)) is None and reports.codes() == [code("UE_00058")]
    broken = D._DeserializeMsg(False, 9, b"x", pldDump_=b"x", bCustomPL_=True, customDesCB_=lambda b: None)
    assert broken is None and reports.codes() == [code("UE_00057")]
    _, dump = fw_dump()
    assert D._DeserializeMsg(bXMsg_=0, msgUID_=9, msgDump_=dump) is not None


@pytest.mark.parametrize("form", ["API message, local dump", "pickled message"])
def test_deserialize_asks_a_replaced_deserializer(disp, monkeypatch, form):
    """While _SerDes keeps its own DeserializeData the engine restores in C++; a replacement on the
    class is called by name for the payload of a local dump and for a pickled message."""
    (a,) = register(disp, Agent(A1))
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    cls = _XMsgCoreImpl if form.startswith("API") else ApiMsg
    m = cls(43, _XMsgHeaderImpl(min_id, min_id, A1, SND), _XPayload({"v": 7}))
    assert disp._DispatchMessage(m) is True
    dump = a.pushes[0][1]
    SerDes = M._SerDes
    own = SerDes.__dict__["DeserializeData"]
    assert D._DeserializeMsg(True, 43, dump).payload.payloadContainer == {"v": 7}
    seen = []

    def replaced(data_, bTreatAsUserError_=False):
        seen.append(bTreatAsUserError_)
        return own.__func__(data_, bTreatAsUserError_)

    monkeypatch.setattr(SerDes, "DeserializeData", staticmethod(replaced))
    got = D._DeserializeMsg(True, 43, dump)
    assert type(got) is cls and got.payload.payloadContainer == {"v": 7} and seen == [True]


@pytest.mark.parametrize("first", ["payload", "AttachPayload", "pickle", "ToString", "CleanUp"])
def test_restored_payload_made_whichever_member_asks_first(disp, first):
    """A message restored from a local dump makes its payload when a member first needs it: each
    member answers as for a payload made with the message, and the payload stays the same one."""
    (a,) = register(disp, Agent(A1))
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    m = _XMsgCoreImpl(44, _XMsgHeaderImpl(min_id, min_id, A1, SND), _XPayload({"v": 8}))
    assert disp._DispatchMessage(m) is True
    got = D._DeserializeMsg(True, 44, a.pushes[0][1])
    if first == "payload":
        pl = got.payload
        assert pl.payloadContainer == {"v": 8} and got.payload is pl
    elif first == "AttachPayload":
        pl = got.AttachPayload(None)
        assert pl.payloadContainer == {"v": 8} and got.payload is None
    elif first == "pickle":
        again = pickle.loads(pickle.dumps(got))
        assert again.payload.payloadContainer == {"v": 8} and again.payload is not got.payload
        assert got.payload.payloadContainer == {"v": 8}
    elif first == "ToString":
        assert "44" in got.ToString() and got.payload.numParameters == 1
    else:
        got.CleanUp()  # the clean-up consumes the payload, made or not
        assert got.payload is None and not got.isValid


@pytest.mark.parametrize("replaced", [None, "DetachContainer"])
@pytest.mark.parametrize("read", [False, True], ids=["payload never read", "payload read"])
def test_queue_entry_clean_up_of_a_restored_message(disp, monkeypatch, replaced, read):
    """A queue entry's clean-up of a message restored from a local dump takes the payload off as for
    a payload made with the message, whether or not anything read it: a DetachContainer replaced on
    the payload's class is called by name, and the message ends cleaned up."""
    (a,) = register(disp, Agent(A1))
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    assert disp._DispatchMessage(_XMsgCoreImpl(45, _XMsgHeaderImpl(min_id, min_id, A1, SND), _XPayload({"v": 9})))
    calls = []
    if replaced:
        own = _XPayload.DetachContainer
        monkeypatch.setattr(_XPayload, "DetachContainer", lambda self: calls.append(1) or own(self))
    it = rc._AbsRunnable._ARBackLogItem(True, 45, a.pushes[0][1])
    msg = it._message
    pl = msg.payload if read else None
    it.CleanUp()
    assert calls == ([1] if replaced else []) and msg.header is None and msg.payload is None
    assert pl is None or not pl.isValidPayload


# ---------------------------------------------------------------------------------------
# Message dispatch


class ApiMsg(_XMsgCoreImpl):
    """An API message of a Python subclass: pickled whole."""


@pytest.mark.parametrize("cls", [_XMsgCoreImpl, ApiMsg], ids=["engine message", "Python subclass"])
@pytest.mark.parametrize("payload", ["none", "application", "dict subclass"])
def test_api_message_dump_gives_each_receiver_its_own_copy(disp, reports, cls, payload):
    """One dump per message; each receiver's rebuilt message has the sender's header and number, and
    a payload of its own whose parameters equal the sender's at the time of the send."""
    a, b = register(disp, Agent(A1), Agent(A2))
    box = [1, {"k": 2}]
    cont = None if payload == "none" else (dict if payload == "application" else type("Params", (dict,), {}))(box=box)
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    hdr = _XMsgHeaderImpl(min_id, min_id + 1, A1, SND)
    pl = None if cont is None else _XPayload(cont)
    m = cls(41, hdr, pl)
    assert disp._DispatchMessage(m) is True and reports.codes() == []
    box.append("after the send")
    (dump_a,), (dump_b,) = [[p[1] for p in x.pushes] for x in (a, b)]
    assert dump_a is dump_b
    got = [D._DeserializeMsg(True, 41, dump_a) for _ in range(2)]
    for g in got:
        assert type(g) is cls and g.isValid and g.uniqueID == 41 and g.header == hdr
        if cont is None:
            assert g.payload is None
        else:
            assert type(g.payload) is _XPayload and g.payload.isMarshalingRequired
            assert g.payload.payloadContainer == {"box": [1, {"k": 2}]}
            assert g.payload.payloadContainer["box"] is not box
    if cont is not None:
        assert got[0].payload.payloadContainer["box"] is not got[1].payload.payloadContainer["box"]
    assert reports.codes() == []


class SendsWhilePickled:
    """A payload value whose pickling runs application code that sends a message first."""

    def __init__(self, send):
        self.send = send

    def __reduce__(self):
        self.send()
        return (str, ("pickled",))


def test_dump_made_while_another_is_made_on_the_thread(disp, reports):
    """A payload whose pickling dispatches a message of its own: the inner dump is made in the
    middle of the outer one on the same thread, and each receiver rebuilds the message it was sent
    (its number, header and parameters)."""
    (a,) = register(disp, Agent(A1))
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    hdr_in, hdr_out = _XMsgHeaderImpl(min_id, min_id + 2, A1, SND), _XMsgHeaderImpl(min_id, min_id + 1, A1, SND)
    inner = _XMsgCoreImpl(45, hdr_in, _XPayload({"inner": "x" * 40}))
    sent = []
    value = SendsWhilePickled(lambda: sent.append(disp._DispatchMessage(inner)))
    outer = _XMsgCoreImpl(44, hdr_out, _XPayload({"v": value}))
    assert disp._DispatchMessage(outer) is True and sent == [True]
    assert [p[0] for p in a.pushes] == [45, 44]
    got = [D._DeserializeMsg(True, uid, p[1]) for uid, p in zip((45, 44), a.pushes)]
    assert [(g.uniqueID, g.header) for g in got] == [(45, hdr_in), (44, hdr_out)]
    assert [g.payload.payloadContainer for g in got] == [{"inner": "x" * 40}, {"v": "pickled"}]
    assert reports.codes() == []


def test_api_message_dump_that_does_not_rebuild_is_reported(disp, reports):
    """A dump whose parameters do not unpickle any more is reported as a message that cannot be
    rebuilt, whichever form it has."""
    (a,) = register(disp, Agent(A1))
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    m = _XMsgCoreImpl(42, _XMsgHeaderImpl(min_id, min_id, A1, SND), _XPayload({"v": Vanishing()}))
    assert disp._DispatchMessage(m) is True
    Vanishing.broken = True
    try:
        assert D._DeserializeMsg(True, 42, a.pushes[0][1]) is None
    finally:
        Vanishing.broken = False
    assert reports.codes() == [code("UE_00112"), code("UE_00058")]


class Text(str):
    """A str of a class of its own."""


def typed(d):
    """A dictionary's entries with their types, floats by their repr (so -0.0 and nan compare)."""
    return [(type(k), repr(k), type(v), repr(v)) for k, v in d.items()]


@pytest.mark.parametrize("cont", [
    {"none": None, "yes": True, "no": False, "min": -2**63, "max": 2**63 - 1, "neg0": -0.0, "nan": float("nan"),
     "inf": float("-inf"), "": "", "latin": "\xe9\xe8", "bmp": "\u20ac\u4e2d", "astral": "\U0001f600",
     "lone": "\ud800", "b": b"\x00\xff", b"key": 1.5, 7: "int key", None: "none key", True: 0, 2.5: []},
    {"plain": 1, "huge": 2**64, "neg": -2**63 - 1},
    {"tuple": (1, "a"), "list": [1]},
    {"sub": Text("x"), "n": 3},
    {},
], ids=["plain values", "ints past 64 bits", "containers", "str subclass", "empty"])
def test_api_message_parameters_arrive_as_sent(disp, reports, cont):
    """Whatever the parameters hold, each receiver's dictionary has the same entries, types and order
    as the pickle would give, a dictionary of its own; a dump cut short is reported as one that does
    not rebuild."""
    a, b = register(disp, Agent(A1), Agent(A2))
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    want = typed(pickle.loads(pickle.dumps(cont)))
    m = _XMsgCoreImpl(44, _XMsgHeaderImpl(min_id, min_id, A1, SND), _XPayload(dict(cont)))
    assert disp._DispatchMessage(m) is True and reports.codes() == []
    dump = a.pushes[0][1]
    got = [D._DeserializeMsg(True, 44, dump).payload.payloadContainer for _ in range(2)]
    assert [typed(g) for g in got] == [want, want] and got[0] is not got[1]
    assert D._DeserializeMsg(True, 44, dump[:-1]) is None
    assert reports.codes() == [code("UE_00112"), code("UE_00058")]


class Vanishing:
    """A parameter value whose unpickling fails while `broken` is set."""
    broken = False

    def __reduce__(self):
        return Vanishing._make, ()

    @staticmethod
    def _make():
        if Vanishing.broken:
            raise ValueError("gone")
        return Vanishing()


def test_dispatch_refusals(disp, reports, monkeypatch):
    assert not disp._DispatchMessage("no message") and reports.codes() == [code("VFE_00064")]
    assert not disp._DispatchMessage(message()) and reports.codes() == []  # nobody registered
    assert field(disp, "iq").qsize == 0 and field(disp, "p") == [] and field(disp, "iam")._DeliveryRetryMap__map is None
    # A dispatcher not running outside a stop is the engine's fault; at a stop (its relay engaged,
    # the shutdown under way) a send is refused quietly.
    before_rs = ssyscommons._HMDivCF()
    ssyscommons._SSysCommons._HMDivCG(_HCLZ())  # a register of a framework running
    try:
        disp._dTask.running = False
        assert not disp._DispatchMessage(message()) and reports.codes() == [code("VFE_00063")]
        disp._dTask.running = True
        disp._fwSSM._HMDrsBB(False)
        assert not disp._DispatchMessage(message()) and reports.codes() == []
    finally:
        ssyscommons._SSysCommons._HMDivCG(before_rs)
    disp._dTask.running = False
    assert not disp._DispatchMessage(message()) and reports.codes() == []  # no register: shut down


class Unmarshaled(_CorePayload):
    isMarshalingRequired = property(lambda self: False)


class TextSer(CustomPl):
    @staticmethod
    def SerializePayload(p):
        return "not bytes"


class NoSer(_CorePayload):
    isCustomMarshalingRequired = property(lambda self: True)


def exit_ser(p):
    raise SystemExit(3)


class ExitSer(CustomPl):
    SerializePayload = staticmethod(exit_ser)


@pytest.mark.parametrize("pl_cls, switch, result, codes, pushed", [
    (None, False, True, [], ("inside", None)),
    (_CorePayload, False, True, [], ("inside", None)),
    (Unmarshaled, False, True, [], ("shared", False)),
    (CustomPl, False, False, [], None),
    (CustomPl, True, True, [], ("custom", True)),
    (TextSer, True, False, ["UE_00060"], None),
    (NoSer, True, False, ["UE_00059"], None),
    (ExitSer, True, False, ["UE_00059"], None),
])
def test_payload_modes(disp, reports, monkeypatch, pl_cls, switch, result, codes, pushed):
    monkeypatch.setattr(ssyscommons, "_IsCustomPayloadSerDesEnabled", lambda: switch)
    a, b = register(disp, Agent(A1), Agent(A2))
    pl = None if pl_cls is None else pl_cls({"k": 1})
    msg = message(pl)
    assert disp._DispatchMessage(msg) is result and reports.codes() == [code(c) for c in codes]
    assert msg.payload is pl  # attached again on every way out
    if pushed is None:
        assert a.pushes == b.pushes == []
        return
    kind, flag = pushed
    (uid, dump, pld, bC, des, cb), other = a.pushes[0], b.pushes[0]
    assert uid == msg.uniqueID and bC is flag and other[1] is dump and cb is None
    inside = _CoreMessage.DeserializeFwMsg(dump).payload
    if kind == "inside":
        assert pld is None and (inside is None) is (pl is None) and des is None
    elif kind == "shared":
        assert pld is pl and other[2] is pl and inside is None
    else:
        assert inside is None and des == CustomPl.DeserializePayload and pickle.loads(pld) == {"k": 1}
        assert D._DeserializeMsg(False, uid, dump, pldDump_=pld, bCustomPL_=bC, customDesCB_=des).payload


NOK, ABORT, OK = X.eStopOrNOK, X.eAbortOrFailed, X.eContinueOrOK


@pytest.mark.parametrize("case, answers, operating, pending, count, result, codes, seed, count_after", [
    ("accepts", [OK], True, False, 3, True, [], None, None),
    ("refuses", [NOK], True, False, 0, True, [], 1, 1),
    ("refuses, not operating after", [NOK], "after", False, 0, False, ["UE_00152"], None, 1),
    ("refuses at the threshold", [NOK], True, False, 8, False, [], None, 9),
    ("refuses past the threshold", [NOK], True, False, 9, False, [], None, 10),
    ("aborts", [ABORT], True, False, 0, False, ["UE_00152"], None, 1),
    ("not operating", [], False, False, 4, False, [], None, 4),  # the registry offers it no more
    ("has backlog", [], True, True, 0, True, [], 0, None),
    ("has backlog, irresponsive", [], True, True, 9, True, [], 2, 9),
])
def test_dispatch_target_fates(disp, reports, case, answers, operating, pending, count, result, codes, seed,
                               count_after):
    agent = Agent(A1, *answers)
    register(disp, agent)
    iam = field(disp, "iam")
    if count:
        for _ in range(count):
            iam._UpdateMap(A1, bWarn_=False)
    if pending:
        field(disp, "p").append(A1)
    if operating == "after":
        agent.on_push = lambda: setattr(agent, "operating", False)
    else:
        agent.operating = operating
    reports.take()
    assert disp._DispatchMessage(message()) is result, case
    taken = reports.take()
    warned = [r.text for r in taken if r.code is None]
    assert [r.code for r in taken if r.code is not None] == [code(c) for c in codes], case
    iam_map = iam._DeliveryRetryMap__map or {}
    assert iam_map.get(A1) == count_after, case
    assert len(agent.pushes) == (0 if pending or not operating else 1), case
    items = backlog(disp)
    if seed is None:
        assert items == [], case
    else:
        assert len(items) == 1 and items[0]._DispBackLogItem__rm._DeliveryRetryMap__map == {A1: seed}, case
        assert field(disp, "p") == [A1]
    assert (len(warned) == 1) is (case == "refuses at the threshold"), case


class SameId(int):
    """An id equal to the receiver's, of a class of its own: found by its comparison."""

    def __eq__(self, other):
        return int(self) == other

    __hash__ = int.__hash__


@pytest.mark.parametrize("entries", [
    [A1], [A2, A1], [int(str(A1))], [SameId(A1)], ["x", A1], [SameId(A2), A1], [A2, int(str(A1))],
])
def test_dispatch_waits_behind_an_equal_pending_id(disp, entries):
    """A receiver whose id the pending list holds (that object, or one equal to it) gets the message
    through the backlog, behind what waits for it there; the list gains no second entry."""
    agent = Agent(A1)
    register(disp, agent)
    field(disp, "p").extend(entries)
    assert disp._DispatchMessage(message()) is True
    assert agent.pushes == [] and len(backlog(disp)) == 1
    assert field(disp, "p") == entries


@pytest.mark.parametrize("accepts", [True, False])
def test_backlog_push_replaced_on_the_queue_class(disp, monkeypatch, accepts):
    """A backlog queue whose class's PushNowait is replaced is pushed through that member: the
    message waits in the backlog when it accepts, the send is refused when it refuses."""
    pushed = []

    own_push = _CoreQueue.PushNowait

    def push(self, elem_):
        pushed.append(elem_)
        return accepts and own_push(self, elem_)

    agent = Agent(A1)
    register(disp, agent)
    field(disp, "p").append(A1)
    monkeypatch.setattr(_CoreQueue, "PushNowait", push)
    assert disp._DispatchMessage(message()) is accepts
    monkeypatch.undo()
    assert len(pushed) == 1 and agent.pushes == []
    assert len(backlog(disp)) == (1 if accepts else 0)


def test_dispatch_codes_per_fate(disp, reports):
    agents = register(disp, Agent(A1, ABORT), Agent(A2, ABORT))
    assert not disp._DispatchMessage(message())
    assert reports.codes() == [code("UE_00152")] * 2 and all(a.pushes for a in agents)
    assert field(disp, "iam")._DeliveryRetryMap__map == {A1: 1, A2: 1} and backlog(disp) == []


@pytest.mark.parametrize("replaced", [False, True], ids=["own constructors", "replaced constructors"])
def test_dispatch_first_accepts_second_refuses(disp, monkeypatch, replaced):
    """The backlog item and its retry map are made directly while their classes keep their own
    __init__, by calling the class once it is replaced: alike either way."""
    made = []
    if replaced:
        for cls in (Item, RMap):
            own = cls.__dict__["__init__"]
            monkeypatch.setattr(cls, "__init__", lambda self, *a, _own=own, _cls=cls, **k: made.append(_cls) or
                                _own(self, *a, **k))
    a, b = register(disp, Agent(A1), Agent(A2, NOK))
    assert disp._DispatchMessage(message())
    (item,) = backlog(disp)
    assert [t._dispatchAgent for t in item._dispatchTargets] == [b] and field(disp, "p") == [A2]
    assert item._DispBackLogItem__rm._DeliveryRetryMap__map == {A2: 1}
    assert item._msgUID is not None and item._pldDump is None and item._customDesCallback is None
    assert made == ([Item, RMap] if replaced else [])


@pytest.mark.parametrize("where", ["item class", "root class"])
def test_backlog_item_flag_replaced_on_a_class_is_set_through_it(disp, monkeypatch, where):
    """A new backlog item (here one made again from an item the retry cycle cleaned up) gets its
    cleaned-up flag through the member its class answers by name once that member is replaced."""
    root = next(c for c in Item.__mro__ if "_bCleanedUp" in c.__dict__)
    own = root.__dict__["_bCleanedUp"]
    written = []
    replaced = property(lambda self: own.__get__(self, type(self)),
                        lambda self, v: (type(self) is Item and written.append(v)) or own.__set__(self, v))
    register(disp, Agent(A2, NOK, X.eContinueOrOK, NOK))
    assert disp._DispatchMessage(message()) and len(backlog(disp)) == 1
    disp._RunExecutable()  # delivered: the item is cleaned up and kept for the next one
    assert backlog(disp) == [] and field(disp, "p") == []
    monkeypatch.setattr(Item if where == "item class" else root, "_bCleanedUp", replaced)
    assert disp._DispatchMessage(message())
    (item,) = backlog(disp)
    assert written == [False] and item._bCleanedUp is False and field(disp, "p") == [A2]


def fill(q):
    """Fills the queue `q`; answers what it took."""
    kept = []
    while q.PushNowait(obj := object()):
        kept.append(obj)
    return kept


def drain(q, n):
    """Takes `n` entries out of the queue `q`."""
    for _ in range(n):
        assert q.PopNowait() is not None


REFUSED_ONE = _CoreTDbEngine.GetText(TID.eLogMsg_SvcDispatcher_TID_019)
REFUSED_SEVERAL = _CoreTDbEngine.GetText(TID.eLogMsg_SvcDispatcher_TID_020)


@pytest.mark.parametrize("several", [False, True], ids=["one receiver", "several receivers"])
def test_dispatch_backlog_full_refuses_with_one_warning_per_episode(disp, reports, several):
    """With the backlog full a send is refused (for several receivers as a whole, before any
    push, so that none of them loses it): nothing is pushed or dropped, and the refusals of an
    episode are reported once, as a warning with their count, when a send to that receiver is
    accepted again; the next episode is counted anew."""
    refusing = Agent(A2, *[NOK] * 300)
    agents = register(disp, Agent(A1), refusing) if several else register(disp, refusing)
    q = field(disp, "iq")
    expected = (lambda n: REFUSED_SEVERAL.format(n)) if several else (lambda n: REFUSED_ONE.format(n, A2))
    if not several:  # its queue is full: the first send waits in the backlog
        assert disp._DispatchMessage(message()) and len(refusing.pushes) == 1
    fill(q)
    pushes = [len(a.pushes) for a in agents]
    reports.take()
    for episode, refusals in enumerate((3, 2)):
        for _ in range(refusals):
            assert not disp._DispatchMessage(message())
        assert [len(a.pushes) for a in agents] == pushes and reports.take() == []  # none per refusal
        drain(q, 1)
        assert disp._DispatchMessage(message())  # accepted again: the episode ends
        (warning,) = reports.take()
        assert warning.code is None and warning.text == expected(refusals), (episode, warning.text)
        pushes = [len(a.pushes) for a in agents]
    assert field(disp, "p") == [A2]
    if several:  # one receiver with room gets a message for it alone while the backlog is full
        assert disp._DeregisterAgentDispatchFilter(flt(), refusing)
        assert disp._DispatchMessage(message()) and reports.take() == []


def test_back_pressure_episodes_of_two_receivers_end_with_their_own_accepted_sends(disp, reports):
    """Two receivers whose sends are refused while the backlog is full: a send accepted for one of
    them ends its episode alone (the other one's stays open, with its count), and the other one's
    ends with the next send accepted for it; an episode opened again is reported again."""
    agents = {a: Agent(a, *[NOK] * 300) for a in (A1, A2)}
    for a, agent in agents.items():
        f = _DispatchFilter(MD._EMessageType.eTIntraProcess, MD._EMessageChannel.eChInterTask,
                            MD._EMessageCluster.eCDontCare, MD._EMessageLabel.eLDontCare,
                            MD._EMessagePeer.ePDontCare, a, False)
        assert disp._RegisterAgentDispatchFilter(f, agent, None)
    to = lambda a: _CoreMessage.CreateMessage(SND, a)  # noqa: E731
    q = field(disp, "iq")
    fill(q)
    reports.take()

    def refuse(*receivers):
        for a in receivers:
            assert not disp._DispatchMessage(to(a))
        assert reports.take() == []

    refuse(A1, A2, A2)
    drain(q, 1)
    assert disp._DispatchMessage(to(A1))
    assert [r.text for r in reports.take()] == [REFUSED_ONE.format(1, A1)]
    refuse(A1)  # full again: A1 opens a new episode, A2's goes on
    drain(q, 1)
    assert disp._DispatchMessage(to(A2))
    assert [r.text for r in reports.take()] == [REFUSED_ONE.format(2, A2)]
    drain(q, 1)
    assert disp._DispatchMessage(to(A2)) and reports.take() == []  # nothing open for A2
    drain(q, 1)
    assert disp._DispatchMessage(to(A1))
    assert [r.text for r in reports.take()] == [REFUSED_ONE.format(1, A1)]


def test_dispatch_refusals_left_open_are_reported_at_the_end(disp, reports):
    """An episode that no accepted send ends is reported by the dispatcher's end (and by its cycle
    once no refusal came for a while); give-ups of the same receiver keep their own report."""
    register(disp, Agent(A2, *[NOK] * 1000))
    kept = 0
    while disp._DispatchMessage(message()):  # until the backlog is full: one refusal
        kept += 1
    reports.take()
    for _ in range(4):
        assert not disp._DispatchMessage(message())
    assert disp._RunExecutable() and reports.take() == []  # the receiver refuses: the episode goes on
    disp.CleanUp()
    texts = sorted((r.text, r.code) for r in reports.take())
    assert texts == [("%d accepted messages to task %d given up: the framework stopped before their delivery."
                      % (kept, A2), code("UE_00152")), (REFUSED_ONE.format(5, A2), None)], texts


@pytest.mark.parametrize("full", [False, True])
def test_dispatch_asks_a_replaced_backlog_is_full(disp, monkeypatch, full):
    """The backlog's isFull is read in C++ while its class keeps its own; a replaced one is asked."""
    a, b = register(disp, Agent(A1), Agent(A2))
    asked = []
    monkeypatch.setattr(type(field(disp, "iq")), "isFull", property(lambda self: asked.append(self) or full))
    assert disp._DispatchMessage(message()) is not full
    assert asked == [field(disp, "iq")] and len(a.pushes) == len(b.pushes) == (0 if full else 1)


@pytest.mark.parametrize("answer", [OK, True, 2], ids=["engine command", "truth value", "int"])
def test_dispatch_stops_between_targets(disp, answer):
    """A gate closed during a push is seen before the next target, whatever form the delivered
    answer has (after the engine's own command the next target's gate is not asked again)."""
    a, b = register(disp, Agent(A1, answer), Agent(A2))
    a.on_push = lambda: setattr(disp._dTask, "running", False)
    shared = Unmarshaled({"k": 1})
    msg = message(shared)
    assert not disp._DispatchMessage(msg)
    assert len(a.pushes) == 1 and b.pushes == [] and msg.payload is shared


class EngineRbl(rc._AbsRunnable):
    """A runnable that keeps the runnable core's own members, its run waiting for `go`."""

    def __init__(self, go):
        super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=0))
        self.go = go

    def _RunExecutable(self):
        assert self.go.wait(30)
        return X.eStopOrNOK


def start_engine_tasks(tasks):
    """Starts each engine task with a lifecycle delegate that finds it operable, and waits until
    each runs."""
    for t in tasks:
        t._PcSetLcDelegate(OperableProxy())
        sem = _BinarySemaphore()
        assert t.StartTask(sem) and sem.TakeWait(_Timeout.CreateTimeoutSec(30))


class ByName(_CoreMessage):
    """A message subclass: the dispatcher asks it by name."""


def case_message(bcast, by_name):
    """A broadcast or a message to one receiver, exact or as a ByName copy (asked by name)."""
    msg = _CoreMessage.CreateMessage(SND, MD._EMessagePeer.ePGlobalBroadcast, 7001) if bcast else message()
    if by_name:
        sub = ByName.__new__(ByName)
        sub.__setstate__(msg.__reduce_ex__(5)[2])
        msg = sub
    assert msg.header.isBroadcastMsg is bcast
    return msg


@pytest.mark.parametrize("bcast, by_name", [(False, False), (True, False), (False, True), (True, True)],
                         ids=["one receiver", "broadcast", "one receiver, by name", "broadcast, by name"])
def test_dispatch_asks_a_target_again_when_its_task_ended_during_the_wait(disp, reports, bcast, by_name):
    """The registry finds an engine task's runnable operating; the task ends while the send waits
    for the dispatcher's data mutex: the target is asked again and refused, nothing is pushed.
    A receiver addressed alone is the sender's error; a broadcast's receiver ending meanwhile is
    not: the same text as a warning."""
    go = threading.Event()
    t = _CoreTask._CreateTask(rbl_=EngineRbl(go))
    t._PcSetLcDelegate(OperableProxy())
    sem = _BinarySemaphore()
    try:
        assert t.StartTask(sem) and sem.TakeWait(_Timeout.CreateTimeoutSec(30))
        register(disp, t._dxUnit)
        md = field(disp, "md")
        out = []
        msg = case_message(bcast, by_name)
        # The test holds the data mutex from Python, where the engine's own paths never run code:
        # the lock order's check is suspended on this thread meanwhile.
        with sync_probe.lock_order_unchecked():
            assert md.Take()
            th = threading.Thread(target=lambda: out.append(disp._DispatchMessage(msg)))
            th.start()
            while md._resLock._waiters < 1:  # the send waits for the mutex (bounded by the test's timeout)
                os.sched_yield()
            go.set()
            assert t.JoinTask() is True
            reports.take()
            md.Give()
        th.join(30)
        assert not th.is_alive() and out == [False]
        taken = reports.take()  # found invalid now
        assert [r.code for r in taken] == ([None] if bcast else [code("UE_00150")])
        assert taken[0].text == _CoreTDbEngine.GetText(TID.eLogMsg_SvcDispatcher_TID_005).format(msg.header)
    finally:
        go.set()
        t.CleanUp()


@pytest.mark.parametrize("road", ["engine", "push by name"])
def test_a_gate_closed_between_two_sends_to_engine_tasks_is_seen(disp, reports, road):
    """Two receivers that are runnables of engine tasks (pushed to in C++ with no second gate
    question): a send while the dispatcher's gate is closed is refused and pushes nothing, the
    send after it reopened reaches both again. With the first receiver's push replaced (asked by
    name) a gate it closes in that push is seen before the second receiver."""
    go = threading.Event()

    class QueuedRbl(EngineRbl):  # its task makes it an external queue
        def _ProcessExternalMsg(self, msg, callback=None):
            return True

    class ClosingRbl(QueuedRbl):
        def _PushMessage(self, *args, **kwargs):
            res = super()._PushMessage(*args, **kwargs)
            disp._dTask.running = not self.close
            return res

    tasks = [_CoreTask._CreateTask(rbl_=(ClosingRbl if road == "push by name" and i == 0 else QueuedRbl)(go))
             for i in range(2)]
    tasks[0]._dxUnit.close = False
    try:
        start_engine_tasks(tasks)
        register(disp, *(t._dxUnit for t in tasks))
        queued = lambda: [t._dxUnit._xqueue.qsize for t in tasks]  # noqa: E731
        assert disp._DispatchMessage(message()) and queued() == [1, 1]
        disp._dTask.running = False
        assert not disp._DispatchMessage(message()) and queued() == [1, 1]
        disp._dTask.running = True
        assert disp._DispatchMessage(message()) and queued() == [2, 2]
        if road == "push by name":
            tasks[0]._dxUnit.close = True
            assert not disp._DispatchMessage(message()) and queued() == [3, 2]
        reports.take()
    finally:
        go.set()
        for t in tasks:
            t.JoinTask()
            t.CleanUp()


@pytest.mark.parametrize("entries, waiting", [
    (lambda ids: [ids[1]], [False, True]),
    (lambda ids: [int(str(ids[0]))], [True, False]),  # equal to the first's id, another object
    (lambda ids: [ids[1] + 7], [False, False]),
    (lambda ids: [SameId(ids[1])], [False, True]),  # found by its own comparison
    (lambda ids: ["x", ids[0]], [True, False]),
    (lambda ids: [2 ** 70, ids[1]], [False, True]),
], ids=["the other's id", "an equal id", "another id", "an id asked by name", "not only ids", "a huge id"])
def test_engine_receivers_wait_only_behind_their_own_pending_messages(disp, reports, entries, waiting):
    """Two receivers that are runnables of engine tasks, with messages pending for some agents: a
    receiver whose id the pending list holds (that object, or one equal to it) gets the message
    through the backlog, the other one in its queue at once."""
    go = threading.Event()

    class QueuedRbl(EngineRbl):  # its task makes it an external queue
        def _ProcessExternalMsg(self, msg, callback=None):
            return True

    tasks = [_CoreTask._CreateTask(rbl_=QueuedRbl(go)) for _ in range(2)]
    try:
        start_engine_tasks(tasks)
        register(disp, *(t._dxUnit for t in tasks))
        ids = [t._dxUnit._agentTaskID for t in tasks]
        pending = entries(ids)
        field(disp, "p").extend(pending)
        assert disp._DispatchMessage(message()) is True
        assert [t._dxUnit._xqueue.qsize for t in tasks] == [0 if w else 1 for w in waiting]
        items = backlog(disp)
        assert len(items) == (1 if any(waiting) else 0)
        assert field(disp, "p")[:len(pending)] == pending
        reports.take()
    finally:
        go.set()
        for t in tasks:
            t.JoinTask()
            t.CleanUp()


@pytest.mark.parametrize("peer, change, reached", [
    ("global", "none", [2, 2, 2]),
    ("global", "task id replaced on the class", [1 + SELF, 2, 2]),
    ("global", "another sender", [2, 1 + SELF, 2]),
    ("global", "task ended", [0, 2, 2]),  # its queue emptied at its end
    ("application", "none", [0, 0, 0]),  # to application tasks' agents only
    ("application", "kind replaced on the class", [1, 0, 0]),
    ("application", "kind replaced on the runnable type", [1, 1, 1]),
])
def test_a_receiver_change_between_two_broadcasts_is_seen_by_the_next(disp, reports, monkeypatch, peer, change,
                                                                      reached):
    """Broadcasts to the runnables of three engine tasks (no application task's), whose matches ask
    each receiver's kind and task id in C++ while its class keeps the runnable's own: a change
    between two broadcasts to what the match asks (a receiver's `_agentTaskID` or `_isXTaskAgent`
    replaced on its class, the runnable type's isXTaskRunnable replaced, a broadcast from another
    sender, which leaves that sender out, a task's end) is seen by the second, which reports
    nothing."""
    go, ended_go = threading.Event(), threading.Event()

    class QueuedRbl(EngineRbl):  # its task makes it an external queue
        def _ProcessExternalMsg(self, msg, callback=None):
            return True

    # a class of its own per receiver: a member replaced on one reaches no other
    tasks = [_CoreTask._CreateTask(rbl_=type("Rbl", (QueuedRbl,), {})(ended_go if i == 0 else go))
             for i in range(3)]
    to = MD._EMessagePeer.ePGlobalBroadcast if peer == "global" else MD._EMessagePeer.ePXTaskBroadcast
    try:
        start_engine_tasks(tasks)
        rbls = [t._dxUnit for t in tasks]
        register(disp, *rbls)
        queued = lambda: [r._xqueue.qsize for r in rbls]  # noqa: E731
        first = 1 if peer == "global" else 0
        assert disp._DispatchMessage(_CoreMessage.CreateMessage(SND, to, 7001)) is bool(first)
        assert queued() == [first] * 3
        sender = SND
        if change == "task id replaced on the class":
            monkeypatch.setattr(type(rbls[0]), "_agentTaskID", property(lambda self: SND))
        elif change == "kind replaced on the class":
            monkeypatch.setattr(type(rbls[0]), "_isXTaskAgent", property(lambda self: True))
        elif change == "kind replaced on the runnable type":
            monkeypatch.setattr(tk._ERblType, "isXTaskRunnable", property(lambda self: True))
        elif change == "another sender":
            sender = rbls[1]._agentTaskID
        elif change == "task ended":
            ended_go.set()
            assert tasks[0].JoinTask() is True
        reports.take()
        disp._DispatchMessage(_CoreMessage.CreateMessage(sender, to, 7001))
        monkeypatch.undo()
        assert queued() == reached
        assert reports.take() == []
    finally:
        go.set()
        ended_go.set()
        for t in tasks:
            t.JoinTask()
            t.CleanUp()


@pytest.mark.parametrize("change", ["task ended", "task state replaced", "operating query replaced",
                                    "registration withdrawn"])
def test_a_receiver_change_between_two_sends_is_seen_by_the_next(disp, reports, change):
    """Sends to the runnable of an engine task, whose target the registry finds valid in C++ (an
    answer that holds while no counted state change comes): a change between two sends to what
    that answer reads (the task's end, its state object replaced from Python by that of a task
    that ended, `_isOperating` replaced on the receiver's class, the registration withdrawn) is
    seen by the next send, which pushes nothing and reports nothing."""
    go = threading.Event()

    class QueuedRbl(EngineRbl):  # its task makes it an external queue
        def _ProcessExternalMsg(self, msg, callback=None):
            return True

    t = _CoreTask._CreateTask(rbl_=QueuedRbl(go))
    ended_go = threading.Event()
    ended = _CoreTask._CreateTask(rbl_=QueuedRbl(ended_go))
    asked, own_state = [], t._tskState
    try:
        t._PcSetLcDelegate(OperableProxy())
        if change == "task state replaced":  # a task that ran and ended lends its state object
            ended._PcSetLcDelegate(OperableProxy())
            sem = _BinarySemaphore()
            assert ended.StartTask(sem) and sem.TakeWait(_Timeout.CreateTimeoutSec(30))
            ended_go.set()
            assert ended.JoinTask() is True
        sem = _BinarySemaphore()
        assert t.StartTask(sem) and sem.TakeWait(_Timeout.CreateTimeoutSec(30))
        rbl, f = t._dxUnit, flt()
        assert disp._RegisterAgentDispatchFilter(f, rbl, None)
        assert disp._DispatchMessage(message()) and disp._DispatchMessage(message())
        assert rbl._xqueue.qsize == 2
        reports.take()
        if change == "task ended":
            go.set()
            assert t.JoinTask() is True
        elif change == "task state replaced":
            t._tskState = ended._tskState
        elif change == "operating query replaced":
            QueuedRbl._isOperating = property(lambda self: asked.append(self) or False)
        else:
            assert disp._DeregisterAgentDispatchFilter(f, rbl)
        assert not disp._DispatchMessage(message())
        assert reports.take() == []
        if change != "task ended":
            assert rbl._xqueue.qsize == 2
        assert asked == ([rbl] if change == "operating query replaced" else [])
    finally:
        t._tskState = own_state
        go.set()
        t.JoinTask()
        t.CleanUp()
        ended_go.set()
        ended.JoinTask()
        ended.CleanUp()


def receiver_filter(receiver=A1, sender=MD._EMessagePeer.ePDontCare):
    f = _DispatchFilter(MD._EMessageType.eTIntraProcess, MD._EMessageChannel.eChInterTask,
                        MD._EMessageCluster.eCDontCare, MD._EMessageLabel.eLDontCare, sender, receiver, False)
    assert f.isValid
    return f


REGISTRY_CHANGES = ["second registration", "registration withdrawn", "filter cleaned up",
                    "filter constructed again", "receiver's operating query replaced",
                    "other filed agent's operating query replaced", "other receiver", "other sender",
                    "same receiver, another int object", "task ended"]


@pytest.mark.parametrize("change", REGISTRY_CHANGES)
def test_a_registry_change_between_two_api_sends_is_seen_by_the_next(disp, reports, change):
    """API messages to the runnable of an engine task registered with a filter naming its id and
    the sender's (the registry's answer for such a header, found in C++ with plain int ids, is
    taken again by the next send of a like header while nothing it read changed): a change between
    two sends to the table, a filter, an agent class's operating query, the header's ids or the
    task's state is seen by the next send as by a first one."""
    go = threading.Event()

    class QueuedRbl(EngineRbl):  # its task makes it an external queue
        def _ProcessExternalMsg(self, msg, callback=None):
            return True

    class OtherRbl(QueuedRbl):
        pass

    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    tasks = [_CoreTask._CreateTask(rbl_=cls(go)) for cls in (QueuedRbl, QueuedRbl, OtherRbl)]
    asked = []
    try:
        start_engine_tasks(tasks)
        rbl, second, other = (t._dxUnit for t in tasks)
        f = receiver_filter(sender=SND)
        assert disp._RegisterAgentDispatchFilter(f, rbl, None)
        assert disp._RegisterAgentDispatchFilter(receiver_filter(A3), other, None)  # filed, never reached

        def send(receiver=A1, sender=SND):
            return disp._DispatchMessage(_XMsgCoreImpl(41, _XMsgHeaderImpl(min_id, min_id + 1, receiver, sender),
                                                       None))

        queued = lambda: [t._dxUnit._xqueue.qsize for t in tasks[:2]]  # noqa: E731
        assert send() and send() and queued() == [2, 0]
        reports.take()
        expected, delivered = [2, 0], False
        if change == "second registration":
            assert disp._RegisterAgentDispatchFilter(receiver_filter(), second, None)
            expected, delivered = [3, 1], True
        elif change == "registration withdrawn":
            assert disp._DeregisterAgentDispatchFilter(receiver_filter(sender=SND), rbl)
        elif change == "filter cleaned up":
            f.CleanUp()
        elif change == "filter constructed again":
            f.__init__(MD._EMessageType.eTIntraProcess, MD._EMessageChannel.eChInterTask,
                       MD._EMessageCluster.eCDontCare, MD._EMessageLabel.eLDontCare, SND, A2, False)
        elif change == "receiver's operating query replaced":
            QueuedRbl._isOperating = property(lambda self: asked.append(self) or False)
        elif change == "other filed agent's operating query replaced":
            OtherRbl._isOperating = property(lambda self: asked.append(self) or True)
            expected, delivered = [3, 0], True
        elif change == "same receiver, another int object":
            expected, delivered = [3, 0], True
        elif change == "task ended":
            go.set()
            assert tasks[0].JoinTask() is True
        receiver = {"other receiver": A2, "same receiver, another int object": int(str(A1))}.get(change, A1)
        assert send(receiver, SND + 1 if change == "other sender" else SND) is delivered
        if change != "task ended":
            assert queued() == expected
        # A replaced operating query is asked of every registration's agent by the walk of them all.
        names = {id(rbl): "rbl", id(second): "second", id(other): "other"}
        assert [names[id(a)] for a in asked] == {
            "receiver's operating query replaced": ["rbl", "second", "other", "rbl", "other"],
            "other filed agent's operating query replaced": ["other", "other"]}.get(change, [])
        # The task ended after the registry's answer: its push is refused as a dead agent's.
        assert [r.code for r in reports.take()] == ([code("UE_00152")] if change == "task ended" else [])
    finally:
        for cls in (QueuedRbl, OtherRbl):
            cls.__dict__.get("_isOperating") and delattr(cls, "_isOperating")
        go.set()
        for t in tasks:
            t.JoinTask()
            t.CleanUp()


def test_a_gate_closed_by_python_code_of_the_registry_walk_is_seen_by_the_send(disp, reports):
    """A send whose registry answer is found in C++ while another filed agent's operating query,
    replaced by Python code, stops the dispatcher's task: the gate found open before that walk no
    longer stands, and the message is not pushed."""
    go = threading.Event()

    class QueuedRbl(EngineRbl):  # its task makes it an external queue
        def _ProcessExternalMsg(self, msg, callback=None):
            return True

    class OtherRbl(QueuedRbl):
        pass

    def stops_the_dispatcher(self):
        disp._dTask.running = False
        return True

    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    tasks = [_CoreTask._CreateTask(rbl_=cls(go)) for cls in (QueuedRbl, OtherRbl)]
    try:
        start_engine_tasks(tasks)
        rbl, other = (t._dxUnit for t in tasks)
        assert disp._RegisterAgentDispatchFilter(receiver_filter(sender=SND), rbl, None)
        assert disp._RegisterAgentDispatchFilter(receiver_filter(A3), other, None)  # filed, never reached

        def send():
            return disp._DispatchMessage(_XMsgCoreImpl(41, _XMsgHeaderImpl(min_id, min_id + 1, A1, SND), None))

        assert send() and send() and rbl._xqueue.qsize == 2
        OtherRbl._isOperating = property(stops_the_dispatcher)
        assert not send()
        assert rbl._xqueue.qsize == 2
        reports.take()
    finally:
        OtherRbl.__dict__.get("_isOperating") and delattr(OtherRbl, "_isOperating")
        disp._dTask.running = True
        go.set()
        for t in tasks:
            t.JoinTask()
            t.CleanUp()


@pytest.mark.parametrize("first", ["equal filter", "task's default filter"])
def test_withdrawing_one_of_an_agents_registrations_leaves_the_others_routing(disp, reports, first):
    """Three engine runnables, each registered by its task's start with the task's default filter
    and then with an equal filter of its own: withdrawing one of the two registrations of the
    second removes that card alone (True once, then False; one registration fewer) and the other
    one still reaches it, by the broadcast and by a message to its task; withdrawing the other one
    too leaves it out of the targets and of the next messages."""
    go = threading.Event()

    class QueuedRbl(EngineRbl):  # its task makes it an external queue
        def _ProcessExternalMsg(self, msg, callback=None):
            return True

    tasks = [_CoreTask._CreateTask(rbl_=QueuedRbl(go)) for _ in range(3)]
    try:
        start_engine_tasks(tasks)
        rbls = [t._dxUnit for t in tasks]
        assert disp._numRegisterations == 3  # the tasks' default filters
        register(disp, *rbls)
        assert disp._numRegisterations == 6
        reg, withdrawn = field(disp, "tr"), rbls[1]
        bcast = lambda: _CoreMessage.CreateMessage(SND, MD._EMessagePeer.ePGlobalBroadcast, 7001)  # noqa: E731
        to_withdrawn = lambda: _CoreMessage.CreateMessage(SND, withdrawn._agentTaskID, 7001)  # noqa: E731

        def agents(hdr):  # sorted: the tasks' own threads registered their default filters
            return sorted(rbls.index(t._dispatchAgent) for t in reg._GetAllDispatchTargets(hdr) or [])

        queued = lambda: [r._xqueue.qsize for r in rbls]  # noqa: E731
        filters = {"equal filter": flt,
                   "task's default filter": lambda: _DispatchFilter._CreateDefaultDispatchFilter(
                       receiverID_=withdrawn._agentTaskID)}
        second = next(k for k in filters if k != first)
        assert disp._DispatchMessage(bcast()) and disp._DispatchMessage(bcast()) and queued() == [2, 2, 2]

        assert disp._DeregisterAgentDispatchFilter(filters[first](), withdrawn) is True
        assert disp._DeregisterAgentDispatchFilter(filters[first](), withdrawn) is False
        assert disp._numRegisterations == 5
        # the equal filters name no receiver: a message to one task reaches every agent
        assert agents(bcast().header) == agents(to_withdrawn().header) == [0, 1, 2]
        assert disp._DispatchMessage(bcast()) and queued() == [3, 3, 3]
        assert disp._DispatchMessage(to_withdrawn()) and queued() == [4, 4, 4]

        assert disp._DeregisterAgentDispatchFilter(filters[second](), withdrawn) is True
        assert disp._numRegisterations == 4
        assert agents(bcast().header) == agents(to_withdrawn().header) == [0, 2]
        assert disp._DispatchMessage(bcast()) and disp._DispatchMessage(bcast()) and queued() == [6, 4, 6]
        assert disp._DispatchMessage(to_withdrawn()) and queued() == [7, 4, 7]
        assert reports.take() == []
    finally:
        go.set()
        for t in tasks:
            t.JoinTask()
            t.CleanUp()


@contextlib.contextmanager
def queued_engine_task(disp):
    """An engine task with an external queue, registered with the dispatcher: yields a maker of API
    messages to it and its queue's length; the task is joined and cleaned up afterwards."""
    go = threading.Event()

    class QueuedRbl(EngineRbl):  # its task makes it an external queue
        def _ProcessExternalMsg(self, msg, callback=None):
            return True

    t = _CoreTask._CreateTask(rbl_=QueuedRbl(go))
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    try:
        t._PcSetLcDelegate(OperableProxy())
        sem = _BinarySemaphore()
        assert t.StartTask(sem) and sem.TakeWait(_Timeout.CreateTimeoutSec(30))
        register(disp, t._dxUnit)
        yield (lambda: _XMsgCoreImpl(41, _XMsgHeaderImpl(min_id, min_id + 1, A1, SND), None),
               lambda: t._dxUnit._xqueue.qsize)
    finally:
        go.set()
        t.JoinTask()
        t.CleanUp()


@pytest.mark.parametrize("mutex", ["ma", "md"])
def test_a_gate_closed_while_a_send_waits_for_a_mutex_is_seen(disp, reports, mutex):
    """An API message to one engine task's receiver (its copy made and its target found in C++,
    so that the gate's first answer holds on to the push while nothing else ran): while the send
    waits for the registry's or the delivery's mutex, the gate closes; the send is refused and
    pushes nothing. Once the gate is open again the next send reaches the receiver."""
    with queued_engine_task(disp) as (api_message, queued):
        assert disp._DispatchMessage(api_message()) and queued() == 1
        mx = field(disp, mutex)
        assert mx.Take()
        out = []
        th = threading.Thread(target=lambda: out.append(disp._DispatchMessage(api_message())))
        th.start()
        while mx._resLock._waiters < 1:  # the send waits for the mutex (bounded by the test's timeout)
            os.sched_yield()
        disp._dTask.running = False
        mx.Give()
        th.join(30)
        assert not th.is_alive() and out == [False] and queued() == 1
        disp._dTask.running = True
        assert disp._DispatchMessage(api_message()) and queued() == 2
        reports.take()


@pytest.mark.parametrize("mutex", ["ma", "md"])
def test_a_send_after_a_mutex_of_the_dispatcher_was_cleaned_up_pushes_nothing(disp, reports, mutex):
    """API messages to one engine task's receiver (the registry's answer kept for the next like
    header, found while the registry's mutex is free): once the registry's or the delivery's mutex
    is cleaned up from Python, a send is refused and pushes nothing, with no report."""
    with queued_engine_task(disp) as (api_message, queued):
        assert disp._DispatchMessage(api_message()) and disp._DispatchMessage(api_message()) and queued() == 2
        reports.take()
        field(disp, mutex).CleanUp()
        assert not disp._DispatchMessage(api_message()) and queued() == 2
        assert reports.take() == []


def test_a_send_waits_while_another_thread_holds_the_delivery_mutexs_api_lock(disp):
    """The data mutex's own resource lock is free but another thread holds its API lock (its
    bookkeeping under way): a send's pass waits for that lock, then delivers."""
    with queued_engine_task(disp) as (api_message, queued):
        api = field(disp, "md")._apiLock
        held, release = threading.Event(), threading.Event()

        def holder():
            with api:
                held.set()
                release.wait(30.0)

        th = threading.Thread(target=holder)
        th.start()
        assert held.wait(30.0)
        out = []
        sender = threading.Thread(target=lambda: out.append(disp._DispatchMessage(api_message())))
        try:
            sender.start()
            while api._waiters < 1:  # the send waits for the lock (bounded by the test's timeout)
                os.sched_yield()
            assert out == [] and queued() == 0
        finally:
            release.set()
            th.join(30.0)
        sender.join(30.0)
        assert not sender.is_alive() and out == [True] and queued() == 1


class StoppingRegistry:
    """A registry double, read by name: it answers one target whose agent is operating, and the
    agent stops operating right after that answer (before the push)."""

    def __init__(self, agent):
        self.agent = agent

    def _GetAllDispatchTargets(self, msgHdr_):
        target = Target(self.agent)
        target.isValid, target._dispatchCallback = True, None
        self.agent.operating = False
        return [target]

    def _CleanUp(self):
        pass


STOPPING_CASES = [(False, False), (True, False), (False, True), (True, True)]


def stopping_receiver_reports():
    """Run in a fresh interpreter: a dispatcher whose registry is a StoppingRegistry (the engine's
    registry class is replaced for good there, before the dispatcher is made); per case the
    dispatch's result, the pushes, and the reports as (code, text is TID_002's)."""
    from rvtest import report_tap

    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[tk._EFwsID.eSvcDisp])
    _TaskManager._theTMgrImpl = Board()
    agent = Agent(A1)
    M._DispatchRegistry.__new__ = staticmethod(lambda cls, *a, **k: StoppingRegistry(agent))
    d = D._GetInstance(True)
    d._RblSetTask(Task())
    assert isinstance(field(d, "tr"), StoppingRegistry)
    out = []
    for bcast, by_name in STOPPING_CASES:
        agent.operating = True
        msg = case_message(bcast, by_name)
        why = _CoreTDbEngine.GetText(TID.eLogMsg_SvcDispatcher_TID_002).format(A1, msg.header)
        records = report_tap.start()
        result = d._DispatchMessage(msg)
        report_tap.stop()
        codes = [c.toSInt if c is not None else None for _, c, *_ in records]
        out.append((result, len(agent.pushes), codes, [r[2] == why for r in records]))
    return out


def test_dispatch_receiver_that_stopped_operating_after_the_registry_answered():
    """A receiver addressed alone whose agent stopped operating after the registry's answer is the
    sender's error; a broadcast's receiver stopping meanwhile is not: the same text as a warning.
    Either way nothing is pushed. (The engine's registry cannot be replaced in this process.)"""
    here = os.path.dirname(os.path.abspath(__file__))
    child = ("import json, os, sys; sys.path[:0] = [%r, %r]; import conftest, test_svcdisp as t; "
             "print(json.dumps(t.stopping_receiver_reports()), flush=True); os._exit(0)"
             % (here, os.path.dirname(here)))
    run = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout.strip().splitlines()[-1])
    for (bcast, by_name), (result, pushes, codes, same_text) in zip(STOPPING_CASES, got, strict=True):
        case = (bcast, by_name)
        assert result is False and pushes == 0 and same_text == [True], case
        assert codes == ([None] if bcast else [code("UE_00151")]), case


def test_dispatch_callbacks_travel_with_the_push(disp):
    got = []
    agent = Agent(A1)
    register(disp, agent, callback=got.append)
    assert disp._DispatchMessage(message())
    (push,) = agent.pushes
    assert push[5] is not None and push[5].isValid


# ---------------------------------------------------------------------------------------
# The backlog retry cycle


def backlogged(disp, *agents, pl=None):
    """A message backlogged for `agents` (each refuses the first push)."""
    for a in agents:
        a.answers.insert(0, NOK)
    msg = message(pl)
    assert disp._DispatchMessage(msg)
    return msg


def test_cycle_gates(disp):
    a = Agent(A1)
    register(disp, a)
    backlogged(disp, a)
    relay = disp._fwSSM
    relay._HMDrsBB(False)
    assert [disp._RunExecutable() for _ in range(2)] == [False, False] and len(backlog(disp)) == 1
    assert not relay.hpDrsAC  # advanced
    relay._HMDrsBB(True)
    assert not disp._RunExecutable() and field(disp, "p") == [A1]
    disp._dTask.running = False
    assert not disp._RunExecutable()


def test_cycle_empty_backlog(disp):
    field(disp, "p").append(A1)
    assert disp._RunExecutable() is True and field(disp, "p") == []


# A refusal counts as a failed delivery only when the agent took nothing for the failure step
# (0.375 s) since the failure counted before; `stepped` lets that much time pass before the cycle.
@pytest.mark.parametrize("case, answer, operating, count, stepped, warning, kept, count_after", [
    ("delivered", OK, True, 1, False, None, False, None),
    ("refused again at once", NOK, True, 1, False, None, True, 1),
    ("refused again after the step", NOK, True, 1, True, None, True, 2),
    ("refused, no longer operating", NOK, "after", 1, False, None, False, 2),
    ("refused below the threshold at once", NOK, True, 8, False, None, True, 8),
    ("refused to the threshold", NOK, True, 8, True, "threshold", False, 9),
    ("aborted", ABORT, True, 1, False, None, False, 2),
    ("not operating", OK, False, 1, False, None, False, None),  # given up: known from the dispatch
    ("irresponsive", OK, True, 9, False, None, False, 9),
])
def test_cycle_target_fates(disp, reports, case, answer, operating, count, stepped, warning, kept, count_after):
    """Give-ups are not reported one by one (see test_cycle_reports_give_ups_once_with_the_count)."""
    a = Agent(A1)
    register(disp, a)
    backlogged(disp, a)
    iam = field(disp, "iam")
    for _ in range(count - 1):
        iam._UpdateMap(A1, bWarn_=False)
    a.answers = [answer]
    if operating == "after":
        a.on_push = lambda: setattr(a, "operating", False)
    else:
        a.operating = operating
    a.pushes.clear()
    reports.take()
    if stepped:
        time.sleep(0.4)  # the failure step is a span of time
    assert disp._RunExecutable() is True, case
    texts = [r.text for r in reports.take()]
    expect = {None: 0, "threshold": 1}[warning]
    assert len(texts) == expect, (case, texts)
    assert len(a.pushes) == (0 if operating is False or count >= 9 else 1), case
    assert (len(backlog(disp)) == 1) is kept and (field(disp, "p") == [A1]) is kept, case
    assert (iam._DeliveryRetryMap__map or {}).get(A1) == count_after, case


def test_cycle_keeps_retrying_a_refusing_agent_within_the_bound(disp, reports):
    """Many refusals in a row give nobody up while the agent is not irresponsive (no per-item
    retry limit): the message waits and is delivered once the agent takes it."""
    a, b = register(disp, Agent(A1), Agent(A2))
    msg = backlogged(disp, a, b)
    a.answers, b.answers = [NOK] * 6, [OK]
    reports.take()
    for _ in range(6):
        assert disp._RunExecutable() and len(backlog(disp)) == 1 and field(disp, "p") == [A1]
    a.pushes.clear()
    assert disp._RunExecutable() and backlog(disp) == [] and field(disp, "p") == []
    assert [p[0] for p in a.pushes] == [msg.uniqueID] and reports.take() == []


def test_cycle_reports_give_ups_once_with_the_count(disp, reports):
    """Accepted messages that an agent will not get are reported once per episode with their
    count: not at each give-up, but when the episode ends (here: the dispatcher's clean-up),
    which also gives up and counts what still waits in the backlog."""
    a, b = register(disp, Agent(A1), Agent(A2))
    for _ in range(3):
        backlogged(disp, a)  # b takes these at once
    backlogged(disp, b)  # a waits behind its earlier ones
    a.answers, b.answers = [ABORT] * 4, [NOK] * 3
    reports.take()
    assert disp._RunExecutable() and reports.take() == []
    disp.CleanUp()
    texts = sorted(r.text for r in reports.take())
    assert texts == ["1 accepted messages to task %d given up: the framework stopped before their delivery." % A2,
                     "4 accepted messages to task %d given up: it no longer takes messages." % A1], texts


def give_up_at(disp, site):
    """Makes the dispatcher report a give-up of messages to A1 at `site`."""
    a = register(disp, Agent(A1))[0]
    if site == "send":
        a.answers = [ABORT]
        disp._DispatchMessage(message())
        return
    for _ in range(2):
        backlogged(disp, a)
    if site == "cycle":
        a.answers = [ABORT, OK]  # the episode ends as the receiver takes the second one
        disp._RunExecutable()
    else:
        a.answers = [ABORT] * 2
        disp.CleanUp()


@pytest.mark.parametrize("site", ["send", "cycle", "clean-up"])
def test_give_up_reports_run_python_code_outside_the_dispatchers_locks_and_pass(disp, reports, site):
    """A give-up's log line may run Python code that makes public calls (a log sink of the
    application's, a collection's __del__): the dispatcher makes its lines once its data mutex is
    given back and its delivery pass is over, so that such code holds no engine lock and another
    thread's send, made and waited for from there, does not wait for the pass."""
    from rvtest import report_tap

    seen = []

    def sink(record):
        if seen or getattr(record[1], "toSInt", record[1]) != code("UE_00152"):
            return
        done = threading.Event()
        other = threading.Thread(target=lambda: (disp._DispatchMessage(message()), done.set()))
        other.start()
        seen.append((sync_probe.holds_engine_lock(), done.wait(10)))
        other.join(10)

    reports.take()
    report_tap.sink(sink)
    give_up_at(disp, site)
    report_tap.sink(None)
    assert seen == [(False, True)]
    assert code("UE_00152") in reports.codes()


def test_cycle_order_is_by_magnitude(disp):
    a = Agent(A1)
    register(disp, a)
    uids = [backlogged(disp, a).uniqueID for _ in range(3)]  # framework numbers: negative, falling
    q = field(disp, "iq")
    items = [q.PopNowait() for _ in range(3)]
    for i in (2, 0, 1):
        q.PushNowait(items[i])
    a.pushes.clear()
    a.answers = []
    assert disp._RunExecutable()
    assert [p[0] for p in a.pushes] == uids and uids[0] < 0


def test_cycle_keeps_later_messages_behind_a_refused_one(disp):
    """An agent that refuses a message in a cycle gets none of the later ones in that cycle;
    they wait uncounted and follow in order."""
    a = Agent(A1)
    register(disp, a)
    uids = [backlogged(disp, a).uniqueID for _ in range(3)]
    a.answers, a.pushes[:] = [NOK], []
    assert disp._RunExecutable() and [p[0] for p in a.pushes] == uids[:1] and field(disp, "p") == [A1]
    assert disp._RunExecutable() and [p[0] for p in a.pushes] == uids[:1] + uids and backlog(disp) == []


def test_cycle_passes_a_shared_payload(disp):
    a = Agent(A1)
    register(disp, a)
    shared = Unmarshaled({"k": 1})
    backlogged(disp, a, pl=shared)
    a.pushes.clear()
    assert disp._RunExecutable()
    (push,) = a.pushes
    assert push[2] is shared and push[3] is False and shared.isValidPayload


def test_cycle_items_made_again_hold_only_their_own_message(disp):
    """An item the cycle cleaned up may serve a later message: the later item holds that message's
    fields alone, and an item still held elsewhere keeps its cleaned-up state."""
    a, b = register(disp, Agent(A1), Agent(A2))

    def delivered_later():
        msg = backlogged(disp, b)
        (item,) = backlog(disp)
        assert item._msgUID == msg.uniqueID and item._pldDump is None and item._DispBackLogItem__m is None
        assert [t._dispatchAgent for t in item._dispatchTargets] == [b]
        assert item._DispBackLogItem__rm._DeliveryRetryMap__map == {A2: 1}
        del item
        assert disp._RunExecutable() and backlog(disp) == [] and b.pushes[-1][0] == msg.uniqueID

    backlogged(disp, a, b, pl=Unmarshaled({"k": 1}))
    (held,) = backlog(disp)
    assert disp._RunExecutable() and backlog(disp) == []
    delivered_later()  # while the first item is still held here
    assert held._msgUID is None and held._pldDump is None and held._dispatchTargets in (None, [])
    del held
    delivered_later()
    delivered_later()


def test_cycle_cleans_an_item_that_cannot_be_rebuilt(disp, reports):
    a = Agent(A1)
    register(disp, a)
    tgt = field(disp, "tr")._GetAllDispatchTargets(message().header)
    q = field(disp, "iq")
    bad = Item(True, 77, b"not a pickle", list(tgt), {A1: 0})
    assert q.PushNowait(bad)
    assert disp._RunExecutable() and q.qsize == 0 and bad._msgDump is None and a.pushes == []
    assert reports.codes() == [code("UE_00112"), code("UE_00058")]


def test_cycle_cut_short_puts_items_back(disp):
    a, b = register(disp, Agent(A1), Agent(A2))
    for _ in range(3):
        backlogged(disp, a, b)
    a.answers, b.answers = [], [NOK]
    a.on_push = lambda: setattr(disp._dTask, "running", False)  # stops right after the first push
    a.pushes.clear()
    assert disp._RunExecutable() is False
    items = backlog(disp)
    assert len(items) == 3 and all(it._msgDump is not None for it in items)
    assert [t._dispatchAgent for t in items[0]._dispatchTargets] == [b]  # a got the first one
    assert field(disp, "p") == [A2, A1]


def test_cycle_stop_between_items(disp, monkeypatch):
    """The gate closes after the first item is handled: the second goes back untouched."""
    a, b = Agent(A1), Agent(A2)
    register(disp, a, b)
    backlogged(disp, a)
    backlogged(disp, b)
    assert field(disp, "p") == [A1, A2]
    a.answers, b.answers = [NOK], []
    a.pushes.clear()
    b.pushes.clear()
    reads = iter([True] * 3 + [False] * 10)  # running: gate, item 1, after its push; then stopped
    disp._dTask.running = reads
    assert disp._RunExecutable() is False
    assert len(a.pushes) == 1 and b.pushes == [] and len(backlog(disp)) == 2 and field(disp, "p") == [A1, A2]


def test_cycle_put_back_refused(disp, reports):
    a = Agent(A1)
    register(disp, a)
    backlogged(disp, a)
    q = field(disp, "iq")
    a.answers = [NOK]

    def fill_queue():
        while q.PushNowait(object()):
            pass
    a.on_push = fill_queue
    reports.take()
    assert disp._RunExecutable()
    (warning,) = [r.text for r in reports.take()]
    assert "200" in warning and str(A1) in warning and field(disp, "p") == []


def test_cycle_reports_a_custom_payload_message_without_its_deserializer(disp, reports):
    """A report of a backlogged message whose payload its class serialised names the message's
    header, restored without the payload: the payload's deserialiser does not run for it (under
    the dispatcher's data mutex)."""
    register(disp, Agent(None))  # its task id is gone: the message is reported, not pushed
    msg, dump = fw_dump()
    called = []
    tgt = field(disp, "tr")._GetAllDispatchTargets(msg.header)
    item = Item(False, msg.uniqueID, dump, list(tgt), {}, pldDump_=pickle.dumps({"k": 1}), bCustomPL_=True,
                customDesCB_=called.append)
    assert field(disp, "iq").PushNowait(item)
    reports.take()
    assert disp._RunExecutable()
    (warning,) = [r.text for r in reports.take()]
    assert warning == _CoreTDbEngine.GetText(TID.eLogMsg_SvcDispatcher_TID_005).format(msg.header)
    assert called == [] and item._msgDump is None


def test_a_send_and_the_stop_answer_while_a_payload_serializer_blocks():
    """While one task's send waits in its payload's own serialiser (no engine lock held there, nor
    in the receiver's deserialiser), another task's send of such a payload is delivered and the
    framework's stop answers."""
    from helpers import PKG_ROOT, TEST_PKG_ROOT, run_snippet
    out = run_snippet("""
        import pickle, sys, threading
        import quarvex as q
        from rvtest import sync_probe as sp
        from redovurava._qrte._duv.fwssys.assys import ssyscommons
        from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgchiefimpl import _XMsgChiefImpl
        from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload
        from redovurava._qrte._duv.fwssys.fwmt.utask.apptask import _AppTask

        ssyscommons._IsCustomPayloadSerDesEnabled = lambda: True
        entered, release, got = threading.Event(), threading.Event(), threading.Event()
        held = set()  # the engine's ranked locks held in each hook

        class Custom(_CorePayload):
            isCustomMarshalingRequired = property(lambda self: True)

            @staticmethod
            def SerializePayload(p):
                held.add(("ser", sp.held_ranks()))
                if p.GetParameter("block"):
                    entered.set()
                    release.wait(30)
                return pickle.dumps({"block": False})

            @staticmethod
            def DeserializePayload(b):
                held.add(("des", sp.held_ranks()))
                return _CorePayload(pickle.loads(b))

        class Receiver(q.XTask):
            def RunXTask(self):
                return q.EExecutionCmdID.CONTINUE

            def ProcessExternalMessage(self, xmsg_):
                got.set()
                return q.EExecutionCmdID.CONTINUE

        class Sender(q.XTask):
            def __init__(self, block):
                super().__init__()
                self.block, self.sent = block, None

            def RunXTask(self):
                # The message this task's send makes, with the payload, down the send's relays.
                msg, sender = _XMsgChiefImpl._XMsgChiefImpl__ProcSendRequest(1, rcvID_=rcv.taskUID)
                msg.AttachPayload(Custom({"block": self.block}))
                self.sent = _AppTask._SendXMsg(sender, msg)
                return q.EExecutionCmdID.STOP

        assert q.StartQvxFW() is True
        cfg = q.XTaskConfig()
        cfg.isExternalQueueBlocking = True
        rcv, blocked, other = Receiver(cfg), Sender(True), Sender(False)
        assert rcv.Start() and blocked.Start() and entered.wait(10)
        left = []
        assert other.Start() and got.wait(10)
        q.JoinTasks([other.taskUID], 10.0, unjoinedList=left)
        assert left == []
        stop = threading.Thread(target=lambda: print("stop", q.StopQvxFW(), flush=True), daemon=True)
        stop.start()
        stop.join(10)
        print("answered", not stop.is_alive(), other.sent, sorted(held))
        release.set()
        assert q.JoinQvxFW()
        sys.stdout.flush()
    """, pythonpath=os.pathsep.join([TEST_PKG_ROOT, PKG_ROOT]))
    assert "stop True" in out.splitlines(), out
    assert "answered True True [('des', ''), ('ser', '')]" in out.splitlines(), out


def test_entry_callback_replaced_by_a_payload_deserializer_is_asked_for_that_message():
    """A receiver's payload deserialiser (application code, run while the queue entry's message is
    restored) that replaces the entry class's `_callback` has the replaced one read for that very
    message; the message arrives with its payload."""
    from helpers import PKG_ROOT, TEST_PKG_ROOT, run_snippet
    out = run_snippet("""
        import pickle, sys, threading
        import quarvex as q
        from redovurava._qrte._duv.fwssys.assys import ssyscommons
        from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
        from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgchiefimpl import _XMsgChiefImpl
        from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload
        from redovurava._qrte._duv.fwssys.fwmt.utask.apptask import _AppTask

        ssyscommons._IsCustomPayloadSerDesEnabled = lambda: True
        entry, got, asked = rc._AbsRunnable._ARBackLogItem, [], []
        own = entry.__dict__["_callback"]

        def replaced(self):
            asked.append("_callback")
            return own.__get__(self)

        class Custom(_CorePayload):
            isCustomMarshalingRequired = property(lambda self: True)

            @staticmethod
            def SerializePayload(p):
                return pickle.dumps({"n": p.GetParameter("n")})

            @staticmethod
            def DeserializePayload(b):
                entry._callback = property(replaced)
                return _CorePayload(pickle.loads(b))

        class Receiver(q.XTask):
            def __init__(self, cfg):
                super().__init__(cfg)
                self.done = threading.Event()

            def RunXTask(self):
                return q.EExecutionCmdID.CONTINUE

            def ProcessExternalMessage(self, xmsg_):
                got.append(xmsg_.msgPayload.GetParameter("n"))
                self.done.set()
                return q.EExecutionCmdID.CONTINUE

        class Sender(q.XTask):
            def RunXTask(self):
                msg, sender = _XMsgChiefImpl._XMsgChiefImpl__ProcSendRequest(1, rcvID_=rcv.taskUID)
                msg.AttachPayload(Custom({"n": 7}))
                _AppTask._SendXMsg(sender, msg)
                return q.EExecutionCmdID.STOP

        assert q.StartQvxFW() is True
        cfg = q.XTaskConfig()
        cfg.isExternalQueueBlocking = True
        rcv = Receiver(cfg)
        assert rcv.Start() and Sender().Start() and rcv.done.wait(10)
        entry._callback = own
        print("got", got, asked)
        assert q.StopQvxFW() and q.JoinQvxFW()
        sys.stdout.flush()
    """, pythonpath=os.pathsep.join([TEST_PKG_ROOT, PKG_ROOT]))
    assert "got [7] ['_callback']" in out.splitlines(), out


# ---------------------------------------------------------------------------------------
# Registrations


def test_registration_states(reports):
    d = D._GetInstance(True)
    a = Agent(A1)
    assert not d._RegisterAgentDispatchFilter(flt(), a) and not d._DeregisterAgentDispatchFilter(flt(), a)
    task = Task()
    d._RblSetTask(task)
    for bad in (None, "filter", _DispatchFilter(1, 2, 3, 4, 5, 6, 7)):
        assert not d._RegisterAgentDispatchFilter(bad, a)
    reports.take()
    assert d._RegisterAgentDispatchFilter(flt(), a) and d._RegisterAgentDispatchFilter(flt(), a, callback_=None)
    assert d._numRegisterations == 1
    assert d._DeregisterAgentDispatchFilter(flt(), a) and not d._DeregisterAgentDispatchFilter(flt(), a)
    task.running = False
    assert not d._RegisterAgentDispatchFilter(flt(), a) and reports.codes() == []
    d.CleanUp()
    assert not d._RegisterAgentDispatchFilter(flt(), a)


# ---------------------------------------------------------------------------------------
class QueueRbl(EngineRbl):
    """An engine task's runnable with an external queue (pushed to in C++)."""

    def _ProcessExternalMsg(self, msg, callback=None):
        return True


class ByNameTarget:
    """A stand-in dispatch target (read by name): reading its agent runs `on_read` first."""

    def __init__(self, agent, on_read):
        self.agent, self.on_read, self.isValid, self._dispatchCallback = agent, on_read, True, None

    @property
    def _dispatchAgent(self):
        self.on_read()
        return self.agent


@pytest.mark.parametrize("change, cont, pushed_in_cpp, by_name_pushes", [
    (None, True, 3, 1),
    ("gate closed", False, 2, 0),
    ("task ended", True, None, 1),
    ("operating query replaced on the class", True, 2, 1),
    ("push replaced on the instance", True, 2, 1),
    ("push replaced on a subclass", True, 2, 1),
])
def test_cycle_sees_a_change_between_two_items_for_the_same_engine_receiver(disp, reports, change, cont,
                                                                            pushed_in_cpp, by_name_pushes):
    """Four messages backlogged for the runnable of an engine task behind others for it (its
    target read in C++, pushed to in C++ with no Python code run: the gate's answer and the
    target's read stand from one push to the next), the third one's target replaced by a
    stand-in read by name whose read makes a change: the fourth item sees it (the gate closed
    before the third push: nothing more is pushed and the rest goes back; the receiver's task
    ended or its operating query replaced: given up; its push replaced: asked by name)."""
    go = threading.Event()
    t = _CoreTask._CreateTask(rbl_=QueueRbl(go))
    other = Agent(A2)
    asked, at_read, armed = [], [], []
    try:
        start_engine_tasks([t])
        rbl = t._dxUnit
        register(disp, rbl)
        xq = rbl._xqueue
        field(disp, "p").append(rbl._agentTaskID)  # messages wait for it: these ones wait behind
        src = [message() for _ in range(4)]
        assert all(disp._DispatchMessage(m) for m in src) and xq.qsize == 0

        def on_read():
            if not armed or at_read:
                return  # read when the target is set, again at the dispatcher's clean-up
            at_read.append(xq.qsize)
            if change == "gate closed":
                disp._dTask.running = False
            elif change == "task ended":
                go.set()
                assert t.JoinTask() is True
            elif change == "operating query replaced on the class":
                QueueRbl._isOperating = property(lambda self: asked.append(self) or False)
            elif change == "push replaced on the instance":
                rbl._PushMessage = lambda *a, **k: asked.append(a[0].uniqueID) or X.eContinueOrOK
            elif change == "push replaced on a subclass":
                class Sub(QueueRbl):
                    def _PushMessage(self, msg_, *a, **k):
                        asked.append(msg_.uniqueID)
                        return X.eContinueOrOK
                rbl.__class__ = Sub

        items = backlog(disp)
        assert [it._msgUID for it in items] == [m.uniqueID for m in src]
        items[2]._UpdateDispTargetList([ByNameTarget(other, on_read)])
        del items
        reports.take()
        armed.append(True)
        assert disp._RunExecutable() is cont, change
        assert at_read == [2], change  # the first two pushed before the change
        if pushed_in_cpp is not None:
            assert xq.qsize == pushed_in_cpp, (change, asked)
        assert [p[0] for p in other.pushes] == [m.uniqueID for m in src[2:2 + by_name_pushes]], change
        if change == "gate closed":
            assert [it._msgUID for it in backlog(disp)] == [m.uniqueID for m in src[2:]]
        else:
            assert backlog(disp) == []
        if change and change.startswith("push replaced"):
            assert asked == [src[3].uniqueID]
        if change == "operating query replaced on the class":
            assert asked
        reports.take()
    finally:
        if "_isOperating" in QueueRbl.__dict__:
            del QueueRbl._isOperating
        disp._dTask.running = True
        go.set()
        t.JoinTask()
        t.CleanUp()


# Concurrency: senders against the retry cycle


def test_senders_and_cycle_keep_each_senders_order(disp):
    """Four sender threads dispatch to one receiver whose queue refuses every third push,
    while the retry cycle runs on its own thread: every message arrives once, and each
    sender's messages arrive in the order it sent them."""
    got, lock = [], threading.Lock()
    n_per = 45  # the backlog (200 items) never fills
    done = threading.Event()

    seen, calls = set(), [0]

    class Receiver(Agent):
        def _PushMessage(self, msg_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None, callback_=None):
            # Every third push is refused, a message at most once: nothing is ever given up.
            with lock:
                calls[0] += 1
                first = msg_.uniqueID not in seen
                seen.add(msg_.uniqueID)
                if first and calls[0] % 3 == 0:
                    return NOK
                got.append(_CoreMessage.DeserializeFwMsg(msgDump_).payload.GetParameter("n"))
                return OK

    rcv = Receiver(A1)
    register(disp, rcv)
    start = threading.Barrier(5)

    def sender(k):
        start.wait()
        for i in range(n_per):
            assert disp._DispatchMessage(message(_CorePayload({"n": (k, i)})))

    def cycle():
        start.wait()
        while not done.is_set() or field(disp, "iq").qsize:
            disp._RunExecutable()

    threads = [threading.Thread(target=sender, args=(k,)) for k in range(4)]
    cyc = threading.Thread(target=cycle)
    for t in threads + [cyc]:
        t.start()
    for t in threads:
        t.join()
    done.set()
    cyc.join()
    assert sorted(got) == sorted((k, i) for k in range(4) for i in range(n_per))
    for k in range(4):
        assert [i for s, i in got if s == k] == list(range(n_per))
