"""Task-manager facade: none until a task manager is installed."""
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard
from rvtest import ipc_probe


def test_no_task_manager_until_one_is_installed():
    assert taskboard._TTaskBoard() is None
    mgr = object()
    ipc_probe.set_ttaskboard(mgr)
    try:
        assert taskboard._TTaskBoard() is mgr
    finally:
        ipc_probe.set_ttaskboard(None)
    assert taskboard._TTaskBoard() is None
