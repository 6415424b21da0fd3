"""The end-to-end fixture: `run_scenario(name, **kwargs)` runs one scenario of scenarios.py in a
fresh child process (the framework keeps once-per-process state: parser, target scope, token
guide, guard offset) under a timeout, and fails the test unless the child ends with exit code 0.
The way into the framework is the fixture `via`: the engine's API operations; a test that
parametrizes `via` itself runs through the public package's calls ("quarvex") as well."""
import json
import os
import signal
import subprocess
import sys

import pytest

import helpers

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)  # the test file reads the scenarios' tables
SCENARIOS = os.path.join(HERE, "scenarios.py")
SKIP_EXIT = 3  # the child found its way into the framework not available

# Below the per-test timeout of pytest.ini, so that a hanging child is reported with its output.
CHILD_TIMEOUT = 90


def run_child(name, via, timeout=CHILD_TIMEOUT, **kwargs):
    """Runs the scenario in a child process; answers (exit code, stdout, stderr). A child that
    outlives `timeout` is killed and answers exit code None."""
    env = helpers.child_env(os.pathsep.join([helpers.TEST_PKG_ROOT, helpers.PKG_ROOT]))
    # SIGINT as the interpreter sets it by default, also when the test run ignores it.
    proc = subprocess.Popen([sys.executable, SCENARIOS, name, via, json.dumps(kwargs)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    out, err, hung = helpers.communicate_or_abort(proc, timeout)
    return (None if hung else proc.returncode), out, err


# The ways into the framework: the engine's API operations, and the public package, whose calls
# reach the same operations through the gateway.
WAYS_IN = ["engine", "quarvex"]


@pytest.fixture
def via():
    """The engine's API operations; `@pytest.mark.parametrize("via", WAYS_IN)` runs a test both ways."""
    return "engine"


@pytest.fixture
def run_scenario(via):
    """Runs a scenario through the fixture's way in; answers the child's stdout."""

    def run(name, timeout=CHILD_TIMEOUT, **kwargs):
        rc, out, err = run_child(name, via, timeout, **kwargs)
        if rc == SKIP_EXIT:
            pytest.skip(out.strip().splitlines()[-1] if out.strip() else "not available")
        tail = lambda s: "\n".join(s.splitlines()[-80:])  # noqa: E731
        assert rc == 0, (f"scenario {name}{kwargs} via {via}: "
                         f"{'timed out after %ss' % timeout if rc is None else 'exit code %s' % rc}\n"
                         f"--- stdout\n{tail(out)}\n--- stderr\n{tail(err)}")
        return out

    return run
