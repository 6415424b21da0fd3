"""The child's exit data and the parent-to-child data-exchange record."""
import enum
import os
import pickle

import pytest

from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _EPxsTXErrorID as E
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _PxsSeed
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsexchange import _ChildProcExitData, _PxsDataExchange
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault import _PxsException, _PxsTSException
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

pytestmark = pytest.mark.usefixtures("clean_pxs")
State = _PxsDataExchange._ERteDataState


def text(name):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, name))


def test_new_exit_data():
    d = _ChildProcExitData()
    assert (d.exitCode, d.exitData, d.errorID, d.isProcessSucceeded, str(d)) == (0, None, E.eDontCare, False, "")


@pytest.mark.parametrize("value, stored", [("7", 0), (5.0, 0), (None, 0), (7, 7), (-1, -1), (True, True),
                                           (2**70, 2**70)])
def test_exit_code_takes_integers_only(value, stored):
    d = _ChildProcExitData()
    d.exitCode = value
    assert d.exitCode == stored and type(d.exitCode) is type(stored)


def test_error_id_takes_members_only_and_decides_success():
    d = _ChildProcExitData()
    d.errorID = 0
    assert d.errorID is E.eDontCare
    d.errorID = E.eSuccess
    assert d.isProcessSucceeded and d.exitCode == 0
    d.errorID = E.eDontCare
    assert not d.isProcessSucceeded
    d.exitData = [1]
    d.exitData = None
    assert d.exitData is None and str(d) == ""


def test_exit_data_image_round_trip():
    d = _ChildProcExitData()
    d.errorID, d.exitCode, d.exitData = E.eOtherXcpByChildProcess, 55, _PxsTSException("m", 55, None, 9728)
    r = pickle.loads(pickle.dumps(d))
    assert type(r) is _ChildProcExitData and (r.errorID, r.exitCode) == (E.eOtherXcpByChildProcess, 55)
    assert type(r.exitData) is _PxsTSException and r.exitData.message == "m"
    assert b"redovurava._qrte._duv.fwssys.fwmp.pxs.pxsexchange" in pickle.dumps(d)


def test_state_enum_is_nested_host_int_enum():
    assert issubclass(State, enum.IntEnum) and State.__qualname__ == "_PxsDataExchange._ERteDataState"
    assert [(m.name, m.value, m.compactName) for m in State] == [("eInit", 20, "Init"),
                                                                 ("eAttachedToChild", 21, "AttachedToChild")]
    assert pickle.loads(pickle.dumps(State.eAttachedToChild)) is State.eAttachedToChild


PROPS = ["childRteSeed", "rteTokenName", "childProcessStartArgs", "childProcessStartKwargs", "childProcessMaxSDSize"]


@pytest.mark.parametrize("seed", [None, 5, "seed"])
def test_record_without_seed_is_invalid(seed):
    dx = _PxsDataExchange(seed, "tok", 100, True)
    assert not dx.isValid and dx.isXcpTrackingEnabled is False and str(dx) == ""
    assert all(getattr(dx, p) is None for p in PROPS)
    assert dx._SetPStartArgs(1) is False and dx.AttchToChildProcess() is None and not dx.isValid


def test_record_start_args_and_text_form():
    seed = _PxsSeed.CheckCreateMasterSeed()
    dx = _PxsDataExchange(rteSeed_=seed, rteTokenName_="tok", maxSDSize_=100, bXcpTracking_=1)
    assert dx.isValid and dx.childRteSeed is seed and dx.isXcpTrackingEnabled == 1
    assert (dx.rteTokenName, dx.childProcessMaxSDSize, dx.childProcessStartArgs) == ("tok", 100, None)
    head = text("eLogMsg_PxsDataExchange_TID_003").format("PxsDataExchange", "Init")
    assert str(dx) == text("eLogMsg_PxsDataExchange_TID_004").format(head, "", 0, 0)
    value = object()
    kwargs = {"a": value}
    assert dx._SetPStartArgs(1, 2, **kwargs) is True
    assert dx.childProcessStartArgs == (1, 2) and dx.childProcessStartKwargs == {"a": value}
    assert dx.childProcessStartKwargs is not kwargs and dx.childProcessStartKwargs["a"] is value
    assert str(dx) == text("eLogMsg_PxsDataExchange_TID_004").format(head, "", 2, 1)
    assert dx._SetPStartArgs() is True
    assert dx.childProcessStartArgs == () and dx.childProcessStartKwargs == {}


def test_attach_moves_the_seed_to_the_child_once():
    _PxsException._DepInjection(9728)
    parent_seed = _PxsSeed()
    parent_seed.__setstate__((True, 4711))
    dx = _PxsDataExchange(parent_seed, "tok", 100, True)
    dx._SetPStartArgs("x")
    dx.AttchToChildProcess()
    assert parent_seed.seed == os.getpid()
    head = text("eLogMsg_PxsDataExchange_TID_003").format("PxsDataExchange", "AttachedToChild")
    assert str(dx) == text("eLogMsg_PxsDataExchange_TID_005").format(head, "", "")
    attached = str(dx)
    with pytest.raises(_PxsException) as info:
        dx.AttchToChildProcess()
    assert info.value.code == E.eAttchToChildProcess
    assert info.value.message == text("eLogMsg_PxsDataExchange_TID_001").format(attached)
    assert str(dx) == attached and dx._SetPStartArgs("y") is False and dx.childProcessStartArgs == ("x",)


def test_attach_raises_when_the_seed_gives_no_clone():
    _PxsException._DepInjection(9728)

    class NoClone(_PxsSeed):
        def CloneAndUpdateChild(self):
            return None

    dx = _PxsDataExchange(NoClone(), "tok", 100, True)
    with pytest.raises(_PxsException) as info:
        dx.AttchToChildProcess()
    assert info.value.code == E.eAttchToChildProcess
    assert info.value.message == text("eLogMsg_PxsDataExchange_TID_002").format(str(dx))
    assert dx.childRteSeed is not None and "Init" in str(dx)


def test_clean_up_and_image():
    dx = _PxsDataExchange(_PxsSeed.CheckCreateMasterSeed(), "tok", 100, False)
    dx._SetPStartArgs(1, k=2)
    r = pickle.loads(pickle.dumps(dx))
    assert type(r) is _PxsDataExchange and r.isValid and str(r) == str(dx)
    assert (r.rteTokenName, r.childProcessStartArgs, r.childProcessStartKwargs, r.isXcpTrackingEnabled) == (
        "tok", (1,), {"k": 2}, False)
    r.AttchToChildProcess()
    assert "AttachedToChild" in str(pickle.loads(pickle.dumps(r)))
    dx._CleanUp()
    assert not dx.isValid and str(dx) == "" and all(getattr(dx, p) is None for p in PROPS)
