"""API gateway: the request ids, the executor holder, the request table (every row's operation,
arguments and result, the special rows) and the failure rules of a request."""
import types

import pytest

import quarvex
from helpers import code
from quarvex import _ApiRequest as R
from quarvex import _EApiRequestID as E
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._rfwg import gwimpl
from redovurava._qrte._rfwg.gwimplaa import _GImpDpy

FAST = ["eCreatePayload", "eSendMessage", "eBroadcastMessage", "eGetDefaultRunPhaseFrequencyMS",
        "eGetDefaultRunPhaseMaxProcessingTimeMS"]
ATTRS = ["_Mlogfront", "_IICoreMessage", "_CXMessage", "_CXPayload", "_CXTaskError", "_CXMsgChiefImpl",
         "_CPTException", "_CXTaskConfig", "_CXTaskXcpImpl", "_CXTskXcp", "_CPTWrappedException",
         "_Mxlogfrontbase", "_CRCTAgent", "_CRCMTAgent", "_CCoreApiBase", "_CRteConfig", "_CTaskManager",
         "_CCoreRteConfig", "_CXMPKitImpl", "_CXProcessAgent", "_CCoreApiConnectorAP"]

# The rows that pass the request's arguments: id -> (binding, operation; None: the constructor).
PLAIN = {
    "eSendMessage": ("_CXMsgChiefImpl", "_SendXMsg"),
    "eBroadcastMessage": ("_CXMsgChiefImpl", "_BroadcastXMsg"),
    "eGetDefaultRunPhaseFrequencyMS": ("_CXTaskConfig", "GetDefaultRunPhaseFrequencyMS"),
    "eGetDefaultRunPhaseMaxProcessingTimeMS": ("_CXTaskConfig", "GetDefaultRunPhaseMaxProcessingTimeMS"),
    "eStartQvxFW": ("_CCoreApiBase", "FwApiStartQvxFW"),
    "eStopQvxFW": ("_CCoreApiBase", "FwApiStopQvxFW"),
    "eJoinQvxFW": ("_CCoreApiBase", "FwApiJoinQvxFW"),
    "eTerminateProcesses": ("_CCoreApiBase", "FwApiTerminateProcesses"),
    "eIsCurTaskErrorFree": ("_Mxlogfrontbase", "_XIsErrorFree"),
    "eIsCurTaskFatalErrorFree": ("_Mxlogfrontbase", "_XIsFatalErrorFree"),
    "eGetCurTaskError": ("_Mxlogfrontbase", "_XGetCurrentError"),
    "eClearCurTaskError": ("_Mxlogfrontbase", "_XClearCurrentError"),
    "eSetCurTaskError": ("_Mxlogfrontbase", "_XSetError"),
    "eSetCurTaskErrorEC": ("_Mxlogfrontbase", "_XSetErrorEC"),
    "eSetCurTaskFatalError": ("_Mxlogfrontbase", "_XSetFatalError"),
    "eSetCurTaskFatalErrorEC": ("_Mxlogfrontbase", "_XSetFatalErrorEC"),
    "eIsFwAvailable": ("_CCoreApiBase", "FwApiIsFwAvailable"),
    "eIsLcFailureFree": ("_CCoreApiBase", "FwApiIsLcErrorFree"),
    "eIsTaskRunning": ("_CCoreApiBase", "FwApiIsXTaskRunning"),
    "eIsFTPythonVersion": ("_CCoreApiBase", "FwApiIsFTPythonVersion"),
    "eGetLcFailure": ("_CCoreApiBase", "FwApiGetLcFailure"),
    "eGetQuarvexFeVersion": ("_CCoreApiBase", "FwApiGetQuarvexFeVer"),
    "eGetRedovurAvaVersion": ("_CCoreApiBase", "FwApiGetRedovurAvaVer"),
    "eGetPythonVersion": ("_CCoreApiBase", "FwApiGetPythonVer"),
    "eGetPlatform": ("_CCoreApiBase", "FwApiGetPlatform"),
    "eGetAvailableCpuCoresCount": ("_CCoreApiBase", "FwApiAvailableCpuCoresCount"),
    "eLogTrace": ("_Mxlogfrontbase", "_XLogTrace"),
    "eLogDebug": ("_Mxlogfrontbase", "_XLogDebug"),
    "eLogInfo": ("_Mxlogfrontbase", "_XLogInfo"),
    "eLogWarning": ("_Mxlogfrontbase", "_XLogWarning"),
    "eLogError": ("_Mxlogfrontbase", "_XLogError"),
    "eLogErrorEC": ("_Mxlogfrontbase", "_XLogErrorEC"),
    "eLogFatal": ("_Mxlogfrontbase", "_XLogFatal"),
    "eLogFatalEC": ("_Mxlogfrontbase", "_XLogFatalEC"),
    "eLogFault": ("_Mxlogfrontbase", "_XLogFault"),
    "eLogFaultEC": ("_Mxlogfrontbase", "_XLogFaultEC"),
    "eIsCurrentStartMethod": ("_CXMPKitImpl", "_MPIsCurrentStartMethod"),
    "eGetSystemDefaultStartMethodID": ("_CXMPKitImpl", "_MPGetSystemDefaultStartMethodID"),
    "eIsValidStartMethodName": ("_CXMPKitImpl", "_MPIsValidStartMethodName"),
    "eGetDefinedStartMethdsNameList": ("_CXMPKitImpl", "_MPGetDefinedStartMethdsNameList"),
    "eGetCurrentStartMethodID": ("_CXMPKitImpl", "_MPGetCurrentStartMethodID"),
    "eGetCurrentStartMethodName": ("_CXMPKitImpl", "_MPGetCurrentStartMethodName"),
    "eMapStartMethodToID": ("_CXMPKitImpl", "_MPMapStartMethodToID"),
    "eCurrentProcessStartMethodAsString": ("_CXMPKitImpl", "_MPCurrentStartMethodAsString"),
    "eCreatePA": ("_CXProcessAgent", None),
}
SPECIAL = {"eCreatePayload", "eJoinTasks", "eJoinProcesses", "eRtePolicyGetConfig", "eRtePolicyConfigure",
           "eGetCTask", "eCreateRCTA"}


class Fake:
    """A bound class or module: every operation (and the class itself, as a constructor) records
    its call and answers a value that names it."""

    def __init__(self, name, calls):
        self._name, self._calls = name, calls

    def __call__(self, *a, **k):
        self._calls.append((self._name, None, a, k))
        return (self._name, None)

    def __getattr__(self, op):
        if op.startswith("__"):
            raise AttributeError(op)

        def call(*a, **k):
            self._calls.append((self._name, op, a, k))
            return (self._name, op)

        return call


@pytest.fixture
def calls(monkeypatch):
    """Every binding of _GII but the logging interface replaced by a recording fake (both groups
    count as bound)."""
    from redovurava._qrte._duv.fwssys.fwcore.logging import logfront

    log = []
    for a in ATTRS:
        monkeypatch.setattr(_GImpDpy, a, Fake(a, log))
    monkeypatch.setattr(_GImpDpy, "_Mlogfront", logfront)
    return log


def hmaif(rid, *a, kw=None, unjoined=None):
    req = R(E[rid] if isinstance(rid, str) else rid, a, kw, unjoined)
    return gwimpl._HMAIF(req)


def test_ids():
    assert len(E) == 52 and len({m.value for m in E}) == 52
    assert {m.name for m in E if m.isFastPathApi} == set(FAST)
    assert set(PLAIN) | SPECIAL == {m.name for m in E}
    assert E.eSendMessage.apiDisplayName == "eSendMessage"
    r = R(E.eGetPlatform)
    assert (r.posArgs, r.kwArgs, r.unjoinedList) == ((), {}, None)


@pytest.mark.parametrize("rid", sorted(PLAIN))
def test_plain_rows_pass_the_arguments_and_answer_the_result(calls, rid):
    binding, op = PLAIN[rid]
    assert hmaif(rid, 1, 2, kw={"k": 3}) == (binding, op)
    assert calls == [(binding, op, (1, 2), {"k": 3})]


@pytest.mark.parametrize("args", [[1, 2], (x for x in (1, 2)), (1, 2)], ids=["list", "generator", "tuple"])
def test_positional_arguments_of_any_iterable(calls, args):
    assert gwimpl._HMAIF(R(E.eGetPlatform, args)) == ("_CCoreApiBase", "FwApiGetPlatform")
    assert calls[0][2] == (1, 2)


def test_a_mapping_that_is_no_dict_is_passed_as_a_new_dict(calls):
    import types

    kw = types.MappingProxyType({"a": 1})
    gwimpl._HMAIF(R(E.eLogInfo, (), kw))
    assert calls[0][3] == {"a": 1}


@pytest.mark.parametrize("valid", [True, False])
def test_payload_row_answers_only_a_valid_payload(monkeypatch, calls, valid):
    class P:
        isValidPayload = valid

        def __init__(self, *a, **k):
            calls.append(("P", a, k))

    monkeypatch.setattr(_GImpDpy, "_CXPayload", P)
    res = hmaif("eCreatePayload", kw={"cont_": {"a": 1}})
    assert isinstance(res, P) if valid else res is None
    assert calls == [("P", (), {"cont_": {"a": 1}})]


@pytest.mark.parametrize("rid, op", [("eJoinTasks", "FwApiJoinTasks"), ("eJoinProcesses", "FwApiJoinProcesses")])
@pytest.mark.parametrize(
    "left, given, after",
    [
        (["a", "b"], ["old"], ["a", "b"]),
        ([], ["old"], []),
        (None, ["old"], []),
        (["a"], None, None),
        (["a"], ("old",), ("old",)),
    ],
)
def test_join_rows_fill_the_list_of_items_not_joined_in_place(monkeypatch, calls, rid, op, left, given, after):
    class Base:
        @staticmethod
        def _op(*a, **k):
            calls.append((a, k))
            return (7, left)

    monkeypatch.setattr(_GImpDpy, "_CCoreApiBase", type("B", (), {op: Base._op}))
    assert hmaif(rid, "t", kw={"timeout_": 1}, unjoined=given) == 7
    assert calls == [(("t",), {"timeout_": 1})]
    assert given == after


def test_join_that_answers_no_pair_is_reported(monkeypatch, calls, reports):
    monkeypatch.setattr(_GImpDpy, "_CCoreApiBase", type("B", (), {"FwApiJoinTasks": staticmethod(lambda: (1, 2, 3))}))
    lst = ["old"]
    assert hmaif("eJoinTasks", unjoined=lst) is None
    assert lst == ["old"]
    assert code("UE_00273") in reports.codes()


def test_runtime_policy_rows(calls):
    assert hmaif("eRtePolicyGetConfig", 1, kw={"x": 2}) == ("_CRteConfig", None)
    assert hmaif("eRtePolicyConfigure", 1, kw={"fwrdFileSinkPath_": "p"}) == ("_CRteConfig", None)
    assert calls == [
        ("_CRteConfig", None, (), {}),
        ("_CCoreRteConfig", "_ConfigureRtePolicy", (1,), {"fwrdFileSinkPath_": "p"}),
        ("_CRteConfig", None, (), {}),
    ]


def test_configure_failure_makes_no_view(monkeypatch, calls, reports):
    def fail(*a, **k):
        raise ValueError("bad policy")

    monkeypatch.setattr(_GImpDpy, "_CCoreRteConfig", type("C", (), {"_ConfigureRtePolicy": staticmethod(fail)}))
    assert hmaif("eRtePolicyConfigure", 1) is None
    assert calls == [] and reports.codes() == [code("UE_00273")]


def test_current_rc_task_row_ignores_the_arguments(calls):
    assert hmaif("eGetCTask", 1, kw={"a": 2}) == ("_CCoreApiConnectorAP", "_APGetCurRcTask")
    assert calls == [("_CCoreApiConnectorAP", "_APGetCurRcTask", (), {})]


@pytest.mark.parametrize("sel, cls", [(True, "_CRCMTAgent"), (0, "_CRCTAgent")])
def test_rc_task_row_picks_the_class_by_the_first_argument(calls, sel, cls):
    """The arguments after the selector reach the agent's constructor, keywords included (a
    callback given by name is not lost)."""
    assert hmaif("eCreateRCTA", sel, "alias", kw={"cbRun_": print}) == (cls, None)
    assert calls == [(cls, None, (sel, "alias"), {"cbRun_": print})]


@pytest.mark.parametrize("kw", [None, {"bMainTask_": False, "rctInst_": None}])
def test_rc_task_row_without_arguments_is_reported(calls, reports, kw):
    """Without a positional argument (bMainTask_ given by keyword or not at all) the report names
    the missing argument."""
    assert hmaif("eCreateRCTA", kw=kw) is None
    [r] = reports.take()
    assert calls == [] and r.code == code("UE_00273")
    assert "TypeError" in r.text and "bMainTask_" in r.text and "by position only" in r.text, r.text


@pytest.fixture
def real_base(monkeypatch):
    """The logging interface and the framework operations bound, the rest of _GII as it is."""
    from redovurava._qrte._duv.fwssys.fwcore.logging import logfront
    from redovurava._qrte._duv.fwssys.fwctrl.coreapibase import _CoreApiBase

    monkeypatch.setattr(_GImpDpy, "_Mlogfront", logfront)
    monkeypatch.setattr(_GImpDpy, "_CCoreApiBase", _CoreApiBase)


def test_bad_arguments_give_one_report_and_none(real_base, reports):
    assert hmaif("eIsTaskRunning") is None
    (r,) = reports.take()
    assert r.text.startswith("Invalid arguments of type TypeError for API request eIsTaskRunning: ")
    assert r.code == code("UE_00273")
    assert "TypeError" in r.text and "eIsTaskRunning" in r.text


def test_keyword_arguments_none_give_one_report(real_base, reports):
    req = R(E.eGetPlatform)
    req.kwArgs = None
    assert gwimpl._HMAIF(req) is None
    assert reports.codes() == [code("UE_00273")]


@pytest.mark.parametrize("call, rid, args, kw", [
    (lambda: quarvex.SendMessage(5, 1001, payload_={"a": 1}), "eSendMessage", (5, 1001), {"payload_": {"a": 1}}),
    (lambda: quarvex.SendMessage(5, 1001, 1002, None), "eSendMessage", (5, 1001, 1002, None), {}),
    (lambda: quarvex.BroadcastMessage(1001), "eBroadcastMessage", (1001,), {}),
], ids=["keyword", "positional", "broadcast"])
def test_public_sends_reach_the_bound_member_with_the_arguments_as_given(calls, call, rid, args, kw):
    """A send skips the request: the manager bound in _GII (here a replacement) gets the call."""
    quarvex.GetPlatform()  # the public calls have taken the gateway's executor
    del calls[:]
    binding, op = PLAIN[rid]
    assert call() == (binding, op) and calls == [(binding, op, args, kw)]


@pytest.mark.parametrize("rid, public", [
    ("eSendMessage", lambda: quarvex.SendMessage(5)),
    ("eBroadcastMessage", lambda: quarvex.BroadcastMessage(5)),
])
def test_a_public_send_that_raises_is_reported_as_its_request_would_be(monkeypatch, real_base, reports, rid, public):
    class TX(quarvex.ITaskException):
        pass

    raised = [ValueError("boom")]

    def boom(*a, **k):
        raise raised[0]

    members = {"_SendXMsg": staticmethod(boom), "_BroadcastXMsg": staticmethod(boom)}
    monkeypatch.setattr(_GImpDpy, "_CXMsgChiefImpl", type("C", (), members))
    quarvex.GetPlatform()
    assert public() is None
    (direct,) = reports.take()
    assert hmaif(rid, 5) is None
    (via_request,) = reports.take()
    assert direct.code == code("UE_00273") and (direct.code, direct.text) == (via_request.code, via_request.text)
    for raised[0] in (TX("t"), KeyboardInterrupt()):
        with pytest.raises(type(raised[0])):
            public()
    assert reports.take() == []


@pytest.mark.parametrize("name, public", [
    ("_SendXMsg", lambda: quarvex.SendMessage(5)),
    ("_BroadcastXMsg", lambda: quarvex.BroadcastMessage(5)),
])
def test_a_public_send_calls_the_managers_member_replaced_on_its_class(monkeypatch, real_base, reports, name, public):
    """The public send answers from the message API manager's own member without looking it up, until
    the class's member is replaced (before the first send, and between two sends): the replacement
    is called from then on, with the arguments as given."""
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgchiefimpl import _XMsgChiefImpl

    quarvex.GetPlatform()
    monkeypatch.setattr(_GImpDpy, "_CXMsgChiefImpl", _XMsgChiefImpl)
    calls = []
    own = getattr(_XMsgChiefImpl, name)

    def replace():
        monkeypatch.setattr(_XMsgChiefImpl, name, staticmethod(lambda *a, **k: calls.append(a) or 7))

    assert public() == 0 and calls == []  # the own member: no framework, nothing sent
    replace()
    assert public() == 7 and public() == 7 and calls == [(5,), (5,)]
    monkeypatch.setattr(_XMsgChiefImpl, name, own)
    assert public() == 0 and len(calls) == 2
    reports.take()


def test_an_id_no_row_serves_answers_none_without_report(calls, reports):
    assert hmaif(0) is None and hmaif(99) is None
    assert calls == [] and reports.take() == []


def test_task_exception_and_keyboard_interrupt_pass(monkeypatch, calls, reports):
    class TX(quarvex.ITaskException):
        pass

    def raise_(x):
        def f(*a, **k):
            raise x

        return f

    for x in (TX("t"), KeyboardInterrupt()):
        monkeypatch.setattr(_GImpDpy, "_CCoreApiBase", type("B", (), {"FwApiGetPlatform": staticmethod(raise_(x))}))
        with pytest.raises(type(x)):
            hmaif("eGetPlatform")
    assert reports.take() == []


def test_real_operations_through_the_executor():
    from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _SystemInfo
    from redovurava._qrte._rfwg.gwimplae import _XTaskConfig

    assert hmaif("eGetPlatform") == _SystemInfo._GetPlatform()
    assert hmaif("eGetDefaultRunPhaseFrequencyMS") == _XTaskConfig.GetDefaultRunPhaseFrequencyMS() == 100
    assert hmaif("eGetDefaultRunPhaseMaxProcessingTimeMS") == _XTaskConfig.GetDefaultRunPhaseMaxProcessingTimeMS()
    assert hmaif("eIsFwAvailable") is False
    left = ["old"]
    assert hmaif("eJoinTasks", unjoined=left) == 0 and left == []
    assert hmaif("eTerminateProcesses") == 0
    assert hmaif("eGetCTask") is None


def test_run_phase_defaults_of_a_subclass_or_a_replaced_query_are_called_by_name(monkeypatch, reports):
    """The engine's own task configuration is answered in C++; a subclass bound in _GII, a
    query replaced on the engine's class or a request with arguments go through the call."""
    from redovurava._qrte._rfwg.gwimplae import _XTaskConfig

    _GImpDpy._Do()

    class Sub(_XTaskConfig):
        @staticmethod
        def GetDefaultRunPhaseFrequencyMS():
            return 7

    monkeypatch.setattr(_GImpDpy, "_CXTaskConfig", Sub)
    assert hmaif("eGetDefaultRunPhaseFrequencyMS") == 7
    assert hmaif("eGetDefaultRunPhaseMaxProcessingTimeMS") == 50  # inherited
    monkeypatch.setattr(_GImpDpy, "_CXTaskConfig", _XTaskConfig)
    monkeypatch.setattr(_XTaskConfig, "GetDefaultRunPhaseMaxProcessingTimeMS", staticmethod(lambda: 9))
    assert (hmaif("eGetDefaultRunPhaseFrequencyMS"), hmaif("eGetDefaultRunPhaseMaxProcessingTimeMS")) == (100, 9)
    assert reports.take() == []
    assert hmaif("eGetDefaultRunPhaseFrequencyMS", 1) is None
    assert hmaif("eGetDefaultRunPhaseFrequencyMS", kw={"x": 1}) is None
    assert reports.codes() == [code("UE_00273")] * 2


@pytest.fixture
def unbound(monkeypatch):
    """Both groups of _GII unbound (restored afterwards)."""
    for a in ATTRS:
        monkeypatch.setattr(_GImpDpy, a, None)


def test_holder(unbound):
    H = gwimpl._HCAAFH
    assert H._HMAI() is gwimpl._HMAIF and H._HMAI() is gwimpl._HMAIF
    assert H._DepInjection(_EDepInjCmd.eInject) is False and _GImpDpy._Mlogfront is None
    assert H._DepInjection(_EDepInjCmd.eFinalize) is True
    first = {a: getattr(_GImpDpy, a) for a in ATTRS}
    assert first["_Mlogfront"] is not None and first["_CXPayload"] is not None
    assert first["_CCoreApiBase"] is None  # the second group waits for a request that needs it
    assert H._DepInjection(_EDepInjCmd.eFinalize) is True and H._HMAI() is gwimpl._HMAIF
    assert {a: getattr(_GImpDpy, a) for a in ATTRS} == first
    assert gwimpl._GII is _GImpDpy


class Reason:
    def __init__(self, reason):
        self.reason = reason


# factory, arguments, binding it makes, arguments the binding gets
FACTORIES = [
    ("_HMCM", ("m",), {}, "_CXMessage", (("m",), {})),
    ("_HMCM", (), {"msg_": "m"}, "_CXMessage", (("m",), {})),
    ("_HMCTX", ("x",), {}, "_CXTskXcp", (("x",), {})),
    ("_HMCTE", (), {"terr_": "t"}, "_CXTaskError", (("t",), {})),
    ("_HMCP", (), {}, "_CXPayload", ((), {"cont_": None, "bSkipSerDes_": False})),
    ("_HMCP", ({"a": 1},), {}, "_CXPayload", ((), {"cont_": {"a": 1}, "bSkipSerDes_": False})),
    ("_HMCP", (), {"cont_": {"a": 1}, "bSkipSerDes_": True}, "_CXPayload",
     ((), {"cont_": {"a": 1}, "bSkipSerDes_": True})),
    ("_HMCPTX", (Reason("text"),), {}, "_CPTWrappedException", None),
    ("_HMCPTX", (Reason(None),), {}, "_CPTException", None),
    ("_HMCPTX", (Reason(ValueError("v")),), {}, "_CPTException", None),
]


@pytest.mark.parametrize("factory, args, kw, binding, passed", FACTORIES)
def test_factories_make_the_class_bound_in_the_provider(calls, factory, args, kw, binding, passed):
    assert getattr(gwimpl, factory)(*args, **kw) == (binding, None)
    ((name, op, a, k),) = calls
    assert (name, op) == (binding, None)
    assert (a, k) == (passed if passed else (args, {}))


def test_a_factory_binds_the_first_group_when_unbound(unbound):
    from redovurava._qrte._rfwg.gwimplad import _XPayload

    p = gwimpl._HMCP({"a": 1})
    assert type(p) is _XPayload and p.numParameters == 1
    assert _GImpDpy._CXPayload is _XPayload and _GImpDpy._CCoreApiBase is None


class _PropertyModule(types.ModuleType):
    """A module class whose _XIsErrorFree is found before the module's own dictionary."""

    _XIsErrorFree = property(lambda self: lambda: "by the module's class")


def _other_module():
    m = types.ModuleType("double")
    m._XIsErrorFree = lambda: "by another module"
    return m


@pytest.mark.parametrize(
    "replace, answer",
    [
        (lambda mp, mod: mp.setattr(mod, "_XIsErrorFree", lambda: "by the patched function"), "by the patched function"),
        (lambda mp, mod: mp.setattr(_GImpDpy, "_Mxlogfrontbase", _other_module()), "by another module"),
        (lambda mp, mod: mp.setattr(mod, "__class__", _PropertyModule), "by the module's class"),
    ],
    ids=["module-function-patched", "other-module-bound", "module-class-replaced"],
)
def test_the_error_free_query_answers_in_cpp_until_its_function_is_replaced(monkeypatch, real_base, reports, replace, answer):
    """IsCurTaskErrorFree answers from the engine's module function in C++ while _GII binds that
    module and it keeps its own function; replaced between two calls, the replacement answers by
    name, and once undone the engine's answer is back."""
    from redovurava._qrte._duv.fwssys.fwmt.api import xlogfrontbase

    monkeypatch.setattr(_GImpDpy, "_Mxlogfrontbase", xlogfrontbase)
    assert quarvex.IsCurTaskErrorFree() is True
    with monkeypatch.context() as mp:
        replace(mp, xlogfrontbase)
        assert quarvex.IsCurTaskErrorFree() == answer
        assert hmaif("eIsCurTaskErrorFree") == answer
    assert type(xlogfrontbase) is types.ModuleType and quarvex.IsCurTaskErrorFree() is True
    assert reports.take() == []
