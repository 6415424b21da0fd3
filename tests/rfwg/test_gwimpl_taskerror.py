"""The gateway's public task error: _HMCTE builds an _XTaskError (an ITaskError) over an engine
task-error record and answers from it; _HMCTX an _XTskXcp (an ITaskException) over the task
exception facade it makes from a record."""
import pytest

import quarvex
from redovurava._qrte._duv.fwssys.fwcore.types import basetypes
from redovurava._qrte._duv.fwssys.fwerrh.logs import qvxexception as qx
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


def public_xcp_values(x):
    return (x.isDieException(), x.uniqueID, x.message, x.errorCode, x.callstack, x.traceback, str(x))


def test_public_task_exception_holds_the_facade_and_keeps_its_answers_after_cleanup():
    rec = qx._XTaskXcpImpl(uid_=7, xm_="boom", ec_=20013, tb_="tb", cst_="cst", bDieXcp_=True)
    x = gwimpl._HMCTX(rec)
    assert type(x).__bases__ == (quarvex.ITaskException,) and isinstance(x, quarvex.ITaskException)
    assert not isinstance(x, qx._XTaskXcpBase) and type(x._XTskXcp__bxcp) is qx._XTaskXcpBase
    before = public_xcp_values(x)
    assert before == (True, 7, "boom", 20013, "cst", "tb", str(rec))
    for _ in range(2):
        assert x.CleanUp() is None
        assert public_xcp_values(x) == before
    with pytest.raises(quarvex.ITaskException):  # raised and caught as the interface's exception
        raise x


def test_public_task_exception_from_other_objects():
    x = gwimplac._XTskXcp("plain text")
    ref = qx._XTaskXcpImpl(xm_="plain text")
    assert public_xcp_values(x)[:6] == (False, ref._uniqueID, "plain text", None, ref._callstack, ref._traceback)
    none_msg = gwimplac._XTskXcp(xcp_=qx._XTaskXcpImpl(uid_=3))
    assert none_msg.message == basetypes._CommonDefines._STR_NONE and none_msg.isDieException() is False
    blank = gwimplac._XTskXcp.__new__(gwimplac._XTskXcp)
    assert public_xcp_values(blank)[:6] == (False, None, None, None, None, None)
