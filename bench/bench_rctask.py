"""Callback-driven (rc) tasks, per call: a send through the rc agent against the message API's own
send (both to a recording hand-over), and an attached agent's external-message phase whose
callback returns at once against a Python forwarder that tests a flag and calls the callback."""
import types

from benchkit import row
import quarvex
from redovurava._qrte._duv.fwssys.assys import ssyscommons as S
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IXTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc import _HCLZ
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl import xmsgchiefimpl as K
from redovurava._qrte._duv.fwssys.fwmt.rctaskdeputy import _RCTAgent

X = quarvex.EXmsgPredefinedID
STOP = quarvex.EExecutionCmdID.STOP
MIN = int(X.MinUserDefinedID)
SND, RCV, LBL, CLR = 600001, 600002, MIN + 10, MIN + 20


def emblem(uid):
    return types.SimpleNamespace(isValid=True, dtaskUID=uid, isSupportingInternalQueue=True,
                                 isSupportingExternalQueue=True)


class Board:
    def GetCurTaskEmblem(self):
        return emblem(SND)

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return emblem(int(taskID_))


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

    @staticmethod
    def _SendXMsg(tx_, xmsg_):
        return True


board, conn, register, lock = Board(), Conn(), _HCLZ(), _PyRLock()


def arm():
    """Publishes what a send asks for (rows of other files run in the same process)."""
    _TaskManager._theTMgrImpl = board
    S._SSysCommons._HMDivCG(register)
    AP._DepInjection(0)  # whatever an earlier file published goes, its lock too
    AP._APSetCoreApiConnector(conn, lock)
    K._SetAppTaskClass(Recorder)


class RCObject(quarvex.IRCCommTask):
    pass


def on_message(xmsg_):
    return None


def on_run():
    return STOP


class PyForwarder:
    """What a Python agent would do per external message: test that the task is attached, call."""

    def __init__(self, cb):
        self.attached, self.cb = True, cb

    def ProcessExternalMessage(self, xmsg_):
        if not self.attached:
            return STOP
        return self.cb(xmsg_)


arm()
agent = _RCTAgent(False, RCObject(), "rcBench", on_run, None, None, on_message, bMsgTask_=True)
assert agent._RcIsAttachedToFW() and agent._RcSendMsg(RCV, LBL, CLR) > 0
names = dict(a=agent, send=K._XMsgChiefImpl._SendXMsg, fwd=PyForwarder(on_message), d={"a": 1, "b": "two"},
             RCV=RCV, LBL=LBL, CLR=CLR, arm=arm)

row("_RcSendMsg(rcv, lbl, clr, dict) vs _XMsgChiefImpl._SendXMsg, recording hand-over",
    "a._RcSendMsg(RCV, LBL, CLR, d)", "send(RCV, LBL, CLR, d)", setup="arm()", **names)
row("rc agent ProcessExternalMessage(m), callback returns at once, vs Python forwarder",
    "a.ProcessExternalMessage(d)", "fwd.ProcessExternalMessage(d)",
    setup="assert a._RcIsAttachedToFW() and a.ProcessExternalMessage(d) is None", **names)
