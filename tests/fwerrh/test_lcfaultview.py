"""The failure-cause view of the lifecycle."""
import pytest

from redovurava._qrte._duv.fwssys.fwerrh.lcfaultview import _LcFaultView


class Entry:
    """A fatal entry as the view uses it: cloned, adapted to a task, cleaned up."""

    def __init__(self, code=-7, msg="failed"):
        self.errorCode, self.message, self.adapted, self.cleaned = code, msg, None, False

    def Clone(self):
        return Entry(self.errorCode, self.message)

    def _Adapt(self, **kw):
        self.adapted = kw

    def ToString(self):
        return f"entry {self.errorCode}"

    def CleanUp(self):
        self.cleaned = True


class Task:
    dtaskUID, dtaskName = 12, "Task_12"


def test_view_holds_its_own_clone():
    e = Entry()
    v = _LcFaultView(cid_="cid", ferr_=e, bFFE_=None, bRTT_=None, thrdName_="t", thrdID_=3)
    assert v.isValid and v._feClone is not e and (v.errorCode, v.errorMessage) == (-7, "failed")
    assert (v.lcCompID, v.hostThreadID, v.hostThreadName) == ("cid", 3, "t")
    assert v.isReportedByPyThread and not v.isReportedByCoreTask and not v._isFFE and str(v) == "entry -7"
    v._UpdateTaskInfo(True, Task())
    assert v.isReportedByCoreTask and v._feClone.adapted == {"taskID_": 12, "taskName_": "Task_12"}
    clone = v._feClone
    v.CleanUp()
    assert clone.cleaned and not e.cleaned and v._isInvalid and v.errorCode is None and v.lcCompID is None


@pytest.mark.parametrize("code, shown", [(-(2**63), None), (-5, -5)])
def test_anonymous_code_is_none(code, shown):
    assert _LcFaultView(cid_=1, ferr_=Entry(code), bFFE_=True, bRTT_=False, thrdName_="t", thrdID_=1).errorCode == shown


def test_view_without_entry():
    v = _LcFaultView(cid_=1, ferr_=None, bFFE_=None, bRTT_=None, thrdName_=None, thrdID_=None)
    assert v._isInvalid and v.errorMessage is None and str(v) == ""
    with pytest.raises(TypeError):
        _LcFaultView(1, None, None, None, None, None)  # keyword-only
