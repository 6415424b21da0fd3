"""The lifecycle monitor, state and guard ask what the application may replace (the run-state
register's update, the current state's publication, a failure's clone, the state's change) holding
none of their locks:
a replaced member that calls the owner's public query on another thread and waits for it is
answered, and a replaced update or publication that meets a later change still leaves the
receiver with the owner's latest state."""
import threading

import pytest

from redovurava._qrte._duv.fwssys.assys.ifs.tiflcchief import _TILcManager
from redovurava._qrte._duv.fwssys.fwcore.lc import lcphase as P
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcCompID as C, _ILcWarden
from redovurava._qrte._duv.fwssys.fwcore.lc.lcwarden import _LcWarden
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl import _LcMonitorImpl
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure, _LcXPhaseHistory
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _FatalLog

PASS = 4711
WAIT = 5.0


def asked_elsewhere(query):
    """Runs `query` on another thread and waits for its answer (None after the wait ran out)."""
    answer, done = [], threading.Event()
    t = threading.Thread(target=lambda: (answer.append(query()), done.set()), daemon=True)
    t.start()
    if not done.wait(WAIT):
        return None
    t.join(WAIT)
    return answer[0]


class Register:
    """A run-state register whose update runs `on_update` (once) before it records the update."""

    def __init__(self):
        self.updates, self.on_update = [], None

    def _HMLZBC(self, **kw):
        step, self.on_update = self.on_update, None
        if step:
            step()
        self.updates.append(kw)


@pytest.fixture
def mon():
    reg = Register()
    m = _LcMonitorImpl(PASS, reg, _LcXPhaseHistory(1))
    yield m, reg
    m.CleanUpByOwnerRequest(PASS)


@pytest.fixture
def state(monkeypatch, log_config):
    published = []
    monkeypatch.setattr(_LcFailure, "_SetCurrentLcPhase", staticmethod(lambda *a: published.append(a)))
    s = P._LcPhase(PASS)
    yield s, published
    s.CleanUpByOwnerRequest(PASS)


def failure(cls=_FatalLog):
    fe = cls(T.FTL, errCode_=-10420, shortMsg_="boom")
    fe._SetErrorImpact(I.eByFatalError)
    return fe


# (what is changed, the query another thread asks from inside the replaced update, its answer)
MONITOR_CASES = {
    "phase": (lambda m: m._HMDivCD(R.eRShutdown), lambda m: m._hpDivAC, R.eRShutdown),
    "enable": (lambda m: m._EnableCoordinatedShutdown(), lambda m: m._isCsdsEnabled, True),
    "stop": (lambda m: m._StopCoordinatedShutdown(False), lambda m: m._isCsdsRunning, False),
}


@pytest.mark.parametrize("change, query, expect", MONITOR_CASES.values(), ids=MONITOR_CASES.keys())
def test_a_replaced_register_update_runs_with_the_monitors_mutex_given_back(mon, change, query, expect):
    m, reg = mon
    if change is MONITOR_CASES["stop"][0]:
        m._EnableCoordinatedShutdown()
    answers = []
    reg.on_update = lambda: answers.append(asked_elsewhere(lambda: query(m)))
    change(m)
    assert answers == [expect]


def test_a_replaced_register_update_that_meets_a_later_change_ends_with_the_latest_phase(mon):
    m, reg = mon
    reg.on_update = lambda: m._HMDivCD(R.eRShutdown)  # a later change, sent before this update is
    m._HMDivCD(R.eRPreShutdown)
    assert m._hpDivAC is R.eRShutdown and reg.updates[-1]["sdPhase_"] is R.eRShutdown


def test_a_replaced_publication_runs_with_the_states_lock_given_back(state, monkeypatch):
    s, _ = state
    answers = []
    monkeypatch.setattr(_LcFailure, "_SetCurrentLcPhase",
                        staticmethod(lambda *a: answers.append(asked_elsewhere(lambda: s.isTaskManagerStarted))))
    assert s._SetLcPhase(C.eTMgr, True)
    assert answers == [True]


def test_a_replaced_publication_that_meets_a_later_change_ends_with_the_latest_state(state, monkeypatch):
    s, _ = state
    texts, nested = [], []

    def publish(text, view, count):
        if not nested:
            nested.append(None)
            nested[0] = s._SetLcPhase(C.eTMgr, False)  # stops the task manager from inside
        texts.append(text)

    monkeypatch.setattr(_LcFailure, "_SetCurrentLcPhase", staticmethod(publish))
    assert s._SetLcPhase(C.eTMgr, True) and nested == [True]
    # the nested change's, this change's (the older state) and the latest state's again
    assert s.isTaskManagerStopped and len(texts) == 3 and texts[-1] == s._ToString(False) == texts[0]


def test_a_replaced_clone_of_a_failure_runs_with_the_states_lock_given_back(state):
    s, published = state
    answers = []

    class Asking(_FatalLog):
        def Clone(self):
            answers.append(asked_elsewhere(lambda: s.isTaskManagerFailed))
            return super().Clone()

    assert s._SetLcPhase(C.eTMgr, None, failure(Asking))
    assert answers == [False] and s.isTaskManagerFailed and published[-1][2] == 1


# (the replaced member: the state's change, or the publication of the state it changed, and
# what the guard's query answers meanwhile)
GUARD_MEMBERS = {
    "state change": (P._LcPhase, "_SetLcPhase", lambda ask: lambda s, *a: ask() or True, False),
    "publication": (_LcFailure, "_SetCurrentLcPhase", lambda ask: staticmethod(lambda *a: ask()), True),
}


@pytest.mark.parametrize("cls, name, replacement, expect", GUARD_MEMBERS.values(), ids=GUARD_MEMBERS.keys())
@pytest.mark.parametrize("change", [
    lambda w: w._GSetLcOperationalState(C.eTMgr, True),
    lambda w: w._GSetLcFailure(C.eTMgr, failure(), bSkipReply_=True),
], ids=["operational state", "failure"])
def test_a_replaced_member_of_the_guards_state_runs_with_the_guards_lock_given_back(
        state, monkeypatch, change, cls, name, replacement, expect):
    monkeypatch.setattr(_ILcWarden, "_sgltn", None)
    w = _LcWarden(PASS, _TILcManager(PASS))
    try:
        answers = []
        monkeypatch.setattr(cls, name, replacement(lambda: answers.append(asked_elsewhere(
            lambda: w.isTaskManagerStarted or w.isTaskManagerFailed))))
        assert change(w) is True and answers == [expect]
    finally:
        w.CleanUpByOwnerRequest(PASS)
