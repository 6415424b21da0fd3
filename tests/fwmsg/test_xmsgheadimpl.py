"""API message header and message: id translation and refusals, queries, equality and hash,
Clone, text forms, payload rules, clean-up and pickling."""
import os
import pathlib
import pickle
import types

import pytest

import helpers
from helpers import code
import quarvex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _SerDes
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _RestoreXMsg, _XMsgCoreImpl
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage import _CoreMessage
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel as CH, \
    _EMessageCluster as C, _EMessageLabel as L, _EMessagePeer as P, _EMessageType as T
from redovurava._qrte._rfwg.gwimpl import _HMCP
from redovurava._qrte._rfwg.gwimplad import _XPayload

X = quarvex.EXmsgPredefinedID
MIN = int(X.MinUserDefinedID)
SND, RCV = 600001, 600002


def card(uid):
    return types.SimpleNamespace(isValid=True, dtaskUID=uid, isSupportingInternalQueue=True,
                                 isSupportingExternalQueue=True)


class Board:
    """A task-manager double: every task exists and has both queues."""

    def GetCurTaskEmblem(self):
        return card(SND)

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return card(int(taskID_))


@pytest.fixture(autouse=True)
def board():
    _TaskManager._theTMgrImpl = Board()
    yield
    _TaskManager._theTMgrImpl = None


def hdr(c=MIN, lbl=MIN, r=RCV, s=SND, **kw):
    return _XMsgHeaderImpl(c, lbl, r, s, **kw)


def test_predefined_ids_are_distinct_and_dont_care_not_above_broadcast():
    values = [int(m) for m in X]
    assert len(set(values)) == len(values)
    assert X.DontCare <= X.Broadcast < X.MainTask < X.MinUserDefinedID


@pytest.mark.parametrize("args, core, api", [
    # (cluster, label, receiver), the wrapped header's ids, what the API header reads
    ((X.DontCare, X.DontCare, RCV), (C.eCDontCare, L.eLDontCare, RCV), (X.DontCare, X.DontCare, RCV)),
    ((MIN, MIN + 1, X.Broadcast), (MIN, MIN + 1, P.ePXTaskBroadcast), (MIN, MIN + 1, P.ePXTaskBroadcast)),
    ((X.DontCare, MIN, RCV), (C.eCDontCare, MIN, RCV), (X.DontCare, MIN, RCV)),
])
def test_translation(args, core, api):
    h = hdr(*args)
    assert h.isValid and h.isQvxMsgHeader and not h.isFwMsgHeader
    inner = h._XMsgHeaderImpl__h if hasattr(h, "_XMsgHeaderImpl__h") else None
    assert (h.clusterID, h.labelID, h.receiverID) == api
    assert type(h.clusterID) is type(api[0]) and type(h.receiverID) is type(api[2])
    assert (h.typeID, h.channelID, h.senderID) == (T.eTIntraProcess, CH.eChInterTask, SND)
    assert h.isDontCareCluster is (core[0] is C.eCDontCare)
    assert h.isDontCareLabel is (core[1] is L.eLDontCare)
    assert h.isBroadcastMsg is h.isXTaskBroadcastMsg is (core[2] is P.ePXTaskBroadcast)
    assert not h.isGlobalBroadcastMsg and not h.isFwBroadcastMsg and not h.isInternalMsg
    assert inner is None  # the wrapped header is private to the class


def test_internal_channel():
    h = hdr(r=SND, bInternal_=True)
    assert h.isValid and h.isInternalMsg and h.channelID is CH.eChIntraTask


@pytest.mark.parametrize("args, code", [
    ((MIN, MIN, RCV, "600001"), "VFE_00515"),          # sender not an integer, nothing else examined
    (("bad", MIN, RCV, "600001"), "VFE_00515"),
    ((C.eCFrameworkActivity, MIN, RCV, SND), "VFE_00516"),
    ((MIN, L.eLTmrMgrBackLogAddTimer, RCV, SND), "VFE_00516"),
    ((MIN, MIN, P.ePCoreMain, SND), "VFE_00516"),
    ((MIN, MIN, X.MainTask, SND), "VFE_00517"),         # a predefined receiver above Broadcast
    ((MIN, MIN, X.MinUserDefinedID, SND), "VFE_00517"),
])
def test_refusals(reports, args, code):
    h = _XMsgHeaderImpl(*args)
    assert not h.isValid and h.__hash__() is None and str(h) == ""
    assert reports.codes() == [helpers.code(code)]
    assert (h.clusterID, h.labelID, h.senderID, h.receiverID, h.typeID, h.channelID) == (None,) * 6
    assert not (h.isInternalMsg or h.isBroadcastMsg or h.isDontCareCluster) and h.isQvxMsgHeader
    assert h != h and h.Clone() is None
    with pytest.raises(TypeError):
        hash(h)


def test_framework_member_as_sender_reaches_the_wrapped_header(reports):
    assert hdr(s=P.ePDontCare).senderID == SND  # the current task's id, resolved by the framework header
    h = hdr(s=P.ePGlobalBroadcast)  # the framework header refuses a broadcast peer as sender
    assert not h.isValid and reports.codes()[-1] == helpers.code("UE_00135")


def test_broadcast_as_label_is_left_to_the_framework_header(reports):
    assert not hdr(lbl=X.Broadcast).isValid
    assert helpers.code("UE_00135") in reports.codes()


class LookupFails(Exception):
    pass


@pytest.mark.parametrize("failing", ["GetCurTaskEmblem", "GetTaskEmblem"])
def test_a_construction_that_raises_leaves_an_invalid_header(monkeypatch, failing):
    """A task look-up that raises in the middle of the checks leaves the header without a framework
    header: invalid, its queries None, equal to nothing, cleaned up and pickled as such."""
    def fail(*a, **k):
        raise LookupFails(failing)

    monkeypatch.setattr(Board, failing, fail)
    h = _XMsgHeaderImpl.__new__(_XMsgHeaderImpl)
    with pytest.raises(LookupFails):
        h.__init__(MIN, MIN, RCV, SND)
    assert not h.isValid and h._XMsgHeaderImpl__isInvalid
    assert (h.clusterID, h.labelID, h.senderID, h.receiverID, h.typeID) == (None,) * 5
    assert h != h and h.Clone() is None
    assert not pickle.loads(pickle.dumps(h)).isValid
    h.CleanUp()
    monkeypatch.undo()
    h.__init__(MIN, MIN, RCV, SND)  # the same object built again
    assert h.isValid and h.receiverID == RCV


def test_a_header_read_during_its_own_construction_reads_as_invalid(monkeypatch):
    """Python code that the construction runs (a task look-up) and that reads the header being
    built finds it invalid, its ids None; the header then comes out valid."""
    h = _XMsgHeaderImpl.__new__(_XMsgHeaderImpl)
    seen = []

    def lookup(self, taskID_, bDoWarn_=True):
        seen.append((h.isValid, h.senderID, h.receiverID, h == h))
        return card(int(taskID_))

    monkeypatch.setattr(Board, "GetTaskEmblem", lookup)
    h.__init__(MIN, MIN, RCV, SND)
    assert seen and set(seen) == {(False, None, None, False)}
    assert h.isValid and (h.senderID, h.receiverID) == (SND, RCV)


def test_equality_hash_and_clone():
    a, b = hdr(), hdr()
    assert a == b and not (a != b) and hash(a) == hash(b) and len({a, b}) == 1
    assert a != hdr(lbl=MIN + 1) and a != a._XMsgHeaderImpl__isInvalid
    c = a.Clone()
    assert c is not a and c == a and c.isValid
    core = _CoreMessageHeader(T.eTIntraProcess, CH.eChInterTask, MIN, MIN, SND, RCV)
    assert a != core and not _XMsgHeaderImpl(cloneBy_=core).isValid
    a.CleanUp()
    assert not a.isValid and a != b and not _XMsgHeaderImpl(cloneBy_=a).isValid
    assert _XMsgHeaderImpl("x", "y", "z", "w", cloneBy_=b) == b  # the copy path ignores the ids


def test_text_forms():
    h = hdr(X.DontCare, MIN, X.Broadcast)
    values = "cluster=DontCare label={} sender={} receiver=ePXTaskBroadcast internal=False".format(MIN, SND)
    assert h.ToString(True) == values
    assert str(h) == h.ToString() == "MessageHeader({})".format(values)


def test_clean_up_cleans_the_wrapped_header_once():
    h = hdr()
    h.CleanUp()
    h.CleanUp()
    assert not h.isValid and h._XMsgHeaderImpl__isInvalid


def restored_header(**kw):
    """The header of a message restored from its compact form, as a receiver gets it."""
    return pickle.loads(pickle.dumps(_XMsgCoreImpl(42, hdr(**kw)), pickle.HIGHEST_PROTOCOL)).header


# The wrapped framework header stays C++ state until something asks for it: a member of its class
# replaced after the API header was built (or restored) is then asked by name.
@pytest.mark.parametrize("make", [hdr, restored_header], ids=["built", "restored"])
@pytest.mark.parametrize("name, value, check", [
    ("receiverID", property(lambda s: "patched"), lambda h: h.receiverID == "patched" and h.senderID == SND),
    ("isValid", property(lambda s: False), lambda h: not h.isValid and h.receiverID is None and h != hdr()),
    ("isDontCareLabel", property(lambda s: True), lambda h: h.labelID is X.DontCare),
    ("isInternalMsg", property(lambda s: True), lambda h: h.isInternalMsg),
])
def test_a_replaced_framework_header_member_is_asked_by_name(monkeypatch, make, name, value, check):
    h = make()
    assert h.isValid and (h.labelID, h.receiverID) == (MIN, RCV) and not h.isInternalMsg
    monkeypatch.setattr(_CoreMessageHeader, name, value)
    assert check(h)


@pytest.mark.parametrize("replaced", [False, True])
def test_the_framework_header_clean_up_of_a_header_never_asked_for(monkeypatch, replaced):
    calls = []
    h = hdr()
    if replaced:
        monkeypatch.setattr(_CoreMessageHeader, "_CleanUp", lambda self: calls.append(self.receiverID))
    h.CleanUp()
    assert calls == ([RCV] if replaced else []) and not h.isValid


def test_a_replaced_framework_header_init_builds_the_next_header(monkeypatch):
    first = hdr()
    own, seen = _CoreMessageHeader.__init__, []

    def init(self, *a, **kw):
        seen.append(a[5])
        own(self, *a, **kw)
    monkeypatch.setattr(_CoreMessageHeader, "__init__", init)
    second = hdr(r=RCV + 1)
    assert seen == [RCV + 1] and second.isValid and second.receiverID == RCV + 1
    assert first.isValid and first.receiverID == RCV and first != second and first == hdr()


# --- the API message -------------------------------------------------------------------

class AppPayload(quarvex.IPayload):
    """A payload class of the application's own: an IPayload, not an IXPayload."""

    def __init__(self, valid=True, marshal=True):
        super().__init__()
        self.valid, self.marshal, self.d = valid, marshal, {"k": 1}

    isValidPayload = property(lambda s: s.valid)
    isMarshalingRequired = property(lambda s: s.marshal)
    numParameters = property(lambda s: len(s.d))

    def DetachContainer(self):
        d, self.d = self.d, None
        return d


@pytest.mark.parametrize("uid", [None, -5, "text", 7])
def test_message_stores_any_unique_id(uid):
    m = _XMsgCoreImpl(uid, hdr())
    assert m.isValid and m.uniqueID == uid and m.payload is None
    assert str(m).endswith(", 0 payload parameter(s)")


@pytest.mark.parametrize("header_, payload", [
    ("framework header", None),
    ("invalid header", None),
    ("valid", "invalid payload"),
    ("valid", {"a": 1}),
])
def test_message_refusals(header_, payload):
    h = {"framework header": _CoreMessageHeader(T.eTIntraProcess, CH.eChInterTask, MIN, MIN, SND, RCV),
         "invalid header": _XMsgHeaderImpl(MIN, MIN, RCV, "x"), "valid": hdr()}[header_]
    p = _HMCP(cont_={"a": 1}) if payload == "invalid payload" else payload
    if payload == "invalid payload":
        p.DetachContainer()
    m = _XMsgCoreImpl(1, h, payld_=p)
    assert not m.isValid and (m.uniqueID, m.header, m.payload) == (None, None, None)
    assert str(m) == "" and not m.isQvxMsg and not m.isFwMsg and m.Clone() is None
    assert m.AttachPayload(_HMCP(cont_={"a": 1})) is None and m.payload is None
    if header_ == "valid":
        assert h.isValid  # left with the caller


@pytest.mark.parametrize("case, detached, answer, valid", [
    ("exact", False, None, True),
    ("exact, detached", True, None, False),
    ("subclass", False, False, False),
    ("replaced on the class", True, True, True),
    ("replaced on the class", False, False, False),
])
def test_message_asks_a_replaced_payload_validity(monkeypatch, case, detached, answer, valid):
    """The application payload's own isValidPayload is answered in C++; a subclass's or one replaced
    on the class is asked by name."""
    asked = []
    prop = property(lambda s: (asked.append(1), answer)[1])
    cls = type("Sub", (_XPayload,), {"isValidPayload": prop}) if case == "subclass" else _XPayload
    if case.startswith("replaced"):
        monkeypatch.setattr(_XPayload, "isValidPayload", prop)
    p = cls({"a": 1})
    if detached:
        p.DetachContainer()
    m = _XMsgCoreImpl(1, hdr(), p)
    assert m.isValid is valid and (m.payload is p) is valid and bool(asked) is (answer is not None)


def test_attach_payload(reports):
    m = _XMsgCoreImpl(3, hdr())
    assert m.isQvxMsg and not m.isFwMsg and m.Clone() is None
    q = _HMCP(cont_={"a": 1})
    assert m.AttachPayload(q) is None and m.payload is q
    assert m.AttachPayload(None) is q and m.payload is None  # None detaches and answers the payload
    m.AttachPayload(q)
    for bad in ({"a": 1}, AppPayload(valid=False)):
        assert m.AttachPayload(bad) is q and m.payload is q
    assert [r.log_type for r in reports.take()] == ["WNG", "WNG"]
    m.CleanUp()
    assert m.AttachPayload(_HMCP(cont_={"b": 2})) is None and m.payload is None


@pytest.mark.parametrize("make, emptied", [
    (lambda: _HMCP(cont_={"a": 1, "b": 2}), True),
    (lambda: _XPayload({"a": 1, "b": 2}, bSkipSerDes_=True), False),
    (lambda: _CorePayload({"a": 1, "b": 2}), False),
    (lambda: AppPayload(), False),
])
def test_clean_up_and_payloads(make, emptied):
    p = make()
    h = hdr()
    m = _XMsgCoreImpl(1, h, payld_=p)
    assert m.isValid and str(m).endswith(", {} payload parameter(s)".format(p.numParameters))
    m.CleanUp()
    m.CleanUp()
    assert not h.isValid and m.payload is None and m.header is None and m.uniqueID is None
    assert p.isValidPayload is (not emptied)
    if emptied:
        assert p.numParameters == 0 and p.DetachContainer() is None


class CountingXPayload(_XPayload):
    """An application payload of a Python subclass: the clean-up calls its DetachContainer."""

    def DetachContainer(self):
        self.detached = getattr(self, "detached", 0) + 1
        return super().DetachContainer()


@pytest.mark.parametrize("replaced", ["subclass", "class member"])
def test_clean_up_calls_a_replaced_detach_by_name(replaced, monkeypatch):
    calls = []
    if replaced == "class member":
        own = _XPayload.DetachContainer
        monkeypatch.setattr(_XPayload, "DetachContainer", lambda self: calls.append(1) or own(self))
        p = _XPayload({"a": 1})
    else:
        p = CountingXPayload({"a": 1})
    _XMsgCoreImpl(1, hdr(), payld_=p).CleanUp()
    assert not p.isValidPayload and (calls == [1] if replaced == "class member" else p.detached == 1)


def test_a_dict_payload_keeps_the_callers_dict():
    d = {"a": 1}
    p = _HMCP(cont_=d)
    _XMsgCoreImpl(1, hdr(), payld_=p).CleanUp()
    assert d == {"a": 1} and not p.isValidPayload


# The engine's message classes run their own clean-up hook in C++; a subclass, a hook replaced on the
# class or on the instance is looked up and called by name.
ENGINE_CLASSES = {
    "api message": (_XMsgCoreImpl, lambda c: c(1, hdr()), lambda o: o.header is None),
    "api header": (_XMsgHeaderImpl, lambda c: c(MIN, MIN, RCV, SND), lambda o: not o.isValid),
    "framework header": (_CoreMessageHeader, lambda c: c(T.eTIntraProcess, CH.eChInterTask, MIN, MIN, SND, RCV),
                         lambda o: not o.isValid),
    "framework message": (_CoreMessage, lambda c: c(_CoreMessage._CoreMessage__MSG_CREATOR, SND, RCV, L.eLDontCare,
                                                    C.eCDontCare, CH.eChInterTask, T.eTIntraProcess),
                          lambda o: o.header is None),
    "framework payload": (_CorePayload, lambda c: c({"a": 1}), lambda o: not o.isValidPayload),
}


@pytest.mark.parametrize("case", ["exact", "twice", "subclass", "class hook", "instance hook", "no flag"])
@pytest.mark.parametrize("kind", list(ENGINE_CLASSES))
def test_engine_class_clean_up_hooks(kind, case, reports, monkeypatch):
    cls, make, cleaned = ENGINE_CLASSES[kind]
    log = []
    if case in ("subclass", "instance hook"):
        class Sub(cls):
            if case == "subclass":
                def _CleanUp(self):
                    log.append("sub")
                    super()._CleanUp()
        o = make(Sub)
        if case == "instance hook":
            o._CleanUp = lambda: log.append("instance")
    else:
        if case == "class hook":
            monkeypatch.setattr(cls, "_CleanUp", lambda self: log.append("class"))
        o = cls.__new__(cls) if case == "no flag" else make(cls)
        with pytest.raises(AttributeError):  # nothing on an instance can shadow the hook
            o._CleanUp = lambda: None
    reports.take()
    o.CleanUp()
    if case == "twice":
        o.CleanUp()
    if case == "no flag":
        assert reports.codes() == [code("VFE_00472")] and o._bCleanedUp is None
        return
    expected = {"subclass": ["sub"], "class hook": ["class"], "instance hook": ["instance"]}.get(case, [])
    assert log == expected and o._bCleanedUp is True and reports.codes() == []
    assert cleaned(o) is (case in ("exact", "twice", "subclass"))


@pytest.mark.parametrize("kind", ["api message", "api header"])
def test_construction_makes_a_replaced_flag_live_by_name(kind, monkeypatch):
    """The construction makes the cleaned-up flag live on the C++ part only while the class keeps
    the root's flag member: one replaced on the class is set by name."""
    cls, make, _ = ENGINE_CLASSES[kind]
    seen = {}
    monkeypatch.setattr(cls, "_bCleanedUp", property(lambda s: seen.get(id(s)),
                                                     lambda s, v: seen.__setitem__(id(s), v)))
    o = make(cls)
    assert seen[id(o)] is False


@pytest.mark.parametrize("uid", [42, "uid"])  # the compact form, and the state tuple for any other id
@pytest.mark.parametrize("dumps, loads", [
    (lambda o: pickle.dumps(o, pickle.HIGHEST_PROTOCOL), pickle.loads),
    (_SerDes.SerializeObject, _SerDes.DeserializeData),
])
def test_pickle_round_trip_outlives_the_senders_clean_up(dumps, loads, uid):
    p = _HMCP(cont_={"a": 1, "b": [2, 3], "c": "x"})
    m = _XMsgCoreImpl(uid, hdr(X.DontCare, MIN), payld_=p)
    data = dumps(m)
    m.CleanUp()
    assert not p.isValidPayload
    r = loads(data)
    assert type(r) is _XMsgCoreImpl and r.isValid and r.uniqueID == uid and r.isQvxMsg
    assert r.header == hdr(X.DontCare, MIN) and r.header.clusterID is X.DontCare
    assert [r.payload.GetParameter(k) for k in "abc"] == [1, [2, 3], "x"]
    assert r.payload.isValidPayload and r.payload.numParameters == 3


def test_pickled_header_and_cleaned_up_message():
    h = hdr(X.DontCare, MIN, X.Broadcast)
    r = pickle.loads(pickle.dumps(h))
    assert r == h and r.isBroadcastMsg and r.clusterID is X.DontCare
    m = _XMsgCoreImpl(9, hdr())
    m.CleanUp()
    r = pickle.loads(pickle.dumps(m))
    assert not r.isValid and r.uniqueID is None and r.header is None
    with pytest.raises(ValueError):
        _RestoreXMsg(b"junk", None)


class SubXMsg(_XMsgCoreImpl):
    """A Python subclass of the API message: its own attributes travel in its state."""


@pytest.mark.parametrize("state", [(None, None, 1), (None, None, 1, None, None, None),
                                   (None, "no header", 1, None), (None, _CorePayload(), 1, None)])
def test_a_state_of_another_shape_or_header_is_refused(state):
    m = _XMsgCoreImpl(9, hdr())
    with pytest.raises(ValueError, match="bad message state"):
        m.__setstate__(state)
    assert m.isValid and m.uniqueID == 9 and m.header == hdr()


def test_a_subclass_restores_its_own_state():
    m = SubXMsg("uid", hdr(), payld_=_HMCP(cont_={"a": 1}))
    m.note = "kept"
    r = SubXMsg.__new__(SubXMsg)
    r.__setstate__(m.__reduce_ex__(5)[2])
    assert (r.note, r.uniqueID, r.header, r.payload.GetParameter("a")) == ("kept", "uid", hdr(), 1)


def test_the_hand_over_mark_lives_in_its_message():
    """The dispatcher takes a marked message as its local copy only while a mark lives and nothing
    else holds the message; marks of one message ended in either order leave none behind. (In a
    fresh interpreter: a header class patched and restored by an earlier test may leave headers
    without a local copy.)"""
    out = helpers.run_snippet(f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent.parent)!r})
        import pytest
        import apimsgkit
        from rvtest import msg_probe
        with pytest.MonkeyPatch.context() as mp:
            msg, sub = apimsgkit.message(mp), apimsgkit.message(mp, apimsgkit.Sub)
        for order in ("inner first", "outer first"):
            # without a mark, under the outer, under both, under the one left, after both
            assert msg_probe.marks(msg, order) == [False, True, True, True, False], order
            assert msg_probe.marks(sub, order) == [False] * 5, order
        assert msg_probe.taken_while_held(msg, msg) is False and msg_probe.marks(msg, "inner first")[1]
        assert msg.isValid and msg.uniqueID == 7
        print("ok")
        """, pythonpath=os.pathsep.join([helpers.PKG_ROOT, helpers.TEST_PKG_ROOT,
                                         str(pathlib.Path(pytest.__file__).parent.parent)]))  # the test kit's own
    assert out.split() == ["ok"]
