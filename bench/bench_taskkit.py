"""Thread identities and the auto-enclosed threads bag as C++ callers ask for them (the logging
asks per log line, the sync resources per lock take), against what Python code would ask:
each C++ figure is one call inside a loop of 1000 in C++; the per-call rows go through the
test-only probe module (its binding layer is part of those figures)."""
import os
import sys
import threading

from benchkit import PKG_ROOT, row

sys.path.insert(0, os.environ.get("RV_TEST_PKG_ROOT", os.path.join(os.path.dirname(PKG_ROOT), "testpkg")))
from rvtest import taskkit_probe as tp  # noqa: E402
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _AutoEnclosedThreadsBag as Bag  # noqa: E402
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit as K  # noqa: E402
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd  # noqa: E402

Bag._DepInjection(_EDepInjCmd.eInject)


class PyBag:
    """The bag as Python code would keep it: a list of thread objects under a re-entrant lock."""

    def __init__(self):
        self.lck, self.bag = threading.RLock(), None

    def is_processing(self, thrd=None):
        with self.lck:
            if self.bag is None:
                return False
            return (thrd or threading.current_thread()) in self.bag

    def add(self, thrd):
        with self.lck:
            if self.bag is None:
                self.bag = []
            if thrd not in self.bag:
                self.bag.append(thrd)


class Busy:
    """Another thread in both bags, so that the query looks at an entry."""

    def __init__(self):
        t = threading.Thread(target=threading.Event().wait, daemon=True)
        t.start()
        Bag._AddPyThread(t)
        self.py = PyBag()
        self.py.add(t)


busy = Busy()
names = dict(tp=tp, K=K, Bag=Bag, threading=threading, pb=busy.py, r=range(1000))

row("GetCurPyThreadUID, 1000 calls in C++", "tp.cur_uid_n(1000)",
    "for _ in r: id(threading.current_thread())", **names)
row("GetCurPyThreadRuntimeID, 1000 calls in C++", "tp.runtime_id_n(1000)",
    "for _ in r: threading.get_native_id()", **names)
row("_IsProcessingCurPyThread(), 1000 calls in C++", "tp.is_processing_n(1000)",
    "for _ in r: pb.is_processing()", **names)
row("GetCurPyThreadUID, one call via probe", "tp.cur_uid()", "id(threading.current_thread())", **names)
row("GetCurPyThreadRuntimeID, one call via probe", "tp.runtime_id()", "threading.get_native_id()", **names)
row("_IsProcessingCurPyThread(), one call via probe", "tp.is_processing()", "pb.is_processing()", **names)
row("_TaskKit.GetCurPyThreadUID() from Python", "K.GetCurPyThreadUID()", "id(threading.current_thread())", **names)
row("_IsProcessingCurPyThread() from Python", "Bag._IsProcessingCurPyThread()", "pb.is_processing()", **names)
