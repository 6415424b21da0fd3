"""The user-task mirror's state query (asked by applications every cycle) against a Python
property that reads the state field under threading.RLock."""
import threading

from benchkit import row
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskdefs import _EUTaskXState, _UTaskMirror


class PyMirror:
    """The Python equivalent: the execution state read under the mirror's re-entrant lock."""

    __slots__ = ("_l", "_ust")

    def __init__(self, st):
        self._l = threading.RLock()
        self._ust = st

    @property
    def mrIsStarted(self):
        with self._l:
            st = self._ust
            return False if st is None else st.isUtStarted


_mirror = _UTaskMirror(None, None, "bench")
_mirror._MrUpdateTaskCondition(_EUTaskXState.eUTRunning)
row("_UTaskMirror.mrIsStarted", "m.mrIsStarted", "p.mrIsStarted", m=_mirror, p=PyMirror(_EUTaskXState.eUTRunning))
