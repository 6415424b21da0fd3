"""The message header, built for every message: construction with its validation (three
task-manager look-ups for a message to a task id), equality, hash and a broadcast query,
against a Python header that makes the same checks and look-ups."""
import enum
import types

from benchkit import row
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel as CH, \
    _EMessageCluster as C, _EMessageLabel as L, _EMessagePeer as P, _EMessageType as T

MIN = 1


class Board:
    def __init__(self):
        self.cur = types.SimpleNamespace(isValid=True, dtaskUID=1002, isSupportingInternalQueue=True,
                                         isSupportingExternalQueue=True)
        self.cards = {1002: self.cur, 1004: self.cur}

    def GetCurTaskEmblem(self):
        return self.cur

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        return self.cards.get(taskID_)


board = Board()


class PyFlag(enum.IntFlag):
    ebfNone = 0
    ebfGlobalBroadcast = 1
    ebfFwBroadcast = 2
    ebfXTaskBroadcast = 4


def _id_ok(i, own):
    if type(i) is own:
        return True
    return isinstance(i, int) and not isinstance(i, bool) and i >= MIN


def _peer_ok(i, sender):
    if type(i) is P:
        return not (sender and i.isPBroadcast)
    return isinstance(i, int) and (i > 501000 or 1001 < i < 101000)


class PyHeader:
    """What a Python header does for the same construction."""

    __slots__ = ("c", "l", "s", "t", "ch", "r", "bm")

    def __init__(self, t, ch, c, l, s, r, skip=False):
        self.bm = None
        if skip:
            self.c, self.l, self.s, self.t, self.ch, self.r, self.bm = c, l, s, t, ch, r, PyFlag.ebfNone
            return
        if not (type(t) is T and t.isTIntraProcess) or not (type(ch) is CH and ch.isChInterTask):
            return
        if not (_id_ok(c, C) and _id_ok(l, L) and _peer_ok(s, True) and _peer_ok(r, False)):
            return
        tm = _TaskManager._theTMgrImpl
        cur = tm.GetCurTaskEmblem()
        if cur is None or not cur.isValid:
            return
        sc = tm.GetTaskEmblem(s, False)
        rc = tm.GetTaskEmblem(r, False)
        if sc is None or not sc.isValid or rc is None or not rc.isValid or not rc.isSupportingExternalQueue:
            return
        self.c, self.l, self.s, self.t, self.ch, self.r, self.bm = c, l, s, t, ch, r, PyFlag.ebfNone

    def __eq__(self, o):
        return (self.bm is not None and isinstance(o, PyHeader) and o.bm is not None and self.bm == o.bm
                and self.t == o.t and self.c == o.c and self.l == o.l and self.s == o.s and self.ch == o.ch
                and self.r == o.r)

    def __hash__(self):
        return hash(hash(self.bm) + hash(self.t) + hash(self.c) + hash(self.l) + hash(self.s) + hash(self.ch)
                    + hash(self.r))

    @property
    def isBroadcastMsg(self):
        return self.bm is not None and bool(self.bm & 7)


# The board is published only while a row that needs it runs (rows of other files run in the
# same process): the construction row publishes it, the rows after it withdraw it.
args = (T.eTIntraProcess, CH.eChInterTask, 5, 6, 1002, 1004)
_TaskManager._theTMgrImpl = board
names = dict(H=_CoreMessageHeader, PH=PyHeader, TM=_TaskManager, board=board, a=args, h=_CoreMessageHeader(*args),
             g=_CoreMessageHeader(*args), ph=PyHeader(*args), pg=PyHeader(*args))
_TaskManager._theTMgrImpl = None
assert names["h"].isValid and names["ph"].bm is not None
PUBLISH, WITHDRAW = "TM._theTMgrImpl = board", "TM._theTMgrImpl = None"

row("_CoreMessageHeader(...) validated, to a task id", "H(*a)", "PH(*a)", setup=PUBLISH, **names)
row("_CoreMessageHeader(..., bSkipCheck_=True)", "H(*a, True)", "PH(*a, True)", setup=WITHDRAW, **names)
row("header == header", "h == g", "ph == pg", setup=WITHDRAW, **names)
row("hash(header)", "hash(h)", "hash(ph)", setup=WITHDRAW, **names)
row("header.isBroadcastMsg", "h.isBroadcastMsg", "ph.isBroadcastMsg", setup=WITHDRAW, **names)
