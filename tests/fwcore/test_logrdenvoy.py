"""Log-reader agent: one registered agent; the direct, collecting, attached and silent states
and their transitions; what becomes of the lines it is handed (built, routed, released);
a configuration that turns invalid while collecting; the highlighting flag; lines that
arrive during the hand-over; the vanilla logging's path to the agent (in C++, or by name for a
replaced agent); and the log-reader service interface."""
import threading

import pytest

from helpers import BlockingStream
from redovurava._qrte._duv.fwssys.fwcore.logging import vlogfront as V
from redovurava._qrte._duv.fwssys.fwcore.logrd.iflogrdservice import _ILogRDService
from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode as C, _ELRType as R, _IRDLogRP, _LogLine
from redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy import _LogRDEnvoy
from redovurava._qrte._duv.fwssys.fwcore.logrd.rdoutlets import _ConsoleSink
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _SystemInfo
from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig

RED = "\x1b[31m"
END = "\x1b[0m"


class Provider(_IRDLogRP):
    def __init__(self, text):
        super().__init__()
        self.text, self.released = text, 0

    _recStr = property(lambda s: s.text)

    def _CleanUpLE(self):
        self.released += 1


class Service(_ILogRDService):
    """Records the hand-over and every line (text, colour, type, and whether the line was
    still whole during the call)."""

    def __init__(self):
        super().__init__()
        self.backlogs, self.lines = [], []

    def _FlushBacklog(self, backlog_, bHLEnabled_):
        self.backlogs.append(([(r._recToStr, r._recType) for r in backlog_], bHLEnabled_))

    def _AddLR(self, logRec_):
        self.lines.append((logRec_._recToStr, logRec_._recColor, logRec_._recType, logRec_))


@pytest.fixture
def out(terminal_stdout):
    capsys = terminal_stdout
    capsys.readouterr()
    return lambda: capsys.readouterr().out


def test_one_registered_agent(fresh_agent, out):
    a = fresh_agent
    assert _LogRDEnvoy._GetInstance() is a and _LogRDEnvoy._GetInstance() is a and a._isValid
    second = _LogRDEnvoy()
    assert not second._isValid and _LogRDEnvoy._GetInstance() is a
    second._AActivate()
    second._ADeactivate(True)
    second._PutLR("ignored")
    assert second.backlog is None and out() == ""
    assert a.emptyText == "" and a.rteConfig is None and a.logRDService is None


def test_first_creation_runs_once_under_concurrent_callers():
    saved = _LogRDEnvoy.singleton
    _LogRDEnvoy.singleton = None
    try:
        start, got = threading.Barrier(8), []

        def call():
            start.wait(5)
            got.append(_LogRDEnvoy._GetInstance())

        threads = [threading.Thread(target=call) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert len(got) == 8 and all(g is got[0] for g in got) and got[0]._isValid
        got[0]._CleanUp()
    finally:
        _LogRDEnvoy.singleton = saved


@pytest.mark.parametrize("lrec, color, printed", [
    ("text", C.NONE, "text\n"),
    (None, C.NONE, "\n"),
    (42, C.NONE, "42\n"),
    ("red", C.RED, f"{RED}red{END}\n"),
    ("end", C.END, "end\n"),
    ("int", 3, "int\n"),
    ("str", "RED", "str\n"),
])
def test_direct_state_prints_at_once(fresh_agent, out, lrec, color, printed):
    assert fresh_agent.bHighlight is True and fresh_agent.consoleSink.isHighLightingEnabled
    fresh_agent._PutLR(lrec, color_=color)
    assert out() == printed


def test_lines_built_and_ready_lines_kept(fresh_agent):
    svc = Service()
    fresh_agent._AActivate()
    fresh_agent._ADeactivate(False, True, svc)
    ready = _LogLine("ready", C.RED, R.LR_ERR)
    fresh_agent._PutLR(ready, color_=C.GREEN, logType_=R.LR_FREE)
    fresh_agent._PutLR("built", color_=C.END, logType_=R.LR_WNG)
    fresh_agent._PutLR(None, color_=C.BLUE)
    assert [(t, c, rt) for t, c, rt, _ in svc.lines] == [
        ("ready", C.RED, R.LR_ERR), ("built", C.NONE, R.LR_WNG), ("", C.BLUE, R.LR_FREE)]
    assert all(line._recItem is None for *_, line in svc.lines)  # released after the call


def test_collecting_then_printed_in_order(fresh_agent, out):
    a = fresh_agent
    a._AActivate()
    assert a.consoleSink is None and a.backlog == []
    p = Provider("provided")
    a._PutLR("one")
    a._AActivate()  # a second activation keeps what was collected
    a._PutLR(_LogLine(p, C.NONE, R.LR_INF))
    a._PutLR("fatal", logType_=R.LR_FTL)
    assert out() == "" and len(a.backlog) == 3 and p.released == 0
    a._ADeactivate(True)
    assert out() == "one\nprovided\nfatal\n" and p.released == 1 and a.backlog is None
    a._PutLR("later")
    assert out() == "later\n"


def test_deactivate_without_activation_changes_nothing(fresh_agent, out):
    sink = fresh_agent.consoleSink
    fresh_agent._ADeactivate(True, False, Service())
    assert fresh_agent.bHighlight is True and fresh_agent.consoleSink is sink and fresh_agent.logRDService is None


def test_silent_then_collecting_again(fresh_agent, out):
    a = fresh_agent
    a._AActivate()
    a._PutLR("dropped")
    a._ADeactivate(False, True)
    a._PutLR("dropped too")
    assert out() == "" and a.consoleSink is None and a.bHighlight is True
    a._AActivate()
    a._PutLR("kept")
    a._ADeactivate(True, False)
    assert out() == "kept\n" and a.consoleSink.isHighLightingEnabled is False


def test_attached_for_good(fresh_agent, out):
    a, svc = fresh_agent, Service()
    a._AActivate()
    a._PutLR("early", logType_=R.LR_ERR)
    a._ADeactivate(False, True, svc)
    assert svc.backlogs == [([("early", R.LR_ERR)], True)] and a.logRDService is svc
    a._AActivate()
    a._PutLR("late")
    a._ADeactivate(True, False, None)
    assert a.backlog is None and a.logRDService is svc and a.bHighlight is True and out() == ""
    assert [t for t, *_ in svc.lines] == ["late"] and len(svc.backlogs) == 1


def test_configuration_turning_invalid_ends_collecting(fresh_agent, out, monkeypatch):
    class Config:
        _isValid = True

    cfg = Config()
    monkeypatch.setattr(_CoreRteConfig, "_GetInstance", staticmethod(lambda bFreeze_=False: cfg))
    a = fresh_agent
    a._AActivate()
    assert a.rteConfig is cfg
    a._PutLR("collected", color_=C.RED)
    a._PutLR("fatal", logType_=R.LR_FTL)
    cfg._isValid = False
    a._PutLR("now")
    assert out() == f"{RED}collected{END}\nfatal\nnow\n" and a.backlog is None and a.consoleSink is not None
    a._PutLR("direct")
    assert out() == "direct\n"


@pytest.mark.parametrize("compatible, windows, given, flag", [
    (True, False, None, True),
    (True, True, None, False),
    (True, True, True, True),
    (False, False, True, False),
])
def test_highlighting_flag(fresh_agent, monkeypatch, compatible, windows, given, flag):
    monkeypatch.setattr(_SystemInfo, "_IsPythonVersionCompatible",
                        staticmethod(lambda verMajor_, verMinor_=None, bExactMatch_=False: compatible))
    monkeypatch.setattr(_SystemInfo, "_IsPlatformWindows", staticmethod(lambda: windows))
    assert _LogRDEnvoy._LogRDEnvoy__ChkHL(given) is flag
    fresh_agent._AActivate()
    fresh_agent._ADeactivate(True, given)
    assert fresh_agent.consoleSink.isHighLightingEnabled is flag


def test_a_line_during_the_hand_over_comes_after_it(fresh_agent):
    """A line put while another thread hands the backlog over is not held up by it: it is
    queued, and the service gets it after the backlog."""
    entered, release, order = threading.Event(), threading.Event(), []

    class Slow(Service):
        def _FlushBacklog(self, backlog_, bHLEnabled_):
            order.append("backlog")
            entered.set()
            assert release.wait(5)
            order.append("backlog done")

        def _AddLR(self, logRec_):
            order.append(logRec_._recToStr)

    a = fresh_agent
    a._AActivate()
    a._PutLR("collected")
    hand = threading.Thread(target=a._ADeactivate, args=(False, True, Slow()))
    hand.start()
    try:
        assert entered.wait(5)
        late = threading.Thread(target=a._PutLR, args=("late",))
        late.start()
        late.join(5.0)
        assert not late.is_alive() and a.agentLock._waiters == 0 and order == ["backlog"]
    finally:
        release.set()
        hand.join(5)
    assert order == ["backlog", "backlog done", "late"]


@pytest.mark.parametrize("member", ["_AddLR", "_FlushBacklog", "_recStr", "_CleanUpLE"])
def test_a_replaced_member_may_wait_for_another_threads_line(fresh_agent, member):
    """A service's or a line provider's member that waits for a line another thread puts (at most
    5 s) is asked with no lock of the agent held: the other line is not held up, and it reaches
    the service after the line at hand."""
    a, svc, waited = fresh_agent, Service(), []

    def other_line():
        if waited:
            return
        t = threading.Thread(target=a._PutLR, args=("other",))
        t.start()
        t.join(5.0)
        waited.append(not t.is_alive())

    class Asking(Provider):
        _recStr = property(lambda s: (other_line() if member == "_recStr" else None) or s.text)

        def _CleanUpLE(self):
            if member == "_CleanUpLE":
                other_line()

    class AskingService(Service):
        def _FlushBacklog(self, backlog_, bHLEnabled_):
            if member == "_FlushBacklog":
                other_line()
            super()._FlushBacklog(backlog_, bHLEnabled_)

        def _AddLR(self, logRec_):
            if member == "_AddLR":
                other_line()
            super()._AddLR(logRec_)

    svc = AskingService()
    a._AActivate()
    if member == "_FlushBacklog":
        a._PutLR("first")
    a._ADeactivate(False, True, svc)
    if member != "_FlushBacklog":
        a._PutLR(_LogLine(Asking("first"), C.NONE, R.LR_INF))
    assert waited == [True]
    texts = [t for t, *_ in svc.lines]
    assert texts == (["other"] if member == "_FlushBacklog" else ["first", "other"])


@pytest.mark.parametrize("second, text", [
    (lambda a: a._PutLR("second"), "second"),
    (lambda a: V._LogErrorEC(1), "error code: 1"),
], ids=["agent's line", "vanilla error"])
def test_a_stream_blocked_in_its_write_keeps_no_log_lock(fresh_agent, monkeypatch, second, text):
    """A thread blocked in the write of a replaced standard output holds no lock of the log:
    another thread's log call returns meanwhile, and its line is written after the first once the
    blocked write returns."""
    out = BlockingStream()
    monkeypatch.setattr("sys.stdout", out)
    a, returned = fresh_agent, threading.Event()
    first = threading.Thread(target=a._PutLR, args=("first",))
    other = threading.Thread(target=lambda: (second(a), returned.set()))
    try:
        first.start()
        assert out.entered.wait(10)
        other.start()
        assert returned.wait(10), "the log call waited for the blocked write"
        assert out.lines == []
    finally:
        out.release.set()
        first.join(10)
        other.join(10)
    assert out.second.wait(10)
    assert out.lines[0] == ("first\n", True) and text in out.lines[1][0] and len(out.lines) == 2


def test_a_raising_service_leaves_the_lock_free(fresh_agent):
    class Bad(Service):
        def _AddLR(self, logRec_):
            raise RuntimeError("sink")

    a = fresh_agent
    a._AActivate()
    a._ADeactivate(False, True, Bad())
    with pytest.raises(RuntimeError):
        a._PutLR("x")
    t = threading.Thread(target=lambda: pytest.raises(RuntimeError, a._PutLR, "y"))
    t.start()
    t.join(5)
    assert not t.is_alive()


def test_vanilla_lines_reach_the_agent(fresh_agent, out):
    V._PutLR("vanilla", C.RED)
    assert out() == f"{RED}vanilla{END}\n"


def test_vanilla_lines_reach_a_replaced_agent():
    got = []

    class Agent(_LogRDEnvoy):
        def _PutLR(self, lrec_, color_=C.NONE, logType_=R.LR_FREE):
            got.append((lrec_, color_, logType_))

    saved = _LogRDEnvoy.singleton
    _LogRDEnvoy.singleton = None
    try:
        agent = Agent()
        V._PutLR("by name", C.RED, R.LR_WNG)
        assert got == [("by name", C.RED, R.LR_WNG)]
        agent._CleanUp()
    finally:
        _LogRDEnvoy.singleton = saved


def test_clean_up_releases_the_collected(fresh_agent):
    p = Provider("p")
    fresh_agent._AActivate()
    fresh_agent._PutLR(_LogLine(p, C.NONE, R.LR_INF))
    fresh_agent._CleanUp()
    assert p.released == 1 and not fresh_agent._isValid and _LogRDEnvoy.singleton is None
    assert fresh_agent.consoleSink is None and fresh_agent.agentLock is None
    fresh_agent._CleanUp()


def test_service_interface():
    s = _ILogRDService()
    assert s._IsPMEnabled() is None and s._AddLR(_LogLine("x")) is None
    assert s._FlushBacklog([], True) is None and s._EnablePM() is None
    with pytest.raises(TypeError):
        s._AddLR()
    with pytest.raises(TypeError):
        s._FlushBacklog([])
    with pytest.raises(TypeError):
        s._EnablePM(1)


def test_console_sink_class():
    assert isinstance(_LogRDEnvoy._GetInstance().consoleSink, _ConsoleSink)
