"""Child-process connection: its construction (every refusal in order, and no token left after
a refusal or an exception in it), its queries, the evaluation of an ended child (a platform
process that only pretends, a real token), the waiting close and the release, also when a
Ctrl-C ends the release's pause. The class-wide injection of the process manager is per
process and runs in a fresh interpreter."""
import multiprocessing
import multiprocessing.process as mp_process
import os
import signal
import sys
import threading

import pytest

import helpers
from rvtest import sync_probe

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xprockit as K  # noqa: E402
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskIDDefines  # noqa: E402
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd  # noqa: E402
from redovurava._qrte._duv.fwssys.fwmp import xprocesslink as L  # noqa: E402
from redovurava._qrte._duv.fwssys.fwmp.api.mplaunchpolicy import _MPLaunchPolicy  # noqa: E402
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _EPxsTXErrorID as E  # noqa: E402
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _PxsSeed  # noqa: E402
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsexchange import _ChildProcExitData, _PxsDataExchange  # noqa: E402
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault import _PxsException, _PxsPSException, _PxsTSException  # noqa: F401 , E402(the import loads its module)
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxstchief import _FwPxsToken, _FwPxsTokenMgr  # noqa: E402
from redovurava._qrte._duv.fwssys.fwmp.xprocessphase import _EPState as S  # noqa: E402
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID  # noqa: E402

X = L._XProcessLink
P = "_XProcessLink__"


def text(name, *args):
    t = _CoreTDbEngine.GetText(getattr(_ECoreTextID, name))
    return t.format(*args) if args else t


def tokens_left():
    return [n for n in os.listdir("/dev/shm") if n.startswith(f"qrtet_{os.getpid()}_")]


@pytest.fixture
def env(clean_pxs, monkeypatch):
    """A token guide that tracks exceptions, an injected process manager, the platform process
    replaced by K.FakeProcess and an unchanged start method; no token may be left after."""
    assert _FwPxsTokenMgr._DepInjection(_EDepInjCmd.eInject, False)
    pm = K.ProcMgr()
    monkeypatch.setattr(X, P + "pmi", pm)
    monkeypatch.setattr(L, "_PyProcess", K.FakeProcess)
    monkeypatch.setattr(_MPLaunchPolicy, "_IsStartMethodChanged", staticmethod(lambda *a: False))
    yield pm
    assert tokens_left() == []


def link(**kw):
    agent = kw.pop("agent", None) or K.Agent()
    return X(agent, kw.pop("target", K.give), **kw), agent


def assert_refused(c):
    assert (c.isValid, c._xprocessAgent, c._processPID, c._processName, c._processAliasName, c._xprocessUID,
            c._GetPState(), c._ToString()) == (False, None, None, None, None, None, None, None)


# --- construction ------------------------------------------------------------------------------

class BadAuth(K.FakeProcess):
    @property
    def authkey(self):
        return "not bytes"


class Exploding(K.FakeProcess):
    def __init__(self, *a, **kw):
        raise RuntimeError("no process")


def refuse_token(*a, **kw):
    raise _PxsPSException(msg_="no room", code_=45)


@pytest.mark.parametrize("case, kw, codes", [
    ("unavailable", {}, []),
    ("changed", {}, ["UE_00113"]),
    ("agent", {"agent": object()}, []),
    ("alias", {"aliasn_": "two words"}, ["UE_00248"]),
    ("alias", {"aliasn_": ""}, ["UE_00248"]),
    ("alias", {"aliasn_": 5}, ["UE_00248"]),
    ("pname", {"pname_": "   "}, ["UE_00246"]),
    ("pname", {"pname_": 5}, ["UE_00246"]),
    ("signature", {"target": 5}, None),
    ("size", {"maxSDSize_": 1}, ["UE_00252"]),
    ("token", {}, ["UE_00251"]),
    ("record", {}, ["FE_00047"]),
    ("authkey", {"pname_": "worker"}, ["UE_00250"]),
    ("refused", {}, []),
])
def test_refused_construction_reports_in_order_and_leaves_no_token(env, reports, monkeypatch, case, kw, codes):
    if case == "unavailable":
        monkeypatch.setattr(X, P + "pmi", None)
    elif case == "changed":
        monkeypatch.setattr(_MPLaunchPolicy, "_IsStartMethodChanged", staticmethod(lambda *a: True))
    elif case == "token":
        monkeypatch.setattr(_FwPxsTokenMgr, "CreateToken", staticmethod(refuse_token))
    elif case == "record":
        monkeypatch.setattr(_PxsSeed, "CheckCreateMasterSeed", staticmethod(lambda: None))
    elif case == "authkey":
        monkeypatch.setattr(L, "_PyProcess", BadAuth)
    elif case == "refused":
        env.accept = False
    if "agent" in kw:
        c = X(kw.pop("agent"), K.give)
    else:
        c, _ = link(**kw)
    assert_refused(c)
    got = reports.take()
    if codes is not None:
        assert [r.code for r in got if r.code is not None] == [helpers.code(n) for n in codes]
    if case == "authkey":
        assert text("eLogMsg_XProcessLink_TID_018", "worker") in [r.text for r in got]
    if case == "refused":
        assert len(env.added) == 1 and env.added[0][1] < 0
    assert tokens_left() == []


def test_exception_inside_construction_releases_the_token(env, monkeypatch):
    monkeypatch.setattr(L, "_PyProcess", Exploding)
    with pytest.raises(RuntimeError, match="no process"):
        link()
    assert tokens_left() == []


def test_size_refusal_draws_no_uid(env):
    first, _ = link()
    link(maxSDSize_=1)
    second, _ = link()
    assert second._xprocessUID == first._xprocessUID + 1
    first.CleanUp()
    second.CleanUp()


# --- queries ---------------------------------------------------------------------------------

def test_alias_completion_names_and_uid(env):
    c, agent = link(aliasn_="kid_", pname_="  worker  ")
    uid = c._xprocessUID
    idx = uid - _TaskIDDefines._PUID_BASE
    assert (c.isValid, c._xprocessAgent, c._processAliasName, c._processName, c._processPID) == (
        True, agent, f"kid_{idx}", "worker", 4242)
    assert env.added[0][1] == -uid and c._PcIsLcDelegateSet()
    assert c._ToString() == text("eXProcessLink_ToString_01", f"kid_{idx}", "worker", str(getattr(c, P + "dx")))
    d, _ = link()
    e, _ = link(aliasn_="plain")
    assert d._processAliasName == text("eMisc_TNPrefix_Process") + str(idx + 1)
    assert e._processAliasName == "plain" and d._processName.startswith("FakeProcess")
    c._ConfirmPUID()
    assert c._xprocessUID == 0
    c._ConfirmPUID()
    assert c._xprocessUID == uid
    for x in (c, d, e):
        x.CleanUp()


def test_queries_outside_the_mutex_meet_a_process_closed_meanwhile(env, monkeypatch):
    """A join and the public queries read the pid without the connection mutex, while another
    thread's evaluation may let go of the platform process and close it: the pid then reads None."""
    c, _ = link(aliasn_="kid")

    def closed(self):
        raise ValueError("process object is closed")
    monkeypatch.setattr(K.FakeProcess, "pid", property(closed))
    assert c._processPID is None
    c.CleanUp()


def test_without_registration_the_connection_has_no_proxy(env, monkeypatch):
    monkeypatch.setattr(X, P + "pmi", object())  # available, but no process manager
    c, _ = link()
    assert c.isValid and c._xprocessUID == 0 and not c._PcIsLcDelegateSet() and c._GetPState() is None
    c.CleanUp()


# --- evaluation of an ended child --------------------------------------------------------------

def running(**kw):
    c, agent = link(**kw)
    getattr(c, P + "st").SetGetPStateID(S.ePRunning)
    return c, agent, getattr(c, P + "h")


def write_report(c, error=E.eSuccess, code=0, data=None):
    xd = _ChildProcExitData()
    xd.errorID, xd.exitCode, xd.exitData = error, code, data
    tok = _FwPxsTokenMgr.OpenToken(getattr(c, P + "dx").rteTokenName)
    assert tok._WriteClose(xd, _FwPxsToken._GetTokenGuide(), 10240) is None


def kinds(got):
    return [(r.log_type, r.code) for r in got]


WNG, ERR = ("WNG", None), lambda n: ("ERR", helpers.code(n))


@pytest.mark.parametrize("case, alive, code, term, state, xc, logs", [
    ("report_ok", False, 0, False, S.ePDone, 0, []),
    ("report_ok", True, None, False, S.ePDone, 0, []),
    ("nothing", False, 0, False, S.ePDone, 0, [WNG]),
    ("nothing", False, -signal.SIGTERM, False, S.ePTermByCmd, -signal.SIGTERM, [WNG]),
    ("nothing", False, 3, False, S.ePFailed, 3, [ERR("UE_00247")]),
    ("nothing", True, None, False, S.ePRunning, None, []),
    ("nothing", True, None, True, S.ePTermByCmd, 50, [("WNG_URGENT", None), WNG]),
    ("report_ok", False, 0, True, S.ePTermByCmd, 0, [WNG, WNG]),
    ("report_ts", False, 55, False, S.ePFailed, 55, [ERR("UE_00255")]),
    ("report_failed", False, 55, False, S.ePFailed, 55, [ERR("UE_00116")]),
])
def test_evaluation_of_a_running_child(env, reports, case, alive, code, term, state, xc, logs):
    c, agent, h = running(aliasn_="kid")
    h.alive, h.code = alive, code
    if case == "report_ok":
        write_report(c, data={"v": 1})
    elif case == "report_ts":
        write_report(c, E.eOtherXcpByChildProcess, 55,
                     _PxsTSException(msg_="target failed", code_=55, maxXPS_=4096))
    elif case == "report_failed":
        write_report(c, E.eOtherXcpByChildProcess, 55)
    reports.take()
    tok = getattr(c, P + "t")
    got = getattr(c, P + "GetPState")(term)
    assert got is state
    log = reports.take()
    assert kinds(log) == logs
    head = text("eLogMsg_XProcessLink_TID_002", "kid:4242")
    assert all(r.text.startswith(head) for r in log)
    if state is S.ePRunning:
        assert agent.ended == [] and c.isValid
        c.CleanUp()
        return
    (tst, got_xc, data), = agent.ended
    assert tst is state and got_xc == xc
    read = case.startswith("report") and not term
    assert (getattr(c, P + "t") is None) == read and (getattr(c, P + "dx") is None) == read
    if read:
        assert getattr(c, P + "h") is None and h.closed == (0 if alive else 1)
    if case == "report_ok" and not term:
        assert data == {"v": 1}
    elif case == "report_ts":
        assert isinstance(data, _PxsTSException) and data.code == 55
    elif case == "report_failed":
        assert text("eLogMsg_XProcessLink_TID_007", 55, "OtherXcpByChildProcess") in log[0].text
    else:
        assert data is None
    if term and alive:
        assert log[1].text.endswith(text("eLogMsg_XProcessLink_TID_010", "None", 50))
    if code == -signal.SIGTERM and not term:
        assert log[0].text.endswith(text("eLogMsg_XProcessLink_TID_011", E._FromInt2Str(code)))
    # a final state is not evaluated again
    assert getattr(c, P + "GetPState")() is state and len(agent.ended) == 1
    c.CleanUp()
    if tok is not None and not read:
        assert tokens_left() == []


def test_a_child_that_ends_right_after_the_look_at_its_token_hands_its_data_on(env, reports, monkeypatch):
    # the look finds nothing while the child runs; the child then writes its report and ends
    # before its end is seen: its data is read, not taken for none
    c, agent, h = running()
    h.alive = True
    real = _FwPxsToken._IsReadyToLoad
    looks = []

    def look(self):
        looks.append(1)
        if len(looks) == 1:
            write_report(c, data={"v": 1})
            h.alive, h.code = False, 0
            return E.eDontCare
        return real(self)

    monkeypatch.setattr(_FwPxsToken, "_IsReadyToLoad", look)
    reports.take()
    assert getattr(c, P + "GetPState")() is S.ePDone
    assert agent.ended == [(S.ePDone, 0, {"v": 1})] and kinds(reports.take()) == [] and len(looks) == 2
    c.CleanUp()


class Telling(Exception):
    """A child's exception whose text runs the steps the test leaves in `steps` first."""

    steps = []

    def __str__(self):
        while Telling.steps:
            Telling.steps.pop()()
        return "told"


class Reporting(K.Agent):
    """An agent whose end report runs the steps the test leaves in `steps` first."""

    def __init__(self):
        super().__init__()
        self.steps = []

    def _OnPTerminated(self, tst_, xc_, sd_):
        while self.steps:
            self.steps.pop()()
        super()._OnPTerminated(tst_, xc_, sd_)


@pytest.mark.parametrize("where", ["end report", "exception text"])
def test_the_evaluations_application_steps_may_wait_for_the_connection_on_another_thread(env, reports, where):
    """An agent's end report (not the engine agent's) and the text of a child's exception run
    once the connection's mutex is given back: one that waits for the connection's query on
    another thread gets its answer."""
    agent = Reporting()
    c, _, h = running(agent=agent)
    h.alive, h.code = False, 55
    write_report(c, E.eOtherXcpByChildProcess, 55,
                 _PxsTSException(msg_="target failed", code_=55, xcp_=Telling("x"), maxXPS_=4096))
    waited = []

    def ask_on_another_thread():
        done = threading.Event()
        threading.Thread(target=lambda: (c._GetPState(), done.set()), daemon=True).start()
        waited.append(done.wait(5.0))

    (agent.steps if where == "end report" else Telling.steps).append(ask_on_another_thread)
    reports.take()
    assert c._GetPState() is S.ePFailed
    assert waited == [True] and [st for st, _, _ in agent.ended] == [S.ePFailed]
    log = reports.take()
    assert kinds(log) == [ERR("UE_00255")] and "told" in log[0].text
    c.CleanUp()


class AskingProxy(K.Proxy):
    """A lifecycle proxy whose mode question runs the steps the test leaves in `steps` first."""

    def __init__(self):
        super().__init__()
        self.steps = []

    def _PxyIsLcDelegateModeNormal(self):
        while self.steps:
            self.steps.pop()()
        return super()._PxyIsLcDelegateModeNormal()


def test_an_agents_state_query_asks_the_proxys_mode_before_its_lock(env, monkeypatch):
    """The agent's state query asks its connection's lifecycle-mode question (a proxy subclass's)
    before it takes its lock: a question that waits for the agent's query on another thread gets
    its answer, and the query its state."""
    from redovurava._qrte._duv.fwssys.assys import ssyscommons
    from redovurava._qrte._duv.fwssys.fwmp.api.xprocenvoy import _XProcessAgent

    monkeypatch.setattr(ssyscommons, "_IsRteCfgFrozen", lambda: True)
    env.proxy = AskingProxy()
    a = _XProcessAgent(K.give)
    c = a._XProcessAgent__xpc
    getattr(c, P + "st").SetGetPStateID(S.ePRunning)
    getattr(c, P + "h").alive = True
    waited = []

    def ask_on_another_thread():
        done = threading.Event()
        threading.Thread(target=lambda: (a._isStarted, done.set()), daemon=True).start()
        waited.append(done.wait(5.0))

    env.proxy.steps.append(ask_on_another_thread)
    assert a._isRunning is True and waited == [True]
    env.proxy.normal = False  # out of the normal mode the connection gives no state
    assert (a._isRunning, a._isTerminated) == (False, True)
    a.CleanUp()


@pytest.mark.parametrize("case, code, logs", [
    ("unreadable", 41, [ERR("UE_00249")]),
    ("empty_alive", 47, [ERR("UE_00253")]),
    ("empty_ended", 9, [ERR("UE_00253")]),
    ("text", 49, [ERR("UE_00115")]),
    ("child_xcp", 52, [ERR("UE_00254")]),
    ("read_raises", 48, [ERR("UE_00115")]),
    # a failed child never hands on 0 or no code: the platform's code, else the failure's id
    ("empty_ended_zero", 47, [ERR("UE_00253")]),
    ("xcp_without_code", 9, [ERR("UE_00254")]),
    ("xcp_without_code_zero", 47, [ERR("UE_00254")]),
    ("report_failed_zero", 53, [ERR("UE_00116")]),
])
def test_evaluation_of_odd_tokens(env, reports, monkeypatch, case, code, logs):
    c, agent, h = running(aliasn_="kid")
    h.alive, h.code = case == "empty_alive", 0 if case.endswith("zero") else 9
    tok = getattr(c, P + "t")
    ready = E.eLowLevelTokenError if case == "unreadable" else E.eSuccess
    monkeypatch.setattr(_FwPxsToken, "_IsReadyToLoad", lambda self: ready)

    def read(self):
        if case == "read_raises":
            raise _PxsPSException(msg_="cannot read", code_=48)
        if case.startswith("xcp_without_code"):
            return _PxsTSException(msg_="x", code_=52, maxXPS_=0)  # no budget: no field filled
        if case == "report_failed_zero":
            xd = _ChildProcExitData()
            xd.errorID, xd.exitCode, xd.exitData = E.eDisallowedSuppliedDataType, 0, None
            return xd
        return {"text": "plain text", "child_xcp": _PxsTSException(msg_="x", code_=52, maxXPS_=4096)}.get(case)

    monkeypatch.setattr(_FwPxsToken, "_ReadUnlink", read)
    reports.take()
    assert getattr(c, P + "GetPState")() is S.ePFailed
    assert kinds(reports.take()) == logs and agent.ended == [(S.ePFailed, code, None)]
    kept = case == "unreadable"  # record, token and platform process stay after an unreadable token
    assert (getattr(c, P + "t") is tok, getattr(c, P + "dx") is not None, getattr(c, P + "h") is h) == (kept,) * 3
    c.CleanUp()
    tok._CloseUnlink()


class Stubborn(K.FakeProcess):
    """A running child that outlives SIGTERM; SIGKILL ends it unless `unkillable`."""
    unkillable = False

    def terminate(self):
        self.asked = getattr(self, "asked", []) + ["term"]

    def kill(self):
        self.asked = getattr(self, "asked", []) + ["kill"]
        if not self.unkillable:
            self.alive, self.code = False, -signal.SIGKILL


@pytest.mark.parametrize("unkillable, answer, xc", [(False, True, -signal.SIGKILL), (True, False, 50)])
def test_terminate_kills_a_child_that_outlives_sigterm(env, monkeypatch, unkillable, answer, xc):
    monkeypatch.setattr(L, "_PyProcess", Stubborn)
    monkeypatch.setattr(Stubborn, "unkillable", unkillable)
    c, agent, h = running()
    h.alive = True
    assert c._TerminateProcess() is answer  # true only once the child has ended
    assert h.asked == ["term", "kill"] and agent.ended == [(S.ePTermByCmd, xc, None)]
    assert not c.isValid and h.closed == (0 if unkillable else 1)
    tok = getattr(c, P + "t")
    if tok is not None:
        tok._CloseUnlink()


class Watched(Stubborn):
    """A stand-in whose members note whether the asking thread held an engine lock."""
    held = []

    def is_alive(self):
        Watched.held.append(("is_alive", sync_probe.holds_engine_lock()))
        return self.alive

    @property
    def exitcode(self):
        Watched.held.append(("exitcode", sync_probe.holds_engine_lock()))
        return None if self.alive else self.code

    @property
    def pid(self):
        Watched.held.append(("pid", sync_probe.holds_engine_lock()))
        return self.fake_pid

    def terminate(self):
        Watched.held.append(("terminate", sync_probe.holds_engine_lock()))
        super().terminate()

    def kill(self):
        Watched.held.append(("kill", sync_probe.holds_engine_lock()))
        super().kill()

    def close(self):
        Watched.held.append(("close", sync_probe.holds_engine_lock()))
        super().close()


class Restored:
    """A child's result whose unpickling notes whether the thread held an engine lock."""
    held = []

    def __setstate__(self, state):
        Restored.held.append(sync_probe.holds_engine_lock())
        self.__dict__.update(state)


@pytest.mark.parametrize("via, step", [("connection", "evaluation"), ("agent", "evaluation"),
                                       ("connection", "termination")])
def test_the_process_handle_and_the_childs_result_are_asked_holding_no_engine_lock(env, monkeypatch, via, step):
    """The evaluation and the termination ask the platform process (a stand-in's replaced members)
    and unpickle the child's result (its __setstate__) with no engine lock held, the agent's state
    query included."""
    from redovurava._qrte._duv.fwssys.assys import ssyscommons
    from redovurava._qrte._duv.fwssys.fwmp.api.xprocenvoy import _XProcessAgent

    monkeypatch.setattr(L, "_PyProcess", Watched)
    monkeypatch.setattr(ssyscommons, "_IsRteCfgFrozen", lambda: True)
    Watched.held, Restored.held = [], []
    if via == "agent":
        a = _XProcessAgent(K.give)
        c = a._XProcessAgent__xpc
    else:
        c, _ = link()
    getattr(c, P + "st").SetGetPStateID(S.ePRunning)
    h = getattr(c, P + "h")
    result = Restored()
    result.v = 1
    if step == "evaluation":
        h.alive, h.code = False, 0
        write_report(c, data=result)
        Restored.held = []  # the writer rebuilt the image once too: count the parent's read alone
        ended = (a._isDone, a._xprocessSuppliedData) if via == "agent" else (c._GetPState(), None)
        assert ended[0] in (True, S.ePDone) and Restored.held == [False]
        if via == "agent":
            assert isinstance(ended[1], Restored) and ended[1].v == 1
    else:
        h.alive = True
        assert (a._Terminate() if via == "agent" else c._TerminateProcess()) is True
        assert h.asked == ["term", "kill"]
    asked = {name for name, _ in Watched.held}
    assert {"is_alive", "exitcode"} <= asked and not any(held for _, held in Watched.held)
    if via == "agent":
        a.CleanUp()
    else:
        c.CleanUp()
    tok = getattr(c, P + "t")
    if tok is not None:
        tok._CloseUnlink()


def test_a_query_during_another_threads_termination_waits_for_its_end(env, monkeypatch):
    """A termination's signals and waits run in the connection's turn with its mutex given back:
    another thread's query meanwhile waits for the turn's end, and the child is signalled and its
    end reported once."""
    monkeypatch.setattr(L, "_PyProcess", Stubborn)
    c, agent, h = running()
    h.alive = True
    asked_by_other = threading.Event()
    main = threading.get_ident()
    real_alive = Stubborn.is_alive

    def is_alive(self):
        if threading.get_ident() != main:
            asked_by_other.set()
        return real_alive(self)

    def terminate(self):
        self.asked = getattr(self, "asked", []) + ["term"]
        threading.Thread(target=lambda: got.append(c._GetPState()), daemon=True).start()
        assert asked_by_other.wait(5.0)
        self.alive, self.code = False, -signal.SIGTERM

    got = []
    monkeypatch.setattr(Stubborn, "is_alive", is_alive)
    monkeypatch.setattr(Stubborn, "terminate", terminate)
    assert c._TerminateProcess() is True
    assert h.asked == ["term"] and agent.ended == [(S.ePTermByCmd, -signal.SIGTERM, None)]
    assert S.ePRunning not in got


def test_get_pstate_releases_the_connection_at_the_end(env, monkeypatch):
    c, agent, h = running()
    ma = getattr(c, P + "ma")
    h.alive = True
    assert c._GetPState() is S.ePRunning
    env.proxy.normal = False
    h.alive, h.code = False, 0
    assert c._GetPState() is None and c.isValid  # not in normal mode: no answer
    env.proxy.normal = True
    assert c._GetPState() is S.ePDone and not c.isValid and agent.ended == [(S.ePDone, 0, None)]
    assert c._GetPState() is None and not ma.Take()  # the kept mutex was cleaned up last
    assert all(getattr(c, P + f) is None for f in ("u", "n", "an", "h", "st", "ma", "dx", "t", "a"))


# --- host process, readiness looks and release -------------------------------------------------

class Counting(K.FakeProcess):
    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.asked = 0

    def is_alive(self):
        self.asked += 1
        return self.alive


@pytest.mark.parametrize("alive, wait, asked, closed", [
    (True, True, 6, 0), (False, True, 1, 1), (True, False, 1, 0), (False, False, 1, 1)])
def test_close_host_proc(env, monkeypatch, alive, wait, asked, closed):
    monkeypatch.setattr(L, "_PyProcess", Counting)
    c, _ = link()
    h = getattr(c, P + "h")
    h.alive, h.code = alive, None if alive else 0
    assert getattr(c, P + "CloseHostProc")(wait) == ((True, None) if alive else (False, 0))
    assert (h.asked, h.closed, getattr(c, P + "h")) == (asked, closed, None)
    assert getattr(c, P + "CloseHostProc")(wait) == (False, None)
    assert X._XProcessLink__FetchExitCode(h) == ((True, None) if alive else (False, 0))
    c.CleanUp()


# A running child, or one whose exit code the platform recorded, writes nothing more later: one
# look; an ended child without a recorded exit code is given the pauses to finish its write.
@pytest.mark.parametrize("alive, code, looks", [(True, None, 1), (False, 0, 1), (False, -9, 1), (False, None, 3)])
def test_token_readiness_looks(env, monkeypatch, alive, code, looks):
    c, agent, h = running()
    h.alive, h.code = alive, code
    seen = []
    real = _FwPxsToken._IsReadyToLoad
    monkeypatch.setattr(_FwPxsToken, "_IsReadyToLoad", lambda self: seen.append(1) or real(self))
    getattr(c, P + "GetPState")()
    assert len(seen) == looks
    c.CleanUp()


def test_clean_up_twice_and_the_kept_mutex(env):
    c, _ = link()
    ma, st = getattr(c, P + "ma"), getattr(c, P + "st")
    c._CleanUp(bSkipMtx_=True)
    assert not c.isValid and c._ToString() is None and not st.isValid
    assert ma.Take() and ma.Give() is not False  # a kept mutex stays usable
    c._CleanUp()
    c.CleanUp()
    ma.CleanUp()


def test_ctrl_c_in_the_waiting_close_still_releases_everything(env, monkeypatch):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("interrupts reach the main thread only")
    asked = threading.Event()

    class Lingering(K.FakeProcess):
        def is_alive(self):
            asked.set()
            return True

    monkeypatch.setattr(L, "_PyProcess", Lingering)
    c, _ = link()
    dx, st = getattr(c, P + "dx"), getattr(c, P + "st")
    kicker = threading.Thread(target=lambda: asked.wait(20) and os.kill(os.getpid(), signal.SIGINT))
    kicker.start()
    with pytest.raises(KeyboardInterrupt):
        c._CleanUp()
    kicker.join(20)
    assert not c.isValid and not dx.isValid and not st.isValid and getattr(c, P + "t") is None
    assert tokens_left() == []


# --- starts beside closes ---------------------------------------------------------------------

def wait_ended(pid):
    """Waits for child `pid` to end, leaving it to be reaped by its platform process."""
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)


class Walked(set):
    """The platform's set of children, noting every child that a walk of it (a start's,
    active_children()'s) lists."""

    def __init__(self, items, walked):
        super().__init__(items)
        self.walked = walked

    def __iter__(self):
        items = list(super().__iter__())
        self.walked.update(items)
        return iter(items)


class ListedThenRaising(K.SpawnedProcess):
    """A start that raises once the platform's own start has listed the child."""

    def start(self):
        super().start()
        raise RuntimeError("after the platform's start")


@pytest.mark.parametrize("process", [K.SpawnedProcess, ListedThenRaising])
def test_the_platforms_walks_of_its_children_never_meet_the_engines(env, monkeypatch, process):
    """The platform's set of children, which its every start and every active_children() walks and
    polls with no lock, while its close of a child empties the child's handle before it takes the
    child out of the set, never holds a child of the engine once its start has returned (also by an
    exception after the platform's start listed it): the walks of another start and of
    active_children() meet none while the first child ends and is evaluated and closed, which the
    engine's own asks do."""
    monkeypatch.setattr(L, "_PyProcess", process)
    first, _ = link()
    if process is ListedThenRaising:
        with pytest.raises(RuntimeError, match="after the platform's start"):
            first._StartProcess("first")
    else:
        assert first._StartProcess("first") is True
    h = getattr(first, P + "h")
    assert h not in mp_process._children
    walked = set()
    monkeypatch.setattr(mp_process, "_children", Walked(mp_process._children, walked))
    monkeypatch.setattr(L, "_PyProcess", K.SpawnedProcess)
    second, _ = link()
    assert second._StartProcess("second") is True
    h2 = getattr(second, P + "h")
    wait_ended(h.pid)
    multiprocessing.active_children()
    if process is ListedThenRaising:
        first._CleanUp()
    else:
        assert first._GetPState() is S.ePDone and not first.isValid
    pytest.raises(ValueError, h.is_alive)  # closed
    assert h2 not in mp_process._children
    wait_ended(h2.pid)
    multiprocessing.active_children()
    assert second._GetPState() is S.ePDone and not second.isValid
    assert walked.isdisjoint({h, h2}), walked


# --- class-wide injection (per process) --------------------------------------------------------

def test_injection_of_the_process_manager():
    out = helpers.run_snippet(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import xprockit as K
        from rvtest import report_tap
        from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as C
        from redovurava._qrte._duv.fwssys.fwmp.xprocesslink import _XProcessLink as X
        from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
        rec = report_tap.start()
        def codes():
            out = [c.toSInt for _, c, *r in rec if isinstance(c, EC)]
            del rec[:]
            return out
        def state():
            return (X._IsAvailable(), X._XProcessLink__IsPMISet(), X._XProcessLink__IsUnAvailable())
        def show(*a):
            print(">", *a)
        key = id(X)
        show(state(), X._XProcessLink__pmi)
        show(X._ClsDepInjection(C.eDeInject, key), codes())
        show(X._ClsDepInjection(C.eInject, key + 1, K.ProcMgr()), codes(), state())
        show(X._ClsDepInjection(C.eInject, key, None), codes())
        pm = K.ProcMgr()
        show(X._ClsDepInjection(C.eInject, key, pm), codes(), state(), X._XProcessLink__pmi is pm)
        show(X._ClsDepInjection(C.eReInject, key, K.ProcMgr()), codes(), X._XProcessLink__pmi is pm)
        show(X._ClsDepInjection(C.eDeInject, key - 1), codes(), state())
        show(X._ClsDepInjection(C.eDeInject, key), codes(), state(), X._XProcessLink__pmi == id(pm))
        show(X._ClsDepInjection(C.eInject, key, K.ProcMgr()), codes(), state())
        """, pythonpath=os.pathsep.join([helpers.PKG_ROOT, helpers.TEST_PKG_ROOT]))
    f53, f55 = helpers.code("VFE_00953"), helpers.code("VFE_00955")
    lines = [ln[2:] for ln in out.splitlines() if ln.startswith("> ")]
    assert lines == [
        "(False, False, True) None",
        f"False [{f55}]",
        f"False [{f53}, {f55}] (False, False, True)",
        f"False [{f55}]",
        "True [] (True, True, False) True",
        f"False [{f55}] True",
        f"False [{f53}, {f55}] (True, True, False)",
        "True [] (False, False, True) True",
        "True [] (True, True, False)",  # the next run's service replaces the id left behind
    ]


def test_a_foreign_injected_object_makes_the_class_available_but_not_set():
    out = helpers.run_snippet("""
        from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as C
        from redovurava._qrte._duv.fwssys.fwmp.xprocesslink import _XProcessLink as X
        print(X._ClsDepInjection(C.eInject, id(X), object()), X._IsAvailable(), X._XProcessLink__IsPMISet())
        """)
    assert out.split() == ["True", "True", "False"]


# --- the child's side, run in this process (the exit function replaced) --------------------------

class Exited(Exception):
    pass


def run_in_process(monkeypatch, target, *call_args, start_args=(), tracking=True, **call_kw):
    """Runs the target as a child would, in this process: (exit code, what the token gave, record)."""
    def fake_exit(code):
        raise Exited(code)

    monkeypatch.setattr(L, "_PySysExit", fake_exit)
    tok = _FwPxsTokenMgr.CreateToken(9999)
    dx = _PxsDataExchange(_PxsSeed.CheckCreateMasterSeed(), tok._tokenName, 10240, tracking)
    dx._SetPStartArgs(*start_args)
    with pytest.raises(Exited) as got:
        L._XProcessTarget(target)(dx, *call_args, **call_kw)
    return got.value.args[0], tok._ReadUnlink(), dx


def test_extra_call_arguments_change_nothing(env, monkeypatch):
    code, got, dx = run_in_process(monkeypatch, K.give, "extra", 2, start_args=("v",), flag_=True)
    assert code == 0 and isinstance(got, _ChildProcExitData) and got.exitData == "v" and not dx.isValid


def test_a_failed_write_without_exception_tracking_never_exits_with_0(env, monkeypatch):
    # the writer's exception has no budget, hence no code, when tracking is off
    code, got, dx = run_in_process(monkeypatch, K.give, start_args=(b"x" * 20000,), tracking=False)
    assert code == E.eWriteRteToken.value and got is None


def test_without_a_target_the_record_and_the_token_stay_untouched(env, monkeypatch):
    code, got, dx = run_in_process(monkeypatch, None)
    assert code == 42 and dx.isValid and got is not None and not isinstance(got, _ChildProcExitData)


def test_an_exit_function_that_returns_still_ends_the_call(env, monkeypatch):
    monkeypatch.setattr(L, "_PySysExit", lambda code: None)
    with pytest.raises(SystemExit) as got:
        L._XProcessTarget(None)(None)
    assert got.value.code == 42


def test_the_connection_class_is_made_once_on_its_first_look_up():
    """The module's load leaves the connection's side out; threads that ask for the class at once
    all get the one class, bound with its neighbours, and the module lists it before it is made."""
    out = helpers.run_snippet("""
        import sys, threading
        from redovurava._qrte._duv.fwssys.fwmp import xprocesslink as L
        before = ("_XProcessLink" in vars(L), "redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient" in sys.modules,
                  "_XProcessLink" in dir(L))
        go, got = threading.Barrier(8), []

        def ask():
            go.wait(30)
            got.append(L._XProcessLink)

        ts = [threading.Thread(target=ask) for _ in range(8)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(30)
        cls = L._XProcessLink
        from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient import _LcDelegateClient
        print(before, len(got), all(c is cls for c in got), issubclass(cls, _LcDelegateClient),
              cls.__module__ == L.__name__, "_XProcessLink" in vars(L))
        try:
            L._NoSuchName
        except AttributeError as e:
            print("AttributeError", "_NoSuchName" in str(e))
    """)
    assert out.split("\n")[:2] == ["(False, False, True) 8 True True True True", "AttributeError True"]
