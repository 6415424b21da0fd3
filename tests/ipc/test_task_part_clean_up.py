"""The clean-up of a framework task's parts: each class's own _CleanUp runs in C++ under the
clean-up protocol, and a _CleanUp replaced on a subclass or on the class is called by name, once."""
from types import SimpleNamespace as NS

import pytest

from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethreadprf import _CoreThreadProfile
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskerror import _CoreTaskError
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskType
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn


def emblem(cls=_TaskEmblem):
    return cls(taskName_="tsk", taskID_=7, threadUID_=2, taskType_=_ETaskType.eCoreTask)


PARTS = {
    "callable": (_CoreCallable, lambda cls: cls(print)),
    "card": (_TaskXSheet, lambda cls: cls(runPhaseFreqMS_=1)),
    "condition": (_TaskCondition, lambda cls: cls(NS(), _Mutex())),
    "connection record": (_AppTaskConn._AppTaskConn__UTConnData, lambda cls: cls(_Mutex())),
    "emblem": (_TaskEmblem, emblem),
    "error": (_CoreTaskError, lambda cls: cls(_Mutex(), emblem())),
    "mutex": (_Mutex, lambda cls: cls()),
    "profile": (_CoreThreadProfile, lambda cls: cls(thrdTgtCIF_=_CoreCallable.CreateInstance(print))),
    "executor table": (_CoreThread._XTaskExecutorTable, lambda cls: cls({})),
    "refs": (_CoreThread._UTRefs, lambda cls: cls(NS(_utAgent=1))),
}


@pytest.mark.parametrize("road", ["own", "subclass", "patched class"])
@pytest.mark.parametrize("part", sorted(PARTS))
def test_part_clean_up_runs_its_classes_hook_once(monkeypatch, part, road):
    cls, make = PARTS[part]
    seen = []
    own = cls._CleanUp
    if road == "subclass":
        cls = type("Sub", (cls,), {"_CleanUp": lambda self: (seen.append(self), own(self))[1]})
    elif road == "patched class":
        monkeypatch.setattr(cls, "_CleanUp", lambda self: (seen.append(self), own(self))[1])
    obj = make(cls)
    assert obj._bCleanedUp is False
    obj.CleanUp()
    obj.CleanUp()  # a second clean-up does nothing
    assert obj._bCleanedUp is True
    assert seen == ([] if road == "own" else [obj])


@pytest.mark.parametrize("part", sorted(PARTS))
def test_hook_replaced_after_a_clean_up_in_cpp_is_called_by_name(monkeypatch, part):
    """A class whose own hook has just run in C++ is found again for the next object: a _CleanUp
    replaced on it meanwhile, or on a subclass, is the one called."""
    cls, make = PARTS[part]
    own, seen = cls._CleanUp, []
    first = make(cls)
    first.CleanUp()
    sub = type("Sub", (cls,), {"_CleanUp": lambda self: (seen.append(("sub", self)), own(self))[1]})
    by_sub = make(sub)
    by_sub.CleanUp()
    monkeypatch.setattr(cls, "_CleanUp", lambda self: (seen.append(("class", self)), own(self))[1])
    patched = make(cls)
    patched.CleanUp()
    monkeypatch.undo()
    again = make(cls)
    again.CleanUp()
    assert seen == [("sub", by_sub), ("class", patched)]
    assert all(o._bCleanedUp is True for o in (first, by_sub, patched, again))
