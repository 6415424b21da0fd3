"""Application tasks on the engine: a state query of a running task through its public object
against a Python property under threading.RLock, and a message handed over by the user task
(_AppTask._SendXMsg) against the same message handed to the task's connection directly."""
import atexit
import threading

import benchkit  # noqa: F401  (puts the built package tree on sys.path)
from benchkit import row

import tmgrkit
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl import _TaskBoardImpl
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
from redovurava._qrte._duv.fwssys.fwmt.utask.apptask import _AppTask
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn
from redovurava._qrte._rfwg.gwimplae import _XTask, _XTaskConfig


class Connector:
    """The published API connector as the lifecycle manager answers it."""

    def _IsLcErrorFree(self):
        return True

    def _GetCurXTask(self, bRcTask_=False):
        return None, None


class Dispatcher:
    """The dispatcher service as a sending runnable meets it: running, it takes every message and
    every filter."""

    isRunning = True

    def _DispatchMessage(self, msg_):
        return True

    def _RegisterAgentDispatchFilter(self, dispFilter_, dispAgent_, callback_=None):
        return True

    def _DeregisterAgentDispatchFilter(self, dispFilter_, dispAgent_, callback_=None):
        return True


class Idle(_XTask):
    """A running task that waits for its stop; its external queue makes it a framework task
    whose runnable sends."""

    def __init__(self):
        cfg = _XTaskConfig()
        cfg.runPhaseFrequencyMS, cfg.isExternalQueueEnabled = 1000, True
        super().__init__(cfg)
        self.running = threading.Event()

    def RunXTask(self):
        self.running.set()
        return True


class PyTask:
    """The Python equivalent of a state query: a flag read under a re-entrant lock."""

    __slots__ = ("_l", "_running")

    def __init__(self):
        self._l, self._running = threading.RLock(), True

    @property
    def isRunning(self):
        with self._l:
            return self._running


tmgrkit.make_manager(real_threads=True)
_CoreApiConnectorAP._APSetCoreApiConnector(Connector(), _PyRLock())
_AppTaskConn._SetPRFC(id(_AppTaskConn), _TaskBoardImpl)
setattr(rc._AbsRunnable, "_AbsRunnable__FwDispRbl", Dispatcher())
_task, _rcv = Idle(), Idle()
for _t in (_task, _rcv):
    assert _t.Start() and _t.running.wait(10)


@atexit.register
def _stop():
    for t in (_task, _rcv):
        t.Stop()
        t.Join(10.0)


_conn = _TaskManager._theTMgrImpl._GetTask(_task.taskUID)._utConn
_msg = _XMsgCoreImpl(1, _XMsgHeaderImpl(1, 1, _rcv.taskUID, _task.taskUID))
assert _msg.isValid and _AppTask._SendXMsg(_task, _msg) is True and _conn._SendXMsg(_msg) is True

row("_XTask.isRunning (running task) vs a property under RLock", "t.isRunning", "p.isRunning", t=_task, p=PyTask())
row("_AppTask._SendXMsg vs the connection's _SendXMsg", "send(t, m)", "csend(m)",
    send=_AppTask._SendXMsg, t=_task, m=_msg, csend=_conn._SendXMsg)
