"""The public calls of quarvex: the request each one builds, the engine operation each table of
requests reaches, bad input (one UE_00273 report, the neutral result), the neutral answers before
the framework runs, the version registered at import and the public class names."""
import gc
import inspect

import pytest

import quarvex
from helpers import code, run_snippet
from quarvex import _EApiRequestID as E
from quarvex import _qvxcalls

JOINS = {"eJoinTasks", "eJoinProcesses"}


@pytest.fixture
def recorded():
    """The requests the public calls hand over, to an executor that records them and answers a
    value naming the request."""
    got = []

    def xtor(req):
        got.append(req)
        return ("result", req.apiReqID)

    before = _qvxcalls._SetApiXtor(xtor)
    yield got
    _qvxcalls._SetApiXtor(before)


def test_one_function_per_api_id_named_after_it():
    names = {rid.name[1:] for rid in E}
    assert len(names) == 52 and set(_qvxcalls.__all__) == names | {"XProcess"}
    assert all(callable(getattr(quarvex, n)) and n in quarvex.__all__ for n in names)


@pytest.mark.parametrize("rid", list(E), ids=lambda r: r.name)
def test_the_request_each_function_builds(recorded, rid):
    """Positional arguments go to posArgs and keyword arguments to kwArgs as given, nothing
    checked or added; the executor's answer is the call's result. The joins take the output
    list by keyword and hand it over as unjoinedList."""
    f = getattr(quarvex, rid.name[1:])
    out = ["old"]
    extra = {"unjoinedList": out} if rid.name in JOINS else {}
    assert f("a", 2, key_=3, **extra) == ("result", rid)
    assert f() == ("result", rid)
    full, empty = recorded
    assert type(full) is quarvex._ApiRequest and full.apiReqID is rid
    assert (full.posArgs, full.kwArgs) == (("a", 2), {"key_": 3})
    assert full.unjoinedList is (out if rid.name in JOINS else None) and out == ["old"]
    assert (empty.apiReqID, empty.posArgs, empty.kwArgs, empty.unjoinedList) == (rid, (), {}, None)


def test_unjoined_list_is_a_keyword_of_the_joins_only(recorded):
    quarvex.StopQvxFW(unjoinedList=[])
    assert recorded[0].kwArgs == {"unjoinedList": []} and recorded[0].unjoinedList is None


def test_executor_is_taken_once_from_the_holder():
    from redovurava._qrte._rfwg.gwimpl import _HCAAFH, _HMAIF

    before = _qvxcalls._SetApiXtor(None)  # the gateway's again, taken at the next call
    try:
        assert quarvex.GetDefaultRunPhaseFrequencyMS() == 100
        assert _qvxcalls._SetApiXtor(None) is _HMAIF is _HCAAFH._HMAI()
    finally:
        _qvxcalls._SetApiXtor(before)


@pytest.mark.parametrize("name, params", [
    ("StartQvxFW", "(startOptions_=None)"),
    ("JoinProcesses", "(procs_=None, timeout_=None, *, unjoinedList=None)"),
    ("SendMessage", "(rcvID_, lblID_=<EXmsgPredefinedID.DontCare: -2>, clrID_=<EXmsgPredefinedID.DontCare: -2>, "
                    "payload_=None)"),
    ("LogFaultEC", "(msg_, xcp_, errCode_)"),
    ("CreatePA", "(target_, aliasn_=None, pname_=None, maxSDSize_=None)"),
])
def test_signatures_name_the_operations_parameters(name, params):
    assert str(inspect.signature(getattr(quarvex, name))) == params


def test_every_signature_reads():
    for rid in E:
        inspect.signature(getattr(quarvex, rid.name[1:]))


def test_public_class_names():
    from redovurava._qrte._rfwg import gwimplab, gwimplad, gwimplae

    assert (quarvex.XTask, quarvex.XMainTask, quarvex.XTaskConfig) == (
        gwimplae._XTask, gwimplae._XMainTask, gwimplae._XTaskConfig)
    assert (quarvex.XPayload, quarvex.RteConfig) == (gwimplad._XPayload, gwimplab._RteConfig)
    assert set(quarvex._PUBLIC_CLASS_NAMES) <= set(quarvex.__all__)
    with pytest.raises(AttributeError, match="no attribute 'Nothing'"):
        quarvex.Nothing


# A fresh interpreter: the package resolves its public classes at their first use, and once the
# first call loaded the engine's gateway it holds them all and no module __getattr__, so that the
# host specialises an application's reads of the package's names.
PACKAGE_NAMES = """
import dis
import quarvex as q
from redovurava._qrte._rfwg import gwimplae
assert "XTask" not in vars(q) and "__getattr__" in vars(q)
assert q.XTask is gwimplae._XTask and "XTask" in vars(q)
q.GetAvailableCpuCoresCount()
assert "__getattr__" not in vars(q), sorted(vars(q))
assert all(vars(q)[n] is getattr(q, n) for n in q._PUBLIC_CLASS_NAMES)
try:
    q.Nothing
except AttributeError as e:
    print(e)
from quarvex import *  # noqa: F401,F403
def send_ref():
    return q.SendMessage
for _ in range(64):
    send_ref()
print(sorted({i.opname for i in dis.get_instructions(send_ref, adaptive=True) if "ATTR" in i.opname}))
"""


def test_package_holds_its_names_once_the_gateway_is_loaded(monkeypatch):
    # On 3.11 the application-code check's hook is a profile function on each thread that took a
    # ranked lock (the text database's creation, at import), and a profiled thread's code is not
    # specialised: the check is left out of this interpreter.
    monkeypatch.setenv("RV_APPCODE_CHECK", "0")
    out = run_snippet(PACKAGE_NAMES).splitlines()
    assert out == ["module 'quarvex' has no attribute 'Nothing'", "['LOAD_ATTR_MODULE']"]


# A fresh interpreter: one call per table of requests reaches its engine operation, before the
# framework is started (what the runtime configuration and the version hold is the process's).
REAL_ROWS = """
import multiprocessing, platform
import quarvex as q
from redovurava._qrte._rfwg.gwimplae import _XTaskConfig
# the fast table: a payload over a copy of the dictionary, the default run-phase cycle
d = {"n": 1}
p = q.CreatePayload(d)
d["n"] = 2
assert isinstance(p, q.XPayload) and p.GetParameter("n") == 1
assert q.GetDefaultRunPhaseFrequencyMS() == _XTaskConfig.GetDefaultRunPhaseFrequencyMS() == 100
# framework control: the join's pair; its not-joined part empties the caller's list
out = ["old"]
assert q.JoinTasks(None, 100, unjoinedList=out) == 0 and out == []
# errors of the calling task
assert q.IsCurTaskErrorFree() is True and q.GetCurTaskError() is None
# status and versions: the package registered its version at import
assert q.GetQuarvexFeVersion() == "1.0" == q.GetRedovurAvaVersion()
assert q.GetPythonVersion() == platform.python_version()
# logging of the calling task
assert q.LogInfo("an info line") is None
# runtime policies: a new read-only view each time
c = q.RtePolicyGetConfig()
assert isinstance(c, q.RteConfig) and c.isValid and c is not q.RtePolicyGetConfig()
# start methods
assert q.MapStartMethodToID("spawn") == q.EProcessStartMethodID.Spawn
# task and process objects
assert q.GetCTask() is None
print("OK")
"""


def test_one_call_per_table_reaches_its_operation():
    out = run_snippet(REAL_ROWS)
    assert out.splitlines()[-1] == "OK" and "an info line" in out


@pytest.mark.parametrize("call", [
    lambda: quarvex.GetPlatform("extra"),            # too many arguments
    lambda: quarvex.SetCurTaskErrorEC("msg only"),   # too few
    lambda: quarvex.IsTaskRunning(uid_=5),           # a keyword the operation does not take
    lambda: quarvex.SendMessage(),                   # a fast request without its receiver
    lambda: quarvex.SendMessage(1, 2, 3, 4, 5),      # a send with too many arguments
    lambda: quarvex.BroadcastMessage(lbl=1),         # a keyword the broadcast does not take
    lambda: quarvex.JoinProcesses(1, 2, 3, unjoinedList=[]),
], ids=["too-many", "too-few", "keyword", "fast", "send-too-many", "broadcast-keyword", "join"])
def test_bad_arguments_give_one_report_and_none(reports, call):
    assert call() is None
    (r,) = reports.take()
    assert r.code == code("UE_00273") and "TypeError" in r.text


def test_before_the_start_the_calls_answer_neutrally(reports):
    assert quarvex.IsFwAvailable() is False
    assert quarvex.StopQvxFW() is False and quarvex.JoinQvxFW() is False
    out = [1]
    assert quarvex.JoinProcesses(unjoinedList=out) == 0 and out == []
    assert quarvex.TerminateProcesses() == 0
    assert quarvex.IsTaskRunning(501001) is False
    assert reports.codes() == []


SM = quarvex.EProcessStartMethodID


@pytest.mark.parametrize("name, args, answer", [
    ("IsCurrentStartMethod", (SM.Spawn,), False),
    ("IsValidStartMethodName", ("spawn",), False),
    ("GetDefinedStartMethdsNameList", (), None),
    ("GetCurrentStartMethodID", (), None),
    ("GetCurrentStartMethodName", (), None),
    ("CurrentProcessStartMethodAsString", (), None),
    ("MapStartMethodToID", ("fork",), SM.Fork),
    ("GetSystemDefaultStartMethodID", (), SM.Fork),
])
def test_before_the_start_the_start_method_queries_answer_as_their_help_says(name, args, answer):
    """The queries of the start method in use need a running framework; the platform's default and
    the mapping of a name answer at any time."""
    call = getattr(quarvex, name)
    assert call(*args) == answer
    said = "also while no framework runs" if answer else f"{answer} while no framework runs"
    assert said in call.__doc__, call.__doc__


def test_a_process_without_agent_answers_neutrally():
    p = quarvex.XProcess.__new__(quarvex.XProcess)
    assert (p.Start(1, k=2), p.Join(1.0), p.Terminate()) == (False, False, False)
    assert [getattr(p, n) for n in ("isAttachedToFW", "isStarted", "isRunning", "isDone", "isFailed", "isTerminated",
                                    "isTerminatedByCmd")] == [False] * 7
    assert [getattr(p, n) for n in ("xprocessPID", "xprocessName", "xprocessAliasName", "xprocessExitCode",
                                    "xprocessExitCodeAsStr", "xprocessSuppliedData", "xprocessException")] == [None] * 7
    assert str(p) == "XProcess(-)"


def test_a_process_gets_its_agent_through_the_public_call(recorded):
    quarvex.XProcess(print, "alias", maxSDSize_=64)
    (req,) = recorded
    assert (req.apiReqID, req.posArgs, req.kwArgs) == (E.eCreatePA, (print, "alias"), {"maxSDSize_": 64})


@pytest.mark.parametrize("name, args, kwargs", [
    ("XProcess", (1, 2, 3, 4, 5, 6), {}),  # too many arguments
    ("XProcess", (), {}),  # too few
    ("XProcess", (print,), {"nope_": 1}),  # a keyword the construction does not take
    ("XTask", (1,) * 15, {}),
    ("XMainTask", (1,) * 15, {}),
    ("XTaskConfig", (1,) * 15, {}),
    ("XPayload", (1,) * 15, {}),
    ("RteConfig", (1,) * 15, {}),
])
def test_wrong_construction_arguments_give_the_user_error_only(reports, name, args, kwargs):
    """A public object whose construction the engine refused for the caller's arguments ends
    without an internal report: a process reports its refused request once, the other classes
    raise the TypeError."""
    cls = getattr(quarvex, name)
    if name == "XProcess":
        p = cls(*args, **kwargs)
        assert p.Start() is False and str(p) == "XProcess(-)"
        del p
    else:
        with pytest.raises(TypeError):
            cls(*args, **kwargs)
    gc.collect()
    assert reports.codes() == ([code("UE_00273")] if name == "XProcess" else [])


def test_a_process_agent_whose_construction_never_ran_is_still_reported(reports):
    from redovurava._qrte._duv.fwssys.fwmp.api.xprocenvoy import _XProcessAgent

    a = _XProcessAgent.__new__(_XProcessAgent)
    del a
    gc.collect()
    assert reports.codes() == [code("VFE_00470")]
