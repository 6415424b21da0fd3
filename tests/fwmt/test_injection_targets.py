"""Class-level injection of the child-process link and the gateway's executor holder."""
import pytest

import helpers
from redovurava._qrte._duv.fwssys.assys.ifs.ifxprocapi import _ISvcProcMgr
from redovurava._qrte._duv.fwssys.fwmp.xprocesslink import _XProcessLink as XL
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn as ATC
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as C
from redovurava._qrte._rfwg import gwimpl

E = helpers.code


@pytest.fixture
def pmi(monkeypatch):
    monkeypatch.setattr(XL, "_XProcessLink__pmi", None)
    return lambda: XL._XProcessLink__pmi


class PM(_ISvcProcMgr):
    pass


def test_passes_differ_between_classes():
    assert id(ATC) != id(XL)


def test_process_link_injection(reports, pmi):
    svc = PM()
    assert XL._DepInjection(C.eDeInject, id(XL)) is False  # nothing held
    assert reports.codes() == [E("VFE_00955")]
    assert XL._DepInjection(C.eFinalize, id(XL), pmi_=None) is False
    assert XL._DepInjection(C.eFinalize, id(XL), pmi_=svc) is True and pmi() is svc
    assert XL._DepInjection(C.eInject, id(XL), pmi_=PM()) is False and pmi() is svc
    assert reports.codes() == [E("VFE_00955")] * 2
    assert XL._DepInjection(C.eDeInject, id(XL)) is True and pmi() == id(svc)
    # The identity number left behind gives way to the next run's service (a second start in
    # the same process), which a de-injection withdraws in turn.
    nxt = PM()
    assert XL._DepInjection(C.eFinalize, id(XL), pmi_=nxt) is True and pmi() is nxt
    assert XL._DepInjection(C.eDeInject, id(XL)) is True and pmi() == id(nxt)
    assert XL._DepInjection(C.eDeInject, id(XL)) is False
    assert reports.codes() == [E("VFE_00955")]


def test_process_link_refuses_wrong_pass(reports, pmi):
    assert XL._DepInjection(C.eFinalize, id(ATC), pmi_=PM()) is False and pmi() is None
    assert reports.codes() == [E("VFE_00953"), E("VFE_00955")]


def test_deinjection_needs_a_service_instance(reports, pmi):
    other = object()
    assert XL._DepInjection(C.eFinalize, id(XL), pmi_=other) is True and pmi() is other
    assert XL._DepInjection(C.eDeInject, id(XL)) is False and pmi() is other
    assert reports.codes() == [E("VFE_00955")]


@pytest.mark.parametrize("cmd, result", [(c, c is C.eFinalize) for c in C])
def test_executor_holder(monkeypatch, cmd, result):
    H = gwimpl._HCAAFH
    monkeypatch.setattr(H, "_HCAAFH__ApiXtor", None)
    assert H._DepInjection(cmd) is result
    assert H._HCAAFH__ApiXtor is (gwimpl._HMAIF if result else None)
    assert H._HMAI() is gwimpl._HMAIF and H._HCAAFH__ApiXtor is gwimpl._HMAIF


def test_executor_answers_none_for_what_is_no_request(reports):
    assert gwimpl._HMAIF(object()) is None
    codes = [r.code for r in reports.take()]
    assert codes and set(codes) == {E("UE_00273")}
