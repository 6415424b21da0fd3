"""The lifecycle manager with the real components, each start in a fresh interpreter (the argument
parser, the token guide, the guard's alive offset and the target scope are kept per process): a
start with default options reaches the runtime phase through both boost steps, the join takes the
scope back to idle and leaves no thread; a start that fails before the monitor exists and then one
that passes in the same process; the vanilla logging's first fatal error against the setup; Ctrl-C
during the guard's join."""
import json

import pytest

from helpers import run_snippet

PRELUDE = """
import json, sys, threading
from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig
from redovurava._qrte._duv.fwssys.fwcore.lc import lcchief as L
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcScope as SC
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure, _ELcXPhase as X, _ELcKpiID as K
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdepbroker import _LcDepManager
from redovurava._qrte._duv.fwssys.fwcore.base.timekit import _KpiLogBook
M = L._LcManager
steps = []
_update = _LcDepManager.UpdateLcScope
def update(self, tgtScope_, bForceReinject_=False, bFinalize_=False):
    steps.append([int(tgtScope_), bool(bFinalize_)])
    return _update(self, tgtScope_, bForceReinject_=bForceReinject_, bFinalize_=bFinalize_)
_LcDepManager.UpdateLcScope = update
_CoreRteConfig._GetInstance(bFreeze_=True)

def start(options):
    return M._CreateLcChief(M._CreateStartupPolicy(1234), options)

def states():
    xh = _LcFailure._GetLcXPhaseHistory()
    return [x.name for x in X if xh.IsLcExecutionStateSet(x)]

def failure():
    rec = _LcFailure._GetLcFailure()
    return None if rec is None else rec.errorCode

def others():
    return [t.name for t in threading.enumerate() if t is not threading.current_thread()]
"""


def run(body, timeout=60):
    out = run_snippet(PRELUDE + body, timeout=timeout)
    return json.loads(out.strip().splitlines()[-1])


@pytest.mark.parametrize("round_", range(3))
def test_default_start_reaches_the_runtime_phase_and_the_join_ends_everything(round_):
    got = run("""
rec = start([])
lcm = M._LcManager__sgltn
res = dict(record=type(rec).__name__, states=states(), scope=int(lcm._LcManager__curLcScope),
           monitor=lcm._LcManager__mi is not None, proxy=lcm._LcManager__pi is not None,
           kpis=[k.name for k in K if _KpiLogBook._GetStartupKPI().IsAddedKPI(k)],
           threads=len(others()), up_steps=list(steps))
steps.clear()
res.update(join=lcm._JoinFW(), down_steps=steps, after=states(), left=others(),
           registered=M._LcManager__sgltn is not None, failure=failure())
print(json.dumps(res))
""")
    assert got["record"] == "_FwApiReturnRecord" and got["failure"] is None
    assert {"eConfigPhase", "eSemiBoostPhase", "eFullBoostPhase", "eCustomSetupPhase", "eSetupPassed",
            "eRuntimePhase"} <= set(got["states"])
    assert got["scope"] == 3 and got["monitor"] and got["proxy"] and got["threads"] >= 2
    # one step up at a time, then the finalizing re-injection of the reached scope
    assert got["up_steps"] == [[2, False], [3, False], [3, True]]
    assert {"eLcConfigEnd", "eLcBoostStart", "eLcBoostEnd", "eLcCustomSetupStart", "eLcCustomSetupEnd"} <= set(got["kpis"])
    assert got["join"] is True and got["down_steps"] == [[2, False], [1, False], [0, False]]
    assert {"eJoinPhase", "eJoinPassed", "eStopPassed"} <= set(got["after"])
    assert got["left"] == [] and got["registered"] is False


def test_start_that_fails_before_the_monitor_then_one_that_passes():
    got = run("""
first = start(["--no-such-option"])
res = dict(first=first is None, failure=failure(), left=others(), registered=M._LcManager__sgltn is not None)
rec = start([])
lcm = M._LcManager__sgltn
res.update(second=type(rec).__name__, second_failure=failure(), join=lcm._JoinFW(), left2=others())
print(json.dumps(res))
""")
    assert got["first"] and got["failure"] is not None and got["left"] == [] and not got["registered"]
    assert got["second"] == "_FwApiReturnRecord" and got["second_failure"] is None
    assert got["join"] is True and got["left2"] == []


@pytest.mark.parametrize("when,reported", [("before", False), ("boost", True)])
def test_fatal_error_of_the_vanilla_logging_against_the_setup(when, reported):
    """Every start clears the vanilla logging's first fatal error at its first scope step: one
    logged before the start is not reported against the setup, one logged during the boost is."""
    out = run_snippet(PRELUDE + f"""
from redovurava._qrte._duv.fwssys.fwcore.logging import vlogfront as VL
from redovurava._qrte._duv.fwssys.fwcore.lc import lcdelegate as LD
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as E
if "{when}" == "before":
    VL._LogOEC(True, E.VFE_00001)
else:
    class Proxy(LD._LcDelegate):
        def _PxyStartCoreMain(self):
            VL._LogOEC(True, E.VFE_00001)
            return super()._PxyStartCoreMain()
    LD._LcDelegate = Proxy
rec = start([])
joined = M._LcManager__sgltn._JoinFW()
print(json.dumps(dict(passed=rec is not None, join=joined, left=others(), code=E.VFE_00375.toSInt)))
""")
    got = json.loads(out.strip().splitlines()[-1])
    assert (got["passed"], got["join"], got["left"]) == (True, True, [])
    assert (f"error code: {got['code']}" in out) is reported


@pytest.mark.parametrize("delay", [0.02, 0.12])
def test_ctrl_c_during_the_join_phase(delay):
    """Ctrl-C during the pause before the guard's join ends the join phase: the interrupt is
    booked, the join answers, and the guard's thread still finishes the shutdown; the manager is
    cleaned up once that thread has finalized the stop, and the process ends normally. The delay
    places the interrupt early or late in the pause; one that comes later still (a loaded machine)
    lands in the guard's join, which waits for it."""
    got = run(f"""
import signal, time
from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS
from redovurava._qrte._duv.fwssys.fwcore.lc import lcwarden as LW
booked = []
_book = SS._BookKBI
SS._BookKBI = lambda msg: booked.append(msg) or _book(msg)
_gjoin = LW._LcWarden._GJoin
def gjoin(self):
    # An interrupt that a loaded machine delivers after the pause still finds the join phase
    # open: the guard's join first waits for it (the wait ends with the KeyboardInterrupt).
    threading.Event().wait(30)
    return _gjoin(self)
LW._LcWarden._GJoin = gjoin
rec = start([])
lcm = M._LcManager__sgltn
xh = _LcFailure._GetLcXPhaseHistory()
main = threading.get_ident()
def interrupter():
    while not xh.IsLcExecutionStateSet(X.eJoinPhase):
        time.sleep(0.001)
    time.sleep({delay})
    signal.pthread_kill(main, signal.SIGINT)
t = threading.Thread(target=interrupter)
t.start()
res = lcm._JoinFW()
t.join()
at_return = states()
for th in threading.enumerate():
    if th is not threading.current_thread():
        th.join(30)
print(json.dumps(dict(join=res, booked=len(booked), passed="eJoinPassed" in at_return, after=states(),
                      left=others(), registered=M._LcManager__sgltn is not None)))
""")
    assert got["join"] is True and got["booked"] == 1 and got["passed"] is False
    assert "eStopPassed" in got["after"] and got["left"] == [] and got["registered"] is False
