"""Framework-object life cycle (log entries and messages are framework objects made per line
and per message): create, CleanUp and free of _AbsSlotsObject subclasses against Python
classes with __slots__ that keep the same protocol (flag, hook looked up by name)."""
from benchkit import row
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsObject, _AbsSlotsObject


class PySlotsRoot:
    """The Python equivalent of the slotted root: the flag and the clean-up protocol."""

    __slots__ = ("_bCleanedUp",)

    def __init__(self):
        if getattr(self, "_bCleanedUp", None) is None:
            self._bCleanedUp = False

    def CleanUp(self):
        flag = getattr(self, "_bCleanedUp", None)
        if flag is None:
            return  # (would report)
        if flag:
            return
        self._bCleanedUp = True
        hook = getattr(self, "_CleanUp", None)
        if hook is not None:
            hook()

    def ToString(self, *args, **kwargs):
        hook = getattr(self, "_ToString", None)
        result = hook(*args, **kwargs) if hook is not None else None
        return result if isinstance(result, str) else ""

    def __str__(self):
        return self.ToString()


class PyDictRoot(PySlotsRoot):
    """The Python equivalent of the root with an attribute dictionary."""

    __slots__ = ("__dict__",)


class Bare:
    """A bare Python class with __slots__: a flag and a clean-up that only sets it."""

    __slots__ = ("_bCleanedUp",)

    def __init__(self):
        self._bCleanedUp = False

    def CleanUp(self):
        self._bCleanedUp = True


def _classes(root, slots):
    """A subclass without members, and one with __init__, a field and both hooks."""

    def __init__(self):
        root.__init__(self)
        self.v = 1

    def _CleanUp(self):
        self.v = None

    def _ToString(self):
        return "full"

    plain = type("Plain", (root,), {"__slots__": ()} if slots else {})
    members = dict(__init__=__init__, _CleanUp=_CleanUp, _ToString=_ToString)
    full = type("Full", (root,), dict(members, __slots__=("v",)) if slots else members)
    return plain, full


OPlain, OFull = _classes(_AbsSlotsObject, True)
PPlain, PFull = _classes(PySlotsRoot, True)
DPlain, DFull = _classes(_AbsObject, False)
QPlain, QFull = _classes(PyDictRoot, False)


def _done(cls):
    o = cls()
    o.CleanUp()
    return o


names = dict(OPlain=OPlain, OFull=OFull, PPlain=PPlain, PFull=PFull, DPlain=DPlain, DFull=DFull, QPlain=QPlain,
             QFull=QFull, Bare=Bare, od=_done(OPlain), pd=_done(PPlain), of=OFull(), pf=PFull())
row("_AbsSlotsObject subclass: create + free", "OPlain()", "PPlain()", **names)
row("_AbsSlotsObject subclass: create + CleanUp + free", "OPlain().CleanUp()", "PPlain().CleanUp()", **names)
row("_AbsSlotsObject subclass: create + CleanUp + free, against a bare class", "OPlain().CleanUp()",
    "Bare().CleanUp()", **names)
row("_AbsSlotsObject subclass with __init__, _CleanUp: life cycle", "OFull().CleanUp()", "PFull().CleanUp()", **names)
row("_AbsSlotsObject: CleanUp when cleaned up (no-op)", "od.CleanUp()", "pd.CleanUp()", **names)
row("_AbsSlotsObject: str() through _ToString", "str(of)", "str(pf)", **names)
row("_AbsObject subclass with __init__, _CleanUp: life cycle", "DFull().CleanUp()", "QFull().CleanUp()", **names)
