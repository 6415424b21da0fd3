"""Log records: record types, colours and the log line with its provider."""
import gc

import pytest

from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode as C, _ELRType as R, _IRDLogRP, _LogLine
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskXPhaseID as X


class Provider(_IRDLogRP):
    def __init__(self, text):
        super().__init__()
        self.text, self.cleanups = text, 0

    @property
    def _recStr(self):
        return self.text

    def _CleanUpLE(self):
        self.cleanups += 1


def test_enumerations():
    assert [(m.name, m.value) for m in R] == [("LR_FREE", 0), ("LR_TRC", 10), ("LR_DBG", 20), ("LR_INF", 30),
                                              ("LR_KPI", 40), ("LR_WNG", 50), ("LR_ERR", 60), ("LR_FTL", 70)]
    assert R.LR_FTL.isError and R.LR_FTL.isFatal and not R.LR_ERR.isFatal and not R.LR_WNG.isError
    assert [m.value for m in C] == [-1, 0, 1, 2, 3, 4]
    assert not C.NONE.isColor and not C.END.isColor and C.YELLOW.isColor
    assert C.END.code == "\x1b[0m" and C.NONE.code is None and C.RED.code == "\x1b[31m"


def test_text_line():
    line = _LogLine("hello")
    assert (line._recType, line._recColor, line._recToStr, line._recItem) == (R.LR_FREE, C.NONE, "hello", "hello")
    line._CleanUp()
    assert (line._recType, line._recColor, line._recItem) == (None, None, None)


@pytest.mark.parametrize("rtype, released", [(t, not t.isError) for t in R])
def test_provider_line_clean_up(rtype, released):
    p = Provider("a")
    line = _LogLine(p, C.RED, rtype)
    assert line._recItem is p and line._recToStr == "a"
    p.text = "b"
    assert line._recToStr == "b"
    line._CleanUp()
    line._CleanUp()
    assert p.cleanups == (1 if released else 0)


def test_none_record_is_left_alone():
    line = _LogLine(None, C.BLUE, R.LR_INF)
    line._CleanUp()
    assert (line._recColor, line._recType) == (C.BLUE, R.LR_INF)


def test_line_and_provider_cycle_is_collected():
    gc.collect()
    p = Provider("x")
    p.line = _LogLine(p, C.NONE, R.LR_INF)
    probe = _LogLine("probe")
    import weakref
    ref = weakref.ref(p)
    del p
    gc.collect()
    assert ref() is None and probe._recToStr == "probe"


def test_task_phases():
    assert [m.value for m in X] == [0, 11, 12, 13, 21, 31, 32, 33, 34, 35, 36, 37, 38, 41, 42, 43, 44, 45]
    assert [m.name for m in X if m._isRunnableExecution] == [m.name for m in X if m.name.startswith("eRbl")]
    assert X.eFwHandling._isFwHandling and not X.eNA._isFwHandling and not X.eNA._isRunnableExecution
    assert X.eNA._isNA and X.eXTaskProcExtMsg._isXTaskExecution and X.eRblMisc.compactName == "RblMisc"
