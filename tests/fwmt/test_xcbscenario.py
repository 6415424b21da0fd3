"""Callback scenarios of rc tasks: callback ids and records, the records' signature check, the
scenario's queries, its construction from single callbacks or a phased instance, and the checks
that decide which combinations of callbacks and kinds of task are valid."""
import inspect
import operator
import sys

import pytest

import quarvex
from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _FwIntEnum
from redovurava._qrte._duv.fwssys.fwmt import xcbscenario as M
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

ID = M._EXCallbackID
Rec = M._XCallback
Scn = M._XCbScenario
TEXT = _CoreTDbEngine.GetText
T = _ECoreTextID


def text(name, *args):
    return TEXT(T[name]).format(*args)


def wrap(callable_, name=None):
    return _CoreCallable.CreateInstance(callable_, name, False)


def record(callable_, cid=ID.eRun, generic=False):
    return Rec(cid, wrap(callable_), generic)


class Wrapper:
    """A stand-in wrapper: answers the queries a record forwards and counts its clean-ups."""

    def __init__(self, func=None, name="cb"):
        self._callbackFunction, self.callbackName, self.cleanups = func, name, 0
        self.ifsoruce, self.ifSpecType, self.calls = "source", "spec", []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "answer"

    def CleanUp(self):
        self.cleanups += 1


# ---------------------------------------------------------------------------------------
# Callback ids and records


def test_callback_ids():
    assert issubclass(ID, _FwIntEnum) and ID.__module__ == M.__name__
    assert [(m.name, int(m)) for m in ID] == [("eSetup", 0), ("eRun", 1), ("eTeardown", 2), ("eProcExtMsg", 3),
                                              ("eProcIntMsg", 4)]
    queries = ["isSetup", "isRun", "isTeardown", "isProcExtMsg", "isProcIntMsg"]
    assert [[getattr(m, q) for q in queries] for m in ID] == [[i == k for k in range(5)] for i in range(5)]
    assert (ID.eSetup.compactName, ID.eProcExtMsg.compactName) == ("Setup", "ProcExtMsg")


@pytest.mark.parametrize("cid", list(ID))
def test_record_queries_follow_its_id(cid):
    w = wrap(print)
    r = Rec(cid, w, False)
    queries = ["isSetup", "isRun", "isTeardown", "isProcExtMsg", "isProcIntMsg"]
    assert [getattr(r, q) for q in queries] == [int(cid) == k for k in range(5)]
    assert r.isValid and r.callbackID is cid and r.isGeneric is False
    assert (r.callbackName, r.ifsoruce, r.ifSpecType, r._callbackFunction) == (
        w.callbackName, w.ifsoruce, w.ifSpecType, w._callbackFunction)


def test_record_call_forwards_arguments_and_exceptions():
    w = Wrapper()
    r = Rec(ID.eRun, w, 7)
    assert r.isGeneric == 7  # the flag as it was given
    assert r(1, "two", key=3) == "answer" and w.calls == [((1, "two"), {"key": 3})]

    def fails(*_):
        raise LookupError("from the callback")

    with pytest.raises(LookupError, match="from the callback"):
        record(fails)(1)

    class Sub(Rec):  # a Python subclass is called through the type's call slot
        pass

    assert Sub(ID.eRun, wrap(lambda *a, **k: (a, k)), False)(1, k=2) == ((1,), {"k": 2})


def test_record_clean_up_and_invalid_records(reports):
    w = Wrapper()
    r = Rec(ID.eTeardown, w, True)
    r.CleanUp()
    r.CleanUp()
    never = Rec(None, Wrapper(), True)
    for x in (r, never):
        assert not x.isValid and not x.isGeneric
        assert not any(getattr(x, q) for q in ("isSetup", "isRun", "isTeardown", "isProcExtMsg", "isProcIntMsg"))
        assert [x.callbackID, x.callbackName, x.ifsoruce, x.ifSpecType, x._callbackFunction] == [None] * 5
        assert x("arg") is None and x._ToString() is None and str(x) == ""
        assert x.CheckCallbackSignature("Task") is False
    assert w.cleanups == 1 and w.calls == [] and never._XCallback__cbif.cleanups == 0
    assert reports.take() == []


def test_record_string_forms_differ_only_in_the_middle_part():
    specific, generic = record(print, ID.eProcExtMsg, False), record(print, ID.eProcExtMsg, True)
    expect = TEXT(T.eXCbScenario_XCallback_ToString_002)
    assert str(specific) == expect.format("", "ProcExtMsg", "__call__")
    assert str(generic) == expect.format(TEXT(T.eXCbScenario_XCallback_ToString_001), "ProcExtMsg", "__call__")


# ---------------------------------------------------------------------------------------
# The signature check of a record


def no_params():
    pass


def three_params(a, b, c):
    pass


def one_param(a):
    pass


def one_optional(a=1):
    pass


def two_params(a, b):
    pass


class Holder:
    def on_message(self, xmsg):
        pass

    @staticmethod
    def static(xmsg):
        pass


def module_function():
    pass


MISMATCH_013, MISMATCH_015 = "eLogMsg_XCbScenario_TID_013", "eLogMsg_XCbScenario_TID_015"


def one_positional_only(obj, /):
    pass


def signature_readable(func):
    try:
        inspect.signature(func)
    except (TypeError, ValueError):
        return False
    return True


# A built-in callable: where the interpreter reads its signature, (obj, /), it fits as a Python
# function of that signature does; where it cannot, the check refuses it.
ITEMGETTER = operator.itemgetter(1)

SIGNATURES = [
    # callable, id, generic form, expected: None (fits) or the mismatch text id
    (no_params, ID.eRun, False, None),
    (no_params, ID.eRun, True, MISMATCH_013),
    (three_params, ID.eSetup, False, None),
    (three_params, ID.eSetup, True, None),
    (one_param, ID.eTeardown, True, None),
    (one_param, ID.eTeardown, False, MISMATCH_015),
    (one_optional, ID.eTeardown, False, None),
    (Holder().on_message, ID.eProcExtMsg, False, None),
    (Holder().on_message, ID.eProcExtMsg, True, MISMATCH_013),
    (two_params, ID.eProcIntMsg, False, MISMATCH_013),
    (two_params, ID.eProcIntMsg, True, None),
    (one_positional_only, ID.eRun, False, None),
    (ITEMGETTER, ID.eRun, False, None if signature_readable(ITEMGETTER) else MISMATCH_015),
]


@pytest.mark.parametrize("func, cid, generic, mismatch", SIGNATURES)
def test_signature_counts(func, cid, generic, mismatch, reports):
    r = record(func, cid, generic)
    assert r.CheckCallbackSignature("Task") is (mismatch is None)
    if mismatch is None:
        assert reports.take() == []
        return
    name = r.callbackName
    minimum = {ID.eRun: (-1, 1), ID.eSetup: (-1, 1), ID.eTeardown: (0, 1), ID.eProcExtMsg: (1, 2),
               ID.eProcIntMsg: (1, 2)}[cid][generic]
    args = ("Task", name, minimum, name) if mismatch == MISMATCH_013 else ("Task", name, name)
    expect = text(mismatch, *args) + (TEXT(T.eLogMsg_XCbScenario_TID_014) if generic else "")
    [rep] = reports.take()
    assert (rep.code, rep.text) == (code("UE_00228"), expect)


@pytest.mark.parametrize("wrapper", [wrap(Holder, "static"), wrap(sys.modules[__name__], "module_function")],
                         ids=["static method", "module function"])
def test_signature_check_refuses_unsupported_kinds(wrapper, reports):
    assert Rec(ID.eRun, wrapper, False).CheckCallbackSignature("Task") is False
    [rep] = reports.take()
    assert (rep.code, rep.text) == (code("UE_00227"), text("eLogMsg_XCbScenario_TID_012", "Task", wrapper.callbackName))


def test_signature_check_of_a_function_that_is_not_callable(reports):
    assert Rec(ID.eRun, Wrapper(func=5), False).CheckCallbackSignature(rctClassName_="Task") is False
    assert reports.codes() == [code("VFE_00567")]


# ---------------------------------------------------------------------------------------
# Scenario queries


def run_cb(*args):
    return quarvex.EExecutionCmdID.CONTINUE


def ext_cb(xmsg):
    pass


def int_cb(xmsg):
    pass


def setup_cb(*args):
    pass


def teardown_cb():
    pass


def assert_neutral(s):
    assert (s.isValid, s.isGeneric, s.numCallbacks, s.phasedXFInst) == (False, False, 0, None)
    assert [s.runCallback, s.setupCallback, s.teardownCallback, s.procExtMsgCallback, s.procIntMsgCallback] == [None] * 5
    assert s._ToString() is None and str(s) == "" and s._XCbScenario__isInvalid
    assert s._XCbScenario__GetCallback(1) is None


def test_queries_of_a_valid_scenario(reports):
    s = Scn("Task", run_cb, setup_cb, bMsgCase_=True, cbProcExtMsg_=ext_cb)
    assert (s.isValid, s.isGeneric, s.numCallbacks, s.phasedXFInst) == (True, False, 3, None)
    assert s.procIntMsgCallback is None and s.teardownCallback is None
    assert s.runCallback is s.runCallback and s.runCallback._callbackFunction is run_cb
    assert [r.callbackID for r in s._XCbScenario__a] == [ID.eRun, ID.eSetup, ID.eProcExtMsg]
    assert s.runCallback() == quarvex.EExecutionCmdID.CONTINUE
    assert reports.take() == []
    assert s._XCbScenario__GetCallback(int(ID.eRun)) is None
    assert reports.codes() == [code("VFE_00566")]
    assert str(s) == TEXT(T.eXCbScenario_ToString_001).format(
        "False", 3, "".join(str(r) for r in s._XCbScenario__a))


def test_clean_up_releases_records_but_not_the_phased_instance(reports):
    class Phased(quarvex.IPhasedXF):
        def RunPhase(self, *args):
            pass

    inst = Phased()
    s = Scn("Task", cbPhXFInst_=inst, bGenericParam_=True)
    assert s.isGeneric is True and s.phasedXFInst is inst
    kept = s.runCallback
    s.CleanUp()
    assert not kept.isValid and kept() is None
    assert_neutral(s)
    s.CleanUp()
    s._CleanUp()
    assert_neutral(s)
    assert inst.RunPhase.__self__ is inst and reports.codes() == []


def test_a_scenario_without_a_callback_and_with_an_unusable_callback(reports):
    assert_neutral(Scn("Task"))
    assert [(r.code, r.text) for r in reports.take()] == [(code("UE_00229"), text("eLogMsg_XCbScenario_TID_001", "Task"))]
    # The earlier callbacks do not make up for the unusable one: the scenario is refused.
    s = Scn("Task", cbRun_=run_cb, cbSetup_=42, cbTeardown_=teardown_cb)
    assert_neutral(s)
    assert [(r.code, r.text) for r in reports.take()] == [
        (code("UE_00220"), text("eLogMsg_XCbScenario_TID_006", "Task", "cbSetup_"))]


# ---------------------------------------------------------------------------------------
# Construction, the argument check and the interface-method test


def test_constructor_parameters():
    by_keyword = Scn(rctClassName_="Task", cbRun_=None, cbSetup_=None, cbTeardown_=None, cbProcExtMsg_=ext_cb,
                     cbProcIntMsg_=None, cbPhXFInst_=None, bMsgCase_=False, bBlockingExtQ_=True,
                     bGenericParam_=False, bIQueueEnabled_=False)
    by_position = Scn("Task", None, None, None, ext_cb, None, None, False, True, False, False)
    for s in (by_keyword, by_position):
        assert s.isValid and s.numCallbacks == 1 and s.procExtMsgCallback._callbackFunction is ext_cb
    with pytest.raises(TypeError):
        Scn("Task", cbRun_=run_cb, cbPhasedInst_=None)
    with pytest.raises(TypeError):
        Scn("Task", *[None] * 11)


def test_argument_check(reports):
    check = Scn._XCbScenario__HelperB
    N = None
    assert check("Task", cbR_=run_cb) == (False, run_cb, N, N, N, N, N)
    inst = object()
    assert check("Task", cbXFInst_=inst) == (False, N, N, N, N, N, inst)
    assert reports.take() == []
    assert check("Task", cbS_=setup_cb, cbProcIMsg_=int_cb, cbXFInst_=inst) == (True, N, N, N, N, N, N)
    assert [(r.code, r.text) for r in reports.take()] == [
        (code("UE_00219"), text("eLogMsg_XCbScenario_TID_005", "Task", "cbPhXFInst_", "cbSetup_ cbProcIntMsg_"))]
    assert_neutral(Scn("Task", cbSetup_=setup_cb, cbPhXFInst_=inst))
    assert reports.codes() == [code("UE_00219")]


def test_parameter_names_in_reports_are_those_an_application_passes():
    # The names the refusals suggest are the parameters of CreateRCTA.
    names = [TEXT(T[f"eLogMsg_XRCTAgent_CB_PARAM_NAME_00{n}"]) for n in range(1, 7)]
    assert names == ["cbRun_", "cbSetup_", "cbTeardown_", "cbProcExtMsg_", "cbProcIntMsg_", "cbPhXFInst_"]
    assert set(names) <= set(inspect.signature(quarvex.CreateRCTA).parameters)


def dotless():
    pass


dotless.__qualname__ = "IPhasedXF"


class Overriding(quarvex.IPhasedXFRef):
    def RunPhase(self, rctInst_, *args):
        pass


@pytest.mark.parametrize("callback, expected", [
    (None, False),
    (Overriding().RunPhase, False),
    (Overriding().TearDownPhase, True),
    (quarvex.IPhasedXF().ProcessInternalMessage, True),
    (dotless, True),
    (print, False),
])
def test_interface_method_test(callback, expected):
    assert Scn._XCbScenario__HelperA(callback) is expected


def test_interfaces_of_phased_instances():
    for iface, lead in ((quarvex.IPhasedXF, []), (quarvex.IPhasedXFRef, ["rctInst_"])):
        for name, params in (("RunPhase", ["args_", "kwargs_"]), ("SetUpPhase", ["args_", "kwargs_"]),
                             ("TearDownPhase", []), ("ProcessExternalMessage", ["xmsg_"]),
                             ("ProcessInternalMessage", ["xmsg_"])):
            method = getattr(iface(), name)
            assert method.__qualname__ == iface.__name__ + "." + name and method.__name__ == name
            assert list(inspect.signature(method).parameters) == lead + params
            assert inspect.ismethod(method) and method(*([None] * len(lead + params[:1]))) is None
    assert Scn._XCbScenario__lstBaseClassNames == ["IPhasedXF", "IPhasedXFRef"]


def test_a_ref_phased_instance_gets_the_rc_task_object_with_the_generic_form(reports):
    """Methods written as IPhasedXFRef declares them (the rc task object first) fit the generic
    form only: without it the teardown is refused with a text that says which flag to set."""

    class Ref(quarvex.IPhasedXFRef):
        def RunPhase(self, rctInst_, *args_):
            pass

        def TearDownPhase(self, rctInst_):
            pass

    assert "bGenericParam_=True" in quarvex.IPhasedXFRef.__doc__
    assert_neutral(Scn("Task", cbPhXFInst_=Ref()))
    [rep] = reports.take()
    assert rep.code == code("UE_00228") and "TearDownPhase" in rep.text and "bGenericParam_=True" in rep.text, rep.text
    s = Scn("Task", cbPhXFInst_=Ref(), bGenericParam_=True)
    assert [(r.callbackID, r.isGeneric) for r in s._XCbScenario__a] == [(ID.eRun, True), (ID.eTeardown, True)]
    assert reports.take() == []


# ---------------------------------------------------------------------------------------
# Resolution


@pytest.mark.parametrize("name", [5, "", "   ", None])
def test_an_unusable_task_name_is_replaced(name, reports):
    Scn(name)
    [rep] = reports.take()
    assert rep.text == text("eLogMsg_XCbScenario_TID_001", TEXT(T.eLogMsg_XCbScenario_TID_018))


def test_a_name_with_blanks_is_kept(reports):
    Scn(" Task ")
    assert reports.take()[0].text == text("eLogMsg_XCbScenario_TID_001", " Task ")


class AllFive:
    def RunPhase(self, *args):
        pass

    def SetUpPhase(self, *args):
        pass

    def TearDownPhase(self):
        pass

    def ProcessExternalMessage(self, xmsg_):
        pass

    def ProcessInternalMessage(self, xmsg_):
        pass


def test_phased_instance_records_in_kind_order():
    s = Scn("Task", cbPhXFInst_=AllFive(), bMsgCase_=True, bIQueueEnabled_=True, bGenericParam_=False)
    assert [r.callbackID for r in s._XCbScenario__a] == [ID.eRun, ID.eSetup, ID.eTeardown, ID.eProcExtMsg,
                                                         ID.eProcIntMsg]
    assert not any(r.isGeneric for r in s._XCbScenario__a)
    singles = Scn("Task", cbTeardown_=lambda rc: None, cbRun_=lambda rc: None, bGenericParam_=1)
    assert [r.callbackID for r in singles._XCbScenario__a] == [ID.eRun, ID.eTeardown]
    assert all(r.isGeneric is True for r in singles._XCbScenario__a)


def test_phased_instance_inheriting_the_interface_methods(monkeypatch):
    cleaned = []
    monkeypatch.setattr(_CoreCallable, "_CleanUp", lambda w: cleaned.append(w.callbackName), raising=True)

    class OnlyRun(quarvex.IPhasedXF):
        def RunPhase(self, *args):
            pass

    s = Scn("Task", cbPhXFInst_=OnlyRun)
    assert isinstance(s.phasedXFInst, OnlyRun) and s.numCallbacks == 1 and s.runCallback.callbackName == "RunPhase"
    assert cleaned == ["SetUpPhase", "TearDownPhase", "ProcessExternalMessage", "ProcessInternalMessage"]


def test_phased_class_whose_construction_raises(reports):
    class Broken(quarvex.IPhasedXF):
        def __init__(self):
            raise RuntimeError("no way")

    assert_neutral(Scn("Task", cbPhXFInst_=Broken))
    assert [(r.code, r.text) for r in reports.take()] == [
        (code("UE_00225"), text("eLogMsg_XCbScenario_TID_004", "Task", "Broken", "no way"))]

    class Interrupted:
        def __init__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Scn("Task", cbPhXFInst_=Interrupted)


@pytest.mark.parametrize("iqueues, names", [(False, "RunPhase SetUpPhase TearDownPhase ProcessExternalMessage"),
                                            (True, "RunPhase SetUpPhase TearDownPhase ProcessExternalMessage "
                                                   "ProcessInternalMessage")])
def test_phased_instance_without_methods(iqueues, names, reports):
    assert_neutral(Scn("Task", cbPhXFInst_=quarvex.IPhasedXF(), bIQueueEnabled_=iqueues))
    assert [(r.code, r.text) for r in reports.take()] == [
        (code("UE_00230"), text("eLogMsg_XCbScenario_TID_016", "Task", "cbPhXFInst_", names))]


# ---------------------------------------------------------------------------------------
# Checks of the resolved callbacks


def test_the_same_callable_twice(reports, monkeypatch):
    cleaned = []
    monkeypatch.setattr(_CoreCallable, "_CleanUp", lambda w: cleaned.append(w.callbackName), raising=True)
    assert_neutral(Scn("Task", cbRun_=run_cb, cbSetup_=run_cb))
    assert cleaned == ["run_cb", "run_cb"]
    assert [(r.code, r.text) for r in reports.take()] == [
        (code("UE_00226"), text("eLogMsg_XCbScenario_TID_011", "Task", "run_cb"))]

    class Both:
        def __call__(self, *args):
            pass

    both = Both()
    Scn("Task", cbRun_=both, cbProcExtMsg_=both, bMsgCase_=True)
    shown = TEXT(T.eMisc_Shared_FmtStr_029).format("Both", "__call__")
    assert [r.text for r in reports.take()] == [text("eLogMsg_XCbScenario_TID_011", "Task", shown)]


def test_a_parameter_count_that_does_not_fit(reports):
    s = Scn("Task", cbRun_=run_cb, cbTeardown_=one_param, cbSetup_=two_params)
    assert_neutral(s)
    assert reports.codes() == [code("UE_00228")]  # the teardown callback: the only report


GIVEN = {"R": ("cbRun_", run_cb), "X": ("cbProcExtMsg_", ext_cb), "N": ("cbProcIntMsg_", int_cb),
         "S": ("cbSetup_", setup_cb), "T": ("cbTeardown_", teardown_cb)}


RULES = [
    # callbacks given, message task, blocking external queue, internal queues -> refusal (code, text id, args) or None
    ("R", False, False, False, None),
    ("RST", False, False, False, None),
    ("RX", True, False, False, None),
    ("RXN", True, False, True, None),
    ("X", True, True, False, None),
    ("XST", False, True, False, None),  # a blocking queue makes it a message task
    ("RN", True, False, False, ("UE_00221", "eLogMsg_XCbScenario_TID_008", ["int_cb"])),
    ("RXN", True, False, False, ("UE_00221", "eLogMsg_XCbScenario_TID_008", ["int_cb"])),
    ("R", True, False, False, ("UE_00233", "eLogMsg_XCbScenario_TID_019", ["cbProcExtMsg_ cbPhXFInst_"])),
    ("R", True, False, True, ("UE_00233", "eLogMsg_XCbScenario_TID_019", ["cbProcIntMsg_ cbProcExtMsg_ cbPhXFInst_"])),
    ("N", True, True, True, ("UE_00222", "eLogMsg_XCbScenario_TID_009", ["cbProcExtMsg_ cbPhXFInst_"])),
    ("RX", True, True, False, ("UE_00223", "eLogMsg_XCbScenario_TID_010", ["run_cb ext_cb"])),
    ("RX", False, False, False, ("UE_00234", "eLogMsg_XCbScenario_TID_003", ["ext_cb"])),
    ("RXN", False, False, True, ("UE_00234", "eLogMsg_XCbScenario_TID_003", ["ext_cb int_cb"])),
    ("X", True, False, False, ("UE_00231", "eLogMsg_XCbScenario_TID_017", ["cbProcExtMsg_ cbPhXFInst_"])),
    ("ST", False, False, False, ("UE_00231", "eLogMsg_XCbScenario_TID_017", ["cbProcExtMsg_ cbPhXFInst_"])),
]


@pytest.mark.parametrize("kinds, msg_task, blocking, iqueues, refusal", RULES)
def test_rules_of_callbacks_and_kinds_of_task(kinds, msg_task, blocking, iqueues, refusal, reports):
    given = dict(GIVEN[c] for c in kinds)
    s = Scn("Task", bMsgCase_=msg_task, bBlockingExtQ_=blocking, bIQueueEnabled_=iqueues, **given)
    if refusal is None:
        assert s.isValid and s.numCallbacks == len(kinds) and reports.take() == []
        return
    assert_neutral(s)
    err, tid, args = refusal
    assert [(r.code, r.text) for r in reports.take()] == [(code(err), text(tid, "Task", *args))]
    s.CleanUp()  # the agent's later clean-up changes nothing
    assert_neutral(s)


# ---------------------------------------------------------------------------------------
# The C++ interface the rc task agents call: direct for the exact classes, by name otherwise


def test_cpp_interface_direct_and_by_name():
    from rvtest import xcb_probe as P

    s = Scn("Task", cbRun_=run_cb, cbTeardown_=lambda rc: None, bGenericParam_=True)
    assert P.exact(s) == (False, True) and P.exact(s.runCallback) == (True, False)
    assert P.scenario(s) == (True, True, None, [None, s.runCallback, s.teardownCallback, None, None])
    assert [P.callback_id(k) for k in range(5)] == list(ID)
    assert P.call(s.runCallback, 1, 2) == quarvex.EExecutionCmdID.CONTINUE
    assert P.call(Rec(ID.eRun, wrap(lambda *a, **k: (a, k)), False), 1, k=2) == ((1,), {"k": 2})

    class Stand(Scn):  # a Python subclass: every answer is asked by name
        isValid = isGeneric = property(lambda self: "yes")
        phasedXFInst = property(lambda self: "instance")
        runCallback = property(lambda self: "run record")

    stand = Stand("Task", cbRun_=run_cb)
    assert P.exact(stand) == (False, False)
    assert P.scenario(stand) == (True, True, "instance", [None, "run record", None, None, None])

    class Recorder(Rec):
        def __call__(self, *args, **kwargs):
            return ("by name", args, kwargs)

    assert P.call(Recorder(ID.eRun, wrap(run_cb), False), 1, k=2) == ("by name", (1,), {"k": 2})
    dropped = s.runCallback
    s.CleanUp()
    assert P.call(dropped, 1) is None and P.scenario(s) == (False, False, None, [None] * 5)
