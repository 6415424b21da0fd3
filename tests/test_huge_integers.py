"""Integers past the native range given to the task, message and service operations: each
follows the rule of its range (taken as it is, held at the native maximum, or refused with the
operation's own report), never an exception from the binding layer. Each huge value is checked
against an in-range value that the same rule covers: same answer, same reports."""
import types

import pytest

import quarvex
import tmgrkit as K
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice import _AbsFwService
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as TBI
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskBoard, _TaskManager
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskType
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog import _MsgClusterMap
from redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve import _DispatchFilter
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel, _EMessageType, _MessageCluster, \
    _SubsysMsgUtil

BIG, NEG = 2**70, -2**70
NATIVE_MAX = 2**63 - 1
MIN = int(quarvex.EXmsgPredefinedID.MinUserDefinedID)


def same(op, huge, ref, reports):
    """`op(huge)` answers and reports as `op(ref)`."""
    reports.take()
    got, got_codes = op(huge), reports.codes()
    want, want_codes = op(ref), reports.codes()
    assert (got, got_codes) == (want, want_codes)


@pytest.fixture
def tb(reports):
    tb = K.make_manager()
    reports.take()
    yield tb
    K.drop_manager()
    del TBI._TaskBoardImpl._TaskBoardImpl__lstPendingCleanup[:]


# operation on the task manager and its facade, given a task id no task has
TASK_OPS = {
    "_IsCurTask": lambda tb, i: tb._IsCurTask(i),
    "_GetTask": lambda tb, i: tb._GetTask(i),
    "_GetTaskEmblem": lambda tb, i: tb._GetTaskEmblem(i),
    "_GetTaskError": lambda tb, i: tb._GetTaskError(i),
    "_GetTaskErrorByTID": lambda tb, i: tb._GetTaskErrorByTID(i),
    "_StartTask": lambda tb, i: tb._StartTask(i),
    "_StopTask": lambda tb, i: tb._StopTask(i),
    "_JoinTask": lambda tb, i: tb._JoinTask(i),
    "_SelfCheckTask": lambda tb, i: tb._SelfCheckTask(i),
    "_GetXTasks": lambda tb, i: tb._GetXTasks(lstUIDs_=[i]),
    "precheck": lambda tb, i: tb._TaskBoardImpl__PrecheckExecutableRequest(tskID_=i),
    "IsCurTask": lambda tb, i: _TaskBoard().IsCurTask(i),
    "StopTask": lambda tb, i: _TaskBoard().StopTask(i),
    "JoinTask": lambda tb, i: _TaskBoard().JoinTask(i),
}


@pytest.mark.parametrize("huge, ref", [(BIG, 9_999_999), (NEG, -9_999_999)])
@pytest.mark.parametrize("op", list(TASK_OPS))
def test_task_ids(tb, op, huge, ref, reports):
    same(lambda i: TASK_OPS[op](tb, i), huge, ref, reports)


def card(uid):
    return types.SimpleNamespace(isValid=True, dtaskUID=uid, isSupportingInternalQueue=True,
                                 isSupportingExternalQueue=True)


class Board:
    """A task-manager double that knows the tasks 1002 and 1004."""

    def GetCurTaskEmblem(self):
        return card(1002)

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return card(int(taskID_)) if int(taskID_) in (1002, 1004) else None


@pytest.fixture
def board():
    _TaskManager._theTMgrImpl = Board()
    yield
    _TaskManager._theTMgrImpl = None


IDS = [_EMessageType.eTIntraProcess, _EMessageChannel.eChInterTask, MIN, MIN, 1002, 1004]


def with_id(pos, i):
    return [i if k == pos else a for k, a in enumerate(IDS)]


# a message id in each position of a header and a filter, and the vocabulary checks
MSG_OPS = {
    **{f"header {k}": (lambda k: lambda i: _CoreMessageHeader(*with_id(k, i)).isValid)(k) for k in range(6)},
    **{f"filter {k}": (lambda k: lambda i: _DispatchFilter(*with_id(k, i)).isValid)(k) for k in range(6)},
    "IsValidTaskID": lambda i: _SubsysMsgUtil.IsValidTaskID(i),
    "IsValidLabelID": lambda i: _SubsysMsgUtil.IsValidLabelID(i),
    "IsValidPeerID": lambda i: _SubsysMsgUtil.IsValidPeerID(i, bSender_=True),
    "cluster labels": lambda i: _MessageCluster(MIN, i).labels == [i],
    "IsMember": lambda i: _MessageCluster(MIN, MIN + 1).IsMember(i),
    "IsDefinedCluster": lambda i: _MsgClusterMap.IsDefinedCluster(i),
    "GetAllClusters": lambda i: _MsgClusterMap.GetAllClusters(i),
    "IsDefinedFws": lambda i: _AbsFwService.IsDefinedFws(i),
}


@pytest.mark.parametrize("huge, ref", [(BIG, 10**9), (NEG, -10**9)])
@pytest.mark.parametrize("op", list(MSG_OPS))
def test_message_ids(board, op, huge, ref, reports):
    same(MSG_OPS[op], huge, ref, reports)


def test_badge_keeps_its_ids():
    b = _TaskEmblem(taskName_="t", taskID_=BIG, threadUID_=NEG, taskType_=_ETaskType.eCoreTask)
    assert b.isValid and (b.dtaskUID, b.threadUID) == (BIG, NEG)
    b._UpdateRuntimeIDs(threadUID_=BIG)
    assert b.threadUID == BIG


@pytest.mark.parametrize("pause, accepted, held", [(BIG, True, NATIVE_MAX), (NEG, False, None)])
def test_monitor_pause_past_the_native_range(pause, accepted, held):
    try:
        assert _TaskXSheet._ClsDepInjection(_EDepInjCmd.eInject, pause) is accepted
        assert _TaskXSheet._GetLcMonitorCyclicRunPauseTimespanMS() == held
    finally:
        _TaskXSheet._ClsDepInjection(_EDepInjCmd.eDeInject)


@pytest.mark.parametrize("span, deviated", [(BIG, NATIVE_MAX), (NATIVE_MAX - 10**17, NATIVE_MAX), (NEG, 0),
                                            (NATIVE_MAX // 2, NATIVE_MAX // 2 * 110 // 100), (155, 170), (20, 25)])
def test_deviated_timespan_holds_at_the_native_maximum(span, deviated):
    assert _TaskXSheet._TaskXSheet__GetDeviatedTimespan(span) == deviated
