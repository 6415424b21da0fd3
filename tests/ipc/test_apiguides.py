"""Task utilities: the API guides of application tasks and runnables."""
import enum
from types import SimpleNamespace as NS

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X

UT, RT = tk._EUTaskApiFuncTag, tk._ERblApiFuncTag
UG, RG = tk._UTaskApiGuide, tk._ARblApiGuide


class PubCmd(enum.IntEnum):
    """Stands for the public command id that applications return."""
    eAbort = -1
    eStop = 1
    eContinue = 2
    eOther = 3


def fwthread(task):
    """A framework thread whose connection leads to the application task `task`."""
    return NS(_utConn=NS(_utAgent=NS(_xtInst=task)))


class Task:
    def RunXTask(self):
        return True


class FullTask(Task):
    def SetUpXTask(self):
        pass

    def TearDownXTask(self):
        pass


# --- application-task guide -------------------------------------------------------------


@pytest.mark.parametrize("task, excl, mask, setup, teardown", [
    (FullTask(), None, 7, True, True),
    (FullTask(), UT.eNone, 7, True, True),
    (FullTask(), UT.eXFTSetUpXTask, 5, False, True),
    (FullTask(), UT.eXFTSetUpXTask | UT.eXFTTearDownXTask, 1, False, False),
    (Task(), None, 1, False, False),
    (NS(RunXTask=42, SetUpXTask=None), None, 1, False, False),  # not callable counts, None does not
])
def test_utask_guide_provision(task, excl, mask, setup, teardown, reports):
    thr = fwthread(task)
    g = UG(thr, excl)
    assert g.apiMask == mask and isinstance(g.apiMask, UT)
    assert g.exclApiMask is excl and g._coreThread is thr
    assert (g.isProvidingSetUpXTask, g.isProvidingTearDownXTask) == (setup, teardown)
    assert g.runXTask == task.RunXTask
    assert (g.setUpXTask is not None, g.tearDownXTask is not None) == (setup, teardown)
    assert g._IsProvidingApiFunction(UT.eXFTSetUpXTask) is setup
    assert g._xcmdReturn is None
    assert reports.codes() == []


@pytest.mark.parametrize("thread, excl, err", [
    (None, None, "VFE_00245"),
    (fwthread(Task()), 1, "VFE_00247"),
    (fwthread(Task()), UT.eXFTRunXTask, "VFE_00249"),
    (fwthread(NS(SetUpXTask=print)), None, "VFE_00249"),
    (fwthread(NS(RunXTask=None)), None, "VFE_00249"),
    (NS(_utConn=None), None, "VFE_00249"),
    (NS(_utConn=NS(_utAgent=None)), None, "VFE_00249"),
    (NS(), None, "VFE_00249"),
])
def test_utask_guide_failures(thread, excl, err, reports):
    g = UG(thread, excl)
    assert reports.codes() == [code(err)]
    assert (g.apiMask, g.exclApiMask, g._coreThread, g._xcmdReturn, g.runXTask, g.setUpXTask, g.tearDownXTask) == (
        None,) * 7
    assert g.isProvidingSetUpXTask is False and g._ToString() is None and g.ToString() == ""


@pytest.mark.parametrize("value, recorded", [
    (True, X.eContinueOrOK), (False, X.eStopOrNOK), (None, X.eAbortOrFailed), (2, X.eAbortOrFailed),
    (PubCmd.eContinue, X.eContinueOrOK), (PubCmd.eStop, X.eStopOrNOK), (PubCmd.eOther, X.eAbortOrFailed),
    (X.eCancelOrNOK, X.eCancelOrNOK), ("text", X.eAbortOrFailed),
])
@pytest.mark.parametrize("guide", ["utask", "rbl", "cleaned"])
def test_returned_command(guide, value, recorded):
    g = UG(fwthread(Task()), None) if guide == "utask" else RG(NS(), None)
    if guide == "cleaned":
        g.CleanUp()
    assert g._SetGetReturnedExecCmd(value) is recorded and g._xcmdReturn is recorded
    assert g._SetGetReturnedExecCmd(value, bApplyConvertBefore_=False) is value and g._xcmdReturn is value


@pytest.mark.parametrize("guide", ["utask", "rbl"])
def test_returned_command_is_converted_by_a_replaced_conversion(guide, monkeypatch):
    """The command class's ConvertFrom, replaced, converts what a guide records."""
    g = UG(fwthread(Task()), None) if guide == "utask" else RG(NS(), None)
    monkeypatch.setattr(X, "ConvertFrom", staticmethod(lambda xcmd_: X.eCancelOrNOK))
    assert g._SetGetReturnedExecCmd(True) is X.eCancelOrNOK and g._xcmdReturn is X.eCancelOrNOK
    monkeypatch.undo()
    assert g._SetGetReturnedExecCmd(True) is X.eContinueOrOK


def test_utask_guide_text_and_clean_up(reports):
    g = UG(fwthread(FullTask()), UT.eNone)
    assert g.ToString() == "_UTaskApiGuide: API mask API mask(0x7)\n\tRunXTask\n\tSetUpXTask\n\tTearDownXTask"
    assert g.ToString(False) == g.ToString() + "\n\texcluded API mask(0x0)"
    g2 = UG(fwthread(FullTask()), UT.eXFTTearDownXTask)
    assert g2.ToString(False).endswith("API mask(0x3)\n\tRunXTask\n\tSetUpXTask\n\texcluded API mask(0x4)\n\tTearDownXTask")
    assert UG(fwthread(FullTask()), None).ToString(False) == UG(fwthread(FullTask()), None).ToString()
    # a value of another type for the tag test is reported while the mask lives
    assert g._IsProvidingApiFunction(1) is False
    assert reports.codes() == [code("FE_00424")]
    g.CleanUp()
    assert g._IsProvidingApiFunction(1) is False and reports.codes() == []
    assert (g.apiMask, g.exclApiMask, g._coreThread, g.runXTask) == (None,) * 4
    assert not g.isProvidingSetUpXTask and g._ToString() is None
    g._CleanUp()  # again: no failure


def test_utask_guide_callback_setters_are_unchecked():
    g = UG(fwthread(Task()), None)
    g.setUpXTask = 5
    assert g.setUpXTask == 5 and not g.isProvidingSetUpXTask and g.apiMask == 1


# --- runnable guide ---------------------------------------------------------------------

SLOTS = {"_RunExecutable": "runExecutable", "_SetUpExecutable": "setUpRunnable",
         "_TearDownExecutable": "tearDownRunnable", "_ProcessInternalMsg": "procInternalMsg",
         "_ProcessExternalMsg": "procExternalMsg", "_ProcessInternalQueue": "procInternalQueue",
         "_ProcessExternalQueue": "procExternalQueue", "_OnTimeoutExpired": "onTimeoutExpired",
         "_OnRunProgressNotification": "onRunProgressNotification", "_PrepareCeasing": "prepareCeasing",
         "_RunCeaseIteration": "runCeaseIteration", "_ProcFwcErrorHandlerCallback": "procFwcErrorHandlerCallback"}
QUERIES = ["_isProvidingRunExecutable", "_isProvidingSetUpRunnable", "_isProvidingTearDownRunnable",
           "_isProvidingProcessInternalMsg", "_isProvidingProcessExternalMsg", "_isProvidingProcessInternalQueue",
           "_isProvidingProcessExternalQueue", "_isProvidingOnTimeoutExpired", "_isProvidingOnRunProgressNotification",
           "_isProvidingPrepareCeasing", "_isProvidingRunCeaseIteration", "_isProvidingProcFwcErrorHandlerCallback"]


class Runnable:
    """A runnable that records which members the guide asked for."""

    def __init__(self, **members):
        self.asked = []
        self.members = members

    def __getattr__(self, name):
        if name in ("asked", "members"):
            raise AttributeError(name)
        self.asked.append(name)
        if name in self.members:
            return self.members[name]
        raise AttributeError(name)


def full_runnable():
    return Runnable(**{name: (lambda: None) for name in SLOTS})


@pytest.mark.parametrize("members, excl, mask", [
    ({}, None, 0),
    ({"_ProcessExternalMsg": None}, None, 0),
    ({"_OnTimeoutExpired": 7}, None, 0x80),  # not callable still counts
    ("all", None, 0xFFF),
    ("all", RT.eNone, 0xFFF),
    ("all", RT.eRFTRunExecutable | RT.eRFTPrepareCeasing, 0xFFF & ~0x201),
])
def test_rbl_guide_provision(members, excl, mask, reports):
    rbl = full_runnable() if members == "all" else Runnable(**members)
    g = RG(rbl, excl)
    assert g.apiMask == mask and isinstance(g.apiMask, RT) and g.exclApiMask is excl and g._runnable is rbl
    assert g.apiMask is RT(mask)  # the member the enumeration keeps for that value
    for i, (name, slot) in enumerate(SLOTS.items()):
        provided = bool(mask & (1 << i))
        assert (getattr(g, slot) is not None) == provided
        if provided:
            assert getattr(g, slot) is rbl.members[name]
        assert getattr(g, QUERIES[i]) is provided
        assert g._IsProvidingApiFunction(RT(1 << i)) is provided
    if excl:
        assert "_RunExecutable" not in rbl.asked and "_PrepareCeasing" not in rbl.asked
    assert g.getRunLoopCycleTimeout is None and g.procFwcTENotification is None
    assert reports.codes() == []


def test_rbl_guide_function_test_of_another_kind(reports):
    # A tag of another enumeration goes through the tag class's own test, which refuses it.
    g = RG(full_runnable(), None)
    assert g._IsProvidingApiFunction(UT.eXFTRunXTask) is False
    assert reports.codes() == [-10424]


@pytest.mark.parametrize("excl, err", [(1, "VFE_00148"), (UT.eXFTRunXTask, "VFE_00148")])
def test_rbl_guide_refused_exclusion(excl, err, reports):
    g = RG(full_runnable(), excl)
    assert reports.codes() == [code(err)]
    assert g.apiMask is None and g.exclApiMask is None and g._runnable is None and g.runExecutable is None
    assert not g._isProvidingRunExecutable and g._ToString() is None


def test_rbl_guide_lookup_errors_reach_the_caller():
    class Broken:
        @property
        def _SetUpExecutable(self):
            raise RuntimeError("broken")

        @property
        def _TearDownExecutable(self):
            raise AttributeError("missing")

    with pytest.raises(RuntimeError, match="broken"):
        RG(Broken(), None)

    class OnlyMissing(Broken):
        _SetUpExecutable = None
    assert RG(OnlyMissing(), None).apiMask == 0  # an AttributeError is a missing member


def test_rbl_guide_inherited_members_count():
    class Base:
        def _RunExecutable(self):
            pass

    class Svc(Base):
        def _PrepareCeasing(self):
            pass
    g = RG(Svc(), None)
    assert g.apiMask == RT.eRFTRunExecutable | RT.eRFTPrepareCeasing


def test_rbl_guide_setters_leave_the_mask():
    g = RG(Runnable(_SetUpExecutable=print), None)
    g.runExecutable = len
    g.getRunLoopCycleTimeout = 5
    g.setUpRunnable = None
    assert (g.runExecutable, g.getRunLoopCycleTimeout, g.setUpRunnable) == (len, 5, None)
    assert g.apiMask == RT.eRFTSetUpExecutable and not g._isProvidingRunExecutable and g._isProvidingSetUpRunnable


def test_rbl_guide_text_forms_and_clean_up(reports):
    g = RG(Runnable(_RunExecutable=print, _SetUpExecutable=print), None)
    assert g._ToString() == "_ARblApiGuide: API mask API mask(0x3)\n\t_RunExecutable\n\t_SetUpExecutable"
    assert g._ToString(False) == g._ToString()
    e = RG(Runnable(), RT.eNone)
    assert e._ToString() == "_ARblApiGuide: API mask API mask(0x0)"
    assert e._ToString(bCompact_=False) == e._ToString() + "\n\texcluded API mask(0x0)"
    assert g._IsProvidingApiFunction(UT.eXFTRunXTask) is False and reports.codes() == [code("FE_00424")]
    g.CleanUp()
    assert g._IsProvidingApiFunction(UT.eXFTRunXTask) is False and reports.codes() == []
    assert (g.apiMask, g.exclApiMask, g._xcmdReturn, g._runnable, g.runExecutable, g.setUpRunnable) == (None,) * 6
    assert not any(getattr(g, q) for q in QUERIES) and g.ToString() == ""
    g._CleanUp()
