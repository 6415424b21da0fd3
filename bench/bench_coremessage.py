"""The byte form of a framework message, made by the dispatcher for every dispatch and
restored by every receiver: the whole message (number, header, payload of three parameters)
pickled and rebuilt, against a Python message of the same content (slotted classes whose
ids are the same enumeration members, pickled by the host's default rules)."""
import pickle
import sys
import types

from benchkit import row
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AtomicInteger
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessage import _CoreMessage
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel as CH, \
    _EMessageCluster as C, _EMessageLabel as L, _EMessageType as T


class Board:
    def __init__(self):
        self.cur = types.SimpleNamespace(isValid=True, dtaskUID=1002, isSupportingInternalQueue=True,
                                         isSupportingExternalQueue=True)

    def GetCurTaskEmblem(self):
        return self.cur

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return self.cur


_TaskManager._theTMgrImpl = Board()


class PyHeader:
    __slots__ = ("t", "ch", "c", "l", "s", "r", "bm", "_bCleanedUp")

    def __init__(self):
        self.t, self.ch, self.c, self.l = T.eTIntraProcess, CH.eChInterTask, C.eCDontCare, L.eLDontCare
        self.s, self.r, self.bm, self._bCleanedUp = 1002, 1004, 0, False


class PyPayload:
    __slots__ = ("d", "bS", "_bCleanedUp")

    def __init__(self, d):
        self.d, self.bS, self._bCleanedUp = d, True, False


class PyMessage:
    __slots__ = ("h", "u", "p", "_bCleanedUp")

    def __init__(self, d):
        self.h, self.u, self.p, self._bCleanedUp = PyHeader(), -1, PyPayload(d), False


# The runner executes this file without registering it as a module: register the classes
# that the Python side pickles by reference.
_shapes = types.ModuleType(__name__)
_shapes.PyHeader, _shapes.PyPayload, _shapes.PyMessage = PyHeader, PyPayload, PyMessage
sys.modules.setdefault(__name__, _shapes)

params = {"cmd": 7, "text": "hello", "values": [1, 2, 3]}
msg = _CoreMessage.CreateMessage(1002, 1004)
msg.AttachPayload(_CorePayload(params))
pymsg = PyMessage(dict(params))
ser, des = _CoreMessage.SerializeFwMsg, _CoreMessage.DeserializeFwMsg

row("_CoreMessage.SerializeFwMsg", "ser(msg)", "pickle.dumps(pymsg, 5)", ser=ser, msg=msg, pickle=pickle, pymsg=pymsg)
row("_CoreMessage.DeserializeFwMsg", "des(data)", "pickle.loads(pydata)", des=des, data=ser(msg), pickle=pickle,
    pydata=pickle.dumps(pymsg, 5))


class PyFwMessage:
    """What a Python implementation of the framework message does per creation: the same
    header class with its checks, one draw from an atomic counter."""

    __slots__ = ("h", "u", "p")
    counter = _AtomicInteger(0)

    def __init__(self, snd, rcv):
        self.h = _CoreMessageHeader(T.eTIntraProcess, CH.eChInterTask, C.eCDontCare, L.eLDontCare, snd, rcv)
        self.u, self.p = -PyFwMessage.counter.Increment() if self.h.isValid else None, None


row("_CoreMessage.CreateMessage", "create(1002, 1004)", "PyFwMessage(1002, 1004)", create=_CoreMessage.CreateMessage,
    PyFwMessage=PyFwMessage)
