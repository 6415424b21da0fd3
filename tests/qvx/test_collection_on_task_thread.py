"""A cycle collection on a task's own thread whose finaliser stops another task: the
finaliser's Stop() returns, the collection returns, and the collector keeps working afterwards
(a fresh garbage cycle is found by the next collection, on another thread). Each case runs through
quarvex in a fresh interpreter."""
import json

import pytest

import helpers

SNIPPET = """
import gc, json, threading
import quarvex as q

""" + helpers.SEND_TASK_CFG + """

collections = []
gc.callbacks.append(lambda phase, info: collections.append(phase))
finalised = []


class Stopping:
    # garbage cycle whose finaliser stops `other`
    def __init__(self):
        self.me = self
    def __del__(self):
        finalised.append(dict(on_worker=threading.get_ident() == worker_ident[0], stopped=other.Stop()))


class Plain:
    def __init__(self):
        self.me = self
    def __del__(self):
        finalised.append("plain")


def collect_here():
    worker_ident.append(threading.get_ident())
    Stopping()
    gc.collect()


class Worker(q.XTask):
    # runs once, then ends
    def __init__(self):
        c = q.XTaskConfig()
        c.runPhaseFrequencyMS = 0
        c.isTeardownPhaseEnabled = True
        super().__init__(c)
    def RunXTask(self):
        if WHERE == "run":
            collect_here()
        return q.EExecutionCmdID.STOP
    def TearDownXTask(self):
        if WHERE == "teardown":
            collect_here()
        return True


class Other(q.XTask):
    def __init__(self):
        super().__init__(cfg())
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE


worker_ident = []
assert q.StartQvxFW()
other = Other()
assert other.Start()
worker = Worker()
assert worker.Start()
assert worker.Join(30.0) and other.Join(30.0)
n = len(collections)
Plain()
gc.collect()
after = dict(enabled=gc.isenabled(), ran=collections[n:] == ["start", "stop"])
q.StopQvxFW(); q.JoinQvxFW()
print("RESULT " + json.dumps(dict(finalised=finalised, after=after)))
"""


# where on the task's thread the collection runs: in its run or in its teardown (the thread's end)
@pytest.mark.parametrize("where", ["run", "teardown"])
def test_collection_with_a_stopping_finaliser_on_a_task_thread_returns(where):
    out = helpers.run_snippet(f"WHERE = {where!r}\n" + SNIPPET, timeout=90)
    res = json.loads(out.split("RESULT ", 1)[1].splitlines()[0])
    assert res == dict(finalised=[dict(on_worker=True, stopped=True), "plain"],
                       after=dict(enabled=True, ran=True)), out[-3000:]
