"""Code of the application's own in the ids of a public call: an id of an int class of its own (a
`__hash__` or `__eq__` that stops a task, asks IsTaskRunning, blocks briefly or raises), and label and
cluster classes whose members are replaced. Each case runs through quarvex in a fresh interpreter with
the lock order checked (a report fails the test), while the main thread starts and stops tasks (each
start holds the task manager's mutex, then its data mutex): the calls answer, the bounded waits end in
their bound, and no engine lock is held while such code runs."""
import pytest

import helpers

HEAD = """
import enum, threading, time
import quarvex as q

WHERE, WHAT, CALL = {where!r}, {what!r}, {call!r}
ran = []
spares = []


def act(name):
    ran.append(name)
    if WHAT == "stop" and spares:
        spares.pop().Stop()
    elif WHAT == "isrunning":
        q.IsTaskRunning(int(rcv.taskUID))
    elif WHAT == "block":
        time.sleep(0.05)
    elif WHAT == "raise":
        raise RuntimeError("raised on purpose")


""" + helpers.SEND_TASK_CFG + """


class Rcv(q.XTask):
    def __init__(self):
        super().__init__(cfg())
        self.got, self.arrived = [], threading.Event()

    def ProcessExternalMessage(self, m, *cb):
        self.got.append((m.msgHeader.msgLabel, m.msgHeader.msgCluster))
        self.arrived.set()
        return q.EExecutionCmdID.CONTINUE


class Caller(q.XTask):
    def __init__(self, call):
        c = q.XTaskConfig()
        c.runPhaseFrequencyMS = 0
        super().__init__(c)
        self.call, self.ans, self.secs = call, None, None

    def RunXTask(self):
        t0 = time.monotonic()
        try:
            self.ans = self.call()
        except RuntimeError as e:
            self.ans = repr(e)
        self.secs = time.monotonic() - t0
        return q.EExecutionCmdID.STOP


def churn(until):
    # starts and stops tasks on the main thread until `until` is set (bounded)
    end = time.monotonic() + 20.0
    while not until() and time.monotonic() < end:
        t = Rcv()
        t.Start()
        spares.append(t)
        if len(spares) > 3:
            spares.pop(0).Stop()


q.StartQvxFW()
rcv = Rcv()
rcv.Start()
"""

TAIL = """
caller = Caller(call)
caller.Start()
churn(lambda: not caller.isRunning and caller.isDone)
print("JOINED", caller.Join(10.0))
print("ANSWER", repr(caller.ans), "SECS", caller.secs)
print("ARRIVED", rcv.arrived.wait(5.0), [(type(l).__name__, l is Lbl.A, type(c).__name__, c is Lbl.A)
                                         for l, c in rcv.got])
print("RAN", sorted(set(ran)))
for t in spares:
    t.Stop()
q.StopQvxFW()
print("FW", q.JoinQvxFW())
"""

# A receiver id of an int class whose __hash__ or __eq__ does WHAT (the first time it runs).
ID_BODY = """
class Lbl(enum.IntEnum):
    A = 7


class HostileId(int):
    def __hash__(self):
        if WHERE == "id hash":
            act("hash")
        return int.__hash__(self)

    def __eq__(self, other):
        if WHERE == "id equality":
            act("eq")
        return int.__eq__(self, other)


def call():
    rid = HostileId(rcv.taskUID)
    if CALL == "send":
        return q.SendMessage(rid, Lbl.A, Lbl.A, None)
    if CALL == "isrunning":
        return q.IsTaskRunning(rid)
    left = []
    return (q.JoinTasks([rid], 0.05, unjoinedList=left), left == [rcv.taskUID])
"""

# A label and cluster of an integer enumeration whose member WHERE (__hash__, __eq__, __index__,
# __int__) is replaced by one that does WHAT.
LABEL_BODY = """
class Lbl(enum.IntEnum):
    A = 7


def replaced(name, orig):
    def member(self, *a):
        act(name)
        return orig(self, *a)
    return member


setattr(Lbl, WHERE, replaced(WHERE, {"__hash__": int.__hash__, "__eq__": int.__eq__, "__index__": int.__index__,
                                     "__int__": int.__int__}[WHERE]))


def call():
    return q.SendMessage(rcv.taskUID, Lbl.A, Lbl.A, None)
"""


def run(body, where, what, call):
    out = helpers.run_snippet(HEAD.format(where=where, what=what, call=call) + body + TAIL, timeout=90)
    return dict(line.split(" ", 1) for line in out.splitlines() if line.split(" ", 1)[0].isupper())


WHATS = ["stop", "isrunning", "block", "raise"]


@pytest.mark.parametrize("what", WHATS)
@pytest.mark.parametrize("where,call", [("id hash", "send"), ("id equality", "send"), ("id hash", "isrunning"),
                                        ("id equality", "isrunning"), ("id hash", "join"),
                                        ("id equality", "join")])
def test_id_of_an_int_class_is_read_as_its_value(where, call, what):
    got = run(ID_BODY, where, what, call)
    assert got["JOINED"] == "True" and got["FW"] == "True", got
    # the id is read as its integer value before any look-up: none of its class's code runs
    assert got["RAN"] == "[]", got
    ans = got["ANSWER"].split(" SECS ")[0]
    if call == "send":
        assert int(ans) > 0 and got["ARRIVED"] == "True [('Lbl', True, 'Lbl', True)]", got
    elif call == "isrunning":
        assert ans == "True", got
    else:  # the receiver runs on: the join's bound ends it, the task is named as not joined
        assert ans == "(0, True)", got
        assert float(got["ANSWER"].split(" SECS ")[1]) < 5.0, got


@pytest.mark.parametrize("what", WHATS)
@pytest.mark.parametrize("where", ["__hash__", "__eq__", "__index__", "__int__"])
def test_label_and_cluster_members_replaced(where, what):
    got = run(LABEL_BODY, where, what, "send")
    assert got["JOINED"] == "True" and got["FW"] == "True", got
    ans = got["ANSWER"].split(" SECS ")[0]
    # the send is taken and the receiver gets the members as they were given
    assert int(ans) > 0, got
    assert got["ARRIVED"] == "True [('Lbl', True, 'Lbl', True)]", got


FORMS = """
import enum, threading
import quarvex as q

""" + helpers.SEND_TASK_CFG + """


class L(enum.IntEnum):
    LINE = 3


class F(enum.IntFlag):
    X = 4
    Y = 8


class Sub(int):
    pass


reduced = []


class RL(enum.IntEnum):
    # a label class whose pickling is its own: asked for it
    LINE = 11

    def __reduce_ex__(self, proto):
        reduced.append(self)
        return enum.Enum.__reduce_ex__(self, proto)


class IL(enum.IntEnum):
    # a label class whose value is its own
    LINE = 12

    def __int__(self):
        return int.__int__(self)

    def __index__(self):
        return int.__index__(self)


got, arrived = [], threading.Semaphore(0)


class Rcv(q.XTask):
    def __init__(self):
        super().__init__(cfg())

    def ProcessExternalMessage(self, m, *cb):
        got.append((m.msgHeader.msgLabel, m.msgHeader.msgCluster))
        arrived.release()
        return q.EExecutionCmdID.CONTINUE


DC = q.EXmsgPredefinedID.DontCare
FORMS = [(L.LINE, L.LINE), (F.X, DC), (F.X | F.Y, L.LINE), (Sub(9), Sub(10)), (5, DC), (DC, L.LINE), (DC, DC),
         (q.EXmsgPredefinedID.MinUserDefinedID, DC), (RL.LINE, RL.LINE), (IL.LINE, DC)]
answers = []


class Snd(q.XTask):
    def __init__(self, to):
        c = q.XTaskConfig()
        c.runPhaseFrequencyMS = 0
        super().__init__(c)
        self.to = to

    def RunXTask(self):
        for lbl, clr in FORMS:
            answers.append(q.SendMessage(self.to, lbl, clr, {"a": 1}))
        return q.EExecutionCmdID.STOP


q.StartQvxFW()
r = Rcv()
r.Start()
s = Snd(r.taskUID)
s.Start()
assert s.Join(10.0) and all(a > 0 for a in answers), answers
assert all(arrived.acquire(timeout=5.0) for _ in FORMS), got
for (lbl, clr), (l, c) in zip(FORMS, got):
    for given, came in ((lbl, l), (clr, c)):
        assert type(came) is type(given) and came == given, (given, came)
        if isinstance(given, enum.Enum):
            assert came is given, (given, came)
assert RL.LINE in reduced, reduced  # the class's own pickling was asked
r.Stop()
q.StopQvxFW()
assert q.JoinQvxFW()
print("OK")
"""


def test_label_and_cluster_arrive_as_given():
    """An IntEnum label and cluster, an IntFlag member and a combination, an int subclass, a plain
    int, the public predefined ids, and members of label classes whose pickling or value is their
    own: each arrives as the object it was (a member as that member)."""
    assert helpers.run_snippet(FORMS, timeout=60).strip().endswith("OK")
