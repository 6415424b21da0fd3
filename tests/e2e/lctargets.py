"""Targets of the child processes that test_e2e_lifecycle.py's applications start (a spawned child
imports them by this module's name)."""


def double(x):
    return 2 * x


def nap(seconds):
    import time

    time.sleep(seconds)
    return seconds
