"""The shutdown gate at a send's push: a shutdown begun after the send's start (by Python code the
send runs, on the sending thread or on another thread it waits for) refuses the push, and the
message reaches no receiver; the send after the shutdown is undone is delivered. Each case runs
through quarvex in a fresh interpreter."""
import os

import pytest

import helpers

PATH = os.pathsep.join([helpers.TEST_PKG_ROOT, helpers.PKG_ROOT])

SNIPPET = """
import threading
import quarvex as q
from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS


""" + helpers.SEND_TASK_CFG + """


class Forwarding:
    # the real register, with a shutdown under way
    def __init__(self, real):
        self.real = real
    def _HMLZAC(self):
        return True
    def __getattr__(self, name):
        return getattr(self.real, name)


real = SS._HMDivCF()
closing = threading.Event()
closed = threading.Event()


def begin_shutdown():
    SS._SSysCommons._HMDivCG(Forwarding(real))


def closer():
    # another thread: begins the shutdown once the send asks it to
    assert closing.wait(30)
    begin_shutdown()
    closed.set()


class Closing:
    # a parameter value whose pickling (after the send's start, before its push) begins a shutdown
    def __reduce__(self):
        if by == "another thread":
            closing.set()
            assert closed.wait(30)
        else:
            begin_shutdown()
        return (str, ("pickled",))


""" + helpers.LABEL_SINK + """


class Sender(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
    def SetUpXTask(self, *a, **k):
        try:
            t = threading.Thread(target=closer)
            t.start()
            try:
                rounds.append(q.SendMessage(sink.taskUID, 7701, q.EXmsgPredefinedID.DontCare, {"v": Closing()}) > 0)
            finally:
                closing.set()
                t.join(30)
                SS._SSysCommons._HMDivCG(real)
            rounds.append(q.SendMessage(sink.taskUID, 7702, q.EXmsgPredefinedID.DontCare, {"n": 2}) > 0)
        finally:
            made.set()
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE


""" + helpers.PAIR_RUN + """
run_pair(bool)
print(repr((rounds, got)))
"""


@pytest.mark.parametrize("by", ["the sending thread", "another thread"])
def test_shutdown_begun_between_send_start_and_push_refuses_the_push(by):
    out = helpers.run_snippet(f"by = {by!r}\n" + SNIPPET, pythonpath=PATH, timeout=90)
    rounds, got = eval(out.strip().splitlines()[-1])
    assert rounds == [False, True] and got == [7702], (rounds, got)
