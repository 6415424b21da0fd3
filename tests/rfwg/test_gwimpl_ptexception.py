"""Public process exceptions: the gateway's factory chooses the wrapped kind exactly when the
process exception carries its cause as text; both read the process exception at each call."""
import pytest

from quarvex._qvxapi import IPTException, IPTWrappedException
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault import _PxsPSException, _PxsTSException
from redovurava._qrte._rfwg.gwimpl import _HMCPTX
from redovurava._qrte._rfwg.gwimplac import _PTException, _PTWrappedException


@pytest.mark.parametrize("make, kind, reason", [
    (lambda: _PxsTSException(msg_="m", code_=55, xcp_=ValueError("x" * 5000), maxXPS_=2000), _PTWrappedException,
     str),
    (lambda: _PxsTSException(msg_="m", code_=55, xcp_=ValueError("small"), maxXPS_=20000), _PTException, ValueError),
    (lambda: _PxsPSException(msg_="m", code_=49), _PTException, type(None)),
])
def test_factory_kind_and_reads(make, kind, reason):
    xcp = make()
    pub = _HMCPTX(xcp)
    assert type(pub) is kind and isinstance(pub, IPTException)
    assert pub.isWrappedException is (kind is _PTWrappedException)
    assert isinstance(pub, IPTWrappedException) is pub.isWrappedException
    assert (pub.message, pub.code, str(pub)) == (xcp.message, xcp.code, str(xcp))
    assert type(pub.reason) is reason and pub.reason == xcp.reason
    if pub.isWrappedException:
        assert pub.reasonType is ValueError
        assert pub.IsReasonType(ValueError) and not pub.IsReasonType(Exception) and not pub.IsReasonType(cls_=str)


def test_unset_wrapper_answers_none():
    pub = _PTWrappedException.__new__(_PTWrappedException)
    assert (pub.message, pub.code, pub.reason, pub.reasonType, pub.IsReasonType(ValueError)) == (
        None, None, None, None, False)
