"""Framework message: closed construction, unique numbers, payload attachment, text form,
clean-up and the byte form (Python payload subclasses included)."""
import enum
import threading
import types

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwmsg.msg import coremessage as CM
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel as CH, _EMessagePeer as P

MOD = "redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage"
M = CM._CoreMessage
SND, RCV = 1002, 1003


def card(uid):
    return types.SimpleNamespace(isValid=True, dtaskUID=uid, isSupportingInternalQueue=True,
                                 isSupportingExternalQueue=True)


class Board:
    """A task-manager double: every asked task exists and has both queues."""

    def GetCurTaskEmblem(self):
        return card(SND)

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return card(int(taskID_))


class AppPayload(_CorePayload):
    """An application payload with state of its own."""

    __slots__ = ("origin",)

    def __init__(self, cont_=None, origin="app"):
        super().__init__(cont_)
        self.origin = origin


@pytest.fixture(autouse=True)
def board():
    _TaskManager._theTMgrImpl = Board()
    yield
    _TaskManager._theTMgrImpl = None


def magnitude():
    return abs(M._GetNextUniqueNr())


def test_class_shape():
    assert M.__module__ == MOD and M._CoreMessage__MessageCreator.__qualname__ == "_CoreMessage.__MessageCreator"
    assert isinstance(M._CoreMessage__MSG_CREATOR, M._CoreMessage__MessageCreator)
    assert type(M._CoreMessage__nextUniqueNr).__name__ == "_AtomicInteger"


def test_numbers_are_drawn_in_order_with_sign():
    n = magnitude()
    assert M._GetNextUniqueNr(True) == -(n + 1) and M._GetNextUniqueNr() == n + 2
    m = M.CreateMessage(SND, RCV)
    assert m.uniqueID == -(n + 3)


@pytest.mark.parametrize("value", [41, -7, 2**63 - 1, 2**64])
def test_a_value_set_from_python_is_the_next_draws_base(value):
    counter = M._CoreMessage__nextUniqueNr
    before = counter.value
    counter.SetValue(value)
    try:
        assert M._GetNextUniqueNr() == value + 1 and M._GetNextUniqueNr(True) == -(value + 2)
        assert M.CreateMessage(SND, RCV).uniqueID == -(value + 3) and counter.value == value + 3
    finally:
        counter.SetValue(before)


def test_a_replaced_increment_draws_the_numbers(monkeypatch):
    counter = M._CoreMessage__nextUniqueNr
    n = magnitude()
    calls = []
    monkeypatch.setattr(type(counter), "Increment", lambda self: calls.append(self) or 1000)
    assert M._GetNextUniqueNr() == 1000 and M._GetNextUniqueNr(True) == -1000 and calls == [counter, counter]
    monkeypatch.undo()
    assert magnitude() == n + 1


def test_a_draw_waits_for_the_counters_lock_held_on_another_thread():
    counter = M._CoreMessage__nextUniqueNr
    held, release, seen, drawn = threading.Event(), threading.Event(), [], []

    def holder():
        with counter._lock:
            seen.append(counter.value)
            held.set()
            assert release.wait(10)
            seen.append(counter.value)

    h = threading.Thread(target=holder, daemon=True)
    h.start()
    assert held.wait(10)
    d = threading.Thread(target=lambda: drawn.append(M._GetNextUniqueNr()), daemon=True)
    d.start()
    d.join(timeout=0.05)
    assert d.is_alive() and drawn == []  # not drawn while the lock is held
    release.set()
    h.join(timeout=10)
    d.join(timeout=10)
    assert not h.is_alive() and not d.is_alive()
    assert seen == [seen[0]] * 2 and drawn == [seen[0] + 1]


def test_construction_is_closed(reports):
    n = magnitude()
    m = M(object(), SND, RCV, 0, 0, CH.eChInterTask, 0)
    assert reports.codes() == [helpers.code("VFE_00530")]
    assert (m.isValid, m.uniqueID, m.header, m.payload, str(m), m._bCleanedUp) == (False, None, None, None, "", False)
    assert (m.isFwMsg, m.isQvxMsg, m.Clone()) == (False, False, None)
    assert magnitude() == n + 1  # no number was drawn


def test_refused_header_draws_no_number(reports):
    n = magnitude()
    assert M.CreateMessage(P.ePGlobalBroadcast) is None
    assert reports.take() and magnitude() == n + 1


def test_valid_message(reports):
    m = M.CreateMessage(SND, RCV)
    h = m.header
    assert isinstance(h, _CoreMessageHeader) and h.channelID is CH.eChInterTask
    assert (m.isValid, m.isFwMsg, m.isQvxMsg, m.payload, m.Clone()) == (True, True, False, None, None)
    assert str(m) == "Message {}: {}, 0 payload parameter(s)".format(m.uniqueID, h.ToString(True))
    assert reports.take() == []


def test_a_replaced_header_init_is_called(monkeypatch, reports):
    """The message builds its header through the class's own construction; a replaced
    __init__ of the header class is called as the class is."""
    own, calls = _CoreMessageHeader.__init__, []

    def init(self, *args, **kwargs):
        calls.append(args)
        own(self, *args, **kwargs)

    monkeypatch.setattr(_CoreMessageHeader, "__init__", init)
    m = M.CreateMessage(SND, RCV)
    assert m.isValid and m.header.receiverID == RCV
    assert calls == [(m.header.typeID, CH.eChInterTask, m.header.clusterID, m.header.labelID, SND, RCV)]
    monkeypatch.undo()
    calls.clear()
    assert M.CreateMessage(SND, RCV).isValid and calls == []


def test_attach_payload(reports):
    m = M.CreateMessage(SND, RCV)
    first, second = _CorePayload({"a": 1}), _CorePayload({"a": 1, "b": 2, "c": 3})
    assert m.AttachPayload(first) is None and m.payload is first
    assert m.AttachPayload(second) is first and not first._bCleanedUp
    assert str(m).endswith(", 3 payload parameter(s)")
    dead = _CorePayload()
    dead.DetachContainer()
    assert m.AttachPayload(dead) is second and m.payload is second
    assert [(r.code, r.log_type) for r in reports.take()] == [(helpers.code("UE_00134"), "ERR")]
    # None detaches and hands back what was attached.
    assert m.AttachPayload(None) is second and m.payload is None and m.AttachPayload(None) is None
    m.AttachPayload(second)
    m.CleanUp()
    assert second._bCleanedUp and not first._bCleanedUp
    assert (m.isValid, m.header, m.payload) == (False, None, None) and m.uniqueID is not None
    assert m.AttachPayload(first) is None and m.payload is None


def test_attach_something_else_is_bad_use(reports):
    m = M.CreateMessage(SND, RCV)
    p = _CorePayload()
    m.AttachPayload(p)
    assert m.AttachPayload({"a": 1}) is p  # without a log manager the bad-use entry raises nothing
    [r] = reports.take()
    assert r.code == helpers.code("FE_00462") and "IPayload" in r.text and "dict" in r.text
    assert m.payload is p


def test_byte_form_round_trip():
    m = M.CreateMessage(SND, RCV)
    m.AttachPayload(AppPayload({"n": [1, 2], "o": None}, origin="here"))
    n = magnitude()
    data = M.SerializeFwMsg(m)
    r = M.DeserializeFwMsg(data)
    assert magnitude() == n + 1  # rebuilding drew no number
    assert r is not m and r.isValid and r.uniqueID == m.uniqueID and r.isFwMsg
    assert r.header is not m.header and r.header == m.header and r.header.channelID is CH.eChInterTask
    assert (r.header.senderID, r.header.receiverID) == (SND, RCV)
    p = r.payload
    assert type(p) is AppPayload and p.origin == "here" and p.container == {"n": [1, 2], "o": None}
    r.CleanUp()
    assert m.isValid and m.payload.isValidPayload


class SubMessage(M):
    """A Python subclass of the message (restored from a message's state)."""


def as_subclass(m):
    s = SubMessage.__new__(SubMessage)
    s.__setstate__(m.__reduce_ex__(5)[2])
    return s


@pytest.mark.parametrize("state", [(None, None, 1), (None, None, 1, None, None, None)])
def test_a_state_of_another_shape_is_refused(state):
    m = M.CreateMessage(SND, RCV)
    with pytest.raises(ValueError, match="bad message state"):
        m.__setstate__(state)
    assert m.isValid and m.header.senderID == SND


class Lbl(enum.IntEnum):
    A = 7001


class Flg(enum.IntFlag):
    X = 1 << 13
    Y = 1 << 14


class IntSub(int):
    pass


REDUCED = []


class ReducedLbl(enum.IntEnum):
    """A label class whose pickling is its own (it is asked)."""
    A = 7001

    def __reduce_ex__(self, proto):
        REDUCED.append(self)
        return enum.Enum.__reduce_ex__(self, proto)


class IndexLbl(enum.IntEnum):
    """A label class whose __index__ is its own."""
    A = 7001

    def __index__(self):
        return int.__index__(self)


# The label and cluster of each kind (None: the defaults).
IDS = {"label": (7001, None), "enum": (Lbl.A, Lbl.A), "flag": (Flg.X, Flg.X | Flg.Y), "int subclass": (IntSub(7001), None),
       "own reduce": (ReducedLbl.A, None), "own index": (IndexLbl.A, None)}


@pytest.mark.parametrize("kind, compact", [("plain", True), ("payload", True), ("label", True), ("enum", True),
                                           ("flag", True), ("broadcast", True), ("subclass", False),
                                           ("int subclass", False), ("own reduce", False), ("own index", False)])
def test_byte_form_compact_or_pickled(board, kind, compact):
    # An exact message travels in the compact form (its payload in the serialiser's bytes), a
    # member of an application's IntEnum or IntFlag (a flag combination too) as its class and value;
    # a subclass, and a message with an int of a class of its own or a member of a class that
    # replaces what the compact form stands in for, are pickled whole. All come back the same.
    lbl, clr = IDS.get(kind, (7001, None))
    ids = (lbl,) if clr is None else (lbl, clr)
    m = (M.CreateMessage(SND, P.ePFwBroadcast, *ids) if kind == "broadcast" else
         M.CreateMessage(SND, RCV, *ids) if kind in IDS else M.CreateMessage(SND, RCV))
    del REDUCED[:]
    if kind == "payload":
        m.AttachPayload(AppPayload({"n": [1, 2]}, origin="there"))
    obj = as_subclass(m) if kind == "subclass" else m
    data = M.SerializeFwMsg(obj)
    assert data.startswith(b"\0rvM") is compact and data.startswith(b"\x80") is not compact
    r = M.DeserializeFwMsg(data)
    assert type(r) is type(obj) and r.isValid and r.uniqueID == m.uniqueID and r.header == m.header
    for q in ("typeID", "channelID", "clusterID", "labelID", "senderID", "receiverID"):
        a, b = getattr(r.header, q), getattr(m.header, q)
        assert a == b and type(a) is type(b), q
        if isinstance(b, enum.Enum):
            assert a is b, q
    assert REDUCED == ([ReducedLbl.A] if kind == "own reduce" else [])
    assert (r.header.isBroadcastMsg, r.header.isFwBroadcastMsg) == (m.header.isBroadcastMsg, m.header.isFwBroadcastMsg)
    if kind == "payload":
        assert type(r.payload) is AppPayload and r.payload.origin == "there" and r.payload.container == {"n": [1, 2]}
    else:
        assert r.payload is None
    assert hash(r.header) == hash(m.header) and r.ToString() == obj.ToString()


def test_truncated_compact_form_is_refused(board, reports):
    data = M.SerializeFwMsg(M.CreateMessage(SND, RCV))
    for cut in (data[:6], data[:40], data[:-1]):
        assert M.DeserializeFwMsg(cut) is None
    assert helpers.code("VFE_00535") in reports.codes()


@pytest.mark.parametrize("arg, code", [
    (bytearray(b"x"), "VFE_00534"), ("text", "VFE_00534"),
    (None, "VFE_00534"),
])
def test_deserialize_refuses_non_bytes(reports, arg, code):
    assert M.DeserializeFwMsg(arg) is None and reports.codes() == [helpers.code(code)]


def test_deserialize_refuses_other_objects(reports):
    import pickle

    assert M.DeserializeFwMsg(pickle.dumps(_CorePayload())) is None
    assert reports.codes() == [helpers.code("VFE_00535")]


def test_serialize_refuses(reports):
    m = M.CreateMessage(SND, RCV)
    m.CleanUp()
    for bad in (m, _CorePayload(), None):
        assert M.SerializeFwMsg(bad) is None
    assert reports.codes() == [helpers.code("VFE_00532")] * 3


def test_unique_numbers_from_many_threads():
    per_thread, threads = 2000, 8
    start = threading.Barrier(threads)
    drawn = [[] for _ in range(threads)]

    def draw(out, fw):
        start.wait()
        for _ in range(per_thread):
            out.append(M._GetNextUniqueNr(fw))

    ts = [threading.Thread(target=draw, args=(drawn[i], i % 2 == 0)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    numbers = [abs(n) for d in drawn for n in d]
    assert len(set(numbers)) == per_thread * threads
    for i, d in enumerate(drawn):
        assert all((n < 0) == (i % 2 == 0) for n in d)
