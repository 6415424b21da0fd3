"""What a send reads of the message it has just made, on its way to the dispatcher: the message's
unique id, header and payload as its construction found them, while the message's class keeps its
own members and no Python code ran since. A member replaced on the class before the send, or by
code the send runs while it makes the message, is asked by name. Each case runs through quarvex in
a fresh interpreter."""
import os

import pytest

import helpers

PATH = os.pathsep.join([helpers.TEST_PKG_ROOT, helpers.PKG_ROOT])

# The pair's run in a snippet that defines Rcv, Snd and `arrived`: the framework started, both
# tasks started, the one message awaited (`ok`), both stopped and joined, the framework stopped.
RUN_PAIR = """
assert q.StartQvxFW()
rcv, snd = Rcv(), Snd()
assert rcv.Start() and snd.Start()
ok = arrived.acquire(timeout=20)
for t in (snd, rcv):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
"""


def tagged_lines(out):
    """The snippet's "result" and "asked" lines, by their tag."""
    return {ln.split(" ", 1)[0]: ln.split(" ", 1)[1] for ln in out.splitlines()
            if ln.split(" ", 1)[0] in ("result", "asked")}


# (when the member is replaced, the member): "own" replaces nothing; "before" replaces it before the
# send of a dictionary; "while made" replaces it from the payload's isValidPayload, which the message's construction
# asks by name (the payload is an XPayload subclass), after the header is made.
CASES = [("own", None)] + [(when, m) for when in ("before", "while made") for m in ("uniqueID", "header", "payload")]


@pytest.mark.parametrize("when, member", CASES, ids=[f"{w}-{m}" for w, m in CASES])
def test_a_replaced_message_member_is_asked_after_the_build(when, member):
    """The sending thread asks a replaced member by name (the send's answer, the unique id that the
    message's uniqueID gives, the dispatcher's reads of header and payload), and the message
    arrives with its id (the replaced one answers its own value plus a million on both sides),
    header and payload either way."""
    out = helpers.run_snippet(f"""
when, member = {when!r}, {member!r}
""" + """
import inspect, threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl

""" + helpers.SEND_TASK_CFG + """


got, arrived, asked = [], threading.Semaphore(0), []
own = inspect.getattr_static(_XMsgCoreImpl, member) if member else None


def replaced(s):
    if snd.sending == threading.get_ident():  # (the receiver reads the member too)
        asked.append(member)
    v = own.__get__(s, type(s))
    return v + 1000000 if member == "uniqueID" else v


def replace():
    setattr(_XMsgCoreImpl, member, property(replaced))


class Payload(q.XPayload):
    @property
    def isValidPayload(self):
        if when == "while made" and snd.sending == threading.get_ident():
            snd.checks += 1
            if snd.checks == 2:  # the message's construction (the first is the send's payload check)
                replace()
        return q.XPayload.isValidPayload.__get__(self, type(self))


class Rcv(q.XTask):
    def __init__(self):
        super().__init__(cfg())
    def ProcessExternalMessage(self, m, *cb):
        got.append((m.msgUniqueID, int(m.msgHeader.msgLabel), m.msgPayload.GetParameter("n")))
        arrived.release()
        return q.EExecutionCmdID.CONTINUE


class Snd(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
        self.sending, self.sent, self.checks = None, None, 0
    def SetUpXTask(self, *a, **k):
        self.sending = threading.get_ident()
        try:
            # (a dictionary: the message is made with its payload's parts, read with it)
            payload = Payload({"n": 5}) if when == "while made" else {"n": 5}
            self.sent = q.SendMessage(rcv.taskUID, 7700, payload_=payload)
        finally:
            self.sending = None
        return q.EExecutionCmdID.CONTINUE
    def RunXTask(self, *a, **k):
        return q.EExecutionCmdID.STOP


if when == "before":
    replace()
""" + RUN_PAIR + """if member:
    setattr(_XMsgCoreImpl, member, own)
[(uid, label, n)] = got
print("result", ok, snd.sent == uid, uid > 1000000, label, n, snd.checks)
print("asked", sorted(set(asked)))
""", pythonpath=PATH, timeout=60)
    lines = tagged_lines(out)
    checks = 2 if when == "while made" else 0
    assert lines["result"] == f"True True {member == 'uniqueID'} 7700 5 {checks}", out
    assert lines["asked"] == str([member] if member else []), out


@pytest.mark.parametrize("member", [None, "isInternalMsg", "receiverID", "labelID"])
def test_a_header_member_replaced_after_the_header_is_made_is_asked(member):
    """The message counter's Increment, replaced, runs between the header's make and the message's:
    a member of the API header class that it replaces then is asked by name on the sending thread
    (the relays and the dispatcher), and the message arrives with its label either way."""
    out = helpers.run_snippet(f"member = {member!r}\n" + """
import inspect, threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AtomicInteger
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl

""" + helpers.SEND_TASK_CFG + """


got, arrived, asked = [], threading.Semaphore(0), []
own_increment = _AtomicInteger.Increment
own = inspect.getattr_static(_XMsgHeaderImpl, member) if member else None


def replaced(s):
    if snd.sending == threading.get_ident():
        asked.append(member)
    return own.__get__(s, type(s))


def increment(self):
    if snd.sending == threading.get_ident() and member and not snd.replaced:
        snd.replaced = True
        setattr(_XMsgHeaderImpl, member, property(replaced))
    return own_increment(self)


class Rcv(q.XTask):
    def __init__(self):
        super().__init__(cfg())
    def ProcessExternalMessage(self, m, *cb):
        got.append((int(m.msgHeader.msgLabel), m.msgPayload.GetParameter("n")))
        arrived.release()
        return q.EExecutionCmdID.CONTINUE


class Snd(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
        self.sending, self.sent, self.replaced = None, None, False
    def SetUpXTask(self, *a, **k):
        self.sending = threading.get_ident()
        try:
            self.sent = q.SendMessage(rcv.taskUID, 7700, payload_={"n": 5})
        finally:
            self.sending = None
        return q.EExecutionCmdID.CONTINUE
    def RunXTask(self, *a, **k):
        return q.EExecutionCmdID.STOP


_AtomicInteger.Increment = increment
""" + RUN_PAIR + """_AtomicInteger.Increment = own_increment
if member:
    setattr(_XMsgHeaderImpl, member, own)
print("result", ok, snd.sent > 0, got)
print("asked", sorted(set(asked)))
""", pythonpath=PATH, timeout=60)
    lines = tagged_lines(out)
    assert lines["result"] == "True True [(7700, 5)]", out
    assert lines["asked"] == str([member] if member else []), out
