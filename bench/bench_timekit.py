"""_TimeDelta and _StopWatch against datetime.timedelta and a small Python stop watch."""
import datetime
import time

from benchkit import row
from redovurava._qrte._duv.fwssys.fwcore.base.timekit import _StopWatch, _TimeDelta


class PyStopWatch:
    """The Python equivalent: start tick, stop tick and the delta of the last stop."""

    __slots__ = ("st", "sp", "td")

    def __init__(self):
        self.st = time.monotonic_ns() // 1000
        self.sp = self.td = None

    def Stop(self):
        tick = time.monotonic_ns() // 1000
        self.td = datetime.timedelta(microseconds=tick - self.st)
        self.sp = tick
        return self.td


names = dict(TD=_TimeDelta, td=datetime.timedelta, SW=_StopWatch, PSW=PyStopWatch, sw=_StopWatch(), psw=PyStopWatch())
row("_TimeDelta(microseconds_=5)", "TD(microseconds_=5)", "td(microseconds=5)", **names)
row("_StopWatch()", "SW()", "PSW()", **names)
row("_StopWatch.Stop()", "sw.Stop()", "psw.Stop()", **names)
