"""The end-to-end scenarios, each run in a fresh child process by the tests of this folder:

    python scenarios.py NAME VIA [JSON-ARGS]

NAME is a function of this module, VIA the way into the framework (fwkit.Fw), JSON-ARGS its
keyword arguments. A scenario that returns has passed: the process then ends with exit code 0
once every thread of its own has ended (a thread left behind keeps it alive, and the test's
timeout fails it). A failed check ends it with exit code 1 and the traceback on stderr."""
import json
import os
import re
import signal
import sys
import threading
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fwkit  # noqa: E402
from fwkit import Fw, TaskPair, history_has, settle_threads, shutdown_register, thread_set, wait_for  # noqa: E402


def codes_of(records):
    from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    out = []
    for _, c, *_ in records:
        if c is not None:
            out.append(_EFwErrorCode(c).name if not isinstance(c, _EFwErrorCode) else c.name)
    return out


def code_value(name):
    """The signed value of error code `name`, as the lifecycle failure gives it."""
    from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    return _EFwErrorCode[name].toSInt


def reports():
    """The list that the engine's reports are appended to from now on (plain tuples: log type,
    code, text, fatal flag, exception, traceback)."""
    from rvtest import report_tap

    return report_tap.start()


def check_clean_end(fw, before, joined, expect_error_free=True, first_run=True):
    assert joined is expect_error_free, f"join answered {joined}"
    assert fw.error_free() is expect_error_free, fw.failure()
    assert fw.available() is False
    assert history_has("eShutdownPhase", "eShutdownPassed", "eJoinPassed"), "the shutdown and join did not pass"
    if first_run:  # the run-state register is the process's: it keeps the first run's outcome
        assert shutdown_register()._HMLZAJ() is True, "the coordinated shutdown did not stop"
    left = settle_threads(before)
    assert left == [], f"threads left: {left}"


# ---------------------------------------------------------------------------------------------


def ping_pong(via, n=1000, tasks_first=False, first_run=True):
    """Default options; two tasks exchange n messages through the dispatcher; stop and join."""
    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    assert fw.available() is True and fw.error_free() is True
    run_pair(fw, n, tasks_first)
    assert fw.stop() is True
    check_clean_end(fw, before, fw.join(), first_run=first_run)


def run_pair(fw, n, tasks_first=False):
    pair = TaskPair()
    pair.start()
    pair.exchange(n)
    assert pair.errors == [], pair.errors
    assert pair.echo.got == list(range(n)), "echo: each message once, in order"
    assert pair.ping.got == list(range(n)), "ping: each answer once, in order"
    if tasks_first:
        res = pair.stop_and_join()
        assert res == [True] * 4, f"stop, stop, join, join: {res}"
    return pair


# Rows: the options as given, the reports of the options' check, the setup failure recorded and
# whether the start preamble is printed. A tuple is not a list of options: the start refuses it
# with a user error before the lifecycle manager exists, so no setup failure is recorded.
def xmsg_ping_pong(via, n=200):
    """Default options; two application tasks (public task classes with external queues) exchange
    n messages with payloads through the message API, one at a time, each answered before the
    next; then one broadcast; the tasks stop and join, the framework stops and joins."""
    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    pair = fwkit.XTaskPair()
    pair.start()
    pair.exchange(n)
    assert pair.errors == [], pair.errors
    assert pair.echo.got == list(range(n)) and pair.ping.got == list(range(n))
    assert pair.ping.uids == sorted(set(pair.ping.uids)) and pair.ping.senders == {pair.echo.taskUID}
    assert pair.broadcast() > 0
    assert pair.stop_and_join() is True
    assert fw.stop() is True
    check_clean_end(fw, before, fw.join())


def xmain_sends_payload(via):
    """A synchronous main task of the public class runs its one run cycle, in which it sends a
    public payload to a second public task; the receiver reads every value from the public
    message, which answers none once the callback has returned; the sent payload is emptied
    when the engine's message is cleaned up."""
    from quarvex import EExecutionCmdID as X
    from redovurava._qrte._rfwg.gwimplad import _XMessage, _XPayload
    from redovurava._qrte._rfwg.gwimplae import _XMainTask, _XTask, _XTaskConfig

    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    got, errors, done = [], [], threading.Event()

    class Rx(_XTask):
        def __init__(self):
            cfg = _XTaskConfig()
            cfg.isExternalQueueEnabled = True
            super().__init__(cfg)
            self.running = threading.Event()

        def RunXTask(self):
            self.running.set()
            return X.CONTINUE

        def ProcessExternalMessage(self, xmsg_):
            try:
                p = xmsg_.msgPayload
                got.append((xmsg_, xmsg_.msgHeader.msgLabel, p.numParameters,
                            {k: p.GetParameter(k) for k in ("a", "b", "c")}))
            except BaseException as e:  # the finding goes to the scenario
                errors.append(repr(e))
            done.set()
            return X.CONTINUE

    class Main(_XMainTask):
        def RunXTask(self):
            self.cycles = getattr(self, "cycles", 0) + 1
            self.sent = self.SendMessage(rx.taskUID, 7101, msgPayload_=payload)
            return X.STOP

    rx, payload = Rx(), _XPayload({"a": 1, "b": "two", "c": [3]})
    assert rx.Start() is True and rx.running.wait(10)
    main = Main()
    assert main.isMainTask and main.isSyncTask and main.taskConfig.isSingleCycleRunPhase
    assert main.Start() is True and main.cycles == 1 and main.sent > 0, (main.cycles, main.sent)
    assert done.wait(10) and errors == [], errors
    [(msg, label, n, values)] = got
    assert type(msg) is _XMessage and (label, n, values) == (7101, 3, {"a": 1, "b": "two", "c": [3]})
    assert msg.msgHeader is None and msg.msgPayload is None and msg.msgUniqueID is None
    wait_for(lambda: not payload.isValidPayload, what="the sent payload emptied")
    assert rx.Stop() is True and rx.Join(10.0) is True and main.isDone
    assert fw.stop() is True
    check_clean_end(fw, before, fw.join())


# Options the framework does not take are refused before the start: one report, no failure record.
BAD_OPTIONS = {
    "unknown": (["--no_such_option"], ["UE_00191"], None, False),
    "level": (["--log_level", "loud"], ["UE_00191"], None, False),
    "tuple": (("--log_level", "info"), ["UE_00188"], None, False),
    "blank": (["--log_level", "info", " "], ["UE_00189"], None, False),
}
PREAMBLE = "Runtime   :"


def bad_options(via, row):
    """A start with bad options is refused with exactly its report and no failure record; nothing
    runs on; a good start in the same process then runs two tasks talking to the end."""
    options, expected, failure, preamble = BAD_OPTIONS[row]
    fw = Fw(via)
    before = thread_set()
    got = reports()
    assert fw.start(options) is False
    # The options' own report alone: nothing of the start has run.
    codes = codes_of(got)
    assert codes == expected, codes
    rec = fw.failure()
    if failure is None:
        assert rec is None, rec.errorCode
    else:
        assert rec is not None and rec.errorCode == code_value(failure), (rec and rec.errorCode, codes)
    assert fw.available() is False
    left = settle_threads(before)
    assert left == [], f"threads left after the refused start: {left}"
    print("=== refused start done", flush=True)
    ping_pong(via, n=100, first_run=False)


def task_failure(via):
    """A framework task fails during the run (its run callback raises), reported through its
    lifecycle client: a lifecycle failure, the coordinated shutdown, the join answers false and
    the lifecycle's result names the failure."""
    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    pair = TaskPair()
    pair.start()
    fwkit.start_failing_task()
    wait_for(lambda: not fw.error_free(), 20, "the lifecycle failure")
    check_clean_end(fw, before, fw.join(), expect_error_free=False)
    rec = fw.failure()
    assert rec is not None and rec.errorCode == code_value("FE_00018"), rec and rec.errorCode
    assert fwkit.FAILURE_TEXT in str(rec), str(rec)
    assert history_has("eLcRuntimeFailure")


def selftest(via, mode):
    """The fixture's own check: a scenario that passes, fails, or leaves a thread behind."""
    if mode == "fail":
        assert False, "failed on purpose"
    if mode == "thread":
        threading.Thread(target=threading.Event().wait, name="left behind").start()


def join_from_task(via):
    """A join from inside a framework task is refused; the main thread's join then works."""
    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    got = reports()
    pair = TaskPair(cyclic_ms=20)
    answers = []
    pair.ping.on_run = lambda: answers.append(fw.join()) if not answers else None
    pair.start()
    wait_for(lambda: answers, 10, "the task's join")
    assert answers == [False]
    assert "UE_00103" in codes_of(got), codes_of(got)
    assert fw.available() is True
    assert fw.stop() is True
    check_clean_end(fw, before, fw.join())


def ctrl_c(via, when):
    """Terminal mode, two cyclic tasks, the main thread in the join (or in the start); a helper
    thread sends SIGINT to the main thread."""
    import quarvex
    from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS
    from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig

    signal.signal(signal.SIGINT, signal.default_int_handler)
    booked = []
    real_book = SS._BookKBI

    def book(*a, **kw):
        booked.append(a)
        return real_book(*a, **kw)

    SS._BookKBI = book
    _CoreRteConfig._ConfigureRtePolicy(quarvex.ERtePolicyID.eEnableTerminalMode)
    fw = Fw(via)
    before = thread_set()
    main = threading.main_thread().ident

    def interrupt_when(cond, then=None):
        def body():
            wait_for(cond, 20, "the moment to interrupt")
            signal.pthread_kill(main, signal.SIGINT)
            if then:
                then()

        th = threading.Thread(target=body, name="interrupter")
        th.start()
        return th

    if when == "start":
        from redovurava._qrte._duv.fwssys.fwcore.lc import lcchief

        started, sent = threading.Event(), threading.Event()
        real_create = lcchief._LcManager._CreateLcChief.__func__

        def create(cls, *a):
            # The start is held here until the signal is on its way, so that it lands inside the
            # start however fast the rest of the start is.
            started.set()
            sent.wait(20)
            return real_create(cls, *a)

        lcchief._LcManager._CreateLcChief = classmethod(create)
        helper = interrupt_when(started.is_set, then=sent.set)
        try:
            fw.start()
        except KeyboardInterrupt:
            pass
        helper.join(20)
        assert not fw.available()
        left = settle_threads(before | {helper})
        assert left == [], f"threads left: {left}"
        return

    assert fw.start() is True
    pair = TaskPair(cyclic_ms=20)
    second_sent = threading.Event()
    if when == "twice":
        # The shutdown is held in a task's teardown until the second interrupt is on its way, so
        # that it lands inside the join however fast the rest of the shutdown is.
        tear_down = pair.ping.TearDownXTask

        def held_tear_down():
            second_sent.wait(20)
            return tear_down()

        pair.ping.TearDownXTask = held_tear_down
    pair.start()
    register = shutdown_register()
    helper = None
    if when == "join":
        helper = interrupt_when(in_join_wait)
    elif when == "twice":
        helper = interrupt_when(in_join_wait,
                                then=lambda: (wait_for(register._HMLZAG, 20, "the shutdown"),
                                              signal.pthread_kill(main, signal.SIGINT), second_sent.set()))
    try:
        joined = fw.join()
    except KeyboardInterrupt:
        joined = "interrupted"
    helper.join(20)
    assert len(booked) >= 1, "no keyboard interrupt booked"
    if when == "join":
        assert len(booked) == 1, booked
        assert joined is True, joined
    else:
        # The second interrupt ends the join's wait for the guard, which still ends the shutdown.
        wait_for(register._HMLZAJ, 20, "the end of the coordinated shutdown")
    assert register._HMLZAJ() is True, "the coordinated shutdown did not stop"
    left = settle_threads(before | {helper}, timeout=20)
    assert left == [], f"threads left: {left}"
    assert history_has("eShutdownPhase", "eShutdownPassed"), "the shutdown did not pass"


def in_join_wait():
    """The framework has recorded the application's join request: the main thread is inside the
    join from then on."""
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcchief import _LcManager

    mgr = getattr(_LcManager, "_LcManager__sgltn", None)
    sdh = None if mgr is None else getattr(mgr, "_LcManager__sdh", None)
    return sdh is not None and bool(sdh._isJoinRequestSubmitted)


# ---------------------------------------------------------------------------------------------
# Log output through the log-reader service: a file sink, a TCP sink with a viewer that connects
# after the start, and a viewer that never reads.


LOG_OPTIONS = ["--log_level", "trace", "--fw_log_level", "info"]  # the start-up lines are printed


def _log_sink(kind, **kw):
    from quarvex import ELineEnding, ERtePolicyID as P
    from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig as C

    if kind == "file":
        C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_=kw["path"])
    else:
        C._ConfigureRtePolicy(P.eEnableLogRDTcpSink, fwrdTcpSinkIpAddr_="127.0.0.1", fwrdTcpSinkPort_=kw["port"],
                              fwrdTcpSinkLineEnding_=ELineEnding.LF)
    if kw.get("quiet"):
        C._ConfigureRtePolicy(P.eDisableLogRDConsoleSink)


def _log_service():
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svclogrd import _SvcLogRD
    from redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy import _LogRDEnvoy

    svc = _SvcLogRD._GetInstance()
    assert svc is not None and _LogRDEnvoy._GetInstance().logRDService is svc, "the agent is not attached"
    return svc


def log_without_a_viewer(via, port, n=50):
    """The TCP sink while no viewer ever connects: the lines it holds at the stop are lost and
    counted in the summary; the run itself succeeds."""
    from redovurava._qrte._duv.fwssys.fwcore.logging import logfront as F

    _log_sink("tcp", port=port)
    fw = Fw(via)
    before = thread_set()
    assert fw.start(LOG_OPTIONS) is True
    _log_service()
    for i in range(n):
        F._XLogInfo(f"nobody reads line {i}")
    assert fw.stop() is True
    check_clean_end(fw, before, fw.join())


def log_to_file(via, path, n=200):
    """The file sink: every line, the start-up backlog included, reaches the file in order; a
    fatal line (and every line after it) is in the file before its call returns."""
    from redovurava._qrte._duv.fwssys.fwcore.logging import logfront as F, vlogfront as V
    from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode, _ELRType

    def text():
        with open(path, encoding="utf-8") as f:
            return f.read()

    _log_sink("file", path=path)
    fw = Fw(via)
    before = thread_set()
    assert fw.start(LOG_OPTIONS) is True
    _log_service()
    assert "Runtime configuration" in text(), "the start-up backlog is not in the file"
    for i in range(n):
        F._XLogInfo(f"line {i}")
    V._PutLR("the fatal line", _EColorCode.RED, _ELRType.LR_FTL)
    assert "the fatal line" in text(), "the fatal line is not in the file when its call returned"
    F._XLogInfo("after the fatal line")
    assert "after the fatal line" in text()
    assert fw.stop() is True
    check_clean_end(fw, before, fw.join())
    got = [ln.split("] ", 1)[-1] for ln in text().splitlines()]
    mine = [t for t in got if t.startswith("line ") or t in ("the fatal line", "after the fatal line")]
    assert mine == [f"line {i}" for i in range(n)] + ["the fatal line", "after the fatal line"], mine[:5]
    assert got.index("line 0") > [i for i, t in enumerate(got) if "Runtime configuration" in t][0]


def log_after_a_failure(via, path):
    """A lifecycle failure switches the log-reader service to post-mortem mode: from then on
    every line is in the file before its call returns."""
    from redovurava._qrte._duv.fwssys.fwcore.logging import logfront as F
    from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    _log_sink("file", path=path, quiet=True)
    fw = Fw(via)
    before = thread_set()
    assert fw.start(LOG_OPTIONS) is True
    svc = _log_service()
    assert svc._IsPMEnabled() is False
    F._LogFatalEC(_EFwErrorCode.FE_00002, "a fatal error of the framework")
    wait_for(svc._IsPMEnabled, 10, "post-mortem mode")
    F._XLogInfo("after the failure")
    with open(path, encoding="utf-8") as f:
        assert "after the failure" in f.read(), "a line in post-mortem mode is not in the file at once"
    fw.stop()
    check_clean_end(fw, before, fw.join(), expect_error_free=False)


def log_a_fatal_request(via, path, n=50):
    """A fatal log request of the application's main thread (an enclosed thread) goes to the
    lifecycle as its failure and is not printed as a line of its own at its call: the
    failure switches the service to post-mortem mode, the lines logged before are in the file
    in order, and the request's text reaches the file with the failure (the urgent warning at
    the start of the shutdown, then the lifecycle result) before the join returns."""
    from redovurava._qrte._duv.fwssys.fwcore.logging import logfront as F
    from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    def lines():
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()

    _log_sink("file", path=path, quiet=True)
    fw = Fw(via)
    before = thread_set()
    assert fw.start(LOG_OPTIONS) is True
    svc = _log_service()
    for i in range(n):
        F._XLogInfo(f"line {i}")
    assert F._LogFatalEC(_EFwErrorCode.FE_00002, "the fatal request") is None  # no exception in an enclosed thread
    wait_for(svc._IsPMEnabled, 10, "post-mortem mode")
    F._XLogInfo("after the fatal request")
    assert any(t.endswith("after the fatal request") for t in lines()), "a line after the failure is not written at once"
    fw.stop()
    check_clean_end(fw, before, fw.join(), expect_error_free=False)
    got = lines()
    mine = [t.split("] ", 1)[-1] for t in got if t.split("] ", 1)[-1].startswith("line ")]
    assert mine == [f"line {i}" for i in range(n)], mine[:5]
    fatal = [i for i, t in enumerate(got) if "the fatal request" in t and "FTL|-10002" in t]
    assert fatal, "the fatal request is not in the lifecycle result"
    assert any("Lifecycle state at shutdown" in t and "the fatal request" in t for t in got)
    assert [i for i, t in enumerate(got) if t.endswith("line 0")][0] < fatal[0]


def log_to_viewer(via, port):
    """The TCP sink: a viewer connecting after the start gets the buffered lines (the start-up
    backlog first), then later ones."""
    import socket
    import time

    from redovurava._qrte._duv.fwssys.fwcore.logging import logfront as F

    _log_sink("tcp", port=port)
    fw = Fw(via)
    before = thread_set()
    assert fw.start(LOG_OPTIONS) is True
    _log_service()
    F._XLogInfo("before the viewer")
    end = time.monotonic() + 20
    while True:
        try:
            viewer = socket.create_connection(("127.0.0.1", port), timeout=5)
            break
        except OSError:
            assert time.monotonic() < end, "the log reader never listened"
            time.sleep(0.01)
    data = b""

    def read_until(mark):
        nonlocal data
        while mark.encode() not in data:
            chunk = viewer.recv(65536)
            assert chunk, f"the viewer's connection ended before {mark!r}: {data[-500:]!r}"
            data += chunk

    viewer.settimeout(10)
    read_until("before the viewer")
    early = data.decode()
    F._XLogInfo("after the viewer")
    read_until("after the viewer")
    viewer.close()
    assert 0 <= early.find("Runtime configuration") < early.find("before the viewer"), early[-2000:]
    assert fw.stop() is True
    check_clean_end(fw, before, fw.join())


def log_beside_a_stuck_viewer(via, port, threads=4, n=500):
    """A viewer that connects and stops reading: the loggers never wait for it (the TCP sink
    sends only what the connection takes at once), the lines it cannot take are dropped and
    counted, and when it reads again it gets the count before the newer lines; at the
    framework's stop its connection is closed (it reads to the end of the stream)."""
    import socket
    import time

    from redovurava._qrte._duv.fwssys.fwcore.logging import logfront as F

    _log_sink("tcp", port=port, quiet=True)
    fw = Fw(via)
    before = thread_set()
    assert fw.start(LOG_OPTIONS) is True
    svc = _log_service()
    end = time.monotonic() + 20
    while True:
        try:
            viewer = socket.create_connection(("127.0.0.1", port), timeout=5)
            break
        except OSError:
            assert time.monotonic() < end, "the log reader never listened"
            time.sleep(0.01)
    wait_for(lambda: svc.tcpSink.isActiveSink, 10, "the viewer to be accepted")
    big = "x" * (16 << 10)  # 32 MiB in all: more than the connection holds
    worst = []

    def log(k):
        w = 0.0
        for i in range(n):
            t0 = time.monotonic()
            F._XLogInfo(f"{k} {i} {big}")
            w = max(w, time.monotonic() - t0)
        worst.append(w)

    t0 = time.monotonic()
    loggers = [threading.Thread(target=log, args=(k,)) for k in range(threads)]
    for t in loggers:
        t.start()
    for t in loggers:
        t.join(60)
    took = time.monotonic() - t0
    assert len(worst) == threads and max(worst) < 0.5 and took < 20, (worst, took)
    assert svc.tcpSink.isActiveSink, "the viewer was dropped"
    F._XLogInfo("the end of the flood")
    viewer.settimeout(10)
    data = b""
    while b"the end of the flood" not in data:
        chunk = viewer.recv(1 << 20)
        assert chunk, "the viewer's connection ended early"
        data += chunk
    notes = [ln for ln in data.decode().splitlines() if "log records dropped by the TCP sink" in ln]
    assert notes and all("the viewer does not read" in ln for ln in notes), notes
    assert fw.stop() is True
    joined = fw.join()
    while True:  # the stop closed the connection: the rest, then the end of the stream
        chunk = viewer.recv(1 << 20)
        if not chunk:
            break
    viewer.close()
    check_clean_end(fw, before, joined)
    print(f"worst {max(worst):.3f} s, all {took:.3f} s, {notes}", flush=True)


def log_lines_to_file(via, path, n):
    """n lines logged back to back through the public call reach the file, all and in order
    (a full buffer is written at once rather than losing its oldest lines); no loss in the
    summary."""
    import quarvex as q

    q.RtePolicyConfigure([q.ERtePolicyID.eEnableLogRDFileSink, q.ERtePolicyID.eDisableLogRDConsoleSink],
                         fwrdFileSinkPath_=path)
    before = thread_set()
    assert q.StartQvxFW(["--log_level", "info"]) is True
    for i in range(n):
        q.LogInfo(f"line {i}")
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before) == []
    with open(path, encoding="utf-8") as f:
        got = [ln.rsplit("] ", 1)[-1] for ln in f.read().splitlines()]
    mine = [t for t in got if t.startswith("line ")]
    assert mine == [f"line {i}" for i in range(n)], (len(mine), mine[:3], mine[-3:])


def log_names_from_app_threads(via, path, rounds, tasks=3, apps=2):
    """Tasks log while application threads log and start and join short threads: each line names
    the thread that logged it (a task's line its task, an application thread's line that thread,
    never a task, whichever thread writes it to the file), every line arrives, and the
    current-task queries of the application threads answer no task: their error reports reach no
    task either."""
    import quarvex as q

    q.RtePolicyConfigure([q.ERtePolicyID.eEnableLogRDFileSink, q.ERtePolicyID.eDisableLogRDConsoleSink],
                         fwrdFileSinkPath_=path)
    wrong = []  # what a query answered where it should not (read after every thread has ended)

    class Logger(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = 1
            super().__init__(cfg)
            self.running = threading.Event()

        def RunXTask(self):
            q.LogInfo(f"task {self.taskUID}")
            if q.GetCurTaskError() is not None:  # an application thread's report became the task's
                wrong.append((self.taskName, str(q.GetCurTaskError())))
                q.ClearCurTaskError()
            self.running.set()
            return q.EExecutionCmdID.CONTINUE

    def app(n):
        for i in range(rounds):
            q.LogInfo(f"app{n} {i}")
            q.SetCurTaskError(f"app{n} {i}")
            if q.GetCurTaskError() is not None or not q.IsCurTaskErrorFree() or q.ClearCurTaskError():
                wrong.append((f"app{n}", i))
            th = threading.Thread(target=lambda: None)
            th.start()
            th.join()

    before = thread_set()
    assert q.StartQvxFW(["--log_level", "info"]) is True
    ts = [Logger() for _ in range(tasks)]
    for t in ts:
        assert t.Start() is True
    for t in ts:
        assert t.running.wait(30.0), "a task did not run"
    names = {t.taskUID: t.taskName for t in ts}
    ths = [threading.Thread(target=app, args=(n,), name=f"app{n}") for n in range(apps)]
    for th in ths:
        th.start()
    for th in ths:
        th.join(60.0)
        assert not th.is_alive(), "an application thread did not end"
    for t in ts:
        t.Stop()
    for t in ts:
        assert t.Join(30.0) is True
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before) == []
    assert wrong == [], wrong[:10]
    seen, bad = {}, []
    with open(path, encoding="utf-8") as f:
        for ln in f.read().splitlines():
            m = re.search(r"\]\[([^\]]+)\] (?:task (\d+)|(app\d+) \d+)$", ln)
            if not m:
                continue
            who = names[int(m[2])] if m[2] else m[3]
            seen[who] = seen.get(who, 0) + 1
            if m[1] != who:
                bad.append(ln)
    assert bad == [], (len(bad), bad[:10])
    assert all(seen.get(f"app{n}") == rounds for n in range(apps)), seen
    assert all(seen.get(name, 0) > 0 for name in names.values()), seen


def log_file_across_runs(via, path):
    """The log file is open once while a run logs and closed when the run has ended; a line
    logged between runs and the next run's lines reach it after the first run's (nothing
    emptied), each run leaving no descriptor of it behind."""
    import quarvex as q

    def open_fds():
        return sum(1 for f in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{f}") == path)

    q.RtePolicyConfigure([q.ERtePolicyID.eEnableLogRDFileSink, q.ERtePolicyID.eDisableLogRDConsoleSink],
                         fwrdFileSinkPath_=path)
    before = thread_set()
    for run in (1, 2):
        assert q.StartQvxFW(["--log_level", "info"]) is True
        q.LogWarning(f"run {run}")
        assert open_fds() <= 1
        assert q.StopQvxFW() is True and q.JoinQvxFW() is True
        assert settle_threads(before) == [] and open_fds() == 0, open_fds()
        q.LogWarning(f"after run {run}")
        assert open_fds() == 0
    with open(path, encoding="utf-8") as f:
        got = [ln.rsplit("] ", 1)[-1] for ln in f.read().splitlines()]
    assert [t for t in got if "run" in t] == ["run 1", "after run 1", "run 2", "after run 2"], got


def log_many_errors(via, n):
    """A task that logs n error lines: the log manager keeps what can still be reached (the task's
    current error, the first line), not an entry per line; every line reaches the file."""
    import quarvex as q
    from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief

    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"errors-{os.getpid()}.log")
    q.RtePolicyConfigure([q.ERtePolicyID.eEnableLogRDFileSink, q.ERtePolicyID.eDisableLogRDConsoleSink],
                         fwrdFileSinkPath_=path)
    got = {}

    class Logger(q.XTask):
        def RunXTask(self):
            for i in range(n):
                q.LogError(f"error {i}")
            got["booked"] = len(_AbsLogChief.GetInstance()._LogChief__d._LogChiefData__al)
            got["error"] = str(q.GetCurTaskError())
            return q.EExecutionCmdID.STOP

    try:
        assert q.StartQvxFW(["--log_level", "info"]) is True
        t = Logger()
        assert t.Start() is True and t.Join(60.0) is True
        assert q.StopQvxFW() is True
        q.JoinQvxFW()
        assert got["booked"] < 200 and "error 0" in got["error"], got
        with open(path, encoding="utf-8") as f:
            lines = [ln for ln in f.read().splitlines() if "error " in ln]
        assert len(lines) == n and lines[-1].endswith(f"error {n - 1}"), lines[-3:]
    finally:
        os.remove(path)


def log_unencodable_text(via, path):
    """A text with a lone surrogate reaches the console and the file escaped, and the lines
    behind it as well; the lifecycle stays error-free and the framework stops and joins."""
    import io

    import quarvex as q

    q.RtePolicyConfigure([q.ERtePolicyID.eEnableLogRDFileSink], fwrdFileSinkPath_=path)
    out = io.TextIOWrapper(io.BytesIO(), encoding="ascii", errors="strict")  # a strict console
    old, sys.stdout = sys.stdout, out
    try:
        before = thread_set()
        assert q.StartQvxFW(["--log_level", "info"]) is True
        q.LogInfo("bad a\ud800b text")
        q.LogInfo("the line behind it")
        assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    finally:
        sys.stdout = old
    out.flush()
    console = out.buffer.getvalue().decode("ascii")
    assert "bad a\\ud800b text" in console and "the line behind it" in console, console[-2000:]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert "bad a\\ud800b text" in text and "the line behind it" in text, text[-2000:]
    assert settle_threads(before) == [] and q.IsLcFailureFree() is True


def log_to_a_full_disk(via, path="/dev/full", n=300):
    """A log file that cannot be written (a full device): one report, on the console, then the
    file sink is disabled; the application goes on, the summary counts what was dropped."""
    import quarvex as q

    q.RtePolicyConfigure([q.ERtePolicyID.eEnableLogRDFileSink], fwrdFileSinkPath_=path)
    before = thread_set()
    assert q.StartQvxFW(["--log_level", "info", "--fw_log_level", "info"]) is True  # the summary is printed
    for i in range(n):
        q.LogInfo(f"line {i}")
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before) == []


def gateway_requests(via):
    """Every request before the start answers without crashing; then start, availability, a
    second start refused with UE_00001, two tasks talking, stop and join, all as API requests."""
    from quarvex import _EApiRequestID

    fw = Fw("gateway")
    before = thread_set()
    got = reports()
    skip = {"eStartQvxFW", "eJoinQvxFW", "eCreatePA", "eCreateRCTA", "eSetCurTaskFatalError",
            "eSetCurTaskFatalErrorEC", "eLogFatal", "eLogFatalEC"}
    for rid in _EApiRequestID:
        if rid.name not in skip:
            fw.api.request(rid.name)
    assert fw.available() is False and fw.join() is False and fw.stop() is False
    del got[:]
    assert fw.start() is True
    assert fw.available() is True
    assert fw.start() is False
    assert "UE_00001" in codes_of(got), codes_of(got)
    run_pair(fw, 100)
    assert fw.stop() is True
    check_clean_end(fw, before, fw.join(), first_run=False)


def sends_while_joining(via, n_tasks=3):
    """Application tasks keep sending messages to each other (each send asks the API access
    point, whose access lock is the lifecycle manager's API lock) while the main thread joins the
    framework; another thread stops it once the tasks have sent during the join; the join ends
    and the framework ends cleanly."""
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcchief import _LcManager
    from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
    from redovurava._qrte._rfwg.gwimplae import _XTask, _XTaskConfig

    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    lcm = _LcManager._LcManager__sgltn
    assert AP._CoreApiConnectorAP__theCAL is lcm._CoreApiConnector__l is not None
    joining, enough, errors = threading.Event(), threading.Event(), []

    class Sender(_XTask):
        def __init__(self):
            cfg = _XTaskConfig()
            cfg.runPhaseFrequencyMS, cfg.isExternalQueueEnabled = 2, True
            super().__init__(cfg)
            self.peer, self.running, self.sent_joining, self.got = None, threading.Event(), 0, 0

        def RunXTask(self):
            self.running.set()
            try:
                for _ in range(3):
                    self.SendMessage(self.peer, fwkit.LABEL, msgPayload_={"n": 1})
                    if joining.is_set():
                        self.sent_joining += 1
                if all(t.sent_joining >= 20 for t in tasks):
                    enough.set()
            except BaseException as e:  # the finding goes to the scenario
                errors.append(repr(e))
            return True

        def ProcessExternalMessage(self, xmsg_, *callback_):
            self.got += 1
            return True

    tasks = [Sender() for _ in range(n_tasks)]
    for i, t in enumerate(tasks):
        t.peer = tasks[(i + 1) % n_tasks]
    for t in tasks:
        assert t.Start() is True and t.running.wait(10), "a sending task does not run"

    def stopper():
        if enough.wait(30):
            fw.stop()

    th = threading.Thread(target=stopper, name="Stopper")
    th.start()
    joining.set()
    joined = fw.join()
    th.join(10)
    assert enough.is_set(), [t.sent_joining for t in tasks]
    assert errors == [], errors
    assert all(t.got > 0 for t in tasks), [t.got for t in tasks]
    check_clean_end(fw, before, joined)


def first_sends_at_once(via, n_tasks=8):
    """Application tasks of a fresh process make their first sends at the same moment, with the
    GIL handed over as often as the host allows: the values the send path makes at its first use
    are made once, and no send fails."""
    from redovurava._qrte._rfwg.gwimplae import _XTask, _XTaskConfig

    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    gate, errors, sent = threading.Barrier(n_tasks), [], threading.Semaphore(0)

    class Sender(_XTask):
        def __init__(self):
            cfg = _XTaskConfig()
            cfg.isExternalQueueEnabled = True
            super().__init__(cfg)
            self.peer = None

        def RunXTask(self):
            try:
                gate.wait(10)
                self.SendMessage(self.peer, fwkit.LABEL, msgPayload_={"n": 1})
            except BaseException as e:  # the finding goes to the scenario
                errors.append(repr(e))
            sent.release()
            return False

        def ProcessExternalMessage(self, xmsg_, *callback_):
            return True

    tasks = [Sender() for _ in range(n_tasks)]
    for i, t in enumerate(tasks):
        t.peer = tasks[(i + 1) % n_tasks]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for t in tasks:
            assert t.Start() is True
        assert all(sent.acquire(timeout=30) for _ in tasks), "a sending task did not send"
    finally:
        sys.setswitchinterval(interval)
    assert errors == [], errors
    fw.stop()
    check_clean_end(fw, before, fw.join())


# ---------------------------------------------------------------------------------------------
# Child processes: the process agent on a running framework under one start method, while
# another thread of the parent logs.


def _tokens_left():
    return [n for n in os.listdir("/dev/shm") if n.startswith("qrtet_%d_" % os.getpid())]


def _reap(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except (ProcessLookupError, TypeError):
        pass


def child_processes(via, method):
    """Children that return data, raise, call sys.exit, are terminated or detached, then a stop
    of the framework with a child running; no token is left and the framework stops cleanly."""
    import multiprocessing

    multiprocessing.set_start_method(method)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fwmp"))
    import xprockit as K
    from redovurava._qrte._duv.fwssys.fwcore.logging import logfront
    from redovurava._qrte._duv.fwssys.fwmp.api.xprocenvoy import _XProcessAgent

    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    stop_logging = threading.Event()

    def log_meanwhile():
        i = 0
        while not stop_logging.is_set():
            logfront._LogInfo(f"parent line {i}")
            i += 1
            stop_logging.wait(0.002)

    logger = threading.Thread(target=log_meanwhile, name="ParentLogger")
    logger.start()
    try:
        rows = {}
        for name, target, args in [("data", K.give, ({"k": 7},)), ("raise", K.raise_value_error, ()),
                                   ("exit", K.raise_exit, (3,))]:
            a = _XProcessAgent(target)
            assert a._isAttachedToFW, f"{name}: agent not created"
            assert a._Start(*args) is True, name
            assert a._Join(30.0) is True, name
            rows[name] = (a._isDone, a._isFailed, a._xprocessExitCode, a._xprocessSuppliedData,
                          type(a._xprocessException).__name__)
        assert rows == {"data": (True, False, 0, {"k": 7}, "NoneType"),
                        "raise": (False, True, 55, None, "_PTException"),
                        "exit": (False, True, 54, None, "_PTException")}, rows

        a = _XProcessAgent(K.sleep_long)
        assert a._Start() is True and a._Join(200) is False and a._isRunning
        assert a._Terminate() is True
        # ended by command: 50 while the child is still ending at the look, -15 once it ended
        assert (a._isTerminatedByCmd, a._xprocessExitCode in (50, -15), a._Join(1.0)) == (True, True, True), \
            (a._isTerminatedByCmd, a._xprocessExitCode)

        a = _XProcessAgent(K.sleep_long)
        assert a._Start() is True
        pid = a._xprocessPID
        a._DetachFromFW()
        assert (a._isAttachedToFW, a._isTerminated, a._xprocessExitCode, a._Join(1.0)) == (False, True, 51, False)
        _reap(pid)

        running = _XProcessAgent(K.sleep_long)
        assert running._Start() is True
        pid = running._xprocessPID
    finally:
        stop_logging.set()
        logger.join(10)
    assert fw.stop() is True
    joined = fw.join()
    assert running._isAttachedToFW is False, "the stop left the running child attached"
    print(f"running child at the stop: {running._ToString()}", flush=True)
    _reap(pid)
    check_clean_end(fw, before, joined)
    assert _tokens_left() == [], _tokens_left()


# ---------------------------------------------------------------------------------------------


def main(argv):
    name, via = argv[1], argv[2]
    kwargs = json.loads(argv[3]) if len(argv) > 3 else {}
    try:
        scenario = globals().get(name)
        if scenario is None:  # the application-task, public-call and rc-task scenarios live in their own modules
            import appscen
            import delivscen
            import mistakescen
            import qvxscen
            import rcscen

            scenario = (getattr(appscen, name, None) or getattr(qvxscen, name, None) or getattr(delivscen, name, None)
                        or getattr(rcscen, name, None) or getattr(mistakescen, name))
        scenario(via, **kwargs)
    except NotImplementedError as e:
        print(f"SKIP: {e}", flush=True)
        return 3
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        return 1
    print("=== scenario passed", flush=True)
    return 0


if __name__ == "__main__":
    rc = main(sys.argv)
    sys.stdout.flush()
    if rc:
        os._exit(rc)  # a failed scenario may have left threads that would keep the process
    sys.exit(0)
