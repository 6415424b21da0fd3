"""Task-side interfaces: stubs that answer None, the parameter contract, no instance data,
and implementers in Python and in C++ beside other engine bases."""
import inspect

import pytest

import quarvex
from redovurava._qrte._duv.fwssys.assys.ifs import ifxtaskapi as api
from rvtest import ipc_probe

DC = quarvex.EXmsgPredefinedID.DontCare


def test_module_defines_exactly_the_seven_interfaces():
    classes = [n for n, v in vars(api).items() if inspect.isclass(v)]
    assert classes == ["_ITaskConfig", "_IXUnit", "_IAppTask", "_IXTask", "_IUTAgent", "_IUTaskConn", "_ITTMgr"]
    assert api._IAppTask.__bases__ == (api._IXUnit,)
    assert api._IXTask.__bases__ == (quarvex.ITask,)
    assert api._IUTAgent.__bases__ == (api._IXTask,)


CALLS = [
    (api._ITaskConfig, "ToString", (), {}),
    (api._ITaskConfig, "CloneProfile", (), {}),
    (api._ITaskConfig, "_AssignProfile", (), {"rhs_": 1}),
    (api._IXUnit, "_Start", (1, 2), {"x": 3}),
    (api._IXUnit, "_Stop", (), {}),
    (api._IXUnit, "_Join", (), {}),
    (api._IXUnit, "_ToString", (), {"any": 1}),
    (api._IAppTask, "_GetTaskOwnedData", (), {}),
    (api._IAppTask, "_SetTaskOwnedData", (b"d",), {}),
    (api._IAppTask, "_SetTaskError", (True, "msg"), {}),
    (api._IXTask, "SendMessage", ("rx",), {}),
    (api._IXTask, "BroadcastMessage", (5,), {}),
    (api._IXTask, "SelfCheckSleep", (), {}),
    (api._IUTaskConn, "_PcSetLcDelegate", ("pxy",), {}),
    (api._IUTaskConn, "CleanUp", (), {}),
    (api._ITTMgr, "_GetCurTask", (), {}),
    (api._ITTMgr, "_GetXTasks", (), {}),
    (api._ITTMgr, "_StopAllTasks", (), {}),
    (api._ITTMgr, "_AddTaskEntry", ("t",), {}),
    (api._ITTMgr, "_DetachTask", (), {"taskInst_": "t"}),
]


@pytest.mark.parametrize("cls, name, args, kwargs", CALLS)
def test_stub_answers_none(cls, name, args, kwargs):
    assert getattr(cls(), name)(*args, **kwargs) is None


@pytest.mark.parametrize("cls, name, args", [
    (api._ITaskConfig, "_AssignProfile", ()),
    (api._IAppTask, "_TriggerQueueProcessing", ()),
    (api._IXTask, "SendMessage", ()),
    (api._IXTask, "BroadcastMessage", ()),
    (api._ITTMgr, "_AddTaskEntry", ()),
    (api._ITTMgr, "_GetCurTask", (1, 2)),
    (api._IXUnit, "_SelfCheck", (1,)),
])
def test_wrong_argument_count_is_refused(cls, name, args):
    with pytest.raises(TypeError):
        getattr(cls(), name)(*args)


@pytest.mark.parametrize("cls", [api._ITaskConfig, api._IXUnit, api._IAppTask, api._IXTask, api._IUTAgent,
                                 api._IUTaskConn, api._ITTMgr])
def test_no_instance_data_and_no_constructor_arguments(cls):
    obj = cls()
    with pytest.raises(AttributeError):
        obj.someName = 1
    with pytest.raises(TypeError):
        cls(1)


def test_defaults_are_the_contract():
    sig = lambda f: {p: d for p, d in zip(*_names_and_defaults(f))}  # noqa: E731
    assert sig(api._IXTask.SendMessage) == {"msgLabelID_": DC, "msgClusterID_": DC, "msgPayload_": None}
    assert sig(api._IXTask.BroadcastMessage) == {"msgClusterID_": DC, "msgPayload_": None}
    assert sig(api._IXUnit._Stop) == {"bCancel_": False, "bCleanupDriver_": True}
    assert sig(api._ITTMgr._GetXTasks) == {"bRunningOnly_": True, "bJoinableOnly_": True, "bUID_": True,
                                           "lstUIDs_": None}
    assert sig(api._IAppTask._SetTaskError) == {"errCode_": None}


def _names_and_defaults(f):
    """Names and default texts of the defaulted parameters, read from the bound signature."""
    text = f.__doc__.splitlines()[0]
    params = text[text.index("(") + 1: text.rindex(")")].split(", ")[1:]
    names, defaults = [], []
    env = {"None": None, "True": True, "False": False}
    for p in params:
        if " = " in p:
            name, default = p.split(" = ")
            names.append(name.split(":")[0])
            defaults.append(DC if "DontCare" in default else env[default])
    return names, defaults


@pytest.mark.parametrize("name", ["isPrivilegedTask", "isSyncTask", "aliasName", "isSetupPhaseEnabled",
                                  "isTeardownPhaseEnabled", "isExternalQueueEnabled", "isExternalQueueBlocking",
                                  "runPhaseFrequencyMS", "runPhaseMaxProcessingTimeMS"])
def test_task_config_setters_accept_and_change_nothing(name):
    cfg = api._ITaskConfig()
    setattr(cfg, name, 5)
    assert getattr(cfg, name) is None


@pytest.mark.parametrize("cls, name", [
    (api._ITaskConfig, "isValid"), (api._ITaskConfig, "isSingleCycleRunPhase"), (api._ITaskConfig, "ToString"),
    (api._IXUnit, "_isStarted"), (api._IUTAgent, "_xUnit"), (api._IUTAgent, "taskConfig"),
    (api._IUTaskConn, "_utAgent"),
])
def test_read_only_members_refuse_assignment(cls, name):
    with pytest.raises(AttributeError):
        setattr(cls(), name, 1)


def test_agent_utask_setter_ignores_value():
    agent = api._IUTAgent()
    agent._uTask = "x"
    assert agent._uTask is None


@pytest.mark.parametrize("cls", [api._ITaskConfig, api._IXUnit, api._IAppTask, api._IUTaskConn])
def test_text_form_of_a_bare_interface_fails(cls):
    with pytest.raises(TypeError):
        str(cls())


def test_unit_text_form_is_its_own_to_string():
    class Unit(api._IAppTask):
        def _ToString(self, *args, **kwargs):
            return f"unit{args}{kwargs}"

    assert str(Unit()) == "unit(){}"


def test_python_task_class_implements_the_task_interface():
    class XTask(api._IXTask):
        __slots__ = ()

        def SendMessage(self, rxTask_, msgLabelID_=DC, msgClusterID_=DC, msgPayload_=None):
            return ("sent", rxTask_, msgLabelID_)

        @property
        def isMainTask(self):
            return True

    task = XTask()
    assert isinstance(task, quarvex.ITask) and task.isMainTask is True
    assert ipc_probe.send(task, "rx") == ("sent", "rx", None)  # reached from C++
    assert ipc_probe.send(api._IXTask(), "rx") is None


def test_python_overrides_reach_cpp_callers():
    class Mgr(api._ITTMgr):
        def _GetCurTask(self, bAutoEncl_=False):
            return ("task", bAutoEncl_)

    class Unit(api._IXUnit):
        def _Start(self, *args, **kwargs):
            return args, kwargs

    assert ipc_probe.cur_task(Mgr()) == ("task", False)
    assert ipc_probe.cur_task(api._ITTMgr()) is None
    assert ipc_probe.start(Unit(), 1, k=2) == ((1,), {"k": 2})


def test_engine_class_with_the_root_before_the_interface():
    conn = ipc_probe.Conn()
    assert isinstance(conn, api._IUTaskConn)
    assert str(conn) == "a connection"  # the root's string form, not the stub's None
    conn.CleanUp()
    conn.CleanUp()
    assert conn.cleanups == 1  # the root's clean-up protocol runs the hook once
    assert ipc_probe.update_utd(conn, "t") == "t" and conn._UpdateUTD("u") == "u"
    assert conn._isUTConnected is None
