"""Log-reader service: the factory, the published instance and its clean-up, post-mortem mode;
the sinks made from the runtime configuration and the start-up backlog; when a line is
written (the flush alert, a pending error, a fatal line, post-mortem mode); the run phase with
a TCP viewer accepted, served and lost; the agent's hand-over to the real service; loggers
beside a viewer that never reads; the log file open once and closed at the teardown. Sockets on
127.0.0.1 only."""
import logging
import os
import socket
import threading
import time

import pytest

from helpers import BlockingStream, code, free_port
from rvtest import sync_probe
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS, svclogrd as M
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.tcpstream import _TCPStream
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.logrd.iflogrdservice import _ILogRDService
from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode as C, _ELRType as R, _LogLine
from redovurava._qrte._duv.fwssys.fwcore.logrd.rdoutlets import _ConsoleSink, _FileSink, _LogSinkBase, _TCPSink  # noqa: F401 (the import loads its module)
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd
from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig, _RDFileHandler

LR, S = M._SvcLogRD, AS._AbsFwService
LOCAL = "127.0.0.1"


class TaskError:
    isFatalError = isNoImpactFatalErrorByFrcLinkage = isUserError = False
    isErrorFree = True


class Emblem:
    dtaskUID, dtaskName, isValid = 3751, "LogRD", True
    isSupportingInternalQueue = isSupportingExternalQueue = hasForeignErrorListnerTaskRight = False

    def ToString(self, bCompact_=True):
        return self.dtaskName


class Task:
    """The service's driving task: running unless told otherwise."""

    def __init__(self):
        self.isRunning, self.isValid, self.taskEmblem = True, True, Emblem()
        self.ceaseTLBState, self.taskError, self.xrNumber = None, TaskError(), 0
        self._daprofile = LR.taskProfile


class Logger:
    """A file logger: the texts it was given."""

    def __init__(self):
        self.texts = []

    def info(self, msg):
        self.texts.append(msg)


class SinkConfig:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class Config:
    """The runtime configuration as the service reads it."""

    _isValid = True

    def __init__(self, console=True, file=False, tcp=False, port=0, le="\n"):
        self._isLogRDConsoleSinkDisabled = not console
        self._isLogRDFileSinkEnabled = file
        self._isLogRDTcpSinkEnabled = tcp
        self.logger = Logger()
        self._rdFileSinkConfig = SinkConfig(pyLogger=self.logger)
        self._rdTcpSinkConfig = SinkConfig(ip=LOCAL, port=port, lineEnding=le)


@pytest.fixture(autouse=True)
def engine():
    S._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[tk._EFwsID.eSvcLogRD])
    yield
    p = LR._GetInstance()
    if p is not None:
        p.CleanUp()
    S._ClsDepInjection(Cmd.eDeInject)


@pytest.fixture
def config(monkeypatch):
    """config(**kw) installs a runtime configuration of the service's view and returns it."""

    def make(**kw):
        cfg = Config(**kw)
        monkeypatch.setattr(_CoreRteConfig, "_GetInstance", staticmethod(lambda bFreeze_=False: cfg))
        return cfg

    return make


class Running:
    """The published service with its driving task (`task`) and what a test adds; the rest
    is the service's."""

    def __init__(self, svc):
        self.svc, self.task = svc, Task()
        svc._RblSetTask(self.task)

    def __getattr__(self, name):
        return getattr(self.svc, name)


@pytest.fixture
def svc():
    return Running(LR._GetInstance(True))


class Recorder(_LogSinkBase):
    """A sink that records each write and each Flush; active unless told otherwise."""

    def __init__(self, active=True):
        super().__init__()
        self.written, self.flushes, self.active = [], 0, active

    isActiveSink = property(lambda s: s.active)

    def Flush(self, backlog_=None):
        self.flushes += 1
        return super().Flush(backlog_)

    def _FlushLR(self, logRec_):
        self.written.append(logRec_._recToStr)
        return True


def line(text, rtype=R.LR_INF):
    return _LogLine(text, C.NONE, rtype)


def test_class_and_factory(reports):
    assert LR.__bases__ == (S, _ILogRDService) and LR.__module__ == M.__name__ and LR.bHighlighting is True
    assert LR._GetInstance() is None and LR._GetInstance(False) is None and LR.singleton is None
    s = LR._GetInstance(True)
    assert LR._GetInstance(True) is s and LR.singleton is s and S._GetFwsInstance(tk._EFwsID.eSvcLogRD) is s
    assert s._rblType is tk._ERblType.eFwLogRDRbl and LR.taskProfile.isValid
    assert s._xcard.runPhaseFreqMS == 50 and s._xcard.runPhaseMaxProcTimeMS == 50 and s._xcard.cyclicCeaseTimespanMS == 20
    assert s._IsPMEnabled() is False and s.activeSinks == [] and s.tcpSink is None
    assert s.pendingErrType is R.LR_FREE and isinstance(s.srvLock, _PyRLock) and s.flushAlert is not None
    other = LR()
    assert reports.codes() == [code("VFE_00984")] and other.srvLock is None and LR.singleton is s
    other.CleanUp()
    assert LR.singleton is s and LR.taskProfile.isValid
    text = s._ToString()
    assert text == s._ToString(annex_="ignored") and "highlighting: True" in text
    s.CleanUp()
    s.CleanUp()
    assert LR._GetInstance() is None and LR.taskProfile is None and s._ToString() is None
    assert S._GetFwsInstance(tk._EFwsID.eSvcLogRD) is None


def test_invalid_profile_publishes_nothing(reports, monkeypatch):
    monkeypatch.setattr(tk._ETaskRightFlag, "_CoreTaskRightDefaultMask", classmethod(lambda c: "no rights"))
    assert LR._GetInstance(True) is None and LR.singleton is None and LR.taskProfile is None
    assert code("VFE_00985") in reports.codes()
    assert S._GetFwsInstance(tk._EFwsID.eSvcLogRD) is None  # its table entry went with it


def test_post_mortem_switch(svc):
    a, b, idle = Recorder(), Recorder(), Recorder(active=False)
    for r in (a, idle, b):
        r.AddLR(line("buffered"))
        svc.activeSinks.append(r)
    svc._EnablePM()
    assert svc._IsPMEnabled() is True and (a.flushes, idle.flushes, b.flushes) == (1, 0, 1)
    svc._EnablePM()
    assert (a.flushes, b.flushes) == (1, 1) and a.written == ["buffered"]
    svc._AddLR(line("at once"))
    assert a.written == ["buffered", "at once"] and idle.written == []


def test_a_python_sink_writes_with_no_lock_held_and_the_operations_stay_one_at_a_time(svc):
    """A sink asked by name writes holding no engine lock; a line that another thread adds while a
    write is under way waits for its end and comes after it."""
    in_flush, go, added = threading.Event(), threading.Event(), threading.Event()
    held = []

    class Slow(Recorder):
        def Flush(self, backlog_=None):
            held.append(sync_probe.holds_engine_lock())
            if not in_flush.is_set():
                in_flush.set()
                assert go.wait(10)
            return super().Flush(backlog_)

    rec = Slow()
    svc.activeSinks.append(rec)
    svc._AddLR(line("first"))
    flusher = threading.Thread(target=svc._EnablePM)
    flusher.start()
    assert in_flush.wait(10)
    adder = threading.Thread(target=lambda: (svc._AddLR(line("second")), added.set()))
    adder.start()
    assert not added.wait(0.3)  # timed pause: the line waits for the write under way
    go.set()
    flusher.join(10)
    assert added.wait(10)
    adder.join(10)
    assert rec.written == ["first", "second"] and held == [False, False]


def test_post_mortem_without_sinks(svc):
    svc._SvcLogRD__EnablePM()
    assert svc.bPMEnabled is True


def cycle(svc):
    return svc._RunExecutable()


@pytest.fixture(params=["engine sinks", "python sinks"])
def sinks(request, config, svc):
    """The service with its backlog handed over: a file sink (the engine's, reached in C++, or
    a recording Python one) and a console sink; `texts()` gives what the file got."""
    cfg = config(console=True, file=True)
    svc._FlushBacklog([], True)
    if request.param == "python sinks":
        rec = Recorder()
        svc.activeSinks[1] = rec
        texts = lambda: rec.written  # noqa: E731
    else:
        assert isinstance(svc.activeSinks[1], _FileSink)
        texts = lambda: cfg.logger.texts  # noqa: E731
    svc.texts = texts
    return svc


def fire_alert(svc):
    """Runs cycles until the 200 ms flush alert has fired once (its first check starts it)."""
    cycle(svc)
    time.sleep(0.21)  # timed pause: the alert's span
    cycle(svc)


def test_a_warning_waits_for_the_flush_alert(sinks, capsys):
    sinks._AddLR(line("warn", R.LR_WNG))
    cycle(sinks)
    assert sinks.texts() == []
    fire_alert(sinks)
    assert sinks.texts() == ["warn"] and capsys.readouterr().out.endswith("warn\n")


def test_an_error_goes_out_in_the_next_cycle(sinks):
    cycle(sinks)  # the alert's span starts
    sinks._AddLR(line("err", R.LR_ERR))
    assert sinks.texts() == [] and sinks.pendingErrType is R.LR_ERR
    cycle(sinks)
    assert sinks.texts() == ["err"] and sinks.pendingErrType is R.LR_FREE
    sinks._AddLR(line("later"))
    cycle(sinks)
    assert sinks.texts() == ["err"]


def test_a_fatal_line_is_written_at_once_and_every_line_after(sinks):
    sinks._AddLR(line("before"))
    sinks._AddLR(line("fatal", R.LR_FTL))
    assert sinks.texts() == ["before", "fatal"]
    cycle(sinks)
    sinks._AddLR(line("after"))
    assert sinks.texts() == ["before", "fatal", "after"] and sinks.pendingErrType is R.LR_FTL


def test_an_error_then_a_fatal_line_wait_for_the_cycle(sinks):
    sinks._AddLR(line("err", R.LR_ERR))
    sinks._AddLR(line("fatal", R.LR_FTL))
    assert sinks.texts() == []
    cycle(sinks)
    assert sinks.texts() == ["err", "fatal"] and sinks.pendingErrType is R.LR_FREE
    sinks._AddLR(line("buffered"))
    assert sinks.texts() == ["err", "fatal"]


@pytest.mark.parametrize("where", ["console write", "file logger's info"])
def test_a_cycle_blocked_in_an_output_call_keeps_no_log_lock(config, svc, monkeypatch, where):
    """The run phase blocked in the write of a replaced standard output, or in the `info` of a file
    sink's logger without a file handler (whose handlers may be an application's), holds no lock of
    the log: a fatal line that another thread adds (written by that thread) returns meanwhile, and
    goes out after the first once the blocked call returns."""
    out = BlockingStream()
    if where == "console write":
        config(console=True)
        monkeypatch.setattr("sys.stdout", out)
        end = "\n"
    else:
        config(console=False, file=True)._rdFileSinkConfig.pyLogger = SinkConfig(info=out.write)
        end = ""
    svc._FlushBacklog([], True)
    svc._AddLR(line("first", R.LR_ERR))
    returned = threading.Event()
    runner = threading.Thread(target=cycle, args=(svc,))
    other = threading.Thread(target=lambda: (svc._AddLR(line("fatal", R.LR_FTL)), returned.set()))
    try:
        runner.start()
        assert out.entered.wait(10)
        other.start()
        assert returned.wait(10), "the log call waited for the blocked write"
    finally:
        out.release.set()
        runner.join(10)
        other.join(10)
    assert out.second.wait(10) and out.lines == [("first" + end, True), ("fatal" + end, True)]


def test_backlog_with_the_console_disabled(config, svc):
    cfg = config(console=False, file=True, tcp=True)
    backlog = [line(str(i)) for i in range(1200)]
    svc._FlushBacklog(backlog, True)
    assert [type(s) for s in svc.activeSinks] == [_FileSink, _TCPSink] and svc.tcpSink is svc.activeSinks[1]
    assert cfg.logger.texts == [str(i) for i in range(1200)] and backlog[0]._recToStr == "0"
    rec = Recording()
    svc.tcpSink._SetSocket(rec)
    svc.tcpSink.Flush()
    assert rec.sent == [(str(i), "\n") for i in range(200, 1200)]


class Recording(_TCPStream):
    """A connected stand-in of a viewer's stream: records what is sent."""

    def __init__(self):
        super().__init__(None)
        self.sent = []

    _isConnected = property(lambda s: True)

    def _Send(self, msg_, terminator_=None):
        self.sent.append((msg_, terminator_))
        return True


@pytest.mark.parametrize("types, pending, at_once", [
    ([R.LR_INF, R.LR_ERR, R.LR_FTL], R.LR_FTL, True),
    ([R.LR_FTL, R.LR_ERR], R.LR_ERR, False),  # the file sink's Flush reports the last error type
    ([R.LR_INF, R.LR_FTL], R.LR_FTL, True),
    ([], R.LR_FREE, False),
])
def test_backlog_error_types(config, svc, types, pending, at_once):
    cfg = config(console=False, file=True)
    svc._FlushBacklog([line(str(i), t) for i, t in enumerate(types)], False)
    assert svc.pendingErrType is pending and len(cfg.logger.texts) == len(types)
    svc._AddLR(line("next"))
    assert (cfg.logger.texts[-1:] == ["next"]) is at_once


def test_no_sink_configured(config, svc):
    config(console=False)
    svc._FlushBacklog([line("x")], True)
    assert svc.activeSinks == []
    svc._AddLR(line("e", R.LR_ERR))
    assert svc.pendingErrType is R.LR_ERR
    cycle(svc)
    assert svc.pendingErrType is R.LR_FREE


def test_cycles_before_the_hand_over(svc):
    svc._AddLR(line("e", R.LR_ERR))
    assert cycle(svc) is True and svc.pendingErrType is R.LR_FREE
    svc._AddLR(line("f", R.LR_FTL))
    cycle(svc)
    assert svc.pendingErrType is R.LR_FTL


def test_no_longer_running(sinks):
    sinks._AddLR(line("kept"))
    sinks.task.isRunning = False
    assert cycle(sinks) is False and sinks._IsPMEnabled() and sinks.texts() == ["kept"]
    sinks._AddLR(line("at once"))
    assert sinks.texts() == ["kept", "at once"]
    assert sinks._TearDownExecutable() is False and sinks.texts() == ["kept", "at once"]


def test_teardown_switches_post_mortem(sinks):
    sinks._AddLR(line("kept"))
    assert sinks._TearDownExecutable() is True and sinks.texts() == ["kept"] and sinks.bPMEnabled


def open_fds(path):
    fds = os.listdir("/proc/self/fd")
    return sum(1 for f in fds if os.path.realpath(f"/proc/self/fd/{f}") == str(path))


@pytest.mark.parametrize("mode", ["w", "a"])
def test_the_log_file_is_open_once_and_closed_at_the_teardown(config, svc, tmp_path, mode):
    """While the service runs the log file is open once (the file handler's); the teardown
    closes it; a line written later (another run) still reaches the file, after what it holds,
    and leaves no descriptor open; so does a record the logger writes itself afterwards."""
    path = tmp_path / "run.log"
    path.write_text("before\n")
    logger = logging.getLogger(f"svclogrd-test-{path}")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    handler = _RDFileHandler(str(path), mode)
    logger.addHandler(handler)
    try:
        cfg = config(console=False, file=True)
        cfg._rdFileSinkConfig.pyLogger = logger
        svc._FlushBacklog([line("backlog")], True)
        svc._AddLR(line("run", R.LR_FTL))  # written at once
        assert open_fds(path) == 1
        assert svc._TearDownExecutable() is True and open_fds(path) == 0
        svc._AddLR(line("later"))
        assert open_fds(path) == 0
        logger.info("own record")
        kept = ["before"] if mode == "a" else []
        assert path.read_text().splitlines() == kept + ["backlog", "run", "later", "own record"]
    finally:
        logger.removeHandler(handler)
        handler.close()


def test_the_teardown_waiting_for_the_file_handler_keeps_no_log_lock(config, svc, tmp_path):
    """The teardown closes the log file under its handler's lock; while that lock is busy (another
    thread writes through the handler) the teardown holds no lock of the log: another thread's log
    call returns meanwhile, its line reaches the file, and the file is closed once the lock is free."""
    path = tmp_path / "run.log"
    asked = threading.Event()

    class Handler(_RDFileHandler):
        def acquire(self):
            asked.set()
            super().acquire()

    logger = logging.getLogger(f"svclogrd-test-{path}")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    handler = Handler(str(path), "w")
    logger.addHandler(handler)
    returned = threading.Event()
    teardown = threading.Thread(target=svc._TearDownExecutable)
    other = threading.Thread(target=lambda: (svc._AddLR(line("late", R.LR_FTL)), returned.set()))
    try:
        cfg = config(console=False, file=True)
        cfg._rdFileSinkConfig.pyLogger = logger
        svc._FlushBacklog([line("backlog")], True)
        handler.lock.acquire()
        try:
            teardown.start()
            assert asked.wait(10)
            other.start()
            assert returned.wait(10), "the log call waited for the teardown"
            assert open_fds(path) == 1
        finally:
            handler.lock.release()
            teardown.join(10)
            other.join(10)
        assert not teardown.is_alive() and open_fds(path) == 0
        assert path.read_text().splitlines() == ["backlog", "late"]
    finally:
        logger.removeHandler(handler)
        handler.close()


# ---- TCP viewers -----------------------------------------------------------------------------


class Viewer:
    """The test's own viewer: connects (retrying while no listener is open) on a thread of its
    own, so that the service's cycles can accept it."""

    def __init__(self, port):
        self.sock, self.port, self.done = None, port, threading.Event()
        self.thread = threading.Thread(target=self._connect, daemon=True)
        self.thread.start()

    def _connect(self):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                self.sock = socket.create_connection((LOCAL, self.port), timeout=5)
                break
            except OSError:
                time.sleep(0.01)
        self.done.set()

    def lines(self, n):
        data = b""
        while data.count(b"\n") < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode().splitlines()

    def close(self):
        self.done.wait(10)
        if self.sock is not None:
            self.sock.close()


def accept(svc, viewer):
    """Cycles until the TCP sink holds the viewer (bounded)."""
    end = time.monotonic() + 10
    while not svc.tcpSink.isActiveSink and time.monotonic() < end:
        cycle(svc)
    assert svc.tcpSink.isActiveSink and viewer.done.wait(5)


@pytest.fixture
def tcp(config, svc):
    port = free_port()
    config(console=False, tcp=True, port=port)
    made = []

    def viewer():
        v = Viewer(port)
        made.append(v)
        return v

    svc.viewer = viewer
    yield svc
    if svc.tcpSink is not None:
        svc.tcpSink._CleanUp()  # the service's clean-up leaves its sinks (and a viewer) as they are
    for v in made:
        v.close()


def test_no_tcp_sink_never_listens(config, svc, monkeypatch):
    config(console=True)
    from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import tcpstream

    made = []
    monkeypatch.setattr(tcpstream._TCPListenerSocket, "_Listen", lambda self, backlog_=1: made.append(1))
    svc._FlushBacklog([], True)
    cycle(svc)
    cycle(svc)
    assert made == []


def test_a_viewer_gets_the_buffered_then_the_later_lines(tcp):
    tcp._FlushBacklog([line("start")], True)
    tcp._AddLR(line("before"))
    v = tcp.viewer()
    accept(tcp, v)
    assert v.lines(2) == ["start", "before"]
    assert tcp.tcpSink._peerIP == LOCAL
    tcp._AddLR(line("after", R.LR_ERR))
    cycle(tcp)
    assert v.lines(1) == ["after"]
    second = socket.socket()
    second.settimeout(1)
    assert second.connect_ex((LOCAL, tcp.tcpSink._port)) != 0  # nothing listens while one is served
    second.close()


@pytest.mark.parametrize("how", ["close", "reset"])
def test_a_viewer_that_leaves_is_noticed_while_the_log_is_quiet(tcp, how):
    """A viewer that closes its end is dropped at once, with no line logged to find it out; the
    next viewer is taken and gets every line logged in between, nothing counted as dropped."""
    from redovurava._qrte._duv.fwssys.fwcore.logrd import rdoutlets  # noqa: F401

    tcp._FlushBacklog([line("start")], True)
    first = tcp.viewer()
    accept(tcp, first)
    assert first.lines(1) == ["start"]
    if how == "reset":
        first.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    first.sock.close()
    end = time.monotonic() + 5
    while tcp.tcpSink.isActiveSink:  # the viewer watch notices it, no line is logged meanwhile
        assert time.monotonic() < end, "the closed viewer was not noticed"
        threading.Event().wait(0.01)
    for i in range(3):
        tcp._AddLR(line(f"between {i}", R.LR_ERR))
        cycle(tcp)
    second = tcp.viewer()
    assert second.done.wait(10) and second.sock is not None, "the next viewer was refused"
    second.sock.settimeout(5)
    assert second.lines(3) == [f"between {i}" for i in range(3)]


def test_loggers_beside_a_viewer_that_never_reads(tcp):
    """A viewer that stops reading costs the logging threads no wait: the lines it cannot take
    are dropped from the full buffer and counted, the viewer stays served, and once it reads
    again it gets the count before the newer lines."""
    tcp._FlushBacklog([], True)
    v = tcp.viewer()
    accept(tcp, v)
    tcp._SvcLogRD__EnablePM()  # every line written by the thread that adds it
    big = "z" * (16 << 10)  # 48 MiB in all: more than the connection holds
    worst = 0.0
    for i in range(3000):
        t1 = time.monotonic()
        tcp._AddLR(line(f"{i} {big}"))
        worst = max(worst, time.monotonic() - t1)
    assert worst < 0.5 and tcp.tcpSink.isActiveSink, worst
    tcp._AddLR(line("last"))
    v.sock.settimeout(0.05)
    data, end = b"", time.monotonic() + 30
    while not data.endswith(b"last\n"):
        assert time.monotonic() < end, data[-200:]
        try:
            chunk = v.sock.recv(1 << 20)
            assert chunk, "the viewer's connection ended"
            data += chunk
        except socket.timeout:
            tcp.tcpSink.Flush()  # the service's cycle writes the sinks out
    got = [ln.split(" ", 1)[0] if ln.startswith(tuple("0123456789")) and " " in ln and ln.split(" ", 1)[1][:1] == "z"
           else ln for ln in data.decode().splitlines()]
    notes = [ln for ln in got if "log records dropped by the TCP sink: the viewer does not read" in ln]
    assert len(notes) >= 1, got[-5:]
    numbers = [int(ln) for ln in got if ln.isdigit()]
    dropped = sum(int(n.split()[0]) for n in notes)
    assert numbers == sorted(numbers) and len(numbers) + dropped == 3000 and got[-1] == "last", (len(numbers), dropped)


def test_agent_hands_over_to_the_service(fresh_agent, config, svc):
    cfg = config(console=False, file=True)
    a = fresh_agent
    a._AActivate()
    a._PutLR("collected", logType_=R.LR_WNG)
    a._ADeactivate(True, False, svc.svc)  # the engine's service: reached in C++
    assert cfg.logger.texts == ["collected"] and a.logRDService is svc.svc
    a._PutLR("fatal", logType_=R.LR_FTL)
    assert cfg.logger.texts == ["collected", "fatal"]


def test_loggers_race_the_cycles(config, svc):
    cfg = config(console=False, file=True)
    svc._FlushBacklog([], True)
    stop = threading.Event()

    def cycles():
        while not stop.is_set():
            cycle(svc)

    runner = threading.Thread(target=cycles)
    runner.start()
    names = [f"t{k}" for k in range(4)]

    def log(name):
        for i in range(200):  # 800 lines in all: within the sink's bound, whatever the cycles do
            svc._AddLR(line(f"{name} {i}", R.LR_ERR if i % 50 == 0 else R.LR_INF))

    loggers = [threading.Thread(target=log, args=(n,)) for n in names]
    for t in loggers:
        t.start()
    for t in loggers:
        t.join(20)
    stop.set()
    runner.join(10)
    svc._EnablePM()
    for n in names:  # every line once, each thread's in its order
        mine = [t for t in cfg.logger.texts if t.split()[0] == n]
        assert mine == [f"{n} {i}" for i in range(200)]


@pytest.mark.parametrize("member", ["AddLR", "Flush", "isActiveSink"])
def test_an_engine_sink_class_that_replaces_a_member_is_asked_by_name(member, config, svc, monkeypatch):
    """The service reaches the engine's own file sink in C++, but not past a member that a
    patch of its class replaced."""
    cfg = config(console=True, file=True)
    svc._FlushBacklog([], True)
    assert type(svc.activeSinks[1]) is _FileSink
    calls = []
    if member == "isActiveSink":
        own = _FileSink.isActiveSink.fget
        monkeypatch.setattr(_FileSink, member, property(lambda s: calls.append(member) or own(s)))
    else:
        own = getattr(_FileSink, member)
        monkeypatch.setattr(_FileSink, member, lambda s, *a: calls.append(member) or own(s, *a))
    svc._AddLR(line("err", R.LR_ERR))
    cycle(svc)
    assert member in calls and cfg.logger.texts == ["err"]
