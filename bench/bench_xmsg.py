"""The message API, per request: the API header and message made and cleaned up, a send
validated and built (the hand-over to the sending task replaced by a recorder), the same send
through a public task's SendMessage, and an API message pickled and restored, against what
Python code doing the same would cost."""
import pickle
import queue
import sys
import types

from benchkit import row
import quarvex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl import xmsgchiefimpl as K
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel as CH, \
    _EMessageCluster as C, _EMessageLabel as L, _EMessagePeer as P, _EMessageType as T
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl import _TaskBoardImpl
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn
from redovurava._qrte._rfwg.gwimpl import _HMCP
from redovurava._qrte._rfwg.gwimplae import _XTask
import tmgrkit

from msgdoubles import CLR, LBL, RCV, SND, X, arm, conn, lock


class Attached(_XTask):
    """A public task attached to the framework (never started): its agent holds a user task."""

    def RunXTask(self):
        return True


def attached_task():
    """An attached public task; made under a task manager of the tests' kit (the one an
    earlier benchmark file left published, when it is a real one; a stand-in is replaced)."""
    if not isinstance(_TaskManager._theTMgrImpl, _TaskBoardImpl):
        _TaskManager._theTMgrImpl = None
        tmgrkit.make_manager(real_threads=True)
    AP._APSetCoreApiConnector(None, None)
    AP._APSetCoreApiConnector(conn, lock)
    _AppTaskConn._SetPRFC(id(_AppTaskConn), _TaskBoardImpl)
    t = Attached()
    assert t.isAttachedToFW, "the public task is not attached"
    return t


xtask = attached_task()


# --- Python equivalents ---------------------------------------------------------------

class PyXHeader:
    """An API header in Python: the same translation around the framework header."""
    __slots__ = ("h",)

    def __init__(self, c, l, r, s, internal=False):
        self.h = None
        if not isinstance(s, int):
            return
        if type(c) is C or type(l) is L or type(r) is P:
            return
        if type(c) is X and c == X.DontCare:
            c = C.eCDontCare
        if type(l) is X and l == X.DontCare:
            l = L.eLDontCare
        if type(r) is X:
            if r > X.Broadcast:
                return
            r = P.ePDontCare if r == X.DontCare else P.ePXTaskBroadcast
        h = _CoreMessageHeader(T.eTIntraProcess, CH.eChIntraTask if internal else CH.eChInterTask, c, l, s, r)
        if not h.isValid:
            h.CleanUp()
            return
        self.h = h

    @property
    def isValid(self):
        return self.h is not None and self.h.isValid

    def CleanUp(self):
        if self.h is not None:
            self.h.CleanUp()
            self.h = None


class PyXMsg:
    """An API message in Python with the same checks and clean-up."""
    __slots__ = ("h", "p", "u")

    def __init__(self, u, h, p=None):
        self.h = self.p = self.u = None
        if not isinstance(h, (_XMsgHeaderImpl, PyXHeader)) or not h.isValid:
            return
        if p is not None and not (isinstance(p, quarvex.IPayload) and p.isValidPayload):
            return
        self.h, self.p, self.u = h, p, u

    def CleanUp(self):
        if self.h is None:
            return
        if self.p is not None:
            if self.p.isMarshalingRequired and isinstance(self.p, quarvex.IXPayload):
                d = self.p.DetachContainer()
                if isinstance(d, dict):
                    d.clear()
            self.p = None
        self.h.CleanUp()
        self.h = self.u = None


class PyHdr:
    __slots__ = ("c", "l", "s", "r", "t", "ch", "bm", "_bCleanedUp")

    def __init__(self, c, l, s, r):
        self.c, self.l, self.s, self.r, self.t, self.ch, self.bm = c, l, s, r, T.eTIntraProcess, CH.eChInterTask, 0
        self._bCleanedUp = False


class PyXHdr:
    __slots__ = ("h", "_bCleanedUp")

    def __init__(self, h):
        self.h, self._bCleanedUp = h, False


class PyPld:
    __slots__ = ("d", "bS", "_bCleanedUp")

    def __init__(self, d):
        self.d, self.bS, self._bCleanedUp = dict(d), True, False


class PyXPld:
    __slots__ = ("cp",)

    def __init__(self, d):
        self.cp = PyPld(d)


class PyMsg:
    __slots__ = ("h", "u", "p", "_bCleanedUp")

    def __init__(self, h, u, p):
        self.h, self.u, self.p, self._bCleanedUp = h, u, p, False


# The runner executes this file without registering it as a module: register the classes
# that the Python side pickles by reference.
_shapes = types.ModuleType(__name__)
_shapes.PyHdr, _shapes.PyXHdr, _shapes.PyPld, _shapes.PyXPld, _shapes.PyMsg = PyHdr, PyXHdr, PyPld, PyXPld, PyMsg
sys.modules.setdefault(__name__, _shapes)


arm()
H, M, Core = _XMsgHeaderImpl, _XMsgCoreImpl, _CoreMessageHeader
PARAMS = {"a": 1, "b": "two", "c": [3]}
names = dict(H=H, M=M, Core=Core, PH=PyXHeader, PM=PyXMsg, X=X, T=T, CH=CH, LBL=LBL, CLR=CLR, SND=SND, RCV=RCV,
             h=H(CLR, LBL, RCV, SND), p=_HMCP(cont_=PARAMS), send=K._XMsgChiefImpl._SendXMsg, d=dict(PARAMS),
             q=queue.Queue(), pickle=pickle, xt=xtask,
             m=M(7, H(X.DontCare, LBL, RCV, SND), payld_=_HMCP(cont_=PARAMS)),
             pm=PyMsg(PyXHdr(PyHdr(C.eCDontCare, LBL, SND, RCV)), 7, PyXPld(PARAMS)))
assert names["h"].isValid and names["m"].isValid and K._XMsgChiefImpl._SendXMsg(RCV, LBL, CLR, PARAMS) > 0
ARM = "arm()"
names["arm"] = arm

row("_XMsgHeaderImpl(...) + CleanUp vs _CoreMessageHeader(...) + CleanUp",
    "H(CLR, LBL, RCV, SND).CleanUp()", "Core(T.eTIntraProcess, CH.eChInterTask, CLR, LBL, SND, RCV).CleanUp()",
    setup=ARM, **names)
row("_XMsgHeaderImpl(...) + CleanUp vs the same in Python", "H(CLR, LBL, RCV, SND).CleanUp()",
    "PH(CLR, LBL, RCV, SND).CleanUp()", setup=ARM, **names)
row("_XMsgCoreImpl(uid, header, payload) vs a slotted Python message", "M(7, h, payld_=p)", "PM(7, h, p)",
    setup=ARM, **names)
row("_XMsgCoreImpl(...) + CleanUp, new header each, vs Python", "M(7, H(CLR, LBL, RCV, SND)).CleanUp()",
    "PM(7, H(CLR, LBL, RCV, SND)).CleanUp()", setup=ARM, **names)
row("_SendXMsg(rcv, lbl, clr, dict) to a recorder vs Queue put+get", "send(RCV, LBL, CLR, d)",
    "q.put(d); q.get()", setup=ARM, **names)
row("_SendXMsg(rcv, lbl) without payload vs Queue put+get", "send(RCV, LBL)", "q.put(d); q.get()",
    setup=ARM, **names)
row("_XTask.SendMessage(rcv, lbl, clr, dict) vs _XMsgChiefImpl._SendXMsg, to a recorder",
    "xt.SendMessage(RCV, LBL, CLR, d)", "send(RCV, LBL, CLR, d)", setup=ARM, **names)
row("pickle round trip of an API message, 3 parameters", "pickle.loads(pickle.dumps(m, 5))",
    "pickle.loads(pickle.dumps(pm, 5))", **names)
