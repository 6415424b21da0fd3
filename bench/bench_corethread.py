"""Framework thread against the host's threads: creation of a thread-target framework thread
(with its clean-up, apart) against threading.Thread(target), and StartTask + start wait +
JoinTask of such threads (made beforehand) against Thread.start + join. The target returns at
once; the threads run under an operable lifecycle proxy."""
import threading

from benchkit import figure, row
from enginekit import N, OperableProxy, best, nothing, py_start_join, start_join_each
from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread

PXY = OperableProxy()


def make_thread():
    t = _CoreThread._CreateThread(thrdTgtCIF_=_CoreCallable.CreateInstance(nothing))
    t._PcSetLcDelegate(PXY)
    return t


def make_and_drop():
    make_thread().CleanUp()


row("_CoreThread thread-target creation (and clean-up) vs threading.Thread(target)", "make_and_drop()",
    "threading.Thread(target=nothing)", make_and_drop=make_and_drop, threading=threading, nothing=nothing)


def ours_start_join():
    threads = [make_thread() for _ in range(N)]
    took = start_join_each(threads)
    for t in threads:
        t.CleanUp()
    return took


figure("_CoreThread thread target: StartTask + Take + JoinTask vs Thread.start + join", lambda: best(ours_start_join),
       lambda: best(py_start_join))
