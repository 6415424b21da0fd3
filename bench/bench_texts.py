"""Text fetch: _CoreTDbEngine.GetText against a Python dict of plain texts behind a static
method; and fetches from C++ (through the test probe module) against the same loop in Python."""
import os
import sys

from benchkit import row
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEST_PKG_ROOT = os.environ.get("RV_TEST_PKG_ROOT", os.path.join(_ROOT, "build", "testpkg"))
if TEST_PKG_ROOT not in sys.path:
    sys.path.insert(0, TEST_PKG_ROOT)


class PyTextDB:
    """The Python equivalent: the plain texts in a dict keyed by text id."""

    _texts = {m: _CoreTDbEngine.GetText(m) for m in _ECoreTextID}

    @staticmethod
    def GetText(fwTxtID_):
        return PyTextDB._texts[fwTxtID_]


class PyNamedTexts:
    """The least a Python lookup costs: a method call and a dict lookup by a string key."""

    _texts = {m.name: _CoreTDbEngine.GetText(m) for m in _ECoreTextID}

    def get(self, name):
        return self._texts[name]


names = dict(E=_CoreTDbEngine, P=PyTextDB, m=_ECoreTextID.eMisc_Name, r=range(1000), n=PyNamedTexts(), k="eMisc_Name")
row("GetText(id) vs static method + dict by id", "E.GetText(m)", "P.GetText(m)", **names)
row("GetText(id) vs method + dict by str", "E.GetText(m)", "n.get(k)", **names)
try:
    from rvtest import engine_probe
except ImportError:  # the build made no test modules
    engine_probe = None
if engine_probe is not None:
    names["fetch_texts"] = engine_probe.fetch_texts
    row("1000 fetches from C++ vs 1000 GetText in Python", "fetch_texts(1000)", "for _ in r: P.GetText(m)", **names)
