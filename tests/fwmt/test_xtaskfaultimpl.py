"""Task-error record: its fields, die flag and string form."""
import sys

import pytest

from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
from redovurava._qrte._duv.fwssys.fwmt.api import xtaskfaultimpl as M
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

E = M._XTaskErrorImpl
FATAL, PLAIN = (_CoreTDbEngine.GetText(_ECoreTextID[f"eXTaskErrorImpl_ToString_0{n}"]) for n in (1, 2))
ANONYMOUS = -sys.maxsize - 1


@pytest.mark.parametrize("args, die, text", [
    ((7, True, "boom", 5), True, FATAL + "[7][5] boom"),
    ((7, True, "boom"), True, FATAL + "[7] boom"),
    ((7, False, "m", ANONYMOUS), False, PLAIN + "[7] m"),
    ((8, 0, None, 0), 0, PLAIN + "[8][0] None"),
    ((9, None, "m", _EFwErrorCode.UE_00185), None, PLAIN + f"[9][{int(_EFwErrorCode.UE_00185)}] m"),
    ((1, 1, 2, -3), True, FATAL + "[1][-3] 2"),
])
def test_record(args, die, text):
    r = E(*args)
    uid, fatal, msg, *ec = args
    assert (r._uniqueID, r._isFatalError, r._message, r._errorCode) == (uid, fatal, msg, ec[0] if ec else None)
    assert r._isDieError is die and str(r) == text


def test_class():
    assert E.__module__ == M.__name__ and E(1, False, "m", errCode_=3)._errorCode == 3
    r = E(1, False, "m")
    with pytest.raises(AttributeError):
        r._message = "other"
    with pytest.raises(AttributeError):
        r.extra = 1
