"""No engine object is ever uninitialised memory: for every class of every built module, an
instance made with `cls.__new__(cls)` (its __init__ never ran) answers each member, the host's
conversions and its own deallocation without crashing the interpreter. Exceptions are
answers too; only a death by a signal (or an interpreter abort) fails. Each module is probed
in a child process, which names the probe it was running when it died."""
import os
import signal
import subprocess
import sys

import pytest

from helpers import built_modules, child_env

MODULES = built_modules()

# Members that must not be called without arguments on any instance, with the reason.
SKIP = {
    "__init_subclass__": "class hook, not an instance member",
    "__subclasshook__": "class hook, not an instance member",
    "FwApiStartQvxFW": "starts the framework for real, whose threads would keep the probe from ending",
}

PROBE = r"""
import gc, importlib, inspect, sys
sys.path.insert(0, {helpers!r})
from helpers import classes_of

modname, skip = sys.argv[1], set(sys.argv[2:])
mod = importlib.import_module(modname)

def note(what):
    sys.stderr.write("probe: " + what + "\n")
    sys.stderr.flush()

def attempt(what, action):
    note(what)
    try:
        action()
    except (Exception, SystemExit):
        pass

def fresh(cls):
    try:
        return cls.__new__(cls)
    except Exception:
        return None  # the type does not allow it

probed = []
for cls in classes_of(mod):
    if cls.__module__ != modname:
        continue  # re-exported: probed with its own module
    name = cls.__qualname__
    note(name + ".__new__")
    if fresh(cls) is None:
        continue
    probed.append(name)
    gc.collect()
    for conv, op in (("str", str), ("repr", repr), ("hash", hash), ("==", lambda o: o == fresh(cls)),
                     ("!=", lambda o: o != o), ("bool", bool)):
        attempt(name + " " + conv, lambda: op(fresh(cls)))
    for member in sorted(dir(cls)):
        if member in skip:
            continue
        def use(member=member):
            value = getattr(fresh(cls), member)  # a property or attribute is read here
            if callable(value) and not inspect.isclass(value):
                value()
        attempt(name + "." + member, use)
        gc.collect()
note("done")
print("probed:", " ".join(probed))
"""


@pytest.mark.parametrize("modname", MODULES)
def test_members_of_unset_instances_never_crash(modname):
    code = PROBE.format(helpers=os.path.dirname(os.path.abspath(__file__)))
    env = child_env()
    proc = subprocess.run([sys.executable, "-c", code, modname, *SKIP], env=env, capture_output=True, text=True,
                          timeout=100)
    probes = [line for line in proc.stderr.splitlines() if line.startswith("probe: ")]
    last = probes[-1] if probes else "(before the first probe)"
    died = f"signal {signal.Signals(-proc.returncode).name}" if proc.returncode < 0 else f"exit {proc.returncode}"
    assert proc.returncode == 0 and last == "probe: done", f"{died} at {last}\n{proc.stderr[-3000:]}"
