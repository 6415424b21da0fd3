"""A receiver looked up by its id: the look-up answers the row that the task manager's table holds
at that moment, after any change of the table between two look-ups of the same id by the same
thread (a receiver ended and its row removed, other rows put in, more receivers than the manager
remembers look-ups of, a new framework run whose task ids start again). Each case runs through quarvex
in a fresh interpreter."""
import os

import pytest

import helpers

PATH = os.pathsep.join([helpers.TEST_PKG_ROOT, helpers.PKG_ROOT])

SEND_SNIPPET = """
import threading
import quarvex as q

""" + helpers.SEND_TASK_CFG + """


got, arrived = [], threading.Semaphore(0)


class Sink(q.XTask):
    def __init__(self, name):
        super().__init__(cfg())
        self.label = name
    def ProcessExternalMessage(self, m, *cb):
        got.append((self.label, int(m.msgHeader.msgLabel)))
        arrived.release()
        return q.EExecutionCmdID.CONTINUE


def send(rcv_id, label):
    return q.SendMessage(rcv_id, label, q.EXmsgPredefinedID.DontCare, {"n": label}) > 0


class Sender(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
    def SetUpXTask(self, *a, **k):
        try:
            first = sinks[0]
            sent.append(("a", [send(first.taskUID, 7600 + i) for i in range(3)]))
            if case == "row removed":
                # the receiver ended and joined once its messages arrived: its row goes, and the
                # same id is unknown now
                assert all(arrived.acquire(timeout=30) for _ in range(3))
                taken.append(3)
                uid = first.taskUID
                first.Stop()
                assert first.Join(10.0) is not False
                sent.append(("a", [send(uid, 7610)]))
            elif case == "rows put in":
                later = Sink("b")
                assert later.Start()
                sinks.append(later)
                sent.append(("a", [send(first.taskUID, 7620)]))
                sent.append(("b", [send(later.taskUID, 7621), send(later.taskUID, 7622)]))
                sent.append(("a", [send(first.taskUID, 7623)]))
            else:
                # more receivers than the manager remembers look-ups of (two of them in one place), in
                # turns
                for n in range(3):
                    for i, s in enumerate(sinks):
                        sent.append((s.label, [send(s.taskUID, 7700 + 10 * n + i)]))
        finally:
            made.set()
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE


sent, taken, made = [], [], threading.Event()
assert q.StartQvxFW()
sinks = [Sink(chr(ord("a") + i)) for i in range(1 if case != "many receivers" else 9)]
assert all(s.Start() for s in sinks)
snd = Sender()
assert snd.Start()
assert made.wait(30)
want = sum(ok for _, oks in sent for ok in oks) - sum(taken)
assert all(arrived.acquire(timeout=30) for _ in range(want))
snd.Stop(); snd.Join(10)
for s in sinks:
    s.Stop(); s.Join(10)
q.StopQvxFW(); q.JoinQvxFW()
print(repr((sent, sorted(got))))
"""


@pytest.mark.parametrize("case", ["row removed", "rows put in", "many receivers"])
def test_a_receiver_id_finds_the_row_the_table_holds_now(case):
    out = helpers.run_snippet(f"case = {case!r}\n" + SEND_SNIPPET, pythonpath=PATH, timeout=90)
    sent, got = eval(out.strip().splitlines()[-1])
    accepted = [(name, ok) for name, oks in sent for ok in oks]
    if case == "row removed":
        assert accepted == [("a", True)] * 3 + [("a", False)], sent
    else:
        assert all(ok for _, ok in accepted), sent
    # every accepted message arrived at the receiver it was sent to, once
    want = sorted(name for name, ok in accepted if ok)
    assert sorted(name for name, _ in got) == want, (sent, got)
    if case == "many receivers":
        assert all(label % 10 == ord(name) - ord("a") for name, label in got if label >= 7700), got


RUNS_SNIPPET = """
import threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwcore.lc import lcchief

""" + helpers.SEND_TASK_CFG + """


class Sink(q.XTask):
    def __init__(self):
        super().__init__(cfg())
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE


def look_up(uid):
    # the manager's look-up by id, made by the main thread in every run
    return lcchief._LcManager._LcManager__sgltn._GetXTask(uid)


found = []
for run in range(2):
    assert q.StartQvxFW()
    sink = Sink()
    assert sink.Start()
    found.append((sink.taskUID, [look_up(sink.taskUID) is sink for _ in range(2)]))
    sink.Stop(); sink.Join(10)
    q.StopQvxFW(); q.JoinQvxFW()
print(repr(found))
"""


def test_a_new_run_giving_the_same_id_to_a_new_task_is_found_anew():
    """Task ids start again with a new framework run: the same thread's look-up of the same id then
    finds the new run's task, not the task it found in the run before."""
    out = helpers.run_snippet(RUNS_SNIPPET, pythonpath=PATH, timeout=90)
    (uid1, found1), (uid2, found2) = eval(out.strip().splitlines()[-1])
    assert uid1 == uid2, (uid1, uid2)
    assert found1 == found2 == [True, True]


REPLACED_SNIPPET = """
import threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard as TB

""" + helpers.SEND_TASK_CFG + """


""" + helpers.LABEL_SINK + """
calls = []


def replace():
    # the manager's look-up by id replaced on its class with one that notes its calls; answers
    # what undoes it
    T = next(c for c in type(TB._TaskBoard()).__mro__ if member in c.__dict__)
    own = T.__dict__[member]
    def counted(self, *a, **k):
        calls.append(1)
        return own(self, *a, **k)
    setattr(T, member, counted)
    return lambda: setattr(T, member, own)


class Sender(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
    def SetUpXTask(self, *a, **k):
        try:
            for label in (7801, 7802, 7803, 7804):
                undo = replace() if label == 7803 else None
                ok = q.SendMessage(sink.taskUID, label, q.EXmsgPredefinedID.DontCare, {"n": label}) > 0
                rounds.append((label, ok, len(calls)))
                del calls[:]
                if undo:
                    undo()
        finally:
            made.set()
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE


""" + helpers.PAIR_RUN + """
run_pair(lambda r: r[1])
print(repr((rounds, sorted(got))))
"""


@pytest.mark.parametrize("member", ["GetTask", "_GetTask"])
def test_a_look_up_replaced_between_two_sends_to_the_same_id_is_called(member):
    """The manager's look-up by id replaced between two sends to the same receiver id: the send
    made while it stands calls it, the sends before and after it do not; every message arrives."""
    out = helpers.run_snippet(f"member = {member!r}\n" + REPLACED_SNIPPET, pythonpath=PATH, timeout=90)
    rounds, got = eval(out.strip().splitlines()[-1])
    assert [(label, ok, n > 0) for label, ok, n in rounds] == [
        (7801, True, False), (7802, True, False), (7803, True, True), (7804, True, False)], rounds
    assert got == [7801, 7802, 7803, 7804], got
