"""An application's mistakes through the public package alone, each in a fresh child process
(mistakescen.py): bad and sub-second join limits, children that cannot be started, texts with lone
surrogates, a run-phase frequency no task can keep, a value the task configuration refuses, True and
False as times, ids and
labels that name nothing, Ctrl-C during the first call, LogFault with odd exceptions or outside a
run."""
import pytest

from conftest import run_child


def run(name, **kwargs):
    rc, out, err = run_child(name, "quarvex", **kwargs)
    assert rc == 0, f"{name}{kwargs}: exit code {rc}\n--- stdout\n{out[-4000:]}\n--- stderr\n{err[-4000:]}"
    assert "leaked" not in err, err[-4000:]
    return out, err


def test_join_limits():
    run("join_limits")


@pytest.mark.parametrize("method", ["spawn", "fork", "forkserver"])
def test_process_join_limits(method):
    run("process_join_limits", method=method)


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_process_start_refused(method):
    run("process_start_refused", method=method)


@pytest.mark.parametrize("fatal_call", ["LogFatal", "SetCurTaskFatalError"])
def test_texts_no_encoding_writes(fatal_call, tmp_path):
    out, err = run("texts_no_encoding_writes", fatal_call=fatal_call, path=str(tmp_path / "run.log"))
    # every line reached the console, escaped: also the ones before the start and the fatal one
    assert out.count("a\\ud800b\\udfff") >= 5, out[-4000:]
    assert "UnicodeEncodeError" not in out + err


def test_rc_task_frequency_refused():
    run("rc_task_frequency_refused")


def test_config_value_refused():
    run("config_value_refused")


def test_time_settings_beyond_the_longest_wait():
    run("time_settings_beyond_the_longest_wait")


def test_sleep_beyond_the_longest_wait():
    run("sleep_beyond_the_longest_wait")


def test_bools_are_no_times():
    run("bools_are_no_times")


def test_labels_that_are_no_ids():
    run("labels_that_are_no_ids")


@pytest.mark.parametrize("at", [1, 4, 20, 80, 180])
def test_first_call_interrupted(at):
    run("first_call_interrupted", at=at)


@pytest.mark.parametrize("xcp", ["none", "unprintable"])
def test_fault_with_odd_arguments_or_outside_a_run(xcp):
    out, _ = run("fault_odd_arguments", xcp=xcp)
    for line in ["fault before the start", "early boom", "odd fault before the start", "odd fault in the task",
                 "fault after the join", "late boom"]:
        assert line in out, out[-4000:]
    if xcp == "unprintable":
        assert "UnprintableError (its text cannot be formed, RuntimeError: no text)" in out, out[-4000:]
    assert "Internal fatal error" not in out and "Invalid arguments" not in out, out[-4000:]


def test_refused_start_leaves_the_configuration_open(tmp_path):
    run("refused_start_leaves_the_configuration_open", path=str(tmp_path / "run.log"))
