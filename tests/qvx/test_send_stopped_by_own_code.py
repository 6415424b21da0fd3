"""A send that runs code on the sending thread that stops the receiver: after the hand-over to the
receiver's queue (a payload value's finaliser in the message's clean-up), or after the send found
the receiver running and before the dispatcher's push (a payload value's copy for the receiver, a
replaced `_SendMessage` of the sending task's runnable). Refused as a send after the stop is, its
message taken back (neither delivered nor given up), unless the receiver's run took the message
first. Each case runs through quarvex in a fresh interpreter."""
import json

import pytest

import helpers

SNIPPET = """
import json, threading
import quarvex as q

""" + helpers.SEND_TASK_CFG + """

busy, free, took = threading.Event(), threading.Event(), threading.Event()
got, answers = [], []


class Rcv(q.XTask):
    # holds its first message in its callback until `free` is set, so that the next one waits in
    # its queue
    def __init__(self):
        super().__init__(cfg())
    def ProcessExternalMessage(self, m, *cb):
        got.append(m.msgPayload.payloadContainer["k"])
        if len(got) == 1:
            busy.set()
            assert free.wait(30)
        else:
            took.set()
        return q.EExecutionCmdID.CONTINUE


class Copy:
    pass


class Stopper:
    # the sender's value; a receiver's copy is a plain Copy
    def __reduce__(self):
        return (Copy, ())
    def __del__(self):
        if threading.get_ident() != sender_ident:
            return
        if CASE == "taken first":
            free.set()
            assert took.wait(30)
        stops.append(rcv.Stop())


class CopyStopper:
    # the sender's value, copied for the receiver by the dispatcher: the copy stops the receiver
    def __reduce__(self):
        if threading.get_ident() == sender_ident and not stops:
            stops.append(rcv.Stop())
        return (Copy, ())


if CASE == "stopped by a replaced _SendMessage":
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl import _AppTaskRbl
    own_send = _AppTaskRbl._SendMessage

    def stopping_send(self, msg):
        if armed:
            stops.append(rcv.Stop())
        return own_send(self, msg)

    _AppTaskRbl._SendMessage = stopping_send
armed = False


class Snd(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
    def SetUpXTask(self, *a, **k):
        global sender_ident, armed
        sender_ident = threading.get_ident()
        answers.append(q.SendMessage(rcv.taskUID, 1, q.EXmsgPredefinedID.DontCare, {"k": 1}))
        assert busy.wait(30)
        if CASE == "stopped before":
            stops.append(rcv.Stop())
            d = q.CreatePayload({"k": 2})
        elif CASE == "stopped by a replaced _SendMessage":
            armed = True
            d = q.CreatePayload({"k": 2})
        elif CASE == "stopped in the copy":
            d = q.CreatePayload({"k": 2, "v": CopyStopper()})
        else:
            d = q.CreatePayload({"k": 2, "v": Stopper()})
        answers.append(q.SendMessage(rcv.taskUID, 2, q.EXmsgPredefinedID.DontCare, d))
        free.set()
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE


stops = []
assert q.StartQvxFW()
rcv, snd = Rcv(), Snd()
assert rcv.Start() and snd.Start()
assert rcv.Join(30.0)
snd.Stop(); snd.Join(30.0)
q.StopQvxFW(); q.JoinQvxFW()
print("RESULT " + json.dumps(dict(answers=[a > 0 for a in answers], got=got, stops=stops)))
"""


# (case, the second send answered accepted, what the receiver processed). "stopped before": the
# receiver's Stop() returned before the send, the refusal the others are compared with. "stopped in
# the copy" and "stopped by a replaced _SendMessage": after the send found the receiver running,
# before the dispatcher's push; the others after the push.
@pytest.mark.parametrize("case, accepted, got", [
    ("stopped before", False, [1]),
    ("stopped in the copy", False, [1]),
    ("stopped by a replaced _SendMessage", False, [1]),
    ("stopped in the clean-up", False, [1]),
    ("taken first", True, [1, 2]),
])
def test_receiver_stopped_by_the_sends_own_code(case, accepted, got):
    out = helpers.run_snippet(f"CASE = {case!r}\n" + SNIPPET, timeout=90)
    res = json.loads(out.split("RESULT ", 1)[1].splitlines()[0])
    assert res == dict(answers=[True, accepted], got=got, stops=[True]), out[-3000:]
    # nothing given up: the message taken back is no loss
    assert "given up" not in out and "Lost after acceptance" not in out, out[-3000:]
    # a refused send is reported once, as a send to a stopped receiver
    assert out.count("Failed to send message") == (0 if accepted else 1), out[-3000:]
