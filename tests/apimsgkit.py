"""API messages for the tests of the send paths: one of the engine's class (read in C++) or of a
Python subclass (read by name), external or internal, with a header built under a task-manager
double in which every task exists with both queues. Imported by its plain name
(`import apimsgkit`); put the built package tree on sys.path first (the tests' conftest does)."""
from types import SimpleNamespace as NS

from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl import _XMsgCoreImpl
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl


class Sub(_XMsgCoreImpl):
    pass


class Cards:
    """A task-manager double for the API header: every task exists with both queues."""

    def GetCurTaskEmblem(self):
        return NS(isValid=True, dtaskUID=1002, isSupportingInternalQueue=True, isSupportingExternalQueue=True)

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return NS(isValid=True, dtaskUID=int(taskID_), isSupportingInternalQueue=True,
                  isSupportingExternalQueue=True)


def message(monkeypatch, cls=_XMsgCoreImpl, internal=False):
    """An API message of class `cls` from task 1002, internal (to itself) or to task 1003."""
    from quarvex import EXmsgPredefinedID
    min_id = int(EXmsgPredefinedID.MinUserDefinedID)
    with monkeypatch.context() as mp:
        mp.setattr(_TaskManager, "_theTMgrImpl", Cards())
        hdr = _XMsgHeaderImpl(min_id, min_id, 1002 if internal else 1003, 1002, bInternal_=internal)
    return cls(7, hdr)
