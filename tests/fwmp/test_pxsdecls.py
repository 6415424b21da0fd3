"""Exchange error ids and the runtime seed."""
import enum
import os
import pickle
import signal

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _EPxsTXErrorID as E
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _PxsSeed
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

MEMBERS = [
    ("eSuccess", 0), ("eDontCare", 40), ("eLowLevelTokenError", 41), ("eInvalidXprocessTarget", 42),
    ("eInvalidDXParam", 43), ("eAttchToChildProcess", 44), ("eCreateRteToken", 45), ("eOpenRteToken", 46),
    ("eWriteRteToken", 47), ("eUnlinkRteToken", 48), ("eUnexpectedTokenPayload", 49),
    ("eInvalidExitCodeByHostProc", 50), ("eDetachedFromFW", 51), ("eDisallowedXcpDataType", 52),
    ("eDisallowedSuppliedDataType", 53), ("eSysExitXcpByChildProcess", 54), ("eOtherXcpByChildProcess", 55),
]


def test_error_ids_are_a_unique_host_int_enum():
    assert [(m.name, m.value) for m in E] == MEMBERS
    assert issubclass(E, enum.IntEnum) and E.__qualname__ == "_EPxsTXErrorID"
    assert [m.compactName for m in (E.eSuccess, E.eAttchToChildProcess)] == ["Success", "AttchToChildProcess"]
    assert (E.eSuccess._isSuccess, E.eDontCare._isDontCare, E.eLowLevelTokenError._isLowLevelTokenError) == (
        True, True, True)
    assert not (E.eDontCare._isSuccess or E.eSuccess._isDontCare or E.eSuccess._isLowLevelTokenError)
    assert pickle.loads(pickle.dumps(E.eWriteRteToken)) is E.eWriteRteToken
    assert E.eUnlinkRteToken == 48 and int(E.eOtherXcpByChildProcess) == 55


DFLT = object()


@pytest.mark.parametrize("value, expected", [
    (0, E.eSuccess), (40, E.eDontCare), (55, E.eOtherXcpByChildProcess), (48, E.eUnlinkRteToken),
    (E.eUnlinkRteToken, E.eUnlinkRteToken),
    (1, DFLT), (39, DFLT), (56, DFLT), (-15, DFLT), (2**80, DFLT), (None, DFLT), ("0", DFLT), (40.0, DFLT),
])
def test_from_int(value, expected):
    assert E._FromInt(value, DFLT) is expected
    assert E._FromInt(errID_=value, default_=None) is (None if expected is DFLT else expected)


def _text(tid):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))


@pytest.mark.parametrize("value, expected", [
    (0, "0:Success"), (40, "40:DontCare"), (41, "41:LowLevelTokenError"), (55, "55:OtherXcpByChildProcess"),
    (E.eAttchToChildProcess, "44:AttchToChildProcess"), (True, "1"),
    (1, "1"), (39, "39"), (56, "56"), (-1, "-1"), (255, "255"), (2**70, str(2**70)),
    (-signal.SIGTERM, f"{-signal.SIGTERM}:" + _text("eLogMsg_XProcessLink_TID_021")),
    (-signal.SIGKILL, f"{-signal.SIGKILL}:" + _text("eLogMsg_XProcessLink_TID_022")),
    (None, "None"), ("x", "x"), (4.5, "4.5"),
])
def test_from_int_to_str(value, expected):
    assert E._FromInt2Str(value) == expected


def _fields(seed):
    """(master flag, seed number) as a seed pickles them."""
    return seed.__reduce_ex__(4)[2]


def test_master_seed_first_makes_the_process_the_master(clean_pxs):
    a, b = _PxsSeed.CheckCreateMasterSeed(), _PxsSeed.CheckCreateMasterSeed()
    assert a is not b and _fields(a) == _fields(b) == (True, os.getpid()) and a.seed == os.getpid()
    assert _fields(_PxsSeed()) == (True, os.getpid()) and str(a) == ""
    _PxsSeed._Reset()
    plain = _PxsSeed()
    assert _fields(plain) == (False, os.getpid())
    assert _fields(_PxsSeed.CheckCreateMasterSeed()) == (False, os.getpid())
    _PxsSeed._Reset()
    assert _fields(_PxsSeed.CheckCreateMasterSeed()) == (True, os.getpid())


def test_clone_and_update_child_splits_parent_and_child_seed(clean_pxs):
    parent = _PxsSeed()
    parent.__setstate__((True, 4711))  # as it arrives from a master parent
    clone = parent.CloneAndUpdateChild()
    assert _fields(clone) == (True, 4711) and clone.seed == 4711
    assert _fields(parent) == (False, os.getpid())
    again = parent.CloneAndUpdateChild()
    assert _fields(again) == (False, os.getpid()) and again is not clone


def test_seed_rebuilt_in_a_fresh_process_takes_its_own_fields():
    out = helpers.run_snippet("""
        import os, pickle
        from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _PxsSeed
        s = _PxsSeed.CheckCreateMasterSeed()
        s2 = pickle.loads(pickle.dumps(s))
        print(type(s2).__module__, type(s2).__qualname__, s2.__reduce_ex__(4)[2] == (True, os.getpid()))
        _PxsSeed._Reset()
        s3 = pickle.loads(pickle.dumps(s))      # a rebuild decides the master flag first
        print(_PxsSeed.CheckCreateMasterSeed().__reduce_ex__(4)[2] == (False, os.getpid()))
    """)
    assert out.split() == ["redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls", "_PxsSeed", "True", "True"]


def test_forked_child_keeps_the_parents_process_fields():
    # forked from a fresh interpreter, which runs no other thread
    out = helpers.run_snippet("""
        import os
        from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _PxsSeed
        fields = lambda s: s.__reduce_ex__(4)[2]
        parent = _PxsSeed.CheckCreateMasterSeed()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            ok = fields(_PxsSeed()) == (True, os.getppid()) == fields(parent)
            os.write(w, b"1" if ok else b"0")
            os._exit(0)
        os.close(w)
        print(os.read(r, 1).decode(), os.waitpid(pid, 0)[1])
    """)
    assert out.split() == ["1", "0"]
