"""Framework exception root and the wrapper of a caught host exception."""
import traceback

import pytest

from redovurava._qrte._duv.fwssys.fwerrh import qvxexception as qx


def test_wrapped_exception_is_a_framework_exception():
    try:
        raise ValueError("bad value")
    except ValueError as e:
        caught, tb = e, traceback.format_exc()
    w = qx._QvxBaseException(caught, tb_=tb)
    assert isinstance(w, qx._QvxXcpRootBase) and isinstance(w, Exception)
    assert w.args == (caught,)
    assert str(w) == "ValueError: bad value\n" + tb
    assert str(qx._QvxBaseException(KeyError("k"))) == "KeyError: 'k'"
    with pytest.raises(qx._QvxXcpRootBase):
        raise w
