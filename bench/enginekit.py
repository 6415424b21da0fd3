"""What the engine benchmarks share: the operable lifecycle proxy of the tests' kit (framework
tasks and threads start only with one) and the Python side of the start-and-join figures. Import after benchkit,
which puts the built package tree on sys.path."""
import threading
import time

from lcproxykit import OperableProxy  # noqa: F401  (the tests' kit, on sys.path through benchkit)
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X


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


def start_join_each(tasks):
    """StartTask + Take + JoinTask of each framework task or thread in turn: the seconds per task
    (the caller cleans the tasks up)."""
    sems = [_BinarySemaphore() for _ in tasks]
    t0 = time.perf_counter()
    for t, s in zip(tasks, sems):
        t.StartTask(s)
        s.Take()
        t.JoinTask()
    return (time.perf_counter() - t0) / len(tasks)


class PyHandler:
    """The Python side of the error-evaluation rows: what a Python handler reads on the no-error
    path (its lock, emblem, state and errors)."""

    def __init__(self):
        self.lock, self.taskEmblem, self.isAborting, self.ownError = threading.RLock(), object(), False, None

    def proc_errors(self):
        with self.lock:
            if self.taskEmblem is None or self.isAborting:
                return X.eAbortOrFailed
            return X.eContinueOrOK if self.ownError is None else X.eStopOrNOK
