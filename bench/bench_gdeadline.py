"""_Timeout against a small Python timeout class."""
import time

from benchkit import row
from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout


class PyTimeout:
    """The Python equivalent: a span in ticks and the clock it runs from."""

    __slots__ = ("ticks", "clock")

    def __init__(self, span_ms):
        self.ticks = span_ms * 1000000
        self.clock = time.monotonic_ns()

    @staticmethod
    def CreateTimeoutMS(span_ms):
        return PyTimeout(span_ms)

    def IsExpired(self):
        return time.monotonic_ns() - self.clock >= self.ticks

    def CleanUp(self):
        self.ticks = self.clock = None


names = dict(T=_Timeout, P=PyTimeout, t=_Timeout.CreateTimeoutMS(100000), p=PyTimeout(100000))
row("_Timeout.CreateTimeoutMS + CleanUp", "T.CreateTimeoutMS(100).CleanUp()", "P.CreateTimeoutMS(100).CleanUp()",
    **names)
row("_Timeout.IsExpired()", "t.IsExpired()", "p.IsExpired()", **names)
