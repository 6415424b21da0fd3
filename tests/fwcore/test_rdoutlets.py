"""Log sinks: the bounded buffer of copies, Flush of the buffer, of a list and of one record
(the error type it reports, what a failed or raising write keeps), colouring, the console,
file and TCP sinks and their clean-up; each for the module's own classes (reached in C++) and
for Python subclasses (reached by name)."""
import io
import logging
import socket
import threading
import time

import pytest

from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.tcpstream import _TCPListenerSocket, _TCPStream
from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode as C, _ELRType as R, _LogLine
from redovurava._qrte._duv.fwssys.fwcore.logrd.rdoutlets import _ConsoleSink, _FileSink, _LogSinkBase, _TCPSink
from redovurava._qrte._rfwa.corerteconfig import _RDFileHandler

LOCAL = "127.0.0.1"


def line(text, rtype=R.LR_INF, color=C.NONE):
    return _LogLine(text, color, rtype)


class Recorder(_LogSinkBase):
    """A sink whose writes are recorded; the write of each text in `fail` answers False, of
    each text in `boom` raises."""

    def __init__(self, fail=(), boom=()):
        super().__init__()
        self.written, self.fail, self.boom = [], set(fail), set(boom)

    def _FlushLR(self, logRec_):
        t = logRec_._recToStr
        if t in self.boom:
            raise RuntimeError(t)
        if t in self.fail:
            return False
        self.written.append(t)
        return True


def buffered(sink):
    """The texts the sink holds, taken out by a recording flush and put back as they were."""
    got = []
    cls = type(sink)
    orig = cls._FlushLR
    try:
        cls._FlushLR = lambda self, r: got.append((r._recToStr, r._recColor, r._recType)) or True
        sink.Flush()
    finally:
        cls._FlushLR = orig
    for text, color, rtype in got:
        sink.AddLR(_LogLine(text, color, rtype))
    return [g[0] for g in got]


class Plain(_ConsoleSink):
    """A Python subclass that keeps every member: Flush reaches _FlushLR by name."""


@pytest.fixture(params=[_ConsoleSink, Plain])
def console(request, capsys):
    capsys.readouterr()
    return request.param


def test_declarations():
    assert _LogSinkBase().capacity == 1000 and _ConsoleSink().capacity == 1000
    assert _FileSink(None).capacity == 1000 and _TCPSink().capacity == 1000
    assert _ConsoleSink().isHighLightingEnabled is True and _ConsoleSink(False).isHighLightingEnabled is False
    assert _LogSinkBase().isHighLightingEnabled is False and _TCPSink().isHighLightingEnabled is False
    t = _TCPSink()
    assert not t.isActiveSink and t.isValidSink and t._peerIP is None and t._ip is None
    assert _LogSinkBase._ColorText("x", C.RED) == _LogSinkBase._ColorText("x", C.RED, True)


@pytest.mark.parametrize("color, add_end, out", [
    (C.NONE, True, "t"),
    (C.END, True, "\x1b[0mt"),
    (C.RED, False, "\x1b[31mt"),
    (C.RED, True, "\x1b[31mt\x1b[0m"),
    (C.GREEN, True, "\x1b[32mt\x1b[0m"),
])
def test_color_text(color, add_end, out):
    assert _LogSinkBase._ColorText("t", color, add_end) == out


def test_buffer_keeps_the_newest_copies():
    s = Recorder()
    src = [line(str(i)) for i in range(1, 1002)]
    for r in src:
        s.AddLR(r)
    src[-1]._CleanUp()  # the sink holds copies: the caller's line may go
    assert s.Flush() == R.LR_FREE and s.written == [str(i) for i in range(2, 1002)]
    assert s.Flush() == R.LR_FREE and s.Flush([]) == R.LR_FREE and len(s.written) == 1000


@pytest.mark.parametrize("types, result", [
    ([R.LR_INF, R.LR_ERR, R.LR_INF], R.LR_ERR),
    ([R.LR_ERR, R.LR_FTL], R.LR_FTL),
    ([R.LR_FTL, R.LR_ERR], R.LR_ERR),
    ([R.LR_WNG, R.LR_KPI], R.LR_FREE),
])
def test_list_flush_result(types, result):
    s = Recorder()
    assert s.Flush([line(str(i), t) for i, t in enumerate(types)]) == result
    assert s.written == [str(i) for i in range(len(types))]


@pytest.mark.parametrize("types, result", [
    ([R.LR_INF] * 5, R.LR_FREE),
    ([R.LR_ERR, R.LR_INF, R.LR_INF, R.LR_FTL, R.LR_INF], R.LR_ERR),
    ([R.LR_INF, R.LR_INF, R.LR_FTL, R.LR_INF, R.LR_INF], R.LR_FTL),
])
@pytest.mark.parametrize("from_buffer", [False, True])
def test_write_failing_on_the_third(types, result, from_buffer):
    s = Recorder(fail={"2"})
    recs = [line(str(i), t) for i, t in enumerate(types)]
    if from_buffer:
        for r in recs:
            s.AddLR(r)
        assert s.Flush() == result
    else:
        assert s.Flush(recs) == result
    assert s.written == ["0", "1"] and buffered(s) == ["2", "3", "4"]


def test_long_backlog_first_write_fails():
    s = Recorder(fail={"0"})
    s.Flush([line(str(i)) for i in range(1500)])
    assert buffered(s) == [str(i) for i in range(500, 1500)]


@pytest.mark.parametrize("rtype, failing, result", [
    (R.LR_INF, False, R.LR_FREE), (R.LR_FTL, False, R.LR_FTL), (R.LR_ERR, True, R.LR_ERR)])
def test_single_record(rtype, failing, result):
    s = Recorder(fail={"one"} if failing else ())
    assert s.Flush(line("one", rtype)) == result
    assert s.written == ([] if failing else ["one"]) and buffered(s) == []


@pytest.mark.parametrize("from_buffer", [False, True])
def test_raising_write_keeps_the_unwritten(from_buffer):
    s = Recorder(boom={"1"})
    recs = [line(str(i)) for i in range(3)]
    with pytest.raises(RuntimeError):
        if from_buffer:
            for r in recs:
                s.AddLR(r)
            s.Flush()
        else:
            s.Flush(recs)
    s.boom = set()
    assert s.Flush() == R.LR_FREE and s.written == ["0", "1", "2"]


def test_console_output(console, terminal_stdout, monkeypatch):
    capsys = terminal_stdout
    s = console()
    s.Flush([line("plain"), line("red", R.LR_ERR, C.RED), line("end", color=C.END)])
    assert capsys.readouterr().out == "plain\n\x1b[31mred\x1b[0m\nend\n"
    off = console(False)
    off.AddLR(line("green", color=C.GREEN))
    assert off.Flush() == R.LR_FREE and capsys.readouterr().out == "green\n"


class Broken(io.StringIO):
    def write(self, s):
        raise BrokenPipeError(32, "Broken pipe")


@pytest.mark.parametrize("out", [None, object(), Broken(), "closed"])
def test_console_survives_its_stdout(console, monkeypatch, out):
    if out == "closed":
        out = io.StringIO()
        out.close()
    monkeypatch.setattr("sys.stdout", out)
    s = console()
    assert s._FlushLR(line("x")) is True and s.Flush([line("a"), line("b")]) == R.LR_FREE
    assert buffered(s) == []


def test_clean_up(console):
    s = console()
    s.AddLR(line("kept?"))
    s._CleanUp()
    s._CleanUp()
    s.AddLR(line("after"))
    assert s.Flush() == R.LR_FREE and s.Flush([line("x", R.LR_FTL)]) == R.LR_FREE
    assert s.capacity is None and s.isHighLightingEnabled is None and not s.isValidSink and not s.isActiveSink


@pytest.fixture
def file_logger(tmp_path):
    path = tmp_path / "rd.log"
    logger = logging.getLogger(f"rdoutlets-test-{id(path)}")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    handler = _RDFileHandler(str(path), "w")
    logger.addHandler(handler)
    yield logger, path
    logger.removeHandler(handler)
    handler.close()


@pytest.mark.parametrize("cls", [_FileSink, type("PyFileSink", (_FileSink,), {})])
def test_file_sink(file_logger, cls):
    logger, path = file_logger
    s = cls(logger)
    assert s.isValidSink and s.isActiveSink
    s.AddLR(line("first"))
    s.AddLR(line("second\n", R.LR_ERR))
    assert s.Flush() == R.LR_ERR
    s.Flush(line("third"))
    assert path.read_text() == "first\nsecond\nthird\n"
    s._CleanUp()
    assert not s.isValidSink and s._FlushLR(line("x")) is False


def file_sink_on(path, encoding=None):
    logger = logging.getLogger(f"rdoutlets-test-{path}-{encoding}")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    for h in list(logger.handlers):
        logger.removeHandler(h)
    logger.addHandler(_RDFileHandler(str(path), "w", encoding))
    return _FileSink(logger)


def test_file_sink_escapes_what_its_encoding_cannot_carry(tmp_path):
    path = tmp_path / "rd.log"
    s = file_sink_on(path, "ascii")
    s.AddLR(line("caf\u00e9 a\ud800b"))
    s.AddLR(line("behind it"))
    s.Flush()
    assert path.read_bytes() == b"caf\\xe9 a\\ud800b\nbehind it\n"


def test_file_sink_that_cannot_write_is_disabled():
    """A full device: the flush does not raise, the sink is no longer active and takes no more
    records (they are counted as dropped)."""
    s = file_sink_on("/dev/full")
    for i in range(3):
        s.AddLR(line(str(i)))
    assert s.isActiveSink
    s.Flush()
    assert not s.isActiveSink and buffered(s) == []
    s.AddLR(line("later"))
    s.Flush(line("also later"))
    assert buffered(s) == [] and s.isValidSink


def test_console_escapes_what_the_stream_cannot_carry(monkeypatch):
    out = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    monkeypatch.setattr("sys.stdout", out)
    s = _ConsoleSink(False)
    s.AddLR(line("a\ud800b \u00e9"))
    s.AddLR(line("behind it"))
    s.Flush()
    out.flush()
    assert out.buffer.getvalue() == b"a\\ud800b \\xe9\nbehind it\n"


def test_file_sink_without_logger():
    s = _FileSink(None)
    assert s.isActiveSink and not s.isValidSink and s._FlushLR(line("x")) is False
    s.AddLR(line("kept"))
    s._CleanUp()
    assert s.capacity == 1000 and buffered(s) == ["kept"]


# ---- TCP sink --------------------------------------------------------------------------------


def connect(port):
    end = time.monotonic() + 5
    while True:
        try:
            return socket.create_connection((LOCAL, port), timeout=5)
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.005)


@pytest.fixture
def viewers():
    """viewers() -> (accepted stream, viewer socket); all closed at the end."""
    made = []

    def make():
        lst = _TCPListenerSocket(LOCAL, 0, 5.0)
        got = []
        t = threading.Thread(target=lambda: got.append(lst._Listen()))
        t.start()
        v = connect(lst._port)
        t.join(10)
        lst._CleanUp()
        made.append((got[0], v))
        return got[0], v

    yield make
    for s, v in made:
        s._CleanUp()
        v.close()


def read_lines(sock, n):
    sock.settimeout(5)
    data = b""
    while data.count(b"\n") < n:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.decode().splitlines()


def test_tcp_viewer_gets_the_newest_buffered(viewers):
    s = _TCPSink("\n")
    for i in range(1200):
        s.AddLR(line(str(i)))
    assert s.Flush() == R.LR_FREE and not s.isActiveSink  # no viewer: kept
    stream, v = viewers()
    s._SetSocket(stream)
    assert s.isActiveSink and s._peerIP == LOCAL and s._peerPort == v.getsockname()[1] and s._port == stream._port
    s.Flush()
    got = read_lines(v, 1001)
    assert got[0] == "200 log records dropped by the TCP sink: no viewer was connected."  # counted, then told
    assert got[1:] == [str(i) for i in range(200, 1200)]


class FlakyStream(_TCPStream):
    """A connected stand-in whose third send fails; records sends and closes."""

    def __init__(self):
        super().__init__(None)
        self.sent, self.closed, self.cleaned = [], 0, 0

    _isConnected = property(lambda s: True)
    _peerIP = property(lambda s: "peer")

    def _Send(self, msg_, terminator_=None):
        if len(self.sent) == 2:
            return False
        self.sent.append((msg_, terminator_))
        return True

    def _Close(self, bShutdown_=True):
        self.closed += 1

    def _CleanUp(self):
        self.cleaned += 1


def test_tcp_send_failing_on_the_third():
    s = _TCPSink("\r\n")
    f = FlakyStream()
    s._SetSocket(f)
    assert s._peerIP == "peer"
    assert s.Flush([line(str(i)) for i in range(5)]) == R.LR_FREE
    assert f.sent == [("0", "\r\n"), ("1", "\r\n")] and f.closed == 1 and f.cleaned == 0
    assert not s.isActiveSink and s._peerIP is None and buffered(s) == ["2", "3", "4"]


def test_tcp_set_socket_replaces_and_clean_up(viewers):
    s = _TCPSink()
    old, new = FlakyStream(), FlakyStream()
    s._SetSocket(old)
    s._SetSocket(new)
    assert old.cleaned == 1 and new.cleaned == 0
    s.Flush(line("a"))
    assert new.sent == [("a", None)] and old.sent == []
    s._CleanUp()
    assert new.cleaned == 1 and not s.isActiveSink and s.Flush() == R.LR_FREE
    s.AddLR(line("b"))
    assert s.capacity is None


def test_tcp_no_line_ending(viewers):
    s = _TCPSink()
    stream, v = viewers()
    s._SetSocket(stream)
    s.Flush([line("a"), line("b\n")])
    v.settimeout(5)
    data = b""
    while len(data) < 3:
        data += v.recv(10)
    assert data == b"ab\n"


def test_tcp_held_but_disconnected_stream():
    class Down(FlakyStream):
        _isConnected = property(lambda s: False)

    s = _TCPSink()
    d = Down()
    s._SetSocket(d)
    s.AddLR(line("x"))
    assert not s.isActiveSink and s._peerIP is None and s.Flush() == R.LR_FREE
    assert d.sent == [] and d.closed == 0 and buffered(s) == ["x"]
