"""Runnable queues: the framework's passes over a runnable's external and internal queues, sending,
triggered queue passes and dispatch-filter requests, driven by fake framework tasks."""
import threading
import time
import weakref
from types import SimpleNamespace as NS

import pytest

from helpers import PKG_ROOT, TEST_PKG_ROOT, code, run_snippet
from quarvex import EXmsgPredefinedID
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ILcDelegate
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb import _ELcCeaseTLBState as CS
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve import _DispatchFilter as DF
from redovurava._qrte._duv.fwssys.fwmsg.msg import ifcoremessage as I
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage import _CoreMessage
from redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue import _CoreQueue as Q
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel as CH, _EMessageCluster as C, \
    _EMessageLabel as L, _EMessageType as TY
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID as TID
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
from redovurava._qrte._rfwg.gwimplad import _XMessage
from rvtest import ipc_probe

R = rc._AbsRunnable
ES = _TaskCondition._EState
CTX = tk._ETaskApiContextID
DISP = "_AbsRunnable__FwDispRbl"
EXT_PASS, CUSTOM_INT_PASS, INT_PASS = ("_AbsRunnable__ExecuteAutoManagedExtQueue",
                                       "_AbsRunnable__ExecuteCustomManagedIntQueue",
                                       "_AbsRunnable__ExecuteAutoManagedIntQueue")
FORWARD = "_AbsRunnable__ForwardDispatchFilterRequest"

TASK_ID = 1002
ENDED = {ES.ePendingStopRequest, ES.eProcessingStopped, ES.ePendingCancelRequest, ES.eProcessingCanceled,
         ES.eProcessingAborted, ES.eFailedByXCmdReturn}


class TaskError:
    isFatalError = isNoImpactFatalErrorByFrcLinkage = isUserError = False
    isErrorFree = True

    def ClearError(self):
        pass


class Task:
    """A framework task as the runnable drives it: its state moves by _CheckSetTaskCondition."""

    def __init__(self, state=ES.eRunning, ctx=CTX.eRun):
        self.state, self.states = state, []
        self.taskEmblem = NS(dtaskUID=TASK_ID, dtaskName="T7", hasForeignErrorListnerTaskRight=False)
        self.taskError = TaskError()
        self.xrNumber, self.taskXPhase, self.taskApiContext = 0, tk._ETaskXPhaseID.eRblRun, ctx
        self._tstMtx = _Mutex()
        self.lcDynamicTLB = self.lcCeaseTLB = self.dtaskConditionID = None
        self.cease = CS.eNone
        self.dHThrd = threading.current_thread()

    isStarted = property(lambda s: s.state is not ES.ePendingRun)
    isRunning = property(lambda s: s.state is ES.eRunning)
    isStopping = property(lambda s: s.state in (ES.ePendingStopRequest, ES.eProcessingStopped))
    isCanceling = property(lambda s: s.state in (ES.ePendingCancelRequest, ES.eProcessingCanceled))
    isAborting = property(lambda s: s.state in (ES.eProcessingAborted, ES.eFailedByXCmdReturn))
    isTerminating = property(lambda s: s.state in ENDED)
    isTerminated = isFailed = isPendingStopRequest = isPendingCancelRequest = property(lambda s: False)
    ceaseTLBState = property(lambda s: s.cease)

    def _CheckSetTaskCondition(self, newState_):
        self.states.append(newState_)
        self.state = newState_
        ipc_probe.signal_task_state()

    def _SetTaskXPhase(self, x):
        self.taskXPhase = x

    def _SetTaskApiContext(self, c):
        self.taskApiContext = c

    def _IncEuRNumber(self):
        self.xrNumber += 1

    def _CheckNotifyLcFailure(self):
        return False

    def _HandleXcp(self, xcp_, bCaughtByApiXtor_):
        raise AssertionError(xcp_)


CB = {"run": "_RunExecutable", "xmsg": "_ProcessExternalMsg", "imsg": "_ProcessInternalMsg",
      "iq": "_ProcessInternalQueue", "xq": "_ProcessExternalQueue"}


def runnable(answers, xq=None, iq=None, cycle=0, rblType_=None, record=True):
    """A runnable bound to a running fake task; its callbacks record (name, first argument, task context)
    in `rbl.calls` (None for the argument unless `record`) and answer from `answers` (a value, or a
    callable given the runnable and the argument)."""
    def cb(name):
        def f(self, *a):
            self.calls.append((name, a[0] if a and record else None, self._GetTaskApiContext()))
            v = answers[name]
            return v(self, *a) if callable(v) else v
        return f

    cls = type("Rbl", (R,), {CB[n]: cb(n) for n in answers})
    r = cls(rblType_=rblType_, txCard_=_TaskXSheet(runPhaseFreqMS_=cycle))
    r.calls = []
    r._PcSetLcDelegate(_ILcDelegate(1))  # the error evaluation needs a lifecycle delegate
    if r._isProvidingExternalQueue and xq is None:
        xq = Q.CreateInstanceBlockingOnSize(200)
    if r._isProvidingInternalQueue and iq is None:
        iq = Q.CreateInstance()
    r._RblSetTaskProfile(NS(isValid=True, dtaskName="P", internalQueue=iq, externalQueue=xq, args=(), kwargs={}))
    task = Task()
    task._daprofile = task._dtaskProfile = r._AbsRunnable__tp
    r._RblSetTask(task)
    assert r._dTask is task
    r.task = task
    return r


def fields(*names):
    return {n: property(lambda self, n=n: self.d[n]) for n in names}


class Hdr(I._ICoreMessageHeader):
    locals().update(fields("isValid", "typeID", "channelID", "isInternalMsg", "isQvxMsgHeader"))

    def __init__(self, channel=CH.eChInterTask, qvx=False):
        super().__init__()
        self.d = dict(isValid=True, typeID=TY.eTIntraProcess, channelID=channel,
                      isInternalMsg=channel is CH.eChIntraTask, isQvxMsgHeader=qvx)


class Msg(I._ICoreMessage):
    """An engine message; records its clean-up."""
    locals().update(fields("isValid", "header", "uniqueID", "payload"))

    def __init__(self, uid=1, channel=CH.eChInterTask, qvx=False, valid=True):
        super().__init__()
        self.d = dict(isValid=valid, header=Hdr(channel, qvx), uniqueID=uid, payload=None)
        self.cleaned = 0

    def _CleanUp(self):
        self.cleaned += 1


BROKEN = b"a dump that cannot be rebuilt"


class Dispatcher:
    """The dispatcher as the runnable and its entries meet it: rebuilds queued messages from their
    dumps (a message object, or None for one that cannot be rebuilt) and records what it is asked."""

    isRunning = True

    def __init__(self, answer=True):
        self.answer, self.calls = answer, []

    def _DeserializeMsg(self, bXMsg_, msgUID_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None):
        return None if msgDump_ == BROKEN else msgDump_

    def _DispatchMessage(self, msg_):
        self.calls.append(("dispatch", msg_))
        return self.answer

    def _RegisterAgentDispatchFilter(self, dispsieve_, dispAgent_, callback_=None):
        self.calls.append(("register", dispsieve_, dispAgent_, callback_))
        return self.answer

    def _DeregisterAgentDispatchFilter(self, dispsieve_, dispAgent_, callback_=None):
        self.calls.append(("deregister", dispsieve_, dispAgent_, callback_))
        return self.answer


@pytest.fixture(autouse=True)
def dispatcher():
    saved = (getattr(R, DISP), R._ARBackLogItem._FwDispInst)
    d = Dispatcher()
    setattr(R, DISP, d)
    R._ARBackLogItem._FwDispInst = d
    yield d
    setattr(R, DISP, saved[0])
    R._ARBackLogItem._FwDispInst = saved[1]


def queue(q, *uids, qvx=False):
    """Queues one external entry per unique number (None: a message that cannot be rebuilt)."""
    items = []
    for uid in uids:
        m = None if uid is None else Msg(uid, qvx=qvx)
        items.append(R._ARBackLogItem(qvx, uid if m else 0, m or BROKEN))
        assert q.PushNowait(items[-1])
    return items


def released(items):
    """Whether every entry went through its clean-up (its fields emptied)."""
    return all(i._msgUID is None for i in items)


def uids(r, name="xmsg"):
    return [a.uniqueID if isinstance(a, Msg) else a.msgUniqueID for n, a, _ in r.calls if n == name]


def text(tid, *values):
    return _CoreTDbEngine.GetText(tid).format(*values)


def stop_after(n):
    """A callback that answers Stop once the runnable has recorded n callback calls, Continue before."""
    def answer(r, *a):
        return X.eStopOrNOK if len(r.calls) >= n else X.eContinueOrOK
    return answer


# --- ordering and the passes ---------------------------------------------------------------------------------

@pytest.mark.parametrize("queued, order", [
    ((7, -5, 6), [-5, 6, 7]),
    ((3, -3, 2, -2), [2, -2, 3, -3]),  # equal keys keep the order taken
    ((-1,), [-1]),
])
def test_stand_alone_pass_orders_by_absolute_unique_number(queued, order):
    r = runnable({"xmsg": stop_after(len(queued))})
    items = queue(r._xqueue, *queued)
    msgs = [i._message for i in items]
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK
    assert uids(r) == order and all(c is CTX.eProcExtQueue for *_, c in r.calls)
    assert r._xqueue.qsize == 0 and released(items) and all(m.cleaned == 1 for m in msgs)
    assert r.task.taskApiContext is CTX.eRun and r.task.xrNumber == len(queued)


@pytest.mark.parametrize("replaced", [None, "before", "meanwhile"], ids=["own-hook", "replaced-hook", "replaced-meanwhile"])
def test_entries_are_cleaned_up_through_their_classs_hook(monkeypatch, replaced):
    """The pass cleans its entries up with the entry class's own hook in C++; a hook that
    replaces it on the class, also one put there by the clean-up of an entry before, is called
    by name instead (and may hand on to the own one)."""
    own, seen = R._ARBackLogItem._CleanUp, []

    def hook(self):
        seen.append(self)
        own(self)
    if replaced == "before":
        monkeypatch.setattr(R._ARBackLogItem, "_CleanUp", hook)
    r = runnable({"xmsg": stop_after(2)})
    items = queue(r._xqueue, 4, 3)
    msgs = [i._message for i in items]
    if replaced == "meanwhile":  # the message of the entry cleaned up first replaces the hook
        first = msgs[1]
        first._CleanUp = lambda: monkeypatch.setattr(R._ARBackLogItem, "_CleanUp", hook) or Msg._CleanUp(first)
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK and uids(r) == [3, 4]
    assert released(items) and all(m.cleaned == 1 for m in msgs)
    expected = {None: [], "before": items[::-1], "meanwhile": items[:1]}[replaced]
    assert seen == expected
    for i in items:
        i.CleanUp()  # a second clean-up changes nothing
    assert all(m.cleaned == 1 for m in msgs) and seen == expected


class Board:
    """A task-manager double for creating messages: every asked task exists with both queues."""

    def GetCurTaskEmblem(self):
        return self.GetTaskEmblem(1002)

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return NS(isValid=True, dtaskUID=int(taskID_), isSupportingInternalQueue=True,
                  isSupportingExternalQueue=True)


class CleanedSubMessage(_CoreMessage):
    """A Python subclass of the message with its own clean-up hook."""

    seen = []

    def _CleanUp(self):
        CleanedSubMessage.seen.append(self)
        super()._CleanUp()


@pytest.mark.parametrize("kind", ["exact", "replaced-hook", "subclass"])
def test_messages_of_entries_are_cleaned_up_through_their_classs_hook(monkeypatch, kind):
    """An exact message keeping its class's own hook is cleaned up in C++; a hook replaced on
    the class or a subclass's own hook is called by name. Either way the message is emptied
    once, and a second clean-up changes nothing."""
    seen = CleanedSubMessage.seen = []
    if kind == "replaced-hook":
        own = _CoreMessage._CleanUp

        def hook(self):
            seen.append(self)
            own(self)
        monkeypatch.setattr(_CoreMessage, "_CleanUp", hook)
    msgs = []
    with monkeypatch.context() as mp:  # the creation asks the task manager for both tasks' cards
        mp.setattr(_TaskManager, "_theTMgrImpl", Board(), raising=False)
        for rcv in (2002, 2001):
            m = _CoreMessage.CreateMessage(1002, rcv)
            if kind == "subclass":
                sub = CleanedSubMessage.__new__(CleanedSubMessage)
                sub.__setstate__(m.__reduce_ex__(5)[2])
                m = sub
            msgs.append(m)
    r = runnable({"xmsg": stop_after(2)})
    items = [R._ARBackLogItem(False, m.uniqueID, m) for m in msgs]
    for i in items:
        assert r._xqueue.PushNowait(i)
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK
    assert sorted(map(id, (a for n, a, _ in r.calls if n == "xmsg"))) == sorted(map(id, msgs))
    assert released(items) and all(m.header is None and not m.isValid for m in msgs)
    assert sorted(map(id, seen)) == ([] if kind == "exact" else sorted(map(id, msgs)))
    for m in msgs:
        m.CleanUp()  # a second clean-up changes nothing
    assert len(seen) == (0 if kind == "exact" else 2)


class SubItem(R._ARBackLogItem):
    """An entry of a subclass: the batch holding it is sorted by the entries' `_sortKey`."""


@pytest.mark.parametrize("queued, sub", [
    ((5, 2**70, -3, -(2**65), 4), ()),  # beyond 64 bits
    ((6, -1, 4, -4), (2,)),  # one entry of a subclass
])
def test_stand_alone_pass_orders_any_entries_by_absolute_unique_number(queued, sub):
    r = runnable({"xmsg": stop_after(len(queued))})
    for i, uid in enumerate(queued):
        cls = SubItem if i in sub else R._ARBackLogItem
        assert r._xqueue.PushNowait(cls(False, uid, Msg(uid)))
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK
    assert uids(r) == sorted(queued, key=abs)


class ReversedItem(R._ARBackLogItem):
    """An entry whose class replaces the sort key (largest first): asked by name."""

    _sortKey = property(lambda self: -abs(self._msgUID))


def test_stand_alone_pass_orders_by_a_replaced_sort_key():
    r = runnable({"xmsg": stop_after(3)})
    for uid in (1, -3, 2):
        assert r._xqueue.PushNowait(ReversedItem(False, uid, Msg(uid)))
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK
    assert uids(r) == [-3, 2, 1]


def test_stand_alone_pass_needs_a_queue_blocking_on_its_size(reports):
    r = runnable({"xmsg": X.eContinueOrOK}, xq=Q.CreateInstance())
    queue(r._xqueue, 1, 2)
    assert getattr(r, EXT_PASS)(bCombinedManaged_=False) is X.eAbortOrFailed
    assert reports.codes() == [code("VFE_00940")] and r.calls == [] and r._xqueue.qsize == 2
    assert r.task.taskApiContext is CTX.eRun


def wait_for_waiter(q):
    """Until a polling pop of `q` is inside its wait (the test's timeout ends a hang)."""
    while ipc_probe.queue_waiters(q) < 1:
        time.sleep(0)


def test_stand_alone_wait_returns_at_the_first_push_and_ends_with_the_state():
    processed = threading.Event()
    r = runnable({"xmsg": lambda rbl, m, cb: processed.set() or X.eContinueOrOK}, cycle=600_000)
    result = []
    th = threading.Thread(target=lambda: result.append(getattr(r, EXT_PASS)()))
    th.start()
    wait_for_waiter(r._xqueue)
    queue(r._xqueue, 4)  # wakes the wait long before its cycle of ten minutes ends
    assert processed.wait(30)
    wait_for_waiter(r._xqueue)
    r.task._CheckSetTaskCondition(ES.ePendingStopRequest)
    queue(r._xqueue, 5)  # the next wake finds the task stopping: the entry goes with the ending run
    th.join()
    assert result == [X.eStopOrNOK] and uids(r) == [4] and r.task.taskApiContext is CTX.eRun


def test_entry_without_message_gets_no_callback_and_the_state_ends_the_batch():
    def answer(rbl, msg, cb):
        if msg.uniqueID == 2:
            rbl.task._CheckSetTaskCondition(ES.ePendingStopRequest)
        return X.eContinueOrOK
    r = runnable({"xmsg": answer})
    items = queue(r._xqueue, 1, None, 2, 3)
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK
    assert uids(r) == [1, 2] and released(items) and r._xqueue.qsize == 0
    assert r.task.xrNumber == 4  # a run per entry reached, the one before which the loop ends included


def test_combined_pass_takes_what_is_queued_now():
    def answer(rbl, msg, cb):
        if msg.uniqueID == 1:
            queue(rbl._xqueue, 10, 11)
        return X.eContinueOrOK
    r = runnable({"run": X.eContinueOrOK, "xmsg": answer})
    assert getattr(r, EXT_PASS)(True) is X.eContinueOrOK and r.calls == []
    queue(r._xqueue, 5, 4, 3, 2, 1)
    assert getattr(r, EXT_PASS)(bCombinedManaged_=True) is X.eContinueOrOK
    assert uids(r) == [1, 2, 3, 4, 5] and r._xqueue.qsize == 2 and r.task.xrNumber == 0
    assert r.task.taskApiContext is CTX.eRun


def test_api_message_reaches_the_callback_as_a_public_message_detached_afterwards():
    seen = []
    r = runnable({"xmsg": lambda rbl, m, cb: seen.append((m, m.msgUniqueID)) or X.eStopOrNOK})
    (item,) = queue(r._xqueue, 9, qvx=True)
    msg = item._message
    getattr(r, EXT_PASS)()
    ((pub, uid),) = seen
    assert type(pub) is _XMessage and uid == 9 and pub.msgUniqueID is None and msg.cleaned == 1


def test_views_a_callback_keeps_stay_detached_and_each_message_gets_a_view_of_its_own():
    """The public message and header that a callback keeps are detached after it and stay so while
    the next messages come (each gets views of its own); views that nothing keeps, or that only weak
    references reach, are gone after the pass."""
    msgs, kept, weak, seen = {}, [], [], []

    def answer(rbl, m, cb):
        uid, h = m.msgUniqueID, m.msgHeader
        seen.append((uid, h._h is msgs[uid].header, all(v.msgHeader is None and kh._h is None for v, kh in kept),
                     any(v is m or kh is h for v, kh in kept)))
        if uid % 2:
            kept.append((m, h))
        else:
            weak.extend((weakref.ref(m), weakref.ref(h)))
        return X.eStopOrNOK if uid == 6 else X.eContinueOrOK

    r = runnable({"xmsg": answer}, record=False)
    msgs.update((i._message.uniqueID, i._message) for i in queue(r._xqueue, *range(1, 7), qvx=True))
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK
    assert seen == [(uid, True, True, False) for uid in range(1, 7)]
    assert [(m.msgUniqueID, m.msgHeader, h._h) for m, h in kept] == [(None, None, None)] * 3
    assert [w() for w in weak] == [None] * 6 and all(m.cleaned == 1 for m in msgs.values())


class SubView(_XMessage):
    """A public message class that the gateway hands out instead of its own."""

    def _Detach(self):
        SubView.detached += 1
        super()._Detach()


@pytest.mark.parametrize("replaced", [None, "message class", "__init__", "_Detach", "header _Detach",
                                      "message class meanwhile"])
def test_public_message_of_the_callback_made_and_detached_in_cpp_or_by_name(replaced, monkeypatch):
    """The engine's own view class is made and detached in C++; a replaced class or member is
    called by name, and the callback sees the same message either way (a message class replaced by
    a callback: from the next message on)."""
    from redovurava._qrte._rfwg import gwimpl
    from redovurava._qrte._rfwg.gwimplad import _XMessageHeader
    gwimpl._GII._Do()
    calls = []

    def wrap(cls, name):
        own = getattr(cls, name)
        monkeypatch.setattr(cls, name, lambda self, *a: calls.append(name) or own(self, *a))

    SubView.detached = 0
    meanwhile = replaced == "message class meanwhile"
    if meanwhile:
        replaced = None
    if replaced == "message class":
        monkeypatch.setattr(gwimpl._GII, "_CXMessage", SubView)
    elif replaced == "header _Detach":
        wrap(_XMessageHeader, "_Detach")
    elif replaced:
        wrap(_XMessage, replaced)
    seen, first = [], []

    def answer(rbl, m, cb):
        if meanwhile and not first:  # the first of two messages replaces the class for the next one
            first.append(type(m))
            monkeypatch.setattr(gwimpl._GII, "_CXMessage", SubView)
            return X.eContinueOrOK
        seen.append((m, type(m), m.msgUniqueID, m.msgHeader))
        return X.eStopOrNOK
    r = runnable({"xmsg": answer})
    queue(r._xqueue, *((8, 9) if meanwhile else (9,)), qvx=True)
    getattr(r, EXT_PASS)()
    if meanwhile:
        assert first == [_XMessage]
        replaced = "message class"
    ((pub, cls, uid, hdr),) = seen
    assert (cls, uid, type(hdr)) == (SubView if replaced == "message class" else _XMessage, 9, _XMessageHeader)
    assert (pub.msgUniqueID, pub.msgHeader, hdr.msgSender) == (None, None, None)  # detached after the callback
    assert calls == ([replaced.split()[-1]] if replaced in ("__init__", "_Detach", "header _Detach") else [])
    assert SubView.detached == (replaced == "message class")


@pytest.mark.parametrize("replaced", [None, "before", "meanwhile"], ids=["own-setter", "replaced", "replaced-meanwhile"])
def test_callback_phases_are_set_through_the_runnables_phase_setter(replaced):
    """Each message callback runs in its phase and is followed by eFwHandling, both set through the
    runnable's _RblSetTaskXPhase: the engine's own passes them to the task, a replacement is called
    by name, also one that a callback makes for the rest of its batch."""
    P = tk._ETaskXPhaseID
    by_name, in_callback = [], []

    def replacement(self, xphaseID_):
        by_name.append(xphaseID_)

    def answer(r, *a):
        in_callback.append(r.task.taskXPhase)
        if replaced == "meanwhile":
            type(r)._RblSetTaskXPhase = replacement
        return X.eStopOrNOK if len(r.calls) >= 2 else X.eContinueOrOK

    r = runnable({"xmsg": answer})
    if replaced == "before":
        type(r)._RblSetTaskXPhase = replacement
    queue(r._xqueue, 1, 2)
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK and uids(r) == [1, 2]
    M, F = P.eRblProcExtMsg, P.eFwHandling
    expect = {None: ([], [M, M], F), "before": ([M, F, M, F], [P.eRblRun] * 2, P.eRblRun),
              "meanwhile": ([F, M, F], [M, M], M)}[replaced]
    assert (by_name, in_callback, r.task.taskXPhase) == expect


@pytest.mark.parametrize("hook", ["_HMPKMU", "_ProcErrors"])
@pytest.mark.parametrize("replaced", [None, "before", "meanwhile"], ids=["own", "replaced", "replaced-meanwhile"])
def test_checks_after_each_callback_reach_a_replaced_one(hook, replaced):
    """After a message callback the runnable's lifecycle operation-mode check (_HMPKMU) and then its
    error evaluation (_ProcErrors) run: the engine's own in C++, a replacement by name, also one
    that a callback makes for the rest of its batch (asked after that very callback, not answered
    from what the loop found before it); its Stop ends the pass."""
    asked = []

    def replacement(self, *a, **k):
        asked.append(len(self.calls))
        return X.eStopOrNOK if len(self.calls) >= 2 else X.eContinueOrOK

    def answer(r, *a):
        if replaced == "meanwhile":
            setattr(type(r), hook, replacement)
        return X.eStopOrNOK if len(r.calls) >= 3 else X.eContinueOrOK

    r = runnable({"xmsg": answer})
    if replaced == "before":
        setattr(type(r), hook, replacement)
    queue(r._xqueue, 1, 2, 3)
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK
    assert asked == {None: [], "before": [1, 2], "meanwhile": [1, 2]}[replaced]
    assert uids(r) == ([1, 2, 3] if replaced is None else [1, 2])


class CountingQueue(Q):
    """A queue that keeps its class's own pops: the passes take from it in C++."""
    pops = 0


class PoppingQueue(CountingQueue):
    """A queue whose PopNowait is replaced: the passes take from it by name."""

    def PopNowait(self):
        self.pops += 1
        return super().PopNowait()


@pytest.mark.parametrize("replaced", [False, True], ids=["own-pop", "replaced-pop"])
def test_combined_pass_takes_as_its_queues_pops_do(replaced):
    """A pass takes what the queue's pops give, in order, up to the first that finds none (a None
    entry ends the takes and is gone, the entries behind it wait for the next pass)."""
    xq = (PoppingQueue if replaced else CountingQueue)(Q.EQOption.eBlockOnQueueSize, 200)
    r = runnable({"run": X.eContinueOrOK, "xmsg": X.eContinueOrOK}, xq=xq)
    items = queue(xq, 3, 1, 2)
    assert xq.PushNowait(None)
    later = queue(xq, 5, 4)
    assert getattr(r, EXT_PASS)(True) is X.eContinueOrOK
    assert uids(r) == [1, 2, 3] and released(items) and xq.qsize == 2 and xq.pops == (4 if replaced else 0)
    assert getattr(r, EXT_PASS)(True) is X.eContinueOrOK
    assert uids(r) == [1, 2, 3, 4, 5] and released(later) and xq.qsize == 0


def test_stand_alone_pass_runs_the_queue_callback_before_each_message():
    r = runnable({"xmsg": X.eContinueOrOK,
                  "iq": lambda rbl: X.eStopOrNOK if len(rbl.calls) > 2 else X.eContinueOrOK})
    queue(r._xqueue, 1, 2, 3)
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK  # the queue callback's Stop keeps the second message back
    assert [(n, c) for n, _, c in r.calls] == [("iq", CTX.eProcIntQueue), ("xmsg", CTX.eProcExtQueue),
                                               ("iq", CTX.eProcIntQueue)]


def test_stand_alone_pass_serves_internal_messages_before_each_message():
    r = runnable({"xmsg": stop_after(4), "imsg": X.eContinueOrOK})
    r._iqueue.PushNowait(Msg(100, CH.eChIntraTask))
    queue(r._xqueue, 1, 2, 3)
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK
    assert [(n, c) for n, _, c in r.calls] == [("imsg", CTX.eProcIntQueue)] + [("xmsg", CTX.eProcExtQueue)] * 3


def test_internal_pass_takes_the_messages_queued_and_stops_with_the_callback():
    r = runnable({"run": X.eContinueOrOK, "imsg": X.eStopOrNOK})
    assert getattr(r, INT_PASS)() is X.eContinueOrOK and r.calls == []
    msgs = [Msg(u, CH.eChIntraTask) for u in (1, 2, 3)]
    for m in msgs:
        r._iqueue.PushNowait(m)
    assert getattr(r, INT_PASS)() is X.eStopOrNOK
    assert [(a.uniqueID, c) for _, a, c in r.calls] == [(1, CTX.eProcIntQueue)]
    assert [m.cleaned for m in msgs] == [1, 1, 1] and r._iqueue.qsize == 0  # the rest goes unprocessed
    r.task._CheckSetTaskCondition(ES.eProcessingStopped)
    assert getattr(r, INT_PASS)() is X.eContinueOrOK  # empty queue: the state is not asked


def test_custom_internal_pass_calls_the_queue_callback_once():
    r = runnable({"run": X.eContinueOrOK, "iq": X.eCancelOrNOK})
    assert getattr(r, CUSTOM_INT_PASS)() is X.eCancelOrNOK
    assert [(n, c) for n, _, c in r.calls] == [("iq", CTX.eProcIntQueue)] and r.task.taskApiContext is CTX.eRun


@pytest.mark.parametrize("driver, cbs", [
    ("pass", ("xmsg",)),            # the stand-alone pass itself
    ("thread body", ("xmsg",)),     # the run loop: the stand-alone pass is its run phase
    ("thread body", ("run", "xmsg")),  # the run loop: one combined pass per run cycle
])
def test_pushes_from_another_thread_are_each_processed_once(driver, cbs):
    total = 2000
    answers = {"run": X.eContinueOrOK,
               "xmsg": lambda rbl, m, cb: X.eStopOrNOK if len(uids(rbl)) == total else X.eContinueOrOK}
    r = runnable({c: answers[c] for c in cbs}, xq=Q.CreateInstanceBlockingOnSize(total), cycle=1)
    start = threading.Event()
    errors = []

    def producer():
        start.wait()
        for uid in range(1, total + 1):
            m = Msg(uid if uid % 2 else -uid)
            if r._PushMessage(m, m) is not X.eContinueOrOK:
                errors.append(uid)

    def consumer():
        start.set()
        r._Run() if driver == "thread body" else getattr(r, EXT_PASS)()

    threads = [threading.Thread(target=producer), threading.Thread(target=consumer)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == [] and sorted(abs(u) for u in uids(r)) == list(range(1, total + 1))
    assert r.task.state is not ES.eRunning


def assert_given_up(reports, lost):
    """The run's end reported `lost` application messages given up, in one report (none for 0)."""
    given_up = [rep for rep in reports.take() if rep.code == code("UE_00152")]
    expected = text(TID.eLogMsg_SvcDispatcher_TID_014, lost, TASK_ID, text(TID.eLogMsg_SvcDispatcher_TID_016))
    assert [str(rep.text) for rep in given_up] == ([expected] if lost else [])


# (uid, api) entries queued before the run; the callback answers Stop at `stop_at` after it queued
# `pushed` (entries coming after the pass took its batch); `lost`: the API entries left unprocessed.
@pytest.mark.parametrize("queued, stop_at, pushed, lost", [
    ([(1, True), (2, True), (3, False), (4, True)], 1, [], 2),  # the batch's rest; framework entries uncounted
    ([(1, True), (2, True)], 1, [(5, True), (6, False), (7, True)], 3),  # and what still waits in the queue
    ([(1, True), (2, True)], 2, [], 0),  # every message taken: nothing to report
])
def test_run_end_gives_up_the_api_messages_left_unprocessed_with_one_report(queued, stop_at, pushed, lost, reports):
    later = []

    def answer(rbl, msg, cb):
        if msg.uniqueID != stop_at:
            return X.eContinueOrOK
        for uid, api in pushed:
            later.append(R._ARBackLogItem(api, uid, Msg(uid)))
            assert rbl._xqueue.PushNowait(later[-1])
        return X.eStopOrNOK

    r = runnable({"xmsg": answer})
    items = [R._ARBackLogItem(api, uid, Msg(uid)) for uid, api in queued]
    for it in items:
        assert r._xqueue.PushNowait(it)
    reports.take()
    r._Run()
    assert uids(r) == [uid for uid, _ in queued if uid <= stop_at]
    assert_given_up(reports, lost)
    assert r._xqueue.qsize == 0 and released(items + later)  # the entries left go with the ending run


# The same for the internal queue: (uid, api) messages queued before the run; the internal-message
# callback answers Stop at `stop_at` after it queued `pushed`; `lost`: the API messages left unprocessed.
@pytest.mark.parametrize("queued, stop_at, pushed, lost", [
    ([(1, True), (2, True), (3, False), (4, True)], 1, [], 2),  # the batch's rest; framework messages uncounted
    ([(1, True), (2, True)], 1, [(5, True), (6, False), (7, True)], 3),  # and what still waits in the queue
    ([(1, True), (2, True)], 2, [], 0),  # every message taken: nothing to report
])
def test_run_end_gives_up_the_internal_messages_left_unprocessed_with_one_report(queued, stop_at, pushed, lost,
                                                                                 reports):
    later, seen = [], []

    def answer(rbl, msg, *_):
        seen.append(msg.uniqueID if isinstance(msg, Msg) else msg.msgUniqueID)  # an API message: its view
        if seen[-1] != stop_at:
            return X.eContinueOrOK
        for uid, api in pushed:
            later.append(Msg(uid, CH.eChIntraTask, qvx=api))
            assert rbl._iqueue.PushNowait(later[-1])
        return X.eStopOrNOK

    r = runnable({"run": X.eContinueOrOK, "imsg": answer})
    msgs = [Msg(uid, CH.eChIntraTask, qvx=api) for uid, api in queued]
    for m in msgs:
        assert r._iqueue.PushNowait(m)
    reports.take()
    r._Run()
    assert seen == [uid for uid, _ in queued if uid <= stop_at]
    assert_given_up(reports, lost)
    assert r._iqueue.qsize == 0 and all(m.cleaned == 1 for m in msgs + later)  # each cleaned up once


# An error that leaves a pass (here the fake task's _HandleXcp raising on the callback's error at uid 2):
# every entry and message of the batch is still cleaned up once, the task's API context put back, the
# application messages no callback took are counted at the run's end, and the message views the
# callbacks kept are detached.
@pytest.mark.parametrize("cbs, via", [
    (("xmsg",), "run"),              # the stand-alone pass
    (("run", "xmsg"), "run"),        # the combined pass of a run cycle
    (("run", "xmsg"), "trigger"),    # a triggered external pass
    (("run", "imsg"), "internal"),   # the internal pass
    (("run", "imsg"), "run"),
])
def test_an_error_leaving_a_pass_cleans_its_batch_up_and_counts_what_is_left(cbs, via, reports):
    seen, views = [], []

    def answer(rbl, msg, *_):
        views.append(msg)  # an API message: its view
        seen.append(msg.msgUniqueID)
        if seen[-1] == 2:
            raise ValueError("refused")
        return X.eContinueOrOK
    r = runnable({c: (answer if c != "run" else X.eContinueOrOK) for c in cbs})
    if "imsg" in cbs:
        msgs = [Msg(u, CH.eChIntraTask, qvx=True) for u in (1, 2, 3, 4)]
        for m in msgs:
            assert r._iqueue.PushNowait(m)
        items = []
    else:
        items = [R._ARBackLogItem(True, u, Msg(u, qvx=True)) for u in (1, 2, 3, 4)]
        msgs = [i._message for i in items]
        for it in items:
            assert r._xqueue.PushNowait(it)
    reports.take()
    phase = r.task.taskXPhase
    with pytest.raises(AssertionError, match="refused"):
        r._Run() if via == "run" else r._TriggerQueueProc(True) if via == "trigger" else getattr(r, INT_PASS)()
    if via == "run":
        assert_given_up(reports, 2)  # uids 3 and 4
    else:
        assert r.task.taskApiContext is CTX.eRun and (via != "trigger" or r.task.taskXPhase is phase)
    assert seen == [1, 2] and released(items) and [m.cleaned for m in msgs] == [1, 1, 1, 1]
    assert [v.msgUniqueID for v in views] == [None, None]


# --- triggered queue passes ----------------------------------------------------------------------------------

def trigger_warning(tid, ext=True):
    return text(tid, TASK_ID, _CoreTDbEngine.GetText(TID.eMisc_QueueType_External if ext else TID.eMisc_QueueType_Internal))


@pytest.mark.parametrize("state, ctx, result, warning", [
    (ES.eRunning, CTX.eRun, 3, None),
    (ES.eRunning, CTX.eSetup, 3, None),
    (ES.eRunning, CTX.eDontCare, 0, TID.eLogMsg_AbsRunnable_TID_003),
    (ES.eRunning, CTX.eProcExtQueue, 0, TID.eLogMsg_AbsRunnable_TID_004),
    (ES.eRunning, CTX.eProcIntQueue, 0, TID.eLogMsg_AbsRunnable_TID_004),
    (ES.ePendingStopRequest, CTX.eTeardown, 0, TID.eLogMsg_AbsRunnable_TID_006),
    (ES.ePendingStopRequest, CTX.eRun, -1, None),
    (ES.ePendingRun, CTX.eRun, -1, None),
])
def test_trigger_admission(state, ctx, result, warning, reports):
    r = runnable({"run": X.eContinueOrOK, "xmsg": X.eContinueOrOK})
    r.task.state, r.task.taskApiContext, r.task.taskXPhase = state, ctx, tk._ETaskXPhaseID.eRblSetup
    queue(r._xqueue, 7, 5, 6)
    assert r._TriggerQueueProc(True) == result
    assert [x.text for x in reports.take()] == ([trigger_warning(warning)] if warning else [])
    assert uids(r) == ([5, 6, 7] if result > 0 else [])
    assert (r.task.taskApiContext, r.task.taskXPhase) == (ctx, tk._ETaskXPhaseID.eRblSetup)


@pytest.mark.parametrize("case, cbs", [
    ("other thread", ("run", "xmsg")), ("no host thread", ("run", "xmsg")), ("cease mode", ("run", "xmsg")),
    ("invalid", ("run", "xmsg")), ("custom external queue", ("xq",)), ("no external queue", ("run",)),
])
def test_trigger_refusals(case, cbs, reports):
    r = runnable({c: X.eContinueOrOK for c in cbs})
    if r._xqueue is not None:
        queue(r._xqueue, 1)
    result = []
    if case == "other thread":
        th = threading.Thread(target=lambda: result.append(r._TriggerQueueProc(bExtQueue_=True)))
        th.start()
        th.join()
    else:
        if case == "no host thread":
            r.task.dHThrd = None
        elif case == "cease mode":
            r.task.cease = CS.eRFTPrepareCeasing
        elif case == "invalid":
            r.CleanUp()
        result.append(r._TriggerQueueProc(True))
    assert result == [-1] and r.calls == [] and reports.take() == []


def test_trigger_stops_with_the_state_and_drops_the_rest():
    r = runnable({"run": X.eContinueOrOK, "xmsg": X.eStopOrNOK})
    items = queue(r._xqueue, 1, None, 2, 3)
    assert r._TriggerQueueProc(True) == 1
    assert uids(r) == [1] and r._xqueue.qsize == 0 and released(items)
    assert r.task.state is ES.eProcessingStopped


def test_trigger_counts_the_internal_messages_processed():
    def answer(rbl, msg, cb):  # messages sent during the pass wait for the next one
        rbl._iqueue.PushNowait(Msg(msg.uniqueID + 100, CH.eChIntraTask))
        return X.eContinueOrOK
    r = runnable({"run": X.eContinueOrOK, "imsg": answer})
    for u in (1, 2):
        r._iqueue.PushNowait(Msg(u, CH.eChIntraTask))
    assert r._TriggerQueueProc(bExtQueue_=False) == 2 and r._iqueue.qsize == 2
    assert r._TriggerQueueProc(False) == 2 and uids(r, "imsg") == [1, 2, 101, 102]


# --- sending -------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("state, ctx, msg, extra, result, reported", [
    (ES.eRunning, CTX.eRun, "external", None, True, []),
    (ES.ePendingStopRequest, CTX.eTeardown, "external", None, True, []),
    (ES.ePendingStopRequest, CTX.eRun, "external", None, False, []),
    (ES.eRunning, CTX.eRun, "internal", None, False, []),  # internal-queue support is switched off
    (ES.ePendingStopRequest, CTX.eTeardown, "internal", None, False, []),
    (ES.eRunning, CTX.eRun, "custom", None, False, ["VFE_00111"]),
    (ES.ePendingRun, CTX.eRun, "custom", None, False, []),
    (ES.eProcessingAborted, CTX.eRun, "external", None, False, []),
    (ES.eRunning, CTX.eRun, "invalid", None, False, []),
    (ES.eRunning, CTX.eRun, None, None, False, []),
    (ES.eRunning, CTX.eRun, "external", "cease mode", False, []),
    (ES.eRunning, CTX.eRun, "external", "no dispatcher", False, []),
    (ES.eRunning, CTX.eRun, "external", "dispatcher refuses", False, []),
])
def test_send_admission(state, ctx, msg, extra, result, reported, dispatcher, reports):
    r = runnable({"run": X.eContinueOrOK})
    r.task.state, r.task.taskApiContext = state, ctx
    m = {"external": Msg(), "internal": Msg(channel=CH.eChIntraTask), "custom": Msg(channel=CH.eChCustom),
         "invalid": Msg(valid=False), None: None}[msg]
    if extra == "cease mode":
        r.task.cease = CS.eRFTPrepareCeasing
    elif extra == "no dispatcher":
        setattr(R, DISP, None)
    elif extra == "dispatcher refuses":
        dispatcher.answer = False
    assert r._SendMessage(m) is result
    assert reports.codes() == [code(c) for c in reported]
    assert dispatcher.calls == ([("dispatch", m)] if result or extra == "dispatcher refuses" else [])


@pytest.mark.parametrize("way", ["assigned on the class", "put in place of the class's own attribute"])
def test_a_send_reaches_the_dispatcher_the_class_holds_at_that_send(way, reports):
    """Between two sends the class's published dispatcher is assigned (the engine's record, which
    the next send reads), or another attribute is put in place of the class's own with
    the class's own removed (read by name): the second send reaches the second dispatcher either way."""
    r = runnable({"run": X.eContinueOrOK})
    first, second = Dispatcher(), Dispatcher()
    own = R.__dict__[DISP]
    setattr(R, DISP, first)
    m1, m2 = Msg(1), Msg(2)
    try:
        assert r._SendMessage(m1) is True
        if way == "assigned on the class":
            setattr(R, DISP, second)
        else:
            delattr(R, DISP)
            setattr(R, DISP, second)
            assert R.__dict__[DISP] is second
        assert getattr(R, DISP) is second
        assert r._SendMessage(m2) is True
    finally:
        setattr(R, DISP, own)  # the class's own back
    assert (first.calls, second.calls) == ([("dispatch", m1)], [("dispatch", m2)])
    assert reports.codes() == []


def test_a_patch_of_the_published_dispatcher_and_its_undo_are_each_seen_by_the_next_send(reports, monkeypatch):
    r = runnable({"run": X.eContinueOrOK})
    first, second = Dispatcher(), Dispatcher()
    own = R.__dict__[DISP]
    setattr(R, DISP, first)
    m1, m2, m3 = Msg(1), Msg(2), Msg(3)
    try:
        assert r._SendMessage(m1) is True
        monkeypatch.setattr(R, DISP, second)
        assert r._SendMessage(m2) is True
        monkeypatch.undo()
        assert R.__dict__[DISP] is first and r._SendMessage(m3) is True
    finally:
        setattr(R, DISP, own)
    assert (first.calls, second.calls) == ([("dispatch", m1), ("dispatch", m3)], [("dispatch", m2)])
    assert reports.codes() == []


class ApiMsg(_XMsgCoreImpl):
    """An API message of a Python subclass: read by name."""


class Cards:
    """A task-manager double for the API header: every task exists with both queues."""

    def GetCurTaskEmblem(self):
        return NS(isValid=True, dtaskUID=TASK_ID, isSupportingInternalQueue=True, isSupportingExternalQueue=True)

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return NS(isValid=True, dtaskUID=int(taskID_), isSupportingInternalQueue=True, isSupportingExternalQueue=True)


@pytest.mark.parametrize("cls", [_XMsgCoreImpl, ApiMsg], ids=["engine message", "Python subclass"])
@pytest.mark.parametrize("state, ctx, kind, result", [
    (ES.eRunning, CTX.eRun, "external", True),
    (ES.ePendingStopRequest, CTX.eTeardown, "external", True),
    (ES.ePendingStopRequest, CTX.eRun, "external", False),
    (ES.eRunning, CTX.eRun, "internal", False),  # internal-queue support is switched off
    (ES.eRunning, CTX.eRun, "cleaned up", False),
])
def test_send_admission_of_api_messages(cls, state, ctx, kind, result, dispatcher, reports, monkeypatch):
    monkeypatch.setattr(_TaskManager, "_theTMgrImpl", Cards())
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    internal = kind == "internal"
    hdr = _XMsgHeaderImpl(min_id, min_id, TASK_ID if internal else TASK_ID + 1, TASK_ID, bInternal_=internal)
    m = cls(7, hdr)
    assert m.isValid
    if kind == "cleaned up":
        m.CleanUp()
    r = runnable({"run": X.eContinueOrOK})
    r.task.state, r.task.taskApiContext = state, ctx
    assert r._SendMessage(m) is result
    assert reports.codes() == []
    assert dispatcher.calls == ([("dispatch", m)] if result else [])


@pytest.mark.parametrize("replaced", [None, "_CleanUp", "CleanUp", "subclass"])
def test_api_messages_of_entries_are_cleaned_up_in_cpp_or_by_name(replaced, monkeypatch):
    """The entries' exact API messages are cleaned up in C++; a clean-up member replaced on the
    class, or a subclass, is called by name. Either way each message and its header end cleaned
    up once, also one whose public message the callback kept: that stays detached."""
    monkeypatch.setattr(_TaskManager, "_theTMgrImpl", Cards())
    calls = []
    if replaced in ("_CleanUp", "CleanUp"):
        own = getattr(_XMsgCoreImpl, replaced)
        monkeypatch.setattr(_XMsgCoreImpl, replaced, lambda self: calls.append(self) or own(self))
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    msgs = [(ApiMsg if replaced == "subclass" else _XMsgCoreImpl)(u, _XMsgHeaderImpl(min_id, min_id, TASK_ID + 1, TASK_ID))
            for u in (2, 1)]
    hdrs = [m.header for m in msgs]
    kept = []
    r = runnable({"xmsg": lambda rbl, m, cb: kept.append(m) or (X.eStopOrNOK if len(kept) == 2 else X.eContinueOrOK)})
    items = [R._ARBackLogItem(True, m.uniqueID, m) for m in msgs]
    for i in items:
        assert r._xqueue.PushNowait(i)
    assert getattr(r, EXT_PASS)() is X.eStopOrNOK
    assert released(items) and [v.msgUniqueID for v in kept] == [None, None]
    assert all(m._bCleanedUp and m.header is None and not m.isValid for m in msgs)
    assert all(h._bCleanedUp for h in hdrs)
    assert len(calls) == (2 if replaced in ("_CleanUp", "CleanUp") else 0)
    for m in msgs:
        m.CleanUp()  # a second clean-up changes nothing
    assert len(calls) == (4 if replaced == "CleanUp" else 2 if replaced == "_CleanUp" else 0)


class OwnKindHdr(_XMsgHeaderImpl):
    """An API header of a Python subclass that answers its kind itself: the message asks it."""
    isQvxMsgHeader = property(lambda self: False)


def message_of(kind, monkeypatch):
    monkeypatch.setattr(_TaskManager, "_theTMgrImpl", Cards())
    if kind == "framework message":
        return _CoreMessage.CreateMessage(TASK_ID, TASK_ID + 1)
    if kind == "message double":
        return Msg(7, qvx=True)
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    hdr = (OwnKindHdr if kind == "own-kind header" else _XMsgHeaderImpl)(min_id, min_id, TASK_ID + 1, TASK_ID)
    m = (ApiMsg if kind == "API subclass" else _XMsgCoreImpl)(7, hdr)
    if kind == "header cleaned up":
        hdr.CleanUp()
    return m


@pytest.mark.parametrize("kind, qvx", [
    ("framework message", False), ("API message", True), ("API subclass", True),
    ("header cleaned up", False), ("own-kind header", False), ("message double", True)])
@pytest.mark.parametrize("full", [False, True], ids=["taken", "queue full"])
def test_push_makes_the_entry_of_the_messages_answers(kind, qvx, full, dispatcher, reports, monkeypatch):
    """The entry of a pushed message holds its unique number and kind as the message answers them
    by name, whichever way they are read; a refusal by the full queue names that number."""
    m = message_of(kind, monkeypatch)
    assert m.isQvxMsg is qvx
    uid = m.uniqueID
    r = runnable({"xmsg": X.eContinueOrOK}, xq=Q.CreateInstanceBlockingOnSize(2))
    if full:
        queue(r._xqueue, 1, 2)
    reports.take()
    res = r._PushMessage(m, m)
    if full:
        assert res is X.eStopOrNOK and r._xqueue.qsize == 2
        assert [x.text for x in reports.take()] == [text(TID.eLogMsg_AbsRunnable_TID_002, TASK_ID, uid)]
        return
    assert res is X.eContinueOrOK and reports.take() == []
    seen = []
    monkeypatch.setattr(dispatcher, "_DeserializeMsg",
                        lambda bXMsg_, msgUID_, msgDump_, **kw: seen.append((bXMsg_, msgUID_)) or msgDump_)
    item = r._xqueue.PopNowait()
    assert item._msgUID == uid and item._message is m and seen == [(qvx, uid)]
    item.CleanUp()


@pytest.mark.parametrize("replaced", [None, "CleanUp", "_CleanUp", "_bCleanedUp"])
def test_a_refused_entry_is_cleaned_up_and_a_later_entry_is_whole(replaced, dispatcher, reports, monkeypatch, request):
    """The entry of a message the full queue refuses is cleaned up (a member replaced on the entry
    class is called by name); the entry of the next message taken holds that message alone."""
    calls, flags, held = [], {}, []  # flags: the values set per entry id; held: those entries (ids stay theirs)
    Item = R._ARBackLogItem
    if replaced == "_bCleanedUp":  # the root's flag read and set by name: the entry is made by its __init__
        def set_flag(self, v):
            if id(self) not in flags:
                held.append(self)
            flags.setdefault(id(self), []).append(v)
        monkeypatch.setattr(Item, "_bCleanedUp", property(
            lambda self: flags[id(self)][-1] if id(self) in flags else None, set_flag))
        request.addfinalizer(held.clear)  # the entries go while the property still stands
    elif replaced:
        own = getattr(Item, replaced)
        monkeypatch.setattr(Item, replaced, lambda self: calls.append(self._msgUID) or own(self))
    r = runnable({"xmsg": X.eContinueOrOK}, xq=Q.CreateInstanceBlockingOnSize(2))
    queue(r._xqueue, 1, 2)
    refused, taken = Msg(5), Msg(6)
    for _ in range(3):
        assert r._PushMessage(refused, refused) is X.eStopOrNOK
    assert len(reports.take()) == 1  # once for the episode of a full queue
    if replaced in ("CleanUp", "_CleanUp"):
        assert calls == [5, 5, 5]
    elif replaced == "_bCleanedUp":  # set up by each entry's __init__, then set by its clean-up
        assert list(flags.values()) == [[False]] * 2 + [[False, True]] * 3  # the queued two, the refused
    for i in (r._xqueue.PopNowait(), r._xqueue.PopNowait()):
        i.CleanUp()
    assert r._PushMessage(taken, taken) is X.eContinueOrOK
    item = r._xqueue.PopNowait()
    monkeypatch.setattr(dispatcher, "_DeserializeMsg", lambda bXMsg_, msgUID_, msgDump_, **kw: msgDump_)
    assert (item._msgUID, item._message, item._callback) == (6, taken, None)
    item.CleanUp()
    assert item._msgUID is None
    assert replaced != "_bCleanedUp" or flags[id(item)] == [False, True]


# --- dispatch-filter requests --------------------------------------------------------------------------------

def make_filter(kind):
    if kind == "internal":
        return DF(TY.eTIntraProcess, CH.eChIntraTask, C.eCDontCare, L.eLDontCare, 1002, 1002)
    if kind == "invalid":
        return DF(None, None, None, None, None, None)
    if kind == "other":
        return object()
    return DF._CreateDefaultDispatchFilter(channelID_={"external": CH.eChInterTask, "custom": CH.eChCustom}[kind],
                                           receiverID_=1002)


def ext_cb(msg_):
    pass


@pytest.mark.parametrize("cbs, kind, callback, reported, target", [
    (("run", "xmsg"), "external", None, [], "dispatcher"),
    (("run", "xmsg"), "external", ext_cb, [], "dispatcher"),
    (("xmsg",), "external", None, [], "dispatcher"),
    (("run", "xmsg"), "external", lambda: None, None, None),  # the signature check logs the misfit
    (("run",), "external", None, ["VFE_00120"], None),
    (("run", "xmsg"), "internal", None, ["VFE_00119"], None),
    (("run", "imsg", "xmsg"), "internal", None, [], "registry"),
    (("run", "xmsg"), "custom", None, ["VFE_00118"], None),
    (("run", "xmsg"), "invalid", None, ["VFE_00117"], None),
    (("run", "xmsg"), "other", None, ["VFE_00117"], None),
])
@pytest.mark.parametrize("add", [True, False])
def test_filter_request_admission(cbs, kind, callback, reported, target, add, dispatcher, reports):
    r = runnable({c: X.eContinueOrOK for c in cbs})
    f = make_filter(kind)
    reports.take()
    res = getattr(r, FORWARD)(f, callback_=callback, bAdd_=add)
    got = reports.codes()
    assert got == [code(c) for c in reported] if reported is not None else len(got) == 1
    if target is None:
        assert res is False and dispatcher.calls == []
        assert kind != "external" or f.isValid  # a refused request leaves the filter with the caller
        return
    if target == "dispatcher":
        assert res is True and dispatcher.calls == [("register" if add else "deregister", f, r, callback)]
    else:  # the runnable's own registry; a removal of a filter never added removes nothing
        assert dispatcher.calls == [] and res is add
    assert f.isValid is add  # a removal cleans the filter up, whatever its answer


@pytest.mark.parametrize("replaced", [None, "_InsertDispatchFilter", "_EraseDispatchFilter"])
def test_internal_filter_requests_reach_a_registry_member_replaced_on_its_class_by_name(monkeypatch, replaced):
    """The runnable's own registry takes its internal filters in C++ while the registry's class
    keeps its members; one replaced on the class is called by name, with the same answers."""
    from redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog import _DispatchRegistry

    calls = []
    if replaced:
        own = getattr(_DispatchRegistry, replaced)
        monkeypatch.setattr(_DispatchRegistry, replaced, lambda self, *a, **k: calls.append(replaced) or own(self, *a, **k))
    r = runnable({"run": X.eContinueOrOK, "imsg": X.eContinueOrOK, "xmsg": X.eContinueOrOK})
    reg = r._AbsRunnable__cbr
    assert getattr(r, FORWARD)(make_filter("internal"), None, True) is True and reg._regSize == 1
    assert getattr(r, FORWARD)(make_filter("internal"), None, False) is True and reg._regSize == 0
    assert getattr(r, FORWARD)(make_filter("internal"), None, False) is False
    assert calls == {None: [], "_InsertDispatchFilter": [replaced], "_EraseDispatchFilter": [replaced] * 2}[replaced]


def test_dispatcher_runnable_never_registers_filters(reports):
    d = runnable({"xmsg": X.eContinueOrOK}, rblType_=tk._ERblType.eFwDsprRbl)
    f = make_filter("external")
    reports.take()
    assert getattr(d, FORWARD)(f) is False
    assert reports.codes() == [code("VFE_00116")]


def test_no_dispatcher_refuses_and_keeps_the_filter(reports):
    setattr(R, DISP, None)
    r = runnable({"run": X.eContinueOrOK, "xmsg": X.eContinueOrOK})
    f = make_filter("external")
    assert getattr(r, FORWARD)(f, None, False) is False and f.isValid and reports.take() == []


def test_with_messaging_disabled_every_request_is_refused_without_report():
    out = run_snippet("""
        import quarvex
        from rvtest import report_tap
        from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig
        from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
        from redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve import _DispatchFilter
        from redovurava._qrte._rfwg.gwimplad import _XMessage
        log = report_tap.start()
        _CoreRteConfig._ConfigureRtePolicy(quarvex.ERtePolicyID.eDisableSubSystemMessaging)
        class Rbl(rc._AbsRunnable):
            def _RunExecutable(self):
                return True
        r = Rbl()
        print(r._SendMessage(object()), r._SendMessage(None), r._TriggerQueueProc(True),
              r._AbsRunnable__ForwardDispatchFilterRequest(object()), _XMessage(object()).msgHeader,
              [x[1].toSInt for x in log])
        """, pythonpath=PKG_ROOT + ":" + TEST_PKG_ROOT)
    assert out.splitlines()[-1].split(maxsplit=5) == ["False", "False", "-1", "False", "None", f"[{code('UE_00241')}]"]
