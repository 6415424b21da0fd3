"""Process-manager service: the singleton and its clean-up, the refusals and the entry of a
child, the classes of entries, the 40 ms cycle, the joinable list, the teardown that closes the
table, and additions racing the cycle, the joinable list and the teardown."""
import threading

import pytest

import tmgrkit
from helpers import code
from redovurava._qrte._duv.fwssys.assys.ifs.ifxprocapi import _ISvcProcMgr, _IXProcConn, _IXProcEnvoy
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, svcprocmgr as M
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcOperationModeID
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd

PM, S = M._SvcProcMgr, AS._AbsFwService


class Agent(_IXProcEnvoy):
    """A process agent: attached, started, terminated and its pid as the test sets them."""

    def __init__(self, pid=100, attached=True, started=True, terminated=False):
        super().__init__()
        self.pid, self.attached, self.started, self.terminated = pid, attached, started, terminated
        self.detached = 0

    _isAttachedToFW = property(lambda s: s.attached)
    _isStarted = property(lambda s: s.started)
    _isTerminated = property(lambda s: s.terminated)
    _xprocessPID = property(lambda s: s.pid)

    def _DetachFromFW(self):
        self.detached += 1
        self.attached = False


class Conn(_IXProcConn):
    """A child-process connection: records the delegate handed to it and its uid confirmation."""

    def __init__(self, agent):
        super().__init__()
        self.agent, self.pxy, self.confirmed = agent, None, 0

    _xprocessAgent = property(lambda s: s.agent)

    def _PcSetLcDelegate(self, lcPxy_, bForceUnset_=False):
        self.pxy = lcPxy_

    def _ConfirmPUID(self):
        self.confirmed += 1


class Proxy(tmgrkit.ProxyStandIn):
    def __init__(self):
        super().__init__()
        self.failed = self.mon_sd = False
        self.normal = True

    def _PxyIsLcDelegateModeNormal(self):
        return self.normal

    def _PxyGetLcDelegateOperationMode(self):
        return _ELcOperationModeID.eLcNormal if self.normal else _ELcOperationModeID.eIdle

    def _PxyHasLcAnyFailureState(self):
        return self.failed

    def _PxyIsLcMonShutdownEnabled(self):
        return self.mon_sd


class Emblem:
    dtaskUID, dtaskName, isValid = 3753, "PM", True
    isSupportingInternalQueue = isSupportingExternalQueue = hasForeignErrorListnerTaskRight = False

    def ToString(self, bCompact_=True):
        return self.dtaskName


class TaskError:
    isFatalError = isNoImpactFatalErrorByFrcLinkage = isUserError = False
    isErrorFree = True


class Task:
    """The service's driving task: running unless told otherwise."""

    def __init__(self):
        self.isRunning, self.isValid, self.taskEmblem = True, True, Emblem()
        self.ceaseTLBState, self.taskError, self.xrNumber = None, TaskError(), 0
        self._daprofile = getattr(PM, "_SvcProcMgr__tskPrf")


@pytest.fixture(autouse=True)
def engine():
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[tk._EFwsID.eSvcProcMgr])
    yield
    p = PM._GetInstance()
    if p is not None:
        p.CleanUp()
    S._ClsDepInjection(Cmd.eDeInject)
    setattr(PM, "_SvcProcMgr__tbl", None)


class Running:
    """The service with its driving task and proxy (`task`, `pxy`); the rest is the service's."""

    def __init__(self, svc):
        self.svc, self.task, self.pxy = svc, Task(), Proxy()
        svc._RblSetTask(self.task)
        svc._PcSetLcDelegate(self.pxy)

    def __getattr__(self, name):
        return getattr(self.svc, name)


@pytest.fixture
def pm():
    """The running singleton with a proxy in normal mode."""
    return Running(PM._GetInstance(True))


def table():
    return getattr(PM, "_SvcProcMgr__tbl")


def entries():
    t = table() or {}
    return {k: e._xpAgent for k, e in t.items()}


def test_classes_and_constants():
    assert PM.__module__ == M.__name__ and PM._ProcEntry.__qualname__ == "_SvcProcMgr._ProcEntry"
    assert PM.__bases__ == (S, _ISvcProcMgr) and (PM._FreqMS, PM._CeaseMS) == (40, 20)


def test_singleton_and_clean_up(reports):
    assert PM._GetInstance() is None
    p = PM._GetInstance(True)
    assert PM._GetInstance(True) is p and S._GetFwsInstance(tk._EFwsID.eSvcProcMgr) is p
    assert p._rblType is tk._ERblType.eFwProcMgrRbl and p._xcard.runPhaseFreqMS == 40
    prf = getattr(PM, "_SvcProcMgr__tskPrf")
    assert prf.isValid and p._ToString() == "SvcProcMgr(0)"
    other = PM()  # refused: a singleton is published
    assert other._rblType is None and other._ToString() is None
    assert reports.codes() == [code("VFE_00951")]
    other.CleanUp()  # releases its own parts only
    assert PM._GetInstance() is p and prf.isValid
    p.CleanUp()
    assert PM._GetInstance() is None and not prf.isValid and p._SvcProcMgr__ma is None
    assert S._GetFwsInstance(tk._EFwsID.eSvcProcMgr) is None
    p.CleanUp()
    assert PM._GetInstance(True) is not None  # a new one after the clean-up


def test_add_process_enters_and_replaces(pm):
    a1, a2 = Agent(), Agent(pid=200)
    c1, c2 = Conn(a1), Conn(a2)
    assert pm._AddProcess(c1, -7) is True
    assert c1.confirmed == 1 and c1.pxy is pm.pxy and entries() == {7: a1}
    assert pm._AddProcess(c2, -7) is True and entries() == {7: a2}
    assert pm._ToString() == "SvcProcMgr(1)"


def bad_conn():
    return object()


@pytest.mark.parametrize("setup, conn, puid, report", [
    (lambda p: setattr(p.task, "isRunning", False), None, -1, None),
    (lambda p: p._fwSSM._HMDrsBB(False), None, -1, None),
    (lambda p: setattr(p.pxy, "failed", True), None, -1, "UE_00237"),
    (lambda p: setattr(p.pxy, "mon_sd", True), None, -1, "UE_00238"),
    (lambda p: setattr(p.pxy, "normal", False), None, -1, None),
    (None, None, 0, "VFE_00962"),
    (None, None, 5, "VFE_00962"),
    (None, None, "-3", "VFE_00962"),
    (None, None, -2.0, "VFE_00962"),
    (None, None, False, "VFE_00962"),
    (None, "plain", -1, "VFE_00962"),
    (None, "no agent", -1, "VFE_00962"),
])
def test_add_process_refusals(pm, reports, setup, conn, puid, report):
    if setup:
        setup(pm)
    c = Conn(Agent()) if conn is None else object() if conn == "plain" else Conn(None)
    assert pm._AddProcess(c, puid) is False
    assert entries() == {} and getattr(c, "confirmed", 0) == 0
    assert reports.codes() == ([code(report)] if report else [])


def test_add_process_without_delegate(reports):
    p = PM._GetInstance(True)
    p._RblSetTask(Task())
    assert p._AddProcess(Conn(Agent()), -1) is False and entries() == {} and reports.codes() == []


# (attached, started, terminated, agent present) -> class
CLASSES = [
    ((True, True, False, True), "joinable"),
    ((True, False, False, True), "neither"),
    ((True, True, True, True), "removable"),
    ((False, True, False, True), "removable"),
    ((True, True, False, False), "removable"),
]


@pytest.mark.parametrize("state, cls", CLASSES)
def test_entry_classes(pm, state, cls):
    attached, started, terminated, present = state
    a = Agent(attached=attached, started=started, terminated=terminated)
    assert pm._AddProcess(Conn(a), -3)
    if not present:
        table()[3] = PM._ProcEntry(None)
    lst = getattr(PM, "_SvcProcMgr__GetProcEntryList")
    assert lst() == [] and lst(False, False) == []
    assert lst(bRemovableOnly_=True) == ([3] if cls == "removable" else [])
    assert lst(bJoiniableOnly_=True) == ([3] if cls == "joinable" else [])
    assert lst(True, True) == ([3] if cls != "neither" else [])
    assert pm._GetJoinableList() == ([a] if cls == "joinable" else [])
    assert pm._RunExecutable() is True
    assert list(entries()) == ([] if cls == "removable" else [3])
    # a dropped entry whose agent is still attached (terminated: its connection gives no state)
    # is detached by the cycle, once; the others are dropped without a call
    assert a.detached == (1 if (cls == "removable" and attached and present) else 0)
    assert pm._RunExecutable() is True and a.detached <= 1


def test_cycle_and_shutdown_relay(pm):
    a, b = Agent(pid=1), Agent(pid=2)
    pm._AddProcess(Conn(a), -1), pm._AddProcess(Conn(b), -2)
    ssm = pm._fwSSM
    ssm._HMDrsBB(False)  # the request is raised: additions stop, cycles go on and are counted
    assert pm._AddProcess(Conn(Agent()), -3) is False
    b.terminated = True
    assert pm._RunExecutable() is True and list(entries()) == [1] and ssm.hpDrsAA
    ssm._HMDrsBB(True)  # expired: the cycle answers false without its removal
    a.terminated = True
    assert pm._RunExecutable() is False and list(entries()) == [1]


@pytest.mark.parametrize("owner, member", [("service", "_fwSSM"), ("entry", "_xpAgent")])
def test_a_replaced_relay_or_agent_read_is_asked_by_name(pm, monkeypatch, owner, member):
    """The addition, the cycle and the joinable list read the service's relay and an entry's agent
    from the C++ part while their classes keep their own; one replaced on the class is asked by
    name, with the same outcome."""
    cls = PM if owner == "service" else PM._ProcEntry
    own, asked = getattr(cls, member), []
    monkeypatch.setattr(cls, member, property(lambda self: asked.append(member) or own.__get__(self)))
    a = Agent(pid=1)
    assert pm._AddProcess(Conn(a), -1)
    assert pm._GetJoinableList() == [a] and pm._RunExecutable() is True
    assert asked


class Waits:
    """Stand-in whose member named by `hook` (member, step) runs the step once before it answers."""

    hook = (None, None)

    def _maybe(self, name):
        member, step = self.hook
        if member == name:
            self.hook = (None, None)
            step()


class WaitingAgent(Waits, Agent):
    pass


for _name, _field in [("_isAttachedToFW", "attached"), ("_isTerminated", "terminated"), ("_isStarted", "started"),
                      ("_xprocessPID", "pid")]:
    setattr(WaitingAgent, _name, property(lambda s, n=_name, f=_field: s._maybe(n) or getattr(s, f)))


class WaitingConn(Waits, Conn):
    def _PcSetLcDelegate(self, lcPxy_, bForceUnset_=False):
        self._maybe("_PcSetLcDelegate")
        super()._PcSetLcDelegate(lcPxy_, bForceUnset_)

    def _ConfirmPUID(self):
        self._maybe("_ConfirmPUID")
        super()._ConfirmPUID()


@pytest.mark.parametrize("owner, member, operation", [
    ("conn", "_PcSetLcDelegate", "add"),
    ("conn", "_ConfirmPUID", "add"),
    ("agent", "_isAttachedToFW", "cycle"),
    ("agent", "_isTerminated", "cycle"),
    ("agent", "_isStarted", "joinable"),
    ("agent", "_xprocessPID", "joinable"),
])
def test_a_member_may_wait_for_the_services_call_on_another_thread(pm, owner, member, operation):
    """A connection's or agent's member (a subclass's, asked by name) that waits for the joinable
    list asked on another thread gets its answer: the service asks it with its mutexes given back,
    where a held data mutex would keep the other thread waiting."""
    waited = []

    def ask_on_another_thread():
        done = threading.Event()
        threading.Thread(target=lambda: (pm._GetJoinableList(), done.set()), daemon=True).start()
        waited.append(done.wait(5.0))

    a = WaitingAgent(pid=7)
    c = WaitingConn(a)
    (c if owner == "conn" else a).hook = (member, ask_on_another_thread)
    assert pm._AddProcess(c, -7) is True and c.confirmed == 1 and c.pxy is pm.pxy
    if operation == "cycle":
        assert pm._RunExecutable() is True and list(entries()) == [7]
    elif operation == "joinable":
        assert pm._GetJoinableList() == [a]
    assert waited == [True]


def test_a_cycle_keeps_an_entry_that_replaced_a_removable_one_meanwhile(pm):
    """The cycle asks the agents with the data mutex given back: an entry that an addition put
    under the same key meanwhile stays, and only the removed entry's agent is detached."""
    gone, fresh = WaitingAgent(pid=1, attached=True, terminated=True), Agent(pid=2)
    assert pm._AddProcess(Conn(gone), -5)
    gone.hook = ("_isAttachedToFW", lambda: pm._AddProcess(Conn(fresh), -5))
    assert pm._RunExecutable() is True
    assert entries() == {5: fresh} and (gone.detached, fresh.detached) == (0, 0)
    assert pm._RunExecutable() is True and entries() == {5: fresh}


def test_joinable_list(pm):
    agents = [Agent(pid=10), Agent(pid=None), Agent(pid=30), Agent(pid=40, started=False)]
    for i, a in enumerate(agents, 1):
        assert pm._AddProcess(Conn(a), -i)
    assert pm._GetJoinableList() == [agents[0], agents[2]]
    assert pm._GetJoinableList([]) == [] and pm._GetJoinableList([30, 40]) == [agents[2]]
    assert pm._GetJoinableList(lstPIDs_={10}) == [agents[0]]
    for flag in ("failed", "mon_sd"):
        setattr(pm.pxy, flag, True)
        assert pm._GetJoinableList() is None
        setattr(pm.pxy, flag, False)
    pm.task.isRunning = False
    assert pm._GetJoinableList() is None


def test_teardown_detaches_and_closes(pm):
    a, b, gone = Agent(pid=1), Agent(pid=2, started=False), Agent(pid=3, terminated=True)
    for i, x in enumerate((a, b, gone), 1):
        pm._AddProcess(Conn(x), -i)
    old = table()
    e1 = old[1]
    pm.task.isRunning = False
    assert pm._TearDownExecutable() is False
    assert (a.detached, b.detached, gone.detached) == (1, 1, 1) and e1._xpAgent is None and e1._bCleanedUp
    assert table() is None and old == {} and pm._ToString() == "SvcProcMgr(0)"
    pm.task.isRunning = True
    late = Conn(Agent())
    assert pm._AddProcess(late, -9) is False  # closed: nothing lands in a table nobody walks
    assert late.pxy is None  # and the refused connection is left without a delegate
    assert table() is None or table() == {}


@pytest.mark.parametrize("round_", range(5))
def test_additions_race_cycle_joins_and_teardown(pm, round_):
    """Threads add children while others run the cycle and ask the joinable list; the teardown
    ends it. Every child entered is either dropped by a cycle (gone) or detached by the
    teardown, exactly once; no addition succeeds once the teardown closed the table."""
    added, lock, stop, closed = [], threading.Lock(), threading.Event(), threading.Event()
    enough = threading.Event()
    late = []
    errors = []

    def adder(base):
        try:
            n = 0
            while not stop.is_set():
                n += 1
                a = Agent(pid=base + n, terminated=(n % 3 == 0))
                was_closed = closed.is_set()
                if pm._AddProcess(Conn(a), -(base + n)):
                    with lock:
                        added.append(a)
                        if len(added) >= 150:
                            enough.set()
                    if was_closed:
                        late.append(a)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    def cycler():
        try:
            while not stop.is_set():
                pm._RunExecutable()
                pm._GetJoinableList()
        except BaseException as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=adder, args=(k * 100000,)) for k in range(3)]
    threads += [threading.Thread(target=cycler) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        assert enough.wait(20)
        pm._TearDownExecutable()
        closed.set()
        for _ in range(50):  # additions and cycles go on against the closed table
            pm._RunExecutable()
    finally:
        stop.set()
        for t in threads:
            t.join(10)
    assert not errors and not any(t.is_alive() for t in threads)
    assert late == [] and (table() is None or table() == {})
    for a in added:  # a child still attached at the teardown was detached, once
        assert a.detached <= 1 and (a.detached == 1 or a.terminated)


@pytest.fixture
def board():
    tb = tmgrkit.make_manager(real_threads=True)
    yield tb
    tmgrkit.drop_manager()


@pytest.mark.parametrize("round_", range(3))
def test_additions_race_the_service_task(board, round_):
    """The service on its own framework task (its 40 ms cycle, then its teardown on that
    thread) while threads add children and ask the joinable list; the stop of the task ends it.
    Every child entered is dropped by a cycle (gone) or detached by the teardown, once."""
    pm = PM._GetInstance(True)
    assert pm.Start() is True and pm.isRunning
    th = pm._dTask.dHThrd
    added, lock, stop, errors = [], threading.Lock(), threading.Event(), []
    enough = threading.Event()

    def adder(base):
        n = 0
        try:
            while not stop.is_set():
                n += 1
                a = Agent(pid=base + n, terminated=(n % 4 == 0))
                if pm._AddProcess(Conn(a), -(base + n)):
                    with lock:
                        added.append(a)
                        if len(added) >= 100:
                            enough.set()
                pm._GetJoinableList()
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=adder, args=(k * 100000,)) for k in range(3)]
    for t in threads:
        t.start()
    try:
        assert enough.wait(20)
        assert pm._dTask.StopTask() is True and pm._dTask.JoinTask() is True
    finally:
        stop.set()
        for t in threads:
            t.join(10)
    th.join(10)
    assert not errors and not any(t.is_alive() for t in threads) and not th.is_alive()
    assert table() is None or table() == {}
    for a in added:
        assert a.detached <= 1 and (a.detached == 1 or a.terminated)
