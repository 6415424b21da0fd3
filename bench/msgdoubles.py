"""Stand-ins a message benchmark publishes in place of the running framework: a task manager
that answers emblems, two public task objects and the API connector that finds them, and a
recorder that takes every message the send hands over."""
import types

import quarvex
from redovurava._qrte._duv.fwssys.assys import ssyscommons as S
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IXTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc import _HCLZ
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl import xmsgchiefimpl as K

X = quarvex.EXmsgPredefinedID
MIN = int(X.MinUserDefinedID)
SND, RCV, LBL, CLR = 600001, 600002, MIN + 10, MIN + 20


def emblem(uid):
    return types.SimpleNamespace(isValid=True, dtaskUID=uid, isSupportingInternalQueue=True,
                                 isSupportingExternalQueue=True)


class Board:
    """The task manager: the sender is the current task, every known uid has an emblem."""

    def __init__(self):
        self.cards = {SND: emblem(SND), RCV: emblem(RCV)}

    def GetCurTaskEmblem(self):
        return self.cards[SND]

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return self.cards.get(int(taskID_))


class Task(_IXTask):
    """A public task object with the queries the message API reads."""
    isDetachedFromFW = isStopping = isCanceling = False
    isRunning = isAttachedToFW = True
    currentError = None
    taskConfig = types.SimpleNamespace(isExternalQueueEnabled=True, isInternalQueueEnabled=False)
    taskUID = property(lambda s: s.uid)

    def __init__(self, uid):
        super().__init__()
        self.uid = uid


class Conn:
    """The API connector: the sender is the calling task."""

    def __init__(self):
        self.tasks = {SND: Task(SND), RCV: Task(RCV)}

    def _IsLcErrorFree(self):
        return True

    def _GetCurXTask(self, bRcTask_=False):
        return self.tasks[SND]

    def _GetXTask(self, xtUID_=0):
        return self.tasks.get(xtUID_)


class Recorder:
    """The hand-over replaced: takes every message."""
    n = 0

    @staticmethod
    def _SendXMsg(tx_, xmsg_):
        Recorder.n += 1
        return True


board, conn, register, lock = Board(), Conn(), _HCLZ(), _PyRLock()


def arm():
    """Publishes what a send asks for (whatever was published before goes, its lock too)."""
    _TaskManager._theTMgrImpl = board
    S._SSysCommons._HMDivCG(register)
    AP._DepInjection(0)
    AP._APSetCoreApiConnector(conn, lock)
    K._SetAppTaskClass(Recorder)
