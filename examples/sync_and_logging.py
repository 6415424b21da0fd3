"""Sync resources, task utilities and logging: threads share a mutex and a semaphore, the
task utilities start, name and join them, and the logging interface reports the outcome."""
import threading

from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex, _Semaphore
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit
from redovurava._qrte._duv.fwssys.fwcore.logging import logfront
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogLevel, _LogConfig
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AtomicInteger

mutex = _Mutex()
ready = _Semaphore(0)
count = _AtomicInteger(0)
shared = []


def worker(n):
    for i in range(1000):
        with mutex:
            shared.append(n)
        count.Increment()
    ready.Give()


threads = [threading.Thread(target=worker, args=(n,), name=f"worker-{n}") for n in range(4)]
for t in threads:
    t.start()
for _ in threads:
    ready.Take()
for t in threads:
    _TaskKit.JoinPyThread(t)
print("appended under mutex:", len(shared), " counted atomically:", count.value)
print("next task id        :", _TaskKit.GetNextTaskID(False))
# The shared logging configuration: framework lines down to info, outside release mode.
_LogConfig(eLogLevel_=_ELogLevel.eInfo, bRelMode_=False)
logfront._LogInfo("workers joined, shared list complete")
logfront._LogWarning("a warning line of the vanilla console path")
