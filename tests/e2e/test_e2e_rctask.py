"""Callback-driven (rc) tasks end to end, each scenario in a fresh child process (rcscen.py): an rc
message task with a blocking external queue receives what a second rc task sends it, with the agents
made by their classes or through the gateway's request, in both parameter forms."""
import pytest


@pytest.mark.parametrize("generic", [False, True], ids=["specific", "generic"])
@pytest.mark.parametrize("how", ["class", "gateway"])
def test_an_rc_message_task_receives_what_an_rc_task_sends(run_scenario, how, generic):
    run_scenario("rc_message_task", how=how, generic=generic)
