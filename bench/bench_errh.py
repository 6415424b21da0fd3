"""Process error handler: the evaluation after a callback (`_ProcErrors`) on its no-error path,
on a runnable set up by its framework task, against a Python function that takes a
threading.RLock and reads three attributes."""
import atexit

from benchkit import row
from enginekit import OperableProxy, PyHandler
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X


class Rbl(rc._AbsRunnable):
    def __init__(self):
        super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=0))

    def _RunExecutable(self):
        return X.eStopOrNOK


PXY = OperableProxy()
RBL = Rbl()
TASK = _CoreTask._CreateTask(rbl_=RBL)
TASK._PcSetLcDelegate(PXY)
RBL._PcSetLcDelegate(PXY)
atexit.register(TASK.CleanUp)


row("_ProcErrors, no error", "r._ProcErrors()", "p.proc_errors()", r=RBL, p=PyHandler())
