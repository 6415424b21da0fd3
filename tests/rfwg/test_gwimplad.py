"""Public message wrappers and their factory: views of an engine message while attached, None and
False once detached or never attached."""
import types

import pytest

import quarvex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
from redovurava._qrte._duv.fwssys.fwmsg.msg import ifcoremessage as I
from redovurava._qrte._rfwg import gwimpl, gwimplad as G
from redovurava._qrte._rfwg.gwimplad import _XPayload

MOD = "redovurava._qrte._rfwg.gwimplad"


def fields(*names):
    """The interface's read-only properties, answered from the fake's own values."""
    return {n: property(lambda self, n=n: self.d[n]) for n in names}


class Hdr(I._ICoreMessageHeader):
    locals().update(fields("isValid", "isXTaskBroadcastMsg", "isGlobalBroadcastMsg", "isFwBroadcastMsg",
                           "isInternalMsg", "labelID", "clusterID", "senderID", "receiverID"))

    def __init__(self, valid=True, xb=False, gb=False, fb=False):
        super().__init__()
        self.d = dict(isValid=valid, isXTaskBroadcastMsg=xb, isGlobalBroadcastMsg=gb, isFwBroadcastMsg=fb,
                      isInternalMsg=True, labelID=4, clusterID=3, senderID=1, receiverID=2)

    def ToString(self):
        return "hdr"


class Msg(I._ICoreMessage):
    locals().update(fields("isValid", "header", "uniqueID", "payload"))

    def __init__(self, header=None, valid=True):
        super().__init__()
        self.d = dict(isValid=valid, header=header or Hdr(), uniqueID=-9, payload=object())

    def ToString(self):
        return "msg"


HEADER_QUERIES = ("isInternalMessage", "isBroadcastMessage", "msgLabel", "msgCluster", "msgSender", "msgReceiver")
DETACHED_HEADER = (False, False, None, None, None, None)


def views(x):
    return (x.msgUniqueID, x.msgHeader, x.msgPayload, str(x))


def test_classes():
    assert (G._XMessage.__module__, G._XMessageHeader.__module__) == (MOD, MOD)
    assert issubclass(G._XMessage, quarvex.IMessage) and issubclass(G._XMessageHeader, quarvex.IMessageHeader)
    assert views(quarvex.IMessage())[:3] == (None, None, None)


def test_attached_message_reads_the_engine_message_then_detaches():
    m = Msg()
    x = gwimpl._HMCM(m)
    assert type(x) is G._XMessage and gwimpl._HMCM(msg_=m) is not x
    h = x.msgHeader
    assert views(x) == (-9, h, m.d['payload'], "msg") and x.msgHeader is h and h._h is m.d['header']
    assert [getattr(h, q) for q in HEADER_QUERIES] == [True, False, 4, 3, 1, 2] and str(h) == "hdr"
    assert x._XMessage__isInvalidMsg is False
    for _ in range(2):
        x._Detach()
        assert views(x) == (None, None, None, "") and x._XMessage__isInvalidMsg is True
        assert tuple(getattr(h, q) for q in HEADER_QUERIES) == DETACHED_HEADER and str(h) == ""


@pytest.mark.parametrize("replaced", [False, True])
def test_detach_lets_the_header_go_in_cpp_or_by_a_replaced_name(replaced, monkeypatch):
    calls = []
    if replaced:
        own = G._XMessageHeader._Detach
        monkeypatch.setattr(G._XMessageHeader, "_Detach", lambda self: calls.append(1) or own(self))
    x = gwimpl._HMCM(Msg())
    h = x.msgHeader
    x._Detach()
    assert calls == ([1] if replaced else []) and h._h is None and views(x) == (None, None, None, "")


@pytest.mark.parametrize("engine", [None, 5, Msg(valid=False), "text"], ids=["none", "int", "invalid", "str"])
def test_unattached_message(engine, reports):
    x = G._XMessage(engine)
    assert views(x) == (None, None, None, "")
    x._Detach()
    assert reports.take() == []


def test_header_checks_and_broadcast_flags():
    assert G._XMessage(Msg(header=object())).msgHeader._h is None
    h = Hdr()
    x = G._XMessageHeader(h)
    h.d['isValid'] = False  # an engine header that turns invalid answers as detached
    assert tuple(getattr(x, q) for q in HEADER_QUERIES) == DETACHED_HEADER
    assert [G._XMessageHeader(Hdr(**f)).isBroadcastMessage for f in ({"xb": True}, {"gb": True}, {"fb": True})] == \
        [True, True, False]


class ApiMsg(_XMsgCoreImpl):
    """An API message of a Python subclass: the wrappers ask it by name."""


class ApiHdr(_XMsgHeaderImpl):
    """An API header of a Python subclass."""


@pytest.mark.parametrize("msg_cls, hdr_cls", [(_XMsgCoreImpl, _XMsgHeaderImpl), (ApiMsg, _XMsgHeaderImpl),
                                              (_XMsgCoreImpl, ApiHdr)],
                         ids=["engine classes", "message subclass", "header subclass"])
def test_views_of_an_api_message(msg_cls, hdr_cls, monkeypatch):
    """The public views of a real API message answer its own queries, and the queries of the engine
    header, until the message or its header is no longer valid."""
    card = lambda uid: types.SimpleNamespace(isValid=True, dtaskUID=uid, isSupportingInternalQueue=True,  # noqa
                                             isSupportingExternalQueue=True)
    monkeypatch.setattr(_TaskManager, "_theTMgrImpl", types.SimpleNamespace(
        GetCurTaskEmblem=lambda: card(600001), GetTaskEmblem=lambda taskID_, bDoWarn_=True: card(int(taskID_))))
    low = int(quarvex.EXmsgPredefinedID.MinUserDefinedID)
    hdr = hdr_cls(low + 1, low, 600002, 600001)
    pl = _XPayload({"n": 1})
    m = msg_cls(77, hdr, pl)
    x = gwimpl._HMCM(m)
    h = x.msgHeader
    assert (x.msgUniqueID, x.msgPayload, h._h) == (77, pl, hdr)
    assert [getattr(h, q) for q in HEADER_QUERIES] == [False, False, low, low + 1, 600001, 600002]
    # Don't-care ids, and an internal message: the view answers what the header's own queries answer.
    dc = quarvex.EXmsgPredefinedID.DontCare
    other = hdr_cls(dc, dc, 600001, 600001, bInternal_=True)
    ho = gwimpl._HMCM(msg_cls(78, other, None)).msgHeader
    assert [getattr(ho, q) for q in HEADER_QUERIES] == [True, False, dc, dc, 600001, 600001]
    assert (ho.msgLabel, ho.msgCluster) == (other.labelID, other.clusterID)
    bcast = hdr_cls(low + 1, low, quarvex.EXmsgPredefinedID.Broadcast, 600001)
    hb = gwimpl._HMCM(msg_cls(79, bcast, None)).msgHeader
    assert [getattr(hb, q) for q in HEADER_QUERIES] == [False, True, low, low + 1, 600001, bcast.receiverID]
    m.AttachPayload(None)  # read when asked
    assert x.msgPayload is None
    hdr.CleanUp()
    assert tuple(getattr(h, q) for q in HEADER_QUERIES) == DETACHED_HEADER
    # A message whose header is no longer valid gets no view.
    assert views(gwimpl._HMCM(m)) == (None, None, None, "")


class OwnQueries(_XPayload):
    """A payload class of the application's that answers the queries itself."""

    def GetParameter(self, paramkey_):
        return ("own", paramkey_)


@pytest.mark.parametrize("replaced", [None, "GetParameter", "IsIncludingParameter"])
def test_payload_queries_read_the_framework_payload_in_cpp_or_by_name(replaced, monkeypatch):
    """A payload's parameter queries read an exact framework payload in C++; a query replaced on its
    class is called by name, and an application's subclass answers its own."""
    from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload
    calls = []
    if replaced:
        own = getattr(_CorePayload, replaced)
        monkeypatch.setattr(_CorePayload, replaced, lambda self, paramkey_: calls.append(paramkey_) or own(self, paramkey_))
    p = _XPayload({"n": 1})
    assert [p.IsIncludingParameter("n"), p.IsIncludingParameter(paramkey_="x"), p.GetParameter("n"),
            p.GetParameter(paramkey_="x")] == [True, False, 1, None]
    assert calls == {None: [], "GetParameter": ["n", "x"], "IsIncludingParameter": ["n", "x"]}[replaced]
    assert OwnQueries({"n": 1}).GetParameter("n") == ("own", "n")
    with pytest.raises(TypeError):
        p.GetParameter()
    p.DetachContainer()
    assert (p.IsIncludingParameter("n"), p.GetParameter("n")) == (False, None)
