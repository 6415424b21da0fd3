"""Component interfaces: every member of each interface answers its neutral value on a bare
object, parameter names and defaults are the contract, C++ callers reach Python overrides,
and a class on several engine bases initialises each base once (cooperative constructors)."""
import inspect

import pytest

from redovurava._qrte._duv.fwssys.assys.ifs import ifcoreapiconn, ifdispenvoy, iftboardimpl, ifxprocapi, tiflcchief
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcXPhaseDriver
from redovurava._qrte._duv.fwssys.fwcore.types import basetypes2 as bt2
from rvtest import lc_probe

DA, TM, AC = ifdispenvoy._IDispAgent, iftboardimpl._ITMgrImpl, ifcoreapiconn._ICoreApiConn
XE, XC, PM, LM = ifxprocapi._IXProcEnvoy, ifxprocapi._IXProcConn, ifxprocapi._ISvcProcMgr, tiflcchief._TILcManager

# (interface, constructor arguments, member, call arguments or None for a property)
MEMBERS = [(DA, (), p, None) for p in ("_isOperating", "_isFwAgent", "_isXTaskAgent", "_agentTaskID", "_agentName")]
MEMBERS += [(DA, (), "_PushMessage", ("m", "d")), (DA, (), "_PushMessage", ("m", "d", 1, True, 2, 3))]
MEMBERS += [(TM, (), "_isTMgrAvailable", None)] + [(TM, (), n, a) for n, a in [
    ("_IsCurTask", (1,)), ("_CreateTask", ()), ("_CreateThread", ()), ("_GetCurTaskEmblem", ()), ("_GetTask", (1,)),
    ("_GetTaskID", ("t",)), ("_GetTaskEmblem", (1,)), ("_GetTaskError", ()), ("_StartTask", (1,)),
    ("_StopTask", (1,)), ("_JoinTask", (1,)), ("_SelfCheckTask", (1,)), ("_StartUTask", ("c",)),
    ("_StopUTask", ("c",)), ("_JoinUTask", ("c",))]]
MEMBERS += [(AC, (1,), n, a) for n, a in [
    ("_IsLcErrorFree", ()), ("_IsXTaskRunning", (1,)), ("_GetLcFailure", ()), ("_GetXTask", ()),
    ("_GetCurXTask", ()), ("_GetCurRcTask", ()), ("_StopFW", ()), ("_JoinFW", ()), ("_JoinTasks", ()),
    ("_JoinProcesses", ()), ("_TerminateProcesses", ()), ("_CleanUpByOwnerRequest", ())]]
MEMBERS += [(XE, (), p, None) for p in ("_isAttachedToFW", "_isStarted", "_isTerminated", "_xprocessPID",
                                        "_xprocessName", "_xprocessAliasName")]
MEMBERS += [(XE, (), "_OnPTerminated", (32, 0, None)), (XE, (), "_DetachFromFW", ()),
            (XC, (), "_xprocessAgent", None), (XC, (), "_ConfirmPUID", ()), (XC, (), "_CleanUp", ()),
            (PM, (), "_AddProcess", ("c", -5)), (PM, (), "_GetXProcesses", ()), (PM, (), "_GetXProcesses", ([1],))]
MEMBERS += [(LM, (1,), "_TIFOnLcFailure", (1, 2, 3, 4)), (LM, (1,), "_TIFOnLcShutdownRequest", (51,)),
            (LM, (1,), "_TIFFinalizeStopFW", (False,)), (LM, (1,), "_HMBS", (1, [])),
            (LM, (1,), "_HMBS", (1, [], "mxt"))]


@pytest.mark.parametrize("cls, ctor, name, args", MEMBERS)
def test_bare_interface_answers_none(cls, ctor, name, args):
    obj = cls(*ctor)
    assert (getattr(obj, name) if args is None else getattr(obj, name)(*args)) is None


# (interface, member, parameters with their defaults; inspect.Parameter.empty: required)
R = inspect.Parameter.empty
SIGNATURES = [
    (DA, "_PushMessage", [("msg_", R), ("msgDump_", R), ("pldDump_", None), ("bCustomPL_", None),
                          ("customDesCB_", None), ("callback_", None)]),
    (TM, "_CreateTask", [("fwtPrf_", None), ("rbl_", None), ("taskName_", None), ("enclHThrd_", None),
                         ("rmask_", None), ("delayedStartMS_", None), ("args_", None), ("kwargs_", None),
                         ("tpAttrs_", None), ("bStart_", False), ("tskOpPCheck_", None)]),
    (TM, "_CreateThread", [("fwthrdPrf_", None), ("utConn_", None), ("taskName_", None), ("enclHThrd_", None),
                           ("bStart_", None), ("thrdTgtCIF_", None), ("args_", None), ("kwargs_", None),
                           ("tpAttrs_", None), ("tskOpPCheck_", None)]),
    (TM, "_GetTask", [("taskID_", R), ("bDoWarn_", True)]),
    (TM, "_GetTaskEmblem", [("taskID_", R), ("bDoWarn_", True)]),
    (TM, "_GetTaskError", [("taskID_", None)]),
    (TM, "_StopTask", [("taskID_", R), ("bCancel_", False), ("bRemoveTask_", True), ("tskOpPCheck_", None)]),
    (TM, "_JoinTask", [("taskID_", R), ("timeout_", None), ("tskOpPCheck_", None)]),
    (TM, "_StopUTask", [("utConn_", R), ("bCancel_", False), ("bCleanupDriver_", True), ("tskOpPCheck_", None)]),
    (TM, "_JoinUTask", [("utConn_", R), ("timeout_", None), ("tskOpPCheck_", None)]),
    (AC, "_IsXTaskRunning", [("xtUID_", R)]),
    (AC, "_GetXTask", [("xtUID_", 0)]),
    (AC, "_GetCurXTask", [("bRcTask_", False)]),
    (AC, "_JoinTasks", [("tasks_", None), ("timeout_", None)]),
    (AC, "_JoinProcesses", [("procs_", None), ("timeout_", None)]),
    (AC, "_TerminateProcesses", [("procs_", None)]),
    (XE, "_OnPTerminated", [("tst_", R), ("xc_", R), ("sd_", R)]),
    (PM, "_AddProcess", [("xprocConn_", R), ("puid_", R)]),
    (PM, "_GetXProcesses", [("lstPIDs_", None)]),
    (LM, "_TIFOnLcFailure", [("failedCompID_", R), ("frcError_", R), ("atask_", R), ("bPrvRequestReply_", R)]),
    (LM, "_HMBS", [("ppass_", R), ("startOptions_", R), ("mainXT_", None)]),
]


@pytest.mark.parametrize("cls, name, params", SIGNATURES)
def test_parameters_are_the_contract(cls, name, params):
    """Each operation takes its parameters by keyword under these names, in this order and
    with these defaults."""
    doc = getattr(cls, name).__doc__.splitlines()[0]
    listed = [p.split(":")[0] + (" = " + p.split(" = ")[1] if " = " in p else "")
              for p in doc[doc.index("(") + 1:doc.rindex(")")].split(", ")[1:]]
    assert listed == [p if d is R else f"{p} = {d!r}" for p, d in params]
    seen = {}

    class Impl(cls):
        pass

    def record(self, **kw):
        seen.update(kw)
        return "ok"

    setattr(Impl, name, lambda self, *a, **kw: record(self, **dict(zip([p for p, _ in params], a)), **kw))
    required = {p: f"v{i}" for i, (p, d) in enumerate(params) if d is R}
    obj = Impl(*((7,) if issubclass(cls, bt2._ProtAbsSlotsObject) else ()))
    assert getattr(obj, name)(**required) == "ok"
    # the bare interface accepts the same keywords, all of them
    bare = cls(*((7,) if issubclass(cls, bt2._ProtAbsSlotsObject) else ()))
    assert getattr(bare, name)(**{p: (required.get(p, d)) for p, d in params}) is None
    with pytest.raises(TypeError):
        getattr(bare, name)(**required, unknown_=1)
    if required:
        with pytest.raises(TypeError):
            getattr(bare, name)()


def test_bases():
    assert DA.__bases__ == (bt2._AbsSlotsObject,) and AC.__bases__ == (bt2._ProtAbsSlotsObject,)
    assert LM.__bases__ == (_LcXPhaseDriver,) and _LcXPhaseDriver.__bases__ == (bt2._ProtAbsSlotsObject,)
    assert AC(3)._myPPass == 3 and LM(4)._myPPass == 4 and _LcXPhaseDriver(5)._myPPass == 5
    for cls in (TM, XE, XC, PM):
        with pytest.raises(AttributeError):
            cls().x = 1


def test_cpp_callers_reach_python_overrides():
    class Agent(DA):
        def _PushMessage(self, msg_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None, callback_=None):
            return (msg_, msgDump_, pldDump_, callback_)

    class Board(TM):
        def _StopTask(self, taskID_, bCancel_=False, bRemoveTask_=True, tskOpPCheck_=None):
            return (taskID_, bCancel_, bRemoveTask_)

    class Conn(AC):
        def _JoinTasks(self, tasks_=None, timeout_=None):
            return (0, None)

    class Envoy(XE):
        def _OnPTerminated(self, tst_, xc_, sd_):
            return (tst_, xc_, sd_)

    class XConn(XC):
        def _ConfirmPUID(self):
            return "confirmed"

    class Mgr(PM):
        def _AddProcess(self, xprocConn_, puid_):
            return puid_ < 0

    class Lc(LM):
        def _HMBS(self, ppass_, startOptions_, mainXT_=None):
            return ppass_ == self._myPPass

    assert lc_probe.push_message(Agent(), "m", b"d") == ("m", b"d", None, None)
    assert lc_probe.push_message(DA(), "m", b"d") is None
    assert lc_probe.stop_task(Board(), 9) == (9, False, True)
    assert lc_probe.join_tasks(Conn(1)) == (0, None) and lc_probe.join_tasks(AC(1)) is None
    assert lc_probe.on_terminated(Envoy(), 32, 0, "data") == (32, 0, "data")
    assert lc_probe.confirm_puid(XConn()) == "confirmed" and lc_probe.confirm_puid(XC()) is None
    assert lc_probe.add_process(Mgr(), XC(), -3) is True and lc_probe.add_process(PM(), XC(), -3) is None
    assert lc_probe.hmbs(Lc(6), 6, []) is True and lc_probe.hmbs(LM(6), 6, []) is None


def test_class_on_two_engine_bases_initialises_each_once():
    """A connector and lifecycle manager in one object, built as the lifecycle manager will be:
    its constructor calls both bases' constructors explicitly, each hands the pass on along the
    chain of bases, and the owner-protected root takes the first initialisation only."""
    events = []

    class Connector(AC):
        def __init__(self, ppass_):
            events.append("connector")
            AC.__init__(self, ppass_)

    class Manager(Connector, LM):
        def __init__(self, ppass_):
            Connector.__init__(self, ppass_)
            LM.__init__(self, ppass_)

        def _CleanUpByOwnerRequest(self):
            events.append("cleanup")
            AC._CleanUpByOwnerRequest(self)

    m = Manager(42)
    assert m._myPPass == 42 and events == ["connector"]
    m.CleanUp()  # the ban on plain clean-up holds
    m.CleanUpByOwnerRequest(41)
    assert m._myPPass == 42 and events == ["connector"]
    m.CleanUpByOwnerRequest(42)
    assert m._myPPass is None and events == ["connector", "cleanup"]
    assert lc_probe.hmbs(m, 1, []) is None and lc_probe.join_tasks(m) is None


def test_agent_and_connection_hand_on_without_arguments():
    order = []

    class Root(bt2._AbsSlotsObject):
        def __init__(self):
            order.append("root")
            super().__init__()

    class Agent(DA, Root):
        pass

    class Link(Root, XC):
        def __init__(self):
            Root.__init__(self)
            XC.__init__(self)

    Agent()
    Link()
    assert order == ["root", "root"]
    assert XC()._xprocessAgent is None and DA()._agentName is None
