"""A label of an application's integer enumeration whose class brings code of its own (its members'
`__eq__`, `__hash__`, `__index__`, `__int__`, `__reduce_ex__`, a `value` of its own, a metaclass with its
own `__instancecheck__` or `__getattribute__`, and an int class that only claims an enumeration class):
sent through quarvex in a fresh interpreter, each arrives as the object sent, and the class's code
runs as often on a send whose label is the only non-exact id (read without Python code) as on one
whose payload the send makes itself (a by-name step, after which the send asks everything again).
The engine reads a label's value as the int it is (`int.__int__`), never through the class's
`__int__`, `__index__` or `value`."""
import json

import pytest

import helpers

SENDS = 3  # messages per label and road

SNIPPET = """
import enum, json, threading
import quarvex as q

MIN = int(q.EXmsgPredefinedID.MinUserDefinedID)
DC = q.EXmsgPredefinedID.DontCare
SENDS = """ + str(SENDS) + """
role = threading.local()
calls = {}  # (case, road, thread role, what) -> count


def note(case, what):
    r = getattr(role, "name", None)
    if r is not None:
        key = "|".join((case, role.road if r == "snd" else "-", r, what))
        calls[key] = calls.get(key, 0) + 1


def counting(case, name, orig):
    def member(self, *a):
        note(case, name)
        return orig(self, *a)
    member.__name__ = name
    return member


def with_members(case, *names):
    origs = {"__eq__": int.__eq__, "__hash__": int.__hash__, "__index__": int.__index__, "__int__": int.__int__,
             "__reduce_ex__": enum.Enum.__reduce_ex__}
    return {n: counting(case, n, origs[n]) for n in names}


class CountingMeta(enum.EnumType):
    def __instancecheck__(cls, obj):
        note(cls.__name__, "__instancecheck__")
        return super().__instancecheck__(obj)


class ReadingMeta(enum.EnumType):
    def __getattribute__(cls, name):
        note(type.__getattribute__(cls, "__name__"), "meta " + name)
        return super().__getattribute__(name)


def int_enum(case, body=None, meta=enum.EnumType, base=enum.IntEnum):
    # a class of this module, pickled by reference
    ns = meta.__prepare__(case, (base,))
    ns["__module__"], ns["__qualname__"] = __name__, case
    for k, v in (body or {}).items():
        ns[k] = v
    ns["A"] = MIN + 21
    cls = globals()[case] = meta(case, (base,), ns)
    return cls


class OwnValue(enum.IntEnum):
    # `value` of its own, and an int value other than the enumeration's value
    def __new__(cls, v):
        obj = int.__new__(cls, v + 1000)
        obj._value_ = v
        return obj

    @property
    def value(self):
        note("OwnValue", "value")
        return int.__int__(self)

    A = MIN + 21


class Claims(int):
    # an int class whose instances claim an enumeration class (the class test asks `__class__`)
    @property
    def __class__(self):
        note("Claims", "__class__")
        return OwnValue

    def __reduce__(self):
        return Claims, (int.__int__(self),)


CASES = [
    int_enum("Plain"),
    int_enum("Flag", base=enum.IntFlag),
    int_enum("EqHash", with_members("EqHash", "__eq__", "__hash__")),
    int_enum("Index", with_members("Index", "__index__")),
    # (an `__int__` that answers a value below the bound)
    int_enum("Int", {"__int__": lambda self: (note("Int", "__int__"), MIN - 1)[1]}),
    int_enum("Reduce", with_members("Reduce", "__reduce_ex__")),
    int_enum("InstanceCheckMeta", meta=CountingMeta),
    int_enum("GetattributeMeta", meta=ReadingMeta),
    OwnValue,
]
LABELS = {type.__getattribute__(cls, "__name__"): cls.A for cls in CASES}
LABELS["FlagCombined"] = Flag.A | Flag(1 << 40)
LABELS["Claims"] = Claims(MIN + 22)


class Payload(dict):
    pass


# The send's roads: the payload a plain dictionary (copied as it is: the label is the send's only
# id that is no exact int or public member) and a dictionary of a class of its own (the send makes
# the payload, a step after which it asks its other reads again).
ROADS = {"quiet": dict, "by name": Payload}

""" + helpers.SEND_TASK_CFG + """

got, arrived = [], threading.Semaphore(0)


class Rcv(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))

    def SetUpXTask(self):
        role.name = "rcv"
        return q.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, m, *cb):
        got.append(m.msgHeader.msgLabel)
        arrived.release()
        return q.EExecutionCmdID.CONTINUE


class Snd(q.XTask):
    def __init__(self, to):
        c = q.XTaskConfig()
        c.runPhaseFrequencyMS = 0
        super().__init__(c)
        self.to, self.answers = to, []

    def RunXTask(self):
        role.name = "snd"
        for case, label in SENT:
            for road, kind in ROADS.items():
                role.road = road
                for i in range(SENDS):
                    self.answers.append(q.SendMessage(self.to, label, DC, kind(n=i)))
        role.name = None
        return q.EExecutionCmdID.STOP


SENT = list(LABELS.items())
q.StartQvxFW()
r = Rcv()
r.Start()
s = Snd(r.taskUID)
s.Start()
assert s.Join(20.0) and all(a > 0 for a in s.answers), s.answers
total = len(SENT) * len(ROADS) * SENDS
assert all(arrived.acquire(timeout=10.0) for _ in range(total)), len(got)
r.Stop()
q.StopQvxFW()
assert q.JoinQvxFW()
out = {}
for k, (case, label) in enumerate(SENT):
    came = got[k * len(ROADS) * SENDS:(k + 1) * len(ROADS) * SENDS]
    out[case] = {"same object": all(c is label for c in came) if isinstance(label, enum.Enum) else None,
                 "types": sorted({type(c).__name__ for c in came}),
                 "values": sorted({int.__int__(c) for c in came}), "sent value": int.__int__(label)}
print("RESULT " + json.dumps({"arrived": out, "calls": calls}))
"""


@pytest.fixture(scope="module")
def sent():
    out = helpers.run_snippet(SNIPPET, timeout=90)
    (line,) = [x for x in out.splitlines() if x.startswith("RESULT ")]
    return json.loads(line[len("RESULT "):])


def calls_of(sent, case):
    """The calls of the case's class code: {(road, thread, what): count} (road "-" on the receiver)."""
    got = {}
    for key, n in sent["calls"].items():
        c, road, thread, what = key.split("|")
        if c == case:
            got[(road, thread, what)] = n
    return got


# Each case, and what of its class's code a send runs on the sending thread (the same on either
# road, per message sent) and the receiving thread runs per message restored.
CASES = [
    ("Plain", {}, {}),
    ("Flag", {}, {}),
    ("FlagCombined", {}, {}),
    ("EqHash", {}, {}),
    ("Index", {}, {}),
    ("Int", {}, {}),
    # pickled with the message: its own pickling once per message
    ("Reduce", {"__reduce_ex__": 1}, {}),
    ("InstanceCheckMeta", {}, {}),
    ("OwnValue", {}, {}),
]


@pytest.mark.parametrize("case, sender_runs, receiver_runs", CASES, ids=[c[0] for c in CASES])
def test_a_label_arrives_as_sent_and_runs_its_class_code_as_on_the_by_name_road(sent, case, sender_runs, receiver_runs):
    came = sent["arrived"][case]
    assert came["same object"] is True, came
    assert came["values"] == [came["sent value"]], came
    calls = calls_of(sent, case)
    for road in ("quiet", "by name"):
        ran = {what: n for (r, thread, what), n in calls.items() if r == road and thread == "snd"}
        assert ran == {what: n * SENDS for what, n in sender_runs.items()}, (road, calls)
    ran = {what: n for (r, thread, what), n in calls.items() if thread == "rcv"}
    assert ran == {what: n * 2 * SENDS for what, n in receiver_runs.items()}, calls


def test_a_metaclass_look_up_of_its_own_runs_once_per_class(sent):
    """A metaclass whose `__getattribute__` is its own: the class's value map is read through it once,
    when its first member is sent (the send counts that as a step by name), and the label arrives as
    the member sent."""
    calls = calls_of(sent, "GetattributeMeta")
    assert {(t, what): n for (_, t, what), n in calls.items()} == {("snd", "meta _value2member_map_"): 1}, calls
    came = sent["arrived"]["GetattributeMeta"]
    assert came["same object"] is True and came["values"] == [came["sent value"]], came


def test_an_int_class_that_claims_an_enumeration_class_runs_its_code_alike_on_both_roads(sent):
    """An int class whose instances claim an enumeration class as their `__class__`: the class test
    asks it (a step by name) as often on either road, and the label arrives as an int of its class and
    value."""
    calls = calls_of(sent, "Claims")
    quiet = {what: n for (r, _, what), n in calls.items() if r == "quiet"}
    assert quiet and quiet == {what: n for (r, _, what), n in calls.items() if r == "by name"}, calls
    came = sent["arrived"]["Claims"]
    assert came["types"] == ["Claims"] and came["values"] == [came["sent value"]], came
