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


STEPS = r"""
from redovurava._qrte._duv.fwssys.fwmp.xprocessphase import _EPState

class StepConn:
    # a stand-in connection whose replaced members run `hook()` (once, not again in a nested
    # call); its termination reports an end by command, its detach tells no end
    _processName, _processPID, _xprocessUID, isValid = "child", 4242, 7, True

    def __init__(self):
        self.hook, self.agent, self.running, self.timeouts = None, None, False, []

    def run_hook(self):
        if self.hook and not self.running:
            self.running = True
            try:
                self.hook()
            finally:
                self.running = False

    def _StartProcess(self, *args, **kwargs):
        self.run_hook()
        return True

    def _TerminateProcess(self):
        self.run_hook()
        self.agent._OnPTerminated(_EPState.ePTermByCmd, 50, None)
        return True

    def _DetachFromFW(self):
        self.run_hook()

    def _JoinProcess(self, timeout_=None):
        self.timeouts.append(timeout_)
        return False

    def _GetPState(self):
        return _EPState.ePRunning

def over_stand_in(case):
    # an engine agent (its own lock, ranked) that drives a StepConn in place of its connection
    a = _XProcessAgent(K.give)
    conn, real = StepConn(), a._XProcessAgent__xpc
    conn.agent, a._XProcessAgent__xpc = a, conn
    def hook_is(f):
        conn.hook = f
    def done():
        real._DetachFromFW()
        conn.agent = conn.hook = None
    return a, conn, hook_is, done

OPS = {"start": lambda a: a._Start(), "terminate": lambda a: a._Terminate(),
       "detach": lambda a: a._DetachFromFW(), "clean-up": lambda a: a._CleanUp()}
for op in OPS:
    for caller in ("own-thread", "other-thread"):
        a, conn, hook_is, done = over_stand_in(op)
        got, quick_done = {}, threading.Event()
        def reads_then_waits():
            # the agent's fields are read while its step drives the connection
            got["quick"] = [str(a) != "", a._isAttachedToFW, a._xprocessExitCode]
            quick_done.set()
            got["after"] = [a._isTerminated, a._Join(5.0)]
        t = threading.Thread(target=reads_then_waits)
        def other_thread():
            t.start()
            got["quick_in_step"] = quick_done.wait(10)
        def own_thread():
            # nested within the step: queries, a join and a step of its own
            got["nested"] = len([str(a), a._isAttachedToFW, a._isTerminated, a._Join(5.0), a._Start()])
        hook_is(own_thread if caller == "own-thread" else other_thread)
        OPS[op](a)
        if caller == "other-thread":
            t.join(10)
            got["hung"] = t.is_alive()
        done()
        out[op + "/" + caller] = got

for limit in (0.3, 300):
    a, conn, hook_is, done = over_stand_in("join")
    got, joined = {}, threading.Event()
    def join():
        t0 = time.monotonic()
        got["join"] = a._Join(limit)
        got["took"] = time.monotonic() - t0
        joined.set()
    def start_holds_on():
        threading.Thread(target=join).start()
        got["ended_in_step"] = joined.wait(10)
    hook_is(start_holds_on)
    got["start"] = a._Start()
    got["asked"] = conn.timeouts
    done()
    out["join_in_step/%r" % limit] = got

a, conn, hook_is, done = over_stand_in("join_term")
got, entering = {}, threading.Event()
def join():
    entering.set()
    t0 = time.monotonic()
    got["join"] = a._Join(10.0)
    got["took"] = time.monotonic() - t0
t = threading.Thread(target=join)
def terminate_lets_join_in():
    t.start()
    entering.wait(10)
hook_is(terminate_lets_join_in)
got["terminate"] = a._Terminate()
t.join(10)
got.update(hung=t.is_alive(), bycmd=a._isTerminatedByCmd, xc=a._xprocessExitCode)
done()
out["join_term"] = got
out["left"] = tokens_left()
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def steps(tmp_path_factory):
    """The STEPS snippet's answers and the lock-order reports it made (its own report file)."""
    log = tmp_path_factory.mktemp("steps") / "lock-order.log"
    was = os.environ.get("RV_LOCK_ORDER_LOG")
    os.environ["RV_LOCK_ORDER_LOG"] = str(log)
    try:
        out = json.loads(helpers.run_snippet(PROLOGUE.format(method="spawn", kit=KIT) + STEPS,
                                             timeout=120).splitlines()[-1])
    finally:
        if was is None:
            os.environ.pop("RV_LOCK_ORDER_LOG")
        else:
            os.environ["RV_LOCK_ORDER_LOG"] = was
    return out, log.read_text() if log.exists() else ""


# (_isTerminated, _Join(5.0)) once the step has recorded what the connection answered
AFTER = {"start": [False, False], "terminate": [True, True], "detach": [True, False], "clean-up": [True, False]}


@pytest.mark.parametrize("op", list(AFTER))
@pytest.mark.parametrize("caller", ["own-thread", "other-thread"])
def test_public_calls_from_the_connection_during_a_step(steps, op, caller):
    out, reports = steps
    got = out[op + "/" + caller]
    if caller == "own-thread":
        assert got == {"nested": 5}
    else:
        # another thread reads the agent while the step holds on, and its waiting calls answer
        # what the step recorded
        assert got["hung"] is False and got["quick_in_step"] is True and got["after"] == AFTER[op]
    assert "redovurava lock order" not in reports, reports


@pytest.mark.parametrize("limit", [0.3, 300], ids=["float-seconds", "int-ms"])
def test_a_join_during_another_threads_step_ends_in_its_limit(steps, limit):
    got = steps[0]["join_in_step/%r" % limit]
    assert got["start"] is True and got["ended_in_step"] is True and got["join"] is False
    assert 0.25 <= got["took"] < 3.0
    assert got["asked"] == []  # the connection was not asked while the step drove it


def test_a_join_during_another_threads_termination_answers_its_end(steps):
    out, _ = steps
    got = out["join_term"]
    assert got["terminate"] is True and got["hung"] is False
    assert got["join"] is True and got["took"] < 5.0
    assert (got["bycmd"], got["xc"]) == (True, 50)
    assert out["left"] == []
