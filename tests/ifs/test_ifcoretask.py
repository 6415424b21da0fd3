"""Framework task interface and the abstract framework task: neutral answers of the bare
interface, the parameter contract, and implementers reached from C++."""
import pytest

from redovurava._qrte._duv.fwssys.assys.ifs.ifcoretask import _ICoreTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskApiContextID, _ETaskXPhaseID
from rvtest import lc_probe

PROPS = {"isAborting": False, "dtaskName": None, "dtaskConditionID": None, "taskError": None,
         "sendOperator": None, "_isInvalid": True, "_isCoreThread": False, "_isAlive": False, "_hpKA": False,
         "_isAutoStartEnclHThrdEnabled": False, "_daprofile": None, "_xcard": None, "_dxUnit": None,
         "_tdMtx": None, "_tstMtx": None, "_xrNumber": -1, "_utConn": None, "_logPrefixCtr": None}
OPS = [("_GetTaskXPhase", (), {}), ("_GetTaskApiContext", (), {}), ("_GetLcCompID", (), {}),
       ("_ToString", (), {}), ("_IncEuRNumber", (), {}), ("_PropagateLcDelegate", (), {}),
       ("_PropagateLcDelegate", (), {"lcDelegate_": "d"}), ("_SelfCheckTask", (), {}),
       ("_SetGetTaskCondition", (1,), {}), ("_CheckSetTaskCondition", (1,), {"bSetOnly_": True}),
       ("_CheckNotifyLcFailure", (), {}), ("_HandleXcp", (), {"xcp_": "x"}), ("_StartTask", (), {}),
       ("_StartTask", (), {"semStart_": 1, "tskOpPCheck_": 2, "curTask_": 3}), ("_StopTask", (), {}),
       ("_StopTask", (True, 1, 2, 3), {}), ("_JoinTask", (), {}), ("_JoinTask", (), {"timeout_": 1.0})]


@pytest.mark.parametrize("name, value", list(PROPS.items()))
def test_bare_properties(name, value):
    assert getattr(_ICoreTask(), name) is value or getattr(_ICoreTask(), name) == value == -1


@pytest.mark.parametrize("name, args, kwargs", OPS)
def test_bare_operations_answer_none(name, args, kwargs):
    assert getattr(_ICoreTask(), name)(*args, **kwargs) is None


def test_dtask_is_the_object_and_no_instance_data():
    t = _ICoreTask()
    assert t._dTask is t
    with pytest.raises(AttributeError):
        t.x = 1


@pytest.mark.parametrize("name, args", [("_SetGetTaskCondition", ()), ("_CheckSetTaskCondition", ()),
                                        ("_HandleXcp", ()), ("_StopTask", (1, 2, 3, 4, 5))])
def test_argument_errors(name, args):
    with pytest.raises(TypeError):
        getattr(_ICoreTask(), name)(*args)


class Task(_AbsCoreTask):
    def __init__(self):
        super().__init__()
        self.calls = []

    @property
    def _isInvalid(self):
        return False

    def _ToString(self):
        return "Task"

    def _HandleXcp(self, xcp_, bCaughtByApiXtor_=True):
        return (xcp_, bCaughtByApiXtor_)

    def _StartTask(self, semStart_=None, tskOpPCheck_=None, curTask_=None):
        self.calls.append(("start", semStart_, tskOpPCheck_, curTask_))
        return True

    def _StopTask(self, bCancel_=False, semStop_=None, tskOpPCheck_=None, curTask_=None):
        self.calls.append(("stop", bCancel_, semStop_, tskOpPCheck_, curTask_))
        return True

    def _JoinTask(self, timeout_=None, tskOpPCheck_=None, curTask_=None):
        self.calls.append(("join", timeout_, tskOpPCheck_, curTask_))
        return True


def test_python_task_reached_from_cpp():
    t = Task()
    assert str(t) == "Task" and t._dTask is t and isinstance(t, _ICoreTask)
    assert lc_probe.handle_xcp(t, "x") == ("x", True)
    assert lc_probe.start_task(t) is True
    assert lc_probe.start_task(_AbsCoreTask()) is None


def test_public_forms_of_start_stop_join():
    t = Task()
    assert t.StartTask(curTask_=5) and t.StopTask(bCancel_=True) and t.JoinTask(timeout_=2)
    assert t.calls == [("start", None, None, 5), ("stop", True, None, None, None), ("join", 2, None, None)]
    bare = _AbsCoreTask()  # invalid: refused without calling the underscore forms
    assert (bare.StartTask(), bare.StopTask(), bare.JoinTask()) == (False, False, False)


def test_abstract_task_neutral_records():
    t = _AbsCoreTask()
    assert (t.taskEmblem, t.taskError, t._utConn, t.dHThrd, t.threadUID) == (None,) * 5
    assert t.isInLcCeaseMode is False and t.xrNumber == -1
    assert (t.taskXPhase, t.taskApiContext) == (_ETaskXPhaseID.eNA, _ETaskApiContextID.eDontCare)


def test_thread_uid_from_the_emblem():
    class Emblem:
        threadUID = 77

    t = Task()
    assert t.threadUID is None
    t._tskBadge = Emblem()
    assert t.threadUID == 77
