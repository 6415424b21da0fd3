"""End to end: the log output of a framework run through the log-reader service, each run in a
fresh child process (the log-reader agent stays attached to its service for the process's life):
the file sink gets every line in order, the start-up lines first and a fatal line at once, and
after a lifecycle failure every line at once (post-mortem mode); a fatal request of the main
thread reaches the file with the lifecycle failure it causes; a TCP
viewer connecting after the start gets the buffered lines, then later ones; a viewer that never
reads delays the loggers once by a bounded send, then is dropped. Sockets on 127.0.0.1 only."""
import socket

import pytest


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_file_sink(run_scenario, tmp_path):
    run_scenario("log_to_file", path=str(tmp_path / "run.log"))


def test_post_mortem_after_a_lifecycle_failure(run_scenario, tmp_path):
    run_scenario("log_after_a_failure", path=str(tmp_path / "run.log"))


def test_a_fatal_request_of_the_main_thread(run_scenario, tmp_path):
    run_scenario("log_a_fatal_request", path=str(tmp_path / "run.log"))


def test_tcp_viewer_connecting_after_the_start(run_scenario):
    run_scenario("log_to_viewer", port=free_port())


@pytest.mark.slow
def test_a_viewer_that_never_reads_does_not_block_the_loggers(run_scenario):
    run_scenario("log_beside_a_stuck_viewer", port=free_port())
