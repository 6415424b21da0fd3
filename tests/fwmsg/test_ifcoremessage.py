"""Message interfaces: abstract answers, don't-care queries, message kinds, re-export."""
import pytest

import quarvex
from redovurava._qrte._duv.fwssys.fwmsg import msg as msgpkg
from redovurava._qrte._duv.fwssys.fwmsg.msg import ifcoremessage as I
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageCluster as C, _EMessageLabel as L, \
    _EMessagePeer as P

MOD = "redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage"
X = quarvex.EXmsgPredefinedID


class Hdr(I._ICoreMessageHeader):
    def __init__(self, valid, cid=None, lid=None, rid=None):
        super().__init__()
        self.v, self.c, self.l, self.r, self.reads = valid, cid, lid, rid, 0

    @property
    def isValid(self):
        return self.v

    @property
    def clusterID(self):
        self.reads += 1
        return self.c

    @property
    def labelID(self):
        return self.l

    @property
    def receiverID(self):
        return self.r


def test_abstract_interfaces():
    h, m = I._ICoreMessageHeader(), I._ICoreMessage()
    assert I._ICoreMessageHeader.__module__ == MOD and I._ICoreMessage.__module__ == MOD
    assert h.isValid is None and h.typeID is None and h.Clone() is None and h._ToString(1, x=2) is None
    assert (h.isDontCareCluster, h.isDontCareLabel, h.isDontCareReceiver) == (False, False, False)
    assert (m.isQvxMsg, m.isFwMsg, m.isInternalMsg, m.isBroadcastMsg) == (None, None, None, None)
    assert m.Clone() is None and m.AttachPayload(1) is None and m._ToString(1, a=2) is None
    assert msgpkg._ICoreMessage is I._ICoreMessage and msgpkg._ICoreMessageHeader is I._ICoreMessageHeader


@pytest.mark.parametrize("cid,expected", [
    (C.eCDontCare, True), (C.eCFrameworkActivity, False), (-300, False), (X.DontCare, True),
    (X.MinUserDefinedID, False), (int(X.DontCare), False),
])
def test_dont_care(cid, expected):
    assert Hdr(True, cid).isDontCareCluster is expected
    invalid = Hdr(False, cid)
    assert invalid.isDontCareCluster is False and invalid.reads == 0
    assert Hdr(True, lid=cid if cid is not C.eCDontCare else L.eLDontCare).isDontCareLabel is expected
    assert Hdr(True, rid=cid if cid is not C.eCDontCare else P.ePDontCare).isDontCareReceiver is expected
    assert Hdr(True, rid=P.ePGlobalBroadcast).isDontCareReceiver is False


class Msg(I._ICoreMessage):
    def __init__(self, valid, header):
        super().__init__()
        self.v, self.h = valid, header

    @property
    def isValid(self):
        return self.v

    @property
    def header(self):
        if self.h is None:
            raise AssertionError("header read")
        return self.h


def test_message_kinds():
    assert (Msg(False, None).isFwMsg, Msg(False, None).isQvxMsg) == (False, False)

    class FwHdr(I._ICoreMessageHeader):
        isFwMsgHeader, isQvxMsgHeader, isInternalMsg, isBroadcastMsg = True, False, True, False

    m = Msg(True, FwHdr())
    assert (m.isFwMsg, m.isQvxMsg, m.isInternalMsg, m.isBroadcastMsg) == (True, False, True, False)


def test_package_import_loads_no_module():
    from helpers import run_snippet

    out = run_snippet("""
import sys
import redovurava._qrte._duv.fwssys.fwmsg.msg as pkg
before = "redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage" in sys.modules
cls = pkg._ICoreMessageHeader
print(before, cls.__module__)
""")
    assert out.split()[-2:] == ["False", MOD]
