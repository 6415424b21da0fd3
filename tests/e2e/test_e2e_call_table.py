"""Every public call of `quarvex` with its defaults and each documented form of its arguments, on
objects in each state that matters: the framework before its start, running, after its join and in
a second run; a task not started, running, ended, detached; a child not started, running, ended,
detached. callscen.py makes the calls, one application per group in a fresh interpreter (the four
run side by side), and prints each row's answer; each row here names the answer that the README,
the stubs or the engine's design promise, and is checked on its own, so a failure names its row.
An answer whose value differs between machines is its type's name ("str", "int")."""
import json
import os
import subprocess
import sys

import pytest

import helpers

HERE = os.path.dirname(os.path.abspath(__file__))


# --- the framework (group "framework") ----------------------------------------------------------
# The module's calls from the main thread in each state of the framework: (call, its answer while
# no framework runs, before the start and after the join, its answer while one runs). Only
# GetSystemDefaultStartMethodID() and MapStartMethodToID() of the start-method queries answer
# while no framework runs; a send from a thread that is no task answers 0; the list calls join
# and terminate nothing when nothing runs; a child starts only in a run.
NO_FW, FW = "no framework", "framework"
FW_CALLS = [
    ("IsFwAvailable()", False, True),
    ("IsLcFailureFree()", True, True),
    ("GetLcFailure()", None, None),
    ("GetCurrentStartMethodName()", "NoneType", "str"),
    ("GetCurrentStartMethodID()", "NoneType", "EProcessStartMethodID"),
    ("IsCurrentStartMethod(SystemDefault's id)", False, True),
    ("CurrentProcessStartMethodAsString()", "NoneType", "str"),
    ("GetDefinedStartMethdsNameList()", None, ["fork", "forkserver", "spawn"]),
    ("IsValidStartMethodName('spawn')", False, True),
    ("IsValidStartMethodName('nope')", False, False),
    ("GetSystemDefaultStartMethodID()", "EProcessStartMethodID", "EProcessStartMethodID"),
    ("MapStartMethodToID('spawn'), ('forkserver'), ('nope')", [1, 3, None], [1, 3, None]),
    ("GetCTask()", None, None),
    ("IsTaskRunning(501001)", False, False),
    ("JoinTasks()", 0, 0),
    ("JoinTasks([], 100, unjoinedList=list)", [0, []], [0, []]),
    ("JoinProcesses()", 0, 0),
    ("TerminateProcesses()", 0, 0),
    ("SendMessage(501001, 1)", 0, 0),
    ("BroadcastMessage(1)", 0, 0),
    ("GetCurTaskError()", None, None),
    ("IsCurTaskErrorFree(), IsCurTaskFatalErrorFree()", [True, True], [True, True]),
    ("ClearCurTaskError()", False, False),
    ("SetCurTaskError(msg), SetCurTaskErrorEC(msg, code)", [None, None], [None, None]),
    ("LogTrace, LogDebug, LogInfo, LogWarning, LogError (msg)", [None] * 5, [None] * 5),
    ("LogErrorEC(msg), LogErrorEC(msg, code)", [None, None], [None, None]),
    ("RtePolicyGetConfig()", "RteConfig", "RteConfig"),
    ("XProcess(target).Start(arg)", [False, False, None], [True, True, 8]),
]
FW_STATES = {"before the start": NO_FW, "running": FW, "after the join": NO_FW, "second run": FW}
# outside a run a fatal line is printed; the framework's failure it would be is not asked here
FATAL_CALLS = "LogFatal(msg), LogFatalEC(msg, code), LogFault(msg, exception), LogFault(msg, None)"

FRAMEWORK = [
    (f"{state}: {call}", none if fw == NO_FW else running)
    for state, fw in FW_STATES.items() for call, none, running in FW_CALLS
] + [(f"{state}: {FATAL_CALLS}", [None] * 4) for state in ("before the start", "after the join")] + [
    ("facts: GetQuarvexFeVersion(), GetRedovurAvaVersion(), GetPythonVersion(), GetPlatform()", ["str"] * 4),
    ("facts: GetPythonVersion() is the interpreter's", True),
    ("facts: GetAvailableCpuCoresCount() above 0", True),
    ("facts: IsFTPythonVersion()", False),
    ("facts: GetDefaultRunPhaseFrequencyMS(), GetDefaultRunPhaseMaxProcessingTimeMS() as XTaskConfig's",
     [True, True, "int", "int"]),
    ("facts: __version__", "str"),
    # the framework's own lifecycle
    ("before the start: StopQvxFW()", False),
    ("before the start: JoinQvxFW()", False),
    ("before the start: StartQvxFW([bad option])", False),
    ("after a refused start: IsFwAvailable(), IsLcFailureFree()", [False, True]),
    ("before the start: XTask made, isAttachedToFW", [True, False]),
    ("before the start: StartQvxFW()", True),
    ("running: StartQvxFW() again", False),
    ("running: a task made before the start: Start()", True),
    ("running: StopQvxFW()", True),
    ("stopped: JoinQvxFW()", True),
    ("after the join: a task of the run: isDone, Start()", [True, False]),  # a second start: False, no line
    ("after the join: StopQvxFW()", False),
    ("after the join: JoinQvxFW() again", False),
    ("after the join: StartQvxFW() a second run", True),
    ("second run: a task made between the runs: Start()", True),
    ("second run: a task made between the runs: Stop(), Join()", [True, True]),
    ("second run: a task made in it: Start(), Stop(), Join()", [True, True, True]),
    ("second run: StopQvxFW()", True),
    ("second run: JoinQvxFW()", True),
    # payloads
    ("payload: CreatePayload()", ["XPayload", True, 0, {}]),
    ("payload: CreatePayload(dict)", [1, 1, True, False, None]),
    ("payload: CreatePayload(dict, bSkipSerDes_=True)", [False, False]),
    ("payload: CreatePayload(not a dict)", None),
    ("payload: XPayload().SetParameter(k, v)", [True, "v"]),
    ("payload: XPayload(dict).DetachContainer()", [{"a": 1}, None, 0]),  # no container once detached
    ("payload: XPayload(dict).UpdatePayloadContainer(dict), (dict, False)", [True, True, ["a", "b", "c"]]),
    # a task's configuration: the defaults, each kind of value, a refused value (invalid for good:
    # the settings read cleared), a change once frozen (nothing changes)
    ("XTaskConfig(): isValid, isFrozen, isMainTask, isPrivilegedTask, isSyncTask, aliasName",
     [True, False, False, False, False, None]),
    ("XTaskConfig(): isRunPhaseEnabled, isSetupPhaseEnabled, isTeardownPhaseEnabled", [True, False, False]),
    ("XTaskConfig(): isInternalQueueEnabled, isExternalQueueEnabled, isExternalQueueBlocking", [False, False, False]),
    ("XTaskConfig(): the time settings are the defaults", [True, True]),
    ("XTaskConfig(): isCyclicRunPhase, isSingleCycleRunPhase", [True, False]),
    ("XTaskConfig: runPhaseFrequencyMS = int", [25, True]),
    ("XTaskConfig: runPhaseFrequencyMS = 2.5 (seconds)", [2500, True]),
    ("XTaskConfig: runPhaseFrequencyMS = 0: a single cycle", [0, True, True]),
    ("XTaskConfig: runPhaseFrequencyMS = True", [-1, False]),
    ("XTaskConfig: runPhaseFrequencyMS = 'x'", [-1, False]),
    ("XTaskConfig: runPhaseMaxProcessingTimeMS = int", [300, True]),
    ("XTaskConfig: runPhaseMaxProcessingTimeMS = 0", [None, False]),
    ("XTaskConfig: runPhaseFrequencyMS = nan", "raised ValueError"),
    ("XTaskConfig: aliasName = 'a-b'", ["a-b", True]),
    ("XTaskConfig: aliasName = ''", [None, False]),
    ("XTaskConfig: aliasName = 'a b'", [None, False]),
    ("XTaskConfig: isExternalQueueBlocking = True", [False, True]),  # no run phase
    ("XTaskConfig: a frozen configuration: a change", [True, "before", True]),
    ("XTaskConfig: XTaskConfig(an argument)", "raised TypeError"),
    ("interfaces: override(method)", 2),
    ("interfaces: CompoundTUID(5, 2)", [5, 2, 2, [5, 2], 5]),
    ("interfaces: CompoundTUID(5, None)", [5, None]),
    ("interfaces: RteConfig(): isValid", True),
]

# --- tasks (group "tasks") ----------------------------------------------------------------------
# A task's calls from the main thread in each of its states: (call, not started, running, ended,
# detached). The states: attached, detached, started, pending, running, done, canceled, failed,
# terminated, stopping, canceling, aborting (a detached task: attached, detached, running). A task
# has its uid from its start on; a send from the main thread is no task's (0); the error calls of
# a task act only from the task itself: clearing from another thread answers False while the task
# is attached, True once it is not (ended or detached: nothing to clear).
T_STATES = ["not started", "running", "ended", "detached"]
NOT_STARTED = [True] + [False] * 11
TASK_CALLS = [
    ("states", NOT_STARTED, [True, False, True, False, True] + [False] * 7,
     [False, True, True, False, False, True, False, False, True, False, False, False], [False, True, False]),
    ("taskUID", "NoneType", "int", "int", "int"),
    ("IsTaskRunning(taskUID)", "no uid", True, False, False),
    ("taskName, aliasName", ["str", "fresh"], ["str", "run"], ["str", "run"], ["str", "det"]),
    ("taskCompoundUID", *["CompoundTUID"] * 4),
    ("currentRunPhaseIterationNo", *["int"] * 4),
    ("isErrorFree, isFatalErrorFree, currentError", *[[True, True, None]] * 4),
    ("isMainTask, isSyncTask", *[[False, False]] * 4),
    ("taskConfig.aliasName", "fresh", "run", "run", "det"),
    ("ToString()", *["str"] * 4),
    ("SendMessage(rx, 1) from the main thread", 0, 0, 0, 0),
    ("BroadcastMessage(1) from the main thread", 0, 0, 0, 0),
    ("SendMessage(task) from the main thread", 0, 0, 0, 0),
    ("TriggerExternalQueueProcessing()", -1, -1, -1, -1),  # only from the task's own callbacks
    ("SelfCheck()", True, True, True, True),
    ("ClearCurrentError() from the main thread", False, False, True, True),
    ("SetTaskOwnedData(v); GetTaskOwnedData()", [None, {"k": "not started"}], [None, {"k": "running"}],
     [None, {"k": "ended"}], [None, {"k": "detached"}]),
    ("JoinTasks([uid], 0.05)", "no uid", 0, 0, 0),  # a task that ended before the call is not counted
]

TASKS = [
    (f"task {state}: {call}", answers[i]) for call, *answers in TASK_CALLS for i, state in enumerate(T_STATES)
] + [
    ("task not started: Join()", False),
    ("task not started: Stop()", False),
    ("task not started: Cancel()", False),
    ("task not started: Start()", True),
    ("task running: Start() again", False),
    ("task running: Join(0.05)", False),  # ran out, no report
    ("task running: JoinTasks([uid], 0.05, unjoinedList=list)", [0, True]),  # the list: the uid
    ("task running: Stop()", True),
    ("task running: Cancel() after Stop()", False),
    ("task running: Join()", True),
    ("task ended: Start() again", False),
    ("task ended: Stop()", False),
    ("task ended: Cancel()", False),
    ("task ended: Join()", True),
    ("task ended: Join(100)", True),
    ("task running: Cancel()", True),
    ("task canceled: Join(), states", [True, [False, True, True, False, False, False, True, False, True, False, False, False]]),
    # a task never started stays attached when detached (it has no state yet) and starts
    ("task not started: DetachFromFW(): it stays attached, Start()", [None, True, True, True, True]),
    ("task running: DetachFromFW()", None),
    ("task detached: Start()", False),
    ("task detached: Join()", True),
    ("task detached: Stop()", False),
    # a running task's calls from its own thread
    ("in a task: GetCTask()", None),  # an rc task's object only
    ("in a task: IsCurTaskErrorFree(), IsCurTaskFatalErrorFree()", [True, True]),
    ("in a task: GetCurTaskError() with no error", None),
    ("in a task: ClearCurTaskError() with no error", True),
    ("in a task: SetCurTaskError(msg)", [None, ["e1", None, False, "int"], False]),
    ("in a task: ClearCurTaskError() after an error", [True, None, True]),
    ("in a task: SetCurTaskErrorEC(msg, code)", [None, ["e2", 7, False, "int"]]),
    ("in a task: ClearCurrentError() of itself", [True, None]),
    ("in a task: SetError(msg) of itself", [None, ["e3", None, False, "int"], True]),
    ("in a task: SetErrorEC(msg, code) of itself", [None, ["e4", 8, False, "int"], True]),
    ("in a task: LogError(msg): the task's error", [None, ["e5", None, False, "int"], True]),
    ("in a task: LogErrorEC(msg, code)", [None, ["e6", 9, False, "int"], True]),
    ("in a task: LogErrorEC(msg) without a code", [None, ["e7", None, False, "int"], True]),
    ("in a task: LogTrace, LogDebug, LogInfo, LogWarning", [None, None, None, None, True]),
    ("in a task: isFirstRunPhaseIteration, currentRunPhaseIterationNo", [True, 0]),
    ("in a task: isRunning, isStarted, isDone", [True, True, False]),
    ("in a task: SelfCheck()", True),
    ("in a task: SelfCheckSleep(0.01), SelfCheckSleep(5)", [True, True]),
    ("in a task: Join() of itself", False),
    ("in a task: Start() of itself", False),
    ("in a task: SendMessage(rx.taskUID, 1)", True),  # accepted: above 0
    ("in a task: SendMessage(rx.taskUID, 2, 3, payload_=dict)", True),
    ("in a task: SendMessage(rx.taskUID, 3, payload_=CreatePayload)", True),
    ("in a task: t.SendMessage(rx, 4) (the receiver as a task)", True),
    ("in a task: t.SendMessage(rx.taskUID, 5, 6)", True),
    ("in a task: SendMessage(no such id, 1)", 0),
    ("in a task: SendMessage(rx.taskUID, True)", 0),  # True is no label
    ("in a task: BroadcastMessage(7)", True),
    ("in a task: t.BroadcastMessage(8, 9)", True),
    ("in a task: TriggerExternalQueueProcessing() without an external queue", -1),
    ("rx got the sends and broadcasts", [True, [1, 2, 3, 4, 5, 7, 8]]),
    ("tasks: XTask() without a configuration: Start(), Join()", True),
    ("tasks: XTask(None)", True),
    ("tasks: Start(*args, **kwargs) reach the run phase", [[1, "two"], {"k": 3}]),
    ("tasks: XTask(a configuration that is not one): Start()", False),
    ("tasks: XTask(an invalid configuration): Start()", False),
    ("tasks: XMainTask: Start() runs it on the main thread", [True, True, [True, True, True], True]),
    ("tasks: CreateRCTA(False, rc, alias, run, bGenericParam_=True)", [True, True, True, [[True, True]], "rc-alias"]),
    ("tasks: JoinTasks() with none running but rx", 0),
    ("tasks: IsTaskRunning(no such id)", False),
    ("tasks: IsTaskRunning('x')", False),
    ("JoinQvxFW() of the run with tasks", True),
]

# --- runtime policies (group "rte") -------------------------------------------------------------
# The configuration's answer: isValid, then the nine policies in the order of IRteConfig (auto
# stop is on by default). A refused request answers isValid False and changes no policy; None and
# [] ask for none; a start refused for its options freezes nothing; once a start was taken a
# request that names a policy only warns and changes nothing (isValid False).
DEFAULT = [True, True] + [False] * 8
REFUSED = [False, True] + [False] * 8
WITH_FILE = [True, True, False, False, False, False, True, False, True, False]
RTE = [
    ("rte: RtePolicyGetConfig() before the start", DEFAULT),
    ("rte before the start: RtePolicyConfigure(eEnableAutoStop)", DEFAULT),
    ("rte before the start: RtePolicyConfigure(None)", DEFAULT),
    ("rte before the start: RtePolicyConfigure([])", DEFAULT),
    ("rte before the start: RtePolicyConfigure(99)", REFUSED),
    ("rte before the start: RtePolicyConfigure('x')", REFUSED),
    ("rte before the start: RtePolicyConfigure(eEnableLogRDTcpSink) without an address", REFUSED),
    ("rte before the start: RtePolicyConfigure([eEnableAutoStop, 99])", REFUSED),
    # the view tells of the last request's refusal until the next request
    ("rte before the start: RtePolicyGetConfig() after the refusals", REFUSED),
    ("rte: StartQvxFW([bad option])", False),
    ("rte after a refused start: RtePolicyConfigure(99)", REFUSED),
    ("rte after a refused start: RtePolicyConfigure(None)", DEFAULT),
    ("rte after a refused start: RtePolicyConfigure([eDisableExceptionTrackingOfChildProcesses, "
     "eEnableLogRDFileSink], path, append)", WITH_FILE),
    ("rte: StartQvxFW()", True),
    ("rte running: RtePolicyGetConfig()", WITH_FILE),
    ("rte running: RtePolicyConfigure(None)", WITH_FILE),
    ("rte running: RtePolicyConfigure(eEnableTerminalMode): frozen", [False] + WITH_FILE[1:]),
    ("rte running: RtePolicyGetConfig() after the frozen request: the policies unchanged", WITH_FILE[1:]),
    ("rte: JoinQvxFW()", True),
    ("rte after the join: RtePolicyConfigure(eEnableTerminalMode): frozen", [False] + WITH_FILE[1:]),
    ("rte: the log file has the run's line", True),
    ("rte: a second run: StartQvxFW(), StopQvxFW(), JoinQvxFW()", [True, None, True, True]),
    ("rte: the second run appends to the log file", [True, True]),
]

# --- child processes (group "children") ---------------------------------------------------------
# A child's queries in each of its states: (query, not started, running, ended, detached). The
# states: attached, started, running, done, failed, terminated, terminated by command. A child
# running at the framework's stop is detached: its result is lost, exit code 51.
C_STATES = ["not started", "running", "ended", "detached"]
CHILD_CALLS = [
    ("states", [True] + [False] * 6, [True, True, True, False, False, False, False],
     [False, True, False, True, False, True, False], [False, False, False, False, False, True, False]),
    ("xprocessPID", "NoneType", "int", "int", "int"),
    ("xprocessName, xprocessAliasName", ["str", "sq"], ["str", "runner"], ["str", "sq"], ["str", "det"]),
    ("xprocessExitCode, xprocessExitCodeAsStr", [None, "str"], [None, "str"], [0, "str"], [51, "str"]),
    ("xprocessSuppliedData", None, None, 14, None),
    ("xprocessException", None, None, None, None),
]
CHILDREN = [
    (f"child {state}: {call}", answers[i]) for call, *answers in CHILD_CALLS for i, state in enumerate(C_STATES)
] + [
    ("no framework: XProcess(target).Start()", False),
    ("child not started: Terminate()", False),
    ("child not started: Join(), Join(100)", [True, True]),  # a child never started counts as ended
    ("child not started: Start(7)", True),
    ("child started: Join(LIMIT)", True),
    ("child ended: xprocessExitCode, xprocessSuppliedData", [0, 14]),
    ("child ended: Start() again", False),
    ("child ended: Join(), Join(100), Join(0.1)", [True, True, True]),
    ("child ended: Terminate()", False),
    ("child running: Start() again", False),
    ("child running: Join(50), Join(0.05)", [False, False]),
    ("child running: Join(LIMIT) sees its end", [True, "seen", 0]),
    ("child running: Terminate()", [True, [False, True, False, False, False, True, True], "int"]),
    ("child terminated: Terminate() again, Join()", [False, True]),
    ("child: that returns None", [False, 0, None]),
    ("child: that raises ValueError", [True, [False, "ValueError", "raised by the child"], None]),
    ("child: that raises ValueError: exit code 52 to 55", True),
    ("child: that raises an exception whose class takes two arguments", [True, "TwoArgs"]),
    ("child: that raises an exception whose class takes two arguments: a documented exit code", True),
    ("child: that raises an exception with an unpicklable attribute", [True, [True, "ValueError", True]]),
    ("child: whose result is larger than maxSDSize_", [True, 47, None]),
    ("child: whose result fits a larger maxSDSize_", 50000),
    ("child: that calls IsFwAvailable, StopQvxFW, JoinQvxFW", [False, False, False]),
    ("child: alias", "al"),
    ("child: CreatePA(target) answers the engine's agent of a child", True),
    ("child: XProcess(None).Start()", False),
    ("child: XProcess(target, maxSDSize_=-5).Start()", False),
    ("list calls: JoinProcesses([pid], 50, unjoinedList=list)", [0, 1]),  # the list: the one left
    ("list calls: JoinProcesses([no such pid], 50)", 0),
    ("list calls: TerminateProcesses([0])", -1),  # not a process id
    ("list calls: TerminateProcesses([no such pid])", 0),
    ("list calls: TerminateProcesses([pid])", [1, True, True]),  # the other child runs on
    ("list calls: TerminateProcesses() all", [1, True]),
    ("list calls: TerminateProcesses() none left", 0),
    ("list calls: JoinProcesses() none left", 0),
    ("child running at the stop: JoinQvxFW()", True),
    ("child detached: Join(), Start()", [False, False]),
    ("after the join: TerminateProcesses()", 0),
]

GROUPS = {"framework": FRAMEWORK, "tasks": TASKS, "rte": RTE, "children": CHILDREN}


def label_of(r):
    return r.values[0] if hasattr(r, "values") else r[0]


ROWS = [(group, r) for group, table in GROUPS.items() for r in table]


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    """The four applications, side by side: group -> {row: answer}; each must end with exit 0."""
    env = helpers.child_env(os.pathsep.join([helpers.PKG_ROOT, HERE]))
    procs = {}
    for group in GROUPS:
        folder = tmp_path_factory.mktemp(group)
        procs[group] = subprocess.Popen([sys.executable, os.path.join(HERE, "callscen.py"), group, str(folder)],
                                        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    got = {}
    for group, proc in procs.items():
        out, err, hung = helpers.communicate_or_abort(proc, 90)
        assert not hung and proc.returncode == 0 and out.rstrip().endswith("END"), \
            f"{group}: exit {proc.returncode}\n{out[-4000:]}\n{err[-4000:]}"
        for fault in ("Traceback (most recent call last)", "Unexpected exception", "not iterable"):
            assert fault not in out + err, f"{group}: an internal fault was reported\n{out[-4000:]}\n{err[-4000:]}"
        lines = [json.loads(ln) for ln in out.splitlines() if ln.startswith('{"row"')]
        got[group] = {ln["row"]: ln["answer"] for ln in lines}
        assert len(got[group]) == len(lines), f"{group}: a row printed twice"
    return got


@pytest.mark.parametrize("group, label, promised", [pytest.param(g, label, answer, id=label) for g, (label, answer) in ROWS])
def test_call_answers_as_promised(answers, group, label, promised):
    assert label in answers[group], f"{group}: the row was not made"
    assert answers[group][label] == promised


def test_every_row_made_is_in_the_table(answers):
    for group, table in GROUPS.items():
        assert sorted(answers[group]) == sorted(label_of(r) for r in table), group
