"""Log output beside the standard logging module: the caller's cost of a line handed to the
log-reader agent attached to the log-reader service with a file sink (the line is only copied
into the sink's buffer) against Logger.info to a FileHandler (which writes at once); 10 000
lines into a file through the service's sink flush against a FileHandler; the same to a
loopback viewer through the TCP sink against a SocketHandler to a loopback reader; and the
99th percentile of the caller's cost while the TCP sink waits for a viewer (the service's
cycle holds its lock up to 50 ms per listening attempt) against a SocketHandler with no
reader listening."""
import logging
import logging.handlers
import os
import socket
import statistics
import tempfile
import threading
import time

from benchkit import figure
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import acoreservice as AS
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svclogrd import _SvcLogRD
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.tcpstream import _IpAddress, _TCPStream
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
from redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy import _LogRDEnvoy
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd
from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig, _RDFileHandler

LOCAL = "127.0.0.1"
ROUNDS = 7
TEXT = "[1234] [12:34:56.789][INF] a log line of a usual length, with a number 42 in it"
TMP = tempfile.mkdtemp(prefix="bench_logrd_")


class _TaskError:
    isFatalError = isNoImpactFatalErrorByFrcLinkage = isUserError = False
    isErrorFree = True


class _Emblem:
    dtaskUID, dtaskName, isValid = 3751, "LogRD", True
    isSupportingInternalQueue = isSupportingExternalQueue = hasForeignErrorListnerTaskRight = False

    def ToString(self, bCompact_=True):
        return self.dtaskName


class _Task:
    """The service's driving task, always running (the cycles are called directly)."""

    def __init__(self):
        self.isRunning, self.isValid, self.taskEmblem = True, True, _Emblem()
        self.ceaseTLBState, self.taskError, self.xrNumber = None, _TaskError(), 0
        self._daprofile = _SvcLogRD.taskProfile


class _Sink:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class _Config:
    """The runtime configuration as the agent and the service read it."""

    _isValid = True

    def __init__(self, logger=None, port=None):
        self._isLogRDConsoleSinkDisabled = True
        self._isLogRDFileSinkEnabled = logger is not None
        self._isLogRDTcpSinkEnabled = port is not None
        self._rdFileSinkConfig = _Sink(pyLogger=logger)
        self._rdTcpSinkConfig = _Sink(ip=LOCAL, port=port, lineEnding="\n")


def _file_logger(name):
    path = os.path.join(TMP, name + ".log")
    logger = logging.getLogger("bench.logrd." + name)
    logger.propagate = False
    logger.setLevel(logging.INFO)
    for h in list(logger.handlers):
        logger.removeHandler(h)
        h.close()
    return logger, path


class _Attached:
    """An agent of its own (not the process's) attached to a fresh log-reader service made from
    `cfg`; the configuration stays in place while the object lives (the cycles read it)."""

    def __init__(self, cfg):
        self.cfg, self.saved = cfg, _CoreRteConfig.__dict__["_GetInstance"]
        _CoreRteConfig._GetInstance = staticmethod(lambda bFreeze_=False: cfg)
        AS._AbsFwService._ClsDepInjection(Cmd.eInject, lstFwcIDs_=[tk._EFwsID.eSvcLogRD])
        self.svc = _SvcLogRD._GetInstance(True)
        self.svc._RblSetTask(_Task())
        own = _LogRDEnvoy.singleton
        _LogRDEnvoy.singleton = None
        self.agent = _LogRDEnvoy()
        _LogRDEnvoy.singleton = own
        self.agent._AActivate()
        self.agent._ADeactivate(False, False, self.svc)

    def close(self):
        self.agent._CleanUp()
        self.svc.CleanUp()
        AS._AbsFwService._ClsDepInjection(Cmd.eDeInject)
        _CoreRteConfig._GetInstance = self.saved


def _best(run):
    return min(run() for _ in range(ROUNDS))


def _per_call(f, n):
    def run():
        t0 = time.perf_counter()
        for _ in range(n):
            f(TEXT)
        return (time.perf_counter() - t0) / n

    return _best(run)


# ---- caller's cost, file sink attached ---------------------------------------------------------


def ours_put():
    logger, path = _file_logger("put")
    h = _RDFileHandler(path, "w")
    logger.addHandler(h)
    a = _Attached(_Config(logger=logger))
    try:
        return _per_call(a.agent._PutLR, 20000)
    finally:
        a.close()
        logger.removeHandler(h)
        h.close()


def python_put():
    logger, path = _file_logger("put_py")
    h = logging.FileHandler(path, "w")
    logger.addHandler(h)
    try:
        return _per_call(logger.info, 20000)
    finally:
        logger.removeHandler(h)
        h.close()


figure("_PutLR, file sink attached vs Logger.info to a FileHandler (per line)", ours_put, python_put)


# ---- 10 000 lines into the file ------------------------------------------------------------------


def ours_file():
    logger, path = _file_logger("file")
    h = _RDFileHandler(path, "w")
    logger.addHandler(h)
    a = _Attached(_Config(logger=logger))
    sink = a.svc.activeSinks[0]

    def run():
        t0 = time.perf_counter()
        for _ in range(10):
            for _ in range(1000):
                a.agent._PutLR(TEXT)
            sink.Flush()  # the service cycle's flush of its sink
        return time.perf_counter() - t0

    try:
        return _best(run)
    finally:
        a.close()
        logger.removeHandler(h)
        h.close()


def python_file():
    logger, path = _file_logger("file_py")
    h = logging.FileHandler(path, "w")
    logger.addHandler(h)

    def run():
        t0 = time.perf_counter()
        for _ in range(10000):
            logger.info(TEXT)
        return time.perf_counter() - t0

    try:
        return _best(run)
    finally:
        logger.removeHandler(h)
        h.close()


figure("10 000 lines to a file: service flush vs FileHandler", ours_file, python_file)


# ---- 10 000 lines to a loopback viewer -----------------------------------------------------------


class _Reader:
    """A loopback reader that drains what it gets: accepts one peer on `port`."""

    def __init__(self):
        self.srv = socket.socket()
        self.srv.bind((LOCAL, 0))
        self.srv.listen(1)
        self.port = self.srv.getsockname()[1]
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        conn, _ = self.srv.accept()
        with conn:
            while conn.recv(1 << 16):
                pass

    def close(self):
        self.srv.close()
        self.thread.join(5)


def ours_tcp():
    a = _Attached(_Config(port=0))
    reader = _Reader()
    viewer = socket.create_connection((LOCAL, reader.port))  # the sink's end of the viewer's connection
    sink = a.svc.tcpSink
    sink._SetSocket(_TCPStream(viewer, _IpAddress(*viewer.getpeername())))

    def run():
        t0 = time.perf_counter()
        for _ in range(10):
            for _ in range(1000):
                a.agent._PutLR(TEXT)
            sink.Flush()
        return time.perf_counter() - t0

    try:
        return _best(run)
    finally:
        a.close()
        reader.close()


def python_tcp():
    reader = _Reader()
    logger, _ = _file_logger("tcp_py")
    h = logging.handlers.SocketHandler(LOCAL, reader.port)
    logger.addHandler(h)

    def run():
        t0 = time.perf_counter()
        for _ in range(10000):
            logger.info(TEXT)
        return time.perf_counter() - t0

    try:
        return _best(run)
    finally:
        logger.removeHandler(h)
        h.close()
        reader.close()


figure("10 000 lines to a loopback viewer: TCP sink vs SocketHandler", ours_tcp, python_tcp)


# ---- p99 while the TCP sink waits for a viewer ---------------------------------------------------


def _p99(call, n=2000):
    lat = []
    for _ in range(n):
        t0 = time.perf_counter()
        call(TEXT)
        lat.append(time.perf_counter() - t0)
        time.sleep(0.0005)  # timed pause: spreads the calls over many service cycles
    return statistics.quantiles(lat, n=100)[98]


def ours_wait():
    with socket.socket() as s:
        s.bind((LOCAL, 0))
        port = s.getsockname()[1]
    a = _Attached(_Config(port=port))
    stop = threading.Event()

    def cycles():
        while not stop.is_set():
            a.svc._RunExecutable()  # listens up to 50 ms for a viewer, holding the service's lock
            stop.wait(0.05)  # the service's cycle

    t = threading.Thread(target=cycles, daemon=True)
    t.start()
    try:
        return _p99(a.agent._PutLR)
    finally:
        stop.set()
        t.join(5)
        a.close()


def python_wait():
    with socket.socket() as s:
        s.bind((LOCAL, 0))
        port = s.getsockname()[1]
    logger, _ = _file_logger("wait_py")
    h = logging.handlers.SocketHandler(LOCAL, port)  # nobody listens: records are dropped
    logger.addHandler(h)
    try:
        return _p99(logger.info)
    finally:
        logger.removeHandler(h)
        h.close()


figure("p99 of a line while the TCP sink waits for a viewer vs SocketHandler without reader", ours_wait,
       python_wait)
