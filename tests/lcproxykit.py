"""The operable lifecycle proxy that tests and benchmarks share: framework tasks and threads
start only under a proxy that answers operable. Importing the kit defines the class and does
nothing else; put the built package tree on sys.path first (the tests' conftest and
bench/benchkit do). Imported by its plain name (`from lcproxykit import OperableProxy`)."""
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcOperationModeID, _ILcDelegate


class OperableProxy(_ILcDelegate):
    """A lifecycle proxy in normal mode, operable, without failures. The operational states
    reported to it are recorded in `states` as (component id, start flag); a subclass changes
    whatever answer its test needs."""

    def __init__(self):
        super().__init__(1)
        self.states = []

    def _PxyIsLcDelegateModeNormal(self):
        return True

    def _PxyIsLcDelegateModeShutdown(self):
        return False

    def _PxyGetLcDelegateOperationMode(self):
        return _ELcOperationModeID.eLcNormal

    def _PxyIsLcOperable(self):
        return True

    def _PxyIsLcCoreOperable(self):
        return True

    def _PxyHasLcAnyFailureState(self):
        return False

    def _PxyHasLcCompAnyFailureState(self, lcCID_, atask_=None):
        return False

    def _PxyIsMainXTaskStopped(self):
        return False

    def _PxySetLcOperationalState(self, lcCID_, bStartStopFlag_, atask_=None):
        self.states.append((lcCID_, bStartStopFlag_))
        return True
