"""Texts of the application's objects that the engine shows: an exception a run phase raises or
`LogFault` reports, and a log message of a class of the application. Their `__str__`,
`__repr__` and `__format__` are application code, formed before the engine takes a lock: such
code that stops a task, asks whether a task runs, stops the framework, blocks briefly or raises
costs no deadlock and no lock-order report (the suite fails on one in any child), and a text that
raises is shown by a text naming its class. Each case runs in a fresh interpreter that imports
`quarvex` alone."""
import pytest

import helpers

SNIPPET = """
import sys, time
import quarvex as q

CARRIER, ACTION = {carrier!r}, {action!r}
spare = None


def act():
    if ACTION == "stop_task":
        spare.Stop()
    elif ACTION == "is_running":
        q.IsTaskRunning(spare.taskUID)
    elif ACTION == "stop_fw":
        q.StopQvxFW()
    elif ACTION == "block":
        time.sleep(0.2)  # a text that takes its time
    elif ACTION == "raise":
        raise RuntimeError("no text today")


class Exc(Exception):
    def __str__(self):
        act()
        return "exc text"

    def __repr__(self):
        act()
        return "Exc()"


class Text(str):
    def __str__(self):
        act()
        return str.__str__(self)

    def __format__(self, spec):
        act()
        return str.__format__(self, spec)

    def __repr__(self):
        act()
        return str.__repr__(self)


class Spare(q.XTask):
    def __init__(self):
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 10
        super().__init__(cfg)

    def RunXTask(self):
        return q.EExecutionCmdID.CONTINUE


class Carrier(q.XTask):
    def __init__(self):
        cfg = q.XTaskConfig()
        cfg.runPhaseFrequencyMS = 0
        super().__init__(cfg)

    def RunXTask(self):
        if CARRIER == "raise":
            raise Exc()
        if CARRIER == "log_fault":
            q.LogFault("a fault", Exc())
        else:
            q.LogWarning(Text("a warning of the application"))
        return q.EExecutionCmdID.STOP


assert q.StartQvxFW(["--fw_log_level", "warning"]) is True
spare = Spare()
spare.Start()
carrier = Carrier()
carrier.Start()
carrier.Join(10.0)
q.StopQvxFW()
t0 = time.monotonic()
joined = q.JoinQvxFW()
print("JOINED", joined, round(time.monotonic() - t0, 1), flush=True)
"""

ACTIONS = ["stop_task", "is_running", "stop_fw", "block", "raise"]


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("carrier", ["raise", "log_fault", "warning"])
def test_application_texts_run_outside_the_engine_locks(carrier, action):
    out = helpers.run_snippet(SNIPPET.format(carrier=carrier, action=action), timeout=60)
    joined = [ln.split() for ln in out.splitlines() if ln.startswith("JOINED")]
    assert joined, out
    # A fault fails the run (its join answers False); a warning does not. Either way the join
    # answers well within its bounds.
    assert carrier != "warning" or joined[0][1] == "True", out
    assert float(joined[0][2]) < 10.0, out
    if action == "raise":
        name = "Text" if carrier == "warning" else "Exc"
        assert f"{name} (its text cannot be formed, RuntimeError: no text today)" in out, out
    elif carrier == "warning":
        assert "a warning of the application" in out, out
    else:
        assert "exc text" in out, out
