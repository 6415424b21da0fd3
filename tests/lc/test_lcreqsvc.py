"""Lifecycle run-state register: the flag transitions of its updates, the phase and the
by-main-runnable flag, its predicates as the subsystem share's C++ callers see them, the
one-entry FwSSM test-and-set under racing threads, the singleton, and the wake-up of a
queue consumer when an update closes the queues' shutdown gate."""
import threading
import time

import pytest

from helpers import run_snippet
from redovurava._qrte._duv.fwssys.assys import ssyscommons as S
from redovurava._qrte._duv.fwssys.assys.ifs.iflcreqsvc import _HCSLZ
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines import _ELcSDRequest as R
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcreqsvc as M
from redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue import _CoreQueue
from rvtest import ipc_probe, lc_probe

H = M._HCLZ
K = H._HCLZK
QUERIES = ["_HMLZAA", "_HMLZAB", "_HMLZAC", "_HMLZAD", "_HMLZAE", "_HMLZAF", "_HMLZAG", "_HMLZAH", "_HMLZAJ",
           "_HMLZBB"]


def answers(r):
    return {q for q in QUERIES if getattr(r, q)()}


@pytest.fixture
def installed():
    """A fresh register held by the subsystem share (the previous one put back afterwards)."""
    before = S._HMDivCF()
    r = H()
    S._SSysCommons._HMDivCG(r)
    yield r
    S._SSysCommons._HMDivCG(before)


def test_class_and_fresh_register():
    r = H()
    assert isinstance(r, _HCSLZ) and H.__module__ == M.__name__ and K.__qualname__ == "_HCLZ._HCLZK"
    assert [(n, m.value) for n, m in K.__members__.items()] == [("eRStIdle", 0), ("eRStLcNormal", 1), ("eRStLcFailure", 2),
                                                                ("eRStFwSSMRunning", 4), ("eRStFwSSMExpired", 8),
                                                                ("eRStCsdsRnunning", 16), ("eRStCsdsStopped", 32)]
    assert answers(r) == set() and r._HMLZAK() is None and str(r) == "" and r._HCLZ__ToString() == ""
    assert r._HCLZ__bm == K.eRStIdle and r._HCLZ__bMR is True and r._HCLZ__cph is None
    # An instance whose __init__ never ran answers the neutral values and ignores updates.
    raw = H.__new__(H)
    raw._HMLZBC(bFailure_=True, bCsdsEnabled_=True, sdPhase_=R.eRShutdown)
    assert answers(raw) == set() and raw._HMLZAK() is None and raw._HMLZBD() is False


N, F, FR, FX, CR, CS = K.eRStLcNormal, K.eRStLcFailure, K.eRStFwSSMRunning, K.eRStFwSSMExpired, \
    K.eRStCsdsRnunning, K.eRStCsdsStopped


@pytest.mark.parametrize("updates, mask", [
    ([{}], N),
    ([dict(bFailure_=True)], F),
    ([dict(bFailure_=True), {}, dict(sdPhase_=R.eRPreShutdown)], F),  # a failure is never undone
    ([{}, dict(bFailure_=True)], F),
    ([dict(bFwssmExpired_=True)], N),  # ending a stage that never ran changes nothing
    ([dict(bFwssmExpired_=True), dict(bFwssmEnabled_=True)], N | FR),
    ([dict(bFwssmEnabled_=True, bFwssmExpired_=True)], N | FX),
    ([dict(bFwssmEnabled_=True, bFwssmExpired_=True), dict(bFwssmEnabled_=True)], N | FX),
    ([dict(bCsdsStopped_=True)], N),
    ([dict(bCsdsEnabled_=True, bCsdsStopped_=True), dict(bCsdsEnabled_=True)], N | CS),
    ([dict(bFwssmEnabled_=True), dict(bFwssmExpired_=True, bCsdsEnabled_=True), dict(bCsdsStopped_=True)],
     N | FX | CS),
])
def test_update_transitions(updates, mask):
    r = H()
    for u in updates:
        r._HMLZBC(**u)
    assert r._HCLZ__bm == mask
    bits = int(mask)
    expected = {q for q, on in [
        ("_HMLZAA", bits & N), ("_HMLZAB", bits & F), ("_HMLZAE", bits & FR), ("_HMLZAF", bits & FX),
        ("_HMLZAH", bits & CR), ("_HMLZAJ", bits & CS), ("_HMLZAD", bits & (FR | FX)),
        ("_HMLZAG", bits & (CR | CS)), ("_HMLZAC", bits & (FR | FX | CR | CS)), ("_HMLZBB", bits & (FR | CR))] if on}
    assert answers(r) == expected


def test_phase_and_by_main_runnable_flag():
    r = H()
    r._HMLZBC(bSDByMR=False)  # no phase: neither changes
    assert (r._HMLZAK(), r._HCLZ__bMR) == (None, True)
    r._HMLZBC(sdPhase_=R.eRPreShutdown, bSDByMR=False)
    assert (r._HMLZAK(), r._HCLZ__bMR) == (R.eRPreShutdown, False)
    r._HMLZBC(sdPhase_=R.eRShutdown)
    assert (r._HMLZAK(), r._HCLZ__bMR) == (R.eRShutdown, True)


def test_share_callers_reach_the_register(installed):
    assert lc_probe.shutdown_initiated() is False and lc_probe.coordinated_shutdown_begun() is False
    installed._HMLZBC(bFwssmEnabled_=True)
    assert lc_probe.shutdown_initiated() is True and lc_probe.coordinated_shutdown_begun() is False
    installed._HMLZBC(bFwssmExpired_=True, bCsdsEnabled_=True)
    assert lc_probe.coordinated_shutdown_begun() is True


@pytest.mark.parametrize("where", ["subclass", "register class", "interface class"])
def test_a_replaced_query_is_reached_from_cpp(installed, monkeypatch, where):
    """The share's C++ callers ask a register in C++ only while it keeps its class's own queries:
    a subclass's override and a query replaced on the engine's class itself are called."""
    if where == "subclass":
        reg = type("Closed", (H,), {"_HMLZAC": lambda self: True})()
    else:
        cls = H if where == "register class" else _HCSLZ
        monkeypatch.setattr(cls, "_HMLZAC", lambda self: True)
        reg = cls()
    before = S._HMDivCF()
    S._SSysCommons._HMDivCG(reg)
    try:
        assert lc_probe.shutdown_initiated() is True
    finally:
        S._SSysCommons._HMDivCG(before)


def _change(case, reg, monkeypatch):
    """Applies `case` to the share holding the engine register `reg`: afterwards the share's
    callers must see a begun shutdown."""
    if case == "shutdown begun":
        reg._HMLZBC(bFwssmEnabled_=True)
    elif case == "query replaced on the register's class":
        monkeypatch.setattr(H, "_HMLZAC", lambda self: True)
    elif case == "share's attribute set to a subclass's register":
        monkeypatch.setattr(S._SSysCommons, "_SSysCommons__rteSt", ClosedSub())
    elif case == "share's attribute set to a foreign object":
        monkeypatch.setattr(S._SSysCommons, "_SSysCommons__rteSt", Foreign())
    elif case == "query replaced on the interface, whose instance the share holds":
        monkeypatch.setattr(_HCSLZ, "_HMLZAC", lambda self: True)
        monkeypatch.setattr(S._SSysCommons, "_SSysCommons__rteSt", _HCSLZ())


@pytest.mark.parametrize("case", ["shutdown begun", "query replaced on the register's class",
                                  "share's attribute set to a subclass's register",
                                  "share's attribute set to a foreign object",
                                  "query replaced on the interface, whose instance the share holds"])
def test_the_gate_follows_a_change_between_two_pushes(installed, monkeypatch, case):
    """A queue push and the share's C++ callers answer from the register as it stands at each ask:
    nothing found at one push (the engine register asked in C++) stands for the next."""
    q = _CoreQueue.CreateInstance()
    assert q.PushNowait(1) is True and lc_probe.shutdown_initiated() is False
    _change(case, installed, monkeypatch)
    assert q.PushNowait(2) is False and lc_probe.shutdown_initiated() is True
    if case != "shutdown begun":
        monkeypatch.undo()  # the engine register's own answer again
        assert q.PushNowait(3) is True and lc_probe.shutdown_initiated() is False
        assert q.qsize == 2


class PlainSub(H):
    pass


class ClosedSub(H):
    def _HMLZAC(self):
        return True


class PhaseSub(H):
    def _HMLZAK(self):
        return "phase"


class InterfaceSub(_HCSLZ):
    pass


class Foreign:
    def _HMLZAC(self):
        return True

    def _HMLZAG(self):
        return False


@pytest.mark.parametrize("make, begin, expect", [
    (H, False, False),
    (H, True, True),
    (PlainSub, False, False),
    (PlainSub, True, True),
    (ClosedSub, False, True),  # its override, not the C++ word
    (PhaseSub, True, True),  # another query replaced: this one still answers from the word
    (_HCSLZ, None, False),
    (InterfaceSub, None, False),
    (Foreign, None, True),  # no engine part: asked by name
])
def test_each_kind_of_held_register_answers_the_share(make, begin, expect):
    reg = make()
    if begin:
        reg._HMLZBC(bFwssmEnabled_=True)
    before = S._HMDivCF()
    S._SSysCommons._HMDivCG(reg)
    try:
        assert lc_probe.shutdown_initiated() is expect
        assert lc_probe.coordinated_shutdown_begun() is False
    finally:
        S._SSysCommons._HMDivCG(before)


VIEW = "_SSysCommons__rteSt"


def test_the_next_push_sees_the_shutdown_and_each_write_of_the_held_register(monkeypatch):
    """The queues' gate reads the share's register, the class attribute: the shutdown begun, an
    assignment of the attribute, a monkeypatch and its undo are each seen by the very next push."""
    SC = S._SSysCommons
    before = S._HMDivCF()
    q = _CoreQueue.CreateInstance()
    running, fresh, closed = H(), H(), H()
    closed._HMLZBC(bCsdsEnabled_=True)
    try:
        SC._HMDivCG(running)
        assert q.PushNowait(1) is True
        running._HMLZBC(bFwssmEnabled_=True)
        assert q.PushNowait(2) is False
        setattr(SC, VIEW, fresh)
        assert S._HMDivCF() is fresh and getattr(SC, VIEW) is fresh and q.PushNowait(3) is True
        setattr(SC, VIEW, closed)
        assert S._HMDivCF() is closed and q.PushNowait(4) is False
        monkeypatch.setattr(SC, VIEW, fresh)
        assert S._HMDivCF() is fresh and q.PushNowait(5) is True
        monkeypatch.undo()  # the register before the patch is the one read again
        assert SC.__dict__[VIEW] is closed and S._HMDivCF() is closed and q.PushNowait(6) is False
    finally:
        SC._HMDivCG(before)
    assert [q.PopNowait() for _ in range(q.qsize)] == [1, 3, 5]


def test_a_shutdown_begun_during_a_burst_refuses_every_later_push(installed):
    """A thread pushes in a burst while another begins the shutdown on the held engine register:
    the pushes before it are taken, every push made once it has begun is refused."""
    q = _CoreQueue.CreateInstance()
    pushing, begun, answers = threading.Event(), threading.Event(), []

    def burst():
        i = late = 0
        while late < 200 and i < 10**6:  # on until 200 pushes after the shutdown began
            after = begun.is_set()
            answers.append((after, q.PushNowait(i)))
            late += after
            i += 1
            if i == 100:
                pushing.set()

    th = threading.Thread(target=burst)
    th.start()
    assert pushing.wait(10)
    installed._HMLZBC(bFwssmEnabled_=True)
    begun.set()
    th.join(10)
    assert not th.is_alive()
    assert all(ok for _, ok in answers[:100])
    late = [ok for after, ok in answers if after]
    assert len(late) == 200 and not any(late)


def test_a_query_replaced_between_two_pushes_is_called(installed, monkeypatch):
    q = _CoreQueue.CreateInstance()
    assert q.PushNowait(1) is True
    monkeypatch.setattr(H, "_HMLZAC", lambda self: True)
    assert q.PushNowait(2) is False
    monkeypatch.undo()
    assert q.PushNowait(3) is True and q.qsize == 2


def test_enter_fwssm_once_among_racing_threads():
    r = H()
    n = 16
    start = threading.Barrier(n)
    entered = []

    def race(i):
        start.wait()
        entered.append((i, r._HMLZBD(bFailure_=(i % 2 == 1))))

    threads = [threading.Thread(target=race, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    winners = [i for i, ok in entered if ok]
    assert len(entered) == n and len(winners) == 1
    assert r._HMLZAE() and r._HMLZAB() == (winners[0] % 2 == 1)
    # Entered already, or expired: refused and nothing applied.
    r2 = H()
    r2._HMLZBC(bFwssmEnabled_=True, bFwssmExpired_=True)
    assert r2._HMLZBD(bFailure_=True) is False and r2._HCLZ__bm == N | FX


def test_updates_are_all_or_nothing_for_lock_free_readers():
    r = H()
    stop = threading.Event()
    seen = set()

    def read():
        while not stop.is_set():
            seen.add((r._HMLZAE(), r._HMLZAF(), r._HMLZBB(), r._HMLZAD()))

    reader = threading.Thread(target=read)
    reader.start()
    r._HMLZBC(bFwssmEnabled_=True, bFwssmExpired_=True)  # running and expired never both visible
    stop.set()
    reader.join()
    assert all(not (ae and af) for ae, af, _, _ in seen)
    assert r._HMLZAF() and not r._HMLZBB()


def test_closing_the_gate_wakes_a_blocked_consumer(installed):
    q = _CoreQueue.CreateInstanceBlockingOnSize(4)
    got = []
    th = threading.Thread(target=lambda: got.append(q.PopBlockingQueue(600000)))
    th.start()
    while ipc_probe.queue_waiters(q) < 1:
        time.sleep(0)
    installed._HMLZBC()  # no shutdown flag: the consumer sleeps on
    assert ipc_probe.queue_waiters(q) == 1
    installed._HMLZBC(bFwssmEnabled_=True)
    th.join(30)
    assert not th.is_alive() and got == [None]


def test_singleton_in_a_fresh_process():
    out = run_snippet("""
        from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc import _HCLZ
        import threading
        assert _HCLZ._HCLZ__sgltn is None
        a = _HCLZ._HMLZBA()
        print(a is _HCLZ._HMLZBA(), a is _HCLZ._HCLZ__sgltn)
        b = _HCLZ()
        b._HMLZBC(bFailure_=True)
        print(_HCLZ._HMLZBA() is a, a._HMLZAB(), b._HMLZAB())
        """)
    assert out.split() == ["True", "True", "True", "False", "True"]
    out = run_snippet("""
        from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc import _HCLZ
        import threading
        got = []
        bar = threading.Barrier(8)
        def make():
            bar.wait()
            got.append(_HCLZ._HMLZBA())
        ts = [threading.Thread(target=make) for _ in range(8)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        print(len({id(g) for g in got}), got[0] is _HCLZ._HCLZ__sgltn)
        """)
    assert out.split() == ["1", "True"]
