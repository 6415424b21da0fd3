"""Help texts in memory the interpreter owns: a class's constructor signature goes into the type's
C-level doc, which the interpreter frees with the class. Under the debug allocator (which stops the
process on a block freed by another allocator family than the one that made it) documented
classes are dropped and collected, and the public package is imported and the interpreter ends."""
import os
import subprocess
import sys
import textwrap

from helpers import PKG_ROOT, TEST_PKG_ROOT

DROPPED = """
import gc
import inspect
import quarvex
from rvtest import toolkit_probe as tp

for n in range(50):
    cls = type(f"Doc{n}", (), {"__doc__": "its own text"} if n % 2 else {})
    tp.document_class(cls, "(a_, b_=None)", "first text")
    tp.document_class(cls, "(a_=1)", "the text that stays")  # the first one freed
    assert str(inspect.signature(cls)) == "(a_=1)" and cls.__doc__ == "the text that stays"
    del cls
    gc.collect()
print("done")
"""


def test_documented_classes_are_freed_with_the_allocator_that_made_their_doc():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TEST_PKG_ROOT, PKG_ROOT]), PYTHONMALLOC="debug")
    proc = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", textwrap.dedent(DROPPED)], env=env,
                          capture_output=True, text=True, timeout=100)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "done", ""), proc.stderr


def _first_line(member):
    return getattr(member, "__func__", member).__doc__.split("\n")[0]


def test_signatures_name_host_object_parameters_as_before():
    """Host-object parameters and results read as pybind11's demangled names read (`handle`,
    `object`, `str`, `dict`), engine classes by their full dotted path."""
    from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ARblApiGuide
    from redovurava._qrte._duv.fwssys.fwmt.rctaskdeputy import _RCTaskProfile
    from redovurava._qrte._duv.fwtdb import coretextdef

    assert [_first_line(m) for m in (_Timeout.__dict__["_Timeout__ToString"], _ARblApiGuide.__dict__["_ToString"],
                                     _RCTaskProfile.__dict__["__str__"], coretextdef._GetCoreTextDefines)] == [
        "_Timeout__ToString(self: redovurava._qrte._duv.fwssys.fwcore.base.gdeadline._Timeout, eTimeRes_: object)"
        " -> object",
        "_ToString(self: redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit._ARblApiGuide, bCompact_: handle = True)"
        " -> object",
        "__str__(self: redovurava._qrte._duv.fwssys.fwmt.rctaskdeputy._RCTaskProfile) -> str",
        "_GetCoreTextDefines() -> dict",
    ]
