"""Shutdown requests, operation-mode bits and the proxy records."""
import threading

import pytest

from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskXPhaseID
from redovurava._qrte._duv.fwssys.fwcore.lc import lcdelegatedefines as D
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcOperationModeID as M
from rvtest import lc_probe

R, B = D._ELcSDRequest, D._ELcOpModeBitFlag


def test_shutdown_requests():
    assert [(m.name, m.value) for m in R] == [("eRLcFailure", 40), ("eRPreShutdown", 51), ("eRShutdown", 52)]
    assert [(m.isFailureHandling, m.isPreShutdown, m.isShutdown) for m in R] == [
        (True, False, False), (False, True, False), (False, False, True)]
    assert R.eRPreShutdown.compactName == "RPreShutdown"


# mask value: (operation mode, shutdown request)
CONVERSIONS = {0: (M.eIdle, None), 1: (M.eLcNormal, None), 2: (M.eLcPreShutdown, R.eRPreShutdown),
               4: (M.eLcShutdown, R.eRShutdown), 3: (M.eIdle, None), 6: (M.eIdle, None), 7: (M.eIdle, None)}


@pytest.mark.parametrize("value", list(CONVERSIONS))
def test_mask_conversions_and_tests(value):
    mask = B(value)
    assert (mask._toLcOperationModeID, mask._toLcShutdownRequest) == CONVERSIONS[value]
    assert (B.IsNormal(mask), B.IsPreShutdown(mask), B.IsShutdown(mask)) == (
        bool(value & 1), bool(value & 2), bool(value & 4))
    assert B.IsBitFlagSet(mask, B.ebfIdle) is False


def test_mask_operations():
    assert [(n, int(m)) for n, m in B.__members__.items()] == [
        ("ebfIdle", 0), ("ebfLcNormal", 1), ("ebfLcPreShutdown", 2), ("ebfLcShutdown", 4)]
    assert B.DefaultMask() is B.ebfIdle
    mask = B.ebfLcNormal
    both = B.AddBitFlag(mask, B.ebfLcPreShutdown)
    assert both == 3 and mask is B.ebfLcNormal
    assert B.RemoveBitFlag(both, B.ebfLcNormal) is B.ebfLcPreShutdown
    assert B.RemoveBitFlag(mask, B.ebfLcShutdown) is B.ebfLcNormal
    assert B.ebfLcPreShutdown.compactName == "LcPreShutdown" and B.ebfIdle.compactName == "Idle"


def test_mask_type_mismatch_is_reported(reports):
    assert B.IsBitFlagSet(B.ebfLcNormal, R.eRShutdown) is False
    assert B.AddBitFlag(B.ebfLcNormal, 5) is None
    assert len(reports.take()) == 2


class Emblem:
    def __init__(self, uid, name="t", auto=False):
        self.dtaskUID, self.dtaskName, self.threadUID = uid, name, uid
        self.isAutoEnclosed, self.isEnclosingPyThread, self.isDrivingXTask = auto, False, True


class Task(_AbsCoreTask):
    def __init__(self, uid, emblem=True, error="err", alive=True, cease=False):
        super().__init__()
        self._emblem = Emblem(uid) if emblem else None
        self._error, self._cease = error, cease
        self._thread = threading.current_thread() if alive else threading.Thread(target=int)

    taskEmblem = property(lambda self: self._emblem)
    taskError = property(lambda self: self._error)
    dHThrd = property(lambda self: self._thread)
    isInLcCeaseMode = property(lambda self: self._cease)
    threadUID = property(lambda self: self._emblem.threadUID if self._emblem else None)
    taskXPhase = property(lambda self: "phase")
    xrNumber = property(lambda self: 7)
    _utConn = property(lambda self: "conn")


class FreshEmblemTask(Task):
    """Gives a new emblem object on every read."""
    taskEmblem = property(lambda self: Emblem(1) if self._emblem else None)


@pytest.mark.parametrize("task_cls", [Task, FreshEmblemTask])
def test_task_info_of_a_valid_task(task_cls):
    info = D._TaskInfo(task_cls(1), None)
    assert not info._isInvalid and info._isResponsive
    assert (info.isCoreMain, info._errorImpactSyncMutex, info.dtaskUID, info.dtaskName) == (False, None, 1, "t")
    assert (info.taskError, info.utConn, info.xrNumber, info.taskXPhase) == ("err", "conn", 7, "phase")
    assert (info.isAutoEnclosed, info.isDrivingXTask, info.isInLcCeaseMode) == (False, True, False)
    assert info.isEnclosingPyThread is False
    assert info.ToString() == "_TaskInfo"


@pytest.mark.parametrize("task, responsive", [(None, False), (Task(1, error=None), True),
                                              (Task(1, emblem=False), False)])
def test_invalid_task_info_answers_neutral(task, responsive):
    info = D._TaskInfo(task, "mutex")
    assert info._isInvalid and info._isResponsive is responsive
    assert (info.isCoreMain, info.isInLcCeaseMode, info.dtaskUID, info.taskEmblem, info._errorImpactSyncMutex) == (
        False, False, None, None, None)
    assert info.taskXPhase is _ETaskXPhaseID.eNA and info._taskInst is task


def test_task_info_clean_up_once():
    t = Task(1)
    info = D._TaskInfo(t, "mutex")
    assert info.isCoreMain and info._errorImpactSyncMutex == "mutex"
    info.CleanUp()
    info.CleanUp()
    assert info._isInvalid and info._taskInst is None and info.ToString() == "_TaskInfo"


@pytest.fixture
def main_info():
    return D._TaskInfo(Task(100), "mutex")


def test_proxy_info_in_the_main_task(main_info):
    p = D._ProxyInfo(main_info._taskInst, main_info)
    assert p.curTaskInfo is main_info and p.coreMainInfo is None and p._ToString() is None
    p.CleanUp()
    assert p.curTaskInfo is None and not main_info._isInvalid


def test_proxy_info_in_another_task(main_info):
    p = lc_probe.proxy_info(Task(5), main_info, True)
    cur = p.curTaskInfo
    assert cur is not main_info and cur.dtaskUID == 5 and not cur.isCoreMain and p.coreMainInfo is main_info
    p.CleanUp()
    assert cur._isInvalid and not main_info._isInvalid and p.coreMainInfo is None


# (current task, main task record's task, bIgnoreCeaseMode_): refused
REFUSALS = [
    ("not a task", Task(100), True),
    (Task(5, error=None), Task(100), True),
    (Task(5, alive=False), Task(100), True),
    (Task(5), Task(100, alive=False), True),
    (Task(5, cease=True), Task(100), False),
    (Task(5), Task(100, cease=True), False),
    (Task(100, cease=True), Task(100, cease=True), False),
]


@pytest.mark.parametrize("cur, main, ignore", REFUSALS)
def test_proxy_info_refusals(cur, main, ignore):
    p = D._ProxyInfo(cur, D._TaskInfo(main, "m"), bIgnoreCeaseMode_=ignore)
    assert p.curTaskInfo is None and p.coreMainInfo is None


def test_proxy_info_serves_ceasing_tasks_when_asked_to_ignore(main_info):
    assert D._ProxyInfo(Task(5, cease=True), main_info).curTaskInfo is not None
    assert D._ProxyInfo(Task(5), "no record").curTaskInfo is None
