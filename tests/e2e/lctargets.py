"""Targets of the child processes that the applications of test_e2e_lifecycle.py and callscen.py
start (a spawned child imports them by this module's name)."""


def double(x):
    return 2 * x


def nap(seconds):
    import time

    time.sleep(seconds)
    return seconds


def wait_for_file(path, limit=60.0):
    """Runs until `path` exists (at most `limit` seconds); answers "seen" or "not seen"."""
    import os
    import time

    end = time.monotonic() + limit
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.01)
    return "seen" if os.path.exists(path) else "not seen"


def nothing():
    pass


def raises():
    raise ValueError("raised by the child")


class TwoArgs(Exception):
    """An exception whose class takes two arguments: unpickling calls it with one."""

    def __init__(self, text, number):
        super().__init__(text)
        self.number = number


def raises_two_args():
    raise TwoArgs("two arguments", 2)


def raises_unpicklable():
    e = ValueError("an unpicklable attribute")
    e.attr = lambda: 1
    raise e


def sized(n):
    return b"x" * n


def framework_calls():
    import quarvex as q

    return [q.IsFwAvailable(), q.StopQvxFW(), q.JoinQvxFW()]
