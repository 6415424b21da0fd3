"""The public package's calls end to end, in a fresh child process (qvxscen.py): neutral answers
before the start and after the join, a refused second start, a task exception raised by a public
call inside a task, the lifecycle failure it causes."""


def test_public_calls_around_a_failing_run(run_scenario):
    run_scenario("public_calls")
