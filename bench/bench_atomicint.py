"""_AtomicInteger against a Python counter under threading.RLock."""
import threading

from benchkit import row
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AtomicInteger


class PyCounter:
    """The Python equivalent: an integer behind a re-entrant lock."""

    __slots__ = ("_l", "_v")

    def __init__(self, v=0):
        self._l = threading.RLock()
        self._v = v

    @property
    def value(self):
        with self._l:
            return self._v

    def Increment(self):
        with self._l:
            self._v += 1
            return self._v

    def SetValue(self, v):
        with self._l:
            self._v = v
            return self._v

    def __eq__(self, other):
        with self._l:
            return self._v == (other._v if isinstance(other, PyCounter) else other)

    def __lt__(self, other):
        with self._l:
            return self._v < (other._v if isinstance(other, PyCounter) else other)


names = dict(a=_AtomicInteger(5), b=_AtomicInteger(5), p=PyCounter(5), q=PyCounter(5), A=_AtomicInteger, P=PyCounter)
row("_AtomicInteger()", "A(5)", "P(5)", **names)
row("_AtomicInteger.Increment", "a.Increment()", "p.Increment()", **names)
row("_AtomicInteger.value", "a.value", "p.value", **names)
row("_AtomicInteger.SetValue", "a.SetValue(5)", "p.SetValue(5)", **names)
row("_AtomicInteger == int", "a == 5", "p == 5", **names)
row("_AtomicInteger == _AtomicInteger", "a == b", "p == q", **names)
row("_AtomicInteger < int", "a < 7", "p < 7", **names)
