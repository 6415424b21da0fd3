"""What a send reads of the public task objects and of the task manager's badges: the engine's own
classes are read in C++, subclasses and replaced members by name, with the same answers, the same
refusals and the same reports. Each case runs through quarvex in a fresh interpreter."""
import os

import pytest

import helpers

PATH = os.pathsep.join([helpers.TEST_PKG_ROOT, helpers.PKG_ROOT])

D = "redovurava._qrte._duv.fwssys."
G = "redovurava._qrte._rfwg.gwimplae"
TB = D + "fwcore.ipc.tsk.taskboardimpl"
CFG = D + "fwmt.xtaskconfext"
MIRROR = D + "fwmt.utask.apptaskdefs"

# (case, what is replaced: (module, class, members) or None, whether the receivers are a subclass
# replacing _XTask's state and link properties). A replacement on a class is made after a first
# round of sends through the engine's own members and taken back before a last round, so that a
# class changed after a send is seen by the next one, both ways.
CASES = [
    ("exact", None, False),
    ("subclassed XTask", None, True),
    ("replaced XTask property", (G, "_XTask", ["isRunning", "isDetachedFromFW", "taskUID", "taskConfig"]), False),
    ("replaced badge look-ups", (TB, "_TaskBoardImpl", ["GetCurTaskEmblem", "GetTaskEmblem"]), False),
    ("replaced current task look-up", (TB, "_TaskBoardImpl", ["_GetCurTask"]), False),
    ("replaced configuration property", (CFG, "_XTaskConfExt", ["isExternalQueueEnabled"]), False),
    ("replaced mirror property", (MIRROR, "_UTaskMirror", ["mrUTAgent"]), False),
    # the mirror's task id is read with its connection only while the mirror keeps both
    ("replaced mirror task id", (MIRROR, "_UTaskMirror", ["mrUTaskUID"]), False),
    ("replaced mirror connection", (MIRROR, "_UTaskMirror", ["mrUTConn"]), False),
    ("replaced agent's task object", (D + "fwmt.utask.apptaskagent", "_AppTaskAgent", ["_xtInst"]), False),
    # the connection's agent and its state are read together, as under its data mutex
    ("replaced connection state", (D + "fwmt.utask.apptaskconn", "_AppTaskConn", ["_isUTConnected"]), False),
    ("replaced connection agent", (D + "fwmt.utask.apptaskconn", "_AppTaskConn", ["_utAgent"]), False),
    # the receiver's configuration, read with its connection's agent and state while the connection
    # keeps its own
    ("replaced connection configuration", (D + "fwmt.utask.apptaskconn", "_AppTaskConn", ["_taskConfig"]), False),
    ("replaced task look-up", (TB, "_TaskBoardImpl", ["GetTask"]), False),
    # the task manager's availability, which the receiver's look-up asks with its own members
    ("replaced task manager's lifecycle mode", (TB, "_TaskBoardImpl", ["_PcIsLcDelegateModeNormal"]), False),
    ("replaced message counter", (D + "fwcore.types.basetypes2", "_AtomicInteger", ["Increment"]), False),
    # the dispatcher's cease mode, which its delivery reads in C++ with its own members' question
    ("replaced dispatcher cease mode", (D + "fwcore.ipc.fws.svcdisp", "_SvcDispatcher", ["_isInLcCeaseMode"]), False),
]


# A snippet's application payload whose marshaling question, asked while the send takes the
# payload, first calls the snippet's `fire()`.
FIRING_PAYLOAD = """class Payload(q.IPayload):
    isValidPayload = True
    isMarshalingRequired = False
    numParameters = 1

    @property
    def isCustomMarshalingRequired(self):
        fire()
        return False
"""

# The end of a snippet with a receiving task class and a sending task class `Snd` whose setup sends
# to `rcv_uid`: `run_pair(rcv_cls, wait)` starts the framework, the receiver and then the sender,
# answers whether a message arrived within 20 s (False without waiting where `wait` is false), and
# stops and joins both tasks and the framework; `snd` and `rcv_uid` stay for the snippet's report.
RUN_RECEIVER_THEN_SENDER = """
def run_pair(rcv_cls, wait=True):
    global rcv_uid, snd
    assert q.StartQvxFW()
    rcv, snd = rcv_cls(), Snd()
    assert rcv.Start()
    rcv_uid = rcv.taskUID
    assert snd.Start()
    ok = arrived.acquire(timeout=20) if wait else False
    for t in (snd, rcv):
        t.Stop(); t.Join(10.0)
    q.StopQvxFW(); q.JoinQvxFW()
    return ok
"""


@pytest.mark.parametrize("case, replaced, subclassed", CASES, ids=[c[0] for c in CASES])
def test_send_reads_in_cpp_and_by_name_alike(case, replaced, subclassed):
    """Every round of sends answers alike: accepted sends arrive with the same header (sender,
    receiver, label), a receiver by id or by object; an unknown receiver id, a receiver that is not
    running (nor stopping nor canceling), a detached receiver object, a plain thread, a detached
    sender and a stopped framework are refused with their reports (the sends to the unknown id with
    the dispatcher's, counted, when their episode ends). Replaced members are called."""
    out = helpers.run_snippet(f"""
replaced, subclassed = {replaced!r}, {subclassed!r}
""" + """
import importlib, inspect, threading
import quarvex as q
from rvtest import report_tap

calls, local = [], threading.local()


def send(*a):
    # a send of the sending task: the replaced members count the calls made within it
    local.on = True
    try:
        return q.SendMessage(*a)
    finally:
        local.on = False


""" + helpers.SEND_TASKS + """


def count(name, s):
    if getattr(local, "on", False):
        calls.append((local.round, name, type(s).__name__))


def counted(own, name):
    # a member that answers as `own` and notes its calls within a send: (round, name, class)
    if isinstance(own, property):
        return property(lambda s: (count(name, s), own.__get__(s, type(s)))[1])
    return lambda s, *a, **k: (count(name, s), own(s, *a, **k))[1]


""" + helpers.REPORT_CODES_BESIDE_UNKNOWN_RECEIVER + """

got, arrived = [], threading.Semaphore(0)


class Sink(Receiving):
    def noted(self, m):
        h = m.msgHeader
        got.append((int(h.msgLabel), h.msgSender == snd.taskUID, h.msgReceiver == self.taskUID))
        arrived.release()


if subclassed:
    class Receiver(Sink):
        pass
    for name in ("isDetachedFromFW", "isRunning", "isStopping", "isCanceling", "taskUID", "taskConfig"):
        setattr(Receiver, name, counted(getattr(q.XTask, name), name))
else:
    Receiver = Sink


class Halted(Receiver):
    # found by its id, but neither running nor stopping nor canceling
    isRunning = isStopping = isCanceling = property(lambda s: False)


class NoQueue(q.XTask):
    # running, without an external queue
    def __init__(self):
        c = q.XTaskConfig()
        c.isExternalQueueEnabled = False
        super().__init__(c)
    def RunXTask(self, *a, **k):
        return q.EExecutionCmdID.CONTINUE


class Detaching(Sink):
    def __init__(self, setup=False):
        q.XTask.__init__(self, cfg(setup))
    def SetUpXTask(self, *a, **k):
        self.DetachFromFW()
        codes()
        rounds.append(("detached sender", q.SendMessage(sink.taskUID, 7400), codes()))
        left.set()
        return q.EExecutionCmdID.CONTINUE


rounds, left = [], threading.Event()


def round_of_sends(n):
    local.round = n
    codes()
    res = [send(sink.taskUID, 7300 + n) > 0, send(sink, 7310 + n) > 0]
    res += [(send(987654, 7302), codes()), (send(halted.taskUID, 7302), codes()), (send(away, 7302), codes()),
            (send(noq.taskUID, 7302), codes())]
    t = threading.Thread(target=lambda: res.append(q.SendMessage(sink.taskUID, 7302)))
    t.start(); t.join()
    res.append(codes())
    for _ in range(2):
        assert arrived.acquire(timeout=20)
    return res


class Sender(Sending):
    def steps(self):
        rounds.append(round_of_sends(0))
        if replaced:
            module, cls, members = replaced
            owner = getattr(importlib.import_module(module), cls)
            own = {m: inspect.getattr_static(owner, m) for m in members}
            inherited = [m for m in members if m not in owner.__dict__]
            for m in members:
                setattr(owner, m, counted(own[m], m))
            try:
                rounds.append(round_of_sends(1))
            finally:
                for m in members:
                    delattr(owner, m) if m in inherited else setattr(owner, m, own[m])
        else:
            rounds.append(round_of_sends(1))
        rounds.append(round_of_sends(2))
    def finished(self):
        sent.set()


sent = threading.Event()
assert q.StartQvxFW()
log = report_tap.start()
away = Sink()
assert away.Start()
away.DetachFromFW()
sink, halted, noq, snd = Receiver(), Halted(), NoQueue(), Sender()
assert sink.Start() and halted.Start() and noq.Start() and snd.Start()
ok = sent.wait(60)
det = Detaching(setup=True)
assert det.Start() and left.wait(30)
for t in (snd, sink, halted, noq, det):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
codes()
rounds.append(("unknown receiver", sum(refused), 0 < len(refused) <= 3))
rounds.append(("stopped framework", q.SendMessage(sink.taskUID, 7400), codes()))
report_tap.stop()
assert ok
print("got", sorted(got))
print("rounds", rounds)
print("calls", calls)
""", pythonpath=PATH, timeout=120)
    lines = {ln.split(" ", 1)[0]: eval(ln.split(" ", 1)[1]) for ln in out.splitlines()
             if ln.split(" ", 1)[0] in ("got", "rounds", "calls")}
    wng, err = ("WNG", None), lambda name: ("ERR", helpers.code(name))
    # a send to an unknown receiver: the lifecycle manager's warning at once, the dispatcher's report
    # of the sends to it, with their count, when their episode ends
    one_round = [True, True, (0, [wng]), (0, [err("UE_00205")]), (0, [err("UE_00198")]),
                 (0, [err("UE_00206")]),
                 # a plain thread: the lifecycle manager's warning, then the manager's
                 0, [wng, wng]]
    assert lines["rounds"] == [one_round] * 3 + [("detached sender", 0, [wng]), ("unknown receiver", 3, True),
                                                 ("stopped framework", 0, [])]
    # every accepted message arrived once, naming its sender and receiver
    assert lines["got"] == sorted((lbl + n, True, True) for n in range(3) for lbl in (7300, 7310))
    calls = lines["calls"]
    by_round = [[c[1:] for c in calls if c[0] == n] for n in range(3)]
    if replaced:
        # the replacement, made after the first round, is called in the second only
        assert not by_round[0] and by_round[1] and not by_round[2], by_round
    else:
        assert bool(calls) == subclassed, calls
    if subclassed or replaced and replaced[1] == "_XTask":
        # each accepted send asks the replaced property of its receiver (the class changed since
        # the last send is seen at once)
        rcv = "Receiver" if subclassed else "Sink"
        for n in (range(3) if subclassed else [1]):
            assert by_round[n].count(("isRunning", rcv)) == 2, by_round[n]
    if replaced and replaced[1] == "_XTaskConfExt":
        # each send that reaches its receiver's queue check reads the replaced property once
        assert by_round[1] == [("isExternalQueueEnabled", "_XTaskConfExt")] * 3, by_round[1]
    if replaced and replaced[2] == ["_taskConfig"]:
        # each send that reaches its receiver's queue check reads the replaced configuration once
        assert by_round[1].count(("_taskConfig", "_AppTaskConn")) == 3, by_round[1]
    if replaced and replaced[2] == ["mrUTaskUID"]:
        # the replaced task id is asked of the sender's and of the receiver's mirror in each of the
        # two accepted sends at least (never taken from the mirror's own field)
        assert len(by_round[1]) >= 4, by_round[1]


@pytest.mark.parametrize("when", ["replaced at start", "replaced between two sends"])
@pytest.mark.parametrize("replaced", ["numParameters", "isValidPayload"])
def test_a_dict_payload_is_sent_while_the_payload_class_is_patched(replaced, when):
    """A send with a dict payload makes the engine's payload of it and checks its count: with a
    member of the payload class replaced, the count is asked by name and the send goes through; a
    member replaced between two sends is asked by the later one alone."""
    out = helpers.run_snippet(f"""
replaced, when = {replaced!r}, {when!r}
""" + """
import inspect, threading
import quarvex as q
from redovurava._qrte._rfwg.gwimplad import _XPayload

calls, got = [], []
arrived = threading.Semaphore(0)


class Sink(q.XTask):
    def __init__(self):
        c = q.XTaskConfig()
        c.isExternalQueueEnabled = c.isExternalQueueBlocking = True
        super().__init__(c)
    def ProcessExternalMessage(self, m, *cb):
        got.append(m.msgPayload.GetParameter("text"))
        arrived.release()
        return q.EExecutionCmdID.CONTINUE


own = inspect.getattr_static(_XPayload, replaced)
def replace():
    setattr(_XPayload, replaced, property(lambda s: (calls.append(replaced), own.__get__(s, type(s)))[1]))


class Sender(q.XTask):
    def __init__(self):
        c = q.XTaskConfig()
        c.isSetupPhaseEnabled = True
        super().__init__(c)
        self.sent, self.asked = [], []
    def SetUpXTask(self, *a, **k):
        for text in ("hello", "again"):
            self.sent.append(q.SendMessage(sink.taskUID, 7500, payload_={"text": text}))
            self.asked.append(bool(calls))
            if not calls:
                replace()  # between the two sends where it was not replaced at the start
        return q.EExecutionCmdID.CONTINUE
    def RunXTask(self, *a, **k):
        return q.EExecutionCmdID.STOP


if when == "replaced at start":
    replace()
assert q.StartQvxFW()
sink, snd = Sink(), Sender()
assert sink.Start() and snd.Start()
ok = arrived.acquire(timeout=20) and arrived.acquire(timeout=20)
for t in (snd, sink):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
print("result", all(n > 0 for n in snd.sent) and len(snd.sent) == 2, ok, got, snd.asked)
""", pythonpath=PATH, timeout=60)
    asked = [True, True] if when == "replaced at start" else [False, True]
    assert out.splitlines()[-1] == f"result True True ['hello', 'again'] {asked}", out


@pytest.mark.parametrize("subclassed", [False, True], ids=["exact", "subclassed XTask"])
def test_send_to_a_stopping_and_to_an_ended_receiver(subclassed):
    """A receiver in its teardown after a stop is stopping: the send's checks take it (by id and by
    object, whatever its queue then answers); once it has ended, it is refused as detached. The
    engine's own task class and a subclass answering by name answer alike."""
    out = helpers.run_snippet(f"""
subclassed = {subclassed!r}
""" + """
import threading
import quarvex as q
from rvtest import report_tap


def cfg(teardown=False, setup=False):
    c = q.XTaskConfig()
    c.isExternalQueueEnabled = c.isExternalQueueBlocking = True
    c.isTeardownPhaseEnabled, c.isSetupPhaseEnabled = teardown, setup
    return c


tearing, ended, done = threading.Event(), threading.Event(), threading.Event()
rounds = []


class Rcv(q.XTask):
    def __init__(self):
        super().__init__(cfg(teardown=True))
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE
    def TearDownXTask(self, *a, **k):
        tearing.set()
        done.wait(20)
        return q.EExecutionCmdID.CONTINUE


if subclassed:
    class Rcv(Rcv):
        isRunning = property(lambda s: q.XTask.isRunning.__get__(s))
        isStopping = property(lambda s: q.XTask.isStopping.__get__(s))


def refusals():
    res = sorted({r[1].toSInt if hasattr(r[1], "toSInt") else r[1] for r in log if r[0] == "ERR"})
    del log[:]
    return res


class Snd(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
    def SetUpXTask(self, *a, **k):
        try:
            assert tearing.wait(20)
            refusals()
            state = (rcv.isRunning, rcv.isStopping)
            q.SendMessage(rcv.taskUID, 7500), q.SendMessage(rcv, 7501)
            rounds.append((state, refusals()))
            done.set()
            assert ended.wait(20)
            rounds.append(("ended", q.SendMessage(rcv, 7502), refusals()))
        finally:
            done.set()
        return q.EExecutionCmdID.CONTINUE


assert q.StartQvxFW()
log = report_tap.start()
rcv, snd = Rcv(), Snd()
assert rcv.Start() and snd.Start()
stopper = threading.Thread(target=rcv.Stop)
stopper.start()
assert done.wait(30)
stopper.join(10)
assert rcv.Join(10.0) is not False and rcv.isDone
ended.set()
snd.Stop(); snd.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
report_tap.stop()
print("rounds", rounds)
""", pythonpath=PATH, timeout=60)
    (state, stopping_refusals), ended = eval(out.split("rounds ", 1)[1])
    assert state == (False, True)
    checks = {helpers.code(c) for c in ("UE_00198", "UE_00203", "UE_00205", "UE_00206")}
    assert not checks & set(stopping_refusals), stopping_refusals
    assert ended == ("ended", 0, [helpers.code("UE_00198")])


@pytest.mark.parametrize("member", ["taskUID", "isRunning", "taskConfig"])
def test_a_send_made_while_another_send_reads_its_receiver(member):
    """A receiver object whose class answers `member` by name, and sends from that member (once)
    while the sender's send to it reads it: the inner send, on the same thread, reads its own
    sender and receiver, and the outer one goes on with its own; both arrive with their own
    header, each under its own id."""
    out = helpers.run_snippet(f"""
member = {member!r}
""" + """
import threading
import quarvex as q

got, arrived = [], threading.Semaphore(0)
inner = []


""" + helpers.SEND_TASKS + """


class Sink(Receiving):
    def noted(self, m):
        h = m.msgHeader
        got.append((type(self).__name__, int(h.msgLabel), h.msgSender == snd.taskUID, h.msgReceiver == self.taskUID))
        arrived.release()


class Other(Sink):
    pass


own = getattr(q.XTask, member)


def answer(s):
    # the first read within the sender's send, on its thread, sends to the other task first
    if snd.sending == threading.get_ident() and not inner:
        inner.append(q.SendMessage(other.taskUID, 7601))
    return own.__get__(s, type(s))


class Rcv(Sink):
    pass


setattr(Rcv, member, property(answer))


class Snd(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
        self.sending, self.sent = None, None
    def SetUpXTask(self, *a, **k):
        self.sending = threading.get_ident()
        try:
            self.sent = q.SendMessage(rcv, 7600)
        finally:
            self.sending = None
        return q.EExecutionCmdID.CONTINUE
    def RunXTask(self, *a, **k):
        return q.EExecutionCmdID.STOP


assert q.StartQvxFW()
rcv, other, snd = Rcv(), Other(), Snd()
assert rcv.Start() and other.Start() and snd.Start()
ok = arrived.acquire(timeout=20) and arrived.acquire(timeout=20)
for t in (snd, rcv, other):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
ids = inner + [snd.sent]
print("result", ok, sorted(got), len(ids) == 2 and all(ids) and ids[0] != ids[1])
""", pythonpath=PATH, timeout=60)
    assert out.splitlines()[-1] == (
        "result True [('Other', 7601, True, True), ('Rcv', 7600, True, True)] True"), out


@pytest.mark.parametrize("subclassed", [False, True], ids=["exact", "subclassed XTask"])
def test_a_receiver_found_by_id_reading_detached_is_no_receiver(subclassed):
    """A send by id finds the receiver's task object through its framework task's connection and
    asks it isDetachedFromFW once: while it answers true (its class's property, replaced between two
    sends), the send is refused as to no task; the sender's object is asked once as well. The
    engine's own sender class (read in C++) and a subclass answering by name answer alike."""
    out = helpers.run_snippet(f"""
subclassed = {subclassed!r}
""" + """
import threading
import quarvex as q
from rvtest import report_tap

""" + helpers.SEND_TASKS + """


asked, local, arrived = [], threading.local(), []
own = q.XTask.isDetachedFromFW


def counted(who, detached=lambda: False):
    # isDetachedFromFW as the engine's own answers it (or true while `detached()`), its asks within a
    # send of the sending task noted
    def get(self):
        if getattr(local, "n", None) is not None:
            asked.append((local.n, who))
        return detached() or own.__get__(self, type(self))
    return property(get)


class Receiver(Receiving):
    def noted(self, m):
        arrived.append(int(m.msgHeader.msgLabel))
        got.release()


class Sender(Sending):
    def steps(self):
        for n in range(3):
            if n == 1:
                Receiver.isDetachedFromFW = counted("rcv", lambda: local.n == 1)
            local.n = n
            try:
                sent.append(q.SendMessage(rcv.taskUID, 7500 + n) > 0)
            finally:
                local.n = None
            reports.append([r[0] for r in log[:]])
            del log[:]
    def finished(self):
        done.set()


if subclassed:
    class Sender(Sender):
        isDetachedFromFW = counted("snd")

got, done, sent, reports = threading.Semaphore(0), threading.Event(), [], []
assert q.StartQvxFW()
log = report_tap.start()
rcv, snd = Receiver(), Sender()
assert rcv.Start() and snd.Start()
ok = done.wait(30) and got.acquire(timeout=20) and got.acquire(timeout=20)
for t in (snd, rcv):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
report_tap.stop()
print("result", ok, sent, sorted(arrived), reports[1][:1])
print("asked", [a for a in asked if a[0] == 1])
""", pythonpath=PATH, timeout=90)
    lines = {ln.split(" ", 1)[0]: ln.split(" ", 1)[1] for ln in out.splitlines()
             if ln.split(" ", 1)[0] in ("result", "asked")}
    assert lines["result"] == "True [True, False, True] [7500, 7502] ['WNG']", out
    assert lines["asked"] == str([(1, "snd")] * subclassed + [(1, "rcv")]), out


# (what runs by name in the middle of a send, whose class, which property): the trigger, answered
# by name, replaces the property on the class. The receiver's queue check (its configuration's
# isExternalQueueEnabled) comes before the read of its id, and the sender's state and id are read
# again at the hand-over; the receiver's mirror connection is asked as the look-up by id reads the
# receiver's connection, before its state is read; the receiver's configuration is read from its
# connection (`_taskConfig`) before its queue check.
QUEUE, MIRROR_CONN = (CFG, "_XTaskConfExt", "isExternalQueueEnabled"), (MIRROR, "_UTaskMirror", "mrUTConn")
CONN_CFG = (D + "fwmt.utask.apptaskconn", "_AppTaskConn", "_taskConfig")
MIDSEND = [(QUEUE, "Rcv", "taskUID"), (QUEUE, "Snd", "isDetachedFromFW"), (QUEUE, "Snd", "taskUID"),
           (MIRROR_CONN, "Rcv", "isRunning"), (CONN_CFG, "Rcv", "taskUID")]


@pytest.mark.parametrize("trigger, owner, member", MIDSEND, ids=[f"{t[2]}-{o}.{m}" for t, o, m in MIDSEND])
def test_a_property_replaced_while_a_send_runs_is_asked_by_name(trigger, owner, member):
    """A send whose first reads found both task objects keeping _XTask's own properties, then runs
    code that replaces `member` on `owner`'s class: the send's later reads of that object ask the
    replaced property by name, and the message arrives with its own header."""
    out = helpers.run_snippet(f"""
trigger, owner, member = {trigger!r}, {owner!r}, {member!r}
""" + """
import importlib, inspect, threading
import quarvex as q

""" + helpers.SEND_TASKS + """


got, arrived, asked, replaced = [], threading.Semaphore(0), [], []
module, cls, name = trigger
trigger_cls = getattr(importlib.import_module(module), cls)
own_trigger = inspect.getattr_static(trigger_cls, name)
inherited = name not in trigger_cls.__dict__
own = getattr(q.XTask, member)


def in_send():
    return snd.sending == threading.get_ident()


def noted(s):
    if in_send():
        asked.append(type(s).__name__)
    return own.__get__(s, type(s))


def fired(o):
    # within the sender's send (for a mirror: the receiver's), the first call replaces the property
    if in_send() and not replaced and (cls != "_UTaskMirror" or o.mrUTaskUID == rcv_uid):
        replaced.append(True)
        setattr(globals()[owner], member, property(noted))
    return own_trigger.__get__(o, type(o))


class Rcv(Receiving):
    def noted(self, m):
        h = m.msgHeader
        got.append((int(h.msgLabel), h.msgSender == snd.taskUID, h.msgReceiver == self.taskUID))
        arrived.release()


class Snd(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
        self.sending, self.sent = None, None
    def SetUpXTask(self, *a, **k):
        setattr(trigger_cls, name, property(fired, own_trigger.fset))
        self.sending = threading.get_ident()
        try:
            self.sent = q.SendMessage(rcv_uid, 7700)
        finally:
            self.sending = None
            delattr(trigger_cls, name) if inherited else setattr(trigger_cls, name, own_trigger)
        return q.EExecutionCmdID.CONTINUE
    def RunXTask(self, *a, **k):
        return q.EExecutionCmdID.STOP


""" + RUN_RECEIVER_THEN_SENDER + """
ok = run_pair(Rcv)
print("result", ok, replaced, snd.sent > 0, got)
print("asked", sorted(set(asked)))
""", pythonpath=PATH, timeout=60)
    lines = {ln.split(" ", 1)[0]: ln.split(" ", 1)[1] for ln in out.splitlines()
             if ln.split(" ", 1)[0] in ("result", "asked")}
    assert lines["result"] == "True [True] True [(7700, True, True)]", out
    assert lines["asked"] == str([owner]), out


# What runs by name after the receiver's look-up and before the hand-over: the payload's own
# property (the payload step), the class test of the payload interfaces' metaclass (a dictionary's
# payload step), the engine's configuration class's (the receiver's queue check), the receiver's
# badge's queue support (the header's making, after the calling thread's badge), the message
# counter's increment (the message's number). (A receiver id of an integer class of the
# application's runs nothing within the look-up: it is read as its value at the send's start.)
AFTER_LOOK_UP = ["payload", "payload class test", "receiver configuration", "receiver badge", "message number"]
# What that code replaces on the task manager's class (TB), on the framework task's (CT) or on the
# lifecycle proxy's (LD), what the send does then and what the replacement is asked within it: the
# look-up (the hand-over asks the replaced one for the sender, and the message arrives), the
# lifecycle client's mode query, answering False (the manager's API is not available: the send is
# refused), the calling thread's badge look-up (the header's making asks it, though the sender's
# look-up found the manager keeping its own), the framework task's state (the hand-over asks it of
# the sender's task, though the sender's look-up read that task's part in C++), the proxy's mode
# query, answering False (the sending connection's mode read asks it, though the send's start read
# the mode through the proxy's part: the send is refused), the sending connection's send (CONN: the
# hand-over asks it with the message, though the sender's look-up found the connection keeping its own).
REPLACED = [("TB", "GetTask", "arrives", "sender id"), ("TB", "_PcIsLcDelegateModeNormal", "refused", None),
            ("TB", "GetCurTaskEmblem", "arrives", "no argument"), ("CT", "isRunning", "arrives", "sender task"),
            ("LD", "_PxyIsLcDelegateModeNormal", "refused", None), ("CONN", "_SendXMsg", "arrives", "message")]


@pytest.mark.parametrize("owner, member, outcome, asked_with", REPLACED, ids=[r[1] for r in REPLACED])
@pytest.mark.parametrize("trigger", AFTER_LOOK_UP)
def test_a_member_replaced_after_the_look_ups_is_asked_again(trigger, owner, member, outcome, asked_with):
    """The sender's and the receiver's look-ups found the task manager keeping its own look-ups,
    its API available, and the sender's framework task keeping its own members; code run by name
    later in the same send replaces `member` on the manager's or the task's class: the steps after
    it ask the replaced one."""
    out = helpers.run_snippet(f"""
trigger, owner, member, outcome, asked_with = {trigger!r}, {owner!r}, {member!r}, {outcome!r}, {asked_with!r}
""" + """
import inspect, threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import coretask as ct
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as tbi
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskemblem as tem
from redovurava._qrte._duv.fwssys.fwcore.types import basetypes2 as bt2
from redovurava._qrte._duv.fwssys.fwcore.lc import lcdelegate as ld
from redovurava._qrte._duv.fwssys.fwmt import xtaskconfext as xcx

""" + helpers.SEND_TASK_CFG + """


""" + helpers.LABEL_SINK + """
TB, CONF, EMBLEM, COUNTER = tbi._TaskBoardImpl, xcx._XTaskConfExt, tem._TaskEmblem, bt2._AtomicInteger
from redovurava._qrte._duv.fwssys.fwmt.utask import apptaskconn as atc
OWNERS = {"TB": TB, "CT": ct._CoreTask, "LD": ld._LcDelegate, "CONN": atc._AppTaskConn}
asked, fired, snd = [], [], None


def replaced(cls, name, make):
    # (set while the send runs: the class's own or the inherited one, and its undo)
    own = inspect.getattr_static(cls, name)
    inherited = name not in cls.__dict__
    setattr(cls, name, make(own))
    return lambda: delattr(cls, name) if inherited else setattr(cls, name, own)


def asking(own):
    # a property notes whether it is asked of the sender's own framework task; a method, its first
    # argument
    if isinstance(own, property):
        def read(s):
            if in_send():
                asked.append((s.dtaskUID == snd.taskUID,))
            return own.__get__(s, type(s))
        return property(read)
    def query(self, *a, **k):
        if in_send():
            # (a message by its class's name)
            asked.append((type(a[0]).__name__,) if member == "_SendXMsg" else a[:1])
            if member in ("_PcIsLcDelegateModeNormal", "_PxyIsLcDelegateModeNormal"):
                return False
        return own.__get__(self, type(self))(*a, **k)
    return query


def in_send():
    return snd is not None and snd.sending == threading.get_ident()


def fire():
    if in_send() and not fired:
        fired.append(replaced(OWNERS[owner], member, asking))


""" + FIRING_PAYLOAD + """


def class_test(own):
    def test(cls, o):
        if cls is q.IXPayload and type(o) is dict:
            fire()
        return own(cls, o)
    return test


def queue_enabled(own):
    def read(c):
        fire()
        return own.__get__(c, type(c))
    return property(read)


def counting(own):
    def increment(c, *a, **k):
        fire()
        return own(c, *a, **k)
    return increment


class Snd(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
        self.sending, self.sent = None, None
    def SetUpXTask(self, *a, **k):
        undo = None
        if trigger == "receiver configuration":
            undo = replaced(CONF, "isExternalQueueEnabled", queue_enabled)
        elif trigger == "payload class test":
            undo = replaced(type(q.IXPayload), "__instancecheck__", class_test)
        elif trigger == "receiver badge":
            undo = replaced(EMBLEM, "isSupportingExternalQueue", queue_enabled)
        elif trigger == "message number":
            undo = replaced(COUNTER, "Increment", counting)
        self.sending = threading.get_ident()
        try:
            pld = {"payload": Payload(), "payload class test": {"n": 1}}.get(trigger)
            self.sent = q.SendMessage(rcv_uid, 7701, q.EXmsgPredefinedID.DontCare, pld)
        finally:
            self.sending = None
            for f in [undo] + fired:
                f and f()
        return q.EExecutionCmdID.CONTINUE
    def RunXTask(self, *a, **k):
        return q.EExecutionCmdID.STOP


""" + RUN_RECEIVER_THEN_SENDER + """
ok = run_pair(Sink, wait=outcome == "arrives")
want = {"sender id": (snd.taskUID,), "no argument": (), "sender task": (True,),
        "message": ("_XMsgCoreImpl",)}.get(asked_with)
print("result", ok, len(fired), snd.sent > 0, got, bool(asked), want in asked)
""", pythonpath=PATH, timeout=60)
    line = next(ln for ln in out.splitlines() if ln.startswith("result "))
    # (the header's making asks the calling thread's badge before these triggers; nothing after
    # them asks it again)
    asked_after = not (member == "GetCurTaskEmblem" and trigger in ("receiver badge", "message number"))
    if outcome == "arrives":
        assert line == "result True 1 True [7701] %s %s" % (asked_after, asked_after), out
    else:
        assert line.startswith("result False 1 False [] True"), out


# What runs by name in a send after its start read the published task manager, and whether the
# receiver's look-up comes after it: the sending task's own taskUID (before the look-up), the
# payload's own property (after it, before the header's making).
AFTER_START = [("sender id", True), ("payload", False)]


@pytest.mark.parametrize("trigger, looked_up_after", AFTER_START, ids=[t[0] for t in AFTER_START])
def test_a_task_manager_published_while_a_send_runs_by_name_is_the_one_asked_next(trigger, looked_up_after):
    """The send's start read the published task manager; code run by name later in the same send
    publishes a stand-in for it that forwards to it: the steps after that code (the receiver's
    look-up, the header's badges) ask the stand-in, not the manager read at the start."""
    out = helpers.run_snippet(f"""
trigger = {trigger!r}
""" + """
import threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard as tb

""" + helpers.SEND_TASK_CFG + """


""" + helpers.LABEL_SINK + """
asked, fired, snd = [], [], None


class StandIn:
    # (answers as the manager it stands for, noting what the sending thread asks of it)
    def __init__(self, tm):
        self._tm = tm
    def __getattr__(self, name):
        own = getattr(self._tm, name)
        if not in_send() or not callable(own):
            return own
        def call(*a, **k):
            asked.append((name, a[0] if a else None))
            return own(*a, **k)
        return call


def in_send():
    return snd is not None and snd.sending == threading.get_ident()


def fire():
    if in_send() and not fired:
        own = tb._TaskManager._theTMgrImpl
        tb._TaskManager._theTMgrImpl = StandIn(own)
        fired.append(lambda: setattr(tb._TaskManager, "_theTMgrImpl", own))


""" + FIRING_PAYLOAD + """


class Snd(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
        self.sending, self.sent = None, None
    @property
    def taskUID(self):
        if trigger == "sender id":
            fire()
        return q.XTask.taskUID.__get__(self, type(self))
    def SetUpXTask(self, *a, **k):
        self.sending = threading.get_ident()
        try:
            pld = Payload() if trigger == "payload" else None
            self.sent = q.SendMessage(rcv_uid, 7702, q.EXmsgPredefinedID.DontCare, pld)
        finally:
            self.sending = None
            for f in fired:
                f()
        return q.EExecutionCmdID.CONTINUE
    def RunXTask(self, *a, **k):
        return q.EExecutionCmdID.STOP


""" + RUN_RECEIVER_THEN_SENDER + """
ok = run_pair(Sink)
print("result", ok, len(fired), snd.sent > 0, got)
print("asked", sorted({n for n, _ in asked}), ("GetTask", rcv_uid) in asked)
""", pythonpath=PATH, timeout=60)
    lines = {ln.split(" ", 1)[0]: ln.split(" ", 1)[1] for ln in out.splitlines()
             if ln.split(" ", 1)[0] in ("result", "asked")}
    assert lines["result"] == "True 1 True [7702]", out
    assert lines["asked"] == f"['GetCurTaskEmblem', 'GetTask', 'GetTaskEmblem'] {looked_up_after}", out
