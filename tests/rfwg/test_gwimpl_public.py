"""Public process exceptions, the public runtime-configuration view and the public interface
members they rest on."""
import pytest

import quarvex
from quarvex import ERtePolicyID as P
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault import _PxsException
from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig as C
from redovurava._qrte._rfwg.gwimplab import _RteConfig
from redovurava._qrte._rfwg.gwimplac import _PTException, _PTWrappedException

POLICIES = ["isForcedAutoStopEnabled", "isTerminalModeEnabled", "isSubSystemMessagingDisabled",
            "isSubSystemMultiProcessingDisabled", "isExceptionTrackingOfChildProcessesDisabled",
            "isLogRDConsoleSinkDisabled", "isLogRDFileSinkEnabled", "isLogRDTcpSinkEnabled"]
QUERIES = ["isValid", "isAutoStopEnabled"] + POLICIES


class FakeXcp:
    """A process exception double: what the wrappers read, nothing else."""

    def __init__(self, reason=None, reason_type=None):
        self.message, self.code, self.reason, self.reasonType = "m", 7, reason, reason_type

    def __str__(self):
        return "fake process exception"


def test_execution_results_have_short_aliases():
    E = quarvex.EExecutionCmdID
    assert E.CONTINUE is E.eContinueOrOK and E.STOP is E.eStopOrNOK
    assert [m.name for m in E] == ["eAbortOrFailed", "eCancelOrNOK", "eStopOrNOK", "eContinueOrOK"]


def test_override_returns_what_it_marks():
    def f():
        pass
    assert quarvex.override(f) is f and f.__override__ is True
    assert quarvex.override(len) is len


# --- process exceptions -------------------------------------------------------------------

@pytest.mark.parametrize("cls, wrapped", [(_PTException, False), (_PTWrappedException, True)])
@pytest.mark.parametrize("args", [(), (ValueError("v"), ValueError), ("text", KeyError)])
def test_wrappers_forward_every_read(cls, wrapped, args):
    xcp = FakeXcp(*args)
    w = cls(xcp) if wrapped else cls(xcp_=xcp)
    assert isinstance(w, quarvex.IPTException) and isinstance(w, quarvex.IPTWrappedException) == wrapped
    assert w.isWrappedException is wrapped
    assert (w.message, w.code, w.reason, str(w)) == ("m", 7, xcp.reason, "fake process exception")
    xcp.code = 8
    assert w.code == 8  # read at the time of the call


def test_real_process_exception_with_a_cause_too_large_to_travel():
    x = _PxsException("boom", 5, ValueError("x" * 20000), 9728)
    w = _PTWrappedException(x)
    assert isinstance(x.reason, str) and w.reason == x.reason and w.reasonType is ValueError
    assert (w.message, w.code, str(w)) == ("boom", 5, str(x))
    plain = _PTException(_PxsException("boom", 5, None, 9728))
    assert plain.reason is None and not plain.isWrappedException


@pytest.mark.parametrize("arg, expected", [
    (LookupError, True), (Exception, False), (KeyError, False), (LookupError("x"), False), ("LookupError", False),
])
def test_is_reason_type_matches_the_class_exactly(arg, expected):
    assert _PTWrappedException(FakeXcp("t", LookupError)).IsReasonType(cls_=arg) is expected


def test_is_reason_type_does_not_read_the_type_for_a_non_class():
    class Loud:
        @property
        def reasonType(self):
            raise RuntimeError("read")
    w = _PTWrappedException(Loud())
    assert w.IsReasonType(3) is False
    with pytest.raises(RuntimeError, match="read"):
        w.IsReasonType(int)


def test_process_exception_properties_are_the_interfaces_and_read_only():
    assert _PTException.message.fset is None and _PTWrappedException.reasonType.fset is None
    w = _PTWrappedException(FakeXcp())
    with pytest.raises(AttributeError):
        w.message = 1
    w.extra = 1  # no fixed attribute set
    assert w._PTException__xcp is w._PTWrappedException__xcp


def test_process_exception_without_process_exception_answers_none():
    w = _PTWrappedException.__new__(_PTWrappedException)
    assert (w.message, w.code, w.reason, w.reasonType, w.IsReasonType(int)) == (None, None, None, None, False)


# --- runtime-configuration view -----------------------------------------------------------

@pytest.fixture
def cfg():
    """No runtime configuration at the start of the test; the process's own one is back afterwards."""
    own = C._CoreRteConfig__sgltn
    C._CoreRteConfig__sgltn = None
    yield
    made = C._CoreRteConfig__sgltn
    if made is not None:
        made._CleanUp()
    C._CoreRteConfig__sgltn = own


def test_view_creates_the_configuration_unfrozen_with_defaults(cfg):
    v = _RteConfig()
    core = C._CoreRteConfig__sgltn
    assert core is not None and not core._isFrozen and v._RteConfig__i is core
    assert (v.isValid, v.isAutoStopEnabled) == (True, True)
    assert [getattr(v, q) for q in POLICIES] == [False] * len(POLICIES)
    assert str(v) == str(core)


def test_view_shows_later_requests_and_goes_false_after_clean_up(cfg):
    v = _RteConfig()
    C._ConfigureRtePolicy(P.eEnableTerminalMode)
    assert v.isTerminalModeEnabled and _RteConfig().isTerminalModeEnabled
    v._RteConfig__i._CleanUp()
    assert [getattr(v, q) for q in QUERIES] == [False] * len(QUERIES)


def test_view_is_read_only_and_takes_no_argument(cfg):
    with pytest.raises(TypeError):
        _RteConfig(1)
    v = _RteConfig()
    assert isinstance(v, quarvex.IRteConfig) and _RteConfig.isValid.fset is None
    with pytest.raises(AttributeError):
        v.isValid = True
    with pytest.raises(AttributeError):
        v.other = 1
    assert [getattr(_RteConfig.__new__(_RteConfig), q) for q in QUERIES] == [False] * len(QUERIES)
