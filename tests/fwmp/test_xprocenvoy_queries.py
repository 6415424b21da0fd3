"""Process agent: the queries the process manager and the lifecycle manager ask of it (whether it
is attached to the framework and whether its child has terminated), by the agent's life stages."""

import pytest

from redovurava._qrte._duv.fwssys.assys.ifs.ifxprocapi import _IXProcEnvoy
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwmp.api.xprocenvoy import _XProcessAgent

from redovurava._qrte._duv.fwssys.fwmp.xprocessphase import _EPState as S

RUNNING, ENDED = S.ePRunning, S.ePDone


class Conn:
    def __init__(self, state):
        self.state, self.asked = state, 0

    def _GetPState(self):
        self.asked += 1
        return self.state


def agent(conn=None, tst=None, valid=True):
    a = _XProcessAgent.__new__(_XProcessAgent)
    if valid:
        a._XProcessAgent__uid, a._XProcessAgent__l = 0, _PyRLock()
    a._XProcessAgent__xpc, a._XProcessAgent__tst = conn, tst
    return a


@pytest.mark.parametrize("stage,make,attached,terminated", [
    ("invalid", lambda: agent(Conn(RUNNING), valid=False), False, False),
    ("attached-running", lambda: agent(Conn(RUNNING)), True, False),
    ("ended-recorded", lambda: agent(None, ENDED), False, True),
    ("connection-dropped", lambda: agent(None), False, True),
    ("no-state", lambda: agent(Conn(None)), True, True),
])
def test_agent_queries_by_stage(stage, make, attached, terminated):
    a = make()
    assert isinstance(a, _IXProcEnvoy)
    assert (a._isAttachedToFW, a._isTerminated) == (attached, terminated)


def test_end_state_found_by_the_refresh_is_recorded():
    conn = Conn(ENDED)
    a = agent(conn)
    assert a._isTerminated is True and a._XProcessAgent__tst is ENDED and conn.asked == 1
    conn.state = RUNNING
    assert a._isTerminated is True and conn.asked == 1


def test_new_agent_is_invalid():
    a = _XProcessAgent.__new__(_XProcessAgent)
    assert a._XProcessAgent__isInvalid is True and a._isAttachedToFW is False and a._isTerminated is False
    assert _XProcessAgent.__module__ == "redovurava._qrte._duv.fwssys.fwmp.api.xprocenvoy"


class JoiningConn(Conn):
    """A connection whose join refuses; `record` makes the child's end be recorded on the agent
    first, as another thread's evaluation does between the agent's look and the join's entry."""

    def __init__(self, record):
        super().__init__(RUNNING)
        self.record, self.agent, self.timeouts = record, None, []

    def _JoinProcess(self, timeout_=None):
        self.timeouts.append(timeout_)
        if self.record:
            self.agent._OnPTerminated(ENDED, 0, "data")
        return False


@pytest.mark.parametrize("record, joined", [(True, True), (False, False)], ids=["end-recorded-meanwhile", "refused"])
def test_join_refused_by_the_connection(record, joined):
    conn = JoiningConn(record)
    a = conn.agent = agent(conn)
    try:
        assert a._Join(1.5) is joined and conn.timeouts == [1.5]
        assert (a._isTerminated, a._xprocessSuppliedData) == ((True, "data") if record else (False, None))
    finally:
        conn.agent = None  # no cycle: an agent made without its constructor reports when the collector frees it
