"""The public calls of `quarvex` with their defaults and each form of their arguments, on objects in
each state, one application per run: `python3 callscen.py GROUP [DIR]` runs the rows of GROUP (a
key of GROUPS) and prints one JSON line per row: {"row": label, "answer": the call's answer}.
An answer that JSON cannot carry is shown as the name of its type ("<XPayload>"), an exception the
call raised as "raised TypeName". The framework's states: before the start, running, after the
join, a second run; a task's and a child's: not started, running, ended, detached. A group ends
with the line "END" once its application has finished."""
import json
import os
import sys
import threading

import quarvex as q

import lctargets
from fwkit import wait_for

X = q.EExecutionCmdID
LIMIT = 30.0  # seconds; a wait that reaches it is a fault the row shows
RX_LABELS = {1, 2, 3, 4, 5, 7, 8}  # what the task's own sends and broadcasts of in_task_rows label


def plain(value):
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return f"<{type(value).__name__}>"


def row(label, fn, *args, **kwargs):
    try:
        got = plain(fn(*args, **kwargs))
    except BaseException as e:  # a row shows it; the application goes on
        got = f"raised {type(e).__name__}"
    print(json.dumps({"row": label, "answer": got}), flush=True)
    return got


def rows(prefix, table):
    for label, fn in table:
        row(f"{prefix}: {label}", fn)


def kind(value):
    """The type's name of an answer whose value differs from one machine to the next."""
    return type(value).__name__


# --- tasks --------------------------------------------------------------------------------------

class Cycling(q.XTask):
    """Cycles every 10 ms until stopped, takes external messages (counted in `got`)."""

    def __init__(self, alias=None):
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS, cfg.isExternalQueueEnabled = 10, True
        if alias:
            cfg.aliasName = alias
        super().__init__(cfg)
        self.got, self.cycled, self.received = [], threading.Event(), threading.Event()

    def RunXTask(self):
        self.cycled.set()
        return X.CONTINUE

    def ProcessExternalMessage(self, xmsg_):
        self.got.append(xmsg_.msgHeader.msgLabel)
        if set(self.got) >= RX_LABELS:
            self.received.set()
        return X.CONTINUE


class Once(q.XTask):
    """Runs its run phase once with the arguments of Start() and records them."""

    def RunXTask(self, *args, **kwargs):
        self.args = [list(args), kwargs]
        return X.STOP


class Inside(q.XTask):
    """Makes the rows of `calls` from its own run phase (the calls of the running task itself)."""

    def __init__(self, calls, cfg=None):
        super().__init__(cfg)
        self.calls, self.done = calls, threading.Event()

    def RunXTask(self):
        try:
            self.calls(self)
        finally:
            self.done.set()
        return X.STOP


def ended(t):
    assert t.Start() is True and t.Join(LIMIT) is True and t.isDone
    return t


def task_states(t):
    return [t.isAttachedToFW, t.isDetachedFromFW, t.isStarted, t.isPendingRun, t.isRunning, t.isDone,
            t.isCanceled, t.isFailed, t.isTerminated, t.isStopping, t.isCanceling, t.isAborting]


def error_of(e):
    return None if e is None else [e.message, e.errorCode, e.isFatalError, kind(e.uniqueID)]


def task_rows(state, t, rx):
    """The calls of another thread on a task in `state` (the main thread here); `rx` a task that
    runs and takes messages."""
    rows(f"task {state}", [
        # a detached task keeps the state it had when it was detached (its stop was asked then)
        ("states", lambda: task_states(t) if state != "detached" else [t.isAttachedToFW, t.isDetachedFromFW, t.isRunning]),
        ("taskUID", lambda: kind(t.taskUID)),
        ("IsTaskRunning(taskUID)", lambda: q.IsTaskRunning(t.taskUID) if t.taskUID else "no uid"),
        ("taskName, aliasName", lambda: [kind(t.taskName), t.aliasName]),
        ("taskCompoundUID", lambda: kind(t.taskCompoundUID)),
        ("currentRunPhaseIterationNo", lambda: kind(t.currentRunPhaseIterationNo)),
        ("isErrorFree, isFatalErrorFree, currentError", lambda: [t.isErrorFree, t.isFatalErrorFree, t.currentError]),
        ("isMainTask, isSyncTask", lambda: [t.isMainTask, t.isSyncTask]),
        ("taskConfig.aliasName", lambda: t.taskConfig.aliasName),
        ("ToString()", lambda: kind(t.ToString())),
        ("SendMessage(rx, 1) from the main thread", lambda: t.SendMessage(rx, 1)),
        ("BroadcastMessage(1) from the main thread", lambda: t.BroadcastMessage(1)),
        ("SendMessage(task) from the main thread", lambda: q.SendMessage(t.taskUID or 0, 1)),
        ("TriggerExternalQueueProcessing()", t.TriggerExternalQueueProcessing),
        ("SelfCheck()", t.SelfCheck),
        ("ClearCurrentError() from the main thread", t.ClearCurrentError),
        ("SetTaskOwnedData(v); GetTaskOwnedData()", lambda: [t.SetTaskOwnedData({"k": state}), t.GetTaskOwnedData()]),
        ("JoinTasks([uid], 0.05)", lambda: q.JoinTasks([t.taskUID], 0.05) if t.taskUID else "no uid"),
    ])


def in_task_rows(t):
    """A running task's calls from its own thread."""
    rx = t.rx
    rows("in a task", [
        ("GetCTask()", q.GetCTask),
        ("IsCurTaskErrorFree(), IsCurTaskFatalErrorFree()", lambda: [q.IsCurTaskErrorFree(), q.IsCurTaskFatalErrorFree()]),
        ("GetCurTaskError() with no error", q.GetCurTaskError),
        ("ClearCurTaskError() with no error", q.ClearCurTaskError),
        ("SetCurTaskError(msg)", lambda: [q.SetCurTaskError("e1"), error_of(q.GetCurTaskError()), q.IsCurTaskErrorFree()]),
        ("ClearCurTaskError() after an error", lambda: [q.ClearCurTaskError(), q.GetCurTaskError(), q.IsCurTaskErrorFree()]),
        ("SetCurTaskErrorEC(msg, code)", lambda: [q.SetCurTaskErrorEC("e2", 7), error_of(q.GetCurTaskError())]),
        ("ClearCurrentError() of itself", lambda: [t.ClearCurrentError(), t.currentError]),
        ("SetError(msg) of itself", lambda: [t.SetError("e3"), error_of(t.currentError), t.ClearCurrentError()]),
        ("SetErrorEC(msg, code) of itself", lambda: [t.SetErrorEC("e4", 8), error_of(t.currentError), t.ClearCurrentError()]),
        ("LogError(msg): the task's error", lambda: [q.LogError("e5"), error_of(q.GetCurTaskError()), q.ClearCurTaskError()]),
        ("LogErrorEC(msg, code)", lambda: [q.LogErrorEC("e6", 9), error_of(q.GetCurTaskError()), q.ClearCurTaskError()]),
        ("LogErrorEC(msg) without a code", lambda: [q.LogErrorEC("e7"), error_of(q.GetCurTaskError()), q.ClearCurTaskError()]),
        ("LogTrace, LogDebug, LogInfo, LogWarning",
         lambda: [q.LogTrace("t"), q.LogDebug("d"), q.LogInfo("i"), q.LogWarning("w"), q.IsCurTaskErrorFree()]),
        ("isFirstRunPhaseIteration, currentRunPhaseIterationNo", lambda: [t.isFirstRunPhaseIteration, t.currentRunPhaseIterationNo]),
        ("isRunning, isStarted, isDone", lambda: [t.isRunning, t.isStarted, t.isDone]),
        ("SelfCheck()", t.SelfCheck),
        ("SelfCheckSleep(0.01), SelfCheckSleep(5)", lambda: [t.SelfCheckSleep(0.01), t.SelfCheckSleep(5)]),
        ("Join() of itself", lambda: t.Join(0.05)),
        ("Start() of itself", t.Start),
        ("SendMessage(rx.taskUID, 1)", lambda: q.SendMessage(rx.taskUID, 1) > 0),
        ("SendMessage(rx.taskUID, 2, 3, payload_=dict)", lambda: q.SendMessage(rx.taskUID, 2, 3, payload_={"a": 1}) > 0),
        ("SendMessage(rx.taskUID, 3, payload_=CreatePayload)",
         lambda: q.SendMessage(rx.taskUID, 3, payload_=q.CreatePayload({"a": 1})) > 0),
        ("t.SendMessage(rx, 4) (the receiver as a task)", lambda: t.SendMessage(rx, 4) > 0),
        ("t.SendMessage(rx.taskUID, 5, 6)", lambda: t.SendMessage(rx.taskUID, 5, 6) > 0),
        ("SendMessage(no such id, 1)", lambda: q.SendMessage(999999999, 1)),
        ("SendMessage(rx.taskUID, True)", lambda: q.SendMessage(rx.taskUID, True)),
        ("BroadcastMessage(7)", lambda: q.BroadcastMessage(7) > 0),
        ("t.BroadcastMessage(8, 9)", lambda: t.BroadcastMessage(8, 9) > 0),
        ("TriggerExternalQueueProcessing() without an external queue", t.TriggerExternalQueueProcessing),
    ])


def run_phase_args():
    t = Once()
    assert t.Start(1, "two", k=3) is True and t.Join(LIMIT) is True
    return t.args


class Main(q.XMainTask):
    def RunXTask(self):
        self.on = [threading.current_thread() is threading.main_thread(), self.isRunning, self.isMainTask]
        return X.STOP


class Rc(q.IRCTask):
    pass


def rc_task():
    """A callback-driven task: its run callback gets the rc task object, which GetCTask() answers."""
    seen = []

    def run(rct_):
        seen.append([rct_ is rc, q.GetCTask() is rc])
        return X.STOP

    rc = Rc()
    t = q.CreateRCTA(False, rc, "rc-alias", run, bGenericParam_=True)
    return [isinstance(t, q.XTask), t.Start(), t.Join(LIMIT), seen, t.aliasName]


def tasks():
    """Tasks in each state, from the main thread and from their own."""
    assert q.StartQvxFW() is True
    rx = Cycling("rx")
    assert rx.Start() is True and rx.cycled.wait(LIMIT)
    fresh = Cycling("fresh")
    task_rows("not started", fresh, rx)
    rows("task not started", [
        ("Join()", fresh.Join),
        ("Stop()", fresh.Stop),
        ("Cancel()", fresh.Cancel),
    ])
    run = Cycling("run")
    row("task not started: Start()", run.Start)
    assert run.cycled.wait(LIMIT)
    task_rows("running", run, rx)
    rows("task running", [
        ("Start() again", run.Start),
        ("Join(0.05)", lambda: run.Join(0.05)),
        ("JoinTasks([uid], 0.05, unjoinedList=list)",
         lambda: (lambda left: [q.JoinTasks([run.taskUID], 0.05, unjoinedList=left), left == [run.taskUID]])(["old"])),
        ("Stop()", run.Stop),
        ("Cancel() after Stop()", run.Cancel),
        ("Join()", run.Join),
    ])
    task_rows("ended", run, rx)
    rows("task ended", [
        ("Start() again", run.Start),
        ("Stop()", run.Stop),
        ("Cancel()", run.Cancel),
        ("Join()", run.Join),
        ("Join(100)", lambda: run.Join(100)),
    ])
    canceled = Cycling()
    assert canceled.Start() is True and canceled.cycled.wait(LIMIT)
    row("task running: Cancel()", canceled.Cancel)
    row("task canceled: Join(), states", lambda: [canceled.Join(LIMIT), task_states(canceled)])
    unstarted = Cycling("unstarted")
    row("task not started: DetachFromFW(): it stays attached, Start()",
        lambda: [unstarted.DetachFromFW(), unstarted.isAttachedToFW, unstarted.Start(), unstarted.Stop(), unstarted.Join()])
    det = Cycling("det")
    assert det.Start() is True and det.cycled.wait(LIMIT)
    row("task running: DetachFromFW()", det.DetachFromFW)
    # detaching asks the task's stop; its end is no event the application can wait for
    wait_for(lambda: not q.IsTaskRunning(det.taskUID), LIMIT, "the detached task's end")
    task_rows("detached", det, rx)
    rows("task detached", [
        ("Start()", det.Start),
        ("Join()", det.Join),
        ("Stop()", det.Stop),
    ])
    # the calls of a task from its own thread
    inside = Inside(in_task_rows)
    inside.rx = rx
    assert inside.Start() is True and inside.done.wait(LIMIT) and inside.Join(LIMIT)
    row("rx got the sends and broadcasts", lambda: [rx.received.wait(LIMIT), sorted(set(rx.got))])
    rows("tasks", [
        ("XTask() without a configuration: Start(), Join()", lambda: ended(Once()).isDone),
        ("XTask(None)", lambda: ended(Once(None)).isDone),
        ("Start(*args, **kwargs) reach the run phase", run_phase_args),
        ("XTask(a configuration that is not one): Start()", lambda: Once("cfg").Start()),
        ("XTask(an invalid configuration): Start()", lambda: Once(invalid_config()).Start()),
        ("XMainTask: Start() runs it on the main thread", lambda: (lambda m: [m.isMainTask, m.Start(), m.on, m.isDone])(Main())),
        ("CreateRCTA(False, rc, alias, run, bGenericParam_=True)", rc_task),
        ("JoinTasks() with none running but rx", lambda: q.JoinTasks(None, 0.05)),
        ("IsTaskRunning(no such id)", lambda: q.IsTaskRunning(999999999)),
        ("IsTaskRunning('x')", lambda: q.IsTaskRunning("x")),
    ])
    assert rx.Stop() is True and rx.Join(LIMIT) is True
    assert q.StopQvxFW() is True
    row("JoinQvxFW() of the run with tasks", q.JoinQvxFW)


def invalid_config():
    c = q.XTaskConfig()
    c.runPhaseFrequencyMS = -1
    return c


# --- the framework ------------------------------------------------------------------------------

def fw_rows(state):
    """The module's calls from the main thread (no task), in the framework's `state`."""
    rows(state, [
        ("IsFwAvailable()", q.IsFwAvailable),
        ("IsLcFailureFree()", q.IsLcFailureFree),
        ("GetLcFailure()", q.GetLcFailure),
        ("GetCurrentStartMethodName()", lambda: kind(q.GetCurrentStartMethodName())),
        ("GetCurrentStartMethodID()", lambda: kind(q.GetCurrentStartMethodID())),
        ("IsCurrentStartMethod(SystemDefault's id)", lambda: q.IsCurrentStartMethod(q.GetSystemDefaultStartMethodID())),
        ("CurrentProcessStartMethodAsString()", lambda: kind(q.CurrentProcessStartMethodAsString())),
        ("GetDefinedStartMethdsNameList()", lambda: q.GetDefinedStartMethdsNameList() and sorted(q.GetDefinedStartMethdsNameList())),
        ("IsValidStartMethodName('spawn')", lambda: q.IsValidStartMethodName("spawn")),
        ("IsValidStartMethodName('nope')", lambda: q.IsValidStartMethodName("nope")),
        ("GetSystemDefaultStartMethodID()", lambda: kind(q.GetSystemDefaultStartMethodID())),
        ("MapStartMethodToID('spawn'), ('forkserver'), ('nope')",
         lambda: [q.MapStartMethodToID("spawn"), q.MapStartMethodToID("forkserver"), q.MapStartMethodToID("nope")]),
        ("GetCTask()", q.GetCTask),
        ("IsTaskRunning(501001)", lambda: q.IsTaskRunning(501001)),
        ("JoinTasks()", q.JoinTasks),
        ("JoinTasks([], 100, unjoinedList=list)", lambda: (lambda left: [q.JoinTasks([], 100, unjoinedList=left), left])(["old"])),
        ("JoinProcesses()", q.JoinProcesses),
        ("TerminateProcesses()", q.TerminateProcesses),
        ("SendMessage(501001, 1)", lambda: q.SendMessage(501001, 1)),
        ("BroadcastMessage(1)", lambda: q.BroadcastMessage(1)),
        ("GetCurTaskError()", q.GetCurTaskError),
        ("IsCurTaskErrorFree(), IsCurTaskFatalErrorFree()", lambda: [q.IsCurTaskErrorFree(), q.IsCurTaskFatalErrorFree()]),
        ("ClearCurTaskError()", q.ClearCurTaskError),
        ("SetCurTaskError(msg), SetCurTaskErrorEC(msg, code)", lambda: [q.SetCurTaskError("m"), q.SetCurTaskErrorEC("m", 3)]),
        ("LogTrace, LogDebug, LogInfo, LogWarning, LogError (msg)",
         lambda: [f("m") for f in (q.LogTrace, q.LogDebug, q.LogInfo, q.LogWarning, q.LogError)]),
        ("LogErrorEC(msg), LogErrorEC(msg, code)", lambda: [q.LogErrorEC("m"), q.LogErrorEC("m", 4)]),
        ("RtePolicyGetConfig()", lambda: kind(q.RtePolicyGetConfig())),
        ("XProcess(target).Start(arg)", start_child),
    ])
    if not q.IsFwAvailable():  # the main thread's fatal error would fail a run
        row(f"{state}: LogFatal(msg), LogFatalEC(msg, code), LogFault(msg, exception), LogFault(msg, None)",
            lambda: [q.LogFatal("m"), q.LogFatalEC("m", 5), q.LogFault("m", ValueError("v")), q.LogFault("m", None)])


def start_child():
    p = q.XProcess(lctargets.double)
    return [p.Start(4), p.Join(LIMIT), p.xprocessSuppliedData]


def facts():
    rows("facts", [
        ("GetQuarvexFeVersion(), GetRedovurAvaVersion(), GetPythonVersion(), GetPlatform()",
         lambda: [kind(q.GetQuarvexFeVersion()), kind(q.GetRedovurAvaVersion()), kind(q.GetPythonVersion()), kind(q.GetPlatform())]),
        ("GetPythonVersion() is the interpreter's",
         lambda: q.GetPythonVersion().startswith("%d.%d" % sys.version_info[:2])),
        ("GetAvailableCpuCoresCount() above 0", lambda: q.GetAvailableCpuCoresCount() > 0),
        ("IsFTPythonVersion()", q.IsFTPythonVersion),
        ("GetDefaultRunPhaseFrequencyMS(), GetDefaultRunPhaseMaxProcessingTimeMS() as XTaskConfig's",
         lambda: [q.GetDefaultRunPhaseFrequencyMS() == q.XTaskConfig.GetDefaultRunPhaseFrequencyMS(),
                  q.GetDefaultRunPhaseMaxProcessingTimeMS() == q.XTaskConfig.GetDefaultRunPhaseMaxProcessingTimeMS(),
                  kind(q.GetDefaultRunPhaseFrequencyMS()), kind(q.GetDefaultRunPhaseMaxProcessingTimeMS())]),
        ("__version__", lambda: kind(q.__version__)),
    ])


def payloads():
    def detached():
        p = q.CreatePayload({"a": 1})
        return [p.DetachContainer(), p.payloadContainer, p.numParameters]

    def updated():
        p = q.XPayload({"a": 1})
        return [p.UpdatePayloadContainer({"b": 2}), p.UpdatePayloadContainer({"c": 3}, False), sorted(p.payloadContainer)]

    rows("payload", [
        ("CreatePayload()", lambda: (lambda p: [kind(p), p.isValidPayload, p.numParameters, p.payloadContainer])(q.CreatePayload())),
        ("CreatePayload(dict)", lambda: (lambda p: [p.numParameters, p.GetParameter("a"), p.IsIncludingParameter("a"),
                                                    p.IsIncludingParameter("z"), p.GetParameter("z")])(q.CreatePayload({"a": 1}))),
        ("CreatePayload(dict, bSkipSerDes_=True)",
         lambda: (lambda p: [p.isMarshalingRequired, p.isCustomMarshalingRequired])(q.CreatePayload({"a": 1}, True))),
        ("CreatePayload(not a dict)", lambda: q.CreatePayload("x")),
        ("XPayload().SetParameter(k, v)", lambda: (lambda p: [p.SetParameter("k", "v"), p.GetParameter("k")])(q.XPayload())),
        ("XPayload(dict).DetachContainer()", detached),
        ("XPayload(dict).UpdatePayloadContainer(dict), (dict, False)", updated),
    ])


def config_rows():
    c = q.XTaskConfig()
    rows("XTaskConfig()", [
        ("isValid, isFrozen, isMainTask, isPrivilegedTask, isSyncTask, aliasName",
         lambda: [c.isValid, c.isFrozen, c.isMainTask, c.isPrivilegedTask, c.isSyncTask, c.aliasName]),
        ("isRunPhaseEnabled, isSetupPhaseEnabled, isTeardownPhaseEnabled",
         lambda: [c.isRunPhaseEnabled, c.isSetupPhaseEnabled, c.isTeardownPhaseEnabled]),
        ("isInternalQueueEnabled, isExternalQueueEnabled, isExternalQueueBlocking",
         lambda: [c.isInternalQueueEnabled, c.isExternalQueueEnabled, c.isExternalQueueBlocking]),
        ("the time settings are the defaults",
         lambda: [c.runPhaseFrequencyMS == q.GetDefaultRunPhaseFrequencyMS(),
                  c.runPhaseMaxProcessingTimeMS == q.GetDefaultRunPhaseMaxProcessingTimeMS()]),
        ("isCyclicRunPhase, isSingleCycleRunPhase", lambda: [c.isCyclicRunPhase, c.isSingleCycleRunPhase]),
    ])

    def setting(name, value):
        k = q.XTaskConfig()
        setattr(k, name, value)
        return [getattr(k, name), k.isValid]

    def frozen_change():
        k = q.XTaskConfig()
        k.aliasName = "before"
        Once(k)
        k.aliasName = "after"
        return [k.isFrozen, k.aliasName, k.isValid]

    def blocking():
        k = q.XTaskConfig()
        k.isExternalQueueBlocking = True
        return [k.isRunPhaseEnabled, k.isValid]

    rows("XTaskConfig", [
        ("runPhaseFrequencyMS = int", lambda: setting("runPhaseFrequencyMS", 25)),
        ("runPhaseFrequencyMS = 2.5 (seconds)", lambda: setting("runPhaseFrequencyMS", 2.5)),
        ("runPhaseFrequencyMS = 0: a single cycle",
         lambda: setting("runPhaseFrequencyMS", 0) + [(lambda k: (setattr(k, "runPhaseFrequencyMS", 0), k.isSingleCycleRunPhase)[1])(q.XTaskConfig())]),
        ("runPhaseFrequencyMS = True", lambda: setting("runPhaseFrequencyMS", True)),
        ("runPhaseFrequencyMS = 'x'", lambda: setting("runPhaseFrequencyMS", "x")),
        ("runPhaseMaxProcessingTimeMS = int", lambda: setting("runPhaseMaxProcessingTimeMS", 300)),
        ("runPhaseMaxProcessingTimeMS = 0", lambda: setting("runPhaseMaxProcessingTimeMS", 0)),
        ("runPhaseFrequencyMS = nan", lambda: setting("runPhaseFrequencyMS", float("nan"))),
        ("aliasName = 'a-b'", lambda: setting("aliasName", "a-b")),
        ("aliasName = ''", lambda: setting("aliasName", "")),
        ("aliasName = 'a b'", lambda: setting("aliasName", "a b")),
        ("isExternalQueueBlocking = True", blocking),
        ("a frozen configuration: a change", frozen_change),
        ("XTaskConfig(an argument)", lambda: q.XTaskConfig(1)),
    ])


def various():
    class A:
        @q.override
        def f(self, x):
            return x + 1

    rows("interfaces", [
        ("override(method)", lambda: A().f(1)),
        ("CompoundTUID(5, 2)", lambda: (lambda c: [c.uid, c.index, len(c), list(c), c[0]])(q.CompoundTUID(5, 2))),
        ("CompoundTUID(5, None)", lambda: (lambda c: [c.uid, c.index])(q.CompoundTUID(5, None))),
        ("RteConfig(): isValid", lambda: q.RteConfig().isValid),
    ])


class Between(q.XTask):
    def RunXTask(self):
        return X.CONTINUE


def framework():
    """The framework's calls before the start, in a run, after the join, in a second run."""
    facts()
    fw_rows("before the start")
    row("before the start: StopQvxFW()", q.StopQvxFW)
    row("before the start: JoinQvxFW()", q.JoinQvxFW)
    row("before the start: StartQvxFW([bad option])", q.StartQvxFW, ["--no-such-option"])
    row("after a refused start: IsFwAvailable(), IsLcFailureFree()", lambda: [q.IsFwAvailable(), q.IsLcFailureFree()])
    before = Between()
    row("before the start: XTask made, isAttachedToFW", lambda: [before.isAttachedToFW, before.isDetachedFromFW])
    row("before the start: StartQvxFW()", q.StartQvxFW)
    fw_rows("running")
    payloads()
    config_rows()
    various()
    rows("running", [
        ("StartQvxFW() again", q.StartQvxFW),
        ("a task made before the start: Start()", before.Start),
    ])
    row("running: StopQvxFW()", q.StopQvxFW)
    row("stopped: JoinQvxFW()", q.JoinQvxFW)
    fw_rows("after the join")
    row("after the join: a task of the run: isDone, Start()", lambda: [before.isDone, before.Start()])
    row("after the join: StopQvxFW()", q.StopQvxFW)
    row("after the join: JoinQvxFW() again", q.JoinQvxFW)
    between = Between()
    row("after the join: StartQvxFW() a second run", q.StartQvxFW)
    fw_rows("second run")
    row("second run: a task made between the runs: Start()", between.Start)
    row("second run: a task made between the runs: Stop(), Join()", lambda: [between.Stop(), between.Join(LIMIT)])
    again = Cycling()
    row("second run: a task made in it: Start(), Stop(), Join()", lambda: [again.Start(), again.Stop(), again.Join(LIMIT)])
    row("second run: StopQvxFW()", q.StopQvxFW)
    row("second run: JoinQvxFW()", q.JoinQvxFW)


# --- runtime policies ---------------------------------------------------------------------------

def rte_of(cfg):
    if not isinstance(cfg, q.RteConfig):
        return plain(cfg)
    return [cfg.isValid, cfg.isAutoStopEnabled, cfg.isForcedAutoStopEnabled, cfg.isTerminalModeEnabled,
            cfg.isSubSystemMessagingDisabled, cfg.isSubSystemMultiProcessingDisabled,
            cfg.isExceptionTrackingOfChildProcessesDisabled, cfg.isLogRDConsoleSinkDisabled,
            cfg.isLogRDFileSinkEnabled, cfg.isLogRDTcpSinkEnabled]


def rte(folder):
    """RtePolicyConfigure's forms before the start, after a refused start, in a run and after it."""
    P = q.ERtePolicyID
    log = os.path.join(folder, "run.log")

    def configure(*args, **kwargs):
        return rte_of(q.RtePolicyConfigure(*args, **kwargs))

    row("rte: RtePolicyGetConfig() before the start", lambda: rte_of(q.RtePolicyGetConfig()))
    rows("rte before the start", [
        ("RtePolicyConfigure(eEnableAutoStop)", lambda: configure(P.eEnableAutoStop)),
        ("RtePolicyConfigure(None)", lambda: configure(None)),
        ("RtePolicyConfigure([])", lambda: configure([])),
        ("RtePolicyConfigure(99)", lambda: configure(99)),
        ("RtePolicyConfigure('x')", lambda: configure("x")),
        ("RtePolicyConfigure(eEnableLogRDTcpSink) without an address", lambda: configure(P.eEnableLogRDTcpSink)),
        ("RtePolicyConfigure([eEnableAutoStop, 99])", lambda: configure([P.eEnableAutoStop, 99])),
        ("RtePolicyGetConfig() after the refusals", lambda: rte_of(q.RtePolicyGetConfig())),
    ])
    row("rte: StartQvxFW([bad option])", q.StartQvxFW, ["--no-such-option"])
    rows("rte after a refused start", [
        ("RtePolicyConfigure(99)", lambda: configure(99)),
        ("RtePolicyConfigure(None)", lambda: configure(None)),
        ("RtePolicyConfigure([eDisableExceptionTrackingOfChildProcesses, eEnableLogRDFileSink], path, append)",
         lambda: configure([P.eDisableExceptionTrackingOfChildProcesses, P.eEnableLogRDFileSink], log, fwrdFileSinkAppend_=True)),
    ])
    row("rte: StartQvxFW()", q.StartQvxFW)
    q.LogInfo("a line of the first run")
    rows("rte running", [
        ("RtePolicyGetConfig()", lambda: rte_of(q.RtePolicyGetConfig())),
        ("RtePolicyConfigure(None)", lambda: configure(None)),
        ("RtePolicyConfigure(eEnableTerminalMode): frozen", lambda: configure(P.eEnableTerminalMode)),
        ("RtePolicyGetConfig() after the frozen request: the policies unchanged", lambda: rte_of(q.RtePolicyGetConfig())[1:]),
    ])
    assert q.StopQvxFW() is True
    row("rte: JoinQvxFW()", q.JoinQvxFW)
    row("rte after the join: RtePolicyConfigure(eEnableTerminalMode): frozen", lambda: configure(P.eEnableTerminalMode))
    row("rte: the log file has the run's line", lambda: "a line of the first run" in open(log).read())
    row("rte: a second run: StartQvxFW(), StopQvxFW(), JoinQvxFW()",
        lambda: [q.StartQvxFW(), q.LogInfo("a line of the second run"), q.StopQvxFW(), q.JoinQvxFW()])
    row("rte: the second run appends to the log file",
        lambda: [s in open(log).read() for s in ("a line of the first run", "a line of the second run")])


# --- child processes ----------------------------------------------------------------------------

def child_states(p):
    return [p.isAttachedToFW, p.isStarted, p.isRunning, p.isDone, p.isFailed, p.isTerminated, p.isTerminatedByCmd]


def child_rows(state, p):
    """The queries of a child in `state` (its joins and starts are rows of their own)."""
    rows(f"child {state}", [
        ("states", lambda: child_states(p)),
        ("xprocessPID", lambda: kind(p.xprocessPID)),
        ("xprocessName, xprocessAliasName", lambda: [kind(p.xprocessName), p.xprocessAliasName]),
        ("xprocessExitCode, xprocessExitCodeAsStr", lambda: [p.xprocessExitCode, kind(p.xprocessExitCodeAsStr)]),
        ("xprocessSuppliedData", lambda: p.xprocessSuppliedData),
        ("xprocessException", lambda: p.xprocessException),
    ])


def exception_of(p):
    """Whether the child's exception came back wrapped, and the name of its class."""
    e = p.xprocessException
    if e is None:
        return None
    if e.isWrappedException:
        return [True, e.reasonType.__name__ if e.reasonType else None, e.IsReasonType(e.reasonType)]
    return [False, type(e.reason).__name__, str(e.reason)]


def class_of_exception(p):
    e = p.xprocessException
    return None if e is None else exception_of(p)[1]


def ended_child(target, *args, alias=None, size=None):
    p = q.XProcess(target, alias, None, size)
    assert p.Start(*args) is True, target
    assert p.Join(LIMIT) is True, target
    return p


def children():
    """Children in each state; their results and exceptions; the forms of the list calls."""
    row("no framework: XProcess(target).Start()", lambda: q.XProcess(lctargets.double).Start(3))
    assert q.StartQvxFW() is True
    fresh = q.XProcess(lctargets.double, "sq")
    child_rows("not started", fresh)
    row("child not started: Terminate()", lambda: q.XProcess(lctargets.double).Terminate())
    row("child not started: Join(), Join(100)", lambda: [fresh.Join(), fresh.Join(100)])
    row("child not started: Start(7)", fresh.Start, 7)
    row("child started: Join(LIMIT)", fresh.Join, LIMIT)
    child_rows("ended", fresh)
    row("child ended: xprocessExitCode, xprocessSuppliedData", lambda: [fresh.xprocessExitCode, fresh.xprocessSuppliedData])
    rows("child ended", [
        ("Start() again", lambda: fresh.Start(7)),
        ("Join(), Join(100), Join(0.1)", lambda: [fresh.Join(), fresh.Join(100), fresh.Join(0.1)]),
        ("Terminate()", fresh.Terminate),
    ])
    run = q.XProcess(lctargets.wait_for_file, "runner")
    flag = os.path.join(FOLDER, "go")
    assert run.Start(flag) is True
    child_rows("running", run)
    rows("child running", [
        ("Start() again", lambda: run.Start(flag)),
        ("Join(50), Join(0.05)", lambda: [run.Join(50), run.Join(0.05)]),
    ])
    open(flag, "w").close()
    row("child running: Join(LIMIT) sees its end", lambda: [run.Join(LIMIT), run.xprocessSuppliedData, run.xprocessExitCode])
    term = q.XProcess(lctargets.wait_for_file, "term")
    assert term.Start(os.path.join(FOLDER, "never")) is True
    row("child running: Terminate()", lambda: [term.Terminate(), child_states(term), kind(term.xprocessExitCode)])
    row("child terminated: Terminate() again, Join()", lambda: [term.Terminate(), term.Join()])
    rows("child", [
        ("that returns None", lambda: (lambda p: [p.isFailed, p.xprocessExitCode, p.xprocessSuppliedData])(ended_child(lctargets.nothing))),
        ("that raises ValueError", lambda: (lambda p: [p.isFailed, exception_of(p), p.xprocessSuppliedData])(ended_child(lctargets.raises))),
        ("that raises ValueError: exit code 52 to 55", lambda: 52 <= ended_child(lctargets.raises).xprocessExitCode <= 55),
        ("that raises an exception whose class takes two arguments",
         lambda: (lambda p: [p.isFailed, class_of_exception(p)])(ended_child(lctargets.raises_two_args))),
        ("that raises an exception whose class takes two arguments: a documented exit code",
         lambda: (lambda c: c == 47 or 52 <= c <= 55)(ended_child(lctargets.raises_two_args).xprocessExitCode)),
        ("that raises an exception with an unpicklable attribute",
         lambda: (lambda p: [p.isFailed, exception_of(p)])(ended_child(lctargets.raises_unpicklable))),
        ("whose result is larger than maxSDSize_", lambda: (lambda p: [p.isFailed, p.xprocessExitCode, p.xprocessSuppliedData])(
            ended_child(lctargets.sized, 5000, size=1000))),
        ("whose result fits a larger maxSDSize_", lambda: len(ended_child(lctargets.sized, 50000, size=100000).xprocessSuppliedData)),
        ("that calls IsFwAvailable, StopQvxFW, JoinQvxFW", lambda: ended_child(lctargets.framework_calls).xprocessSuppliedData),
        ("alias", lambda: ended_child(lctargets.double, 2, alias="al").xprocessAliasName),
        ("CreatePA(target) answers the engine's agent of a child", lambda: q.CreatePA(lctargets.double) is not None),
        ("XProcess(None).Start()", lambda: q.XProcess(None).Start()),
        ("XProcess(target, maxSDSize_=-5).Start()", lambda: q.XProcess(lctargets.double, None, None, -5).Start(2)),
    ])
    # the list calls
    a, b = q.XProcess(lctargets.wait_for_file, "a"), q.XProcess(lctargets.wait_for_file, "b")
    never = os.path.join(FOLDER, "never")
    assert a.Start(never) and b.Start(never)
    rows("list calls", [
        ("JoinProcesses([pid], 50, unjoinedList=list)",
         lambda: (lambda left: [q.JoinProcesses([a.xprocessPID], 50, unjoinedList=left), len(left)])(["old"])),
        ("JoinProcesses([no such pid], 50)", lambda: q.JoinProcesses([999999999], 50)),
        ("TerminateProcesses([0])", lambda: q.TerminateProcesses([0])),
        ("TerminateProcesses([no such pid])", lambda: q.TerminateProcesses([999999999])),
        ("TerminateProcesses([pid])", lambda: [q.TerminateProcesses([a.xprocessPID]), a.isTerminatedByCmd, b.isRunning]),
        ("TerminateProcesses() all", lambda: [q.TerminateProcesses(), b.isTerminatedByCmd]),
        ("TerminateProcesses() none left", q.TerminateProcesses),
        ("JoinProcesses() none left", q.JoinProcesses),
    ])
    det = q.XProcess(lctargets.wait_for_file, "det")
    assert det.Start(never) is True
    assert q.StopQvxFW() is True
    row("child running at the stop: JoinQvxFW()", q.JoinQvxFW)
    child_rows("detached", det)
    row("child detached: Join(), Start()", lambda: [det.Join(), det.Start(never)])
    row("after the join: TerminateProcesses()", q.TerminateProcesses)
    os.kill(det.xprocessPID, 9)


GROUPS = {"tasks": tasks, "framework": framework, "rte": rte, "children": children}

if __name__ == "__main__":
    FOLDER = sys.argv[2] if len(sys.argv) > 2 else "."
    group = GROUPS[sys.argv[1]]
    group(FOLDER) if group is rte else group()
    print("END", flush=True)
