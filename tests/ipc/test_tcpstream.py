"""TCP transport of the log reader: the stream's states and blocking modes, the framing of a
sent text, whole sends bounded in time, the host and listener sockets and the listener's trial
of an address and a port. Sockets on 127.0.0.1 only."""
import socket
import threading
import time

import pytest

from helpers import free_port
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.tcpstream import (_IpAddress, _TCPHostSocket,
                                                                    _TCPListenerSocket, _TCPStream)

LOCAL = "127.0.0.1"


def connect(port, deadline=5.0):
    """A client connected to `port`, retrying while nothing listens there yet."""
    end = time.monotonic() + deadline
    while True:
        try:
            return socket.create_connection((LOCAL, port), timeout=deadline)
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.005)


@pytest.fixture
def pair():
    """(accepted _TCPStream, the viewer's socket)."""
    lst = _TCPListenerSocket(LOCAL, 0, 5.0)
    got = []
    t = threading.Thread(target=lambda: got.append(lst._Listen()))
    t.start()
    viewer = connect(lst._port)
    t.join(10)
    lst._CleanUp()
    stream = got[0]
    yield stream, viewer
    stream._CleanUp()
    viewer.close()


def recv_all(sock, n, timeout=5.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


INVALID = dict(_isValid=False, _isConnected=False, _isBlocking=False, _isNonBlocking=False,
               _isInfiniteBlocking=False, _isTimeoutBlocking=False, _timeout=None, _ip=None, _port=None,
               _peerIP=None, _peerPort=None, _socket=None)


def props(s):
    return {k: getattr(s, k) for k in INVALID}


@pytest.mark.parametrize("arg", [None, 5, "socket", object(), "udp"])
def test_invalid_stream(arg):
    if arg == "udp":
        arg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s = _TCPStream(arg)
    assert props(s) == INVALID and s._Send("x") is False and str(s) == ""
    s._Close()
    s._CleanUp()
    assert props(s) == INVALID
    if isinstance(arg, socket.socket):
        arg.close()


def test_stream_without_peer_and_cleanup():
    sock = socket.socket()
    sock.bind((LOCAL, 0))
    s = _TCPStream(sock)
    assert s._isValid and not s._isConnected and s._ip == LOCAL and s._port == sock.getsockname()[1]
    assert s._peerIP is None and s._peerPort is None and s._socket is sock
    assert not s._isHostSocket and not s._isListenerSocket
    assert s._Send("x") is False
    s._CleanUp()
    s._CleanUp()
    assert props(s) == INVALID and sock.fileno() == -1


def test_address_pair_and_creation_errors():
    a = _IpAddress("1.2.3.4", 5)
    assert (a.ip, a.port) == ("1.2.3.4", 5) and a == ("1.2.3.4", 5)
    with socket.socket(socket.AF_INET6) as six:
        six.bind(("::1", 0))
        with pytest.raises(ValueError):
            _TCPStream(six)  # its address is no address and port pair


@pytest.mark.parametrize("timeout, mode", [
    (None, (True, False, True, False)),
    (0.5, (True, False, False, True)),
    (0, (False, True, False, False)),
])
def test_blocking_modes(timeout, mode):
    h = _TCPHostSocket(LOCAL, 0, timeout)
    assert (h._isBlocking, h._isNonBlocking, h._isInfiniteBlocking, h._isTimeoutBlocking) == mode
    assert h._timeout == timeout and h._hostSocket is h._socket
    assert h._isHostSocket and not h._isListenerSocket and not h._isConnected
    h._CleanUp()


def test_host_socket_records_its_failure():
    assert not _TCPHostSocket("localhost", 0)._isValid
    errs = []
    h = _TCPHostSocket("not an address", 0, xenvl_=errs)
    assert not h._isValid and len(errs) == 1 and isinstance(errs[0], ValueError)
    errs = []
    _TCPHostSocket(LOCAL, 0, -1, xenvl_=errs)  # a timeout the platform refuses
    assert len(errs) == 1


@pytest.mark.parametrize("port", [0, -1, 65536, 70000, "8080", 8080.5])
def test_check_params_port_message(port):
    err = _TCPListenerSocket._CheckListenerParams(LOCAL, port, 0.05)
    assert isinstance(err, ValueError)
    assert str(err) == f"Invalid port number {port}, expecting positive integer number <= 65535."


def test_check_params_address_and_bind():
    err = _TCPListenerSocket._CheckListenerParams(ip_="localhost", port_=8080)
    assert err is not None and "Invalid port" not in str(err)
    port = free_port()
    assert _TCPListenerSocket._CheckListenerParams(LOCAL, port, _TCPListenerSocket._DEFAULT_LISTENER_TIMEOUT) is None
    with socket.socket() as busy:  # the port is free again: it can be bound and listened on
        busy.bind((LOCAL, port))
        busy.listen(1)
        assert isinstance(_TCPListenerSocket._CheckListenerParams(LOCAL, port), OSError)


def test_listen_without_peer():
    assert _TCPListenerSocket._DEFAULT_LISTENER_TIMEOUT == 0.05
    lst = _TCPListenerSocket(LOCAL, 0, _TCPListenerSocket._DEFAULT_LISTENER_TIMEOUT)
    assert lst._isHostSocket and lst._isListenerSocket
    t0 = time.monotonic()
    assert lst._Listen() is None and lst._Listen() is None
    assert 0.08 <= time.monotonic() - t0 < 2
    lst._CleanUp()
    assert lst._Listen() is None and not lst._isValid
    nb = _TCPListenerSocket(LOCAL, 0, 0)
    assert nb._Listen() is None
    nb._CleanUp()


def test_listen_error_is_no_viewer(monkeypatch):
    lst = _TCPListenerSocket(LOCAL, 0, 0.05)
    lst._socket.close()  # listening fails now
    assert lst._Listen() is None
    lst._CleanUp()


def test_accepted_stream(pair):
    stream, viewer = pair
    assert stream._isConnected and stream._peerIP == LOCAL and stream._peerPort == viewer.getsockname()[1]
    assert stream._port == viewer.getpeername()[1] and stream._isInfiniteBlocking
    assert not stream._isHostSocket and not stream._isListenerSocket


CRLF = "\r\n"


@pytest.mark.parametrize("msg, term, sent", [
    ("abc", None, b"abc"),
    ("abc", 5, b"abc"),
    ("abc", "", b"abc"),
    ("abc", "\n", b"abc\n"),
    ("abc\n", "\n", b"abc\n"),
    ("abc\r", "\n", b"abc\r\n"),
    ("abc", "\r", b"abc\r"),
    ("abc", CRLF, b"abc\r\n"),
    ("abc\r\n", CRLF, b"abc\r\n"),
    ("abc\n", CRLF, b"abc\r\n"),
    ("abc\r", CRLF, b"abc\r\n"),
    ("abc\n\n", CRLF, b"abc\n\r\n"),
    ("\u00e9\u20ac", "", "\u00e9\u20ac".encode()),
    ("bad \ud800 surrogate", "\n", b"bad \\ud800 surrogate\n"),  # escaped, not refused
])
def test_framing(pair, msg, term, sent):
    stream, viewer = pair
    assert stream._Send(msg, term) is True
    assert stream._Send("#") is True  # marks the end of the first text
    assert recv_all(viewer, len(sent) + 1) == sent + b"#"


@pytest.mark.parametrize("msg", ["", 42, b"bytes", None])
def test_refused_texts(pair, msg):
    stream, viewer = pair
    assert stream._Send(msg) is False
    assert stream._isConnected


def test_large_text_goes_whole(pair):
    stream, viewer = pair
    text = "x" * (8 << 20)
    got = []
    reader = threading.Thread(target=lambda: got.append(recv_all(viewer, len(text) + 1, 20)))
    reader.start()
    assert stream._Send(text, "\n") is True
    reader.join(30)
    assert len(got[0]) == len(text) + 1


def test_broken_connection(pair):
    stream, viewer = pair
    viewer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    viewer.close()  # reset
    end = time.monotonic() + 5
    while stream._Send("x") and time.monotonic() < end:
        time.sleep(0.01)
    assert stream._Send("x") is False and stream._isConnected
    stream._Close()
    stream._Close()
    assert stream._Send("x") is False


def test_close_without_shutdown(pair):
    stream, viewer = pair
    stream._Close(False)
    assert recv_all(viewer, 1) == b"" and stream._isValid and stream._Send("x") is False


@pytest.mark.slow
def test_send_to_a_viewer_that_never_reads_is_bounded(pair):
    stream, viewer = pair
    chunk = "y" * (1 << 20)
    sent, t0 = 0, time.monotonic()
    while sent < 256 and stream._Send(chunk):  # far beyond both socket buffers
        sent += 1
    took = time.monotonic() - t0
    assert sent < 256 and 1.5 < took < 15
    assert stream._isConnected
