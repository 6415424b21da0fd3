"""Names that a module makes on their first look-up (its __getattr__), so that its init does not
import the host module behind them: the module loads without that host module, dir() lists the
name before and after, and every way of reaching the name (attribute, from-import, the first use
from the engine's own calls) gives the same object. Each case runs in a fresh interpreter."""
import pytest

from helpers import run_snippet

DUV = "redovurava._qrte._duv.fwssys"
SNIPPET = """
import importlib, sys
m = importlib.import_module({module!r})
assert {host!r} not in sys.modules, "loaded with the module"
assert {name!r} in dir(m) and {name!r} not in vars(m)
{first}
assert {name!r} not in vars(m) or {host!r} in sys.modules
got = getattr(m, {name!r})
assert {host!r} in sys.modules
from {module} import {name} as again
assert again is got is vars(m)[{name!r}] and {name!r} in dir(m)
{check}
print("OK")
"""

CASES = [
    # module, name, host module, first use (before the look-up), check afterwards
    (f"{DUV}.fwcore.types.basetypes", "_PyCpuCount", "multiprocessing", "",
     "import multiprocessing; assert got == multiprocessing.cpu_count and m._SystemInfo._GetCpuCoresCount() >= 1"),
    (f"{DUV}.fwcore.base.sigprobe", "_CallableSignature", "inspect",
     "assert m._EPredefinedCallableID.eRunXtbl.isRunExecutable\n",
     "def run(): pass\n"
     "assert got.CheckSignature(m._EPredefinedCallableID.eRunXtbl, run) is True\n"
     "import inspect; assert issubclass(got, inspect.Signature) and got.__module__ == m.__name__\n"
     "assert type(got.from_callable(run)) is got"),
    (f"{DUV}.fwcore.base.sigprobe", "_PyParameter", "inspect", "",
     "import inspect; assert got is inspect.Parameter and m._PySignature is inspect.Signature"),
    (f"{DUV}.fwcore.base.corecallable", "_PyIsClass", "inspect", "",
     "import inspect; assert got is inspect.isclass and m._PyIsModule is inspect.ismodule"),
    ("redovurava._qrte._rfwa.corerteconfig", "_RDFileHandler", "logging",
     # the first use is the file sink's set-up, before any look-up of the name
     "import os, tempfile\n"
     "from quarvex import ERtePolicyID as P\n"
     "assert 'logging' not in sys.modules\n"
     "path = os.path.join(tempfile.mkdtemp(), 'x.log')\n"
     "m._CoreRteConfig._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_=path)\n"
     "(handler,) = m._CoreRteConfig._GetInstance()._rdFileSinkConfig.pyLogger.handlers\n",
     "assert type(handler) is got and got.__module__ == m.__name__\n"
     "import logging; assert issubclass(got, logging.FileHandler)"),
    (f"{DUV}.fwmp.pxs.pxstchief", "_FwPxsToken", "multiprocessing.shared_memory", "",
     "from multiprocessing.shared_memory import SharedMemory; assert issubclass(got, SharedMemory)\n"
     "assert got.__module__ == m.__name__ and got._GetTokenGuide() is None"),
    (f"{DUV}.fwmp.xprocessphase", "_PyProcess", "multiprocessing", "",
     "import multiprocessing; assert got is multiprocessing.Process"),
    (f"{DUV}.fwmp.xprocesslink", "_PyProcess", "multiprocessing", "",
     "import multiprocessing; assert got is multiprocessing.Process and m._XProcessLink.__module__ == m.__name__"),
    (f"{DUV}.fwmp.xprocesslink", "SIGTERM", "signal", "",
     "import signal; assert got is signal.SIGTERM"),
]


@pytest.mark.parametrize("module,name,host,first,check", CASES, ids=[f"{c[0].rsplit('.', 1)[1]}.{c[1]}" for c in CASES])
def test_name_made_on_first_look_up(module, name, host, first, check):
    assert run_snippet(SNIPPET.format(module=module, name=name, host=host, first=first, check=check)).strip() == "OK"


def test_unknown_name_is_an_attribute_error():
    out = run_snippet(f"""
        import {DUV}.fwcore.types.basetypes as m
        try:
            m.nothing_here
        except AttributeError as e:
            print(e)
        print(hasattr(m, "nothing_here"))
    """)
    assert out.split("\n")[:2] == [f"module '{DUV}.fwcore.types.basetypes' has no attribute 'nothing_here'", "False"]


def test_an_empty_application_loads_none_of_them():
    """import quarvex, start, stop and join: none of the host modules behind those names (nor
    the platform module, nor traceback, which the first error's call stack loads, nor the signal
    module, whose numbers the engine reads from the host's own, nor pickle, whose functions come
    from its accelerator module) is imported."""
    out = run_snippet("""
        import sys
        import quarvex as q
        assert q.StartQvxFW() is True and q.StopQvxFW() is True and q.JoinQvxFW() is True
        print(sorted(n for n in ("inspect", "logging", "multiprocessing", "multiprocessing.shared_memory",
                                 "platform", "traceback", "signal", "pickle") if n in sys.modules))
    """, timeout=120)
    assert out.strip().splitlines()[-1] == "[]"
