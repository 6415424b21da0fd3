"""The public waits, one application per run: `python3 waitscen.py WAIT` runs every row of WAIT
(a key of ROWS) through `quarvex` and prints its spans and forms, then one JSON line per row: the form of the limit, the
waited object's state, the answer, the seconds the call took, and whether the waited object had
ended when the call answered (`ended`, None where that does not apply).

The waited object's states: "ends" ends END seconds after it started (a join with a limit of
SHORT seconds runs past it, one of LONG seconds or no limit sees its end), "ended" had ended
before the call, "unstarted" was made and never started."""
import json
import math
import sys
import threading
import time

import quarvex as q
from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout

END, SHORT, LONG = 1.0, 0.5, 8.0

# The forms of a limit: (name, the arguments of the call; None for the form that omits the limit).
# A short and a long span of each kind that counts time; every form that means no limit.
OMITTED = "omitted"
LIMITS = {
    OMITTED: None,
    "None": (None,),
    "int 0": (0,),
    "float 0.0": (0.0,),
    "int short": (int(SHORT * 1000),),
    "int long": (int(LONG * 1000),),
    "float short": (SHORT,),
    "float long": (LONG,),
    "timeout short": "timeout short",  # made in the application (below): engine objects
    "timeout long": "timeout long",
    "refused -1": (-1,),
    "refused True": (True,),
    "refused nan": (math.nan,),
    "refused str": ("1",),
}


def limit_args(form):
    args = LIMITS[form]
    if form == "timeout short":
        return (_Timeout.CreateTimeoutMS(int(SHORT * 1000)),)
    if form == "timeout long":
        return (_Timeout.CreateTimeoutMS(int(LONG * 1000)),)
    return () if args is None else args


class Sleeper(q.XTask):
    """Runs once: its run phase takes `secs` seconds, then it stops."""

    def __init__(self, secs=END):
        super().__init__(q.XTaskConfig())
        self.secs = secs

    def RunXTask(self):
        time.sleep(self.secs)
        return q.EExecutionCmdID.STOP


class Cycler(q.XTask):
    """Cycles until stopped; its stop comes from a thread of its own END seconds after its start."""

    def __init__(self):
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 10
        super().__init__(cfg)

    def RunXTask(self):
        return q.EExecutionCmdID.CONTINUE


def emit(**row):
    print(json.dumps(row), flush=True)


def timed(call, *args):
    t0 = time.monotonic()
    answer = call(*args)
    return answer, round(time.monotonic() - t0, 3)


def started_task(state):
    t = Sleeper(END if state == "ends" else 0.0)
    if state == "unstarted":
        return t
    assert t.Start()
    if state == "ended":
        assert t.Join(30.0) and t.isDone
    return t


def nap(secs):
    """The children's target."""
    time.sleep(secs)


def started_child(state):
    p = q.XProcess(nap)
    if state == "unstarted":
        return p
    assert p.Start(END if state == "ends" else 0.0)
    if state == "ended":
        assert p.Join(30.0) and p.isDone
    return p


def rows(started, join):
    """The rows of one wait: `started(state)` makes the waited object (a task or a child) in that
    state, `join(obj, args)` is the call under test and answers (answer, seconds)."""
    for state in ("ends", "ended", "unstarted"):
        for form in LIMITS:
            obj = started(state)
            answer, secs = join(obj, limit_args(form))
            emit(form=form, state=state, answer=answer, secs=secs, ended=obj.isDone if state != "unstarted" else None)
            if state == "ends" and not obj.isDone:
                assert obj.Join(), "a join without a limit after one that ran out or was refused"


def xtask_join():
    rows(started_task, lambda t, args: timed(t.Join, *args))


def join_tasks():
    def join(t, args):
        left = []
        answer, secs = timed(lambda: q.JoinTasks([t.taskUID], *args, unjoinedList=left))
        return [answer, left == []], secs
    rows(started_task, join)


def xprocess_join():
    rows(started_child, lambda p, args: timed(p.Join, *args))


def join_processes():
    def join(p, args):
        left = []
        answer, secs = timed(lambda: q.JoinProcesses([p.xprocessPID], *args, unjoinedList=left))
        return [answer, left == []], secs
    rows(started_child, join)


def self_check_sleep():
    """SelfCheckSleep from the application's main thread: on a task that runs on (the sleep
    ends), one whose stop comes from another thread END seconds into a long sleep, one that has
    ended, one never started (a long sleep only where the stop ends it)."""
    for state in ("runs", "stops", "ended", "unstarted"):
        for form in LIMITS:
            if form.endswith("long") != (state == "stops") and state != "ended":
                continue
            t = Cycler()
            if state != "unstarted":
                assert t.Start()
            if state == "ended":
                assert t.Stop() and t.Join(30.0)
            stopper = threading.Timer(END, t.Stop) if state == "stops" else None
            if stopper:
                stopper.start()
            answer, secs = timed(t.SelfCheckSleep, *limit_args(form))
            emit(form=form, state=state, answer=answer, secs=secs, ended=None)
            if stopper:
                stopper.join()
            if state in ("runs", "stops"):
                t.Stop()
                assert t.Join(30.0)


def handler_raises(where):
    """A SIGUSR1 handler that raises 0.3 s into the wait `where` (the task's teardown takes END
    seconds): prints where the exception went and the state the call left."""
    import os
    import signal

    class Slow(Cycler):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = 10
            cfg.isTeardownPhaseEnabled = True
            q.XTask.__init__(self, cfg)

        def TearDownXTask(self):
            time.sleep(END)
            return q.EExecutionCmdID.STOP

    def handler(signum, frame):
        raise RuntimeError("raised by the application's handler")

    signal.signal(signal.SIGUSR1, handler)
    assert q.StartQvxFW()
    t, p = Slow(), q.XProcess(nap)
    assert t.Start() and p.Start(LONG)
    calls = {
        "XTask.Join": lambda: t.Join(LONG),
        "JoinTasks": lambda: q.JoinTasks([t.taskUID], LONG),
        "XProcess.Join": lambda: p.Join(LONG),
        "JoinProcesses": lambda: q.JoinProcesses([p.xprocessPID], LONG),
        "SelfCheckSleep": lambda: t.SelfCheckSleep(LONG),
        "JoinQvxFW": lambda: (q.StopQvxFW(), q.JoinQvxFW())[1],
        "JoinQvxFW unstopped": q.JoinQvxFW,  # waits for the application's work to end
    }
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1)).start()
    t0 = time.monotonic()
    try:
        answer, raised = calls[where](), None
    except RuntimeError as e:
        answer, raised = None, str(e)
    secs = round(time.monotonic() - t0, 3)
    emit(where=where, answer=answer, raised=raised, secs=secs, fw=q.IsFwAvailable(), done=t.isDone)
    if q.IsFwAvailable():
        assert p.Terminate() and t.Stop() and t.Join(30.0), "the call left the task and the child joinable"
        assert q.StopQvxFW()
        print("JoinQvxFW", q.JoinQvxFW(), flush=True)


ROWS = {
    "XTask.Join": xtask_join,
    "JoinTasks": join_tasks,
    "XProcess.Join": xprocess_join,
    "JoinProcesses": join_processes,
    "SelfCheckSleep": self_check_sleep,
}

if __name__ == "__main__":
    wait = sys.argv[1]
    print(json.dumps(dict(spans=dict(END=END, SHORT=SHORT, LONG=LONG), forms=list(LIMITS))), flush=True)
    if wait == "handler":
        handler_raises(sys.argv[2])
    elif wait == "JoinQvxFW":
        # before the start, while a task's end takes END seconds, after the end
        answer, secs = timed(q.JoinQvxFW)
        emit(form=OMITTED, state="unstarted", answer=answer, secs=secs, ended=None)
        assert q.StartQvxFW()
        assert started_task("ends")
        assert q.StopQvxFW()
        answer, secs = timed(q.JoinQvxFW)
        emit(form=OMITTED, state="ends", answer=answer, secs=secs, ended=not q.IsFwAvailable())
        answer, secs = timed(q.JoinQvxFW)
        emit(form=OMITTED, state="ended", answer=answer, secs=secs, ended=not q.IsFwAvailable())
    else:
        assert q.StartQvxFW()
        ROWS[wait]()
        assert q.StopQvxFW()
        print("JoinQvxFW", q.JoinQvxFW(), flush=True)
