"""Public calls whose answer depends on where they are made, each case a fresh interpreter that
imports `quarvex` alone: a task's ClearCurrentError and its four set-error calls act only when the
task itself calls them (from any other thread, the main thread, an application thread or another
task, they are reported, change nothing and clearing answers False)."""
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

