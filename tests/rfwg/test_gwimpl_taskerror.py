"""The gateway's public task error: _HMCTE builds an _XTaskError (an ITaskError) over an engine
task-error record and answers from it."""
import quarvex
from redovurava._qrte._duv.fwssys.fwmt.api.xtaskfaultimpl import _XTaskErrorImpl
from redovurava._qrte._rfwg import gwimpl, gwimplac


def test_public_task_error_answers_from_its_record():
    rec = _XTaskErrorImpl(12, False, "went wrong", 20013)
    e = gwimpl._HMCTE(rec)
    assert type(e) is gwimplac._XTaskError and isinstance(e, quarvex.ITaskError)
    assert (e.uniqueID, e.message, e.errorCode, e.isFatalError) == (12, "went wrong", 20013, False)
    assert str(e) == str(rec) and gwimpl._HMCTE(rec) is not e
    blank = gwimplac._XTaskError.__new__(gwimplac._XTaskError)
    assert (blank.uniqueID, blank.isFatalError) == (None, None)
