"""The header a send builds, read by its receiver: every member of the API header and of the
framework header it wraps, for ids of each accepted kind (an int, a member of an application's
integer enumeration, the public predefined ids, a task object as receiver), on the engine's own
classes and with a member of either class replaced before the first send. Each case runs through
quarvex in a fresh interpreter."""
import pytest

import helpers

SNIPPET = """
import enum, threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl as API
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader as CORE

MIN = int(q.EXmsgPredefinedID.MinUserDefinedID)
DC = q.EXmsgPredefinedID.DontCare
L = enum.IntEnum("L", {"A": MIN + 11})
C = enum.IntEnum("C", {"B": MIN + 12})
MEMBERS = ["isValid", "isInternalMsg", "isBroadcastMsg", "isGlobalBroadcastMsg", "isFwBroadcastMsg",
           "isXTaskBroadcastMsg", "typeID", "channelID", "clusterID", "labelID", "senderID", "receiverID",
           "isDontCareCluster", "isDontCareLabel", "isDontCareReceiver", "isQvxMsgHeader", "isFwMsgHeader"]


def read(h):
    return {m: (type(v).__name__, repr(v)) for m in MEMBERS for v in [getattr(h, m)]}


""" + helpers.SEND_TASKS + """


got, arrived = [], threading.Semaphore(0)


class Sink(Receiving):

    def noted(self, m):
        api = m.msgHeader._h
        core = api.__reduce_ex__(2)[2][1]  # the wrapped framework header
        copy = api.Clone()
        got.append((repr(api.labelID), read(api), read(core), api == copy and hash(api) == hash(copy)))
        arrived.release()


class Sender(Sending):

    def steps(self):
        R = enum.IntEnum("R", {"T": sink.taskUID})
        res.extend(v > 0 for v in [q.SendMessage(sink.taskUID, MIN + 1, MIN + 2, {"n": 1}),
                                   q.SendMessage(sink.taskUID, L.A, DC, {"n": 1}),
                                   q.SendMessage(R.T, MIN + 3, C.B),
                                   q.SendMessage(sink, MIN + 4, DC, {"n": 1}),
                                   q.BroadcastMessage(MIN + 5, DC, {"n": 1}),
                                   q.BroadcastMessage(MIN + 6, MIN + 2)])

    def finished(self):
        sent.set()


res, sent = [], threading.Event()
if replaced == "framework header":
    own = CORE.labelID
    CORE.labelID = property(lambda s: (calls.append("labelID"), own.__get__(s))[1])
elif replaced == "API header":
    own = API.senderID
    API.senderID = property(lambda s: (calls.append("senderID"), own.__get__(s))[1])
calls = []
assert q.StartQvxFW(["--fw_log_level", "warning"])
sink, snd = Sink(), Sender()
assert sink.Start() and snd.Start()
assert sent.wait(30)
for _ in range(sum(res)):
    assert arrived.acquire(timeout=20)
for t in (snd, sink):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
print("ids", [MIN, snd.taskUID, sink.taskUID])
print("res", res)
print("calls", sorted(set(calls)))
print("got", sorted(got))
"""


def expected(min_id, snd, rcv):
    """The reads of each sent message, by its label's repr: (label, cluster, broadcast)."""
    sent = [(repr(min_id + 1), ("int", repr(min_id + 2)), False),
            (f"<L.A: {min_id + 11}>", None, False),
            (repr(min_id + 3), ("C", f"<C.B: {min_id + 12}>"), False),
            (repr(min_id + 4), None, False),
            (repr(min_id + 5), None, True),
            (repr(min_id + 6), ("int", repr(min_id + 2)), True)]
    out = []
    for label, cluster, bcast in sent:
        dc = cluster is None
        common = {"isValid": True, "isInternalMsg": False, "isBroadcastMsg": bcast, "isGlobalBroadcastMsg": False,
                  "isFwBroadcastMsg": False, "isXTaskBroadcastMsg": bcast,
                  "typeID": ("_EMessageType", "<_EMessageType.eTIntraProcess: -101>"),
                  "channelID": ("_EMessageChannel", "<_EMessageChannel.eChInterTask: -202>"),
                  "labelID": ("L" if label.startswith("<") else "int", label), "senderID": ("int", repr(snd)),
                  "receiverID": (("_EMessagePeer", "<_EMessagePeer.ePXTaskBroadcast: -503>") if bcast
                                 else ("int", repr(rcv))),
                  "isDontCareCluster": dc, "isDontCareLabel": False, "isDontCareReceiver": False}
        common = {k: ("bool", repr(v)) if isinstance(v, bool) else v for k, v in common.items()}
        api = dict(common, clusterID=("EXmsgPredefinedID", "<EXmsgPredefinedID.DontCare: -2>") if dc else cluster,
                   isQvxMsgHeader=("bool", "True"), isFwMsgHeader=("bool", "False"))
        core = dict(common, clusterID=("_EMessageCluster", "<_EMessageCluster.eCDontCare: -300>") if dc else cluster,
                    isQvxMsgHeader=("bool", "False"), isFwMsgHeader=("bool", "True"))
        out.append((label, api, core, True))
    return sorted(out)


@pytest.mark.parametrize("replaced, called", [(None, []), ("framework header", ["labelID"]),
                                              ("API header", ["senderID"])],
                         ids=["engine classes", "replaced framework header member", "replaced API header member"])
def test_every_header_member_reads_as_sent(replaced, called):
    """Each accepted send arrives once; every member of both headers reads as the ids were sent
    (a public DontCare cluster as the framework's don't-care cluster in the framework header), the
    header equals and hashes as its clone, and a replaced member is the one asked."""
    out = helpers.run_snippet(f"replaced = {replaced!r}\n" + SNIPPET, timeout=90)
    lines = {ln.split(" ", 1)[0]: eval(ln.split(" ", 1)[1]) for ln in out.splitlines()
             if ln.split(" ", 1)[0] in ("ids", "res", "calls", "got")}
    assert lines["res"] == [True] * 6
    assert lines["got"] == expected(*lines["ids"])
    assert lines["calls"] == called


BADGE_SNIPPET = """
import threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem


""" + helpers.SEND_TASKS + """


got, res, sent = [], [], threading.Event()


class Sink(Receiving):

    def noted(self, m):
        got.append(m.msgPayload.GetParameter("n"))


class Sender(Sending):

    def steps(self):
        res.append(q.SendMessage(sink.taskUID, MIN + 1, q.EXmsgPredefinedID.DontCare, {"n": 1}) > 0)

    def finished(self):
        sent.set()


MIN = int(q.EXmsgPredefinedID.MinUserDefinedID)
own = _TaskEmblem.__dict__["isSupportingExternalQueue"]
assert q.StartQvxFW(["--fw_log_level", "error"])
sink, snd = Sink(), Sender()
# the receiver's badge answers it has no external queue
_TaskEmblem.isSupportingExternalQueue = property(lambda b: b.dtaskUID != sink.taskUID and own.__get__(b))
assert sink.Start() and snd.Start()
assert sent.wait(30)
for t in (snd, sink):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
print("res", res, "got", got)
"""


def test_send_reads_a_replaced_badge_query_of_the_receiver_by_name():
    """The header's checks read the receiver's badge in C++ only while its class keeps the queries:
    a replaced isSupportingExternalQueue that answers no for the receiver refuses the send (the
    header's refusal) and nothing arrives."""
    out = helpers.run_snippet(BADGE_SNIPPET, timeout=90)
    assert "res [False] got []" in out


BURST_SNIPPET = """
import enum, threading
import quarvex as q

N = 1500  # more messages than the engine keeps cleaned-up headers and messages of for reuse
MIN = int(q.EXmsgPredefinedID.MinUserDefinedID)
C = enum.IntEnum("C", {"B": MIN + 12})
CLUSTERS = [q.EXmsgPredefinedID.DontCare, MIN + 2, C.B]


""" + helpers.SEND_TASKS + """


got, taken, done = [], threading.Event(), threading.Event()


class Sink(Receiving):

    def noted(self, m):
        h = m.msgHeader
        got.append((m.msgPayload.GetParameter("n"), repr(h.msgLabel), repr(h.msgCluster), h.msgSender))
        taken.set()
        if len(got) == N:
            done.set()


class Sender(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))

    def SetUpXTask(self, *a, **k):
        for i in range(N):
            for _ in range(10000):  # a send refused while the receiver's queue is full goes again
                taken.clear()
                if q.SendMessage(sink.taskUID, MIN + 1 + i % 5, CLUSTERS[i % 3], {"n": i}) > 0:
                    break
                assert taken.wait(20), "the receiver took nothing"
            else:
                raise AssertionError("a send was refused every time")
        return q.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE


assert q.StartQvxFW(["--fw_log_level", "fatal"])
sink, snd = Sink(), Sender()
assert sink.Start() and snd.Start()
assert done.wait(60)
for t in (snd, sink):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
want = [(i, repr(MIN + 1 + i % 5), repr(CLUSTERS[i % 3]), snd.taskUID) for i in range(N)]
assert sorted(got) == want, [g for g, w in zip(sorted(got), want) if g != w][:5]
print("ok", len(got))
"""


def test_a_burst_of_reused_headers_reads_each_message_as_sent():
    """A burst of more messages than are kept for reuse, whose headers change shape from one message
    to the next (a public DontCare cluster, an int, an application's enumeration member): every
    message arrives once and reads its own label, cluster, payload and sender, so a header or
    message taken again from the cleaned-up ones carries nothing of its last use."""
    out = helpers.run_snippet(BURST_SNIPPET, timeout=110)
    assert "ok 1500" in out


SENDER_SNIPPET = """
import threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl as API


""" + helpers.SEND_TASK_CFG + """


MIN = int(q.EXmsgPredefinedID.MinUserDefinedID)
res, calls, done = [], [], threading.Event()


class Eq(int):
    def __eq__(self, other):
        calls.append("eq")
        return int(self) == other

    __hash__ = int.__hash__


class Idle(q.XTask):
    def __init__(self):
        super().__init__(cfg())

    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE


class Sender(Idle):
    def __init__(self):
        q.XTask.__init__(self, cfg(setup=True))

    def SetUpXTask(self, *a, **k):
        try:
            none = self.taskUID + 7  # the id of no task
            for sid in (self.taskUID, none, Eq(self.taskUID), Eq(none)):
                res.append(API(MIN + 1, MIN + 1, other.taskUID, sid).isValid)
        finally:
            done.set()
        return q.EExecutionCmdID.CONTINUE


assert q.StartQvxFW(["--fw_log_level", "fatal"])
other, snd = Idle(), Sender()
assert other.Start() and snd.Start()
assert done.wait(30)
for t in (snd, other):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
print("res", res, "calls", calls)
"""


def test_a_header_takes_the_calling_tasks_badge_only_for_its_own_id():
    """A header built on a task's thread takes that task's badge for the sender only when the
    sender id is the task's: the id of no task is refused (its badge is looked up and not found);
    an id of an int subclass is compared by its own comparison."""
    out = helpers.run_snippet(SENDER_SNIPPET, timeout=90)
    assert "res [True, False, True, False] calls ['eq', 'eq']" in out
