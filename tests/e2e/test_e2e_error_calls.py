"""Public calls whose answer depends on where they are made, each case a fresh interpreter that
imports `quarvex` alone: a task's ClearCurrentError and its four set-error calls act only when the
task itself calls them (from any other thread, the main thread, an application thread or another
task, they are reported, change nothing and clearing answers False); LogFault and LogFaultEC log
the given exception's own traceback wherever they are called, and the handled exception's only
when none is given."""
import json

import pytest

import helpers

ERROR_CALL = """
import json, threading
import quarvex as q

CALL, CALLER = {call!r}, {caller!r}
ARGS = {{"ClearCurrentError": (), "SetError": ("from-caller",), "SetErrorEC": ("from-caller", 9),
         "SetFatalError": ("from-caller",), "SetFatalErrorEC": ("from-caller", 9)}}[CALL]
out = {{}}


def make_call(task):
    out["answer"] = getattr(task, CALL)(*ARGS)


class Target(q.XTask):
    def __init__(self):
        super().__init__()
        self.ready, self.go = threading.Event(), threading.Event()

    def RunXTask(self):
        if CALL == "ClearCurrentError":
            q.SetCurTaskErrorEC("own-error", 77)
        if CALLER == "self":
            make_call(self)
        self.ready.set()
        self.go.wait(30.0)
        return False


class Other(q.XTask):
    def __init__(self, target):
        super().__init__()
        self.target = target

    def RunXTask(self):
        make_call(self.target)
        return False


def error_of(task):
    e = task.currentError
    return e and [e.message, e.errorCode, e.isFatalError]


assert q.StartQvxFW() is True
t = Target()
assert t.Start() is True and t.ready.wait(30.0)
out["uid"] = t.taskUID
if CALLER == "main":
    make_call(t)
elif CALLER == "thread":
    th = threading.Thread(target=make_call, args=(t,))
    th.start()
    th.join(30.0)
elif CALLER == "task":
    o = Other(t)
    assert o.Start() is True and o.Join(30.0) is True
out["error"] = error_of(t)
t.go.set()
assert t.Join(30.0) is True
q.StopQvxFW()
q.JoinQvxFW()
out["failure_free"] = q.IsLcFailureFree()
print("OUT", json.dumps(out), flush=True)
"""

CLEARED = "the current error can only be cleared by the task itself."
SET = "the current error can only be set by the task itself."
SET_FATAL = "the current fatal error can only be set by the task itself."
# call: (the task's own call: answer, error afterwards), (any other caller's: answer, report)
CALLS = {
    "ClearCurrentError": ((True, None), (False, CLEARED)),
    "SetError": ((None, ["from-caller", None, False]), (None, SET)),
    "SetErrorEC": ((None, ["from-caller", 9, False]), (None, SET)),
    "SetFatalError": ((None, ["from-caller", None, True]), (None, SET_FATAL)),
    "SetFatalErrorEC": ((None, ["from-caller", 9, True]), (None, SET_FATAL)),
}
# What the task's error is when another caller leaves it as it was.
UNCHANGED = {"ClearCurrentError": ["own-error", 77, False]}


@pytest.mark.parametrize("caller", ["self", "main", "thread", "task"])
@pytest.mark.parametrize("call", list(CALLS))
def test_task_error_calls_act_only_from_the_task_itself(call, caller):
    out = helpers.run_snippet(ERROR_CALL.format(call=call, caller=caller))
    res = json.loads(out.split("OUT ", 1)[1].splitlines()[0])
    (own_answer, own_error), (other_answer, report) = CALLS[call]
    refusals = [ln for ln in out.splitlines() if "can only be" in ln]
    if caller == "self":
        assert (res["answer"], res["error"], refusals) == (own_answer, own_error, []), out
        assert res["failure_free"] is ("Fatal" not in call), out  # a fatal error fails the run
        return
    assert (res["answer"], res["error"]) == (other_answer, UNCHANGED.get(call)), out
    assert res["failure_free"] is True, out
    # one report, an error line naming the task
    assert len(refusals) == 1 and f"Task {res['uid']}: {report}" in refusals[0], out
    assert "|ERR|" in refusals[0], out


FAULT = """
import sys, threading
import quarvex as q

CALL, WHERE = {call!r}, {where!r}


def raise_given():
    raise KeyError("given")


def raise_other():
    1 / 0


try:
    raise_given()
except KeyError as e:
    given = e


def fault(xcp):
    if CALL == "LogFault":
        q.LogFault("the-fault", xcp)
    else:
        q.LogFaultEC("the-fault", xcp, 12)


def log():
    if WHERE == "own-except":
        try:
            raise given
        except KeyError as e:
            fault(e)
    elif WHERE == "outside":
        fault(given)
    elif WHERE == "other-except":
        try:
            raise_other()
        except ZeroDivisionError:
            fault(given)
    else:  # no exception given, while one is handled
        try:
            raise_other()
        except ZeroDivisionError:
            fault(None)


log()  # printed: no framework runs
print("--- RUN", flush=True)


class Faulting(q.XTask):
    def RunXTask(self):
        log()
        return q.EExecutionCmdID.CONTINUE


assert q.StartQvxFW() is True
t = Faulting()
assert t.Start() is True and t.Join(30.0) is True
q.StopQvxFW()
print("JOINED", q.JoinQvxFW(), flush=True)
"""


@pytest.mark.parametrize("call, where", [
    ("LogFault", "own-except"),
    ("LogFault", "outside"),
    ("LogFaultEC", "outside"),
    ("LogFault", "other-except"),
    ("LogFaultEC", "other-except"),
    ("LogFault", "none"),
])
def test_a_fault_is_logged_with_the_given_exceptions_own_traceback(call, where):
    """Printed without a framework, and in the task's failure that the summary shows. Without an
    exception the fault is its message alone (a plain fatal error of the task in a run)."""
    out = helpers.run_snippet(FAULT.format(call=call, where=where))
    printed, run = out.split("--- RUN", 1)
    summary = run[run.index("Lifecycle result: FAILED"):]
    assert "the-fault" in printed and "the-fault" in summary and "JOINED False" in run, out
    for part in (printed, summary):
        if where == "none":
            assert "KeyError" not in part and "ZeroDivisionError" not in part, out
        else:
            assert "in raise_given" in part and "KeyError: 'given'" in part, out
            assert "raise_other" not in part and "ZeroDivisionError" not in part and "NoneType: None" not in part, out
