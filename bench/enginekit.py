"""What the engine benchmarks share: an operable lifecycle proxy (framework tasks and threads
start only with one). Import after benchkit, which puts the built package tree on sys.path."""
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcOperationModeID, _ILcDelegate


class OperableProxy(_ILcDelegate):
    """A lifecycle proxy in normal mode, operable, without failures."""

    def __init__(self):
        super().__init__(1)

    def _PxyIsLcDelegateModeShutdown(self):
        return False

    def _PxyGetLcDelegateOperationMode(self):
        return _ELcOperationModeID.eLcNormal

    def _PxyIsLcOperable(self):
        return True

    def _PxyHasLcAnyFailureState(self):
        return False

    def _PxyHasLcCompAnyFailureState(self, lcCID_, atask_=None):
        return False

    def _PxyIsMainXTaskStopped(self):
        return False

    def _PxySetLcOperationalState(self, lcCID_, bStartStopFlag_, atask_=None):
        return True
