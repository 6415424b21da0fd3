"""End-to-end scenarios of an application's mistakes through the public package alone, run in a
fresh child process by test_e2e_user_mistakes.py through scenarios.py: bad and sub-second time
limits of the joins, children that cannot be started, texts that no encoding can write, a run-phase
frequency no task can keep, a value the task configuration refuses, True and False as times, ids that name nothing, labels
that are no ids, Ctrl-C during the first public call, and LogFault with odd exceptions or outside
a run. A mistake gets a user error (never a fatal one) and the call's neutral answer; the lifecycle
stays free of failures unless the application asked for a fatal error itself; the framework joins."""
import math
import os
import pickle
import signal
import sys
import threading
import time

from fwkit import settle_threads, thread_set


def reports():
    from rvtest import report_tap

    return report_tap.start()


def codes_of(records):
    from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    return [(_EFwErrorCode(c) if not isinstance(c, _EFwErrorCode) else c).name
            for _, c, *_ in records if c is not None]


def fatal_reports(records):
    return [r[:3] for r in records if r[0].startswith(("FTL", "XFTL")) or r[3] == 1]


def _tokens_left():
    return [n for n in os.listdir("/dev/shm") if n.startswith("qrtet_%d_" % os.getpid())]


def _clean_end(q, before, error_free=True):
    assert q.StopQvxFW() is True
    assert q.JoinQvxFW() is error_free
    assert settle_threads(before) == []
    assert _tokens_left() == []


def _blocked_task(q, release):
    """A started task whose one run cycle waits (bounded) until `release` is set."""

    class Blocked(q.XTask):
        def __init__(self):
            super().__init__(q.XTaskConfig())

        def RunXTask(self):
            release.wait(30)
            return q.EExecutionCmdID.STOP

    t = Blocked()
    assert t.Start() is True
    return t


# (limit, the code of the process joins, the code of XTask.Join, which reports a negative limit
# and one of a bad type with codes of its own)
BAD_LIMITS = [(math.nan, "UE_00030", "UE_00030"), (math.inf, "UE_00030", "UE_00030"),
              (-math.inf, "UE_00030", "UE_00016"), (-1, "UE_00031", "UE_00016"), (-0.5, "UE_00031", "UE_00016"),
              ("100", "UE_00030", "UE_00015"), ([1], "UE_00030", "UE_00015"), (True, "UE_00030", "UE_00015"),
              (False, "UE_00030", "UE_00015")]


def join_limits(via):
    """Bad limits are refused at once with a user error and the neutral answer; sub-second limits
    bound the wait (a join that times out answers false); a task that ends is joined; ids that
    name nothing are not counted as joined; a bad process id is refused."""
    import quarvex as q

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    release = threading.Event()
    t = _blocked_task(q, release)
    for limit, code, task_code in BAD_LIMITS:
        got.clear()
        t0 = time.monotonic()
        assert t.Join(limit) is False and codes_of(got) == [task_code], (limit, got)
        out = ["old"]
        assert q.JoinTasks(None, limit, unjoinedList=out) == 0 and out == [], (limit, got)
        assert q.JoinProcesses(None, limit) == 0
        assert codes_of(got)[1:] == [code, code], (limit, got)
        assert time.monotonic() - t0 < 2.0, limit
    for limit in (0.3, 0.0001, 150):
        got.clear()
        t0 = time.monotonic()
        assert t.Join(limit) is False, limit
        waited = time.monotonic() - t0
        assert waited >= min(limit if isinstance(limit, float) else limit / 1000, 0.3) * 0.9 and waited < 5, waited
        out = []
        assert q.JoinTasks([t.taskUID], limit, unjoinedList=out) == 0 and out == [t.taskUID], (limit, out)
        assert q.JoinTasks(None, 0.2, unjoinedList=out) == 0 and out == [t.taskUID]
        assert fatal_reports(got) == [], got
    assert t.isRunning and q.IsLcFailureFree() is True
    release.set()
    assert t.Join(10.0) is True and not t.isRunning
    # an ended task's join answers at once, but a bad limit is refused as for a running task
    for limit, _, task_code in BAD_LIMITS:
        got.clear()
        assert t.Join(limit) is False and codes_of(got) == [task_code], (limit, got)
    got.clear()
    assert q.JoinTasks([t.taskUID, 999999], 0.2) == 0  # ended before: nothing left to join
    assert q.JoinProcesses([12345], 0.2) == 0
    assert q.TerminateProcesses(["x"]) == -1 and codes_of(got) == ["UE_00256"], got
    assert q.IsLcFailureFree() is True and fatal_reports(got) == []
    _clean_end(q, before)


def process_join_limits(via, method):
    """XProcess.Join under one start method: a bad limit is refused with a user error; a
    sub-second limit ends the wait on a running child with false; the child is terminated."""
    import multiprocessing

    import quarvex as q

    multiprocessing.set_start_method(method)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fwmp"))
    import xprockit as K

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    p = q.XProcess(K.sleep_long)
    assert p.Start() is True
    for limit, code, _ in BAD_LIMITS:
        got.clear()
        assert p.Join(limit) is False and codes_of(got) == [code], (limit, got)
    for limit in (0.3, 0.001):
        t0 = time.monotonic()
        assert p.Join(limit) is False and p.isRunning, limit
        assert time.monotonic() - t0 < 5
    assert p.Terminate() is True and p.Join(10.0) is True
    # an ended child's join answers at once, but a bad limit is refused as for a running one
    for limit, code, _ in BAD_LIMITS:
        got.clear()
        assert p.Join(limit) is False and codes_of(got) == [code], (limit, got)
    got.clear()
    assert p.Join(0.001) is True and p.Join() is True and codes_of(got) == []
    assert q.IsLcFailureFree() is True and fatal_reports(got) == [], got
    _clean_end(q, before)
    assert multiprocessing.active_children() == []


def process_start_refused(via, method):
    """Children that the start method cannot start (spawn and forkserver pickle the target and
    its arguments): Start answers false with one user error naming the cause and leaves no block
    and no child behind; the process stays unstarted (a join joins nothing, a second start is
    refused); the next child starts."""
    import multiprocessing

    import quarvex as q

    multiprocessing.set_start_method(method)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fwmp"))
    import xprockit as K

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    # the host's own words for the local function (they differ by version)
    local = lambda: 1  # noqa: E731
    try:
        pickle.dumps(local)
    except Exception as e:
        local_cause = str(e)
    for target, args, cause in ((local, (), local_cause),
                                (K.give, (threading.Lock(),), "cannot pickle '_thread.lock'")):
        got.clear()
        p = q.XProcess(target)
        assert p.Start(*args) is False
        assert codes_of(got) == ["UE_00273"] and cause in got[0][2], got
        assert _tokens_left() == [] and multiprocessing.active_children() == []
        assert (p.isStarted, p.isAttachedToFW, p.xprocessExitCode) == (False, False, None)
        assert (p.Join(1.0), p.Start(*args)) == (False, False)
    p = q.XProcess(K.give)
    assert p.Start(7) is True and p.Join(30.0) is True and p.xprocessSuppliedData == 7
    assert q.IsLcFailureFree() is True and fatal_reports(got) == [], got
    _clean_end(q, before)


SURROGATE = "a\ud800b\udfff"
ESCAPED = "a\\ud800b\\udfff"


def texts_no_encoding_writes(via, fatal_call, path):
    """Texts with lone surrogates: before the start (the vanilla lines) and on a running framework
    the logging calls take them and their lines carry them escaped, on the console and in the
    file sink, and the lines behind them follow; the engine's own reports of such values print; a
    fatal error with such a text (the application's own request) fails the lifecycle as any fatal
    error does, and the join still returns."""
    import quarvex as q

    got = reports()
    q.LogInfo(SURROGATE)
    q.LogError("before " + SURROGATE)
    q.RtePolicyConfigure(q.ERtePolicyID.eEnableLogRDFileSink, fwrdFileSinkPath_=path)
    before = thread_set()
    assert q.StartQvxFW() is True
    q.LogInfo(SURROGATE)
    q.LogWarning(SURROGATE)
    q.LogError(SURROGATE)
    q.LogInfo("the line behind them")
    assert q.BroadcastMessage(SURROGATE) == 0 and q.SendMessage(SURROGATE, SURROGATE) == 0
    assert q.IsTaskRunning(SURROGATE) is False
    assert "UE_00273" not in codes_of(got), got
    assert q.IsLcFailureFree() is True
    try:
        getattr(q, fatal_call)(SURROGATE)
    except q.ITaskException:  # the fatal entry's exception, when the call raises it
        pass
    assert q.IsLcFailureFree() is False and ESCAPED in str(q.GetLcFailure())
    assert q.StopQvxFW() is True and q.JoinQvxFW() is False
    assert settle_threads(before) == []
    assert "UE_00273" not in codes_of(got), got
    with open(path, encoding="utf-8") as f:
        written = f.read()
    assert written.count(ESCAPED) >= 4 and "the line behind them" in written, written[-3000:]
    sys.stdout.flush()


def rc_task_frequency_refused(via):
    """A run-phase frequency longer than the longest wait is the configuration's refusal (a user
    error): the rc task is not attached and the lifecycle stays free of failures."""
    import quarvex as q

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True

    class Rc(q.IRCTask):
        pass

    def run(*_):
        return q.EExecutionCmdID.STOP

    agent = q.CreateRCTA(False, Rc(), None, run, None, None, None, None, None, False, False, False, False, 10 ** 30)
    assert agent is not None and agent.isAttachedToFW is False
    assert "UE_00182" in codes_of(got) and fatal_reports(got) == [], got
    ok = q.CreateRCTA(False, Rc(), None, run, None, None, None, None, None, False, False, False, False, 20)
    assert ok.isAttachedToFW is True
    assert q.IsLcFailureFree() is True
    _clean_end(q, before)


# (setting, a value the configuration refuses, its code, how the setting reads afterwards, a good value)
REFUSED_SETTINGS = [("runPhaseFrequencyMS", -1, "UE_00182", -1, 20),
                    ("runPhaseMaxProcessingTimeMS", 0, "UE_00184", None, 40),
                    ("aliasName", "", "UE_00267", None, "worker")]


def config_value_refused(via):
    """A value the task configuration refuses is a user error that makes the whole configuration
    invalid for good, as its help says: a later good value is ignored without a report, and a task
    made with it is refused and never starts; a new configuration with the good value runs."""
    import quarvex as q

    doc = q.XTaskConfig.__doc__
    assert "invalid for good" in doc and "as it was" not in doc, doc
    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    ran = []

    class Once(q.XTask):
        def RunXTask(self):
            ran.append(self.aliasName)
            return q.EExecutionCmdID.STOP

    for name, bad, code, cleared, good in REFUSED_SETTINGS:
        got.clear()
        cfg = q.XTaskConfig()
        cfg.isSetupPhaseEnabled = True
        setattr(cfg, name, bad)
        assert codes_of(got) == [code], (name, got)
        setattr(cfg, name, good)
        assert codes_of(got) == [code], (name, got)
        assert (cfg.isValid, getattr(cfg, name), cfg.isSetupPhaseEnabled) == (False, cleared, False), name
        t = Once(cfg)
        assert codes_of(got)[1:] == ["UE_00165"] and t.Start() is False and not t.isStarted, (name, got)
        fresh = q.XTaskConfig()
        setattr(fresh, name, good)
        assert fresh.isValid and getattr(fresh, name) == good
        ok = Once(fresh)
        assert ok.Start() is True and ok.Join(10.0) is True and len(ran) == 1, (name, ran)
        ran.clear()
    assert q.IsLcFailureFree() is True and fatal_reports(got) == [], got
    _clean_end(q, before)


def _longest_wait_ms():
    return int(threading.TIMEOUT_MAX * 1000)


# (a time setting of the task configuration, its code for a value beyond the longest wait)
TIME_SETTINGS = [("runPhaseFrequencyMS", "UE_00182"), ("runPhaseMaxProcessingTimeMS", "UE_00184")]
# values beyond the longest wait: integers of milliseconds, a float of seconds
TOO_LONG = [10 ** 13, 2 ** 63, 2 ** 70, _longest_wait_ms() + 1, threading.TIMEOUT_MAX * 10.0]


def time_settings_beyond_the_longest_wait(via):
    """A time setting longer than the longest wait is the configuration's refusal (a user error
    naming the bound; the configuration invalid), never a fatal error at the task's start; the
    longest wait itself, as milliseconds or as a float of seconds, is kept and the task runs."""
    import quarvex as q

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    bound = _longest_wait_ms()
    ran = []

    class Once(q.XTask):
        def RunXTask(self):
            ran.append(self.taskUID)
            return q.EExecutionCmdID.STOP

    for name, code in TIME_SETTINGS:
        for value in TOO_LONG:
            got.clear()
            cfg = q.XTaskConfig()
            setattr(cfg, name, value)
            assert codes_of(got) == [code] and str(bound) in got[0][2], (name, value, got)
            assert cfg.isValid is False, (name, value)
            assert Once(cfg).Start() is False, (name, value)
        for value in (bound, threading.TIMEOUT_MAX):
            got.clear()
            cfg = q.XTaskConfig()
            setattr(cfg, name, value)
            assert codes_of(got) == [] and cfg.isValid and getattr(cfg, name) == bound, (name, value, got)
            t = Once(cfg)
            assert t.Start() is True and t.Join(20.0) is True and t.isDone, (name, value, got)
    assert len(ran) == 2 * len(TIME_SETTINGS)
    assert q.IsLcFailureFree() is True and fatal_reports(got) == [], got
    _clean_end(q, before)


def sleep_beyond_the_longest_wait(via):
    """A SelfCheckSleep longer than the longest wait is refused at once with a user error naming the
    bound and answers false; the task goes on and a later short sleep works."""
    import quarvex as q

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    answers = []

    class Sleeper(q.XTask):
        def __init__(self):
            super().__init__(q.XTaskConfig())

        def RunXTask(self):
            for value in TOO_LONG:
                t0 = time.monotonic()
                answers.append((value, self.SelfCheckSleep(value), time.monotonic() - t0 < 5))
            answers.append(("short", self.SelfCheckSleep(0.01), True))
            return q.EExecutionCmdID.STOP

    t = Sleeper()
    assert t.Start() is True and t.Join(30.0) is True and t.isDone
    assert answers == [(v, False, True) for v in TOO_LONG] + [("short", True, True)], answers
    refused = [r for r in got if codes_of([r]) == ["UE_00257"]]
    assert len(refused) == len(TOO_LONG), got
    assert all(str(_longest_wait_ms()) in r[2] for r in refused), refused
    assert q.IsLcFailureFree() is True and fatal_reports(got) == [], got
    _clean_end(q, before)


# (where a time is taken, the code of its refusal of a bool)
BOOL_TIMES = [("runPhaseFrequencyMS", "UE_00181"), ("runPhaseMaxProcessingTimeMS", "UE_00183"),
              ("SelfCheckSleep", "UE_00257")]


def bools_are_no_times(via):
    """True and False are refused wherever a time is taken, as the joins refuse them: a time
    setting of the task configuration (a user error naming the type; the configuration invalid,
    a task made with it does not start) and SelfCheckSleep (a user error naming the type, false
    at once without a sleep); the task goes on and the lifecycle stays free of failures."""
    import quarvex as q

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    answers = {}

    class Sleeper(q.XTask):
        def RunXTask(self):
            for value in (True, False):
                got.clear()
                answers[value] = (self.SelfCheckSleep(value), codes_of(got), [r[2] for r in got])
            answers["short"] = self.SelfCheckSleep(0.01)
            return q.EExecutionCmdID.STOP

    for name, code in BOOL_TIMES:
        if name == "SelfCheckSleep":
            t = Sleeper(q.XTaskConfig())
            assert t.Start() is True and t.Join(30.0) is True and t.isDone
            for value in (True, False):
                answer, codes, texts = answers[value]
                assert (answer, codes) == (False, [code]) and texts[0].endswith("bool."), (value, answers)
            assert answers["short"] is True, answers
            continue
        for value in (True, False):
            got.clear()
            cfg = q.XTaskConfig()
            setattr(cfg, name, value)
            assert codes_of(got) == [code] and "bool" in got[0][2], (name, value, got)
            assert cfg.isValid is False and getattr(cfg, name) in (-1, None), (name, value)
            assert Sleeper(cfg).Start() is False, (name, value)
    assert q.IsLcFailureFree() is True and fatal_reports(got) == [], got
    _clean_end(q, before)


def labels_that_are_no_ids(via):
    """A task sends to a second task: a label too large for the header's ids and a truth value
    are refused (a user error, 0); a plain label is sent."""
    import quarvex as q

    got = reports()
    before = thread_set()
    assert q.StartQvxFW() is True
    answers, received, done = [], [], threading.Event()

    class Receiver(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueEnabled = True
            cfg.runPhaseFrequencyMS = 20
            super().__init__(cfg)

        def RunXTask(self):
            return q.EExecutionCmdID.CONTINUE if not done.is_set() else q.EExecutionCmdID.STOP

        def ProcessExternalMessage(self, msg):
            received.append(msg.msgHeader.msgLabel)
            done.set()
            return q.EExecutionCmdID.CONTINUE

    rx = Receiver()
    assert rx.Start() is True

    class Sender(q.XTask):
        def __init__(self):
            super().__init__(q.XTaskConfig())

        def RunXTask(self):
            for label in (10 ** 400, 2 ** 64, True):
                answers.append(q.SendMessage(rx.taskUID, label))
            answers.append(q.SendMessage(rx.taskUID, 7))
            return q.EExecutionCmdID.STOP

    tx = Sender()
    assert tx.Start() is True and tx.Join(10.0) is True
    assert done.wait(10) and rx.Join(10.0) is True
    assert answers[:3] == [0, 0, 0] and answers[3] > 0, answers
    assert received == [7]
    assert codes_of(got).count("UE_00208") == 3 and fatal_reports(got) == [], got
    _clean_end(q, before)


def first_call_interrupted(via, at):
    """SIGINT while the first public call binds the engine (at the `at`-th import of an engine
    module): the KeyboardInterrupt reaches the caller, nothing is reported, and the retry and
    every later call work."""
    import quarvex as q

    got = reports()
    seen = [0]

    def hook(event, args):
        if event == "import" and args[0].startswith("redovurava"):
            seen[0] += 1
            if seen[0] == at:
                os.kill(os.getpid(), signal.SIGINT)

    sys.addaudithook(hook)
    try:
        q.IsFwAvailable()
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    assert seen[0] >= at, f"the first call imported only {seen[0]} modules"
    assert interrupted, "the interrupt did not reach the caller"
    assert codes_of(got) == [], got
    before = thread_set()
    assert q.IsFwAvailable() is False
    assert q.StartQvxFW() is True and q.IsFwAvailable() is True
    _clean_end(q, before)
    assert codes_of(got) == [], got


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def _caught(xcp):
    try:
        raise xcp
    except Exception as e:
        return e


def fault_odd_arguments(via, xcp):
    """LogFault outside a run (before the start, after the join) prints the application's message
    with the exception; in a task, an exception argument of none or one whose text cannot be
    formed still logs the message as the task's fatal error and fails the task, as any LogFault
    does, without an internal error or a refusal."""
    import quarvex as q

    got = reports()
    odd = {"none": None, "unprintable": _caught(UnprintableError())}[xcp]
    q.LogFault("fault before the start", _caught(ValueError("early boom")))
    q.LogFault("odd fault before the start", odd)
    before = thread_set()
    assert q.StartQvxFW() is True
    done = threading.Event()

    class Faulty(q.XTask):
        def RunXTask(self):
            try:
                q.LogFault("odd fault in the task", odd)
            finally:
                done.set()
            return q.EExecutionCmdID.STOP

    t = Faulty()
    assert t.Start() is True
    assert done.wait(20) and t.Join(20.0) is True
    assert t.isFailed is True and q.IsLcFailureFree() is False
    assert "odd fault in the task" in str(q.GetLcFailure())
    assert q.StopQvxFW() is True and q.JoinQvxFW() is False
    assert settle_threads(before) == []
    q.LogFault("fault after the join", _caught(KeyError("late boom")))
    # neither the entry's refusal nor the refusal of the call's arguments
    assert not {"VFE_00432", "UE_00273"} & set(codes_of(got)), got
    faults = [r[2] for r in got if r[0] == "XFTL_SOX"]
    assert faults[:2] == ["fault before the start", "odd fault before the start"], got
    assert faults[-1] == "fault after the join", got
    sys.stdout.flush()


def refused_start_leaves_the_configuration_open(via, path):
    """A start refused for its options runs nothing of the start: the runtime configuration stays
    open, so a policy asked afterwards (a file sink) is taken, and the next start runs with it."""
    import quarvex as q

    got = reports()
    assert q.StartQvxFW(["--bogus"]) is False
    cfg = q.RtePolicyConfigure(q.ERtePolicyID.eEnableLogRDFileSink, fwrdFileSinkPath_=path)
    assert cfg.isValid is True and cfg.isLogRDFileSinkEnabled is True
    before = thread_set()
    assert q.StartQvxFW() is True
    q.LogInfo("a line for the file")
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before) == []
    with open(path, encoding="utf-8") as f:
        assert "a line for the file" in f.read()
    assert codes_of(got) == ["UE_00191"], got
    sys.stdout.flush()
