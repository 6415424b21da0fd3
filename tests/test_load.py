"""Module state is set up when the engine loads: a call path that reaches another unit's C++
state (error codes, texts, exception roots, signature checks, base utilities) imports no
engine module. Each case imports one public module in a fresh interpreter and then fails on
any import of an engine module, whether the module is loaded already or not."""
import os
import re

import pytest

from helpers import run_snippet

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(ROOT, "cmake", "Deliverables.cmake")) as f:
    AT_LOAD = re.findall(r"^rv_deliverable\((\S+) AT_LOAD\b", f.read(), re.M)

BT = "redovurava._qrte._duv.fwssys.fwcore.types"
BASE = "redovurava._qrte._duv.fwssys.fwcore.base"
LC = "redovurava._qrte._duv.fwssys.fwcore.lc"
TSK = "redovurava._qrte._duv.fwssys.fwcore.ipc.tsk"
MSG = "redovurava._qrte._duv.fwssys.fwmsg.msg"

GUARD = """
import builtins, importlib, sys
m = importlib.import_module({module!r})
ENGINE = ("redovurava", "quarvex")
engine_modules = lambda: {{n for n in sys.modules if n.split(".")[0] in ENGINE}}
loaded = engine_modules()
real_import = builtins.__import__
def guarded_import(name, *args, **kwargs):
    if name.split(".")[0] in ENGINE:
        raise AssertionError("import on a call path: " + name)
    return real_import(name, *args, **kwargs)
class Deny:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ENGINE:
            raise AssertionError("import on a call path: " + name)
builtins.__import__ = guarded_import
sys.meta_path.insert(0, Deny())
{setup}
result = {call}
builtins.__import__ = real_import
assert engine_modules() == loaded, engine_modules() - loaded
print("RESULT", repr(result))
"""


@pytest.mark.parametrize("module,setup,call,expect", [
    # The first fetch creates the text table (root lookup, stored texts) and keeps the text.
    ("redovurava._qrte._duv.fwtdb.coretdbengine", "", "m._CoreTDbEngine.GetText(m._ECoreTextID.eMisc_Name)",
     "'name'"),
    # A failed check: error code, text and the logging front ends.
    (f"{BASE}.basekit", "", "m._BaseKit._IsInstance(1, str)", "False"),
    (f"{BASE}.basekit", "", "m._BaseKit._ToBool('true')", "True"),
    # The object model's checks go to the base utilities.
    (f"{BT}.basetypes2", "", "m._EBitMask.IsIntegerBitFlagSet('5', 1)", "False"),
    (f"{BASE}.timekit", "", "m._TimeParts(dateTime_='13:00').isValid", "False"),
    # A framework exception and a wrapped host exception during construction.
    (f"{BASE}.gdeadline", "class Odd(int):\n    def __ge__(self, o): raise ZeroDivisionError('odd')\n    __lt__ = __ge__",
     "m._Timeout.CreateTimeoutMS(Odd(5))", "None"),
    (f"{BASE}.sigprobe", "", "m._CallableSignature.CheckSignature(m._EPredefinedCallableID.eRunXtbl, len)", "False"),
    (f"{BASE}.corecallable", "", "m._CoreCallable(None) is not None", "True"),
    # Callback scenarios: wrappers, signature checks, reports and texts of a refusal.
    ("redovurava._qrte._duv.fwssys.fwmt.xcbscenario", "class P:\n    def RunPhase(self, *a): pass",
     "(m._XCbScenario('T', cbRun_=len, cbSetup_=5).isValid, m._XCbScenario('T', cbPhXFInst_=P).numCallbacks)",
     "(False, 1)"),
    # Texts fetched by the lifecycle definitions; a disabled-subsystem report; proxy records.
    (f"{LC}.lcdecls", "", "m._LcConfig.ToString() + m._ELcCompID.eLcChief.compactName",
     "'LcConfig(target scope: FullIPC)LcChief'"),
    (f"{LC}.lcdelegatedefines", "", "(m._ProxyInfo(None, None).curTaskInfo, m._TaskInfo(None, None).taskXPhase.name)",
     "(None, 'eNA')"),
    (f"{LC}.lcdelegatedefines", "", "m._ELcOpModeBitFlag.AddBitFlag(m._ELcOpModeBitFlag.ebfIdle, 1)", "None"),
    ("redovurava._qrte._duv.fwssys.assys.ssyscommons", "",
     "(m._WarnOnDisabledSubsysTmr(), m._BookKBI('kbi'), m._IsSubsysMsgDisabled())", "(True, 1, False)"),
    # Callback names from the text table, the returned command, the guide's text form.
    (f"{TSK}.taskkit", "", "m._EUTaskApiFuncTag.eXFTSetUpXTask.functionName", "'SetUpXTask'"),
    (f"{TSK}.taskkit", "", "m._ARblApiGuide(None, m._ERblApiFuncTag.eNone)._SetGetReturnedExecCmd(True).value", "2"),
    (f"{TSK}.taskkit", "", "m._ARblApiGuide(None, 1).apiMask", "None"),
    (f"{TSK}.taskkit", "", "m._ARblApiGuide(None, None).ToString()", "'_ARblApiGuide: API mask API mask(0x0)'"),
    # The badge's checks, its native-id test and its text form; the card's timeouts.
    (f"{TSK}.taskemblem", "", "m._TaskEmblem(taskName_='1x', taskID_=1, threadUID_=2, taskType_=None).isValid",
     "False"),
    (f"{TSK}.taskemblem", f"T = sys.modules['{TSK}.taskkit']._ETaskType",
     "m._TaskEmblem(taskName_='t', taskID_=1, threadUID_=2, taskType_=T.eCoreTask, bEnclHThrd_=True).isValid",
     "False"),
    (f"{TSK}.taskemblem", f"T = sys.modules['{TSK}.taskkit']._ETaskType",
     "m._TaskEmblem(taskName_='t', taskID_=1, threadUID_=2, taskType_=T.eCoreTask).ToString()",
     "'t (type 311, info 0x0, rights 0x4000)'"),
    (f"{TSK}.taskxsheet", "", "m._TaskXSheet(runPhaseFreqMS_=-1, cceaseFreqMS_=0).isValid", "False"),
    (f"{TSK}.taskxsheet", "", "m._TaskXSheet(runPhaseFreqMS_=1.5)._revisedPerLcMonCycleTotalProcTimespanMS", "3150"),
    # A refused pre-check argument; the id checks' reports; a header refused with its reports.
    (f"{TSK}.ataskact", "", "m._ATaskActPreCheck(m._EATaskActID.eStart, None, None, False).isIgnorable", "False"),
    (f"{MSG}.messagedecls", "", "m._SubsysMsgUtil.IsValidLabelID(-7, False, 5)", "False"),
    (f"{MSG}.messagedecls", "", "m._MessageCluster(5, [-7]).ToString()", "''"),
    (f"{MSG}.coremessagehdr", "", "m._CoreMessageHeader('t', None, 1, 1, 1002, 1002).isValid", "False"),
    (f"{MSG}.coremessagehdr", "", "m._CoreMessageHeader(-101, 1, 1, 1, 1, 1, True).ToString()",
     "'Header(type=-101 channel=1 cluster=1 label=1 sender=1 receiver=1)'"),
])
def test_call_path_imports_no_engine_module(module, setup, call, expect):
    out = run_snippet(GUARD.format(module=module, setup=setup, call=call))
    assert out.splitlines()[-1] == f"RESULT {expect}", out


def test_engine_load_sets_up_exactly_the_services():
    """Loading any module first loads the AT_LOAD modules and no other engine module (a thread
    that loads another module meanwhile waits for them), and creates no text table: that is
    still the first fetch's work."""
    out = run_snippet("""
import sys
import redovurava._qrte._duv.fwtdb.coretextid
from redovurava._qrte._duv.fwtdb import coretdbengine as t
assert t._CoreTDbEngine.GetCreateStatus() is t._ETextDBCreateStatus.eTDBIdle
print(sorted(n for n, mod in sys.modules.items() if n.startswith("redovurava.") and getattr(mod, "__file__", "").endswith(".so")))
""")
    assert len(AT_LOAD) > 10 and eval(out) == sorted(AT_LOAD)


@pytest.mark.parametrize("modules", [
    # A service module and ordinary modules loaded at once by threads of a fresh process:
    # whichever import loads the engine first runs the set-up, the others wait or build.
    ["redovurava._qrte._duv.fwtdb.coretextid", f"{BASE}.gdeadline", f"{BT}.basetypes2"],
    [f"{BASE}.corecallable", f"{BASE}.timekit", "redovurava._qrte._duv.fwssys.fwcore.logging.logfront"],
    [f"{BASE}.sigprobe", f"{BASE}.basekit", f"{BASE}.gdeadline", "quarvex"],
])
def test_first_load_from_several_threads(modules):
    out = run_snippet(f"""
import importlib, sys, threading, traceback
barrier = threading.Barrier({len(modules)})
errors = []
def load(name):
    barrier.wait()
    try:
        importlib.import_module(name)
    except BaseException as e:
        errors.append((name, "".join(traceback.format_exception(e))))
threads = [threading.Thread(target=load, args=(n,)) for n in {modules!r}]
[t.start() for t in threads]
[t.join(30) for t in threads]
assert not any(t.is_alive() for t in threads), "an import hangs"
assert not errors, errors
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine as E, _ECoreTextID as I
assert E.GetText(I.eMisc_Name) == "name"
print("OK")
""")
    assert out == "OK\n"


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_is_off_while_modules_are_built_and_as_before_afterwards(enabled):
    """The modules' builds run with the host's cycle collector off (the imports they make on
    their way see it off), and it is as the application left it once the import is back:
    on again, or still off when the application had turned it off."""
    out = run_snippet(f"""
import builtins, gc, sys
{'gc.enable()' if enabled else 'gc.disable()'}
seen = []
real_import = builtins.__import__
def recording_import(name, *args, **kwargs):
    if name.startswith("redovurava.") and sys._getframe(1).f_globals.get("__name__") != "__main__":
        seen.append(gc.isenabled())  # an import made by a module's build
    return real_import(name, *args, **kwargs)
builtins.__import__ = recording_import
import quarvex
import redovurava._qrte._duv.fwssys.fwctrl.coreapibase
builtins.__import__ = real_import
print(len(seen) > 10, any(seen), gc.isenabled())
""")
    assert out.split() == ["True", "False", str(enabled)]
