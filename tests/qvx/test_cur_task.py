"""The calling thread's own task, as the engine keeps it per thread, and the public message path
under concurrent senders: each scenario runs through quarvex in a fresh interpreter."""
import os

import pytest

import helpers

PATH = os.pathsep.join([helpers.TEST_PKG_ROOT, helpers.PKG_ROOT])

PRELUDE = """
import os, threading, time
import quarvex as q
from rvtest import taskkit_probe as tkp
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard as tb


def blocking_config(setup=False):
    cfg = q.XTaskConfig()
    cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
    cfg.isSetupPhaseEnabled = setup
    return cfg


def leftovers(before):
    # after the join: no engine thread and no child process left behind
    import multiprocessing
    extra = [t.name for t in threading.enumerate() if t not in before]
    assert not extra, extra
    assert not multiprocessing.active_children()
"""

# waits_for(mutex, call): `call` on this thread while another thread holds `mutex`; a watcher gives
# the mutex back once the call waits for it (or after a bound, when it does not), after running
# `meanwhile` where given: (answer, waited). run_probe(then): the framework, a task `Sink` and a
# task `Probe(sink)` started, the probe's setup awaited (`done`), `then()` where given, both tasks
# and the framework stopped and joined.
HELD_ELSEWHERE = """
from rvtest import mutex_probe as mp


def waits_for(mutex, call, meanwhile=None):
    held, release, waited, answer = threading.Event(), threading.Event(), [], []
    def holder():
        assert mutex.Take()
        held.set()
        release.wait(20)
        mutex.Give()
    def watcher():
        end = time.monotonic() + 5
        while mutex._resLock._waiters < 1 and time.monotonic() < end:
            os.sched_yield()
        waited.append(mutex._resLock._waiters >= 1 and not answer)
        if meanwhile:
            meanwhile()
        release.set()
    h = threading.Thread(target=holder)
    h.start()
    assert held.wait(20)
    w = threading.Thread(target=watcher)
    w.start()
    answer.append(call())
    w.join(20); h.join(20)
    assert not w.is_alive() and not h.is_alive()
    return answer[0], waited[0]


def run_probe(then=None):
    assert q.StartQvxFW()
    s = Sink()
    assert s.Start()
    p = Probe(s)
    assert p.Start() and done.wait(60)
    if then:
        then()
    p.Stop(); p.Join(10.0); s.Stop(); s.Join(10.0)
    q.StopQvxFW(); q.JoinQvxFW()
"""

# A task that records the sender of the first message it gets (in `seen`) and sets `done`.
SINK = """
class Sink(q.XTask):
    def __init__(self):
        super().__init__(blocking_config())
    def ProcessExternalMessage(self, xmsg_, *cb):
        seen["sender"] = xmsg_.msgHeader.msgSender
        done.set()
        return q.EExecutionCmdID.CONTINUE
"""


def test_slot_names_the_task_only_on_its_own_thread():
    out = helpers.run_snippet(PRELUDE + """
before = set(threading.enumerate())
seen = {}
done = threading.Event()

class Probe(q.XTask):
    def __init__(self):
        super().__init__(blocking_config(setup=True))
    def SetUpXTask(self, *a, **k):
        slot = tkp.cur_task_slot()
        seen["mine"] = slot is not None and slot is tb._TaskManager._theTMgrImpl._GetCurTask(bAutoEncl_=True)
        seen["uid"] = slot is not None and slot.dtaskUID == self.taskUID
        t = threading.Thread(target=lambda: seen.__setitem__("plain", tkp.cur_task_slot()))
        t.start(); t.join()
        seen["ctask"] = q.GetCTask() is None and q.IsCurTaskErrorFree()
        # a child forked from the task's thread is no task's thread
        pid = os.fork()
        if pid == 0:
            os._exit(0 if tkp.cur_task_slot() is None else 1)
        seen["forked"] = os.waitpid(pid, 0)[1]
        done.set()
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE

assert tkp.cur_task_slot() is None
assert q.StartQvxFW()
assert tkp.cur_task_slot() is None
p = Probe()
assert p.Start() and done.wait(30)
p.Stop(); p.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
assert tkp.cur_task_slot() is None
leftovers(before)
assert seen == {"mine": True, "uid": True, "plain": None, "ctask": True, "forked": 0}, seen
print("ok")
""", pythonpath=PATH, timeout=90)
    assert out.strip().endswith("ok")


def test_four_senders_and_plain_threads_at_once():
    """Four sender tasks x 1000 messages to one receiver (none lost, none twice, order kept per
    sender) while plain threads send too (refused: no calling task) and short-lived tasks start
    and stop beside them."""
    out = helpers.run_snippet(PRELUDE + """
N, SENDERS, LABEL = 1000, 4, 7201
before = set(threading.enumerate())
got, all_in = {}, threading.Event()
lock = threading.Lock()

class Receiver(q.XTask):
    def __init__(self):
        super().__init__(blocking_config())
    def ProcessExternalMessage(self, xmsg_, *cb):
        p = xmsg_.msgPayload
        with lock:
            got.setdefault(p.GetParameter("s"), []).append(p.GetParameter("n"))
            if sum(map(len, got.values())) == N * SENDERS:
                all_in.set()
        return q.EExecutionCmdID.CONTINUE

class Sender(q.XTask):
    def __init__(self, s):
        self.s, self.refused = s, 0
        super().__init__(blocking_config(setup=True))
    def SetUpXTask(self, *a, **k):
        for n in range(N):
            # an accepted message is never lost; a refusal (a full queue) is retried
            while not q.SendMessage(rx.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, {"s": self.s, "n": n}):
                self.refused += 1
                time.sleep(0.001)
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE

class Brief(q.XTask):
    def __init__(self):
        super().__init__(blocking_config(setup=True))
    def SetUpXTask(self, *a, **k):
        assert tkp.cur_task_slot() is not None
        return q.EExecutionCmdID.STOP

plain_answers, stop_plain = [], threading.Event()
def plain():
    while not stop_plain.is_set():
        plain_answers.append(q.SendMessage(rx.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, {"s": -1, "n": 0}))

assert q.StartQvxFW()
rx = Receiver(); assert rx.Start()
plains = [threading.Thread(target=plain) for _ in range(2)]
for t in plains: t.start()
senders = [Sender(s) for s in range(SENDERS)]
for s in senders: assert s.Start()
for _ in range(6):
    b = Brief()
    if b.Start(): b.Join(10.0)
ok = all_in.wait(90)
stop_plain.set()
for t in plains: t.join(30)
for t in senders + [rx]:
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
leftovers(before)
assert ok, {k: len(v) for k, v in got.items()}
assert sorted(got) == list(range(SENDERS)), sorted(got)
for s, ns in got.items():
    assert ns == list(range(N)), (s, len(ns))
assert plain_answers and not any(plain_answers), "a send from a thread without a task was accepted"
print("ok")
""", pythonpath=PATH, timeout=110)
    assert out.strip().endswith("ok")


def test_current_task_queries_from_tasks_and_plain_threads_at_once():
    """Eight callers at once (four tasks, four plain threads) ask for their current task while
    short-lived tasks start and stop beside them: each task finds its own core task and its own
    error only, a plain thread finds no task without enclosing and its own enclosed thread with it,
    the public queries answer as for a task without error and as for a foreign thread."""
    out = helpers.run_snippet(PRELUDE + """
ROUNDS, CALLERS = 400, 4
before = set(threading.enumerate())
tm = tb._TaskManager._theTMgrImpl
wrong, go = [], threading.Event()
lock = threading.Lock()

def fault(*what):
    with lock:
        wrong.append(what)

class Asker(q.XTask):
    def __init__(self):
        super().__init__(blocking_config(setup=True))
    def SetUpXTask(self, *a, **k):
        go.wait(30)
        mine = tkp.cur_task_slot()
        for n in range(ROUNDS):
            cur = tm._GetCurTask(bAutoEncl_=n % 2 == 0)
            if cur is not mine or cur.dtaskUID != self.taskUID:
                fault("task", self.taskUID, cur)
            if q.GetCTask() is not None:
                fault("rc", self.taskUID)
            if n % 50 == 7:
                # an error of this task is seen by this task only, and clears
                q.SetCurTaskError("x")
                if q.IsCurTaskErrorFree() or q.GetCurTaskError() is None:
                    fault("set", self.taskUID)
                q.ClearCurTaskError()
            if not q.IsCurTaskErrorFree():
                fault("errfree", self.taskUID, q.GetCurTaskError())
        return q.EExecutionCmdID.STOP

class Brief(q.XTask):
    def __init__(self):
        super().__init__(blocking_config(setup=True))
    def SetUpXTask(self, *a, **k):
        return q.EExecutionCmdID.STOP

def plain():
    go.wait(30)
    if tm._GetCurTask() is not None:
        fault("plain before enclosing")
    encl = tm._GetCurTask(bAutoEncl_=True)
    if encl is None or not encl.isAutoEnclosed or encl.dHThrd is not threading.current_thread():
        fault("plain enclosed", encl)
    for n in range(ROUNDS):
        if tm._GetCurTask(bAutoEncl_=n % 2 == 0) is not encl:
            fault("plain task", encl)
        if q.GetCTask() is not None or not q.IsCurTaskErrorFree() or q.GetCurTaskError() is not None:
            fault("plain queries")
        if tkp.cur_task_slot() is not None:
            fault("plain slot")

assert q.StartQvxFW()
askers = [Asker() for _ in range(CALLERS)]
plains = [threading.Thread(target=plain) for _ in range(CALLERS)]
for t in askers: assert t.Start()
for t in plains: t.start()
go.set()
for _ in range(8):
    b = Brief()
    if b.Start(): b.Join(10.0)
for t in plains: t.join(60)
for t in askers: t.Join(60.0)
assert not any(t.is_alive() for t in plains)
q.StopQvxFW(); q.JoinQvxFW()
leftovers(before)
assert not wrong, wrong[:5]
print("ok")
""", pythonpath=PATH, timeout=110)
    assert out.strip().endswith("ok")


def test_a_replaced_current_task_operation_is_called_by_name():
    """The task manager's _GetCurTask answers in C++ for the engine's class; replaced on the class,
    every current-task query (the lifecycle manager's, the lifecycle proxy's) calls the
    replacement."""
    out = helpers.run_snippet(PRELUDE + """
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as tbi
before = set(threading.enumerate())
calls, seen, done = [], {}, threading.Event()
own_cur = tbi._TaskBoardImpl._GetCurTask

probe_thread = []

def cur(self, bAutoEncl_=False):
    if threading.get_ident() in probe_thread:  # the framework's own threads may ask meanwhile
        calls.append(bAutoEncl_)
    return own_cur(self, bAutoEncl_=bAutoEncl_)

class Probe(q.XTask):
    def __init__(self):
        super().__init__(blocking_config(setup=True))
    def SetUpXTask(self, *a, **k):
        q.SetCurTaskError("x")
        probe_thread.append(threading.get_ident())
        tbi._TaskBoardImpl._GetCurTask = cur
        try:
            seen["ctask"] = (q.GetCTask(), len(calls))
            seen["errfree"] = (q.IsCurTaskErrorFree(), len(calls))
        finally:
            tbi._TaskBoardImpl._GetCurTask = own_cur
        seen["back"] = (q.IsCurTaskErrorFree(), len(calls))
        q.ClearCurTaskError()
        seen["cleared"] = q.IsCurTaskErrorFree()
        done.set()
        return q.EExecutionCmdID.STOP

assert q.StartQvxFW()
p = Probe()
assert p.Start() and done.wait(30)
p.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
leftovers(before)
assert seen == {"ctask": (None, 1), "errfree": (False, 2), "back": (False, 2), "cleared": True}, seen
assert calls == [True, True], calls
print("ok")
""", pythonpath=PATH, timeout=90)
    assert out.strip().endswith("ok")


def test_engine_tasks_are_found_as_senders_and_running_tasks():
    """The lifecycle manager finds an engine task's XTask through the task's own links: a message
    names its sending task, and the running-task query answers for a task by id."""
    out = helpers.run_snippet(PRELUDE + """
before = set(threading.enumerate())
seen, done = {}, threading.Event()

""" + SINK + """
class Sender(q.XTask):
    def __init__(self):
        super().__init__(blocking_config(setup=True))
    def SetUpXTask(self, *a, **k):
        seen["running"] = (q.IsTaskRunning(sink.taskUID), q.IsTaskRunning(987654))
        seen["sent"] = q.SendMessage(sink.taskUID, 7301, q.EXmsgPredefinedID.DontCare, {"n": 1})
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE

assert q.StartQvxFW()
sink, snd = Sink(), Sender()
assert sink.Start() and snd.Start()
ok = done.wait(30)
for t in (snd, sink):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
leftovers(before)
assert ok and seen["sent"], seen
assert seen["sender"] == snd.taskUID and seen["running"] == (True, False), (seen, snd.taskUID)
print("ok")
""", pythonpath=PATH, timeout=90)
    assert out.strip().endswith("ok")


# (module, class, member, kind) of every link of GetCTask's and IsCurTaskErrorFree's road that
# the engine's own objects answer in C++: replaced on its class (a module's function: in the
# module), each one is called by name.
D = "redovurava._qrte._duv.fwssys."
REPLACED_LINKS = [
    (D + "fwctrl.coreapiconnap", "_CoreApiConnectorAP", "_APGetCurRcTask", "static"),
    (D + "fwctrl.coreapiconn", "_CoreApiConnector", "FwCNGetCurRcTask", "method"),
    (D + "fwcore.lc.lcchief", "_LcManager", "_GetCurRcTask", "method"),
    (D + "fwmt.utask.apptaskconn", "_AppTaskConn", "_currentError", "property"),
    (D + "fwmt.utask.apptaskdefs", "_UTaskMirror", "mrUTaskUID", "property"),
    (D + "fwcore.ipc.tsk.taskboard", "_TaskManager", "GetTaskError", "method"),
    (D + "fwcore.ipc.tsk.taskboard", "_TaskManager", "isTMgrAvailable", "property"),
    (D + "fwcore.ipc.tsk.taskboardimpl", "_TaskBoardImpl", "_GetCurTask", "method"),
    (D + "fwcore.ipc.tsk.taskboardimpl", "_TaskBoardImpl", "_PcIsLcDelegateModeNormal", "method"),
    (D + "fwcore.lc.lcdelegate", "_LcDelegate", "_PxyIsLcDelegateModeShutdown", "method"),
    # the lifecycle proxy's reads of the framework main task (inherited members, replaced on its class)
    (D + "fwcore.ipc.fws.coremain", "_CoreMain", "isRunning", "property"),
    (D + "fwcore.ipc.fws.coremain", "_CoreMain", "threadUID", "property"),
    (D + "fwcore.ipc.fws.coremain", "_CoreMain", "dHThrd", "property"),
    # the gateway's row: the task-API module's query replaced in the module
    (D + "fwmt.api.xlogfrontbase", None, "_XIsErrorFree", "function"),
]


@pytest.mark.parametrize("module, cls, member, kind", REPLACED_LINKS, ids=[r[2] for r in REPLACED_LINKS])
def test_current_task_queries_of_an_rc_task_in_cpp_and_by_name(module, cls, member, kind):
    """From inside a callback-driven task with an error set: GetCTask answers the task's own rc
    object and IsCurTaskErrorFree false, through the engine's classes in C++ and, with one link
    replaced on its class or module, through the replacement (called) with the same answers; after the
    error is cleared the task is error free again."""
    out = helpers.run_snippet(PRELUDE + f"""
import importlib, inspect
owner = importlib.import_module({module!r})
if {cls!r} is not None:
    owner = getattr(owner, {cls!r})
member, kind = {member!r}, {kind!r}
""" + """
before = set(threading.enumerate())
calls, seen, done = [], {}, threading.Event()
own = inspect.getattr_static(owner, member)
inherited = member not in vars(owner)

if kind == "property":
    replacement = property(lambda self: (calls.append(1), own.__get__(self))[1])
elif kind == "static":
    replacement = staticmethod(lambda *a, **k: (calls.append(1), own.__get__(None, owner)(*a, **k))[1])
elif kind == "function":
    replacement = lambda *a, **k: (calls.append(1), own(*a, **k))[1]
else:
    replacement = lambda self, *a, **k: (calls.append(1), own.__get__(self)(*a, **k))[1]

class Rc(q.IRCTask):
    pass

rc = Rc()

def answers():
    return q.GetCTask() is rc, q.IsCurTaskErrorFree()

def run(*_):
    try:
        seen["direct"] = answers()
        q.SetCurTaskError("x")
        seen["set"] = answers()
        setattr(owner, member, replacement)
        try:
            seen["replaced"] = answers()
        finally:
            if inherited:
                delattr(owner, member)
            else:
                setattr(owner, member, own)
        seen["calls"] = len(calls)
        seen["back"] = answers()
        q.ClearCurTaskError()
        seen["cleared"] = answers()
    finally:
        done.set()
    return q.EExecutionCmdID.STOP

assert q.StartQvxFW()
agent = q.CreateRCTA(False, rc, None, run, None, None, None, None, None, False, False, False, False, 20)
assert agent is not None and agent.Start() and done.wait(30)
agent.Join(10.0)
outside = (q.GetCTask(), q.IsCurTaskErrorFree())
q.StopQvxFW(); q.JoinQvxFW()
leftovers(before)
assert outside == (None, True), outside
assert seen.pop("calls") >= 1, seen
assert seen == {"direct": (True, True), "set": (True, False), "replaced": (True, False), "back": (True, False),
                "cleared": (True, True)}, seen
print("ok")
""", pythonpath=PATH, timeout=90)
    assert out.strip().endswith("ok")


# (module, class, member) of the look-ups of a send that the engine's own objects answer in C++
# (class None: a function of the module), and what a replacement answers, on the sending task's
# thread, for the third send (absent: the replacement answers as the own member; the send is then
# accepted).
G, UT = "redovurava._qrte._rfwg.gwimplae", D + "fwmt.utask."
SEND_LOOKUPS = [
    (None, None, None, None),
    (D + "fwcore.lc.lcchief", "_LcManager", "_GetCurXTask", (None, None)),
    (D + "fwcore.lc.lcchief", "_LcManager", "_GetXTask", None),
    (D + "fwcore.lc.lcchief", "_LcManager", "_IsLcErrorFree", False),
    (D + "fwcore.ipc.tsk.taskboardimpl", "_TaskBoardImpl", "_GetTask", None),
    (D + "fwcore.ipc.tsk.taskboard", "_TaskManager", "GetTask", None),
    (D + "fwcore.ipc.tsk.taskboard", None, "_TaskBoard", None),
    # the framework header's badge look-ups (it takes the badges the send found only while the
    # manager keeps these)
    (D + "fwcore.ipc.tsk.taskboard", "_TaskManager", "GetCurTaskEmblem", None),
    (D + "fwcore.ipc.tsk.taskboardimpl", "_TaskBoardImpl", "_GetCurTaskEmblem", None),
    (D + "fwcore.ipc.tsk.taskboard", "_TaskManager", "GetTaskEmblem", None),
    (D + "fwcore.ipc.tsk.taskboardimpl", "_TaskBoardImpl", "_GetTaskEmblem", None),
    (D + "fwcore.ipc.tsk.taskboardimpl", "_TaskBoardImpl", "_GetCurTask", None),
    (D + "fwcore.lc.lcdecls", "_ELcScope", "isIPC", False),
    # a framework task's badge (read in C++ with the task found by id)
    (D + "fwcore.ipc.tsk.acoretask", "_AbsCoreTask", "taskEmblem", "same"),
    # the badge's queries that the sender's look-up through its thread's row stands in for (one
    # read only: the id's query is asked with the flags', its reads are the header's)
    (D + "fwcore.ipc.tsk.taskemblem", "_TaskEmblem", "isDrivingXTask", False),
    (D + "fwcore.ipc.tsk.taskemblem", "_TaskEmblem", "dtaskUID", "same"),
    (UT + "apptaskconn", "_AppTaskConn", "_utAgent", None),
    (UT + "apptaskconn", "_AppTaskConn", "_taskConfig", "same"),
    (UT + "apptaskdefs", "_UTaskMirror", "mrUTaskUID", "same"),
    (UT + "apptaskagent", "_AppTaskAgent", "_xtInst", None),
    (G, "_XTask", "isDetachedFromFW", True),
    (G, "_XTask", "isRunning", False),
    (G, "_XTask", "taskUID", "same"),
    (G, "_XTask", "taskConfig", "same"),
]


@pytest.mark.parametrize("module, cls, member, none", SEND_LOOKUPS,
                         ids=[f"{r[1]}.{r[2]}" for r in SEND_LOOKUPS])
def test_message_api_finds_sender_and_receiver_in_cpp_and_by_name(module, cls, member, none):
    """A send finds the sending task and the receiver through the engine's objects in C++ and,
    with one of their look-ups replaced on the class (or the module), through the replacement
    (called): the message arrives naming its sender, a send to an unknown task is refused with
    its report (the dispatcher's, by the end of the run), a send from a thread that is no task is refused with its warning, and a
    replacement that answers no task (or a refusing state) refuses the send."""
    out = helpers.run_snippet(PRELUDE + f"""
module, cls, member, none = {module!r}, {cls!r}, {member!r}, {none!r}
""" + """
import importlib
from rvtest import report_tap
before = set(threading.enumerate())
calls, seen, done = [], {}, threading.Event()
mod = importlib.import_module(module) if member else None
Owner = (getattr(mod, cls) if cls else mod) if member else None
own = (Owner.__dict__[member] if cls else getattr(mod, member)) if member else None
answer_none, ids = [], []


def answer(res, a, k):
    # only the sending task's third send is answered otherwise
    if not answer_none or threading.get_ident() != answer_none[0] or none == "same":
        return res
    # the task look-ups answer otherwise for the sender's id, the badge look-ups for the receiver's
    asked = k.get("taskID_", a[0] if a else None)
    if member in ("_GetTask", "GetTask") and asked != ids[0]:
        return res
    if member in ("GetTaskEmblem", "_GetTaskEmblem") and asked != ids[1]:
        return res
    return none


if isinstance(own, property):
    def getter(self):
        calls.append(1)
        return answer(own.__get__(self, type(self)), (), {})
    replacement = property(getter)
elif cls is None:
    def replacement(*a, **k):
        calls.append(1)
        return answer(own(*a, **k), a, k)
else:
    def replacement(self, *a, **k):
        calls.append(1)
        return answer(own.__get__(self)(*a, **k), a, k)


""" + helpers.REPORT_CODES_BESIDE_UNKNOWN_RECEIVER + """
""" + SINK + """
class Sender(q.XTask):
    def __init__(self):
        super().__init__(blocking_config(setup=True))
    def SetUpXTask(self, *a, **k):
        # the ids read before the replacement: only the engine's reads count as its calls
        ids[:] = [self.taskUID, sink.taskUID]
        if member:
            setattr(Owner, member, replacement)
        try:
            codes()
            seen["sent"] = bool(q.SendMessage(ids[1], 7302, q.EXmsgPredefinedID.DontCare, {"n": 1}))
            seen["unknown"] = (q.SendMessage(987654, 7302, q.EXmsgPredefinedID.DontCare, {"n": 2}), codes())
            t = threading.Thread(target=lambda: seen.__setitem__(
                "plain", q.SendMessage(ids[1], 7302, q.EXmsgPredefinedID.DontCare, {"n": 4})))
            t.start(); t.join()
            seen["plain"] = (seen["plain"], codes())
            answer_none.append(threading.get_ident())
            seen["none"] = bool(q.SendMessage(ids[1], 7302, q.EXmsgPredefinedID.DontCare, {"n": 3}))
        finally:
            if member:
                setattr(Owner, member, own)
            sends_made.set()
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE

sends_made = threading.Event()
assert q.StartQvxFW()
log = report_tap.start()
sink, snd = Sink(), Sender()
assert sink.Start() and snd.Start()
# the sender is stopped only once its sends are made (a stopping sender's send is refused)
ok = done.wait(30) and sends_made.wait(30)
for t in (snd, sink):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
codes()
seen["refused"] = refused
report_tap.stop()
leftovers(before)
assert ok and seen["sender"] == snd.taskUID, (seen, snd.taskUID)
print("seen", seen)
assert (len(calls) >= 2) if member else not calls, calls
print("ok")
""", pythonpath=PATH, timeout=90)
    assert out.strip().endswith("ok")
    seen = eval(out.splitlines()[-2][len("seen "):])
    # without a replacement (or with one that answers as the own member) the last send is
    # accepted like the first
    assert seen == {"sent": True, "none": none is None and member is None or none == "same",
                    # the lifecycle manager's warning; the dispatcher's report of the refused send
                    # when its episode ends
                    "unknown": (0, [("WNG", None)]), "refused": [1],
                    # the lifecycle manager's warning (the thread is no task's), then the manager's
                    "plain": (0, [("WNG", None), ("WNG", None)]), "sender": seen["sender"]}, seen


def test_error_free_query_waits_for_a_mutex_held_elsewhere():
    """IsCurTaskErrorFree from inside a public task reads the connection's data mutex, the task
    manager's data mutex and the task error record's mutex without taking them while nobody holds
    them. With another thread holding one of them, the query waits until it is given back, then
    answers as the task's error says (error free, then with an error set, then cleared)."""
    out = helpers.run_snippet(PRELUDE + HELD_ELSEWHERE + """

before = set(threading.enumerate())
seen, done = {}, threading.Event()

class Probe(q.XTask):
    def __init__(self):
        super().__init__(blocking_config(setup=True))
    def SetUpXTask(self, *a, **k):
        try:
            tm = tb._TaskManager._theTMgrImpl
            task = tm._GetCurTask(bAutoEncl_=False)
            mutexes = {"conn": mp.conn_data_mutex(task._utConn), "row": tm._TaskBoardImpl__md,
                       "entry": mp.error_record_mutex(task.taskError)}
            assert all(m is not None for m in mutexes.values()), mutexes
            for name, mutex in mutexes.items():
                seen[name, "free"] = waits_for(mutex, q.IsCurTaskErrorFree)
                q.SetCurTaskError("x")
                seen[name, "error"] = waits_for(mutex, q.IsCurTaskErrorFree)
                q.ClearCurTaskError()
                seen[name, "cleared"] = waits_for(mutex, q.IsCurTaskErrorFree)
        finally:
            done.set()
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE

assert q.StartQvxFW()
p = Probe()
assert p.Start() and done.wait(60)
p.Stop(); p.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
leftovers(before)
expected = {(n, s): (s != "error", True) for n in ("conn", "row", "entry") for s in ("free", "error", "cleared")}
assert seen == expected, seen
print("ok")
""", pythonpath=PATH, timeout=120)
    assert out.strip().endswith("ok")


def test_send_waits_for_a_connection_mutex_held_elsewhere():
    """A send reads the sender's and the receiver's connection (agent, state) without taking their
    data mutex while nobody holds it. With another thread holding one of them, the send waits until
    it is given back, then is accepted and delivered in order."""
    out = helpers.run_snippet(PRELUDE + HELD_ELSEWHERE + """

before = set(threading.enumerate())
seen, done, arrived, got = {}, threading.Event(), threading.Event(), []

class Sink(q.XTask):
    def __init__(self):
        super().__init__(blocking_config())
    def ProcessExternalMessage(self, xmsg_, *cb):
        got.append(xmsg_.msgPayload.GetParameter("n"))
        if len(got) == 3:
            arrived.set()
        return q.EExecutionCmdID.CONTINUE

class Probe(q.XTask):
    def __init__(self, sink):
        super().__init__(blocking_config(setup=True))
        self.sink = sink
    def SetUpXTask(self, *a, **k):
        try:
            tm = tb._TaskManager._theTMgrImpl
            mine = mp.conn_data_mutex(tm._GetCurTask(bAutoEncl_=False)._utConn)
            theirs = mp.conn_data_mutex(tm.GetTask(self.sink.taskUID, bDoWarn_=False)._utConn)
            assert mine is not None and theirs is not None
            send = lambda n: q.SendMessage(self.sink.taskUID, 7301, q.EXmsgPredefinedID.DontCare, {"n": n}) != 0
            seen["sender"] = waits_for(mine, lambda: send(1))
            seen["receiver"] = waits_for(theirs, lambda: send(2))
            seen["free"] = send(3)
        finally:
            done.set()
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE

run_probe(lambda: arrived.wait(20))
leftovers(before)
assert seen == {"sender": (True, True), "receiver": (True, True), "free": True}, seen
assert got == [1, 2, 3], got
print("ok")
""", pythonpath=PATH, timeout=120)
    assert out.strip().endswith("ok")


def test_a_manager_change_made_while_a_send_waits_for_the_receivers_connection_is_seen():
    """The receiver's look-up found the task manager's API available, then waits for the receiver's
    connection that another thread holds; meanwhile that thread makes the lifecycle client's mode
    query answer False for the sender (the manager's API is not available then): the send is
    refused."""
    out = helpers.run_snippet(PRELUDE + HELD_ELSEWHERE + """
import inspect
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboardimpl as tbi

TB = tbi._TaskBoardImpl
own_query = inspect.getattr_static(TB, "_PcIsLcDelegateModeNormal")
inherited = "_PcIsLcDelegateModeNormal" not in TB.__dict__
sender, seen, done, asked = [None], {}, threading.Event(), []


def query(self, *a, **k):
    if threading.get_ident() == sender[0]:
        asked.append(True)
        return False
    return own_query.__get__(self, TB)(*a, **k)


def replace():
    TB._PcIsLcDelegateModeNormal = query


class Sink(q.XTask):
    def __init__(self):
        super().__init__(blocking_config())
    def ProcessExternalMessage(self, xmsg_, *cb):
        return q.EExecutionCmdID.CONTINUE

class Probe(q.XTask):
    def __init__(self, sink):
        super().__init__(blocking_config(setup=True))
        self.sink = sink
    def SetUpXTask(self, *a, **k):
        try:
            tm = tb._TaskManager._theTMgrImpl
            theirs = mp.conn_data_mutex(tm.GetTask(self.sink.taskUID, bDoWarn_=False)._utConn)
            sender[0] = threading.get_ident()
            send = lambda: q.SendMessage(self.sink.taskUID, 7302, q.EXmsgPredefinedID.DontCare, {"n": 1})
            seen["answer"], seen["waited"] = waits_for(theirs, send, replace)
        finally:
            sender[0] = None
            if inherited:
                del TB._PcIsLcDelegateModeNormal
            else:
                TB._PcIsLcDelegateModeNormal = own_query
            done.set()
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE

run_probe()
print("seen", seen["answer"], seen["waited"], bool(asked))
""", pythonpath=PATH, timeout=120)
    assert "seen 0 True True" in out, out


def test_sends_follow_receivers_ending_and_starting_and_the_sender_detaching():
    """A task's sends to the same receivers again and again, while the task table changes: a
    receiver that ended between two sends is refused, one started since is reached, the sender is
    still found as the current task (and nothing keeps its row once it ended), a plain thread's
    send answers as one made before any task sent, and once the sender detached itself its next
    send is refused."""
    out = helpers.run_snippet(PRELUDE + """
before = set(threading.enumerate())
got, arrived = {}, threading.Semaphore(0)
sent, gone, fresh, done = threading.Event(), threading.Event(), threading.Event(), threading.Event()
steps, rows = {}, []


class Sink(q.XTask):
    def __init__(self):
        super().__init__(blocking_config())
    def ProcessExternalMessage(self, xmsg_, *cb):
        got.setdefault(self.taskUID, []).append(xmsg_.msgPayload.GetParameter("n"))
        arrived.release()
        return q.EExecutionCmdID.CONTINUE


def send(rcv, n):
    return q.SendMessage(rcv, 7500, q.EXmsgPredefinedID.DontCare, {"n": n}) > 0


def plain_send():
    res = []
    t = threading.Thread(target=lambda: res.append(send(b.taskUID, 0)))
    t.start(); t.join(20)
    assert not t.is_alive()
    return res


class Sender(q.XTask):
    def __init__(self):
        super().__init__(blocking_config(setup=True))
    def SetUpXTask(self, *args, **kwargs):
        try:
            tm = tb._TaskManager._theTMgrImpl
            me = tm._GetCurTask(bAutoEncl_=False)
            rows.append(tm._TaskBoardImpl__tu[me.threadUID])
            steps["first"] = [send(a.taskUID, 1), send(b.taskUID, 2), send(a.taskUID, 3), send(b.taskUID, 4)]
            steps["plain"] = plain_send()
            sent.set()
            assert gone.wait(30)
            steps["receiver ended"] = [send(a.taskUID, 5), send(b.taskUID, 6)]
            assert fresh.wait(30)
            steps["receiver started"] = [send(c.taskUID, 7), send(b.taskUID, 8), tm._GetCurTask(bAutoEncl_=False) is me]
            self.DetachFromFW()
            steps["sender detached"] = [send(b.taskUID, 9), send(c.taskUID, 10)]
        finally:
            done.set()
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE


assert q.StartQvxFW()
a, b = Sink(), Sink()
assert a.Start() and b.Start()
steps["plain before"] = plain_send()
s = Sender()
assert s.Start() and sent.wait(60)
for _ in range(4):
    assert arrived.acquire(timeout=20)
a.Stop(); a.Join(10.0)
gone.set()
c = Sink()
assert c.Start()
fresh.set()
assert done.wait(60)
for _ in range(3):
    assert arrived.acquire(timeout=20)
for t in (s, b, c):
    t.Stop(); t.Join(10.0)
q.StopQvxFW(); q.JoinQvxFW()
leftovers(before)
import sys
assert rows[0].teTaskInst is None and sys.getrefcount(rows[0]) == 2  # nothing keeps the sender's row
assert steps == {"first": [True] * 4, "plain before": steps["plain"], "plain": steps["plain before"],
                 "receiver ended": [False, True], "receiver started": [True, True, True],
                 "sender detached": [False, False]}, steps
assert got == {a.taskUID: [1, 3], b.taskUID: [2, 4, 6, 8], c.taskUID: [7]}, got
print("ok", steps["plain"])
""", pythonpath=PATH, timeout=120)
    assert out.strip().splitlines()[-1].startswith("ok"), out


def test_a_threads_own_task_through_enclosing_release_end_and_a_new_framework():
    """A plain thread's current task and its sends, asked right after each change of its row:
    enclosed (its own thread object, which sends nothing), released into a synchronous task that
    it runs (the task's, whose send is delivered with it as the sender), that task ended (still
    its row, nothing sent), the row purged by the next start (no task), and the same again under
    a new framework in the same process (a new manager: a new row, none of the old run's)."""
    out = helpers.run_snippet(PRELUDE + """
before = set(threading.enumerate())
got, arrived = [], threading.Semaphore(0)
steps, seen = {}, []
ask, answered = threading.Event(), threading.Event()


class Sink(q.XTask):
    def __init__(self):
        super().__init__(blocking_config())
    def ProcessExternalMessage(self, xmsg_, *cb):
        got.append((xmsg_.msgHeader.msgSender, xmsg_.msgPayload.GetParameter("n")))
        arrived.release()
        return q.EExecutionCmdID.CONTINUE


class Once(q.XTask):
    def __init__(self):
        cfg = q.XTaskConfig()
        cfg.isSyncTask = True
        cfg.runPhaseFrequencyMS = 0
        super().__init__(cfg)
    def RunXTask(self):
        record("in task", 1)
        return q.EExecutionCmdID.STOP


def cur():
    t = tb._TaskManager._theTMgrImpl._GetCurTask(bAutoEncl_=False)
    seen.append(t)  # kept: no two tasks met share an id()
    return None if t is None else (t.dtaskUID, t.isAutoEnclosed, id(t))


def record(step, n):
    steps[run, step] = (cur(), q.SendMessage(rx.taskUID, 7600, q.EXmsgPredefinedID.DontCare, {"n": n}) > 0)


def plain():
    for _ in range(2):
        assert ask.wait(30)
        ask.clear()
        record("plain", 0)
        tb._TaskManager._theTMgrImpl._GetCurTask(bAutoEncl_=True)
        record("enclosed", 0)
        task = Once()
        assert task.Start() and task.isDone and task.Join(10.0)
        steps[run, "task"] = task.taskUID
        record("ended", 0)
        answered.set()
        assert ask.wait(30)
        ask.clear()
        record("purged", 0)
        answered.set()


p = threading.Thread(target=plain)
p.start()
for run in range(2):
    assert q.StartQvxFW()
    rx = Sink()
    assert rx.Start()
    ask.set()
    assert answered.wait(30)
    answered.clear()
    other = Sink()
    assert other.Start()  # its start's pre-check drops the ended task's row
    ask.set()
    assert answered.wait(30)
    answered.clear()
    assert arrived.acquire(timeout=20)
    for t in (other, rx):
        t.Stop(); t.Join(10.0)
    q.StopQvxFW(); q.JoinQvxFW()
p.join(30)
leftovers(before)
for run in range(2):
    uid = steps[run, "task"]
    (enclosed, _), (in_task, _) = steps[run, "enclosed"], steps[run, "in task"]
    assert enclosed[1] and enclosed[0] != uid and in_task[:2] == (uid, False), steps
    assert steps[run, "ended"] == (in_task, False), steps
    assert [steps[run, s] for s in ("plain", "enclosed", "in task", "purged")] == [
        (None, False), (enclosed, False), (in_task, True), (None, False)], steps
assert steps[0, "enclosed"] != steps[1, "enclosed"] and steps[0, "in task"] != steps[1, "in task"], steps
assert got == [(steps[0, "task"], 1), (steps[1, "task"], 1)], got
print("ok")
""", pythonpath=PATH, timeout=120)
    assert out.strip().endswith("ok"), out
