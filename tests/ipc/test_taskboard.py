"""Task-manager facade: the published singleton and the calls handed on unchanged."""
import pytest

from redovurava._qrte._duv.fwssys.assys.ifs.iftboardimpl import _ITMgrImpl
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from rvtest import ipc_probe

MOD = "redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard"


class Impl(_TaskManager, _ITMgrImpl):
    """A task-manager double: records each protected call with its arguments."""

    def __init__(self):
        _TaskManager.__init__(self)
        self.calls = []
        self.avail = True

    @property
    def _isTMgrAvailable(self):
        return self.avail

    def __getattribute__(self, name):
        if name.startswith("_") and name[1:2].isupper() and name != "_ToString":
            calls = object.__getattribute__(self, "calls")
            return lambda *a, **k: calls.append((name, a, k)) or ("ans", name)
        return object.__getattribute__(self, name)


def test_module_functions_read_the_class_member():
    assert _TaskManager.__module__ == MOD
    assert taskboard._TaskBoard() is None and taskboard._TTaskBoard() is None
    mgr = object()
    _TaskManager._theTMgrImpl = mgr
    try:
        assert taskboard._TaskBoard() is mgr and taskboard._TTaskBoard() is mgr
    finally:
        _TaskManager._theTMgrImpl = None
    assert taskboard._TaskBoard() is None
    ipc_probe.set_ttaskboard(mgr)
    try:
        assert _TaskManager._theTMgrImpl is mgr and taskboard._TTaskBoard() is mgr
    finally:
        ipc_probe.set_ttaskboard(None)
    assert _TaskManager._theTMgrImpl is None and taskboard._TTaskBoard() is None


def test_each_write_of_the_class_member_is_read_by_the_next_look_up(monkeypatch):
    """The published manager is read afresh from the class: an assignment on the class, a patch and
    its undo, the member removed, and a descriptor put in its place (its read answers) are each
    seen by the very next look-up."""
    a, b = object(), object()

    class View:
        def __get__(self, obj, cls=None):
            return b

    try:
        monkeypatch.setattr(_TaskManager, "_theTMgrImpl", a)
        assert taskboard._TTaskBoard() is a
        monkeypatch.undo()
        assert taskboard._TaskBoard() is None and _TaskManager.__dict__["_theTMgrImpl"] is None
        _TaskManager._theTMgrImpl = View()
        assert taskboard._TTaskBoard() is b and taskboard._TaskBoard() is b
        del _TaskManager._theTMgrImpl
        assert taskboard._TaskBoard() is None
    finally:
        _TaskManager._theTMgrImpl = None
    assert taskboard._TaskBoard() is None


N = None
CASES = [
    ("IsCurTask", (5,), {}, "_IsCurTask", (5,)),
    ("GetCurTaskEmblem", (), {}, "_GetCurTaskEmblem", ()),
    ("GetTask", (7,), {}, "_GetTask", (7, True)),
    ("GetTaskID", ("n",), {}, "_GetTaskID", ("n",)),
    ("GetTaskEmblem", (7,), {}, "_GetTaskEmblem", (7, True)),
    ("GetTaskError", (), {}, "_GetTaskError", (N,)),
    ("StartTask", (7,), {}, "_StartTask", (7, N)),
    ("StopTask", (7,), {}, "_StopTask", (7, False, True, N)),
    ("CancelTask", (7,), {}, "_StopTask", (7, True, True, N)),
    ("CancelTask", (7,), {"bRemoveTask_": False}, "_StopTask", (7, True, False, N)),
    ("JoinTask", (7, 1.5, "pc"), {}, "_JoinTask", (7, 1.5, "pc")),
    ("SelfCheckTask", (7,), {}, "_SelfCheckTask", (7,)),
    ("StartUTask", ("c",), {}, "_StartUTask", ("c", N)),
    ("StopUTask", ("c",), {}, "_StopUTask", ("c", False, True, N)),
    ("JoinUTask", ("c",), {}, "_JoinUTask", ("c", N, N)),
]


@pytest.mark.parametrize("op,args,kw,impl_op,impl_args", CASES)
def test_operations_hand_on_unchanged(op, args, kw, impl_op, impl_args):
    m = Impl()
    assert getattr(m, op)(*args, **kw) == ("ans", impl_op)
    assert m.calls == [(impl_op, impl_args, {})]


def test_create_operations_pass_every_argument_by_name():
    m = Impl()
    m.CreateTask()
    m.CreateThread(utaskConn_="conn")
    (_, _, k1), (_, _, k2) = m.calls
    assert k1 == dict(fwtPrf_=N, rbl_=N, taskName_=N, enclHThrd_=N, rmask_=N, delayedStartMS_=N, args_=N,
                      kwargs_=N, tpAttrs_=N, bStart_=False, tskOpPCheck_=N)
    assert k2 == dict(fwthrdPrf_=N, utConn_="conn", taskName_=N, enclHThrd_=N, bStart_=N, thrdTgtCIF_=N, args_=N,
                      kwargs_=N, tpAttrs_=N, tskOpPCheck_=N)


def test_availability_is_read_anew():
    m = Impl()
    assert m.isTMgrAvailable is True
    m.avail = False
    assert m.isTMgrAvailable is False
