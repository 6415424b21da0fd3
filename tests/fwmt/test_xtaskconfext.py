"""Task configuration extension: construction from other configurations, the rc task and its
flag, main-task state (frozen copies included), booking of task ids, clone, assignment, text
form and clean-up."""
import enum
import json
import os

import pytest

import helpers
import quarvex
from helpers import code
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _ITaskConfig
from redovurava._qrte._duv.fwssys.fwmt import xtaskconfext as M
from redovurava._qrte._duv.fwssys.fwmt.api.xtaskconfimpl import _XTaskCfgBase, _XTaskConfImpl
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskdefs import _UTaskMirror
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

X = M._XTaskConfExt
XF = X._ETaskPrfExtFlag
TEXT = _CoreTDbEngine.GetText


class RcTask(quarvex.IRCTask):
    pass


def slots(x):
    return (x._rcTaskInst, x._utaskMirror, x._bookedTaskID, x._bookedTaskIndex)


def test_class_and_flag_enumeration():
    assert (X.__module__, X.__bases__) == (M.__name__, (_XTaskConfImpl,))
    assert (XF.__module__, XF.__qualname__) == (M.__name__, "_XTaskConfExt._ETaskPrfExtFlag")
    assert issubclass(XF, enum.IntFlag) and [(n, int(v)) for n, v in XF.__members__.items()] == [
        ("bfNone", 0), ("bfRcTask", 1), ("bfUnitTest", 2)]
    assert [XF.bfRcTask.compactName, XF.bfNone.compactName, XF.bfUnitTest.compactName] == ["RcTask", "None",
                                                                                           "UnitTest"]
    assert XF.AddTaskPrfFlag(XF.bfNone, XF.bfRcTask) is XF.bfRcTask
    assert XF.RemoveTaskPrfFlag(XF.bfRcTask, XF.bfRcTask) is XF.bfNone and XF.IsTaskPrfFlagSet(XF.bfRcTask,
                                                                                               XF.bfRcTask)
    assert isinstance(RcTask(), quarvex.IRCTask)


def test_construction_without_a_source():
    x = X()
    assert x.isValid and not x.isMainTask and not x.isRcTask and slots(x) == (None,) * 4
    assert x._XTaskConfExt__xbm is XF.bfNone
    m = X(bMainXT_=True)
    rc = RcTask()
    r = X(rctInst_=rc)
    assert m.isMainTask and r.isRcTask and r._rcTaskInst is rc and not r.isMainTask


def cleaned_up():
    c = _XTaskConfImpl()
    c._CleanUp()
    return c


@pytest.mark.parametrize("source", [object(), 5, _XTaskCfgBase(), cleaned_up])
def test_construction_from_a_refused_source(source, reports):
    source = source() if callable(source) else source
    x = X(source, bMainXT_=True, rctInst_=RcTask())
    (r,) = reports.take()
    assert (r.code, r.text) == (code("UE_00186"), TEXT(_ECoreTextID.eLogMsg_XTaskConfExt_TID_001).format(
        type(source).__name__))
    assert (x.isValid, x.isRcTask, x.isMainTask) == (False, False, False) and slots(x) == (None,) * 4


def test_construction_from_a_plain_configuration(reports):
    c = _XTaskConfImpl()
    c.aliasName = "worker"
    c.isTeardownPhaseEnabled = True
    c._SetMainXTask(True)
    x = X(c)
    assert (x.aliasName, x.isTeardownPhaseEnabled, x.isMainTask, x.isFrozen) == ("worker", True, False, False)
    assert X(c, bMainXT_=True).isMainTask and reports.take() == []


def test_construction_from_another_extension(reports):
    rc = RcTask()
    src = X(rctInst_=rc, bMainXT_=True)
    src.aliasName = "src"
    src._BookTaskID()
    src._utaskMirror = "mirror"
    for main in (False, True):
        x = X(src, bMainXT_=main)
        assert (x._rcTaskInst, x._bookedTaskID, x._bookedTaskIndex, x._utaskMirror) == (
            rc, src._bookedTaskID, src._bookedTaskIndex, None)
        assert (x.isRcTask, x.aliasName, x.isMainTask) == (True, "src", main)
    assert reports.take() == []


def test_given_rc_task_wins_over_a_copied_one():
    given, copied = RcTask(), RcTask()
    for src in (X(), X(rctInst_=copied)):
        x = X(src, rctInst_=given)
        assert (x._rcTaskInst, x.isRcTask) == (given, True)
    assert X(X(rctInst_=copied))._rcTaskInst is copied


@pytest.mark.parametrize("main", [False, True])
def test_frozen_copies_keep_their_main_task_state(main, reports):
    """A copy of a frozen configuration ends frozen with the main-task state the copy asks for,
    and no change of the frozen profile is refused on the way."""
    src = X(bMainXT_=main, rctInst_=RcTask())
    src._BookTaskID()
    src._Freeze()
    clone = src.CloneProfile()
    assert type(clone) is X and clone.isFrozen and clone.isMainTask is main and clone.isRcTask
    assert clone._bookedTaskID == src._bookedTaskID
    for wish in (False, True):
        x = X(src, bMainXT_=wish)
        assert x.isFrozen and x.isMainTask is wish
    plain = _XTaskConfImpl()
    plain._Freeze()
    assert X(plain, bMainXT_=True).isMainTask and X(plain, bMainXT_=True).isFrozen
    assert reports.take() == []


def test_booking():
    a, b = X(), X()
    a._BookTaskID()
    first = (a._bookedTaskID, a._bookedTaskIndex)
    a._BookTaskID()
    b._BookTaskID()
    assert (a._bookedTaskID, a._bookedTaskIndex) == first and first[0] - first[1] == 5 * 100000 + 1000
    assert (b._bookedTaskID, b._bookedTaskIndex) == (first[0] + 1, first[1] + 1)
    c = a.CloneProfile()
    c._BookTaskID()
    assert (c._bookedTaskID, c._bookedTaskIndex, c._utaskMirror) == (*first, None)
    a._Freeze()
    a._utaskMirror = m = _UTaskMirror(None, a, "x")
    assert a._utaskMirror is m
    unset = X.__new__(X)
    unset._BookTaskID()
    assert unset._bookedTaskID is None


def test_assignment(reports):
    x = X()
    assert x._AssignProfile(_XTaskConfImpl()) is None and x._AssignProfile(object()) is None
    src = X(rctInst_=RcTask())
    assert x._AssignProfile(src) is x and x.isRcTask and x._rcTaskInst is src._rcTaskInst
    x._Freeze()
    assert x._AssignProfile(src) is None and reports.codes() == [code("UE_00185")]
    invalid = X()
    invalid._CleanUp()
    assert X()._AssignProfile(invalid) is None and reports.take() == []


def test_text_form_and_clean_up():
    rc = X(rctInst_=RcTask())
    line = TEXT(_ECoreTextID.eXTaskCfgBase_ToString_15).format(TEXT(_ECoreTextID.eXTaskConfExt_ToString_02), True)
    assert str(rc) == rc.ToString() == _XTaskConfImpl.ToString(rc) + line
    rc._utaskMirror = "m"
    rc._BookTaskID()
    rc._CleanUp()
    rc._CleanUp()
    assert (rc.isValid, rc.isRcTask, rc.CloneProfile()) == (False, False, None) and slots(rc) == (None,) * 4
    assert rc._XTaskConfExt__xbm is None and rc.ToString().endswith(line.replace("True", "False"))


def test_refusals_reach_the_subclass_clean_up(reports):
    calls = []

    class Mine(X):
        def _CleanUp(self):
            calls.append("cleanup")
            X._CleanUp(self)
    x = Mine(object())
    assert calls == ["cleanup"] and not x.isValid and reports.codes() == [code("UE_00186")]


class Flaky(_ITaskConfig):
    """A configuration that reads valid on the first question only."""

    def __init__(self):
        super().__init__()
        self.asked = 0

    @property
    def isValid(self):
        self.asked += 1
        return self.asked == 1


class FlakyExt(X):
    def __init__(self):
        super().__init__()
        self.asked = 0

    @property
    def isValid(self):
        self.asked += 1
        return self.asked == 1


@pytest.mark.parametrize("source, err", [(Flaky, "UE_00187"), (FlakyExt, "UE_00235")])
def test_failed_take_over(source, err, reports):
    src = source()
    x = X(src, rctInst_=RcTask())
    (r,) = reports.take()
    assert (r.code, r.text) == (code(err), TEXT(_ECoreTextID.eLogMsg_XTaskConfExt_TID_002).format(
        type(src).__name__))
    assert not x.isValid and slots(x) == (None,) * 4


class OwnInit(X):
    """A subclass with a constructor of its own, which hands the base its arguments by keyword."""

    def __init__(self, main):
        super().__init__(bMainXT_=main)
        self.made = True


@pytest.mark.parametrize("call, expect", [
    (lambda: X(None, True), (True, False)),
    (lambda: X(xtCfg_=None, bMainXT_=True, rctInst_=RcTask()), (True, True)),
    (lambda: X(None, bMainXT_=False, rctInst_=RcTask()), (False, True)),
    (lambda: OwnInit(True), (True, False)),
    (lambda: X(None, False, None, 1), TypeError),
    (lambda: X(xtcfg_=None), TypeError),
    (lambda: X(None, xtCfg_=None), TypeError),
])
def test_constructor_arguments_by_position_and_keyword(call, expect):
    if expect is TypeError:
        with pytest.raises(TypeError):
            call()
        return
    x = call()
    assert x.isValid and (x.isMainTask, x.isRcTask) == expect


SEND_NAMES = """
import json, threading
import quarvex as q
from rvtest import toolkit_probe as tp
from redovurava._qrte._duv.fwssys.fwmt.xtaskconfext import _XTaskConfExt

if REPLACED:  # set by the test before this text
    own = _XTaskConfExt.isExternalQueueEnabled
    _XTaskConfExt.isExternalQueueEnabled = property(lambda s: own.__get__(s))
""" + helpers.SEND_TASK_CFG + """


class Rx(q.XTask):
    def __init__(self):
        super().__init__(cfg())
        self.got = threading.Event()

    def ProcessExternalMessage(self, xmsg_, *cb):
        self.got.set()
        return q.EExecutionCmdID.CONTINUE


class Tx(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
        self.res, self.done = {}, threading.Event()

    def SetUpXTask(self, *a, **k):
        tp.count_names(True)
        try:
            self.res["sent"] = q.SendMessage(rx.taskUID, 7402, q.EXmsgPredefinedID.DontCare, {"n": 1})
            self.res["names"] = dict(tp.names_used_by_name())
        finally:
            tp.count_names(False)
        self.done.set()
        return q.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_, *cb):
        return q.EExecutionCmdID.CONTINUE


assert q.StartQvxFW() is True
try:
    rx, tx = Rx(), Tx()
    assert rx.Start() is True and tx.Start() is True
    assert tx.done.wait(30) and rx.got.wait(30), tx.res
    assert all(t.Stop() and t.Join(10.0) for t in (tx, rx))
finally:
    q.StopQvxFW()
    q.JoinQvxFW()
print(json.dumps(tx.res))
"""


@pytest.mark.parametrize("replaced", [False, True], ids=["engine class", "replaced on the class"])
def test_send_reads_the_task_configurations_external_queue_flag(replaced):
    # The tasks' configurations are _XTaskConfExt objects: a send reads their isExternalQueueEnabled
    # in C++ while the class keeps its own, by name once the class replaces it.
    out = helpers.run_snippet(f"REPLACED = {replaced!r}\n" + SEND_NAMES,
                              pythonpath=os.pathsep.join([helpers.TEST_PKG_ROOT, helpers.PKG_ROOT]))
    res = json.loads(out.strip().splitlines()[-1])
    assert res["sent"] > 0, res
    assert ("isExternalQueueEnabled" in res["names"]) == replaced, res["names"]
