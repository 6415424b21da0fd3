"""Every public wait with every form of its limit, on a waited object in each state that matters:
the answer and the time the call took, through `quarvex`, one fresh interpreter per wait
(waitscen.py runs the rows and prints them). The expected answers follow the README: a limit of
None, 0 or omitted is no limit, a join that runs past its limit answers False without a report, a
refused limit answers the call's neutral value at once, a join of an ended object answers at once."""
import json
import os
import subprocess
import sys

import pytest

import helpers

HERE = os.path.dirname(os.path.abspath(__file__))
# the spans of waitscen.py (each run prints them first, and the test checks them)
END, SHORT, LONG = 1.0, 0.5, 8.0
AT_ONCE = SHORT * 0.8  # an answer given "at once" comes well before the short limit would end it
NO_LIMIT = {"omitted", "None", "int 0", "float 0.0", "int long", "float long", "timeout long"}
WAITS = ["XTask.Join", "JoinTasks", "XProcess.Join", "JoinProcesses", "SelfCheckSleep", "JoinQvxFW"]


def expected(wait, form, state):
    """(answer, how long): "once" at once, "limit" the short limit ran out while the object ran
    on, "end" the object's end was seen, "sleep" the asked sleep was slept, "stop" the stop ended
    the sleep."""
    refused = form.startswith("refused")
    if wait == "JoinQvxFW":
        return {"unstarted": (False, "once"), "ends": (True, "end"), "ended": (False, "once")}[state]
    if wait == "SelfCheckSleep":
        bad = refused or form in ("int 0", "float 0.0") or form.startswith("timeout")
        if bad or state == "ended":
            return False, "once"
        return (False, "stop") if state == "stops" else (True, "sleep")
    lists = wait in ("JoinTasks", "JoinProcesses")
    if state == "ends":
        if refused:
            return (0 if lists else False), "once"
        if form in NO_LIMIT:
            return ([1, True] if lists else True), "end"
        return ([0, False] if lists else False), "limit"
    if lists:  # an object that ended before the call, or one never started (no id): none joined
        return ([0, True] if not refused else 0), "once"
    if refused or (state == "unstarted" and wait == "XTask.Join"):  # reported
        return False, "once"
    return True, "once"  # ended; a child never started counts as ended


def sleep_of(form):
    return 0.02 if form in ("omitted", "None") else SHORT


def check(wait, row):
    want, how = expected(wait, row["form"], row["state"])
    answer, secs = row["answer"], row["secs"]
    if isinstance(want, int) and not isinstance(want, bool) and isinstance(answer, list):
        answer = answer[0]  # a refused list join: its count (its list is not asked here)
    faults = []
    if answer != want:
        faults.append(f"answered {row['answer']!r}, not {want!r}")
    if how == "once" and secs >= AT_ONCE:
        faults.append(f"took {secs} s, not at once")
    if how == "limit" and (secs < SHORT or row["ended"]):
        faults.append(f"took {secs} s (ended {row['ended']}), not the limit of {SHORT} s")
    if how == "end" and not row["ended"]:
        faults.append(f"answered after {secs} s while the object still ran")
    if how == "sleep" and secs < sleep_of(row["form"]):
        faults.append(f"slept {secs} s, not {sleep_of(row['form'])} s")
    if how == "stop" and not END * 0.9 <= secs < LONG * 0.5:
        faults.append(f"took {secs} s, not ended by the stop after {END} s")
    return faults


def rows_of(wait, proc):
    """The rows the application `proc` of `wait` printed, and its faults."""
    out, err, hung = helpers.communicate_or_abort(proc, 100)
    assert not hung and proc.returncode == 0, f"{wait}: exit {proc.returncode}\n{out[-3000:]}\n{err[-3000:]}"
    lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    assert lines and lines[0]["spans"] == dict(END=END, SHORT=SHORT, LONG=LONG), out[-3000:]
    if wait != "JoinQvxFW":
        assert "JoinQvxFW True" in out, f"{wait}: the run did not end free of failures\n{out[-3000:]}"
    faults = [f"{wait} {row['form']} on {row['state']}: {f}" for row in lines[1:] for f in check(wait, row)]
    return lines[0]["forms"], lines[1:], faults


@pytest.mark.slow
def test_every_wait_with_every_form_of_limit():
    """The six applications run side by side; each row is checked, and every fault is listed. An
    application whose only faults are answers that came late (a machine under load) runs once
    more: a wait that really waits where it should answer at once does so again."""
    env = helpers.child_env(helpers.PKG_ROOT)

    def start(w):
        return subprocess.Popen([sys.executable, os.path.join(HERE, "waitscen.py"), w], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    procs = {w: start(w) for w in WAITS}
    faults, rows = [], {}
    for wait, proc in procs.items():
        forms, rows[wait], found = rows_of(wait, proc)
        if found and all("not at once" in f for f in found):
            forms, rows[wait], found = rows_of(wait, start(wait))
        faults += found
    # every form on every state was asked (SelfCheckSleep: a long sleep only where a stop ends it)
    forms, states = len(forms), 3
    for wait in ("XTask.Join", "JoinTasks", "XProcess.Join", "JoinProcesses"):
        assert len(rows[wait]) == forms * states, wait
    assert len(rows["SelfCheckSleep"]) == forms + 3 + 2 * (forms - 3), rows["SelfCheckSleep"]
    assert len(rows["JoinQvxFW"]) == 3
    assert not faults, "\n".join(faults)


def run_wait(*args):
    return subprocess.Popen([sys.executable, os.path.join(HERE, "waitscen.py"), *args],
                            env=helpers.child_env(helpers.PKG_ROOT), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.slow
def test_the_exception_of_a_signal_handler_reaches_the_waits_caller():
    """Raised 0.3 s into each wait: it reaches the caller, as the host's own waits hand it on, with
    no report of an engine fault; a task or child join ends at once and leaves both joinable, the
    framework's join hands it on only once the shutdown has ended (never an answer before)."""
    wheres = WAITS + ["JoinQvxFW unstopped"]
    procs = {w: run_wait("handler", w) for w in wheres}
    faults = []
    for where, proc in procs.items():
        out, err, hung = helpers.communicate_or_abort(proc, 60)
        assert not hung and proc.returncode == 0, f"{where}: exit {proc.returncode}\n{out[-3000:]}\n{err[-3000:]}"
        row = next(json.loads(line) for line in out.splitlines() if line.startswith('{"where"'))
        if row["raised"] != "raised by the application's handler":
            faults.append(f"{where}: answered {row['answer']!r} after {row['secs']} s, nothing raised")
        ends_run = where.startswith("JoinQvxFW")
        if ends_run and (row["fw"] or not row["done"] or row["secs"] < END):
            faults.append(f"{where}: raised after {row['secs']} s with the shutdown not ended ({row})")
        if not ends_run and not (row["secs"] < LONG / 2 and "JoinQvxFW True" in out):  # not its limit
            faults.append(f"{where}: raised after {row['secs']} s, or the run did not end free of failures")
        for fault in ("FTL", "Unexpected exception", "Invalid arguments"):
            if fault in out + err:
                faults.append(f"{where}: reported as the engine's fault:\n{(out + err)[-2000:]}")
    assert not faults, "\n".join(faults)
