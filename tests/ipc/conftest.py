"""Fixtures of the sync-resource tests: a fake task manager that knows the calling
thread's task, and the guard as the lifecycle's dependency injection creates it."""
import threading

import pytest

from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _ITTMgr
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import lockresb, lockresg
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from rvtest import ipc_probe


class FakeTask:
    def __init__(self, uid):
        self.dtaskUID = uid


class FakeTaskManager(_ITTMgr):
    """A task manager whose tasks are threads entered with `enter`."""

    def __init__(self):
        super().__init__()
        self.tasks = {}
        self.services_started = False

    def enter(self, uid):
        """Makes the calling thread the task `uid`."""
        self.tasks[threading.get_ident()] = FakeTask(uid)

    def _HMDivCH(self):
        return self.services_started

    def _GetCurTask(self, bAutoEncl_=False):
        return self.tasks.get(threading.get_ident())


@pytest.fixture
def tm():
    """An installed fake task manager (the error-report gate is open while it exists)."""
    mgr = FakeTaskManager()
    ipc_probe.set_ttaskboard(mgr)
    yield mgr
    ipc_probe.set_ttaskboard(None)


@pytest.fixture
def guard():
    """The live guard, created and removed as the IPC deputy does."""
    G = lockresg._LockResGuard
    assert G._GetInstance() is None
    assert G._DepInjection(_EDepInjCmd.eInject) is True
    yield G._GetInstance()
    assert G._DepInjection(_EDepInjCmd.eDeInject) is True
    assert G._GetInstance() is None


@pytest.fixture(autouse=True)
def guard_switch_on():
    yield
    lockresb._LockResourceBase._DepInjection(_EDepInjCmd.eDontCare, True)
