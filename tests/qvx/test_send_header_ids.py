"""The ids a send hands to its header: the header checks the label against the application's bound as
it reads it then (not the bound of the send's own check), and takes the receiver's id as the
receiver's task object answers it, compared with the id it was found by. Each case runs through
quarvex in a fresh interpreter."""
import os

import pytest

import helpers

PATH = os.pathsep.join([helpers.TEST_PKG_ROOT, helpers.PKG_ROOT])

BOUND_SNIPPET = """
import enum, threading
import quarvex as q
import quarvex._qvxapi as api
from rvtest import report_tap

""" + helpers.SEND_TASKS + """


MIN = int(q.EXmsgPredefinedID.MinUserDefinedID)
DC = q.EXmsgPredefinedID.DontCare
PUB = api.EXmsgPredefinedID
HIGHER = enum.IntEnum("EXmsgPredefinedID", {"MinUserDefinedID": MIN + 5})
got, arrived, rounds, sent = [], threading.Semaphore(0), [], threading.Event()


def errors():
    res = sorted({r[1].toSInt if hasattr(r[1], "toSInt") else r[1] for r in log if r[0] == "ERR"})
    del log[:]
    return res


class Sink(Receiving):

    def noted(self, m):
        got.append(int(m.msgHeader._h.labelID))
        arrived.release()


class Sender(Sending):

    def steps(self):
        for bound, label in [(PUB, MIN + 3), (HIGHER, MIN + 3), (HIGHER, MIN + 6), (PUB, MIN + 4)]:
            api.EXmsgPredefinedID = bound
            try:
                rounds.append((bound.__name__, bound is PUB, label - MIN,
                               q.SendMessage(sink.taskUID, label, DC, {"n": 1}) > 0, errors()))
            finally:
                api.EXmsgPredefinedID = PUB

    def finished(self):
        sent.set()


assert q.StartQvxFW(["--fw_log_level", "fatal"])
log = report_tap.start()
sink, snd = Sink(), Sender()
assert sink.Start() and snd.Start()
assert sent.wait(30)
for _ in range(sum(r[3] for r in rounds)):
    assert arrived.acquire(timeout=20)
for t in (snd, sink):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
report_tap.stop()
print("rounds", rounds)
print("got", sorted(g - MIN for g in got))
"""


def test_a_header_checks_the_label_against_the_bound_it_reads():
    """The send's own label check takes the public bound; the header's check reads the application's
    bound at its construction: a label between the public bound and a higher one the application put
    in its place passes the first and is refused by the second (the header's reports), one above
    both is sent, and the public bound put back is read again."""
    out = helpers.run_snippet(BOUND_SNIPPET, pythonpath=PATH, timeout=90)
    lines = {ln.split(" ", 1)[0]: eval(ln.split(" ", 1)[1]) for ln in out.splitlines()
             if ln.split(" ", 1)[0] in ("rounds", "got")}
    refused = sorted({helpers.code(c) for c in ("UE_00138", "UE_00135")})
    assert [r[2:4] for r in lines["rounds"]] == [(3, True), (3, False), (6, True), (4, True)]
    assert [r[4] for i, r in enumerate(lines["rounds"]) if i != 1] == [[], [], []]
    assert set(refused) <= set(lines["rounds"][1][4]), lines["rounds"][1]
    assert lines["got"] == [3, 4, 6]


RECEIVER_SNIPPET = """
import threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl as API

""" + helpers.SEND_TASKS + """


MIN = int(q.EXmsgPredefinedID.MinUserDefinedID)
DC = q.EXmsgPredefinedID.DontCare
OWN_UID = q.XTask.taskUID
got, arrived, res, sent = [], threading.Semaphore(0), [], threading.Event()
answer = {}


class Eq(int):
    def __eq__(self, other):
        return int(self) == other

    __hash__ = int.__hash__


def answered(own):
    # the id the receiver's task object answers once the sends begin
    return {"its own id": lambda: own, "its own id, another int": lambda: int(str(own)),
            "its own id, an int subclass": lambda: Eq(own), "another task's id": lambda: OWN_UID.__get__(other)}[case]()


class Sink(Receiving):
    def __init__(self, name):
        super().__init__()
        self.name = name

    @property
    def taskUID(self):
        return answer.get(self.name, OWN_UID.__get__(self))

    def noted(self, m):
        h = m.msgHeader._h
        # a header built here from the ids it reads equals it and hashes alike
        fresh = API(h.clusterID, h.labelID, h.receiverID, h.senderID)
        got.append((self.name, int(h.receiverID) == OWN_UID.__get__(self), int(h.labelID) - MIN,
                    fresh.isValid and h == fresh and hash(h) == hash(fresh)))
        arrived.release()


class Sender(Sending):

    def steps(self):
        uid = OWN_UID.__get__(sink)
        answer["sink"] = answered(uid)
        res.extend(q.SendMessage(uid, MIN + i, DC, {"n": i}) > 0 for i in (1, 2))

    def finished(self):
        sent.set()


assert q.StartQvxFW(["--fw_log_level", "fatal"])
sink, other, snd = Sink("sink"), Sink("other"), Sender()
assert sink.Start() and other.Start() and snd.Start()
assert sent.wait(30)
for _ in range(sum(res)):
    assert arrived.acquire(timeout=20)
answer.clear()
for t in (snd, sink, other):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
print("res", res)
print("got", sorted(got))
"""

# (the id the receiver's task object answers, the task the messages arrive at)
RECEIVER_CASES = [("its own id", "sink"), ("its own id, another int", "sink"),
                  ("its own id, an int subclass", "sink"), ("another task's id", "other")]


@pytest.mark.parametrize("case, arrives_at", RECEIVER_CASES, ids=[c[0] for c in RECEIVER_CASES])
def test_a_header_takes_the_receiver_id_its_task_object_answers(case, arrives_at):
    """A send to a task by its id hands the header the id the task object answers: the same object,
    an equal one or an equal int subclass arrive at that task; another task's id sends the message
    to that other task, whose id its header holds (equal to a header built from the ids it reads)."""
    out = helpers.run_snippet(f"case = {case!r}\n" + RECEIVER_SNIPPET, timeout=90)
    lines = {ln.split(" ", 1)[0]: eval(ln.split(" ", 1)[1]) for ln in out.splitlines()
             if ln.split(" ", 1)[0] in ("res", "got")}
    assert lines["res"] == [True, True]
    assert lines["got"] == [(arrives_at, True, 1, True), (arrives_at, True, 2, True)]
