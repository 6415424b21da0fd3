import pytest

from redovurava._qrte._duv.fwssys.fwmp.pxs import pxsdecls, pxsfault, pxstchief


@pytest.fixture
def clean_pxs():
    """No registered token guide, no class-wide exception budget and unset seed fields during
    the test; the guide and the budget of before are put back afterwards."""
    guide_cls, xcp_cls = pxstchief._PxsTokenGuide, pxsfault._PxsException
    saved = guide_cls._mstr, xcp_cls._PxsException__MAX_XPS
    guide_cls._mstr = None
    xcp_cls._DepInjection(None)
    pxsdecls._PxsSeed._Reset()
    yield
    guide_cls._mstr = saved[0]
    xcp_cls._DepInjection(saved[1])
    pxsdecls._PxsSeed._Reset()
