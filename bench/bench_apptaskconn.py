"""The user-task connection's per-step and per-message operations: the run-number step against a
counter under threading.RLock, and a message handed through the connection against the same
runnable's own _SendMessage and against queue.Queue.put."""
import queue
import threading
from types import SimpleNamespace as NS

import benchkit  # noqa: F401  (puts the built package tree on sys.path)
from benchkit import row
from bench_msgpath import DrivingTask
from enginekit import OperableProxy

from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IUTAgent
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsFwProfile, _AbsSlotsObject
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP
from redovurava._qrte._duv.fwssys.fwmsg.msg import ifcoremessage as I
from redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue import _CoreQueue
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel as CH, _EMessageType as TY
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskdefs import _UTaskMirror
from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt

ES = _TaskCondition._EState


class PyCounter:
    """The Python equivalent of the run-number step: a counter under a re-entrant lock."""

    __slots__ = ("_l", "_n")

    def __init__(self):
        self._l, self._n = threading.RLock(), -1

    def inc(self):
        with self._l:
            if self._n is not None:
                self._n += 1


class Badge(_TaskEmblem):
    isValid = isXTaskTask = isDrivingXTask = property(lambda s: True)
    dtaskUID = property(lambda s: 1001)
    dtaskName = property(lambda s: "bench")

    def __init__(self):
        _AbsSlotsObject.__init__(self)


class Profile(_AbsFwProfile):
    isValid = isFrozen = isDrivingXTaskTaskProfile = property(lambda s: True)

    def __init__(self):
        _AbsSlotsObject.__init__(self)


class Owner:
    pass


class FwTask:
    def __init__(self, op):
        self.isValid, self.taskEmblem, self.daprofile, self.sendOperator = True, Badge(), Profile(), op
        self.dHThrd = threading.current_thread()
        self._tskState = _TaskCondition(Owner(), _Mutex())
        for st in (ES.ePendingRun, ES.eRunning):
            self._tskState._SetGetStateID(st)


class Hdr(I._ICoreMessageHeader):
    isValid = property(lambda s: True)
    typeID = property(lambda s: TY.eTIntraProcess)
    channelID = property(lambda s: CH.eChInterTask)
    isInternalMsg = isQvxMsgHeader = property(lambda s: False)


class Msg(I._ICoreMessage):
    """A message to another task: the sending runnable hands it to the dispatcher."""

    isValid = property(lambda s: True)
    isInternalMsg = property(lambda s: False)
    header = property(lambda s: s.hdr)
    uniqueID = property(lambda s: 1)
    payload = property(lambda s: None)

    def __init__(self):
        super().__init__()
        self.hdr = Hdr()


class Dispatcher:
    """The dispatcher service as a sending runnable meets it: it takes every message."""

    def _DispatchMessage(self, msg_):
        return True


class Rbl(rc._AbsRunnable):
    def _ProcessExternalMsg(self, msg, callback=None):
        return True


def runnable():
    """A runnable whose framework task runs: its send hands inter-task messages to the dispatcher."""
    r = Rbl()
    r._PcSetLcDelegate(OperableProxy())
    prf = NS(isValid=True, dtaskName="bench", internalQueue=None, args=(), kwargs={},
             externalQueue=_CoreQueue.CreateInstanceBlockingOnSize(maxSize_=10))
    r._RblSetTaskProfile(prf)
    r._RblSetTask(DrivingTask(1001, prf))
    setattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl", Dispatcher())
    return r


_CoreApiConnectorAP._APSetCoreApiConnector(object(), _PyRLock())
_conn = _AppTaskConn(_UTaskMirror(_IUTAgent(), None, "bench"), _XTaskConfExt())
_conn._PcSetLcDelegate(OperableProxy())
_rbl = runnable()
assert _conn._UpdateUTD(FwTask(_rbl))
_msg = Msg()
assert _rbl._SendMessage(_msg) is True and _conn._SendXMsg(_msg) is True, "the runnable refuses the message"


row("_AppTaskConn._IncEuRNumber (vs a counter under threading.RLock)", "c._IncEuRNumber()", "p.inc()",
    c=_conn, p=PyCounter())
row("_AppTaskConn._SendXMsg (vs the runnable's own _SendMessage)", "c._SendXMsg(m)", "r._SendMessage(m)",
    c=_conn, r=_rbl, m=_msg)
row("_AppTaskConn._SendXMsg (vs queue.Queue.put)", "c._SendXMsg(m)", "q.put(m)", c=_conn, q=queue.Queue(), m=_msg)
