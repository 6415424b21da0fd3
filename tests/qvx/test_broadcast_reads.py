"""Broadcasts between application tasks, whose matches the dispatcher's registry answers in C++ and
keeps for the next broadcast of a like header: what a receiver's match asks (its kind, the
broadcast's sender) changed between two broadcasts is seen by the second. Runs through quarvex in a
fresh interpreter."""
import helpers

SNIPPET = """
import threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl import _AppTaskRbl

""" + helpers.SEND_TASKS + """


MIN = int(q.EXmsgPredefinedID.MinUserDefinedID)
DC = q.EXmsgPredefinedID.DontCare
got, arrived = [], threading.Semaphore(0)


class Sink(Receiving):
    def __init__(self, k):
        self.k = k
        super().__init__()

    def noted(self, m):
        n = m.msgPayload.GetParameter("n")
        if n == "relay":  # sent to it alone: it broadcasts in turn
            ok = q.BroadcastMessage(MIN + 5, DC, {"n": 90}) > 0
            got.append((self.k, "relayed" if ok else "refused"))
        else:
            got.append((self.k, n))
        arrived.release()


class Sender(Sending):
    def steps(self):
        try:
            steps()
        except BaseException as e:
            errors.append(e)

    def finished(self):
        done.set()

    def ProcessExternalMessage(self, m, *cb):
        got.append(("sender", m.msgPayload.GetParameter("n")))  # once its setup ended
        sender_got.set()
        return q.EExecutionCmdID.CONTINUE


def take(n):
    for _ in range(n):
        assert arrived.acquire(timeout=20), got


def bcast(n, reach):
    assert q.BroadcastMessage(MIN + 5, DC, {"n": n}) > 0
    take(reach)


own_kind = rc._AbsRunnable._isXTaskAgent


def steps():
    for n in (1, 2, 3):  # the registry's answer found, then taken again
        bcast(n, 3)
    # The first receiver's runnable no longer answers as an application task's (the runnable
    # class's member replaced): left out, until the member is the class's own again.
    _AppTaskRbl._isXTaskAgent = property(lambda r: r._agentTaskID != sinks[0].taskUID and own_kind.__get__(r))
    bcast(4, 2)
    del _AppTaskRbl._isXTaskAgent
    bcast(5, 3)
    bcast(6, 3)
    # The first receiver broadcasts (a header like the sender's, of another sender): it is left out,
    # the sender gets it (after its setup); the sender's next broadcast reaches the three again.
    assert q.SendMessage(sinks[0].taskUID, MIN + 6, DC, {"n": "relay"}) > 0
    take(1 + 2)
    bcast(7, 3)


errors, done, sender_got = [], threading.Event(), threading.Event()
assert q.StartQvxFW(["--fw_log_level", "fatal"])
sinks = [Sink(k) for k in range(3)]
snd = Sender()
assert all(s.Start() for s in sinks) and snd.Start()
assert done.wait(60) and sender_got.wait(60)
for t in [snd] + sinks:
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
assert not errors, errors
print(repr(got))
"""


def test_a_receiver_change_between_two_broadcasts_is_seen_by_the_next():
    """Broadcasts from a task to three others: the three get each of them; with the first
    receiver's `_isXTaskAgent` replaced on the runnable class between two broadcasts it gets none
    until the member is the class's own again; a broadcast of the first receiver, a like header
    from another sender, leaves that receiver out and reaches the sender."""
    out = helpers.run_snippet(SNIPPET, timeout=110)
    got = eval(out.strip().splitlines()[-1])
    per = {k: [n for who, n in got if who == k] for k in (0, 1, 2, "sender")}
    # (where self messaging is on, a receiver's own broadcast may reach it as well)
    assert [n for n in per[0] if n != 90] == [1, 2, 3, 5, 6, "relayed", 7]
    assert per[1] == per[2] == [1, 2, 3, 4, 5, 6, 90, 7]
    assert per["sender"] == [90]
