"""The answer of a send through `quarvex` when application code runs inside it: a receiver stopped
while the send runs, a framework stop racing the send, a payload value that does not pickle, and a
payload serialiser that calls public functions. Each case runs in a fresh interpreter with the
lock order checked (the suite's child environment)."""
import json
import sys

import pytest

import helpers

COMMON = """
import gc, json, random, threading, time
import quarvex as q

class Rcv(q.XTask):
    def __init__(self, name="r"):
        cfg = q.XTaskConfig()
        cfg.aliasName = name
        cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
        super().__init__(cfg)
        self.got, self.one = [], threading.Event()

    def ProcessExternalMessage(self, xmsg_, *cb):
        self.got.append(xmsg_.msgPayload.payloadContainer.get("k"))
        self.one.set()
        return q.EExecutionCmdID.CONTINUE


class Snd(q.XTask):
    def __init__(self, body, own_queue=True):
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 0
        cfg.isExternalQueueEnabled = own_queue
        super().__init__(cfg)
        self.body, self.out = body, None

    def RunXTask(self):
        self.out = self.body()
        return q.EExecutionCmdID.STOP

    def ProcessExternalMessage(self, xmsg_, *cb):
        return q.EExecutionCmdID.CONTINUE


def run_sender(body, own_queue=True):
    s = Snd(body, own_queue)
    s.Start()
    assert s.Join(60.0)
    return s.out
"""


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="from 3.12 a collection that an allocation inside the send "
                    "calls for runs where Python code runs next, after the send answered (the engine runs none inside it)")
@pytest.mark.parametrize("own_queue", [True, False])
def test_receiver_stopped_inside_the_send_refuses_it(own_queue):
    # A finaliser the cycle collector runs at a random allocation of the send, on the sender's own
    # thread, stops its receiver: a send answered accepted must then have reached the receiver
    # before its stop. (A finaliser another thread's collection runs may stop the receiver after
    # the send answered, which is no fault; one run under an engine lock is refused and stops
    # nothing.)
    out = helpers.run_snippet(COMMON + f"""
q.StartQvxFW(["--fw_log_level", "warning"])
N = 80
rcvs = [Rcv(f"r{{i}}") for i in range(N)]
for r in rcvs:
    r.Start()
state = dict(in_send=False, cur=None, inside=[], sender=None)

class Stopper:
    def __init__(self):
        self.me = self

    def __del__(self):
        if state["cur"] is not None and threading.get_ident() == state["sender"]:
            if rcvs[state["cur"]].Stop() and state["in_send"]:
                state["inside"].append(state["cur"])
            state["cur"] = None

def body():
    state["sender"] = threading.get_ident()
    rng, answers = random.Random(3), []
    for i in range(N):
        state["cur"] = i
        Stopper()
        gc.set_threshold(rng.randint(1, 8), 10, 10)
        state["in_send"] = True
        a = q.SendMessage(rcvs[i].taskUID, 1, q.EXmsgPredefinedID.DontCare, {{"k": i}})
        state["in_send"] = False
        gc.set_threshold(700, 10, 10)
        answers.append(a)
    return answers

answers = run_sender(body, {own_queue})
for i in state["inside"]:  # (stopped: what each processed is final once it is joined)
    assert rcvs[i].Join(30.0)
wrong = [i for i in state["inside"] if answers[i] > 0 and i not in rcvs[i].got]
print("RESULT", json.dumps(dict(inside=len(state["inside"]), wrong=wrong)))
q.StopQvxFW()
q.JoinQvxFW()
""", timeout=110)
    res = json.loads(out.split("RESULT ", 1)[1].splitlines()[0])
    assert res["wrong"] == [], res
    assert res["inside"] > 0, "no finaliser stopped a receiver inside a send: the scenario did not happen"


@pytest.mark.parametrize("own_queue", [True, False])
def test_send_racing_the_framework_stop_prints_no_fatal_line(own_queue):
    out = helpers.run_snippet(COMMON + f"""
q.StartQvxFW(["--fw_log_level", "warning"])
r = Rcv()
r.Start()
started = threading.Event()

def body():
    n = 0
    started.set()
    while q.IsFwAvailable() and n < 200000:
        q.SendMessage(r.taskUID, 1, q.EXmsgPredefinedID.DontCare, {{"k": n}})
        n += 1
    return n

senders = [Snd(body, {own_queue}) for _ in range(3)]
for s in senders:
    s.Start()
assert started.wait(30.0)
q.StopQvxFW()
print("JOINED", q.JoinQvxFW())
""", timeout=110)
    assert "JOINED" in out
    assert "Internal fatal error" not in out


def test_payload_value_that_does_not_pickle_is_pickled_once_and_refused():
    out = helpers.run_snippet(COMMON + """
class Once:
    calls = 0

    def __reduce__(self):
        Once.calls += 1
        if Once.calls == 1:
            raise RuntimeError("first reduce raises")
        return (int, ())

q.StartQvxFW(["--fw_log_level", "warning"])
r = Rcv()
r.Start()

def sending(payload):
    def body():
        a = q.SendMessage(r.taskUID, 1, q.EXmsgPredefinedID.DontCare, payload)
        return a, str(q.GetCurTaskError())
    return body

res = [run_sender(sending(p)) for p in ({"plain": 1, "bad": Once()}, {"lock": threading.Lock()})]
print("RESULT", json.dumps(dict(res=res, calls=Once.calls)))
q.StopQvxFW()
q.JoinQvxFW()
""")
    res = json.loads(out.split("RESULT ", 1)[1].splitlines()[0])
    assert res["calls"] == 1
    (a1, e1), (a2, e2) = res["res"]
    assert a1 == 0 and "'bad'" in e1 and "first reduce raises" in e1 and "'plain'" not in e1
    assert a2 == 0 and "'lock'" in e2 and "_thread.lock" in e2


@pytest.mark.parametrize("action", ["stop_task", "public_calls"])
def test_payload_serialiser_calling_public_functions_neither_deadlocks_nor_breaks_the_order(action):
    # The value's __reduce__ runs inside the send: no engine lock may be held then (the suite's
    # checked mode fails the child's lock-order reports; a deadlock fails the snippet's timeout).
    out = helpers.run_snippet(COMMON + f"""
q.StartQvxFW(["--fw_log_level", "warning"])
r = Rcv()
r.Start()
spares = [Rcv(f"s{{i}}") for i in range(5)]
for s in spares:
    s.Start()

class Acts:
    def __reduce__(self):
        if "{action}" == "stop_task":
            if spares:
                spares.pop().Stop()
        else:
            q.IsFwAvailable()
            q.IsTaskRunning(r.taskUID) if hasattr(q, "IsTaskRunning") else None
            q.GetCurTaskError()
        return (int, ())

def body():
    return [q.SendMessage(r.taskUID, 1, q.EXmsgPredefinedID.DontCare, {{"k": i, "v": Acts()}}) for i in range(5)]

answers = run_sender(body)
assert r.one.wait(30.0)
print("RESULT", json.dumps(answers))
q.StopQvxFW()
q.JoinQvxFW()
""")
    answers = json.loads(out.split("RESULT ", 1)[1].splitlines()[0])
    assert all(a > 0 for a in answers)


# (module under fwssys, class, member, calls at least): a member the queueless road reads in C++
# while it is the engine's own, replaced on its class (a property's getter or a method)
QUEUELESS_REPLACED = [
    (None, None, None, 0),
    ("fwcore.ipc.fws.svcdisp", "_SvcDispatcher", "_DispatchMessage", 3),
    ("fwmsg.apiimpl.xmsgcoreimpl", "_XMsgCoreImpl", "isValid", 3),
    ("fwmsg.msg.ifcoremessage", "_ICoreMessage", "isInternalMsg", 3),
]


@pytest.mark.parametrize("module, cls, member, calls", QUEUELESS_REPLACED,
                         ids=[str(r[2]) for r in QUEUELESS_REPLACED])
def test_sender_without_queue_reaches_the_dispatcher_and_a_replaced_member_by_name(module, cls, member, calls):
    out = helpers.run_snippet(COMMON + f"""
import importlib
module, cls, member = {module!r}, {cls!r}, {member!r}
q.StartQvxFW(["--fw_log_level", "warning"])
r = Rcv()
r.Start()
calls = []
if member:
    Owner = getattr(importlib.import_module("redovurava._qrte._duv.fwssys." + module), cls)
    own = Owner.__dict__[member]
    if isinstance(own, property):
        def getter(self):
            calls.append(1)
            return own.__get__(self, type(self))
        setattr(Owner, member, property(getter))
    else:
        def counted(self, *a):
            calls.append(1)
            return own(self, *a)
        setattr(Owner, member, counted)

answers = run_sender(lambda: [q.SendMessage(r.taskUID, 1, q.EXmsgPredefinedID.DontCare, {{"k": i}})
                              for i in range(3)], own_queue=False)
assert r.one.wait(30.0)
print("RESULT", json.dumps(dict(answers=answers, calls=len(calls))))
q.StopQvxFW()
q.JoinQvxFW()
""")
    res = json.loads(out.split("RESULT ", 1)[1].splitlines()[0])
    assert all(a > 0 for a in res["answers"])
    # the dispatcher's member once per send; a message's query at least once per send
    assert res["calls"] == calls if member in (None, "_DispatchMessage") else res["calls"] >= calls
