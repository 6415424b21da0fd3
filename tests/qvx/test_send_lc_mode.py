"""The lifecycle mode a send reads of its connection's proxy: the engine's proxy answers from its
mode in C++ while its class keeps its own mode query, also where it replaces another member; a
replaced mode query (on the class, or by a subclass the framework makes its proxy from) is called
by name on each send made after the replacement. Every message arrives either way. Each case runs
through quarvex in a fresh interpreter."""
import os

import pytest

import helpers

PATH = os.pathsep.join([helpers.TEST_PKG_ROOT, helpers.PKG_ROOT])

# (how the member is replaced, the member, when): "class" patches the engine's proxy class before
# the framework starts or between two sends; "subclass" has the framework make its proxy from a
# subclass that replaces the member (before the start only).
CASES = [("none", None, "before")] + [
    (way, member, when)
    for way, when in (("class", "before"), ("class", "between"), ("subclass", "before"))
    for member in ("_PxyIsLcDelegateModeNormal", "_PxyIsLcDelegateModeShutdown")]


@pytest.mark.parametrize("way, member, when", CASES, ids=[f"{w}-{m}-{t}" for w, m, t in CASES])
def test_a_send_reads_the_proxys_mode_in_cpp_or_by_name(way, member, when):
    """Twenty sends, the replacement made before the first or after the tenth: each send made after a
    replacement of the mode query calls it from the sending thread; a replaced shutdown query is not
    a send's question. All twenty arrive, in order."""
    out = helpers.run_snippet(f"""
way, member, when = {way!r}, {member!r}, {when!r}
""" + """
import inspect, threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwcore.lc import lcdelegate as LD

""" + helpers.SEND_TASK_CFG + """

COUNT = 20
got, arrived, calls, snd = [], threading.Semaphore(0), [], None
own = inspect.getattr_static(LD._LcDelegate, member) if member else None


def replaced(self, *a, **k):
    if snd is not None and snd.sending == threading.get_ident():
        calls.append(1)
    return own(self, *a, **k)


def replace():
    setattr(LD._LcDelegate, member, replaced)


class Rcv(q.XTask):
    def __init__(self):
        super().__init__(cfg())
    def ProcessExternalMessage(self, m, *cb):
        got.append(m.msgPayload.GetParameter("n"))
        arrived.release()
        return q.EExecutionCmdID.CONTINUE


class Snd(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
        self.sending, self.sent, self.after = None, [], None
    def SetUpXTask(self, *a, **k):
        self.sending = threading.get_ident()
        try:
            for n in range(COUNT):
                if n == COUNT // 2 and when == "between":
                    replace()
                    self.after = len(calls)
                self.sent.append(q.SendMessage(rcv.taskUID, 7700, payload_={"n": n}))
        finally:
            self.sending = None
        return q.EExecutionCmdID.CONTINUE
    def RunXTask(self, *a, **k):
        return q.EExecutionCmdID.STOP


if way == "subclass":
    LD._LcDelegate = type("Proxy", (LD._LcDelegate,), {member: replaced})
elif way == "class" and when == "before":
    replace()
assert q.StartQvxFW()
rcv, snd = Rcv(), Snd()
assert rcv.Start() and snd.Start()
ok = all(arrived.acquire(timeout=20) for _ in range(COUNT))
for t in (snd, rcv):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
print("result", ok, all(snd.sent), got == list(range(COUNT)))
asked = len(calls) - (snd.after or 0)
print("asked", asked, COUNT // 2 if when == "between" else COUNT)
""", pythonpath=PATH, timeout=90)
    lines = {ln.split(" ", 1)[0]: ln.split(" ", 1)[1] for ln in out.splitlines()
             if ln.split(" ", 1)[0] in ("result", "asked")}
    assert lines["result"] == "True True True", out
    # A replaced mode query is asked twice per send: by the task manager's availability and by the
    # connection; the other member by neither.
    asked, sends = map(int, lines["asked"].split())
    assert asked == (2 * sends if member == "_PxyIsLcDelegateModeNormal" else 0), out
