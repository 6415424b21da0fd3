"""Start-method queries of the API. They read the per-process start-method policy, so every
scenario runs in a fresh interpreter; the framework's availability is answered by a stand-in
of the API control module put in its place by module path."""
import os
import textwrap

import helpers
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

PRELUDE = """
import enum, multiprocessing, sys, types
import quarvex
from rvtest import report_tap
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from redovurava._qrte._duv.fwssys.fwmp.api.mplaunchpolicy import _EProcessStartMethodID as I, _MPLaunchPolicy as M
from redovurava._qrte._duv.fwssys.fwmp.api.xmpkitimpl import _XMPKitImpl as K
P = quarvex.EProcessStartMethodID
api = types.ModuleType("redovurava._qrte._duv.fwssys.fwctrl.coreapibase")
class _CoreApiBase:
    available = False
    @staticmethod
    def FwApiIsFwAvailable():
        return _CoreApiBase.available
api._CoreApiBase = _CoreApiBase
sys.modules[api.__name__] = api
rec = report_tap.start()
def reports():
    out = [(t, c.toSInt if isinstance(c, EC) else c, m) for t, c, m, *r in rec]
    del rec[:]
    return out
def plain(v):
    if isinstance(v, (list, tuple)):
        return type(v)(plain(x) for x in v)
    return f"{type(v).__name__}.{v.name}" if isinstance(v, enum.Enum) else v
def show(*a):
    print(">", repr(plain(a[0] if len(a) == 1 else a)))
"""


def run(code, pre=""):
    out = helpers.run_snippet(PRELUDE + textwrap.dedent(pre) + textwrap.dedent(code),
                              pythonpath=os.pathsep.join([helpers.PKG_ROOT, helpers.TEST_PKG_ROOT]))
    return [eval(ln[2:]) for ln in out.splitlines() if ln.startswith("> ")]


def text(name, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, name)).format(*args)


NOT_AVAILABLE = ("WNG", None, text("eLogMsg_XMPKitImpl_TID_002"))
ALL = """
for op, args in [("_MPIsCurrentStartMethod", (P.Fork,)), ("_MPIsValidStartMethodName", ("spawn",)),
                 ("_MPGetSystemDefaultStartMethodID", ()), ("_MPGetDefinedStartMethdsNameList", ()),
                 ("_MPGetCurrentStartMethodID", ()), ("_MPGetCurrentStartMethodName", ()),
                 ("_MPMapStartMethodToID", ("fork",)), ("_MPCurrentStartMethodAsString", ())]:
    show(op, getattr(K, op)(*args), reports())
"""


def test_disabled_subsystem_answers_false_and_none_without_reaching_the_policy():
    lines = run(ALL, pre="""
        from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig
        _CoreRteConfig._ConfigureRtePolicy(quarvex.ERtePolicyID.eDisableSubSystemMultiProcessing)
        _CoreApiBase.available = True
        """)
    assert [(op, res) for op, res, _ in lines] == [
        ("_MPIsCurrentStartMethod", False), ("_MPIsValidStartMethodName", False)] + [
        (op, None) for op in ("_MPGetSystemDefaultStartMethodID", "_MPGetDefinedStartMethdsNameList",
                              "_MPGetCurrentStartMethodID", "_MPGetCurrentStartMethodName", "_MPMapStartMethodToID",
                              "_MPCurrentStartMethodAsString")]
    logged = [r for _, _, rs in lines for r in rs]
    assert NOT_AVAILABLE not in logged and [r[1] for r in logged] == [helpers.code("UE_00240")]


def test_before_the_framework_is_available():
    lines = run(ALL + textwrap.dedent("""
        show(K._MPIsCurrentStartMethod(5), reports())
        show(M._MPLaunchPolicy__INIT_SM_ID)
        """))
    from redovurava._qrte._duv.fwssys.fwmp.api.mplaunchpolicy import _MPLaunchPolicy

    sysdefault = "EProcessStartMethodID." + _MPLaunchPolicy._GetSystemDefaultStartMethodID().name[1:]
    one = [NOT_AVAILABLE]
    assert lines == [
        ("_MPIsCurrentStartMethod", False, one), ("_MPIsValidStartMethodName", False, one),
        ("_MPGetSystemDefaultStartMethodID", sysdefault, []), ("_MPGetDefinedStartMethdsNameList", None, one),
        ("_MPGetCurrentStartMethodID", None, one), ("_MPGetCurrentStartMethodName", None, one),
        ("_MPMapStartMethodToID", "EProcessStartMethodID.Fork", []), ("_MPCurrentStartMethodAsString", None, one),
        (False, one),  # a wrong type goes unreported while the framework is not available
        None,  # no query reached the policy's history
    ]


def test_queries_while_the_framework_is_available():
    lines = run("""
        _CoreApiBase.available = True
        multiprocessing.set_start_method("spawn")
        for arg in (I.eSpawn, 1):
            show(K._MPIsCurrentStartMethod(smID_=arg), [(t, c) for t, c, m in reports()])
        show(K._MPIsCurrentStartMethod(P.SystemDefault), K._MPIsCurrentStartMethod(P.Spawn), reports())
        show(K._MPGetCurrentStartMethodID(), K._MPGetCurrentStartMethodName(), reports())
        for name in (None, "Spawn", " spawn ", "systemdefault", 5):
            show(repr(name), K._MPMapStartMethodToID(name), K._MPIsValidStartMethodName(name),
                 [(t, c) for t, c, m in reports()])
        show(K._MPGetDefinedStartMethdsNameList() == multiprocessing.get_all_start_methods())
        show(K._MPCurrentStartMethodAsString() == M._ToString(), reports())
        M._MPLaunchPolicy__KNOWN_START_METHODS_NAME_LIST.append("bogus")
        M._MapStartMethodToID("bogus")
        reports()
        show(K._MPGetCurrentStartMethodID(), K._MPGetCurrentStartMethodName())
        """)
    ue118 = ("ERR", helpers.code("UE_00118"))
    spawn, sysdefault = "EProcessStartMethodID.Spawn", "EProcessStartMethodID.SystemDefault"
    assert lines == [
        (False, [ue118]), (False, [ue118]),
        (False, True, []),
        (spawn, "spawn", []),
        ("None", sysdefault, False, []),
        ("'Spawn'", None, False, [("WNG", None)]),
        ("' spawn '", spawn, False, []),
        ("'systemdefault'", sysdefault, False, []),
        ("5", None, False, []),
        True,
        (True, []),
        (None, "-"),
    ]


def test_the_real_api_control_answers_not_available_before_the_start():
    out = helpers.run_snippet("""
        from redovurava._qrte._duv.fwssys.fwmp.api.xmpkitimpl import _XMPKitImpl as K
        print(K._MPGetCurrentStartMethodID(), K._MPGetDefinedStartMethdsNameList())
        """)
    assert out.split()[-2:] == ["None", "None"]
