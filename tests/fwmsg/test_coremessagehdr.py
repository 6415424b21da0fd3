"""Message header: validation outcomes with their reports, queries, equality, hash, Clone."""
import copy
import enum
import types

import pytest

import helpers
import quarvex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskType as TT
from redovurava._qrte._duv.fwssys.fwmsg.msg import coremessagehdr as H
from redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage import _ICoreMessageHeader
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel as CH, \
    _EMessageCluster as C, _EMessageLabel as L, _EMessagePeer as P, _EMessageType as T

MOD = "redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr"
Hdr, F, E = H._CoreMessageHeader, H._CoreMessageHeader._EFwMsgFlag, H._EMsgHeaderCtorErrorID
MIN = int(quarvex.EXmsgPredefinedID.MinUserDefinedID)
TIP, XT, IT = T.eTIntraProcess, CH.eChInterTask, CH.eChIntraTask


class AppIds(enum.IntEnum):
    eCluster = MIN
    eTask = 1004


class OwnEmblem(_TaskEmblem):
    """A badge subclass whose answers are its own (its engine part says otherwise): asked by name."""
    isValid = property(lambda self: self.answers[0])
    isSupportingInternalQueue = property(lambda self: self.answers[1])
    isSupportingExternalQueue = property(lambda self: self.answers[2])


def emblem(uid, internal, external, cls=_TaskEmblem):
    return cls(taskName_=f"t{uid}", taskID_=uid, threadUID_=2, taskType_=TT.eCoreTask, bXQ_=external, bIQ_=internal)


# The kind of card the task manager answers: a plain double, the engine's badge (read in C++)
# and a badge subclass (asked by name).
CARD_KIND = ["double"]


def card(uid, internal=True, external=True, valid=True):
    kind = CARD_KIND[0]
    if kind == "emblem":
        e = emblem(uid, internal, external)
        if not valid:
            e.CleanUp()
        return e
    if kind == "subclass":
        e = emblem(uid, not internal, not external, OwnEmblem)
        e.answers = (valid, internal, external)
        return e
    return types.SimpleNamespace(isValid=valid, dtaskUID=uid, isSupportingInternalQueue=internal,
                                 isSupportingExternalQueue=external)


class Board:
    """A task-manager double: the cards of the calling thread's task and of a few ids (with `fresh`,
    each look-up answers a copy that nothing else holds)."""

    fresh = False

    def __init__(self, cur=None):
        self.cur, self.asked = card(1002) if cur is None else cur, []
        self.cards = {1002: card(1002), 1003: card(1003, external=False), 1004: card(1004, internal=False),
                      int(P.ePCoreMain): card(1005), 1005: card(1005), 1006: card(1006, valid=False)}

    def answer(self, c):
        return copy.copy(c) if self.fresh and c is not None else c

    def GetCurTaskEmblem(self):
        return self.answer(self.cur)

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        assert bDoWarn_ is False
        self.asked.append(taskID_)
        return self.answer(self.cards.get(int(taskID_)))


@pytest.fixture(params=["double", "emblem", "subclass", "fresh"])
def board(request):
    CARD_KIND[0] = "double" if request.param == "fresh" else request.param
    b = Board()
    b.fresh = request.param == "fresh"
    _TaskManager._theTMgrImpl = b
    yield b
    _TaskManager._theTMgrImpl = None
    CARD_KIND[0] = "double"


def codes(*names):
    return [helpers.code(n) for n in names]


OK = []
REFUSED = [
    # (type, channel, cluster, label, sender, receiver), expected reports (validation, then outcome)
    ((-101, XT, MIN, MIN, P.ePDontCare, 1004), codes("UE_00002", "VFE_00542", "FE_00050")),
    ((T.eTDontCare, CH.eChNetwork, MIN, MIN, P.ePDontCare, 1004), codes("UE_00002", "VFE_00542", "FE_00050")),
    ((TIP, CH.eChNetwork, MIN, MIN, P.ePDontCare, 1004), codes("UE_00003", "VFE_00542", "FE_00050")),
    ((TIP, CH.eChDontCare, MIN, MIN, P.ePDontCare, 1004), codes("UE_00003", "VFE_00542", "FE_00050")),
    ((TIP, XT, MIN - 1, "bad", "bad", "bad"), codes("UE_00137", "VFE_00542", "UE_00135")),
    ((TIP, XT, MIN, MIN - 1, P.ePDontCare, 1004), codes("UE_00138", "VFE_00542", "UE_00135")),
    ((TIP, XT, MIN, MIN, P.ePGlobalBroadcast, 1004), codes("UE_00139", "VFE_00542", "UE_00135")),
    ((TIP, XT, MIN, MIN, 1002, 1001), codes("UE_00139", "VFE_00542", "UE_00135")),
    ((TIP, IT, MIN, MIN, P.ePDontCare, 1004), codes("VFE_00544", "UE_00135")),
    ((TIP, XT, MIN, MIN, P.ePTmrMgr, 1004), codes("VFE_00546", "UE_00135")),
    ((TIP, XT, MIN, MIN, 1010, 1004), codes("VFE_00547", "UE_00135")),
    ((TIP, XT, MIN, MIN, 1006, 1004), codes("VFE_00547", "UE_00135")),
    ((TIP, IT, MIN, MIN, 1004, 1004), codes("VFE_00548", "UE_00135")),
    ((TIP, XT, MIN, MIN, P.ePDontCare, P.ePDontCare), codes("VFE_00550", "UE_00135")),
    ((TIP, XT, MIN, L.eLDontCare, P.ePDontCare, P.ePFwBroadcast), codes("VFE_00551", "UE_00135")),
    ((TIP, XT, MIN, MIN, P.ePDontCare, P.ePTmrMgr), codes("VFE_00552", "UE_00135")),
    ((TIP, XT, MIN, MIN, P.ePDontCare, 1010), codes("VFE_00553", "UE_00135")),
    ((TIP, XT, MIN, MIN, P.ePDontCare, 1003), codes("VFE_00554", "UE_00135")),
]


@pytest.mark.parametrize("ids,expected", REFUSED)
def test_refused_headers(ids, expected, board, reports):
    h = Hdr(*ids)
    assert reports.codes() == expected
    assert not h.isValid and h.isFwMsgHeader and not h.isQvxMsgHeader and not h.isInternalMsg
    assert not h.isBroadcastMsg and h.Clone() is None and (h == h) is False and h != h
    assert [h.typeID, h.channelID, h.clusterID, h.labelID, h.senderID, h.receiverID] == [None] * 6
    assert h.__hash__() is None
    with pytest.raises(TypeError):
        hash(h)


ACCEPTED = [
    # ids, stored sender, stored receiver, mask
    ((TIP, XT, MIN, MIN, P.ePDontCare, 1004), 1002, 1004, F.ebfNone),
    ((TIP, CH.eChCustom, C.eCDontCare, L.eLDontCare, 1003, 1004), 1003, 1004, F.ebfNone),
    ((TIP, IT, MIN, MIN, P.ePDontCare, P.ePDontCare), 1002, 1002, F.ebfNone),
    ((TIP, XT, MIN, MIN, P.ePCoreMain, P.ePCoreMain), 1005, 1005, F.ebfNone),
    ((TIP, XT, MIN, MIN, AppIds.eTask, AppIds.eTask), 1004, 1004, F.ebfNone),
    ((TIP, XT, MIN, MIN, 1002, P.ePGlobalBroadcast), 1002, P.ePGlobalBroadcast, F.ebfGlobalBroadcast),
    ((TIP, XT, MIN, MIN, 1002, P.ePFwBroadcast), 1002, P.ePFwBroadcast, F.ebfFwBroadcast),
    ((TIP, XT, MIN, MIN, 1002, P.ePXTaskBroadcast), 1002, P.ePXTaskBroadcast, F.ebfXTaskBroadcast),
]


@pytest.mark.parametrize("ids,snd,rcv,mask", ACCEPTED)
def test_accepted_headers(ids, snd, rcv, mask, board, reports):
    h = Hdr(*ids)
    assert reports.codes() == []
    assert h.isValid and h.senderID == snd and h.receiverID == rcv
    assert type(h.senderID) is type(snd) and type(h.receiverID) is type(rcv)
    assert (h.typeID, h.channelID, h.clusterID, h.labelID) == ids[:4]
    assert h.isInternalMsg is (ids[1] is IT)
    assert h.isBroadcastMsg is (mask != F.ebfNone)
    assert (h.isGlobalBroadcastMsg, h.isFwBroadcastMsg, h.isXTaskBroadcastMsg) == (
        mask is F.ebfGlobalBroadcast, mask is F.ebfFwBroadcast, mask is F.ebfXTaskBroadcast)
    c = h.Clone()
    assert c is not h and c == h and hash(c) == hash(h)
    if ids[5] in (P.ePDontCare, P.ePFwBroadcast):
        assert board.asked.count(ids[5]) == 0  # no receiver card for these


def test_no_task_manager_or_card_is_ignored(reports):
    assert not Hdr(TIP, XT, MIN, MIN, 1002, 1004).isValid
    for cur in (None, card(1002, valid=False)):
        _TaskManager._theTMgrImpl = b = Board()
        b.cur = cur
        try:
            h = Hdr(TIP, XT, MIN, MIN, 1002, 1004)
        finally:
            _TaskManager._theTMgrImpl = None
        assert not h.isValid and h.senderID is None
    assert reports.codes() == []


def test_skip_flag_stores_ids_unchecked(reports):
    h = Hdr(-101, "ch", [1], None, "s", "r", True)
    assert h.isValid and (h.typeID, h.channelID, h.labelID, h.senderID) == (-101, "ch", None, "s")
    assert not h.isBroadcastMsg and reports.codes() == []
    assert h.Clone() is None  # the clone is validated
    assert reports.codes() == codes("UE_00002", "VFE_00542", "FE_00050")


def test_fatal_report_prints_a_value_that_is_no_member(board, reports):
    class Weird:
        def __str__(self):
            raise RuntimeError("no text")

    Hdr("t", XT, MIN, MIN, 1002, 1004)
    Hdr(TIP, Weird(), MIN, MIN, 1002, 1004)
    Hdr(AppIds.eCluster, XT, MIN, MIN, 1002, 1004)
    fatal = [r for r in reports.take() if r.code == helpers.code("FE_00050")]
    assert len(fatal) == 3
    assert "(2)" in fatal[0].text and "t" in fatal[0].text and "-202" in fatal[0].text
    assert "Weird" in fatal[1].text and "(3)" in fatal[1].text
    assert "eCluster" in fatal[2].text


def test_outcome_message_arguments(board, reports):
    Hdr(TIP, XT, MIN - 1, MIN, P.ePDontCare, 1004)
    Hdr(TIP, XT, MIN, MIN, P.ePDontCare, P.ePDontCare)
    texts = [r.text for r in reports.take() if r.code == helpers.code("UE_00135")]
    assert "(1)" in texts[0] and "-101" in texts[0] and "-202" in texts[0] and "ePDontCare" in texts[0]
    assert "(14)" in texts[1] and "ePDontCare" in texts[1]


def field_hash_sum(*values):
    s = sum(hash(v) for v in values)
    s = (s + 2 ** 63) % 2 ** 64 - 2 ** 63
    return hash(s)


def test_equality_and_hash_with_members_and_integers(board):
    a = Hdr(TIP, XT, AppIds.eCluster, MIN, 1002, AppIds.eTask)
    b = Hdr(TIP, XT, MIN, MIN, 1002, 1004)
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert hash(a) == field_hash_sum(0, -101, MIN, MIN, 1002, -202, 1004)
    others = [Hdr(TIP, CH.eChCustom, MIN, MIN, 1002, 1004), Hdr(TIP, XT, MIN + 1, MIN, 1002, 1004),
              Hdr(TIP, XT, MIN, MIN, 1003, 1004), Hdr(TIP, XT, MIN, MIN, 1002, P.ePFwBroadcast)]
    assert all(o.isValid and o != a for o in others)
    assert a != object() and a != H._CoreMessageHeader.__mro__[1]()
    assert len({a, b, *others}) == 5


def test_text_and_clean_up(board):
    h = Hdr(TIP, XT, C.eCFrameworkActivity, MIN, 1002, 1004)
    values = h.ToString(True)
    assert values == "type=-101 channel=-202 cluster=eCFrameworkActivity label={} sender=1002 receiver=1004".format(MIN)
    assert h.ToString() == "Header({})".format(values)
    h.CleanUp()
    assert not h.isValid and h.clusterID is None and "cluster=None" in h.ToString(True)
    h.CleanUp()
    assert not h.isValid


def test_flags():
    assert F.__qualname__ == "_CoreMessageHeader._EFwMsgFlag" and F.__module__ == MOD
    assert Hdr.__module__ == MOD and E.__module__ == MOD
    assert [int(f) for f in F.__members__.values()] == [0, 1, 2, 4]
    assert F.ebfXTaskBroadcast.compactName == "XTaskBroadcast" and F.ebfNone.compactName == "None"
    assert not F.IsBroadcast(F.ebfNone)
    assert all(F.IsBroadcast(F(v)) for v in range(1, 8))
    assert not F.IsGlobalBroadcast(F.ebfFwBroadcast)
    assert F.IsGlobalBroadcast(F.ebfGlobalBroadcast | F.ebfXTaskBroadcast)
    assert F.AddFwMsgBitFlag(F.ebfNone, F.ebfFwBroadcast) is F.ebfFwBroadcast
    assert F.AddFwMsgBitFlag(F.ebfFwBroadcast, F.ebfFwBroadcast) is F.ebfFwBroadcast


def test_flag_type_mismatch(reports):
    Other = enum.IntFlag("Other", {"a": 1})
    from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _FwIntFlag
    Other = _FwIntFlag("Other", {"a": 1})
    assert F.IsGlobalBroadcast(Other.a) is False and F.AddFwMsgBitFlag(F.ebfNone, Other.a) is None
    assert F.IsBroadcast(Other.a) is True
    assert reports.codes() == codes("FE_00424", "FE_00425")


def test_error_ids():
    assert [int(e) for e in E] == list(range(15)) and E.eReceiverMissingForDirectAddressing == 14
    assert [e.name for e in E if not e.isError] == ["eNone"]
    assert [int(e) for e in E if e.isIgnorableError] == [6, 7]
    assert not hasattr(E.eNone, "compactName") and E.eBadMsgType.isBadMsgType
    assert not E.eBadMsgType.isInvalidMsgID


def test_fatal_entry_exception_propagates(board):
    from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief

    class Chief(_AbsLogChief):
        def __init__(self):
            super().__init__()
            self.calls = []

        def _AddLog(self, logType_, **kw):
            self.calls.append(kw["errCode_"].name)
            return RuntimeError("fatal entry") if kw["errCode_"].name == "FE_00050" else None

    chief = Chief()
    _AbsLogChief._sgltn = chief
    try:
        with pytest.raises(RuntimeError, match="fatal entry"):
            Hdr(object(), XT, MIN, MIN, 1002, 1004)
        h = Hdr(TIP, XT, MIN - 1, MIN, 1002, 1004)  # an error row raises nothing
    finally:
        _AbsLogChief._sgltn = None
    assert not h.isValid and chief.calls == ["FE_00050", "UE_00137", "UE_00135"]


@pytest.mark.parametrize("value", [C.eCDontCare, L.eLDontCare, P.ePDontCare, P.ePCoreMain, AppIds.eCluster,
                                   quarvex.EXmsgPredefinedID.DontCare, 1004, AppIds.eTask, None])
def test_dont_care_queries_agree_with_the_interface(value):
    """The header's own don't-care queries answer as the interface's, valid or cleaned up."""
    h = Hdr(TIP, XT, value, value, 1002, value, bSkipCheck_=True)
    names = ("isDontCareCluster", "isDontCareLabel", "isDontCareReceiver")
    for state in ("valid", "cleaned up"):
        assert [getattr(h, n) for n in names] == [getattr(_ICoreMessageHeader, n).fget(h) for n in names], state
        h.CleanUp()
