"""End to end: the log output of a framework run through the log-reader service, each run in a
fresh child process (the log-reader agent stays attached to its service for the process's life):
the file sink gets every line in order, the start-up lines first and a fatal line at once, and
after a lifecycle failure every line at once (post-mortem mode); a fatal request of the main
thread reaches the file with the lifecycle failure it causes; a TCP
viewer connecting after the start gets the buffered lines, then later ones; a viewer that never
reads never delays the loggers, gets the count of the lines it missed and sees the end of the
stream at the stop; the lines that no viewer took are counted in the summary; lines logged back to back all reach the file; each line names the thread that logged it, a task's
line its task and an application thread's line that thread (also while such threads start and
end short threads), and the current-task queries of application threads answer no task; the log file is closed after
each run and written again by the next; many error lines are not each kept by the log manager;
a text that the console's encoding cannot carry is escaped; a log file that cannot be written gets one report. Sockets on
127.0.0.1 only."""

import pytest

from conftest import run_child
from helpers import free_port


def test_lines_no_viewer_took_are_counted_as_dropped(run_scenario):
    n = 50
    out = run_scenario("log_without_a_viewer", port=free_port(), n=n)
    [summary] = [ln for ln in out.splitlines() if ln.startswith("Lost after acceptance")]
    dropped = int(summary.split(", ")[1].split()[0])
    assert dropped >= n, summary  # the start-up lines as well


def test_file_sink(run_scenario, tmp_path):
    run_scenario("log_to_file", path=str(tmp_path / "run.log"))


def test_post_mortem_after_a_lifecycle_failure(run_scenario, tmp_path):
    run_scenario("log_after_a_failure", path=str(tmp_path / "run.log"))


def test_a_fatal_request_of_the_main_thread(run_scenario, tmp_path):
    run_scenario("log_a_fatal_request", path=str(tmp_path / "run.log"))


def test_tcp_viewer_connecting_after_the_start(run_scenario):
    run_scenario("log_to_viewer", port=free_port())


def test_a_viewer_that_never_reads_does_not_block_the_loggers(run_scenario):
    run_scenario("log_beside_a_stuck_viewer", port=free_port())


@pytest.mark.parametrize("n", [20_000, pytest.param(100_000, marks=pytest.mark.slow)])
def test_lines_back_to_back_all_reach_the_file(run_scenario, tmp_path, n):
    run_scenario("log_lines_to_file", path=str(tmp_path / "run.log"), n=n)


def test_each_line_names_the_thread_that_logged_it(run_scenario, tmp_path):
    run_scenario("log_names_from_app_threads", path=str(tmp_path / "run.log"), rounds=3000)


def test_the_log_file_is_closed_after_each_run(run_scenario, tmp_path):
    run_scenario("log_file_across_runs", path=str(tmp_path / "run.log"))


def test_many_error_lines_are_not_each_kept(run_scenario):
    run_scenario("log_many_errors", n=3000)


def test_an_unencodable_text_is_escaped_everywhere(run_scenario, tmp_path):
    run_scenario("log_unencodable_text", path=str(tmp_path / "run.log"))


def test_a_full_disk_gets_one_report():
    rc, out, err = run_child("log_to_a_full_disk", "quarvex")
    both = out + err
    assert rc == 0, both[-4000:]
    assert both.count("The file sink cannot write and is disabled") == 1, both[-4000:]
    assert "Traceback" not in both and "OSError" not in both, both[-4000:]
    assert "log records dropped." in both  # the summary counts what the disabled sink dropped
