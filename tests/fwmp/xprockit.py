"""Stand-ins around the child-process connection and the targets its children run: a process
agent that records its end reports, a process manager that accepts a connection as the
service does (proxy in normal mode, uid confirmed), a platform process that only pretends
(aliveness, exit code, close, pid, name), and application targets for real children.
Imported by tests and by the fresh interpreters and spawned children of the process tests."""
import multiprocessing
import os
import signal
import sys

from redovurava._qrte._duv.fwssys.assys.ifs.ifxprocapi import _ISvcProcMgr, _IXProcEnvoy
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcOperationModeID, _ILcDelegate
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault import _PxsTSException


class Proxy(_ILcDelegate):
    """A lifecycle proxy that answers normal mode (or not)."""

    def __init__(self, normal=True):
        super().__init__(1)
        self.normal = normal

    def _PxyIsLcDelegateModeNormal(self):
        return self.normal

    def _PxyIsLcDelegateModeShutdown(self):
        return False

    def _PxyGetLcDelegateOperationMode(self):
        return _ELcOperationModeID.eLcNormal if self.normal else _ELcOperationModeID.eLcShutdown


class ProcMgr(_ISvcProcMgr):
    """Accepts (or refuses) each connection as the process-manager service does."""

    def __init__(self, accept=True, proxy=None):
        super().__init__()
        self.accept, self.proxy, self.added = accept, proxy or Proxy(), []

    def _AddProcess(self, xprocConn_, puid_):
        self.added.append((xprocConn_, puid_))
        if not self.accept:
            return False
        xprocConn_._PcSetLcDelegate(self.proxy)
        xprocConn_._ConfirmPUID()
        return True


class Agent(_IXProcEnvoy):
    """Records the end reports of its connection."""

    def __init__(self):
        super().__init__()
        self.ended = []

    def _OnPTerminated(self, tst_, xc_, sd_):
        self.ended.append((tst_, xc_, sd_))


class FakeProcess(multiprocessing.Process):
    """A platform process that is never started: tests set what it reports."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.alive, self.code, self.closed, self.fake_pid = False, None, 0, 4242

    def is_alive(self):
        return self.alive

    @property
    def exitcode(self):
        return None if self.alive else self.code

    def close(self):
        self.closed += 1

    @property
    def pid(self):
        return self.fake_pid


class SpawnedProcess(multiprocessing.Process):
    """A platform process spawned whatever the start method of the process (for real children
    of a process that runs threads). A test may set `looked_at`: called with the process at each
    liveness look, it answers the look itself or, with None, leaves it to the platform."""

    looked_at = None

    @staticmethod
    def _Popen(process_obj):
        return multiprocessing.get_context("spawn").Process._Popen(process_obj)

    def is_alive(self):
        look = SpawnedProcess.looked_at
        answer = None if look is None else look(self)
        return super().is_alive() if answer is None else answer


# --- targets of real children ---------------------------------------------------------------

def give(value):
    return value


def give_ts():
    return _PxsTSException(msg_="made by the target", code_=1)


def raise_exit(code):
    sys.exit(code)


def raise_ts():
    raise _PxsTSException(msg_="raised by the target", code_=1)


def raise_value_error():
    raise ValueError("target failed")


def raise_kbi():
    raise KeyboardInterrupt()


def give_unpicklable():
    return lambda: None


def sleep_long():
    import time

    time.sleep(60)


def kill_self():
    os.kill(os.getpid(), signal.SIGTERM)


def sleep_then_give(seconds, value):
    import time

    time.sleep(seconds)
    return value
