"""What the engine benchmarks share: an operable lifecycle proxy (framework tasks and threads
start only with one) and the Python side of the start-and-join figures. Import after benchkit,
which puts the built package tree on sys.path."""
import threading
import time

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


ROUNDS, N = 3, 200  # a start-and-join figure is the best of ROUNDS rounds of N threads each


def nothing():
    pass


def best(measure):
    return min(measure() for _ in range(ROUNDS))


def py_start_join():
    """threading.Thread start + join of a target that returns at once, per thread."""
    threads = [threading.Thread(target=nothing) for _ in range(N)]
    t0 = time.perf_counter()
    for th in threads:
        th.start()
        th.join()
    return (time.perf_counter() - t0) / N
