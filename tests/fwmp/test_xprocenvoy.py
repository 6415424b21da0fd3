"""Process agent over real children: construction and its refusals, start, join, terminate,
detach and the termination report, the state and result queries per agent state, the clean-up
of an attached agent, a join racing terminate, detach and queries, and a Ctrl-C during a join.
Each start method runs in a fresh interpreter that sets it first; the process manager is a
stand-in that accepts as the service does; every join is bounded and no token is left."""
import json
import os

import pytest

import helpers

KIT = os.path.dirname(os.path.abspath(__file__))

PROLOGUE = r"""
import json, multiprocessing, os, signal, sys, threading, time
multiprocessing.set_start_method({method!r})
sys.path.insert(0, {kit!r})
import xprockit as K
from redovurava._qrte._duv.fwssys.assys import ssyscommons
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._duv.fwssys.fwmp.api.xprocenvoy import _XProcessAgent
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxstchief import _FwPxsTokenMgr
from redovurava._qrte._duv.fwssys.fwmp.xprocesslink import _XProcessLink
from redovurava._qrte._rfwg.gwimplac import _PTException

assert _FwPxsTokenMgr._DepInjection(_EDepInjCmd.eInject, False)
ssyscommons._IsRteCfgFrozen = lambda: True
PM = K.ProcMgr()
setattr(_XProcessLink, "_XProcessLink__pmi", PM)
out = {{}}

def view(a):
    return dict(att=a._isAttachedToFW, st=a._isStarted, term=a._isTerminated, run=a._isRunning, done=a._isDone,
                failed=a._isFailed, bycmd=a._isTerminatedByCmd, xc=a._xprocessExitCode,
                xcs=a._xprocessExitCodeAsStr, sd=repr(a._xprocessSuppliedData),
                xcp=type(a._xprocessException).__name__)

def tokens_left():
    return [n for n in os.listdir("/dev/shm") if n.startswith("qrtet_%d_" % os.getpid())]

def reap(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
"""

LIFECYCLE = r"""
a = _XProcessAgent(K.give, aliasn_="Giver")
out["fresh"] = view(a)
out["fresh_text"] = str(a) == a._ToString() == a.ToString()
out["fresh_uid"] = a._XProcessAgent__uid
assert a._Start({"k": 7})
out["started_ids"] = [a._xprocessPID is not None, a._XProcessAgent__uid > 0, a._xprocessAliasName]
out["second_start"] = a._Start()
out["join"] = a._Join(30.0)
out["done"] = view(a)
out["done_text"] = "PDone" in str(a)
# an ended child's join answers at once, a bad limit refused all the same
out["join_again"] = [a._Join(-5), a._Join(True), a._Join(), a._Join(0.5)]
a._DetachFromFW()
out["detached_after_end"] = [a._xprocessExitCode, a._isDone]

for name, target, args in [("value_error", K.raise_value_error, ()), ("exit3", K.raise_exit, (3,)),
                           ("killed", K.kill_self, ())]:
    a = _XProcessAgent(target)
    assert a._Start(*args)
    out[name + "_join"] = a._Join(30000)
    out[name] = view(a)

a = _XProcessAgent(K.sleep_long)
assert a._Start()
t0 = time.monotonic()
out["timed_join"] = [a._Join(150), round(time.monotonic() - t0, 1) >= 0.2]
out["running"] = view(a)
out["terminate"] = a._Terminate()
out["terminated"] = view(a)
out["terminate_again"] = [a._Terminate(), a._Join(), a._Start()]

a = _XProcessAgent(K.sleep_long)
assert a._Start()
pid = a._xprocessPID
out["bad_timeout"] = a._Join("soon")
a._DetachFromFW()
out["detached"] = view(a)
out["detached_ops"] = [a._Join(), a._Terminate(), a._Start()]
reap(pid)

a = _XProcessAgent(K.sleep_long)
assert a._Start()
pid = a._xprocessPID
a.CleanUp()
out["cleaned"] = [a._isAttachedToFW, a._xprocessName is not None, a._XProcessAgent__uid > 0, a._isTerminated]
reap(pid)

a = _XProcessAgent(K.give)
a.CleanUp()
out["cleaned_unstarted"] = [a._isAttachedToFW, a._Start()]

setattr(_XProcessLink, "_XProcessLink__pmi", None)
a = _XProcessAgent(K.give)
out["invalid"] = view(a)
out["invalid_ops"] = [a._Start(), a._Join(), a._Terminate(), a._DetachFromFW(), a._XProcessAgent__l]
setattr(_XProcessLink, "_XProcessLink__pmi", PM)
out["left"] = tokens_left()
print(json.dumps(out))
"""

RACE = r"""
class Agent(_XProcessAgent):
    # tells when the joining thread has reached its polls (its second look at the end)
    def __init__(self, *a):
        super().__init__(*a)
        self.joiner, self.looks, self.polling = None, 0, threading.Event()

    @property
    def _isTerminated(self):
        if threading.current_thread() is self.joiner:
            self.looks += 1
            if self.looks >= 2:
                self.polling.set()
        return _XProcessAgent._isTerminated.__get__(self)

rounds = []
for i in range(4):
    a = Agent(K.sleep_long)
    assert a._Start()
    pid = a._xprocessPID
    res = {{}}
    def joiner():
        a.joiner = threading.current_thread()
        res["join"] = a._Join(20000)
    def querier():
        a.polling.wait(10)
        for _ in range(50):
            a._isRunning, a._isTerminated, str(a)
    def ender():
        res["polling"] = a.polling.wait(10)
        res["end"] = a._Terminate() if i % 2 == 0 else a._DetachFromFW()
    def cycle():
        a.polling.wait(10)
        for _ in range(10):
            a._isAttachedToFW and a._isTerminated and a._isStarted
            time.sleep(0.04)  # the process manager's cycle
    ts = [threading.Thread(target=f) for f in (joiner, querier, ender, cycle)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(30)
    reap(pid)
    rounds.append([res.get("join"), res.get("polling"), a._isTerminated, a._isAttachedToFW, a._xprocessExitCode,
                   any(t.is_alive() for t in ts)])
out["rounds"] = rounds
out["left"] = tokens_left()
print(json.dumps(out))
"""


EDGES = r"""
class Agent(_XProcessAgent):
    def __init__(self, *a):
        super().__init__(*a)
        self.looks, self.polling = 0, threading.Event()

    @property
    def _isTerminated(self):
        if threading.current_thread() is threading.main_thread():
            self.looks += 1
            if self.looks >= 2:
                self.polling.set()
        return _XProcessAgent._isTerminated.__get__(self)

# Ctrl-C during a join: False, one interrupt booked, the child runs on
a = Agent(K.sleep_long)
assert a._Start()
threading.Thread(target=lambda: a.polling.wait(10) and os.kill(os.getpid(), signal.SIGINT)).start()
out["kbi_join"] = a._Join(20000)
out["kbi_booked"] = ssyscommons._BookKBI("next", True)
out["kbi_after"] = [a._isRunning, a._isAttachedToFW]
out["kbi_end"] = [a._Terminate(), a._isTerminatedByCmd]

# a target that cannot be pickled: the platform's error under spawn and forkserver
a = _XProcessAgent(lambda: None)
try:
    out["unpicklable"] = a._Start()
except Exception as e:
    out["unpicklable"] = type(e).__name__
out["unpicklable_after"] = [a._isStarted, a._isAttachedToFW]
a._Join(5.0), a._Terminate()

out["left"] = tokens_left()
print(json.dumps(out))
"""


@pytest.mark.parametrize("method", ["spawn", "fork", "forkserver"])
def test_interrupt_and_unpicklable_target(method):
    code = PROLOGUE.format(method=method, kit=KIT) + EDGES
    out = json.loads(helpers.run_snippet(code, timeout=120).splitlines()[-1])
    assert out["kbi_join"] is False and out["kbi_booked"] == 2
    assert out["kbi_after"] == [True, True] and out["kbi_end"] == [True, True]
    if method == "fork":
        assert out["unpicklable"] is True
    else:
        assert out["unpicklable"] in ("PicklingError", "AttributeError")
        assert out["unpicklable_after"] == [False, True]
    assert out["left"] == []


@pytest.fixture(scope="module", params=["spawn", "fork", "forkserver"])
def lifecycle(request):
    code = PROLOGUE.format(method=request.param, kit=KIT) + LIFECYCLE
    return request.param, json.loads(helpers.run_snippet(code, timeout=120).splitlines()[-1])


def V(att=False, st=False, term=False, run=False, done=False, failed=False, bycmd=False, xc=None, xcs="None",
      sd="None", xcp="NoneType"):
    return dict(att=att, st=st, term=term, run=run, done=done, failed=failed, bycmd=bycmd, xc=xc, xcs=xcs, sd=sd,
                xcp=xcp)


def test_agent_lifecycle_per_state(lifecycle):
    method, out = lifecycle
    assert out["fresh"] == V(att=True)
    assert out["fresh_text"] is True and out["fresh_uid"] > 0  # registered by the construction
    assert out["started_ids"] == [True, True, "Giver"]
    assert out["second_start"] is False
    assert out["join"] is True
    assert out["done"] == V(st=True, term=True, done=True, xc=0, xcs="0:Success", sd="{'k': 7}")
    assert out["done_text"] is True and out["join_again"] == [False, False, True, True]
    assert out["detached_after_end"] == [0, True]
    assert out["value_error_join"] is True
    assert out["value_error"] == V(st=True, term=True, failed=True, xc=55, xcs="55:OtherXcpByChildProcess",
                                   xcp="_PTException")
    assert out["exit3"] == V(st=True, term=True, failed=True, xc=54, xcs="54:SysExitXcpByChildProcess",
                             xcp="_PTException")
    # a child ended by SIGTERM from elsewhere counts as terminated, like one ended by command
    assert out["killed"] == V(st=True, term=True, bycmd=True, xc=-15, xcs="-15:terminated")
    assert out["timed_join"] == [False, True]
    assert out["running"] == V(att=True, st=True, run=True)
    assert out["terminate"] is True
    # by command: 50 while the child is still ending at the look (the usual case), -15 once ended
    t = out["terminated"]
    assert t == V(st=True, term=True, bycmd=True, xc=t["xc"], xcs=t["xcs"]) and t["xc"] in (50, -15)
    assert out["terminate_again"] == [False, True, False]
    assert out["bad_timeout"] is False
    assert out["detached"] == V(term=True, xc=51, xcs="51:DetachedFromFW")
    assert out["detached_ops"] == [False, False, False]
    assert out["cleaned"] == [False, True, True, True]
    assert out["cleaned_unstarted"] == [False, False]
    assert out["invalid"] == V(xcs=None)
    assert out["invalid_ops"] == [False, False, False, None, None]
    assert out["left"] == []


@pytest.mark.parametrize("method", ["spawn", "fork", "forkserver"])
def test_join_races_terminate_detach_and_queries(method):
    code = PROLOGUE.format(method=method, kit=KIT) + RACE.format()
    out = json.loads(helpers.run_snippet(code, timeout=180).splitlines()[-1])
    for i, (joined, polling, term, att, xc, hung) in enumerate(out["rounds"]):
        assert hung is False and polling is True and term is True and att is False
        if i % 2:  # detached while running: the join does not report an end that nobody saw
            assert (xc, joined) == (51, False)
        else:
            assert xc in (50, -15) and joined is True
    assert out["left"] == []
