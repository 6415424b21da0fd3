"""Sends from a public task without a queue of its own, which go through its framework thread:
the engine's classes take them in C++, a member replaced on the thread's class is called by name,
and both give the same answers, deliveries (in order), refusals and reports. Each road runs
through quarvex in a fresh interpreter."""
import json
import os

import pytest

import helpers
from helpers import code

PATH = os.pathsep.join([helpers.TEST_PKG_ROOT, helpers.PKG_ROOT])
COUNT = 50

SCENARIO = """
import json, threading
import quarvex as q
from rvtest import report_tap
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

ROAD, N, LABEL, DC = {road!r}, {count}, 7401, q.EXmsgPredefinedID.DontCare
calls = {{}}


def replace(name):
    own = getattr(_CoreThread, name)

    def wrapper(self, *args, **kwargs):
        calls[name] = calls.get(name, 0) + 1
        return own(self, *args, **kwargs)
    setattr(_CoreThread, name, wrapper)


if ROAD != "engine classes":
    replace(ROAD)


class Rx(q.XTask):
    def __init__(self):
        cfg = q.XTaskConfig()
        cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
        super().__init__(cfg)
        self.got, self.all_in = [], threading.Event()

    def ProcessExternalMessage(self, xmsg_, *cb):
        self.got.append(xmsg_.msgPayload.GetParameter("n"))
        if len(self.got) == N + 1:
            self.all_in.set()
        return q.EExecutionCmdID.CONTINUE


class Tx(q.XTask):
    # no queue of its own: it sends through its framework thread
    def __init__(self):
        cfg = q.XTaskConfig()
        cfg.isSetupPhaseEnabled = True
        super().__init__(cfg)
        self.res, self.done = {{}}, threading.Event()

    def SetUpXTask(self, *a, **k):
        self.res["sent"] = [q.SendMessage(rx.taskUID, LABEL, DC, {{"n": n}}) for n in range(N)]
        self.res["bcast"] = q.BroadcastMessage(LABEL, DC, {{"n": N}})
        got = report_tap.start()
        # a payload that does not pickle: the dispatcher refuses the message and reports it
        self.res["refused"] = q.SendMessage(rx.taskUID, LABEL, DC, {{"n": -1, "lock": threading.Lock()}})
        report_tap.stop()
        self.res["reports"] = [c.toSInt if isinstance(c, _EFwErrorCode) else c for _, c, *_ in got if c is not None]
        self.done.set()
        return q.EExecutionCmdID.CONTINUE

    def RunXTask(self, *a, **k):
        return q.EExecutionCmdID.STOP


assert q.StartQvxFW() is True
try:
    rx, tx = Rx(), Tx()
    assert rx.Start() is True and tx.Start() is True
    assert tx.done.wait(30) and rx.all_in.wait(30), (tx.res, rx.got)
    assert tx.Join(10.0)
    tx.res["got"] = rx.got
    assert rx.Stop() and rx.Join(10.0)
finally:
    q.StopQvxFW()
    q.JoinQvxFW()
print(json.dumps(dict(tx.res, calls=calls)))
"""


@pytest.mark.parametrize("road", ["engine classes", "_SendMessage", "_GetTaskApiContext"])
def test_sends_through_the_framework_thread(road):
    """Road "engine classes": nothing replaced; otherwise the thread class's member of that name is
    replaced by a wrapper of its own and must be called by name for every send."""
    out = helpers.run_snippet(SCENARIO.format(road=road, count=COUNT), pythonpath=PATH, timeout=120)
    res = json.loads(out.strip().splitlines()[-1])
    assert all(a > 0 for a in res["sent"]) and len(res["sent"]) == COUNT, res["sent"]
    assert res["bcast"] > 0, res
    assert res["refused"] == 0 and res["reports"] == [code("UE_00111")], res
    assert res["got"] == list(range(COUNT + 1)), res["got"]  # none lost or twice, in sending order
    sends = COUNT + 2  # the sends, the broadcast and the refused send
    if road == "engine classes":
        assert res["calls"] == {}
    else:
        assert res["calls"][road] >= sends, res["calls"]
