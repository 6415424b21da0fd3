"""Runtime configuration: policy flags, the instance and its queries, policy and sink requests,
the log reader's sink records and file handler, and the text form."""
import logging
import os
import socket
import threading

import pytest

import helpers
from helpers import free_port
from quarvex import ELineEnding as LE, ERtePolicyID as P
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID as T
from redovurava._qrte._rfwa.corerteconfig import (_CoreRteConfig as C, _EFwRtePolicyID as F, _ICoreRteConfig,
                                                  _RDFileHandler, _RDSinkConfig)

TEXT = _CoreTDbEngine.GetText
LOGGER = TEXT(T.eLogMsg_CoreRteConfig_TID_012)
PAIRS = [(P.eEnableAutoStop, F.bfEnableAutoStop), (P.eEnableForcedAutoStop, F.bfEnableForcedAutoStop),
         (P.eEnableTerminalMode, F.bfEnableTerminalMode), (P.eDisableSubSystemMessaging, F.bfDisableSubSysXMsg),
         (P.eDisableSubSystemMultiProcessing, F.bfDisableSubSysXMP),
         (P.eDisableExceptionTrackingOfChildProcesses, F.bfDisableSubSysXMPXcpTracking),
         (P.eDisableLogRDConsoleSink, F.bfDisableLogRDConsoleSink),
         (P.eEnableLogRDFileSink, F.bfEnableLogRDFileSink), (P.eEnableLogRDTcpSink, F.bfEnableLogRDTcpSink)]
QUERIES = ["_isAutoStopEnabled", "_isForcedAutoStopEnabled", "_isTerminalModeEnabled",
           "_isSubSystemMessagingDisabled", "_isSubSystemMultiProcessingDisabled",
           "_isExceptionTrackingOfChildProcessesDisabled", "_isLogRDConsoleSinkDisabled", "_isLogRDFileSinkEnabled",
           "_isLogRDTcpSinkEnabled", "_isAutoStopEnabledByDefault", "_isLogRDActiveServiceRequired", "_isValid",
           "_isFrozen", "_isRteCfgFrozen"]


def close_sink_handlers():
    logger = logging.getLogger(LOGGER)
    for h in list(logger.handlers):
        logger.removeHandler(h)
        h.close()


@pytest.fixture
def cfg():
    """A fresh registered configuration for the test; the process's own one is back afterwards."""
    own = C._CoreRteConfig__sgltn
    C._CoreRteConfig__sgltn = None
    fresh = C._GetInstance()
    assert fresh is not own and C._CoreRteConfig__sgltn is fresh
    yield fresh
    fresh.CleanUp()
    C._CoreRteConfig__sgltn = own
    close_sink_handlers()


def codes(reports):
    return [r.code for r in reports.take()]


def E(name):
    return helpers.code(name)


# ---------------------------------------------------------------------------------------
# Policy flags and the interface.

def test_policy_flags():
    assert F.bfEnableAutoStopByDefault == 0x80000000 and F.__mro__[1].__name__ == "_ERtePolicyBase"
    for pid, flag in PAIRS:
        assert F._FromFwRtePolicyID(pid) is flag and flag == 1 << pid.value
    for other in (F.bfEnableAutoStop, 1, None, "eEnableAutoStop"):
        assert F._FromFwRtePolicyID(other) is None
    both = F.bfEnableTerminalMode | F.bfDisableSubSysXMP
    assert isinstance(both, F) and [f for _, f in PAIRS if both & f] == [F.bfEnableTerminalMode, F.bfDisableSubSysXMP]


def test_interface_answers_none():
    i = _ICoreRteConfig()
    assert i.__str__() is None and all(getattr(i, q) is None for q in QUERIES[:9] + ["_isValid"])
    assert C.__mro__[1:3] == (C.__mro__[1], _ICoreRteConfig) and C.__mro__[1].__name__ == "_AbsSlotsObject"


# ---------------------------------------------------------------------------------------
# The instance.

def answers(c):
    return {q: getattr(c, q) for q in QUERIES}


FRESH = dict.fromkeys(QUERIES, False) | {"_isAutoStopEnabled": True, "_isAutoStopEnabledByDefault": True,
                                         "_isValid": True}


def test_fresh_instance_and_singleton(cfg):
    assert answers(cfg) == FRESH and cfg._rdFileSinkConfig is None and cfg._rdTcpSinkConfig is None
    assert C._GetInstance() is cfg and C._GetInstance(False) is cfg
    other = C()  # made while one is registered: never handed out
    assert C._GetInstance() is cfg and other is not cfg and answers(other) == FRESH
    other.CleanUp()  # cleaning up a separate instance leaves the registered one in place
    assert C._GetInstance() is cfg and cfg._isValid


def test_freeze(cfg):
    assert C._GetInstance(bFreeze_=True) is cfg
    assert answers(cfg) == FRESH | {"_isFrozen": True, "_isRteCfgFrozen": True}
    C._GetInstance(True)
    assert answers(cfg) == FRESH | {"_isFrozen": True, "_isRteCfgFrozen": True}


def test_freeze_after_a_refused_request_keeps_the_configuration_in_force(cfg, reports):
    C._ConfigureRtePolicy(P.eDisableLogRDConsoleSink)
    C._ConfigureRtePolicy([P.eDisableSubSystemMessaging, 1])
    assert not cfg._isValid and not cfg._isFrozen
    C._GetInstance(bFreeze_=True)
    assert cfg._isValid and cfg._isFrozen and codes(reports) == [E("UE_00212")]
    assert cfg._CoreRteConfig__bm == F.bfEnableAutoStopByDefault | F.bfDisableLogRDConsoleSink


@pytest.mark.parametrize("arg, answer", [(P.eEnableAutoStop, False), (F.bfEnableAutoStop, False), (1, False),
                                         (None, False), (P.eEnableTerminalMode, True),
                                         (F.bfEnableTerminalMode, True), (F.bfEnableAutoStopByDefault, False)])
def test_policy_test_takes_public_ids_and_flags(cfg, arg, answer):
    C._ConfigureRtePolicy(P.eEnableTerminalMode)
    assert cfg._CoreRteConfig__IsRtePolicySet(arg) is answer


def test_clean_up(cfg):
    C._ConfigureRtePolicy(P.eEnableTerminalMode)
    cfg.CleanUp()
    assert not any(answers(cfg).values()) and cfg._rdFileSinkConfig is None and cfg._ToString() is None
    assert str(cfg) == "" and not cfg._CoreRteConfig__IsValid() and cfg._CoreRteConfig__bm is None
    new = C._GetInstance()
    assert new is not cfg and answers(new) == FRESH
    new.CleanUp()


def test_active_service_follows_the_tcp_bit(cfg):
    C._ConfigureRtePolicy(P.eEnableLogRDTcpSink, fwrdTcpSinkIpAddr_="127.0.0.1", fwrdTcpSinkPort_=free_port())
    assert cfg._isLogRDActiveServiceRequired and cfg._isLogRDTcpSinkEnabled and not cfg._isLogRDFileSinkEnabled


def test_concurrent_first_use_gives_one_instance(cfg):
    C._CoreRteConfig__sgltn = None
    n, got = 8, []
    start = threading.Barrier(n)

    def get():
        start.wait(10)
        got.append(C._GetInstance())

    threads = [threading.Thread(target=get) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    one = C._CoreRteConfig__sgltn
    assert len(got) == n and all(g is one for g in got)
    one.CleanUp()


# ---------------------------------------------------------------------------------------
# Policy requests.

AS, FAS, TM = P.eEnableAutoStop, P.eEnableForcedAutoStop, P.eEnableTerminalMode
DEF = F.bfEnableAutoStopByDefault


@pytest.mark.parametrize("requests, expected_codes, mask, valid", [
    ([None], [], DEF, True),
    ([[]], [], DEF, True),
    ([TM], [], F.bfEnableTerminalMode, True),
    ([[AS, AS]], [], F.bfEnableAutoStop, True),
    ([P.eDisableSubSystemMessaging], [], DEF | F.bfDisableSubSysXMsg, True),
    ([P.eDisableSubSystemMultiProcessing], [], DEF | F.bfDisableSubSysXMP | F.bfDisableSubSysXMPXcpTracking, True),
    ([(AS,)], ["UE_00212"], DEF, False),
    ([1], ["UE_00212"], DEF, False),
    ([[AS, 1]], ["UE_00212"], DEF, False),
    ([[AS, FAS]], ["UE_00214"], DEF, False),
    ([AS, FAS], ["UE_00214"], F.bfEnableAutoStop, False),
    ([AS, TM], ["UE_00211"], F.bfEnableAutoStop, False),
    ([TM, FAS], ["UE_00211"], F.bfEnableTerminalMode, False),
    ([[TM, P.eDisableLogRDConsoleSink]], [], F.bfEnableTerminalMode | F.bfDisableLogRDConsoleSink, True),
    # a request after a refusal is judged on its own
    ([[AS, 1], AS], ["UE_00212"], F.bfEnableAutoStop, True),
    ([[AS, FAS], [TM]], ["UE_00214"], F.bfEnableTerminalMode, True),
    ([[AS, 1], [2, AS]], ["UE_00212", "UE_00212"], DEF, False),
    ([[AS, 1], None, AS], ["UE_00212"], F.bfEnableAutoStop, True),
], ids=lambda v: repr(v) if not isinstance(v, list) else None)
def test_policy_requests(cfg, reports, requests, expected_codes, mask, valid):
    for r in requests:
        assert C._ConfigureRtePolicy(r) is cfg
    assert codes(reports) == [E(c) for c in expected_codes]
    assert cfg._CoreRteConfig__bm == mask and cfg._isValid is valid
    assert (cfg._CoreRteConfig__m is None) is valid


def test_refusal_messages(cfg, reports):
    C._ConfigureRtePolicy([AS, "x"])
    (r,) = reports.take()
    assert r.log_type == "XERR" and r.text == TEXT(T.eLogMsg_CoreRteConfig_TID_005).format("x") == cfg._CoreRteConfig__m
    C._ConfigureRtePolicy(None)
    C._ConfigureRtePolicy([FAS, TM])
    assert reports.take()[0].text == TEXT(T.eLogMsg_CoreRteConfig_TID_004) == cfg._CoreRteConfig__m
    assert not cfg._isAutoStopEnabled or cfg._isAutoStopEnabledByDefault


@pytest.mark.parametrize("request_, warned", [(AS, True), ([AS], True), ([], False), (None, False), (["x"], True)])
def test_frozen_configuration_ignores_requests(cfg, reports, request_, warned):
    C._GetInstance(bFreeze_=True)
    C._ConfigureRtePolicy(request_)
    C._ConfigureRDSink(P.eEnableLogRDTcpSink, fwrdTcpSinkIpAddr_="127.0.0.1", fwrdTcpSinkPort_=free_port())
    got = reports.take()
    assert [(r.log_type, r.code, r.text) for r in got] == (
        [("XWNG", None, TEXT(T.eLogMsg_CoreRteConfig_TID_001))] if warned else [])
    assert answers(cfg) == FRESH | {"_isFrozen": True, "_isRteCfgFrozen": True} and cfg._rdTcpSinkConfig is None


def test_request_waiting_for_the_lock_sees_a_freeze_made_meanwhile(cfg, reports):
    lock = cfg._CoreRteConfig__l
    lock.acquire()
    t = threading.Thread(target=C._ConfigureRtePolicy, args=(TM,))
    try:
        t.start()
        while lock._waiters < 1:  # the request waits for the lock
            os.sched_yield()
        C._GetInstance(bFreeze_=True)  # this thread holds the lock: the freeze comes first
    finally:
        lock.release()
    t.join(30)
    assert not t.is_alive() and cfg._isFrozen and not cfg._isTerminalModeEnabled and cfg._isAutoStopEnabledByDefault
    assert [r.log_type for r in reports.take()] == ["XWNG"]


def test_requests_from_threads_run_one_after_the_other(cfg, reports):
    ids = [P.eDisableSubSystemMessaging, P.eDisableLogRDConsoleSink, P.eDisableExceptionTrackingOfChildProcesses,
           P.eDisableSubSystemMultiProcessing] * 5
    start = threading.Barrier(len(ids))

    def request(pid):
        start.wait(10)
        C._ConfigureRtePolicy([pid])

    threads = [threading.Thread(target=request, args=(p,)) for p in ids]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert cfg._CoreRteConfig__bm == DEF | F.bfDisableSubSysXMsg | F.bfDisableLogRDConsoleSink | \
        F.bfDisableSubSysXMPXcpTracking | F.bfDisableSubSysXMP
    assert reports.take() == []


# ---------------------------------------------------------------------------------------
# Sinks.

def file_sink(**kw):
    return C._ConfigureRtePolicy(P.eEnableLogRDFileSink, **kw)


def test_file_sink_writes_one_line_per_record(cfg, tmp_path, reports):
    path = tmp_path / "out.log"
    file_sink(fwrdFileSinkPath_=str(path))
    rec = cfg._rdFileSinkConfig
    assert reports.take() == [] and cfg._isValid and cfg._isLogRDFileSinkEnabled and path.exists()
    assert (rec.isFileSinkConfig, rec.isTcpSinkConfig, rec.filePath, rec.fileMode) == (True, False, str(path), "w")
    assert (rec.ip, rec.port, rec.lineEnding) == (None, None, None) and rec.pyLogger is logging.getLogger(LOGGER)
    (handler,) = rec.pyLogger.handlers
    assert isinstance(handler, _RDFileHandler) and handler.level == logging.INFO
    for msg in ["a\n", "b", "c\n\n", "d\r\n", ""]:
        rec.pyLogger.info(msg)
    handler.flush()
    assert path.read_bytes() == b"a\nb\nc\n\n" + b"d\r\n" + b"\n"


@pytest.mark.parametrize("where", ["none", "relative", "directory"])
def test_file_sink_paths(cfg, tmp_path, monkeypatch, where):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    arg = {"none": None, "relative": "rel.log", "directory": str(tmp_path / "sub")}[where]
    file_sink(fwrdFileSinkPath_=arg)
    fp = cfg._rdFileSinkConfig.filePath
    assert os.path.isfile(fp) and os.path.isabs(fp)
    if where == "relative":
        assert fp == str(tmp_path / "rel.log")
    else:
        base = tmp_path if where == "none" else tmp_path / "sub"
        assert os.path.dirname(fp) == str(base) and os.path.basename(fp).startswith("quarvex_log__")


@pytest.mark.parametrize("append, content", [(False, b""), (True, b"old\n")])
def test_file_sink_mode(cfg, tmp_path, append, content):
    path = tmp_path / "out.log"
    path.write_bytes(b"old\n")
    file_sink(fwrdFileSinkPath_=str(path), fwrdFileSinkAppend_=append)
    assert path.read_bytes() == content and cfg._rdFileSinkConfig.fileMode == ("a" if append else "w")


@pytest.mark.parametrize("case", ["missing directory", "unknown encoding"])
def test_file_sink_failures(cfg, tmp_path, reports, case):
    kw = {"fwrdFileSinkPath_": str(tmp_path / "no" / "out.log")} if case == "missing directory" else {
        "fwrdFileSinkPath_": str(tmp_path / "out.log"), "fwrdFileSinkEncoding_": "no-such-codec"}
    file_sink(**kw)
    (r,) = reports.take()
    kind = "FileNotFoundError" if case == "missing directory" else "LookupError"
    assert r.code == E("UE_00264") and r.text.startswith(TEXT(T.eLogMsg_CoreRteConfig_TID_014).format(kind, "")[:-1])
    assert cfg._rdFileSinkConfig is None and not cfg._isValid and not cfg._isLogRDFileSinkEnabled


def test_second_file_sink_is_refused_and_the_first_stays(cfg, tmp_path, reports):
    file_sink(fwrdFileSinkPath_=str(tmp_path / "a.log"))
    first = cfg._rdFileSinkConfig
    file_sink(fwrdFileSinkPath_=str(tmp_path / "b.log"))
    assert codes(reports) == [E("UE_00262")] and cfg._rdFileSinkConfig is first and not (tmp_path / "b.log").exists()


@pytest.mark.parametrize("existing", [True, False])
@pytest.mark.parametrize("rest, kw, refusal", [
    ([], {"fwrdFileSinkEncoding_": "no-such-codec"}, "UE_00264"),
    ([AS, FAS], {}, "UE_00214"),
    ([P.eEnableLogRDFileSink], {}, "UE_00262"),
    ([P.eEnableLogRDTcpSink], {"fwrdTcpSinkPort_": 0}, "UE_00265"),
    ([TM, 7], {}, "UE_00212"),
], ids=["encoding", "conflict", "file sink twice", "tcp sink", "bad id"])
def test_refused_request_leaves_the_sinks_and_the_file_as_they_were(cfg, tmp_path, reports, rest, kw, refusal,
                                                                    existing):
    path = tmp_path / "out.log"
    if existing:
        path.write_bytes(b"old\n")
    C._ConfigureRtePolicy([P.eEnableLogRDFileSink] + rest, fwrdFileSinkPath_=str(path), **kw)
    assert codes(reports) == [E(refusal)] and not cfg._isValid and cfg._CoreRteConfig__bm == DEF
    assert (path.read_bytes() if existing else path.exists()) == (b"old\n" if existing else False)
    assert cfg._rdFileSinkConfig is None and cfg._rdTcpSinkConfig is None and logging.getLogger(LOGGER).handlers == []
    # the request made right passes: the file sink is set up now and empties the file
    C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_=str(path))
    assert reports.take() == [] and cfg._isValid and cfg._isLogRDFileSinkEnabled and path.read_bytes() == b""
    (handler,) = cfg._rdFileSinkConfig.pyLogger.handlers
    cfg._rdFileSinkConfig.pyLogger.info("new")
    handler.flush()
    assert path.read_bytes() == b"new\n"


def test_sink_request_while_a_refusal_is_held(cfg, tmp_path, reports):
    C._ConfigureRtePolicy(1)
    held = cfg._CoreRteConfig__m
    reports.take()
    C._ConfigureRDSink(P.eEnableLogRDFileSink, fwrdFileSinkPath_=str(tmp_path / "a.log"))
    assert [(r.code, r.text) for r in reports.take()] == [(None, held)]
    assert cfg._rdFileSinkConfig is None and not (tmp_path / "a.log").exists()


def tcp_sink(ip="127.0.0.1", port=None, le=None):
    kw = {"fwrdTcpSinkIpAddr_": ip, "fwrdTcpSinkPort_": port}
    if le is not None:
        kw["fwrdTcpSinkLineEnding_"] = le
    return C._ConfigureRtePolicy(P.eEnableLogRDTcpSink, **kw)


@pytest.mark.parametrize("le, text", [(None, ""), (LE.NOLE, ""), (LE.LF, "\n"), (LE.CR, "\r"), (LE.CRLF, "\r\n")])
def test_tcp_sink(cfg, reports, le, text):
    port = free_port()
    tcp_sink(port=port, le=le)
    rec = cfg._rdTcpSinkConfig
    assert reports.take() == [] and cfg._isLogRDTcpSinkEnabled and cfg._isValid
    assert (rec.isTcpSinkConfig, rec.ip, rec.port, rec.lineEnding, rec.filePath) == (True, "127.0.0.1", port, text, None)
    with socket.socket() as s:  # the trial left nothing open on the port
        s.bind(("127.0.0.1", port))
        s.listen()


@pytest.mark.parametrize("ip, port, kind, port_message", [
    ("127.0.0.1", None, "ValueError", True), ("127.0.0.1", 0, "ValueError", True),
    ("127.0.0.1", 65536, "ValueError", True), ("127.0.0.1", "5000", "ValueError", True),
    (None, "free", "AddressValueError", False), ("localhost", "free", "AddressValueError", False),
    ("127.0.0.1", "busy", "OSError", False),
])
def test_tcp_sink_refused(cfg, reports, ip, port, kind, port_message):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = {"free": free_port(), "busy": busy.getsockname()[1]}.get(port, port)
        tcp_sink(ip=ip, port=port)
    (r,) = reports.take()
    head = TEXT(T.eLogMsg_CoreRteConfig_TID_015).format(kind, ip, port, "")
    assert r.code == E("UE_00265") and r.text.startswith(head) and r.text == cfg._CoreRteConfig__m
    assert r.text[len(head):].startswith("Invalid port number ") is port_message
    assert cfg._rdTcpSinkConfig is None and not cfg._isLogRDTcpSinkEnabled


def test_tcp_line_ending_is_checked_first(cfg, reports):
    tcp_sink(port=0, le="\n")
    (r,) = reports.take()
    assert (r.code, r.text) == (E("UE_00266"), TEXT(T.eLogMsg_CoreRteConfig_TID_016).format("\n", "127.0.0.1", 0))


def test_second_tcp_sink_and_sink_request_of_another_id(cfg, reports):
    tcp_sink(port=free_port())
    first = cfg._rdTcpSinkConfig
    tcp_sink(port=free_port())
    assert codes(reports) == [E("UE_00263")] and cfg._rdTcpSinkConfig is first
    C._ConfigureRtePolicy(None)
    assert C._ConfigureRDSink(AS) is cfg
    (r,) = reports.take()
    assert (r.code, r.text) == (E("UE_00261"), TEXT(T.eLogMsg_CoreRteConfig_TID_005).format(str(AS)))


def test_sink_arguments_without_a_sink_id_are_ignored(cfg, reports, tmp_path):
    C._ConfigureRtePolicy(AS, fwrdFileSinkPath_=str(tmp_path / "x"), fwrdTcpSinkPort_="bad", fwrdTcpSinkLineEnding_=1)
    assert reports.take() == [] and cfg._rdFileSinkConfig is None and cfg._rdTcpSinkConfig is None
    assert list(tmp_path.iterdir()) == []


def test_sink_records_and_file_handler(tmp_path):
    tcp = _RDSinkConfig(False, ip_="10.0.0.1", port_=7, lineEnding_="\r\n")
    assert (tcp.isFileSinkConfig, tcp.isTcpSinkConfig, tcp.filePath, tcp.fileMode, tcp.pyLogger) == (
        False, True, None, None, None)
    path = tmp_path / "h.log"
    path.write_text("keep\n")
    h = _RDFileHandler(str(path))  # append by default
    h.close()
    assert path.read_text() == "keep\n"
    h = _RDFileHandler(str(path), mode_="w")
    h.close()
    assert path.read_text() == ""


# ---------------------------------------------------------------------------------------
# Text form.

def expected_text(c, values, msg=None):
    fmt = TEXT(T.eCoreRteConfig_ToString_11)
    labels = [T.eCoreRteConfig_ToString_02, T.eCoreRteConfig_ToString_06, T.eCoreRteConfig_ToString_03,
              T.eCoreRteConfig_ToString_08, T.eCoreRteConfig_ToString_09, T.eCoreRteConfig_ToString_10,
              T.eCoreRteConfig_ToString_12, T.eCoreRteConfig_ToString_13, T.eCoreRteConfig_ToString_14]
    res = TEXT(T.eCoreRteConfig_ToString_01) + "".join(fmt.format(TEXT(l), v) for l, v in zip(labels, values))
    return res + (TEXT(T.eCoreRteConfig_ToString_05).format(msg) if msg else "")


BY_DEFAULT = "True " + TEXT(T.eCoreRteConfig_ToString_07)


@pytest.mark.parametrize("request_, values, refused", [
    (None, [BY_DEFAULT] + ["False"] * 8, False),
    (TM, ["False", "False", "True"] + ["False"] * 6, False),
    (AS, ["True"] + ["False"] * 8, False),
    ([P.eDisableSubSystemMultiProcessing, 7.5], [BY_DEFAULT] + ["False"] * 8, True),
])
def test_text_form(cfg, request_, values, refused):
    C._ConfigureRtePolicy(request_)
    msg = cfg._CoreRteConfig__m
    assert (msg is not None) is refused
    assert cfg._ToString() == str(cfg) == cfg.ToString() == expected_text(cfg, values, msg)
    C._GetInstance(bFreeze_=True)  # the freeze drops a refusal's message, nothing else
    assert str(cfg) == expected_text(cfg, values)
